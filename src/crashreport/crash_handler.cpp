/*
 * Runs the crash handler: it accepts connections from processes of its own account, writes a
 * report when one of them announces a crash, and leaves the uploading to a second thread. One poll
 * loop serves all clients, so crashes are handled one after another. A client must register before
 * its crash message counts, and the pid comes from the kernel's record of the connection, not from
 * the message. The loop ends once at least one client has been accepted and the last has left; the
 * uploader then makes a final round before the database is freed.
 */
#include "crashreport/crash_handler.h"

#include "crashreport/crash_database.h"
#include "crashreport/crash_dump.h"
#include "crashreport/crash_upload.h"
#include "utils/log.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr const char* TAG = "KytCrashReporter";
constexpr int kMaxClients = 256;
// The longest pause between two upload rounds; Wake cuts it short.
constexpr auto kUploadInterval = std::chrono::minutes(15);

// Uploads on its own thread, so a slow upload never holds up the report of a crash.
class Uploader {
public:
    // The options are held by reference and the database by pointer, so both must outlive this
    // object. The thread starts here, which is why thread_ is the last member: the mutex,
    // condition and flags are ready before Loop uses them.
    Uploader(KytCrashDatabase* database, const KytCrashHandlerOptions& options)
        : database_(database), options_(options), thread_([this] { Loop(); })
    {
    }
    // Both flags are needed: wake_ ends the wait and stopping_ ends the loop. The join lasts until
    // the current round and the final one are done, so destruction may take as long as the uploads
    // do.
    ~Uploader()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            wake_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void Wake()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            wake_ = true;
        }
        changed_.notify_all();
    }

private:
    void Loop()
    {
        bool last = false;
        while (!last) {
            // A round comes before the first wait, so reports left pending by an earlier run are
            // handled at start. The mutex is not held here, and Wake never blocks on an upload.
            KytCrashUpload_ProcessPending(database_, options_.url, options_.annotations, options_.rateLimit);
            std::unique_lock<std::mutex> lock(mutex_);
            // A Wake during the round above is not lost: wake_ is still set, and the condition is
            // checked before sleeping. Several such calls lead to one further round.
            changed_.wait_for(lock, kUploadInterval, [this] { return wake_; });
            wake_ = false;
            last = stopping_; // a stop still gets its round
        }
        KytCrashUpload_ProcessPending(database_, options_.url, options_.annotations, options_.rateLimit);
    }

    KytCrashDatabase* database_;
    const KytCrashHandlerOptions& options_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool wake_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// The pid is the peer's as given by the kernel at accept. The descriptor is closed by
// KytCrashHandler_Run, not by this type, so copies are harmless.
struct Client {
    int fd = -1;
    pid_t pid = 0;
    bool registered = false;
};

