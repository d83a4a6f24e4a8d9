/*
 * Runs the clipboard channel from creation to teardown. Requests reach
 * KytClipboardChannel_OnChannelEvent, which moves them into the queue; the worker, or a
 * companion's thread calling CheckEventHandle, takes them out, and ProcessMessage parses, checks
 * access and dispatches to a handler. Replies go out through the record's Send operations to
 * SendMessage and SendIrp. Handlers and senders are looked up in the record at each use, so
 * replacements take effect at once. The flags are atomic because event callbacks, callers and the
 * queue's thread share them.
 */
#include "channel/clipboard/clipboard.h"

#include <cstdlib>
#include <memory>
#include <new>

#include "channel/access.h"
#include "channel/clipboard/clipboard_internal.h"
#include "utils/log.h"

namespace {

constexpr const char* TAG = "KytClipboard";
constexpr size_t STACK_BUFFER = 512;

// The request is given up here, either to its completion callback or to KytIoRequest_Free, so
// callers read what they need from it first.
void Complete(KytIoRequest* request, int32_t status)
{
    if (request->complete)
        request->complete(request, status);
    else
        KytIoRequest_Free(request);
}

// Writes and sends without a trace line (the handshake's opening request goes out this way).
int SendUntraced(KytClipboardChannel* channel, KytClipboardMsg* message)
{
    return KytClipboardChannel_SendMessage(channel, message);
}

int SendTraced(KytClipboardChannel* channel, KytClipboardMsg* message)
{
    if (!channel || !message)
        return -1;
    KytProto_TraceClipboardMsg(message, false);
    // The flag changes before the message goes out, so it is already in place when the peer's
    // answer is handled. The result of the send does not alter it.
    if (message->type == KYT_CLIPBOARD_SUSPEND_REQ)
        channel->suspended = 1;
    else if (message->type == KYT_CLIPBOARD_RESUME_REQ)
        channel->suspended = 0;
    return KytClipboardChannel_SendMessage(channel, message);
}

KytClipboardSendFn SendOf(KytClipboardChannel* channel, uint8_t type)
{
    // Built from the record on each call so that replaced operations are seen. The order must
    // follow the type numbers: type 9 picks table[8], SendFormatListReq.
    KytClipboardSendFn table[] = {
        channel->SendCapabilitiesReq, channel->SendCapabilitiesRsp, channel->SendControlReq,
        channel->SendControlRsp,      channel->SendSuspendReq,      channel->SendSuspendRsp,
        channel->SendResumeReq,       channel->SendResumeRsp,       channel->SendFormatListReq,
        channel->SendFormatListRsp,   channel->SendFormatDataReq,   channel->SendFormatDataRsp,
    };
    return type >= 1 && type <= 12 ? table[type - 1] : nullptr;
}

KytClipboardHandlerFn HandlerOf(KytClipboardChannel* channel, uint8_t type)
{
    KytClipboardHandlerFn table[] = {
        channel->OnCapabilitiesReq, channel->OnCapabilitiesRsp, channel->OnControlReq,    channel->OnControlRsp,
        channel->OnSuspendReq,      channel->OnSuspendRsp,      channel->OnResumeReq,     channel->OnResumeRsp,
        channel->OnFormatListReq,   channel->OnFormatListRsp,   channel->OnFormatDataReq, channel->OnFormatDataRsp,
    };
    // Types 0 and 13 upwards have no handler; ProcessMessage then keeps its default result of 1.
    return type >= 1 && type <= 12 ? table[type - 1] : nullptr;
}

// A message with flags 0 and the value, through the record's Send operation of its type.
int Reply(KytClipboardChannel* channel, uint8_t type, uint16_t value)
{
    // The message only has to live until the send returns. Its other fields stay zeroed, so there
    // is no data to free.
    auto message = std::unique_ptr<KytClipboardMsg>(new (std::nothrow) KytClipboardMsg{});
    if (!message)
        return -1;
    message->type = type;
    message->value = value;
    KytClipboardSendFn send = SendOf(channel, type);
    return send ? send(channel, message.get()) : -1;
}

// ---- Default handlers ----

int OnCapabilitiesReq(KytClipboardChannel* channel, KytClipboardMsg*)
{
    // The handshake runs: client sends CapabilitiesReq when started, server answers
    // CapabilitiesRsp, client sends ControlReq with value 1, server returns that value in
    // ControlRsp. A handshake message that arrives at the wrong end gives -1.
    return channel->server ? Reply(channel, KYT_CLIPBOARD_CAPABILITIES_RSP, 0) : -1;
}

int OnCapabilitiesRsp(KytClipboardChannel* channel, KytClipboardMsg*)
{
    return channel->server ? -1 : Reply(channel, KYT_CLIPBOARD_CONTROL_REQ, 1);
}

int OnControlReq(KytClipboardChannel* channel, KytClipboardMsg* message)
{
    // The requested value is echoed, not stored: this handler leaves controlState alone.
    return channel->server ? Reply(channel, KYT_CLIPBOARD_CONTROL_RSP, message->value) : -1;
}

int OnControlRsp(KytClipboardChannel* channel, KytClipboardMsg*)
{
    return channel->server ? -1 : 1;
}

int OnSuspendReq(KytClipboardChannel* channel, KytClipboardMsg*)
{
    // Set before the reply, so the channel is already suspended when the peer learns that its
    // request was accepted.
    channel->suspended = 1;
    return Reply(channel, KYT_CLIPBOARD_SUSPEND_RSP, 0);
}

int OnResumeReq(KytClipboardChannel* channel, KytClipboardMsg*)
{
    channel->suspended = 0;
    return Reply(channel, KYT_CLIPBOARD_RESUME_RSP, 0);
}

// Stands in for messages that need no answer from this layer. The 1 matters, because
// CheckEventHandle completes a request as failed unless the handler's result is positive.
int Accept(KytClipboardChannel*, KytClipboardMsg*)
{
    return 1;
}

void CallHook(KytClipboardChannel* channel, uint32_t event)
{
    if (channel->EventHook)
        channel->EventHook(channel, event);
}

int PostStop(KytClipboardChannel* channel)
{
    KytIoRequest stop;
    KytIoRequest_Init(&stop);
    stop.flags = KYT_IO_REQUEST_STOP;
    // This type is what makes CheckEventHandle return 0 and so ends the loop of whichever thread
    // serves the queue.
    stop.type = KYT_CHANNEL_IRP_NONE;
    if (!KytIoQueue_Enqueue(channel->queue, &stop)) {
        KYT_LOG_E(TAG, "cannot queue the stop request");
        return -1;
    }
    return 1;
}

void JoinWorker(KytClipboardChannel* channel)
{
    // A handler may stop the channel from the worker itself, and a std::thread cannot join itself.
    // After a join the thread is no longer joinable, so a repeated stop passes straight through.
    if (channel->worker.joinable() && channel->worker.get_id() != std::this_thread::get_id())
        channel->worker.join();
}

void WorkerMain(KytClipboardChannel* channel)
{
    KytSetThreadName("KytClipboard");
    for (;;) {
        // Both calls go through the record. Waking to an empty queue does no harm:
        // CheckEventHandle returns 1 and the loop waits again.
        kyt_wait_single(channel->GetEventHandle(channel), KYT_INFINITE);
        if (channel->CheckEventHandle(channel) <= 0)
            break;
    }
}

} // namespace

