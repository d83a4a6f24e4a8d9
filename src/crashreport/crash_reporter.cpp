/*
 * Keeps a separate handler process at hand to report this process's crashes, and writes dumps of
 * other processes on request. KytCrashReporter_Init prepares the database, spawns the handler on a
 * listening socket, connects to it and installs the signal handlers last;
 * KytCrashReporter_SetHandlerPipe joins a handler that is running already. A signal handler must
 * not take locks, so what it needs sits in the g_ variables, while the settings and the handler's
 * start data sit in one State. A watcher thread replaces an ended handler and publishes its pid
 * and connection through the same g_ variables. The dump command at the end uses none of this
 * state.
 */
#include "crashreport/crash_reporter.h"

#include "crashreport/crash_database.h"
#include "crashreport/crash_dump.h"
#include "crashreport/crash_handler.h"
#include "crashreport/crash_upload.h"
#include "rtc/nng_socket.h"
#include "utils/file.h"
#include "utils/guid.h"
#include "utils/log.h"
#include "utils/version.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr const char* TAG = "KytCrashReporter";
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
// In milliseconds, so one minute; after that OnCrashSignal goes on without the reply.
constexpr int kReplyWaitMs = 60 * 1000; // a bound for the handler's report of a crash
constexpr size_t kAltStackSize = 64 * 1024;
constexpr int kHandlerFd = 3; // where the handler finds the listening socket
// Watch counts from 0 and gives up at 5, so the handler is started again five times and its sixth
// end is final.
constexpr int kMaxRestarts = 5;

// What the signal handler reads: plain atomics, set before the handlers are installed.
std::atomic<int> g_clientFd{-1};
// Named to PR_SET_PTRACER in the signal handler, so it must change together with g_clientFd when
// the handler is replaced.
std::atomic<pid_t> g_handlerPid{0};
// 0 until a thread claims it by compare-exchange, and not reset afterwards: one crash is reported
// per process, and Watch starts no new handler once it is set.
std::atomic<pid_t> g_reporting{0}; // the thread that reports a crash
// Indexed by signal number. An entry that was never filled is all zero, which reads as SIG_DFL.
struct sigaction g_previous[NSIG] = {};

// The one instance behind GetState. A non-empty pipe marks that a handler is set up, by either way
// in, and makes both refuse a second setup.
struct State {
    std::mutex lock;
    std::string pipe;
    bool debug = false;
    // Empty means the default address, chosen by the debug flag when it is needed.
    std::string uploadUrl;
    bool started = false;
    // The running handler, started again when it ends.
    int listenFd = -1;
    std::vector<std::string> handlerArguments;
    // An eventfd that is written once and never read, so it stays readable and every later poll in
    // Watch sees the stop as well. -1 means that no watcher was started.
    int stopFd = -1;
    std::thread watcher;
    // Owned here because sigaltstack records only the address; a buffer local to
    // InstallSignalHandlers would be gone when that returned.
    std::unique_ptr<char[]> altStack;

    // Wakes the watcher out of its poll and joins it, since destroying a joinable std::thread
    // terminates the program. The descriptor is closed only after the join, because the thread
    // polls it until then.
    ~State()
    {
        if (watcher.joinable()) {
            const uint64_t one = 1;
            if (write(stopFd, &one, sizeof(one)) < 0) {
            }
            watcher.join();
        }
        if (stopFd >= 0)
            close(stopFd);
    }
};

State& GetState()
{
    // Built on first use and destroyed at normal process exit, which is when the watcher gets
    // stopped.
    static State state;
    return state;
}

