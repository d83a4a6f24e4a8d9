/*
 * Turns the monotonic clock into millisecond ticks and keeps deadline timers in a linked list
 * sorted by due tick. A timer is created, given a callback, started to compute its due tick, and
 * then inserted, since insertion sorts by the tick it finds. An event loop asks the queue how long
 * to wait, then fires what is due. The list runs through the timers' own next pointers, so a
 * linked timer must stay alive until it is unlinked.
 */
#include "utils/timer.h"

#include "utils/log.h"

#include <climits>
#include <ctime>
#include <new>

namespace {

constexpr const char* TAG = "KytTimer";
constexpr uint64_t DISABLED_TICK = UINT64_MAX;

uint64_t InstantOrNow(uint64_t instant)
{
    return instant ? instant : KytTime_Get();
}

// Both tests are needed: timeout catches a timer set to -1 but not restarted, dueTick one started
// while disabled whose timeout changed later.
bool IsDisabled(const KytTimer* timer)
{
    return timer->timeout == -1 || timer->dueTick == DISABLED_TICK;
}

// The place in the queue: disabled timers, started or not, go after all others.
uint64_t SortTick(const KytTimer* timer)
{
    return IsDisabled(timer) ? DISABLED_TICK : timer->dueTick;
}

// Takes the queue's lock when it has one.
std::unique_lock<std::recursive_mutex> Guard(KytTimerQueue* queue)
{
    // The mutex is recursive because FireExpired calls Insert while holding it, and callbacks may
    // use the same queue on that thread.
    std::unique_lock<std::recursive_mutex> guard(queue->lock, std::defer_lock);
    if (queue->locked)
        guard.lock();
    return guard;
}

void CheckOwner(KytTimerQueue* queue, const char* operation)
{
    if (queue->owner != 0 && !queue->locked && queue->owner != KytGetCurrentThreadId())
        KYT_LOG_W(TAG, "%s: race condition detected", operation);
}

// Unlinks the timer from the queue's list; the caller holds the lock.
bool Unlink(KytTimerQueue* queue, KytTimer* timer)
{
    // link addresses the pointer that leads to the current timer, first head and then a next
    // field, so removing the first timer needs no special case.
    for (KytTimer** link = &queue->head; *link; link = &(*link)->next) {
        if (*link == timer) {
            *link = timer->next;
            timer->next = nullptr;
            timer->queue = nullptr;
            return true;
        }
    }
    return false;
}

} // namespace

uint64_t KytTime_Get()
{
    // The monotonic clock does not jump when the wall clock is set, so due ticks stay valid.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t KytUnixTime_Get()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec);
}

KytTimer* KytTimer_Create(KytTimer* storage, int32_t timeout, int32_t id)
{
    KytTimer* timer = storage ? storage : new (std::nothrow) KytTimer;
    if (!timer)
        return nullptr;
    *timer = KytTimer{};
    // The reset above also wiped any old links, so storage must not be a timer that is still
    // queued.
    timer->heapAllocated = storage == nullptr;
    timer->timeout = timeout;
    timer->id = id;
    return timer;
}

void KytTimer_Delete(KytTimer* timer)
{
    if (!timer)
        return;
    if (timer->queue) {
        KYT_LOG_W(TAG, "KytTimer_Delete: timer %p still in queue %p", static_cast<void*>(timer),
                  static_cast<void*>(timer->queue));
        KytTimerQueue_Remove(timer->queue, timer);
    }
    const bool heap = timer->heapAllocated;
    *timer = KytTimer{};
    if (heap)
        delete timer;
}

uint64_t KytTimer_Start(KytTimer* timer, uint64_t instant)
{
    if (!timer)
        return 0;
    // Starting a linked timer does not move it in the list: remove it, start it and insert it
    // again to keep the order. Tick 1000 with timeout 250 gives 1250.
    const uint64_t now = InstantOrNow(instant);
    timer->startTick = now;
    timer->stopTick = 0;
    if (timer->timeout == -1) {
        timer->dueTick = DISABLED_TICK;
    } else {
        // Other negative delays count as 0; the sum stays below the disabled mark.
        const uint64_t delay = timer->timeout > 0 ? static_cast<uint64_t>(timer->timeout) : 0;
        timer->dueTick = now < DISABLED_TICK - delay ? now + delay : DISABLED_TICK - 1;
    }
    return timer->dueTick;
}

