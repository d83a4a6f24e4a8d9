/*
 * Exercises a queue of function calls that one owner thread takes out and runs, from posting to
 * shutdown. A call posts an item made of an id, two parameters and a function; the owner waits on
 * the queue's event, dequeues and executes until the quit item ends its loop, then drains the
 * rest. Some tests play the owner themselves by dequeuing, executing or draining inline, others
 * start an Owner thread. Quit has to come before Drain, which otherwise returns -1 and runs
 * nothing, and once the drain is done further calls are refused.
 */
#include "utils/dispatch.h"

#include "support/log_capture.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

using QueuePtr = std::unique_ptr<KytDispatchQueue, decltype(&KytDispatchQueue_Free)>;

// The deleter travels with the pointer, so the queue is freed even when a failed ASSERT leaves the
// test early.
QueuePtr MakeQueue(const char* label = "test")
{
    return QueuePtr(KytDispatchQueue_New(label, 0), &KytDispatchQueue_Free);
}

// Appends the id to the vector in param1.
int Record(int32_t id, void* param1, void*)
{
    // No lock guards the vector; this holds because the tests that post Record run the items on
    // their own thread.
    static_cast<std::vector<int32_t>*>(param1)->push_back(id);
    return 0;
}

// Both parameters point at locals of the caller, so the tests post this with synchronous calls,
// which return only after it has run.
int Add(int32_t, void* param1, void* param2)
{
    *static_cast<int*>(param1) += *static_cast<int*>(param2);
    return 0;
}

// Runs the owner's loop on its own thread until the quit item, then drains.
class Owner {
public:
    // Returns only once the new thread has made itself the owner, so a test can read the owner id
    // or post calls straight away. Declare an Owner after its queue: locals are destroyed in
    // reverse order, so the thread is joined before the queue it uses is freed.
    explicit Owner(KytDispatchQueue* q) : queue_(q)
    {
        std::promise<void> started;
        auto ready = started.get_future();
        thread_ = std::thread([this, &started] {
            KytDispatchQueue_SetOwner(queue_, 0);
            started.set_value();
            for (;;) {
                kyt_event e = KytDispatchQueue_GetEvent(queue_);
                if (kyt_wait_single(e, KYT_INFINITE) != KYT_WAIT_OBJECT_0)
                    break;
                KytDispatchItem item;
                // An empty dequeue just goes back to waiting; only the quit item makes Exec return
                // false and ends the loop.
                if (KytDispatch_Dequeue(queue_, &item) && !KytDispatch_Exec(queue_, &item))
                    break;
            }
            // Runs what was still stored when the loop ended, so that a synchronous caller with an
            // item behind the quit item is released.
            KytDispatch_Drain(queue_);
        });
        ready.wait();
    }
    void Stop()
    {
        // Makes a second Stop harmless: after an explicit Stop the destructor calls it again and
        // finds nothing to join.
        if (thread_.joinable()) {
            // Must come before the join, since the loop waits without a time limit and ends on the
            // quit item.
            KytDispatch_Quit(queue_, 0);
            thread_.join();
        }
    }
    ~Owner() { Stop(); }

private:
    KytDispatchQueue* queue_;
    std::thread thread_;
};

// Whether fn finishes within a generous bound; a call that waits for ever fails the test
// instead of hanging it (the thread is left behind and ends with the process).
template <typename Fn> bool Finishes(Fn fn)
{
    // Shared with the detached thread, which may still be running after a timeout has made this
    // function return; a plain local promise would be gone by then.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    std::thread([fn, done] {
        fn();
        done->set_value();
    }).detach();
    return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

TEST(Dispatch, NewQueueHasLabelEventAndNoOwner)
{
    auto q = MakeQueue("ChannelHost Inbound IRPs");
    ASSERT_TRUE(q);
    EXPECT_STREQ(KytDispatchQueue_GetLabel(q.get()), "ChannelHost Inbound IRPs");
    // Thread id 0 means that no thread owns the queue yet.
    EXPECT_EQ(KytDispatchQueue_GetOwner(q.get()), 0u);
    EXPECT_FALSE(KytDispatchQueue_IsOwner(q.get()));
    EXPECT_FALSE(kyt_event_is_set(KytDispatchQueue_GetEvent(q.get())));
    // Passing 0 as the thread id makes the calling thread the owner.
    KytDispatchQueue_SetOwner(q.get(), 0);
    EXPECT_TRUE(KytDispatchQueue_IsOwner(q.get()));
    EXPECT_EQ(KytDispatchQueue_GetOwner(q.get()), KytGetCurrentThreadId());

    auto unnamed = MakeQueue(nullptr);
    EXPECT_EQ(KytDispatchQueue_GetLabel(unnamed.get()), nullptr);
}

