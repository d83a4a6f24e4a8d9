// The channel manager's tables of registrations and open channels, the entry points the channels call, the
// negotiation with the peer, the life cycle, the queries and the local requests. The out-of-process half of a
// server end (proxies, the host's control channel, the host process) is in manager_remote.cpp.
#include "channel/manager.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "channel/host.h"
#include "channel/manager_internal.h"
#include "channel/proxy.h"
#include "core/proto_control.h"
#include "rtc/nng_channel.h"
#include "utils/arraylist.h"
#include "utils/event.h"
#include "utils/log.h"
#include "utils/object.h"
#include "utils/platform.h"

using namespace kyt_channel::manager_detail;

namespace {

// Load looks up an entry function for each of these names on the client and skips a name that has
// none. The order here is the order in which the channels register.
constexpr const char* const CLIENT_CHANNELS[] = {KYT_CHANNEL_NAME_CLIPBOARD, KYT_CHANNEL_NAME_FILE_TRANSFER,
                                                 KYT_CHANNEL_NAME_EXEC, KYT_CHANNEL_NAME_CHAT};

// The manager's callback slots are set up from this table and later reached through the CB_
// indexes, so the rows and those indexes must stay in step. The row of nulls marks the end.
const KytCallback CALLBACKS[] = {
    KytCallback_Declare<KytChannelManagerWriteFn>("Write"),
    KytCallback_Declare<KytChannelManagerChannelFn>("Open"),
    KytCallback_Declare<KytChannelManagerChannelFn>("Close"),
    KytCallback_Declare<KytChannelManagerChannelFn>("Start"),
    KytCallback_Declare<KytChannelManagerChannelFn>("Stop"),
    KytCallback_Declare<KytChannelManagerStartHostFn>("StartChannelHost"),
    KytCallback_Declare<KytChannelManagerStopHostFn>("StopChannelHost"),
    KytCallback_Declare<KytChannelManagerStateFn>("OnChannelStateChange"),
    {nullptr, nullptr, nullptr},
};

// The host command line: one copy for the whole process, held by every manager.
std::mutex g_commandLineLock;
// Both the pointer and the count are touched only under g_commandLineLock.
char* g_commandLine = nullptr;
int g_commandLineRefs = 0;

// The first holder allocates the copy and later ones share it. Each non-null result must be
// matched by one ReleaseCommandLine; a failed allocation takes no reference.
const char* AcquireCommandLine()
{
    std::lock_guard<std::mutex> guard(g_commandLineLock);
    if (!g_commandLine) {
        g_commandLine = static_cast<char*>(std::malloc(std::strlen(HOST_COMMAND_LINE) + 1));
        if (!g_commandLine)
            return nullptr;
        std::strcpy(g_commandLine, HOST_COMMAND_LINE);
    }
    ++g_commandLineRefs;
    return g_commandLine;
}

void ReleaseCommandLine()
{
    std::lock_guard<std::mutex> guard(g_commandLineLock);
    // With two managers the count goes 2, 1, 0, and only the last step frees the text. Clearing
    // the pointer lets a later manager allocate it again.
    if (g_commandLineRefs > 0 && --g_commandLineRefs == 0) {
        std::free(g_commandLine);
        g_commandLine = nullptr;
    }
}

} // namespace

