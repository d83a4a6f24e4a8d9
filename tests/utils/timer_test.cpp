/*
 * Checks timers and timer queues by passing explicit tick values, so that nearly all results are
 * exact and no test has to sleep. Queue tests create a timer, start it to fix its due tick, link
 * it into a queue and then run a pass or a cancel at a chosen tick. The callback Record logs what
 * the queue reports into a shared Calls, and Ids reads the list back in order. Timers, callback
 * data and queues live in the tests themselves, so a queue has to be deleted while the timers
 * linked to it still exist.
 */
#include "utils/timer.h"

#include "support/log_capture.h"
#include "utils/event.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The order of the entries is the order in which the queue made its calls. Timers hold a pointer
// to this as their callback parameter, so it has to outlive the queue, whose deletion calls back
// too.
struct Calls {
    std::vector<std::pair<int32_t, bool>> seen; // id, fired flag
    bool rearm = false;                         // restart from the firing instant and ask to be put back
};

bool Record(KytTimer* timer, void* user, int32_t id, bool fired)
{
    auto* calls = static_cast<Calls*>(user);
    calls->seen.emplace_back(id, fired);
    if (!calls->rearm)
        return false;
    // During a pass stopTick holds the tick of that pass, so the next period counts from the
    // actual firing and not from the old due tick.
    KytTimer_Start(timer, timer->stopTick);
    return true;
}

// Follows the next links from the head and checks on the way that each timer points back to this
// queue. It takes no lock, so no other thread may change the queue meanwhile. The check is an
// EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
std::vector<int32_t> Ids(const KytTimerQueue& queue)
{
    std::vector<int32_t> ids;
    for (const KytTimer* t = queue.head; t; t = t->next) {
        EXPECT_EQ(t->queue, &queue);
        ids.push_back(t->id);
    }
    return ids;
}

TEST(TimerClock, MonotonicTicksAndUnixSeconds)
{
    const uint64_t a = KytTime_Get();
    const uint64_t b = KytTime_Get();
    EXPECT_GT(a, 0u);
    EXPECT_GE(b, a);
    const uint64_t unixNow = KytUnixTime_Get();
    const uint64_t reference = static_cast<uint64_t>(std::time(nullptr));
    // The two clocks are read one after the other and may fall on either side of a second
    // boundary, so one second of difference is accepted both ways. Adding to unixNow avoids an
    // unsigned subtraction that could wrap.
    EXPECT_GE(unixNow + 1, reference);
    EXPECT_LE(unixNow, reference + 1);
}

TEST(Timer, CreateOnStorageResetsAndHeapRecordIsFlagged)
{
    KytTimer storage;
    // The fields are made dirty first, so the zero checks below prove that Create resets storage
    // it is given.
    storage.firedCount = 9;
    storage.dueTick = 77;
    storage.next = &storage;
    ASSERT_EQ(KytTimer_Create(&storage, 250, 4), &storage);
    EXPECT_FALSE(storage.heapAllocated);
    EXPECT_EQ(storage.timeout, 250);
    EXPECT_EQ(KytTimer_GetId(&storage), 4);
    EXPECT_EQ(storage.firedCount, 0u);
    EXPECT_EQ(storage.dueTick, 0u);
    EXPECT_EQ(storage.next, nullptr);
    // Storage owned by the caller is only cleared, not freed, which is why timeout can still be
    // read on the next line.
    KytTimer_Delete(&storage);
    EXPECT_EQ(storage.timeout, 0);

    // Without storage Create allocates the record and sets heapAllocated, the mark that separates
    // it from a caller's record.
    KytTimer* heap = KytTimer_Create(nullptr, 10, 1);
    ASSERT_NE(heap, nullptr);
    EXPECT_TRUE(heap->heapAllocated);
    KytTimer_Delete(heap); // freed: ASan reports a leak otherwise
}

