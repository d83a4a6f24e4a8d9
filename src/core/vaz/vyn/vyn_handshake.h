// The request and reply that the two ends of a relay candidate connection exchange before the connection carries
// a session, the two per-candidate procedures of the association's jobs, and the hand-over of a connection that
// arrived at a local listener with a connect request (VynAssociation_TakeIncoming).
//
// On tcp and tls candidates the request and the reply are short HTTP/1.1-style texts (CR LF lines, no body), each
// in one relay frame (vyn_frame.h); on ws and wss candidates the request is the path of the WebSocket handshake:
// "/vyn/connect/<association>/<candidate>" or "/vyn/accept/<association>/<candidate>". Ids are written as
// 36-character lower-case hyphenated UUIDs.
//
// Contract:
// - Every text read here comes from a relay or a peer and is untrusted: it arrives in one bounded frame, is read
//   only as UTF-8, and any departure from the form gives an error, never a crash. Header names match exactly
//   (case included); a header's value is the text after the first ": ".
// - Errors are RequestError values (rtc/curl.h): Argument, Value, Transport, Cancelled, Header, Io (EILSEQ for text
//   that is not UTF-8, EINVAL for an unreadable status line), Version, Payload, Response (with the status),
//   NotImplemented.
// - VynCandidate_Connect / VynCandidate_Accept run on the association's pool threads, one candidate per thread, and
//   touch only their own candidate and connection; on failure the connection and its chain are freed.
// - VynAssociation_TakeIncoming runs on the sharing server's listener thread; it waits at most 1000 ms for the
//   request frame (its whole frame, not only each read), and holds the pending associations' lock only while it
//   looks up the association, writes the short reply and stores the connection.
#pragma once

#include "core/vaz/vyn/vyn_association.h"
#include "pki/result.h"
#include "rtc/curl.h"
#include "utils/event.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct KytAcceptor;

inline constexpr uint32_t VYN_INCOMING_TIMEOUT_MS = 1000;

// --- texts ------------------------------------------------------------------------------------------------------

// The request texts written on tcp and tls candidates; {host} is the candidate URL's host.
std::string VynHandshake_ConnectRequest(const VynCandidate& candidate, uint32_t version);
std::string VynHandshake_AcceptRequest(const VynCandidate& candidate, uint32_t version);
// The WebSocket paths of ws and wss candidates (every version).
std::string VynHandshake_ConnectPath(const VynCandidate& candidate);
std::string VynHandshake_AcceptPath(const VynCandidate& candidate);

// The reason phrase of a status code ("OK", "Not Found", ...; "Unexpected reason" for a code outside the table).
const char* VynHttp_ReasonPhrase(uint16_t status);
// The methods the request-line reader knows.
enum class VynHttpMethod : uint8_t { Get, Head, Post, Put, Delete, Connect, Options, Trace, Patch };
std::optional<VynHttpMethod> VynHttp_MethodFromName(std::string_view name); // exact upper-case names
// The lines of a message: split at every LF, one CR dropped from the end of each line.
std::vector<std::string_view> VynHttp_SplitLines(std::string_view text);
// Name (before the first ": ") and value (after it); no value for a line without ": ".
std::optional<std::pair<std::string_view, std::string_view>> VynHttp_SplitHeaderLine(std::string_view line);
// The value of the first header line after the first line whose name equals `name` exactly.
std::optional<std::string_view> VynHttp_FindHeader(const std::vector<std::string_view>& lines, std::string_view name);

// --- replies ----------------------------------------------------------------------------------------------------

struct VynReply {
    uint32_t version = 0;
    uint16_t status = 0;
    std::optional<vaz::Uuid> association; // a version-1 accept reply's "Vyn-Association"
    std::string instance;                 // a version-1 accept reply's "Vyn-Instance"
};

// Reads the payload of a reply frame to a request of `version` (`accept`: the request was an accept request).
pki::Result<VynReply, RequestError> VynReply_Read(const uint8_t* data, size_t size, uint32_t version, bool accept);
// "HTTP/1.1 <status> <reason>\r\nVyn-Version: <version>\r\n\r\n"; NotImplemented for version 1.
pki::Result<std::string, RequestError> VynReply_Write(uint16_t status, uint32_t version);

// --- incoming connect requests ----------------------------------------------------------------------------------

struct VynIncomingRequest {
    std::string host;
    uint32_t version = 0;
    vaz::Uuid association;
    vaz::Uuid candidate;
};

// Reads the payload of a connect request frame that reached a local listener (only version 2 is taken).
pki::Result<VynIncomingRequest, RequestError> VynIncomingRequest_Read(const uint8_t* data, size_t size);

// --- the procedures on one candidate ----------------------------------------------------------------------------

// Opens the candidate's connection, sends the connect (accept) request and reads the reply with the time-out of
// every blocking step and the cancel event. On success the candidate's state is Connected (Accepted) and the
// connection is returned; a version-1 accept takes the relay's association id and instance into the candidate.
pki::Result<VynConnection, RequestError> VynCandidate_Connect(VynCandidate& candidate, uint32_t version,
                                                              uint32_t timeout_ms, kyt_event cancel);
pki::Result<VynConnection, RequestError> VynCandidate_Accept(VynCandidate& candidate, uint32_t version,
                                                             uint32_t timeout_ms, kyt_event cancel);

// --- the listener's hand-over -----------------------------------------------------------------------------------

extern "C" {
// Takes the acceptor's chain, reads one connect request frame and, when its association is pending, answers 200
// and stores the connection in the association's pending entry (true); answers 404 for an association that is not
// pending (false); answers nothing to a request it cannot read (false). Frees the acceptor in every case; the
// chain is stored or freed.
bool VynAssociation_TakeIncoming(KytAcceptor* acceptor);
}
