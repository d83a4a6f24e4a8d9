// The listening server with the real viewer over loopback: logins, pacing of graphics updates, input reaching the
// desktop platform, the end of a session from either side, and connections that misbehave while an honest viewer
// still gets in.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "core/proto_control.h"
#include "core/settings.h"
#include "loopback.h"
#include "rtc/bio.h"
#include "rtc/tcp.h"
#include "rtc/tls.h"
#include "session_fixture.h"
#include "support/wait_until.h"
#include "sharer_script.h"
#include "support/log_capture.h"
#include "utils/log.h"

namespace {

using namespace std::chrono_literals;
using kyt_test::Loopback;
using kyt_test::WaitUntil;

int RawConnect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// A plain connection to the server from a local address of choice (127.0.0.x): the source the server counts.
int ConnectFrom(int port, const char* from)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
        return fd;
    ::close(fd);
    return -1;
}

int AcceptAnyCertificate(void*, KytCert*, const char*, const char*, uint32_t*, void*)
{
    return 1;
}

// A TLS client of our own chain on a fresh connection: it sends what a test gives it, byte for byte.
struct RawTlsClient {
    int fd = -1;
    KytTcp* tcp = KytTcp_New();
    KytBio* tcpLayer = KytBio_New(&KytTcpBio_Def);
    KytTls* tls = KytTls_New();
    KytBio* tlsLayer = KytBio_New(&KytTlsBio_Def);
    bool connected = false;

