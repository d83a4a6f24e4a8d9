/*
 * Dials the router and carries RPC bytes over one of two connection types behind a single set of
 * calls. A transport starts empty; the certificate check has to be stored before the connect,
 * because it is handed to the lower layers only while dialling. Connecting normalises the URL,
 * lets the resulting scheme pick the kind, and creates either the stream or the WebSocket with its
 * receive buffer. From then on the kind steers each data call to that connection. Reading goes in
 * steps: wait for a byte count, view the bytes in place, then consume them so that the next
 * message moves to the front.
 */
#include "rpc/zorv_transport.h"

#include "rtc/bio.h"
#include "rtc/tcp.h"
#include "rtc/transport.h"
#include "rtc/websocket.h"
#include "utils/bipbuffer.h"
#include "utils/log.h"
#include "utils/timer.h"
#include "utils/url.h"

#include <strings.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr const char* TAG = "ZorvTransport";

// Frees the texts of a split URL when it leaves scope.
struct SplitUrl {
    // The zeroed start matters because the destructor also runs when the split failed and may have
    // filled in nothing.
    KytUrl url{};
    ~SplitUrl() { KytUrl_Free(&url); }
};

} // namespace

// The kind decides which pointers count: stream alone, or ws together with receive. A fresh
// transport has the stream kind with a NULL stream, so the data calls treat it as not connected.
struct ZorvTransport {
    int kind = ZORV_TRANSPORT_KIND_STREAM;
    bool secure = false;
    std::string host;
    std::string url;
    int32_t port = 0;
    KytBipBuffer* receive = nullptr; // WebSocket kind
    KytTransport* stream = nullptr;  // stream kind
    KytWebSocket* ws = nullptr;      // WebSocket kind
    KytTlsVerifyFn verify = nullptr;
    void* verifyContext = nullptr;
};

int ZorvTransport_NormalizeUrl(const char* text, ZorvTransportUrl* out)
{
    if (!out)
        return -1;
    *out = ZorvTransportUrl{};
    if (!text)
        return -1;
    SplitUrl split;
    if (KytUrl_Split(text, &split.url, KYT_URL_ALLOW_ZERO_PORT) < 0 || !split.url.scheme || !split.url.host)
        return -1;
    KytUrl& url = split.url;
    const char* scheme = url.scheme;
    if (strcasecmp(scheme, "https") == 0)
        scheme = "wss";
    else if (strcasecmp(scheme, "http") == 0)
        scheme = "ws";
    // The split takes a default port only for a lower-case scheme; the mapped one has its default too.
    int32_t port = url.port != 0 ? url.port : KytUrl_GetDefaultPort(scheme);
    // Only borrows its texts: the scheme may be a literal, so this record must never go to
    // KytUrl_Free. The NULL last member leaves out the query.
    const KytUrl rebuilt{const_cast<char*>(scheme), url.host, port, url.path, nullptr};
    char* made = nullptr;
    if (KytUrl_Make(&rebuilt, &made) < 0)
        return -1;
    out->scheme = scheme;
    out->host = url.host;
    out->port = port;
    out->url = made;
    std::free(made);
    return 1;
}

// The comparison is exact, and "http" and "https" count as unknown here; they have to pass through
// ZorvTransport_NormalizeUrl first to be dialled as WebSockets.
int ZorvTransport_SchemeKind(const char* scheme, bool* secure)
{
    bool tls = false;
    int kind = ZORV_TRANSPORT_KIND_STREAM;
    if (scheme && std::strcmp(scheme, "tls") == 0) {
        tls = true;
    } else if (scheme && std::strcmp(scheme, "ws") == 0) {
        kind = ZORV_TRANSPORT_KIND_WEBSOCKET;
    } else if (scheme && std::strcmp(scheme, "wss") == 0) {
        kind = ZORV_TRANSPORT_KIND_WEBSOCKET;
        tls = true;
    }
    if (secure)
        *secure = tls;
    return kind;
}

ZorvTransport* ZorvTransport_New()
{
    return new (std::nothrow) ZorvTransport;
}

void ZorvTransport_Free(ZorvTransport* transport)
{
    if (!transport)
        return;
    // A transport dials one kind only, so at least one of stream and ws is NULL here.
    KytTransport_Free(transport->stream);
    KytWebSocket_Free(transport->ws);
    KytBipBuffer_Free(transport->receive);
    delete transport;
}

bool ZorvTransport_SetCallback(ZorvTransport* transport, int option, KytTlsVerifyFn function, void* context)
{
    if (!transport || option != ZORV_TRANSPORT_OPTION_VERIFY)
        return false;
    transport->verify = function;
    // Clearing the function drops its context too, so no stale pointer is kept.
    transport->verifyContext = function ? context : nullptr;
    return true;
}

