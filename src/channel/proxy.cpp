/*
 * Represents, inside the manager's process, a channel whose other half runs in the host process.
 * Manager events reach ProxyEntry and ProxyEvent, which turn most of them into commands on the
 * shared control channel, while data requests travel as frames on the proxy's own pipe. A request
 * for the host is copied, numbered and kept in a map until the response with its number arrives;
 * one from the host goes to the manager or is answered here, and its completion sends the
 * response. A local proxy also passes events to a client end in this process. ProxyEvent refuses
 * everything until a listener is started.
 */
#include "channel/proxy.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "channel/access.h"
#include "channel/host.h"
#include "channel/manager.h"
#include "channel/pipe.h"
#include "rtc/nng_channel.h"
#include "utils/log.h"
#include "utils/stream.h"

using kyt_channel::PipeGuard;

namespace {

constexpr const char* TAG = "KytChannelProxy";
constexpr size_t URL_MAX = 511;

} // namespace

// One object plays three parts for the local client end: its address is passed as the entry point
// table, as the init handle and as the channel handle. The first part works because
// localEntryPoints lies at offset 0, so it must stay the first member.
struct KytChannelProxy {
    KytChannelEntryPoints localEntryPoints; // first: the local channel's client end gets the proxy as its table
    std::atomic<KytChannelManager*> manager;
    // Points at the slot the manager fills when the control channel starts, and is read afresh for
    // each command.
    KytNngChannel* const* control;
    KytGuid guid;
    std::atomic<int32_t> handle;
    char name[KYT_CHANNEL_NAME_MAX + 1];
    uint32_t flags;
    bool local;
    char url[URL_MAX + 1];
    PipeGuard pipe;
    KytChannelInitHandle* initHandle;
    std::atomic<KytChannelHandle*> channelHandle;
    std::mutex requestsLock;
    std::unordered_map<uint32_t, KytIoRequest*> requests; // copies of requests forwarded to the host
    std::mutex lock;                                      // guards nextRequestId
    uint32_t nextRequestId;
    // The client end of "KytLocal", registered with localEntryPoints.
    void* localContext;
    KytChannelInitEventFn localEntry;
    void* localObject;
    KytChannelOpenEventFn localEvent;
};

