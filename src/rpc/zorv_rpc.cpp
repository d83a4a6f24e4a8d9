/*
 * Makes blocking calls over a broker connection and hands each answer to the caller waiting for
 * it. A call puts a request in the pending list of its kind, sends the encoded message and sleeps
 * on the request's event. ZorvRpc_CompleteCall and ZorvRpc_CompleteResolve find the request for an
 * incoming response, store the outcome and set that event. The lists, each with its own lock, and
 * the spare events live in the ZorvRpc context, which several peers may share. A request has to be
 * listed before its message is sent and off the list before it is freed.
 */
#include "rpc/zorv_rpc.h"

#include "rpc/zorv_rpc_internal.h"
#include "rtc/tls.h"
#include "utils/env.h"
#include "utils/log.h"
#include "utils/timer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr const char* TAG = "ZorvRpc";
constexpr size_t kSendBufferSize = 1024;
// The most a request payload may hold: the message it travels in stays within what a router accepts.
constexpr size_t kMaxPayload = ZORV_RPC_MAX_MESSAGE_SIZE - ZORV_RPC_CALL_HEADER_SIZE;

// The all-null entry ends the table given to KytCallback_Init; further callbacks go above it.
const KytCallback kCallbacks[] = {
    KytCallback_Declare<KytTlsVerifyFn>(ZORV_RPC_CALLBACK_VERIFY),
    KytCallback{nullptr, nullptr, nullptr},
};

// Logs the status and hands it back, so an error path can log and return in one expression. A wait
// that times out does not pass through here; it appears in the outcome line of its call.
int32_t Fail(int32_t status)
{
    KYT_LOG_I(TAG, "ZORV_RPC_ERROR_%s", ZorvRpc_ErrorName(status));
    return status;
}

// Each kind has its own list and lock, so a lookup by id or name never meets requests of another
// kind. An unlisted value falls to the Http list, which leaves no path without a list to return.
ZorvRpcPendingList& ListOf(ZorvRpc* rpc, ZorvRpcRequestKind kind)
{
    switch (kind) {
    case ZorvRpcRequestKind::Resolve:
        return rpc->resolves;
    case ZorvRpcRequestKind::Verify:
        return rpc->verifies;
    case ZorvRpcRequestKind::Http:
    default:
        return rpc->https;
    }
}

// The caller holds list.lock. A request that is not in the list is left alone, which lets Exchange
// remove one that Withdraw has already taken out.
void RemoveLocked(ZorvRpcPendingList& list, ZorvRpcRequest* request)
{
    auto it = std::find(list.items.begin(), list.items.end(), request);
    if (it != list.items.end())
        list.items.erase(it);
}

// Has the form of a dispatch function, but Withdraw also calls it directly on the caller's thread,
// so it takes the lock itself. The 0 it returns is not negative and so does not trigger Withdraw's
// direct removal.
int RemoveOnPeerThread(int32_t, void* list, void* request)
{
    auto* pending = static_cast<ZorvRpcPendingList*>(list);
    std::lock_guard<std::mutex> guard(pending->lock);
    RemoveLocked(*pending, static_cast<ZorvRpcRequest*>(request));
    return 0;
}

constexpr size_t kSpareEvents = 8;

// A clear completion event: a spare one of an earlier call, or a new one.
kyt_event TakeEvent(ZorvRpc* rpc)
{
    {
        // Events in the spare list were reset by FreeRequest before they were stored, so a wait on
        // one cannot end on an earlier call's signal.
        std::lock_guard<std::mutex> guard(rpc->eventLock);
        if (!rpc->spareEvents.empty()) {
            kyt_event event = rpc->spareEvents.back();
            rpc->spareEvents.pop_back();
            return event;
        }
    }
    return kyt_event_create(true, false);
}

// Frees a request that has left its list (nobody can set its event any more); its event is kept for a later call.
void FreeRequest(ZorvRpcRequest* request)
{
    if (!request)
        return;
    // Needs request->peer, so AddRequest sets the peer before the first path on which it frees the
    // request.
    ZorvRpc* rpc = request->peer->context;
    // The reset comes before the event is stored: one still set from this call would wake the next
    // caller before its response. An event that cannot be reset, finds kSpareEvents already stored
    // or cannot be added for lack of memory is closed instead.
    if (request->completion && kyt_event_reset(request->completion)) {
        std::lock_guard<std::mutex> guard(rpc->eventLock);
        if (rpc->spareEvents.size() < kSpareEvents) {
            try {
                rpc->spareEvents.push_back(request->completion);
                // The spare list owns the event from here on; clearing the field keeps the close
                // below from ending it.
                request->completion = nullptr;
            } catch (const std::bad_alloc&) {
            }
        }
    }
    kyt_event_close(request->completion);
    delete request;
}

