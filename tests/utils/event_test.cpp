/*
 * Exercises events that threads set, reset and wait for, one at a time or up to 64 together, plus
 * atomic counters and thread ids. A manual-reset event stays set until it is reset, while an
 * auto-reset one is cleared by the wait it satisfies. An event can also be tied to a socket, whose
 * state then signals it. Tests that need events create them through an Events object, which closes
 * them when the test ends.
 */
#include "utils/event.h"

#include <gtest/gtest.h>

#include <array>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Closes the events of a test on every way out.
struct Events {
    std::vector<kyt_event> all;
    kyt_event Make(bool manual, bool initial)
    {
        kyt_event e = kyt_event_create(manual, initial);
        // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns
        // void.
        EXPECT_NE(e, nullptr);
        all.push_back(e);
        return e;
    }
    ~Events()
    {
        for (auto e : all)
            kyt_event_close(e);
    }
};

TEST(Event, ManualResetStaysSetAutoResetIsTakenByOneWait)
{
    Events ev;
    kyt_event manual = ev.Make(true, false);
    kyt_event automatic = ev.Make(false, true);

    EXPECT_EQ(kyt_wait_single(manual, 0), KYT_WAIT_TIMEOUT);
    ASSERT_TRUE(kyt_event_set(manual));
    ASSERT_TRUE(kyt_event_set(manual)); // setting twice is still one "set"
    EXPECT_EQ(kyt_wait_single(manual, 0), KYT_WAIT_OBJECT_0);
    EXPECT_TRUE(kyt_event_is_set(manual));
    ASSERT_TRUE(kyt_event_reset(manual));
    EXPECT_FALSE(kyt_event_is_set(manual));
    EXPECT_TRUE(kyt_event_reset(manual)); // resetting a clear event succeeds

    EXPECT_EQ(kyt_wait_single(automatic, 0), KYT_WAIT_OBJECT_0);
    EXPECT_EQ(kyt_wait_single(automatic, 0), KYT_WAIT_TIMEOUT);
    // Two sets before a wait do not add up: the first wait takes the signal and the second times
    // out.
    kyt_event_set(automatic);
    kyt_event_set(automatic);
    EXPECT_EQ(kyt_wait_single(automatic, 0), KYT_WAIT_OBJECT_0);
    EXPECT_EQ(kyt_wait_single(automatic, 0), KYT_WAIT_TIMEOUT);
}

TEST(Event, WaitMultiReportsTheFirstSignalledHandle)
{
    Events ev;
    std::array<kyt_event, KYT_MAXIMUM_WAIT_OBJECTS> handles{};
    for (auto& h : handles)
        h = ev.Make(true, false);

    EXPECT_EQ(kyt_wait_multi(64, handles.data(), false, 10), KYT_WAIT_TIMEOUT);
    kyt_event_set(handles[63]);
    EXPECT_EQ(kyt_wait_multi(64, handles.data(), false, 0), KYT_WAIT_OBJECT_0 + 63);
    kyt_event_set(handles[5]);
    // Handles 5 and 63 are both set now, as the earlier wait left the manual-reset 63 alone; the
    // lowest index is reported.
    EXPECT_EQ(kyt_wait_multi(64, handles.data(), false, 0), KYT_WAIT_OBJECT_0 + 5);
}

TEST(Event, WaitMultiRefusesBadArguments)
{
    Events ev;
    std::array<kyt_event, KYT_MAXIMUM_WAIT_OBJECTS + 1> handles{};
    // Every handle is set, so a wait that accepted its arguments would succeed at once; the
    // failures below can only come from the arguments.
    for (auto& h : handles)
        h = ev.Make(true, true);
    kyt_event withNull[2] = {handles[0], nullptr};

    EXPECT_EQ(kyt_wait_multi(0, handles.data(), false, 0), KYT_WAIT_FAILED);
    EXPECT_EQ(kyt_wait_multi(65, handles.data(), false, 0), KYT_WAIT_FAILED);
    EXPECT_EQ(kyt_wait_multi(2, withNull, false, 0), KYT_WAIT_FAILED);
    EXPECT_EQ(kyt_wait_single(nullptr, 0), KYT_WAIT_FAILED);
    EXPECT_FALSE(kyt_event_set(nullptr));
    EXPECT_FALSE(kyt_event_close(nullptr));
}

