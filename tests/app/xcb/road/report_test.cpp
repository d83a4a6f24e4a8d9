// The system report on the user's road: from the viewer's session window (Actions > System Info Query, clicked once
// it is offered) the report window lists the sharer's tables; the user names the report, checks two tables with the
// keyboard and presses Generate; the report view opens and the page it shows lies in the viewer's temporary folder. That page holds the
// sharer's own facts (its OS name from /etc/os-release, its host name) in its tables as HTML and in the data of its
// last script, as an HTML parser independent of ours (libxml2's xmllint) reads them; it loads nothing by address
// (Debian's jQuery and Bootstrap are inside it), and goes when the view is closed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "menu_reader.h"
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

// Prints "ok style=N script=M" when every element of the page (its path the first argument) closes where it opened.
constexpr const char* kStructure = R"py(
import html.parser, sys
VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}
class Check(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.open, self.bad, self.count = [], [], {}
    def handle_starttag(self, tag, attrs):
        self.count[tag] = self.count.get(tag, 0) + 1
        if tag not in VOID:
            self.open.append(tag)
    def handle_endtag(self, tag):
        if not self.open or self.open.pop() != tag:
            self.bad.append(tag)
c = Check()
c.feed(open(sys.argv[1], encoding="utf-8").read())
c.close()
if c.bad or c.open:
    print("closed wrongly:", c.bad, "left open:", c.open)
else:
    print("ok style=%d script=%d" % (c.count.get("style", 0), c.count.get("script", 0)))
)py";

