// The records behind ZorvRpc and ZorvRpcPeer, shared by zorv_rpc.cpp and zorv_peer.cpp, and the seams that the
// tests and the fuzz target use to drive the message processing directly. Not for other modules.
//
// Lifetimes: a ZorvRpcRequest is made and freed by its calling thread; while it sits in a pending list the peer
// thread may complete it, only under that list's lock. A peer is reference counted: its owner's reference (dropped by
// ZorvRpcPeer_Free) and one per relayed HTTP call still queued on the dispatch queue. Its connection is a shared
// pointer: the peer thread (or the connecting thread) reads through `reader`, senders take a copy under `sendLock`,
// and the close drops the peer's copy, so the connection is freed once the last send on it has returned.
#pragma once

#include "rpc/zorv_peer.h"
#include "rpc/zorv_rpc.h"
#include "rpc/zorv_transport.h"
#include "utils/callback.h"
#include "utils/dispatch.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

enum class ZorvRpcRequestKind { Resolve, Verify, Http };

struct ZorvRpcRequest {
    ZorvRpcRequestKind kind = ZorvRpcRequestKind::Http;
    ZorvRpcPeer* peer = nullptr;
    int32_t status = 0;
    kyt_event completion = nullptr;
    kyt_event cancel = nullptr;
    uint32_t callId = 0;
    std::vector<uint8_t> response;
    std::string name;
    uint32_t routingId = 0;
    bool done = false;
    uint64_t start = 0;
};

struct ZorvRpcPendingList {
    std::mutex lock;
    std::vector<ZorvRpcRequest*> items;
};

// Called on the calling thread after a call's wait failed, before the call is withdrawn (tests only).
using ZorvRpcWithdrawHook = void (*)(void* context, ZorvRpcRequest* request);

struct ZorvRpc {
    uint32_t role = 0;
    std::atomic<int32_t> callTimeout{ZORV_RPC_DEFAULT_CALL_TIMEOUT};
    std::mutex urlLock;
    ZorvTransportUrl remote;
    ZorvRpcPendingList resolves;
    ZorvRpcPendingList verifies;
    ZorvRpcPendingList https;
    std::mutex callbackLock;
    KytCallback callbacks[2] = {};
    std::mutex eventLock;
    std::vector<kyt_event> spareEvents; // completion events of finished calls, kept clear for the next ones
    ZorvRpcWithdrawHook withdrawHook = nullptr;
    void* withdrawHookContext = nullptr;
};

// Where a peer without a connection sends (the fuzz target): the bytes of one message; >= 0 on success.
using ZorvRpcSendSink = int (*)(void* context, const uint8_t* bytes, size_t length);

struct ZorvRpcPeer {
    ZorvRpc* context = nullptr;
    std::atomic<uint32_t> ownId{0};
    std::atomic<uint32_t> routerId{0};
    std::atomic<int> state{ZORV_RPC_PEER_HANDSHAKE};
    std::atomic<int32_t> closeStatus{0};
    bool transportBorrowed = false;
    ZorvTransport* reader = nullptr;
    std::mutex sendLock;
    std::shared_ptr<ZorvTransport> transport;
    std::atomic<uint32_t> nextCallId{0};
    KytDispatchQueue* httpQueue = nullptr;
    KytDispatchQueue* ownQueue = nullptr;
    kyt_event stopEvent = nullptr;
    kyt_event closedEvent = nullptr;
    ZorvRpcHttpHandler handler = nullptr;
    void* handlerContext = nullptr;
    std::thread thread;
    std::atomic<bool> serving{false}; // the peer thread serves the own queue
    std::atomic<int> refs{1};
    std::atomic<bool> released{false}; // the owner freed the peer
    ZorvRpcSendSink sink = nullptr;
    void* sinkContext = nullptr;
};

// A peer in state 1 with its events and own queue, no connection; NULL when memory runs out.
ZorvRpcPeer* ZorvRpcPeer_New(ZorvRpc* rpc);
// The peer takes the transport (frees it unless borrowed).
void ZorvRpcPeer_AttachTransport(ZorvRpcPeer* peer, ZorvTransport* transport);
void ZorvRpcPeer_SetSendSink(ZorvRpcPeer* peer, ZorvRpcSendSink sink, void* context);
KytDispatchQueue* ZorvRpcPeer_GetOwnQueue(ZorvRpcPeer* peer);
void ZorvRpcPeer_AddRef(ZorvRpcPeer* peer);
void ZorvRpcPeer_Release(ZorvRpcPeer* peer);

// Runs the peer until its state is target: 0, TIMEOUT, CANCELLED or the status that ended the connection.
int32_t ZorvRpcPeer_RunToState(ZorvRpcPeer* peer, int target, uint32_t timeoutMs, kyt_event cancel, bool withStop);
// One look at the connection: processes one whole message when one is there. 0 when nothing (more) is to do.
int32_t ZorvRpc_CheckEventHandles(ZorvRpcPeer* peer);

// The frame rule of the receive loop for the first 8 bytes of a message: 0 and the size, or PROTO for a size below
// 8 (nothing could ever be consumed) or above ZORV_RPC_MAX_MESSAGE_SIZE.
int32_t ZorvRpc_CheckFrame(const uint8_t* first8, uint32_t* size);
// One whole message of `size` bytes: the role check, then ZorvRpc_ProcessMsg. *consume tells whether the receive
// loop takes the message off the connection.
int32_t ZorvRpc_HandleMsg(ZorvRpcPeer* peer, const uint8_t* message, uint32_t size, bool* consume);
int32_t ZorvRpc_ProcessMsg(ZorvRpcPeer* peer, const uint8_t* message, uint32_t size);

// Completion of pending calls by the peer thread (zorv_rpc.cpp).
void ZorvRpc_CompleteCall(ZorvRpcPeer* peer, ZorvRpcRequestKind kind, ZorvRpcCallMsg& msg); // takes the payload
void ZorvRpc_CompleteResolve(ZorvRpcPeer* peer, const ZorvRpcResolveMsg& msg);
// The status a response reports; a failure bit with a magnitude of 0 counts as INTERNAL, never as success.
int32_t ZorvRpc_ResponseStatus(uint16_t flags);

void ZorvRpc_SetWithdrawHook(ZorvRpc* rpc, ZorvRpcWithdrawHook hook, void* context);
bool ZorvRpcRequest_IsDone(ZorvRpcRequest* request);
