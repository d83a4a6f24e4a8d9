/*
 * Hands raw HTTP request text to KytVaz_HttpHandler and compares the complete response text it
 * leaves in the call. The first tests call the handler directly on a client that was never
 * connected; the later ones send requests through the router and also check that the client's
 * dispatch queue did the work. No session exists in either setup, so the expected answers are
 * failures: 404 for a status request whose id has the right length, 400 for the rest. The client's
 * version has to be 2 or 3 before a request gets as far as routing.
 */
#include "core/vaz/vaz_http_handler.h"

#include "core/vaz/vaz.h"
#include "core/vaz/vaz_internal.h"
#include "core/vaz/vaz_rpc_requests.h"
#include "core/vaz/vaz_session.h"
#include "rpc/zorv_http.h"
#include "support/log_capture.h"
#include "utils/arraylist.h"
#include "utils/log.h"
#include "vaz_rpc_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <string>

namespace {

using kyt_test::LogCapture;
using nlohmann::json;

// Both constants are whole responses, a status line and a blank line. They are compared for
// equality, so a header or body added by the handler would fail the tests.
const std::string kBadRequest = "HTTP/1.1 400 Bad Request\r\n\r\n";
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\n\r\n";
// A well-formed id of 36 characters that no session has. The cases below cut it to 35 or extend it
// to 37 characters to miss the required length.
const std::string kSessionId = "0f8e2c4a-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

// One relayed request answered by the handler: its result and response text.
struct Answer {
    // Below 1 for the failure answers tested here, and -1 when the client is null.
    int result;
    std::string response;
};

// Runs one request through a call object of its own: init, set the request, handle, copy the
// response, uninit. A null client is passed on as it is, which the missing-client test relies on.
Answer Handle(KytVaz* client, const std::string& request)
{
    ZorvHttpCall call;
    ZorvHttpCall_Init(&call);
    EXPECT_EQ(ZorvHttpCall_SetReq(&call, request.data(), request.size()), 0);
    Answer answer{KytVaz_HttpHandler(nullptr, client, &call), ""};
    // Copied by length and before the uninit, so the returned text does not depend on the call's
    // buffer. When the handler sets no response the text stays empty.
    if (call.response)
        answer.response.assign(call.response, call.responseLength);
    ZorvHttpCall_Uninit(&call);
    return answer;
}

class HttpHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        client_ = KytVaz_New(false);
        ASSERT_NE(client_, nullptr);
        KytVaz_AddRef(client_); // held by the test: a session's reference and its release never destroy it
        // Set explicitly because the handler refuses versions other than 2 and 3 with 400. The 404
        // cases would otherwise depend on the version a new client starts with.
        client_->version = 2;
    }
    void TearDown() override { KytVaz_Free(client_); }
    KytVaz* client_ = nullptr;
};

