// The APC worker: queued calls run in order on the worker thread; Free waits for a running call.
#include <gtest/gtest.h>

#include "platform/x11/apc.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Checks the worker from outside, with functions that record what happened to them. Record appends
// the call's value to the shared Calls under its lock and notes the thread it ran on. The test
// reads both without the lock, so it may do that once KytApc_Free has returned and not earlier.
struct Calls {
    std::mutex lock;
    std::vector<int> order;
    std::thread::id thread;
};

struct Call {
    Calls* calls;
    int value;
};

void Record(void* argument)
{
    auto* call = static_cast<Call*>(argument);
    std::lock_guard<std::mutex> guard(call->calls->lock);
    call->calls->order.push_back(call->value);
    call->calls->thread = std::this_thread::get_id();
}

TEST(Apc, QueuedCallsRunInOrderOnTheWorker)
{
    KytApc* worker = KytApc_New();
    ASSERT_NE(worker, nullptr);
    Calls calls;
    // The queue gets plain addresses of these locals, so they must stay in scope until KytApc_Free
    // returns.
    Call a{&calls, 1}, b{&calls, 2}, c{&calls, 3};
    EXPECT_EQ(KytApc_Queue(worker, Record, &a), 1);
    EXPECT_EQ(KytApc_Queue(worker, Record, &b), 1);
    EXPECT_EQ(KytApc_Queue(worker, Record, &c), 1);
    KytApc_Free(worker); // the calls queued run before the worker ends
    EXPECT_EQ(calls.order, (std::vector<int>{1, 2, 3}));
    EXPECT_NE(calls.thread, std::this_thread::get_id());
}

TEST(Apc, FreeWaitsForTheRunningCall)
{
    KytApc* worker = KytApc_New();
    ASSERT_NE(worker, nullptr);
    struct Slow {
        std::atomic<bool> started{false};
        std::atomic<bool> finished{false};
    } slow;
    ASSERT_EQ(KytApc_Queue(
                  worker,
                  [](void* argument) {
                      auto* s = static_cast<Slow*>(argument);
                      s->started = true;
                      // Long enough that a Free which did not wait would return while finished is
                      // still false.
                      std::this_thread::sleep_for(std::chrono::milliseconds(300));
                      s->finished = true;
                  },
                  &slow),
              1);
    // Free must meet a call that is already running; without this wait it could come while the
    // call is still queued, which the test above covers.
    while (!slow.started)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    KytApc_Free(worker);
    EXPECT_TRUE(slow.finished);
}

TEST(Apc, NullWorkerOrFunctionIsRefused)
{
    EXPECT_EQ(KytApc_Queue(nullptr, Record, nullptr), -1);
    KytApc* worker = KytApc_New();
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(KytApc_Queue(worker, nullptr, nullptr), -1);
    KytApc_Free(worker);
    KytApc_Free(nullptr);
}

} // namespace
