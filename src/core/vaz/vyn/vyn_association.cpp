// The relay association: candidates, descriptions, policy, selection, the pending map and the entry points. Accept
// and connect live in vyn_attempt.cpp; the requests on one candidate in vyn_handshake.cpp.
#include "core/vaz/vyn/vyn_association.h"

#include "core/vaz/curl_helper.h"
#include "core/vaz/vyn/vyn_handshake.h"
#include "rtc/bio.h"
#include "rtc/tcp.h"
#include "rtc/tls.h"
#include "utils/env.h"
#include "utils/file.h"
#include "utils/log.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>

namespace {

constexpr const char* kTarget = "vyn::association";

// The cast to unsigned char comes first because std::tolower is undefined for a negative char,
// which a byte above 0x7f is where char is signed.
std::string Lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Returns a view into the caller's text, so that text must outlive the result. For "  tls " first
// is 2 and last is 4, which gives 3 characters; a text of blanks alone gives an empty view.
std::string_view Trim(std::string_view text)
{
    const char* blanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    const size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Allocates with malloc because the text leaves through the C entry points and
// VynAssociation_FreeText releases it with free. The extra byte carries the terminating NUL; a
// failed allocation gives null.
char* CopyText(const std::string& text)
{
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out)
        std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// Refuses null as well as bad UTF-8, so a caller that passes this check may build a string from
// the pointer.
bool IsUtf8(const char* text) { return text && KytFile_IsValidUtf8(text); }

// Characters the URL Standard forbids in a host (the opaque-host set; the domain set adds a few more).
bool IsForbiddenHostChar(char c)
{
    // The explicit length is needed because the set begins with a NUL, which would otherwise end
    // the view at once. The range test after it covers the remaining control characters.
    static constexpr std::string_view kForbidden{"\0\t\n\r #/:<>?@[\\]^|%", 19};
    return kForbidden.find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20 ||
           static_cast<unsigned char>(c) == 0x7f;
}

bool IsIpv6Literal(std::string_view text)
{
    if (text.empty() || text.size() > 45)
        return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
            return false;
    return text.find(':') != std::string_view::npos;
}

// Guards g_pending and everything in it, the creation of the map included. It is not recursive.
std::mutex g_pendingLock;
std::map<std::string, VynConnectionMap>* g_pending = nullptr; // made on first use, keyed by the id's text

// Call only with g_pendingLock held: the first call creates the map, and the returned reference is
// valid to use only under that lock.
std::map<std::string, VynConnectionMap>& VynPendingAssociations()
{
    if (!g_pending)
        g_pending = new std::map<std::string, VynConnectionMap>();
    return *g_pending;
}

std::vector<std::string> SystemLocalAddresses()
{
    std::vector<std::string> addresses;
    char* json = KytSocket_Interfaces();
    if (!json)
        return addresses;
    const auto list = vaz::ReadInterfaceList(reinterpret_cast<const uint8_t*>(json), std::strlen(json));
    // The parsed list is read after this free, so its entries must hold their own copies of the
    // text and not point into the JSON.
    std::free(json);
    if (list)
        for (const auto& entry : list.value())
            addresses.push_back(entry.address);
    return addresses;
}

// Holds a callable function at all times: VynLocalAddresses_SetSourceForTesting puts the system
// source back when given null, so VynLocalAddresses calls it without a check.
std::vector<std::string> (*g_localAddressSource)() = SystemLocalAddresses;

} // namespace

int VynAssociation_RelayHook(void* /*context*/, KytAcceptor* acceptor)
{
    // The hand-over frees the acceptor whatever it answers: the server must not drop it again.
    (void)VynAssociation_TakeIncoming(acceptor);
    return 1;
}

// --- names --------------------------------------------------------------------------------------------------------

const char* VynRole_Name(VynRole role)
{
    switch (role) {
    case VynRole::Client: return "client";
    case VynRole::Server: return "server";
    case VynRole::Relay: return "relay";
    }
    return "client";
}

const char* VynCandidateKind_Name(VynCandidateKind kind) { return kind == VynCandidateKind::Relay ? "relay" : "host"; }

const char* VynCandidateState_Name(VynCandidateState state)
{
    // Indexed by the enum's numeric value, so the order here must follow VynCandidateState
    // exactly. A value past the end reads as "Initial" instead of running off the array.
    static const char* const kNames[] = {"Initial",   "Created",   "Accepted", "Connected", "Selected",
                                         "Discarded", "Cancelled", "Failed",   "Final"};
    const auto index = static_cast<size_t>(state);
    return index < std::size(kNames) ? kNames[index] : "Initial";
}

const char* VynTransport_Name(VynTransport transport)
{
    switch (transport) {
    case VynTransport::Tcp: return "tcp";
    case VynTransport::Tls: return "tls";
    case VynTransport::Ws: return "ws";
    case VynTransport::Wss: return "wss";
    }
    return "tcp";
}

// Compares exactly, so callers lower-case the text first, as VynUrl_Parse and
// VynCandidateTransports_FromText do.
std::optional<VynTransport> VynTransport_FromScheme(std::string_view scheme)
{
    if (scheme == "tcp")
        return VynTransport::Tcp;
    if (scheme == "tls")
        return VynTransport::Tls;
    if (scheme == "ws")
        return VynTransport::Ws;
    if (scheme == "wss")
        return VynTransport::Wss;
    return std::nullopt;
}

// --- URLs ---------------------------------------------------------------------------------------------------------

std::optional<VynUrl> VynUrl_Parse(std::string_view input)
{
    // Works on one owned copy; the views cut below point into it, so it must not change once the
    // scheme has been split off.
    std::string text(Trim(input));
    if (text.find("://") == std::string::npos)
        text = "tcp://" + text;
    const size_t schemeEnd = text.find("://");
    VynUrl url;
    url.scheme = Lower(std::string_view(text).substr(0, schemeEnd));
    const auto transport = VynTransport_FromScheme(url.scheme);
    if (!transport)
        return std::nullopt;
    // For ws and wss the host is lower-cased and a default port is dropped; tcp and tls keep both
    // as written.
    const bool special = *transport == VynTransport::Ws || *transport == VynTransport::Wss;

    std::string_view rest = std::string_view(text).substr(schemeEnd + 3);
    // The fragment goes first, so that a "/", "?" or "@" behind the "#" cannot be taken for part
    // of the address.
    if (const size_t hash = rest.find('#'); hash != std::string_view::npos)
        rest = rest.substr(0, hash);
    const size_t authorityEnd = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view tail = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
    // Searches from the right, so that an "@" inside the credentials does not end them early:
    // "a@b@host" leaves "host".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1); // credentials are never kept

    std::string_view host;
    std::string_view portText;
    bool hasPort = false;
    // A bracketed host is handled apart because its own colons must not be read as the start of a
    // port. After the closing bracket only nothing or ":port" may follow.
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = authority.substr(1, close - 1);
        if (!IsIpv6Literal(host))
            return std::nullopt;
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return std::nullopt;
            hasPort = true;
            portText = after.substr(1);
        }
    } else {
        // Splits at the first colon, so an IPv6 text without brackets does not get through: "1::2"
        // gives host "1" and port text ":2", which fails the digit check, and "::1" gives an empty
        // host.
        const size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            hasPort = true;
            portText = authority.substr(colon + 1);
        }
        for (char c : host)
            if (IsForbiddenHostChar(c))
                return std::nullopt;
    }
    if (host.empty())
        return std::nullopt;
    url.host = special ? Lower(host) : std::string(host);

    // A colon with nothing after it counts as no port. The limit of five digits keeps the number
    // far from overflow, so 99999 is still read correctly and then refused by the range check.
    if (hasPort && !portText.empty()) {
        if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(),
                                                [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        // The view is copied into a string because strtoul needs a terminating NUL, which a slice
        // of the URL does not have.
        const unsigned long value = std::strtoul(std::string(portText).c_str(), nullptr, 10);
        if (value > 65535)
            return std::nullopt;
        url.port = static_cast<uint16_t>(value);
    }
    if (special && url.port && *url.port == (*transport == VynTransport::Ws ? 80 : 443))
        url.port.reset();

    // The tail is empty or starts with "/" or "?". For "?ctype=relay" the question mark is at 0,
    // so the path is empty and becomes "/", and the query is "ctype=relay".
    const size_t question = tail.find('?');
    const std::string_view path = tail.substr(0, question);
    url.path = path.empty() ? "/" : std::string(path);
    if (question != std::string_view::npos)
        url.query = std::string(tail.substr(question + 1));
    return url;
}

