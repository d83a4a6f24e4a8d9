/*
 * Carries function calls from posting threads to one owner thread through a ring buffer that
 * doubles when it is full. Posters enter through KytDispatch_Call; the running side can wait on
 * the queue's event, take items with KytDispatch_Dequeue and pass them to KytDispatch_Exec until
 * that answers FALSE for the quit item. KytDispatch_Drain then runs what is left, which also wakes
 * the synchronous posters still waiting. One mutex guards the ring, the state and the setting of
 * the event. The owner has to be set before synchronous calls, and a quit has to come before the
 * drain.
 */
#include "utils/dispatch.h"

#include "utils/log.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {
constexpr const char* TAG = "KytDispatch";
constexpr int32_t kInitialCapacity = 32;

enum class QueueState { Open, Quitting, Drained };
} // namespace

// A ring over items: head is the next item to take, tail the next free place, and head equals tail
// both when the ring is empty and when it is full, so count tells the two apart. The event is set
// while count is above zero. An owner of 0 means that none is set yet, and then
// KytDispatchQueue_IsOwner is FALSE for every thread.
struct KytDispatchQueue {
    int32_t head = 0;
    int32_t tail = 0;
    int32_t count = 0;
    int32_t capacity = kInitialCapacity;
    int32_t reserved = 0;
    kyt_event event = nullptr;
    std::atomic<KytThreadId> owner{0};
    std::string label;
    // Keeps a NULL label apart from an empty one, which the string alone could not do.
    bool hasLabel = false;
    // Recursive, so the thread that holds it may lock it again.
    std::recursive_mutex lock;
    std::vector<KytDispatchItem> items;
    // Guarded by lock: once quitting only the quit id is taken, and once the
    // queue is drained nothing is, so no caller can wait on an item nobody runs.
    QueueState state = QueueState::Open;
};

namespace {

// Stores an item under the lock held by the caller.
bool EnqueueLocked(KytDispatchQueue* q, const KytDispatchItem& item)
{
    // A full ring has head equal to tail. With capacity 32 and both at 5, items 0 to 4 move to 32
    // to 36, tail becomes 37, and the live items run from 5 to 36 in their old order.
    if (q->count == q->capacity) {
        int32_t old = q->capacity;
        try {
            q->items.resize(static_cast<size_t>(old) * 2, KytDispatchItem{});
        } catch (const std::bad_alloc&) {
            // A failed resize leaves the vector, head, tail and capacity as they were, so the
            // queued items survive and only the new one is refused.
            return false;
        }
        // Items in front of the tail move to the start of the new half, so the
        // live items run contiguously from head.
        for (int32_t i = 0; i < q->tail; ++i) {
            q->items[old + i] = q->items[i];
            q->items[i] = KytDispatchItem{};
        }
        q->tail += old;
        q->capacity = old * 2;
    }
    q->items[q->tail] = item;
    q->count++;
    q->tail = (q->tail + 1) % q->capacity;
    // Set while the lock is held, so it cannot cross with the reset in DequeueLocked and leave a
    // filled queue with an unset event.
    kyt_event_set(q->event);
    return true;
}

bool DequeueLocked(KytDispatchQueue* q, KytDispatchItem* out)
{
    if (q->count <= 0)
        return false;
    *out = q->items[q->head];
    // Clears the place, so the ring keeps no stale pointers to parameters or to a completion event
    // that its poster will close.
    q->items[q->head] = KytDispatchItem{};
    q->count--;
    q->head = (q->head + 1) % q->capacity;
    if (q->count == 0)
        kyt_event_reset(q->event);
    return true;
}

// Whether a call with this id can still be served in the current state.
bool Accepts(const KytDispatchQueue* q, int32_t id)
{
    switch (q->state) {
    case QueueState::Open:
        return true;
    case QueueState::Quitting:
        return id == KYT_DISPATCH_QUIT;
    case QueueState::Drained:
        return false;
    }
    return false;
}

} // namespace

KytDispatchQueue* KytDispatchQueue_New(const char* label, int32_t reserved)
{
    auto* q = new (std::nothrow) KytDispatchQueue;
    if (!q)
        return nullptr;
    // Manual-reset, because the event mirrors "not empty": a wait must not clear it while further
    // items are queued.
    q->event = kyt_event_create(true, false);
    if (!q->event) {
        delete q;
        return nullptr;
    }
    try {
        q->items.assign(kInitialCapacity, KytDispatchItem{});
        if (label) {
            q->label = label;
            q->hasLabel = true;
        }
    } catch (const std::bad_alloc&) {
        KytDispatchQueue_Free(q);
        return nullptr;
    }
    q->reserved = reserved;
    return q;
}

// Drops queued items without running them or setting their completion events, so synchronous
// posters have to be released by KytDispatch_Drain first.
void KytDispatchQueue_Free(KytDispatchQueue* queue)
{
    if (!queue)
        return;
    kyt_event_close(queue->event);
    delete queue;
}

// An owner of 0 stands for the calling thread, so a thread can claim the queue without looking up
// its own id.
void KytDispatchQueue_SetOwner(KytDispatchQueue* queue, KytThreadId owner)
{
    if (queue)
        queue->owner = owner ? owner : KytGetCurrentThreadId();
}

