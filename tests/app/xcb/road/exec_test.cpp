// Remote execution on the user's road: from the session window's Actions > Remote Execution menu the viewer types a
// command and a shell script into the exec form; they run on the sharer, and their output and exit code appear in
// the details window of the execution's row, read back by selecting and copying them (xclip reads the viewer's
// clipboard). The task types the sharer offers are enabled, the others greyed. With file transfer, exec and chat
// switched off in the sharer's settings, the viewer's matching commands are greyed and its Access Control menu shows
// those three unchecked and greyed.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "menu_reader.h" // Xlib last: it defines Bool, None, ...

#include <X11/keysym.h>

namespace {

using namespace road;

enum Bar { kSession = 0, kActions = 1 };
// Rows of the Actions menu: Ctrl+Alt+Del, Type Clipboard Contents, File Transfer >, Remote Execution >, System
// Information, Chat.
enum ActionRow { kFileTransferRow = 2, kExecRow = 3, kSystemInfoRow = 4, kChatRow = 5 };
// Rows of Remote Execution, in the task types' menu order, then Show Activity.
enum ExecRow { kRun, kCommand, kProcess, kBatch, kShell, kPowerShell, kAppleScript, kSondr, kShowActivity };

// The exec sessions window's rows (60 high, at the viewer's 96 DPI): the details button sits 56 pixels into the
// 100 wide button column at the right end (the scroll bar shows only when the rows do not fit).
std::pair<int, int> DetailsButton(const TopLevel& sessions, int row)
{
    return {sessions.x + sessions.width - 100 + 56, sessions.y + 60 * row + 30};
}

// The text a box shows, copied out of it the way a user does: a click into it, Ctrl+A, Ctrl+C.
std::string CopyOut(Desktop& viewer, int x, int y, const Budget& budget)
{
    SetClipboard(viewer.name(), "-");
    viewer.Click(x, y);
    std::this_thread::sleep_for(200ms);
    viewer.Chord({XK_Control_L, XK_a});
    viewer.Chord({XK_Control_L, XK_c});
    std::string text;
    WaitFor(budget.Deadline(10s), [&] { return (text = ReadClipboard(viewer.name())) != "-" && !text.empty(); });
    std::string clean;
    for (char c : text)
        if (c != '\r')
            clean += c;
    while (!clean.empty() && (clean.back() == '\n' || clean.back() == ' '))
        clean.pop_back();
    return clean;
}

// The details window of a row: its exit code and output (trailing line ends dropped), read once the execution
// ended; it is closed with Done.
struct Details {
    std::string exitCode;
    std::string output;
};

std::optional<Details> ReadDetails(Desktop& viewer, const TopLevel& sessions, int row, const Budget& budget)
{
    std::optional<Details> result;
    // Layout of the 300 x 380 window: the exit code box at x 106-167, y 226-246 (right of its label), the output box
    // from y 258 to the button bar's 10-pixel margin, Done at the right end of the 44-pixel bar.
    WaitFor(
        budget.Deadline(60s),
        [&] {
            const std::set<Window> known = WindowSet(viewer);
            const auto [bx, by] = DetailsButton(sessions, row);
            viewer.Click(bx, by);
            const auto details = WaitForNewWindow(viewer, known, "Execution Session", budget.Deadline(15s));
            if (!details || details->name.find("Sessions") != std::string::npos)
                return false;
            std::this_thread::sleep_for(500ms);
            Details d;
            d.exitCode = CopyOut(viewer, details->x + 136, details->y + 236, budget);
            d.output = CopyOut(viewer, details->x + 150, details->y + 290, budget);
            viewer.Click(details->x + details->width - 4 - 48, details->y + details->height - 22);
            WaitFor(budget.Deadline(10s),
                    [&] { return !viewer.Find([&](const TopLevel& t) { return t.window == details->window; }); });
            // Until its exit code came the execution still ran: look again.
            if (d.exitCode.empty() || d.exitCode.find_first_not_of("0123456789") != std::string::npos)
                return false;
            result = d;
            return true;
        },
        1s);
    return result;
}

// Opens Actions > Remote Execution and returns its rows (the popup stays open).
std::optional<std::pair<TopLevel, std::vector<Row>>> ExecMenu(Menus& menus)
{
    const auto actions = menus.Open(kActions);
    if (!actions)
        return std::nullopt;
    const std::vector<Row> rows = menus.Read(*actions);
    if (rows.size() != 6)
        return std::nullopt;
    const auto exec = menus.Hover(*actions, rows[kExecRow]);
    if (!exec)
        return std::nullopt;
    return std::make_pair(*exec, menus.Read(*exec));
}

TEST(ExecRoad, ACommandAndAScriptRunOnTheSharerAndTheirOutputAndExitCodeShowInTheDetails)
{
    const Budget budget(285s);
    // The viewer's temporary folder, where the form's default log files go, is the test's own.
    kyt_test::TempDir temp("drexkyt_exec");
    RoadOptions options;
    options.viewerEnv = {"TMPDIR=" + temp.path()};
    Road road(options);
    ASSERT_TRUE(road.ok()) << "the sharer did not start";
    ASSERT_TRUE(road.Connect(budget).has_value()) << "the session window never showed the shared desktop";
    const auto session = road.SessionWindow();
    ASSERT_TRUE(session.has_value());
    Desktop& viewer = road.viewing();
    Menus menus(viewer, budget);
    ASSERT_TRUE(menus.WaitForBar(*session, 4));

    // The task types this sharer offers: Run, Command, Process, Batch and Shell; PowerShell where pwsh is
    // installed; never AppleScript; the system query (its helper is built beside the application). Show Activity
    // always.
    const bool pwsh = !road::Run("command -v pwsh").empty();
    std::optional<std::pair<TopLevel, std::vector<Row>>> exec;
    ASSERT_TRUE(WaitFor(
        budget.Deadline(30s),
        [&] {
            exec = ExecMenu(menus);
            if (exec && exec->second.size() == 9 && !exec->second[kRun].greyed)
                return true;
            menus.CloseAll();
            return false;
        },
        1s))
        << "the Remote Execution menu never offered the sharer's task types";
    std::string expected = "enabled enabled enabled enabled enabled ";
    expected += pwsh ? "enabled " : "greyed ";
    expected += "greyed enabled enabled ";
    EXPECT_EQ(Describe(exec->second), expected);

    // Command: the form opens with its box focused; the typed line and Return start it.
    std::set<Window> known = WindowSet(viewer);
    menus.Choose(exec->first, exec->second[kCommand]);
    const auto form = WaitForNewWindow(viewer, known, "Remote Execution", budget.Deadline(20s));
    ASSERT_TRUE(form.has_value()) << "the Command form did not open";
    std::this_thread::sleep_for(500ms);
    viewer.Type("uname -a");
    viewer.Key(XK_Return);
    const auto sessions = viewer.WaitForWindow("Execution Sessions", budget.Deadline(30s));
    ASSERT_TRUE(sessions.has_value()) << "the execution sessions window did not show itself";
    const std::string uname = road::Run("uname -a");
    auto details = ReadDetails(viewer, *sessions, 0, budget);
    ASSERT_TRUE(details.has_value()) << "the details of the command never showed its exit code";
    EXPECT_EQ(details->exitCode, "0");
    EXPECT_EQ(details->output + "\n", uname);

    // Shell Script: typed into the script box line by line, started with the Execute button (Return is a new line
    // there), at the bar's right end left of Cancel in the 480 x 462 form.
    exec = ExecMenu(menus);
    ASSERT_TRUE(exec && exec->second.size() == 9);
    known = WindowSet(viewer);
    menus.Choose(exec->first, exec->second[kShell]);
    const auto script = WaitForNewWindow(viewer, known, "Remote Execution", budget.Deadline(20s));
    ASSERT_TRUE(script.has_value()) << "the Shell Script form did not open";
    std::this_thread::sleep_for(500ms);
    viewer.Type("name=sharer");
    viewer.Key(XK_Return);
    viewer.Type("echo \"script on the $name\" >&2");
    viewer.Key(XK_Return);
    viewer.Type("exit 7");
    viewer.Click(script->x + script->width - 12 - 96 - 2 - 12 - 48, script->y + script->height - 24);
    EXPECT_TRUE(WaitFor(budget.Deadline(20s), [&] {
        return !viewer.Find([&](const TopLevel& t) { return t.window == script->window; });
    })) << "Execute did not start the script";
    details = ReadDetails(viewer, *sessions, 1, budget);
    ASSERT_TRUE(details.has_value()) << "the details of the script never showed its exit code";
    EXPECT_EQ(details->exitCode, "7");
    EXPECT_EQ(details->output, "script on the sharer");

    // Both forms saved the output to a file on the viewer's side as well (their option is on by default).
    std::multiset<std::string> saved;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temp.path()))
        if (entry.is_regular_file() && entry.path().filename().string().rfind("out", 0) == 0)
            saved.insert(ReadFile(entry.path().string()));
    EXPECT_EQ(saved, (std::multiset<std::string>{uname, "script on the sharer\n"}));
}

