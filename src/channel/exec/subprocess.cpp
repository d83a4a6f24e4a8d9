#include "channel/exec/subprocess.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <new>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "auth/platforms.h"
#include "utils/event.h"
#include "utils/log.h"

namespace {
constexpr const char* TAG = "KytSubProcess";
constexpr auto POLL = std::chrono::milliseconds(20);
} // namespace

struct KytSubProcess {
    std::string executable;
    std::string commandLine;
    std::string workingDirectory;
    std::vector<std::string> argv;
    uint32_t mode = 0;
    bool sessionUserMode = false;
    pid_t pid = -1;
    int outFd = -1;
    bool outEnded = false;
    std::thread collector;
    std::mutex lock;
    std::condition_variable changed;
    bool stop = false;
    bool collectedDone = false; // the collector has finished with the record
    std::atomic<bool> exited{false};
    std::atomic<int32_t> status{-1};
    KytSubProcessExitFn onExit = nullptr;
    void* onExitContext = nullptr;
};

namespace {

std::string Text(const char* text)
{
    return text ? std::string(text) : std::string();
}

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// The target account of explicit credentials, or refusal. Only root may start a process for another account, and
// only after the password has passed the account check.
bool ResolveAccount(const char* user, const char* domain, const char* password, Account* account)
{
    if (geteuid() != 0) {
        KYT_LOG_E(TAG, "CreateProcessWithLogon not supported when not running as root");
        return false;
    }
    std::string name = Text(user);
    if (domain && *domain && strcmp(domain, ".") != 0)
        name = std::string(domain) + "\\" + name;
    if (KytPlatforms_AuthenticateUser(nullptr, name.c_str(), password ? password : "", nullptr) != 0) {
        KYT_LOG_E(TAG, "CreateProcessWithLogon failed (%d)", 1326);
        return false;
    }
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwnam_r(user, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) {
        KYT_LOG_E(TAG, "CreateProcessWithLogon failed (%d)", 1326);
        return false;
    }
    account->uid = pw.pw_uid;
    account->gid = pw.pw_gid;
    int count = 64;
    account->groups.resize(static_cast<size_t>(count));
    if (getgrouplist(pw.pw_name, pw.pw_gid, account->groups.data(), &count) < 0) {
        account->groups.resize(static_cast<size_t>(count));
        if (getgrouplist(pw.pw_name, pw.pw_gid, account->groups.data(), &count) < 0)
            return false;
    }
    account->groups.resize(static_cast<size_t>(count));
    return true;
}

void KytSubProcess_Thread(KytSubProcess* p)
{
    KytSetThreadName("KytSubProcess");
    for (;;) {
        int raw = 0;
        const pid_t r = waitpid(p->pid, &raw, WNOHANG);
        if (r == p->pid || (r < 0 && errno == ECHILD)) {
            int32_t status = -1;
            if (r == p->pid) {
                if (WIFEXITED(raw))
                    status = WEXITSTATUS(raw);
                else if (WIFSIGNALED(raw))
                    status = KYT_SUBPROCESS_SIGNAL_BASE + WTERMSIG(raw);
            }
            p->status = status;
            p->exited = true;
            if (p->onExit)
                p->onExit(p, p->onExitContext);
            break;
        }
        std::unique_lock<std::mutex> guard(p->lock);
        if (p->stop) {
            KYT_LOG_W(TAG, "abandoning uncollected process");
            break;
        }
        p->changed.wait_for(guard, POLL, [p] { return p->stop; });
    }
    std::lock_guard<std::mutex> guard(p->lock);
    p->collectedDone = true;
    p->changed.notify_all();
}

[[noreturn]] void ChildFail(int errorPipe)
{
    const int error = errno;
    ssize_t ignored = write(errorPipe, &error, sizeof(error));
    (void)ignored;
    _exit(127);
}

int Spawn(KytSubProcess* p, const Account* account)
{
    std::vector<std::string> args = p->argv;
    if (p->mode == KYT_EXEC_TASK_MODE_OPEN)
        args = {"xdg-open", p->commandLine};
    else if (args.empty())
        args = {p->executable};
    if (args.empty() || args[0].empty())
        return -1;
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const bool capture = p->mode == KYT_EXEC_TASK_MODE_PROCESS;
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if ((capture && pipe2(out, O_CLOEXEC) != 0) || pipe2(err, O_CLOEXEC) != 0) {
        KYT_LOG_E(TAG, "CreateProcess failed (%d)", errno);
        for (int fd : {out[0], out[1]})
            if (fd >= 0)
                close(fd);
        return -1;
    }
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    const char* directory = p->workingDirectory.empty() ? nullptr : p->workingDirectory.c_str();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        setpgid(0, 0);
        if (devNull < 0 || dup2(devNull, 0) < 0)
            ChildFail(err[1]);
        const int output = capture ? out[1] : devNull;
        if (dup2(output, 1) < 0 || dup2(output, 2) < 0)
            ChildFail(err[1]);
        if (account) {
            if (setgroups(account->groups.size(), account->groups.data()) != 0 || setgid(account->gid) != 0 ||
                setuid(account->uid) != 0)
                ChildFail(err[1]);
        }
        // After the change of account: a change of credentials clears the parent-death signal.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        if (directory && chdir(directory) != 0)
            ChildFail(err[1]);
        execvp(argv[0], argv.data());
        ChildFail(err[1]);
    }
    if (devNull >= 0)
        close(devNull);
    close(err[1]);
    if (capture)
        close(out[1]);
    if (pid < 0) {
        KYT_LOG_E(TAG, "CreateProcess failed (%d)", errno);
        close(err[0]);
        if (capture)
            close(out[0]);
        return -1;
    }
    setpgid(pid, pid); // both sides set it so that Terminate never races the child
    int childError = 0;
    ssize_t n;
    do {
        n = read(err[0], &childError, sizeof(childError));
    } while (n < 0 && errno == EINTR);
    close(err[0]);
    if (n > 0) {
        KYT_LOG_E(TAG, "CreateProcess failed (%d)", childError);
        waitpid(pid, nullptr, 0);
        if (capture)
            close(out[0]);
        return -1;
    }
    if (capture) {
        fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
        p->outFd = out[0];
    }
    p->pid = pid;
    return 1;
}

} // namespace

