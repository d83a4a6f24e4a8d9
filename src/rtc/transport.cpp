#include "rtc/transport.h"

#include "rtc/deadline.h"
#include "rtc/tcp.h"
#include "rtc/tls.h"
#include "rtc/websocket.h"
#include "utils/bipbuffer.h"
#include "utils/log.h"
#include "utils/timer.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

struct KytTransport {
    uint32_t flags = 0;
    KytBio* head = nullptr;
    KytCert* ownCert = nullptr;
    KytBipBuffer* buffer = nullptr;
    KytTlsVerifyFn verifyFunction = nullptr;
    void* verifyUser = nullptr;
    KytTransportCloseFn closeFunction = nullptr;
    void* closeUser = nullptr;
    std::atomic<bool> closed{false}; // the close callback ran (or would have run)
    std::atomic<size_t> sending{0};  // bytes of the Sends that have not returned yet
    // The objects and layers of a chain the transport built itself.
    KytTcp* tcp = nullptr;
    KytBio* tcpLayer = nullptr;
    KytTls* tls = nullptr;
    KytBio* tlsLayer = nullptr;
    KytWebSocket* ws = nullptr;
    KytBio* wsLayer = nullptr;
    bool built = false;

    // Lock order: closeLock, then readLock, then sendLock. The reader holds readLock while it reads from or waits on
    // the chain, every Send holds sendLock; Disconnect takes both around the chain's Close so that no thread is inside
    // the chain while its sockets, events and TLS contexts go away. closeEvent wakes a reader waiting on the chain.
    std::recursive_mutex closeLock;
    std::recursive_mutex readLock;
    std::recursive_mutex sendLock;
    kyt_event closeEvent = nullptr;
};

