/*
 * Checks the TCP functions, the Tcp layer and the socket utilities against real sockets,
 * connecting over 127.0.0.1. The helpers build on each other: Server binds a port the system
 * picks, Connect aims a socket at it, and Pair joins both into a client and an accepted socket for
 * the transfer and option tests. A descriptor belongs to the code that made it until a layer with
 * KYT_BIO_FLAG_OWNER takes it over. In the transfer calls 0 means nothing yet, and a negative
 * answer means failure or a closed peer. Environment variables, the descriptor limit and the
 * resolver targets are process-wide, so tests that change them undo it.
 */
#include "rtc/tcp.h"

#include "rtc/resolver.h"

#include "support/log_capture.h"
#include "utils/env.h"
#include "utils/log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kGenerous = 10000; // ms; waits that should succeed long before

// Takes the port in host byte order. Port 0 asks bind for a free port, which then has to be read
// back with getsockname.
sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A TCP socket bound to 127.0.0.1 on a port of the system's choice; listening with the backlog when it is >= 0.
struct Server {
    // A negative backlog skips listen, which leaves a port that is taken but refuses connections.
    // The || chain stops at the first failing call, so errno still belongs to that call when the
    // failure is printed.
    explicit Server(int backlog)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(0);
        socklen_t length = sizeof(address);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            (backlog >= 0 && listen(fd, backlog) != 0))
            ADD_FAILURE() << "server set-up: " << std::strerror(errno);
        // getsockname has replaced the 0 given to bind with the real port, so this must come after
        // it.
        port = ntohs(address.sin_port);
    }
    ~Server() { close(fd); }
    sockaddr_in Address() const { return Loopback(port); }
    int fd = -1;
    uint16_t port = 0;
};

KytSocket NewTcpSocket()
{
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// Passes on the answer of KytTcp_Connect: 1 when connected, 0 when cancelled, -1 when refused or
// timed out. The socket stays with the caller whatever the answer is.
int Connect(KytSocket s, const Server& server, uint32_t timeoutMs, kyt_event cancel = nullptr)
{
    sockaddr_in address = server.Address();
    return KytTcp_Connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address), timeoutMs, cancel);
}

// F_GETFD fails with EBADF on a closed descriptor. Ask before anything new is opened, since the
// system hands out freed numbers again.
bool IsOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// The value starts at -1, so a failing getsockopt is recorded here and also misses the values the
// callers expect.
int IntOption(int fd, int level, int option)
{
    int value = -1;
    socklen_t length = sizeof(value);
    EXPECT_EQ(getsockopt(fd, level, option, &value, &length), 0);
    return value;
}

// A connected pair over a listener on 127.0.0.1.
struct Pair {
    // One thread is enough: the kernel completes the handshake for a listening socket by itself,
    // so Connect returns before KytTcp_Accept takes the queued connection.
    Pair() : server(4)
    {
        client = NewTcpSocket();
        EXPECT_EQ(Connect(client, server, kGenerous), 1);
        accepted = KytTcp_Accept(server.fd, nullptr, nullptr);
        EXPECT_GE(accepted, 0);
    }
    // A test that closes an end itself, or gives it to an owning layer, must store
    // KYT_INVALID_SOCKET in the member. Otherwise the number is closed a second time here and may
    // by then belong to another descriptor.
    ~Pair()
    {
        if (client >= 0)
            close(client);
        if (accepted >= 0)
            close(accepted);
    }
    // Initialised before the constructor body runs, so the listener exists by the time the client
    // connects.
    Server server;
    KytSocket client = KYT_INVALID_SOCKET;
    KytSocket accepted = KYT_INVALID_SOCKET;
};

