// The service monitor against a private dbus-daemon on which fake_systemd.py stands in for systemd.
#include "platform/linux/service_manager.h"

#include "private_bus.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 20s;
using kyt_test::PrivateBus;

// What the callback saw.
struct Seen {
    // Guards the fields below, which the monitor's thread writes while the test reads them.
    std::mutex lock;
    std::vector<uint32_t> states;
    std::vector<KytServiceManager*> monitors;
    std::thread::id thread;

    static void OnChange(KytServiceManager* monitor, uint32_t state, void* context)
    {
        auto* seen = static_cast<Seen*>(context);
        std::lock_guard<std::mutex> guard(seen->lock);
        seen->states.push_back(state);
        seen->monitors.push_back(monitor);
        seen->thread = std::this_thread::get_id();
    }
    std::vector<uint32_t> States()
    {
        std::lock_guard<std::mutex> guard(lock);
        return states;
    }
    // Waits for at least this many reports, not exactly that many. A surplus report is therefore
    // caught by the tests that compare the whole list afterwards.
    bool WaitFor(size_t count)
    {
        return kyt_test::WaitUntil([&] { return States().size() >= count; }, kWait);
    }
};

// Lets a monitor end with its scope. The tests declare Seen before the Monitor, so the monitor is
// freed first and its thread cannot call back into a Seen that is already gone.
struct Deleter {
    void operator()(KytServiceManager* m) const { KytServiceManager_Free(m); }
};
using Monitor = std::unique_ptr<KytServiceManager, Deleter>;

// A monitor of the unit, started with the callback into `seen`, once the stand-in has its subscription.
Monitor Started(PrivateBus& bus, const char* name, Seen& seen)
{
    Monitor m(KytServiceManager_New(name));
    if (!m)
        return m;
    // Registered before the start, so that the report of the state found at the start has
    // somewhere to go.
    EXPECT_TRUE(KytServiceManager_RegisterCallback(m.get(), KYT_SERVICE_MANAGER_ON_SERVICE_STATE_CHANGE,
                                                   &Seen::OnChange, &seen));
    EXPECT_EQ(KytServiceManager_StartMonitor(m.get()), 1);
    // A change made before the subscription exists would send its signal to nobody, so the tests
    // may only send commands after this. The answer must be exactly "ok 1": an earlier monitor on
    // the same bus has to be gone before another is started here.
    EXPECT_TRUE(kyt_test::WaitUntil([&] { return bus.Command("subscribers") == "ok 1"; }, kWait));
    return m;
}

class ServiceManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A value inherited from the shell must not decide which service the tests watch.
        unsetenv("DREX_UNATTENDED_SERVICE_NAME");
        ASSERT_TRUE(bus_.ok()) << "the private bus or systemd's stand-in did not start";
    }
    // A new fixture object is made for each test, so units added in one test are unknown in the
    // next. Monitors local to a test body are freed before this bus stops.
    PrivateBus bus_;
};

} // namespace

TEST(ServiceManagerNameTest, NameFromTheEnvironmentOrTheDefault)
{
    unsetenv("DREX_UNATTENDED_SERVICE_NAME");
    char* name = KytServiceManager_GetServiceName();
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "DrexKytService");
    // The name is handed over to the caller, who releases it with free. The second call returns a
    // separate one, freed below.
    free(name);
    setenv("DREX_UNATTENDED_SERVICE_NAME", "X", 1);
    name = KytServiceManager_GetServiceName();
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "X");
    free(name);
    unsetenv("DREX_UNATTENDED_SERVICE_NAME");
}

TEST(ServiceManagerNameTest, NoMonitorWithoutNameOrSystemd)
{
    kyt_test::LogCapture log;
    EXPECT_EQ(KytServiceManager_New(nullptr), nullptr);
    {
        // The block matters: the destructor of this bus resets the service manager's address, so
        // the unreachable address below can only be set once the block is left.
        PrivateBus bare(false); // a bus on which no systemd runs
        ASSERT_TRUE(bare.ok());
        EXPECT_EQ(KytServiceManager_New("DrexKytService"), nullptr);
    }
    KytServiceManager_SetBusAddress("unix:path=/nonexistent/kyt-bus");
    EXPECT_EQ(KytServiceManager_New("DrexKytService"), nullptr);
    KytServiceManager_SetBusAddress(nullptr);
    // Three creations returned null, but just two messages are expected: a null name is turned
    // down without one.
    EXPECT_EQ(log.Count(3, "failed to open the service control manager"), 2);
    // Everything accepts the missing monitor.
    EXPECT_FALSE(KytServiceManager_IsInstalled(nullptr));
    EXPECT_EQ(KytServiceManager_GetServiceStatus(nullptr), 0u);
    EXPECT_EQ(KytServiceManager_StartMonitor(nullptr), -1);
    KytServiceManager_Free(nullptr);
}

