/*
 * Connects, accepts, reads, writes and closes TCP sockets, and offers them as a transport layer
 * through the slots of KytTcpBio_Def. Errors are translated from errno to Winsock codes, and a
 * socket can be tied to an event as WSAEventSelect does, so callers wait on events instead of
 * descriptors. A connect resolves the host, takes the first IPv4 address, connects without
 * blocking under a time-out and cancel event, then sets keep-alive and buffer options. A layer
 * gets its socket through TcpCall; its read, write and peek slots then run the KytTcp_* calls,
 * which re-arm the read event after receiving. TcpClose must untie the events while the descriptor
 * is still open. The rest finds free ports, lists IPv4 interfaces and names error codes.
 */
#include "rtc/tcp.h"

#include "rtc/resolver.h"
#include "utils/env.h"
#include "utils/log.h"
#include "utils/string.h"

#include <winpr/error.h>

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// State behind one Tcp layer. Both events belong to it, including a read event handed in by the
// caller, and CloseEvent closes them. KytTcp_Free does not close the socket; TcpClose does.
struct KytTcp {
    kyt_event readEvent = nullptr; // tied to the socket for read and close when the layer made it
    kyt_event auxEvent = nullptr;  // never signalled; reported for event mask bit 0x02
    KytSocket socket = KYT_INVALID_SOCKET;
    // Set by TcpInit and not owned; KytTcp_GetBio returns it, so it is null until the layer has
    // been initialised.
    KytBio* layer = nullptr;
};

namespace {

constexpr const char* TAG = "KytTcp";
constexpr const char* SOCKET_TAG = "KytSocket";

// These environment variables override the defaults below each time KytTcp_SetOptions runs, so a
// change affects sockets set up afterwards.
constexpr const char* ENV_KEEP_IDLE = "KYT_TCP_KEEP_IDLE";
constexpr const char* ENV_KEEP_INTVL = "KYT_TCP_KEEP_INTVL";
constexpr const char* ENV_KEEP_CNT = "KYT_TCP_KEEP_CNT";
constexpr int DEFAULT_KEEP_IDLE = 5;  // seconds before the first probe
constexpr int DEFAULT_KEEP_INTVL = 4; // seconds between probes
constexpr int DEFAULT_KEEP_CNT = 3;   // probes before the connection drops
// 524287 bytes; RaiseBuffer treats it as a lower limit and leaves larger buffers alone.
constexpr int SOCKET_BUFFER_SIZE = 0x7FFFF;

constexpr int FREE_PORT_ROUNDS = 16;

// Kept apart from the resolver's -1 and -2, so a caller of KytTcp_ConnectResolve can tell a list
// without a usable address, or a failed socket call, from a failed lookup.
constexpr int RESULT_NO_ADDRESS = -1001;
constexpr int RESULT_NO_SOCKET = -1002;
constexpr int FIRST_IPV4 = 3; // KytTransport_FindAddrInfo mode

// Interface flags in the bits the interface list reports.
constexpr uint32_t IF_UP = 0x01;
constexpr uint32_t IF_BROADCAST = 0x02;
constexpr uint32_t IF_LOOPBACK = 0x04;
constexpr uint32_t IF_POINTTOPOINT = 0x08;
constexpr uint32_t IF_MULTICAST = 0x10;
constexpr const char* UNSPECIFIED_TEXT = "0.0.0.0";

// Takes a Winsock code, so errno has to pass through KytSocket_WSAError first; a raw EAGAIN would
// not match. An interrupted call counts as busy, which makes callers try again instead of dropping
// the connection.
bool IsBusy(int wsaError)
{
    return wsaError == WSAEWOULDBLOCK || wsaError == WSAEINPROGRESS || wsaError == WSAEALREADY || wsaError == WSAEINTR;
}

// Sizes and time-outs above INT_MAX would turn negative in an int, and poll reads a negative
// time-out as endless. For example 0x80000000 becomes 2147483647.
int ClampSize(uint32_t size)
{
    return static_cast<int>(std::min<uint32_t>(size, INT_MAX));
}

bool SetBlocking(KytSocket socket, bool blocking)
{
    int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0)
        return false;
    // Changes one bit of the flags just read, so other file status flags such as O_APPEND survive.
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(socket, F_SETFL, flags) == 0;
}

// Resets the read event unless data waits, and sets it again when data arrived in between.
void ReArm(KytSocket socket, kyt_event event)
{
    // FIONREAD gives the number of unread bytes. While some are left the event must stay
    // signalled, or a waiter would sleep although data is there.
    int waiting = 0;
    if (ioctl(socket, FIONREAD, &waiting) == 0 && waiting > 0)
        return;
    kyt_event_reset(event);
    // Bytes that came between the first check and the reset had their signal wiped by it; this
    // second look restores it.
    if (ioctl(socket, FIONREAD, &waiting) == 0 && waiting > 0)
        kyt_event_set(event);
}

// The result of one receive or peek: bytes, 0 when busy, -1 on close or error.
int ReceiveResult(KytSocket socket, kyt_event event, ssize_t n)
{
    if (n > 0) {
        // A receive may take only part of the queue. With 100 bytes waiting and 40 read, the event
        // stays set for the other 60; once the queue is empty it is reset.
        KytSocket_WSAEventUpdate(socket, event, 1, static_cast<int>(n));
        return static_cast<int>(n);
    }
    // An orderly close by the peer shows up as 0 bytes from recv. It becomes -1 because 0 already
    // means busy here, which is why callers return early for a size of 0.
    if (n == 0)
        return -1;
    if (!IsBusy(KytSocket_WSAGetLastError()))
        return -1;
    ReArm(socket, event); // a busy receive leaves no stale signal behind
    return 0;
}

