// HTTP calls over the RPC link on loopback TLS: one request and its response per iteration, through an echo router of
// the benchmark's own (a TLS server that completes the opening and answers every HTTP message with a fixed response
// carrying the same call id).
//
// - RpcHttpCall/kyt: ZorvRpc_HttpSync on a connected peer whose thread reads the responses: the call's pending
//   record, the encode, the send, the peer thread's wake-up, decode and completion, and the copy out.
// - RpcHttpCall/baseline: the same request message written with KytTransport_Send over a bare TLS KytTransport to
//   the same router, and its response waited for, viewed and consumed on the calling thread. Both sides then move
//   the same bytes through the same TLS, so the ratio is what the RPC client adds to a bare request/response.
#include "rpc/zorv_msg.h"
#include "rpc/zorv_peer.h"
#include "rpc/zorv_rpc.h"
#include "rtc/bio.h"
#include "rtc/cert.h"
#include "rtc/startup.h"
#include "rtc/tls.h"
#include "rtc/transport.h"

#include "net_fixture.h"
#include "pki_fixture.h"

#include <benchmark/benchmark.h>
#include <winpr/wlog.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kWaitMs = 30000;
constexpr uint32_t kRouterId = 1;
constexpr uint32_t kClientId = 0x42;
constexpr uint32_t kEchoId = 0x77;

const std::string kRequest = "GET /drex/kyt/peer/status HTTP/1.1\r\nHost: vaz\r\nAccept: application/json\r\n"
                             "Http-Authorization: Bearer 0123456789abcdef0123456789abcdef\r\n\r\n";
const std::string kResponse = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 27\r\n\r\n"
                              "{\"status\":\"ok\",\"peers\":[1]}";

KytCert* Identity()
{
    static KytCert* identity = kyt_test::MakeIdentity();
    return identity;
}

int AcceptAny(void*, KytCert*, const char*, const char*, uint32_t*, void*)
{
    return 1;
}

void Put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t Get32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

std::vector<uint8_t> Message(uint8_t type, uint8_t offset, uint16_t flags, uint32_t src, uint32_t dst,
                             const uint8_t* payload, size_t length)
{
    std::vector<uint8_t> m(16 + length);
    Put32(m.data(), static_cast<uint32_t>(m.size()));
    m[4] = type;
    m[5] = offset;
    m[6] = static_cast<uint8_t>(flags);
    m[7] = static_cast<uint8_t>(flags >> 8);
    Put32(m.data() + 8, src);
    Put32(m.data() + 12, dst);
    if (length)
        std::memcpy(m.data() + 16, payload, length);
    return m;
}

// The echo router's server end over one accepted socket: TLS accept, then every message answered until Terminate
// or the connection ends.
void ServeRouter(int fd)
{
    KytTransport* server = KytTransport_New(KYT_TRANSPORT_FLAG_TLS);
    KytBio* tcp = KytTransport_GetBio(server, KYT_BIO_TYPE_TCP);
    if (!tcp || KytBio_Call(tcp, KYT_BIO_CTRL_SET_SOCKET, reinterpret_cast<void*>(static_cast<intptr_t>(fd)), 0) != 0) {
        KytTransport_Free(server);
        return;
    }
    KytTransport_SetCert(server, KytCert_Clone(Identity()));
    if (KytTransport_TlsAccept(server, kWaitMs, nullptr) != 1) {
        KytTransport_Free(server);
        return;
    }
    std::vector<uint8_t> answer;
    for (;;) {
        if (KytTransport_WaitData(server, 8, kWaitMs) != 1)
            break;
        const uint32_t size = Get32(KytTransport_ViewData(server, 8));
        if (size < 8 || size > (1u << 20) || KytTransport_WaitData(server, size, kWaitMs) != 1)
            break;
        const uint8_t* m = KytTransport_ViewData(server, size);
        const uint8_t type = m[4];
        if (type == ZORV_RPC_MSG_HANDSHAKE) {
            const uint8_t tail[12] = {1, 0, 1, 0};
            answer = Message(type, 28, ZORV_RPC_FLAG_RESPONSE, kRouterId, kClientId, tail, sizeof(tail));
        } else if (type == ZORV_RPC_MSG_REGISTER) {
            const uint8_t none[2] = {0, 0};
            answer = Message(type, 16, ZORV_RPC_FLAG_RESPONSE, kRouterId, kClientId, none, sizeof(none));
        } else if (type == ZORV_RPC_MSG_HTTP && size >= 20) {
            std::vector<uint8_t> payload(4 + kResponse.size());
            std::memcpy(payload.data(), m + 16, 4); // the call id
            std::memcpy(payload.data() + 4, kResponse.data(), kResponse.size());
            answer = Message(type, 20, ZORV_RPC_FLAG_RESPONSE | ZORV_RPC_FLAG_CALL, Get32(m + 12), Get32(m + 8),
                             payload.data(), payload.size());
        } else if (type == ZORV_RPC_MSG_TERMINATE) {
            answer = Message(type, 16, ZORV_RPC_FLAG_RESPONSE, kRouterId, Get32(m + 8), nullptr, 0);
            KytTransport_SeekData(server, size);
            KytTransport_Send(server, answer.data(), static_cast<uint32_t>(answer.size()));
            break;
        } else {
            answer.clear();
        }
        KytTransport_SeekData(server, size);
        if (!answer.empty() && KytTransport_Send(server, answer.data(), static_cast<uint32_t>(answer.size())) < 0)
            break;
    }
    KytTransport_Free(server);
}

