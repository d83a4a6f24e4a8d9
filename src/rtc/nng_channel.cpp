/*
 * Exchanges notifications, requests and responses over one nng socket. A single aio callback
 * receives messages into a bounded queue, and one worker thread takes them out, hands them to the
 * registered callbacks, or matches a response to its waiting request by pipe id and request id.
 * Pipe events from nng keep the table of connected peers, whose contexts hold the requests
 * awaiting an answer; one recursive lock guards those entries together with the count of requests
 * in flight. Start brings up the worker, the receive loop and the pipe events before it listens or
 * dials. Stop takes these down in an order that lets running callbacks finish, and Free also waits
 * for threads still inside the send and wait calls.
 */
#include "rtc/nng_channel.h"

#include "rtc/nng_internal.h"
#include "utils/hashtable.h"
#include "utils/log.h"
#include "utils/queue.h"
#include "utils/timer.h"

#include <nng/nng.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace {

constexpr const char* TAG = KYT_NNG_TAG;

// The callback table, in the order of CallbackIndex.
enum CallbackIndex { CB_NOTIFICATION, CB_REQUEST, CB_PIPE_CONNECTED, CB_PIPE_DISCONNECTED };
// The rows must stay in the order of the enum, because GetCallback picks a row by its index. A row
// in the wrong place would hand a callback to code expecting another signature.
const KytCallback CALLBACK_TEMPLATE[] = {
    KytCallback_Declare<KytNngChannelNotificationFn>(KYT_NNG_CALLBACK_NOTIFICATION),
    KytCallback_Declare<KytNngChannelRequestFn>(KYT_NNG_CALLBACK_REQUEST),
    KytCallback_Declare<KytNngChannelPipeFn>(KYT_NNG_CALLBACK_PIPE_CONNECTED),
    KytCallback_Declare<KytNngChannelPipeFn>(KYT_NNG_CALLBACK_PIPE_DISCONNECTED),
    {nullptr, nullptr, nullptr},
};

// Carries the number itself in the pointer, so a table key needs no memory of its own.
// KytNngChannel_GetPipes turns the keys back into ids in the same way.
void* Key(uint32_t value)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(value));
}

} // namespace

// A slot one caller waits on, owned by that caller and not by the tables that point to it. It can
// serve several requests one after the other, since KytNngChannel_SendRequestAsync resets it, but
// just one at a time.
struct KytNngPendingRequest {
    kyt_event event = nullptr; // manual reset, set once the request completed
    int32_t result = -1;       // -1 not yet, 1 answered, 0 timed out or pipe lost
    KytNngMessage* response = nullptr;
    // Where the request is registered; changed only under the channel's lock.
    KytNngChannel* channel = nullptr;
    // True while a context's table points here. Whoever clears it under the lock has also dealt
    // with the in-flight place, so a second party that finds it false must leave the count alone.
    bool registered = false;
    // Together with requestId this finds the table entry again when the request has to be
    // withdrawn.
    int32_t pipeId = 0;
    uint32_t requestId = 0;
};

// One connected peer. Once added, it belongs to the channel's pipe table, and removing the table
// entry frees it through FreeContext; pointers given to callbacks are therefore not to be kept.
struct KytNngConnectionContext {
    int32_t pipeId = 0;
    // Stays 0 for transports other than ipc, and when nng cannot tell the peer's process.
    uint32_t processId = 0;
    KytHashTable* pending = nullptr; // request id -> KytNngPendingRequest
    // nng may report a pipe's end on another thread while its arrival is still being announced: the end then
    // waits for the announcement, which takes the pipe out. Both under the channel's lock.
    bool announcing = false;
    bool ended = false;
};

// Owns the socket given to KytNngChannel_New. The started and stopped flags are plain bools, so
// Start, Stop and Free must not run at the same time on different threads.
struct KytNngChannel {
    KytCallback* callbacks = nullptr;
    std::mutex callbackLock; // guards the registry; callbacks run outside it
    KytNngSocket* socket = nullptr;
    // Applies to the whole channel; a single message can also ask for it through its own flag.
    std::atomic<uint8_t> nonBlocking{0};
    // Compared with >=, so a limit of 4 lets a fourth request out and refuses a fifth, and a limit
    // of 0 refuses them all.
    std::atomic<uint8_t> inFlightLimit{KYT_NNG_DEFAULT_IN_FLIGHT_LIMIT};
    std::atomic<uint8_t> incomingQueueSize{KYT_NNG_DEFAULT_INCOMING_QUEUE_SIZE};
    // The only aio, so at most one receive or one sleep is outstanding at a time.
    nng_aio* aio = nullptr;
    int aioState = 0; // 0 receiving, 1 sleeping while the queue is full; used on the aio's thread only
    KytQueue* incoming = nullptr;
    std::thread worker;
    std::atomic<uint32_t> idCounter{0};
    // Requests registered on all pipes together. It changes only along with a table entry being
    // added or taken out.
    std::atomic<int32_t> inFlight{0};
    std::atomic<int32_t> requestTimeout{KYT_NNG_INFINITE_TIMEOUT};
    KytHashTable* pipes = nullptr;        // pipe id -> KytNngConnectionContext
    std::unordered_set<int32_t> arriving; // pipes between their first event and being added; under the lock
    std::recursive_mutex lock;            // the channel's critical section
    // The pipe added last, or 0 when that one has gone. Sockets that are not polyamorous register
    // their requests under it.
    std::atomic<int32_t> currentPipe{0};
    // Manual reset, and set and cleared together with currentPipe under the lock.
    kyt_event pipeConnected = nullptr;
    // Manual reset and not cleared once set, so later waits for a pipe that is not there give up
    // at once too.
    kyt_event abort = nullptr;
    kyt_event stopWorker = nullptr; // set by Stop: the worker returns (no allocation, so it cannot fail)
    // Not cleared by Stop: a channel runs once, and a second Start returns -1.
    bool started = false;
    bool stopped = false;
    std::atomic<bool> refusing{false}; // KytNngChannel_CancelRequests ran: no request is taken any more
    // nng's pipe callbacks get this number, never the channel's address: a callback that nng starts after Stop
    // finds nothing under it and touches no freed memory. Guarded by the registry's lock.
    uint64_t hookId = 0;
    int hookActive = 0; // pipe callbacks inside the channel
    // Callers inside the channel's send and wait calls; Free waits for them to leave.
    std::mutex callerLock;
    // Signalled when callers falls to 0.
    std::condition_variable callerCv;
    int callers = 0;
};

namespace {

// The channels whose pipe events are let in, by hook number. A number is never used twice.
struct HookRegistry {
    std::mutex lock;
    std::condition_variable idle;
    std::unordered_map<uint64_t, KytNngChannel*> channels;
    // Incremented before use, so the first number is 1 and 0 can mean that no hook is open.
    uint64_t next = 0;
};

HookRegistry& Hooks()
{
    static HookRegistry* registry = new HookRegistry; // never freed: nng's threads may call in at exit
    return *registry;
}

// Registers the channel for pipe events; false when out of memory.
bool HookOpen(KytNngChannel* channel)
{
    HookRegistry& hooks = Hooks();
    std::lock_guard<std::mutex> guard(hooks.lock);
    try {
        channel->hookId = ++hooks.next;
        // The insertion may throw when memory runs out. The number is then set back to 0, which
        // tells HookClose that there is nothing to erase.
        hooks.channels.emplace(channel->hookId, channel);
    } catch (...) {
        channel->hookId = 0;
        return false;
    }
    return true;
}

// The channel behind a hook number, counted as inside until HookLeave; null once the hook is closed.
KytNngChannel* HookEnter(void* arg)
{
    HookRegistry& hooks = Hooks();
    std::lock_guard<std::mutex> guard(hooks.lock);
    auto it = hooks.channels.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg)));
    if (it == hooks.channels.end())
        return nullptr;
    // Counted under the same lock as the lookup. HookClose therefore either erases the entry
    // before it is found here or sees this count and waits; a callback cannot slip in between.
    ++it->second->hookActive;
    return it->second;
}