// 1 when readable, 0 on time-out, -1 on failure; the socket is polled itself when there is no event.
int WaitReadable(KytSocket socket, kyt_event event, uint32_t timeoutMs)
{
    if (event) {
        uint32_t rc = kyt_wait_single(event, timeoutMs);
        return rc == KYT_WAIT_OBJECT_0 ? 1 : (rc == KYT_WAIT_TIMEOUT ? 0 : -1);
    }
    pollfd fd{socket, POLLIN, 0};
    int rc = poll(&fd, 1, timeoutMs == KYT_INFINITE ? -1 : ClampSize(timeoutMs));
    return rc > 0 ? 1 : (rc == 0 || errno == EINTR ? 0 : -1);
}

// Sleeps until the socket takes more bytes; false when it cannot be waited on.
bool WaitWritable(KytSocket socket)
{
    // POLLOUT with a time-out of -1 waits without a time limit. A signal also ends the wait with
    // true, and KytTcp_SendAll then simply tries to send again.
    pollfd fd{socket, POLLOUT, 0};
    return poll(&fd, 1, -1) >= 0 || errno == EINTR;
}

// Closed does not mean that the data is lost: the last bytes can arrive together with the close,
// so KytTcp_PeekAll peeks once more after it.
enum class Arrival { Ready, TimedOut, Closed, Failed };

// Waits until count bytes wait in the socket (its low-water mark is raised for the wait).
Arrival WaitForBytes(KytSocket socket, uint32_t count, uint32_t timeoutMs)
{
    // With the mark at count, poll does not report readable for fewer bytes. Without it a partial
    // message would wake the poll at once and KytTcp_PeekAll would spin, since peeking leaves the
    // bytes queued.
    int lowat = ClampSize(count);
    setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof(lowat));
    pollfd fd{socket, POLLIN | POLLRDHUP, 0};
    int rc = poll(&fd, 1, timeoutMs == KYT_INFINITE ? -1 : ClampSize(timeoutMs));
    // The setsockopt below can overwrite errno, so the one from poll is kept first.
    int saved = errno;
    // Back to the default of 1, so that later waits on this socket wake for a single byte again.
    int one = 1;
    setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof(one));
    // An interrupted wait is reported as Ready; the caller's next peek finds out whether enough
    // bytes are there.
    if (rc < 0)
        return saved == EINTR ? Arrival::Ready : Arrival::Failed;
    if (rc == 0)
        return Arrival::TimedOut;
    if (fd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))
        return Arrival::Closed;
    return Arrival::Ready;
}

// The error of a connect that ended (0 when the socket is connected).
int ConnectError(KytSocket socket)
{
    int error = 0;
    // Reading SO_ERROR also clears the pending error, so this result must be kept: a second read
    // would give 0.
    socklen_t length = sizeof(error);
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof(peer);
    // No pending error is not yet proof of a connection. getpeername fails with ENOTCONN on an
    // unconnected socket, which catches an event that fired for another reason.
    if (error == 0 && getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
        error = errno;
    if (error != 0)
        KYT_LOG_D(TAG, "connect failed: %s", KytTransport_WSAErrorString(KytSocket_WSAError(error)));
    return error;
}

void SetIntOption(KytSocket socket, int level, int option, int value, const char* failure)
{
    if (setsockopt(socket, level, option, &value, sizeof(value)) != 0)
        KYT_LOG_W(TAG, "%s", failure);
}

// Raises a buffer and does not shrink it: one of 87380 bytes is set to 524287, one of 1048576
// stays. When the size cannot be read, nothing is changed.
void RaiseBuffer(KytSocket socket, int option, const char* failure)
{
    int size = 0;
    socklen_t length = sizeof(size);
    if (getsockopt(socket, SOL_SOCKET, option, &size, &length) == 0 && size < SOCKET_BUFFER_SIZE)
        SetIntOption(socket, SOL_SOCKET, option, SOCKET_BUFFER_SIZE, failure);
}

// Holds text copies, so the records stay valid after the list from getifaddrs has been freed.
struct InterfaceRecord {
    char address[INET_ADDRSTRLEN];
    char broadcast[INET_ADDRSTRLEN];
    char netmask[INET_ADDRSTRLEN];
    uint32_t flags; // IF_* bits
};

void AddressText(const sockaddr* address, char* out)
{
    // Written first so that out holds a valid string for a null address or another family too. out
    // must have room for INET_ADDRSTRLEN characters.
    std::strcpy(out, UNSPECIFIED_TEXT);
    if (address && address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, out, INET_ADDRSTRLEN);
}

// The system's bits cannot be passed on as they are: on Linux IFF_POINTOPOINT is 0x10, which is
// IF_MULTICAST here, so each flag is mapped by itself.
uint32_t InterfaceFlags(unsigned int flags)
{
    uint32_t bits = 0;
    bits |= (flags & IFF_UP) ? IF_UP : 0;
    bits |= (flags & IFF_BROADCAST) ? IF_BROADCAST : 0;
    bits |= (flags & IFF_LOOPBACK) ? IF_LOOPBACK : 0;
    bits |= (flags & IFF_POINTOPOINT) ? IF_POINTTOPOINT : 0;
    bits |= (flags & IFF_MULTICAST) ? IF_MULTICAST : 0;
    return bits;
}

// The IPv4 addresses of the interfaces, at most as many as the address slots; false on failure.
bool ListInterfaces(std::vector<InterfaceRecord>& records)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        KYT_LOG_E(SOCKET_TAG, "getifaddrs failure: %d", KytSocket_WSAGetLastError());
        return false;
    }
    // push_back can throw, and the list from getifaddrs is a plain pointer; catching here lets it
    // be freed on that path as well.
    try {
        // The bound on records also protects KytTransport_DetectInterfaces, which writes at most
        // one address slot per record.
        for (ifaddrs* entry = list; entry && records.size() < KYT_INTERFACE_SLOTS; entry = entry->ifa_next) {
            // getifaddrs may give an entry without an address, so the null check must come before
            // the family is read.
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
                continue;
            InterfaceRecord record{};
            AddressText(entry->ifa_addr, record.address);
            // The union holds the peer of a point-to-point link, which is not a broadcast address.
            AddressText((entry->ifa_flags & IFF_BROADCAST) ? entry->ifa_broadaddr : nullptr, record.broadcast);
            AddressText(entry->ifa_netmask, record.netmask);
            record.flags = InterfaceFlags(entry->ifa_flags);
            records.push_back(record);
        }
    } catch (const std::bad_alloc&) {
        freeifaddrs(list);
        return false;
    }
    freeifaddrs(list);
    return true;
}

