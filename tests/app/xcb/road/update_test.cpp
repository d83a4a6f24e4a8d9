// A start with the update check and telemetry on, against the loopback stand-ins of the maker's web site and the
// telemetry service (WebsiteUrl, AnalyticsUrl; the test CA trusted through DREX_TRUSTED_CA_FILE). Before the main
// window the person is offered the newer version the site publishes; declining it, the main window comes up; when
// the application ends, the telemetry service has received the application's start and stop as one timed event.
// With the product installed (its uninstall entry in the system folder) the offer is to install: the person answers
// Yes, the application runs its own "install" (through a pkexec stand-in first on PATH when it is not root), which
// checks the prepared package's signature and hands it to the stand-in package tool of the machine's settings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "support/fake_services.h"
#include "support/temp_dir.h"
#include "update_fixture.h"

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

TEST(UpdateRoad, AnInstalledProductIsUpdatedByItsOwnInstallWhenThePersonSaysYes)
{
    const Budget budget(180s);
    kyt_test::FakeServices services("website");
    ASSERT_TRUE(services.ok()) << services.Log();
    ASSERT_EQ(services.Control("POST", "/website/page", Json{{"body", "Drex.Version=2020.3.0.7\r\n"}}.dump()).status,
              200);
    Desktop desktop("1024x768x24");
    ASSERT_TRUE(desktop.ok());
    kyt_test::TempDir folder("drexkyt_update_install");
    ASSERT_TRUE(folder.ok());
    const std::string site = "https://localhost:" + std::to_string(services.port("website", "https"));
    ASSERT_TRUE(WriteFile(folder.Path("data/DrexKyt.cfg"),
                          Json{{"LoggingLevel", 2}, {"VersionCheck", true}, {"WebsiteUrl", site}}.dump()));
    // The machine: the installed product's entry, the updater's settings, the package tool and the publisher's key.
    ASSERT_TRUE(WriteFile(folder.Path("system/uninstall/{DREXKYT}"), "DisplayName=Drex Kyt\nVersion=335675395\n"));
    const std::string tool = folder.Path("tool/dpkg");
    ASSERT_TRUE(WriteFile(tool + ".code", "0"));
    ASSERT_TRUE(kyt_update_test::WriteStandInInstaller(tool));
    ASSERT_TRUE(kyt_update_test::MakePublisherKey(folder.Path("tool")));
    ASSERT_TRUE(WriteFile(folder.Path("system/DrexKyt.cfg"),
                          Json{{"UpdateServerUrl", site},
                               {"DownloadServerUrl", site},
                               {"UpdateInstaller", tool},
                               {"UpdatePublisherKey", folder.Path("tool/pub.pem")}}
                              .dump()));
    // The prepared package of the published version, signed by the publisher.
    struct utsname u {};
    ASSERT_EQ(::uname(&u), 0);
    const std::string package = folder.Path(std::string("data/updates/local_deb/DrexKyt-2020.3.0.7-") +
                                            (std::string(u.machine) == "x86_64" ? "x64" : "x86") + ".deb");
    ASSERT_TRUE(WriteFile(package, "package bytes"));
    ASSERT_TRUE(kyt_update_test::SignFile(folder.Path("tool/key.pem"), package, package + ".sig"));
    // The elevation's stand-in: runs the command as it is.
    ASSERT_TRUE(WriteFile(folder.Path("bin/pkexec"), "#!/bin/sh\necho \"$@\" >> \"$0.log\"\nexec \"$@\"\n"));
    ASSERT_EQ(::chmod(folder.Path("bin/pkexec").c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    std::vector<std::string> env = Env(services);
    env.push_back("PATH=" + folder.Path("bin") + ":" + (path ? path : "/usr/bin:/bin"));
    App app(desktop.name(), folder.path(), {"--source-host", "127.0.0.1", "--source-port", "0"}, env);
    ASSERT_TRUE(app.ok());

    const std::string offer = "Drex Kyt: A new version of Drex Kyt (2020.3.0) is available, but you are currently "
                              "using version 2020.2.3. Would you like to install it now?";
    std::optional<TopLevel> box;
    ASSERT_TRUE(WaitFor(budget.Deadline(90s),
                        [&] {
                            box = desktop.FindNamed("Drex Kyt");
                            return box && Logged(folder.path()).find(offer) != std::string::npos;
                        }))
        << "no offer\n"
        << Logged(folder.path()) << services.Log();
    desktop.Focus(*box);
    desktop.Key(XK_Return); // Yes, the default button
    ASSERT_TRUE(WaitFor(budget.Deadline(90s), [&] { return ReadFile(tool + ".log").find("-i ") != std::string::npos; }))
        << "the package tool did not install\n"
        << ReadFile(tool + ".log") << Logged(folder.path());
    const std::string target = folder.Path("data/updates/update.deb");
    EXPECT_NE(ReadFile(tool + ".log").find("-i " + target + "\n"), std::string::npos) << ReadFile(tool + ".log");
    EXPECT_EQ(ReadFile(target), "package bytes");
    if (::geteuid() != 0)
        EXPECT_NE(ReadFile(folder.Path("bin/pkexec.log")).find(" install"), std::string::npos) << "not elevated";
    // Done: no question of a failure, and the application goes on to its main window.
    const auto access = app.ReadLineStartingWith("address ", budget.Left(60s));
    ASSERT_TRUE(access.has_value()) << app.Errors() << Logged(folder.path());
    EXPECT_EQ(Logged(folder.path()).find("Automated update has failed"), std::string::npos) << Logged(folder.path());
    EXPECT_NE(Logged(folder.path()).find("the update was installed"), std::string::npos) << Logged(folder.path());
    const Json pages = services.Control("GET", "/website/requests").Json();
    ASSERT_EQ(pages.size(), 2u) << pages.dump();
    EXPECT_EQ(pages[0]["path"], "/productinfo.htm");
    EXPECT_EQ(pages[1]["path"], "/products.htm");
    app.Signal(SIGTERM);
    const auto code = app.Wait(budget.Left(60s));
    ASSERT_TRUE(code.has_value()) << "still running";
    EXPECT_EQ(*code, 0) << app.Errors();
}

} // namespace