namespace {

KytChannelProxy* FromEntryPoints(KytChannelEntryPoints* entryPoints)
{
    return reinterpret_cast<KytChannelProxy*>(entryPoints);
}

// The result is a token for the local client to hand back, not a real registration record; reading
// its fields as one would misread the proxy.
KytChannelInitHandle* AsInitHandle(KytChannelProxy* proxy)
{
    return reinterpret_cast<KytChannelInitHandle*>(proxy);
}

KytChannelHandle* AsHandle(KytChannelProxy* proxy)
{
    return reinterpret_cast<KytChannelHandle*>(proxy);
}

void PutU32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Sends a command as two little-endian 32-bit words, number and handle, with an optional 16-bit
// item and two zero bytes after them. Item 0x0102 puts 02 01 at offset 8 and makes the length 12
// instead of 8. A negative result may be the host's own answer or mean that none came.
int32_t Command(KytChannelProxy* proxy, uint32_t command, bool withItem = false, uint16_t item = 0)
{
    uint8_t request[12] = {};
    PutU32(request, command);
    PutU32(request + 4, static_cast<uint32_t>(proxy->handle.load()));
    size_t length = 8;
    if (withItem) {
        request[8] = static_cast<uint8_t>(item);
        request[9] = static_cast<uint8_t>(item >> 8);
        length = 12;
    }
    KytNngChannel* control = proxy->control ? *proxy->control : nullptr;
    const int32_t status = kyt_channel::SendCommand(control, request, length);
    if (status < 0)
        KYT_LOG_D(TAG, "%s: %s for handle %d answered %d", proxy->name, KytChannel_GetIrpName(command),
                  proxy->handle.load(), status);
    return status;
}

// Registration id 3 gives handle 3, or the local base plus 3 for a local channel. A negative id
// leaves the old handle in place.
void UpdateHandle(KytChannelProxy* proxy)
{
    const int32_t id = KytChannelManager_GetRegistrationId(proxy->initHandle);
    if (id >= 0)
        proxy->handle = id + (proxy->local ? static_cast<int32_t>(KYT_CHANNEL_LOCAL_HANDLE_BASE) : 0);
}

// ---- The local entry points, for the client end of "KytLocal" ----

int LocalRegisterChannel(KytChannelEntryPoints* entryPoints, void* context, KytChannelInitHandle** initHandle,
                         const char*, uint32_t, KytChannelInitEventFn entry)
{
    if (!entryPoints || !entry)
        return -1;
    KytChannelProxy* proxy = FromEntryPoints(entryPoints);
    proxy->localContext = context;
    proxy->localEntry = entry;
    if (initHandle)
        *initHandle = AsInitHandle(proxy);
    // The client gets its registered event from inside this call, after its handle has been stored
    // for it.
    entry(entryPoints, context, AsInitHandle(proxy), KYT_CHANNEL_EVENT_REGISTERED, nullptr, nullptr);
    return 1;
}

int LocalUnregisterChannel(KytChannelInitHandle*)
{
    return 1;
}

int LocalOpenChannel(KytChannelInitHandle* initHandle, void* channel, KytChannelHandle** handle,
                     KytChannelOpenEventFn event)
{
    if (!initHandle || !handle || !event)
        return -1;
    auto* proxy = reinterpret_cast<KytChannelProxy*>(initHandle);
    proxy->localObject = channel;
    proxy->localEvent = event;
    *handle = AsHandle(proxy);
    return 1;
}

int LocalCloseChannel(KytChannelHandle* handle)
{
    if (handle) {
        auto* proxy = reinterpret_cast<KytChannelProxy*>(handle);
        // With the event function gone, ForwardLocalEvent stops calling the client.
        proxy->localObject = nullptr;
        proxy->localEvent = nullptr;
    }
    return 1;
}

int LocalQueryOption(KytChannelHandle*)
{
    return -1;
}

int LocalWrite(KytChannelHandle*, const void*, int32_t)
{
    return -1;
}

int LocalSendIrp(KytChannelHandle*, KytIoRequest*, int32_t)
{
    return -1;
}

int32_t ForwardLocalEntry(KytChannelProxy* proxy, uint32_t event, void* a1 = nullptr, void* a2 = nullptr)
{
    // A proxy without a local client counts as success, so callers need no case of their own for
    // it.
    if (!proxy->local || !proxy->localEntry)
        return 1;
    return proxy->localEntry(&proxy->localEntryPoints, proxy->localContext, AsInitHandle(proxy), event, a1, a2);
}

int32_t ForwardLocalEvent(KytChannelProxy* proxy, uint32_t event, void* a1 = nullptr, void* a2 = nullptr)
{
    if (!proxy->local || !proxy->localEvent)
        return 1;
    return proxy->localEvent(proxy->localObject, AsHandle(proxy), event, a1, a2);
}

// ---- Events of the manager ----

int32_t ProxyEvent(void* channel, KytChannelHandle*, uint32_t event, void* argument1, void*)
{
    auto* proxy = static_cast<KytChannelProxy*>(channel);
    if (!proxy)
        return -1;
    // While the proxy is detached each event is refused, before the host or the local client hears
    // of it.
    if (!proxy->pipe.IsSet())
        return -1;
    int32_t reply = 1;
    switch (event) {
    case KYT_CHANNEL_EVENT_REQUEST:
        return KytChannelProxy_ChannelEventIrp(proxy, static_cast<KytIoRequest*>(argument1));
    case KYT_CHANNEL_EVENT_STARTED:
        // The host goes first; the local client is told only once the host has accepted, so it
        // does not start ahead of a host that refused.
        reply = KytChannelProxy_ChannelControlStart(proxy);
        if (reply >= 0)
            ForwardLocalEvent(proxy, event);
        return reply;
    case KYT_CHANNEL_EVENT_STOPPED:
        reply = KytChannelProxy_ChannelControlStop(proxy);
        if (reply >= 0)
            ForwardLocalEvent(proxy, event);
        return reply;
    case KYT_CHANNEL_EVENT_SUSPEND:
    case KYT_CHANNEL_EVENT_RESUME:
        reply = Command(proxy, event == KYT_CHANNEL_EVENT_SUSPEND ? KYT_CHANNEL_IRP_SUSPEND : KYT_CHANNEL_IRP_RESUME);
        if (reply >= 0)
            ForwardLocalEvent(proxy, event);
        return reply;
    case KYT_CHANNEL_EVENT_ACCESS:
        // The item travels in the pointer value itself; nothing is dereferenced, and its low 16
        // bits go to the host.
        return Command(proxy, KYT_CHANNEL_IRP_ACCESS, true,
                       static_cast<uint16_t>(reinterpret_cast<uintptr_t>(argument1)));
    case KYT_CHANNEL_EVENT_LOCAL:
        ForwardLocalEvent(proxy, event, argument1);
        return 1;
    default:
        return 1;
    }
}

int32_t ProxyEntry(KytChannelEntryPoints* entryPoints, void* context, KytChannelInitHandle* initHandle, uint32_t event,
                   void* argument1, void* argument2)
{
    auto* proxy = static_cast<KytChannelProxy*>(context);
    if (!proxy)
        return -1;
    switch (event) {
    case KYT_CHANNEL_EVENT_REGISTERED:
    case KYT_CHANNEL_EVENT_UNREGISTERED:
        ForwardLocalEntry(proxy, event, argument1, argument2);
        return 1;
    case KYT_CHANNEL_EVENT_CREATE: {
        // The manager's entry points are its first member, so the table's address is the
        // manager's.
        proxy->manager = reinterpret_cast<KytChannelManager*>(entryPoints);
        if (initHandle)
            proxy->initHandle = initHandle;
        UpdateHandle(proxy);
        // The host opens its end before the manager does; if it refuses, nothing has been opened
        // here that would need undoing.
        const int32_t reply = Command(proxy, KYT_CHANNEL_IRP_OPEN);
        if (reply < 0)
            return reply;
        KytChannelHandle* handle = nullptr;
        const int result = entryPoints->OpenChannel(proxy->initHandle, proxy, &handle, ProxyEvent);
        proxy->channelHandle = result > 0 ? handle : nullptr;
        if (result > 0)
            ForwardLocalEntry(proxy, KYT_CHANNEL_EVENT_CREATE);
        return result;
    }
    case KYT_CHANNEL_EVENT_DESTROY: {
        const int32_t reply = Command(proxy, KYT_CHANNEL_IRP_CLOSE);
        // Taken out in one step, so a request that looks for the handle from now on finds none and
        // is answered with -1.
        KytChannelHandle* handle = proxy->channelHandle.exchange(nullptr);
        int32_t result = reply;
        if (reply >= 0 && handle)
            result = entryPoints->CloseChannel(handle); // otherwise the manager closes it itself
        // The client end lives in this process: it goes whatever the host answered.
        if (proxy->localObject)
            ForwardLocalEntry(proxy, KYT_CHANNEL_EVENT_DESTROY, proxy->localObject, AsHandle(proxy));
        return result;
    }
    default:
        return 1;
    }
}

// ---- Requests ----

KytIoRequest* TakeRequest(KytChannelProxy* proxy, uint32_t id)
{
    // Finding and removing under one lock gives each request to a single taker; a response that
    // comes after its request was failed finds nothing.
    std::lock_guard<std::mutex> guard(proxy->requestsLock);
    auto it = proxy->requests.find(id);
    if (it == proxy->requests.end())
        return nullptr;
    KytIoRequest* request = it->second;
    proxy->requests.erase(it);
    return request;
}

// Ends the caller's hold on the request: its complete function takes it over, and without one it
// is freed. The caller must not touch it afterwards.
void Complete(KytIoRequest* request, int32_t status)
{
    if (request->complete)
        request->complete(request, status);
    else
        KytIoRequest_Free(request);
}

void OnResponse(KytChannelProxy* proxy, const KytChannelMsg& frame)
{
    KytIoRequest* request = TakeRequest(proxy, frame.id);
    if (!request) {
        KYT_LOG_D(TAG, "Unknown id for irp : %d", static_cast<int>(frame.id));
        return;
    }
    KYT_LOG_T(TAG, "Proxy %s received IRP response from ChannelHost %u, calling complete()", proxy->name, frame.id);
    if (frame.payloadLength) {
        void* data = std::malloc(frame.payloadLength);
        if (!data) {
            KYT_LOG_E(TAG, "response %u of %u bytes dropped: out of memory", frame.id, frame.payloadLength);
            KytIoRequest_Free(request);
            return;
        }
        std::memcpy(data, frame.payload, frame.payloadLength);
        // Whatever output the copy brought along is released before the response's bytes replace
        // it. A response without payload leaves it as it was.
        KytIoBuffer_Free(&request->output);
        request->output.data = data;
        request->output.length = frame.payloadLength;
        request->output.flags = KYT_IO_BUFFER_OWNS_DATA;
        request->output.free = std::free;
    }
    Complete(request, frame.status);
}

void OnRequest(KytChannelProxy* proxy, const KytChannelMsg& frame)
{
    KytIoRequest* request = KytIoRequest_New();
    if (!request)
        return;
    request->type = frame.type;
    request->id = frame.id;
    request->status = 1;
    // Context and complete send the result back: whoever completes the request ends up in
    // KytChannelProxy_IrpComplete, which answers under the host's own id.
    request->context = proxy;
    request->complete = KytChannelProxy_IrpComplete;
    if (frame.payloadLength) {
        // Borrowed from the received frame, not copied, so it is valid just as long as that
        // message.
        request->input.data = const_cast<uint8_t*>(frame.payload);
        request->input.length = frame.payloadLength;
    }
    KYT_LOG_T(TAG, "Proxy %s received irp request 0x%04X from ChannelHost with id %u", proxy->name, frame.type,
              frame.id);
    KytChannelProxy_HandleCustomIrp(proxy, request, frame.parameter);
}

} // namespace

