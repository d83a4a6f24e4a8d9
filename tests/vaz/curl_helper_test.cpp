/*
 * Drives CurlRequest over real TLS against the loopback broker and compares what the broker
 * recorded with what the request was given, then checks how replies and transport failures turn
 * into error kinds and status codes. The broker tests follow one path: script an answer or set a
 * fault, create the request, fill it, perform it, then read the reply and the broker's records.
 * Those records and scripts are shared state inside a test, so loops clear them between rounds.
 * The plain TEST cases at the end send nothing and look only at the request's own view of its
 * method, target and headers, at error texts and at the date text.
 */
#include "core/vaz/curl_helper.h"

#include "broker_fixture.h"
#include "rtc/curl.h"
#include "rtc/tcp.h"
#include "rtc/useragent.h"
#include "rtc/webpki.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/log.h"

#include "proxy_fixture.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

using vaz::CurlRequest;
using vaz::CurlRequestError;
using vaz::ErrorResponseBody;
using vaz::HttpMethod;
using kyt_vaz_test::BrokerTest;
using kyt_vaz_test::RecordedHeader;
using nlohmann::json;

// Returns a request or ends the whole test program. ADD_FAILURE only records the failure and the
// ASSERT macros cannot be used in a function that returns a value, so without the abort the code
// would go on to take a value that is not there.
CurlRequest Create(const std::string& url)
{
    auto request = CurlRequest::create(url);
    if (!request) {
        ADD_FAILURE() << url << ": " << request.error().to_string();
        std::abort();
    }
    return std::move(request.value());
}

// The agent text the program itself builds, used as the expected header value. An empty result on
// failure makes the comparison with the recorded header fail instead of reading an unfilled
// buffer.
std::string UserAgent()
{
    char text[512];
    return KytUserAgent_GetString(text, sizeof(text)) > 0 ? text : "";
}

