/*
 * Runs the sharing side of a session, from an accepted transport to the end of its threads.
 * SetTransport enters Handshake; ReceiveStep then reads one message at a time and
 * HandleProtocolMsg dispatches it by type and state, moving on through Negotiate, Authenticate,
 * Associate, Capabilities, Channels and Active. Before Start the caller drives the steps through
 * CheckEventHandles; afterwards the receive thread does, and it starts and joins the send thread.
 * The threads share the stop event, the send-block flag and the transport, so the receive thread
 * has to be joined before the session's objects are freed.
 */
#include "session/sharer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include "auth/auth.h"
#include "channel/channel.h"
#include "channel/manager.h"
#include "core/capabilities.h"
#include "core/input.h"
#include "core/settings.h"
#include "rtc/acceptor.h"
#include "rtc/bio.h"
#include "rtc/tcp.h"
#include "rtc/transport.h"
#include "services/system_host_client.h"
#include "session/access_control.h"
#include "session/guard.h"
#include "session/sharer_internal.h"
#include "session/sharing.h"
#include "utils/log.h"
#include "utils/string.h"
#include "utils/timer.h"
#include "utils/version.h"

namespace {

constexpr const char* TAG = KYT_SHARER_TAG;

KytShared* Shared(KytSharer* sharer)
{
    return &sharer->shared;
}

// Every reply of the message table goes through here: nothing is written once the session is send-blocked.
int WriteReply(KytSharer* sharer, uint8_t type, KytProtoBodyWriter writer, const void* msg)
{
    if (sharer->sendBlocked)
        return -1;
    return KytShared_WriteMsg(Shared(sharer), type, writer, msg);
}

// Entry of the shared operations table, which passes its argument untyped; a null argument means
// status 0. The cast back to KytSharer holds only while the shared record is its first member.
int OperationAssociateResponse(KytShared* shared, void* argument)
{
    const KytStatus status = argument ? *static_cast<const KytStatus*>(argument) : 0;
    return KytSharer_SendAssociateResponse(reinterpret_cast<KytSharer*>(shared), status);
}

// Copies with malloc because ReplacePath and KytSharer_Free release these texts with free. Null
// comes back both for a null text and for a failed allocation, so a caller has to look at its
// input to tell them apart.
char* CopyText(const char* text)
{
    if (!text)
        return nullptr;
    const size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(n));
    if (copy)
        std::memcpy(copy, text, n);
    return copy;
}

// The copy is made before the old text is freed, so a failed allocation leaves the field unchanged
// and passing the field's own text works. A null path clears the field and counts as success.
int ReplacePath(char** field, const char* path)
{
    char* copy = CopyText(path);
    if (path && !copy)
        return -1;
    std::free(*field);
    *field = copy;
    return 1;
}

// ---- The sharer's message table ----

int RecvHandshake(KytSharer* sharer, KytStream* s)
{
    KytProtoHandshakeMsg msg{};
    if (KytProto_ReadHandshakeMsg(s, &msg) != 1)
        return -1;
    KytProto_TraceHandshakeMsg(&msg, true);
    const uint32_t peer = KytVersion_Make(msg.versionMajor, msg.versionMinor, msg.versionPatch);
    const uint32_t own = KytVersion_Get(nullptr, nullptr, nullptr);
    // The viewer's version is checked against our own, with unattended mode as part of the
    // decision. The reply goes out in both cases, so an incompatible viewer receives the refusal
    // flag and status before the session turns Final and -1 ends the receive loop.
    const bool compatible = KytVersion_CheckCompatibility(peer, own, sharer->unattended);
    KytProtoHandshakeMsg reply{};
    KytProto_InitHandshakeMsg(&reply, compatible ? 0 : KYT_HANDSHAKE_FLAG_REFUSED,
                              compatible ? 0 : KSTATUS_HANDSHAKE_INCOMPATIBLE);
    const int sent = WriteReply(
        sharer, KYT_HANDSHAKE_MSG,
        [](KytStream* out, const void* m) {
            return KytProto_WriteHandshakeMsg(out, static_cast<const KytProtoHandshakeMsg*>(m));
        },
        &reply);
    if (!compatible) {
        KYT_LOG_W(TAG, "viewer version %u.%u.%u is not compatible", msg.versionMajor, msg.versionMinor,
                  msg.versionPatch);
        Shared(sharer)->status = KSTATUS_HANDSHAKE_INCOMPATIBLE;
        KytSharer_TransitionToState(sharer, KYT_SHARED_STATE_FINAL);
        return -1;
    }
    KytSharer_TransitionToState(sharer, KYT_SHARED_STATE_NEGOTIATE);
    return sent;
}

int RecvNegotiate(KytSharer* sharer, KytStream* s)
{
    KytProtoNegotiateMsg msg{};
    if (KytProto_ReadNegotiateMsg(s, &msg) != 1)
        return -1;
    KytProto_TraceNegotiateMsg(&msg, true);
    KytShared* shared = Shared(sharer);
    // The viewer's flags and list are stored before the record is cleared for the offer; without
    // the clearing, its types and count would run on into our own list.
    KytAuth_SetRemoteFlags(shared->auth, msg.flags);
    KytAuth_SetRemoteList(shared->auth, msg.types, msg.count);
    KytSharer_TransitionToState(sharer, KYT_SHARED_STATE_AUTHENTICATE);

    // The offer, in the same record.
    msg = KytProtoNegotiateMsg{};
    msg.msgType = KYT_NEGOTIATE_MSG;
    const KytCallback negotiate = KytSharer_Callback(sharer, KYT_SHARER_CB_NEGOTIATE);
    // A registered callback makes up the whole offer, and the settings are consulted only without
    // one. With personal password and no password allowed but system authentication off, the list
    // becomes SRP, PFP with a count of 2.
    if (negotiate.function) {
        KytCallback_Notify<KytSharerNegotiateFn>(negotiate, sharer, &msg);
    } else {
        const KytSettings* settings = shared->settings;
        if (KytSettings_GetAllowPersonalPassword(settings))
            msg.types[msg.count++] = KYT_AUTH_TYPE_SRP;
        if (KytSettings_GetAllowNoPassword(settings))
            msg.types[msg.count++] = KYT_AUTH_TYPE_PFP;
        if (KytSettings_GetAllowSystemAuth(settings))
            msg.types[msg.count++] = KYT_AUTH_TYPE_SRD;
    }
    // Bit 0 is set after the callback, so it is part of the offer whatever the handler wrote. The
    // same flags and list go to the authentication object and to the viewer, which keeps both ends
    // working from one offer.
    msg.flags |= 1;
    KytAuth_SetLocalFlags(shared->auth, msg.flags);
    KytAuth_SetLocalList(shared->auth, msg.types, msg.count);
    KytProto_TraceNegotiateMsg(&msg, false);
    return WriteReply(
        sharer, KYT_NEGOTIATE_MSG,
        [](KytStream* out, const void* m) {
            return KytProto_WriteNegotiateMsg(out, static_cast<const KytProtoNegotiateMsg*>(m));
        },
        &msg);
}

