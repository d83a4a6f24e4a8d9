// The operating-system utilities: processes that get their arguments exactly, their exit codes and their process
// group, processes of another account (as root, with test accounts), "open" that refuses other schemes (a fake
// xdg-open on PATH records what it is asked), the start at logon read back by GLib's desktop-entry launcher, the
// version values against os-release and uname, and the user's temporary folder with unique file names in it.
#include <gtest/gtest.h>

#include "auth/platforms.h"
#include "platform/linux/accounts.h"
#include "platform/x11/nt.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Points TMPDIR at a folder of the test for the test's length.
class TempEnvironment : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.ok());
        const char* old = std::getenv("TMPDIR");
        // The value is copied because setenv may invalidate the pointer from getenv. hadOld_ is
        // kept apart, since an empty TMPDIR and an unset one both leave saved_ empty.
        saved_ = old ? old : "";
        hadOld_ = old != nullptr;
        setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    void TearDown() override
    {
        if (hadOld_)
            setenv("TMPDIR", saved_.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    // The expected name contains the effective user id, so two accounts sharing one TMPDIR get
    // different folders.
    std::string Private() const { return dir_.Path("drex-" + std::to_string(geteuid())); }

    // Constructed with the fixture, before SetUp changes TMPDIR, and destroyed after TearDown has
    // put the variable back.
    kyt_test::TempDir dir_{"kyt_nt"};
    std::string saved_;
    bool hadOld_ = false;
};

TEST_F(TempEnvironment, TheTemporaryFolderIsThisUsersAlone)
{
    char path[260];
    const uint32_t n = KytNt_GetTempPath(sizeof(path), path);
    ASSERT_GT(n, 0u);
    // The returned length does not count the terminator.
    EXPECT_EQ(std::string(path, n), Private());
    struct stat st {};
    // lstat does not follow a link, so a link to a folder would fail the S_ISDIR check that
    // follows.
    ASSERT_EQ(lstat(path, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Again: the same folder.
    char again[260];
    // The folder exists by now, so this call takes the path that checks an existing folder instead
    // of creating one.
    EXPECT_EQ(KytNt_GetTempPath(sizeof(again), again), n);
    EXPECT_STREQ(again, path);
    // A buffer that cannot hold it and its terminator: nothing.
    char small[8] = "x";
    EXPECT_EQ(KytNt_GetTempPath(sizeof(small), small), 0u);
    // n bytes hold the path but not its terminator, the closest size that still has to be refused.
    EXPECT_EQ(KytNt_GetTempPath(n, path), 0u);
    EXPECT_EQ(KytNt_GetTempPath(0, nullptr), 0u);
}

TEST_F(TempEnvironment, AFolderOthersCouldUseIsRefused)
{
    // Open to others, or a link to a folder that is: either would let another account place files in it.
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture; the paths reach
        // them as parameters.
        void (*make)(const std::string& at, const std::string& elsewhere);
    } cases[] = {
        {"mode 0777",
         [](const std::string& at, const std::string&) {
             ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
             // mkdir's mode is reduced by the umask, so the open mode has to be set with chmod to
             // be certain.
             ASSERT_EQ(chmod(at.c_str(), 0777), 0);
         }},
        {"a link",
         [](const std::string& at, const std::string& elsewhere) {
             // The link's target is a private 0700 folder of this user, so nothing but the link
             // itself can be the reason for the refusal.
             ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
             ASSERT_EQ(symlink(elsewhere.c_str(), at.c_str()), 0);
         }},
        {"a file",
         [](const std::string& at, const std::string&) {
             FILE* f = std::fopen(at.c_str(), "w");
             ASSERT_NE(f, nullptr);
             std::fclose(f);
         }},
    };
    int index = 0;
    for (const Case& c : cases) {
        setenv("TMPDIR", dir_.path().c_str(), 1); // each case's own folder inside the test's
        kyt_test::TempDir base("kyt_nt_case");
        ASSERT_TRUE(base.ok());
        setenv("TMPDIR", base.path().c_str(), 1);
        const std::string at = base.Path("drex-" + std::to_string(geteuid()));
        // Just the link case uses the second path; the running index keeps it distinct from case
        // to case.
        c.make(at, base.Path("elsewhere" + std::to_string(index++)));
        // The buffer starts with text so that the check for an empty string shows that a refusal
        // clears it.
        char path[260] = "unchanged";
        EXPECT_EQ(KytNt_GetTempPath(sizeof(path), path), 0u) << c.what;
        EXPECT_STREQ(path, "") << c.what;
    }
}

TEST_F(TempEnvironment, TemporaryFileNamesAreNewFilesOfThisUser)
{
    char folder[260];
    ASSERT_GT(KytNt_GetTempPath(sizeof(folder), folder), 0u);
    std::set<std::string> names;
    for (int i = 0; i < 20; ++i) {
        char path[260];
        // The number 0 asks for a new unique name. The result is the number used, so 0 means
        // failure.
        const uint32_t unique = KytNt_GetTempFileName(folder, "output", 0, path, sizeof(path));
        ASSERT_NE(unique, 0u);
        const std::string name(path);
        EXPECT_EQ(name.rfind(std::string(folder) + "/out", 0), 0u) << name; // the prefix cut to three characters
        EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
        struct stat st {};
        // The file already exists when the call returns, empty and with mode 0600, so its name is
        // taken and a second call cannot hand it out.
        ASSERT_EQ(lstat(path, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
        names.insert(name);
    }
    // A set drops duplicates, so 20 entries mean that no name was given twice.
    EXPECT_EQ(names.size(), 20u);
    char path[260] = "unchanged";
    EXPECT_EQ(KytNt_GetTempFileName(folder, "out", 7, path, sizeof(path)), 0u) << "a given number is not offered";
    // A slash in the prefix would move the file into another folder. The calls after it cover a
    // null folder, a buffer too short for the path and a folder that does not exist.
    EXPECT_EQ(KytNt_GetTempFileName(folder, "a/b", 0, path, sizeof(path)), 0u);
    EXPECT_EQ(KytNt_GetTempFileName(nullptr, "out", 0, path, sizeof(path)), 0u);
    char small[16];
    EXPECT_EQ(KytNt_GetTempFileName(folder, "out", 0, small, sizeof(small)), 0u);
    EXPECT_EQ(KytNt_GetTempFileName(dir_.Path("missing").c_str(), "out", 0, path, sizeof(path)), 0u);
}

// ---- Processes ----

struct ChildRun {
    // The defaults describe a run that never started; status and output mean something only when
    // started is true.
    bool started = false;
    std::string output;
    int32_t status = -1;
    KytNtProcessInformation info;
};

// Reads until the end of the stream, which comes when the last write end is closed; the caller
// must close its own copy first or this blocks. An interrupted read is tried again, and any other
// error ends the loop with what was read so far.
std::string ReadAll(int fd)
{
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n > 0)
            out.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    return out;
}

// Runs the argument vector with its output (standard output and error) captured, and waits for its end.
ChildRun RunCaptured(const std::vector<std::string>& args, uint32_t flags = 0, const char* const* environment = nullptr,
                const char* directory = nullptr, const KytNtToken* token = nullptr, const char* application = nullptr)
{
    // The pointers refer to the strings in args, which outlive the call. The vector has to end
    // with a null pointer, the way exec expects it.
    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    int out[2];
    ChildRun run;
    // Close-on-exec keeps the two original pipe ends out of the child; it gets the write end just
    // as its output and error.
    if (pipe2(out, O_CLOEXEC) != 0)
        return run;
    const int input = open("/dev/null", O_RDONLY | O_CLOEXEC); // whatever this process's own input is
    KytNtStartupInfo startup;
    startup.stdInput = input;
    // Both streams share one pipe, so error text appears in output too and makes an exact
    // comparison fail.
    startup.stdOutput = out[1];
    startup.stdError = out[1];
    run.started = token ? KytNt_CreateProcessAsUser(token, application, argv.data(), flags, environment, directory,
                                                    &startup, &run.info) == 1
                        : KytNt_CreateProcess(application, argv.data(), flags, environment, directory, &startup,
                                              &run.info) == 1;
    // The child has its own copies by now. If this one stayed open, ReadAll would never see the
    // end of the stream.
    close(out[1]);
    if (input >= 0)
        close(input);
    if (run.started) {
        // The output is read before waiting: a child that fills the pipe blocks until someone
        // reads, and waiting for it first would then never end.
        run.output = ReadAll(out[0]);
        EXPECT_EQ(KytNt_WaitProcess(run.info.processId, &run.status), 1);
    }
    close(out[0]);
    return run;
}

// Builds what the child's printf should write: each argument followed by a NUL. An empty argument
// still adds its NUL, so a dropped one is noticed, and embedded spaces or line breaks cannot be
// taken for separators.
std::string Joined(const std::vector<std::string>& parts)
{
    std::string out;
    for (const std::string& p : parts)
        out += p + '\0';
    return out;
}

TEST(NtProcess, ArgumentsReachTheChildExactly)
{
    kyt_test::TempDir dir("kyt_nt_args");
    ASSERT_TRUE(dir.ok());
    const std::string marker = dir.Path("pwned");
    // Each would do something else if a shell read it: split, expand, run a second command or redirect.
    const std::vector<std::vector<std::string>> cases = {
        {"two words", "  leading and trailing  "},
        {"\"double\"", "'single'", "back\\slash", "\\\"mixed'\""},
        {"*", "/*", "?", "[a-z]*", "~", "{a,b}"},
        {"a; touch " + marker, "&& touch " + marker, "| touch " + marker, "> " + marker},
        {"$(touch " + marker + ")", "`touch " + marker + "`", "$HOME", "${PATH}", "%PATH%"},
        {"", "-n", "--help", "line\nbreak", "tab\there", "ünïcødé"},
    };
    for (const auto& args : cases) {
        // printf repeats its format until the arguments are used up. The format comes first, so
        // values such as -n and --help are operands and not options.
        std::vector<std::string> argv = {"printf", "%s\\0"};
        argv.insert(argv.end(), args.begin(), args.end());
        const ChildRun run = RunCaptured(argv);
        ASSERT_TRUE(run.started);
        EXPECT_EQ(run.output, Joined(args)) << args.front();
        EXPECT_EQ(run.status, 0);
    }
    struct stat st {};
    // The shell fragments above all try to create this file, so its absence shows that they were
    // passed on as text.
    EXPECT_NE(stat(marker.c_str(), &st), 0) << "a shell ran one of the arguments";
}

TEST(NtProcess, ExitCodesAndFailuresToStart)
{
    // A child ended by a signal reports 128 plus the signal's number, as shells do: SIGKILL is 9,
    // so 137, and SIGTERM is 15, so 143.
    struct Case {
        const char* script;
        int32_t status;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -KILL $$", 128 + SIGKILL},
        {"kill -TERM $$", 128 + SIGTERM}, // the child starts with the default dispositions, whatever this one has
    };
    for (const Case& c : cases) {
        const ChildRun run = RunCaptured({"/bin/sh", "-c", c.script});
        ASSERT_TRUE(run.started) << c.script;
        EXPECT_EQ(run.status, c.status) << c.script;
    }
    // The application, when given, is the program; the vector's first entry is only its argv[0].
    const ChildRun named = RunCaptured({"shown-name", "-c", "printf '%s' \"$0\""}, 0, nullptr, nullptr, nullptr, "/bin/sh");
    ASSERT_TRUE(named.started);
    EXPECT_EQ(named.output, "shown-name");

    KytNtProcessInformation info;
    const char* missing[] = {"/nonexistent/kyt-program", nullptr};
    // A program that cannot be run is reported by the call itself with 0 and a process id of -1,
    // not by a child that starts and ends with an error code.
    EXPECT_EQ(KytNt_CreateProcess(nullptr, missing, 0, nullptr, nullptr, nullptr, &info), 0);
    EXPECT_EQ(info.processId, -1);
    const char* searched[] = {"kyt-no-such-program-on-path", nullptr};
    EXPECT_EQ(KytNt_CreateProcess(nullptr, searched, 0, nullptr, nullptr, nullptr, &info), 0);
    // The bytes FF FE are not valid UTF-8, so the argument is refused although the program exists.
    const char* badText[] = {"/bin/true", "\xff\xfe", nullptr};
    EXPECT_EQ(KytNt_CreateProcess(nullptr, badText, 0, nullptr, nullptr, nullptr, &info), 0);
    const char* fine[] = {"/bin/true", nullptr};
    // The program is fine here; the missing start folder alone makes the call fail.
    EXPECT_EQ(KytNt_CreateProcess(nullptr, fine, 0, nullptr, "/nonexistent-folder", nullptr, &info), 0);
    const char* empty[] = {nullptr};
    EXPECT_EQ(KytNt_CreateProcess(nullptr, empty, 0, nullptr, nullptr, nullptr, &info), 0);
    EXPECT_EQ(KytNt_CreateProcess(nullptr, fine, 0, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(KytNt_WaitProcess(-1, nullptr), -1);
}

TEST(NtProcess, EnvironmentDirectoryAndDescriptors)
{
    kyt_test::TempDir dir("kyt_nt_env");
    ASSERT_TRUE(dir.ok());
    // A given environment replaces the parent's instead of adding to it: env prints these two
    // variables and nothing else. An empty value stays a variable.
    const char* environment[] = {"KYT_ONE=a b; c", "KYT_TWO=", nullptr};
    const ChildRun env = RunCaptured({"/usr/bin/env"}, 0, environment);
    ASSERT_TRUE(env.started);
    EXPECT_EQ(env.output, "KYT_ONE=a b; c\nKYT_TWO=\n");

    // pwd -P prints the path with links resolved, and the temporary folder may lie behind a link,
    // so the expected path is resolved too.
    char real[4096];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    const ChildRun pwd = RunCaptured({"/bin/pwd", "-P"}, 0, nullptr, dir.path().c_str());
    ASSERT_TRUE(pwd.started);
    EXPECT_EQ(pwd.output, std::string(real) + "\n");

    // A descriptor of this process that would be inherited goes nowhere: ls sees 0, 1, 2 and its own listing.
    const int open = ::open("/dev/null", O_RDONLY); // not close-on-exec
    ASSERT_GE(open, 0);
    const ChildRun fds = RunCaptured({"/bin/ls", "/proc/self/fd"});
    ::close(open);
    ASSERT_TRUE(fds.started);
    EXPECT_EQ(fds.output, "0\n1\n2\n3\n");
}

TEST(NtProcess, TheChildLeadsAGroupOrASessionOfItsOwn)
{
    struct Case {
        uint32_t flags;
        bool session;
    } cases[] = {{0, false}, {KYT_NT_CREATE_NEW_PROCESS_GROUP, false}, {KYT_NT_CREATE_BREAKAWAY_FROM_JOB, true}};
    for (const Case& c : cases) {
        int in[2];
        // The child blocks in read while the write end is open, which keeps it alive for the group
        // and session checks. Close-on-exec matters: a child holding its own copy of in[1] would
        // never reach the end of its input.
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        KytNtStartupInfo startup;
        startup.stdInput = in[0];
        const char* argv[] = {"/bin/sh", "-c", "read line", nullptr};
        KytNtProcessInformation info;
        ASSERT_EQ(KytNt_CreateProcess(nullptr, argv, c.flags, nullptr, nullptr, &startup, &info), 1);
        close(in[0]);
        // A process leads its group when the group's id equals its own, and likewise for a
        // session. A session leader also leads a group, so the first check holds for all three
        // cases.
        EXPECT_EQ(getpgid(info.processId), info.processId) << c.flags;
        EXPECT_NE(getpgid(info.processId), getpgrp()) << c.flags;
        EXPECT_EQ(getsid(info.processId) == info.processId, c.session) << c.flags;
        // For a child in a session of its own, processGroup is reported as -1 although the group
        // exists.
        EXPECT_EQ(info.processGroup, c.session ? -1 : info.processId) << c.flags;
        close(in[1]); // the read ends, and the child with it
        int32_t status = -1;
        EXPECT_EQ(KytNt_WaitProcess(info.processId, &status), 1);
        EXPECT_EQ(status, 1) << "read at the end of its input";
    }
}

// The child asked to end with its parent gets SIGKILL when the parent (here an intermediate process) ends.
TEST(NtProcess, AChildEndsWithItsParentWhenAsked)
{
    // The pipe carries the grandchild's process id back, since this process did not start it and
    // could not learn the id otherwise.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t middle = fork();
    ASSERT_GE(middle, 0);
    // The forked copy must leave through _exit on each path; returning would carry on with the
    // test run in a second process.
    if (middle == 0) {
        const char* argv[] = {"/bin/sleep", "600", nullptr};
        KytNtProcessInformation info;
        if (KytNt_CreateProcess(nullptr, argv, KYT_NT_CREATE_KILL_ON_PARENT_EXIT, nullptr, nullptr, nullptr, &info) != 1)
            _exit(1);
        const int32_t pid = info.processId;
        ssize_t ignored = write(report[1], &pid, sizeof(pid));
        (void)ignored;
        // The end of this process is what should trigger the kill of the sleeping child.
        _exit(0);
    }
    // With this copy closed, the read below returns 0 if the intermediate process ends without
    // writing an id, instead of waiting forever.
    close(report[1]);
    int32_t child = -1;
    ASSERT_EQ(read(report[0], &child, sizeof(child)), static_cast<ssize_t>(sizeof(child)));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(middle, &status, 0), middle);
    ASSERT_GT(child, 0);
    // The child is re-parented and reaped by the sub-reaper or init once killed.
    const bool gone = kyt_test::WaitUntil(
        [child] {
            std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
            std::string line;
            // No readable stat file means that the process has ended and been reaped.
            if (!stat || !std::getline(stat, line))
                return true;
            // The line reads "pid (name) state ...", and the name may itself contain spaces or
            // brackets, so the last closing bracket is searched; the state letter is two places
            // after it. Z, a zombie, counts as ended because it merely waits to be reaped.
            const size_t close = line.rfind(')');
            return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(gone);
    if (!gone)
        kill(child, SIGKILL);
}

// ---- Another account ----

bool Shell(const std::string& command)
{
    // The braces make the redirection cover all parts of a command joined with && or a pipe, not
    // just the last one.
    const std::string line = "{ " + command + "; } >/dev/null 2>&1";
    // The account tools lock /etc/passwd and /etc/group, which other tests may hold for a moment: tried again.
    for (int attempt = 0; attempt < 25; ++attempt) {
        // A false answer takes all 25 tries, about five seconds, unless the exit code is 127. This
        // applies to plain questions too, such as whether a group exists.
        const int status = system(line.c_str());
        if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return true;
        // 127 is the shell's code for a command that was not found; trying again would not change
        // that.
        if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 127)
            return false;
        usleep(200 * 1000);
    }
    return false;
}

// A local account in a group the account check admits; removed afterwards.
class TestAccount {
public:
    explicit TestAccount(const std::string& password)
    {
        // The process id keeps test programs that run side by side from using the same account
        // name; the remainder keeps the name short.
        name_ = "kytnt" + std::to_string(getpid() % 100000);
        if (!Shell("getent group drex-users"))
            Shell("groupadd drex-users");
        // made_ is set between the two steps. If setting the password fails, ok_ is false but the
        // account exists, and the destructor still removes it. The account has no home folder and
        // no login shell.
        ok_ = Shell("useradd -M -N -g users -G drex-users -s /usr/sbin/nologin " + name_) && (made_ = true) &&
              Shell("echo '" + name_ + ":" + password + "' | chpasswd");
    }
    ~TestAccount()
    {
        if (made_)
            Shell("userdel -f " + name_);
    }
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    bool ok_ = false;
    bool made_ = false;
};

class NtAccount : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also skips the test body, but TearDown still runs, so it must cope with
        // account_ being null and the settings untouched.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to create an account and start processes for it";
        if (!Shell("command -v useradd && command -v chpasswd"))
            GTEST_SKIP() << "useradd is not installed";
        account_ = std::make_unique<TestAccount>("Right-Pass-42");
        ASSERT_TRUE(account_->ok());
        // The tests below make many refused logons in a row, and the usual delay after a failure
        // would add up.
        KytPlatforms_SetFailureDelay(0);
        const passwd* pw = getpwnam(account_->name().c_str());
        ASSERT_NE(pw, nullptr);
        // getpwnam returns a static buffer that a later lookup may overwrite, so the ids are
        // copied at once.
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
    }
    void TearDown() override
    {
        // Both settings are global to the process, so they are put back for the tests that follow.
        KytPlatforms_SetFailureDelay(KYT_PLATFORMS_DEFAULT_FAILURE_DELAY);
        KytLinuxSessions_SetUtmpFile(nullptr);
    }
    std::unique_ptr<TestAccount> account_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

TEST_F(NtAccount, AProcessRunsAsTheAccountOnlyWithItsPassword)
{
    const std::string& name = account_->name();
    KytNtToken* token = nullptr;
    ASSERT_TRUE(KytNt_GetUserPrimaryToken(name.c_str(), ".", "Right-Pass-42", &token));
    EXPECT_EQ(KytNtToken_GetUid(token), uid_);
    EXPECT_EQ(KytNtToken_GetGid(token), gid_);
    // The account was made without a home folder, so the child starts in the root folder. The
    // three id calls print user, group and all group names on a line each.
    const ChildRun run = RunCaptured({"/bin/sh", "-c", "id -u; id -g; id -Gn"}, 0, nullptr, "/", token);
    KytNt_CloseToken(token);
    ASSERT_TRUE(run.started);
    std::istringstream lines(run.output);
    std::string uid, gid, groups;
    std::getline(lines, uid);
    std::getline(lines, gid);
    std::getline(lines, groups);
    EXPECT_EQ(uid, std::to_string(uid_));
    EXPECT_EQ(gid, std::to_string(gid_));
    // The spaces around the list and the name make the search match a whole group name and not a
    // part of a longer one.
    EXPECT_NE((" " + groups + " ").find(" drex-users "), std::string::npos) << groups; // its supplementary groups
    EXPECT_EQ(groups.find("root"), std::string::npos) << groups;                         // and none of root's

    // In each row one thing is wrong: the password, the domain, the user, a missing value or, in
    // the last, bytes that are not UTF-8 (C3 must be followed by a continuation byte).
    struct Case {
        const char* user;
        const char* domain;
        const char* password;
    } refused[] = {
        {name.c_str(), ".", "wrong"},
        {name.c_str(), ".", ""},
        {name.c_str(), "OTHER-DOMAIN", "Right-Pass-42"},
        {"kyt-no-such-user", ".", "Right-Pass-42"},
        {name.c_str(), ".", nullptr},
        {name.c_str(), nullptr, "Right-Pass-42"},
        {"", ".", "Right-Pass-42"},
        {name.c_str(), ".", "\xc3\x28"},
    };
    for (const Case& c : refused) {
        // Starts as a non-null value that is never dereferenced, so the check below proves that a
        // refusal sets the caller's pointer to null.
        KytNtToken* none = reinterpret_cast<KytNtToken*>(1);
        EXPECT_FALSE(KytNt_GetUserPrimaryToken(c.user, c.domain, c.password, &none)) << c.user << " " << c.domain;
        EXPECT_EQ(none, nullptr);
        KytNtProcessInformation info;
        const char* argv[] = {"/bin/true", nullptr};
        // The same refused logons go through the call that checks the password and starts the
        // process in one step; it must not start anything either.
        EXPECT_EQ(KytNt_CreateProcessWithLogon(c.user, c.domain, c.password, 0, nullptr, argv, 0, nullptr, nullptr,
                                               nullptr, &info),
                  0);
        EXPECT_EQ(info.processId, -1);
    }
    // RunCaptured has no variant for this call, so the lambda repeats its order: start, close the
    // write end, read to the end, then wait.
    const ChildRun logon = [&] {
        int out[2];
        ChildRun r;
        if (pipe2(out, O_CLOEXEC) != 0)
            return r;
        KytNtStartupInfo startup;
        startup.stdOutput = out[1];
        const char* argv[] = {"id", "-u", nullptr};
        r.started = KytNt_CreateProcessWithLogon(name.c_str(), ".", "Right-Pass-42", 0, nullptr, argv, 0, nullptr,
                                                 "/", &startup, &r.info) == 1;
        close(out[1]);
        r.output = ReadAll(out[0]);
        close(out[0]);
        if (r.started)
            KytNt_WaitProcess(r.info.processId, &r.status);
        return r;
    }();
    ASSERT_TRUE(logon.started);
    EXPECT_EQ(logon.output, std::to_string(uid_) + "\n");
}

// A session of the account is no proof that the caller knows its password: it is checked all the same.
TEST_F(NtAccount, ALoggedOnUserStillNeedsTheRightPassword)
{
    if (KytLinuxSessions_HaveLogind())
        GTEST_SKIP() << "logind keeps this machine's sessions; the utmp records are not read";
    kyt_test::TempDir folder("kyt_nt_utmp");
    ASSERT_TRUE(folder.ok());
    const std::string file = folder.Path("utmp");
    // pututxline needs a file that already exists, so an empty one is made first.
    std::FILE* made = std::fopen(file.c_str(), "wb");
    ASSERT_NE(made, nullptr);
    std::fclose(made);
    ASSERT_EQ(utmpxname(file.c_str()), 0);
    utmpx record{};
    record.ut_type = USER_PROCESS;
    record.ut_pid = getpid();
    record.ut_session = 4343;
    // The record is zeroed and one byte is left out of the copy, so the name stays terminated.
    std::strncpy(record.ut_user, account_->name().c_str(), sizeof(record.ut_user) - 1);
    std::strncpy(record.ut_line, "pts/98", sizeof(record.ut_line) - 1);
    std::strncpy(record.ut_id, "k98", sizeof(record.ut_id));
    setutxent();
    ASSERT_NE(pututxline(&record), nullptr);
    endutxent();
    // Points this process's utmpx functions back at the system's file; the code under test is
    // given the test file through its own setter.
    utmpxname(_PATH_UTMPX);
    KytLinuxSessions_SetUtmpFile(file.c_str());
    uint32_t session = 0;
    // Makes sure that the session is really found. Otherwise the refusal below would say nothing
    // about a user who is logged on.
    ASSERT_TRUE(KytPlatforms_FindUserSession(account_->name().c_str(), &session));

    KytNtToken* token = nullptr;
    EXPECT_FALSE(KytNt_GetUserPrimaryToken(account_->name().c_str(), ".", "wrong", &token));
    EXPECT_EQ(token, nullptr);
    ASSERT_TRUE(KytNt_GetUserPrimaryToken(account_->name().c_str(), ".", "Right-Pass-42", &token));
    // Reset so that 4343 can come from nowhere but the token.
    session = 0;
    EXPECT_TRUE(KytNtToken_GetSession(token, &session)) << "the logged-on session is the token's";
    EXPECT_EQ(session, 4343u);
    EXPECT_EQ(KytNtToken_GetUid(token), uid_);
    KytNt_CloseToken(token);
}

// ---- "open" ----

// A fake xdg-open first on PATH that appends each argument it gets, NUL-ended, to a record file.
class NtOpen : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.ok());
        const std::string bin = dir_.Path("bin");
        ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
        record_ = dir_.Path("record");
        std::ofstream script(bin + "/xdg-open");
        script << "#!/bin/sh\nprintf '%s\\0' \"$@\" >> '" << record_ << "'\n";
        // Closing writes the buffered text out, and the system refuses to run a file that is still
        // open for writing.
        script.close();
        ASSERT_EQ(chmod((bin + "/xdg-open").c_str(), 0700), 0);
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "/usr/bin:/bin";
        // The changed PATH keeps the old folders after the fake one, so the script can still find
        // the ordinary tools.
        setenv("PATH", (bin + ":" + savedPath_).c_str(), 1);
        file_ = dir_.Path("report one.html");
        std::ofstream(file_) << "x";
    }
    void TearDown() override { setenv("PATH", savedPath_.c_str(), 1); }

    // What the handler was asked, after waiting for it.
    std::string Opened(const char* target, const char* directory, intptr_t* result)
    {
        // Removes the record of an earlier call, since the script appends to it.
        unlink(record_.c_str());
        KytNtShellExecuteInfo info;
        // With this mask the call hands back the process, which is needed to wait for the handler
        // before its record is read.
        info.mask = KYT_NT_SEE_MASK_NOCLOSEPROCESS;
        info.verb = "open";
        info.file = target;
        info.directory = directory;
        const bool ok = KytNt_ShellExecuteEx(&info);
        *result = info.instApp;
        // Values above 32 mean success, as with the Windows call; the return value and instApp
        // have to agree.
        EXPECT_EQ(ok, info.instApp > 32) << target;
        if (ok) {
            EXPECT_GT(info.process, 0);
            int32_t status = -1;
            EXPECT_EQ(KytNt_WaitProcess(info.process, &status), 1);
            EXPECT_EQ(status, 0);
        } else {
            EXPECT_EQ(info.process, -1);
        }
        // If the handler never ran there is no file, the stream stays empty and the result is an
        // empty string.
        std::ifstream in(record_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    kyt_test::TempDir dir_{"kyt_nt_open"};
    std::string record_;
    std::string savedPath_;
    std::string file_;
};

TEST_F(NtOpen, OnlyFilesFoldersAndWebAddressesAreOpened)
{
    char real[4096];
    // The expected paths are built from the resolved folder, because the handler is given an
    // absolute path even for a relative target.
    ASSERT_NE(realpath(dir_.path().c_str(), real), nullptr);
    const std::string folder(real);
    std::ofstream(dir_.Path("-h")) << "x";
    // Targets fall into four groups. Existing files and folders are opened, relative ones from
    // directory; http and https addresses pass unchanged, in any letter case. Other schemes are
    // denied, even file: for a file that exists. What is missing or neither file nor folder is not
    // found, and invalid UTF-8 answers 0.
    struct Case {
        std::string target;
        const char* directory;
        intptr_t result;
        std::string opened; // what the handler gets, NUL-ended; empty: not started
    } cases[] = {
        {file_, nullptr, KYT_NT_SE_STARTED, folder + "/report one.html" + '\0'},
        {dir_.path(), nullptr, KYT_NT_SE_STARTED, folder + '\0'},
        {"report one.html", dir_.path().c_str(), KYT_NT_SE_STARTED, folder + "/report one.html" + '\0'},
        {"-h", dir_.path().c_str(), KYT_NT_SE_STARTED, folder + "/-h" + '\0'}, // never read as an option
        {"https://example.org/a?b=c;d", nullptr, KYT_NT_SE_STARTED, std::string("https://example.org/a?b=c;d") + '\0'},
        {"HTTP://example.org/", nullptr, KYT_NT_SE_STARTED, std::string("HTTP://example.org/") + '\0'},
        {"mailto:someone@example.org", nullptr, KYT_NT_SE_ERR_ACCESSDENIED, ""},
        {"javascript:alert(1)", nullptr, KYT_NT_SE_ERR_ACCESSDENIED, ""},
        {"file:///etc/passwd", nullptr, KYT_NT_SE_ERR_ACCESSDENIED, ""},
        {"ftp://example.org/x", nullptr, KYT_NT_SE_ERR_ACCESSDENIED, ""},
        {"smb://host/share", nullptr, KYT_NT_SE_ERR_ACCESSDENIED, ""},
        {"x-scheme-handler+custom:payload", nullptr, KYT_NT_SE_ERR_ACCESSDENIED, ""},
        {dir_.Path("missing.html"), nullptr, KYT_NT_SE_ERR_FNF, ""},
        {"/dev/null", nullptr, KYT_NT_SE_ERR_FNF, ""}, // neither a file nor a folder
        {"", nullptr, KYT_NT_SE_ERR_FNF, ""},
        {"\xff", nullptr, 0, ""},
    };
    for (const Case& c : cases) {
        intptr_t result = -1;
        EXPECT_EQ(Opened(c.target.c_str(), c.directory, &result), c.opened) << c.target;
        EXPECT_EQ(result, c.result) << c.target;
    }
}

TEST_F(NtOpen, OtherVerbsAndParametersAreRefused)
{
    // The verb is compared without regard to case, and a null verb means open. Empty parameters
    // count as none, but real ones are refused for a document.
    struct Case {
        const char* verb;
        const char* parameters;
        intptr_t result;
    } cases[] = {
        {"open", nullptr, KYT_NT_SE_STARTED},
        {"OPEN", "", KYT_NT_SE_STARTED},
        {nullptr, nullptr, KYT_NT_SE_STARTED},
        {"edit", nullptr, KYT_NT_SE_ERR_NOASSOC},
        {"print", nullptr, KYT_NT_SE_ERR_NOASSOC},
        {"open", "--evil", KYT_NT_SE_ERR_NOASSOC},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KytNt_ShellExecute(nullptr, c.verb, file_.c_str(), c.parameters, nullptr, 1), c.result)
            << (c.verb ? c.verb : "(none)");
    // The started handlers are waited for here: each leaves its record.
    EXPECT_TRUE(kyt_test::WaitUntil(
        [this] {
            std::ifstream in(record_);
            std::stringstream all;
            all << in.rdbuf();
            const std::string text = all.str();
            size_t n = 0;
            for (char ch : text)
                n += ch == '\0';
            // This call returns no process to wait for, so the ended arguments are counted
            // instead: three of the six cases start a handler, and each writes one NUL.
            return n == 3;
        },
        std::chrono::seconds(20)));

    KytNtShellExecuteInfo runas;
    runas.verb = "runas";
    runas.file = file_.c_str();
    EXPECT_FALSE(KytNt_ShellExecuteEx(&runas)) << "only this program is started elevated";
    KytNtShellExecuteInfo small;
    // A structure that claims to be smaller than it is gets refused before anything is started,
    // although its file is valid.
    small.size = 4;
    small.file = file_.c_str();
    EXPECT_FALSE(KytNt_ShellExecuteEx(&small));
    EXPECT_FALSE(KytNt_ShellExecuteEx(nullptr));
}

// This program started by ShellExecuteEx: with parameters it runs itself, "runas" runs it through pkexec (a
// stand-in first on PATH records its arguments and ends with the code of its ".code" file); any other program, and
// quoted parameters, are refused.
TEST_F(NtOpen, OnlyThisProgramIsStartedWithParametersOrElevated)
{
    char self[4096];
    ASSERT_GT(KytNt_GetModuleFileName(nullptr, self, sizeof(self)), 0u);
    const std::string pkexec = dir_.Path("bin/pkexec");
    std::ofstream script(pkexec);
    // The exit code is read from a file next to the script, so 7 arriving at the caller proves
    // that the script ran and that its code was passed on.
    script << "#!/bin/sh\nprintf '%s\\0' \"$@\" >> '" << record_ << "'\nexit $(cat '" << pkexec << ".code')\n";
    script.close();
    ASSERT_EQ(chmod(pkexec.c_str(), 0700), 0);
    std::ofstream(pkexec + ".code") << "7";
    // Parameters are split at blanks and tabs, with leading and trailing ones dropped. Quotes and
    // backslashes are refused instead of interpreted. The two started "open" cases run this test
    // program itself, so they ask it to list its tests: it then ends with 0 instead of running the
    // tests again. Their empty record shows that pkexec was not involved.
    struct Case {
        const char* verb;
        std::string file;
        const char* parameters;
        intptr_t result;
        int exitCode;
        std::string recorded; // what pkexec got, NUL-ended
    } cases[] = {
        {"runas", self, "install", KYT_NT_SE_STARTED, 7, std::string(self) + '\0' + "install" + '\0'},
        {"RunAs", self, nullptr, KYT_NT_SE_STARTED, 7, std::string(self) + '\0'},
        {"open", self, " --gtest_list_tests\t--gtest_filter=None ", KYT_NT_SE_STARTED, 0, ""},
        {nullptr, self, "--gtest_list_tests", KYT_NT_SE_STARTED, 0, ""},
        {"runas", file_, "install", KYT_NT_SE_ERR_NOASSOC, -1, ""},
        {"open", file_, "--evil", KYT_NT_SE_ERR_NOASSOC, -1, ""},
        {"open", "/bin/sh", "-c true", KYT_NT_SE_ERR_NOASSOC, -1, ""},
        {"runas", self, "\"install\"", KYT_NT_SE_ERR_NOASSOC, -1, ""},
        {"open", self, "a\\ b", KYT_NT_SE_ERR_NOASSOC, -1, ""},
        {"edit", self, "install", KYT_NT_SE_ERR_NOASSOC, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.verb ? c.verb : "(none)") + " " + c.file + " " +
                     (c.parameters ? c.parameters : "(none)"));
        unlink(record_.c_str());
        KytNtShellExecuteInfo info;
        info.mask = KYT_NT_SEE_MASK_NOCLOSEPROCESS;
        info.verb = c.verb;
        info.file = c.file.c_str();
        info.parameters = c.parameters;
        EXPECT_EQ(KytNt_ShellExecuteEx(&info), c.result > 32);
        EXPECT_EQ(info.instApp, c.result);
        if (c.result <= 32) {
            EXPECT_EQ(info.process, -1);
            // Nothing was started, so there is neither a process to wait for nor a record to read.
            continue;
        }
        ASSERT_GT(info.process, 0);
        int32_t code = -1;
        EXPECT_EQ(KytNt_WaitProcess(info.process, &code), 1);
        EXPECT_EQ(code, c.exitCode);
        std::ifstream in(record_);
        std::stringstream all;
        all << in.rdbuf();
        EXPECT_EQ(all.str(), c.recorded);
    }

    // The hook sees the argument vector in place of the start.
    struct Seen {
        std::vector<std::string> arguments;
    } seen;
    // The hook is a plain function pointer, so the lambda cannot capture; the address of seen
    // travels through the user argument.
    KytNt_SetStartHook(
        [](void* user, const char* const* arguments) -> int32_t {
            for (const char* const* a = arguments; *a; ++a)
                static_cast<Seen*>(user)->arguments.emplace_back(*a);
            // The hook's -1 is treated as a failed start and comes out as KYT_NT_SE_ERR_OOM.
            return -1;
        },
        &seen);
    KytNtShellExecuteInfo hooked;
    hooked.verb = "runas";
    hooked.file = self;
    hooked.parameters = "install now";
    EXPECT_FALSE(KytNt_ShellExecuteEx(&hooked)) << "the hook started nothing";
    EXPECT_EQ(hooked.instApp, KYT_NT_SE_ERR_OOM);
    // The hook holds a pointer to a local variable, so it is removed before that variable goes and
    // before the next start.
    KytNt_SetStartHook(nullptr, nullptr);
    EXPECT_EQ(seen.arguments, (std::vector<std::string>{pkexec, self, "install", "now"}));

    // Without pkexec "runas" is refused.
    unlink(pkexec.c_str());
    // PATH is cut down to the test's folder, so a pkexec installed on the machine cannot be found
    // instead. TearDown restores the full value.
    setenv("PATH", dir_.Path("bin").c_str(), 1);
    KytNtShellExecuteInfo bare;
    bare.verb = "runas";
    bare.file = self;
    EXPECT_FALSE(KytNt_ShellExecuteEx(&bare));
    EXPECT_EQ(bare.instApp, KYT_NT_SE_ERR_NOASSOC);
}

// ---- Start at logon ----

TEST(NtAutoStart, TheEntryIsWrittenAndRemoved)
{
    kyt_test::TempDir dir("kyt_nt_autostart");
    ASSERT_TRUE(dir.ok());
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    // The configuration folder does not exist yet, so writing the entry has to create it together
    // with autostart.
    setenv("XDG_CONFIG_HOME", dir.Path("config").c_str(), 1);
    const std::string entry = dir.Path("config/autostart/DrexKyt.desktop");

    EXPECT_FALSE(KytNt_IsAutoStartEnabled());
    // The program records its arguments, NUL-ended, so that the launcher's reading of the entry can be compared.
    const std::string record = dir.Path("record");
    // Blanks and both kinds of quote in the program's own path put the quoting of the first word
    // to the test, not just that of the arguments.
    const std::string program = dir.Path("drex kyt's \"program\"");
    {
        std::ofstream script(program);
        script << "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" << record << "'\n";
    }
    ASSERT_EQ(chmod(program.c_str(), 0700), 0);
    // Each argument has a character with a meaning in an Exec line or a shell. A percent sign
    // starts a field code, so an unescaped %f would vanish or be replaced; the empty argument at
    // the end is lost if it is not quoted.
    const std::vector<std::string> args = {"--auto", "two words", "quote\"d", "back\\slash", "$HOME", "`id`",
                                           "100%", "%f", "semi;colon", "glob*", ""};
    std::vector<const char*> argv = {program.c_str()};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    ASSERT_EQ(KytNt_SetAutoStart(argv.data()), 1);
    EXPECT_TRUE(KytNt_IsAutoStartEnabled());
    struct stat st {};
    ASSERT_EQ(stat(entry.c_str(), &st), 0);

    if (Shell("command -v gio")) {
        // GLib's own reading of the entry's Exec line starts the program.
        const std::string launch = "gio launch '" + entry + "'";
        EXPECT_TRUE(Shell(launch));
        // The shell creates the record before printf writes to it, so the wait is for a size above
        // zero and not just for the file.
        EXPECT_TRUE(kyt_test::WaitUntil([&] { return stat(record.c_str(), &st) == 0 && st.st_size > 0; },
                                        std::chrono::seconds(20)));
        std::ifstream in(record);
        std::stringstream all;
        all << in.rdbuf();
        EXPECT_EQ(all.str(), Joined(args));
    } else {
        std::printf("gio is not installed: the entry's Exec line is not read back\n");
    }

    // A hidden entry does not start.
    {
        // Appended at the end of the existing entry; the file is still there, but it no longer
        // counts as enabled.
        std::ofstream(entry, std::ios::app) << "Hidden=true\n";
    }
    EXPECT_FALSE(KytNt_IsAutoStartEnabled());

    // A null vector removes the entry, and the call succeeds again when there is none.
    ASSERT_EQ(KytNt_SetAutoStart(nullptr), 1);
    EXPECT_FALSE(KytNt_IsAutoStartEnabled());
    EXPECT_NE(stat(entry.c_str(), &st), 0);
    EXPECT_EQ(KytNt_SetAutoStart(nullptr), 1) << "removing what is not there";

    // Written as it is, the line break would end the Exec line and start a second one with another
    // program. The call is refused and leaves no entry behind.
    const char* lineBreak[] = {"/bin/true", "a\nExec=/bin/evil", nullptr};
    EXPECT_EQ(KytNt_SetAutoStart(lineBreak), -1);
    EXPECT_FALSE(KytNt_IsAutoStartEnabled());
    // A vector without a program is an error, unlike the null vector, which asks for removal.
    const char* none[] = {nullptr};
    EXPECT_EQ(KytNt_SetAutoStart(none), -1);

    if (old)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

// ---- Version values and this process ----

std::string ShellOutput(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    // Trailing line breaks are dropped, as the shell does for a command substitution, so the text
    // compares with a bare value.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

TEST(NtValues, VersionValuesComeFromOsReleaseAndUname)
{
    // The shell's own reading of the os-release file, and uname(1).
    const std::string release = "f=/etc/os-release; [ -r $f ] || f=/usr/lib/os-release; . $f; ";
    // Two rows use a fallback: PRETTY_NAME falls back to NAME and VARIANT_ID to ID when it is
    // unset or empty. The expected texts are computed on the machine the test runs on.
    struct Case {
        const char* name;
        std::string expected;
    } cases[] = {
        {"ProductName", ShellOutput(release + "printf '%s' \"${PRETTY_NAME:-$NAME}\"")},
        {"ReleaseId", ShellOutput(release + "printf '%s' \"$VERSION_ID\"")},
        {"DisplayVersion", ShellOutput(release + "printf '%s' \"$VERSION_ID\"")},
        {"EditionID", ShellOutput(release + "printf '%s' \"${VARIANT_ID:-$ID}\"")},
        {"CurrentBuild", ShellOutput("uname -r")},
        {"BuildLabEx", ShellOutput("uname -v")},
    };
    for (const Case& c : cases) {
        char value[256] = "unchanged";
        const int n = KytNt_GetVersionValue(c.name, value, sizeof(value));
        // A system whose release file lacks the field has no value to compare, and the call must
        // say so with -1.
        if (c.expected.empty()) {
            EXPECT_EQ(n, -1) << c.name;
            continue;
        }
        EXPECT_EQ(n, static_cast<int>(c.expected.size())) << c.name;
        EXPECT_EQ(std::string(value), c.expected) << c.name;
        char small[4];
        // A short buffer gets a cut value and not an error: four bytes hold three characters and
        // the terminator, and the length returned is that of the cut text.
        EXPECT_EQ(KytNt_GetVersionValue(c.name, small, sizeof(small)), static_cast<int>(std::strlen(small)));
        EXPECT_LE(std::strlen(small), 3u);
    }
    char value[16];
    EXPECT_EQ(KytNt_GetVersionValue("NoSuchValue", value, sizeof(value)), -1);
    EXPECT_EQ(KytNt_GetVersionValue("ProductName", value, 0), -1);
}

TEST(NtValues, UninstallEntriesAreFoundByTheirDisplayName)
{
    kyt_test::TempDir dir("kyt_nt_uninstall");
    ASSERT_TRUE(dir.ok());
    const char* old = std::getenv("DREX_SYSTEM_PATH");
    const std::string saved = old ? old : "";
    setenv("DREX_SYSTEM_PATH", dir.path().c_str(), 1);
    char found[512];
    // Asked before the folder is made, so a missing folder has to count as no entry found.
    EXPECT_EQ(KytNt_FindUninstallKey("Drex Kyt", found, sizeof(found)), -1) << "no folder of entries";
    ASSERT_EQ(mkdir(dir.Path("uninstall").c_str(), 0700), 0);
    std::ofstream(dir.Path("uninstall/{0AAA}")) << "DisplayName=Another Product\nDisplayVersion=1.0\n";
    std::ofstream(dir.Path("uninstall/{1BBB}")) << "Publisher=Drex\nDisplayName=Drex Kyt\nDisplayVersion=2.1\n";
    // Here the searched key stands in the middle of a line. It must not be found, because a value
    // starts at the beginning of its line.
    std::ofstream(dir.Path("uninstall/{2CCC}")) << "Comment=DisplayName=Drex Kyt Tools\n";
    // The display name has to match as a whole, without regard to case: "Drex" is not enough for
    // "Drex Kyt", and an empty name matches nothing.
    struct Case {
        const char* name;
        std::string entry; // empty: none
    } cases[] = {
        {"Drex Kyt", dir.Path("uninstall/{1BBB}")},
        {"DREX KYT", dir.Path("uninstall/{1BBB}")},
        {"another product", dir.Path("uninstall/{0AAA}")},
        {"Drex Kyt Tools", ""}, // only in another value's text
        {"Drex", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        const int n = KytNt_FindUninstallKey(c.name, found, sizeof(found));
        if (c.entry.empty()) {
            EXPECT_EQ(n, -1) << c.name;
            continue;
        }
        EXPECT_EQ(n, static_cast<int>(c.entry.size())) << c.name;
        EXPECT_EQ(std::string(found), c.entry) << c.name;
    }
    char small[8];
    // A path that does not fit is refused, not cut, since a shortened path would name something
    // else.
    EXPECT_EQ(KytNt_FindUninstallKey("Drex Kyt", small, sizeof(small)), -1);
    if (old)
        setenv("DREX_SYSTEM_PATH", saved.c_str(), 1);
    else
        unsetenv("DREX_SYSTEM_PATH");
}

TEST(NtValues, UninstallEntryValuesAreReadAsDwords)
{
    kyt_test::TempDir dir("kyt_nt_uninstall_value");
    ASSERT_TRUE(dir.ok());
    // Decimal and 0x forms are read up to 32 bits: 20.2.3 is 20 << 24 | 2 << 16 | 3 = 335675395.
    // One more than 4294967295 is refused instead of wrapping. Signs, blanks, trailing letters and
    // a bare 0x are refused as well, while a carriage return or a missing line break at the end
    // does no harm.
    struct Case {
        const char* text; // the entry's lines; null: no entry
        int result;
        uint32_t value;
    } cases[] = {
        {"DisplayName=Drex Kyt\nVersion=335675395\n", 1, 335675395u}, // 20.2.3
        {"Version=0x14020003\r\nDisplayName=Drex Kyt\r\n", 1, 0x14020003u},
        {"Version=4294967295\n", 1, 0xFFFFFFFFu},
        {"Version=0XFFFFFFFF", 1, 0xFFFFFFFFu},
        {"Version=4294967296\n", -1, 0},
        {"Version=0x100000000\n", -1, 0},
        {"Version=-1\n", -1, 0},
        {"Version= 12\n", -1, 0},
        {"Version=12a\n", -1, 0},
        {"Version=\n", -1, 0},
        {"Version=0x\n", -1, 0},
        {"DisplayVersion=2020.2.3\n", -1, 0}, // another value
        {"", -1, 0},
        {nullptr, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(no entry)");
        const std::string entry = dir.Path("entry");
        // Removes the entry of the case before, so the null case really has no file.
        unlink(entry.c_str());
        if (c.text)
            std::ofstream(entry) << c.text;
        uint32_t value = 0;
        EXPECT_EQ(KytNt_GetUninstallDword(entry.c_str(), "Version", &value), c.result);
        if (c.result == 1) {
            EXPECT_EQ(value, c.value);
        }
    }
    // A link and a folder are no entries.
    std::ofstream(dir.Path("real")) << "Version=1\n";
    // The link leads to an entry that was just read successfully by its own name, so its refusal
    // can come only from its being a link.
    ASSERT_EQ(symlink(dir.Path("real").c_str(), dir.Path("link").c_str()), 0);
    uint32_t value = 0;
    EXPECT_EQ(KytNt_GetUninstallDword(dir.Path("real").c_str(), "Version", &value), 1);
    EXPECT_EQ(KytNt_GetUninstallDword(dir.Path("link").c_str(), "Version", &value), -1);
    EXPECT_EQ(KytNt_GetUninstallDword(dir.path().c_str(), "Version", &value), -1);
    EXPECT_EQ(KytNt_GetUninstallDword(dir.Path("real").c_str(), "", &value), -1);
}

TEST(NtValues, ThisProcessAndItsParent)
{
    char self[4096];
    const uint32_t n = KytNt_GetModuleFileName(nullptr, self, sizeof(self));
    ASSERT_GT(n, 0u);
    char real[4096];
    // /proc/self/exe is the kernel's own link to the running program, a source independent of the
    // function under test.
    ASSERT_NE(realpath("/proc/self/exe", real), nullptr);
    EXPECT_STREQ(self, real);
    char small[4];
    // A path that does not fit gives 0 here, while the image name function further down answers -1
    // for the same case.
    EXPECT_EQ(KytNt_GetModuleFileName(nullptr, small, sizeof(small)), 0u);

    EXPECT_EQ(KytNt_GetParentProcessId(), static_cast<uint32_t>(getppid()));
    char image[4096];
    EXPECT_EQ(KytNt_GetProcessImageName(static_cast<uint32_t>(getpid()), image, sizeof(image)), 1);
    EXPECT_STREQ(image, real);
    // No user process has the id 0, so there is no image to name.
    EXPECT_EQ(KytNt_GetProcessImageName(0, image, sizeof(image)), -1);
    EXPECT_EQ(KytNt_GetProcessImageName(static_cast<uint32_t>(getpid()), small, sizeof(small)), -1);
    // Both answers are tied to the effective user id, so the test holds whether it runs as root or
    // not.
    EXPECT_EQ(KytNt_IsElevated(), geteuid() == 0);
    EXPECT_EQ(KytNt_IsLocalSystem(), geteuid() == 0 ? 1 : 0);
}

} // namespace