// Builds the record by writing JSON and parsing it with the production reader, so the error tests
// work on a body that came in the same way as one from a server. Only the status varies between
// calls.
ErrorResponseBody Problem(uint16_t status)
{
    const std::string text = json{{"type", "/drex/problems/x"}, {"title", "t"}, {"status", status}, {"detail", "d"}}
                                 .dump();
    auto body = vaz::ReadErrorResponseBody(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    EXPECT_TRUE(body) << text;
    return body.value();
}

// The text of a request view's message error.
std::string MessageOf(const pki::http::HttpRequestError& error)
{
    // Any other kind of error yields a text that no expectation contains, so the comparison fails
    // and shows the real error.
    const auto* other = std::get_if<pki::http::HttpRequestError::Other>(&error.value);
    return other ? other->text : "not a message error: " + error.to_string();
}

class CurlHelperTest : public BrokerTest {};

TEST_F(CurlHelperTest, MethodsHeadersAndBodiesReachTheServerAsGiven)
{
    struct Case {
        HttpMethod method;
        const char* wire;
        std::string body;
    } cases[] = {
        {HttpMethod::Get, "GET", ""},
        {HttpMethod::Post, "POST", R"({"a": 1})"},
        {HttpMethod::Post, "POST", ""},               // no read callback, a length of 0
        {HttpMethod::Put, "PUT", std::string(70000, 'p')}, // more than one read callback's worth
        {HttpMethod::Put, "PUT", ""},
    };
    // Scripted once for all rounds: the method "*" lets the same answer serve GET, POST and PUT,
    // and the path is given without the query that the requests carry.
    Script({{"method", "*"}, {"path", "/echo"}, {"status", 200}, {"body", "done"}});
    for (const Case& c : cases) {
        // Drops only the recorded requests, so that each round can expect exactly one record.
        // Reset would also remove the scripted answer that the next rounds still need.
        services_.Control("DELETE", "/broker/requests");
        CurlRequest request = Create(Url("/echo?q=1"));
        request.set_method(c.method);
        request.add_header("Content-Type", "application/json");
        request.add_header("Accept", "application/json");
        // The same name in two spellings checks that neither line replaces the other and that both
        // reach the server under the lower-case name.
        request.add_header("X-Twice", "one");
        request.add_header("x-TWICE", "two");
        request.add_header("X-Empty", "");
        request.set_body(c.body);
        auto reply = request.perform();
        ASSERT_TRUE(reply) << c.wire << ": " << reply.error().to_string();
        EXPECT_EQ(reply.value(), "done");

        json records = Requests();
        ASSERT_EQ(records.size(), 1u) << c.wire;
        const json& record = records[0];
        EXPECT_EQ(record["method"], std::string(c.wire));
        EXPECT_EQ(record["target"], "/echo?q=1");
        EXPECT_EQ(record["body"].get<std::string>(), c.method == HttpMethod::Get ? "" : c.body) << c.wire;
        // Our lines in the order added, names in lower case, a repeated name as lines of its own.
        std::vector<std::pair<std::string, std::string>> ours;
        for (const auto& pair : record["headers"]) {
            const std::string name = pair[0];
            // rfind with position 0 tests for a prefix. The filter leaves out the lines that were
            // not added here, such as the host and the user agent, which would otherwise upset the
            // comparison of order.
            if (name.rfind("content-type", 0) == 0 || name == "accept" || name.rfind("x-", 0) == 0)
                ours.emplace_back(name, pair[1]);
        }
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"content-type", "application/json"}, {"accept", "application/json"}, {"x-twice", "one"},
            {"x-twice", "two"}, {"x-empty", ""}};
        EXPECT_EQ(ours, expected) << c.wire;
        // libcurl may add an Expect line for a larger upload and switch to chunked transfer when
        // it does not know the length. Neither may happen here, which means the body's length has
        // to be set on the handle before sending.
        EXPECT_TRUE(RecordedHeader(record, "expect").empty()) << c.wire;
        EXPECT_TRUE(RecordedHeader(record, "transfer-encoding").empty()) << c.wire;
        EXPECT_EQ(RecordedHeader(record, "user-agent"), std::vector<std::string>{UserAgent()});
        // An empty POST or PUT must still announce a length of "0", and the large PUT one of
        // "70000". GET is left out because it sends no body.
        if (c.method != HttpMethod::Get) {
            EXPECT_EQ(RecordedHeader(record, "content-length"), std::vector<std::string>{std::to_string(c.body.size())})
                << c.wire;
        }
    }
}