int SendAssociateInfo(KytSharer* sharer)
{
    KytProtoAssociateMsg msg{};
    msg.msgType = KYT_ASSOCIATE_MSG;
    KytCallback_Notify<KytSharerAssociateInfoFn>(KytSharer_Callback(sharer, KYT_SHARER_CB_GET_ASSOCIATE_INFO), sharer,
                                                 &msg);
    // The type is written again after the callback and the subtype only now, so a handler can fill
    // in the contents but cannot turn the message into a different one.
    msg.msgType = KYT_ASSOCIATE_MSG;
    msg.subtype = KYT_ASSOCIATE_INFO;
    return WriteReply(
        sharer, KYT_ASSOCIATE_MSG,
        [](KytStream* out, const void* m) {
            return KytProto_WriteAssociateMsg(out, static_cast<const KytProtoAssociateMsg*>(m));
        },
        &msg);
}

// The viewer's address and port as text ("203.0.113.7:50512", "[2001:db8::1]:50512"), for the log; "a relayed
// peer" when the transport has no socket of its own.
KytSocket PeerSocket(KytShared* shared)
{
    // Without a transport or a TCP layer the socket stays invalid, which the callers below take as
    // the sign of a relayed peer.
    KytBio* tcp = shared->transport ? KytTransport_GetBio(shared->transport, KYT_BIO_TYPE_TCP) : nullptr;
    KytSocket socket = KYT_INVALID_SOCKET;
    if (tcp)
        KytBio_Call(tcp, KYT_BIO_CTRL_GET_SOCKET, &socket, 0);
    return socket;
}

std::string PeerAddress(KytShared* shared)
{
    const KytSocket socket = PeerSocket(shared);
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    if (socket == KYT_INVALID_SOCKET || getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return "a relayed peer";
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
        return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    if (peer.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
        return std::string("[").append(text).append("]:").append(std::to_string(ntohs(v6->sin6_port)));
    }
    return "a peer of address family " + std::to_string(peer.ss_family);
}

// The guard's key of the viewer's address (its /64 for IPv6); empty for a relayed peer.
std::string GuardSource(KytShared* shared)
{
    // The key is also empty when the peer's address cannot be read. RecvAuthenticate takes an
    // empty key as having no source to count against and skips the guard.
    const KytSocket socket = PeerSocket(shared);
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    if (socket == KYT_INVALID_SOCKET || getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return {};
    char key[INET6_ADDRSTRLEN + 8] = {};
    KytAuthGuard_SourceOf(reinterpret_cast<const sockaddr*>(&peer), key, sizeof(key));
    return key;
}

// True while the viewer's connection is up: neither closed by the peer nor shut down here.
bool PeerConnected(KytShared* shared)
{
    const KytSocket socket = PeerSocket(shared);
    // A relayed peer has no socket to ask, so holding a transport is all that can be checked for
    // it.
    if (socket == KYT_INVALID_SOCKET)
        return shared->transport != nullptr;
    pollfd p{socket, POLLRDHUP, 0};
    // The zero timeout makes this a pure look at the socket. No event means the connection is up,
    // a hangup or error flag means it is gone, and a failed poll counts as gone too.
    const int n = poll(&p, 1, 0);
    return n == 0 || (n > 0 && !(p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)));
}

// Waits up to ms, ending early (false) when the viewer goes, the session is stopped or the socket is shut down.
bool WaitWithPeer(KytShared* shared, uint64_t ms)
{
    const uint64_t end = KytTime_Get() + ms;
    const KytSocket socket = PeerSocket(shared);
    for (;;) {
        const uint64_t now = KytTime_Get();
        if (now >= end)
            return true;
        // The wait is cut into slices of at most 100 ms so that the stop event is noticed in
        // between: 250 ms are waited as 100, 100 and 50. With ms at 0 the function returns true
        // without waiting.
        const int slice = static_cast<int>(std::min<uint64_t>(end - now, 100));
        if (socket != KYT_INVALID_SOCKET) {
            pollfd p{socket, POLLRDHUP, 0};
            const int n = poll(&p, 1, slice);
            // Only hangups and errors are looked at here; data from the viewer is not asked for,
            // so it neither ends the wait nor is consumed.
            if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)))
                return false;
        } else if (kyt_wait_single(shared->stopEvent, static_cast<uint32_t>(slice)) == KYT_WAIT_OBJECT_0) {
            return false;
        }
        if (kyt_event_is_set(shared->stopEvent))
            return false;
    }
}

// The authentication type of an AUTHENTICATE body (its third byte), 0 when it is shorter.
uint8_t PeekAuthType(const KytStream* s)
{
    // The look ahead works on a copy of the stream record, so the position of the real one does
    // not move and KytAuth_RecvMsg still reads the body from its start.
    KytStream copy = *s;
    if (!KytStream_CheckSafeRead(&copy, 3))
        return 0;
    KytStream_Seek(&copy, 2);
    return KytStream_Read_UINT8(&copy);
}

// Refuses the attempt as a failure without a retry, so the viewer learns the outcome; the session then ends.
int RefuseAttempt(KytSharer* sharer, KytStatus status)
{
    KytShared* shared = Shared(sharer);
    KytProtoAuthenticateMsg msg{};
    msg.msgType = KYT_AUTHENTICATE_MSG;
    msg.subtype = KYT_AUTHENTICATE_FAILURE;
    msg.status = status;
    WriteReply(
        sharer, KYT_AUTHENTICATE_MSG,
        [](KytStream* out, const void* m) {
            return KytProto_WriteAuthenticateMsg(out, static_cast<const KytProtoAuthenticateMsg*>(m));
        },
        &msg);
    // The status and the Final state are set after the reply is written. The result is 1 and not
    // an error, so RecvAuthenticate has to test for Final to see that the attempt was refused.
    shared->status = status;
    KytSharer_TransitionToState(sharer, KYT_SHARED_STATE_FINAL);
    return 1;
}

constexpr uint64_t COSTLY_CHECK_WAIT_MS = 5000; // how long a system-account check waits for a free slot

