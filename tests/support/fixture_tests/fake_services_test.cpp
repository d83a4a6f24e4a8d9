// The fake services fixture: the stack starts, its ports and CA are read, the control port answers, a restart
// keeps the ports and drops the connections, and the child is gone after the destructor.
#include "support/fake_services.h"

#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>

namespace {

using kyt_test::FakeServices;

// Gives -1 when either the socket or the connection fails; otherwise the caller has to close the
// descriptor.
int ConnectLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(FakeServices, StartsAnswersRestartsAndEnds)
{
    // Declared outside the block so that the pid is still known after the fixture is destroyed.
    pid_t pid = 0;
    {
        FakeServices services("router");
        ASSERT_TRUE(services.ok()) << services.Log();
        pid = services.ports()["pid"].get<pid_t>();
        for (const char* transport : {"tcp", "tls", "ws", "wss"})
            EXPECT_GT(services.port("router", transport), 0) << transport;
        EXPECT_EQ(services.port("router", "quic"), 0);
        EXPECT_EQ(services.port("nothing", "tcp"), 0);
        EXPECT_EQ(services.Url("router", "wss", "localhost"),
                  "wss://localhost:" + std::to_string(services.port("router", "wss")) + "/");
        EXPECT_EQ(services.caPem().rfind("-----BEGIN CERTIFICATE-----", 0), 0u);

        // A handshake over raw TCP gets its routing id; the peer list then holds it.
        int fd = ConnectLoopback(services.port("router", "tcp"));
        ASSERT_GE(fd, 0);
        const std::array<uint8_t, 28> handshake = {28, 0, 0, 0, 1, 28, 0, 0, 0, 0, 0, 0, 0, 0,
                                                   0,  0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        ASSERT_EQ(send(fd, handshake.data(), handshake.size(), MSG_NOSIGNAL), 28);
        std::array<uint8_t, 28> answer{};
        // TCP may deliver the answer in pieces; MSG_WAITALL keeps recv waiting for all 28 bytes.
        ASSERT_EQ(recv(fd, answer.data(), answer.size(), MSG_WAITALL), 28);
        // Joins bytes 12 to 15 with the lowest first: 1, 2, 0, 0 gives 1 + 2 * 256 = 513. The last
        // byte is widened to unsigned before the shift because 128 or more shifted by 24 does not
        // fit in an int.
        const uint32_t own = answer[12] | answer[13] << 8 | answer[14] << 16 | uint32_t(answer[15]) << 24;
        auto peers = services.Control("GET", "/router/peers");
        ASSERT_EQ(peers.status, 200) << peers.body;
        // This has to stop the test on failure, as the next check reads element 0.
        ASSERT_EQ(peers.Json()["peers"].size(), 1u) << peers.body;
        EXPECT_EQ(peers.Json()["peers"][0]["id"], own);

        auto refused = services.Control("POST", "/router/faults", R"({"no_such_fault": true})");
        EXPECT_EQ(refused.status, 400);
        EXPECT_TRUE(refused.Json().contains("error")) << refused.body;

        ASSERT_TRUE(services.Restart("router", 20));
        char byte = 0;
        // recv blocks until the peer acts: 0 means an orderly close, while a reset would give -1.
        EXPECT_EQ(recv(fd, &byte, 1, 0), 0); // the restart dropped the connection
        close(fd);
        EXPECT_TRUE(services.Control("GET", "/router/peers").Json()["peers"].empty());
        // ports_ is filled once by the constructor and Restart() does not refresh it, so
        // connecting here shows that the old port number still holds.
        fd = ConnectLoopback(services.port("router", "tcp"));
        EXPECT_GE(fd, 0) << "the restarted router listens on the same port";
        close(fd);
        EXPECT_NE(services.Log().find("restart"), std::string::npos);
    }
    // Signal 0 delivers nothing and only tests whether the process exists. An ended child that
    // nobody has reaped would still count as existing, so this also covers the reaping in Stop().
    EXPECT_TRUE(kyt_test::WaitUntil([&] { return kill(pid, 0) != 0; }, std::chrono::seconds(10)));
}

// The child is expected to end before it writes a port file. The constructor then returns early
// with control_ still 0, and Control() gives status 0 without opening a socket.
TEST(FakeServices, UnknownServiceFailsAtOnce)
{
    FakeServices services("no_such_service");
    EXPECT_FALSE(services.ok());
    EXPECT_EQ(services.controlPort(), 0);
    EXPECT_EQ(services.Control("GET", "/ports").status, 0);
}

} // namespace
