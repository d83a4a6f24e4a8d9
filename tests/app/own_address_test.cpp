// The address the sharing side shows and prints: chosen from what the server serves, the machine's name only where
// it leads there.
#include <gtest/gtest.h>

#include "app/own_address.h"

namespace {

// Rows fill this aggregate by position, so a field added or moved here shifts the meaning of every
// row below.
struct Case {
    const char* what;
    std::vector<KytOwnListener> listeners;
    std::string name;
    // Supplied by the row instead of being looked up, so the outcome doesn't depend on the
    // resolver of the machine running the test.
    std::vector<std::string> nameAddresses;
    std::string id, host;
    int port;
};

TEST(OwnAddress, ChoosesWhatAViewerCanType)
{
    const Case cases[] = {
        {"a name resolving to loopback alone is not shown",
         {{"192.0.2.2", 4489}, {"127.0.0.1", 4489}}, "vm", {"127.0.0.1"}, "192.0.2.2", "192.0.2.2", 4489},
        {"Debian's 127.0.1.1 is not served", {{"192.0.2.2", 4489}, {"127.0.0.1", 4489}}, "vm", {"127.0.1.1"},
         "192.0.2.2", "192.0.2.2", 4489},
        {"a name resolving to a served address is shown",
         {{"10.0.0.5", 4489}, {"127.0.0.1", 4489}}, "host.example", {"10.0.0.5"}, "host.example", "10.0.0.5", 4489},
        {"a name with one unserved address is not",
         {{"10.0.0.5", 4489}, {"127.0.0.1", 4489}}, "host.example", {"10.0.0.5", "10.9.9.9"}, "10.0.0.5", "10.0.0.5",
         4489},
        {"a name served on another port is not", {{"10.0.0.5", 5000}, {"10.0.0.6", 4489}}, "h", {"10.0.0.6"},
         "10.0.0.5:5000", "10.0.0.5", 5000},
        {"a name that does not resolve", {{"10.0.0.5", 4489}}, "h", {}, "10.0.0.5", "10.0.0.5", 4489},
        {"no name", {{"10.0.0.5", 4489}}, "", {"10.0.0.5"}, "10.0.0.5", "10.0.0.5", 4489},
        {"the first address that is not loopback, with its port",
         {{"127.0.0.1", 6000}, {"10.0.0.5", 6000}, {"10.0.0.7", 6000}}, "vm", {"127.0.0.1"}, "10.0.0.5:6000",
         "10.0.0.5", 6000},
        {"loopback alone", {{"127.0.0.1", 6000}}, "vm", {"127.0.0.1"}, "127.0.0.1:6000", "127.0.0.1", 6000},
        {"the whole loopback network counts as loopback", {{"127.0.0.1", 4489}, {"127.5.0.1", 4489}}, "", {},
         "127.0.0.1", "127.0.0.1", 4489},
        {"IPv6 goes in brackets with a port", {{"2001:db8::1", 6000}}, "", {}, "[2001:db8::1]:6000", "2001:db8::1",
         6000},
        {"::1 is loopback", {{"::1", 4489}, {"2001:db8::1", 4489}}, "", {}, "2001:db8::1", "2001:db8::1", 4489},
        {"unspecified addresses and bad ports are skipped",
         {{"0.0.0.0", 4489}, {"10.0.0.5", 0}, {"10.0.0.6", 70000}, {"", 4489}, {"10.0.0.8", 4489}}, "", {},
         "10.0.0.8", "10.0.0.8", 4489},
        {"nothing served", {}, "vm", {"127.0.0.1"}, "", "", 0},
        {"nothing usable served", {{"0.0.0.0", 4489}, {"10.0.0.5", -1}}, "", {}, "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const KytOwnAddress chosen = KytOwnAddress_Choose(c.listeners, c.name, c.nameAddresses, 4489);
        EXPECT_EQ(chosen.id, c.id);
        EXPECT_EQ(chosen.host, c.host);
        EXPECT_EQ(chosen.port, c.port);
        // Rows with nothing to offer expect port 0 and empty texts, so usable() has to be false
        // exactly there.
        EXPECT_EQ(chosen.usable(), c.port > 0);
    }
}

TEST(OwnAddress, Loopback)
{
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},   {"127.0.1.1", true},  {"127.255.255.254", true}, {"::1", true},
        {"::ffff:127.0.0.1", true}, {"128.0.0.1", false}, {"10.0.0.1", false},   {"::2", false},
        {"fe80::1", false},    {"", false},          {"vm", false},             {"127.0.0.1x", false},
    };
    for (const auto& [address, loopback] : cases)
        EXPECT_EQ(KytOwnAddress_IsLoopback(address), loopback) << address;
}

TEST(OwnAddress, ResolvesNumericAndLocalNames)
{
    // A numeric address comes back as a single entry with its text unchanged.
    EXPECT_EQ(KytOwnAddress_Resolve("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(KytOwnAddress_Resolve("::1"), std::vector<std::string>{"::1"});
    EXPECT_TRUE(KytOwnAddress_Resolve("").empty());
    // Each address once.
    const auto local = KytOwnAddress_Resolve("localhost");
    // Stops the test on an empty result, since the loops below would then pass without checking
    // anything.
    ASSERT_FALSE(local.empty());
    for (const std::string& a : local)
        EXPECT_TRUE(KytOwnAddress_IsLoopback(a)) << a;
    // Adding to i, not subtracting from the unsigned size(), keeps the bound from wrapping at
    // zero.
    for (size_t i = 0; i + 1 < local.size(); ++i)
        EXPECT_NE(local[i], local[i + 1]);
}

} // namespace