namespace {

// Channels are given only the address of the entry points, and the cast turns it back into the
// manager. This holds only while entryPoints is the first member of KytChannelManager.
KytChannelManager* FromEntryPoints(KytChannelEntryPoints* entryPoints)
{
    return reinterpret_cast<KytChannelManager*>(entryPoints);
}

// Zeroing alone would leave id 0, which is a valid id, so the free mark is set afterwards. The
// table's count does not go down: freed slots stay as gaps that every walk has to skip, and they
// are not handed out again.
void FreeRecord(KytChannelInitHandle* record)
{
    std::memset(record, 0, sizeof(*record));
    record->id = RECORD_FREE;
}

// Wipes the name link, the manager and the channel pointer too, so whatever a caller still needs
// from the handle must be read before this.
void FreeRecord(KytChannelHandle* handle)
{
    std::memset(handle, 0, sizeof(*handle));
    handle->id = RECORD_FREE;
}

const char* NameOf(const KytChannelHandle* handle)
{
    return handle->initHandle ? handle->initHandle->name : "";
}

void ReportState(KytChannelHandle* handle)
{
    Notify<KytChannelManagerStateFn>(handle->manager, CB_STATE_CHANGE, static_cast<const char*>(NameOf(handle)),
                                     KytChannel_ReportState(handle->state));
}

// Reports only real changes. A path that reaches the same state twice, such as a channel that
// calls StartChannel from its own STARTED event, therefore gives one report.
void SetState(KytChannelHandle* handle, int32_t state)
{
    if (handle->state == state)
        return;
    handle->state = state;
    ReportState(handle);
}

// Local and remote channels live in separate tables, so the same name may be registered once in
// each, and the 8-bit session ids concern only the remote ones.
InitTable& Registrations(KytChannelManager* manager, bool local)
{
    return local ? manager->localRegistrations : manager->remoteRegistrations;
}

HandleTable& Handles(KytChannelManager* manager, bool local)
{
    return local ? manager->localHandles : manager->remoteHandles;
}

// The name comparison is exact and case-sensitive. If a name was registered twice, the earlier
// record in use wins.
KytChannelInitHandle* FindRegistration(InitTable& table, const char* name)
{
    for (int32_t i = 0; i < table.count; ++i) {
        KytChannelInitHandle* record = &table.records[i];
        if (InUse(record) && std::strcmp(record->name, name) == 0)
            return record;
    }
    return nullptr;
}

// The remote channel that carries this id on the session.
KytChannelHandle* FindHandleById(KytChannelManager* manager, int32_t id)
{
    // Callers pass ids from 0 to 0xFF. Freed handles and handles without a session id carry marker
    // values in the same field, so no separate check for them is made here.
    HandleTable& table = manager->remoteHandles;
    for (int32_t i = 0; i < table.count; ++i) {
        if (table.records[i].id == id)
            return &table.records[i];
    }
    return nullptr;
}

// Calls the handler given to OpenChannel, with the channel object as its first argument. Without a
// handler the result is -1, the same as a refusal.
int32_t SendEvent(KytChannelHandle* handle, uint32_t event, void* argument1 = nullptr, void* argument2 = nullptr)
{
    if (!handle->event)
        return -1;
    return handle->event(handle->channel, handle, event, argument1, argument2);
}

// Calls the function given at registration, which exists even while no channel is open. CREATE and
// DESTROY go this way because the channel object is made and released there; DESTROY carries that
// object as its first argument.
int32_t SendEntryEvent(KytChannelInitHandle* record, uint32_t event, void* argument1 = nullptr,
                       void* argument2 = nullptr)
{
    if (!record->entry)
        return -1;
    return record->entry(record->entryPoints, record->context, record, event, argument1, argument2);
}

// Only with an in-process host are opening, starting and closing passed on to that host's list.
// The host is assigned before the companion loads the server channels, so their calls already find
// it.
bool IsInProcessServer(const KytChannelManager* manager)
{
    return manager->server && !manager->outOfProcess && manager->channelHost;
}

// ---- Session messages ----

int32_t SendFramed(KytChannelManager* manager, KytStream* s, uint8_t type, uint8_t flags)
{
    // Expects a stream begun with KytProto_Prologue and then filled with the body. The epilogue
    // completes the frame around it, and header.message then covers the finished bytes that go to
    // the Write callback.
    KytProtoHeader header{};
    if (KytProto_Epilogue(s, &header, type, flags) != 1)
        return -1;
    return KytCallback_Call<KytChannelManagerWriteFn>(manager->callbacks[CB_WRITE], -1, header.message,
                                                      header.messageLength);
}

int32_t SendChannelMsg(KytChannelManager* manager, KytProtoChannelMsg* msg)
{
    KytStream s{};
    // 256 bytes is only the starting capacity. After this point there is a single exit, so the
    // stream is released whether or not the message could be written and sent.
    if (!KytStream_Init(&s, nullptr, 256, true))
        return -1;
    int32_t result = -1;
    if (KytProto_Prologue(&s) == 1 && KytProto_WriteChannelMsg(&s, msg) == 1) {
        KytProto_TraceChannelMsg(msg, false);
        result = SendFramed(manager, &s, KYT_CHANNEL_MSG, KYT_PROTO_MSG_CLASS_PROTOCOL);
    }
    KytStream_Uninit(&s);
    return result;
}

void AddEntry(KytProtoChannelMsg* msg, uint32_t value, const char* name)
{
    // A full list drops the entry silently, so the count cannot run past the array.
    if (msg->list.count >= KYT_PROTO_MAX_CHANNELS)
        return;
    KytProtoChannelEntry& entry = msg->list.entries[msg->list.count++];
    entry.flags = value;
    // The terminator is copied but not counted: for "abc" the length is 3 and four bytes are
    // copied. The length field is 8 bits wide, so names must stay short; registration enforces
    // KYT_CHANNEL_NAME_MAX.
    const size_t n = std::strlen(name);
    entry.name.length = static_cast<uint8_t>(n);
    std::memcpy(entry.name.text, name, n + 1);
}

// The message is value-initialised, so its list starts with count 0, as AddEntry needs. The result
// is null when memory runs out, and callers must test it.
std::unique_ptr<KytProtoChannelMsg> NewChannelMsg(uint8_t subtype)
{
    auto msg = std::unique_ptr<KytProtoChannelMsg>(new (std::nothrow) KytProtoChannelMsg{});
    if (msg)
        msg->subtype = subtype;
    return msg;
}

// ---- Entry points ----

int EpRegisterChannel(KytChannelEntryPoints* entryPoints, void* context, KytChannelInitHandle** initHandle,
                      const char* name, uint32_t flags, KytChannelInitEventFn entry)
{
    if (!entryPoints || !name || !entry)
        return -1;
    // Looking one character past the limit tells a name of exactly the maximum length, which is
    // accepted, from a longer one, without reading on through an unterminated string.
    const size_t length = strnlen(name, KYT_CHANNEL_NAME_MAX + 1);
    if (length == 0 || length > KYT_CHANNEL_NAME_MAX)
        return -1;
    KytChannelManager* manager = FromEntryPoints(entryPoints);
    // The extra flag has meaning only together with CLOSABLE, so on its own it is dropped before
    // the flags are stored.
    if ((flags & KYT_CHANNEL_FLAG_CLOSABLE_EXTRA) && !(flags & KYT_CHANNEL_FLAG_CLOSABLE))
        flags &= ~KYT_CHANNEL_FLAG_CLOSABLE_EXTRA;
    InitTable& table = Registrations(manager, (flags & KYT_CHANNEL_FLAG_LOCAL) != 0);
    if (table.count >= KYT_CHANNEL_TABLE_SIZE) {
        KYT_LOG_E(TAG, "cannot register %s: %d registrations already", name, table.count);
        return -1;
    }
    // Records are taken in order, and the id is the index: the third registration in a table gets
    // id 2. The address stays valid for the manager's lifetime because the tables are arrays
    // inside it.
    KytChannelInitHandle* record = &table.records[table.count];
    std::memset(record, 0, sizeof(*record));
    record->id = table.count++;
    record->context = context;
    record->entryPoints = entryPoints;
    std::memcpy(record->name, name, length);
    record->name[length] = '\0';
    record->flags = flags;
    record->server = (flags & KYT_CHANNEL_FLAG_SERVER) ? 1 : 0;
    record->local = (flags & KYT_CHANNEL_FLAG_LOCAL) ? 1 : 0;
    record->closable = (flags & KYT_CHANNEL_FLAG_CLOSABLE) ? 1 : 0;
    record->bit1 = (flags & KYT_CHANNEL_FLAG_CLOSABLE_EXTRA) ? 1 : 0;
    record->entry = entry;
    // The caller's pointer is filled before the REGISTERED event, so the entry function can
    // already use it. The event's result does not affect the registration.
    if (initHandle)
        *initHandle = record;
    SendEntryEvent(record, KYT_CHANNEL_EVENT_REGISTERED);
    return 1;
}

// Frees the record without sending an event and without closing an open handle. A second call
// returns -1, because freeing cleared entryPoints.
int EpUnregisterChannel(KytChannelInitHandle* initHandle)
{
    if (!initHandle || !initHandle->entryPoints)
        return -1;
    if (InUse(initHandle))
        FreeRecord(initHandle);
    return 1;
}

int EpOpenChannel(KytChannelInitHandle* initHandle, void* channel, KytChannelHandle** handle,
                  KytChannelOpenEventFn event)
{
    if (!initHandle || !handle || !event || !initHandle->entryPoints)
        return -1;
    KytChannelManager* manager = FromEntryPoints(initHandle->entryPoints);
    HandleTable& table = Handles(manager, initHandle->local != 0);
    if (table.count >= KYT_CHANNEL_TABLE_SIZE) {
        KYT_LOG_E(TAG, "cannot open %s: %d channels already", initHandle->name, table.count);
        return -1;
    }
    // The slot is taken before any callback runs, so a channel opened from within one gets a slot
    // of its own.
    KytChannelHandle* h = &table.records[table.count++];
    std::memset(h, 0, sizeof(*h));
    h->channel = channel;
    h->state = KYT_CHANNEL_STATE_INITIAL;
    h->manager = manager;
    h->initHandle = initHandle;
    // Opening gives no session id. For remote channels the id comes later from the negotiation,
    // and EpWrite refuses to send until then.
    h->id = ID_UNASSIGNED;
    h->requests = (initHandle->flags & KYT_CHANNEL_FLAG_DATA_AS_REQUESTS) ? 1 : 0;
    h->option = (initHandle->flags & KYT_CHANNEL_FLAG_OPTION) ? 1 : 0;
    h->closable = initHandle->closable;
    h->event = event;
    // Links the registration to its handle, which is how the negotiation code sees that a CREATE
    // event really opened a channel. Both this link and the caller's pointer are set before the
    // state is reported.
    initHandle->handle = h;
    *handle = h;
    ReportState(h);
    if (IsInProcessServer(manager))
        KytChannelHost_OpenChannel(manager->channelHost, initHandle->name, channel);
    return 1;
}

// Called by a channel that starts itself. It tells the owner and the in-process host and records
// the state, but sends no STARTED event back to the channel.
int EpStartChannel(KytChannelHandle* handle)
{
    if (!handle || !handle->manager || !handle->initHandle)
        return -1;
    KytChannelManager* manager = handle->manager;
    Notify<KytChannelManagerChannelFn>(manager, CB_START, static_cast<const char*>(NameOf(handle)), handle->id,
                                       handle->channel);
    if (IsInProcessServer(manager))
        KytChannelHost_StartChannel(manager->channelHost, NameOf(handle), handle->channel);
    SetState(handle, KYT_CHANNEL_STATE_STARTED);
    return 1;
}

int EpCloseChannel(KytChannelHandle* handle)
{
    if (!handle || !handle->manager || !handle->initHandle)
        return -1;
    KytChannelManager* manager = handle->manager;
    KytChannelInitHandle* record = handle->initHandle;
    // The callback and the host are told while the handle still holds its name, id and channel
    // pointer; FreeRecord below wipes them.
    Notify<KytChannelManagerChannelFn>(manager, CB_CLOSE, static_cast<const char*>(record->name), handle->id,
                                       handle->channel);
    if (IsInProcessServer(manager))
        KytChannelHost_CloseChannel(manager->channelHost, record->name, handle->channel);
    SetState(handle, KYT_CHANNEL_STATE_FINAL);
    // The link is cleared only if it still points to this handle, so a newer handle of the same
    // registration keeps its link. Clearing it also lets the registration be opened again.
    if (record->handle == handle)
        record->handle = nullptr;
    FreeRecord(handle);
    return 1;
}

int EpQueryOption(KytChannelHandle* handle)
{
    return handle && handle->option ? 1 : -1;
}

int EpWrite(KytChannelHandle* handle, const void* data, int32_t length)
{
    // An empty write is a success without effect, tested before everything else, so it gives 0
    // even for a null handle.
    if (length == 0)
        return 0;
    if (length < 0 || !data || !handle || !handle->manager || !handle->manager->callbacks[CB_WRITE].function)
        return -1;
    // The id travels as the message's 8-bit type, so 0 to 0xFF are the only values the peer can
    // match. A channel that is not negotiated yet fails here.
    if (handle->id < 0 || handle->id > 0xFF) {
        KYT_LOG_W(TAG, "Write on %s, which has no channel id on the session", NameOf(handle));
        return -1;
    }
    // Reserves room for the longest header plus the data, so the payload needs no second
    // allocation.
    KytStream s{};
    if (!KytStream_Init(&s, nullptr, KYT_PROTO_LONG_HEADER_SIZE + static_cast<size_t>(length), true))
        return -1;
    int32_t result = -1;
    if (KytProto_Prologue(&s) == 1 && KytStream_CheckSafeWrite(&s, static_cast<size_t>(length))) {
        KytStream_Write(&s, data, static_cast<size_t>(length));
        result = SendFramed(handle->manager, &s, static_cast<uint8_t>(handle->id & 0xFF), KYT_PROTO_MSG_CLASS_CHANNEL);
    }
    KytStream_Uninit(&s);
    return result;
}

void Complete(KytIoRequest* request, int32_t status)
{
    if (request->complete)
        request->complete(request, status);
}

// A return of 1 means the request was completed, and its outcome is in the completion's status,
// not in the return value. A return of -1 means it was not completed and is still the caller's.
// The third argument is not used.
int EpSendIrp(KytChannelHandle* handle, KytIoRequest* request, int32_t)
{
    if (!handle || !handle->manager || !handle->initHandle || !request)
        return -1;
    if (handle->initHandle->local) {
        // A local channel has no peer on the session: the request goes straight to its own event
        // handler and is completed before this returns.
        const int32_t result = SendEvent(handle, KYT_CHANNEL_EVENT_LOCAL, request);
        Complete(request, result > 0 ? 1 : -1);
        return 1;
    }
    if (request->type == KYT_CHANNEL_IRP_SEND) {
        if (!handle->manager->callbacks[CB_WRITE].function)
            return -1;
        // A length above 0x7FFFFFFF turns negative in the cast, and EpWrite then rejects it.
        const int result = EpWrite(handle, request->input.data, static_cast<int32_t>(request->input.length));
        Complete(request, result > 0 ? 1 : -1);
        return 1;
    }
    // Other request types are acknowledged without any action.
    Complete(request, 1);
    return 1;
}

bool EpIsAccessEnabled(KytChannelHandle* handle, uint16_t item)
{
    return handle && handle->manager && KytChannelAccess_IsEnabled(handle->manager->accessControl, item);
}

bool EpCanEnableAccess(KytChannelHandle* handle, uint16_t item)
{
    return handle && handle->manager && KytChannelAccess_CanEnable(handle->manager->accessControl, item);
}

KytChannelHost* EpGetChannelHost(KytChannelEntryPoints* entryPoints)
{
    return entryPoints ? FromEntryPoints(entryPoints)->channelHost : nullptr;
}

// ---- Negotiation ----

int OnListReq(KytChannelManager* manager)
{
    // A message that does not fit the role or the current state is ignored with 1, here and in the
    // other list and open handlers. A repeated LIST_REQ thus finds the state already moved on and
    // gets no second answer.
    if (!manager->server || manager->state != KYT_CHANNEL_MANAGER_LOADED)
        return 1;
    auto rsp = NewChannelMsg(KYT_CHANNEL_LIST_RSP);
    if (!rsp)
        return -1;
    InitTable& table = manager->remoteRegistrations;
    // Only the value 1 means stopped; any other setting lets the channels start when they are
    // activated. The choice is stored in each record for ActivateTable and also sent to the
    // client, so both ends treat the channel alike.
    const int32_t stopped = manager->stoppedOnOpen == 1 ? 1 : 0;
    for (int32_t i = 0; i < table.count; ++i) {
        KytChannelInitHandle* record = &table.records[i];
        if (!InUse(record))
            continue;
        record->stoppedOnOpen = stopped;
        // The answer lists what this server has registered; the names in the client's request play
        // no part. The client picks the common ones in OnListRsp.
        AddEntry(rsp.get(), stopped ? KYT_CHANNEL_LIST_STOPPED : 0, record->name);
    }
    SendChannelMsg(manager, rsp.get());
    manager->state = KYT_CHANNEL_MANAGER_LISTED;
    return 1;
}

int OnListRsp(KytChannelManager* manager, const KytProtoChannelMsg* msg)
{
    if (manager->server || manager->state != KYT_CHANNEL_MANAGER_LOADED)
        return 1;
    auto req = NewChannelMsg(KYT_CHANNEL_OPEN_REQ);
    if (!req)
        return -1;
    for (uint16_t i = 0; i < msg->list.count; ++i) {
        const KytProtoChannelEntry& entry = msg->list.entries[i];
        KytChannelInitHandle* record = FindRegistration(manager->remoteRegistrations, entry.name.text);
        // Skips names this client does not know and names that are already open. A name listed
        // twice is therefore created once, and the request never holds more entries than the
        // received list.
        if (!record || record->handle)
            continue;
        SendEntryEvent(record, KYT_CHANNEL_EVENT_CREATE);
        // Looks at the tables again instead of trusting the event's result: the entry function may
        // have failed to open a channel or may have unregistered itself.
        if (!InUse(record) || !record->handle)
            continue;
        // The channel counts as open but still has no id. OnOpenRsp looks for exactly this pair,
        // OPEN and unassigned, to accept an answer.
        SetState(record->handle, KYT_CHANNEL_STATE_OPEN);
        record->stoppedOnOpen = (entry.flags & KYT_CHANNEL_LIST_STOPPED) ? 1 : 0;
        req->list.entries[req->list.count++] = entry;
    }
    SendChannelMsg(manager, req.get());
    manager->state = KYT_CHANNEL_MANAGER_LISTED;
    return 1;
}

int OnOpenReq(KytChannelManager* manager, const KytProtoChannelMsg* msg)
{
    if (!manager->server || manager->state != KYT_CHANNEL_MANAGER_LISTED)
        return 1;
    auto rsp = NewChannelMsg(KYT_CHANNEL_OPEN_RSP);
    if (!rsp)
        return -1;
    for (uint16_t i = 0; i < msg->list.count; ++i) {
        const KytProtoChannelEntry& entry = msg->list.entries[i];
        KytChannelInitHandle* record = FindRegistration(manager->remoteRegistrations, entry.name.text);
        // Taken before CREATE, so that a handle from earlier can be told from one just made. If a
        // request names a channel twice, the first entry gets an id and the second is refused.
        const bool hadHandle = record && record->handle;
        if (record && !hadHandle)
            SendEntryEvent(record, KYT_CHANNEL_EVENT_CREATE);
        // The state must still be INITIAL, and an id must be left: 0xFF is the last one that can
        // be given out, after which further channels are refused.
        const bool available = record && InUse(record) && !hadHandle && record->handle &&
                               record->handle->state == KYT_CHANNEL_STATE_INITIAL && manager->nextRemoteId <= 0xFF;
        uint32_t value = KYT_CHANNEL_NOT_AVAILABLE;
        if (available) {
            KytChannelHandle* h = record->handle;
            // Ids are handed out in the order of the request and are not reused when a channel
            // closes, so late data for a closed channel cannot reach another one.
            h->id = manager->nextRemoteId++;
            value = static_cast<uint32_t>(h->id);
            SetState(h, KYT_CHANNEL_STATE_OPEN);
            Notify<KytChannelManagerChannelFn>(manager, CB_OPEN, static_cast<const char*>(record->name), h->id,
                                               h->channel);
        }
        // Each requested name gets an answer, refused ones with the not-available value, so the
        // client learns the fate of all of them.
        AddEntry(rsp.get(), value, entry.name.text);
    }
    manager->state = KYT_CHANNEL_MANAGER_READY;
    return SendChannelMsg(manager, rsp.get());
}

int OnOpenRsp(KytChannelManager* manager, const KytProtoChannelMsg* msg)
{
    if (manager->server || manager->state != KYT_CHANNEL_MANAGER_LISTED)
        return 1;
    for (uint16_t i = 0; i < msg->list.count; ++i) {
        const KytProtoChannelEntry& entry = msg->list.entries[i];
        // Granted ids fit in a byte, so any larger value is a refusal. The channel then keeps no
        // id, and ActivateTable passes over it.
        if (entry.flags > 0xFF)
            continue; // not available
        KytChannelInitHandle* record = FindRegistration(manager->remoteRegistrations, entry.name.text);
        if (!record || !record->handle)
            continue;
        KytChannelHandle* h = record->handle;
        if (h->state != KYT_CHANNEL_STATE_OPEN || h->id != ID_UNASSIGNED || FindHandleById(manager, entry.flags))
            continue; // not asked for, answered twice, or an id already taken
        h->id = static_cast<int32_t>(entry.flags);
        Notify<KytChannelManagerChannelFn>(manager, CB_OPEN, static_cast<const char*>(record->name), h->id, h->channel);
    }
    manager->state = KYT_CHANNEL_MANAGER_READY;
    return 1;
}

// The handler may close its own channel during STARTED, which frees the handle; setting a state on
// it then would bring a freed record back to life, hence the check.
void StartHandle(KytChannelHandle* handle)
{
    SendEvent(handle, KYT_CHANNEL_EVENT_STARTED);
    if (InUse(handle))
        SetState(handle, KYT_CHANNEL_STATE_STARTED);
}

// Only the names in the list count; the entries' flags are not read. This is the receiving side of
// KytChannelManager_StartStoppedChannels.
int OnStartReq(KytChannelManager* manager, const KytProtoChannelMsg* msg)
{
    for (uint16_t i = 0; i < msg->list.count; ++i) {
        KytChannelInitHandle* record = FindRegistration(manager->remoteRegistrations, msg->list.entries[i].name.text);
        if (!record || !record->handle)
            continue;
        KytChannelHandle* h = record->handle;
        // Only a negotiated channel that is not running yet: a repeated start would start its worker twice.
        if (h->id < 0 || (h->state != KYT_CHANNEL_STATE_OPEN && h->state != KYT_CHANNEL_STATE_STOPPED))
            continue;
        StartHandle(h);
    }
    return 1;
}

int OnCloseReq(KytChannelManager* manager, const KytProtoChannelMsg* msg)
{
    for (uint16_t i = 0; i < msg->list.count; ++i) {
        KytChannelInitHandle* record = FindRegistration(manager->remoteRegistrations, msg->list.entries[i].name.text);
        // A channel has to be registered as closable for the peer to close it; requests for others
        // are passed over without an answer.
        if (!record || !record->handle || !record->handle->closable)
            continue;
        KytChannelHandle* h = record->handle;
        SendEntryEvent(record, KYT_CHANNEL_EVENT_DESTROY, h->channel, h);
        // Closing on request also withdraws the registration, so the name is no longer found and a
        // later open request for it is refused.
        if (InUse(record))
            FreeRecord(record);
    }
    return 1;
}

int OnStopReq(KytChannelManager* manager, const KytProtoChannelMsg* msg)
{
    for (uint16_t i = 0; i < msg->list.count; ++i) {
        KytChannelInitHandle* record = FindRegistration(manager->remoteRegistrations, msg->list.entries[i].name.text);
        if (record && record->handle)
            SendEntryEvent(record, KYT_CHANNEL_EVENT_STOPPED);
    }
    return 1;
}

int RecvChannelMsg(KytChannelManager* manager, const KytProtoHeader* message)
{
    auto msg = NewChannelMsg(0);
    if (!msg)
        return -1;
    KytStream s{};
    // The stream reads directly from the received message and owns nothing. A missing body counts
    // as length 0, whatever size the header gives.
    s.buffer = s.pointer = message->body;
    s.length = s.capacity = message->body ? message->bodySize : 0;
    if (KytProto_ReadChannelMsg(&s, msg.get()) != 1) {
        KYT_LOG_W(TAG, "CHANNEL message of %u bytes cannot be read", message->bodySize);
        return -1;
    }
    KytProto_TraceChannelMsg(msg.get(), true);
    switch (msg->subtype) {
    case KYT_CHANNEL_LIST_REQ:
        return OnListReq(manager);
    case KYT_CHANNEL_LIST_RSP:
        return OnListRsp(manager, msg.get());
    case KYT_CHANNEL_OPEN_REQ:
        return OnOpenReq(manager, msg.get());
    case KYT_CHANNEL_OPEN_RSP:
        return OnOpenRsp(manager, msg.get());
    case KYT_CHANNEL_START_REQ:
        return OnStartReq(manager, msg.get());
    case KYT_CHANNEL_CLOSE_REQ:
        return OnCloseReq(manager, msg.get());
    case KYT_CHANNEL_STOP_REQ:
        return OnStopReq(manager, msg.get());
    // Unknown subtypes are accepted and ignored, so they do not count as errors for the caller.
    default:
        return 1;
    }
}

int RecvChannelData(KytChannelManager* manager, const KytProtoHeader* message)
{
    // Looked up by the id it carries: once a requested channel is refused, handles and ids no longer line up.
    KytChannelHandle* h = FindHandleById(manager, message->type);
    // Data for an id nobody holds is logged and dropped with 1; the session itself goes on.
    if (!h || !h->event) {
        KYT_LOG_E(TAG, "Received IRP for invalid channel id: %d", message->type);
        return 1;
    }
    const uint32_t length = message->body ? message->bodySize : 0;
    // Channels registered with DATA_AS_REQUESTS get the bytes as a request. It lives on this stack
    // frame, so a channel that works on it later must transfer the content before its handler
    // returns.
    if (h->requests) {
        KytIoRequest request;
        KytIoRequest_Init(&request);
        request.type = KYT_CHANNEL_IRP_RECV;
        request.flags = 0;
        request.input.length = length;
        request.input.data = message->body;
        request.context = manager;
        SendEvent(h, KYT_CHANNEL_EVENT_REQUEST, &request);
    } else {
        // The length travels as the value of the second pointer argument: 12 bytes arrive as a
        // pointer with the numeric value 12. It must be cast back and never dereferenced.
        SendEvent(h, KYT_CHANNEL_EVENT_DATA, message->body, reinterpret_cast<void*>(static_cast<uintptr_t>(length)));
    }
    return 1;
}

void ActivateTable(HandleTable& table, bool remote)
{
    for (int32_t i = 0; i < table.count; ++i) {
        KytChannelHandle* h = &table.records[i];
        // Refused channels have no id and running ones are no longer OPEN, so calling this again
        // starts nothing twice.
        if (!InUse(h) || h->id < 0 || h->state != KYT_CHANNEL_STATE_OPEN || !h->initHandle)
            continue;
        // The stopped setting applies only to remote channels. Such a channel gets no STARTED
        // event now; KytChannelManager_StartStoppedChannels or a START_REQ from the peer starts it
        // later.
        if (remote && h->initHandle->stoppedOnOpen)
            SetState(h, KYT_CHANNEL_STATE_STOPPED);
        else
            StartHandle(h);
    }
}

void TerminateTables(KytChannelManager* manager, bool local)
{
    HandleTable& handles = Handles(manager, local);
    for (int32_t i = 0; i < handles.count; ++i) {
        KytChannelHandle* h = &handles.records[i];
        if (!InUse(h) || !h->initHandle)
            continue;
        // Kept in a local variable because the events below may close the handle, which clears its
        // link to the registration.
        KytChannelInitHandle* record = h->initHandle;
        // Only a running channel gets STOPPED and the Stop callback. One that was opened but never
        // started goes directly to DESTROY.
        if (h->state == KYT_CHANNEL_STATE_STARTED) {
            SendEvent(h, KYT_CHANNEL_EVENT_STOPPED);
            SetState(h, KYT_CHANNEL_STATE_STOPPED);
            Notify<KytChannelManagerChannelFn>(manager, CB_STOP, static_cast<const char*>(record->name), h->id,
                                               h->channel);
        }
        SendEntryEvent(record, KYT_CHANNEL_EVENT_DESTROY, h->channel, h);
        // A channel normally closes its handle while handling DESTROY, as the local channel does.
        // The handle of one that did not is closed here, so the owner still gets its Close
        // callback.
        if (InUse(h))
            EpCloseChannel(h);
    }
    // Registrations go after all handles, because DESTROY is delivered through the registration's
    // entry function.
    InitTable& registrations = Registrations(manager, local);
    for (int32_t i = 0; i < registrations.count; ++i) {
        KytChannelInitHandle* record = &registrations.records[i];
        if (!InUse(record))
            continue;
        // The last event a registration receives. The entry function may unregister itself here,
        // so the record is tested again before it is freed.
        SendEntryEvent(record, KYT_CHANNEL_EVENT_UNREGISTERED);
        if (InUse(record) && record->entryPoints)
            FreeRecord(record);
    }
}

void MarkFree(InitTable& table)
{
    // Marks the whole array, not just the counted part: after calloc every id is 0, which would
    // pass for a valid record.
    for (KytChannelInitHandle& record : table.records)
        record.id = RECORD_FREE;
}

void MarkFree(HandleTable& table)
{
    for (KytChannelHandle& handle : table.records)
        handle.id = RECORD_FREE;
}

void FreeProxy(void* proxy)
{
    KytChannelProxy_Free(static_cast<KytChannelProxy*>(proxy));
}

int LoadInProcess(KytChannelManager* manager)
{
    // Created before the companion, because channels loaded by the companion may ask for the host
    // through GetChannelHost at once. Only a missing host is a failure; a missing companion leaves
    // the manager running without its server channels.
    manager->channelHost = KytChannelHost_New(manager, nullptr);
    if (!manager->channelHost)
        return -1;
    // The companion loads the server channels, which register with this manager.
    manager->companion = KytPlatform_ChannelHostNew(nullptr, manager->channelHost);
    if (!manager->companion)
        KYT_LOG_W(TAG, "no channel host companion: the server channels are not loaded");
    return 1;
}

} // namespace

