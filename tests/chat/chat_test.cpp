// Two chat channels back to back: a viewer-end and a sharer-end channel manager joined through their "Write"
// callbacks, the viewer's chat loaded from its entry and the sharer's through an in-process channel host, each with
// its companion made when the channel opens and freed when it closes, as the hosts do.
#include "channel/chat/chat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/access.h"
#include "channel/chat/chat_ex.h"
#include "channel/chat/chat_msg.h"
#include "channel/chat/chat_window.h"
#include "channel/host.h"
#include "channel/manager.h"
#include "core/analytics.h"
#include "utils/app.h"
#include "core/proto.h"
#include "core/settings.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/file.h"
#include "utils/i18n.h"
#include "utils/log.h"
#include "utils/platform.h"
#include "utils/string.h"

namespace {

using kyt_test::LogCapture;
using kyt_test::TempDir;

// The condition is tried before the clock is looked at, so it runs at least once even with a zero
// limit and a condition that already holds costs no sleep. The clock is steady, so a change of
// system time cannot shorten or stretch the wait. A timeout only returns false; callers have to
// check it.
bool WaitFor(const std::function<bool()>& done, int seconds = 20)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// ---- Access control: one flag per end ----

struct FakeAccess {
    // Atomic because a test switches it while other threads may be asking IsEnabled.
    std::atomic<bool> chat{true};
};
// Globals, so a value left behind would reach the next test; ~ChatPair sets both back to true.
FakeAccess g_viewerAccess;
FakeAccess g_sharerAccess;

// The KytAccessControl pointer is never a real one here: ChatPair passes the address of a
// FakeAccess to KytChannelManager_New, and it is cast back. Items other than chat are granted, so
// a test that turns chat off changes nothing else.
bool IsEnabled(KytAccessControl* accessControl, uint16_t item)
{
    auto* access = reinterpret_cast<FakeAccess*>(accessControl);
    return item == KYT_ACCESS_CONTROL_CHAT ? access->chat.load() : true;
}

// ---- What one end sees through its companion's window callbacks ----

struct Seen {
    // Guards the vectors and the counters, which callbacks change while the test thread polls.
    // slowMs and freed are read without it, so they have to be in place before the texts that
    // depend on them are sent.
    std::mutex lock;
    std::vector<std::string> texts;
    std::vector<uint32_t> ids;
    std::vector<uint32_t> textTimes;
    int syncs = 0;
    int nameChanges = 0;
    int shows = 0;
    int slowMs = 0;                     // each text takes this long to handle
    // Points at the flag of the End that holds this object. It stays null for a Seen used on its
    // own, which is why OnWindowText tests the pointer before the flag.
    std::atomic<bool>* freed = nullptr; // set once the companion is freed
    std::atomic<int> afterFree{0};

    // For polling while callbacks may still be adding entries. Tests read the vectors directly
    // only after a wait has shown that the expected entries arrived.
    size_t TextCount()
    {
        std::lock_guard<std::mutex> guard(lock);
        return texts.size();
    }
    int Syncs()
    {
        std::lock_guard<std::mutex> guard(lock);
        return syncs;
    }
    int NameChanges()
    {
        std::lock_guard<std::mutex> guard(lock);
        return nameChanges;
    }
};

void OnWindowSync(void* context, KytChatChannelEx*, uint32_t)
{
    auto* seen = static_cast<Seen*>(context);
    std::lock_guard<std::mutex> guard(seen->lock);
    ++seen->syncs;
}

// The three vectors grow together under one lock, so index i in texts, ids and textTimes describes
// the same message. The text is copied into a string, so the pointer is needed only during the
// call.
void OnWindowText(void* context, KytChatChannelEx*, uint32_t time, uint32_t id, const char* text)
{
    auto* seen = static_cast<Seen*>(context);
    // Checked on entry, before the artificial delay: a handler that began while the companion was
    // alive is not counted, one that begins after the free is.
    if (seen->freed && seen->freed->load())
        ++seen->afterFree;
    // Sleeps before taking the lock, so a slow handler does not hold up a test polling TextCount.
    if (seen->slowMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(seen->slowMs));
    std::lock_guard<std::mutex> guard(seen->lock);
    seen->texts.emplace_back(text);
    seen->ids.push_back(id);
    seen->textTimes.push_back(time);
}

void OnWindowNameChange(void* context, KytChatChannelEx*, uint32_t)
{
    auto* seen = static_cast<Seen*>(context);
    std::lock_guard<std::mutex> guard(seen->lock);
    ++seen->nameChanges;
}

void OnWindowShow(void* context, KytChatChannelEx*)
{
    auto* seen = static_cast<Seen*>(context);
    std::lock_guard<std::mutex> guard(seen->lock);
    ++seen->shows;
}

// One side of the conversation. Its address is the context of the Open and Close callbacks and
// that of its seen member the context of the window callbacks, so it must stay in place until the
// channel manager is gone.
struct End {
    KytSettings* settings = nullptr;
    KytChatChannel* chat = nullptr;
    KytChatChannelEx* companion = nullptr;
    std::atomic<bool> freed{false};
    Seen seen;
    bool server = false;

