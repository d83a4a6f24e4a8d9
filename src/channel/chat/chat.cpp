/*
 * Implements both ends of the chat channel: outgoing records are serialized into Send requests for
 * the host, and received requests go through a worker thread that parses them and calls the chat
 * object's handlers. The entry functions register a callback whose create event builds the chat
 * object and opens the channel; the started event then launches the worker, and request events are
 * copied into its queue. Names, presences and the worker are shared under one mutex and the
 * history file under a second, while flags and handle are atomics. The viewer's end sends a sync
 * on start, and the sharer's end answers each sync it receives. Destroying stops the worker first,
 * then closes the channel and frees the object.
 */
#include "channel/chat/chat.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "channel/access.h"
#include "channel/chat/chat_msg.h"
#include "channel/iorequest.h"
#include "core/analytics.h"
#include "utils/event.h"
#include "utils/file.h"
#include "utils/log.h"

namespace {

constexpr const char* TAG = "KytChat";

// One worker per start: its queue, its thread and whether the stop marker was queued or taken.
struct Worker {
    // Freed by StopWorker after the join, or by Start when the worker was never installed.
    KytIoQueue* queue = nullptr;
    std::thread thread;
    // Set by the worker as it takes the marker; QueueRequest reads it to refuse requests nobody
    // would dequeue any more.
    std::atomic<bool> ended{false};
    // Guarded by the channel's lock. Keeps a stop event followed by a destroy from queuing two
    // markers; stays false when the enqueue fails, so a later stop tries again.
    bool stopQueued = false;
};

} // namespace

// Made with new because the public struct is calloc'd and would run no constructors. A chat from
// KytChatChannel_New has no state at all.
struct KytChatChannelState {
    KytChannelEntryPoints* entryPoints = nullptr;
    std::atomic<KytChannelHandle*> handle{nullptr};
    std::atomic<bool> started{false};
    std::atomic<bool> access{false}; // chat access on the sharing end; always true on the viewer's
    // Id of the next text: the first gets 0. Only texts that pass the started and access checks
    // use one up.
    std::atomic<uint32_t> counter{0};
    std::atomic<uint32_t> syncFlags{KYT_CHAT_SYNC_FLAGS_INITIAL};
    // Until a sync has been attempted, name and status changes are only stored, since that sync
    // will carry them.
    std::atomic<bool> syncSent{false};

    std::mutex lock; // the texts and presences below, and the worker
    std::string ownName;
    std::string ownStatus;
    uint8_t ownPresence = 0;
    std::string peerName;
    std::string peerStatus;
    uint8_t peerPresence = 0;
    std::unique_ptr<Worker> worker;
    bool workerEnded = false; // a worker ran and was joined: the channel takes no more requests

    // Never held together with the other lock, so a slow file write does not hold up the names or
    // the queueing of requests.
    std::mutex historyLock; // the history file name and writes to it
    // Empty means no history is kept.
    std::string historyFile;
};

namespace {

// The chat's own allocator: every block it hands out for requests goes back through Release.
void* Allocate(size_t size)
{
    // Zeroed, so a request allocated here starts with null callbacks. A size of 0 still asks for
    // one byte, because calloc may return null for 0 and callers take null as out of memory.
    return std::calloc(1, size ? size : 1);
}

void Release(void* memory)
{
    std::free(memory);
}

// Completion of the Send requests the chat makes.
int Complete(KytIoRequest* request, int32_t)
{
    if (!request)
        return 1;
    // Needs both a length and a free callback, so the output of a Send request, left zeroed, is
    // skipped.
    if (request->input.length != 0 && request->input.free)
        request->input.free(request->input.data);
    if (request->output.length != 0 && request->output.free)
        request->output.free(request->output.data);
    // Must come last: the buffers and their callbacks are read from the request itself.
    if (request->free)
        request->free(request);
    return 1;
}

// Null for a null chat and for one without a state, so callers handle both with one check.
KytChatChannelState* StateOf(KytChatChannel* chat)
{
    return chat ? chat->state : nullptr;
}

// Reduced to the low 32 bits; counted from 1970, the value wraps in 2106.
uint32_t Now()
{
    return static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr)));
}

// Flushed at once so the line shows even when stdout is a pipe and therefore buffered.
void PrintError(const char* what, const std::string& detail)
{
    std::printf("%s%s \n", what, detail.c_str());
    std::fflush(stdout);
}

// The record types gated by chat access in both directions. Sync, name and status changes are left
// out, so the two ends can exchange names and presence before access is granted.
bool IsContent(uint8_t type)
{
    return type == KYT_CHAT_MSG_TEXT || type == KYT_CHAT_MSG_READ || type == KYT_CHAT_MSG_TYPING ||
           type == KYT_CHAT_MSG_POKE;
}

