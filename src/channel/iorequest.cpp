/*
 * Implements the records that channels exchange and the queue in which they wait. A request embeds
 * two buffers, and flag bits say whether a descriptor and its data are to be released; a transfer
 * moves owned data by clearing the source's bit and copies the rest. The queue keeps records by
 * value in a ring under one lock: Put copies a record in and Dequeue transfers the oldest one out.
 * A byte count is checked against the limit on the way in, and producers waiting in EnqueueWait
 * are woken when a record leaves or the limit changes.
 */
#include "channel/iorequest.h"

#include "utils/log.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// Data handed over together with this function has to come from malloc, calloc or realloc.
void DefaultFree(void* memory)
{
    std::free(memory);
}

} // namespace

// ---- Buffers ----

KytIoBuffer* KytIoBuffer_New()
{
    auto* buffer = static_cast<KytIoBuffer*>(std::calloc(1, sizeof(KytIoBuffer)));
    if (!buffer)
        return nullptr;
    buffer->flags = KYT_IO_BUFFER_HEAP;
    buffer->free = DefaultFree;
    return buffer;
}

// Overwrites the fields without releasing what they held. The heap bit ends up clear, so
// KytIoBuffer_Free will leave the descriptor itself alone.
void KytIoBuffer_Init(KytIoBuffer* buffer)
{
    if (!buffer)
        return;
    buffer->flags = 0;
    buffer->length = 0;
    buffer->data = nullptr;
    buffer->free = DefaultFree;
}

// The free function is cleared too, so KytIoBuffer_Free releases nothing afterwards.
void KytIoBuffer_Zero(KytIoBuffer* buffer)
{
    if (buffer)
        std::memset(buffer, 0, sizeof(*buffer));
}

// A second call on an embedded descriptor does nothing, because the first clears the pointer and
// the ownership bit. A heap descriptor no longer exists after the first call.
void KytIoBuffer_Free(KytIoBuffer* buffer)
{
    if (!buffer)
        return;
    if ((buffer->flags & KYT_IO_BUFFER_OWNS_DATA) && buffer->data && buffer->free)
        buffer->free(buffer->data);
    buffer->data = nullptr;
    buffer->length = 0;
    buffer->flags &= ~KYT_IO_BUFFER_OWNS_DATA;
    if ((buffer->flags & KYT_IO_BUFFER_HEAP) && buffer->free)
        buffer->free(buffer);
}

// Whatever the destination held is overwritten, not released, so it should own no data on entry.
bool KytIoBuffer_Transfer(KytIoBuffer* destination, KytIoBuffer* source)
{
    if (!destination || !source)
        return false;
    // Whether the descriptor itself is on the heap is a property of the destination, never taken from the source:
    // an embedded descriptor that took a heap bit would be passed to free.
    const uint32_t heap = destination->flags & KYT_IO_BUFFER_HEAP;
    // With source flags 0x3 and an embedded destination of flags 0, the destination ends with 0x2
    // and the source with 0x1. Both still point at the data, but one of them releases it.
    if (source->flags & KYT_IO_BUFFER_OWNS_DATA) {
        destination->flags = heap | (source->flags & ~KYT_IO_BUFFER_HEAP);
        destination->length = source->length;
        destination->data = source->data;
        destination->free = source->free;
        source->flags &= ~KYT_IO_BUFFER_OWNS_DATA;
        return true;
    }
    // A length of 0 leaves the copy null and still succeeds with the ownership bit set;
    // KytIoBuffer_Free tests the pointer before it releases anything.
    void* copy = nullptr;
    if (source->length > 0) {
        if (!source->data)
            return false;
        copy = std::malloc(source->length);
        if (!copy)
            return false;
        std::memcpy(copy, source->data, source->length);
    }
    destination->flags = heap | KYT_IO_BUFFER_OWNS_DATA;
    destination->length = source->length;
    destination->data = copy;
    destination->free = DefaultFree;
    return true;
}

