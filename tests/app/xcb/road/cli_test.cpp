// The command line as a user meets it: help, version and mistakes print and end without a window; the sub-commands
// "import-server-config" and "restart" do their work and say with their exit code how it went; a start that cannot
// run (a second start, a data folder that cannot be written) says why and ends with a failure code; settings that
// cannot be written at exit are reported and keep the old file; SIGTERM ends a viewer in a session without a
// question, writing its settings; a display that goes away ends the application with exit code 1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "road.h" // Xlib last: it defines Bool, None, ...

#include <X11/keysym.h>

namespace {

using namespace road;
namespace fs = std::filesystem;

const std::vector<std::string> kSharerArgs = {"--source-host", "127.0.0.1", "--source-port", "0"};
const std::string kId = "0123abcd-0000-4000-8000-00000000abcd";

// The exit code is what these tests read: the one leak at exit that is not ours (the D-Bus library's, which Qt
// keeps to the end) must not turn it into LeakSanitizer's.
std::vector<std::string> Env()
{
    static const std::string file = [] {
        const std::string path = ::testing::TempDir() + "drexkyt_cli_lsan.supp";
        WriteFile(path, "leak:libdbus-1.so\n");
        return path;
    }();
    return {"LSAN_OPTIONS=suppressions=" + file};
}

// A folder no process of the test can write: immutable where we are root (root passes permission bits), read-only
// bits otherwise. Undone at the end, so the test's folder can go.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const std::string& path) : path_(path)
    {
        ::chmod(path.c_str(), 0555);
        if (::geteuid() != 0)
            return;
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0)
            ::close(fd);
    }
    ~ReadOnlyFolder()
    {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0)
            ::close(fd);
        ::chmod(path_.c_str(), 0700);
    }
    // Whether a file can really not be made there (what the test relies on).
    bool ok() const
    {
        const std::string probe = path_ + "/probe";
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return true;
        ::close(fd);
        ::unlink(probe.c_str());
        return false;
    }

private:
    std::string path_;
    bool immutable_ = false;
};

// Waits for a window that is none of `before`, answers it with Return (as the user presses its default button), and
// gives its name; nothing when none came.
std::optional<std::string> AnswerNewWindow(Desktop& desktop, const std::set<Window>& before, Clock::time_point deadline)
{
    std::optional<TopLevel> box;
    WaitFor(deadline, [&] {
        box = desktop.Find([&](const TopLevel& t) { return !before.count(t.window); });
        return box.has_value();
    });
    if (!box)
        return std::nullopt;
    for (int i = 0; i < 20 && desktop.Find([&](const TopLevel& t) { return t.window == box->window; }); ++i) {
        desktop.Focus(*box);
        std::this_thread::sleep_for(300ms);
        desktop.Key(XK_Return);
        std::this_thread::sleep_for(500ms);
    }
    return box->name;
}

std::set<Window> WindowsOf(Desktop& desktop)
{
    std::set<Window> set;
    for (const TopLevel& t : desktop.Windows())
        set.insert(t.window);
    return set;
}