KytChannelProxy* KytChannelProxy_New(KytChannelManager* manager, KytNngChannel* const* control, const char* name,
                                     const char* url, uint32_t flags)
{
    if (!manager || !name || !url)
        return nullptr;
    const size_t nameLength = strnlen(name, KYT_CHANNEL_NAME_MAX + 1);
    if (nameLength == 0 || nameLength > KYT_CHANNEL_NAME_MAX || std::strlen(url) > URL_MAX)
        return nullptr;
    KytChannelEntryFn localClient = nullptr;
    if (flags & KYT_CHANNEL_FLAG_LOCAL) {
        localClient = KytChannel_FindEntry(KytChannel_GetEntryTable(false), name);
        if (!localClient) {
            KYT_LOG_E(TAG, "no client end of %s to host in the session", name);
            return nullptr;
        }
    }
    // The braces zero the plain members, which is what terminates name and url after the copies
    // below.
    auto* proxy = new (std::nothrow) KytChannelProxy{};
    if (!proxy)
        return nullptr;
    KytGuid_Generate(&proxy->guid);
    proxy->manager = manager;
    proxy->control = control;
    proxy->handle = -1;
    std::memcpy(proxy->name, name, nameLength);
    std::strncpy(proxy->url, url, URL_MAX);
    proxy->flags = flags | KYT_CHANNEL_FLAG_PROXY;
    proxy->local = (flags & KYT_CHANNEL_FLAG_LOCAL) != 0;
    if (proxy->local) {
        KytChannelEntryPoints& ep = proxy->localEntryPoints;
        ep.size = KYT_CHANNEL_ENTRY_POINTS_SIZE;
        ep.RegisterChannel = LocalRegisterChannel;
        ep.UnregisterChannel = LocalUnregisterChannel;
        ep.OpenChannel = LocalOpenChannel;
        ep.CloseChannel = LocalCloseChannel;
        ep.QueryOption = LocalQueryOption;
        ep.Write = LocalWrite;
        ep.SendIrp = LocalSendIrp;
        // The table has to be complete here: the client may register through it at once, and that
        // stores localEntry and localContext.
        localClient(&ep);
    }
    KytChannelEntryPoints* ep = KytChannelManager_GetEntryPoints(manager);
    if (ep->RegisterChannel(ep, proxy, &proxy->initHandle, proxy->name, proxy->flags, ProxyEntry) != 1) {
        KYT_LOG_E(TAG, "proxy %s could not register", proxy->name);
        KytChannelProxy_Free(proxy);
        return nullptr;
    }
    // Sets the handle without waiting for the channel to be opened, since the host's Unregister is
    // matched against it.
    UpdateHandle(proxy);
    return proxy;
}

