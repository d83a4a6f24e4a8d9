// The executable's entry: sub-commands (headless, their exit codes), the order in which the start-up brings the
// services up and takes them down on each path, the instance guard, the vault's master password file, the branding
// language tables and the installed-version text.
#include <gtest/gtest.h>

#include "app/startup.h"
#include "platform/linux/singleton.h"
#include "utils/app.h"
#include "core/settings.h"
#include "shared/resource_archive.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/archive.h"
#include "utils/i18n.h"
#include "utils/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The application's folders of this test binary: a private temporary folder, set before anything asks for them.
kyt_test::TempDir g_folders("drexkyt_app_tests");
// Runs during static initialisation, right after g_folders because definitions in one source file
// initialise in order, so the paths are in the environment before main starts. The final 0 of
// setenv keeps a value that is already set, so a caller can choose the folders from outside.
[[maybe_unused]] const bool g_foldersSet = [] {
    setenv("DREX_DATA_PATH", g_folders.Path("data").c_str(), 0);
    setenv("DREX_SYSTEM_PATH", g_folders.Path("system").c_str(), 0);
    setenv("DREX_DOWNLOAD_PATH", g_folders.Path("downloads").c_str(), 0);
    return true;
}();

// True for a folder as well as a file, since it asks only whether stat succeeds. The start-up
// cases rely on that when a folder sits where the settings file goes.
bool Exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// ---- sub-commands ----

struct Args {
    // Owns the characters that argv points into, so an Args has to outlive the call it is passed
    // to, and a copy's argv would still point into the source object.
    std::vector<std::string> text;
    std::vector<char*> argv;
    explicit Args(std::initializer_list<const char*> list)
    {
        for (const char* a : list)
            text.emplace_back(a);
        // A second loop on purpose: growing the text vector moves its strings, and a short string
        // keeps its characters inside the object, so pointers taken during the first loop could
        // dangle.
        for (auto& t : text)
            argv.push_back(t.data());
        // The closing null mirrors what main receives: argv[argc] is null and argc does not count
        // it, so {"drexkyt", "config"} gives argc 2 and three pointers.
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(text.size()); }
    char** data() { return argv.data(); }
};

TEST(Subcommand, OnlyTheFirstArgumentNamesOneAndOnlyExactly)
{
    // A result of 1 means the application goes on to start, 0 that the process is finished and has
    // an exit code. In {"drexkyt", "--port", "config"} the word config is not the first argument,
    // so it is checked as the option's value and ends in a usage error, while the same word after
    // --control-mode lets the start go on.
    const struct {
        std::initializer_list<const char*> args;
        int result;
        // Compared only where result is 0; the 0 in the rows that go on is a filler.
        int exitCode;
    } cases[] = {
        {{"drexkyt"}, 1, 0},
        // Not a sub-command (they are exact): the arguments are checked as options.
        {{"drexkyt", "Config"}, 0, DREXKYT_EXIT_USAGE},
        {{"drexkyt", "--control-mode", "config"}, 1, 0},
        {{"drexkyt", "--port", "config"}, 0, DREXKYT_EXIT_USAGE},
        {{"drexkyt", "--help"}, 0, 0},
        {{"drexkyt", "--version"}, 0, 0},
        // The commands' own results become the exit code (a mistake on their command line is a usage error).
        {{"drexkyt", "config", "--help"}, 0, 0},
        {{"drexkyt", "config"}, 0, DREXKYT_EXIT_USAGE},
        {{"drexkyt", "config", "--type", "int", "X", "12abc"}, 0, DREXKYT_EXIT_FAILURE},
        {{"drexkyt", "enroll", "--help"}, 0, 0},
        {{"drexkyt", "enroll", "token"}, 0, DREXKYT_EXIT_USAGE},
        {{"drexkyt", "generate-dump"}, 0, DREXKYT_EXIT_FAILURE},
        // A folder without an identity of its own: said, and a failure; no folder at all: the usage.
        {{"drexkyt", "import-server-certificates", "/nonexistent"}, 0, DREXKYT_EXIT_FAILURE},
        {{"drexkyt", "import-server-certificates"}, 0, DREXKYT_EXIT_USAGE},
        // Nothing to import (no identity in that folder): said, and a failure.
        {{"drexkyt", "import-server-config", "--from", "/nonexistent"}, 0, DREXKYT_EXIT_FAILURE},
        {{"drexkyt", "import-server-config", "--from"}, 0, DREXKYT_EXIT_USAGE},
        // No instance runs: the application goes on at once, with the options after the command checked.
        {{"drexkyt", "restart"}, 1, 0},
        {{"drexkyt", "restart", "--control-mode", "client"}, 1, 0},
        {{"drexkyt", "restart", "--bogus"}, 0, DREXKYT_EXIT_USAGE},
    };
    for (const auto& c : cases) {
        Args args(c.args);
        // The first row has just the program name, so there is no second string to use as the
        // trace label.
        SCOPED_TRACE(args.text.size() > 1 ? args.text[1] : "(none)");
        EXPECT_EQ(DrexKyt_RunSubcommand(args.argc(), args.data()), c.result);
        // The exit code belongs to a finished process, so it is not read when the application
        // would go on.
        if (c.result == 0) {
            EXPECT_EQ(DrexKyt_GetExitCode(), c.exitCode);
        }
    }
    // An empty command line with a null argv must be accepted and counts as a normal start.
    EXPECT_EQ(DrexKyt_RunSubcommand(0, nullptr), 1);
}