// A request in its pending list, or NULL (MEMORY) when it cannot be made.
ZorvRpcRequest* AddRequest(ZorvRpcPeer* peer, ZorvRpcRequestKind kind, const char* name, kyt_event cancel)
{
    auto* request = new (std::nothrow) ZorvRpcRequest;
    if (!request)
        return nullptr;
    request->kind = kind;
    request->peer = peer;
    // Borrowed from the caller: FreeRequest closes only the completion event. Without a cancel
    // event the wait ends by response or timeout alone.
    request->cancel = cancel;
    request->completion = TakeEvent(peer->context);
    if (!request->completion) {
        FreeRequest(request);
        return nullptr;
    }
    ZorvRpcPendingList& list = ListOf(peer->context, kind);
    try {
        if (name)
            request->name = name;
        // Calls are paired with their response by this id, resolves by name. The counter belongs
        // to the peer, so two peers of one context may have the same id pending at once.
        if (kind != ZorvRpcRequestKind::Resolve)
            request->callId = peer->nextCallId.fetch_add(1);
        // The request is listed last, once its peer, name and id are set, because a completing
        // thread may compare them as soon as the lock is free. If push_back throws, the request is
        // in no list and can be freed at once.
        std::lock_guard<std::mutex> guard(list.lock);
        list.items.push_back(request);
    } catch (const std::bad_alloc&) {
        FreeRequest(request);
        return nullptr;
    }
    request->start = KytTime_Get();
    return request;
}

// A timeout of 0 means no limit. Success says only that the completion event was set; Exchange
// then takes the call's real status from the request.
int32_t ZorvRpc_Wait(ZorvRpcRequest* request, uint32_t timeoutMs)
{
    // The order gives the result its meaning: index 0 is the completion, index 1 the cancel event,
    // which is waited on only when the caller gave one.
    kyt_event handles[2] = {request->completion, request->cancel};
    const uint32_t count = request->cancel ? 2 : 1;
    const uint32_t rc = kyt_wait_multi(count, handles, false, timeoutMs == 0 ? KYT_INFINITE : timeoutMs);
    if (rc == KYT_WAIT_OBJECT_0)
        return ZORV_RPC_SUCCESS;
    if (count == 2 && rc == KYT_WAIT_OBJECT_0 + 1)
        return Fail(ZORV_RPC_ERROR_CANCELLED);
    if (rc == KYT_WAIT_TIMEOUT)
        return ZORV_RPC_ERROR_TIMEOUT;
    return Fail(ZORV_RPC_ERROR_INTERNAL);
}

// Takes the request out of its list on the peer thread, so that the peer thread can no longer be completing it;
// directly when no peer thread serves the queue any more.
void Withdraw(ZorvRpcRequest* request)
{
    ZorvRpcPeer* peer = request->peer;
    ZorvRpc* rpc = peer->context;
    // The hook runs on the calling thread while the request is still listed and no list lock is
    // held, so a response can still complete the request at this point.
    if (rpc->withdrawHook)
        rpc->withdrawHook(rpc->withdrawHookContext, request);
    ZorvRpcPendingList& list = ListOf(rpc, request->kind);
    // Stays negative when the peer serves no queue; a negative result from the queue leads to the
    // same direct removal. The caller must not hold the list lock here, because RemoveOnPeerThread
    // takes it on the peer thread while this thread waits.
    int rc = -1;
    if (peer->serving.load())
        rc = KytDispatch_Call(peer->ownQueue, 0, &list, request, RemoveOnPeerThread, true);
    if (rc < 0)
        RemoveOnPeerThread(0, &list, request);
}

