// Feeds a router's bytes after the opening through the RPC peer's message processing, as its receive loop does:
// each message's leading fields through the frame rule, then the whole message through the handler, consumed or
// not, until a status ends the connection. The peer has no connection: what it sends goes to a sink that checks
// every message is whole. Calls are pending while the bytes arrive (HTTP and Verify calls 0 to 3, resolves of
// "vaz" and "x"), so responses complete them; relayed requests are answered afterwards on this thread's queue.
// The first input byte chooses: bit 0 a handler and queue for relayed requests, bit 1 role 1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rpc/zorv_peer.h"
#include "rpc/zorv_rpc.h"
#include "rpc/zorv_rpc_internal.h"

#include <winpr/wlog.h>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

int Sink(void*, const uint8_t* bytes, size_t length)
{
    Check(length >= 8);
    const uint32_t size = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                          static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    Check(size == length);
    return static_cast<int>(length);
}

void Answer(ZorvRpcPeer*, void*, ZorvHttpCall* call)
{
    Check(call->request && call->request[call->requestLength] == '\0');
    ZorvHttpCall_SetRsp(call, "HTTP/1.1 200 OK\r\n\r\n", 19);
}

const uint8_t kHandshakeResponse[28] = {28, 0, 0, 0, 1, 28, 0, 0x40, 1, 0, 0, 0, 0x42, 0, 0, 0,
                                        1,  0, 1, 0, 0, 0,  0, 0,    0, 0, 0, 0};
const uint8_t kRegisterResponse[18] = {18, 0, 0, 0, 11, 16, 0, 0x40, 1, 0, 0, 0, 0x42, 0, 0, 0, 0, 0};

ZorvRpcRequest* Pending(ZorvRpcPeer* peer, ZorvRpcPendingList& list, ZorvRpcRequestKind kind, uint32_t callId,
                        const char* name)
{
    auto* request = new ZorvRpcRequest;
    request->kind = kind;
    request->peer = peer;
    request->callId = callId;
    if (name)
        request->name = name;
    request->completion = kyt_event_create(true, false);
    list.items.push_back(request);
    return request;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The peer logs every message at info level; the fuzzer's throughput needs the log quiet.
    static const bool quiet = WLog_SetLogLevel(WLog_GetRoot(), WLOG_ERROR);
    (void)quiet;
    const uint8_t settings = data[0];
    ++data;
    --size;

    ZorvRpc* rpc = ZorvRpc_New((settings & 2) ? 1 : 0);
    ZorvRpcPeer* peer = ZorvRpcPeer_New(rpc);
    Check(rpc && peer);
    ZorvRpcPeer_SetSendSink(peer, Sink, nullptr);
    KytDispatchQueue* queue = nullptr;
    if (settings & 1) {
        queue = KytDispatchQueue_New("fuzz", 0);
        KytDispatchQueue_SetOwner(queue, 0);
        ZorvRpcPeer_SetDispatchQueue(peer, queue);
        ZorvRpcPeer_SetHttpHandler(peer, Answer, nullptr);
    }
    bool consume = false;
    Check(ZorvRpc_HandleMsg(peer, kHandshakeResponse, sizeof(kHandshakeResponse), &consume) == 0 || (settings & 2));
    ZorvRpc_HandleMsg(peer, kRegisterResponse, sizeof(kRegisterResponse), &consume);

    std::vector<ZorvRpcRequest*> requests;
    for (uint32_t id = 0; id < 4; ++id) {
        requests.push_back(Pending(peer, rpc->https, ZorvRpcRequestKind::Http, id, nullptr));
        requests.push_back(Pending(peer, rpc->verifies, ZorvRpcRequestKind::Verify, id, nullptr));
    }
    requests.push_back(Pending(peer, rpc->resolves, ZorvRpcRequestKind::Resolve, 0, "vaz"));
    requests.push_back(Pending(peer, rpc->resolves, ZorvRpcRequestKind::Resolve, 0, "x"));

    // The receive loop over the bytes: a message that is not all there would wait for the rest; here it ends.
    size_t at = 0;
    while (size - at >= 8) {
        uint32_t messageSize = 0;
        if (ZorvRpc_CheckFrame(data + at, &messageSize) < 0)
            break;
        if (messageSize > size - at)
            break;
        // An exact copy, so that a read past the message is caught.
        std::vector<uint8_t> message(data + at, data + at + messageSize);
        const int32_t status = ZorvRpc_HandleMsg(peer, message.data(), messageSize, &consume);
        if (status < 0) {
            Check(status >= ZORV_RPC_ERROR_CONTINUE);
            break;
        }
        Check(consume); // a message left unread always ends the connection
        at += messageSize;
        if (ZorvRpcPeer_GetState(peer) == ZORV_RPC_PEER_TERMINATED)
            break;
    }

    for (ZorvRpcRequest* request : requests) {
        Check(!request->done || request->status <= 0);
        if (request->done && request->status == 0 && request->kind == ZorvRpcRequestKind::Resolve)
            Check(request->name == "vaz" || request->name == "x");
        kyt_event_close(request->completion);
        delete request;
    }
    rpc->https.items.clear();
    rpc->verifies.items.clear();
    rpc->resolves.items.clear();

    if (queue) {
        KytDispatchItem item;
        while (KytDispatch_Dequeue(queue, &item))
            KytDispatch_Exec(queue, &item);
    }
    ZorvRpcPeer_Free(peer);
    KytDispatchQueue_Free(queue);
    ZorvRpc_Free(rpc);
    return 0;
}