// Tcp layer slots.

KytTcp* Context(KytBio* bio)
{
    return static_cast<KytTcp*>(KytBio_GetContext(bio));
}

// Collects the events to wait on for the bits in mask. A failure does not end the walk: the other
// event and the next layer are still asked, and the result is -1 if one of them failed.
int TcpEvent(KytBio* bio, KytBioReactor* reactor, uint32_t mask)
{
    KytTcp* tcp = Context(bio);
    int result = 1;
    if (tcp && (mask & KYT_BIO_EVENT_READ) && !KytBioReactor_AddEvent(reactor, tcp->readEvent))
        result = -1;
    if (tcp && (mask & KYT_BIO_EVENT_AUX) && !KytBioReactor_AddEvent(reactor, tcp->auxEvent))
        result = -1;
    KytBio* next = KytBio_GetNext(bio);
    if (next && KytBio_Event(next, reactor, mask) < 0)
        result = -1;
    return result;
}

// Attaches a connected socket; without an event of its own one is made and tied for read and close.
int TcpAttach(KytTcp* tcp, KytSocket socket, kyt_event event)
{
    if (socket < 0)
        return -1;
    // On success an event passed in becomes the layer's property just like one made here. On
    // failure the previous socket and event stay as they were, since the fields are set last.
    if (!event) {
        event = kyt_event_create(true, false);
        if (!event || KytSocket_WSAEventSelect(socket, event, KYT_FD_READ | KYT_FD_CLOSE) != 0) {
            KYT_LOG_E(TAG, "cannot tie a read event to socket %d", socket);
            kyt_event_close(event);
            return -1;
        }
    }
    // A replaced event is closed, but not when the same one is handed in again, which would leave
    // the layer with a closed event.
    if (tcp->readEvent && tcp->readEvent != event)
        kyt_event_close(tcp->readEvent);
    tcp->socket = socket;
    tcp->readEvent = event;
    KytTcp_SetOptions(socket);
    return 0;
}

int TcpCall(KytBio* bio, int code, void* ptr, intptr_t arg)
{
    KytTcp* tcp = Context(bio);
    if (!tcp)
        return 0;
    // The descriptor travels as an integer inside the pointer argument, not as a pointer to one,
    // and arg carries the event or 0. Reading the socket back does use ptr as an address to write
    // to.
    if (code == KYT_BIO_CTRL_SET_SOCKET)
        return TcpAttach(tcp, static_cast<KytSocket>(reinterpret_cast<intptr_t>(ptr)),
                         reinterpret_cast<kyt_event>(arg));
    if (code == KYT_BIO_CTRL_GET_SOCKET && ptr)
        *static_cast<KytSocket*>(ptr) = tcp->socket;
    return 0;
}

int TcpRead(KytBio* bio, void* buffer, uint32_t size, uint32_t)
{
    KytTcp* tcp = Context(bio);
    return tcp ? KytTcp_Recv(tcp->socket, tcp->readEvent, buffer, size) : -1;
}

// Blocks until all bytes are handed to the kernel, so the result is size or -1 and callers need
// not handle a partial write.
int TcpWrite(KytBio* bio, const void* data, uint32_t size, uint32_t)
{
    KytTcp* tcp = Context(bio);
    return tcp ? KytTcp_SendAll(tcp->socket, tcp->readEvent, data, size) : -1;
}

int TcpPeek(KytBio* bio, void* buffer, uint32_t size, uint32_t timeoutMs)
{
    KytTcp* tcp = Context(bio);
    return tcp ? KytTcp_PeekAll(tcp->socket, tcp->readEvent, buffer, size, timeoutMs) : -1;
}

// Safe to repeat: the reference is set to null, so KytTcp_Free after TcpClose finds nothing left
// to close.
void CloseEvent(KytSocket socket, kyt_event& event)
{
    if (!event)
        return;
    // An empty mask unties the event and leaves the blocking mode alone. With an invalid socket
    // the call just returns -1, and the event is closed all the same.
    KytSocket_WSAEventSelect(socket, event, 0);
    kyt_event_close(event);
    event = nullptr;
}

int TcpClose(KytBio* bio, uint32_t)
{
    KytTcp* tcp = Context(bio);
    if (!tcp)
        return 1;
    // The order matters: shutdown ends the connection in both directions, the events are untied
    // while the descriptor is still valid, and only then is it closed.
    if (tcp->socket >= 0)
        shutdown(tcp->socket, SHUT_RDWR);
    CloseEvent(tcp->socket, tcp->readEvent);
    CloseEvent(tcp->socket, tcp->auxEvent);
    if (tcp->socket >= 0)
        close(tcp->socket);
    // Forgetting the number keeps a second close from hitting another file that has been given the
    // same descriptor since.
    tcp->socket = KYT_INVALID_SOCKET;
    return 1;
}