    explicit RawTlsClient(int port, const char* from = "127.0.0.1")
    {
        fd = ConnectFrom(port, from);
        KytBio_SetContext(tcpLayer, tcp);
        KytBio_Init(tcpLayer, KYT_BIO_FLAG_OWNER);
        KytBio_SetContext(tlsLayer, tls);
        KytBio_Init(tlsLayer, KYT_BIO_FLAG_OWNER);
        KytBio_SetNext(tlsLayer, tcpLayer);
        KytBio_Call(tlsLayer, KYT_BIO_CTRL_SET_VERIFY_CALLBACK, reinterpret_cast<void*>(&AcceptAnyCertificate), 0);
        if (fd < 0)
            return;
        KytBio_Call(tcpLayer, KYT_BIO_CTRL_SET_SOCKET, reinterpret_cast<void*>(static_cast<intptr_t>(fd)), 0);
        connected = KytTls_Connect(tls, 20000, nullptr) == 1;
    }
    ~RawTlsClient() { KytBio_ChainFree(tlsLayer); }
    // The server closed or reset the connection: the socket reads its end (or fails) at once.
    bool SocketEnded() const
    {
        uint8_t byte = 0;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    bool Send(const kyt_test::Bytes& bytes)
    {
        return KytBio_Write(tlsLayer, bytes.data(), static_cast<uint32_t>(bytes.size()), 0) ==
               static_cast<int>(bytes.size());
    }
    // Reads what comes within the time: the bytes (empty when nothing came); `ended` when the server closed.
    kyt_test::Bytes Receive(std::chrono::milliseconds timeout, bool* ended)
    {
        kyt_test::Bytes got;
        *ended = false;
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (got.empty() && std::chrono::steady_clock::now() < end) {
            uint8_t chunk[4096];
            const int n = KytBio_Read(tlsLayer, chunk, sizeof(chunk), 200);
            if (n < 0 || (n == 0 && SocketEnded())) {
                *ended = true;
                break;
            }
            got.insert(got.end(), chunk, chunk + n);
        }
        return got;
    }
};

kyt_test::Bytes HandshakeFrame()
{
    return kyt_test::Frame(KYT_HANDSHAKE_MSG, [](KytStream* s) {
        KytProtoHandshakeMsg msg{};
        KytProto_InitHandshakeMsg(&msg, 0, 0);
        return KytProto_WriteHandshakeMsg(s, &msg);
    });
}

kyt_test::Bytes NegotiateFrame()
{
    return kyt_test::Frame(KYT_NEGOTIATE_MSG, [](KytStream* s) {
        KytProtoNegotiateMsg msg{};
        msg.msgType = KYT_NEGOTIATE_MSG;
        msg.count = 1;
        msg.types[0] = KYT_AUTH_TYPE_SRP;
        return KytProto_WriteNegotiateMsg(s, &msg);
    });
}

// A message in the long header form, announcing `body` bytes and bringing `sent` of them.
kyt_test::Bytes LongMessage(uint32_t body, uint32_t sent, uint8_t type)
{
    kyt_test::Bytes bytes{static_cast<uint8_t>(body), static_cast<uint8_t>(body >> 8), static_cast<uint8_t>(body >> 16),
                          static_cast<uint8_t>(body >> 24), 0, type};
    bytes.resize(bytes.size() + sent, 0x5A);
    return bytes;
}

// A viewer that connects and sends its HANDSHAKE, then nothing.
KytSharee* HandshakeThenSilence(const std::string& url)
{
    KytSharee* sharee = KytSharee_New(kyt_test::ViewerSettings());
    KytSharee_RegisterCallback(
        sharee, "VerifyCertificate", +[](void*, KytSharee*, KytCert*, uint32_t, int) { return 1; }, nullptr);
    if (KytSharee_ConnectUrl(sharee, url.c_str(), 30000, nullptr) != 1) {
        KytSharee_Free(sharee);
        return nullptr;
    }
    return sharee;
}

TEST(ServerLimits, AcceptingLimitFollowsTheDescriptorLimit)
{
    struct Case {
        uint64_t descriptors;
        uint32_t limit;
    } cases[] = {
        {0, KYT_SERVER_ACCEPTING_MIN},
        {64, KYT_SERVER_ACCEPTING_MIN},
        {1024, 64}, // the common default soft limit: a few hundred descriptors stay for everything else
        {4096, 256},
        {20000, KYT_SERVER_ACCEPTING_MAX},
        {UINT64_MAX, KYT_SERVER_ACCEPTING_MAX},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KytServer_AcceptingLimitFor(c.descriptors), c.limit) << c.descriptors;
        EXPECT_LE(static_cast<uint64_t>(KytServer_AcceptingLimitFor(c.descriptors)) * 8, std::max<uint64_t>(c.descriptors, 128))
            << "each connection costs about 8 descriptors: the bound stays well below the limit";
    }
    Loopback loop;
    ASSERT_TRUE(loop.ok());
    rlimit descriptors{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &descriptors), 0);
    EXPECT_EQ(KytServer_GetAcceptingLimit(loop.server()), KytServer_AcceptingLimitFor(descriptors.rlim_cur));
    EXPECT_EQ(KytServer_GetSourceLimit(loop.server()), KytServer_GetAcceptingLimit(loop.server()) / 2);
    KytServer_SetAcceptingLimit(loop.server(), 10, 0);
    EXPECT_EQ(KytServer_GetAcceptingLimit(loop.server()), 10u);
    EXPECT_EQ(KytServer_GetSourceLimit(loop.server()), 5u);
    KytServer_SetAcceptingLimit(loop.server(), 0, 0);
    EXPECT_EQ(KytServer_GetAcceptingLimit(loop.server()), KytServer_AcceptingLimitFor(descriptors.rlim_cur));
}

// Unauthenticated connections fill every place (connections that sent their HANDSHAKE and then nothing, held for
// the whole time before the first authentication message): the honest viewer's connection takes the place of the
// oldest and gets in.
TEST(ServerLimits, HeldConnectionsMakeRoomForAnHonestViewer)
{
    Loopback loop;
    ASSERT_TRUE(loop.ok());
    constexpr uint32_t kLimit = 12;
    KytServer_SetAcceptingLimit(loop.server(), kLimit, kLimit);
    kyt_test::LogCapture log;
    std::vector<KytSharee*> held;
    for (uint32_t i = 0; i < kLimit + 4; ++i) {
        KytSharee* sharee = HandshakeThenSilence(loop.url());
        if (sharee)
            held.push_back(sharee);
    }
    EXPECT_EQ(held.size(), kLimit + 4);
    EXPECT_TRUE(WaitUntil([&] { return log.Count(KYT_LOG_DEBUG, "closed for a new one") >= 4; }, 20s));
    EXPECT_LE(KytServer_GetAcceptingCount(loop.server()), static_cast<int>(kLimit) + 4);
    int result = 0;
    KytSharee* sharee = loop.Connect(KYT_AUTH_CREDENTIALS_SRP, nullptr, &result);
    EXPECT_EQ(result, 1);
    KytSharee_Free(sharee);
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "one more refused"), 0);
    // A flood of connections is told in summary warnings (at most one a second), not one warning for each.
    const int warned = log.Count(KYT_LOG_WARN, "closed for new ones");
    EXPECT_GE(warned, 1);
    EXPECT_LE(warned, log.Count(KYT_LOG_DEBUG, "closed for a new one"));
    for (KytSharee* h : held)
        KytSharee_Free(h);
}