// ---- Life cycle ----

KytChannelManager* KytChannelManager_New(bool server, bool outOfProcess, KytAccessControl* accessControl)
{
    return KytChannelManager_NewForOwner(server, outOfProcess, accessControl, nullptr);
}

KytChannelManager* KytChannelManager_NewForOwner(bool server, bool outOfProcess, KytAccessControl* accessControl,
                                                 const char* owner)
{
    if (!accessControl)
        return nullptr;
    // The zeroed memory matters: KytChannelManager_Free can be called on a half-built manager
    // because every pointer not yet set is null.
    auto* manager = static_cast<KytChannelManager*>(std::calloc(1, sizeof(KytChannelManager)));
    if (!manager)
        return nullptr;
    KytChannelEntryPoints& ep = manager->entryPoints;
    ep.size = KYT_CHANNEL_ENTRY_POINTS_SIZE;
    ep.RegisterChannel = EpRegisterChannel;
    ep.UnregisterChannel = EpUnregisterChannel;
    ep.OpenChannel = EpOpenChannel;
    ep.StartChannel = EpStartChannel;
    ep.CloseChannel = EpCloseChannel;
    ep.QueryOption = EpQueryOption;
    ep.Write = EpWrite;
    ep.SendIrp = EpSendIrp;
    ep.IsAccessEnabled = EpIsAccessEnabled;
    ep.CanEnableAccess = EpCanEnableAccess;
    ep.GetChannelHost = EpGetChannelHost;
    KytCallback_Init(manager->callbacks, CALLBACKS);
    manager->server = server;
    manager->outOfProcess = outOfProcess;
    manager->accessControl = accessControl;
    MarkFree(manager->remoteRegistrations);
    MarkFree(manager->remoteHandles);
    MarkFree(manager->localRegistrations);
    MarkFree(manager->localHandles);
    // Failures are gathered in one flag instead of returning early, so a single cleanup path
    // handles every partly built state.
    bool ok = true;
    if (owner) {
        manager->owner = static_cast<char*>(std::malloc(std::strlen(owner) + 1));
        ok = manager->owner != nullptr;
        if (ok)
            std::strcpy(manager->owner, owner);
    }
    manager->hostCommandLine = ok ? AcquireCommandLine() : nullptr;
    ok = ok && manager->hostCommandLine;
    if (ok && outOfProcess) {
        manager->controlChannel = static_cast<ControlChannelHolder*>(std::calloc(1, sizeof(ControlChannelHolder)));
        ok = manager->controlChannel != nullptr;
        // Only a server with an out-of-process host has proxies and the two start-up events. A
        // client in that mode gets just the control channel holder.
        if (ok && server) {
            manager->initBeginEvent = kyt_event_create(true, false);
            manager->initFinishEvent = kyt_event_create(true, false);
            manager->proxies = KytArrayList_New(true);
            ok = manager->initBeginEvent && manager->initFinishEvent && manager->proxies;
            // The free function is set even when one of the events failed, so the cleanup below
            // already releases the list in the usual way.
            if (manager->proxies)
                KytArrayList_Object(manager->proxies)->fnObjectFree = FreeProxy;
        }
    }
    if (!ok) {
        KytChannelManager_Free(manager);
        return nullptr;
    }
    return manager;
}

