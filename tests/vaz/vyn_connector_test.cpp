// Candidate connections against the loopback relay (tests/support/fakes/relay.py) on every transport: the accept
// and connect requests meet and bytes flow both ways; each fault of the relay ends its candidate; a TLS relay
// whose certificate is not trusted is refused.
#include "core/vaz/vyn/vyn_connector.h"
#include "core/vaz/vyn/vyn_frame.h"
#include "core/vaz/vyn/vyn_handshake.h"

#include "rtc/bio.h"
#include "rtc/startup.h"
#include "rtc/webpki.h"
#include "support/fake_services.h"

#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>

#include <thread>

namespace {

// Keeps the test CA in the shared certificate store for as long as the object lives. The
// destructor releases the store only when the constructor got one, so each successful get is
// paired with one release; copying is deleted because a copy would release a second time. Callers
// must check ok(), since a missing store or a failed parse leaves it false without throwing.
class TrustedCa {
public:
    explicit TrustedCa(const std::string& pem) : store_(KytWebPki_Get())
    {
        // The length includes the terminating NUL because mbedTLS recognises PEM input only when
        // the buffer ends with it. The parser returns a positive count when some certificates of a
        // bundle fail, so comparing with 0 demands that every one was read.
        if (store_)
            ok_ = mbedtls_x509_crt_parse(KytWebPki_GetCaChainHandle(store_),
                                         reinterpret_cast<const unsigned char*>(pem.c_str()), pem.size() + 1) == 0;
    }
    ~TrustedCa()
    {
        if (store_)
            KytWebPki_Release();
    }
    TrustedCa(const TrustedCa&) = delete;
    TrustedCa& operator=(const TrustedCa&) = delete;
    bool ok() const { return ok_; }

private:
    KytWebPki* store_;
    bool ok_ = false;
};

// Owns one event handle and closes it at the end of the scope, so it has to outlive every call and
// thread that was given the handle.
struct Event {
    kyt_event handle = kyt_event_create(true, false);
    ~Event() { kyt_event_close(handle); }
};

// The relay's candidates for a new association, by transport.
std::map<std::string, VynCandidate> RelayCandidates(const kyt_test::FakeServices& services, int number)
{
    // The large base keeps the last group at twelve digits, as a UUID requires: number 1 gives
    // 100000000001. Each number therefore names a separate association.
    const std::string association = "5b0f2f4e-4f4b-4c83-9d2f-" + std::to_string(100000000000 + number);
    auto reply = services.Control("POST", "/relay/vyn/association/" + association + "/candidates");
    std::map<std::string, VynCandidate> byTransport;
    // A refused control request shows up as an empty map, which callers can detect by its size or
    // by a missing scheme.
    if (reply.status != 200)
        return byTransport;
    const auto json = reply.Json();
    for (const auto& entry : json["candidates"]) {
        VynCandidate candidate;
        candidate.url = *VynUrl_Parse(entry["url"].get<std::string>());
        candidate.id = *vaz::Uuid::parse(entry["id"].get<std::string>());
        candidate.association_id = *vaz::Uuid::parse(association);
        candidate.kind = VynCandidateKind::Relay;
        candidate.transport = *VynTransport_FromScheme(candidate.url.scheme);
        // The key is the URL scheme, such as "wss", so a second entry with the same scheme would
        // replace the first.
        byTransport[candidate.url.scheme] = candidate;
    }
    return byTransport;
}

// GoogleTest constructs a new fixture for each test, so the services object, the CA and the
// counter start afresh every time.
class VynRelayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(KytSocket_Startup()); // the resolver of the relays' host names
        ASSERT_TRUE(services_.ok()) << services_.Log();
        // The CA comes from the running services, so they must be up before the store can be
        // extended with it.
        trust_ = std::make_unique<TrustedCa>(services_.caPem());
        ASSERT_TRUE(trust_->ok());
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so the relay's log is
        // printed for start-up failures too.
        if (HasFailure())
            std::cerr << services_.Log();
        KytSocket_Cleanup();
    }

    // The counter is raised before use, so the first call asks for number 1 and no two calls in a
    // test share an association.
    std::map<std::string, VynCandidate> Candidates() { return RelayCandidates(services_, ++count_); }

    // A failed ASSERT returns from this helper alone: the calling test is marked as failed but
    // carries on.
    void Faults(const std::string& json) { ASSERT_EQ(services_.Control("POST", "/relay/faults", json).status, 200); }

    kyt_test::FakeServices services_{"relay"};
    std::unique_ptr<TrustedCa> trust_;
    int count_ = 0;
};

