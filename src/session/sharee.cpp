/*
 * Runs the viewing end of a session. Messages from the transport pass through ReceiveStep to
 * HandleProtocolMsg, which picks a handler by message type and session state, and the handlers
 * advance the state from HANDSHAKE to ACTIVE. The steps are driven by the caller (RunUntilActive,
 * CheckEventHandles) or by the receive thread that Start creates, not by both at once. The receive
 * thread owns the input send thread, and the two meet through the stop event, the state and the
 * closing flag. Stop or Free joins the threads before the objects they use are freed.
 */
#include "session/sharee.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include "auth/auth.h"
#include "channel/channel.h"
#include "channel/manager.h"
#include "codec/codec.h"
#include "core/capabilities.h"
#include "core/input.h"
#include "core/proto.h"
#include "core/settings.h"
#include "core/surface.h"
#include "rtc/transport.h"
#include "services/sharee_manager.h"
#include "session/access_control.h"
#include "session/notify.h"
#include "session/recorder.h"
#include "session/sharee_internal.h"
#include "session/sharing.h"
#include "session/viewer_frame.h"
#include "utils/env.h"
#include "utils/log.h"
#include "utils/string.h"
#include "utils/timer.h"

namespace {

constexpr const char* TAG = KYT_SHAREE_TAG;
constexpr uint32_t STOP_WAIT = 1000;           // ms a stopping thread is given before the transport is disconnected
constexpr uint32_t CONNECT_STEP_WAIT = 1000;   // ms the connect thread waits between receive steps
const uint8_t VIEWER_AUTH_TYPES[] = {1, 2, 8}; // PFP, SRP, SRD, in this order

KytShared* Shared(KytSharee* sharee)
{
    return &sharee->shared;
}

// ---- Channel manager forwarders ----

int32_t ChannelWrite(void* context, const uint8_t* data, uint32_t length)
{
    // Goes through the shared write so that channel data takes the same send lock as framed
    // messages and cannot land in the middle of one sent by another thread.
    return KytShared_TransportWrite(Shared(static_cast<KytSharee*>(context)), data, length);
}

// Looks the handler up at each event instead of once at registration, so a handler registered
// after the channel manager was built is still reached.
void ForwardChannel(KytSharee* sharee, KytShareeCallbackIndex callback, const char* name, int32_t id, void* channel)
{
    KytCallback_Notify<KytShareeChannelFn>(KytSharee_Callback(sharee, callback), sharee, name, id, channel);
}

void ChannelOpen(void* context, const char* name, int32_t id, void* channel)
{
    ForwardChannel(static_cast<KytSharee*>(context), KYT_SHAREE_CB_CHANNEL_OPEN, name, id, channel);
}

void ChannelStart(void* context, const char* name, int32_t id, void* channel)
{
    ForwardChannel(static_cast<KytSharee*>(context), KYT_SHAREE_CB_CHANNEL_START, name, id, channel);
}

void ChannelClose(void* context, const char* name, int32_t id, void* channel)
{
    ForwardChannel(static_cast<KytSharee*>(context), KYT_SHAREE_CB_CHANNEL_CLOSE, name, id, channel);
}

// Builds the manager and its info object as a pair. An existing manager counts as success, so
// Start can call this every time: the first run uses the pair made by KytSharee_New, and a run
// after KytSharee_Stop gets a fresh one.
int KytSharee_CreateChannelManager(KytSharee* sharee)
{
    KytShared* shared = Shared(sharee);
    if (shared->channelManager)
        return 1;
    KytChannelManager* manager = KytChannelManager_New(false, false, shared->accessControl);
    if (!manager)
        return -1;
    KytChannelInfo* info = KytChannelInfo_New(manager);
    if (!info) {
        KytChannelManager_Free(manager);
        return -1;
    }
    // The four callbacks are registered before the load, so whatever the load triggers already
    // finds them.
    KytChannelManager_RegisterCallback(manager, "Write", ChannelWrite, sharee);
    KytChannelManager_RegisterCallback(manager, "Open", ChannelOpen, sharee);
    KytChannelManager_RegisterCallback(manager, "Start", ChannelStart, sharee);
    KytChannelManager_RegisterCallback(manager, "Close", ChannelClose, sharee);
    if (KytChannelManager_Load(manager) <= 0) {
        KytChannelInfo_Free(info);
        KytChannelManager_Free(manager);
        return -1;
    }
    // The session sees the pair only after everything succeeded. Each failure above frees what was
    // made and leaves both fields null, so a later call can try again.
    shared->channelManager = manager;
    shared->channelInfo = info;
    return 1;
}

// Call it only once the receive thread is joined, because that thread uses the manager without a
// lock. The info object was made from the manager and goes first. Clearing the fields is what lets
// KytSharee_CreateChannelManager build a new pair.
void FreeChannelManager(KytSharee* sharee)
{
    KytShared* shared = Shared(sharee);
    KytChannelInfo_Free(shared->channelInfo);
    shared->channelInfo = nullptr;
    KytChannelManager_Free(shared->channelManager);
    shared->channelManager = nullptr;
}

// ---- Operation slots ----

int OperationRefresh(KytShared* shared, void* argument)
{
    // The slot receives only the session core. The cast back is valid only while that core stays
    // at offset zero of KytSharee; putting a member before it would break all three slots.
    return KytSharee_SendRefreshRequest(reinterpret_cast<KytSharee*>(shared),
                                        static_cast<KytProtoUpdateMsg*>(argument));
}

int OperationSuppress(KytShared* shared, void* argument)
{
    return KytSharee_SendSuppressRequest(reinterpret_cast<KytSharee*>(shared),
                                         static_cast<KytProtoUpdateMsg*>(argument));
}

int OperationSystemInfo(KytShared* shared, void* argument)
{
    // The value is read through the pointer here, unlike the other two slots, where SendUpdate
    // rejects a null record itself.
    if (!argument)
        return -1;
    return KytSharee_SendSystemInfoRequest(reinterpret_cast<KytSharee*>(shared),
                                           *static_cast<const uint16_t*>(argument));
}

// ---- Sharee manager ----

void RegistrySetSessionId(KytSharee* sharee, const KytGuid* id)
{
    KytSharee_SetSessionId(sharee, id);
}

const char* RegistryGetConnectUrl(KytSharee* sharee)
{
    return KytSharee_GetConnectUrl(sharee);
}

const char* RegistryGetStateName(KytSharee* sharee)
{
    return KytShared_GetStateName(KytSharee_GetState(sharee));
}

int64_t RegistryGetStartTime(KytSharee* sharee)
{
    return static_cast<int64_t>(KytSharee_GetStartTime(sharee));
}

void InstallRegistryOps()
{
    // The table is shared by the whole process, while sessions may be created on several threads.
    // The once flag installs it a single time, and the static storage keeps it valid for as long
    // as the manager holds the pointer.
    static std::once_flag once;
    std::call_once(once, [] {
        static const KytShareeManagerOps ops{RegistrySetSessionId, RegistryGetConnectUrl, RegistryGetStateName,
                                             RegistryGetStartTime};
        KytShareeManager_SetOps(&ops);
    });
}

// ---- Messages ----

int SendNegotiate(KytSharee* sharee)
{
    // Offers the same list that RecvHandshake gives to the authentication object. Both use
    // VIEWER_AUTH_TYPES, so what is announced and what is accepted locally cannot drift apart.
    // With its three one-byte entries, count is 3 and three bytes are copied.
    KytProtoNegotiateMsg msg{};
    msg.msgType = KYT_NEGOTIATE_MSG;
    msg.flags = 1;
    msg.count = static_cast<uint8_t>(std::size(VIEWER_AUTH_TYPES));
    std::memcpy(msg.types, VIEWER_AUTH_TYPES, sizeof(VIEWER_AUTH_TYPES));
    KytProto_TraceNegotiateMsg(&msg, false);
    return KytShared_WriteMsg(
        Shared(sharee), KYT_NEGOTIATE_MSG,
        [](KytStream* s, const void* m) {
            return KytProto_WriteNegotiateMsg(s, static_cast<const KytProtoNegotiateMsg*>(m));
        },
        &msg);
}

int SendActivate(KytSharee* sharee)
{
    KytProtoActivateMsg msg{};
    msg.msgType = KYT_ACTIVATE_MSG;
    msg.status = 0;
    return KytShared_WriteMsg(
        Shared(sharee), KYT_ACTIVATE_MSG,
        [](KytStream* s, const void* m) {
            return KytProto_WriteActivateMsg(s, static_cast<const KytProtoActivateMsg*>(m));
        },
        &msg);
}

// Completes the caller's record in place and sends it: type, subtype and the reserved field are
// overwritten, so the caller fills in only the flags and the area and must expect the record to
// change.
int SendUpdate(KytSharee* sharee, KytProtoUpdateMsg* update, uint8_t subtype)
{
    if (!sharee || !update)
        return -1;
    update->msgType = KYT_UPDATE_MSG;
    update->subtype = subtype;
    update->reserved2 = 0;
    // A request for the whole desktop carries no list, so a count left over in the record is
    // cleared before it is framed.
    if (update->flags & KYT_UPDATE_FLAG_DESKTOP)
        update->count = 0;
    return KytShared_WriteMsg(
        Shared(sharee), KYT_UPDATE_MSG,
        [](KytStream* s, const void* m) {
            return KytProto_WriteUpdateMsg(s, static_cast<const KytProtoUpdateMsg*>(m));
        },
        update);
}

// ---- The viewer's message table ----

int RecvHandshake(KytSharee* sharee, KytStream* s)
{
    // Reached only in state HANDSHAKE. In any other state, INITIAL included, the dispatcher
    // consumes the message and ignores it.
    KytProtoHandshakeMsg msg{};
    if (KytProto_ReadHandshakeMsg(s, &msg) != 1)
        return -1;
    KytProto_TraceHandshakeMsg(&msg, true);
    if (msg.flags & KYT_HANDSHAKE_FLAG_REFUSED) {
        // The status is stored before the move to Final, because Final sets the stop event and a
        // thread woken by it may read the status at once.
        Shared(sharee)->status = msg.status;
        KytSharee_TransitionToState(sharee, KYT_SHARED_STATE_FINAL);
        return -1;
    }
    sharee->peerVersionMajor = msg.versionMajor;
    sharee->peerVersionMinor = msg.versionMinor;
    sharee->peerVersionPatch = msg.versionPatch;
    // The state moves on before the answer is sent; a NEGOTIATE from the sharer is accepted only
    // in this state.
    KytSharee_TransitionToState(sharee, KYT_SHARED_STATE_NEGOTIATE);
    KytAuth* auth = Shared(sharee)->auth;
    KytAuth_SetLocalFlags(auth, 1);
    KytAuth_SetLocalList(auth, VIEWER_AUTH_TYPES, std::size(VIEWER_AUTH_TYPES));
    return SendNegotiate(sharee);
}

// Starts an authentication attempt, both after negotiation and for a retry. A result of 0 means it
// was cancelled: the session is closed with that status, and the 0 travels up through ReceiveStep.
// It does not count as an error for the receive thread, which ends through the stop event that the
// close has set.
int BeginAuthentication(KytSharee* sharee)
{
    const int begun = KytAuth_Begin(Shared(sharee)->auth);
    if (begun == 0) {
        KytSharee_Close(sharee, KSTATUS_AUTH_CANCELLED);
        return 0;
    }
    return begun;
}

// Hands the sharer's flags and type list to the authentication object before starting it, since
// the attempt has to choose from both sides' lists. An unreadable message ends the session with
// -1.
int RecvNegotiate(KytSharee* sharee, KytStream* s)
{
    KytProtoNegotiateMsg msg{};
    if (KytProto_ReadNegotiateMsg(s, &msg) != 1)
        return -1;
    KytProto_TraceNegotiateMsg(&msg, true);
    KytAuth* auth = Shared(sharee)->auth;
    KytAuth_SetRemoteFlags(auth, msg.flags);
    KytAuth_SetRemoteList(auth, msg.types, msg.count);
    KytSharee_TransitionToState(sharee, KYT_SHARED_STATE_AUTHENTICATE);
    return BeginAuthentication(sharee);
}

// Feeds one message to the authentication object and then acts on the state it reached. While the
// exchange is still running, the default case leaves the session in AUTHENTICATE for the next
// message.
int RecvAuthenticate(KytSharee* sharee, KytStream* s)
{
    KytShared* shared = Shared(sharee);
    const int result = KytAuth_RecvMsg(shared->auth, s);
    if (result < 1) {
        shared->status = KytAuth_GetStatus(shared->auth);
        return result;
    }
    switch (KytAuth_GetState(shared->auth)) {
    case KYT_AUTH_STATE_SUCCESS:
        KytSharee_TransitionToState(sharee, KYT_SHARED_STATE_ASSOCIATE);
        break;
    case KYT_AUTH_STATE_CANCEL:
        KytSharee_Close(sharee, KSTATUS_AUTH_CANCELLED);
        return 0;
    case KYT_AUTH_STATE_FAILURE:
        // A retry keeps the session in AUTHENTICATE and begins again with the lists already
        // negotiated. Without one, the failure's status is kept and the session becomes Final; the
        // result is still positive, so callers notice the end by the state or the stop event.
        if (KytAuth_ShouldRetry(shared->auth)) {
            KYT_LOG_I(TAG, "authentication failed, another attempt");
            return BeginAuthentication(sharee);
        }
        shared->status = KytAuth_GetStatus(shared->auth);
        KytSharee_TransitionToState(sharee, KYT_SHARED_STATE_FINAL);
        break;
    default:
        break;
    }
    return result;
}

// The result decides the next step: 1 or more moves on to CAPABILITIES, 0 closes the session as
// cancelled, and a negative value goes up as an error. A handler for the sharer's INFO replaces
// the default answer, so it has to send the association request itself.
int RecvAssociate(KytSharee* sharee, KytStream* s)
{
    KytProtoAssociateMsg msg{};
    if (KytProto_ReadAssociateMsg(s, &msg) != 1)
        return -1;
    int result = -1;
    if (msg.subtype == KYT_ASSOCIATE_INFO) {
        const KytCallback info = KytSharee_Callback(sharee, KYT_SHAREE_CB_ASSOCIATE_INFO);
        result = info.function ? KytCallback_Call<KytShareeAssociateFn>(info, -1, sharee, &msg)
                               : KytSharee_SendAssociateRequest(sharee);
    } else if (msg.subtype == KYT_ASSOCIATE_RESPONSE) {
        result = KytCallback_Call<KytShareeAssociateFn>(KytSharee_Callback(sharee, KYT_SHAREE_CB_ASSOCIATE_RESPONSE), 1,
                                                        sharee, &msg);
        // Tested after the callback so that the handler also sees a refusal. In that case the
        // handler's own result is dropped and -1 ends the session.
        if (msg.association & KYT_ASSOCIATE_REFUSED) {
            KYT_LOG_W(TAG, "the sharer refused the association (0x%04X)", msg.association);
            return -1;
        }
        sharee->associateResponse = true;
    } else {
        return -1;
    }
    if (result >= 1)
        KytSharee_TransitionToState(sharee, KYT_SHARED_STATE_CAPABILITIES);
    else if (result == 0)
        KytSharee_Close(sharee, KSTATUS_AUTH_CANCELLED);
    return result;
}

// The order matters: the sharer's sets are read first, then applied, and only then are the own
// sets sent, because KytSharee_SendCapabilities chooses the codec from the sharer's list.
int RecvCapabilities(KytSharee* sharee, KytStream* s)
{
    KytShared* shared = Shared(sharee);
    if (KytCapabilities_Recv(shared->capabilities, s) != 1)
        return -1;
    KytShared_NegotiateCapabilities(shared);
    if (KytCapset* capset = KytCapabilities_GetRemoteCapset(shared->capabilities, KYT_CAPSET_SURFACE)) {
        auto* surface = reinterpret_cast<KytSurfaceCapset*>(capset);
        // Without this flag the message has no surface list, and the remote size keeps its earlier
        // value.
        if (capset->flags & KYT_CAPSET_SURFACE_FLAG_LIST) {
            sharee->remoteWidth = surface->surfaces.width;
            sharee->remoteHeight = surface->surfaces.height;
            // The count comes from the peer, so it is limited to the size of the array before it
            // is used as the loop bound.
            const int count = std::min<int>(surface->surfaces.count, KYT_SURFACE_MAX);
            for (int i = 0; i < count; ++i) {
                const SurfaceDescriptor& d = surface->surfaces.surfaces[i];
                KYT_LOG_D(TAG, "[%d] x: %d y: %d w: %d h: %d flags: 0x%04X", d.index, d.logical.left, d.logical.top,
                          KytEdgeRect_GetWidth(&d.logical), KytEdgeRect_GetHeight(&d.logical), d.flags);
            }
        }
    }
    const int sent = KytSharee_SendCapabilities(sharee);
    if (sent <= 0)
        return sent;
    // CHANNELS must be set before the manager begins, since the sharer's channel messages are
    // dropped in earlier states.
    KytSharee_TransitionToState(sharee, KYT_SHARED_STATE_CHANNELS);
    return KytChannelManager_Begin(shared->channelManager);
}

// Serves two phases. In ACTIVE a message goes straight to the manager; in CHANNELS it drives the
// setup, and the message that makes the manager READY also activates the session within the same
// call.
int RecvChannel(KytSharee* sharee, const KytProtoHeader* header)
{
    KytShared* shared = Shared(sharee);
    if (!shared->channelManager)
        return -1;
    if (KytShared_GetState(shared) == KYT_SHARED_STATE_ACTIVE)
        return KytChannelManager_RecvMsg(shared->channelManager, header);
    // Past the LISTED stage, setup messages are no longer wanted: they are taken as handled and
    // not passed on.
    if (KytChannelManager_GetState(shared->channelManager) > KYT_CHANNEL_MANAGER_LISTED)
        return 1;
    const int result = KytChannelManager_RecvMsg(shared->channelManager, header);
    if (result <= 0 || KytChannelManager_GetState(shared->channelManager) != KYT_CHANNEL_MANAGER_READY)
        return result;
    // ACTIVE is set first, then the sharer is told, then the callback runs, and the channels are
    // activated last. The activated handler can therefore already send, while the channels do not
    // start ahead of it.
    KytSharee_TransitionToState(sharee, KYT_SHARED_STATE_ACTIVE);
    if (SendActivate(sharee) < 0)
        return -1;
    const int activated =
        KytCallback_Call<KytShareeActivatedFn>(KytSharee_Callback(sharee, KYT_SHAREE_CB_ACTIVATED), 1, sharee);
    KytChannelManager_Activate(shared->channelManager);
    // The handler's answer becomes the result of the step, so a negative value ends the session
    // and RunUntilActive reports success only for a positive one.
    return activated;
}

// An unreadable update or one of another subtype is skipped with 1, so a single bad picture
// message does not end the session.
int RecvUpdate(KytSharee* sharee, KytStream* s)
{
    KytProtoUpdateMsg update{};
    update.msgType = KYT_UPDATE_MSG;
    if (KytProto_ReadUpdateMsg(s, &update) != 1 || update.subtype != KYT_UPDATE_GRAPHICS)
        return 1;
    // Decoding comes before the notification, so the handler finds the frame already brought up to
    // date.
    KytViewerFrame_Decode(sharee->viewerFrame, &update, nullptr);
    KytCallback_Notify<KytShareeGraphicsUpdateFn>(KytSharee_Callback(sharee, KYT_SHAREE_CB_GRAPHICS_UPDATE), sharee,
                                                  &update);
    return 1;
}

int RecvSystem(KytSharee* sharee, KytStream* s)
{
    auto msg = std::make_unique<KytProtoSystemMsg>();
    if (KytProto_ReadSystemMsg(s, msg.get()) != 1) {
        KYT_LOG_W(TAG, "SYSTEM message does not read; ignored");
        return 1;
    }
    if (msg->subtype == KYT_SYSTEM_RESPONSE)
        KytCallback_Notify<KytShareeSystemInfoFn>(KytSharee_Callback(sharee, KYT_SHAREE_CB_SYSTEM_INFO_RSP), sharee,
                                                  msg.get());
    return 1;
}

// Ends the session even when the body does not read; only the status then stays as it was. The 1
// keeps a regular end from being logged as a receive error, and the stop event set by Final stops
// the loop.
int RecvTerminate(KytSharee* sharee, KytStream* s)
{
    KytProtoTerminateMsg msg{};
    if (KytProto_ReadTerminateMsg(s, &msg) == 1)
        Shared(sharee)->status = msg.status;
    KytSharee_TransitionToState(sharee, KYT_SHARED_STATE_FINAL);
    return 1;
}

// The shared core reads the code and reports whether it is fatal; the move to Final belongs here
// so that it is logged under this end's logger.
int RecvStatus(KytSharee* sharee, KytStream* s)
{
    bool fatal = false;
    const int result = KytShared_RecvStatus(Shared(sharee), s, &fatal);
    if (fatal)
        KytSharee_TransitionToState(sharee, KYT_SHARED_STATE_FINAL);
    return result;
}

// STATUS and TERMINATE count in every state, the setup messages only in their own, and the rest
// only in ACTIVE. A message in the wrong state returns 1, so it is consumed without effect. A new
// setup message needs its state test here, or the peer could repeat or reorder steps.
int HandleProtocolMsg(KytSharee* sharee, const KytProtoHeader* header, KytStream* s)
{
    KytShared* shared = Shared(sharee);
    const uint32_t state = KytShared_GetState(shared);
    switch (header->type) {
    case KYT_STATUS_MSG:
        return RecvStatus(sharee, s);
    case KYT_TERMINATE_MSG:
        return RecvTerminate(sharee, s);
    case KYT_HANDSHAKE_MSG:
        return state == KYT_SHARED_STATE_HANDSHAKE ? RecvHandshake(sharee, s) : 1;
    case KYT_NEGOTIATE_MSG:
        return state == KYT_SHARED_STATE_NEGOTIATE ? RecvNegotiate(sharee, s) : 1;
    case KYT_AUTHENTICATE_MSG:
        // The second test covers the case where the authentication object has already finished: a
        // late message must not reach it again.
        if (state == KYT_SHARED_STATE_AUTHENTICATE && KytAuth_GetState(shared->auth) < KYT_AUTH_STATE_FINAL)
            return RecvAuthenticate(sharee, s);
        return 1;
    case KYT_ASSOCIATE_MSG:
        return state == KYT_SHARED_STATE_ASSOCIATE ? RecvAssociate(sharee, s) : 1;
    case KYT_CAPABILITIES_MSG:
        return state == KYT_SHARED_STATE_CAPABILITIES ? RecvCapabilities(sharee, s) : 1;
    case KYT_CHANNEL_MSG:
        return state == KYT_SHARED_STATE_CHANNELS || state == KYT_SHARED_STATE_ACTIVE ? RecvChannel(sharee, header) : 1;
    default:
        break;
    }
    if (state != KYT_SHARED_STATE_ACTIVE)
        return 1;
    switch (header->type) {
    case KYT_SURFACE_MSG:
        return KytSurfaceManager_RecvMsg(shared->surfaceManager, s);
    case KYT_UPDATE_MSG:
        return RecvUpdate(sharee, s);
    case KYT_MOUSE_MSG:
        return KytInput_RecvMouseMsg(shared->input, s);
    case KYT_ACCESS_MSG:
        return KytAccessControl_RecvAccessMsg(shared->accessControl, s);
    case KYT_SYSTEM_MSG:
        return RecvSystem(sharee, s);
    case KYT_SHARING_MSG:
        return KytSharing_RecvMsg(shared->sharing, s);
    default:
        return 1;
    }
}

// One receive step; *idle tells that fewer than 4 bytes were buffered.
int ReceiveStep(KytSharee* sharee, bool* idle)
{
    // The body in the header record still lies in the transport's receive buffer. Handlers work on
    // it in place and must copy whatever they need after they return.
    KytShared* shared = Shared(sharee);
    *idle = false;
    KytProtoHeader header{};
    const int received = KytShared_RecvMsg(shared, &header);
    if (received < 0)
        return received;
    // Not an error: the header is incomplete. The caller passes the idle flag to CollectHandles so
    // that the next wait does not return at once for the same few bytes.
    if (received == 0) {
        *idle = true;
        return 1;
    }
    KytStream s{};
    KytStream_Init(&s, header.body, header.bodySize, false);
    int result = 1;
    const uint8_t msgClass = header.flags & KYT_PROTO_FLAG_CLASS_MASK;
    if (msgClass == KYT_PROTO_MSG_CLASS_PROTOCOL) {
        KYT_LOG_T(TAG, "<< %s", KytProto_GetMsgName(header.type));
        result = HandleProtocolMsg(sharee, &header, &s);
    } else if (msgClass == KYT_PROTO_MSG_CLASS_CHANNEL) {
        // Channel data before ACTIVE is dropped, but the seek below still consumes it, so the
        // stream stays in step.
        if (KytShared_GetState(shared) == KYT_SHARED_STATE_ACTIVE && shared->channelManager)
            result = KytChannelManager_RecvMsg(shared->channelManager, &header);
    }
    // Releases the whole message only after its handler ran, and also after a failed one. Doing it
    // earlier would give the buffer back while the body is still being read; skipping it would
    // deliver the same message again.
    KytTransport_SeekData(shared->transport, header.messageLength);
    if (result > 0)
        return result;
    KYT_LOG_W(TAG, "error receiving %s",
              msgClass == KYT_PROTO_MSG_CLASS_PROTOCOL ? KytProto_GetMsgName(header.type) : "channel data");
    return result;
}

// The stop event (or cancel event) first, then the transport's handles; after an idle step the receive buffer's
// event (the last handle) is left out, since it stays set while a partial header waits for its rest.
uint32_t CollectHandles(KytSharee* sharee, kyt_event first, bool idle, kyt_event* handles)
{
    kyt_event transportHandles[KYT_TRANSPORT_EVENT_HANDLES]{};
    int count = KytTransport_GetEventHandles(Shared(sharee)->transport, transportHandles);
    if (idle && count > 1)
        --count;
    // The stop or cancel event always takes index 0, which the callers compare with
    // KYT_WAIT_OBJECT_0. For example, three transport handles after an idle step shrink to two,
    // and the wait covers three handles in all. The last remaining transport handle is never
    // removed.
    uint32_t n = 0;
    handles[n++] = first;
    for (int i = 0; i < count && n < KYT_MAXIMUM_WAIT_OBJECTS; ++i)
        handles[n++] = transportHandles[i];
    return n;
}

// ---- Threads ----

void KytSharee_SendThread(KytSharee* sharee)
{
    // Sends queued input in batches, at most one per minInputInterval unless a backlog has built
    // up. Each pass first decides what to wait for, then checks state, queue and clock again,
    // because a wait may end without anything being ready to send.
    KytSetThreadName("KytSharee Send");
    KytShared* shared = Shared(sharee);
    kyt_event queueEvent = KytInput_GetQueueEvent(shared->input);
    uint64_t last = KytTime_Get();
    for (;;) {
        ++sharee->inputPasses;
        const kyt_event handles[2] = {shared->stopEvent, queueEvent};
        uint32_t count = 2;
        uint32_t timeout = KYT_INFINITE;
        const bool active = KytShared_GetState(shared) == KYT_SHARED_STATE_ACTIVE;
        if (!active) {
            count = 1; // queued events wait for Active; only a stop ends this wait early
            timeout = 100;
        } else if (KytInput_GetQueueSize(shared->input) > 0) {
            // With an interval of 10 and 4 ms gone, the timeout is 10 - 4 + 2 = 8, so the check
            // below sees about 12 ms, more than the interval. Only the stop event is waited for
            // meanwhile, since the queue's event would end each wait at once and make the loop
            // spin.
            const uint64_t elapsed = KytTime_Get() - last;
            if (elapsed <= sharee->minInputInterval) {
                // The queue's event stays set: wait out the rest of the interval instead. A millisecond clock
                // may read a wait as one tick short, hence one tick more than the rest.
                count = 1;
                timeout = static_cast<uint32_t>(sharee->minInputInterval - elapsed + 2);
            }
        }
        const uint32_t woke = kyt_wait_multi(count, handles, false, timeout);
        // Handle 0 is the stop event in both layouts of the wait. A failed wait also ends the
        // thread, because repeating it could loop without pause.
        if (woke == KYT_WAIT_OBJECT_0 || woke == KYT_WAIT_FAILED)
            break;
        if (KytShared_GetState(shared) != KYT_SHARED_STATE_ACTIVE)
            continue;
        const size_t queued = KytInput_GetQueueSize(shared->input);
        const uint64_t now = KytTime_Get();
        if (queued == 0 || now - last <= sharee->minInputInterval)
            continue;
        // One message holds at most KYT_INPUT_MSG_MAX_EVENTS events; the limit also keeps the
        // local array from overflowing. Whatever is left stays queued for the next pass.
        const uint16_t take = static_cast<uint16_t>(std::min<size_t>(queued, KYT_INPUT_MSG_MAX_EVENTS));
        KytInputEvent events[KYT_INPUT_MSG_MAX_EVENTS];
        if (KytInput_GetMessages(shared->input, events, take) != 1)
            continue;
        if (KytSharee_SendInput(sharee, events, take) < 0) {
            KYT_LOG_W(TAG, "input could not be sent; the session stops");
            // The stop event wakes the receive thread, which then ends the session and joins this
            // thread.
            kyt_event_set(shared->stopEvent);
            break;
        }
        // The clock restarts only when this batch emptied the queue as it was measured. With more
        // events than one message holds, last stays old and the rest goes out in the next pass
        // without waiting for another interval.
        if (queued <= KYT_INPUT_MSG_MAX_EVENTS)
            last = now;
    }
}

// Owns the session while it runs: it starts the send thread, receives until a stop or an error,
// settles who ended the session, joins the send thread and reports. Callbacks made from here must
// not call KytSharee_Stop or KytSharee_Free, which would try to join the very thread they run on.
void KytSharee_RecvThread(KytSharee* sharee)
{
    KytSetThreadName("KytSharee Recv");
    KytShared* shared = Shared(sharee);
    bool started = true;
    try {
        sharee->sendThread = std::thread(KytSharee_SendThread, sharee);
    } catch (const std::system_error&) {
        KYT_LOG_E(TAG, "the input send thread could not be started");
        started = false;
    }
    if (started) {
        bool idle = false;
        const KytShareeRecorder* recorder = KytShareeRecorder_Get();
        for (;;) {
            kyt_event handles[KYT_MAXIMUM_WAIT_OBJECTS];
            const uint32_t count = CollectHandles(sharee, shared->stopEvent, idle, handles);
            // A negative value means that the recorder has nothing due, and the wait is unlimited.
            // Otherwise the wait ends in time for the recorder even when no message arrives.
            int32_t due = recorder && sharee->recorder ? recorder->getTimeout(sharee->recorder) : -1;
            const uint32_t timeout = due < 0 ? KYT_INFINITE : static_cast<uint32_t>(due);
            const uint32_t woke = kyt_wait_multi(count, handles, false, timeout);
            ++sharee->receivePasses;
            // A timeout serves only the recorder. No receive step is made, so the idle flag keeps
            // its value for the next wait.
            if (woke == KYT_WAIT_TIMEOUT) {
                if (recorder && sharee->recorder)
                    recorder->timeout(sharee->recorder);
                continue;
            }
            if (woke == KYT_WAIT_OBJECT_0)
                break;
            if (woke == KYT_WAIT_FAILED) {
                kyt_event_set(shared->stopEvent);
                break;
            }
            // Only a negative result breaks here. A cancelled step returns 0, but its close has
            // set the stop event, so the next wait ends the loop.
            if (ReceiveStep(sharee, &idle) < 0) {
                kyt_event_set(shared->stopEvent);
                break;
            }
        }
        // Settles who ended the session: -1 becomes 0, while a 1 from an earlier close request
        // stays. If the weak exchange fails without cause, expected is still -1 and the loop tries
        // again; if it finds 1, expected becomes 1 and the loop ends.
        int32_t expected = -1;
        while (expected < 0 && !shared->closing.compare_exchange_weak(expected, 0))
            ;
        kyt_event_set(shared->stopEvent);
        // The stop event is set just before, so the send thread leaves its wait. After the join no
        // input is sent any more, and the closing message below is not mixed with it.
        sharee->sendThread.join();
        if (shared->closing <= 0) {
            KytCallback_Notify<KytShareeCloseFn>(KytSharee_Callback(sharee, KYT_SHAREE_CB_CLOSE), sharee,
                                                 static_cast<KytStatus>(shared->status));
        } else {
            // This end asked for the close, so the peer is told why. The transport still exists
            // here, because KytSharee_Free disconnects it only after joining this thread.
            KytSharee_SendStatus(sharee, shared->status);
            KytSharee_TransitionToState(sharee, KYT_SHARED_STATE_FINAL);
        }
    }
    // Runs even when the send thread could not be started, so the owner hears of every end.
    // recvEnded is set last, as StopThreads takes it as the sign that the join will be short.
    KytCallback_Notify<KytShareeTerminatedFn>(KytSharee_Callback(sharee, KYT_SHAREE_CB_TERMINATED), sharee);
    kyt_event_set(sharee->recvEnded);
}

// Stops the receive thread (and with it the input send thread): the stop event, then, when they have not ended
// within STOP_WAIT, a disconnect of the transport, which wakes every wait and send they may be blocked in. Only a
// joined thread's objects may be freed.
void StopThreads(KytSharee* sharee, bool disconnect)
{
    KytShared* shared = Shared(sharee);
    kyt_event_set(shared->stopEvent);
    // Without a running thread, setting the stop event is all there is to do. This also makes a
    // second stop harmless: after the first join the thread is no longer joinable.
    if (!sharee->recvThread.joinable())
        return;
    if (kyt_wait_single(sharee->recvEnded, STOP_WAIT) != KYT_WAIT_OBJECT_0) {
        KYT_LOG_W(TAG, "KytSharee_Stop timeout");
        // The flag changes only the log. After the time-out the transport is disconnected in
        // either case, since the join below could otherwise wait forever.
        if (!disconnect)
            KYT_LOG_W(TAG, "disconnecting the transport to end the session's threads");
        // Not under the send lock: a thread blocked in a send holds it until this disconnect wakes it. The
        // transport pointer only changes on the owner's thread, which is this one.
        if (shared->transport)
            KytTransport_Disconnect(shared->transport);
    }
    sharee->recvThread.join();
}

} // namespace