// One source over its bound drops its own oldest connections, not those of another source; a full server drops
// the oldest connection of the source that holds most.
TEST(ServerLimits, OneSourceCannotPushOutAnother)
{
    Loopback loop;
    ASSERT_TRUE(loop.ok());
    KytServer_SetAcceptingLimit(loop.server(), 8, 4);
    // The held connections stay until they are pushed out, however slowly this machine makes them.
    KytSettings_SetPendingAuthenticationTimeout(loop.settings(), 600);
    KytSettings_SetPendingSessionTimeout(loop.settings(), 600);
    kyt_test::LogCapture log;
    std::vector<std::unique_ptr<RawTlsClient>> clients;
    auto hold = [&](const char* from) {
        clients.push_back(std::make_unique<RawTlsClient>(loop.port(), from));
        EXPECT_TRUE(clients.back()->connected);
        EXPECT_TRUE(clients.back()->Send(HandshakeFrame()));
        bool ended = false;
        clients.back()->Receive(10s, &ended); // its HANDSHAKE answer: a pending sharer now
    };
    for (int i = 0; i < 4; ++i)
        hold("127.0.0.3");
    for (int i = 0; i < 12; ++i)
        hold("127.0.0.2"); // later ones push out earlier
    EXPECT_TRUE(WaitUntil([&] { return log.Count(KYT_LOG_DEBUG, "from 127.0.0.2 closed for a new one") >= 8; }, 20s));
    EXPECT_EQ(log.Count(KYT_LOG_DEBUG, "from 127.0.0.3 closed"), 0);
    // Full (4 + 4): a third source's connection takes the place of the oldest of the first two (they hold 4 each,
    // 127.0.0.3's are the oldest).
    hold("127.0.0.4");
    EXPECT_TRUE(WaitUntil([&] { return log.Count(KYT_LOG_DEBUG, "from 127.0.0.3 closed for a new one") == 1; }, 20s));
    EXPECT_EQ(log.Count(KYT_LOG_DEBUG, "from 127.0.0.4 closed"), 0);
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "one more refused"), 0);
}

// A connection that sent its HANDSHAKE but no authentication message is dropped after the short bound for that,
// well before the pending time limit.
TEST(ServerLimits, NoAuthenticationWithinItsBoundIsDropped)
{
    Loopback loop;
    ASSERT_TRUE(loop.ok());
    KytSettings_SetPendingAuthenticationTimeout(loop.settings(), 1);
    EXPECT_EQ(KytSettings_GetPendingSessionTimeout(loop.settings()), 60u);
    kyt_test::LogCapture log;
    KytSharee* sharee = HandshakeThenSilence(loop.url());
    ASSERT_NE(sharee, nullptr);
    ASSERT_NE(loop.WaitAccepted(0, 10s), nullptr);
    EXPECT_TRUE(WaitUntil([&] { return loop.detaches.load() == 1; }, 20s));
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "did not begin to authenticate within 1 s"), 1);
    EXPECT_EQ(KytServer_GetClientCount(loop.server()), 0);
    KytSharee_Free(sharee);
    // An honest viewer authenticates within the bound.
    int result = 0;
    KytSharee* honest = loop.Connect(KYT_AUTH_CREDENTIALS_SRP, nullptr, &result);
    EXPECT_EQ(result, 1);
    KytSharee_Free(honest);
}

