// The exec channel under two real channel managers joined back to back through their "Write" callbacks: the
// sharer's channel loads through the in-process channel host, the viewer's registers directly, and one execution
// goes through the whole channel layer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/access.h"
#include "channel/exec/exec_channel.h"
#include "channel/host.h"
#include "channel/manager.h"
#include "core/proto.h"
#include "utils/platform.h"

namespace {

// Shared by the test thread, the pump thread and the channel callbacks. The lock guards only the
// message queue, and the channel pointers are atomic. The received text has no lock: SessionOutput
// appends to it before raising finished, and the test reads it only after seeing finished reach 1.
struct Wire {
    std::mutex lock;
    std::deque<std::pair<bool, std::vector<uint8_t>>> messages; // to the sharer?, bytes
    std::atomic<KytExecChannel*> client{nullptr};
    std::atomic<KytExecChannel*> server{nullptr};
    std::atomic<int> finished{0};
    std::string received;
};

// Queue and SessionOutput reach the wire through this pointer, so it is set before the managers
// exist and cleared only after both are freed.
Wire* g_wire = nullptr;

int32_t Queue(bool toServer, const uint8_t* data, uint32_t length)
{
    std::lock_guard<std::mutex> guard(g_wire->lock);
    // The bytes are copied, because the pump delivers them later, when the writer's buffer may be
    // gone.
    g_wire->messages.emplace_back(toServer, std::vector<uint8_t>(data, data + length));
    return static_cast<int32_t>(length);
}
int32_t ToServer(void*, const uint8_t* data, uint32_t length)
{
    return Queue(true, data, length);
}
int32_t ToClient(void*, const uint8_t* data, uint32_t length)
{
    return Queue(false, data, length);
}

bool AccessEnabled(KytAccessControl*, uint16_t item)
{
    return item == KYT_ACCESS_CONTROL_EXEC;
}

int Accept(KytExecChannel*, KytExecSession*, const KytExecMsg*)
{
    return 1;
}

int ReadOutput(KytExecChannel*, KytExecSession*, uint8_t* buffer, uint32_t, uint32_t* size, uint8_t* done)
{
    // The text comes from here and no process runs. Setting done in the same call makes these five
    // bytes both the first and the last chunk.
    memcpy(buffer, "hello", 5);
    *size = 5;
    *done = 1;
    return 1;
}

void FillCapset(KytExecChannel*, KytExecMsg* m)
{
    m->capabilities = KYT_EXEC_CAPABILITY_SRD;
    m->execStyles = KYT_EXEC_STYLE_CMD;
}

void SessionOutput(KytExecChannel*, KytExecSession*, const uint8_t* data, uint32_t size, uint8_t last, void*)
{
    g_wire->received.append(reinterpret_cast<const char*>(data), size);
    if (last)
        ++g_wire->finished;
}

// Both managers share this callback. The sharer's is registered with the wire as context and the
// viewer's with null, which tells the ends apart. The hooks are filled in before the pointer is
// published, so a thread that sees the pointer also sees the hooks.
void OnOpen(void* context, const char* name, int32_t, void* channel)
{
    if (strcmp(name, KYT_CHANNEL_NAME_EXEC) != 0)
        return;
    auto* c = static_cast<KytExecChannel*>(channel);
    c->FillCapset = FillCapset;
    if (context) {
        c->OnCmd = Accept;
        c->ReadOutput = ReadOutput;
        g_wire->server = c;
    } else {
        c->SessionOutput = SessionOutput;
        g_wire->client = c;
    }
}

void FreeCompanion(void* companion)
{
    delete static_cast<KytChannelHostCompanion*>(companion);
}

void* MakeCompanion(KytChannelHost* host)
{
    // This stands in the platform table under the host's name and puts the exec server channel
    // into the given host. The returned companion carries its own free function, which matches the
    // new used here.
    const KytChannelEntryFn entries[] = {KytExecServer_ChannelEntry};
    EXPECT_EQ(KytChannelHost_LoadChannels(host, entries, 1), 0);
    return new KytChannelHostCompanion{nullptr, FreeCompanion};
}

TEST(ExecManagerTest, OneExecutionThroughTwoManagers)
{
    Wire wire;
    g_wire = &wire;
    // Only the address matters: it gives the managers a non-null access object, and AccessEnabled
    // never looks inside it.
    static int accessObject;
    auto* access = reinterpret_cast<KytAccessControl*>(&accessObject);
    const KytChannelAccessHooks hooks{AccessEnabled, AccessEnabled, nullptr};
    KytChannel_SetAccessHooks(&hooks);
    KytPlatform_SetEntry(nullptr, "KytChannelHost", reinterpret_cast<KytPlatformFn>(&MakeCompanion));

    KytChannelManager* client = KytChannelManager_New(false, false, access);
    KytChannelManager* server = KytChannelManager_New(true, false, access);
    ASSERT_TRUE(client && server);
    // The callbacks are crossed: what the viewer writes is queued for the sharer, and the reverse.
    KytChannelManager_RegisterCallback(client, "Write", ToServer, nullptr);
    KytChannelManager_RegisterCallback(server, "Write", ToClient, nullptr);
    KytChannelManager_RegisterCallback(client, "Open", OnOpen, nullptr);
    KytChannelManager_RegisterCallback(server, "Open", OnOpen, &wire);
    ASSERT_EQ(KytExecClient_ChannelEntry(KytChannelManager_GetEntryPoints(client)), 1);

    std::atomic<bool> stop{false};
    // One thread delivers both directions in queue order. The lock is released before a message is
    // handed over, because handling it can write an answer through Queue, which takes the same
    // non-recursive mutex.
    std::thread pump([&] {
        while (!stop) {
            std::pair<bool, std::vector<uint8_t>> m;
            {
                std::lock_guard<std::mutex> guard(wire.lock);
                if (wire.messages.empty()) {
                    m.second.clear();
                } else {
                    m = std::move(wire.messages.front());
                    wire.messages.pop_front();
                }
            }
            if (m.second.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            KytStream s{};
            // The stream only borrows the bytes of m, which lives until this pass of the loop
            // ends.
            s.buffer = s.pointer = m.second.data();
            s.length = s.capacity = m.second.size();
            KytProtoHeader header{};
            if (KytProto_ReadHeader(&s, &header) == 1)
                KytChannelManager_RecvMsg(m.first ? server : client, &header);
        }
    });
    // Polls for at most 60 seconds, then checks once more, so a stalled exchange gives false and
    // not a hang.
    auto waitFor = [](auto condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return condition();
    };

    ASSERT_EQ(KytChannelManager_Load(server), 1);
    ASSERT_EQ(KytChannelManager_Load(client), 1);
    ASSERT_EQ(KytChannelManager_Begin(server), 1);
    ASSERT_GT(KytChannelManager_Begin(client), 0);
    ASSERT_TRUE(waitFor([&] {
        return KytChannelManager_GetState(client) == KYT_CHANNEL_MANAGER_READY &&
               KytChannelManager_GetState(server) == KYT_CHANNEL_MANAGER_READY;
    }));
    ASSERT_TRUE(wire.client.load() && wire.server.load());
    // Activation waits until both managers are ready and OnOpen has stored both channels, since
    // the checks below use those pointers.
    ASSERT_EQ(KytChannelManager_Activate(server), 1);
    ASSERT_EQ(KytChannelManager_Activate(client), 1);
    EXPECT_TRUE(waitFor([&] { return KytExecChannel_IsNegotiated(wire.client.load()); }));
    EXPECT_EQ(KytExecChannel_GetServerCapset(wire.client.load()), KYT_EXEC_STYLE_CMD);

    KytExecParams params{};
    params.style = KYT_EXEC_STYLE_CMD;
    params.command = "echo hello";
    KytExecSession* session = nullptr;
    EXPECT_EQ(KytExecChannel_Execute(wire.client.load(), &session, &params, nullptr), 1);
    EXPECT_TRUE(waitFor([&] { return wire.finished.load() == 1; }));
    EXPECT_EQ(wire.received, "hello");

    // The pump hands messages to both managers, so it must be joined before either is terminated
    // or freed.
    stop = true;
    pump.join();
    KytChannelManager_Terminate(client);
    KytChannelManager_Terminate(server);
    KytChannelManager_Free(client);
    KytChannelManager_Free(server);
    KytPlatform_SetEntry(nullptr, "KytChannelHost", nullptr);
    KytChannel_SetAccessHooks(nullptr);
    g_wire = nullptr;
}

} // namespace
