// Baseline loops shared by the network benchmarks: the same bytes moved over a
// loopback socket pair with plain send/recv, or with bare mbed TLS read/write
// calls, on sockets set up with the Tcp layer's socket options (no delay,
// keep-alive, raised send and receive buffers) so that only our layers differ.
#pragma once

#include "rtc/cert.h"

#include <mbedtls/ssl.h>

#include <cstdint>
#include <memory>

namespace kyt_bench {

// A connected loopback pair with the Tcp layer's options on both ends; closes them.
struct RawTcpPair {
    int client = -1;
    int server = -1;
    RawTcpPair();
    ~RawTcpPair();
    RawTcpPair(const RawTcpPair&) = delete;
    RawTcpPair& operator=(const RawTcpPair&) = delete;
    bool Ok() const { return client >= 0 && server >= 0; }
};

// Sends total bytes from client to server in writes of chunk bytes (a writer
// thread) and receives them on this thread; false when a call fails.
bool TcpTransfer(const RawTcpPair& pair, const uint8_t* chunk, uint32_t chunkSize, uint64_t total);

// One end of a bare mbed TLS connection (mbed TLS's default configuration, no
// peer verification) over a blocking socket it owns.
struct RawTlsEnd {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    int socket = -1;
    RawTlsEnd(int s, bool server, KytCert* identity);
    ~RawTlsEnd();
    RawTlsEnd(const RawTlsEnd&) = delete;
    RawTlsEnd& operator=(const RawTlsEnd&) = delete;
};

// Both ends after the handshake; the server presents identity (not freed here).
struct RawTlsPair {
    std::unique_ptr<RawTlsEnd> client;
    std::unique_ptr<RawTlsEnd> server;
    bool ready = false;
    explicit RawTlsPair(KytCert* identity);
};

// As TcpTransfer, through mbedtls_ssl_write on the client and mbedtls_ssl_read on the server.
bool TlsTransfer(RawTlsPair& pair, const uint8_t* chunk, uint32_t chunkSize, uint64_t total);

} // namespace kyt_bench