// Returns a copy taken under the lock, so the handler itself runs without the lock and may
// register callbacks without blocking on it.
KytCallback KytSharee_Callback(KytSharee* sharee, KytShareeCallbackIndex index)
{
    std::lock_guard guard(sharee->callbackLock);
    return sharee->callbacks[index];
}

KytCallback KytSharee_FindCallback(KytSharee* sharee, const char* name)
{
    const int index = KytCallback_IndexOf(KYT_SHAREE_CALLBACKS, name);
    return index < 0 ? KytCallback{} : KytSharee_Callback(sharee, static_cast<KytShareeCallbackIndex>(index));
}

// ---- Life cycle ----

KytSharee* KytSharee_New(KytSettings* settings)
{
    // Ownership of the settings passes to this function at once: they are freed on every failure
    // path, so the caller must not free them after the call, whatever it returns. Null settings
    // are replaced by default ones.
    auto* sharee = new (std::nothrow) KytSharee();
    if (!sharee) {
        KytSettings_Free(settings);
        return nullptr;
    }
    KytShared* shared = Shared(sharee);
    shared->settings = settings ? settings : KytSettings_New(0, nullptr);
    shared->side = 0;
    KytCallback_Init(sharee->callbacks, KYT_SHAREE_CALLBACKS);
    bool ok = shared->settings && KytShared_Init(shared);
    shared->closing = -1;
    sharee->minInputInterval = KYT_INPUT_INTERVAL;
    if (ok) {
        sharee->recvEnded = kyt_event_create(true, false);
        sharee->codec = KytCodec_New(0);
        sharee->viewerFrame = sharee->codec ? KytViewerFrame_New(sharee->codec) : nullptr;
        // The steps build on each other: the frame needs the codec, and the channel manager needs
        // the access control object made by KytShared_Init.
        ok = sharee->recvEnded && sharee->viewerFrame && KytSharee_CreateChannelManager(sharee) > 0;
    }
    // Takes back a session at any stage of its construction. The channel manager goes before the
    // shared core because it was created with that core's access control object.
    if (!ok) {
        FreeChannelManager(sharee);
        KytShared_Uninit(shared);
        KytViewerFrame_Free(sharee->viewerFrame);
        KytCodec_Free(sharee->codec);
        if (sharee->recvEnded)
            kyt_event_close(sharee->recvEnded);
        KytSettings_Free(shared->settings);
        delete sharee;
        return nullptr;
    }
    shared->operations[KYT_SHARED_OPERATION_REFRESH] = OperationRefresh;
    shared->operations[KYT_SHARED_OPERATION_SUPPRESS] = OperationSuppress;
    shared->operations[KYT_SHARED_OPERATION_SYSTEM_INFO] = OperationSystemInfo;

    if (const KytShareeRecorder* recorder = KytShareeRecorder_Get()) {
        sharee->recorder = recorder->recorderNew();
        if (sharee->recorder) {
            const char* target = KytSettings_GetTargetId(shared->settings);
            recorder->setFilename(sharee->recorder, target ? target : "");
            // The recorder is configured and, if wanted, enabled before the codec gets it, so no
            // frame can reach a recorder that is only half set up.
            if (KytSettings_GetRecordingEnabled(shared->settings))
                KytSharee_StartRecording(sharee);
            KytCodec_SetRecorder(sharee->codec, sharee->recorder);
        }
    }
    // The operations must be in place before the session is added, since the manager reaches into
    // a session only through them.
    InstallRegistryOps();
    KytShareeManager_Add(sharee);
    return sharee;
}

