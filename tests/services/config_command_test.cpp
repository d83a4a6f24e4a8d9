// The "config" command and the global-settings server: the request texts, the listener's handling of requests,
// the server against a listener over a real ipc pipe, and the real drexkyt executable for the user's and the
// machine's settings (in process as root; refused, or handed to an elevated listener, without the right).
#include "services/config_command.h"

#include "command_run.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "utils/guid.h"
#include "utils/log.h"
#include "utils/string.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using kyt_test::CommandOutcome;
using kyt_test::ReadWhole;
using kyt_test::WaitUntil;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// The settings folders of this test process, set before anything asks for them.
kyt_test::TempDir g_folders("kyt_config_tests");
// Runs during static initialisation, after g_folders, which is defined above it in the same file.
// The last argument 0 keeps a value that is already in the environment. The variable exists just
// for this side effect, hence maybe_unused.
[[maybe_unused]] const bool g_foldersSet = [] {
    setenv("DREX_DATA_PATH", g_folders.Path("data").c_str(), 0);
    setenv("DREX_SYSTEM_PATH", g_folders.Path("system").c_str(), 0);
    setenv("DREX_DOWNLOAD_PATH", g_folders.Path("downloads").c_str(), 0);
    return true;
}();

std::string SystemFile()
{
    return g_folders.Path("system") + "/DrexKyt.cfg";
}

// With exceptions off, a missing or broken file gives a discarded value. It equals no expected
// object, so the test fails at its comparison and does not throw.
Json ReadJson(const std::string& path)
{
    return Json::parse(ReadWhole(path), nullptr, false);
}

// ---- request texts ----

TEST(ConfigRequest, WordsSplitAtSpacesAndQuotedWordsStayWhole)
{
    // The limit is 15 words: a to o pass, and a 16th word is refused even when it is empty. A
    // closing quote must be followed by a space or the end of the text, which is why "closed"glued
    // fails.
    const struct {
        const char* text;
        bool ok;
        std::vector<std::string> words;
    } cases[] = {
        {"--global VersionCheck false", true, {"--global", "VersionCheck", "false"}},
        {"  a   b ", true, {"a", "b", ""}}, // runs of spaces count as one; a trailing space adds an empty word
        {"--global FriendlyName \"my office pc\"", true, {"--global", "FriendlyName", "my office pc"}},
        {R"(x "say \"hi\" \\ there")", true, {"x", R"(say "hi" \ there)"}},
        {R"(x "")", true, {"x", ""}},
        {R"(x a"b)", true, {"x", "a\"b"}}, // a quote inside a plain word is a character
        {R"(x "open)", false, {}},
        {R"(x "closed"glued)", false, {}},
        {"a b c d e f g h i j k l m n o", true, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o"}},
        {"a b c d e f g h i j k l m n o p", false, {}},
        {"a b c d e f g h i j k l m n o ", false, {}}, // the empty 16th word counts
        {"", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> words;
        EXPECT_EQ(config_request::split(c.text, &words), c.ok);
        // After a refusal the content of words is left open, so it is compared for accepted texts
        // only.
        if (c.ok) {
            EXPECT_EQ(words, c.words);
        }
    }
}

TEST(ConfigRequest, JoinedWordsSplitBackUnchanged)
{
    // These words need quoting to survive. An empty word in the middle would vanish, because a run
    // of spaces counts as one, and outer spaces, quotes and backslashes would be split off or
    // misread.
    const std::vector<std::vector<std::string>> cases = {
        {"--global", "VersionCheck", "false"},
        {"--global", "FriendlyName", "my office pc"},
        {"--global", "Name", "", "x"},
        {"--global", "Odd", R"(a "quoted" \ value\)", "  lead and trail  "},
    };
    for (const auto& words : cases) {
        const std::string text = config_request::join(words);
        SCOPED_TRACE(text);
        std::vector<std::string> back;
        ASSERT_TRUE(config_request::split(text, &back));
        EXPECT_EQ(back, words);
    }
    // Plain words are written as they are: the request of a simple value is the documented "--global name value".
    EXPECT_EQ(config_request::join({"--global", "VersionCheck", "false"}), "--global VersionCheck false");
}