// Must follow each successful HookEnter. The channel may be freed as soon as the lock is released,
// so nothing may touch it afterwards.
void HookLeave(KytNngChannel* channel)
{
    HookRegistry& hooks = Hooks();
    std::lock_guard<std::mutex> guard(hooks.lock);
    if (--channel->hookActive == 0)
        hooks.idle.notify_all();
}

// Lets no further pipe event in and waits for those still inside.
void HookClose(KytNngChannel* channel)
{
    HookRegistry& hooks = Hooks();
    std::unique_lock<std::mutex> guard(hooks.lock);
    // Erased before the wait, so that the count can only fall from here on.
    if (channel->hookId)
        hooks.channels.erase(channel->hookId);
    channel->hookId = 0;
    // Waits for callbacks on other threads. Called from inside a pipe callback it would wait for
    // itself forever, so such a callback must not stop or free its own channel.
    hooks.idle.wait(guard, [channel] { return channel->hookActive == 0; });
}

// Counts the current thread as inside the channel for as long as the object lives. Scopes may
// nest: a request that waits for a pipe counts twice and leaves twice.
class CallerScope {
public:
    explicit CallerScope(KytNngChannel* channel) : channel_(channel)
    {
        std::lock_guard<std::mutex> guard(channel_->callerLock);
        ++channel_->callers;
    }
    ~CallerScope()
    {
        std::lock_guard<std::mutex> guard(channel_->callerLock);
        // Notifies while still holding the lock. Free cannot get past its wait, and delete the
        // condition variable, before notify_all has returned.
        if (--channel_->callers == 0)
            channel_->callerCv.notify_all();
    }
    // A copy would count down a second time for one entry.
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;

private:
    KytNngChannel* channel_;
};

const char* Role(const KytNngChannel* channel)
{
    return channel->socket->isListener ? "L" : "D";
}

// Reads just the record's own fields and not the nng body, so it can still be called once nng has
// taken the body.
void Trace(const KytNngChannel* channel, const KytNngMessage* m, bool sent)
{
    KYT_LOG_T(TAG, "%s - %s [%s]: Kind: %d Id: %d Len: %d", sent ? ">>" : "<<", channel->socket->url, Role(channel),
              static_cast<int>(m->kind), static_cast<int>(m->id), static_cast<int>(m->length));
}

uint32_t NextId(KytNngChannel* channel)
{
    // The increment is atomic, so threads sending at once get different ids. At 4294967295 it
    // wraps to 0, the loop goes round once, and the next id is 1.
    uint32_t id = ++channel->idCounter;
    while (id == 0) // after a wrap: 0 is no id
        id = ++channel->idCounter;
    return id;
}

// In the publish and subscribe protocol the listening side is the one that publishes. An nng
// publisher socket cannot receive, so Start arms no receive for it.
bool IsPublisher(const KytNngSocket* socket)
{
    return socket->protocol == KYT_NNG_PROTOCOL_PUBSUB && socket->isListener;
}

// Gives KytNngMessage_Free the untyped signature that the queue's free hook needs.
void FreeMessageItem(void* item)
{
    KytNngMessage_Free(static_cast<KytNngMessage*>(item));
}

// Wakes every request still pending in the context with the result 0 and frees the context. The caller holds the
// channel's lock and has already given back the in-flight places of those requests.
void FreeContext(void* value)
{
    auto* context = static_cast<KytNngConnectionContext*>(value);
    if (!context)
        return;
    void** keys = nullptr;
    int32_t n = KytHashTable_GetKeys(context->pending, &keys);
    for (int32_t i = 0; i < n; ++i) {
        auto* pending = static_cast<KytNngPendingRequest*>(KytHashTable_GetItemValue(context->pending, keys[i]));
        if (!pending)
            continue;
        // Cleared so that the waiter, once it has the lock, neither looks for this entry again nor
        // gives back a place that was already returned.
        pending->registered = false;
        pending->result = 0;
        kyt_event_set(pending->event);
    }
    std::free(keys);
    // Frees the table but not the requests in it, which belong to their waiters.
    KytHashTable_Free(context->pending);
    delete context;
}

// Returns a context that is in no table yet, so the caller must free it by hand until it has been
// added.
KytNngConnectionContext* ContextNew(int32_t pipeId)
{
    auto* context = new (std::nothrow) KytNngConnectionContext;
    if (!context)
        return nullptr;
    context->pipeId = pipeId;
    // No free function is set for the values: taking an entry out must leave the waiter's request
    // alive.
    context->pending = KytHashTable_New(true, 0);
    if (!context->pending) {
        delete context;
        return nullptr;
    }
    KytHashTable_SetHashFunction(context->pending, &KytHashTable_IdentityHash);
    return context;
}

// Gives back the in-flight places of the requests still pending on the context; under the channel's lock.
void ReleasePending(KytNngChannel* channel, KytNngConnectionContext* context)
{
    // Has to run before the context leaves the table, because FreeContext wakes the requests
    // without touching the count. With 5 in flight and 3 of them on this pipe, 2 remain.
    int32_t n = KytHashTable_Count(context->pending);
    if (n > 0)
        channel->inFlight -= n;
}

// Takes every pipe out of the table, waking their pending requests; under the channel's lock.
void DropAllPipes(KytNngChannel* channel)
{
    void** keys = nullptr;
    // Works from a copy of the keys, so removing entries does not disturb the walk.
    int32_t n = KytHashTable_GetKeys(channel->pipes, &keys);
    for (int32_t i = 0; i < n; ++i) {
        auto* context = static_cast<KytNngConnectionContext*>(KytHashTable_GetItemValue(channel->pipes, keys[i]));
        if (context)
            ReleasePending(channel, context);
        KytHashTable_Remove(channel->pipes, keys[i]);
    }
    std::free(keys);
    channel->arriving.clear();
    channel->currentPipe = 0;
    kyt_event_reset(channel->pipeConnected);
}

// Wakes the pending requests of every pipe (result 0), leaving the pipes in place; under the channel's lock.
void CancelAllPending(KytNngChannel* channel)
{
    // Differs from DropAllPipes in that the peers stay connected and notifications can still pass.
    // A response that comes in later finds no entry and is dropped by HandleResponse.
    void** keys = nullptr;
    int32_t n = KytHashTable_GetKeys(channel->pipes, &keys);
    for (int32_t i = 0; i < n; ++i) {
        auto* context = static_cast<KytNngConnectionContext*>(KytHashTable_GetItemValue(channel->pipes, keys[i]));
        if (!context)
            continue;
        void** ids = nullptr;
        int32_t m = KytHashTable_GetKeys(context->pending, &ids);
        for (int32_t j = 0; j < m; ++j) {
            auto* pending = static_cast<KytNngPendingRequest*>(KytHashTable_GetItemValue(context->pending, ids[j]));
            KytHashTable_Remove(context->pending, ids[j]);
            if (!pending)
                continue;
            pending->registered = false;
            pending->result = 0;
            // Given back one by one here, since the context survives and ReleasePending is not
            // used on this path.
            --channel->inFlight;
            kyt_event_set(pending->event);
        }
        std::free(ids);
    }
    std::free(keys);
}