// A colon in a parsed host can only come from an IPv6 literal, since VynUrl_Parse refuses it in
// other hosts, so it is enough to decide on the brackets.
static std::string HostText(const VynUrl& url)
{
    return url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
}

std::string VynUrl_ToString(const VynUrl& url)
{
    std::string text = url.scheme + "://" + HostText(url);
    if (url.port)
        text.append(":").append(std::to_string(*url.port));
    text += url.path;
    if (url.query)
        text.append("?").append(*url.query);
    return text;
}

uint16_t VynUrl_EffectivePort(const VynUrl& url)
{
    if (url.port)
        return *url.port;
    if (url.scheme == "ws")
        return 80;
    if (url.scheme == "wss")
        return 443;
    return 0;
}

VynCandidateKind VynUrl_KindFromQuery(const VynUrl& url)
{
    if (!url.query)
        return VynCandidateKind::Host;
    std::optional<std::string_view> ctype;
    std::string_view query = *url.query;
    // Walks the pieces between "&" and overwrites ctype at each match:
    // "ctype=host&x=1&ctype=Relay" ends with "Relay", which gives the kind Relay. A piece without
    // "=" is passed over.
    while (true) {
        const size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (const size_t eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == "ctype")
            ctype = piece.substr(eq + 1);
        if (amp == std::string_view::npos)
            break;
        query = query.substr(amp + 1);
    }
    return ctype && Lower(*ctype) == "relay" ? VynCandidateKind::Relay : VynCandidateKind::Host;
}