TEST_F(CurlHelperTest, RepliesOtherThan200AreFailuresWithTheirStatus)
{
    const json problem404 = {{"type", "/drex/problems/not-found"}, {"title", "Not Found"}, {"status", 404},
                             {"detail", "no such peer"}};
    // Each row gives either a scripted answer or a fault; the unused one is a null JSON value, for
    // which empty() is true. The expected kind tells whether the body could be read as a problem
    // record: if so the error is Body and the record's status counts, otherwise it is Code with
    // the status of the reply. Thus a 500 whose record says 404 ends as NOT_FOUND.
    struct Case {
        const char* name;
        json answer;
        json faults;
        const char* kind; // nullptr: success
        uint32_t code;    // Code: the status; Body: the record's status
        KytVazStatusCode status;
    } cases[] = {
        {"200", {{"status", 200}, {"body", "hello"}}, {}, nullptr, 0, KYT_VAZ_STATUS_SUCCESS},
        {"200 not UTF-8", {{"status", 200}, {"body_b64", "aGn/"}}, {}, "Other", 0, KYT_VAZ_STATUS_INTERNAL},
        {"201 without a record", {{"status", 201}, {"body", "created"}}, {}, "Code", 201, KYT_VAZ_STATUS_INTERNAL},
        {"204", {{"status", 204}}, {}, "Code", 204, KYT_VAZ_STATUS_INTERNAL},
        {"500 whose record says 404", {{"status", 500}, {"json", problem404}}, {}, "Body", 404,
         KYT_VAZ_STATUS_NOT_FOUND},
        {"404 empty", {{"status", 404}}, {}, "Code", 404, KYT_VAZ_STATUS_NOT_FOUND},
        {"400", {{"status", 400}, {"body", "bad"}}, {}, "Code", 400, KYT_VAZ_STATUS_BAD_REQUEST},
        {"401", {{"status", 401}}, {}, "Code", 401, KYT_VAZ_STATUS_UNAUTHORIZED},
        {"402", {{"status", 402}}, {}, "Code", 402, KYT_VAZ_STATUS_INTERNAL},
        {"fault 403 with a record", {}, {{"status", 403}}, "Body", 403, KYT_VAZ_STATUS_FORBIDDEN},
        {"fault 503 whose body is no record", {}, {{"status", 503}, {"error_body", {{"status", 503}}}}, "Code", 503,
         KYT_VAZ_STATUS_INTERNAL},
        {"fault status with a wrong content type", {}, {{"status", 400}, {"content_type", "text/html"}}, "Body", 400,
         KYT_VAZ_STATUS_BAD_REQUEST},
    };
    for (const Case& c : cases) {
        // Answers and faults of the previous row would otherwise still be in force, and a fault
        // could hide the answer scripted for this row.
        Reset();
        if (!c.answer.empty()) {
            json answer = c.answer;
            answer["method"] = "GET";
            answer["path"] = "/reply";
            Script(answer);
        }
        if (!c.faults.empty())
            Faults(c.faults);
        CurlRequest request = Create(Url("/reply"));
        request.set_method(HttpMethod::Get);
        auto reply = request.perform();
        if (!c.kind) {
            ASSERT_TRUE(reply) << c.name << ": " << reply.error().to_string();
            EXPECT_EQ(reply.value(), "hello");
            continue;
        }
        ASSERT_FALSE(reply) << c.name;
        const CurlRequestError& error = reply.error();
        EXPECT_STREQ(error.kind_name(), c.kind) << c.name << ": " << error.debug_string();
        // At most one of the two lookups succeeds, since the error holds a single alternative. For
        // "Other" neither does, and the code column is not looked at.
        if (const auto* code = std::get_if<CurlRequestError::Code>(&error.value())) {
            EXPECT_EQ(code->status, c.code) << c.name;
        }
        if (const auto* body = std::get_if<CurlRequestError::Body>(&error.value())) {
            EXPECT_EQ(body->body.status, c.code) << c.name;
        }
        // Opened only after the request has ended, so that it counts just what to_status logs: one
        // error line when the result is INTERNAL, none for the statuses with a meaning of their
        // own.
        kyt_test::LogCapture log;
        EXPECT_EQ(error.to_status(), c.status) << c.name;
        EXPECT_EQ(log.Count(KYT_LOG_ERROR, "curl error: " + error.debug_string()),
                  c.status == KYT_VAZ_STATUS_INTERNAL ? 1 : 0)
            << c.name;
    }
}

TEST_F(CurlHelperTest, SilentServerEndsWithinTheTimeOutAndARefusedConnectionIsInternal)
{
    Faults({{"silent", true}});
    CurlRequest silent = Create(Url("/silent"));
    // Long enough for the TLS handshake on a loaded machine: the request must reach the server before it waits.
    ASSERT_TRUE(silent.set_timeout(2000));
    auto reply = silent.perform();
    ASSERT_FALSE(reply);
    // Points into the error held by reply. The assignment of the second reply below ends that
    // error's life, which is why the pointer is fetched again before it is used there.
    const auto* internal = std::get_if<CurlRequestError::Internal>(&reply.error().value());
    ASSERT_NE(internal, nullptr) << reply.error().debug_string();
    EXPECT_EQ(internal->code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(reply.error().to_status(), KYT_VAZ_STATUS_INTERNAL);
    EXPECT_EQ(Requests().size(), 1u); // it did reach the server

    // Asks for a free port and then leaves it without a listener, so the connection attempt is
    // turned down at once instead of running into a time-out.
    const int closed = KytTcp_GetFreePort(0);
    ASSERT_GT(closed, 0);
    CurlRequest refused = Create("https://127.0.0.1:" + std::to_string(closed) + "/x");
    reply = refused.perform();
    ASSERT_FALSE(reply);
    internal = std::get_if<CurlRequestError::Internal>(&reply.error().value());
    ASSERT_NE(internal, nullptr) << reply.error().debug_string();
    EXPECT_EQ(internal->code, CURLE_COULDNT_CONNECT);
    // Only the prefix is compared, because the text after it describes the connection failure and
    // can differ between systems and libcurl versions.
    EXPECT_EQ(reply.error().to_string().rfind("curl internal error: ", 0), 0u) << reply.error().to_string();
}

// A handle whose configuration failed is never used: it would verify the server against libcurl's own CA store
// (or not at all) instead of the program's trust store.
bool ConfigureThenFail(CURL* handle)
{
    KytCurl_Config(handle);                              // takes the trust store reference as usual
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L); // what a half-done configuration may leave behind
    return false;
}