// A copy of the entry, taken under the table's lock (registration may happen while the channel runs).
KytCallback GetCallback(KytNngChannel* channel, CallbackIndex index)
{
    // The lock covers only the copy, so a callback may itself register or unregister. One
    // unregistered right after the copy can still run once, and its context must last that long.
    std::lock_guard<std::mutex> guard(channel->callbackLock);
    return channel->callbacks[index];
}

// The pipe a message belongs to: its own when nng set one, else the current pipe.
int32_t PipeOf(KytNngChannel* channel, const KytNngMessage* message)
{
    int32_t pipe = KytNngMessage_GetPipe(message);
    // With several peers there is no current one to fall back on: a guess could match the response
    // to another peer's request.
    if (channel->socket->polyamorous)
        return pipe;
    return pipe > 0 ? pipe : channel->currentPipe.load();
}

// Sends one message; 1 frees the record (nng owns the message from then on), -1 leaves it whole with the caller.
int KytNngChannel_SendMessage(KytNngChannel* channel, KytNngMessage* message)
{
    // The steps below change the body in place and undo their change on failure, which is what
    // lets the caller free the message or try it again.
    if (!channel || !message || !message->msg)
        return -1;
    if (channel->socket->polyamorous && KytNngMessage_GetPipe(message) < 1) {
        KYT_LOG_E(TAG, "tried to send a message on polyamorous socket without specifying a peer");
        return -1;
    }
    // Also catches a body shorter than its stated length, for which the subtraction below would
    // wrap round to a huge number.
    if (message->length > KYT_NNG_MAX_PAYLOAD || nng_msg_len(message->msg) < message->length) {
        KYT_LOG_W(TAG, "cannot allocate a message larger than %d", static_cast<int>(KYT_NNG_MAX_PAYLOAD));
        return -1;
    }
    // Only the payload leaves the process: nothing of the body beyond it.
    const size_t extra = nng_msg_len(message->msg) - message->length;
    // Chops from the end, where the unused room lies. A body of 256 bytes with a length of 100
    // loses its last 156.
    if (extra && nng_msg_chop(message->msg, extra) != 0) {
        KYT_LOG_E(TAG, "failed to reallocate message with length %d", static_cast<int>(message->length));
        return -1;
    }
    int inserted = 0;
    // Each value goes in at the front, so they are inserted backwards: the receiver finds the kind
    // first, then the id, then the length, then the payload.
    for (uint32_t value : {message->length, message->id, message->kind}) {
        if (KytNngMessage_InsertHeaderValue(message->msg, value) != 1)
            break;
        ++inserted;
    }
    if (inserted != 3) {
        // Takes off just the four-byte values that went in. After a failure on the third, 8 bytes
        // are trimmed and the payload is at the front again.
        nng_msg_trim(message->msg, static_cast<size_t>(inserted) * 4);
        return -1;
    }
    const bool nonBlocking = channel->nonBlocking || message->nonBlocking;
    // nng takes the message over only when this returns 0; after an error it is still ours.
    int rv = nng_sendmsg(channel->socket->socket, message->msg, nonBlocking ? NNG_FLAG_NONBLOCK : 0);
    if (rv != 0) {
        if (rv == NNG_ETIMEDOUT)
            KYT_LOG_T(TAG, "send message (timeout)");
        else if (rv == NNG_EAGAIN || rv == NNG_ECLOSED)
            KYT_LOG_T(TAG, "send message failure (socket closed or busy)");
        else
            KYT_LOG_W(TAG, "failed to send message (%d)", rv);
        // Removes the header again. Without this a second attempt would send two headers.
        nng_msg_trim(message->msg, KYT_NNG_HEADER_SIZE);
        return -1;
    }
    // Stop measures the linger time from here.
    channel->socket->lastSend = KytTime_Get();
    Trace(channel, message, true);
    // Cleared before the record is freed, so that the free does not release a message nng now
    // owns.
    message->msg = nullptr;
    message->owner = 0;
    KytNngMessage_Free(message);
    return 1;
}

// Answers one request on the worker thread and uses it up on each path. While the handler runs, no
// other queued message is handled.
void HandleRequest(KytNngChannel* channel, KytNngMessage* request)
{
    KytCallback entry = GetCallback(channel, CB_REQUEST);
    KytNngMessage* response = nullptr;
    if (auto* respond = KytCallback_Get<KytNngChannelRequestFn>(entry)) {
        response = respond(request, entry.context);
    } else {
        KYT_LOG_D(TAG, "no response callback registered");
        // Without a handler a new message is sent back anyway, so the peer gets an answer and need
        // not wait for its time-out.
        response = KytNngMessage_New();
    }
    if (!response) {
        // A handler that returns null sends nothing at all; the peer's request stays open until
        // its own wait ends.
        KYT_LOG_E(TAG, "no response to send");
        KytNngMessage_Free(request);
        return;
    }
    response->kind = KYT_NNG_KIND_RESPONSE;
    // The peer finds its waiting request by this id, so it must be the request's own.
    response->id = request->id;
    // Sends the answer back to the peer that asked. A response that is the request itself already
    // carries that pipe.
    if (channel->socket->polyamorous && response != request)
        nng_msg_set_pipe(response->msg, nng_msg_get_pipe(request->msg));
    // A failed send leaves the response here. If it is the request itself, this one free covers
    // both.
    if (KytNngChannel_SendMessage(channel, response) != 1)
        KytNngMessage_Free(response);
    // A handler that answered with the request itself handed it over with the response.
    if (response != request)
        KytNngMessage_Free(request);
}

void HandleResponse(KytNngChannel* channel, KytNngMessage* message)
{
    // Held from the lookup to the event, so this thread and a waiter that gives up cannot both
    // take the same entry.
    std::lock_guard<std::recursive_mutex> guard(channel->lock);
    auto* context = static_cast<KytNngConnectionContext*>(
        KytHashTable_GetItemValue(channel->pipes, Key(static_cast<uint32_t>(PipeOf(channel, message)))));
    KytNngPendingRequest* pending =
        context ? static_cast<KytNngPendingRequest*>(KytHashTable_GetItemValue(context->pending, Key(message->id)))
                : nullptr;
    if (!pending) {
        KYT_LOG_W(TAG, "received a response with no corresponding request in the message table");
        KytNngMessage_Free(message);
        return;
    }
    // Whoever takes the entry out of the table gives back its in-flight place, once.
    KytHashTable_Remove(context->pending, Key(message->id));
    pending->registered = false;
    // The waiter's slot owns the message from here until KytNngChannel_WaitForResponse hands it
    // out.
    pending->response = message;
    pending->result = 1;
    --channel->inFlight;
    // Set with the lock held. The waiter needs the same lock to read the result or free the slot,
    // so the slot stays valid until this function is done with it.
    kyt_event_set(pending->event);
}