// ---- Sending ----

int Send(KytChatChannel* chat, KytChatMsg& msg)
{
    // Common path of the outgoing records, run on the caller's thread or on the worker's. Returns
    // what SendIrp returned, or -1 when the record was refused or could not be built.
    KytChatChannelState* st = StateOf(chat);
    if (!st || !st->started || !st->entryPoints || !st->entryPoints->SendIrp)
        return -1;
    KytChannelHandle* handle = st->handle.load();
    if (!handle)
        return -1;
    if (IsContent(msg.type) && !st->access) {
        PrintError("KytChat: chat access is disabled; message not sent", "");
        return -1;
    }
    // Scratch space only: the bytes are copied out below into a block that Release can free, and
    // each exit from here on must uninitialize the stream.
    KytStream s{};
    if (!KytStream_Init(&s, nullptr, 64, true))
        return -1;
    const int rc = KytChatMsg_Write(&s, &msg);
    if (rc != KYT_CHAT_MSG_OK) {
        KytStream_Uninit(&s);
        PrintError("failed to serialize message: ", KytChatMsg_ErrorText(rc));
        return -1;
    }
    const size_t length = KytStream_GetPosition(&s);
    void* bytes = Allocate(length);
    auto* request = static_cast<KytIoRequest*>(Allocate(sizeof(KytIoRequest)));
    // The request's length field has 32 bits, so a longer record is refused, not cut. Release
    // accepts null as free does, so one branch covers the failure of either allocation.
    if (!bytes || !request || length > UINT32_MAX) {
        Release(bytes);
        Release(request);
        KytStream_Uninit(&s);
        return -1;
    }
    std::memcpy(bytes, s.buffer, length);
    KytStream_Uninit(&s);
    // Filled in so that one call of Complete frees both blocks: the bytes through input.free, then
    // the request through its own free.
    request->flags = KYT_IO_REQUEST_HEAP;
    request->type = KYT_CHANNEL_IRP_SEND;
    request->input.flags = KYT_IO_BUFFER_OWNS_DATA;
    request->input.length = static_cast<uint32_t>(length);
    request->input.data = bytes;
    request->input.free = Release;
    request->complete = Complete;
    request->free = Release;
    // On a result of 0 or more the request must not be touched again here: it may already have
    // been completed, and so freed, on another thread.
    const int result = st->entryPoints->SendIrp(handle, request, -1);
    if (result < 0)
        Complete(request, -1); // refused before it was taken: nobody else releases it
    return result;
}

// Announces this end's name, presence, status and sync flags. The texts are copied under the lock,
// but Send runs after it is released. syncSent is set after the attempt whatever its result; from
// then on changes go out as records of their own. The chat must have a state.
int SendSync(KytChatChannel* chat)
{
    KytChatChannelState* st = StateOf(chat);
    KytChatMsg msg{};
    msg.type = KYT_CHAT_MSG_SYNC;
    msg.time = Now();
    msg.syncFlags = st->syncFlags;
    {
        std::lock_guard<std::mutex> guard(st->lock);
        msg.name = st->ownName;
        msg.presence = st->ownPresence;
        msg.status = st->ownStatus;
    }
    const int result = Send(chat, msg);
    st->syncSent = true;
    return result;
}

// ---- History ----

void AppendHistory(KytChatChannel* chat, const char* direction, const std::string& name, uint32_t time,
                   const std::string& text)
{
    // The lock spans the whole write, so lines from the worker and from sending threads do not
    // mix. The file is opened for each line, and append mode creates it with the first one.
    KytChatChannelState* st = StateOf(chat);
    std::lock_guard<std::mutex> guard(st->historyLock);
    if (st->historyFile.empty())
        return;
    FILE* file = KytFile_Open(st->historyFile.c_str(), "ab");
    if (!file) {
        PrintError("KytChat: Failed to open log file", std::strerror(errno));
        return;
    }
    const std::string line = KytChat_FormatHistoryLine(direction, name.c_str(), time, text.c_str()) + "\n";
    std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
}

// Returns a copy, as the name may be replaced once the lock is released. Callers evaluate it
// before AppendHistory takes the history lock.
std::string OwnName(KytChatChannelState* st)
{
    std::lock_guard<std::mutex> guard(st->lock);
    return st->ownName;
}

std::string PeerName(KytChatChannelState* st)
{
    std::lock_guard<std::mutex> guard(st->lock);
    return st->peerName;
}

// ---- Record operations ----

uint32_t OpGetSyncFlags(KytChatChannel* chat)
{
    KytChatChannelState* st = StateOf(chat);
    return st ? st->syncFlags.load() : 0;
}