namespace {

// Requests forwarded to a host that is gone get no answer from it: they fail now, so no sender waits in vain.
void FailRequestsInFlight(KytChannelProxy* proxy)
{
    std::unordered_map<uint32_t, KytIoRequest*> pending;
    {
        std::lock_guard<std::mutex> guard(proxy->requestsLock);
        // Swapped out under the lock and completed outside it, so a complete function can call
        // back into the proxy without deadlock.
        pending.swap(proxy->requests);
    }
    for (auto& entry : pending)
        Complete(entry.second, -1);
}

} // namespace

void KytChannelProxy_Free(KytChannelProxy* proxy)
{
    if (!proxy)
        return;
    // The pipe goes first, so that senders have left it before the requests are failed and the
    // memory is released.
    proxy->pipe.Close();
    FailRequestsInFlight(proxy);
    delete proxy;
}

// Does nothing when a listener is already there, so opening a new one takes a Detach first.
int KytChannelProxy_StartListener(KytChannelProxy* proxy)
{
    if (!proxy)
        return -1;
    if (proxy->pipe.IsSet())
        return 1;
    // The endpoint keeps the owner-only mode it is made with: the listener adds no pipe of another user.
    KytNngSocket* socket = KytNngSocket_Listen(proxy->url);
    KytNngChannel* pipe = socket ? KytNngChannel_New(socket) : nullptr;
    if (!pipe) {
        KYT_LOG_E(TAG, "Failed to open %s", proxy->url);
        KytNngSocket_Free(socket);
        return -1;
    }
    // Registered before the start, and the channel is published with Set after it: no frame comes
    // in without a handler, and no sender gets a channel that is not running.
    KytNngChannel_RegisterCallback(pipe, KYT_NNG_CALLBACK_NOTIFICATION, KytChannelProxy_HandleNotification, proxy);
    if (KytNngChannel_Start(pipe) != 1) {
        KYT_LOG_E(TAG, "Failed to start nng channel for %s", proxy->name);
        KytNngChannel_Free(pipe);
        return -1;
    }
    proxy->pipe.Set(pipe);
    return 1;
}