    // Runs inside the manager's or host's Open callback. The assertion leaves only this function
    // on failure, so the rest of the test goes on with companion null.
    void OpenCompanion(void* channel)
    {
        chat = static_cast<KytChatChannel*>(channel);
        companion = KytChatChannelEx_New(chat, server ? 1 : 0, settings);
        ASSERT_NE(companion, nullptr);
        KytChatChannelEx_RegisterCallback(companion, "OnSync", OnWindowSync, &seen);
        KytChatChannelEx_RegisterCallback(companion, "OnText", OnWindowText, &seen);
        KytChatChannelEx_RegisterCallback(companion, "OnNameChange", OnWindowNameChange, &seen);
        KytChatChannelEx_RegisterCallback(companion, "OnShow", OnWindowShow, &seen);
        seen.freed = &freed;
    }
    // The flag is raised after the free has returned, so texts still handed over during the free
    // are not counted as late. Clearing the pointers lets ChatPair::Close see that the callback
    // ran. When a test has already closed the companion by hand, a later Close callback passes
    // null to the free function.
    void CloseCompanion()
    {
        KytChatChannelEx_Free(companion);
        freed = true;
        companion = nullptr;
        chat = nullptr;
    }
};

// The viewer's manager calls "Open" and "Close" with the channel object; the sharer's host does the same.
void ViewerOpen(void* context, const char* name, int32_t, void* channel)
{
    // Open is reported by channel name, and a different channel's object must not be cast to
    // KytChatChannel.
    if (std::strcmp(name, KYT_CHANNEL_NAME_CHAT) == 0)
        static_cast<End*>(context)->OpenCompanion(channel);
}

void ViewerClose(void* context, const char* name, int32_t, void*)
{
    if (std::strcmp(name, KYT_CHANNEL_NAME_CHAT) == 0)
        static_cast<End*>(context)->CloseCompanion();
}

// Same work as ViewerOpen, in the shape the host expects: its callbacks return an int, and this
// one answers 1 whatever the channel is.
int HostOpen(void* context, const char* name, int32_t, void* channel)
{
    ViewerOpen(context, name, 0, channel);
    return 1;
}

// Passes null for the channel because ViewerClose does not look at it; the End already holds what
// has to be freed.
int HostClose(void* context, const char* name, int32_t, void*)
{
    ViewerClose(context, name, 0, nullptr);
    return 1;
}

// MakeHostCompanion is given only the host, so the sharer's End reaches it through this global.
// The ChatPair constructor sets it before the channels are loaded, which limits the tests to one
// pair at a time.
End* g_sharerEnd = nullptr;

// The base comes first, so a pointer to this struct can also be read as a pointer to
// KytChannelHostCompanion.
struct HostCompanion {
    KytChannelHostCompanion base;
};

// Stored in the base as its free function, so that the object is released with the same type it
// was allocated with.
void FreeHostCompanion(void* companion)
{
    delete static_cast<HostCompanion*>(companion);
}

// Stands in for the host's own companion constructor. Open and Close are registered before the
// chat entry is loaded, so that no opening of the channel can be missed. Ownership of the returned
// object goes to the caller, which releases it through FreeHostCompanion.
void* MakeHostCompanion(KytChannelHost* host)
{
    KytChannelHost_RegisterCallback(host, "Open", HostOpen, g_sharerEnd);
    KytChannelHost_RegisterCallback(host, "Close", HostClose, g_sharerEnd);
    const KytChannelEntryFn entries[] = {KytChatServer_ChannelEntry};
    EXPECT_EQ(KytChannelHost_LoadChannels(host, entries, 1), 0);
    return new HostCompanion{{nullptr, FreeHostCompanion}};
}

// An empty log path turns chat logging off, so tests that do not look at history write none. A
// null name or target id leaves that setting untouched. The caller owns the result; handing it to
// ChatPair passes the ownership on.
KytSettings* NewSettings(const char* friendlyName, const std::string& logPath, const char* targetId = nullptr)
{
    KytSettings* s = KytSettings_New(0, nullptr);
    EXPECT_NE(s, nullptr);
    if (friendlyName)
        KytSettings_SetFriendlyName(s, friendlyName);
    if (!logPath.empty())
        KytSettings_SetChatLogPath(s, logPath.c_str());
    else
        KytSettings_SetChatLogEnabled(s, false);
    if (targetId)
        KytSettings_SetTargetId(s, targetId);
    return s;
}

// Expected names follow the active translation, as the library's own fallback does; the plain
// English word is used when the lookup gives null or an empty string.
const char* Unknown()
{
    const char* t = KytT("unknown");
    return t && *t ? t : "unknown";
}

// Owns both managers and both settings objects. Nothing one side writes reaches the other by
// itself: Queue stores it in wire_ and Pump delivers it on the test's thread, so a test decides
// when a message arrives. It installs process-wide hooks and a global End, so two pairs must not
// exist at once.
class ChatPair {
public:
    End viewer;
    End sharer;
    KytChannelManager* client = nullptr;
    KytChannelManager* server = nullptr;

    ChatPair(KytSettings* viewerSettings, KytSettings* sharerSettings)
    {
        // Static, so the table is still there whenever the hooks are called, not just during the
        // constructor.
        static const KytChannelAccessHooks hooks = {IsEnabled, nullptr, nullptr};
        KytChannel_SetAccessHooks(&hooks);
        viewer.settings = viewerSettings;
        sharer.settings = sharerSettings;
        sharer.server = true;
        g_sharerEnd = &sharer;
        client = KytChannelManager_New(false, false, reinterpret_cast<KytAccessControl*>(&g_viewerAccess));
        server = KytChannelManager_New(true, false, reinterpret_cast<KytAccessControl*>(&g_sharerAccess));
        KytChannelManager_RegisterCallback(client, "Write", ToServer, this);
        KytChannelManager_RegisterCallback(server, "Write", ToClient, this);
        KytChannelManager_RegisterCallback(client, "Open", ViewerOpen, &viewer);
        KytChannelManager_RegisterCallback(client, "Close", ViewerClose, &viewer);
        // The viewer's chat entry is run directly against the client manager's entry points; the
        // sharer's runs later, inside MakeHostCompanion.
        EXPECT_EQ(KytChatClient_ChannelEntry(KytChannelManager_GetEntryPoints(client)), 1);
        KytPlatform_SetEntry(nullptr, "KytChannelHost", reinterpret_cast<KytPlatformFn>(&MakeHostCompanion));
    }

    // The managers go first, because their Close callbacks use the End members and free companions
    // that were created with these settings. Only then are the platform entry, the access hooks
    // and the settings taken away.
    ~ChatPair()
    {
        Close();
        KytPlatform_SetEntry(nullptr, "KytChannelHost", nullptr);
        KytChannel_SetAccessHooks(nullptr);
        KytSettings_Free(viewer.settings);
        KytSettings_Free(sharer.settings);
        g_viewerAccess.chat = true;
        g_sharerAccess.chat = true;
    }

    // Can run twice: a test may call it and the destructor calls it again, then with null
    // managers. The two checks confirm that each companion that was opened has also been closed.
    void Close()
    {
        KytChannelManager_Free(client);
        KytChannelManager_Free(server);
        client = server = nullptr;
        EXPECT_EQ(viewer.companion, nullptr);
        EXPECT_EQ(sharer.companion, nullptr);
    }

