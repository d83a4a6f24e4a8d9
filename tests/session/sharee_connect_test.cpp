// The viewer's connecting half: the target table (ids through the broker, addresses and ports directly), the
// statuses of failed connections, the certificate check, WebSocket transports and a brokered connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "auth/auth.h"
#include "utils/app.h"
#include "core/settings.h"
#include "pki_fixture.h"
#include "rtc/bio.h"
#include "rtc/certstore.h"
#include "rtc/transport.h"
#include "session/broker.h"
#include "session/sharee.h"
#include "session_fixture.h"
#include "sharer_script.h"
#include "support/log_capture.h"
#include "utils/log.h"

namespace {

using kyt_test::ScriptedSharer;
using kyt_test::SharerOptions;

// ---- A broker that answers as the test says ----

struct FakeBroker {
    // In the target table this answer lets the viewer go on to a direct attempt, whereas -16, -17
    // and -18 end the connection with a status.
    int initiateResult = -22;
    int initiates = 0;
    int frees = 0;
    std::string id;
    KytTransport* transport = nullptr; // handed out on success
    KytGuid peerId{};
    uint32_t delayMs = 0;
};

// The broker table holds plain functions with no context argument, so they find the current test's
// broker through this pointer. It must be set before the table is installed.
FakeBroker* fake = nullptr;
// Only the addresses of these two variables matter: they serve as non-null handles, and the
// functions of the table never read through them.
int fakeSession;
int fakeVaz;

// The entries are positional, so their order must follow the members of KytShareeBroker. The three
// version functions return different numbers, 3, 1 and 4, so that a mix-up between them would show
// in the brokered test.
const KytShareeBroker FAKE_TABLE{
    [](KytVaz*) { return reinterpret_cast<KytVazSession*>(&fakeSession); },
    [](KytVazSession*) { return reinterpret_cast<KytVaz*>(&fakeVaz); },
    [](KytVaz*, uint32_t, kyt_event) { return 1; },
    [](KytVazSession*, const char* id, uint32_t, kyt_event) {
        ++fake->initiates;
        fake->id = id;
        if (fake->delayMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(fake->delayMs));
        return fake->initiateResult;
    },
    [](KytVazSession*) {
        // The transport is given away once and the pointer cleared, so TearDown does not free a
        // transport that the viewer has taken.
        KytTransport* t = fake->transport;
        fake->transport = nullptr;
        return t;
    },
    [](KytVazSession*, KytGuid* id) { *id = fake->peerId; },
    [](KytVazSession*) { return 3u; },
    [](KytVazSession*) { return 1u; },
    [](KytVaz*) { return 4u; },
    [](KytVazSession*) {},
    [](KytVazSession*) { ++fake->frees; },
    [](KytVaz*) {},
    [](KytVaz*) {},
};

struct Probe {
    int calls = 0;
    std::string host;
    int port = 0;
};

// Answers that every host is this machine, which ends a direct attempt with -1005 before a
// connection is opened. The table test can so use host names that do not exist and still learn
// which host and port the viewer had chosen.
bool RefuseAsLoopback(void* context, KytSharee*, const char* host, int port)
{
    auto* probe = static_cast<Probe*>(context);
    ++probe->calls;
    probe->host = host;
    probe->port = port;
    return true;
}

class ShareeConnect : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake = &broker_;
        KytShareeBroker_Set(&FAKE_TABLE);
    }
    void TearDown() override
    {
        // The table is removed before fake is cleared, because its functions read through that
        // pointer. The transport freed next is one that no viewer collected.
        KytShareeBroker_Set(nullptr);
        KytTransport_Free(broker_.transport);
        fake = nullptr;
    }
    FakeBroker broker_;
};