// Help, version and mistakes: printed, an exit code, and no window ever comes up.
TEST(CliRoad, HelpVersionAndMistakesPrintAndEndWithoutAWindow)
{
    const Budget budget(200s);
    Desktop desktop("1024x768x24");
    ASSERT_TRUE(desktop.ok());
    kyt_test::TempDir folder("drexkyt_cli");
    const struct {
        std::vector<std::string> args;
        int exitCode;
        bool onError; // the text is on standard error (else standard output)
        std::vector<std::string> texts;
    } cases[] = {
        {{"--help"}, 0, false, {"Usage: drexkyt", "--target-host", "import-server-config"}},
        {{"-h"}, 0, false, {"Usage: drexkyt", "--target-pass"}},
        {{"help"}, 0, false, {"Usage: drexkyt"}},
        {{"-?"}, 0, false, {"Usage: drexkyt"}},
        {{"--control-mode", "client", "--help"}, 0, false, {"Usage: drexkyt"}},
        {{"--version"}, 0, false, {"DrexKyt 20"}},
        {{"--frobnicate"}, 64, true, {"unknown option \"--frobnicate\"", "Usage: drexkyt"}},
        {{"frobnicate"}, 64, true, {"unknown command \"frobnicate\"", "Usage: drexkyt"}},
        {{"Config"}, 64, true, {"unknown command \"Config\"", "Usage: drexkyt"}},
        {{"--target-host=example"}, 64, true, {"unknown option \"--target-host=example\"", "Usage:"}},
        {{"--target-host"}, 64, true, {"needs a value", "Usage:"}},
        {{"--control-mode", "client", "stray"}, 64, true, {"unexpected argument \"stray\"", "Usage:"}},
        {{"config"}, 64, true, {"Invalid command line"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        App app(desktop.name(), folder.path(), c.args, Env());
        ASSERT_TRUE(app.ok());
        const auto code = app.Wait(budget.Left(60s));
        ASSERT_TRUE(code.has_value()) << "still running: " << app.Errors();
        EXPECT_EQ(*code, c.exitCode) << app.Output() << app.Errors();
        const std::string text = c.onError ? app.Errors() : app.Output();
        for (const std::string& t : c.texts)
            EXPECT_NE(text.find(t), std::string::npos) << "no \"" << t << "\" in: " << text;
        if (!c.onError) {
            EXPECT_EQ(app.Errors().find("drexkyt:"), std::string::npos) << app.Errors();
        }
        EXPECT_TRUE(desktop.Windows().empty()) << "a window came up";
        EXPECT_FALSE(fs::exists(folder.Path("data/DrexKyt.cfg"))) << "the application started";
    }
}

// import-server-config moves a valid identity into the system folder (exit 0) and refuses an invalid one (exit 1),
// leaving the folders as they were.
TEST(CliRoad, ImportServerConfigMovesAValidIdentityAndRefusesAnInvalidOne)
{
    const Budget budget(120s);
    Desktop desktop("1024x768x24");
    ASSERT_TRUE(desktop.ok());
    const struct {
        const char* name;
        std::string unique; // the source's .unique
        std::vector<std::string> args;
        int exitCode;
        std::string said; // on standard output for 0, else on standard error
        bool imported;
    } cases[] = {
        {"valid", kId + std::string(1, '\0'), {}, 0, "imported the server identity", true},
        {"valid, from a folder", kId + std::string(1, '\0'), {"--from", "@src"}, 0, "imported", true},
        {"invalid", "not-a-guid", {}, 1, "holds no valid server identity", false},
        {"from without a folder",
         kId + std::string(1, '\0'),
         {"--from"},
         64,
         "usage: drexkyt import-server-config",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kyt_test::TempDir folder("drexkyt_import");
        const std::string source = c.args.empty() ? folder.Path("data/server") : folder.Path("elsewhere");
        ASSERT_TRUE(WriteFile(source + "/.unique", c.unique));
        std::vector<std::string> args = {"import-server-config"};
        for (const std::string& a : c.args)
            args.push_back(a == "@src" ? source : a);
        App app(desktop.name(), folder.path(), args, Env());
        const auto code = app.Wait(budget.Left(60s));
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, c.exitCode) << app.Output() << app.Errors();
        const std::string text = c.exitCode == 0 ? app.Output() : app.Errors();
        EXPECT_NE(text.find(c.said), std::string::npos) << text;
        const std::string destination = folder.Path("system/server/.unique");
        if (c.imported) {
            EXPECT_EQ(ReadFile(destination), c.unique);
            EXPECT_FALSE(fs::exists(source + "/.unique")) << "moved, not copied";
        } else {
            EXPECT_FALSE(fs::exists(destination));
            EXPECT_EQ(ReadFile(source + "/.unique"), c.unique) << "the source stays as it was";
        }
        EXPECT_TRUE(desktop.Windows().empty());
    }
}

// "restart" starts at once when nothing runs; beside a running instance it waits for its end and then starts; an
// instance that does not end in time makes it give up with exit code 1.
TEST(CliRoad, RestartWaitsForTheRunningInstanceThenStarts)
{
    const Budget budget(240s);
    Desktop desktop("1024x768x24");
    ASSERT_TRUE(desktop.ok());
    kyt_test::TempDir folder("drexkyt_restart");
    std::vector<std::string> restartArgs = {"restart"};
    restartArgs.insert(restartArgs.end(), kSharerArgs.begin(), kSharerArgs.end());
    {
        App alone(desktop.name(), folder.path(), restartArgs, Env());
        ASSERT_TRUE(alone.ReadLineStartingWith("address ", budget.Left(90s))) << "nothing runs: it starts at once\n"
                                                                              << alone.Errors();
        alone.Signal(SIGTERM);
        EXPECT_EQ(alone.Wait(budget.Left(30s)), 0) << alone.Errors();
    }
    App first(desktop.name(), folder.path(), kSharerArgs, Env());
    ASSERT_TRUE(first.ReadLineStartingWith("address ", budget.Left(90s))) << first.Errors();
    {
        App late(desktop.name(), folder.path(), restartArgs, Env());
        const auto code = late.Wait(budget.Left(40s));
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 1) << "the instance did not end: nothing starts";
        EXPECT_NE(late.Errors().find("did not end within 10 s"), std::string::npos) << late.Errors();
        EXPECT_EQ(late.Output().find("address "), std::string::npos);
    }
    App restart(desktop.name(), folder.path(), restartArgs, Env());
    EXPECT_FALSE(restart.ReadLineStartingWith("address ", 1s)) << "started beside the running instance";
    EXPECT_FALSE(restart.Wait(0ms).has_value()) << "it waits";
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(budget.Left(30s)), 0) << first.Errors();
    EXPECT_TRUE(restart.ReadLineStartingWith("address ", budget.Left(90s))) << "did not start after the end\n"
                                                                            << restart.Errors();
}