// Keeps the low three bits, so 0xF is stored as 7. Nothing is sent here; the next sync carries the
// value.
void OpSetSyncFlags(KytChatChannel* chat, uint32_t flags)
{
    if (KytChatChannelState* st = StateOf(chat))
        st->syncFlags = flags & 7;
}

// One slot per text, so a thread can hold, say, its own name and the peer's at the same time.
enum Slot { SLOT_OWN_NAME, SLOT_PEER_NAME, SLOT_OWN_STATUS, SLOT_PEER_STATUS, SLOT_COUNT };

// A copy the caller's thread keeps until it asks for the same field again: the worker may replace the peer's texts
// at any moment.
const char* Snapshot(KytChatChannel* chat, std::string KytChatChannelState::*field, Slot slot)
{
    // Slots belong to the thread, not to the chat: asking for the same field of another chat
    // overwrites the earlier text and may invalidate its pointer.
    thread_local std::string slots[SLOT_COUNT];
    KytChatChannelState* st = StateOf(chat);
    if (!st)
        return "";
    std::lock_guard<std::mutex> guard(st->lock);
    slots[slot] = st->*field;
    return slots[slot].c_str();
}

const char* OpGetFriendlyName(KytChatChannel* chat)
{
    return Snapshot(chat, &KytChatChannelState::ownName, SLOT_OWN_NAME);
}

const char* OpGetRemoteFriendlyName(KytChatChannel* chat)
{
    return Snapshot(chat, &KytChatChannelState::peerName, SLOT_PEER_NAME);
}

const char* OpGetStatusText(KytChatChannel* chat)
{
    return Snapshot(chat, &KytChatChannelState::ownStatus, SLOT_OWN_STATUS);
}

const char* OpGetRemoteStatusText(KytChatChannel* chat)
{
    return Snapshot(chat, &KytChatChannelState::peerStatus, SLOT_PEER_STATUS);
}

uint8_t OpGetStatus(KytChatChannel* chat)
{
    KytChatChannelState* st = StateOf(chat);
    if (!st)
        return 0;
    std::lock_guard<std::mutex> guard(st->lock);
    return st->ownPresence;
}

// 0 until the peer has sent a sync or a status change; after that the value as normalized by
// Dispatch.
uint8_t OpGetRemoteStatus(KytChatChannel* chat)
{
    KytChatChannelState* st = StateOf(chat);
    if (!st)
        return 0;
    std::lock_guard<std::mutex> guard(st->lock);
    return st->peerPresence;
}

// Stores the name and, once a sync has been attempted, also sends it as a change record. Before
// that it returns 1, because the coming sync reads ownName. If sending fails, the stored name
// stays.
int OpSetFriendlyName(KytChatChannel* chat, const char* name)
{
    KytChatChannelState* st = StateOf(chat);
    if (!st || !name)
        return -1;
    KytChatMsg msg{};
    msg.type = KYT_CHAT_MSG_NAME_CHANGE;
    {
        std::lock_guard<std::mutex> guard(st->lock);
        st->ownName = name;
        msg.name = st->ownName;
    }
    if (!st->syncSent)
        return 1;
    msg.time = Now();
    return Send(chat, msg);
}

// Same scheme as OpSetFriendlyName, for presence and text together; a null text clears the status.
int OpSetStatus(KytChatChannel* chat, uint8_t presence, const char* text)
{
    KytChatChannelState* st = StateOf(chat);
    if (!st)
        return -1;
    KytChatMsg msg{};
    msg.type = KYT_CHAT_MSG_STATUS_CHANGE;
    {
        std::lock_guard<std::mutex> guard(st->lock);
        st->ownPresence = presence;
        st->ownStatus = text ? text : "";
        msg.presence = presence;
        msg.status = st->ownStatus;
    }
    if (!st->syncSent)
        return 1;
    msg.time = Now();
    return Send(chat, msg);
}

// Repeats the started and access checks of Send up front, so that a refused text neither uses up
// an id nor appears in the history. The history line is written before the send and stays if the
// send fails. Of the flags only bit 0 is kept: 3 is sent as 1.
int OpSendText(KytChatChannel* chat, const char* text, uint8_t flags)
{
    KytChatChannelState* st = StateOf(chat);
    if (!st || !text)
        return -1;
    if (!st->started)
        return -1;
    KytChatMsg msg{};
    msg.type = KYT_CHAT_MSG_TEXT;
    msg.flags = flags & 1;
    msg.time = Now();
    msg.text = text;
    if (!st->access) {
        PrintError("KytChat: chat access is disabled; message not sent", "");
        return -1;
    }
    msg.messageId = st->counter.fetch_add(1);
    AppendHistory(chat, ">>>", OwnName(st), msg.time, msg.text);
    return Send(chat, msg);
}

