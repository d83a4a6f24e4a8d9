// ZorvTransport: the router-URL rules, the scheme table, and real connections over tcp, tls, ws and wss to echo
// servers of Python's asyncio, ssl and websockets (tests/rpc/zorv_echo_server.py) on 127.0.0.1.
#include "rpc/zorv_transport.h"

#include "rtc/cert.h"
#include "rtc/startup.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(ZorvTransportUrl, Normalise)
{
    const struct {
        const char* in;
        int result;
        const char* scheme;
        const char* host;
        int port;
        const char* url;
    } cases[] = {
        {"https://broker.example/rpc?token=1", 1, "wss", "broker.example", 443, "wss://broker.example:443/rpc"},
        {"https://broker.example", 1, "wss", "broker.example", 443, "wss://broker.example:443/"},
        {"HTTPS://broker.example", 1, "wss", "broker.example", 443, "wss://broker.example:443/"},
        {"HtTpS://broker.example:8443/a", 1, "wss", "broker.example", 8443, "wss://broker.example:8443/a"},
        {"http://host", 1, "ws", "host", 80, "ws://host:80/"},
        {"HTTP://host:8080/a/b?x=y&z", 1, "ws", "host", 8080, "ws://host:8080/a/b"},
        {"ws://host", 1, "ws", "host", 80, "ws://host:80/"},
        {"wss://host:9443/path?q", 1, "wss", "host", 9443, "wss://host:9443/path"},
        {"tcp://host", 1, "tcp", "host", 0, "tcp://host/"},
        {"tcp://10.1.2.3:4000", 1, "tcp", "10.1.2.3", 4000, "tcp://10.1.2.3:4000/"},
        {"tls://host:4433", 1, "tls", "host", 4433, "tls://host:4433/"},
        {"TLS://host:4433", 1, "TLS", "host", 4433, "TLS://host:4433/"},
        {"ftp://host", 1, "ftp", "host", 21, "ftp://host:21/"},
        {"tcp://[::1]:5/x", 1, "tcp", "::1", 5, "tcp://[::1]:5/x"},
        {"", -1, "", "", 0, ""},
        {"no-scheme-here", -1, "", "", 0, ""},
        {"tcp://", -1, "", "", 0, ""},
        {"http://host:65536/", -1, "", "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        ZorvTransportUrl out;
        out.port = 7; // cleared on failure too
        EXPECT_EQ(ZorvTransport_NormalizeUrl(c.in, &out), c.result);
        EXPECT_EQ(out.scheme, c.scheme);
        EXPECT_EQ(out.host, c.host);
        EXPECT_EQ(out.port, c.port);
        EXPECT_EQ(out.url, c.url);
    }
    ZorvTransportUrl out;
    EXPECT_EQ(ZorvTransport_NormalizeUrl(nullptr, &out), -1);
    // The URL itself is valid, so the missing output is the only reason for the failure.
    EXPECT_EQ(ZorvTransport_NormalizeUrl("tcp://host:1", nullptr), -1);
}

TEST(ZorvTransportUrl, SchemeKind)
{
    // Names are compared exactly, so "WSS" is not "wss". An unknown, empty or null scheme is
    // treated as a stream without TLS.
    const struct {
        const char* scheme;
        int kind;
        bool secure;
    } cases[] = {
        {"tcp", ZORV_TRANSPORT_KIND_STREAM, false},   {"tls", ZORV_TRANSPORT_KIND_STREAM, true},
        {"ws", ZORV_TRANSPORT_KIND_WEBSOCKET, false}, {"wss", ZORV_TRANSPORT_KIND_WEBSOCKET, true},
        {"ftp", ZORV_TRANSPORT_KIND_STREAM, false},   {"TLS", ZORV_TRANSPORT_KIND_STREAM, false},
        {"WSS", ZORV_TRANSPORT_KIND_STREAM, false},   {"", ZORV_TRANSPORT_KIND_STREAM, false},
        {nullptr, ZORV_TRANSPORT_KIND_STREAM, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scheme ? c.scheme : "(null)");
        // Starts as the opposite of the expected value, so a call that leaves the flag unwritten
        // fails in every row.
        bool secure = !c.secure;
        EXPECT_EQ(ZorvTransport_SchemeKind(c.scheme, &secure), c.kind);
        EXPECT_EQ(secure, c.secure);
    }
}

TEST(ZorvTransportBasics, CallsBeforeConnectAndBadArguments)
{
    ZorvTransport* t = ZorvTransport_New();
    ASSERT_NE(t, nullptr);
    EXPECT_LT(ZorvTransport_Send(t, "x", 1), 0);
    // Waiting without a connection is an error, -1, and not the 0 that an idle connection gives on
    // a time-out.
    EXPECT_EQ(ZorvTransport_WaitData(t, 1, 0), -1);
    EXPECT_EQ(ZorvTransport_ViewData(t, 1), nullptr);
    EXPECT_EQ(ZorvTransport_SeekData(t, 1), 0);
    EXPECT_EQ(ZorvTransport_GetEventHandles(t, nullptr), 0);
    EXPECT_LT(ZorvTransport_Connect(t, nullptr, 1000, nullptr), 0);
    EXPECT_LT(ZorvTransport_Connect(t, "not a url", 1000, nullptr), 0);
    EXPECT_LT(ZorvTransport_Connect(nullptr, "tcp://127.0.0.1:1", 1000, nullptr), 0);
    // An unknown option number is refused, while a known option accepts a null callback, as the
    // next line shows.
    EXPECT_FALSE(ZorvTransport_SetCallback(t, 2000, nullptr, nullptr));
    EXPECT_TRUE(ZorvTransport_SetCallback(t, ZORV_TRANSPORT_OPTION_VERIFY, nullptr, nullptr));
    EXPECT_EQ(ZorvTransport_GetKind(t), ZORV_TRANSPORT_KIND_STREAM);
    // Holds after the failed connects above as well: the URL is an empty string, not null.
    EXPECT_STREQ(ZorvTransport_GetUrl(t), "");
    ZorvTransport_Free(t);
    ZorvTransport_Free(nullptr);
}

// A port on 127.0.0.1 where nothing listens (bound, never listening, closed at the end of the test).
class ClosedPort {
public:
    // The port field is zero, so the system picks a free port, and getsockname then tells which.
    // Holding the socket bound keeps the port from being given to others, and without a listen
    // call connections to it are refused.
    ClosedPort()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(a);
        // If any step fails the port stays 0, which the test checks for before dialling.
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~ClosedPort()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(ZorvTransportBasics, RefusedDialIsAFailure)
{
    // Lives outside the loop so that the port stays held for all four dials.
    ClosedPort closed;
    ASSERT_GT(closed.port(), 0);
    for (const char* scheme : {"tcp", "tls", "ws", "wss"}) {
        SCOPED_TRACE(scheme);
        ZorvTransport* t = ZorvTransport_New();
        const std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(closed.port());
        // The refusal comes from the TCP connection itself, before TLS or the WebSocket opening
        // could begin, so no certificate check is needed here.
        EXPECT_LT(ZorvTransport_Connect(t, url.c_str(), 5000, nullptr), 0);
        EXPECT_EQ(ZorvTransport_WaitData(t, 1, 0), -1);
        ZorvTransport_Free(t);
    }
}

// The echo servers with a test CA of their own.
class EchoServers {
public:
    // Makes the certificates, starts the Python script and reads the four ports it prints. Each
    // early return leaves the first port at 0, so ok() reports the failure.
    EchoServers()
    {
        const std::string d = dir_.path();
        if (!dir_.ok() || !kyt_test::MakeTestServerPki(d))
            return;
        ca_ = KytCert_LoadPemData(kyt_test::ReadFileText(d + "/ca.pem").c_str());
        int out[2];
        if (!ca_ || pipe(out) != 0)
            return;
        // The strings are built before the fork, so the child has nothing to do but rearrange
        // descriptors and start the script.
        const std::string script = std::string(KYT_SOURCE_DIR) + "/tests/rpc/zorv_echo_server.py";
        const std::string cert = d + "/server.pem", key = d + "/server.key";
        pid_ = fork();
        if (pid_ == 0) {
            // Standard output now refers to the pipe, so both original descriptors can be closed
            // in the child.
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execl("/usr/bin/python3", "python3", script.c_str(), cert.c_str(), key.c_str(), static_cast<char*>(nullptr));
            // Reached only if the script could not be started. _exit skips the exit handlers and
            // buffered output inherited from the test program, which belong to the parent.
            _exit(127);
        }
        // The parent must give up its copy of the write end. Otherwise a child that dies early
        // would not show as end of file, and the loop below would sit out its time limit.
        close(out[1]);
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        // The line may arrive in pieces, so reading goes on until a newline. End of file, a failed
        // fork or 30 seconds without output also end the loop; the limit applies to each wait, not
        // to the whole.
        while (pid_ > 0 && line.find('\n') == std::string::npos && poll(&p, 1, 30000) == 1) {
            char buffer[64];
            ssize_t n = read(out[0], buffer, sizeof(buffer));
            if (n <= 0)
                break;
            line.append(buffer, static_cast<size_t>(n));
        }
        close(out[0]);
        // The order is tcp, tls, ws, wss. A short line may already have filled the first port, as
        // "5001 5002" would, so it is reset to make ok() false.
        if (std::sscanf(line.c_str(), "%d %d %d %d", &tcp_, &tls_, &ws_, &wss_) != 4)
            tcp_ = 0;
    }
    ~EchoServers()
    {
        // The guard matters: the value is -1 when no child was started, and kill with -1 would
        // signal every process the user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            // Waits until the script has ended, which also leaves no zombie process. The directory
            // with its certificate files is a member and is destroyed only after this body.
            waitpid(pid_, &status, 0);
        }
        KytCert_Free(ca_);
    }
    bool ok() const { return tcp_ > 0 && ca_; }
    std::string Url(const std::string& scheme, const char* host = "localhost") const
    {
        // Any scheme other than the first three gets the wss port.
        const int port = scheme == "tcp" ? tcp_ : scheme == "tls" ? tls_ : scheme == "ws" ? ws_ : wss_;
        return scheme + "://" + host + ":" + std::to_string(port);
    }
    const KytCert* ca() const { return ca_; }

private:
    kyt_test::TempDir dir_{"kyt_zorv"};
    pid_t pid_ = -1;
    int tcp_ = 0, tls_ = 0, ws_ = 0, wss_ = 0;
    KytCert* ca_ = nullptr;
};

// Handed to the callbacks as their user pointer, so it has to live as long as the transport that
// uses it. The tests declare it before dialling.
struct VerifyRecord {
    const KytCert* ca = nullptr;
    int calls = 0;
};

// The router's certificate must chain to the test CA and name the host dialled.
int VerifyAgainstCa(void* user, KytCert* peer, const char* serverName, const char*, uint32_t*, void*)
{
    auto* record = static_cast<VerifyRecord*>(user);
    // Counted before the verdict, so a refused certificate counts as a call too.
    ++record->calls;
    return peer && KytCert_Verify(peer, record->ca, nullptr, serverName) == 0 ? 1 : -1;
}

// Rejects whatever it is shown but still counts, which lets a test tell a refused certificate from
// a check that was not asked.
int Refuse(void* user, KytCert*, const char*, const char*, uint32_t*, void*)
{
    ++static_cast<VerifyRecord*>(user)->calls;
    return -1;
}

// The start-up and the servers are shared by the whole suite, while each test dials transports of
// its own.
class ZorvTransportLive : public ::testing::Test {
protected:
    // The name resolver and the trust store come with the communication layer's start-up, as in the program.
    static void SetUpTestSuite()
    {
        started_ = KytSocket_Startup();
        servers_ = new EchoServers;
    }
    static void TearDownTestSuite()
    {
        // Undoes the set-up in reverse: the servers release their CA certificate before the socket
        // layer is cleaned up.
        delete servers_;
        servers_ = nullptr;
        if (started_)
            KytSocket_Cleanup();
    }
    void SetUp() override
    {
        ASSERT_TRUE(started_);
        ASSERT_TRUE(servers_->ok()) << "the echo servers did not start";
    }

    // A connected transport with the CA check registered; NULL (with a failure) otherwise.
    ZorvTransport* Dial(const std::string& scheme, VerifyRecord* record)
    {
        ZorvTransport* t = ZorvTransport_New();
        // Has to be set before connecting, because the callback reads it during the TLS handshake.
        record->ca = servers_->ca();
        EXPECT_TRUE(ZorvTransport_SetCallback(t, ZORV_TRANSPORT_OPTION_VERIFY, VerifyAgainstCa, record));
        const int connected = ZorvTransport_Connect(t, servers_->Url(scheme).c_str(), 10000, nullptr);
        // An ASSERT would return without a value, which does not compile in a function returning a
        // pointer. The failure is recorded here, and the callers skip to the next scheme on null.
        EXPECT_GT(connected, 0) << scheme;
        if (connected <= 0) {
            ZorvTransport_Free(t);
            return nullptr;
        }
        return t;
    }

    // A pointer rather than an object, so that the servers can be made after the socket start-up
    // and deleted before its clean-up.
    static EchoServers* servers_;
    static bool started_;
};

EchoServers* ZorvTransportLive::servers_ = nullptr;
bool ZorvTransportLive::started_ = false;

const char* const kSchemes[] = {"tcp", "tls", "ws", "wss"};

// Seed 1 gives 1, 8, 15 and so on, seed 2 gives 2, 9, 16. Different seeds make two messages differ
// at every position, so mixed-up data shows.
std::vector<uint8_t> Pattern(size_t n, unsigned seed)
{
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>((i * 7 + seed) & 0xFF);
    return out;
}

TEST_F(ZorvTransportLive, SendWaitViewSeek)
{
    for (const char* scheme : kSchemes) {
        SCOPED_TRACE(scheme);
        VerifyRecord record;
        ZorvTransport* t = Dial(scheme, &record);
        if (!t)
            continue;
        const bool secure = std::strcmp(scheme, "tls") == 0 || std::strcmp(scheme, "wss") == 0;
        EXPECT_EQ(record.calls > 0, secure); // the check reached the TLS layer exactly when TLS runs
        EXPECT_EQ(ZorvTransport_IsSecure(t), secure);
        EXPECT_EQ(ZorvTransport_GetKind(t),
                  scheme[0] == 'w' ? ZORV_TRANSPORT_KIND_WEBSOCKET : ZORV_TRANSPORT_KIND_STREAM);
        EXPECT_STREQ(ZorvTransport_GetHost(t), "localhost");

        // Idle: a zero time-out answers at once that nothing is there.
        EXPECT_EQ(ZorvTransport_WaitData(t, 1, 0), 0);
        kyt_event handles[ZORV_TRANSPORT_EVENT_HANDLES];
        const int count = ZorvTransport_GetEventHandles(t, handles);
        ASSERT_GT(count, 0);
        // A null array asks for the count alone.
        EXPECT_EQ(ZorvTransport_GetEventHandles(t, nullptr), count);

        // Two messages sent, then waited for, viewed and consumed one after the other.
        const std::vector<uint8_t> a = Pattern(300, 1), b = Pattern(40, 2);
        ASSERT_GT(ZorvTransport_Send(t, a.data(), static_cast<uint32_t>(a.size())), 0);
        ASSERT_GT(ZorvTransport_Send(t, b.data(), static_cast<uint32_t>(b.size())), 0);
        // The wait counts bytes, not messages: it succeeds once all 340 bytes of the two are held.
        ASSERT_EQ(ZorvTransport_WaitData(t, a.size() + b.size(), 10000), 1);
        if (scheme[0] == 'w') { // the receive buffer's data event comes first and is set while bytes are held
            EXPECT_TRUE(kyt_event_is_set(handles[0]));
        }
        uint8_t* view = ZorvTransport_ViewData(t, a.size());
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(view, view + a.size()), a);
        EXPECT_EQ(ZorvTransport_ViewData(t, a.size())[0], a[0]); // viewing does not consume
        // Drops the first 300 bytes, so the next view starts at the first byte of the second
        // message.
        EXPECT_EQ(ZorvTransport_SeekData(t, a.size()), 1);
        view = ZorvTransport_ViewData(t, b.size());
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(view, view + b.size()), b);
        // Asking for 41 bytes when 40 are held must also leave them in place, as the next line
        // still consumes all 40.
        EXPECT_EQ(ZorvTransport_SeekData(t, b.size() + 1), 0); // more than is held
        EXPECT_EQ(ZorvTransport_SeekData(t, b.size()), 1);
        EXPECT_EQ(ZorvTransport_ViewData(t, 1), nullptr);
        if (scheme[0] == 'w') {
            // Taking the last byte clears the event; if it stayed set, a thread waiting on it
            // would wake with nothing to read.
            EXPECT_FALSE(kyt_event_is_set(handles[0]));
        }
        EXPECT_EQ(ZorvTransport_WaitData(t, 1, 0), 0);
        // A request above the message limit is an error at once, not a time-out, which would be 0.
        EXPECT_EQ(ZorvTransport_WaitData(t, ZORV_TRANSPORT_MAX_MESSAGE_SIZE + 1, 0), -1);
        ZorvTransport_Free(t);
    }
}

