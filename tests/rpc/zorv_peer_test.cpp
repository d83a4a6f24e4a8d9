// The RPC peer against a router scripted byte by byte: handshake and registration, calls and their pairing, the
// withdrawal of a failed call, relayed requests, Terminate both ways, and every malformed or unexpected message
// ending the connection with its status.
#include "rpc/zorv_peer.h"
#include "rpc/zorv_rpc.h"
#include "rpc/zorv_rpc_internal.h"
#include "queue_thread.h"
#include "scripted_router.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

using kyt_test::Bytes;
using kyt_test::Le16;
using kyt_test::Le32;
using kyt_test::QueueThread;
using kyt_test::RpcCall;
using kyt_test::RpcMessage;
using kyt_test::RpcResolve;
using kyt_test::ScriptedRouter;
using namespace std::chrono_literals;

namespace {

// Ids travel little-endian. Tests that spell out whole messages show the client id as 0x42, 0, 2,
// 0 (0x00020042) and the router id as 1, 0, 1, 0 (0x00010001), so a change to either constant in
// ScriptedRouter must be followed in those byte lists.
constexpr uint32_t kRouter = ScriptedRouter::kRouterId;
constexpr uint32_t kClient = ScriptedRouter::kClientId;

// A message no longer than the offset yields an empty string, so no iterator is formed past its
// end. Calls pass 20, the 16 header bytes plus the call id.
std::string Payload(const Bytes& message, size_t offset)
{
    return message.size() > offset ? std::string(message.begin() + static_cast<long>(offset), message.end())
                                   : std::string();
}

struct HttpResult {
    int32_t status = 0;
    std::string response;
    bool nulTerminated = false;
};

// The test thread plays the router while the blocking client calls run in async tasks. Each test
// gets its own router, context and peer. A test that returns early still waits for its task,
// because the future from std::async blocks in its destructor.
class PeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        rpc_ = ZorvRpc_New(0);
        ASSERT_NE(rpc_, nullptr);
        ASSERT_EQ(ZorvRpc_SetRemoteUrl(rpc_, router_.Url().c_str()), 1);
    }

    // The peer goes before the context it was connected with. Where the connect failed, peer_ is
    // still null when it is passed to the free.
    void TearDown() override
    {
        router_.CloseClient(); // the close's Terminate then finds no one to wait for
        ZorvRpcPeer_Free(peer_);
        ZorvRpc_Free(rpc_);
    }

    std::future<int32_t> ConnectAsync(uint32_t timeoutMs, kyt_event cancel = nullptr)
    {
        // The async policy is needed: connect blocks until the router has answered, and the
        // answers come from the test thread. A deferred task would start only at get(), after the
        // handshake script had already waited for a client.
        return std::async(std::launch::async,
                          [this, timeoutMs, cancel] { return ZorvRpc_ClientConnect(rpc_, &peer_, timeoutMs, cancel); });
    }

    // Connects through the router's usual opening and starts the peer thread.
    void Connect(uint16_t registerFlags = 0x4000)
    {
        auto connected = ConnectAsync(10000);
        ASSERT_TRUE(router_.Handshake(registerFlags));
        ASSERT_EQ(connected.get(), ZORV_RPC_SUCCESS);
        ASSERT_NE(peer_, nullptr);
        // Connecting does not start the peer thread. The two steps are separate so that a test can
        // install a queue and a handler in between.
        ASSERT_EQ(ZorvRpcPeer_StartThread(peer_), 0);
    }

    // Bounded at ten seconds, so a connection that never closes fails the test instead of hanging
    // it.
    bool WaitClosed()
    {
        return kyt_wait_single(ZorvRpcPeer_GetCloseEvent(peer_), 10000) == KYT_WAIT_OBJECT_0;
    }

    std::future<HttpResult> HttpAsync(uint32_t dst, const std::string& request, int32_t timeoutMs,
                                      kyt_event cancel = nullptr)
    {
        // The request is captured by value because the task may still run after the caller's
        // temporary string is gone. The cancel event is captured only as a handle and must stay
        // open until the future has been collected.
        return std::async(std::launch::async, [=, this] {
            HttpResult result;
            char* response = nullptr;
            uint32_t length = 0;
            result.status = ZorvRpc_HttpSync(peer_, dst, reinterpret_cast<const uint8_t*>(request.data()),
                                             request.size(), &response, &length, timeoutMs, cancel);
            if (response) {
                result.response.assign(response, length);
                // Reads the byte just past the reported length: the buffer has to carry a
                // terminator that the length does not count.
                result.nulTerminated = response[length] == '\0';
            }
            ZorvRpc_FreeBuffer(response);
            return result;
        });
    }

    // One HTTP call the router answers with the text; returns the router's view of the request.
    Bytes RoundTrip(uint32_t dst, const std::string& request, const std::string& answer, HttpResult* result)
    {
        auto call = HttpAsync(dst, request, 10000);
        // Takes the next message in the stream, so a test must first read off any request left
        // over from an earlier call, or the wrong id would be echoed.
        Bytes sent = router_.Read();
        // The answer repeats the call id found at offset 16 of the request, which is what pairs
        // the two. Flags 0x4200 are the request's 0x0200 with the response bit 0x4000 added.
        EXPECT_TRUE(router_.Send(RpcCall(23, 0x4200, dst, kClient, Le32(sent, 16), answer)));
        *result = call.get();
        return sent;
    }

    ScriptedRouter router_;
    ZorvRpc* rpc_ = nullptr;
    // Written by the connect task, so it may be read only after that task's future has been
    // collected.
    ZorvRpcPeer* peer_ = nullptr;
};

