/*
 * Carries access-control questions and answers over a local channel whose server end works off
 * requests on its own thread. Creation through InitEvent builds the channel, its queue and its
 * operation table, then opens it with the server or the client event handler. On the server,
 * ServerEvent moves incoming requests into the queue, and the worker started by the STARTED event
 * takes them out one by one and calls the handlers the owner installed. Local events skip the
 * queue and are handled at once on the calling thread. Teardown depends on order: the worker is
 * joined before the queue and the channel object are released.
 */
#include "channel/local.h"

#include <atomic>
#include <new>
#include <thread>

#include "channel/host.h"
#include "utils/log.h"
#include "utils/stream.h"

namespace {

constexpr const char* TAG = "KytLocal";

} // namespace

struct KytLocalChannel {
    void* reserved[2];
    // The channel's own operations.
    void (*start)(KytLocalChannel* channel);
    void (*stop)(KytLocalChannel* channel);
    kyt_event (*queueEvent)(KytLocalChannel* channel);
    int (*process)(KytLocalChannel* channel);
    // The hook, the handlers and the two linked pointers are atomic because setters may run on one
    // thread while the worker or an event reads them on another. Each use loads the pointer once,
    // then tests and calls that same copy.
    std::atomic<KytLocalEventHookFn> eventHook;
    int (*sendAccessResponse)(KytLocalChannel* channel, uint16_t kind, uint16_t reason);
    std::atomic<KytLocalAccessRequestFn> onAccessRequest;
    std::atomic<KytLocalRequestFn> onRequest[3]; // 0x10003, 0x10004, 0x10005
    std::atomic<KytAccessControl*> accessControl;
    std::atomic<void*> companion;
    KytChannelInitHandle* initHandle;
    KytChannelHandle* handle;
    KytChannelEntryPoints* entryPoints;
    uint8_t server;
    // Joinable from a successful Start until Stop has joined it; Start and Stop both use that as
    // their running flag, so a stopped channel can be started again.
    std::thread worker;
    KytIoQueue* queue;
};

