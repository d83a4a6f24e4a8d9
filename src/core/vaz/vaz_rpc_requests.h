// Version-2 broker requests over the RPC link: the common form of a request (an HTTP/1.1 text sent with
// ZorvRpc_HttpCallSync from the client's RPC peer to a routing id, its reply's status line parsed), the header
// vocabulary of these requests, the capabilities request, name resolution through the router, and the wait for a
// connected client that resolution starts with.
//
// Contract:
// - Requests run on the calling thread and block until the reply, the time-out (ms) or the cancel event (may be
//   NULL). They read the client's RPC peer and broker routing id, which only the broker thread changes: callers
//   other than the broker thread first wait for the client to be connected (KytVaz_Wait).
// - A request text is built in a stream of 2048 initial bytes; every line ends with CR LF.
// - An RPC failure is logged as "ZorvRpc_HttpCallSync received error code from ZorvRpc: <name>" and fails the
//   request; so does a reply whose head or status line does not parse. A status other than the expected one is
//   logged with the whole reply, as "Error status code <status>. Server response: <reply>".
#pragma once

#include "rpc/zorv_http.h"
#include "utils/event.h"
#include "utils/stream.h"

#include <cstddef>
#include <cstdint>

struct KytVaz;

// The header names of version-2 requests and replies.
constexpr const char* KYT_VAZ_HEADER_VERSION = "Vaz-Version";
constexpr const char* KYT_VAZ_HEADER_ID = "Vaz-Id";
constexpr const char* KYT_VAZ_HEADER_TOKEN = "Vaz-Token";
constexpr const char* KYT_VAZ_HEADER_POP_TOKEN = "Pop-Token";
constexpr const char* KYT_VAZ_HEADER_VAZ_POP_TOKEN = "Vaz-Pop-Token";
constexpr const char* KYT_VAZ_HEADER_USER_AGENT = "User-Agent";
constexpr const char* KYT_VAZ_HEADER_MACHINE_NAME = "Kyt-Machine-Name";
constexpr const char* KYT_VAZ_HEADER_CLIENT_TYPE = "Kyt-Client-Type";
constexpr const char* KYT_VAZ_HEADER_SERVER_TYPE = "Kyt-Server-Type";
constexpr const char* KYT_VAZ_HEADER_CLIENT_UNIQUE_ID = "Kyt-Client-Unique-Id";
constexpr const char* KYT_VAZ_HEADER_MACHINE_UNIQUE_ID = "Kyt-Machine-Unique-Id";
constexpr const char* KYT_VAZ_HEADER_DATE = "Date";
constexpr const char* KYT_VAZ_HEADER_AUTHORIZATION = "Authorization";
constexpr const char* KYT_VAZ_HEADER_HTTP_AUTHORIZATION = "Http-Authorization";
constexpr const char* KYT_VAZ_HEADER_PEER_ID = "Vaz-Peer-Id";
constexpr const char* KYT_VAZ_HEADER_PEER_CERTIFICATE = "Vaz-Peer-Certificate";
constexpr const char* KYT_VAZ_HEADER_SOURCE_ID = "Vaz-Source-Id";
constexpr const char* KYT_VAZ_HEADER_SESSION_ID = "Vaz-Session-Id";
constexpr const char* KYT_VAZ_HEADER_SESSION_TOKEN = "Vaz-Session-Token";
constexpr const char* KYT_VAZ_HEADER_VYN_VERSION = "Vyn-Version";
constexpr const char* KYT_VAZ_HEADER_CONTENT_TYPE = "Content-Type";
constexpr const char* KYT_VAZ_HEADER_CONTENT_LENGTH = "Content-Length";
constexpr const char* KYT_VAZ_CONTENT_TYPE_JSON = "application/json";

constexpr size_t KYT_VAZ_REQUEST_INITIAL_SIZE = 2048;
constexpr const char* KYT_VAZ_CAPABILITIES_PATH = "/drex/capabilities";

// A new, empty request stream of KYT_VAZ_REQUEST_INITIAL_SIZE bytes (free with KytStream_Free); NULL when memory
// runs out.
KytStream* KytVazRequest_New();

// Sends the request text (the stream's bytes up to its position) from the client's RPC peer to dstId and parses
// the reply: 1 with the reply in the call (set up by the caller with ZorvHttpCall_Init, released by it with
// ZorvHttpCall_Uninit) and its HTTP status in *status; -1 without an RPC peer, on an RPC failure or a reply that
// does not parse. Safe from any thread: the call holds the link (KytVaz_Disconnect waits for it) and ends when the
// link closes meanwhile (as cancelled), so a broker that goes away never leaves a caller waiting its whole time-out
// on a freed peer.
int KytVaz_RpcHttpRequest(KytVaz* client, uint32_t dstId, KytStream* request, ZorvHttpCall* call, int* status,
                          int32_t timeoutMs, kyt_event cancel);
// Resolves a name through the router over the client's link, without waiting for a connection: the RPC status
// (ZORV_RPC_SUCCESS with *id set). Safe from any thread, like KytVaz_RpcHttpRequest: the link is held for the call
// and a link that closes meanwhile ends it.
int32_t KytVaz_RpcResolve(KytVaz* client, const char* name, uint32_t* id, int32_t timeoutMs, kyt_event cancel);

// 1 when the status is the expected one; otherwise logs it with the call's reply and returns -1.
int KytVaz_ExpectRpcStatus(const ZorvHttpCall* call, int status, int expected);

// The capabilities request of version 2, to the broker's routing id: on a 200 reply with a JSON object body the
// client's version becomes the reply's "vaz_version" when that is 1 or 2 (else 2), its capabilities 0x41 when
// "login_required" is true (else 0x01), and its branding URL and hash empty. 1, or -1 on any failure (the client
// is then unchanged).
int KytVaz_CapabilitiesV2(KytVaz* client, int32_t timeoutMs, kyt_event cancel);

// Resolves a name to a routing id through the router, after waiting for the client (NULL: the default client,
// made when absent) to be connected; the time-out (ms) covers both. 1 resolved (*id set), 0 cancelled by the
// event, -1 for a NULL or empty name, a disabled client, a failed or timed-out wait, an unknown name or another
// failure.
int KytVaz_Resolve(KytVaz* client, const char* name, uint32_t* id, uint32_t timeoutMs, kyt_event cancel);

// Waits until the client is connected, running an attempt on the broker thread when needed (core/vaz/vaz_thread.h).
int KytVaz_Wait(KytVaz* client, uint32_t timeoutMs, kyt_event cancel);