// Reads exactly `size` bytes from the chain (each read waits at most 3000 ms).
std::string ReadExactly(KytBio* chain, size_t size)
{
    std::vector<uint8_t> bytes;
    // Asks for just the remainder each time: if 10 of 22 bytes arrive first, the next read
    // requests 12. A result of zero or less ends the loop, and the short string then fails the
    // caller's comparison.
    while (bytes.size() < size)
        if (VynFrame_ReadSome(chain, size - bytes.size(), 3000, nullptr, bytes) <= 0)
            break;
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(VynRelayTest, AcceptAndConnectMeetOnEveryTransport)
{
    for (const char* transport : {"tcp", "tls", "ws", "wss"}) {
        auto candidates = Candidates();
        ASSERT_EQ(candidates.count(transport), 1u) << transport;
        VynCandidate accepting = candidates[transport];
        // Copied before either request runs, so both ends name the same association and id while
        // each keeps its own state.
        VynCandidate connecting = accepting;
        Event cancel;
        // The accepting end must be registered first; a connect with nobody waiting is refused, as
        // the next test shows.
        auto accepted = VynCandidate_Accept(accepting, 2, 5000, cancel.handle);
        ASSERT_TRUE(accepted.has_value()) << transport << " accept: " << static_cast<int>(accepted.error().kind);
        EXPECT_EQ(accepting.state, VynCandidateState::Accepted);
        auto connected = VynCandidate_Connect(connecting, 2, 5000, cancel.handle);
        ASSERT_TRUE(connected.has_value()) << transport << " connect: " << static_cast<int>(connected.error().kind);
        EXPECT_EQ(connecting.state, VynCandidateState::Connected);
        const uint32_t type = KytBio_GetType(connected->bio.get());
        // Matches both "ws" and "wss". For "wss" the chain is expected to report the WebSocket
        // layer, not the TLS beneath it.
        const bool ws = std::string(transport).substr(0, 2) == "ws";
        EXPECT_EQ(type, ws ? KYT_BIO_TYPE_WEBSOCKET : std::string(transport) == "tls" ? KYT_BIO_TYPE_TLS : KYT_BIO_TYPE_TCP)
            << transport;

        // The two directions carry different texts, so data echoed back to its sender would not
        // pass for the peer's message.
        const std::string there = std::string("to the sharer over ") + transport;
        const std::string back = std::string("to the viewer over ") + transport;
        ASSERT_TRUE(VynBio_WriteAll(connected->bio.get(), reinterpret_cast<const uint8_t*>(there.data()), there.size()));
        EXPECT_EQ(ReadExactly(accepted->bio.get(), there.size()), there) << transport;
        ASSERT_TRUE(VynBio_WriteAll(accepted->bio.get(), reinterpret_cast<const uint8_t*>(back.data()), back.size()));
        EXPECT_EQ(ReadExactly(connected->bio.get(), back.size()), back) << transport;
    }
    const auto arrivals = services_.Control("GET", "/relay/arrivals").Json()["arrivals"];
    int accepts = 0, connects = 0;
    for (const auto& a : arrivals) {
        // Each comparison adds 0 or 1. With one accept and one connect for each of the four
        // transports, both totals must come to 4.
        accepts += a["kind"] == "accept" && a["status"] != 404;
        connects += a["kind"] == "connect" && a["status"] != 404;
    }
    EXPECT_EQ(accepts, 4);
    EXPECT_EQ(connects, 4);
}

TEST_F(VynRelayTest, ConnectWithoutAcceptingEndIsRefused)
{
    for (const char* transport : {"tcp", "wss"}) {
        auto candidates = Candidates();
        VynCandidate connecting = candidates[transport];
        auto connected = VynCandidate_Connect(connecting, 2, 3000, nullptr);
        ASSERT_FALSE(connected.has_value()) << transport;
        // tcp: the relay's 404 reply; wss: the refused WebSocket upgrade.
        EXPECT_EQ(connected.error().kind,
                  std::string(transport) == "tcp" ? RequestErrorKind::Response : RequestErrorKind::Transport)
            << transport;
        // A failed request must leave the candidate in its initial state.
        EXPECT_EQ(connecting.state, VynCandidateState::Created);
    }
}

// Each fault of the relay ends the accept request with an error, within the time-out of its steps.
TEST_F(VynRelayTest, FaultsEndTheirCandidate)
{
    struct Case {
        const char* faults;
        const char* transport;
        RequestErrorKind kind;
    } cases[] = {
        {R"({"refuse": true})", "tcp", RequestErrorKind::Transport},
        {R"({"refuse": true})", "wss", RequestErrorKind::Transport},
        {R"({"stall": true})", "tcp", RequestErrorKind::Transport},
        {R"({"stall": true})", "tls", RequestErrorKind::Transport},
        {R"({"stall": true})", "ws", RequestErrorKind::Transport},
        {R"({"slow_ms": 100})", "tcp", RequestErrorKind::Transport},
        {R"({"flood": true})", "tcp", RequestErrorKind::Io},
        {R"({"status": 502})", "tcp", RequestErrorKind::Response},
        {R"({"reply_version": 3})", "tcp", RequestErrorKind::Version},
    };
    for (const Case& c : cases) {
        // Clears the previous case's faults so that they cannot affect this one.
        ASSERT_EQ(services_.Control("DELETE", "/relay/faults").status, 200);
        Faults(c.faults);
        auto candidates = Candidates();
        VynCandidate candidate = candidates[c.transport];
        // This event is not set by anyone, so a cancel cannot be what ends the request.
        Event cancel;
        auto accepted = VynCandidate_Accept(candidate, 2, 800, cancel.handle);
        ASSERT_FALSE(accepted.has_value()) << c.faults << " " << c.transport;
        EXPECT_EQ(accepted.error().kind, c.kind) << c.faults << " " << c.transport;
        EXPECT_EQ(candidate.state, VynCandidateState::Created) << c.faults;
    }
    // A relay that answers and then closes: the accept succeeds, and the chain reads nothing more.
    ASSERT_EQ(services_.Control("DELETE", "/relay/faults").status, 200);
    Faults(R"({"close_after_handshake": true})");
    VynCandidate candidate = Candidates()["tcp"];
    auto accepted = VynCandidate_Accept(candidate, 2, 2000, nullptr);
    ASSERT_TRUE(accepted.has_value());
    std::vector<uint8_t> none;
    // Zero or a negative result both pass: what matters is that no byte arrives.
    EXPECT_LE(VynFrame_ReadSome(accepted->bio.get(), 1, 2000, nullptr, none), 0);
}

// A cancel during a stalled request ends it with Cancelled.
TEST_F(VynRelayTest, CancelledWhileStalled)
{
    Faults(R"({"stall": true})");
    VynCandidate candidate = Candidates()["tcp"];
    Event cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kyt_event_set(cancel.handle);
    });
    // The 60000 ms limit is far beyond the 100 ms delay of the cancel, so a time-out cannot be
    // mistaken for it.
    auto accepted = VynCandidate_Accept(candidate, 2, 60000, cancel.handle);
    // Joined before the assertions, because a failing ASSERT returns at once and destroying a
    // joinable std::thread terminates the program. It also ensures the thread has finished with
    // the event before that is closed.
    canceller.join();
    ASSERT_FALSE(accepted.has_value());
    EXPECT_EQ(accepted.error().kind, RequestErrorKind::Cancelled);
}

