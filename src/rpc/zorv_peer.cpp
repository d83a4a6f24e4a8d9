/*
 * Runs one connection to the router. ZorvRpc_CheckEventHandles takes one message at a time from
 * the transport and passes it through ZorvRpc_HandleMsg and ZorvRpc_ProcessMsg to a handler for
 * its type; the handlers move the state from handshake over register to ready.
 * ZorvRpcPeer_RunToState drives this until a given state is reached, and ZorvRpcPeer_Thread goes
 * on with it until a stop, a failure or a Terminate. Relayed HTTP requests are answered later from
 * a dispatch queue, so the peer is counted by reference and the transport is shared under
 * sendLock.
 */
#include "rpc/zorv_peer.h"

#include "rpc/zorv_rpc_internal.h"
#include "utils/log.h"
#include "utils/timer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr const char* TAG = "ZorvRpc";
constexpr const char* PEER_TAG = "ZorvRpcPeer";
// Not a limit on messages: a longer one makes the stream grow beyond this buffer.
constexpr size_t kSendBufferSize = 1024;

// Logs a failure where it arises. A status from a callee that already used this is passed on as it
// is, or it would be logged twice.
int32_t Fail(int32_t status)
{
    KYT_LOG_I(TAG, "ZORV_RPC_ERROR_%s", ZorvRpc_ErrorName(status));
    return status;
}

uint32_t Read32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

bool IsResponse(uint16_t flags)
{
    return (flags & ZORV_RPC_FLAG_RESPONSE) != 0;
}

// The types the receive loop consumes after their handler ran; any other message is left unread.
bool IsHandledType(uint8_t type)
{
    // Keep this list in step with the cases of ZorvRpc_ProcessMsg: it decides whether the message
    // is skipped in the transport, also when its handler failed.
    switch (type) {
    case ZORV_RPC_MSG_ERROR:
    case ZORV_RPC_MSG_HANDSHAKE:
    case ZORV_RPC_MSG_TERMINATE:
    case ZORV_RPC_MSG_REGISTER:
    case ZORV_RPC_MSG_IDENTIFY:
    case ZORV_RPC_MSG_VERIFY:
    case ZORV_RPC_MSG_RESOLVE:
    case ZORV_RPC_MSG_HTTP:
        return true;
    default:
        return false;
    }
}

// Runs when the last reference goes, or from ZorvRpcPeer_New on a half-made peer. The thread must
// have been joined by then, since destroying a joinable std::thread ends the process.
void Destroy(ZorvRpcPeer* peer)
{
    {
        // The block ends before the delete, so the mutex is unlocked while it still exists.
        std::lock_guard<std::mutex> guard(peer->sendLock);
        peer->transport.reset();
        peer->reader = nullptr;
    }
    kyt_event_close(peer->stopEvent);
    kyt_event_close(peer->closedEvent);
    KytDispatchQueue_Free(peer->ownQueue);
    delete peer;
}

// Encodes a message into a stream over a buffer of the sender's own and sends it.
template <typename Encode> int32_t EncodeAndSend(ZorvRpcPeer* peer, Encode encode)
{
    // The stream starts on this array and takes other memory when a message outgrows it. The send
    // therefore reads stream.buffer, and KytStream_Uninit has to run on the failing path too.
    uint8_t buffer[kSendBufferSize];
    KytStream stream;
    if (!KytStream_Init(&stream, buffer, sizeof(buffer), false))
        return Fail(ZORV_RPC_ERROR_MEMORY);
    int32_t status = ZORV_RPC_SUCCESS;
    // The encoders report no reason, so whatever made one fail comes out as a memory error.
    if (!encode(&stream))
        status = Fail(ZORV_RPC_ERROR_MEMORY);
    else
        status = ZorvRpcPeer_Send(peer, stream.buffer, KytStream_GetPosition(&stream));
    KytStream_Uninit(&stream);
    return status;
}