TEST_F(ServiceManagerTest, UnitNameAndInstallState)
{
    ASSERT_EQ(bus_.Command("add drexkyt-service.service active"), "ok");
    ASSERT_EQ(bus_.Command("add X.service active"), "ok");
    ASSERT_EQ(bus_.Command("add other.service"), "ok");
    // With ".service" added this makes 263 characters, more than the 255 that systemd allows for a
    // unit name.
    const std::string longName(255, 'a');
    // Covers the ways a name becomes a unit: the product's own name has a fixed unit, a bare name
    // gets ".service" added, and a name with the suffix stays as it is. A name that can't be a
    // unit still gives a monitor, but with an empty unit name, not installed and status 0.
    struct Case {
        const char* name;
        const char* unit; // "" for a name that names no unit
        bool installed;
        uint32_t status;
    } cases[] = {
        {"DrexKytService", "drexkyt-service.service", true, 4},
        {"X", "X.service", true, 4},
        {"other.service", "other.service", true, 1},
        {"missing", "missing.service", false, 0},
        {"bad'name", "", false, 0},
        {longName.c_str(), "", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Monitor m(KytServiceManager_New(c.name));
        ASSERT_TRUE(m);
        EXPECT_STREQ(KytServiceManager_GetUnitName(m.get()), c.unit);
        EXPECT_EQ(KytServiceManager_IsInstalled(m.get()), c.installed);
        EXPECT_EQ(KytServiceManager_GetServiceStatus(m.get()), c.status);
        EXPECT_EQ(KytServiceManager_IsRunning(m.get()), c.status == 4);
        // Monitoring needs an installed unit, so for the last three cases the monitor exists but
        // refuses to start.
        EXPECT_EQ(KytServiceManager_StartMonitor(m.get()), c.installed ? 1 : -1);
    }
}

TEST_F(ServiceManagerTest, EnvironmentNameIsTheWatchedService)
{
    ASSERT_EQ(bus_.Command("add X.service inactive"), "ok");
    setenv("DREX_UNATTENDED_SERVICE_NAME", "X", 1);
    char* name = KytServiceManager_GetServiceName();
    // Unset before the monitor is made, so the watched unit follows from the returned name alone.
    unsetenv("DREX_UNATTENDED_SERVICE_NAME");
    Seen seen;
    Monitor m = Started(bus_, name, seen);
    free(name);
    ASSERT_TRUE(m);
    EXPECT_TRUE(KytServiceManager_IsInstalled(m.get()));
    // The first report must be in before the state changes. Otherwise the monitor might find the
    // unit already active and report only 4 instead of 1 and then 4.
    ASSERT_TRUE(seen.WaitFor(1));
    ASSERT_EQ(bus_.Command("set X.service ActiveState active"), "ok");
    ASSERT_TRUE(seen.WaitFor(2));
    EXPECT_EQ(seen.States(), (std::vector<uint32_t>{1, 4}));
}

TEST_F(ServiceManagerTest, StatusFollowsTheUnitStates)
{
    ASSERT_EQ(bus_.Command("add drexkyt-service.service"), "ok");
    Monitor m(KytServiceManager_New("DrexKytService"));
    ASSERT_TRUE(m);
    // The freezer state matters once the unit is active: thawing, freezing and frozen turn 4 into
    // 5, 6 and 7. A reloading unit still counts as running, and a state without a counterpart,
    // such as maintenance, gives 0.
    struct Case {
        const char* active;
        const char* freezer;
        uint32_t status;
    } cases[] = {
        {"inactive", "running", 1}, {"failed", "running", 1},   {"activating", "running", 2},
        {"deactivating", "running", 3}, {"active", "running", 4}, {"reloading", "running", 4},
        {"active", "thawing", 5},   {"active", "freezing", 6},  {"active", "frozen", 7},
        {"maintenance", "running", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.active) + "/" + c.freezer);
        ASSERT_EQ(bus_.Command(std::string("set drexkyt-service.service ActiveState ") + c.active + " FreezerState " +
                               c.freezer),
                  "ok");
        // No monitor is started in this test, so the status has to be right without any help from
        // change signals.
        EXPECT_EQ(KytServiceManager_GetServiceStatus(m.get()), c.status);
    }
}

