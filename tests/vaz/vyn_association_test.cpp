// The relay association without the network: candidate URLs, the environment settings, descriptions, the inputs
// of the entry points, the transport policy, the selection preference, the pending map and taking the chain.
#include "core/vaz/vyn/vyn_association.h"

#include "rtc/bio.h"
#include "support/facade_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Ids are kept as text because the JSON lists and the entry points take text; U() converts one
// where a map key or a Uuid comparison is needed. NewAssociation gives an association the first id
// unless told otherwise, and the tables use the second as the id of a foreign association.
const char* const kAssociation = "6f9619ff-8b86-4d01-b42d-00c04fc964ff";
const char* const kOther = "11111111-2222-4333-8444-555555555555";
const char* const kCandA = "aaaaaaaa-0000-4000-8000-000000000001";
const char* const kCandB = "aaaaaaaa-0000-4000-8000-000000000002";
const char* const kCandC = "aaaaaaaa-0000-4000-8000-000000000003";

// The parse result is dereferenced without a check, so pass only texts that are known to parse.
// Tests of unreadable ids go through VynAssociation_SetId instead.
vaz::Uuid U(const char* text) { return *vaz::Uuid::parse(text); }

// Sets (or removes, with nullptr) an environment variable for one scope.
class EnvVar {
public:
    // The name is kept as a pointer, not copied, so it has to outlive the object; the tests pass
    // literals.
    EnvVar(const char* name, const char* value) : name_(name)
    {
        // The old value is copied at once, because the pointer getenv returns may become invalid
        // with the setenv or unsetenv that follows.
        if (const char* old = std::getenv(name))
            old_ = old;
        // Null and "" are different requests: null removes the variable, "" leaves it set but
        // empty. The transports table depends on this, since unset gives three default transports
        // and empty gives none.
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Puts back the state found by the constructor. A variable that did not exist is removed again
    // rather than set to "", because an empty value has its own meaning for some settings.
    ~EnvVar()
    {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    // Without a value when the variable was not set before, which the destructor must tell apart
    // from a variable that was set to "".
    std::optional<std::string> old_;
};

// Frees through the entry point rather than with delete, so that the end of a test runs the same
// clean-up as a caller's free: connections still held are freed and the pending entry is taken
// out. The tests that count freed layers and pending entries depend on it.
struct AssociationDeleter {
    void operator()(VynAssociation* a) const { VynAssociation_Free(a); }
};
using Association = std::unique_ptr<VynAssociation, AssociationDeleter>;

// Creates an association and gives it a known id, so that texts built from the constants above
// match it. The environment is read during creation, so an EnvVar has to be in place before this
// call. Roles are 0 for client, 1 for server and 2 for relay; a refused role comes back as an
// empty pointer.
Association NewAssociation(uint32_t role, const char* id = kAssociation)
{
    Association a(VynAssociation_New(role));
    // EXPECT, because ASSERT returns without a value and cannot be used in a function that returns
    // one.
    if (a)
        EXPECT_TRUE(VynAssociation_SetId(a.get(), id));
    return a;
}

// Takes over a text returned by the association: copies it, then hands the original to the
// matching free function, so call it once for each returned pointer. Null becomes "", so a test
// that must tell "no text" from an empty text compares the raw pointer instead.
std::string Text(char* text)
{
    std::string out = text ? text : "";
    VynAssociation_FreeText(text);
    return out;
}

std::string CandidateList(const char* id, const std::vector<std::pair<const char*, std::string>>& entries)
{
    // The explicit array keeps "candidates" a JSON array when there are no entries; left to
    // push_back, the key would not exist at all for an empty list.
    nlohmann::json list{{"id", id}, {"candidates", nlohmann::json::array()}};
    for (const auto& [cid, url] : entries)
        list["candidates"].push_back({{"id", cid}, {"url", url}});
    return list.dump();
}

// A chain of one layer that does nothing; counts how many were freed.
int g_freedLayers = 0;
// Runs once for each mock layer that is freed. The count is a global because the callback gets
// nothing but the bio, so a test that reads it sets it to 0 first.
int MockUninit(KytBio*)
{
    ++g_freedLayers;
    return 1;
}
// Uninit is the one callback given, so a mock layer can be created, asked for its type and freed,
// but it cannot carry data.
const KytBioDef kMockDef = {KYT_BIO_TYPE_MOCK, 0, "Mock", nullptr, MockUninit, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
// The connection owns its one-layer chain. Dropping the connection frees the layer and adds 1 to
// g_freedLayers, unless the chain was taken out before.
VynConnection MockConnection()
{
    VynConnection connection;
    connection.bio.reset(KytBio_New(&kMockDef));
    return connection;
}

// --- candidate URLs -------------------------------------------------------------------------------------------------

struct UrlCase {
    const char* text;
    // False for a text that must be refused; the fields after it are then placeholders that are
    // not compared.
    bool reads;
    VynTransport transport;
    VynCandidateKind kind;
    const char* urlText; // the candidate URL text of a candidate of the URL's own kind
};

// Reads each text, then checks the transport, the kind and the text written back. A text without a
// scheme reads as tcp, and a missing or unknown ctype as host. The values of ctype ignore case
// although the key does not: "ctype=RELAY" is a relay, "CTYPE=relay" is a host.
TEST(VynUrl, CandidateTextsTable)
{
    const UrlCase cases[] = {
        {"10.0.0.5:4489", true, VynTransport::Tcp, VynCandidateKind::Host, "tcp://10.0.0.5:4489?ctype=host"},
        {"wss://10.0.0.9?ctype=Relay", true, VynTransport::Wss, VynCandidateKind::Relay, "wss://10.0.0.9?ctype=relay"},
        {"wss://10.0.0.9:443?ctype=relay", true, VynTransport::Wss, VynCandidateKind::Relay,
         "wss://10.0.0.9?ctype=relay"},
        {"ws://relay.example:80/x?ctype=relay", true, VynTransport::Ws, VynCandidateKind::Relay,
         "ws://relay.example?ctype=relay"},
        {"ws://relay.example:8080", true, VynTransport::Ws, VynCandidateKind::Host, "ws://relay.example:8080?ctype=host"},
        {"TLS://h:443?ctype=relay", true, VynTransport::Tls, VynCandidateKind::Relay, "tls://h:443?ctype=relay"},
        {"tcp://h", true, VynTransport::Tcp, VynCandidateKind::Host, "tcp://h?ctype=host"},
        {"tcp://[::1]:5000?ctype=relay", true, VynTransport::Tcp, VynCandidateKind::Relay,
         "tcp://[::1]:5000?ctype=relay"},
        // the last value of a repeated key counts; the key is case-sensitive; no percent-decoding
        {"tcp://h:1?ctype=relay&ctype=host", true, VynTransport::Tcp, VynCandidateKind::Host, "tcp://h:1?ctype=host"},
        {"tcp://h:1?ctype=host&ctype=RELAY", true, VynTransport::Tcp, VynCandidateKind::Relay,
         "tcp://h:1?ctype=relay"},
        {"tcp://h:1?CTYPE=relay", true, VynTransport::Tcp, VynCandidateKind::Host, "tcp://h:1?ctype=host"},
        {"tcp://h:1?ctype=rel%61y", true, VynTransport::Tcp, VynCandidateKind::Host, "tcp://h:1?ctype=host"},
        {"udp://10.0.0.1:5000", false, {}, {}, ""},
        {"http://10.0.0.1", false, {}, {}, ""},
        {"tcp://", false, {}, {}, ""},
        {"tcp://:4489", false, {}, {}, ""},
        {"tcp://h:65536", false, {}, {}, ""},
        {"tcp://h:12a", false, {}, {}, ""},
        {"tcp://bad host:1", false, {}, {}, ""},
        {"tcp://[zz]:1", false, {}, {}, ""},
        {"", false, {}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = VynUrl_Parse(c.text);
        // ASSERT, because the code below dereferences the URL or trusts its absence; a mismatch
        // ends the table here.
        ASSERT_EQ(url.has_value(), c.reads);
        if (!url)
            continue;
        EXPECT_EQ(VynTransport_FromScheme(url->scheme), c.transport);
        EXPECT_EQ(VynUrl_KindFromQuery(*url), c.kind);
        // The kind comes from the table, not from the parsed query, so the written ctype shows
        // what VynCandidate_UrlText makes of the kind field. For "ctype=rel%61y" the URL still
        // holds the odd query, yet the text ends in "ctype=host".
        VynCandidate candidate;
        candidate.url = *url;
        candidate.kind = c.kind;
        EXPECT_EQ(VynCandidate_UrlText(candidate), c.urlText);
    }
}

TEST(VynUrl, DefaultPortsAreDialledButNotWritten)
{
    EXPECT_EQ(VynUrl_EffectivePort(*VynUrl_Parse("wss://h")), 443);
    EXPECT_EQ(VynUrl_EffectivePort(*VynUrl_Parse("ws://h:80")), 80);
    EXPECT_EQ(VynUrl_EffectivePort(*VynUrl_Parse("tls://h:443")), 443);
    EXPECT_EQ(VynUrl_ToString(*VynUrl_Parse("wss://H.Example:443/p?q=1")), "wss://h.example/p?q=1");
    EXPECT_EQ(VynUrl_ToString(*VynUrl_Parse("tcp://[::1]:7")), "tcp://[::1]:7/");
}

// --- environment ----------------------------------------------------------------------------------------------------

TEST(VynEnvironment, CandidateTransportsTable)
{
    using T = VynTransport;
    const struct {
        // Null means that the variable is not set at all.
        const char* value;
        // Order and duplicates are part of the expectation: "wss,wss,tls" keeps both wss entries.
        // Names are trimmed and matched without case, and unknown names are dropped. A list
        // holding just unknown names therefore ends up empty and does not fall back to the
        // defaults, which apply to an unset or undecodable value.
        std::vector<VynTransport> expected;
    } cases[] = {
        {nullptr, {T::Tcp, T::Wss, T::Tls}},
        {" TCP , ws,carrier-pigeon", {T::Tcp, T::Ws}},
        {"carrier-pigeon", {}},
        {"", {}},
        {"wss,wss,tls", {T::Wss, T::Wss, T::Tls}},
        {"\xff\xfe", {T::Tcp, T::Wss, T::Tls}}, // not valid Unicode: as unset
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // Each row is checked twice, first on the reader alone and then through the environment,
        // which proves that a new association takes its list from the variable.
        EXPECT_EQ(VynCandidateTransports_FromText(c.value), c.expected);
        EnvVar env("VYN_CANDIDATE_TRANSPORTS", c.value);
        Association a = NewAssociation(0);
        EXPECT_EQ(a->candidate_transports, c.expected);
    }
}

// Values are matched without case but, unlike the transport names, without trimming: " relay" is
// unknown and gives All. Any value the reader does not know gives All too, so a misspelt setting
// restricts nothing.
TEST(VynEnvironment, TransportPolicyTable)
{
    const struct {
        const char* value;
        VynTransportPolicy expected;
    } cases[] = {
        {nullptr, VynTransportPolicy::All},       {"Relay", VynTransportPolicy::Relay},
        {"DIRECT", VynTransportPolicy::Direct},   {"all", VynTransportPolicy::All},
        {"none", VynTransportPolicy::All},        {" relay", VynTransportPolicy::All},
        {"\xc3\x28", VynTransportPolicy::All},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // Set before the association is created, since the policy is expected in the new object
        // without a further call.
        EnvVar env("VYN_TRANSPORT_POLICY", c.value);
        Association a = NewAssociation(1);
        EXPECT_EQ(a->policy, c.expected);
    }
}

// Both blocks ask the same function and get different answers, so the variable is read on each
// call and not remembered from the first.
TEST(VynEnvironment, GatherHostsDefaultsToTrue)
{
    {
        EnvVar env("VYN_GATHER_HOSTS", nullptr);
        EXPECT_TRUE(VynGatherHosts_FromEnvironment());
    }
    {
        EnvVar env("VYN_GATHER_HOSTS", "0");
        EXPECT_FALSE(VynGatherHosts_FromEnvironment());
    }
}

// --- creation and entry-point inputs --------------------------------------------------------------------------------

TEST(VynAssociationEntry, CreationAndIds)
{
    // The roles end at 2, so 3 yields no association.
    EXPECT_EQ(VynAssociation_New(3), nullptr);
    Association a(VynAssociation_New(2));
    ASSERT_TRUE(a);
    // The values an association has without any setter call. The description tests rely on version
    // 2 being the default.
    EXPECT_EQ(a->version, 2u);
    EXPECT_EQ(a->option, 0);
    EXPECT_EQ(a->role, VynRole::Relay);
    Association b(VynAssociation_New(2));
    EXPECT_FALSE(a->id == b->id) << "each association gets a random id";

    // A copy of the random id, to show that a refused text leaves the old id in place instead of
    // clearing it.
    const vaz::Uuid before = a->id;
    EXPECT_FALSE(VynAssociation_SetId(a.get(), "not-a-uuid"));
    EXPECT_FALSE(VynAssociation_SetId(a.get(), "{6f9619ff-8b86-4d01-b42d-00c04fc964ff}"));
    EXPECT_FALSE(VynAssociation_SetId(a.get(), "\xff"));
    EXPECT_TRUE(a->id == before);
    // The form without hyphens and in upper case is accepted, while the same id in braces was
    // refused above.
    EXPECT_TRUE(VynAssociation_SetId(a.get(), "6F9619FF8B864D01B42D00C04FC964FF"));
    EXPECT_TRUE(a->id == U(kAssociation));
}

// The two entry points count differently. For servers 1 means that the list was taken, however
// many URLs it has; for hosts the result is the number of candidates added, so three entries with
// one udp URL give 2. Both return 0 for a foreign id or broken JSON and -1 for bytes that are not
// UTF-8.
TEST(VynAssociationEntry, AddingServersAndHostsTable)
{
    const struct {
        const char* what;
        bool hosts; // else relay servers
        std::string text;
        int expected;
    } cases[] = {
        {"servers", false, R"({"id":")" + std::string(kAssociation) + R"(","relays":[{"url":"https://r1/"}]})", 1},
        {"servers of another id", false, R"({"id":")" + std::string(kOther) + R"(","relays":[]})", 0},
        {"servers no JSON", false, "{", 0},
        {"servers not UTF-8", false, "\xff", -1},
        {"hosts", true, CandidateList(kAssociation, {{kCandA, "tcp://10.0.0.5:4489"}, {kCandB, "udp://x:1"},
                                                     {kCandC, "wss://r?ctype=relay"}}), 2},
        {"hosts of another id", true, CandidateList(kOther, {{kCandA, "tcp://10.0.0.5:4489"}}), 0},
        {"hosts no JSON", true, "[", 0},
        {"hosts not UTF-8", true, "\xc3", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new association for each row, so that candidates or servers from an earlier row cannot
        // hide a failure.
        Association a = NewAssociation(1);
        const int result = c.hosts ? VynAssociation_AddHostCandidates(a.get(), c.text.c_str())
                                   : VynAssociation_AddRelayServers(a.get(), c.text.c_str());
        EXPECT_EQ(result, c.expected);
        if (c.hosts && c.expected > 0) {
            for (const auto& [id, candidate] : a->candidates)
                EXPECT_EQ(candidate.kind, VynCandidateKind::Host) << "host whatever the query says";
        }
        // The server's URL is kept as it was written, with its final slash.
        if (!c.hosts && c.expected > 0)
            EXPECT_EQ(a->relay_servers, std::vector<std::string>{"https://r1/"});
    }
}

// --- descriptions ---------------------------------------------------------------------------------------------------

TEST(VynDescription, OfferWithoutCandidatesAndAnswerRoundTrip)
{
    // With no candidates the description leaves the "candidates" key out. The comparison is of the
    // whole object, so an empty array in its place would fail the test.
    Association client = NewAssociation(0);
    VynAssociation_SetVersion(client.get(), 3);
    const nlohmann::json offer = nlohmann::json::parse(Text(VynAssociation_GetLocalDescription(client.get())));
    EXPECT_EQ(offer, (nlohmann::json{{"id", kAssociation}, {"role", "client"}, {"version", 3}}));

    // An offer without candidates is read without effect on the map. The server also keeps its own
    // version: its answer below says 2 although the offer said 3.
    Association server = NewAssociation(1);
    VynAssociation_SetRemoteDescription(server.get(), offer.dump().c_str());
    EXPECT_EQ(server->candidates.size(), 0u);
    // ASSERT, because the lines below dereference what find returns for these ids.
    ASSERT_EQ(VynAssociation_AddHostCandidates(
                  server.get(), CandidateList(kAssociation, {{kCandA, "tcp://10.0.0.5:4489"},
                                                             {kCandB, "wss://relay.example:443?ctype=relay"},
                                                             {kCandC, "tls://relay.example:4443"}})
                                    .c_str()),
              3);
    // Host lists make every candidate a host, so this one is turned by hand into what a successful
    // accept on a relay candidate would leave. The three candidates then cover the states Created,
    // Accepted and Failed.
    server->candidates.find(U(kCandB))->kind = VynCandidateKind::Relay;
    server->candidates.find(U(kCandB))->state = VynCandidateState::Accepted;
    server->candidates.find(U(kCandC))->state = VynCandidateState::Failed; // not offered
    const std::string answer = Text(VynAssociation_GetLocalDescription(server.get()));
    // Parsed JSON is compared, so the order of keys does not matter, but the order of the
    // candidates does. The wss URL has lost its default port 443.
    EXPECT_EQ(nlohmann::json::parse(answer),
              (nlohmann::json{{"id", kAssociation},
                              {"role", "server"},
                              {"version", 2},
                              {"candidates",
                               {{{"id", kCandA}, {"url", "tcp://10.0.0.5:4489?ctype=host"}},
                                {{"id", kCandB}, {"url", "wss://relay.example?ctype=relay"}}}}}));

    // The answer travels as plain text, as it would between two machines. What is checked next can
    // have come from nowhere else, since the client had no candidates before.
    VynAssociation_SetRemoteDescription(client.get(), answer.c_str());
    ASSERT_EQ(client->candidates.size(), 2u);
    const VynCandidate* a = client->candidates.find(U(kCandA));
    const VynCandidate* b = client->candidates.find(U(kCandB));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->kind, VynCandidateKind::Host);
    EXPECT_EQ(b->kind, VynCandidateKind::Relay);
    EXPECT_EQ(b->transport, VynTransport::Wss);
    // The state is not part of a description: the server had this candidate as Accepted, and the
    // client starts it as Created.
    EXPECT_EQ(b->state, VynCandidateState::Created);
    EXPECT_TRUE(b->association_id == U(kAssociation));
}

TEST(VynDescription, ForeignIdsUnreadableTextsAndReplacement)
{
    Association a = NewAssociation(0);
    // The role "relay" and the version 99 are deliberately unusual. The same form is read below
    // when its id matches, so neither field makes a description unacceptable.
    auto description = [](const char* id, std::vector<std::pair<const char*, std::string>> entries) {
        nlohmann::json d{{"id", id}, {"role", "relay"}, {"version", 99}, {"candidates", nlohmann::json::array()}};
        for (const auto& [cid, url] : entries)
            d["candidates"].push_back({{"id", cid}, {"url", url}});
        return d.dump();
    };
    // Three descriptions that must change nothing: a foreign id, JSON cut short, and bytes that
    // are not UTF-8. The call returns no result, so the empty map is what shows it.
    VynAssociation_SetRemoteDescription(a.get(), description(kOther, {{kCandA, "tcp://1.1.1.1:1"}}).c_str());
    VynAssociation_SetRemoteDescription(a.get(), "{\"id\":");
    VynAssociation_SetRemoteDescription(a.get(), "\xff");
    EXPECT_EQ(a->candidates.size(), 0u);

    // Calls add up; an id seen again replaces its candidate in place.
    VynAssociation_SetRemoteDescription(
        a.get(), description(kAssociation, {{kCandA, "tcp://1.1.1.1:1"}, {kCandB, "tcp://2.2.2.2:2"}}).c_str());
    VynAssociation_SetRemoteDescription(
        a.get(), description(kAssociation, {{kCandC, "tcp://3.3.3.3:3"}, {kCandA, "wss://4.4.4.4?ctype=relay"}})
                     .c_str());
    std::vector<std::string> order;
    for (const auto& [id, candidate] : a->candidates)
        order.push_back(id.to_string() + " " + VynCandidate_UrlText(candidate));
    // The first candidate has its new URL and its new kind but keeps the first place. Removing it
    // and adding it again would have put it last, after the other two.
    EXPECT_EQ(order, (std::vector<std::string>{std::string(kCandA) + " wss://4.4.4.4?ctype=relay",
                                               std::string(kCandB) + " tcp://2.2.2.2:2?ctype=host",
                                               std::string(kCandC) + " tcp://3.3.3.3:3?ctype=host"}));
}

// --- transport policy -----------------------------------------------------------------------------------------------

std::vector<std::string> FakeLocalAddresses() { return {"192.168.7.7", "127.0.0.1"}; }

TEST(VynPolicy, PolicyTransportsAndLocalAddressesTable)
{
    // Replaces the machine's real addresses for the whole process, so the result does not depend
    // on where the test runs. The last line of the test takes the replacement out again.
    VynLocalAddresses_SetSourceForTesting(FakeLocalAddresses);
    const char* const h1 = kCandA; // host tcp on a local address
    const char* const h2 = kCandB; // host tcp elsewhere
    const char* const r1 = kCandC; // relay wss on a local address
    const char* const t1 = "aaaaaaaa-0000-4000-8000-000000000004"; // relay tls
    const struct {
        const char* what;
        VynTransportPolicy policy;
        std::vector<VynTransport> transports;
        // The connecting side passes true, since a host candidate on its own address would lead
        // back to itself; the accepting side passes false and keeps its own hosts.
        bool localCheck;
        std::vector<const char*> left;
    } cases[] = {
        {"all, accept", VynTransportPolicy::All, {VynTransport::Tcp, VynTransport::Wss, VynTransport::Tls}, false,
         {h1, h2, r1, t1}},
        {"all, connect drops own hosts", VynTransportPolicy::All,
         {VynTransport::Tcp, VynTransport::Wss, VynTransport::Tls}, true, {h2, r1, t1}},
        {"relay", VynTransportPolicy::Relay, {VynTransport::Tcp, VynTransport::Wss, VynTransport::Tls}, true,
         {r1, t1}},
        {"direct", VynTransportPolicy::Direct, {VynTransport::Tcp, VynTransport::Wss, VynTransport::Tls}, false,
         {h1, h2}},
        {"tcp only", VynTransportPolicy::All, {VynTransport::Tcp}, false, {h1, h2}},
        {"no transports", VynTransportPolicy::All, {}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Association a = NewAssociation(0);
        VynAssociation_SetRemoteDescription(
            a.get(), nlohmann::json{{"id", kAssociation},
                                    {"role", "server"},
                                    {"version", 2},
                                    {"candidates",
                                     {{{"id", h1}, {"url", "tcp://192.168.7.7:4489"}},
                                      {{"id", h2}, {"url", "tcp://10.9.9.9:4489"}},
                                      {{"id", r1}, {"url", "wss://127.0.0.1?ctype=relay"}},
                                      {{"id", t1}, {"url", "tls://relay:1?ctype=relay"}}}}}
                         .dump()
                         .c_str());
        // Set after creation, so the row decides and not whatever the environment gave the
        // association.
        a->policy = c.policy;
        a->candidate_transports = c.transports;
        kyt_test::FacadeCapture capture;
        a->apply_transport_policy(c.localCheck);
        std::vector<std::string> left;
        for (const auto& [id, candidate] : a->candidates)
            left.push_back(id.to_string());
        std::vector<std::string> expected(c.left.begin(), c.left.end());
        EXPECT_EQ(left, expected);
        const auto lines = capture.Lines();
        // The record gives the number that remains, not the number removed, and it is written for
        // 0 candidates as well.
        const std::string record =
            "[level 4] vyn::association: " + std::to_string(expected.size()) + " candidates after applying transport policy";
        EXPECT_NE(std::find(lines.begin(), lines.end(), record), lines.end()) << ::testing::PrintToString(lines);
    }
    // Back to the normal source, so that later tests in this process do not see the fake
    // addresses.
    VynLocalAddresses_SetSourceForTesting(nullptr);
}

// --- selection ------------------------------------------------------------------------------------------------------

TEST(VynSelection, AutomaticPreferenceTable)
{
    using S = VynCandidateState;
    using K = VynCandidateKind;
    using T = VynTransport;
    struct Entry {
        K kind;
        T transport;
        S state;
    };
    // The order is: a connected host over any transport, then a connected tcp relay, then another
    // connected relay. Position counts just between equals, where the first wins, and candidates
    // in other states are passed over.
    const struct {
        const char* what;
        std::vector<Entry> entries;
        int expected; // index, -1 for none
    } cases[] = {
        {"host after a tcp relay wins", {{K::Relay, T::Tcp, S::Connected}, {K::Host, T::Tcp, S::Connected}}, 1},
        {"tcp relay before a wss relay", {{K::Relay, T::Wss, S::Connected}, {K::Relay, T::Tcp, S::Connected}}, 1},
        {"only a wss relay", {{K::Relay, T::Wss, S::Connected}}, 0},
        {"a failed host does not count", {{K::Host, T::Tcp, S::Failed}, {K::Relay, T::Wss, S::Connected}}, 1},
        {"a host over wss beats a tcp relay", {{K::Relay, T::Tcp, S::Connected}, {K::Host, T::Wss, S::Connected}}, 1},
        {"first of equals", {{K::Host, T::Tcp, S::Connected}, {K::Host, T::Tcp, S::Connected}}, 0},
        {"nothing connected", {{K::Host, T::Tcp, S::Created}, {K::Relay, T::Tcp, S::Cancelled}}, -1},
        {"no candidates", {}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built directly on the stack, so it must not be given to VynAssociation_Free.
        VynAssociation a(U(kAssociation), VynRole::Client);
        std::vector<vaz::Uuid> ids;
        for (size_t i = 0; i < c.entries.size(); ++i) {
            VynCandidate candidate;
            // The ids are random, so the ids vector is what links a row's index to its candidate.
            KytGuid_Generate(&candidate.id.guid);
            candidate.kind = c.entries[i].kind;
            candidate.transport = c.entries[i].transport;
            candidate.state = c.entries[i].state;
            // Scheme and transport are set to agree, as they would after reading a URL, and the
            // host number tells the entries apart in a failure.
            candidate.url.scheme = VynTransport_Name(candidate.transport);
            candidate.url.host = "h" + std::to_string(i);
            ids.push_back(candidate.id);
            a.candidates.insert(candidate.id, candidate);
        }
        const bool chosen = a.select_automatically();
        // The flag is compared first, because the selected candidate is dereferenced only when one
        // was chosen.
        EXPECT_EQ(chosen, c.expected >= 0);
        if (chosen)
            EXPECT_TRUE(a.selected->id == ids[static_cast<size_t>(c.expected)]);
    }
}

// Selecting and taking are separate steps. Selecting records the candidate, taking moves its chain
// out to the caller, and the recorded id stays readable after the chain has gone.
TEST(VynSelection, ByIdTakingTheChainAndFreeing)
{
    Association a = NewAssociation(0);
    VynAssociation_SetRemoteDescription(
        a.get(), nlohmann::json{{"id", kAssociation},
                                {"role", "server"},
                                {"version", 2},
                                {"candidates",
                                 {{{"id", kCandA}, {"url", "tcp://10.0.0.1:1"}},
                                  {{"id", kCandB}, {"url", "tcp://10.0.0.2:2"}}}}}
                     .dump()
                     .c_str());
    EXPECT_EQ(VynAssociation_TakeSelectedBio(a.get()), nullptr) << "nothing selected";
    // The raw pointer is compared, since Text would turn a missing id into "".
    EXPECT_EQ(VynAssociation_GetSelectedCandidateId(a.get()), nullptr);

    g_freedLayers = 0;
    // Puts connections in place as if both candidates had connected, which leaves two mock layers
    // to account for.
    a->connections.insert(U(kCandA), MockConnection());
    a->connections.insert(U(kCandB), MockConnection());
    {
        kyt_test::FacadeCapture capture;
        EXPECT_TRUE(VynAssociation_SelectCandidate(a.get(), kCandA));
        const auto lines = capture.Lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "[level 4] vyn::association: selected " + std::string(kCandA) +
                                " tcp://10.0.0.1:1?ctype=host"),
                  lines.end())
            << ::testing::PrintToString(lines);
    }
    // One id is well formed but unknown, the other is no id at all. Both are refused, and the next
    // check shows that neither disturbs the selection.
    EXPECT_FALSE(VynAssociation_SelectCandidate(a.get(), kCandC));
    EXPECT_FALSE(VynAssociation_SelectCandidate(a.get(), "nope"));
    EXPECT_EQ(Text(VynAssociation_GetSelectedCandidateId(a.get())), kCandA) << "an earlier selection stays";

    // The chain now belongs to the test, which has to free it. The association no longer counts it
    // among its own, so freeing both later frees each layer once.
    KytBio* bio = VynAssociation_TakeSelectedBio(a.get());
    ASSERT_NE(bio, nullptr);
    EXPECT_EQ(KytBio_GetType(bio), KYT_BIO_TYPE_MOCK);
    EXPECT_EQ(VynAssociation_TakeSelectedBio(a.get()), nullptr) << "taken once";
    EXPECT_EQ(Text(VynAssociation_GetSelectedCandidateId(a.get())), kCandA);
    KytBio_ChainFree(bio);
    // One layer so far: the taken chain. The second connection is still held by the association
    // and goes with the reset below.
    EXPECT_EQ(g_freedLayers, 1);
    a.reset();
    EXPECT_EQ(g_freedLayers, 2) << "the connection left in the association is freed with it";
}

// --- pending associations -------------------------------------------------------------------------------------------

TEST(VynPending, ServerSelectionMergesIncomingConnections)
{
    Association a = NewAssociation(1);
    ASSERT_EQ(VynAssociation_AddHostCandidates(a.get(), CandidateList(kAssociation, {{kCandA, "tcp://10.0.0.1:1"},
                                                                                     {kCandB, "tcp://10.0.0.2:2"}})
                                                            .c_str()),
              2);
    g_freedLayers = 0;
    VynPending_Make(a->id);
    VynPending_Make(a->id); // a second entry replaces the first
    // The callback works on the entry in place and its result is passed on. False also stands for
    // a missing entry, as the call with the foreign id shows, so a callback that finds its entry
    // returns true.
    ASSERT_TRUE(VynPending_WithEntry(a->id, [](VynConnectionMap& entry) {
        entry.insert(U(kCandB), MockConnection());
        entry.insert(U(kCandC), MockConnection()); // names no candidate of the association
        return true;
    }));
    EXPECT_FALSE(VynPending_WithEntry(U(kOther), [](VynConnectionMap&) { return true; }));

    // The candidate has no connection in the association itself yet, so this succeeds because the
    // pending entry is merged before the selection is made.
    EXPECT_TRUE(VynAssociation_SelectCandidate(a.get(), kCandB));
    EXPECT_FALSE(VynPending_Take(a->id).has_value()) << "selection takes the entry out";
    // Of the two waiting connections one was matched and is still alive; the other named no
    // candidate and is already freed.
    EXPECT_EQ(g_freedLayers, 1) << "the connection of an unknown candidate is freed";
    // The merge marks the candidate whose connection arrived and leaves the other one as it was.
    EXPECT_EQ(a->candidates.find(U(kCandB))->state, VynCandidateState::Accepted);
    EXPECT_EQ(a->candidates.find(U(kCandA))->state, VynCandidateState::Created);
    KytBio* bio = VynAssociation_TakeSelectedBio(a.get());
    ASSERT_NE(bio, nullptr);
    KytBio_ChainFree(bio);
}

TEST(VynPending, FreeingTakesTheEntryOut)
{
    // The pending map is shared by the whole process, so the test compares with the count before
    // and not with 0.
    const size_t before = VynPending_Count();
    Association a = NewAssociation(1, kOther);
    VynPending_Make(a->id);
    g_freedLayers = 0;
    VynPending_WithEntry(a->id, [](VynConnectionMap& entry) {
        entry.insert(U(kCandA), MockConnection());
        return true;
    });
    EXPECT_EQ(VynPending_Count(), before + 1);
    // Nothing was selected, so the entry was never merged. Freeing the association has to take it
    // out along with the waiting connection, or both would stay behind.
    a.reset();
    EXPECT_EQ(VynPending_Count(), before);
    EXPECT_EQ(g_freedLayers, 1);
}

} // namespace