bool KytChannelManager_RegisterCallback(KytChannelManager* manager, const char* name, KytCallbackFunction function,
                                        void* context)
{
    return manager && KytCallback_Register(manager->callbacks, name, function, context);
}

// Has to be set before the client's LIST_REQ arrives, because OnListReq reads it once and copies
// it into each registration. Only the value 1 asks for stopped channels.
void KytChannelManager_SetChannelsStateOnOpen(KytChannelManager* manager, int32_t stopped)
{
    if (manager)
        manager->stoppedOnOpen = stopped;
}

int KytChannelManager_Load(KytChannelManager* manager)
{
    if (!manager)
        return -1;
    if (!manager->server) {
        // On the client, loading only registers the channels. Their objects are created later,
        // when the server's list shows which of them it has, and the state does not change until
        // Begin.
        for (const char* name : CLIENT_CHANNELS) {
            if (KytChannelEntryFn entry = KytChannel_FindEntry(KytChannel_GetEntryTable(false), name))
                entry(&manager->entryPoints);
        }
    } else if (manager->outOfProcess && KytChannelManager_LoadProxies(manager) != 1) {
        KYT_LOG_E(TAG, "Channel manager start failed");
        return -1;
    }
    KYT_LOG_I(TAG, "Starting channel manager...");
    if (manager->server) {
        // Set before the host is loaded, so from here on OnListReq accepts a client's request.
        manager->state = KYT_CHANNEL_MANAGER_LOADED;
        if (manager->outOfProcess) {
            if (LoadOutOfProcess(manager) != 1) {
                KYT_LOG_E(TAG, "Channel manager start failed");
                return -1;
            }
        } else if (LoadInProcess(manager) != 1) {
            KYT_LOG_E(TAG, "Channel manager start failed");
            return -1;
        }
    }
    KYT_LOG_I(TAG, "Start channel manager succeeded");
    if (manager->server) {
        // The server's local channel has no peer to negotiate with, so the steps that messages
        // drive for a remote channel are done here in a row: create, give an id, open, start.
        KytChannelInitHandle* local = FindRegistration(manager->localRegistrations, KYT_CHANNEL_NAME_LOCAL);
        if (local && !local->handle)
            SendEntryEvent(local, KYT_CHANNEL_EVENT_CREATE);
        if (local && InUse(local) && local->handle && local->handle->state == KYT_CHANNEL_STATE_INITIAL) {
            KytChannelHandle* h = local->handle;
            // Local ids come from their own counter and do not use up session ids. ActivateTable
            // needs an id that is not negative.
            h->id = manager->nextLocalId++;
            SetState(h, KYT_CHANNEL_STATE_OPEN);
            Notify<KytChannelManagerChannelFn>(manager, CB_OPEN, static_cast<const char*>(local->name), h->id,
                                               h->channel);
        }
        ActivateTable(manager->localHandles, false);
    }
    return 1;
}