int32_t OnHandshake(ZorvRpcPeer* peer, KytStream* s)
{
    if (peer->state.load() != ZORV_RPC_PEER_HANDSHAKE)
        return Fail(ZORV_RPC_ERROR_STATE);
    ZorvRpcHeader header;
    if (!ZorvRpc_DecodeHeader(s, &header))
        return Fail(ZORV_RPC_ERROR_PROTO);
    const bool role1 = peer->context->role == 1;
    int32_t status;
    if (IsResponse(header.flags)) {
        if (!role1) {
            // The ids are written from the router's side, so the destination of its response is
            // this side's own id. In role 1 the ids stay as they are.
            peer->ownId = header.dstId;
            peer->routerId = header.srcId;
        }
        ZorvRpcHeader reg;
        reg.type = ZORV_RPC_MSG_REGISTER;
        reg.flags = 0;
        reg.srcId = peer->ownId;
        reg.dstId = peer->routerId;
        status = EncodeAndSend(peer, [&](KytStream* out) { return ZorvRpc_EncodeRegisterMsg(out, &reg, nullptr, 0); });
    } else {
        // The bit must agree with this side's own role: a request with 0x0100 set is accepted in
        // role 1 and refused otherwise, one without it the other way round.
        if (((header.flags & ZORV_RPC_FLAG_ROLE) != 0) != role1)
            return Fail(ZORV_RPC_ERROR_PROTO);
        uint8_t image[ZORV_RPC_HANDSHAKE_SIZE];
        ZorvRpc_BuildHandshake(image, ZORV_RPC_FLAG_RESPONSE);
        status = ZorvRpcPeer_Send(peer, image, sizeof(image));
    }
    if (status < 0)
        return status; // logged by the send or the encode
    // Set after the send has succeeded. The router's answer cannot be handled too early, because a
    // later pass of ZorvRpc_CheckEventHandles takes it.
    peer->state = ZORV_RPC_PEER_REGISTER;
    return ZORV_RPC_SUCCESS;
}

int32_t OnTerminate(ZorvRpcPeer* peer, KytStream* s, uint32_t size)
{
    ZorvRpcHeader header;
    if (size < ZORV_RPC_TERMINATE_SIZE || !ZorvRpc_DecodeHeader(s, &header))
        return Fail(ZORV_RPC_ERROR_PAYLOAD);
    int32_t status = ZORV_RPC_SUCCESS;
    // A response is not answered in turn, or the two sides could go on exchanging Terminates.
    if (!IsResponse(header.flags)) {
        uint8_t image[ZORV_RPC_TERMINATE_SIZE];
        ZorvRpc_BuildTerminate(image, ZORV_RPC_FLAG_RESPONSE, peer->ownId, header.srcId);
        status = ZorvRpcPeer_Send(peer, image, sizeof(image));
    }
    // Set even when the answer could not be sent. It ends the serve loop and keeps Close from
    // sending a Terminate of its own.
    peer->state = ZORV_RPC_PEER_TERMINATED;
    return status;
}

int32_t OnRegister(ZorvRpcPeer* peer, KytStream* s)
{
    // Register is handled once: the first response makes the state READY, and a second one fails
    // here.
    if (peer->state.load() != ZORV_RPC_PEER_REGISTER)
        return Fail(ZORV_RPC_ERROR_STATE);
    ZorvRpcRegisterMsg msg;
    if (!ZorvRpc_DecodeRegisterMsg(s, &msg) || !IsResponse(msg.header.flags))
        return Fail(ZORV_RPC_ERROR_PROTO);
    // Registered whatever the failure bit says: the router knows this client from here on.
    peer->state = ZORV_RPC_PEER_READY;
    return ZORV_RPC_SUCCESS;
}

// The message is checked and then dropped; nothing from it is stored in the peer.
int32_t OnIdentify(KytStream* s)
{
    ZorvRpcIdentifyMsg msg;
    if (!ZorvRpc_DecodeIdentifyMsg(s, &msg) || !IsResponse(msg.header.flags))
        return Fail(ZORV_RPC_ERROR_PROTO);
    return ZORV_RPC_SUCCESS;
}

int32_t OnVerify(ZorvRpcPeer* peer, KytStream* s)
{
    ZorvRpcCallMsg msg;
    if (!ZorvRpc_DecodeCallMsg(s, &msg) || !IsResponse(msg.call.header.flags))
        return Fail(ZORV_RPC_ERROR_PROTO);
    // msg ends with this function, so ZorvRpc_CompleteCall has to take what it wants to keep
    // before it returns.
    ZorvRpc_CompleteCall(peer, ZorvRpcRequestKind::Verify, msg);
    return ZORV_RPC_SUCCESS;
}