// Handles incoming messages one at a time in queue order. Responses are delivered here too, so a
// notification or request callback that waits for a response on the same channel blocks the thread
// that would bring it. Nor may such a callback call Stop, which joins this thread.
void KytNngChannel_Thread(KytNngChannel* channel)
{
    KytSetThreadName("KytNngChannel_Thread");
    const kyt_event events[2] = {channel->stopWorker, KytQueue_Event(channel->incoming)};
    for (;;) {
        const uint32_t rc = kyt_wait_multi(2, events, false, KYT_INFINITE);
        // A failed wait ends the thread as well; going round again could spin without end.
        if (rc == KYT_WAIT_OBJECT_0 || rc == KYT_WAIT_FAILED) {
            KYT_LOG_D(TAG, "received a stop message");
            return;
        }
        auto* message = static_cast<KytNngMessage*>(KytQueue_Dequeue(channel->incoming));
        // The queue may be empty by now, since Stop clears it from another thread.
        if (!message)
            continue;
        switch (message->kind) {
        case KYT_NNG_KIND_NOTIFICATION: {
            KytCallback entry = GetCallback(channel, CB_NOTIFICATION);
            // The message is freed right after the callback, which must copy whatever it wants to
            // keep.
            if (auto* notify = KytCallback_Get<KytNngChannelNotificationFn>(entry))
                notify(message, entry.context);
            KytNngMessage_Free(message);
            break;
        }
        case KYT_NNG_KIND_REQUEST:
            HandleRequest(channel, message);
            break;
        case KYT_NNG_KIND_RESPONSE:
            HandleResponse(channel, message);
            break;
        default:
            KytNngMessage_Free(message);
            break;
        }
    }
}

// Receives while the incoming queue has room; otherwise looks again every 100 ms.
void ReceiveOrSleep(KytNngChannel* channel)
{
    // Leaves further messages with nng while the worker is behind. With a size of 10, a count of 9
    // still receives and a count of 10 sleeps. The size is read each time, so a change takes
    // effect at the next round.
    if (KytQueue_Count(channel->incoming) < static_cast<int32_t>(channel->incomingQueueSize.load())) {
        // Set before the aio is armed, because the completion may run on another thread before the
        // call below returns.
        channel->aioState = 0;
        nng_recv_aio(channel->socket->socket, channel->aio);
    } else {
        KYT_LOG_D(TAG, "incoming queue is full, sleeping...");
        channel->aioState = 1;
        nng_sleep_aio(KYT_NNG_QUEUE_FULL_SLEEP_MS, channel->aio);
    }
}

// The receive loop: each completion arms the next step through ReceiveOrSleep as its last act. A
// path that returns without that call ends receiving for good, as happens on cancellation and on
// aio errors.
void KytNngChannel_OnAio(void* arg)
{
    auto* channel = static_cast<KytNngChannel*>(arg);
    const int rv = nng_aio_result(channel->aio);
    if (rv == NNG_ECANCELED) {
        KYT_LOG_D(TAG, "aio was cancelled");
        return;
    }
    // A finished sleep carries no message; it only leads to another look at the queue.
    if (channel->aioState == 1) {
        if (rv != 0) {
            KYT_LOG_E(TAG, "aio error (%d)", rv);
            return;
        }
        ReceiveOrSleep(channel);
        return;
    }
    if (rv != 0) {
        KYT_LOG_E(TAG, "aio error (%d)", rv);
        return;
    }
    nng_msg* msg = nng_aio_get_msg(channel->aio);
    // Detached from the aio, which would otherwise keep pointing to a message that is freed
    // elsewhere.
    nng_aio_set_msg(channel->aio, nullptr);
    KytNngMessage* message = KytNngMessage_Read(msg);
    if (!message) {
        KYT_LOG_W(TAG, "message couldn't be read, discarding it");
        // A failed read leaves the nng message here. After a successful one it belongs to the
        // record and is freed along with it.
        nng_msg_free(msg);
        ReceiveOrSleep(channel);
        return;
    }
    Trace(channel, message, false);
    // The kind was written by the peer, so it is checked before the message may enter the queue.
    if (message->kind <= KYT_NNG_KIND_RESPONSE) {
        if (!KytQueue_Enqueue(channel->incoming, message)) {
            KYT_LOG_W(TAG, "failed to add an incoming message to the queue, discarding it");
            KytNngMessage_Free(message);
        }
    } else {
        // A stop message never comes from the wire.
        KYT_LOG_W(TAG, "invalid message type in aio, discarding it");
        KytNngMessage_Free(message);
    }
    ReceiveOrSleep(channel);
}

const char* PipeEventName(nng_pipe_ev event)
{
    switch (event) {
    case NNG_PIPE_EV_ADD_PRE:
        return "NNG_PIPE_EV_ADD_PRE";
    case NNG_PIPE_EV_ADD_POST:
        return "NNG_PIPE_EV_ADD_POST";
    case NNG_PIPE_EV_REM_POST:
        return "NNG_PIPE_EV_REM_POST";
    default:
        return "NNG_PIPE_EV_UNKNOWN";
    }
}

// Forgets a pipe that ends before it was added; true when it was still arriving.
bool ForgetArriving(KytNngChannel* channel, int32_t id)
{
    // The lock is recursive, so this also works for a caller that already holds it.
    std::lock_guard<std::recursive_mutex> guard(channel->lock);
    return channel->arriving.erase(id) > 0;
}

void PipeAddPre(KytNngChannel* channel, nng_pipe pipe, int32_t id)
{
    KytNngSocket* socket = channel->socket;
    {
        std::lock_guard<std::recursive_mutex> guard(channel->lock);
        try {
            // Noted before any check, so that an end reported between the two add events is
            // recognised. The insertion may throw, and no exception may leave a callback called
            // from nng's C code.
            channel->arriving.insert(id);
        } catch (...) {
            KYT_LOG_E(TAG, "failed to store connection context");
            nng_pipe_close(pipe);
            return;
        }
    }
    // Only an ipc listener checks the user; other pipes go straight on to the second add event.
    if (!socket->isListener || socket->transport != KYT_NNG_TRANSPORT_IPC)
        return;
    // Every pipe of an ipc listener comes from a user the listener allows, or it is closed before it is added.
    uint64_t uid = 0;
    int rv = nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_UID, &uid);
    // A peer whose user cannot be read is refused just like one that is not allowed.
    if (rv != 0) {
        KYT_LOG_W(TAG, "failed to get socket option %s (%d)", NNG_OPT_IPC_PEER_UID, rv);
        // Taken out before the close, so that no id of a refused pipe stays behind in the set.
        ForgetArriving(channel, id);
        nng_pipe_close(pipe);
        return;
    }
    if (!KytNngSocket_IsPeerAllowed(socket, static_cast<uint32_t>(uid))) {
        KYT_LOG_W(TAG, "pipe %d of user %u refused on %s", static_cast<int>(id), static_cast<unsigned>(uid),
                  socket->url);
        ForgetArriving(channel, id);
        nng_pipe_close(pipe);
    }
}

// Takes an added pipe out, waking its pending requests with 0; under the channel's lock.
void RemovePipe(KytNngChannel* channel, KytNngConnectionContext* context)
{
    // Copied, because the context is freed when its table entry goes, and the id is still needed
    // for the log.
    const int32_t id = context->pipeId;
    ReleasePending(channel, context);
    KytCallback entry = GetCallback(channel, CB_PIPE_DISCONNECTED);
    // Runs while the context is still valid and with the channel's lock held. A handler that waits
    // for another thread needing that lock would hang both.
    if (auto* report = KytCallback_Get<KytNngChannelPipeFn>(entry))
        report(context, entry.context);
    // Another pipe may have become the current one since; then it stays current and the event
    // stays set.
    if (channel->currentPipe == id) {
        channel->currentPipe = 0;
        kyt_event_reset(channel->pipeConnected);
    }
    KytHashTable_Remove(channel->pipes, Key(static_cast<uint32_t>(id))); // wakes what is still pending with 0
    KYT_LOG_D(TAG, "pipe %d removed (%s [%s])", static_cast<int>(id), channel->socket->url, Role(channel));
}

