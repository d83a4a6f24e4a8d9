// The broker account's login state and its state file.
#include "core/vaz/vaz_oauth_data.h"

#include "core/app.h"
#include "core/vaz/vaz_internal.h"
#include "rtc/oauth.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/env.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. RunChild copies the parent's environment from it.
extern char** environ;

namespace {

using kyt_test::LogCapture;
using kyt_test::TempDir;

constexpr const char* kRealm = "loopback";
// LoginState::TearDown searches the captured log for this text, so it must stay a string that no
// ordinary message would contain.
constexpr const char* kCode = "device-code-5ecret-77";
constexpr const char* kChildRole = "KYT_OAUTH_STATE_CHILD_ROLE"; // "write" or "read"

// Releases the record through the C API, so a test that returns early from an ASSERT still frees
// it.
struct RecordDeleter {
    void operator()(KytVazOAuthData* record) const { KytVazOAuthData_Free(record); }
};
using Record = std::unique_ptr<KytVazOAuthData, RecordDeleter>;

KytVazConfiguration Configuration(const char* realm = kRealm)
{
    KytVazConfiguration configuration;
    configuration.identityServerUri.Set("https://localhost:9/sarvo");
    configuration.clientId.Set("drex-loopback");
    configuration.realm.Set(realm);
    return configuration;
}

// Gives an empty Record when New or Init fails, so callers assert the result before using it. The
// device code it starts with depends on the state file already on disk.
Record Initialised()
{
    Record record(KytVazOAuthData_New());
    const KytVazConfiguration configuration = Configuration();
    if (record && KytVazOAuthData_Init(record.get(), &configuration) != 1)
        record.reset();
    return record;
}

std::string ReadText(const std::string& path)
{
    // A file that cannot be opened leaves the stream failed and gives "<missing>". An empty file
    // sets the failure flag on text, not on in, so it gives "" and the two cases stay distinct.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string("<missing>");
}

void WriteText(const std::string& path, const std::string& text)
{
    // Replaces the old content. The temporary stream closes at the end of this statement, so the
    // next line of a test already sees the whole text on disk.
    std::ofstream(path, std::ios::binary) << text;
}

int Mode(const std::string& path)
{
    struct stat st {};
    // The mask drops the file type bits: a regular file with st_mode 0100600 gives 0600. The -1
    // for a failed stat also serves the tests as a check that a path does not exist.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::string DeviceCode(KytVazOAuthData* record)
{
    const char* code = KytOAuthClient_GetDeviceCode(KytVazOAuthData_GetOAuthClient(record));
    return code ? code : "<none>";
}

// Gives each test its own data folder, app reference and log capture. The members are destroyed
// after TearDown, so data_ still exists while the app is released.
class LoginState : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(data_.ok());
        char* saved = KytEnv_GetString("DREX_DATA_PATH");
        // A null saved_ records that the variable was unset, which is not the same as set but
        // empty. TearDown passes that null on when it restores the variable.
        saved_ = saved ? std::make_unique<std::string>(saved) : nullptr;
        std::free(saved);
        KytEnv_Set("DREX_DATA_PATH", data_.Path("data").c_str());
        app_ = KytApp_Get();
        ASSERT_NE(app_, nullptr);
        // The realm is used as a folder name below "vaz", which is why WithoutPathOrUsableRealm
        // tries realms that do not work as a single folder name.
        folder_ = data_.Path("data") + "/vaz/" + kRealm;
        file_ = folder_ + "/oauth.cfg";
    }
    void TearDown() override
    {
        // Applies to the tests of this fixture: the device code is a login secret and must not
        // show up in the log records held at the end.
        for (const auto& record : log_.Records())
            EXPECT_EQ(record.text.find(kCode), std::string::npos) << record.text;
        KytApp_Release();
        KytEnv_Set("DREX_DATA_PATH", saved_ ? saved_->c_str() : nullptr);
    }

    TempDir data_{"kyt_vaz_login"};
    std::unique_ptr<std::string> saved_;
    KytApp* app_ = nullptr;
    std::string folder_;
    std::string file_;
    LogCapture log_;
};

