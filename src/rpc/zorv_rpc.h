// ZorvRpc: the client end of the RPC link to the broker router. A context (ZorvRpc) holds the router URL, the call
// timeout, the certificate check and the lists of pending synchronous calls; ZorvRpc_ClientConnect dials, runs the
// handshake and the registration on the calling thread and hands back a peer (zorv_peer.h) whose own thread then
// reads every incoming message. The synchronous calls resolve a name to a routing id, send a Verify request to the
// router and send HTTP/1.1 requests to a routing id, each waiting on the caller's thread for its response.
//
// Contract:
// - Every operation returns ZORV_RPC_SUCCESS (0) or a negative ZorvRpcStatus (zorv_msg.h).
// - The context outlives its peers; a peer is freed (ZorvRpcPeer_Free) only once no call on it can still run.
// - Synchronous calls may run on any thread but the peer thread, several at once. A negative timeout means the
//   context's call timeout, 0 means no limit; the cancel event may be NULL. A call whose wait failed is withdrawn on
//   the peer thread before it returns, so the peer thread never touches a request its caller has freed; a response
//   that arrived in the meantime still counts. Pending calls are not woken when the connection ends: they end by
//   their timeout or cancel event.
// - Response buffers handed out belong to the caller, who releases them with ZorvRpc_FreeBuffer.
// - No lock is held across a wait, a send or a callback.
#pragma once

#include "rpc/zorv_http.h"
#include "rpc/zorv_msg.h"
#include "utils/callback.h"
#include "utils/event.h"

#include <cstddef>
#include <cstdint>

struct ZorvRpc;
struct ZorvRpcPeer;

constexpr int32_t ZORV_RPC_DEFAULT_CALL_TIMEOUT = 30000;
// The one callback name of the context: a KytTlsVerifyFn handed to the TLS layer with the router's certificate.
constexpr const char* ZORV_RPC_CALLBACK_VERIFY = "VerifyX509Certificate";

// Role 0 is the client, the only role this program opens. Reads ZORV_HTTP_TRACE into the trace flag.
ZorvRpc* ZorvRpc_New(uint32_t role);
void ZorvRpc_Free(ZorvRpc* rpc);

// 1, or -1 when the URL does not split (the stored URL then stays as it was).
int ZorvRpc_SetRemoteUrl(ZorvRpc* rpc, const char* url);
const char* ZorvRpc_GetRemoteUrl(ZorvRpc* rpc); // "" before a URL was set
// A negative value sets ZORV_RPC_DEFAULT_CALL_TIMEOUT.
void ZorvRpc_SetCallTimeout(ZorvRpc* rpc, int32_t timeoutMs);
int32_t ZorvRpc_GetCallTimeout(ZorvRpc* rpc);
bool ZorvRpc_RegisterCallback(ZorvRpc* rpc, const char* name, KytCallbackFunction function, void* context);

// Dials the remote URL, sends the handshake and runs the peer to registered on the calling thread. 0 with *peer, or
// a negative status and *peer NULL: CANCELLED / UNREACHABLE for the dial, TIMEOUT when the router did not complete
// the handshake and registration in time (0: no limit), or the status that ended the connection.
int32_t ZorvRpc_ClientConnect(ZorvRpc* rpc, ZorvRpcPeer** peer, uint32_t timeoutMs, kyt_event cancel);

int32_t ZorvRpc_ResolveSync(ZorvRpcPeer* peer, const char* name, uint32_t* id, int32_t timeoutMs, kyt_event cancel);
// The response copy has exactly the response length and no NUL after it (NULL for an empty response).
int32_t ZorvRpc_VerifySync(ZorvRpcPeer* peer, const uint8_t* request, size_t length, uint8_t** response,
                           uint32_t* responseLength, int32_t timeoutMs, kyt_event cancel);
// The response copy is NUL-terminated after its length.
int32_t ZorvRpc_HttpSync(ZorvRpcPeer* peer, uint32_t dstId, const uint8_t* request, size_t length, char** response,
                         uint32_t* responseLength, int32_t timeoutMs, kyt_event cancel);
// ZorvRpc_HttpSync with the call's request; the response is stored into the call. Traces both when enabled.
int32_t ZorvRpc_HttpCallSync(ZorvRpcPeer* peer, uint32_t dstId, ZorvHttpCall* call, int32_t timeoutMs,
                             kyt_event cancel);

void ZorvRpc_FreeBuffer(void* buffer);