namespace {

// Two 16-bit values at the start of a request's input; false when the input is shorter.
bool ReadPair(const KytIoRequest* request, uint16_t* first, uint16_t* second)
{
    // Two 16-bit values need four bytes: a length of 4 passes, while 3 is refused and leaves both
    // outputs untouched.
    if (!request->input.data || request->input.length < 4)
        return false;
    KytStream s{};
    // The stream only borrows the request's buffer, so there is nothing to release and the request
    // keeps its input.
    s.buffer = s.pointer = static_cast<uint8_t*>(request->input.data);
    s.length = s.capacity = request->input.length;
    *first = KytStream_Read_UINT16(&s);
    *second = KytStream_Read_UINT16(&s);
    return true;
}

// Ends a dequeued request exactly once. A completion callback takes over the request together with
// its status; without one nobody waits for the result, so the request is simply freed.
void CompleteRequest(KytIoRequest* request, int32_t status)
{
    if (request->complete)
        request->complete(request, status);
    else
        KytIoRequest_Free(request);
}

// Takes at most one request from the queue and returns whether the worker should go on: 1 to
// continue, 0 only for the stop record.
int ProcessOne(KytLocalChannel* channel)
{
    KytIoRequest request;
    KytIoRequest_Zero(&request);
    // A wake-up that finds the queue empty is not an error; the worker just waits again.
    if (!KytIoQueue_Dequeue(channel->queue, &request))
        return 1;
    // Requests of unknown type and requests without an installed handler also complete with 1;
    // only an access request with too short an input gets -1.
    int32_t status = 1;
    switch (request.type) {
    case KYT_LOCAL_IRP_ACCESS_REQUEST: {
        uint16_t item = 0;
        uint16_t seconds = 0;
        if (!ReadPair(&request, &item, &seconds)) {
            KYT_LOG_W(TAG, "access request of %u bytes refused", request.input.length);
            status = -1;
        } else if (KytLocalAccessRequestFn handler = channel->onAccessRequest.load()) {
            handler(channel, item, seconds);
        }
        break;
    }
    case KYT_LOCAL_IRP_REQUEST_3:
    case KYT_LOCAL_IRP_REQUEST_4:
    case KYT_LOCAL_IRP_REQUEST_5:
        // The type picks the slot by its distance from the first one: 0x10004 - 0x10003 = 1, the
        // middle handler.
        if (KytLocalRequestFn handler = channel->onRequest[request.type - KYT_LOCAL_IRP_REQUEST_3].load())
            handler(channel);
        break;
    case KYT_CHANNEL_IRP_NONE:
        // Stop sets nothing but the flag on an initialised request, so its record is recognised by
        // the empty type together with this flag. It is completed here because the return skips
        // the common completion below.
        if (request.flags & KYT_IO_REQUEST_STOP) {
            CompleteRequest(&request, 1);
            return 0;
        }
        break;
    default:
        break;
    }
    CompleteRequest(&request, status);
    return 1;
}

kyt_event QueueEvent(KytLocalChannel* channel)
{
    return KytIoQueue_GetAvailableEvent(channel->queue);
}

// Waits and processes through the channel's operation table, so functions replaced there take
// effect here. One request is handled per wake-up, and a result of zero or less ends the thread.
void WorkerMain(KytLocalChannel* channel)
{
    KytSetThreadName("KytLocal");
    for (;;) {
        kyt_wait_single(channel->queueEvent(channel), KYT_INFINITE);
        if (channel->process(channel) <= 0)
            break;
    }
}

void Start(KytLocalChannel* channel)
{
    // Assigning to a std::thread that is still joinable would terminate the process, so a second
    // start is ignored.
    if (channel->worker.joinable())
        return;
    try {
        channel->worker = std::thread(WorkerMain, channel);
    } catch (...) {
        KYT_LOG_E(TAG, "cannot start the worker thread");
    }
}

// Queues the stop record behind any pending requests and waits for the worker to finish them.
void Stop(KytLocalChannel* channel)
{
    // Makes repeated stops harmless: FreeChannel stops the channel again after a STOPPED event has
    // already done so. The call blocks until the worker ends, so a handler running on the worker
    // must not make it, as a thread cannot join itself.
    if (!channel->worker.joinable())
        return;
    KytIoRequest stop;
    KytIoRequest_Init(&stop);
    stop.flags = KYT_IO_REQUEST_STOP;
    if (!KytIoQueue_Enqueue(channel->queue, &stop)) {
        KYT_LOG_E(TAG, "cannot queue the stop request");
        return;
    }
    channel->worker.join();
}

void CallHook(KytLocalChannel* channel, uint32_t event, KytIoRequest* request)
{
    if (KytLocalEventHookFn hook = channel->eventHook.load())
        hook(channel, event, request);
}

int32_t ServerEvent(void* object, KytChannelHandle*, uint32_t event, void* argument1, void*)
{
    auto* channel = static_cast<KytLocalChannel*>(object);
    if (!channel)
        return -1;
    switch (event) {
    case KYT_CHANNEL_EVENT_REQUEST: {
        auto* request = static_cast<KytIoRequest*>(argument1);
        if (!request)
            return -1;
        // The sender's request may live only as long as this call, so its content moves into a
        // copy that the queue can keep. The copy is zeroed first so that the transfer starts from
        // an empty target, and it is freed again when the queue refuses it.
        KytIoRequest copy;
        KytIoRequest_Zero(&copy);
        if (!KytIoRequest_Transfer(&copy, request))
            return -1;
        if (!KytIoQueue_Enqueue(channel->queue, &copy)) {
            KytIoRequest_Free(&copy);
            return -1;
        }
        return 0; // pending
    }
    case KYT_CHANNEL_EVENT_STARTED:
        // The hook runs before the worker exists, so handlers it installs are in place for the
        // first request, including requests queued before the start.
        CallHook(channel, event, nullptr);
        channel->start(channel);
        return 1;
    case KYT_CHANNEL_EVENT_STOPPED:
        CallHook(channel, event, nullptr);
        channel->stop(channel);
        return 1;
    case KYT_CHANNEL_EVENT_SUSPEND:
    case KYT_CHANNEL_EVENT_RESUME:
        CallHook(channel, event, nullptr);
        return 1;
    case KYT_CHANNEL_EVENT_LOCAL:
        return KytLocalChannel_LocalEvent(channel, static_cast<KytIoRequest*>(argument1));
    default:
        return 1;
    }
}

int32_t ClientEvent(void* object, KytChannelHandle*, uint32_t event, void* argument1, void*)
{
    auto* channel = static_cast<KytLocalChannel*>(object);
    if (event == KYT_CHANNEL_EVENT_LOCAL)
        return KytLocalChannel_LocalEvent(channel, static_cast<KytIoRequest*>(argument1));
    return 1;
}

// Joins the worker first, since it uses both the queue and the channel. Also serves a channel that
// was never opened: without a worker the stop returns at once.
void FreeChannel(KytLocalChannel* channel)
{
    channel->stop(channel);
    KytIoQueue_Free(channel->queue);
    delete channel;
}

int32_t InitEvent(KytChannelEntryPoints* entryPoints, KytChannelInitHandle* initHandle, uint32_t event, void* argument1,
                  bool server)
{
    if (event == KYT_CHANNEL_EVENT_CREATE) {
        if (!entryPoints || !entryPoints->OpenChannel)
            return -1;
        auto* channel = new (std::nothrow) KytLocalChannel{};
        if (!channel)
            return -1;
        // Everything the channel needs is set before OpenChannel, because opening makes the object
        // known to the manager, which may call back into it.
        channel->queue = KytIoQueue_New();
        if (!channel->queue) {
            delete channel;
            return -1;
        }
        channel->start = Start;
        channel->stop = Stop;
        channel->queueEvent = QueueEvent;
        channel->process = ProcessOne;
        channel->sendAccessResponse = KytLocalChannel_SendAccessResponse;
        channel->initHandle = initHandle;
        channel->entryPoints = entryPoints;
        channel->server = server ? 1 : 0;
        const int result =
            entryPoints->OpenChannel(initHandle, channel, &channel->handle, server ? ServerEvent : ClientEvent);
        if (result < 0) {
            FreeChannel(channel);
            return -1;
        }
        return result;
    }
    if (event == KYT_CHANNEL_EVENT_DESTROY) {
        // For DESTROY the first argument is the channel object that was given to OpenChannel.
        auto* channel = static_cast<KytLocalChannel*>(argument1);
        if (!channel)
            return -1;
        int result = -1;
        // Closing comes before freeing because the manager still passes the channel pointer to its
        // callbacks while it closes the handle.
        if (channel->entryPoints && channel->entryPoints->CloseChannel)
            result = channel->entryPoints->CloseChannel(channel->handle);
        FreeChannel(channel); // a worker still running is stopped before the object goes
        return result;
    }
    return 1;
}

int32_t ServerInitEvent(KytChannelEntryPoints* entryPoints, void*, KytChannelInitHandle* initHandle, uint32_t event,
                        void* argument1, void*)
{
    return InitEvent(entryPoints, initHandle, event, argument1, true);
}

int32_t ClientInitEvent(KytChannelEntryPoints* entryPoints, void*, KytChannelInitHandle* initHandle, uint32_t event,
                        void* argument1, void*)
{
    return InitEvent(entryPoints, initHandle, event, argument1, false);
}

int Register(KytChannelEntryPoints* entryPoints, uint32_t flags, KytChannelInitEventFn entry)
{
    if (!entryPoints || !entryPoints->RegisterChannel)
        return -1;
    return entryPoints->RegisterChannel(entryPoints, nullptr, nullptr, KYT_CHANNEL_NAME_LOCAL, flags, entry);
}

} // namespace