pid_t CurrentThread()
{
    // The kernel's thread id, the kind that tgkill takes and that the crash message carries; a
    // pthread_t would serve for neither.
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Runs on the crashing thread: only async-signal-safe calls.
void OnCrashSignal(int signo, siginfo_t* info, void* /*context*/)
{
    const pid_t self = CurrentThread();
    int idle = 0;
    // Three ways on from here: the first thread to crash finds 0 and reports, another thread that
    // crashes meanwhile is parked for good, and the same thread coming back, from a fault inside
    // the report, skips both and falls through to the end.
    if (g_reporting.compare_exchange_strong(idle, self)) {
        const int fd = g_clientFd.load();
        if (fd >= 0) {
            // Where the kernel restricts ptrace to ancestors, a child such as the handler may
            // attach only if the process has named it. This is done again here so that the grant
            // matches the pid stored now.
            prctl(PR_SET_PTRACER, static_cast<unsigned long>(g_handlerPid.load()), 0, 0, 0);
            KytCrashMessage message{};
            message.magic = KYT_CRASH_MESSAGE_MAGIC;
            message.version = KYT_CRASH_MESSAGE_VERSION;
            message.type = KYT_CRASH_MESSAGE_CRASH;
            message.thread = self;
            message.signal = signo;
            message.code = info ? info->si_code : 0;
            message.address = info ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
            // MSG_NOSIGNAL keeps a handler that has gone from raising SIGPIPE here. When the send
            // fails there is no reply to expect, so the wait is skipped.
            if (send(fd, &message, sizeof(message), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(message))) {
                pollfd wait{fd, POLLIN, 0};
                char reply = 0;
                // The poll also returns when the handler closes its end, so a handler that dies
                // while reporting does not cost the full wait. The reply's value is not looked at;
                // its arrival is enough.
                if (poll(&wait, 1, kReplyWaitMs) > 0 && recv(fd, &reply, 1, 0) < 0) {
                }
            }
        }
    } else if (g_reporting.load() != self) {
        // Another thread reports already; the process ends when it is done.
        for (;;)
            pause();
    }
    // (A fault inside the report itself goes straight on to its default course.)
    // The signal takes its course: the handler that was there before, else the default action.
    const struct sigaction& previous = g_previous[signo];
    // The two handler members may share storage, so SA_SIGINFO has to decide which one is read. An
    // earlier SIG_IGN counts as no handler and becomes SIG_DFL, so that the crash still ends the
    // process.
    if ((previous.sa_flags & SA_SIGINFO) ? previous.sa_sigaction != nullptr
                                         : (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN))
        sigaction(signo, &previous, nullptr);
    else
        signal(signo, SIG_DFL);
    // A signal sent by a process (abort, kill) comes again; a fault repeats when the instruction runs again.
    if (!info || info->si_code <= 0)
        syscall(SYS_tgkill, getpid(), self, signo);
}

// Must run only once per process: a second run would store OnCrashSignal in g_previous as its own
// predecessor, and a repeating fault would then return to it without end. The callers ensure this
// by refusing when the pipe is set, and they fill g_handlerPid and g_clientFd first, because a
// signal may arrive as soon as a handler is in place.
void InstallSignalHandlers(State& state)
{
    state.altStack.reset(new (std::nothrow) char[kAltStackSize]);
    // Lets the handler run even when the calling thread has used up its own stack. Without the
    // memory the handlers are installed all the same and run on the ordinary stack.
    if (state.altStack) {
        stack_t stack{};
        stack.ss_sp = state.altStack.get();
        stack.ss_size = kAltStackSize;
        sigaltstack(&stack, nullptr);
    }
    for (int signo : kCrashSignals) {
        struct sigaction action {};
        action.sa_sigaction = OnCrashSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(signo, &action, &g_previous[signo]);
    }
}

// For the messages that carry no crash data: the thread, signal and address fields stay zero.
// Answers 1 only when the whole packet was taken.
int SendMessage(int fd, uint16_t type)
{
    KytCrashMessage message{};
    message.magic = KYT_CRASH_MESSAGE_MAGIC;
    message.version = KYT_CRASH_MESSAGE_VERSION;
    message.type = type;
    return send(fd, &message, sizeof(message), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(message)) ? 1 : -1;
}

// A registered connection to the handler's socket; -1 when it cannot be made.
int ConnectTo(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path has to leave room for its terminating zero, which the copy below takes along with
    // size() + 1; a path as long as sun_path is refused, not cut.
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Registration belongs to connecting: a descriptor is returned only if the REGISTER message
    // went out too, so callers can use it for crash and upload messages straight away.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        SendMessage(fd, KYT_CRASH_MESSAGE_REGISTER) != 1) {
        close(fd);
        return -1;
    }
    return fd;
}

int Listen(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // A socket file left under this name would make bind fail, even with nobody listening on it.
    unlink(path.c_str());
    // The mode is narrowed between bind and listen, since a connection is refused until listen; no
    // other account can slip in before the file is 0600.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || chmod(path.c_str(), 0600) != 0 ||
        listen(fd, 16) != 0) {
        close(fd);
        unlink(path.c_str());
        return -1;
    }
    return fd;
}