// Writes the kind as the ctype query, which VynUrl_KindFromQuery reads back when the other side
// takes this text from a description. The two must agree on the key and the names.
std::string VynCandidate_UrlText(const VynCandidate& candidate)
{
    std::string text = candidate.url.scheme + "://" + HostText(candidate.url);
    if (candidate.url.port)
        text.append(":").append(std::to_string(*candidate.url.port));
    text += "?ctype=";
    text += VynCandidateKind_Name(candidate.kind);
    return text;
}

void VynBioChainDeleter::operator()(KytBio* head) const
{
    if (head)
        KytBio_ChainFree(head);
}

// --- environment --------------------------------------------------------------------------------------------------

VynTransportPolicy VynTransportPolicy_FromText(const char* value)
{
    // Must come before Lower, since a string view cannot be made from null. An unset variable thus
    // ends up as All.
    if (!IsUtf8(value))
        return VynTransportPolicy::All;
    const std::string text = Lower(value);
    if (text == "relay")
        return VynTransportPolicy::Relay;
    if (text == "direct")
        return VynTransportPolicy::Direct;
    return VynTransportPolicy::All;
}

std::vector<VynTransport> VynCandidateTransports_FromText(const char* value)
{
    if (!IsUtf8(value))
        return {VynTransport::Tcp, VynTransport::Wss, VynTransport::Tls};
    std::vector<VynTransport> transports;
    std::string_view rest = value;
    // Each round takes the piece before the next comma; the last piece has none and ends the loop
    // after it is read. Unknown names are skipped, so "udp" alone gives an empty list, and
    // apply_transport_policy then removes every candidate.
    while (true) {
        const size_t comma = rest.find(',');
        if (const auto transport = VynTransport_FromScheme(Lower(Trim(rest.substr(0, comma)))))
            transports.push_back(*transport);
        if (comma == std::string_view::npos)
            break;
        rest = rest.substr(comma + 1);
    }
    return transports;
}

VynTransportPolicy VynTransportPolicy_FromEnvironment()
{
    // The returned text belongs to this function and is freed once the policy is read. Null needs
    // no case of its own: the parser accepts it and free ignores it.
    char* value = KytEnv_GetString("VYN_TRANSPORT_POLICY");
    const VynTransportPolicy policy = VynTransportPolicy_FromText(value);
    std::free(value);
    return policy;
}

std::vector<VynTransport> VynCandidateTransports_FromEnvironment()
{
    char* value = KytEnv_GetString("VYN_CANDIDATE_TRANSPORTS");
    auto transports = VynCandidateTransports_FromText(value);
    std::free(value);
    return transports;
}