KytThreadId KytDispatchQueue_GetOwner(KytDispatchQueue* queue)
{
    return queue ? queue->owner.load() : 0;
}

bool KytDispatchQueue_IsOwner(KytDispatchQueue* queue)
{
    return queue && queue->owner == KytGetCurrentThreadId();
}

// The queue keeps ownership of the event: callers wait on it but must not close it, and it ends
// with the queue.
kyt_event KytDispatchQueue_GetEvent(KytDispatchQueue* queue)
{
    return queue ? queue->event : nullptr;
}

const char* KytDispatchQueue_GetLabel(KytDispatchQueue* queue)
{
    return queue && queue->hasLabel ? queue->label.c_str() : nullptr;
}

int KytDispatch_Call(KytDispatchQueue* queue, int32_t id, void* param1, void* param2, KytDispatchFn function,
                     bool synchronous)
{
    if (!queue)
        return -1;
    KytDispatchItem item{id, param1, param2, nullptr, function, synchronous, KytGetCurrentThreadId()};

    // The state test and the insertion share one lock, so a quit or a drain cannot slip in between
    // them.
    if (!synchronous) {
        std::lock_guard<std::recursive_mutex> guard(queue->lock);
        if (!Accepts(queue, id))
            return -1;
        return EnqueueLocked(queue, item) ? 0 : -1;
    }

    if (KytDispatchQueue_IsOwner(queue)) {
        // Only the owner runs the items: waiting here would wait for ourselves.
        KYT_LOG_W(TAG, "KytDispatch_Call: deadlock detected");
        {
            // The lock is released before the function runs, so a long call does not hold up other
            // posters. The call overtakes items already in the queue.
            std::lock_guard<std::recursive_mutex> guard(queue->lock);
            if (!Accepts(queue, id))
                return -1;
        }
        if (function)
            function(id, param1, param2);
        return 1;
    }

    // Each synchronous call has its own completion event, which this thread creates and closes;
    // the runner just sets it.
    item.done = kyt_event_create(true, false);
    if (!item.done)
        return -1;
    bool stored;
    {
        std::lock_guard<std::recursive_mutex> guard(queue->lock);
        stored = Accepts(queue, id) && EnqueueLocked(queue, item);
    }
    if (!stored) {
        kyt_event_close(item.done);
        return -1;
    }
    // Waits without a limit and outside the lock, since the owner needs the lock to take the item.
    // It ends when KytDispatch_Exec or KytDispatch_Drain sets the event.
    uint32_t rc = kyt_wait_single(item.done, KYT_INFINITE);
    kyt_event_close(item.done);
    return rc == KYT_WAIT_OBJECT_0 ? 1 : -1;
}

bool KytDispatch_Enqueue(KytDispatchQueue* queue, const KytDispatchItem* item)
{
    if (!queue || !item)
        return false;
    std::lock_guard<std::recursive_mutex> guard(queue->lock);
    return EnqueueLocked(queue, *item);
}

bool KytDispatch_Dequeue(KytDispatchQueue* queue, KytDispatchItem* item)
{
    if (!queue || !item)
        return false;
    std::lock_guard<std::recursive_mutex> guard(queue->lock);
    return DequeueLocked(queue, item);
}

bool KytDispatch_Exec(KytDispatchQueue*, const KytDispatchItem* item)
{
    if (!item)
        return false;
    if (item->function)
        item->function(item->id, item->param1, item->param2);
    // Set last: the poster may wake at once and close the event, so neither the event nor data the
    // poster lent to the call may be touched afterwards.
    if (item->done)
        kyt_event_set(item->done);
    return item->id != KYT_DISPATCH_QUIT;
}

void KytDispatch_Quit(KytDispatchQueue* queue, int32_t value)
{
    if (!queue)
        return;
    // The value travels in param1 and there is no function, so executing the item does nothing but
    // return FALSE.
    KytDispatchItem item{
        KYT_DISPATCH_QUIT,      reinterpret_cast<void*>(static_cast<intptr_t>(value)), nullptr, nullptr, nullptr, false,
        KytGetCurrentThreadId()};
    bool stored;
    {
        std::lock_guard<std::recursive_mutex> guard(queue->lock);
        // The state changes under the same lock that stores the quit item, so no later
        // KytDispatch_Call can place ordinary work behind it.
        if (queue->state == QueueState::Open)
            queue->state = QueueState::Quitting;
        stored = queue->state != QueueState::Drained && EnqueueLocked(queue, item);
    }
    if (!stored)
        KYT_LOG_W(TAG, "failed to call KYT_DISPATCH_QUIT");
}

int KytDispatch_Drain(KytDispatchQueue* queue)
{
    if (!queue)
        return -1;
    {
        std::lock_guard<std::recursive_mutex> guard(queue->lock);
        if (queue->state == QueueState::Open)
            return -1;
        // From here KytDispatch_Call refuses every id, so the loop below is not fed by functions
        // that post again through it.
        queue->state = QueueState::Drained;
    }
    KytDispatchItem item;
    // Each round locks just to take an item; the function runs unlocked. Quit items have no
    // function and pass through without effect.
    while (KytDispatch_Dequeue(queue, &item)) {
        if (item.function)
            item.function(item.id, item.param1, item.param2);
        if (item.done)
            kyt_event_set(item.done);
    }
    return 1;
}
