/*
 * Runs the TLS layer over real loopback connections, with both ends built from the layer or with
 * one end played by plain mbed TLS. End stacks Tls over Tcp, with a capture layer between them on
 * request that can hold back encrypted records and notice overlapping transfers. TlsTest gives
 * each test a fresh pair of ends and shares one identity within a suite. Certificate, server name
 * and peer check must be set before the handshake, which needs two threads because each side waits
 * for the other. Afterwards the application bytes go through the head layer of each end.
 */
#include "rtc/tls.h"

#include "net_fixture.h"
#include "pki_fixture.h"

#include "rtc/bio.h"
#include "rtc/cert.h"
#include "rtc/crypto.h"
#include "rtc/tcp.h"
#include "support/log_capture.h"
#include "utils/log.h"
#include "utils/timer.h"

#include <gtest/gtest.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <mbedtls/x509_csr.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kHandshakeMs = 30000;
constexpr uint32_t kReadMs = 30000;
constexpr uint64_t kHangGuardMs = 300000; // a broken build must not hang the suite; never a measured duration

// A layer between Tls and Tcp that sends what it is given with one send that does not wait for room and notes
// whether two of its operations ever ran at once (mbed TLS calls them only from inside its calls on the context).
// While `hold` is set, written bytes are kept in `held` instead of being sent.
struct Capture {
    // Plain fields are enough: they change when no other thread uses the layer, and parallel
    // transfers merely read hold.
    bool hold = false;
    std::vector<uint8_t> held;
    // Counts the operations running right now. It is atomic because a reading and a writing thread
    // may enter at the same time; overlapped goes to true and is not taken back.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
};

// Marks one operation for the length of a scope. fetch_add returns the count before the addition:
// the first to enter sees 0, a second one arriving meanwhile sees 1 and records the overlap.
struct Inside {
    Capture* capture;
    explicit Inside(Capture* c) : capture(c)
    {
        if (capture->inside.fetch_add(1) > 0)
            capture->overlapped = true;
        std::this_thread::yield(); // widens the window in which an unserialised call would overlap
    }
    ~Inside() { capture->inside.fetch_sub(1); }
    // A copy would lower the count a second time when it goes.
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
};

// The context is the address of the capture member of an End, so that End must stay where it is
// while the layer exists.
Capture* CaptureOf(KytBio* bio)
{
    return static_cast<Capture*>(KytBio_GetContext(bio));
}

// Adds no handle of its own, so a reactor sees the same events with or without this layer.
int CaptureEvent(KytBio* bio, KytBioReactor* reactor, uint32_t mask)
{
    return KytBio_Event(KytBio_GetNext(bio), reactor, mask);
}

int CaptureCall(KytBio* bio, int code, void* ptr, intptr_t arg)
{
    return KytBio_Call(KytBio_GetNext(bio), code, ptr, arg);
}

// A read counts as inside for as long as the layer below takes, waiting included, so a write let
// in meanwhile would be flagged.
int CaptureRead(KytBio* bio, void* buffer, uint32_t size, uint32_t timeoutMs)
{
    Inside inside(CaptureOf(bio));
    return KytBio_Read(KytBio_GetNext(bio), buffer, size, timeoutMs);
}

