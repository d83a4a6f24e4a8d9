// Brokered sessions of broker protocol version 2: every message travels over the broker client's RPC link as an
// HTTP/1.1 text (ZorvRpc_HttpCallSync): the broker calls that create, complete and terminate a session and list
// its relay servers, and the three peer messages (initiate, exchange, complete) that the broker relays to the
// target's broker client, with the viewer's whole road from the create call to the transport on the selected
// candidate.
//
// Contract:
// - Every call runs on the caller's thread and blocks until its reply, the time-out (ms) or the cancel event
//   (may be NULL). Callers other than the broker thread wait for the client to be connected first (KytVaz_Wait).
// - Broker calls go to the broker's routing id held by the client; peer messages to the session's target routing
//   id. Texts are built in a stream of 2048 initial bytes; each line ends with CR LF.
// - Every failure returns -1 after its log line (all under "KytVaz"): "No private key. We can't create a http
//   signature.", "CreateHttpSignature failed.", "ZorvRpc_ResolveSync failure: %s", "%s received error code from
//   ZorvRpc: %s", "Error status code %d. Server response: %s" (error), "Offer:\n%s" and "Answer:\n%s" (debug).
//   The session keeps what it obtained (id, token, list membership) until the caller releases and frees it.
// - The exchange reply's status is checked: an error status ends the attempt at once (the error line above),
//   rather than its body being taken as the sharer's answer.
// - The selected chain always gets the session's own TLS layer (over TCP and over WebSocket alike): the relay
//   never carries the session in clear. The viewer's connect code runs the TLS client handshake on the transport
//   it takes from the session.
// - Tokens and the access token are secrets: never logged.
#pragma once

#include "utils/event.h"

#include <cstdint>
#include <string>

struct KytVaz;
struct KytVazSession;
struct KytStream;

// The create call: 1 with the session id and token stored and the session listed, -1 on failure. After a
// fall-back from version 3 (the client's version 3 or more) the call is signed with the client peer's key.
int KytVaz_SessionCreateV2(KytVazSession* session, const char* targetId, uint32_t timeoutMs, kyt_event cancel);
// Resolves the target through the router and sends the initiate message, then runs ConnectV2_c: 1, or -1.
int KytVazSession_InitiateV2_c(KytVazSession* session, const char* targetId, uint32_t timeoutMs, kyt_event cancel);
// Exchange, connect, complete and transport: positive on success (the transport is in the session), else -1.
int KytVazSession_ConnectV2_c(KytVazSession* session, uint32_t timeoutMs, kyt_event cancel);
// The complete message naming the selected candidate: 1, or -1.
int KytVazSession_CompleteV2_c(KytVazSession* session, const char* candidateId, uint32_t timeoutMs, kyt_event cancel);

// Broker calls used by the sharer's side and by termination.
// The session's relay server list: 1 and a new JSON text in *relays (freed by the caller with free), or -1.
int KytVazSession_GatherRelaysV2(KytVazSession* session, char** relays, uint32_t timeoutMs, kyt_event cancel);
int KytVaz_SessionCompleteV2(KytVazSession* session, uint32_t timeoutMs, kyt_event cancel);  // 1 or -1
int KytVaz_SessionTerminateV2(KytVazSession* session, uint32_t timeoutMs, kyt_event cancel); // 1 or -1

namespace vaz_v2_detail {
// The message texts, exposed for the tests. Each writes the whole request into the stream: TRUE, or FALSE when a
// value is missing or a body does not fit its 2048-byte limit.
bool WriteCreate(KytStream* stream, uint32_t version, const std::string& sourceId, const std::string& targetId,
                 const char* accessToken, const char* peerId, const char* peerCertificate, const char* date,
                 const char* signature);
bool WriteInitiate(KytStream* stream, const KytVazSession* session);
bool WriteExchange(KytStream* stream, const KytVazSession* session, const std::string& offer);
bool WriteComplete(KytStream* stream, const KytVazSession* session, const std::string& candidateId);
// "relays", "complete" or "terminate".
bool WriteBrokerCall(KytStream* stream, const KytVazSession* session, const char* call);
} // namespace vaz_v2_detail
