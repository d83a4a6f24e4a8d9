#include "core/vaz/vaz_rpc_requests.h"

#include "core/vaz/vaz.h"
#include "core/vaz/vaz_internal.h"
#include "support/log_capture.h"
#include "support/wait_until.h"
#include "utils/event.h"
#include "utils/log.h"
#include "vaz_rpc_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>

namespace {

using kyt_test::LogCapture;
using kyt_test::VazRpcTest;
using nlohmann::json;
using namespace std::chrono_literals;

// An event closed with the test.
struct Event {
    kyt_event event = kyt_event_create(true, false);
    ~Event() { kyt_event_close(event); }
};

// The header value of a recorded request ("" when absent).
std::string HeaderOf(const json& record, const std::string& name)
{
    // The record keeps headers as an array of [name, value] pairs. Names are compared with case,
    // and the first match wins.
    for (const auto& pair : record["headers"])
        if (pair[0].get<std::string>() == name)
            return pair[1].get<std::string>();
    return "";
}

// Links the client in SetUp, so each test starts connected and calls Reset itself to get known
// client fields and empty fault lists.
class CapabilitiesV2Test : public VazRpcTest {
protected:
    void SetUp() override
    {
        VazRpcTest::SetUp();
        ASSERT_TRUE(Link());
    }
    // The client as a connection attempt finds it before the request.
    void Reset()
    {
        // Version 3 and bits 0x20 are values that no successful row of the table below leaves
        // behind (those give version 1 or 2 and 0x01 or 0x41). A failed call that still shows 3
        // and 0x20 therefore did not touch them.
        client_->version = 3;
        client_->capabilities = 0x20;
        KytVaz_SetBrandingUrl(client_, "https://branding.example/b.zip");
        KytVaz_SetBrandingHash(client_, "0123abcd");
        // Faults, scripted answers and recorded requests outlast a single call. Without these
        // deletes a table row would run under the faults of the row before, and a count of
        // requests would include older ones.
        Control("DELETE", "/broker/v2/faults");
        Control("DELETE", "/broker/v2/capabilities");
        Control("DELETE", "/router/faults");
        Control("DELETE", "/router/broker/requests");
    }
};

TEST_F(CapabilitiesV2Test, RequestIsTheCommonFormWithTheClientsVersion)
{
    Reset();
    ASSERT_EQ(KytVaz_CapabilitiesV2(client_, 5000, nullptr), 1);
    json requests = Control("GET", "/router/broker/requests")["requests"];
    ASSERT_EQ(requests.size(), 1u);
    const json& r = requests[0];
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["target"], "/drex/capabilities");
    EXPECT_EQ(r["version"], "HTTP/1.1");
    EXPECT_EQ(r["dst_id"], services_->ports()["router"]["broker_id"]);
    EXPECT_EQ(HeaderOf(r, "Content-Type"), "application/json");
    EXPECT_EQ(r["body"], R"({"vaz_version":3})");
    EXPECT_EQ(HeaderOf(r, "Content-Length"), std::to_string(r["body"].get<std::string>().size()));
    // Every line ends with CR LF and the head ends with an empty line.
    const std::string text = r["text"];
    EXPECT_EQ(text, "POST /drex/capabilities HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 17\r\n\r\n"
                    R"({"vaz_version":3})");
}