    // Negotiates and starts the channels; the Syncs are exchanged once the test pumps.
    void Connect()
    {
        // A failed assertion leaves only this function, not the test that called it.
        ASSERT_EQ(KytChannelManager_Load(server), 1);
        ASSERT_EQ(KytChannelManager_Load(client), 1);
        ASSERT_EQ(KytChannelManager_Begin(server), 1);
        ASSERT_GT(KytChannelManager_Begin(client), 0);
        // Carries what both Begin calls queued to the other side, and any replies, before either
        // end is activated.
        Pump();
        ASSERT_EQ(KytChannelManager_Activate(server), 1);
        ASSERT_EQ(KytChannelManager_Activate(client), 1);
        // These pointers are set only by OpenCompanion, so they show that the Open callback ran on
        // each side.
        ASSERT_NE(viewer.chat, nullptr);
        ASSERT_NE(sharer.chat, nullptr);
    }

    // Connects and waits until both ends have the other's Sync.
    void Sync()
    {
        Connect();
        // Exactly one Sync on each side: a repeated one makes the wait run out instead of passing
        // unnoticed.
        ASSERT_TRUE(PumpUntil([&] { return viewer.seen.Syncs() == 1 && sharer.seen.Syncs() == 1; }));
    }

    // Delivers queued messages (the workers keep writing) until done answers true.
    bool PumpUntil(const std::function<bool()>& done)
    {
        // Each attempt delivers first and asks afterwards. Plain WaitFor moves no messages, so
        // waiting with it for something still on the wire would run into the time limit.
        return WaitFor([&] {
            Pump();
            return done();
        });
    }

    // Runs until the queue is empty, including answers that are queued while it is delivering. A
    // message is taken off the queue before it is parsed, so one whose header cannot be read is
    // dropped and ends the call.
    void Pump()
    {
        for (;;) {
            Message m;
            {
                // Held only while taking the message out. KytChannelManager_RecvMsg can lead to a
                // write, which enters Queue and takes the same non-recursive mutex; holding it
                // across the call would deadlock.
                std::lock_guard<std::mutex> guard(lock_);
                if (wire_.empty())
                    return;
                m = std::move(wire_.front());
                wire_.pop_front();
            }
            KytStream s{};
            // The stream borrows the bytes of m, which therefore has to live until the manager has
            // handled the message.
            s.buffer = s.pointer = m.bytes.data();
            s.length = s.capacity = m.bytes.size();
            KytProtoHeader header{};
            ASSERT_EQ(KytProto_ReadHeader(&s, &header), 1);
            KytChannelManager_RecvMsg(m.toServer ? server : client, &header);
        }
    }

    // Chat messages each end wrote, in order (the bytes of every channel-data message).
    std::vector<std::vector<uint8_t>> Sent(bool byViewer)
    {
        // Returns a copy taken under the lock, so a test can examine it while workers go on
        // writing.
        std::lock_guard<std::mutex> guard(lock_);
        return byViewer ? sentByViewer_ : sentBySharer_;
    }

    // Hands raw chat bytes to one end as if its peer had sent them.
    void Inject(bool toSharer, const std::vector<uint8_t>& bytes)
    {
        // The id is looked up in the sender's manager: a message for the sharer is numbered as the
        // viewer would number it.
        const int32_t id = KytChannelManager_GetChannelId(toSharer ? client : server, KYT_CHANNEL_NAME_CHAT);
        ASSERT_GE(id, 0);
        KytStream s{};
        ASSERT_NE(KytStream_Init(&s, nullptr, 64, true), nullptr);
        ASSERT_EQ(KytProto_Prologue(&s), 1);
        // The stream starts with 64 bytes and a body can be longer, such as the 84-byte Sync built
        // in ReceivedMessagesAreReportedOrRefused, so room is ensured before the unchecked write.
        ASSERT_TRUE(KytStream_CheckSafeWrite(&s, bytes.size()));
        KytStream_Write(&s, bytes.data(), bytes.size());
        KytProtoHeader header{};
        ASSERT_EQ(KytProto_Epilogue(&s, &header, static_cast<uint8_t>(id), KYT_PROTO_MSG_CLASS_CHANNEL), 1);
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Copied because header.message points into the stream that is released below.
            // Injected messages go straight to the wire and are not added to the sent lists, so
            // Sent shows only what the ends wrote themselves.
            wire_.push_back({toSharer, std::vector<uint8_t>(header.message, header.message + header.messageLength)});
        }
        KytStream_Uninit(&s);
    }

private:
    struct Message {
        bool toServer = false;
        std::vector<uint8_t> bytes;
    };
    // Guards the wire and both sent lists, which the workers fill while the test's thread empties
    // or copies them.
    std::mutex lock_;
    std::deque<Message> wire_;
    std::vector<std::vector<uint8_t>> sentByViewer_;
    std::vector<std::vector<uint8_t>> sentBySharer_;

    // Shared body of the two Write callbacks, which can run on worker threads. The bytes are
    // copied, since the writer's buffer is only known to be valid during the call. Returning the
    // full length reports a complete write.
    static int32_t Queue(ChatPair* pair, bool toServer, const uint8_t* data, uint32_t length)
    {
        std::lock_guard<std::mutex> guard(pair->lock_);
        pair->wire_.push_back({toServer, std::vector<uint8_t>(data, data + length)});
        KytStream s{};
        // The cast is needed because the stream's fields are not const; the stream is only read
        // from here.
        s.buffer = s.pointer = const_cast<uint8_t*>(data);
        s.length = s.capacity = length;
        KytProtoHeader header{};
        // Negotiation traffic is put on the wire too but kept out of the sent lists, so a test
        // comparing a whole list sees chat messages alone.
        if (KytProto_ReadHeader(&s, &header) == 1 &&
            (header.flags & KYT_PROTO_FLAG_CLASS_MASK) == KYT_PROTO_MSG_CLASS_CHANNEL)
            (toServer ? pair->sentByViewer_ : pair->sentBySharer_)
                .emplace_back(header.body, header.body + header.bodySize);
        return static_cast<int32_t>(length);
    }
    static int32_t ToServer(void* context, const uint8_t* data, uint32_t length)
    {
        return Queue(static_cast<ChatPair*>(context), true, data, length);
    }
    static int32_t ToClient(void* context, const uint8_t* data, uint32_t length)
    {
        return Queue(static_cast<ChatPair*>(context), false, data, length);
    }
};