namespace {

int ConnectStream(ZorvTransport* transport, uint32_t timeoutMs, kyt_event cancel)
{
    transport->stream = KytTransport_New(transport->secure ? KYT_TRANSPORT_FLAG_TLS : 0);
    if (!transport->stream)
        return -1;
    KytBio* tcp = KytTransport_GetBio(transport->stream, KYT_BIO_TYPE_TCP);
    if (!tcp)
        return -1;
    // Registered before the handshake below, which is when the router's certificate arrives.
    if (transport->verify)
        KytTransport_RegisterCallback(transport->stream, KYT_TLS_CALLBACK_VERIFY, transport->verify,
                                      transport->verifyContext);
    KytSocket socket = KYT_INVALID_SOCKET;
    const int connected = KytTcp_ConnectResolve(&socket, transport->host.c_str(), transport->port, timeoutMs, cancel);
    // Passes 0 (cancelled or out of time) and negative results on unchanged, so the caller can
    // still tell them apart.
    if (connected <= 0)
        return connected;
    // Until the TCP layer has accepted the socket it belongs to this function, which is why the
    // failure path closes it here.
    if (KytBio_Call(tcp, KYT_BIO_CTRL_SET_SOCKET, reinterpret_cast<void*>(static_cast<intptr_t>(socket)), 0) < 0) {
        ::close(socket);
        return -1;
    }
    if (!transport->secure)
        return connected;
    // The name goes into the first message of the TLS handshake, so it has to be set before the
    // TLS connect.
    if (KytBio* tls = KytTransport_GetBio(transport->stream, KYT_BIO_TYPE_TLS))
        KytBio_Call(tls, KYT_BIO_CTRL_SET_SERVER_NAME, const_cast<char*>(transport->host.c_str()), 0);
    // The handshake gets the full timeoutMs anew, not what the TCP connect left of it.
    return KytTransport_TlsConnect(transport->stream, timeoutMs, cancel);
}

int ConnectWebSocket(ZorvTransport* transport, uint32_t timeoutMs, kyt_event cancel)
{
    transport->ws = KytWebSocket_New();
    transport->receive = KytBipBuffer_New(ZORV_TRANSPORT_WS_BUFFER_SIZE, true);
    // Whichever of the two was created stays in the transport and is released by
    // ZorvTransport_Free.
    if (!transport->ws || !transport->receive)
        return -1;
    if (transport->verify)
        KytWebSocket_BioCall(transport->ws, KYT_BIO_CTRL_SET_VERIFY_CALLBACK, reinterpret_cast<void*>(transport->verify),
                             reinterpret_cast<intptr_t>(transport->verifyContext));
    // Takes the whole URL, so the WebSocket layer reads "ws" or "wss" from it; the secure flag is
    // not passed on.
    return KytWebSocket_Open(transport->ws, transport->url.c_str(), timeoutMs, cancel);
}

// The connection a dial made, for the calls that need one.
bool Connected(const ZorvTransport* transport)
{
    // The WebSocket kind needs both objects, since a dial may have created only one of them.
    return transport && (transport->kind == ZORV_TRANSPORT_KIND_WEBSOCKET ? transport->ws && transport->receive
                                                                          : transport->stream != nullptr);
}

// Reads WebSocket frames into the receive buffer until count bytes are held (see the header).
int WaitWebSocket(ZorvTransport* transport, size_t count, uint32_t timeoutMs)
{
    KytBipBuffer* buffer = transport->receive;
    if (KytBipBuffer_UsedSize(buffer) >= count)
        return 1;
    // Room for the whole message first, so that a message larger than the buffer is received whole.
    if (!KytBipBuffer_WriteReserve(buffer, count)) {
        KYT_LOG_E(TAG, "failed to reserve bip buffer write area");
        return -1;
    }
    // Gives the reservation back without adding bytes; it served only to make the buffer large
    // enough.
    KytBipBuffer_WriteCommit(buffer, 0);
    const uint64_t start = KytTime_Get();
    while (KytBipBuffer_UsedSize(buffer) < count) {
        size_t room = 0;
        // Asks for the full buffer size but works with whatever room is reported, so one read may
        // bring in more than count bytes. The surplus stays buffered for the next message.
        uint8_t* area = KytBipBuffer_WriteTryReserve(buffer, KytBipBuffer_BufferSize(buffer), &room);
        if (!area || room == 0)
            return -1;
        uint32_t flags = 0;
        const uint32_t size = room > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(room);
        const int received = KytWebSocket_Recv(transport->ws, area, size, &flags);
        if (received < 0) {
            KytBipBuffer_WriteCommit(buffer, 0);
            return -1;
        }
        KytBipBuffer_WriteCommit(buffer, static_cast<size_t>(received));
        if (received > 0)
            continue; // more may be readable at once
        // The clock is checked only once nothing more is readable, so a timeout of 0 still
        // collects the bytes that are already there.
        const uint64_t elapsed = KytTime_Get() - start;
        if (elapsed >= timeoutMs)
            return 0;
        kyt_event handles[KYT_WEBSOCKET_EVENT_HANDLES];
        // Only the socket's handles are waited on. The buffer's own data event is left out, as it
        // may already hold some bytes, though fewer than count.
        const int n = KytWebSocket_GetEventHandles(transport->ws, handles);
        if (n <= 0 || n > static_cast<int>(KYT_MAXIMUM_WAIT_OBJECTS))
            return -1;
        // The subtraction cannot wrap, because elapsed is below timeoutMs here: with 1000 allowed
        // and 300 gone, it waits 700. After a wake-up the loop reads again, since a signal does
        // not promise that count bytes have come.
        const uint32_t waited =
            kyt_wait_multi(static_cast<uint32_t>(n), handles, false, timeoutMs - static_cast<uint32_t>(elapsed));
        if (waited == KYT_WAIT_TIMEOUT)
            return 0;
        if (waited == KYT_WAIT_FAILED)
            return -1;
    }
    return 1;
}

} // namespace

