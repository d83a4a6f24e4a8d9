/*
 * Tests the WebSocket object from the far end of its connection, byte by byte. Raw sockets or
 * in-memory chain layers play the peer: they send hand-built handshakes and frames and read back
 * what the object writes. ServerSide and ClientSide finish a handshake in their constructors, so
 * most tests start with an open object and a raw peer. Sends that may fill the socket buffers run
 * on a second thread while the test reads. The later tests count reads, bound the handshake by
 * time and size, and run the object as a session layer and over TLS.
 */
#include "rtc/websocket.h"

#include "rtc/crypto.h"
#include "rtc/tcp.h"
#include "rtc/tls.h"
#include "rtc/transport.h"

#include "pki_fixture.h"

#include "support/log_capture.h"
#include "utils/bipbuffer.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kGenerous = 10000; // ms; waits that succeed long before
// The key and answer of the handshake example in RFC 6455. The expected value therefore does not
// depend on the hashing done in AcceptFor.
constexpr char kRfcKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr char kRfcAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
// A fixed mask gives a peer's frame the same bytes on each run.
constexpr uint8_t kMaskKey[4] = {0x37, 0xFA, 0x21, 0x3D};

// The text ends with the empty line that closes an HTTP head. The padded requests further down
// rely on this: they cut the last two bytes to insert one more field.
std::string Request(const std::string& key)
{
    return "GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: " +
           key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// The answer RFC 6455 asks for: SHA-1 over the key followed by the protocol's fixed GUID, then
// base64. The 20 digest bytes become 28 characters, which fit in out with their terminating zero.
std::string AcceptFor(const std::string& key)
{
    std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    uint8_t digest[20];
    char out[32];
    EXPECT_TRUE(kyt_SHA1(text.data(), text.size(), digest, sizeof(digest)));
    EXPECT_GT(KytBase64_Encode(digest, sizeof(digest), out, sizeof(out)), 0);
    return out;
}

// Serves both directions: the raw server sends this text, and the object's own response is
// compared with it as a whole. The order and spelling of the fields therefore count.
std::string SwitchingResponse(const std::string& accept)
{
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           accept + "\r\n\r\n";
}

// The i >> 8 term makes neighbouring blocks of 256 bytes differ; without it the pattern would
// repeat, since 7 * 256 is 0 in a byte. With seed 0, byte 0 is 0 and byte 256 is 1, so data
// shifted by one such block is noticed.
Bytes Pattern(size_t size, uint8_t seed = 0)
{
    Bytes data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 8));
    return data;
}

// A frame as a peer writes it; lengthBytes 0 picks the shortest form, 2 or 8 forces a longer one.
Bytes Frame(uint8_t first, const Bytes& payload, bool masked, int lengthBytes = 0,
            std::optional<uint64_t> declared = std::nullopt)
{
    // The header announces this length even when the payload is shorter. That lets a test claim a
    // huge frame and send 8 bytes of it.
    const uint64_t length = declared.value_or(payload.size());
    if (lengthBytes == 0)
        lengthBytes = length <= 125 ? 0 : (length <= 0xFFFF ? 2 : 8);
    Bytes frame{first};
    const uint8_t maskBit = masked ? 0x80 : 0;
    if (lengthBytes == 0)
        frame.push_back(static_cast<uint8_t>(maskBit | length));
    else
        frame.push_back(static_cast<uint8_t>(maskBit | (lengthBytes == 2 ? 126 : 127)));
    // Extended lengths go out with the highest byte first: 300 is 0x012C, so after the marker 126
    // come 01 and 2C. For the short form lengthBytes is 0 and the loop writes nothing.
    for (int i = lengthBytes - 1; i >= 0; --i)
        frame.push_back(static_cast<uint8_t>(length >> (8 * i)));
    if (masked)
        frame.insert(frame.end(), kMaskKey, kMaskKey + 4);
    for (size_t i = 0; i < payload.size(); ++i)
        frame.push_back(masked ? payload[i] ^ kMaskKey[i % 4] : payload[i]);
    return frame;
}

// Puts a handshake and the frames behind it into one input, so that a memory chain can hand them
// out without a pause between them.
Bytes Concat(const std::string& text, const Bytes& bytes)
{
    Bytes out(text.begin(), text.end());
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

// A listening TCP socket on 127.0.0.1 with a port of the system's choice.
struct Listener {
    // The address is zeroed, so bind gets port 0 and the system picks a free port, which
    // getsockname then reads back. Failures are added without stopping, because the ASSERT macros
    // return and cannot be used in a constructor. Once listen succeeds, a client can connect
    // before anyone calls accept.
    Listener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || listen(fd, 4) != 0)
            ADD_FAILURE() << "listener: " << std::strerror(errno);
        port = ntohs(address.sin_port);
    }
    ~Listener() { close(fd); }
    std::string Url(const std::string& path = "/") const { return "ws://127.0.0.1:" + std::to_string(port) + path; }
    int fd = -1;
    uint16_t port = 0;
};

