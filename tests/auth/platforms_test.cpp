/*
 * Checks the Linux login path: a user name, a password and an optional session SID go in; a
 * result, a status and a log record come out. The PamAccounts tests make real accounts with the
 * system's account tools and try them through PAM, so they skip themselves unless they run as root
 * with those tools and a PAM service present. TestAccount owns such an account, and Authenticate
 * runs one login and gathers what it left behind. Allowed groups, PAM service, failure delay and
 * utmp file outlive a single call and have to be put back after use. The remaining tests need no
 * account.
 */
#include "auth/platforms.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <paths.h>
#include <security/pam_appl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/settings.h"
#include "platform/linux/accounts.h"
#include "srd/srd.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/log.h"

namespace {

// Runs a command line through /bin/sh; true when it exits with 0. Output is discarded.
bool Shell(const std::string& command)
{
    // The braces group the whole line, so the redirection covers each part of an && chain and not
    // just its last command.
    const std::string line = "{ " + command + "; } >/dev/null 2>&1";
    // The account tools lock /etc/passwd; another test process may hold it for a moment.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int status = std::system(line.c_str());
        if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return true;
        // 127 is the shell's code for a command it cannot find; waiting does not change that, so
        // the loop ends at once.
        if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 127)
            return false;
        usleep(200 * 1000);
    }
    return false;
}

// The process id helps to keep parallel test processes apart, the counter the names within one.
// With pid 123456 the first account is kytu23456x1 and its group kytg23456x2, since both prefixes
// draw from the same counter.
std::string UniqueName(const char* prefix)
{
    static int counter = 0;
    return std::string(prefix) + std::to_string(getpid() % 100000) + "x" + std::to_string(++counter);
}

// A local account with a known password and a group of its own, removed with everything it made.
class TestAccount {
public:
    // Makes the group, the user and the password in this order. The user's primary group is users;
    // the new group is not joined here, so a test has to do that itself. The password goes between
    // single quotes in a shell line and must not hold one.
    TestAccount(const std::string& password) : name_(UniqueName("kytu")), group_(UniqueName("kytg"))
    {
        // Each flag is set inside the && chain, right after its own command succeeds. If useradd
        // fails, only groupMade_ is true and the destructor removes just the group.
        ok_ = Shell("groupadd " + group_) && (groupMade_ = true) &&
              Shell("useradd -M -N -g users -s /usr/sbin/nologin " + name_) && (userMade_ = true) &&
              Shell("echo '" + name_ + ":" + password + "' | chpasswd");
    }
    // The user goes first because groupdel refuses a group that is still some user's primary
    // group, as it is after usermod -g in SessionUserAndGroupRules. The flags decide, not ok_, so
    // a half-made account is cleared too.
    ~TestAccount()
    {
        if (userMade_)
            Shell("userdel -f " + name_);
        if (groupMade_)
            Shell("groupdel " + group_);
    }
    TestAccount(const TestAccount&) = delete;
    TestAccount& operator=(const TestAccount&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    const std::string& group() const { return group_; }
    // -a adds to the supplementary groups; without it -G would replace the ones the account
    // already has.
    bool JoinGroup(const std::string& group) { return Shell("usermod -a -G " + group + " " + name_); }

private:
    std::string name_;
    std::string group_;
    bool groupMade_ = false;
    bool userMade_ = false;
    bool ok_ = false;
};

// Why the PAM tests cannot run here, or empty when they can.
std::string PamUnavailable()
{
    if (geteuid() != 0)
        return "not root: test accounts cannot be made and PAM cannot read the shadow file";
    if (!Shell("command -v useradd && command -v chpasswd && command -v chage && command -v usermod"))
        return "the account tools (passwd package) are missing";
    if (!KytLinuxPam_ServiceExists(KYT_PLATFORMS_DEFAULT_PAM_SERVICE) &&
        !KytLinuxPam_ServiceExists(KYT_PLATFORMS_FALLBACK_PAM_SERVICE))
        return "neither the \"drex\" nor the \"login\" PAM service is installed";
    return {};
}

struct Outcome {
    int result;
    KytStatus status;
    std::string text; // the INFO record of the refusal, empty when accepted
};

// Uses a new KytSrd for each login, so no status is left from an earlier one. The capture starts
// before the call to catch its record, and the status is read before the KytSrd is freed. With a
// null sid only group membership lets the account in.
Outcome Authenticate(const std::string& user, const std::string& password, const char* sid = nullptr)
{
    kyt_test::LogCapture capture;
    KytSrd* srd = KytSrd_New(true, false);
    Outcome outcome{};
    outcome.result = KytPlatforms_AuthenticateUser(srd, user.c_str(), password.c_str(), sid);
    outcome.status = KytSrd_GetAuthFailureStatus(srd);
    KytSrd_Free(srd);
    for (const auto& record : capture.Records()) {
        if (record.level == KYT_LOG_INFO && record.text.find("authenticate_user failed: ") != std::string::npos)
            outcome.text = record.text;
    }
    return outcome;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would be found at every position and
// the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A skip in SetUp keeps the test body from running, while TearDown still runs. SetUp sets all
// three settings itself, so a service name left by a test that stopped early does not reach the
// next one.
class PamAccounts : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = PamUnavailable();
        if (!why.empty())
            GTEST_SKIP() << "PAM account checks skipped: " << why;
        KytPlatforms_SetFailureDelay(10);
        KytPlatforms_SetPamService(nullptr);
        KytPlatforms_SetAllowedGroups(nullptr);
    }
    void TearDown() override
    {
        KytPlatforms_SetFailureDelay(KYT_PLATFORMS_DEFAULT_FAILURE_DELAY);
        KytPlatforms_SetAllowedGroups(nullptr);
    }
};