namespace kyt_clipboard {

int Register(KytChannelEntryPoints* entryPoints, uint32_t flags, KytChannelInitEventFn entry)
{
    if (!entryPoints || !entryPoints->RegisterChannel)
        return -1;
    return entryPoints->RegisterChannel(entryPoints, nullptr, nullptr, KYT_CHANNEL_NAME_CLIPBOARD, flags, entry);
}

int32_t InitEvent(KytChannelEntryPoints* entryPoints, KytChannelInitHandle* initHandle, uint32_t event, void* argument1,
                  void* argument2, bool server)
{
    switch (event) {
    case KYT_CHANNEL_EVENT_REGISTERED:
    case KYT_CHANNEL_EVENT_UNREGISTERED:
        return 1;
    case KYT_CHANNEL_EVENT_CREATE: {
        if (!entryPoints || !entryPoints->OpenChannel)
            return -1;
        KytClipboardChannel* channel = KytClipboardChannel_New();
        if (!channel)
            return -1;
        // Filled in before OpenChannel, which receives the record and its callback, so an event
        // raised during opening finds them set.
        channel->server = server ? 1 : 0;
        channel->initHandle = initHandle;
        channel->entryPoints = entryPoints;
        const int result =
            entryPoints->OpenChannel(initHandle, channel, &channel->handle, KytClipboardChannel_OnChannelEvent);
        if (result < 0) {
            // A failed open leaves nobody else to free the record. After a successful one it lives
            // until the DESTROY event brings it back as argument1.
            KytClipboardChannel_Free(channel);
            return result;
        }
        // Covers an item that was enabled before this channel opened; a later change arrives as
        // KYT_CHANNEL_EVENT_ACCESS.
        if (entryPoints->IsAccessEnabled && entryPoints->IsAccessEnabled(channel->handle, KYT_ACCESS_CONTROL_CLIPBOARD))
            channel->access = 1;
        return result;
    }
    case KYT_CHANNEL_EVENT_DESTROY: {
        int result = -1;
        // Closing comes before freeing so that the record still exists for any event raised while
        // the channel closes. The record is freed whatever the close returns.
        if (entryPoints && entryPoints->CloseChannel)
            result = entryPoints->CloseChannel(static_cast<KytChannelHandle*>(argument2));
        if (argument1)
            KytClipboardChannel_Free(static_cast<KytClipboardChannel*>(argument1));
        return result;
    }
    default:
        return 1;
    }
}

} // namespace kyt_clipboard