bool VynGatherHosts_FromEnvironment() { return KytEnv_GetBoolValue("VYN_GATHER_HOSTS", true); }

std::vector<std::string> VynLocalAddresses() { return g_localAddressSource(); }

void VynLocalAddresses_SetSourceForTesting(std::vector<std::string> (*source)())
{
    g_localAddressSource = source ? source : SystemLocalAddresses;
}

// --- pending associations -----------------------------------------------------------------------------------------

void VynPending_Make(const vaz::Uuid& association)
{
    // Declared outside the locked block so that it is destroyed after the guard; inside, the
    // chains would be closed while every other user of the map waits.
    VynConnectionMap old;
    {
        std::lock_guard guard(g_pendingLock);
        // The index operator creates the entry when the id is new, and old is then simply empty.
        // For a known id the earlier connections move to old and the entry starts afresh.
        auto& entry = VynPendingAssociations()[association.to_string()];
        old = std::move(entry);
        entry = VynConnectionMap();
    }
    // The old connections are freed outside the lock (closing a chain may take a moment).
}

std::optional<VynConnectionMap> VynPending_Take(const vaz::Uuid& association)
{
    std::lock_guard guard(g_pendingLock);
    auto& map = VynPendingAssociations();
    const auto it = map.find(association.to_string());
    if (it == map.end())
        return std::nullopt;
    // The connections are moved out before the erase, which would otherwise free them under the
    // lock. The caller gets them and decides when they are closed.
    std::optional<VynConnectionMap> entry(std::move(it->second));
    map.erase(it);
    return entry;
}

bool VynPending_WithEntry(const vaz::Uuid& association, const std::function<bool(VynConnectionMap& entry)>& found)
{
    // The lock stays held while found runs, so found must not call any VynPending function, which
    // would lock the same mutex again. The entry reference must not be kept after found returns.
    std::lock_guard guard(g_pendingLock);
    auto& map = VynPendingAssociations();
    const auto it = map.find(association.to_string());
    if (it == map.end())
        return false;
    return found(it->second);
}

size_t VynPending_Count()
{
    std::lock_guard guard(g_pendingLock);
    return VynPendingAssociations().size();
}

// --- the association ----------------------------------------------------------------------------------------------

static vaz::Uuid RandomUuid()
{
    vaz::Uuid id;
    KytGuid_Generate(&id.guid);
    return id;
}

VynAssociation::VynAssociation(VynRole role_) : VynAssociation(RandomUuid(), role_) {}

// The environment is read here once per association; a later change to the variables does not
// affect one that already exists.
VynAssociation::VynAssociation(const vaz::Uuid& id_, VynRole role_)
    : candidate_transports(VynCandidateTransports_FromEnvironment()), id(id_), role(role_),
      policy(VynTransportPolicy_FromEnvironment())
{
}

// The entry must be taken out here because the pending map is process-wide and would otherwise
// keep the connections of an association that is gone. Having no entry is normal.
VynAssociation::~VynAssociation()
{
    (void)VynPending_Take(id); // its connections are freed with the returned entry
}

namespace {

// Where a list came from settles the kind: a relay's list gives Relay, the local server's gives
// Host, and only a peer's candidates are judged by the ctype in their URL.
enum class Source { Relay, LocalServer, Peer };

int AddCandidates(VynAssociation& association, const vaz::Uuid& listId,
                  const std::vector<vaz::CandidateInfo>& entries, Source source)
{
    // A list made for another association is ignored as a whole, so the id must be set before
    // lists are added.
    if (!(listId == association.id))
        return 0;
    int added = 0;
    for (const auto& entry : entries) {
        auto url = VynUrl_Parse(entry.url);
        if (!url)
            continue;
        VynCandidate candidate;
        // The dereference needs no check, because VynUrl_Parse gives a URL only when its scheme
        // names a transport.
        candidate.transport = *VynTransport_FromScheme(url->scheme);
        candidate.kind = source == Source::Relay         ? VynCandidateKind::Relay
                         : source == Source::LocalServer ? VynCandidateKind::Host
                                                         : VynUrl_KindFromQuery(*url);
        candidate.url = std::move(*url);
        candidate.id = entry.id;
        candidate.association_id = association.id;
        candidate.state = VynCandidateState::Created;
        // An id already in the map has its candidate replaced in place, state included, and keeps
        // its position. The count goes up for each entry that parsed, replaced ones too.
        association.candidates.insert(candidate.id, std::move(candidate));
        ++added;
    }
    return added;
}

const uint8_t* Bytes(std::string_view text) { return reinterpret_cast<const uint8_t*>(text.data()); }

} // namespace

