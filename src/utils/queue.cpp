/*
 * Keeps pointers in a ring whose occupied slots start at head and wrap past the end of the vector.
 * Enqueue writes at tail and sets the event; Dequeue reads at head and resets the event once
 * nothing is left. Head and tail coincide both when the ring is empty and when it is full, so
 * count alone decides between the two. The operations that touch the ring hold a Guard for their
 * whole body, and the helpers Slot, Grow and TakeAt rely on their caller for that lock. Stored
 * items are released through the owner's free hook, and only when the call asks for it.
 */
#include "utils/queue.h"

#include "utils/arraylist.h"
#include "utils/log.h"

#include <climits>
#include <mutex>
#include <new>
#include <vector>

namespace {
constexpr const char* TAG = "KytQueue";
constexpr int32_t DEFAULT_CAPACITY = 32;
constexpr int32_t DEFAULT_GROWTH_FACTOR = 2;
} // namespace

struct KytQueue {
    int32_t capacity = 0;
    int32_t growthFactor = 0;
    bool synchronized = false;
    // Recursive, so a thread that holds KytQueue_Lock can still call the other functions, and a
    // hook that runs under a Guard may call back into the queue.
    std::recursive_mutex lock;
    // Slot of the oldest item; meaningful only while count is above 0.
    int32_t head = 0;
    // Slot the next Enqueue fills; stays in 0 to capacity - 1 outside Grow and equals (head +
    // count) % capacity.
    int32_t tail = 0;
    int32_t count = 0;
    std::vector<void*> items;
    kyt_event event = nullptr;
    KytObject object{};
};

namespace {

// Takes the queue lock for the scope when the queue is synchronized.
class Guard {
public:
    // A null queue_ stands for "nothing locked", so the destructor makes the same choice as the
    // constructor.
    explicit Guard(KytQueue* queue) : queue_(queue->synchronized ? queue : nullptr)
    {
        if (queue_)
            queue_->lock.lock();
    }
    ~Guard()
    {
        if (queue_)
            queue_->lock.unlock();
    }
    // A copy would unlock the mutex a second time.
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    KytQueue* queue_;
};

// Maps a distance from the head to a slot. With capacity 4 and head 3, distance 2 gives (3 + 2) %
// 4 = 1. The sum is made in 64 bits because head plus distance can exceed INT32_MAX in a very
// large ring.
int32_t Slot(const KytQueue* queue, int32_t fromHead)
{
    return static_cast<int32_t>((static_cast<int64_t>(queue->head) + fromHead) % queue->capacity);
}

bool Matches(const KytQueue* queue, const void* held, const void* item)
{
    // New presets the hook, but the owner can overwrite it with null through KytQueue_Object,
    // hence the fallback.
    auto equals = queue->object.fnObjectEquals ? queue->object.fnObjectEquals : &KytArrayList_DefaultEquals;
    return equals(held, item);
}

void FreeItem(const KytQueue* queue, void* item)
{
    if (queue->object.fnObjectFree)
        queue->object.fnObjectFree(item);
}

// The ring grows to capacity times the growth factor; the items in front of the
// tail move to the start of the new part so that they follow the head's items.
bool Grow(KytQueue* queue)
{
    int64_t wanted = static_cast<int64_t>(queue->capacity) * queue->growthFactor;
    // A growth factor of 1 yields the same capacity and ends here, which makes the queue a
    // fixed-size one: Enqueue then returns false when it is full.
    if (wanted <= queue->capacity || wanted > INT32_MAX) {
        KYT_LOG_W(TAG, "queue %p cannot grow beyond %d items", static_cast<void*>(queue), queue->capacity);
        return false;
    }
    int32_t old = queue->capacity;
    try {
        // A failed resize leaves the vector as it was, so the ring is still valid because capacity
        // is changed only afterwards.
        queue->items.resize(static_cast<size_t>(wanted), nullptr);
    } catch (const std::bad_alloc&) {
        KYT_LOG_E(TAG, "queue %p: no memory for %lld items", static_cast<void*>(queue), static_cast<long long>(wanted));
        return false;
    }
    queue->capacity = static_cast<int32_t>(wanted);
    // Enqueue calls this on a full ring, where head equals tail. Growing from 4 to 8 with both at
    // 2, the items in slots 0 and 1 move to 4 and 5 and tail becomes 6, so the order from slot 2
    // on is unbroken. With both at 0 nothing moves and tail becomes 4. The factor is at least 2
    // here, so the new part has room for the moved items.
    if (queue->head >= queue->tail) {
        for (int32_t i = 0; i < queue->tail; ++i) {
            queue->items[old + i] = queue->items[i];
            queue->items[i] = nullptr;
        }
        queue->tail += old;
    }
    return true;
}

// Takes out the item `fromHead` places from the head, moving the later items one
// place towards the head.
void* TakeAt(KytQueue* queue, int32_t fromHead)
{
    int32_t slot = Slot(queue, fromHead);
    void* item = queue->items[slot];
    for (int32_t i = fromHead; i + 1 < queue->count; ++i)
        queue->items[Slot(queue, i)] = queue->items[Slot(queue, i + 1)];
    // Adding capacity first keeps the remainder from going negative when tail is 0.
    queue->tail = (queue->tail + queue->capacity - 1) % queue->capacity;
    queue->items[queue->tail] = nullptr;
    queue->count--;
    return item;
}

} // namespace