TEST(Timer, DeadlineRemainingAndExpiry)
{
    KytTimer t;
    KytTimer_Create(&t, 500, 1);
    EXPECT_EQ(KytTimer_Start(&t, 1000), 1500u);
    EXPECT_EQ(KytTimer_GetTimeout(&t, 1200), 300);
    EXPECT_FALSE(KytTimer_IsExpired(&t, 1200));
    EXPECT_EQ(KytTimer_GetTimeout(&t, 1500), 0);
    // An overdue timer stays at 0 and does not go to -100, because -1 is the answer for a disabled
    // timer.
    EXPECT_EQ(KytTimer_GetTimeout(&t, 1600), 0);
    EXPECT_TRUE(KytTimer_IsExpired(&t, 1600));

    // The delay changes only at the next start.
    KytTimer_SetDelay(&t, 100);
    // The wait is still measured against the due tick 1500 of the first start: 1500 - 1200 = 300.
    EXPECT_EQ(KytTimer_GetTimeout(&t, 1200), 300);
    EXPECT_EQ(KytTimer_Start(&t, 2000), 2100u);

    KytTimer off;
    KytTimer_Create(&off, -1, 2);
    // UINT64_MAX is the due tick of a disabled timer. The checks below use the tick just under it
    // to show that even then it has not expired.
    EXPECT_EQ(KytTimer_Start(&off, 1000), UINT64_MAX);
    EXPECT_EQ(KytTimer_GetTimeout(&off, UINT64_MAX - 1), -1);
    EXPECT_FALSE(KytTimer_IsExpired(&off, UINT64_MAX - 1));

    // A negative delay other than -1 is due at once; a far-away instant never wraps the due tick.
    KytTimer odd;
    KytTimer_Create(&odd, -5, 3);
    EXPECT_EQ(KytTimer_Start(&odd, 1000), 1000u);
    EXPECT_TRUE(KytTimer_IsExpired(&odd, 1000));
    KytTimer_SetDelay(&odd, 500);
    // Plain addition would wrap round to 489 and make the timer due long ago. The sum is held at
    // UINT64_MAX - 1, one below the value that means disabled.
    EXPECT_EQ(KytTimer_Start(&odd, UINT64_MAX - 10), UINT64_MAX - 1);
    EXPECT_EQ(KytTimer_GetTimeout(&odd, UINT64_MAX - 10), 9);
    // A wait far in the past is clamped rather than turning negative.
    EXPECT_EQ(KytTimer_GetTimeout(&odd, 1), INT32_MAX);
}

TEST(Timer, ElapsedRunningAndStopped)
{
    KytTimer t;
    KytTimer_Create(&t, 1000, 1);
    KytTimer_Start(&t, 5000);
    // A tick before the start gives 0, where the unsigned difference 4000 - 5000 would wrap to a
    // huge number.
    EXPECT_EQ(KytTimer_GetElapsed(&t, 4000), 0u);
    EXPECT_EQ(KytTimer_GetElapsed(&t, 5000), 0u);
    EXPECT_EQ(KytTimer_GetElapsed(&t, 5250), 250u);
    KytTimer_Stop(&t, 5300);
    // Once stopped, the passed tick no longer matters: the result stays at 5300 - 5000 = 300.
    EXPECT_EQ(KytTimer_GetElapsed(&t, 5400), 300u);
    EXPECT_EQ(KytTimer_GetElapsed(&t, 900000), 300u);
    EXPECT_EQ(KytTimer_GetRunTime(&t), 300u);

    // Against the clock: started now, no time can have run backwards.
    KytTimer_Start(&t, 0);
    // A start tick of 0 means "now", so Start has replaced it with a reading of the clock.
    EXPECT_GE(t.startTick, 1u);
    EXPECT_LT(KytTimer_GetRunTime(&t), 60000u);
}

TEST(Timer, AccessorsAndCancelEvent)
{
    KytTimer t;
    KytTimer_Create(&t, 10, 1);
    Calls calls;
    KytTimer_SetCallback(&t, &Record, &calls);
    EXPECT_EQ(KytTimer_GetCallback(&t), &Record);
    EXPECT_EQ(KytTimer_GetParam(&t), &calls);
    KytTimer_SetId(&t, 42);
    EXPECT_EQ(KytTimer_GetId(&t), 42);
    EXPECT_EQ(KytTimer_GetFiredCount(&t), 0u);
    EXPECT_FALSE(KytTimer_IsQueued(&t));

    // With no cancel event set there is nothing to signal, and Cancel reports that with false.
    EXPECT_FALSE(KytTimer_Cancel(&t));
    kyt_event ev = kyt_event_create(true, false);
    KytTimer_SetCancelEvent(&t, ev);
    EXPECT_EQ(KytTimer_GetCancelEvent(&t), ev);
    EXPECT_TRUE(KytTimer_Cancel(&t));
    EXPECT_TRUE(kyt_event_is_set(ev));
    kyt_event_close(ev);

    // NULL is tolerated everywhere.
    EXPECT_EQ(KytTimer_Start(nullptr, 1), 0u);
    // The same answer as for a disabled timer, so a caller sees no deadline.
    EXPECT_EQ(KytTimer_GetTimeout(nullptr, 1), -1);
    EXPECT_FALSE(KytTimer_IsExpired(nullptr, 1));
    EXPECT_FALSE(KytTimer_IsQueued(nullptr));
    EXPECT_FALSE(KytTimer_Cancel(nullptr));
    KytTimer_Delete(nullptr);
}