// Data the source owns moves to the new descriptor instead of being copied, so the source's
// pointer is good only as long as the result keeps the data.
KytIoBuffer* KytIoBuffer_Duplicate(KytIoBuffer* source)
{
    KytIoBuffer* buffer = KytIoBuffer_New();
    if (!buffer)
        return nullptr;
    if (!KytIoBuffer_Transfer(buffer, source)) {
        KytIoBuffer_Free(buffer);
        return nullptr;
    }
    return buffer;
}

// ---- Requests ----

int KytIoRequest_DefaultComplete(KytIoRequest* request, int32_t)
{
    // For an embedded record this releases just the buffers, as its heap bit is clear.
    KytIoRequest_Free(request);
    return 1;
}

// Unlike KytIoRequest_Init, this leaves complete null, status 0 and the embedded buffers without a
// free function. A caller that attaches owned data has to set that buffer's free as well.
KytIoRequest* KytIoRequest_New()
{
    auto* request = static_cast<KytIoRequest*>(std::calloc(1, sizeof(KytIoRequest)));
    if (!request)
        return nullptr;
    request->flags = KYT_IO_REQUEST_HEAP;
    request->free = DefaultFree;
    return request;
}

// Clears the heap bit along with the rest, so it is meant for records on the stack or inside other
// objects. A record from KytIoRequest_New would no longer be released by KytIoRequest_Free.
void KytIoRequest_Init(KytIoRequest* request)
{
    if (!request)
        return;
    std::memset(request, 0, sizeof(*request));
    // The embedded buffers get the default free function too, so data a caller marks as owned is released.
    KytIoBuffer_Init(&request->input);
    KytIoBuffer_Init(&request->output);
    request->complete = KytIoRequest_DefaultComplete;
    request->free = DefaultFree;
    request->status = 1;
}

void KytIoRequest_Zero(KytIoRequest* request)
{
    if (request)
        std::memset(request, 0, sizeof(*request));
}

void KytIoRequest_Free(KytIoRequest* request)
{
    if (!request)
        return;
    KytIoBuffer_Free(&request->input);
    KytIoBuffer_Free(&request->output);
    if ((request->flags & KYT_IO_REQUEST_HEAP) && request->free)
        request->free(request);
}

bool KytIoRequest_Transfer(KytIoRequest* destination, KytIoRequest* source)
{
    // Transferring a record to itself succeeds and changes nothing; two null pointers are equal as
    // well, and the expression answers false for them.
    if (!destination || !source || destination == source)
        return destination && source;
    // Bits set on either side are kept, except the source's heap bit: a destination of 0x1 and a
    // source of 0x8 give 0x9, while a stack destination of 0 and a heap source of 0x9 give 0x8.
    const uint32_t flags = destination->flags | (source->flags & ~KYT_IO_REQUEST_HEAP);
    const KytIoFreeFn free = destination->free;
    const bool inputOwned = (source->input.flags & KYT_IO_BUFFER_OWNS_DATA) != 0;
    // Both buffers go into locals first, so the destination is still untouched when either
    // transfer fails.
    KytIoBuffer input{};
    KytIoBuffer output{};
    if (!KytIoBuffer_Transfer(&input, &source->input))
        return false;
    if (!KytIoBuffer_Transfer(&output, &source->output)) {
        // Undo the input's hand-over, so the source is as it was.
        if (inputOwned)
            source->input.flags |= KYT_IO_BUFFER_OWNS_DATA;
        else
            KytIoBuffer_Free(&input);
        return false;
    }
    destination->flags = flags;
    destination->type = source->type;
    // The destination's former buffers are overwritten without being released; a caller whose
    // record still owns data has to free it beforehand.
    destination->input = input;
    destination->output = output;
    destination->complete = source->complete;
    destination->free = free;
    destination->id = source->id;
    destination->status = source->status;
    destination->event = source->event;
    destination->context = source->context;
    return true;
}

KytIoRequest* KytIoRequest_Duplicate(KytIoRequest* source)
{
    KytIoRequest* request = KytIoRequest_New();
    if (!request)
        return nullptr;
    if (!KytIoRequest_Transfer(request, source)) {
        KytIoRequest_Free(request);
        return nullptr;
    }
    return request;
}

