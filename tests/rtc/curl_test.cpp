#include "rtc/curl.h"
#include "rtc/useragent.h"
#include "rtc/webpki.h"

#include "proxy_fixture.h"
#include "rtc/tcp.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "utils/log.h"
#include "utils/version.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using kyt_test::HttpsServer;

constexpr const char* kProxyVariables[] = {"all_proxy",   "ALL_PROXY",  "socks_proxy", "SOCKS_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",  "no_proxy",    "NO_PROXY"};

void ClearProxyEnvironment()
{
    for (const char* name : kProxyVariables)
        unsetenv(name);
}

// Holds the web trust store for the test and adds a CA to it.
class TrustedCa {
public:
    explicit TrustedCa(const std::string& pem) : store_(KytWebPki_Get())
    {
        if (store_)
            ok_ = mbedtls_x509_crt_parse(KytWebPki_GetCaChainHandle(store_),
                                         reinterpret_cast<const unsigned char*>(pem.c_str()), pem.size() + 1) == 0;
    }
    ~TrustedCa()
    {
        if (store_)
            KytWebPki_Release();
    }
    bool ok() const { return ok_; }

private:
    KytWebPki* store_;
    bool ok_ = false;
};

struct Result {
    CURLcode rc = CURLE_OK;
    long status = 0;
    std::string body;
    bool success = false;
};

// One request the way the callers make it: SetUrl, Config, write callback into a stream, Perform, Cleanup.
Result Fetch(const std::string& url, bool post = false, const std::string& body = "", curl_slist** headers = nullptr)
{
    Result result;
    CURL* handle = curl_easy_init();
    if (!handle)
        return result;
    EXPECT_EQ(KytCurl_SetUrl(handle, url.c_str()), 1);
    EXPECT_TRUE(KytCurl_Config(handle));
    KytStream* stream = KytStream_New(nullptr, 64, true);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, KytCurl_WriteCallback);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, stream);
    if (post) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
    result.rc = KytCurl_Perform(handle, post, headers);
    result.status = KytCurl_GetResponseCode(handle);
    result.success = KytCurl_IsSuccess(handle, result.rc);
    result.body.assign(reinterpret_cast<const char*>(stream->buffer), KytStream_GetPosition(stream));
    KytStream_Free(stream);
    KytCurl_Cleanup(handle);
    return result;
}

class CurlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearProxyEnvironment();
        ASSERT_TRUE(server_.ok()) << "the Python HTTPS server did not start";
        ASSERT_TRUE(trust_.ok());
    }
    HttpsServer server_{KYT_SOURCE_DIR};
    TrustedCa trust_{server_.caPem()};
};

TEST_F(CurlTest, RepliesRedirectsAndErrorStatuses)
{
    struct Case {
        const char* path;
        CURLcode rc;
        long status;
        const char* body;
        bool success;
    } cases[] = {
        {"/ok", CURLE_OK, 200, "hello", true},
        {"/redirect/3", CURLE_OK, 200, "landed", true}, // three redirects are allowed
        {"/redirect/4", CURLE_TOO_MANY_REDIRECTS, 302, "", false},
        {"/status/404", CURLE_OK, 404, "error page 404", false},
        {"/status/500", CURLE_OK, 500, "error page 500", false},
        {"/ua", CURLE_OK, 200, "DrexKyt/20.2.3", true},
    };
    for (const Case& c : cases) {
        Result r = Fetch(server_.Url(c.path));
        EXPECT_EQ(r.rc, c.rc) << c.path << ": " << curl_easy_strerror(r.rc);
        EXPECT_EQ(r.status, c.status) << c.path;
        if (c.rc == CURLE_OK) {
            EXPECT_EQ(r.body, c.body) << c.path;
        }
        EXPECT_EQ(r.success, c.success) << c.path;
    }
}

TEST_F(CurlTest, ServerSlowerThanTheTotalTimeOutFails)
{
    Result r = Fetch(server_.Url("/sleep/25"));
    EXPECT_EQ(r.rc, CURLE_OPERATION_TIMEDOUT) << curl_easy_strerror(r.rc);
    EXPECT_FALSE(r.success);
}

