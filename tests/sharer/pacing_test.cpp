// The pacing of the sharer's graphics updates, over the loopback server with the fake desktop and a real viewer:
// a viewer that stops reading stops the fetches once the transport's unsent bytes pass the low-water mark, and they
// resume when it reads again, the last frame included; a damage notice on an idle sharer starts a fetch ahead of
// the frame schedule; and no notice makes two updates come closer than one frame period.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "auth/auth.h"
#include "core/proto_display.h"
#include "core/settings.h"
#include "fake_system.h"
#include "loopback.h"
#include "session/sharee.h"
#include "session/sharer.h"
#include "session_fixture.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using kyt_test::Loopback;
using kyt_test::WaitUntil;

KytSharerPacing Pacing(KytSharer* sharer)
{
    KytSharerPacing pacing{};
    KytSharer_GetPacing(sharer, &pacing);
    return pacing;
}

// The viewer's end: counts the test's updates (16 pixels wide) and keeps the last one's x; while held, its reading
// thread waits inside the first update it gets, so nothing more is read from the connection.
struct Viewer {
    std::mutex m;
    std::condition_variable cv;
    bool held = false;
    bool holding = false; // the reading thread waits in the callback
    int updates = 0;
    int lastX = -1;

    static void On(void* context, KytSharee*, const KytProtoUpdateMsg* u)
    {
        auto* self = static_cast<Viewer*>(context);
        if (u->codecId != KYT_CODEC_JPEG || u->rect.width != 16)
            return;
        std::unique_lock lock(self->m);
        ++self->updates;
        self->lastX = u->rect.x;
        self->holding = self->held;
        self->cv.wait(lock, [self] { return !self->held; });
        self->holding = false;
    }
    void Hold(bool on)
    {
        std::lock_guard lock(m);
        held = on;
        cv.notify_all();
    }
    int Updates()
    {
        std::lock_guard lock(m);
        return updates;
    }
    int LastX()
    {
        std::lock_guard lock(m);
        return lastX;
    }
};

struct Session {
    Loopback loop;
    Viewer viewer;
    KytSharee* sharee = nullptr;
    KytSharer* sharer = nullptr;

    void Open(uint32_t frameRate)
    {
        ASSERT_TRUE(loop.ok());
        KytSettings* settings = kyt_test::ViewerSettings();
        KytSettings_SetMaxFrameRate(settings, frameRate);
        int result = 0;
        sharee = loop.Connect(KYT_AUTH_CREDENTIALS_SRP, settings, &result);
        ASSERT_EQ(result, 1);
        KytSharee_RegisterCallback(sharee, "GraphicsUpdate", Viewer::On, &viewer);
        ASSERT_EQ(KytSharee_Start(sharee), 1);
        sharer = loop.WaitAccepted(0, 5s);
        ASSERT_NE(sharer, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return KytSharer_GetFrameRate(sharer) == frameRate; }, 10s));
        // The system host registered the damage report with the fake desktop once the sharer attached.
        ASSERT_TRUE(WaitUntil([&] { return loop.fake().HasCallback(KYT_SYSTEM_CALLBACK_DAMAGE); }, 10s));
    }

    ~Session()
    {
        viewer.Hold(false);
        KytSharee_Free(sharee);
    }
};

size_t FramesLeft(kyt_test::FakeSystem& fake)
{
    std::lock_guard lock(fake.m);
    return fake.frames.size();
}