TEST_F(LoginState, InitConfiguresTheOAuthClientAndThePrivateFolder)
{
    Record record = Initialised();
    ASSERT_TRUE(record);
    KytOAuthClient* client = KytVazOAuthData_GetOAuthClient(record.get());
    ASSERT_NE(client, nullptr);
    EXPECT_STREQ(KytOAuthClient_GetBaseUrl(client), "https://localhost:9/sarvo");
    EXPECT_STREQ(KytOAuthClient_GetClientId(client), "drex-loopback");
    EXPECT_STREQ(KytOAuthClient_GetScope(client), "openid profile");
    EXPECT_EQ(std::string(KytVazOAuthData_GetStateFilePath(record.get())), file_);
    EXPECT_EQ(Mode(folder_), 0700);
    EXPECT_EQ(Mode(file_), -1); // nothing written by Init
    EXPECT_EQ(KytVazOAuthData_GetOAuthClient(nullptr), nullptr);
}

TEST_F(LoginState, WriteAndLoadRoundTripAndLogout)
{
    Record first = Initialised();
    ASSERT_TRUE(first);
    // The code is only in memory until WriteFile; the second record below can get it from nowhere
    // but the file.
    ASSERT_TRUE(KytOAuthClient_SetDeviceCode(KytVazOAuthData_GetOAuthClient(first.get()), kCode));
    ASSERT_EQ(KytVazOAuthData_WriteFile(first.get()), 1);
    EXPECT_EQ(ReadText(file_), std::string(R"({"device_code":")") + kCode + "\"}");
    EXPECT_EQ(Mode(file_), 0600);

    Record second = Initialised(); // Init loads the file
    ASSERT_TRUE(second);
    EXPECT_EQ(DeviceCode(second.get()), kCode);

    // After a logout the code is cleared and {} written; a later start finds no code.
    KytOAuthClient_SetDeviceCode(KytVazOAuthData_GetOAuthClient(second.get()), nullptr);
    ASSERT_EQ(KytVazOAuthData_WriteFile(second.get()), 1);
    EXPECT_EQ(ReadText(file_), "{}");
    EXPECT_EQ(Mode(file_), 0600);
    EXPECT_EQ(KytVazOAuthData_LoadFile(first.get()), 1);
    EXPECT_EQ(DeviceCode(first.get()), "<none>");
}

// A valid object without a string device_code counts as a successful load with no login, unlike
// the damaged files below. The code "old" is set first so that the clearing can be seen.
TEST_F(LoginState, ObjectMembersOfOtherTypesGiveNoCode)
{
    Record record = Initialised();
    ASSERT_TRUE(record);
    for (const char* text : {R"({"device_code": 5})", R"({"device_code": null})", R"({"other": "x"})"}) {
        SCOPED_TRACE(text);
        KytOAuthClient_SetDeviceCode(KytVazOAuthData_GetOAuthClient(record.get()), "old");
        WriteText(file_, text);
        EXPECT_EQ(KytVazOAuthData_LoadFile(record.get()), 1);
        EXPECT_EQ(DeviceCode(record.get()), "<none>");
    }
}

// A state file that is not a JSON object is reported, kept aside and never silently replaced.
TEST_F(LoginState, DamagedFileIsReportedAndKeptAside)
{
    const std::string damaged = file_ + ".damaged";
    // The third and fourth texts are valid JSON but not objects. The last one is a valid empty
    // object of 70 * 1024 + 2 = 71682 bytes, so only its size can make it fail.
    const std::string cases[] = {
        std::string(R"({"device_code": ")") + kCode, // cut short
        "not json at all",
        R"(["device_code"])",
        R"("device_code")",
        "",
        "{" + std::string(70 * 1024, ' ') + "}", // larger than any state file
    };
    Record record = Initialised();
    ASSERT_TRUE(record);
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        ::unlink(damaged.c_str());
        WriteText(file_, text);
        log_.Clear();
        // A failed load must leave the code in memory alone, and the WriteFile below then stores
        // this same value.
        KytOAuthClient_SetDeviceCode(KytVazOAuthData_GetOAuthClient(record.get()), "kept");
        EXPECT_EQ(KytVazOAuthData_LoadFile(record.get()), -1);
        EXPECT_EQ(DeviceCode(record.get()), "kept");
        EXPECT_EQ(log_.Count(KYT_LOG_WARN, "is damaged"), 1);
        EXPECT_EQ(log_.Count(KYT_LOG_WARN, damaged), 1);
        EXPECT_EQ(ReadText(damaged), text);
        // The state file is gone from its old place: it was moved, not copied.
        EXPECT_EQ(Mode(file_), -1);
        // The next write makes a new state file and leaves the damaged one alone.
        ASSERT_EQ(KytVazOAuthData_WriteFile(record.get()), 1);
        EXPECT_EQ(ReadText(file_), R"({"device_code":"kept"})");
        EXPECT_EQ(ReadText(damaged), text);
    }
    // A missing file is no damage: nothing is logged or moved.
    ::unlink(file_.c_str());
    ::unlink(damaged.c_str());
    log_.Clear();
    EXPECT_EQ(KytVazOAuthData_LoadFile(record.get()), -1);
    EXPECT_EQ(log_.Count(KYT_LOG_WARN, "login state"), 0);
    EXPECT_EQ(Mode(damaged), -1);
}