int KytLocalClient_ChannelEntry(KytChannelEntryPoints* entryPoints)
{
    return Register(entryPoints, KYT_LOCAL_CLIENT_FLAGS, ClientInitEvent);
}

int KytLocalServer_ChannelEntry(KytChannelEntryPoints* entryPoints)
{
    return Register(entryPoints, KYT_LOCAL_SERVER_FLAGS, ServerInitEvent);
}

KytAccessControl* KytLocalChannel_GetAccessControl(KytLocalChannel* channel)
{
    return channel ? channel->accessControl.load() : nullptr;
}

// Stores the pointer without taking ownership: FreeChannel does not release the access control, so
// its owner must keep it alive while the channel can use it.
void KytLocalChannel_SetAccessControl(KytLocalChannel* channel, KytAccessControl* accessControl)
{
    if (channel)
        channel->accessControl = accessControl;
}

void* KytLocalChannel_GetChannelByName(KytLocalChannel* channel, const char* name)
{
    if (!channel || !channel->entryPoints || !channel->entryPoints->GetChannelHost)
        return nullptr;
    return KytChannelHost_GetChannelByName(channel->entryPoints->GetChannelHost(channel->entryPoints), name);
}

int KytLocalChannel_LocalEvent(KytLocalChannel* channel, KytIoRequest* request)
{
    if (!channel || !request)
        return 1;
    // Runs on the caller's thread, not on the worker. A malformed answer is logged and dropped,
    // and the result is 1 in every case.
    if (request->type == KYT_LOCAL_IRP_ACCESS_RESPONSE) {
        uint16_t kind = 0;
        uint16_t reason = 0;
        if (ReadPair(request, &kind, &reason))
            KytChannelAccess_SendResponse(channel->accessControl.load(), kind, reason);
        else
            KYT_LOG_W(TAG, "access response of %u bytes refused", request->input.length);
        return 1;
    }
    KYT_LOG_D(TAG, "Unhandled local irp type: %d", static_cast<int>(request->type));
    return 1;
}

