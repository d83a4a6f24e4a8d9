// The diagnostics archive over a test data folder, read back with Info-ZIP's unzip.
#include "utils/diagnostics.h"

#include "utils/app.h"
#include "utils/env.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// The status stays -1 if the command could not be started or did not exit normally.
struct CommandResult {
    int status = -1;
    std::string output;
};

// Error output is merged in, because unzip's messages are examined as well as its listing.
CommandResult Shell(const std::string& command)
{
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t n = 0;
    // Reads to the end before pclose, so that a command with much output can finish writing.
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        result.output.append(buffer, n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Makes one shell word of any text. A single quote inside closes the quoting, is added escaped and
// opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The temporary stream is destroyed at the end of the statement, so the text is in the file when
// the function returns.
void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Returns the names as a set, so the order in the archive does not matter. The message unzip
// prints for an archive without entries is not taken for a name.
std::set<std::string> Entries(const std::string& archive)
{
    const CommandResult listing = Shell("unzip -Z1 " + Quote(archive));
    std::set<std::string> names;
    size_t start = 0;
    while (start < listing.output.size()) {
        const size_t end = listing.output.find('\n', start);
        const std::string line = listing.output.substr(start, end == std::string::npos ? end : end - start);
        if (!line.empty() && line.find("Empty zipfile") == std::string::npos)
            names.insert(line);
        // The last line may lack a newline, in which case find returned npos and there is nothing
        // left.
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return names;
}

class DiagnosticsTest : public ::testing::Test {
protected:
    // Points the data, system and temporary folders into a fresh directory and then builds the
    // application object, so that log paths cannot lead to the real ones.
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        for (const char* name : {"DREX_DATA_PATH", "DREX_SYSTEM_PATH", "TMPDIR", "TZ"}) {
            char* value = KytEnv_GetString(name);
            // Remembers whether the variable was set at all, as unset and empty are different
            // states to restore.
            saved_.push_back({name, value ? value : "", value != nullptr});
            std::free(value);
        }
        // The application object is shared and counted. Any reference left from earlier must go
        // first, or KytApp_Get would return an object made under the old environment.
        while (KytApp_Release() > 0) {
        }
        for (const char* folder : {"system", "tmp", "out"})
            ASSERT_EQ(mkdir(root_.Path(folder).c_str(), 0700), 0);
        KytEnv_Set("DREX_DATA_PATH", root_.Path("data").c_str());
        KytEnv_Set("DREX_SYSTEM_PATH", root_.Path("system").c_str());
        KytEnv_Set("TMPDIR", root_.Path("tmp").c_str());
        // A zone well away from UTC, so that a name made from local time shows.
        KytEnv_Set("TZ", "XYZ-7");
        // Makes the C library take up the changed TZ, which stands for seven hours east of UTC.
        tzset();
        app_ = KytApp_Get();
        ASSERT_NE(app_, nullptr);
    }

    // Drops the object before the environment changes back. Variables that were not set get null
    // instead of an empty string.
    void TearDown() override
    {
        while (KytApp_Release() > 0) {
        }
        for (const auto& s : saved_)
            KytEnv_Set(s.name, s.set ? s.value.c_str() : nullptr);
        tzset();
    }

    // The four logs, by their name in the archive.
    std::string LogPath(const std::string& entry) const
    {
        // This path comes from the application object, so it is available only after SetUp; the
        // others follow from the folders set there. Any unlisted name gets the session log's path.
        if (entry == "DrexKyt.log")
            return KytApp_GetLogFile(app_);
        if (entry == "KytService.log")
            return root_.Path("system") + "/logs/KytService.log";
        if (entry == "DrexHost.log")
            return root_.Path("tmp") + "/DrexHost.log";
        return root_.Path("system") + "/Temp/KytSession.log";
    }

    void WriteLog(const std::string& entry)
    {
        const std::string path = LogPath(entry);
        const std::string folder = path.substr(0, path.rfind('/'));
        // Creates one level only; the parent must exist. The result is ignored because the folder
        // may already be there.
        mkdir(folder.c_str(), 0700);
        // The text names its entry, so two logs swapped in the archive would be noticed.
        WriteFile(path, "log of " + entry + "\n");
    }

    kyt_test::TempDir root_{"kyt_diag"};
    KytApp* app_ = nullptr;
    struct Saved {
        const char* name;
        std::string value;
        bool set;
    };
    std::vector<Saved> saved_;
};

const std::vector<std::string> kAllLogs = {"DrexKyt.log", "KytService.log", "DrexHost.log", "KytSession.log"};

TEST_F(DiagnosticsTest, ArchiveHoldsThePresentLogsUnderAUtcName)
{
    struct Case {
        const char* what;
        std::vector<std::string> present;
    };
    const Case cases[] = {
        {"every log", kAllLogs},
        {"no service log folder", {"DrexKyt.log", "DrexHost.log", "KytSession.log"}},
        {"only the application's log", {"DrexKyt.log"}},
        {"no log at all", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the logs of the previous case. The asterisk stays outside the quotes so that the
        // shell expands it.
        Shell("rm -rf " + Quote(root_.Path("system")) + "/logs " + Quote(root_.Path("system")) + "/Temp " +
            Quote(root_.Path("tmp")) + "/* " + Quote(LogPath("DrexKyt.log")));
        for (const std::string& entry : c.present)
            WriteLog(entry);

        KytDiagnostics* generator = KytDiagnostics_New();
        ASSERT_NE(generator, nullptr);
        KytDiagnostics_SetOutputPath(generator, root_.Path("out").c_str());
        // Times taken on both sides bracket the generation, so the time in the name can be checked
        // without knowing it exactly.
        const time_t before = std::time(nullptr);
        ASSERT_EQ(KytDiagnostics_Generate(generator), 1);
        const time_t after = std::time(nullptr);
        // Copied into a string because the name is still needed after the generator is freed.
        const std::string archive = KytDiagnostics_GetFilename(generator);
        KytDiagnostics_Free(generator);

        // Named DrexKyt_<date>T<hh>_<mm>_<ss>Z.zip in the output folder, from the UTC time of the generation.
        ASSERT_EQ(archive.rfind(root_.Path("out") + "/", 0), 0u) << archive;
        const std::string name = archive.substr(root_.Path("out").size() + 1);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(DrexKyt_(\d{4})-(\d\d)-(\d\d)T(\d\d)_(\d\d)_(\d\d)Z\.zip)")))
            << name;
        tm fields{};
        // struct tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
        fields.tm_year = std::stoi(m[1]) - 1900;
        fields.tm_mon = std::stoi(m[2]) - 1;
        fields.tm_mday = std::stoi(m[3]);
        fields.tm_hour = std::stoi(m[4]);
        fields.tm_min = std::stoi(m[5]);
        fields.tm_sec = std::stoi(m[6]);
        // timegm reads the fields as UTC. A name made from local time would come out seven hours
        // late and fail the upper bound.
        const time_t named = timegm(&fields);
        EXPECT_GE(named, before);
        EXPECT_LE(named, after);

        // The sets must be equal: a missing log is left out without an error, and nothing else may
        // be added.
        EXPECT_EQ(Entries(archive), std::set<std::string>(c.present.begin(), c.present.end()));
        // An archive without entries is not tested here, since unzip does not report success for
        // it.
        if (!c.present.empty()) {
            const CommandResult test = Shell("unzip -t " + Quote(archive));
            EXPECT_EQ(test.status, 0) << test.output;
            EXPECT_NE(test.output.find("No errors detected"), std::string::npos) << test.output;
        }
        for (const std::string& entry : c.present)
            EXPECT_EQ(Shell("unzip -p " + Quote(archive) + " " + Quote(entry)).output, "log of " + entry + "\n");
        // Two cases can fall into the same second and would then use the same name.
        std::remove(archive.c_str());
    }
}

TEST_F(DiagnosticsTest, FilesOfOthersAndLinksStayOut)
{
    for (const std::string& entry : kAllLogs)
        WriteLog(entry);
    // A link planted in the shared temporary folder, naming one of this user's private files.
    const std::string secret = root_.Path("secret");
    WriteFile(secret, "private");
    // The log just written has to go first, as symlink fails on a name that exists.
    std::remove(LogPath("DrexHost.log").c_str());
    ASSERT_EQ(symlink(secret.c_str(), LogPath("DrexHost.log").c_str()), 0);
    // A session log that another account owns (skipped only where this test may give files away).
    const bool gaveAway = chown(LogPath("KytSession.log").c_str(), 54321, 54321) == 0;

    KytDiagnostics* generator = KytDiagnostics_New();
    KytDiagnostics_SetOutputPath(generator, root_.Path("out").c_str());
    ASSERT_EQ(KytDiagnostics_Generate(generator), 1);
    std::set<std::string> expected = {"DrexKyt.log", "KytService.log"};
    // Giving a file away normally needs privileges. Where it failed, the log still belongs to this
    // user and must be in the archive.
    if (!gaveAway)
        expected.insert("KytSession.log");
    EXPECT_EQ(Entries(KytDiagnostics_GetFilename(generator)), expected);
    KytDiagnostics_Free(generator);
}

// Filled in by OnComplete; the count shows whether the callback ran once per generation.
struct Completion {
    int calls = 0;
    int result = 0;
    KytDiagnostics* generator = nullptr;
};

void OnComplete(void* context, KytDiagnostics* generator, int result)
{
    auto* completion = static_cast<Completion*>(context);
    ++completion->calls;
    completion->result = result;
    completion->generator = generator;
}

TEST_F(DiagnosticsTest, FolderDefaultsCallbackAndFailures)
{
    // A null generator gives -1 or null, and no call may crash on it.
    EXPECT_EQ(KytDiagnostics_Generate(nullptr), -1);
    EXPECT_EQ(KytDiagnostics_GetFilename(nullptr), nullptr);
    EXPECT_EQ(KytDiagnostics_SetOutputPath(nullptr, "x"), nullptr);

    KytDiagnostics* generator = KytDiagnostics_New();
    ASSERT_NE(generator, nullptr);
    // Before the first generation the name is an empty string, not null.
    EXPECT_STREQ(KytDiagnostics_GetFilename(generator), "");
    Completion completion;
    // A name the generator does not know is refused, so only the second registration takes effect.
    EXPECT_FALSE(KytDiagnostics_RegisterCallback(generator, "OnDone", OnComplete, &completion));
    EXPECT_TRUE(KytDiagnostics_RegisterCallback(generator, "OnComplete", OnComplete, &completion));

    // Without a folder the archive lands in the current directory.
    EXPECT_EQ(KytDiagnostics_SetOutputPath(generator, nullptr), nullptr);
    char cwd[512] = {};
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(root_.Path("out").c_str()), 0);
    const int inCurrent = KytDiagnostics_Generate(generator);
    // Goes back before the result is examined, so that a failed expectation cannot leave later
    // tests in another directory.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(inCurrent, 1);
    // The name is a full path although no folder was given, so it stays valid after the change of
    // directory.
    EXPECT_EQ(std::string(KytDiagnostics_GetFilename(generator)).rfind(root_.Path("out") + "/DrexKyt_", 0), 0u);
    // Checked without waiting: the callback has run by the time Generate returns.
    EXPECT_EQ(completion.calls, 1);
    EXPECT_EQ(completion.result, 1);
    EXPECT_EQ(completion.generator, generator);

    // A folder that is not there: the archive cannot be written, and the callback hears it.
    const std::string missing = root_.Path("missing");
    EXPECT_STREQ(KytDiagnostics_SetOutputPath(generator, missing.c_str()), missing.c_str());
    EXPECT_EQ(KytDiagnostics_Generate(generator), -1);
    EXPECT_EQ(completion.calls, 2);
    EXPECT_EQ(completion.result, -1);

    // A folder whose archive path would not fit.
    KytDiagnostics_SetOutputPath(generator, ("/" + std::string(500, 'f')).c_str());
    // A path of 501 characters before the file name is refused as a failure and not shortened, and
    // the callback is called for this as well.
    EXPECT_EQ(KytDiagnostics_Generate(generator), -1);
    EXPECT_EQ(completion.calls, 3);
    KytDiagnostics_Free(generator);
    KytDiagnostics_Free(nullptr);
}

} // namespace
