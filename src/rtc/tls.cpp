#include "rtc/tls.h"

#include "rtc/tcp.h"
#include "rtc/webpki.h"
#include "utils/callback.h"
#include "utils/log.h"
#include "utils/timer.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/debug.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ciphersuites.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

struct KytTls {
    KytCallback callbacks[2] = {};
    bool server = false;
    bool configured = false;       // the mbed TLS contexts are set up and must be freed
    std::vector<int> cipherSuites; // ended by 0, given to the configuration
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    char serverName[KYT_TLS_SERVER_NAME_SIZE] = {};
    KytCert* ownCert = nullptr;
    KytBio* layer = nullptr;
    kyt_event pendingEvent = nullptr; // signalled while decrypted bytes wait inside mbed TLS or in `held`
    // Decrypted bytes a peek took out of mbed TLS to join them with the next record's; reads return them first.
    unsigned char held[KYT_TLS_PEEK_MAX] = {};
    uint32_t heldSize = 0;

    // mbed TLS allows one call at a time on a context: every call on the contexts above (and every change of
    // `configured`) holds `context`. Waits for the socket never hold it, so a reader waiting for data does not hold
    // up a writer. `reader` and `writer` keep one reader and one writer at a time: a write that waits for room keeps
    // its record pending inside mbed TLS and must be the one to finish it.
    std::mutex context;
    std::mutex reader;
    std::mutex writer;
};