// Before authentication a message body is held to what the handshake and the authentication methods need: one
// that announces more is refused at once (nothing is waited for, no room is made), one at the bound is taken.
TEST(ServerLimits, LargeMessagesBeforeAuthenticationAreRefused)
{
    Loopback loop;
    ASSERT_TRUE(loop.ok());
    struct Case {
        const char* name;
        uint32_t body;
        uint32_t sent;
        bool refused;
    } cases[] = {
        {"largest legal body", KYT_PROTO_MAX_BODY_SIZE, 65536, true},
        {"one above the bound", KYT_SHARED_UNAUTHENTICATED_MAX_BODY + 1, KYT_SHARED_UNAUTHENTICATED_MAX_BODY + 1,
         true},
        {"at the bound", KYT_SHARED_UNAUTHENTICATED_MAX_BODY, KYT_SHARED_UNAUTHENTICATED_MAX_BODY, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kyt_test::LogCapture log;
        RawTlsClient client(loop.port());
        ASSERT_TRUE(client.connected);
        ASSERT_TRUE(client.Send(HandshakeFrame()));
        bool ended = false;
        EXPECT_FALSE(client.Receive(10s, &ended).empty()) << "the HANDSHAKE answer";
        // A message of a type no state takes.
        ASSERT_TRUE(client.Send(LongMessage(c.body, c.sent, 0x7E)));
        if (c.refused) {
            EXPECT_TRUE(WaitUntil([&] { return log.Count(KYT_LOG_WARN, "before authentication") == 1; }, 10s));
            // What the server still says (its closing status) is read until the connection ends.
            EXPECT_TRUE(WaitUntil([&] {
                client.Receive(200ms, &ended);
                return ended;
            }, 10s)) << "the server closed the connection";
        } else {
            // Taken and ignored: the connection goes on, the NEGOTIATE that follows is answered.
            ASSERT_TRUE(client.Send(NegotiateFrame()));
            EXPECT_FALSE(client.Receive(10s, &ended).empty()) << "the NEGOTIATE answer";
            EXPECT_FALSE(ended);
            EXPECT_EQ(log.Count(KYT_LOG_WARN, "above the limit"), 0);
        }
    }
}

TEST(ServerLoopback, SrpAndPfpViewersReachActive)
{
    Loopback loop;
    ASSERT_TRUE(loop.ok());
    for (uint32_t credentials : {KYT_AUTH_CREDENTIALS_SRP, KYT_AUTH_CREDENTIALS_PFP}) {
        SCOPED_TRACE(credentials);
        const size_t before = loop.Accepted().size();
        int result = 0;
        KytSharee* sharee = loop.Connect(credentials, nullptr, &result);
        ASSERT_NE(sharee, nullptr);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(KytSharee_GetState(sharee), KYT_SHARED_STATE_ACTIVE);
        EXPECT_EQ(KytAuth_GetType(KytSharee_GetAuth(sharee)),
                  credentials == KYT_AUTH_CREDENTIALS_SRP ? KYT_AUTH_TYPE_SRP : KYT_AUTH_TYPE_PFP);
        KytSharer* sharer = loop.WaitAccepted(before, 5s);
        ASSERT_NE(sharer, nullptr);
        EXPECT_TRUE(WaitUntil([&] { return KytSharer_IsActive(sharer); }, 10s));
        EXPECT_TRUE(KytSharer_IsAttached(sharer));
        // Activated: out of the pending list, served by its own threads.
        EXPECT_TRUE(WaitUntil([&] { return KytServer_GetClientCount(loop.server()) == 0; }, 10s));
        KytSharee_Free(sharee);
        // Its session over, the sharer lets go of the system host for the next one.
        EXPECT_TRUE(WaitUntil([&] { return KytSharer_IsTerminated(sharer); }, 10s));
        EXPECT_EQ(KytSharer_GetSystemHostClient(sharer), nullptr);
    }
}

TEST(ServerLoopback, AWrongPasswordNeverReachesActive)
{
    Loopback loop;
    ASSERT_TRUE(loop.ok());
    KytSharee* sharee = KytSharee_New(kyt_test::ViewerSettings());
    KytSharee_RegisterCallback(
        sharee, "VerifyCertificate", +[](void*, KytSharee*, KytCert*, uint32_t, int) { return 1; }, nullptr);
    KytSharee_RegisterCallback(
        sharee, "Authenticate",
        +[](void*, KytAuth*, KytAuthCredentials* c) {
            c->choice = KYT_AUTH_CREDENTIALS_SRP;
            std::snprintf(c->password, sizeof(c->password), "wrong");
            return 1;
        },
        nullptr);
    ASSERT_EQ(KytSharee_ConnectUrl(sharee, loop.url().c_str(), 30000, nullptr), 1);
    EXPECT_NE(KytSharee_RunUntilActive(sharee, nullptr), 1);
    KytSharee_Free(sharee);
    for (KytSharer* s : loop.Accepted())
        EXPECT_FALSE(KytSharer_IsActive(s));
}

// Updates go out at the viewer's frame rate: counted at the viewer over a few seconds, with bounds far looser than
// the pacing itself.
TEST(ServerLoopback, UpdatesArePacedAtTheNegotiatedRate)
{
    Loopback loop;
    ASSERT_TRUE(loop.ok());
    for (int i = 0; i < 400; ++i)
        loop.fake().QueueFrame(kyt_test::UpdateMessage(static_cast<int16_t>(i % 64)));
    KytSettings* settings = kyt_test::ViewerSettings();
    KytSettings_SetMaxFrameRate(settings, 10);
    int result = 0;
    KytSharee* sharee = loop.Connect(KYT_AUTH_CREDENTIALS_SRP, settings, &result);
    ASSERT_EQ(result, 1);
    std::atomic<int> updates{0};
    KytSharee_RegisterCallback(
        sharee, "GraphicsUpdate",
        +[](void* c, KytSharee*, const KytProtoUpdateMsg* u) {
            if (u->codecId == KYT_CODEC_JPEG && u->rect.width == 16)
                ++*static_cast<std::atomic<int>*>(c);
        },
        &updates);
    ASSERT_EQ(KytSharee_Start(sharee), 1);
    KytSharer* sharer = loop.WaitAccepted(0, 5s);
    ASSERT_NE(sharer, nullptr);
    EXPECT_EQ(KytSharer_GetFrameRate(sharer), 10u);
    ASSERT_TRUE(WaitUntil([&] { return updates > 0; }, 10s));
    const int start = updates;
    std::this_thread::sleep_for(3s);
    const int counted = updates - start;
    // 10 per second: about 30 in 3 s; a 30-per-second pace would give about 90.
    EXPECT_GE(counted, 10);
    EXPECT_LE(counted, 50);
    KytSharee_Free(sharee);
}

TEST(ServerLoopback, InputReachesThePlatformInOrderAndTerminateEndsTheSharer)
{
    Loopback loop;
    ASSERT_TRUE(loop.ok());
    int result = 0;
    KytSharee* sharee = loop.Connect(KYT_AUTH_CREDENTIALS_SRP, nullptr, &result);
    ASSERT_EQ(result, 1);
    ASSERT_EQ(KytSharee_Start(sharee), 1);
    KytSharer* sharer = loop.WaitAccepted(0, 5s);
    ASSERT_NE(sharer, nullptr);
    loop.fake().ClearCalls();
    const uint8_t e[] = {0xC3, 0xA9};
    EXPECT_EQ(KytSharee_SendMouseEvent(sharee, 1, 300, 200), 1);
    EXPECT_EQ(KytSharee_SendKeyboardEvent(sharee, 0, 30), 1);
    EXPECT_EQ(KytSharee_SendUnicodeEvent(sharee, 1 << 6, e, 2), 1);
    EXPECT_EQ(KytSharee_SendMouseEvent(sharee, 0, 301, 201), 1);
    ASSERT_TRUE(loop.fake().WaitForCall("MouseEvent 0 301 201", 10s));
    std::vector<std::string> input;
    for (const std::string& call : loop.fake().Calls())
        if (call.rfind("MouseEvent", 0) == 0 || call.rfind("KeyboardEvent", 0) == 0 ||
            call.rfind("UnicodeEvent", 0) == 0)
            input.push_back(call);
    EXPECT_EQ(input, (std::vector<std::string>{"MouseEvent 1 300 200", "KeyboardEvent 0 30", "UnicodeEvent 64 \xC3\xA9",
                                               "MouseEvent 0 301 201"}));

    // The viewer ends the session: TERMINATE reaches the sharer, whose receive thread ends.
    KytSharee_Stop(sharee, true);
    KytSharee_Disconnect(sharee);
    EXPECT_TRUE(WaitUntil([&] { return loop.terminates.load() == 1; }, 10s));
    EXPECT_TRUE(WaitUntil([&] { return KytSharer_IsTerminated(sharer); }, 10s));
    EXPECT_EQ(KytSharer_GetState(sharer), KYT_SHARED_STATE_FINAL);
    KytSharee_Free(sharee);
}

TEST(ServerLoopback, TheSharerEndsTheSessionWithTerminate)
{
    Loopback loop;
    ASSERT_TRUE(loop.ok());
    int result = 0;
    KytSharee* sharee = loop.Connect(KYT_AUTH_CREDENTIALS_SRP, nullptr, &result);
    ASSERT_EQ(result, 1);
    std::atomic<bool> terminated{false};
    KytSharee_RegisterCallback(
        sharee, "Terminated", +[](void* c, KytSharee*) { *static_cast<std::atomic<bool>*>(c) = true; }, &terminated);
    ASSERT_EQ(KytSharee_Start(sharee), 1);
    KytSharer* sharer = loop.WaitAccepted(0, 5s);
    ASSERT_NE(sharer, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return KytSharer_IsActive(sharer); }, 10s));
    KytSharer_SetStatus(sharer, KSTATUS_DISCONNECT_BY_REMOTE_USER);
    KytSharer_Disconnect(sharer);
    EXPECT_TRUE(WaitUntil([&] { return terminated.load(); }, 10s));
    EXPECT_EQ(KytSharee_GetState(sharee), KYT_SHARED_STATE_FINAL);
    EXPECT_EQ(KytSharee_GetStatus(sharee), KSTATUS_DISCONNECT_BY_REMOTE_USER);
    KytSharee_Free(sharee);
}