void PipeAddPost(KytNngChannel* channel, nng_pipe pipe, int32_t id)
{
    // Prepared before the lock is taken, so allocation and the query to nng hold up no other
    // thread.
    KytNngConnectionContext* context = ContextNew(id);
    if (!context) {
        KYT_LOG_E(TAG, "failed to store connection context");
        ForgetArriving(channel, id);
        nng_pipe_close(pipe);
        return;
    }
    if (channel->socket->transport == KYT_NNG_TRANSPORT_IPC) {
        uint64_t pid = 0;
        int rv = nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_PID, &pid);
        // The process id is only information for callbacks: a failure is logged and the pipe is
        // still accepted, unlike a failed user check.
        if (rv != 0)
            KYT_LOG_W(TAG, "failed to get socket option %s (%d)", NNG_OPT_IPC_PEER_PID, rv);
        else
            context->processId = static_cast<uint32_t>(pid);
    }
    {
        std::lock_guard<std::recursive_mutex> guard(channel->lock);
        if (channel->arriving.erase(id) == 0) {
            // Its end came first: the pipe is gone already.
            KYT_LOG_D(TAG, "pipe %d ended before it was added", static_cast<int>(id));
            // The context is in no table and has no requests yet, so it is freed directly and
            // there is nobody to wake.
            KytHashTable_Free(context->pending);
            delete context;
            return;
        }
        if (KytHashTable_Add(channel->pipes, Key(static_cast<uint32_t>(id)), context) != 0) {
            KYT_LOG_E(TAG, "failed to store connection context");
            KytHashTable_Free(context->pending);
            delete context;
            nng_pipe_close(pipe);
            return;
        }
        // Set in the same locked section that adds the pipe. An end arriving from now on is put
        // off, so the connected callback runs before the disconnected one and with a living
        // context.
        context->announcing = true;
        // Stored before the event is set, so a sender woken by it finds the pipe in place.
        channel->currentPipe = id;
        kyt_event_set(channel->pipeConnected);
    }
    // Runs outside the lock so that other threads can use the channel meanwhile. Stop cannot free
    // the context under it either, since HookClose waits for this callback to leave.
    KytCallback entry = GetCallback(channel, CB_PIPE_CONNECTED);
    if (auto* report = KytCallback_Get<KytNngChannelPipeFn>(entry))
        report(context, entry.context);
    std::lock_guard<std::recursive_mutex> guard(channel->lock);
    context->announcing = false;
    if (context->ended)
        RemovePipe(channel, context);
}

// Meets a pipe in one of three states: still arriving, where erasing its id tells PipeAddPost to
// give up; being announced, where the removal is put off; or fully added, where it is removed
// here.
void PipeRemovePost(KytNngChannel* channel, int32_t id)
{
    std::lock_guard<std::recursive_mutex> guard(channel->lock);
    if (channel->arriving.erase(id) > 0)
        return; // never added
    auto* context = static_cast<KytNngConnectionContext*>(
        KytHashTable_GetItemValue(channel->pipes, Key(static_cast<uint32_t>(id))));
    if (!context) {
        KYT_LOG_W(TAG, "pipe id %d not found in pipe table", static_cast<int>(id));
        return;
    }
    if (context->announcing) {
        context->ended = true; // the announcement, still running, takes it out
        return;
    }
    RemovePipe(channel, context);
}

void KytNngChannel_PipeNotify(nng_pipe pipe, nng_pipe_ev event, void* arg)
{
    KytNngChannel* channel = HookEnter(arg);
    if (!channel) {
        // The channel stopped (and may be gone): a pipe that would be added now is not checked, so it goes.
        if (event == NNG_PIPE_EV_ADD_PRE)
            nng_pipe_close(pipe);
        return;
    }
    // From here each path must run to HookLeave at the end; an early return would leave Stop
    // waiting for this callback forever.
    const int32_t id = nng_pipe_id(pipe);
    if (id < 0) {
        KYT_LOG_E(TAG, "invalid pipe id in callback");
    } else {
        KYT_LOG_D(TAG, "pipe event %s (%s [%s])", PipeEventName(event), channel->socket->url, Role(channel));
        if (event == NNG_PIPE_EV_ADD_PRE)
            PipeAddPre(channel, pipe, id);
        else if (event == NNG_PIPE_EV_ADD_POST)
            PipeAddPost(channel, pipe, id);
        else if (event == NNG_PIPE_EV_REM_POST)
            PipeRemovePost(channel, id);
    }
    HookLeave(channel);
}

} // namespace

// Takes over the socket only on success. When NULL is returned, the socket is untouched and still
// belongs to the caller.
KytNngChannel* KytNngChannel_New(KytNngSocket* socket)
{
    if (!socket)
        return nullptr;
    auto* channel = new (std::nothrow) KytNngChannel;
    if (!channel)
        return nullptr;
    channel->callbacks = KytCallback_New(CALLBACK_TEMPLATE);
    channel->incoming = KytQueue_New(true, KYT_NNG_DEFAULT_INCOMING_QUEUE_SIZE, 0);
    channel->pipes = KytHashTable_New(true, 0);
    channel->pipeConnected = kyt_event_create(true, false);
    channel->abort = kyt_event_create(true, false);
    channel->stopWorker = kyt_event_create(true, false);
    if (!channel->callbacks || !channel->incoming || !channel->pipes || !channel->pipeConnected || !channel->abort ||
        !channel->stopWorker) {
        std::free(channel->callbacks);
        KytQueue_Free(channel->incoming);
        KytHashTable_Free(channel->pipes);
        kyt_event_close(channel->pipeConnected);
        kyt_event_close(channel->abort);
        kyt_event_close(channel->stopWorker);
        delete channel;
        return nullptr;
    }
    // Lets the queue free the messages it still holds, as those left over at Stop.
    KytQueue_Object(channel->incoming)->fnObjectFree = &FreeMessageItem;
    KytHashTable_SetHashFunction(channel->pipes, &KytHashTable_IdentityHash);
    // Makes the removal of a table entry also wake the pipe's requests. The code that drops pipes
    // relies on this and does not call FreeContext itself.
    KytHashTable_SetValueFreeFunction(channel->pipes, &FreeContext);
    channel->socket = socket;
    // Over ipc a silent peer is given up after a fixed time; on other transports a request waits
    // without limit unless the caller sets one.
    channel->requestTimeout =
        socket->transport == KYT_NNG_TRANSPORT_IPC ? KYT_NNG_IPC_REQUEST_TIMEOUT_MS : KYT_NNG_INFINITE_TIMEOUT;
    return channel;
}

bool KytNngChannel_RegisterCallback(KytNngChannel* channel, const char* name, KytCallbackFunction function,
                                    void* context)
{
    if (!channel)
        return false;
    // The same lock as in GetCallback, so the worker sees a function together with its own context
    // and not half of a change.
    std::lock_guard<std::mutex> guard(channel->callbackLock);
    return KytCallback_Register(channel->callbacks, name, function, context);
}