int TcpInit(KytBio* bio, uint32_t flags)
{
    KytTcp* tcp = Context(bio);
    if (!tcp)
        return -1;
    tcp->layer = bio;
    bio->def.flags |= flags;
    return 1;
}

int TcpUninit(KytBio* bio)
{
    // A layer that does not own its context leaves the KytTcp alone, and whoever holds it must
    // free it.
    if (KytBio_IsOwner(bio)) {
        KytTcp_Free(Context(bio));
        KytBio_SetContext(bio, nullptr);
    }
    return 1;
}

} // namespace

// C++ requires these designators in the order in which KytBioDef declares the members, so a new
// slot has to be put in its declared place.
const KytBioDef KytTcpBio_Def = {
    .type = KYT_BIO_TYPE_TCP,
    .flags = 0,
    .name = "Tcp",
    .Init = TcpInit,
    .Uninit = TcpUninit,
    .Event = TcpEvent,
    .Wait = nullptr,
    .Call = TcpCall,
    .Read = TcpRead,
    .Write = TcpWrite,
    .Peek = TcpPeek,
    .Close = TcpClose,
    .FillData = nullptr,
    .WaitData = nullptr,
    .ViewData = nullptr,
    .SeekData = nullptr,
    .FindMarker = nullptr,
    .WaitMarker = nullptr,
};

// Gives an object without a socket or read event, which come with KYT_BIO_CTRL_SET_SOCKET. NULL
// when either the object or the auxiliary event cannot be made.
KytTcp* KytTcp_New()
{
    KytTcp* tcp = new (std::nothrow) KytTcp;
    if (!tcp)
        return nullptr;
    tcp->auxEvent = kyt_event_create(true, false);
    if (!tcp->auxEvent) {
        delete tcp;
        return nullptr;
    }
    return tcp;
}

void KytTcp_Free(KytTcp* tcp)
{
    if (!tcp)
        return;
    // The layer's Close has closed the events already; those still held would otherwise be lost.
    CloseEvent(tcp->socket, tcp->readEvent);
    CloseEvent(tcp->socket, tcp->auxEvent);
    delete tcp;
}

KytBio* KytTcp_GetBio(KytTcp* tcp)
{
    return tcp ? tcp->layer : nullptr;
}

// The peer address is filled in only when both address and length are given; with one of them
// missing a local buffer takes it. The new socket is blocking on Linux, whatever the mode of the
// listener, and is not inherited across exec.
KytSocket KytTcp_Accept(KytSocket listener, struct sockaddr* address, socklen_t* length)
{
    sockaddr_storage scratch{};
    socklen_t scratchLength = sizeof(scratch);
    if (!address || !length) {
        address = reinterpret_cast<sockaddr*>(&scratch);
        length = &scratchLength;
    }
    KytSocket socket = accept4(listener, address, length, SOCK_CLOEXEC);
    return socket < 0 ? KYT_INVALID_SOCKET : socket;
}

namespace {

// KytTcp_Connect with the errno of a failed connect in *error (0 for a time-out or cancel).
int ConnectSocket(KytSocket socket, const struct sockaddr* address, socklen_t length, uint32_t timeoutMs,
                  kyt_event cancel, int* error)
{
    *error = 0;
    if (socket < 0 || !address)
        return -1;
    kyt_event event = kyt_event_create(true, false);
    if (!event)
        return -1;
    // Stays -1 for a time-out or a failed wait, with *error still 0; that is how the caller tells
    // these from a refused connect.
    int result = -1;
    // Must come before connect: it makes the socket non-blocking, so connect returns at once and
    // the wait below can honour the time-out and the cancel event.
    if (KytSocket_WSAEventSelect(socket, event, KYT_FD_READ | KYT_FD_WRITE | KYT_FD_CONNECT | KYT_FD_CLOSE) == 0) {
        // errno is taken right here, before another call can change it.
        const int started = connect(socket, address, length) == 0 ? 0 : errno;
        const int code = started == 0 ? 0 : KytSocket_WSAError(started);
        // EINPROGRESS is the usual answer of a non-blocking connect, and after EINTR the attempt
        // goes on in the background. An immediate success takes the same path, so ConnectError has
        // the last word in all these cases.
        if (code == 0 || code == WSAEWOULDBLOCK || code == WSAEINPROGRESS || code == WSAEINTR) {
            // The socket's event has index 0 and cancel index 1; without a cancel event the count
            // of 1 hides the empty second place.
            kyt_event handles[2] = {event, cancel};
            uint32_t signalled = kyt_wait_multi(cancel ? 2 : 1, handles, false, timeoutMs);
            if (signalled == KYT_WAIT_OBJECT_0) {
                *error = ConnectError(socket);
                result = *error == 0 ? 1 : -1;
            } else if (signalled == KYT_WAIT_OBJECT_0 + 1) {
                result = 0;
            }
        } else {
            *error = started;
            KYT_LOG_D(TAG, "connect failed: %s", KytTransport_WSAErrorString(code));
        }
    }
    // The event lives only for this connect, so it is untied on success and failure alike before
    // the socket goes back to the caller.
    CloseEvent(socket, event);
    if (result == 1) {
        *error = 0;
        // Undoes the non-blocking mode set for the connect. After a failure, time-out or cancel
        // the socket stays non-blocking.
        SetBlocking(socket, true);
        KytTcp_SetOptions(socket);
    }
    return result;
}

} // namespace

// Uses a socket the caller made and does not close it on failure. 1 when connected, 0 when
// cancelled, -1 for an error or a time-out.
int KytTcp_Connect(KytSocket socket, const struct sockaddr* address, socklen_t length, uint32_t timeoutMs,
                   kyt_event cancel)
{
    int error = 0;
    return ConnectSocket(socket, address, length, timeoutMs, cancel, &error);
}