TEST_F(PeerTest, ConnectTakesTheIdsAndRegistersWithAnEmptyList)
{
    auto connected = ConnectAsync(10000);
    ASSERT_TRUE(router_.Accept());
    Bytes hello = router_.Read();
    // Size 28, type 1, data offset 28 and no flags. Both ids are zero because the client knows
    // neither before the router's answer.
    const Bytes expectedHello = {28, 0, 0, 0, 1, 28, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(hello, expectedHello);
    ASSERT_TRUE(router_.Send(RpcMessage(1, 28, 0x4000, kRouter, kClient, Bytes(12, 0))));
    Bytes reg = router_.Read();
    // 18 bytes are the 16-byte header plus two zero bytes for the empty list. The sender field
    // already holds the id that the handshake answer was addressed to.
    const Bytes expectedRegister = {18, 0, 0, 0, 11, 16, 0, 0, 0x42, 0, 2, 0, 1, 0, 1, 0, 0, 0};
    EXPECT_EQ(reg, expectedRegister);
    ASSERT_TRUE(router_.Send(RpcMessage(11, 16, 0x4000, kRouter, kClient, Bytes{0, 0})));
    ASSERT_EQ(connected.get(), ZORV_RPC_SUCCESS);
    EXPECT_EQ(ZorvRpcPeer_GetOwnId(peer_), kClient);
    EXPECT_EQ(ZorvRpcPeer_GetRouterId(peer_), kRouter);
    // Ready is reached by the opening alone; the peer thread has not been started in this test.
    EXPECT_EQ(ZorvRpcPeer_GetState(peer_), ZORV_RPC_PEER_READY);
}

TEST_F(PeerTest, RegisterFailureBitStillRegisters)
{
    // 0xC01A is the response bit 0x4000, the failure bit 0x8000 and 0x1A. The same flags on a
    // call's response make that call fail with a timeout status, but here they do not stop the
    // connect.
    Connect(0xC01A);
    EXPECT_EQ(ZorvRpcPeer_GetState(peer_), ZORV_RPC_PEER_READY);
}

// A router that stops answering at some step of the opening: the connect runs into its timeout, hands back no
// peer, and the connection is released (the router sees it end).
TEST_F(PeerTest, OpeningNotCompletedInTimeFailsWithTimeout)
{
    for (bool answerHandshake : {false, true}) {
        SCOPED_TRACE(answerHandshake ? "Register never answered" : "silent router");
        // The 300 ms must cover the whole opening: the second pass gets its handshake answer and
        // still has to fail while waiting for the Register answer.
        auto connected = ConnectAsync(300);
        if (answerHandshake) {
            Bytes reg;
            ASSERT_TRUE(router_.HandshakeOnly(&reg));
        } else {
            ASSERT_TRUE(router_.Accept());
            ASSERT_EQ(router_.Read().size(), 28u);
        }
        EXPECT_EQ(connected.get(), ZORV_RPC_ERROR_TIMEOUT);
        EXPECT_EQ(peer_, nullptr);
        EXPECT_TRUE(router_.ReadsEnd());
    }
}

TEST_F(PeerTest, ConnectFailures)
{
    // The event is created already set, so the connect must end as cancelled without the router
    // accepting anything.
    kyt_event cancel = kyt_event_create(true, true);
    auto cancelled = ConnectAsync(10000, cancel);
    EXPECT_EQ(cancelled.get(), ZORV_RPC_ERROR_CANCELLED);
    EXPECT_EQ(peer_, nullptr);
    kyt_event_close(cancel);

    // A port nobody listens on.
    ScriptedRouter* gone = new ScriptedRouter;
    // The URL is copied while the router still exists. Deleting it then leaves a well-formed
    // address with no listener, which must be reported as unreachable and not as a timeout.
    std::string url = gone->Url();
    delete gone;
    ASSERT_EQ(ZorvRpc_SetRemoteUrl(rpc_, url.c_str()), 1);
    EXPECT_EQ(ZorvRpc_ClientConnect(rpc_, &peer_, 2000, nullptr), ZORV_RPC_ERROR_UNREACHABLE);
    EXPECT_EQ(peer_, nullptr);
    // The remote URL still points at the dead port, so getting the argument error shows that the
    // null output pointer is checked before any attempt to connect.
    EXPECT_EQ(ZorvRpc_ClientConnect(rpc_, nullptr, 2000, nullptr), ZORV_RPC_ERROR_ARGUMENT);
}

TEST_F(PeerTest, HttpCallsCarryTheirIdsAndPairTheirResponses)
{
    Connect();
    HttpResult result;
    Bytes sent = RoundTrip(0x77, "GET /a HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\nfirst", &result);
    // 20 bytes of call header plus the 19 characters of the request text.
    EXPECT_EQ(Le32(sent, 0), 20u + 19u);
    EXPECT_EQ(sent[4], 23);
    EXPECT_EQ(sent[5], 20);
    EXPECT_EQ(Le16(sent, 6), 0x0200);
    EXPECT_EQ(Le32(sent, 8), kClient);
    EXPECT_EQ(Le32(sent, 12), 0x77u);
    // Call ids count up from 0 on each connection; the second call below carries 1.
    EXPECT_EQ(Le32(sent, 16), 0u);
    EXPECT_EQ(Payload(sent, 20), "GET /a HTTP/1.1\r\n\r\n");
    EXPECT_EQ(result.status, ZORV_RPC_SUCCESS);
    EXPECT_EQ(result.response, "HTTP/1.1 200 OK\r\n\r\nfirst");
    EXPECT_TRUE(result.nulTerminated);

    sent = RoundTrip(0x77, "GET /b HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\nsecond", &result);
    EXPECT_EQ(Le32(sent, 16), 1u);
    EXPECT_EQ(result.response, "HTTP/1.1 200 OK\r\n\r\nsecond");

    // Two calls at once, answered in the other order.
    auto a = HttpAsync(0x77, "GET /c HTTP/1.1\r\n\r\n", 10000);
    // The first request is read before the second call starts. This fixes which message belongs to
    // which call, as two tasks started together could send in either order.
    Bytes first = router_.Read();
    auto b = HttpAsync(0x77, "GET /d HTTP/1.1\r\n\r\n", 10000);
    Bytes second = router_.Read();
    // Characters 4 and 5 of "GET /c HTTP/1.1" are "/c", so each answer names the request it
    // belongs to and a swapped pairing would show in the text.
    auto answerOf = [](const Bytes& request) { return "answer to " + Payload(request, 20).substr(4, 2); };
    ASSERT_TRUE(router_.Send(RpcCall(23, 0x4200, 0x77, kClient, Le32(second, 16), answerOf(second))));
    ASSERT_TRUE(router_.Send(RpcCall(23, 0x4200, 0x77, kClient, Le32(first, 16), answerOf(first))));
    EXPECT_EQ(a.get().response, "answer to /c");
    EXPECT_EQ(b.get().response, "answer to /d");
}

TEST_F(PeerTest, UnmatchedResponseIsDroppedAndTheConnectionStays)
{
    Connect();
    // No call with id 999 and no resolve of that name is waiting. Both strays are sent ahead of
    // the real answer on the same stream, so the peer has already passed them when the round trip
    // succeeds.
    ASSERT_TRUE(router_.Send(RpcCall(23, 0x4200, 0x77, kClient, 999, "HTTP/1.1 200 OK\r\n\r\nstray")));
    ASSERT_TRUE(router_.Send(RpcResolve(0x4000, kRouter, kClient, 5, "never-asked")));
    HttpResult result;
    RoundTrip(0x77, "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\nreal", &result);
    EXPECT_EQ(result.status, ZORV_RPC_SUCCESS);
    EXPECT_EQ(result.response, "HTTP/1.1 200 OK\r\n\r\nreal");
    EXPECT_EQ(ZorvRpcPeer_GetState(peer_), ZORV_RPC_PEER_READY);
}

TEST_F(PeerTest, FailureResponsesReportTheirStatus)
{
    Connect();
    // 0xC000 is the response bit together with the failure bit, and the low bits choose the
    // status: 0x1A gives a timeout, 0x1E gives not found.
    const struct {
        uint16_t flags;
        int32_t status;
    } cases[] = {
        {0xC01A, ZORV_RPC_ERROR_TIMEOUT},
        {0xC01E, ZORV_RPC_ERROR_NOT_FOUND},
        {0xC000, ZORV_RPC_ERROR_INTERNAL}, // a failure without a magnitude is no success
    };
    // The cases share one connection, so each pass also shows that the failure before it ended
    // only its call.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        auto call = HttpAsync(0x77, "GET / HTTP/1.1\r\n\r\n", 10000);
        Bytes sent = router_.Read();
        ASSERT_TRUE(router_.Send(RpcCall(23, c.flags, 0x77, kClient, Le32(sent, 16), "ignored")));
        HttpResult result = call.get();
        EXPECT_EQ(result.status, c.status);
        // The answer did carry the text "ignored", but a failed call must not hand any of it out.
        EXPECT_TRUE(result.response.empty());
    }
}