bool KytNngChannel_UnregisterCallback(KytNngChannel* channel, const char* name)
{
    if (!channel)
        return false;
    std::lock_guard<std::mutex> guard(channel->callbackLock);
    return KytCallback_Unregister(channel->callbacks, name);
}

// Returns 1 when running and -1 otherwise. Once the worker exists, later failures go through Stop,
// which copes with a channel that is only partly up; the caller still has to free the channel.
int KytNngChannel_Start(KytNngChannel* channel)
{
    if (!channel || channel->started)
        return -1;
    channel->started = true;
    KytNngSocket* socket = channel->socket;
    try {
        // Started before the first receive is armed, so whatever arrives has someone to take it
        // out of the queue.
        channel->worker = std::thread(KytNngChannel_Thread, channel);
    } catch (...) {
        KYT_LOG_W(TAG, "failed to start");
        return -1;
    }
    int rv = nng_aio_alloc(&channel->aio, &KytNngChannel_OnAio, channel);
    if (rv != 0) {
        channel->aio = nullptr;
        KYT_LOG_W(TAG, "failed to start");
        KytNngChannel_Stop(channel);
        return -1;
    }
    if (!IsPublisher(socket)) {
        channel->aioState = 0;
        nng_recv_aio(socket->socket, channel->aio);
    }
    // Opened before listening or dialling begins, so that the first pipe already passes through
    // the checks and into the table.
    if (!HookOpen(channel)) {
        KYT_LOG_W(TAG, "failed to start");
        KytNngChannel_Stop(channel);
        return -1;
    }
    void* hook = reinterpret_cast<void*>(static_cast<uintptr_t>(channel->hookId));
    for (nng_pipe_ev event : {NNG_PIPE_EV_ADD_PRE, NNG_PIPE_EV_ADD_POST, NNG_PIPE_EV_REM_POST}) {
        if (nng_pipe_notify(socket->socket, event, &KytNngChannel_PipeNotify, hook) != 0)
            KYT_LOG_W(TAG, "failed to subscribe pipe notify event %d", static_cast<int>(event));
    }
    // Comes last on purpose: from here on peers can connect and callbacks can run on nng's
    // threads.
    if (socket->isListener)
        rv = nng_listener_start(socket->listener, 0);
    else
        rv = nng_dialer_start(socket->dialer, socket->nonBlocking ? NNG_FLAG_NONBLOCK : 0);
    const char* what = socket->isListener ? "listen" : "dial";
    if (rv != 0) {
        KYT_LOG_E(TAG, "socket failed to %s on %s (%d)", what, socket->url, rv);
        KYT_LOG_W(TAG, "failed to start");
        KytNngChannel_Stop(channel);
        return -1;
    }
    KYT_LOG_D(TAG, "socket %s %s", socket->isListener ? "listening on" : "dialed", socket->url);
    // Neither case waits for a peer, so success here does not mean that anyone is connected.
    if (socket->isListener || socket->nonBlocking)
        return 1;
    // The dial has succeeded, but the pipe event may still be on its way. Waiting for it means a
    // request sent right after Start finds its pipe. A polyamorous socket gets 0 and passes at
    // once.
    if (KytNngChannel_WaitForPipe(channel, KYT_NNG_INFINITE_TIMEOUT) < 0) {
        KYT_LOG_W(TAG, "failed to start");
        KytNngChannel_Stop(channel);
        return -1;
    }
    return 1;
}

// Each step removes a source of work before what that work uses: first receiving, then new
// connections, then pipe events, and the worker last. Returns 1 as well when there is nothing to
// stop.
int KytNngChannel_Stop(KytNngChannel* channel)
{
    if (!channel)
        return -1;
    if (!channel->started || channel->stopped)
        return 1;
    channel->stopped = true;
    KytNngSocket* socket = channel->socket;
    kyt_event_set(channel->abort);

    if (channel->aio) {
        // Waits for a running aio callback to finish, so the aio can be freed and nothing from the
        // wire enters the queue after this.
        nng_aio_stop(channel->aio);
        nng_aio_free(channel->aio);
        channel->aio = nullptr;
    }

    // nng may still be sending in the background after a send call has returned. With a linger of
    // 1000 ms and the last send 300 ms ago, this sleeps 700 ms; after 1000 ms or more it does not
    // sleep.
    if (socket->linger) {
        const uint64_t elapsed = KytTime_Get() - socket->lastSend.load();
        if (elapsed < socket->linger)
            std::this_thread::sleep_for(std::chrono::milliseconds(socket->linger - elapsed));
    }
    int rv = socket->isListener ? nng_listener_close(socket->listener) : nng_dialer_close(socket->dialer);
    if (rv == NNG_ECLOSED || rv == NNG_ENOENT)
        KYT_LOG_T(TAG, "dialler or listener was already closed");
    else if (rv != 0)
        KYT_LOG_W(TAG, "socket failed to close %s on %s (%d)", socket->isListener ? "listener" : "dialler", socket->url,
                  rv);

    // No pipe event is handled from here on; pipes still in the table go now, waking their requests.
    HookClose(channel);
    {
        // Taken only after HookClose has returned. A pipe callback still inside may need this
        // lock, and waiting for it with the lock held would never end.
        std::lock_guard<std::recursive_mutex> guard(channel->lock);
        DropAllPipes(channel);
    }

    // Dropped before the worker is told to stop, so it does not work through a backlog first.
    KytQueue_Clear(channel->incoming, true);

    // Not joinable when the thread could not be created. A handler that is running is allowed to
    // finish, and the socket itself stays valid for it until Free.
    if (channel->worker.joinable()) {
        kyt_event_set(channel->stopWorker);
        channel->worker.join();
    }
    // What was queued while the worker ended is never delivered.
    KytQueue_Clear(channel->incoming, true);
    return 1;
}

void KytNngChannel_Free(KytNngChannel* channel)
{
    if (!channel)
        return;
    // Needed here as well, because Stop returns early on a channel that was never started and
    // would leave threads waiting for a pipe asleep.
    kyt_event_set(channel->abort);
    KytNngChannel_Stop(channel);
    {
        std::unique_lock<std::mutex> guard(channel->callerLock);
        // Threads waiting for a pipe were woken by the abort event and those waiting for a
        // response by the dropped pipes. They still use the channel on their way out, so nothing
        // is freed before they have left.
        channel->callerCv.wait(guard, [channel] { return channel->callers == 0; });
    }
    KytNngSocket_Free(channel->socket);
    channel->socket = nullptr;
    KytQueue_Free(channel->incoming);
    {
        // FreeContext expects the lock to be held.
        std::lock_guard<std::recursive_mutex> guard(channel->lock);
        KytHashTable_Free(channel->pipes);
    }
    kyt_event_close(channel->pipeConnected);
    kyt_event_close(channel->abort);
    kyt_event_close(channel->stopWorker);
    std::free(channel->callbacks);
    delete channel;
}

// Returns 1 when the message was used up, and -1 when it still belongs to the caller. It does not
// wait for a pipe to connect.
int KytNngChannel_SendNotification(KytNngChannel* channel, KytNngMessage* message)
{
    if (!channel || !message)
        return -1;
    CallerScope scope(channel);
    message->kind = KYT_NNG_KIND_NOTIFICATION;
    message->id = NextId(channel);
    return KytNngChannel_SendMessage(channel, message);
}