// TearDown runs before the members are destroyed, so the callbacks made by KytTimerQueue_Delete
// still find the timers and the call log alive.
class TimerQueueTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(KytTimerQueue_Create(&queue, false), &queue); }
    void TearDown() override { KytTimerQueue_Delete(&queue); }

    // A started timer from the fixture's storage, which outlives the queue.
    KytTimer& Add(int32_t timeout, int32_t id, uint64_t start)
    {
        // There is no bounds check: one test may use at most eight timers, including those it
        // takes by hand through used++.
        KytTimer& t = timers[used++];
        KytTimer_Create(&t, timeout, id);
        KytTimer_SetCallback(&t, &Record, &calls);
        // The start has to come before the insert, because the queue places a timer by the due
        // tick that Start computes.
        KytTimer_Start(&t, start);
        KytTimerQueue_Insert(&queue, &t);
        return t;
    }

    Calls calls;
    // A plain array never moves its elements, so the list links and the references returned by Add
    // stay valid.
    KytTimer timers[8];
    int used = 0;
    KytTimerQueue queue;
};

TEST_F(TimerQueueTest, OrdersByDueTickThenInsertionAndDisabledLast)
{
    Add(-1, 9, 0);
    KytTimer& first = Add(100, 1, 1000);
    Add(100, 2, 1000);
    Add(50, 3, 1000);
    // The due ticks are 1050 for id 3 and 1100 for ids 1 and 2, which keep their insertion order.
    // Id 9 is disabled and comes last although it was inserted first.
    EXPECT_EQ(Ids(queue), (std::vector<int32_t>{3, 1, 2, 9}));
    EXPECT_TRUE(KytTimer_IsQueued(&first));

    // A disabled timer that was never started still goes last.
    KytTimer& idle = timers[used++];
    KytTimer_Create(&idle, -1, 8);
    // Create leaves dueTick at 0, so ordering by that field alone would put this timer at the
    // head.
    KytTimerQueue_Insert(&queue, &idle);
    EXPECT_EQ(Ids(queue), (std::vector<int32_t>{3, 1, 2, 9, 8}));

    EXPECT_TRUE(KytTimerQueue_Remove(&queue, &first));
    EXPECT_FALSE(KytTimer_IsQueued(&first));
    EXPECT_EQ(first.next, nullptr);
    EXPECT_FALSE(KytTimerQueue_Remove(&queue, &first));
    EXPECT_EQ(Ids(queue), (std::vector<int32_t>{3, 2, 9, 8}));
}

TEST_F(TimerQueueTest, WaitTimeFollowsTheHead)
{
    // The odd start value shows that the output is written even when the call returns false for an
    // empty queue.
    uint32_t ms = 77;
    EXPECT_FALSE(KytTimerQueue_GetWaitTime(&queue, 1000, &ms));
    EXPECT_EQ(ms, 0u);

    Add(-1, 9, 1000);
    EXPECT_TRUE(KytTimerQueue_GetWaitTime(&queue, 5000, &ms));
    // The queue is not empty, so the call succeeds, but its head never comes due and the wait is
    // endless.
    EXPECT_EQ(ms, KYT_INFINITE);
    KytTimerQueue_FireExpired(&queue, 5000);
    EXPECT_TRUE(calls.seen.empty());
    EXPECT_EQ(Ids(queue), (std::vector<int32_t>{9}));

    Add(500, 1, 1000);
    EXPECT_TRUE(KytTimerQueue_GetWaitTime(&queue, 1200, &ms));
    // The new timer is due at 1500 and goes ahead of the disabled one: 1500 - 1200 = 300.
    EXPECT_EQ(ms, 300u);
    EXPECT_TRUE(KytTimerQueue_GetWaitTime(&queue, 1600, &ms));
    EXPECT_EQ(ms, 0u);

    EXPECT_FALSE(KytTimerQueue_GetWaitTime(nullptr, 1, &ms));
    EXPECT_EQ(ms, 0u);
}

