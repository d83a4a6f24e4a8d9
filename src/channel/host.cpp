/*
 * Runs channels either inside the manager's process, where it only passes on the manager's
 * operation table and named callbacks, or standalone, where it supplies a table of its own that
 * works over pipes. Standalone, commands arrive on the control channel, are matched to a
 * registration by handle and become events on the channel's entry or event callback. Each open
 * channel has its own pipe, which carries requests and responses both ways; a table of copies
 * keyed by request id pairs an answer with its sender. The order is KytChannelHost_New,
 * KytChannelHost_Start, then KytChannelHost_LoadChannels, because registering needs the control
 * channel. Registrations and open records stay at fixed addresses until KytChannelHost_Free, which
 * is what lets their pointers serve as opaque handles.
 */
#include "channel/host.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "channel/manager.h"
#include "channel/pipe.h"
#include "rtc/nng_channel.h"
#include "utils/dispatch.h"
#include "utils/event.h"
#include "utils/log.h"
#include "utils/stream.h"

using kyt_channel::PipeGuard;

namespace {

constexpr const char* TAG = "KytChannelHost";
constexpr size_t URL_MAX = 511;
constexpr size_t HOST_URL_MAX = 127;

// The order must match the rows of CALLBACKS, because CallChannelCallback uses these values as
// indexes into the host's copy of that table.
enum CallbackIndex {
    CB_OPEN,
    CB_START,
    CB_CLOSE,
    CB_GET_BY_NAME,
    CB_COUNT,
};

// The null row ends the list, which is why the host's copy has CB_COUNT + 1 slots: four callbacks
// and the end mark.
const KytCallback CALLBACKS[] = {
    KytCallback_Declare<KytChannelHostChannelFn>("Open"),
    KytCallback_Declare<KytChannelHostChannelFn>("Start"),
    KytCallback_Declare<KytChannelHostChannelFn>("Close"),
    KytCallback_Declare<KytChannelHostGetByNameFn>("GetByName"),
    {nullptr, nullptr, nullptr},
};

} // namespace

namespace {

struct HostChannel;

// A registration of the standalone host.
struct HostRegistration {
    KytChannelHost* host;
    HostChannel* channel; // null until opened
    const char* name;     // the channel's own string
    uint32_t handle;      // from the manager (the proxy's registration id, plus 1024 for the local channel)
    uint32_t flags;
    uint8_t guid[16];
    uint8_t urlLength;
    // One byte longer than the field in the reply, so that a URL filling all 127 bytes still gets
    // its terminator.
    char url[HOST_URL_MAX + 1];
    KytChannelInitEventFn entry;
    void* context;
};

// An open channel of the standalone host.
struct HostChannel {
    // Null after a failed open; HandleNotification then drops frames and HostSendIrp refuses to
    // send.
    HostRegistration* registration;
    // Atomic because it is read and written without taking the record's lock.
    std::atomic<int32_t> state;
    std::mutex lock; // guards registration links of this record
    KytChannelOpenEventFn event;
    // The channel's own object, handed back unchanged as the first argument of its event callback.
    void* channel;
    PipeGuard pipe;
};

} // namespace

struct KytChannelHost {
    // Must stay the first member: FromEntryPoints turns a pointer to this table straight into a
    // pointer to the host.
    KytChannelEntryPoints entryPoints; // the forwarding table of a standalone host
    KytCallback callbacks[CB_COUNT + 1];
    // Points at the manager's table in process and at entryPoints above when standalone, so
    // callers need not know the mode.
    KytChannelEntryPoints* channelEntryPoints;
    KytChannelManager* manager;
    bool standalone;
    char controlUrl[URL_MAX + 1];
    KytNngChannel* controlChannel;
    std::mutex tableLock; // the two counts and appends
    // Only grows: unregistering tells the manager but does not give the slot back.
    int32_t registrationCount;
    HostRegistration registrations[KYT_CHANNEL_HOST_MAX_CHANNELS];
    // Only grows as well: closed channels and failed opens keep their slot until the host is
    // freed, so the limit counts opens over the host's whole life.
    int32_t openCount;
    HostChannel* openChannels[KYT_CHANNEL_HOST_MAX_CHANNELS];
    std::thread dispatchThread;
    kyt_event changedEvent;
    kyt_event stopEvent;
    kyt_event disconnectedEvent; // the control channel's pipe went away
    std::mutex requestsLock;
    // Keyed by request id. An asynchronous copy leaves when its answer arrives, a synchronous one
    // when the waiting caller takes it back.
    std::unordered_map<uint32_t, KytIoRequest*> requests; // copies of requests sent to a proxy
    std::atomic<uint32_t> nextRequestId;
    KytDispatchQueue* dispatch; // "ChannelHost Inbound IRPs"
    uint32_t accessQueryTimeoutMs;
};

namespace {

// Valid only for the table embedded in a standalone host. The manager's table is not part of a
// host, so it must not be passed here.
KytChannelHost* FromEntryPoints(KytChannelEntryPoints* entryPoints)
{
    return reinterpret_cast<KytChannelHost*>(entryPoints);
}

// Carries a small number in a pointer-sized event argument. It goes through uintptr_t to widen it
// first, and the receiver must not dereference it.
void* ValueArgument(uint32_t value)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(value));
}

int CallChannelCallback(KytChannelHost* host, CallbackIndex index, const char* name, void* channel)
{
    if (!host)
        return 0;
    return KytCallback_Call<KytChannelHostChannelFn>(host->callbacks[index], 0, name, 0, channel);
}