// Password guessing: a source with failed logins behind it is answered late and, after several, locked out; the
// costly system-account checks run a few at a time and one per source.
int GuardedRecvAuthenticate(KytSharer* sharer, KytStream* s, const std::string& source)
{
    KytShared* shared = Shared(sharer);
    KytAuthGuard* guard = KytAuthGuard_Get();
    const KytAuthGuardVerdict verdict = KytAuthGuard_Check(guard, source.c_str());
    // The lockout is tested before anything else, so a locked source costs neither a wait nor a
    // password check. The seconds in the log are rounded up: 1500 ms are shown as 2 s.
    if (verdict.locked) {
        KYT_LOG_W(TAG, "%s is locked out for %llu s more after %u failed logins; its attempt is refused",
                  source.c_str(), static_cast<unsigned long long>((verdict.lockedMs + 999) / 1000), verdict.failures);
        return RefuseAttempt(sharer, KSTATUS_AUTH_FAILURE);
    }
    // The delay comes before the message is evaluated, so a right and a wrong password wait
    // equally long. It blocks whoever runs the receive step, which is why the wait also watches
    // for the viewer leaving and for a stop.
    if (verdict.waitMs) {
        KYT_LOG_W(TAG, "%s is throttled after %u failed logins: its answer waits %llu ms", source.c_str(),
                  verdict.failures, static_cast<unsigned long long>(verdict.waitMs));
        if (!WaitWithPeer(shared, verdict.waitMs))
            return -1;
    }
    // Only the system-account type needs one of the limited slots; the other types are evaluated
    // at once.
    if (PeekAuthType(s) != KYT_AUTH_TYPE_SRD)
        return KytAuth_RecvMsg(shared->auth, s);
    const uint64_t end = KytTime_Get() + COSTLY_CHECK_WAIT_MS;
    // A slot is asked for about every 50 ms until the 5000 ms are over. A viewer that leaves or a
    // stop ends the loop early, and both that and the timeout lead to a refusal.
    while (!KytAuthGuard_BeginCostly(guard, source.c_str())) {
        if (KytTime_Get() >= end || !WaitWithPeer(shared, 50)) {
            KYT_LOG_W(TAG, "a system-account check of %s refused: too many are running", source.c_str());
            return RefuseAttempt(sharer, KSTATUS_AUTH_FAILURE);
        }
    }
    // Each successful BeginCostly needs its EndCostly, or the slot would stay taken; keep early
    // returns out from between the two.
    const int result = KytAuth_RecvMsg(shared->auth, s);
    KytAuthGuard_EndCostly(guard, source.c_str());
    return result;
}

int RecvAuthenticate(KytSharer* sharer, KytStream* s)
{
    KytShared* shared = Shared(sharer);
    const std::string source = GuardSource(shared);
    const int result = source.empty() ? KytAuth_RecvMsg(shared->auth, s) : GuardedRecvAuthenticate(sharer, s, source);
    // After an error, or once RefuseAttempt has made the session Final, the authentication state
    // says nothing about this message and must not be evaluated.
    if (result < 1 || KytShared_GetState(shared) == KYT_SHARED_STATE_FINAL)
        return result;
    switch (KytAuth_GetState(shared->auth)) {
    case KYT_AUTH_STATE_SUCCESS:
        // The guard is told of the success before the session moves on to Associate. The
        // association info follows directly after the state change, and only a failed write of it
        // turns the success into an error.
        if (!source.empty())
            KytAuthGuard_Succeed(KytAuthGuard_Get(), source.c_str());
        KytSharer_TransitionToState(sharer, KYT_SHARED_STATE_ASSOCIATE);
        return SendAssociateInfo(sharer) < 0 ? -1 : result;
    case KYT_AUTH_STATE_FAILURE:
        // Wrong passwords count against the source; a refused permission request does not.
        if (!source.empty() && KytAuth_GetType(shared->auth) != KYT_AUTH_TYPE_PFP) {
            const KytAuthGuardVerdict next = KytAuthGuard_Fail(KytAuthGuard_Get(), source.c_str());
            if (next.locked)
                KYT_LOG_W(TAG, "%s is locked out for %llu s after %u failed logins", source.c_str(),
                          static_cast<unsigned long long>((next.lockedMs + 999) / 1000), next.failures);
        }
        // Each failed attempt is logged with where it came from; what was tried is never logged.
        KYT_LOG_W(TAG, "authentication attempt %u from %s failed%s", KytAuth_GetNumAttempts(shared->auth),
                  PeerAddress(shared).c_str(),
                  KytAuth_ShouldRetry(shared->auth) ? "" : "; no further attempt is allowed");
        // While a retry is allowed the session stays in Authenticate and waits for the next
        // attempt. Otherwise the authentication status becomes the session's status and the
        // session turns Final.
        if (!KytAuth_ShouldRetry(shared->auth)) {
            shared->status = KytAuth_GetStatus(shared->auth);
            KytSharer_TransitionToState(sharer, KYT_SHARED_STATE_FINAL);
        }
        break;
    // An exchange that needs more messages ends up here: nothing is counted, and the next message
    // continues it.
    default:
        break;
    }
    return result;
}

// A request is valid with subtype 2, not both session kinds asked for, and a desired size given whole or not at all.
bool IsValidAssociateRequest(const KytProtoAssociateMsg& msg)
{
    if (msg.subtype != KYT_ASSOCIATE_REQUEST)
        return false;
    // Both bits together are refused, while one or neither passes. For the size, 1920x1080 and 0x0
    // are valid and 1920x0 is not.
    const uint16_t both = KYT_ASSOCIATE_PHYSICAL_SESSION | KYT_ASSOCIATE_VIRTUAL_SESSION;
    if ((msg.association & both) == both)
        return false;
    return (msg.desktopWidth == 0) == (msg.desktopHeight == 0);
}

int RecvAssociate(KytSharer* sharer, KytStream* s)
{
    KytProtoAssociateMsg msg{};
    if (KytProto_ReadAssociateMsg(s, &msg) != 1)
        return -1;
    if (!IsValidAssociateRequest(msg)) {
        KYT_LOG_W(TAG, "invalid association request (subtype %u, association 0x%04X, %ux%u)", msg.subtype,
                  msg.association, msg.desktopWidth, msg.desktopHeight);
        return -1;
    }
    const KytCallback request = KytSharer_Callback(sharer, KYT_SHARER_CB_ASSOCIATE_REQUEST);
    // With a handler registered, its positive answer accepts the request and no response is sent
    // from here. Without one, every valid request is accepted and answered with status 0.
    if (request.function) {
        if (KytCallback_Call<KytSharerAssociateRequestFn>(request, -1, sharer, &msg) < 1) {
            KYT_LOG_W(TAG, "the association request was refused");
            return -1;
        }
        sharer->associated = true;
    } else {
        if (KytSharer_SendAssociateResponse(sharer, 0) < 0)
            return -1;
        sharer->associated = true;
    }
    // The state moves on before our own capabilities go out, so the session is already in
    // Capabilities when the viewer's reply to them arrives.
    KytSharer_TransitionToState(sharer, KYT_SHARED_STATE_CAPABILITIES);
    return KytSharer_SendCapabilities(sharer);
}