TEST_F(CurlHelperTest, RequestWhoseConfigurationFailedIsNeverSent)
{
    // The second argument takes the place of the normal configuration step. Its false return must
    // make create fail as a whole, so that no request object exists that somebody could perform.
    auto request = CurlRequest::create(Url("/never"), ConfigureThenFail);
    ASSERT_FALSE(request);
    EXPECT_STREQ(request.error().kind_name(), "Other") << request.error().debug_string();
    EXPECT_EQ(request.error().to_status(), KYT_VAZ_STATUS_INTERNAL);
    EXPECT_TRUE(Requests().empty());
    // The reference the configuration took was given back: only the fixture's own is left.
    ASSERT_NE(KytWebPki_Get(), nullptr);
    // Release returns the references that remain. With the fixture's single reference, the Get
    // above raises the count from 1 to 2 and this call brings it back to 1; a reference left
    // behind by create would show as 2.
    EXPECT_EQ(KytWebPki_Release(), 1);
}

TEST_F(CurlHelperTest, CreationRefusesWhatCannotBeARequest)
{
    // The last URL is built with an explicit length of 21 so that the zero byte and the "b" after
    // it stay in the string. As a C string it would end at "/a" and pass for a different, valid
    // URL.
    struct Case {
        std::string url;
        const char* kind;
    } cases[] = {
        {"", "Other"},
        {"https://", "Other"},
        {std::string("https://127.0.0.1/a\0b", 21), "Other"},
    };
    for (const Case& c : cases) {
        auto request = CurlRequest::create(c.url);
        ASSERT_FALSE(request) << c.url;
        EXPECT_STREQ(request.error().kind_name(), c.kind) << c.url << ": " << request.error().debug_string();
    }
    // A header that would end its line is refused before anything is sent.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"X-Injected", "a\r\nX-Other: b"}, {"X-Nul", std::string("a\0b", 3)}, {"Bad Name", "v"}}) {
        // add_header reports nothing, so a bad name or value comes to light as the error of
        // perform. The three pairs cover a line break in the value, a zero byte in the value and a
        // space in the name.
        CurlRequest request = Create(Url("/refused"));
        request.add_header(name, value);
        auto reply = request.perform();
        ASSERT_FALSE(reply) << name;
        EXPECT_STREQ(reply.error().kind_name(), "Other") << name;
    }
    // Covers both loops: not one of the refused requests may have reached the broker, which a
    // failure returned after sending would not show.
    EXPECT_TRUE(Requests().empty());
}