// Starts the handler with the listening socket as descriptor 3; its pid, or -1.
pid_t Spawn(const std::vector<std::string>& arguments, int listenFd)
{
    // Holds pointers into the argument strings, not copies, so the vector passed in must stay
    // unchanged until posix_spawn has returned.
    std::vector<char*> argv;
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The listening socket is close-on-exec; the copy made in the child is not, so descriptor 3 is
    // what survives into the handler program.
    posix_spawn_file_actions_adddup2(&actions, listenFd, kHandlerFd);
    // The handler starts with no signal blocked and the default actions, whatever the starting thread had.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signo : kCrashSignals)
        sigaddset(&defaults, signo);
    // An ignored signal would stay ignored across the exec, unlike a caught one. SIGTERM matters
    // in particular: KytCrashReporter_Init ends a handler it cannot connect to with it and then
    // waits for that process without a limit.
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // A process group of its own: what ends the application's group (its end, a Ctrl+C) leaves the handler to
    // finish its reports; it ends by itself once the application has gone.
    posix_spawnattr_setpgroup(&attributes, 0);
    // An attribute set above takes effect only if its flag is named here.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, and the pid is meaningful only when that is 0.
    // The program path is used as given, with no search through PATH.
    const int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// Starts the handler again whenever it ends while this process runs, and connects anew.
void Watch(State* state, pid_t first)
{
    // Each pass of the loop waits for the end of one handler, the first being the one
    // KytCrashReporter_Init spawned.
    pid_t pid = first;
    for (int restarts = 0; pid > 0; ++restarts) {
        // A pidfd becomes readable when its process ends, so one poll can wait for that and for
        // the stop together. If the kernel offers none, the watch ends here and the handler is not
        // replaced later.
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0)
            return;
        pollfd fds[2] = {{pidfd, POLLIN, 0}, {state->stopFd, POLLIN, 0}};
        int ready = 0;
        while ((ready = poll(fds, 2, -1)) < 0 && errno == EINTR) {
        }
        close(pidfd);
        // The stop is tested first: if the handler ended and the stop came at the same time, no
        // new handler is started in a process that is ending.
        if (ready < 0 || (fds[1].revents & POLLIN))
            return;
        const auto started = std::chrono::steady_clock::now();
        // Collects the ended child so that it does not remain a zombie; WNOHANG keeps the thread
        // from blocking here.
        waitpid(pid, nullptr, WNOHANG);
        // Once a crash is being reported the process is about to end, so a new handler would have
        // nothing to serve.
        if (g_reporting.load() || restarts >= kMaxRestarts)
            return;
        // This process has kept the listening socket open, so it is handed over again with the
        // same arguments. Both fields are read without the lock because KytCrashReporter_Init sets
        // them before it starts this thread.
        pid = Spawn(state->handlerArguments, state->listenFd);
        if (pid <= 0)
            return;
        g_handlerPid = pid;
        // The kernel remembers one permitted tracer per process; this replaces the ended handler's
        // pid.
        prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid), 0, 0, 0);
        std::string path;
        {
            // KytCrashReporter_Init still holds the lock when it starts this thread. Only the copy
            // is made under it, so that connecting does not hold up other callers.
            std::lock_guard<std::mutex> lock(state->lock);
            path = state->pipe;
        }
        const int fd = ConnectTo(path);
        // The new connection is published before the old one is closed. After a failed connect it
        // is -1, on which the signal handler and the upload request both skip their message.
        const int old = g_clientFd.exchange(fd);
        if (old >= 0)
            close(old);
        KYT_LOG_I(TAG, "%s started again (%d)", KYT_CRASH_HANDLER_NAME, static_cast<int>(pid));
        // A handler that ends at once again is not started in a tight loop.
        if (std::chrono::steady_clock::now() - started < std::chrono::seconds(1)) {
            pollfd stop{state->stopFd, POLLIN, 0};
            // Polling the stop descriptor in place of sleeping lets the destructor cut the pause
            // short.
            if (poll(&stop, 1, 1000) > 0)
                return;
        }
    }
}