void KytTimer_Stop(KytTimer* timer, uint64_t instant)
{
    if (timer)
        timer->stopTick = InstantOrNow(instant);
}

int32_t KytTimer_GetTimeout(KytTimer* timer, uint64_t instant)
{
    if (!timer || IsDisabled(timer))
        return -1;
    const uint64_t now = InstantOrNow(instant);
    // A timer that was never started has dueTick 0 and so counts as due.
    if (timer->dueTick <= now)
        return 0;
    const uint64_t left = timer->dueTick - now;
    return left > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left);
}

bool KytTimer_IsExpired(KytTimer* timer, uint64_t instant)
{
    return timer && !IsDisabled(timer) && KytTimer_GetTimeout(timer, instant) == 0;
}

uint32_t KytTimer_GetElapsed(KytTimer* timer, uint64_t instant)
{
    if (!timer)
        return 0;
    // Started at 1000 and stopped at 1600, a timer stays at 600 whatever the instant, until the
    // next Start clears stopTick.
    const uint64_t end = timer->stopTick ? timer->stopTick : InstantOrNow(instant);
    if (end <= timer->startTick)
        return 0;
    const uint64_t elapsed = end - timer->startTick;
    return elapsed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(elapsed);
}

uint32_t KytTimer_GetRunTime(KytTimer* timer)
{
    return KytTimer_GetElapsed(timer, 0);
}

bool KytTimer_IsQueued(KytTimer* timer)
{
    return timer && timer->queue;
}

void KytTimer_SetDelay(KytTimer* timer, int32_t ms)
{
    // dueTick is kept, but -1 disables the timer at once because IsDisabled also tests timeout.
    if (timer)
        timer->timeout = ms;
}

void KytTimer_SetId(KytTimer* timer, int32_t id)
{
    if (timer)
        timer->id = id;
}

int32_t KytTimer_GetId(KytTimer* timer)
{
    return timer ? timer->id : 0;
}

void KytTimer_SetCallback(KytTimer* timer, KytTimerCallback callback, void* user)
{
    if (!timer)
        return;
    timer->callback = callback;
    timer->user = user;
}

KytTimerCallback KytTimer_GetCallback(KytTimer* timer)
{
    return timer ? timer->callback : nullptr;
}

void* KytTimer_GetParam(KytTimer* timer)
{
    return timer ? timer->user : nullptr;
}

uint32_t KytTimer_GetFiredCount(KytTimer* timer)
{
    return timer ? timer->firedCount : 0;
}

void KytTimer_SetCancelEvent(KytTimer* timer, kyt_event event)
{
    if (timer)
        timer->cancelEvent = event;
}

kyt_event KytTimer_GetCancelEvent(KytTimer* timer)
{
    return timer ? timer->cancelEvent : nullptr;
}

bool KytTimer_Cancel(KytTimer* timer)
{
    if (!timer || !timer->cancelEvent)
        return false;
    kyt_event_set(timer->cancelEvent);
    return true;
}

KytTimerQueue* KytTimerQueue_Create(KytTimerQueue* storage, bool locked)
{
    KytTimerQueue* queue = storage;
    if (!queue) {
        // nothrow covers only the allocation; the mutex constructor may still throw.
        try {
            queue = new (std::nothrow) KytTimerQueue;
        } catch (...) {
            queue = nullptr;
        }
        if (!queue)
            return nullptr;
    }
    // Fields are set one by one because a mutex cannot be assigned; caller storage must already
    // hold a constructed KytTimerQueue.
    queue->heapAllocated = storage == nullptr;
    queue->owner = 0;
    queue->head = nullptr;
    queue->locked = locked;
    return queue;
}

void KytTimerQueue_Delete(KytTimerQueue* queue)
{
    if (!queue)
        return;
    // Must come first, while the locked flag still makes Guard take the lock. Do not delete a
    // queue from its own callbacks: the caller still holds its lock.
    KytTimerQueue_Cancel(queue);
    const bool heap = queue->heapAllocated;
    queue->heapAllocated = false;
    queue->owner = 0;
    queue->head = nullptr;
    queue->locked = false;
    if (heap)
        delete queue;
}