int32_t OnResolve(ZorvRpcPeer* peer, KytStream* s)
{
    ZorvRpcResolveMsg msg;
    if (!ZorvRpc_DecodeResolveMsg(s, &msg) || peer->context->role == 1 || !IsResponse(msg.header.flags))
        return Fail(ZORV_RPC_ERROR_PROTO);
    ZorvRpc_CompleteResolve(peer, msg);
    return ZORV_RPC_SUCCESS;
}

// A response is handed to ZorvRpc_CompleteCall. A request becomes a heap record that travels
// through the queue, together with a peer reference, to ZorvRpc_SendHttpRsp, which disposes of
// both.
int32_t OnHttp(ZorvRpcPeer* peer, KytStream* s)
{
    ZorvRpcCallMsg msg;
    if (!ZorvRpc_DecodeCallMsg(s, &msg))
        return Fail(ZORV_RPC_ERROR_PROTO);
    if (IsResponse(msg.call.header.flags)) {
        ZorvRpc_CompleteCall(peer, ZorvRpcRequestKind::Http, msg);
        return ZORV_RPC_SUCCESS;
    }
    // The handler and the queue are both needed. ZorvRpc_HandleMsg does not forgive this status,
    // so a relayed request without them ends the serve loop.
    if (!peer->handler || !peer->httpQueue)
        return Fail(ZORV_RPC_ERROR_NOT_IMPLEMENTED);
    auto* call = new (std::nothrow) ZorvHttpCall;
    if (!call)
        return Fail(ZORV_RPC_ERROR_MEMORY);
    ZorvHttpCall_Init(call);
    call->callId = msg.call.callId;
    call->peerId = msg.call.header.srcId;
    // The payload goes away with msg, so the record gets its own copy. After a failure delete is
    // enough, as the record holds no text yet.
    if (ZorvHttpCall_SetReq(call, msg.payload.data(), msg.payload.size()) < 0) {
        delete call;
        return Fail(ZORV_RPC_ERROR_MEMORY);
    }
    // Taken before the call is queued: the queue's thread may run ZorvRpc_SendHttpRsp, and with it
    // the release, before KytDispatch_Call returns.
    ZorvRpcPeer_AddRef(peer); // the queued call keeps the peer
    if (KytDispatch_Call(peer->httpQueue, ZORV_RPC_DISPATCH_HTTP, peer, call, ZorvRpc_SendHttpRsp, false) < 0) {
        // The queue's owner has quit: nobody would answer; the router's caller runs into its timeout.
        KYT_LOG_W(PEER_TAG, "relayed HTTP request (callId=%d) dropped: the dispatch queue refused it",
                  static_cast<int>(call->callId));
        // The record was not queued, so the cleanup ZorvRpc_SendHttpRsp would have done happens
        // here. The result is still success, which keeps the connection up.
        ZorvHttpCall_Uninit(call);
        delete call;
        ZorvRpcPeer_Release(peer);
    }
    return ZORV_RPC_SUCCESS;
}

// Closes the connection on the peer thread: a Terminate unless one was exchanged, then the connection goes.
void Close(ZorvRpcPeer* peer)
{
    const int state = peer->state.load();
    if (state != ZORV_RPC_PEER_CLOSING && state != ZORV_RPC_PEER_TERMINATED && peer->reader) {
        uint8_t image[ZORV_RPC_TERMINATE_SIZE];
        ZorvRpc_BuildTerminate(image, 0, peer->ownId, peer->routerId);
        const int32_t sent = ZorvRpcPeer_Send(peer, image, sizeof(image));
        peer->state = ZORV_RPC_PEER_CLOSING;
        // The stop event is left out of this wait, so a stop request does not cut the exchange
        // short. Other messages that arrive meanwhile still go to their handlers.
        if (sent == ZORV_RPC_SUCCESS)
            ZorvRpcPeer_RunToState(peer, ZORV_RPC_PEER_TERMINATED, ZORV_RPC_CLOSE_TIMEOUT, nullptr, false);
    }
    std::shared_ptr<ZorvTransport> last;
    {
        std::lock_guard<std::mutex> guard(peer->sendLock);
        // Moved out under the lock but dropped outside it, so freeing the transport does not hold
        // up a sender that wants sendLock.
        last = std::move(peer->transport);
        peer->reader = nullptr;
    }
    last.reset(); // freed here, or by the last sender still using it
    // Set last, so whoever waits for it finds the connection already gone from the peer.
    kyt_event_set(peer->closedEvent);
}