int KytTcp_ConnectResolve(KytSocket* socket, const char* host, int port, uint32_t timeoutMs, kyt_event cancel)
{
    KytTcpFailure failure = KytTcpFailure::None;
    return KytTcp_ConnectResolveEx(socket, host, port, timeoutMs, cancel, &failure);
}

// Resolves, creates the socket and connects; *socket is valid only with a result of 1. The
// time-out is applied to the lookup and again to the connect, so 5000 can take about 10 seconds in
// all. *failure stays None for a cancel and for a null socket pointer.
int KytTcp_ConnectResolveEx(KytSocket* socket, const char* host, int port, uint32_t timeoutMs, kyt_event cancel,
                            KytTcpFailure* failure)
{
    KytTcpFailure scratch = KytTcpFailure::None;
    if (!failure)
        failure = &scratch;
    *failure = KytTcpFailure::None;
    if (!socket)
        return -1;
    *socket = KYT_INVALID_SOCKET;
    addrinfo* list = nullptr;
    int rc = KytTransport_GetAddrInfo(host, port, &list, false, timeoutMs, cancel);
    if (rc <= 0) {
        if (rc < 0)
            *failure = KytTcpFailure::Unresolved;
        return rc;
    }
    // One address is tried, the first IPv4 one. A host with only IPv6 addresses ends with
    // RESULT_NO_ADDRESS and counts as unresolved.
    addrinfo* entry = KytTransport_FindAddrInfo(list, FIRST_IPV4);
    if (!entry) {
        KytFreeAddrInfo(list);
        *failure = KytTcpFailure::Unresolved;
        return RESULT_NO_ADDRESS;
    }
    KytSocket s = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
    if (s < 0) {
        KYT_LOG_E(TAG, "socket failure: %d", KytSocket_WSAGetLastError());
        KytFreeAddrInfo(list);
        *failure = KytTcpFailure::Unreachable;
        return RESULT_NO_SOCKET;
    }
    int error = 0;
    rc = ConnectSocket(s, entry->ai_addr, entry->ai_addrlen, timeoutMs, cancel, &error);
    // Not earlier, because entry and its ai_addr point into this list.
    KytFreeAddrInfo(list);
    if (rc < 1) {
        close(s);
        // A connect that timed out has error 0 and is therefore reported as Unreachable; a cancel
        // gives rc 0 and sets no failure.
        if (rc < 0)
            *failure = error == ECONNREFUSED ? KytTcpFailure::Refused : KytTcpFailure::Unreachable;
        return rc;
    }
    *socket = s;
    return 1;
}

// Does not block even on a blocking socket, thanks to MSG_DONTWAIT. 0 means nothing to read right
// now, and -1 covers both a close by the peer and an error.
int KytTcp_Recv(KytSocket socket, kyt_event readEvent, void* buffer, uint32_t size)
{
    if (socket < 0 || (!buffer && size > 0))
        return -1;
    if (size == 0)
        return 0;
    return ReceiveResult(socket, readEvent, recv(socket, buffer, ClampSize(size), MSG_DONTWAIT));
}

int KytTcp_Send(KytSocket socket, kyt_event, const void* data, uint32_t size)
{
    if (socket < 0 || (!data && size > 0))
        return -1;
    if (size == 0)
        return 0;
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE would by
    // default end the process.
    ssize_t n = send(socket, data, ClampSize(size), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0)
        return static_cast<int>(n);
    return IsBusy(KytSocket_WSAGetLastError()) ? 0 : -1;
}

int KytTcp_SendAll(KytSocket socket, kyt_event readEvent, const void* data, uint32_t size)
{
    // The byte count is returned as an int, so a size above INT_MAX could not be reported and is
    // refused.
    if (socket < 0 || (!data && size > 0) || size > INT_MAX)
        return -1;
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t sent = 0;
    // For 10 bytes the kernel may take 6, then report busy (0), then take 4 after the wait: sent
    // goes 6, 6, 10. A busy round adds nothing and repeats from the same offset.
    while (sent < size) {
        int n = KytTcp_Send(socket, readEvent, bytes + sent, size - sent);
        if (n < 0)
            return -1;
        if (n == 0 && !WaitWritable(socket))
            return -1;
        sent += static_cast<uint32_t>(n);
    }
    return static_cast<int>(size);
}

int KytTcp_RecvAll(KytSocket socket, kyt_event readEvent, void* buffer, uint32_t size, uint32_t timeoutMs)
{
    if (socket < 0 || (!buffer && size > 0) || size > INT_MAX)
        return -1;
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint32_t received = 0;
    while (received < size) {
        // The time-out starts anew for each wait, so the whole call can last longer than
        // timeoutMs. Bytes taken before a time-out are already in buffer and gone from the socket.
        int ready = WaitReadable(socket, readEvent, timeoutMs);
        if (ready <= 0)
            return ready;
        // A wake-up without data gives 0 and leads back to the wait. If bytes are left over, ReArm
        // has kept the event set and the next wait ends at once.
        int n = KytTcp_Recv(socket, readEvent, bytes + received, size - received);
        if (n < 0)
            return -1;
        received += static_cast<uint32_t>(n);
    }
    return static_cast<int>(size);
}

int KytTcp_Peek(KytSocket socket, kyt_event readEvent, void* buffer, uint32_t size)
{
    if (socket < 0 || (!buffer && size > 0))
        return -1;
    if (size == 0)
        return 0;
    // MSG_PEEK leaves the bytes queued, so a later receive gets them again, and ReArm keeps the
    // event signalled because they still count as waiting.
    return ReceiveResult(socket, readEvent, recv(socket, buffer, ClampSize(size), MSG_PEEK | MSG_DONTWAIT));
}