namespace {

constexpr const char* TAG = "KytTls";

constexpr int MIN_MAJOR_VERSION = MBEDTLS_SSL_MAJOR_VERSION_3;
constexpr int MIN_MINOR_VERSION = MBEDTLS_SSL_MINOR_VERSION_3; // TLS 1.2
constexpr uint32_t READ_TIMEOUT_MS = 10000;
constexpr int DEBUG_THRESHOLD = 1;
constexpr int WRITE_WAIT_SLICE_MS = 1000; // a waiting writer looks again whether the layer was closed meanwhile

const KytCallback CALLBACK_TEMPLATE[] = {
    KytCallback_Declare<KytTlsVerifyFn>(KYT_TLS_CALLBACK_VERIFY),
    {nullptr, nullptr, nullptr},
};

KytTls* Context(KytBio* bio)
{
    return bio ? static_cast<KytTls*>(KytBio_GetContext(bio)) : nullptr;
}

void DiscardDebug(void*, int, const char*, int, const char*)
{
}

int32_t TimerValue(uint32_t timeoutMs)
{
    if (timeoutMs == KYT_INFINITE)
        return -1;
    return static_cast<int32_t>(std::min<uint32_t>(timeoutMs, INT32_MAX));
}

// Milliseconds left as a wait time-out.
uint32_t Remaining(KytTimer* timer)
{
    int32_t left = KytTimer_GetTimeout(timer, 0);
    return left < 0 ? KYT_INFINITE : static_cast<uint32_t>(left);
}

bool IsWant(int rc)
{
    return rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE;
}

void FreeContexts(KytTls* tls)
{
    mbedtls_ssl_free(&tls->ssl);
    mbedtls_ssl_config_free(&tls->conf);
    mbedtls_ctr_drbg_free(&tls->drbg);
    mbedtls_entropy_free(&tls->entropy);
    tls->configured = false;
    tls->heldSize = 0;
    kyt_event_reset(tls->pendingEvent); // the decrypted bytes it signalled went with the contexts
    tls->cipherSuites.clear();
    tls->cipherSuites.shrink_to_fit();
}

// Transfer callbacks (context: the Tls layer). The receive never waits: the operations wait for the socket
// themselves, without holding the contexts, and call mbed TLS again.

// One write of the layer below that does not wait for room: a single send on a Tcp layer, the layer's Write else.
int WriteOnce(KytBio* next, const void* data, uint32_t size)
{
    if (KytBio_GetType(next) == KYT_BIO_TYPE_TCP) {
        KytSocket socket = KYT_INVALID_SOCKET;
        KytBio_Call(next, KYT_BIO_CTRL_GET_SOCKET, &socket, 0);
        return KytTcp_Send(socket, nullptr, data, size);
    }
    return KytBio_Write(next, data, size, 0);
}

int SendCallback(void* context, const unsigned char* data, size_t length)
{
    auto* bio = static_cast<KytBio*>(context);
    KytBio* next = bio ? KytBio_GetNext(bio) : nullptr;
    if (!next)
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    int n = WriteOnce(next, data, static_cast<uint32_t>(std::min<size_t>(length, INT_MAX)));
    if (n > 0)
        return n;
    return n == 0 ? MBEDTLS_ERR_SSL_WANT_WRITE : MBEDTLS_ERR_NET_CONN_RESET;
}

int ReceiveCallback(void* context, unsigned char* buffer, size_t length, uint32_t)
{
    auto* bio = static_cast<KytBio*>(context);
    KytBio* next = bio ? KytBio_GetNext(bio) : nullptr;
    if (!next)
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    int n = KytBio_Read(next, buffer, static_cast<uint32_t>(std::min<size_t>(length, INT_MAX)), 0);
    if (n > 0)
        return n;
    return n == 0 ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_NET_CONN_RESET;
}

// Waits until the layer below takes more bytes; false when it cannot be waited on.
bool WaitWritable(KytTls* tls, uint32_t timeoutMs)
{
    KytBio* next = tls->layer ? KytBio_GetNext(tls->layer) : nullptr;
    int ms = timeoutMs == KYT_INFINITE ? -1 : static_cast<int>(std::min<uint32_t>(timeoutMs, INT_MAX));
    KytSocket socket = KYT_INVALID_SOCKET;
    if (next)
        KytBio_Call(next, KYT_BIO_CTRL_GET_SOCKET, &socket, 0); // layers between pass the socket's question down
    if (socket < 0) {
        poll(nullptr, 0, std::min(ms < 0 ? 1 : ms, 1)); // a layer without socket: try again shortly
        return true;
    }
    pollfd fd{socket, POLLOUT, 0};
    return poll(&fd, 1, ms) >= 0 || errno == EINTR;
}

// Waits for the handles of the layers below and the cancel event; the wait result.
uint32_t WaitReadable(KytTls* tls, uint32_t timeoutMs, kyt_event cancel)
{
    KytBio* next = tls->layer ? KytBio_GetNext(tls->layer) : nullptr;
    if (!next)
        return KYT_WAIT_FAILED;
    KytBioReactor reactor;
    KytBioReactor_Init(&reactor);
    KytBio_Event(next, &reactor, KYT_BIO_EVENT_DEFAULT);
    if (cancel)
        KytBioReactor_AddEvent(&reactor, cancel);
    return KytBioReactor_Wait(&reactor, timeoutMs);
}

bool Cancelled(kyt_event cancel)
{
    return cancel && kyt_wait_single(cancel, 0) == KYT_WAIT_OBJECT_0;
}

// Context set-up of both handshakes; a second handshake on the same object starts from fresh contexts.
void SetUpContexts(KytTls* tls, bool server)
{
    if (tls->configured)
        FreeContexts(tls);
    mbedtls_ssl_init(&tls->ssl);
    mbedtls_ssl_config_init(&tls->conf);
    mbedtls_ctr_drbg_init(&tls->drbg);
    mbedtls_entropy_init(&tls->entropy);
    int rc = mbedtls_ctr_drbg_seed(&tls->drbg, mbedtls_entropy_func, &tls->entropy, nullptr, 0);
    if (rc != 0)
        KYT_LOG_E(TAG, "mbedtls_ctr_drbg_seed failure: 0x%04X", static_cast<unsigned>(-rc));
    tls->configured = true;
    tls->server = server;
}

enum class Step { Done, Again, Verify };

// Runs the handshake until it completes, fails, is cancelled or runs out of time. Done: 1; Verify: the client's
// handshake reported a certificate that failed verification; otherwise `result` holds the answer.
Step RunHandshake(KytTls* tls, KytTimer* timer, kyt_event cancel, int& result)
{
    for (;;) {
        int rc;
        {
            std::lock_guard<std::mutex> lock(tls->context);
            rc = tls->configured ? mbedtls_ssl_handshake(&tls->ssl) : MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
        }
        if (rc == 0)
            return Step::Done;
        if (Cancelled(cancel)) {
            result = 0;
            return Step::Again;
        }
        if (KytTimer_IsExpired(timer, 0)) {
            result = KYT_TLS_HANDSHAKE_FAILURE;
            return Step::Again;
        }
        if (rc == MBEDTLS_ERR_SSL_HELLO_VERIFY_REQUIRED) {
            if (tls->server) {
                KYT_LOG_D(TAG, "mbedtls_ssl_session_reset");
                std::lock_guard<std::mutex> lock(tls->context);
                mbedtls_ssl_session_reset(&tls->ssl);
            }
            continue;
        }
        if (rc == MBEDTLS_ERR_SSL_WANT_READ) {
            if (WaitReadable(tls, Remaining(timer), cancel) == KYT_WAIT_FAILED) {
                result = KYT_TLS_HANDSHAKE_FAILURE;
                return Step::Again;
            }
            continue;
        }
        if (rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
            WaitWritable(tls, Remaining(timer));
            continue;
        }
        if (!tls->server && rc == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED)
            return Step::Verify;
        KYT_LOG_E(TAG,
                  tls->server ? "mbedtls_ssl_handshake server failure: 0x%04X"
                              : "mbedtls_ssl_handshake client failure: 0x%04X",
                  static_cast<unsigned>(-rc));
        result = KYT_TLS_HANDSHAKE_FAILURE;
        return Step::Again;
    }
}

// Whether the name goes into the client's server-name extension: not when it is empty or an IPv4 or IPv6 address
// (bracketed or not).
bool SendsServerName(const char* name)
{
    if (!name || !name[0])
        return false;
    char text[KYT_TLS_SERVER_NAME_SIZE] = {};
    const size_t length = strnlen(name, sizeof(text) - 1);
    if (length >= 2 && name[0] == '[' && name[length - 1] == ']')
        std::memcpy(text, name + 1, length - 2);
    else
        std::memcpy(text, name, length);
    in6_addr address{};
    return inet_pton(AF_INET, text, &address) != 1 && inet_pton(AF_INET6, text, &address) != 1;
}

// The peer certificate after the client handshake, judged by the registered check.
int VerifyPeer(KytTls* tls)
{
    uint32_t flags = 0;
    KytCert* peer = nullptr;
    {
        std::lock_guard<std::mutex> lock(tls->context);
        flags = mbedtls_ssl_get_verify_result(&tls->ssl);
        if (flags == 0)
            return 1;
        const mbedtls_x509_crt* chain = tls->ssl.session ? tls->ssl.session->peer_cert : nullptr;
        if (!chain && tls->ssl.session_negotiate)
            chain = tls->ssl.session_negotiate->peer_cert;
        if (!chain)
            return -1;
        peer = KytCert_New();
        if (peer && KytCert_Init(peer, chain) != 1) {
            KytCert_Free(peer);
            peer = nullptr;
        }
    }
    // Called without the contexts held: the check may query the layer (the peer certificate, call 3001).
    const KytCallback& check = tls->callbacks[0]; // the table's one entry
    int result = -1;
    if (check.function)
        result = KytCallback_Call<KytTlsVerifyFn>(check, -1, peer, tls->serverName, tls->serverName, &flags, nullptr);
    else
        KYT_LOG_E(TAG, "no certificate check registered: the peer certificate of %s (flags 0x%08X) is refused",
                  tls->serverName, flags);
    KytCert_Free(peer);
    return result > 0 ? 1 : result;
}

// The web trust store's CA chain as a certificate object, copied once from the process-wide store.
class WebTrustChain {
public:
    static const KytCert* Get()
    {
        static WebTrustChain store;
        return store.chain_;
    }
    WebTrustChain(const WebTrustChain&) = delete;
    WebTrustChain& operator=(const WebTrustChain&) = delete;

private:
    WebTrustChain()
    {
        KytWebPki* pki = KytWebPki_Get();
        KytCert* chain = pki ? KytCert_New() : nullptr;
        if (chain && KytCert_Init(chain, KytWebPki_GetCaChainHandle(pki)) != 1) {
            KYT_LOG_E(TAG, "the web trust store's certificates cannot be copied");
            KytCert_Free(chain);
            chain = nullptr;
        }
        if (pki)
            KytWebPki_Release();
        chain_ = chain;
    }
    ~WebTrustChain() { KytCert_Free(chain_); }

