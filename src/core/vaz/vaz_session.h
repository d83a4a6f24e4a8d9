// Brokered sessions: the record of one session on one side (viewer or sharer), its place in the broker client's
// session list, the viewer's side of a session (KytVazSession_Initiate, version 3 with the fall-back to version 2)
// and its teardown. The version-2 messages are in core/vaz/vaz_session_v2.h, the version-3 session calls in
// core/vaz/vaz_session_v3.h, the sharer's answers and the session thread in vaz_session_server.cpp.
//
// Contract:
// - A session holds one reference on its broker client from New to Free. It is in the client's session list from
//   KytVazSession_InsertById/Insert until KytVazSession_Release; the list does not own it. While the list holds a
//   session the client's idle timer is stopped; when the list becomes empty it is started again with the client's
//   idle delay. Insertions and removals may come from any thread (the list and the timer queue lock themselves).
// - KytVazSession_Free never takes the session out of the list: every caller releases it first. Free signals the
//   stop event, waits for the session thread (5000 ms, then logs "KytVazSession_Stop timeout" and keeps waiting,
//   since the record may not go while the thread still uses it), detaches the "OnClose" callback from the stored
//   transport (which it does not free: the viewer's or sharer's session protocol owns it), releases the client and
//   frees the association, the texts and the record.
// - The session id and the source peer id are kept to at most 36 characters, always NUL-terminated; tokens and
//   user ids are owned copies. The session token is a secret: never logged.
// - `closing` is tested and set in one atomic step (KytVazSession_BeginClosing): of the transport's close and a
//   terminate message, only one tears a session down.
// - Getters marked null-safe answer 0 / NULL for a NULL session; the others need a session. Every function accepts
//   NULL without crashing.
// - Results: KytVazSession_Initiate returns 1 on success (the transport is then in the session, not yet through
//   its TLS handshake), the negated KytVazStatusCode of a version-3 failure other than INCOMPATIBLE_VERSION, and
//   -1 (or 0 and below as the version-2 create answers) for the version-2 road. Log texts go to the "KytVaz"
//   logger.
#pragma once

#include "rpc/zorv_http.h"
#include "utils/event.h"
#include "utils/guid.h"

#include <cstddef>
#include <cstdint>

struct KytVaz;
struct KytVazSession;
struct KytTransport;
struct VynAssociation;

constexpr size_t KYT_VAZ_SESSION_ID_LENGTH = 36;      // the session id and the source peer id, in characters
constexpr uint32_t KYT_VAZ_SESSION_STOP_WAIT = 5000;   // ms Free waits for the session thread before it warns
constexpr uint32_t KYT_VAZ_SESSION_TERMINATE_TIMEOUT = 10000; // ms of the broker call that ends a sharer's session

// ---- lifecycle ----

// A new zeroed session holding a reference on the client (NULL: the process's default client, made when absent);
// NULL when memory, the default client or the stop event cannot be made.
KytVazSession* KytVazSession_New(KytVaz* client);
// Stops and frees the session (see the contract); does not take it out of the session list.
void KytVazSession_Free(KytVazSession* session);
// Takes the session out of its broker client's session list (nothing when it is not in it); when the list is then
// empty, starts the idle timer again.
void KytVazSession_Release(KytVazSession* session);
// Parses the text as a GUID; when it parses and the session has a client: key := its first 32 bits, the session
// joins the list and the idle timer stops. TRUE then, else FALSE.
bool KytVazSession_InsertById(KytVazSession* session, const char* sessionId);
// The same with the key given; FALSE without a session or client.
bool KytVazSession_Insert(KytVazSession* session, uint32_t key);
// TRUE when the session's key (the first 32 bits of its binary id) equals the key; the list's search predicate.
bool KytVazSession_HasKey(const KytVazSession* session, uint32_t key);
// TRUE while the session is in its client's session list.
bool KytVazSession_IsListed(const KytVazSession* session);

// ---- accessors ----

KytVaz* KytVazSession_GetVaz(const KytVazSession* session);              // null-safe; borrowed
const char* KytVazSession_GetSourceId(const KytVazSession* session);     // KytVaz_GetId of the client; null-safe
const char* KytVazSession_GetVazHttpUrl(const KytVazSession* session);   // KytVaz_GetHttpUrl of the client; null-safe
uint32_t KytVazSession_GetKey(const KytVazSession* session);             // null-safe
uint32_t KytVazSession_GetTargetZorvId(const KytVazSession* session);    // null-safe
void KytVazSession_SetTargetZorvId(KytVazSession* session, uint32_t zorvId);
const KytGuid* KytVazSession_GetTargetPeerId(const KytVazSession* session); // the record's 16 bytes; null-safe
void KytVazSession_SetTargetPeerId(KytVazSession* session, const KytGuid* peerId); // copies 16 bytes; NULL: nil
uint32_t KytVazSession_GetVersion(const KytVazSession* session);         // null-safe
void KytVazSession_SetVersion(KytVazSession* session, uint32_t version);
uint32_t KytVazSession_GetVynVersion(const KytVazSession* session);      // null-safe
void KytVazSession_SetVynVersion(KytVazSession* session, uint32_t version);
const char* KytVazSession_GetSessionId(const KytVazSession* session);    // "" when none; null-safe
void KytVazSession_SetSessionId(KytVazSession* session, const char* id); // cut at 36; NULL empties
const char* KytVazSession_GetSourcePeerId(const KytVazSession* session); // "" when none; null-safe
void KytVazSession_SetSourcePeerId(KytVazSession* session, const char* id); // cut at 36; NULL empties
const char* KytVazSession_GetToken(const KytVazSession* session);        // NULL when none; null-safe
void KytVazSession_SetToken(KytVazSession* session, const char* token);  // keeps a copy; NULL clears
const char* KytVazSession_GetUserId(const KytVazSession* session);       // NULL when none; null-safe
void KytVazSession_SetUserId(KytVazSession* session, const char* userId); // keeps a copy; NULL clears
bool KytVazSession_IsServerSide(const KytVazSession* session);           // null-safe
// Marks the session as made for an incoming initiate message (the sharer's side).
void KytVazSession_SetServerSide(KytVazSession* session, bool serverSide);
KytTransport* KytVazSession_GetTransport(const KytVazSession* session);  // null-safe; not owned
void KytVazSession_SetTransport(KytVazSession* session, KytTransport* transport); // not owned
// The sharer's association between the exchange and the complete message. Set frees the one held before (NULL
// frees it); Take hands it to the caller and leaves none.
VynAssociation* KytVazSession_GetAssociation(const KytVazSession* session); // null-safe; owned by the session
void KytVazSession_SetAssociation(KytVazSession* session, VynAssociation* association);
VynAssociation* KytVazSession_TakeAssociation(KytVazSession* session);
// The manual-reset event signalled when the session is freed: the session thread's cancel event. null-safe.
kyt_event KytVazSession_GetStopEvent(const KytVazSession* session);
// Starts the teardown: TRUE for the one caller that set the closing flag, FALSE when it was set already (test and
// set are one atomic step) or for NULL.
bool KytVazSession_BeginClosing(KytVazSession* session);
bool KytVazSession_IsClosing(const KytVazSession* session); // null-safe