constexpr const char* PASSWORD = "Kyt-test-pass-7";

TEST_F(PamAccounts, PasswordAndAccountStatesGiveTheirStatus)
{
    struct Case {
        const char* what;
        const char* change; // a command run on the account (%s: its name), or NULL
        const char* password;
        bool inGroup;
        int result;
        KytStatus status;
        const char* text;
    };
    // The shadow dates count days from 1 January 1970: -E 0 puts the expiry on day 0, -d 1 -M 1
    // lets a password of day 1 last one day, and a last change of 0 marks a change due at the next
    // login. usermod -L spoils the stored hash, so only the 1909 in the text tells a locked
    // account from a wrong password.
    const Case cases[] = {
        {"right password, configured group", nullptr, PASSWORD, true, 0, 0, ""},
        {"wrong password", nullptr, "wrong-pass", true, -1, KSTATUS_AUTH_FAILURE, "last_error=1326"},
        {"empty password", nullptr, "", true, -1, KSTATUS_AUTH_FAILURE, "last_error=1326"},
        {"locked", "usermod -L %s", PASSWORD, true, -1, KSTATUS_AUTH_FAILURE, "last_error=1909"},
        // authentication passes; only the account step refuses
        {"account expired", "chage -E 0 %s", PASSWORD, true, -1, KSTATUS_AUTH_ACCOUNT_EXPIRED, "Account is expired"},
        {"password aged", "chage -d 1 -M 1 %s", PASSWORD, true, -1, KSTATUS_AUTH_PASSWORD_EXPIRED, "Password expired"},
        {"password must change", "chage -d 0 %s", PASSWORD, true, -1, KSTATUS_AUTH_PASSWORD_MUST_CHANGE,
         "Password must change"},
        {"no allowed group", nullptr, PASSWORD, false, -1, KSTATUS_AUTH_FAILURE, "User has to be member of"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh account for each row, since a lock or an expiry date set for one row would
        // decide the next.
        TestAccount account(PASSWORD);
        ASSERT_TRUE(account.ok());
        if (c.change) {
            char command[256];
            std::snprintf(command, sizeof(command), c.change, account.name().c_str());
            ASSERT_TRUE(Shell(command));
        }
        // The unknown first entry checks that the search goes on to the next group. The joined
        // string lives only until the end of this statement, so the setter must not just keep the
        // pointer.
        KytPlatforms_SetAllowedGroups(c.inGroup ? ("nosuchgroup," + account.group()).c_str() : nullptr);
        if (c.inGroup) {
            ASSERT_TRUE(account.JoinGroup(account.group()));
        }
        const Outcome outcome = Authenticate(account.name(), c.password);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_NE(outcome.text.find(c.text), std::string::npos) << outcome.text;
    }
}

// A different status or text would tell a caller which names exist. The records name the user, so
// both names are replaced by USER before they are compared.
TEST_F(PamAccounts, UnknownUserAndWrongPasswordGetTheSameAnswer)
{
    TestAccount account(PASSWORD);
    ASSERT_TRUE(account.ok());
    const std::string unknown = UniqueName("kytnone");
    const Outcome wrong = Authenticate(account.name(), "not-the-password");
    const Outcome missing = Authenticate(unknown, "not-the-password");
    EXPECT_EQ(wrong.result, -1);
    EXPECT_EQ(missing.result, -1);
    EXPECT_EQ(wrong.status, missing.status);
    // Without this, two empty texts would count as equal.
    ASSERT_FALSE(wrong.text.empty());
    EXPECT_EQ(Replace(wrong.text, account.name(), "USER"), Replace(missing.text, unknown, "USER"));
}

// Two ways in are checked: being the session's own user, or being in an allowed group. Logins
// without a sid depend on the group alone.
TEST_F(PamAccounts, SessionUserAndGroupRules)
{
    TestAccount account(PASSWORD);
    ASSERT_TRUE(account.ok());
    KytLinuxAccount info;
    ASSERT_TRUE(KytLinuxAccount_Lookup(account.name().c_str(), &info));
    const std::string sid = KytLinuxAccount_SidText(info.uid);
    const std::string host = KytLinuxAccount_HostName();

    // the session's own user needs no group
    EXPECT_EQ(Authenticate(account.name(), PASSWORD, sid.c_str()).result, 0);
    EXPECT_EQ(Authenticate(host + "\\" + account.name(), PASSWORD, sid.c_str()).result, 0);
    EXPECT_EQ(Authenticate(".\\" + account.name(), PASSWORD, sid.c_str()).result, 0);
    // another session's user does
    const Outcome other = Authenticate(account.name(), PASSWORD, "S-1-22-1-0");
    EXPECT_EQ(other.result, -1);
    EXPECT_NE(other.text.find("User has to be member of Administrators"), std::string::npos);
    // another domain is not this machine's account
    EXPECT_EQ(Authenticate("ELSEWHERE\\" + account.name(), PASSWORD, sid.c_str()).result, -1);

    // a configured group, given as the account's primary group
    ASSERT_TRUE(Shell("usermod -g " + account.group() + " " + account.name()));
    KytSettings* settings = KytSettings_New(0, nullptr);
    ASSERT_NE(settings, nullptr);
    // The unknown first name and the blanks around the second check that entries are trimmed and
    // that one bad entry does not spoil the list.
    ASSERT_EQ(KytSettings_SetStrValue(settings, "AuthGroups", ("kyt-none, " + account.group() + " ").c_str()), 1);
    KytPlatforms_ApplySettings(settings);
    // Freed before the login, so the groups in force must not depend on the settings object.
    KytSettings_Free(settings);
    EXPECT_EQ(Authenticate(account.name(), PASSWORD).result, 0);
    KytPlatforms_SetAllowedGroups(nullptr);
    EXPECT_EQ(Authenticate(account.name(), PASSWORD).result, -1);

    // administrators and drex-users, where this machine lets the test use them
    for (const char* group : {"sudo", "drex-users"}) {
        const bool existed = getgrnam(group) != nullptr;
        if (!existed && std::strcmp(group, "drex-users") != 0)
            continue;
        if (!existed && !Shell(std::string("groupadd ") + group)) {
            continue;
        }
        SCOPED_TRACE(group);
        ASSERT_TRUE(account.JoinGroup(group));
        EXPECT_EQ(Authenticate(account.name(), PASSWORD).result, 0);
        // The membership must end here: an account still in sudo would pass the drex-users login
        // because of it.
        Shell("gpasswd -d " + account.name() + " " + group);
        // drex-users is shared with the exec tests, which may run at the same time: once made it stays.
    }
}

TEST_F(PamAccounts, MissingServiceFallsBackToLogin)
{
    if (!KytLinuxPam_ServiceExists(KYT_PLATFORMS_FALLBACK_PAM_SERVICE))
        GTEST_SKIP() << "no \"login\" PAM service here";
    TestAccount account(PASSWORD);
    ASSERT_TRUE(account.ok());
    KytPlatforms_SetPamService("kyt-no-such-service");
    kyt_test::LogCapture capture;
    KytLinuxAccount info;
    ASSERT_TRUE(KytLinuxAccount_Lookup(account.name().c_str(), &info));
    // The account's own sid makes the group rules irrelevant, so success means that the password
    // was checked through the fallback service.
    EXPECT_EQ(Authenticate(account.name(), PASSWORD, KytLinuxAccount_SidText(info.uid).c_str()).result, 0);
    EXPECT_EQ(Authenticate(account.name(), "wrong").result, -1);
    KytPlatforms_SetPamService(nullptr);
}

TEST(Platforms, BadTextsAreRefusedWithoutStatus)
{
    // 0xff occurs in no UTF-8 text and 0xc3 needs a second byte, so both are malformed. The four
    // calls share one KytSrd, so one look at the end shows that none of them set a status.
    KytSrd* srd = KytSrd_New(true, false);
    EXPECT_EQ(KytPlatforms_AuthenticateUser(srd, nullptr, "x", nullptr), -1);
    EXPECT_EQ(KytPlatforms_AuthenticateUser(srd, "user", nullptr, nullptr), -1);
    EXPECT_EQ(KytPlatforms_AuthenticateUser(srd, "us\xff", "x", nullptr), -1);
    EXPECT_EQ(KytPlatforms_AuthenticateUser(srd, "user", "x", "S-1-\xc3"), -1);
    EXPECT_EQ(KytSrd_GetAuthFailureStatus(srd), 0u);
    KytSrd_Free(srd);
}

// Follows each PAM result through both mappings: step, code and account state give a logon error,
// and that error gives the status. The functions are called directly, so neither root nor an
// account is needed.
TEST(Platforms, PamResultsMapToLogonErrorsAndStatuses)
{
    struct Case {
        int step;
        int code;
        KytLogonAccountState account;
        uint32_t error;
        KytStatus status;
    };
    constexpr KytLogonAccountState NONE{false, false, false, false};
    constexpr KytLogonAccountState LOCKED{true, false, false, false};
    constexpr KytLogonAccountState MUST_CHANGE{false, true, false, false};
    constexpr KytLogonAccountState EXPIRED{false, false, true, false};
    constexpr KytLogonAccountState AGED{false, false, false, true};
    // In the rows of the password step only a lock changes the answer, from 1326 to 1909. In the
    // account step an unspecific PAM_AUTH_ERR is decided by the state: EXPIRED gives 1793,
    // MUST_CHANGE 1907, AGED 1330 and NONE 1327. A failed start is an error even with PAM_SUCCESS
    // as its code.
    const Case cases[] = {
        {KYT_PAM_STEP_AUTHENTICATE, PAM_AUTH_ERR, NONE, 1326, KSTATUS_AUTH_FAILURE},
        {KYT_PAM_STEP_AUTHENTICATE, PAM_USER_UNKNOWN, NONE, 1326, KSTATUS_AUTH_FAILURE},
        {KYT_PAM_STEP_AUTHENTICATE, PAM_MAXTRIES, NONE, 1326, KSTATUS_AUTH_FAILURE},
        {KYT_PAM_STEP_AUTHENTICATE, PAM_AUTH_ERR, LOCKED, 1909, KSTATUS_AUTH_FAILURE},
        // a wrong password tells nothing of the account's state
        {KYT_PAM_STEP_AUTHENTICATE, PAM_AUTH_ERR, EXPIRED, 1326, KSTATUS_AUTH_FAILURE},
        {KYT_PAM_STEP_ACCOUNT, PAM_ACCT_EXPIRED, NONE, 1793, KSTATUS_AUTH_ACCOUNT_EXPIRED},
        {KYT_PAM_STEP_ACCOUNT, PAM_NEW_AUTHTOK_REQD, NONE, 1330, KSTATUS_AUTH_PASSWORD_EXPIRED},
        {KYT_PAM_STEP_ACCOUNT, PAM_NEW_AUTHTOK_REQD, MUST_CHANGE, 1907, KSTATUS_AUTH_PASSWORD_MUST_CHANGE},
        {KYT_PAM_STEP_ACCOUNT, PAM_AUTHTOK_EXPIRED, NONE, 1330, KSTATUS_AUTH_PASSWORD_EXPIRED},
        {KYT_PAM_STEP_ACCOUNT, PAM_PERM_DENIED, NONE, 1327, KSTATUS_AUTH_ACCOUNT_RESTRICTION},
        // a stack whose pam_deny follows the refusing module
        {KYT_PAM_STEP_ACCOUNT, PAM_AUTH_ERR, EXPIRED, 1793, KSTATUS_AUTH_ACCOUNT_EXPIRED},
        {KYT_PAM_STEP_ACCOUNT, PAM_AUTH_ERR, MUST_CHANGE, 1907, KSTATUS_AUTH_PASSWORD_MUST_CHANGE},
        {KYT_PAM_STEP_ACCOUNT, PAM_AUTH_ERR, AGED, 1330, KSTATUS_AUTH_PASSWORD_EXPIRED},
        {KYT_PAM_STEP_ACCOUNT, PAM_AUTH_ERR, NONE, 1327, KSTATUS_AUTH_ACCOUNT_RESTRICTION},
        {KYT_PAM_STEP_ACCOUNT, PAM_AUTHINFO_UNAVAIL, NONE, 1311, KSTATUS_AUTH_FAILURE},
        {KYT_PAM_STEP_ACCOUNT, PAM_SYSTEM_ERR, NONE, 1359, KSTATUS_AUTH_FAILURE},
        {KYT_PAM_STEP_START, PAM_SUCCESS, NONE, 1359, KSTATUS_AUTH_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const uint32_t error = KytPlatforms_LogonErrorOfPam(c.step, c.code, c.account);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(KytPlatforms_StatusOfLogonError(error), c.status);
    }
    EXPECT_EQ(KytPlatforms_StatusOfLogonError(1331), KSTATUS_AUTH_ACCOUNT_DISABLED);
    EXPECT_EQ(KytPlatforms_StatusOfLogonError(1328), KSTATUS_AUTH_INVALID_LOGON_HOURS);
    EXPECT_EQ(KytPlatforms_StatusOfLogonError(1329), KSTATUS_AUTH_INVALID_WORKSTATION);
}

// A utmp file of our own with one user-process record of root.
TEST(Platforms, FindUserSessionReadsUtmpIgnoringCase)
{
    if (KytLinuxSessions_HaveLogind())
        GTEST_SKIP() << "logind keeps this machine's sessions; the utmp records are not read";
    kyt_test::TempDir folder;
    ASSERT_TRUE(folder.ok());
    const std::string file = folder.Path("utmp");
    // pututxline writes to an existing file but does not create one, hence the empty file.
    std::FILE* made = std::fopen(file.c_str(), "wb");
    ASSERT_NE(made, nullptr);
    std::fclose(made);
    ASSERT_EQ(utmpxname(file.c_str()), 0);
    utmpx record{};
    record.ut_type = USER_PROCESS;
    record.ut_pid = getpid();
    record.ut_session = 4242;
    std::strncpy(record.ut_user, "root", sizeof(record.ut_user));
    std::strncpy(record.ut_line, "pts/99", sizeof(record.ut_line));
    std::strncpy(record.ut_id, "k99", sizeof(record.ut_id));
    setutxent();
    ASSERT_NE(pututxline(&record), nullptr);
    endutxent();
    // Puts the C library back on the system's file; from here the test's records are reached
    // through KytLinuxSessions_SetUtmpFile.
    utmpxname(_PATH_UTMPX);

    KytLinuxSessions_SetUtmpFile(file.c_str());
    std::string host = KytLinuxAccount_HostName();
    for (char& c : host)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    uint32_t id = 0;
    EXPECT_TRUE(KytPlatforms_FindUserSession("ROOT", &id));
    EXPECT_EQ(id, 4242u);
    // Cleared so that the 4242 of the call before cannot pass for a new answer.
    id = 0;
    EXPECT_TRUE(KytPlatforms_FindUserSession((host + "\\Root").c_str(), &id));
    EXPECT_EQ(id, 4242u);
    EXPECT_FALSE(KytPlatforms_FindUserSession("OTHERHOST\\root", &id));
    EXPECT_FALSE(KytPlatforms_FindUserSession("kyt-no-such-user", &id));
    EXPECT_FALSE(KytPlatforms_FindUserSession("daemon", &id)); // an account without a session
    EXPECT_FALSE(KytPlatforms_FindUserSession("root", nullptr));
    KytLinuxSessions_SetUtmpFile(nullptr);
}

// A non-empty name gives a guard that has to go back to KytPlatforms_DisablePrivilege; a null or
// empty name gives null, which that function accepts as well.
TEST(Platforms, PrivilegesAreGuardsOfTheirName)
{
    KytPrivilege* guard = KytPlatforms_EnablePrivilege("SeTcbPrivilege");
    EXPECT_NE(guard, nullptr);
    KytPlatforms_DisablePrivilege(guard);
    EXPECT_EQ(KytPlatforms_EnablePrivilege(nullptr), nullptr);
    EXPECT_EQ(KytPlatforms_EnablePrivilege(""), nullptr);
    KytPlatforms_DisablePrivilege(nullptr);
}

} // namespace
