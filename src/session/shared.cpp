/*
 * Holds what both ends of a session have in common: the sub-objects for sharing, authentication,
 * input, capabilities, access control and surfaces, and the one transport they write to. Outgoing
 * data, whether a sub-object's own or a message built here, passes through
 * KytShared_TransportWrite, where one lock keeps writes apart. Incoming messages are framed and
 * held to a size limit by KytShared_RecvMsg. Once capabilities are exchanged, the negotiation step
 * turns them into permissions for input and sharing. Closing or reaching the final state sets the
 * stop event. The side must be set before KytShared_Init, which hands it to the sub-objects.
 */
#include "session/shared.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "auth/auth.h"
#include "core/analytics.h"
#include "channel/manager.h"
#include "channel/registry/registry.h"
#include "utils/app.h"
#include "core/capabilities.h"
#include "core/input.h"
#include "core/proto_control.h"
#include "core/surface.h"
#include "rtc/transport.h"
#include "session/access_control.h"
#include "session/sharing.h"
#include "utils/log.h"

namespace {

constexpr const char* TAG = "KytShared";

// Indexed by the state number, so the order matters: 0 gives "Initial" and 8 gives "Final". A new
// state needs its name at the matching position.
constexpr const char* STATE_NAMES[] = {
    "Initial", "Handshake", "Negotiate", "Authenticate", "Associate", "Capabilities", "Channels", "Active", "Final",
};

// Every sub-object's "Write" lands here, whatever the shape of its callback.
template <typename Object, typename Length>
int WriteThrough(void* context, Object* /*object*/, const uint8_t* data, Length length)
{
    // The registered context is the KytShared itself, which is how a sub-object's bytes reach the
    // common transport without the sub-object knowing about it.
    return KytShared_TransportWrite(static_cast<KytShared*>(context), data, static_cast<uint32_t>(length));
}

// Guards the hook and its context as a pair; both are process-wide and serve all sessions.
std::mutex telemetryLock;
KytSessionTelemetryHook telemetryHook = nullptr;
void* telemetryContext = nullptr;

// Assembles the value byte by byte, so neither the alignment of the pointer nor the byte order of
// the machine matters. Four bytes must be readable.
uint32_t ReadLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

// Builds the sub-objects one after another. A failure returns false at once and leaves those
// already made in place, for KytShared_Uninit to release.
bool KytShared_Init(KytShared* shared)
{
    if (!shared)
        return false;
    KytChannelRegistry_Install(); // the channel managers of this session find this build's channels
    KytGuid_Generate(&shared->connectionId);
    shared->receiveTimeout = KYT_SHARED_RECEIVE_TIMEOUT;
    shared->stopEvent = kyt_event_create(true, false);
    if (!shared->stopEvent)
        return false;

    shared->sharing = KytSharing_New(shared->side);
    if (!shared->sharing)
        return false;
    KytSharing_SetShared(shared->sharing, shared);
    KytSharing_RegisterCallback(shared->sharing, "Write", WriteThrough<KytSharing, uint32_t>, shared);

    shared->auth = KytAuth_New(shared->side == 1);
    if (!shared->auth)
        return false;
    // The authentication callback passes its length as size_t where the others use uint32_t, hence
    // the second template argument.
    KytAuth_RegisterCallback(shared->auth, "Write", WriteThrough<KytAuth, size_t>, shared);

    shared->input = KytInput_New(shared->side);
    if (!shared->input)
        return false;
    KytInput_RegisterCallback(shared->input, "Write", WriteThrough<KytInput, uint32_t>, shared);

    shared->capabilities = KytCapabilities_New(shared->side);
    if (!shared->capabilities)
        return false;

    shared->accessControl = KytAccessControl_New(shared->side);
    if (!shared->accessControl)
        return false;
    KytAccessControl_SetShared(shared->accessControl, shared);
    KytAccessControl_RegisterCallback(shared->accessControl, "Write", WriteThrough<KytAccessControl, uint32_t>, shared);

    shared->surfaceManager = KytSurfaceManager_New(shared->side);
    if (!shared->surfaceManager)
        return false;
    KytSurfaceManager_SetShared(shared->surfaceManager, shared);
    KytSurfaceManager_RegisterCallback(shared->surfaceManager, "Write", WriteThrough<KytSurfaceManager, uint32_t>,
                                       shared);

    // Taken last, so a set app pointer shows that initialization got to its end and that
    // KytShared_Uninit has a reference to give back.
    shared->app = KytApp_Get();
    return true;
}

// Pointers are cleared as their objects go, so a field does not keep pointing at something freed.
// The transport and the channel manager are not released here.
void KytShared_Uninit(KytShared* shared)
{
    if (!shared)
        return;
    KytSharing_Free(shared->sharing);
    shared->sharing = nullptr;
    KytAuth_Free(shared->auth);
    shared->auth = nullptr;
    KytInput_Free(shared->input);
    shared->input = nullptr;
    KytCapabilities_Free(shared->capabilities);
    shared->capabilities = nullptr;
    KytAccessControl_Free(shared->accessControl);
    shared->accessControl = nullptr;
    KytSurfaceManager_Free(shared->surfaceManager);
    shared->surfaceManager = nullptr;
    if (shared->stopEvent)
        kyt_event_close(shared->stopEvent);
    shared->stopEvent = nullptr;
    // Balances the KytApp_Get of a completed KytShared_Init; after a partial one there is nothing
    // to release.
    if (shared->app) {
        KytApp_Release();
        shared->app = nullptr;
    }
    // Both file names are owned by this object and must have been allocated with malloc.
    std::free(shared->certificateFile);
    shared->certificateFile = nullptr;
    std::free(shared->privateKeyFile);
    shared->privateKeyFile = nullptr;
}

// Frames the next message without blocking for its start: 0 means that no complete header has
// arrived yet, 1 that the header is filled in, and a negative value that the connection failed or
// broke a rule. The message and body pointers lead into the transport's data and are not copies.
int KytShared_RecvMsg(KytShared* shared, KytProtoHeader* header)
{
    if (!shared || !header || !shared->transport)
        return -1;
    KytTransport* transport = shared->transport;
    // A zero timeout only asks whether the first bytes are there. Once they are, the rest of the
    // message has to follow within receiveTimeout.
    const int ready = KytTransport_WaitData(transport, KYT_PROTO_SHORT_HEADER_SIZE, 0);
    if (ready <= 0)
        return ready;
    const uint8_t* first = KytTransport_ViewData(transport, KYT_PROTO_SHORT_HEADER_SIZE);
    if (!first)
        return -1;
    const uint32_t word = ReadLe32(first);
    KytProtoHeader h{};
    // The top bit selects the short form. Example: 0x80050010 has it set, so the body is 0x0010 =
    // 16 bytes, the type is 5 and the flags are 0x80, with the marker bit still among them.
    if (word & 0x80000000u) {
        h.bodySize = word & 0xFFFF;
        h.type = static_cast<uint8_t>(word >> 16);
        h.flags = static_cast<uint8_t>(word >> 24);
        h.headerSize = KYT_PROTO_SHORT_HEADER_SIZE;
    } else {
        // In the long form the whole word is the body size: 0x00012000 announces 73728 bytes, more
        // than the 16 bits of the short form can express. Type and flags follow the word and are
        // read further down.
        h.bodySize = word;
        h.headerSize = KYT_PROTO_LONG_HEADER_SIZE;
    }
    // The peer may not be authenticated yet: what it announces is held to the protocol's cap before anything waits
    // for it or makes room for it.
    // Before the viewer is authenticated the sharing end takes only what the handshake and the authentication
    // methods need, so that an unknown peer cannot make it hold a large buffer.
    const uint32_t limit = shared->side == 1 && KytShared_GetState(shared) < KYT_SHARED_STATE_ASSOCIATE
                               ? KYT_SHARED_UNAUTHENTICATED_MAX_BODY
                               : KYT_PROTO_MAX_BODY_SIZE;
    if (h.bodySize > limit) {
        KYT_LOG_W(TAG, "message body of %u bytes is above the limit of %u bytes%s", h.bodySize, limit,
                  limit < KYT_PROTO_MAX_BODY_SIZE ? " before authentication" : "");
        return -1;
    }
    // Cannot wrap around: a short body is at most 65535 bytes, and a long one stays below
    // 0x80000000 because its top bit is clear.
    h.messageLength = h.headerSize + h.bodySize;
    if (KytTransport_WaitData(transport, h.messageLength, shared->receiveTimeout) <= 0) {
        KYT_LOG_W(TAG, "message of %u bytes did not complete within %u ms", h.messageLength, shared->receiveTimeout);
        return -1;
    }
    // This view starts at the header again and covers the whole message, so the body is found by
    // skipping headerSize bytes.
    h.message = KytTransport_ViewData(transport, h.messageLength);
    if (!h.message)
        return -1;
    // These two bytes lie beyond the short header that was waited for first, so they are read only
    // now that the whole message is present.
    if (h.headerSize == KYT_PROTO_LONG_HEADER_SIZE) {
        h.flags = h.message[4];
        h.type = h.message[5];
    }
    h.body = h.message + h.headerSize;
    *header = h;
    return 1;
}

// Sends a message that is already laid out, header included; messageLength has to cover both
// parts.
int KytShared_SendMsg(KytShared* shared, const KytProtoHeader* header)
{
    if (!header || !header->message)
        return -1;
    return KytShared_TransportWrite(shared, header->message, header->messageLength);
}

int KytShared_TransportWrite(KytShared* shared, const uint8_t* data, uint32_t length)
{
    if (!shared || !data)
        return -1;
    // Held for the whole send, so that messages from different threads do not mix on the wire. The
    // transport pointer is tested under the same lock.
    std::lock_guard guard(shared->sendLock);
    if (!shared->transport)
        return -1;
    return KytTransport_Send(shared->transport, data, length);
}

// Builds the message in a temporary stream and sends it before returning, so the caller's message
// may live on its stack. Returns -1 when building fails, otherwise the result of the send.
int KytShared_WriteMsg(KytShared* shared, uint8_t type, KytProtoBodyWriter writer, const void* message)
{
    KytStream* s = KytStream_New(nullptr, 256, true);
    if (!s)
        return -1;
    KytProtoHeader header{};
    int result = -1;
    if (KytProto_WriteMsg(s, &header, type, 0, writer, message) == 1)
        result = KytShared_SendMsg(shared, &header);
    // Released only after the send, which reads the finished message through the header.
    KytStream_Free(s);
    return result;
}

// Two different outcomes return -1, and the fatal flag tells them apart: false for an unreadable
// message, true for a status at or above the fatal threshold. A lesser status returns 1.
int KytShared_RecvStatus(KytShared* shared, KytStream* s, bool* fatal)
{
    *fatal = false;
    KytProtoStatusMsg msg{};
    if (KytProto_ReadStatusMsg(s, &msg) != 1)
        return -1;
    // Stored before the threshold test, so the peer's reason is kept in both the fatal and the
    // harmless case.
    shared->status = msg.status;
    if (msg.status >= KYT_SHARED_STATUS_FATAL) {
        const char* text = KytStatus_GetText(msg.status);
        KYT_LOG_D(TAG, "RecvStatus: %s (0x%08X)", text ? text : "", msg.status);
        *fatal = true;
        return -1;
    }
    return 1;
}

int KytShared_SendStatus(KytShared* shared, KytStatus status)
{
    KytProtoStatusMsg msg{};
    msg.msgType = KYT_STATUS_MSG;
    msg.status = status;
    // The lambda captures nothing and therefore converts to the plain function pointer that the
    // writer parameter takes; the message travels through the untyped argument.
    return KytShared_WriteMsg(
        shared, KYT_STATUS_MSG,
        [](KytStream* s, const void* m) {
            return KytProto_WriteStatusMsg(s, static_cast<const KytProtoStatusMsg*>(m));
        },
        &msg);
}

int KytShared_SendTerminate(KytShared* shared, KytStatus status)
{
    KytProtoTerminateMsg msg{};
    msg.msgType = KYT_TERMINATE_MSG;
    msg.status = status;
    return KytShared_WriteMsg(
        shared, KYT_TERMINATE_MSG,
        [](KytStream* s, const void* m) {
            return KytProto_WriteTerminateMsg(s, static_cast<const KytProtoTerminateMsg*>(m));
        },
        &msg);
}

int KytShared_NegotiateCapabilities(KytShared* shared)
{
    if (!shared)
        return -1;
    // The access control list has to be in place first, because both permission queries below are
    // answered from it.
    KytAccessControl_SetList(shared->accessControl, KytCapabilities_GetAccessControlList(shared->capabilities));
    if (const KytInputActionList* actions = KytCapabilities_GetInputActionList(shared->capabilities))
        KytInput_SetActionList(shared->input, actions);
    const bool viewing = KytAccessControl_IsEnabled(shared->accessControl, KYT_ACCESS_CONTROL_VIEWING);
    const bool interact = KytAccessControl_IsEnabled(shared->accessControl, KYT_ACCESS_CONTROL_INTERACT);
    // Input needs viewing as well as interact: with interact alone it stays disallowed, since the
    // user could not see what the input acts on.
    KytInput_SetAllowed(shared->input, interact && viewing);
    KytSharing_SetAllowed(shared->sharing, viewing);
    // The surface list is applied only on side 0; the other side is finished here.
    if (shared->side != 0)
        return 1;
    KytCapset* capset = KytCapabilities_GetRemoteCapset(shared->capabilities, KYT_CAPSET_SURFACE);
    if (capset) {
        auto* surface = reinterpret_cast<KytSurfaceCapset*>(capset);
        // Without the list flag the present surface list stays untouched, whereas selection is set
        // either way and is turned off when its flag is missing.
        if (capset->flags & KYT_CAPSET_SURFACE_FLAG_LIST)
            KytSurfaceManager_SetSurfaceList(shared->surfaceManager, surface->surfaces.surfaces,
                                             surface->surfaces.count);
        KytSurfaceManager_SetSelectEnabled(shared->surfaceManager, capset->flags & KYT_CAPSET_SURFACE_FLAG_SELECT);
    }
    return 1;
}

// Applies a permission that is enabled during the session. It only grants; no branch here takes
// input or sharing away again.
int KytShared_OnAccessControlEnable(KytShared* shared, KytAccessControl* ac, uint16_t kind)
{
    if (!shared || !ac)
        return -1;
    if (kind == KYT_ACCESS_CONTROL_VIEWING) {
        KytSharing_SetAllowed(shared->sharing, true);
        // The two kinds may be enabled in either order. If interact comes first, its branch finds
        // viewing off and leaves input alone; when viewing follows, this test finds interact on
        // and allows input.
        if (KytAccessControl_IsEnabled(ac, KYT_ACCESS_CONTROL_INTERACT))
            KytInput_SetAllowed(shared->input, true);
    } else if (kind == KYT_ACCESS_CONTROL_INTERACT) {
        if (KytAccessControl_IsEnabled(ac, KYT_ACCESS_CONTROL_VIEWING))
            KytInput_SetAllowed(shared->input, true);
    }
    // Channels are told of every kind, not just the two handled above, and only once a channel
    // manager exists.
    if (shared->channelManager)
        KytChannelManager_OnAccessControlEnable(shared->channelManager, kind);
    return 1;
}

int KytShared_OnSharingSuspend(KytShared* shared, KytSharing* /*sharing*/, const char* /*reason*/)
{
    // Suspension is set apart from the allowed setting, so resuming does not grant input that
    // access control withholds.
    if (shared)
        KytInput_SetSuspended(shared->input, true);
    return 1;
}

int KytShared_OnSharingResume(KytShared* shared, KytSharing* /*sharing*/)
{
    if (shared)
        KytInput_SetSuspended(shared->input, false);
    return 1;
}

// Counts the start and the stop of a connection at most once each per pair, so callers on several
// teardown paths may all report the stop.
int KytShared_CountConnection(KytShared* shared, bool start)
{
    if (!shared)
        return 0;
    if (start == shared->connectionCounted)
        return 1; // a second start, or a stop without a start, counts nothing
    shared->connectionCounted = start;
    KytSessionTelemetryEvent event{};
    event.name = "user_events";
    event.eventType = "session";
    event.eventTypeEx = start ? "start" : "stop";
    event.server = shared->side == 1;
    event.start = start;
    // Start and stop carry the same connection id, which lets the two events be matched into one
    // timed session.
    event.id = shared->connectionId;
    KytSessionTelemetryHook hook = nullptr;
    void* context = nullptr;
    {
        std::lock_guard guard(telemetryLock);
        // Copied out so that the hook runs without the lock; a hook that itself calls
        // KytShared_SetTelemetryHook would otherwise block on it.
        hook = telemetryHook;
        context = telemetryContext;
    }
    if (hook)
        hook(context, &event);
    // The usage telemetry: one timed event per counted connection, keyed by its id.
    if (KytAnalyticsParameterList* list = KytAnalyticsParameterList_New()) {
        KytAnalyticsParameterList_AddString(list, nullptr, "event_type", event.eventType);
        KytAnalyticsParameterList_AddString(list, nullptr, "event_type_ex", event.eventTypeEx);
        KytAnalyticsParameterList_AddBool(list, "event_info", "server", event.server);
        if (start)
            KytAnalytics_LogStartParameters(event.name, list, &event.id);
        else
            KytAnalytics_LogStopParameters(event.name, list, &event.id);
        KytAnalyticsParameterList_Free(list);
    }
    // Reached even when the parameter list could not be made, so the application's connection
    // count does not depend on telemetry.
    KytApp_CountConnection(shared->app, start, shared->side == 0);
    return 1;
}

uint32_t KytShared_GetState(KytShared* shared)
{
    // A null object reads as final, so code that waits for a session to end sees it as ended.
    return shared ? shared->state.load() : KYT_SHARED_STATE_FINAL;
}

const char* KytShared_GetStateName(uint32_t state)
{
    return state < std::size(STATE_NAMES) ? STATE_NAMES[state] : "Unknown";
}

void KytShared_TransitionToState(KytShared* shared, const char* logger, uint32_t state)
{
    if (!shared)
        return;
    // The exchange stores the new state and fetches the old one in a single step, so the logged
    // pair is right even when two threads change the state. Whether the transition makes sense is
    // not checked.
    const uint32_t old = shared->state.exchange(state);
    KytLogger* log = KytLog_Get(logger ? logger : TAG);
    if (KytLog_IsLevelActive(log, KYT_LOG_DEBUG))
        KytLog_Print(log, KYT_LOG_DEBUG, __FILE__, __LINE__, __func__, "TransitionToState: %s -> %s",
                     KytShared_GetStateName(old), KytShared_GetStateName(state));
    // Reaching the final state wakes whoever waits on the stop event, just as KytShared_Close
    // does.
    if (state == KYT_SHARED_STATE_FINAL && shared->stopEvent)
        kyt_event_set(shared->stopEvent);
}

void KytShared_Close(KytShared* shared, KytStatus status)
{
    if (!shared)
        return;
    // The closing mark and the status are stored before the event is set, so a thread woken by it
    // finds the reason in place. The state is not changed and the transport is not closed here.
    shared->closing = 1;
    shared->status = status;
    if (shared->stopEvent)
        kyt_event_set(shared->stopEvent);
}

KytAccessControl* KytShared_GetAccessControl(KytShared* shared)
{
    return shared ? shared->accessControl : nullptr;
}

KytInput* KytShared_GetInput(KytShared* shared)
{
    return shared ? shared->input : nullptr;
}

KytSharing* KytShared_GetSharing(KytShared* shared)
{
    return shared->sharing;
}

KytSurfaceManager* KytShared_GetSurfaceManager(KytShared* shared)
{
    return shared ? shared->surfaceManager : nullptr;
}

void KytShared_SetReceiveTimeout(KytShared* shared, uint32_t milliseconds)
{
    // Applies to the completion wait of later messages; the check for a new header never waits.
    if (shared)
        shared->receiveTimeout = milliseconds;
}

int KytShared_CallOperation(KytShared* shared, int slot, void* argument)
{
    // An empty or out-of-range slot gives -1, which a caller cannot tell from an operation that
    // returned -1 itself.
    if (!shared || slot < 0 || slot >= KYT_SHARED_OPERATION_COUNT || !shared->operations[slot])
        return -1;
    return shared->operations[slot](shared, argument);
}

void KytShared_SetTelemetryHook(KytSessionTelemetryHook hook, void* context)
{
    // A null hook turns the callback off. A count already under way may have copied the old pair,
    // so the old context has to stay valid until that call is over.
    std::lock_guard guard(telemetryLock);
    telemetryHook = hook;
    telemetryContext = context;
}