TEST_F(TimerQueueTest, FireExpiredFiresDueTimersInOrderOnce)
{
    KytTimer& a = Add(200, 1, 1000);
    KytTimer& b = Add(100, 2, 1000);
    KytTimer& later = Add(900, 3, 1000);
    Add(-1, 4, 1000);
    KytTimerQueue_FireExpired(&queue, 1250);

    // Timer 2 is due at 1100 and timer 1 at 1200, so the calls follow the due ticks and not the
    // insertion order.
    EXPECT_EQ(calls.seen, (std::vector<std::pair<int32_t, bool>>{{2, true}, {1, true}}));
    EXPECT_EQ(KytTimer_GetFiredCount(&a), 1u);
    EXPECT_EQ(KytTimer_GetFiredCount(&b), 1u);
    EXPECT_EQ(KytTimer_GetFiredCount(&later), 0u);
    EXPECT_EQ(a.stopTick, 1250u);
    // Firing stops the timer at the tick of the pass, so the elapsed time is fixed at 1250 - 1000.
    EXPECT_EQ(KytTimer_GetElapsed(&a, 99999), 250u);
    EXPECT_FALSE(KytTimer_IsQueued(&a));
    EXPECT_EQ(Ids(queue), (std::vector<int32_t>{3, 4}));

    // Fired timers have left the list, so a second pass at the same tick makes no further call.
    KytTimerQueue_FireExpired(&queue, 1250);
    EXPECT_EQ(calls.seen.size(), 2u);
}

TEST_F(TimerQueueTest, RearmingCallbackFiresOncePerPass)
{
    calls.rearm = true;
    KytTimer& t = Add(100, 1, 1000);
    KytTimer& other = Add(150, 2, 1000);

    KytTimerQueue_FireExpired(&queue, 1120); // t fires and is due again at 1220
    EXPECT_EQ(KytTimer_GetFiredCount(&t), 1u);
    // The timer was due at 1100 but fired at 1120, and the callback restarts it from there: 1120 +
    // 100.
    EXPECT_EQ(t.dueTick, 1220u);
    EXPECT_EQ(Ids(queue), (std::vector<int32_t>{2, 1}));

    KytTimerQueue_FireExpired(&queue, 1230); // other (1150), then t (1220), each once
    EXPECT_EQ(calls.seen, (std::vector<std::pair<int32_t, bool>>{{1, true}, {2, true}, {1, true}}));
    EXPECT_EQ(KytTimer_GetFiredCount(&t), 2u);
    EXPECT_EQ(KytTimer_GetFiredCount(&other), 1u);
    EXPECT_EQ(Ids(queue), (std::vector<int32_t>{1, 2})); // 1330, 1380
}

TEST_F(TimerQueueTest, CancelHandsEveryTimerBackUnfired)
{
    calls.rearm = true; // the result is ignored on cancel
    KytTimer& a = Add(100, 1, 1000);
    Add(50, 2, 1000);
    KytTimerQueue_Cancel(&queue);
    // Timers are handed back in list order, 1050 before 1100, with the fired flag false.
    EXPECT_EQ(calls.seen, (std::vector<std::pair<int32_t, bool>>{{2, false}, {1, false}}));
    EXPECT_EQ(queue.head, nullptr);
    EXPECT_FALSE(KytTimer_IsQueued(&a));
    EXPECT_EQ(KytTimer_GetFiredCount(&a), 0u);
}

TEST_F(TimerQueueTest, InsertOfLinkedTimerWarnsAndMovesIt)
{
    kyt_test::LogCapture log;
    KytTimer& a = Add(100, 1, 1000);
    KytTimer& b = Add(200, 2, 1000);

    // Same queue: it is taken out and linked at its new place, once.
    KytTimer_Start(&a, 2000);
    // The restart moved the due tick of a from 1100 to 2100, behind 1200 for b, so the order has
    // to flip.
    KytTimerQueue_Insert(&queue, &a);
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "already in queue"), 1);
    EXPECT_EQ(Ids(queue), (std::vector<int32_t>{2, 1}));

    // Another queue: the old list loses it.
    KytTimerQueue other;
    KytTimerQueue_Create(&other, true);
    KytTimerQueue_Insert(&other, &b);
    // The count covers the whole capture: one warning from the insert into the same queue and one
    // from this move.
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "KytTimerQueue_Insert: timer"), 2);
    EXPECT_EQ(Ids(queue), (std::vector<int32_t>{1}));
    EXPECT_EQ(Ids(other), (std::vector<int32_t>{2}));
    // Timer b is still linked here, so the queue is deleted before it goes out of scope.
    KytTimerQueue_Delete(&other);
    EXPECT_FALSE(KytTimer_IsQueued(&b));
}