KytClipboardChannel* KytClipboardChannel_New()
{
    // Value initialization matters: it leaves EventHook and OnAccessEnabled null, and access and
    // suspended off.
    auto* channel = new (std::nothrow) KytClipboardChannel{};
    if (!channel)
        return nullptr;
    channel->queue = KytIoQueue_New();
    if (!channel->queue) {
        delete channel;
        return nullptr;
    }
    channel->Start = KytClipboardChannel_Start;
    channel->Stop = KytClipboardChannel_Stop;
    channel->GetEventHandle = KytClipboardChannel_GetEventHandle;
    channel->CheckEventHandle = KytClipboardChannel_CheckEventHandle;
    channel->SendCapabilitiesReq = KytClipboardChannel_SendCapabilitiesReq;
    channel->SendCapabilitiesRsp = KytClipboardChannel_SendCapabilitiesRsp;
    channel->SendControlReq = KytClipboardChannel_SendControlReq;
    channel->SendControlRsp = KytClipboardChannel_SendControlRsp;
    channel->SendSuspendReq = KytClipboardChannel_SendSuspendReq;
    channel->SendSuspendRsp = KytClipboardChannel_SendSuspendRsp;
    channel->SendResumeReq = KytClipboardChannel_SendResumeReq;
    channel->SendResumeRsp = KytClipboardChannel_SendResumeRsp;
    channel->SendFormatListReq = KytClipboardChannel_SendFormatListReq;
    channel->SendFormatListRsp = KytClipboardChannel_SendFormatListRsp;
    channel->SendFormatDataReq = KytClipboardChannel_SendFormatDataReq;
    channel->SendFormatDataRsp = KytClipboardChannel_SendFormatDataRsp;
    // These defaults are reachable only through the record. A companion that replaces one of the
    // first seven, up to OnResumeReq, also takes over the reply or state change it makes.
    channel->OnCapabilitiesReq = OnCapabilitiesReq;
    channel->OnCapabilitiesRsp = OnCapabilitiesRsp;
    channel->OnControlReq = OnControlReq;
    channel->OnControlRsp = OnControlRsp;
    channel->OnSuspendReq = OnSuspendReq;
    channel->OnSuspendRsp = Accept;
    channel->OnResumeReq = OnResumeReq;
    channel->OnResumeRsp = Accept;
    channel->OnFormatListReq = Accept;
    channel->OnFormatListRsp = Accept;
    channel->OnFormatDataReq = Accept;
    channel->OnFormatDataRsp = Accept;
    channel->GetControlState = KytClipboardChannel_GetControlState;
    channel->SetControlState = KytClipboardChannel_SetControlState;
    // Sharing starts switched on.
    channel->controlState = 1;
    return channel;
}

