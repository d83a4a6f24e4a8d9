/*
 * Builds a chain of bio layers over one accepted socket and reports which protocol the first bytes
 * suggest. The acceptor is a plain record: SetSocket and SetCert fill it, TcpInit creates the
 * bottom layer, and TlsInit and WsInit each put a layer on top and move head to it. Detection
 * peeks through head, so what it classifies depends on the layers stacked by then. Each accept
 * call needs the matching Init first. The record frees no layer, so the caller must take head
 * before Clear or Free.
 */
#include "rtc/acceptor.h"

#include "rtc/deadline.h"
#include "rtc/owning_layer.h"
#include "rtc/tls.h"
#include "rtc/websocket.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Replaces a zero time-out in TlsAccept, so zero cannot ask for a handshake without waiting.
constexpr uint32_t DEFAULT_TLS_TIMEOUT_MS = 10000;

// Indexed by the KytProtoHint values, so the order must follow that enum.
const char* const HINT_NAMES[] = {"None", "TCP", "TLS", "KYT", "VYN", "HTTP"};

// The first four characters of the HTTP methods.
const char HTTP_METHODS[][5] = {"GET ", "HEAD", "POST", "PUT ", "PATC", "DELE", "CONN", "OPTI", "TRAC"};

using kyt_rtc_detail::NewLayerWithObject;
using kyt_rtc_detail::NewOwningLayer;

} // namespace

// There is no destructor: deleting or resetting the record leaves the layers and their objects
// alive. Each object pointer sits beside its layer so that the accept calls can reach the object
// directly.
struct KytAcceptor {
    KytSocket socket = KYT_INVALID_SOCKET;
    int value = 0;
    int hint = KYT_PROTO_HINT_NONE;
    KytBio* head = nullptr;
    KytCert* cert = nullptr;
    KytTcp* tcp = nullptr;
    KytBio* tcpLayer = nullptr;
    KytTls* tls = nullptr;
    KytBio* tlsLayer = nullptr;
    KytWebSocket* ws = nullptr;
    KytBio* wsLayer = nullptr;
};

int KytProtoHint_Detect(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3)
{
    const char bytes[4] = {static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2), static_cast<char>(b3)};
    for (const char* method : HTTP_METHODS)
        if (std::memcmp(bytes, method, 4) == 0)
            return KYT_PROTO_HINT_HTTP;
    // A TLS record header: handshake type 0x16, major version 3, minor version 0 to 3. The fourth
    // byte belongs to the record length and is ignored, so 16 03 01 02 is TLS.
    if (b0 == 0x16 && b1 == 0x03 && b2 <= 3)
        return KYT_PROTO_HINT_TLS;
    if (b0 == 'V' && b1 == 'Y' && b2 == 'N' && b3 == 0)
        return KYT_PROTO_HINT_VYN;
    // The bytes are read as a little-endian word. It needs the top bit of b3 set, the low four
    // bits of b3 clear, b2 equal to 1 and a low half of at least 40. So 28 00 01 80 becomes
    // 0x80010028 and passes, while 27 00 01 80 has a low half of 39 and fails.
    uint32_t word = b0 | (b1 << 8) | (b2 << 16) | (static_cast<uint32_t>(b3) << 24);
    if ((word & 0x80000000u) && !(word & 0x0F000000u) && b2 == 1 && (word & 0xFFFF) >= 40)
        return KYT_PROTO_HINT_KYT;
    return KYT_PROTO_HINT_NONE;
}

const char* KytProtoHint_GetName(int hint)
{
    if (hint < 0 || hint >= static_cast<int>(sizeof(HINT_NAMES) / sizeof(HINT_NAMES[0])))
        return "None";
    return HINT_NAMES[hint];
}

int KytProtoHint_SocketDetect(KytSocket socket)
{
    if (socket < 0)
        return KYT_PROTO_HINT_NONE;
    kyt_event event = kyt_event_create(true, false);
    if (!event)
        return KYT_PROTO_HINT_NONE;
    int hint = KYT_PROTO_HINT_NONE;
    if (KytSocket_WSAEventSelect(socket, event, KYT_FD_READ | KYT_FD_CLOSE) == 0) {
        KytTcp_SetOptions(socket);
        uint8_t bytes[4];
        if (KytTcp_PeekAll(socket, event, bytes, sizeof(bytes), KYT_ACCEPTOR_PEEK_MS) == 4)
            hint = KytProtoHint_Detect(bytes[0], bytes[1], bytes[2], bytes[3]);
        // Undo the selection before the event is closed, so that the socket is not left tied to a
        // closed handle.
        KytSocket_WSAEventSelect(socket, event, 0);
    }
    kyt_event_close(event);
    return hint;
}

KytAcceptor* KytAcceptor_New(int value)
{
    KytAcceptor* acceptor = new (std::nothrow) KytAcceptor;
    if (acceptor)
        acceptor->value = value;
    return acceptor;
}

void KytAcceptor_Free(KytAcceptor* acceptor)
{
    delete acceptor;
}

void KytAcceptor_Clear(KytAcceptor* acceptor)
{
    // This drops the pointers without freeing anything, and it resets the value, certificate,
    // socket and hint too.
    if (acceptor)
        *acceptor = KytAcceptor{};
}

void KytAcceptor_SetSocket(KytAcceptor* acceptor, KytSocket socket)
{
    if (acceptor)
        acceptor->socket = socket;
}