TEST_F(ShareeConnect, TargetTable)
{
    // A bare id goes to the broker first, and after -22 the same text is tried as a host on port
    // 4489. Rows with an address carry the broker answer -16 on purpose: if the broker were asked
    // after all, the result would be -16 and not -1005. The port 99999 exceeds 65535, so that
    // target fails with -1 before either way is tried, as does the empty one.
    const struct {
        const char* target;
        bool brokerAllowed;
        int brokerResult;
        int result;
        KytStatus status;
        bool brokerAsked;
        const char* host; // where the direct attempt went; null: none was made
        int port;
    } cases[] = {
        {"123456789", true, -22, -1005, 0, true, "123456789", 4489},
        {"123456789", true, -16, -16, KSTATUS_CONNECT_UNAUTHORIZED, true, nullptr, 0},
        {"123456789", true, -17, -17, KSTATUS_CONNECT_FORBIDDEN, true, nullptr, 0},
        {"123456789", true, -18, -18, KSTATUS_CONNECT_LOOPBACK, true, nullptr, 0},
        {"123456789", false, -16, -1005, 0, false, "123456789", 4489},
        {"127.0.0.1", true, -16, -1005, 0, false, "127.0.0.1", 4489},
        {"sharer.example:5000", true, -16, -1005, 0, false, "sharer.example", 5000},
        {"sharer.example:99999", true, -16, -1, 0, false, nullptr, 0},
        {"", true, -16, -1, 0, false, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("target \"") + c.target + "\"" + (c.brokerAllowed ? "" : " without the broker"));
        // Clears the counters and the recorded id, so that each row is judged on its own calls.
        broker_ = FakeBroker{};
        broker_.initiateResult = c.brokerResult;
        Probe probe;
        KytSharee* sharee = KytSharee_New(kyt_test::ViewerSettings());
        ASSERT_NE(sharee, nullptr);
        KytSharee_RegisterCallback(sharee, "IsConnectionLoopback", RefuseAsLoopback, &probe);
        kyt_test::LogCapture log;
        EXPECT_EQ(KytSharee_ConnectUrlEx(sharee, c.target, c.brokerAllowed, 5000, nullptr), c.result);
        EXPECT_EQ(KytSharee_GetStatus(sharee), c.status);
        EXPECT_EQ(broker_.initiates, c.brokerAsked ? 1 : 0);
        if (c.brokerAsked) {
            EXPECT_EQ(broker_.id, c.target);
            EXPECT_EQ(broker_.frees, 1) << "the brokered session is freed in every case";
        }
        EXPECT_EQ(probe.calls, c.host ? 1 : 0);
        if (c.host) {
            EXPECT_EQ(probe.host, c.host);
            EXPECT_EQ(probe.port, c.port);
            // The local attempt is logged only for port 4489, so the row with port 5000 reaches
            // the probe without this line.
            EXPECT_EQ(log.Count(KYT_LOG_INFO, "Attempt local connection"), c.port == 4489 ? 1 : 0);
        }
        EXPECT_EQ(KytSharee_GetState(sharee), KYT_SHARED_STATE_INITIAL) << "a failure leaves the session in Initial";
        KytSharee_Free(sharee);
    }
}

TEST_F(ShareeConnect, ConnectTimeIsRecordedWhenTheBrokerFails)
{
    // The answer -16 ends the attempt without a direct connection, so the time measured is the
    // broker's delay alone.
    broker_.initiateResult = -16;
    broker_.delayMs = 50;
    KytSharee* sharee = KytSharee_New(kyt_test::ViewerSettings());
    ASSERT_NE(sharee, nullptr);
    EXPECT_EQ(KytSharee_ConnectUrl(sharee, "123456789", 5000, nullptr), -16);
    EXPECT_GE(KytSharee_GetConnectTime(sharee), 45u) << "the broker's 50 ms, on a millisecond clock";
    EXPECT_STREQ(KytSharee_GetConnectUrl(sharee), "123456789");
    EXPECT_GT(KytSharee_GetStartTime(sharee), 0u);
    KytSharee_Free(sharee);
}