// Tears down from the outside in: registry, threads, channels, transport, then the objects that
// the threads used. Nothing may move ahead of StopThreads that the receive or send thread still
// touches.
void KytSharee_Free(KytSharee* sharee)
{
    if (!sharee)
        return;
    KytShared* shared = Shared(sharee);
    KytGuid id{};
    KytSharee_GetSessionId(sharee, &id);
    // The registry is keyed by the session id, so a session whose id is still nil has no entry to
    // take out.
    if (!KytGuid_IsNil(&id))
        KytShareeManager_Remove(&id);
    StopThreads(sharee, true);
    FreeChannelManager(sharee);
    KytShared_CountConnection(shared, false);
    // Follows the release of the channel manager, whose write callback uses this transport.
    KytSharee_Disconnect(sharee);
    if (shared->companionFree && shared->companion)
        shared->companionFree(shared->companion);
    KytSettings_Free(shared->settings);
    shared->settings = nullptr;
    if (sharee->vaz)
        KytSharee_SetVaz(sharee, nullptr);
    KytShared_Uninit(shared);
    // The codec lets go of the recorder before either is freed, so it never holds a pointer to a
    // dead recorder.
    KytCodec_SetRecorder(sharee->codec, nullptr);
    KytViewerFrame_Free(sharee->viewerFrame);
    KytCodec_Free(sharee->codec);
    if (sharee->recorder)
        if (const KytShareeRecorder* recorder = KytShareeRecorder_Get())
            recorder->recorderFree(sharee->recorder);
    kyt_event_close(sharee->recvEnded);
    delete sharee;
}