// Starts the negotiation from the client: LIST_REQ, LIST_RSP, OPEN_REQ, OPEN_RSP, after which the
// state is READY. The server only answers, so for it there is nothing to do.
int KytChannelManager_Begin(KytChannelManager* manager)
{
    if (!manager)
        return -1;
    if (manager->server)
        return 1;
    auto req = NewChannelMsg(KYT_CHANNEL_LIST_REQ);
    if (!req)
        return -1;
    InitTable& table = manager->remoteRegistrations;
    for (int32_t i = 0; i < table.count; ++i) {
        if (InUse(&table.records[i]))
            AddEntry(req.get(), 0, table.records[i].name);
    }
    const int32_t result = SendChannelMsg(manager, req.get());
    // A failed send leaves the state as it was, so Begin can be called again. OnListRsp ignores an
    // answer unless this state is set.
    if (result > 0)
        manager->state = KYT_CHANNEL_MANAGER_LOADED;
    return result;
}

int KytChannelManager_RecvMsg(KytChannelManager* manager, const KytProtoHeader* message)
{
    if (!manager || !message)
        return -1;
    // The class bits decide first: in a protocol message the type names the kind of message, while
    // in a channel message the same byte is the channel id. Messages of other classes are ignored
    // with 1.
    const uint8_t messageClass = message->flags & KYT_PROTO_FLAG_CLASS_MASK;
    if (messageClass == KYT_PROTO_MSG_CLASS_PROTOCOL && message->type == KYT_CHANNEL_MSG)
        return RecvChannelMsg(manager, message);
    if (messageClass == KYT_PROTO_MSG_CLASS_CHANNEL)
        return RecvChannelData(manager, message);
    return 1;
}