TEST_F(PeerTest, VerifyGoesToTheRouterAndReturnsTheExactResponse)
{
    Connect();
    auto call = std::async(std::launch::async, [this] {
        const std::string request = "POST /verify HTTP/1.1\r\n\r\n";
        uint8_t* response = nullptr;
        uint32_t length = 0;
        // The call takes no destination. The peer fills in the router's id, which is checked in
        // the sent message below.
        int32_t status = ZorvRpc_VerifySync(peer_, reinterpret_cast<const uint8_t*>(request.data()), request.size(),
                                            &response, &length, 10000, nullptr);
        std::string text = response ? std::string(reinterpret_cast<char*>(response), length) : std::string();
        ZorvRpc_FreeBuffer(response);
        return std::make_pair(status, text);
    });
    Bytes sent = router_.Read();
    EXPECT_EQ(sent[4], 14);
    EXPECT_EQ(Le16(sent, 6), 0x0200);
    EXPECT_EQ(Le32(sent, 8), kClient);
    EXPECT_EQ(Le32(sent, 12), kRouter);
    ASSERT_TRUE(router_.Send(RpcCall(14, 0x4200, kRouter, kClient, Le32(sent, 16), "HTTP/1.1 200 OK\r\n\r\n")));
    auto [status, text] = call.get();
    EXPECT_EQ(status, ZORV_RPC_SUCCESS);
    EXPECT_EQ(text, "HTTP/1.1 200 OK\r\n\r\n");
}