TEST(ConfigRequest, SecretKeysAreTheTextKeysNamedForPasswordsSecretsAndTokens)
{
    // Containing the word is not enough: PersonalPasswordType and GeneratedPasswordLength are not
    // secret, nor is AllowNoPassword. A dotted name that is no known setting, such as
    // my.apiSecret, still counts. The server's log shows ******** for the value of a secret key.
    const struct {
        const char* name;
        bool secret;
    } cases[] = {
        {"PersonalPassword", true}, {"SourcePass", true},        {"TargetPass", true},
        {"VazToken", true},         {"my.apiSecret", true},      {"FriendlyName", false},
        {"AllowNoPassword", false}, {"PersonalPasswordType", false}, {"GeneratedPasswordLength", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(config_request::is_secret_key(c.name), c.secret);
    }
}

// ---- the listener's requests ----

class ConfigListener : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder is shared by the whole test process, so a file saved by an earlier test would
        // otherwise be loaded here.
        std::filesystem::remove_all(g_folders.Path("system"));
        // The arguments start at the first option, with no program name or "config" in front. No
        // pipe of this name is opened by the fixture, as the requests are handed over directly.
        const char* argv[] = {"--listen", "0123ABCD-0000-1111-2222-333344445555"};
        listener_ = KytConfig_New(false, 2, argv, 0);
        ASSERT_NE(listener_, nullptr);
        ASSERT_EQ(KytConfig_GetOperation(listener_), KYT_CONFIG_OPERATION_LISTEN);
    }
    void TearDown() override { KytConfig_Free(listener_); }

    // The size includes the terminating zero, so even an empty text has length 1 and differs from
    // the save request.
    bool Request(const std::string& text)
    {
        return KytConfig_HandleRequest(listener_, reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1);
    }
    // A null pointer with length 0 is the request that writes the collected changes to the file.
    bool Save() { return KytConfig_HandleRequest(listener_, nullptr, 0); }

    KytConfig* listener_ = nullptr;
};