    KytCert* chain_ = nullptr;
};

// Tls layer slots.

int TlsInit(KytBio* bio, uint32_t flags)
{
    KytTls* tls = Context(bio);
    if (!tls)
        return -1;
    if (!tls->pendingEvent) {
        tls->pendingEvent = kyt_event_create(true, false);
        if (!tls->pendingEvent)
            return -1;
    }
    tls->layer = bio;
    bio->def.flags |= flags;
    return 1;
}

int TlsUninit(KytBio* bio)
{
    KytTls* tls = Context(bio);
    if (tls && tls->pendingEvent) {
        kyt_event_close(tls->pendingEvent);
        tls->pendingEvent = nullptr;
    }
    if (tls && KytBio_IsOwner(bio)) {
        KytTls_Free(tls);
        KytBio_SetContext(bio, nullptr);
    }
    return 1;
}

int TlsEvent(KytBio* bio, KytBioReactor* reactor, uint32_t mask)
{
    KytTls* tls = Context(bio);
    int result = 1;
    if (tls && tls->pendingEvent && (mask & KYT_BIO_EVENT_READ) && !KytBioReactor_AddEvent(reactor, tls->pendingEvent))
        result = -1;
    KytBio* next = KytBio_GetNext(bio);
    if (next && KytBio_Event(next, reactor, mask) < 0)
        result = -1;
    return result;
}

int PeerCertificate(KytTls* tls, void* buffer, intptr_t size)
{
    std::lock_guard<std::mutex> lock(tls->context);
    if (!tls->configured)
        return -1;
    const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&tls->ssl);
    if (!peer || peer->raw.len > INT_MAX)
        return -1;
    if (buffer && size >= 0 && static_cast<size_t>(size) >= peer->raw.len)
        std::memcpy(buffer, peer->raw.p, peer->raw.len);
    return static_cast<int>(peer->raw.len);
}