TEST_F(TimerQueueTest, RemoveFromWrongQueueLeavesTheOtherListIntact)
{
    KytTimerQueue other;
    KytTimerQueue_Create(&other, false);
    KytTimer a, b;
    KytTimer_Create(&a, 10, 1);
    KytTimer_Create(&b, 20, 2);
    KytTimer_Start(&a, 1);
    KytTimer_Start(&b, 1);
    KytTimerQueue_Insert(&other, &a);
    KytTimerQueue_Insert(&other, &b);

    // Timer a is the head of the other list, so the result has to depend on the queue it is linked
    // to.
    EXPECT_FALSE(KytTimerQueue_Remove(&queue, &a));
    EXPECT_EQ(a.queue, &other);
    EXPECT_EQ(a.next, &b);
    EXPECT_EQ(Ids(other), (std::vector<int32_t>{1, 2}));
    EXPECT_TRUE(KytTimerQueue_Remove(&other, &a));
    KytTimerQueue_Delete(&other);
}

TEST_F(TimerQueueTest, DeleteOfLinkedTimerUnlinksIt)
{
    KytTimer* heap = KytTimer_Create(nullptr, 100, 5);
    ASSERT_NE(heap, nullptr);
    KytTimer_Start(heap, 1000);
    KytTimerQueue_Insert(&queue, heap);
    Add(300, 6, 1000);
    // This timer is due at 1100 and is the head, so the deletion must also move the head on to id
    // 6.
    KytTimer_Delete(heap); // walking the list afterwards must not touch freed memory
    EXPECT_EQ(Ids(queue), (std::vector<int32_t>{6}));
}

TEST(TimerQueue, DeleteCancelsEveryTimerOnce)
{
    KytTimerQueue* queue = KytTimerQueue_Create(nullptr, false);
    ASSERT_NE(queue, nullptr);
    EXPECT_TRUE(queue->heapAllocated);
    Calls calls;
    KytTimer timers[3];
    const int32_t timeouts[3] = {300, -1, 100};
    for (int i = 0; i < 3; ++i) {
        KytTimer_Create(&timers[i], timeouts[i], i);
        KytTimer_SetCallback(&timers[i], &Record, &calls);
        KytTimer_Start(&timers[i], 1000);
        KytTimerQueue_Insert(queue, &timers[i]);
    }
    KytTimerQueue_Delete(queue);
    // The ids are the array indexes, and the due ticks are 1300, never and 1100, which gives the
    // order 2, 0, 1.
    EXPECT_EQ(calls.seen, (std::vector<std::pair<int32_t, bool>>{{2, false}, {0, false}, {1, false}}));
    for (const KytTimer& t : timers) {
        EXPECT_EQ(t.next, nullptr);
        // The queue itself was on the heap and is gone, so a back pointer left here would dangle.
        EXPECT_EQ(t.queue, nullptr);
        EXPECT_EQ(t.firedCount, 0u);
    }
    KytTimerQueue_Delete(nullptr);
}