// A Tcp layer that owns a KytTcp with the socket attached.
KytBio* TcpLayer(KytSocket socket)
{
    // The context is set before Init, and the socket is attached last, through the finished layer.
    // From then on closing the layer closes the socket, so the caller must give up its own copy of
    // the number.
    KytTcp* tcp = KytTcp_New();
    KytBio* bio = KytBio_New(&KytTcpBio_Def);
    if (!tcp || !bio)
        return nullptr;
    KytBio_SetContext(bio, tcp);
    EXPECT_EQ(KytBio_Init(bio, KYT_BIO_FLAG_OWNER), 1);
    // The descriptor travels as the pointer value itself, not as the address of a variable; the
    // step through intptr_t widens the int to pointer size.
    EXPECT_EQ(KytBio_Call(bio, KYT_BIO_CTRL_SET_SOCKET, reinterpret_cast<void*>(static_cast<intptr_t>(socket)), 0), 0);
    EXPECT_EQ(KytTcp_GetBio(tcp), bio);
    return bio;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    // The string from KytEnv_GetString is freed here, so the old value is copied first. A null
    // result counts as "was not set" and is kept apart in had_, so that an empty old value comes
    // back as empty rather than unset.
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        char* old = KytEnv_GetString(name);
        had_ = old != nullptr;
        if (old)
            old_ = old;
        std::free(old);
        KytEnv_Set(name, value);
    }
    ~ScopedEnv() { KytEnv_Set(name_, had_ ? old_.c_str() : nullptr); }

private:
    // The pointer is kept, not the text, so the name must outlive the object; the tests pass
    // literals.
    const char* name_;
    bool had_ = false;
    std::string old_;
};

} // namespace

// A bound port without a listener answers with a reset, so the attempt fails at once instead of
// using up the ten seconds of kGenerous.
TEST(TcpConnect, RefusedPortFailsAndLogsTheWinsockName)
{
    kyt_test::LogCapture log;
    Server closed(-1); // bound but not listening: the connection is refused
    KytSocket s = NewTcpSocket();
    EXPECT_EQ(Connect(s, closed, kGenerous), -1);
    EXPECT_TRUE(IsOpen(s)); // left to the caller
    EXPECT_EQ(log.Count(KYT_LOG_DEBUG, "WSAECONNREFUSED"), 1);
    close(s);
    // An invalid socket fails with -1 even when no address is given.
    EXPECT_EQ(KytTcp_Connect(KYT_INVALID_SOCKET, nullptr, 0, 0, nullptr), -1);
}

TEST(TcpConnect, ConnectsAcceptsAndLeavesTheSocketBlocking)
{
    Server server(4);
    KytSocket s = NewTcpSocket();
    ASSERT_EQ(Connect(s, server, kGenerous), 1);
    // A blocking caller would otherwise get EAGAIN from its next receive, so the connect must not
    // leave O_NONBLOCK behind.
    EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(IntOption(s, IPPROTO_TCP, TCP_NODELAY), 1);
    sockaddr_storage peer{};
    // The length goes both ways: it must hold the size of the buffer on entry.
    socklen_t length = sizeof(peer);
    KytSocket accepted = KytTcp_Accept(server.fd, reinterpret_cast<sockaddr*>(&peer), &length);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(peer.ss_family, AF_INET);
    close(accepted);
    close(s);
}

TEST(TcpConnect, ListenerThatNeverAcceptsTimesOut)
{
    // With a backlog of 0 the queue takes one connection; later ones get no answer while nobody accepts.
    Server server(0);
    // Keeps the connected sockets open until the end; closing one early would change the state of
    // the queue that has to fill up.
    std::vector<KytSocket> sockets;
    bool timedOut = false;
    // How many connections the queue takes is not relied on. With one place, i = 0 connects, i = 1
    // waits 300 ms, gets -1 and ends the loop; eight tries are the limit.
    for (int i = 0; i < 8 && !timedOut; ++i) {
        KytSocket s = NewTcpSocket();
        sockets.push_back(s);
        int rc = Connect(s, server, 300);
        if (rc == 1)
            continue;
        EXPECT_EQ(rc, -1);
        // Still connecting: a second connect says so, where a failed one would start anew.
        sockaddr_in address = server.Address();
        EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), -1);
        // EALREADY comes from a non-blocking socket whose attempt is still under way, so the
        // time-out has neither aborted the attempt nor closed the socket.
        EXPECT_EQ(errno, EALREADY);
        timedOut = true;
    }
    EXPECT_TRUE(timedOut);
    for (KytSocket s : sockets)
        close(s);
}

