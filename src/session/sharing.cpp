/*
 * Keeps the pause state of a shared desktop and answers queries about sharing and channels. On the
 * sharer, Suspend and Resume frame a notice, hand it to the Write callback and then change the
 * local flag. On the viewer, RecvMsg reads that notice and ends in the same Pause and Unpause
 * helpers, so on both sides the shared core hears of a change before the registered callback does.
 * The two info objects get their mode at creation, and it decides whether a query goes to the live
 * session or to stored values, and whether the setters work at all.
 */
#include "session/sharing.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "channel/channel.h"
#include "channel/manager.h"
#include "core/proto.h"
#include "core/proto_display.h"
#include "session/shared.h"
#include "utils/log.h"

namespace {

constexpr const char* TAG = "KytSharing";
constexpr size_t SHARING_MSG_BUFFER = 320; // header, four fixed bytes and a String256
constexpr size_t SHARING_REASON_MAX = 255;

// The callback table, in the order of CallbackIndex.
enum CallbackIndex { CB_SUSPEND, CB_RESUME, CB_WRITE };
// GetCallback indexes this table by CallbackIndex, so a new entry needs its enum value at the same
// position, before the null terminator.
const KytCallback CALLBACKS[] = {
    KytCallback_Declare<KytSharingSuspendFn>("OnSuspend"),
    KytCallback_Declare<KytSharingResumeFn>("OnResume"),
    KytCallback_Declare<KytSharingWriteFn>("Write"),
    {nullptr, nullptr, nullptr},
};
// Counts the terminator too: three callbacks give a table of 4, so each object's copy has room for
// the closing null entry.
constexpr size_t CALLBACK_COUNT = std::size(CALLBACKS);

constexpr const char* INTERNAL_ONLY = "Setting channel state is only supported when using the internal cache.";

} // namespace

// The flags are atomic and are read without the lock, which guards the callback table alone. The
// shared pointer is borrowed and plain: set it before other threads can suspend, resume or
// receive, and keep the core alive while it is set.
struct KytSharing {
    uint8_t side = 0;
    std::mutex lock; // the callback table
    KytCallback callbacks[CALLBACK_COUNT]{};
    std::atomic<bool> allowed{false};
    std::atomic<bool> paused{false};
    KytShared* shared = nullptr;
};

// The sharer is borrowed and used in live mode; the two flags count in internal mode only.
struct KytSharerInfo {
    int32_t mode = KYT_INFO_MODE_LIVE;
    std::atomic<KytSharer*> sharer{nullptr};
    std::atomic<bool> sharing{false};
    std::atomic<bool> paused{false};
};

// The manager is borrowed and set once at creation. The map and its lock serve internal mode only,
// so live queries never take this lock.
struct KytChannelInfo {
    int32_t mode = KYT_INFO_MODE_LIVE;
    KytChannelManager* manager = nullptr;
    std::mutex lock; // the table
    std::map<std::string, int32_t> states;
};

namespace {

// A copy of the entry, taken under the table's lock.
KytCallback GetCallback(KytSharing* sharing, CallbackIndex index)
{
    // Returning a copy lets the caller run the callback after the lock is released. A callback may
    // therefore register another one without deadlocking on this non-recursive mutex.
    std::lock_guard guard(sharing->lock);
    return sharing->callbacks[index];
}

void SendNotice(KytSharing* sharing, uint8_t subtype, const char* reason)
{
    KytProtoSharingMsg msg{};
    msg.msgType = KYT_SHARING_MSG;
    msg.subtype = subtype;
    if (reason) {
        // Cuts the text to what the one-byte length can hold: a reason of 300 characters goes out
        // as its first 255 with length 255. The local suspend callback still gets the uncut text.
        const size_t length = strnlen(reason, SHARING_REASON_MAX);
        std::memcpy(msg.reason.text, reason, length);
        msg.reason.length = static_cast<uint8_t>(length);
    }
    uint8_t buffer[SHARING_MSG_BUFFER];
    KytStream s{};
    KytStream_Init(&s, buffer, sizeof(buffer), false);
    KytProtoHeader header{};
    const int framed = KytProto_WriteMsg(
        &s, &header, KYT_SHARING_MSG, 0,
        [](KytStream* stream, const void* body) {
            return KytProto_WriteSharingMsg(stream, static_cast<const KytProtoSharingMsg*>(body));
        },
        &msg);
    // A notice that cannot be framed is logged and dropped. The caller is not told and goes on to
    // change its own state.
    if (framed == 1)
        KytCallback_Call<KytSharingWriteFn>(GetCallback(sharing, CB_WRITE), -1, sharing,
                                            static_cast<const uint8_t*>(header.message), header.messageLength);
    else
        KYT_LOG_W(TAG, "sharing notice %u could not be framed", subtype);
    KytStream_Uninit(&s);
}

int Pause(KytSharing* sharing, const char* reason)
{
    // The exchange lets exactly one of several concurrent callers through, so one change of state
    // gives one round of notifications. The flag is already set when they run, so a handler that
    // asks KytSharing_IsPaused sees true.
    if (sharing->paused.exchange(true))
        return 0;
    if (sharing->shared)
        KytShared_OnSharingSuspend(sharing->shared, sharing, reason);
    KytCallback_Notify<KytSharingSuspendFn>(GetCallback(sharing, CB_SUSPEND), sharing, reason);
    return 1;
}

int Unpause(KytSharing* sharing)
{
    // Mirror of Pause: resuming a session that is not paused returns 0 and notifies nobody.
    if (!sharing->paused.exchange(false))
        return 0;
    if (sharing->shared)
        KytShared_OnSharingResume(sharing->shared, sharing);
    KytCallback_Notify<KytSharingResumeFn>(GetCallback(sharing, CB_RESUME), sharing);
    return 1;
}

} // namespace

