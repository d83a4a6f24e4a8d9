// The connecting half of the viewer session: a target text becomes a transport to the sharer, directly over TCP,
// TLS or WebSocket or through the broker; the sharer's certificate is checked, the HANDSHAKE is sent and the session
// is left in Handshake. Everything runs on the caller's (connect) thread.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "utils/app.h"
#include "core/proto_control.h"
#include "core/settings.h"
#include "core/status.h"
#include "rtc/certstore.h"
#include "rtc/resolver.h"
#include "rtc/tcp.h"
#include "rtc/tls.h"
#include "rtc/transport.h"
#include "rtc/websocket.h"
#include "session/broker.h"
#include "session/sharee_internal.h"
#include "utils/env.h"
#include "utils/log.h"
#include "utils/string.h"
#include "utils/timer.h"
#include "utils/url.h"

namespace {

constexpr const char* TAG = KYT_SHAREE_TAG;
// This fixed limit covers the TLS handshake on a brokered transport and takes the place of what is
// left of the caller's timeout, so a brokered connect can outlast the time asked for by up to
// about ten seconds.
constexpr uint32_t BROKERED_TLS_TIMEOUT = 10000; // ms

KytShared* Shared(KytSharee* sharee)
{
    return &sharee->shared;
}

// Clamps the remaining time at zero, because a negative value cast to uint32_t would become a huge
// timeout: -5 would turn into 4294967291.
uint32_t TimeLeft(KytTimer* timer)
{
    const int32_t left = KytTimer_GetTimeout(timer, 0);
    return left < 0 ? 0 : static_cast<uint32_t>(left);
}

void SetStatus(KytSharee* sharee, KytStatus status)
{
    Shared(sharee)->status = status;
}

// Hands a transport over to the session; one held before is freed.
void AdoptTransport(KytSharee* sharee, KytTransport* transport)
{
    KytTransport* old = nullptr;
    {
        std::lock_guard guard(Shared(sharee)->sendLock);
        old = Shared(sharee)->transport;
        Shared(sharee)->transport = transport;
    }
    KytTransport_Free(old);
}

// Builds a connected transport and returns 1 with *out set, or 0 or a negative code with *out
// null. Of the session it changes only the status; the caller owns *out, and each failing path
// frees what was built so far.
int KytSharee_CreateTransport(KytSharee* sharee, const char* host, int port, uint32_t timeoutMs, kyt_event cancel,
                              KytTransport** out)
{
    *out = nullptr;
    if (!host || !*host) {
        SetStatus(sharee, KSTATUS_CONNECT_UNRESOLVED);
        return -1;
    }
    const bool tls = KytSettings_GetEncryptionEnabled(Shared(sharee)->settings);
    const bool websocket = KytEnv_GetBoolValue(KYT_WEBSOCKET_TRANSPORT_ENV, false);
    const uint32_t flags = (tls ? KYT_TRANSPORT_FLAG_TLS : 0) | (websocket ? KYT_TRANSPORT_FLAG_WEBSOCKET : 0);
    KytTransport* transport = KytTransport_New(flags);
    if (!transport)
        return -1;

    if (websocket) {
        KytBio* layer = KytTransport_GetBio(transport, KYT_BIO_TYPE_WEBSOCKET);
        auto* ws = layer ? static_cast<KytWebSocket*>(KytBio_GetContext(layer)) : nullptr;
        if (!ws) {
            KytTransport_Free(transport);
            return -1;
        }
        // The WebSocket layer gets the certificate callback directly, with the sharee packed into
        // the integer argument. It has to be set before the open, since this path returns without
        // the TlsConnect step used for TCP.
        KytBio_Call(layer, KYT_BIO_CTRL_SET_VERIFY_CALLBACK, reinterpret_cast<void*>(&KytSharee_VerifyCertificate),
                    reinterpret_cast<intptr_t>(sharee));
        char url[KYT_URL_MAX_LENGTH];
        std::snprintf(url, sizeof(url), "%s://%s:%d", tls ? "wss" : "ws", host, port);
        KYT_LOG_D(TAG, "opening %s", url);
        const int opened = KytWebSocket_Open(ws, url, timeoutMs, cancel);
        if (opened <= 0) {
            if (opened < 0 && !kyt_event_is_set(cancel))
                SetStatus(sharee, KSTATUS_CONNECT_UNREACHABLE);
            KytTransport_Free(transport);
            return opened < 0 ? -1 : 0;
        }
        *out = transport;
        return 1;
    }

    KytTransport_RegisterCallback(transport, KYT_TLS_CALLBACK_VERIFY, KytSharee_VerifyCertificate, sharee);
    KytSocket socket = KYT_INVALID_SOCKET;
    KytTcpFailure failure = KytTcpFailure::None;
    const int connected = KytTcp_ConnectResolveEx(&socket, host, port, timeoutMs, cancel, &failure);
    if (connected == 0) {
        KytTransport_Free(transport);
        return 0;
    }
    if (connected < 0) {
        KytTransport_Free(transport);
        // The failure becomes a status only when the caller did not cancel, with unreachable as
        // the fallback for causes not named here. The connect code itself is returned unchanged.
        if (!kyt_event_is_set(cancel)) {
            if (connected == KYT_SHAREE_CONNECT_LOOPBACK)
                SetStatus(sharee, KSTATUS_CONNECT_LOOPBACK);
            else if (failure == KytTcpFailure::Unresolved)
                SetStatus(sharee, KSTATUS_CONNECT_UNRESOLVED);
            else if (failure == KytTcpFailure::Refused)
                SetStatus(sharee, KSTATUS_CONNECT_REFUSED);
            else
                SetStatus(sharee, KSTATUS_CONNECT_UNREACHABLE);
            KYT_LOG_I(TAG, "connecting to %s:%d failed: %s", host, port,
                      KytStatus_GetName(Shared(sharee)->status));
        }
        return connected;
    }
    KytBio* tcp = KytTransport_GetBio(transport, KYT_BIO_TYPE_TCP);
    // Until the TCP layer has taken the socket it belongs to this function, so this path closes it
    // by hand; the later failures free the transport alone.
    if (!tcp ||
        KytBio_Call(tcp, KYT_BIO_CTRL_SET_SOCKET, reinterpret_cast<void*>(static_cast<intptr_t>(socket)), 0) < 0) {
        ::close(socket);
        KytTransport_Free(transport);
        return -1;
    }
    if (KytBio* tlsLayer = tls ? KytTransport_GetBio(transport, KYT_BIO_TYPE_TLS) : nullptr)
        KytBio_Call(tlsLayer, KYT_BIO_CTRL_SET_SERVER_NAME, const_cast<char*>(host), 0);
    // This runs for unencrypted transports too, so a positive result is needed there as well
    // before the transport is handed out.
    const int secured = KytTransport_TlsConnect(transport, timeoutMs, cancel);
    // A certificate refused by the verdict has set its own status already.
    if ((secured == KYT_TLS_HANDSHAKE_FAILURE || secured == KYT_TLS_SETUP_FAILURE) &&
        Shared(sharee)->status != KSTATUS_SECURITY_TLS_SERVER_CERT)
        SetStatus(sharee, KSTATUS_SECURITY_TLS_HANDSHAKE);
    if (secured <= 0) {
        KytTransport_Free(transport);
        return secured < 0 ? -1 : 0;
    }
    *out = transport;
    return 1;
}

// Waits for the broker client, initiates a session to the id, takes over its transport, secures it
// and sends the handshake. Unlike CreateTransport it adopts the transport itself, and it passes
// KYT_VAZ_PEER_NOT_FOUND through unchanged for the fallback in ConnectUrlEx.
int KytSharee_ConnectVaz(KytSharee* sharee, const char* id, uint32_t timeoutMs, kyt_event cancel)
{
    const KytShareeBroker* broker = KytShareeBroker_Get();
    KytTimer timer;
    // One timer covers both the wait and the initiation: with 8000 ms allowed and 3000 ms spent
    // waiting, the initiation gets about 5000 ms.
    KytTimer_Create(&timer, static_cast<int32_t>(timeoutMs), 0);
    KytTimer_Start(&timer, 0);
    KytVazSession* session = broker->sessionNew(sharee->vaz);
    KytVaz* vaz = session ? broker->sessionGetVaz(session) : nullptr;
    int result = -1;
    if (session && vaz) {
        result = broker->vazWait(vaz, TimeLeft(&timer), cancel);
        if (result > 0) {
            result = broker->sessionInitiate(session, id, TimeLeft(&timer), cancel);
            if (result == KYT_VAZ_LOOPBACK)
                SetStatus(sharee, KSTATUS_CONNECT_LOOPBACK);
            else if (result == KYT_VAZ_UNAUTHORIZED)
                SetStatus(sharee, KSTATUS_CONNECT_UNAUTHORIZED);
            else if (result == KYT_VAZ_FORBIDDEN)
                SetStatus(sharee, KSTATUS_CONNECT_FORBIDDEN);
        }
        if (result > 0) {
            KytTransport* transport = broker->sessionGetTransport(session);
            if (!transport) {
                result = -1;
            } else {
                // The peer id and its text are filled in before TLS starts, because
                // KytSharee_VerifyCertificate looks the certificate up under them during the
                // handshake.
                broker->sessionGetTargetPeerId(session, &sharee->targetPeerId);
                KytGuid_BinToStr(&sharee->targetPeerId, sharee->targetPeerIdText, 0);
                sharee->vazServerVersion = broker->vazGetVersion(vaz);
                sharee->vazVersion = broker->sessionGetVersion(session);
                sharee->vynVersion = broker->sessionGetVynVersion(session);
                // From here on the sharee owns the transport, so the failures below return without
                // freeing it.
                AdoptTransport(sharee, transport);
                KytTransport_RegisterCallback(transport, KYT_TLS_CALLBACK_VERIFY, KytSharee_VerifyCertificate, sharee);
                // Nothing sets this event, so the handshake ends by its own outcome or by its time
                // limit; the caller's cancel event takes no part in it.
                kyt_event own = kyt_event_create(true, false);
                const int secured = KytTransport_TlsConnect(transport, BROKERED_TLS_TIMEOUT, own);
                if (own)
                    kyt_event_close(own);
                if (secured == KYT_TLS_HANDSHAKE_FAILURE || secured == KYT_TLS_SETUP_FAILURE) {
                    if (Shared(sharee)->status != KSTATUS_SECURITY_TLS_SERVER_CERT)
                        SetStatus(sharee, KSTATUS_SECURITY_TLS_HANDSHAKE);
                    result = -1;
                } else if (secured < 0) {
                    result = -1;
                } else if (secured == 0) {
                    result = 0;
                } else if (KytSharee_SendHandshake(sharee) < 0) {
                    result = -1;
                } else {
                    KytSharee_TransitionToState(sharee, KYT_SHARED_STATE_HANDSHAKE);
                    result = 1;
                }
            }
        }
    }
    if (session) {
        broker->sessionRelease(session);
        broker->sessionFree(session);
    }
    return result;
}

} // namespace