// Goes round the Tcp layer's own write to send once on its socket. The answer may be less than the
// size when the buffer is full, which the TLS side has to cope with. The time-out is ignored.
int CaptureWrite(KytBio* bio, const void* data, uint32_t size, uint32_t)
{
    Capture* capture = CaptureOf(bio);
    Inside inside(capture);
    if (!capture->hold) {
        KytSocket socket = KYT_INVALID_SOCKET;
        KytBio_Call(KytBio_GetNext(bio), KYT_BIO_CTRL_GET_SOCKET, &socket, 0);
        return KytTcp_Send(socket, nullptr, data, size);
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The bytes are copied, as the buffer belongs to the caller. Reporting the full size makes
    // mbed TLS treat the record as sent.
    capture->held.insert(capture->held.end(), bytes, bytes + size);
    return static_cast<int>(size);
}

int CaptureClose(KytBio* bio, uint32_t code)
{
    return KytBio_Close(KytBio_GetNext(bio), code);
}

// There is nothing to set up or release, because the Capture belongs to the End and not to the
// layer.
int CaptureInit(KytBio*, uint32_t)
{
    return 1;
}

int CaptureUninit(KytBio*)
{
    return 1;
}

// The initialisers must keep the order in which KytBioDef declares its members, as C++ requires.
// Operations left null are not offered by this layer.
const KytBioDef kCaptureDef = {
    .type = 0x20000000,
    .flags = 0,
    .name = "Capture",
    .Init = CaptureInit,
    .Uninit = CaptureUninit,
    .Event = CaptureEvent,
    .Wait = nullptr,
    .Call = CaptureCall,
    .Read = CaptureRead,
    .Write = CaptureWrite,
    .Peek = nullptr,
    .Close = CaptureClose,
    .FillData = nullptr,
    .WaitData = nullptr,
    .ViewData = nullptr,
    .SeekData = nullptr,
    .FindMarker = nullptr,
    .WaitMarker = nullptr,
};

// One end: a Tls layer (owning its KytTls) over an optional capture layer over a Tcp layer (owning its KytTcp).
struct End {
    KytTls* tls = nullptr;
    KytBio* head = nullptr;
    KytBio* tcpBio = nullptr;
    Capture capture;

    // Builds the chain from the bottom up and hands the socket to the Tcp layer, which owns it
    // from then on. The head is linked last, to the capture layer or straight to Tcp.
    End(int socket, bool withCapture)
    {
        KytTcp* tcp = KytTcp_New();
        tcpBio = KytBio_New(&KytTcpBio_Def);
        KytBio_SetContext(tcpBio, tcp);
        KytBio_Init(tcpBio, KYT_BIO_FLAG_OWNER);
        KytBio_Call(tcpBio, KYT_BIO_CTRL_SET_SOCKET, reinterpret_cast<void*>(static_cast<intptr_t>(socket)), 0);
        KytBio* below = tcpBio;
        if (withCapture) {
            KytBio* layer = KytBio_New(&kCaptureDef);
            KytBio_SetContext(layer, &capture);
            // No owner flag: the context is a member of this object and must not be freed with the
            // chain.
            KytBio_Init(layer, 0);
            KytBio_SetNext(layer, tcpBio);
            below = layer;
        }
        tls = KytTls_New();
        head = KytBio_New(&KytTlsBio_Def);
        KytBio_SetContext(head, tls);
        KytBio_Init(head, KYT_BIO_FLAG_OWNER);
        KytBio_SetNext(head, below);
    }
    // The body runs before the members are destroyed, so the capture layer's context is still
    // valid while the chain is freed.
    ~End() { KytBio_ChainFree(head); }
    // A copy would free the same chain twice, and its capture layer would still point into the
    // first object.
    End(const End&) = delete;
    End& operator=(const End&) = delete;

    // Asks the Tcp layer anew each time, since a close or a new connection changes the socket.
    int Socket() const
    {
        KytSocket s = KYT_INVALID_SOCKET;
        KytBio_Call(tcpBio, KYT_BIO_CTRL_GET_SOCKET, &s, 0);
        return s;
    }
};

// The peer must be the certificate given as user pointer, verified for the name the layer was given.
int CheckAgainstCa(void* user, KytCert* peer, const char* serverName, const char*, uint32_t*, void*)
{
    // KytCert_Verify answers 0 for success, while the callback has to answer 1 to accept. A
    // missing peer certificate is refused before the verification is tried.
    return peer && KytCert_Verify(peer, static_cast<const KytCert*>(user), nullptr, serverName) == 0 ? 1 : -1;
}

// Filled in by AcceptAndRecord during the handshake, so it must live until the handshake has
// returned.
struct CheckRecord {
    int calls = 0;
    std::string name1, name2;
    std::vector<uint8_t> der;
    bool flagsGiven = false;
};

// Accepts any peer and keeps copies of what it was given, so a test can compare them after the
// call.
int AcceptAndRecord(void* user, KytCert* peer, const char* name1, const char* name2, uint32_t* flags, void*)
{
    auto* record = static_cast<CheckRecord*>(user);
    ++record->calls;
    // A null name becomes an empty string, as a std::string must not be built from null.
    record->name1 = name1 ? name1 : "";
    record->name2 = name2 ? name2 : "";
    record->flagsGiven = flags && *flags != 0;
    const uint8_t* der = nullptr;
    // Without a peer der stays null and the length 0, which makes the assignment below an empty
    // one.
    size_t length = peer ? KytCert_GetRawData(peer, &der) : 0;
    record->der.assign(der, der + length);
    return 1;
}

class TlsTest : public ::testing::Test {
protected:
    // Runs once for each suite, so TlsPeekTest, which inherits this, makes an identity of its own
    // after TlsTest has freed the earlier one.
    static void SetUpTestSuite() { identity_ = kyt_test::MakeIdentity("localhost"); }
    static void TearDownTestSuite()
    {
        KytCert_Free(identity_);
        identity_ = nullptr;
    }
    // withServerCapture_ is read here, so a derived fixture has to set it in its constructor. The
    // server gets the certificate and the client the name it expects; the peer check is left to
    // the test.
    void SetUp() override
    {
        ASSERT_NE(identity_, nullptr);
        int c = -1, s = -1;
        ASSERT_TRUE(kyt_test::LoopbackSocketPair(c, s));
        client_ = new End(c, false);
        server_ = new End(s, withServerCapture_);
        ASSERT_EQ(KytBio_Call(server_->head, KYT_BIO_CTRL_SET_CERT, identity_, 0), 1);
        ASSERT_EQ(KytBio_Call(client_->head, KYT_BIO_CTRL_SET_SERVER_NAME, const_cast<char*>("localhost"), 0), 1);
    }
    // The pointers are not cleared, so a test that calls this itself must call SetUp right after
    // it.
    void TearDown() override
    {
        delete client_;
        delete server_;
    }

    // The function goes in as the pointer argument and its user data as the integer one. The
    // server's certificate itself acts as the trust anchor.
    void TrustIdentity()
    {
        ASSERT_EQ(KytBio_Call(client_->head, KYT_BIO_CTRL_SET_VERIFY_CALLBACK, reinterpret_cast<void*>(&CheckAgainstCa),
                              reinterpret_cast<intptr_t>(identity_)),
                  1);
    }

    // Runs both handshakes at once; the results of the client and of the server.
    std::pair<int, int> Handshake()
    {
        int serverResult = 0;
        // The server must run on its own thread, because each side blocks until the other has
        // answered. Its result is read after the join, so the plain int is enough.
        std::thread accepting([&] { serverResult = KytTls_Accept(server_->tls, kHandshakeMs, nullptr); });
        int clientResult = KytTls_Connect(client_->tls, kHandshakeMs, nullptr);
        accepting.join();
        return {clientResult, serverResult};
    }

    static KytCert* identity_;
    bool withServerCapture_ = false;
    End* client_ = nullptr;
    End* server_ = nullptr;
};

KytCert* TlsTest::identity_ = nullptr;

// Walks one session from before the handshake to after the close and checks call 3001 in each
// state: -1 without a session, the certificate during it, -1 again once the contexts are gone.
TEST_F(TlsTest, HandshakeCarriesBytesAndReportsThePeerCertificate)
{
    EXPECT_EQ(KytBio_Call(client_->head, KYT_BIO_CTRL_GET_PEER_CERT, nullptr, 0), -1); // no session yet
    CheckRecord record;
    ASSERT_EQ(KytBio_Call(client_->head, KYT_BIO_CTRL_SET_VERIFY_CALLBACK, reinterpret_cast<void*>(&AcceptAndRecord),
                          reinterpret_cast<intptr_t>(&record)),
              1);
    auto [clientResult, serverResult] = Handshake();
    ASSERT_EQ(clientResult, 1);
    ASSERT_EQ(serverResult, 1);

    const uint8_t* der = nullptr;
    const size_t length = KytCert_GetRawData(identity_, &der);
    EXPECT_EQ(record.calls, 1);
    EXPECT_EQ(record.name1, "localhost");
    EXPECT_EQ(record.name2, "localhost");
    EXPECT_TRUE(record.flagsGiven); // mbed TLS holds no CA chain, so it never trusts the peer itself
    EXPECT_EQ(record.der, std::vector<uint8_t>(der, der + length));

    // Call 3001: the length without a buffer or with a short one, the bytes with one large enough.
    EXPECT_EQ(KytBio_Call(client_->head, KYT_BIO_CTRL_GET_PEER_CERT, nullptr, 0), static_cast<int>(length));
    std::vector<uint8_t> copy(length, 0);
    // One byte short: the needed length is answered and the buffer is left alone, as the zeros
    // below show. A caller can therefore ask first, allocate and ask again.
    EXPECT_EQ(KytBio_Call(client_->head, KYT_BIO_CTRL_GET_PEER_CERT, copy.data(), static_cast<intptr_t>(length - 1)),
              static_cast<int>(length));
    EXPECT_EQ(copy, std::vector<uint8_t>(length, 0));
    EXPECT_EQ(KytBio_Call(client_->head, KYT_BIO_CTRL_GET_PEER_CERT, copy.data(), static_cast<intptr_t>(length)),
              static_cast<int>(length));
    EXPECT_EQ(copy, std::vector<uint8_t>(der, der + length));
    EXPECT_EQ(KytBio_Call(server_->head, KYT_BIO_CTRL_GET_PEER_CERT, nullptr, 0), -1); // no client certificate
    EXPECT_EQ(KytBio_Call(client_->head, 9999, nullptr, 0), 0);

    const char hello[] = "hello over tls";
    // The size includes the closing zero, 15 bytes for 14 characters, so the received text can be
    // compared as a C string.
    ASSERT_EQ(KytBio_Write(client_->head, hello, sizeof(hello), 0), static_cast<int>(sizeof(hello)));
    char got[sizeof(hello)] = {};
    int n = 0;
    // 0 means that no application data is ready yet, so the read is repeated; a failure is
    // negative and ends the loop.
    while (n == 0)
        n = KytBio_Read(server_->head, got, sizeof(got), kReadMs);
    ASSERT_EQ(n, static_cast<int>(sizeof(hello)));
    EXPECT_STREQ(got, hello);

    // After Close the contexts are gone: reads, writes and call 3001 fail.
    EXPECT_EQ(KytBio_Close(client_->head, 0), 1);
    EXPECT_EQ(KytBio_Write(client_->head, hello, sizeof(hello), 0), -1);
    EXPECT_EQ(KytBio_Read(client_->head, got, sizeof(got), 0), -1);
    EXPECT_EQ(KytBio_Call(client_->head, KYT_BIO_CTRL_GET_PEER_CERT, nullptr, 0), -1);
}

TEST_F(TlsTest, EventReportsThePendingDataEventAndTheLayersBelow)
{
    KytBioReactor reactor;
    KytBioReactor_Init(&reactor);
    // Works without a handshake. The Tls layer adds its own event before those of the layers
    // below, an order the peek test relies on.
    KytBio_Event(client_->head, &reactor, KYT_BIO_EVENT_DEFAULT);
    EXPECT_EQ(reactor.count, 2u); // pending-data event, Tcp read event
    // Sets the count back, otherwise the handles of the second mask would be added to the first
    // two.
    KytBioReactor_Init(&reactor);
    KytBio_Event(client_->head, &reactor, KYT_BIO_EVENT_AUX);
    EXPECT_EQ(reactor.count, 1u); // only the Tcp layer's auxiliary event
}

// Decrypted bytes left unread when a connection ends do not survive into the next connection of the same object:
// the pending-data event goes down with the contexts, so a wait on the new connection does not report data.
TEST_F(TlsTest, PendingDataEventDoesNotOutliveTheConnection)
{
    TrustIdentity();
    ASSERT_EQ(Handshake(), std::make_pair(1, 1));
    const std::vector<uint8_t> record(100, 0x5A);
    ASSERT_EQ(KytBio_Write(server_->head, record.data(), 100, 0), 100);
    uint8_t one = 0;
    int n = 0;
    while (n == 0)
        n = KytBio_Read(client_->head, &one, 1, kReadMs);
    // One byte of a 100-byte record is taken. The other 99 are already decrypted inside mbed TLS
    // and no longer in the socket, so the wait below can learn of them from the pending-data event
    // alone.
    ASSERT_EQ(n, 1);
    ASSERT_EQ(KytBio_Wait(client_->head, 0, KYT_BIO_EVENT_DEFAULT), KYT_WAIT_OBJECT_0) << "99 bytes wait";

    // The same objects over a new connection.
    EXPECT_EQ(KytBio_Close(client_->head, 0), 1);
    EXPECT_EQ(KytBio_Close(server_->head, 0), 1);
    int c = -1, s = -1;
    ASSERT_TRUE(kyt_test::LoopbackSocketPair(c, s));
    ASSERT_EQ(
        KytBio_Call(client_->tcpBio, KYT_BIO_CTRL_SET_SOCKET, reinterpret_cast<void*>(static_cast<intptr_t>(c)), 0), 0);
    ASSERT_EQ(
        KytBio_Call(server_->tcpBio, KYT_BIO_CTRL_SET_SOCKET, reinterpret_cast<void*>(static_cast<intptr_t>(s)), 0), 0);
    ASSERT_EQ(Handshake(), std::make_pair(1, 1));
    EXPECT_EQ(KytBio_Wait(client_->head, 0, KYT_BIO_EVENT_DEFAULT), KYT_WAIT_TIMEOUT) << "nothing was sent";
    // A leftover would come back here as 1 byte of 0x5A instead of 0.
    EXPECT_EQ(KytBio_Read(client_->head, &one, 1, 0), 0);
}

// The check of the peer decides; without one, a certificate mbed TLS cannot verify is refused.
TEST_F(TlsTest, VerificationOutcomes)
{
    // TrustedCa checks against the suite's identity, None removes the check, AcceptAll takes any
    // peer, and DefaultWebPki leaves in place what a new KytTls starts with.
    enum class Check { TrustedCa, None, AcceptAll, DefaultWebPki };
    const struct {
        const char* label;
        Check check;
        std::string serverName;
        int expected;
        const char* logged; // an ERROR line that must appear, or NULL
    } cases[] = {
        {"CA given, right name", Check::TrustedCa, "localhost", 1, nullptr},
        {"CA given, wrong name", Check::TrustedCa, std::string(300, 'w'), -1, nullptr},
        {"no check registered", Check::None, "localhost", -1, "no certificate check registered"},
        {"check accepting", Check::AcceptAll, "wrong.example", 1, nullptr},
        {"default check, web trust store", Check::DefaultWebPki, "localhost", -1,
         "KytTls_VerifyX509Certificate(localhost) failure"},
    };
    // The fixture has already set up once and will tear down once more at the end, so calling the
    // pair in this order gives each row new ends and stays balanced.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TearDown();
        SetUp();
        ASSERT_EQ(KytBio_Call(client_->head, KYT_BIO_CTRL_SET_SERVER_NAME, const_cast<char*>(c.serverName.c_str()), 0),
                  1);
        // Declared outside the switch because the callback writes to it later, during the
        // handshake.
        CheckRecord record;
        switch (c.check) {
        case Check::TrustedCa:
            TrustIdentity();
            break;
        case Check::None:
            // Removing the check answers 0, where registering one answers 1.
            EXPECT_EQ(KytBio_Call(client_->head, KYT_BIO_CTRL_SET_VERIFY_CALLBACK, nullptr, 0), 0);
            break;
        case Check::AcceptAll:
            ASSERT_EQ(KytBio_Call(client_->head, KYT_BIO_CTRL_SET_VERIFY_CALLBACK,
                                  reinterpret_cast<void*>(&AcceptAndRecord), reinterpret_cast<intptr_t>(&record)),
                      1);
            break;
        case Check::DefaultWebPki:
            break;
        }
        // A new capture for each row, so the count of 1 covers this row's handshake alone.
        kyt_test::LogCapture log;
        auto [clientResult, serverResult] = Handshake();
        // The server succeeds even in rows where the client refuses: it needs the client's last
        // handshake message for that, so the client judges the certificate after the exchange is
        // complete.
        EXPECT_EQ(serverResult, 1);
        EXPECT_EQ(clientResult, c.expected);
        if (c.logged) {
            EXPECT_EQ(log.Count(KYT_LOG_ERROR, c.logged), 1);
        }
        if (c.check == Check::AcceptAll) {
            EXPECT_EQ(record.name1, "wrong.example");
        }
    }
}

