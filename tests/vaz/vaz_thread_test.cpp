// The broker thread and its connection cycle against the loopback stack: first connection and reuse, reconnection
// after a router restart, the give-up and fail paths of each fault switch seen through "VazClientOnStateChange",
// waits, on-demand mode, the public key and the release of the last reference on the broker thread.
#include "vaz_stack_fixture.h"

#include "core/vaz/vaz.h"
#include "core/vaz/vaz_internal.h"
#include "core/vaz/vaz_thread.h"
#include "rtc/cert.h"
#include "support/wait_until.h"
#include "utils/dispatch.h"
#include "utils/env.h"
#include "utils/event.h"
#include "utils/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace kyt_vaz_test {
namespace {

using namespace std::chrono_literals;
using States = std::vector<uint32_t>;

// The aliases keep the expected sequences in the tests short enough to read as lists of states;
// the log is compared with them value by value.
constexpr uint32_t kConnecting = KYT_VAZ_STATE_CONNECTING;
constexpr uint32_t kConnected = KYT_VAZ_STATE_CONNECTED;
constexpr uint32_t kDisconnecting = KYT_VAZ_STATE_DISCONNECTING;
constexpr uint32_t kDisconnected = KYT_VAZ_STATE_DISCONNECTED;
constexpr uint32_t kFailure = KYT_VAZ_STATE_FAILURE;
constexpr uint32_t kIdle = KYT_VAZ_STATE_IDLE;

// Adds to the stack fixture what these tests share: the broker's key and v3 records read over the
// control routes, the identity files on disk, and a connect helper that leaves its client in
// client_. Tests compare three views of one fact: the states in log_, the files, and what the
// broker recorded.
class VazThreadTest : public VazStackTest {
protected:
    // Asks the broker for the key it serves now, so a test can hold it against the client's stored
    // copy. An answer without "pem" gives an empty string.
    std::string PublicKeyPem() const { return Control("GET", "/broker/publish_key").value("pem", ""); }
    std::string PublicKeyFile() const { return VazFolder() + "/vaz-pub.pem"; }
    // Returns a copy, so the id can still be compared after the client it came from is released. A
    // null id becomes an empty string, since building a std::string from null is undefined.
    std::string ClientId() const
    {
        const char* id = KytVaz_GetClientUniqueId(client_);
        return id ? id : "";
    }
    // Connects a fresh client and waits for Connected.
    void ConnectFresh()
    {
        // The log keeps growing across clients, so the wait starts at its present size; otherwise
        // the states of an earlier connection could satisfy it.
        size_t before = log_.size();
        // Overwrites client_ without releasing it. A test that connects twice must release the
        // first client itself before calling this again.
        client_ = Client();
        ASSERT_NE(client_, nullptr);
        ASSERT_EQ(KytVaz_Start(client_), 1);
        ASSERT_TRUE(log_.WaitFor({kConnecting, kConnected}, before)) << Services().Log();
    }
    void SetUp() override
    {
        VazStackTest::SetUp();
        // Certificates valid for 90 days: not due for renewal unless a test says so.
        Control("POST", "/broker/v3", R"({"cert_not_after": 7776000})");
    }
    // The certificate file and the PEM the PKI issued, without the line end after the last line.
    static std::string Trimmed(std::string text)
    {
        // The empty check comes first because back() on an empty string is undefined. "END\r\n"
        // becomes "END", and a text of line ends alone becomes empty.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        return text;
    }
    nlohmann::json V3() const { return Control("GET", "/broker/v3"); }
};

TEST_F(VazThreadTest, FirstConnectionRequestsRegistersAndStoresItsFiles)
{
    ConnectFresh();
    // Compares the whole log, so an extra or repeated state fails here even though the wait in
    // ConnectFresh was satisfied.
    EXPECT_EQ(log_.States(), (States{kConnecting, kConnected}));
    const std::string id = ClientId();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_STREQ(KytVaz_GetLocalId(client_), KytVaz_GetId(client_));
    EXPECT_EQ(KytVaz_GetVersion(client_), 3u);
    // rfind with position 0 can match only at the start, which makes this a prefix test. What
    // follows "v3 | " is left open and shown only on failure.
    EXPECT_EQ(std::string(KytVaz_GetConnectionInfo(client_)).rfind(BrokerUrl() + " | v3 | ", 0), 0u)
        << KytVaz_GetConnectionInfo(client_);

    nlohmann::json v3 = V3();
    // The size checks are fatal because the next lines index element 0 of the array.
    ASSERT_EQ(v3["issued"].size(), 1u) << v3.dump();
    EXPECT_EQ(v3["issued"][0]["peer_id"], id);
    EXPECT_EQ(v3["issued"][0]["kind"], "request");
    ASSERT_EQ(v3["registrations"].size(), 1u) << v3.dump();
    EXPECT_EQ(v3["registrations"][0]["peer_id"], id);
    ASSERT_EQ(v3["certificates"].size(), 1u);
    EXPECT_EQ(Trimmed(ReadFile(VazFolder() + "/" + id + ".crt")),
              Trimmed(v3["certificates"][0]["pem"].get<std::string>()));

    // The files of the identity: private folders, private key and certificate, the broker's key as answered.
    EXPECT_EQ(ModeOf(DataPath() + "/vaz"), 0700u);
    EXPECT_EQ(ModeOf(VazFolder()), 0700u);
    EXPECT_EQ(ModeOf(VazFolder() + "/" + id + ".key"), 0600u);
    EXPECT_EQ(ModeOf(VazFolder() + "/" + id + ".crt"), 0600u);
    EXPECT_EQ(ModeOf(PublicKeyFile()), 0600u);
    // Compared without Trimmed, unlike the certificate: the key file must hold the broker's answer
    // byte for byte, line end included.
    EXPECT_EQ(ReadFile(PublicKeyFile()), PublicKeyPem());
    EXPECT_EQ(client_->publicKey.value_or(""), PublicKeyPem());
    // A client of version 3 that is no service and has no server is not verified by the router.
    EXPECT_TRUE(Control("GET", "/router/verify/requests")["requests"].empty());
}

TEST_F(VazThreadTest, SecondStartReusesTheIdAndTheCertificate)
{
    ConnectFresh();
    const std::string id = ClientId();
    // Read before the release and the second start, so that a certificate rewritten under the same
    // name would show as a difference.
    const std::string certificate = ReadFile(VazFolder() + "/" + id + ".crt");
    KytVaz_Release(client_);
    client_ = nullptr;

    ConnectFresh();
    EXPECT_EQ(ClientId(), id);
    EXPECT_EQ(ReadFile(VazFolder() + "/" + id + ".crt"), certificate);
    nlohmann::json v3 = V3();
    // The broker's lists span both starts. One issued certificate against two registrations shows
    // that each start registers, while only the first had to ask for a certificate.
    EXPECT_EQ(v3["issued"].size(), 1u) << "the second start asked for a certificate again: " << v3.dump();
    EXPECT_EQ(v3["registrations"].size(), 2u);
}

TEST_F(VazThreadTest, CertificateWithinAMonthOfItsEndIsRenewedUnderTheSameId)
{
    // 20 * 86400 = 1728000 seconds, which replaces the 90 days from SetUp. The first start has no
    // certificate and requests one; the second finds it with less than a month left and renews it.
    Control("POST", "/broker/v3", R"({"cert_not_after": 1728000})"); // 20 days
    ConnectFresh();
    const std::string id = ClientId();
    const std::string first = ReadFile(VazFolder() + "/" + id + ".crt");
    KytVaz_Release(client_);
    client_ = nullptr;

    ConnectFresh();
    EXPECT_EQ(ClientId(), id);
    nlohmann::json v3 = V3();
    ASSERT_EQ(v3["issued"].size(), 2u) << v3.dump();
    EXPECT_EQ(v3["issued"][1]["kind"], "renew");
    EXPECT_EQ(v3["issued"][1]["peer_id"], id);
    // The id names the file, so the renewed certificate replaces the old one at the same path and
    // only the content tells them apart.
    EXPECT_NE(ReadFile(VazFolder() + "/" + id + ".crt"), first);
}

TEST_F(VazThreadTest, ExpiredCertificateIsRenewedUnderTheSameId)
{
    // The certificate starts a minute in the past and ends 3 seconds ahead, so it is still valid
    // for the first connection and expires soon after.
    Control("POST", "/broker/v3", R"({"cert_not_before": -60, "cert_not_after": 3})");
    ConnectFresh();
    const std::string id = ClientId();
    KytVaz_Release(client_);
    client_ = nullptr;
    // The certificate's end passes (the clock is what is waited for).
    const auto end = std::chrono::system_clock::now() + 4s;
    // The end was at most 3 seconds away when the certificate was issued, and the 4 seconds are
    // counted from after the connection, so the certificate has expired once this returns.
    ASSERT_TRUE(kyt_test::WaitUntil([&] { return std::chrono::system_clock::now() > end; }, 10s, 100ms));

    // Back to the long lifetime before the second start; otherwise the renewed certificate would
    // again last only 3 seconds.
    Control("POST", "/broker/v3", R"({"cert_not_after": 7776000})");
    ConnectFresh();
    EXPECT_EQ(ClientId(), id);
    nlohmann::json v3 = V3();
    ASSERT_EQ(v3["issued"].size(), 2u) << v3.dump();
    EXPECT_EQ(v3["issued"][1]["kind"], "renew");
}

TEST_F(VazThreadTest, BrokerRestartDisconnectsAndReconnectsAfterTheDelay)
{
    ConnectFresh();
    const std::string id = ClientId();
    size_t before = log_.size();
    // The broker forgets everything; its router stays away for a while, so attempts fail before one connects.
    ASSERT_TRUE(Services().Restart("broker"));
    // The restart dropped the lifetime set in SetUp, so it is set again before the client can
    // reconnect.
    Control("POST", "/broker/v3", R"({"cert_not_after": 7776000})");
    ASSERT_TRUE(Services().Restart("router", 1500));
    // The three waits share one start index, so a state logged while an earlier wait was still
    // running is not missed by a later one.
    ASSERT_TRUE(log_.WaitFor({kDisconnecting, kDisconnected}, before)) << Services().Log();
    ASSERT_TRUE(log_.WaitFor({kConnecting, kDisconnected}, before)) << "an attempt while the router is away";
    ASSERT_TRUE(log_.WaitFor({kConnecting, kConnected}, before)) << Services().Log();
    std::vector<uint32_t> seen = log_.States();
    EXPECT_EQ(seen.back(), kConnected);
    for (size_t i = before; i < seen.size(); ++i)
        EXPECT_NE(seen[i], kFailure) << "the router away is a give-up, not a failure";
    EXPECT_EQ(ClientId(), id);
}

TEST_F(VazThreadTest, RefreshAfterAFailureConnectsWithoutTheDelay)
{
    // The large delay keeps the client's own retry out of this test, so the second attempt can
    // only come from KytVaz_Refresh.
    KytEnv_Set(VAZ_RECONNECTION_DELAY, "600000");
    Control("POST", "/broker/publish_key", R"({"status": 503, "body": ""})");
    client_ = Client();
    ASSERT_EQ(KytVaz_Start(client_), 1);
    ASSERT_TRUE(log_.WaitFor({kConnecting, kFailure, kDisconnected}));
    // The fault must be gone before the refresh, or the new attempt would fail on the same answer.
    Control("DELETE", "/broker/publish_key");
    size_t before = log_.size();
    KytVaz_Refresh(client_);
    ASSERT_TRUE(log_.WaitFor({kIdle, kConnecting, kConnected}, before));
    // From Disconnected a refresh logs only Idle before it connects. From Idle it logs
    // Disconnected and then Idle, as the disabled and on-demand tests show.
    EXPECT_EQ(log_.States(), (States{kConnecting, kFailure, kDisconnected, kIdle, kConnecting, kConnected}));

    // From Connected a refresh tears the link down first.
    before = log_.size();
    KytVaz_Refresh(client_);
    ASSERT_TRUE(log_.WaitFor({kDisconnecting, kDisconnected, kIdle, kConnecting, kConnected}, before));
}

// Each fault fails one step of the attempt; a give-up goes 2 -> 5, a failure 2 -> 7 -> 5.
TEST_F(VazThreadTest, EachFaultEndsTheAttemptWithItsStates)
{
    const States giveUp{kConnecting, kDisconnected};
    const States fail{kConnecting, kFailure, kDisconnected};
    // One fault and the states it must lead to. The body is posted to the path before the client
    // starts, so the very first attempt meets it.
    struct Case {
        const char* name;
        const char* path; // control route set before the start
        const char* body;
        States states;
    };
    // Without a usable configuration or an answering router the attempt gives up; a wrong answer
    // about key, capabilities, clock or certificate is a failure. The clock offsets of 10900 lie
    // just outside the accepted bound on either side, while the next test connects with 10700.
    const Case cases[] = {
        {"configuration refused", "/broker/faults", R"({"status": 503})", giveUp},
        {"router URI that does not split", "/broker/configuration", R"({"vaz_router_uri": "gopher://x"})", giveUp},
        {"router never answers the handshake", "/router/faults", R"({"silent": true})", giveUp},
        {"public key answered 500", "/broker/publish_key", R"({"status": 500, "body": "oops"})", fail},
        {"public key body is an error page", "/broker/publish_key", R"({"body": "<html>no key</html>"})", fail},
        {"capabilities refused", "/broker/responses",
         R"({"method": "POST", "path": "/drex/capabilities", "status": 401, "json": {"status": 401}})", fail},
        {"broker clock far ahead", "/broker/faults", R"({"clock_offset": 10900})", fail},
        {"broker clock far behind", "/broker/faults", R"({"clock_offset": -10900})", fail},
        {"certificate request refused", "/broker/v3", R"({"refuse_csr": true})", fail},
    };
    KytEnv_Set(VAZ_RECONNECTION_DELAY, "600000");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the routes of every case, not just the last one used, so that exactly one fault
        // is active per round.
        for (const char* path : {"/broker/faults", "/broker/configuration", "/router/faults", "/broker/publish_key",
                                 "/broker/v3", "/broker/responses"})
            Services().Control("DELETE", path);
        // The status is checked so that a mistyped route or body stops the test here instead of
        // running the case without its fault.
        auto reply = Services().Control("POST", c.path, c.body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        size_t before = log_.size();
        KytVaz* client = Client();
        ASSERT_EQ(KytVaz_Start(client), 1);
        EXPECT_TRUE(log_.WaitFor(c.states, before, 40s)) << Services().Log();
        // The result is not needed: this only gives the log time to reach the expected length, and
        // the comparison below decides.
        kyt_test::WaitUntil([&] { return log_.size() >= before + c.states.size(); }, 5s);
        std::vector<uint32_t> seen = log_.States();
        seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
        // Checks that the attempt begins with exactly these states. If a give-up were reported as
        // a failure, the log would hold 2, 7, 5 and its first two entries would differ from 2, 5.
        // The min keeps the range inside a log that is too short; later states are ignored.
        EXPECT_EQ(
            States(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(std::min(seen.size(), c.states.size()))),
            c.states);
        KytVaz_Release(client);
    }
}

TEST_F(VazThreadTest, ClockDifferenceJustInsideTheBoundConnects)
{
    Control("POST", "/broker/faults", R"({"clock_offset": 10700})");
    ConnectFresh();
    // A lower bound with 100 to spare, since the measured difference need not equal the configured
    // offset exactly.
    EXPECT_GT(KytVaz_GetClockDiff(client_), 10600);
}

TEST_F(VazThreadTest, EmptyUrlGivesUpWithoutFailureAndRetriesAfterTheDelay)
{
    client_ = Client(" ");
    // Set before the start, so the first attempt already runs without a URL.
    KytVaz_SetUrl(client_, "");
    ASSERT_EQ(KytVaz_Start(client_), 1);
    // Two full rounds are required: the second Connecting proves that giving up still schedules a
    // retry.
    ASSERT_TRUE(log_.WaitFor({kConnecting, kDisconnected, kConnecting, kDisconnected}));
    for (uint32_t state : log_.States())
        EXPECT_NE(state, kFailure);
}

TEST_F(VazThreadTest, FailedAttemptIsRetriedAndThenConnects)
{
    Control("POST", "/broker/publish_key", R"({"status": 503, "body": ""})");
    client_ = Client();
    ASSERT_EQ(KytVaz_Start(client_), 1);
    ASSERT_TRUE(log_.WaitFor({kConnecting, kFailure, kDisconnected}));
    // Cleared only after the first failure is logged; earlier, the first attempt might succeed and
    // nothing would be retried. No refresh follows, so the next attempt is the client's own.
    Control("DELETE", "/broker/publish_key");
    ASSERT_TRUE(log_.WaitFor({kDisconnected, kConnecting, kConnected}));
}

TEST_F(VazThreadTest, PublicKeyIsKeptUnlessA200AnswersAPemKey)
{
    ConnectFresh();
    const std::string key = PublicKeyPem();
    struct Case {
        const char* name;
        const char* switches;
        bool connects;
    };
    // The first body carries a PEM header, yet the 404 alone rejects it. A 200 without a key also
    // fails the attempt, but an empty body lets the client connect with the key it already holds.
    const Case cases[] = {
        {"error status with a body", R"({"status": 404, "body": "-----BEGIN PUBLIC KEY-----\nnot found"})", false},
        {"200 with no PEM key", R"({"body": "hello"})", false},
        {"200 with an empty body", R"({"body": ""})", true},
    };
    KytEnv_Set(VAZ_RECONNECTION_DELAY, "600000");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Control("DELETE", "/broker/publish_key");
        Control("POST", "/broker/publish_key", c.switches);
        size_t before = log_.size();
        KytVaz_Refresh(client_);
        // The lists start at Connecting because the states before it vary: the first refresh tears
        // down a live link, while later ones may start from Disconnected.
        States tail = c.connects ? States{kConnecting, kConnected} : States{kConnecting, kFailure, kDisconnected};
        ASSERT_TRUE(log_.WaitFor(tail, before));
        // Both copies are checked, since a rejected answer must reach neither the client's memory
        // nor its file.
        EXPECT_EQ(client_->publicKey.value_or(""), key);
        EXPECT_EQ(ReadFile(PublicKeyFile()), key);
    }
    // A new key is taken.
    Control("DELETE", "/broker/publish_key");
    nlohmann::json fresh = Control("POST", "/broker/publish_key", R"({"new_key": true})");
    size_t before = log_.size();
    KytVaz_Refresh(client_);
    ASSERT_TRUE(log_.WaitFor({kConnecting, kConnected}, before));
    EXPECT_EQ(ReadFile(PublicKeyFile()), fresh.value("pem", ""));
    // Guards the check above: had the broker not changed its key, an untouched file would have
    // passed it.
    EXPECT_NE(fresh.value("pem", ""), key);
}

TEST_F(VazThreadTest, DisabledClientStaysIdleAndWaitRefuses)
{
    client_ = Client();
    KytVaz_SetEnabled(client_, false);
    ASSERT_EQ(KytVaz_Start(client_), 1);
    // KytVaz_Wait answers -1 here because a disabled client will not connect. The other tests show
    // 1 for connected and 0 when the caller's event ended the wait.
    EXPECT_EQ(KytVaz_Wait(client_, 1000, nullptr), -1);
    // Two refreshes: the thread has run its loop in between, and connected at no point.
    KytVaz_Refresh(client_);
    ASSERT_TRUE(log_.WaitFor({kDisconnected, kIdle}));
    KytVaz_Refresh(client_);
    // Each refresh logs two states, so four entries mean both were handled.
    kyt_test::WaitUntil([&] { return log_.size() >= 4; }, 10s);
    EXPECT_EQ(log_.States(), (States{kDisconnected, kIdle, kDisconnected, kIdle}));
}

TEST_F(VazThreadTest, OnDemandConnectsOnlyForAWait)
{
    client_ = Client();
    KytVaz_SetOnDemand(client_, true);
    ASSERT_EQ(KytVaz_Start(client_), 1);
    KytVaz_Refresh(client_); // a pass of the loop: nothing is scheduled on demand
    ASSERT_TRUE(log_.WaitFor({kDisconnected, kIdle}));
    EXPECT_EQ(KytVaz_Wait(client_, 20000, nullptr), 1);
    EXPECT_EQ(KytVaz_GetState(client_), kConnected);
    EXPECT_EQ(KytVaz_Wait(client_, 20000, nullptr), 1); // connected: at once, no new attempt
    // The first Disconnected and Idle come from the refresh, the second pair from the wait, which
    // then connects. The wait on the live connection added nothing.
    EXPECT_EQ(log_.States(), (States{kDisconnected, kIdle, kDisconnected, kIdle, kConnecting, kConnected}));

    // The idle timer drops the connection and leaves the client Idle until the next wait.
    size_t before = log_.size();
    // What the session code does when the last session ends, with no delay, on the broker thread.
    auto arm = [](int32_t, void* param, void*) -> int {
        auto* client = static_cast<KytVaz*>(param);
        // The timer leaves the queue before its delay changes and is inserted again afterwards, so
        // it is never altered while queued.
        KytTimerQueue_Remove(client->timerQueue, &client->idleTimer);
        KytTimer_SetDelay(&client->idleTimer, 0);
        KytTimer_Start(&client->idleTimer, 0);
        KytTimerQueue_Insert(client->timerQueue, &client->idleTimer);
        return 0;
    };
    // Going through the client's dispatch queue puts the change on the broker thread, which works
    // with the same timer queue.
    ASSERT_EQ(KytDispatch_Call(client_->dispatchQueue, 99, client_, nullptr, arm, true), 1);
    ASSERT_TRUE(log_.WaitFor({kDisconnecting, kDisconnected, kIdle}, before));
    KytVaz_Refresh(client_);
    // The first Idle is the one the timer left behind; the refresh adds Disconnected and Idle but
    // no Connecting.
    ASSERT_TRUE(log_.WaitFor({kIdle, kDisconnected, kIdle}, before));
    EXPECT_EQ(KytVaz_GetState(client_), kIdle);
}

TEST_F(VazThreadTest, WaitWhoseEventFiresDuringTheAttemptReturnsWithoutAConnection)
{
    // A silent router holds the attempt in Connecting, which leaves time for the event to fire in
    // the middle of it.
    Control("POST", "/router/faults", R"({"silent": true})");
    client_ = Client();
    KytVaz_SetOnDemand(client_, true);
    ASSERT_EQ(KytVaz_Start(client_), 1);
    kyt_event cancel = kyt_event_create(true, false);
    // KytVaz_Wait blocks the test thread, so another thread has to set the event. It does so even
    // if Connecting is not seen within 20 seconds, well before the wait's own limit of 60000.
    std::thread canceller([&] {
        kyt_test::WaitUntil([&] { return log_.size() > 0 && log_.States().back() == kConnecting; }, 20s);
        kyt_event_set(cancel);
    });
    int result = KytVaz_Wait(client_, 60000, cancel);
    // Joined before the event is closed, because the thread still uses the handle.
    canceller.join();
    kyt_event_close(cancel);
    EXPECT_EQ(result, 0) << "the caller is told that its own event ended the wait";
    EXPECT_NE(KytVaz_GetState(client_), kConnected);
}

// The last reference released from "VazClientOnStateChange" on the broker thread: the thread must not join
// itself; it ends its loop and destroys the client.
struct ReleaseOnConnect {
    std::atomic<int> released{0};
    std::atomic<int> calls{0};
    std::atomic<uint32_t> last{0};
};

int ReleaseWhenConnected(void* context, KytVaz* client, uint32_t state)
{
    auto* r = static_cast<ReleaseOnConnect*>(context);
    r->calls++;
    r->last = state;
    // The exchange lets only the first Connected release the reference, so a repeated one could
    // not release twice. The client is not used after this call, as it may be on its way to
    // destruction.
    if (state == KYT_VAZ_STATE_CONNECTED && r->released.exchange(1) == 0)
        KytVaz_Release(client);
    return 0;
}

TEST_F(VazThreadTest, LastReleaseOnTheBrokerThreadDoesNotJoinIt)
{
    static ReleaseOnConnect watch; // outlives the client's last callbacks
    // Built by hand instead of with Client(), so that the test's own callback is registered and
    // the reference count is under its control.
    KytVaz* client = KytVaz_New(true);
    ASSERT_NE(client, nullptr);
    // This is the reference the callback gives back. The test does not release it and does not
    // touch the client after starting it.
    KytVaz_AddRef(client);
    KytVaz_SetUrl(client, BrokerUrl().c_str());
    KytVaz_SetEnabled(client, true);
    // The static_cast makes the compiler check the callback's signature before it is wrapped as a
    // generic callback.
    ASSERT_TRUE(KytVaz_RegisterCallback(client, KYT_VAZ_CB_ON_STATE_CHANGE,
                                        KytCallbackFunction(static_cast<KytVazOnStateChangeFn>(ReleaseWhenConnected)),
                                        &watch));
    ASSERT_EQ(KytVaz_Start(client), 1);
    // Connecting, Connected and released there; the stop ends the attempt Disconnected and the thread destroys the
    // client on its way out.
    ASSERT_TRUE(
        kyt_test::WaitUntil([&] { return watch.released.load() == 1 && watch.last.load() == kDisconnected; }, 30s));
    // Connecting, Connected and Disconnected: after the release inside the callback, no
    // Disconnecting is reported.
    EXPECT_EQ(watch.calls.load(), 3);
}

TEST_F(VazThreadTest, VerifyX509CertificateTrustsOnlyTheWebTrustStore)
{
    KytCert* server = KytCert_LoadPemChain(ReadFile(Services().folder() + "/server.pem").c_str());
    ASSERT_NE(server, nullptr);
    uint32_t flags = 0;
    EXPECT_EQ(KytVaz_VerifyX509Certificate(nullptr, server, "localhost", "localhost", &flags, nullptr), 1);
    EXPECT_EQ(flags, 0u);
    // Same certificate, different host name: the name alone turns the result to -1 and sets flags,
    // so a trusted chain is not enough.
    EXPECT_EQ(KytVaz_VerifyX509Certificate(nullptr, server, "other.example", "other.example", &flags, nullptr), -1);
    EXPECT_NE(flags, 0u);
    KytCert_Free(server);
}

} // namespace
} // namespace kyt_vaz_test