int KytSharee_ConnectUrl(KytSharee* sharee, const char* target, uint32_t timeoutMs, kyt_event cancel)
{
    return KytSharee_ConnectUrlEx(sharee, target, true, timeoutMs, cancel);
}

// Chooses the route from the target text. "host:4000" connects directly; "123456789", with no port
// and not an address, asks the broker first if that is allowed and goes to KYT_SHAREE_DEFAULT_PORT
// only when the peer is not found; an address without a port goes straight to the default port.
int KytSharee_ConnectUrlEx(KytSharee* sharee, const char* target, bool brokerAllowed, uint32_t timeoutMs,
                           kyt_event cancel)
{
    if (!sharee || !target)
        return -1;
    KytUrl url{};
    // Port 0 has to be accepted here, as it is the value that selects the broker or the default
    // port below.
    if (KytUrl_Split(target, &url, KYT_URL_NO_SCHEME | KYT_URL_ALLOW_ZERO_PORT) != 1) {
        KYT_LOG_W(TAG, "connection target \"%s\" is not a host or id", target);
        return -1;
    }
    sharee->startTime = KytUnixTime_Get();
    // Stored before connecting because the certificate check uses this text as a lookup key; a
    // text longer than the field is cut.
    std::snprintf(sharee->connectUrl, sizeof(sharee->connectUrl), "%s", target);
    KytTimer timer;
    KytTimer_Create(&timer, static_cast<int32_t>(timeoutMs), 0);
    KytTimer_Start(&timer, 0);
    int port = url.port;
    if (port == 0) {
        if (!KytTransport_IsAddress(url.host) && brokerAllowed) {
            const int brokered = KytSharee_ConnectVaz(sharee, url.host, TimeLeft(&timer), cancel);
            // Only an unknown peer falls through to the direct attempt, which then gets the time
            // left over; a refusal, a cancel or a success is returned as it is.
            if (brokered != KYT_VAZ_PEER_NOT_FOUND) {
                sharee->connectTime = KytTimer_GetElapsed(&timer, 0);
                KytUrl_Free(&url);
                return brokered;
            }
        }
        KYT_LOG_I(TAG, "Attempt local connection");
        port = KYT_SHAREE_DEFAULT_PORT;
    }
    const int result = KytSharee_Connect(sharee, url.host, port, TimeLeft(&timer), cancel);
    sharee->connectTime = KytTimer_GetElapsed(&timer, 0);
    KytUrl_Free(&url);
    return result;
}