// A stream over a received message for checked reads.
KytStream ReadStream(KytNngMessage* message)
{
    // The stream borrows the message's bytes, so the message must be freed only after the last
    // read.
    KytStream s{};
    s.buffer = s.pointer = KytNngMessage_GetData(message);
    s.length = s.capacity = KytNngMessage_GetLength(message);
    return s;
}

// A caller that passes reply gets the answer message and has to free it; without it only the
// status comes back.
int32_t SendControl(KytChannelHost* host, const uint8_t* data, size_t length, KytNngMessage** reply = nullptr)
{
    return kyt_channel::SendCommand(host->controlChannel, data, length, reply);
}

// Writes the least significant byte first whatever the machine's byte order: 0x01020304 becomes 04
// 03 02 01. The target needs no alignment.
void PutU32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// ---- Requests in flight ----

void Complete(KytIoRequest* request, int32_t status)
{
    // Hands the request over: a completion function becomes responsible for it, and without one it
    // is freed here. The caller must not touch an asynchronous request afterwards.
    if (request->complete)
        request->complete(request, status);
    else
        KytIoRequest_Free(request);
}

// The completion of a synchronous request sent by the host itself: the waiting caller takes the copy back.
int SignalComplete(KytIoRequest* request, int32_t status)
{
    // The status is stored before the event is set, so the woken caller reads the final value.
    // Negative codes collapse to -1: -7 becomes -1, while 3 stays 3.
    request->status = status < 0 ? -1 : status;
    if (request->event)
        kyt_event_set(request->event);
    return 1;
}

} // namespace

int KytChannelHost_IrpComplete(KytIoRequest* request, int32_t status)
{
    if (!request)
        return 0;
    // OnRequest stored the open channel here, which is how the answer finds the pipe the request
    // came in on.
    auto* open = static_cast<HostChannel*>(request->context);
    if (open) {
        KytStream s{};
        // The frame is the fixed response header plus the output bytes. If memory is short no
        // response is sent, but the request is still freed below.
        if (KytStream_Init(&s, nullptr, KYT_CHANNEL_MSG_RESPONSE_SIZE + request->output.length, true)) {
            KYT_LOG_T(TAG, "irp %u completed, sending back to ChannelProxy", request->id);
            if (KytChannelMsg_WriteResponse(&s, request->id, status, request->output.data, request->output.length) ==
                    1 &&
                kyt_channel::SendFrame(open->pipe, s.buffer, s.length) != 1)
                KYT_LOG_W(TAG, "response to irp %u could not be sent", request->id);
            KytStream_Uninit(&s);
        }
    }
    KytIoRequest_Free(request);
    return 0;
}