// A plain second start over the same data folder hands over to the first and ends quietly with 0; the first keeps
// running and comes forward: its main window, hidden at launch, shows.
TEST(CliRoad, ASecondStartEndsQuietlyAndBringsTheFirstForward)
{
    const Budget budget(200s);
    Desktop desktop("1024x768x24");
    ASSERT_TRUE(desktop.ok());
    kyt_test::TempDir folder("drexkyt_second");
    ASSERT_TRUE(WriteFile(folder.Path("data/DrexKyt.cfg"), "{\"ShowMainWindowOnLaunch\": false}"));
    App first(desktop.name(), folder.path(), kSharerArgs, Env());
    ASSERT_TRUE(first.ReadLineStartingWith("address ", budget.Left(90s))) << first.Errors();
    const auto shown = [&] { return desktop.Find([](const TopLevel& t) { return t.name == "Drex Kyt"; }); };
    EXPECT_FALSE(shown().has_value()) << "the main window showed at launch";
    App second(desktop.name(), folder.path(), kSharerArgs, Env());
    const auto code = second.Wait(budget.Left(60s));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << second.Errors();
    EXPECT_EQ(second.Output().find("address "), std::string::npos) << "the second one served";
    EXPECT_FALSE(first.Wait(0ms).has_value()) << "the first one ended";
    EXPECT_TRUE(WaitFor(budget.Deadline(30s), [&] { return shown().has_value(); }))
        << "the first one's main window never came forward";
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(budget.Left(30s)), 0) << first.Errors();
}

// The display going away under a running sharer ends it at once with exit code 1 and a line that says why, not
// with a crash of the toolkit's and Xlib's exits racing each other.
TEST(CliRoad, ADisplayThatGoesAwayEndsTheApplication)
{
    const Budget budget(120s);
    kyt_test::TempDir folder("drexkyt_display_lost");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        kyt_test::Xvfb server("1024x768x24");
        ASSERT_TRUE(server.ok());
        App app(server.name(), folder.path(), kSharerArgs, Env());
        ASSERT_TRUE(app.ReadLineStartingWith("address ", budget.Left(60s))) << app.Errors();
        server.Stop();
        const auto code = app.Wait(budget.Left(30s));
        ASSERT_TRUE(code.has_value()) << "it still runs";
        EXPECT_EQ(*code, 1) << app.Errors();
        EXPECT_NE(app.Errors().find("the X display went away"), std::string::npos) << app.Errors();
    }
}