std::string VersionText()
{
    char text[32];
    std::snprintf(text, sizeof(text), "%u.%u.%u", KytVersion_GetMajor(), KytVersion_GetMinor(), KytVersion_GetPatch());
    return text;
}

// Makes each prefix of the path in turn. For "/a/b" the first prefix is empty and skipped, then
// "/a" and "/a/b" are made. Folders that exist keep their mode; new ones are open to the owner
// only.
bool MakeFolders(const std::string& path)
{
    std::string partial;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        partial = path.substr(0, end);
        if (!partial.empty() && mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        start = end + 1;
    }
    struct stat info {};
    // EEXIST is also what mkdir gives when a plain file has the name, so the end result is checked
    // to be a folder.
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsHttpUrl(const char* url)
{
    // Checks the scheme alone, in lower case; the rest of the address is not examined.
    return std::strncmp(url, "http://", 7) == 0 || std::strncmp(url, "https://", 8) == 0;
}

} // namespace

int KytCrashReporter_Init(const char* handlerFolder, const char* databaseFolder, bool autoUpload)
{
    State& state = GetState();
    char handler[KYT_PATH_MAX_SIZE] = {};
    if (!handlerFolder || !KytPath_Combine(handler, sizeof(handler), handlerFolder, KYT_CRASH_HANDLER_NAME) ||
        access(handler, X_OK) != 0) {
        KYT_LOG_W(TAG, "unable to find %s", KYT_CRASH_HANDLER_NAME);
        return -1;
    }
    if (!databaseFolder || !*databaseFolder || !MakeFolders(databaseFolder)) {
        KYT_LOG_W(TAG, "unable to find %s", databaseFolder ? databaseFolder : "(null)");
        return -1;
    }
    std::lock_guard<std::mutex> lock(state.lock);
    // A pipe set by KytCrashReporter_SetHandlerPipe blocks the start as well. A failed start
    // leaves both fields untouched, so it may be tried again.
    if (state.started || !state.pipe.empty())
        return -1;
    KytCrashDatabase* database = KytCrashDatabase_Open(databaseFolder, true);
    if (!database) {
        KYT_LOG_W(TAG, "unable to access crash database");
        return -1;
    }
    std::string clientId;
    // The client id and the report counts below are only logged; failing to get them, or to store
    // the uploads switch, does not stop the start.
    if (KytCrashDatabase_GetClientId(database, &clientId) == 1)
        KYT_LOG_I(TAG, "the client id is %s", clientId.c_str());
    if (KytCrashDatabase_SetUploadsEnabled(database, autoUpload) != 1)
        KYT_LOG_W(TAG, "couldn't update the auto upload setting");
    std::vector<KytCrashReportRecord> reports;
    if (KytCrashDatabase_List(database, KytCrashReportPending, &reports) == 1)
        KYT_LOG_D(TAG, "%d crash reports pending", static_cast<int>(reports.size()));
    if (KytCrashDatabase_List(database, KytCrashReportCompleted, &reports) == 1) {
        int uploaded = 0;
        for (const KytCrashReportRecord& r : reports)
            uploaded += r.uploaded ? 1 : 0;
        KYT_LOG_D(TAG, "%d of %d completed crash reports have been uploaded", uploaded,
                  static_cast<int>(reports.size()));
    }
    // Released before the handler is spawned on the same folder.
    KytCrashDatabase_Free(database);

    const std::string version = VersionText();
    std::map<std::string, std::string> annotations = {
        {"sentry", "{\"release\":\"DrexKyt-" + version + "\"}"},
        {"ver", version},
    };
    if (state.debug)
        annotations.emplace("prod", "dev"); // never replaces one that is there
    // The same choice as in KytCrashReporter_GetUploadUrl; the two must stay alike, or that
    // function would name an address the handler was not given.
    const std::string url = state.uploadUrl.empty() ? KytCrashUpload_DefaultUrl(state.debug) : state.uploadUrl;

    // The socket: in the user's private runtime folder, named after this process.
    char runtime[KYT_PATH_MAX_SIZE] = {};
    KytGuid guid{};
    char nonce[KYT_GUID_STRING_LENGTH + 1] = {};
    if (KytNngTransport_GetRuntimeFolder(runtime, sizeof(runtime)) <= 0 || !KytGuid_Generate(&guid) ||
        !KytGuid_BinToStr(&guid, nonce, 0)) {
        KYT_LOG_W(TAG, "unable to start %s", handler);
        return -1;
    }
    // The pid and eight characters of a fresh GUID keep the name apart from one left by an earlier
    // process with the same pid, and short enough to help the path fit into a socket address.
    const std::string pipe = std::string(runtime) + "/crash-" + std::to_string(getpid()) + "-" +
                             std::string(nonce).substr(0, 8) + ".sock";
    const int listenFd = Listen(pipe);
    // The descriptor number passed is the one in the child, 3, not listenFd, which is valid in
    // this process only. Watch reuses this whole list for each later start.
    std::vector<std::string> arguments = {handler,     "--database", databaseFolder,        "--metrics-dir",
                                          databaseFolder, "--url",   url,                   "--listen-fd",
                                          std::to_string(kHandlerFd), "--pipe",      pipe};
    for (const auto& [key, value] : annotations) {
        arguments.push_back("--annotation");
        arguments.push_back(key + "=" + value);
    }
    if (state.debug)
        arguments.push_back("--no-rate-limit");
    const pid_t pid = listenFd >= 0 ? Spawn(arguments, listenFd) : -1;
    // A failed Listen arrives here too, as pid -1, and then there is no socket to clean up.
    if (pid <= 0) {
        KYT_LOG_W(TAG, "unable to start %s", handler);
        if (listenFd >= 0) {
            close(listenFd);
            unlink(pipe.c_str());
        }
        return -1;
    }
    g_handlerPid = pid;
    prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid), 0, 0, 0);
    // The socket listens already: the connection waits in its backlog until the handler takes it.
    const int fd = ConnectTo(pipe);
    if (fd < 0) {
        KYT_LOG_W(TAG, "unable to start %s", handler);
        // The handler runs but cannot be reached, so it is ended and collected before the socket
        // and its file go; nothing of the attempt stays behind in the state.
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        close(listenFd);
        unlink(pipe.c_str());
        return -1;
    }
    g_clientFd = fd;
    state.listenFd = listenFd;
    state.handlerArguments = std::move(arguments);
    state.pipe = pipe;
    state.started = true;
    // Without the eventfd the start still succeeds, only with no watcher, so an ended handler is
    // not replaced. The thread is created after the fields it reads have been filled.
    state.stopFd = eventfd(0, EFD_CLOEXEC);
    if (state.stopFd >= 0)
        state.watcher = std::thread(Watch, &state, pid);
    InstallSignalHandlers(state);
    KYT_LOG_D(TAG, "%s (%s, %d)", KYT_CRASH_HANDLER_NAME, pipe.c_str(), autoUpload ? 1 : 0);
    return 1;
}