int TlsCall(KytBio* bio, int code, void* ptr, intptr_t arg)
{
    KytTls* tls = Context(bio);
    if (!tls)
        return 0;
    switch (code) {
    case KYT_BIO_CTRL_SET_SERVER_NAME: {
        std::lock_guard<std::mutex> lock(tls->context);
        std::snprintf(tls->serverName, sizeof(tls->serverName), "%s", ptr ? static_cast<const char*>(ptr) : "");
        return 1;
    }
    case KYT_BIO_CTRL_SET_CERT: {
        KytCert* copy = ptr ? KytCert_Clone(static_cast<const KytCert*>(ptr)) : nullptr;
        if (ptr && !copy)
            return 0;
        std::lock_guard<std::mutex> lock(tls->context);
        KytCert_Free(tls->ownCert);
        tls->ownCert = copy;
        return 1;
    }
    case KYT_BIO_CTRL_SET_VERIFY_CALLBACK:
        // The call hands over a KytTlsVerifyFn, as the call's contract says.
        KytCallback_Register(tls->callbacks, KYT_TLS_CALLBACK_VERIFY, reinterpret_cast<KytTlsVerifyFn>(ptr),
                             reinterpret_cast<void*>(arg));
        return ptr ? 1 : 0;
    case KYT_BIO_CTRL_GET_PEER_CERT:
        return PeerCertificate(tls, ptr, arg);
    default:
        return 0;
    }
}

// Signals the pending-data event exactly while decrypted bytes wait (it only changes when the count crosses 0).
void ReArm(KytTls* tls, size_t before, size_t after)
{
    if (after > 0 && before == 0)
        kyt_event_set(tls->pendingEvent);
    else if (after == 0 && before > 0)
        kyt_event_reset(tls->pendingEvent);
}

// Decrypted bytes waiting, inside mbed TLS and held by a peek (contexts held).
size_t Waiting(KytTls* tls)
{
    return tls->heldSize + mbedtls_ssl_get_bytes_avail(&tls->ssl);
}