// Three names belong to sub-objects and are passed on under the names used there; for example,
// "Authenticate" becomes "Credentials" of the authentication object. The remaining names go into
// the session's own table under its lock.
bool KytSharee_RegisterCallback(KytSharee* sharee, const char* name, KytCallbackFunction function, void* context)
{
    if (!sharee || !name)
        return false;
    KytShared* shared = Shared(sharee);
    if (std::strcmp(name, "Authenticate") == 0)
        return KytAuth_RegisterCallback(shared->auth, "Credentials", function, context);
    if (std::strcmp(name, "OnSurfaceListReq") == 0)
        return KytSurfaceManager_RegisterCallback(shared->surfaceManager, "OnListReq", function, context);
    if (std::strcmp(name, "OnSurfaceListRsp") == 0)
        return KytSurfaceManager_RegisterCallback(shared->surfaceManager, "OnListRsp", function, context);
    std::lock_guard guard(sharee->callbackLock);
    return KytCallback_Register(sharee->callbacks, name, function, context);
}

KytShared* KytSharee_GetShared(KytSharee* sharee)
{
    return sharee ? Shared(sharee) : nullptr;
}

// ---- Running ----

int KytSharee_Start(KytSharee* sharee)
{
    // A thread that has ended by itself is still joinable, so a second start is refused until
    // KytSharee_Stop has joined it.
    if (!sharee || sharee->recvThread.joinable())
        return -1;
    KytShared* shared = Shared(sharee);
    // Both events are manual reset and stay set after an earlier run. Left set, the stop event
    // would end the new thread at its first wait, and recvEnded would tell StopThreads that it had
    // already finished.
    kyt_event_reset(shared->stopEvent);
    kyt_event_reset(sharee->recvEnded);
    if (KytSharee_CreateChannelManager(sharee) <= 0)
        return -1;
    try {
        sharee->recvThread = std::thread(KytSharee_RecvThread, sharee);
    } catch (const std::system_error&) {
        KYT_LOG_E(TAG, "the receive thread could not be started");
        return -1;
    }
    // Counted only once the thread exists, so a failed start leaves no stop due.
    KytShared_CountConnection(shared, true);
    return 1;
}

