// A crash of the real application as its user meets it: the start put it under the crash handler beside the
// executable, and after the crash its data folder's diagnostics hold a report of the release with the stack of
// every thread, kept there while automatic uploading is off.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <signal.h>

#include <string>
#include <vector>

#include "road.h" // Xlib last: it defines Bool, None, ...

namespace {

using namespace road;

std::vector<std::string> Reports(const std::string& folder)
{
    std::vector<std::string> reports;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dmp") == 0)
                reports.push_back(folder + "/" + name);
        }
        closedir(dir);
    }
    return reports;
}

TEST(CrashRoad, ACrashOfTheApplicationLeavesAReportInItsDiagnosticsFolder)
{
    const Budget budget(120s);
    Desktop desktop("1024x768x24");
    ASSERT_TRUE(desktop.ok());
    kyt_test::TempDir folder("drexkyt_crash_road");
    ASSERT_TRUE(WriteFile(folder.Path("data/DrexKyt.cfg"),
                          "{\"ShowMainWindowOnLaunch\": false, \"CrashReporterAutoUpload\": false}\n"));
    App app(desktop.name(), folder.path(), {"--source-host", "127.0.0.1", "--source-port", "0"});
    ASSERT_TRUE(app.ReadLineStartingWith("address ", budget.Left(90s))) << app.Errors();
    app.Signal(SIGSEGV);
    ASSERT_TRUE(app.Wait(budget.Left(60s)).has_value()) << "the application did not end";

    const std::string completed = folder.Path("data/diagnostics/completed");
    ASSERT_TRUE(WaitFor(budget.Deadline(60s), [&] { return Reports(completed).size() == 1; })) << app.Errors();
    const nlohmann::json report = nlohmann::json::parse(ReadFile(Reports(completed)[0]), nullptr, false);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["annotations"].value("ver", ""), "20.2.3");
    EXPECT_EQ(report["exception"].value("signal", 0), SIGSEGV);
    EXPECT_GT(report["threads"].size(), 1u);
    bool crashedThreadUnwound = false;
    for (const auto& thread : report["threads"])
        crashedThreadUnwound = crashedThreadUnwound || (thread.value("crashed", false) && thread["frames"].size() > 3);
    EXPECT_TRUE(crashedThreadUnwound) << report["threads"].dump();
    const nlohmann::json meta = nlohmann::json::parse(
        ReadFile(Reports(completed)[0].substr(0, Reports(completed)[0].size() - 4) + ".meta"), nullptr, false);
    EXPECT_FALSE(meta.value("uploaded", true));
}

} // namespace