// Sends the encoded message and waits for the request's completion. The request leaves its list before this
// returns; the status is the call's.
int32_t Exchange(ZorvRpcRequest* request, const KytStream* message, uint32_t timeoutMs)
{
    ZorvRpcPendingList& list = ListOf(request->peer->context, request->kind);
    int32_t status = ZorvRpcPeer_Send(request->peer, message->buffer, KytStream_GetPosition(message));
    if (status == ZORV_RPC_SUCCESS) {
        status = ZorvRpc_Wait(request, timeoutMs);
        if (status < 0)
            Withdraw(request);
    }
    // Taking the lock also waits for a completing thread that has set the event but not yet left
    // its locked block, so the request can be freed afterwards. Example: the wait times out at
    // 1000 ms and the response arrives at 1001 ms, before the withdrawal; done is then set, and
    // the call returns the response's status instead of TIMEOUT.
    std::lock_guard<std::mutex> guard(list.lock);
    RemoveLocked(list, request);
    if (request->done)
        status = request->status; // a response that came in before the withdrawal counts
    return status;
}

// Runs one call or Verify request: common steps around the encoded message.
int32_t CallSync(ZorvRpcPeer* peer, ZorvRpcRequestKind kind, uint32_t dstId, const uint8_t* bytes, size_t length,
                 int32_t timeoutMs, kyt_event cancel, std::vector<uint8_t>* response, uint32_t* callId,
                 uint64_t* elapsed)
{
    ZorvRpc* rpc = peer->context;
    // A negative timeout takes the context's default, while 0 passes through and waits without
    // limit. With the default set to 5000, -1 waits 5000 ms; with the default set to 0, -1 waits
    // forever.
    const uint32_t timeout = timeoutMs < 0 ? static_cast<uint32_t>(rpc->callTimeout.load()) : timeoutMs;
    ZorvRpcRequest* request = AddRequest(peer, kind, nullptr, cancel);
    if (!request)
        return Fail(ZORV_RPC_ERROR_MEMORY);
    *callId = request->callId;
    if (kind == ZorvRpcRequestKind::Http)
        KYT_LOG_D(TAG, "Http msg... (callId=%d).", static_cast<int>(request->callId));
    else
        KYT_LOG_I(TAG, "Verify msg... (callId=%d).", static_cast<int>(request->callId));

    uint8_t buffer[kSendBufferSize];
    KytStream stream;
    KytStream_Init(&stream, buffer, sizeof(buffer), false);
    ZorvRpcCallHeader header;
    header.header.type = kind == ZorvRpcRequestKind::Http ? ZORV_RPC_MSG_HTTP : ZORV_RPC_MSG_VERIFY;
    header.header.flags = ZORV_RPC_FLAG_CALL;
    header.header.srcId = peer->ownId;
    // A Verify request goes to the router itself, so the dstId argument counts only for Http.
    header.header.dstId = kind == ZorvRpcRequestKind::Http ? dstId : peer->routerId.load();
    header.callId = request->callId;
    int32_t status;
    if (!ZorvRpc_EncodeCallMsg(&stream, &header, bytes, length)) {
        ZorvRpcPendingList& list = ListOf(rpc, kind);
        // Exchange normally takes the request off its list; as it does not run here, the removal
        // has to happen before FreeRequest below.
        std::lock_guard<std::mutex> guard(list.lock);
        RemoveLocked(list, request);
        status = Fail(ZORV_RPC_ERROR_MEMORY);
    } else {
        status = Exchange(request, &stream, timeout);
    }
    // Exchange sends straight from the stream's buffer, so the stream is released only once the
    // exchange is over.
    KytStream_Uninit(&stream);
    // The payload is handed over only on success; otherwise the caller's vector stays as it was.
    if (status == ZORV_RPC_SUCCESS)
        response->swap(request->response);
    *elapsed = KytTime_Get() - request->start;
    FreeRequest(request);
    return status;
}

// Http outcomes are logged at the D level and Verify outcomes at I, matching the start lines in
// CallSync. When no request could be made, the line shows callId 0 and 0 ms, the callers' initial
// values.
void LogCallOutcome(ZorvRpcRequestKind kind, uint32_t callId, int32_t status, uint64_t elapsed)
{
    const auto ms = static_cast<unsigned long long>(elapsed);
    const int id = static_cast<int>(callId);
    if (kind == ZorvRpcRequestKind::Http) {
        if (status == ZORV_RPC_SUCCESS)
            KYT_LOG_D(TAG, "Http message (callId=%d) succeeded in %llu ms", id, ms);
        else
            KYT_LOG_D(TAG, "Http message (callId=%d) failed after %llu ms with status %s", id, ms,
                      ZorvRpc_ErrorName(status));
    } else {
        if (status == ZORV_RPC_SUCCESS)
            KYT_LOG_I(TAG, "Verify message (callId=%d) succeeded in %llu ms", id, ms);
        else
            KYT_LOG_I(TAG, "Verify message (callId=%d) failed after %llu ms with status %s", id, ms,
                      ZorvRpc_ErrorName(status));
    }
}

} // namespace

