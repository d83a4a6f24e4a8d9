// The viewer's recorder hook and its place in the process-wide table of viewer sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/settings.h"
#include "rtc/transport.h"
#include "services/sharee_manager.h"
#include "session/recorder.h"
#include "session/sharee.h"
#include "session_fixture.h"

namespace {

// Takes the place of a recorder: the hooks below store what the session passes in, and the test
// reads it back. The flag and the counters are atomic because the test reads them while the
// session's receive thread runs.
struct FakeRecorder {
    std::string filename;
    std::string folder;
    uint32_t minimumRate = 0;
    uint32_t rate = 0;
    uint32_t quality = 0;
    std::atomic<bool> enabled{false};
    std::atomic<int> timeouts{0};
    std::atomic<int> frees{0};
};

// The create hook is a captureless lambda with no argument, so it finds the fake through this
// pointer. It has to be set before a session is created, and the fake has to outlive that session.
FakeRecorder* current = nullptr;

KytRecorder* AsRecorder(FakeRecorder* fake)
{
    return reinterpret_cast<KytRecorder*>(fake);
}

FakeRecorder* Fake(KytRecorder* recorder)
{
    return reinterpret_cast<FakeRecorder*>(recorder);
}

// The entries are positional, and neighbours such as name and folder, or the two rates and the
// quality, share a signature, so a swap would still compile. The free hook counts instead of
// deleting because the fake lives on the test's stack.
const KytShareeRecorder HOOKS{
    [] { return AsRecorder(current); },
    [](KytRecorder* r) { ++Fake(r)->frees; },
    [](KytRecorder* r, const char* name) { Fake(r)->filename = name; },
    [](KytRecorder* r, const char* folder) { Fake(r)->folder = folder; },
    [](KytRecorder* r, uint32_t rate) { Fake(r)->minimumRate = rate; },
    [](KytRecorder* r, uint32_t rate) { Fake(r)->rate = rate; },
    [](KytRecorder* r, uint32_t quality) { Fake(r)->quality = quality; },
    [](KytRecorder* r, bool enabled) { Fake(r)->enabled = enabled; },
    [](KytRecorder* r) { return Fake(r)->enabled.load(); },
    [](KytRecorder* r) { return Fake(r)->enabled ? int32_t{10} : int32_t{-1}; },
    [](KytRecorder* r) { ++Fake(r)->timeouts; },
};

TEST(ShareeRecorder, RecordsFromTheSettingsAndRepeatsFramesWhenIdle)
{
    FakeRecorder fake;
    current = &fake;
    KytShareeRecorder_Set(&HOOKS);
    KytSettings* settings = kyt_test::ViewerSettings();
    KytSettings_SetTargetId(settings, "123456789");
    KytSettings_SetRecordingEnabled(settings, true);
    // Three different numbers, so that a value stored in the wrong field shows up in the checks
    // below.
    KytSettings_SetRecordingFrameRate(settings, 12);
    KytSettings_SetRecordingMinFrameRate(settings, 3);
    KytSettings_SetRecordingVideoQuality(settings, 7);
    KytSettings_SetRecordingPath(settings, kyt_test::DataFolder());
    KytSharee* sharee = KytSharee_New(settings);
    ASSERT_NE(sharee, nullptr);
    EXPECT_EQ(fake.filename, "123456789");
    EXPECT_EQ(fake.folder, kyt_test::DataFolder());
    EXPECT_EQ(fake.rate, 12u);
    EXPECT_EQ(fake.minimumRate, 3u);
    EXPECT_EQ(fake.quality, 7u);
    EXPECT_TRUE(KytSharee_IsRecording(sharee));

    // While recording, the idle receive thread wakes at the recorder's pace.
    KytTransport* own = nullptr;
    KytTransport* peer = nullptr;
    ASSERT_TRUE(kyt_test::MakeTransportPair(&own, &peer));
    ASSERT_EQ(KytSharee_SetTransport(sharee, own), 1);
    KytSharee_TransitionToState(sharee, KYT_SHARED_STATE_ACTIVE);
    ASSERT_EQ(KytSharee_Start(sharee), 1);
    // At most 2000 naps of 5 ms, about 10 seconds, ending as soon as three timeouts are counted.
    for (int i = 0; i < 2000 && fake.timeouts < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(fake.timeouts, 3);
    KytSharee_StopRecording(sharee);
    EXPECT_FALSE(KytSharee_IsRecording(sharee));
    KytSharee_Free(sharee);
    EXPECT_EQ(fake.frees, 1);
    KytTransport_Free(peer);
    // The hooks are process-wide and the fake dies with this test, so both are cleared before
    // another session is created.
    KytShareeRecorder_Set(nullptr);
    current = nullptr;

    KytSharee* without = KytSharee_New(kyt_test::ViewerSettings());
    ASSERT_NE(without, nullptr) << "a session goes without a recorder when none is installed";
    EXPECT_EQ(KytSharee_StartRecording(without), 0);
    EXPECT_FALSE(KytSharee_IsRecording(without));
    KytSharee_Free(without);
}

TEST(ShareeRegistry, SessionsAreListedWhileTheyLive)
{
    KytSharee* sharee = KytSharee_New(kyt_test::ViewerSettings());
    ASSERT_NE(sharee, nullptr);
    KytGuid id{};
    KytSharee_GetSessionId(sharee, &id);
    EXPECT_FALSE(KytGuid_IsNil(&id)) << "the table hands out the session id";
    // The top four bits of Data3 hold the UUID version: 0x4ABC >> 12 is 4.
    EXPECT_EQ(id.Data3 >> 12, 4) << "a version-4 UUID";
    EXPECT_TRUE(KytShareeManager_Contains(&id));
    KytSharee_Free(sharee);
    EXPECT_FALSE(KytShareeManager_Contains(&id));
}

} // namespace
