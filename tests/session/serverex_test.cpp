// The listening server's address watcher: which addresses are served, the hand-over to the server, listeners that
// follow the address table, and the machine's own addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/settings.h"
#include "rtc/resolver.h"
#include "session/server.h"
#include "session/serverex.h"
#include "support/log_capture.h"
#include "utils/log.h"
#include "utils/platform.h"

namespace {

// Guards g_rows and g_fail, which SetRows writes and FakeTable reads on whichever thread the table
// is asked for.
std::mutex g_lock;
std::vector<KytServerExAddressRow> g_rows;
bool g_fail = false;
// The watcher made last through RecordingEntry. The server owns it, so it must not be used after
// the server is freed, nor freed on its own.
KytServerEx* g_created = nullptr;

// Broadcast and netmask are the same for every row, and the log test expects exactly these texts.
KytServerExAddressRow Row(const char* address, bool connected)
{
    KytServerExAddressRow row{};
    std::snprintf(row.address, sizeof(row.address), "%s", address);
    std::snprintf(row.broadcast, sizeof(row.broadcast), "10.0.0.255");
    std::snprintf(row.netmask, sizeof(row.netmask), "255.255.255.0");
    row.connected = connected;
    return row;
}

// Replaces the rows and the failure mark under one lock, so a reader never sees half a change.
// Leaving out the second argument also ends an earlier failure.
void SetRows(std::vector<KytServerExAddressRow> rows, bool fail = false)
{
    std::lock_guard guard(g_lock);
    g_rows = std::move(rows);
    g_fail = fail;
}

// Stands in for the system's address table. A failure returns -1 and leaves the caller's rows
// untouched, which is different from a table that was read and is empty.
int FakeTable(void*, std::vector<KytServerExAddressRow>* rows)
{
    std::lock_guard guard(g_lock);
    if (g_fail)
        return -1;
    *rows = g_rows;
    return 1;
}

// The platform table calls this while it builds a server. It is the one place where the tests can
// get hold of the watcher, since KytPlatform_ServerNew returns only the server.
void* RecordingEntry(KytServer* server)
{
    g_created = KytServerEx_New(server);
    return g_created;
}

// Turns the C-style result into strings. The count or error goes out through the pointer, so a
// caller can tell an empty table (0) from an unreadable one (-1); both give an empty vector.
std::vector<std::string> Query(int* result)
{
    // A pointer to rows of fixed size: the whole array is one block, which a single free releases.
    char(*addresses)[KYT_INTERFACE_ADDRESS_SIZE] = nullptr;
    *result = KytServerEx_GetAdaptersAddresses(&addresses);
    std::vector<std::string> out;
    for (int i = 0; i < *result; ++i)
        out.emplace_back(addresses[i]);
    // With a result of 0 or less no array may be handed out, so a caller that frees only on
    // success loses nothing.
    if (*result <= 0) {
        EXPECT_EQ(addresses, nullptr);
    }
    std::free(addresses);
    return out;
}

// Tells whether something listens on the address and port. The kernel completes the handshake for
// a listening socket, so the server does not have to accept for this to succeed.
bool CanConnect(const std::string& address, int port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
    ::close(s);
    return ok;
}

// Builds a server through the platform table with a fake address table behind its watcher, so a
// test decides which adapters exist.
class ServerEx : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetRows({});
        // Set before the server is made, so that the watcher has no chance to read the real
        // addresses of the machine.
        KytServerEx_SetAddressSource(FakeTable, nullptr);
        settings_ = KytSettings_New(0, nullptr);
        // Port 0 lets the system pick a free port for each listener. This is why the tests ask the
        // server for the port instead of assuming one.
        KytSettings_SetSourcePort(settings_, 0);
        // The table stores every entry as one general function type, hence the cast.
        KytPlatform_SetEntry(&table_, "KytServerNew", reinterpret_cast<KytPlatformFn>(&RecordingEntry));
        g_created = nullptr;
        server_ = KytPlatform_ServerNew(&table_, settings_);
        ASSERT_NE(server_, nullptr);
        ASSERT_NE(g_created, nullptr);
    }
    void TearDown() override
    {
        KytServer_Free(server_); // frees the watcher with it
        // The settings were handed to the server, so they are released only after it.
        KytSettings_Free(settings_);
        // Null brings back the machine's own table for the tests that follow. It comes after the
        // server is freed, so this watcher never gets to see it.
        KytServerEx_SetAddressSource(nullptr, nullptr);
    }
    KytPlatformTable table_{};
    KytSettings* settings_ = nullptr;
    KytServer* server_ = nullptr;
};