// A port that nothing listens on: bound and closed again.
int ClosedPort()
{
    // The port is left 0 for the kernel to choose and is read back with getsockname. Since listen
    // is never called and the descriptor is closed, a connection to that port is refused at once.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST_F(ShareeConnect, FailedConnectionStatuses)
{
    // One session goes through all the attempts, so each status read below must have replaced the
    // one before it.
    KytSharee* sharee = KytSharee_New(kyt_test::ViewerSettings());
    ASSERT_NE(sharee, nullptr);
    EXPECT_EQ(KytSharee_Connect(sharee, "", 5000, 5000, nullptr), -1);
    EXPECT_EQ(KytSharee_GetStatus(sharee), KSTATUS_CONNECT_UNRESOLVED);
    // Nothing listens on the port: the host refuses the connection.
    EXPECT_LT(KytSharee_Connect(sharee, "127.0.0.1", ClosedPort(), 5000, nullptr), 0);
    EXPECT_EQ(KytSharee_GetStatus(sharee), KSTATUS_CONNECT_REFUSED);
    // A name under the reserved domain "invalid" has no address.
    EXPECT_LT(KytSharee_Connect(sharee, "nosuch.invalid", 4489, 5000, nullptr), 0);
    EXPECT_EQ(KytSharee_GetStatus(sharee), KSTATUS_CONNECT_UNRESOLVED);

    // A cancelled attempt leaves the status as it was.
    kyt_event cancel = kyt_event_create(true, true);
    // The session still carries the unresolved status of the attempt before. It is closed first,
    // so that the 0 expected below shows that the cancelled attempt set no status of its own.
    KytSharee_Close(sharee, 0);
    // Cancelling may be reported as 0 or as a negative result; only success would be wrong.
    EXPECT_LE(KytSharee_Connect(sharee, "127.0.0.1", ClosedPort(), 5000, cancel), 0);
    EXPECT_EQ(KytSharee_GetStatus(sharee), 0u);
    kyt_event_close(cancel);

    // A peer that takes the connection and closes it fails the TLS handshake.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // Connect does not return until the TLS handshake has ended, so the accept has to run on
    // another thread. The TCP connection itself succeeds here, which is why the status names the
    // handshake and not a refused connection.
    std::thread closer([&] {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    });
    EXPECT_EQ(KytSharee_Connect(sharee, "127.0.0.1", ntohs(address.sin_port), 5000, nullptr), -1);
    EXPECT_EQ(KytSharee_GetStatus(sharee), KSTATUS_SECURITY_TLS_HANDSHAKE);
    closer.join();
    ::close(listener);
    KytSharee_Free(sharee);
}

// Counts the questions put to the user and holds the reply: 1 accepts the certificate, while 0 and
// -1 both refuse it.
struct Asked {
    int calls = 0;
    int answer = 1;
};

int AskUser(void* context, KytSharee*, KytCert* cert, uint32_t, int)
{
    auto* asked = static_cast<Asked*>(context);
    ++asked->calls;
    // A non-fatal check, since googletest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_NE(cert, nullptr);
    return asked->answer;
}

// The certificate store and the application object are shared through Get and Release, so what one
// test adds could reach the next. SetUp takes the application first, because the store is opened
// on its known hosts file, and TearDown gives them back in the reverse order.
class CertificateCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        app_ = KytApp_Get();
        store_ = KytCertStore_Get(KytApp_GetKnownHostsFile(app_));
        ASSERT_NE(store_, nullptr);
    }
    void TearDown() override
    {
        // Exceptions added by a case are freed here and null is handed to the store in their
        // place, so that a later test does not find a certificate already accepted.
        KytCertException* head = KytCertStore_GetExceptions(store_);
        KytCertException_FreeList(&head);
        KytCertStore_ReleaseExceptions(store_, nullptr);
        KytCertStore_AddCaChain(store_, nullptr);
        KytCertStore_Release();
        KytApp_Release();
    }
    // Connects a viewer that asks `asked` (or nobody) to the sharer; the connection's result.
    int ConnectTo(ScriptedSharer& sharer, Asked* asked)
    {
        KytSharee* sharee = KytSharee_New(kyt_test::ViewerSettings());
        if (asked)
            KytSharee_RegisterCallback(sharee, "VerifyCertificate", AskUser, asked);
        // Only the connecting half runs here. The session is freed before the result is returned,
        // so the callers look at the Asked counter and not at the session.
        const int result = KytSharee_ConnectUrl(sharee, sharer.url().c_str(), 10000, nullptr);
        KytSharee_Free(sharee);
        return result;
    }
    KytApp* app_ = nullptr;
    KytCertStore* store_ = nullptr;
};

