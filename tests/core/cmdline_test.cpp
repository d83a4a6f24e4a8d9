#include "core/cmdline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/settings.h"

namespace {

int Parse(KytSettings* settings, std::vector<std::string> args)
{
    args.insert(args.begin(), "drexkyt");
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    return KytSettings_ParseCommandLineArguments(settings, static_cast<int>(args.size()), argv.data());
}

using Check = std::function<void(const KytSettings*)>;

struct Case {
    std::vector<std::string> args;
    int status;
    Check check;
};

// Every case starts from a fresh object; a failed parse must leave it exactly as it was.
TEST(KytCmdlineTest, StatusesAndMappings)
{
    const Case cases[] = {
        {{}, 0, [](const KytSettings* s) { EXPECT_FALSE(KytSettings_GetAutomatedMode(s)); }},
        {{"auto"}, 0, [](const KytSettings* s) { EXPECT_TRUE(KytSettings_GetAutomatedMode(s)); }},
        {{"-auto"}, 0, [](const KytSettings* s) { EXPECT_TRUE(KytSettings_GetAutomatedMode(s)); }},
        {{"--auto"}, 0, [](const KytSettings* s) { EXPECT_TRUE(KytSettings_GetAutomatedMode(s)); }},
        {{"drex://connect/abc", "unknown", "--target-host=h"},
         0,
         [](const KytSettings* s) {
             EXPECT_FALSE(KytSettings_GetAutomatedMode(s));
             EXPECT_EQ(KytSettings_GetTargetHostname(s), nullptr);
         }},
        {{"--target-port", "5000", "--target-host", "h"},
         0,
         [](const KytSettings* s) {
             EXPECT_STREQ(KytSettings_GetTargetHostname(s), "h");
             EXPECT_EQ(KytSettings_GetTargetPort(s), 5000u);
             EXPECT_STREQ(KytSettings_GetTargetId(s), "h:5000");
         }},
        {{"--target-host", "h:6000", "--target-port", "4489"},
         0,
         [](const KytSettings* s) {
             EXPECT_STREQ(KytSettings_GetTargetId(s), "h");
             EXPECT_EQ(KytSettings_GetTargetPort(s), 4489u);
         }},
        {{"--target-host", "h", "--target-id", "i:7"},
         0, // target-host is applied after target-id
         [](const KytSettings* s) { EXPECT_STREQ(KytSettings_GetTargetId(s), "h"); }},
        {{"--target-user", "u", "--target-pass", "p"},
         0,
         [](const KytSettings* s) {
             EXPECT_STREQ(KytSettings_GetTargetUsername(s), "u");
             EXPECT_STREQ(KytSettings_GetTargetPassword(s), "p");
             EXPECT_FALSE(KytSettings_HasValue(s, "TargetPass"));
         }},
        {{"--invitation", "inv-1"},
         0,
         [](const KytSettings* s) {
             EXPECT_STREQ(KytSettings_GetInvitationLink(s), "inv-1");
             EXPECT_TRUE(KytSettings_GetAutomatedMode(s));
         }},
        {{"--control-mode", "client"}, 0, [](const KytSettings* s) { EXPECT_EQ(KytSettings_GetControlMode(s), 1u); }},
        {{"--control-mode", "server"}, 0, [](const KytSettings* s) { EXPECT_EQ(KytSettings_GetControlMode(s), 2u); }},
        {{"--control-mode", "Server"}, 0, [](const KytSettings* s) { EXPECT_EQ(KytSettings_GetControlMode(s), 0u); }},
        {{"--quality-mode", "low"}, 0, [](const KytSettings* s) { EXPECT_EQ(KytSettings_GetQualityMode(s), 1u); }},
        {{"--quality-mode", "high"}, 0, [](const KytSettings* s) { EXPECT_EQ(KytSettings_GetQualityMode(s), 3u); }},
        {{"--quality-mode", "best"}, 0, [](const KytSettings* s) { EXPECT_EQ(KytSettings_GetQualityMode(s), 2u); }},
        {{"--authentication-type", "pfp"},
         0,
         [](const KytSettings* s) { EXPECT_EQ(KytSettings_GetAuthenticationType(s), 1u); }},
        {{"--authentication-type", "srp"},
         0,
         [](const KytSettings* s) { EXPECT_EQ(KytSettings_GetAuthenticationType(s), 2u); }},
        {{"--authentication-type", "srd"},
         0,
         [](const KytSettings* s) { EXPECT_EQ(KytSettings_GetAuthenticationType(s), 8u); }},
        {{"--authentication-type", "SRD"},
         0,
         [](const KytSettings* s) { EXPECT_EQ(KytSettings_GetAuthenticationType(s), 0u); }},
        {{"--vaz-url", "wss://b.example"},
         0,
         [](const KytSettings* s) { EXPECT_STREQ(KytSettings_GetVazUrl(s), "wss://b.example"); }},
        {{"--source-port", "7000", "--source-host", "src:6000"},
         0, // the port option is applied last
         [](const KytSettings* s) {
             EXPECT_STREQ(KytSettings_GetSourceHostname(s), "src");
             EXPECT_EQ(KytSettings_GetSourcePort(s), 7000u);
         }},
        {{"--source-user", "su", "--source-pass", "sp"},
         0,
         [](const KytSettings* s) {
             EXPECT_STREQ(KytSettings_GetSourceUsername(s), "su");
             EXPECT_STREQ(KytSettings_GetSourcePassword(s), "sp");
             EXPECT_STREQ(KytSettings_GetPersonalPassword(s), "sp");
             EXPECT_EQ(KytSettings_GetPersonalPasswordType(s), 1u);
         }},
        {{"--lang", "de"}, 0, [](const KytSettings* s) { EXPECT_EQ(KytSettings_GetLanguageId(s), 3); }},
        {{"--udp", "--disable-encryption", "--disable-elevation", "--disable-version-check"},
         0,
         [](const KytSettings* s) {
             EXPECT_TRUE(KytSettings_GetUdpTransport(s));
             EXPECT_FALSE(KytSettings_GetEncryptionEnabled(s));
             EXPECT_FALSE(KytSettings_GetElevationPrompt(s));
             EXPECT_FALSE(KytSettings_GetVersionCheck(s));
         }},
        {{"--enable-udp", "--enable-elevation", "encryption"},
         0,
         [](const KytSettings* s) {
             EXPECT_TRUE(KytSettings_GetUdpTransport(s));
             EXPECT_TRUE(KytSettings_GetElevationPrompt(s));
             EXPECT_TRUE(KytSettings_GetEncryptionEnabled(s));
         }},
        {{"--disablewallpaper", "--disablefullwindowdrag", "--disablemenuanimation"},
         0,
         [](const KytSettings* s) {
             EXPECT_TRUE(KytSettings_GetDisableWallpaper(s));
             EXPECT_TRUE(KytSettings_GetDisableFullWindowDrag(s));
             EXPECT_TRUE(KytSettings_GetDisableMenuAnimations(s));
         }},
        {{"--max-fps", "12", "--desktop-width", "1920", "--desktop-height", "9999"},
         0,
         [](const KytSettings* s) {
             EXPECT_EQ(KytSettings_GetMaxFrameRate(s), 12u);
             EXPECT_EQ(KytSettings_GetDesktopWidth(s), 1920u);
             EXPECT_EQ(KytSettings_GetDesktopHeight(s), 2160u); // clamped by the getter
         }},
        {{"--max-fps", "fast"}, 0, [](const KytSettings* s) { EXPECT_EQ(KytSettings_GetMaxFrameRate(s), 1u); }},
        {{"--login-session", "physical"},
         0,
         [](const KytSettings* s) { EXPECT_EQ(KytSettings_GetPreferredLoginSessionType(s), 1u); }},
        {{"--login-session", "virtual"},
         0,
         [](const KytSettings* s) { EXPECT_EQ(KytSettings_GetPreferredLoginSessionType(s), 2u); }},
        {{"--login-session", "automatic"},
         0,
         [](const KytSettings* s) { EXPECT_EQ(KytSettings_GetPreferredLoginSessionType(s), 0u); }},
        // Failures: nothing of the command line is applied.
        {{"--auto", "--udp", "--help"}, -2002, nullptr},
        {{"--auto", "-?"}, -2002, nullptr},
        {{"--auto", "--version", "--udp"}, -2003, nullptr},
        {{"--auto", "--target-pass", "-x"}, -1000, nullptr},
        {{"--auto", "--max-fps"}, -1003, nullptr},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& arg : c.args)
            trace += arg + " ";
        SCOPED_TRACE(trace);
        KytSettings* settings = KytSettings_New(0, nullptr);
        ASSERT_NE(settings, nullptr);
        EXPECT_EQ(Parse(settings, c.args), c.status);
        if (c.check) {
            c.check(settings);
        } else {
            EXPECT_FALSE(KytSettings_GetAutomatedMode(settings));
            EXPECT_FALSE(KytSettings_GetUdpTransport(settings));
            EXPECT_EQ(KytSettings_GetTargetPassword(settings), nullptr);
        }
        KytSettings_Free(settings);
    }
}

