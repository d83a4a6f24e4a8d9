#include "rtc/proxy.h"

#include "proxy_fixture.h"

#include "rtc/bio.h"
#include "rtc/connector.h"
#include "rtc/startup.h"
#include "rtc/tcp.h"
#include "rtc/tls.h"
#include "rtc/websocket.h"
#include "support/log_capture.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using kyt_test::LogCapture;
using kyt_test::ReadExactly;
using kyt_test::ScriptedServer;
using kyt_test::WriteAll;

constexpr uint32_t kConnectMs = 30000;

const char* const kProxyVariables[] = {"all_proxy",   "ALL_PROXY",  "socks_proxy", "SOCKS_PROXY", "https_proxy",
                                       "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",  "no_proxy",    "NO_PROXY"};

using Vars = std::vector<std::pair<const char*, std::string>>;

// Sets the proxy variables of one test (all others cleared) and holds a reference to the configuration they give.
class ProxyEnv {
public:
    explicit ProxyEnv(std::vector<std::pair<const char*, std::string>> variables)
    {
        for (const char* name : kProxyVariables)
            unsetenv(name);
        for (const auto& [name, value] : variables)
            setenv(name, value.c_str(), 1);
        proxy_ = KytProxy_Get();
    }
    ~ProxyEnv()
    {
        if (proxy_)
            KytProxy_Release();
        for (const char* name : kProxyVariables)
            unsetenv(name);
    }
    KytProxy* get() const { return proxy_; }

private:
    KytProxy* proxy_ = nullptr;
};

std::string Url(const char* scheme, int port)
{
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
}

int AcceptAll(void*, KytCert*, const char*, const char*, uint32_t*, void*)
{
    return 1;
}

// Connects through whatever proxy the environment names to the TLS echo server and checks the echo.
void ConnectThroughToTls(kyt_test::TlsEchoServer& server, const char* host = "127.0.0.1")
{
    std::unique_ptr<KytConnector, decltype(&KytConnector_Free)> owner(KytConnector_New(0), &KytConnector_Free);
    KytConnector* connector = owner.get();
    ASSERT_NE(connector, nullptr);
    std::string target = std::string(host) + ":" + std::to_string(server.port());
    ASSERT_EQ(KytConnector_SetUrl(connector, target.c_str()), 1);
    ASSERT_TRUE(KytConnector_TcpInit(connector));
    ASSERT_EQ(KytConnector_TcpConnect(connector, kConnectMs, nullptr), 1);
    ASSERT_TRUE(KytConnector_TlsInit(connector));
    KytBio* head = KytConnector_GetBio(connector);
    ASSERT_EQ(KytBio_Call(head, KYT_BIO_CTRL_SET_VERIFY_CALLBACK, reinterpret_cast<void*>(&AcceptAll), 0), 1);
    ASSERT_EQ(KytConnector_TlsConnect(connector, kConnectMs, nullptr), 1);
    const uint8_t hello[4] = {0x28, 0x00, 0x01, 0x80};
    ASSERT_EQ(KytBio_Write(head, hello, 4, 0), 4);
    uint8_t echo[4] = {};
    int got = 0;
    for (int tries = 0; got < 4 && tries < 200; ++tries) {
        int n = KytBio_Read(head, echo + got, 4 - got, kConnectMs);
        ASSERT_GE(n, 0);
        if (n == 0)
            KytBio_Wait(head, 300, KYT_BIO_EVENT_DEFAULT);
        got += n;
    }
    EXPECT_EQ(std::memcmp(echo, hello, 4), 0);
}