// No brokered session exists yet (the session operations refuse), so every route ends in its failure answer:
// what this shows is which failure each request gets and that nothing else is answered.
TEST_F(HttpHandlerTest, RoutesGiveTheirFailureAnswers)
{
    const std::string sessions = "/drex/kyt/sessions/";
    struct Case {
        const char* name;
        std::string request;
        std::string response;
        // Tells apart two kinds of 400. A first line of three parts with an HTTP/1 version is
        // logged and then routed; one that fails this split is refused before the log line. So
        // "HTTP/2" and "four parts" expect no line, while "unknown path" expects one.
        bool logsRequestLine;
    } cases[] = {
        {"initiate", "POST /drex/kyt/peer/initiate HTTP/1.1\r\nVaz-Source-Id: a\r\n\r\n{}", kBadRequest, true},
        {"initiate version 1", "POST /drex/kyt/peer/initiate HTTP/1.1\r\nVaz-Version: 1\r\n\r\n", kBadRequest, true},
        {"initiate version 3", "POST /drex/kyt/peer/initiate HTTP/1.1\r\nVaz-Version: 3\r\n\r\n", kBadRequest, true},
        {"exchange of no session",
         "POST /drex/kyt/peer/exchange HTTP/1.1\r\nVaz-Session-Id: " + kSessionId + "\r\n\r\n{}", kBadRequest, true},
        {"exchange without session id", "POST /drex/kyt/peer/exchange HTTP/1.1\r\nHost: x\r\n\r\n", kBadRequest, true},
        {"complete of no session",
         "POST /drex/kyt/peer/complete HTTP/1.1\r\nVaz-Session-Id: " + kSessionId + "\r\n\r\n", kBadRequest, true},
        {"terminate of no session",
         "POST /drex/kyt/peer/terminate HTTP/1.1\r\nVaz-Session-Id: " + kSessionId + "\r\n\r\n", kBadRequest, true},
        {"terminate with a bad id", "POST /drex/kyt/peer/terminate HTTP/1.1\r\nVaz-Session-Id: zz\r\n\r\n",
         kBadRequest, true},
        {"status of no session", "GET " + sessions + kSessionId + " HTTP/1.1\r\n\r\n", kNotFound, true},
        {"status of a 36-character non-id", "GET " + sessions + std::string(36, 'x') + " HTTP/1.1\r\n\r\n", kNotFound,
         true},
        {"status with a short id", "GET " + sessions + kSessionId.substr(1) + " HTTP/1.1\r\n\r\n", kBadRequest,
         true},
        {"status with a long id", "GET " + sessions + kSessionId + "0 HTTP/1.1\r\n\r\n", kBadRequest, true},
        {"status by POST", "POST " + sessions + kSessionId + " HTTP/1.1\r\n\r\n", kBadRequest, true},
        {"initiate by GET", "GET /drex/kyt/peer/initiate HTTP/1.1\r\n\r\n", kBadRequest, true},
        {"method in lower case", "post /drex/kyt/peer/initiate HTTP/1.1\r\n\r\n", kBadRequest, true},
        {"path in upper case", "POST /DREX/kyt/peer/initiate HTTP/1.1\r\n\r\n", kBadRequest, true},
        {"path with a query", "POST /drex/kyt/peer/exchange?x=1 HTTP/1.1\r\n\r\n", kBadRequest, true},
        {"unknown path", "POST /drex/kyt/peer/other HTTP/1.1\r\n\r\n", kBadRequest, true},
        {"HTTP/1.0 is still HTTP/1", "GET " + sessions + kSessionId + " HTTP/1.0\r\n\r\n", kNotFound, true},
        {"HTTP/2", "GET " + sessions + kSessionId + " HTTP/2\r\n\r\n", kBadRequest, false},
        {"two parts", "GET " + sessions + kSessionId + "\r\nHost: x\r\n\r\n", kBadRequest, false},
        {"four parts", "GET " + sessions + kSessionId + " HTTP/1.1 x\r\n\r\n", kBadRequest, false},
        {"double blank", "GET  " + sessions + kSessionId + " HTTP/1.1\r\n\r\n", kBadRequest, false},
        {"too short to split", "GET / HTTP/1", kBadRequest, false},
        {"empty", "", kBadRequest, false},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so the count below covers this request alone.
        LogCapture capture;
        Answer answer = Handle(client_, c.request);
        // Accepts 0 as well as negative values: the table fixes the response, not which failure
        // code comes with it.
        EXPECT_LT(answer.result, 1) << c.name;
        EXPECT_EQ(answer.response, c.response) << c.name;
        EXPECT_EQ(capture.Count(KYT_LOG_INFO, "KytVaz_HttpHandler: "), c.logsRequestLine ? 1 : 0) << c.name;
        EXPECT_EQ(KytArrayList_Count(client_->sessions), 0) << c.name << ": no session is left";
    }
}

TEST_F(HttpHandlerTest, RequestLineIsLoggedAndVersionsOtherThanTwoOrThreeAreRefused)
{
    // Valid apart from the version under test: with an accepted version it reaches the session
    // lookup and gives 404, so a 400 can only come from the version check.
    const std::string request = "GET /drex/kyt/sessions/" + kSessionId + " HTTP/1.1\r\nHost: x\r\n\r\n";
    {
        LogCapture capture;
        EXPECT_EQ(Handle(client_, request).response, kNotFound);
        EXPECT_EQ(capture.Count(KYT_LOG_INFO, "KytVaz_HttpHandler: GET /drex/kyt/sessions/" + kSessionId + " HTTP/1.1"),
                  1);
    }
    // Walks the version across both borders of the accepted range: 1 is refused, 2 and 3 pass, 4
    // is refused. A refusal gives 400 and one debug line; an accepted version gives 404 and none.
    struct Case {
        uint32_t version;
        std::string response;
        int refusals;
    } cases[] = {{0, kBadRequest, 1}, {1, kBadRequest, 1}, {2, kNotFound, 0}, {3, kNotFound, 0}, {4, kBadRequest, 1}};
    for (const Case& c : cases) {
        client_->version = c.version;
        LogCapture capture;
        EXPECT_EQ(Handle(client_, request).response, c.response) << c.version;
        EXPECT_EQ(capture.Count(KYT_LOG_DEBUG, "Refusing Vaz V2 protocol"), c.refusals) << c.version;
    }
}

