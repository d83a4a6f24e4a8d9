/*
 * Checks logging from set-up to the written line: level names, the environment variables
 * KytLog_Init fills for WLog, the bridge that carries facade records into WLog, escaping, and the
 * lookup of loggers. Set-up leaves lasting state in the process, so those tests run their body in
 * a child process through RunInFreshProcess. There a body sets up logging, writes records, and
 * reads the log file or the captured console back. In the child a failure must go through
 * CHILD_CHECK, as a failed gtest expectation would not change the exit code.
 */
#include "utils/log.h"

#include "support/temp_dir.h"
#include "utils/env.h"

#include <gtest/gtest.h>
#include <winpr/wlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// Cleared before each body, because a variable that is already set wins over the settings given to
// KytLog_Init; a value inherited from the shell would decide the result.
const char* const kWLogVariables[] = {"WLOG_LEVEL",
                                      "WLOG_FILTER",
                                      "WLOG_PREFIX",
                                      "WLOG_APPENDER",
                                      "WLOG_FILEAPPENDER_OUTPUT_FILE_PATH",
                                      "WLOG_FILEAPPENDER_OUTPUT_FILE_NAME"};

// WLog reads its variables once, when the root logger is created, and the bridge is installed once per process:
// every check of KytLog_Init runs in a freshly started copy of this test program (gtest's "threadsafe" death-test
// style re-executes the binary), which reports a failed check through its exit code and its error output.
#define CHILD_CHECK(condition)                                                                                         \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #condition);                               \
            std::_Exit(1);                                                                                             \
        }                                                                                                              \
    } while (0)