namespace {

// Looks up and removes under one lock, so only one thread can get a given copy; whoever gets it
// must free it.
KytIoRequest* TakeRequest(KytChannelHost* host, uint32_t id)
{
    std::lock_guard<std::mutex> guard(host->requestsLock);
    auto it = host->requests.find(id);
    if (it == host->requests.end())
        return nullptr;
    KytIoRequest* request = it->second;
    host->requests.erase(it);
    return request;
}

// The event is closed and cleared before the request goes, so no closed handle is left in it.
void FreeCopy(KytIoRequest* copy)
{
    if (copy->event) {
        kyt_event_close(copy->event);
        copy->event = nullptr;
    }
    KytIoRequest_Free(copy);
}

// Copies the payload because it lies inside the received message, which does not outlive the
// callback. An empty payload leaves an empty output and counts as success; false means the
// allocation failed.
bool SetOutput(KytIoRequest* request, const KytChannelMsg& frame)
{
    KytIoBuffer_Free(&request->output);
    KytIoBuffer_Init(&request->output);
    if (frame.payloadLength == 0)
        return true;
    void* data = std::malloc(frame.payloadLength);
    if (!data)
        return false;
    std::memcpy(data, frame.payload, frame.payloadLength);
    request->output.data = data;
    request->output.length = frame.payloadLength;
    request->output.flags = KYT_IO_BUFFER_OWNS_DATA;
    return true;
}

// Matches an answer to its stored copy by id. Synchronous copies are completed under the lock and
// stay in the table for their waiting caller; asynchronous ones are removed first and completed
// after the lock is released.
void OnResponse(KytChannelHost* host, const KytChannelMsg& frame)
{
    KytIoRequest* async = nullptr;
    {
        std::lock_guard<std::mutex> guard(host->requestsLock);
        auto it = host->requests.find(frame.id);
        // An id can be unknown because its caller gave up waiting and took the copy back. Such a
        // late answer is dropped.
        if (it == host->requests.end()) {
            KYT_LOG_D(TAG, "Unknown id for irp : %d", static_cast<int>(frame.id));
            return;
        }
        KytIoRequest* request = it->second;
        KYT_LOG_T(TAG, "Received IRP response %u, calling complete()", frame.id);
        // The completion function of a synchronous request runs with requestsLock held, so it must
        // not send another request or look one up; SignalComplete only stores a status and sets an
        // event.
        if (request->flags & KYT_IO_REQUEST_SYNCHRONOUS) {
            // The waiting caller removes it; it cannot go away while the lock is held.
            if (!SetOutput(request, frame)) {
                Complete(request, -1);
                return;
            }
            Complete(request, frame.status);
            return;
        }
        // From here the copy belongs to this thread alone. Completing it outside the lock lets its
        // callback send a new request, which would otherwise deadlock on the same non-recursive
        // mutex.
        host->requests.erase(it);
        async = request;
    }
    if (!SetOutput(async, frame)) {
        Complete(async, -1);
        return;
    }
    Complete(async, frame.status);
}

// Declared ahead for OnRequest; the default arguments belong here and must not be repeated at the
// definition.
int32_t SendChannel(HostChannel* open, uint32_t event, void* a1 = nullptr, void* a2 = nullptr);

// Builds the request on the stack and offers it to the channel's event callback. Both the request
// and its input bytes end with this call, so a channel that answers later must work on a
// duplicate.
void OnRequest(HostChannel* open, const KytChannelMsg& frame)
{
    KytIoRequest request;
    KytIoRequest_Init(&request);
    request.type = frame.type;
    request.id = frame.id;
    request.context = open;
    request.complete = KytChannelHost_IrpComplete;
    if (frame.payloadLength) {
        request.input.data = const_cast<uint8_t*>(frame.payload);
        request.input.length = frame.payloadLength;
    }
    KYT_LOG_T(TAG, "Received IRP with id %u", frame.id);
    const int32_t result = SendChannel(open, KYT_CHANNEL_EVENT_REQUEST, &request);
    if (result < 0) {
        // Not taken: answer it so the proxy's copy does not wait for ever.
        KytIoRequest* copy = KytIoRequest_Duplicate(&request);
        if (copy)
            KytChannelHost_IrpComplete(copy, -1);
        KytIoRequest_Free(&request);
    }
}

// Entry point for frames on a channel's pipe, on the thread that delivers them. The parsed frame
// points into the message, so both handlers must finish with the payload before returning.
void HandleNotification(KytNngMessage* message, void* context)
{
    auto* open = static_cast<HostChannel*>(context);
    if (!open || !message || !open->registration)
        return;
    KytChannelMsg frame{};
    if (KytChannelMsg_Read(KytNngMessage_GetData(message), KytNngMessage_GetLength(message), &frame) != 1)
        return;
    // A response belongs to a request this host sent; other frames are treated as requests from
    // the proxy.
    if (frame.kind == KYT_CHANNEL_MSG_RESPONSE)
        OnResponse(open->registration->host, frame);
    else
        OnRequest(open, frame);
}

// ---- The standalone forwarding table ----

int HostRegisterChannel(KytChannelEntryPoints* entryPoints, void* context, KytChannelInitHandle** initHandle,
                        const char* name, uint32_t flags, KytChannelInitEventFn entry)
{
    if (!entryPoints || !name || !entry)
        return -1;
    KytChannelHost* host = FromEntryPoints(entryPoints);
    // The scan stops at the field size, so a name without a terminator is not read further. 31
    // characters pass; 32 or more give a length of 32 and are refused, which leaves room for the
    // NUL.
    const size_t length = strnlen(name, KYT_CHANNEL_HOST_NAME_FIELD);
    if (length == 0 || length >= KYT_CHANNEL_HOST_NAME_FIELD) {
        KYT_LOG_E(TAG, "cannot register a channel named \"%.40s\": names have 1 to %zu characters", name,
                  KYT_CHANNEL_HOST_NAME_FIELD - 1);
        return -1;
    }
    HostRegistration* record = nullptr;
    {
        // An early check that saves the round trip when the table is full. The lock is not held
        // while waiting for the reply, so the count is checked again before the append.
        std::lock_guard<std::mutex> guard(host->tableLock);
        if (host->registrationCount >= KYT_CHANNEL_HOST_MAX_CHANNELS)
            return -1;
        record = &host->registrations[host->registrationCount];
    }
    // The command word and the name field make 36 bytes. Zero-filling pads the name: "ab" is
    // followed by 30 NULs.
    uint8_t request[4 + KYT_CHANNEL_HOST_NAME_FIELD] = {};
    PutU32(request, KYT_CHANNEL_IRP_REGISTER);
    std::memcpy(request + 4, name, length);
    KytNngMessage* reply = nullptr;
    const int32_t status = SendControl(host, request, sizeof(request), &reply);
    if (status < 0 || !reply) {
        KytNngMessage_Free(reply);
        KYT_LOG_W(TAG, "channel %s was not registered (%d)", name, status);
        return -1;
    }
    KytStream s = ReadStream(reply);
    // This one check covers the unchecked reads below: 4 + 4 + 16 + 1 + 127 = 152 bytes, within
    // the 156 required.
    if (!KytStream_CheckSafeRead(&s, KYT_CHANNEL_REGISTER_REPLY_SIZE)) {
        KYT_LOG_W(TAG, "Register reply of %zu bytes for %s refused", s.length, name);
        KytNngMessage_Free(reply);
        return -1;
    }
    HostRegistration r{};
    KytStream_Seek(&s, 4);
    r.handle = KytStream_Read_UINT32(&s);
    KytStream_Read(&s, r.guid, sizeof(r.guid));
    const uint8_t urlLength = KytStream_Read_UINT8(&s);
    // The whole 127-byte field is read whatever the stated length, and judged afterwards.
    char url[HOST_URL_MAX] = {};
    KytStream_Read(&s, url, sizeof(url));
    KytNngMessage_Free(reply);
    const size_t realLength = strnlen(url, sizeof(url));
    // The length byte must agree with the position of the first NUL. A stated length of 20 with a
    // NUL at index 12 gives 12 and is refused; 127 characters without a NUL are accepted.
    if (urlLength == 0 || urlLength > HOST_URL_MAX || realLength != urlLength) {
        KYT_LOG_W(TAG, "Register reply for %s carries a malformed URL", name);
        return -1;
    }
    r.host = host;
    // Only the pointer is kept, and RunCommand passes it to the callbacks later, so the string has
    // to live as long as the registration.
    r.name = name;
    r.flags = flags;
    r.urlLength = urlLength;
    std::memcpy(r.url, url, urlLength);
    r.url[urlLength] = '\0';
    r.entry = entry;
    r.context = context;
    {
        std::lock_guard<std::mutex> guard(host->tableLock);
        if (host->registrationCount >= KYT_CHANNEL_HOST_MAX_CHANNELS)
            return -1;
        // The record is filled before the count rises, both under the lock, so FindByHandle cannot
        // see a half-written one. Its address becomes the channel's handle.
        record = &host->registrations[host->registrationCount];
        *record = r;
        ++host->registrationCount;
    }
    if (initHandle)
        *initHandle = reinterpret_cast<KytChannelInitHandle*>(record);
    return 1;
}

// Asks the manager to drop the channel. The local record stays in its slot, so pointers to it
// remain valid.
int HostUnregisterChannel(KytChannelInitHandle* opaque)
{
    auto* initHandle = reinterpret_cast<HostRegistration*>(opaque);
    if (!initHandle || !initHandle->host)
        return -1;
    uint8_t request[8];
    PutU32(request, KYT_CHANNEL_IRP_UNREGISTER);
    PutU32(request + 4, initHandle->handle);
    return SendControl(initHandle->host, request, sizeof(request)) < 0 ? -1 : 1;
}

// Usually reached from the channel's entry callback while RunCommand handles an open command;
// RunCommand then checks the registration's link to see whether this worked. A failed open unlinks
// the record but leaves it in openChannels for KytChannelHost_Free to delete.
int HostOpenChannel(KytChannelInitHandle* opaque, void* channel, KytChannelHandle** handle, KytChannelOpenEventFn event)
{
    auto* initHandle = reinterpret_cast<HostRegistration*>(opaque);
    if (!initHandle || !initHandle->host || !handle || !event)
        return -1;
    KytChannelHost* host = initHandle->host;
    auto* open = new (std::nothrow) HostChannel;
    if (!open)
        return -1;
    // The record's plain members have no initial values, so they are set before the record is put
    // in the shared table.
    open->registration = initHandle;
    open->state = KYT_CHANNEL_STATE_INITIAL;
    open->event = event;
    open->channel = channel;
    {
        std::lock_guard<std::mutex> guard(host->tableLock);
        if (host->openCount >= KYT_CHANNEL_HOST_MAX_CHANNELS) {
            delete open;
            return -1;
        }
        host->openChannels[host->openCount++] = open;
    }
    initHandle->channel = open;
    *handle = reinterpret_cast<KytChannelHandle*>(open);
    KytNngSocket* socket = KytNngSocket_Connect(initHandle->url);
    KytNngChannel* pipe = socket ? KytNngChannel_New(socket) : nullptr;
    if (!pipe) {
        KYT_LOG_E(TAG, "Failed to open %s", initHandle->url);
        // Until a channel is made from it the socket has to be freed separately; after that only
        // the channel is freed.
        KytNngSocket_Free(socket);
    } else {
        // Registered before the start so that the first frame already finds its handler.
        KytNngChannel_RegisterCallback(pipe, KYT_NNG_CALLBACK_NOTIFICATION, HandleNotification, open);
        if (KytNngChannel_Start(pipe) != 1) {
            KYT_LOG_E(TAG, "Failed to start nng channel for %s", initHandle->name);
            KytNngChannel_Free(pipe);
            pipe = nullptr;
        }
    }
    if (host->changedEvent)
        kyt_event_set(host->changedEvent);
    if (!pipe) {
        // Without its pipe the channel can neither send nor receive: the open fails, and the record stays unlinked.
        initHandle->channel = nullptr;
        open->registration = nullptr;
        *handle = nullptr;
        return -1;
    }
    // HostSendIrp refuses to send until the pipe is set here.
    open->pipe.Set(pipe);
    return 1;
}

// Has nothing to do: opening already started the pipe, and the state changes when the manager's
// start command arrives.
int HostStartChannel(KytChannelHandle*)
{
    return 1;
}

int HostCloseChannel(KytChannelHandle* opaque)
{
    auto* handle = reinterpret_cast<HostChannel*>(opaque);
    if (!handle)
        return -1;
    // The pipe goes first, before the link to the registration is cut. The record itself is kept
    // until the host is freed.
    handle->pipe.Close();
    KytChannelHost* host = nullptr;
    {
        std::lock_guard<std::mutex> guard(handle->lock);
        if (handle->registration) {
            host = handle->registration->host;
            // Only its own link is cleared, so closing an old handle leaves a newer open of the
            // same registration alone. Once the link is null, an open command can create the
            // channel again.
            if (handle->registration->channel == handle)
                handle->registration->channel = nullptr;
        }
    }
    if (host && host->changedEvent)
        kyt_event_set(host->changedEvent);
    return 1;
}

int HostQueryOption(KytChannelHandle*)
{
    return -1;
}

// Plain writes are not offered on a standalone host; a channel sends its data as requests through
// HostSendIrp.
int HostWrite(KytChannelHandle*, const void*, int32_t)
{
    return -1;
}

// Sends a duplicate's contents and keeps that duplicate in the table until the answer. On 1 an
// asynchronous request has been consumed, while a synchronous one still belongs to the caller; on
// -1 the caller keeps its request in both cases.
int HostSendIrp(KytChannelHandle* opaque, KytIoRequest* request, int32_t parameter)
{
    auto* handle = reinterpret_cast<HostChannel*>(opaque);
    if (!request)
        return -1;
    if (request->type == KYT_CHANNEL_IRP_RECV) {
        KYT_LOG_E(TAG, "ChannelCall called on irp of type KYT_CHANNEL_IRP_RECV");
        return -1;
    }
    if (!handle || !handle->registration || !handle->registration->host || !handle->pipe.IsSet())
        return -1;
    KytChannelHost* host = handle->registration->host;
    KytIoRequest* copy = KytIoRequest_Duplicate(request);
    if (!copy)
        return -1;
    const bool synchronous = (request->flags & KYT_IO_REQUEST_SYNCHRONOUS) != 0;
    // The id goes into both objects so that a synchronous caller can find the copy in the table
    // through its own request.
    const uint32_t id = KytChannelHost_NextRequestId(host);
    copy->id = request->id = id;
    copy->context = request;
    if (synchronous) {
        // Created before the copy is entered in the table, so an early answer already has an event
        // to set.
        copy->event = kyt_event_create(true, false);
        if (!copy->event) {
            KytIoRequest_Free(copy);
            return -1;
        }
    }
    KytStream s{};
    if (!KytStream_Init(&s, nullptr, KYT_CHANNEL_MSG_REQUEST_SIZE + copy->input.length, true)) {
        FreeCopy(copy);
        return -1;
    }
    int result = KytChannelMsg_WriteRequest(&s, id, copy->type, parameter, copy->input.data, copy->input.length);
    // The copy must be in the table before the frame leaves: the answer can arrive on another
    // thread before SendFrame returns, and OnResponse would drop it as unknown.
    if (result == 1) {
        std::lock_guard<std::mutex> guard(host->requestsLock);
        host->requests[id] = copy;
    }
    KYT_LOG_T(TAG, "New IRP request, assigning id %u and forwarding to ChannelProxy", id);
    if (result == 1)
        result = kyt_channel::SendFrame(handle->pipe, s.buffer, s.length);
    KytStream_Uninit(&s);
    if (result != 1) {
        // Nothing went out: the copy leaves the table, and the caller keeps its request.
        KytIoRequest* taken = TakeRequest(host, id);
        FreeCopy(taken ? taken : copy);
        return -1;
    }
    // The copy stands in for an asynchronous request from now on. A synchronous caller still needs
    // its own to receive the result.
    if (!synchronous)
        KytIoRequest_Free(request);
    return 1;
}

// Turns a request and its answer into a blocking yes-or-no call: send, wait on the copy's event,
// take the copy back, read the first output byte. It must not run on the thread that delivers the
// pipe's frames, or the answer could not arrive before the timeout.
bool AccessQuery(HostChannel* handle, uint32_t type, uint16_t item)
{
    if (!handle || !handle->registration || !handle->registration->host)
        return false;
    KytChannelHost* host = handle->registration->host;
    // The item number travels low byte first: 0x0102 is sent as 02 01.
    uint8_t input[2] = {static_cast<uint8_t>(item), static_cast<uint8_t>(item >> 8)};
    KytIoRequest request;
    KytIoRequest_Init(&request);
    request.flags = KYT_IO_REQUEST_SYNCHRONOUS;
    request.type = type;
    request.input.data = input;
    request.input.length = sizeof(input);
    request.complete = SignalComplete;
    if (HostSendIrp(reinterpret_cast<KytChannelHandle*>(handle), &request, -1) != 1) {
        KytIoRequest_Free(&request);
        return false;
    }
    kyt_event event = nullptr;
    {
        // The event is read under the lock, but the wait happens outside it, because OnResponse
        // needs the lock to deliver the answer.
        std::lock_guard<std::mutex> guard(host->requestsLock);
        auto it = host->requests.find(request.id);
        if (it != host->requests.end())
            event = it->second->event;
    }
    if (event && kyt_wait_single(event, host->accessQueryTimeoutMs) != KYT_WAIT_OBJECT_0)
        KYT_LOG_W(TAG, "access query %u for item %u got no answer in %u ms", type, item, host->accessQueryTimeoutMs);
    // Taken back after a timeout too, so a late answer finds no entry. OnResponse completes
    // synchronous copies under the same lock, so it has either finished with this one or will not
    // find it.
    KytIoRequest* copy = TakeRequest(host, request.id);
    bool answer = false;
    if (copy) {
        const uint32_t flags = request.flags;
        // The event is tested again because an answer may arrive between the timeout and the
        // removal; without an answer the copy's status means nothing.
        if (kyt_event_is_set(copy->event) && copy->status >= 0 && KytIoRequest_Transfer(&request, copy)) {
            request.flags = flags;
            // An output starting with 1 gives true; an empty output or a first byte of 0 gives
            // false.
            answer = request.output.data && request.output.length >= 1 &&
                     static_cast<const uint8_t*>(request.output.data)[0] != 0;
        }
        FreeCopy(copy);
    }
    // FreeCopy has closed the event, so the local request must not carry that handle into its own
    // cleanup.
    request.event = nullptr;
    KytIoRequest_Free(&request);
    return answer;
}

// False can mean a real no, a failed send, an error status or a timeout; the caller cannot tell
// them apart.
bool HostIsAccessEnabled(KytChannelHandle* handle, uint16_t item)
{
    return AccessQuery(reinterpret_cast<HostChannel*>(handle), KYT_CHANNEL_IRP_ACCESS_IS_ENABLED, item);
}

bool HostCanEnableAccess(KytChannelHandle* handle, uint16_t item)
{
    return AccessQuery(reinterpret_cast<HostChannel*>(handle), KYT_CHANNEL_IRP_ACCESS_CAN_ENABLE, item);
}

KytChannelHost* HostGetChannelHost(KytChannelEntryPoints* entryPoints)
{
    return entryPoints ? FromEntryPoints(entryPoints) : nullptr;
}

// The pointer may be used after the lock is released, because records are neither moved nor
// removed while the host lives.
HostRegistration* FindByHandle(KytChannelHost* host, uint32_t handle)
{
    std::lock_guard<std::mutex> guard(host->tableLock);
    for (int32_t i = 0; i < host->registrationCount; ++i) {
        if (host->registrations[i].handle == handle)
            return &host->registrations[i];
    }
    return nullptr;
}

int32_t SendEntry(KytChannelHost* host, HostRegistration* r, uint32_t event, void* a1 = nullptr, void* a2 = nullptr)
{
    return r->entry
               ? r->entry(&host->entryPoints, r->context, reinterpret_cast<KytChannelInitHandle*>(r), event, a1, a2)
               : -1;
}

int32_t SendChannel(HostChannel* open, uint32_t event, void* a1, void* a2)
{
    return open->event ? open->event(open->channel, reinterpret_cast<KytChannelHandle*>(open), event, a1, a2) : -1;
}

// Suspend, resume and access: the running channel hears it on its event callback, any other on its entry callback.
void SendStateEvent(KytChannelHost* host, HostRegistration* r, HostChannel* open, uint32_t event, uint32_t value)
{
    if (open->state == KYT_CHANNEL_STATE_STARTED)
        SendChannel(open, event, ValueArgument(value));
    else
        SendEntry(host, r, event, open->channel, ValueArgument(value));
}

// Expects the stream just behind the command word. Open, close, start and stop answer 1, and
// suspend, resume and access answer 0; a short message, an unknown handle or a channel that is not
// open gives -1.
int32_t RunCommand(KytChannelHost* host, uint32_t command, KytStream* s)
{
    if (!KytStream_CheckSafeRead(s, 4))
        return -1;
    const uint32_t handle = KytStream_Read_UINT32(s);
    HostRegistration* r = FindByHandle(host, handle);
    if (!r)
        return -1;
    if (command == KYT_CHANNEL_IRP_OPEN) {
        if (r->channel)
            return 1; // already open: the earlier object stays
        // The entry callback is expected to call OpenChannel, which links the new record to the
        // registration. Success is therefore judged by the link, not by the callback's result.
        SendEntry(host, r, KYT_CHANNEL_EVENT_CREATE);
        HostChannel* open = r->channel;
        if (!open)
            return -1; // the channel could not be made
        open->state = KYT_CHANNEL_STATE_INITIAL;
        CallChannelCallback(host, CB_OPEN, r->name, open->channel);
        return 1;
    }
    HostChannel* open = r->channel;
    if (!open)
        return -1;
    switch (command) {
    case KYT_CHANNEL_IRP_CLOSE:
        // The callback runs before the destroy event, while the channel object still exists.
        CallChannelCallback(host, CB_CLOSE, r->name, open->channel);
        SendEntry(host, r, KYT_CHANNEL_EVENT_DESTROY, open->channel, reinterpret_cast<KytChannelHandle*>(open));
        // Read again instead of using open: if the channel closed itself during the destroy event,
        // HostCloseChannel has cleared the link and there is no state left to set.
        if (r->channel)
            r->channel->state = KYT_CHANNEL_STATE_FINAL;
        return 1;
    case KYT_CHANNEL_IRP_START:
        SendChannel(open, KYT_CHANNEL_EVENT_STARTED);
        // Set only after the channel has handled the start event; from here on SendStateEvent uses
        // its event callback.
        open->state = KYT_CHANNEL_STATE_STARTED;
        CallChannelCallback(host, CB_START, r->name, open->channel);
        return 1;
    case KYT_CHANNEL_IRP_STOP:
        // Stopping a channel that is not running still answers 1 but sends no event, so a repeated
        // stop has no effect.
        if (open->state == KYT_CHANNEL_STATE_STARTED) {
            SendChannel(open, KYT_CHANNEL_EVENT_STOPPED);
            open->state = KYT_CHANNEL_STATE_STOPPED;
        }
        return 1;
    case KYT_CHANNEL_IRP_SUSPEND:
        SendStateEvent(host, r, open, KYT_CHANNEL_EVENT_SUSPEND, 0);
        return 0;
    case KYT_CHANNEL_IRP_RESUME:
        SendStateEvent(host, r, open, KYT_CHANNEL_EVENT_RESUME, 0);
        return 0;
    case KYT_CHANNEL_IRP_ACCESS: {
        // The item follows the handle, so an access command needs at least 4 + 4 + 2 = 10 bytes.
        if (!KytStream_CheckSafeRead(s, 2))
            return -1;
        const uint16_t item = KytStream_Read_UINT16(s);
        SendStateEvent(host, r, open, KYT_CHANNEL_EVENT_ACCESS, item);
        return 0;
    }
    default:
        return -1;
    }
}

// Only raises the event and leaves the teardown to whoever waits on it. KytChannelHost_Stop frees
// the control channel, so it does not belong in that channel's own callback.
void OnControlDisconnected(KytNngConnectionContext*, void* context)
{
    auto* host = static_cast<KytChannelHost*>(context);
    KYT_LOG_I(TAG, "control channel %s disconnected", host->controlUrl);
    kyt_event_set(host->disconnectedEvent);
}

void DispatchMain(KytChannelHost* host)
{
    KytSetThreadName("ChannelHost Inbound IRPs");
    const kyt_event events[2] = {host->stopEvent, KytDispatchQueue_GetEvent(host->dispatch)};
    for (;;) {
        const uint32_t which = kyt_wait_multi(2, events, false, KYT_INFINITE);
        KytDispatchItem item{};
        bool quit = which == KYT_WAIT_OBJECT_0;
        // Empties the queue after each wake-up, since one signal may stand for several items. An
        // item whose execution returns false ends the thread, and after the stop event queued
        // items are not run.
        while (!quit && KytDispatch_Dequeue(host->dispatch, &item))
            quit = !KytDispatch_Exec(host->dispatch, &item);
        // A result beyond the two events, such as a failed wait, also ends the loop instead of
        // letting it spin.
        if (quit || which >= 2)
            break;
    }
}

} // namespace