ZorvRpc* ZorvRpc_New(uint32_t role)
{
    auto* rpc = new (std::nothrow) ZorvRpc;
    if (!rpc)
        return nullptr;
    rpc->role = role;
    KytCallback_Init(rpc->callbacks, kCallbacks);
    // The trace switch is not part of the context: each new context sets it again from the
    // environment.
    ZorvHttp_SetTraceEnabled(KytEnv_GetBoolValue("ZORV_HTTP_TRACE", false));
    return rpc;
}

// Takes no lock, so no other thread may still be using the context, not even to free a request,
// which would touch spareEvents.
void ZorvRpc_Free(ZorvRpc* rpc)
{
    if (!rpc)
        return;
    // Pending requests belong to their callers, who are gone by now (the context outlives every call).
    for (kyt_event event : rpc->spareEvents)
        kyt_event_close(event);
    delete rpc;
}

int ZorvRpc_SetRemoteUrl(ZorvRpc* rpc, const char* url)
{
    if (!rpc)
        return -1;
    ZorvTransportUrl normalized;
    // The URL is normalized into a local first, so a rejected one leaves the stored remote
    // unchanged and the lock is held only for the move.
    if (ZorvTransport_NormalizeUrl(url, &normalized) < 0)
        return -1;
    std::lock_guard<std::mutex> guard(rpc->urlLock);
    rpc->remote = std::move(normalized);
    return 1;
}

const char* ZorvRpc_GetRemoteUrl(ZorvRpc* rpc)
{
    if (!rpc)
        return nullptr;
    std::lock_guard<std::mutex> guard(rpc->urlLock);
    // Points into the context's own string: the caller does not free it, and a later
    // ZorvRpc_SetRemoteUrl replaces that string.
    return rpc->remote.url.c_str();
}

// A negative value restores the built-in default. 0 is stored as it is and makes calls that use
// the default wait without limit.
void ZorvRpc_SetCallTimeout(ZorvRpc* rpc, int32_t timeoutMs)
{
    if (rpc)
        rpc->callTimeout = timeoutMs < 0 ? ZORV_RPC_DEFAULT_CALL_TIMEOUT : timeoutMs;
}

int32_t ZorvRpc_GetCallTimeout(ZorvRpc* rpc)
{
    return rpc ? rpc->callTimeout.load() : ZORV_RPC_DEFAULT_CALL_TIMEOUT;
}

bool ZorvRpc_RegisterCallback(ZorvRpc* rpc, const char* name, KytCallbackFunction function, void* context)
{
    if (!rpc)
        return false;
    // Shares its lock with ZorvRpc_ClientConnect, which therefore reads a callback's function and
    // context as a matching pair.
    std::lock_guard<std::mutex> guard(rpc->callbackLock);
    return KytCallback_Register(rpc->callbacks, name, function, context);
}

