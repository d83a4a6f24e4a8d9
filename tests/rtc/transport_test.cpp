#include "rtc/transport.h"

#include "pki_fixture.h"
#include "rtc/bio.h"
#include "rtc/cert.h"
#include "rtc/tcp.h"
#include "rtc/tls.h"
#include "rtc/websocket.h"
#include "support/log_capture.h"
#include "utils/event.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kWaitMs = 30000; // generous bound of every wait; never a measured duration

// A listener on 127.0.0.1 with a port of the system's choice.
class Listener {
public:
    Listener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
    }
    ~Listener()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int Port() const { return port_; }
    int Connect() const
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port_));
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    int Accept() const { return accept(fd_, nullptr, nullptr); }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Attaches a connected socket to the transport's Tcp layer.
bool Attach(KytTransport* transport, int fd)
{
    KytBio* tcp = KytTransport_GetBio(transport, KYT_BIO_TYPE_TCP);
    return tcp && KytBio_Call(tcp, KYT_BIO_CTRL_SET_SOCKET, reinterpret_cast<void*>(static_cast<intptr_t>(fd)), 0) == 0;
}

// A plain TCP transport over one end of a loopback connection; the other end stays a raw socket.
struct TcpPair {
    Listener listener;
    KytTransport* transport = nullptr;
    int peer = -1;

    TcpPair()
    {
        transport = KytTransport_New(0);
        int fd = listener.Connect();
        peer = listener.Accept();
        if (!transport || fd < 0 || peer < 0 || !Attach(transport, fd)) {
            if (fd >= 0)
                close(fd);
            KytTransport_Free(transport);
            transport = nullptr;
        }
    }
    ~TcpPair()
    {
        KytTransport_Free(transport);
        if (peer >= 0)
            close(peer);
    }
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;
};

bool SendRaw(int fd, const void* data, size_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool RecvRaw(int fd, void* data, size_t size)
{
    auto* bytes = static_cast<uint8_t*>(data);
    while (size > 0) {
        ssize_t n = recv(fd, bytes, size, 0);
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 11));
    return bytes;
}

struct CloseCounter {
    std::atomic<int> calls{0};
};

void CountClose(void* user)
{
    ++static_cast<CloseCounter*>(user)->calls;
}

struct PeerCheck {
    int calls = 0;
    std::vector<uint8_t> der;
};

int AcceptPeer(void* user, KytCert* peer, const char*, const char*, uint32_t*, void*)
{
    auto* check = static_cast<PeerCheck*>(user);
    ++check->calls;
    const uint8_t* der = nullptr;
    size_t length = peer ? KytCert_GetRawData(peer, &der) : 0;
    check->der.assign(der, der + length);
    return peer ? 1 : -1;
}

std::vector<uint8_t> DerOf(const KytCert* cert)
{
    const uint8_t* der = nullptr;
    size_t length = cert ? KytCert_GetRawData(cert, &der) : 0;
    return std::vector<uint8_t>(der, der + length);
}

// Sends a message over one transport and checks that the other receives it whole.
void ExpectDelivered(KytTransport* from, KytTransport* to, const std::vector<uint8_t>& message)
{
    ASSERT_EQ(KytTransport_Send(from, message.data(), static_cast<uint32_t>(message.size())),
              static_cast<int>(message.size()));
    ASSERT_EQ(KytTransport_WaitData(to, message.size(), kWaitMs), 1);
    const uint8_t* view = KytTransport_ViewData(to, message.size());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::memcmp(view, message.data(), message.size()), 0);
    EXPECT_EQ(KytTransport_SeekData(to, message.size()), 1);
}

// Building by flags.