// Registers the request first and sends it afterwards. The slot must not be waiting for another
// request. On 1 the request is gone; on -1 it still belongs to the caller and the slot is
// unregistered.
int KytNngChannel_SendRequestAsync(KytNngChannel* channel, KytNngMessage* request, KytNngPendingRequest* pending,
                                   int32_t timeoutMs)
{
    if (!channel || !request || !pending)
        return -1;
    CallerScope scope(channel);
    // An early look without the lock, so that a full channel refuses at once and does not wait for
    // a pipe first. The check under the lock below is the one that counts, as the wait can be
    // long.
    if (channel->inFlight.load() >= static_cast<int32_t>(channel->inFlightLimit.load())) {
        KYT_LOG_W(TAG, "failed to send request, in-flight request limit reached");
        return -1;
    }
    if (channel->refusing) {
        KYT_LOG_D(TAG, "request refused: the channel's requests were cancelled");
        return -1;
    }
    request->kind = KYT_NNG_KIND_REQUEST;
    request->id = NextId(channel);
    // In non-blocking mode there is no wait, and a missing pipe is found by the lookup below. The
    // 0 for polyamorous sockets passes, since their request names its own peer.
    if (!channel->nonBlocking && !request->nonBlocking && KytNngChannel_WaitForPipe(channel, timeoutMs) < 0) {
        KYT_LOG_D(TAG, "send request failed to wait for the pipe to connect");
        return -1;
    }
    int32_t pipeId = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(channel->lock);
        if (channel->inFlight.load() >= static_cast<int32_t>(channel->inFlightLimit.load())) {
            KYT_LOG_W(TAG, "failed to send request, in-flight request limit reached");
            return -1;
        }
        if (channel->refusing) {
            KYT_LOG_D(TAG, "request refused: the channel's requests were cancelled");
            return -1;
        }
        pipeId = channel->socket->polyamorous ? KytNngMessage_GetPipe(request) : channel->currentPipe.load();
        auto* context = static_cast<KytNngConnectionContext*>(
            pipeId > 0 ? KytHashTable_GetItemValue(channel->pipes, Key(static_cast<uint32_t>(pipeId))) : nullptr);
        if (!context) {
            KYT_LOG_D(TAG, "failed to lookup message table, is the pipe connected?");
            return -1;
        }
        // The slot may come from an earlier request; without the reset the next wait would return
        // at once with the old outcome.
        kyt_event_reset(pending->event);
        pending->result = -1;
        // A response an earlier wait did not take is dropped with its message.
        KytNngMessage_Free(pending->response);
        pending->response = nullptr;
        if (KytHashTable_Add(context->pending, Key(request->id), pending) != 0) {
            KYT_LOG_W(TAG, "failed to register request %u", static_cast<unsigned>(request->id));
            return -1;
        }
        pending->channel = channel;
        pending->registered = true;
        pending->pipeId = pipeId;
        pending->requestId = request->id;
        // The place is taken with the entry; whoever takes the entry out gives it back.
        ++channel->inFlight;
    }
    // Sent outside the lock: the send may wait for its time-out, and the entry is in place for a quick response.
    const uint32_t requestId = request->id;
    if (KytNngChannel_SendMessage(channel, request) == 1)
        return 1;
    std::lock_guard<std::recursive_mutex> guard(channel->lock);
    // The pipe may have ended, or the requests been cancelled, during the send. The entry and its
    // place are then gone already, and counting down again would leave the count too low.
    if (pending->registered) {
        auto* context = static_cast<KytNngConnectionContext*>(
            KytHashTable_GetItemValue(channel->pipes, Key(static_cast<uint32_t>(pipeId))));
        if (context)
            KytHashTable_Remove(context->pending, Key(requestId));
        pending->registered = false;
        --channel->inFlight;
    }
    // Overwrites a 0 left by a pipe that ended during the send, so a failed send looks the same
    // whatever else happened.
    pending->result = -1;
    kyt_event_reset(pending->event);
    return -1;
}

// Returns 1 with a response, 0 after a time-out, a lost pipe or a cancellation, and -1 when the
// wait itself failed or an argument is missing.
int KytNngChannel_WaitForResponse(KytNngChannel* channel, KytNngPendingRequest* pending, KytNngMessage** response,
                                  int32_t timeoutMs)
{
    if (response)
        *response = nullptr;
    if (!channel || !pending)
        return -1;
    CallerScope scope(channel);
    const uint32_t rc =
        kyt_wait_single(pending->event, timeoutMs < 0 ? KYT_INFINITE : static_cast<uint32_t>(timeoutMs));
    int result;
    {
        std::lock_guard<std::recursive_mutex> guard(channel->lock);
        // Decided by the entry and not by the wait's return code. If the wait timed out but
        // HandleResponse got the lock first, the result is 1 and the response is still handed
        // over.
        if (pending->registered) {
            // Gives up: the entry is still ours to take out, and with it the in-flight place.
            auto* context = static_cast<KytNngConnectionContext*>(
                KytHashTable_GetItemValue(channel->pipes, Key(static_cast<uint32_t>(pending->pipeId))));
            if (context)
                KytHashTable_Remove(context->pending, Key(pending->requestId));
            pending->registered = false;
            --channel->inFlight;
            if (rc == KYT_WAIT_TIMEOUT) {
                KYT_LOG_E(TAG, "timed out waiting for response");
                pending->result = 0;
            } else {
                KYT_LOG_E(TAG, "failed to wait on response object");
                pending->result = -1;
            }
        }
        // Otherwise a response or the pipe's end completed it, perhaps just after the wait gave up.
        result = pending->result;
    }
    // Hands the message to the caller. If no place for it was given, it stays in the slot and is
    // freed with it or by the next send.
    if (result == 1 && response) {
        *response = pending->response;
        pending->response = nullptr;
    }
    return result;
}

// Returns -1 only while the request still belongs to the caller; with 0 or 1 it has been sent and
// must not be touched again.
int KytNngChannel_SendRequestWithTimeout(KytNngChannel* channel, KytNngMessage* request, KytNngMessage** response,
                                         int32_t timeoutMs)
{
    if (response)
        *response = nullptr;
    if (!channel || !request)
        return -1;
    KytTimer timer;
    // One timer spans both steps, so the time used for waiting on a pipe and sending is taken from
    // the time left for the response.
    KytTimer_Create(&timer, timeoutMs < 0 ? -1 : timeoutMs, 0);
    KytTimer_Start(&timer, 0);
    KytNngPendingRequest* pending = KytNngPendingRequest_New();
    if (!pending)
        return -1;
    if (KytNngChannel_SendRequestAsync(channel, request, pending, KytTimer_GetTimeout(&timer, 0)) != 1) {
        KytNngPendingRequest_Free(pending);
        return -1;
    }
    int rv = KytNngChannel_WaitForResponse(channel, pending, response, KytTimer_GetTimeout(&timer, 0));
    KytNngPendingRequest_Free(pending);
    // The request was sent and belongs to nng now: a failed wait must not tell the caller to free it again.
    return rv < 0 ? 0 : rv;
}

int KytNngChannel_SendRequest(KytNngChannel* channel, KytNngMessage* request, KytNngMessage** response)
{
    // The time-out is read before the channel is checked, which works because the getter accepts a
    // null channel.
    return KytNngChannel_SendRequestWithTimeout(channel, request, response, KytNngChannel_GetRequestTimeout(channel));
}