// A chat message begins with its type byte. An empty message gets a filler value, so it keeps its
// place in the list and no byte is read past its end.
std::vector<uint8_t> Types(const std::vector<std::vector<uint8_t>>& messages)
{
    std::vector<uint8_t> types;
    for (const auto& m : messages)
        types.push_back(m.empty() ? 0xEE : m[0]);
    return types;
}

// A failed read is recorded but does not stop the test, so the returned message may then be only
// partly filled.
KytChatMsg Parse(const std::vector<uint8_t>& bytes)
{
    KytChatMsg msg{};
    EXPECT_EQ(KytChatMsg_Read(bytes.data(), bytes.size(), &msg), KYT_CHAT_MSG_OK);
    return msg;
}

// The stream position after writing is the encoded size, which may be less than the buffer's
// capacity. The bytes are copied out before the buffer is released.
std::vector<uint8_t> Encode(const KytChatMsg& msg)
{
    KytStream s{};
    EXPECT_NE(KytStream_Init(&s, nullptr, 64, true), nullptr);
    EXPECT_EQ(KytChatMsg_Write(&s, &msg), KYT_CHAT_MSG_OK);
    std::vector<uint8_t> bytes(s.buffer, s.buffer + KytStream_GetPosition(&s));
    KytStream_Uninit(&s);
    return bytes;
}

// A file that does not exist yet gives an empty list, so this can be polled while history is still
// being written. The lines come back without their newline.
std::vector<std::string> ReadLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// ---- Entries ----

struct Registered {
    std::string name;
    uint32_t flags = 0;
};

// Takes the place of the real registration call. Its arguments carry no context for the test, so
// the record is fetched through GetChannelHost, which RegisteredOf answers with a Registered in
// disguise.
int RecordRegistration(KytChannelEntryPoints* entryPoints, void*, KytChannelInitHandle**, const char* name,
                       uint32_t flags, KytChannelInitEventFn)
{
    auto* r = reinterpret_cast<Registered*>(entryPoints->GetChannelHost(entryPoints));
    r->name = name;
    r->flags = flags;
    return 1;
}

Registered* g_registered = nullptr;

KytChannelHost* RegisteredOf(KytChannelEntryPoints*)
{
    return reinterpret_cast<KytChannelHost*>(g_registered);
}

TEST(ChatChannelTest, EntriesRegisterTheirSidesFlags)
{
    const std::vector<std::pair<KytChannelEntryFn, uint32_t>> cases = {
        {KytChatClient_ChannelEntry, 0x70000},
        {KytChatServer_ChannelEntry, 0x60000},
    };
    for (const auto& [entry, flags] : cases) {
        // A fresh record for each entry, so an entry that registers nothing cannot pass on what
        // the previous one left.
        Registered r;
        g_registered = &r;
        // Zeroed first, so fields other than the size and the two functions below are null rather
        // than random.
        KytChannelEntryPoints ep{};
        ep.size = KYT_CHANNEL_ENTRY_POINTS_SIZE;
        ep.RegisterChannel = RecordRegistration;
        ep.GetChannelHost = RegisteredOf;
        EXPECT_EQ(entry(&ep), 1);
        EXPECT_EQ(r.name, "KytChat");
        EXPECT_EQ(r.flags, flags);
    }
    // The record it pointed to was local to the loop and is gone.
    g_registered = nullptr;
}

TEST(ChatChannelTest, ViewerSyncsFirstAndSharerAnswersWithItsNames)
{
    TempDir dir("kyt_chat");
    ChatPair pair(NewSettings("Alice", ""), NewSettings(nullptr, ""));
    // Connect ends with activation and does not pump again, so the viewer's Sync can be queued but
    // not yet delivered. That makes the checks on the sharer's silence below independent of
    // timing.
    pair.Connect();
    // Before the sharer hears the viewer, it has sent nothing; a name set now goes out inside its Sync.
    EXPECT_TRUE(pair.Sent(false).empty());
    EXPECT_STREQ(KytChatChannelEx_GetRemoteFriendlyName(pair.sharer.companion), Unknown());
    EXPECT_FALSE(KytChatChannelEx_IsSynced(pair.sharer.companion));
    EXPECT_EQ(KytChat_SetFriendlyName(pair.sharer.chat, "Bob"), 1);
    ASSERT_TRUE(pair.PumpUntil([&] { return pair.viewer.seen.Syncs() == 1 && pair.sharer.seen.Syncs() == 1; }));

    const auto viewerSent = pair.Sent(true);
    const auto sharerSent = pair.Sent(false);
    // One message each: the name set beforehand must not also travel as a separate name change.
    ASSERT_EQ(Types(viewerSent), std::vector<uint8_t>{KYT_CHAT_MSG_SYNC});
    ASSERT_EQ(Types(sharerSent), std::vector<uint8_t>{KYT_CHAT_MSG_SYNC});
    const KytChatMsg viewerSync = Parse(viewerSent[0]);
    EXPECT_EQ(viewerSync.syncFlags, 5u);
    EXPECT_EQ(viewerSync.name, "Alice");
    EXPECT_EQ(viewerSync.presence, 0);
    EXPECT_EQ(Parse(sharerSent[0]).name, "Bob");

    EXPECT_TRUE(KytChatChannelEx_IsSynced(pair.viewer.companion));
    EXPECT_STREQ(KytChatChannelEx_GetRemoteFriendlyName(pair.viewer.companion), "Bob");
    EXPECT_STREQ(KytChatChannelEx_GetRemoteFriendlyName(pair.sharer.companion), "Alice");
    EXPECT_STREQ(KytChatChannelEx_GetFriendlyName(pair.viewer.companion), "Alice");
    EXPECT_STREQ(KytChat_GetRemoteFriendlyName(pair.viewer.chat), "Bob");

    // Once synced a name change travels on its own.
    EXPECT_FALSE(KytChatChannelEx_HasNameChanged(pair.viewer.companion));
    // The name that came with the Sync did not raise the flag checked above; this change, sent
    // after it, does.
    EXPECT_GT(KytChat_SetFriendlyName(pair.sharer.chat, "Robert"), 0);
    // The flag is set before the callback that counts the change has run: both are waited for.
    ASSERT_TRUE(pair.PumpUntil([&] {
        return KytChatChannelEx_HasNameChanged(pair.viewer.companion) && pair.viewer.seen.NameChanges() >= 1;
    }));
    EXPECT_EQ(pair.viewer.seen.NameChanges(), 1);
    EXPECT_STREQ(KytChatChannelEx_GetRemoteFriendlyName(pair.viewer.companion), "Robert");
    EXPECT_EQ(Types(pair.Sent(false)).back(), KYT_CHAT_MSG_NAME_CHANGE);
}