TEST(ExecRoad, AccessSwitchedOffOnTheSharerGreysChatFileTransferAndExecOnTheViewer)
{
    const Budget budget(240s);
    RoadOptions options;
    options.sharerConfig =
        R"({"ShowMainWindowOnLaunch": false, "AccessControl": {"FileTransfer": 4, "Exec": 4, "Chat": 4}})";
    Road road(options);
    ASSERT_TRUE(road.ok()) << "the sharer did not start";
    ASSERT_TRUE(road.Connect(budget).has_value()) << "the session window never showed the shared desktop";
    const auto session = road.SessionWindow();
    ASSERT_TRUE(session.has_value());
    Desktop& viewer = road.viewing();
    Menus menus(viewer, budget);
    ASSERT_TRUE(menus.WaitForBar(*session, 4));

    // Session > Access Control: Viewing, Interact and Clipboard on; File Transfer, Exec and Chat off and greyed
    // (not requestable).
    const auto sessionMenu = menus.Open(kSession);
    ASSERT_TRUE(sessionMenu.has_value());
    const std::vector<Row> sessionRows = menus.Read(*sessionMenu);
    ASSERT_EQ(sessionRows.size(), 7u) << Describe(sessionRows);
    const auto access = menus.Hover(*sessionMenu, sessionRows[1]);
    ASSERT_TRUE(access.has_value()) << "the Access Control submenu did not open";
    std::vector<Row> rows;
    ASSERT_TRUE(WaitFor(budget.Deadline(20s), [&] {
        rows = menus.Read(*access);
        return rows.size() == 6 && rows[0].checked;
    })) << Describe(rows);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(rows[i].checked) << i << ": " << Describe(rows);
    for (int i = 3; i < 6; ++i) {
        EXPECT_FALSE(rows[i].checked) << i << ": " << Describe(rows);
        EXPECT_TRUE(rows[i].greyed) << i << ": " << Describe(rows);
    }
    menus.CloseAll();

    // Actions: Chat and System Information greyed; File Transfer's two items greyed; every task type greyed while
    // Show Activity stays.
    const auto actions = menus.Open(kActions);
    ASSERT_TRUE(actions.has_value());
    rows = menus.Read(*actions);
    ASSERT_EQ(rows.size(), 6u) << Describe(rows);
    EXPECT_TRUE(rows[kSystemInfoRow].greyed) << Describe(rows);
    EXPECT_TRUE(rows[kChatRow].greyed) << Describe(rows);
    const auto transfer = menus.Hover(*actions, rows[kFileTransferRow]);
    ASSERT_TRUE(transfer.has_value()) << "the File Transfer submenu did not open";
    EXPECT_EQ(Describe(menus.Read(*transfer)), "greyed greyed ");
    const auto exec = menus.Hover(*actions, rows[kExecRow]);
    ASSERT_TRUE(exec.has_value()) << "the Remote Execution submenu did not open";
    EXPECT_EQ(Describe(menus.Read(*exec)), "greyed greyed greyed greyed greyed greyed greyed greyed enabled ");
    menus.CloseAll();
}

} // namespace
