#include "utils/log.h"

#include "support/temp_dir.h"
#include "utils/env.h"

#include <gtest/gtest.h>
#include <winpr/wlog.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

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
    char* value = KytEnv_GetString(name);
    std::string text = value ? value : "<unset>";
    std::free(value);
    return text;
}

std::string ReadFile(const std::string& path)
{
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
    for (int i = 0; i < 7; ++i)
        EXPECT_STREQ(KYT_LOG_LEVEL_NAMES[i], KytLog_GetWLogLevel(i));
}

TEST(KytLogInit, EnvironmentWinsOverSettingsAndTheBridgeStaysOff)
{
    RunInFreshProcess([](const std::string& dir) {
        KytEnv_Set("WLOG_LEVEL", "DEBUG");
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

        KytEnv_Set("WLOG_LEVEL", nullptr);
        CHILD_CHECK(KytLog_Init(-1, nullptr, dir.c_str(), file.c_str()) == 1);
        CHILD_CHECK(EnvText("WLOG_LEVEL") == "OFF");

        // A later call fills only what is still unset; the first real level installs the bridge.
        KytEnv_Set("WLOG_LEVEL", nullptr);
        CHILD_CHECK(KytLog_Init(KYT_LOG_WARN, "KytOtherModule:ERROR", "/other", "/other/x.log") == 1);
        CHILD_CHECK(EnvText("WLOG_LEVEL") == "WARN");
        CHILD_CHECK(EnvText("WLOG_FILTER") == "KytOtherModule:ERROR");
        CHILD_CHECK(EnvText("WLOG_FILEAPPENDER_OUTPUT_FILE_PATH") == dir);
        CHILD_CHECK(KytLogFacade_GetMaxLevel() == KYT_LOG_FACADE_WARN);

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
        KytLogFacade_Log(KYT_LOG_FACADE_ERROR, "kyt::core::app", std::string_view("nul\0message", 11));
        KytLogFacade_Log(KYT_LOG_FACADE_ERROR, std::string_view("kyt::\0nul", 9), "nul target");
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