KytNngMessage* KytChannelHost_HandleControlRequest(KytNngMessage* request, void* context)
{
    auto* host = static_cast<KytChannelHost*>(context);
    if (!host || !request)
        return kyt_channel::NewStatusReply(-1);
    KytStream s = ReadStream(request);
    if (!KytStream_CheckSafeRead(&s, 4))
        return kyt_channel::NewStatusReply(-1);
    const uint32_t command = KytStream_Read_UINT32(&s);
    // One range test is enough because the commands from open to access are numbered without gaps,
    // 7 to 13.
    if (command < KYT_CHANNEL_IRP_OPEN || command > KYT_CHANNEL_IRP_ACCESS) {
        KYT_LOG_W(TAG, "Unhandled IRP type %u", command);
        return KytNngMessage_New();
    }
    // The stream has moved past the command word, so RunCommand reads the handle next.
    return kyt_channel::NewStatusReply(RunCommand(host, command, &s));
}

void KytChannelHost_HandleNotification(KytNngMessage* message, KytChannelHandle* openChannel)
{
    HandleNotification(message, reinterpret_cast<HostChannel*>(openChannel));
}

// A manager takes precedence: when both arguments are given, the URL is ignored and the host is in
// process.
KytChannelHost* KytChannelHost_New(KytChannelManager* manager, const char* controlUrl)
{
    if (!manager && !controlUrl)
        return nullptr;
    if (!manager && std::strlen(controlUrl) > URL_MAX)
        return nullptr;
    // Value-initialisation clears the plain members. The counts start at 0, the URL keeps a
    // terminator behind its 511 characters, and KytChannelHost_Free can tell which handles were
    // created.
    auto* host = new (std::nothrow) KytChannelHost{};
    if (!host)
        return nullptr;
    KytCallback_Init(host->callbacks, CALLBACKS);
    if (manager) {
        host->manager = manager;
        host->channelEntryPoints = KytChannelManager_GetEntryPoints(manager);
        // An in-process host gets no events, queue or thread, which is why KytChannelHost_Start
        // and KytChannelHost_Stop have nothing to do for it.
        return host;
    }
    host->standalone = true;
    host->accessQueryTimeoutMs = KYT_CHANNEL_HOST_ACCESS_QUERY_TIMEOUT_MS;
    std::strncpy(host->controlUrl, controlUrl, URL_MAX);
    KytChannelEntryPoints& ep = host->entryPoints;
    ep.size = KYT_CHANNEL_ENTRY_POINTS_SIZE;
    ep.RegisterChannel = HostRegisterChannel;
    ep.UnregisterChannel = HostUnregisterChannel;
    ep.OpenChannel = HostOpenChannel;
    ep.StartChannel = HostStartChannel;
    ep.CloseChannel = HostCloseChannel;
    ep.QueryOption = HostQueryOption;
    ep.Write = HostWrite;
    ep.SendIrp = HostSendIrp;
    ep.IsAccessEnabled = HostIsAccessEnabled;
    ep.CanEnableAccess = HostCanEnableAccess;
    ep.GetChannelHost = HostGetChannelHost;
    host->channelEntryPoints = &host->entryPoints;
    host->dispatch = KytDispatchQueue_New("ChannelHost Inbound IRPs", 0);
    host->changedEvent = kyt_event_create(true, false);
    host->stopEvent = kyt_event_create(true, false);
    host->disconnectedEvent = kyt_event_create(true, false);
    // Checked together after all four attempts; KytChannelHost_Free skips the ones that are null.
    if (!host->dispatch || !host->changedEvent || !host->stopEvent || !host->disconnectedEvent) {
        KytChannelHost_Free(host);
        return nullptr;
    }
    return host;
}

