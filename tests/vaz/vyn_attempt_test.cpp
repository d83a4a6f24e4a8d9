// Accept and connect of the relay association against the loopback relay (tests/support/fakes/relay.py) and the
// sharing server's own listener: the two sides meet on every transport, the preference and policy decide, dead and
// stalling candidates end within the attempt, cancel, many associations at once, and the session's own TLS over the
// selected chain, which the relay never sees in clear.
#include "core/vaz/vyn/vyn_association.h"
#include "core/vaz/vyn/vyn_attempt.h"

#include "broker_fixture.h"
#include "rtc/bio.h"
#include "rtc/cert.h"
#include "rtc/startup.h"
#include "rtc/tls.h"
#include "rtc/transport.h"
#include "session/server.h"
#include "core/settings.h"
#include "support/facade_capture.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Freeing through the entry point also takes out the association's pending entry. A test that
// returns early therefore leaves nothing in the shared map, which the counts of pending entries
// below rely on.
struct AssociationDeleter {
    void operator()(VynAssociation* a) const { VynAssociation_Free(a); }
};
using Association = std::unique_ptr<VynAssociation, AssociationDeleter>;

// The cancel event of one test or thread, closed at the end of the scope. Hand out the handle and
// do not copy the struct, since a copy would close the same handle a second time.
struct Event {
    kyt_event handle = kyt_event_create(true, false);
    ~Event() { kyt_event_close(handle); }
};

// Frees the whole chain from its head. Where another owner takes the chain over, release the
// pointer first, as the TLS test does.
struct ChainDeleter {
    void operator()(KytBio* bio) const { KytBio_ChainFree(bio); }
};
using Chain = std::unique_ptr<KytBio, ChainDeleter>;

// Copies a returned text and gives the original back to the library. Null becomes "", which here
// is enough for an absent id or description.
std::string Text(char* text)
{
    std::string out = text ? text : "";
    VynAssociation_FreeText(text);
    return out;
}

// A random id for each association, because the fake relay and the pending map are shared and a
// repeated id could mix up two pairs.
std::string NewId()
{
    vaz::Uuid id;
    KytGuid_Generate(&id.guid);
    return id.to_string();
}

// With no local addresses, the connecting side finds no host candidate to be its own and drops
// none.
std::vector<std::string> NoLocalAddresses() { return {}; }

