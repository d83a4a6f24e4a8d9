/*
 * Exercises a channel host in its two forms: one built on an in-process manager and one built from
 * an ipc address alone. The first test registers callbacks that log into a shared context, then
 * checks what the host passes on and returns. The second drives a host that cannot reach its
 * manager and expects errors instead of forwarding. The last has several threads draw request ids
 * from one host and inspects the combined result.
 */
#include "channel/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "channel/manager.h"
#include "support/log_capture.h"
#include "utils/log.h"

namespace {

// Yields a non-null pointer that stays valid for the whole run. It points at a plain int, so it
// may be passed around and compared but must not be dereferenced as an access control object.
KytAccessControl* FakeAccessControl()
{
    static int object;
    return reinterpret_cast<KytAccessControl*>(&object);
}

struct Seen {
    std::vector<std::string> calls;
};

int OnOpen(void* context, const char* name, int32_t id, void* channel)
{
    static_cast<Seen*>(context)->calls.push_back("Open " + std::string(name) + " " + std::to_string(id) + " " +
                                                 (channel ? "object" : "null"));
    // A value other than 0, which the host returns when no callback is registered, so the test can
    // tell that this result was passed through.
    return 5;
}

int OnClose(void* context, const char* name, int32_t, void*)
{
    static_cast<Seen*>(context)->calls.push_back("Close " + std::string(name));
    return 6;
}

void* OnGetByName(void* context, const char* name)
{
    static_cast<Seen*>(context)->calls.push_back("GetByName " + std::string(name));
    // Handing back the context lets the test recognise the result as the address it registered.
    return context;
}

// Entry functions receive no context pointer, so their effects land in globals; a test resets the
// counter before it loads entries.
int g_loaded = 0;
KytChannelEntryPoints* g_loadedWith = nullptr;

int CountingEntry(KytChannelEntryPoints* entryPoints)
{
    ++g_loaded;
    g_loadedWith = entryPoints;
    return 1;
}

TEST(ChannelHostTest, InProcessHostCarriesItsFourCallbacks)
{
    KytChannelManager* manager = KytChannelManager_New(true, false, FakeAccessControl());
    ASSERT_NE(manager, nullptr);
    KytChannelHost* host = KytChannelHost_New(manager, nullptr);
    ASSERT_NE(host, nullptr);
    EXPECT_FALSE(KytChannelHost_IsStandalone(host));
    EXPECT_EQ(KytChannelHost_Start(host), 1);

    // Not registered yet: 0 and null.
    int object = 0;
    EXPECT_EQ(KytChannelHost_OpenChannel(host, "KytChat", &object), 0);
    EXPECT_EQ(KytChannelHost_GetChannelByName(host, "KytChat"), nullptr);

    Seen seen;
    EXPECT_TRUE(KytChannelHost_RegisterCallback(host, "Open", OnOpen, &seen));
    EXPECT_TRUE(KytChannelHost_RegisterCallback(host, "Close", OnClose, &seen));
    EXPECT_TRUE(KytChannelHost_RegisterCallback(host, "GetByName", OnGetByName, &seen));
    EXPECT_FALSE(KytChannelHost_RegisterCallback(host, "Write", OnOpen, &seen));
    EXPECT_EQ(KytChannelHost_OpenChannel(host, "KytChat", &object), 5);
    EXPECT_EQ(KytChannelHost_StartChannel(host, "KytChat", &object), 0); // "Start" not registered
    EXPECT_EQ(KytChannelHost_CloseChannel(host, "KytChat", &object), 6);
    EXPECT_EQ(KytChannelHost_GetChannelByName(host, "KytExec"), &seen);
    // Exactly three records: the calls made before registration and the unregistered "Start" left
    // no trace. The 0 is the id the callback received, as OpenChannel takes none.
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"Open KytChat 0 object", "Close KytChat", "GetByName KytExec"}));

    // Channel entries loaded in process get the manager's table.
    g_loaded = 0;
    const KytChannelEntryFn entries[] = {CountingEntry, CountingEntry};
    EXPECT_EQ(KytChannelHost_LoadChannels(host, entries, 2), 0);
    // The same function listed twice runs twice.
    EXPECT_EQ(g_loaded, 2);
    EXPECT_EQ(g_loadedWith, KytChannelManager_GetEntryPoints(manager));
    EXPECT_EQ(KytChannelHost_GetEntryPoints(host), KytChannelManager_GetEntryPoints(manager));
    KytChannelHost_Free(host);
    KytChannelManager_Free(manager);
}