void KytClipboardChannel_Free(KytClipboardChannel* channel)
{
    if (!channel)
        return;
    // The worker uses both the queue and the record, so it has to end before either is released.
    KytClipboardChannel_Stop(channel);
    KytIoQueue_Free(channel->queue);
    delete channel;
}

int KytClipboardChannel_Start(KytClipboardChannel* channel)
{
    if (!channel)
        return -1;
    // A second start keeps the running worker and reports success.
    if (channel->worker.joinable())
        return 1;
    try {
        channel->worker = std::thread(WorkerMain, channel);
    } catch (...) {
        KYT_LOG_E(TAG, "cannot start the worker thread");
        return -1;
    }
    return 1;
}

int KytClipboardChannel_Stop(KytClipboardChannel* channel)
{
    if (!channel)
        return -1;
    // Without an own worker nothing is posted, so a companion's thread that serves the queue is
    // not ended by this call but by the STOPPED event.
    if (!channel->worker.joinable())
        return 1;
    // Join only when the stop request was queued; otherwise the worker could stay in its infinite
    // wait and the join would not return.
    if (PostStop(channel) == 1)
        JoinWorker(channel);
    return 1;
}

kyt_event KytClipboardChannel_GetEventHandle(KytClipboardChannel* channel)
{
    return channel && channel->queue ? KytIoQueue_GetAvailableEvent(channel->queue) : nullptr;
}

int KytClipboardChannel_CheckEventHandle(KytClipboardChannel* channel)
{
    if (!channel)
        return 0;
    KytIoRequest request;
    KytIoRequest_Zero(&request);
    // An empty queue returns 1, since 0 would tell the serving thread to stop.
    if (!KytIoQueue_Dequeue(channel->queue, &request))
        return 1;
    if (request.type == KYT_CHANNEL_IRP_RECV) {
        KytStream s{};
        // The stream borrows the request's buffer without copying, so processing has to be
        // finished before Complete gives the request up. Null data is read as length 0.
        s.buffer = s.pointer = static_cast<uint8_t*>(request.input.data);
        s.length = s.capacity = request.input.data ? request.input.length : 0;
        const int result = KytClipboardChannel_ProcessMessage(channel, &s);
        // A handler result of 0 counts as failure like a negative one. A bad message only fails
        // its own request; the return of 1 keeps the loop running.
        Complete(&request, result > 0 ? 1 : -1);
        return 1;
    }
    // Saved first because the request may not be used after Complete.
    const uint32_t type = request.type;
    Complete(&request, 1);
    return type == KYT_CHANNEL_IRP_NONE ? 0 : 1;
}

int KytClipboardChannel_GetControlState(KytClipboardChannel* channel)
{
    return channel ? channel->controlState.load() : 0;
}

int KytClipboardChannel_SetControlState(KytClipboardChannel* channel, int32_t state)
{
    if (channel)
        channel->controlState = state;
    return 1;
}