TEST_F(ServiceManagerTest, MonitorReportsEachEntryIntoRunningOrStoppedOnce)
{
    ASSERT_EQ(bus_.Command("add drexkyt-service.service active"), "ok");
    Seen seen;
    Monitor m = Started(bus_, "DrexKytService", seen);
    ASSERT_TRUE(m);
    EXPECT_EQ(KytServiceManager_StartMonitor(m.get()), -1); // one thread only
    ASSERT_TRUE(seen.WaitFor(1));                            // the state found at the start
    // A stop and a start with their pending states, repeated values, a reload and a freeze in between; the last
    // change is only announced as invalidated and read back from the unit.
    const char* steps[] = {
        "set drexkyt-service.service ActiveState deactivating",
        "set drexkyt-service.service ActiveState inactive",
        "set drexkyt-service.service ActiveState inactive",
        "set drexkyt-service.service ActiveState activating",
        "set drexkyt-service.service ActiveState active",
        "set drexkyt-service.service ActiveState reloading",
        "set drexkyt-service.service ActiveState active",
        "set drexkyt-service.service SubState exited",
        "set drexkyt-service.service FreezerState frozen",
        "set drexkyt-service.service FreezerState running",
        "set drexkyt-service.service ActiveState failed",
    };
    for (const char* step : steps)
        ASSERT_EQ(bus_.Command(step), "ok") << step;
    // Five reports so far: 4 at the start, 1 for inactive, 4 for active, 4 again on leaving
    // frozen, which is status 7, and 1 for failed. The pending states, the repeated inactive, the
    // reload and the SubState change add nothing.
    ASSERT_TRUE(seen.WaitFor(5));
    ASSERT_EQ(bus_.Command("set drexkyt-service.service ActiveState activating"), "ok");
    ASSERT_EQ(bus_.Command("set drexkyt-service.service ActiveState active"), "ok");
    ASSERT_TRUE(seen.WaitFor(6));
    // The value is still active, so reading it back gives 4 once more, which is no new entry and
    // must not be reported.
    ASSERT_EQ(bus_.Command("invalidate drexkyt-service.service ActiveState"), "ok");
    // A marker change to know that everything before it was handled.
    ASSERT_EQ(bus_.Command("set drexkyt-service.service ActiveState inactive"), "ok");
    ASSERT_TRUE(seen.WaitFor(7));
    // After the first five come 4 for active and 1 for the marker. A report caused by the
    // invalidation would stand between these two.
    EXPECT_EQ(seen.States(), (std::vector<uint32_t>{4, 1, 4, 4, 1, 4, 1}));
    // Needed for direct access to the fields. The guard is declared after the monitor and so
    // unlocks before the monitor is freed; a callback still waiting for the lock could then
    // finish.
    std::lock_guard<std::mutex> guard(seen.lock);
    for (KytServiceManager* reported : seen.monitors)
        EXPECT_EQ(reported, m.get());
    EXPECT_NE(seen.thread, std::this_thread::get_id());
}

TEST_F(ServiceManagerTest, InvalidatedStateIsReadFromTheUnit)
{
    ASSERT_EQ(bus_.Command("add drexkyt-service.service active"), "ok");
    Seen seen;
    Monitor m = Started(bus_, "DrexKytService", seen);
    ASSERT_TRUE(m);
    ASSERT_TRUE(seen.WaitFor(1));
    // Changed without a signal, then announced only by name.
    ASSERT_EQ(bus_.Command("add drexkyt-service.service inactive"), "ok");
    // The signal carries no new value, so the 1 expected below can only come from asking the unit.
    ASSERT_EQ(bus_.Command("invalidate drexkyt-service.service ActiveState"), "ok");
    ASSERT_TRUE(seen.WaitFor(2));
    EXPECT_EQ(seen.States(), (std::vector<uint32_t>{4, 1}));
}

