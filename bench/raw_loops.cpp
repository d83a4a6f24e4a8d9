/*
 * Moves bytes over loopback TCP, plain or under mbed TLS, with direct socket and library calls. A
 * pair holds both ends of one connection and is built before a transfer; a TLS pair also runs its
 * handshake then, with the server end on a second thread. A transfer sends from the client end on
 * a writer thread while the calling thread receives on the server end, and both loops test a
 * shared atomic flag.
 */
#include "raw_loops.h"

#include "rtc/crypto.h"
#include "rtc/tcp.h"

#include "net_fixture.h"
#include "pki_fixture.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/net_sockets.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kyt_bench {

RawTcpPair::RawTcpPair()
{
    if (!kyt_test::LoopbackSocketPair(client, server))
        return;
    KytTcp_SetOptions(client);
    KytTcp_SetOptions(server);
}

RawTcpPair::~RawTcpPair()
{
    if (client >= 0)
        close(client);
    if (server >= 0)
        close(server);
}

// Returns true once at least total bytes have arrived. The writer sends whole chunks, so total
// should be a multiple of chunkSize, which must not be 0: with chunks of 4096 and a total of 10000
// it sends 12288, and the excess can stay unread in the socket.
bool TcpTransfer(const RawTcpPair& pair, const uint8_t* chunk, uint32_t chunkSize, uint64_t total)
{
    std::atomic<bool> ok{true};
    std::thread writer([&] {
        for (uint64_t sent = 0; sent < total && ok; sent += chunkSize)
            for (uint32_t done = 0; done < chunkSize;) {
                // send may take only part of the chunk, so the loop resumes at done. MSG_NOSIGNAL
                // turns a closed peer into an error return instead of a SIGPIPE, which would end
                // the process.
                const ssize_t n = send(pair.client, chunk + done, chunkSize - done, MSG_NOSIGNAL);
                if (n <= 0) {
                    ok = false;
                    return;
                }
                done += static_cast<uint32_t>(n);
            }
    });
    std::vector<uint8_t> buffer(chunkSize);
    for (uint64_t received = 0; received < total && ok;) {
        const ssize_t n = recv(pair.server, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            ok = false;
            shutdown(pair.client, SHUT_RDWR); // unblocks the writer
            break;
        }
        received += static_cast<uint64_t>(n);
    }
    writer.join();
    return ok;
}

namespace {

int Send(void* context, const unsigned char* data, size_t length)
{
    const ssize_t n = send(*static_cast<int*>(context), data, length, MSG_NOSIGNAL);
    return n < 0 ? MBEDTLS_ERR_NET_SEND_FAILED : static_cast<int>(n);
}

int Receive(void* context, unsigned char* buffer, size_t length)
{
    const ssize_t n = recv(*static_cast<int*>(context), buffer, length, 0);
    return n <= 0 ? MBEDTLS_ERR_NET_RECV_FAILED : static_cast<int>(n);
}

} // namespace

// Takes over the socket, which the destructor closes. ssl keeps the addresses of conf and socket,
// so the object must not move; RawTlsPair holds its ends by pointer. identity must outlive a
// server end, as mbed TLS stores pointers to the certificate and key.
RawTlsEnd::RawTlsEnd(int s, bool server, KytCert* identity) : socket(s)
{
    KytTcp_SetOptions(socket);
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

RawTlsEnd::~RawTlsEnd()
{
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    if (socket >= 0)
        close(socket);
}

RawTlsPair::RawTlsPair(KytCert* identity)
{
    int c = -1, s = -1;
    if (!identity || !kyt_test::LoopbackSocketPair(c, s))
        return;
    client = std::make_unique<RawTlsEnd>(c, false, identity);
    server = std::make_unique<RawTlsEnd>(s, true, identity);
    int serverResult = -1;
    // Each handshake waits for messages from the other end, so the two must run at once; on one
    // thread the first would block for good. serverResult may be read only after the join.
    std::thread accepting([&] {
        serverResult = mbedtls_ssl_handshake(&server->ssl);
        if (serverResult != 0)
            shutdown(server->socket, SHUT_RDWR); // unblocks the client's handshake
    });
    const int clientResult = mbedtls_ssl_handshake(&client->ssl);
    if (clientResult != 0)
        shutdown(client->socket, SHUT_RDWR); // unblocks the server's handshake
    accepting.join();
    ready = clientResult == 0 && serverResult == 0;
}

bool TlsTransfer(RawTlsPair& pair, const uint8_t* chunk, uint32_t chunkSize, uint64_t total)
{
    std::atomic<bool> ok{true};
    std::thread writer([&] {
        for (uint64_t sent = 0; sent < total && ok; sent += chunkSize)
            for (uint32_t done = 0; done < chunkSize;) {
                // Takes at most one record per call, 16384 bytes by default, so a chunk of 65536
                // needs four rounds.
                const int n = mbedtls_ssl_write(&pair.client->ssl, chunk + done, chunkSize - done);
                if (n <= 0) {
                    ok = false;
                    return;
                }
                done += static_cast<uint32_t>(n);
            }
    });
    std::vector<uint8_t> buffer(chunkSize);
    for (uint64_t received = 0; received < total && ok;) {
        const int n = mbedtls_ssl_read(&pair.server->ssl, buffer.data(), buffer.size());
        if (n <= 0) {
            ok = false;
            shutdown(pair.client->socket, SHUT_RDWR); // unblocks the writer
            break;
        }
        received += static_cast<uint64_t>(n);
    }
    writer.join();
    return ok;
}

} // namespace kyt_bench