int RecvCapabilities(KytSharer* sharer, KytStream* s)
{
    const int result = KytSharer_RecvCapabilities(sharer, s);
    // A failed read keeps the session in Capabilities; the Channels state is entered only after
    // the viewer's set was taken in.
    if (result < 1)
        return result;
    KytSharer_TransitionToState(sharer, KYT_SHARED_STATE_CHANNELS);
    return result;
}

int RecvChannel(KytSharer* sharer, const KytProtoHeader* header)
{
    KytShared* shared = Shared(sharer);
    // Channel setup messages go to the manager only in the Channels state and until it is ready.
    // Elsewhere the message is skipped with a result of 1, so it does not end the session.
    if (KytShared_GetState(shared) == KYT_SHARED_STATE_CHANNELS && shared->channelManager &&
        KytChannelManager_GetState(shared->channelManager) < KYT_CHANNEL_MANAGER_READY)
        return KytChannelManager_RecvMsg(shared->channelManager, header);
    KYT_LOG_E(TAG, "Channel message received too early");
    return 1;
}

int RecvActivate(KytSharer* sharer, KytStream* s)
{
    KytShared* shared = Shared(sharer);
    // The viewer may only activate once the channel manager is ready. An earlier request is
    // skipped and not treated as an error, so the session stays in Channels and a later one can
    // still succeed.
    if (!shared->channelManager || KytChannelManager_GetState(shared->channelManager) != KYT_CHANNEL_MANAGER_READY) {
        KYT_LOG_W(TAG, "ACTIVATE before the channels are ready; skipped");
        return 1;
    }
    KytProtoActivateMsg msg{};
    if (KytProto_ReadActivateMsg(s, &msg) != 1)
        return -1;
    // The state is Active before KytSharer_Activate runs, so the "Activated" handler called from
    // there already sees the new state.
    KytSharer_TransitionToState(sharer, KYT_SHARED_STATE_ACTIVE);
    return KytSharer_Activate(sharer);
}

int RecvTerminate(KytSharer* sharer, KytStream* s)
{
    KytProtoTerminateMsg msg{};
    msg.msgType = KYT_TERMINATE_MSG;
    // A message that cannot be read still ends the session, only without changing the status; the
    // handler is notified in both cases.
    if (KytProto_ReadTerminateMsg(s, &msg) == 1)
        Shared(sharer)->status = msg.status;
    KytCallback_Notify<KytSharerTerminateFn>(KytSharer_Callback(sharer, KYT_SHARER_CB_TERMINATE), sharer, &msg);
    KytSharer_TransitionToState(sharer, KYT_SHARED_STATE_FINAL);
    return 1;
}

int RecvStatus(KytSharer* sharer, KytStream* s)
{
    bool fatal = false;
    const int result = KytShared_RecvStatus(Shared(sharer), s, &fatal);
    // Only a status that the shared code marks as fatal makes the session Final; other ones leave
    // the state as it is.
    if (fatal)
        KytSharer_TransitionToState(sharer, KYT_SHARED_STATE_FINAL);
    return result;
}

int RecvUpdate(KytSharer* sharer, KytStream* s)
{
    KytProtoUpdateMsg msg{};
    msg.msgType = KYT_UPDATE_MSG;
    if (KytProto_ReadUpdateMsg(s, &msg) != 1)
        return -1;
    // Refresh and suppress go to separate callbacks; other subtypes are read and ignored.
    if (msg.subtype == KYT_UPDATE_REFRESH)
        KytCallback_Notify<KytSharerUpdateFn>(KytSharer_Callback(sharer, KYT_SHARER_CB_UPDATE_REFRESH), sharer, &msg);
    else if (msg.subtype == KYT_UPDATE_SUPPRESS)
        KytCallback_Notify<KytSharerUpdateFn>(KytSharer_Callback(sharer, KYT_SHARER_CB_UPDATE_SUPPRESS), sharer, &msg);
    return 1;
}

// A system-information request is answered with a subtype-2 response carrying the record that the system host
// filled, so that the viewer's "OnSystemInfoRsp" sees it.
int RecvSystem(KytSharer* sharer, KytStream* s)
{
    auto msg = std::make_unique<KytProtoSystemMsg>();
    // Unreadable messages and other subtypes are ignored without ending the session. The viewer
    // also gets no reply when the system host supplies no information.
    if (KytProto_ReadSystemMsg(s, msg.get()) != 1 || msg->subtype != KYT_SYSTEM_REQUEST)
        return 1;
    auto reply = std::make_unique<KytProtoSystemMsg>();
    reply->msgType = KYT_SYSTEM_MSG;
    reply->subtype = KYT_SYSTEM_RESPONSE;
    reply->infoType = msg->infoType;
    reply->info.type = msg->infoType;
    if (KytSharer_GetSystemInfo(sharer, &reply->info) != 1)
        return 1;
    return WriteReply(
        sharer, KYT_SYSTEM_MSG,
        [](KytStream* out, const void* m) {
            return KytProto_WriteSystemMsg(out, static_cast<KytProtoSystemMsg*>(const_cast<void*>(m)));
        },
        reply.get());
}