TEST_F(PeerTest, ResolvePairsByNameAndReportsFailures)
{
    Connect();
    auto resolve = [this](const std::string& name) {
        return std::async(std::launch::async, [this, name] {
            // Starts at a value that no answer uses, so the 0 expected for the unknown name proves
            // that the call wrote it.
            uint32_t id = 0xFFFF;
            int32_t status = ZorvRpc_ResolveSync(peer_, name.c_str(), &id, 10000, nullptr);
            return std::make_pair(status, id);
        });
    };
    auto vaz = resolve("vaz");
    Bytes sent = router_.Read();
    // The 16-byte header is followed by four zero bytes where the answer will carry the id, then
    // 1, the name length 3, two zero bytes, and the name with its terminator: 16 + 4 + 4 + 4 = 28.
    const Bytes expected = {28, 0, 0, 0, 15, 16, 0, 0, 0x42, 0, 2, 0, 1, 0, 1, 0,
                            0,  0, 0, 0, 1,  3,  0, 0, 'v',  'a', 'z', 0};
    EXPECT_EQ(sent, expected);
    ASSERT_TRUE(router_.Send(RpcResolve(0x4000, kRouter, kClient, 0x1234, "vaz")));
    EXPECT_EQ(vaz.get(), std::make_pair(int32_t{ZORV_RPC_SUCCESS}, uint32_t{0x1234}));

    auto unknown = resolve("nobody");
    router_.Read();
    ASSERT_TRUE(router_.Send(RpcResolve(0xC006, kRouter, kClient, 0, "nobody")));
    EXPECT_EQ(unknown.get(), std::make_pair(int32_t{ZORV_RPC_ERROR_UNRESOLVED}, uint32_t{0}));

    // The name is the key, in its exact letter case.
    auto cased = resolve("Vaz");
    router_.Read();
    // The lower-case answer comes first with id 1. If names were compared without regard to case,
    // the call would return 1 instead of 2.
    ASSERT_TRUE(router_.Send(RpcResolve(0x4000, kRouter, kClient, 0x1, "vaz")));
    ASSERT_TRUE(router_.Send(RpcResolve(0x4000, kRouter, kClient, 0x2, "Vaz")));
    EXPECT_EQ(cased.get(), std::make_pair(int32_t{ZORV_RPC_SUCCESS}, uint32_t{0x2}));
}