// Works on the database in the given folder, whether or not this process has a handler. Only
// storing the switch decides the result; trouble with listing or requesting single reports is
// logged and still answers 1.
int KytCrashReporter_EnableAutoUpload(const char* databaseFolder, bool enable, bool uploadCompleted)
{
    KytCrashDatabase* database = databaseFolder ? KytCrashDatabase_Open(databaseFolder, false) : nullptr;
    if (!database) {
        KYT_LOG_W(TAG, "couldn't open the crash report database at %s", databaseFolder ? databaseFolder : "(null)");
        return -1;
    }
    if (KytCrashDatabase_SetUploadsEnabled(database, enable) != 1) {
        KYT_LOG_W(TAG, "couldn't update the auto upload setting");
        KytCrashDatabase_Free(database);
        return -1;
    }
    bool requested = false;
    if (enable && uploadCompleted) {
        std::vector<KytCrashReportRecord> completed;
        if (KytCrashDatabase_List(database, KytCrashReportCompleted, &completed) != 1) {
            KYT_LOG_W(TAG, "failed to get completed crash reports (%d)", -1);
        } else {
            for (const KytCrashReportRecord& report : completed) {
                if (report.uploaded)
                    continue;
                KYT_LOG_D(TAG, "requesting upload of crash report %s", report.id.c_str());
                if (KytCrashDatabase_RequestUpload(database, report.id) == 1)
                    requested = true;
                else
                    KYT_LOG_D(TAG, "failed to request upload (%d)", -1);
            }
        }
    }
    KytCrashDatabase_Free(database);
    // The handler of this process sends them now rather than at its next round.
    const int fd = g_clientFd.load();
    // Sent once however many reports were requested, and only if at least one request was stored.
    // The result is not needed, as the requests are already in the database.
    if (requested && fd >= 0)
        SendMessage(fd, KYT_CRASH_MESSAGE_UPLOAD);
    return 1;
}