int HandleProtocolMsg(KytSharer* sharer, const KytProtoHeader* header, KytStream* s)
{
    KytShared* shared = Shared(sharer);
    const uint32_t state = KytShared_GetState(shared);
    // The first switch covers the messages that build up or end a session. Status and terminate
    // are taken in every state; the others only in their own, and out of turn they are ignored
    // with 1, so a repeated handshake cannot set the session back.
    switch (header->type) {
    case KYT_STATUS_MSG:
        return RecvStatus(sharer, s);
    case KYT_TERMINATE_MSG:
        return RecvTerminate(sharer, s);
    case KYT_HANDSHAKE_MSG:
        return state == KYT_SHARED_STATE_HANDSHAKE ? RecvHandshake(sharer, s) : 1;
    case KYT_NEGOTIATE_MSG:
        return state == KYT_SHARED_STATE_NEGOTIATE ? RecvNegotiate(sharer, s) : 1;
    case KYT_AUTHENTICATE_MSG:
        // Once authentication has reached a final state, further attempts are ignored even if the
        // session is still in Authenticate.
        if (state == KYT_SHARED_STATE_AUTHENTICATE && KytAuth_GetState(shared->auth) < KYT_AUTH_STATE_FINAL)
            return RecvAuthenticate(sharer, s);
        return 1;
    case KYT_ASSOCIATE_MSG:
        return state == KYT_SHARED_STATE_ASSOCIATE ? RecvAssociate(sharer, s) : 1;
    case KYT_CAPABILITIES_MSG:
        return state == KYT_SHARED_STATE_CAPABILITIES ? RecvCapabilities(sharer, s) : 1;
    case KYT_CHANNEL_MSG:
        return RecvChannel(sharer, header);
    case KYT_ACTIVATE_MSG:
        return state == KYT_SHARED_STATE_CHANNELS ? RecvActivate(sharer, s) : 1;
    default:
        break;
    }
    // From here on the messages need an active session, so input or access requests that come
    // before authentication and activation never reach their handlers.
    if (state != KYT_SHARED_STATE_ACTIVE)
        return 1;
    switch (header->type) {
    case KYT_SURFACE_MSG:
        return KytSurfaceManager_RecvMsg(shared->surfaceManager, s);
    case KYT_UPDATE_MSG:
        return RecvUpdate(sharer, s);
    case KYT_INPUT_MSG:
        return KytSharer_RecvInput(sharer, s);
    case KYT_MOUSE_MSG:
        KytInput_RecvMouseMsg(shared->input, s);
        return 1;
    case KYT_ACCESS_MSG:
        return KytAccessControl_RecvAccessMsg(shared->accessControl, s);
    case KYT_SYSTEM_MSG:
        return RecvSystem(sharer, s);
    default:
        return 1;
    }
}

int ReceiveStep(KytSharer* sharer)
{
    KytShared* shared = Shared(sharer);
    KytProtoHeader header{};
    const int received = KytShared_RecvMsg(shared, &header);
    // A result of 0 means that there was nothing to handle; it is reported as 1 so that callers
    // treat it as a normal step and only negative results as errors.
    if (received <= 0)
        return received < 0 ? received : 1;
    KytStream s{};
    KytStream_Init(&s, header.body, header.bodySize, false);
    int result = 1;
    const uint8_t msgClass = header.flags & KYT_PROTO_FLAG_CLASS_MASK;
    if (msgClass == KYT_PROTO_MSG_CLASS_PROTOCOL) {
        KYT_LOG_T(TAG, "<< %s", KytProto_GetMsgName(header.type));
        result = HandleProtocolMsg(sharer, &header, &s);
    } else if (msgClass == KYT_PROTO_MSG_CLASS_CHANNEL) {
        // Channel data counts only in an active session with a channel manager; otherwise it is
        // dropped, and the seek below still moves past it.
        if (KytShared_GetState(shared) == KYT_SHARED_STATE_ACTIVE && shared->channelManager)
            result = KytChannelManager_RecvMsg(shared->channelManager, &header);
    }
    // The handlers read the body through the pointer in the header, so the transport moves on only
    // after they are done. It skips the full message length, however much a handler has read and
    // also after an error, which keeps the next header aligned.
    KytTransport_SeekData(shared->transport, header.messageLength);
    if (result > 0)
        return result;
    KYT_LOG_W(TAG, "error receiving %s",
              msgClass == KYT_PROTO_MSG_CLASS_PROTOCOL ? KytProto_GetMsgName(header.type) : "channel data");
    return result;
}

uint32_t CollectHandles(KytSharer* sharer, kyt_event* handles)
{
    kyt_event transportHandles[KYT_TRANSPORT_EVENT_HANDLES]{};
    const int count = KytTransport_GetEventHandles(Shared(sharer)->transport, transportHandles);
    uint32_t n = 0;
    // The stop event has to stay first: the receive thread recognizes a stop by the wait returning
    // index 0. The array passed in needs room for KYT_MAXIMUM_WAIT_OBJECTS entries, since the loop
    // fills up to that number.
    handles[n++] = Shared(sharer)->stopEvent;
    for (int i = 0; i < count && n < KYT_MAXIMUM_WAIT_OBJECTS; ++i)
        handles[n++] = transportHandles[i];
    return n;
}

// ---- Threads ----

// Ends the send thread cooperatively: the flag and the stop event wake it; a thread still inside a system-host
// request after STOP_WAIT is left to finish it with the session send-blocked, then joined.
void EndSendThread(KytSharer* sharer, kyt_event sendEnded)
{
    if (!sharer->sendThread.joinable())
        return;
    // The flag is set before the event, so a send thread woken by the event finds it already set.
    sharer->sendStop = true;
    kyt_event_set(Shared(sharer)->stopEvent);
    if (kyt_wait_single(sendEnded, KYT_SHARER_STOP_WAIT) != KYT_WAIT_OBJECT_0) {
        KYT_LOG_W(TAG, "the send thread did not end in time; nothing more is written to the transport");
        // The join below has no time limit. Blocking the sends first makes sure that WriteReply
        // and SendStatus refuse to write when the late thread finally comes back from its request.
        sharer->sendBlocked = true;
    }
    sharer->sendThread.join();
}

void ReleaseSystemHost(KytSharer* sharer)
{
    KytSystemHostClient* client = nullptr;
    {
        // The pointer is taken out under hostLock and freed after unlocking. Both the receive
        // thread and KytSharer_Stop call this, and the second call finds null, so the client is
        // freed once.
        std::lock_guard guard(sharer->hostLock);
        client = sharer->systemHost;
        sharer->systemHost = nullptr;
    }
    KytSystemHostClient_Free(client);
}

