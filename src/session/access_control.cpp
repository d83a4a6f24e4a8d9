/*
 * Keeps the permissions of one session, a list of kinds with flags, and runs the exchange in which
 * side 0 asks for a permission and side 1 grants or refuses it. Incoming messages enter through
 * RecvAccessMsg, outgoing ones are framed by WriteAccessMsg and leave through the "Write"
 * callback, and a grant in either direction ends in EnableItem, which changes the list and then
 * tells the listeners. One mutex guards the list and the callback table; both are read by copying
 * under it, so that callbacks run unlocked and may call back in. The list starts empty, which
 * denies everything until SetList fills it.
 */
#include "session/access_control.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <string>

#include "core/proto.h"
#include "core/proto_display.h"
#include "core/settings.h"
#include "session/shared.h"
#include "utils/i18n.h"
#include "utils/log.h"

namespace {

constexpr const char* TAG = "KytAccessControl";
constexpr size_t ACCESS_MSG_BUFFER = 256;

// The callback table, in the order of CallbackIndex.
enum CallbackIndex { CB_ENABLE, CB_REQUEST, CB_FAILURE, CB_WRITE, CB_STATE_CHANGE };
// Handlers are registered by name but called by index, so a row out of step with the enum would
// call a handler through another one's signature.
const KytCallback CALLBACKS[] = {
    KytCallback_Declare<KytAccessControlEnableFn>("OnEnable"),
    KytCallback_Declare<KytAccessControlRequestFn>("OnRequest"),
    KytCallback_Declare<KytAccessControlFailureFn>("OnFailure"),
    KytCallback_Declare<KytAccessControlWriteFn>("Write"),
    KytCallback_Declare<KytAccessControlStateFn>("OnStateChange"),
    {nullptr, nullptr, nullptr},
};
// Counts the closing null row too: five names give six slots.
constexpr size_t CALLBACK_COUNT = std::size(CALLBACKS);

// constName is for the log, key is looked up in the language tables for text shown to the user.
struct KindText {
    uint16_t kind;
    const char* constName;
    const char* key;
};

const KindText KINDS[] = {
    {KYT_ACCESS_CONTROL_VIEWING, "KYT_ACCESS_CONTROL_VIEWING", "accessControl.txtViewing"},
    {KYT_ACCESS_CONTROL_INTERACT, "KYT_ACCESS_CONTROL_INTERACT", "accessControl.txtInteract"},
    {KYT_ACCESS_CONTROL_CLIPBOARD, "KYT_ACCESS_CONTROL_CLIPBOARD", "accessControl.txtClipboard"},
    {KYT_ACCESS_CONTROL_FILE_TRANSFER, "KYT_ACCESS_CONTROL_FILE_TRANSFER", "accessControl.txtFileTransfer"},
    {KYT_ACCESS_CONTROL_EXEC, "KYT_ACCESS_CONTROL_EXEC", "accessControl.txtRemoteExec"},
    {KYT_ACCESS_CONTROL_CHAT, "KYT_ACCESS_CONTROL_CHAT", "accessControl.txtChat"},
};

const KindText* FindKind(uint16_t kind)
{
    for (const KindText& k : KINDS)
        if (k.kind == kind)
            return &k;
    return nullptr;
}

// The translated text of the key, the key itself when no table has it.
const char* Translate(const char* key)
{
    // An empty translation counts as missing, so the user sees the key rather than a blank.
    const char* text = KytT(key);
    return text && *text ? text : key;
}

// The template with its first "%s" replaced by the argument and "%%" by "%"; no other conversion is read, so a
// language table cannot make this read arguments that are not there.
char* FormatWith(const char* format, const char* argument)
{
    // The argument is appended whole and not scanned, so a percent sign inside it stays as it is.
    // "Allow %s at 100%%?" with "Chat" gives "Allow Chat at 100%?".
    std::string out;
    bool substituted = false;
    for (const char* p = format; *p; ++p) {
        if (p[0] == '%' && p[1] == 's' && !substituted) {
            out += argument;
            substituted = true;
            ++p;
        } else if (p[0] == '%' && p[1] == '%') {
            out += '%';
            ++p;
        } else {
            // A second "%s" also lands here and is copied literally, as is a lone "%" at the end,
            // where p[1] is the terminator.
            out += *p;
        }
    }
    // The text comes from malloc and belongs to the caller, who releases it with free; it is NULL
    // when memory runs out.
    char* text = static_cast<char*>(std::malloc(out.size() + 1));
    if (text)
        std::memcpy(text, out.c_str(), out.size() + 1);
    return text;
}

} // namespace

