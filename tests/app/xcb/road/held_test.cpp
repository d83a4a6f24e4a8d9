// Unauthenticated peers against the real sharer, from the viewer's own address: while hundreds of connections are
// held open (silent ones, ones that finished TLS and said nothing, ones that sent their HANDSHAKE and then nothing,
// ones that announced and sent the largest message body), the viewer typed into the main window still gets in and
// sees the shared desktop. The peers are Python's ssl module, a TLS client independent of ours; the same client
// sends a HANDSHAKE in one-byte TLS records and is answered. The sharer's memory (VmRSS) is read before and after.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "road.h" // Xlib last: it defines Bool, None, ...

namespace {

using namespace road;

// The hostile peers: they connect, do what their kind does, print "ready ..." and hold their connections; SIGUSR1
// makes them print "open N" (how many the sharer has not closed yet).
constexpr const char* kHolder = R"PY(
import signal, socket, ssl, struct, sys, time
host, port = sys.argv[1], int(sys.argv[2])
silent, tlsonly, handshake, large, pieces = (int(a) for a in sys.argv[3:8])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
body = bytes([20, 2, 3, 0]) + bytes(36)
hello = struct.pack('<I', 0x80000000 | (1 << 16) | len(body)) + body
held, failed = [], 0
def tcp():
    return socket.create_connection((host, port), timeout=30)
def tls():
    return ctx.wrap_socket(tcp())
def attempt(make):
    global failed
    try:
        held.append(make())
    except (OSError, ssl.SSLError):
        failed += 1
def answered(t):
    t.settimeout(30)
    got = b''
    while len(got) < 4:
        chunk = t.recv(64)
        if not chunk:
            break
        got += chunk
    return len(got) >= 4
for _ in range(pieces):
    try:
        t = tls()
        for b in hello:
            t.send(bytes([b]))
        print('pieces answered' if answered(t) else 'pieces unanswered', flush=True)
        t.close()
    except (OSError, ssl.SSLError) as e:
        print('pieces unanswered (%s)' % e, flush=True)
for _ in range(silent):
    attempt(tcp)
for _ in range(tlsonly):
    attempt(tls)
def greeted():
    t = tls()
    t.sendall(hello)
    return t
for _ in range(handshake):
    attempt(greeted)
def big():
    t = greeted()
    try:
        t.sendall(struct.pack('<IBB', 0x1000000, 0, 0x7E))
        chunk = bytes(1 << 20)
        for _ in range(16):
            t.sendall(chunk)
    except (OSError, ssl.SSLError):
        pass
    return t
for _ in range(large):
    attempt(big)
def still_open(s):
    s.setblocking(False)
    try:
        while True:
            if not s.recv(4096):
                return False
    except (ssl.SSLWantReadError, BlockingIOError):
        return True
    except (OSError, ssl.SSLError):
        return False
def report(*_):
    print('open %d' % sum(1 for s in held if still_open(s)), flush=True)
signal.signal(signal.SIGUSR1, report)
print('ready held %d failed %d' % (len(held), failed), flush=True)
while True:
    time.sleep(1)
)PY";

// One run of the holder script: its standard output read by line; killed at the end.
class Holder {
public:
    Holder(const std::string& folder, const std::string& host, int port, int silent, int tlsOnly, int handshake,
           int large, int pieces)
    {
        const std::string script = folder + "/holder.py";
        std::ofstream(script) << kHolder;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> args = {"python3",
                                         "-u",
                                         script,
                                         host,
                                         std::to_string(port),
                                         std::to_string(silent),
                                         std::to_string(tlsOnly),
                                         std::to_string(handshake),
                                         std::to_string(large),
                                         std::to_string(pieces)};
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp("python3", argv.data());
            _exit(127);
        }
        close(out[1]);
        fd_ = out[0];
    }
    ~Holder()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return pid_ > 0 && fd_ >= 0; }
    void Signal(int number)
    {
        if (pid_ > 0)
            kill(pid_, number);
    }
    // The next line starting with `prefix` before the deadline.
    std::optional<std::string> ReadLine(const std::string& prefix, Clock::time_point deadline)
    {
        for (;;) {
            const auto end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                if (line.rfind(prefix, 0) == 0)
                    return line;
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) <= 0)
                continue;
            char buffer[512];
            const ssize_t n = read(fd_, buffer, sizeof(buffer));
            if (n <= 0)
                return std::nullopt;
            pending_.append(buffer, static_cast<size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string pending_;
};

// A line of /proc/<pid>/status or /proc/<pid>/limits starting with `key`.
std::string ProcLine(pid_t pid, const char* file, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return line;
    return {};
}

long RssKb(pid_t pid)
{
    std::istringstream line(ProcLine(pid, "status", "VmRSS:").substr(6));
    long kb = -1;
    line >> kb;
    return kb;
}

// The sharer holds unauthenticated connections far longer than the test takes, so that only the bounds make room.
RoadOptions HeldOptions()
{
    RoadOptions options;
    options.sharerConfig = "{\"ShowMainWindowOnLaunch\": false, \"PendingAuthenticationTimeout\": 600, "
                           "\"PendingSessionTimeout\": 900}";
    return options;
}