// A write may take just part of the data, so the rest is offered again from where it stopped. A
// result below 1 ends the attempt at once, so a closed chain cannot keep the loop running.
bool WriteAll(KytBio* bio, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const int n = KytBio_Write(bio, data.data() + done, static_cast<uint32_t>(data.size() - done), 0);
        if (n < 1)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Returns what arrived, which may be less than asked for when ten seconds pass or the chain ends.
// Callers compare the text and so notice a short read.
std::string ReadExactly(KytBio* bio, size_t count)
{
    std::string out;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (out.size() < count && std::chrono::steady_clock::now() < until) {
        char buffer[4096];
        // Asks for no more than is still missing, so bytes beyond the count stay in the chain. A
        // result of 0 means nothing has come yet and the loop goes on; a negative one ends it.
        const int n = KytBio_Read(bio, buffer, static_cast<uint32_t>(std::min(sizeof(buffer), count - out.size())),
                                  200);
        if (n < 0)
            break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// A TCP listener that takes connections into its backlog and never answers: a candidate that hangs.
class SilentListener {
public:
    // Binds to port 0, so the system picks a free port, and then reads the number back. The port
    // stays 0 if a step fails.
    SilentListener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The steps run in this order and stop at the first failure. The last one overwrites the
        // address with the port that was assigned.
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd_, 16) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~SilentListener()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
int ClosedPort()
{
    // The system assigns a port and the socket is closed again, so a connection to it is refused
    // quickly. That is the opposite of SilentListener, where the connection succeeds and then
    // hangs.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Gives each test a fake relay process, started sockets, a trusted CA for wss and an address check
// that drops nothing. The helpers below follow the real exchange: the accepting side gathers and
// accepts, its description goes to the connecting side as text, and both then take the chain of
// the same candidate.
class VynAttempt : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Proxy settings and the two association settings of the calling shell would change which
        // candidates are tried and how, so they go before anything reads them.
        kyt_vaz_test::ClearProxyEnvironment();
        unsetenv("VYN_TRANSPORT_POLICY");
        unsetenv("VYN_CANDIDATE_TRANSPORTS");
        ASSERT_TRUE(services_.ok()) << services_.Log();
        ASSERT_TRUE(KytSocket_Startup()); // the name resolver, as the program starts it
        // Set after the start succeeded. TearDown also runs when SetUp ends early, and must not
        // clean up sockets that were never started.
        socketsStarted_ = true;
        // Needs the running services for the CA's text, so it comes after the check that they
        // started.
        trust_ = std::make_unique<kyt_vaz_test::TrustedCa>(services_.caPem());
        ASSERT_TRUE(trust_->ok());
        // On loopback every candidate is on one of this machine's addresses; only the dedicated test keeps the check.
        VynLocalAddresses_SetSourceForTesting(NoLocalAddresses);
    }
    void TearDown() override
    {
        if (socketsStarted_)
            KytSocket_Cleanup();
        // The address source and the environment belong to the process, not to the fixture, so
        // both are put back for the tests that follow.
        VynLocalAddresses_SetSourceForTesting(nullptr);
        unsetenv("VYN_TRANSPORT_POLICY");
        unsetenv("VYN_CANDIDATE_TRANSPORTS");
    }

    // Restarts the relay with one candidate for each list entry; {"tcp", "tcp"} makes it offer
    // two. A failed ASSERT ends this helper but not the calling test.
    void RelayOffers(const std::vector<std::string>& transports) const
    {
        const auto reply = services_.Control("POST", "/relay/restart", nlohmann::json{{"candidates", transports}}.dump());
        ASSERT_EQ(reply.status, 200) << reply.body;
    }
    // Tells the relay how to misbehave on later requests. Call it after RelayOffers, which
    // restarts the relay.
    void Faults(const nlohmann::json& faults) const
    {
        const auto reply = services_.Control("POST", "/relay/faults", faults.dump());
        ASSERT_EQ(reply.status, 200) << reply.body;
    }
    // Has no final slash. The port differs from run to run, so it is asked for each time.
    std::string RelayBase() const { return "http://127.0.0.1:" + std::to_string(services_.port("relay", "http")); }
    std::string Servers(const std::string& id, const std::vector<std::string>& urls) const
    {
        nlohmann::json list{{"id", id}, {"relays", nlohmann::json::array()}};
        for (const auto& url : urls)
            list["relays"].push_back({{"url", url}});
        return list.dump();
    }
    // What the relay recorded on its side, filtered to "accept" or "connect" requests. It shows
    // whether an attempt reached the relay at all, which a failed result alone cannot tell.
    nlohmann::json Arrivals(const std::string& kind) const
    {
        nlohmann::json out = nlohmann::json::array();
        const nlohmann::json reply = services_.Control("GET", "/relay/arrivals").Json();
        for (const auto& arrival : reply["arrivals"])
            if (arrival["kind"] == kind)
                out.push_back(arrival);
        return out;
    }
    // Asks the relay whether a text passed through it in readable form. A false answer means
    // something only because the TLS test also checks that a text sent in clear is found.
    bool RelaySaw(const std::string& marker) const
    {
        return services_.Control("POST", "/relay/search", nlohmann::json{{"text", marker}}.dump()).Json()["found"] ==
               true;
    }

    // The accepting side up to its answer: relay servers, gathering, accept. The association and accept's result.
    Association Accepting(const std::string& id, int32_t timeoutMs, int* accepted, kyt_event cancel,
                          const std::string& hosts = "") const
    {
        // EXPECT throughout, because a function that returns an association cannot use ASSERT. The
        // outcome of accept goes through the pointer, and callers check it before they go on.
        Association server(VynAssociation_New(1));
        EXPECT_TRUE(VynAssociation_SetId(server.get(), id.c_str()));
        VynAssociation_SetOption(server.get(), 1);
        EXPECT_EQ(VynAssociation_AddRelayServers(server.get(), Servers(id, {RelayBase()}).c_str()), 1);
        // An empty text means that there are no hosts to add, so the call is left out instead of
        // being given something that is not JSON.
        if (!hosts.empty()) {
            EXPECT_GE(VynAssociation_AddHostCandidates(server.get(), hosts.c_str()), 0);
        }
        // Gathering asks the relay over HTTP and fills the map. It has to come before accept,
        // which tries the candidates that are in the map at that time.
        EXPECT_GT(VynAssociation_GatherRelayCandidates(server.get()), 0);
        *accepted = VynAssociation_Accept(server.get(), timeoutMs, &cancel);
        return server;
    }
    // The answer text and the id are all that passes from one side to the other here, so a passing
    // test shows that the description carries enough to connect.
    Association Connecting(const std::string& id, const std::string& answer) const
    {
        Association client(VynAssociation_New(0));
        EXPECT_TRUE(VynAssociation_SetId(client.get(), id.c_str()));
        VynAssociation_SetOption(client.get(), 1);
        VynAssociation_SetRemoteDescription(client.get(), answer.c_str());
        return client;
    }

    // Both sides take the selected chain after connect succeeded.
    std::pair<Chain, Chain> Take(VynAssociation* server, VynAssociation* client) const
    {
        // The connecting side decides, and its choice is passed on by id. The accepting side may
        // hold several connected candidates, and two sides taking different ones would have chains
        // that do not lead to each other.
        const std::string selected = Text(VynAssociation_GetSelectedCandidateId(client));
        Chain viewer(VynAssociation_TakeSelectedBio(client));
        // On the accepting side this also merges connections that came in through the listener, so
        // it must come before taking the chain.
        EXPECT_TRUE(VynAssociation_SelectCandidate(server, selected.c_str()));
        Chain sharer(VynAssociation_TakeSelectedBio(server));
        // The accepting side's chain comes first and the connecting side's second; callers name
        // the parts in that order, and swapping them would go unnoticed by the compiler.
        return {std::move(sharer), std::move(viewer)};
    }

    // Declared first and so destroyed last: the relay still runs while the other members are taken
    // down.
    kyt_test::FakeServices services_{"relay"};
    std::unique_ptr<kyt_vaz_test::TrustedCa> trust_;
    bool socketsStarted_ = false;
};

// --- meeting on every transport -------------------------------------------------------------------------------------

TEST_F(VynAttempt, AcceptAndConnectMeetOnEveryJobTransport)
{
    // The head type tells the layers apart: over tcp the viewer's chain has the socket on top,
    // over wss the WebSocket layer.
    const struct {
        const char* transport;
        uint32_t viewerHeadType;
    } cases[] = {{"tcp", KYT_BIO_TYPE_TCP}, {"wss", KYT_BIO_TYPE_WEBSOCKET}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transport);
        // A single offered transport for each row, so the selected candidate cannot be one of
        // another kind that happened to win.
        RelayOffers({c.transport});
        const std::string id = NewId();
        Event cancel;
        int accepted = 0;
        Association server = Accepting(id, 5000, &accepted, cancel.handle);
        ASSERT_EQ(accepted, 1);
        EXPECT_EQ(VynPending_WithEntry(server->id, [](VynConnectionMap&) { return true; }), true)
            << "accept makes the pending entry";
        // Read after accept has finished, because failed candidates are left out of a description.
        const std::string answer = Text(VynAssociation_GetLocalDescription(server.get()));
        Association client = Connecting(id, answer);
        // Records the log for the failure message of the connect below.
        kyt_test::FacadeCapture capture;
        ASSERT_EQ(VynAssociation_Connect(client.get(), 5000, &cancel.handle), 1)
            << answer << ::testing::PrintToString(capture.Lines()) << services_.Log();
        ASSERT_TRUE(client->selected);
        EXPECT_EQ(VynTransport_Name(client->selected->transport), std::string(c.transport));
        EXPECT_EQ(client->selected->kind, VynCandidateKind::Relay);

        auto [sharer, viewer] = Take(server.get(), client.get());
        ASSERT_TRUE(sharer && viewer);
        EXPECT_EQ(KytBio_GetType(viewer.get()), c.viewerHeadType);
        ASSERT_TRUE(WriteAll(viewer.get(), "from the viewer"));
        // Both texts have 15 characters. Sending one each way shows that the relay joined the two
        // sides in both directions.
        EXPECT_EQ(ReadExactly(sharer.get(), 15), "from the viewer");
        ASSERT_TRUE(WriteAll(sharer.get(), "from the sharer"));
        EXPECT_EQ(ReadExactly(viewer.get(), 15), "from the sharer");
    }
}

// These transports pass the filters and appear in the answer, but neither side has a way to try
// them. The attempt ends with -1 and the candidates stay Created instead of turning Failed.
TEST_F(VynAttempt, TlsAndWsCandidatesAreOfferedButNeverTried)
{
    // Both names are listed because ws is not among the default transports; without this the
    // policy would remove that candidate. Set before either association is created.
    setenv("VYN_CANDIDATE_TRANSPORTS", "tls,ws", 1);
    RelayOffers({"tls", "ws"});
    const std::string id = NewId();
    Event cancel;
    int accepted = 0;
    Association server = Accepting(id, 300, &accepted, cancel.handle);
    EXPECT_EQ(accepted, -1) << "no usable candidate";
    EXPECT_EQ(server->candidates.size(), 2u) << "both survive the policy";
    const auto answer = nlohmann::json::parse(Text(VynAssociation_GetLocalDescription(server.get())));
    EXPECT_EQ(answer["candidates"].size(), 2u) << "still Created, so still offered";
    Association client = Connecting(id, answer.dump());
    EXPECT_EQ(VynAssociation_Connect(client.get(), 300, &cancel.handle), -1);
    // No request of either kind reached the relay, so the failures above did not come from
    // attempts that went wrong.
    EXPECT_TRUE(Arrivals("accept").empty());
    EXPECT_TRUE(Arrivals("connect").empty());
}

// --- host candidates through the sharing server's listener ----------------------------------------------------------

class VynHostAttempt : public VynAttempt {
protected:
    // The base comes first, because the sharing server needs the sockets that it starts.
    void SetUp() override
    {
        VynAttempt::SetUp();
        settings_ = KytSettings_New(0, nullptr);
        KytSettings_SetSourceHostname(settings_, "127.0.0.1");
        // Port 0 lets the system choose, so tests can run side by side. The real port becomes
        // known through the gathered hosts.
        KytSettings_SetSourcePort(settings_, 0);
        server_ = KytServer_New(settings_);
        ASSERT_NE(server_, nullptr);
        KytServer_SetUnattendedMode(server_, true); // no system host: only the listener matters here
        ASSERT_EQ(KytServer_Start(server_), 1);
    }
    // The reverse of SetUp: the server is stopped and freed before the settings it was made from,
    // and both before the base cleans up the sockets.
    void TearDown() override
    {
        if (server_) {
            KytServer_Stop(server_);
            KytServer_Free(server_);
        }
        KytSettings_Free(settings_);
        VynAttempt::TearDown();
    }
    // Asks the listener for its own addresses as a list already marked with the association's id,
    // which has to match or the association would ignore it. The text is released with free,
    // unlike the association's texts.
    std::string Hosts(const std::string& id) const
    {
        char* json = nullptr;
        EXPECT_EQ(KytServer_GatherHosts(server_, id.c_str(), &json), 1);
        std::string out = json ? json : "";
        std::free(json);
        return out;
    }

    KytSettings* settings_ = nullptr;
    KytServer* server_ = nullptr;
};

// The viewer connects to the relay and directly to the listener, and the host wins by preference.
// The direct connection reaches the server side by another path than accept's own: through the
// listener into the pending entry.
TEST_F(VynHostAttempt, ReachableHostIsPreferredAndArrivesThroughTheListenerHook)
{
    RelayOffers({"tcp"});
    const std::string id = NewId();
    Event cancel;
    int accepted = 0;
    Association server = Accepting(id, 5000, &accepted, cancel.handle, Hosts(id));
    ASSERT_EQ(accepted, 1);
    Association client = Connecting(id, Text(VynAssociation_GetLocalDescription(server.get())));
    // One host and one relay candidate; anything else would make the preference checked below
    // meaningless.
    ASSERT_EQ(client->candidates.size(), 2u);
    ASSERT_EQ(VynAssociation_Connect(client.get(), 5000, &cancel.handle), 1);
    ASSERT_TRUE(client->selected);
    EXPECT_EQ(client->selected->kind, VynCandidateKind::Host);
    // Adds 1 for each comparison that holds. If only the host had connected, it would have won
    // without any preference at work.
    size_t connected = 0;
    for (const auto& [cid, candidate] : client->candidates)
        connected += candidate.state == VynCandidateState::Connected;
    EXPECT_EQ(connected, 2u) << "the relay candidate connected too, and lost on preference";

    // The listener's hand-over stored the incoming host connection in the pending entry; selecting merges it.
    auto [sharer, viewer] = Take(server.get(), client.get());
    ASSERT_TRUE(sharer && viewer);
    // The merge during Take brought this state about; accept itself did not wait for the host
    // connection.
    EXPECT_EQ(server->candidates.find(client->selected->id)->state, VynCandidateState::Accepted);
    ASSERT_TRUE(WriteAll(viewer.get(), "direct"));
    EXPECT_EQ(ReadExactly(sharer.get(), 6), "direct");
}

// The same setting as above with one variable changed, so the missing host is due to the policy
// alone.
TEST_F(VynHostAttempt, RelayPolicyLeavesTheHostAside)
{
    RelayOffers({"tcp"});
    // Each association reads the policy when it is created, so this covers both the accepting and
    // the connecting side.
    setenv("VYN_TRANSPORT_POLICY", "relay", 1);
    const std::string id = NewId();
    Event cancel;
    int accepted = 0;
    Association server = Accepting(id, 5000, &accepted, cancel.handle, Hosts(id));
    ASSERT_EQ(accepted, 1);
    EXPECT_EQ(server->candidates.size(), 1u) << "the host candidate is removed on the accepting side too";
    Association client = Connecting(id, Text(VynAssociation_GetLocalDescription(server.get())));
    ASSERT_EQ(VynAssociation_Connect(client.get(), 5000, &cancel.handle), 1);
    EXPECT_EQ(client->selected->kind, VynCandidateKind::Relay);
}

// --- dead, stalling and failing candidates; cancel --------------------------------------------------------------------

TEST_F(VynAttempt, DeadRelayAndStallingCandidateLoseToTheLiveRelay)
{
    RelayOffers({"tcp"});
    const std::string id = NewId();
    Association server(VynAssociation_New(1));
    ASSERT_TRUE(VynAssociation_SetId(server.get(), id.c_str()));
    // The final slash is deliberate. The request must not contain a double slash, which is why the
    // expected log line below is built without it.
    const std::string dead = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
    // The result is 1 for a list of two servers, since it reports that the list was taken and not
    // how many URLs it has.
    ASSERT_EQ(VynAssociation_AddRelayServers(server.get(), Servers(id, {dead, RelayBase()}).c_str()), 1);
    {
        kyt_test::FacadeCapture capture;
        // One candidate, from the live relay; the dead one adds none and does not stop the
        // gathering.
        EXPECT_EQ(VynAssociation_GatherRelayCandidates(server.get()), 1);
        const auto lines = capture.Lines();
        // Just the beginning of the line is compared, because the rest is an error text that may
        // differ between systems.
        const std::string prefix = "[level 4] vyn::association: gather_relay_candidates for " +
                                   dead.substr(0, dead.size() - 1) + "/vyn/association/" + id + "/candidates: ";
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }))
            << ::testing::PrintToString(lines);
    }
    Event cancel;
    ASSERT_EQ(VynAssociation_Accept(server.get(), 5000, &cancel.handle), 1);

    // The answer plus a candidate that takes the connection and never answers, first in the map.
    SilentListener silent;
    // The stalled candidate is added to the text after accept, so the server side knows nothing of
    // it and just the viewer has to deal with it.
    auto answer = nlohmann::json::parse(Text(VynAssociation_GetLocalDescription(server.get())));
    const std::string stalled = NewId();
    // It goes in front, so a viewer that worked through its candidates one after the other would
    // be held up before reaching the good one.
    answer["candidates"].insert(answer["candidates"].begin(),
                                nlohmann::json::object({{"id", stalled},
                                                        {"url", "tcp://127.0.0.1:" + std::to_string(silent.port()) +
                                                                    "?ctype=relay"}}));
    Association client = Connecting(id, answer.dump());
    kyt_test::FacadeCapture capture;
    const auto start = std::chrono::steady_clock::now();
    // The time-out is 20 seconds and the bound below 10, so waiting for the stalled candidate to
    // time out would fail the test.
    ASSERT_EQ(VynAssociation_Connect(client.get(), 20000, &cancel.handle), 1);
    // Ends a grace period after the live relay answered, long before the stalled candidate's time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // Cancelled and not Failed: the attempt gave it up because another had won, not because of an
    // error of its own.
    EXPECT_EQ(client->candidates.find(*vaz::Uuid::parse(stalled))->state, VynCandidateState::Cancelled);
    EXPECT_FALSE(client->selected->id == *vaz::Uuid::parse(stalled));
    const auto lines = capture.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[level 4] vyn::association: candidate connected, waiting 250ms for further candidates..."),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[level 4] vyn::association: candidate " + stalled + " tcp://127.0.0.1:" +
                            std::to_string(silent.port()) + "?ctype=relay Cancelled"),
              lines.end())
        << ::testing::PrintToString(lines);
}