struct KytAccessControl {
    // 0 sends requests and acts on responses and notifications; 1 acts on requests.
    uint8_t side = 0;
    // Guarded by the lock as well: registration writes these slots while GetCallback copies them
    // out.
    KytCallback callbacks[CALLBACK_COUNT]{};
    std::mutex lock; // the list; never held across a callback
    KytAccessControlList list{};
    // Borrowed and optional; it is told of an enabled item before the callbacks are.
    KytShared* shared = nullptr;
};

namespace {

// A copy of the entry, taken under the lock.
KytCallback GetCallback(KytAccessControl* ac, CallbackIndex index)
{
    std::lock_guard guard(ac->lock);
    return ac->callbacks[index];
}

// Reports 0 for a kind that is not listed, so flag tests on it fail; found tells that case from a
// listed entry whose flags are 0.
uint8_t GetFlags(KytAccessControl* ac, uint16_t kind, bool* found)
{
    std::lock_guard guard(ac->lock);
    const KytAccessControlDef* def = KytAccessControlList_Find(&ac->list, kind);
    *found = def != nullptr;
    return def ? def->flags : 0;
}

// Returns -1 when framing fails, otherwise what the "Write" callback answers, with -1 passed as
// the fallback for when none is registered.
int WriteAccessMsg(KytAccessControl* ac, uint8_t subtype, uint8_t flags, uint16_t kind, uint16_t value)
{
    KytProtoAccessMsg msg{};
    msg.msgType = KYT_ACCESS_MSG;
    msg.subtype = subtype;
    msg.flags = flags;
    msg.kind = kind;
    msg.value = value;
    uint8_t buffer[ACCESS_MSG_BUFFER];
    KytStream s{};
    KytStream_Init(&s, buffer, sizeof(buffer), false);
    KytProtoHeader header{};
    const int framed = KytProto_WriteMsg(
        &s, &header, KYT_ACCESS_MSG, 0,
        [](KytStream* stream, const void* body) {
            return KytProto_WriteAccessMsg(stream, static_cast<const KytProtoAccessMsg*>(body));
        },
        &msg);
    if (framed != 1) {
        KytStream_Uninit(&s);
        return -1;
    }
    const KytCallback write = GetCallback(ac, CB_WRITE);
    // The stream is torn down and its stack buffer goes away after this call, so the handler must
    // use or copy the bytes before it returns.
    const int result = KytCallback_Call<KytAccessControlWriteFn>(
        write, -1, ac, static_cast<const uint8_t*>(header.message), header.messageLength);
    KytStream_Uninit(&s);
    return result;
}

// Common end of every grant. It refuses kinds that are not listed or not requestable, and
// announces a change only after it is in the list, so a listener that asks IsEnabled sees the new
// state.
bool KytAccessControl_EnableItem(KytAccessControl* ac, uint16_t kind)
{
    uint8_t flags = 0;
    {
        // The scope ends before the notifications because std::mutex is not recursive: a callback
        // that queried this object would otherwise block on its own thread.
        std::lock_guard guard(ac->lock);
        KytAccessControlDef* def = KytAccessControlList_Find(&ac->list, kind);
        if (!def || !(def->flags & KYT_ACCESS_CONTROL_FLAG_REQUESTABLE))
            return false;
        // Sets the enabled flag, then clears bits 1 to 3; bits 4 to 7 keep their value. The result
        // is saved so that OnStateChange gets the flags of this change, even if another thread
        // alters the entry meanwhile.
        def->flags = static_cast<uint8_t>((def->flags | KYT_ACCESS_CONTROL_FLAG_ENABLED) & ~0x0E);
        flags = def->flags;
    }
    KYT_LOG_D(TAG, "access control item %s enabled", KytAccessControl_GetConstName(kind));
    if (ac->shared)
        KytShared_OnAccessControlEnable(ac->shared, ac, kind);
    KytCallback_Notify<KytAccessControlEnableFn>(GetCallback(ac, CB_ENABLE), ac, kind);
    KytCallback_Notify<KytAccessControlStateFn>(GetCallback(ac, CB_STATE_CHANGE), ac, kind, flags);
    // Interaction brings viewing with it. The nested call goes no deeper, since its kind is
    // viewing, and its result is ignored: viewing that is not requestable stays as it is.
    if (kind == KYT_ACCESS_CONTROL_INTERACT)
        KytAccessControl_EnableItem(ac, KYT_ACCESS_CONTROL_VIEWING);
    return true;
}

// The channels reach the session's access control through these.
bool HookIsEnabled(KytAccessControl* ac, uint16_t item)
{
    return KytAccessControl_IsEnabled(ac, item);
}

bool HookCanEnable(KytAccessControl* ac, uint16_t item)
{
    return KytAccessControl_CanEnable(ac, item);
}

int HookSendResponse(KytAccessControl* ac, uint16_t kind, uint16_t reason)
{
    return KytAccessControl_SendResponse(ac, kind, reason);
}

void InstallChannelHooks()
{
    // The hooks receive the access control object as an argument, so one table serves every
    // instance and is installed once per process, by the first New. It is static because its
    // address is handed over and has to outlive this call.
    static std::once_flag once;
    std::call_once(once, [] {
        static const KytChannelAccessHooks hooks{HookIsEnabled, HookCanEnable, HookSendResponse};
        KytChannel_SetAccessHooks(&hooks);
    });
}

} // namespace