void VynAssociation::set_remote_description(std::string_view json)
{
    // A text that does not parse changes nothing and is not reported. Candidates that do parse
    // join the same map as the local ones.
    const auto description = vaz::ReadDescription(Bytes(json), json.size());
    if (description)
        AddCandidates(*this, description->id, description->candidates, Source::Peer);
}

std::string VynAssociation::local_description() const
{
    vaz::Description description;
    description.id = id;
    description.role = VynRole_Name(role);
    description.version = version;
    for (const auto& [candidateId, candidate] : candidates) {
        // Only candidates still open to the peer are offered: a Connected, Failed or Discarded one
        // is left out. The order is that of insertion.
        if (candidate.state == VynCandidateState::Created || candidate.state == VynCandidateState::Accepted)
            description.candidates.push_back({candidateId, VynCandidate_UrlText(candidate)});
    }
    return vaz::WriteDescription(description);
}

int VynAssociation::add_relay_servers(std::string_view json)
{
    const auto list = vaz::ReadRelayServerList(Bytes(json), json.size());
    // Gives 0 both for a text that does not parse and for another association's list. Servers are
    // appended, so a second list adds to the first.
    if (!list || !(list->id == id))
        return 0;
    for (const auto& server : list->relays)
        relay_servers.push_back(server.url);
    return 1;
}

int VynAssociation::add_host_candidates(std::string_view json)
{
    const auto list = vaz::ReadCandidateList(Bytes(json), json.size());
    return list ? AddCandidates(*this, list->id, list->candidates, Source::LocalServer) : 0;
}

int VynAssociation::add_relay_candidates(std::string_view json)
{
    const auto list = vaz::ReadCandidateList(Bytes(json), json.size());
    return list ? AddCandidates(*this, list->id, list->candidates, Source::Relay) : 0;
}

int VynAssociation::gather_relay_candidates()
{
    int total = 0;
    // Servers are asked one after another on the calling thread, and a failure only skips that
    // server. The loop may run while replies are added, because add_relay_candidates changes
    // candidates and not relay_servers.
    for (const auto& server : relay_servers) {
        std::string base = server;
        // Trailing slashes are removed so that the joined path has exactly one: a base ending in
        // "//" gives the same URL as one without.
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        const std::string url = base + "/vyn/association/" + id.to_string() + "/candidates";
        auto request = vaz::CurlRequest::create(url);
        if (!request) {
            KytLogFacade_LogF(KYT_LOG_FACADE_DEBUG, kTarget, "gather_relay_candidates for %s: %s", url.c_str(),
                              request.error().to_string().c_str());
            continue;
        }
        request->set_method(vaz::HttpMethod::Post);
        request->add_header("Content-Type", "application/json");
        auto reply = request->perform();
        if (!reply) {
            KytLogFacade_LogF(KYT_LOG_FACADE_DEBUG, kTarget, "gather_relay_candidates for %s: %s", url.c_str(),
                              reply.error().to_string().c_str());
            continue;
        }
        total += add_relay_candidates(reply.value());
    }
    return total;
}

void VynAssociation::apply_transport_policy(bool local_address_check)
{
    // Stays empty without the check, so the address test below then removes nothing.
    std::vector<std::string> local;
    if (local_address_check)
        local = VynLocalAddresses();
    // A candidate must pass every test to stay. Under Direct with only Tcp allowed, a Relay over
    // Tcp falls to the policy test and a Host over Wss to the transport test.
    candidates.retain([&](const VynCandidate& candidate) {
        const bool relay = candidate.kind == VynCandidateKind::Relay;
        if (policy == VynTransportPolicy::Relay && !relay)
            return false;
        if (policy == VynTransportPolicy::Direct && relay)
            return false;
        if (std::find(candidate_transports.begin(), candidate_transports.end(), candidate.transport) ==
            candidate_transports.end())
            return false;
        // Drops host candidates that point back at this machine. The comparison is of exact text,
        // and relay candidates are exempt.
        if (!relay && std::find(local.begin(), local.end(), candidate.url.host) != local.end())
            return false;
        return true;
    });
    KytLogFacade_LogF(KYT_LOG_FACADE_DEBUG, kTarget, "%zu candidates after applying transport policy",
                      candidates.size());
}