// Each block starts its own sharer. In the last two blocks the user would refuse, so a question
// asked by mistake shows both in the counter and as a failed connection.
TEST_F(CertificateCheck, Outcomes)
{
    {
        SCOPED_TRACE("the user accepts");
        ScriptedSharer sharer;
        Asked asked{0, 1};
        EXPECT_EQ(ConnectTo(sharer, &asked), 1);
        EXPECT_EQ(asked.calls, 1);
    }
    {
        SCOPED_TRACE("the user refuses");
        ScriptedSharer sharer;
        Asked asked{0, -1};
        EXPECT_LT(ConnectTo(sharer, &asked), 0);
        EXPECT_EQ(asked.calls, 1);
    }
    {
        SCOPED_TRACE("the user's answer is 0: refused, not a cancelled handshake");
        ScriptedSharer sharer;
        Asked asked{0, 0};
        EXPECT_LT(ConnectTo(sharer, &asked), 0);
        EXPECT_EQ(asked.calls, 1);
    }
    {
        SCOPED_TRACE("nobody to ask");
        ScriptedSharer sharer;
        EXPECT_LT(ConnectTo(sharer, nullptr), 0);
    }
    {
        SCOPED_TRACE("an exception for the connect text");
        ScriptedSharer sharer;
        // The exception is stored under exactly the text that ConnectTo passes to the viewer,
        // since that text is the name the certificate is looked up by.
        ASSERT_EQ(KytCertStore_AddException(store_, sharer.certificate(), sharer.url().c_str()), 1);
        Asked asked{0, -1};
        EXPECT_EQ(ConnectTo(sharer, &asked), 1);
        EXPECT_EQ(asked.calls, 0) << "a trusted certificate is not asked about";
    }
    {
        SCOPED_TRACE("issued by the trusted CA for the connect text");
        // This key signs two certificates: the CA's own, where it is both subject key and issuer
        // key, and the sharer's. The identity function uses it as well, so it is freed only after
        // the connection has been tried.
        KytPkey* caKey = kyt_test::GenerateEcKey();
        ASSERT_NE(caKey, nullptr);
        kyt_test::CertRequest caRequest;
        caRequest.subject = caRequest.issuer = "CN=Kyt Test CA";
        caRequest.ca = true;
        KytCert* ca = KytCert_LoadPemData(kyt_test::MakeCertPem(caKey, caKey, caRequest).c_str());
        ASSERT_NE(ca, nullptr);
        SharerOptions options;
        options.identity = [caKey](int port) {
            KytPkey* key = kyt_test::GenerateEcKey();
            kyt_test::CertRequest request;
            request.subject = "CN=127.0.0.1:" + std::to_string(port);
            request.issuer = "CN=Kyt Test CA";
            request.serial = 2;
            KytCert* cert = KytCert_LoadPemData(kyt_test::MakeCertPem(key, caKey, request).c_str());
            // The sharer is the TLS server and needs the private key along with the certificate.
            KytCert_SetPkey(cert, key);
            return cert;
        };
        ScriptedSharer sharer(options);
        KytCertStore_AddCaChain(store_, ca);
        Asked asked{0, -1};
        EXPECT_EQ(ConnectTo(sharer, &asked), 1);
        EXPECT_EQ(asked.calls, 0);
        KytPkey_Free(caKey);
    }
}

// With KYT_WEBSOCKET_TRANSPORT the session runs over WebSocket: "wss" with encryption, "ws" without.
TEST(ShareeWebSocket, ReachesActiveOverWsAndWss)
{
    // The variable applies to the whole process, so it is removed at the end; otherwise later
    // tests would use WebSocket too.
    setenv(KYT_WEBSOCKET_TRANSPORT_ENV, "1", 1);
    for (bool encrypted : {true, false}) {
        SCOPED_TRACE(encrypted ? "wss" : "ws");
        SharerOptions options;
        // The sharer's wire and the viewer's encryption setting must agree in each round, or the
        // two ends would not speak the same protocol.
        options.wire = encrypted ? kyt_test::Wire::SecureWebSocket : kyt_test::Wire::WebSocket;
        ScriptedSharer sharer(options);
        KytSettings* settings = kyt_test::ViewerSettings();
        KytSettings_SetEncryptionEnabled(settings, encrypted);
        KytSharee* sharee = KytSharee_New(settings);
        Asked asked{0, 1};
        KytSharee_RegisterCallback(sharee, "VerifyCertificate", AskUser, &asked);
        // The plus sign turns the lambda into an ordinary function pointer, like the named
        // callbacks registered elsewhere. It works only as long as the lambda captures nothing.
        KytSharee_RegisterCallback(
            sharee, "Authenticate",
            +[](void*, KytAuth*, KytAuthCredentials* c) {
                c->choice = KYT_AUTH_CREDENTIALS_SRP;
                std::snprintf(c->password, sizeof(c->password), "secret");
                return 1;
            },
            nullptr);
        kyt_test::LogCapture log;
        // Connecting covers the transport, and the certificate question with it. RunUntilActive
        // then takes the session through the remaining states, authentication included.
        ASSERT_EQ(KytSharee_ConnectUrl(sharee, sharer.url().c_str(), 10000, nullptr), 1);
        EXPECT_EQ(log.Count(KYT_LOG_DEBUG, encrypted ? "opening wss://127.0.0.1:" : "opening ws://127.0.0.1:"), 1);
        EXPECT_EQ(KytSharee_RunUntilActive(sharee, nullptr), 1) << sharer.failure();
        EXPECT_TRUE(sharer.WaitActive());
        // Without TLS there is no certificate, so the ws round must not ask.
        EXPECT_EQ(asked.calls, encrypted ? 1 : 0);
        KytSharee_Free(sharee);
    }
    unsetenv(KYT_WEBSOCKET_TRANSPORT_ENV);
}