int KytChannelHost_Start(KytChannelHost* host)
{
    if (!host)
        return -1;
    if (!host->standalone)
        return 1;
    // A host that is already running is refused; assigning over a joinable std::thread would
    // terminate the process.
    if (host->controlChannel || host->dispatchThread.joinable())
        return -1;
    try {
        // std::thread reports failure by throwing, so it is caught here and turned into -1.
        host->dispatchThread = std::thread(DispatchMain, host);
    } catch (...) {
        KYT_LOG_E(TAG, "cannot start the dispatch thread");
        return -1;
    }
    KytNngSocket* socket = KytNngSocket_Connect(host->controlUrl);
    KytNngChannel* control = socket ? KytNngChannel_New(socket) : nullptr;
    if (!control) {
        KYT_LOG_E(TAG, "Failed to open control channel %s", host->controlUrl);
        KytNngSocket_Free(socket);
        KytChannelHost_Stop(host);
        return -1;
    }
    KytNngChannel_RegisterCallback(control, KYT_NNG_CALLBACK_REQUEST, KytChannelHost_HandleControlRequest, host);
    KytNngChannel_RegisterCallback(control, KYT_NNG_CALLBACK_PIPE_DISCONNECTED, OnControlDisconnected, host);
    // Stored before the start, because a command may arrive at once and lead a channel to use
    // SendControl. It also lets KytChannelHost_Stop free the channel if the start fails.
    host->controlChannel = control;
    if (KytNngChannel_Start(control) != 1) {
        KYT_LOG_E(TAG, "Failed to start control channel %s", host->controlUrl);
        KytChannelHost_Stop(host);
        return -1;
    }
    kyt_event_set(host->changedEvent);
    return 1;
}