const char* KytChannel_GetIrpName(uint32_t type)
{
    static const char* const NAMES[] = {"Send",  "Recv",  "InitBegin", "InitFinish", "Register", "Unregister", "Open",
                                        "Close", "Start", "Stop",      "Suspend",    "Resume",   "Access"};
    // The names start at type 1, so type 7 reads NAMES[6], "Open". The access queries 20 and 21
    // and the custom types fall outside the table.
    if (type >= KYT_CHANNEL_IRP_SEND && type <= KYT_CHANNEL_IRP_ACCESS)
        return NAMES[type - KYT_CHANNEL_IRP_SEND];
    return "Unknown";
}

// ---- Queues ----

struct KytIoQueue {
    kyt_event emptyEvent;
    kyt_event availableEvent;
    KytIoQueueNotifyFn notify;
    // head is the oldest record and tail the next place to write. They are equal both in an empty
    // and in a full ring, and count tells the two apart.
    int32_t head;
    int32_t tail;
    int32_t count;
    int32_t capacity;
    // Being recursive, it lets a notify function, which runs with the lock held, call
    // KytIoQueue_Count and similar functions.
    std::recursive_mutex lock; // a critical section; the spin count has no meaning here
    KytIoRequest* ring;
    uint64_t bytes;                   // what the queued records take (RecordCost)
    uint64_t limit;                   // 0: unbounded
    bool cutOff;                      // EnqueueWait found no room in time
    // The _any form is needed because std::condition_variable waits only on a
    // std::unique_lock<std::mutex>.
    std::condition_variable_any room; // signalled when a record leaves
};

namespace {

void DefaultNotify(KytIoQueue* queue, bool becameEmpty)
{
    // The reset comes before the set, so a waiter may briefly see neither event signalled, but not
    // both.
    if (becameEmpty) {
        kyt_event_reset(queue->availableEvent);
        kyt_event_set(queue->emptyEvent);
    } else {
        kyt_event_reset(queue->emptyEvent);
        kyt_event_set(queue->availableEvent);
    }
}

// Doubles the ring; the records that had wrapped to the front move behind the old end, so the order is kept.
bool Grow(KytIoQueue* queue)
{
    const int32_t old = queue->capacity;
    if (old > INT32_MAX / 2)
        return false;
    const int32_t capacity = old * 2;
    // A failed realloc leaves the old block valid, so the queue's ring and capacity change only
    // after success.
    auto* ring = static_cast<KytIoRequest*>(std::realloc(queue->ring, sizeof(KytIoRequest) * capacity));
    if (!ring)
        return false;
    std::memset(ring + old, 0, sizeof(KytIoRequest) * old);
    queue->ring = ring;
    queue->capacity = capacity;
    // With capacity 32 and head and tail both 5, places 5 to 31 hold the oldest records; those in
    // 0 to 4 move to 32 to 36 and tail becomes 37. With both at 0 nothing is copied, but tail
    // still has to move to 32.
    if (queue->tail <= queue->head && queue->count > 0) {
        // Full ring: tail == head. Records 0 .. tail-1 are the newest; they follow the old end.
        std::memcpy(ring + old, ring, sizeof(KytIoRequest) * queue->tail);
        std::memset(ring, 0, sizeof(KytIoRequest) * queue->tail);
        queue->tail += old;
    }
    return true;
}

uint64_t RecordCost(const KytIoRequest* request)
{
    // The lengths are widened before the addition, so two large 32-bit values cannot wrap.
    return sizeof(KytIoRequest) + uint64_t{request->input.length} + uint64_t{request->output.length};
}

bool HasData(const KytIoRequest* request)
{
    return request->input.length > 0 || request->output.length > 0;
}

// Under the lock.
bool Fits(const KytIoQueue* queue, const KytIoRequest* request)
{
    // Without the exception for an empty queue, a record larger than the limit would wait for room
    // that no consumer could ever make.
    if (queue->limit == 0 || queue->count == 0 || !HasData(request))
        return true;
    // With a limit of 10000 and 9000 bytes queued, a record costing 1000 still fits and one
    // costing 1001 does not.
    return queue->bytes + RecordCost(request) <= queue->limit;
}

// Under the lock, once the record fits.
bool Put(KytIoQueue* queue, const KytIoRequest* request)
{
    // Growing has to come before the write: in a full ring tail equals head, and the oldest record
    // would be overwritten.
    if (queue->count == queue->capacity && !Grow(queue))
        return false;
    // This copies pointers and ownership bits, not data. After success the caller must not release
    // the buffers, and data the record does not own has to stay valid until Dequeue copies it.
    queue->ring[queue->tail] = *request;
    queue->tail = (queue->tail + 1) % queue->capacity;
    queue->bytes += RecordCost(request);
    if (++queue->count == 1)
        queue->notify(queue, false);
    return true;
}

} // namespace