// Decrypted bytes waiting (inside mbed TLS and held by a peek); -1 when the contexts are gone.
long long Available(KytTls* tls)
{
    std::lock_guard<std::mutex> lock(tls->context);
    return tls->configured ? static_cast<long long>(Waiting(tls)) : -1;
}

constexpr int READ_NOT_YET = INT_MIN; // mbed TLS wants more bytes from the layer below

// One decrypted read without waiting: bytes (0 or more), READ_NOT_YET, or -1.
int ReadOnce(KytTls* tls, void* buffer, uint32_t size)
{
    std::lock_guard<std::mutex> lock(tls->context);
    if (!tls->configured)
        return -1;
    const size_t before = Waiting(tls);
    if (tls->heldSize > 0) {
        // The bytes a peek held come first, alone: the caller reads again for what follows them.
        const uint32_t n = std::min(size, tls->heldSize);
        if (n > 0) {
            std::memcpy(buffer, tls->held, n);
            std::memmove(tls->held, tls->held + n, tls->heldSize - n);
            tls->heldSize -= n;
        }
        ReArm(tls, before, Waiting(tls));
        return static_cast<int>(n);
    }
    int rc = mbedtls_ssl_read(&tls->ssl, static_cast<unsigned char*>(buffer), std::min<uint32_t>(size, INT_MAX));
    ReArm(tls, before, Waiting(tls));
    if (rc >= 0)
        return rc;
    if (IsWant(rc) || rc == MBEDTLS_ERR_SSL_TIMEOUT)
        return READ_NOT_YET;
    KYT_LOG_D(TAG, "mbedtls_ssl_read: 0x%04X", static_cast<unsigned>(-rc));
    return -1;
}

// Read: what is there already is returned at once; otherwise the layer waits (its pending-data event and the layers
// below) up to the time-out and reads once more. 0 when nothing came.
int TlsRead(KytBio* bio, void* buffer, uint32_t size, uint32_t timeoutMs)
{
    KytTls* tls = Context(bio);
    if (!tls || (!buffer && size > 0))
        return -1;
    std::lock_guard<std::mutex> reading(tls->reader);
    int rc = ReadOnce(tls, buffer, size);
    if (rc != READ_NOT_YET)
        return rc;
    uint32_t waited = KytBio_Wait(bio, timeoutMs, KYT_BIO_EVENT_DEFAULT);
    if (waited == KYT_WAIT_TIMEOUT)
        return 0;
    if (waited == KYT_WAIT_FAILED)
        return -1;
    rc = ReadOnce(tls, buffer, size);
    return rc == READ_NOT_YET ? 0 : rc;
}

int TlsWrite(KytBio* bio, const void* data, uint32_t size, uint32_t)
{
    KytTls* tls = Context(bio);
    if (!tls || (!data && size > 0) || size > INT_MAX)
        return -1;
    std::lock_guard<std::mutex> writing(tls->writer);
    const auto* bytes = static_cast<const unsigned char*>(data);
    uint32_t written = 0;
    while (written < size) {
        int rc;
        {
            std::lock_guard<std::mutex> lock(tls->context);
            if (!tls->configured)
                return -1;
            rc = mbedtls_ssl_write(&tls->ssl, bytes + written, size - written);
        }
        if (rc > 0) {
            written += static_cast<uint32_t>(rc);
        } else if (rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
            if (!WaitWritable(tls, WRITE_WAIT_SLICE_MS))
                return -1;
        } else if (rc == MBEDTLS_ERR_SSL_WANT_READ) {
            if (WaitReadable(tls, WRITE_WAIT_SLICE_MS, nullptr) == KYT_WAIT_FAILED)
                return -1;
        } else {
            KYT_LOG_D(TAG, "mbedtls_ssl_write: 0x%04X", static_cast<unsigned>(-rc));
            return -1;
        }
    }
    return static_cast<int>(size);
}