// Checks that whatever way a candidate goes wrong, the attempt returns -1 and marks it Failed,
// first on the accepting and then on the connecting side.
TEST_F(VynAttempt, EveryCandidateFailing)
{
    // Relays that refuse, flood, answer another status or another version: each ends its own candidate only.
    // (A WebSocket candidate has no reply frame: its flood comes after the handshake, and it carries no version.)
    const struct {
        nlohmann::json fault;
        std::vector<std::string> transports;
    } cases[] = {
        {{{"refuse", true}}, {"tcp", "wss"}},
        {{{"status", 502}}, {"tcp", "wss"}},
        {{{"flood", true}}, {"tcp"}},
        {{{"reply_version", 3}}, {"tcp"}},
    };
    // One id serves all rows. Each association is freed at the end of its row, which clears its
    // pending entry before the id is used again.
    const std::string id = NewId();
    Event cancel;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault.dump());
        // The restart comes before the faults. They affect the candidates but not the gathering,
        // as Accepting still expects to get at least one.
        RelayOffers(c.transports);
        Faults(c.fault);
        int accepted = 0;
        Association server = Accepting(id, 1000, &accepted, cancel.handle);
        EXPECT_EQ(accepted, -1);
        for (const auto& [cid, candidate] : server->candidates)
            EXPECT_EQ(candidate.state, VynCandidateState::Failed);
        // The search is for the key itself: once every candidate has failed, the description has
        // no list at all.
        EXPECT_EQ(Text(VynAssociation_GetLocalDescription(server.get())).find("candidates"), std::string::npos)
            << "failed candidates are not offered";
        // Removes the faults so that they do not add up with those of the next row.
        services_.Control("DELETE", "/relay/faults");
    }

    // A viewer offered candidates nobody serves.
    Association client = Connecting(
        id, nlohmann::json{{"id", id},
                           {"role", "server"},
                           {"version", 2},
                           {"candidates",
                            {{{"id", NewId()}, {"url", "tcp://127.0.0.1:" + std::to_string(ClosedPort())}},
                             {{"id", NewId()}, {"url", "tcp://127.0.0.1:" + std::to_string(ClosedPort()) + "?ctype=relay"}}}}}
                .dump());
    EXPECT_EQ(VynAssociation_Connect(client.get(), 2000, &cancel.handle), -1);
    EXPECT_FALSE(client->selected);
    for (const auto& [cid, candidate] : client->candidates)
        EXPECT_EQ(candidate.state, VynCandidateState::Failed);
    EXPECT_EQ(VynAssociation_TakeSelectedBio(client.get()), nullptr);
}

