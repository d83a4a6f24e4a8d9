// TLS throughput over loopback: 64 MiB written in 64 KiB writes on one thread through the Tls layer over the Tcp
// layer and read on another. The baseline is a bare mbed TLS write/read loop moving the same bytes in the same
// writes, with the same certificate and the Tcp layer's socket options, over blocking sockets: both sides encrypt,
// frame and decrypt the same records, so the ratio is what the Tls and Tcp layers add over mbed TLS itself.
#include "raw_loops.h"

#include "rtc/bio.h"
#include "rtc/cert.h"
#include "rtc/tcp.h"
#include "rtc/tls.h"

#include "net_fixture.h"
#include "pki_fixture.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// The total is an exact multiple of the chunk: 67108864 / 65536 = 1024 writes. Keep it so, because
// the writer steps by whole chunks while the reader stops at kBytes, and any surplus would spill
// into the next iteration.
constexpr uint64_t kBytes = 64ull << 20;
constexpr uint32_t kChunk = 64 << 10;
constexpr uint32_t kWaitMs = 30000;

// Installed as the client's verify callback; it returns 1 whatever certificate and name it gets,
// so the handshake does not hang on how the test identity was made.
int AcceptAll(void*, KytCert*, const char*, const char*, uint32_t*, void*)
{
    return 1;
}

// The two ends of a Tls-over-Tcp connection after the handshake.
struct KytPair {
    KytBio* client = nullptr;
    KytBio* server = nullptr;
    bool ready = false;

    // Builds one end from the bottom up and returns the top Tls layer, through which the whole
    // chain is later used and freed.
    static KytBio* Chain(int socket)
    {
        KytTcp* tcp = KytTcp_New();
        KytBio* tcpBio = KytBio_New(&KytTcpBio_Def);
        KytBio_SetContext(tcpBio, tcp);
        // The owner flag leaves the KytTcp to its layer; nothing here keeps a pointer to free it
        // by. The Tls layer below is set up the same way.
        KytBio_Init(tcpBio, KYT_BIO_FLAG_OWNER);
        // The descriptor's value itself travels in the pointer argument, not the address of a
        // variable.
        KytBio_Call(tcpBio, KYT_BIO_CTRL_SET_SOCKET, reinterpret_cast<void*>(static_cast<intptr_t>(socket)), 0);
        KytBio* tlsBio = KytBio_New(&KytTlsBio_Def);
        KytBio_SetContext(tlsBio, KytTls_New());
        KytBio_Init(tlsBio, KYT_BIO_FLAG_OWNER);
        KytBio_SetNext(tlsBio, tcpBio);
        return tlsBio;
    }

    explicit KytPair(KytCert* identity)
    {
        int c = -1, s = -1;
        if (!identity || !kyt_test::LoopbackSocketPair(c, s))
            return;
        client = Chain(c);
        server = Chain(s);
        // The certificate, server name and callback have to be in place before either handshake
        // call starts.
        KytBio_Call(server, KYT_BIO_CTRL_SET_CERT, identity, 0);
        KytBio_Call(client, KYT_BIO_CTRL_SET_SERVER_NAME, const_cast<char*>("localhost"), 0);
        KytBio_Call(client, KYT_BIO_CTRL_SET_VERIFY_CALLBACK, reinterpret_cast<void*>(&AcceptAll), 0);
        auto* serverTls = static_cast<KytTls*>(KytBio_GetContext(server));
        auto* clientTls = static_cast<KytTls*>(KytBio_GetContext(client));
        int serverResult = 0;
        // Each side of the handshake waits for the other's messages, so accept needs its own
        // thread. The join must come before serverResult is read, since that thread writes it by
        // reference.
        std::thread accepting([&] { serverResult = KytTls_Accept(serverTls, kWaitMs, nullptr); });
        int clientResult = KytTls_Connect(clientTls, kWaitMs, nullptr);
        accepting.join();
        ready = clientResult == 1 && serverResult == 1;
    }
    ~KytPair()
    {
        KytBio_ChainFree(client);
        KytBio_ChainFree(server);
    }
};

const std::vector<uint8_t>& Payload()
{
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> bytes(kChunk);
        // The product wraps at 32 bits and bits 13 to 20 are kept: i = 1 gives 0x9E3779B1 >> 13 =
        // 0x4F1BB, stored as 0xBB; i = 2 gives 0x77.
        for (uint32_t i = 0; i < kChunk; ++i)
            bytes[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
        return bytes;
    }();
    return data;
}

void TlsLoopbackKyt(benchmark::State& state)
{
    KytCert* identity = kyt_test::MakeIdentity();
    {
        // The inner block destroys the pair before the identity it was given is freed.
        KytPair pair(identity);
        if (!pair.ready) {
            state.SkipWithError("handshake failed");
        } else {
            std::vector<uint8_t> buffer(kChunk);
            for (auto _ : state) {
                // Shared by both threads: a failure on either side ends the other's loop at its
                // next check.
                std::atomic<bool> ok{true};
                std::thread writer([&] {
                    for (uint64_t sent = 0; sent < kBytes && ok; sent += kChunk) {
                        if (KytBio_Write(pair.client, Payload().data(), kChunk, 0) != static_cast<int>(kChunk))
                            ok = false;
                    }
                });
                uint64_t received = 0;
                while (received < kBytes && ok) {
                    // A read may return less than a full chunk, so progress is counted in bytes
                    // rather than in reads.
                    int n = KytBio_Read(pair.server, buffer.data(), kChunk, kWaitMs);
                    if (n < 0)
                        ok = false;
                    else
                        received += static_cast<uint64_t>(n);
                }
                // Joined on success and failure alike, before the break: the thread uses this
                // iteration's locals, and destroying a joinable std::thread ends the process.
                writer.join();
                if (!ok) {
                    state.SkipWithError("transfer failed");
                    break;
                }
                benchmark::DoNotOptimize(buffer.data());
            }
        }
    }
    KytCert_Free(identity);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void TlsLoopbackBaseline(benchmark::State& state)
{
    KytCert* identity = kyt_test::MakeIdentity();
    {
        kyt_bench::RawTlsPair pair(identity);
        if (!pair.ready) {
            state.SkipWithError("handshake failed");
        } else {
            for (auto _ : state) {
                // Uses the same payload, chunk size and total as the Kyt run, so the two results
                // can be compared directly.
                if (!kyt_bench::TlsTransfer(pair, Payload().data(), kChunk, kBytes)) {
                    state.SkipWithError("transfer failed");
                    break;
                }
            }
        }
    }
    KytCert_Free(identity);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

} // namespace

BENCHMARK(TlsLoopbackKyt)->Name("TlsLoopback_64MiB/kyt")->Unit(benchmark::kMillisecond);
BENCHMARK(TlsLoopbackBaseline)->Name("TlsLoopback_64MiB/baseline")->Unit(benchmark::kMillisecond);