// A data folder that cannot be written ends the start with a message window, standard error and exit code 1.
TEST(CliRoad, AReadOnlyDataFolderIsReported)
{
    const Budget budget(150s);
    Desktop desktop("1024x768x24");
    ASSERT_TRUE(desktop.ok());
    kyt_test::TempDir folder("drexkyt_readonly");
    for (const bool used : {false, true}) {
        SCOPED_TRACE(used ? "used before" : "empty");
        const std::string data = folder.Path(used ? "used/data" : "empty/data");
        fs::create_directories(data);
        if (used) {
            App once(desktop.name(), folder.Path("used"), kSharerArgs, Env());
            ASSERT_TRUE(once.ReadLineStartingWith("address ", budget.Left(90s))) << once.Errors();
            once.Signal(SIGTERM);
            ASSERT_EQ(once.Wait(budget.Left(30s)), 0) << once.Errors();
        }
        ReadOnlyFolder readOnly(data);
        ASSERT_TRUE(readOnly.ok());
        App app(desktop.name(), folder.Path(used ? "used" : "empty"), kSharerArgs, Env());
        const auto box = AnswerNewWindow(desktop, {}, budget.Deadline(60s));
        EXPECT_TRUE(box.has_value()) << "no message window";
        const auto code = app.Wait(budget.Left(30s));
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 1);
        EXPECT_NE(app.Errors().find("The data folder " + data + " cannot be"), std::string::npos) << app.Errors();
        EXPECT_EQ(app.Output().find("address "), std::string::npos) << "it served";
    }
}

// Settings that cannot be written at the end: the old file stays whole, the failure is told (standard error; a
// message window when the user closed the window) and the exit code is 1.
TEST(CliRoad, SettingsThatCannotBeWrittenAreReported)
{
    const Budget budget(200s);
    Desktop desktop("1024x768x24");
    ASSERT_TRUE(desktop.ok());
    for (const bool bySignal : {true, false}) {
        SCOPED_TRACE(bySignal ? "SIGTERM" : "window closed");
        kyt_test::TempDir folder("drexkyt_settings");
        const std::string config = folder.Path("data/DrexKyt.cfg");
        ASSERT_TRUE(WriteFile(config, "{\"TargetId\": \"kept.example\"}"));
        App app(desktop.name(), folder.path(), kSharerArgs, Env());
        ASSERT_TRUE(app.ReadLineStartingWith("address ", budget.Left(90s))) << app.Errors();
        std::optional<TopLevel> main;
        WaitFor(budget.Deadline(30s), [&] {
            main = desktop.FindNamed("Drex Kyt");
            return main.has_value();
        });
        ASSERT_TRUE(main.has_value());
        const std::string old = ReadFile(config);
        ASSERT_NE(old.find("kept.example"), std::string::npos);
        ReadOnlyFolder readOnly(folder.Path("data"));
        ASSERT_TRUE(readOnly.ok());
        if (bySignal) {
            app.Signal(SIGTERM);
        } else {
            // The close button of the window's frame: WM_DELETE_WINDOW, as a window manager sends it.
            desktop.Close(*main);
            std::set<Window> before = {main->window};
            EXPECT_TRUE(AnswerNewWindow(desktop, before, budget.Deadline(60s)).has_value()) << "no message window";
        }
        const auto code = app.Wait(budget.Left(40s));
        ASSERT_TRUE(code.has_value()) << "still running";
        EXPECT_EQ(*code, 1);
        EXPECT_NE(app.Errors().find("The settings could not be written to " + config), std::string::npos)
            << app.Errors();
        EXPECT_EQ(ReadFile(config), old) << "the old file is kept whole";
    }
}

// Ending a viewer with an open session: SIGTERM without a question, the window's close after one; both end with 0
// and write the settings.
class SignalRoad : public ::testing::TestWithParam<bool> {};

