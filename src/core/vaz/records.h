// The JSON records of the broker's HTTP API (version 3) and of the relay association: plain value types that own
// their texts and lists, one reader per received record and one writer per sent record.
//
// Reading. Every reader takes the whole received text (bytes and length, no terminating zero needed) and returns
// the record or a RecordError; never a partial record, never an exception. The rules are the same for all:
// - Only space, tab, line feed and carriage return may stand around the record; anything else after it (a second
//   value, a comma) is TrailingCharacters; a text that ends inside the record is EndOfInput; a leading byte-order
//   mark is a Syntax error. Texts longer than kMaxRecordText are refused (TooLarge) before they are looked at.
// - A record is a JSON object whose keys come in any order. An unknown key is skipped with its value (which must
//   still be well-formed JSON); a known key seen twice is DuplicateField; a value of the wrong JSON type is
//   InvalidType, where a record was expected the message names it as "struct <Name>". When the object closes, the
//   required keys are checked in field order and the first absent one is MissingField. An absent optional key
//   leaves its field empty; for ErrorResponseBody's "invalid_params" null counts as absent.
// - Every record but CapabilitiesResponse is also accepted as a JSON array of its field values in field order: too
//   few values is InvalidLength ("... expected struct <Name> with <n> elements"), too many TrailingCharacters.
// - Integers must be in their type's range without fraction or exponent (InvalidValue / InvalidType); "-0" counts
//   as negative for the unsigned types. Strings are RFC 8259 (escapes decoded; bad escapes, raw control characters
//   and invalid UTF-8 are Syntax errors). UUIDs are read from the hyphenated form, 32 bare hex digits or
//   "urn:uuid:" and the hyphenated form, either letter case; anything else (braces included) is InvalidValue.
// - At most kMaxOpenContainers arrays and objects may be open while a record is read, its own object counted
//   (RecursionLimit). Values under unknown keys are passed over without that limit, except in
//   CapabilitiesResponse, which keeps every other key (for its branding pair) and applies the limit to them.
// - CapabilitiesResponse is read from an object only. Its BrandingInfo is set only when "branding_url" and
//   "branding_hash" each occur exactly once with a text value; otherwise it is empty and the read still succeeds.
// A RecordError's message names the failure and, for a field failure, the key (also in RecordError::field).
//
// Writing. ResolveRequest and RegisterBody are written compact (no white space); Description indented (two spaces
// per level, ": " between key and value, no final line break). Keys in field order; optional keys without value
// and a Description's empty candidate list are left out. Texts escape '"', '\\' and the control characters below
// 0x20 (\b \t \n \f \r, else \u00xx in lower case); every other character is written as it is. Texts are UTF-8;
// a byte sequence that is not is written as U+FFFD per maximal bad subpart, so the output is always valid JSON.
// UUIDs are written as 36 lower-case characters. Writers cannot fail.
//
// All functions are pure: no state between calls, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "grell_ffi/uuid.h"
#include "pki/result.h"

