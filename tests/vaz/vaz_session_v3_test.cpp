// The version-3 session calls against the loopback broker's HTTPS side: the requests they send (head lines, body,
// signature over the relayed peer request), the statuses every failing reply gives, the version choice of
// KytVazSession_Initiate, and the sharer's broker calls. The broker's answers are scripted under a base of their
// own ("/alt"), so that every reply can be chosen.
#include "v3_fixture.h"

#include "core/vaz/vaz_session.h"
#include "core/vaz/vaz_session_v3.h"
#include "rtc/certdata.h"
#include "support/log_capture.h"
#include "utils/log.h"

#include <cstring>

namespace kyt_vaz_test {
namespace {

// Has to be a well-formed GUID: a create reply with another form of id ends in INVALID_ARGUMENT,
// as the "id no GUID" row shows.
constexpr const char* kSessionId = "3f2c9a61-8d4e-4b7a-9c15-0e6f2d8b7a41";
// Serves both as the peer_id of the scripted resolve answer and as a target text. As a target it
// is sent to resolve as "peer_id", while a text such as "424242" is sent as "alias".
constexpr const char* kTargetPeer = "a9d3e5f1-2b4c-4d6e-8f0a-1b2c3d4e5f60";
// The tests search the whole log for this text, so it must not be something an ordinary log line
// could contain.
constexpr const char* kToken = "session-token-value-0042";

// Gives each test one client, pointed at the scripted base, and one session record. The record is
// shared by all rows of a table test, so a row that depends on a fresh record must first clear
// what the row before it left.
class VazSessionV3 : public V3Test {
protected:
    void SetUp() override
    {
        V3Test::SetUp();
        // A failed ASSERT in the base only returns from the base's own SetUp, so without this
        // check the code below would go on with a half-built fixture.
        if (HasFatalFailure())
            return;
        KytVaz_AddRef(client_); // the sessions' references never free the fixture's client
        // Every path that is scripted or looked up in this fixture therefore starts with "/alt"; a
        // script for the bare path would not match the client's calls.
        client_->httpUrl.Set((Base() + "/alt").c_str());
        // KytVazSession_Initiate takes no key or certificate argument, unlike
        // KytVazSession_InitiateV3_c, so the client itself has to know where its pair lies.
        ASSERT_TRUE(KytCertData_InitPaths(client_->clientPeerCerts, PeerKeys::Get().Path("").c_str(), "client"));
        session_ = KytVazSession_New(client_);
        ASSERT_NE(session_, nullptr);
    }
    void TearDown() override
    {
        // The order matters: the record leaves the client's session list before it is freed, and
        // the client goes last, in the base. Releasing a record that was never listed does
        // nothing, so tests that fail before the create need no special case.
        KytVazSession_Release(session_);
        KytVazSession_Free(session_);
        V3Test::TearDown();
    }
    vaz::PeerSigner Signer() const
    {
        // The checks use EXPECT because gtest's ASSERT macros return without a value and cannot be
        // used in a function that returns one. The signer is moved out of the local result.
        auto signer = vaz::PeerSigner::load(kClientPeerId, Cert("client"), Key("client"));
        EXPECT_TRUE(signer) << (signer ? "" : signer.error());
        return std::move(signer.value());
    }
    // The happy answers of resolve, create and the relayed messages; `skip` leaves one out for the test's own.
    void ScriptRoad(const std::string& skip = "") const
    {
        // The zorv_id given here is the address of the relayed messages: 0x1234 comes back as the
        // text "4660" in their zorv-dst-id head line.
        if (skip != "resolve")
            Script({{"method", "POST"}, {"path", "/alt/drex/resolve"},
                    {"json", {{"peer_id", kTargetPeer}, {"zorv_id", 0x1234}}}});
        if (skip != "create")
            Script({{"method", "POST"}, {"path", "/alt/session"},
                    {"json", {{"session_id", kSessionId}, {"session_token", kToken}}}});
        // Initiate and exchange both go to this one path, so a single script answers both. The
        // empty body is enough for the initiate but is no answer to the exchange's offer, so the
        // full road ends there.
        if (skip != "message")
            Script({{"method", "POST"}, {"path", "/alt/drex/message"}, {"body", ""}});
    }
    // The version-3 road as KytVazSession_Initiate starts it (session version 3, relay version 2).
    uint32_t Initiate(const char* target, kyt_event cancel) const
    {
        // KytVazSession_InitiateV3_c takes no versions as arguments; it reads them from the
        // record. They show up as vaz-version "3" and vyn-version "2" in the relayed initiate.
        KytVazSession_SetVersion(session_, 3);
        KytVazSession_SetVynVersion(session_, 2);
        return KytVazSession_InitiateV3_c(session_, target, Key("client").c_str(), Cert("client").c_str(), 5000,
                                          cancel);
    }