KytAccessControl* KytAccessControl_New(uint8_t side)
{
    auto* ac = new (std::nothrow) KytAccessControl();
    if (!ac)
        return nullptr;
    ac->side = side;
    // Fills in the names before the object is handed out; RegisterCallback finds its slot by them.
    KytCallback_Init(ac->callbacks, CALLBACKS);
    InstallChannelHooks();
    return ac;
}

// NULL is accepted, as delete ignores it. The shared object is not released.
void KytAccessControl_Free(KytAccessControl* ac)
{
    delete ac;
}

bool KytAccessControl_RegisterCallback(KytAccessControl* ac, const char* name, KytCallbackFunction function,
                                       void* context)
{
    if (!ac)
        return false;
    // Shares the lock with GetCallback, so a reader cannot pick up a new function with an old
    // context.
    std::lock_guard guard(ac->lock);
    return KytCallback_Register(ac->callbacks, name, function, context);
}

void KytAccessControl_SetShared(KytAccessControl* ac, KytShared* shared)
{
    if (ac)
        ac->shared = shared;
}

// Replaces the whole list, then reports every entry through OnStateChange, including those whose
// flags did not change. OnEnable is not raised, even for entries that arrive enabled. Returns 0
// without touching anything when an argument is null.
int KytAccessControl_SetList(KytAccessControl* ac, const KytAccessControlList* list)
{
    if (!ac || !list)
        return 0;
    KytAccessControlList copy{};
    KytAccessControlList_Copy(&copy, list);
    {
        std::lock_guard guard(ac->lock);
        ac->list = copy;
    }
    // The handler is fetched once and the local copy is walked, so all entries go to the same
    // registration and the lock is free during the calls.
    const KytCallback onState = GetCallback(ac, CB_STATE_CHANGE);
    for (uint8_t i = 0; i < copy.count; ++i)
        KytCallback_Notify<KytAccessControlStateFn>(onState, ac, copy.entries[i].kind, copy.entries[i].flags);
    return 1;
}

// The result points at the entry inside the object's list, not at a copy, so it shows later
// changes and ends with the object.
const KytAccessControlDef* KytAccessControl_GetDef(KytAccessControl* ac, uint16_t kind)
{
    if (!ac)
        return nullptr;
    std::lock_guard guard(ac->lock);
    return KytAccessControlList_Find(&ac->list, kind);
}

bool KytAccessControl_IsEnabled(KytAccessControl* ac, uint16_t kind)
{
    if (!ac)
        return false;
    bool found = false;
    return GetFlags(ac, kind, &found) & KYT_ACCESS_CONTROL_FLAG_ENABLED;
}

bool KytAccessControl_CanEnable(KytAccessControl* ac, uint16_t kind)
{
    if (!ac)
        return false;
    bool found = false;
    return GetFlags(ac, kind, &found) & KYT_ACCESS_CONTROL_FLAG_REQUESTABLE;
}

bool KytAccessControl_Enable(KytAccessControl* ac, uint16_t kind)
{
    return ac && KytAccessControl_EnableItem(ac, kind);
}