// The test's own end of a connection: plain blocking socket calls bounded by a generous receive time-out.
struct Raw {
    Raw() = default;
    // Takes over the descriptor: the destructor closes it. Code that hands the descriptor on must
    // set fd to -1 first, or it would be closed twice.
    explicit Raw(int s) : fd(s) { Bound(); }
    ~Raw()
    {
        if (fd >= 0)
            close(fd);
    }
    // Limits each blocking receive to 10 s (10000 / 1000), so a missing answer ends as a short
    // read and not as a hung test. It needs an open fd, so code that assigns fd later has to call
    // it again.
    void Bound()
    {
        timeval tv{kGenerous / 1000, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    bool Connect(const Listener& listener)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(listener.port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Bound();
        return connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    // Repeats until the whole block is out, as send may take only part of it. MSG_NOSIGNAL turns a
    // closed peer into an error return; the SIGPIPE raised otherwise would end the test process. A
    // failed assertion leaves this method, not its caller.
    void Send(const void* data, size_t size)
    {
        const auto* p = static_cast<const uint8_t*>(data);
        while (size > 0) {
            ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << std::strerror(errno);
            p += n;
            size -= static_cast<size_t>(n);
        }
    }
    void Send(const Bytes& bytes) { Send(bytes.data(), bytes.size()); }
    void Send(const std::string& text) { Send(text.data(), text.size()); }
    // Exactly size bytes; fewer when the peer closed or the time-out passed.
    Bytes Recv(size_t size)
    {
        Bytes out(size);
        size_t got = 0;
        while (got < size) {
            ssize_t n = recv(fd, out.data() + got, size - got, 0);
            // End of stream, time-out and error all stop the loop here. The caller tells them from
            // success only by the shorter result.
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        out.resize(got);
        return out;
    }
    // Reads one byte at a time so that it stops exactly behind the empty line. A larger read could
    // swallow the start of a frame that follows the head. If the peer closes or 8192 bytes pass
    // without an end, the partial head is returned.
    std::string RecvHead()
    {
        std::string head;
        while (head.size() < 8192 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
            Bytes b = Recv(1);
            if (b.empty())
                break;
            head.push_back(static_cast<char>(b[0]));
        }
        return head;
    }
    // One frame: its first byte, whether it was masked, its raw header and its payload unmasked.
    struct ReadFrame {
        uint8_t first = 0;
        bool masked = false;
        Bytes header;
        Bytes payload;
        bool complete = false;
    };
    // Reads the parts in wire order and returns early when one comes up short. Since complete is
    // set last, a caller that checks it knows that header, key and payload arrived in full.
    ReadFrame Frame()
    {
        ReadFrame f;
        f.header = Recv(2);
        if (f.header.size() < 2)
            return f;
        f.first = f.header[0];
        f.masked = (f.header[1] & 0x80) != 0;
        uint64_t length = f.header[1] & 0x7F;
        size_t extra = length == 126 ? 2 : (length == 127 ? 8 : 0);
        Bytes ext = Recv(extra);
        if (ext.size() < extra)
            return f;
        f.header.insert(f.header.end(), ext.begin(), ext.end());
        // 126 and 127 are markers, not lengths, so the value is cleared before the extended bytes
        // are shifted in. Bytes 01 and 2C then give 1 * 256 + 44 = 300.
        if (extra)
            length = 0;
        for (uint8_t b : ext)
            length = (length << 8) | b;
        Bytes key = f.masked ? Recv(4) : Bytes{};
        // The mask key is kept as part of the header. Tests that compare a masked header with an
        // expected text drop its last 4 bytes first.
        f.header.insert(f.header.end(), key.begin(), key.end());
        f.payload = Recv(length);
        if (f.payload.size() < length || (f.masked && key.size() < 4))
            return f;
        for (size_t i = 0; f.masked && i < f.payload.size(); ++i)
            f.payload[i] ^= key[i % 4];
        f.complete = true;
        return f;
    }
    int fd = -1;
};

// Waits until data is buffered in the object or waits in the chain below it.
void WaitReadable(KytWebSocket* ws)
{
    kyt_event handles[KYT_WEBSOCKET_EVENT_HANDLES];
    int count = KytWebSocket_GetEventHandles(ws, handles);
    // Waits for whichever handle fires first. A count below 1 means there is nothing to wait on,
    // and that is reported like a time-out. The failure does not stop the test, so callers that
    // loop have to check for it.
    if (count < 1 || kyt_wait_multi(static_cast<uint32_t>(count), handles, false, kGenerous) == KYT_WAIT_TIMEOUT)
        ADD_FAILURE() << "nothing arrived";
}

// Reads one data frame's payload, waiting on the object's events while nothing has arrived.
Bytes RecvFrame(KytWebSocket* ws, size_t bufferSize, uint32_t* lastFlags = nullptr, int* failure = nullptr)
{
    Bytes out;
    Bytes chunk(bufferSize);
    for (;;) {
        uint32_t flags = 0;
        int rc = KytWebSocket_Recv(ws, chunk.data(), static_cast<uint32_t>(chunk.size()), &flags);
        // A failed read ends the loop. What was gathered so far is returned, and the code goes to
        // failure when the caller asked for it; without that pointer a failure looks like a short
        // or empty frame.
        if (rc < 0) {
            if (failure)
                *failure = rc;
            return out;
        }
        // A result of 0 without the final flag means no payload yet: nothing has arrived, a frame
        // is still incomplete, or a control frame was handled. A result of 0 with the flag is a
        // finished empty frame and must not wait.
        if (rc == 0 && !(flags & KYT_WEBSOCKET_FLAG_FINAL)) {
            WaitReadable(ws);
            // Without this check a time-out in WaitReadable would be followed by another wait,
            // over and over. Failures recorded earlier in the test end the loop too.
            if (::testing::Test::HasFailure())
                return out;
            continue;
        }
        out.insert(out.end(), chunk.begin(), chunk.begin() + rc);
        if (flags & KYT_WEBSOCKET_FLAG_FINAL) {
            if (lastFlags)
                *lastFlags = flags;
            return out;
        }
    }
}

// A server object accepted over TCP from the raw client, after the raw client's request.
struct ServerSide {
    explicit ServerSide(const std::string& request = Request(kRfcKey))
    {
        ws = KytWebSocket_New();
        EXPECT_TRUE(raw.Connect(listener));
        // The request is sent before the object exists on the other end. The kernel holds both the
        // connection and the bytes, so the handshake inside Accept can run on this one thread
        // without waiting for a peer that is not acting.
        raw.Send(request);
        int s = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        result = KytWebSocket_Accept(ws, s, "ws://127.0.0.1/");
        // A refused handshake is not read from, as waiting for a head that never comes would last
        // until the receive time-out.
        if (result == 1)
            response = raw.RecvHead();
    }
    ~ServerSide() { KytWebSocket_Free(ws); }
    Listener listener;
    Raw raw;
    KytWebSocket* ws = nullptr;
    int result = 0;
    std::string response;
};

// A client object opened over TCP against the raw server, whose answer is built from the request.
struct ClientSide {
    explicit ClientSide(std::function<std::string(const std::string& request)> answer = nullptr,
                        const std::string& path = "/")
    {
        if (!answer)
            answer = [](const std::string& request) { return SwitchingResponse(AcceptFor(KeyOf(request))); };
        ws = KytWebSocket_New();
        // Open blocks until the answer arrives, so the server's part needs its own thread. It is
        // joined before the constructor ends; after that, tests may read request and raw without a
        // lock.
        std::thread server([&] {
            raw.fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
            // raw was built without a descriptor, so the receive time-out has to be applied once
            // accept4 has filled it in.
            raw.Bound();
            request = raw.RecvHead();
            std::string reply = answer(request);
            // An empty answer stands for a server that hangs up after reading the request.
            if (reply.empty()) {
                shutdown(raw.fd, SHUT_RDWR);
                return;
            }
            raw.Send(reply);
        });
        result = KytWebSocket_Open(ws, listener.Url(path).c_str(), kGenerous, nullptr);
        server.join();
    }
    ~ClientSide() { KytWebSocket_Free(ws); }
    // Takes the text between the field name and the end of its line. Without the field it returns
    // an empty string, so the answer computed from it cannot match a real key.
    static std::string KeyOf(const std::string& request)
    {
        const std::string field = "Sec-WebSocket-Key: ";
        size_t at = request.find(field);
        if (at == std::string::npos)
            return "";
        at += field.size();
        return request.substr(at, request.find("\r\n", at) - at);
    }
    Listener listener;
    Raw raw;
    KytWebSocket* ws = nullptr;
    int result = 0;
    std::string request;
};

// A chain layer over memory: Read hands out the input a step at a time (then reports the peer gone), Write
// collects the output. An armed Write blocks until released; a Write entered while another runs is noted.
struct MemoryChain {
    static const KytBioDef def;
    MemoryChain(Bytes in, size_t readStep) : input(std::move(in)), step(readStep)
    {
        readable = kyt_event_create(true, true);
        entered = kyt_event_create(true, false);
        release = kyt_event_create(true, false);
        overlap = kyt_event_create(true, false);
        bio = KytBio_New(&def);
        // The callbacks reach this object through the context pointer, so it must stay at its
        // address for as long as bio is in use. A WebSocket object running over the chain has to
        // be freed before this one goes out of scope.
        KytBio_SetContext(bio, this);
        KytBio_Init(bio, 0);
    }
    ~MemoryChain()
    {
        KytBio_Free(bio);
        for (kyt_event e : {readable, entered, release, overlap})
            kyt_event_close(e);
    }
    Bytes Output()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Returns a copy made under the lock, because a Write on another thread may be growing the
        // vector.
        return output;
    }
    static MemoryChain* Of(KytBio* bio) { return static_cast<MemoryChain*>(KytBio_GetContext(bio)); }
    Bytes input;
    size_t position = 0;
    size_t step;
    std::mutex mutex;
    Bytes output;
    // Number of Write calls running at this moment. More than one at a time means the object let
    // two frames into the chain together.
    std::atomic<int> writers{0};
    std::atomic<bool> blockNext{false};
    kyt_event readable, entered, release, overlap;
    KytBio* bio = nullptr;
};

// The callback table of the memory layer. Event registers readable, which nothing here resets, so
// a wait on this chain never depends on input coming in. Call answers 0 to each control code.
const KytBioDef MemoryChain::def = {
    .type = 0x7E57,
    .flags = 0,
    .name = "Memory",
    .Init = [](KytBio*, uint32_t) { return 1; },
    .Uninit = [](KytBio*) { return 1; },
    .Event = [](KytBio* bio, KytBioReactor* reactor,
                uint32_t) { return KytBioReactor_AddEvent(reactor, Of(bio)->readable) ? 1 : -1; },
    .Wait = nullptr,
    .Call = [](KytBio*, int, void*, intptr_t) { return 0; },
    .Read =
        [](KytBio* bio, void* buffer, uint32_t size, uint32_t) {
            MemoryChain* m = Of(bio);
            // Used-up input is reported as a broken connection, not as "nothing yet", so a reader
            // that wants more bytes fails and does not wait for ever.
            if (m->position >= m->input.size())
                return -1;
            // The smallest of three limits: the caller's buffer, the step and what is left. Step 1
            // yields single bytes, and SIZE_MAX removes the step as a limit.
            size_t n = std::min<size_t>({size, m->step, m->input.size() - m->position});
            std::memcpy(buffer, m->input.data() + m->position, n);
            m->position += n;
            return static_cast<int>(n);
        },
    .Write =
        [](KytBio* bio, const void* data, uint32_t size, uint32_t) {
            MemoryChain* m = Of(bio);
            if (++m->writers > 1)
                kyt_event_set(m->overlap);
            // The exchange disarms the flag as it reads it, so one Write blocks per arming and
            // later ones pass. Setting entered tells the test that the writer is inside; the wait
            // for release is bounded in case the test never gets there.
            if (m->blockNext.exchange(false)) {
                kyt_event_set(m->entered);
                kyt_wait_single(m->release, kGenerous);
            }
            {
                // The lock covers the append and not the wait above. A second Write could
                // therefore enter while the first is blocked, which is what overlap must be able
                // to show.
                std::lock_guard<std::mutex> lock(m->mutex);
                const auto* p = static_cast<const uint8_t*>(data);
                m->output.insert(m->output.end(), p, p + size);
            }
            --m->writers;
            return static_cast<int>(size);
        },
    .Peek = nullptr,
    .Close = [](KytBio*, uint32_t) { return 1; },
    .FillData = nullptr,
    .WaitData = nullptr,
    .ViewData = nullptr,
    .SeekData = nullptr,
    .FindMarker = nullptr,
    .WaitMarker = nullptr,
};

// Two lower-case digits a byte, so the bytes 0x82 0x7E compare as "827e" and a mismatch prints
// readably.
std::string Hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

} // namespace

TEST(WebSocketHandshake, ServerAnswersTheRfcExampleKey)
{
    ServerSide side;
    ASSERT_EQ(side.result, 1);
    EXPECT_EQ(side.response, SwitchingResponse(kRfcAccept));
    // Checks the helper itself against the published pair, since the other handshake tests take
    // their expected answers from it.
    EXPECT_EQ(AcceptFor(kRfcKey), kRfcAccept);
    EXPECT_EQ(KytWebSocket_GetReadyState(side.ws), KYT_WEBSOCKET_OPEN);
}

TEST(WebSocketHandshake, ServerRefusesARequestWithoutKey)
{
    ServerSide side("GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n\r\n");
    // The request is well formed apart from the key, so the refusal can be put down to that.
    EXPECT_EQ(side.result, -1);
    EXPECT_EQ(KytWebSocket_GetReadyState(side.ws), KYT_WEBSOCKET_CLOSED);
}

TEST(WebSocketHandshake, ClientRequestAndAccept)
{
    ClientSide side(nullptr, "/chat?room=1");
    ASSERT_EQ(side.result, 1);
    EXPECT_EQ(KytWebSocket_GetReadyState(side.ws), KYT_WEBSOCKET_OPEN);
    const std::string key = ClientSide::KeyOf(side.request);
    // The request is compared as a whole, so the order of the fields is part of the check, as is
    // the port in Host. The query of the URL does not appear in the expected request line.
    const std::string expected = "GET /chat HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nHost: 127.0.0.1:" +
                                 std::to_string(side.listener.port) +
                                 "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key + "\r\n\r\n";
    EXPECT_EQ(side.request, expected);
    uint8_t nonce[32];
    EXPECT_EQ(key.size(), 24u);
    // The decoder used here takes the URL alphabet, so '+' and '/' are exchanged first. A key of
    // 24 characters ending in two padding signs carries 16 bytes.
    std::string urlSafe = key;
    std::replace(urlSafe.begin(), urlSafe.end(), '+', '-');
    std::replace(urlSafe.begin(), urlSafe.end(), '/', '_');
    EXPECT_EQ(KytBase64_DecodeUrl(urlSafe.c_str(), urlSafe.size(), nonce, sizeof(nonce)), 17); // 16 and a zero
}

TEST(WebSocketHandshake, ClientFailuresLeaveTheObjectClosed)
{
    struct Case {
        std::function<std::string(const std::string&)> answer;
        // The warning names the step that failed. Each case breaks a different one: status code,
        // absent answer field, wrong answer, no status line, no response. The wrong answer is well
        // formed but belongs to the RFC's key and not to the one just sent.
        const char* log;
    };
    const Case cases[] = {
        {[](const std::string&) { return std::string("HTTP/1.1 403 Forbidden\r\nServer: x\r\n\r\n"); },
         "KytWebSocket_Open: unexpected status code 403 (Forbidden)"},
        {[](const std::string&) {
             return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n");
         },
         "KytWebSocket_Open: missing Sec-WebSocket-Accept field"},
        {[](const std::string&) { return SwitchingResponse(kRfcAccept); },
         "KytWebSocket_Open: invalid Sec-WebSocket-Accept field"},
        {[](const std::string&) { return std::string("SSH-2.0-OpenSSH_9.2p1 Debian\r\n\r\n"); },
         "KytWebSocket_Open: invalid HTTP status line"},
        {[](const std::string&) { return std::string(); }, "KytWebSocket_Open: did not receive handshake response"},
    };
    for (const Case& c : cases) {
        // A new capture for each case, made before the connection, so that the count of 1 covers
        // this handshake alone.
        kyt_test::LogCapture log;
        ClientSide side(c.answer);
        EXPECT_EQ(side.result, -1) << c.log;
        EXPECT_EQ(KytWebSocket_GetReadyState(side.ws), KYT_WEBSOCKET_CLOSED) << c.log;
        EXPECT_EQ(log.Count(KYT_LOG_WARN, c.log), 1) << c.log;
    }
}

TEST(WebSocketHandshake, ClientBeginRunsAFreshUpgradeOverThePresentChain)
{
    EXPECT_EQ(KytWebSocket_ClientBegin(nullptr), -1);
    {
        kyt_test::LogCapture log;
        KytWebSocket* bare = KytWebSocket_New(); // no chain: the request cannot be written
        EXPECT_LT(KytWebSocket_ClientBegin(bare), 1);
        EXPECT_EQ(KytWebSocket_GetReadyState(bare), KYT_WEBSOCKET_CLOSED);
        EXPECT_EQ(log.Count(KYT_LOG_WARN, "KytWebSocket_SendHandshakeReq: -1"), 1);
        KytWebSocket_Free(bare);
    }
    ClientSide side;
    ASSERT_EQ(side.result, 1);
    const std::string firstKey = ClientSide::KeyOf(side.request);
    struct Round {
        bool rightAccept;
        int result;
        int state;
    };
    // The failing round must be last, as it leaves the object closed. Both rounds reuse the
    // connection made by ClientSide, without a new connect.
    const Round rounds[] = {{true, 1, KYT_WEBSOCKET_OPEN}, {false, -1, KYT_WEBSOCKET_CLOSED}};
    std::string previousKey = firstKey;
    for (const Round& round : rounds) {
        std::string request;
        // ClientBegin writes the request and waits for the answer in one call, so the server has
        // to act meanwhile. The join before the checks makes request readable here.
        std::thread server([&] {
            request = side.raw.RecvHead();
            side.raw.Send(SwitchingResponse(round.rightAccept ? AcceptFor(ClientSide::KeyOf(request)) : kRfcAccept));
        });
        EXPECT_EQ(KytWebSocket_ClientBegin(side.ws), round.result);
        server.join();
        EXPECT_EQ(KytWebSocket_GetReadyState(side.ws), round.state);
        const std::string key = ClientSide::KeyOf(request);
        EXPECT_EQ(key.size(), 24u);
        EXPECT_NE(key, previousKey); // every upgrade draws a new key
        // rfind with position 0 can match only at the start, so this tests a prefix without
        // searching the whole text.
        EXPECT_EQ(request.rfind("GET / HTTP/1.1\r\n", 0), 0u) << request;
        previousKey = key;
    }
}

TEST(WebSocketHandshake, HostFieldCarriesThePortUnlessDefault)
{
    // Port 443 is left out even for a ws URL, while 8080 is written. The host names are never
    // looked up, because the chain is connected to the local listener before the URL is parsed.
    const std::pair<const char*, const char*> cases[] = {
        {"ws://example.com/a", "Host: example.com\r\n"},
        {"ws://example.com:8080/a", "Host: example.com:8080\r\n"},
        {"wss://example.com/a", "Host: example.com\r\n"},
        {"ws://example.com:443/a", "Host: example.com\r\n"},
    };
    for (const auto& [url, host] : cases) {
        Listener listener;
        Raw raw;
        ASSERT_TRUE(raw.Connect(listener));
        // Builds a TCP layer by hand. With the owner flag the layer takes charge of tcp, so
        // freeing the chain at the end of the loop is enough for both.
        KytTcp* tcp = KytTcp_New();
        KytBio* layer = KytBio_New(&KytTcpBio_Def);
        KytBio_SetContext(layer, tcp);
        KytBio_Init(layer, KYT_BIO_FLAG_OWNER);
        Raw accepted(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
        // The object's chain is the accepted end; the raw client plays the server.
        ASSERT_EQ(KytBio_Call(layer, KYT_BIO_CTRL_SET_SOCKET, reinterpret_cast<void*>(intptr_t{accepted.fd}), 0), 0);
        // The layer holds the socket now. Without this, accepted would close the descriptor a
        // second time on leaving the scope.
        accepted.fd = -1;
        std::string request;
        std::thread server([&] {
            request = raw.RecvHead();
            raw.Send(SwitchingResponse(AcceptFor(ClientSide::KeyOf(request))));
        });
        KytWebSocket* ws = KytWebSocket_New();
        // BioConnect takes a chain and no URL, so the host and path of the request must be set by
        // parsing beforehand.
        ASSERT_EQ(KytWebSocket_ParseUrl(ws, url), 1);
        EXPECT_EQ(KytWebSocket_BioConnect(ws, layer, kGenerous, nullptr), 1) << url;
        server.join();
        EXPECT_NE(request.find(host), std::string::npos) << url << "\n" << request;
        EXPECT_EQ(request.rfind("GET /a HTTP/1.1\r\n", 0), 0u) << url;
        KytWebSocket_Free(ws); // an adopted chain stays the caller's
        KytBio_ChainFree(layer);
    }
}

// Over an adopted chain, a server that never answers the upgrade: a cancel ends the wait as cancelled (0), the
// caller's time-out as a failure (-1); the ready state is CLOSED either way.
TEST(WebSocketHandshake, AnUnansweredUpgradeEndsOnCancelOrTheCallersTimeOut)
{
    for (const bool cancelled : {true, false}) {
        SCOPED_TRACE(cancelled ? "cancel" : "time-out");
        Listener listener;
        Raw raw;
        ASSERT_TRUE(raw.Connect(listener));
        KytTcp* tcp = KytTcp_New();
        KytBio* layer = KytBio_New(&KytTcpBio_Def);
        KytBio_SetContext(layer, tcp);
        KytBio_Init(layer, KYT_BIO_FLAG_OWNER);
        Raw accepted(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_EQ(KytBio_Call(layer, KYT_BIO_CTRL_SET_SOCKET, reinterpret_cast<void*>(intptr_t{accepted.fd}), 0), 0);
        accepted.fd = -1;
        kyt_event cancel = kyt_event_create(true, false);
        std::thread server([&] {
            // The cancel is set once the request has been read, so it ends the wait for the answer
            // and not an earlier step. The raw socket stays open in both rounds, so the object
            // does not see an end of stream.
            raw.RecvHead(); // read, never answered
            if (cancelled)
                kyt_event_set(cancel);
        });
        KytWebSocket* ws = KytWebSocket_New();
        ASSERT_EQ(KytWebSocket_ParseUrl(ws, "ws://example.com/a"), 1);
        // With a cancel the caller's time-out is long: only the cancel can end the wait before the handshake's own.
        EXPECT_EQ(KytWebSocket_BioConnect(ws, layer, cancelled ? kGenerous : 300, cancel), cancelled ? 0 : -1);
        EXPECT_EQ(KytWebSocket_GetReadyState(ws), KYT_WEBSOCKET_CLOSED);
        server.join();
        KytWebSocket_Free(ws);
        KytBio_ChainFree(layer);
        kyt_event_close(cancel);
    }
}

TEST(WebSocketUrl, ParseUrlTakesOnlyWsSchemesAndNonZeroPorts)
{
    const std::pair<const char*, int> cases[] = {
        {"ws://host/path", 1},  {"wss://host:8443/p?q=1", 1},
        {"ws://[::1]:81/", 1},  {"http://host/", -1},
        {"https://host/", -1},  {"WS://host/", -1},
        {"host:80/path", -1},   {"ws://host:0/", -1},
        {"wss://host:0/x", -1}, {"", -1},
    };
    KytWebSocket* ws = KytWebSocket_New();
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(KytWebSocket_ParseUrl(ws, url), expected) << url;
    EXPECT_EQ(KytWebSocket_ParseUrl(ws, nullptr), -1);
    KytWebSocket_Free(ws);
}

TEST(WebSocketObject, FreshObjectAndArgumentChecks)
{
    KytWebSocket* ws = KytWebSocket_New();
    ASSERT_NE(ws, nullptr);
    EXPECT_EQ(KytWebSocket_GetReadyState(ws), KYT_WEBSOCKET_CLOSED);
    EXPECT_EQ(KytWebSocket_GetBufferedAmount(ws), 0u);
    EXPECT_EQ(KytWebSocket_GetUrl(ws), nullptr);
    // Without an array to fill, the count is 0 and not an error.
    EXPECT_EQ(KytWebSocket_GetEventHandles(ws, nullptr), 0);
    uint8_t buffer[4];
    uint32_t flags = 7;
    EXPECT_EQ(KytWebSocket_Recv(ws, buffer, sizeof(buffer), &flags), -1); // no chain, no buffer
    EXPECT_EQ(KytWebSocket_Recv(ws, nullptr, 4, &flags), -1);
    EXPECT_EQ(KytWebSocket_Recv(ws, buffer, 4, nullptr), -1);
    // A size of 0 returns 0 although there is no chain, while the same call with 4 bytes fails.
    // The empty call therefore succeeds whatever the connection state.
    EXPECT_EQ(KytWebSocket_Recv(ws, buffer, 0, &flags), 0);
    EXPECT_EQ(KytWebSocket_Send(ws, buffer, 0, 3), 0);
    EXPECT_EQ(KytWebSocket_Send(ws, buffer, 4, 3), -1); // no chain
    // Verification settings are accepted before a chain exists, which the TLS test depends on. The
    // address of Hex is just a non-null pointer: no connection is opened, so it is never called.
    // An unknown control code gives 0.
    EXPECT_EQ(KytWebSocket_BioCall(ws, KYT_BIO_CTRL_SET_VERIFY_CALLBACK, reinterpret_cast<void*>(&Hex), 5), 1);
    EXPECT_EQ(KytWebSocket_BioCall(ws, 4242, nullptr, 0), 0);
    EXPECT_TRUE(KytWebSocket_SetPath(ws, "/x"));
    EXPECT_FALSE(KytWebSocket_SetPath(ws, nullptr));
    // The certificate is not freed here, because the object takes it over and releases it in Free.
    EXPECT_EQ(KytWebSocket_SetCert(ws, KytCert_New()), 1);
    KytWebSocket_Free(ws);
    KytWebSocket_Free(nullptr);
}

TEST(WebSocketObject, OpenFailsWhenNothingListens)
{
    int port = 0;
    {
        // The listener lives just long enough to learn a port number that was free. Leaving the
        // block closes it, and the connect below then finds nobody listening.
        Listener listener;
        port = listener.port;
    }
    KytWebSocket* ws = KytWebSocket_New();
    std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
    // Accepts both 0 and -1, so the test does not fix how a refused connection is told from a
    // cancelled one. The wrong scheme below must give -1 exactly.
    EXPECT_LT(KytWebSocket_Open(ws, url.c_str(), kGenerous, nullptr), 1);
    EXPECT_EQ(KytWebSocket_GetReadyState(ws), KYT_WEBSOCKET_CLOSED);
    EXPECT_EQ(KytWebSocket_Open(ws, "http://127.0.0.1:1/", kGenerous, nullptr), -1);
    KytWebSocket_Free(ws);
}

TEST(WebSocketFrames, ServerSendsGoldenHeadersAtTheLengthEdges)
{
    struct Case {
        uint32_t size;
        // Bit 0 sets FIN and bit 1 picks binary over text, as the first header byte shows: 3 gives
        // 82, 1 gives 81, 2 gives 02 and 0 gives 01.
        uint32_t flags;
        const char* header;
    };
    // The sizes sit on both sides of each change of length form: 125 fits in the second byte, 126
    // needs two more (007e), 65535 is the last of those (ffff), and 65536 needs eight.
    const Case cases[] = {
        {1, 3, "8201"},
        {125, 3, "827d"},
        {126, 3, "827e007e"},
        {65535, 3, "827effff"},
        {65536, 3, "827f0000000000010000"},
        {5, 1, "8105"},
        {5, 2, "0205"},
        {5, 0, "0105"},
    };
    ServerSide side;
    ASSERT_EQ(side.result, 1);
    for (const Case& c : cases) {
        Bytes data = Pattern(c.size, static_cast<uint8_t>(c.size));
        // Sending on its own thread keeps the test from blocking itself: a 65536-byte frame may
        // not fit in the socket buffers until the peer reads.
        std::thread sender([&] { EXPECT_EQ(KytWebSocket_Send(side.ws, data.data(), c.size, c.flags), int(c.size)); });
        Raw::ReadFrame f = side.raw.Frame();
        sender.join();
        ASSERT_TRUE(f.complete) << c.size;
        EXPECT_EQ(Hex(f.header), c.header) << c.size;
        EXPECT_FALSE(f.masked);
        EXPECT_EQ(f.payload, data) << c.size;
    }
}

TEST(WebSocketFrames, LongSendsAreCutIntoCompleteMessagesOf65536Bytes)
{
    ServerSide side;
    ASSERT_EQ(side.result, 1);
    Bytes data = Pattern(150000);
    std::thread sender([&] { EXPECT_EQ(KytWebSocket_Send(side.ws, data.data(), 150000, 3), 150000); });
    Bytes joined;
    // 65536 + 65536 + 18928 = 150000. Each piece has first byte 0x82, FIN included, so the
    // receiver sees three messages and must not expect the border of the original send to survive.
    for (size_t expected : {65536u, 65536u, 18928u}) {
        Raw::ReadFrame f = side.raw.Frame();
        ASSERT_TRUE(f.complete);
        EXPECT_EQ(f.first, 0x82);
        EXPECT_EQ(f.payload.size(), expected);
        joined.insert(joined.end(), f.payload.begin(), f.payload.end());
    }
    sender.join();
    EXPECT_EQ(joined, data);
}

TEST(WebSocketFrames, ClientMasksEveryFrame)
{
    ClientSide side;
    ASSERT_EQ(side.result, 1);
    // The second byte is the length code with 0x80 added: 3 becomes 83, 125 becomes fd, 126
    // becomes fe and 127 becomes ff.
    const std::pair<uint32_t, const char*> cases[] = {
        {3, "8283"}, {125, "82fd"}, {126, "82fe007e"}, {65536, "82ff0000000000010000"}};
    for (const auto& [size, header] : cases) {
        Bytes data = Pattern(size, 3);
        // A plain copy for the lambda, because C++17 does not let a lambda capture a structured
        // binding.
        const uint32_t length = size;
        std::thread sender([&] { EXPECT_EQ(KytWebSocket_Send(side.ws, data.data(), length, 3), int(length)); });
        Raw::ReadFrame f = side.raw.Frame();
        sender.join();
        ASSERT_TRUE(f.complete);
        EXPECT_TRUE(f.masked);
        // The last 4 header bytes are the mask key. The object chooses it, so it is cut off before
        // the comparison.
        EXPECT_EQ(Hex(Bytes(f.header.begin(), f.header.end() - 4)), header);
        EXPECT_EQ(f.payload, data);
    }
}

TEST(WebSocketFrames, ReceivesEveryLengthFormMaskedAndUnmasked)
{
    struct Case {
        size_t size;
        int lengthBytes; // 0 shortest
    };
    // The last three cases use more length bytes than needed: 5 in the two-byte and eight-byte
    // forms and 300 in the eight-byte form. All have to be read like the shortest form.
    const Case cases[] = {{1, 0}, {125, 0}, {126, 0}, {65535, 0}, {65536, 0}, {70000, 0}, {5, 2}, {5, 8}, {300, 8}};
    ServerSide server; // the raw client masks
    ClientSide client; // the raw server does not
    ASSERT_EQ(server.result, 1);
    ASSERT_EQ(client.result, 1);
    for (const Case& c : cases) {
        Bytes data = Pattern(c.size, 9);
        for (bool masked : {true, false}) {
            // The direction decides the masking: frames to the server object are masked and frames
            // to the client object are not. The wrong way round would be refused as a protocol
            // error.
            Raw& raw = masked ? server.raw : client.raw;
            KytWebSocket* ws = masked ? server.ws : client.ws;
            std::thread sender([&] { raw.Send(Frame(0x82, data, masked, c.lengthBytes)); });
            uint32_t flags = 0;
            Bytes got = RecvFrame(ws, 100000, &flags);
            sender.join();
            EXPECT_EQ(got, data) << c.size << " masked " << masked;
            EXPECT_EQ(flags, KYT_WEBSOCKET_FLAG_FINAL);
        }
    }
    // A frame without FIN is delivered without the final flag, its continuation with it.
    server.raw.Send(Frame(0x02, Pattern(3), true));
    // Opcode 0 continues the message begun by the frame before it, and 0x80 marks its end.
    server.raw.Send(Frame(0x80, Pattern(4), true));
    uint8_t buffer[16];
    uint32_t flags = 0;
    WaitReadable(server.ws);
    // The buffer has room for 7 bytes, but the read stops at 3. One call does not run across the
    // border between two frames, even if both have already arrived.
    EXPECT_EQ(KytWebSocket_Recv(server.ws, buffer, sizeof(buffer), &flags), 3);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(RecvFrame(server.ws, 16, &flags), Pattern(4));
}

TEST(WebSocketFrames, SmallBufferTakesAFrameInPieces)
{
    ClientSide side;
    ASSERT_EQ(side.result, 1);
    Bytes data = Pattern(10);
    side.raw.Send(Frame(0x82, data, false));
    Bytes got;
    std::vector<std::pair<int, uint32_t>> reads;
    while (reads.size() < 3) {
        uint8_t buffer[4];
        uint32_t flags = 0;
        int rc = KytWebSocket_Recv(side.ws, buffer, sizeof(buffer), &flags);
        ASSERT_GE(rc, 0);
        // Nothing was delivered, so this round is not recorded. The list then holds real reads,
        // whatever way the bytes came in.
        if (rc == 0) {
            WaitReadable(side.ws);
            continue;
        }
        reads.emplace_back(rc, flags);
        got.insert(got.end(), buffer, buffer + rc);
    }
    // 10 bytes through a buffer of 4 come as 4, 4 and 2. The final flag is held back until the
    // last piece, so a caller can tell a full buffer from a finished frame.
    const std::vector<std::pair<int, uint32_t>> expected{{4, 0}, {4, 0}, {2, KYT_WEBSOCKET_FLAG_FINAL}};
    EXPECT_EQ(reads, expected);
    EXPECT_EQ(got, data);
}

TEST(WebSocketFrames, FrameArrivingOneByteAtATime)
{
    Bytes data = Pattern(300, 5);
    Bytes frame = Frame(0x82, data, true);
    // Over TCP: every byte in its own send.
    {
        ServerSide side;
        ASSERT_EQ(side.result, 1);
        std::thread sender([&] {
            // A frame of 300 bytes has 8 header bytes: two fixed, two of length and four of mask.
            // Splitting it everywhere makes the reader stop and resume inside each of these parts.
            for (uint8_t b : frame) {
                side.raw.Send(&b, 1);
                std::this_thread::yield();
            }
        });
        uint32_t flags = 0;
        EXPECT_EQ(RecvFrame(side.ws, 64, &flags), data);
        sender.join();
        EXPECT_EQ(flags, KYT_WEBSOCKET_FLAG_FINAL);
    }
    // Over a chain whose every read gives one byte, the handshake included.
    MemoryChain chain(Concat(Request(kRfcKey), frame), 1);
    KytWebSocket* ws = KytWebSocket_New();
    ASSERT_EQ(KytWebSocket_BioAccept(ws, chain.bio), 1);
    Bytes out = chain.Output();
    // At this point the output holds the response and nothing more.
    EXPECT_EQ(std::string(out.begin(), out.end()), SwitchingResponse(kRfcAccept));
    uint32_t flags = 0;
    EXPECT_EQ(RecvFrame(ws, 1000, &flags), data);
    EXPECT_EQ(flags, KYT_WEBSOCKET_FLAG_FINAL);
    // Freed before the chain leaves its scope, as the object still refers to the layer that the
    // chain's destructor frees.
    KytWebSocket_Free(ws);
}

TEST(WebSocketControl, PingIsAnsweredWithThePayloadMaskedOnlyByTheClient)
{
    const Bytes abc{'a', 'b', 'c'};
    ClientSide client;
    ServerSide server;
    ASSERT_EQ(client.result, 1);
    ASSERT_EQ(server.result, 1);
    for (bool atClient : {true, false}) {
        Raw& raw = atClient ? client.raw : server.raw;
        KytWebSocket* ws = atClient ? client.ws : server.ws;
        raw.Send(Frame(0x89, abc, !atClient));
        raw.Send(Frame(0x8A, abc, !atClient)); // a pong is ignored
        // The data frame comes last so that RecvFrame has to work through the ping and the pong to
        // reach it. By then the answer to the ping has been written.
        raw.Send(Frame(0x82, Pattern(2), !atClient));
        uint32_t flags = 0;
        EXPECT_EQ(RecvFrame(ws, 16, &flags), Pattern(2)); // the control frames return 0 on the way
        Raw::ReadFrame pong = raw.Frame();
        ASSERT_TRUE(pong.complete);
        EXPECT_EQ(pong.first, 0x8A);
        EXPECT_EQ(pong.masked, atClient);
        EXPECT_EQ(pong.header[1] & 0x7F, 3);
        EXPECT_EQ(pong.payload, abc);
    }
}

TEST(WebSocketControl, PeerCloseIsAnsweredOnce)
{
    // A close payload starts with the status code, high byte first: 03 E8 is 1000 and 03 E9 is
    // 1001. The right column is the payload expected in return.
    const std::pair<Bytes, Bytes> cases[] = {
        {{0x03, 0xE8}, {0x03, 0xE8}},                // 1000 echoed
        {{0x03, 0xE9, 'b', 'y', 'e'}, {0x03, 0xE9}}, // the reason is not echoed
        {{0x07}, {}},                                // one byte: code 0, answered without a status
        {{}, {}},
    };
    for (const auto& [payload, echo] : cases) {
        ClientSide side;
        ASSERT_EQ(side.result, 1);
        side.raw.Send(Frame(0x88, payload, false));
        uint8_t buffer[8];
        uint32_t flags = 0;
        WaitReadable(side.ws);
        // This one call reads the close, answers it and moves the state to CLOSED. It returns 0
        // and not an error, so the caller has to look at the state to learn that the session is
        // over.
        EXPECT_EQ(KytWebSocket_Recv(side.ws, buffer, sizeof(buffer), &flags), 0);
        EXPECT_EQ(KytWebSocket_GetReadyState(side.ws), KYT_WEBSOCKET_CLOSED);
        Raw::ReadFrame answer = side.raw.Frame();
        ASSERT_TRUE(answer.complete);
        EXPECT_EQ(answer.first, 0x88);
        EXPECT_EQ(answer.payload, echo) << Hex(payload);
        // Disconnect sends no second close: the next thing the peer sees is the end of the stream.
        KytWebSocket_Disconnect(side.ws);
        EXPECT_TRUE(side.raw.Recv(1).empty());
    }
}

TEST(WebSocketControl, OwnCloseThenPeerAnswer)
{
    ServerSide side;
    ASSERT_EQ(side.result, 1);
    EXPECT_GT(KytWebSocket_Close(side.ws, 1001, "bye"), 0);
    // Our close has gone out but the peer's has not come in, so the state is CLOSING. The peer's
    // answer, read further down, makes it CLOSED.
    EXPECT_EQ(KytWebSocket_GetReadyState(side.ws), KYT_WEBSOCKET_CLOSING);
    Raw::ReadFrame f = side.raw.Frame();
    ASSERT_TRUE(f.complete);
    // The length 6 is 2 bytes of code, 3 of "bye" and the terminating zero, which is sent as well.
    EXPECT_EQ(Hex(f.header), "8806");
    EXPECT_EQ(f.payload, (Bytes{0x03, 0xE9, 'b', 'y', 'e', 0}));
    side.raw.Send(Frame(0x88, {0x03, 0xE9}, true));
    uint8_t buffer[8];
    uint32_t flags = 0;
    WaitReadable(side.ws);
    EXPECT_EQ(KytWebSocket_Recv(side.ws, buffer, sizeof(buffer), &flags), 0);
    EXPECT_EQ(KytWebSocket_GetReadyState(side.ws), KYT_WEBSOCKET_CLOSED);
    KytWebSocket_Disconnect(side.ws);
    EXPECT_TRUE(side.raw.Recv(1).empty()); // no further close
    // A long reason is cut so that the close frame stays a valid control frame.
    ServerSide other;
    ASSERT_EQ(other.result, 1);
    EXPECT_GT(KytWebSocket_Close(other.ws, 1000, std::string(300, 'r').c_str()), 0);
    Raw::ReadFrame cut = other.raw.Frame();
    ASSERT_TRUE(cut.complete);
    // A control frame may carry 125 bytes at most. After the 2-byte code and the terminating zero,
    // 122 of the 300 reason characters remain.
    EXPECT_EQ(cut.payload.size(), 125u);
    EXPECT_EQ(cut.payload.back(), 0);
}

TEST(WebSocketProtocol, ViolationsCloseWith1002)
{
    struct Case {
        Bytes frame;
        const char* log;
    };
    // One frame for each rule a client object enforces: data from a server is not masked, opcodes
    // 3 and 15 are not defined, and a control frame has at most 125 bytes and carries FIN. The
    // frame starting 0x09 is a ping without FIN.
    const Case cases[] = {
        {Frame(0x82, Pattern(4), true), "KytWebSocket_Recv: server must not mask data"},
        {Frame(0x83, Pattern(4), false), "KytWebSocket_Recv: unexpected opcode: 3"},
        {Frame(0x8F, {}, false), "KytWebSocket_Recv: unexpected opcode: 15"},
        {Frame(0x89, Pattern(126), false), "KytWebSocket_Recv: invalid control frame"},
        {Frame(0x09, Pattern(1), false), "KytWebSocket_Recv: invalid control frame"},
    };
    for (const Case& c : cases) {
        kyt_test::LogCapture log;
        ClientSide side;
        ASSERT_EQ(side.result, 1);
        side.raw.Send(c.frame);
        int failure = 0;
        // The payload is of no interest; the call runs until Recv reports the error. The close
        // frame has been written by the time it returns, so the peer can read it next.
        RecvFrame(side.ws, 256, nullptr, &failure);
        EXPECT_EQ(failure, -1) << c.log;
        EXPECT_EQ(log.Count(KYT_LOG_WARN, c.log), 1) << c.log;
        Raw::ReadFrame close = side.raw.Frame();
        ASSERT_TRUE(close.complete) << c.log;
        EXPECT_EQ(close.first, 0x88);
        EXPECT_TRUE(close.masked);
        // 0x03EA is 1002, the protocol error code, sent without a reason text.
        EXPECT_EQ(close.payload, (Bytes{0x03, 0xEA})) << c.log;
    }
}

TEST(WebSocketProtocol, HostileLengthsAreRefusedNotTruncated)
{
    struct Case {
        uint64_t declared;
        Bytes code;
    };
    // Cut to 32 bits, 0x100000005 would become 5 and the 8 bytes sent would satisfy it, while
    // 0xFFFFFFFF would become -1 as a signed number. The check must therefore use the full 64-bit
    // value before any conversion. The maximum plus one tests the border itself.
    const Case cases[] = {
        {0x8000000000000000ull, {0x03, 0xEA}},              // top bit set: protocol error 1002
        {0xFFFFFFFFFFFFFFFFull, {0x03, 0xEA}},              //
        {KYT_WEBSOCKET_MAX_MESSAGE_SIZE + 1, {0x03, 0xF1}}, // too big: 1009
        {0x100000005ull, {0x03, 0xF1}},                     // not 5
        {0xFFFFFFFFull, {0x03, 0xF1}},                      // not -1
        {0x7FFFFFFFFFFFFFFFull, {0x03, 0xF1}},
    };
    for (const Case& c : cases) {
        ServerSide side;
        ASSERT_EQ(side.result, 1);
        // Only the header and a few bytes come: the refusal must not wait for, or allocate, the declared length.
        side.raw.Send(Frame(0x82, Pattern(8), true, 8, c.declared));
        int failure = 0;
        Bytes got = RecvFrame(side.ws, 256, nullptr, &failure);
        EXPECT_EQ(failure, -1) << c.declared;
        // None of the 8 payload bytes may be handed out, since the length is judged as soon as the
        // header is known.
        EXPECT_TRUE(got.empty());
        Raw::ReadFrame close = side.raw.Frame();
        ASSERT_TRUE(close.complete);
        EXPECT_EQ(close.first, 0x88);
        EXPECT_EQ(close.payload, c.code) << c.declared;
    }
}

TEST(WebSocketProtocol, FrameLargerThanTheInitialBufferIsDelivered)
{
    ServerSide side;
    ASSERT_EQ(side.result, 1);
    // 9 MiB and 3 bytes, to pass the initial buffer size. With 1 MiB taken per call, at least ten
    // reads are needed, so the frame has to be followed across calls.
    Bytes data = Pattern(9 * 1024 * 1024 + 3, 1);
    Bytes frame = Frame(0x82, data, true);
    std::thread sender([&] { side.raw.Send(frame); });
    uint32_t flags = 0;
    Bytes got = RecvFrame(side.ws, 1 << 20, &flags);
    sender.join();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_EQ(flags, KYT_WEBSOCKET_FLAG_FINAL);
}

TEST(WebSocketProtocol, HttpResponseInTheFrameStreamFailsTheRead)
{
    kyt_test::LogCapture log;
    ClientSide side;
    ASSERT_EQ(side.result, 1);
    // Read as a frame, 'H' is 0x48, whose low four bits are 8, the close opcode. The object must
    // notice the HTTP text before treating it as a frame. The checks below want the status line in
    // the log and no complaint about its form.
    side.raw.Send(std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"));
    int failure = 0;
    RecvFrame(side.ws, 64, nullptr, &failure);
    EXPECT_EQ(failure, -1);
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "processing unexpected HTTP response in WebSocket connection"), 1);
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "HTTP/1.1 400 Bad Request"), 1);
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "invalid status line"), 0);
}