TEST(ChatChannelTest, SideWithoutFriendlyNameSyncsAsUnknown)
{
    ChatPair pair(NewSettings(nullptr, ""), NewSettings("Bob", ""));
    pair.Sync();
    // Looks at the bytes sent and not just at what the sharer shows, since the receiving end could
    // fill in a fallback of its own. This way the sender is known to supply the name.
    const KytChatMsg sync = Parse(pair.Sent(true)[0]);
    EXPECT_EQ(sync.name, Unknown());
    EXPECT_EQ(sync.presence, 0);
    EXPECT_STREQ(KytChatChannelEx_GetRemoteFriendlyName(pair.sharer.companion), Unknown());
}

TEST(ChatChannelTest, TextsAtTheLimitsAndIdsInOrder)
{
    ChatPair pair(NewSettings("Alice", ""), NewSettings("Bob", ""));
    pair.Sync();
    // The longest text that is accepted: 65535 bytes pass, and one byte more below gives -1.
    const std::string longest(65535, 'x');
    EXPECT_GT(KytChatChannelEx_SendText(pair.viewer.companion, "first"), 0);
    EXPECT_GT(KytChatChannelEx_SendText(pair.viewer.companion, longest.c_str()), 0);
    // The refusals are printed to standard output, so the capture spans both the oversized text
    // and the oversized name.
    testing::internal::CaptureStdout();
    const std::string tooLong(65536, 'y');
    EXPECT_EQ(KytChatChannelEx_SendText(pair.viewer.companion, tooLong.c_str()), -1);
    // A 65-byte own name is kept but cannot travel.
    const std::string name65(65, 'n');
    KytChat_SetFriendlyName(pair.viewer.chat, name65.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("failed to serialize message: Serialization"), std::string::npos) << out;
    EXPECT_NE(out.find("failed to serialize message: InvalidMsg"), std::string::npos) << out;
    EXPECT_EQ(pair.viewer.chat->GetFriendlyName(pair.viewer.chat), name65);
    // A 64-byte one travels.
    const std::string name64(64, 'm');
    EXPECT_GT(KytChat_SetFriendlyName(pair.viewer.chat, name64.c_str()), 0);

    ASSERT_TRUE(pair.PumpUntil([&] { return pair.sharer.seen.TextCount() == 2 && pair.sharer.seen.NameChanges(); }));
    EXPECT_EQ(pair.sharer.seen.texts[0], "first");
    EXPECT_EQ(pair.sharer.seen.texts[1], longest);
    // Ids start at 0 and rise by one with each text.
    EXPECT_EQ(pair.sharer.seen.ids, (std::vector<uint32_t>{0, 1}));
    EXPECT_STREQ(KytChat_GetRemoteFriendlyName(pair.sharer.chat), name64.c_str());
    // Six sends were tried after or with the Sync's exchange, yet only four messages are listed,
    // Sync included: the refused text and the refused name left nothing on the wire.
    EXPECT_EQ(Types(pair.Sent(true)), (std::vector<uint8_t>{KYT_CHAT_MSG_SYNC, KYT_CHAT_MSG_TEXT, KYT_CHAT_MSG_TEXT,
                                                            KYT_CHAT_MSG_NAME_CHANGE}));
}

TEST(ChatChannelTest, ReceivedMessagesAreReportedOrRefused)
{
    // Declared before the pair, so it is destroyed after it and outlives the threads that log.
    LogCapture logs;
    ChatPair pair(NewSettings("Alice", ""), NewSettings("Bob", ""));
    pair.Sync();
    KytChatMsg status{};
    status.type = KYT_CHAT_MSG_STATUS_CHANGE;
    // A presence value the receiver does not know: the checks below expect it to be stored as 0
    // and logged as Unknown, while the status text is kept.
    status.presence = 9;
    status.status = "lunch";
    KytChatMsg typing{};
    typing.type = KYT_CHAT_MSG_TYPING;
    // A value other than 1, to show that it is reported as plain true.
    typing.flags = 3;
    KytChatMsg read{};
    read.type = KYT_CHAT_MSG_READ;
    read.messageId = 77;
    KytChatMsg poke{};
    poke.type = KYT_CHAT_MSG_POKE;
    // A Sync naming 65 bytes is refused by the receiver and reported nowhere.
    std::vector<uint8_t> badSync = {0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 65, 0};
    // The last two bytes above, 65 and 0, are the name's length with the low byte first. Exactly
    // 65 bytes follow, so the message is complete and it is the length itself that gets it
    // refused. It is built by hand because the writer turns such a name down.
    badSync.insert(badSync.end(), 65, 'z');
    badSync.insert(badSync.end(), {0, 1, 0, 0, 0});
    KytChatMsg nulText{};
    nulText.type = KYT_CHAT_MSG_TEXT;
    // The length is given because a string made from the literal alone would end at the NUL and
    // hold just "a".
    nulText.text = std::string("a\0b", 3);

    testing::internal::CaptureStdout();
    pair.Inject(true, Encode(status));
    pair.Inject(true, Encode(typing));
    pair.Inject(true, Encode(read));
    pair.Inject(true, Encode(poke));
    pair.Inject(true, badSync);
    pair.Inject(true, {9, 0, 0, 0, 0, 0, 0, 0});
    // Comes last on purpose: messages in one direction are handled in order, so once this text is
    // reported the six before it have been dealt with.
    pair.Inject(true, Encode(nulText));
    // Does not abort on failure, so the captured output is collected in either case.
    EXPECT_TRUE(pair.PumpUntil([&] { return pair.sharer.seen.TextCount() == 1; }));
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(pair.sharer.chat->GetRemoteStatus(pair.sharer.chat), 0);
    EXPECT_STREQ(pair.sharer.chat->GetRemoteStatusText(pair.sharer.chat), "lunch");
    EXPECT_EQ(logs.Count(KYT_LOG_DEBUG, "Received Status change notification: presence: Unknown, text: \"lunch\""), 1);
    EXPECT_EQ(logs.Count(KYT_LOG_DEBUG, "Received Typing notification typing: true"), 1);
    EXPECT_EQ(logs.Count(KYT_LOG_DEBUG, "Received Read notification for message 77"), 1);
    EXPECT_EQ(logs.Count(KYT_LOG_DEBUG, "Received Poke"), 1);
    EXPECT_NE(out.find("KytChat: Failed to parse message: InvalidMsg \n"), std::string::npos) << out;
    EXPECT_NE(out.find("KytChat: Failed to parse message: UnknownMsgType \n"), std::string::npos) << out;
    // Still the one from the handshake; the refused Sync neither counts nor replaces the name
    // checked next.
    EXPECT_EQ(pair.sharer.seen.Syncs(), 1);
    EXPECT_STREQ(KytChat_GetRemoteFriendlyName(pair.sharer.chat), "Alice");
    EXPECT_EQ(pair.sharer.seen.texts[0], ""); // a text holding a NUL arrives empty
    // The viewer's own poke and read go out as they are.
    EXPECT_GT(pair.viewer.chat->SendPoke(pair.viewer.chat), 0);
    EXPECT_GT(pair.viewer.chat->SendRead(pair.viewer.chat, 5), 0);
    EXPECT_GT(pair.viewer.chat->SendTyping(pair.viewer.chat, 1), 0);
    // Two, because the injected poke was already logged once.
    ASSERT_TRUE(pair.PumpUntil([&] { return logs.Count(KYT_LOG_DEBUG, "Received Poke") == 2; }));
    EXPECT_TRUE(pair.PumpUntil([&] { return logs.Count(KYT_LOG_DEBUG, "Received Read notification for message 5"); }));
}