// Makes one call per row. A good reply replaces the capability bits instead of adding to them: the
// earlier 0x20 is gone and 0x01 remains, with 0x40 added when login_required is the boolean true,
// which makes 0x41. Version 1 is kept, while 5, 0 and the string "1" all end as 2. An error
// status, an unusable body or a wrong content type gives -1.
TEST_F(CapabilitiesV2Test, EachReplyCaseSetsTheClientOrFailsWithItsLog)
{
    struct Case {
        const char* name;
        std::string capabilities; // the broker's answer (merged)
        std::string faults;       // the broker's fault switches
        std::string routerFaults; // the router's
        int result;
        uint32_t version;      // the client's afterwards
        uint32_t capabilityBits;
        const char* log; // an ERROR line expected, or NULL
    } cases[] = {
        {"version 2", R"({"vaz_version": 2})", "", "", 1, 2, 0x01, nullptr},
        {"login required", R"({"vaz_version": 2, "login_required": true})", "", "", 1, 2, 0x41, nullptr},
        {"version 5 becomes 2", R"({"vaz_version": 5})", "", "", 1, 2, 0x01, nullptr},
        {"version 1 stays", R"({"vaz_version": 1})", "", "", 1, 1, 0x01, nullptr},
        {"version 0 becomes 2", R"({"vaz_version": 0})", "", "", 1, 2, 0x01, nullptr},
        {"version not a number", R"({"vaz_version": "1"})", "", "", 1, 2, 0x01, nullptr},
        {"login not a boolean", R"({"login_required": "yes"})", "", "", 1, 2, 0x01, nullptr},
        {"slow reply within the time-out", "", R"({"delay_ms": 300})", "", 1, 2, 0x01, nullptr},
        {"server error", "", R"({"status": 500})", "", -1, 3, 0x20, "Error status code 500. Server response: HTTP/1.1 500"},
        {"error status with a capabilities body", "", R"({"status": 403, "error_body": {"vaz_version": 1}})", "", -1,
         3, 0x20, "Error status code 403. Server response: HTTP/1.1 403"},
        {"created is not OK", "", R"({"status": 201})", "", -1, 3, 0x20, "Error status code 201."},
        {"body no JSON", "", R"({"body": "<html>maintenance</html>"})", "", -1, 3, 0x20, nullptr},
        {"body an array", "", R"({"body": "[1, 2]"})", "", -1, 3, 0x20, nullptr},
        {"empty body", "", R"({"body": ""})", "", -1, 3, 0x20, nullptr},
        {"wrong content type", "", R"({"content_type": "text/html"})", "", -1, 3, 0x20, nullptr},
        {"RPC failure", "", "", R"({"failure": {"http": 33}})", -1, 3, 0x20,
         "ZorvRpc_HttpCallSync received error code from ZorvRpc: UNAVAILABLE"},
        {"silent broker", "", R"({"silent": true})", "", -1, 3, 0x20,
         "ZorvRpc_HttpCallSync received error code from ZorvRpc: TIMEOUT"},
    };
    for (const Case& c : cases) {
        Reset();
        if (!c.capabilities.empty())
            Control("POST", "/broker/v2/capabilities", c.capabilities);
        if (!c.faults.empty())
            Control("POST", "/broker/v2/faults", c.faults);
        if (!c.routerFaults.empty())
            Control("POST", "/router/faults", c.routerFaults);
        // Made after the control requests and anew for each row, so the counts below cover this
        // row's call alone.
        LogCapture capture;
        // The limit of 1500 ms lies between the two timed rows: the reply delayed by 300 ms still
        // arrives, while the silent broker runs into TIMEOUT.
        EXPECT_EQ(KytVaz_CapabilitiesV2(client_, 1500, nullptr), c.result) << c.name;
        EXPECT_EQ(client_->version, c.version) << c.name;
        EXPECT_EQ(client_->capabilities, c.capabilityBits) << c.name;
        if (c.result == 1) {
            EXPECT_STREQ(KytVaz_GetBrandingUrl(client_), "") << c.name;
            EXPECT_STREQ(KytVaz_GetBrandingHash(client_), "") << c.name;
            EXPECT_EQ(capture.Count(KYT_LOG_ERROR, ""), 0) << c.name;
        } else {
            EXPECT_STRNE(KytVaz_GetBrandingUrl(client_), "") << c.name << ": a failure leaves the client";
        }
        if (c.log) {
            EXPECT_EQ(capture.Count(KYT_LOG_ERROR, c.log), 1) << c.name;
        }
    }
}

TEST_F(CapabilitiesV2Test, CancelEventEndsTheRequest)
{
    Reset();
    Control("POST", "/broker/v2/faults", R"({"silent": true})");
    Event cancel;
    // The canceller waits until the request is recorded, so the event hits a call that is under
    // way. If nothing is recorded within 10 s the event is set all the same, which keeps the call
    // without a time limit from blocking the test for good.
    std::thread canceller([&] {
        kyt_test::WaitUntil([&] { return !Control("GET", "/router/broker/requests")["requests"].empty(); }, 10s);
        kyt_event_set(cancel.event);
    });
    LogCapture capture;
    EXPECT_EQ(KytVaz_CapabilitiesV2(client_, 0, cancel.event), -1); // no time limit: only the event ends it
    canceller.join();
    EXPECT_EQ(capture.Count(KYT_LOG_ERROR, "ZorvRpc_HttpCallSync received error code from ZorvRpc: CANCELLED"), 1);
    EXPECT_EQ(client_->version, 3u);
}

TEST_F(CapabilitiesV2Test, WithoutAnRpcLinkNothingIsSent)
{
    Reset();
    // The link itself stays up; the client just loses its pointer to it. The pointer is put back
    // before the next check, so that tear-down meets the client as Link left it.
    ZorvRpcPeer* peer = client_->peer;
    client_->peer = nullptr;
    EXPECT_EQ(KytVaz_CapabilitiesV2(client_, 1000, nullptr), -1);
    client_->peer = peer;
    EXPECT_TRUE(Control("GET", "/router/broker/requests")["requests"].empty());
    EXPECT_EQ(KytVaz_CapabilitiesV2(nullptr, 1000, nullptr), -1);
}

