// The WebSocket layer (RFC 6455): a KytWebSocket runs the opening handshake as
// client or server, frames outgoing bytes as binary messages and unframes
// incoming ones, answering pings and closes itself. It reads raw frames through
// its own internal layer, whose receive buffer holds them, and writes through
// the chain below it, which it either builds (TCP, or TLS over TCP for "wss")
// or adopts. A session reaches it through a "WebSocket" layer whose context is
// the object: Read gives payload bytes, Write sends binary frames. Every frame
// the object writes, the data of Send and the pongs and closes of the receive
// path alike, passes one write lock, so frames never interleave.
#pragma once

#include "rtc/bio.h"
#include "rtc/cert.h"
#include "rtc/tcp.h"
#include "utils/event.h"

#include <cstddef>
#include <cstdint>

// The largest frame payload accepted from a peer: a 16 MiB session message and room for its headers. A longer
// declared length fails the read with close 1009; no allocation is ever sized beyond it.
constexpr uint64_t KYT_WEBSOCKET_MAX_MESSAGE_SIZE = 16 * 1024 * 1024 + 64 * 1024;

// The longest HTTP head of the opening handshake (its empty line included) taken from a peer; a peer that sends more
// without ending its head is refused.
constexpr uint32_t KYT_WEBSOCKET_MAX_HEAD_SIZE = 16 * 1024;

// Ready states.
constexpr int KYT_WEBSOCKET_CONNECTING = 0;
constexpr int KYT_WEBSOCKET_OPEN = 1;
constexpr int KYT_WEBSOCKET_CLOSING = 2;
constexpr int KYT_WEBSOCKET_CLOSED = 3;

// Send flags and the out flags of Recv.
constexpr uint32_t KYT_WEBSOCKET_FLAG_FINAL = 0x01;  // the frame ends its message
constexpr uint32_t KYT_WEBSOCKET_FLAG_BINARY = 0x02; // binary data (else text)

// Size of the array that KytWebSocket_GetEventHandles fills: a full reactor and the receive-buffer event.
constexpr uint32_t KYT_WEBSOCKET_EVENT_HANDLES = KYT_MAXIMUM_WAIT_OBJECTS + 1;

struct KytWebSocket;

// The "WebSocket" layer definition (type 7); its context is a KytWebSocket.
extern const KytBioDef KytWebSocketBio_Def;

// Frame time-out 5000 ms, ready state closed, with its internal layer; NULL on failure.
KytWebSocket* KytWebSocket_New();
// Disconnect unless closed, release the chain and buffer (a self-built chain is freed), free the object.
void KytWebSocket_Free(KytWebSocket* ws);
// "ws" or "wss" URL (port 0 refused): secure, host, port and path (the query is dropped); 1, or -1.
int KytWebSocket_ParseUrl(KytWebSocket* ws, const char* url);
bool KytWebSocket_SetPath(KytWebSocket* ws, const char* path); // false for NULL or when memory runs out
int KytWebSocket_SetCert(KytWebSocket* ws, KytCert* cert);     // the object takes and frees it; 1
int KytWebSocket_GetReadyState(KytWebSocket* ws);
size_t KytWebSocket_GetBufferedAmount(KytWebSocket* ws); // 0: sends complete before they return
const char* KytWebSocket_GetUrl(KytWebSocket* ws);       // NULL: no URL text is kept
// The chain's wait handles (mask 5) followed by the receive-buffer event, into an array of
// KYT_WEBSOCKET_EVENT_HANDLES (or NULL to count); their number.
int KytWebSocket_GetEventHandles(KytWebSocket* ws, kyt_event* handles);
int KytWebSocket_BioCall(KytWebSocket* ws, int code, void* ptr, intptr_t value); // the layer's Call
// Client over a self-built chain: connect (resolving the host), TLS for "wss", then the upgrade. 1 open; the
// connection's result below 1, or -1.
int KytWebSocket_Open(KytWebSocket* ws, const char* url, uint32_t timeoutMs, kyt_event cancel);
// Client upgrade over an adopted chain (host, port and path from an earlier ParseUrl or SetPath): the answer is
// waited for within the time-out (at most the handshake's 5 s; 0: those 5 s) and ends on the cancel event. 1 open,
// 0 cancelled, -1 failed.
int KytWebSocket_BioConnect(KytWebSocket* ws, KytBio* chain, uint32_t timeoutMs, kyt_event cancel);
// The client upgrade over the object's present chain: a fresh key, the request, and the 101 answer with its
// accept checked (5 s for the answer's head); ready state OPEN on success, CLOSED otherwise. 1 or below 1.
int KytWebSocket_ClientBegin(KytWebSocket* ws);
// Server over a self-built chain on an accepted socket ("wss" runs the server TLS handshake); 1 or below 1.
int KytWebSocket_Accept(KytWebSocket* ws, KytSocket socket, const char* url);
int KytWebSocket_BioAccept(KytWebSocket* ws, KytBio* chain); // server upgrade over an adopted chain; 1 or -1
// Frames of at most 65536 payload bytes, each with the same first byte; the bytes sent, 0 for size 0, -1.
int KytWebSocket_Send(KytWebSocket* ws, const void* data, uint32_t size, uint32_t flags);
// Payload bytes of the buffered data frame (> 0, with KYT_WEBSOCKET_FLAG_FINAL on its last bytes when the frame
// ends its message), 0 when no frame has started or after a control frame, -1 on failure or a protocol error. Once a
// frame's first byte is buffered, the rest of the frame is waited for up to the frame time-out (5000 ms); a server
// closes with 1002 on an unmasked frame.
int KytWebSocket_Recv(KytWebSocket* ws, void* buffer, uint32_t size, uint32_t* flags);
// A close frame with the code (none for 0) and the reason text with its zero (cut to fit 125 bytes); the write
// result.
int KytWebSocket_Close(KytWebSocket* ws, uint16_t code, const char* reason);
int KytWebSocket_Disconnect(KytWebSocket* ws); // close frame unless sent, then release; 1