TEST(SharerPacing, AViewerThatStopsReadingStopsTheFetchesUntilItsQueueDrains)
{
    Session s;
    s.viewer.Hold(true);
    ASSERT_NO_FATAL_FAILURE(s.Open(30));
    // Frames of 32 KiB: far more than the viewer's socket buffer and the low-water mark together take, each one
    // small enough to be taken by the socket at once while its unsent bytes are below the mark.
    constexpr int kFrames = 150;
    for (int i = 0; i < kFrames; ++i)
        s.loop.fake().QueueFrame(kyt_test::UpdateMessage(static_cast<int16_t>(i), 32 * 1024));
    ASSERT_TRUE(WaitUntil([&] { return Pacing(s.sharer).drainWaits > 0; }, 30s));
    // Once the buffers are full the sharer fetches nothing more: over a while the fetches stand still and the loop
    // keeps waiting for the drain (one wait per KYT_SHARER_DRAIN_WAIT), instead of being stuck in a write. (The
    // kernel may still take a little now and then while it packs its receive queue, so the test looks again.)
    bool quiet = false;
    for (int i = 0; i < 40 && !quiet; ++i) {
        const KytSharerPacing a = Pacing(s.sharer);
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * KYT_SHARER_DRAIN_WAIT));
        const KytSharerPacing b = Pacing(s.sharer);
        quiet = b.fetches == a.fetches && b.drainWaits >= a.drainWaits + 2;
    }
    EXPECT_TRUE(quiet) << "the sharer went on fetching, or stopped waiting for the drain, while the viewer held";
    EXPECT_GT(FramesLeft(s.loop.fake()), 0u);
    EXPECT_EQ(s.viewer.Updates(), 1); // held in the first one
    // Reading again drains the transport; the fetches resume and the last frame arrives, none lost on the way.
    s.viewer.Hold(false);
    ASSERT_TRUE(WaitUntil([&] { return s.viewer.LastX() == kFrames - 1; }, 60s));
    EXPECT_EQ(s.viewer.Updates(), kFrames);
    EXPECT_EQ(FramesLeft(s.loop.fake()), 0u);
}

TEST(SharerPacing, ADamageNoticeOnAnIdleSharerStartsTheFetchBeforeTheNextTick)
{
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.Open(1)); // one tick a second
    // Right after a tick (it found nothing to send) the next one is a second away; the notice that follows starts a
    // fetch at once, which takes the frame queued before it. A machine that stalls for most of that second lets the
    // tick take the frame instead, and a tick whose fetch had begun but not yet taken the queue when the frame came
    // takes it too (the notice then finds nothing to start), so the test tries a few times.
    bool early = false;
    for (int attempt = 0; attempt < 5 && !early; ++attempt) {
        const KytSharerPacing before = Pacing(s.sharer);
        ASSERT_TRUE(WaitUntil([&] { return Pacing(s.sharer).fetches > before.fetches; }, 5s));
        const int updates = s.viewer.Updates();
        s.loop.fake().QueueFrame(kyt_test::UpdateMessage(static_cast<int16_t>(attempt)));
        ASSERT_EQ(s.loop.fake().RaiseDamage(), 1);
        ASSERT_TRUE(WaitUntil([&] { return s.viewer.Updates() > updates; }, 5s));
        const KytSharerPacing after = Pacing(s.sharer);
        early = after.damageStarts > before.damageStarts && after.damageUpdates > before.damageUpdates;
    }
    EXPECT_TRUE(early) << "every update waited for the tick";
}

TEST(SharerPacing, DamageNoticesKeepToTheFrameRateLimit)
{
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.Open(5)); // 200 ms apart at the least
    for (int i = 0; i < 100; ++i)
        s.loop.fake().QueueFrame(kyt_test::UpdateMessage(static_cast<int16_t>(i)));
    // Notices without pause for a while: fetches that a notice starts count too, and still they keep the distance.
    const auto start = std::chrono::steady_clock::now();
    const uint64_t first = KytSharer_GetUpdateCount(s.sharer);
    const KytSharerPacing before = Pacing(s.sharer);
    while (std::chrono::steady_clock::now() - start < 1500ms) {
        s.loop.fake().RaiseDamage();
        std::this_thread::sleep_for(1ms);
    }
    const uint64_t last = KytSharer_GetUpdateCount(s.sharer);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(last, first);
    // Updates at least 200 ms apart: in the window at most one per 200 ms, one more begun before it.
    EXPECT_LE(last - first, static_cast<uint64_t>(elapsed / 200 + 2));
    EXPECT_GT(Pacing(s.sharer).fetches, before.fetches);
}

} // namespace
