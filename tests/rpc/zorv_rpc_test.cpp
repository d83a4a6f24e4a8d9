// The RPC client against the loopback broker router (tests/support/fakes, an implementation of the other end
// written from the wire format alone), over each of its transports: handshake and registration, resolving "vaz",
// HTTP calls to the broker, requests the broker relays to this client answered on the client's queue, a reconnect
// after the router restarts, and two clients talking to each other through the router.
#include "queue_thread.h"
#include "rpc/zorv_peer.h"
#include "rpc/zorv_rpc.h"
#include "rtc/cert.h"
#include "rtc/startup.h"
#include "support/fake_services.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

using kyt_test::FakeServices;
using kyt_test::QueueThread;
using namespace std::chrono_literals;

namespace {

// The router's certificate must chain to the test CA and name the host dialled.
int VerifyAgainstTestCa(void* user, KytCert* peer, const char* serverName, const char*, uint32_t*, void*)
{
    // KytCert_Verify reports success as 0, while this callback accepts with 1 and rejects with -1.
    // A missing certificate is rejected before the verify call is made.
    return peer && KytCert_Verify(peer, static_cast<const KytCert*>(user), nullptr, serverName) == 0 ? 1 : -1;
}

// Shared between the queue's thread, where the handler runs, and the test's thread, which reads
// the results. The two results are atomic for that reason. The other two are written once, in
// Client's constructor, before a handler is registered.
struct Answered {
    std::atomic<int> calls{0};
    std::atomic<bool> onQueue{true};
    std::thread::id queue;
    std::string prefix;
};

// Answers a relayed request with its own request line, on the queue's thread.
void AnswerWithRequestLine(ZorvRpcPeer*, void* context, ZorvHttpCall* call)
{
    auto* answered = static_cast<Answered*>(context);
    // The flag starts true and is only ever lowered, so a single call on a wrong thread stays
    // visible whatever later calls do.
    if (std::this_thread::get_id() != answered->queue)
        answered->onQueue = false;
    // The request is taken by its length, not up to a terminator. Cutting at the first line end
    // turns "POST /back HTTP/1.1\r\n\r\n" into "POST /back HTTP/1.1"; without a line end the whole
    // text is kept.
    std::string request(call->request, call->requestLength);
    std::string body = answered->prefix + request.substr(0, request.find("\r\n"));
    // The length counts the prefix too: "b answers: " is 11 bytes and "GET /drex/kyt/sessions/1
    // HTTP/1.1" is 33, so the header says 44.
    std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ZorvHttpCall_SetRsp(call, response.data(), response.size());
    answered->calls++;
}

// One client of the router: context, peer, its queue and handler.
class Client {
public:
    // This only configures the client; nothing is dialled until Connect. The queue member is
    // already built when the body asks for its thread id.
    Client(const std::string& url, const KytCert* ca, const std::string& prefix)
        : rpc_(ZorvRpc_New(0)), url_(url), ca_(ca)
    {
        answered_.queue = queue_.id();
        answered_.prefix = prefix;
        ZorvRpc_SetRemoteUrl(rpc_, url_.c_str());
        ZorvRpc_SetCallTimeout(rpc_, 10000);
        // The callback context is a plain void pointer, hence the cast. VerifyAgainstTestCa turns
        // it back into a const certificate and does not change it.
        ZorvRpc_RegisterCallback(rpc_, ZORV_RPC_CALLBACK_VERIFY, VerifyAgainstTestCa, const_cast<KytCert*>(ca_));
    }
    ~Client()
    {
        // The peer goes first because it was made from the context and holds pointers to the queue
        // and to the answer record. Both are members, so they are still alive while this body
        // runs.
        ZorvRpcPeer_Free(peer_);
        ZorvRpc_Free(rpc_);
    }