    KytVazSession* session_ = nullptr;
};

// Builds a problem body whose type can matter as much as the status: of two 400 replies,
// incompatible-version gives INCOMPATIBLE_VERSION and bad-request gives BAD_REQUEST. The status
// here is only the body's field; the HTTP status is scripted separately.
nlohmann::json Problem(int status, const std::string& type)
{
    return {{"type", type}, {"title", "t"}, {"status", status}, {"detail", "d"}};
}

} // namespace

// Every reply of the create call, and what the record holds afterwards.
TEST_F(VazSessionV3, CreateReplyTable)
{
    // Each answer holds only the reply; the loop adds the method and path. The record may be
    // listed only after a complete, valid reply, so "created" is the one row with listed set.
    const struct {
        const char* name;
        nlohmann::json answer;
        uint32_t status;
        bool listed;
    } cases[] = {
        {"created", {{"json", {{"session_id", kSessionId}, {"session_token", kToken}}}}, KYT_VAZ_STATUS_SUCCESS, true},
        {"no token", {{"json", {{"session_id", kSessionId}}}}, KYT_VAZ_STATUS_UNEXPECTED_VALUE, false},
        {"token not a text", {{"json", {{"session_id", kSessionId}, {"session_token", 7}}}},
         KYT_VAZ_STATUS_UNEXPECTED_VALUE, false},
        {"no JSON", {{"body", "session"}}, KYT_VAZ_STATUS_UNEXPECTED_VALUE, false},
        {"id no GUID", {{"json", {{"session_id", "session-1"}, {"session_token", kToken}}}},
         KYT_VAZ_STATUS_INVALID_ARGUMENT, false},
        {"incompatible", {{"status", 400}, {"json", Problem(400, "/drex/problems/incompatible-version")}},
         KYT_VAZ_STATUS_INCOMPATIBLE_VERSION, false},
        {"other problem 400", {{"status", 400}, {"json", Problem(400, "/drex/problems/bad-request")}},
         KYT_VAZ_STATUS_BAD_REQUEST, false},
        {"unauthorized", {{"status", 401}, {"json", Problem(401, "/drex/problems/unauthorized")}},
         KYT_VAZ_STATUS_UNAUTHORIZED, false},
        {"server error", {{"status", 500}, {"body", "oops"}}, KYT_VAZ_STATUS_INTERNAL, false},
    };
    const auto target = vaz::Uuid::parse(kTargetPeer);
    ASSERT_TRUE(target);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        // The "created" row leaves the record listed with an id and a token. Without this cleanup
        // the next row would find it still listed although its own create failed.
        KytVazSession_Release(session_);
        KytVazSession_SetSessionId(session_, nullptr);
        KytVazSession_SetToken(session_, nullptr);
        nlohmann::json answer = c.answer;
        answer["method"] = "POST";
        answer["path"] = "/alt/session";
        Script(answer);
        kyt_test::LogCapture log;
        // The C++ wrapper works on the same record, so the id, token and listing it sets are read
        // back below through the C functions.
        auto created = vaz::VazSession(session_).create_v3(*target, Signer(), 5000);
        EXPECT_EQ(created ? KYT_VAZ_STATUS_SUCCESS : created.error(), c.status);
        EXPECT_EQ(KytVazSession_IsListed(session_), c.listed);
        if (c.listed) {
            EXPECT_STREQ(KytVazSession_GetSessionId(session_), kSessionId);
            EXPECT_STREQ(KytVazSession_GetToken(session_), kToken);
            EXPECT_TRUE(Logged(log, KYT_LOG_INFO,
                               std::string("Session created successfully. Session id is \"") + kSessionId + "\"."));
        }
        // The 500 reply is the row that ends in INTERNAL, and it is reported as a transfer error,
        // not as a problem read from the body.
        if (c.status == KYT_VAZ_STATUS_INTERNAL) {
            EXPECT_TRUE(Logged(log, KYT_LOG_ERROR, "curl error: "));
        }
        // This holds for the successful create too, which logs the session id but must leave the
        // token out.
        EXPECT_TRUE(NowhereInLog(log, kToken));

        const auto sent = RequestsTo("/alt/session");
        // Exactly one request in every row: a failed create is not repeated, whatever the reply.
        ASSERT_EQ(sent.size(), 1u);
        // The vectors are compared element by element, so the order of the head lines is checked
        // along with their names.
        EXPECT_EQ(CallHeaders(sent[0]), (std::vector<std::string>{"vaz-peer-certificate", "vaz-peer-id",
                                                                  "authorization", "vaz-version", "content-type"}));
        EXPECT_EQ(sent[0]["body"], std::string("{\"target_peer_id\":\"") + kTargetPeer + "\"}");
        EXPECT_EQ(sent[0]["signature"]["valid"], true);
    }
}