TEST(HeldRoad, AViewerGetsInWhileHundredsOfUnauthenticatedConnectionsAreHeld)
{
    const Budget budget(280s);
    Road road(HeldOptions());
    ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";
    const pid_t sharer = road.sharer().pid();

    // The start raised the descriptor soft limit to the hard one: "Max open files  <soft>  <hard>  files".
    std::istringstream limits(ProcLine(sharer, "limits", "Max open files").substr(14));
    std::string soft, hard;
    limits >> soft >> hard;
    EXPECT_FALSE(soft.empty());
    EXPECT_EQ(soft, hard) << "the sharer's descriptor soft limit was not raised";

    const long before = RssKb(sharer);
    // More held connections than the sharer takes at once (512 at most), all from the viewer's address.
    Holder holder(road.folder(), "127.0.0.1", road.port(), 100, 50, 600, 0, 0);
    ASSERT_TRUE(holder.ok());
    const auto ready = holder.ReadLine("ready", budget.Deadline(150s));
    ASSERT_TRUE(ready.has_value()) << "the hostile peers did not get their connections made";
    std::printf("[ figures ] hostile peers: %s; sharer VmRSS %ld kB before, %ld kB with them\n", ready->c_str(),
                before, RssKb(sharer));

    const auto picture = road.Connect(budget);
    ASSERT_TRUE(picture.has_value()) << "the viewer did not get in while the connections were held";
    holder.Signal(SIGUSR1);
    const auto open = holder.ReadLine("open", budget.Deadline(30s));
    ASSERT_TRUE(open.has_value());
    std::printf("[ figures ] held connections still open when the viewer saw the desktop: %s\n",
                open->substr(5).c_str());
    // Connections that sent their HANDSHAKE were still held by the sharer when the viewer got in: the bound of one
    // source (half the sharer's limit, which follows its descriptor limit) made room by closing the oldest, not by
    // giving up on all of them.
    const long descriptors = std::atol(soft.c_str());
    const long perSource = std::min(512L, std::max(8L, descriptors / 16)) / 2;
    std::printf("[ figures ] the sharer's bounds: %ld descriptors, %ld connections from one source\n", descriptors,
                perSource);
    EXPECT_GE(std::stol(open->substr(5)), perSource / 2);
}

// Connections that each announce and send the largest message body right after their HANDSHAKE are refused at the
// header: the sharer's memory does not grow by the bodies. A client whose first TLS records hold one byte each is
// served.
TEST(HeldRoad, LargePendingMessagesCostNoMemoryAndOneByteRecordsAreServed)
{
    const Budget budget(280s);
    Road road(HeldOptions());
    ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";
    const pid_t sharer = road.sharer().pid();
    const long before = RssKb(sharer);
    constexpr int kLarge = 24;
    Holder holder(road.folder(), "127.0.0.1", road.port(), 0, 0, 0, kLarge, 0);
    ASSERT_TRUE(holder.ok());
    const auto ready = holder.ReadLine("ready", budget.Deadline(150s));
    ASSERT_TRUE(ready.has_value());
    const long after = RssKb(sharer);
    std::printf("[ figures ] %d pending connections with a 16 MiB message each: sharer VmRSS %ld kB before, %ld kB "
                "after, %ld kB per connection\n",
                kLarge, before, after, (after - before) / kLarge);
    // The sharer closes each of them at the message's header.
    std::string open;
    WaitFor(budget.Deadline(30s), [&] {
        holder.Signal(SIGUSR1);
        open = holder.ReadLine("open", budget.Deadline(10s)).value_or("");
        return open == "open 0";
    }, 500ms);
    EXPECT_EQ(open, "open 0") << "a connection with an over-long message before authentication stayed open";
    // Far below one body per connection (the sanitizer build's own overhead included).
    EXPECT_LT(after - before, 16L * 1024 * kLarge / 4);

    Holder split(road.folder(), "127.0.0.1", road.port(), 0, 0, 0, 0, 1);
    ASSERT_TRUE(split.ok());
    const auto pieces = split.ReadLine("pieces", budget.Deadline(60s));
    ASSERT_TRUE(pieces.has_value());
    EXPECT_EQ(*pieces, "pieces answered") << "a HANDSHAKE in one-byte TLS records got no answer";

    const auto picture = road.Connect(budget);
    EXPECT_TRUE(picture.has_value()) << "the viewer did not get in afterwards";
}

} // namespace

namespace {

// The bounds on unauthenticated connections leave a person the time to read the certificate prompt and to type
// the password: with the default settings, a viewer's user who waits at each of the two still gets in.
TEST(HeldRoad, APersonWhoTakesTheirTimeAtTheCertificateAndThePasswordGetsIn)
{
    const Budget budget(200s);
    Road road;
    ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";
    ASSERT_TRUE(road.StartViewer(budget)) << "the viewer's main window never came up";
    std::vector<std::string> prompts;
    const auto session = road.LogIn(budget, [&](const TopLevel& prompt) {
        prompts.push_back(prompt.name);
        std::this_thread::sleep_for(15s); // reading, looking the password up
    });
    ASSERT_TRUE(session) << "the session window never came up after the user took their time";
    EXPECT_EQ(prompts.size(), 2u) << "each prompt is answered once";
}

} // namespace