namespace vaz {

using Uuid = grell_ffi::Uuid;

constexpr size_t kMaxRecordText = 1024 * 1024; // bytes of one received text
constexpr int kMaxOpenContainers = 127;        // arrays and objects open at once while a record is read

enum class RecordErrorKind : uint8_t {
    TooLarge,
    Syntax,             // malformed JSON: a bad token, number or string
    EndOfInput,
    TrailingCharacters,
    InvalidType,
    InvalidValue,       // a number out of range, a text that is no UUID
    InvalidLength,
    DuplicateField,
    MissingField,
    RecursionLimit,
};

struct RecordError {
    RecordErrorKind kind = RecordErrorKind::Syntax;
    std::string field;   // the key of a field failure, else empty
    std::string message; // e.g. "missing field `zorv_id`"
};

template <typename T> using RecordResult = pki::Result<T, RecordError>;

// --- broker records ---------------------------------------------------------------------------------------------

struct BrandingInfo {
    std::string branding_url;  // the address of the branding archive
    std::string branding_hash; // the hash the downloaded archive must match
    friend bool operator==(const BrandingInfo&, const BrandingInfo&) = default;
};

// Read: the reply of the capabilities call.
struct CapabilitiesResponse {
    uint32_t vaz_version = 0;
    bool login_required = false;
    int64_t unix_timestamp = 0; // the broker's clock, whole seconds since 1970-01-01 00:00:00 UTC
    std::optional<BrandingInfo> branding;
    friend bool operator==(const CapabilitiesResponse&, const CapabilitiesResponse&) = default;
};

// Written: the body of the resolve call, exactly one key naming how the target is given.
struct ResolveByAlias {
    std::string alias;
};
struct ResolveByPeerId {
    Uuid peer_id;
};
struct ResolveByZorvId {
    uint32_t zorv_id = 0;
};
struct ResolveRequest {
    std::variant<ResolveByAlias, ResolveByPeerId, ResolveByZorvId> target;
};

// Read: the reply of the resolve call (other keys, an alias included, are skipped).
struct ResolveResponse {
    Uuid peer_id;
    uint32_t zorv_id = 0;
    friend bool operator==(const ResolveResponse&, const ResolveResponse&) = default;
};

enum class ClientType : uint8_t { Desktop, Mobile, Browser };
enum class ServerType : uint8_t { Unattended, Standalone };

// Written: the body of the register call. The client form writes "client_type"; the host form "server_type" and
// the domains that have a value.
struct ClientRegistration {
    ClientType client_type = ClientType::Desktop;
};
struct HostRegistration {
    ServerType server_type = ServerType::Unattended;
    std::optional<std::string> user_domain;     // the user's Windows domain
    std::optional<std::string> user_dns_domain; // its DNS domain
};
struct RegisterBody {
    std::string machine_name;
    std::variant<ClientRegistration, HostRegistration> form;
};

struct InvalidParam {
    std::string name;   // the rejected request parameter
    std::string reason; // why it was rejected
    friend bool operator==(const InvalidParam&, const InvalidParam&) = default;
};

// Read: the problem-details body (RFC 7807) of a reply whose HTTP status is not 200.
struct ErrorResponseBody {
    std::string type; // the problem type, a path such as kProblemIncompatibleVersion
    std::string title;
    uint16_t status = 0; // the HTTP status of the reply
    std::string detail;
    std::optional<std::vector<InvalidParam>> invalid_params; // no value when absent or null
    friend bool operator==(const ErrorResponseBody&, const ErrorResponseBody&) = default;
};

// Problem types that callers test; others are carried without interpretation.
inline constexpr std::string_view kProblemIncompatibleVersion = "/drex/problems/incompatible-version";
inline constexpr std::string_view kProblemResourceAlreadyExists = "/drex/problems/resource-already-exists";

// --- relay records ----------------------------------------------------------------------------------------------

struct RelayServer {
    std::string url; // the base address of one relay server
    friend bool operator==(const RelayServer&, const RelayServer&) = default;
};

// Read: the relay servers of one association.
struct RelayServerList {
    Uuid id; // the association
    std::vector<RelayServer> relays;
    friend bool operator==(const RelayServerList&, const RelayServerList&) = default;
};

struct CandidateInfo {
    Uuid id;         // by which the peers name the candidate they select
    std::string url; // the transport address, e.g. "tcp://192.0.2.1:4489"
    friend bool operator==(const CandidateInfo&, const CandidateInfo&) = default;
};

// Read: host candidates of the local server or a relay server's candidates.
struct CandidateList {
    Uuid id; // the association
    std::vector<CandidateInfo> candidates;
    friend bool operator==(const CandidateList&, const CandidateList&) = default;
};

// Written and read: one side's offer or answer. "candidates" is required on reading and left out on writing when
// the list is empty.
struct Description {
    Uuid id;          // the association
    std::string role; // "client", "server" or "relay" when written; any text is read
    uint32_t version = 0;
    std::vector<CandidateInfo> candidates;
    friend bool operator==(const Description&, const Description&) = default;
};

// Read, as the elements of an array: one IPv4 interface of this machine.
struct Interface {
    std::string address;   // dotted quad
    std::string broadcast; // dotted quad
    std::string netmask;   // dotted quad
    bool iff_up = false;
    bool iff_loopback = false;
    bool iff_broadcast = false;
    bool iff_multicast = false;
    friend bool operator==(const Interface&, const Interface&) = default;
};

// --- readers ----------------------------------------------------------------------------------------------------

RecordResult<CapabilitiesResponse> ReadCapabilitiesResponse(const uint8_t* data, size_t length);
RecordResult<ResolveResponse> ReadResolveResponse(const uint8_t* data, size_t length);
RecordResult<ErrorResponseBody> ReadErrorResponseBody(const uint8_t* data, size_t length);
RecordResult<RelayServerList> ReadRelayServerList(const uint8_t* data, size_t length);
RecordResult<CandidateList> ReadCandidateList(const uint8_t* data, size_t length);
RecordResult<Description> ReadDescription(const uint8_t* data, size_t length);
RecordResult<std::vector<Interface>> ReadInterfaceList(const uint8_t* data, size_t length);

// --- writers ----------------------------------------------------------------------------------------------------

std::string WriteResolveRequest(const ResolveRequest& request); // compact
std::string WriteRegisterBody(const RegisterBody& body);        // compact
std::string WriteDescription(const Description& description);   // indented

// --- client and server types ------------------------------------------------------------------------------------

// "Desktop", "Mobile", "Browser"; "Unattended", "Standalone".
const char* ClientTypeName(ClientType type);
const char* ServerTypeName(ServerType type);
// The whole text lower-cased (Unicode: the Kelvin sign K is the only non-ASCII character whose lower case is a
// letter of these names) and compared with "desktop", "mobile", "browser" (or "unattended", "standalone"); no
// value for any other text, text that is not UTF-8 included.
std::optional<ClientType> ClientTypeFromText(std::string_view text);
std::optional<ServerType> ServerTypeFromText(std::string_view text);

} // namespace vaz