TEST_F(ConfigListener, ChangesStayInMemoryUntilTheEmptyRequestSavesThem)
{
    EXPECT_TRUE(Request("--global VersionCheck false"));
    EXPECT_TRUE(Request("--global FriendlyName \"my office pc\""));
    EXPECT_TRUE(Request("--global --type int Screens.Count 2"));
    EXPECT_FALSE(std::filesystem::exists(SystemFile())) << "nothing is written before the save request";
    ASSERT_TRUE(Save());
    const Json saved = ReadJson(SystemFile());
    // The dot in Screens.Count makes a nested object, and --type int makes its value a number.
    // VersionCheck becomes a bool without a type option, since its type is known.
    EXPECT_EQ(saved, Json::parse(R"({"VersionCheck": false, "FriendlyName": "my office pc", "Screens": {"Count": 2}})"));
    struct stat st {};
    ASSERT_EQ(::stat(SystemFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "every user's application reads the machine's file";

    // Later requests work on what was loaded, and unset removes.
    EXPECT_TRUE(Request("--global --unset FriendlyName"));
    // The trailing space matters: it adds an empty word, which becomes the value "". Without it
    // the request would name a property and give no value.
    EXPECT_TRUE(Request("--global Note "));
    ASSERT_TRUE(Save());
    // VersionCheck and Screens come from the first save, so the second one has to keep what it was
    // not asked to change.
    EXPECT_EQ(ReadJson(SystemFile()), Json::parse(R"({"VersionCheck": false, "Screens": {"Count": 2}, "Note": ""})"));
}

TEST_F(ConfigListener, RequestsThatCannotBeRunAreAnsweredErr)
{
    // Each text is refused for its own reason and all go to the same listener, so a refusal must
    // also leave it able to answer the --help at the end.
    const char* refused[] = {
        "a b c d e f g h i j k l m n o p",                                // 16 words
        "--global FriendlyName \"not closed",                             // no closing quote
        "--global --type int Count 12abc",                                // not an int
        "--global VersionCheck maybe",                                    // not a bool
        "--global --unset NeverSet",                                      // nothing to remove
        "--global",                                                       // no operation
        "--listen 0123ABCD-0000-1111-2222-333344445555",                  // a listener does not listen again
        "--global --type colour X 1",                                     // unknown type
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Request(text));
    }
    EXPECT_TRUE(Request("--help")) << "help is a success";
}

// ---- the server and a listener over a real pipe ----

class ConfigServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(runtime_.ok());
        // The pipe is created below this folder, so the variable is set before the server exists.
        // The 1 replaces a value from the surrounding session.
        setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
        std::filesystem::remove_all(g_folders.Path("system"));
        server_ = KytConfigServer_New();
        ASSERT_NE(server_, nullptr);
    }
    void TearDown() override
    {
        KytConfigServer_Free(server_); // closes the pipe, which ends the listener
        // Tests that start no listener thread leave this one empty, and joining an empty
        // std::thread throws.
        if (listener_.joinable())
            listener_.join();
        // The variable belongs to the whole process, while runtime_ lasts only as long as this
        // fixture.
        unsetenv("XDG_RUNTIME_DIR");
    }

    // "OnListening" of the test: a listener thread in this process.
    static int32_t OnListening(void* self, KytConfigServer*, const KytGuid* pipe)
    {
        auto* t = static_cast<ConfigServerTest*>(self);
        // Kept for the test, which looks up the pipe's file by this name.
        t->pipe_ = *pipe;
        // The thread gets its own copy, so it does not depend on how long the caller's GUID lives.
        const KytGuid name = *pipe;
        // Listening blocks until the pipe closes, so it needs a thread of its own; this callback
        // has to return before Run can finish.
        t->listener_ = std::thread([t, name] { KytConfig_ListenInProcess(&name, &t->stop_); });
        return 1;
    }
    // The test polls this count from its own thread, which is why connects_ is atomic.
    static void OnConnected(void* self, KytConfigServer*) { ++static_cast<ConfigServerTest*>(self)->connects_; }

    kyt_test::TempDir runtime_{"kyt_config_run"};
    KytConfigServer* server_ = nullptr;
    std::thread listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connects_{0};
    KytGuid pipe_{};
};