// Peek: the next decrypted bytes without consuming them for the reader. A record that has not fully arrived is not
// a failure: the peek waits for the rest within the time-out and answers 0 when it does not come. A record with fewer
// bytes than asked is taken out of mbed TLS into the layer's own small store and joined with the next ones (a peer may
// send its first bytes in several records); the reads return those bytes first. Above KYT_TLS_PEEK_MAX bytes the
// peek looks at one record alone.
int TlsPeek(KytBio* bio, void* buffer, uint32_t size, uint32_t timeoutMs)
{
    KytTls* tls = Context(bio);
    if (!tls || (!buffer && size > 0))
        return -1;
    std::lock_guard<std::mutex> reading(tls->reader);
    KytTimer timer;
    KytTimer_Create(&timer, TimerValue(timeoutMs), 0);
    KytTimer_Start(&timer, 0);
    for (;;) {
        {
            // Enough bytes held already: no record needs to come.
            std::lock_guard<std::mutex> lock(tls->context);
            if (!tls->configured)
                return -1;
            if (tls->heldSize >= size) {
                if (size > 0)
                    std::memcpy(buffer, tls->held, size);
                return static_cast<int>(size);
            }
            if (tls->heldSize > 0 && size > KYT_TLS_PEEK_MAX)
                return -1; // held bytes are joined for small peeks only

        }
        long long before = Available(tls);
        if (before < 0)
            return -1;
        long long inside = 0;
        {
            std::lock_guard<std::mutex> lock(tls->context);
            if (!tls->configured)
                return -1;
            inside = static_cast<long long>(mbedtls_ssl_get_bytes_avail(&tls->ssl));
        }
        if (inside == 0) {
            // The layers below only: the pending-data event stays set while bytes are held.
            const uint32_t waited = WaitReadable(tls, Remaining(&timer), nullptr);
            if (waited == KYT_WAIT_TIMEOUT)
                return 0;
            if (waited == KYT_WAIT_FAILED)
                return -1;
        }
        std::unique_lock<std::mutex> lock(tls->context);
        if (!tls->configured)
            return -1;
        unsigned char none = 0;
        int rc = mbedtls_ssl_read(&tls->ssl, &none, 0); // decrypts the next record when none is pending
        size_t available = mbedtls_ssl_get_bytes_avail(&tls->ssl);
        if (rc != 0 && !IsWant(rc) && rc != MBEDTLS_ERR_SSL_TIMEOUT) {
            ReArm(tls, static_cast<size_t>(before), Waiting(tls));
            KYT_LOG_D(TAG, "mbedtls_ssl_read: 0x%04X", static_cast<unsigned>(-rc));
            return -1;
        }
        if (rc == 0 && tls->heldSize + available >= size) {
            const uint32_t fromHeld = tls->heldSize;
            if (fromHeld > 0)
                std::memcpy(buffer, tls->held, fromHeld);
            if (size > fromHeld)
                std::memcpy(static_cast<unsigned char*>(buffer) + fromHeld, tls->ssl.in_offt, size - fromHeld);
            ReArm(tls, static_cast<size_t>(before), Waiting(tls));
            return static_cast<int>(size);
        }
        if (rc == 0 && available > 0) {
            // Too few bytes in this record: held, and the next record is decrypted after them.
            if (size > KYT_TLS_PEEK_MAX) {
                ReArm(tls, static_cast<size_t>(before), Waiting(tls));
                return -1;
            }
            const int taken = mbedtls_ssl_read(&tls->ssl, tls->held + tls->heldSize, available);
            if (taken < 0) {
                ReArm(tls, static_cast<size_t>(before), Waiting(tls));
                return -1;
            }
            tls->heldSize += static_cast<uint32_t>(taken);
            ReArm(tls, static_cast<size_t>(before), Waiting(tls));
            continue; // the next record may be there already
        }
        ReArm(tls, static_cast<size_t>(before), Waiting(tls));
        lock.unlock();
        if (KytTimer_IsExpired(&timer, 0))
            return 0;
    }
}

int TlsClose(KytBio* bio, uint32_t code)
{
    KytTls* tls = Context(bio);
    if (tls) {
        std::lock_guard<std::mutex> lock(tls->context);
        if (tls->configured) {
            mbedtls_ssl_close_notify(&tls->ssl); // one attempt: a full socket drops the notice
            FreeContexts(tls);
        }
    }
    KytBio* next = KytBio_GetNext(bio);
    if (next)
        KytBio_Close(next, code);
    return 1;
}

} // namespace