TEST(TransportBuild, ChainsByFlags)
{
    struct Case {
        uint32_t flags;
        bool tcp, tls, websocket;
    };
    const Case cases[] = {
        {0, true, false, false},
        {KYT_TRANSPORT_FLAG_TLS, true, true, false},
        {KYT_TRANSPORT_FLAG_WEBSOCKET, false, false, true},
        {KYT_TRANSPORT_FLAG_WEBSOCKET | KYT_TRANSPORT_FLAG_TLS, false, false, true},
        {KYT_TRANSPORT_FLAG_CHAIN, false, false, false},
        {KYT_TRANSPORT_FLAG_NO_SOCKET | KYT_TRANSPORT_FLAG_TLS, true, true, false},
    };
    for (const Case& c : cases) {
        KytTransport* t = KytTransport_New(c.flags);
        ASSERT_NE(t, nullptr) << c.flags;
        KytBio* tcp = KytTransport_GetBio(t, KYT_BIO_TYPE_TCP);
        KytBio* tls = KytTransport_GetBio(t, KYT_BIO_TYPE_TLS);
        EXPECT_EQ(tcp != nullptr, c.tcp) << c.flags;
        EXPECT_EQ(tls != nullptr, c.tls) << c.flags;
        EXPECT_EQ(KytTransport_GetBio(t, KYT_BIO_TYPE_WEBSOCKET) != nullptr, c.websocket) << c.flags;
        if (tls) {
            EXPECT_EQ(KytBio_GetNext(tls), tcp) << "Tls runs over Tcp";
        }
        EXPECT_FALSE(KytBio_IsOwner(tcp)) << "the transport owns the objects, not the layers";
        EXPECT_FALSE(KytBio_IsOwner(tls));
        // The chain's handles and the receive buffer's event.
        EXPECT_GE(KytTransport_GetEventHandles(t, nullptr), 1);
        KytTransport_Free(t);
    }
    kyt_test::LogCapture log;
    EXPECT_EQ(KytTransport_New(KYT_TRANSPORT_FLAG_NO_SOCKET), nullptr);
    EXPECT_EQ(KytTransport_Create(KYT_TRANSPORT_FLAG_NO_SOCKET), nullptr);
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "KytTransport_Init failure"), 2);
    KytTransport_Free(nullptr);
}

TEST(TransportBuild, CallbackNames)
{
    KytTransport* t = KytTransport_New(0);
    ASSERT_NE(t, nullptr);
    CloseCounter counter;
    EXPECT_TRUE(KytTransport_RegisterCallback(t, KYT_TRANSPORT_CALLBACK_CLOSE, CountClose, &counter));
    EXPECT_TRUE(KytTransport_RegisterCallback(t, KYT_TLS_CALLBACK_VERIFY, AcceptPeer, nullptr));
    EXPECT_FALSE(KytTransport_RegisterCallback(t, "OnOpen", CountClose, &counter));
    EXPECT_FALSE(KytTransport_RegisterCallback(t, nullptr, CountClose, &counter));
    EXPECT_EQ(KytTransport_Disconnect(t), 1);
    EXPECT_EQ(KytTransport_Disconnect(t), 1);
    EXPECT_EQ(counter.calls, 1) << "a second Disconnect does not notify again";
    KytTransport_Free(t);
    EXPECT_EQ(counter.calls, 1) << "Free after Disconnect does not notify again";
    EXPECT_EQ(KytTransport_Disconnect(nullptr), 0);
    EXPECT_EQ(KytTransport_GetCert(nullptr), nullptr);
    EXPECT_EQ(KytTransport_WaitData(nullptr, 4, 0), -1);
    EXPECT_EQ(KytTransport_Send(nullptr, "x", 1), -1);
}

// Received data: wait, view, seek, find a marker and copy out.