TEST_F(ConfigServerTest, ValuesArriveWholeAndSecretsAreNotLogged)
{
    // Both callbacks are registered before Run, which is where the pipe is opened and the listener
    // asked for.
    ASSERT_TRUE(KytConfigServer_RegisterCallback(server_, KYT_CONFIG_SERVER_ON_LISTENING,
                                                 KytConfigServerOnListeningFn(OnListening), this));
    ASSERT_TRUE(KytConfigServer_RegisterCallback(server_, KYT_CONFIG_SERVER_ON_CONNECTED,
                                                 KytConfigServerOnConnectedFn(OnConnected), this));
    ASSERT_EQ(KytConfigServer_Run(server_), 1);
    // The result of Run does not show that the listener has connected yet, so the test waits for
    // the callback before it sends anything.
    ASSERT_TRUE(WaitUntil([&] { return connects_ == 1; }, 10s));

    // The pipe is the owner's alone.
    char name[KYT_GUID_STRING_LENGTH + 1];
    // The pipe's file is named by the GUID in uppercase hex. The extra byte of the buffer holds
    // the terminating zero.
    ASSERT_TRUE(KytGuid_BinToStr(&pipe_, name, KYT_STRING_HEX_UPPERCASE));
    struct stat st {};
    ASSERT_EQ(::stat((runtime_.path() + "/drex/" + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "no other user of the machine may open the pipe";

    // Capturing starts here, so the counts below cover the property calls and not the start of the
    // server.
    kyt_test::LogCapture log;
    EXPECT_EQ(KytConfigServer_SetGlobalProperty(server_, "FriendlyName", "my office pc"), 1);
    EXPECT_EQ(KytConfigServer_SetGlobalBoolProperty(server_, "VersionCheck", false), 1);
    EXPECT_EQ(KytConfigServer_SetGlobalIntProperty(server_, "LoggingLevel", 4), 1);
    EXPECT_EQ(KytConfigServer_SetGlobalProperty(server_, "PersonalPassword", "top secret pw"), 1);
    // The listener's refusal must not disturb the false set three calls earlier, which the saved
    // file shows further down.
    EXPECT_EQ(KytConfigServer_SetGlobalProperty(server_, "VersionCheck", "maybe"), -1) << "the listener said ERR";
    EXPECT_EQ(KytConfigServer_SetGlobalProperty(server_, "PersonalPassword", std::string(65, 'p').c_str()), -1)
        << "a password longer than the service's field is refused, not cut";
    // The listener has accepted four values by now, but they exist in its memory alone until the
    // save.
    EXPECT_FALSE(std::filesystem::exists(SystemFile()));
    EXPECT_EQ(KytConfigServer_SaveGlobalSettings(server_), 1);

    // The whole object is compared, so neither refused value may appear. The password is stored as
    // it was given; masking applies to the log.
    EXPECT_EQ(ReadJson(SystemFile()),
              Json::parse(R"({"FriendlyName": "my office pc", "VersionCheck": false, "LoggingLevel": 4,
                              "PersonalPassword": "top secret pw"})"));
    EXPECT_EQ(log.Count(KYT_LOG_INFO, "Set global property FriendlyName to value my office pc done"), 1);
    EXPECT_EQ(log.Count(KYT_LOG_INFO, "Set global property PersonalPassword to value ******** done"), 1);
    EXPECT_EQ(log.Count(KYT_LOG_TRACE, "top secret"), 0);
    // Looks through each captured record, so a leak in a message with some other wording is found
    // as well.
    for (const auto& record : log.Records()) {
        EXPECT_EQ(record.text.find("top secret"), std::string::npos) << record.text;
    }
}

TEST_F(ConfigServerTest, WithoutAListenerNothingIsOpenAndRequestsFail)
{
    // No "OnListening": the pipe is closed again.
    EXPECT_EQ(KytConfigServer_Run(server_), -1);
    // Without a listener both calls report -1, and neither may wait for a connection that will not
    // come.
    EXPECT_EQ(KytConfigServer_SetGlobalProperty(server_, "FriendlyName", "x"), -1);
    EXPECT_EQ(KytConfigServer_SaveGlobalSettings(server_), -1);
    // A null server is answered with -1 like a missing listener.
    EXPECT_EQ(KytConfigServer_SetGlobalProperty(nullptr, "FriendlyName", "x"), -1);
}

TEST_F(ConfigServerTest, AsRootTheListenerRunsInThisProcess)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // The lambda captures nothing, so it can become a plain function pointer. The string for the
    // problem text travels as the callback's first argument instead.
    auto start = [](void* problem, KytConfigServer* server, const KytGuid* pipe) -> int32_t {
        return KytConfigServer_StartListener(server, pipe, static_cast<std::string*>(problem));
    };
    std::string problem;
    // The plus sign forces the conversion to a function pointer, which the cast to the callback
    // type needs.
    ASSERT_TRUE(KytConfigServer_RegisterCallback(server_, KYT_CONFIG_SERVER_ON_LISTENING,
                                                 KytConfigServerOnListeningFn(+start), &problem));
    ASSERT_EQ(KytConfigServer_Run(server_), 1) << problem;
    // Commands need a connected listener, so this wait stands between Run and the first
    // SendCommand.
    ASSERT_EQ(KytConfigServer_WaitForListener(server_, 10000), 1);
    // The command is passed as separate words, which spares the caller the quoting.
    EXPECT_EQ(KytConfigServer_SendCommand(server_, {"--global", "--type", "int", "Screens.Count", "3"}), 1);
    EXPECT_EQ(KytConfigServer_SaveGlobalSettings(server_), 1);
    EXPECT_EQ(ReadJson(SystemFile()), Json::parse(R"({"Screens": {"Count": 3}})"));
}

// ---- the executable ----

// One private set of folders for runs of the executable, usable by "nobody" when the tests run as root.
class ConfigExecutable : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.ok());
        // Only root can switch to another account, so the runs as "nobody" depend on this.
        asNobody_ = ::geteuid() == 0;
        ::chmod(dir_.path().c_str(), 0711);
        // The folders start out private to the account that runs the tests. bin is then opened so
        // that others can execute the script in it, and scratch so that the child can write to it,
        // as it is also the child's HOME.
        for (const char* folder : {"data", "system", "downloads", "run", "bin", "scratch"}) {
            ASSERT_EQ(::mkdir(dir_.Path(folder).c_str(), 0700), 0);
        }
        ::chmod(dir_.Path("bin").c_str(), 0755);
        ::chmod(dir_.Path("scratch").c_str(), 0777);
        // A stand-in for pkexec that runs the command as it is (no change of user), for the elevated road.
        std::ofstream(dir_.Path("bin/pkexec")) << "#!/bin/sh\nexec \"$@\"\n";
        ::chmod(dir_.Path("bin/pkexec").c_str(), 0755);
    }

    // Returns the child's complete environment, as RunCommand passes on nothing else. With
    // withPkexec the test's own bin folder comes first in PATH, so its pkexec script is found
    // before an installed one.
    std::vector<std::string> Env(bool withPkexec, bool logToConsole = false) const
    {
        std::vector<std::string> env = {
            "DREX_DATA_PATH=" + dir_.Path("data"),          "DREX_SYSTEM_PATH=" + dir_.Path("system"),
            "DREX_DOWNLOAD_PATH=" + dir_.Path("downloads"), "XDG_RUNTIME_DIR=" + dir_.Path("run"),
            "HOME=" + dir_.Path("scratch"),
            std::string("PATH=") + (withPkexec ? dir_.Path("bin") + ":" : "") + "/usr/bin:/bin",
        };
        // Sanitizer settings have to be forwarded by hand, because the child sees just this list.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name))
                env.push_back(std::string(name) + "=" + value);
        }
        // Sends the full trace log to the console, where a test can search it together with the
        // normal output.
        if (logToConsole) {
            env.push_back("WLOG_LEVEL=TRACE");
            env.push_back("WLOG_APPENDER=CONSOLE");
        }
        return env;
    }

    // Runs "drexkyt config" with these arguments. An unprivileged run switches to "nobody" when
    // the tests run as root; otherwise the tests' own account already lacks the right and is used
    // as it is.
    CommandOutcome Run(const std::vector<std::string>& args, bool unprivileged = false, bool withPkexec = false,
                       bool logToConsole = false)
    {
        std::vector<std::string> all = {"config"};
        all.insert(all.end(), args.begin(), args.end());
        return kyt_test::RunCommand(KYT_DREXKYT, all, Env(withPkexec, logToConsole), dir_.Path("scratch"),
                                    unprivileged && asNobody_);
    }

    // The folders belong to "nobody" for the runs without the right (when the tests run as root).
    void GiveFoldersToNobody()
    {
        // An ordinary user already owns the folders and could not give them away.
        if (!asNobody_)
            return;
        // system is included because the test's pkexec script does not change the user: the
        // "elevated" listener still runs as "nobody" and has to write there.
        for (const char* folder : {"data", "system", "downloads", "run"}) {
            ASSERT_EQ(::chown(dir_.Path(folder).c_str(), kyt_test::kNobody, kyt_test::kNobody), 0);
        }
    }

    kyt_test::TempDir dir_{"kyt_config_exe"};
    bool asNobody_ = false;
};