// Adds the connection's wait handles behind the loop's own; ends the process when they do not fit one wait.
uint32_t AddTransportHandles(ZorvRpcPeer* peer, kyt_event* handles, uint32_t count)
{
    // The call with a null array asks for the number of handles, so the limit is checked before
    // one is written. Without a reader the loop waits on its own handles alone.
    const int extra = peer->reader ? ZorvTransport_GetEventHandles(peer->reader, nullptr) : 0;
    if (extra < 0 || count + static_cast<uint32_t>(extra) >= KYT_MAXIMUM_WAIT_OBJECTS) {
        KYT_LOG_E(PEER_TAG, "Attempting to write more events than MAXIMUM_WAIT_OBJECTS, exiting.");
        std::abort();
    }
    if (extra > 0)
        count += static_cast<uint32_t>(ZorvTransport_GetEventHandles(peer->reader, handles + count));
    return count;
}

void ZorvRpcPeer_Thread(ZorvRpcPeer* peer)
{
    KytDispatchQueue_SetOwner(peer->ownQueue, 0);
    kyt_event queueEvent = KytDispatchQueue_GetEvent(peer->ownQueue);
    int32_t status = ZORV_RPC_SUCCESS;
    for (;;) {
        kyt_event handles[2 + ZORV_TRANSPORT_EVENT_HANDLES];
        uint32_t count = 0;
        // The order gives rc its meaning below: 0 is the stop event, 1 the own queue, and anything
        // higher belongs to the transport.
        handles[count++] = peer->stopEvent;
        handles[count++] = queueEvent;
        count = AddTransportHandles(peer, handles, count);
        const uint32_t rc = kyt_wait_multi(count, handles, false, KYT_INFINITE);
        if (rc == KYT_WAIT_FAILED || rc >= count) {
            KYT_LOG_W(PEER_TAG, "failed to wait on event");
            break;
        }
        if (rc == 0)
            break; // stopped
        if (rc == 1) { // the own queue (a later wake-up takes it when the connection was first)
            KytDispatchItem item;
            // One item is run per wake-up and the transport is looked at right after it, so a full
            // queue does not keep messages waiting.
            if (KytDispatch_Dequeue(peer->ownQueue, &item))
                KytDispatch_Exec(peer->ownQueue, &item);
        }
        // Also reached after a wake-up by the queue; it returns success at once when no bytes have
        // arrived.
        status = ZorvRpc_CheckEventHandles(peer);
        if (status < 0)
            break;
        if (peer->state.load() == ZORV_RPC_PEER_TERMINATED)
            break; // the router ended the connection
    }
    // Stored before Close sets closedEvent, so a waiter can read it then. What happens during
    // Close does not change it.
    peer->closeStatus = status < 0 ? status : ZORV_RPC_SUCCESS;
    // Quit comes first, so that new calls are refused and nothing is queued behind the drain.
    KytDispatch_Quit(peer->ownQueue, 0);
    KytDispatch_Drain(peer->ownQueue);
    peer->serving = false;
    Close(peer);
}

} // namespace

ZorvRpcPeer* ZorvRpcPeer_New(ZorvRpc* rpc)
{
    if (!rpc)
        return nullptr;
    auto* peer = new (std::nothrow) ZorvRpcPeer;
    if (!peer)
        return nullptr;
    peer->context = rpc;
    peer->stopEvent = kyt_event_create(true, false);
    peer->closedEvent = kyt_event_create(true, false);
    peer->ownQueue = KytDispatchQueue_New("ZorvRpcPeer", 0);
    if (!peer->stopEvent || !peer->closedEvent || !peer->ownQueue) {
        Destroy(peer);
        return nullptr;
    }
    return peer;
}