const KytBioDef KytTlsBio_Def = {
    .type = KYT_BIO_TYPE_TLS,
    .flags = 0,
    .name = "Tls",
    .Init = TlsInit,
    .Uninit = TlsUninit,
    .Event = TlsEvent,
    .Wait = nullptr,
    .Call = TlsCall,
    .Read = TlsRead,
    .Write = TlsWrite,
    .Peek = TlsPeek,
    .Close = TlsClose,
    .FillData = nullptr,
    .WaitData = nullptr,
    .ViewData = nullptr,
    .SeekData = nullptr,
    .FindMarker = nullptr,
    .WaitMarker = nullptr,
};

KytTls* KytTls_New()
{
    KytTls* tls = new (std::nothrow) KytTls();
    if (!tls)
        return nullptr;
    KytCallback_Init(tls->callbacks, CALLBACK_TEMPLATE);
    KytCallback_Register(tls->callbacks, KYT_TLS_CALLBACK_VERIFY, KytTls_VerifyX509Certificate, tls);
    return tls;
}

void KytTls_Free(KytTls* tls)
{
    if (!tls)
        return;
    if (tls->configured)
        FreeContexts(tls);
    if (tls->pendingEvent)
        kyt_event_close(tls->pendingEvent);
    KytCert_Free(tls->ownCert);
    delete tls;
}

KytBio* KytTls_GetBio(KytTls* tls)
{
    return tls ? tls->layer : nullptr;
}