// A raw mbed TLS peer on a blocking socket whose highest version is TLS 1.0 or 1.1.
struct RawPeer {
    // The configuration is referenced by the context, not copied, and the transport callbacks get
    // the address of the socket member. All three must therefore stay in place while the peer is
    // in use.
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    int socket;

    static int Send(void* context, const unsigned char* data, size_t length)
    {
        // Without MSG_NOSIGNAL, writing to a connection that our side has closed would raise
        // SIGPIPE and end the process.
        ssize_t n = send(*static_cast<int*>(context), data, length, MSG_NOSIGNAL);
        return n < 0 ? MBEDTLS_ERR_NET_SEND_FAILED : static_cast<int>(n);
    }
    static int Receive(void* context, unsigned char* buffer, size_t length)
    {
        ssize_t n = recv(*static_cast<int*>(context), buffer, length, 0);
        // 0 from recv is the peer's close. It is turned into an error so that the handshake ends.
        return n <= 0 ? MBEDTLS_ERR_NET_RECV_FAILED : static_cast<int>(n);
    }

    // Takes over the socket, which the destructor closes. The configuration is filled in before
    // mbedtls_ssl_setup binds it to the context.
    RawPeer(int s, bool server, int maxMinor, KytCert* identity) : socket(s)
    {
        timeval limit{30, 0}; // a peer that never answers ends the raw side
        setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&conf);
        mbedtls_ssl_config_defaults(&conf, server ? MBEDTLS_SSL_IS_SERVER : MBEDTLS_SSL_IS_CLIENT,
                                    MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
        mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, kyt_test::Drbg());
        // The raw side does not check certificates, so a failed handshake comes from the version
        // or from our side's decision.
        mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_NONE);
        mbedtls_ssl_conf_min_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_1);
        // The minor number counts within major version 3: 1 is TLS 1.0, 2 is TLS 1.1 and 3 is TLS
        // 1.2, which the server-name test passes.
        mbedtls_ssl_conf_max_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, maxMinor);
        if (server)
            mbedtls_ssl_conf_own_cert(&conf, KytCert_GetHandle(identity), KytPkey_GetHandle(KytCert_GetPkey(identity)));
        mbedtls_ssl_setup(&ssl, &conf);
        mbedtls_ssl_set_bio(&ssl, &socket, Send, Receive, nullptr);
    }
    ~RawPeer()
    {
        // The context goes first, as it still points to the configuration.
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        close(socket);
    }
    int Handshake() { return mbedtls_ssl_handshake(&ssl); }
};

