// The system report on the user's road: from the viewer's session window (Actions > System Info Query) the report
// window lists the sharer's tables; the user names the report, checks two tables with the keyboard and presses
// Generate; the report view opens and the page it shows lies in the viewer's temporary folder. That page holds the
// sharer's own facts (its OS name from /etc/os-release, its host name), is read whole by an HTML parser independent
// of ours (libxml2's xmllint) with the data in its one inline script, and goes when the view is closed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "road.h" // Xlib last: it defines Bool, None, ...

#include <X11/keysym.h>

namespace {

using namespace road;
namespace fs = std::filesystem;

// White pixels (the status text, the spinner's dots) in a rectangle of the screen.
int WhitePixels(Desktop& desktop, int x, int y, int width, int height)
{
    int count = 0;
    for (int j = 0; j < height; ++j)
        for (int i = 0; i < width; ++i)
            if (Near(desktop.PixelAt(x + i, y + j), 0xFFFFFF, 40))
                ++count;
    return count;
}

void Press(Desktop& desktop, KeySym key, int times = 1)
{
    for (int i = 0; i < times; ++i) {
        desktop.Key(key);
        std::this_thread::sleep_for(60ms);
    }
}

std::string Quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

TEST(ReportRoad, TheViewersReportHoldsTheSharersTablesInAPageABrowserReads)
{
    const Budget budget(270s);
    kyt_test::TempDir temp("drexkyt_report_tmp");
    ASSERT_TRUE(temp.ok());
    static const std::string suppressions = [] {
        const std::string path = ::testing::TempDir() + "drexkyt_report_lsan.supp";
        WriteFile(path, "leak:libdbus-1.so\n");
        return path;
    }();
    RoadOptions options;
    options.viewerEnv = {"TMPDIR=" + temp.path(), "LSAN_OPTIONS=suppressions=" + suppressions};
    options.sharerEnv = {"LSAN_OPTIONS=suppressions=" + suppressions};
    Road road(options);
    ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";
    ASSERT_TRUE(road.Connect(budget).has_value()) << "no session window showing the sharer";
    Desktop& viewer = road.viewing();
    const auto session = road.SessionWindow();
    ASSERT_TRUE(session.has_value());

    // Actions > System Info Query by keyboard: F10 opens Session, Right goes to Actions, Up wraps to its last item
    // that can be chosen (Chat is greyed: there is no chat window yet).
    std::optional<TopLevel> report;
    for (int attempt = 0; attempt < 3 && !report; ++attempt) {
        viewer.Focus(*session);
        std::this_thread::sleep_for(200ms);
        Press(viewer, XK_F10);
        std::this_thread::sleep_for(300ms);
        Press(viewer, XK_Right);
        std::this_thread::sleep_for(300ms);
        Press(viewer, XK_Up, 2); // Actions' last rows: System Info Query, Chat
        Press(viewer, XK_Return);
        report = viewer.WaitForWindow("Remote System Report", budget.Deadline(15s));
        if (!report)
            Press(viewer, XK_Escape, 3);
    }
    ASSERT_TRUE(report.has_value()) << "the system report window did not open";
    EXPECT_EQ(report->name, "Drex Kyt Remote System Report");

    // The status line (right of the spinner in the bottom bar) shows white text while the tables load; it is empty
    // once they are listed, and shows the error text when that failed.
    const int barTop = report->y + report->height - 44;
    auto statusWhite = [&] { return WhitePixels(viewer, report->x + 10, barTop + 8, 220, 28); };
    ASSERT_TRUE(WaitFor(budget.Deadline(60s), [&] { return statusWhite() == 0; }))
        << "the table list never finished loading";

    // The title (a click into its box, below the header and the description), then the list: Home is
    // block_devices; os_version is the 13th table, system_info the 16th.
    viewer.Click(report->x + 100, report->y + 82);
    std::this_thread::sleep_for(200ms);
    viewer.Type("Road report");
    Press(viewer, XK_Tab, 2);
    Press(viewer, XK_Home);
    Press(viewer, XK_Down, 12);
    Press(viewer, XK_space);
    Press(viewer, XK_Down, 3);
    Press(viewer, XK_space);
    viewer.Click(report->x + report->width - 8 - 48, barTop + 22); // Generate

    const auto view = viewer.WaitForWindow("Road report", budget.Deadline(60s));
    ASSERT_TRUE(view.has_value()) << "no report view; status white pixels: " << statusWhite();
    EXPECT_EQ(view->name, "Drex Kyt Road report");
    const std::string file = temp.Path("Road report.html");
    ASSERT_TRUE(fs::exists(file)) << "the report is not in the viewer's temporary folder";
    const std::string page = ReadFile(file);
    EXPECT_EQ(page.rfind("<!DOCTYPE html><html lang=\"en\"><head>", 0), 0u);
    EXPECT_EQ(page.substr(page.size() - std::string("</script></body></html>").size()), "</script></body></html>");

    // libxml2 reads the page whole: one inline script, which holds the data.
    EXPECT_EQ(road::Run("xmllint --html --noout " + Quote(file) + " 2>&1; echo rc=$?"), "rc=0\n");
    const std::string script = road::Run("xmllint --html --xpath 'string(//script[not(@src)])' " + Quote(file));
    const size_t titleAt = script.find("var title = ");
    const size_t dataAt = script.find("var data = ");
    ASSERT_NE(titleAt, std::string::npos) << script.substr(0, 200);
    ASSERT_NE(dataAt, std::string::npos);
    EXPECT_EQ(script.substr(titleAt, script.find('\n', titleAt) - titleAt), "var title = \"Road report\";");
    const size_t end = script.find(";\n", dataAt);
    ASSERT_NE(end, std::string::npos);
    const auto data = nlohmann::ordered_json::parse(script.substr(dataAt + 11, end - dataAt - 11), nullptr, false);
    ASSERT_TRUE(data.is_object()) << script.substr(dataAt, 300);
    ASSERT_EQ(data.size(), 2u) << data.dump();
    EXPECT_EQ(data.begin().key(), "os_version");
    ASSERT_TRUE(data.contains("system_info"));
    // The sharer runs on this machine: its facts, as the shell reads os-release and as the host name is.
    const std::string osName = road::Run(". /etc/os-release 2>/dev/null || . /usr/lib/os-release; printf %s \"$NAME\"");
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    ASSERT_EQ(data["os_version"].size(), 1u);
    EXPECT_EQ(data["os_version"][0].value("name", ""), osName);
    ASSERT_EQ(data["system_info"].size(), 1u);
    EXPECT_EQ(data["system_info"][0].value("hostname", ""), std::string(host));

    // Closing the view removes the file; the report window closes as any window does.
    viewer.Close(*view);
    EXPECT_TRUE(WaitFor(budget.Deadline(15s), [&] { return !fs::exists(file); })) << "the report file stayed";
    viewer.Close(*report);
    EXPECT_TRUE(WaitFor(budget.Deadline(15s), [&] { return !viewer.FindNamed("Remote System Report"); }));
    // The output file of the window went with it: no file is left in the temporary folder (the toolkit may keep
    // its runtime folder there).
    auto filesLeft = [&] {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(temp.path()))
            count += entry.is_directory() ? 0 : 1;
        return count;
    };
    EXPECT_TRUE(WaitFor(budget.Deadline(10s), [&] { return filesLeft() == 0; }))
        << road::Run("ls -la " + Quote(temp.path()));

    // Both ends close cleanly, without a sanitizer's report.
    for (App* app : {road.viewer(), &road.sharer()}) {
        app->Signal(SIGTERM);
        EXPECT_EQ(app->Wait(budget.Left(60s)).value_or(-1), 0) << (app == road.viewer() ? "viewer " : "sharer ")
                                                                << app->Errors();
        EXPECT_EQ(app->Errors().find("Sanitizer"), std::string::npos) << app->Errors();
    }
}

} // namespace