TEST(TimerQueue, OwnerModeWarnsAboutOtherThreads)
{
    kyt_test::LogCapture log;
    KytTimerQueue owned, locked, unowned;
    KytTimerQueue_Create(&owned, false);
    KytTimerQueue_Create(&locked, true);
    KytTimerQueue_Create(&unowned, false);
    // An owner of 0 stands for the calling thread, as the next checks show.
    KytTimerQueue_SetOwner(&owned, 0);
    KytTimerQueue_SetOwner(&locked, 0);
    EXPECT_EQ(KytTimerQueue_GetOwner(&owned), KytGetCurrentThreadId());
    EXPECT_TRUE(KytTimerQueue_IsOwner(&owned));
    EXPECT_FALSE(KytTimerQueue_IsOwner(&unowned));
    KytTimerQueue_SetOwner(&unowned, 12345);
    EXPECT_EQ(KytTimerQueue_GetOwner(&unowned), 12345u);
    KytTimerQueue_Create(&unowned, false); // a fresh queue has no owner
    EXPECT_EQ(KytTimerQueue_GetOwner(&unowned), 0u);

    KytTimer a, b, c;
    KytTimer_Create(&a, 10, 1);
    KytTimer_Create(&b, 10, 2);
    KytTimer_Create(&c, 10, 3);
    KytTimerQueue_Insert(&owned, &a); // from the owner: silent
    // It starts as true, so the false expected later can only come from the thread.
    bool ownerSeenFromThread = true;
    std::thread other([&] {
        ownerSeenFromThread = KytTimerQueue_IsOwner(&owned);
        KytTimerQueue_Insert(&owned, &b);
        KytTimerQueue_Remove(&owned, &b);
        KytTimerQueue_Insert(&locked, &c);
        KytTimerQueue_Remove(&locked, &c);
        KytTimerQueue_Insert(&unowned, &c);
        KytTimerQueue_Remove(&unowned, &c);
    });
    // The join has to come before the reads of the flag and the log, which the other thread
    // writes.
    other.join();
    EXPECT_FALSE(ownerSeenFromThread);
    // Only the queue in owner mode warns. The locked queue also has an owner but stays silent, and
    // so does the one without an owner.
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "KytTimerQueue_Insert: race condition detected"), 1);
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "KytTimerQueue_Remove: race condition detected"), 1);
    EXPECT_EQ(Ids(owned), (std::vector<int32_t>{1}));

    KytTimerQueue_Delete(&owned);
    KytTimerQueue_Delete(&locked);
    KytTimerQueue_Delete(&unowned);
}

struct LockedPass {
    KytTimerQueue* queue;
    KytTimer* extra;
    int fired = 0;
    bool heldDuringCallback = false;
};

bool InsertFromCallback(KytTimer* timer, void* user, int32_t, bool fired)
{
    auto* pass = static_cast<LockedPass*>(user);
    if (!fired)
        return false;
    ++pass->fired;
    // The lock can be taken again by the thread that holds it, so only a try from another thread
    // shows whether it is held.
    std::thread probe([pass] {
        pass->heldDuringCallback = !pass->queue->lock.try_lock();
        // If the probe did get the lock, it must give it back, or the insert below would block.
        if (!pass->heldDuringCallback)
            pass->queue->lock.unlock();
    });
    probe.join();
    if (pass->fired == 1) {
        KytTimer_Start(pass->extra, timer->stopTick);
        KytTimerQueue_Insert(pass->queue, pass->extra); // re-enters the held lock
    }
    KytTimer_Start(timer, timer->stopTick);
    // The timer is restarted both times, but only the first call asks to be put back, so the
    // restart alone must not link it again.
    return pass->fired == 1;
}

TEST(TimerQueue, LockedQueueHoldsItsLockAcrossCallbacks)
{
    KytTimerQueue queue;
    ASSERT_EQ(KytTimerQueue_Create(&queue, true), &queue);
    KytTimer main, extra;
    KytTimer_Create(&main, 100, 1);
    KytTimer_Create(&extra, 500, 2);
    LockedPass pass{&queue, &extra};
    KytTimer_SetCallback(&main, &InsertFromCallback, &pass);
    KytTimer_Start(&main, 1000);
    KytTimerQueue_Insert(&queue, &main);

    KytTimerQueue_FireExpired(&queue, 1100);
    // The extra timer was linked during this pass but is due at 1600, so it has to wait.
    EXPECT_EQ(pass.fired, 1);
    EXPECT_TRUE(pass.heldDuringCallback);
    EXPECT_EQ(Ids(queue), (std::vector<int32_t>{1, 2})); // 1200, 1600

    KytTimerQueue_FireExpired(&queue, 1300); // fires once more and is not put back
    EXPECT_EQ(pass.fired, 2);
    EXPECT_EQ(Ids(queue), (std::vector<int32_t>{2}));
    EXPECT_TRUE(queue.lock.try_lock()); // released after the pass
    queue.lock.unlock();
    KytTimerQueue_Delete(&queue);
    EXPECT_FALSE(KytTimer_IsQueued(&extra));
}

} // namespace