// Makes the direct connection and starts the protocol on it. The loopback callback is asked first,
// so a refused target never opens a socket; with no callback registered the default of false lets
// the connection go on.
int KytSharee_Connect(KytSharee* sharee, const char* host, int port, uint32_t timeoutMs, kyt_event cancel)
{
    if (!sharee)
        return -1;
    const KytCallback loopback = KytSharee_Callback(sharee, KYT_SHAREE_CB_IS_CONNECTION_LOOPBACK);
    if (KytCallback_Call<KytShareeIsLoopbackFn>(loopback, false, sharee, host ? host : "", port)) {
        KYT_LOG_I(TAG, "connection to %s:%d refused: it leads back to this machine", host ? host : "", port);
        return KYT_SHAREE_CONNECT_LOOPBACK;
    }
    KytTransport* transport = nullptr;
    const int created = KytSharee_CreateTransport(sharee, host, port, timeoutMs, cancel, &transport);
    if (created <= 0)
        return created;
    // The transport is adopted before the handshake is sent, because SendHandshake writes through
    // the session and not through a transport passed to it. If the write fails, the transport
    // stays with the session.
    AdoptTransport(sharee, transport);
    if (KytSharee_SendHandshake(sharee) < 0)
        return -1;
    KytSharee_TransitionToState(sharee, KYT_SHARED_STATE_HANDSHAKE);
    return 1;
}