TEST(ChatChannelTest, HistoryKeepsOneLinePerMessage)
{
    TempDir viewerLogs("kyt_chat_v");
    TempDir sharerLogs("kyt_chat_s");
    ChatPair pair(NewSettings("Alice", viewerLogs.path(), "../../outside"), NewSettings("Bob", sharerLogs.path()));
    const auto before = static_cast<uint32_t>(time(nullptr));
    pair.Sync();
    EXPECT_GT(KytChatChannelEx_SendText(pair.viewer.companion, "Hello"), 0);
    KytChatMsg forged{};
    forged.type = KYT_CHAT_MSG_TEXT;
    forged.time = 42;
    // The second half has the shape of a history line. Written raw, the newline would make the
    // file show a message from Bob that was never sent; the expected line below has a backslash
    // and an n in its place.
    forged.text = "Hello\n<<< Bob (43): forged";
    pair.Inject(true, Encode(forged));
    KytChatMsg poke{};
    poke.type = KYT_CHAT_MSG_POKE;
    poke.time = 44;
    pair.Inject(true, Encode(poke));
    ASSERT_TRUE(pair.PumpUntil([&] { return pair.sharer.seen.TextCount() == 2; }));
    // The time as the sharer received it. Both history files are expected to carry this same
    // value, so it is the sender's time that is kept, not the time of arrival.
    const uint32_t sentAt = pair.sharer.seen.textTimes[0];
    EXPECT_GE(sentAt, before);

    // The viewer's folder is named after its target id, made harmless; it stays inside the log folder.
    const std::string viewerFile = KytChat_GetHistoryFile(pair.viewer.chat);
    // Each slash of the target id becomes an underscore: "../../outside" turns into
    // ".._.._outside", which is a single folder name.
    const std::string viewerFolder = viewerLogs.Path("ChatHistory-.._.._outside");
    // A search allowed to match only at position 0, which is a starts-with test.
    EXPECT_EQ(viewerFile.rfind(viewerFolder + "/", 0), 0u) << viewerFile;
    EXPECT_TRUE(KytString_EndsWith(viewerFile.c_str(), ".txt"));
    // One line only: the forged text and the poke were injected on the wire and never passed
    // through the viewer.
    EXPECT_EQ(ReadLines(viewerFile), std::vector<std::string>{">>> Alice (" + std::to_string(sentAt) + "): Hello"});

    const std::string sharerFile = KytChat_GetHistoryFile(pair.sharer.chat);
    EXPECT_EQ(sharerFile.rfind(sharerLogs.Path("ChatHistory-Incoming") + "/", 0), 0u) << sharerFile;
    // The poke is not counted as a text, so the wait above can end before its line is written; the
    // file is polled until all three are there.
    ASSERT_TRUE(WaitFor([&] { return ReadLines(sharerFile).size() == 3; }));
    EXPECT_EQ(ReadLines(sharerFile), (std::vector<std::string>{
                                         "<<< Alice (" + std::to_string(sentAt) + "): Hello",
                                         "<<< Alice (42): Hello\\n<<< Bob (43): forged",
                                         "<<< Alice (44): sent a poke",
                                     }));
    pair.Close();
}

TEST(ChatChannelTest, HistoryOffKeepsNoFile)
{
    TempDir logs("kyt_chat_off");
    KytSettings* viewerSettings = NewSettings("Alice", logs.path());
    // NewSettings turned a log path on, and it stays set. The switch alone has to keep the history
    // away.
    KytSettings_SetChatLogEnabled(viewerSettings, false);
    ChatPair pair(viewerSettings, NewSettings("Bob", ""));
    pair.Sync();
    EXPECT_EQ(KytChatChannelEx_GetHistoryPath(pair.viewer.chat), nullptr);
    EXPECT_STREQ(KytChat_GetHistoryFile(pair.viewer.chat), "");
    EXPECT_GT(KytChatChannelEx_SendText(pair.viewer.companion, "Hello"), 0);
    EXPECT_EQ(KytFile_Count(logs.path().c_str()), 0);
}