// The real executable with no display at all: a sub-command never reaches the window system.
TEST(Subcommand, TheExecutableRunsThemHeadless)
{
    // The child process gets data and system folders below this one, so it finds no identity or
    // settings from the other tests. The import-server-config case depends on that to report that
    // there is no valid identity.
    kyt_test::TempDir dir("drexkyt_sub");
    ASSERT_TRUE(dir.ok());
    const struct {
        const char* command;
        int exitCode;
        const char* printed;
    } cases[] = {
        {"config --list", DREXKYT_EXIT_USAGE, "Invalid command line. No operation has to be processed."},
        {"enroll --help", 0, "Usage:\t DrexKyt enroll [options]"},
        {"generate-dump", DREXKYT_EXIT_FAILURE, "the 'pid' argument was not found"},
        {"import-server-config", DREXKYT_EXIT_FAILURE, "holds no valid server identity"},
        {"--help", 0, "Usage: drexkyt"},
        {"--bogus", DREXKYT_EXIT_USAGE, "unknown option \"--bogus\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Both display variables are removed and Qt is told to use xcb, so a command that created
        // the window system would fail here. The 2>&1 merges the error stream into the pipe, which
        // lets one string hold everything the command printed.
        const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb DREX_DATA_PATH='" +
                                    dir.Path("data") + "' DREX_SYSTEM_PATH='" + dir.Path("system") + "' '" +
                                    KYT_DREXKYT + "' " + c.command + " 2>&1";
        std::string out;
        FILE* p = ::popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buffer[512];
        // Reads up to the end of the output before pclose, so the child is not cut off while it
        // still writes. Lines longer than the buffer arrive in pieces and are joined again by the
        // append.
        while (std::fgets(buffer, sizeof(buffer), p))
            out += buffer;
        const int status = ::pclose(p);
        // WEXITSTATUS has a meaning only after a normal exit, so this is checked first.
        ASSERT_TRUE(WIFEXITED(status)) << out;
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << out;
        EXPECT_NE(out.find(c.printed), std::string::npos) << out;
        // Catches a complaint about a missing display even when the exit code is the expected one.
        // It also means that none of the texts printed by these cases may contain this word.
        EXPECT_EQ(out.find("display"), std::string::npos) << out;
    }
}

// The broker certificates of a folder's identity go into its server identity, private, with the identity's id; other
// files stay behind, and a second run finds nothing left to do.
TEST(Subcommand, ImportServerCertificatesCopiesTheIdentitysCertificates)
{
    kyt_test::TempDir dir("drexkyt_certs");
    ASSERT_TRUE(dir.ok());
    namespace fs = std::filesystem;
    const fs::path folder = dir.Path("data");
    // The same vaz/example subfolders are expected again below the server folder, so the test also
    // covers that the relative path is kept.
    const fs::path realm = folder / "vaz" / "example";
    fs::create_directories(realm);
    KytUniqueId id{};
    std::snprintf(id.text, sizeof(id.text), "%s", "0a1b2c3d-0000-4000-8000-00000000abcd");
    // The identity has to be saved before the import runs, as its id decides which of the files
    // below belong to it.
    ASSERT_TRUE(KytApp_SaveUniqueId(&id, folder.c_str()));
    const std::string own = id.text;
    // Each file holds its own name as content, so the check after the import can tell a real copy
    // from an empty or swapped file. Two of the four must stay behind: one for its foreign id, one
    // for its .txt ending.
    for (const std::string& name : {own + ".crt", own + ".key", std::string("ffffffff-other.crt"), own + ".txt"})
        std::ofstream(realm / name) << name;

    const std::string text = folder.string();
    Args args({"drexkyt", "import-server-certificates", text.c_str()});
    EXPECT_EQ(DrexKyt_RunSubcommand(args.argc(), args.data()), 0);
    EXPECT_EQ(DrexKyt_GetExitCode(), 0);
    const fs::path copied = folder / "server" / "vaz" / "example";
    for (const std::string& name : {own + ".crt", own + ".key"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::exists(copied / name));
        // The mask drops everything but the nine permission bits, and the comparison is exact:
        // mode 0600, with no rights for group or others.
        EXPECT_EQ(fs::status(copied / name).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        std::ifstream in(copied / name);
        std::string content;
        std::getline(in, content);
        EXPECT_EQ(content, name);
    }
    EXPECT_FALSE(fs::exists(copied / "ffffffff-other.crt"));
    EXPECT_FALSE(fs::exists(copied / (own + ".txt")));
    KytUniqueId saved{};
    // The server folder must now hold an identity file of its own with the same id, because the
    // copied file names are built from that id.
    ASSERT_TRUE(KytApp_LoadUniqueId(&saved, (folder / "server").c_str()));
    EXPECT_EQ(std::string(saved.text), own);

    // Same folder, with the copies from the first run still in place.
    Args again({"drexkyt", "import-server-certificates", text.c_str()});
    EXPECT_EQ(DrexKyt_RunSubcommand(again.argc(), again.data()), 0);
    EXPECT_EQ(DrexKyt_GetExitCode(), 0) << "nothing left to do is no failure";
}

// ---- the instance guard ----

TEST(InstanceGuard, OneHolderAndTheRestartWaitsForItsEnd)
{
    // Set before the guard is taken; the second-instance case of the start-up test does the same
    // before it asks for the lock path.
    DrexKyt_SetInstanceScope();
    KytSingleton* guard = KytSingleton_Get();
    ASSERT_TRUE(KytSingleton_AcquireInstance(guard));
    EXPECT_TRUE(KytSingleton_AcquireInstance(guard)) << "held already by this process";
    // 0 says the guard was still held when the 200 ms ran out. A hold by this very process counts
    // too, which is what lets a single process play both sides here.
    EXPECT_EQ(KytSingleton_WaitForInstanceExit(200), 0);
    Args restart({"drexkyt", "restart"});
    // The release comes 300 ms later from another thread, because the restart below blocks this
    // one while it waits for the guard.
    std::thread releaser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        KytSingleton_Release();
    });
    EXPECT_EQ(DrexKyt_RunSubcommand(restart.argc(), restart.data()), 1) << "released within the 10 s";
    // Joined before the last check, so the release has finished when the guard is polled.
    releaser.join();
    // A timeout of 0 asks once without waiting; 1 means that nobody holds the guard.
    EXPECT_EQ(KytSingleton_WaitForInstanceExit(0), 1);
}

