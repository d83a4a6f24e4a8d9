/*
 * Tests a table of platform hooks that is filled by entry name and called through typed wrappers.
 * The stub hooks note their arguments in one global record or return fixed values, so a test can
 * see that a call reached the right hook. A null table selects one shared by the whole process; a
 * test that fills it must empty it again, since others expect to find it empty.
 */
#include "utils/platform.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// What the stubs were last called with; the defaults mean that no call has come in.
struct Seen {
    KytChannelHost* host = nullptr;
    KytSystemHostServer* freed = nullptr;
    KytSystemHostServer* listened = nullptr;
    bool flag = false;
};
Seen g_seen;

// Made-up addresses that are only compared, so they must never be dereferenced.
KytSystem* const kSystem = reinterpret_cast<KytSystem*>(0x1000);
KytSystemHostServer* const kServer = reinterpret_cast<KytSystemHostServer*>(0x2000);

KytSystem* MakeSystem()
{
    return kSystem;
}

// Returns the record's address, a value the caller can recognise as coming from this stub.
void* MakeCompanion(KytChannelHost* host)
{
    g_seen.host = host;
    return &g_seen;
}

KytSystemHostServer* MakeServer(bool flag)
{
    g_seen.flag = flag;
    return kServer;
}

int Listen(KytSystemHostServer* server)
{
    g_seen.listened = server;
    return 1;
}

void FreeServer(KytSystemHostServer* server)
{
    g_seen.freed = server;
}

void* AttachServer(KytServer*)
{
    return nullptr;
}

// Must list the same names as Fill, because the process-wide table is emptied by walking this
// list.
const char* const kNames[] = {
    "KytSystem",   "KytChannelHost", "KytSystemHostServerNew", "KytSystemHostServerListen", "KytSystemHostServerFree",
    "KytServerNew"};

void Fill(KytPlatformTable* table)
{
    // The cast only stores the hook under a common type; a call has to go through the hook's real
    // signature.
    EXPECT_TRUE(KytPlatform_SetEntry(table, "KytSystem", reinterpret_cast<KytPlatformFn>(&MakeSystem)));
    EXPECT_TRUE(KytPlatform_SetEntry(table, "KytChannelHost", reinterpret_cast<KytPlatformFn>(&MakeCompanion)));
    EXPECT_TRUE(KytPlatform_SetEntry(table, "KytSystemHostServerNew", reinterpret_cast<KytPlatformFn>(&MakeServer)));
    EXPECT_TRUE(KytPlatform_SetEntry(table, "KytSystemHostServerListen", reinterpret_cast<KytPlatformFn>(&Listen)));
    EXPECT_TRUE(KytPlatform_SetEntry(table, "KytSystemHostServerFree", reinterpret_cast<KytPlatformFn>(&FreeServer)));
    EXPECT_TRUE(KytPlatform_SetEntry(table, "KytServerNew", reinterpret_cast<KytPlatformFn>(&AttachServer)));
}

void ExpectCallsReachHooks(KytPlatformTable* table)
{
    // Resetting first keeps values from an earlier run from satisfying the checks.
    g_seen = Seen{};
    KytChannelHost* host = reinterpret_cast<KytChannelHost*>(0x3000);
    EXPECT_EQ(KytPlatform_SystemNew(table), kSystem);
    EXPECT_EQ(KytPlatform_ChannelHostNew(table, host), &g_seen);
    EXPECT_EQ(g_seen.host, host);
    EXPECT_EQ(KytPlatform_SystemHostServerNew(table, true), kServer);
    EXPECT_TRUE(g_seen.flag);
    EXPECT_EQ(KytPlatform_SystemHostServerListen(table, kServer), 1);
    EXPECT_EQ(g_seen.listened, kServer);
    KytPlatform_SystemHostServerFree(table, kServer);
    EXPECT_EQ(g_seen.freed, kServer);
}

void ExpectEmpty(KytPlatformTable* table)
{
    for (const char* name : kNames)
        EXPECT_EQ(KytPlatform_GetEntry(table, name), nullptr) << name;
    g_seen = Seen{};
    EXPECT_EQ(KytPlatform_SystemNew(table), nullptr);
    EXPECT_EQ(KytPlatform_ChannelHostNew(table, nullptr), nullptr);
    EXPECT_EQ(KytPlatform_SystemHostServerNew(table, true), nullptr);
    // An empty slot yields -1 here, which differs from the stub's 1; the calls that return
    // pointers yield null.
    EXPECT_EQ(KytPlatform_SystemHostServerListen(table, kServer), -1);
    KytPlatform_SystemHostServerFree(table, kServer);
    EXPECT_EQ(g_seen.freed, nullptr);
}

TEST(Platform, OwnTableStoresEntriesInOrder)
{
    KytPlatformTable table{};
    ExpectEmpty(&table);
    Fill(&table);
    EXPECT_EQ(table.systemNew, &MakeSystem);
    EXPECT_EQ(table.channelHostNew, &MakeCompanion);
    EXPECT_EQ(table.systemHostServerNew, &MakeServer);
    EXPECT_EQ(table.systemHostServerListen, &Listen);
    EXPECT_EQ(table.systemHostServerFree, &FreeServer);
    EXPECT_EQ(table.serverNew, &AttachServer);
    EXPECT_EQ(KytPlatform_GetEntry(&table, "KytSystemHostServerListen"), reinterpret_cast<KytPlatformFn>(&Listen));
    ExpectCallsReachHooks(&table);
    ExpectEmpty(nullptr); // the process-wide table is untouched
}

TEST(Platform, UnknownNamesChangeNothing)
{
    KytPlatformTable table{};
    // Names must match in full and in case: a prefix, a trailing space, an empty name and null all
    // fail.
    const char* bad[] = {"kytsystem", "KYTSYSTEM", "KytSystemHostServerlisten", "KytSystem ", "", "Kyt", nullptr};
    for (const char* name : bad) {
        EXPECT_FALSE(KytPlatform_SetEntry(&table, name, reinterpret_cast<KytPlatformFn>(&MakeSystem)));
        EXPECT_EQ(KytPlatform_GetEntry(&table, name), nullptr);
    }
    const KytPlatformTable empty{};
    // Comparing the whole table catches a write to any slot, even one that GetEntry was not asked
    // for.
    EXPECT_EQ(std::memcmp(&table, &empty, sizeof table), 0);
}

TEST(Platform, NullSelectsTheProcessWideTable)
{
    ExpectEmpty(nullptr);
    Fill(nullptr);
    ExpectCallsReachHooks(nullptr);
    KytPlatformTable own{};
    ExpectEmpty(&own);
    // Storing null succeeds and empties the slot, which the check of the shared table in the other
    // test relies on.
    for (const char* name : kNames)
        EXPECT_TRUE(KytPlatform_SetEntry(nullptr, name, nullptr));
    ExpectEmpty(nullptr);
}

} // namespace