void KytSharer_RecvThread(KytSharer* sharer)
{
    KytSetThreadName("KytSharer Recv");
    KytShared* shared = Shared(sharer);
    // The send thread sets this event as its last act, so it may be closed only after
    // EndSendThread has joined that thread, as happens at the end of this function.
    kyt_event sendEnded = kyt_event_create(true, false);
    bool started = sendEnded != nullptr;
    sharer->sendStop = false;
    if (started) {
        try {
            sharer->sendThread = std::thread([sharer, sendEnded] {
                KytSharer_SendThread(sharer);
                kyt_event_set(sendEnded);
            });
        } catch (const std::system_error&) {
            KYT_LOG_E(TAG, "the send thread could not be started");
            started = false;
        }
    }
    if (started) {
        for (;;) {
            kyt_event handles[KYT_MAXIMUM_WAIT_OBJECTS];
            const uint32_t count = CollectHandles(sharer, handles);
            const uint32_t woke = kyt_wait_multi(count, handles, false, KYT_INFINITE);
            // A stop ends the loop before another message is read, even when the transport has
            // data waiting at the same moment.
            if (woke == KYT_WAIT_OBJECT_0)
                break;
            // A failed wait or receive step ends the whole session, so the stop event is set here
            // to let everyone else who waits on it know.
            if (woke == KYT_WAIT_FAILED || ReceiveStep(sharer) < 0) {
                kyt_event_set(shared->stopEvent);
                break;
            }
            // A handler may have asked for the stop during the step just done; checking here saves
            // another round of waiting.
            if (kyt_event_is_set(shared->stopEvent))
                break;
        }
        // Settles who ended the session. A negative value becomes 0, meaning no local close was
        // requested, while one that is already 0 or more is kept. A failed exchange reloads
        // expected, so the loop ends as soon as it sees a non-negative value.
        int32_t expected = -1;
        while (expected < 0 && !shared->closing.compare_exchange_weak(expected, 0))
            ;
        kyt_event_set(shared->stopEvent);
        // The send thread is joined before detaching and before the system host is released, since
        // it may still be using the client until then.
        EndSendThread(sharer, sendEnded);
        KytSharer_Detach(sharer);
        // The session is over and the send thread joined: the system host is free for the next sharer.
        ReleaseSystemHost(sharer);
        // Without a local close the owner is told through the close callback. With a value above 0
        // the closing started here, so the viewer gets the status instead, unless writing is
        // blocked, and the session turns Final.
        if (shared->closing <= 0) {
            KytCallback_Notify<KytSharerCloseFn>(KytSharer_Callback(sharer, KYT_SHARER_CB_CLOSE), sharer,
                                                 static_cast<KytStatus>(shared->status));
        } else {
            if (!sharer->sendBlocked)
                KytSharer_SendStatus(sharer, shared->status);
            KytSharer_TransitionToState(sharer, KYT_SHARED_STATE_FINAL);
        }
    }
    if (sendEnded)
        kyt_event_close(sendEnded);
    // This part also runs when the send thread could not be started, so a waiting owner is
    // released in that case too. The flag is set before the callback, and recvEnded comes last
    // because StopThreads waits for it.
    sharer->terminated = true;
    KytCallback_Notify<KytSharerTerminatedFn>(KytSharer_Callback(sharer, KYT_SHARER_CB_TERMINATED), sharer);
    kyt_event_set(sharer->recvEnded);
}

// Stops the receive thread (and with it the send thread): the stop event, then, when it has not ended within
// STOP_WAIT, a disconnect of the transport, which wakes every wait and send it may be blocked in. Only a joined
// thread's objects may be freed.
void StopThreads(KytSharer* sharer, bool disconnect)
{
    KytShared* shared = Shared(sharer);
    sharer->sendStop = true;
    kyt_event_set(shared->stopEvent);
    // Without a running thread only the flag and the event are set. With one, this function joins
    // it, so it must not be called from a callback running on the receive thread, which would then
    // wait for itself.
    if (!sharer->recvThread.joinable())
        return;
    if (kyt_wait_single(sharer->recvEnded, KYT_SHARER_STOP_WAIT) != KYT_WAIT_OBJECT_0) {
        KYT_LOG_W(TAG, "KytSharer_Stop timeout");
        if (!disconnect)
            KYT_LOG_W(TAG, "disconnecting the transport to end the session's threads");
        if (shared->transport)
            KytTransport_Disconnect(shared->transport);
    }
    sharer->recvThread.join();
}

void DisconnectTransport(KytSharer* sharer, bool release)
{
    KytShared* shared = Shared(sharer);
    KytTransport* transport = shared->transport;
    if (!transport)
        return;
    // The disconnect comes without taking sendLock, so a sender blocked while holding it can be
    // woken. Only the clearing of the pointer needs the lock, and the transport is freed after
    // that.
    KytTransport_Disconnect(transport);
    if (!release)
        return;
    {
        std::lock_guard guard(shared->sendLock);
        shared->transport = nullptr;
    }
    KytTransport_Free(transport);
}

} // namespace

KytCallback KytSharer_Callback(KytSharer* sharer, KytSharerCallbackIndex index)
{
    // The entry is copied and the lock released before the caller uses it, so a handler may
    // register callbacks without blocking on this lock.
    std::lock_guard guard(sharer->callbackLock);
    return sharer->callbacks[index];
}

// An unknown name gives an empty callback, the same as an entry nobody has registered.
KytCallback KytSharer_FindCallback(KytSharer* sharer, const char* name)
{
    const int index = KytCallback_IndexOf(KYT_SHARER_CALLBACKS, name);
    return index < 0 ? KytCallback{} : KytSharer_Callback(sharer, static_cast<KytSharerCallbackIndex>(index));
}

// ---- Life cycle ----

KytSharer* KytSharer_New(KytSettings* settings)
{
    if (!settings)
        return nullptr;
    auto* sharer = new (std::nothrow) KytSharer();
    if (!sharer)
        return nullptr;
    KytShared* shared = Shared(sharer);
    shared->side = 1;
    shared->settings = settings;
    sharer->channelsStateOnOpen = 0;
    shared->operations[KYT_SHARED_OPERATION_ASSOCIATE_RESPONSE] = OperationAssociateResponse;
    KytCallback_Init(sharer->callbacks, KYT_SHARER_CALLBACKS);
    sharer->recvEnded = kyt_event_create(true, false);
    if (!sharer->recvEnded || !KytShared_Init(shared)) {
        KytShared_Uninit(shared);
        if (sharer->recvEnded)
            kyt_event_close(sharer->recvEnded);
        delete sharer;
        return nullptr;
    }
    KytSurfaceManager_RegisterCallback(shared->surfaceManager, "OnSelectReq", KytSharer_OnSelectRequest, sharer);
    // The negative start value means that nobody has closed the session yet; the receive thread
    // relies on it when it settles how the session ended.
    shared->closing = -1;
    sharer->frameRate = KYT_SHARER_FRAME_RATE;
    return sharer;
}

void KytSharer_Free(KytSharer* sharer)
{
    if (!sharer)
        return;
    KytShared* shared = Shared(sharer);
    // Threads first: they use the companion, the session user id and the system-host client.
    KytSharer_Stop(sharer, true);
    // From here on no thread runs. That lets KytSharer_Disconnect release the transport and not
    // merely cut it, and the companion and user id can go without a reader left behind.
    KytSharer_FreeChannelManager(sharer);
    KytSharer_Disconnect(sharer);
    if (shared->companionFree && shared->companion)
        shared->companionFree(shared->companion);
    shared->companion = nullptr;
    std::free(sharer->sessionUserId);
    sharer->sessionUserId = nullptr;
    KytShared_Uninit(shared);
    kyt_event_close(sharer->recvEnded);
    delete sharer;
}