TEST_F(ServerEx, OnlyConnectedPublicAddressesAreKeptInTableOrder)
{
    const struct {
        const char* name;
        std::vector<KytServerExAddressRow> rows;
        bool fail;
        int result;
        std::vector<std::string> kept;
    } cases[] = {
        {"private ones dropped",
         {Row("10.0.0.5", true), Row("169.254.3.4", true), Row("127.0.0.1", true)},
         false,
         1,
         {"10.0.0.5"}},
        {"disconnected dropped", {Row("10.0.0.7", false), Row("10.0.0.8", true)}, false, 1, {"10.0.0.8"}},
        {"order kept",
         {Row("10.0.0.9", true), Row("0.0.0.0", true), Row("10.0.0.3", true)},
         false,
         2,
         {"10.0.0.9", "10.0.0.3"}},
        {"nothing kept", {Row("127.0.0.1", true), Row("10.0.0.4", false)}, false, 0, {}},
        {"table unreadable", {}, true, -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetRows(c.rows, c.fail);
        int result = 0;
        // Query sets result while this line is evaluated, so the check of result has to come after
        // it.
        EXPECT_EQ(Query(&result), c.kept);
        EXPECT_EQ(result, c.fail ? -1 : static_cast<int>(c.kept.size()));
    }
}

TEST_F(ServerEx, EveryRowIsLoggedWithItsState)
{
    // The second row is not connected and is not served, but it must still appear in the log. The
    // number in brackets is its place in the table, not among the kept addresses.
    SetRows({Row("10.0.0.5", true), Row("10.0.0.6", false)});
    kyt_test::LogCapture log;
    int result = 0;
    Query(&result);
    EXPECT_EQ(log.Count(KYT_LOG_DEBUG, "[0] Address: 10.0.0.5 Broadcast: 10.0.0.255 Netmask: 255.255.255.0 connected"),
              1);
    EXPECT_EQ(
        log.Count(KYT_LOG_DEBUG, "[1] Address: 10.0.0.6 Broadcast: 10.0.0.255 Netmask: 255.255.255.0 disconnected"), 1);
}

TEST_F(ServerEx, AtMost64AddressesAreHandedOverAndTheWarningNamesTheTotal)
{
    std::vector<KytServerExAddressRow> rows;
    for (int i = 1; i <= 70; ++i)
        rows.push_back(Row(("10.0.1." + std::to_string(i)).c_str(), true));
    SetRows(rows);
    kyt_test::LogCapture log;
    // The call gets no size, so the buffer must have room for the full 64 addresses.
    auto buffer = std::make_unique<char[][KYT_INTERFACE_ADDRESS_SIZE]>(64);
    EXPECT_EQ(KytServerEx_OnGetInterfaces(g_created, server_, buffer.get()), 64);
    EXPECT_STREQ(buffer[0], "10.0.1.1");
    EXPECT_STREQ(buffer[63], "10.0.1.64");
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "exceeded maximum address count (70)"), 1);

    // An unreadable table: the server is told to detect the interfaces itself.
    SetRows({}, true);
    EXPECT_EQ(KytServerEx_OnGetInterfaces(g_created, server_, buffer.get()), -1);
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "KytServerEx_GetAdaptersAddresses failed"), 1);
}