TEST_F(ZorvTransportLive, LargeMessagesArriveWhole)
{
    const size_t n = 100000; // beyond the WebSocket receive buffer's first size and one frame of ours
    std::vector<uint8_t> expectedBig(n);
    // Has to equal what the server generates for the BIG command. The values run from 0 to 250 and
    // start again, so a block lost or repeated at a power-of-two size shifts the pattern and is
    // noticed.
    for (size_t i = 0; i < n; ++i)
        expectedBig[i] = static_cast<uint8_t>(i % 251);
    for (const char* scheme : kSchemes) {
        SCOPED_TRACE(scheme);
        VerifyRecord record;
        ZorvTransport* t = Dial(scheme, &record);
        if (!t)
            continue;
        // One message of 100000 bytes from the server (one WebSocket frame).
        const std::string command = "BIG " + std::to_string(n);
        // The text "BIG 100000" is a command, so the server replies with generated data instead of
        // an echo.
        ASSERT_GT(ZorvTransport_Send(t, command.data(), static_cast<uint32_t>(command.size())), 0);
        // All the bytes must be held at once, because the view below hands them out as one
        // contiguous block.
        ASSERT_EQ(ZorvTransport_WaitData(t, n, 10000), 1);
        uint8_t* view = ZorvTransport_ViewData(t, n);
        ASSERT_NE(view, nullptr);
        EXPECT_TRUE(std::equal(view, view + n, expectedBig.begin()));
        // The buffer has to be emptied here, or the view of the echo would begin with the server's
        // data.
        EXPECT_EQ(ZorvTransport_SeekData(t, n), 1);

        // 100000 bytes sent by us come back whole (over WebSocket as several frames).
        const std::vector<uint8_t> mine = Pattern(n, 3);
        ASSERT_GT(ZorvTransport_Send(t, mine.data(), static_cast<uint32_t>(n)), 0);
        ASSERT_EQ(ZorvTransport_WaitData(t, n, 10000), 1);
        view = ZorvTransport_ViewData(t, n);
        ASSERT_NE(view, nullptr);
        EXPECT_TRUE(std::equal(view, view + n, mine.begin()));
        EXPECT_EQ(ZorvTransport_SeekData(t, n), 1);
        ZorvTransport_Free(t);
    }
}