int KytAccessControl_SendRequest(KytAccessControl* ac, uint16_t kind, uint16_t timeoutSeconds)
{
    // 0 means that nothing was sent: only side 0 may ask, and only for a requestable kind.
    if (!ac || ac->side != 0 || !KytAccessControl_CanEnable(ac, kind))
        return 0;
    // A timeout of 0 selects the default, while 30 is sent as 30; the seconds travel in the
    // message's value field.
    const uint16_t timeout = timeoutSeconds ? timeoutSeconds : KYT_ACCESS_CONTROL_DEFAULT_TIMEOUT;
    KYT_LOG_D(TAG, "requesting %s (%u s)", KytAccessControl_GetConstName(kind), timeout);
    return WriteAccessMsg(ac, KYT_ACCESS_REQUEST, 0, kind, timeout);
}

int KytAccessControl_SendResponse(KytAccessControl* ac, uint16_t kind, uint16_t reason)
{
    if (!ac)
        return -1;
    const uint8_t flags = reason != KYT_ACCESS_REASON_SUCCESS ? KYT_ACCESS_FLAG_REFUSED : 0;
    // The answer is written before the item is enabled, so it precedes anything the listeners send
    // in reaction. The return value reports the write alone; whether the item could be enabled
    // does not show in it.
    const int result = WriteAccessMsg(ac, KYT_ACCESS_RESPONSE, flags, kind, reason);
    if (reason == KYT_ACCESS_REASON_SUCCESS)
        KytAccessControl_EnableItem(ac, kind);
    return result;
}

int KytAccessControl_SendNotification(KytAccessControl* ac, uint16_t kind, uint16_t value)
{
    // Only value 1 is ever announced; any other value, or a kind that cannot be enabled, returns 0
    // with nothing sent.
    if (!ac || value != 1 || !KytAccessControl_CanEnable(ac, kind))
        return 0;
    const int result = WriteAccessMsg(ac, KYT_ACCESS_NOTIFICATION, 0, kind, value);
    KytAccessControl_EnableItem(ac, kind);
    return result;
}

// Returns 1 on every path, also for null arguments and unreadable messages, so the result does not
// tell whether the message had an effect. Messages meant for the other side are dropped silently.
int KytAccessControl_RecvAccessMsg(KytAccessControl* ac, KytStream* s)
{
    if (!ac || !s)
        return 1;
    KytProtoAccessMsg msg{};
    if (KytProto_ReadAccessMsg(s, &msg) != 1) {
        KYT_LOG_W(TAG, "ACCESS message does not read; ignored");
        return 1;
    }
    bool found = false;
    const uint8_t flags = GetFlags(ac, msg.kind, &found);
    switch (msg.subtype) {
    case KYT_ACCESS_REQUEST:
        if (ac->side != 1)
            break;
        // The test and the call below use the same copy of the handler, so unregistering in
        // between cannot turn a checked handler into a null one.
        if (const KytCallback request = GetCallback(ac, CB_REQUEST);
            found && (flags & KYT_ACCESS_CONTROL_FLAG_REQUESTABLE) && request.function) {
            KytCallback_Notify<KytAccessControlRequestFn>(request, ac, msg.kind, msg.value);
        } else {
            // Nobody here can ask the local user: what needs the user's consent is refused, not left unanswered.
            if (found && (flags & KYT_ACCESS_CONTROL_FLAG_REQUESTABLE))
                KYT_LOG_W(TAG, "access request for %s refused: there is no window to ask the local user",
                          KytAccessControl_GetConstName(msg.kind));
            // Also reached for kinds that are unlisted or not requestable, so the requester gets a
            // refusal instead of waiting for its timeout.
            KytAccessControl_SendResponse(ac, msg.kind, KYT_ACCESS_REASON_DENIED);
        }
        break;
    case KYT_ACCESS_RESPONSE:
        if (ac->side != 0 || !found)
            break;
        // In a refusal the value field carries the reason, which goes to OnFailure unchanged.
        // Otherwise EnableItem decides, testing the requestable flag again under the lock because
        // the flags read above may be out of date.
        if (msg.flags & KYT_ACCESS_FLAG_REFUSED)
            KytCallback_Notify<KytAccessControlFailureFn>(GetCallback(ac, CB_FAILURE), ac, msg.kind, msg.value);
        else
            KytAccessControl_EnableItem(ac, msg.kind);
        break;
    case KYT_ACCESS_NOTIFICATION:
        if (ac->side == 0 && found && (flags & KYT_ACCESS_CONTROL_FLAG_REQUESTABLE))
            KytAccessControl_EnableItem(ac, msg.kind);
        break;
    default:
        break;
    }
    return 1;
}

