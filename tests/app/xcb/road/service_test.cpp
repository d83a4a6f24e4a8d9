// The main window beside the unattended service: while the service runs (its stand-in in this process, holding
// the service's lock in the application's system folder and listening in the runtime folder both share), the
// application hosts no sessions of its own and shows what the service reports. The person sees the broker id the
// service has in the Source ID box (copied from there and read back with xclip) with the green light and "Ready",
// the title telling that a session is shared once the service says so, and the sharer window; its pause button
// reaches the service as a request to suspend the session, and the title then tells that sharing is paused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <stdlib.h>

#include <string>

#include "fake_service.h"
#include "support/temp_dir.h"

#include "road.h" // Xlib last: it defines Bool, None, ...

namespace {

using namespace road;
using Code = service_control::ServiceControlMessage;

TEST(ServiceRoad, TheMainWindowShowsWhatTheServiceReportsAndItsPauseReachesTheService)
{
    const Budget budget(200s);
    kyt_test::TempDir folder("drexkyt_service_road");
    ASSERT_TRUE(folder.ok());
    // The service's endpoints in a runtime folder of this test; the application inherits it.
    kyt_test::TempDir runtime("drexkyt_service_run");
    ASSERT_TRUE(runtime.ok());
    ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1), 0);

    kyt_test::FakeService service;
    service.SetSystemFolder(folder.Path("system"));
    ASSERT_TRUE(service.Start());

    Desktop desktop("1024x768x24");
    ASSERT_TRUE(desktop.ok());
    const nlohmann::json config = {{"ShowMainWindowOnLaunch", true}, {"LoggingLevel", 2}, {"VazEnabled", false}};
    ASSERT_TRUE(WriteFile(folder.Path("data/DrexKyt.cfg"), config.dump()));
    kyt_test::TempDir suppressions("drexkyt_service_lsan");
    ASSERT_TRUE(WriteFile(suppressions.Path("lsan.supp"), "leak:libdbus-1.so\n"));
    App app(desktop.name(), folder.path(), {"--source-host", "127.0.0.1", "--source-port", "0"},
            {"LSAN_OPTIONS=suppressions=" + suppressions.Path("lsan.supp")});
    ASSERT_TRUE(app.ok());
    const auto window = desktop.WaitForWindow("Drex Kyt", budget.Deadline(60s));
    ASSERT_TRUE(window.has_value()) << "no main window\n" << app.Errors();
    // The window found the service: it connected, fetched the states and sent its settings.
    ASSERT_TRUE(service.WaitForCount(Code::SetAuthInfo, 1, budget.Left(60s))) << Logged(folder.path());
    const std::string log = Logged(folder.path());
    EXPECT_NE(log.find("KytMainWindow_New: service mode"), std::string::npos) << log;
    EXPECT_EQ(app.Output().find("address "), std::string::npos) << "no sharing server of its own";

    // The service's broker state is the one shown.
    ASSERT_TRUE(service.PushVazState({3, "123456789", "https://vaz.example", ""}));
    ASSERT_TRUE(WaitFor(budget.Deadline(30s), [&] { return LightIs(desktop, *window, kLampGreen); }))
        << "the light never turned green\n"
        << Logged(folder.path());
    EXPECT_NE(Logged(folder.path()).find("broker state 3: Ready"), std::string::npos);
    EXPECT_EQ(CopyIdBox(desktop, *window), "123 456 789");

    // The service shares a session: the title says so and the sharer window comes. Broadcasts reach the window
    // once its subscription has settled, so the state is told again until it shows.
    const uint64_t pid = static_cast<uint64_t>(app.pid());
    const auto titled = [&](const std::string& title) {
        return desktop.Find([&](const TopLevel& t) { return t.name == title; }).has_value();
    };
    ASSERT_TRUE(WaitFor(budget.Deadline(30s), [&] {
        service.PublishSharerState(pid, true, false);
        return titled("Drex Kyt [Sharing Active]");
    }, 300ms)) << "the title never told of the shared session\n" << Logged(folder.path());
    const auto sharerWindow = [&] {
        return desktop.Find([](const TopLevel& t) { return t.name == "Drex Kyt" && t.width == 160; });
    };
    ASSERT_TRUE(WaitFor(budget.Deadline(30s), [&] { return sharerWindow().has_value(); }))
        << "no sharer window on the desktop";
    const TopLevel hud = *sharerWindow();
    desktop.Focus(hud);

    // Its pause button (the left one of the two at the top right) asks the service to suspend the session; the
    // service then has it paused, and the title follows.
    service.SetSharer(true, true);
    const int buttonsY = hud.y + 3 + 16;
    const int pauseX = hud.x + hud.width - 6 - 8 - 16 - 6;
    ASSERT_TRUE(WaitFor(budget.Deadline(30s), [&] {
        if (service.Count(Code::SuspendClient) == 0)
            desktop.Click(pauseX, buttonsY);
        return service.Count(Code::SuspendClient) >= 1;
    }, 1000ms)) << "the pause button never reached the service\n" << Logged(folder.path());
    EXPECT_TRUE(WaitFor(budget.Deadline(30s), [&] { return titled("Drex Kyt [Sharing Paused]"); }))
        << "the title never told that sharing is paused";
    EXPECT_EQ(service.Count(Code::SuspendClient), 1);

    app.Signal(SIGTERM);
    const auto code = app.Wait(budget.Left(30s));
    ASSERT_TRUE(code.has_value()) << "the application did not end";
    EXPECT_EQ(*code, 0) << app.Errors();
    ::unsetenv("XDG_RUNTIME_DIR");
}

} // namespace
