// The viewer's threads: Stop and Free while the peer sends at full rate, Stop and Free while the owner's callback
// still runs on the receive thread, and the pacing of the input send thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/input.h"
#include "core/proto_display.h"
#include "rtc/transport.h"
#include "session/sharee.h"
#include "session_fixture.h"
#include "sharer_script.h"

namespace {

using kyt_test::Bytes;

// A graphics update whose data does not decode (no frame buffer is set, so it is only read and reported).
Bytes SmallUpdate(uint16_t frame)
{
    KytProtoUpdateMsg msg{};
    msg.subtype = KYT_UPDATE_GRAPHICS;
    msg.codecId = KYT_CODEC_JPEG;
    msg.frameNumber = frame;
    msg.updateKind = KYT_UPDATE_KIND;
    msg.rect = {0, 0, 8, 8};
    msg.length = 32;
    return kyt_test::Frame(KYT_UPDATE_MSG, [&](KytStream* s) {
        if (KytProto_WriteUpdateMsg(s, &msg) != 1 || !KytStream_EnsureRemainingCapacity(s, 32))
            return -1;
        for (int i = 0; i < 32; ++i)
            KytStream_Write_UINT8(s, static_cast<uint8_t>(i));
        return 1;
    });
}

struct Flood {
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread thread;
    void Start(KytTransport* peer)
    {
        thread = std::thread([this, peer] {
            Bytes burst;
            for (uint16_t i = 0; i < 64; ++i) {
                Bytes one = SmallUpdate(i);
                burst.insert(burst.end(), one.begin(), one.end());
            }
            while (!stop && KytTransport_Send(peer, burst.data(), static_cast<uint32_t>(burst.size())) > 0)
                ++sent;
        });
    }
    void End(KytTransport* peer)
    {
        stop = true;
        KytTransport_Disconnect(peer);
        thread.join();
    }
};

struct Counter {
    std::atomic<int> updates{0};
    std::atomic<bool> slow{false};     // set by the test: the next callback takes longer than Stop waits
    std::atomic<bool> inSlow{false};   // the slow callback has begun
    std::atomic<bool> finished{false}; // the slow callback has returned
};

void CountUpdate(void* context, KytSharee*, const KytProtoUpdateMsg*)
{
    auto* counter = static_cast<Counter*>(context);
    ++counter->updates;
    if (counter->slow.exchange(false)) {
        counter->inSlow = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        counter->finished = true;
    }
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 20000)
{
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// Every round ends the session in another way while the peer floods it: Free alone, Stop with and without the
// disconnect flag and then Free.
TEST(ShareeThreads, StopAndFreeWhileThePeerSendsAtFullRate)
{
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        KytTransport* peer = nullptr;
        KytSharee* sharee = kyt_test::ShareeInState(KYT_SHARED_STATE_ACTIVE, &peer);
        ASSERT_NE(sharee, nullptr);
        Counter counter;
        KytSharee_RegisterCallback(sharee, "GraphicsUpdate", CountUpdate, &counter);
        for (int i = 0; i < 5; ++i)
            KytSharee_SendMouseEvent(sharee, 0, static_cast<uint16_t>(i), 0);
        ASSERT_EQ(KytSharee_Start(sharee), 1);
        Flood flood;
        flood.Start(peer);
        ASSERT_TRUE(WaitUntil([&] { return counter.updates > 10; }));
        switch (round % 3) {
        case 1:
            KytSharee_Stop(sharee, true);
            break;
        case 2:
            KytSharee_Stop(sharee, false);
            break;
        default:
            break;
        }
        KytSharee_Free(sharee);
        flood.End(peer);
        KytTransport_Free(peer);
    }
}

// The receive thread is still inside the owner's callback when Stop's wait runs out: the thread is woken and joined
// before anything it uses is freed.
TEST(ShareeThreads, NothingIsFreedUnderAThreadThatStillRuns)
{
    for (bool stopFirst : {false, true}) {
        SCOPED_TRACE(stopFirst ? "Stop" : "Free");
        KytTransport* peer = nullptr;
        KytSharee* sharee = kyt_test::ShareeInState(KYT_SHARED_STATE_ACTIVE, &peer);
        ASSERT_NE(sharee, nullptr);
        Counter counter;
        KytSharee_RegisterCallback(sharee, "GraphicsUpdate", CountUpdate, &counter);
        ASSERT_EQ(KytSharee_Start(sharee), 1);
        Flood flood;
        flood.Start(peer);
        ASSERT_TRUE(WaitUntil([&] { return counter.updates > 0; }));
        counter.slow = true;
        ASSERT_TRUE(WaitUntil([&] { return counter.inSlow.load(); }));
        if (stopFirst) {
            KytSharee_Stop(sharee, false);
            EXPECT_TRUE(counter.finished) << "Stop returned while the receive thread still ran";
        }
        KytSharee_Free(sharee);
        EXPECT_TRUE(counter.finished) << "Free returned while the receive thread still ran";
        flood.End(peer);
        KytTransport_Free(peer);
    }
}

// One event at a time, each queued right after the previous message went out: the send thread waits out the rest of
// the input interval instead of spinning on the queue's event.
TEST(ShareeThreads, InputThreadWaitsOutTheIntervalWithoutSpinning)
{
    KytTransport* peer = nullptr;
    KytSharee* sharee = kyt_test::ShareeInState(KYT_SHARED_STATE_ACTIVE, &peer);
    ASSERT_NE(sharee, nullptr);
    ASSERT_EQ(KytSharee_Start(sharee), 1);
    constexpr int ROUNDS = 20;
    for (int round = 0; round < ROUNDS; ++round) {
        ASSERT_EQ(KytSharee_SendKeyboardEvent(sharee, KYT_INPUT_KEY_DOWN, static_cast<uint16_t>(round)), 1);
        kyt_test::Message message;
        ASSERT_EQ(kyt_test::ReceiveMessage(peer, &message, 10000), 1);
        ASSERT_EQ(message.type, KYT_INPUT_MSG);
        ASSERT_GE(message.body.size(), 2u);
        EXPECT_EQ(message.body[0], 1) << "one event per message";
    }
    const uint32_t passes = KytSharee_GetInputPasses(sharee);
    EXPECT_LE(passes, static_cast<uint32_t>(ROUNDS * 4 + 4)) << "the input send thread spun: " << passes << " passes";
    KytSharee_Free(sharee);
    KytTransport_Free(peer);
}

} // namespace