void KytAcceptor_SetCert(KytAcceptor* acceptor, KytCert* cert)
{
    if (acceptor)
        acceptor->cert = cert;
}

KytBio* KytAcceptor_GetBio(KytAcceptor* acceptor)
{
    return acceptor ? acceptor->head : nullptr;
}

KytCert* KytAcceptor_GetCert(KytAcceptor* acceptor)
{
    return acceptor ? acceptor->cert : nullptr;
}

int KytAcceptor_GetHint(KytAcceptor* acceptor)
{
    return acceptor ? acceptor->hint : KYT_PROTO_HINT_NONE;
}

bool KytAcceptor_TcpInit(KytAcceptor* acceptor)
{
    if (!acceptor || acceptor->tcpLayer || acceptor->socket < 0)
        return false;
    KytTcp* tcp = KytTcp_New();
    if (!tcp)
        return false;
    // Once this succeeds the layer owns tcp, which is why the later failure path frees the layer
    // alone.
    KytBio* layer = NewOwningLayer(&KytTcpBio_Def, tcp);
    if (!layer) {
        KytTcp_Free(tcp);
        return false;
    }
    if (KytBio_Call(layer, KYT_BIO_CTRL_SET_SOCKET, reinterpret_cast<void*>(static_cast<intptr_t>(acceptor->socket)),
                    0) != 0) {
        KytBio_Free(layer); // the socket stays the caller's
        return false;
    }
    acceptor->tcp = tcp;
    acceptor->tcpLayer = layer;
    acceptor->head = layer;
    return true;
}

// Peeks until four bytes are there, the peer fails or closes, or the detection time runs out. A peek that answers
// "not yet" (a TLS record still arriving in pieces, a client that is slow to send) is repeated within that time,
// and every peek is bounded, so a peer that sends nothing is given up on when the time runs out.
bool KytAcceptor_Detect(KytAcceptor* acceptor, uint32_t timeoutMs)
{
    if (!acceptor || !acceptor->head)
        return false;
    if (timeoutMs > KYT_ACCEPTOR_DETECT_MAX_MS)
        timeoutMs = KYT_ACCEPTOR_DETECT_MAX_MS;
    KytDeadline deadline(timeoutMs);
    uint8_t bytes[4] = {};
    int rc = 0;
    bool first = true;
    for (;;) {
        uint32_t left = deadline.Left();
        // The first pass is exempt, so a zero time-out still gets its one peek.
        if (!first && left == 0)
            break;
        // With 12000 ms and peeks that run their full time, the waits are 5000, 5000 and about
        // 2000 ms.
        uint32_t peekMs = first && timeoutMs == 0 ? KYT_ACCEPTOR_PEEK_MS : std::min(left, KYT_ACCEPTOR_PEEK_MS);
        first = false;
        rc = KytBio_Peek(acceptor->head, bytes, sizeof(bytes), peekMs);
        if (rc < 0 || rc == 4 || timeoutMs == 0)
            break;
    }
    if (rc != 4)
        return false;
    acceptor->hint = KytProtoHint_Detect(bytes[0], bytes[1], bytes[2], bytes[3]);
    return true;
}

bool KytAcceptor_TlsInit(KytAcceptor* acceptor)
{
    // Call this before WsInit: the new layer is linked straight to the Tcp layer and becomes head,
    // so a layer already above Tcp would drop out of the chain.
    if (!acceptor || !acceptor->tcpLayer || acceptor->tlsLayer)
        return false;
    KytTls* tls = nullptr;
    KytBio* layer = NewLayerWithObject(&KytTlsBio_Def, KytTls_New, KytTls_Free, &tls);
    if (!layer)
        return false;
    if (acceptor->cert)
        KytBio_Call(layer, KYT_BIO_CTRL_SET_CERT, acceptor->cert, 0);
    KytBio_SetNext(layer, acceptor->tcpLayer);
    acceptor->tls = tls;
    acceptor->tlsLayer = layer;
    acceptor->head = layer;
    return true;
}

int KytAcceptor_TlsAccept(KytAcceptor* acceptor, uint32_t timeoutMs, kyt_event cancel)
{
    if (!acceptor || !acceptor->tls)
        return -1;
    return KytTls_Accept(acceptor->tls, timeoutMs == 0 ? DEFAULT_TLS_TIMEOUT_MS : timeoutMs, cancel);
}

bool KytAcceptor_WsInit(KytAcceptor* acceptor)
{
    if (!acceptor || !acceptor->head || acceptor->wsLayer)
        return false;
    KytWebSocket* ws = nullptr;
    KytBio* layer = NewLayerWithObject(&KytWebSocketBio_Def, KytWebSocket_New, KytWebSocket_Free, &ws);
    if (!layer)
        return false;
    // Linking to head, not to the Tcp layer, puts the WebSocket over Tls when that exists and over
    // plain Tcp otherwise.
    KytBio_SetNext(layer, acceptor->head);
    acceptor->ws = ws;
    acceptor->wsLayer = layer;
    acceptor->head = layer;
    return true;
}

int KytAcceptor_WsAccept(KytAcceptor* acceptor)
{
    if (!acceptor || !acceptor->ws || !acceptor->wsLayer || !KytBio_GetNext(acceptor->wsLayer))
        return -1;
    // The upgrade exchange runs on the layer below, because WebSocket framing starts only after
    // it.
    return KytWebSocket_BioAccept(acceptor->ws, KytBio_GetNext(acceptor->wsLayer));
}