// Has no checks of its own: Send returns -1 for a null chat, a channel not started or missing
// access.
int OpSendRead(KytChatChannel* chat, uint32_t messageId)
{
    KytChatMsg msg{};
    msg.type = KYT_CHAT_MSG_READ;
    msg.time = Now();
    msg.messageId = messageId;
    return Send(chat, msg);
}

// Pass 0 or 1: the value is not masked here, and Dispatch looks at bit 0 only.
int OpSendTyping(KytChatChannel* chat, uint8_t typing)
{
    KytChatMsg msg{};
    msg.type = KYT_CHAT_MSG_TYPING;
    msg.flags = typing;
    msg.time = Now();
    return Send(chat, msg);
}

// Checks before logging for the same reason as OpSendText; a poke takes no message id.
int OpSendPoke(KytChatChannel* chat)
{
    KytChatChannelState* st = StateOf(chat);
    if (!st || !st->started)
        return -1;
    if (!st->access) {
        PrintError("KytChat: chat access is disabled; message not sent", "");
        return -1;
    }
    KytChatMsg msg{};
    msg.type = KYT_CHAT_MSG_POKE;
    msg.time = Now();
    AppendHistory(chat, ">>>", OwnName(st), msg.time, "sent a poke");
    return Send(chat, msg);
}

// ---- Receiving (worker thread) ----

void Dispatch(KytChatChannel* chat, const KytIoRequest* request)
{
    // Handlers run on the worker thread, and later records wait until they return. Neither lock is
    // held during a handler, so it may call the chat's own operations.
    KytChatChannelState* st = StateOf(chat);
    KytChatMsg msg{};
    const int rc = KytChatMsg_Read(static_cast<const uint8_t*>(request->input.data), request->input.length, &msg);
    // Only this record is dropped; the worker still completes its request and goes on with the
    // next.
    if (rc != KYT_CHAT_MSG_OK) {
        PrintError("KytChat: Failed to parse message: ", KytChatMsg_ErrorText(rc));
        return;
    }
    if (IsContent(msg.type) && !st->access) {
        PrintError("KytChat: chat access is disabled; message dropped", "");
        return;
    }
    switch (msg.type) {
    case KYT_CHAT_MSG_SYNC: {
        const uint8_t presence = KytChatMsg_NormalizePresence(msg.presence);
        {
            std::lock_guard<std::mutex> guard(st->lock);
            st->peerName = msg.name;
            st->peerPresence = presence;
            st->peerStatus = msg.status;
        }
        // Only the sharer answers, as the viewer has sent its sync in Start. If both answered,
        // each reply would cause another without end.
        if (chat->serverSide)
            SendSync(chat);
        if (chat->OnSync)
            chat->OnSync(chat, msg.time, msg.syncFlags, msg.name.c_str(), presence, msg.status.c_str());
        break;
    }
    case KYT_CHAT_MSG_TEXT: {
        // A text with an embedded NUL is replaced by an empty one as a whole; otherwise c_str()
        // would give the handler just the part before the NUL.
        const std::string text = msg.text.find('\0') == std::string::npos ? msg.text : std::string();
        if (chat->OnText)
            chat->OnText(chat, 0, msg.time, msg.messageId, text.c_str());
        AppendHistory(chat, "<<<", PeerName(st), msg.time, text);
        break;
    }
    case KYT_CHAT_MSG_READ:
        if (chat->OnRead)
            chat->OnRead(chat, msg.time, msg.messageId);
        break;
    case KYT_CHAT_MSG_TYPING:
        if (chat->OnTyping)
            chat->OnTyping(chat, msg.time, (msg.flags & 1) != 0);
        break;
    // These braces end the guard before the handler is called. With the lock still held, a handler
    // asking for a name would deadlock on the non-recursive mutex.
    case KYT_CHAT_MSG_NAME_CHANGE: {
        std::lock_guard<std::mutex> guard(st->lock);
        st->peerName = msg.name;
    }
        if (chat->OnNameChange)
            chat->OnNameChange(chat, msg.time, msg.name.c_str());
        break;
    case KYT_CHAT_MSG_STATUS_CHANGE: {
        const uint8_t presence = KytChatMsg_NormalizePresence(msg.presence);
        {
            std::lock_guard<std::mutex> guard(st->lock);
            st->peerPresence = presence;
            st->peerStatus = msg.status;
        }
        if (chat->OnStatusChange)
            chat->OnStatusChange(chat, msg.time, presence, msg.status.c_str());
        break;
    }
    case KYT_CHAT_MSG_POKE:
        if (chat->OnPoke)
            chat->OnPoke(chat, msg.time);
        AppendHistory(chat, "<<<", PeerName(st), msg.time, "sent a poke");
        break;
    default:
        break;
    }
}