TEST_F(CurlHelperTest, ResponseHeadersAreFoundWhateverTheCaseAndTheLastValueWins)
{
    Script({{"method", "GET"}, {"path", "/headers"}, {"status", 200}, {"body", "ok"},
            {"headers", json::array({{"Pop-Token", "tok1"}, {"X-Rep", "one"}, {"X-Rep", "two"}})}});
    // A raw answer gives control over the exact bytes. "X-Tight:value" has no space after its
    // colon and is not found under either spelling in the table, while "X-Fine: kept" is, so a
    // header line counts only when it holds a colon followed by a space.
    Script({{"method", "GET"}, {"path", "/raw"},
            {"raw", "HTTP/1.1 200 OK\r\nX-Tight:value\r\nX-Fine: kept\r\nContent-Length: 2\r\n\r\nok"}});
    // The redirect is followed within one perform, and the header lines of both answers end up in
    // the same collection. X-Both is then overwritten by the second answer with "last", while
    // Location and X-Only-First, which the second answer lacks, keep the values from the first.
    Script({{"method", "GET"}, {"path", "/from"}, {"status", 302},
            {"headers", json::array({{"Location", "/to"}, {"X-Both", "first"}, {"X-Only-First", "1"}})}});
    Script({{"method", "GET"}, {"path", "/to"}, {"status", 200}, {"body", "landed"},
            {"headers", json::array({{"X-Both", "last"}})}});

    // An expected nullopt means that the name must not be found. The status line is among these
    // names, as it arrives together with the header lines but is not one of them.
    struct Case {
        const char* path;
        const char* name;
        std::optional<std::string> value;
    } cases[] = {
        {"/headers", "Pop-Token", "tok1"},
        {"/headers", "POP-TOKEN", "tok1"},
        {"/headers", "pop-token", "tok1"},
        {"/headers", "x-rep", "two"},
        {"/headers", "HTTP/1.1 200 OK", std::nullopt},
        {"/headers", "absent", std::nullopt},
        {"/raw", "x-tight", std::nullopt},
        {"/raw", "x-tight:value", std::nullopt},
        {"/raw", "x-fine", "kept"},
        {"/from", "x-both", "last"},
        {"/from", "x-only-first", "1"},
        {"/from", "location", "/to"},
    };
    for (const Case& c : cases) {
        // Each row performs a request of its own, so the headers looked up come from that row's
        // path alone.
        CurlRequest request = Create(Url(c.path));
        request.set_method(HttpMethod::Get);
        auto reply = request.perform();
        ASSERT_TRUE(reply) << c.path << ": " << reply.error().to_string();
        EXPECT_EQ(request.response_header(c.name), c.value) << c.path << " " << c.name;
    }
}

// Sends a POST through a real proxy process and proves from the proxy's log that the route was
// taken, since the reply alone would look the same on a direct connection.
TEST_F(CurlHelperTest, ThroughTinyproxy)
{
    if (!kyt_test::HaveProgram("tinyproxy"))
        GTEST_SKIP() << "tinyproxy is not installed (scripts/packages.txt)";
    kyt_test::TempDir dir("kyt_vaz_proxy");
    const int proxyPort = KytTcp_GetFreePort(0);
    ASSERT_GT(proxyPort, 0);
    const std::string conf = dir.Path("tinyproxy.conf");
    const std::string log = dir.Path("tinyproxy.log");
    // The log file is part of the test: with LogLevel Connect the proxy notes its connections
    // there, and the search for "CONNECT" further down depends on it.
    ASSERT_TRUE(kyt_test::WriteFileText(conf, "Port " + std::to_string(proxyPort) +
                                                  "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 8\n"
                                                  "LogLevel Connect\nLogFile \"" + log + "\"\n"));
    // The -d flag keeps tinyproxy in the foreground, so the child process started here is the
    // proxy itself and not a parent that exits at once.
    kyt_test::ChildProcess proxy({"tinyproxy", "-d", "-c", conf});
    ASSERT_TRUE(proxy.running());
    // The request must not start before the proxy listens; it would otherwise fail with a refused
    // connection.
    ASSERT_TRUE(proxy.WaitListening(proxyPort));
    setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxyPort)).c_str(), 1);
    // An empty exclusion list, so that the loopback address is not exempt from the proxy. The
    // fixture's TearDown unsets both variables again, which keeps later tests from going through a
    // proxy that has ended.
    setenv("no_proxy", "", 1);

    Script({{"method", "POST"}, {"path", "/via"}, {"status", 200}, {"body", "proxied"}});
    CurlRequest request = Create(Url("/via"));
    request.set_method(HttpMethod::Post);
    request.set_body("payload");
    auto reply = request.perform();
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(reply.value(), "proxied");
    EXPECT_NE(kyt_test::ReadFileText(log).find("CONNECT"), std::string::npos) << "the request bypassed the proxy";
    // The proxy's own answer to CONNECT is not one of the server's header lines.
    EXPECT_EQ(request.response_header("proxy-agent"), std::nullopt);
    json records = Requests();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["body"], "payload");
}