// Ends the threads and the channels but keeps the transport and the rest of the session.
// KytSharee_Start can run afterwards and creates a new channel manager.
void KytSharee_Stop(KytSharee* sharee, bool disconnect)
{
    if (!sharee)
        return;
    StopThreads(sharee, disconnect);
    FreeChannelManager(sharee);
    KytShared_CountConnection(Shared(sharee), false);
}

// One receive step for an owner with its own wait loop. It returns 1 even when too little is
// buffered. Do not call it while the receive thread runs, since both would read and consume the
// same buffer.
int KytSharee_CheckEventHandles(KytSharee* sharee)
{
    if (!sharee || !Shared(sharee)->transport)
        return -1;
    bool idle = false;
    return ReceiveStep(sharee, &idle);
}

// Drives the connection on the caller's thread until it is ACTIVE. Returns 1 on success, 0 when
// cancelled and -1 on failure. Each wait is limited but the whole is not, so a caller that wants a
// deadline must set the cancel event.
int KytSharee_RunUntilActive(KytSharee* sharee, kyt_event cancel)
{
    if (!sharee || !Shared(sharee)->transport)
        return -1;
    KytShared* shared = Shared(sharee);
    kyt_event none = nullptr;
    // A private event that nobody sets stands in for a missing one, so handle 0 has the same
    // meaning in every wait.
    if (!cancel) {
        none = kyt_event_create(true, false);
        cancel = none;
    }
    int outcome = -1;
    bool idle = false;
    for (;;) {
        kyt_event handles[KYT_MAXIMUM_WAIT_OBJECTS];
        const uint32_t count = CollectHandles(sharee, cancel, idle, handles);
        const uint32_t woke = kyt_wait_multi(count, handles, false, CONNECT_STEP_WAIT);
        if (woke == KYT_WAIT_OBJECT_0) {
            outcome = 0;
            break;
        }
        if (woke == KYT_WAIT_FAILED)
            break;
        // Unlike in the receive thread, a timeout also leads to a step. The stop event is not
        // among the handles, so this is how a close from another thread is noticed, after about a
        // second at most.
        const int step = ReceiveStep(sharee, &idle);
        const uint32_t state = KytShared_GetState(shared);
        if (state == KYT_SHARED_STATE_ACTIVE && step > 0) {
            outcome = 1;
            break;
        }
        if (step <= 0 || state == KYT_SHARED_STATE_FINAL || kyt_event_is_set(shared->stopEvent)) {
            // Cancelling can make the step itself fail, so the cancel event is looked at once more
            // to tell the user's cancel from a real error.
            outcome = kyt_event_is_set(cancel) ? 0 : -1;
            break;
        }
    }
    if (none)
        kyt_event_close(none);
    return outcome;
}

