// ZorvTransport: the byte channel under ZorvRpc, one client connection to the broker router over plain TCP
// ("tcp"), TLS over TCP ("tls"), WebSocket ("ws") or secure WebSocket ("wss"), chosen by the URL's scheme. A stream
// connection is a KytTransport with its own receive buffer; a WebSocket connection is a KytWebSocket whose frames
// are collected into a KytBipBuffer here. Both offer the same five things: send a whole message, wait until n
// bytes are buffered, view the first n buffered bytes in place, consume n bytes, and list the wait handles that
// signal incoming data.
//
// Contract:
// - One thread waits, views and consumes; any thread may send (the layers below serialise their sends).
// - The transport owns everything it creates; ZorvTransport_Free releases it all (NULL is ignored).
// - A wait for more than ZORV_TRANSPORT_MAX_MESSAGE_SIZE bytes fails: the message sizes come from the peer and
//   must not size an allocation beyond what a message of the protocol can be.
// - ZorvTransport_NormalizeUrl is the router-URL rule of the RPC context, usable without dialling: "https" and
//   "http" (any letter case) become "wss" and "ws", the URL is rebuilt as scheme://host[:port]path without its
//   query, and the scheme, host and port are kept beside it. Default ports are KytUrl_Split's (ftp 21, http and
//   ws 80, https and wss 443, none for tcp and tls).
#pragma once

#include "rtc/tls.h"
#include "utils/event.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct ZorvTransport;

constexpr int ZORV_TRANSPORT_KIND_STREAM = 0;    // TCP or TLS over TCP through a KytTransport
constexpr int ZORV_TRANSPORT_KIND_WEBSOCKET = 1; // ws or wss through a KytWebSocket

// The option of ZorvTransport_SetCallback that stores the certificate check (the layers' call 2001).
constexpr int ZORV_TRANSPORT_OPTION_VERIFY = 2001;

// The WebSocket receive buffer's first size; it grows on demand.
constexpr size_t ZORV_TRANSPORT_WS_BUFFER_SIZE = 65535;
// The largest count ZorvTransport_WaitData accepts (a 16 MiB message and header slack).
constexpr size_t ZORV_TRANSPORT_MAX_MESSAGE_SIZE = 0x1000000 + 64;
// Room for the handles ZorvTransport_GetEventHandles writes: the data event and a full reactor.
constexpr uint32_t ZORV_TRANSPORT_EVENT_HANDLES = KYT_MAXIMUM_WAIT_OBJECTS + 2;

// The dialled form of a router URL.
struct ZorvTransportUrl {
    std::string scheme; // after the http/https mapping, letter case otherwise as written
    std::string host;
    int32_t port = 0;   // 0 when the URL had none and its scheme has no default
    std::string url;    // "scheme://host:port/path", or "scheme://host/path" for port 0
};

// 1 with the normalised form; -1 (out cleared) when the URL is NULL, does not split or cannot be rebuilt.
int ZorvTransport_NormalizeUrl(const char* url, ZorvTransportUrl* out);
// The kind the exact scheme dials: "tcp" stream, "tls" secure stream, "ws" WebSocket, "wss" secure WebSocket,
// anything else (NULL too) a plain stream. secure may be NULL.
int ZorvTransport_SchemeKind(const char* scheme, bool* secure);

// An empty transport of the stream kind; NULL when memory runs out.
ZorvTransport* ZorvTransport_New();
void ZorvTransport_Free(ZorvTransport* transport);

// Option 2001 stores the certificate check and its context (handed to TLS when dialling; NULL clears it) and
// returns true; any other option returns false.
bool ZorvTransport_SetCallback(ZorvTransport* transport, int option, KytTlsVerifyFn function, void* context);

// Normalises the URL, creates the connection of its scheme and dials (TCP connect, then TLS when secure; or the
// WebSocket open with TLS for "wss"). Positive when connected, 0 when cancelled or out of time, negative on failure
// (also for a missing transport or URL, a URL that does not split, or a transport that dialled already).
int ZorvTransport_Connect(ZorvTransport* transport, const char* url, uint32_t timeoutMs, kyt_event cancel);

// One whole message: KytTransport_Send, or KytWebSocket_Send as binary final data. The sender's result; negative on
// failure or when not connected.
int ZorvTransport_Send(ZorvTransport* transport, const void* data, uint32_t size);
// 1 when at least count bytes are buffered (contiguous), 0 when the time ran out first (0: only what is there or
// can be read at once), -1 on failure, when not connected, or for a count beyond ZORV_TRANSPORT_MAX_MESSAGE_SIZE.
int ZorvTransport_WaitData(ZorvTransport* transport, size_t count, uint32_t timeoutMs);
// The first count buffered bytes, contiguous, not consumed; NULL when fewer are buffered.
uint8_t* ZorvTransport_ViewData(ZorvTransport* transport, size_t count);
// Consumes count buffered bytes: 1, 0 when fewer are buffered or not connected.
int ZorvTransport_SeekData(ZorvTransport* transport, size_t count);
// The wait handles that signal incoming data into an array of ZORV_TRANSPORT_EVENT_HANDLES (NULL only counts);
// their number, 0 when not connected. WebSocket kind: the receive buffer's data event first.
int ZorvTransport_GetEventHandles(ZorvTransport* transport, kyt_event* handles);

// What the last Connect dialled (kind stream, not secure, empty texts and port 0 before).
int ZorvTransport_GetKind(const ZorvTransport* transport);
bool ZorvTransport_IsSecure(const ZorvTransport* transport);
const char* ZorvTransport_GetHost(const ZorvTransport* transport); // "" before Connect; NULL for NULL
const char* ZorvTransport_GetUrl(const ZorvTransport* transport);  // "" before Connect; NULL for NULL
int32_t ZorvTransport_GetPort(const ZorvTransport* transport);