// Takes over the acceptor, which is freed whatever the outcome once both arguments are given; with
// a null argument nothing is consumed. On success its chain and certificate live on in the new
// transport.
int KytSharer_Accept(KytSharer* sharer, KytAcceptor* acceptor)
{
    if (!sharer || !acceptor)
        return -1;
    KytBio* chain = KytAcceptor_GetBio(acceptor);
    KytCert* cert = KytAcceptor_GetCert(acceptor);
    KytAcceptor_Clear(acceptor); // the chain and the certificate are ours from here on
    KytAcceptor_Free(acceptor);
    KytTransport* transport = KytTransport_New(KYT_TRANSPORT_FLAG_CHAIN);
    if (!transport) {
        KytBio_ChainFree(chain);
        KytCert_Free(cert);
        return -1;
    }
    // When the transport does not take the chain, the chain is still ours, so it is freed
    // separately from the transport.
    if (!chain || KytTransport_BioAccept(transport, chain) != 1) {
        KytBio_ChainFree(chain);
        KytCert_Free(cert);
        KytTransport_Free(transport);
        return KYT_SHARER_ACCEPT_REFUSED;
    }
    if (cert)
        KytTransport_SetCert(transport, cert);
    return KytSharer_SetTransport(sharer, transport);
}

// Takes ownership of the transport, frees the one held before and begins the protocol in
// Handshake. Call it before Start: the receive thread reads the transport without taking sendLock,
// so the lock here does not protect it from a swap.
int KytSharer_SetTransport(KytSharer* sharer, KytTransport* transport)
{
    if (!sharer || !transport)
        return -1;
    KytShared* shared = Shared(sharer);
    KytTransport* previous = nullptr;
    {
        std::lock_guard guard(shared->sendLock);
        previous = shared->transport;
        shared->transport = transport;
    }
    KytTransport_Free(previous);
    sharer->connectedTime = KytTime_Get();
    KytSharer_TransitionToState(sharer, KYT_SHARED_STATE_HANDSHAKE);
    return 1;
}

bool KytSharer_RegisterCallback(KytSharer* sharer, const char* name, KytCallbackFunction function, void* context)
{
    if (!sharer || !name)
        return false;
    // This name has no entry of its own to fill: it is passed to the authentication object, where
    // the handler is known as "Credentials".
    if (std::strcmp(name, "Authenticate") == 0)
        return KytAuth_RegisterCallback(Shared(sharer)->auth, "Credentials", function, context);
    std::lock_guard guard(sharer->callbackLock);
    return KytCallback_Register(sharer->callbacks, name, function, context);
}

KytShared* KytSharer_GetShared(KytSharer* sharer)
{
    return sharer ? Shared(sharer) : nullptr;
}

// ---- Running ----

int KytSharer_CheckEventHandles(KytSharer* sharer)
{
    // Runs one receive step on the caller's thread, for the time before Start. It refuses once the
    // session has terminated or when there is no transport.
    if (!sharer || sharer->terminated || !Shared(sharer)->transport)
        return -1;
    sharer->stepping = true;
    const int result = ReceiveStep(sharer);
    // The flag is cleared before the deferred start is handled, because KytSharer_Start would
    // otherwise just defer itself again. A step that failed drops the request.
    sharer->stepping = false;
    if (sharer->startDeferred) {
        sharer->startDeferred = false;
        if (result > 0 && KytSharer_Start(sharer) < 0)
            return -1;
    }
    return result;
}

int KytSharer_Activate(KytSharer* sharer)
{
    if (!sharer)
        return -1;
    KytShared* shared = Shared(sharer);
    KytSystemHostClient_SetCaptureSurfaceId(sharer->systemHost, sharer->surfaceId);
    KytChannelManager_Activate(shared->channelManager);
    // Without a handler the default of 1 lets activation succeed. The active flag is set after the
    // call, so KytSharer_IsActive still tells a handler false during a first activation.
    const int result =
        KytCallback_Call<KytSharerActivatedFn>(KytSharer_Callback(sharer, KYT_SHARER_CB_ACTIVATED), 1, sharer);
    sharer->active = true;
    return result;
}

int KytSharer_Start(KytSharer* sharer)
{
    // A thread that has ended but was not joined still counts as joinable, so a restart needs a
    // KytSharer_Stop first.
    if (!sharer || sharer->recvThread.joinable() || !Shared(sharer)->transport)
        return -1;
    if (sharer->stepping) {
        // Inside a receive step (the "Activated" handler): the step still reads the transport, so the thread
        // starts when the step is over.
        sharer->startDeferred = true;
        return 1;
    }
    KytShared* shared = Shared(sharer);
    // Both events may still be set from an earlier stop. They are reset before the thread exists;
    // otherwise it would end at once, or StopThreads would take it for finished.
    kyt_event_reset(shared->stopEvent);
    kyt_event_reset(sharer->recvEnded);
    sharer->terminated = false;
    try {
        sharer->recvThread = std::thread(KytSharer_RecvThread, sharer);
    } catch (const std::system_error&) {
        KYT_LOG_E(TAG, "the receive thread could not be started");
        return -1;
    }
    KytShared_CountConnection(shared, true);
    return 1;
}

// Stops and joins the threads but leaves the transport in place; KytSharer_Disconnect or
// KytSharer_Free releases it. Do not call it from the sharer's own callbacks on the receive
// thread, as it waits for that thread.
void KytSharer_Stop(KytSharer* sharer, bool disconnect)
{
    if (!sharer)
        return;
    StopThreads(sharer, disconnect);
    // Only now that no thread of the sharer runs.
    ReleaseSystemHost(sharer);
    KytShared_CountConnection(Shared(sharer), false);
}

void KytSharer_Disconnect(KytSharer* sharer)
{
    if (!sharer)
        return;
    KytShared* shared = Shared(sharer);
    if (!shared->transport)
        return;
    // The viewer is told first, then the pause gives the message time to leave before the
    // connection is cut. A send-blocked session skips the message but still waits.
    if (!sharer->sendBlocked)
        KytShared_SendTerminate(shared, shared->status);
    std::this_thread::sleep_for(std::chrono::milliseconds(KYT_SHARER_DISCONNECT_WAIT));
    // With its threads still running the transport is only disconnected (which wakes them); Stop or Free
    // releases it once they are joined.
    const bool threadsRunning = sharer->recvThread.joinable() && !kyt_event_is_set(sharer->recvEnded);
    DisconnectTransport(sharer, !threadsRunning);
}

void KytSharer_TransitionToState(KytSharer* sharer, uint32_t state)
{
    if (sharer)
        KytShared_TransitionToState(Shared(sharer), TAG, state);
}