void KytTimerQueue_SetOwner(KytTimerQueue* queue, KytThreadId owner)
{
    if (queue)
        queue->owner = owner ? owner : KytGetCurrentThreadId();
}

KytThreadId KytTimerQueue_GetOwner(KytTimerQueue* queue)
{
    return queue ? queue->owner : 0;
}

bool KytTimerQueue_IsOwner(KytTimerQueue* queue)
{
    return queue && queue->owner != 0 && queue->owner == KytGetCurrentThreadId();
}

void KytTimerQueue_Insert(KytTimerQueue* queue, KytTimer* timer)
{
    if (!queue || !timer)
        return;
    CheckOwner(queue, __func__);
    auto guard = Guard(queue);
    if (timer->queue) {
        KYT_LOG_W(TAG, "KytTimerQueue_Insert: timer %p already in queue: %p (current: %p)", static_cast<void*>(timer),
                  static_cast<void*>(timer->queue), static_cast<void*>(queue));
        // Linking it twice would corrupt both lists: take it out of the old one first.
        if (timer->queue == queue)
            Unlink(queue, timer);
        else
            KytTimerQueue_Remove(timer->queue, timer);
    }
    // Passing equal ticks keeps insertion order: with 100, 200 and 300 queued, a new 200 lands
    // just before 300.
    const uint64_t due = SortTick(timer);
    KytTimer** link = &queue->head;
    while (*link && SortTick(*link) <= due)
        link = &(*link)->next;
    timer->next = *link;
    *link = timer;
    timer->queue = queue;
}

bool KytTimerQueue_Remove(KytTimerQueue* queue, KytTimer* timer)
{
    if (!queue || !timer)
        return false;
    CheckOwner(queue, __func__);
    auto guard = Guard(queue);
    if (Unlink(queue, timer))
        return true;
    // A timer linked in another queue keeps its links: clearing them would cut that list.
    if (timer->queue == queue)
        timer->queue = nullptr;
    return false;
}

void KytTimerQueue_Cancel(KytTimerQueue* queue)
{
    if (!queue)
        return;
    auto guard = Guard(queue);
    // The head is read afresh each round, so a callback may remove other timers. The callback's
    // result is ignored and its timer is not touched afterwards.
    while (KytTimer* timer = queue->head) {
        Unlink(queue, timer);
        if (timer->callback)
            timer->callback(timer, timer->user, timer->id, false);
    }
}

bool KytTimerQueue_GetWaitTime(KytTimerQueue* queue, uint64_t instant, uint32_t* ms)
{
    uint32_t wait = 0;
    bool any = false;
    if (queue) {
        auto guard = Guard(queue);
        if (queue->head) {
            any = true;
            // The head is due first, so its time is enough; if it is disabled, so are the timers
            // behind it.
            const int32_t left = KytTimer_GetTimeout(queue->head, instant);
            wait = left < 0 ? KYT_INFINITE : static_cast<uint32_t>(left);
        }
    }
    if (ms)
        *ms = wait;
    return any;
}

void KytTimerQueue_FireExpired(KytTimerQueue* queue, uint64_t instant)
{
    if (!queue)
        return;
    // A locked queue stays locked for the whole pass, callbacks included.
    auto guard = Guard(queue);
    if (!queue->head)
        return;
    // One instant serves the whole pass, so time spent in callbacks does not make further timers
    // due.
    const uint64_t now = InstantOrNow(instant);
    while (KytTimer* timer = queue->head) {
        if (IsDisabled(timer) || timer->dueTick > now)
            break;
        // Unlinked before the callback, which can then change the due tick without upsetting the
        // order.
        Unlink(queue, timer);
        ++timer->firedCount;
        timer->stopTick = now;
        // A 100 ms timer fired at 1005 and restarted from that instant is due at 1105, so it goes
        // back without firing again in this pass. After FALSE the timer is not touched, so the
        // callback may delete it.
        if (timer->callback && timer->callback(timer, timer->user, timer->id, true))
            KytTimerQueue_Insert(queue, timer);
    }
}