// ---- the start-up order ----

std::vector<std::string> g_steps;
std::pair<int, int> g_fail{-1, 0}; // step and the result it gives instead of running
// The text handed to the show error step, copied when that step is recorded, since the start-up
// state it comes from is gone once DrexKyt_Main has returned.
std::string g_shown;

// Steps that would change the whole test process (its window system, logging, process group, platform table) are
// stood in for; the others run for real.
bool StoodIn(int step)
{
    // A step listed here is recorded but its default code does not run. The show error step is
    // missing from the list because Record handles it by itself, to keep its text.
    switch (step) {
    case DrexKytStep_PlatformEntries:
    case DrexKytStep_Ui:
    case DrexKytStep_FontCache:
    case DrexKytStep_Log:
    case DrexKytStep_Job:
    case DrexKytStep_AnalyticsStart: // the telemetry service and the web site are outside services
    case DrexKytStep_UpdateCheck:
    case DrexKytStep_MainWindow:
    case DrexKytStep_Run:
    case DrexKytStep_FontCacheUninit:
    case DrexKytStep_LogShutdown:
    case DrexKytStep_UiShutdown:
        return true;
    default:
        return false;
    }
}

// One instance per step: a hook receives just the start-up state and not the step's number, so the
// number is built into the function's type.
template <int N> int Record(DrexKytStartup* s)
{
    // Recorded before the forced failure is looked at, so a failing step is still the last of the
    // bring-up names. With settings made to fail, the list reads up to "settings" and then goes on
    // with "show error".
    g_steps.emplace_back(DrexKyt_StepName(N));
    if (N == DrexKytStep_ShowError)
        g_shown = s->errorText;
    // Comes before the flags below, so a step that is made to fail does not mark its service as
    // up.
    if (g_fail.first == N)
        return g_fail.second;
    // The default step does not run for the ui and the font cache, so the flags in the start-up
    // state are set here in its place.
    if (N == DrexKytStep_Ui)
        s->ui = true;
    if (N == DrexKytStep_FontCache)
        s->fontCache = true;
    // 1 is the result that lets the start-up go on.
    if (N == DrexKytStep_ShowError || StoodIn(N))
        return 1;
    // The remaining steps run their default code against the test folders, so settings, guard and
    // vault are really brought up and taken down.
    return DrexKyt_RunDefaultStep(N, s);
}