// Without the test CA in the trust store, the TLS relays are not authenticated: the open fails, no chain is kept.
TEST(VynRelayUntrusted, TlsRelayIsRefused)
{
    ASSERT_TRUE(KytSocket_Startup());
    // Built without the fixture, whose SetUp would add the CA to the store.
    kyt_test::FakeServices services("relay");
    ASSERT_TRUE(services.ok()) << services.Log();
    auto candidates = RelayCandidates(services, 1);
    ASSERT_EQ(candidates.size(), 4u);
    for (const char* transport : {"tls", "wss"}) {
        // Opened directly, without an accept request, so that the connection stays at hand and its
        // bio can be checked after the failure.
        VynConnection connection;
        connection.url = candidates[transport].url;
        if (std::string(transport) == "wss")
            connection.ws_path = VynHandshake_AcceptPath(candidates[transport]);
        auto opened = VynConnection_Open(connection, 3000, nullptr);
        ASSERT_FALSE(opened.has_value()) << transport;
        EXPECT_EQ(opened.error().kind, RequestErrorKind::Transport) << transport;
        EXPECT_EQ(connection.bio, nullptr) << transport;
    }
    KytSocket_Cleanup();
}

// Needs no relay: both connections are expected to be rejected for what they contain. An empty one
// gives Argument, while one with a complete URL but an unsupported scheme gives Value.
TEST(VynConnection, OpenArguments)
{
    VynConnection none;
    auto opened = VynConnection_Open(none, 100, nullptr);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, RequestErrorKind::Argument);
    VynConnection udp;
    udp.url = VynUrl{"udp", "127.0.0.1", 9, "/", std::nullopt};
    opened = VynConnection_Open(udp, 100, nullptr);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, RequestErrorKind::Value);
}

} // namespace