    // May be called again on the same client: the context keeps its URL, time-out and certificate
    // check, and only the peer is replaced. Ids read from the earlier peer must be read anew.
    int32_t Connect()
    {
        ZorvRpcPeer_Free(peer_);
        // Without this, a failed opening could leave the freed pointer behind, and the destructor
        // would free it a second time.
        peer_ = nullptr;
        int32_t status = ZorvRpc_ClientConnect(rpc_, &peer_, 10000, nullptr);
        if (status != ZORV_RPC_SUCCESS)
            return status;
        // Queue and handler are in place before the thread starts, so a request relayed right
        // after registration already finds both.
        ZorvRpcPeer_SetDispatchQueue(peer_, queue_.queue());
        ZorvRpcPeer_SetHttpHandler(peer_, AnswerWithRequestLine, &answered_);
        // If the thread does not start, the peer stays in the member and is freed by the next
        // Connect or by the destructor.
        return ZorvRpcPeer_StartThread(peer_) == 0 ? ZORV_RPC_SUCCESS : ZORV_RPC_ERROR_INTERNAL;
    }

    // The return value is the RPC status only. The HTTP status is part of the response text, which
    // callers have to check themselves.
    int32_t Http(uint32_t dst, const std::string& request, std::string* response)
    {
        ZorvHttpCall call;
        ZorvHttpCall_Init(&call);
        ZorvHttpCall_SetReq(&call, request.data(), request.size());
        int32_t status = ZorvRpc_HttpCallSync(peer_, dst, &call, -1, nullptr);
        // A null response pointer must not reach assign, so an empty string stands in for it. The
        // text is copied here because the call is uninitialised on the next line.
        response->assign(call.response ? call.response : "", call.responseLength);
        ZorvHttpCall_Uninit(&call);
        return status;
    }

    ZorvRpcPeer* peer() { return peer_; }
    Answered& answered() { return answered_; }

private:
    ZorvRpc* rpc_;
    std::string url_;
    // Borrowed from the fixture, which frees it in TearDown. By then the clients, being locals of
    // the test body, are gone.
    const KytCert* ca_;
    ZorvRpcPeer* peer_ = nullptr;
    QueueThread queue_;
    Answered answered_;
};

// The parameter is a transport name. It serves as the URL scheme and is also what the router is
// expected to report for the connection. Each test has a fixture object, and so a router, of its
// own.
class RouterTest : public ::testing::TestWithParam<std::string> {
protected:
    // The socket layer's start-up, as the application runs it before any connection (name resolution needs it).
    static void SetUpTestSuite() { ASSERT_TRUE(KytSocket_Startup()); }
    static void TearDownTestSuite() { KytSocket_Cleanup(); }

    void SetUp() override
    {
        ASSERT_TRUE(stack_.ok()) << stack_.Log();
        ca_ = KytCert_LoadPemData(stack_.caPem().c_str());
        ASSERT_NE(ca_, nullptr);
        // The ids are asked from the router over its control interface, which gives the tests a
        // source independent of the client. A missing field reads as 0, and for the broker that
        // stops the test.
        auto peers = stack_.Control("GET", "/router/peers").Json();
        routerId_ = peers.value("router_id", 0u);
        brokerId_ = peers.value("broker_id", 0u);
        ASSERT_NE(brokerId_, 0u);
    }
    // Runs even when SetUp stopped early, in which case the pointer may still be null.
    void TearDown() override { KytCert_Free(ca_); }

    // The name "localhost" is dialled because the certificate check compares the certificate with
    // the host in the URL.
    std::string Url() const { return stack_.Url("router", GetParam(), "localhost"); }

    // The router's record of a connection, or null.
    nlohmann::json PeerRecord(uint32_t id)
    {
        for (const auto& peer : stack_.Control("GET", "/router/peers").Json().value("peers", nlohmann::json::array()))
            if (peer.value("id", 0u) == id)
                return peer;
        // Becomes a JSON null, so the callers' is_object() check fails for an unknown id.
        return nullptr;
    }

