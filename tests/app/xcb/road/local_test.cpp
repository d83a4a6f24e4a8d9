// Local files and processes on the user's road: values given on the command line serve the run and never reach
// DrexKyt.cfg (the next start listens where the file says); a password read from a file or standard input is one a
// viewer logs in with; a FIFO or a deeply nested document in DrexKyt.cfg is refused with a message and an exit
// instead of a hang or a crash; a /tmp/drex-<uid> that another account made first does not stop the sharer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "road.h" // Xlib last: it defines Bool, None, ...

#include <X11/keysym.h>

namespace {

using namespace road;
namespace fs = std::filesystem;

// The exit code is read here: the one leak at exit that is not ours (the D-Bus library's, which Qt keeps to the
// end) must not turn it into LeakSanitizer's.
std::vector<std::string> Env()
{
    static const std::string file = [] {
        const std::string path = ::testing::TempDir() + "drexkyt_local_lsan.supp";
        WriteFile(path, "leak:libdbus-1.so\n");
        return path;
    }();
    return {"LSAN_OPTIONS=suppressions=" + file};
}

// A TCP port on 127.0.0.1 that nothing listens on just now.
int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// The port of the sharer's first "address A port P password W" line; 0 when none came.
int ListeningPort(App& app, std::chrono::milliseconds wait)
{
    const auto line = app.ReadLineStartingWith("address ", wait);
    char host[256] = {}, password[256] = {};
    int port = 0;
    if (!line || std::sscanf(line->c_str(), "address %255s port %d password %255s", host, &port, password) != 3)
        return 0;
    return port;
}

// Waits for a new window, answers it with Return (its default button) until it goes; its name, nothing when none came.
std::optional<std::string> AnswerNewWindow(Desktop& desktop, Clock::time_point deadline)
{
    std::optional<TopLevel> box;
    WaitFor(deadline, [&] {
        box = desktop.Find([](const TopLevel&) { return true; });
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

// A start with --source-host and --source-port listens there, but DrexKyt.cfg keeps its own address: the next start
// without them listens on the configured port.
TEST(LocalRoad, CommandLineAddressIsForTheRunOnly)
{
    const Budget budget(200s);
    Desktop desktop("1024x768x24");
    ASSERT_TRUE(desktop.ok());
    kyt_test::TempDir folder("drexkyt_local_port");
    const int configured = FreePort();
    ASSERT_GT(configured, 0);
    const std::string config = folder.Path("data/DrexKyt.cfg");
    ASSERT_TRUE(WriteFile(config, "{\"ShowMainWindowOnLaunch\": false, \"SourceHost\": \"127.0.0.1\", \"SourcePort\": " +
                                      std::to_string(configured) + "}\n"));
    {
        App first(desktop.name(), folder.path(),
                  {"--source-host", "127.0.0.1", "--source-port", "0", "--max-fps", "12"}, Env());
        const int port = ListeningPort(first, budget.Left(90s));
        ASSERT_GT(port, 0) << first.Errors();
        EXPECT_NE(port, configured) << "the command line's port 0 was not used";
        first.Signal(SIGTERM);
        ASSERT_EQ(first.Wait(budget.Left(30s)), 0) << first.Errors();
    }
    const nlohmann::json written = nlohmann::json::parse(ReadFile(config), nullptr, false);
    ASSERT_TRUE(written.is_object()) << ReadFile(config);
    EXPECT_EQ(written.value("SourcePort", -1), configured) << written.dump();
    EXPECT_EQ(written.value("SourceHost", ""), "127.0.0.1") << written.dump();
    EXPECT_FALSE(written.contains("MaxFrameRate")) << written.dump();

    App second(desktop.name(), folder.path(), {}, Env());
    EXPECT_EQ(ListeningPort(second, budget.Left(90s)), configured) << second.Errors();
    second.Signal(SIGTERM);
    EXPECT_EQ(second.Wait(budget.Left(30s)), 0) << second.Errors();
}

// The sharer's password from the first line of a file, or from standard input with "-": a viewer logs in with it,
// and it is written nowhere.
class PasswordRoad : public ::testing::TestWithParam<bool> {};

TEST_P(PasswordRoad, AViewerLogsInWithThePasswordTheSharerRead)
{
    const bool standardInput = GetParam();
    const Budget budget(280s);
    const std::string password = standardInput ? "Stdin-Pass-4711" : "File-Pass-0815";
    kyt_test::TempDir secrets("drexkyt_local_pass");
    const std::string file = secrets.Path("password.txt");
    ASSERT_TRUE(WriteFile(file, password + "\nthe second line is not the password\n"));
    RoadOptions options;
    options.sharerArgs.insert(options.sharerArgs.end(), {"--source-pass-file", standardInput ? "-" : file});
    if (standardInput)
        options.sharerLaunch.input = password + "\n";
    Road road(options);
    ASSERT_TRUE(road.ok()) << "the sharer did not start: " << road.sharer().Errors();
    const auto picture = road.Connect(budget, password);
    ASSERT_TRUE(picture.has_value()) << "the viewer did not get in with the password the sharer read";
    road.sharer().Signal(SIGTERM);
    EXPECT_TRUE(road.sharer().Wait(budget.Left(30s)).has_value());
    const std::string config = ReadFile(road.sharerFolder() + "/data/DrexKyt.cfg");
    EXPECT_EQ(config.find(password), std::string::npos) << config;
}

INSTANTIATE_TEST_SUITE_P(From, PasswordRoad, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "standardInput" : "file"; });

// A password file that cannot serve ends the start at once with the reason and a failure code.
TEST(LocalRoad, AnUnusablePasswordFileIsReported)
{
    const Budget budget(60s);
    kyt_test::TempDir folder("drexkyt_local_nopass");
    ASSERT_TRUE(WriteFile(folder.Path("empty.txt"), ""));
    for (const std::string& file : {folder.Path("missing.txt"), folder.Path("empty.txt")}) {
        SCOPED_TRACE(file);
        App app("", folder.path(), {"--source-pass-file", file}, Env());
        const auto code = app.Wait(budget.Left(30s));
        ASSERT_TRUE(code.has_value()) << "it did not end";
        EXPECT_EQ(*code, 1);
        EXPECT_NE(app.Errors().find("cannot read the password of \"--source-pass-file\" from \"" + file + "\""),
                  std::string::npos)
            << app.Errors();
    }
}

// A FIFO named DrexKyt.cfg (a blocking open would wait for a writer for ever) and a document nested 100,000 deep (a
// recursive copy would overflow the stack) end the start with a message window, the reason on standard error and
// exit code 1; the file stays as it was.
TEST(LocalRoad, AFifoOrADeepSettingsFileIsRefused)
{
    const Budget budget(240s);
    Desktop desktop("1024x768x24");
    ASSERT_TRUE(desktop.ok());
    const std::string deep = "{\"ShowMainWindowOnLaunch\": false, \"x\": " + std::string(100000, '[') +
                             std::string(100000, ']') + "}\n";
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "deep");
        kyt_test::TempDir folder("drexkyt_local_cfg");
        const std::string config = folder.Path("data/DrexKyt.cfg");
        fs::create_directories(folder.Path("data"));
        if (fifo)
            ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
        else
            ASSERT_TRUE(WriteFile(config, deep));
        App app(desktop.name(), folder.path(), {"--source-host", "127.0.0.1", "--source-port", "0"}, Env());
        const auto box = AnswerNewWindow(desktop, budget.Deadline(60s));
        EXPECT_TRUE(box.has_value()) << "no message window";
        const auto code = app.Wait(budget.Left(30s));
        ASSERT_TRUE(code.has_value()) << "the start did not end: " << app.Errors();
        EXPECT_EQ(*code, 1) << app.Errors();
        const std::string reason = fifo ? "it is not a regular file" : "deeper than 64 levels";
        EXPECT_NE(app.Errors().find("The settings file " + config), std::string::npos) << app.Errors();
        EXPECT_NE(app.Errors().find(reason), std::string::npos) << app.Errors();
        EXPECT_EQ(app.Output().find("address "), std::string::npos) << "it served";
        struct stat st {};
        ASSERT_EQ(::lstat(config.c_str(), &st), 0);
        if (fifo)
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
        else
            EXPECT_EQ(ReadFile(config), deep);
    }
}

// Without $XDG_RUNTIME_DIR, another account's /tmp/drex-<uid> (made first, open to all) stands where the sharer
// would once have put its IPC sockets. The sharer runs in a mount namespace of its own where that folder is another
// account's, so that nothing else on the machine sees it: it starts, a viewer connects, the clipboard channel
// works both ways and nothing lands in the other account's folder.
TEST(LocalRoad, AnotherAccountsTmpFolderDoesNotStopTheSharer)
{
    const Budget budget(280s);
    struct passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root (a folder of another account and a mount namespace)";
    if (std::system("unshare -m true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no mount namespace can be made here";
    const std::string shared = "/tmp/drex-" + std::to_string(::geteuid());
    if (::mkdir(shared.c_str(), 0700) != 0 && errno != EEXIST)
        GTEST_SKIP() << shared << " cannot be made";
    kyt_test::TempDir folder("drexkyt_local_ipc");
    const std::string hostile = folder.Path("hostile");
    ASSERT_EQ(::mkdir(hostile.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(hostile.c_str(), 0777), 0);
    ASSERT_EQ(::chown(hostile.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

    RoadOptions options;
    options.sharerEnv = {"XDG_RUNTIME_DIR="};
    options.sharerLaunch.prefix = {"unshare", "-m", "--", "sh", "-c",
                                   "mount --bind \"$0\" '" + shared + "' && exec \"$@\"", hostile};
    Road road(options);
    ASSERT_TRUE(road.ok()) << "the sharer did not start: " << road.sharer().Errors();
    const auto picture = road.Connect(budget);
    ASSERT_TRUE(picture.has_value()) << "the session window never showed the shared desktop";

    const std::string viewer = road.viewing().name(), sharer = road.shared().name();
    const std::string back = "sharer to viewer over the channels";
    ASSERT_TRUE(SetClipboard(sharer, back));
    std::string pasted;
    EXPECT_TRUE(WaitFor(budget.Deadline(60s), [&] { return (pasted = ReadClipboard(viewer)) == back; }, 300ms))
        << "the viewer's clipboard holds '" << pasted << "'";
    const std::string there = "viewer to sharer over the channels";
    ASSERT_TRUE(SetClipboard(viewer, there));
    EXPECT_TRUE(WaitFor(budget.Deadline(60s), [&] {
        road.viewing().Click(picture->first + 50, picture->second + 50);
        return WaitFor(Clock::now() + 3s, [&] { return (pasted = ReadClipboard(sharer)) == there; }, 300ms);
    }, 0ms)) << "the sharer's clipboard holds '" << pasted << "'";

    EXPECT_TRUE(fs::is_empty(hostile)) << "the sharer put something into the other account's folder";
    const std::string said = road.sharer().Output() + road.sharer().Errors();
    EXPECT_EQ(said.find("runtime folder " + shared), std::string::npos) << said;
    EXPECT_EQ(said.find("no private IPC folder"), std::string::npos) << said;
}

} // namespace