// Returns success only with a peer that has reached READY; on failure *peerOut is NULL and the
// peer is already freed. The timeout goes in full to the connect and again to the handshake phase:
// with 5000, the second phase starts with 5000 ms of its own.
int32_t ZorvRpc_ClientConnect(ZorvRpc* rpc, ZorvRpcPeer** peerOut, uint32_t timeoutMs, kyt_event cancel)
{
    if (!rpc || !peerOut)
        return Fail(ZORV_RPC_ERROR_ARGUMENT);
    *peerOut = nullptr;
    kyt_event ownCancel = nullptr;
    if (!cancel) {
        // Gives the connect and the handshake phase an event to watch even when the caller passed
        // none; it is closed once both are over.
        ownCancel = kyt_event_create(true, false);
        if (!ownCancel)
            return Fail(ZORV_RPC_ERROR_INTERNAL);
        cancel = ownCancel;
    }
    ZorvRpcPeer* peer = ZorvRpcPeer_New(rpc);
    // The transport is made only when the peer exists, so the failure branch below never has a
    // transport to release.
    ZorvTransport* transport = peer ? ZorvTransport_New() : nullptr;
    if (!peer || !transport) {
        ZorvRpcPeer_Free(peer);
        kyt_event_close(ownCancel);
        return Fail(ZORV_RPC_ERROR_MEMORY);
    }
    std::string url;
    {
        std::lock_guard<std::mutex> guard(rpc->urlLock);
        // Copied under the lock, so a ZorvRpc_SetRemoteUrl during the connect does not change the
        // string in use.
        url = rpc->remote.url;
    }
    KYT_LOG_D(TAG, "Connecting to %s", url.c_str());
    KytTlsVerifyFn verify = nullptr;
    void* verifyContext = nullptr;
    {
        std::lock_guard<std::mutex> guard(rpc->callbackLock);
        if (KytCallback* entry = KytCallback_Find(rpc->callbacks, ZORV_RPC_CALLBACK_VERIFY, true)) {
            verify = KytCallback_Get<KytTlsVerifyFn>(*entry);
            verifyContext = entry->context;
        }
    }
    if (verify)
        ZorvTransport_SetCallback(transport, ZORV_TRANSPORT_OPTION_VERIFY, verify, verifyContext);
    // From here the transport goes with the peer, so later failures free only the peer. The verify
    // callback is set before the connect because the TLS handshake is where it is needed.
    ZorvRpcPeer_AttachTransport(peer, transport);

    int32_t status = ZORV_RPC_SUCCESS;
    // A positive result means connected, 0 cancelled and a negative one any other failure.
    const int rc = ZorvTransport_Connect(transport, url.c_str(), timeoutMs, cancel);
    if (rc == 0)
        status = Fail(ZORV_RPC_ERROR_CANCELLED);
    else if (rc < 0)
        status = Fail(ZORV_RPC_ERROR_UNREACHABLE);
    if (status == ZORV_RPC_SUCCESS) {
        uint8_t handshake[ZORV_RPC_HANDSHAKE_SIZE];
        ZorvRpc_BuildHandshake(handshake, rpc->role == 1 ? ZORV_RPC_FLAG_ROLE : 0);
        status = ZorvRpcPeer_Send(peer, handshake, sizeof(handshake));
    }
    // Handles the router's answers on the calling thread until the peer is READY; the peer thread
    // is started separately, after this function has returned the peer.
    if (status == ZORV_RPC_SUCCESS)
        status = ZorvRpcPeer_RunToState(peer, ZORV_RPC_PEER_READY, timeoutMs, cancel, true);
    kyt_event_close(ownCancel);
    if (status < 0) {
        ZorvRpcPeer_Free(peer);
        return status;
    }
    *peerOut = peer;
    return ZORV_RPC_SUCCESS;
}

int32_t ZorvRpc_ResolveSync(ZorvRpcPeer* peer, const char* name, uint32_t* id, int32_t timeoutMs, kyt_event cancel)
{
    if (id)
        *id = 0;
    if (!peer || !name || !id)
        return Fail(ZORV_RPC_ERROR_ARGUMENT);
    ZorvRpc* rpc = peer->context;
    const uint32_t timeout = timeoutMs < 0 ? static_cast<uint32_t>(rpc->callTimeout.load()) : timeoutMs;
    // The response carries the name back as the wire holds it: pair by the name as sent.
    ZorvRpcIdentity identity;
    // Both the pending name and the message come from this one identity, so the comparison in
    // ZorvRpc_CompleteResolve uses the same text that was sent.
    ZorvRpc_SetIdentity(&identity, name);
    ZorvRpcRequest* request = AddRequest(peer, ZorvRpcRequestKind::Resolve, identity.text, cancel);
    if (!request)
        return Fail(ZORV_RPC_ERROR_MEMORY);
    KYT_LOG_I(TAG, "Resolving \"%s\"", identity.text);

    uint8_t buffer[kSendBufferSize];
    KytStream stream;
    KytStream_Init(&stream, buffer, sizeof(buffer), false);
    ZorvRpcHeader header;
    header.type = ZORV_RPC_MSG_RESOLVE;
    header.flags = 0;
    header.srcId = peer->ownId;
    header.dstId = peer->routerId;
    int32_t status;
    // The id field is 0 because the id is what the request asks for; the response's id reaches the
    // caller through routingId.
    if (!ZorvRpc_EncodeResolveMsg(&stream, &header, 0, &identity)) {
        std::lock_guard<std::mutex> guard(rpc->resolves.lock);
        RemoveLocked(rpc->resolves, request);
        status = Fail(ZORV_RPC_ERROR_MEMORY);
    } else {
        status = Exchange(request, &stream, timeout);
    }
    KytStream_Uninit(&stream);
    const auto ms = static_cast<unsigned long long>(KytTime_Get() - request->start);
    if (status == ZORV_RPC_SUCCESS) {
        *id = request->routingId;
        KYT_LOG_I(TAG, "Resolved \"%s\" -> (0x%04X) in %llu ms", identity.text, *id, ms);
    } else {
        KYT_LOG_I(TAG, "Could not resolve \"%s\" after %llu ms with status %s", identity.text, ms,
                  ZorvRpc_ErrorName(status));
    }
    FreeRequest(request);
    return status;
}