// ---- Sharing state ----

KytSharing* KytSharing_New(uint8_t side)
{
    auto* sharing = new (std::nothrow) KytSharing();
    if (!sharing)
        return nullptr;
    sharing->side = side;
    // Fills the table without the lock, as no other thread can know the object yet.
    KytCallback_Init(sharing->callbacks, CALLBACKS);
    return sharing;
}

void KytSharing_Free(KytSharing* sharing)
{
    delete sharing;
}

bool KytSharing_RegisterCallback(KytSharing* sharing, const char* name, KytCallbackFunction function, void* context)
{
    if (!sharing)
        return false;
    std::lock_guard guard(sharing->lock);
    return KytCallback_Register(sharing->callbacks, name, function, context);
}

void KytSharing_SetShared(KytSharing* sharing, KytShared* shared)
{
    if (sharing)
        sharing->shared = shared;
}

void KytSharing_SetAllowed(KytSharing* sharing, bool allowed)
{
    if (sharing)
        sharing->allowed = allowed;
}

bool KytSharing_IsAllowed(KytSharing* sharing)
{
    return sharing && sharing->allowed;
}

bool KytSharing_IsPaused(KytSharing* sharing)
{
    return sharing && sharing->paused;
}

bool KytSharing_ShouldUpdate(KytSharing* sharing)
{
    return sharing && sharing->allowed && !sharing->paused;
}

int KytSharing_Suspend(KytSharing* sharing, const char* reason)
{
    if (!sharing || sharing->side != 1)
        return -1;
    // The notice goes out before the local change and even when sharing is already paused, so
    // repeating the call sends it again although Pause then returns 0.
    SendNotice(sharing, KYT_SHARING_SUSPEND, reason);
    // An empty reason becomes null, which is also what the viewer's callback gets for a notice of
    // length 0.
    return Pause(sharing, reason && *reason ? reason : nullptr);
}

int KytSharing_Resume(KytSharing* sharing)
{
    if (!sharing || sharing->side != 1)
        return -1;
    SendNotice(sharing, KYT_SHARING_RESUME, nullptr);
    return Unpause(sharing);
}

int KytSharing_RecvMsg(KytSharing* sharing, KytStream* s)
{
    // Sharers ignore these notices: a peer cannot pause the sharing side by sending one.
    if (!sharing || !s || sharing->side != 0)
        return 1;
    KytProtoSharingMsg msg{};
    if (KytProto_ReadSharingMsg(s, &msg) != 1) {
        KYT_LOG_W(TAG, "SHARING message does not read; ignored");
        return 1;
    }
    if (msg.subtype == KYT_SHARING_SUSPEND) {
        // The text is terminated inside its area whatever length the peer claimed.
        char reason[sizeof(msg.reason.text) + 1]{};
        std::memcpy(reason, msg.reason.text, std::min<size_t>(msg.reason.length, sizeof(msg.reason.text)));
        Pause(sharing, msg.reason.length ? reason : nullptr);
    } else if (msg.subtype == KYT_SHARING_RESUME) {
        // Other subtypes fall through without effect and still return 1.
        Unpause(sharing);
    }
    return 1;
}

// ---- Sharer info ----

KytSharerInfo* KytSharerInfo_New()
{
    return new (std::nothrow) KytSharerInfo();
}

