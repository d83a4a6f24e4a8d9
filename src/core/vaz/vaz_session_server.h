// The sharer's side of brokered sessions: the answers to the session messages that the broker relays to this
// machine (declared with the session record in core/vaz/vaz_session.h: KytVazSession_InitiateV2_s ...
// KytVazSession_GetStatusV3_s, KytVazSession_StartThread) and the hand-over of a session's transport to a new sharer
// of the broker client's sharing server.
//
// Contract:
// - The answers run on the broker client's dispatch thread, one request at a time; each stores a response and
//   returns 1, or returns -1 with no response (the handler answers 400). The version-3 complete stores its
//   response before its broker call and returns -1 when that call fails.
// - Nothing unauthenticated is accepted: an initiate of version 2 needs a session token signed with the broker's
//   published key whose claims name this session id ("vaz_session_id"), the requesting viewer ("vaz_source_id",
//   the request's "Vaz-Source-Id") and this machine ("vaz_target_id", its broker-given id); version 3 needs a
//   token whose claims name the session, the viewer's peer id and this machine's server peer id, and an HTTP
//   signature by the viewer's certificate (chained to this machine's CA chain, common name = the viewer's peer id,
//   signed within the replay window). The later version-3 messages need the viewer's signature again; status and
//   terminate accept the viewer's or the broker's ("vaz-server" with the broker's key).
// - Every selected candidate chain, direct or relayed, TCP or WebSocket, carries the session in its own end-to-end
//   TLS with this machine's certificate (VynSessionTls_Wrap); the session thread runs the TLS server handshake,
//   cancelled by the session's stop event.
// - The session thread: TLS accept, a new KytSharer over the broker client's settings (else the server's) with the
//   session's user id, KytServer_AcceptClient, KytSharer_SetTransport (the sharer owns the transport from then on;
//   its close runs the session's "OnClose" teardown), KytServer_AttachClient. When the hand-over fails before the
//   sharer took the transport, the thread tears the session down itself (terminate at the broker, release, free),
//   unless a terminate message has begun that already; it never touches the record after freeing it.
#pragma once

#include "core/vaz/vaz_session.h"
#include "utils/event.h"

#include <cstdint>

struct KytVazSession;

// On the session thread: TLS accept on the session's transport (time-out in ms, cancel event), then the sharer
// (see the contract). 1 when the sharer took the transport, -1 otherwise (the transport is then still the session's).
int KytVazSession_StartSharer(KytVazSession* session, uint32_t timeoutMs, kyt_event cancel);