TEST(WebSocketConcurrency, ReceivePathWritesWaitForTheDataWriteInProgress)
{
    const std::pair<Bytes, Bytes> cases[] = {
        {Frame(0x89, {'p', 'i', 'n', 'g'}, true), Frame(0x8A, {'p', 'i', 'n', 'g'}, false)},
        {Frame(0x88, {0x03, 0xE8}, true), Frame(0x88, {0x03, 0xE8}, false)},
    };
    for (const auto& [incoming, answer] : cases) {
        // Request and control frame lie in one input with no step limit, so one read may return
        // both. Bytes taken in behind the head must still reach Recv.
        MemoryChain chain(Concat(Request(kRfcKey), incoming), SIZE_MAX);
        KytWebSocket* ws = KytWebSocket_New();
        ASSERT_EQ(KytWebSocket_BioAccept(ws, chain.bio), 1);
        // The length of the handshake response, used below to cut it off the output.
        const size_t handshake = chain.Output().size();
        Bytes data = Pattern(1000);
        // Armed after the handshake, so that the data frame is the Write that blocks and not the
        // response.
        chain.blockNext = true;
        std::thread sender([&] { EXPECT_EQ(KytWebSocket_Send(ws, data.data(), 1000, 3), 1000); });
        // The receiver starts once the sender is known to be inside Write. Otherwise its answer
        // might go out first and the test would prove nothing.
        ASSERT_EQ(kyt_wait_single(chain.entered, kGenerous), KYT_WAIT_OBJECT_0);
        std::thread receiver([&] {
            uint8_t buffer[16];
            uint32_t flags = 0;
            EXPECT_EQ(KytWebSocket_Recv(ws, buffer, sizeof(buffer), &flags), 0);
        });
        // While the data frame is being written, the answer must not enter the chain.
        EXPECT_EQ(kyt_wait_single(chain.overlap, 300), KYT_WAIT_TIMEOUT);
        kyt_event_set(chain.release);
        sender.join();
        receiver.join();
        Bytes out = chain.Output();
        Bytes expected = Frame(0x82, data, false);
        expected.insert(expected.end(), answer.begin(), answer.end());
        // The data frame must be complete before the answer begins, so the output is compared as
        // one run of bytes. A mixture of the two would differ even if both lengths were right.
        EXPECT_EQ(Hex(Bytes(out.begin() + static_cast<std::ptrdiff_t>(handshake), out.end())), Hex(expected));
        KytWebSocket_Free(ws);
    }
}