TEST_F(CurlTest, CertificateOutsideTheTrustStoreIsRefused)
{
    HttpsServer other(KYT_SOURCE_DIR); // its own CA, never given to the store
    ASSERT_TRUE(other.ok());
    Result r = Fetch(other.Url("/ok"));
    EXPECT_EQ(r.rc, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(r.rc);
    EXPECT_EQ(Fetch(server_.Url("/ok")).body, "hello");
}

TEST_F(CurlTest, PostSendsNoExpectHeaderAndHandsTheListBack)
{
    const std::string body(4096, 'a'); // large enough that libcurl would otherwise ask for "100 Continue"
    Result r = Fetch(server_.Url("/echo"), true, body);
    ASSERT_EQ(r.rc, CURLE_OK);
    EXPECT_NE(r.body.find("\"method\": \"POST\""), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("100-continue"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(std::string(64, 'a')), std::string::npos);

    curl_slist* headers = curl_slist_append(nullptr, "X-Kyt-Test: 1");
    r = Fetch(server_.Url("/echo"), true, body, &headers);
    ASSERT_EQ(r.rc, CURLE_OK);
    EXPECT_NE(r.body.find("X-Kyt-Test"), std::string::npos) << r.body;
    ASSERT_NE(headers, nullptr);
    ASSERT_NE(headers->next, nullptr);
    EXPECT_STREQ(headers->next->data, "Expect:");
    curl_slist_free_all(headers);
}

TEST_F(CurlTest, ThroughTinyproxyWithCredentialsNeverLoggedInTheClear)
{
    if (!kyt_test::HaveProgram("tinyproxy"))
        GTEST_SKIP() << "tinyproxy is not installed (scripts/packages.txt)";
    kyt_test::TempDir dir("kyt_curl_proxy");
    const int port = KytTcp_GetFreePort(0);
    ASSERT_GT(port, 0);
    const std::string conf = dir.Path("tinyproxy.conf");
    const std::string log = dir.Path("tinyproxy.log");
    ASSERT_TRUE(kyt_test::WriteFileText(conf, "Port " + std::to_string(port) +
                                                  "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 8\n"
                                                  "LogLevel Connect\nLogFile \"" +
                                                  log + "\"\nBasicAuth kytuser s3cretpw\n"));
    kyt_test::ChildProcess proxy({"tinyproxy", "-d", "-c", conf});
    ASSERT_TRUE(proxy.running());
    ASSERT_TRUE(proxy.WaitListening(port));
    setenv("https_proxy", ("http://kytuser:s3cretpw@127.0.0.1:" + std::to_string(port)).c_str(), 1);
    setenv("no_proxy", "", 1);

    kyt_test::LogCapture capture;
    Result r = Fetch(server_.Url("/ok"));
    EXPECT_EQ(r.rc, CURLE_OK) << curl_easy_strerror(r.rc);
    EXPECT_EQ(r.body, "hello");
    EXPECT_NE(kyt_test::ReadFileText(log).find("CONNECT"), std::string::npos) << "the request bypassed the proxy";
    EXPECT_EQ(capture.Count(KYT_LOG_DEBUG, "(proxy: http://***@127.0.0.1:"), 1);
    for (const auto& record : capture.Records())
        EXPECT_EQ(record.text.find("s3cretpw"), std::string::npos) << record.text;

    // With wrong credentials the proxy refuses the tunnel: the proxy was really in the path.
    setenv("https_proxy", ("http://kytuser:wrong@127.0.0.1:" + std::to_string(port)).c_str(), 1);
    r = Fetch(server_.Url("/ok"));
    EXPECT_FALSE(r.success);
    ClearProxyEnvironment();
}

TEST(CurlProxyChoice, SocksFirstThenHttpsThenNone)
{
    struct Case {
        std::vector<std::pair<const char*, const char*>> variables;
        const char* logged;
    } cases[] = {
        {{{"all_proxy", "socks5://127.0.0.1:1080"}, {"https_proxy", "http://127.0.0.1:3128"}},
         "(proxy: socks5://127.0.0.1:1080)"},
        {{{"https_proxy", "http://u:p@127.0.0.1:3128"}}, "(proxy: http://***@127.0.0.1:3128)"},
        {{{"http_proxy", "http://127.0.0.1:8080"}}, "(proxy: http://127.0.0.1:8080)"},
        {{{"https_proxy", "http://127.0.0.1:3128"}, {"no_proxy", "127.0.0.1"}}, "(proxy: )"},
        {{}, "(proxy: )"},
    };
    for (const Case& c : cases) {
        ClearProxyEnvironment();
        for (const auto& [name, value] : c.variables)
            setenv(name, value, 1);
        kyt_test::LogCapture log;
        CURL* handle = curl_easy_init();
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(KytCurl_SetUrl(handle, "https://127.0.0.1:9/x"), 1);
        curl_easy_cleanup(handle);
        EXPECT_EQ(log.Count(KYT_LOG_DEBUG, std::string("curl url: https://127.0.0.1:9/x ") + c.logged), 1) << c.logged;
    }
    ClearProxyEnvironment();
}

TEST(CurlProxyChoice, LoggedUrlHidesCredentialsAndTheQuery)
{
    ClearProxyEnvironment();
    const std::string longPath(600, 'p');
    struct Case {
        std::string url;
        std::string logged;
        std::string secret; // never in the log
    } cases[] = {
        {"https://127.0.0.1:9/logout?code=D3v1c3C0de", "curl url: https://127.0.0.1:9/logout?... ", "D3v1c3C0de"},
        {"https://u:s3cr3t@127.0.0.1:9/a?assertion=eyJ.x.y", "curl url: https://***@127.0.0.1:9/a?... ", "eyJ.x.y"},
        {"https://127.0.0.1:9/" + longPath + "?code=T0k3n", "curl url: https://127.0.0.1:9/ppp", "T0k3n"},
    };
    for (const Case& c : cases) {
        kyt_test::LogCapture log;
        CURL* handle = curl_easy_init();
        ASSERT_NE(handle, nullptr);
        KytCurl_SetUrl(handle, c.url.c_str());
        curl_easy_cleanup(handle);
        EXPECT_EQ(log.Count(KYT_LOG_DEBUG, c.logged), 1) << c.url;
        for (const kyt_test::LogRecord& record : log.Records())
            EXPECT_EQ(record.text.find(c.secret), std::string::npos) << record.text;
    }
}

TEST(CurlWrite, StreamThatCannotGrowAbortsTheTransfer)
{
    KytStream fixed{};
    uint8_t byte[1];
    KytStream_Init(&fixed, byte, 0, false); // no capacity: cannot grow
    char data[8] = "abcdefg";
    EXPECT_EQ(KytCurl_WriteCallback(data, 1, 7, &fixed), 0u);
    EXPECT_EQ(KytCurl_WriteCallback(data, 1, 7, nullptr), 0u);
    EXPECT_EQ(KytCurl_WriteCallback(data, SIZE_MAX, 2, &fixed), 0u); // size * count overflows

    KytStream* grows = KytStream_New(nullptr, 2, true);
    ASSERT_NE(grows, nullptr);
    EXPECT_EQ(KytCurl_WriteCallback(data, 1, 7, grows), 7u);
    EXPECT_EQ(KytCurl_WriteCallback(data, 7, 1, grows), 7u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(grows->buffer), KytStream_GetPosition(grows)), "abcdefgabcdefg");
    KytStream_Free(grows);
}

TEST(CurlConfig, NullHandlesAreRefused)
{
    EXPECT_FALSE(KytCurl_Config(nullptr));
    EXPECT_EQ(KytCurl_SetUrl(nullptr, "https://127.0.0.1/"), -1);
    EXPECT_EQ(KytCurl_Perform(nullptr, false, nullptr), CURLE_BAD_FUNCTION_ARGUMENT);
    KytCurl_Cleanup(nullptr);
    // Configuring twice takes the trust store once: the store is freed after the last cleanup.
    CURL* handle = curl_easy_init();
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(KytCurl_Config(handle));
    EXPECT_TRUE(KytCurl_Config(handle));
    KytCurl_Cleanup(handle);
    ASSERT_NE(KytWebPki_Get(), nullptr);
    EXPECT_EQ(KytWebPki_Release(), 0);
}

TEST(RequestErrors, TextsAndDebugForms)
{
    struct Case {
        RequestError error;
        const char* text;
        const char* debug;
    } cases[] = {
        {{RequestErrorKind::Internal, 0}, "Internal error", "Internal"},
        {{RequestErrorKind::Capabilities, 0}, "Capabilities error", "Capabilities"},
        {{RequestErrorKind::Timeout, 0}, "Timeout error", "Timeout"},
        {{RequestErrorKind::Cancelled, 0}, "Cancelled error", "Cancelled"},
        {{RequestErrorKind::NotImplemented, 0}, "NotImplemented error", "NotImplemented"},
        {{RequestErrorKind::Response, 404}, "HTTP Response error 404", "Response(404)"},
        {{RequestErrorKind::Io, ENOENT}, "No such file or directory", "Io(2)"},
        {{RequestErrorKind::Transfer, CURLE_OPERATION_TIMEDOUT}, "Transfer error Timeout was reached", "Transfer(28)"},
    };
    for (const Case& c : cases) {
        char text[128], debug[64];
        EXPECT_EQ(RequestError_ToString(&c.error, text, sizeof(text)), static_cast<int>(std::strlen(c.text)));
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(RequestError_DebugString(&c.error, debug, sizeof(debug)), static_cast<int>(std::strlen(c.debug)));
        EXPECT_STREQ(debug, c.debug);
    }
    for (int kind = 0; kind <= 23; ++kind)
        EXPECT_NE(RequestError_KindName(static_cast<RequestErrorKind>(kind)), nullptr) << kind;
    EXPECT_EQ(RequestError_KindName(static_cast<RequestErrorKind>(24)), nullptr);
    RequestError size{RequestErrorKind::Size, 0};
    char small[5];
    EXPECT_EQ(RequestError_ToString(&size, small, sizeof(small)), -1);
    EXPECT_STREQ(small, "Size");
}

TEST(UserAgent, OsReleaseValues)
{
    const std::string text = "NAME=\"Debian GNU/Linux\"\nVERSION_ID='12'\nID=debian\n  PRETTY=\"a \\\"b\\\"\"\r\n"
                             "ID=again\nEMPTY=\n";
    struct Case {
        const char* key;
        const char* value;
    } cases[] = {
        {"NAME", "Debian GNU/Linux"},
        {"VERSION_ID", "12"},
        {"ID", "again"},
        {"PRETTY", "a \"b\""},
        {"EMPTY", ""},
        {"MISSING", ""},
        {"NAM", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kyt_useragent_detail::OsReleaseValue(text, c.key), c.value) << c.key;
    EXPECT_EQ(kyt_useragent_detail::Compose("2020.2.3", "Linux", "Debian GNU/Linux", "Unknown"),
              "DrexKyt/2020.2.3 (Linux; Debian GNU/Linux Unknown)");
    EXPECT_EQ(kyt_useragent_detail::Compose("\xff", "Linux", "X", "1"), "DrexKyt/ (Linux; X 1)");
}

TEST(UserAgent, BufferSizesAndParts)
{
    using Getter = int (*)(char*, size_t);
    for (Getter get : {KytUserAgent_GetString, KytUserAgent_GetOsName, KytUserAgent_GetOsRelease}) {
        const int needed = get(nullptr, 0);
        ASSERT_GT(needed, 1);
        std::string buffer(static_cast<size_t>(needed), 'x');
        EXPECT_EQ(get(buffer.data(), buffer.size() - 1), -1); // no room for the NUL
        EXPECT_EQ(get(buffer.data(), buffer.size()), needed);
        EXPECT_EQ(std::strlen(buffer.c_str()) + 1, static_cast<size_t>(needed));
    }
    char agent[512], name[256], release[256];
    ASSERT_GT(KytUserAgent_GetString(agent, sizeof(agent)), 0);
    ASSERT_GT(KytUserAgent_GetOsName(name, sizeof(name)), 0);
    ASSERT_GT(KytUserAgent_GetOsRelease(release, sizeof(release)), 0);
    const std::string expected =
        std::string("DrexKyt/") + KytVersion_GetString() + " (Linux; " + name + " " + release + ")";
    EXPECT_EQ(agent, expected);
}

} // namespace