TEST_F(ConfigExecutable, UserSettingsAreReadWrittenAndRemoved)
{
    // The steps share one settings file and build on each other, so their order matters:
    // LoggingLevel reads 3 because the step before wrote it. A failed operation exits with 1, a
    // wrong command line with 64.
    const struct {
        std::vector<std::string> args;
        int exitCode;
        const char* out; // exactly
        const char* err; // contained
    } steps[] = {
        {{"loggingLevel"}, 0, "0\n", ""}, // a known int key in any case, missing: 0
        {{"LOGGINGLEVEL", "3"}, 0, "", ""},
        {{"LoggingLevel"}, 0, "3\n", ""},
        {{"FriendlyName", "my office pc"}, 0, "", ""},
        {{"friendlyname"}, 0, "my office pc\n", ""},
        {{"NoSuchKey"}, 0, "", ""}, // a missing text prints nothing and succeeds
        {{"VersionCheck"}, 1, "", "The get operation failed. (optionName=VersionCheck)"},
        {{"--type", "int", "X", "12abc"}, 1, "", "Invalid int value : 12abc"},
        {{"X", "12abc", "--type", "int"}, 0, "", ""}, // options after the name are not options
        {{"X"}, 0, "12abc\n", ""},
        {{"--unset", "Foo", "Bar"}, 64, "",
         "Invalid command line. A property name has to be specified and the property value can't be specified."},
        {{"--help", "--unset", "X"}, 0, "", ""}, // the last of them wins: unset
        {{"X"}, 0, "", ""},
        {{"--unset", "X"}, 1, "", "The unset operation failed. (optionName=X)."},
        {{"a.b", "5"}, 0, "", ""},
        {{"--type", "bool", "Flag", "maybe"}, 1, "", "Invalid bool value: maybe. It has to be true or false"},
        {{"--type", "colour", "Flag"}, 64, "", "Invalid type: colour. Only int, bool and str are supported"},
        {{"--type"}, 64, "", "Invalid command line. Type is missing. int, bool or str are supported."},
        {{}, 64, "", "Invalid command line. No operation has to be processed."},
        {{"--listen"}, 64, "", "Invalid command line. The pipe name is missing."},
        {{"--listen", "not-a-guid"}, 64, "", "Invalid command line. Invalid pipe name."},
        {{"PersonalPassword", std::string(65, 'p')}, 1, "", "longer than 64 bytes"},
    };
    for (const auto& s : steps) {
        std::string trace;
        // The arguments go into the trace, because the steps have no names of their own.
        for (const auto& a : s.args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        const CommandOutcome r = Run(s.args);
        EXPECT_EQ(r.exitCode, s.exitCode) << r.err;
        EXPECT_EQ(r.out, s.out);
        // An empty expected text is found in any output, so successful steps get the stricter
        // check below: nothing at all on the error stream.
        EXPECT_NE(r.err.find(s.err), std::string::npos) << r.err;
        if (s.exitCode == 0) {
            EXPECT_EQ(r.err, "");
        }
    }
    const std::string file = dir_.Path("data") + "/DrexKyt.cfg";
    // The file shows the net effect of the steps. LOGGINGLEVEL was stored in its known spelling,
    // a.b became nested with "5" as text because no type was given, X was removed again, and the
    // refused values left no trace.
    EXPECT_EQ(ReadJson(file), Json::parse(R"({"LoggingLevel": 3, "FriendlyName": "my office pc", "a": {"b": "5"}})"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The user's own file is readable by its owner alone, unlike the machine's file with 0644.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No step used --global, so the machine's folder must still be without a file.
    EXPECT_FALSE(std::filesystem::exists(dir_.Path("system") + "/DrexKyt.cfg"));

    const CommandOutcome help = Run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    // rfind with position 0 can match at the very start only, so this checks that the output
    // begins with the usage line.
    EXPECT_EQ(help.out.rfind("Usage: DrexKyt config [options] propertyName [propertyValue]\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("\t--unset        \tRemove the property name from the config file.\n"), std::string::npos);

    // A file that does not parse is left alone.
    std::ofstream(file, std::ios::trunc) << "{ not json";
    const CommandOutcome broken = Run({"FriendlyName", "x"});
    EXPECT_EQ(broken.exitCode, 1);
    EXPECT_NE(broken.err.find("Json file \"" + file + "\" can't be loaded"), std::string::npos) << broken.err;
    // The content must be unchanged to the byte: a file that cannot be read is not replaced by one
    // holding just the new value.
    EXPECT_EQ(ReadWhole(file), "{ not json");
}

TEST_F(ConfigExecutable, AsRootTheMachineSettingsAreWrittenInProcess)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const CommandOutcome set = Run({"--global", "FriendlyName", "the lab pc"});
    EXPECT_EQ(set.exitCode, 0) << set.err;
    // A listener prints each request it receives, so an empty output shows that the value was
    // written directly.
    EXPECT_EQ(set.out, "") << "no listener ran: nothing was received";
    const CommandOutcome get = Run({"--global", "FriendlyName"});
    EXPECT_EQ(get.out, "the lab pc\n");
    EXPECT_EQ(ReadJson(dir_.Path("system") + "/DrexKyt.cfg"), Json::parse(R"({"FriendlyName": "the lab pc"})"));
    // A global change must not spill into the user's own file.
    EXPECT_FALSE(std::filesystem::exists(dir_.Path("data") + "/DrexKyt.cfg"));
}

TEST_F(ConfigExecutable, WithoutTheRightTheMachineSettingsAreRefusedOrElevated)
{
    // Without this, "nobody" could not enter the folders, which root created with mode 0700.
    GiveFoldersToNobody();
    const std::string systemFile = dir_.Path("system") + "/DrexKyt.cfg";

    // No pkexec: a clear refusal, and nothing written.
    const CommandOutcome refused = Run({"--global", "FriendlyName", "the lab pc"}, true, false);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("can only be changed by an administrator, and pkexec is not installed"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(std::filesystem::exists(systemFile));
    // Reading needs no right.
    const CommandOutcome read = Run({"--global", "FriendlyName"}, true, false);
    // Nothing has been stored yet, and a missing text counts as a successful read.
    EXPECT_EQ(read.exitCode, 0) << read.err;

    // Through the elevated listener: the value arrives whole, the secret is neither echoed nor logged.
    const CommandOutcome spaced = Run({"--global", "FriendlyName", "the lab pc"}, true, true);
    EXPECT_EQ(spaced.exitCode, 0) << spaced.err;
    // The listener prints the request as it was rebuilt for the pipe: the type is spelled out, and
    // the value is quoted because of its spaces.
    EXPECT_NE(spaced.out.find("received: --global --type str FriendlyName \"the lab pc\""), std::string::npos)
        << spaced.out;
    // The last argument turns on the trace log, so the two searches below cover the log as well as
    // the normal output.
    const CommandOutcome secret = Run({"--global", "PersonalPassword", "top secret pw"}, true, true, true);
    EXPECT_EQ(secret.exitCode, 0) << secret.err;
    EXPECT_EQ(secret.out.find("top secret"), std::string::npos) << secret.out;
    EXPECT_EQ(secret.err.find("top secret"), std::string::npos) << secret.err;
    // Without this line, a log that was never written would let both searches above pass.
    EXPECT_NE(secret.out.find("global settings saved"), std::string::npos) << "the log went to the console";
    const CommandOutcome bad = Run({"--global", "VersionCheck", "maybe"}, true, true);
    EXPECT_EQ(bad.exitCode, 1);
    // The listener's reason has to get back to the user who typed the command, followed by the
    // note that nothing was changed.
    EXPECT_NE(bad.err.find("Invalid bool value: maybe. It has to be true or false"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("The machine settings were not changed."), std::string::npos) << bad.err;
    const CommandOutcome unset = Run({"--global", "--unset", "NeverSet"}, true, true);
    EXPECT_EQ(unset.exitCode, 1);

    // The bad bool and the failed unset came after two successful saves, and the file must hold
    // exactly what those left.
    EXPECT_EQ(ReadJson(systemFile), Json::parse(R"({"FriendlyName": "the lab pc", "PersonalPassword": "top secret pw"})"));
}

} // namespace