// Loopback addresses other than 127.0.0.1 stand in for adapters: they can be bound on any Linux host.
TEST_F(ServerEx, ListenersFollowTheAddressTable)
{
    SetRows({Row("127.0.0.2", true), Row("127.0.0.3", false)});
    ASSERT_EQ(KytServer_CreateListeners(server_, 0), 1);
    ASSERT_EQ(KytServer_GetListenerCount(server_), 1);
    // The port was picked by the system, so finding the same number at index 0 later shows that
    // this listener was kept and not closed and reopened.
    const int first = KytServer_GetListenerPort(server_, 0);
    EXPECT_TRUE(CanConnect("127.0.0.2", first));

    // The adapter connects: the next change opens a listener on it, and leaves the other one alone.
    SetRows({Row("127.0.0.2", true), Row("127.0.0.3", true)});
    // Called directly in place of a notification from the kernel. The listeners are checked right
    // after it returns, so the update has to be finished by then.
    KytServerEx_OnIpInterfaceChange(g_created);
    ASSERT_EQ(KytServer_GetListenerCount(server_), 2);
    EXPECT_EQ(KytServer_GetListenerPort(server_, 0), first);
    // The new listener goes behind the existing one and has a port of its own.
    EXPECT_TRUE(CanConnect("127.0.0.3", KytServer_GetListenerPort(server_, 1)));

    // A failed read leaves the listeners as they are.
    SetRows({}, true);
    // An unreadable table says nothing about the addresses. If it were treated as an empty one,
    // both listeners would be closed.
    KytServerEx_OnIpInterfaceChange(g_created);
    EXPECT_EQ(KytServer_GetListenerCount(server_), 2);

    // The first address goes away: its listener is closed.
    SetRows({Row("127.0.0.3", true)});
    KytServerEx_OnIpInterfaceChange(g_created);
    // Closing the first listener moves the remaining one from index 1 to index 0, so an index is
    // only good until the next change.
    ASSERT_EQ(KytServer_GetListenerCount(server_), 1);
    EXPECT_FALSE(CanConnect("127.0.0.2", first));
    EXPECT_TRUE(CanConnect("127.0.0.3", KytServer_GetListenerPort(server_, 0)));
}

// Works out the expected addresses on its own through getifaddrs, so the test does not compare the
// watcher with itself. A failed call gives an empty list, which makes the test skip.
std::vector<std::string> MachineAddresses()
{
    std::vector<std::pair<uint32_t, std::string>> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return {};
    for (const ifaddrs* e = list; e; e = e->ifa_next) {
        // An interface may have no address at all, so the null check comes first. Both flags are
        // required: an interface that is up but not running does not count as connected.
        if (!e->ifa_addr || e->ifa_addr->sa_family != AF_INET ||
            (e->ifa_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING))
            continue;
        const in_addr raw = reinterpret_cast<const sockaddr_in*>(e->ifa_addr)->sin_addr;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &raw, text, sizeof(text));
        if (KytTransport_IsPrivateAddress(AF_INET, text) != 1)
            found.emplace_back(ntohl(raw.s_addr), text);
    }
    freeifaddrs(list);
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (const auto& f : found)
        out.push_back(f.second);
    return out;
}