// Without a call there is nowhere to put an answer, so only -1 comes back. With a call but no
// client, or no request text, the result is also -1 but a 400 is still written for the sender.
TEST_F(HttpHandlerTest, MissingClientOrCallStillAnswersOrRefuses)
{
    EXPECT_EQ(KytVaz_HttpHandler(nullptr, client_, nullptr), -1);
    Answer answer = Handle(nullptr, "GET /drex/kyt/sessions/" + kSessionId + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answer.result, -1);
    EXPECT_EQ(answer.response, kBadRequest);
    ZorvHttpCall call;
    ZorvHttpCall_Init(&call); // no request at all
    EXPECT_EQ(KytVaz_HttpHandler(nullptr, client_, &call), -1);
    // Fatal, because the next line builds a string from this pointer.
    ASSERT_NE(call.response, nullptr);
    EXPECT_EQ(std::string(call.response, call.responseLength), kBadRequest);
    ZorvHttpCall_Uninit(&call);
}

// A well-formed but unknown id, a malformed id and a null id all give null, so a caller can't tell
// them apart by the result.
TEST_F(HttpHandlerTest, SessionLookupNeedsAGuidText)
{
    EXPECT_EQ(KytVaz_FindSessionById(client_, kSessionId.c_str()), nullptr);
    EXPECT_EQ(KytVaz_FindSessionById(client_, "not a guid"), nullptr);
    EXPECT_EQ(KytVaz_FindSessionById(client_, nullptr), nullptr);
    // The default client is made for the lookup and given back.
    EXPECT_EQ(KytVaz_FindSessionById(nullptr, kSessionId.c_str()), nullptr);
    // A count of 0 shows that the lookup with a null client left no reference behind.
    EXPECT_EQ(KytVaz_GetRef(nullptr), 0);
}

// ---- relayed over the router ----

class RelayedRequestTest : public kyt_test::VazRpcTest {
protected:
    // The base fixture comes first, then the link the router needs to reach this client, and last
    // the version that lets the handler route requests.
    void SetUp() override
    {
        VazRpcTest::SetUp();
        ASSERT_TRUE(Link());
        client_->version = 2;
    }
    // The broker sends the request to this client through the router; the answer's response text.
    std::string Relay(const std::string& request)
    {
        // A missing rpc_status reads as -1 and fails the check; a missing response reads as empty
        // text and fails the caller's comparison.
        json body = {{"peer", PeerId()}, {"request", request}, {"timeout_ms", 10000}};
        json answer = Control("POST", "/router/broker/send", body.dump());
        EXPECT_EQ(answer.value("rpc_status", -1), 0) << answer.dump();
        return answer.value("response", "");
    }
};

TEST_F(RelayedRequestTest, RelayedRequestsAreAnsweredOnTheDispatchQueue)
{
    // The HTTP failures travel inside a successful RPC: Relay expects rpc_status 0 even where the
    // response text is a 400 or 404.
    struct Case {
        std::string request;
        std::string response;
    } cases[] = {
        {"GET /drex/kyt/sessions/" + kSessionId + " HTTP/1.1\r\n\r\n", kNotFound},
        {"GET /drex/kyt/sessions/short HTTP/1.1\r\n\r\n", kBadRequest},
        {"POST /drex/kyt/peer/initiate HTTP/1.1\r\nVaz-Version: 1\r\n\r\n", kBadRequest},
        {"POST /drex/kyt/peer/exchange HTTP/1.1\r\nVaz-Session-Id: " + kSessionId + "\r\n\r\n", kBadRequest},
        {"POST /drex/kyt/peer/terminate HTTP/1.1\r\nVaz-Session-Id: " + kSessionId + "\r\n\r\n", kBadRequest},
        {"DELETE /drex/kyt/peer/terminate HTTP/1.1\r\n\r\n", kBadRequest},
    };
    // Baseline of the queue's counter. Each relayed request must raise it by exactly one, so other
    // work on this queue during the loop would also fail the test.
    int ran = brokerThread_->ran();
    for (const Case& c : cases) {
        EXPECT_EQ(Relay(c.request), c.response) << c.request;
        EXPECT_EQ(brokerThread_->ran(), ++ran) << "answered on the client's dispatch queue: " << c.request;
    }
}

TEST_F(RelayedRequestTest, VersionOneFromCapabilitiesRefusesRelayedRequests)
{
    Control("POST", "/broker/v2/capabilities", R"({"vaz_version": 1})");
    // The capabilities reply replaces the version 2 that SetUp put in place. The request sent
    // below would give 404 under version 2, so its 400 shows that the new version took effect.
    ASSERT_EQ(KytVaz_CapabilitiesV2(client_, 5000, nullptr), 1);
    ASSERT_EQ(client_->version, 1u);
    // Starts after the capabilities call, so the count of one belongs to the relayed request.
    LogCapture capture;
    EXPECT_EQ(Relay("GET /drex/kyt/sessions/" + kSessionId + " HTTP/1.1\r\n\r\n"), kBadRequest);
    EXPECT_EQ(capture.Count(KYT_LOG_DEBUG, "Refusing Vaz V2 protocol"), 1);
}

} // namespace