bool VynAssociation::select_candidate(const vaz::Uuid& candidateId)
{
    // On the server side the peer's connections wait in the pending map, so they are collected
    // before the lookup. Those whose id matches a known candidate move into connections; the rest
    // are freed with the entry when this block ends. A later call finds no entry and works with
    // what was moved before.
    if (role == VynRole::Server) {
        if (auto entry = VynPending_Take(id)) {
            for (auto& [incomingId, connection] : *entry) {
                if (VynCandidate* candidate = candidates.find(incomingId)) {
                    connections.insert(incomingId, std::move(connection));
                    candidate->state = VynCandidateState::Accepted;
                }
            }
        }
    }
    const VynCandidate* candidate = candidates.find(candidateId);
    if (!candidate)
        return false;
    KytLogFacade_LogF(KYT_LOG_FACADE_DEBUG, kTarget, "selected %s %s", candidateId.to_string().c_str(),
                      VynCandidate_UrlText(*candidate).c_str());
    // Stores a copy, so later changes to the candidate in the map, or its removal, do not reach
    // selected.
    selected = *candidate;
    return true;
}

bool VynAssociation::select_automatically()
{
    const VynCandidate* choice = nullptr;
    // Returns the first match in insertion order, considering Connected candidates only. With a
    // Relay over Wss, a Relay over Tcp and a Host all Connected, the Host wins; without it, the
    // Relay over Tcp wins though it came later.
    auto first = [&](auto predicate) -> const VynCandidate* {
        for (const auto& [candidateId, candidate] : candidates)
            if (candidate.state == VynCandidateState::Connected && predicate(candidate))
                return &candidate;
        return nullptr;
    };
    choice = first([](const VynCandidate& c) { return c.kind == VynCandidateKind::Host; });
    if (!choice)
        choice = first([](const VynCandidate& c) {
            return c.kind == VynCandidateKind::Relay && c.transport == VynTransport::Tcp;
        });
    if (!choice)
        choice = first([](const VynCandidate&) { return true; });
    if (!choice)
        return false;
    selected = *choice;
    return true;
}

std::optional<VynConnection> VynAssociation::take_selected_connection()
{
    if (!selected)
        return std::nullopt;
    // Removes the connection from the map, so a second call gives no value, while selected itself
    // stays set.
    return connections.take(selected->id);
}

// --- the session's own TLS -----------------------------------------------------------------------------------------

KytBio* VynSessionTls_Wrap(KytBio* chain, const VynSessionTlsOptions& options)
{
    if (!chain)
        return nullptr;
    KytTls* tls = KytTls_New();
    if (!tls)
        return nullptr;
    KytBio* layer = KytBio_New(&KytTlsBio_Def);
    if (!layer) {
        KytTls_Free(tls);
        return nullptr;
    }
    // The layer gets its KytTls before KytBio_Init. If that fails, the context is cleared again so
    // that the explicit KytTls_Free is the one release of it.
    KytBio_SetContext(layer, tls);
    if (KytBio_Init(layer, KYT_BIO_FLAG_OWNER) < 0) {
        KytBio_SetContext(layer, nullptr);
        KytBio_Free(layer);
        KytTls_Free(tls);
        return nullptr;
    }
    if (options.serverName)
        KytBio_Call(layer, KYT_BIO_CTRL_SET_SERVER_NAME, const_cast<char*>(options.serverName), 0);
    // The callback's user pointer travels in the integer argument of the control call, hence the
    // cast to intptr_t.
    if (options.verify)
        KytBio_Call(layer, KYT_BIO_CTRL_SET_VERIFY_CALLBACK, reinterpret_cast<void*>(options.verify),
                    reinterpret_cast<intptr_t>(options.verifyUser));
    if (options.cert && KytBio_Call(layer, KYT_BIO_CTRL_SET_CERT, options.cert, 0) < 1) {
        KytBio_Free(layer); // the layer owns its KytTls
        return nullptr;
    }
    // Linked last, so that the failure paths above free only the new layer and leave the chain
    // with the caller, as the contract promises.
    KytBio_SetNext(layer, chain);
    return layer;
}