// Runs until it takes the stop marker. What was queued ahead of the marker is still dispatched;
// what is behind it stays in the queue, which StopWorker frees after the join.
void WorkerMain(KytChatChannel* chat, Worker* worker)
{
    KytSetThreadName("KytChat");
    KytIoQueue* queue = worker->queue;
    for (;;) {
        kyt_wait_single(KytIoQueue_GetAvailableEvent(queue), KYT_INFINITE);
        KytIoRequest request;
        KytIoRequest_Zero(&request);
        // Drains the queue on each wake-up, so one signal covering several requests leaves none
        // waiting.
        while (KytIoQueue_Dequeue(queue, &request)) {
            if (request.type == KYT_CHAT_STOP_MARKER) {
                worker->ended = true;
                return;
            }
            Dispatch(chat, &request);
            // A request with a completion leaves its buffers to that callback; otherwise the
            // copies made by QueueRequest are freed here. Doing both could free them twice.
            if (request.complete) {
                request.complete(&request, 1);
            } else {
                KytIoBuffer_Free(&request.input);
                KytIoBuffer_Free(&request.output);
            }
            KytIoRequest_Zero(&request);
        }
    }
}

// Deep copy owned by the destination. An empty source succeeds with a zeroed destination, while a
// length without data fails. Zeroing first means a failed copy leaves no stale pointer for the
// caller's cleanup.
bool CopyBuffer(KytIoBuffer* destination, const KytIoBuffer* source)
{
    KytIoBuffer_Zero(destination);
    if (source->length == 0)
        return true;
    if (!source->data)
        return false;
    void* copy = Allocate(source->length);
    if (!copy)
        return false;
    std::memcpy(copy, source->data, source->length);
    destination->flags = KYT_IO_BUFFER_OWNS_DATA;
    destination->length = source->length;
    destination->data = copy;
    destination->free = Release;
    return true;
}

// Gives the worker its own copy, so the received buffers need not outlive this call. The lock is
// held to the end, so StopWorker cannot take the worker and free its queue between the check and
// the enqueue.
int32_t QueueRequest(KytChatChannel* chat, const KytIoRequest* received)
{
    KytChatChannelState* st = StateOf(chat);
    if (!received)
        return -1;
    std::lock_guard<std::mutex> guard(st->lock);
    if (!st->worker)
        return st->workerEnded ? -1 : 1; // never started: neither queued nor completed
    // The worker has taken its marker but is not joined yet; anything queued now would never be
    // dispatched.
    if (st->worker->ended)
        return -1;
    KytIoRequest copy;
    KytIoRequest_Zero(&copy);
    copy.type = received->type;
    copy.complete = received->complete;
    copy.id = received->id;
    copy.status = received->status;
    copy.event = received->event;
    copy.context = received->context;
    // The heap flag in particular is not carried over, since this copy is a local variable.
    copy.flags = received->flags & (KYT_IO_REQUEST_STOP | KYT_IO_REQUEST_SYNCHRONOUS);
    if (copy.type == KYT_CHAT_STOP_MARKER)
        copy.type = KYT_CHANNEL_IRP_RECV; // only the channel itself may end its worker
    // If the first copy fails, the second is not tried and the output is still zeroed, so the
    // cleanup below fits each case.
    const bool copied = CopyBuffer(&copy.input, &received->input) && CopyBuffer(&copy.output, &received->output);
    if (!copied || !KytIoQueue_EnqueueFromPeer(st->worker->queue, &copy, TAG)) {
        KytIoBuffer_Free(&copy.input);
        KytIoBuffer_Free(&copy.output);
        return -1;
    }
    return 1;
}

// Asks the worker to end without waiting for it; the join is left to StopWorker, at the next start
// or at destroy.
void QueueStopMarker(KytChatChannelState* st)
{
    std::lock_guard<std::mutex> guard(st->lock);
    if (!st->worker || st->worker->stopQueued)
        return;
    KytIoRequest marker;
    KytIoRequest_Zero(&marker);
    marker.type = KYT_CHAT_STOP_MARKER;
    st->worker->stopQueued = KytIoQueue_Enqueue(st->worker->queue, &marker);
}