    FakeServices stack_{"router"};
    KytCert* ca_ = nullptr;
    uint32_t routerId_ = 0;
    uint32_t brokerId_ = 0;
};

TEST_P(RouterTest, RegistersResolvesCallsAndAnswersRelayedRequests)
{
    Client client(Url(), ca_, "");
    ASSERT_EQ(client.Connect(), ZORV_RPC_SUCCESS);
    const uint32_t own = ZorvRpcPeer_GetOwnId(client.peer());
    EXPECT_NE(own, 0u);
    EXPECT_EQ(ZorvRpcPeer_GetRouterId(client.peer()), routerId_);
    nlohmann::json record = PeerRecord(own);
    ASSERT_TRUE(record.is_object());
    EXPECT_TRUE(record.value("registered", false));
    EXPECT_EQ(record.value("transport", ""), GetParam());

    uint32_t vaz = 0;
    ASSERT_EQ(ZorvRpc_ResolveSync(client.peer(), "vaz", &vaz, -1, nullptr), ZORV_RPC_SUCCESS);
    EXPECT_EQ(vaz, brokerId_);
    // Starts at a value other than 0, so the check below shows that a failed resolve writes 0 to
    // the result.
    uint32_t none = 7;
    EXPECT_EQ(ZorvRpc_ResolveSync(client.peer(), "no-such-name", &none, -1, nullptr), ZORV_RPC_ERROR_UNRESOLVED);
    EXPECT_EQ(none, 0u);

    ASSERT_EQ(stack_
                  .Control("POST", "/router/broker/responses",
                           R"({"method": "GET", "path": "/drex/kyt/ping", "status": 200, "body": "pong"})")
                  .status,
              200);
    std::string response;
    ASSERT_EQ(client.Http(vaz, "GET /drex/kyt/ping HTTP/1.1\r\nHost: vaz\r\n\r\n", &response), ZORV_RPC_SUCCESS);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << response;
    EXPECT_EQ(response.substr(response.size() - 4), "pong");
    auto requests = stack_.Control("GET", "/router/broker/requests").Json().value("requests", nlohmann::json::array());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].value("path", ""), "/drex/kyt/ping");
    // The broker must see the request as coming from the id this client was given at registration.
    EXPECT_EQ(requests[0].value("src_id", 0u), own);

    // The broker relays a request to this client; the handler answers it on the client's queue.
    auto relayed = stack_.Control("POST", "/router/broker/send",
                                  nlohmann::json{{"peer", own},
                                                 {"request", "GET /drex/kyt/peer/hello HTTP/1.1\r\n\r\n"},
                                                 {"timeout_ms", 10000}}
                                      .dump());
    ASSERT_EQ(relayed.status, 200) << relayed.body;
    auto answer = relayed.Json();
    // The default of -1 makes an answer without the field fail instead of passing as success.
    EXPECT_EQ(answer.value("rpc_status", -1), 0);
    std::string text = answer.value("response", "");
    EXPECT_EQ(text.substr(text.find("\r\n\r\n") + 4), "GET /drex/kyt/peer/hello HTTP/1.1");
    EXPECT_EQ(client.answered().calls.load(), 1);
    EXPECT_TRUE(client.answered().onQueue.load());

    // Asked last, so that the router's list covers every exchange above.
    auto violations = stack_.Control("GET", "/router/violations").Json().value("violations", nlohmann::json::array());
    EXPECT_TRUE(violations.empty()) << violations.dump();
}

TEST_P(RouterTest, ReconnectsAfterTheRouterRestarts)
{
    Client client(Url(), ca_, "");
    ASSERT_EQ(client.Connect(), ZORV_RPC_SUCCESS);
    ASSERT_TRUE(stack_.Restart("router"));
    // The dropped connection ends the peer thread, which sets the closed event.
    ASSERT_EQ(kyt_wait_single(ZorvRpcPeer_GetCloseEvent(client.peer()), 10000), KYT_WAIT_OBJECT_0);
    EXPECT_EQ(ZorvRpcPeer_GetCloseStatus(client.peer()), ZORV_RPC_ERROR_TRANSPORT);
    // Dials the same URL as before, so the restarted router has to be reachable at the same
    // address.
    ASSERT_EQ(client.Connect(), ZORV_RPC_SUCCESS);
    uint32_t vaz = 0;
    EXPECT_EQ(ZorvRpc_ResolveSync(client.peer(), "vaz", &vaz, -1, nullptr), ZORV_RPC_SUCCESS);
    // The expected id was read before the restart; the broker must have the same one afterwards.
    EXPECT_EQ(vaz, brokerId_);
    EXPECT_TRUE(PeerRecord(ZorvRpcPeer_GetOwnId(client.peer())).is_object());
}