TEST(TransportData, MessageArrivingAFewBytesAtATime)
{
    TcpPair pair;
    ASSERT_NE(pair.transport, nullptr);
    KytTransport* t = pair.transport;
    EXPECT_EQ(KytTransport_WaitData(t, 4, 0), 0) << "an idle connection polls to a time-out";
    EXPECT_EQ(KytTransport_ViewData(t, 1), nullptr);
    EXPECT_EQ(KytTransport_FindMarker(t, "\r\n", 2), -1);

    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::vector<uint8_t> body = Pattern(3000, 0x31);
    std::vector<uint8_t> message(head.begin(), head.end());
    message.insert(message.end(), body.begin(), body.end());
    std::thread writer([&] {
        for (size_t offset = 0; offset < message.size(); offset += 3) {
            size_t n = std::min<size_t>(3, message.size() - offset);
            if (!SendRaw(pair.peer, message.data() + offset, n))
                return;
            if (offset < 90) // the head trickles in; the body follows in larger writes
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_EQ(KytTransport_WaitData(t, head.size(), kWaitMs), 1);
    EXPECT_EQ(KytTransport_FindMarker(t, "\r\n\r\n", 4), static_cast<int64_t>(head.size() - 4));
    EXPECT_EQ(KytTransport_FindMarker(t, "GET", 3), 0) << "a marker at the first byte is found at 0";
    EXPECT_EQ(KytTransport_FindMarker(t, "\r\n\r\nZ", 0), -1);
    ASSERT_EQ(KytTransport_WaitData(t, message.size(), kWaitMs), 1);
    writer.join();
    const uint8_t* view = KytTransport_ViewData(t, message.size());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::memcmp(view, message.data(), message.size()), 0);
    EXPECT_EQ(KytTransport_ViewData(t, message.size() + 1), nullptr);
    EXPECT_EQ(KytTransport_SeekData(t, message.size() + 1), 0) << "nothing is consumed beyond the buffered bytes";
    EXPECT_EQ(KytTransport_SeekData(t, head.size()), 1);
    EXPECT_EQ(KytTransport_FindMarker(t, "\r\n\r\n", 4), -1) << "the consumed head is gone";
    std::vector<uint8_t> copy(body.size() + 10);
    EXPECT_EQ(KytTransport_Recv(t, copy.data(), 10), 10);
    EXPECT_EQ(KytTransport_Recv(t, copy.data() + 10, static_cast<uint32_t>(copy.size() - 10)),
              static_cast<int>(body.size() - 10));
    copy.resize(body.size());
    EXPECT_EQ(copy, body);
    EXPECT_EQ(KytTransport_Recv(t, copy.data(), 0), 0);
    EXPECT_EQ(KytTransport_WaitData(t, 1, 0), 0) << "everything was consumed";
}

// A message that starts near the end of the ring and is longer than the room left there must still be received
// whole: waiting for it makes contiguous room instead of failing once the ring's second region meets the first.
TEST(TransportData, LongMessageStartingNearTheEndOfTheRing)
{
    TcpPair pair;
    ASSERT_NE(pair.transport, nullptr);
    KytTransport* t = pair.transport;
    const size_t first = 5u << 20;
    const std::vector<uint8_t> second = Pattern(6u << 20, 0x5A);
    const size_t early = 10; // bytes of the second message that arrive with the first
    kyt_event go = kyt_event_create(true, false);
    std::thread writer([&] {
        std::vector<uint8_t> filler(first, 0xEE);
        filler.insert(filler.end(), second.begin(), second.begin() + early);
        if (!SendRaw(pair.peer, filler.data(), filler.size()))
            return;
        if (kyt_wait_single(go, kWaitMs) == KYT_WAIT_OBJECT_0)
            SendRaw(pair.peer, second.data() + early, second.size() - early);
    });
    ASSERT_EQ(KytTransport_WaitData(t, first + early, kWaitMs), 1);
    EXPECT_EQ(KytTransport_SeekData(t, first), 1);
    kyt_event_set(go);
    EXPECT_EQ(KytTransport_WaitData(t, second.size(), kWaitMs), 1);
    const uint8_t* view = KytTransport_ViewData(t, second.size());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::memcmp(view, second.data(), second.size()), 0);
    writer.join();
    kyt_event_close(go);
}

// A message larger than the usual storage grows it; once the message is read, the storage goes back to the usual
// size with what followed the message kept, so one large message does not hold its memory for the connection's rest.
TEST(TransportData, StorageShrinksBackAfterALargeMessage)
{
    TcpPair pair;
    ASSERT_NE(pair.transport, nullptr);
    KytTransport* t = pair.transport;
    const size_t usual = KytTransport_GetReceiveCapacity(t);
    ASSERT_GE(usual, KYT_TRANSPORT_RECEIVE_BUFFER_SIZE);
    const std::vector<uint8_t> large = Pattern(KYT_TRANSPORT_RECEIVE_BUFFER_SIZE + (2u << 20), 0x33);
    const std::vector<uint8_t> next = Pattern(1000, 0x44);
    std::thread writer([&] {
        if (SendRaw(pair.peer, large.data(), large.size()))
            SendRaw(pair.peer, next.data(), next.size());
    });
    ASSERT_EQ(KytTransport_WaitData(t, large.size(), kWaitMs), 1);
    EXPECT_GT(KytTransport_GetReceiveCapacity(t), usual);
    const uint8_t* view = KytTransport_ViewData(t, large.size());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::memcmp(view, large.data(), large.size()), 0);
    writer.join();
    EXPECT_EQ(KytTransport_SeekData(t, large.size()), 1);
    EXPECT_EQ(KytTransport_GetReceiveCapacity(t), usual);
    ASSERT_EQ(KytTransport_WaitData(t, next.size(), kWaitMs), 1);
    view = KytTransport_ViewData(t, next.size());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::memcmp(view, next.data(), next.size()), 0);
    // Small messages leave the usual storage alone.
    EXPECT_EQ(KytTransport_SeekData(t, next.size()), 1);
    EXPECT_EQ(KytTransport_GetReceiveCapacity(t), usual);
}