// Queues the marker and, unless called from the worker itself, joins the worker and drops its queue.
void StopWorker(KytChatChannelState* st)
{
    // The worker is moved out under the lock but joined after its release: Dispatch takes the same
    // lock, so joining while holding it could deadlock.
    std::unique_ptr<Worker> worker;
    {
        std::lock_guard<std::mutex> guard(st->lock);
        if (!st->worker)
            return;
        // Written out here because QueueStopMarker would lock the same mutex again.
        if (!st->worker->stopQueued) {
            KytIoRequest marker;
            KytIoRequest_Zero(&marker);
            marker.type = KYT_CHAT_STOP_MARKER;
            st->worker->stopQueued = KytIoQueue_Enqueue(st->worker->queue, &marker);
        }
        // Reached when a handler stops its own channel. A thread cannot join itself, so the worker
        // stays installed for a later call to join and ends at the marker once the handler has
        // returned.
        if (st->worker->thread.get_id() == std::this_thread::get_id())
            return;
        // Without a marker the thread would not end and the join would hang, so the worker is left
        // in place.
        if (!st->worker->stopQueued) {
            PrintError("KytChat: cannot stop the worker: ", "out of memory");
            return;
        }
        worker = std::move(st->worker);
        st->workerEnded = true;
    }
    if (worker->thread.joinable())
        worker->thread.join();
    KytIoQueue_Free(worker->queue);
}

// Order matters: handle and started come first because Send needs both, and the history file is
// set before OnStart so that texts sent from that handler are logged.
void Start(KytChatChannel* chat, KytChannelHandle* handle)
{
    KytChatChannelState* st = StateOf(chat);
    st->handle = handle;
    st->started = true;
    // A worker of an earlier start ends at its stop marker; it is joined before its queue goes.
    StopWorker(st);
    auto worker = std::unique_ptr<Worker>(new (std::nothrow) Worker{});
    if (worker)
        worker->queue = KytIoQueue_New();
    if (st->entryPoints->StartChannel)
        st->entryPoints->StartChannel(handle);
    if (worker && worker->queue) {
        Worker* w = worker.get();
        // std::thread throws when the system cannot create a thread; catching it lets the rest of
        // the start go on.
        try {
            w->thread = std::thread(WorkerMain, chat, w);
            std::lock_guard<std::mutex> guard(st->lock);
            st->worker = std::move(worker);
            st->workerEnded = false;
        } catch (...) {
            PrintError("KytChat: cannot start the worker thread", "");
        }
    }
    // After success the pointer has been moved from and is null, so this frees only the queue of a
    // failed start.
    if (worker && worker->queue)
        KytIoQueue_Free(worker->queue);
    if (chat->GetHistoryPath) {
        if (const char* folder = chat->GetHistoryPath(chat)) {
            std::string file;
            // Each start names its file by the current second: folder "logs" at 1700000000 gives
            // "logs/1700000000.txt". If the folder cannot be made, the name becomes empty and
            // history is off.
            if (KytFile_MakePath(folder, nullptr, true)) {
                file = std::string(folder);
                if (!file.empty() && file.back() != '/')
                    file += '/';
                file += std::to_string(static_cast<uint64_t>(std::time(nullptr))) + ".txt";
            } else {
                PrintError("KytChat: Failed to create log directory: ", std::strerror(errno));
            }
            std::lock_guard<std::mutex> guard(st->historyLock);
            st->historyFile = file;
        }
    }
    if (chat->OnStart)
        chat->OnStart(chat);
    // Comes after OnStart, so a name or status set in that handler on the first start travels in
    // this sync.
    if (!chat->serverSide)
        SendSync(chat);
}

// The worker uses both the state and the chat, so it is stopped before either goes. The state is
// deleted and the struct freed, matching how NewChannel made them.
void FreeChannel(KytChatChannel* chat)
{
    if (!chat)
        return;
    if (chat->state) {
        StopWorker(chat->state);
        delete chat->state;
    }
    std::free(chat);
}

// Zeroed memory leaves the handler pointers null, which Start and Dispatch test before each call.
// The state is new'd separately, and a failure there gives the struct back.
KytChatChannel* NewChannel(uint8_t serverSide, KytChannelEntryPoints* entryPoints)
{
    auto* chat = static_cast<KytChatChannel*>(std::calloc(1, sizeof(KytChatChannel)));
    if (!chat)
        return nullptr;
    chat->state = new (std::nothrow) KytChatChannelState{};
    if (!chat->state) {
        std::free(chat);
        return nullptr;
    }
    chat->state->entryPoints = entryPoints;
    chat->state->access = serverSide == 0;
    chat->serverSide = serverSide;
    KytGuid_Generate(&chat->channelSessionId);
    chat->GetSyncFlags = OpGetSyncFlags;
    chat->SetSyncFlags = OpSetSyncFlags;
    chat->GetFriendlyName = OpGetFriendlyName;
    chat->GetRemoteFriendlyName = OpGetRemoteFriendlyName;
    chat->SetFriendlyName = OpSetFriendlyName;
    chat->GetStatusText = OpGetStatusText;
    chat->GetRemoteStatusText = OpGetRemoteStatusText;
    chat->GetStatus = OpGetStatus;
    chat->GetRemoteStatus = OpGetRemoteStatus;
    chat->SetStatus = OpSetStatus;
    chat->SendText = OpSendText;
    chat->SendRead = OpSendRead;
    chat->SendTyping = OpSendTyping;
    chat->SendPoke = OpSendPoke;
    return chat;
}