int ZorvTransport_Connect(ZorvTransport* transport, const char* url, uint32_t timeoutMs, kyt_event cancel)
{
    // The pointers stay set after a failed dial, so trying again takes a new transport. A URL that
    // fails to normalise creates neither, and another connect may follow.
    if (!transport || !url || transport->stream || transport->ws)
        return -1;
    ZorvTransportUrl normalized;
    if (ZorvTransport_NormalizeUrl(url, &normalized) < 0)
        return -1;
    transport->kind = ZorvTransport_SchemeKind(normalized.scheme.c_str(), &transport->secure);
    transport->host = normalized.host;
    transport->port = normalized.port;
    transport->url = normalized.url;
    KYT_LOG_D(TAG, "dialling %s", transport->url.c_str());
    return transport->kind == ZORV_TRANSPORT_KIND_WEBSOCKET ? ConnectWebSocket(transport, timeoutMs, cancel)
                                                           : ConnectStream(transport, timeoutMs, cancel);
}

int ZorvTransport_Send(ZorvTransport* transport, const void* data, uint32_t size)
{
    if (!Connected(transport))
        return -1;
    if (transport->kind == ZORV_TRANSPORT_KIND_WEBSOCKET)
        return KytWebSocket_Send(transport->ws, data, size, KYT_WEBSOCKET_FLAG_BINARY | KYT_WEBSOCKET_FLAG_FINAL);
    return KytTransport_Send(transport->stream, data, size);
}

int ZorvTransport_WaitData(ZorvTransport* transport, size_t count, uint32_t timeoutMs)
{
    // Checked ahead of both kinds, before any buffer can grow: 16777280 bytes are still accepted,
    // 16777281 are not.
    if (!Connected(transport) || count > ZORV_TRANSPORT_MAX_MESSAGE_SIZE)
        return -1;
    if (transport->kind == ZORV_TRANSPORT_KIND_WEBSOCKET)
        return WaitWebSocket(transport, count, timeoutMs);
    return KytTransport_WaitData(transport->stream, count, timeoutMs);
}

uint8_t* ZorvTransport_ViewData(ZorvTransport* transport, size_t count)
{
    if (!Connected(transport))
        return nullptr;
    if (transport->kind == ZORV_TRANSPORT_KIND_WEBSOCKET)
        return KytBipBuffer_ReadReserve(transport->receive, count);
    return KytTransport_ViewData(transport->stream, count);
}

int ZorvTransport_SeekData(ZorvTransport* transport, size_t count)
{
    if (!Connected(transport))
        return 0;
    if (transport->kind == ZORV_TRANSPORT_KIND_WEBSOCKET) {
        // All or nothing: asking for more than is buffered consumes no byte.
        if (KytBipBuffer_UsedSize(transport->receive) < count)
            return 0;
        return KytBipBuffer_ReadCommit(transport->receive, count) ? 1 : 0;
    }
    return KytTransport_SeekData(transport->stream, count);
}

int ZorvTransport_GetEventHandles(ZorvTransport* transport, kyt_event* handles)
{
    if (!Connected(transport))
        return 0;
    if (transport->kind != ZORV_TRANSPORT_KIND_WEBSOCKET)
        return KytTransport_GetEventHandles(transport->stream, handles);
    if (!handles)
        return 1 + KytWebSocket_GetEventHandles(transport->ws, nullptr);
    // The buffer's event comes first because one read can bring in several messages; the rest then
    // sit in the buffer, where the socket's handles would not report them.
    handles[0] = KytBipBuffer_Event(transport->receive);
    return 1 + KytWebSocket_GetEventHandles(transport->ws, handles + 1);
}

int ZorvTransport_GetKind(const ZorvTransport* transport)
{
    return transport ? transport->kind : ZORV_TRANSPORT_KIND_STREAM;
}

bool ZorvTransport_IsSecure(const ZorvTransport* transport)
{
    return transport && transport->secure;
}

const char* ZorvTransport_GetHost(const ZorvTransport* transport)
{
    return transport ? transport->host.c_str() : nullptr;
}

const char* ZorvTransport_GetUrl(const ZorvTransport* transport)
{
    return transport ? transport->url.c_str() : nullptr;
}

int32_t ZorvTransport_GetPort(const ZorvTransport* transport)
{
    return transport ? transport->port : 0;
}
