/*
 * Runs protocol detection, the acceptor and connector chains and the listener against real
 * loopback sockets. In most tests a second thread plays the other end, because detection and
 * handshakes block until the peer acts. Chains are built from the Tcp layer upwards, with the
 * newest layer as the head that the next step works on. Detection only peeks, so the same bytes
 * must still reach whichever protocol is started next, and it can be run again on the decrypted
 * bytes once TLS is up. Values that a thread leaves behind for checking are examined after it has
 * been joined.
 */
#include "rtc/acceptor.h"

#include "net_fixture.h"
#include "pki_fixture.h"

#include "rtc/bio.h"
#include "rtc/connector.h"
#include "rtc/listener.h"
#include "rtc/tcp.h"
#include "rtc/tls.h"
#include "rtc/websocket.h"
#include "utils/event.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Both limits are ceilings for a slow machine, not expected durations: a passing step returns as
// soon as its bytes arrive. Cases that must run out use short time-outs of their own.
constexpr uint32_t kDetectMs = 30000;
constexpr uint32_t kHandshakeMs = 30000;

// The first bytes of a TLS 1.2 ClientHello record.
const std::string kClientHello("\x16\x03\x01\x00\x2f\x01\x00\x00\x2b\x03\x03", 11);

// Needs no socket: the hint depends on four bytes alone. Near misses such as "GETX" and "get "
// show that all four bytes count and that case matters.
TEST(ProtoHint, DetectTable)
{
    // The session rows read the first two bytes as a little-endian size: 28 00 is 40 and passes,
    // 27 00 is 39 and fails, and ff ff passes too. In the fourth byte the top bit marks the short
    // form and the low bits the class, so 80 and f0 both mean class 0, while 81 means class 1.
    struct Case {
        // Read by index and not as a C string, so zero bytes inside are fine, but a new row must
        // supply four bytes.
        const char* bytes;
        int hint;
    } cases[] = {
        {"GET ", KYT_PROTO_HINT_HTTP},
        {"HEAD", KYT_PROTO_HINT_HTTP},
        {"POST", KYT_PROTO_HINT_HTTP},
        {"PUT ", KYT_PROTO_HINT_HTTP},
        {"PATC", KYT_PROTO_HINT_HTTP},
        {"DELE", KYT_PROTO_HINT_HTTP},
        {"CONN", KYT_PROTO_HINT_HTTP},
        {"OPTI", KYT_PROTO_HINT_HTTP},
        {"TRAC", KYT_PROTO_HINT_HTTP},
        {"GETX", KYT_PROTO_HINT_NONE},
        {"get ", KYT_PROTO_HINT_NONE},
        {"\x16\x03\x00\x00", KYT_PROTO_HINT_TLS},
        {"\x16\x03\x03\x01", KYT_PROTO_HINT_TLS},
        {"\x16\x03\x04\x00", KYT_PROTO_HINT_NONE}, // record version above 3.3
        {"\x16\x02\x01\x00", KYT_PROTO_HINT_NONE},
        {"VYN\x00", KYT_PROTO_HINT_VYN},
        {"VYNX", KYT_PROTO_HINT_NONE},
        {"\x28\x00\x01\x80", KYT_PROTO_HINT_KYT},  // size 40, type 1, short form, class 0
        {"\x27\x00\x01\x80", KYT_PROTO_HINT_NONE}, // size 39
        {"\x28\x00\x01\x81", KYT_PROTO_HINT_NONE}, // class 1
        {"\x28\x00\x02\x80", KYT_PROTO_HINT_NONE}, // type 2
        {"\x28\x00\x01\x00", KYT_PROTO_HINT_NONE}, // long form
        {"\xff\xff\x01\xf0", KYT_PROTO_HINT_KYT},  // high flag bits may be set
        {"\x00\x00\x00\x00", KYT_PROTO_HINT_NONE},
    };
    for (const Case& c : cases) {
        // Unsigned, so that 0x80 and 0xff arrive as 128 and 255 instead of negative numbers where
        // char is signed.
        const auto* b = reinterpret_cast<const uint8_t*>(c.bytes);
        EXPECT_EQ(KytProtoHint_Detect(b[0], b[1], b[2], b[3]), c.hint)
            << std::hex << int(b[0]) << " " << int(b[1]) << " " << int(b[2]) << " " << int(b[3]);
    }
    // The index is the hint's value, so this order pins the numbers 0 to 5.
    const char* names[] = {"None", "TCP", "TLS", "KYT", "VYN", "HTTP"};
    for (int hint = 0; hint < 6; ++hint)
        EXPECT_STREQ(KytProtoHint_GetName(hint), names[hint]);
    // Values outside the table, on either side, fall back to the name of hint 0.
    EXPECT_STREQ(KytProtoHint_GetName(9), "None");
    EXPECT_STREQ(KytProtoHint_GetName(-1), "None");
}