// Gives the session a transport made elsewhere and takes ownership on success. It refuses when one
// is already held, whereas Connect replaces it, and it neither sends the handshake nor changes the
// state.
int KytSharee_SetTransport(KytSharee* sharee, KytTransport* transport)
{
    if (!sharee || !transport || Shared(sharee)->transport)
        return -1;
    AdoptTransport(sharee, transport);
    return 1;
}

int KytSharee_SendHandshake(KytSharee* sharee)
{
    if (!sharee)
        return -1;
    KytProtoHandshakeMsg msg{};
    KytProto_InitHandshakeMsg(&msg, 0, 0);
    KytProto_TraceHandshakeMsg(&msg, false);
    return KytShared_WriteMsg(
        Shared(sharee), KYT_HANDSHAKE_MSG,
        [](KytStream* s, const void* m) {
            return KytProto_WriteHandshakeMsg(s, static_cast<const KytProtoHandshakeMsg*>(m));
        },
        &msg);
}

int KytSharee_VerifyCertificate(void* user, KytCert* peer, const char* /*serverName*/, const char* /*hostName*/,
                                uint32_t* flags, void* /*reserved*/)
{
    auto* sharee = static_cast<KytSharee*>(user);
    if (!sharee || !peer)
        return -1;
    KytApp* app = Shared(sharee)->app;
    KytCertStore* store = KytCertStore_Get(app ? KytApp_GetKnownHostsFile(app) : nullptr);
    int verdict = 0;
    if (store) {
        // A brokered peer is looked up by its id first and by the connect text if that does not
        // match; with a nil id only the connect text is tried. A VerifyCert result of 0 counts as
        // a match.
        if (!KytGuid_IsNil(&sharee->targetPeerId) &&
            KytCertStore_VerifyCert(store, peer, sharee->targetPeerIdText) == 0)
            verdict = 1;
        else if (KytCertStore_VerifyCert(store, peer, sharee->connectUrl) == 0)
            verdict = 1;
        KytCertStore_Release();
    }
    if (verdict == 1)
        return 1;
    const KytCallback ask = KytSharee_Callback(sharee, KYT_SHAREE_CB_VERIFY_CERTIFICATE);
    if (!ask.function) {
        KYT_LOG_W(TAG, "the certificate of %s is not trusted and nobody was asked", sharee->connectUrl);
        return -1;
    }
    // A verdict of 0 would read as a cancelled handshake: every verdict but acceptance refuses the peer.
    const int answer = KytCallback_Call<KytShareeVerifyCertificateFn>(ask, -1, sharee, peer, flags ? *flags : 0u, 0);
    // A positive answer is passed on as it came, so 2 stays 2, while 0 and negative answers become
    // -1 and set the certificate status that the connecting code then leaves in place.
    if (answer <= 0) {
        KYT_LOG_I(TAG, "the certificate of %s was not accepted", sharee->connectUrl);
        SetStatus(sharee, KSTATUS_SECURITY_TLS_SERVER_CERT);
    }
    return answer > 0 ? answer : -1;
}

