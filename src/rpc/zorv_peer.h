// ZorvRpcPeer: one connection to the broker router, made by ZorvRpc_ClientConnect (zorv_rpc.h). Once its thread
// runs, the peer thread reads and processes every incoming message: it completes the pending calls, answers the
// router's handshake and Terminate, and posts each HTTP request that the router relays to this client to the
// caller's dispatch queue, where the HTTP handler answers it (ZorvRpc_SendHttpRsp sends the answer). A malformed or
// unexpected message ends the connection with its status; the peer thread then closes it (a Terminate, at most
// 1000 ms for the router's answer) and sets the closed event.
//
// Contract:
// - SetDispatchQueue and SetHttpHandler are called before StartThread. The handler runs on the dispatch queue's
//   owner thread, as handler(peer, context, call); it sets the response with ZorvHttpCall_SetRsp and returns.
// - StopThread waits without limit for the peer thread (which may first finish waiting for the rest of a message
//   that has begun, at most ZORV_RPC_MESSAGE_REST_TIMEOUT, then for the router's answer to its Terminate, at most
//   ZORV_RPC_CLOSE_TIMEOUT) and is called from any thread but the peer thread and the handler; Free stops the thread first when it still runs. The peer stays valid for relayed calls still queued on
//   the dispatch queue: such a call is dropped, without its handler, once the peer was freed.
// - Sends may come from any thread; the connection is released only when the last send on it has returned.
// - Every size, count and id in a received message is outside input: a size below the header or above
//   ZORV_RPC_MAX_MESSAGE_SIZE ends the connection with PROTO before anything is allocated for it. A Terminate from
//   the router, request or response, also ends the connection (state 5, no Terminate of our own).
#pragma once

#include "rpc/zorv_http.h"
#include "rpc/zorv_msg.h"
#include "utils/dispatch.h"
#include "utils/event.h"

#include <cstddef>
#include <cstdint>

struct ZorvRpc;
struct ZorvRpcPeer;

// The largest message accepted from the router.
constexpr uint32_t ZORV_RPC_MAX_MESSAGE_SIZE = 16u * 1024 * 1024;
// How long the rest of a message may take once its first bytes are there.
constexpr uint32_t ZORV_RPC_MESSAGE_REST_TIMEOUT = 10000;
// How long the close waits for the router's answer to the Terminate.
constexpr uint32_t ZORV_RPC_CLOSE_TIMEOUT = 1000;
// The dispatch id of a relayed HTTP request.
constexpr int32_t ZORV_RPC_DISPATCH_HTTP = 23;

// Peer states.
constexpr int ZORV_RPC_PEER_HANDSHAKE = 1;  // handshake sent, waiting for the response
constexpr int ZORV_RPC_PEER_REGISTER = 2;   // handshake done, Register sent
constexpr int ZORV_RPC_PEER_READY = 3;      // registered; calls may run
constexpr int ZORV_RPC_PEER_CLOSING = 4;    // Terminate sent
constexpr int ZORV_RPC_PEER_TERMINATED = 5; // a Terminate was received

using ZorvRpcHttpHandler = void (*)(ZorvRpcPeer* peer, void* context, ZorvHttpCall* call);

void ZorvRpcPeer_SetDispatchQueue(ZorvRpcPeer* peer, KytDispatchQueue* queue);
void ZorvRpcPeer_SetHttpHandler(ZorvRpcPeer* peer, ZorvRpcHttpHandler handler, void* context);
// 0, or -1 when the thread cannot be created (or runs already, or the peer has no connection).
int ZorvRpcPeer_StartThread(ZorvRpcPeer* peer);
void ZorvRpcPeer_StopThread(ZorvRpcPeer* peer);
kyt_event ZorvRpcPeer_GetCloseEvent(ZorvRpcPeer* peer);
uint32_t ZorvRpcPeer_GetOwnId(ZorvRpcPeer* peer);
uint32_t ZorvRpcPeer_GetRouterId(ZorvRpcPeer* peer);
int ZorvRpcPeer_GetState(ZorvRpcPeer* peer);
// The status that ended the connection (0 while it runs, or when it ended by a stop or a Terminate).
int32_t ZorvRpcPeer_GetCloseStatus(ZorvRpcPeer* peer);
void ZorvRpcPeer_Free(ZorvRpcPeer* peer);

// Sends one encoded message; TRANSPORT (logged) when the connection refuses it or is gone.
int32_t ZorvRpcPeer_Send(ZorvRpcPeer* peer, const uint8_t* bytes, size_t length);

// Answers a relayed request on the dispatch queue's thread: runs the handler, sends its response and frees the call.
// The dispatch function of ZORV_RPC_DISPATCH_HTTP items (param1 the peer, param2 the call).
int ZorvRpc_SendHttpRsp(int32_t id, void* peer, void* call);