KytIoQueue* KytIoQueue_New()
{
    auto* queue = new (std::nothrow) KytIoQueue{};
    if (!queue)
        return nullptr;
    queue->capacity = KYT_IO_QUEUE_INITIAL_CAPACITY;
    queue->ring = static_cast<KytIoRequest*>(std::calloc(queue->capacity, sizeof(KytIoRequest)));
    // The starting states are those of an empty queue, because the notify function runs only on
    // later transitions.
    queue->emptyEvent = kyt_event_create(true, true);
    queue->availableEvent = kyt_event_create(true, false);
    queue->notify = DefaultNotify;
    queue->limit = KYT_IO_QUEUE_DEFAULT_LIMIT;
    // The three are tested together because KytIoQueue_Free checks each one and so can take down a
    // half-built queue.
    if (!queue->ring || !queue->emptyEvent || !queue->availableEvent) {
        KytIoQueue_Free(queue);
        return nullptr;
    }
    return queue;
}

bool KytIoQueue_Enqueue(KytIoQueue* queue, const KytIoRequest* request)
{
    if (!queue || !request)
        return false;
    std::lock_guard<std::recursive_mutex> guard(queue->lock);
    return Fits(queue, request) && Put(queue, request);
}

bool KytIoQueue_EnqueueWait(KytIoQueue* queue, const KytIoRequest* request, uint32_t milliseconds)
{
    if (!queue || !request)
        return false;
    std::unique_lock<std::recursive_mutex> guard(queue->lock);
    if (queue->cutOff)
        return false;
    // The wait releases the lock; a consumer that takes a record wakes it.
    if (!queue->room.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return Fits(queue, request); })) {
        // wait_for answers with the last result of the predicate, so a record that fits at the
        // deadline is still taken and does not cut the queue off.
        queue->cutOff = true;
        return false;
    }
    return Put(queue, request);
}

bool KytIoQueue_EnqueueFromPeer(KytIoQueue* queue, const KytIoRequest* request, const char* tag)
{
    // A peer that sends faster than the worker takes is slowed down; one whose data stays unread is cut off.
    const bool wasCutOff = KytIoQueue_IsCutOff(queue);
    if (KytIoQueue_EnqueueWait(queue, request, KYT_IO_QUEUE_FULL_WAIT_MS))
        return true;
    // The flag was read before the attempt, which tells the first refusal from the later ones, so
    // a peer that keeps sending does not fill the log.
    if (!queue || wasCutOff)
        return false;
    // The channel's tag varies per call: the logger is looked up here, not cached at the call site.
    KytLogger* logger = KytLog_Get(tag ? tag : "KytIoRequest");
    if (KytLog_IsLevelActive(logger, KYT_LOG_ERROR))
        KytLog_Print(logger, KYT_LOG_ERROR, __FILE__, __LINE__, __func__,
                     "the queue stayed full (%llu bytes wait for the worker): the peer's data is dropped from now on",
                     static_cast<unsigned long long>(KytIoQueue_Bytes(queue)));
    return false;
}

bool KytIoQueue_IsCutOff(KytIoQueue* queue)
{
    if (!queue)
        return false;
    std::lock_guard<std::recursive_mutex> guard(queue->lock);
    return queue->cutOff;
}

