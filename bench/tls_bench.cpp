// TLS throughput over loopback: 64 MiB written on one thread through the Tls layer over the Tcp layer and read on
// another, against a bare mbed TLS read/write loop over blocking sockets moving the same bytes in the same run.
#include "rtc/bio.h"
#include "rtc/cert.h"
#include "rtc/crypto.h"
#include "rtc/tcp.h"
#include "rtc/tls.h"

#include "net_fixture.h"
#include "pki_fixture.h"

#include <benchmark/benchmark.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kBytes = 64ull << 20;
constexpr uint32_t kChunk = 64 << 10;
constexpr uint32_t kWaitMs = 30000;

int AcceptAll(void*, KytCert*, const char*, const char*, uint32_t*, void*)
{
    return 1;
}

// The two ends of a Tls-over-Tcp connection after the handshake.
struct KytPair {
    KytBio* client = nullptr;
    KytBio* server = nullptr;
    bool ready = false;

    static KytBio* Chain(int socket)
    {
        KytTcp* tcp = KytTcp_New();
        KytBio* tcpBio = KytBio_New(&KytTcpBio_Def);
        KytBio_SetContext(tcpBio, tcp);
        KytBio_Init(tcpBio, KYT_BIO_FLAG_OWNER);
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
        KytBio_Call(server, KYT_BIO_CTRL_SET_CERT, identity, 0);
        KytBio_Call(client, KYT_BIO_CTRL_SET_SERVER_NAME, const_cast<char*>("localhost"), 0);
        KytBio_Call(client, KYT_BIO_CTRL_SET_VERIFY_CALLBACK, reinterpret_cast<void*>(&AcceptAll), 0);
        auto* serverTls = static_cast<KytTls*>(KytBio_GetContext(server));
        auto* clientTls = static_cast<KytTls*>(KytBio_GetContext(client));
        int serverResult = 0;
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

// Bare mbed TLS over blocking sockets, with mbed TLS's default configuration on both ends.
struct RawEnd {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    int socket = -1;

    static int Send(void* context, const unsigned char* data, size_t length)
    {
        ssize_t n = send(*static_cast<int*>(context), data, length, MSG_NOSIGNAL);
        return n < 0 ? MBEDTLS_ERR_NET_SEND_FAILED : static_cast<int>(n);
    }
    static int Receive(void* context, unsigned char* buffer, size_t length)
    {
        ssize_t n = recv(*static_cast<int*>(context), buffer, length, 0);
        return n <= 0 ? MBEDTLS_ERR_NET_RECV_FAILED : static_cast<int>(n);
    }

    RawEnd(int s, bool server, KytCert* identity) : socket(s)
    {
        KytTcp_SetOptions(socket); // the socket options of the Tcp layer, for a like-for-like comparison
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&conf);
        mbedtls_ssl_config_defaults(&conf, server ? MBEDTLS_SSL_IS_SERVER : MBEDTLS_SSL_IS_CLIENT,
                                    MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
        mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, kyt_test::Drbg());
        mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_NONE);
        if (server)
            mbedtls_ssl_conf_own_cert(&conf, KytCert_GetHandle(identity), KytPkey_GetHandle(KytCert_GetPkey(identity)));
        mbedtls_ssl_setup(&ssl, &conf);
        mbedtls_ssl_set_bio(&ssl, &socket, Send, Receive, nullptr);
    }
    ~RawEnd()
    {
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        if (socket >= 0)
            close(socket);
    }
    RawEnd(const RawEnd&) = delete;
    RawEnd& operator=(const RawEnd&) = delete;
};

struct RawPair {
    std::unique_ptr<RawEnd> client;
    std::unique_ptr<RawEnd> server;
    bool ready = false;

    explicit RawPair(KytCert* identity)
    {
        int c = -1, s = -1;
        if (!identity || !kyt_test::LoopbackSocketPair(c, s))
            return;
        client = std::make_unique<RawEnd>(c, false, identity);
        server = std::make_unique<RawEnd>(s, true, identity);
        int serverResult = -1;
        std::thread accepting([&] { serverResult = mbedtls_ssl_handshake(&server->ssl); });
        int clientResult = mbedtls_ssl_handshake(&client->ssl);
        accepting.join();
        ready = clientResult == 0 && serverResult == 0;
    }
};

const std::vector<uint8_t>& Payload()
{
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> bytes(kChunk);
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
        KytPair pair(identity);
        if (!pair.ready) {
            state.SkipWithError("handshake failed");
        } else {
            std::vector<uint8_t> buffer(kChunk);
            for (auto _ : state) {
                std::atomic<bool> ok{true};
                std::thread writer([&] {
                    for (uint64_t sent = 0; sent < kBytes && ok; sent += kChunk) {
                        if (KytBio_Write(pair.client, Payload().data(), kChunk, 0) != static_cast<int>(kChunk))
                            ok = false;
                    }
                });
                uint64_t received = 0;
                while (received < kBytes && ok) {
                    int n = KytBio_Read(pair.server, buffer.data(), kChunk, kWaitMs);
                    if (n < 0)
                        ok = false;
                    else
                        received += static_cast<uint64_t>(n);
                }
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
        RawPair pair(identity);
        if (!pair.ready) {
            state.SkipWithError("handshake failed");
        } else {
            std::vector<uint8_t> buffer(kChunk);
            for (auto _ : state) {
                std::atomic<bool> ok{true};
                std::thread writer([&] {
                    for (uint64_t sent = 0; sent < kBytes && ok;) {
                        int n = mbedtls_ssl_write(&pair.client->ssl, Payload().data() + sent % kChunk,
                                                  kChunk - sent % kChunk);
                        if (n <= 0)
                            ok = false;
                        else
                            sent += static_cast<uint64_t>(n);
                    }
                });
                uint64_t received = 0;
                while (received < kBytes && ok) {
                    int n = mbedtls_ssl_read(&pair.server->ssl, buffer.data(), kChunk);
                    if (n <= 0)
                        ok = false;
                    else
                        received += static_cast<uint64_t>(n);
                }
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

} // namespace

BENCHMARK(TlsLoopbackKyt)->Name("TlsLoopback_64MiB/kyt")->Unit(benchmark::kMillisecond);
BENCHMARK(TlsLoopbackBaseline)->Name("TlsLoopback_64MiB/baseline")->Unit(benchmark::kMillisecond);