// The filler takes the one place in the queue, so the second connect gets no answer and the event
// is what ends it, after about 50 ms of the 60 seconds allowed. The answer 0 sets this apart from
// the -1 of a time-out.
TEST(TcpConnect, CancelFromAnotherThreadAnswersZeroAndKeepsTheSocket)
{
    Server server(0);
    KytSocket filler = NewTcpSocket();
    ASSERT_EQ(Connect(filler, server, kGenerous), 1);
    kyt_event cancel = kyt_event_create(true, false);
    std::thread canceller([cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kyt_event_set(cancel);
    });
    KytSocket s = NewTcpSocket();
    EXPECT_EQ(Connect(s, server, 60000, cancel), 0);
    // The thread holds the event handle, so it has to be joined before the event is closed.
    canceller.join();
    EXPECT_TRUE(IsOpen(s));
    close(s);
    close(filler);
    kyt_event_close(cancel);
}

TEST(TcpConnect, ResolveConnectsToTheFirstIPv4Address)
{
    Server server(4);
    // A value that is no result, so the checks below prove that the function wrote the output.
    KytSocket s = 12345;
    ASSERT_EQ(KytTcp_ConnectResolve(&s, "127.0.0.1", server.port, kGenerous, nullptr), 1);
    ASSERT_GE(s, 0);
    KytSocket accepted = KytTcp_Accept(server.fd, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    close(accepted);
    close(s);

    // A name with IPv6 addresses only goes through the process resolver; its multicast queries are sent
    // to a loopback socket that never answers.
    ASSERT_NE(KytNameResolver_Get(), nullptr);
    // Bound so that the queries have a place to arrive; nothing reads it, so the resolver gets no
    // answer from there.
    int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sinkAddress = Loopback(0);
    socklen_t sinkLength = sizeof(sinkAddress);
    ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr*>(&sinkAddress), sizeof(sinkAddress)), 0);
    ASSERT_EQ(getsockname(sink, reinterpret_cast<sockaddr*>(&sinkAddress), &sinkLength), 0);
    ASSERT_TRUE(KytNameResolver_SetTarget(KYT_RESOLVE_MDNS, "127.0.0.1", ntohs(sinkAddress.sin_port)));
    ASSERT_TRUE(KytNameResolver_SetTarget(KYT_RESOLVE_LLMNR, "127.0.0.1", ntohs(sinkAddress.sin_port)));
    s = 12345;
    // The name resolves but yields no IPv4 address. That has its own code, -1001, while a refused
    // connection below answers -1.
    EXPECT_EQ(KytTcp_ConnectResolve(&s, "::1", server.port, kGenerous, nullptr), -1001);
    EXPECT_EQ(s, KYT_INVALID_SOCKET);
    // The targets are cleared while the reference from KytNameResolver_Get is still held, and
    // before the sink socket goes away.
    KytNameResolver_SetTarget(KYT_RESOLVE_MDNS, nullptr, 0);
    KytNameResolver_SetTarget(KYT_RESOLVE_LLMNR, nullptr, 0);
    KytNameResolver_Release();
    close(sink);
    Server closed(-1);
    EXPECT_EQ(KytTcp_ConnectResolve(&s, "127.0.0.1", closed.port, kGenerous, nullptr), -1);
    // After a failed connect the output is invalid, so the caller has nothing to close.
    EXPECT_EQ(s, KYT_INVALID_SOCKET);
    EXPECT_EQ(KytTcp_ConnectResolve(nullptr, "127.0.0.1", closed.port, kGenerous, nullptr), -1);
}