// Only turns access on, and only for the chat item. Both callbacks end here, but they receive the
// item in different arguments.
void GrantAccess(KytChatChannel* chat, uintptr_t item)
{
    if (chat && chat->state && item == KYT_ACCESS_CONTROL_CHAT)
        chat->state->access = true;
}

// Events without a case, such as suspend and resume, are acknowledged with 1, whereas EntryEvent
// answers -1 to those it does not handle.
int32_t ChannelEvent(void* object, KytChannelHandle* handle, uint32_t event, void* argument1, void*)
{
    auto* chat = static_cast<KytChatChannel*>(object);
    if (!chat || !chat->state)
        return -1;
    switch (event) {
    case KYT_CHANNEL_EVENT_STARTED:
        Start(chat, handle);
        return 1;
    case KYT_CHANNEL_EVENT_REQUEST:
        return QueueRequest(chat, static_cast<const KytIoRequest*>(argument1));
    case KYT_CHANNEL_EVENT_STOPPED:
        QueueStopMarker(chat->state);
        return 1;
    case KYT_CHANNEL_EVENT_ACCESS:
        GrantAccess(chat, reinterpret_cast<uintptr_t>(argument1));
        return 1;
    default:
        return 1;
    }
}

// Serves both ends; the two wrappers below supply serverSide.
int32_t EntryEvent(KytChannelEntryPoints* entryPoints, KytChannelInitHandle* initHandle, uint32_t event,
                   void* argument1, void* argument2, uint8_t serverSide)
{
    switch (event) {
    case KYT_CHANNEL_EVENT_CREATE: {
        if (!entryPoints || !entryPoints->OpenChannel)
            return -1;
        KytChatChannel* chat = NewChannel(serverSide, entryPoints);
        if (!chat)
            return -1;
        KytChannelHandle* handle = nullptr;
        const int result = entryPoints->OpenChannel(initHandle, chat, &handle, ChannelEvent);
        // The object still belongs to this function when opening fails; after success the destroy
        // event frees it.
        if (result < 0) {
            FreeChannel(chat);
            return result;
        }
        chat->state->handle = handle;
        // The sharer's chat is gated on access-control item 6 from its opening on.
        if (serverSide && entryPoints->IsAccessEnabled && entryPoints->IsAccessEnabled(handle, KYT_ACCESS_CONTROL_CHAT))
            chat->state->access = true;
        return result;
    }
    case KYT_CHANNEL_EVENT_DESTROY: {
        auto* chat = static_cast<KytChatChannel*>(argument1);
        // The worker ends (at the stop marker of the stop event, or at one queued now) before the channel closes,
        // so that no handler sends through a closed handle; sends from other threads fail from here on.
        if (chat && chat->state) {
            chat->state->started = false;
            StopWorker(chat->state);
        }
        if (entryPoints && entryPoints->CloseChannel && argument2)
            entryPoints->CloseChannel(static_cast<KytChannelHandle*>(argument2));
        FreeChannel(chat);
        return 1;
    }
    case KYT_CHANNEL_EVENT_ACCESS:
        GrantAccess(static_cast<KytChatChannel*>(argument1), reinterpret_cast<uintptr_t>(argument2));
        return 1;
    default:
        return -1;
    }
}

int32_t ClientEntryEvent(KytChannelEntryPoints* entryPoints, void*, KytChannelInitHandle* initHandle, uint32_t event,
                         void* argument1, void* argument2)
{
    return EntryEvent(entryPoints, initHandle, event, argument1, argument2, 0);
}

int32_t ServerEntryEvent(KytChannelEntryPoints* entryPoints, void*, KytChannelInitHandle* initHandle, uint32_t event,
                         void* argument1, void* argument2)
{
    return EntryEvent(entryPoints, initHandle, event, argument1, argument2, 1);
}

} // namespace