int KytTls_Configure(KytTls* tls)
{
    if (!tls)
        return -1;
    mbedtls_ssl_config* conf = &tls->conf;
    mbedtls_ssl_conf_rng(conf, mbedtls_ctr_drbg_random, &tls->drbg);
    mbedtls_ssl_conf_dbg(conf, DiscardDebug, nullptr);
    mbedtls_ssl_conf_min_version(conf, MIN_MAJOR_VERSION, MIN_MINOR_VERSION);
    mbedtls_ssl_conf_read_timeout(conf, READ_TIMEOUT_MS);
#if defined(MBEDTLS_ARC4_C)
    mbedtls_ssl_conf_arc4_support(conf, MBEDTLS_SSL_ARC4_DISABLED);
#endif
#if defined(MBEDTLS_SSL_RENEGOTIATION)
    mbedtls_ssl_conf_renegotiation(conf, MBEDTLS_SSL_RENEGOTIATION_DISABLED);
#endif
#if defined(MBEDTLS_SSL_ENCRYPT_THEN_MAC)
    mbedtls_ssl_conf_encrypt_then_mac(conf, MBEDTLS_SSL_ETM_ENABLED);
#endif
#if defined(MBEDTLS_SSL_EXTENDED_MASTER_SECRET)
    mbedtls_ssl_conf_extended_master_secret(conf, MBEDTLS_SSL_EXTENDED_MS_ENABLED);
#endif
#if defined(MBEDTLS_SSL_TRUNCATED_HMAC)
    mbedtls_ssl_conf_truncated_hmac(conf, MBEDTLS_SSL_TRUNC_HMAC_DISABLED);
#endif
#if defined(MBEDTLS_DEBUG_C)
    mbedtls_debug_set_threshold(DEBUG_THRESHOLD);
#endif
    try {
        std::vector<int> suites;
        for (const int* id = mbedtls_ssl_list_ciphersuites(); id && *id != 0; ++id) {
            if (mbedtls_ssl_ciphersuite_from_id(*id))
                suites.push_back(*id);
        }
        suites.push_back(0);
        tls->cipherSuites = std::move(suites);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    mbedtls_ssl_conf_ciphersuites(conf, tls->cipherSuites.data());
    return 1;
}

int KytTls_Connect(KytTls* tls, uint32_t timeoutMs, kyt_event cancel)
{
    if (!tls || !tls->layer)
        return KYT_TLS_SETUP_FAILURE;
    KytTimer timer;
    KytTimer_Create(&timer, TimerValue(timeoutMs), 0);
    KytTimer_Start(&timer, 0);
    {
        std::lock_guard<std::mutex> lock(tls->context);
        SetUpContexts(tls, false);
        int rc = mbedtls_ssl_config_defaults(&tls->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                             MBEDTLS_SSL_PRESET_DEFAULT);
        if (rc != 0) {
            KYT_LOG_E(TAG, "mbedtls_ssl_config_defaults failure: %d", rc);
            return KYT_TLS_SETUP_FAILURE;
        }
        // An empty name and an address send no server name at all (a name extension may carry host names only);
        // the peer is still checked against the full name by the verification callback.
        mbedtls_ssl_set_hostname(&tls->ssl, SendsServerName(tls->serverName) ? tls->serverName : nullptr);
        rc = KytTls_Configure(tls);
        if (rc != 1) {
            KYT_LOG_E(TAG, "KytTls_Configure failure: %d", rc);
            return KYT_TLS_SETUP_FAILURE;
        }
        mbedtls_ssl_conf_authmode(&tls->conf, MBEDTLS_SSL_VERIFY_OPTIONAL);
        rc = mbedtls_ssl_setup(&tls->ssl, &tls->conf);
        if (rc != 0) {
            KYT_LOG_E(TAG, "mbedtls_ssl_setup failure: 0x%04X", static_cast<unsigned>(-rc));
            return KYT_TLS_SETUP_FAILURE;
        }
        mbedtls_ssl_set_bio(&tls->ssl, tls->layer, SendCallback, nullptr, ReceiveCallback);
    }
    int result = 1;
    switch (RunHandshake(tls, &timer, cancel, result)) {
    case Step::Again:
        return result;
    case Step::Done:
    case Step::Verify:
        break;
    }
    return VerifyPeer(tls);
}

int KytTls_Accept(KytTls* tls, uint32_t timeoutMs, kyt_event cancel)
{
    if (!tls || !tls->layer || !tls->ownCert || !KytCert_GetPkey(tls->ownCert))
        return -1;
    KytTimer timer;
    KytTimer_Create(&timer, TimerValue(timeoutMs), 0);
    KytTimer_Start(&timer, 0);
    {
        std::lock_guard<std::mutex> lock(tls->context);
        SetUpContexts(tls, true);
        int rc = mbedtls_ssl_config_defaults(&tls->conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                             MBEDTLS_SSL_PRESET_DEFAULT);
        if (rc != 0) {
            KYT_LOG_E(TAG, "mbedtls_ssl_config_defaults failure: 0x%04X", static_cast<unsigned>(-rc));
            return rc;
        }
        rc = mbedtls_ssl_conf_own_cert(&tls->conf, KytCert_GetHandle(tls->ownCert),
                                       KytPkey_GetHandle(KytCert_GetPkey(tls->ownCert)));
        if (rc != 0) {
            KYT_LOG_E(TAG, "mbedtls_ssl_conf_own_cert failure: 0x%04X", static_cast<unsigned>(-rc));
            return rc;
        }
        rc = KytTls_Configure(tls);
        if (rc != 1) {
            KYT_LOG_E(TAG, "KytTls_Configure failure: %d", rc);
            return KYT_TLS_SETUP_FAILURE;
        }
        rc = mbedtls_ssl_setup(&tls->ssl, &tls->conf);
        if (rc != 0) {
            KYT_LOG_E(TAG, "mbedtls_ssl_setup failure: 0x%04X", static_cast<unsigned>(-rc));
            return rc;
        }
        rc = mbedtls_ssl_session_reset(&tls->ssl);
        if (rc != 0) {
            KYT_LOG_E(TAG, "mbedtls_ssl_session_reset failure: 0x%04X", static_cast<unsigned>(-rc));
            return rc;
        }
        mbedtls_ssl_set_bio(&tls->ssl, tls->layer, SendCallback, nullptr, ReceiveCallback);
    }
    int result = 1;
    return RunHandshake(tls, &timer, cancel, result) == Step::Again ? result : 1;
}

int KytTls_VerifyX509Certificate(void*, KytCert* peer, const char* serverName, const char*, uint32_t*, void*)
{
    const KytCert* trust = WebTrustChain::Get();
    if (!peer || !trust)
        return -1;
    if (KytCert_Verify(peer, trust, nullptr, serverName) != 0) {
        KYT_LOG_E(TAG, "KytTls_VerifyX509Certificate(%s) failure", serverName ? serverName : "");
        return -1;
    }
    return 1;
}
