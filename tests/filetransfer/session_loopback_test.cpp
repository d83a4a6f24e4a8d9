// The two ends of the file-transfer channel loaded by two channel managers, a viewer's and a sharer's, joined back
// to back as a session would join them: each manager's framed messages go, on a thread per direction, into the
// other's RecvMsg.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "channel/access.h"
#include "channel/filetransfer/filetransfer.h"
#include "channel/host.h"
#include "channel/manager.h"
#include "core/proto.h"
#include "link.h"
#include "support/temp_dir.h"
#include "utils/file.h"
#include "utils/platform.h"

namespace {

// Sends files both ways between two channel managers in one process and compares what arrives with
// what was sent. A manager's "Write" callback queues the framed message in a Direction, whose
// thread hands it to the other manager, so a send does not run the receiver's code on the sender's
// stack. The client channel is registered through its entry function, the server channel by
// MakeCompanion, which is installed as a platform entry. Hooks and callbacks must be in place
// before the managers load, and the Direction threads must end before the managers are freed.
std::atomic<bool> g_access{true};

// Serves as both access hooks. It ignores the control object and refuses any item other than file
// transfer. The flag is atomic because hooks may be asked from several threads.
bool IsEnabled(KytAccessControl*, uint16_t item)
{
    return item == KYT_ACCESS_CONTROL_FILE_TRANSFER && g_access.load();
}

// The address is only a non-null token shared by both managers. Nothing may read through it as a
// real KytAccessControl, which works because IsEnabled ignores it.
KytAccessControl* FakeAccessControl()
{
    static int object;
    return reinterpret_cast<KytAccessControl*>(&object);
}

// The base must stay the first member, so that the untyped pointer from MakeCompanion is also the
// address of a KytChannelHostCompanion.
struct Companion {
    KytChannelHostCompanion base;
};

// Travels inside the companion, as its holder knows only the base; the cast to the full type must
// match the new in MakeCompanion.
void FreeCompanion(void* companion)
{
    delete static_cast<Companion*>(companion);
}

// Loads the server channel into the host it is given and returns a heap object to be released
// through FreeCompanion. The check is an EXPECT because a fatal gtest assertion cannot be used in
// a function that returns a value.
void* MakeCompanion(KytChannelHost* host)
{
    const KytChannelEntryFn entries[] = {KytFileTransferServer_ChannelEntry};
    EXPECT_EQ(KytChannelHost_LoadChannels(host, entries, 1), 0);
    return new Companion{{nullptr, FreeCompanion}};
}

// One direction of the session: a queue of framed messages and the thread that hands them to a manager.
class Direction {
public:
    explicit Direction(KytChannelManager* to) : to_(to), thread_([this] { Run(); }) {}
    // The flag is set under the lock so that the thread cannot miss the wake-up between testing
    // its condition and going to sleep. Messages still queued are delivered before the join
    // returns, so the target manager must still exist here.
    ~Direction()
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    // Static so that it fits a plain callback, with the Direction passed as context. The bytes are
    // copied, so the caller's buffer need not outlive the call, and the full length is returned
    // because the queue has no limit.
    static int32_t Write(void* context, const uint8_t* data, uint32_t length)
    {
        auto* self = static_cast<Direction*>(context);
        {
            std::lock_guard<std::mutex> guard(self->lock_);
            self->queue_.emplace_back(data, data + length);
        }
        self->wake_.notify_one();
        return static_cast<int32_t>(length);
    }

private:
    void Run()
    {
        for (;;) {
            std::vector<uint8_t> m;
            {
                std::unique_lock<std::mutex> guard(lock_);
                wake_.wait(guard, [this] { return stop_ || !queue_.empty(); });
                // An empty queue after the wait can only mean stop. With two messages left when
                // stop is set, the loop delivers both and returns on the third pass.
                if (queue_.empty())
                    return;
                // The message is moved out and the lock released before it is delivered, so the
                // sending manager can go on queueing while the receiver works.
                m = std::move(queue_.front());
                queue_.pop_front();
            }
            KytStream s{};
            // The stream is a view of m and owns nothing. RecvMsg gets only the header, so m and s
            // have to stay alive until it returns.
            s.buffer = s.pointer = m.data();
            s.length = s.capacity = m.size();
            KytProtoHeader header{};
            if (KytProto_ReadHeader(&s, &header) == 1)
                KytChannelManager_RecvMsg(to_, &header);
        }
    }
    KytChannelManager* to_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::vector<uint8_t>> queue_;
    bool stop_ = false;
    // Declared last because members are built in this order: Run starts at once and needs the
    // lock, the condition, the queue and the flag ready.
    std::thread thread_;
};

struct Opened {
    std::mutex lock;
    KytFileTransferChannel* channel = nullptr;
};

// The name is checked first because the cast of the channel pointer is valid only for this
// channel.
void OnOpen(void* context, const char* name, int32_t, void* channel)
{
    if (std::string(name) != "KytFileTransfer")
        return;
    auto* opened = static_cast<Opened*>(context);
    std::lock_guard<std::mutex> guard(opened->lock);
    opened->channel = static_cast<KytFileTransferChannel*>(channel);
}

TEST(FileTransferSessionTest, TransfersOverTwoChannelManagers)
{
    KytChannelAccessHooks hooks{IsEnabled, IsEnabled, nullptr};
    KytChannel_SetAccessHooks(&hooks);
    // Set before the server manager loads, since the server's channel comes only from here; no
    // entry function is called for it directly, as is done for the client.
    KytPlatform_SetEntry(nullptr, "KytChannelHost", reinterpret_cast<KytPlatformFn>(&MakeCompanion));
    kyt_test::TempDir dir("kyt_ft_session");

    KytChannelManager* client = KytChannelManager_New(false, false, FakeAccessControl());
    KytChannelManager* server = KytChannelManager_New(true, false, FakeAccessControl());
    ASSERT_TRUE(client && server);
    Opened clientOpened, serverOpened;
    KytChannelManager_RegisterCallback(client, "Open", OnOpen, &clientOpened);
    KytChannelManager_RegisterCallback(server, "Open", OnOpen, &serverOpened);
    ASSERT_EQ(KytFileTransferClient_ChannelEntry(KytChannelManager_GetEntryPoints(client)), 1);
    {
        // This inner block bounds the life of both Directions: their threads are joined at its
        // end, while the managers they deliver to still exist.
        auto toServer = std::make_unique<Direction>(server);
        auto toClient = std::make_unique<Direction>(client);
        KytChannelManager_RegisterCallback(client, "Write", Direction::Write, toServer.get());
        KytChannelManager_RegisterCallback(server, "Write", Direction::Write, toClient.get());
        ASSERT_EQ(KytChannelManager_Load(server), 1);
        ASSERT_EQ(KytChannelManager_Load(client), 1);
        ASSERT_EQ(KytChannelManager_Begin(server), 1);
        ASSERT_GT(KytChannelManager_Begin(client), 0);
        ASSERT_TRUE(ft_test::WaitFor([&] {
            return KytChannelManager_GetState(client) == KYT_CHANNEL_MANAGER_READY &&
                   KytChannelManager_GetState(server) == KYT_CHANNEL_MANAGER_READY;
        }));
        // Index 0 is the client and 1 the server, the same numbering as i and from below.
        KytFileTransferChannel* ends[2] = {clientOpened.channel, serverOpened.channel};
        ASSERT_TRUE(ends[0] && ends[1]);
        for (int i = 0; i < 2; ++i) {
            KytFileTransferChannel_SetDownloadDirectory(ends[i], dir.Path(i ? "server" : "client").c_str());
            KytFileTransferChannel_SetChunkInterval(ends[i], 0);
            ASSERT_EQ(KytFileTransferChannel_Start(ends[i]), 1);
        }
        ASSERT_EQ(KytChannelManager_Activate(server), 1);
        ASSERT_EQ(KytChannelManager_Activate(client), 1);
        // Transfers start only once the client end reports access, which is waited for because
        // messages cross on other threads.
        ASSERT_TRUE(ft_test::WaitFor([&] { return KytFileTransferChannel_HasAccess(ends[0]); }));

        // A fixed seed gives the same file contents on each run.
        std::mt19937 random(11);
        for (int from = 0; from < 2; ++from) {
            // The sizes sit around the 8192-byte chunk: 0 has no data, 8193 needs a second chunk
            // for one byte, and 3 MiB is exactly 384 full chunks.
            for (size_t size : {size_t{0}, size_t{8193}, size_t{3u << 20}}) {
                SCOPED_TRACE(std::to_string(from) + " sends " + std::to_string(size));
                std::vector<uint8_t> bytes(size);
                for (auto& b : bytes)
                    b = static_cast<uint8_t>(random());
                // Both directions reuse the name, but the source lies in the top folder and the
                // targets in "server/" and "client/", so the received file does not meet a taken
                // name.
                const std::string name = std::string("s").append(std::to_string(size));
                const std::string source = dir.Path(name);
                ASSERT_TRUE(KytFile_Save(source.c_str(), bytes.data(), bytes.size()));
                KytFileTransferSessionContext* session = nullptr;
                ASSERT_EQ(KytFileTransferChannel_Create(ends[from], &session, source.c_str()), 1);
                // Both counts must drop to 0: the sender being done does not show that the
                // receiver has finished its file.
                ASSERT_TRUE(ft_test::WaitFor([&] {
                    return KytFileTransferChannel_GetSessionCount(ends[0]) == 0 &&
                           KytFileTransferChannel_GetSessionCount(ends[1]) == 0;
                }));
                const std::string target = dir.Path(std::string(from ? "client/" : "server/") + name);
                std::ifstream in(target, std::ios::binary);
                // The extra parentheses around the first iterator keep this from being parsed as a
                // function declaration.
                const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                EXPECT_TRUE(got == bytes);
            }
        }
        // The negotiation left both ends at the largest chunk size.
        EXPECT_EQ(KytFileTransferChannel_GetChunkSize(ends[0]), 8192u);
        EXPECT_EQ(KytFileTransferChannel_GetChunkSize(ends[1]), 8192u);
        // The channels stop and the managers terminate inside the block, because the "Write"
        // callbacks still point at the Directions.
        KytFileTransferChannel_Stop(ends[0]);
        KytFileTransferChannel_Stop(ends[1]);
        KytChannelManager_Terminate(client);
        KytChannelManager_Terminate(server);
    }
    KytChannelManager_Free(client);
    KytChannelManager_Free(server);
    // The platform entry and the hooks are global, so they are cleared for tests that run later in
    // the same process.
    KytPlatform_SetEntry(nullptr, "KytChannelHost", nullptr);
    KytChannel_SetAccessHooks(nullptr);
}

} // namespace