TEST(Event, WaitAllNeedsEveryHandleAndTakesTheAutoResetOnes)
{
    Events ev;
    kyt_event manual = ev.Make(true, true);
    kyt_event automatic = ev.Make(false, false);
    kyt_event both[2] = {manual, automatic};

    // One handle out of two is not enough when all are asked for.
    EXPECT_EQ(kyt_wait_multi(2, both, true, 20), KYT_WAIT_TIMEOUT);
    std::thread setter([&] { kyt_event_set(automatic); });
    EXPECT_EQ(kyt_wait_multi(2, both, true, KYT_INFINITE), KYT_WAIT_OBJECT_0);
    setter.join();
    EXPECT_TRUE(kyt_event_is_set(manual));
    // The successful wait cleared the auto-reset event and left the manual one set.
    EXPECT_FALSE(kyt_event_is_set(automatic));
}

TEST(Event, SetFromAnotherThreadWakesAnInfiniteWait)
{
    Events ev;
    kyt_event stop = ev.Make(true, false);
    kyt_event wake = ev.Make(false, false);
    kyt_event handles[2] = {stop, wake};
    // May run before or after the wait begins; the event stays set until a wait takes it, so the
    // signal is not lost either way.
    std::thread t([&] { kyt_event_set(wake); });
    EXPECT_EQ(kyt_wait_multi(2, handles, false, KYT_INFINITE), KYT_WAIT_OBJECT_0 + 1);
    t.join();
}

TEST(Event, TiedSocketSignalsTheEvent)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Events ev;
    kyt_event stop = ev.Make(true, false);
    kyt_event net = ev.Make(true, false);
    kyt_event handles[2] = {stop, net};
    // From here on the socket's readability or closing signals net, without any call to set it.
    ASSERT_TRUE(kyt_event_select(net, fds[0], KYT_FD_READ | KYT_FD_CLOSE));

    EXPECT_EQ(kyt_wait_multi(2, handles, false, 10), KYT_WAIT_TIMEOUT);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(kyt_wait_multi(2, handles, false, KYT_INFINITE), KYT_WAIT_OBJECT_0 + 1);
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    // Although net is manual-reset, nobody has to reset it: reading the only byte is enough to
    // clear the signal.
    EXPECT_EQ(kyt_wait_multi(2, handles, false, 0), KYT_WAIT_TIMEOUT); // level: nothing left to read

    close(fds[1]); // the peer's close is a network event too
    EXPECT_EQ(kyt_wait_single(net, KYT_INFINITE), KYT_WAIT_OBJECT_0);

    ASSERT_TRUE(kyt_event_select(net, -1, 0)); // untied: only set/reset count again
    // The peer is still closed, so the timeout shows that the tie is cut and left no signal
    // behind. Cutting it comes before fds[0] is closed, while the descriptor is still valid.
    EXPECT_EQ(kyt_wait_single(net, 0), KYT_WAIT_TIMEOUT);
    close(fds[0]);
}

TEST(Event, AtomicCountersReturnTheNewValue)
{
    int32_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i)
                KytIncrementAtomic(&counter);
        });
    for (auto& t : threads)
        t.join();
    // 4 threads times 10000 increments; a single lost update would leave the counter lower.
    EXPECT_EQ(counter, 40000);
    EXPECT_EQ(KytIncrementAtomic(&counter), 40001);
    EXPECT_EQ(KytDecrementAtomic(&counter), 40000);
}

TEST(Event, ThreadIdsDiffer)
{
    KytThreadId mine = KytGetCurrentThreadId();
    KytThreadId other = 0;
    std::thread([&] { other = KytGetCurrentThreadId(); }).join();
    // 0 must not be a real thread id, since a dispatch queue reports it as having no owner.
    EXPECT_NE(mine, 0u);
    EXPECT_NE(other, 0u);
    EXPECT_NE(mine, other);
}

} // namespace