int KytTcp_PeekAll(KytSocket socket, kyt_event readEvent, void* buffer, uint32_t size, uint32_t timeoutMs)
{
    if (socket < 0 || (!buffer && size > 0) || size > INT_MAX)
        return -1;
    if (size == 0)
        return 0;
    bool closed = false;
    for (;;) {
        // Peeking comes before waiting, so data that is already there is returned without a wait,
        // even with a time-out of 0.
        int n = KytTcp_Peek(socket, readEvent, buffer, size);
        if (n < 0)
            return -1;
        if (static_cast<uint32_t>(n) == size)
            return static_cast<int>(size);
        if (closed)
            return -1; // the peer has gone before size bytes came
        switch (WaitForBytes(socket, size, timeoutMs)) {
        case Arrival::TimedOut:
            return 0;
        case Arrival::Failed:
            return -1;
        case Arrival::Closed:
            // Allows one last peek. With size 4 and 2 bytes queued, a peer that sends 2 more and
            // closes still gives 4; if it just closes, the peek finds 2 and the call returns -1.
            closed = true;
            break;
        case Arrival::Ready:
            break;
        }
    }
}

// With the defaults a silent peer is given up after about 5 + 3 * 4 = 17 seconds of idle time. A
// failed option is logged and the others are still set; the result is 1 either way.
int KytTcp_SetOptions(KytSocket socket)
{
    const int idle = KytEnv_GetIntValue(ENV_KEEP_IDLE, DEFAULT_KEEP_IDLE);
    const int interval = KytEnv_GetIntValue(ENV_KEEP_INTVL, DEFAULT_KEEP_INTVL);
    const int count = KytEnv_GetIntValue(ENV_KEEP_CNT, DEFAULT_KEEP_CNT);
    SetIntOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1, "setsockopt(SOL_SOCKET, SO_KEEPALIVE) failed");
    // Turns off Nagle's algorithm, so small writes go out at once instead of waiting for earlier
    // data to be acknowledged.
    SetIntOption(socket, IPPROTO_TCP, TCP_NODELAY, 1, "setsockopt(IPPROTO_TCP, TCP_NODELAY) failed");
    SetIntOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, idle, "setsockopt(IPPROTO_TCP, TCP_KEEPIDLE) failed");
    SetIntOption(socket, SOL_TCP, TCP_KEEPCNT, count, "setsockopt(SOL_TCP, TCP_KEEPCNT) failed");
    SetIntOption(socket, SOL_TCP, TCP_KEEPINTVL, interval, "setsockopt(SOL_TCP, TCP_KEEPINTVL) failed");
    RaiseBuffer(socket, SO_SNDBUF, "setsockopt(SOL_SOCKET, SO_SNDBUF) failed");
    RaiseBuffer(socket, SO_RCVBUF, "setsockopt(SOL_SOCKET, SO_RCVBUF) failed");
    return 1;
}