// Threads that disconnect the same object at once release its chain, buffer and certificate once between them.
TEST(WebSocketConcurrency, DisconnectsAtOnceReleaseOnce)
{
    // Repeated because a race may stay hidden in a single round.
    for (int round = 0; round < 100; ++round) {
        MemoryChain chain(Concat(Request(kRfcKey), Bytes{}), SIZE_MAX);
        KytWebSocket* ws = KytWebSocket_New();
        ASSERT_EQ(KytWebSocket_BioAccept(ws, chain.bio), 1);
        const size_t handshake = chain.Output().size();
        kyt_event start = kyt_event_create(true, false);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&] {
                // All four threads wait for one event, so their calls start as close together as
                // possible.
                kyt_wait_single(start, kGenerous);
                // Each caller gets 1, also those that find the work already done by another
                // thread.
                EXPECT_EQ(KytWebSocket_Disconnect(ws), 1);
            });
        kyt_event_set(start);
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(KytWebSocket_GetReadyState(ws), KYT_WEBSOCKET_CLOSED);
        Bytes out = chain.Output();
        // An empty close frame is the two bytes 88 00. A second thread that also wrote its close
        // would double them.
        EXPECT_EQ(Hex(Bytes(out.begin() + static_cast<std::ptrdiff_t>(handshake), out.end())),
                  Hex(Frame(0x88, {}, false)))
            << "one close frame";
        KytWebSocket_Free(ws);
        kyt_event_close(start);
    }
}

