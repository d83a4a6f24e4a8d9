// The relay association: one per brokered session and side. It holds the candidates (host candidates, the
// sharer's own listeners reached directly, and relay candidates, endpoints that relay servers hand out for this
// association), the connections that succeeded on them, the transport policy and the selection, and it writes and
// reads the descriptions (offer and answer) that the two sides exchange through the broker.
//
// Contract:
// - The plain entry points VynAssociation_* take a handle made by VynAssociation_New; texts are NUL-terminated
//   UTF-8; a returned text is allocated with malloc and released with VynAssociation_FreeText (or free).
// - The entry points of one association are called by one thread at a time; the association has no lock. Accept
//   and connect (vyn_attempt.cpp) run one job per candidate on a pool made for the call and joined before they
//   return; the jobs touch only their own candidate's state and a shared result map under its own mutex.
// - The pending associations are one process-wide map, guarded by one mutex, from association id to the incoming
//   connections that peers opened to the local listeners (VynAssociation_TakeIncoming, vyn_handshake.cpp). The
//   mutex is held only while an entry is made, filled or taken out; never across a blocking wait on the network
//   longer than the writing of one short reply.
// - A connection owns its KytBio chain and frees it with KytBio_ChainFree; VynAssociation_TakeSelectedBio hands
//   the chain head to the caller, who owns it from then on.
// - Every candidate text from a peer, a relay or the local server is untrusted: a text that does not read gives no
//   candidate, never a crash.
// - Debug records go to the log facade under the target "vyn::association".
#pragma once

#include "core/vaz/records.h"
#include "rtc/curl.h"
#include "pki/result.h"
#include "utils/event.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct KytBio;
struct KytAcceptor;
struct KytTransport;
struct KytCert;

// --- plain values -----------------------------------------------------------------------------------------------

enum class VynRole : uint8_t { Client = 0, Server = 1, Relay = 2 };
enum class VynCandidateKind : uint8_t { Host = 0, Relay = 1 };
enum class VynCandidateState : uint8_t {
    Initial = 0,
    Created = 1,
    Accepted = 2,
    Connected = 3,
    Selected = 4,
    Discarded = 5,
    Cancelled = 6,
    Failed = 7,
    Final = 8,
};
enum class VynTransport : uint8_t { Tcp = 0, Tls = 1, Ws = 2, Wss = 3 };
enum class VynTransportPolicy : uint8_t { All = 0, Relay = 1, Direct = 2 };

const char* VynRole_Name(VynRole role);                       // "client", "server", "relay"
const char* VynCandidateKind_Name(VynCandidateKind kind);     // "host", "relay"
const char* VynCandidateState_Name(VynCandidateState state);  // "Initial" ... "Final"
const char* VynTransport_Name(VynTransport transport);        // "tcp", "tls", "ws", "wss"
std::optional<VynTransport> VynTransport_FromScheme(std::string_view scheme); // exact lower-case scheme

// A parsed candidate URL. ws and wss keep no port when it is their default (80, 443) or absent; tcp and tls keep
// the port they name. The path is "/" when the text names none.
struct VynUrl {
    std::string scheme; // lower case
    std::string host;   // an IPv6 literal without its brackets; lower case for ws and wss
    std::optional<uint16_t> port;
    std::string path = "/";
    std::optional<std::string> query; // the text after "?"
    friend bool operator==(const VynUrl&, const VynUrl&) = default;
};

// Reads a candidate text: "tcp://" is put in front of a text without "://"; the scheme must be tcp, tls, ws or
// wss; the URL needs a host. No value for anything else.
std::optional<VynUrl> VynUrl_Parse(std::string_view text);
// The whole URL: scheme "://" host [":" port] path ["?" query] (IPv6 hosts in brackets).
std::string VynUrl_ToString(const VynUrl& url);
// The port to dial: the URL's, else 80 for ws, 443 for wss, 0 for tcp and tls.
uint16_t VynUrl_EffectivePort(const VynUrl& url);
// The kind named by the query key "ctype" (last value counts, value compared lower-cased): Relay for "relay",
// Host for anything else and for no query.
VynCandidateKind VynUrl_KindFromQuery(const VynUrl& url);

struct VynCandidate {
    VynUrl url;
    vaz::Uuid id;
    VynCandidateKind kind = VynCandidateKind::Host;
    VynCandidateState state = VynCandidateState::Created;
    vaz::Uuid association_id;
    VynTransport transport = VynTransport::Tcp;
};

