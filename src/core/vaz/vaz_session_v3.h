// Brokered sessions of broker protocol version 3: the session calls over the broker's HTTPS API (VazSession, a
// borrowed view of one KytVazSession) and the entry points that the session code uses: the viewer's whole road
// (KytVazSession_InitiateV3_c: resolve, create, initiate, exchange, connect, complete, transport) and the sharer's
// broker calls (relay list, complete, terminate).
//
// Contract:
// - Every call is synchronous on its caller's thread; each HTTP request blocks for at most the time-out (ms) and
//   the association's connect until the time-out or the cancel event. Each step gets the same time-out.
// - Every request is signed by the calling peer (PeerSigner: the viewer's client peer id and certificate, the
//   sharer's server unique id and certificate). The peer messages (initiate, exchange, complete) are posted to
//   "<HTTP URL>/drex/message" with "Request-Target" naming the peer request (and signed for it) and
//   "Zorv-Dst-Id" naming the target's routing id.
// - The entry points return a KytVazStatusCode (0 on success) and log "Entered <name>" at info level; the calls
//   log "Entered <call>" and "Exited <call> successfully" at debug level; failures are logged at error level as
//   their texts say ("vaz error: <Name>", "Error on VazSession::exchange_v3: ...", ...). A missing text or one
//   that is not UTF-8 is INTERNAL.
// - The selected chain always gets the session's own TLS layer (over TCP and WebSocket alike), so a relay never
//   carries the session in clear; the viewer's connect code runs the TLS client handshake on the transport.
// - Tokens, the access token and keys are never logged.
#pragma once

#include "core/vaz/peer_signer.h"
#include "core/vaz/records.h"
#include "core/vaz/vaz_status.h"
#include "pki/result.h"
#include "utils/event.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct KytVazSession;

// The viewer's road: 0, or the failing step's status.
uint32_t KytVazSession_InitiateV3_c(KytVazSession* session, const char* targetId, const char* keyPath,
                                    const char* certPath, uint32_t timeoutMs, kyt_event cancel);
// The sharer's broker calls. Terminate and complete: 0, or INTERNAL for any failure.
uint32_t KytVazSession_TerminateV3(KytVazSession* session, const char* keyPath, const char* certPath,
                                   const char* peerId, uint32_t timeoutMs);
uint32_t KytVazSession_CompleteV3(KytVazSession* session, const char* keyPath, const char* certPath,
                                  const char* peerId, uint32_t timeoutMs);
// 0 with the relay server list (JSON) in the buffer, NUL-terminated; the request's status on a failed request;
// INTERNAL when the text does not fit with its NUL (the buffer is then untouched).
uint32_t KytVazSession_GatherRelaysV3(KytVazSession* session, const char* keyPath, const char* certPath,
                                      const char* peerId, char* buffer, size_t bufferSize, uint32_t timeoutMs);

namespace vaz {

template <typename T> using SessionResult = pki::Result<T, KytVazStatusCode>;

class VazSession {
public:
    explicit VazSession(KytVazSession* session) : session_(session) {}

    KytVazSession* record() const { return session_; }
    std::string vaz_http_url() const;

    // POST <HTTP URL>/session {"target_peer_id": "<uuid>"}: the session id and token stored, the record listed.
    SessionResult<void> create_v3(const Uuid& target_peer_id, const PeerSigner& signer, uint64_t timeout_ms) const;
    SessionResult<void> initiate_v3(const PeerSigner& signer, uint64_t timeout_ms) const;
    // The sharer's answer (a Description JSON text).
    SessionResult<std::string> exchange_v3(std::string_view offer, const PeerSigner& signer,
                                           uint64_t timeout_ms) const;
    SessionResult<void> complete_v3(const Uuid& candidate_id, const PeerSigner& signer, uint64_t timeout_ms) const;
    // Exchange and complete around the relay association; the transport stored in the record. Closes the cancel
    // event at the end when `close_cancel` is set.
    SessionResult<void> connect_v3(const PeerSigner& signer, uint64_t timeout_ms, kyt_event cancel,
                                   bool close_cancel) const;
    SessionResult<void> terminate_v3(const PeerSigner& signer, uint64_t timeout_ms) const;
    SessionResult<void> vaz_complete_v3(const PeerSigner& signer, uint64_t timeout_ms) const;
    SessionResult<std::string> gather_relays_v3(const PeerSigner& signer, uint64_t timeout_ms) const;

private:
    KytVazSession* session_;
};

} // namespace vaz