TEST(ServerExMachine, ListensOnEveryAddressOfThisMachine)
{
    const std::vector<std::string> expected = MachineAddresses();
    // Without a usable address there would be nothing to listen on, and the test would prove
    // nothing.
    if (expected.empty())
        GTEST_SKIP() << "this machine has no connected non-loopback IPv4 address";
    KytServerEx_SetAddressSource(nullptr, nullptr);
    KytSettings* settings = KytSettings_New(0, nullptr);
    KytSettings_SetSourcePort(settings, 0);
    KytPlatformTable table{};
    // The plus sign turns the lambda, which captures nothing, into a plain function pointer;
    // reinterpret_cast cannot take the lambda itself.
    KytPlatform_SetEntry(&table, "KytServerNew", reinterpret_cast<KytPlatformFn>(+[](KytServer* s) -> void* {
                             return KytServerEx_New(s);
                         }));
    KytServer* server = KytPlatform_ServerNew(&table, settings);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(KytServer_CreateListeners(server, 0), 1);
    ASSERT_EQ(KytServer_GetListenerCount(server), static_cast<int>(expected.size()));
    // Connections from this machine to its own addresses stay on the host.
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        // Listener i is paired with expected address i, so this holds only while the server lists
        // its addresses in the same ascending order.
        const int port = KytServer_GetListenerPort(server, static_cast<int>(i));
        EXPECT_GT(port, 0);
        EXPECT_TRUE(CanConnect(expected[i], port));
    }
    KytServer_Free(server);
    KytSettings_Free(settings);
}

} // namespace

namespace {

// Polls because the change arrives from the kernel at a time the test cannot know. It gives up
// after 600 waits of 50 ms, about 30 seconds, and returns as soon as the count fits.
bool WaitForListeners(KytServer* server, int count)
{
    for (int i = 0; i < 600 && KytServer_GetListenerCount(server) != count; ++i)
        ::usleep(50 * 1000);
    return KytServer_GetListenerCount(server) == count;
}

// The kernel's notifications drive the listeners. The test runs itself again in a network namespace of its own,
// where adding and removing an address touches nothing of the host.
TEST(ServerExNetns, AddressesAddedAndRemovedLaterAreFollowed)
{
    // The variable tells the two runs apart: without it this is the outer run, which only starts
    // the inner one and judges its exit status.
    if (!std::getenv("KYT_SERVEREX_NETNS")) {
        // Both tools are tried first, so a host without the rights for a namespace or without the
        // ip command skips the test instead of failing it.
        if (std::system("unshare -n true >/dev/null 2>&1") != 0 || std::system("ip -V >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "no network namespace can be made here";
        // The path names this process by number because /proc/self would mean whichever program
        // opens it, here unshare. The number stays valid since system waits for the command. The
        // filter keeps the inner run to this test.
        const std::string command = "KYT_SERVEREX_NETNS=1 unshare -n /proc/" + std::to_string(::getpid()) +
                                    "/exe --gtest_filter=ServerExNetns.* >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << "the run inside the namespace failed";
        return;
    }
    // The loopback interface of a new network namespace starts out down, and nothing could connect
    // through it.
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    KytServerEx_SetAddressSource(nullptr, nullptr);
    KytSettings* settings = KytSettings_New(0, nullptr);
    KytSettings_SetSourcePort(settings, 0);
    KytServer* server = KytServer_New(settings);
    ASSERT_NE(server, nullptr);
    // The watcher is attached by hand here, without the platform table. As above, freeing the
    // server releases it too.
    ASSERT_NE(KytServerEx_New(server), nullptr);
    EXPECT_EQ(KytServer_CreateListeners(server, 0), 1);
    EXPECT_EQ(KytServer_GetListenerCount(server), 0); // only 127.0.0.1, which is not served
    // A new namespace has only the loopback interface, so the address goes there. It is served all
    // the same, because the choice goes by the address and not by the interface.
    ASSERT_EQ(std::system("ip addr add 10.9.0.1/24 dev lo"), 0);
    // This must stop the test on failure, because the next line asks for the listener at index 0.
    ASSERT_TRUE(WaitForListeners(server, 1));
    EXPECT_TRUE(CanConnect("10.9.0.1", KytServer_GetListenerPort(server, 0)));
    ASSERT_EQ(std::system("ip addr del 10.9.0.1/24 dev lo"), 0);
    EXPECT_TRUE(WaitForListeners(server, 0));
    KytServer_Free(server);
    KytSettings_Free(settings);
}

} // namespace