// A layer between the client's Tls and Tcp layers that, while `slow` is set, sends every byte in a segment of its
// own with a pause between them.
struct Dribble {
    // Stays false through the handshake, which then runs at full speed; the peer thread sets it
    // before it sends the test bytes.
    std::atomic<bool> slow{false};
    // A plain int is enough: it is set before `slow`, on the same thread that then writes.
    int pauseMs = 5;
};

// Like the other forwarding functions here, hands its arguments to the next layer unchanged and
// returns that layer's result, so the Tls layer above sees the Tcp layer's behaviour. Only writing
// differs.
int DribbleEvent(KytBio* bio, KytBioReactor* reactor, uint32_t mask)
{
    return KytBio_Event(KytBio_GetNext(bio), reactor, mask);
}
int DribbleCall(KytBio* bio, int code, void* ptr, intptr_t arg)
{
    return KytBio_Call(KytBio_GetNext(bio), code, ptr, arg);
}
int DribbleRead(KytBio* bio, void* buffer, uint32_t size, uint32_t timeoutMs)
{
    return KytBio_Read(KytBio_GetNext(bio), buffer, size, timeoutMs);
}
int DribblePeek(KytBio* bio, void* buffer, uint32_t size, uint32_t timeoutMs)
{
    return KytBio_Peek(KytBio_GetNext(bio), buffer, size, timeoutMs);
}
// Splits on the sending side only. The Tls layer hands down whole records, so cutting here breaks
// a record across segments without changing its content.
int DribbleWrite(KytBio* bio, const void* data, uint32_t size, uint32_t flags)
{
    auto* d = static_cast<Dribble*>(KytBio_GetContext(bio));
    if (!d->slow)
        return KytBio_Write(KytBio_GetNext(bio), data, size, flags);
    const auto* p = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < size; ++i) {
        // Anything but one written byte ends the whole write with -1, even when earlier bytes have
        // already gone out.
        if (KytBio_Write(KytBio_GetNext(bio), p + i, 1, flags) != 1)
            return -1;
        // The pause also follows the last byte, so a write of n bytes takes at least n times
        // pauseMs.
        std::this_thread::sleep_for(std::chrono::milliseconds(d->pauseMs));
    }
    return static_cast<int>(size);
}
int DribbleClose(KytBio* bio, uint32_t code)
{
    return KytBio_Close(KytBio_GetNext(bio), code);
}
// Nothing to set up: the context is a Dribble that the TlsClient holds as a member.
int DribbleInit(KytBio*, uint32_t)
{
    return 1;
}
// Must not free the context, which is a member of TlsClient and not a heap object.
int DribbleUninit(KytBio*)
{
    return 1;
}

// The null entries are operations this layer does not implement. C++ wants designated initializers
// in the order in which the struct declares its members, so new entries must go in at their place.
const KytBioDef kDribbleDef = {
    .type = 0x20000000,
    .flags = 0,
    .name = "Dribble",
    .Init = DribbleInit,
    .Uninit = DribbleUninit,
    .Event = DribbleEvent,
    .Wait = nullptr,
    .Call = DribbleCall,
    .Read = DribbleRead,
    .Write = DribbleWrite,
    .Peek = DribblePeek,
    .Close = DribbleClose,
    .FillData = nullptr,
    .WaitData = nullptr,
    .ViewData = nullptr,
    .SeekData = nullptr,
    .FindMarker = nullptr,
    .WaitMarker = nullptr,
};