TEST(KytCmdlineTest, OptionsRepeatingADefaultLeaveTheDocumentAlone)
{
    KytSettings* settings = KytSettings_New(0, nullptr);
    ASSERT_EQ(Parse(settings, {"--encryption", "--quality-mode", "medium", "--max-fps", "30"}), 0);
    EXPECT_FALSE(KytSettings_HasValue(settings, "EncryptionEnabled"));
    EXPECT_FALSE(KytSettings_HasValue(settings, "QualityMode"));
    EXPECT_FALSE(KytSettings_HasValue(settings, "MaxFrameRate"));
    // A second parse starts from a cleared table: the earlier options are not applied again.
    ASSERT_EQ(Parse(settings, {"--udp"}), 0);
    ASSERT_EQ(Parse(settings, {}), 0);
    EXPECT_TRUE(KytSettings_GetUdpTransport(settings));
    KytSettings_SetUdpTransport(settings, false);
    ASSERT_EQ(Parse(settings, {"--auto"}), 0);
    EXPECT_FALSE(KytSettings_GetUdpTransport(settings));
    KytSettings_Free(settings);
}

TEST(KytCmdlineTest, NewAppliesItsArguments)
{
    std::string program = "drexkyt", option = "--target-host", value = "host.example:5000";
    char* argv[] = {program.data(), option.data(), value.data(), nullptr};
    KytSettings* settings = KytSettings_New(3, argv);
    ASSERT_NE(settings, nullptr);
    EXPECT_STREQ(KytSettings_GetTargetId(settings), "host.example:5000");
    KytSettings_Free(settings);
    EXPECT_EQ(KytSettings_ParseCommandLineArguments(nullptr, 3, argv), -1000);
}

} // namespace