const char* KytCrashReporter_GetHandlerPipe()
{
    // Written once, by the start, before other threads read it.
    return GetState().pipe.c_str();
}

int KytCrashReporter_SetHandlerPipe(const char* pipe)
{
    // Leaves started and the watcher alone: a handler joined this way was not spawned here and is
    // not started again from here.
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.lock);
    if (!pipe || !*pipe || !state.pipe.empty())
        return -1;
    const int fd = ConnectTo(pipe);
    if (fd < 0)
        return -1;
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != geteuid()) {
        close(fd); // a handler of another account does not get to read this process
        return -1;
    }
    g_handlerPid = peer.pid;
    prctl(PR_SET_PTRACER, static_cast<unsigned long>(peer.pid), 0, 0, 0);
    g_clientFd = fd;
    state.pipe = pipe;
    InstallSignalHandlers(state);
    return 1;
}

bool KytCrashReporter_SetDebug(bool flag)
{
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.lock);
    // Read when KytCrashReporter_Init builds the arguments; a handler that runs already keeps
    // those it was started with.
    state.debug = flag;
    return flag;
}

int KytCrashReporter_SetUploadUrl(const char* url)
{
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.lock);
    // A refused address leaves the earlier setting in place.
    if (url && *url && !IsHttpUrl(url))
        return -1;
    state.uploadUrl = url ? url : "";
    return 1;
}

const char* KytCrashReporter_GetUploadUrl()
{
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.lock);
    // The custom address is returned as a pointer into the state, so it is good only until the
    // next KytCrashReporter_SetUploadUrl; copy it to keep it longer.
    return state.uploadUrl.empty() ? KytCrashUpload_DefaultUrl(state.debug) : state.uploadUrl.c_str();
}

// ---- generate-dump ----