TEST_F(ServiceManagerTest, DeletedUnitEndsMonitoringWithoutCallback)
{
    // Both ways of losing a unit must look the same to the user of a monitor. The cases share one
    // bus, so each round has to clean up after itself.
    struct Case {
        const char* how;
        const char* command;
    } cases[] = {
        {"file removed while loaded", "delete drexkyt-service.service"},
        {"unloaded with its file gone", "gc drexkyt-service.service gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        ASSERT_EQ(bus_.Command("add drexkyt-service.service active"), "ok");
        // Made anew in each round, so the count of messages starts from zero, and declared before
        // the monitor, so it is still there while the monitor's thread ends.
        kyt_test::LogCapture log;
        Seen seen;
        Monitor m = Started(bus_, "DrexKytService", seen);
        ASSERT_TRUE(m);
        ASSERT_TRUE(seen.WaitFor(1));
        ASSERT_EQ(bus_.Command(c.command), "ok");
        ASSERT_TRUE(kyt_test::WaitUntil([&] { return log.Count(2, "marked for deletion") == 1; }, kWait));
        // The unit is closed: no more monitoring, no status.
        ASSERT_TRUE(kyt_test::WaitUntil([&] { return KytServiceManager_GetServiceStatus(m.get()) == 0; }, kWait));
        EXPECT_EQ(KytServiceManager_StartMonitor(m.get()), -1);
        // The deletion is not passed off as a stop: no 1 follows the 4.
        EXPECT_EQ(seen.States(), (std::vector<uint32_t>{4}));
        EXPECT_TRUE(KytServiceManager_IsInstalled(m.get())); // read once, at creation
        // The old monitor has to go before the next round, because Started waits for exactly one
        // subscriber and the unit is added again under the same name.
        m.reset();
        ASSERT_EQ(bus_.Command("gc drexkyt-service.service"), "ok");
    }
}

TEST_F(ServiceManagerTest, IdleUnitDroppedFromMemoryIsStillFollowed)
{
    ASSERT_EQ(bus_.Command("add drexkyt-service.service inactive"), "ok");
    Seen seen;
    Monitor m = Started(bus_, "DrexKytService", seen);
    ASSERT_TRUE(m);
    ASSERT_TRUE(seen.WaitFor(1));
    // Without "gone" the unit is only unloaded and its file remains, unlike in the deletion test.
    // The monitor must neither report this nor end, and must notice the unit when it becomes
    // active again.
    ASSERT_EQ(bus_.Command("gc drexkyt-service.service"), "ok");
    ASSERT_EQ(bus_.Command("set drexkyt-service.service ActiveState active"), "ok");
    ASSERT_TRUE(seen.WaitFor(2));
    EXPECT_EQ(seen.States(), (std::vector<uint32_t>{1, 4}));
}

TEST_F(ServiceManagerTest, LostBusEndsTheMonitor)
{
    ASSERT_EQ(bus_.Command("add drexkyt-service.service active"), "ok");
    kyt_test::LogCapture log;
    Seen seen;
    Monitor m = Started(bus_, "DrexKytService", seen);
    ASSERT_TRUE(m);
    ASSERT_TRUE(seen.WaitFor(1));
    // Ends only the daemon. The fixture's destructor stops it once more, which does nothing
    // because Stop has already reset the child's pid and descriptors.
    bus_.StopDaemon();
    ASSERT_TRUE(kyt_test::WaitUntil([&] { return log.Count(4, "lost the connection") == 1; }, kWait));
    ASSERT_TRUE(kyt_test::WaitUntil([&] { return KytServiceManager_GetServiceStatus(m.get()) == 0; }, kWait));
    EXPECT_EQ(KytServiceManager_StartMonitor(m.get()), -1);
    // Losing the bus says nothing about the service, so no stopped state is reported.
    EXPECT_EQ(seen.States(), (std::vector<uint32_t>{4}));
}

TEST_F(ServiceManagerTest, FreeWaitsForTheCallbackInProgress)
{
    ASSERT_EQ(bus_.Command("add drexkyt-service.service active"), "ok");
    // These flags are shared by three threads: the test, the monitor's thread inside the callback,
    // and the thread that frees the monitor.
    std::atomic<int> entered{0};
    std::atomic<bool> release{false};
    std::atomic<bool> freed{false};
    std::atomic<bool> freedDuringCallback{false};
    struct Context {
        std::atomic<int>* entered;
        std::atomic<bool>* release;
        std::atomic<bool>* freed;
        std::atomic<bool>* freedDuringCallback;
    } context{&entered, &release, &freed, &freedDuringCallback};
    // A plain pointer instead of Monitor, because the free has to happen on another thread at a
    // chosen moment.
    KytServiceManager* m = KytServiceManager_New("DrexKytService");
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(KytServiceManager_RegisterCallback(
        m, KYT_SERVICE_MANAGER_ON_SERVICE_STATE_CHANGE,
        static_cast<KytServiceStateChangeFn>([](KytServiceManager*, uint32_t, void* user) {
            auto* c = static_cast<Context*>(user);
            c->entered->fetch_add(1);
            // Keeps the callback busy until the test lets it go. The time limit stops the
            // monitor's thread from hanging forever if a failed check ends the test early.
            kyt_test::WaitUntil([c] { return c->release->load(); }, kWait);
            // If the free had returned while this callback was still running, freed would already
            // be set here.
            if (c->freed->load())
                c->freedDuringCallback->store(true);
        }),
        &context));
    ASSERT_EQ(KytServiceManager_StartMonitor(m), 1);
    ASSERT_TRUE(kyt_test::WaitUntil([&] { return entered.load() == 1; }, kWait));
    // A change is pending behind the callback in progress when the monitor is freed.
    ASSERT_EQ(bus_.Command("set drexkyt-service.service ActiveState inactive"), "ok");
    // Free blocks until the callback returns, and the callback waits for release. Called on the
    // test's own thread, it would keep release from being set.
    std::thread freeing([&] {
        KytServiceManager_Free(m);
        freed = true;
    });
    EXPECT_FALSE(freed.load());
    release = true;
    // The callback's context lives on this stack, so the free must be complete before the function
    // returns.
    freeing.join();
    EXPECT_FALSE(freedDuringCallback.load());
    EXPECT_EQ(entered.load(), 1); // the pending change was not reported after the stop
}