// On success the caller owns *response and releases it with ZorvRpc_FreeBuffer. An empty response
// is still a success, with *response NULL and length 0. A NULL request is accepted only with
// length 0.
int32_t ZorvRpc_VerifySync(ZorvRpcPeer* peer, const uint8_t* request, size_t length, uint8_t** response,
                           uint32_t* responseLength, int32_t timeoutMs, kyt_event cancel)
{
    if (response)
        *response = nullptr;
    if (responseLength)
        *responseLength = 0;
    if (!peer || (!request && length) || !response || !responseLength || length > kMaxPayload)
        return Fail(ZORV_RPC_ERROR_ARGUMENT);
    std::vector<uint8_t> bytes;
    uint32_t callId = 0;
    uint64_t elapsed = 0;
    int32_t status = CallSync(peer, ZorvRpcRequestKind::Verify, 0, request, length, timeoutMs, cancel, &bytes,
                              &callId, &elapsed);
    if (status == ZORV_RPC_SUCCESS && !bytes.empty()) {
        auto* copy = static_cast<uint8_t*>(std::malloc(bytes.size()));
        if (!copy) {
            status = Fail(ZORV_RPC_ERROR_MEMORY);
        } else {
            std::memcpy(copy, bytes.data(), bytes.size());
            *response = copy;
            *responseLength = static_cast<uint32_t>(bytes.size());
        }
    }
    LogCallOutcome(ZorvRpcRequestKind::Verify, callId, status, elapsed);
    return status;
}

int32_t ZorvRpc_HttpSync(ZorvRpcPeer* peer, uint32_t dstId, const uint8_t* request, size_t length, char** response,
                         uint32_t* responseLength, int32_t timeoutMs, kyt_event cancel)
{
    if (response)
        *response = nullptr;
    if (responseLength)
        *responseLength = 0;
    if (!peer || (!request && length) || !response || !responseLength || length > kMaxPayload)
        return Fail(ZORV_RPC_ERROR_ARGUMENT);
    std::vector<uint8_t> bytes;
    uint32_t callId = 0;
    uint64_t elapsed = 0;
    int32_t status = CallSync(peer, ZorvRpcRequestKind::Http, dstId, request, length, timeoutMs, cancel, &bytes,
                              &callId, &elapsed);
    if (status == ZORV_RPC_SUCCESS) {
        // One byte more than the payload, for a terminating zero that the length does not count: a
        // 5-byte response takes 6 bytes and reports 5. An empty response therefore gives an empty
        // string, not NULL as in ZorvRpc_VerifySync.
        auto* copy = static_cast<char*>(std::malloc(bytes.size() + 1));
        if (!copy) {
            status = Fail(ZORV_RPC_ERROR_MEMORY);
        } else {
            if (!bytes.empty())
                std::memcpy(copy, bytes.data(), bytes.size());
            copy[bytes.size()] = '\0';
            *response = copy;
            *responseLength = static_cast<uint32_t>(bytes.size());
        }
    }
    LogCallOutcome(ZorvRpcRequestKind::Http, callId, status, elapsed);
    return status;
}