void KytSharee_TransitionToState(KytSharee* sharee, uint32_t state)
{
    if (sharee)
        KytShared_TransitionToState(Shared(sharee), TAG, state);
}

// Call it after the threads are joined, or before they were started, because it frees the
// transport they use. A second call finds no transport and does nothing.
void KytSharee_Disconnect(KytSharee* sharee)
{
    if (!sharee)
        return;
    KytShared* shared = Shared(sharee);
    KytTransport* transport = shared->transport; // changed only on the owner's thread, this one
    if (!transport)
        return;
    // Sent while the connection is still up and outside the send lock, which the send takes
    // itself; a std::mutex locked twice by one thread would block.
    KytShared_SendTerminate(shared, shared->status);
    KytTransport_Disconnect(transport);
    {
        // Under the lock, a sender on another thread sees either the transport or null, never a
        // pointer that is about to be freed. Freeing waits until the lock is released.
        std::lock_guard guard(shared->sendLock);
        shared->transport = nullptr;
    }
    KytTransport_Free(transport);
}

int KytSharee_SendStatus(KytSharee* sharee, KytStatus status)
{
    return sharee ? KytShared_SendStatus(Shared(sharee), status) : -1;
}

void KytSharee_SetFrameBuffer(KytSharee* sharee, uint8_t* frame, uint32_t stride, uint32_t width, uint32_t height)
{
    if (sharee)
        KytViewerFrame_SetBuffer(sharee->viewerFrame, frame, stride, width, height);
}

KytViewerFrame* KytSharee_GetViewerFrame(KytSharee* sharee)
{
    return sharee ? sharee->viewerFrame : nullptr;
}

// ---- Input ----

namespace {

// Packs an event record and gives it to the input object instead of the transport. The send thread
// later takes queued events from there, so success here does not mean that the peer has received
// anything.
int DispatchInput(KytSharee* sharee, uint8_t type, uint8_t flags, const void* payload, size_t length)
{
    if (!sharee)
        return -1;
    KytInputEvent event{};
    event.msgSize = sizeof(KytInputEvent);
    event.msgType = KYT_INPUT_MSG;
    event.type = type;
    event.flags = flags;
    // The record starts zeroed and the copy is limited to its data field, so a short payload such
    // as a 2-byte key code leaves the remaining bytes at 0.
    std::memcpy(event.data, payload, std::min(length, sizeof(event.data)));
    return KytInput_DispatchMessage(Shared(sharee)->input, &event);
}

} // namespace