bool KytClipboardChannel_IsSuspended(KytClipboardChannel* channel)
{
    return channel && channel->suspended.load();
}

int32_t KytClipboardChannel_OnChannelEvent(void* object, KytChannelHandle* handle, uint32_t event, void* argument1,
                                           void*)
{
    auto* channel = static_cast<KytClipboardChannel*>(object);
    if (!channel)
        return -1;
    switch (event) {
    case KYT_CHANNEL_EVENT_REQUEST: {
        auto* delivered = static_cast<KytIoRequest*>(argument1);
        if (!delivered)
            return -1;
        KytIoRequest copy;
        KytIoRequest_Zero(&copy);
        // After the transfer this function answers for the contents: it frees them if the queue
        // refuses, and otherwise CheckEventHandle completes them.
        if (!KytIoRequest_Transfer(&copy, delivered))
            return -1;
        if (!KytIoQueue_EnqueueFromPeer(channel->queue, &copy, TAG)) {
            KytIoRequest_Free(&copy);
            return -1;
        }
        return 0;
    }
    case KYT_CHANNEL_EVENT_STARTED: {
        // The hook runs before StartChannel, so a companion can get ready before the channel is
        // started.
        CallHook(channel, event);
        if (channel->entryPoints && channel->entryPoints->StartChannel)
            channel->entryPoints->StartChannel(handle ? handle : channel->handle);
        // Only the client opens the handshake; the server returns 1 and waits for the request.
        if (!channel->server) {
            KytClipboardMsg* message = new (std::nothrow) KytClipboardMsg{};
            if (!message)
                return -1;
            message->type = KYT_CLIPBOARD_CAPABILITIES_REQ;
            const int result = SendUntraced(channel, message);
            delete message;
            return result;
        }
        return 1;
    }
    case KYT_CHANNEL_EVENT_STOPPED:
        CallHook(channel, event);
        // Posted even when there is no own worker, unlike in KytClipboardChannel_Stop, so that a
        // companion's thread serving the queue also gets its stop. The join then has nothing to
        // do.
        PostStop(channel);
        JoinWorker(channel);
        return 1;
    case KYT_CHANNEL_EVENT_SUSPEND:
        CallHook(channel, event);
        // The same flag that suspend messages set, but here nothing is sent to the peer.
        channel->suspended = 1;
        return 1;
    case KYT_CHANNEL_EVENT_RESUME:
        CallHook(channel, event);
        channel->suspended = 0;
        return 1;
    case KYT_CHANNEL_EVENT_ACCESS:
        // The item number travels in the pointer value itself, and only its low 16 bits are
        // compared.
        if (static_cast<uint16_t>(reinterpret_cast<uintptr_t>(argument1)) == KYT_ACCESS_CONTROL_CLIPBOARD) {
            // Set before the callback, so that messages handled from then on, including answers to
            // what the callback sends, pass the access check.
            channel->access = 1;
            if (channel->OnAccessEnabled)
                channel->OnAccessEnabled(channel);
        }
        return 1;
    default:
        return 1;
    }
}

int KytClipboardChannel_SendMessage(KytClipboardChannel* channel, KytClipboardMsg* message)
{
    if (!channel || !message || !channel->entryPoints || !channel->entryPoints->SendIrp)
        return -1;
    uint8_t buffer[STACK_BUFFER];
    KytStream s{};
    KytStream_Init(&s, buffer, sizeof(buffer), false);
    if (KytProto_WriteClipboardMsg(&s, message) != 1) {
        KytStream_Uninit(&s);
        return -1;
    }
    KytIoRequest request;
    KytIoRequest_Init(&request);
    KytIoBuffer_Init(&request.input);
    request.flags = 0;
    request.type = KYT_CHANNEL_IRP_SEND;
    // The length is the number of bytes written, not the capacity of the buffer.
    request.input.length = static_cast<uint32_t>(KytStream_GetPosition(&s));
    // Taken from the stream rather than from the local array, so it stays right if a larger
    // message made the stream change its storage.
    request.input.data = s.buffer;
    request.complete = KytIoRequest_DefaultComplete;
    request.context = channel;
    const int result = channel->entryPoints->SendIrp(channel->handle, &request, -1);
    // The request and the bytes it points to end with this call, so SendIrp must have finished
    // with them or copied them by the time it returns.
    KytStream_Uninit(&s);
    return result;
}