// 200 idle connections and 50 that stop in the middle of the TLS handshake do not keep an honest viewer out.
TEST(ServerLoad, SilentAndStuckClientsDoNotStallAnHonestViewer)
{
    Loopback loop;
    ASSERT_TRUE(loop.ok());
    std::vector<int> fds;
    for (int i = 0; i < 200; ++i) {
        const int fd = RawConnect(loop.port());
        if (fd >= 0)
            fds.push_back(fd);
    }
    // A TLS record header of a ClientHello and then nothing: the handshake waits for the rest.
    const uint8_t hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC, 0x03, 0x03};
    for (int i = 0; i < 50; ++i) {
        const int fd = RawConnect(loop.port());
        if (fd >= 0) {
            (void)!::send(fd, hello, sizeof(hello), MSG_NOSIGNAL);
            fds.push_back(fd);
        }
    }
    EXPECT_EQ(fds.size(), 250u);
    EXPECT_TRUE(WaitUntil([&] { return KytServer_GetAcceptingCount(loop.server()) >= 200; }, 20s));
    int result = 0;
    const auto start = std::chrono::steady_clock::now();
    KytSharee* sharee = loop.Connect(KYT_AUTH_CREDENTIALS_SRP, nullptr, &result);
    EXPECT_EQ(result, 1);
    // Well within the stalls those peers would cause one after the other (5 s and 10 s each).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    KytSharee_Free(sharee);
    for (int fd : fds)
        ::close(fd);
}