int KytChannelManager_Activate(KytChannelManager* manager)
{
    // Before READY the ids are not settled, so nothing can be started and the result is -1.
    if (!manager || manager->state != KYT_CHANNEL_MANAGER_READY)
        return -1;
    ActivateTable(manager->remoteHandles, true);
    return 1;
}

void KytChannelManager_StartStoppedChannels(KytChannelManager* manager)
{
    if (!manager)
        return;
    auto req = NewChannelMsg(KYT_CHANNEL_START_REQ);
    if (!req)
        return;
    HandleTable& table = manager->remoteHandles;
    for (int32_t i = 0; i < table.count; ++i) {
        KytChannelHandle* h = &table.records[i];
        // Picks only channels held back by the stopped setting at opening; one that is stopped for
        // another reason stays stopped.
        if (!InUse(h) || !h->initHandle || h->state != KYT_CHANNEL_STATE_STOPPED || h->initHandle->stoppedOnOpen != 1)
            continue;
        const char* name = h->initHandle->name;
        // The name goes into the request before the channel starts, because its handler may close
        // it. The peer is told once, after the loop, and starts the same channels in OnStartReq.
        AddEntry(req.get(), 0, name);
        StartHandle(h);
    }
    if (req->list.count > 0)
        SendChannelMsg(manager, req.get());
}

