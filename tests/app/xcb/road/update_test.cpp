// A start with the update check and telemetry on, against the loopback stand-ins of the maker's web site and the
// telemetry service (WebsiteUrl, AnalyticsUrl; the test CA trusted through DREX_TRUSTED_CA_FILE). Before the main
// window the person is offered the newer version the site publishes; declining it, the main window comes up; when
// the application ends, the telemetry service has received the application's start and stop as one timed event.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <set>
#include <string>
#include <vector>

#include "support/fake_services.h"
#include "support/temp_dir.h"

#include "road.h" // Xlib last: it defines Bool, None, ...

#include <X11/keysym.h>

namespace {

using namespace road;
using Json = nlohmann::json;

std::vector<std::string> Env(const kyt_test::FakeServices& services)
{
    static const std::string file = [] {
        const std::string path = ::testing::TempDir() + "drexkyt_update_lsan.supp";
        WriteFile(path, "leak:libdbus-1.so\n");
        return path;
    }();
    return {"LSAN_OPTIONS=suppressions=" + file, "DREX_TRUSTED_CA_FILE=" + services.caPath()};
}

TEST(UpdateRoad, TheNewerVersionIsOfferedBeforeTheMainWindowAndTheRunIsCounted)
{
    const Budget budget(180s);
    kyt_test::FakeServices services("website,telemetry");
    ASSERT_TRUE(services.ok()) << services.Log();
    ASSERT_EQ(
        services.Control("POST", "/website/page", Json{{"body", "<html>\r\nDrex.Version=2020.3.0\r\n</html>"}}.dump())
            .status,
        200);
    Desktop desktop("1024x768x24");
    ASSERT_TRUE(desktop.ok());
    kyt_test::TempDir folder("drexkyt_update");
    ASSERT_TRUE(folder.ok());
    const Json config = {{"LoggingLevel", 2},
                         {"VersionCheck", true},
                         {"WebsiteUrl", "https://localhost:" + std::to_string(services.port("website", "https"))},
                         {"AnalyticsEnabled", true},
                         {"AnalyticsUrl", "https://localhost:" + std::to_string(services.port("telemetry", "https"))}};
    ASSERT_TRUE(WriteFile(folder.Path("data/DrexKyt.cfg"), config.dump()));
    App app(desktop.name(), folder.path(), {"--source-host", "127.0.0.1", "--source-port", "0"}, Env(services));
    ASSERT_TRUE(app.ok());

    const std::string offer = "Drex Kyt: A new version of Drex Kyt (2020.3.0) is available, but you are currently "
                              "using version 2020.2.3. Would you like to download it now?";
    std::optional<TopLevel> box;
    ASSERT_TRUE(WaitFor(budget.Deadline(90s),
                        [&] {
                            box = desktop.FindNamed("Drex Kyt");
                            return box && Logged(folder.path()).find(offer) != std::string::npos;
                        }))
        << "no offer\n"
        << Logged(folder.path()) << services.Log();
    // The question comes first: the sharing server does not listen yet.
    EXPECT_FALSE(app.ReadLineStartingWith("address ", std::chrono::milliseconds(0)).has_value());
    desktop.Focus(*box);
    desktop.Key(XK_Escape); // declined: nothing is opened
    const auto access = app.ReadLineStartingWith("address ", budget.Left(60s));
    ASSERT_TRUE(access.has_value()) << app.Errors();
    ASSERT_TRUE(desktop.WaitForWindow("Drex Kyt", budget.Deadline(60s)).has_value()) << "no main window";

    const Json pages = services.Control("GET", "/website/requests").Json();
    ASSERT_EQ(pages.size(), 1u) << pages.dump();
    EXPECT_EQ(pages[0]["path"], "/productinfo.htm");
    EXPECT_EQ(pages[0]["headers"].value("User-Agent", "").rfind("DrexKyt/", 0), 0u) << pages.dump();

    app.Signal(SIGTERM);
    const auto code = app.Wait(budget.Left(60s));
    ASSERT_TRUE(code.has_value()) << "still running";
    EXPECT_EQ(*code, 0) << app.Errors();

    // The events left in the stop's batch, in the event API's form (the stand-in checked it).
    std::vector<Json> events;
    for (const Json& request : services.Control("GET", "/telemetry/requests").Json()) {
        EXPECT_EQ(request["status"], 201) << request["problems"].dump();
        const Json body = Json::parse(request["body"].get<std::string>(), nullptr, false);
        if (body.is_object() && body.contains("user_events"))
            for (const Json& event : body["user_events"])
                events.push_back(event);
    }
    std::vector<std::string> application;
    std::set<std::string> ids;
    for (const Json& event : events) {
        if (event.value("event_type", "") != "application")
            continue;
        application.push_back(event.value("event_type_ex", ""));
        ids.insert(event["timed_event"].value("id", ""));
        if (event.value("event_type_ex", "") == "stop") {
            EXPECT_TRUE(event["timed_event"].contains("duration_ms")) << event.dump();
        }
    }
    EXPECT_EQ(application, (std::vector<std::string>{"start", "stop"})) << services.Log();
    EXPECT_EQ(ids.size(), 1u) << "start and stop share one id";
}

} // namespace