// ---- resolution ----

using ResolveTest = VazRpcTest;

TEST_F(ResolveTest, NamesResolveThroughTheRouter)
{
    ASSERT_TRUE(Link());
    Control("POST", "/router/names", R"({"name": "peer-b", "id": 4660})");
    struct Case {
        const char* name;
        int result;
        uint32_t id;
    } cases[] = {
        {"vaz", 1, services_->ports()["router"].value("broker_id", 0u)},
        {"peer-b", 1, 4660},
        {"nobody", -1, 0},
        {"", -1, 0},
    };
    for (const Case& c : cases) {
        uint32_t id = 0;
        EXPECT_EQ(KytVaz_Resolve(client_, c.name, &id, 5000, nullptr), c.result) << c.name;
        if (c.result == 1) {
            EXPECT_EQ(id, c.id) << c.name;
        }
    }
    uint32_t id = 0;
    EXPECT_EQ(KytVaz_Resolve(client_, nullptr, &id, 5000, nullptr), -1);
    // Read after five calls, three of which failed, so a reference kept on an error path would
    // show here as more than 1.
    EXPECT_EQ(KytVaz_GetRef(client_), 1) << "the call's reference is given back";
}

TEST_F(ResolveTest, CancelledWaitOrResolveGivesZero)
{
    Event cancel;
    uint32_t id = 0;
    // Not connected yet: the wait for the connection ends with the event.
    kyt_event_set(cancel.event);
    EXPECT_EQ(KytVaz_Resolve(client_, "vaz", &id, 5000, cancel.event), 0);
    // Without this reset the next call would find the event already set and could end before the
    // router sees its request.
    kyt_event_reset(cancel.event);

    // Connected: the resolution itself is cancelled while the router holds its answer back.
    ASSERT_TRUE(Link());
    // The answer is held back for 60 s and the call waits at most 30 s, so the 0 expected below
    // has to come from the event.
    Control("POST", "/router/faults", R"({"delay_ms": {"resolve": 60000}})");
    std::thread canceller([&] {
        kyt_test::WaitUntil(
            [&] {
                json messages = Control("GET", "/router/messages")["messages"];
                for (const auto& m : messages)
                    if (m.value("type", 0) == 15)
                        return true;
                return false;
            },
            10s);
        kyt_event_set(cancel.event);
    });
    EXPECT_EQ(KytVaz_Resolve(client_, "vaz", &id, 30000, cancel.event), 0);
    canceller.join();
}

TEST_F(ResolveTest, DisabledUnconnectedAndDefaultClientsFail)
{
    uint32_t id = 0;
    // Connected to nothing: the wait runs out.
    EXPECT_EQ(KytVaz_Resolve(client_, "vaz", &id, 50, nullptr), -1);
    // The client is linked after being disabled, so the next failure comes from the disabled state
    // and not from a missing connection.
    KytVaz_SetEnabled(client_, false);
    ASSERT_TRUE(Link());
    EXPECT_EQ(KytVaz_Resolve(client_, "vaz", &id, 5000, nullptr), -1);
    EXPECT_TRUE(Control("GET", "/router/messages")["messages"].is_array());
    // The default client is made for the call and given back (it is not enabled).
    EXPECT_EQ(KytVaz_Resolve(nullptr, "vaz", &id, 50, nullptr), -1);
    EXPECT_EQ(KytVaz_GetRef(nullptr), 0);
}

TEST_F(ResolveTest, WaitAnswersByTheConnectedEventAndTheCancelEvent)
{
    Event cancel;
    EXPECT_EQ(KytVaz_Wait(client_, 20, nullptr), -1);
    kyt_event_set(cancel.event);
    EXPECT_EQ(KytVaz_Wait(client_, 5000, cancel.event), 0);
    kyt_event_reset(cancel.event);
    // Connected, with a thread that runs the client's dispatch queue: the wait answers at once.
    ASSERT_TRUE(Link());
    // Cleared first, so that the check below shows the wait set it by itself, even though the
    // client was connected already.
    client_->connectionRequested = false;
    EXPECT_EQ(KytVaz_Wait(client_, KYT_INFINITE, cancel.event), 1);
    EXPECT_TRUE(client_->connectionRequested);
    KytVaz_SetEnabled(client_, false);
    EXPECT_EQ(KytVaz_Wait(client_, 5000, nullptr), -1);
    EXPECT_EQ(KytVaz_Wait(nullptr, 5000, nullptr), -1);
}

} // namespace