// With Case{20, 60}, 20 items with id -100 go in and come out without being executed, so seen
// stays empty. The burst then posts ids 0 to 59, and exactly these must be recorded in that order.
TEST(Dispatch, GrowthKeepsPostingOrderAndEventUntilEmpty)
{
    struct Case {
        int consumedFirst; // items taken before the burst, so the ring has wrapped
        int burst;
    };
    for (Case c : {Case{0, 33}, Case{20, 60}, Case{31, 100}}) {
        SCOPED_TRACE(c.consumedFirst);
        auto q = MakeQueue();
        std::vector<int32_t> seen;
        KytDispatchItem item;
        for (int i = 0; i < c.consumedFirst; ++i)
            ASSERT_EQ(KytDispatch_Call(q.get(), -100, &seen, nullptr, Record, false), 0);
        for (int i = 0; i < c.consumedFirst; ++i)
            ASSERT_TRUE(KytDispatch_Dequeue(q.get(), &item));
        for (int i = 0; i < c.burst; ++i)
            ASSERT_EQ(KytDispatch_Call(q.get(), i, &seen, nullptr, Record, false), 0);
        // Fetched once and kept for the whole loop: the event has to read as set before each
        // dequeue and as clear once the last item is out.
        kyt_event e = KytDispatchQueue_GetEvent(q.get());
        for (int i = 0; i < c.burst; ++i) {
            EXPECT_TRUE(kyt_event_is_set(e));
            ASSERT_TRUE(KytDispatch_Dequeue(q.get(), &item));
            EXPECT_TRUE(KytDispatch_Exec(q.get(), &item));
        }
        EXPECT_FALSE(kyt_event_is_set(e));
        EXPECT_FALSE(KytDispatch_Dequeue(q.get(), &item));
        std::vector<int32_t> expected;
        for (int i = 0; i < c.burst; ++i)
            expected.push_back(i);
        EXPECT_EQ(seen, expected);
    }
}

TEST(Dispatch, ExecSetsDoneEventAndStopsAtQuitItem)
{
    auto q = MakeQueue();
    kyt_event done = kyt_event_create(true, false);
    // There is no function to run, yet the item counts as handled and its event is signalled.
    KytDispatchItem noFunction{7, nullptr, nullptr, done, nullptr, true, 0};
    EXPECT_TRUE(KytDispatch_Exec(q.get(), &noFunction));
    EXPECT_TRUE(kyt_event_is_set(done));
    kyt_event_close(done);

    KytDispatchItem quit{KYT_DISPATCH_QUIT, nullptr, nullptr, nullptr, nullptr, false, 0};
    EXPECT_FALSE(KytDispatch_Exec(q.get(), &quit));
}

TEST(Dispatch, QuitAcceptsOnlyTheQuitIdAndDrainRunsWhatIsLeft)
{
    auto q = MakeQueue();
    std::vector<int32_t> seen;
    EXPECT_EQ(KytDispatch_Drain(q.get()), -1); // not quitting yet: nothing runs
    ASSERT_EQ(KytDispatch_Call(q.get(), 1, &seen, nullptr, Record, false), 0);
    ASSERT_EQ(KytDispatch_Call(q.get(), 2, &seen, nullptr, Record, false), 0);
    EXPECT_EQ(KytDispatch_Drain(q.get()), -1);
    EXPECT_TRUE(seen.empty());

    // From here on ordinary ids are refused with -1, while the quit id is still accepted.
    KytDispatch_Quit(q.get(), 0);
    EXPECT_EQ(KytDispatch_Call(q.get(), 3, &seen, nullptr, Record, false), -1);
    EXPECT_EQ(KytDispatch_Call(q.get(), KYT_DISPATCH_QUIT, &seen, nullptr, Record, false), 0);

    EXPECT_EQ(KytDispatch_Drain(q.get()), 1);
    // Items 1 and 2 were stored before the quit and 3 was refused. The -1 is KYT_DISPATCH_QUIT,
    // posted with Record after Quit had queued its own item, so Drain carries on past a quit item
    // instead of stopping there.
    EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, -1}));
    EXPECT_FALSE(kyt_event_is_set(KytDispatchQueue_GetEvent(q.get())));
    EXPECT_EQ(KytDispatch_Drain(nullptr), -1);
    EXPECT_EQ(KytDispatch_Call(nullptr, 1, nullptr, nullptr, nullptr, false), -1);
}