TEST(CurlRequestView, MethodAndTargetFromTheRequestOrItsRequestTargetHeader)
{
    // A Request-Target header wins over the method and URL that were set: GET with "POST
    // /v3/sessions/1/complete" gives "post" and the header's path. The value is cut at its first
    // space, so "PuT /a b" gives "put" and "/a b". With no space in it, both lookups fail with the
    // same text and do not fall back to the URL.
    struct Case {
        std::optional<HttpMethod> method;
        std::optional<std::string> request_target;
        std::string lower_method; // "!" + error text when it fails
        std::string target;
    } cases[] = {
        {HttpMethod::Get, std::nullopt, "get", "/v3/peers/x"},
        {HttpMethod::Put, std::nullopt, "put", "/v3/peers/x"},
        {std::nullopt, std::nullopt, "!method is missing", "/v3/peers/x"},
        {HttpMethod::Get, "POST /v3/sessions/1/complete", "post", "/v3/sessions/1/complete"},
        {std::nullopt, "PuT /a b", "put", "/a b"},
        {HttpMethod::Get, "POST", "!invalid 'Request-Target' header: POST", "!invalid 'Request-Target' header: POST"},
    };
    for (const Case& c : cases) {
        // Nothing connects to this address, as the request is only inspected. The query and the
        // fragment are there to show that the target keeps the path alone.
        auto created = CurlRequest::create("https://127.0.0.1:9/v3/peers/x?ignored=1#frag");
        ASSERT_TRUE(created) << created.error().to_string();
        CurlRequest& request = created.value();
        if (c.method)
            request.set_method(*c.method);
        if (c.request_target)
            request.add_header("Request-Target", *c.request_target);
        auto method = request.lower_method();
        auto target = request.target();
        // The "!" in front marks a failure, so an error text cannot be mistaken for a method or a
        // target.
        EXPECT_EQ(method ? method.value() : "!" + MessageOf(method.error()), c.lower_method);
        EXPECT_EQ(target ? target.value() : "!" + MessageOf(target.error()), c.target);
    }

    auto created = CurlRequest::create("https://127.0.0.1:9/");
    ASSERT_TRUE(created);
    created.value().add_header("Vaz-Peer-Id", "a");
    created.value().add_header("vaz-peer-id", "b");
    // Lines whose names differ only in case are joined in the order added, with a comma and a
    // space between the values.
    EXPECT_EQ(created.value().joined_header("vaz-peer-id").value(), "a, b");
    auto missing = created.value().joined_header("date");
    ASSERT_FALSE(missing);
    EXPECT_EQ(MessageOf(missing.error()), "expected header 'date' is missing");
}