int KytSharee_SendMouseEvent(KytSharee* sharee, uint8_t flags, uint16_t x, uint16_t y)
{
    // The leading zero keeps the first two data bytes unused: x fills bytes 2 and 3, y bytes 4 and
    // 5. Scroll events use the same layout.
    const uint16_t payload[3] = {0, x, y};
    return DispatchInput(sharee, KYT_INPUT_EVENT_MOUSE, flags, payload, sizeof(payload));
}

int KytSharee_SendScrollEvent(KytSharee* sharee, uint8_t flags, int16_t horizontal, int16_t vertical)
{
    const int16_t payload[3] = {0, horizontal, vertical};
    return DispatchInput(sharee, KYT_INPUT_EVENT_SCROLL, flags, payload, sizeof(payload));
}

int KytSharee_SendKeyboardEvent(KytSharee* sharee, uint8_t flags, uint16_t code)
{
    return DispatchInput(sharee, KYT_INPUT_EVENT_KEYBOARD, flags, &code, sizeof(code));
}

// Takes one to four bytes, the range that two bits can hold as count - 1. For example, three bytes
// with flags 0x01 give 0x01 | (2 << 6) = 0x81. The caller's own bits 6 and 7 are dropped.
int KytSharee_SendUnicodeEvent(KytSharee* sharee, uint8_t flags, const uint8_t* bytes, size_t length)
{
    if (!bytes || length == 0 || length > 4)
        return -1;
    // The byte count travels in flags bits 6 and 7 as count - 1.
    const uint8_t withCount = static_cast<uint8_t>((flags & 0x3F) | ((length - 1) << 6));
    return DispatchInput(sharee, KYT_INPUT_EVENT_UNICODE, withCount, bytes, length);
}

int KytSharee_SendToggleEvent(KytSharee* sharee, uint8_t flags, uint16_t state)
{
    return DispatchInput(sharee, KYT_INPUT_EVENT_TOGGLE, flags, &state, sizeof(state));
}

int KytSharee_SendActionEvent(KytSharee* sharee, uint8_t flags, uint16_t action)
{
    return DispatchInput(sharee, KYT_INPUT_EVENT_ACTION, flags, &action, sizeof(action));
}

// Sends one batch at once, without the queue or the interval. The count check protects the fixed
// array of the message record.
int KytSharee_SendInput(KytSharee* sharee, const KytInputEvent* events, uint16_t count)
{
    if (!sharee || !events || count == 0 || count > KYT_INPUT_MSG_MAX_EVENTS)
        return -1;
    KytInputMsg msg{};
    msg.msgType = KYT_INPUT_MSG;
    msg.count = count;
    std::memcpy(msg.events, events, sizeof(KytInputEvent) * count);
    return KytShared_WriteMsg(
        Shared(sharee), KYT_INPUT_MSG,
        [](KytStream* s, const void* m) { return KytInput_WriteInputMsg(s, static_cast<const KytInputMsg*>(m)); },
        &msg);
}

// Counts the passes of the send loop, not the messages. Before ACTIVE the loop wakes every 100 ms,
// so the value grows by about ten a second.
uint32_t KytSharee_GetInputPasses(KytSharee* sharee)
{
    return sharee ? sharee->inputPasses.load() : 0;
}

// Counted after each wait of the receive thread, timeouts included, so it stands still while
// nothing arrives and no recorder is due. Steps made by RunUntilActive are not included.
uint32_t KytSharee_GetReceivePasses(KytSharee* sharee)
{
    return sharee ? sharee->receivePasses.load() : 0;
}

// ---- Requests ----

int KytSharee_SendAssociateRequest(KytSharee* sharee)
{
    if (!sharee)
        return -1;
    const KytSettings* settings = Shared(sharee)->settings;
    KytProtoAssociateMsg msg{};
    msg.msgType = KYT_ASSOCIATE_MSG;
    msg.subtype = KYT_ASSOCIATE_REQUEST;
    // The setting is mapped by value: 1 asks for the physical session, 2 for a virtual one, and
    // any other value leaves the choice open with 0.
    switch (KytSettings_GetPreferredLoginSessionType(settings)) {
    case 1:
        msg.association = KYT_ASSOCIATE_PHYSICAL_SESSION;
        break;
    case 2:
        msg.association = KYT_ASSOCIATE_VIRTUAL_SESSION;
        break;
    default:
        msg.association = 0;
        break;
    }
    msg.value = 0;
    // The message has 16-bit fields, so the configured size has to stay within 65535 in each
    // direction.
    msg.desktopWidth = static_cast<uint16_t>(KytSettings_GetDesktopWidth(settings));
    msg.desktopHeight = static_cast<uint16_t>(KytSettings_GetDesktopHeight(settings));
    return KytShared_WriteMsg(
        Shared(sharee), KYT_ASSOCIATE_MSG,
        [](KytStream* s, const void* m) {
            return KytProto_WriteAssociateMsg(s, static_cast<const KytProtoAssociateMsg*>(m));
        },
        &msg);
}

// Rebuilds the local sets from the settings, sets the codec to match and sends them. Call it after
// the sharer's sets have been received, otherwise the preferred codec cannot be confirmed and GFWX
// is announced.
int KytSharee_SendCapabilities(KytSharee* sharee)
{
    if (!sharee)
        return -1;
    KytShared* shared = Shared(sharee);
    const KytSettings* settings = shared->settings;
    KytCapsets* local = KytCapabilities_GetLocalCapsets(shared->capabilities);
    KytCapsetList* list = KytCapabilities_GetLocalList(shared->capabilities);
    // The list belongs to the session and lives on between calls; without the reset a second call
    // would add the same sets again.
    list->count = 0;

    local->transport = KytTransportCapset{};

    KytUpdateCapset& update = local->update;
    update = KytUpdateCapset{};
    update.codecId = KYT_CODEC_GFWX;
    update.qualityMode = static_cast<uint8_t>(KytSettings_GetQualityMode(settings));
    update.maxFrameRate = static_cast<uint8_t>(KytSettings_GetMaxFrameRate(settings));
    update.desktopEffects =
        (KytSettings_GetDisableWallpaper(settings) ? KYT_DESKTOP_EFFECT_DISABLE_WALLPAPER : 0) |
        (KytSettings_GetDisableFullWindowDrag(settings) ? KYT_DESKTOP_EFFECT_DISABLE_FULL_WINDOW_DRAG : 0) |
        (KytSettings_GetDisableMenuAnimations(settings) ? KYT_DESKTOP_EFFECT_DISABLE_MENU_ANIMATIONS : 0);
    const uint16_t preferred = static_cast<uint16_t>(KytSettings_GetPreferredCodecId(settings));
    // The preferred codec replaces GFWX only when the sharer lists it. The sharer's count comes
    // from the message, so it is limited to the array size before the search.
    if (KytCapset* remote = KytCapabilities_GetRemoteCapset(shared->capabilities, KYT_CAPSET_UPDATE)) {
        auto* remoteUpdate = reinterpret_cast<KytUpdateCapset*>(remote);
        if (KytProto_FindCodecDef(remoteUpdate->codecs,
                                  std::min<size_t>(remoteUpdate->codecCount, KYT_CAPSET_MAX_CODECS), preferred))
            update.codecId = preferred;
    }
    // codecCount starts at 0 through the reset above, so with both codecs present JPEG takes entry
    // 0 and GFWX entry 1, and the count is 2. The environment switch removes the YCoCg-R flag from
    // the JPEG entry.
    if (KytCodec_IsSupported(sharee->codec, KYT_CODEC_JPEG)) {
        const bool standard = KytEnv_GetBoolValue(KYT_CODEC_JPEG_STANDARD_ENV, false);
        update.codecs[update.codecCount++] = {KYT_CODEC_DEF_SIZE, KYT_CODEC_JPEG,
                                              standard ? 0u : KYT_CODEC_JPEG_FLAG_YCOCGR};
    }
    if (KytCodec_IsSupported(sharee->codec, KYT_CODEC_GFWX))
        update.codecs[update.codecCount++] = {KYT_CODEC_DEF_SIZE, KYT_CODEC_GFWX, 0};
    // The local codec gets the same definitions, codec id and quality mode that are announced, so
    // that decoding matches what the sharer is told to send.
    for (uint8_t i = 0; i < update.codecCount; ++i)
        KytCodec_SetCodecDef(sharee->codec, &update.codecs[i]);
    KytCodec_SetCodecId(sharee->codec, update.codecId);
    KytCodec_SetQualityMode(sharee->codec, update.qualityMode);

    local->mouse = KytMouseCapset{};
    local->mouse.capset.flags = KYT_CAPSET_MOUSE_FLAGS;
    local->mouse.mouse = KYT_CAPSET_MOUSE_VALUE;

    KytCapsetList_Add(list, &local->transport.capset, KYT_CAPSET_TRANSPORT);
    KytCapsetList_Add(list, &local->update.capset, KYT_CAPSET_UPDATE);
    KytCapsetList_Add(list, &local->mouse.capset, KYT_CAPSET_MOUSE);
    KytProtoCapabilitiesMsg msg{};
    msg.msgType = KYT_CAPABILITIES_MSG;
    msg.list = list;
    return KytShared_WriteMsg(
        shared, KYT_CAPABILITIES_MSG,
        [](KytStream* s, const void* m) {
            return KytProto_WriteCapabilitiesMsg(s, static_cast<const KytProtoCapabilitiesMsg*>(m));
        },
        &msg);
}