TEST(WebSocketProtocol, UnmaskedClientFrameIsClosedWith1002)
{
    kyt_test::LogCapture log;
    ServerSide side;
    ASSERT_EQ(side.result, 1);
    // The counterpart of the masked frame sent to a client: here the peer is a client and leaves
    // the mask out. The object answers as a server, so its own close is unmasked.
    side.raw.Send(Frame(0x82, Pattern(4), false));
    int failure = 0;
    Bytes got = RecvFrame(side.ws, 256, nullptr, &failure);
    EXPECT_EQ(failure, -1);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "KytWebSocket_Recv: client must mask data"), 1);
    Raw::ReadFrame close = side.raw.Frame();
    ASSERT_TRUE(close.complete);
    EXPECT_EQ(close.first, 0x88);
    EXPECT_FALSE(close.masked);
    EXPECT_EQ(close.payload, (Bytes{0x03, 0xEA}));
}

namespace {

// A layer between the WebSocket object and its Tcp layer that counts the reads made through it.
struct ReadCounter {
    static const KytBioDef def;
    std::atomic<int> reads{0};
};

// Apart from Init and Uninit, each callback set here passes its call to the next layer.
// KytBio_SetNext must therefore have run before the layer is used.
const KytBioDef ReadCounter::def = {
    .type = 0x7E58,
    .flags = 0,
    .name = "ReadCounter",
    .Init = [](KytBio*, uint32_t) { return 1; },
    .Uninit = [](KytBio*) { return 1; },
    .Event = [](KytBio* bio, KytBioReactor* reactor,
                uint32_t mask) { return KytBio_Event(KytBio_GetNext(bio), reactor, mask); },
    .Wait = nullptr,
    .Call = [](KytBio* bio, int code, void* ptr,
               intptr_t arg) { return KytBio_Call(KytBio_GetNext(bio), code, ptr, arg); },
    .Read =
        [](KytBio* bio, void* buffer, uint32_t size, uint32_t timeoutMs) {
            // Counted before the call goes down, so reads that return nothing are included. Those
            // are the ones a spinning wait would pile up.
            ++static_cast<ReadCounter*>(KytBio_GetContext(bio))->reads;
            return KytBio_Read(KytBio_GetNext(bio), buffer, size, timeoutMs);
        },
    .Write = [](KytBio* bio, const void* data, uint32_t size,
                uint32_t flags) { return KytBio_Write(KytBio_GetNext(bio), data, size, flags); },
    .Peek = nullptr,
    .Close = [](KytBio* bio, uint32_t code) { return KytBio_Close(KytBio_GetNext(bio), code); },
    .FillData = nullptr,
    .WaitData = nullptr,
    .ViewData = nullptr,
    .SeekData = nullptr,
    .FindMarker = nullptr,
    .WaitMarker = nullptr,
};

// Sends until done or the peer is gone; no test failure when the other end stops reading and closes.
void SendQuietly(int fd, const Bytes& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        // A closed peer shows up as an error here, thanks to MSG_NOSIGNAL, and simply ends the
        // sending.
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

} // namespace

// A peer that sends the first byte of a frame and pauses must not turn the session's wait into a busy loop: the
// reads made below the object while the transport waits stay a handful, where a spinning wait makes thousands.
TEST(WebSocketHostile, StartedFrameDoesNotSpinTheTransportWait)
{
    Listener listener;
    Raw raw;
    ASSERT_TRUE(raw.Connect(listener));
    int s = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(s, 0);
    KytTcp* tcp = KytTcp_New();
    KytBio* tcpLayer = KytBio_New(&KytTcpBio_Def);
    KytBio_SetContext(tcpLayer, tcp);
    KytBio_Init(tcpLayer, KYT_BIO_FLAG_OWNER);
    ASSERT_EQ(KytBio_Call(tcpLayer, KYT_BIO_CTRL_SET_SOCKET, reinterpret_cast<void*>(static_cast<intptr_t>(s)), 0), 0);
    ReadCounter counter;
    KytBio* counting = KytBio_New(&ReadCounter::def);
    KytBio_SetContext(counting, &counter);
    KytBio_Init(counting, 0);
    // The counter sits between the object and TCP, so what the object reads from the socket passes
    // through it.
    KytBio_SetNext(counting, tcpLayer);

    raw.Send(Request(kRfcKey));
    KytWebSocket* ws = KytWebSocket_New();
    ASSERT_EQ(KytWebSocket_BioAccept(ws, counting), 1);
    EXPECT_EQ(raw.RecvHead(), SwitchingResponse(kRfcAccept));
    KytBio* wsLayer = KytBio_New(&KytWebSocketBio_Def);
    KytBio_SetContext(wsLayer, ws);
    KytBio_Init(wsLayer, 0);
    KytTransport* transport = KytTransport_New(KYT_TRANSPORT_FLAG_CHAIN);
    ASSERT_NE(transport, nullptr);
    KytTransport_BioAccept(transport, wsLayer);

    const Bytes abc{'a', 'b', 'c'};
    const Bytes frame = Frame(0x82, abc, true);
    // Cleared after the handshake, so that only the reads made for the frame are measured.
    counter.reads = 0;
    std::thread peer([&] {
        // The first byte alone leaves data in the buffer but no complete header. That is the state
        // in which a wait on "something is buffered" would return at once again and again.
        raw.Send(frame.data(), 1);
        std::this_thread::sleep_for(std::chrono::seconds(1)); // the pause a spinning wait burns a core through
        raw.Send(frame.data() + 1, frame.size() - 1);
    });
    // Waits for 3 bytes of payload, not of frame, so it must outlast the pause of one second and
    // return 1 when the rest arrives.
    EXPECT_EQ(KytTransport_WaitData(transport, abc.size(), kGenerous), 1);
    peer.join();
    const uint8_t* view = KytTransport_ViewData(transport, abc.size());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(Bytes(view, view + abc.size()), abc);
    EXPECT_LT(counter.reads.load(), 50);

    KytTransport_Free(transport); // frees the session layer and the object; the chain below stays ours
    // Frees the counting layer and the TCP layer below it. It comes after the transport because
    // the layers freed there still work through this chain.
    KytBio_ChainFree(counting);
}

// Legal frames beyond the first receive buffer, each with more data behind it, arrive whole and in order.
TEST(WebSocketHostile, LargeFramesWithDataBehindArriveWhole)
{
    // The last size is the largest that is accepted; one byte more is refused with 1009 in the
    // test of declared lengths.
    const size_t sizes[] = {12 * 1024 * 1024, 16 * 1024 * 1024, KYT_WEBSOCKET_MAX_MESSAGE_SIZE};
    ServerSide side;
    ASSERT_EQ(side.result, 1);
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const Bytes data = Pattern(size, static_cast<uint8_t>(size >> 20));
        const Bytes tail = Pattern(1000, 3);
        // Both frames go out as one stream, so the bytes of the second may follow the first into
        // the buffer while it is still being filled. They must be neither lost nor mixed into the
        // large payload.
        Bytes stream = Frame(0x82, data, true);
        const Bytes after = Frame(0x82, tail, true);
        stream.insert(stream.end(), after.begin(), after.end());
        std::thread sender([&] { SendQuietly(side.raw.fd, stream); });
        int failure = 0;
        const Bytes got = RecvFrame(side.ws, 1 << 20, nullptr, &failure);
        const Bytes gotTail = failure == 0 ? RecvFrame(side.ws, 4096, nullptr, &failure) : Bytes{};
        if (failure != 0)
            shutdown(side.raw.fd, SHUT_RDWR); // a sender blocked on a reader that gave up ends
        sender.join();
        EXPECT_EQ(failure, 0);
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
        EXPECT_EQ(gotTail, tail);
        // After a failure the connection has been shut down, so the remaining sizes could not be
        // tried.
        if (failure != 0)
            break;
    }
}