int KytLocalChannel_SendAccessResponse(KytLocalChannel* channel, uint16_t kind, uint16_t reason)
{
    if (!channel || !channel->entryPoints || !channel->entryPoints->SendIrp)
        return -1;
    // Low byte first for both values: kind 3 and reason 0x0102 become 03 00 02 01. The array lives
    // on this stack frame, so the request must not be used after SendIrp returns.
    uint8_t input[4] = {static_cast<uint8_t>(kind & 0xFF), static_cast<uint8_t>(kind >> 8),
                        static_cast<uint8_t>(reason & 0xFF), static_cast<uint8_t>(reason >> 8)};
    KytIoRequest request;
    KytIoRequest_Init(&request);
    request.type = KYT_LOCAL_IRP_ACCESS_RESPONSE;
    request.input.data = input;
    request.input.length = sizeof(input);
    return channel->entryPoints->SendIrp(channel->handle, &request, -1);
}

void KytLocalChannel_SetAccessRequestHandler(KytLocalChannel* channel, KytLocalAccessRequestFn handler)
{
    if (channel)
        channel->onAccessRequest = handler;
}

bool KytLocalChannel_SetRequestHandler(KytLocalChannel* channel, uint32_t type, KytLocalRequestFn handler)
{
    // The range check protects the array index: type 0x10002 would wrap below zero in the
    // subtraction. A null handler is accepted and clears the slot.
    if (!channel || type < KYT_LOCAL_IRP_REQUEST_3 || type > KYT_LOCAL_IRP_REQUEST_5)
        return false;
    channel->onRequest[type - KYT_LOCAL_IRP_REQUEST_3] = handler;
    return true;
}

void KytLocalChannel_SetEventHook(KytLocalChannel* channel, KytLocalEventHookFn hook)
{
    if (channel)
        channel->eventHook = hook;
}

bool KytLocalChannel_IsServer(KytLocalChannel* channel)
{
    return channel && channel->server;
}

void KytLocalChannel_SetCompanion(KytLocalChannel* channel, void* companion)
{
    if (channel)
        channel->companion = companion;
}

void* KytLocalChannel_GetCompanion(KytLocalChannel* channel)
{
    return channel ? channel->companion.load() : nullptr;
}