// The viewer's road up to the exchange: the resolve form by target text, the relayed initiate with its head lines
// signed for the peer request, and each step's failure as the entry point's status.
TEST_F(VazSessionV3, InitiateRoadStatusesAndRelayedMessages)
{
    // The event is never set in this test. What matters is whether it is passed at all: without
    // one the road stops after the initiate, before any exchange is sent.
    kyt_event cancel = kyt_event_create(true, false);
    const struct {
        const char* name;
        const char* target;
        const char* skip;   // the step whose answer the case scripts itself
        nlohmann::json answer;
        bool withCancel;
        uint32_t status;
        // Shows how far the road got: 0 when resolve or create failed, 1 when it ended at the
        // initiate, 2 when the exchange went out as well.
        size_t messages; // relayed messages sent
    } cases[] = {
        {"unknown peer", "424242", "resolve",
         {{"path", "/alt/drex/resolve"}, {"status", 404}, {"json", Problem(404, "/drex/problems/peer-not-found")}},
         true, KYT_VAZ_STATUS_PEER_NOT_FOUND, 0},
        {"create forbidden", kTargetPeer, "create",
         {{"path", "/alt/session"}, {"status", 403}, {"json", Problem(403, "/drex/problems/forbidden")}}, true,
         KYT_VAZ_STATUS_FORBIDDEN, 0},
        {"initiate refused", "424242", "message",
         {{"path", "/alt/drex/message"}, {"status", 401}, {"json", Problem(401, "/drex/problems/unauthorized")}},
         true, KYT_VAZ_STATUS_UNAUTHORIZED, 1},
        {"no cancel event", "424242", "", {}, false, KYT_VAZ_STATUS_INTERNAL, 1},
        {"empty answer", "424242", "", {}, true, KYT_VAZ_STATUS_INTERNAL, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        // A row that got past the create may leave the record listed under the same id that the
        // next create answer hands out again.
        KytVazSession_Release(session_);
        ScriptRoad(c.skip);
        // An empty initialiser makes a null JSON value, which marks the rows that run on the happy
        // answers alone.
        if (!c.answer.is_null()) {
            nlohmann::json answer = c.answer;
            answer["method"] = "POST";
            Script(answer);
        }
        kyt_test::LogCapture log;
        EXPECT_EQ(Initiate(c.target, c.withCancel ? cancel : nullptr), c.status);
        EXPECT_TRUE(Logged(log, KYT_LOG_INFO, "Entered KytVazSession_InitiateV3_c"));
        EXPECT_TRUE(Logged(log, KYT_LOG_ERROR, vaz::VazError(c.status)));
        EXPECT_FALSE(Logged(log, KYT_LOG_INFO, "Exited KytVazSession_InitiateV3_c successfully"));
        EXPECT_FALSE(Logged(log, KYT_LOG_ERROR, "Error on VazSession::exchange_v3")) << "an empty answer logs none";
        EXPECT_TRUE(NowhereInLog(log, kToken));

        const auto resolves = RequestsTo("/alt/drex/resolve");
        // A target that already is a peer id is resolved too, because only the resolve reply gives
        // the zorv_id that the messages are addressed to.
        ASSERT_EQ(resolves.size(), 1u);
        const auto body = nlohmann::json::parse(resolves[0]["body"].get<std::string>());
        EXPECT_TRUE(body.contains(std::strcmp(c.target, kTargetPeer) == 0 ? "peer_id" : "alias")) << body.dump();

        const auto messages = RequestsTo("/alt/drex/message");
        ASSERT_EQ(messages.size(), c.messages);
        if (c.messages == 0)
            continue;
        const auto& initiate = messages[0];
        // The HTTP path is the same for each relayed message; the request meant for the peer
        // travels in the request-target head line, which tells initiate from exchange.
        EXPECT_EQ(RecordedHeader(initiate, "request-target"),
                  (std::vector<std::string>{"POST /drex/kyt/peer/initiate"}));
        EXPECT_EQ(RecordedHeader(initiate, "zorv-dst-id"), (std::vector<std::string>{std::to_string(0x1234)}));
        EXPECT_EQ(RecordedHeader(initiate, "vaz-session-id"), (std::vector<std::string>{kSessionId}));
        EXPECT_EQ(RecordedHeader(initiate, "vaz-session-token"), (std::vector<std::string>{kToken}));
        EXPECT_EQ(RecordedHeader(initiate, "vaz-version"), (std::vector<std::string>{"3"}));
        EXPECT_EQ(RecordedHeader(initiate, "vyn-version"), (std::vector<std::string>{"2"}));
        EXPECT_EQ(initiate["signature"]["valid"], true) << initiate["signature"].dump();
        if (c.messages > 1) {
            const auto& exchange = messages[1];
            EXPECT_EQ(RecordedHeader(exchange, "request-target"),
                      (std::vector<std::string>{"POST /drex/kyt/peer/exchange"}));
            // Of the two messages only the initiate carries the token; the exchange names the
            // session by the id in its offer.
            EXPECT_TRUE(RecordedHeader(exchange, "vaz-session-token").empty());
            EXPECT_EQ(RecordedHeader(exchange, "content-type"), (std::vector<std::string>{"application/json"}));
            const auto offer = nlohmann::json::parse(exchange["body"].get<std::string>());
            EXPECT_EQ(offer["id"], kSessionId);
            EXPECT_EQ(offer["role"], "client");
            EXPECT_EQ(exchange["signature"]["valid"], true);
        }
    }
    kyt_event_close(cancel);
}

// KytVazSession_Initiate: only INCOMPATIBLE_VERSION falls back to version 2 (here without an RPC link, so the
// version-2 create fails); any other version-3 failure is returned negated without trying version 2.
TEST_F(VazSessionV3, InitiateFallsBackOnlyOnIncompatibleVersion)
{
    // Makes KytVazSession_Initiate begin with the version-3 road; the version the record ends up
    // with is checked after each call.
    client_->version = 3;
    kyt_event cancel = kyt_event_create(true, false);
    const struct {
        nlohmann::json answer;
        // A version-3 failure comes back as its negated status, so -22 stands for PEER_NOT_FOUND
        // and -16 for UNAUTHORIZED. The -1 is the failure of the version-2 create after the
        // fall-back.
        int result;
        bool fallback;
    } cases[] = {
        {{{"status", 400}, {"json", Problem(400, "/drex/problems/incompatible-version")}}, -1, true},
        {{{"status", 404}, {"json", Problem(404, "/drex/problems/peer-not-found")}}, -22, false},
        {{{"status", 401}, {"json", Problem(401, "/drex/problems/unauthorized")}}, -16, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        // The record needs no release between these rows, since no create succeeds in any of them
        // and it is never listed.
        Reset();
        ScriptRoad("create");
        nlohmann::json answer = c.answer;
        answer["method"] = "POST";
        // In the -22 row the 404 is scripted after the happy resolve answer for the same path and
        // has to win over it. The road then ends before the create, which has no answer scripted
        // in that row.
        answer["path"] = c.result == -22 ? "/alt/drex/resolve" : "/alt/session";
        Script(answer);
        kyt_test::LogCapture log;
        EXPECT_EQ(KytVazSession_Initiate(session_, "424242", 5000, cancel), c.result);
        EXPECT_EQ(Logged(log, KYT_LOG_WARN,
                         "KytVazSession_InitiateV3_c failed with INCOMPATIBLE_VERSION: try fallback to V2 session "
                         "creation"),
                  c.fallback);
        // The fall-back rewrites the version on the record, so later calls that choose by version,
        // such as terminate, take the version-2 side.
        EXPECT_EQ(KytVazSession_GetVersion(session_), c.fallback ? 2u : 3u);
        if (!c.fallback) {
            EXPECT_TRUE(Logged(log, KYT_LOG_WARN,
                               std::string("KytVazSession_InitiateV3_c failed: ") +
                                   KytVazStatusCode_GetName(static_cast<uint32_t>(-c.result))));
        }
    }
    kyt_event_close(cancel);
}

// The sharer's broker calls: terminate and complete answer INTERNAL for any failure; the relay list is copied only
// when it fits with its NUL.
TEST_F(VazSessionV3, SharerBrokerCalls)
{
    // No create runs here, so the id is set by hand; the broker paths of all three calls are built
    // from it.
    KytVazSession_SetSessionId(session_, kSessionId);
    const std::string list = std::string("{\"id\":\"") + kSessionId + "\",\"relays\":[{\"url\":\"http://r\"}]}";
    Script({{"method", "POST"}, {"path", std::string("/alt/session/") + kSessionId + "/relays"}, {"body", list}});
    Script({{"method", "POST"}, {"path", std::string("/alt/session/") + kSessionId + "/complete"}, {"body", ""}});
    Script({{"method", "POST"}, {"path", std::string("/alt/session/") + kSessionId + "/terminate"}, {"status", 404},
            {"json", Problem(404, "/drex/problems/session-not-found")}});
    // The sharer signs with its own pair and peer id, passed in on each call, and not with the
    // client pair the fixture installed.
    const std::string key = Key("host");
    const std::string cert = Cert("host");

    kyt_test::LogCapture log;
    EXPECT_EQ(KytVazSession_TerminateV3(session_, key.c_str(), cert.c_str(), kHostPeerId, 5000),
              KYT_VAZ_STATUS_INTERNAL)
        << "a 404 is reported as INTERNAL";
    // The returned status drops the cause, so this log line is where the 404 can still be
    // recognised.
    EXPECT_TRUE(Logged(log, KYT_LOG_ERROR, "Error on VazSession::terminate_v3: vaz error: NotFound"));
    EXPECT_EQ(KytVazSession_CompleteV3(session_, key.c_str(), cert.c_str(), kHostPeerId, 5000),
              KYT_VAZ_STATUS_SUCCESS);
    EXPECT_EQ(KytVazSession_CompleteV3(session_, key.c_str(), cert.c_str(), nullptr, 5000), KYT_VAZ_STATUS_INTERNAL);

    // A list of n bytes needs n + 1 for the NUL, so a buffer of exactly n is the largest that must
    // still be refused.
    std::vector<char> buffer(list.size(), 'x');
    EXPECT_EQ(KytVazSession_GatherRelaysV3(session_, key.c_str(), cert.c_str(), kHostPeerId, buffer.data(),
                                           buffer.size(), 5000),
              KYT_VAZ_STATUS_INTERNAL)
        << "one byte short of the list and its NUL";
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(list.size(), 'x')) << "left untouched";
    EXPECT_TRUE(Logged(log, KYT_LOG_ERROR, "Error on KytVazSession_GatherRelaysV3: "));
    buffer.assign(list.size() + 1, 'x');
    EXPECT_EQ(KytVazSession_GatherRelaysV3(session_, key.c_str(), cert.c_str(), kHostPeerId, buffer.data(),
                                           buffer.size(), 5000),
              KYT_VAZ_STATUS_SUCCESS);
    EXPECT_STREQ(buffer.data(), list.c_str());
    EXPECT_TRUE(Logged(log, KYT_LOG_INFO, "Exited KytVazSession_GatherRelaysV3 successfully"));

    // These calls send no body, hence no content-type among the head lines, unlike the create
    // call.
    for (const auto& record : RequestsTo(std::string("/alt/session/") + kSessionId + "/relays")) {
        EXPECT_EQ(CallHeaders(record),
                  (std::vector<std::string>{"vaz-peer-certificate", "vaz-peer-id", "authorization", "vaz-version"}));
        EXPECT_EQ(record["signature"]["peer_id"], kHostPeerId);
        EXPECT_EQ(record["signature"]["valid"], true);
    }
}

} // namespace kyt_vaz_test