// One event has to end all jobs of an attempt, including those waiting for an answer that does not
// come.
TEST_F(VynAttempt, CancelEndsEveryJob)
{
    // Two candidates, so that two jobs are running when the event is set.
    RelayOffers({"tcp", "tcp"});
    Faults({{"stall", true}});
    const std::string id = NewId();
    Event cancel;
    // Built by hand without accept, which would hang on the stalling relay as well. What the test
    // needs is a description with both candidates in it.
    Association server(VynAssociation_New(1));
    ASSERT_TRUE(VynAssociation_SetId(server.get(), id.c_str()));
    ASSERT_EQ(VynAssociation_AddRelayServers(server.get(), Servers(id, {RelayBase()}).c_str()), 1);
    ASSERT_EQ(VynAssociation_GatherRelayCandidates(server.get()), 2);
        // The server side never accepted (the relay stalls); the viewer tries the same candidates.
    for (auto& [cid, candidate] : server->candidates)
        candidate.state = VynCandidateState::Created;
    Association client = Connecting(id, Text(VynAssociation_GetLocalDescription(server.get())));
    ASSERT_EQ(client->candidates.size(), 2u);

    // Written by the thread and read after join, which orders the two, so a plain int is enough.
    int result = 0;
    // With a time-out of 60 seconds, an early end can be put down to the event.
    std::thread connecting([&] { result = VynAssociation_Connect(client.get(), 60000, &cancel.handle); });
    // Both requests reached the relay, which holds them without an answer.
    ASSERT_TRUE(kyt_test::WaitUntil([&] { return Arrivals("connect").size() == 2; }, 10s))
        << services_.Control("GET", "/relay/arrivals").body;
    // Set once both requests are known to have arrived; set earlier, it could end the jobs before
    // they had anything to wait for.
    kyt_event_set(cancel.handle);
    connecting.join();
    // A cancelled attempt returns -1 like a failed one; the candidates' state is what tells the
    // two apart.
    EXPECT_EQ(result, -1);
    for (const auto& [cid, candidate] : client->candidates)
        EXPECT_EQ(candidate.state, VynCandidateState::Cancelled);
}

