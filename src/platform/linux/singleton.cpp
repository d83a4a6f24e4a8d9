/*
 * Lets one process hold an flock as the running instance, while later starts send it their command
 * line or an activation request over a Unix socket. KytSingleton_Get makes the process-wide guard,
 * KytSingleton_Init stores the command line, KytSingleton_AcquireInstance settles who is first,
 * and KytSingleton_Connect then delivers the line locally or through SendRequest. In the first
 * instance a single listener thread polls the socket and an eventfd, so both routes end in
 * CallConnect on that thread. KytSingleton_SetScope has to come before these calls, because lock
 * and socket paths are worked out afresh from the scope on each use.
 */
#include "platform/linux/singleton.h"

#include "rtc/nng_socket.h"
#include "utils/log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <new>
#include <thread>

namespace {

constexpr const char* TAG = "KytSingleton";
constexpr const char* kBaseName = "DrexKytInstance";
constexpr uint32_t kKindConnect = 1;
constexpr uint32_t kKindActivate = 2;
// A private window message of the main window (in the range a window's own messages use).
constexpr uint32_t kActivateMessage = 0xC001;
// How long a request may take to arrive once connected, and how long a second instance waits for a first one
// that holds the lock but does not listen yet (it is starting).
constexpr int kRequestTimeoutMs = 2000;
constexpr int kStartingWaitMs = 3000;

// The order matters: CallConnect reads entry 0 and CallActivate entry 1 of the guard's copy, whose
// array has room for these three entries.
const KytCallback kCallbackTemplate[] = {
    KytCallback_Declare<KytSingletonConnectFn>(KYT_SINGLETON_ON_CONNECT),
    KytCallback_Declare<KytSingletonActivateFn>(KYT_SINGLETON_ON_ACTIVATE),
    {nullptr, nullptr, nullptr},
};

std::mutex gScopeLock;
std::string gScope;

// Hashing keeps the name at a fixed length whatever the scope's length, and free of slashes. Scope
// "a" gives "DrexKytInstance-af63dc4c8601ec8c"; an empty scope gives the bare base name.
std::string InstanceName()
{
    std::lock_guard guard(gScopeLock);
    if (gScope.empty())
        return kBaseName;
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    // The bytes are taken as unsigned, since a negative char would be sign-extended and set all
    // the upper bits of the hash in the xor.
    for (unsigned char c : gScope) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    // A dash, 16 digits and the closing zero take 18 bytes, so the text is never cut.
    char text[32];
    std::snprintf(text, sizeof(text), "-%016llx", static_cast<unsigned long long>(hash));
    return std::string(kBaseName) + text;
}

// A folder of this account's alone: a real directory it owns that nobody else may enter or write.
bool IsPrivateFolder(const std::string& path)
{
    // lstat does not follow a link in the last part of the path, so a symlink to a private folder
    // fails the directory test. Mode 0700 passes; 0750 fails because 0750 & 077 leaves 050.
    struct stat st {};
    return !path.empty() && path[0] == '/' && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Where the lock and the socket live. The user's runtime folder when the session has one that every process of
// the user shares ($XDG_RUNTIME_DIR, or /run/user/<uid>); without one each process would make a private folder of
// its own, so two instances would never meet: then the scope's own folder (the data folder, private to the user)
// holds them.
std::string RuntimePath(const char* suffix)
{
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    const bool shared =
        (xdg && xdg[0] == '/') || IsPrivateFolder("/run/user/" + std::to_string(static_cast<unsigned>(::geteuid())));
    // The scope is copied and the mutex let go before InstanceName is called, because that takes
    // the same non-recursive mutex and would deadlock.
    std::string scope;
    {
        std::lock_guard guard(gScopeLock);
        scope = gScope;
    }
    if (!shared && IsPrivateFolder(scope)) {
        // The path must fit a socket address with its closing zero. With a 32-character name and a
        // 5-character suffix, a folder of 69 characters gives 107 and still fits in Linux's 108
        // bytes. Both suffixes have the same length, so lock and socket pass or fail this test
        // together.
        const std::string path = scope + "/" + InstanceName() + suffix;
        if (path.size() < sizeof(sockaddr_un::sun_path))
            return path;
    }
    char folder[512];
    // An empty result tells callers that there is no path; FillAddress turns it down and
    // KytSingleton_WaitForInstanceExit answers -1.
    if (KytNngTransport_GetRuntimeFolder(folder, sizeof(folder)) < 0)
        return {};
    return std::string(folder) + "/" + InstanceName() + suffix;
}

// False for an empty path or one that leaves no room for the closing zero. A cut path would name a
// different file, so a long one is refused instead.
bool FillAddress(const std::string& path, sockaddr_un& address)
{
    address = {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A stream may deliver a 12-byte header as 5 and then 7 bytes, so the loop goes on until the full
// size is in. A closed peer, an error or a timeout gives false, and the buffer may then be partly
// filled.
bool ReadAll(int fd, void* buffer, size_t size)
{
    auto* p = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The counterpart of ReadAll. A size of 0 succeeds without a send, which is how an activation
// request with no payload passes through SendRequest.
bool WriteAll(int fd, const void* buffer, size_t size)
{
    const auto* p = static_cast<const char*>(buffer);
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would by default end the process.
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The limit applies to each single recv or send, not to the whole request. 2000 ms becomes 2 s and
// 0 µs; the remainder is scaled because timeval counts microseconds.
void SetTimeouts(int fd)
{
    timeval tv{kRequestTimeoutMs / 1000, (kRequestTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// 1 held by a live process, 0 free or absent, -1 cannot tell.
int LockHeld(const std::string& path)
{
    // Opened without O_CREAT, so asking about the lock never creates the file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    int rc = 0;
    // A shared lock conflicts only with an exclusive one, so processes that probe at the same time
    // do not take each other for an instance.
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0)
        ::flock(fd, LOCK_UN);
    else
        rc = errno == EWOULDBLOCK ? 1 : -1;
    ::close(fd);
    return rc;
}

// Probes the service's lock the way LockHeld does, but answers a plain yes or no: a missing file
// or an unexpected flock error counts as absent.
bool ServicePresent()
{
    const std::string path = KytSingleton_GetServiceLockPath();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno == EACCES || errno == EPERM; // there, but not for this account to look into
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// Sends one request to the running instance; its answer, or -1 when none answers.
int SendRequest(uint32_t kind, uint32_t argc, const std::string& line)
{
    const std::string socketPath = KytSingleton_GetSocketPath();
    const std::string lockPath = KytSingleton_GetLockPath();
    sockaddr_un address;
    if (!FillAddress(socketPath, address))
        return -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartingWaitMs);
    for (;;) {
        // Each round uses a new socket, since the state of one after a failed connect is not to be
        // relied on.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            SetTimeouts(fd);
            // Host byte order will do, because both ends of a Unix socket run on the same machine.
            const uint32_t header[3] = {kind, argc, static_cast<uint32_t>(line.size())};
            int32_t answer = -1;
            const bool ok = WriteAll(fd, header, sizeof(header)) && WriteAll(fd, line.data(), line.size()) &&
                            ReadAll(fd, &answer, sizeof(answer));
            ::close(fd);
            // This also covers a listener that closes without an answer, as Serve does for a peer
            // of another user: the read then ends at once and the caller gets -1, not 0.
            if (!ok) {
                KYT_LOG_W(TAG, "the running instance did not answer");
                return -1;
            }
            return answer;
        }
        // Saved before close, which may overwrite errno.
        const int error = errno;
        ::close(fd);
        // Nobody listens: a first instance still starting holds the lock already; otherwise there is none.
        if ((error != ENOENT && error != ECONNREFUSED) || LockHeld(lockPath) != 1 ||
            std::chrono::steady_clock::now() >= end) {
            KYT_LOG_I(TAG, "no running instance answers on %s (%s)", socketPath.c_str(), std::strerror(error));
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace

// The state of the process's one guard. Descriptors stay -1 until KytSingleton_AcquireInstance has
// set them up, and the destructor gives them back through Stop.
struct KytSingleton {
    // Counted under gInstanceLock, not under the guard's own lock.
    int refs = 0;
    int lockFd = -1;
    int listenFd = -1;
    int wakeFd = -1;
    std::string socketPath;
    std::thread listener;
    std::mutex lock; // the fields below
    int argc = 0;
    int64_t length = 0;
    std::string line;
    // Set once the lock is found taken and not cleared again, so a guard that came second stays
    // second even after the first instance ends.
    bool second = false;
    // Filled in before the guard is published and not changed later, which is why it is read
    // without the lock.
    bool service = false;
    // Tells the two uses of the wake descriptor apart: set, the listener delivers the own line;
    // clear, a wake means stop.
    bool deliverOwn = false;
    KytCallback callbacks[3] = {};

    ~KytSingleton() { Stop(); }

    void Stop()
    {
        // The join comes before the closes, so the thread cannot poll or accept on a descriptor
        // number that is already closed or reused.
        if (listener.joinable()) {
            const uint64_t one = 1;
            (void)!::write(wakeFd, &one, sizeof(one));
            listener.join();
        }
        if (listenFd >= 0) {
            ::close(listenFd);
            ::unlink(socketPath.c_str()); // only the lock holder listens, so the file is its own
        }
        if (wakeFd >= 0)
            ::close(wakeFd);
        // Closed last, so that the socket file is removed while the lock is still held. In the
        // other order a new instance could bind its socket in between and have it deleted here.
        if (lockFd >= 0)
            ::close(lockFd); // drops the lock
        listenFd = wakeFd = lockFd = -1;
    }

    void CallConnect(const std::vector<std::string>& args)
    {
        // The entry is copied under the lock and called after it is released, so a handler may
        // itself call KytSingleton_Init or KytSingleton_RegisterCallback without deadlock.
        KytCallback entry;
        {
            std::lock_guard guard(lock);
            entry = callbacks[0];
        }
        auto* fn = KytCallback_Get<KytSingletonConnectFn>(entry);
        if (!fn)
            return;
        // The pointers lead into the strings of args, which the caller keeps alive for the call.
        // As with main, a null pointer follows the last argument and is not counted: two arguments
        // give argc 2 and argv[2] null.
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        fn(entry.context, static_cast<int>(args.size()), argv.data());
    }

    void CallActivate()
    {
        KytCallback entry;
        {
            std::lock_guard guard(lock);
            entry = callbacks[1];
        }
        if (auto* fn = KytCallback_Get<KytSingletonActivateFn>(entry))
            fn(entry.context);
    }

    // One request of a peer: answered 1 when delivered, 0 when refused; a peer of another user gets nothing.
    void Serve(int fd)
    {
        // The kernel supplies these credentials, so they are checked before a single byte of the
        // request is read.
        ucred peer{};
        socklen_t size = sizeof(peer);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
            KYT_LOG_W(TAG, "refused a request of user %u", static_cast<unsigned>(peer.uid));
            return;
        }
        SetTimeouts(fd);
        uint32_t header[3];
        if (!ReadAll(fd, header, sizeof(header)))
            return;
        int32_t answer = 0;
        if (header[0] == kKindActivate && header[1] == 0 && header[2] == 0) {
            // The answer goes out before the callback runs, so the peer does not wait for the
            // handler and 1 means accepted, not finished.
            answer = 1;
            WriteAll(fd, &answer, sizeof(answer));
            CallActivate();
            return;
        }
        // The length is checked before the buffer is made, so a peer cannot ask for more than 64
        // KiB. An activation request that carries arguments also ends up here and is answered 0.
        if (header[0] != kKindConnect || header[1] == 0 || header[1] > KYT_SINGLETON_MAX_ARGS ||
            header[2] == 0 || header[2] > KYT_SINGLETON_MAX_LINE) {
            KYT_LOG_W(TAG, "refused a request of kind %u with %u arguments in %u bytes", header[0], header[1],
                      header[2]);
            WriteAll(fd, &answer, sizeof(answer));
            return;
        }
        // If fewer bytes arrive than announced, the connection closes without an answer.
        std::string data(header[2], '\0');
        if (!ReadAll(fd, data.data(), data.size()))
            return;
        std::vector<std::string> args;
        if (!KytSingleton_Deserialize(data.data(), data.size(), header[1], args)) {
            KYT_LOG_W(TAG, "failed to deserialize argv");
            WriteAll(fd, &answer, sizeof(answer));
            return;
        }
        answer = 1;
        WriteAll(fd, &answer, sizeof(answer));
        CallConnect(args);
    }

    // Parses the stored line just as Serve parses a received one, so the handler sees the same
    // form for both. A count of 0, from a line that was empty or beyond the bounds, reaches no
    // handler.
    void DeliverOwn()
    {
        std::string own;
        int count = 0;
        {
            std::lock_guard guard(lock);
            own = line;
            count = argc;
        }
        std::vector<std::string> args;
        if (count <= 0 || !KytSingleton_Deserialize(own.data(), own.size(), static_cast<uint32_t>(count), args)) {
            KYT_LOG_W(TAG, "failed to deserialize argv");
            return;
        }
        CallConnect(args);
    }

    void Listen()
    {
        for (;;) {
            // The wake descriptor is looked at first, so an own line waiting in the same round is
            // delivered before a peer's request.
            pollfd fds[2] = {{wakeFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                KYT_LOG_E(TAG, "the listener stops (%s)", std::strerror(errno));
                return;
            }
            if (fds[0].revents) {
                // Reading sets the eventfd back to zero; left unread, it would make every later
                // poll return at once. Several writes before this read count as one wake.
                uint64_t value = 0;
                (void)!::read(wakeFd, &value, sizeof(value));
                bool own = false;
                {
                    std::lock_guard guard(lock);
                    own = deliverOwn;
                    deliverOwn = false;
                }
                if (!own)
                    return; // stopping
                DeliverOwn();
            }
            if (fds[1].revents & POLLIN) {
                const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    // Requests are served one after another on this thread, so a slow handler
                    // holds up later peers, which wait in the listen queue.
                    Serve(fd);
                    ::close(fd);
                }
            }
        }
    }
};

namespace {
// Guards the instance pointer, its count and the taking of the lock. It is taken before gScopeLock
// where both are needed, and that order must be kept.
std::mutex gInstanceLock;
KytSingleton* gInstance = nullptr;
} // namespace

void KytSingleton_SetScope(const char* scope)
{
    std::lock_guard guard(gScopeLock);
    gScope = scope ? scope : "";
}

std::string KytSingleton_GetLockPath()
{
    return RuntimePath(".lock");
}

std::string KytSingleton_GetSocketPath()
{
    return RuntimePath(".sock");
}

bool KytSingleton_Deserialize(const char* data, size_t length, uint32_t argc, std::vector<std::string>& out)
{
    out.clear();
    // The closing zero is required because strlen below has no other bound; without it the scan
    // could run past the buffer.
    if (!data || length == 0 || data[length - 1] != '\0' || argc == 0)
        return false;
    size_t at = 0;
    // Empty arguments survive: "a", "" and "b" take 5 bytes, and the offset moves 0, 2, 3, 5. An
    // argc below the number of texts drops the rest, and a larger one yields just the texts there
    // are.
    while (at < length && out.size() < argc) {
        const size_t n = std::strlen(data + at);
        out.emplace_back(data + at, n);
        at += n + 1;
    }
    return !out.empty();
}

KytSingleton* KytSingleton_Get()
{
    std::lock_guard guard(gInstanceLock);
    if (!gInstance) {
        auto* s = new (std::nothrow) KytSingleton();
        if (!s)
            return nullptr;
        // The guard is published only once its callback table is ready; after a failure nothing is
        // kept and the next call starts afresh.
        if (!KytCallback_Init(s->callbacks, kCallbackTemplate)) {
            delete s;
            return nullptr;
        }
        s->service = ServicePresent();
        gInstance = s;
    }
    ++gInstance->refs;
    return gInstance;
}

void KytSingleton_Release()
{
    KytSingleton* gone = nullptr;
    {
        std::lock_guard guard(gInstanceLock);
        if (!gInstance || --gInstance->refs > 0)
            return;
        gone = gInstance;
        gInstance = nullptr;
    }
    delete gone; // outside the lock: the listener may be in a callback that takes a reference
}

int64_t KytSingleton_Init(KytSingleton* singleton, int argc, const char* const* argv)
{
    if (!singleton)
        return -1;
    std::string line;
    int64_t length = 0;
    if (argc <= 0 || !argv) {
        KYT_LOG_W(TAG, "failed to serialize argv");
    } else if (static_cast<uint32_t>(argc) > KYT_SINGLETON_MAX_ARGS) {
        KYT_LOG_W(TAG, "failed to serialize argv: %d arguments are more than %u", argc, KYT_SINGLETON_MAX_ARGS);
        length = -1;
    } else {
        // "app" and "x" become 6 bytes, each text with its zero. A null entry is stored as an
        // empty text, so later arguments keep their positions.
        for (int i = 0; i < argc; ++i) {
            line.append(argv[i] ? argv[i] : "");
            line.push_back('\0');
        }
        length = static_cast<int64_t>(line.size());
        // Serve applies the same bounds, so a line kept here is not refused by the first instance
        // for its size: 65536 bytes still pass.
        if (line.size() > KYT_SINGLETON_MAX_LINE) {
            KYT_LOG_W(TAG, "failed to serialize argv: %zu bytes are more than %u", line.size(),
                      KYT_SINGLETON_MAX_LINE);
            line.clear();
            length = -1;
        }
    }
    std::lock_guard guard(singleton->lock);
    singleton->argc = length > 0 ? argc : 0;
    singleton->line = std::move(line);
    singleton->length = length;
    return length;
}

bool KytSingleton_AcquireInstance(KytSingleton* singleton)
{
    if (!singleton)
        return false;
    std::lock_guard guard(gInstanceLock);
    if (singleton->second)
        return false;
    if (singleton->lockFd >= 0)
        return true;
    const std::string lockPath = KytSingleton_GetLockPath();
    const std::string socketPath = KytSingleton_GetSocketPath();
    sockaddr_un address;
    if (lockPath.empty() || !FillAddress(socketPath, address)) {
        KYT_LOG_E(TAG, "no instance lock can be made in the runtime folder");
        return false;
    }
    // The lock file is created if needed and left in place at exit. Were it deleted, one process
    // could hold the old file and another lock a new one of the same name.
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        KYT_LOG_E(TAG, "the instance lock %s cannot be opened (%s)", lockPath.c_str(), std::strerror(errno));
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            singleton->second = true;
            KYT_LOG_I(TAG, "another instance holds %s", lockPath.c_str());
        } else {
            KYT_LOG_E(TAG, "the instance lock %s cannot be taken (%s)", lockPath.c_str(), std::strerror(error));
        }
        return false;
    }
    // Kept open for the guard's life, because an flock lasts as long as its open file.
    singleton->lockFd = fd;
    // A socket file left by an instance that ended without removing it: the lock says it is nobody's now.
    ::unlink(socketPath.c_str());
    const int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC);
    // The mode is set between bind and listen: no connection is taken before listen, and by then
    // the file is open to its owner alone.
    if (listenFd < 0 || wakeFd < 0 || ::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(listenFd, 8) != 0) {
        // The instance still holds its lock: it runs, only without taking hand-overs.
        KYT_LOG_E(TAG, "cannot listen on %s (%s)", socketPath.c_str(), std::strerror(errno));
        if (listenFd >= 0)
            ::close(listenFd);
        if (wakeFd >= 0)
            ::close(wakeFd);
        ::unlink(socketPath.c_str());
        // The guard's listener stays unset, so KytSingleton_Connect answers -1, and a repeated
        // call returns true early without trying to listen again.
        return true;
    }
    // Stored before the thread starts, since Listen reads these fields without a lock.
    singleton->listenFd = listenFd;
    singleton->wakeFd = wakeFd;
    singleton->socketPath = socketPath;
    try {
        singleton->listener = std::thread([singleton] { singleton->Listen(); });
    } catch (const std::system_error&) {
        KYT_LOG_E(TAG, "the listener thread cannot be started");
    }
    return true;
}

int KytSingleton_Connect(KytSingleton* singleton)
{
    if (!singleton)
        return -1;
    std::string line;
    int argc = 0;
    bool second = false;
    {
        std::lock_guard guard(singleton->lock);
        line = singleton->line;
        argc = singleton->argc;
        second = singleton->second;
    }
    if (!second) {
        // Also the way out for a guard that never took the lock: without a listener nobody could
        // deliver the line.
        if (!singleton->listener.joinable())
            return -1;
        {
            // The flag has to be set before the write. Otherwise the listener could wake, find it
            // clear and end as if told to stop. The 1 returned means the wake was written; the
            // handler runs later.
            std::lock_guard guard(singleton->lock);
            singleton->deliverOwn = true;
        }
        const uint64_t one = 1;
        return ::write(singleton->wakeFd, &one, sizeof(one)) == sizeof(one) ? 1 : -1;
    }
    if (argc <= 0 || line.empty())
        KYT_LOG_W(TAG, "failed to serialize argv");
    // An empty line is still sent; the first instance refuses an argc of 0, so the caller gets 0
    // and not -1.
    return SendRequest(kKindConnect, static_cast<uint32_t>(argc < 0 ? 0 : argc), line);
}

int KytSingleton_BroadcastActivate()
{
    return SendRequest(kKindActivate, 0, std::string());
}

uint32_t KytSingleton_GetActivateMessage()
{
    return kActivateMessage;
}

bool KytSingleton_HasServiceInstance(KytSingleton* singleton)
{
    return singleton && singleton->service;
}

std::string KytSingleton_GetServiceLockPath()
{
    const char* system = std::getenv("DREX_SYSTEM_PATH");
    // An empty variable counts like an unset one, so the path does not turn into a file in the
    // root folder.
    return std::string(system && *system ? system : "/var/lib/Drex") + "/" + KYT_SINGLETON_SERVICE_LOCK;
}

bool KytSingleton_IsServicePresent()
{
    return ServicePresent();
}

bool KytSingleton_RegisterCallback(KytSingleton* singleton, const char* name, KytCallbackFunction function,
                                   void* context)
{
    if (!singleton || !name)
        return false;
    // The listener copies entries under this same lock, so it does not see one half replaced.
    std::lock_guard guard(singleton->lock);
    return KytCallback_Register(singleton->callbacks, name, function, context);
}

int KytSingleton_WaitForInstanceExit(uint32_t milliseconds)
{
    const std::string path = KytSingleton_GetLockPath();
    if (path.empty())
        return -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        // The lock is tested before the time, so 0 milliseconds still makes one probe. An answer
        // of 1 reserves nothing: another process may take the lock next, and the caller still
        // needs KytSingleton_AcquireInstance.
        const int held = LockHeld(path);
        if (held != 1)
            return held == 0 ? 1 : -1;
        if (std::chrono::steady_clock::now() >= end)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