// With item 6 off on the sharer, neither side's texts or pokes get through; names still do, and granting the item
// opens the chat.
TEST(ChatChannelTest, ChatAccessDisabledRefusesBothWays)
{
    // Set before the pair exists, so the sharer is without chat from the start of the session.
    g_sharerAccess.chat = false;
    ChatPair pair(NewSettings("Alice", ""), NewSettings("Bob", ""));
    pair.Sync();
    // Accepted locally, because the viewer's own flag is on; the refusal takes place at the
    // sharer. In the other direction the sharer's sends fail at once with -1.
    EXPECT_GT(KytChatChannelEx_SendText(pair.viewer.companion, "let me in"), 0);
    EXPECT_GT(pair.viewer.chat->SendPoke(pair.viewer.chat), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(KytChatChannelEx_SendText(pair.sharer.companion, "from the sharer"), -1);
    EXPECT_EQ(pair.sharer.chat->SendPoke(pair.sharer.chat), -1);
    // Everything the viewer sent has been handled once the sharer's answer to a later message comes back.
    EXPECT_GT(KytChat_SetFriendlyName(pair.viewer.chat, "Alice2"), 0);
    ASSERT_TRUE(pair.PumpUntil([&] { return pair.sharer.seen.NameChanges() == 1; }));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(pair.sharer.seen.TextCount(), 0u);
    // The sharer's refused text and poke never got as far as the wire.
    EXPECT_EQ(Types(pair.Sent(false)), std::vector<uint8_t>{KYT_CHAT_MSG_SYNC});

    // Changed before the manager is told, so that IsEnabled already answers yes if it is asked
    // during the notification.
    g_sharerAccess.chat = true;
    KytChannelManager_OnAccessControlEnable(pair.server, KYT_ACCESS_CONTROL_CHAT);
    EXPECT_GT(KytChatChannelEx_SendText(pair.sharer.companion, "welcome"), 0);
    EXPECT_GT(KytChatChannelEx_SendText(pair.viewer.companion, "thanks"), 0);
    ASSERT_TRUE(pair.PumpUntil([&] { return pair.viewer.seen.TextCount() == 1 && pair.sharer.seen.TextCount() == 1; }));
    EXPECT_EQ(pair.viewer.seen.texts[0], "welcome");
    EXPECT_EQ(pair.sharer.seen.texts[0], "thanks");
}

// The host frees the companion while the worker still has texts to hand to it: the companion ends the worker first.
TEST(ChatChannelTest, CompanionOutlivesTheWorkersHandlers)
{
    ChatPair pair(NewSettings("Alice", ""), NewSettings("Bob", ""));
    pair.Sync();
    // Ten texts at 20 ms each take at least 200 ms to handle in turn, far longer than handing them
    // over, so the companion is closed with most of them outstanding.
    pair.sharer.seen.slowMs = 20;
    constexpr int COUNT = 10;
    for (int i = 0; i < COUNT; ++i)
        EXPECT_GT(KytChatChannelEx_SendText(pair.viewer.companion, ("text " + std::to_string(i)).c_str()), 0);
    pair.Pump();
    // As a host that frees the companion just before it destroys the channel.
    pair.sharer.CloseCompanion();
    EXPECT_EQ(pair.sharer.seen.afterFree.load(), 0);
    // No wait comes before this check: closing the companion has to return only after the worker
    // has handled all ten texts, not merely after it has stopped.
    EXPECT_EQ(pair.sharer.seen.TextCount(), static_cast<size_t>(COUNT));
    pair.Close();
    // The count must not grow when the channel itself is destroyed afterwards.
    EXPECT_EQ(pair.sharer.seen.TextCount(), static_cast<size_t>(COUNT));
}

// ---- Companion without a session ----

struct FakeWindows {
    // The sharing side makes its window on a thread of its own, so the counters and thread ids are
    // written under this lock.
    std::mutex lock;
    int created = 0;
    int destroyed = 0;
    std::thread::id createdOn;
    std::thread::id destroyedOn;
};
FakeWindows g_windows;
// Only its address matters, as a non-null window handle that can be recognised.
int g_windowObject;

KytChatWindow* CreateWindow(void*, KytChatChannelEx*)
{
    std::lock_guard<std::mutex> guard(g_windows.lock);
    ++g_windows.created;
    g_windows.createdOn = std::this_thread::get_id();
    return reinterpret_cast<KytChatWindow*>(&g_windowObject);
}

void DestroyWindow(KytChatWindow*)
{
    std::lock_guard<std::mutex> guard(g_windows.lock);
    ++g_windows.destroyed;
    g_windows.destroyedOn = std::this_thread::get_id();
}

std::thread::id g_ranOn;

// Notes which thread it ran on. The test reads g_ranOn straight after the dispatch call, so this
// has to have finished by then.
int RunOnUi(int32_t, void*, void*)
{
    g_ranOn = std::this_thread::get_id();
    return 1;
}

TEST(ChatCompanionTest, OneWindowPerCompanionTheSharingSidesOnItsOwnThread)
{
    const KytChatWindowHooks hooks = {CreateWindow, DestroyWindow};
    KytChatWindow_SetHooks(&hooks);
    KytSettings* settings = NewSettings("Bob", "");
    for (const uint8_t server : {uint8_t{1}, uint8_t{0}}) {
        // No companion exists at this point, so nothing else can be touching the counters.
        g_windows.created = g_windows.destroyed = 0;
        KytChatChannelEx* companion = KytChatChannelEx_New(nullptr, server, settings);
        ASSERT_NE(companion, nullptr);
        EXPECT_EQ(KytChatChannelEx_Start(companion), 1);
        // Starting twice succeeds both times, but the count checked after the free must still be
        // one window.
        EXPECT_EQ(KytChatChannelEx_Start(companion), 1);
        if (server) {
            // The window is made on the other thread and can appear after Start has returned. The
            // viewing side needs no such wait, because its window is there when Start returns.
            ASSERT_TRUE(WaitFor([&] { return KytChatChannelEx_GetWindow(companion) != nullptr; }));
            EXPECT_EQ(KytDispatch_Call(KytChatChannelEx_GetUiQueue(companion), 1, nullptr, nullptr, RunOnUi, true), 1);
            EXPECT_EQ(g_ranOn, g_windows.createdOn);
            EXPECT_NE(g_windows.createdOn, std::this_thread::get_id());
        } else {
            // The viewing side's window is made by the thread that starts the channel.
            EXPECT_EQ(KytChatChannelEx_GetWindow(companion), reinterpret_cast<KytChatWindow*>(&g_windowObject));
            EXPECT_EQ(g_windows.createdOn, std::this_thread::get_id());
            EXPECT_EQ(KytChatChannelEx_GetUiQueue(companion), nullptr);
        }
        // Without a channel the companion answers as the window expects.
        EXPECT_FALSE(KytChatChannelEx_IsChannelReady(companion));
        EXPECT_EQ(KytChatChannelEx_SendText(companion, "x"), -1);
        EXPECT_STREQ(KytChatChannelEx_GetFriendlyName(companion), Unknown());
        KytChatChannelEx_Free(companion);
        EXPECT_EQ(g_windows.created, 1) << int{server};
        // Checked without waiting: when the free returns, the window must already be gone, also
        // where another thread had to destroy it.
        EXPECT_EQ(g_windows.destroyed, 1) << int{server};
        EXPECT_EQ(g_windows.destroyedOn, g_windows.createdOn);
    }
    KytSettings_Free(settings);
    KytChatWindow_SetHooks(nullptr);
    // With a null companion the calls answer false or -1, and showing it has no effect.
    EXPECT_FALSE(KytChatChannelEx_IsSynced(nullptr));
    EXPECT_FALSE(KytChatChannelEx_HasNameChanged(nullptr));
    EXPECT_EQ(KytChatChannelEx_SendText(nullptr, "x"), -1);
    KytChatChannelEx_Show(nullptr);
}

TEST(ChatCompanionTest, ShowFiresTheWindowCallback)
{
    KytSettings* settings = NewSettings(nullptr, "");
    KytChatChannelEx* companion = KytChatChannelEx_New(nullptr, 0, settings);
    Seen seen;
    EXPECT_TRUE(KytChatChannelEx_RegisterCallback(companion, "OnShow", OnWindowShow, &seen));
    // A callback name the companion does not offer is turned down with false instead of being
    // accepted and never called.
    EXPECT_FALSE(KytChatChannelEx_RegisterCallback(companion, "OnPoke", OnWindowShow, &seen));
    KytChatChannelEx_Show(companion);
    // Read without a wait, as the callback runs before Show returns.
    EXPECT_EQ(seen.shows, 1);
    KytChatChannelEx_Free(companion);
    KytSettings_Free(settings);
}

TEST(ChatCompanionTest, HistoryFolderDefaultsToTheLogFolder)
{
    TempDir data("kyt_chat_data");
    ASSERT_EQ(setenv("DREX_DATA_PATH", data.path().c_str(), 1), 0);
    KytApp* app = KytApp_Get();
    ASSERT_NE(KytApp_GetLogPath(app), nullptr);
    // The expected folders are built from the path the application reports, so the test does not
    // depend on how that path is laid out.
    const std::string logs = KytApp_GetLogPath(app);
    struct Case {
        uint8_t server;
        const char* targetId;
        std::string expected;
    };
    // The sharing side ignores the target id and uses "Incoming"; the viewing side appends the id
    // with both kinds of slash replaced, so "../x\y" becomes ".._x_y".
    const std::vector<Case> cases = {
        {1, "host", logs + "/ChatHistory-Incoming"},
        {0, "host", logs + "/ChatHistory-host"},
        {0, "../x\\y", logs + "/ChatHistory-.._x_y"},
    };
    for (const Case& c : cases) {
        KytSettings* settings = KytSettings_New(0, nullptr);
        KytSettings_SetTargetId(settings, c.targetId);
        KytChatChannel* bare = KytChatChannel_New();
        KytChatChannelEx* companion = KytChatChannelEx_New(bare, c.server, settings);
        ASSERT_NE(companion, nullptr);
        const char* path = bare->GetHistoryPath(bare);
        ASSERT_NE(path, nullptr) << c.targetId;
        EXPECT_EQ(path, c.expected);
        // The companion refers to both the channel and the settings, so it is freed first.
        KytChatChannelEx_Free(companion);
        KytChatChannel_Free(bare);
        KytSettings_Free(settings);
    }
    KytApp_Release();
    // Keeps later tests in the same process from being pointed at a temporary folder that no
    // longer exists.
    unsetenv("DREX_DATA_PATH");
}

struct Events {
    std::vector<std::string> lines;
};

void Observe(void* context, const char* event, const KytAnalyticsParameterList* list)
{
    auto* events = static_cast<Events*>(context);
    std::string line = event;
    // A fixed list of keys in a fixed order gives one comparable line per event. A missing
    // parameter is written as "-", so its absence shows in the comparison.
    for (const char* key : {"event_type", "event_type_ex", "event_info.channel_session_id"}) {
        const char* value = KytAnalyticsParameterList_Find(list, key);
        line += std::string(" ") + key + "=" + (value ? value : "-");
    }
    events->lines.push_back(line);
}

TEST(ChatChannelTest, SendTextReportsTheUsageEvent)
{
    Events events;
    KytAnalytics_SetObserver(Observe, &events);
    // A null channel is refused before any event is reported, as the empty list below confirms.
    EXPECT_EQ(KytChat_SendText(nullptr, "x", 0), -1);
    EXPECT_TRUE(events.lines.empty());
    KytChatChannel* bare = KytChatChannel_New();
    ASSERT_NE(bare, nullptr);
    // With every byte the same, the expected id text does not depend on the byte order of the
    // fields.
    std::memset(&bare->channelSessionId, 0xAB, sizeof(bare->channelSessionId));
    // The event is reported although the send fails, so it records the attempt and not the
    // delivery.
    EXPECT_EQ(KytChat_SendText(bare, "x", 0), -1); // nothing to send through
    KytChatChannel_Free(bare);
    // Removed before events goes out of scope, since the observer holds its address.
    KytAnalytics_SetObserver(nullptr, nullptr);
    ASSERT_EQ(events.lines.size(), 1u);
    EXPECT_EQ(events.lines[0], "user_events event_type=chat event_type_ex=send_message "
                               "event_info.channel_session_id=abababab-abab-abab-abab-abababababab");
}

} // namespace