TEST_F(ZorvTransportLive, ClosedPeerFailsTheWait)
{
    for (const char* scheme : kSchemes) {
        SCOPED_TRACE(scheme);
        VerifyRecord record;
        ZorvTransport* t = Dial(scheme, &record);
        if (!t)
            continue;
        // The command makes the server close the connection instead of echoing the four bytes.
        ASSERT_GT(ZorvTransport_Send(t, "QUIT", 4), 0);
        int result = 0;
        EXPECT_TRUE(kyt_test::WaitUntil(
            [&] {
                // A result of 0 only means that the close has not arrived within this second, so
                // the wait is repeated. Arriving data would give 1 and end the loop as well, which
                // is why the value is checked afterwards.
                result = ZorvTransport_WaitData(t, 1, 1000);
                return result != 0;
            },
            std::chrono::seconds(20)));
        EXPECT_EQ(result, -1);
        ZorvTransport_Free(t);
    }
}

TEST_F(ZorvTransportLive, CertificateCheckDecides)
{
    enum class Check { Refuse, None };
    // Both ways end in a failed connect, but for different reasons: either the registered callback
    // says no, or without a callback the trust store decides.
    const struct {
        const char* label;
        const char* scheme;
        Check check;
    } cases[] = {
        {"tls, refusing check", "tls", Check::Refuse},
        {"wss, refusing check", "wss", Check::Refuse},
        {"tls, no check: the web trust store does not know the test CA", "tls", Check::None},
        {"wss, no check", "wss", Check::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        VerifyRecord record;
        record.ca = servers_->ca();
        ZorvTransport* t = ZorvTransport_New();
        if (c.check == Check::Refuse)
            ZorvTransport_SetCallback(t, ZORV_TRANSPORT_OPTION_VERIFY, Refuse, &record);
        EXPECT_LT(ZorvTransport_Connect(t, servers_->Url(c.scheme).c_str(), 10000, nullptr), 0);
        // Tells the two reasons apart: the refusing callback must have been asked, and without one
        // the count stays 0.
        EXPECT_EQ(record.calls > 0, c.check != Check::None);
        ZorvTransport_Free(t);
    }
}

} // namespace