namespace {

// A peer that sends the start of a header and then nothing: the receive buffer's event stays set while the bytes
// wait, so the receive thread leaves it out of its wait instead of waking again and again.
TEST(ShareeThreads, PartialHeaderDoesNotKeepTheReceiveThreadBusy)
{
    KytTransport* peer = nullptr;
    KytSharee* sharee = kyt_test::ShareeInState(KYT_SHARED_STATE_ACTIVE, &peer);
    ASSERT_NE(sharee, nullptr);
    ASSERT_EQ(KytSharee_Start(sharee), 1);
    const uint8_t partial[] = {0x04, 0x00, KYT_SESSION_MSG};
    ASSERT_GT(KytTransport_Send(peer, partial, sizeof(partial)), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint32_t idle = KytSharee_GetReceivePasses(sharee);
    EXPECT_LE(idle, 10u) << "the receive thread woke " << idle << " times for three bytes";
    // The rest of the message still wakes it, and the session goes on.
    const uint8_t rest[] = {0x80, 0x01, 0x00, 0x00, 0x00};
    ASSERT_GT(KytTransport_Send(peer, rest, sizeof(rest)), 0);
    ASSERT_TRUE(WaitUntil([&] { return KytSharee_GetReceivePasses(sharee) > idle; }));
    EXPECT_EQ(KytSharee_GetState(sharee), KYT_SHARED_STATE_ACTIVE);
    KytSharee_Free(sharee);
    KytTransport_Free(peer);
}

} // namespace
