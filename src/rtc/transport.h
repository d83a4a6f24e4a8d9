// The session transport: the connection of one session. A KytTransport is the head of an I/O chain that it builds
// by flags (TCP, TLS over TCP, WebSocket) or adopts ready-made, a receive buffer into which the chain's bytes are
// read and in which framed messages are waited for, viewed in place and consumed, a send path through one send lock,
// the count of bytes sent but not yet on the network (for a sender that paces itself by it), the peer certificate of
// the TLS layer and a close notification that fires once. The "KytTransport" layer lets a transport serve as the
// next layer of another chain.
#pragma once

#include "rtc/bio.h"
#include "rtc/cert.h"
#include "utils/callback.h"
#include "utils/event.h"

#include <cstddef>
#include <cstdint>

// Flags: which chain KytTransport_Init builds.
constexpr uint32_t KYT_TRANSPORT_FLAG_TLS = 0x01;             // Tls over Tcp
constexpr uint32_t KYT_TRANSPORT_FLAG_WEBSOCKET = 0x10;       // a WebSocket layer; its object builds its own chain
constexpr uint32_t KYT_TRANSPORT_FLAG_CHAIN = 0x20;           // no chain: the caller hands one over (BioAccept)
constexpr uint32_t KYT_TRANSPORT_FLAG_NO_SOCKET = 0x10000000; // alone it builds nothing, and New fails

// The receive buffer's first size (the buffer rounds its allocation up to whole pages).
constexpr size_t KYT_TRANSPORT_RECEIVE_BUFFER_SIZE = 0x7FFFFF;
// Storage grown beyond the usual size by more than this is given back once the large message is read (SeekData).
constexpr size_t KYT_TRANSPORT_RECEIVE_BUFFER_SLACK = 0x10000;
// The receive buffer never grows beyond this: the largest session message (a body of 0x1000000 bytes) and 64 bytes
// of header slack. The session protocol's body cap plus its header must stay below it. A wait for more bytes than
// this is refused with an error and the connection is closed.
constexpr size_t KYT_TRANSPORT_MAX_RECEIVE_SIZE = 0x1000000 + 64;

// Size of the array that KytTransport_GetEventHandles fills: a full reactor and the receive buffer's event.
constexpr uint32_t KYT_TRANSPORT_EVENT_HANDLES = KYT_MAXIMUM_WAIT_OBJECTS + 1;

// Callback names beside "VerifyX509Certificate" (KYT_TLS_CALLBACK_VERIFY, a KytTlsVerifyFn).
constexpr const char* KYT_TRANSPORT_CALLBACK_CLOSE = "OnClose";
using KytTransportCloseFn = void (*)(void* user); // called once, with the user pointer, when the chain is closed

struct KytTransport;

// The "KytTransport" layer definition (type 32); its context is a KytTransport.
extern const KytBioDef KytTransportBio_Def;

// A transport with the chain of its flags and its receive buffer; NULL (after the WARN "KytTransport_Init failure")
// when either cannot be built.
KytTransport* KytTransport_New(uint32_t flags);
KytTransport* KytTransport_Create(uint32_t flags); // as New, logging under its own name
// Builds the chain of the flags (once), initialises its head and hands down a kept certificate check, then makes the
// receive buffer; true when the buffer exists.
bool KytTransport_Init(KytTransport* transport);
// Takes a ready chain as the head (KYT_TRANSPORT_FLAG_CHAIN); no Init and no call 2001; 1, -1 for NULL.
int KytTransport_BioAccept(KytTransport* transport, KytBio* head);
// The first layer of the type in the chain; else the layer of the transport's own TCP (type 1) or TLS (type 4)
// object; NULL when none.
KytBio* KytTransport_GetBio(KytTransport* transport, uint32_t type);
// "VerifyX509Certificate" (kept, and handed to the chain when it exists) and "OnClose"; false for other names.
bool KytTransport_RegisterCallback(KytTransport* transport, const char* name, KytCallbackFunction function, void* user);
// The transport takes the certificate (and frees it with itself) and gives the chain a copy (call 1004); 1, -1 for
// NULL transport.
int KytTransport_SetCert(KytTransport* transport, KytCert* cert);
KytCert* KytTransport_GetCert(KytTransport* transport); // the peer certificate (caller frees), NULL when none
// Client and server TLS handshakes of the chain: the Tls layer's result, 1 when the chain has no TLS to run, -1 for an
// adopted chain whose head is neither Tls nor WebSocket. A server time-out of 0 means 10000 ms.
int KytTransport_TlsConnect(KytTransport* transport, uint32_t timeoutMs, kyt_event cancel);
int KytTransport_TlsAccept(KytTransport* transport, uint32_t timeoutMs, kyt_event cancel);

