// The version-2 session messages: their texts, and the viewer's road over the RPC link against the loopback router,
// whose broker answers are scripted (the exchange's error reply, a silent peer, a router that goes away).
#include "vaz_session_fixture.h"

#include "core/vaz/vaz.h"
#include "core/vaz/vaz_internal.h"
#include "core/vaz/vaz_rpc_requests.h"
#include "core/vaz/vaz_session.h"
#include "core/vaz/vaz_session_v2.h"
#include "support/log_capture.h"
#include "support/wait_until.h"
#include "utils/log.h"
#include "utils/stream.h"
#include "vyn_test_util.h"

#include <fcntl.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace kyt_vaz_test {
namespace {

constexpr const char* kSessionId = "5b1f0c2e-7a93-4d68-8e21-4c0d9b3a6f15";

struct StreamDeleter {
    void operator()(KytStream* stream) const { KytStream_Free(stream); }
};
using Stream = std::unique_ptr<KytStream, StreamDeleter>;

std::string Text(KytStream* stream)
{
    return std::string(reinterpret_cast<const char*>(stream->buffer), KytStream_GetPosition(stream));
}

bool Logged(const kyt_test::LogCapture& log, int level, const std::string& part)
{
    return log.Count(level, part) > 0;
}

} // namespace

// The exact texts of the messages; a value that would end its head line early is refused, not sent.
TEST(VazSessionV2Texts, MessagesAreWrittenAsTheBrokerAndThePeerReadThem)
{
    KytVaz* client = KytVaz_New(false);
    ASSERT_NE(client, nullptr);
    KytVaz_AddRef(client);
    client->id.Set("vaz-7");
    KytVazSession* session = KytVazSession_New(client);
    ASSERT_NE(session, nullptr);
    KytVazSession_SetSessionId(session, kSessionId);
    KytVazSession_SetToken(session, "tok");
    KytVazSession_SetVersion(session, 2);
    KytVazSession_SetVynVersion(session, 2);
    const std::string sid = kSessionId;
    const struct {
        const char* name;
        std::function<bool(KytStream*)> write;
        std::string text; // empty: refused
    } cases[] = {
        {"create, version 2, no token",
         [](KytStream* s) { return vaz_v2_detail::WriteCreate(s, 2, "vaz-7", "424242", nullptr, "", "", "", nullptr); },
         "POST /session HTTP/1.1\r\nVaz-Version: 2\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n"
         "{\"vaz_source_id\":\"vaz-7\",\"vaz_target_id\":\"424242\"}"},
        {"create, token and signature after a fall-back",
         [](KytStream* s) {
             return vaz_v2_detail::WriteCreate(s, 2, "vaz-7", "42\"x", "at", "peer", "Q0VSVA==", "Thu, 01 Jan 2026",
                                               "Signature sig");
         },
         "POST /session HTTP/1.1\r\nVaz-Version: 2\r\nContent-Type: application/json\r\nContent-Length: 49\r\n"
         "Authorization: Bearer at\r\nVaz-Peer-Id: peer\r\nVaz-Peer-Certificate: Q0VSVA==\r\n"
         "Date: Thu, 01 Jan 2026\r\nHttp-Authorization: Signature sig\r\n\r\n"
         "{\"vaz_source_id\":\"vaz-7\",\"vaz_target_id\":\"42\\\"x\"}"},
        {"create, a line break in the token",
         [](KytStream* s) { return vaz_v2_detail::WriteCreate(s, 2, "vaz-7", "1", "a\r\nX: y", "", "", "", nullptr); },
         ""},
        {"create, a body beyond 2048 bytes",
         [](KytStream* s) {
             return vaz_v2_detail::WriteCreate(s, 2, "vaz-7", std::string(2048, 'a'), nullptr, "", "", "", nullptr);
         },
         ""},
        {"initiate", [&](KytStream* s) { return vaz_v2_detail::WriteInitiate(s, session); },
         "POST /drex/kyt/peer/initiate HTTP/1.1\r\nVaz-Source-Id: vaz-7\r\nVaz-Session-Id: " + sid +
             "\r\nVaz-Session-Token: tok\r\nVaz-Version: 2\r\nVyn-Version: 2\r\n\r\n"},
        {"exchange", [&](KytStream* s) { return vaz_v2_detail::WriteExchange(s, session, "{\"id\":1}"); },
         "POST /drex/kyt/peer/exchange HTTP/1.1\r\nVaz-Source-Id: vaz-7\r\nVaz-Session-Id: " + sid +
             "\r\nVaz-Version: 2\r\nContent-Type: application/json\r\nContent-Length: 8\r\n\r\n{\"id\":1}"},
        {"complete", [&](KytStream* s) { return vaz_v2_detail::WriteComplete(s, session, sid); },
         "POST /drex/kyt/peer/complete HTTP/1.1\r\nVaz-Source-Id: vaz-7\r\nVaz-Session-Id: " + sid +
             "\r\nVaz-Version: 2\r\nContent-Type: application/json\r\nContent-Length: 59\r\n\r\n"
             "{\"candidate\":{\"id\":\"" + sid + "\"}}"},
        {"relays", [&](KytStream* s) { return vaz_v2_detail::WriteBrokerCall(s, session, "relays"); },
         "POST /session/" + sid + "/relays HTTP/1.1\r\nVaz-Source-Id: vaz-7\r\n\r\n"},
        {"terminate", [&](KytStream* s) { return vaz_v2_detail::WriteBrokerCall(s, session, "terminate"); },
         "POST /session/" + sid + "/terminate HTTP/1.1\r\nVaz-Source-Id: vaz-7\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stream stream(KytVazRequest_New());
        ASSERT_NE(stream, nullptr);
        const bool written = c.write(stream.get());
        EXPECT_EQ(written, !c.text.empty());
        if (written) {
            EXPECT_EQ(Text(stream.get()), c.text);
        }
    }
    KytVazSession_SetToken(session, "t\nX");
    Stream stream(KytVazRequest_New());
    EXPECT_FALSE(vaz_v2_detail::WriteInitiate(stream.get(), session)) << "a token with a line break is never sent";
    KytVazSession_Free(session);
    KytVaz_Release(client);
}

class VazSessionV2 : public SessionStackTest {
protected:
    // A listed viewer's session whose peer messages go to the broker's routing id, where they are scripted.
    KytVazSession* ScriptedSession() const
    {
        KytVazSession* session = KytVazSession_New(viewer_);
        KytVazSession_SetVersion(session, 2);
        KytVazSession_SetVynVersion(session, 2);
        KytVazSession_SetSessionId(session, kSessionId);
        KytVazSession_InsertById(session, kSessionId);
        KytVazSession_SetTargetZorvId(session, viewer_->brokerRpcId);
        return session;
    }
    void ScriptPeer(const nlohmann::json& answer) const
    {
        nlohmann::json scripted = answer;
        scripted["method"] = "POST";
        Control("POST", "/router/broker/responses", scripted);
    }
};

// An exchange answered with an error status ends the attempt at once with that status, although the error reply
// carries a JSON body that reads as an answer: nothing is tried on the candidate it names.
TEST_F(VazSessionV2, ExchangeErrorReplyEndsTheAttemptAtOnce)
{
    ASSERT_TRUE(StartViewer(2));
    vyn_test::Listener lure; // the candidate an answer taken at face value would be connected to
    ASSERT_GT(lure.port, 0);
    const nlohmann::json answer = {
        {"id", kSessionId},
        {"role", "server"},
        {"version", 2},
        {"candidates",
         {{{"id", "0d9e8f7a-6b5c-4d3e-9f1a-2b3c4d5e6f70"}, {"url", "tcp://127.0.0.1:" + std::to_string(lure.port)}}}}};
    ScriptPeer({{"path", "/drex/kyt/peer/exchange"}, {"status", 503}, {"json", answer}});
    Session session(ScriptedSession());
    kyt_test::LogCapture log;
    kyt_event cancel = kyt_event_create(true, false);
    EXPECT_EQ(KytVazSession_ConnectV2_c(session.get(), 20000, cancel), -1);
    kyt_event_close(cancel);
    EXPECT_TRUE(Logged(log, KYT_LOG_ERROR, "Error status code 503. Server response: HTTP/1.1 503"));
    EXPECT_FALSE(Logged(log, KYT_LOG_DEBUG, "Answer:"));
    EXPECT_EQ(KytVazSession_GetTransport(session.get()), nullptr);
    fcntl(lure.fd, F_SETFL, O_NONBLOCK);
    EXPECT_LT(lure.Accept(), 0) << "no candidate of the error reply was tried";

    // The same answer with status 200 is taken, logged and tried.
    Control("DELETE", "/router/broker/responses");
    ScriptPeer({{"path", "/drex/kyt/peer/exchange"}, {"json", answer}});
    cancel = kyt_event_create(true, false);
    EXPECT_EQ(KytVazSession_ConnectV2_c(session.get(), 1500, cancel), -1) << "the lure never answers as a host";
    kyt_event_close(cancel);
    EXPECT_TRUE(Logged(log, KYT_LOG_DEBUG, "Answer:"));
}

// The create call's failures: an error status (logged with the reply), an unknown target; the initiate of a target
// the router cannot resolve. Each -1, and the session stays out of the list.
TEST_F(VazSessionV2, CreateAndInitiateFailures)
{
    ASSERT_TRUE(StartViewer(2));
    kyt_event cancel = kyt_event_create(true, false);
    {
        Control("POST", "/broker/sessions", {{"create_status", 500}});
        Session session(KytVazSession_New(viewer_));
        KytVazSession_SetVersion(session.get(), 2);
        kyt_test::LogCapture log;
        EXPECT_EQ(KytVaz_SessionCreateV2(session.get(), KytVaz_GetId(viewer_), 5000, cancel), -1);
        EXPECT_TRUE(Logged(log, KYT_LOG_ERROR, "Error status code 500. Server response: "));
        EXPECT_FALSE(KytVazSession_IsListed(session.get()));
        Control("DELETE", "/broker/sessions");
    }
    {
        Session session(KytVazSession_New(viewer_));
        KytVazSession_SetVersion(session.get(), 2);
        EXPECT_EQ(KytVaz_SessionCreateV2(session.get(), "vaz-unknown", 5000, cancel), -1);
        EXPECT_FALSE(KytVazSession_IsListed(session.get()));
        // The create record: version 2 sends no signing lines and, without an access token, no Authorization.
        const nlohmann::json requests = Control("GET", "/router/broker/requests");
        bool seen = false;
        for (const auto& record : requests["requests"]) {
            if (record.value("path", "") != "/session")
                continue;
            seen = true;
            for (const auto& pair : record["headers"])
                for (const char* name : {"Authorization", "Vaz-Peer-Id", "Vaz-Peer-Certificate", "Date",
                                         "Http-Authorization"})
                    EXPECT_NE(pair[0].get<std::string>(), name);
        }
        EXPECT_TRUE(seen);
    }
    {
        Session session(KytVazSession_New(viewer_));
        KytVazSession_SetSessionId(session.get(), kSessionId);
        KytVazSession_SetToken(session.get(), "t");
        kyt_test::LogCapture log;
        EXPECT_EQ(KytVazSession_InitiateV2_c(session.get(), "vaz-nobody", 5000, cancel), -1);
        EXPECT_TRUE(Logged(log, KYT_LOG_ERROR, "ZorvRpc_ResolveSync failure: "));
    }
    kyt_event_close(cancel);
}

// A peer that never answers: the cancel event ends the exchange; then a router that goes away mid-exchange ends it
// too. Each -1 with the RPC layer's text, and no transport.
TEST_F(VazSessionV2, CancelAndTheBrokerGoingAwayEndTheExchange)
{
    ASSERT_TRUE(StartViewer(2));
    ScriptPeer({{"path", "/drex/kyt/peer/exchange"}, {"no_answer", true}});
    Session session(ScriptedSession());
    kyt_event cancel = kyt_event_create(true, false);
    {
        kyt_test::LogCapture log;
        std::thread canceller([&] {
            kyt_test::WaitUntil([&] { return !Control("GET", "/router/broker/requests")["requests"].empty(); }, 10s);
            kyt_event_set(cancel);
        });
        EXPECT_EQ(KytVazSession_ConnectV2_c(session.get(), 20000, cancel), -1);
        canceller.join();
        EXPECT_TRUE(Logged(log, KYT_LOG_ERROR, "ZorvRpc_HttpCallSync received error code from ZorvRpc: "));
        EXPECT_EQ(KytVazSession_GetTransport(session.get()), nullptr);
    }
    kyt_event_reset(cancel);
    {
        Control("DELETE", "/router/broker/requests");
        kyt_test::LogCapture log;
        std::thread away([&] {
            kyt_test::WaitUntil([&] { return !Control("GET", "/router/broker/requests")["requests"].empty(); }, 10s);
            Services().Restart("router");
        });
        EXPECT_EQ(KytVazSession_ConnectV2_c(session.get(), 20000, cancel), -1);
        away.join();
        EXPECT_TRUE(Logged(log, KYT_LOG_ERROR, "ZorvRpc_HttpCallSync received error code from ZorvRpc: "));
        EXPECT_EQ(KytVazSession_GetTransport(session.get()), nullptr);
    }
    kyt_event_close(cancel);
}

} // namespace kyt_vaz_test