// The candidate URL text of descriptions and log records: scheme "://" host [":" port] "?ctype=" kind.
std::string VynCandidate_UrlText(const VynCandidate& candidate);

// Frees a KytBio chain (KytBio_ChainFree); nothing for NULL.
struct VynBioChainDeleter {
    void operator()(KytBio* head) const;
};
using VynBioChain = std::unique_ptr<KytBio, VynBioChainDeleter>;

// A connection opened or accepted for one candidate. Move-only; dropping it frees its chain.
struct VynConnection {
    VynBioChain bio;                    // the chain head, empty until opened
    std::optional<VynUrl> url;          // absent for an incoming connection
    std::optional<std::string> ws_path; // only for ws and wss
};

// An insertion-ordered map from id to value: inserting an id that is present replaces its value in place.
template <typename T> class VynOrderedMap {
public:
    using Entry = std::pair<vaz::Uuid, T>;
    // True when the id was present (its value replaced, the old value destroyed).
    bool insert(const vaz::Uuid& id, T value) {
        for (auto& entry : entries_) {
            if (entry.first == id) {
                entry.second = std::move(value);
                return true;
            }
        }
        entries_.emplace_back(id, std::move(value));
        return false;
    }
    T* find(const vaz::Uuid& id) {
        for (auto& entry : entries_)
            if (entry.first == id) return &entry.second;
        return nullptr;
    }
    const T* find(const vaz::Uuid& id) const {
        for (const auto& entry : entries_)
            if (entry.first == id) return &entry.second;
        return nullptr;
    }
    std::optional<T> take(const vaz::Uuid& id) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first == id) {
                std::optional<T> value(std::move(it->second));
                entries_.erase(it);
                return value;
            }
        }
        return std::nullopt;
    }
    template <typename Keep> void retain(Keep keep) {
        std::vector<Entry> kept;
        for (auto& entry : entries_)
            if (keep(entry.second)) kept.push_back(std::move(entry));
        entries_ = std::move(kept);
    }
    void clear() { entries_.clear(); }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() { return entries_.begin(); }
    auto end() { return entries_.end(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::vector<Entry> entries_;
};

using VynConnectionMap = VynOrderedMap<VynConnection>;

// The environment settings, read at every creation. Policy: "all", "relay", "direct" (lower-cased), else All.
// Candidate transports: unset gives tcp, wss, tls; otherwise the trimmed, lower-cased pieces between "," that
// name a transport, in order, repeats kept.
VynTransportPolicy VynTransportPolicy_FromEnvironment();
std::vector<VynTransport> VynCandidateTransports_FromEnvironment();
// The same rules over a given value (no value: the variable is unset).
VynTransportPolicy VynTransportPolicy_FromText(const char* value);
std::vector<VynTransport> VynCandidateTransports_FromText(const char* value);
// VYN_GATHER_HOSTS: true unless set to a false text ("0", "false", "no", "off", any case).
bool VynGatherHosts_FromEnvironment();

// --- the association ---------------------------------------------------------------------------------------------

struct VynAssociation {
    std::vector<std::string> relay_servers;
    std::optional<VynCandidate> selected;
    VynOrderedMap<VynCandidate> candidates;
    VynConnectionMap connections;
    std::vector<VynTransport> candidate_transports;
    uint32_t version = 2;
    vaz::Uuid id;
    VynRole role = VynRole::Client;
    uint8_t option = 0;
    VynTransportPolicy policy = VynTransportPolicy::All;

    // A random id, version 2, the environment's policy and candidate transports.
    explicit VynAssociation(VynRole role);
    VynAssociation(const vaz::Uuid& id, VynRole role);
    ~VynAssociation(); // takes the association's pending entry out and frees everything
    VynAssociation(const VynAssociation&) = delete;
    VynAssociation& operator=(const VynAssociation&) = delete;

    // The in-process operations behind the entry points; each behaves as its entry point.
    void set_remote_description(std::string_view json);
    std::string local_description() const;
    int add_relay_servers(std::string_view json);   // 1, or 0 when it does not read / carries another id
    int add_host_candidates(std::string_view json); // the number added
    int add_relay_candidates(std::string_view json); // a relay server's reply: the number added, kind Relay
    int gather_relay_candidates();
    pki::Result<void, RequestError> accept(int32_t timeout_ms, kyt_event cancel);
    pki::Result<void, RequestError> connect(int32_t timeout_ms, kyt_event cancel);
    bool select_candidate(const vaz::Uuid& id);
    std::optional<VynConnection> take_selected_connection();

    // Removes the candidates the policy, the candidate transports and (with the check) the local addresses do
    // not admit; logs the number left.
    void apply_transport_policy(bool local_address_check);
    // The automatic choice of connect: first Connected Host, else first Connected Relay over tcp, else first
    // Connected; the candidate is selected. False when there is none.
    bool select_automatically();
};

// The local interface addresses (the "address" texts of KytSocket_Interfaces); empty when the call fails. Tests
// replace the source; nullptr restores the system's.
std::vector<std::string> VynLocalAddresses();
void VynLocalAddresses_SetSourceForTesting(std::vector<std::string> (*source)());

// --- pending associations ------------------------------------------------------------------------------------------

// Makes (or replaces, freeing the old connections) the entry of an association id.
void VynPending_Make(const vaz::Uuid& association);
// Takes the entry out; no value when there is none.
std::optional<VynConnectionMap> VynPending_Take(const vaz::Uuid& association);
// Under the map's mutex: when the association has an entry, calls `found` with it and returns its result;
// otherwise returns false without calling it. The listener's hand-over (VynAssociation_TakeIncoming) writes its
// reply and stores the connection from within `found`.
bool VynPending_WithEntry(const vaz::Uuid& association, const std::function<bool(VynConnectionMap& entry)>& found);
size_t VynPending_Count(); // the number of entries (tests)

// The requests on one candidate (VynCandidate_Connect, VynCandidate_Accept) and the listener's hand-over
// (VynAssociation_TakeIncoming) are declared in vyn_handshake.h.

// --- the listener's hand-over --------------------------------------------------------------------------------------

// Hands the sharing server's relay connections (those its listener check classifies as relay connect requests)
// to VynAssociation_TakeIncoming, through the server's relay hook (KytServer_SetRelayHook), so that the session
// library need not link this one. Idempotent; every association's creation calls it.
void VynAssociation_RegisterIncomingHandler();

// --- the session's own TLS over a selected chain ---------------------------------------------------------------

// A candidate chain reaches the peer through a relay (or a WebSocket layer that a relay terminates), so the relay
// must never carry the session in clear: the session runs its own end-to-end TLS over whatever chain was
// selected, and checks the sharer's certificate as on the direct path. VynSessionTls_Wrap puts a new "Tls" layer
// (owning its KytTls) on top of the chain and returns it as the new head; the chain below belongs to the new head
// from then on. NULL (and the chain left with the caller) when the layer cannot be made. The session transport
// adopts the head (KytTransport_New with KYT_TRANSPORT_FLAG_CHAIN, KytTransport_BioAccept) and runs
// KytTransport_TlsConnect or KytTransport_TlsAccept on it, which then run the TLS handshake of this layer.
struct VynSessionTlsOptions {
    const char* serverName = nullptr; // the name the viewer checks the sharer's certificate for (client side)
    int (*verify)(void* user, KytCert* peer, const char* serverName, const char* hostName, uint32_t* flags,
                  void* reserved) = nullptr; // the certificate check (client side); the web trust store's without
    void* verifyUser = nullptr;
    KytCert* cert = nullptr; // the sharer's own certificate and key (server side); not owned
};
KytBio* VynSessionTls_Wrap(KytBio* chain, const VynSessionTlsOptions& options);

// --- the plain entry points --------------------------------------------------------------------------------------

extern "C" {
VynAssociation* VynAssociation_New(uint32_t role); // NULL for a role above 2
bool VynAssociation_SetId(VynAssociation* association, const char* id);
void VynAssociation_SetVersion(VynAssociation* association, uint32_t version);
void VynAssociation_SetOption(VynAssociation* association, uint8_t option);
void VynAssociation_SetRemoteDescription(VynAssociation* association, const char* description);
char* VynAssociation_GetLocalDescription(VynAssociation* association);
int VynAssociation_AddRelayServers(VynAssociation* association, const char* relayServers);
int VynAssociation_AddHostCandidates(VynAssociation* association, const char* candidates);
int VynAssociation_GatherRelayCandidates(VynAssociation* association);
int VynAssociation_Accept(VynAssociation* association, int32_t timeoutMs, kyt_event* cancel);
int VynAssociation_Connect(VynAssociation* association, int32_t timeoutMs, kyt_event* cancel);
bool VynAssociation_SelectCandidate(VynAssociation* association, const char* candidateId);
KytBio* VynAssociation_TakeSelectedBio(VynAssociation* association);
char* VynAssociation_GetSelectedCandidateId(VynAssociation* association);
void VynAssociation_Free(VynAssociation* association);
void VynAssociation_FreeText(char* text);
}