TEST(Dispatch, SynchronousCallRunsOnTheOwnerThread)
{
    auto q = MakeQueue();
    Owner owner(q.get());
    int total = 1;
    int two = 2;
    // A synchronous call returns 1 once the function has run, where a posted one returns 0 at
    // once. Here 1 + 2 gives 3, and total can be read without a lock.
    EXPECT_EQ(KytDispatch_Call(q.get(), 5, &total, &two, Add, true), 1);
    EXPECT_EQ(total, 3);

    struct Where {
        KytThreadId ran = 0;
    } where;
    auto note = [](int32_t, void* p, void*) {
        static_cast<Where*>(p)->ran = KytGetCurrentThreadId();
        return 0;
    };
    EXPECT_EQ(KytDispatch_Call(q.get(), 6, &where, nullptr, note, true), 1);
    EXPECT_EQ(where.ran, KytDispatchQueue_GetOwner(q.get()));
    EXPECT_NE(where.ran, KytGetCurrentThreadId());
}

TEST(Dispatch, SynchronousCallOnOwnThreadRunsDirectlyInsteadOfWaitingForItself)
{
    kyt_test::LogCapture log;
    auto q = MakeQueue();
    KytDispatchQueue_SetOwner(q.get(), 0);
    int total = 0;
    int four = 4;
    // Neither 1 nor -1, so a call that never assigned its result cannot pass for either outcome.
    int rc = -2;
    ASSERT_TRUE(Finishes([&] {
        // Run on another thread so that a self-wait fails the test instead of hanging it;
        // that thread becomes the owner first.
        KytDispatchQueue_SetOwner(q.get(), 0);
        rc = KytDispatch_Call(q.get(), 1, &total, &four, Add, true);
    }));
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(total, 4);
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "KytDispatch_Call: deadlock detected"), 1);
}

TEST(Dispatch, CallsAfterTheDrainFailAtOnce)
{
    auto q = MakeQueue();
    KytDispatch_Quit(q.get(), 0);
    ASSERT_EQ(KytDispatch_Drain(q.get()), 1);
    // Nobody will ever run an item now: even the quit id must not be left waiting.
    int rcSync = 0;
    // Both results start at 0, the value of a successful posted call, so only a real refusal
    // yields the expected -1.
    int rcAsync = 0;
    ASSERT_TRUE(Finishes([&] {
        rcSync = KytDispatch_Call(q.get(), KYT_DISPATCH_QUIT, nullptr, nullptr, nullptr, true);
        rcAsync = KytDispatch_Call(q.get(), 9, nullptr, nullptr, nullptr, false);
    }));
    EXPECT_EQ(rcSync, -1);
    EXPECT_EQ(rcAsync, -1);
}

TEST(Dispatch, QuitAndDrainFromTheOwnerReleaseEveryRacingCaller)
{
    // Callers keep posting synchronous calls while the owner quits: each one either
    // ran (1) or was refused (-1); none is left waiting, and every 1 is a call that ran.
    for (int round = 0; round < 20; ++round) {
        auto q = MakeQueue();
        auto owner = std::make_unique<Owner>(q.get());
        std::atomic<int> ran{0};
        std::atomic<int> succeeded{0};
        auto count = [](int32_t, void* p, void*) {
            static_cast<std::atomic<int>*>(p)->fetch_add(1);
            return 0;
        };
        std::vector<std::thread> callers;
        // Four threads make 50 calls each, so up to 200 calls per round race with the quit.
        for (int t = 0; t < 4; ++t)
            callers.emplace_back([&] {
                for (int i = 0; i < 50; ++i)
                    if (KytDispatch_Call(q.get(), i, &ran, nullptr, count, true) == 1)
                        succeeded.fetch_add(1);
            });
        std::this_thread::yield();
        // Stops the owner while callers may still be posting; joining them first would remove the
        // race under test.
        owner->Stop();
        ASSERT_TRUE(Finishes([&] {
            for (auto& c : callers)
                c.join();
        }));
        // The function counts on the owner's side and the result on the caller's. Equal totals
        // mean that no refused call ran and no call reported 1 without running.
        EXPECT_EQ(ran.load(), succeeded.load());
    }
}

TEST(Dispatch, QuitWarnsWhenTheQuitItemCannotBeStored)
{
    kyt_test::LogCapture log;
    auto q = MakeQueue();
    KytDispatch_Quit(q.get(), 0);
    KytDispatch_Drain(q.get());
    // The first Quit stored its item and the drain consumed it. This one comes after the drain,
    // when even the quit id is refused, so exactly one warning is logged.
    KytDispatch_Quit(q.get(), 0);
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "failed to call KYT_DISPATCH_QUIT"), 1);
}

} // namespace