namespace {

// Suspends the process and lets it run on however the dump ends; one that was stopped already stays so.
class ResumeGuard {
public:
    explicit ResumeGuard(pid_t pid) : pid_(pid)
    {
        // The state is read before suspending, as afterwards a process stopped by someone else
        // could not be told from one stopped here. 'T' is a stopped process, 't' one stopped by a
        // tracer.
        const char state = KytCrashProcess_State(pid);
        suspended_ = state != 'T' && state != 't';
        if (suspended_)
            KytCrashProcess_Suspend(pid);
    }
    ~ResumeGuard()
    {
        if (suspended_)
            KytCrashProcess_Resume(pid_);
    }
    // A copy would resume the process a second time, and possibly while the other guard still
    // needs it stopped.
    ResumeGuard(const ResumeGuard&) = delete;
    ResumeGuard& operator=(const ResumeGuard&) = delete;

private:
    pid_t pid_;
    bool suspended_ = false;
};

// The value of the last "--pid" with a number; the outcome text of a mistake otherwise.
bool ParsePid(int argc, const char* const* argv, pid_t* pid, std::string* outcome)
{
    *pid = 0;
    // Other arguments are passed over, and a later "--pid" overrides an earlier one: "--pid 12
    // --pid 34" gives 34. A mistake in any of them fails the whole parse.
    for (int i = 0; i < argc; ++i) {
        if (!argv[i] || std::strcmp(argv[i], "--pid") != 0)
            continue;
        if (i + 1 >= argc || !argv[i + 1]) {
            *outcome = "the 'pid' argument is missing";
            return false;
        }
        // Digits only: a sign would name a process group to the kill calls.
        const char* text = argv[i + 1];
        if (*text < '0' || *text > '9') {
            *outcome = "the 'pid' argument is not a valid int";
            return false;
        }
        // strtol leaves errno alone on success, so an old ERANGE would otherwise be taken for its
        // own.
        errno = 0;
        const long value = std::strtol(text, nullptr, 10);
        // Two limits: a number too large for long sets ERANGE, and one that fits a 64-bit long but
        // not a pid, such as 2147483648, is caught by INT_MAX.
        if (errno == ERANGE || value > INT_MAX) {
            *outcome = "the 'pid' argument is not a valid int";
            return false;
        }
        *pid = static_cast<pid_t>(value);
        // Steps over the value so that it is not examined as an option itself.
        ++i;
    }
    // 0 stands for "none given", so an explicit "--pid 0" ends here as well; to kill, 0 would mean
    // the caller's own process group.
    if (*pid == 0) {
        *outcome = "the 'pid' argument was not found";
        return false;
    }
    return true;
}

// "<pid>-<UTC time>.dmp" in the temporary folder; "" when it cannot be made.
std::string DumpPath(pid_t pid)
{
    // The stamp counts whole seconds, so two dumps of one process within a second get the same
    // path and the later one overwrites the earlier.
    const time_t now = std::time(nullptr);
    tm fields{};
    char stamp[32] = {};
    if (!gmtime_r(&now, &fields) || std::strftime(stamp, sizeof(stamp), "%FT%TZ", &fields) == 0)
        return {};
    char name[64] = {};
    std::snprintf(name, sizeof(name), "%d-%s.dmp", static_cast<int>(pid), stamp);
    std::unique_ptr<char, decltype(&std::free)> safe(KytFile_SanitizeName(name, '_'), &std::free);
    char path[KYT_PATH_MAX_SIZE] = {};
    // A path of more than 260 characters is refused, and the caller reports that as an unexpected
    // error.
    if (!safe || !KytPath_CombineKnown(path, sizeof(path), KytKnownPathTemp, safe.get()) || std::strlen(path) > 260)
        return {};
    return path;
}

// Opens the dump file for writing, created or truncated; never through a link, never another account's file.
int OpenDumpFile(const std::string& path)
{
    // O_TRUNC is left out on purpose of the checks below: the file is emptied only once the open
    // descriptor has proved to be a regular file of this account.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() || ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Returns the text to print: the path on success, a reason on failure, or "" when the snapshot
// failed. Only written tells success from failure, since both can return text.
std::string GenerateDump(int argc, const char* const* argv, bool* written)
{
    *written = false;
    std::string outcome;
    pid_t pid = 0;
    if (!ParsePid(argc, argv, &pid, &outcome))
        return outcome;
    const std::string path = DumpPath(pid);
    if (path.empty())
        return "unexpected error";
    // Only a process of this account (any for root), and never this one: it would stop itself for good.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    const long owner = pidfd >= 0 ? KytCrashProcess_Owner(pid) : -1;
    if (pidfd < 0 || pid == getpid() || owner < 0 || (geteuid() != 0 && owner != static_cast<long>(geteuid()))) {
        if (pidfd >= 0)
            close(pidfd);
        return "the process could not be opened";
    }
    {
        // The guard lasts to the end of this block, so the process stays suspended while the file
        // is written and runs on whichever branch was taken.
        ResumeGuard suspended(pid);
        KytCrashSnapshot* snapshot = KytCrashSnapshot_Take(pid, nullptr);
        if (!snapshot) {
            outcome.clear(); // nothing to say
        } else {
            const int fd = OpenDumpFile(path);
            if (fd < 0) {
                outcome = "couldn't open the output file";
            } else {
                KytGuid guid{};
                char id[KYT_GUID_STRING_LENGTH + 1] = {};
                KytGuid_Generate(&guid);
                KytGuid_BinToStr(&guid, id, 0);
                const bool ok = KytCrashSnapshot_Write(snapshot, fd, id, {}) == 1;
                // close comes first in the test so that it runs even after a failed write, and
                // because it can itself report a write error. Either failure removes the file,
                // leaving no partial dump behind.
                if (close(fd) != 0 || !ok) {
                    std::remove(path.c_str());
                    outcome = "couldn't write the output file";
                } else {
                    outcome = path;
                    *written = true;
                }
            }
            KytCrashSnapshot_Free(snapshot);
        }
    }
    close(pidfd);
    return outcome;
}

} // namespace

int KytCrashReporter_Process(bool print, int argc, const char* const* argv)
{
    bool written = false;
    // A null argv is accepted only with argc 0, which then fails as a missing "--pid"; with a
    // larger argc it is refused before being read.
    const std::string outcome = argv || argc == 0 ? GenerateDump(argc, argv, &written) : "unexpected error";
    if (print && !outcome.empty()) {
        std::printf("%s\n", outcome.c_str());
        std::fflush(stdout);
    }
    return written ? 1 : -1;
}