int KytTcp_GetFreePort(int defaultPort)
{
    // The sockets stay open until all rounds are done, so the system cannot hand out the same port
    // twice during the search.
    KytSocket sockets[FREE_PORT_ROUNDS];
    int ports[FREE_PORT_ROUNDS] = {};
    for (int i = 0; i < FREE_PORT_ROUNDS; ++i) {
        sockets[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sockets[i] < 0)
            continue;
        // Zeroed, so the port is 0 and bind lets the system pick one, which getsockname then reads
        // back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof(address);
        if (bind(sockets[i], reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            getsockname(sockets[i], reinterpret_cast<sockaddr*>(&address), &length) == 0)
            ports[i] = ntohs(address.sin_port);
    }
    // The port is not held for the caller: it was free during the search, and binding to it later
    // can still fail.
    for (KytSocket s : sockets)
        if (s >= 0)
            close(s);
    // One generator per thread, seeded on first use, needs no lock.
    thread_local std::minstd_rand random{std::random_device{}()};
    // A round that failed left 0 in its place; when that one is drawn, the default port is
    // returned.
    int port = ports[random() % FREE_PORT_ROUNDS];
    return port != 0 ? port : defaultPort;
}

// A thin wrapper: unlike KytTcp_Recv it returns 0 when the peer has closed and -1 when busy, and
// it leaves events alone. A negative length is refused because as a size_t it would become a huge
// one.
int KytSocket_Recv(KytSocket socket, void* buffer, int length, int flags)
{
    if (length < 0)
        return -1;
    return static_cast<int>(recv(socket, buffer, static_cast<size_t>(length), flags));
}

int KytSocket_RecvFrom(KytSocket socket, void* buffer, int length, int flags, struct sockaddr* from,
                       socklen_t* fromLength)
{
    if (length < 0)
        return -1;
    return static_cast<int>(recvfrom(socket, buffer, static_cast<size_t>(length), flags, from, fromLength));
}

int KytSocket_Send(KytSocket socket, const void* data, int length, int flags)
{
    if (length < 0)
        return -1;
    return static_cast<int>(send(socket, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL));
}

int KytSocket_SendTo(KytSocket socket, const void* data, int length, int flags, const struct sockaddr* to,
                     socklen_t toLength)
{
    if (length < 0)
        return -1;
    return static_cast<int>(sendto(socket, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL, to, toLength));
}

int KytSocket_WSAEventSelect(KytSocket socket, kyt_event event, uint32_t networkEvents)
{
    if (socket < 0 || !event)
        return -1;
    // As with Winsock's WSAEventSelect, tying an event makes the socket non-blocking; untying with
    // 0 does not make it blocking again.
    if (networkEvents != 0 && !SetBlocking(socket, false))
        return -1;
    return kyt_event_select(event, socket, networkEvents) ? 0 : -1;
}

bool KytSocket_SetDontFrag(KytSocket socket, bool dontFragment)
{
    // IP_PMTUDISC_DO sets the don't-fragment bit, and a datagram larger than the path MTU is then
    // refused with EMSGSIZE. IP_PMTUDISC_DONT lets it be fragmented.
    int value = dontFragment ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    setsockopt(socket, IPPROTO_IP, IP_MTU_DISCOVER, &value, sizeof(value));
    return true;
}

void KytSocket_WSAEventUpdate(KytSocket socket, kyt_event event, uint32_t flags, int bytes)
{
    // Acts just for a receive (bit 0x01) that brought bytes; ReceiveResult calls ReArm itself for
    // a busy one.
    if ((flags & 0x01) && bytes > 0)
        ReArm(socket, event);
}

// Several errno values can share one code, such as EPIPE and ECONNRESET, so the mapping cannot be
// reversed.
int KytSocket_WSAError(int errnoValue)
{
    switch (errnoValue) {
    case 0:
        return 0;
    case EINTR:
        return WSAEINTR;
    case EBADF:
        return WSAEBADF;
    case EACCES:
    case EPERM:
        return WSAEACCES;
    case EFAULT:
        return WSAEFAULT;
    case EINVAL:
        return WSAEINVAL;
    case EMFILE:
    case ENFILE:
        return WSAEMFILE;
    // EWOULDBLOCK has the same value as EAGAIN on Linux, so a case of its own would be a duplicate
    // label.
    case EAGAIN:
        return WSAEWOULDBLOCK;
    case EINPROGRESS:
        return WSAEINPROGRESS;
    case EALREADY:
        return WSAEALREADY;
    case ENOTSOCK:
        return WSAENOTSOCK;
    case EDESTADDRREQ:
        return WSAEDESTADDRREQ;
    case EMSGSIZE:
        return WSAEMSGSIZE;
    case EPROTOTYPE:
        return WSAEPROTOTYPE;
    case ENOPROTOOPT:
        return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
        return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
        return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
        return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
        return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
        return WSAEAFNOSUPPORT;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return WSAEADDRNOTAVAIL;
    case ENETDOWN:
        return WSAENETDOWN;
    case ENETUNREACH:
        return WSAENETUNREACH;
    case ENETRESET:
        return WSAENETRESET;
    case ECONNABORTED:
        return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE:
        return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
        return WSAENOBUFS;
    case EISCONN:
        return WSAEISCONN;
    case ENOTCONN:
        return WSAENOTCONN;
    case ESHUTDOWN:
        return WSAESHUTDOWN;
    case ETOOMANYREFS:
        return WSAETOOMANYREFS;
    case ETIMEDOUT:
        return WSAETIMEDOUT;
    case ECONNREFUSED:
        return WSAECONNREFUSED;
    case ELOOP:
        return WSAELOOP;
    case ENAMETOOLONG:
        return WSAENAMETOOLONG;
    case EHOSTDOWN:
        return WSAEHOSTDOWN;
    case EHOSTUNREACH:
        return WSAEHOSTUNREACH;
    case ENOTEMPTY:
        return WSAENOTEMPTY;
    case EUSERS:
        return WSAEUSERS;
    case EDQUOT:
        return WSAEDQUOT;
    case ESTALE:
        return WSAESTALE;
    case EREMOTE:
        return WSAEREMOTE;
    case ECANCELED:
        return WSAECANCELLED;
    default:
        return errnoValue; // below the Winsock range, so it reads as WSAEUNKNOWN
    }
}

// Call it directly after the failed call, since errno may be changed by whatever runs in between.
int KytSocket_WSAGetLastError()
{
    return KytSocket_WSAError(errno);
}

// Returns a newly allocated JSON array that the caller must free, "[]" when there is no IPv4
// interface and NULL on failure. The ordered type keeps the keys in the order written here.
char* KytSocket_Interfaces()
{
    std::vector<InterfaceRecord> records;
    if (!ListInterfaces(records))
        return nullptr;
    try {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const InterfaceRecord& r : records) {
            list.push_back({{"address", r.address},
                            {"broadcast", r.broadcast},
                            {"netmask", r.netmask},
                            {"iff_up", (r.flags & IF_UP) != 0},
                            {"iff_loopback", (r.flags & IF_LOOPBACK) != 0},
                            {"iff_broadcast", (r.flags & IF_BROADCAST) != 0},
                            {"iff_multicast", (r.flags & IF_MULTICAST) != 0}});
        }
        const std::string text = list.dump();
        return KytString_Strndup(text.c_str(), text.size());
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The caller's array needs KYT_INTERFACE_SLOTS entries. Returns how many were filled, which can be
// 0, or -1 on failure.
int KytTransport_DetectInterfaces(char (*addresses)[KYT_INTERFACE_ADDRESS_SIZE])
{
    if (!addresses)
        return -1;
    std::vector<InterfaceRecord> records;
    if (!ListInterfaces(records))
        return -1;
    int count = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const InterfaceRecord& r = records[i];
        KYT_LOG_D(SOCKET_TAG, "[%d] Address: %s Broadcast: %s Netmask: %s %s p2p: %d lo: %d bcast: %d mcast: %d",
                  static_cast<int>(i), r.address, r.broadcast, r.netmask, (r.flags & IF_UP) ? "up" : "down",
                  (r.flags & IF_POINTTOPOINT) ? 1 : 0, (r.flags & IF_LOOPBACK) ? 1 : 0,
                  (r.flags & IF_BROADCAST) ? 1 : 0, (r.flags & IF_MULTICAST) ? 1 : 0);
        if (!(r.flags & IF_UP) || std::strcmp(r.address, "127.0.0.1") == 0 ||
            std::strcmp(r.address, UNSPECIFIED_TEXT) == 0 || std::strncmp(r.address, "169.254.", 8) == 0)
            continue;
        std::snprintf(addresses[count], KYT_INTERFACE_ADDRESS_SIZE, "%s", r.address);
        ++count;
    }
    return count;
}

namespace {

// The # operator takes the argument as it is spelled, before macro expansion, so the text is the
// constant's name even where the constant is a macro.
#define KYT_WSA_NAME(code)                                                                                             \
    {                                                                                                                  \
        code, #code                                                                                                    \
    }

struct WsaName {
    int code;
    const char* name;
};

// Every code Winsock defines from WSAEINTR to WSAEREFUSED and the four name-service codes, in ascending order.
constexpr WsaName WSA_NAMES[] = {
    KYT_WSA_NAME(WSAEINTR),
    KYT_WSA_NAME(WSAEBADF),
    KYT_WSA_NAME(WSAEACCES),
    KYT_WSA_NAME(WSAEFAULT),
    KYT_WSA_NAME(WSAEINVAL),
    KYT_WSA_NAME(WSAEMFILE),
    KYT_WSA_NAME(WSAEWOULDBLOCK),
    KYT_WSA_NAME(WSAEINPROGRESS),
    KYT_WSA_NAME(WSAEALREADY),
    KYT_WSA_NAME(WSAENOTSOCK),
    KYT_WSA_NAME(WSAEDESTADDRREQ),
    KYT_WSA_NAME(WSAEMSGSIZE),
    KYT_WSA_NAME(WSAEPROTOTYPE),
    KYT_WSA_NAME(WSAENOPROTOOPT),
    KYT_WSA_NAME(WSAEPROTONOSUPPORT),
    KYT_WSA_NAME(WSAESOCKTNOSUPPORT),
    KYT_WSA_NAME(WSAEOPNOTSUPP),
    KYT_WSA_NAME(WSAEPFNOSUPPORT),
    KYT_WSA_NAME(WSAEAFNOSUPPORT),
    KYT_WSA_NAME(WSAEADDRINUSE),
    KYT_WSA_NAME(WSAEADDRNOTAVAIL),
    KYT_WSA_NAME(WSAENETDOWN),
    KYT_WSA_NAME(WSAENETUNREACH),
    KYT_WSA_NAME(WSAENETRESET),
    KYT_WSA_NAME(WSAECONNABORTED),
    KYT_WSA_NAME(WSAECONNRESET),
    KYT_WSA_NAME(WSAENOBUFS),
    KYT_WSA_NAME(WSAEISCONN),
    KYT_WSA_NAME(WSAENOTCONN),
    KYT_WSA_NAME(WSAESHUTDOWN),
    KYT_WSA_NAME(WSAETOOMANYREFS),
    KYT_WSA_NAME(WSAETIMEDOUT),
    KYT_WSA_NAME(WSAECONNREFUSED),
    KYT_WSA_NAME(WSAELOOP),
    KYT_WSA_NAME(WSAENAMETOOLONG),
    KYT_WSA_NAME(WSAEHOSTDOWN),
    KYT_WSA_NAME(WSAEHOSTUNREACH),
    KYT_WSA_NAME(WSAENOTEMPTY),
    KYT_WSA_NAME(WSAEPROCLIM),
    KYT_WSA_NAME(WSAEUSERS),
    KYT_WSA_NAME(WSAEDQUOT),
    KYT_WSA_NAME(WSAESTALE),
    KYT_WSA_NAME(WSAEREMOTE),
    KYT_WSA_NAME(WSASYSNOTREADY),
    KYT_WSA_NAME(WSAVERNOTSUPPORTED),
    KYT_WSA_NAME(WSANOTINITIALISED),
    KYT_WSA_NAME(WSAEDISCON),
    KYT_WSA_NAME(WSAENOMORE),
    KYT_WSA_NAME(WSAECANCELLED),
    KYT_WSA_NAME(WSAEINVALIDPROCTABLE),
    KYT_WSA_NAME(WSAEINVALIDPROVIDER),
    KYT_WSA_NAME(WSAEPROVIDERFAILEDINIT),
    KYT_WSA_NAME(WSASYSCALLFAILURE),
    KYT_WSA_NAME(WSASERVICE_NOT_FOUND),
    KYT_WSA_NAME(WSATYPE_NOT_FOUND),
    KYT_WSA_NAME(WSA_E_NO_MORE),
    KYT_WSA_NAME(WSA_E_CANCELLED),
    KYT_WSA_NAME(WSAEREFUSED),
    KYT_WSA_NAME(WSAHOST_NOT_FOUND),
    KYT_WSA_NAME(WSATRY_AGAIN),
    KYT_WSA_NAME(WSANO_RECOVERY),
    KYT_WSA_NAME(WSANO_DATA),
};

#undef KYT_WSA_NAME

} // namespace

// Returns a static string that must not be freed, and "WSAEUNKNOWN" for a code not in the table, 0
// included. The binary search relies on the ascending order of WSA_NAMES, so a new entry has to go
// in its sorted place.
const char* KytTransport_WSAErrorString(int code)
{
    auto it = std::lower_bound(std::begin(WSA_NAMES), std::end(WSA_NAMES), code,
                               [](const WsaName& entry, int value) { return entry.code < value; });
    // lower_bound stops at the first entry not below code, which for an unlisted code is the next
    // larger one or the end; hence both checks.
    return (it != std::end(WSA_NAMES) && it->code == code) ? it->name : "WSAEUNKNOWN";
}