TEST(ReportRoad, TheViewersReportHoldsTheSharersTablesInAPageABrowserReads)
{
    const Budget budget(270s);
    kyt_test::TempDir temp("drexkyt_report_tmp");
    ASSERT_TRUE(temp.ok());
    static const std::string suppressions = [] {
        const std::string path = ::testing::TempDir() + "drexkyt_report_lsan.supp";
        // The viewer's report view runs Qt WebEngine, whose Chromium and fontconfig keep process-wide objects.
        WriteFile(path, "leak:libdbus-1.so\nleak:libQt6WebEngineCore.so\nleak:libfontconfig.so\n");
        return path;
    }();
    RoadOptions options;
    options.viewerEnv = {"TMPDIR=" + temp.path(), "LSAN_OPTIONS=suppressions=" + suppressions};
    options.sharerEnv = {"LSAN_OPTIONS=suppressions=" + suppressions};
    // Both log at INFO, for a failure to show what each side did.
    options.sharerConfig = "{\"ShowMainWindowOnLaunch\": false, \"LoggingLevel\": 2}";
    options.viewerConfig = "{\"LoggingLevel\": 2}";
    Road road(options);
    const auto logs = [&] {
        return "\nsharer's log:\n" + road::Run("tail -n 60 " + Quote(LogFileOf(road.sharerFolder()))) +
               "\nviewer's log:\n" + road::Run("tail -n 60 " + Quote(LogFileOf(road.viewerFolder())));
    };
    ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";
    ASSERT_TRUE(road.Connect(budget).has_value()) << "no session window showing the sharer";
    Desktop& viewer = road.viewing();
    const auto session = road.SessionWindow();
    ASSERT_TRUE(session.has_value());

    // Actions (rows: Ctrl+Alt+Del, Type Clipboard, File Transfer, Remote Execution, System Info Query, Chat) > System
    // Info Query, once it is offered: it is greyed until the sharer has told that its system query is there.
    Menus menus(viewer, budget);
    ASSERT_TRUE(menus.WaitForBar(*session, 4));
    std::optional<TopLevel> actions;
    std::vector<Row> rows;
    ASSERT_TRUE(WaitFor(budget.Deadline(60s), [&] {
        actions = menus.Open(1);
        if (!actions)
            return false;
        rows = menus.Read(*actions);
        if (rows.size() == 6 && !rows[4].greyed)
            return true;
        menus.CloseAll();
        return false;
    }, 1s)) << "System Info Query was not offered: " << Describe(rows) << logs();
    menus.Choose(*actions, rows[4]);
    std::optional<TopLevel> report = viewer.WaitForWindow("Remote System Report", budget.Deadline(15s));
    ASSERT_TRUE(report.has_value()) << "the system report window did not open";
    EXPECT_EQ(report->name, "Drex Kyt Remote System Report");
    // The window can be mapped before it takes the height of its content: its place is read again until it stays
    // and the bottom bar's colour fills the window's last rows.
    std::optional<TopLevel> placed;
    ASSERT_TRUE(WaitFor(budget.Deadline(30s), [&] {
        const auto now = viewer.Refresh(*report);
        const bool same = now && placed && now->x == placed->x && now->y == placed->y &&
                          now->width == placed->width && now->height == placed->height;
        placed = now;
        return same && Near(viewer.PixelAt(now->x + 4, now->y + now->height - 4), 0x798A9B, 16) &&
               Near(viewer.PixelAt(now->x + 4, now->y + now->height - 40), 0x798A9B, 16);
    }, 250ms)) << "the report window did not settle: " << (placed ? placed->height : -1);
    ASSERT_TRUE(placed.has_value());
    report = placed;

    // The status line (right of the spinner in the bottom bar) shows white text while the tables load (for a
    // second at least) and is empty once they are listed; a failure shows the error text beside the red error sign.
    const int barTop = report->y + report->height - 44;
    auto statusWhite = [&] { return WhitePixels(viewer, report->x + 10, barTop + 8, 220, 28); };
    auto errorSign = [&] {
        int red = 0;
        for (int j = 12; j < 32; ++j)
            for (int i = 10; i < 30; ++i) {
                const uint32_t p = viewer.PixelAt(report->x + i, barTop + j);
                red += ((p >> 16) & 0xFF) > 160 && ((p >> 8) & 0xFF) < 100 && (p & 0xFF) < 100;
            }
        return red > 20;
    };
    // Empty on two reads in a row: not a status label that has yet to paint.
    int empty = 0;
    ASSERT_TRUE(WaitFor(budget.Deadline(90s), [&] {
        empty = statusWhite() == 0 ? empty + 1 : 0;
        return empty >= 2 || errorSign();
    })) << "the table list never finished loading" << logs();
    ASSERT_FALSE(errorSign()) << "listing the tables failed" << logs();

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
    ASSERT_TRUE(view.has_value()) << "no report view; status white pixels: " << statusWhite() << logs();
    EXPECT_EQ(view->name, "Drex Kyt Road report");
    const std::string file = temp.Path("Road report.html");
    ASSERT_TRUE(fs::exists(file)) << "the report is not in the viewer's temporary folder";
    const std::string page = ReadFile(file);
    EXPECT_EQ(page.rfind("<!DOCTYPE html><html lang=\"en\"><head>", 0), 0u);
    EXPECT_EQ(page.substr(page.size() - std::string("</script></body></html>").size()), "</script></body></html>");

    // Python's HTML parser, which reads a script's or style's text up to its end tag as browsers do, finds every
    // element closed where it was opened: the head template's style, Bootstrap's two, jQuery's script,
    // Bootstrap's and the page's own. (libxml2's HTML 4 parser takes the markup in jQuery's strings for tags.)
    EXPECT_EQ(road::Run("python3 -c " + Quote(kStructure) + " " + Quote(file)), "ok style=3 script=3\n");
    // libxml2 reads the tables and the data. Nothing is loaded by address; the packaged scripts are inside.
    const auto xpath = [&](const std::string& path) {
        std::string out = road::Run("xmllint --html --xpath " + Quote("string(" + path + ")") + " " + Quote(file));
        if (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    };
    EXPECT_EQ(xpath("count(//*[@src or @href])"), "0");
    EXPECT_EQ(xpath("count(//script[contains(., \"jQuery v3\")])"), "1");
    EXPECT_EQ(xpath("count(//style[contains(., \"Bootstrap v3\")])"), "2");
    // The tables as HTML: the two panels, in the tool's order, with a header row and one row of values each.
    EXPECT_EQ(xpath("count(//div[@id=\"dataTable\"]//table)"), "2");
    EXPECT_EQ(xpath("(//h4)[1]"), "os_version");
    EXPECT_EQ(xpath("(//h4)[2]"), "system_info");
    EXPECT_EQ(xpath("//title"), "Road report");
    EXPECT_EQ(xpath("//h1"), "Road report");
    // The value under a column of the table, by the column's name.
    const auto cell = [&](int table, const std::string& column) {
        const std::string t = "(//div[@id=\"dataTable\"]//table)[" + std::to_string(table) + "]";
        return xpath(t + "//tbody/tr[1]/td[count(" + t + "//th[.=\"" + column + "\"]/preceding-sibling::th) + 1]");
    };
    const std::string script = road::Run("xmllint --html --xpath 'string((//script)[last()])' " + Quote(file));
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
    EXPECT_EQ(cell(1, "name"), osName);
    EXPECT_EQ(cell(2, "hostname"), std::string(host));
    EXPECT_EQ(xpath("count((//div[@id=\"dataTable\"]//table)[2]//tbody/tr)"), "1");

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