// The receive cap: the largest legitimate message is waited for; anything beyond it (also a count that a 32-bit
// parameter would have cut down to a few bytes) is refused, logged and closes the connection once.
TEST(TransportData, ReceiveCap)
{
    struct Case {
        size_t count;
        int result;
        bool closes;
    };
    const Case cases[] = {
        {KYT_TRANSPORT_MAX_RECEIVE_SIZE, 0, false},
        {KYT_TRANSPORT_MAX_RECEIVE_SIZE + 1, -1, true},
        {(size_t{1} << 32) + 4, -1, true},
        {SIZE_MAX, -1, true},
    };
    static_assert(0x1000000 + 6 < KYT_TRANSPORT_MAX_RECEIVE_SIZE, "the largest session message fits");
    for (const Case& c : cases) {
        // Before the pair: freeing the transport at the end of the round closes it and counts once more.
        CloseCounter counter;
        TcpPair pair;
        ASSERT_NE(pair.transport, nullptr);
        KytTransport_RegisterCallback(pair.transport, KYT_TRANSPORT_CALLBACK_CLOSE, CountClose, &counter);
        // The peer announces the length and sends a few bytes of the body.
        ASSERT_TRUE(SendRaw(pair.peer, "\xFF\xFF\xFF\xFF body", 9));
        kyt_test::LogCapture log;
        EXPECT_EQ(KytTransport_WaitData(pair.transport, c.count, 0), c.result) << c.count;
        EXPECT_EQ(log.Count(KYT_LOG_ERROR, "beyond the receive limit"), c.closes ? 1 : 0) << c.count;
        EXPECT_EQ(counter.calls, c.closes ? 1 : 0) << c.count;
        uint8_t byte = 0;
        if (c.closes) {
            EXPECT_EQ(recv(pair.peer, &byte, 1, 0), 0) << "the peer sees the connection closed";
            EXPECT_EQ(KytTransport_Send(pair.transport, "x", 1), -1);
            EXPECT_EQ(KytTransport_WaitData(pair.transport, 100, 0), -1);
        } else {
            EXPECT_EQ(KytTransport_Send(pair.transport, "x", 1), 1) << "the connection stays usable";
            EXPECT_EQ(recv(pair.peer, &byte, 1, 0), 1);
            EXPECT_EQ(KytTransport_WaitData(pair.transport, 9, 0), 1);
        }
    }
}

// The "KytTransport" layer serves a transport as the next layer of another chain.
TEST(TransportLayer, ReadsTheReceiveBufferAndWritesThroughTheHead)
{
    TcpPair pair;
    ASSERT_NE(pair.transport, nullptr);
    KytBio* layer = KytBio_New(&KytTransportBio_Def);
    ASSERT_NE(layer, nullptr);
    KytBio_SetContext(layer, pair.transport);
    EXPECT_EQ(KytBio_Init(layer, 0), 1);
    EXPECT_EQ(KytBio_GetType(layer), KYT_BIO_TYPE_TRANSPORT);
    EXPECT_STREQ(KytBio_GetName(layer), "KytTransport");
    EXPECT_EQ(KytBio_Call(layer, KYT_BIO_CTRL_GET_BIP_BUFFER, nullptr, 0), -1);

    KytBioReactor reactor;
    KytBioReactor_Init(&reactor);
    KytBio_Event(layer, &reactor, KYT_BIO_EVENT_DEFAULT);
    EXPECT_EQ(static_cast<int>(reactor.count), KytTransport_GetEventHandles(pair.transport, nullptr))
        << "the receive buffer's event and the chain's";

    ASSERT_TRUE(SendRaw(pair.peer, "abcdef", 6));
    ASSERT_EQ(KytTransport_WaitData(pair.transport, 6, kWaitMs), 1);
    char text[8] = {};
    EXPECT_EQ(KytBio_Read(layer, text, 0, 0), 0);
    EXPECT_EQ(KytBio_Read(layer, text, 4, 0), 4);
    EXPECT_EQ(KytBio_Read(layer, text + 4, 4, 0), 2);
    EXPECT_STREQ(text, "abcdef");
    EXPECT_EQ(KytBio_Write(layer, "xyz", 3, 0), 3);
    char echo[3] = {};
    ASSERT_TRUE(RecvRaw(pair.peer, echo, 3));
    EXPECT_EQ(std::memcmp(echo, "xyz", 3), 0);
    EXPECT_EQ(KytBio_Close(layer, 0), 1);
    EXPECT_EQ(KytTransport_Send(pair.transport, "q", 1), 1) << "closing the layer leaves the transport open";
    KytBio_Free(layer);

    KytBio* empty = KytBio_New(&KytTransportBio_Def);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(KytBio_Read(empty, text, 4, 0), -1) << "without context";
    EXPECT_EQ(KytBio_Write(empty, "x", 1, 0), -1);
    KytBio_Free(empty);
}

// Disconnect and the send lock.

TEST(TransportDisconnect, ManyThreadsAtOnceNotifyOnce)
{
    CloseCounter counter; // outlives the pair, whose end may count a close
    TcpPair pair;
    ASSERT_NE(pair.transport, nullptr);
    KytTransport_RegisterCallback(pair.transport, KYT_TRANSPORT_CALLBACK_CLOSE, CountClose, &counter);
    kyt_event start = kyt_event_create(true, false);
    std::vector<std::thread> threads;
    std::atomic<int> results{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            kyt_wait_single(start, kWaitMs);
            results += KytTransport_Disconnect(pair.transport);
        });
    kyt_event_set(start);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(results, 8);
    EXPECT_EQ(counter.calls, 1);
    kyt_event_close(start);
}