// Follows one connection through its life: idle, data waiting, drained, closed on one side, closed
// as seen by the other. The layers are driven through the KytBio calls alone, as a layer above
// them would do it.
TEST(TcpLayer, CarriesBytesBothWaysAndClosesItsSocket)
{
    Pair pair;
    KytBio* client = TcpLayer(pair.client);
    KytBio* server = TcpLayer(pair.accepted);
    ASSERT_TRUE(client && server);
    pair.client = pair.accepted = KYT_INVALID_SOCKET; // the layers own them now
    EXPECT_STREQ(KytBio_GetName(client), "Tcp");
    EXPECT_EQ(KytBio_GetType(client), KYT_BIO_TYPE_TCP);
    EXPECT_TRUE(KytBio_IsOwner(client));

    char buffer[16] = {};
    EXPECT_EQ(KytBio_Read(server, buffer, sizeof(buffer), 0), 0); // nothing yet
    EXPECT_EQ(KytBio_Wait(server, 0, KYT_BIO_EVENT_DEFAULT), KYT_WAIT_TIMEOUT);
    EXPECT_EQ(KytBio_Write(client, "ping", 4, 0), 4);
    ASSERT_EQ(KytBio_Wait(server, kGenerous, KYT_BIO_EVENT_DEFAULT), KYT_WAIT_OBJECT_0);
    // Peek leaves the bytes in place, so the read after it still gets all four.
    EXPECT_EQ(KytBio_Peek(server, buffer, 4, kGenerous), 4);
    EXPECT_EQ(KytBio_Read(server, buffer, sizeof(buffer), 0), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    EXPECT_EQ(KytBio_Wait(server, 0, KYT_BIO_EVENT_DEFAULT), KYT_WAIT_TIMEOUT); // re-armed

    // Fetched before Close, because afterwards the layer reports KYT_INVALID_SOCKET and the closed
    // descriptor could not be checked.
    KytSocket attached = KYT_INVALID_SOCKET;
    EXPECT_EQ(KytBio_Call(client, KYT_BIO_CTRL_GET_SOCKET, &attached, 0), 0);
    EXPECT_GE(attached, 0);
    // A code the layer does not know answers 0.
    EXPECT_EQ(KytBio_Call(client, 4242, nullptr, 0), 0);
    EXPECT_EQ(KytBio_Close(client, 0), 1);
    EXPECT_FALSE(IsOpen(attached));
    EXPECT_EQ(KytBio_Call(client, KYT_BIO_CTRL_GET_SOCKET, &attached, 0), 0);
    EXPECT_EQ(attached, KYT_INVALID_SOCKET);

    // The peer's close reaches the other end as a failed read.
    ASSERT_EQ(KytBio_Wait(server, kGenerous, KYT_BIO_EVENT_DEFAULT), KYT_WAIT_OBJECT_0);
    EXPECT_EQ(KytBio_Read(server, buffer, sizeof(buffer), 0), -1);
    // Close ends the connection but leaves the layer usable for calls, so the closed client still
    // has to be freed.
    KytBio_ChainFree(client);
    KytBio_ChainFree(server);
}

TEST(TcpLayer, AuxiliaryEventIsReportedForMaskBitTwo)
{
    KytTcp* tcp = KytTcp_New();
    KytBio* bio = KytBio_New(&KytTcpBio_Def);
    ASSERT_TRUE(tcp && bio);
    KytBio_SetContext(bio, tcp);
    ASSERT_EQ(KytBio_Init(bio, 0), 1);
    EXPECT_FALSE(KytBio_IsOwner(bio));
    // No socket is attached, so the single handle counted below is the auxiliary event, and it is
    // not set.
    KytBioReactor reactor;
    KytBioReactor_Init(&reactor);
    KytBio_Event(bio, &reactor, KYT_BIO_EVENT_AUX);
    EXPECT_EQ(reactor.count, 1u);
    EXPECT_EQ(KytBioReactor_Wait(&reactor, 0), KYT_WAIT_TIMEOUT);
    KytBio_ChainFree(bio); // not the owner: the record stays
    KytTcp_Free(tcp);
}

TEST(TcpLayer, FreeWithoutCloseReleasesTheEvents)
{
    // Checked by the leak sanitizer: the auxiliary event made by New goes with the record.
    KytTcp* tcp = KytTcp_New();
    ASSERT_NE(tcp, nullptr);
    KytTcp_Free(tcp);
    KytTcp_Free(nullptr);
    EXPECT_EQ(KytTcp_GetBio(nullptr), nullptr);
}

// The meaning of 0 is the reverse of recv: there it reports the peer's close, here it says that
// nothing has arrived. The close is -1.
TEST(TcpIo, RecvAnswersZeroWhenIdleAndMinusOneWhenThePeerCloses)
{
    Pair pair;
    char buffer[8];
    EXPECT_EQ(KytTcp_Recv(pair.accepted, nullptr, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(KytTcp_Peek(pair.accepted, nullptr, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(KytTcp_RecvAll(pair.accepted, nullptr, buffer, 4, 0), 0);
    close(pair.client);
    pair.client = KYT_INVALID_SOCKET;
    // Waits for the close to arrive, so the plain Recv after it finds it without a time-out of its
    // own.
    EXPECT_EQ(KytTcp_RecvAll(pair.accepted, nullptr, buffer, 4, kGenerous), -1);
    EXPECT_EQ(KytTcp_Recv(pair.accepted, nullptr, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(KytTcp_Recv(KYT_INVALID_SOCKET, nullptr, buffer, sizeof(buffer)), -1);
}

// Two bytes wait, then four more come: a peek for four must wait for the second part and answer
// "abcd", and all six bytes must still be there to read.
TEST(TcpIo, PeekAllWaitsForDataThatArrivesInTwoParts)
{
    Pair pair;
    char buffer[8] = {};
    ASSERT_EQ(KytTcp_Send(pair.client, nullptr, "ab", 2), 2);
    EXPECT_EQ(KytTcp_PeekAll(pair.accepted, nullptr, buffer, 4, 0), 0); // two of four: time-out
    std::thread sender([&pair] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        KytTcp_SendAll(pair.client, nullptr, "cdef", 4);
    });
    EXPECT_EQ(KytTcp_PeekAll(pair.accepted, nullptr, buffer, 4, kGenerous), 4);
    sender.join();
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    // Nothing was consumed.
    EXPECT_EQ(KytTcp_RecvAll(pair.accepted, nullptr, buffer, 6, kGenerous), 6);
    EXPECT_EQ(std::string(buffer, 6), "abcdef");
    // A peer that goes before enough bytes came ends the peek.
    ASSERT_EQ(KytTcp_Send(pair.client, nullptr, "x", 1), 1);
    close(pair.client);
    pair.client = KYT_INVALID_SOCKET;
    // One byte of four waits and no more can come, so the peek fails instead of running out its
    // ten seconds.
    EXPECT_EQ(KytTcp_PeekAll(pair.accepted, nullptr, buffer, 4, kGenerous), -1);
}

TEST(TcpIo, SendAllDeliversEveryByteWhenTheSocketIsFull)
{
    Pair pair;
    // A send without room now fails with EAGAIN instead of blocking, so KytTcp_SendAll itself has
    // to wait and go on where it stopped.
    ASSERT_EQ(fcntl(pair.client, F_SETFL, fcntl(pair.client, F_GETFL) | O_NONBLOCK), 0);
    std::vector<uint8_t> data(8 << 20);
    // The pattern cycles through all 256 values because 7 is odd; index 37 gives 259, stored as 3.
    // Lost or swapped stretches therefore show up in the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> received(data.size());
    // The reader must run alongside, since the sender can get stuck once the buffers of both
    // sockets are full. The received bytes are compared after the join.
    std::thread reader([&] {
        EXPECT_EQ(
            KytTcp_RecvAll(pair.accepted, nullptr, received.data(), static_cast<uint32_t>(received.size()), kGenerous),
            static_cast<int>(received.size()));
    });
    EXPECT_EQ(KytTcp_SendAll(pair.client, nullptr, data.data(), static_cast<uint32_t>(data.size())),
              static_cast<int>(data.size()));
    reader.join();
    EXPECT_EQ(received, data);
}

// The last two arguments are the flags and the byte count of the last receive. The event is reset
// when bit 0x01 is set, the count is above zero and the socket holds nothing more; the steps break
// one condition at a time.
TEST(TcpIo, EventUpdateKeepsTheReadEventSetExactlyWhileDataWaits)
{
    Pair pair;
    kyt_event event = kyt_event_create(true, true); // not tied: only the update moves it
    KytSocket_WSAEventUpdate(pair.accepted, event, 1, 0);
    EXPECT_TRUE(kyt_event_is_set(event)); // nothing received: left alone
    KytSocket_WSAEventUpdate(pair.accepted, event, 0, 5);
    EXPECT_TRUE(kyt_event_is_set(event)); // flag bit 0x01 missing
    KytSocket_WSAEventUpdate(pair.accepted, event, 1, 5);
    EXPECT_FALSE(kyt_event_is_set(event)); // nothing waits
    ASSERT_EQ(KytTcp_SendAll(pair.client, nullptr, "abc", 3), 3);
    char buffer[2];
    ASSERT_EQ(KytTcp_RecvAll(pair.accepted, nullptr, buffer, 1, kGenerous), 1);
    // Set again by hand because the update before has reset it. Three bytes were sent and one
    // read, so this time it must stay set.
    kyt_event_set(event);
    KytSocket_WSAEventUpdate(pair.accepted, event, 1, 1);
    EXPECT_TRUE(kyt_event_is_set(event)); // two bytes still wait
    kyt_event_close(event);
}

// Without the variables the values are 5, 4 and 3. The inner block ends before the second set is
// put in place, and 11, 2 and 9 all differ from the first values, so a value left over on the
// socket would be noticed.
TEST(TcpOptions, KeepAliveValuesComeFromTheEnvironment)
{
    Pair pair;
    {
        ScopedEnv idle("KYT_TCP_KEEP_IDLE", nullptr), interval("KYT_TCP_KEEP_INTVL", nullptr),
            count("KYT_TCP_KEEP_CNT", nullptr);
        EXPECT_EQ(KytTcp_SetOptions(pair.accepted), 1);
        EXPECT_EQ(IntOption(pair.accepted, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(IntOption(pair.accepted, IPPROTO_TCP, TCP_NODELAY), 1);
        EXPECT_EQ(IntOption(pair.accepted, IPPROTO_TCP, TCP_KEEPIDLE), 5);
        EXPECT_EQ(IntOption(pair.accepted, IPPROTO_TCP, TCP_KEEPINTVL), 4);
        EXPECT_EQ(IntOption(pair.accepted, IPPROTO_TCP, TCP_KEEPCNT), 3);
    }
    ScopedEnv idle("KYT_TCP_KEEP_IDLE", "11"), interval("KYT_TCP_KEEP_INTVL", "2"), count("KYT_TCP_KEEP_CNT", "9");
    EXPECT_EQ(KytTcp_SetOptions(pair.accepted), 1);
    EXPECT_EQ(IntOption(pair.accepted, IPPROTO_TCP, TCP_KEEPIDLE), 11);
    EXPECT_EQ(IntOption(pair.accepted, IPPROTO_TCP, TCP_KEEPINTVL), 2);
    EXPECT_EQ(IntOption(pair.accepted, IPPROTO_TCP, TCP_KEEPCNT), 9);
}

TEST(TcpOptions, RefusedOptionIsLoggedAndTheRestStillApplied)
{
    kyt_test::LogCapture log;
    Pair pair;
    ScopedEnv idle("KYT_TCP_KEEP_IDLE", "0"); // the system refuses an idle time of 0
    // A refused option is not fatal: the answer is still 1.
    EXPECT_EQ(KytTcp_SetOptions(pair.accepted), 1);
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "setsockopt(IPPROTO_TCP, TCP_KEEPIDLE) failed"), 1);
    EXPECT_EQ(IntOption(pair.accepted, IPPROTO_TCP, TCP_KEEPCNT), 3);
}

TEST(TcpOptions, BuffersAreRaisedToTheBulkSize)
{
    KytSocket s = NewTcpSocket();
    int before = IntOption(s, SOL_SOCKET, SO_SNDBUF);
    KytTcp_SetOptions(s);
    int after = IntOption(s, SOL_SOCKET, SO_SNDBUF);
    // The system caps a request at net.core.wmem_max and keeps twice the value.
    int cap = 0;
    std::ifstream("/proc/sys/net/core/wmem_max") >> cap;
    // With wmem_max at 212992, for example, the request for 524287 is cut to 212992 and reads back
    // as 425984. If the file cannot be read or the buffer was already that large, the size must
    // merely not shrink.
    if (before < 0x7FFFF && cap > 0)
        EXPECT_EQ(after, 2 * std::min(0x7FFFF, cap));
    else
        EXPECT_GE(after, before);
    close(s);
}

// IP_PMTUDISC_DO sets the don't-fragment bit and refuses datagrams larger than the path MTU;
// IP_PMTUDISC_DONT lets them be fragmented.
TEST(TcpOptions, DontFragmentUsesThePathMtuModes)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    EXPECT_TRUE(KytSocket_SetDontFrag(s, true));
    EXPECT_EQ(IntOption(s, IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DO);
    EXPECT_TRUE(KytSocket_SetDontFrag(s, false));
    EXPECT_EQ(IntOption(s, IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DONT);
    close(s);
    EXPECT_TRUE(KytSocket_SetDontFrag(KYT_INVALID_SOCKET, true));
}

TEST(TcpFreePort, FindsAPortOrFallsBackToTheDefault)
{
    // The default is 0 here, so any positive answer is a port that was really found.
    int port = KytTcp_GetFreePort(0);
    EXPECT_GT(port, 0);
    EXPECT_LE(port, 65535);

    // With no descriptor left every round fails.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    // A limit of 3 allows descriptors 0 to 2, so new sockets fail with EMFILE while open ones keep
    // working. The hard limit stays, which lets the process raise the soft one again.
    tight.rlim_cur = 3;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    int fallback = KytTcp_GetFreePort(4711);
    // Restored before the result is checked, so later steps have descriptors again.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(fallback, 4711);
}

TEST(SocketInterfaces, JsonListsLoopbackWithItsFlags)
{
    char* text = KytSocket_Interfaces();
    ASSERT_NE(text, nullptr);
    // The ordered type keeps the keys as written; the plain json type sorts them, and the
    // comparison with the expected order would fail. Parsing copies the text, so it can be freed
    // right away.
    nlohmann::ordered_json list = nlohmann::ordered_json::parse(text);
    std::free(text);
    ASSERT_TRUE(list.is_array());
    const std::vector<std::string> keys = {"address",      "broadcast",     "netmask",      "iff_up",
                                           "iff_loopback", "iff_broadcast", "iff_multicast"};
    bool loopback = false;
    for (const auto& item : list) {
        std::vector<std::string> seen;
        for (auto it = item.begin(); it != item.end(); ++it)
            seen.push_back(it.key());
        EXPECT_EQ(seen, keys);
        in_addr parsed{};
        EXPECT_EQ(inet_pton(AF_INET, item["address"].get<std::string>().c_str(), &parsed), 1);
        EXPECT_EQ(inet_pton(AF_INET, item["broadcast"].get<std::string>().c_str(), &parsed), 1);
        EXPECT_TRUE(item["iff_multicast"].is_boolean());
        if (item["address"] == "127.0.0.1") {
            loopback = true;
            EXPECT_EQ(item["netmask"], "255.0.0.0");
            EXPECT_EQ(item["iff_up"], true);
            EXPECT_EQ(item["iff_loopback"], true);
            EXPECT_EQ(item["iff_broadcast"], false);
        }
    }
    EXPECT_TRUE(loopback);
}

TEST(SocketInterfaces, DetectLeavesOutLoopbackAndLogsEveryInterface)
{
    kyt_test::LogCapture log;
    char slots[KYT_INTERFACE_SLOTS][KYT_INTERFACE_ADDRESS_SIZE] = {};
    int count = KytTransport_DetectInterfaces(slots);
    ASSERT_GE(count, 0);
    ASSERT_LE(count, KYT_INTERFACE_SLOTS);
    for (int i = 0; i < count; ++i) {
        std::string address = slots[i];
        EXPECT_NE(address, "127.0.0.1");
        EXPECT_NE(address, "0.0.0.0");
        // rfind with position 0 tests for a prefix: it answers 0 exactly when the address begins
        // with 169.254., the link-local range.
        EXPECT_NE(address.rfind("169.254.", 0), 0u);
    }
    // Loopback is missing from the slots but must still appear in the log, once.
    EXPECT_EQ(log.Count(KYT_LOG_DEBUG, "Address: 127.0.0.1 Broadcast: 0.0.0.0 Netmask: 255.0.0.0 up p2p: 0 lo: 1"), 1);
    EXPECT_EQ(KytTransport_DetectInterfaces(nullptr), -1);
}

// The codes sit on both sides of the gaps in the numbering, such as 10071 and 10072 or 11004 and
// 11005, so a table lookup that is off by one is caught.
TEST(WsaErrors, NamesOfTheWinsockCodes)
{
    const struct {
        int code;
        const char* name;
    } cases[] = {
        {10004, "WSAEINTR"},          {10005, "WSAEUNKNOWN"},          {0, "WSAEUNKNOWN"},
        {-1, "WSAEUNKNOWN"},          {10035, "WSAEWOULDBLOCK"},       {10061, "WSAECONNREFUSED"},
        {10071, "WSAEREMOTE"},        {10072, "WSAEUNKNOWN"},          {10091, "WSASYSNOTREADY"},
        {10101, "WSAEDISCON"},        {10108, "WSASERVICE_NOT_FOUND"}, {10110, "WSA_E_NO_MORE"},
        {10112, "WSAEREFUSED"},       {10113, "WSAEUNKNOWN"},          {11000, "WSAEUNKNOWN"},
        {11001, "WSAHOST_NOT_FOUND"}, {11004, "WSANO_DATA"},           {11005, "WSAEUNKNOWN"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(KytTransport_WSAErrorString(c.code), c.name) << c.code;
}

// Several errno values may share one code, as ECONNRESET and EPIPE do with 10054, so the mapping
// cannot be reversed.
TEST(WsaErrors, ErrnoValuesMapToWinsockCodes)
{
    const struct {
        int errnoValue;
        int code;
    } cases[] = {
        {ECONNREFUSED, 10061},
        {EAGAIN, 10035},
        {EINPROGRESS, 10036},
        {EALREADY, 10037},
        {EINTR, 10004},
        {ETIMEDOUT, 10060},
        {ECONNRESET, 10054},
        {EPIPE, 10054},
        {ENOTSOCK, 10038},
        {EADDRINUSE, 10048},
        {EHOSTUNREACH, 10065},
        {EMFILE, 10024},
        {0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KytSocket_WSAError(c.errnoValue), c.code) << c.errnoValue;
    // Set directly before the call, because any library call in between may change errno.
    errno = ECONNREFUSED;
    EXPECT_EQ(KytSocket_WSAGetLastError(), 10061);
    EXPECT_STREQ(KytTransport_WSAErrorString(KytSocket_WSAError(ENOENT)), "WSAEUNKNOWN");
}