// A standalone host whose manager is not listening: starting and loading fail with an error, and its table
// forwards nothing.
TEST(ChannelHostTest, StandaloneHostWithoutManagerFailsClearly)
{
    EXPECT_EQ(KytChannelHost_New(nullptr, nullptr), nullptr);
    KytChannelHost* host = KytChannelHost_New(nullptr, "ipc:///nonexistent-kyt-folder/drex_control_channels_1");
    ASSERT_NE(host, nullptr);
    EXPECT_TRUE(KytChannelHost_IsStandalone(host));
    kyt_test::LogCapture logs;
    EXPECT_EQ(KytChannelHost_Start(host), -1);
    EXPECT_EQ(logs.Count(KYT_LOG_ERROR, "Failed to start control channel"), 1);
    g_loaded = 0;
    const KytChannelEntryFn entries[] = {CountingEntry};
    EXPECT_LT(KytChannelHost_LoadChannels(host, entries, 1), 0);
    // Loading failed before the entry was called.
    EXPECT_EQ(g_loaded, 0);
    KytChannelEntryPoints* ep = KytChannelHost_GetEntryPoints(host);
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(ep->size, 96u);
    EXPECT_EQ(ep->GetChannelHost(ep), host);
    EXPECT_EQ(ep->StartChannel(nullptr), 1);
    EXPECT_EQ(ep->QueryOption(nullptr), -1);
    EXPECT_EQ(ep->Write(nullptr, "x", 1), -1);
    KytIoRequest recv;
    // Init has to precede the type assignment, since the stack record starts with indeterminate
    // contents.
    KytIoRequest_Init(&recv);
    recv.type = KYT_CHANNEL_IRP_RECV;
    EXPECT_EQ(ep->SendIrp(nullptr, &recv, 0), -1);
    EXPECT_EQ(logs.Count(KYT_LOG_ERROR, "ChannelCall called on irp of type KYT_CHANNEL_IRP_RECV"), 1);
    KytChannelHost_Free(host);
}

// Request ids are one counter for the whole host, taken by every thread that sends: no two requests in flight may
// share one. A plain increment loses updates under this load.
TEST(ChannelHostTest, RequestIdsAreUniqueAcrossThreads)
{
    KytChannelHost* host = KytChannelHost_New(nullptr, "ipc://drex_control_channels_1");
    ASSERT_NE(host, nullptr);
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 50000;
    // Sized before the threads start, so each one appends only to its own inner vector and needs
    // no lock.
    std::vector<std::vector<uint32_t>> ids(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            ids[t].reserve(PER_THREAD);
            for (int i = 0; i < PER_THREAD; ++i)
                ids[t].push_back(KytChannelHost_NextRequestId(host));
        });
    }
    for (std::thread& t : threads)
        t.join();
    std::vector<uint32_t> all;
    for (const auto& v : ids)
        all.insert(all.end(), v.begin(), v.end());
    // Sorting puts equal ids side by side, so adjacent_find detects a duplicate from any two
    // threads.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an id was handed out twice";
    EXPECT_EQ(all.front(), 0u);
    // 4 * 50000 gives 200000 ids; without duplicates, a range from 0 to 199999 also proves there
    // are no gaps, and the next id is 200000.
    EXPECT_EQ(all.back(), static_cast<uint32_t>(THREADS * PER_THREAD - 1));
    EXPECT_EQ(KytChannelHost_NextRequestId(host), static_cast<uint32_t>(THREADS * PER_THREAD));
    KytChannelHost_Free(host);
}

} // namespace