// The fold over the comma operator expands to one call per number, 0 up to the count minus one. A
// newly added step is therefore hooked without a change here, and shows up in the recorded lists.
template <int... N> void HookAll(std::integer_sequence<int, N...>)
{
    (DrexKyt_SetStepHook(N, &Record<N>), ...);
}

class StartupOrder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The range comes from the step count, so no step can run unrecorded.
        HookAll(std::make_integer_sequence<int, DrexKytStep_Count>());
        g_steps.clear();
        g_shown.clear();
        g_fail = {-1, 0};
        // The application object is fetched just to learn the path of its settings file and
        // released at once, so that each start-up under test begins without this reference.
        KytApp* app = KytApp_Get();
        config_ = KytApp_GetConfigFile(app);
        KytApp_Release();
        std::remove(config_.c_str());
    }
    void TearDown() override
    {
        // The hooks are not tied to the fixture's lifetime; a null hook takes the recorder out
        // again for whatever test runs next.
        for (int i = 0; i < DrexKytStep_Count; ++i)
            DrexKyt_SetStepHook(i, nullptr);
        std::remove(config_.c_str());
    }
    std::string config_;
};

// The common beginning of each path, up to the step where the settings object is made.
const std::vector<std::string> kUpToSettings = {"subcommand", "platform entries", "ui",      "font cache",
                                                "app",        "singleton",        "settings"};
// The common beginning of the paths that get as far as asking whether another instance runs. The
// network and everything after it belong to the first instance alone.
const std::vector<std::string> kBeforeInstance = {"subcommand",
                                                  "platform entries",
                                                  "ui",
                                                  "font cache",
                                                  "app",
                                                  "singleton",
                                                  "settings",
                                                  "i18n",
                                                  "log",
                                                  "elevation",
                                                  "crash reporter",
                                                  "automation",
                                                  "credential vault",
                                                  "resources",
                                                  "branding",
                                                  "single instance"};