int KytSharer_SendStatus(KytSharer* sharer, KytStatus status)
{
    // This path goes around WriteReply, so it needs its own test for the send block.
    if (!sharer || sharer->sendBlocked)
        return -1;
    return KytShared_SendStatus(Shared(sharer), status);
}

int KytSharer_SendAssociateResponse(KytSharer* sharer, KytStatus status)
{
    if (!sharer)
        return -1;
    KytProtoAssociateMsg msg{};
    msg.msgType = KYT_ASSOCIATE_MSG;
    msg.subtype = KYT_ASSOCIATE_RESPONSE;
    msg.status = status;
    return WriteReply(
        sharer, KYT_ASSOCIATE_MSG,
        [](KytStream* out, const void* m) {
            return KytProto_WriteAssociateMsg(out, static_cast<const KytProtoAssociateMsg*>(m));
        },
        &msg);
}

// ---- Fields ----

int KytSharer_SetCertificateFile(KytSharer* sharer, const char* path)
{
    return sharer ? ReplacePath(&Shared(sharer)->certificateFile, path) : -1;
}

int KytSharer_SetPrivateKeyFile(KytSharer* sharer, const char* path)
{
    return sharer ? ReplacePath(&Shared(sharer)->privateKeyFile, path) : -1;
}

// The id is copied, and the copy lives until the next call or KytSharer_Free; a pointer from
// GetSessionUserId is valid just as long.
int KytSharer_SetSessionUserId(KytSharer* sharer, const char* id)
{
    return sharer ? ReplacePath(&sharer->sessionUserId, id) : -1;
}

const char* KytSharer_GetSessionUserId(KytSharer* sharer)
{
    return sharer ? sharer->sessionUserId : nullptr;
}

// Takes effect in the handshake's version check, so it has to be set before the viewer's handshake
// is handled.
void KytSharer_SetUnattendedMode(KytSharer* sharer, bool unattended)
{
    if (sharer)
        sharer->unattended = unattended;
}

void KytSharer_SetChannelsStateOnOpen(KytSharer* sharer, int32_t state)
{
    if (sharer)
        sharer->channelsStateOnOpen = state;
}

void KytSharer_SetStatus(KytSharer* sharer, KytStatus status)
{
    if (sharer)
        Shared(sharer)->status = status;
}

// The companion is an object of the owner that lives as long as the sharer: KytSharer_Free passes
// it to the function after the threads have ended. Without a function it is only forgotten.
void KytSharer_SetFreeCallback(KytSharer* sharer, KytSharedCompanionFreeFn function, void* context)
{
    if (!sharer)
        return;
    Shared(sharer)->companion = context;
    Shared(sharer)->companionFree = function;
}

bool KytSharer_IsActive(KytSharer* sharer)
{
    return sharer && sharer->active;
}

bool KytSharer_IsTerminated(KytSharer* sharer)
{
    return sharer && sharer->terminated;
}

bool KytSharer_IsSendBlocked(KytSharer* sharer)
{
    return sharer && sharer->sendBlocked;
}

KytChannelInfo* KytSharer_GetChannelInfo(KytSharer* sharer)
{
    return sharer ? Shared(sharer)->channelInfo : nullptr;
}

KytChannelManager* KytSharer_GetChannelManager(KytSharer* sharer)
{
    return sharer ? Shared(sharer)->channelManager : nullptr;
}

KytSettings* KytSharer_GetSettings(KytSharer* sharer)
{
    return sharer ? Shared(sharer)->settings : nullptr;
}

uint32_t KytSharer_GetFrameRate(KytSharer* sharer)
{
    return sharer ? sharer->frameRate.load() : 0;
}

uint16_t KytSharer_GetSurfaceId(KytSharer* sharer)
{
    return sharer ? sharer->surfaceId.load() : 0;
}

uint64_t KytSharer_GetUpdateCount(KytSharer* sharer)
{
    return sharer ? sharer->updates.load() : 0;
}

KytSystemHostClient* KytSharer_GetSystemHostClient(KytSharer* sharer)
{
    return sharer ? sharer->systemHost : nullptr;
}

uint64_t KytSharer_GetConnectedTime(KytSharer* sharer)
{
    return sharer ? sharer->connectedTime.load() : 0;
}

bool KytSharer_IsPeerConnected(KytSharer* sharer)
{
    return sharer && PeerConnected(Shared(sharer));
}

std::string KytSharer_GetPeerAddress(KytSharer* sharer)
{
    return sharer ? PeerAddress(Shared(sharer)) : std::string();
}

// Only requests the close and does not join the threads; KytSharer_Stop or KytSharer_Free has to
// follow for that.
void KytSharer_Close(KytSharer* sharer, KytStatus status)
{
    if (sharer)
        KytShared_Close(Shared(sharer), status);
}

int32_t KytSharer_Closing(KytSharer* sharer)
{
    return sharer ? Shared(sharer)->closing.load() : 0;
}

uint32_t KytSharer_GetState(KytSharer* sharer)
{
    return KytShared_GetState(sharer ? Shared(sharer) : nullptr);
}

KytAuth* KytSharer_GetAuth(KytSharer* sharer)
{
    return sharer ? Shared(sharer)->auth : nullptr;
}

KytCapabilities* KytSharer_GetCapabilities(KytSharer* sharer)
{
    return sharer ? Shared(sharer)->capabilities : nullptr;
}

bool KytSharer_SetPassword(KytSharer* sharer, const char* password)
{
    return sharer && KytAuth_SetPassword(Shared(sharer)->auth, password);
}

bool KytSharer_SetUsername(KytSharer* sharer, const char* username)
{
    return sharer && KytAuth_SetUsername(Shared(sharer)->auth, username);
}

KytStatus KytSharer_GetStatus(KytSharer* sharer)
{
    return sharer ? Shared(sharer)->status.load() : 0;
}

uint32_t KytSharer_GetEventHandles(KytSharer* sharer, kyt_event* handles, uint32_t capacity)
{
    if (!sharer || !handles || capacity == 0)
        return 0;
    kyt_event all[KYT_MAXIMUM_WAIT_OBJECTS];
    // The handles are collected in a full-size array first, because CollectHandles does not know
    // the caller's capacity. With 3 handles and room for 2, the first 2 are returned, the stop
    // event leading.
    const uint32_t count = CollectHandles(sharer, all);
    const uint32_t n = std::min(count, capacity);
    std::copy(all, all + n, handles);
    return n;
}

int32_t KytSharer_GetChannelState(KytSharer* sharer, const char* name)
{
    // Before a channel manager exists the answer is -1, the same as for a null sharer.
    if (!sharer || !Shared(sharer)->channelManager)
        return -1;
    return KytChannelManager_GetChannelState(Shared(sharer)->channelManager, name);
}