// --- entry points -------------------------------------------------------------------------------------------------

extern "C" {

VynAssociation* VynAssociation_New(uint32_t role)
{
    // Checked before the cast, because VynRole has eight bits: 256 would wrap to 0 and pass for
    // Client.
    if (role > 2)
        return nullptr;
    // Exceptions must not cross the C boundary, so a failed construction is reported as null.
    try {
        return new VynAssociation(static_cast<VynRole>(role));
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool VynAssociation_SetId(VynAssociation* association, const char* id)
{
    if (!association || !IsUtf8(id))
        return false;
    const auto parsed = vaz::Uuid::parse(id);
    if (!parsed)
        return false;
    // Later lists and pending lookups go by this id, so set it before adding candidates; those
    // already held keep the association_id they were given.
    association->id = *parsed;
    return true;
}

void VynAssociation_SetVersion(VynAssociation* association, uint32_t version)
{
    if (association)
        association->version = version;
}

void VynAssociation_SetOption(VynAssociation* association, uint8_t option)
{
    if (association)
        association->option = option;
}

void VynAssociation_SetRemoteDescription(VynAssociation* association, const char* description)
{
    if (association && IsUtf8(description))
        association->set_remote_description(description);
}

char* VynAssociation_GetLocalDescription(VynAssociation* association)
{
    return association ? CopyText(association->local_description()) : nullptr;
}

int VynAssociation_AddRelayServers(VynAssociation* association, const char* relayServers)
{
    // -1 marks a bad argument, as opposed to 0 for a list that was read but not accepted.
    if (!association || !IsUtf8(relayServers))
        return -1;
    return association->add_relay_servers(relayServers);
}

int VynAssociation_AddHostCandidates(VynAssociation* association, const char* candidates)
{
    if (!association || !IsUtf8(candidates))
        return -1;
    return association->add_host_candidates(candidates);
}

int VynAssociation_GatherRelayCandidates(VynAssociation* association)
{
    return association ? association->gather_relay_candidates() : 0;
}

int VynAssociation_Accept(VynAssociation* association, int32_t timeoutMs, kyt_event* cancel)
{
    // Both the pointer and the event it points to must be set, because the event is passed on by
    // value. The error detail of accept is reduced to -1.
    if (!association || !cancel || !*cancel)
        return -1;
    return association->accept(timeoutMs, *cancel) ? 1 : -1;
}

int VynAssociation_Connect(VynAssociation* association, int32_t timeoutMs, kyt_event* cancel)
{
    if (!association || !cancel || !*cancel)
        return -1;
    return association->connect(timeoutMs, *cancel) ? 1 : -1;
}

bool VynAssociation_SelectCandidate(VynAssociation* association, const char* candidateId)
{
    if (!association || !IsUtf8(candidateId))
        return false;
    const auto parsed = vaz::Uuid::parse(candidateId);
    return parsed && association->select_candidate(*parsed);
}

KytBio* VynAssociation_TakeSelectedBio(VynAssociation* association)
{
    if (!association)
        return nullptr;
    auto connection = association->take_selected_connection();
    // release gives the chain to the caller, so destroying the rest of the connection here does
    // not free it. Null means that nothing is selected or that its connection is absent or already
    // taken.
    return connection ? connection->bio.release() : nullptr;
}

char* VynAssociation_GetSelectedCandidateId(VynAssociation* association)
{
    // Still answers after the chain was taken, because it reads selected and not the connections.
    if (!association || !association->selected)
        return nullptr;
    return CopyText(association->selected->id.to_string());
}

// Null is allowed, since delete ignores it. The destructor also takes out the pending entry, while
// a chain already handed over stays with its owner.
void VynAssociation_Free(VynAssociation* association) { delete association; }

void VynAssociation_FreeText(char* text) { std::free(text); }

} // extern "C"