// Wakes and joins the dispatch thread before freeing the control channel. It must not be called
// from the dispatch thread, which cannot join itself. Pipes of open channels are left to
// KytChannelHost_Free.
void KytChannelHost_Stop(KytChannelHost* host)
{
    if (!host || !host->standalone)
        return;
    if (host->stopEvent)
        kyt_event_set(host->stopEvent);
    if (host->dispatch)
        KytDispatch_Quit(host->dispatch, 0);
    if (host->dispatchThread.joinable())
        host->dispatchThread.join();
    if (host->controlChannel) {
        KytNngChannel_Free(host->controlChannel);
        host->controlChannel = nullptr;
    }
}

// The order matters: closing the pipes ends the frames that could still look up requests or
// records, and only then are both freed. No other thread may be using the host, including a caller
// waiting in AccessQuery.
void KytChannelHost_Free(KytChannelHost* host)
{
    if (!host)
        return;
    KytChannelHost_Stop(host);
    // Pipes of channels that were never closed go before their records.
    for (int32_t i = 0; i < host->openCount; ++i)
        host->openChannels[i]->pipe.Close();
    // Requests still unanswered are freed without calling their completion functions.
    for (auto& entry : host->requests)
        FreeCopy(entry.second);
    host->requests.clear();
    for (int32_t i = 0; i < host->openCount; ++i)
        delete host->openChannels[i];
    if (host->changedEvent)
        kyt_event_close(host->changedEvent);
    if (host->stopEvent)
        kyt_event_close(host->stopEvent);
    if (host->disconnectedEvent)
        kyt_event_close(host->disconnectedEvent);
    if (host->dispatch)
        KytDispatchQueue_Free(host->dispatch);
    delete host;
}