KytSubProcess* KytSubProcess_New(const char* executable, const char* commandLine, const char* workingDirectory,
                                 uint32_t mode, bool sessionUserMode)
{
    auto* p = new (std::nothrow) KytSubProcess();
    if (!p)
        return nullptr;
    try {
        p->executable = Text(executable);
        p->commandLine = Text(commandLine);
        p->workingDirectory = Text(workingDirectory);
    } catch (...) {
        delete p;
        return nullptr;
    }
    p->mode = mode;
    p->sessionUserMode = sessionUserMode;
    return p;
}

void KytSubProcess_SetArguments(KytSubProcess* p, const std::vector<std::string>& argv)
{
    if (p)
        p->argv = argv;
}

bool KytSubProcess_RegisterCallback(KytSubProcess* p, const char* name, KytSubProcessExitFn function, void* context)
{
    if (!p || !name || strcmp(name, "OnExit") != 0 || p->pid >= 0)
        return false;
    p->onExit = function;
    p->onExitContext = context;
    return true;
}

namespace {

// "open" through xdg-open; "runas" has no counterpart here.
int KytSubProcess_ExecShell(KytSubProcess* p)
{
    if (p->mode == KYT_EXEC_TASK_MODE_RUNAS) {
        KYT_LOG_E(TAG, "ShellExecuteEx failed (%d)", 50);
        return -1;
    }
    return Spawn(p, nullptr);
}

int KytSubProcess_ExecProcess(KytSubProcess* p, const char* user, const char* domain, const char* password)
{
    Account account;
    bool other = false;
    if (user && *user) {
        struct passwd pw {};
        struct passwd* self = nullptr;
        std::vector<char> buffer(16384);
        const bool isSelf = getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &self) == 0 && self &&
                            strcmp(self->pw_name, user) == 0 && geteuid() != 0;
        if (!isSelf) {
            if (!ResolveAccount(user, domain, password, &account))
                return -1;
            other = true;
        } else if (KytPlatforms_AuthenticateUser(nullptr, user, password ? password : "", nullptr) != 0) {
            KYT_LOG_E(TAG, "CreateProcessWithLogon failed (%d)", 1326);
            return -1;
        }
    }
    return Spawn(p, other ? &account : nullptr);
}