KytQueue* KytQueue_New(bool synchronized, int32_t initialCapacity, int32_t growthFactor)
{
    KytQueue* queue = new (std::nothrow) KytQueue;
    if (!queue)
        return nullptr;
    queue->capacity = initialCapacity > 0 ? initialCapacity : DEFAULT_CAPACITY;
    queue->growthFactor = growthFactor > 0 ? growthFactor : DEFAULT_GROWTH_FACTOR;
    queue->synchronized = synchronized;
    // The free hook stays null until the owner sets it; FreeItem then leaves items alone.
    queue->object.fnObjectEquals = &KytArrayList_DefaultEquals;
    try {
        queue->items.assign(static_cast<size_t>(queue->capacity), nullptr);
    } catch (const std::bad_alloc&) {
        KYT_LOG_E(TAG, "KytQueue_New: no memory for %d items", queue->capacity);
        delete queue;
        return nullptr;
    }
    queue->event = kyt_event_create(true, false);
    if (!queue->event) {
        KYT_LOG_E(TAG, "KytQueue_New: cannot create the event");
        delete queue;
        return nullptr;
    }
    return queue;
}

void KytQueue_Free(KytQueue* queue)
{
    if (!queue)
        return;
    // Must come before the delete, as it needs the hooks and the lock. Its Guard is gone when it
    // returns, so the mutex is not held at destruction.
    KytQueue_Clear(queue, true);
    kyt_event_close(queue->event);
    delete queue;
}

bool KytQueue_Enqueue(KytQueue* queue, void* item)
{
    if (!queue)
        return false;
    Guard guard(queue);
    // Growth is tried only when the ring is full; if it fails, the item is not stored and stays
    // with the caller.
    if (queue->count == queue->capacity && !Grow(queue))
        return false;
    queue->items[queue->tail] = item;
    queue->tail = (queue->tail + 1) % queue->capacity;
    queue->count++;
    // Set under the lock, so on a synchronized queue it cannot interleave with the reset in
    // Dequeue.
    kyt_event_set(queue->event);
    return true;
}

void* KytQueue_Dequeue(KytQueue* queue)
{
    if (!queue)
        return nullptr;
    Guard guard(queue);
    void* item = nullptr;
    if (queue->count > 0) {
        item = queue->items[queue->head];
        queue->items[queue->head] = nullptr;
        queue->head = (queue->head + 1) % queue->capacity;
        queue->count--;
    }
    // Also runs when the queue was already empty, so an event still set after a Clear is reset by
    // the next Dequeue.
    if (queue->count == 0)
        kyt_event_reset(queue->event);
    return item;
}

void* KytQueue_Peek(KytQueue* queue)
{
    if (!queue)
        return nullptr;
    Guard guard(queue);
    // The item stays in the queue. On a synchronized queue another thread may take it as soon as
    // the Guard ends, so hold KytQueue_Lock across the Peek and the use of its result.
    return queue->count > 0 ? queue->items[queue->head] : nullptr;
}

int32_t KytQueue_Count(KytQueue* queue)
{
    if (!queue)
        return 0;
    Guard guard(queue);
    return queue->count;
}

void KytQueue_Clear(KytQueue* queue, bool freeItems)
{
    if (!queue)
        return;
    Guard guard(queue);
    for (int32_t i = 0; i < queue->count; ++i) {
        int32_t slot = Slot(queue, i);
        if (freeItems)
            FreeItem(queue, queue->items[slot]);
        queue->items[slot] = nullptr;
    }
    // Head is reset only after the loop, because Slot computes from it.
    queue->head = 0;
    queue->tail = 0;
    queue->count = 0;
}

bool KytQueue_Contains(KytQueue* queue, const void* item)
{
    if (!queue)
        return false;
    Guard guard(queue);
    for (int32_t i = 0; i < queue->count; ++i) {
        if (Matches(queue, queue->items[Slot(queue, i)], item))
            return true;
    }
    return false;
}

bool KytQueue_Remove(KytQueue* queue, const void* item, bool freeItem)
{
    if (!queue)
        return false;
    Guard guard(queue);
    for (int32_t i = 0; i < queue->count; ++i) {
        if (Matches(queue, queue->items[Slot(queue, i)], item)) {
            // The item leaves the ring before the free hook runs, and the loop ends here because
            // the distances of the later items have shifted.
            void* held = TakeAt(queue, i);
            if (freeItem)
                FreeItem(queue, held);
            return true;
        }
    }
    return false;
}

void* KytQueue_RemoveAt(KytQueue* queue, int32_t index, bool freeItem)
{
    if (!queue)
        return nullptr;
    Guard guard(queue);
    if (index < 0 || index >= queue->count)
        return nullptr;
    void* item = TakeAt(queue, index);
    if (freeItem)
        FreeItem(queue, item);
    return item;
}

KytObject* KytQueue_Object(KytQueue* queue)
{
    return queue ? &queue->object : nullptr;
}

kyt_event KytQueue_Event(KytQueue* queue)
{
    return queue ? queue->event : nullptr;
}

// Takes the mutex even when the queue is not synchronized; in that case the other functions do not
// take it, so it only excludes threads that also call this. Each call needs one Unlock from the
// same thread.
void KytQueue_Lock(KytQueue* queue)
{
    if (queue)
        queue->lock.lock();
}

void KytQueue_Unlock(KytQueue* queue)
{
    if (queue)
        queue->lock.unlock();
}