TEST_F(TlsTest, VersionsBelowTls12AreRefused)
{
    const struct {
        const char* label;
        bool rawIsServer;
        int maxMinor;
    } cases[] = {
        {"server offers at most TLS 1.0", true, MBEDTLS_SSL_MINOR_VERSION_1},
        {"server offers at most TLS 1.1", true, MBEDTLS_SSL_MINOR_VERSION_2},
        {"client offers at most TLS 1.1", false, MBEDTLS_SSL_MINOR_VERSION_2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        int a = -1, b = -1;
        ASSERT_TRUE(kyt_test::LoopbackSocketPair(a, b));
        // Our end takes the role the raw peer does not have, so both the connecting and the
        // accepting side are tested against old versions.
        End ours(c.rawIsServer ? a : b, false);
        // Certificate and check are both set whatever the role is, which leaves the version as the
        // reason for the refusal.
        KytBio_Call(ours.head, KYT_BIO_CTRL_SET_CERT, identity_, 0);
        KytBio_Call(ours.head, KYT_BIO_CTRL_SET_VERIFY_CALLBACK, reinterpret_cast<void*>(&CheckAgainstCa),
                    reinterpret_cast<intptr_t>(identity_));
        int rawResult = 0;
        RawPeer raw(c.rawIsServer ? b : a, c.rawIsServer, c.maxMinor, identity_);
        std::thread peer([&] { rawResult = raw.Handshake(); });
        const int result = c.rawIsServer ? KytTls_Connect(ours.tls, kHandshakeMs, nullptr)
                                         : KytTls_Accept(ours.tls, kHandshakeMs, nullptr);
        KytBio_Close(ours.head, 0); // ends a raw peer still waiting for us
        // The result of the raw side is written on its thread and may be read after this join.
        peer.join();
        EXPECT_EQ(result, KYT_TLS_HANDSHAKE_FAILURE);
        EXPECT_NE(rawResult, 0);
    }
}

// The server-name extension carries host names only: an address target sends none, while the verification callback
// still gets the full target text. An independent TLS server records what arrived.
TEST_F(TlsTest, ServerNameExtensionOnlyForHostNames)
{
    struct Seen {
        bool called = false;
        std::string name;
    };
    const struct {
        const char* target;
        // The brackets and the IPv6 form must be recognised as addresses as well, not just dotted
        // IPv4.
        const char* sent; // nullptr: no extension
    } cases[] = {
        {"localhost", "localhost"}, {"host.example", "host.example"},
        {"127.0.0.1", nullptr},     {"::1", nullptr},
        {"[::1]", nullptr},         {"10.1.2.3", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        int a = -1, b = -1;
        ASSERT_TRUE(kyt_test::LoopbackSocketPair(a, b));
        End ours(a, false);
        ASSERT_EQ(KytBio_Call(ours.head, KYT_BIO_CTRL_SET_SERVER_NAME, const_cast<char*>(c.target), 0), 1);
        CheckRecord record;
        KytBio_Call(ours.head, KYT_BIO_CTRL_SET_VERIFY_CALLBACK, reinterpret_cast<void*>(&AcceptAndRecord),
                    reinterpret_cast<intptr_t>(&record));
        RawPeer raw(b, true, MBEDTLS_SSL_MINOR_VERSION_3, identity_);
        Seen seen;
        // mbed TLS calls this during the handshake if the client sent the extension, so `called`
        // tells a missing name from an empty one. Setting it after the context was set up still
        // works, because the context refers to this configuration; it has to happen before the
        // handshake starts.
        mbedtls_ssl_conf_sni(
            &raw.conf,
            [](void* user, mbedtls_ssl_context*, const unsigned char* name, size_t length) {
                auto* s = static_cast<Seen*>(user);
                s->called = true;
                // The name comes without a closing zero, so the length is needed.
                s->name.assign(reinterpret_cast<const char*>(name), length);
                // 0 lets the handshake go on with the certificate configured before.
                return 0;
            },
            &seen);
        int rawResult = 0;
        std::thread peer([&] { rawResult = raw.Handshake(); });
        const int result = KytTls_Connect(ours.tls, kHandshakeMs, nullptr);
        KytBio_Close(ours.head, 0);
        peer.join();
        EXPECT_EQ(result, 1);
        EXPECT_EQ(rawResult, 0);
        EXPECT_EQ(seen.called, c.sent != nullptr);
        if (c.sent) {
            EXPECT_EQ(seen.name, c.sent);
        }
        EXPECT_EQ(record.name1, c.target);
    }
}

// The event is already set and the time-out is 0, so both reasons to stop hold at the first wait;
// the answer 0 shows that the cancel is looked at first. The second call shows that a cancelled
// object can connect again.
TEST_F(TlsTest, CancelAnswersZeroBeforeTheTimeOutIsLookedAt)
{
    kyt_event cancel = kyt_event_create(true, true);
    EXPECT_EQ(KytTls_Connect(client_->tls, 0, cancel), 0); // no server answers: the first step waits for it
    EXPECT_EQ(KytTls_Connect(client_->tls, 0, nullptr), KYT_TLS_HANDSHAKE_FAILURE); // a second set-up, timed out
    kyt_event_close(cancel);
}

// No layer lies below this one, so the refusal has to come before any byte would be read or sent.
TEST(TlsAccept, WithoutOwnCertificateAnswersMinusOne)
{
    KytTls* tls = KytTls_New();
    KytBio* bio = KytBio_New(&KytTlsBio_Def);
    KytBio_SetContext(bio, tls);
    ASSERT_EQ(KytBio_Init(bio, KYT_BIO_FLAG_OWNER), 1);
    EXPECT_EQ(KytTls_GetBio(tls), bio);
    EXPECT_EQ(KytTls_Accept(tls, 1000, nullptr), -1);
    EXPECT_EQ(KytBio_Call(bio, KYT_BIO_CTRL_GET_PEER_CERT, nullptr, 0), -1); // the contexts were never set up
    EXPECT_EQ(KytTls_GetBio(nullptr), nullptr);
    KytBio_ChainFree(bio);
}

// The byte at `offset` of the stream in one direction.
uint8_t Pattern(uint64_t offset, uint32_t direction)
{
    uint64_t x = (offset + 1) * 0x9E3779B97F4A7C15ull ^ direction;
    return static_cast<uint8_t>(x >> 29);
}

// Each end writes on one thread and reads on another over the same context: over the Tcp layer directly, and over
// a layer that reports any two transfers running at once inside one context.
TEST(TlsTransfer, FiftyMegabytesEachWayAtOnce)
{
    // The first pass runs over the plain chain, the second with the capture layer in both ends.
    // Overlaps can be noticed in the second pass alone; in the first the flags simply stay false.
    for (bool probe : {false, true}) {
        SCOPED_TRACE(probe ? "over the probe layer" : "over the Tcp layer");
        KytCert* identity = kyt_test::MakeIdentity("localhost");
        ASSERT_NE(identity, nullptr);
        int c = -1, s = -1;
        ASSERT_TRUE(kyt_test::LoopbackSocketPair(c, s));
        End client(c, probe);
        End server(s, probe);
        KytBio_Call(server.head, KYT_BIO_CTRL_SET_CERT, identity, 0);
        KytBio_Call(client.head, KYT_BIO_CTRL_SET_VERIFY_CALLBACK, reinterpret_cast<void*>(&CheckAgainstCa),
                    reinterpret_cast<intptr_t>(identity));
        KytBio_Call(client.head, KYT_BIO_CTRL_SET_SERVER_NAME, const_cast<char*>("localhost"), 0);
        int serverResult = 0;
        std::thread accepting([&] { serverResult = KytTls_Accept(server.tls, kHandshakeMs, nullptr); });
        const int clientResult = KytTls_Connect(client.tls, kHandshakeMs, nullptr);
        // The thread is joined before the first ASSERT below, since leaving the function with a
        // joinable std::thread would end the process.
        accepting.join();
        // Freed after both handshakes, because the client's check reads it through the user
        // pointer.
        KytCert_Free(identity);
        ASSERT_EQ(clientResult, 1);
        ASSERT_EQ(serverResult, 1);

        constexpr uint64_t kTotal = 50ull * 1000 * 1000;
        const uint64_t deadline = KytTime_Get() + kHangGuardMs;
        // Shared stop flag: the first thread to fail sets it and the others leave their loops
        // instead of waiting for bytes that will not come.
        std::atomic<bool> failed{false};
        auto writer = [&](KytBio* head, uint32_t direction) {
            std::vector<uint8_t> chunk(70000);
            uint64_t offset = 0;
            uint32_t step = 0;
            while (offset < kTotal && !failed) {
                // Sizes run from 1 to 70000 and fit the chunk: step 0 gives 1, step 1 gives 7920,
                // step 9 gives 71271 % 70000 + 1 = 1272. Above 16384 bytes a write needs more than
                // one TLS record. The last one is cut to what is left.
                uint32_t size =
                    static_cast<uint32_t>(std::min<uint64_t>(1 + (step++ * 7919u) % 70000, kTotal - offset));
                for (uint32_t i = 0; i < size; ++i)
                    chunk[i] = Pattern(offset + i, direction);
                // A write must take everything it is given; a short count is treated as a failure.
                if (KytBio_Write(head, chunk.data(), size, 0) != static_cast<int>(size)) {
                    failed = true;
                    return;
                }
                offset += size;
            }
        };
        // Each reader has a slot of its own and the slots are checked after the join, so they need
        // no lock.
        uint64_t received[2] = {0, 0};
        uint64_t mismatches[2] = {0, 0};
        auto reader = [&](KytBio* head, uint32_t direction, int slot) {
            std::vector<uint8_t> buffer(65536);
            uint64_t offset = 0;
            while (offset < kTotal && !failed) {
                int n = KytBio_Read(head, buffer.data(), static_cast<uint32_t>(buffer.size()), kReadMs);
                // A read that answers 0 leaves the offset alone and is tried again, so the
                // deadline is what ends a connection that stalls.
                if (n < 0 || KytTime_Get() > deadline) {
                    failed = true;
                    break;
                }
                for (int i = 0; i < n; ++i)
                    mismatches[slot] += buffer[i] != Pattern(offset + i, direction) ? 1 : 0;
                offset += static_cast<uint64_t>(n);
            }
            received[slot] = offset;
        };
        // Stream 1 goes from client to server and is counted in slot 0, stream 2 goes back and is
        // counted in slot 1. Each context thus has one reading and one writing thread at once.
        std::thread threads[] = {std::thread(writer, client.head, 1u), std::thread(writer, server.head, 2u),
                                 std::thread(reader, server.head, 1u, 0), std::thread(reader, client.head, 2u, 1)};
        for (std::thread& t : threads)
            t.join();
        EXPECT_FALSE(failed);
        EXPECT_EQ(received[0], kTotal);
        EXPECT_EQ(received[1], kTotal);
        EXPECT_EQ(mismatches[0], 0u);
        EXPECT_EQ(mismatches[1], 0u);
        EXPECT_FALSE(client.capture.overlapped);
        EXPECT_FALSE(server.capture.overlapped);
    }
}

// Waits until at least `count` bytes wait in the socket.
bool WaitQueued(int socket, int count)
{
    const uint64_t deadline = KytTime_Get() + kHangGuardMs;
    int queued = 0;
    while (ioctl(socket, FIONREAD, &queued) == 0 && queued < count) {
        if (KytTime_Get() > deadline)
            return false;
        // With no descriptors to watch, poll is a sleep of one millisecond.
        poll(nullptr, 0, 1);
    }
    return queued >= count;
}

class TlsPeekTest : public TlsTest {
protected:
    // The test object is constructed before SetUp runs, so the flag is in place when the server's
    // chain is built.
    TlsPeekTest() { withServerCapture_ = true; }
};

TEST_F(TlsPeekTest, IncompleteRecordIsNotYetAndPendingBytesAreServed)
{
    TrustIdentity();
    auto [clientResult, serverResult] = Handshake();
    ASSERT_EQ(clientResult, 1);
    ASSERT_EQ(serverResult, 1);

    // The server's next record is held back and delivered to the client in two parts.
    server_->capture.hold = true;
    // Answers 8 although nothing has reached the socket: the encrypted record is now in held.
    ASSERT_EQ(KytBio_Write(server_->head, "PEEKDATA", 8, 0), 8);
    const std::vector<uint8_t> record = server_->capture.held;
    // Makes sure that cutting after ten bytes leaves a real remainder; ten bytes cover the 5-byte
    // record header and the start of the body.
    ASSERT_GT(record.size(), 20u);
    const int serverSocket = server_->Socket();
    const int clientSocket = client_->Socket();
    // Sent straight through the socket, as the bytes are already encrypted and must not pass
    // through the Tls layer again.
    ASSERT_EQ(KytTcp_SendAll(serverSocket, nullptr, record.data(), 10), 10);
    ASSERT_TRUE(WaitQueued(clientSocket, 10));

    char got[16] = {};
    EXPECT_EQ(KytBio_Peek(client_->head, got, 4, 0), 0); // the record is incomplete: not yet
    // Asked twice because the first peek may have moved the ten bytes into mbed TLS; a half-read
    // record must still count as not yet, not as an error.
    EXPECT_EQ(KytBio_Peek(client_->head, got, 4, 0), 0);

    const int rest = static_cast<int>(record.size()) - 10;
    ASSERT_EQ(KytTcp_SendAll(serverSocket, nullptr, record.data() + 10, static_cast<uint32_t>(rest)), rest);
    // Waits for the second part alone, since the first may no longer be in the socket.
    ASSERT_TRUE(WaitQueued(clientSocket, rest));
    ASSERT_EQ(KytBio_Peek(client_->head, got, 4, kReadMs), 4);
    EXPECT_EQ(std::string(got, 4), "PEEK");
    ASSERT_EQ(KytBio_Peek(client_->head, got, 8, 0), 8); // peeking consumed nothing
    EXPECT_EQ(std::string(got, 8), "PEEKDATA");
    // More than the record holds: the record's bytes wait to be joined with the next record's, none come: not yet.
    EXPECT_EQ(KytBio_Peek(client_->head, got, 9, 0), 0);
    EXPECT_EQ(KytBio_Peek(client_->head, got, KYT_TLS_PEEK_MAX + 1, 0), -1); // beyond what a peek joins

    // Decrypted bytes are served from mbed TLS although the socket holds nothing new; the pending-data event
    // follows them.
    KytBioReactor reactor;
    KytBioReactor_Init(&reactor);
    KytBio_Event(client_->head, &reactor, KYT_BIO_EVENT_READ);
    ASSERT_GE(reactor.count, 1u);
    // The first handle is the Tls layer's own event, added before those of the layers below. It
    // stays the layer's property and is just looked at here.
    kyt_event pending = reactor.handles[0];
    // Four of the eight bytes are taken, so four stay decrypted in mbed TLS and the event must be
    // set. The next read asks for 16, gets those four, and the event must go down again.
    ASSERT_EQ(KytBio_Read(client_->head, got, 4, kReadMs), 4);
    EXPECT_EQ(std::string(got, 4), "PEEK");
    EXPECT_TRUE(kyt_event_is_set(pending));
    ASSERT_EQ(KytBio_Read(client_->head, got, 16, 0), 4);
    EXPECT_EQ(std::string(got, 4), "DATA");
    EXPECT_FALSE(kyt_event_is_set(pending));
    EXPECT_EQ(KytBio_Read(client_->head, got, 16, 0), 0); // nothing left
}

} // namespace