int32_t ZorvRpc_HttpCallSync(ZorvRpcPeer* peer, uint32_t dstId, ZorvHttpCall* call, int32_t timeoutMs,
                             kyt_event cancel)
{
    if (!call)
        return Fail(ZORV_RPC_ERROR_ARGUMENT);
    // call->callId serves only the trace lines here; the id on the wire is the one AddRequest
    // draws from the peer.
    ZorvHttp_TraceRequest(dstId, call->callId, call->request, call->requestLength);
    char* response = nullptr;
    uint32_t length = 0;
    int32_t status = ZorvRpc_HttpSync(peer, dstId, reinterpret_cast<const uint8_t*>(call->request),
                                      call->requestLength, &response, &length, timeoutMs, cancel);
    if (status == ZORV_RPC_SUCCESS)
        status = ZorvHttpCall_SetRsp(call, response, length);
    // Runs on failure too, when response is still NULL, which free accepts.
    ZorvRpc_FreeBuffer(response);
    ZorvHttp_TraceResponse(dstId, call->callId, call->response, call->responseLength);
    return status;
}

// Counterpart of the malloc in ZorvRpc_VerifySync and ZorvRpc_HttpSync; their buffers are not to
// be released with delete.
void ZorvRpc_FreeBuffer(void* buffer)
{
    std::free(buffer);
}

// Without the failure flag the other bits are ignored. With it the result is always negative:
// flags that decode to 0 or above give INTERNAL, so a failed response cannot pass for a success.
int32_t ZorvRpc_ResponseStatus(uint16_t flags)
{
    if (!(flags & ZORV_RPC_FLAG_FAILURE))
        return ZORV_RPC_SUCCESS;
    const int32_t status = ZorvRpc_StatusFromFlags(flags);
    return status < 0 ? status : ZORV_RPC_ERROR_INTERNAL;
}

void ZorvRpc_CompleteCall(ZorvRpcPeer* peer, ZorvRpcRequestKind kind, ZorvRpcCallMsg& msg)
{
    ZorvRpcPendingList& list = ListOf(peer->context, kind);
    std::lock_guard<std::mutex> guard(list.lock);
    for (ZorvRpcRequest* request : list.items) {
        // The peer is compared as well because ids are unique only per peer: with id 7 pending on
        // two peers, each response must reach its own. A request that is done is skipped, so a
        // repeated response cannot overwrite the first.
        if (request->peer != peer || request->done || request->callId != msg.call.callId)
            continue;
        request->done = true;
        request->status = ZorvRpc_ResponseStatus(msg.call.header.flags);
        if (request->status == ZORV_RPC_SUCCESS)
            request->response = std::move(msg.payload);
        // Set while the lock is held: Exchange needs the same lock before the request can be
        // freed, so the request and its event still exist when this returns.
        kyt_event_set(request->completion);
        return;
    }
    // A response that matches no pending call is dropped.
}

void ZorvRpc_CompleteResolve(ZorvRpcPeer* peer, const ZorvRpcResolveMsg& msg)
{
    ZorvRpcPendingList& list = peer->context->resolves;
    std::lock_guard<std::mutex> guard(list.lock);
    for (ZorvRpcRequest* request : list.items) {
        // Several resolves of one name may be pending on a peer. Each response completes the first
        // one not yet done, so two responses for the same name serve two waiting callers in the
        // order they were listed.
        if (request->peer != peer || request->done || request->name != msg.identity.text)
            continue;
        request->done = true;
        request->status = ZorvRpc_ResponseStatus(msg.header.flags);
        if (request->status == ZORV_RPC_SUCCESS)
            request->routingId = msg.id;
        kyt_event_set(request->completion);
        return;
    }
}

// A NULL hook turns the call in Withdraw off.
void ZorvRpc_SetWithdrawHook(ZorvRpc* rpc, ZorvRpcWithdrawHook hook, void* context)
{
    if (!rpc)
        return;
    rpc->withdrawHook = hook;
    rpc->withdrawHookContext = context;
}

// The request must not have been freed yet, which holds inside the withdraw hook. Takes the list
// lock, so a caller that already holds it would block.
bool ZorvRpcRequest_IsDone(ZorvRpcRequest* request)
{
    if (!request || !request->peer)
        return false;
    ZorvRpcPendingList& list = ListOf(request->peer->context, request->kind);
    std::lock_guard<std::mutex> guard(list.lock);
    return request->done;
}