// Drops the pipe but keeps registration, handle, GUID and URL, so the same proxy can listen again
// for the next host.
void KytChannelProxy_Detach(KytChannelProxy* proxy)
{
    if (!proxy)
        return;
    proxy->pipe.Close();
    FailRequestsInFlight(proxy);
}

// This and the two calls below reach the host alone. A restart uses them directly, so the local
// client, which stayed alive in this process, gets no second event.
int32_t KytChannelProxy_ChannelControlOpen(KytChannelProxy* proxy)
{
    return proxy ? Command(proxy, KYT_CHANNEL_IRP_OPEN) : -1;
}

int32_t KytChannelProxy_ChannelControlStart(KytChannelProxy* proxy)
{
    return proxy ? Command(proxy, KYT_CHANNEL_IRP_START) : -1;
}

int32_t KytChannelProxy_ChannelControlStop(KytChannelProxy* proxy)
{
    return proxy ? Command(proxy, KYT_CHANNEL_IRP_STOP) : -1;
}

// Forwards a request to the host without waiting for the answer; OnResponse completes the kept
// copy later. On 1 the original is consumed, unless it is marked synchronous and stays with its
// sender; on -1 it still belongs to the caller.
int KytChannelProxy_ChannelEventIrp(KytChannelProxy* proxy, KytIoRequest* request)
{
    if (!proxy || !request)
        return -1;
    KytIoRequest* copy = KytIoRequest_Duplicate(request);
    if (!copy)
        return -1;
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> guard(proxy->lock);
        // Ids count up from 0 and wrap to 0 after 4294967295; the lock keeps two senders from
        // drawing the same one.
        id = proxy->nextRequestId++;
    }
    copy->id = id;
    KytStream s{};
    if (!KytStream_Init(&s, nullptr, KYT_CHANNEL_MSG_REQUEST_SIZE + copy->input.length, true)) {
        KytIoRequest_Free(copy);
        return -1;
    }
    int result = KytChannelMsg_WriteRequest(&s, id, copy->type, KYT_CHANNEL_MSG_SESSION_PARAMETER, copy->input.data,
                                            copy->input.length);
    if (result == 1) {
        // Stored before the send, because the response can arrive on the pipe's thread before
        // SendFrame returns and would otherwise find no request.
        std::lock_guard<std::mutex> guard(proxy->requestsLock);
        proxy->requests[id] = copy;
    }
    KYT_LOG_T(TAG, "New IRP request (%s), assigning id %u and forwarding to ChannelHost", proxy->name, id);
    if (result == 1)
        result = kyt_channel::SendFrame(proxy->pipe, s.buffer, s.length);
    KytStream_Uninit(&s);
    if (result != 1) {
        KytIoRequest* taken = TakeRequest(proxy, id);
        KytIoRequest_Free(taken ? taken : copy);
        return -1;
    }
    if (!(request->flags & KYT_IO_REQUEST_SYNCHRONOUS))
        KytIoRequest_Free(request);
    return 1;
}