namespace {

// A chain whose peer never pauses: every read gives one more byte of a head that never ends, a millisecond apart,
// until the budget is spent and the peer is gone.
struct EndlessHead {
    static const KytBioDef def;
    explicit EndlessHead(int budgetReads) : budget(budgetReads)
    {
        readable = kyt_event_create(true, true);
        bio = KytBio_New(&def);
        KytBio_SetContext(bio, this);
        KytBio_Init(bio, 0);
    }
    ~EndlessHead()
    {
        KytBio_Free(bio);
        kyt_event_close(readable);
    }
    int budget;
    std::atomic<int> reads{0};
    kyt_event readable = nullptr;
    KytBio* bio = nullptr;
};

// Writes are accepted and dropped, as no test looks at them. Event registers an event that nothing
// here resets, so the object always finds this peer ready to read.
const KytBioDef EndlessHead::def = {
    .type = 0x7E59,
    .flags = 0,
    .name = "EndlessHead",
    .Init = [](KytBio*, uint32_t) { return 1; },
    .Uninit = [](KytBio*) { return 1; },
    .Event =
        [](KytBio* bio, KytBioReactor* reactor, uint32_t) {
            return KytBioReactor_AddEvent(reactor, static_cast<EndlessHead*>(KytBio_GetContext(bio))->readable) ? 1
                                                                                                                : -1;
        },
    .Wait = nullptr,
    .Call = [](KytBio*, int, void*, intptr_t) { return 0; },
    .Read =
        [](KytBio* bio, void* buffer, uint32_t size, uint32_t) {
            auto* e = static_cast<EndlessHead*>(KytBio_GetContext(bio));
            // An empty read is turned away before the count goes up. After that each call counts,
            // and the first one beyond the budget reports the peer gone.
            if (size == 0 || ++e->reads > e->budget)
                return -1;
            // At least one millisecond a byte, so the number of reads is also a lower bound for
            // the time passed.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            static_cast<uint8_t*>(buffer)[0] = 'x';
            return 1;
        },
    .Write = [](KytBio*, const void*, uint32_t size, uint32_t) { return static_cast<int>(size); },
    .Peek = nullptr,
    .Close = [](KytBio*, uint32_t) { return 1; },
    .FillData = nullptr,
    .WaitData = nullptr,
    .ViewData = nullptr,
    .SeekData = nullptr,
    .FindMarker = nullptr,
    .WaitMarker = nullptr,
};

} // namespace