namespace {

// What a command line asks for before anything starts: help and version anywhere, every other word an option of
// the table (bare, "-" or "--"; booleans also after "enable-"/"disable-") with its value, or a mistake.
TEST(KytCmdlineTest, CheckTellsHelpVersionAndMistakes)
{
    const struct {
        std::vector<std::string> args;
        int status;
        std::string problem; // part of the text for a mistake
    } cases[] = {
        {{}, KYT_CMDLINE_RUN, ""},
        {{"--target-host", "h", "--target-pass", "secret", "--auto"}, KYT_CMDLINE_RUN, ""},
        {{"-control-mode", "client", "udp", "--disable-encryption", "--enable-udp"}, KYT_CMDLINE_RUN, ""},
        {{"drexkyt://connect?host=h", "--auto"}, KYT_CMDLINE_RUN, ""},
        {{"--help"}, KYT_CMDLINE_HELP, ""},
        {{"-h"}, KYT_CMDLINE_HELP, ""},
        {{"help"}, KYT_CMDLINE_HELP, ""},
        {{"-?"}, KYT_CMDLINE_HELP, ""},
        {{"--bogus", "--help"}, KYT_CMDLINE_HELP, ""},
        {{"--version"}, KYT_CMDLINE_VERSION, ""},
        {{"version", "--help"}, KYT_CMDLINE_HELP, ""},
        {{"--bogus"}, KYT_CMDLINE_BAD, "unknown option \"--bogus\""},
        {{"bogus"}, KYT_CMDLINE_BAD, "unknown command \"bogus\""},
        {{"Config"}, KYT_CMDLINE_BAD, "unknown command \"Config\""},
        {{"--auto", "stray"}, KYT_CMDLINE_BAD, "unexpected argument \"stray\""},
        {{"--target-host=h"}, KYT_CMDLINE_BAD, "next argument"},
        {{"--target-host"}, KYT_CMDLINE_BAD, "needs a value <hostname>[:port]"},
        {{"--target-pass", "-x"}, KYT_CMDLINE_BAD, "may not begin with \"-\""},
        {{"--enable-auto"}, KYT_CMDLINE_BAD, "unknown option"}, // "auto" is no boolean
        {{"-h", "-"}, KYT_CMDLINE_HELP, ""},
        {{"--"}, KYT_CMDLINE_BAD, "unknown option \"--\""},
        {{"drexkyt:x", "drexkyt:y"}, KYT_CMDLINE_BAD, "unexpected argument \"drexkyt:y\""},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv = {"drexkyt"};
        for (const std::string& a : c.args)
            argv.push_back(a.c_str());
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
        std::string problem;
        EXPECT_EQ(KytCmdline_Check(static_cast<int>(argv.size()), argv.data(), &problem), c.status);
        if (c.status == KYT_CMDLINE_BAD) {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        } else {
            EXPECT_TRUE(problem.empty()) << problem;
        }
    }
    EXPECT_EQ(KytCmdline_Check(-1, nullptr, nullptr), KYT_CMDLINE_BAD);
    EXPECT_EQ(KytCmdline_Check(0, nullptr, nullptr), KYT_CMDLINE_RUN);
    const char* withNull[] = {"drexkyt", nullptr};
    EXPECT_EQ(KytCmdline_Check(2, withNull, nullptr), KYT_CMDLINE_BAD);
}

// The usage lists every option of the table, with its value form and help text.
TEST(KytCmdlineTest, OptionsHelpListsTheTable)
{
    const std::string text = KytCmdline_OptionsHelp();
    for (const char* line : {"--target-host <hostname>[:port]", "target hostname", "--[enable-|disable-]udp",
                             "--help, -h, -?", "--login-session <automatic|physical|virtual>"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 29);
}

} // namespace