namespace {

constexpr const char* TAG = "KytTransport";
constexpr const char* RESERVE_FAILED = "failed to reserve bip buffer write area";
constexpr uint32_t DEFAULT_ACCEPT_TIMEOUT_MS = 10000;

KytTransport* Context(KytBio* bio)
{
    return bio ? static_cast<KytTransport*>(KytBio_GetContext(bio)) : nullptr;
}

uint32_t ClampToInt(size_t n)
{
    return static_cast<uint32_t>(std::min<size_t>(n, INT_MAX));
}

// Moves the buffered bytes to the start of the storage, keeping its size: the ring then has one region with all the
// free room after it. The buffer's own joining of wrapped bytes enlarges the storage each time, which a long session
// would repeat without bound.
bool Linearize(KytBipBuffer* buffer)
{
    size_t used = KytBipBuffer_UsedSize(buffer);
    std::vector<uint8_t> scratch;
    try {
        scratch.resize(used);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (KytBipBuffer_Read(buffer, scratch.data(), used) != static_cast<int64_t>(used))
        return false;
    KytBipBuffer_Clear(buffer);
    return KytBipBuffer_Write(buffer, scratch.data(), used) == static_cast<int64_t>(used);
}

// Makes room for count bytes to lie contiguously from the first buffered byte on: grows the storage to count when it
// is smaller (count is bounded by the caller), else moves the buffered bytes to the front when the rest of the
// message could not follow them.
bool MakeRoom(KytBipBuffer* buffer, size_t count)
{
    if (KytBipBuffer_BufferSize(buffer) < count)
        return KytBipBuffer_Grow(buffer, count);
    size_t used = KytBipBuffer_UsedSize(buffer);
    size_t contiguous = 0;
    uint8_t* start = KytBipBuffer_ReadTryReserve(buffer, 0, &contiguous);
    if (!start)
        return true; // empty: the next bytes go to the start
    if (contiguous == used) {
        size_t room = 0;
        uint8_t* after = KytBipBuffer_WriteTryReserve(buffer, count - used, &room);
        KytBipBuffer_WriteCommit(buffer, 0);
        if (after == start + used && room >= count - used)
            return true;
    }
    return Linearize(buffer);
}

// Waits for the chain's handles and the close event; the wait result, KYT_WAIT_FAILED once closed.
uint32_t WaitChain(KytTransport* t, uint32_t timeoutMs)
{
    KytBioReactor reactor;
    KytBioReactor_Init(&reactor);
    KytBio_Event(t->head, &reactor, KYT_BIO_EVENT_DEFAULT);
    if (!KytBioReactor_AddEvent(&reactor, t->closeEvent))
        return KYT_WAIT_FAILED;
    uint32_t result = KytBioReactor_Wait(&reactor, timeoutMs);
    if (result == KYT_WAIT_OBJECT_0 + reactor.count - 1 || t->closed)
        return KYT_WAIT_FAILED;
    return result;
}

// The socket at the bottom of the chain. A WebSocket head keeps its chain inside its object: the head answers for
// that chain's socket.
KytSocket BottomSocket(KytTransport* t)
{
    KytBio* tcp = KytTransport_GetBio(t, KYT_BIO_TYPE_TCP);
    KytBio* asked = tcp ? tcp : t->head;
    KytSocket socket = KYT_INVALID_SOCKET;
    if (asked)
        KytBio_Call(asked, KYT_BIO_CTRL_GET_SOCKET, &socket, 0);
    return socket;
}

// Shuts the socket at the bottom of the chain down so that a send or receive blocked in it returns.
void ShutdownSocket(KytTransport* t)
{
    KytSocket socket = BottomSocket(t);
    if (socket >= 0)
        shutdown(socket, SHUT_RDWR);
}

// The bytes the kernel holds unsent in the socket; 0 when it cannot tell.
size_t UnsentInSocket(KytSocket socket)
{
    int unsent = 0;
    if (socket < 0 || ioctl(socket, SIOCOUTQNSD, &unsent) != 0 || unsent < 0)
        return 0;
    return static_cast<size_t>(unsent);
}

// Closes the chain once; true for the caller that closed it, who then calls the close callback.
bool CloseOnce(KytTransport* t)
{
    std::lock_guard<std::recursive_mutex> closing(t->closeLock);
    if (t->closed)
        return false;
    t->closed = true;
    kyt_event_set(t->closeEvent);
    ShutdownSocket(t);
    std::lock_guard<std::recursive_mutex> reading(t->readLock);
    std::lock_guard<std::recursive_mutex> sending(t->sendLock);
    if (t->head)
        KytBio_Close(t->head, 0);
    return true;
}

KytBio* NewLayer(const KytBioDef* def, void* context)
{
    KytBio* layer = KytBio_New(def);
    if (layer)
        KytBio_SetContext(layer, context);
    return layer;
}

// The chain of the flags; false when it cannot be built (what was built stays for Free).
bool BuildChain(KytTransport* t)
{
    t->built = true;
    if (t->flags & KYT_TRANSPORT_FLAG_CHAIN)
        return true;
    if (t->flags & KYT_TRANSPORT_FLAG_WEBSOCKET) {
        t->ws = KytWebSocket_New();
        t->wsLayer = t->ws ? NewLayer(&KytWebSocketBio_Def, t->ws) : nullptr;
        t->head = t->wsLayer;
        return t->head != nullptr;
    }
    if (t->flags & KYT_TRANSPORT_FLAG_NO_SOCKET && !(t->flags & KYT_TRANSPORT_FLAG_TLS))
        return false;
    t->tcp = KytTcp_New();
    t->tcpLayer = t->tcp ? NewLayer(&KytTcpBio_Def, t->tcp) : nullptr;
    if (!t->tcpLayer)
        return false;
    if (KytBio_Init(t->tcpLayer, 0) < 0)
        return false;
    if (!(t->flags & KYT_TRANSPORT_FLAG_TLS)) {
        t->head = t->tcpLayer;
        return true;
    }
    t->tls = KytTls_New();
    t->tlsLayer = t->tls ? NewLayer(&KytTlsBio_Def, t->tls) : nullptr;
    if (!t->tlsLayer)
        return false;
    KytBio_SetNext(t->tlsLayer, t->tcpLayer);
    t->head = t->tlsLayer;
    return true;
}

KytTransport* NewTransport(uint32_t flags, const char* caller)
{
    KytTransport* t = new (std::nothrow) KytTransport;
    if (t) {
        t->flags = flags;
        t->closeEvent = kyt_event_create(true, false);
    }
    if (!t || !t->closeEvent || !KytTransport_Init(t)) {
        KYT_LOG_W(TAG, "KytTransport_Init failure (%s)", caller);
        KytTransport_Free(t);
        return nullptr;
    }
    return t;
}

// Frees the layers of an adopted chain and, where a layer does not own it, its object.
void FreeAdoptedChain(KytBio* head)
{
    for (KytBio* layer = head; layer;) {
        KytBio* next = KytBio_GetNext(layer);
        const bool owner = KytBio_IsOwner(layer);
        const uint32_t type = KytBio_GetType(layer);
        void* context = KytBio_GetContext(layer);
        if (type == KYT_BIO_TYPE_WEBSOCKET || type == KYT_BIO_TYPE_TLS || type == KYT_BIO_TYPE_TCP) {
            KytBio_Close(layer, 0);
            KytBio_Free(layer);
            if (!owner && type == KYT_BIO_TYPE_WEBSOCKET)
                KytWebSocket_Free(static_cast<KytWebSocket*>(context));
            else if (!owner && type == KYT_BIO_TYPE_TLS)
                KytTls_Free(static_cast<KytTls*>(context));
            else if (!owner)
                KytTcp_Free(static_cast<KytTcp*>(context));
        }
        layer = next;
    }
}

// "KytTransport" layer slots.

int TransportNothing(KytBio*)
{
    return 1;
}

int TransportInit(KytBio*, uint32_t)
{
    return 1;
}

int TransportClose(KytBio*, uint32_t)
{
    return 1;
}

int TransportEvent(KytBio* bio, KytBioReactor* reactor, uint32_t mask)
{
    KytTransport* t = Context(bio);
    return t ? KytBio_AddBufferedEvents(t->head, t->buffer, reactor, mask) : -1;
}

int TransportCall(KytBio*, int, void*, intptr_t)
{
    return -1;
}

int TransportRead(KytBio* bio, void* buffer, uint32_t size, uint32_t)
{
    return KytTransport_Recv(Context(bio), buffer, size);
}

int TransportWrite(KytBio* bio, const void* data, uint32_t size, uint32_t)
{
    KytTransport* t = Context(bio);
    if (!t || !data)
        return -1;
    return KytTransport_Send(t, data, size);
}

} // namespace

const KytBioDef KytTransportBio_Def = {
    .type = KYT_BIO_TYPE_TRANSPORT,
    .flags = 0,
    .name = "KytTransport",
    .Init = TransportInit,
    .Uninit = TransportNothing,
    .Event = TransportEvent,
    .Wait = nullptr,
    .Call = TransportCall,
    .Read = TransportRead,
    .Write = TransportWrite,
    .Peek = nullptr,
    .Close = TransportClose,
    .FillData = nullptr,
    .WaitData = nullptr,
    .ViewData = nullptr,
    .SeekData = nullptr,
    .FindMarker = nullptr,
    .WaitMarker = nullptr,
};

KytTransport* KytTransport_New(uint32_t flags)
{
    return NewTransport(flags, "KytTransport_New");
}

KytTransport* KytTransport_Create(uint32_t flags)
{
    return NewTransport(flags, "KytTransport_Create");
}

bool KytTransport_Init(KytTransport* transport)
{
    if (!transport)
        return false;
    if (!transport->built) {
        if (!BuildChain(transport))
            return false;
        if (transport->head) {
            if (KytBio_Init(transport->head, 0) < 0)
                return false;
            if (transport->verifyFunction)
                KytBio_Call(transport->head, KYT_BIO_CTRL_SET_VERIFY_CALLBACK,
                            reinterpret_cast<void*>(transport->verifyFunction),
                            reinterpret_cast<intptr_t>(transport->verifyUser));
        }
    }
    if (!transport->buffer)
        transport->buffer = KytBipBuffer_New(KYT_TRANSPORT_RECEIVE_BUFFER_SIZE, false);
    return transport->buffer != nullptr;
}

int KytTransport_BioAccept(KytTransport* transport, KytBio* head)
{
    if (!transport)
        return -1;
    transport->head = head;
    return 1;
}

KytBio* KytTransport_GetBio(KytTransport* transport, uint32_t type)
{
    if (!transport)
        return nullptr;
    KytBio* layer = KytBio_FindByType(transport->head, type);
    if (layer)
        return layer;
    if (type == KYT_BIO_TYPE_TCP && transport->tcp)
        return KytTcp_GetBio(transport->tcp);
    if (type == KYT_BIO_TYPE_TLS && transport->tls)
        return KytTls_GetBio(transport->tls);
    return nullptr;
}

bool KytTransport_RegisterCallback(KytTransport* transport, const char* name, KytCallbackFunction function, void* user)
{
    if (!transport || !name)
        return false;
    if (std::strcmp(name, KYT_TLS_CALLBACK_VERIFY) == 0) {
        KytTlsVerifyFn verify = KytCallback_As<KytTlsVerifyFn>(function);
        if (function.function && !verify) {
            KYT_LOG_E(TAG, "KytTransport_RegisterCallback(%s) refused: not a certificate check", name);
            return false;
        }
        transport->verifyFunction = verify;
        transport->verifyUser = user;
        if (transport->head)
            KytBio_Call(transport->head, KYT_BIO_CTRL_SET_VERIFY_CALLBACK, reinterpret_cast<void*>(verify),
                        reinterpret_cast<intptr_t>(user));
        return true;
    }
    if (std::strcmp(name, KYT_TRANSPORT_CALLBACK_CLOSE) == 0) {
        KytTransportCloseFn close = KytCallback_As<KytTransportCloseFn>(function);
        if (function.function && !close) {
            KYT_LOG_E(TAG, "KytTransport_RegisterCallback(%s) refused: not a close callback", name);
            return false;
        }
        std::lock_guard<std::recursive_mutex> closing(transport->closeLock);
        transport->closeFunction = close;
        transport->closeUser = user;
        return true;
    }
    return false;
}

int KytTransport_SetCert(KytTransport* transport, KytCert* cert)
{
    if (!transport)
        return -1;
    if (transport->ownCert != cert)
        KytCert_Free(transport->ownCert);
    transport->ownCert = cert;
    if (transport->head)
        KytBio_Call(transport->head, KYT_BIO_CTRL_SET_CERT, cert, 0); // the Tls layer keeps a copy
    return 1;
}

KytCert* KytTransport_GetCert(KytTransport* transport)
{
    if (!transport || !transport->head)
        return nullptr;
    int length = KytBio_Call(transport->head, KYT_BIO_CTRL_GET_PEER_CERT, nullptr, 0);
    if (length <= 0)
        return nullptr;
    std::vector<uint8_t> der;
    try {
        der.resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (KytBio_Call(transport->head, KYT_BIO_CTRL_GET_PEER_CERT, der.data(), length) != length)
        return nullptr;
    return KytCert_LoadData(der.data(), der.size(), 1);
}

int KytTransport_TlsConnect(KytTransport* transport, uint32_t timeoutMs, kyt_event cancel)
{
    if (!transport)
        return -1;
    if (transport->flags & KYT_TRANSPORT_FLAG_CHAIN) {
        uint32_t type = KytBio_GetType(transport->head);
        if (type == KYT_BIO_TYPE_WEBSOCKET)
            return 1;
        if (type == KYT_BIO_TYPE_TLS)
            return KytTls_Connect(static_cast<KytTls*>(KytBio_GetContext(transport->head)), timeoutMs, cancel);
        KYT_LOG_E(TAG, "Unexpected BIO type! %d (TlsConnect)", static_cast<int>(type));
        return -1;
    }
    if ((transport->flags & KYT_TRANSPORT_FLAG_TLS) && transport->tls)
        return KytTls_Connect(transport->tls, timeoutMs, cancel);
    return 1;
}

int KytTransport_TlsAccept(KytTransport* transport, uint32_t timeoutMs, kyt_event cancel)
{
    if (!transport)
        return -1;
    if (timeoutMs == 0)
        timeoutMs = DEFAULT_ACCEPT_TIMEOUT_MS;
    if (transport->flags & KYT_TRANSPORT_FLAG_CHAIN) {
        uint32_t type = KytBio_GetType(transport->head);
        if (type == KYT_BIO_TYPE_WEBSOCKET)
            return 1;
        if (type == KYT_BIO_TYPE_TLS)
            return KytTls_Accept(static_cast<KytTls*>(KytBio_GetContext(transport->head)), timeoutMs, cancel);
        KYT_LOG_E(TAG, "Unexpected BIO type! %d (TlsAccept)", static_cast<int>(type));
        return -1;
    }
    return transport->tls ? KytTls_Accept(transport->tls, timeoutMs, cancel) : 1;
}

int KytTransport_WaitData(KytTransport* transport, size_t count, uint32_t timeoutMs)
{
    if (!transport || !transport->buffer)
        return -1;
    if (count > KYT_TRANSPORT_MAX_RECEIVE_SIZE) {
        KYT_LOG_E(TAG,
                  "KytTransport_WaitData: a message of %zu bytes is beyond the receive limit of %zu bytes: closing "
                  "the connection",
                  count, KYT_TRANSPORT_MAX_RECEIVE_SIZE);
        KytTransport_Disconnect(transport);
        return -1;
    }
    KytBipBuffer* buffer = transport->buffer;
    std::lock_guard<std::recursive_mutex> reading(transport->readLock);
    if (KytBipBuffer_UsedSize(buffer) >= count)
        return 1;
    if (transport->closed || !transport->head)
        return -1;
    KytDeadline deadline(timeoutMs);
    if (!MakeRoom(buffer, count)) {
        KYT_LOG_E(TAG, "%s", RESERVE_FAILED);
        return -1;
    }
    bool waited = false;
    while (KytBipBuffer_UsedSize(buffer) < count) {
        uint32_t left = deadline.Left();
        size_t reserved = 0;
        uint8_t* room = KytBipBuffer_WriteTryReserve(buffer, KytBipBuffer_BufferSize(buffer), &reserved);
        if (!room)
            return -1;
        // The read only takes what is there: the waiting below also watches the close event.
        int rc = KytBio_Read(transport->head, room, ClampToInt(reserved), 0);
        KytBipBuffer_WriteCommit(buffer, rc > 0 ? static_cast<size_t>(rc) : 0);
        if (rc < 0)
            return -1;
        if (KytBipBuffer_UsedSize(buffer) >= count)
            break;
        // A wait that reported data which never came, with no time left, ends like a time-out.
        if (rc == 0 && waited && left == 0)
            return 0;
        uint32_t result = WaitChain(transport, left);
        if (result == KYT_WAIT_TIMEOUT)
            return 0;
        if (result == KYT_WAIT_FAILED)
            return -1;
        waited = true;
    }
    return 1;
}

uint8_t* KytTransport_ViewData(KytTransport* transport, size_t count)
{
    if (!transport || !transport->buffer)
        return nullptr;
    KytBipBuffer* buffer = transport->buffer;
    if (KytBipBuffer_UsedSize(buffer) < count)
        return nullptr;
    size_t contiguous = 0;
    KytBipBuffer_ReadTryReserve(buffer, count, &contiguous);
    if (contiguous < count && !Linearize(buffer))
        return nullptr;
    return KytBipBuffer_ReadReserve(buffer, count);
}

int KytTransport_SeekData(KytTransport* transport, size_t count)
{
    if (!transport || !transport->buffer || KytBipBuffer_UsedSize(transport->buffer) < count)
        return 0;
    // The bytes may lie in both regions of the ring: consume them across the wrap.
    for (size_t left = count; left > 0;) {
        size_t reserved = 0;
        if (!KytBipBuffer_ReadTryReserve(transport->buffer, left, &reserved))
            break;
        KytBipBuffer_ReadCommit(transport->buffer, reserved);
        left -= reserved;
    }
    // A large message made the storage grow: once it is read, the storage goes back to its usual size, so that a
    // peer's one large message does not keep its memory for the rest of the connection.
    KytBipBuffer* buffer = transport->buffer;
    if (KytBipBuffer_BufferSize(buffer) > KYT_TRANSPORT_RECEIVE_BUFFER_SIZE + KYT_TRANSPORT_RECEIVE_BUFFER_SLACK &&
        KytBipBuffer_UsedSize(buffer) <= KYT_TRANSPORT_RECEIVE_BUFFER_SIZE) {
        std::unique_lock<std::recursive_mutex> reading(transport->readLock, std::try_to_lock);
        if (reading.owns_lock())
            KytBipBuffer_Shrink(buffer, KYT_TRANSPORT_RECEIVE_BUFFER_SIZE);
    }
    return 1;
}

int64_t KytTransport_FindMarker(KytTransport* transport, const void* marker, size_t length)
{
    if (!transport || !transport->buffer || !marker || length == 0)
        return -1;
    size_t used = KytBipBuffer_UsedSize(transport->buffer);
    if (used < length)
        return -1;
    const uint8_t* data = KytTransport_ViewData(transport, used);
    const void* hit = data ? memmem(data, used, marker, length) : nullptr;
    return hit ? static_cast<const uint8_t*>(hit) - data : -1;
}

int KytTransport_Recv(KytTransport* transport, void* buffer, uint32_t size)
{
    if (!transport || !transport->buffer || (!buffer && size > 0))
        return -1;
    if (size == 0)
        return 0;
    int64_t n = KytBipBuffer_Read(transport->buffer, static_cast<uint8_t*>(buffer), ClampToInt(size));
    return static_cast<int>(n);
}

int KytTransport_Send(KytTransport* transport, const void* data, uint32_t size)
{
    if (!transport)
        return -1;
    // Counted from before the lock on: a Send that waits for another is as much in the way of the next frame.
    transport->sending += size;
    int rc = -1;
    {
        std::lock_guard<std::recursive_mutex> sending(transport->sendLock);
        if (!transport->closed && transport->head)
            rc = KytBio_Write(transport->head, data, size, 0);
    }
    transport->sending -= size;
    return rc;
}

size_t KytTransport_GetPendingBytes(KytTransport* transport)
{
    if (!transport || transport->closed)
        return 0;
    // The chain's sockets live until Disconnect, which also ends the waits of this module: asking the socket without
    // the send lock races with nothing but a close, after which the answer does not matter.
    std::lock_guard<std::recursive_mutex> closing(transport->closeLock);
    if (transport->closed)
        return 0;
    return transport->sending.load() + UnsentInSocket(BottomSocket(transport));
}

int KytTransport_SetLowWater(KytTransport* transport, uint32_t bytes)
{
    if (!transport)
        return -1;
    std::lock_guard<std::recursive_mutex> closing(transport->closeLock);
    const KytSocket socket = transport->closed ? KYT_INVALID_SOCKET : BottomSocket(transport);
    if (socket < 0)
        return -1;
    const int value = static_cast<int>(std::min<uint32_t>(bytes, INT_MAX));
    return setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof(value)) == 0 ? 1 : -1;
}

int KytTransport_WaitDrained(KytTransport* transport, size_t lowWater, uint32_t timeoutMs, kyt_event cancel)
{
    if (!transport)
        return -1;
    KytDeadline deadline(timeoutMs);
    bool roomSeen = false; // the socket reported room and the count stayed above the mark: sleep the slices
    for (;;) {
        if (transport->closed)
            return -1;
        if (KytTransport_GetPendingBytes(transport) <= lowWater)
            return 1;
        if (cancel && kyt_event_is_set(cancel))
            return 0;
        const uint32_t left = deadline.Left();
        if (left == 0)
            return 0;
        const int slice = static_cast<int>(std::min<uint32_t>(left, KYT_TRANSPORT_DRAIN_SLICE_MS));
        KytSocket socket = KYT_INVALID_SOCKET;
        {
            std::lock_guard<std::recursive_mutex> closing(transport->closeLock);
            if (!transport->closed)
                socket = BottomSocket(transport);
        }
        // With the low-water mark set, the socket reports room once its unsent bytes are below the mark; without,
        // once a third of its buffer is free, which may say nothing about a lower mark: after one such report the
        // wait sleeps its slices. Either way the count is read again after the slice.
        if (socket >= 0 && !roomSeen && transport->sending.load() == 0) {
            pollfd fd{socket, POLLOUT, 0};
            if (poll(&fd, 1, slice) < 0 && errno != EINTR)
                return -1;
            if (fd.revents & (POLLERR | POLLHUP | POLLNVAL))
                return -1;
            roomSeen = (fd.revents & POLLOUT) != 0;
        } else {
            poll(nullptr, 0, slice);
        }
    }
}

size_t KytTransport_GetReceiveCapacity(KytTransport* transport)
{
    return transport && transport->buffer ? KytBipBuffer_BufferSize(transport->buffer) : 0;
}

int KytTransport_GetEventHandles(KytTransport* transport, kyt_event* handles)
{
    return transport ? KytBio_GetEventHandles(transport->head, transport->buffer, handles) : 0;
}

int KytTransport_Disconnect(KytTransport* transport)
{
    if (!transport)
        return 0;
    if (CloseOnce(transport)) {
        KytTransportCloseFn function = nullptr;
        void* user = nullptr;
        {
            std::lock_guard<std::recursive_mutex> closing(transport->closeLock);
            function = transport->closeFunction;
            user = transport->closeUser;
        }
        // Outside every lock: the callback may stop the threads that use the transport.
        if (function)
            function(user);
    }
    return 1;
}

void KytTransport_Free(KytTransport* transport)
{
    if (!transport)
        return;
    if (transport->closeEvent)
        KytTransport_Disconnect(transport);
    KytBipBuffer_Free(transport->buffer);
    transport->buffer = nullptr;
    if (transport->flags & KYT_TRANSPORT_FLAG_CHAIN) {
        FreeAdoptedChain(transport->head);
    } else {
        // The built layers do not own their objects: each layer, then each object.
        KytBio_Free(transport->wsLayer);
        KytBio_Free(transport->tlsLayer);
        KytBio_Free(transport->tcpLayer);
        KytWebSocket_Free(transport->ws);
        KytTls_Free(transport->tls);
        KytTcp_Free(transport->tcp);
    }
    KytCert_Free(transport->ownCert);
    kyt_event_close(transport->closeEvent);
    delete transport;
}