KytSharerInfo* KytSharerInfo_NewInternal()
{
    auto* info = new (std::nothrow) KytSharerInfo();
    if (info)
        info->mode = KYT_INFO_MODE_INTERNAL;
    return info;
}

void KytSharerInfo_Free(KytSharerInfo* info)
{
    // Frees only the info object; the sharer it points to belongs to someone else.
    delete info;
}

void KytSharerInfo_SetSharer(KytSharerInfo* info, KytSharer* sharer)
{
    // Passing null marks the session as ended. In internal mode the call does nothing.
    if (info && info->mode == KYT_INFO_MODE_LIVE)
        info->sharer = sharer;
}

bool KytSharerInfo_IsSharing(KytSharerInfo* info)
{
    if (!info)
        return false;
    if (info->mode == KYT_INFO_MODE_LIVE)
        return info->sharer.load() != nullptr;
    if (info->mode == KYT_INFO_MODE_INTERNAL)
        return info->sharing;
    return false;
}

bool KytSharerInfo_IsSharingPaused(KytSharerInfo* info)
{
    if (!info)
        return false;
    if (info->mode == KYT_INFO_MODE_LIVE) {
        // Loads the pointer once, so the null test and the use below see the same value. The load
        // does not keep the sharer alive: its owner must not free it while a query may be running.
        KytSharer* sharer = info->sharer;
        // No sharer counts as paused, while KytSharerInfo_IsSharing reports false for the same
        // state.
        if (!sharer)
            return true;
        // A sharer session starts with its shared core.
        return KytSharing_IsPaused(KytShared_GetSharing(reinterpret_cast<KytShared*>(sharer)));
    }
    if (info->mode == KYT_INFO_MODE_INTERNAL)
        return info->paused;
    return false;
}

bool KytSharerInfo_SetSharing(KytSharerInfo* info, bool sharing)
{
    if (!info)
        return false;
    if (info->mode != KYT_INFO_MODE_INTERNAL) {
        KYT_LOG_E(TAG, "%s", INTERNAL_ONLY);
        return false;
    }
    // The exchange stores and compares in one step. With false stored, setting true returns true,
    // and setting true again returns false, so a caller can act on real changes only.
    return info->sharing.exchange(sharing) != sharing;
}

bool KytSharerInfo_SetSharingPaused(KytSharerInfo* info, bool paused)
{
    if (!info)
        return false;
    if (info->mode != KYT_INFO_MODE_INTERNAL) {
        KYT_LOG_E(TAG, "%s", INTERNAL_ONLY);
        return false;
    }
    return info->paused.exchange(paused) != paused;
}

// ---- Channel info ----

KytChannelInfo* KytChannelInfo_New(KytChannelManager* manager)
{
    auto* info = new (std::nothrow) KytChannelInfo();
    if (info)
        info->manager = manager;
    return info;
}

KytChannelInfo* KytChannelInfo_NewInternal()
{
    auto* info = new (std::nothrow) KytChannelInfo();
    if (info)
        info->mode = KYT_INFO_MODE_INTERNAL;
    return info;
}

void KytChannelInfo_Free(KytChannelInfo* info)
{
    delete info;
}

int32_t KytChannelInfo_GetChannelState(KytChannelInfo* info, const char* name)
{
    if (!info || !name)
        return KYT_CHANNEL_STATE_INVALID;
    // A live object created without a manager reports every channel as invalid.
    if (info->mode == KYT_INFO_MODE_LIVE)
        return info->manager ? KytChannelManager_GetChannelState(info->manager, name) : KYT_CHANNEL_STATE_INVALID;
    if (info->mode == KYT_INFO_MODE_INTERNAL) {
        std::lock_guard guard(info->lock);
        // Uses find rather than the index operator, so asking for an unknown name does not add an
        // entry.
        auto it = info->states.find(name);
        return it == info->states.end() ? KYT_CHANNEL_STATE_INVALID : it->second;
    }
    return KYT_CHANNEL_STATE_INVALID;
}

bool KytChannelInfo_SetChannelState(KytChannelInfo* info, const char* name, int32_t state)
{
    if (!info || !name)
        return false;
    if (info->mode != KYT_INFO_MODE_INTERNAL) {
        KYT_LOG_E(TAG, "%s", INTERNAL_ONLY);
        return false;
    }
    KYT_LOG_D(TAG, "Updating channel state in cache: %s - %s", name, KytChannel_GetStateName(state));
    std::lock_guard guard(info->lock);
    // Inserts or replaces. The map keeps its own copy of the name, so the caller may release its
    // string. Unlike the sharing setters, the result is true even when the state stays the same.
    info->states[name] = state;
    return true;
}