int KytSubProcess_TerminateProcess(KytSubProcess* p)
{
    if (kill(p->pid, SIGKILL) != 0) {
        KYT_LOG_W(TAG, "TerminateProcess failed (%d)", errno);
        return -1;
    }
    return 1;
}

// The whole process group, as a job would end.
int KytSubProcess_TerminateJobObject(KytSubProcess* p)
{
    if (kill(-p->pid, SIGKILL) != 0) {
        KYT_LOG_W(TAG, "TerminateJobObject failed (error %d)", errno);
        return -1;
    }
    return 1;
}

} // namespace

int KytSubProcess_Exec(KytSubProcess* p, const char* user, const char* domain, const char* password)
{
    if (!p || p->pid >= 0)
        return -1;
    const int started = p->mode == KYT_EXEC_TASK_MODE_PROCESS ? KytSubProcess_ExecProcess(p, user, domain, password)
                                                              : KytSubProcess_ExecShell(p);
    if (started != 1)
        return -1;
    try {
        p->collector = std::thread(KytSubProcess_Thread, p);
    } catch (...) {
        KYT_LOG_W(TAG, "failed to start subprocess thread");
        kill(-p->pid, SIGKILL);
        waitpid(p->pid, nullptr, 0);
        p->exited = true;
        return -1;
    }
    return 1;
}

int KytSubProcess_ReadOutput(KytSubProcess* p, uint8_t* buffer, size_t size)
{
    if (!p || (p->outFd < 0 && !p->outEnded) || !buffer)
        return -1;
    if (p->outEnded || size == 0)
        return 0;
    ssize_t n;
    do {
        n = read(p->outFd, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n > 0)
        return static_cast<int>(n);
    if (n == 0) {
        // Every writer has gone: the output is complete.
        close(p->outFd);
        p->outFd = -1;
        p->outEnded = true;
    }
    return 0;
}

bool KytSubProcess_IsRunning(KytSubProcess* p)
{
    return p && !p->exited.load();
}

void KytSubProcess_WaitCollected(KytSubProcess* p)
{
    if (!p || p->pid < 0)
        return;
    std::unique_lock<std::mutex> guard(p->lock);
    p->changed.wait(guard, [p] { return p->collectedDone || p->stop; });
}

int32_t KytSubProcess_GetExitStatus(KytSubProcess* p)
{
    if (!p || !p->exited.load())
        return -1;
    return p->status.load();
}

int32_t KytSubProcess_GetPid(KytSubProcess* p)
{
    return p ? p->pid : -1;
}

int KytSubProcess_Terminate(KytSubProcess* p)
{
    if (!p || p->pid < 0 || p->exited.load())
        return -1;
    return p->mode == KYT_EXEC_TASK_MODE_PROCESS ? KytSubProcess_TerminateJobObject(p)
                                                 : KytSubProcess_TerminateProcess(p);
}

void KytSubProcess_Free(KytSubProcess* p)
{
    if (!p)
        return;
    if (p->pid >= 0 && p->mode == KYT_EXEC_TASK_MODE_PROCESS && !p->exited.load())
        kill(-p->pid, SIGKILL); // the group ends with its record
    if (p->collector.joinable()) {
        {
            std::lock_guard<std::mutex> guard(p->lock);
            if (!p->exited.load())
                p->stop = true;
            p->changed.notify_all();
        }
        p->collector.join();
    }
    if (p->pid >= 0 && !p->exited.load())
        waitpid(p->pid, nullptr, p->mode == KYT_EXEC_TASK_MODE_PROCESS ? 0 : WNOHANG);
    if (p->outFd >= 0)
        close(p->outFd);
    delete p;
}
