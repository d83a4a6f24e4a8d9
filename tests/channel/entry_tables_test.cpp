// A viewer's and a sharer's channel manager back to back, each loading the channels of its own entry table: the
// channels the application really builds are offered, negotiated, opened and started, and the sharer's in-process
// host gives them the registered companions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channel/channel.h"
#include "channel/companions.h"
#include "channel/host_companion.h"
#include "channel/local.h"
#include "channel/manager.h"
#include "platform/x11clip/companion_defaults.h"
#include "support/log_capture.h"
#include "utils/log.h"
#include "utils/platform.h"

namespace {

KytAccessControl* FakeAccessControl()
{
    static int object;
    return reinterpret_cast<KytAccessControl*>(&object);
}

struct Side {
    std::mutex lock;
    std::vector<std::string> opened; // "Open"(name, id), as "name=id"
};

void OnOpen(void* context, const char* name, int32_t id, void*)
{
    auto* side = static_cast<Side*>(context);
    std::lock_guard<std::mutex> guard(side->lock);
    side->opened.push_back(std::string(name) + "=" + std::to_string(id));
}

// The two managers joined through their "Write" callbacks; the channels' workers may write from their own threads.
class RealPair {
public:
    Side viewer;
    Side sharer;
    KytChannelManager* client = nullptr;
    KytChannelManager* server = nullptr;

    RealPair()
    {
        EXPECT_TRUE(KytChannelHostEx_RegisterPlatformEntry(nullptr));
        client = KytChannelManager_New(false, false, FakeAccessControl());
        server = KytChannelManager_New(true, false, FakeAccessControl());
        EXPECT_NE(client, nullptr);
        EXPECT_NE(server, nullptr);
        KytChannelManager_RegisterCallback(client, "Write", ToServer, this);
        KytChannelManager_RegisterCallback(server, "Write", ToClient, this);
        KytChannelManager_RegisterCallback(client, "Open", OnOpen, &viewer);
        KytChannelManager_RegisterCallback(server, "Open", OnOpen, &sharer);
    }

    ~RealPair()
    {
        KytChannelManager_Terminate(client);
        KytChannelManager_Terminate(server);
        KytChannelManager_Free(client);
        KytChannelManager_Free(server);
        KytPlatform_SetEntry(nullptr, "KytChannelHost", nullptr);
    }

    void Connect()
    {
        ASSERT_EQ(KytChannelManager_Load(server), 1);
        ASSERT_EQ(KytChannelManager_Load(client), 1);
        ASSERT_EQ(KytChannelManager_Begin(server), 1);
        ASSERT_GT(KytChannelManager_Begin(client), 0);
        Pump();
        ASSERT_EQ(KytChannelManager_GetState(client), KYT_CHANNEL_MANAGER_READY);
        ASSERT_EQ(KytChannelManager_GetState(server), KYT_CHANNEL_MANAGER_READY);
        ASSERT_EQ(KytChannelManager_Activate(server), 1);
        ASSERT_EQ(KytChannelManager_Activate(client), 1);
        Pump();
    }

    // Delivers what is queued, including what the deliveries make the channels write.
    void Pump()
    {
        for (;;) {
            Message m;
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (wire_.empty())
                    return;
                m = std::move(wire_.front());
                wire_.pop_front();
            }
            KytStream s{};
            s.buffer = s.pointer = m.bytes.data();
            s.length = s.capacity = m.bytes.size();
            KytProtoHeader header{};
            ASSERT_EQ(KytProto_ReadHeader(&s, &header), 1);
            EXPECT_GT(KytChannelManager_RecvMsg(m.toServer ? server : client, &header), 0);
        }
    }

    std::vector<std::string> Opened(Side& side)
    {
        std::lock_guard<std::mutex> guard(side.lock);
        return side.opened;
    }

private:
    struct Message {
        bool toServer = false;
        std::vector<uint8_t> bytes;
    };
    std::mutex lock_;
    std::deque<Message> wire_;

    static int32_t Queue(RealPair* pair, bool toServer, const uint8_t* data, uint32_t length)
    {
        std::lock_guard<std::mutex> guard(pair->lock_);
        pair->wire_.push_back({toServer, std::vector<uint8_t>(data, data + length)});
        return static_cast<int32_t>(length);
    }
    static int32_t ToServer(void* context, const uint8_t* data, uint32_t length)
    {
        return Queue(static_cast<RealPair*>(context), true, data, length);
    }
    static int32_t ToClient(void* context, const uint8_t* data, uint32_t length)
    {
        return Queue(static_cast<RealPair*>(context), false, data, length);
    }
};