// The reader waits for data and the writer is stuck on a full connection when the peer goes away: both fail at
// the same moment and both disconnect; the close is notified once.
TEST(TransportDisconnect, ReaderAndWriterFailingTogether)
{
    CloseCounter counter; // outlives the pair, whose end may count a close
    TcpPair pair;
    ASSERT_NE(pair.transport, nullptr);
    KytTransport_RegisterCallback(pair.transport, KYT_TRANSPORT_CALLBACK_CLOSE, CountClose, &counter);
    kyt_event writing = kyt_event_create(true, false);
    int readResult = 0, writeResult = 0;
    std::thread reader([&] {
        readResult = KytTransport_WaitData(pair.transport, 100, KYT_INFINITE);
        KytTransport_Disconnect(pair.transport);
    });
    std::thread writer([&] {
        const std::vector<uint8_t> chunk(1 << 20, 0x42);
        kyt_event_set(writing);
        for (int i = 0; i < 1000 && writeResult >= 0; ++i)
            writeResult = KytTransport_Send(pair.transport, chunk.data(), static_cast<uint32_t>(chunk.size()));
        KytTransport_Disconnect(pair.transport);
    });
    ASSERT_EQ(kyt_wait_single(writing, kWaitMs), KYT_WAIT_OBJECT_0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // lets the writer fill the connection
    // Unread bytes make the close a reset: the writer fails as well as the reader.
    close(pair.peer);
    pair.peer = -1;
    reader.join();
    writer.join();
    EXPECT_EQ(readResult, -1);
    EXPECT_EQ(writeResult, -1);
    EXPECT_EQ(counter.calls, 1);
    kyt_event_close(writing);
}

// A Disconnect from another thread wakes a reader that waits without a time-out.
TEST(TransportDisconnect, WakesABlockedReader)
{
    TcpPair pair;
    ASSERT_NE(pair.transport, nullptr);
    kyt_event done = kyt_event_create(true, false);
    kyt_event waiting = kyt_event_create(true, false);
    int result = 0;
    std::thread reader([&] {
        kyt_event_set(waiting);
        result = KytTransport_WaitData(pair.transport, 4, KYT_INFINITE);
        kyt_event_set(done);
    });
    ASSERT_EQ(kyt_wait_single(waiting, kWaitMs), KYT_WAIT_OBJECT_0);
    EXPECT_EQ(KytTransport_Disconnect(pair.transport), 1);
    EXPECT_EQ(kyt_wait_single(done, kWaitMs), KYT_WAIT_OBJECT_0);
    if (kyt_wait_single(done, 0) != KYT_WAIT_OBJECT_0)
        shutdown(pair.peer, SHUT_RDWR); // a broken build must not hang the suite
    reader.join();
    EXPECT_EQ(result, -1);
    kyt_event_close(done);
    kyt_event_close(waiting);
}

// Two threads send large messages at once: each message arrives whole, never interleaved with the other's.
TEST(TransportDisconnect, SendsPassOneLock)
{
    TcpPair pair;
    ASSERT_NE(pair.transport, nullptr);
    constexpr size_t kMessage = 3 << 20; // beyond the socket buffers: every message takes several sends
    constexpr int kCount = 4;
    std::vector<uint8_t> received(2 * kCount * kMessage);
    std::thread peer([&] { RecvRaw(pair.peer, received.data(), received.size()); });
    std::vector<std::thread> senders;
    std::atomic<int> failures{0};
    for (uint8_t id = 1; id <= 2; ++id)
        senders.emplace_back([&, id] {
            const std::vector<uint8_t> message(kMessage, id);
            for (int i = 0; i < kCount; ++i)
                if (KytTransport_Send(pair.transport, message.data(), kMessage) != static_cast<int>(kMessage))
                    ++failures;
        });
    for (std::thread& sender : senders)
        sender.join();
    peer.join();
    EXPECT_EQ(failures, 0);
    int counts[3] = {};
    for (size_t offset = 0; offset < received.size(); offset += kMessage) {
        const uint8_t id = received[offset];
        ASSERT_TRUE(id == 1 || id == 2) << offset;
        ++counts[id];
        for (size_t i = 1; i < kMessage; ++i)
            ASSERT_EQ(received[offset + i], id) << "message at " << offset << " interleaved at " << i;
    }
    EXPECT_EQ(counts[1], kCount);
    EXPECT_EQ(counts[2], kCount);
}

// The bytes not yet on the network: what the socket holds unsent while the peer reads nothing, and a Send still
// running; the drain wait ends when the peer has read, on its cancel event, or with a failure after a close.
TEST(TransportPending, CountsUnsentBytesUntilThePeerReads)
{
    TcpPair pair;
    ASSERT_NE(pair.transport, nullptr);
    KytTransport* t = pair.transport;
    EXPECT_EQ(KytTransport_GetPendingBytes(nullptr), 0u);
    EXPECT_EQ(KytTransport_WaitDrained(nullptr, 0, 0, nullptr), -1);
    EXPECT_EQ(KytTransport_SetLowWater(nullptr, 1), -1);
    EXPECT_EQ(KytTransport_GetPendingBytes(t), 0u);
    EXPECT_EQ(KytTransport_WaitDrained(t, 0, 0, nullptr), 1);

    // More than the peer's receive buffer takes before its first read, less than the own send buffer holds: the
    // Send returns and the rest waits in the socket.
    constexpr size_t kSmall = 256 * 1024;
    const std::vector<uint8_t> small = Pattern(kSmall, 1);
    ASSERT_EQ(KytTransport_Send(t, small.data(), kSmall), static_cast<int>(kSmall));
    const size_t unsent = KytTransport_GetPendingBytes(t);
    EXPECT_GT(unsent, 0u);
    EXPECT_LE(unsent, kSmall);
    EXPECT_EQ(KytTransport_WaitDrained(t, 0, 20, nullptr), 0) << "nobody reads: the wait runs out";
    std::vector<uint8_t> got(kSmall);
    std::thread reader([&] { EXPECT_TRUE(RecvRaw(pair.peer, got.data(), got.size())); });
    EXPECT_EQ(KytTransport_WaitDrained(t, 0, kWaitMs, nullptr), 1);
    reader.join();
    EXPECT_EQ(got, small);
    EXPECT_EQ(KytTransport_GetPendingBytes(t), 0u);

    // With the low-water mark a large Send blocks in the socket; its bytes count from the start.
    constexpr uint32_t kMark = 64 * 1024;
    ASSERT_EQ(KytTransport_SetLowWater(t, kMark), 1);
    constexpr size_t kLarge = 4 << 20;
    const std::vector<uint8_t> large = Pattern(kLarge, 2);
    int sent = 0;
    std::thread writer([&] { sent = KytTransport_Send(t, large.data(), kLarge); });
    bool counted = false;
    for (int i = 0; i < 3000 && !counted; ++i) {
        counted = KytTransport_GetPendingBytes(t) >= kLarge;
        if (!counted)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(counted) << "a running Send counts all its bytes";
    kyt_event cancel = kyt_event_create(true, true);
    EXPECT_EQ(KytTransport_WaitDrained(t, kMark, kWaitMs, cancel), 0) << "the cancel event ends the wait";
    kyt_event_close(cancel);
    got.assign(kLarge, 0);
    std::thread drainer([&] { EXPECT_TRUE(RecvRaw(pair.peer, got.data(), got.size())); });
    writer.join();
    EXPECT_EQ(sent, static_cast<int>(kLarge));
    EXPECT_EQ(KytTransport_WaitDrained(t, kMark, kWaitMs, nullptr), 1);
    drainer.join();
    EXPECT_EQ(got, large);

    KytTransport_Disconnect(t);
    EXPECT_EQ(KytTransport_GetPendingBytes(t), 0u);
    EXPECT_EQ(KytTransport_WaitDrained(t, 0, kWaitMs, nullptr), -1);
    EXPECT_EQ(KytTransport_SetLowWater(t, kMark), -1);
}

// TLS and WebSocket chains.

class TransportTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { identity_ = kyt_test::MakeIdentity(); }
    static void TearDownTestSuite()
    {
        KytCert_Free(identity_);
        identity_ = nullptr;
    }
    static KytCert* identity_;
};

KytCert* TransportTls::identity_ = nullptr;

// The client builds Tls over Tcp by flag; the server adopts a chain built the way the acceptor builds one (the
// Tcp layer owns its object, the Tls layer does not), and Free releases both layers and both objects.
TEST_F(TransportTls, RoundTripWithAdoptedServerChain)
{
    ASSERT_NE(identity_, nullptr);
    Listener listener;
    int clientFd = listener.Connect();
    int serverFd = listener.Accept();
    ASSERT_GE(clientFd, 0);
    ASSERT_GE(serverFd, 0);

    KytTransport* server = KytTransport_New(KYT_TRANSPORT_FLAG_CHAIN);
    ASSERT_NE(server, nullptr);
    KytTcp* tcp = KytTcp_New();
    KytBio* tcpLayer = KytBio_New(&KytTcpBio_Def);
    KytTls* tls = KytTls_New();
    KytBio* tlsLayer = KytBio_New(&KytTlsBio_Def);
    ASSERT_TRUE(tcp && tcpLayer && tls && tlsLayer);
    KytBio_SetContext(tcpLayer, tcp);
    KytBio_Init(tcpLayer, KYT_BIO_FLAG_OWNER);
    KytBio_SetContext(tlsLayer, tls);
    KytBio_Init(tlsLayer, 0);
    KytBio_SetNext(tlsLayer, tcpLayer);
    KytBio_Call(tcpLayer, KYT_BIO_CTRL_SET_SOCKET, reinterpret_cast<void*>(static_cast<intptr_t>(serverFd)), 0);
    EXPECT_EQ(KytTransport_BioAccept(server, tlsLayer), 1);
    EXPECT_EQ(KytTransport_GetBio(server, KYT_BIO_TYPE_TCP), tcpLayer);
    EXPECT_EQ(KytTransport_SetCert(server, KytCert_Clone(identity_)), 1);

    KytTransport* client = KytTransport_New(KYT_TRANSPORT_FLAG_TLS);
    ASSERT_NE(client, nullptr);
    PeerCheck check;
    ASSERT_TRUE(KytTransport_RegisterCallback(client, KYT_TLS_CALLBACK_VERIFY, AcceptPeer, &check));
    ASSERT_TRUE(Attach(client, clientFd));

    int accepted = 0;
    std::thread accepting([&] { accepted = KytTransport_TlsAccept(server, kWaitMs, nullptr); });
    EXPECT_EQ(KytTransport_TlsConnect(client, kWaitMs, nullptr), 1);
    accepting.join();
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(check.calls, 1) << "the self-signed peer went to the registered check";
    EXPECT_EQ(check.der, DerOf(identity_));

    ExpectDelivered(client, server, Pattern(70000, 3));
    ExpectDelivered(server, client, Pattern(1000, 9));
    // The adopted chain's socket lies under its TLS layer: the low-water mark and the pending count reach it.
    EXPECT_EQ(KytTransport_SetLowWater(server, 65536), 1);
    EXPECT_EQ(KytTransport_WaitDrained(server, 0, kWaitMs, nullptr), 1);
    EXPECT_EQ(KytTransport_GetPendingBytes(server), 0u);

    KytCert* peer = KytTransport_GetCert(client);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(DerOf(peer), DerOf(identity_));
    KytCert_Free(peer);
    EXPECT_EQ(KytTransport_GetCert(server), nullptr) << "the client sent no certificate";

    KytTransport_Free(client);
    KytTransport_Free(server);
}

TEST(TransportTlsStep, UnexpectedHeadType)
{
    KytTransport* t = KytTransport_New(KYT_TRANSPORT_FLAG_CHAIN);
    ASSERT_NE(t, nullptr);
    KytTcp* tcp = KytTcp_New();
    KytBio* layer = KytBio_New(&KytTcpBio_Def);
    ASSERT_TRUE(tcp && layer);
    KytBio_SetContext(layer, tcp);
    KytBio_Init(layer, 0); // not owning: Free frees the object
    KytTransport_BioAccept(t, layer);
    kyt_test::LogCapture log;
    EXPECT_EQ(KytTransport_TlsConnect(t, 1000, nullptr), -1);
    EXPECT_EQ(KytTransport_TlsAccept(t, 0, nullptr), -1);
    EXPECT_EQ(log.Count(KYT_LOG_ERROR, "Unexpected BIO type! 1 (TlsConnect)"), 1);
    EXPECT_EQ(log.Count(KYT_LOG_ERROR, "Unexpected BIO type! 1 (TlsAccept)"), 1);
    KytTransport_Free(t);

    KytTransport* plain = KytTransport_New(0);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(KytTransport_TlsConnect(plain, 1000, nullptr), 1) << "no TLS to run";
    EXPECT_EQ(KytTransport_TlsAccept(plain, 1000, nullptr), 1);
    KytTransport_Free(plain);
}

TEST(TransportWebSocket, RoundTripOverTcp)
{
    Listener listener;
    const std::string url = "ws://127.0.0.1:" + std::to_string(listener.Port()) + "/session";
    KytTransport* server = KytTransport_New(KYT_TRANSPORT_FLAG_WEBSOCKET);
    KytTransport* client = KytTransport_New(KYT_TRANSPORT_FLAG_WEBSOCKET);
    ASSERT_NE(server, nullptr);
    ASSERT_NE(client, nullptr);
    auto* serverWs = static_cast<KytWebSocket*>(KytBio_GetContext(KytTransport_GetBio(server, KYT_BIO_TYPE_WEBSOCKET)));
    auto* clientWs = static_cast<KytWebSocket*>(KytBio_GetContext(KytTransport_GetBio(client, KYT_BIO_TYPE_WEBSOCKET)));
    ASSERT_NE(serverWs, nullptr);
    ASSERT_NE(clientWs, nullptr);
    int accepted = 0;
    std::thread accepting([&] {
        int fd = listener.Accept();
        accepted = fd >= 0 ? KytWebSocket_Accept(serverWs, fd, url.c_str()) : -1;
    });
    EXPECT_EQ(KytWebSocket_Open(clientWs, url.c_str(), kWaitMs, nullptr), 1);
    accepting.join();
    ASSERT_EQ(accepted, 1);
    EXPECT_EQ(KytTransport_TlsConnect(client, kWaitMs, nullptr), 1) << "a plain ws URL runs no TLS";

    ExpectDelivered(client, server, Pattern(150000, 4)); // more than one frame
    ExpectDelivered(server, client, Pattern(20, 8));
    // The WebSocket head answers for its own chain's socket: the low-water mark reaches it, and once the peer has
    // read everything nothing is pending.
    EXPECT_EQ(KytTransport_SetLowWater(client, 65536), 1);
    EXPECT_EQ(KytTransport_WaitDrained(client, 0, kWaitMs, nullptr), 1);
    EXPECT_EQ(KytTransport_GetPendingBytes(client), 0u);
    EXPECT_EQ(KytTransport_GetCert(client), nullptr) << "a WebSocket head reports no peer certificate";

    CloseCounter counter;
    KytTransport_RegisterCallback(server, KYT_TRANSPORT_CALLBACK_CLOSE, CountClose, &counter);
    KytTransport_Disconnect(client);
    EXPECT_EQ(KytTransport_WaitData(server, 1, kWaitMs), -1) << "the server end sees the connection end";
    KytTransport_Disconnect(server);
    EXPECT_EQ(counter.calls, 1);
    KytTransport_Free(client);
    KytTransport_Free(server);
}

// A Disconnect from another thread wakes a WebSocket writer stuck on a connection whose peer reads nothing: the
// socket under the WebSocket object's own chain is shut down, so the send fails instead of holding the send lock.
TEST(TransportWebSocket, DisconnectWakesABlockedWriter)
{
    Listener listener;
    const std::string url = "ws://127.0.0.1:" + std::to_string(listener.Port()) + "/session";
    KytTransport* server = KytTransport_New(KYT_TRANSPORT_FLAG_WEBSOCKET);
    KytTransport* client = KytTransport_New(KYT_TRANSPORT_FLAG_WEBSOCKET);
    ASSERT_NE(server, nullptr);
    ASSERT_NE(client, nullptr);
    auto* serverWs = static_cast<KytWebSocket*>(KytBio_GetContext(KytTransport_GetBio(server, KYT_BIO_TYPE_WEBSOCKET)));
    auto* clientWs = static_cast<KytWebSocket*>(KytBio_GetContext(KytTransport_GetBio(client, KYT_BIO_TYPE_WEBSOCKET)));
    int accepted = 0;
    std::thread accepting([&] {
        int fd = listener.Accept();
        accepted = fd >= 0 ? KytWebSocket_Accept(serverWs, fd, url.c_str()) : -1;
    });
    ASSERT_EQ(KytWebSocket_Open(clientWs, url.c_str(), kWaitMs, nullptr), 1);
    accepting.join();
    ASSERT_EQ(accepted, 1);

    kyt_event writing = kyt_event_create(true, false);
    kyt_event done = kyt_event_create(true, false);
    int writeResult = 0;
    std::thread writer([&] {
        const std::vector<uint8_t> chunk(1 << 20, 0x42);
        kyt_event_set(writing);
        for (int i = 0; i < 1000 && writeResult >= 0; ++i)
            writeResult = KytTransport_Send(client, chunk.data(), static_cast<uint32_t>(chunk.size()));
    });
    ASSERT_EQ(kyt_wait_single(writing, kWaitMs), KYT_WAIT_OBJECT_0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // lets the writer fill the connection
    std::thread disconnecting([&] {
        KytTransport_Disconnect(client);
        kyt_event_set(done);
    });
    EXPECT_EQ(kyt_wait_single(done, kWaitMs), KYT_WAIT_OBJECT_0) << "Disconnect waits for the blocked writer";
    if (kyt_wait_single(done, 0) != KYT_WAIT_OBJECT_0)
        KytTransport_Disconnect(server); // a broken build must not hang the suite: the peer's close fails the send
    disconnecting.join();
    writer.join();
    EXPECT_EQ(writeResult, -1);
    KytTransport_Free(client);
    KytTransport_Free(server);
    kyt_event_close(writing);
    kyt_event_close(done);
}

} // namespace