void KytIoQueue_SetLimit(KytIoQueue* queue, uint64_t bytes)
{
    if (!queue)
        return;
    {
        std::lock_guard<std::recursive_mutex> guard(queue->lock);
        queue->limit = bytes;
    }
    // A higher or removed limit may let waiting producers in. The lock is released by now, so a
    // woken thread need not block on it.
    queue->room.notify_all();
}

uint64_t KytIoQueue_GetLimit(KytIoQueue* queue)
{
    if (!queue)
        return 0;
    std::lock_guard<std::recursive_mutex> guard(queue->lock);
    return queue->limit;
}

uint64_t KytIoQueue_Bytes(KytIoQueue* queue)
{
    if (!queue)
        return 0;
    std::lock_guard<std::recursive_mutex> guard(queue->lock);
    return queue->bytes;
}

// The caller's record must be initialised and own no buffers: the transfer keeps its heap bit and
// free function and overwrites its buffers without releasing them.
bool KytIoQueue_Dequeue(KytIoQueue* queue, KytIoRequest* request)
{
    if (!queue || !request)
        return false;
    {
        std::lock_guard<std::recursive_mutex> guard(queue->lock);
        if (queue->count == 0)
            return false;
        KytIoRequest* slot = &queue->ring[queue->head];
        const uint64_t cost = RecordCost(slot);
        if (!KytIoRequest_Transfer(request, slot))
            return false; // the record stays queued
        // Owned buffers moved to the caller; an unowned one was copied and is not the queue's to release.
        std::memset(slot, 0, sizeof(*slot));
        queue->head = (queue->head + 1) % queue->capacity;
        // The minimum keeps the unsigned count from wrapping below zero.
        queue->bytes -= std::min(queue->bytes, cost);
        if (--queue->count == 0)
            queue->notify(queue, true);
    }
    // Every waiter is woken, as the new room may suit one waiting record and be too small for
    // another.
    queue->room.notify_all();
    return true;
}

// The lock is not taken, so the caller has to make sure that no other thread still uses the queue
// or waits in it.
void KytIoQueue_Free(KytIoQueue* queue)
{
    if (!queue)
        return;
    if (queue->ring) {
        for (int32_t i = 0; i < queue->count; ++i) {
            // The walk follows the ring round its end: with head 30, count 4 and capacity 32 it
            // visits 30, 31, 0 and 1.
            KytIoRequest* slot = &queue->ring[(queue->head + i) % queue->capacity];
            KytIoBuffer_Free(&slot->input);
            KytIoBuffer_Free(&slot->output);
        }
        std::free(queue->ring);
    }
    if (queue->emptyEvent)
        kyt_event_close(queue->emptyEvent);
    if (queue->availableEvent)
        kyt_event_close(queue->availableEvent);
    delete queue;
}

// The event stays the queue's own and is closed by KytIoQueue_Free, so a caller must neither close
// it nor use it after that.
kyt_event KytIoQueue_GetEmptyEvent(KytIoQueue* queue)
{
    return queue ? queue->emptyEvent : nullptr;
}

kyt_event KytIoQueue_GetAvailableEvent(KytIoQueue* queue)
{
    return queue ? queue->availableEvent : nullptr;
}

// The number may be out of date as soon as the lock is released, if other threads use the queue.
int32_t KytIoQueue_Count(KytIoQueue* queue)
{
    if (!queue)
        return 0;
    std::lock_guard<std::recursive_mutex> guard(queue->lock);
    return queue->count;
}

int32_t KytIoQueue_Capacity(KytIoQueue* queue)
{
    if (!queue)
        return 0;
    std::lock_guard<std::recursive_mutex> guard(queue->lock);
    return queue->capacity;
}

// The new function is not told the present state; it first runs at the next transition. It also
// takes over both events, which nothing but DefaultNotify sets or resets once the queue exists.
void KytIoQueue_SetNotify(KytIoQueue* queue, KytIoQueueNotifyFn notify)
{
    if (!queue)
        return;
    std::lock_guard<std::recursive_mutex> guard(queue->lock);
    queue->notify = notify ? notify : DefaultNotify;
}
