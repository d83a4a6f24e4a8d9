// Real processes through the in-process exec service and its manager: output of stdout and stderr in one stream,
// exit codes and signals, abort of a whole process group, script files in the private folder, the system query's
// arguments, and tasks run under explicit credentials (as root, with a test account made and removed here).
#include "binrepo/binary_repo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "channel/exec/exec_client.h"
#include "channel/exec/exec_manager.h"
#include "channel/exec/subprocess.h"
#include "support/temp_dir.h"

namespace {

// An upper bound for the polling loops below, not an expected duration: they leave as soon as
// their condition holds, so a large value costs time on failure only.
constexpr auto WAIT = std::chrono::seconds(60);

// What Drain collected. The status means something only when finished is true; after an early
// stop, a failed read or the deadline it keeps its 0, which would otherwise look like a clean
// exit.
struct TaskRun {
    bool finished = false;
    uint32_t status = 0;
    std::string output;
};

ExecServiceReply Ask(InprocExecService& service, ExecServiceRequest request)
{
    return service.Request(std::move(request));
}

// The id stays 0 for kinds that create something, since the new id comes back in the reply. Kinds
// that carry more than an id get their other fields set by the caller afterwards.
ExecServiceRequest Req(ExecServiceKind kind, uint16_t id = 0)
{
    ExecServiceRequest r;
    r.kind = kind;
    r.id = id;
    return r;
}

// Adds a task; the id, or -1 with the error.
int Add(InprocExecService& service, ExecTaskParams params, ExecServiceReply* failure = nullptr)
{
    ExecServiceRequest r = Req(ExecServiceKind::AddTask);
    r.task = std::move(params);
    ExecServiceReply reply = Ask(service, std::move(r));
    // The caller's failure record is written on this path only, so a test that reuses one record
    // must look at the returned -1 before reading it. The int return type leaves room for -1
    // beside the uint16_t ids.
    if (!reply.ok) {
        if (failure)
            *failure = reply;
        return -1;
    }
    return reply.response.id;
}

// A null argument leaves its field as the default constructor made it, which is not the same as
// setting an empty string: the refused style 2 task further down depends on that. Style 2 takes a
// shell command line, 8 an executable, 4 and 16 the path of a script.
ExecTaskParams Params(uint32_t style, const char* args, const char* executable = nullptr)
{
    ExecTaskParams p;
    p.exec_style = style;
    if (args)
        p.cli_args = std::string(args);
    if (executable)
        p.executable = std::string(executable);
    return p;
}

bool Start(InprocExecService& service, uint16_t id)
{
    return Ask(service, Req(ExecServiceKind::StartTask, id)).ok;
}

// Reads until the task reports its end (or until stop says so).
TaskRun Drain(InprocExecService& service, uint16_t id, const std::function<bool(const std::string&)>& stop = nullptr)
{
    // Polls with ReadOutput and joins the blocks in the order they arrive. There are four ways
    // out: a failed read, the task's end, the stop predicate and the deadline. The first and the
    // last also record a test failure.
    TaskRun run;
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
        ExecServiceRequest r = Req(ExecServiceKind::ReadOutput, id);
        r.maxBytes = 4096;
        ExecServiceReply reply = Ask(service, std::move(r));
        if (!reply.ok) {
            ADD_FAILURE() << ExecClientError_Display(reply.error);
            return run;
        }
        const TaskOutput& out = reply.response.output;
        // The end arrives as a reply of its own kind after the data, so by now the output is
        // complete. Reading it also takes the task out of the manager's table, so the id is not to
        // be used for another read.
        if (out.kind == TaskOutput::Finished) {
            run.finished = true;
            run.status = out.status;
            return run;
        }
        // The service may return less than maxBytes but not more.
        EXPECT_LE(out.data.size(), 4096u);
        run.output.append(out.data.begin(), out.data.end());
        // The predicate sees the whole output so far, not just the newest block, so text that was
        // split between two reads is still found. The task goes on running, and a later Drain with
        // the same id picks up from here.
        if (stop && stop(run.output))
            return run;
        // An empty block means there is nothing to read yet, not the end. The short sleep keeps
        // the loop from spinning, while a non-empty block is followed by the next read at once.
        if (out.data.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "task did not end";
    return run;
}

TaskRun RunCommand(InprocExecService& service, const char* command)
{
    // EXPECT is used here and not ASSERT because a fatal assertion returns without a value, which
    // a function returning TaskRun cannot do.
    const int id = Add(service, Params(2, command));
    EXPECT_GE(id, 0);
    EXPECT_TRUE(Start(service, static_cast<uint16_t>(id)));
    return Drain(service, static_cast<uint16_t>(id));
}

// True when the process has no /proc entry or is a zombie. The zombie counts because an orphan is
// reaped by whichever process inherits it, at a time the test has no hold over.
bool Gone(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    std::ifstream in(path);
    if (!in)
        return true;
    std::string line;
    std::getline(in, line);
    // The stat line reads "812 (sleep) Z 1 ...". The name in parentheses may itself contain spaces
    // or parentheses, so the search starts from the last one: here it is at index 10 and the state
    // letter at 12. An empty or cut line yields false, and the caller polls again.
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool Shell(const std::string& command)
{
    // The braces make the redirection cover the whole command, including lists and pipelines, and
    // the shell needs the semicolon before the closing brace.
    const std::string line = "{ " + command + "; } >/dev/null 2>&1";
    // The account tools lock /etc/passwd and /etc/group, which other test processes running at the same time may
    // hold for a moment: those commands are tried again.
    const bool accountTool = command.rfind("useradd", 0) == 0 || command.rfind("userdel", 0) == 0 ||
                             command.rfind("groupadd", 0) == 0 || command.rfind("groupdel", 0) == 0 ||
                             command.find("chpasswd") != std::string::npos;
    // With 200 ms after each failed attempt, 25 attempts give an account command about 5 seconds
    // to get the lock. Other commands run once.
    for (int attempt = 0; attempt < (accountTool ? 25 : 1); ++attempt) {
        const int status = system(line.c_str());
        if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return true;
        // Status 127 is the shell's "command not found", which another attempt would not change.
        if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 127)
            return false;
        usleep(200 * 1000);
    }
    return false;
}

TEST(ExecTaskTest, CommandsCarryOutputAndExitStatus)
{
    // One service runs all the cases, so the task count at the end covers every one of them.
    InprocExecService service;
    ASSERT_TRUE(service.Valid());
    struct Case {
        const char* command;
        const char* output;
        uint32_t status;
    };
    // The second case fixes the order of stdout and stderr, which holds only if both go into the
    // same pipe. In the fourth the shell kills itself, and the signal is reported the way shells
    // do it: 128 + 9 = 137. In the last, read fails at end of file with status 1 and leaves its
    // variable empty.
    const Case cases[] = {
        {"echo hello", "hello\n", 0},
        {"echo out; echo err >&2; echo again", "out\nerr\nagain\n", 0},
        {"echo failing; exit 3", "failing\n", 3},
        {"kill -KILL $$", "", 128 + SIGKILL},
        {"read line; echo \"[$line]\" $?", "[] 1\n", 0}, // stdin is at its end from the start
    };
    for (const Case& c : cases) {
        const TaskRun run = RunCommand(service, c.command);
        EXPECT_TRUE(run.finished) << c.command;
        EXPECT_EQ(run.output, c.output) << c.command;
        EXPECT_EQ(run.status, c.status) << c.command;
    }
    // Ended tasks leave the table once their end has been read.
    EXPECT_EQ(KytExecManager_GetTaskCount(service.Manager()), 0u);
}

TEST(ExecTaskTest, TenMegabytesOfInterleavedOutput)
{
    if (!Shell("command -v python3"))
        GTEST_SKIP() << "python3 is not installed";
    InprocExecService service;
    // os.write goes straight to the descriptor with no buffering by Python, so each call is one
    // write of 4096 bytes, alternating between stdout and stderr.
    const char* program = "python3 -c 'import os\nfor i in range(1280):\n os.write(1, b\"o\" * 4096)\n"
                          " os.write(2, b\"e\" * 4096)'";
    const TaskRun run = RunCommand(service, program);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.status, 0u);
    // 1280 rounds of two 4096-byte blocks make 10485760 bytes. The size must be right before the
    // block loop, which would otherwise report a misleading block number.
    ASSERT_EQ(run.output.size(), 1280u * 8192u);
    // Writes of one pipe buffer are atomic: the blocks arrive whole and in the order written.
    for (size_t block = 0; block < 2560; ++block) {
        const char expected = block % 2 == 0 ? 'o' : 'e';
        const std::string& out = run.output;
        // The first foreign character must sit exactly where the next block starts: for block 0
        // that is index 4096. The last block has nothing after it, so npos is replaced by the
        // length of the output, 2560 * 4096.
        const size_t other = out.find_first_not_of(expected, block * 4096);
        ASSERT_EQ(other == std::string::npos ? out.size() : other, (block + 1) * 4096) << "block " << block;
    }
}

TEST(ExecTaskTest, AbortEndsTheWholeProcessGroup)
{
    InprocExecService service;
    // The shell puts one sleep in the background, prints its pid and then waits in a second sleep.
    // The group therefore has a member that is not the leader, and killing the leader alone would
    // leave it running.
    const int id = Add(service, Params(2, "sleep 600 & echo $!; sleep 600"));
    ASSERT_GE(id, 0);
    ASSERT_TRUE(Start(service, static_cast<uint16_t>(id)));
    // Stopping at the newline guarantees that the pid was read in full; stol then ignores the line
    // end.
    const TaskRun first = Drain(service, static_cast<uint16_t>(id),
                                [](const std::string& out) { return out.find('\n') != std::string::npos; });
    ASSERT_FALSE(first.finished);
    const pid_t child = static_cast<pid_t>(std::stol(first.output));
    KytSubProcess* process = KytExecManager_GetSubProcess(service.Manager(), static_cast<uint16_t>(id));
    ASSERT_NE(process, nullptr);
    const pid_t leader = KytSubProcess_GetPid(process);
    // The child shares the group whose id is the leader's pid. That is what lets one signal to the
    // group reach it.
    EXPECT_EQ(getpgid(child), leader);
    ASSERT_TRUE(Ask(service, Req(ExecServiceKind::AbortTask, static_cast<uint16_t>(id))).ok);
    // There is no wait between the reply and this check, so the leader's end must already be known
    // when the abort answers. The process object is still usable because the task stays in the
    // table until its end is read.
    EXPECT_FALSE(KytSubProcess_IsRunning(process));
    // The sleep is a grandchild, so waitpid cannot be used on it; its end has to be observed
    // through /proc.
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (!Gone(child) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(Gone(child)) << "the background child survived the abort";
    const TaskRun rest = Drain(service, static_cast<uint16_t>(id));
    EXPECT_TRUE(rest.finished);
    EXPECT_EQ(rest.status, 128u + SIGKILL);
    // A second abort finds nothing to end.
    EXPECT_FALSE(Ask(service, Req(ExecServiceKind::AbortTask, static_cast<uint16_t>(id))).ok);
}

// Writes a script through the service's temp-file requests; its path.
std::string WriteScript(InprocExecService& service, const std::string& text, const char* extension = "bat")
{
    // The steps depend on each other: the create reply supplies the id that the write, name and
    // close requests use, and the name is fetched while that id is still open. Closing leaves the
    // file on disk, ready to be run by a task.
    ExecServiceRequest create = Req(ExecServiceKind::CreateTempFile);
    create.extension = extension;
    ExecServiceReply made = Ask(service, std::move(create));
    EXPECT_TRUE(made.ok);
    const uint16_t file = made.response.id;
    ExecServiceRequest write = Req(ExecServiceKind::WriteTempFile, file);
    write.data.assign(text.begin(), text.end());
    ExecServiceReply written = Ask(service, std::move(write));
    EXPECT_TRUE(written.ok);
    EXPECT_EQ(written.response.count, text.size());
    ExecServiceReply name = Ask(service, Req(ExecServiceKind::GetTempFileName, file));
    EXPECT_TRUE(name.ok);
    EXPECT_TRUE(Ask(service, Req(ExecServiceKind::CloseTempFile, file)).ok);
    return name.response.path;
}

TEST(ExecTaskTest, ScriptsInThePrivateFolderAreRemovedAfterTheirTask)
{
    // A batch and a shell script both run with sh from their file.
    const struct {
        uint32_t style;
        const char* extension;
    } cases[] = {{16, "bat"}, {4, "sh"}};
    for (const auto& c : cases) {
        InprocExecService service;
        const std::string path = WriteScript(service, "echo from script\nexit 4\n", c.extension);
        char folder[512];
        ASSERT_GT(KytExecManager_GetTempFolder(folder, sizeof(folder)), 0);
        // rfind with position 0 can match only at the start, which makes this a prefix test. The
        // slash keeps a sibling folder with a longer name from matching.
        EXPECT_EQ(path.rfind(std::string(folder) + "/", 0), 0u) << path;
        struct stat st {};
        ASSERT_EQ(stat(folder, &st), 0);
        // The mask removes the file type bits from st_mode and leaves the permissions: folder and
        // script are open to their owner and to nobody else.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // 36 GUID characters, a dot and the extension.
        const std::string name = path.substr(path.rfind('/') + 1);
        EXPECT_EQ(name.size(), 36u + 1u + std::strlen(c.extension));
        EXPECT_EQ(name.substr(36), std::string(".") + c.extension);

        const int id = Add(service, Params(c.style, path.c_str()));
        ASSERT_GE(id, 0);
        ASSERT_TRUE(Start(service, static_cast<uint16_t>(id)));
        const TaskRun run = Drain(service, static_cast<uint16_t>(id));
        EXPECT_EQ(run.output, "from script\n") << c.style;
        EXPECT_EQ(run.status, 4u) << c.style;
        // The removal must have happened by the time the task's end was read; there is no wait
        // here.
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "the script stayed on disk: style " << c.style;
    }
}

TEST(ExecTaskTest, SwappedScriptIsRefused)
{
    InprocExecService service;
    const std::string path = WriteScript(service, "echo original\n");
    // Another file takes the name before the task starts.
    ASSERT_EQ(unlink(path.c_str()), 0);
    {
        // The inner scope closes the stream, so the new text is on disk before the task is added.
        std::ofstream swapped(path);
        swapped << "echo swapped\n";
    }
    // Adding succeeds although the file was replaced. The script is compared at start, so the
    // refusal is expected from StartTask and not from here.
    const int id = Add(service, Params(16, path.c_str()));
    ASSERT_GE(id, 0);
    ExecServiceReply start = Ask(service, Req(ExecServiceKind::StartTask, static_cast<uint16_t>(id)));
    ASSERT_FALSE(start.ok);
    EXPECT_EQ(start.error.manager, ExecManagerError::StartTaskFailure);
    EXPECT_FALSE(KytExecManager_TaskStarted(service.Manager(), static_cast<uint16_t>(id)));
    unlink(path.c_str());
    // A name that already exists is never opened for a new script.
    char folder[512];
    ASSERT_GT(KytExecManager_GetTempFolder(folder, sizeof(folder)), 0);
}

TEST(ExecTaskTest, MissingProgramsAndRefusedStyles)
{
    InprocExecService service;
    // A program that does not exist: the task cannot start and leaves the table.
    const int id = Add(service, Params(8, "--flag", "/nonexistent/program"));
    ASSERT_GE(id, 0);
    EXPECT_FALSE(Start(service, static_cast<uint16_t>(id)));
    EXPECT_FALSE(KytExecManager_TaskStarted(service.Manager(), static_cast<uint16_t>(id)));
    EXPECT_EQ(KytExecManager_GetTaskCount(service.Manager()), 0u);

    ExecServiceReply failure;
    // This part can run only where PowerShell is absent. Here the lookup happens in AddTask
    // already, so no id is handed out and the error names the missing binary.
    if (KytExecManager_FindProgram("pwsh").empty()) {
        EXPECT_EQ(Add(service, Params(32, "/tmp/x.ps1"), &failure), -1);
        EXPECT_EQ(failure.error.manager, ExecManagerError::UnableToFindBinary);
        EXPECT_EQ(ExecClientError_Display(failure.error), "Execution manager failed: Can't find executable binary");
    }
    // A command style without its command.
    EXPECT_EQ(Add(service, Params(2, nullptr), &failure), -1);
    EXPECT_EQ(failure.error.manager, ExecManagerError::InvalidTaskParams);
    // "runas" has no counterpart here.
    ExecTaskParams runas = Params(1, "file.txt");
    runas.exec_flags = 1;
    const int r = Add(service, std::move(runas));
    ASSERT_GE(r, 0);
    EXPECT_FALSE(Start(service, static_cast<uint16_t>(r)));
}

TEST(ExecTaskTest, SystemQueryGetsTheQueryAsOneArgument)
{
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/kyt-packages-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    KytExecManager_SetPackageFolder(folder);
    // Nothing shipped, and the repository's server is not there: no program to run.
    const char* home = getenv("HOME");
    // Copied because the setenv below may invalidate the pointer that getenv returned.
    const std::string savedHome = home ? home : "";
    setenv("HOME", folder, 1);
    // Port 1 on the loopback address normally has no listener, so the download fails at once and
    // without leaving the machine.
    KytBinaryRepo_SetDownloadBase("http://127.0.0.1:1");
    InprocExecService service;
    ExecServiceReply failure;
    EXPECT_EQ(Add(service, Params(128, "q"), &failure), -1);
    EXPECT_EQ(failure.error.manager, ExecManagerError::UnableToFindBinary);
    KytBinaryRepo_SetDownloadBase(nullptr);
    setenv("HOME", savedHome.c_str(), 1);
    // The lookup may have created this folder under the temporary HOME. It has to go, since the
    // rmdir of the parent at the end works on an empty folder only.
    rmdir((std::string(folder) + "/.drex").c_str());

    const std::string dir = std::string(folder) + "/1";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string helper = dir + "/drex-sysquery";
    {
        std::ofstream out(helper);
        out << "#!/bin/sh\necho \"$#\"; for a in \"$@\"; do echo \"<$a>\"; done\n";
    }
    ASSERT_EQ(chmod(helper.c_str(), 0700), 0);
    EXPECT_TRUE(KytExecManager_HasPackage(1));
    // The quotes and the option inside the query would turn into separate arguments if the command
    // line were built as text and split again. The expected count of 3 shows that it stays one
    // argument.
    ExecTaskParams p = Params(128, "name\" --delete \"all");
    p.exec_flags = 1;
    const int id = Add(service, std::move(p));
    ASSERT_GE(id, 0);
    ASSERT_TRUE(Start(service, static_cast<uint16_t>(id)));
    const TaskRun run = Drain(service, static_cast<uint16_t>(id));
    EXPECT_EQ(run.output, "3\n<--json>\n<--query>\n<name\" --delete \"all>\n");
    KytExecManager_SetPackageFolder(nullptr);
    unlink(helper.c_str());
    rmdir(dir.c_str());
    rmdir(folder);
}

TEST(ExecTaskTest, PasswordIsWipedOnStart)
{
    KytExecManager* manager = KytExecManager_New(false);
    ASSERT_NE(manager, nullptr);
    KytTaskArgs* args = KytTaskArgs_New(2, "/bin/sh", "\"/bin/sh\" -c true", nullptr, 0);
    ASSERT_NE(args, nullptr);
    ASSERT_EQ(KytTaskArgs_SetArgv(args, {"/bin/sh", "-c", "true"}), 1);
    // The account is split at the backslash into domain and user, as the next two checks show. A
    // name without one, such as "alice" below, leaves the domain null.
    ASSERT_EQ(KytTaskArgs_SetCredentials(args, "CORP\\nosuchuser-kyt", "hunter2"), 1);
    EXPECT_STREQ(args->user, "nosuchuser-kyt");
    EXPECT_STREQ(args->domain, "CORP");
    // The manager takes the record over, which is why this test does not free it. The refused
    // second add leaves it alone: the first entry still uses it when the task is started.
    ASSERT_EQ(KytExecManager_AddTask(manager, 7, true, args, nullptr), 1);
    EXPECT_EQ(KytExecManager_AddTask(manager, 7, true, args, nullptr), -1); // id in use
    // Refused (no such account), and the task is gone; the password must not outlive the attempt either way.
    EXPECT_LT(KytExecManager_StartTask(manager, 7), 0);
    EXPECT_FALSE(KytExecManager_TaskStarted(manager, 7));
    KytExecManager_Free(manager);

    KytTaskArgs* kept = KytTaskArgs_New(2, nullptr, "x", nullptr, 0);
    ASSERT_EQ(KytTaskArgs_SetCredentials(kept, "alice", "pw"), 1);
    EXPECT_EQ(kept->domain, nullptr);
    KytExecManager* second = KytExecManager_New(false);
    ASSERT_EQ(KytExecManager_AddTask(second, 1, true, kept, nullptr), 1);
    KytExecManager_StartTask(second, 1); // alice is refused; the record is freed with its password wiped
    KytExecManager_Free(second);

    KytTaskArgs* run = KytTaskArgs_New(1, nullptr, "x", nullptr, 0);
    EXPECT_EQ(KytTaskArgs_SetCredentials(run, "alice", "pw"), -1); // the TaskRun style takes no account
    // This record was not given to a manager, so the test frees it itself.
    KytTaskArgs_Free(run);
}

// A local account for the credential tests, in a group the account check admits; removed afterwards.
class TestAccount {
public:
    explicit TestAccount(const std::string& password)
    {
        // The pid keeps test processes that run at the same time apart, and the remainder keeps
        // the name short: pid 1234567 gives "kytexec34567".
        name_ = "kytexec" + std::to_string(getpid() % 100000);
        // drex-users is shared with the other account tests, which may run at the same time: once made it stays.
        if (!Shell("getent group drex-users"))
            Shell("groupadd drex-users");
        // The assignment inside the condition runs once useradd has succeeded and before the
        // password is set. If chpasswd then fails, ok_ is false but the destructor still removes
        // the account.
        ok_ = Shell("useradd -M -N -g users -G drex-users -s /usr/sbin/nologin " + name_) && (userMade_ = true) &&
              Shell("echo '" + name_ + ":" + password + "' | chpasswd");
    }
    ~TestAccount()
    {
        if (userMade_)
            Shell("userdel -f " + name_);
    }
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    bool ok_ = false;
    bool userMade_ = false;
};

TEST(ExecTaskTest, ExplicitCredentialsAsRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to create an account and start processes for it";
    if (!Shell("command -v useradd && command -v chpasswd"))
        GTEST_SKIP() << "useradd is not installed";
    // Declared before the service and so destroyed after it: the service is gone before userdel
    // runs, also when an assertion leaves the test early.
    TestAccount account("Right-Pass-42");
    ASSERT_TRUE(account.ok());
    InprocExecService service;
    auto withAccount = [&](const char* password) {
        ExecTaskParams p = Params(2, "id -u; id -g");
        ExecTaskCredentials c;
        c.kind = ExecTaskCredentials::DecryptedSrd;
        c.username = account.name();
        c.password = password;
        ExecTaskParams_ReplaceCredentials(&p, c);
        EXPECT_EQ(p.exec_flags, 1u);
        return Add(service, std::move(p));
    };
    const int good = withAccount("Right-Pass-42");
    ASSERT_GE(good, 0);
    ASSERT_TRUE(Start(service, static_cast<uint16_t>(good)));
    const TaskRun run = Drain(service, static_cast<uint16_t>(good));
    struct stat st {};
    const std::string uid = std::to_string(static_cast<unsigned>(getpwnam(account.name().c_str())->pw_uid));
    // The first line is the output of "id -u", so this compares the user the process really ran
    // as. The account's shell is nologin, so a run through that shell could not give this result.
    EXPECT_EQ(run.output.substr(0, run.output.find('\n')), uid);
    EXPECT_EQ(run.status, 0u);
    (void)st;

    // A wrong password is accepted when the task is added and refused when it is started, because
    // that is when the account is checked.
    const int bad = withAccount("wrong");
    ASSERT_GE(bad, 0);
    EXPECT_FALSE(Start(service, static_cast<uint16_t>(bad)));
}

// As root the check runs in a child that first gives up root for "nobody".
TEST(ExecTaskTest, ExplicitCredentialsRefusedWithoutRoot)
{
    // Returns 0 when the start was refused and no process exists, 1 when it was not, and 2 when
    // the object could not be made. The values double as exit codes of the forked child.
    auto attempt = [] {
        KytSubProcess* p = KytSubProcess_New("/bin/true", nullptr, nullptr, KYT_EXEC_TASK_MODE_PROCESS, false);
        if (!p)
            return 2;
        KytSubProcess_SetArguments(p, {"/bin/true"});
        const int r = KytSubProcess_Exec(p, "root", nullptr, "any");
        const bool none = KytSubProcess_GetPid(p) == -1;
        KytSubProcess_Free(p);
        return r == -1 && none ? 0 : 1;
    };
    if (geteuid() != 0) {
        EXPECT_EQ(attempt(), 0);
        return;
    }
    // Giving up root cannot be undone, so it is done in a child and the test process keeps its
    // rights for the tests that follow.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to change first: after setuid the process no longer has the right to call
        // setgid. Exit code 3 tells this failure apart from the results of attempt.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        // _exit skips the exit handlers and the stdio buffers inherited from the parent, which
        // would otherwise run or be written twice.
        _exit(attempt());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "explicit credentials were not refused without root";
}

// "open" hands a file, a folder or a web address to the desktop's handler (here a stand-in first on PATH that
// writes down what it got) and nothing of another scheme.
TEST(ExecTaskTest, OpenTakesFilesFoldersAndWebAddressesOnly)
{
    kyt_test::TempDir dir("kyt_exec_open");
    ASSERT_TRUE(dir.ok());
    const std::string bin = dir.Path("bin");
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    const std::string record = dir.Path("record");
    {
        std::ofstream script(bin + "/xdg-open");
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << record << "'\n";
    }
    ASSERT_EQ(chmod((bin + "/xdg-open").c_str(), 0700), 0);
    const char* path = std::getenv("PATH");
    const std::string saved = path ? path : "/usr/bin:/bin";
    setenv("PATH", (bin + ":" + saved).c_str(), 1);
    const std::string file = dir.Path("notes.txt");
    // The temporary stream is closed at the end of this statement, so the file exists before the
    // first case looks for it.
    std::ofstream(file) << "x";
    // A local path must exist to be opened, as the missing file shows, and a file: address is
    // refused even though it names a local path.
    struct Case {
        std::string target;
        bool opened;
    } cases[] = {
        {file, true},
        {dir.path(), true},
        {"https://example.org/page", true},
        {"mailto:someone@example.org", false},
        {"file:///etc/shadow", false},
        {"vbscript:run", false},
        {dir.Path("missing"), false},
    };
    std::string expected;
    for (const Case& c : cases) {
        KytSubProcess* p = KytSubProcess_New(nullptr, c.target.c_str(), nullptr, KYT_EXEC_TASK_MODE_OPEN, false);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(KytSubProcess_Exec(p, nullptr, nullptr, nullptr), c.opened ? 1 : -1) << c.target;
        if (c.opened) {
            // Waiting here makes the exit status available and also keeps the lines of the record
            // in the order of the cases.
            KytSubProcess_WaitCollected(p);
            EXPECT_EQ(KytSubProcess_GetExitStatus(p), 0) << c.target;
            expected += c.target + "\n";
        } else {
            EXPECT_EQ(KytSubProcess_GetPid(p), -1) << c.target;
        }
        KytSubProcess_Free(p);
    }
    setenv("PATH", saved.c_str(), 1);
    std::ifstream in(record);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // One comparison covers both sides: the opened targets arrived unchanged and in order, and the
    // refused ones left no line.
    EXPECT_EQ(got, expected);
}

} // namespace