TEST(CurlRequestErrors, TextsDebugFormsAndBrokerStatuses)
{
    // The debug form is what to_status writes to the log, so a change to it also changes the log
    // lines. The 7 in the internal case is the number of CURLE_COULDNT_CONNECT.
    struct Case {
        CurlRequestError error;
        std::string text;
        std::string debug;
        KytVazStatusCode status;
    } cases[] = {
        {CurlRequestError::code(502), "http status code 502", "Code(502)", KYT_VAZ_STATUS_INTERNAL},
        {CurlRequestError::code(400), "http status code 400", "Code(400)", KYT_VAZ_STATUS_BAD_REQUEST},
        {CurlRequestError::code(401), "http status code 401", "Code(401)", KYT_VAZ_STATUS_UNAUTHORIZED},
        {CurlRequestError::code(403), "http status code 403", "Code(403)", KYT_VAZ_STATUS_FORBIDDEN},
        {CurlRequestError::code(404), "http status code 404", "Code(404)", KYT_VAZ_STATUS_NOT_FOUND},
        {CurlRequestError::code(402), "http status code 402", "Code(402)", KYT_VAZ_STATUS_INTERNAL},
        {CurlRequestError::code(200), "http status code 200", "Code(200)", KYT_VAZ_STATUS_INTERNAL},
        {CurlRequestError::internal(CURLE_COULDNT_CONNECT, "no route"), "curl internal error: no route",
         "Internal(7: no route)", KYT_VAZ_STATUS_INTERNAL},
        {CurlRequestError::other("bad url"), "curl other error: bad url", "Other(bad url)", KYT_VAZ_STATUS_INTERNAL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.text);
        EXPECT_EQ(c.error.debug_string(), c.debug);
        // A new capture in every round keeps the lines of earlier errors out of the count.
        kyt_test::LogCapture log;
        EXPECT_EQ(c.error.to_status(), c.status) << c.debug;
        EXPECT_EQ(log.Count(KYT_LOG_ERROR, "curl error: " + c.debug), c.status == KYT_VAZ_STATUS_INTERNAL ? 1 : 0)
            << c.debug;
    }
    // A problem-details body counts by its own status, not by the status line's.
    const struct {
        uint16_t status;
        KytVazStatusCode expected;
    } bodies[] = {{400, KYT_VAZ_STATUS_BAD_REQUEST}, {401, KYT_VAZ_STATUS_UNAUTHORIZED},
                  {403, KYT_VAZ_STATUS_FORBIDDEN},   {404, KYT_VAZ_STATUS_NOT_FOUND},
                  {409, KYT_VAZ_STATUS_INTERNAL},    {500, KYT_VAZ_STATUS_INTERNAL}};
    // 409 and 500 have no status of their own and fall back to INTERNAL, just as 402 and 502 do
    // for a bare code.
    for (const auto& b : bodies) {
        const CurlRequestError error = CurlRequestError::body(Problem(b.status));
        EXPECT_EQ(error.to_status(), b.expected) << b.status;
        EXPECT_EQ(error.to_string(), "http error body: " + vaz::ErrorResponseBody_DebugString(Problem(b.status)));
        EXPECT_EQ(error.debug_string(), "Body(" + vaz::ErrorResponseBody_DebugString(Problem(b.status)) + ")");
    }
}

TEST(Rfc2822Date, SizesAndTheTextOfDate)
{
    // A null buffer asks for the size needed: 31 characters such as "Thu, 01 Jan 1970 00:00:00
    // +0000" and the closing zero byte make 32. The buffer of 31 below is therefore exactly one
    // byte short and must be refused.
    EXPECT_EQ(KytChrono_GetRfc2822Date(nullptr, 0), 32);
    char small[31];
    EXPECT_EQ(KytChrono_GetRfc2822Date(small, sizeof(small)), -1);

    // The same text as coreutils' date -R in the C locale, read just before and just after.
    const std::string before = kyt_vaz_test::CommandOutput("LC_ALL=C TZ=UTC date -R");
    char text[32];
    ASSERT_EQ(KytChrono_GetRfc2822Date(text, sizeof(text)), 32);
    const std::string after = kyt_vaz_test::CommandOutput("LC_ALL=C TZ=UTC date -R");
    ASSERT_FALSE(before.empty());
    // The clock may move on to the next second between the three readings, so a match with either
    // neighbour is enough. The newline is added because date ends its output with one.
    EXPECT_TRUE(before == std::string(text) + "\n" || after == std::string(text) + "\n")
        << text << " / " << before << " / " << after;
    EXPECT_TRUE(std::regex_match(text, std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} \+0000)")))
        << text;
}

} // namespace