// A head that keeps coming ends at the handshake's deadline (5 s), not when the peer stops: the budget of 12000
// one-millisecond reads outlasts the deadline at least twice over, and stays below the head size limit.
TEST(WebSocketHostile, EndlessHandshakeHeadEndsAtItsDeadline)
{
    // 12000 reads take 12 s or more against a deadline of 5 s. Each read gives one byte, so the
    // head stays at 12000 bytes or less and the size limit cannot end it first.
    constexpr int kBudget = 12000;
    static_assert(kBudget < static_cast<int>(KYT_WEBSOCKET_MAX_HEAD_SIZE), "the deadline must come first");
    EndlessHead chain(kBudget);
    KytWebSocket* ws = KytWebSocket_New();
    // Running out of time gives 0, while a head that is too long gives -1. The count below the
    // budget shows that the peer was still sending when the object gave up.
    EXPECT_EQ(KytWebSocket_BioAccept(ws, chain.bio), 0);
    EXPECT_LT(chain.reads.load(), kBudget);
    EXPECT_EQ(KytWebSocket_GetReadyState(ws), KYT_WEBSOCKET_CLOSED);
    KytWebSocket_Free(ws);
}

// The handshake head has a size limit: a head that ends within it is taken, a longer one is refused at once.
TEST(WebSocketHostile, HandshakeHeadBeyondTheLimitIsRefused)
{
    // A valid request grown by a padding field to the given total size.
    auto padded = [](size_t total) {
        const std::string base = Request(kRfcKey);
        // An empty padding field costs 9 bytes, so the filler is total minus the base request
        // minus 9. The total must be at least that large, or the unsigned subtraction would wrap
        // round.
        const std::string field = "X-Pad: \r\n";
        std::string text = base.substr(0, base.size() - 2) +
                           "X-Pad: " + std::string(total - base.size() - field.size(), 'p') + "\r\n\r\n";
        return Bytes(text.begin(), text.end());
    };
    // The first two cases differ by one byte, which fixes on which side of the border the limit
    // lies. The carriage returns never form an empty line, so only the limit can end that head.
    const struct {
        const char* what;
        Bytes bytes;
        int result;
    } cases[] = {
        {"head of exactly the limit", padded(KYT_WEBSOCKET_MAX_HEAD_SIZE), 1},
        {"head one byte longer", padded(KYT_WEBSOCKET_MAX_HEAD_SIZE + 1), -1},
        {"4 MiB of carriage returns", Bytes(4 * 1024 * 1024, '\r'), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kyt_test::LogCapture log;
        Listener listener;
        Raw raw;
        ASSERT_TRUE(raw.Connect(listener));
        int s = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(s, 0);
        // A refused peer is cut off in the middle of its sending, so the quiet sender is used: a
        // broken connection is expected here.
        std::thread peer([&] { SendQuietly(raw.fd, c.bytes); });
        KytWebSocket* ws = KytWebSocket_New();
        EXPECT_EQ(KytWebSocket_Accept(ws, s, "ws://127.0.0.1/"), c.result);
        if (c.result == 1) {
            EXPECT_EQ(raw.RecvHead(), SwitchingResponse(kRfcAccept));
        } else {
            EXPECT_EQ(log.Count(KYT_LOG_WARN, "HTTP head longer than 16384 bytes refused"), 1);
        }
        KytWebSocket_Free(ws); // closes the connection: a sender still sending stops
        peer.join();
    }
}

TEST(WebSocketLayer, SessionLayerReadsPayloadAndWritesBinaryFrames)
{
    ClientSide side;
    ASSERT_EQ(side.result, 1);
    KytBio* layer = KytBio_New(&KytWebSocketBio_Def);
    ASSERT_NE(layer, nullptr);
    KytBio_SetContext(layer, side.ws);
    ASSERT_EQ(KytBio_Init(layer, KYT_BIO_FLAG_OWNER), 1);
    // Ownership has moved to the layer, so the fixture must let go or its destructor would free
    // the object twice. The pointer is fetched again from the layer for the checks on its state.
    side.ws = nullptr; // the layer owns it now
    KytWebSocket* ws = static_cast<KytWebSocket*>(KytBio_GetContext(layer));
    EXPECT_STREQ(KytBio_GetName(layer), "WebSocket");
    EXPECT_EQ(KytBio_GetType(layer), KYT_BIO_TYPE_WEBSOCKET);
    KytBipBuffer* buffer = nullptr;
    // This control call returns 0 on success and passes the buffer back through its pointer
    // argument.
    EXPECT_EQ(KytBio_Call(layer, KYT_BIO_CTRL_GET_BIP_BUFFER, &buffer, 0), 0);
    EXPECT_NE(buffer, nullptr);
    EXPECT_EQ(KytBio_GetBipBuffer(layer), buffer);
    // The chain's read event, then the receive-buffer event.
    kyt_event handles[KYT_WEBSOCKET_EVENT_HANDLES];
    ASSERT_EQ(KytWebSocket_GetEventHandles(ws, handles), 2);
    EXPECT_EQ(handles[1], KytBipBuffer_Event(buffer));
    KytBioReactor reactor;
    KytBioReactor_Init(&reactor);
    KytBio_Event(layer, &reactor, KYT_BIO_EVENT_DEFAULT);
    // The layer registers both of the object's handles, so a wait on it ends for new network data
    // as well as for data already buffered.
    EXPECT_EQ(reactor.count, 2u);

    Bytes data = Pattern(70000);
    // 70000 bytes exceed one frame and go out as 65536 and 4464. The write still reports the full
    // amount.
    std::thread sender([&] { EXPECT_EQ(KytBio_Write(layer, data.data(), 70000, 0), 70000); });
    Raw::ReadFrame first = side.raw.Frame();
    Raw::ReadFrame second = side.raw.Frame();
    sender.join();
    EXPECT_EQ(first.first, 0x82);
    EXPECT_EQ(second.first, 0x82);
    EXPECT_EQ(first.payload.size() + second.payload.size(), 70000u);

    side.raw.Send(Frame(0x82, Pattern(6), false));
    uint8_t in[16];
    int rc = 0;
    // The layer's read gives 0 while no payload is ready, so the loop waits on the layer's own
    // events and tries again.
    while (rc == 0) {
        rc = KytBio_Read(layer, in, sizeof(in), 0);
        if (rc == 0) {
            ASSERT_NE(KytBio_Wait(layer, kGenerous, KYT_BIO_EVENT_DEFAULT), KYT_WAIT_TIMEOUT);
        }
    }
    EXPECT_EQ(Bytes(in, in + rc), Pattern(6));

    // Closing the layer closes the chain: the peer sees the end of the stream after the object's close.
    EXPECT_EQ(KytBio_Close(layer, 0), 1);
    // Close ends the session but leaves the object in place, so its state can still be read.
    // KytBio_Free below ends its life.
    EXPECT_EQ(KytWebSocket_GetReadyState(ws), KYT_WEBSOCKET_CLOSED);
    EXPECT_TRUE(side.raw.Recv(1).empty());
    KytBio_Free(layer); // frees the object
}

namespace {

// The certificate in the TLS test signs itself, so no store would vouch for it. The callback
// agrees to any certificate presented and refuses just the case where there is none.
int AcceptAnyPeer(void*, KytCert* peer, const char*, const char*, uint32_t*, void*)
{
    return peer ? 1 : -1;
}

} // namespace

TEST(WebSocketTls, SecureRoundTripOverTheOwnChain)
{
    KytPkey* key = kyt_test::GenerateEcKey();
    ASSERT_NE(key, nullptr);
    kyt_test::CertRequest request;
    request.subject = request.issuer = "CN=127.0.0.1";
    const std::string pem = kyt_test::MakeCertPem(key, key, request);
    KytCert* cert = KytCert_LoadPemData(pem.c_str());
    ASSERT_NE(cert, nullptr);
    // The key goes with the certificate and the certificate with the server object, so neither is
    // freed in this test.
    KytCert_SetPkey(cert, key);

    Listener listener;
    KytWebSocket* server = KytWebSocket_New();
    KytWebSocket_SetCert(server, cert);
    int accepted = 0;
    // The TLS handshake needs both ends at once, so the server accepts on its own thread while the
    // client opens below.
    std::thread serverThread([&] {
        int s = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        accepted = KytWebSocket_Accept(server, s, "wss://127.0.0.1/");
    });
    KytWebSocket* client = KytWebSocket_New();
    // Must come before Open: the callback is kept while there is no chain and is needed during the
    // handshake that Open runs.
    ASSERT_EQ(
        KytWebSocket_BioCall(client, KYT_BIO_CTRL_SET_VERIFY_CALLBACK, reinterpret_cast<void*>(&AcceptAnyPeer), 0), 1);
    std::string url = "wss://127.0.0.1:" + std::to_string(listener.port) + "/secure";
    EXPECT_EQ(KytWebSocket_Open(client, url.c_str(), 30000, nullptr), 1);
    serverThread.join();
    ASSERT_EQ(accepted, 1);

    Bytes up = Pattern(100000, 1);
    Bytes down = Pattern(300, 2);
    std::thread sender([&] { EXPECT_EQ(KytWebSocket_Send(client, up.data(), 100000, 3), 100000); });
    // 100000 bytes arrive as two messages, 65536 and 34464, so two reads are joined before the
    // comparison. The buffer of 131072 bytes is larger than either.
    Bytes first = RecvFrame(server, 1 << 17);
    Bytes second = RecvFrame(server, 1 << 17);
    sender.join();
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_TRUE(first == up);
    EXPECT_EQ(KytWebSocket_Send(server, down.data(), 300, 3), 300);
    EXPECT_EQ(RecvFrame(client, 1024), down);
    KytWebSocket_Free(client);
    KytWebSocket_Free(server);
}