int KytSharee_SendRefreshRequest(KytSharee* sharee, KytProtoUpdateMsg* update)
{
    return SendUpdate(sharee, update, KYT_UPDATE_REFRESH);
}

int KytSharee_SendSuppressRequest(KytSharee* sharee, KytProtoUpdateMsg* update)
{
    return SendUpdate(sharee, update, KYT_UPDATE_SUPPRESS);
}

int KytSharee_SendSystemInfoRequest(KytSharee* sharee, uint16_t infoType)
{
    if (!sharee)
        return -1;
    auto msg = std::make_unique<KytProtoSystemMsg>();
    msg->msgType = KYT_SYSTEM_MSG;
    msg->subtype = KYT_SYSTEM_REQUEST;
    msg->infoType = infoType;
    return KytShared_WriteMsg(
        Shared(sharee), KYT_SYSTEM_MSG,
        [](KytStream* s, const void* m) {
            // The writer takes a record it may change. Casting const away is allowed here because
            // the record was created non-const just above.
            return KytProto_WriteSystemMsg(s, static_cast<KytProtoSystemMsg*>(const_cast<void*>(m)));
        },
        msg.get());
}

// ---- Recording ----

int KytSharee_StartRecording(KytSharee* sharee)
{
    // Returns 0 when there is no recorder to start. All values are set before recording is
    // enabled, so the first recorded frame already uses them; without a configured path the
    // recorder keeps its own directory.
    const KytShareeRecorder* recorder = KytShareeRecorder_Get();
    if (!sharee || !sharee->recorder || !recorder)
        return 0;
    const KytSettings* settings = Shared(sharee)->settings;
    recorder->setMinimumFrameRate(sharee->recorder, KytSettings_GetRecordingMinFrameRate(settings));
    recorder->setFrameRate(sharee->recorder, KytSettings_GetRecordingFrameRate(settings));
    recorder->setVideoQuality(sharee->recorder, KytSettings_GetRecordingVideoQuality(settings));
    if (const char* folder = KytSettings_GetRecordingPath(settings))
        recorder->setDirectory(sharee->recorder, folder);
    recorder->setEnabled(sharee->recorder, true);
    return 1;
}

// Only disables the recorder. The object stays attached to the codec, so KytSharee_StartRecording
// can enable it again with the current settings.
void KytSharee_StopRecording(KytSharee* sharee)
{
    const KytShareeRecorder* recorder = KytShareeRecorder_Get();
    if (sharee && sharee->recorder && recorder)
        recorder->setEnabled(sharee->recorder, false);
}

bool KytSharee_IsRecording(KytSharee* sharee)
{
    const KytShareeRecorder* recorder = KytShareeRecorder_Get();
    return sharee && sharee->recorder && recorder && recorder->isEnabled(sharee->recorder);
}

// ---- Fields ----

void KytSharee_SetSessionId(KytSharee* sharee, const KytGuid* id)
{
    if (!sharee || !id)
        return;
    char text[KYT_GUID_STRING_LENGTH + 1]{};
    KytGuid_BinToStr(id, text, KYT_STRING_HEX_UPPERCASE);
    KYT_LOG_D(TAG, "KytSharee_SetSessionId: %s", text);
    // The id has many bytes and is read from other threads, so reader and writer share this lock;
    // without it a reader could get a mix of the old and the new id. The logging above stays
    // outside the lock.
    std::lock_guard guard(sharee->idLock);
    sharee->sessionId = *id;
}

void KytSharee_GetSessionId(KytSharee* sharee, KytGuid* id)
{
    if (!sharee || !id)
        return;
    std::lock_guard guard(sharee->idLock);
    *id = sharee->sessionId;
}

KytCodec* KytSharee_GetCodec(KytSharee* sharee)
{
    return sharee ? sharee->codec : nullptr;
}

KytSettings* KytSharee_GetSettings(KytSharee* sharee)
{
    return sharee ? Shared(sharee)->settings : nullptr;
}

KytStatus KytSharee_GetStatus(KytSharee* sharee)
{
    return sharee ? Shared(sharee)->status.load() : 0;
}

// Width and height are 0 until the sharer's capabilities arrive with a surface list.
uint32_t KytSharee_GetSurfaceWidth(KytSharee* sharee)
{
    return sharee ? sharee->remoteWidth : 0;
}

uint32_t KytSharee_GetSurfaceHeight(KytSharee* sharee)
{
    return sharee ? sharee->remoteHeight : 0;
}

const char* KytSharee_GetPassword(KytSharee* sharee)
{
    return sharee ? KytAuth_GetPassword(Shared(sharee)->auth) : nullptr;
}

const char* KytSharee_GetUsername(KytSharee* sharee)
{
    return sharee ? KytAuth_GetUsername(Shared(sharee)->auth) : nullptr;
}

// ---- Shared core ----

void KytSharee_Close(KytSharee* sharee, KytStatus status)
{
    if (sharee)
        KytShared_Close(Shared(sharee), status);
}

// A null session reads as closing, so a loop that polls this value ends instead of running on.
int32_t KytSharee_Closing(KytSharee* sharee)
{
    return sharee ? Shared(sharee)->closing.load() : 1;
}

uint32_t KytSharee_GetState(KytSharee* sharee)
{
    return KytShared_GetState(sharee ? Shared(sharee) : nullptr);
}

KytAuth* KytSharee_GetAuth(KytSharee* sharee)
{
    return sharee ? Shared(sharee)->auth : nullptr;
}

KytCapabilities* KytSharee_GetCapabilities(KytSharee* sharee)
{
    return sharee ? Shared(sharee)->capabilities : nullptr;
}

bool KytSharee_SetPassword(KytSharee* sharee, const char* password)
{
    return sharee && KytAuth_SetPassword(Shared(sharee)->auth, password);
}

bool KytSharee_SetUsername(KytSharee* sharee, const char* username)
{
    return sharee && KytAuth_SetUsername(Shared(sharee)->auth, username);
}

// The array needs room for KYT_TRANSPORT_EVENT_HANDLES entries. The last handle is the receive
// buffer's event, which stays set while a partial header waits.
int KytSharee_GetEventHandles(KytSharee* sharee, kyt_event* handles)
{
    return sharee ? KytTransport_GetEventHandles(Shared(sharee)->transport, handles) : 0;
}

int32_t KytSharee_GetChannelState(KytSharee* sharee, const char* name)
{
    return sharee ? KytChannelInfo_GetChannelState(Shared(sharee)->channelInfo, name) : KYT_CHANNEL_STATE_INVALID;
}