void KytChannelManager_OnAccessControlEnable(KytChannelManager* manager, uint16_t item)
{
    if (!manager)
        return;
    HandleTable& table = manager->remoteHandles;
    void* itemArgument = reinterpret_cast<void*>(static_cast<uintptr_t>(item));
    for (int32_t i = 0; i < table.count; ++i) {
        KytChannelHandle* h = &table.records[i];
        if (!InUse(h) || !h->initHandle)
            continue;
        // The item sits in different arguments. A running channel's own handler gets it as the
        // first; otherwise the registration's entry function gets the channel object first and the
        // item second. Item 5 is passed as a pointer with the value 5.
        if (h->state == KYT_CHANNEL_STATE_STARTED)
            SendEvent(h, KYT_CHANNEL_EVENT_ACCESS, itemArgument);
        else
            SendEntryEvent(h->initHandle, KYT_CHANNEL_EVENT_ACCESS, h->channel, itemArgument);
    }
}

int KytChannelManager_Terminate(KytChannelManager* manager)
{
    if (!manager)
        return -1;
    // The host's pipes stop first: no request from the host reaches the tables while they are torn down.
    for (int32_t i = 0; manager->proxies && i < KytArrayList_Count(manager->proxies); ++i)
        KytChannelProxy_Detach(static_cast<KytChannelProxy*>(KytArrayList_GetItem(manager->proxies, i)));
    // Remote channels go first, while the local ones they may rely on still exist. The in-process
    // host must also outlive both calls, because EpCloseChannel reports each closing to it.
    TerminateTables(manager, false);
    TerminateTables(manager, true);
    if (manager->server && manager->outOfProcess) {
        if (manager->initBeginEvent)
            kyt_event_close(manager->initBeginEvent);
        if (manager->initFinishEvent)
            kyt_event_close(manager->initFinishEvent);
        // Cleared because KytChannelManager_Free runs Terminate once more; the events must not be
        // closed twice. The other members are reset below for the same reason.
        manager->initBeginEvent = manager->initFinishEvent = nullptr;
        Notify<KytChannelManagerStopHostFn>(manager, CB_STOP_HOST);
    }
    if (manager->channelHost) {
        KytChannelHost_Free(manager->channelHost);
        manager->channelHost = nullptr;
    }
    if (manager->companion) {
        auto* companion = static_cast<KytChannelHostCompanion*>(manager->companion);
        // Detached from the manager before its free function runs, so nothing called from there
        // can find it through the manager.
        manager->companion = nullptr;
        if (companion->free)
            companion->free(companion);
    }
    if (manager->controlChannel) {
        if (manager->controlChannel->channel)
            KytNngChannel_Free(manager->controlChannel->channel);
        std::free(manager->controlChannel);
        manager->controlChannel = nullptr;
    }
    return 1;
}

void KytChannelManager_Free(KytChannelManager* manager)
{
    if (!manager)
        return;
    // Channels are told to stop and close before any memory goes. The proxies are released only
    // afterwards, since the records of proxied channels refer to them until the tables are torn
    // down.
    KytChannelManager_Terminate(manager);
    if (manager->proxies) {
        KytArrayList_Free(manager->proxies);
        manager->proxies = nullptr;
    }
    // A manager that never got the command line holds no reference, and releasing one here would
    // take it from another manager.
    if (manager->hostCommandLine)
        ReleaseCommandLine();
    std::free(manager->owner);
    std::free(manager);
}

// ---- Queries ----

int32_t KytChannelManager_GetState(KytChannelManager* manager)
{
    return manager ? manager->state : KYT_CHANNEL_MANAGER_INITIAL;
}

// Looks only at remote channels and returns the reported form of the state, the same translation
// the state callback gets. An unknown name or a channel without a handle gives the invalid state.
int32_t KytChannelManager_GetChannelState(KytChannelManager* manager, const char* name)
{
    if (!manager || !name)
        return KYT_CHANNEL_STATE_INVALID;
    KytChannelInitHandle* record = FindRegistration(manager->remoteRegistrations, name);
    if (!record || !record->handle || !InUse(record->handle))
        return KYT_CHANNEL_STATE_INVALID;
    return KytChannel_ReportState(record->handle->state);
}

// Gives -1 until the negotiation has assigned an id, so a channel can be open on the client and
// still have none.
int32_t KytChannelManager_GetChannelId(KytChannelManager* manager, const char* name)
{
    if (!manager || !name)
        return -1;
    KytChannelInitHandle* record = FindRegistration(manager->remoteRegistrations, name);
    if (!record || !record->handle || record->handle->id < 0)
        return -1;
    return record->handle->id;
}

