// Session transport throughput over loopback: 32 MiB sent in 64 KiB messages with KytTransport_Send on one thread
// and taken with KytTransport_WaitData/SeekData on another, over TCP, TLS over TCP and WebSocket over TLS over TCP.
//
// Baselines, each moving the same 32 MiB in the same 64 KiB messages in the same run:
// - TransportTcp/baseline: send/recv on a blocking loopback pair with the socket options the Tcp layer sets on
//   ours (no delay, keep-alive, raised buffers), so the ratio is what the transport's buffering and waits add.
// - TransportTls/baseline and TransportWsTls/baseline: a bare mbed TLS write/read loop with the same certificate
//   and socket options. Both sides encrypt and decrypt the same records, so the ratio is what the transport (and,
//   for WsTls, the WebSocket framing and masking) adds over mbed TLS itself; that is the figure that counts.
// - TransportTls/baseline_tcp and TransportWsTls/baseline_tcp: the raw TCP loop, so the cost of TLS itself shows too.
#include "raw_loops.h"

#include "rtc/bio.h"
#include "rtc/cert.h"
#include "rtc/tcp.h"
#include "rtc/tls.h"
#include "rtc/transport.h"
#include "rtc/websocket.h"

// The certificate maker of the tests, compiled into the benchmark (no library holds it).
#include "net_fixture.h"
#include "pki_fixture.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kBytes = 32ull << 20;
constexpr uint32_t kMessage = 64 << 10;
constexpr uint32_t kWaitMs = 30000;

KytCert* Identity()
{
    static KytCert* identity = kyt_test::MakeIdentity();
    return identity;
}

int AcceptAny(void*, KytCert*, const char*, const char*, uint32_t*, void*)
{
    return 1;
}

bool Attach(KytTransport* transport, int fd)
{
    KytBio* tcp = KytTransport_GetBio(transport, KYT_BIO_TYPE_TCP);
    return tcp && KytBio_Call(tcp, KYT_BIO_CTRL_SET_SOCKET, reinterpret_cast<void*>(static_cast<intptr_t>(fd)), 0) == 0;
}

struct Pair {
    KytTransport* sender = nullptr;
    KytTransport* receiver = nullptr;
    ~Pair()
    {
        KytTransport_Free(sender);
        KytTransport_Free(receiver);
    }
    bool Ok() const { return sender && receiver; }
};

void MakeTcpPair(Pair& pair)
{
    int a = -1, b = -1;
    if (!kyt_test::LoopbackSocketPair(a, b))
        return;
    pair.sender = KytTransport_New(0);
    pair.receiver = KytTransport_New(0);
    if (!Attach(pair.sender, a) || !Attach(pair.receiver, b)) {
        KytTransport_Free(pair.sender);
        KytTransport_Free(pair.receiver);
        pair.sender = pair.receiver = nullptr;
    }
}

void MakeTlsPair(Pair& pair)
{
    int a = -1, b = -1;
    if (!Identity() || !kyt_test::LoopbackSocketPair(a, b))
        return;
    KytTransport* client = KytTransport_New(KYT_TRANSPORT_FLAG_TLS);
    KytTransport* server = KytTransport_New(KYT_TRANSPORT_FLAG_TLS);
    if (!Attach(client, a) || !Attach(server, b)) {
        KytTransport_Free(client);
        KytTransport_Free(server);
        return;
    }
    KytTransport_RegisterCallback(client, KYT_TLS_CALLBACK_VERIFY, AcceptAny, nullptr);
    KytTransport_SetCert(server, KytCert_Clone(Identity()));
    int accepted = 0;
    std::thread accepting([&] { accepted = KytTransport_TlsAccept(server, kWaitMs, nullptr); });
    int connected = KytTransport_TlsConnect(client, kWaitMs, nullptr);
    accepting.join();
    if (connected == 1 && accepted == 1) {
        pair.sender = client;
        pair.receiver = server;
    } else {
        KytTransport_Free(client);
        KytTransport_Free(server);
    }
}

// One end of a WebSocket-over-TLS chain built the way the acceptor and the connector build it: a Tcp layer owning
// its object, a Tls layer and a WebSocket layer owning theirs, adopted by a transport.
struct WsEnd {
    KytTransport* transport = nullptr;
    KytWebSocket* ws = nullptr;
    KytTls* tls = nullptr;
    KytBio* tlsLayer = nullptr;

    explicit WsEnd(int fd)
    {
        KytTcp* tcp = KytTcp_New();
        KytBio* tcpLayer = KytBio_New(&KytTcpBio_Def);
        tls = KytTls_New();
        tlsLayer = KytBio_New(&KytTlsBio_Def);
        ws = KytWebSocket_New();
        KytBio* wsLayer = KytBio_New(&KytWebSocketBio_Def);
        transport = KytTransport_New(KYT_TRANSPORT_FLAG_CHAIN);
        KytBio_SetContext(tcpLayer, tcp);
        KytBio_Init(tcpLayer, KYT_BIO_FLAG_OWNER);
        KytBio_Call(tcpLayer, KYT_BIO_CTRL_SET_SOCKET, reinterpret_cast<void*>(static_cast<intptr_t>(fd)), 0);
        KytBio_SetContext(tlsLayer, tls);
        KytBio_Init(tlsLayer, KYT_BIO_FLAG_OWNER);
        KytBio_SetNext(tlsLayer, tcpLayer);
        KytBio_SetContext(wsLayer, ws);
        KytBio_Init(wsLayer, KYT_BIO_FLAG_OWNER);
        KytBio_SetNext(wsLayer, tlsLayer);
        KytTransport_BioAccept(transport, wsLayer);
    }
};