// The channels of both tables, in the sharer's table order, with the id each is carried under.
const std::vector<std::pair<std::string, int32_t>> NEGOTIATED = {
    {"KytClipboard", 0},
    {"KytFileTransfer", 1},
    {"KytExec", 2},
    {"KytChat", 3},
};

TEST(EntryTablesTest, RealChannelsNegotiateOpenAndStartOnBothEnds)
{
    RealPair pair;
    pair.Connect();
    std::vector<std::string> viewerOpened;
    std::vector<std::string> sharerOpened = {"KytLocal=0"}; // the sharer's local channel opens at load
    for (const auto& [name, id] : NEGOTIATED) {
        viewerOpened.push_back(name + "=" + std::to_string(id));
        sharerOpened.push_back(name + "=" + std::to_string(id));
        for (KytChannelManager* manager : {pair.client, pair.server}) {
            const char* end = manager == pair.client ? "viewer " : "sharer ";
            EXPECT_EQ(KytChannelManager_GetChannelId(manager, name.c_str()), id) << end << name;
            EXPECT_EQ(KytChannelManager_GetChannelState(manager, name.c_str()), KYT_CHANNEL_STATE_STARTED)
                << end << name;
        }
    }
    EXPECT_EQ(pair.Opened(pair.viewer), viewerOpened);
    EXPECT_EQ(pair.Opened(pair.sharer), sharerOpened);
    // "KytLocal" stays between the sharer's session and its application.
    EXPECT_EQ(KytChannelManager_GetChannelId(pair.client, "KytLocal"), -1);
    EXPECT_EQ(KytChannelManager_GetChannelId(pair.server, "KytLocal"), -1);
    EXPECT_NE(KytChannelManager_GetLocalHandle(pair.server, "KytLocal"), nullptr);
}

// Restores DISPLAY when the test ends.
class DisplayUnset {
public:
    DisplayUnset()
    {
        if (const char* value = std::getenv("DISPLAY"))
            saved_ = value;
        unsetenv("DISPLAY");
    }
    ~DisplayUnset()
    {
        if (saved_)
            setenv("DISPLAY", saved_->c_str(), 1);
    }

private:
    std::optional<std::string> saved_;
};

// With the default companions registered and no X display, the sharer's channels still open and start: the chat
// and file-transfer channels get their companions, the clipboard channel none (and the log says why).
TEST(EntryTablesTest, DefaultCompanionsWithoutADisplay)
{
    DisplayUnset noDisplay;
    kyt_test::LogCapture logs;
    ASSERT_EQ(KytChannelCompanions_RegisterDefaults(), 1);
    ASSERT_EQ(KytChannelCompanions_RegisterDefaults(), 1); // again: the same operations
    const KytChannelCompanionOps clipboard = KytChannelCompanions_Get("KytClipboard");
    const KytChannelCompanionOps chat = KytChannelCompanions_Get("KytChat");
    EXPECT_TRUE(clipboard.create && clipboard.start && clipboard.free);
    EXPECT_TRUE(chat.create && chat.start && chat.free && chat.show);
    const KytChannelCompanionOps transfer = KytChannelCompanions_Get("KytFileTransfer");
    EXPECT_TRUE(transfer.create && transfer.start && transfer.free && transfer.show && transfer.sendFile);
    EXPECT_EQ(KytChannelCompanions_Get("KytExec").create, nullptr);
    {
        RealPair pair;
        pair.Connect();
        for (const auto& [name, id] : NEGOTIATED)
            EXPECT_EQ(KytChannelManager_GetChannelState(pair.server, name.c_str()), KYT_CHANNEL_STATE_STARTED) << name;
        auto* local = static_cast<KytLocalChannel*>(KytChannelManager_GetLocalHandle(pair.server, "KytLocal"));
        ASSERT_NE(local, nullptr);
        EXPECT_NE(KytLocalChannel_GetChannelByName(local, "KytChat"), nullptr);
        EXPECT_NE(KytLocalChannel_GetChannelByName(local, "KytFileTransfer"), nullptr);
        EXPECT_EQ(KytLocalChannel_GetChannelByName(local, "KytClipboard"), nullptr);
        EXPECT_GE(logs.Count(KYT_LOG_WARN, "no clipboard companion"), 1);
    }
    for (const char* name : {"KytClipboard", "KytFileTransfer", "KytChat"})
        KytChannelCompanions_Set(name, nullptr);
}

} // namespace