void KytChannelProxy_HandleNotification(KytNngMessage* message, void* context)
{
    auto* proxy = static_cast<KytChannelProxy*>(context);
    if (!proxy || !message)
        return;
    KytChannelMsg frame{};
    // Frames that do not parse are dropped without an answer.
    if (KytChannelMsg_Read(KytNngMessage_GetData(message), KytNngMessage_GetLength(message), &frame) != 1)
        return;
    if (frame.kind == KYT_CHANNEL_MSG_RESPONSE)
        OnResponse(proxy, frame);
    else
        OnRequest(proxy, frame);
}

void KytChannelProxy_HandleCustomIrp(KytChannelProxy* proxy, KytIoRequest* request, int32_t parameter)
{
    if (!proxy || !request)
        return;
    const uint32_t type = request->type;
    // Sends and types above 0xFFFF go on to the session through the manager; 0x10000 is the first
    // such type.
    if (type == KYT_CHANNEL_IRP_SEND || type > 0xFFFF) {
        KytChannelManager* manager = proxy->manager.load();
        KytChannelHandle* handle = proxy->channelHandle.load();
        KytChannelEntryPoints* ep = KytChannelManager_GetEntryPoints(manager);
        // The manager completes what it takes; what it refuses is answered here.
        if (!ep || !handle || ep->SendIrp(handle, request, parameter) < 0)
            Complete(request, -1);
        return;
    }
    if (type == KYT_CHANNEL_IRP_ACCESS_IS_ENABLED || type == KYT_CHANNEL_IRP_ACCESS_CAN_ENABLE) {
        if (!request->input.data || request->input.length < 2) {
            Complete(request, -1);
            return;
        }
        const auto* in = static_cast<const uint8_t*>(request->input.data);
        // Least significant byte first: 05 01 is item 0x0105, or 261.
        const uint16_t item = static_cast<uint16_t>(in[0] | in[1] << 8);
        KytAccessControl* access = KytChannelManager_GetAccessControl(proxy->manager.load());
        const bool answer = type == KYT_CHANNEL_IRP_ACCESS_IS_ENABLED ? KytChannelAccess_IsEnabled(access, item)
                                                                      : KytChannelAccess_CanEnable(access, item);
        auto* out = static_cast<uint8_t*>(std::malloc(1));
        if (!out) {
            Complete(request, -1);
            return;
        }
        *out = answer ? 1 : 0;
        KytIoBuffer_Free(&request->output);
        request->output.data = out;
        request->output.length = 1;
        request->output.flags = KYT_IO_BUFFER_OWNS_DATA;
        request->output.free = std::free;
        // Status 1 says the question was answered; the yes or no is in the output byte.
        Complete(request, 1);
        return;
    }
    KYT_LOG_W(TAG, "Unhandled custom IRP type %u from the host's %s", type, proxy->name);
    KytIoRequest_Free(request);
}