// --- version 1 ------------------------------------------------------------------------------------------------------

TEST_F(VynAttempt, VersionOneTriesOnlyTheFirstCandidate)
{
    Event cancel;
    const std::string id = NewId();
    {
        Association empty(VynAssociation_New(0));
        VynAssociation_SetVersion(empty.get(), 1);
        // The time-out is long on purpose. Without a candidate there is nothing to wait for, and a
        // call that waited anyway would be noticed.
        EXPECT_EQ(VynAssociation_Connect(empty.get(), 60000, &cancel.handle), -1) << "no candidate: fails at once";
    }
    RelayOffers({"tcp", "tcp"});
    Association server(VynAssociation_New(1));
    ASSERT_TRUE(VynAssociation_SetId(server.get(), id.c_str()));
    // The version has to be set before accept, which chooses its way of working by it.
    VynAssociation_SetVersion(server.get(), 1);
    ASSERT_EQ(VynAssociation_AddRelayServers(server.get(), Servers(id, {RelayBase()}).c_str()), 1);
    ASSERT_EQ(VynAssociation_GatherRelayCandidates(server.get()), 2);
    const size_t pendingBefore = VynPending_Count();
    ASSERT_EQ(VynAssociation_Accept(server.get(), 5000, &cancel.handle), 1);
    EXPECT_EQ(VynPending_Count(), pendingBefore) << "version 1 makes no pending entry";
    ASSERT_TRUE(server->selected) << "the accepted candidate is the selected one";
    // The map keeps the order in which candidates were added, so begin is the first one gathered.
    EXPECT_TRUE(server->selected->id == server->candidates.begin()->first);
    EXPECT_EQ((++server->candidates.begin())->second.state, VynCandidateState::Created) << "the second is never tried";
    const auto accepts = Arrivals("accept");
    // The relay's own record agrees with the states: one request for two candidates, and it
    // carried version 1.
    ASSERT_EQ(accepts.size(), 1u);
    EXPECT_EQ(accepts[0]["version"], 1);
}

