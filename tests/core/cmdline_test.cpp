/*
 * Runs command lines through the three steps that handle them: a check that sorts them into run,
 * help, version or mistake, a reader that fetches passwords from files or standard input, and the
 * parse that applies options to a settings object. The check and the reader work on the bare
 * argument array and need no settings object. The reader must run before the parse, because the
 * parse picks up the password that the reader has kept. The tests are mostly tables of argument
 * lists with the status and the getter values expected afterwards, and each case gets its own
 * settings object.
 */
#include "core/cmdline.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "support/temp_dir.h"

namespace {

// Builds an argument array the way main receives it: program name first, a null pointer after the
// last entry and not counted. The pointers lead into the by-value copy of `args`, so they are
// writable but valid only until this function returns.
int Parse(KytSettings* settings, std::vector<std::string> args)
{
    // The insertion must come before the pointers are collected, since it can move the strings.
    args.insert(args.begin(), "drexkyt");
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    return KytSettings_ParseCommandLineArguments(settings, static_cast<int>(args.size()), argv.data());
}

using Check = std::function<void(const KytSettings*)>;

// A null `check` marks a case whose parse must fail and leave the settings untouched.
struct Case {
    std::vector<std::string> args;
    int status;
    Check check;
};

// Every case starts from a fresh object; a failed parse must leave it exactly as it was.
TEST(KytCmdlineTest, StatusesAndMappings)
{
    // Option values are compared with their case: "server" gives control mode 2, "Server" gives 0,
    // and "SRD" gives authentication type 0. An unrecognised value is no failure here, since the
    // parse still returns 0; quality mode "best" ends up as 2.
    const Case cases[] = {
        {{}, 0, [](const KytSettings* s) { EXPECT_FALSE(KytSettings_GetAutomatedMode(s)); }},
        {{"auto"}, 0, [](const KytSettings* s) { EXPECT_TRUE(KytSettings_GetAutomatedMode(s)); }},
        {{"-auto"}, 0, [](const KytSettings* s) { EXPECT_TRUE(KytSettings_GetAutomatedMode(s)); }},
        {{"--auto"}, 0, [](const KytSettings* s) { EXPECT_TRUE(KytSettings_GetAutomatedMode(s)); }},
        {{"drex://connect/abc", "unknown", "--target-host=h"},
         0,
         [](const KytSettings* s) {
             // The parse passes over a drex: address, an unknown word and the "--name=value" form
             // without an error. KytCmdline_Check is the step that reports the last two as
             // mistakes.
             EXPECT_FALSE(KytSettings_GetAutomatedMode(s));
             EXPECT_EQ(KytSettings_GetTargetHostname(s), nullptr);
         }},
        {{"--target-port", "5000", "--target-host", "h"},
         0,
         [](const KytSettings* s) {
             // The port stands before the host on the command line, but the id still combines
             // both, so the result does not depend on the order in which they were typed.
             EXPECT_STREQ(KytSettings_GetTargetHostname(s), "h");
             EXPECT_EQ(KytSettings_GetTargetPort(s), 5000u);
             EXPECT_STREQ(KytSettings_GetTargetId(s), "h:5000");
         }},
        {{"--target-host", "h:6000", "--target-port", "4489"},
         0,
         [](const KytSettings* s) {
             // The separate port option beats the 6000 written after the host. The id then carries
             // no port for 4489, while 5000 in the case above is written out.
             EXPECT_STREQ(KytSettings_GetTargetId(s), "h");
             EXPECT_EQ(KytSettings_GetTargetPort(s), 4489u);
         }},
        {{"--target-host", "h", "--target-id", "i:7"},
         0, // target-host is applied after target-id
         [](const KytSettings* s) { EXPECT_STREQ(KytSettings_GetTargetId(s), "h"); }},
        {{"--target-user", "u", "--target-pass", "p"},
         0,
         [](const KytSettings* s) {
             // The password can be read through its getter, but HasValue finds no "TargetPass": it
             // serves this run without becoming a stored value.
             EXPECT_STREQ(KytSettings_GetTargetUsername(s), "u");
             EXPECT_STREQ(KytSettings_GetTargetPassword(s), "p");
             EXPECT_FALSE(KytSettings_HasValue(s, "TargetPass"));
         }},
        {{"--invitation", "inv-1"},
         0,
         [](const KytSettings* s) {
             // An invitation also switches automated mode on, without "--auto" being given.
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
             // The host option is split at the colon, giving "src" and 6000; the port option then
             // replaces 6000 with 7000 although it was typed first.
             EXPECT_STREQ(KytSettings_GetSourceHostname(s), "src");
             EXPECT_EQ(KytSettings_GetSourcePort(s), 7000u);
         }},
        {{"--source-user", "su", "--source-pass", "sp"},
         0,
         [](const KytSettings* s) {
             // One option fills two places: the source password and the personal password, whose
             // type becomes 1.
             EXPECT_STREQ(KytSettings_GetSourceUsername(s), "su");
             EXPECT_STREQ(KytSettings_GetSourcePassword(s), "sp");
             EXPECT_STREQ(KytSettings_GetPersonalPassword(s), "sp");
             EXPECT_EQ(KytSettings_GetPersonalPasswordType(s), 1u);
         }},
        {{"--lang", "de"}, 0, [](const KytSettings* s) { EXPECT_EQ(KytSettings_GetLanguageId(s), 3); }},
        {{"--udp", "--disable-encryption", "--disable-elevation", "--disable-version-check"},
         0,
         [](const KytSettings* s) {
             // A boolean's bare name turns it on and the "disable-" prefix turns it off.
             EXPECT_TRUE(KytSettings_GetUdpTransport(s));
             EXPECT_FALSE(KytSettings_GetEncryptionEnabled(s));
             EXPECT_FALSE(KytSettings_GetElevationPrompt(s));
             EXPECT_FALSE(KytSettings_GetVersionCheck(s));
         }},
        {{"--enable-udp", "--enable-elevation", "encryption"},
         0,
         [](const KytSettings* s) {
             // The "enable-" prefix and the bare name have the same effect, and the leading dashes
             // may be missing.
             EXPECT_TRUE(KytSettings_GetUdpTransport(s));
             EXPECT_TRUE(KytSettings_GetElevationPrompt(s));
             EXPECT_TRUE(KytSettings_GetEncryptionEnabled(s));
         }},
        {{"--disablewallpaper", "--disablefullwindowdrag", "--disablemenuanimation"},
         0,
         [](const KytSettings* s) {
             // There is no dash after "disable" in these names, so they are options in their own
             // right that set a flag to true, not the prefix that turns one off.
             EXPECT_TRUE(KytSettings_GetDisableWallpaper(s));
             EXPECT_TRUE(KytSettings_GetDisableFullWindowDrag(s));
             EXPECT_TRUE(KytSettings_GetDisableMenuAnimations(s));
         }},
        {{"--max-fps", "12", "--desktop-width", "1920", "--desktop-height", "9999"},
         0,
         [](const KytSettings* s) {
             // Numbers are not checked by the parse: "fast" in the next case still returns 0 and
             // reads back as 1 frame per second.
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
        // The joined arguments identify the failing case in the output, as the cases have no
        // names.
        std::string trace;
        for (const std::string& arg : c.args)
            trace += arg + " ";
        SCOPED_TRACE(trace);
        // With no arguments to New, the object holds nothing from a command line before Parse
        // runs.
        KytSettings* settings = KytSettings_New(0, nullptr);
        ASSERT_NE(settings, nullptr);
        // An EXPECT rather than an ASSERT, so that a wrong status still lets the checks below run
        // and the object be freed.
        EXPECT_EQ(Parse(settings, c.args), c.status);
        if (c.check) {
            c.check(settings);
        } else {
            // Each failing case begins with "--auto", ahead of the word that stops the parse.
            // Options applied while still reading would therefore show up here as automated mode.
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
    // The three options restate values that already hold by default, so the parse succeeds but has
    // nothing to record.
    ASSERT_EQ(Parse(settings, {"--encryption", "--quality-mode", "medium", "--max-fps", "30"}), 0);
    // HasValue asks whether a value is recorded in the object, not what the getter would return,
    // so false here means that the default still applies.
    EXPECT_FALSE(KytSettings_HasValue(settings, "EncryptionEnabled"));
    EXPECT_FALSE(KytSettings_HasValue(settings, "QualityMode"));
    EXPECT_FALSE(KytSettings_HasValue(settings, "MaxFrameRate"));
    // A second parse starts from a cleared table: the earlier options are not applied again.
    ASSERT_EQ(Parse(settings, {"--udp"}), 0);
    ASSERT_EQ(Parse(settings, {}), 0);
    // An empty command line resets nothing: the UDP setting from the previous parse stays in the
    // object.
    EXPECT_TRUE(KytSettings_GetUdpTransport(settings));
    // Switched off by hand so that a leftover "--udp" would be noticed: if the next parse applied
    // it again, the getter would return true.
    KytSettings_SetUdpTransport(settings, false);
    ASSERT_EQ(Parse(settings, {"--auto"}), 0);
    EXPECT_FALSE(KytSettings_GetUdpTransport(settings));
    KytSettings_Free(settings);
}

TEST(KytCmdlineTest, NewAppliesItsArguments)
{
    // Named strings supply writable storage, since argv takes char* and a literal cannot be passed
    // as that.
    std::string program = "drexkyt", option = "--target-host", value = "host.example:5000";
    char* argv[] = {program.data(), option.data(), value.data(), nullptr};
    KytSettings* settings = KytSettings_New(3, argv);
    ASSERT_NE(settings, nullptr);
    EXPECT_STREQ(KytSettings_GetTargetId(settings), "host.example:5000");
    KytSettings_Free(settings);
    // Without a settings object the parse returns -1000, the same status as for a value that
    // begins with a dash.
    EXPECT_EQ(KytSettings_ParseCommandLineArguments(nullptr, 3, argv), -1000);
}

} // namespace

namespace {

// What a command line asks for before anything starts: help and version anywhere, every other word an option of
// the table (bare, "-" or "--"; booleans also after "enable-"/"disable-") with its value, or a mistake.
TEST(KytCmdlineTest, CheckTellsHelpVersionAndMistakes)
{
    // Help beats both version and mistakes wherever it stands, so "--bogus --help" and "version
    // --help" both ask for help. An address is accepted with the scheme "drex" in either case, and
    // a second one is an unexpected argument.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string problem; // part of the text for a mistake
    } cases[] = {
        {{}, KYT_CMDLINE_RUN, ""},
        {{"--target-host", "h", "--target-pass", "secret", "--auto"}, KYT_CMDLINE_RUN, ""},
        {{"-control-mode", "client", "udp", "--disable-encryption", "--enable-udp"}, KYT_CMDLINE_RUN, ""},
        {{"drex://host.example", "--disable-version-check"}, KYT_CMDLINE_RUN, ""}, // scripts/run.sh headless
        {{"drex://host.example?password=p", "--auto"}, KYT_CMDLINE_RUN, ""},
        {{"DREX://inv+abc"}, KYT_CMDLINE_RUN, ""},
        {{"drexkyt://host"}, KYT_CMDLINE_BAD, "unknown command \"drexkyt://host\""},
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
        {{"--source-pass-file", "-", "--target-pass-file", "/f"}, KYT_CMDLINE_RUN, ""}, // "-": standard input
        {{"--source-pass-file", "-x"}, KYT_CMDLINE_BAD, "may not begin with \"-\""},
        {{"--target-pass-file"}, KYT_CMDLINE_BAD, "needs a value <file>|-"},
        {{"--enable-auto"}, KYT_CMDLINE_BAD, "unknown option"}, // "auto" is no boolean
        {{"-h", "-"}, KYT_CMDLINE_HELP, ""},
        {{"--"}, KYT_CMDLINE_BAD, "unknown option \"--\""},
        {{"drex://x", "drex://y"}, KYT_CMDLINE_BAD, "unexpected argument \"drex://y\""},
    };
    for (const auto& c : cases) {
        // The program name takes index 0, as in a real argument list, and is not judged as an
        // option.
        std::vector<const char*> argv = {"drexkyt"};
        for (const std::string& a : c.args)
            argv.push_back(a.c_str());
        // Just the first argument labels the case, so cases that share one are told apart by the
        // values in the failure message.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
        std::string problem;
        EXPECT_EQ(KytCmdline_Check(static_cast<int>(argv.size()), argv.data(), &problem), c.status);
        if (c.status == KYT_CMDLINE_BAD) {
            // Only a fragment is compared, so the rest of the wording can change without touching
            // the table.
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        } else {
            // The problem text must stay empty for run, help and version, so a caller can print it
            // without regard to those.
            EXPECT_TRUE(problem.empty()) << problem;
        }
    }
    // A negative count is a mistake, while a count of 0 with no array is a plain run. Both calls
    // also pass no place for the problem text, which has to be allowed.
    EXPECT_EQ(KytCmdline_Check(-1, nullptr, nullptr), KYT_CMDLINE_BAD);
    EXPECT_EQ(KytCmdline_Check(0, nullptr, nullptr), KYT_CMDLINE_RUN);
    // The count of 2 covers the null entry, so the check has to notice a null argument inside the
    // range before using it.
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
    // Counts the lines of the whole help text. Adding or removing an option, or wrapping a help
    // text, changes this number.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 31);
    // The command-line password is visible to every local account: the help says so, and names the other ways.
    for (const char* option : {"--source-pass <password>", "--target-pass <password>"}) {
        // Cuts out the one line on which the option stands, so that both warnings must be on that
        // line and not merely somewhere in the help.
        const size_t at = text.find(option);
        ASSERT_NE(at, std::string::npos) << option;
        const std::string line = text.substr(at, text.find('\n', at) - at);
        EXPECT_NE(line.find("other local accounts can read it"), std::string::npos) << line;
        EXPECT_NE(line.find("-pass-file"), std::string::npos) << line;
    }
    for (const char* line : {"--source-pass-file <file>|-", "--target-pass-file <file>|-", "standard input"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

} // namespace

namespace {

// Passwords from a file or standard input: the first line without its line end, for the run only (as
// --source-pass); what cannot serve as a password is refused with the option and the reason.
TEST(KytCmdlineTest, PasswordsFromFilesAndStandardInput)
{
    kyt_test::TempDir folder("kyt_cmdline_pass");
    ASSERT_TRUE(folder.ok());
    // For a refused file `password` is null and `problem` holds the reason; for an accepted one it
    // is the other way round.
    struct Case {
        const char* name;
        std::string content;
        const char* password; // nullptr: refused with `problem`
        const char* problem;
    };
    // The name doubles as the file name. The "binary" content is built with an explicit length of
    // 4, because the constructor would otherwise stop at the null byte and leave just "a". The
    // 5000 bytes of "long" exceed the limit of 4096 without any line end.
    const Case cases[] = {
        {"line", "s3cret word\nsecond line\n", "s3cret word", nullptr},
        {"crlf", "crlf-secret\r\n", "crlf-secret", nullptr},
        {"no-end", "no-newline", "no-newline", nullptr},
        {"empty", "", nullptr, "the first line is empty"},
        {"blank-first", "\nlater", nullptr, "the first line is empty"},
        {"long", std::string(5000, 'x'), nullptr, "longer than 4096 bytes"},
        {"binary", std::string("a\0b\n", 4), nullptr, "not UTF-8 text"},
        {"latin1", "caf\xe9\n", nullptr, "not UTF-8 text"},
        {"missing", "", nullptr, "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.Path(c.name);
        // This file is not created, so that opening it fails with the system's own error text.
        if (std::string(c.name) != "missing")
            std::ofstream(path, std::ios::binary) << c.content;
        for (const char* option : {"--source-pass-file", "--target-pass-file"}) {
            // The strings stay in `args` while `argv` holds pointers into them, so they must live
            // until the read below is done.
            std::vector<std::string> args = {"drexkyt", option, path};
            std::vector<const char*> argv;
            for (const std::string& a : args)
                argv.push_back(a.c_str());
            std::string problem;
            // The read happens before a settings object even exists, so its result is kept outside
            // of one until a later parse asks for it.
            const int read = KytCmdline_ReadPasswordFiles(static_cast<int>(argv.size()), argv.data(), &problem);
            KytSettings* settings = KytSettings_New(0, nullptr);
            ASSERT_NE(settings, nullptr);
            // The parse returns 0 even where the read was refused; the refusal shows only in the
            // read's own result and in the password that stays unset.
            EXPECT_EQ(Parse(settings, {option, path}), 0);
            const bool source = std::string(option) == "--source-pass-file";
            const char* got = source ? KytSettings_GetSourcePassword(settings) : KytSettings_GetTargetPassword(settings);
            if (c.password) {
                EXPECT_EQ(read, 1) << problem;
                EXPECT_STREQ(got, c.password);
                // A source password from a file has the same side effect as one given directly: it
                // also becomes the personal password of type 1.
                if (source) {
                    EXPECT_STREQ(KytSettings_GetPersonalPassword(settings), c.password);
                    EXPECT_EQ(KytSettings_GetPersonalPasswordType(settings), 1u);
                }
            } else {
                EXPECT_EQ(read, -1);
                // The message must name the reason, the option and the path, so that a user who
                // gave two files can tell which one failed.
                EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
                EXPECT_NE(problem.find(option), std::string::npos) << problem;
                EXPECT_NE(problem.find(path), std::string::npos) << problem;
                EXPECT_EQ(got, nullptr) << got;
            }
            KytSettings_Free(settings);
        }
    }

    // "-" reads standard input once: its first line, whatever parses later.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // Keeps the real standard input open under another descriptor, to be put back once the pipe
    // has been read.
    const int savedInput = ::dup(STDIN_FILENO);
    ASSERT_GE(savedInput, 0);
    ASSERT_EQ(::dup2(pipeFds[0], STDIN_FILENO), STDIN_FILENO);
    ::close(pipeFds[0]);
    const std::string typed = "from-stdin\nrest\n";
    // The 16 bytes fit into the pipe's buffer, so the write does not wait for a reader. Closing
    // the write end afterwards lets a reader see the end of the input instead of blocking.
    ASSERT_EQ(::write(pipeFds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    ::close(pipeFds[1]);
    const char* argv[] = {"drexkyt", "--source-pass-file", "-"};
    std::string problem;
    const int read = KytCmdline_ReadPasswordFiles(3, argv, &problem);
    // Zeroed, and read with one byte less than its size, so the text is terminated for the string
    // comparison.
    char rest[16] = {};
    // The password reader must stop right after the first line feed. Had it read ahead in larger
    // blocks, fewer than the five bytes of "rest\n" would be left.
    const ssize_t left = ::read(STDIN_FILENO, rest, sizeof(rest) - 1); // what follows the first line stays there
    ::dup2(savedInput, STDIN_FILENO);
    ::close(savedInput);
    // Checked only after standard input is restored, because a failing ASSERT returns at once and
    // would leave the pipe in its place.
    ASSERT_EQ(read, 1) << problem;
    EXPECT_EQ(left, 5);
    EXPECT_STREQ(rest, "rest\n");
    // Both parses run with the real standard input back in place, so the password can come only
    // from what the earlier read kept, and using it once must not use it up.
    for (int parse = 0; parse < 2; ++parse) {
        KytSettings* settings = KytSettings_New(0, nullptr);
        ASSERT_NE(settings, nullptr);
        EXPECT_EQ(Parse(settings, {"--source-pass-file", "-"}), 0);
        EXPECT_STREQ(KytSettings_GetSourcePassword(settings), "from-stdin");
        KytSettings_Free(settings);
    }
}

} // namespace
