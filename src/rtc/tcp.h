// The TCP layer, the bottom of every chain: a KytTcp holds one connected,
// non-blocking socket with a manual-reset read event tied to it, and the "Tcp"
// layer exposes it to the layers above. Around it: connect and accept, the send,
// receive and peek loops, the options of every connected socket, a free-port
// finder, the local interface list and the Winsock error names that the logs print.
#pragma once

#include "rtc/bio.h"
#include "utils/event.h"

#include <cstdint>
#include <sys/socket.h>

using KytSocket = int;
constexpr KytSocket KYT_INVALID_SOCKET = -1;

// Slots of KytTransport_DetectInterfaces: 64 addresses of 46 characters.
constexpr int KYT_INTERFACE_SLOTS = 64;
constexpr int KYT_INTERFACE_ADDRESS_SIZE = 46;

struct KytTcp;

// The "Tcp" layer definition (type 1); its context is a KytTcp.
extern const KytBioDef KytTcpBio_Def;

KytTcp* KytTcp_New(); // with its auxiliary event; NULL when that cannot be created
// Frees the record and the events it still holds; never closes the socket (the layer's Close does).
void KytTcp_Free(KytTcp* tcp);
KytBio* KytTcp_GetBio(KytTcp* tcp); // the Tcp layer that last ran Init on it

// Socket operations: 1 (or a count) for success, 0 for nothing yet, time-out or cancel, negative for failure.
// Without an address buffer a scratch address is used; the new socket or KYT_INVALID_SOCKET.
KytSocket KytTcp_Accept(KytSocket listener, struct sockaddr* address, socklen_t* length);
// 1 connected (socket left blocking), 0 cancelled, -1 failure or time-out; the socket stays the caller's.
int KytTcp_Connect(KytSocket socket, const struct sockaddr* address, socklen_t length, uint32_t timeoutMs,
                   kyt_event cancel);
// 1 connected, 0 cancelled, -1 failure, -1001 no IPv4 address, -1002 no socket, or the resolver's result
// when it was not positive. Only the first IPv4 address is tried.
int KytTcp_ConnectResolve(KytSocket* socket, const char* host, int port, uint32_t timeoutMs, kyt_event cancel);
// Why a connect failed, for the user's message.
enum class KytTcpFailure {
    None,
    Unresolved,  // the name has no address (or its lookup failed or timed out)
    Refused,     // the host answered that nothing listens on the port
    Unreachable, // no answer in time, or no route to the host
};
// As KytTcp_ConnectResolve, with the reason of a failure in *failure (None when connected or cancelled).
int KytTcp_ConnectResolveEx(KytSocket* socket, const char* host, int port, uint32_t timeoutMs, kyt_event cancel,
                            KytTcpFailure* failure);
// One receive: bytes, 0 when busy, -1 when the peer closed or on error.
int KytTcp_Recv(KytSocket socket, kyt_event readEvent, void* buffer, uint32_t size);
int KytTcp_Send(KytSocket socket, kyt_event readEvent, const void* data, uint32_t size);    // bytes, 0 busy, -1
int KytTcp_SendAll(KytSocket socket, kyt_event readEvent, const void* data, uint32_t size); // size or -1
// size once all are received, 0 when the read event stays quiet for the time-out, -1 on close or error.
int KytTcp_RecvAll(KytSocket socket, kyt_event readEvent, void* buffer, uint32_t size, uint32_t timeoutMs);
int KytTcp_Peek(KytSocket socket, kyt_event readEvent, void* buffer, uint32_t size); // as KytTcp_Recv
// size when that many bytes wait and were copied without being consumed, 0 on time-out, -1 on close or error.
int KytTcp_PeekAll(KytSocket socket, kyt_event readEvent, void* buffer, uint32_t size, uint32_t timeoutMs);
// Keep-alive (KYT_TCP_KEEP_IDLE, KYT_TCP_KEEP_INTVL, KYT_TCP_KEEP_CNT), no delay and 0x7FFFF-byte buffers; 1.
int KytTcp_SetOptions(KytSocket socket);
int KytTcp_GetFreePort(int defaultPort); // a port that was free a moment ago, else the default

// Socket calls with Winsock's arguments; sends never raise SIGPIPE.
int KytSocket_Recv(KytSocket socket, void* buffer, int length, int flags);
int KytSocket_RecvFrom(KytSocket socket, void* buffer, int length, int flags, struct sockaddr* from,
                       socklen_t* fromLength);
int KytSocket_Send(KytSocket socket, const void* data, int length, int flags);
int KytSocket_SendTo(KytSocket socket, const void* data, int length, int flags, const struct sockaddr* to,
                     socklen_t toLength);
// Ties the event to the socket for the KYT_FD_* events and makes the socket non-blocking (no events: unties).
// 0, or -1 on failure.
int KytSocket_WSAEventSelect(KytSocket socket, kyt_event event, uint32_t networkEvents);
// Path-MTU discovery "do not fragment" when set, fragmentation allowed otherwise; true.
bool KytSocket_SetDontFrag(KytSocket socket, bool dontFragment);
// After a receive of bytes with flag bit 0x01: keeps the read event signalled exactly while data waits.
void KytSocket_WSAEventUpdate(KytSocket socket, kyt_event event, uint32_t flags, int bytes);
// The Winsock error code of an errno value, and of the calling thread's errno.
int KytSocket_WSAError(int errnoValue);
int KytSocket_WSAGetLastError();

// The IPv4 interfaces as a JSON array of {"address", "broadcast", "netmask", "iff_up", "iff_loopback",
// "iff_broadcast", "iff_multicast"}; NULL on failure; free() it.
char* KytSocket_Interfaces();
// Fills the usable IPv4 addresses of up interfaces (no loopback, unspecified or link-local) into the
// KYT_INTERFACE_SLOTS slots; their count, -1 on failure.
int KytTransport_DetectInterfaces(char (*addresses)[KYT_INTERFACE_ADDRESS_SIZE]);
// The Winsock constant name of an error code; "WSAEUNKNOWN" for codes Winsock does not define.
const char* KytTransport_WSAErrorString(int code);
