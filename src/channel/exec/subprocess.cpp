/*
 * Starts one program per record and follows it until it ends. Exec picks process creation or the
 * desktop handler by mode, stores the pid and then starts a collector thread, which polls for the
 * end, publishes the exit status, runs the exit callback and wakes waiters. The owner can
 * meanwhile read the pipe, ask for the state or terminate the process. Arguments and the callback
 * have to be set before Exec, and Free comes last because it joins the collector.
 */
#include "channel/exec/subprocess.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/x11/nt.h"
#include "utils/event.h"
#include "utils/log.h"

namespace {
constexpr const char* TAG = "KytSubProcess";
// Pause between two looks at the child, so an exit can be noticed about 20 ms late; a stop request
// cuts the pause short.
constexpr auto POLL = std::chrono::milliseconds(20);
} // namespace

struct KytSubProcess {
    std::string executable;
    std::string commandLine;
    std::string workingDirectory;
    std::vector<std::string> argv;
    uint32_t mode = 0;
    bool sessionUserMode = false;
    // Stays -1 until a start succeeds and is not reset afterwards, so a record runs at most one
    // process.
    pid_t pid = -1;
    int outFd = -1;
    // Tells a pipe read to its end, where reads give 0, from a pipe that was not opened, where
    // they give -1. The lock covers neither this nor outFd, so one thread at a time should read.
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

void KytSubProcess_Thread(KytSubProcess* p)
{
    KytSetThreadName("KytSubProcess");
    for (;;) {
        int raw = 0;
        // WNOHANG keeps the thread from blocking in the kernel, so it can still see stop. A result
        // of 0 means the child is running; ECHILD means there is no child left to collect, and the
        // status stays -1.
        const pid_t r = waitpid(p->pid, &raw, WNOHANG);
        if (r == p->pid || (r < 0 && errno == ECHILD)) {
            int32_t status = -1;
            if (r == p->pid) {
                if (WIFEXITED(raw))
                    status = WEXITSTATUS(raw);
                else if (WIFSIGNALED(raw))
                    status = KYT_SUBPROCESS_SIGNAL_BASE + WTERMSIG(raw);
            }
            // The status goes first: GetExitStatus reads it only after seeing exited, so it cannot
            // pick up the initial value by mistake.
            p->status = status;
            p->exited = true;
            // Called without the lock and before collectedDone is set. The callback may query the
            // record but must not call WaitCollected or Free, which would wait for this very
            // thread.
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

// Starts the process: captured output and /dev/null as input, in a process group of its own that ends with this
// program; with a user, as that account once its password has passed the account check.
int Spawn(KytSubProcess* p, const char* user, const char* domain, const char* password)
{
    std::vector<std::string> args = p->argv;
    if (args.empty())
        args = {p->executable};
    if (args.empty() || args[0].empty())
        return -1;
    // These pointers lead into args, so args must stay unchanged until the process has been
    // created.
    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    int out[2] = {-1, -1};
    // Close-on-exec keeps both ends out of other programs started meanwhile; a stray copy of the
    // write end would hold back the end of the output.
    if (pipe2(out, O_CLOEXEC) != 0) {
        KYT_LOG_E(TAG, "CreateProcess failed (%d)", errno);
        return -1;
    }
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) {
        KYT_LOG_E(TAG, "CreateProcess failed (%d)", errno);
        close(out[0]);
        close(out[1]);
        return -1;
    }
    KytNtStartupInfo startup;
    startup.stdInput = devNull;
    startup.stdOutput = out[1];
    startup.stdError = out[1];
    const char* directory = p->workingDirectory.empty() ? nullptr : p->workingDirectory.c_str();
    const uint32_t flags = KYT_NT_CREATE_NEW_PROCESS_GROUP | KYT_NT_CREATE_KILL_ON_PARENT_EXIT;
    KytNtProcessInformation info;
    int started = 0;
    if (user && *user) {
        const char* logonDomain = domain && *domain ? domain : ".";
        started = KytNt_CreateProcessWithLogon(user, logonDomain, password ? password : "", 0, nullptr, argv.data(),
                                               flags, nullptr, directory, &startup, &info);
        if (!started)
            KYT_LOG_E(TAG, "CreateProcessWithLogon failed (%d)", 1326);
    } else {
        started = KytNt_CreateProcess(nullptr, argv.data(), flags, nullptr, directory, &startup, &info);
        if (!started)
            KYT_LOG_E(TAG, "CreateProcess failed (%d)", errno);
    }
    close(devNull);
    // The parent's own write end has to go, or read would not report the end of the output after
    // the child exits.
    close(out[1]);
    if (!started) {
        close(out[0]);
        return -1;
    }
    // Only the read end becomes non-blocking; the child's writes still block while the pipe is
    // full.
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    p->outFd = out[0];
    p->pid = info.processId;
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
    // Refused once started, because the collector reads both callback fields without the lock.
    if (!p || !name || strcmp(name, "OnExit") != 0 || p->pid >= 0)
        return false;
    p->onExit = function;
    p->onExitContext = context;
    return true;
}

namespace {

// "open" through the desktop's handler (files, folders and web addresses alone); "runas" has no counterpart here.
int KytSubProcess_ExecShell(KytSubProcess* p)
{
    if (p->mode == KYT_EXEC_TASK_MODE_RUNAS) {
        KYT_LOG_E(TAG, "ShellExecuteEx failed (%d)", 50);
        return -1;
    }
    KytNtShellExecuteInfo info;
    info.mask = KYT_NT_SEE_MASK_NOCLOSEPROCESS;
    info.verb = "open";
    info.file = p->commandLine.c_str();
    info.directory = p->workingDirectory.empty() ? nullptr : p->workingDirectory.c_str();
    if (!KytNt_ShellExecuteEx(&info) || info.process <= 0) {
        KYT_LOG_E(TAG, "ShellExecuteEx failed (%d)", static_cast<int>(info.instApp));
        return -1;
    }
    p->pid = info.process;
    return 1;
}

int KytSubProcess_ExecProcess(KytSubProcess* p, const char* user, const char* domain, const char* password)
{
    return Spawn(p, user, domain, password);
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
        // The child is already reaped, so this stops Terminate and Free from signalling a pid that
        // may have been reused. The pid stays set, and another Exec is refused.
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
    // An empty pipe gives EAGAIN and ends here too, as do other read errors.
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
    // Returns after the exit callback has finished, or as soon as Free asks the collector to stop.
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
            // Set under the lock so that the collector cannot miss the wake-up between its check
            // and its wait. If the exit is already known, stop stays false and the collector
            // finishes its callback; otherwise it may leave without running it.
            if (!p->exited.load())
                p->stop = true;
            p->changed.notify_all();
        }
        p->collector.join();
    }
    // Reaps what the collector left. A process-mode child has just been killed, so it can be
    // waited for; a desktop handler was not killed and may run on, so it is only polled once.
    if (p->pid >= 0 && !p->exited.load())
        waitpid(p->pid, nullptr, p->mode == KYT_EXEC_TASK_MODE_PROCESS ? 0 : WNOHANG);
    if (p->outFd >= 0)
        close(p->outFd);
    delete p;
}