// A listener on 127.0.0.1 whose one connection the router serves on its own thread.
class EchoRouter {
public:
    EchoRouter()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length))
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(kWaitMs)) != 1)
                return;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                ServeRouter(fd);
        });
    }
    ~EchoRouter()
    {
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            ::close(listener_);
    }
    int port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// The application's default log level is off; the peer's per-message info records must not be printed here.
bool QuietLog()
{
    return WLog_SetLogLevel(WLog_GetRoot(), WLOG_WARN);
}

void RpcHttpCallKyt(benchmark::State& state)
{
    static const bool quiet = QuietLog();
    benchmark::DoNotOptimize(quiet);
    static const bool started = KytSocket_Startup();
    if (!started || !Identity()) {
        state.SkipWithError("no socket layer or certificate");
        return;
    }
    EchoRouter router;
    ZorvRpc* rpc = ZorvRpc_New(0);
    const std::string url = "tls://127.0.0.1:" + std::to_string(router.port()) + "/";
    ZorvRpc_SetRemoteUrl(rpc, url.c_str());
    ZorvRpc_RegisterCallback(rpc, ZORV_RPC_CALLBACK_VERIFY, AcceptAny, nullptr);
    ZorvRpcPeer* peer = nullptr;
    if (ZorvRpc_ClientConnect(rpc, &peer, kWaitMs, nullptr) != ZORV_RPC_SUCCESS ||
        ZorvRpcPeer_StartThread(peer) != 0) {
        state.SkipWithError("RPC connect failed");
        ZorvRpcPeer_Free(peer);
        ZorvRpc_Free(rpc);
        return;
    }
    for (auto _ : state) {
        char* response = nullptr;
        uint32_t length = 0;
        const int32_t status = ZorvRpc_HttpSync(peer, kEchoId, reinterpret_cast<const uint8_t*>(kRequest.data()),
                                                kRequest.size(), &response, &length, kWaitMs, nullptr);
        benchmark::DoNotOptimize(response);
        ZorvRpc_FreeBuffer(response);
        if (status != ZORV_RPC_SUCCESS || length != kResponse.size()) {
            state.SkipWithError("call failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    ZorvRpcPeer_Free(peer); // Terminate, answered by the router, which then ends
    ZorvRpc_Free(rpc);
}

void RpcHttpCallBaseline(benchmark::State& state)
{
    static const bool started = KytSocket_Startup();
    int client = -1;
    int server = -1;
    if (!started || !Identity() || !kyt_test::LoopbackSocketPair(client, server)) {
        state.SkipWithError("no loopback pair or certificate");
        return;
    }
    std::thread serving([server] { ServeRouter(server); });
    KytTransport* transport = KytTransport_New(KYT_TRANSPORT_FLAG_TLS);
    KytBio* tcp = KytTransport_GetBio(transport, KYT_BIO_TYPE_TCP);
    KytBio_Call(tcp, KYT_BIO_CTRL_SET_SOCKET, reinterpret_cast<void*>(static_cast<intptr_t>(client)), 0);
    KytTransport_RegisterCallback(transport, KYT_TLS_CALLBACK_VERIFY, AcceptAny, nullptr);
    bool ok = KytTransport_TlsConnect(transport, kWaitMs, nullptr) == 1;
    std::vector<uint8_t> payload(4 + kRequest.size());
    std::memcpy(payload.data() + 4, kRequest.data(), kRequest.size());
    const size_t responseSize = 20 + kResponse.size();
    uint32_t callId = 0;
    for (auto _ : state) {
        if (!ok)
            break;
        Put32(payload.data(), callId++);
        const std::vector<uint8_t> request = Message(ZORV_RPC_MSG_HTTP, 20, ZORV_RPC_FLAG_CALL, kClientId, kEchoId,
                                                     payload.data(), payload.size());
        ok = KytTransport_Send(transport, request.data(), static_cast<uint32_t>(request.size())) >= 0 &&
             KytTransport_WaitData(transport, responseSize, kWaitMs) == 1;
        if (ok) {
            const uint8_t* response = KytTransport_ViewData(transport, responseSize);
            ok = Get32(response) == responseSize && Get32(response + 16) == callId - 1;
            std::vector<uint8_t> copy(response + 20, response + responseSize);
            benchmark::DoNotOptimize(copy.data());
            KytTransport_SeekData(transport, responseSize);
        }
    }
    if (!ok)
        state.SkipWithError("bare request/response failed");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    KytTransport_Free(transport); // the router sees the end and stops
    serving.join();
}

} // namespace

BENCHMARK(RpcHttpCallKyt)->Name("RpcHttpCall/kyt")->UseRealTime();
BENCHMARK(RpcHttpCallBaseline)->Name("RpcHttpCall/baseline")->UseRealTime();