void ZorvRpcPeer_AttachTransport(ZorvRpcPeer* peer, ZorvTransport* transport)
{
    if (!peer)
        return;
    // The deleter keeps its own copy of the flag and does not touch the peer. transportBorrowed
    // must therefore be set before this call; a later change has no effect on this transport.
    const bool borrowed = peer->transportBorrowed;
    std::shared_ptr<ZorvTransport> owned;
    try {
        owned = std::shared_ptr<ZorvTransport>(transport, [borrowed](ZorvTransport* t) {
            if (!borrowed)
                ZorvTransport_Free(t);
        });
    } catch (const std::bad_alloc&) {
        // shared_ptr frees the transport through the deleter when it cannot allocate its count
        return;
    }
    std::lock_guard<std::mutex> guard(peer->sendLock);
    peer->transport = std::move(owned);
    // A plain pointer to the same object for the receiving side. It holds no share, so wherever
    // transport is dropped, reader has to be cleared with it.
    peer->reader = transport;
}

void ZorvRpcPeer_SetSendSink(ZorvRpcPeer* peer, ZorvRpcSendSink sink, void* context)
{
    if (!peer)
        return;
    // With a sink set, ZorvRpcPeer_Send passes the bytes to it and leaves the transport alone;
    // receiving still goes through reader.
    peer->sink = sink;
    peer->sinkContext = context;
}

KytDispatchQueue* ZorvRpcPeer_GetOwnQueue(ZorvRpcPeer* peer)
{
    return peer ? peer->ownQueue : nullptr;
}

void ZorvRpcPeer_AddRef(ZorvRpcPeer* peer)
{
    // The caller must already hold a reference, which is why relaxed order is enough for the
    // increment.
    peer->refs.fetch_add(1, std::memory_order_relaxed);
}