// Finishes a request that OnRequest made: output and status go to the pipe under the host's id. If
// the pipe is closed or memory runs out the response is lost, but the request is freed all the
// same.
int KytChannelProxy_IrpComplete(KytIoRequest* request, int32_t status)
{
    if (!request)
        return 1;
    auto* proxy = static_cast<KytChannelProxy*>(request->context);
    if (proxy) {
        KytStream s{};
        if (KytStream_Init(&s, nullptr, KYT_CHANNEL_MSG_RESPONSE_SIZE + request->output.length, true)) {
            KYT_LOG_T(TAG, "irp %u completed, sending back to ChannelHost", request->id);
            if (KytChannelMsg_WriteResponse(&s, request->id, status, request->output.data, request->output.length) ==
                    1 &&
                kyt_channel::SendFrame(proxy->pipe, s.buffer, s.length) != 1)
                KYT_LOG_D(TAG, "response to irp %u could not be sent", request->id);
            KytStream_Uninit(&s);
        }
    }
    KytIoRequest_Free(request);
    return 1;
}

const KytGuid* KytChannelProxy_GetGuid(KytChannelProxy* proxy)
{
    return proxy ? &proxy->guid : nullptr;
}

KytChannelInitHandle* KytChannelProxy_GetInitHandle(KytChannelProxy* proxy)
{
    return proxy ? proxy->initHandle : nullptr;
}

const char* KytChannelProxy_GetName(KytChannelProxy* proxy)
{
    return proxy ? proxy->name : nullptr;
}

const char* KytChannelProxy_GetNngUrl(KytChannelProxy* proxy)
{
    return proxy ? proxy->url : nullptr;
}

bool KytChannelProxy_IsLocal(KytChannelProxy* proxy)
{
    return proxy && proxy->local;
}

// Tells whether a listener exists, not whether the host has dialled it.
bool KytChannelProxy_IsAttached(KytChannelProxy* proxy)
{
    return proxy && proxy->pipe.IsSet();
}

void* KytChannelProxy_GetLocalHandle(KytChannelProxy* proxy)
{
    return proxy && proxy->local ? proxy->localObject : nullptr;
}

int32_t KytChannelProxy_GetHandle(KytChannelProxy* proxy)
{
    return proxy ? proxy->handle.load() : -1;
}

int32_t KytChannelProxy_GetRequestsInFlight(KytChannelProxy* proxy)
{
    if (!proxy)
        return 0;
    std::lock_guard<std::mutex> guard(proxy->requestsLock);
    return static_cast<int32_t>(proxy->requests.size());
}

// Matches without regard to case, so kytlocal finds KytLocal. The signature is the one
// KytArrayList_Find expects of a matcher.
bool KytChannelProxy_HasName(const void* proxy, void* name)
{
    return proxy && name && strcasecmp(static_cast<const KytChannelProxy*>(proxy)->name, static_cast<char*>(name)) == 0;
}

bool KytChannelProxy_HasId(const void* proxy, void* handle)
{
    // Compares the full handle, local base included, as the host received it at Register.
    return proxy && handle &&
           static_cast<const KytChannelProxy*>(proxy)->handle.load() == *static_cast<int32_t*>(handle);
}

bool KytChannelProxy_HasGuid(const void* proxy, void* guid)
{
    return proxy && guid &&
           KytGuid_IsEqual(&static_cast<const KytChannelProxy*>(proxy)->guid, static_cast<KytGuid*>(guid));
}