bool KytChannelHost_RegisterCallback(KytChannelHost* host, const char* name, KytCallbackFunction function,
                                     void* context)
{
    return host && KytCallback_Register(host->callbacks, name, function, context);
}

// A standalone host must have been started, because both this call and the registrations made by
// the entries use the control channel. The results of single entries and of the finish message do
// not affect the return value.
int KytChannelHost_LoadChannels(KytChannelHost* host, const KytChannelEntryFn* entries, int32_t count)
{
    if (!host || count < 0 || (!entries && count > 0))
        return -1;
    if (host->standalone) {
        uint8_t begin[8];
        PutU32(begin, KYT_CHANNEL_IRP_INIT_BEGIN);
        PutU32(begin + 4, static_cast<uint32_t>(count));
        const int32_t reply = SendControl(host, begin, sizeof(begin));
        if (reply < 0) {
            KYT_LOG_E(TAG, "InitBegin refused (%d)", reply);
            return reply;
        }
    }
    for (int32_t i = 0; i < count; ++i) {
        // Null entries are skipped but still counted: a list of two functions and one null
        // announces 3 and makes two calls.
        if (entries[i])
            entries[i](host->channelEntryPoints);
    }
    if (host->standalone) {
        uint8_t finish[8];
        PutU32(finish, KYT_CHANNEL_IRP_INIT_FINISH);
        PutU32(finish + 4, 1);
        SendControl(host, finish, sizeof(finish));
    }
    return 0;
}