// A connection that completes TLS and HANDSHAKE but never goes on is dropped after the pending time limit.
TEST(ServerLoad, APendingSharerThatStallsIsDroppedAfterItsTimeLimit)
{
    Loopback loop;
    ASSERT_TRUE(loop.ok());
    KytSettings_SetPendingSessionTimeout(loop.settings(), 2);
    int result = 0;
    KytSettings* settings = kyt_test::ViewerSettings();
    KytSharee* sharee = KytSharee_New(settings);
    KytSharee_RegisterCallback(
        sharee, "VerifyCertificate", +[](void*, KytSharee*, KytCert*, uint32_t, int) { return 1; }, nullptr);
    result = KytSharee_ConnectUrl(sharee, loop.url().c_str(), 30000, nullptr); // HANDSHAKE sent, then silence
    ASSERT_EQ(result, 1);
    ASSERT_NE(loop.WaitAccepted(0, 10s), nullptr);
    EXPECT_TRUE(WaitUntil([&] { return loop.detaches.load() == 1; }, 15s));
    EXPECT_EQ(KytServer_GetClientCount(loop.server()), 0);
    KytSharee_Free(sharee);
}

// Descriptors run out for a while: accept fails with EMFILE, and afterwards the server serves again.
TEST(ServerLoad, AcceptErrorsDoNotEndTheServer)
{
    Loopback loop;
    ASSERT_TRUE(loop.ok());
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    std::vector<int> fds;
    {
        // One connection first, so that everything a connection starts (its worker thread) has run once with
        // descriptors to spare: the sanitizers' own checks need a descriptor the first time.
        kyt_test::LogCapture warm;
        const int first = RawConnect(loop.port());
        ASSERT_GE(first, 0);
        EXPECT_TRUE(WaitUntil([&] { return warm.Count(KYT_LOG_DEBUG, "Client connected from") > 0; }, 10s));
        ::close(first);
        EXPECT_TRUE(WaitUntil([&] { return KytServer_GetAcceptingCount(loop.server()) == 0; }, 10s));
    }
    {
        kyt_test::LogCapture log;
        // Every descriptor in use, then the limit lowered to what is open: the next accept finds none.
        int probe = ::dup(0);
        ASSERT_GE(probe, 0);
        ::close(probe);
        rlimit lowered = original;
        lowered.rlim_cur = static_cast<rlim_t>(probe) + 1; // one more for the client's own socket
        const int client = RawConnect(loop.port());
        ASSERT_GE(client, 0);
        fds.push_back(client);
        lowered.rlim_cur = static_cast<rlim_t>(client) + 1;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        const bool logged = WaitUntil([&] { return log.Count(KYT_LOG_WARN, "accept failed") > 0; }, 10s);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
        EXPECT_TRUE(logged);
    }
    int result = 0;
    KytSharee* sharee = loop.Connect(KYT_AUTH_CREDENTIALS_SRP, nullptr, &result);
    EXPECT_EQ(result, 1);
    KytSharee_Free(sharee);
    for (int fd : fds)
        ::close(fd);
}