TEST_F(PeerTest, CallArgumentsAreChecked)
{
    Connect();
    // The outputs start with junk values, so the checks below prove that they are cleared even
    // when the call is refused for its arguments. The pointer is never dereferenced.
    char* response = reinterpret_cast<char*>(1);
    uint32_t length = 7;
    EXPECT_EQ(ZorvRpc_HttpSync(nullptr, 1, reinterpret_cast<const uint8_t*>("x"), 1, &response, &length, 10, nullptr),
              ZORV_RPC_ERROR_ARGUMENT);
    EXPECT_EQ(response, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(ZorvRpc_HttpSync(peer_, 1, nullptr, 5, &response, &length, 10, nullptr), ZORV_RPC_ERROR_ARGUMENT);
    EXPECT_EQ(ZorvRpc_HttpSync(peer_, 1, reinterpret_cast<const uint8_t*>("x"), 1, nullptr, &length, 10, nullptr),
              ZORV_RPC_ERROR_ARGUMENT);
    uint32_t id = 5;
    EXPECT_EQ(ZorvRpc_ResolveSync(peer_, nullptr, &id, 10, nullptr), ZORV_RPC_ERROR_ARGUMENT);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(ZorvRpc_HttpCallSync(peer_, 1, nullptr, 10, nullptr), ZORV_RPC_ERROR_ARGUMENT);
}

TEST_F(PeerTest, TimeoutsAndCancel)
{
    Connect();
    // Set after the connection is up, so the peer has to look at the context's current value when
    // a call starts.
    ZorvRpc_SetCallTimeout(rpc_, 50);
    // A negative timeout is the context's call timeout.
    EXPECT_EQ(HttpAsync(0x77, "GET / HTTP/1.1\r\n\r\n", -1).get().status, ZORV_RPC_ERROR_TIMEOUT);
    // Takes the timed-out request off the stream; otherwise the next read would return it instead
    // of the "/slow" request.
    router_.Read();

    // 0 waits without limit: answered well after the call timeout, it still succeeds.
    auto unlimited = HttpAsync(0x77, "GET /slow HTTP/1.1\r\n\r\n", 0);
    Bytes sent = router_.Read();
    // 200 ms is four times the call timeout of 50, so a call that wrongly fell back to that
    // setting would have ended by now.
    EXPECT_EQ(unlimited.wait_for(200ms), std::future_status::timeout);
    ASSERT_TRUE(router_.Send(RpcCall(23, 0x4200, 0x77, kClient, Le32(sent, 16), "HTTP/1.1 200 OK\r\n\r\nlate")));
    HttpResult result = unlimited.get();
    EXPECT_EQ(result.status, ZORV_RPC_SUCCESS);
    EXPECT_EQ(result.response, "HTTP/1.1 200 OK\r\n\r\nlate");

    // The cancel event ends a call without limit.
    kyt_event cancel = kyt_event_create(true, false);
    auto cancelled = HttpAsync(0x77, "GET /never HTTP/1.1\r\n\r\n", 0, cancel);
    router_.Read();
    // Set only after the router has read the request, so the cancel meets a call that was really
    // sent. The event is closed only after the result is collected, since the call uses it until
    // then.
    kyt_event_set(cancel);
    EXPECT_EQ(cancelled.get().status, ZORV_RPC_ERROR_CANCELLED);
    kyt_event_close(cancel);
}

TEST(ZorvRpcContext, CallTimeoutSetting)
{
    ZorvRpc* rpc = ZorvRpc_New(0);
    EXPECT_EQ(ZorvRpc_GetCallTimeout(rpc), 30000);
    // Any negative value brings back the default of 30000, while 0 is kept as it is because it
    // means no limit.
    const std::pair<int32_t, int32_t> cases[] = {{10000, 10000}, {-5, 30000}, {0, 0}, {-1, 30000}};
    for (auto [set, expected] : cases) {
        ZorvRpc_SetCallTimeout(rpc, set);
        EXPECT_EQ(ZorvRpc_GetCallTimeout(rpc), expected) << set;
    }
    EXPECT_EQ(ZorvRpc_SetRemoteUrl(rpc, "not a url"), -1);
    EXPECT_EQ(ZorvRpc_SetRemoteUrl(rpc, "https://router.example/rpc?x=1"), 1);
    // The https scheme becomes wss, the default port 443 is written out and the query is dropped.
    EXPECT_STREQ(ZorvRpc_GetRemoteUrl(rpc), "wss://router.example:443/rpc");
    EXPECT_FALSE(ZorvRpc_RegisterCallback(rpc, "OnSomethingElse", KytCallbackFunction(), nullptr));
    ZorvRpc_Free(rpc);
}

// Handed to the withdraw hook as its context. It is a local of the test, so the hook must be
// removed before it goes out of scope.
struct LateAnswer {
    ScriptedRouter* router;
    std::string text;
    bool answered = false;
};

// Answers the call whose wait has just failed, and waits until the peer thread has taken the answer.
void AnswerBeforeWithdrawal(void* context, ZorvRpcRequest* request)
{
    auto* late = static_cast<LateAnswer*>(context);
    late->answered = late->router->Send(RpcCall(23, 0x4200, 0x77, kClient, request->callId, late->text));
    // Without this wait the withdrawal could run before the peer thread has paired the answer, and
    // the call would report a timeout or a success by chance.
    kyt_test::WaitUntil([request] { return ZorvRpcRequest_IsDone(request); }, 10s);
}

TEST_F(PeerTest, ResponseAfterTheTimeoutCountsUntilTheWithdrawal)
{
    Connect();
    LateAnswer late{&router_, "HTTP/1.1 200 OK\r\n\r\njust in time"};
    ZorvRpc_SetWithdrawHook(rpc_, AnswerBeforeWithdrawal, &late);
    // Nothing answers within the 30 ms, so the wait really fails. The success can come only from
    // the answer that the hook sends before the call is withdrawn.
    HttpResult result = HttpAsync(0x77, "GET / HTTP/1.1\r\n\r\n", 30).get();
    EXPECT_TRUE(late.answered);
    EXPECT_EQ(result.status, ZORV_RPC_SUCCESS);
    EXPECT_EQ(result.response, late.text);
    ZorvRpc_SetWithdrawHook(rpc_, nullptr, nullptr);
    // The hook took the call id from the request object, so the message itself is still unread in
    // the stream and has to be removed here.
    router_.Read();

    // After the withdrawal the answer finds nothing: dropped, and the connection serves the next call.
    result = HttpAsync(0x77, "GET /late HTTP/1.1\r\n\r\n", 30).get();
    EXPECT_EQ(result.status, ZORV_RPC_ERROR_TIMEOUT);
    Bytes lateRequest = router_.Read();
    // The call has already returned, so its id is withdrawn and this answer must be dropped like
    // any other stray.
    ASSERT_TRUE(router_.Send(RpcCall(23, 0x4200, 0x77, kClient, Le32(lateRequest, 16), "too late")));
    RoundTrip(0x77, "GET /next HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\nnext", &result);
    EXPECT_EQ(result.status, ZORV_RPC_SUCCESS);
    EXPECT_EQ(result.response, "HTTP/1.1 200 OK\r\n\r\nnext");
}

TEST_F(PeerTest, TerminateRequestIsAnsweredAndEndsTheConnectionWithoutASecondTerminate)
{
    Connect();
    ASSERT_TRUE(router_.Send(RpcMessage(9, 16, 0, kRouter, kClient)));
    Bytes answer = router_.Read();
    // The same message as the request with the ids swapped and flag bytes 0, 0x40, which is 0x4000
    // little-endian.
    const Bytes expected = {16, 0, 0, 0, 9, 16, 0, 0x40, 0x42, 0, 2, 0, 1, 0, 1, 0};
    EXPECT_EQ(answer, expected);
    ASSERT_TRUE(WaitClosed());
    EXPECT_EQ(ZorvRpcPeer_GetState(peer_), ZORV_RPC_PEER_TERMINATED);
    EXPECT_EQ(ZorvRpcPeer_GetCloseStatus(peer_), ZORV_RPC_SUCCESS);
    // The stream must end directly after the answer; a Terminate of the client's own would be read
    // here instead.
    EXPECT_TRUE(router_.ReadsEnd());
}

TEST_F(PeerTest, StopSendsTerminateAndTakesTheAnswer)
{
    Connect();
    // Runs in a task because stopping waits for the router's answer, which this thread has yet to
    // send.
    auto stopped = std::async(std::launch::async, [this] { ZorvRpcPeer_StopThread(peer_); });
    Bytes terminate = router_.Read();
    const Bytes expected = {16, 0, 0, 0, 9, 16, 0, 0, 0x42, 0, 2, 0, 1, 0, 1, 0};
    EXPECT_EQ(terminate, expected);
    ASSERT_TRUE(router_.Send(RpcMessage(9, 16, 0x4000, kRouter, kClient)));
    stopped.get();
    EXPECT_EQ(ZorvRpcPeer_GetState(peer_), ZORV_RPC_PEER_TERMINATED);
    EXPECT_TRUE(kyt_event_is_set(ZorvRpcPeer_GetCloseEvent(peer_)));
    EXPECT_TRUE(router_.ReadsEnd());
}

struct Relayed {
    std::atomic<int> calls{0};
    std::thread::id thread;
    std::string request;
    uint32_t callId = 0;
    uint32_t peerId = 0;
};

void AnswerRelayed(ZorvRpcPeer*, void* context, ZorvHttpCall* call)
{
    auto* relayed = static_cast<Relayed*>(context);
    relayed->thread = std::this_thread::get_id();
    relayed->request.assign(call->request, call->requestLength);
    relayed->callId = call->callId;
    relayed->peerId = call->peerId;
    const char answer[] = "HTTP/1.1 204 No Content\r\n\r\n";
    // The array is 28 bytes with its terminator. Passing one less sends the 27 characters that the
    // test expects after the 20-byte header.
    ZorvHttpCall_SetRsp(call, answer, sizeof(answer) - 1);
    relayed->calls++;
}

TEST_F(PeerTest, RelayedRequestIsAnsweredOnTheCallersQueue)
{
    QueueThread owner;
    Relayed relayed;
    auto connected = ConnectAsync(10000);
    ASSERT_TRUE(router_.Handshake());
    ASSERT_EQ(connected.get(), ZORV_RPC_SUCCESS);
    // The opening is done by hand because queue and handler must be in place before the thread
    // starts. A relayed request that finds no handler ends the connection.
    ZorvRpcPeer_SetDispatchQueue(peer_, owner.queue());
    ZorvRpcPeer_SetHttpHandler(peer_, AnswerRelayed, &relayed);
    ASSERT_EQ(ZorvRpcPeer_StartThread(peer_), 0);

    ASSERT_TRUE(router_.Send(RpcCall(23, 0x0200, 0x99, kClient, 7, "GET /drex/kyt/peer/x HTTP/1.1\r\n\r\n")));
    Bytes answer = router_.Read();
    ASSERT_EQ(answer.size(), 20u + 27u);
    EXPECT_EQ(answer[4], 23);
    EXPECT_EQ(answer[5], 20);
    EXPECT_EQ(Le16(answer, 6), 0x4200);
    // The answer swaps the ids of the request and repeats its call id 7, which was chosen by the
    // remote caller and has nothing to do with the client's own counter.
    EXPECT_EQ(Le32(answer, 8), kClient);
    EXPECT_EQ(Le32(answer, 12), 0x99u);
    EXPECT_EQ(Le32(answer, 16), 7u);
    EXPECT_EQ(Payload(answer, 20), "HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_EQ(relayed.calls.load(), 1);
    EXPECT_EQ(relayed.thread, owner.id());
    EXPECT_EQ(relayed.request, "GET /drex/kyt/peer/x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(relayed.callId, 7u);
    EXPECT_EQ(relayed.peerId, 0x99u);
}

TEST_F(PeerTest, RouterClosingMidMessageEndsTheConnection)
{
    Connect();
    Bytes message = RpcCall(23, 0x4200, 0x77, kClient, 0, "HTTP/1.1 200 OK\r\n\r\n");
    // The whole message is 39 bytes. Ten of them cover the size, type, offset and flags but break
    // off inside the sender id, so the peer knows how much is still due when the stream ends.
    ASSERT_TRUE(router_.Send(Bytes(message.begin(), message.begin() + 10)));
    router_.CloseClient();
    ASSERT_TRUE(WaitClosed());
    EXPECT_EQ(ZorvRpcPeer_GetCloseStatus(peer_), ZORV_RPC_ERROR_TRANSPORT);
}

// The name becomes part of the generated test's name, so it must be unique and made of letters and
// digits only.
struct BadMessage {
    const char* name;
    Bytes bytes;
    int32_t status;
};

Bytes Raw(std::initializer_list<uint8_t> bytes)
{
    return Bytes(bytes);
}

// Overwrites only the size field, least significant byte first, and leaves the actual length
// alone: 16 is written as 0x10, 0, 0, 0. The message needs at least those four bytes.
Bytes WithSize(Bytes message, uint32_t size)
{
    for (int i = 0; i < 4; ++i)
        message[static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (8 * i));
    return message;
}

class MalformedMessageTest : public PeerTest, public ::testing::WithParamInterface<BadMessage> {};

TEST_P(MalformedMessageTest, EndsTheConnectionWithItsStatus)
{
    Connect();
    ASSERT_TRUE(router_.Send(GetParam().bytes));
    // The close says goodbye with a Terminate of its own.
    Bytes terminate = router_.Read();
    ASSERT_EQ(terminate.size(), 16u);
    EXPECT_EQ(terminate[4], 9);
    EXPECT_EQ(Le16(terminate, 6), 0);
    // Answered, so that a close still waiting for it ends at once (one that gave up on an unread message is gone).
    router_.Send(RpcMessage(9, 16, 0x4000, kRouter, kClient));
    ASSERT_TRUE(WaitClosed());
    // The Terminate exchange in between ends normally, but it must not replace the status that the
    // bad message set.
    EXPECT_EQ(ZorvRpcPeer_GetCloseStatus(peer_), GetParam().status);
}

const Bytes kIdentity = {1, 3, 0, 0, 'a', 'b', 'c', 0};

// The size cases send only eight bytes, so they must be refused on the size alone without waiting
// for more. 7 is one short of the leading fields, and 0x01000001 is one above 16 MiB. The
// handshake and Register answers are valid during the opening and are refused here only because
// the peer is already registered.
INSTANTIATE_TEST_SUITE_P(
    Router, MalformedMessageTest,
    ::testing::Values(
        BadMessage{"Bind", RpcMessage(16, 16, 0, kRouter, kClient), ZORV_RPC_ERROR_BAD_REQUEST},
        BadMessage{"Unbind", RpcMessage(17, 16, 0, kRouter, kClient), ZORV_RPC_ERROR_BAD_REQUEST},
        BadMessage{"Call", RpcMessage(21, 16, 0, kRouter, kClient), ZORV_RPC_ERROR_BAD_REQUEST},
        BadMessage{"Result", RpcMessage(22, 16, 0x4000, kRouter, kClient), ZORV_RPC_ERROR_BAD_REQUEST},
        BadMessage{"UnknownType", RpcMessage(99, 16, 0, kRouter, kClient), ZORV_RPC_ERROR_BAD_REQUEST},
        BadMessage{"SizeZero", Raw({0, 0, 0, 0, 0, 16, 0, 0}), ZORV_RPC_ERROR_PROTO},
        BadMessage{"SizeBelowLeadingFields", Raw({7, 0, 0, 0, 23, 20, 0, 0}), ZORV_RPC_ERROR_PROTO},
        BadMessage{"SizeAbove16MiB", Raw({0x01, 0x00, 0x00, 0x01, 23, 20, 0, 0}), ZORV_RPC_ERROR_PROTO},
        BadMessage{"SizeAllOnes", Raw({0xFF, 0xFF, 0xFF, 0xFF, 23, 20, 0, 0}), ZORV_RPC_ERROR_PROTO},
        BadMessage{"HandshakeWhenRegistered", RpcMessage(1, 28, 0x4000, kRouter, kClient, Bytes(12, 0)),
                   ZORV_RPC_ERROR_STATE},
        BadMessage{"RegisterWhenRegistered", RpcMessage(11, 16, 0x4000, kRouter, kClient, Bytes{0, 0}),
                   ZORV_RPC_ERROR_STATE},
        BadMessage{"TerminateShorterThanHeader", Raw({12, 0, 0, 0, 9, 16, 0, 0, 1, 0, 1, 0}),
                   ZORV_RPC_ERROR_PAYLOAD},
        BadMessage{"HttpWithPlainOffset", RpcMessage(23, 16, 0x4200, kRouter, kClient, Bytes{0, 0, 0, 0}),
                   ZORV_RPC_ERROR_PROTO},
        BadMessage{"HttpShorterThanCallHeader", WithSize(RpcMessage(23, 20, 0x4200, kRouter, kClient), 16),
                   ZORV_RPC_ERROR_PROTO},
        BadMessage{"VerifyRequest", RpcCall(14, 0x0200, kRouter, kClient, 1, "GET / HTTP/1.1\r\n\r\n"),
                   ZORV_RPC_ERROR_PROTO},
        BadMessage{"ResolveRequest", RpcResolve(0, kRouter, kClient, 0, "vaz"), ZORV_RPC_ERROR_PROTO},
        BadMessage{"ResolveNameLength128",
                   [] {
                       // An answer for a name nobody asked for is normally dropped, so it is the
                       // length of 128 that ends the connection here.
                       Bytes m = RpcResolve(0x4000, kRouter, kClient, 1, std::string(128, 'n'));
                       return m;
                   }(),
                   ZORV_RPC_ERROR_PROTO},
        BadMessage{"IdentifyRequest", RpcMessage(13, 16, 0, kRouter, kClient, kIdentity), ZORV_RPC_ERROR_PROTO},
        BadMessage{"RelayedRequestWithoutHandler",
                   RpcCall(23, 0x0200, 0x99, kClient, 3, "GET / HTTP/1.1\r\n\r\n"),
                   ZORV_RPC_ERROR_NOT_IMPLEMENTED}),
    [](const ::testing::TestParamInfo<BadMessage>& info) { return std::string(info.param.name); });

// Messages the client takes and ignores: the connection stays and serves a call afterwards.
TEST_F(PeerTest, IgnoredMessagesKeepTheConnection)
{
    Connect();
    // All of these go out before the call's answer on the same stream, so the round trip can
    // succeed only if each was consumed at its proper length.
    const Bytes ignored[] = {
        RpcMessage(0, 16, 0, kRouter, kClient, Bytes{1, 2, 3}), // Error
        Raw({8, 0, 0, 0, 0, 8, 0, 0}),                          // Error of the leading fields alone
        RpcMessage(13, 16, 0x4000, kRouter, kClient, kIdentity), // Identify response, dropped
        [] {
            Bytes name = kIdentity;
            // The appended 2 is the length of "xy". The flag 0x0100 in the 0x4100 below goes with
            // this extra name, which the earlier Identify response does not have.
            name.insert(name.end(), {2, 'x', 'y', 0});
            return RpcMessage(13, 16, 0x4100, kRouter, kClient, name); // with its second name
        }(),
    };
    for (const Bytes& message : ignored)
        ASSERT_TRUE(router_.Send(message));
    HttpResult result;
    RoundTrip(0x77, "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n", &result);
    EXPECT_EQ(result.status, ZORV_RPC_SUCCESS);
    EXPECT_EQ(ZorvRpcPeer_GetState(peer_), ZORV_RPC_PEER_READY);
}

} // namespace