// Installed as the client's verify callback. It looks at none of its arguments and returns 1, so
// the handshake does not depend on who issued the test identity.
int AcceptAll(void*, KytCert*, const char*, const char*, uint32_t*, void*)
{
    return 1;
}

// The 11 bytes of kClientHello take about 220 ms this way, so a detector that looks early finds
// fewer than the four bytes it needs.
void Dribble1(int fd, const std::string& bytes)
{
    for (char c : bytes) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return; otherwise SIGPIPE would
        // end the test process.
        send(fd, &c, 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The server end of a loopback pair in an acceptor with its Tcp layer.
struct ServerEnd {
    KytAcceptor* acceptor = KytAcceptor_New(0);
    explicit ServerEnd(int fd)
    {
        // The socket has to be set first, since TcpInit builds the Tcp layer for it.
        KytAcceptor_SetSocket(acceptor, fd);
        // EXPECT and not ASSERT, because GoogleTest's fatal assertions cannot be used in a
        // constructor.
        EXPECT_TRUE(KytAcceptor_TcpInit(acceptor));
    }
    ~ServerEnd()
    {
        // The head has to be fetched while the acceptor still exists, so the chain goes first.
        // Freeing from the head takes along the layers that a test stacked on top.
        KytBio_ChainFree(KytAcceptor_GetBio(acceptor));
        KytAcceptor_Free(acceptor);
    }
};

TEST(AcceptorDetect, FirstBytesOverLoopback)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool dribble;
        // Tells whether enough bytes came, not whether they were recognised: garbage is detected
        // with hint None, while a peer that closes at once is not detected.
        bool detected;
        int hint;
    } cases[] = {
        {"tls client hello", kClientHello, false, true, KYT_PROTO_HINT_TLS},
        {"websocket upgrade", "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", false, true, KYT_PROTO_HINT_HTTP},
        {"session header", std::string("\x40\x00\x01\x80\x00\x00", 6), false, true, KYT_PROTO_HINT_KYT},
        {"relay", std::string("VYN\0\x01\x02", 6), false, true, KYT_PROTO_HINT_VYN},
        {"plain http", "OPTIONS * HTTP/1.1\r\n\r\n", false, true, KYT_PROTO_HINT_HTTP},
        {"garbage", "\x01\x02\x03\x04\x05", false, true, KYT_PROTO_HINT_NONE},
        {"empty close", "", false, false, KYT_PROTO_HINT_NONE},
        {"hello in 1-byte pieces", kClientHello, true, true, KYT_PROTO_HINT_TLS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int client = -1, server = -1;
        ASSERT_TRUE(kyt_test::LoopbackSocketPair(client, server));
        // Runs beside the detector so that dribbled bytes arrive during its wait. An empty case
        // shuts down the sending side, and detection then meets the end of the stream instead of a
        // time-out.
        std::thread sender([&] {
            if (c.dribble)
                Dribble1(client, c.bytes);
            else if (!c.bytes.empty())
                send(client, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
            else
                shutdown(client, SHUT_WR);
        });
        {
            ServerEnd end(server);
            EXPECT_EQ(KytAcceptor_Detect(end.acceptor, kDetectMs), c.detected);
            EXPECT_EQ(KytAcceptor_GetHint(end.acceptor), c.hint);
            if (c.detected) { // the bytes stay for the protocol that follows
                std::vector<char> all(c.bytes.size());
                // Joined before the peek so that all bytes have been sent. In the dribbled case
                // the detector can return after 4 of 11.
                sender.join();
                EXPECT_EQ(KytBio_Peek(KytAcceptor_GetBio(end.acceptor), all.data(), all.size(), kDetectMs),
                          static_cast<int>(all.size()));
                EXPECT_EQ(std::string(all.data(), all.size()), c.bytes);
            }
        }
        // Reached with a running thread only when nothing was detected. It must be joined before
        // `client` is closed and the captured variables go out of scope.
        if (sender.joinable())
            sender.join();
        close(client);
    }
}

// Every wait is bounded: a peer that sends nothing, or two bytes and then nothing, is given up on.
TEST(AcceptorDetect, SilentPeersRunOut)
{
    struct Case {
        const char* name;
        std::string bytes;
        uint32_t timeoutMs;
    } cases[] = {
        {"nothing", "", 300},
        {"two bytes, time-out 0", "GE", 0},
        {"two bytes", "GE", 300},
        {"nothing, endless time-out", "", KYT_INFINITE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The slow case runs when the variable exists at all, even with an empty value.
        if (c.timeoutMs == KYT_INFINITE && !std::getenv("KYT_TEST_SLOW"))
            continue; // bounded by the 120 s cap; too long for every run
        int client = -1, server = -1;
        ASSERT_TRUE(kyt_test::LoopbackSocketPair(client, server));
        // "GE" begins "GET ", but two bytes are no basis for a hint, so None is expected rather
        // than HTTP.
        if (!c.bytes.empty())
            send(client, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
        {
            ServerEnd end(server);
            // The client socket is still open here and was not shut down, so this failure comes
            // from the time limit and not from the end of the stream.
            EXPECT_FALSE(KytAcceptor_Detect(end.acceptor, c.timeoutMs));
            EXPECT_EQ(KytAcceptor_GetHint(end.acceptor), KYT_PROTO_HINT_NONE);
        }
        close(client);
    }
}

// A TLS client whose chain passes through the dribble layer, so its records can be sent in 1-byte segments.
struct TlsClient {
    Dribble dribble;
    KytTcp* tcp = KytTcp_New();
    KytBio* tcpLayer = KytBio_New(&KytTcpBio_Def);
    KytBio* slowLayer = KytBio_New(&kDribbleDef);
    KytTls* tls = KytTls_New();
    KytBio* tlsLayer = KytBio_New(&KytTlsBio_Def);
    explicit TlsClient(int fd)
    {
        KytBio_SetContext(tcpLayer, tcp);
        // With the owner flag the layer frees its context object along with itself. The dribble
        // layer gets no such flag, as its context is a member.
        KytBio_Init(tcpLayer, KYT_BIO_FLAG_OWNER);
        // The descriptor itself travels in the pointer argument, widened through intptr_t; it is
        // not an address to read from.
        KytBio_Call(tcpLayer, KYT_BIO_CTRL_SET_SOCKET, reinterpret_cast<void*>(static_cast<intptr_t>(fd)), 0);
        KytBio_SetContext(slowLayer, &dribble);
        KytBio_SetNext(slowLayer, tcpLayer);
        KytBio_SetContext(tlsLayer, tls);
        KytBio_Init(tlsLayer, KYT_BIO_FLAG_OWNER);
        // Completes the order Tls, Dribble, Tcp. Records leave the Tls layer whole and are cut up
        // just above the socket.
        KytBio_SetNext(tlsLayer, slowLayer);
        // Has to be in place before KytTls_Connect, since the certificate is checked during the
        // handshake.
        KytBio_Call(tlsLayer, KYT_BIO_CTRL_SET_VERIFY_CALLBACK, reinterpret_cast<void*>(&AcceptAll), 0);
    }
    // Freeing from the head releases all three layers. Members are destroyed after this body, so
    // `dribble` is still alive meanwhile.
    ~TlsClient() { KytBio_ChainFree(tlsLayer); }
};

// Runs detection twice on one acceptor: first on the raw stream, which must show TLS, then after
// the handshake on the decrypted bytes, which must show the inner protocol.
TEST(AcceptorDetect, InsideTls)
{
    // Declared outside the loop because each acceptor works with this same pointer, as the GetCert
    // check shows; it must outlive them all.
    std::unique_ptr<KytCert, decltype(&KytCert_Free)> identity(kyt_test::MakeIdentity("localhost"), &KytCert_Free);
    ASSERT_NE(identity, nullptr);
    struct Case {
        const char* name;
        std::string bytes;
        bool dribble;
        // Under TLS 1.3 with a 16-byte tag, 4 bytes of data become a 26-byte record (5 header, 4
        // data, 1 type, 16 tag). At 300 ms a byte that takes 7.8 s, well past one 5000 ms peek.
        int pauseMs;
        int hint;
        std::vector<size_t> records = {}; // the bytes in records of these sizes (the rest in a last one)
    } cases[] = {
        {"session header", std::string("\x28\x00\x01\x80", 4), false, 0, KYT_PROTO_HINT_KYT},
        // A legal client may send its first bytes in records of fewer than four bytes: they are joined.
        {"header in 1-byte records", std::string("\x28\x00\x01\x80\x07\x08", 6), false, 0, KYT_PROTO_HINT_KYT,
         {1, 1, 1, 1}},
        {"header in records of 3 and 1", std::string("\x28\x00\x01\x80\x07", 5), false, 0, KYT_PROTO_HINT_KYT,
         {3, 1}},
        {"upgrade in records of 1 and 2", "GET /ws HTTP/1.1\r\n\r\n", false, 0, KYT_PROTO_HINT_HTTP, {1, 2}},
        {"relay in records of 2, slowly", std::string("VYN\0", 4), true, 5, KYT_PROTO_HINT_VYN, {2}},
        {"websocket upgrade", "GET /ws HTTP/1.1\r\n\r\n", false, 0, KYT_PROTO_HINT_HTTP},
        {"relay", std::string("VYN\0", 4), false, 0, KYT_PROTO_HINT_VYN},
        {"garbage", "\x01\x02\x03\x04", false, 0, KYT_PROTO_HINT_NONE},
        {"record in 1-byte segments", std::string("\x28\x00\x01\x80", 4), true, 5, KYT_PROTO_HINT_KYT},
        // The record takes longer than one 5000 ms peek to arrive: the peek's "not yet" is waited on.
        {"record slower than one peek", std::string("\x28\x00\x01\x80", 4), true, 300, KYT_PROTO_HINT_KYT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int clientFd = -1, serverFd = -1;
        ASSERT_TRUE(kyt_test::LoopbackSocketPair(clientFd, serverFd));
        TlsClient client(clientFd);
        // Starts at a value that is not the expected result, so a connect that never finished
        // shows up in the check below.
        std::atomic<int> connected{-99};
        // The client needs its own thread: its hello feeds the first detection, and afterwards
        // both sides have to take part in the handshake at the same time.
        std::thread peer([&] {
            connected = KytTls_Connect(client.tls, kHandshakeMs, nullptr);
            if (connected != 1)
                return;
            client.dribble.pauseMs = c.pauseMs;
            client.dribble.slow = c.dribble;
            // With sizes {3, 1} and 5 bytes, the writes are 3, 1 and then the remaining 1. The
            // sizes must not add up to more than the data, or the unsigned remainder in the last
            // write would wrap.
            size_t at = 0;
            for (size_t n : c.records) {
                KytBio_Write(client.tlsLayer, c.bytes.data() + at, static_cast<uint32_t>(n), 0);
                at += n;
            }
            KytBio_Write(client.tlsLayer, c.bytes.data() + at, static_cast<uint32_t>(c.bytes.size() - at), 0);
        });
        ServerEnd end(serverFd);
        ASSERT_TRUE(KytAcceptor_Detect(end.acceptor, kDetectMs));
        EXPECT_EQ(KytAcceptor_GetHint(end.acceptor), KYT_PROTO_HINT_TLS);
        KytAcceptor_SetCert(end.acceptor, identity.get());
        EXPECT_EQ(KytAcceptor_GetCert(end.acceptor), identity.get());
        ASSERT_TRUE(KytAcceptor_TlsInit(end.acceptor));
        // TlsInit puts its layer on top, so the head is now the Tls layer and later peeks and
        // reads return decrypted data.
        EXPECT_EQ(KytBio_GetType(KytAcceptor_GetBio(end.acceptor)), KYT_BIO_TYPE_TLS);
        EXPECT_EQ(KytAcceptor_TlsAccept(end.acceptor, kHandshakeMs, nullptr), 1);
        // The second run replaces the TLS hint found before with the one for the inner bytes.
        EXPECT_TRUE(KytAcceptor_Detect(end.acceptor, kDetectMs));
        EXPECT_EQ(KytAcceptor_GetHint(end.acceptor), c.hint);
        peer.join();
        EXPECT_EQ(connected.load(), 1);
        // Nothing was lost to the detection: the reader gets every byte in order.
        std::string read;
        // A read of 0 means nothing has come yet and costs one try; a negative one ends the loop.
        // The cap of 64 keeps lost bytes from hanging the test.
        for (int i = 0; i < 64 && read.size() < c.bytes.size(); ++i) {
            char chunk[64];
            const int n = KytBio_Read(KytAcceptor_GetBio(end.acceptor), chunk, sizeof(chunk), 1000);
            if (n < 0)
                break;
            read.append(chunk, static_cast<size_t>(n));
        }
        EXPECT_EQ(read, c.bytes);
    }
}

// The client chain builder against the acceptor: TCP, the upgrade, and data through both WebSocket layers.
TEST(AcceptorWebSocket, ConnectorUpgradeIsAccepted)
{
    for (const char* name : {"all_proxy", "socks_proxy", "https_proxy", "http_proxy", "ALL_PROXY", "HTTPS_PROXY"})
        unsetenv(name);
    KytListener* listener = KytListener_New(0);
    ASSERT_NE(listener, nullptr);
    int port = KytTcp_GetFreePort(0);
    ASSERT_EQ(KytListener_ListenTo(listener, "127.0.0.1", port), 0);
    std::atomic<int> accepted{-99};
    // Needs no lock: only the server thread touches it until the join.
    std::string received;
    // An early return leaves `accepted` at -99, so a failed step on this thread is reported by the
    // check after the join.
    std::thread server([&] {
        if (kyt_wait_single(KytListener_GetEvent(listener), kDetectMs) != KYT_WAIT_OBJECT_0)
            return;
        KytSocket s = KytTcp_Accept(KytListener_GetSocket(listener), nullptr, nullptr);
        ServerEnd end(s);
        if (!KytAcceptor_Detect(end.acceptor, kDetectMs) || KytAcceptor_GetHint(end.acceptor) != KYT_PROTO_HINT_HTTP)
            return;
        // No byte of the request was consumed by detection, so the WebSocket layer can read it
        // from its start.
        if (!KytAcceptor_WsInit(end.acceptor))
            return;
        accepted = KytAcceptor_WsAccept(end.acceptor);
        char buffer[16] = {};
        KytBio* head = KytAcceptor_GetBio(end.acceptor);
        for (int tries = 0; received.size() < 5 && tries < 100; ++tries) {
            int n = KytBio_Read(head, buffer, sizeof(buffer), kDetectMs);
            if (n < 0)
                break;
            // 0 means no data yet. Waiting up to 300 ms keeps the 100 tries from being used up in
            // a tight loop.
            if (n == 0)
                KytBio_Wait(head, 300, KYT_BIO_EVENT_DEFAULT);
            received.append(buffer, n > 0 ? n : 0);
        }
    });
    KytConnector* connector = KytConnector_New(0);
    std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/socket";
    ASSERT_EQ(KytConnector_SetUrl(connector, url.c_str()), 1);
    ASSERT_TRUE(KytConnector_TcpInit(connector));
    EXPECT_EQ(KytConnector_TcpConnect(connector, kHandshakeMs, nullptr), 1);
    // Set before the upgrade request goes out, which happens in WsConnect.
    KytConnector_SetPath(connector, "/socket");
    ASSERT_TRUE(KytConnector_WsInit(connector));
    EXPECT_EQ(KytConnector_WsConnect(connector, kHandshakeMs, nullptr), 1);
    // Fetched only now, because WsInit changed the head; a pointer taken earlier would write below
    // the WebSocket layer.
    KytBio* head = KytConnector_GetBio(connector);
    EXPECT_EQ(KytBio_GetType(head), KYT_BIO_TYPE_WEBSOCKET);
    EXPECT_EQ(KytBio_Write(head, "hello", 5, 0), 5);
    // The connector stays open until the server has finished reading, so closing it cannot cut
    // "hello" short.
    server.join();
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(received, "hello");
    KytConnector_Free(connector);
    KytListener_Free(listener);
}

TEST(Connector, TakeAndUrlRules)
{
    KytConnector* connector = KytConnector_New(0);
    ASSERT_NE(connector, nullptr);
    KytTls* tls = KytTls_New();
    KytBio* tlsLayer = KytBio_New(&KytTlsBio_Def);
    KytBio_SetContext(tlsLayer, tls);
    KytBio_Init(tlsLayer, KYT_BIO_FLAG_OWNER);
    // A layer of the wrong type is refused and the connector stays empty, so the test still owns
    // the layer and frees it itself.
    EXPECT_FALSE(KytConnector_TcpTake(connector, tlsLayer));
    EXPECT_FALSE(KytConnector_WsTake(connector, tlsLayer));
    EXPECT_EQ(KytConnector_GetBio(connector), nullptr);
    // Without a Tcp layer there is nothing to connect, and the call reports -1.
    EXPECT_EQ(KytConnector_TcpConnect(connector, 1000, nullptr), -1);
    KytBio_Free(tlsLayer);

    KytTcp* tcp = KytTcp_New();
    KytBio* tcpLayer = KytBio_New(&KytTcpBio_Def);
    KytBio_SetContext(tcpLayer, tcp);
    KytBio_Init(tcpLayer, KYT_BIO_FLAG_OWNER);
    // Once taken, the layer belongs to the connector; freeing it here as well would be a double
    // free.
    EXPECT_TRUE(KytConnector_TcpTake(connector, tcpLayer));
    EXPECT_EQ(KytConnector_GetBio(connector), tcpLayer);
    EXPECT_EQ(KytConnector_SetUrl(connector, "wss://example.test:8443/x"), 1);
    EXPECT_EQ(KytConnector_SetUrl(connector, "example.test"), 1); // no port: 8443 stays
    EXPECT_EQ(KytConnector_SetUrl(connector, "::bad["), 0);
    // Layers can be stacked without a connection: nothing is sent until a connect step. The order
    // of the calls gives WebSocket over Tls over Tcp.
    ASSERT_TRUE(KytConnector_TlsInit(connector));
    ASSERT_TRUE(KytConnector_WsInit(connector));
    EXPECT_EQ(KytBio_GetType(KytConnector_GetBio(connector)), KYT_BIO_TYPE_WEBSOCKET);
    EXPECT_EQ(KytBio_GetType(KytBio_GetNext(KytConnector_GetBio(connector))), KYT_BIO_TYPE_TLS);
    KytConnector_Free(connector); // closes and frees all three layers and their objects (checked by ASan)
}

TEST(Listener, IdsAddressesAndFailures)
{
    KytListener* a = KytListener_New(7);
    KytListener* b = KytListener_New(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::strlen(KytListener_GetId(a)), 36u);
    EXPECT_STRNE(KytListener_GetId(a), KytListener_GetId(b));
    EXPECT_EQ(KytListener_GetValue(a), 7);
    EXPECT_EQ(KytListener_GetSocket(a), KYT_INVALID_SOCKET);
    KytListener_Set(a, "0.0.0.0", 4489);
    EXPECT_STREQ(KytListener_GetAddress(a), "0.0.0.0");
    EXPECT_EQ(KytListener_GetPort(a), 4489);
    EXPECT_EQ(KytListener_ListenUrl(a, "tcp://[bad"), -1);
    // The top-level name "invalid" is reserved, so the lookup is bound to fail. That has its own
    // code, apart from the -1 for an unreadable URL or a port in use.
    EXPECT_EQ(KytListener_ListenTo(a, "no-such-host.invalid", 4489), -1001);

    int port = KytTcp_GetFreePort(0);
    std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    // This listener stays open to the end: it blocks the port for `a` and later receives the
    // connection.
    ASSERT_EQ(KytListener_ListenUrl(b, url.c_str()), 0);
    EXPECT_NE(KytListener_GetSocket(b), KYT_INVALID_SOCKET);
    EXPECT_EQ(KytListener_ListenTo(a, "127.0.0.1", port), -1); // the port is taken by the other listener

    // An IPv6-only host: the last IPv6 entry.
    KytListener* six = KytListener_New(0);
    // A machine without IPv6 skips the check instead of failing. Port 0 lets the system choose
    // one.
    if (KytListener_ListenTo(six, "::1", 0) == 0) {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        getsockname(KytListener_GetSocket(six), reinterpret_cast<sockaddr*>(&address), &length);
        EXPECT_EQ(address.ss_family, AF_INET6);
    }
    KytListener_Free(six);

    // A connection signals the event and is classified by the socket detector.
    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the connection from the listen queue before anyone accepts it, so this
    // part needs no second thread.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    send(client, "VYN\0", 4, MSG_NOSIGNAL);
    ASSERT_EQ(kyt_wait_single(KytListener_GetEvent(b), kDetectMs), KYT_WAIT_OBJECT_0);
    KytSocket accepted = KytTcp_Accept(KytListener_GetSocket(b), nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // Works on the bare descriptor, with no acceptor or layer, which is why both sockets are
    // closed by hand.
    EXPECT_EQ(KytProtoHint_SocketDetect(accepted), KYT_PROTO_HINT_VYN);
    close(accepted);
    close(client);

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    ASSERT_EQ(getaddrinfo("127.0.0.1", "0", &hints, &list), 0);
    KytListener* created = KytListener_TcpCreate(list);
    // The list is released before the listener is used, so the listener must not keep pointers
    // into it.
    freeaddrinfo(list);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(KytListener_GetValue(created), 0);
    KytListener_Free(created);
    KytListener_Free(a);
    KytListener_Free(b);
}

} // namespace

namespace {

// The upgrade's Host field carries the port exactly when it is neither 80 nor 443; a URL without port keeps the
// port set before.
TEST(Connector, WebSocketHostField)
{
    // Port 443 is dropped even for ws, whose default is 80: the rule looks at the number and not
    // at the scheme.
    struct Case {
        std::vector<const char*> urls; // given to SetUrl in order
        const char* host;
    } cases[] = {
        {{"ws://example.test:8443"}, "Host: example.test:8443\r\n"},
        {{"ws://example.test:443"}, "Host: example.test\r\n"},
        {{"ws://example.test:80"}, "Host: example.test\r\n"},
        {{"ws://example.test:8443", "other.test"}, "Host: other.test:8443\r\n"},
        {{"ws://example.test:8443", "ws://other.test"}, "Host: other.test\r\n"}, // the scheme's default port
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        int client = -1, server = -1;
        ASSERT_TRUE(kyt_test::LoopbackSocketPair(client, server));
        std::string head;
        std::atomic<int> accepted{-99};
        std::thread peer([&] {
            char buffer[2048];
            for (int tries = 0; tries < 300 && head.find("\r\n\r\n") == std::string::npos; ++tries) {
                // Peeking leaves the request in the socket for WsAccept. Each peek starts again at
                // the first byte, hence assign and not append. The 300 tries of 10 ms give up
                // after about 3 s.
                ssize_t n = recv(server, buffer, sizeof(buffer), MSG_PEEK | MSG_DONTWAIT);
                if (n > 0)
                    head.assign(buffer, static_cast<size_t>(n));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ServerEnd end(server);
            // Goes straight to the upgrade without a detection, so WsInit must not depend on a
            // hint.
            if (KytAcceptor_WsInit(end.acceptor))
                accepted = KytAcceptor_WsAccept(end.acceptor);
        });
        KytConnector* connector = KytConnector_New(0);
        KytTcp* tcp = KytTcp_New();
        KytBio* layer = KytBio_New(&KytTcpBio_Def);
        KytBio_SetContext(layer, tcp);
        KytBio_Init(layer, KYT_BIO_FLAG_OWNER);
        // Hands over a socket that is already connected, so the names in the URLs are never looked
        // up or dialled here.
        KytBio_Call(layer, KYT_BIO_CTRL_SET_SOCKET, reinterpret_cast<void*>(static_cast<intptr_t>(client)), 0);
        ASSERT_TRUE(KytConnector_TcpTake(connector, layer));
        // The last URL decides the host, and the whole list is applied before WsInit so that the
        // request reflects the final state.
        for (const char* url : c.urls)
            ASSERT_EQ(KytConnector_SetUrl(connector, url), 1);
        ASSERT_TRUE(KytConnector_WsInit(connector));
        EXPECT_EQ(KytConnector_WsConnect(connector, kHandshakeMs, nullptr), 1);
        peer.join();
        EXPECT_EQ(accepted.load(), 1);
        EXPECT_NE(head.find(c.host), std::string::npos) << head;
        KytConnector_Free(connector);
    }
}

} // namespace