const char* KytAccessControl_GetConstName(uint16_t kind)
{
    const KindText* k = FindKind(kind);
    return k ? k->constName : "KYT_ACCESS_CONTROL_UNKNOWN";
}

const char* KytAccessControl_GetDescription(uint16_t kind)
{
    const KindText* k = FindKind(kind);
    // An unlisted kind uses the key "unknown", which goes through translation as well.
    return Translate(k ? k->key : "unknown");
}

char* KytAccessControl_GetRequestText(uint16_t kind)
{
    return FormatWith(Translate("accessControl.txtRequest"), KytAccessControl_GetDescription(kind));
}

char* KytAccessControl_GetReasonText(uint16_t kind, uint16_t reason)
{
    // Stays in place for reason codes the switch does not list, so there is a text for every
    // value.
    const char* key = "accessControl.reason.unknown";
    switch (reason) {
    case KYT_ACCESS_REASON_SUCCESS:
        key = "accessControl.reason.success";
        break;
    case KYT_ACCESS_REASON_DENIED:
        key = "accessControl.reason.denied";
        break;
    case KYT_ACCESS_REASON_TIMEOUT:
        key = "accessControl.reason.timeout";
        break;
    case KYT_ACCESS_REASON_DISABLED:
        key = "accessControl.reason.disabled";
        break;
    default:
        break;
    }
    return FormatWith(Translate(key), KytAccessControl_GetDescription(kind));
}

// Takes no lock; a caller working on an object's list must hold it. The pointer leads into the
// list, which lets EnableItem change the flags in place, and the first match wins if a kind
// appears twice.
KytAccessControlDef* KytAccessControlList_Find(KytAccessControlList* list, uint16_t kind)
{
    if (!list)
        return nullptr;
    for (uint8_t i = 0; i < list->count; ++i)
        if (list->entries[i].kind == kind)
            return &list->entries[i];
    return nullptr;
}

void KytAccessControlList_Copy(KytAccessControlList* destination, const KytAccessControlList* list)
{
    if (!destination || !list)
        return;
    destination->count = list->count;
    std::memcpy(destination->entries, list->entries, sizeof(KytAccessControlDef) * list->count);
}

// Accepts exactly one of the three values. A combination of flags, 0 if it is none of them, or a
// setting that turns negative in the conversion ends as disabled, so a damaged setting grants
// nothing.
uint8_t KytAccessControl_FlagsFromSetting(int32_t value)
{
    switch (value) {
    case KYT_ACCESS_CONTROL_FLAG_ENABLED:
    case KYT_ACCESS_CONTROL_FLAG_REQUESTABLE:
    case KYT_ACCESS_CONTROL_FLAG_DISABLED:
        return static_cast<uint8_t>(value);
    default:
        return KYT_ACCESS_CONTROL_FLAG_DISABLED;
    }
}

int KytAccessControlList_FromSettings(KytAccessControlList* list, const KytSettings* settings)
{
    if (!list || !settings)
        return -1;
    // The order of these getters decides which kind each setting is stored under.
    const uint32_t values[] = {
        KytSettings_GetAccessControlViewing(settings),   KytSettings_GetAccessControlInteract(settings),
        KytSettings_GetAccessControlClipboard(settings), KytSettings_GetAccessControlFileTransfer(settings),
        KytSettings_GetAccessControlExec(settings),      KytSettings_GetAccessControlChat(settings),
    };
    *list = KytAccessControlList{};
    for (uint16_t i = 0; i < std::size(values); ++i) {
        KytAccessControlDef& def = list->entries[list->count++];
        // Kinds are numbered by position from 1: the clipboard setting, at i = 2, becomes kind 3,
        // and chat, at i = 5, becomes kind 6. Moving a getter would attach its setting to another
        // permission.
        def.kind = static_cast<uint16_t>(i + 1);
        def.flags = KytAccessControl_FlagsFromSetting(static_cast<int32_t>(values[i]));
        def.reserved = 0;
    }
    return 1;
}