// Takes the first list by value, so the shared constants stay unchanged while the copy grows.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(StartupOrder, EachPathBringsUpAndTakesDownInItsOrder)
{
    // The complete run. After "run", the settings are written before they are freed, and the log
    // and the ui go last. The order differs from the early exits below: here the vault is released
    // before the app, there after the i18n tables.
    const std::vector<std::string> full = Join(kBeforeInstance, {"network",
                                                                 "analytics start",
                                                                 "update check",
                                                                 "installed version",
                                                                 "job",
                                                                 "main window",
                                                                 "run",
                                                                 "automation free",
                                                                 "settings write",
                                                                 "settings free",
                                                                 "resources release",
                                                                 "network cleanup",
                                                                 "singleton release",
                                                                 "credential vault release",
                                                                 "app release",
                                                                 "i18n release",
                                                                 "font cache uninit",
                                                                 "analytics stop",
                                                                 "log shutdown",
                                                                 "ui shutdown"});
    const struct {
        // The fields without a default must be given in each row; a row that ends after written
        // expects the failure exit code and no folder in the way.
        const char* name;
        std::pair<int, int> fail;
        bool holdInstance;
        std::vector<std::string> steps;
        const char* shown; // the start of the message told
        // Tested by whether the path exists, not by its content. The row "settings not written"
        // therefore says true: what exists there is the folder that the test made itself.
        bool written;
        int exitCode = DREXKYT_EXIT_FAILURE;
        bool configIsFolder = false; // the settings cannot be written where the file goes
    } cases[] = {
        {"application", {-1, 0}, false, full, "", true, 0},
        {"settings not written",
         {-1, 0},
         false,
         Join(kBeforeInstance, {"network",
                                "analytics start",
                                "update check",
                                "installed version",
                                "job",
                                "main window",
                                "run",
                                "automation free",
                                "settings write",
                                "show error",
                                "settings free",
                                "resources release",
                                "network cleanup",
                                "singleton release",
                                "credential vault release",
                                "app release",
                                "i18n release",
                                "font cache uninit",
                                "analytics stop",
                                "log shutdown",
                                "ui shutdown"}),
         "The settings could not be written to ",
         true,
         DREXKYT_EXIT_FAILURE,
         true},
        {"no settings object",
         {DrexKytStep_Settings, DREXKYT_ERROR_SETTINGS},
         false,
         Join(kUpToSettings, {"show error", "automation free", "singleton release", "app release", "i18n release",
                              "font cache uninit", "ui shutdown"}),
         "An error occurred during initialization (-1002).",
         false},
        {"no theme resources",
         {DrexKytStep_Resources, DREXKYT_ERROR_RESOURCES},
         false,
         {"subcommand",
          "platform entries",
          "ui",
          "font cache",
          "app",
          "singleton",
          "settings",
          "i18n",
          "log",
          "elevation",
          "crash reporter",
          "automation",
          "credential vault",
          "resources",
          "show error",
          "automation free",
          "settings free",
          "singleton release",
          "app release",
          "i18n release",
          "credential vault release",
          "font cache uninit",
          "ui shutdown"},
         "An error occurred during initialization (-1005).",
         false},
        {"second instance",
         {-1, 0},
         true,
         Join(kBeforeInstance,
              {"automation free", "resources release", "settings free", "singleton release", "app release",
               "i18n release", "credential vault release", "font cache uninit", "ui shutdown"}),
         "",
         false,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_steps.clear();
        g_shown.clear();
        g_fail = c.fail;
        std::error_code ignored;
        // remove_all instead of a plain remove, since a folder may stand at this path; the error
        // code keeps a failure from throwing.
        std::filesystem::remove_all(config_, ignored);
        // With a folder at its path the settings file cannot be written. The settings write step
        // runs for real, fails, and the start-up answers with the extra show error step and the
        // failure exit code.
        if (c.configIsFolder)
            std::filesystem::create_directories(config_);
        // Another process's hold: a lock on a descriptor of its own.
        int other = -1;
        if (c.holdInstance) {
            DrexKyt_SetInstanceScope();
            // A flock lock belongs to the open file description, so this separately opened one
            // conflicts with the guard's own descriptor even though both are in one process.
            other = ::open(KytSingleton_GetLockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(other, 0);
            // Without LOCK_NB a lock left over from an earlier case would hang the test instead of
            // failing it.
            ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
        }
        Args args({"drexkyt", "--control-mode", "both"});
        EXPECT_EQ(DrexKyt_Main(args.argc(), args.data()), c.exitCode);
        // Closing the descriptor drops the lock; the following cases and the check after the loop
        // need the guard free.
        if (other >= 0)
            ::close(other);
        EXPECT_EQ(g_steps, c.steps);
        // rfind with position 0 is a prefix test, so only the start of the message is fixed. The
        // settings message goes on after the part that the case names.
        EXPECT_EQ(g_shown.rfind(c.shown, 0), 0u) << g_shown;
        // A prefix test with nothing to look for passes for any text, so this line adds the other
        // half: a message appears exactly when the case names one.
        EXPECT_EQ(*c.shown == '\0', g_shown.empty()) << g_shown;
        EXPECT_EQ(Exists(config_), c.written);
        std::filesystem::remove_all(config_, ignored);
    }
    // The guard is free again after every path.
    EXPECT_EQ(KytSingleton_WaitForInstanceExit(0), 1);
}

TEST_F(StartupOrder, ASubcommandBringsNothingUp)
{
    Args args({"drexkyt", "generate-dump"}); // no --pid: refused before anything else runs
    EXPECT_EQ(DrexKyt_Main(args.argc(), args.data()), DREXKYT_EXIT_FAILURE);
    // The sub-command step is itself a hooked step that runs for real, so its name is recorded;
    // its result ends the start-up before the next one.
    EXPECT_EQ(g_steps, std::vector<std::string>{"subcommand"});
    Args import({"drexkyt", "import-server-config", "--from", "/nonexistent"});
    EXPECT_EQ(DrexKyt_Main(import.argc(), import.data()), DREXKYT_EXIT_FAILURE) << "nothing to import";
}

// ---- the vault's master password ----

TEST(MasterPassword, WrittenReadBackByteForByteInAPrivateFile)
{
    const std::string path = DrexKyt_GetCredentialFile();
    ASSERT_FALSE(path.empty());
    // A file left by an earlier run would make the first read succeed, and the missing-file case
    // below would not be tested.
    std::remove(path.c_str());
    {
        // The capture lives in this inner block, so it covers the read without a file and ends
        // before the passwords are written.
        kyt_test::LogCapture log;
        EXPECT_EQ(KytCredStore_GetMasterPassword(nullptr, nullptr), nullptr);
        EXPECT_EQ(log.Count(KYT_LOG_WARN, "CredRead failed: 2"), 1);
    }
    // Text with multi-byte UTF-8 characters, a long one and the zero-length one. The first is 13
    // bytes long, so with its terminating zero the file must be 14 bytes. Each write replaces the
    // one before, so the size check would also notice leftovers of the 200-byte one.
    for (const std::string& password :
         {std::string("p\xC3\xA4ss w\xE2\x82\xAC rd"), std::string(200, 'x'), std::string()}) {
        ASSERT_TRUE(KytCredStore_SetMasterPassword(nullptr, nullptr, password.c_str()));
        char* back = KytCredStore_GetMasterPassword(nullptr, nullptr);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(std::string(back), password);
        // The returned buffer belongs to the caller and is released with free.
        std::free(back);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask removes the file type bits that st_mode also carries.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(static_cast<size_t>(st.st_size), password.size() + 1) << "the blob keeps its terminating zero";
    }
    // The file lies in the folders shared by the whole test binary, so it is removed for the tests
    // that follow.
    std::remove(path.c_str());
}

// ---- branding ----

std::string MakeArchive(const kyt_test::TempDir& dir, const std::string& manifest)
{
    // The name is fixed, so a second call with the same folder replaces the first archive; a
    // caller has to be done with the old one.
    const std::string zip = dir.Path("branding.zip");
    const std::string script = "import zipfile,sys\n"
                               "z=zipfile.ZipFile(sys.argv[1],'w')\n"
                               "z.writestr('manifest.json',sys.argv[2])\n"
                               "z.writestr('lang/en.json','{\"k\":{\"both\":\"en-b\",\"en\":\"en-b only\"}}')\n"
                               "z.writestr('lang/fr.json','{\"k\":{\"fr\":\"fr-b only\",\"both\":\"fr-b\"}}')\n"
                               "z.close()\n";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before python3 reads it.
    std::ofstream(dir.Path("make.py")) << script;
    // The manifest travels as one single-quoted shell argument, so it must not contain a single
    // quote itself.
    const std::string command = "python3 '" + dir.Path("make.py") + "' '" + zip + "' '" + manifest + "'";
    // An empty path tells the caller that python3 failed or could not be started.
    return std::system(command.c_str()) == 0 ? zip : std::string();
}

TEST(Branding, TablesGoInFrontInTheirOrder)
{
    kyt_test::TempDir dir("drexkyt_brand");
    ASSERT_TRUE(dir.ok());
    // The key "both" is in the manifest's strings and in each language table with a different
    // text, so the text that comes back shows which table is asked first. The keys "en" and "fr"
    // exist in one table each and show that both tables were added.
    const std::string zip = MakeArchive(
        dir, R"({"strings":{"k":{"both":"defaults"}},"languages":{"en":"lang/en.json","fr":"lang/fr.json"}})");
    ASSERT_FALSE(zip.empty());
    KytArchive* zipped = KytArchive_New();
    ASSERT_EQ(KytArchive_LoadFile(zipped, zip.c_str()), 1);
    KytResourceArchive* archive = KytResourceArchive_Init(zipped);
    ASSERT_NE(archive, nullptr);
    KytSettings* settings = KytSettings_New(0, nullptr);
    // The settings ask for fr while the i18n object below is set to en, so finding k.fr shows that
    // the settings' language gets its table as well.
    KytSettings_SetLanguage(settings, "fr");
    KytI18n* i18n = KytI18n_Get(false);
    ASSERT_NE(i18n, nullptr);
    KytI18n_SetLanguage(i18n, "en");
    KytI18n_Init(i18n);
    DrexKyt_InsertBrandingLanguages(i18n, settings, archive);
    // The manifest's strings win over the texts "en-b" and "fr-b" of the two language tables.
    EXPECT_STREQ(KytT("k.both"), "defaults");
    EXPECT_STREQ(KytT("k.fr"), "fr-b only");
    EXPECT_STREQ(KytT("k.en"), "en-b only");
    EXPECT_EQ(DrexKyt_InsertBrandingLanguage(settings, archive, "de"), -1) << "no text for that code";
    KytI18n_Release();
    // Freed before the KytArchive that it was made from.
    KytResourceArchive_Free(archive);
    KytArchive_Free(zipped);

    // An archive without "strings": only the language tables.
    const std::string bare = MakeArchive(dir, R"({"languages":{"en":"lang/en.json"}})");
    zipped = KytArchive_New();
    ASSERT_EQ(KytArchive_LoadFile(zipped, bare.c_str()), 1);
    archive = KytResourceArchive_Init(zipped);
    ASSERT_NE(archive, nullptr);
    // A null code asks for the manifest's own strings instead of a language; this manifest has
    // none, so the result is -1.
    EXPECT_EQ(DrexKyt_InsertBrandingLanguage(settings, archive, nullptr), -1);
    KytResourceArchive_Free(archive);
    KytArchive_Free(zipped);
    // Freed last, because the settings serve both archives.
    KytSettings_Free(settings);
}

TEST(InstalledVersion, MajorFrom19OnReadsAsAYear)
{
    // 18 and 19 sit on either side of the change to years: 18.5.1 stays as it is, while 19.0.0
    // becomes 2019.0.0.
    const struct {
        uint32_t major, minor, patch;
        const char* text;
    } cases[] = {{20, 2, 3, "2020.2.3"}, {18, 5, 1, "18.5.1"}, {19, 0, 0, "2019.0.0"}, {0, 0, 65535, "0.0.65535"}};
    for (const auto& c : cases)
        EXPECT_EQ(DrexKyt_FormatInstalledVersion((c.major << 24) | (c.minor << 16) | c.patch), c.text);
}

// The start raises the descriptor soft limit to the hard one (the server's bounds follow it); a second call finds
// nothing to do.
TEST(DescriptorLimit, SoftLimitGoesUpToTheHardOne)
{
    // Kept for the last line, since the limit holds for the whole process and the other tests
    // share it.
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    if (original.rlim_max < 256)
        GTEST_SKIP() << "the hard descriptor limit is too low to lower the soft one for the test";
    // Copied so that the hard limit stays as it is; a process without privileges could not raise
    // that one again.
    rlimit lowered = original;
    lowered.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // 1 means the limit was raised, 0 that there was nothing to do. With a hard limit of exactly
    // 256 the lowered soft limit already equals it, hence the two expected results.
    EXPECT_EQ(DrexKyt_RaiseDescriptorLimit(), original.rlim_max == 256 ? 0 : 1);
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, original.rlim_max);
    EXPECT_EQ(DrexKyt_RaiseDescriptorLimit(), 0);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
}

} // namespace