TEST_P(SignalRoad, SigtermEndsAViewerInASessionWithoutAQuestion)
{
    const Budget budget(270s);
    RoadOptions options;
    options.windowManager = GetParam();
    options.viewerEnv = Env();
    Road road(options);
    ASSERT_TRUE(road.ok());
    ASSERT_TRUE(road.Connect(budget).has_value()) << "no session";
    const std::string config = road.viewerFolder() + "/data/DrexKyt.cfg";
    std::remove(config.c_str());
    const std::set<Window> before = WindowsOf(road.viewing());
    road.viewer()->Signal(SIGTERM);
    std::vector<std::string> appeared;
    const bool ended = WaitFor(
        budget.Deadline(30s),
        [&] {
            for (const TopLevel& t : road.viewing().Windows())
                if (!before.count(t.window))
                    appeared.push_back(t.name);
            return road.viewer()->Wait(0ms).has_value();
        },
        50ms);
    ASSERT_TRUE(ended) << "the viewer still runs";
    EXPECT_EQ(road.viewer()->Wait(0ms), 0) << road.viewer()->Errors();
    EXPECT_TRUE(appeared.empty()) << "a window came up: " << appeared.front();
    EXPECT_TRUE(fs::exists(config)) << "the settings were not written";
    EXPECT_FALSE(road.sharer().Wait(0ms).has_value()) << "the sharer ended too";
}

// Closing the viewer's main window during a session asks once; OK ends the application with 0 and its settings.
TEST_P(SignalRoad, ClosingTheMainWindowInASessionAsksOnce)
{
    const Budget budget(270s);
    RoadOptions options;
    options.windowManager = GetParam();
    options.viewerEnv = Env();
    Road road(options);
    ASSERT_TRUE(road.ok());
    ASSERT_TRUE(road.Connect(budget).has_value()) << "no session";
    const auto main = road.viewing().Find([](const TopLevel& t) { return t.name == "Drex Kyt"; });
    ASSERT_TRUE(main.has_value());
    std::set<Window> seen = WindowsOf(road.viewing());
    road.viewing().Close(*main);
    int questions = 0;
    while (!road.viewer()->Wait(0ms).has_value() && questions < 3) {
        std::optional<TopLevel> box;
        WaitFor(budget.Deadline(30s), [&] {
            box = road.viewing().Find([&](const TopLevel& t) { return !seen.count(t.window); });
            return box.has_value() || road.viewer()->Wait(0ms).has_value();
        });
        if (!box)
            break;
        ++questions;
        seen.insert(box->window);
        for (int i = 0; i < 20 && road.viewing().Find([&](const TopLevel& t) { return t.window == box->window; });
             ++i) {
            road.viewing().Focus(*box);
            std::this_thread::sleep_for(300ms);
            road.viewing().Key(XK_Return);
            std::this_thread::sleep_for(500ms);
        }
    }
    EXPECT_EQ(questions, 1);
    EXPECT_EQ(road.viewer()->Wait(budget.Left(30s)), 0) << road.viewer()->Errors();
    EXPECT_TRUE(fs::exists(road.viewerFolder() + "/data/DrexKyt.cfg"));
}

INSTANTIATE_TEST_SUITE_P(WindowManager, SignalRoad, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "openbox" : "none"; });

} // namespace

// A start that names a target beside a running viewer (same data folder) hands its command line over and ends with
// 0 at once; the running viewer connects to that target, and its session window shows the sharer's desktop.
TEST(CliRoad, ASecondStartWithATargetConnectsInTheRunningViewer)
{
    const Budget budget(240s);
    Road road;
    ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";
    const auto main = road.StartViewer(budget);
    ASSERT_TRUE(main.has_value()) << "the viewer's main window never came up";
    App second(road.viewing().name(), road.viewerFolder(), {"--target-host", road.target()}, Env());
    ASSERT_TRUE(second.ok());
    const auto code = second.Wait(budget.Left(60s));
    ASSERT_TRUE(code.has_value()) << "the second start did not end: " << second.Errors();
    EXPECT_EQ(*code, 0) << second.Errors();
    const auto session = road.AwaitLogIn(budget);
    ASSERT_TRUE(session.has_value()) << "the running viewer never opened the session\n" << road.viewer()->Errors();
    std::optional<std::pair<int, int>> picture;
    EXPECT_TRUE(WaitFor(budget.Deadline(60s), [&] {
        picture = FindPicture(road.viewing(), 800, 600);
        if (!picture)
            road.scene().Paint();
        return picture.has_value();
    })) << "the sharer's desktop never showed in the session window";
    EXPECT_FALSE(road.viewer()->Wait(0ms).has_value()) << "the running viewer ended";
}