int KytClipboardChannel_ProcessMessage(KytClipboardChannel* channel, KytStream* s)
{
    if (!channel || !s)
        return -1;
    auto message = std::unique_ptr<KytClipboardMsg>(new (std::nothrow) KytClipboardMsg{});
    if (!message)
        return -1;
    if (KytProto_ReadClipboardMsg(s, message.get()) != 1) {
        KYT_LOG_W(TAG, "malformed clipboard message of %zu bytes", static_cast<size_t>(s->length));
        return -1;
    }
    const uint8_t type = message->type;
    // Until access is enabled only the capabilities exchange gets through. A client's ControlReq
    // is refused with -1 at a server without access, and refused messages are not traced.
    if (!channel->access && type != KYT_CLIPBOARD_CAPABILITIES_REQ && type != KYT_CLIPBOARD_CAPABILITIES_RSP) {
        // The unique_ptr releases only the message structure, so each path after a successful read
        // frees data itself.
        std::free(message->data);
        return -1;
    }
    KytProto_TraceClipboardMsg(message.get(), true);
    int result = 1;
    if (KytClipboardHandlerFn handler = HandlerOf(channel, type))
        result = handler(channel, message.get());
    // Handlers only borrow data: one that needs it later must copy it, or take it over and set
    // message->data to null.
    std::free(message->data);
    message->data = nullptr;
    return result;
}

// This and the senders below do not set the type. The caller fills in message->type, which alone
// decides what SendTraced does with the suspended flag.
int KytClipboardChannel_SendCapabilitiesReq(KytClipboardChannel* c, KytClipboardMsg* m)
{
    return SendTraced(c, m);
}
int KytClipboardChannel_SendCapabilitiesRsp(KytClipboardChannel* c, KytClipboardMsg* m)
{
    return SendTraced(c, m);
}
int KytClipboardChannel_SendControlReq(KytClipboardChannel* c, KytClipboardMsg* m)
{
    return SendTraced(c, m);
}
int KytClipboardChannel_SendControlRsp(KytClipboardChannel* c, KytClipboardMsg* m)
{
    return SendTraced(c, m);
}
int KytClipboardChannel_SendSuspendReq(KytClipboardChannel* c, KytClipboardMsg* m)
{
    return SendTraced(c, m);
}
int KytClipboardChannel_SendSuspendRsp(KytClipboardChannel* c, KytClipboardMsg* m)
{
    return SendTraced(c, m);
}
int KytClipboardChannel_SendResumeReq(KytClipboardChannel* c, KytClipboardMsg* m)
{
    return SendTraced(c, m);
}
int KytClipboardChannel_SendResumeRsp(KytClipboardChannel* c, KytClipboardMsg* m)
{
    return SendTraced(c, m);
}
// Neither suspended nor controlState is looked at on the way out, so a companion has to check them
// before it announces formats or hands out data.
int KytClipboardChannel_SendFormatListReq(KytClipboardChannel* c, KytClipboardMsg* m)
{
    return SendTraced(c, m);
}
int KytClipboardChannel_SendFormatListRsp(KytClipboardChannel* c, KytClipboardMsg* m)
{
    return SendTraced(c, m);
}
int KytClipboardChannel_SendFormatDataReq(KytClipboardChannel* c, KytClipboardMsg* m)
{
    return SendTraced(c, m);
}
int KytClipboardChannel_SendFormatDataRsp(KytClipboardChannel* c, KytClipboardMsg* m)
{
    return SendTraced(c, m);
}