// Passes neither a context nor a place for the registration handle, as the callback receives the
// table and the handle as arguments.
int KytChatClient_ChannelEntry(KytChannelEntryPoints* entryPoints)
{
    if (!entryPoints || !entryPoints->RegisterChannel)
        return -1;
    return entryPoints->RegisterChannel(entryPoints, nullptr, nullptr, KYT_CHANNEL_NAME_CHAT, KYT_CHAT_CLIENT_FLAGS,
                                        ClientEntryEvent);
}

int KytChatServer_ChannelEntry(KytChannelEntryPoints* entryPoints)
{
    if (!entryPoints || !entryPoints->RegisterChannel)
        return -1;
    return entryPoints->RegisterChannel(entryPoints, nullptr, nullptr, KYT_CHANNEL_NAME_CHAT, KYT_CHAT_SERVER_FLAGS,
                                        ServerEntryEvent);
}

// A bare object with neither state nor operations, which is why the functions below test the
// pointers before using them.
KytChatChannel* KytChatChannel_New()
{
    return static_cast<KytChatChannel*>(std::calloc(1, sizeof(KytChatChannel)));
}

// Pairs with KytChatChannel_New and frees the struct alone; an object built for an open channel
// goes through FreeChannel instead.
void KytChatChannel_Free(KytChatChannel* chat)
{
    std::free(chat);
}

const char* KytChat_GetRemoteFriendlyName(KytChatChannel* chat)
{
    if (!chat || !chat->GetRemoteFriendlyName)
        return nullptr;
    return chat->GetRemoteFriendlyName(chat);
}

// Returns 1 once the operation has been called; the result of sending is not passed on.
int KytChat_SetFriendlyName(KytChatChannel* chat, const char* name)
{
    if (!chat || !name || !chat->SetFriendlyName)
        return -1;
    chat->SetFriendlyName(chat, name);
    return 1;
}

// Indexed by the presence value, so the order must follow the presence constants, and the offline
// constant may not exceed 7, the last index.
const char* KytChat_GetStatusName(uint8_t presence)
{
    static const char* const NAMES[] = {"Unknown", "Available",    "Away",      "Idle",
                                        "Busy",    "DoNotDisturb", "Invisible", "Offline"};
    return presence <= KYT_CHAT_PRESENCE_OFFLINE ? NAMES[presence] : NAMES[0];
}

int KytChat_SendText(KytChatChannel* chat, const char* text, uint8_t flags)
{
    if (!chat)
        return -1;
    // Logged before the attempt, so failed sends count too. The event carries the session id and
    // not the text; if the list cannot be allocated, only the logging is skipped.
    if (KytAnalyticsParameterList* list = KytAnalyticsParameterList_New()) {
        KytAnalyticsParameterList_AddString(list, nullptr, "event_type", "chat");
        KytAnalyticsParameterList_AddString(list, nullptr, "event_type_ex", "send_message");
        KytAnalyticsParameterList_AddGuid(list, "event_info", "channel_session_id", &chat->channelSessionId);
        KytAnalytics_LogParameters("user_events", list);
        KytAnalyticsParameterList_Free(list);
    }
    return chat->SendText ? chat->SendText(chat, text, flags) : -1;
}

// Leaves the channel open: received requests are refused afterwards, but sending still works.
void KytChat_StopWorker(KytChatChannel* chat)
{
    if (KytChatChannelState* st = StateOf(chat))
        StopWorker(st);
}

// The copy belongs to the calling thread and lasts until its next call, since Start may replace
// the original.
const char* KytChat_GetHistoryFile(KytChatChannel* chat)
{
    thread_local std::string copy;
    KytChatChannelState* st = StateOf(chat);
    if (!st)
        return "";
    std::lock_guard<std::mutex> guard(st->historyLock);
    copy = st->historyFile;
    return copy.c_str();
}

// Returns the line without a line end. Direction <<<, name peer, time 100 and text hi give: <<<
// peer (100): hi
std::string KytChat_FormatHistoryLine(const char* direction, const char* name, uint32_t time, const char* text)
{
    // Keeps each entry on one line. As the backslash itself is doubled, a typed backslash and n
    // stay distinct from a real line break.
    auto escape = [](std::string& out, const char* in) {
        for (const char* p = in ? in : ""; *p; ++p) {
            // Unsigned, so UTF-8 bytes from 0x80 up do not count as below 0x20 and pass through
            // unchanged.
            const auto c = static_cast<unsigned char>(*p);
            switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    // Room for four characters and the NUL: byte 0x07 becomes \x07.
                    char hex[5];
                    std::snprintf(hex, sizeof(hex), "\\x%02X", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
            }
        }
    };
    std::string line = direction ? direction : "";
    line += ' ';
    escape(line, name);
    line += " (" + std::to_string(time) + "): ";
    escape(line, text);
    return line;
}