void ZorvRpcPeer_Release(ZorvRpcPeer* peer)
{
    // The acquire-release order makes what other holders did to the peer visible to the thread
    // that destroys it.
    if (peer && peer->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        Destroy(peer);
}

// Call this and ZorvRpcPeer_SetHttpHandler before starting the thread, as OnHttp reads both fields
// without taking a lock. The queue stays the caller's: Destroy frees ownQueue alone.
void ZorvRpcPeer_SetDispatchQueue(ZorvRpcPeer* peer, KytDispatchQueue* queue)
{
    if (peer)
        peer->httpQueue = queue;
}

void ZorvRpcPeer_SetHttpHandler(ZorvRpcPeer* peer, ZorvRpcHttpHandler handler, void* context)
{
    if (!peer)
        return;
    peer->handler = handler;
    peer->handlerContext = context;
}

int ZorvRpcPeer_StartThread(ZorvRpcPeer* peer)
{
    // A thread that ended by itself is still joinable, so it has to go through
    // ZorvRpcPeer_StopThread before another start.
    if (!peer || peer->thread.joinable() || !peer->reader)
        return -1;
    // A stop event left set by an earlier ZorvRpcPeer_StopThread would end the new thread at once.
    kyt_event_reset(peer->stopEvent);
    // Set before the thread exists: the thread clears it when its loop ends, and a store after the
    // start could overwrite that.
    peer->serving = true;
    try {
        peer->thread = std::thread(ZorvRpcPeer_Thread, peer);
    } catch (const std::exception&) {
        peer->serving = false;
        return -1;
    }
    return 0;
}

void ZorvRpcPeer_StopThread(ZorvRpcPeer* peer)
{
    // A call on the peer thread itself does nothing, because a thread cannot join itself.
    if (!peer || !peer->thread.joinable() || peer->thread.get_id() == std::this_thread::get_id())
        return;
    kyt_event_set(peer->stopEvent);
    // The join lasts through Close, including its wait of up to ZORV_RPC_CLOSE_TIMEOUT for the
    // router's Terminate.
    peer->thread.join();
}

// The event belongs to the peer and is closed in Destroy, so it must not be waited on after the
// last reference is gone.
kyt_event ZorvRpcPeer_GetCloseEvent(ZorvRpcPeer* peer)
{
    return peer ? peer->closedEvent : nullptr;
}

uint32_t ZorvRpcPeer_GetOwnId(ZorvRpcPeer* peer)
{
    return peer ? peer->ownId.load() : 0;
}

uint32_t ZorvRpcPeer_GetRouterId(ZorvRpcPeer* peer)
{
    return peer ? peer->routerId.load() : 0;
}

int ZorvRpcPeer_GetState(ZorvRpcPeer* peer)
{
    return peer ? peer->state.load() : 0;
}

// Final once the close event is set: the negative status that broke the serve loop, or 0 when no
// pass of it failed.
int32_t ZorvRpcPeer_GetCloseStatus(ZorvRpcPeer* peer)
{
    return peer ? peer->closeStatus.load() : ZORV_RPC_ERROR_ARGUMENT;
}

void ZorvRpcPeer_Free(ZorvRpcPeer* peer)
{
    if (!peer)
        return;
    // The Terminate is sent by Close on the peer thread, so a peer whose thread was not started
    // drops its connection without one.
    ZorvRpcPeer_StopThread(peer);
    // Queued relayed calls skip their handler from now on. One already past that test finishes its
    // handler and, without a sink, finds no transport to send on. The peer's memory stays until
    // the last of them has released it.
    peer->released = true;
    {
        // Relayed calls still queued answer into nothing from here on.
        std::lock_guard<std::mutex> guard(peer->sendLock);
        peer->transport.reset();
        peer->reader = nullptr;
    }
    ZorvRpcPeer_Release(peer);
}

int32_t ZorvRpcPeer_Send(ZorvRpcPeer* peer, const uint8_t* bytes, size_t length)
{
    if (!peer || !bytes || length == 0 || length > UINT32_MAX)
        return Fail(ZORV_RPC_ERROR_ARGUMENT);
    int rc;
    if (peer->sink) {
        rc = peer->sink(peer->sinkContext, bytes, length);
    } else {
        std::shared_ptr<ZorvTransport> transport;
        {
            std::lock_guard<std::mutex> guard(peer->sendLock);
            // The copy keeps the transport alive for this send even when Close or ZorvRpcPeer_Free
            // drops the peer's share meanwhile. The lock covers the copying, not the send.
            transport = peer->transport;
        }
        rc = transport ? ZorvTransport_Send(transport.get(), bytes, static_cast<uint32_t>(length)) : -1;
    }
    if (rc < 0) {
        return Fail(ZORV_RPC_ERROR_TRANSPORT);
    }
    return ZORV_RPC_SUCCESS;
}

// Takes messages from the same reader as the serve loop, so it must not run beside it: call it
// before ZorvRpcPeer_StartThread, or on the peer thread as Close does.
int32_t ZorvRpcPeer_RunToState(ZorvRpcPeer* peer, int target, uint32_t timeoutMs, kyt_event cancel, bool withStop)
{
    KytTimer timer;
    // 0 means no limit and becomes -1; 5000 stays as it is, and 3000000000 is cut to 2147483647 to
    // fit the signed timer value.
    const int32_t limit = timeoutMs == 0 ? -1 : static_cast<int32_t>(std::min<uint32_t>(timeoutMs, INT32_MAX));
    KytTimer_Create(&timer, limit, 0);
    KytTimer_Start(&timer, 0);
    int32_t status = ZORV_RPC_SUCCESS;
    while (peer->state.load() != target) {
        if (!peer->reader)
            return ZORV_RPC_ERROR_TRANSPORT;
        kyt_event handles[2 + ZORV_TRANSPORT_EVENT_HANDLES];
        uint32_t count = 0;
        // UINT32_MAX marks a handle that is not in the set. It cannot match by chance, as an rc of
        // count or more is refused before the comparison.
        uint32_t cancelIndex = UINT32_MAX;
        uint32_t stopIndex = UINT32_MAX;
        if (cancel) {
            cancelIndex = count;
            handles[count++] = cancel;
        }
        if (withStop) {
            stopIndex = count;
            handles[count++] = peer->stopEvent;
        }
        count = AddTransportHandles(peer, handles, count);
        const int32_t left = KytTimer_GetTimeout(&timer, 0);
        const uint32_t rc = kyt_wait_multi(count, handles, false, left < 0 ? KYT_INFINITE : static_cast<uint32_t>(left));
        // Expiry is tested after a wake-up as well, so a run of other messages cannot stretch the
        // limit.
        if (rc == KYT_WAIT_TIMEOUT || KytTimer_IsExpired(&timer, 0))
            return ZORV_RPC_ERROR_TIMEOUT;
        if (rc == KYT_WAIT_FAILED || rc >= count)
            return Fail(ZORV_RPC_ERROR_INTERNAL);
        if (rc == cancelIndex || rc == stopIndex)
            return Fail(ZORV_RPC_ERROR_CANCELLED);
        status = ZorvRpc_CheckEventHandles(peer);
        if (status < 0)
            return status;
    }
    return status;
}

int32_t ZorvRpc_CheckFrame(const uint8_t* first8, uint32_t* size)
{
    const uint32_t value = Read32(first8);
    *size = value;
    // A size outside the range is refused before the receiver waits for that many bytes. The lower
    // bound of 8 covers the fields ZorvRpc_ParseHeader needs. *size is set in either case.
    if (value < ZORV_RPC_SHORT_HEADER_SIZE || value > ZORV_RPC_MAX_MESSAGE_SIZE) {
        KYT_LOG_W(TAG, "ZorvRpc_RecvMsg: message size %u out of bounds", value);
        return Fail(ZORV_RPC_ERROR_PROTO);
    }
    return ZORV_RPC_SUCCESS;
}

int32_t ZorvRpc_CheckEventHandles(ZorvRpcPeer* peer)
{
    ZorvTransport* transport = peer->reader;
    if (!transport)
        return ZORV_RPC_ERROR_TRANSPORT;
    // A timeout of 0 makes this a look without waiting, since the caller may have been woken by
    // something other than the transport.
    int rc = ZorvTransport_WaitData(transport, ZORV_RPC_SHORT_HEADER_SIZE, 0);
    if (rc < 0)
        return ZORV_RPC_ERROR_TRANSPORT;
    if (rc == 0) {
        // Fewer than 8 bytes are there. One byte is enough to tell an idle connection from a
        // message that has begun.
        if (!ZorvTransport_ViewData(transport, 1))
            return ZORV_RPC_SUCCESS; // nothing to do
        // A message has begun: its leading fields follow within the time of a message's rest.
        if (ZorvTransport_WaitData(transport, ZORV_RPC_SHORT_HEADER_SIZE, ZORV_RPC_MESSAGE_REST_TIMEOUT) <= 0)
            return ZORV_RPC_ERROR_TRANSPORT;
    }
    const uint8_t* head = ZorvTransport_ViewData(transport, ZORV_RPC_SHORT_HEADER_SIZE);
    if (!head)
        return ZORV_RPC_ERROR_TRANSPORT;
    uint32_t size = 0;
    int32_t status = ZorvRpc_CheckFrame(head, &size);
    if (status < 0)
        return status;
    if (ZorvTransport_WaitData(transport, size, ZORV_RPC_MESSAGE_REST_TIMEOUT) <= 0)
        return ZORV_RPC_ERROR_TRANSPORT;
    // Viewing does not consume, so this view starts at the size field again and spans header and
    // payload.
    const uint8_t* message = ZorvTransport_ViewData(transport, size);
    if (!message)
        return ZORV_RPC_ERROR_TRANSPORT;
    bool consume = false;
    status = ZorvRpc_HandleMsg(peer, message, size, &consume);
    // Skipped after the handler has run, because the handler reads the message where it lies in
    // the transport.
    if (consume)
        ZorvTransport_SeekData(transport, size);
    return status;
}

int32_t ZorvRpc_HandleMsg(ZorvRpcPeer* peer, const uint8_t* message, uint32_t size, bool* consume)
{
    *consume = false;
    ZorvRpcHeader header;
    if (size < ZORV_RPC_SHORT_HEADER_SIZE || !ZorvRpc_ParseHeader(message, size, &header))
        return Fail(ZORV_RPC_ERROR_PROTO);
    // Returned before the forgiving test below, so in role 1 a message with a source id other than
    // 0 ends the serve loop.
    if (peer->context->role == 1 && header.srcId != 0)
        return Fail(ZORV_RPC_ERROR_SRC_ID); // left unread
    int32_t status = ZorvRpc_ProcessMsg(peer, message, size);
    *consume = IsHandledType(header.type);
    // When a handler reports one of these two, the trouble concerns a single message, and the
    // connection goes on.
    if (status == ZORV_RPC_ERROR_SRC_ID || status == ZORV_RPC_ERROR_CALL_ID)
        status = ZORV_RPC_SUCCESS;
    return status;
}

int32_t ZorvRpc_ProcessMsg(ZorvRpcPeer* peer, const uint8_t* message, uint32_t size)
{
    ZorvRpcHeader header;
    if (!peer || !message || !ZorvRpc_ParseHeader(message, size, &header))
        return Fail(ZORV_RPC_ERROR_PROTO);
    KYT_LOG_I(TAG, "<< %s %s", ZorvRpc_MsgTypeName(header.type), IsResponse(header.flags) ? "Response" : "Request");
    KytStream stream;
    // The cast only satisfies the stream's parameter type: the handlers below decode from this
    // stream and do not write to it.
    if (!KytStream_Init(&stream, const_cast<uint8_t*>(message), size, false))
        return Fail(ZORV_RPC_ERROR_MEMORY);
    switch (header.type) {
    // Logged above and otherwise ignored; the peer's state stays as it is.
    case ZORV_RPC_MSG_ERROR:
        return ZORV_RPC_SUCCESS;
    case ZORV_RPC_MSG_HANDSHAKE:
        return OnHandshake(peer, &stream);
    case ZORV_RPC_MSG_TERMINATE:
        return OnTerminate(peer, &stream, size);
    case ZORV_RPC_MSG_REGISTER:
        return OnRegister(peer, &stream);
    case ZORV_RPC_MSG_IDENTIFY:
        return OnIdentify(&stream);
    case ZORV_RPC_MSG_VERIFY:
        return OnVerify(peer, &stream);
    case ZORV_RPC_MSG_RESOLVE:
        return OnResolve(peer, &stream);
    case ZORV_RPC_MSG_HTTP:
        return OnHttp(peer, &stream);
    default:
        KYT_LOG_W(TAG, "ZorvRpc_RecvMsg: unknown msg type %d", static_cast<int>(header.type));
        return Fail(ZORV_RPC_ERROR_BAD_REQUEST);
    }
}

// Runs where the HTTP queue is served and owns both parameters: the record and one peer reference,
// which are given up on the way out even when no answer is sent.
int ZorvRpc_SendHttpRsp(int32_t, void* param1, void* param2)
{
    auto* peer = static_cast<ZorvRpcPeer*>(param1);
    auto* call = static_cast<ZorvHttpCall*>(param2);
    if (!peer || !call)
        return -1;
    // After ZorvRpcPeer_Free the handler is not called, as its context may be gone with the owner.
    if (!peer->released.load()) {
        if (peer->handler)
            peer->handler(peer, peer->handlerContext, call);
        ZorvRpcCallHeader header;
        header.header.type = ZORV_RPC_MSG_HTTP;
        header.header.flags = ZORV_RPC_FLAG_RESPONSE | ZORV_RPC_FLAG_CALL;
        header.header.srcId = peer->ownId;
        // The answer goes back to the id the request came from and repeats its callId, by which
        // the caller pairs the two.
        header.header.dstId = call->peerId;
        header.callId = call->callId;
        // When the handler leaves no response, this is null with a length of 0, and a bare 20-byte
        // header goes out.
        const auto* payload = reinterpret_cast<const uint8_t*>(call->response);
        // A failure is logged by the encode or the send; the router's caller runs into its timeout.
        EncodeAndSend(peer,
                      [&](KytStream* out) { return ZorvRpc_EncodeCallMsg(out, &header, payload, call->responseLength); });
    }
    ZorvHttpCall_Uninit(call);
    delete call;
    // Has to come last, as this may be the final reference and destroy the peer.
    ZorvRpcPeer_Release(peer);
    return 0;
}