// The thread number comes from the client's message, so it is checked against the process's own
// task folder.
bool ThreadBelongsTo(pid_t pid, pid_t tid)
{
    struct stat info {};
    return tid > 0 && stat(("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid)).c_str(), &info) == 0;
}

// The report of one crash, in the database's pending reports; 1, or -1.
int WriteCrashReport(KytCrashDatabase* database, const KytCrashHandlerOptions& options, pid_t pid,
                     const KytCrashMessage& message)
{
    KytCrashException exception;
    exception.signal = message.signal;
    exception.code = message.code;
    exception.address = message.address;
    exception.thread = ThreadBelongsTo(pid, message.thread) ? message.thread : pid;

    // The snapshot is tried even when the stop fails, as ptrace stops each thread by itself. The
    // process is resumed right after it, before the slower work of writing the report.
    const bool suspended = KytCrashProcess_Suspend(pid) == 1;
    KytCrashSnapshot* snapshot = KytCrashSnapshot_Take(pid, &exception);
    if (suspended)
        KytCrashProcess_Resume(pid);
    if (!snapshot) {
        KYT_LOG_W(TAG, "no snapshot of the crashed process %d could be taken", static_cast<int>(pid));
        return -1;
    }
    KytCrashReportRecord report;
    int result = KytCrashDatabase_PrepareNewReport(database, &report);
    if (result == 1) {
        // The database has only named the path, so the file must be new: O_EXCL refuses an
        // existing one. Mode 0600 keeps the crash data to the owner.
        const int fd = open(report.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        result = fd >= 0 && KytCrashSnapshot_Write(snapshot, fd, report.id, options.annotations) == 1 ? 1 : -1;
        // A write error may show only at close, so a failed close spoils the report as well. The
        // report moves to pending only after this, and the uploader does not meet a half-written
        // file.
        if (fd >= 0 && close(fd) != 0)
            result = -1;
        if (result == 1)
            result = KytCrashDatabase_FinishedWriting(database, &report);
        if (result != 1)
            KytCrashDatabase_AbandonNewReport(database, report);
    }
    KytCrashSnapshot_Free(snapshot);
    if (result == 1)
        KYT_LOG_I(TAG, "crash report %s written for process %d (signal %d)", report.id.c_str(), static_cast<int>(pid),
                  message.signal);
    else
        KYT_LOG_W(TAG, "the crash report of process %d could not be written", static_cast<int>(pid));
    return result;
}

// SOCK_SEQPACKET keeps message borders, so one recv yields one message. The path must leave room
// for its terminator: with the 108 bytes Linux gives sun_path, 107 characters fit and 108 are
// refused.
int ListenOn(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // A socket file left by an earlier run would make bind fail with the address in use.
    unlink(path.c_str());
    // bind creates the socket file under the umask, so group and others get no access from the
    // first moment. The umask belongs to the whole process; it is put back at once, and the
    // uploader thread is not yet running.
    const mode_t old = umask(0077);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(fd, 16) == 0;
    umask(old);
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// The options are reset first and may be partly filled when the answer is -1. The problem text is
// set for each refused argument, but not when a pointer is NULL.
int KytCrashHandler_ParseArguments(int argc, const char* const* argv, KytCrashHandlerOptions* options,
                                   std::string* problem)
{
    if (!options || !problem)
        return -1;
    *options = KytCrashHandlerOptions();
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i] ? argv[i] : "";
        const bool hasValue = i + 1 < argc && argv[i + 1];
        if (name == "--no-rate-limit") {
            options->rateLimit = false;
            continue;
        }
        if (name != "--database" && name != "--metrics-dir" && name != "--url" && name != "--annotation" &&
            name != "--listen-fd" && name != "--pipe") {
            *problem = "unknown argument " + name;
            return -1;
        }
        if (!hasValue) {
            *problem = name + " needs a value";
            return -1;
        }
        // The next argument is taken whatever it looks like: "--url --pipe" makes "--pipe" the
        // url.
        const std::string value = argv[++i];
        if (name == "--database") {
            options->database = value;
        } else if (name == "--url") {
            options->url = value;
        } else if (name == "--annotation") {
            // The first equals sign splits: "a=b=c" gives key "a" and value "b=c", "a=" an empty
            // value, and "=b" is refused. For a repeated key emplace keeps the first value.
            const size_t equals = value.find('=');
            if (equals == std::string::npos || equals == 0) {
                *problem = "an annotation is <key>=<value>: " + value;
                return -1;
            }
            options->annotations.emplace(value.substr(0, equals), value.substr(equals + 1));
        } else if (name == "--listen-fd") {
            char* end = nullptr;
            const long fd = std::strtol(value.c_str(), &end, 10);
            // Refuses text without digits, text with a tail such as "12x", and numbers outside 0
            // to 1024; a number too large for long is clamped by strtol and fails the range as
            // well.
            if (end == value.c_str() || *end || fd < 0 || fd > 1024) {
                *problem = "--listen-fd needs a descriptor number";
                return -1;
            }
            options->listenFd = static_cast<int>(fd);
        } else if (name == "--pipe") {
            options->pipe = value;
        }
    }
    if (options->database.empty()) {
        *problem = "--database is missing";
        return -1;
    }
    if (options->listenFd < 0 && options->pipe.empty()) {
        *problem = "--listen-fd or --pipe is missing";
        return -1;
    }
    return 1;
}

int KytCrashHandler_Run(const KytCrashHandlerOptions& options)
{
    signal(SIGPIPE, SIG_IGN);
    // The application's Ctrl+C reaches its whole group: the handler stays for the reports still to come.
    signal(SIGINT, SIG_IGN);
    // The starting process made the database; one that is gone by now is not made again.
    KytCrashDatabase* database = KytCrashDatabase_Open(options.database.c_str(), false);
    if (!database) {
        KYT_LOG_W(TAG, "unable to access crash database");
        return 1;
    }
    // A given descriptor wins over the pipe path and must already be listening.
    const int listenFd = options.listenFd >= 0 ? options.listenFd : ListenOn(options.pipe);
    if (listenFd < 0) {
        KYT_LOG_W(TAG, "unable to listen on %s", options.pipe.c_str());
        KytCrashDatabase_Free(database);
        return 1;
    }
    fcntl(listenFd, F_SETFD, FD_CLOEXEC);
    std::vector<Client> clients;
    bool served = false;
    {
        // Lives in its own block so that its thread is joined before the database is freed below.
        Uploader uploader(database, options);
        // Until a first client is accepted the loop waits without a time limit; a refused
        // connection does not count as served.
        while (!served || !clients.empty()) {
            std::vector<pollfd> fds;
            fds.push_back({listenFd, POLLIN, 0});
            for (const Client& c : clients)
                fds.push_back({c.fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            // Answers in order; a client that went away is dropped after the loop.
            std::vector<size_t> gone;
            // Entry 0 is the listener, so entry i belongs to clients[i - 1]. That holds only while
            // the list stays unchanged, hence removals and additions wait until after this loop.
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                Client& client = clients[i - 1];
                KytCrashMessage message{};
                const ssize_t n = recv(client.fd, &message, sizeof(message), 0);
                // A hang-up (0), an error, a wrong size or a foreign header all drop the client.
                if (n <= 0 || static_cast<size_t>(n) != sizeof(message) || message.magic != KYT_CRASH_MESSAGE_MAGIC ||
                    message.version != KYT_CRASH_MESSAGE_VERSION) {
                    gone.push_back(i - 1);
                    continue;
                }
                if (message.type == KYT_CRASH_MESSAGE_REGISTER) {
                    client.registered = true;
                } else if (message.type == KYT_CRASH_MESSAGE_CRASH && client.registered) {
                    WriteCrashReport(database, options, client.pid, message);
                    // The byte is sent whether or not the report succeeded, so the crashed process
                    // need not wait on a failure.
                    const char done = 1;
                    send(client.fd, &done, 1, MSG_NOSIGNAL);
                    uploader.Wake();
                } else if (message.type == KYT_CRASH_MESSAGE_UPLOAD) {
                    uploader.Wake();
                }
            }
            // The positions ascend, so removal runs from the back: with 0 and 2 gone, erasing 0
            // first would shift the client at 2 to 1.
            for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
                close(clients[*it].fd);
                clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(*it));
            }
            // One connection is accepted per turn; others still queued make the next poll return
            // at once.
            if (fds[0].revents & POLLIN) {
                const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    continue;
                ucred peer{};
                socklen_t length = sizeof(peer);
                // Only processes of this account; the process to read is the one at the other end.
                if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != geteuid() ||
                    peer.pid <= 0 || static_cast<int>(clients.size()) >= kMaxClients) {
                    close(fd);
                    continue;
                }
                clients.push_back({fd, peer.pid, false});
                served = true;
            }
        }
    } // the uploader's last round
    for (const Client& c : clients)
        close(c.fd);
    close(listenFd);
    if (!options.pipe.empty())
        unlink(options.pipe.c_str()); // nobody is left to connect to it
    KytCrashDatabase_Free(database);
    return 0;
}