int KytNngChannel_CancelRequests(KytNngChannel* channel)
{
    if (!channel)
        return -1;
    std::lock_guard<std::recursive_mutex> guard(channel->lock);
    // Set under the lock before the waiting requests are woken. A sender at its second check
    // either has registered already and is cancelled below, or sees the flag and gives up. The
    // flag is not cleared again.
    channel->refusing = true;
    kyt_event_set(channel->abort); // a request waiting for a pipe gives up
    CancelAllPending(channel);
    return 1;
}

// Puts a notification into the channel's own queue, where the worker treats it like one from the
// wire. On -1 the message stays with the caller.
int KytNngChannel_EnqueueNotification(KytNngChannel* channel, KytNngMessage* message)
{
    if (!channel || !message)
        return -1;
    // At least one place stays free for a received message. With a size of 10, a count of 8 is
    // accepted and a count of 9 refused. The signed difference may go below 0 when the size was
    // lowered.
    if (static_cast<int32_t>(channel->incomingQueueSize.load()) - KytQueue_Count(channel->incoming) < 2)
        return -1;
    message->kind = KYT_NNG_KIND_NOTIFICATION;
    return KytQueue_Enqueue(channel->incoming, message) ? 1 : -1;
}

// Returns the number of connected pipes even if fewer ids fit: with 5 pipes and room for 3, it
// fills 3 and returns 5. A null array just asks for the number.
int KytNngChannel_GetPipes(KytNngChannel* channel, int32_t* ids, size_t count)
{
    if (!channel)
        return 0;
    void** keys = nullptr;
    int32_t n = KytHashTable_GetKeys(channel->pipes, &keys);
    for (int32_t i = 0; ids && i < n && static_cast<size_t>(i) < count; ++i)
        ids[i] = static_cast<int32_t>(reinterpret_cast<uintptr_t>(keys[i]));
    std::free(keys);
    return n;
}

// Counts pipes that were fully added; one that is still arriving does not make the channel
// connected.
bool KytNngChannel_IsConnected(KytNngChannel* channel)
{
    return channel && KytHashTable_Count(channel->pipes) > 0;
}

// Returns 1 when a pipe is there, 0 at once for a polyamorous socket, and -1 on time-out, abort or
// failure.
int KytNngChannel_WaitForPipe(KytNngChannel* channel, int32_t ms)
{
    if (!channel)
        return -1;
    if (channel->socket->polyamorous)
        return 0;
    // Checked first, so a connected channel answers 1 even after the abort event was set.
    if (kyt_event_is_set(channel->pipeConnected))
        return 1;
    CallerScope scope(channel);
    KYT_LOG_D(TAG, "waiting for pipe to be connected...");
    // The abort event gets the thread out when the channel stops, is freed or has its requests
    // cancelled, even with an infinite time-out.
    const kyt_event events[2] = {channel->pipeConnected, channel->abort};
    const uint32_t rc = kyt_wait_multi(2, events, false, ms < 0 ? KYT_INFINITE : static_cast<uint32_t>(ms));
    if (rc == KYT_WAIT_OBJECT_0)
        return 1;
    if (rc == KYT_WAIT_TIMEOUT)
        KYT_LOG_D(TAG, "timeout waiting for pipe");
    else
        KYT_LOG_D(TAG, "wait for pipe aborted or failed (%d)", static_cast<int>(rc));
    return -1;
}

int32_t KytNngChannel_GetRequestTimeout(KytNngChannel* channel)
{
    return channel ? channel->requestTimeout.load() : KYT_NNG_INFINITE_TIMEOUT;
}

void KytNngChannel_SetRequestTimeout(KytNngChannel* channel, int32_t ms)
{
    if (channel)
        channel->requestTimeout = ms;
}

// Looked at when a request is sent; lowering it leaves those already in flight alone.
void KytNngChannel_SetInFlightRequestLimit(KytNngChannel* channel, uint8_t limit)
{
    if (channel)
        channel->inFlightLimit = limit;
}

// Lowering it below the current count discards nothing: receiving pauses until the worker has
// caught up. At 0 no further receive is armed.
void KytNngChannel_SetIncomingQueueSize(KytNngChannel* channel, uint8_t size)
{
    if (channel)
        channel->incomingQueueSize = size;
}

void KytNngChannel_SetNonBlocking(KytNngChannel* channel, bool nonBlocking)
{
    if (channel)
        channel->nonBlocking = nonBlocking ? 1 : 0;
}

int32_t KytNngChannel_GetInFlightRequestCount(KytNngChannel* channel)
{
    return channel ? channel->inFlight.load() : 0;
}

// Gives -1 for a null context, which cannot be mistaken for a pipe, as added pipes have positive
// ids.
int32_t KytNngConnectionContext_GetPipeId(const KytNngConnectionContext* context)
{
    return context ? context->pipeId : -1;
}

uint32_t KytNngConnectionContext_GetProcessId(const KytNngConnectionContext* context)
{
    return context ? context->processId : 0;
}

KytNngPendingRequest* KytNngPendingRequest_New()
{
    auto* pending = new (std::nothrow) KytNngPendingRequest;
    if (!pending)
        return nullptr;
    pending->event = kyt_event_create(true, false);
    if (!pending->event) {
        delete pending;
        return nullptr;
    }
    return pending;
}

// Frees the slot and a response nobody took. The channel pointer stays set after the request
// completed, so a slot that was once registered must be freed before its channel.
void KytNngPendingRequest_Free(KytNngPendingRequest* pending)
{
    if (!pending)
        return;
    // A slot that was never registered has no channel and no lock to take.
    if (pending->channel) {
        // Still registered: withdraw it, so that no response lands in freed memory.
        std::lock_guard<std::recursive_mutex> guard(pending->channel->lock);
        if (pending->registered) {
            auto* context = static_cast<KytNngConnectionContext*>(
                KytHashTable_GetItemValue(pending->channel->pipes, Key(static_cast<uint32_t>(pending->pipeId))));
            if (context)
                KytHashTable_Remove(context->pending, Key(pending->requestId));
            pending->registered = false;
            --pending->channel->inFlight;
        }
    }
    KytNngMessage_Free(pending->response);
    kyt_event_close(pending->event);
    delete pending;
}

// Lets the caller wait on it along with other events. It still belongs to the slot and must not be
// closed; KytNngChannel_WaitForResponse then fetches the outcome.
kyt_event KytNngPendingRequest_GetEvent(KytNngPendingRequest* pending)
{
    return pending ? pending->event : nullptr;
}

// Names the peer a message goes to, which a polyamorous socket needs before each send.
int KytNngMessage_SetPipe(KytNngMessage* message, KytNngChannel* channel, int32_t pipeId)
{
    if (!message || !message->msg || !channel)
        return -1;
    if (!channel->socket->polyamorous) {
        KYT_LOG_W(TAG, "overriding the message pipe is only supported with polyamorous sockets");
        return -1;
    }
    // The peer may still leave after this check; the send or the registration of the request then
    // deals with it.
    if (pipeId < 1 || !KytHashTable_ContainsKey(channel->pipes, Key(static_cast<uint32_t>(pipeId)))) {
        KYT_LOG_W(TAG, "pipe id %d not does not represent a valid, connected peer", static_cast<int>(pipeId));
        return -1;
    }
    // An nng pipe handle is a small struct around the id, so it can be rebuilt from the number
    // alone.
    nng_pipe pipe = NNG_PIPE_INITIALIZER;
    pipe.id = static_cast<uint32_t>(pipeId);
    nng_msg_set_pipe(message->msg, pipe);
    return 1;
}