// Free and Stop while updates flow at full rate: the threads are joined before anything they use goes.
TEST(ServerLoad, StopAndFreeUnderFullUpdateTraffic)
{
    for (int round = 0; round < 2; ++round) {
        Loopback loop;
        ASSERT_TRUE(loop.ok());
        for (int i = 0; i < 2000; ++i)
            loop.fake().QueueFrame(kyt_test::UpdateMessage(static_cast<int16_t>(i % 64)));
        int result = 0;
        KytSharee* sharee = loop.Connect(KYT_AUTH_CREDENTIALS_SRP, nullptr, &result);
        ASSERT_EQ(result, 1);
        ASSERT_EQ(KytSharee_Start(sharee), 1);
        KytSharer* sharer = loop.WaitAccepted(0, 5s);
        ASSERT_NE(sharer, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return KytSharer_GetUpdateCount(sharer) > 5; }, 10s));
        if (round == 0) {
            KytSharer_Stop(sharer, false);
            EXPECT_EQ(KytSharer_GetSystemHostClient(sharer), nullptr);
            KytSharer_PauseGraphicUpdates(sharer); // nothing holds the graphics lock any more
            KytSharer_ResumeGraphicUpdates(sharer);
        }
        KytSharee_Free(sharee);
        // round 1: the fixture frees the running sharer
    }
}

} // namespace