void* KytChannelManager_GetLocalHandle(KytChannelManager* manager, const char* name)
{
    if (!manager || !name)
        return nullptr;
    KytChannelInitHandle* record = FindRegistration(manager->localRegistrations, name);
    if (!record || !record->handle)
        return nullptr;
    // A proxy stands for a channel of the host process: the object in this process is its local client end.
    if (record->flags & KYT_CHANNEL_FLAG_PROXY)
        return KytChannelProxy_GetLocalHandle(static_cast<KytChannelProxy*>(record->context));
    return record->handle->channel;
}

KytChannelHost* KytChannelManager_GetChannelHost(KytChannelManager* manager)
{
    return manager ? manager->channelHost : nullptr;
}

bool KytChannelManager_IsOutOfProcess(KytChannelManager* manager)
{
    return manager && manager->outOfProcess;
}

// The table is part of the manager, so the pointer is valid only until KytChannelManager_Free.
KytChannelEntryPoints* KytChannelManager_GetEntryPoints(KytChannelManager* manager)
{
    return manager ? &manager->entryPoints : nullptr;
}

// This is the index in the registration table, not the id on the session, which
// KytChannelManager_GetChannelId returns.
int32_t KytChannelManager_GetRegistrationId(KytChannelInitHandle* initHandle)
{
    return initHandle ? initHandle->id : -1;
}

KytAccessControl* KytChannelManager_GetAccessControl(KytChannelManager* manager)
{
    return manager ? manager->accessControl : nullptr;
}

// ---- Local requests ----

namespace {

// What a synchronous local request and its completion share: the completion may come after the sender gave up
// waiting, so the event and the hand-back live here, released by whichever of the two lets go last.
struct LocalWait {
    // Guards the counters and flags, and also the moment when the result is written into the
    // sender's request.
    std::mutex lock;
    int refs;
    // Set whenever LocalReturn finishes, after a success too; from then on the completion must not
    // touch the sender's request.
    bool abandoned;
    bool completed;
    // The sender's own request, not owned here. It may be used only under the lock and while
    // abandoned is false.
    KytIoRequest* sender;
    kyt_event event;
};

void Release(LocalWait* wait)
{
    bool last = false;
    {
        // The guard's scope ends before the delete, because the mutex is a member of the object
        // being deleted.
        std::lock_guard<std::mutex> guard(wait->lock);
        last = --wait->refs == 0;
    }
    if (last) {
        kyt_event_close(wait->event);
        delete wait;
    }
}

int LocalComplete(KytIoRequest* request, int32_t status)
{
    auto* wait = static_cast<LocalWait*>(request->context);
    // Without a shared wait nobody is expecting a result, so the request is only freed.
    if (!wait) {
        KytIoRequest_Free(request);
        return 1;
    }
    {
        std::lock_guard<std::mutex> guard(wait->lock);
        if (!wait->abandoned) {
            KytIoRequest* sender = wait->sender;
            // Moves the result back while the lock is held, so LocalReturn cannot give up halfway
            // through. If the move fails, the sender sees -1 even though the channel reported
            // success.
            if (!KytIoRequest_Transfer(sender, request))
                status = -1;
            // Any negative status becomes -1; zero and positive values pass through unchanged.
            sender->status = status < 0 ? -1 : status;
            wait->completed = true;
            kyt_event_set(wait->event);
        }
    }
    KytIoRequest_Free(request); // what moved back to the sender is no longer the copy's to release
    Release(wait);
    return 1;
}

} // namespace

void KytChannelManager_IrpInit(KytIoRequest* request, uint32_t type, void* data, uint32_t length)
{
    if (!request)
        return;
    KytIoRequest_Init(request);
    request->type = type;
    request->input.length = length;
    request->input.data = data;
    request->complete = KytIoRequest_DefaultComplete;
    // Clears the flags, so a caller who wants a synchronous request must set
    // KYT_IO_REQUEST_SYNCHRONOUS after this call. The data pointer is stored as it is, without
    // copying the buffer.
    request->flags = 0;
}

int KytChannelManager_LocalSendIrp(KytChannelManager* manager, const char* name, KytIoRequest* request)
{
    if (!manager || !name || !request)
        return -1;
    KytChannelInitHandle* record = FindRegistration(manager->localRegistrations, name);
    if (!record || !record->handle || !InUse(record->handle))
        return -1;
    LocalWait* wait = nullptr;
    // Once a synchronous request has got past this block, the sender must call LocalReturn, even
    // if this function then returns a negative result, because the sender's share of the wait is
    // released only there. The caller's own completion function is replaced.
    if (request->flags & KYT_IO_REQUEST_SYNCHRONOUS) {
        wait = new (std::nothrow) LocalWait{};
        if (!wait)
            return -1;
        wait->event = kyt_event_create(true, false);
        if (!wait->event) {
            delete wait;
            return -1;
        }
        wait->refs = 2; // the sender's LocalReturn and the completion
        wait->sender = request;
        request->event = wait->event;
        request->context = wait;
        request->complete = LocalComplete;
    }
    // A channel with a worker may complete the request before this call returns, so the wait has
    // to be fully set up beforehand.
    const int32_t result = SendEvent(record->handle, KYT_CHANNEL_EVENT_REQUEST, request);
    if (wait && result < 0) {
        // Not taken: no completion will come.
        {
            std::lock_guard<std::mutex> guard(wait->lock);
            // Stands in for the completion: the failure is recorded, the event set and the
            // completion's share dropped, taking refs from 2 to 1. LocalReturn then returns -1
            // without waiting and drops the last one.
            request->status = -1;
            wait->completed = true;
            kyt_event_set(wait->event);
        }
        Release(wait);
    }
    return result;
}

int KytChannelManager_LocalReturn(KytChannelManager*, KytIoRequest* request, uint32_t milliseconds)
{
    if (!request || !(request->flags & KYT_IO_REQUEST_SYNCHRONOUS) || !request->context)
        return -1;
    auto* wait = static_cast<LocalWait*>(request->context);
    // The result of the wait is not used, because a completion may arrive between the timeout and
    // the lock. The completed flag read under the lock decides, so such a late result still
    // counts.
    kyt_wait_single(wait->event, milliseconds);
    bool completed = false;
    {
        std::lock_guard<std::mutex> guard(wait->lock);
        completed = wait->completed;
        // After a timeout refs goes from 2 to 1 here, and the late completion sees this flag,
        // leaves the request alone and frees the wait. The caller may therefore reuse or release
        // the request once this returns.
        wait->abandoned = true;
    }
    request->event = nullptr;
    request->context = nullptr;
    Release(wait);
    // A status of 0 counts as success; a timeout, a refusal and a failed completion all give -1.
    return completed && request->status >= 0 ? 1 : -1;
}