int KytChannelHost_OpenChannel(KytChannelHost* host, const char* name, void* channel)
{
    return CallChannelCallback(host, CB_OPEN, name, channel);
}

int KytChannelHost_StartChannel(KytChannelHost* host, const char* name, void* channel)
{
    return CallChannelCallback(host, CB_START, name, channel);
}

int KytChannelHost_CloseChannel(KytChannelHost* host, const char* name, void* channel)
{
    return CallChannelCallback(host, CB_CLOSE, name, channel);
}

void* KytChannelHost_GetChannelByName(KytChannelHost* host, const char* name)
{
    if (!host || !name)
        return nullptr;
    return KytCallback_Call<KytChannelHostGetByNameFn>(host->callbacks[CB_GET_BY_NAME], nullptr, name);
}

KytChannelEntryPoints* KytChannelHost_GetEntryPoints(KytChannelHost* host)
{
    return host ? host->channelEntryPoints : nullptr;
}

bool KytChannelHost_IsStandalone(KytChannelHost* host)
{
    return host && host->standalone;
}

uint32_t KytChannelHost_NextRequestId(KytChannelHost* host)
{
    // Relaxed order is enough because only uniqueness matters here; the request table has its own
    // lock. Ids start at 0 and wrap back to 0 after 4294967295.
    return host ? host->nextRequestId.fetch_add(1, std::memory_order_relaxed) : 0;
}

kyt_event KytChannelHost_GetDisconnectedEvent(KytChannelHost* host)
{
    return host ? host->disconnectedEvent : nullptr;
}

void KytChannelHost_SetAccessQueryTimeout(KytChannelHost* host, uint32_t milliseconds)
{
    if (host)
        host->accessQueryTimeoutMs = milliseconds;
}

int32_t KytChannelHost_GetRequestsInFlight(KytChannelHost* host)
{
    if (!host)
        return 0;
    std::lock_guard<std::mutex> guard(host->requestsLock);
    // A synchronous request that has been answered is still counted until its caller takes the
    // copy back.
    return static_cast<int32_t>(host->requests.size());
}