// --- many at once ---------------------------------------------------------------------------------------------------

TEST_F(VynAttempt, FiftyAssociationsAtOnce)
{
    RelayOffers({"tcp"});
    const size_t before = VynPending_Count();
    constexpr int kCount = 50;
    // Counts the pairs whose data arrived intact. A thread that gives up simply returns, so any
    // failure shows as a number below 50 after the joins.
    std::atomic<int> met{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kCount; ++i) {
        threads.emplace_back([&] {
            const std::string id = NewId();
            Event cancel;
            int accepted = 0;
            Association server = Accepting(id, 10000, &accepted, cancel.handle);
            if (accepted != 1)
                return;
            Association client = Connecting(id, Text(VynAssociation_GetLocalDescription(server.get())));
            // Returning early is enough to clean up: the unique pointers free both associations,
            // and with them the pending entry.
            if (VynAssociation_Connect(client.get(), 10000, &cancel.handle) != 1)
                return;
            // The association's own id is the data, so a chain joined to the wrong partner would
            // deliver a different text and not be counted.
            auto [sharer, viewer] = Take(server.get(), client.get());
            if (!sharer || !viewer || !WriteAll(viewer.get(), id))
                return;
            if (ReadExactly(sharer.get(), id.size()) == id)
                ++met;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(met.load(), kCount);
    EXPECT_EQ(VynPending_Count(), before) << "every association took its entry out";
}

// --- the session's own TLS over the selected chain -----------------------------------------------------------------

struct TransportDeleter {
    void operator()(KytTransport* t) const { KytTransport_Free(t); }
};
using Transport = std::unique_ptr<KytTransport, TransportDeleter>;
struct CertDeleter {
    void operator()(KytCert* c) const { KytCert_Free(c); }
};
using Cert = std::unique_ptr<KytCert, CertDeleter>;

// The viewer's check of the sharer's certificate: against the CA the test trusts (user), for the expected name.
std::atomic<int> g_verifyCalls{0};
// Returns 1 to accept the certificate and -1 to refuse it; KytCert_Verify reports success as 0. It
// counts before it judges, so a refused certificate is counted too and the test can tell a refusal
// from a check that never ran.
int CheckSharer(void* user, KytCert* peer, const char* serverName, const char*, uint32_t*, void*)
{
    ++g_verifyCalls;
    return peer && KytCert_Verify(peer, static_cast<const KytCert*>(user), nullptr, serverName) == 0 ? 1 : -1;
}

// Wraps both ends of a selected chain in TLS and runs a session through the relay. The rows with a
// wrong name show that the viewer decides by the certificate, and the search at the relay shows
// what it could read.
TEST_F(VynAttempt, SessionTlsRunsEndToEndOverEverySelectedChain)
{
    // The server's certificate and key lie beside the CA file, so the folder is cut from its path
    // at the last slash.
    const std::string folder = services_.caPath().substr(0, services_.caPath().rfind('/'));
    const Cert sharerCertificate(
        KytCert_Load((folder + "/server.pem").c_str(), (folder + "/server.key").c_str(), nullptr));
    const Cert trustedCaCertificate(KytCert_LoadPemData(services_.caPem().c_str()));
    // Plain pointers for handing on. The Cert objects above own both certificates and live until
    // the test ends, past every use in the loop.
    KytCert* sharerCert = sharerCertificate.get();
    KytCert* trustedCa = trustedCaCertificate.get();
    ASSERT_NE(sharerCert, nullptr);
    ASSERT_NE(trustedCa, nullptr);
    const struct {
        const char* transport;
        const char* serverName; // the name the viewer expects the sharer's certificate to carry
        // The certificate is the same in all rows. For the untrusted ones it is just the expected
        // name that does not fit.
        bool trusted;
    } cases[] = {
        {"tcp", "localhost", true},
        {"wss", "localhost", true},
        {"tcp", "someone-else.example", false},
        {"wss", "someone-else.example", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.transport) + " " + c.serverName);
        RelayOffers({c.transport});
        const std::string id = NewId();
        Event cancel;
        int accepted = 0;
        Association server = Accepting(id, 5000, &accepted, cancel.handle);
        ASSERT_EQ(accepted, 1);
        Association client = Connecting(id, Text(VynAssociation_GetLocalDescription(server.get())));
        ASSERT_EQ(VynAssociation_Connect(client.get(), 5000, &cancel.handle), 1);
        auto [sharerChain, viewerChain] = Take(server.get(), client.get());
        ASSERT_TRUE(sharerChain && viewerChain);

        // The two sides differ: the viewer gets a name and a check, the sharer a certificate to
        // show.
        VynSessionTlsOptions viewerTls;
        viewerTls.serverName = c.serverName;
        viewerTls.verify = CheckSharer;
        viewerTls.verifyUser = trustedCa;
        VynSessionTlsOptions sharerTls;
        sharerTls.cert = sharerCert;
        KytBio* viewerHead = VynSessionTls_Wrap(viewerChain.get(), viewerTls);
        ASSERT_NE(viewerHead, nullptr);
        // Given up after the wrap succeeded. Until then the unique pointer still owns the chain,
        // so a failed wrap leaves it to be freed in the normal way.
        viewerChain.release();
        KytBio* sharerHead = VynSessionTls_Wrap(sharerChain.get(), sharerTls);
        ASSERT_NE(sharerHead, nullptr);
        sharerChain.release();

        Transport viewer(KytTransport_New(KYT_TRANSPORT_FLAG_CHAIN));
        Transport sharer(KytTransport_New(KYT_TRANSPORT_FLAG_CHAIN));
        ASSERT_TRUE(viewer && sharer);
        // The transport holds the head from here on, and nothing in the test frees it directly.
        KytTransport_BioAccept(viewer.get(), viewerHead);
        KytTransport_BioAccept(sharer.get(), sharerHead);
        g_verifyCalls = 0;
        int accept = 0;
        // The two handshakes wait for each other, so one has to run on its own thread; called one
        // after the other, the first would run into its time-out.
        std::thread sharerSide([&] { accept = KytTransport_TlsAccept(sharer.get(), 5000, cancel.handle); });
        const int connect = KytTransport_TlsConnect(viewer.get(), 5000, cancel.handle);
        // After a refusal the sharer may still be waiting for the viewer. Closing the connection
        // before the join spares the five seconds.
        if (connect != 1)
            KytTransport_Disconnect(viewer.get()); // the sharer's handshake ends with the connection
        sharerSide.join();
        EXPECT_EQ(g_verifyCalls.load(), 1) << "the viewer checks the sharer's certificate";
        // After a refusal just the viewer's result is judged, since it is the side that checks the
        // name, and no data is sent.
        if (!c.trusted) {
            EXPECT_NE(connect, 1) << "a certificate for another name is refused";
            continue;
        }
        ASSERT_EQ(connect, 1);
        ASSERT_EQ(accept, 1);
        // Contains the id, so the search cannot hit a text from an earlier row.
        const std::string marker = "session-marker-" + id;
        ASSERT_EQ(KytTransport_Send(viewer.get(), marker.data(), static_cast<uint32_t>(marker.size())),
                  static_cast<int>(marker.size()));
        // Waits for the complete marker before looking at it, as it may arrive in pieces.
        ASSERT_EQ(KytTransport_WaitData(sharer.get(), marker.size(), 5000), 1);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(KytTransport_ViewData(sharer.get(), marker.size())),
                              marker.size()),
                  marker);
        EXPECT_FALSE(RelaySaw(marker)) << "the relay forwarded only ciphertext";
    }

    // The search itself finds what passes in clear.
    RelayOffers({"tcp"});
    // A second pair without TLS. If the relay's search did not work, the checks in the loop would
    // pass for the wrong reason, and this part would fail.
    const std::string id = NewId();
    Event cancel;
    int accepted = 0;
    Association server = Accepting(id, 5000, &accepted, cancel.handle);
    ASSERT_EQ(accepted, 1);
    Association client = Connecting(id, Text(VynAssociation_GetLocalDescription(server.get())));
    ASSERT_EQ(VynAssociation_Connect(client.get(), 5000, &cancel.handle), 1);
    auto [sharer, viewer] = Take(server.get(), client.get());
    ASSERT_TRUE(WriteAll(viewer.get(), "clear-marker-" + id));
    // "clear-marker-" has 13 characters, followed by the id.
    EXPECT_EQ(ReadExactly(sharer.get(), 13 + id.size()), "clear-marker-" + id);
    // Asked repeatedly, because the sharer may have the data before the relay can report having
    // seen it.
    EXPECT_TRUE(kyt_test::WaitUntil([&] { return RelaySaw("clear-marker-" + id); }, 5s));
}