TEST(ProxyKinds, NamesAndParsing)
{
    const char* names[] = {"NONE", "HTTP", "HTTPS", "SOCKS", "SOCKS4", "SOCKS4A", "SOCKS5", "SOCKS5H"};
    for (int kind = 0; kind < 8; ++kind)
        EXPECT_STREQ(KytProxy_GetKindName(kind), names[kind]);
    EXPECT_STREQ(KytProxy_GetKindName(8), "UNKNOWN");
    EXPECT_STREQ(KytProxy_GetKindName(-1), "UNKNOWN");

    struct Case {
        const char* url;
        int result, kind;
        const char* host;
        int port;
    } cases[] = {
        {"http://proxy.example", 1, KYT_PROXY_HTTP, "proxy.example", 80},
        {"HTTPS://proxy.example", 1, KYT_PROXY_HTTPS, "proxy.example", 443},
        {"http://proxy.example:3128/", 1, KYT_PROXY_HTTP, "proxy.example", 3128},
        {"socks://10.0.0.1:1080", 1, KYT_PROXY_SOCKS, "10.0.0.1", 1080},
        {"socks4://10.0.0.1:1080", 1, KYT_PROXY_SOCKS4, "10.0.0.1", 1080},
        {"Socks4a://h:1", 1, KYT_PROXY_SOCKS4A, "h", 1},
        {"socks5://h:1080", 1, KYT_PROXY_SOCKS5, "h", 1080},
        {"socks5h://user:secret@h:1080", 1, KYT_PROXY_SOCKS5H, "h", 1080},
        {"socks5://h", 1, KYT_PROXY_SOCKS5, "h", 0},
        {"ftp://h:21", 1, KYT_PROXY_NONE, "h", 21},
        {"h:8080", 0, 0, nullptr, 0}, // the scheme is required
        {"http://", 0, 0, nullptr, 0},
        {"http://h:99999", 0, 0, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        int kind = -1, port = -1;
        char* host = nullptr;
        ASSERT_EQ(KytProxy_Parse(c.url, &kind, &host, &port), c.result);
        if (c.result == 1) {
            EXPECT_EQ(kind, c.kind);
            EXPECT_STREQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
        std::free(host);
    }
}

TEST(ProxyKinds, MaskedUrls)
{
    struct Case {
        const char* url;
        const char* masked;
    } cases[] = {
        {"http://proxy:3128", "http://proxy:3128"},
        {"http://user:secret@proxy:3128", "http://***@proxy:3128"},
        {"socks5h://user@proxy:1080/x@y", "socks5h://***@proxy:1080/x@y"},
        {"proxy:3128", "proxy:3128"},
    };
    for (const Case& c : cases) {
        char out[KYT_PROXY_URL_SIZE];
        KytProxy_MaskUrl(c.url, out, sizeof(out));
        EXPECT_STREQ(out, c.masked) << c.url;
    }
}

TEST(ProxyReplies, Checks)
{
    struct Case {
        int which; // 4 SOCKS4 reply, 2 SOCKS5 greeting reply, 5 SOCKS5 connect reply
        std::vector<uint8_t> bytes;
        int result;
        const char* log;
    } cases[] = {
        {4, {0, 90, 0, 80, 1, 2, 3, 4}, 1, nullptr},
        {4, {4, 90, 0, 80, 1, 2, 3, 4}, -1, "SOCKS4_CONNECT_RSP: unexpected version 4"},
        {4, {0, 91, 0, 0, 0, 0, 0, 0}, -1, "SOCKS4_CONNECT_RSP: unexpected result 91"},
        {4, {0, 90, 0}, -1, nullptr},
        {2, {5, 0}, 1, nullptr},
        {2, {4, 0}, -1, "SOCKS5_HANDSHAKE_RSP: unexpected version 4"},
        {2, {5, 0xFF}, -1, "SOCKS5_HANDSHAKE_RSP: unexpected method 255"},
        {5, {5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90}, 1, nullptr},
        {5, {5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, -1, nullptr}, // connection refused
        {5, {5, 0, 0, 4, 0, 0, 0, 0, 0, 0}, -1, "SOCKS5_CONNECT_RSP: unexpected address type 4"},
        {5, {4, 0, 0, 1, 0, 0, 0, 0, 0, 0}, -1, "SOCKS5_CONNECT_RSP: unexpected version 4"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        int rc = c.which == 4   ? KytProxy_CheckSocks4Reply(c.bytes.data(), c.bytes.size())
                 : c.which == 2 ? KytProxy_CheckSocks5Greeting(c.bytes.data(), c.bytes.size())
                                : KytProxy_CheckSocks5Reply(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(rc, c.result);
        if (c.log) {
            EXPECT_EQ(log.Count(KYT_LOG_WARN, c.log), 1) << c.log;
        }
    }

    struct HttpCase {
        std::string reply;
        int result;
        size_t head;
        const char* log;
    } http[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", 1, 39, nullptr},
        {"HTTP/1.0 200 OK\r\nVia: x\r\n\r\nTUNNEL", 1, 27, nullptr},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", -1, 0,
         "Proxy-Authenticate: Basic"},
        {"HTTP/1.1 20", -1, 0, "HTTP_PROXY_RSP: invalid response size: 11"},
        {"HTTP/1.1 200 OK\r\nVia: x\r\n", -1, 0, "HTTP_PROXY_RSP: could not find header end marker"},
        {"garbage garbage garbage\r\n\r\n", -1, 0, nullptr},
    };
    for (const HttpCase& c : http) {
        LogCapture log;
        size_t head = 99;
        EXPECT_EQ(KytProxy_CheckHttpReply(c.reply.data(), c.reply.size(), &head), c.result) << c.reply;
        EXPECT_EQ(head, c.head) << c.reply;
        if (c.log) {
            EXPECT_GE(log.Count(KYT_LOG_WARN, c.log), 1) << c.log;
        }
    }
}

TEST(ProxyDiscovery, OrderBypassAndMasking)
{
    {
        ProxyEnv env(Vars{});
        EXPECT_EQ(env.get(), nullptr);
        EXPECT_FALSE(KytProxy_IsEnabled(env.get(), "example.com"));
        EXPECT_EQ(KytProxy_GetUrl(env.get()), nullptr);
    }
    {
        // A socks and an http proxy at once: the socks one is used; a value without scheme gets the name.
        ProxyEnv env(Vars{{"socks_proxy", "10.1.1.1:1080"}, {"http_proxy", "http://10.2.2.2:3128"}});
        ASSERT_NE(env.get(), nullptr);
        EXPECT_STREQ(KytProxy_GetUrl(env.get()), "socks://10.1.1.1:1080");
        EXPECT_EQ(KytProxy_GetKind(env.get()), KYT_PROXY_SOCKS);
        char buffer[64];
        EXPECT_EQ(KytProxy_GetProxy(env.get(), KYT_PROXY_HTTP, buffer, sizeof(buffer)), 1);
        EXPECT_STREQ(buffer, "http://10.2.2.2:3128");
        EXPECT_EQ(KytProxy_GetProxy(env.get(), KYT_PROXY_HTTP, buffer, 5), 0);
        EXPECT_EQ(KytProxy_GetProxy(env.get(), KYT_PROXY_HTTPS, buffer, sizeof(buffer)), -1);
    }
    {
        ProxyEnv env(Vars{{"HTTPS_PROXY", "https://10.3.3.3"}, {"http_proxy", "http://10.2.2.2:3128"}});
        ASSERT_NE(env.get(), nullptr);
        EXPECT_STREQ(KytProxy_GetUrl(env.get()), "https://10.3.3.3");
    }
    {
        LogCapture log;
        ProxyEnv env(Vars{{"all_proxy", "socks5h://alice:s3cret@10.1.1.1:1080"}});
        ASSERT_NE(env.get(), nullptr);
        EXPECT_EQ(KytProxy_GetKind(env.get()), KYT_PROXY_SOCKS5H);
        for (const auto& record : log.Records())
            EXPECT_EQ(record.text.find("s3cret"), std::string::npos) << record.text;
        EXPECT_EQ(log.Count(KYT_LOG_DEBUG, "proxyUrl: socks5h://***@10.1.1.1:1080"), 1);
    }
    {
        ProxyEnv env(Vars{{"http_proxy", "http://10.2.2.2:3128"},
                          {"no_proxy", "localhost, .corp.example,10.9.9.9:80 [::1] Internal"}});
        struct Case {
            const char* host;
            bool viaProxy;
        } cases[] = {
            {"example.com", true},   {"localhost", false},    {"LOCALHOST", false}, {"a.corp.example", false},
            {"corp.example", false}, {"xcorp.example", true}, {"10.9.9.9", false},  {"::1", false},
            {"internal", false},     {"a.internal", false},   {nullptr, true},      {"\xff\xfe", true},
        };
        for (const Case& c : cases)
            EXPECT_EQ(KytProxy_IsEnabled(env.get(), c.host), c.viaProxy) << (c.host ? c.host : "(null)");
    }
    {
        ProxyEnv env(Vars{{"http_proxy", "http://10.2.2.2:3128"}, {"no_proxy", "*"}});
        EXPECT_FALSE(KytProxy_IsEnabled(env.get(), "example.com"));
    }
}

// Scripted proxies: the handshake bytes on the wire and the answers real servers will not give.
class ScriptedProxyTest : public ::testing::Test {
protected:
    KytBio* NewTcpLayer()
    {
        KytTcp* tcp = KytTcp_New();
        KytBio* layer = KytBio_New(&KytTcpBio_Def);
        KytBio_SetContext(layer, tcp);
        KytBio_Init(layer, KYT_BIO_FLAG_OWNER);
        return layer;
    }
};

TEST_F(ScriptedProxyTest, Socks4aSendsTheNameAndTunnels)
{
    kyt_test::TlsEchoServer tls;
    std::vector<uint8_t> request;
    ScriptedServer proxy([&](int fd, int) {
        std::vector<uint8_t> head; // the fixed part and the empty user id
        if (!ReadExactly(fd, head, 9))
            return;
        std::vector<uint8_t> name;
        uint8_t byte = 1;
        while (byte != 0 && name.size() < 300) {
            std::vector<uint8_t> one;
            if (!ReadExactly(fd, one, 1))
                return;
            byte = one[0];
            name.push_back(byte);
        }
        request = head;
        request.insert(request.end(), name.begin(), name.end());
        const uint8_t granted[8] = {0, 90, 0, 0, 0, 0, 0, 0};
        WriteAll(fd, granted, 8);
        int target = kyt_test::ConnectLoopback(tls.port());
        kyt_test::Relay(fd, target);
        close(target);
    });
    ProxyEnv env(Vars{{"all_proxy", Url("socks4a", proxy.port())}});
    ConnectThroughToTls(tls, "localhost");
    EXPECT_EQ(tls.echoed(), 1);
    std::vector<uint8_t> expected = {
        0x04, 0x01, static_cast<uint8_t>(tls.port() >> 8), static_cast<uint8_t>(tls.port() & 0xFF), 0, 0, 0, 1, 0};
    for (char c : std::string("localhost"))
        expected.push_back(static_cast<uint8_t>(c));
    expected.push_back(0);
    EXPECT_EQ(request, expected);
}

TEST_F(ScriptedProxyTest, Socks4AndTheSocksFallbackTunnel)
{
    kyt_test::TlsEchoServer tls;
    // First connection refuses the SOCKS4 request; the second speaks SOCKS5 and tunnels.
    std::vector<uint8_t> socks4, socks5;
    std::atomic<bool> fallback{false};
    std::atomic<bool> grantSocks4{false};
    ScriptedServer proxy([&](int fd, int index) {
        std::vector<uint8_t> bytes;
        if (!fallback) {
            if (!ReadExactly(fd, bytes, 9))
                return;
            socks4 = bytes;
            if (index == 0 && !grantSocks4) {
                const uint8_t refused[8] = {0, 91, 0, 0, 0, 0, 0, 0};
                WriteAll(fd, refused, 8);
                fallback = true;
                return;
            }
            const uint8_t granted[8] = {0, 90, 0, 0, 0, 0, 0, 0};
            WriteAll(fd, granted, 8);
        } else {
            if (!ReadExactly(fd, bytes, 3))
                return;
            const uint8_t method[2] = {5, 0};
            WriteAll(fd, method, 2);
            if (!ReadExactly(fd, socks5, 10))
                return;
            const uint8_t ok[10] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
            WriteAll(fd, ok, 10);
        }
        int target = kyt_test::ConnectLoopback(tls.port());
        kyt_test::Relay(fd, target);
        close(target);
    });
    {
        ProxyEnv env(Vars{{"all_proxy", Url("socks", proxy.port())}});
        LogCapture log;
        ConnectThroughToTls(tls);
        EXPECT_EQ(log.Count(KYT_LOG_WARN, "SOCKS4_CONNECT_RSP: unexpected result 91"), 1);
        EXPECT_EQ(log.Count(KYT_LOG_WARN, "attempting a direct connection"), 0);
    }
    EXPECT_EQ(proxy.accepted(), 2);
    uint8_t hi = static_cast<uint8_t>(tls.port() >> 8), lo = static_cast<uint8_t>(tls.port() & 0xFF);
    EXPECT_EQ(socks4, (std::vector<uint8_t>{4, 1, hi, lo, 127, 0, 0, 1, 0}));
    EXPECT_EQ(socks5, (std::vector<uint8_t>{5, 1, 0, 1, 127, 0, 0, 1, hi, lo}));
    // Plain SOCKS4 on a proxy that grants it.
    fallback = false;
    grantSocks4 = true;
    {
        ProxyEnv env(Vars{{"all_proxy", Url("socks4", proxy.port())}});
        ConnectThroughToTls(tls);
    }
    EXPECT_EQ(tls.echoed(), 2);
}

// Bytes that come in the same segment as the "200" belong to the tunnel and reach the next reader.
TEST_F(ScriptedProxyTest, HttpReplyWithTunnelBytesKeepsThem)
{
    std::string request;
    ScriptedServer proxy([&](int fd, int) {
        std::string text;
        std::vector<uint8_t> one;
        while (text.find("\r\n\r\n") == std::string::npos && text.size() < 4096 && ReadExactly(fd, one, 1))
            text.push_back(static_cast<char>(one[0]));
        request = text;
        const std::string reply = "HTTP/1.1 200 Connection established\r\n\r\nTUNNEL-BYTES";
        WriteAll(fd, reply.data(), reply.size());
        std::vector<uint8_t> rest;
        ReadExactly(fd, rest, 1); // holds the connection until the client goes
    });
    ProxyEnv env(Vars{{"http_proxy", Url("http", proxy.port())}});
    KytBio* tcp = NewTcpLayer();
    ASSERT_EQ(KytProxy_Connect(env.get(), tcp, "target.example", 8443, kConnectMs, nullptr), 1);
    EXPECT_EQ(request, "CONNECT target.example:8443 HTTP/1.1\r\nHost: target.example:8443\r\n"
                       "Proxy-Connection: Keep-Alive\r\n\r\n");
    char tunnel[12] = {};
    ASSERT_EQ(KytBio_Peek(tcp, tunnel, sizeof(tunnel), kConnectMs), 12);
    EXPECT_EQ(std::string(tunnel, 12), "TUNNEL-BYTES");
    KytBio_ChainFree(tcp);
}

// A head that comes in two segments (the first one holding a whole status line) is waited for.
TEST_F(ScriptedProxyTest, HttpHeadInTwoSegments)
{
    ScriptedServer proxy([&](int fd, int) {
        std::string text;
        std::vector<uint8_t> one;
        while (text.find("\r\n\r\n") == std::string::npos && text.size() < 4096 && ReadExactly(fd, one, 1))
            text.push_back(static_cast<char>(one[0]));
        const std::string first = "HTTP/1.1 200 Connection established\r\n";
        const std::string second = "Proxy-agent: scripted\r\n\r\nT";
        WriteAll(fd, first.data(), first.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        WriteAll(fd, second.data(), second.size());
        std::vector<uint8_t> rest;
        ReadExactly(fd, rest, 1);
    });
    ProxyEnv env(Vars{{"http_proxy", Url("http", proxy.port())}});
    KytBio* tcp = NewTcpLayer();
    EXPECT_EQ(KytProxy_Connect(env.get(), tcp, "127.0.0.1", 443, kConnectMs, nullptr), 1);
    char tunnel = 0;
    EXPECT_EQ(KytBio_Peek(tcp, &tunnel, 1, kConnectMs), 1);
    EXPECT_EQ(tunnel, 'T');
    KytBio_ChainFree(tcp);
}

TEST_F(ScriptedProxyTest, RefusalsShortRepliesAndSilence)
{
    struct Case {
        const char* name;
        const char* scheme;
        std::vector<std::string> replies; // written after each read of the client's message
        std::string host;
        uint32_t timeoutMs;
        int result;
        const char* log;
    } cases[] = {
        {"http 407",
         "http",
         {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n"},
         "127.0.0.1",
         kConnectMs,
         -1,
         "HTTP/1.1 407 Proxy Authentication Required"},
        {"http short", "http", {"HTTP/1.1 200"}, "127.0.0.1", kConnectMs, -1, "invalid response size: 12"},
        {"socks5 refused",
         "socks5",
         {std::string("\x05\x00", 2), std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10)},
         "127.0.0.1",
         kConnectMs,
         -1,
         nullptr},
        {"socks5 ipv6 bound",
         "socks5",
         {std::string("\x05\x00", 2), std::string("\x05\x00\x00\x04\0\0\0\0\0\0", 10)},
         "127.0.0.1",
         kConnectMs,
         -1,
         "SOCKS5_CONNECT_RSP: unexpected address type 4"},
        {"socks5 short",
         "socks5",
         {std::string("\x05\x00", 2), std::string("\x05\x00\x00", 3)},
         "127.0.0.1",
         kConnectMs,
         -1,
         "short proxy reply"},
        {"socks4 short", "socks4", {std::string("\x00\x5a", 2)}, "127.0.0.1", kConnectMs, -1, "short proxy reply"},
        {"socks5 silent", "socks5", {}, "127.0.0.1", 600, 0, nullptr},
        {"socks5h long name", "socks5h", {}, std::string(300, 'a'), kConnectMs, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<size_t> received{0};
        auto proxy = std::make_unique<ScriptedServer>([&](int fd, int) {
            for (const std::string& reply : c.replies) {
                uint8_t buffer[1024];
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 30000) != 1)
                    return;
                ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
                if (got <= 0)
                    return;
                received += static_cast<size_t>(got);
                WriteAll(fd, reply.data(), reply.size());
            }
            std::vector<uint8_t> rest;
            while (ReadExactly(fd, rest, 1))
                ++received; // holds the connection until the client goes
        });
        ProxyEnv env(Vars{{"all_proxy", Url(c.scheme, proxy->port())}});
        LogCapture log;
        KytBio* tcp = NewTcpLayer();
        EXPECT_EQ(KytProxy_Connect(env.get(), tcp, c.host.c_str(), 443, c.timeoutMs, nullptr), c.result);
        if (c.log) {
            EXPECT_GE(log.Count(KYT_LOG_WARN, c.log), 1);
        }
        KytBio_ChainFree(tcp);
        proxy.reset(); // the script has counted all it got once the client went
        if (c.host.size() > 255)
            EXPECT_EQ(received.load(), 0u); // refused before anything is sent
        else
            EXPECT_GT(received.load(), 0u);
    }
}

TEST_F(ScriptedProxyTest, ConnectorFallsBackToDirectAndHonoursBypass)
{
    kyt_test::TlsEchoServer tls;
    ScriptedServer proxy([&](int fd, int) {
        std::vector<uint8_t> bytes;
        if (ReadExactly(fd, bytes, 3)) {
            const uint8_t noMethod[2] = {5, 0xFF};
            WriteAll(fd, noMethod, 2);
        }
    });
    {
        ProxyEnv env(Vars{{"all_proxy", Url("socks5", proxy.port())}});
        LogCapture log;
        ConnectThroughToTls(tls);
        EXPECT_EQ(log.Count(KYT_LOG_WARN, "connection through proxy failed, attempting a direct connection"), 1);
        EXPECT_EQ(proxy.accepted(), 1);
    }
    {
        ProxyEnv env(Vars{{"all_proxy", Url("socks5", proxy.port())}, {"no_proxy", "127.0.0.1"}});
        LogCapture log;
        ConnectThroughToTls(tls);
        EXPECT_EQ(log.Count(KYT_LOG_WARN, "attempting a direct connection"), 0);
        EXPECT_EQ(proxy.accepted(), 1); // bypassed: the proxy saw nothing
    }
    EXPECT_EQ(tls.echoed(), 2);
}

// Real proxy servers from the system, on loopback.
TEST(SystemProxies, TinyproxyHttpConnect)
{
    if (!kyt_test::HaveProgram("tinyproxy"))
        GTEST_SKIP() << "tinyproxy is not installed (scripts/packages.txt); the scripted HTTP proxy covers CONNECT";
    kyt_test::TlsEchoServer tls;
    int port = KytTcp_GetFreePort(0);
    ASSERT_GT(port, 0);
    char dir[] = "/tmp/kyt_tinyproxy_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string conf = std::string(dir) + "/tinyproxy.conf";
    FILE* f = std::fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "Port %d\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 8\n", port);
    std::fclose(f);
    {
        kyt_test::ChildProcess server({"tinyproxy", "-d", "-c", conf});
        ASSERT_TRUE(server.running());
        ASSERT_TRUE(server.WaitListening(port));
        for (const char* scheme : {"http", "https"}) {
            ProxyEnv env(Vars{{scheme == std::string("http") ? "http_proxy" : "https_proxy", Url(scheme, port)}});
            LogCapture log;
            ConnectThroughToTls(tls);
            EXPECT_EQ(log.Count(KYT_LOG_WARN, "attempting a direct connection"), 0) << scheme;
        }
    }
    std::remove(conf.c_str());
    rmdir(dir);
    EXPECT_EQ(tls.echoed(), 2);
}

TEST(SystemProxies, MicrosocksSocks5)
{
    if (!kyt_test::HaveProgram("microsocks"))
        GTEST_SKIP() << "microsocks is not installed (scripts/packages.txt); the scripted SOCKS5 proxy covers it";
    kyt_test::TlsEchoServer tls;
    int port = KytTcp_GetFreePort(0);
    ASSERT_GT(port, 0);
    kyt_test::ChildProcess server({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
    ASSERT_TRUE(server.running());
    ASSERT_TRUE(server.WaitListening(port));
    for (const char* scheme : {"socks5", "socks5h"}) {
        ProxyEnv env(Vars{{"all_proxy", Url(scheme, port)}});
        LogCapture log;
        ConnectThroughToTls(tls, scheme == std::string("socks5h") ? "localhost" : "127.0.0.1");
        EXPECT_EQ(log.Count(KYT_LOG_WARN, "attempting a direct connection"), 0) << scheme;
    }
    EXPECT_EQ(tls.echoed(), 2);
}

} // namespace

namespace {

// An HTTP CONNECT proxy that tunnels every connection to the given port.
void HttpTunnel(int fd, int targetPort)
{
    std::string text;
    std::vector<uint8_t> one;
    while (text.find("\r\n\r\n") == std::string::npos && text.size() < 4096 && ReadExactly(fd, one, 1))
        text.push_back(static_cast<char>(one[0]));
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    WriteAll(fd, ok.data(), ok.size());
    int target = kyt_test::ConnectLoopback(targetPort);
    kyt_test::Relay(fd, target);
    close(target);
}

TEST(ProxyWiring, WebSocketOpenGoesThroughTheProxy)
{
    std::atomic<int> upgraded{-99};
    ScriptedServer wsServer([&](int fd, int) {
        KytWebSocket* ws = KytWebSocket_New();
        upgraded = KytWebSocket_Accept(ws, dup(fd), "ws://127.0.0.1/");
        std::vector<uint8_t> rest;
        ReadExactly(fd, rest, 1); // until the client goes
        KytWebSocket_Free(ws);
    });
    ScriptedServer proxy([&](int fd, int) { HttpTunnel(fd, wsServer.port()); });
    ProxyEnv env(Vars{{"http_proxy", Url("http", proxy.port())}});
    KytWebSocket* client = KytWebSocket_New();
    std::string url = "ws://127.0.0.1:" + std::to_string(wsServer.port()) + "/";
    EXPECT_EQ(KytWebSocket_Open(client, url.c_str(), kConnectMs, nullptr), 1);
    EXPECT_EQ(proxy.accepted(), 1);
    KytWebSocket_Free(client);
    // The client has its upgrade before the server's accept returns: the result is there once the script ended.
    ASSERT_TRUE(wsServer.WaitHandled(1));
    EXPECT_EQ(upgraded.load(), 1);
}

// The communication start-up holds the proxy configuration until its clean-up: it is read once.
TEST(ProxyWiring, StartupHoldsTheConfiguration)
{
    for (const char* name : kProxyVariables)
        unsetenv(name);
    setenv("http_proxy", "http://10.2.2.2:3128", 1);
    ASSERT_TRUE(KytSocket_Startup());
    setenv("http_proxy", "http://10.4.4.4:3128", 1);
    KytProxy* proxy = KytProxy_Get();
    ASSERT_NE(proxy, nullptr);
    EXPECT_STREQ(KytProxy_GetUrl(proxy), "http://10.2.2.2:3128");
    KytProxy_Release();
    EXPECT_EQ(KytSocket_Cleanup(), 0);
    proxy = KytProxy_Get(); // a fresh configuration after the clean-up
    ASSERT_NE(proxy, nullptr);
    EXPECT_STREQ(KytProxy_GetUrl(proxy), "http://10.4.4.4:3128");
    KytProxy_Release();
    unsetenv("http_proxy");
}

} // namespace