// ---- viewer's side ----

// Runs the viewer's side of a session to the target id (a peer id, an alias or a short id): version 3 when the
// client's protocol version is 3 or more, falling back to version 2 only on INCOMPATIBLE_VERSION; version 2
// otherwise. The time-out (ms) and the cancel event pass unchanged to every step. See the contract for results.
int KytVazSession_Initiate(KytVazSession* session, const char* targetId, uint32_t timeoutMs, kyt_event cancel);

// The brokered road for the viewer's connect code (session/broker.h; the application installs it with
// KytShareeBroker_Set at start-up, so that neither library links the other): a target id
// without a port then goes through the broker client given to the viewer (or the default one). A client that is
// not enabled (no broker configured) answers "peer not found" at once, so the viewer takes the direct road; an
// enabled one is waited for and the session initiated. The viewer takes the transport out of the session (its
// "OnClose" callback is detached then: the viewer's session protocol owns it).
struct KytShareeBroker;
const KytShareeBroker* KytVazSession_ViewerRoad();

// ---- teardown ----

// Ends a sharer's session at the broker (version 3: terminate call signed with the server peer's certificate, 10000
// ms, result unchecked; version 2: the version-2 terminate call). A viewer's session is never terminated at the
// broker. 1, or -1 (and an error line) for a session of an unknown version.
int KytVazSession_Terminate(KytVazSession* session);
// The transport's "OnClose" callback (context: the session): unless closing was set already, sets it and runs
// Terminate, Release and Free. Returns TRUE.
bool KytVazSession_OnTransportClose(void* session);
// Registers KytVazSession_OnTransportClose on the transport with the session as context and stores the transport
// in the session.
void KytVazSession_AttachTransport(KytVazSession* session, KytTransport* transport);

// The session transport over a selected candidate's chain (its head a TCP or a WebSocket layer), on both sides:
// the session's own TLS layer goes on top of every chain, WebSocket included, so that a relay never carries the
// session in clear; the viewer runs the TLS client handshake on it (KytTransport_TlsConnect), the sharer's session
// thread the server handshake (KytTransport_TlsAccept) with `serverCert` (its certificate and key; NULL on the
// viewer). The transport (KYT_TRANSPORT_FLAG_CHAIN) owns the chain; NULL when the head is of another type or a
// layer cannot be made, the chain then freed.
struct KytBio;
struct KytCert;
KytTransport* KytVazSession_TransportOnChain(KytBio* chain, KytCert* serverCert);

// ---- sharer's side (vaz_session_server.cpp) ----

// Starts the session thread once (it runs the TLS server handshake with the stop event as cancel event and hands
// the transport to a new sharer); 1.
int KytVazSession_StartThread(KytVazSession* session);

// The sharer's answers to relayed messages, called by the broker client's HTTP handler on the broker thread: each
// sets the call's response and returns 1, or returns 0 or less and leaves the response unset (the version-3
// complete may have set it before its last step fails).
int KytVazSession_InitiateV2_s(KytVazSession* session, ZorvHttpCall* call);
int KytVazSession_InitiateV3_s(KytVazSession* session, ZorvHttpCall* call);
int KytVazSession_ExchangeV2_s(KytVazSession* session, ZorvHttpCall* call, uint32_t timeoutMs, kyt_event cancel);
int KytVazSession_ExchangeV3_s(KytVazSession* session, ZorvHttpCall* call, uint32_t timeoutMs, kyt_event cancel);
int KytVazSession_CompleteV2_s(KytVazSession* session, ZorvHttpCall* call, uint32_t timeoutMs, kyt_event cancel);
int KytVazSession_CompleteV3_s(KytVazSession* session, ZorvHttpCall* call, uint32_t timeoutMs);
int KytVazSession_TerminateV3_s(KytVazSession* session, ZorvHttpCall* call, uint32_t timeoutMs);
int KytVazSession_GetStatusV3_s(KytVazSession* session, ZorvHttpCall* call, uint32_t timeoutMs);