// The broker hands over a relayed transport: TLS runs over it, the peer id's trust decides, the versions are kept.
TEST_F(ShareeConnect, BrokeredConnectionUsesThePeerIdsTrust)
{
    ScriptedSharer sharer;
    KytApp* app = KytApp_Get();
    KytCertStore* store = KytCertStore_Get(KytApp_GetKnownHostsFile(app));
    KytGuid_Generate(&broker_.peerId);
    char peerText[KYT_GUID_STRING_LENGTH + 1];
    KytGuid_BinToStr(&broker_.peerId, peerText, 0);
    // Trust is stored under the peer id and not under the connect text 987654321. A viewer that
    // looked the certificate up by the connect text would not find it and would ask the user, who
    // refuses.
    ASSERT_EQ(KytCertStore_AddException(store, sharer.certificate(), peerText), 1);

    // The test opens the TCP connection to the sharer itself, in the place of a relay. The viewer
    // receives a transport that is already connected but has not done its TLS handshake.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(sharer.port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    broker_.transport = KytTransport_New(KYT_TRANSPORT_FLAG_TLS);
    KytBio_Call(KytTransport_GetBio(broker_.transport, KYT_BIO_TYPE_TCP), KYT_BIO_CTRL_SET_SOCKET,
                reinterpret_cast<void*>(static_cast<intptr_t>(fd)), 0);
    // A positive result makes the viewer collect the transport from the broker instead of
    // connecting directly.
    broker_.initiateResult = 1;

    KytSharee* sharee = KytSharee_New(kyt_test::ViewerSettings());
    Asked asked{0, -1};
    KytSharee_RegisterCallback(sharee, "VerifyCertificate", AskUser, &asked);
    ASSERT_EQ(KytSharee_ConnectUrl(sharee, "987654321", 10000, nullptr), 1);
    // A successful connection ends in Handshake: TLS is done, but no session message has been
    // exchanged by this test.
    EXPECT_EQ(KytSharee_GetState(sharee), KYT_SHARED_STATE_HANDSHAKE);
    EXPECT_EQ(asked.calls, 0);
    EXPECT_EQ(KytSharee_GetVazServerVersion(sharee), 4u);
    EXPECT_EQ(KytSharee_GetVazVersion(sharee), 3u);
    EXPECT_EQ(KytSharee_GetVynVersion(sharee), 1u);
    char summary[128];
    KytSharee_GetConnectionInfo(sharee, summary, sizeof(summary));
    // Searching with rfind from position 0 can match only at the start, so this compares the
    // prefix and leaves the rest of the summary open.
    EXPECT_EQ(std::string(summary).rfind("987654321 (0.0.0) | Vaz v3 Vyn v1 | ", 0), 0u) << summary;
    // A buffer of 8 bytes holds 7 characters and the terminator, and the result counts only the
    // characters.
    EXPECT_EQ(KytSharee_GetConnectionInfo(sharee, summary, 8), 7) << "cut to the buffer";
    KytSharee_Free(sharee);

    // This test uses the store without the CertificateCheck fixture, so it has to remove its
    // exception itself before releasing the store and then the application.
    KytCertException* head = KytCertStore_GetExceptions(store);
    KytCertException_FreeList(&head);
    KytCertStore_ReleaseExceptions(store, nullptr);
    KytCertStore_Release();
    KytApp_Release();
}

} // namespace