// Received data (one reading thread). WaitData: 1 when at least count bytes are buffered, contiguous room for them
// made; 0 on time-out (0 polls once); -1 on failure, after a close, or for a count beyond
// KYT_TRANSPORT_MAX_RECEIVE_SIZE (which also closes the connection).
int KytTransport_WaitData(KytTransport* transport, size_t count, uint32_t timeoutMs);
uint8_t* KytTransport_ViewData(KytTransport* transport, size_t count); // count contiguous bytes; NULL when fewer
int KytTransport_SeekData(KytTransport* transport, size_t count);      // consumes them; 1, 0 when fewer are buffered
// Offset of the first occurrence of the marker in the buffered bytes; -1 when absent (or for an empty marker).
int64_t KytTransport_FindMarker(KytTransport* transport, const void* marker, size_t length);
int KytTransport_Recv(KytTransport* transport, void* buffer, uint32_t size); // copies and consumes; the count or -1

// Writes all bytes through the head under the transport's send lock; the head's result, -1 after a close.
int KytTransport_Send(KytTransport* transport, const void* data, uint32_t size);
// Bytes that were handed to Send and have not left for the network yet: those of the Sends still running (held by
// the chain's layers or waiting for the send lock) plus those the kernel holds unsent in the socket at the bottom of
// the chain (a WebSocket head answers for its own chain's socket). Bytes sent and not yet acknowledged are not
// counted. 0 for NULL, after a close, and for a chain without a socket beside the running Sends.
size_t KytTransport_GetPendingBytes(KytTransport* transport);
// The low-water mark of the socket's unsent bytes (TCP_NOTSENT_LOWAT): the socket takes no more than about this many
// unsent bytes, so a writer blocks instead of filling the kernel's buffer, and it reports writable once fewer remain.
// 1, -1 for NULL, a chain without a socket or a refused option.
int KytTransport_SetLowWater(KytTransport* transport, uint32_t bytes);
// Waits until GetPendingBytes is at most lowWater: 1 then, 0 when the time-out passed or the cancel event (NULL:
// none) was set first, -1 for NULL or once the transport is closed. The wait takes no lock: it sleeps until the
// socket reports room (in slices of at most KYT_TRANSPORT_DRAIN_SLICE_MS, so that the cancel event and the Sends of
// other threads are seen).
constexpr uint32_t KYT_TRANSPORT_DRAIN_SLICE_MS = 5;
int KytTransport_WaitDrained(KytTransport* transport, size_t lowWater, uint32_t timeoutMs, kyt_event cancel);
// The chain's wait handles (mask 5) followed by the receive buffer's event, into an array of
// KYT_TRANSPORT_EVENT_HANDLES (or NULL to count); their number, 0 for NULL.
int KytTransport_GetEventHandles(KytTransport* transport, kyt_event* handles);
// The receive buffer's storage size (it grows for a large message and shrinks back once that is read); 0 for NULL.
size_t KytTransport_GetReceiveCapacity(KytTransport* transport);
// Closes the chain once (waking a reader and a writer blocked in it) and then calls "OnClose" once, however many
// threads disconnect at the same time; 1 (0 for NULL).
int KytTransport_Disconnect(KytTransport* transport);
void KytTransport_Free(KytTransport* transport); // Disconnect, then release the chain's objects; NULL is ignored