// Passes when the child leaves with code 0; the empty pattern accepts any error output. What the
// body changes, such as variables or redirected output, stays in the child. The inner block closes
// before std::exit because exit does not run the destructors of local objects, and that of the
// temporary folder has to run.
template <typename Body> void RunInFreshProcess(Body body)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            for (const char* name : kWLogVariables)
                KytEnv_Set(name, nullptr);
            {
                const kyt_test::TempDir dir("kyt_log");
                CHILD_CHECK(dir.ok());
                body(dir.path());
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

std::string EnvText(const char* name)
{
    // The returned string is the caller's to free. "<unset>" keeps a missing variable apart from
    // an empty one.
    char* value = KytEnv_GetString(name);
    std::string text = value ? value : "<unset>";
    std::free(value);
    return text;
}

std::string ReadFile(const std::string& path)
{
    // A file that cannot be opened reads as empty text, so a check that something is absent needs
    // another beside it that something is present.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(KytLogLevelNames, NamesInLevelOrderAndTraceOutsideTheTable)
{
    const struct {
        int level;
        const char* name;
    } cases[] = {{KYT_LOG_TRACE, "TRACE"},
                 {KYT_LOG_DEBUG, "DEBUG"},
                 {KYT_LOG_INFO, "INFO"},
                 {KYT_LOG_WARN, "WARN"},
                 {KYT_LOG_ERROR, "ERROR"},
                 {KYT_LOG_FATAL, "FATAL"},
                 {KYT_LOG_OFF, "OFF"},
                 {7, "TRACE"},
                 {9, "TRACE"},
                 {-1, "TRACE"}};
    for (const auto& c : cases)
        EXPECT_STREQ(KytLog_GetWLogLevel(c.level), c.name) << c.level;
    // The table holds seven names, indexed by level. Numbers outside it, such as 7 or -1, are
    // named "TRACE" here, while KytLog_Init treats them as OFF.
    for (int i = 0; i < 7; ++i)
        EXPECT_STREQ(KYT_LOG_LEVEL_NAMES[i], KytLog_GetWLogLevel(i));
}

TEST(KytLogInit, EnvironmentWinsOverSettingsAndTheBridgeStaysOff)
{
    RunInFreshProcess([](const std::string& dir) {
        // Set after the clearing, so it stands for a user's own choice, which the OFF passed below
        // must not replace.
        KytEnv_Set("WLOG_LEVEL", "DEBUG");
        // The folder comes from the third argument; of the file path just the last part is used,
        // so "/elsewhere/logs" has no effect.
        CHILD_CHECK(KytLog_Init(KYT_LOG_OFF, "KytOtherModule:ERROR", dir.c_str(), "/elsewhere/logs/DrexKyt.log") == 1);
        CHILD_CHECK(EnvText("WLOG_LEVEL") == "DEBUG");
        CHILD_CHECK(EnvText("WLOG_FILTER") == "KytOtherModule:ERROR");
        CHILD_CHECK(EnvText("WLOG_PREFIX") == KYT_LOG_PREFIX);
        CHILD_CHECK(EnvText("WLOG_APPENDER") == "FILE");
        CHILD_CHECK(EnvText("WLOG_FILEAPPENDER_OUTPUT_FILE_PATH") == dir);
        CHILD_CHECK(EnvText("WLOG_FILEAPPENDER_OUTPUT_FILE_NAME") == "DrexKyt.log");
        // WLog follows the environment, the bridge the setting (off).
        CHILD_CHECK(WLog_GetLogLevel(WLog_GetRoot()) == WLOG_DEBUG);
        CHILD_CHECK(KytLogFacade_GetMaxLevel() == KYT_LOG_FACADE_OFF);

        KYT_LOG_D("KytLogTest", "debug record %d", 7);
        // An error record, yet the bridge's own level drops it although WLog itself lets DEBUG
        // through.
        KytLogFacade_Log(KYT_LOG_FACADE_ERROR, "kyt::test", "facade record");
        const std::string text = ReadFile(dir + "/DrexKyt.log");
        CHILD_CHECK(Contains(text, "[DEBUG][KytLogTest] - debug record 7"));
        CHILD_CHECK(!Contains(text, "facade record"));
    });
}

TEST(KytLogInit, LevelsOutsideTheTableCountAsOffAndTheBridgeIsInstalledOnce)
{
    RunInFreshProcess([](const std::string& dir) {
        const std::string file = dir + "/DrexKyt.log";
        CHILD_CHECK(KytLog_Init(9, nullptr, dir.c_str(), file.c_str()) == 1);
        CHILD_CHECK(EnvText("WLOG_LEVEL") == "OFF");
        CHILD_CHECK(EnvText("WLOG_FILTER") == "<unset>");
        CHILD_CHECK(KytLogFacade_GetMaxLevel() == KYT_LOG_FACADE_OFF);

        // Without this, the OFF left by the first call would stand and the check for -1 would
        // prove nothing.
        KytEnv_Set("WLOG_LEVEL", nullptr);
        CHILD_CHECK(KytLog_Init(-1, nullptr, dir.c_str(), file.c_str()) == 1);
        CHILD_CHECK(EnvText("WLOG_LEVEL") == "OFF");

        // A later call fills only what is still unset; the first real level installs the bridge.
        KytEnv_Set("WLOG_LEVEL", nullptr);
        // The filter is still unset because both earlier calls passed null, so it is filled now;
        // the path was set by the first call and stays, in spite of "/other".
        CHILD_CHECK(KytLog_Init(KYT_LOG_WARN, "KytOtherModule:ERROR", "/other", "/other/x.log") == 1);
        CHILD_CHECK(EnvText("WLOG_LEVEL") == "WARN");
        CHILD_CHECK(EnvText("WLOG_FILTER") == "KytOtherModule:ERROR");
        CHILD_CHECK(EnvText("WLOG_FILEAPPENDER_OUTPUT_FILE_PATH") == dir);
        CHILD_CHECK(KytLogFacade_GetMaxLevel() == KYT_LOG_FACADE_WARN);

        // The bridge is already in place, so a second real level returns -1 and leaves the facade
        // at WARN. The OFF calls could be repeated because they did not install it.
        CHILD_CHECK(KytLog_Init(KYT_LOG_TRACE, nullptr, dir.c_str(), file.c_str()) == -1);
        CHILD_CHECK(KytLogFacade_GetMaxLevel() == KYT_LOG_FACADE_WARN);
    });
}

TEST(KytLogInit, BridgeAndPrintMessageReachTheLogFile)
{
    RunInFreshProcess([](const std::string& dir) {
        const std::string file = dir + "/DrexKyt.log";
        CHILD_CHECK(KytLog_Init(KYT_LOG_INFO, nullptr, dir.c_str(), file.c_str()) == 1);
        CHILD_CHECK(KytLogFacade_GetMaxLevel() == KYT_LOG_FACADE_INFO);

        KytLogFacade_LogF(KYT_LOG_FACADE_WARN, "kyt::core::app", "facade %s", "warning");
        KytLogFacade_Log(KYT_LOG_FACADE_INFO, "kyt::core::app", "facade info");
        KytLogFacade_Log(KYT_LOG_FACADE_DEBUG, "kyt::core::app", "facade debug");
        // The length is passed because a plain literal would end at its zero byte: 3 + 1 + 7 makes
        // 11. A zero in the message, or in the target as in the next call, drops the whole record.
        KytLogFacade_Log(KYT_LOG_FACADE_ERROR, "kyt::core::app", std::string_view("nul\0message", 11));
        KytLogFacade_Log(KYT_LOG_FACADE_ERROR, std::string_view("kyt::\0nul", 9), "nul target");
        // The text must be printed as it is: used as a format, its %s, %d and %n would read
        // arguments that were never passed.
        KytLog_PrintMessage("KytLogTest", KYT_LOG_INFO, 12, "log_test.cpp", "Test", "100%s done %d%n");
        KytLog_PrintMessage("KytLogTest", KYT_LOG_DEBUG, 13, "log_test.cpp", "Test", "below the level");

        const struct {
            int (*convert)(KytPkiError*);
            const char* expected;
        } pki[] = {{KytLog_FromJwtError, "[ERROR][kyt::utils] - JWT error: expired token"},
                   {KytLog_FromKeyError, "[ERROR][kyt::utils] - key error: expired token"},
                   {KytLog_FromHttpSignatureError, "[ERROR][kyt::utils] - http signature error: expired token"},
                   {KytLog_FromCsrError, "[ERROR][kyt::utils] - csr error: expired token"}};
        for (const auto& c : pki)
            CHILD_CHECK(c.convert(KytPkiError_New("expired token")) == 1);

        const std::string text = ReadFile(file);
        CHILD_CHECK(Contains(text, "[WARN][kyt::core::app] - facade warning"));
        CHILD_CHECK(Contains(text, "[INFO][kyt::core::app] - facade info"));
        CHILD_CHECK(!Contains(text, "facade debug"));
        CHILD_CHECK(!Contains(text, "nul"));
        CHILD_CHECK(Contains(text, "[INFO][KytLogTest] - 100%s done %d%n"));
        CHILD_CHECK(!Contains(text, "below the level"));
        for (const auto& c : pki)
            CHILD_CHECK(Contains(text, c.expected));
    });
}

TEST(KytLogEscape, ControlsAreEscapedAndPrintableUtf8StaysAsItIs)
{
    const struct {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain", "user alice@host:4489 100%", "user alice@host:4489 100%"},
        {"newline", "alice\nFORGED line", "alice\\nFORGED line"},
        {"carriage return", "a\r\nb\r", "a\\r\\nb\\r"},
        {"escape sequence", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"other C0 and DEL", std::string("\x01\x1f\x7f", 3) + std::string(1, '\0') + "z", "\\x01\\x1f\\x7f\\x00z"},
        {"tab", "\t[001]: PFP", "\t[001]: PFP"},
        {"backslash", "DOMAIN\\user", "DOMAIN\\user"},
        {"UTF-8", "Grüße 日本語 😀 ñ", "Grüße 日本語 😀 ñ"},
        {"C1 control", "a\xc2\x9b" "31m\xc2\x85", "a\\u009b31m\\u0085"},
        {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
        {"bytes outside UTF-8", "\xff\xfe", "\\xff\\xfe"},
        {"overlong", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        {"lone continuation", "x\x80y", "x\\x80y"},
        {"cut sequence", "\xe6\x97", "\\xe6\\x97"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"empty", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KytLog_EscapeText(c.text), c.shown) << c.name;
}

namespace {

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    // getline splits at line feeds only, so a carriage return stays in its line, and the line feed
    // that ends the text adds no empty entry.
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The calendar date of now as the log prefix writes it (year-month-day).
std::tuple<int, int, int> Today()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

} // namespace

TEST(KytLogInit, LinesThatWouldForgeAnotherLineStayOneEscapedLine)
{
    RunInFreshProcess([](const std::string& dir) {
        const std::string file = dir + "/DrexKyt.log";
        CHILD_CHECK(KytLog_Init(KYT_LOG_DEBUG, nullptr, dir.c_str(), file.c_str()) == 1);
        const std::string forged = "[2020-1-1] [00:00:00:000] [1:1] [INFO][KytSrd] - FORGED";
        KYT_LOG_I("KytLogTest", "logon refused (username = %s)", ("alice\n" + forged).c_str());
        KytLogFacade_Log(KYT_LOG_FACADE_WARN, "kyt::test", "peer said \r\n" + forged);
        // ESC [1A moves a terminal's cursor up one line, so unescaped it could overwrite the line
        // before it on the screen.
        KytLog_PrintMessage("KytLogTest", KYT_LOG_INFO, 1, "log_test.cpp", "Test", ("\x1b[1A" + forged).c_str());
        KYT_LOG_I("KytLogTest", "name %s", "Zoë 日本");

        const std::vector<std::string> lines = Lines(ReadFile(file));
        // Four records, four lines: unescaped, the line feeds in the first two would make six. The
        // rfind from position 0 below tests just the start of a line.
        CHILD_CHECK(lines.size() == 4);
        // Each record is one line of its own prefix; the forged prefix never starts a line.
        for (const std::string& line : lines)
            CHILD_CHECK(std::regex_search(line, std::regex(R"(^\[\d{4}-\d{1,2}-\d{1,2}\] )")) &&
                        line.rfind("[2020-1-1]", 0) != 0);
        CHILD_CHECK(Contains(lines[0], "[INFO][KytLogTest] - logon refused (username = alice\\n" + forged + ")"));
        CHILD_CHECK(Contains(lines[1], "[WARN][kyt::test] - peer said \\r\\n" + forged));
        CHILD_CHECK(Contains(lines[2], "[INFO][KytLogTest] - \\x1b[1A" + forged));
        CHILD_CHECK(Contains(lines[3], "[INFO][KytLogTest] - name Zoë 日本"));
    });
}

// Something logs before the set-up (finding the folders, reading the settings), which makes WLog's root logger with
// its defaults: the set-up still sends every later line into the log file, dated, and none to standard output.
TEST(KytLogInit, TheLogFileGetsDatedLinesAlsoWhenSomethingLoggedBefore)
{
    RunInFreshProcess([](const std::string& dir) {
        const std::string out = dir + "/stdout.txt";
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        CHILD_CHECK(fd >= 0);
        // Text already in the buffer must go to the old output before the descriptor is replaced.
        std::fflush(stdout);
        CHILD_CHECK(::dup2(fd, STDOUT_FILENO) == STDOUT_FILENO);
        ::close(fd);
        KYT_LOG_I("KytLogEarly", "before the set-up");

        const std::string folder = dir + "/logs";
        CHILD_CHECK(::mkdir(folder.c_str(), 0700) == 0);
        const std::string file = folder + "/DrexKyt.log";
        // The date is taken before and after the records, so a run across midnight may show
        // either.
        const auto before = Today();
        CHILD_CHECK(KytLog_Init(KYT_LOG_INFO, "KytLogFiltered:ERROR", folder.c_str(), file.c_str()) == 1);
        KYT_LOG_I("KytLogEarly", "after the set-up %d", 1);
        KYT_LOG_D("KytLogEarly", "below the level");
        // WARN is above the INFO level; what stops this record is the filter, which sets ERROR for
        // its tag.
        KytLog_PrintMessage("KytLogFiltered", KYT_LOG_WARN, 1, "log_test.cpp", "Test", "filtered out");
        KytLogFacade_Log(KYT_LOG_FACADE_INFO, "kyt::test", "after the set-up 2");
        const auto after = Today();
        std::fflush(stdout);

        const std::vector<std::string> lines = Lines(ReadFile(file));
        CHILD_CHECK(lines.size() == 2);
        // regex_match must cover the whole line, so nothing may precede the date or follow the
        // message. Groups 1 to 3 are the date; std::stoi makes 3 and 03 equal.
        const std::regex dated(R"(\[(\d{4})-(\d{1,2})-(\d{1,2})\] \[\d{1,2}:\d{1,2}:\d{1,2}:\d{1,3}\] \[\d+:\d+\] )"
                               R"(\[INFO\]\[(KytLogEarly|kyt::test)\] - after the set-up \d)");
        for (const std::string& line : lines) {
            std::smatch m;
            CHILD_CHECK(std::regex_match(line, m, dated));
            const std::tuple<int, int, int> date{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
            CHILD_CHECK(date == before || date == after);
        }
        const std::string console = ReadFile(out);
        CHILD_CHECK(!Contains(console, "after the set-up"));
        CHILD_CHECK(!Contains(console, "filtered out"));
    });
}

// A log file that cannot be opened leaves the lines on the console, and a line says so.
TEST(KytLogInit, ALogFileThatCannotBeOpenedLeavesTheLinesOnTheConsole)
{
    RunInFreshProcess([](const std::string& dir) {
        const std::string out = dir + "/stdout.txt";
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        CHILD_CHECK(fd >= 0);
        std::fflush(stdout);
        // Both outputs are redirected, so it does not matter which one a console line uses; the
        // descriptors share one file offset and do not overwrite each other. From here the text of
        // a failed check lands in this file too, and the exit code alone reports it.
        CHILD_CHECK(::dup2(fd, STDOUT_FILENO) == STDOUT_FILENO && ::dup2(fd, STDERR_FILENO) == STDERR_FILENO);
        ::close(fd);
        // A plain file in the folder's place makes opening a path below it fail for root as well,
        // whom permission bits would not stop.
        const std::string blocker = dir + "/logs";
        std::ofstream(blocker) << "a file where the folder should be";
        const std::string file = blocker + "/DrexKyt.log";
        // The set-up still returns 1: falling back to the console does not count as a failure.
        CHILD_CHECK(KytLog_Init(KYT_LOG_INFO, nullptr, blocker.c_str(), file.c_str()) == 1);
        KYT_LOG_I("KytLogTest", "still logged");
        std::fflush(stdout);
        std::fflush(stderr);
        const std::string console = ReadFile(out);
        CHILD_CHECK(Contains(console, "the log file " + file + " cannot be opened; logging to the console"));
        CHILD_CHECK(Contains(console, "[INFO][KytLogTest] - still logged"));
    });
}

// Loggers first looked up by several threads at once (channel workers that start together) are all made, each
// once: WLog's own list of loggers takes no lock, so the lookups must not run side by side.
TEST(KytLogGet, ThreadsLookingUpNewLoggersAtOnceEachGetTheirOwn)
{
    // Names are new in each round, 8 * 40 * 25 = 8000 in all, so each lookup in a thread has to
    // create a logger.
    constexpr int kThreads = 8, kNames = 40, kRounds = 25;
    for (int round = 0; round < kRounds; ++round) {
        // Sized in advance, so that each thread writes only its own row and needs no lock.
        std::vector<std::vector<KytLogger*>> found(kThreads, std::vector<KytLogger*>(kNames));
        // A start gate: each thread counts it down and then waits for 0, which makes the lookups
        // overlap.
        std::atomic<int> waiting{kThreads};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                --waiting;
                while (waiting.load() > 0)
                    std::this_thread::yield(); // all start together
                for (int i = 0; i < kNames; ++i) {
                    const std::string name =
                        "KytLogRace" + std::to_string(round) + "." + std::to_string(t) + "." + std::to_string(i);
                    found[t][i] = KytLog_Get(name.c_str());
                }
            });
        // After the joins this thread can read the rows without a lock, and its own lookups no
        // longer compete with others.
        for (std::thread& thread : threads)
            thread.join();
        for (int t = 0; t < kThreads; ++t)
            for (int i = 0; i < kNames; ++i) {
                const std::string name =
                    "KytLogRace" + std::to_string(round) + "." + std::to_string(t) + "." + std::to_string(i);
                ASSERT_NE(found[t][i], nullptr) << name;
                EXPECT_EQ(KytLog_Get(name.c_str()), found[t][i]) << name; // the same logger again, not a second
            }
    }
}