void MakeWsTlsPair(Pair& pair)
{
    int a = -1, b = -1, port = 0;
    if (!Identity() || !kyt_test::LoopbackSocketPair(a, b, &port))
        return;
    WsEnd client(a);
    WsEnd server(b);
    KytBio_Call(client.tlsLayer, KYT_BIO_CTRL_SET_VERIFY_CALLBACK, reinterpret_cast<void*>(&AcceptAny), 0);
    KytBio_Call(server.tlsLayer, KYT_BIO_CTRL_SET_CERT, Identity(), 0);
    const std::string url = "wss://localhost:" + std::to_string(port) + "/";
    int accepted = 0;
    std::thread accepting([&] {
        accepted = KytTls_Accept(server.tls, kWaitMs, nullptr);
        if (accepted == 1)
            accepted = KytWebSocket_BioAccept(server.ws, server.tlsLayer);
    });
    int connected = KytTls_Connect(client.tls, kWaitMs, nullptr);
    if (connected == 1 && KytWebSocket_ParseUrl(client.ws, url.c_str()) == 1)
        connected = KytWebSocket_BioConnect(client.ws, client.tlsLayer, kWaitMs, nullptr);
    else
        connected = -1;
    accepting.join();
    pair.sender = client.transport;
    pair.receiver = server.transport;
    if (connected != 1 || accepted != 1) {
        KytTransport_Free(pair.sender);
        KytTransport_Free(pair.receiver);
        pair.sender = pair.receiver = nullptr;
    }
}

// kBytes through the transports: a writer thread sends, this thread waits for and consumes each message.
void RunTransport(benchmark::State& state, void (*make)(Pair&))
{
    Pair pair;
    make(pair);
    if (!pair.Ok()) {
        state.SkipWithError("transport pair could not be built");
        return;
    }
    const std::vector<uint8_t> message(kMessage, 0x5A);
    for (auto _ : state) {
        std::thread writer([&] {
            for (uint64_t sent = 0; sent < kBytes; sent += kMessage)
                if (KytTransport_Send(pair.sender, message.data(), kMessage) != static_cast<int>(kMessage))
                    return;
        });
        bool ok = true;
        for (uint64_t received = 0; ok && received < kBytes; received += kMessage) {
            ok = KytTransport_WaitData(pair.receiver, kMessage, kWaitMs) == 1;
            benchmark::DoNotOptimize(KytTransport_ViewData(pair.receiver, kMessage));
            KytTransport_SeekData(pair.receiver, kMessage);
        }
        writer.join();
        if (!ok) {
            state.SkipWithError("transfer failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// The same bytes with send and recv on a plain blocking socket pair.
void RunTcpBaseline(benchmark::State& state)
{
    kyt_bench::RawTcpPair pair;
    if (!pair.Ok()) {
        state.SkipWithError("socket pair could not be built");
        return;
    }
    const std::vector<uint8_t> message(kMessage, 0x5A);
    for (auto _ : state) {
        if (!kyt_bench::TcpTransfer(pair, message.data(), kMessage, kBytes)) {
            state.SkipWithError("transfer failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// The same bytes with mbedtls_ssl_write and mbedtls_ssl_read.
void RunTlsBaseline(benchmark::State& state)
{
    kyt_bench::RawTlsPair pair(Identity());
    if (!pair.ready) {
        state.SkipWithError("handshake failed");
        return;
    }
    const std::vector<uint8_t> message(kMessage, 0x5A);
    for (auto _ : state) {
        if (!kyt_bench::TlsTransfer(pair, message.data(), kMessage, kBytes)) {
            state.SkipWithError("transfer failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void TransportTcpKyt(benchmark::State& state)
{
    RunTransport(state, MakeTcpPair);
}

void TransportTlsKyt(benchmark::State& state)
{
    RunTransport(state, MakeTlsPair);
}

void TransportWsTlsKyt(benchmark::State& state)
{
    RunTransport(state, MakeWsTlsPair);
}

} // namespace

BENCHMARK(TransportTcpKyt)->Name("TransportTcp/kyt")->Unit(benchmark::kMillisecond);
BENCHMARK(RunTcpBaseline)->Name("TransportTcp/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(TransportTlsKyt)->Name("TransportTls/kyt")->Unit(benchmark::kMillisecond);
BENCHMARK(RunTlsBaseline)->Name("TransportTls/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(RunTcpBaseline)->Name("TransportTls/baseline_tcp")->Unit(benchmark::kMillisecond);
BENCHMARK(TransportWsTlsKyt)->Name("TransportWsTls/kyt")->Unit(benchmark::kMillisecond);
BENCHMARK(RunTlsBaseline)->Name("TransportWsTls/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(RunTcpBaseline)->Name("TransportWsTls/baseline_tcp")->Unit(benchmark::kMillisecond);