// The sharee holds a reference of its own to the broker client, which ConnectVaz uses to create
// sessions; passing null only drops the one held.
void KytSharee_SetVaz(KytSharee* sharee, KytVaz* vaz)
{
    if (!sharee)
        return;
    const KytShareeBroker* broker = KytShareeBroker_Get();
    if (sharee->vaz)
        broker->vazRelease(sharee->vaz);
    sharee->vaz = vaz;
    if (vaz)
        broker->vazAddRef(vaz);
}

const char* KytSharee_GetConnectUrl(KytSharee* sharee)
{
    return sharee ? sharee->connectUrl : nullptr;
}

uint64_t KytSharee_GetStartTime(KytSharee* sharee)
{
    return sharee ? sharee->startTime : 0;
}

// This value and the two versions below are filled by a brokered connection; a direct one leaves
// them as they were, 0 at first.
uint32_t KytSharee_GetVazServerVersion(KytSharee* sharee)
{
    return sharee ? sharee->vazServerVersion : 0;
}

uint32_t KytSharee_GetVazVersion(KytSharee* sharee)
{
    return sharee ? sharee->vazVersion : 0;
}

uint32_t KytSharee_GetVynVersion(KytSharee* sharee)
{
    return sharee ? sharee->vynVersion : 0;
}

// Milliseconds spent in ConnectUrlEx, including a broker attempt that came before a direct one; a
// failed connection attempt stores it too.
uint32_t KytSharee_GetConnectTime(KytSharee* sharee)
{
    return sharee ? sharee->connectTime : 0;
}

KytCert* KytSharee_GetPeerCertificate(KytSharee* sharee)
{
    if (!sharee)
        return nullptr;
    KytTransport* transport = Shared(sharee)->transport; // changed only on the owner's thread
    return transport ? KytTransport_GetCert(transport) : nullptr;
}

int KytSharee_GetConnectionInfo(KytSharee* sharee, char* buffer, size_t size)
{
    if (!sharee || !buffer || size == 0)
        return 0;
    const int written = std::snprintf(buffer, size, "%s (%d.%d.%d) | Vaz v%d Vyn v%d | %.2fs", sharee->connectUrl,
                                      sharee->peerVersionMajor, sharee->peerVersionMinor, sharee->peerVersionPatch,
                                      static_cast<int>(sharee->vazVersion), static_cast<int>(sharee->vynVersion),
                                      sharee->connectTime / 1000.0);
    if (written < 0)
        return 0;
    // The formatter returns the length the whole text would need, so the result is clamped to what
    // fits: 40 characters into a buffer of 16 give 15, not counting the terminator.
    return static_cast<int>(std::min<size_t>(static_cast<size_t>(written), size - 1));
}