TEST_F(LoginState, WithoutPathOrUsableRealm)
{
    Record record(KytVazOAuthData_New());
    ASSERT_TRUE(record);
    // Before a successful Init the record has no state file path, so both loading and writing
    // fail.
    EXPECT_EQ(KytVazOAuthData_LoadFile(record.get()), -1);
    EXPECT_EQ(KytVazOAuthData_WriteFile(record.get()), -1);
    EXPECT_EQ(KytVazOAuthData_Init(record.get(), nullptr), -1);
    KytOAuthClient* before = KytVazOAuthData_GetOAuthClient(record.get());
    // As folder names, ".." would climb out of the parent folder, "" would name the parent itself
    // and "a/b" would reach two levels down.
    for (const char* realm : {"..", "", "a/b"}) {
        const KytVazConfiguration configuration = Configuration(realm);
        EXPECT_EQ(KytVazOAuthData_Init(record.get(), &configuration), -1) << realm;
        EXPECT_EQ(KytVazOAuthData_GetOAuthClient(record.get()), before); // the old client is kept
    }
    EXPECT_EQ(KytVazOAuthData_LoadFile(nullptr), -1);
    EXPECT_EQ(KytVazOAuthData_WriteFile(nullptr), -1);
}

// ---- across a restart: the test binary run again as a child with kChildRole set ----

// The child's part; run only through the parent below (--gtest_also_run_disabled_tests).
// The data folder is the one the parent gave in DREX_DATA_PATH.
TEST(LoginStateChild, DISABLED_Role)
{
    const char* role = std::getenv(kChildRole);
    ASSERT_NE(role, nullptr);
    // Declared before the record, so it is destroyed after it: the record is freed while the app
    // is still held, also when an ASSERT returns early.
    struct AppReference {
        KytApp* app = KytApp_Get();
        ~AppReference() { KytApp_Release(); }
    } app;
    ASSERT_NE(app.app, nullptr);
    Record record = Initialised();
    ASSERT_TRUE(record);
    if (std::strcmp(role, "write") == 0) {
        ASSERT_TRUE(KytOAuthClient_SetDeviceCode(KytVazOAuthData_GetOAuthClient(record.get()), kCode));
        ASSERT_EQ(KytVazOAuthData_WriteFile(record.get()), 1);
    } else {
        // Init has already loaded the file the writing child left. A mismatch fails the test, and
        // the non-zero exit code carries that to the parent.
        EXPECT_EQ(DeviceCode(record.get()), kCode);
    }
}

// Runs the child role in a new process with the same data folder; its exit code.
int RunChild(const char* role, const std::string& dataFolder)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        // The inherited entry is dropped so that the child does not get two values for one name;
        // 15 is the length of "DREX_DATA_PATH=".
        if (std::strncmp(*e, "DREX_DATA_PATH=", 15) != 0)
            env.emplace_back(*e);
    }
    env.push_back(std::string(kChildRole) + "=" + role);
    env.push_back("DREX_DATA_PATH=" + dataFolder);
    // These pointers lead into the strings of env, so env must be complete first: a later
    // push_back could move the strings and leave the pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=LoginStateChild.DISABLED_Role";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    // The child's own report is not wanted beside this test's: its exit code tells.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only descriptor 1 is redirected; the child's standard error stays that of the parent.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    // Polling with WNOHANG instead of a blocking wait limits a hanging child to 120 seconds. A
    // child ended by a signal gives -1, so it cannot pass for exit code 0.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The second waitpid blocks until the killed child is reaped, so no zombie process remains.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

TEST_F(LoginState, KeepsItsLoginStateAcrossARestartOfTheProcess)
{
    const std::string folder = data_.Path("data");
    // RunChild returns only after the child has ended, so the writing process is gone before the
    // reading one starts and the file alone carries the code across.
    ASSERT_EQ(RunChild("write", folder), 0);
    EXPECT_EQ(ReadText(file_), std::string(R"({"device_code":")") + kCode + "\"}");
    EXPECT_EQ(RunChild("read", folder), 0);
    // And the check itself fails on another state.
    WriteText(file_, "{}");
    EXPECT_NE(RunChild("read", folder), 0);
}

} // namespace