// --- the pool -------------------------------------------------------------------------------------------------------

TEST(VynPool, RunsEveryJobOnAtMostTheGivenThreadsAndJoins)
{
    for (const size_t threads : {size_t{1}, size_t{3}, size_t{8}}) {
        SCOPED_TRACE(threads);
        std::atomic<int> running{0};
        std::atomic<int> peak{0};
        std::atomic<int> done{0};
        std::vector<std::function<void()>> jobs;
        for (int i = 0; i < 8; ++i)
            jobs.emplace_back([&] {
                // The number of jobs running at this moment, this one included.
                const int now = ++running;
                int seen = peak.load();
                // Raises the peak to now unless it is already as high. When another job changes it
                // first, the exchange fails and loads the new value into seen: with now at 3 and a
                // peak that went from 2 to 4, the loop ends and 4 stays.
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                // Keeps each job alive long enough to overlap with others; jobs that ended at once
                // would hide a pool with too many threads.
                std::this_thread::sleep_for(5ms);
                --running;
                ++done;
            });
        // The jobs refer to the counters of this round by reference, so the call must not return
        // before the last one has finished.
        VynPool_Run(threads, std::move(jobs));
        EXPECT_EQ(done.load(), 8) << "every job ended before the call returned";
        // An upper bound and not an equality, because the system may start fewer jobs at the same
        // time than there are threads.
        EXPECT_LE(peak.load(), static_cast<int>(threads));
    }
}

} // namespace