TEST_P(RouterTest, TwoClientsTalkThroughTheRouter)
{
    // The prefixes differ so that the response text shows which client's handler produced it.
    Client a(Url(), ca_, "a answers: ");
    Client b(Url(), ca_, "b answers: ");
    ASSERT_EQ(a.Connect(), ZORV_RPC_SUCCESS);
    ASSERT_EQ(b.Connect(), ZORV_RPC_SUCCESS);
    const uint32_t idA = ZorvRpcPeer_GetOwnId(a.peer());
    const uint32_t idB = ZorvRpcPeer_GetOwnId(b.peer());
    ASSERT_NE(idA, idB);
    std::string response;
    // This call blocks the test's thread while the other client answers from its own queue. The
    // call in the opposite direction below uses the same two connections, so each peer both calls
    // and answers.
    ASSERT_EQ(a.Http(idB, "GET /drex/kyt/sessions/1 HTTP/1.1\r\n\r\n", &response), ZORV_RPC_SUCCESS);
    EXPECT_EQ(response.substr(response.find("\r\n\r\n") + 4), "b answers: GET /drex/kyt/sessions/1 HTTP/1.1");
    ASSERT_EQ(b.Http(idA, "POST /back HTTP/1.1\r\n\r\n", &response), ZORV_RPC_SUCCESS);
    EXPECT_EQ(response.substr(response.find("\r\n\r\n") + 4), "a answers: POST /back HTTP/1.1");
    EXPECT_EQ(a.answered().calls.load(), 1);
    EXPECT_EQ(b.answered().calls.load(), 1);
    EXPECT_TRUE(a.answered().onQueue.load() && b.answered().onQueue.load());
}

// The parameter becomes the last part of the test name, as in
// "Transports/RouterTest.TwoClientsTalkThroughTheRouter/wss". Such names may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Transports, RouterTest, ::testing::Values("tcp", "tls", "ws", "wss"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// The router's fault switches seen from the client: each ends the opening or the connection with its status.
TEST(RouterFaults, FaultsEndTheOpeningOrTheConnection)
{
    FakeServices stack("router");
    ASSERT_TRUE(stack.ok()) << stack.Log();
    // In a case whose opening succeeds, a closeWith of 0 means that the connection must stay
    // usable. Where the opening fails there is no connection to check and the value is not looked
    // at.
    const struct {
        const char* faults;
        int32_t connect;   // the opening's result
        int32_t closeWith; // when the opening succeeds: the status that ends the connection
    } cases[] = {
        {R"({"silent": true})", ZORV_RPC_ERROR_TIMEOUT, 0},
        {R"({"no_register_answer": true})", ZORV_RPC_ERROR_TIMEOUT, 0},
        {R"({"close_mid_message": "register"})", ZORV_RPC_ERROR_TRANSPORT, 0},
        {R"({"refused_type": 16})", ZORV_RPC_SUCCESS, ZORV_RPC_ERROR_BAD_REQUEST},
        {R"({"failure": {"register": 26}})", ZORV_RPC_SUCCESS, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        // One router serves all the cases and keeps its switches, so the previous case's fault is
        // removed before the next is set.
        ASSERT_EQ(stack.Control("DELETE", "/router/faults").status, 200);
        ASSERT_EQ(stack.Control("POST", "/router/faults", c.faults).status, 200);
        ZorvRpc* rpc = ZorvRpc_New(0);
        ZorvRpc_SetRemoteUrl(rpc, stack.Url("router", "tcp").c_str());
        ZorvRpcPeer* peer = nullptr;
        // The short limit of one second is also how long each time-out case has to wait.
        EXPECT_EQ(ZorvRpc_ClientConnect(rpc, &peer, 1000, nullptr), c.connect);
        if (peer) {
            ASSERT_EQ(ZorvRpcPeer_StartThread(peer), 0);
            if (c.closeWith != 0) {
                // The status is read only after the close event, since the connection ends on the
                // peer's thread at a moment the test does not control.
                EXPECT_EQ(kyt_wait_single(ZorvRpcPeer_GetCloseEvent(peer), 10000), KYT_WAIT_OBJECT_0);
                EXPECT_EQ(ZorvRpcPeer_GetCloseStatus(peer), c.closeWith);
            } else {
                uint32_t vaz = 0;
                EXPECT_EQ(ZorvRpc_ResolveSync(peer, "vaz", &vaz, 10000, nullptr), ZORV_RPC_SUCCESS);
            }
        }
        ZorvRpcPeer_Free(peer);
        ZorvRpc_Free(rpc);
    }
}

} // namespace
