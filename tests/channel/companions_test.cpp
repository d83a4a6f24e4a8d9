// The companions that tie channels to the application: the access prompt of the local channel behind an in-process
// sharer, the viewer's and the host's channel companions through fake platform operations, and the client-control
// forwarders.
#include "channel/companions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/access.h"
#include "channel/host.h"
#include "channel/host_companion.h"
#include "channel/manager.h"
#include "support/wait_until.h"
#include "utils/platform.h"

namespace {

// Gives a stable address to pass as access control; RecordResponse does not look at what it points
// to, so no real object is needed.
KytAccessControl* AccessControl()
{
    static int object;
    return reinterpret_cast<KytAccessControl*>(&object);
}

// What the prompts answered, in order, as pairs of item and reason. Answers may arrive on another
// thread than the test's, so sent is read and written under lock, and changed wakes a test that
// waits for them.
struct Responses {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<uint16_t, uint16_t>> sent;
};
Responses g_responses;

// Installed as the hook that receives an access response; the tests see the answer here, and no
// peer is needed.
int RecordResponse(KytAccessControl*, uint16_t kind, uint16_t reason)
{
    std::lock_guard<std::mutex> guard(g_responses.lock);
    g_responses.sent.emplace_back(kind, reason);
    g_responses.changed.notify_all();
    return 1;
}

// An access window that stays open until the test answers or its prompt is closed.
struct Window {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<uint16_t, uint16_t>> shown; // item, countdown
    int answer = -2;                                  // -2: not answered yet
    int closes = 0;

    // Runs on the prompt's thread and holds it until an answer is there; the wait gives the lock
    // up meanwhile, so the test can look at shown and set answer. Taking the answer puts -2 back,
    // otherwise the next window would return at once with the old one.
    static int32_t Show(void* context, KytAccessPrompt*, uint16_t item, uint16_t seconds)
    {
        auto* self = static_cast<Window*>(context);
        std::unique_lock<std::mutex> guard(self->lock);
        self->shown.emplace_back(item, seconds);
        self->changed.notify_all();
        self->changed.wait(guard, [&] { return self->answer != -2; });
        const int answer = self->answer;
        self->answer = -2;
        return answer;
    }
    // Comes from another thread while Show waits. It answers in place of the user, so Show returns
    // and the prompt can finish.
    static void Close(void* context, KytAccessPrompt*)
    {
        auto* self = static_cast<Window*>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        ++self->closes;
        self->answer = 1; // a closed window denies
        self->changed.notify_all();
    }
};

// A sharer whose channels run in process under the host companion.
class InProcessSharer {
public:
    KytChannelManager* manager = nullptr;

    // Hooks and platform entry are installed before the manager is loaded, because loading is what
    // creates the local channel that uses them. Answers left by an earlier test are dropped, since
    // g_responses outlives the sharer.
    InProcessSharer()
    {
        const KytChannelAccessHooks hooks{nullptr, nullptr, RecordResponse};
        KytChannel_SetAccessHooks(&hooks);
        {
            std::lock_guard<std::mutex> guard(g_responses.lock);
            g_responses.sent.clear();
        }
        EXPECT_TRUE(KytChannelHostEx_RegisterPlatformEntry(nullptr));
        manager = KytChannelManager_New(true, false, AccessControl());
        EXPECT_EQ(KytChannelManager_Load(manager), 1);
        auto* local = static_cast<KytLocalChannel*>(KytChannelManager_GetLocalHandle(manager, "KytLocal"));
        EXPECT_NE(local, nullptr);
        KytLocalChannel_SetAccessControl(local, AccessControl());
    }

    // The manager goes first, while hooks and windows are still set: freeing it can close an open
    // window and send a last denial through them. Taking the global settings away afterwards keeps
    // them from reaching the next test. A test that has freed the manager itself leaves null here.
    ~InProcessSharer()
    {
        KytChannelManager_Free(manager);
        KytPlatform_SetEntry(nullptr, "KytChannelHost", nullptr);
        KytAppWindows_Set(nullptr);
        KytChannel_SetAccessHooks(nullptr);
    }

    // Waits until no prompt is shown: the prompt becomes idle just after it sent its answer.
    bool WaitForIdlePrompt()
    {
        auto* local = static_cast<KytLocalChannel*>(KytChannelManager_GetLocalHandle(manager, "KytLocal"));
        auto* companion = static_cast<KytLocalChannelEx*>(KytLocalChannel_GetCompanion(local));
        // Polls up to 3000 times 10 ms, about 30 seconds, and then reports whether the prompt did
        // become idle. Tests need this between two requests, because one sent to a busy prompt is
        // dropped.
        for (int i = 0; i < 3000 && KytAccessPrompt_IsBusy(KytLocalChannelEx_GetPrompt(companion)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !KytAccessPrompt_IsBusy(KytLocalChannelEx_GetPrompt(companion));
    }

    void Send(uint32_t type, uint16_t item = 0, uint16_t seconds = 0)
    {
        // Item and seconds go as two little-endian 16-bit numbers: item 3 with 25 seconds is 03 00
        // 19 00. The other request types carry no input.
        uint8_t input[4] = {static_cast<uint8_t>(item), static_cast<uint8_t>(item >> 8), static_cast<uint8_t>(seconds),
                            static_cast<uint8_t>(seconds >> 8)};
        KytIoRequest request;
        KytChannelManager_IrpInit(&request, type, type == KYT_LOCAL_IRP_ACCESS_REQUEST ? input : nullptr,
                                  type == KYT_LOCAL_IRP_ACCESS_REQUEST ? sizeof(input) : 0);
        request.flags = KYT_IO_REQUEST_SYNCHRONOUS; // handled by the worker before LocalReturn answers
        ASSERT_GE(KytChannelManager_LocalSendIrp(manager, "KytLocal", &request), 0);
        // Waits up to 30000 ms for the worker, because the request is a local and has to come back
        // before this function ends. The handling is over when Send returns, but a window it asked
        // for may still be about to open.
        EXPECT_EQ(KytChannelManager_LocalReturn(manager, &request, 30000), 1);
        KytIoRequest_Free(&request); // the copy of its input came back with it
    }
};

// Returns false when the count is not reached within 30 seconds. The predicate form also covers
// answers that came in before the wait began.
bool WaitForResponses(size_t count)
{
    std::unique_lock<std::mutex> guard(g_responses.lock);
    return g_responses.changed.wait_for(guard, std::chrono::seconds(30),
                                        [&] { return g_responses.sent.size() >= count; });
}

TEST(AccessPromptTest, OnePromptAtATimeAndACountdownOfAtLeastTenSeconds)
{
    InProcessSharer sharer;
    Window window;
    const KytAppWindows windows{&window, Window::Show, nullptr};
    KytAppWindows_Set(&windows);

    sharer.Send(KYT_LOCAL_IRP_ACCESS_REQUEST, 4, 3);
    {
        // The window must be up before the next request is sent; otherwise that one would not meet
        // a busy prompt and could be shown itself.
        std::unique_lock<std::mutex> guard(window.lock);
        ASSERT_TRUE(window.changed.wait_for(guard, std::chrono::seconds(30), [&] { return !window.shown.empty(); }));
    }
    sharer.Send(KYT_LOCAL_IRP_ACCESS_REQUEST, 5, 30); // dropped: a prompt is shown
    {
        std::lock_guard<std::mutex> guard(window.lock);
        window.answer = 0;
    }
    window.changed.notify_all();
    ASSERT_TRUE(WaitForResponses(1));
    ASSERT_TRUE(sharer.WaitForIdlePrompt());
    {
        std::lock_guard<std::mutex> guard(window.lock);
        EXPECT_EQ(window.shown, (std::vector<std::pair<uint16_t, uint16_t>>{{4, 10}}));
    }

    // Once the window is gone a new request is shown again, with its own countdown when longer.
    sharer.Send(KYT_LOCAL_IRP_ACCESS_REQUEST, 3, 25);
    {
        std::unique_lock<std::mutex> guard(window.lock);
        ASSERT_TRUE(window.changed.wait_for(guard, std::chrono::seconds(30), [&] { return window.shown.size() == 2; }));
        window.answer = 2;
    }
    window.changed.notify_all();
    ASSERT_TRUE(WaitForResponses(2));
    ASSERT_TRUE(sharer.WaitForIdlePrompt());

    // Without windows the prompt cannot be shown: refused.
    KytAppWindows_Set(nullptr);
    sharer.Send(KYT_LOCAL_IRP_ACCESS_REQUEST, 5, 0);
    ASSERT_TRUE(WaitForResponses(3));
    std::lock_guard<std::mutex> guard(g_responses.lock);
    // The window's answer is passed on as the reason: 0 for item 4, 2 for item 3. The last pair is
    // the refusal without windows, reason 1 for item 5; the dropped request for item 5 sent no
    // answer at all.
    EXPECT_EQ(g_responses.sent, (std::vector<std::pair<uint16_t, uint16_t>>{{4, 0}, {3, 2}, {5, 1}}));
    EXPECT_EQ(window.shown.back(), (std::pair<uint16_t, uint16_t>{3, 25}));
}

// The session ends while the window is up: freeing the channels closes the window at once (it does not hold them
// until its countdown ends) and the request is denied.
TEST(AccessPromptTest, TheSessionEndingClosesTheWindowAndDenies)
{
    auto sharer = std::make_unique<InProcessSharer>();
    Window window;
    const KytAppWindows windows{&window, Window::Show, Window::Close};
    KytAppWindows_Set(&windows);
    sharer->Send(KYT_LOCAL_IRP_ACCESS_REQUEST, 2, 30);
    {
        std::unique_lock<std::mutex> guard(window.lock);
        ASSERT_TRUE(window.changed.wait_for(guard, std::chrono::seconds(30), [&] { return !window.shown.empty(); }));
    }
    // Freed by hand so the outcome can be checked while the sharer still exists; null then keeps
    // the destructor from freeing the manager a second time.
    KytChannelManager_Free(sharer->manager);
    sharer->manager = nullptr;
    EXPECT_EQ(window.closes, 1);
    std::lock_guard<std::mutex> guard(g_responses.lock);
    // Checked without waiting: the denial (item 2, reason 1 from Close) has to be recorded by the
    // time the free returns.
    EXPECT_EQ(g_responses.sent, (std::vector<std::pair<uint16_t, uint16_t>>{{2, 1}}));
}

// ---- Channel companions through fake platform operations ----

struct FakeCompanions {
    // The log of calls in order, compared as a whole, so a missing, extra or misplaced call fails
    // the test.
    std::vector<std::string> calls;
    // Companions alive now: Create adds one and Free takes one away, so 0 at the end of a test
    // means that as many were freed as were made.
    int made = 0;
};
FakeCompanions g_fake;

struct FakeCompanion {
    std::string name;
    void* channel;
    bool server;
};

// One instance per channel, as the operations are plain function pointers that are not told their
// channel's name; N picks it. The log also notes a null channel, which marks a companion made
// before its channel opened.
template <int N> void* Create(void* channel, bool server, void*)
{
    static const char* const NAMES[] = {"clipboard", "file transfer", "exec", "chat"};
    ++g_fake.made;
    g_fake.calls.push_back(std::string("create ") + NAMES[N] + (channel ? "" : " without channel") +
                           (server ? " server" : " viewer"));
    return new FakeCompanion{NAMES[N], channel, server};
}

void Start(void* companion)
{
    g_fake.calls.push_back("start " + static_cast<FakeCompanion*>(companion)->name);
}

void Free(void* companion)
{
    g_fake.calls.push_back("free " + static_cast<FakeCompanion*>(companion)->name);
    --g_fake.made;
    delete static_cast<FakeCompanion*>(companion);
}

void Show(void* companion)
{
    g_fake.calls.push_back("show " + static_cast<FakeCompanion*>(companion)->name);
}

void SendFile(void* companion)
{
    g_fake.calls.push_back("send file " + static_cast<FakeCompanion*>(companion)->name);
}

// Installs the fake operations for the length of a test and takes them away again, as they are
// global. Declared first in a test it is destroyed last, so companions freed by the test's other
// objects still find their operations.
class FakeOps {
public:
    explicit FakeOps(bool withChat = true)
    {
        g_fake = {};
        // The slots in order are create, start, free, show and send file; the sixth takes the
        // focus, as the focus test shows. A null slot means that the channel's companion has no
        // such operation.
        const KytChannelCompanionOps clipboard{Create<0>, Start, Free, nullptr, nullptr, nullptr, nullptr};
        const KytChannelCompanionOps transfer{Create<1>, Start, Free, Show, SendFile, nullptr, nullptr};
        const KytChannelCompanionOps exec{Create<2>, Start, Free, nullptr, nullptr, nullptr, nullptr};
        const KytChannelCompanionOps chat{Create<3>, Start, Free, Show, nullptr, nullptr, nullptr};
        EXPECT_TRUE(KytChannelCompanions_Set("KytClipboard", &clipboard));
        EXPECT_TRUE(KytChannelCompanions_Set("KytFileTransfer", &transfer));
        EXPECT_TRUE(KytChannelCompanions_Set("KytExec", &exec));
        EXPECT_TRUE(KytChannelCompanions_Set("KytChat", withChat ? &chat : nullptr));
        EXPECT_FALSE(KytChannelCompanions_Set("KytLocal", &clipboard));
    }
    ~FakeOps()
    {
        for (const char* name : {"KytClipboard", "KytFileTransfer", "KytExec", "KytChat"})
            KytChannelCompanions_Set(name, nullptr);
    }
};

// What a viewer session keeps as its first member.
struct FakeSharee {
    // The companion hangs itself in here when it is made: object points to it, and free is how the
    // tests end the session.
    KytSessionExtension extension;
};

// Answers for one address and port, so a true result shows that a server was set and that host and
// port came through unchanged.
bool Loopback(void* server, const char* host, uint16_t port)
{
    return server && std::string(host) == "127.0.0.1" && port == 4489;
}

void Focus(void* companion, bool focused)
{
    g_fake.calls.push_back((focused ? "focus " : "no focus ") + static_cast<FakeCompanion*>(companion)->name);
}

// The session window's focus reaches the clipboard companion whenever it exists: a focus gained before the channel
// opened is handed over when the companion is made; a closed channel's companion is not called any more.
TEST(ShareeExTest, TheWindowsFocusReachesTheClipboardCompanion)
{
    FakeOps ops;
    const KytChannelCompanionOps clipboardOps{Create<0>, Start, Free, nullptr, nullptr, Focus, nullptr};
    ASSERT_TRUE(KytChannelCompanions_Set("KytClipboard", &clipboardOps));
    FakeSharee sharee{};
    KytShareeEx* companion = KytShareeEx_New(reinterpret_cast<KytSharee*>(&sharee));
    ASSERT_NE(companion, nullptr);
    EXPECT_EQ(KytShareeEx_Of(reinterpret_cast<KytSharee*>(&sharee)), companion);
    EXPECT_EQ(KytShareeEx_Of(nullptr), nullptr);
    FakeSharee other{};
    EXPECT_EQ(KytShareeEx_Of(reinterpret_cast<KytSharee*>(&other)), nullptr); // nothing hangs on it

    KytShareeEx_SetFocus(companion, true); // no channel yet: kept
    EXPECT_TRUE(KytShareeEx_HasFocus(companion));
    int clipboard = 0, chat = 0;
    // The kept focus is handed over inside this call, hence "focus clipboard" right after the
    // create in the expected log.
    EXPECT_EQ(KytShareeEx_ChannelOpen(companion, "KytClipboard", 0, &clipboard), 1);
    EXPECT_EQ(KytShareeEx_ChannelOpen(companion, "KytChat", 3, &chat), 1); // chat takes no focus
    KytShareeEx_SetFocus(companion, false);
    KytShareeEx_SetFocus(companion, true);
    EXPECT_EQ(KytShareeEx_ChannelClose(companion, "KytClipboard"), 1);
    KytShareeEx_SetFocus(companion, false); // no clipboard companion any more
    EXPECT_FALSE(KytShareeEx_HasFocus(companion));
    KytShareeEx_SetFocus(nullptr, true); // ignored
    // The focus lost after the close changed the state but made no call. The chat companion is
    // still open here; it is freed with the session below, after the comparison.
    EXPECT_EQ(g_fake.calls,
              (std::vector<std::string>{"create clipboard viewer", "focus clipboard", "create chat viewer",
                                        "no focus clipboard", "focus clipboard", "free clipboard"}));
    sharee.extension.free(sharee.extension.object);
    EXPECT_EQ(g_fake.made, 0);
}

TEST(ShareeExTest, OneCompanionPerOpenChannel)
{
    FakeOps ops;
    FakeSharee sharee{};
    KytShareeEx* companion = KytShareeEx_New(reinterpret_cast<KytSharee*>(&sharee));
    ASSERT_NE(companion, nullptr);
    EXPECT_EQ(sharee.extension.object, companion);
    int clipboard = 0;
    int exec = 0;
    EXPECT_EQ(KytShareeEx_ChannelOpen(companion, "KytClipboard", 0, &clipboard), 1);
    EXPECT_EQ(KytShareeEx_ChannelOpen(companion, "KytClipboard", 0, &clipboard), 1); // kept
    EXPECT_EQ(KytShareeEx_ChannelOpen(companion, "KytExec", 1, &exec), 1);
    EXPECT_EQ(KytShareeEx_ChannelOpen(companion, "KytOther", 2, &exec), 1); // nothing for it
    EXPECT_EQ(KytShareeEx_ChannelStart(companion, "KytClipboard"), 1);
    // Exec does have a start function in its fake operations, so the missing "start exec" in the
    // log shows that the start is withheld for this channel.
    EXPECT_EQ(KytShareeEx_ChannelStart(companion, "KytExec"), 1); // the exec companion has nothing to start
    EXPECT_EQ(static_cast<FakeCompanion*>(KytShareeEx_GetCompanion(companion, "KytClipboard"))->channel, &clipboard);
    EXPECT_EQ(KytShareeEx_ChannelClose(companion, "KytClipboard"), 1);
    EXPECT_EQ(KytShareeEx_GetCompanion(companion, "KytClipboard"), nullptr);
    EXPECT_EQ(g_fake.calls, (std::vector<std::string>{"create clipboard viewer", "create exec viewer",
                                                      "start clipboard", "free clipboard"}));

    EXPECT_FALSE(KytShareeEx_IsConnectionLoopback(companion, "127.0.0.1", 4489)); // no server yet
    int server = 0;
    KytShareeEx_SetServer(companion, &server, Loopback);
    EXPECT_TRUE(KytShareeEx_IsConnectionLoopback(companion, "127.0.0.1", 4489));
    EXPECT_FALSE(KytShareeEx_IsConnectionLoopback(companion, "127.0.0.1", 4490));

    sharee.extension.free(sharee.extension.object); // the session goes: the exec companion with it
    EXPECT_EQ(g_fake.made, 0);
}

// The session window uses a companion from its own thread: the channel's close waits until that use is released,
// and no new use starts once the close began.
TEST(ShareeExTest, ACompanionInUseIsFreedOnlyWhenReleased)
{
    FakeOps ops;
    FakeSharee sharee{};
    KytShareeEx* companion = KytShareeEx_New(reinterpret_cast<KytSharee*>(&sharee));
    ASSERT_NE(companion, nullptr);
    EXPECT_EQ(KytShareeEx_AcquireCompanion(companion, "KytExec"), nullptr); // no channel yet
    KytShareeEx_ReleaseCompanion(companion, "KytExec");                     // nothing held: ignored
    int exec = 0;
    ASSERT_EQ(KytShareeEx_ChannelOpen(companion, "KytExec", 2, &exec), 1);
    // Marks the companion as in use. From here to the release the pointer stays valid, even if the
    // channel is closed meanwhile.
    auto* used = static_cast<FakeCompanion*>(KytShareeEx_AcquireCompanion(companion, "KytExec"));
    ASSERT_NE(used, nullptr);
    EXPECT_EQ(used->channel, &exec);
    EXPECT_EQ(KytShareeEx_AcquireCompanion(companion, "KytOther"), nullptr);

    // Closing blocks until the use is released, so it has to run on a thread of its own; called
    // here it would wait for a release that could not come.
    std::thread receive([&] { KytShareeEx_ChannelClose(companion, "KytExec"); });
    // The slot empties at once, so no new use starts; the companion itself stays while the use lasts.
    EXPECT_TRUE(kyt_test::WaitUntil(
        [&] {
            // Until the close has begun this still succeeds, and each success has to be given
            // back, or the close would go on waiting for it.
            void* again = KytShareeEx_AcquireCompanion(companion, "KytExec");
            if (again)
                KytShareeEx_ReleaseCompanion(companion, "KytExec");
            return again == nullptr;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(used->name, "exec"); // still alive: the close waits
    EXPECT_EQ(g_fake.made, 1);
    // Release before join: the thread cannot finish while the use lasts, so the other order would
    // hang.
    KytShareeEx_ReleaseCompanion(companion, "KytExec");
    receive.join();
    EXPECT_EQ(g_fake.made, 0);
    EXPECT_EQ(g_fake.calls.back(), "free exec");
    sharee.extension.free(sharee.extension.object);
}

TEST(ShareeExTest, ACompanionThatCannotBeMadeFailsTheOpen)
{
    const KytChannelCompanionOps failing{
        [](void*, bool, void*) -> void* { return nullptr; }, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    ASSERT_TRUE(KytChannelCompanions_Set("KytChat", &failing));
    FakeSharee sharee{};
    KytShareeEx* companion = KytShareeEx_New(reinterpret_cast<KytSharee*>(&sharee));
    int chat = 0;
    // A null from create fails the open with -1, whereas a channel without operations opens with
    // 1.
    EXPECT_EQ(KytShareeEx_ChannelOpen(companion, "KytChat", 0, &chat), -1);
    EXPECT_EQ(KytShareeEx_ChannelOpen(companion, "KytClipboard", 0, &chat), 1); // none in this build: no companion
    sharee.extension.free(sharee.extension.object);
    KytChannelCompanions_Set("KytChat", nullptr);

    struct FakeSharer {
        KytSessionExtension extension;
    } sharer{};
    KytSharerEx* record = KytSharerEx_New(reinterpret_cast<KytSharer*>(&sharer));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(sharer.extension.object, record);
    KytSharerEx_SetApplication(record, &chat);
    EXPECT_EQ(KytSharerEx_GetApplication(record), &chat);
    EXPECT_EQ(KytSharerEx_GetSharer(record), reinterpret_cast<KytSharer*>(&sharer));
    sharer.extension.free(sharer.extension.object);
}

TEST(ChannelHostExTest, CompanionsFollowTheHostsChannels)
{
    FakeOps ops;
    KytChannelManager* manager = KytChannelManager_New(true, false, AccessControl());
    KytChannelHost* host = KytChannelHost_New(manager, nullptr);
    auto* base = static_cast<KytChannelHostCompanion*>(KytChannelHostEx_NewWithChannels(host, nullptr, 0));
    ASSERT_NE(base, nullptr);
    auto* companion = static_cast<KytChannelHostEx*>(base->object);
    // The chat window exists before any peer opens the chat channel.
    void* early = KytChannelHost_GetChannelByName(host, "KytChat");
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(static_cast<FakeCompanion*>(early)->channel, nullptr);

    int chat = 0;
    int transfer = 0;
    // The early companion has no channel, so opening frees it and makes a new one for &chat; the
    // log below shows the free before the second create.
    EXPECT_EQ(KytChannelHost_OpenChannel(host, "KytChat", &chat), 1); // replaces the early one
    EXPECT_EQ(KytChannelHost_OpenChannel(host, "KytFileTransfer", &transfer), 1);
    EXPECT_EQ(KytChannelHost_OpenChannel(host, "KytOther", &transfer), 1); // nothing made
    EXPECT_EQ(KytChannelHost_GetChannelByName(host, "KytOther"), nullptr);
    EXPECT_EQ(KytChannelHost_StartChannel(host, "KytFileTransfer", &transfer), 1);
    EXPECT_EQ(static_cast<FakeCompanion*>(KytChannelHost_GetChannelByName(host, "KytChat"))->channel, &chat);
    EXPECT_EQ(KytChannelHost_CloseChannel(host, "KytFileTransfer", &transfer), 1);
    EXPECT_EQ(KytChannelHostEx_GetCompanion(companion, "KytFileTransfer"), nullptr);
    EXPECT_EQ(g_fake.calls,
              (std::vector<std::string>{"create chat without channel server", "free chat", "create chat server",
                                        "create file transfer server", "start file transfer", "free file transfer"}));
    KytChannelHost_Free(host); // the manager frees its host before the companion
    base->free(base);
    // The chat channel was not closed, so its companion had to go with the host and the companion
    // record.
    EXPECT_EQ(g_fake.made, 0);
    KytChannelManager_Free(manager);
}

TEST(LocalChannelExTest, WindowsOfOtherChannelsThroughTheHost)
{
    FakeOps ops(false); // no chat companion in this build
    InProcessSharer sharer;
    int transfer = 0;
    KytChannelHost* host = KytChannelManager_GetChannelHost(sharer.manager);
    ASSERT_EQ(KytChannelHost_OpenChannel(host, "KytFileTransfer", &transfer), 1);
    g_fake.calls.clear();
    sharer.Send(KYT_LOCAL_IRP_REQUEST_3);
    sharer.Send(KYT_LOCAL_IRP_REQUEST_4);
    sharer.Send(KYT_LOCAL_IRP_REQUEST_5); // no chat companion: nothing happens
    EXPECT_EQ(g_fake.calls, (std::vector<std::string>{"show file transfer", "send file file transfer"}));
    // The fake channel is a local that goes before sharer does, so it is closed here and not left
    // to the manager.
    KytChannelHost_CloseChannel(host, "KytFileTransfer", &transfer);
}

// ---- Client control ----

int32_t Slot(KytClientControlProxy* proxy, void* argument, int slot)
{
    // Packs slot and argument into one number: slot 3 with argument 7 gives 307. This shows both
    // which slot ran and that the argument came through; the proxy's owner is the test's vector.
    static_cast<std::vector<int>*>(proxy->owner)->push_back(slot * 100 + *static_cast<int*>(argument));
    return slot;
}

TEST(ClientControlProxyTest, ForwardersCallTheirSlot)
{
    std::vector<int> calls;
    KytClientControlProxy* proxy = KytClientControlProxy_New(&calls);
    ASSERT_NE(proxy, nullptr);
    int argument = 7;
    // An empty slot gives -1 instead of a call, and so does a null proxy at the end.
    EXPECT_EQ(KytClientControlProxy_SharerDisconnect(proxy, &argument), -1); // empty slot
    // Each slot gets its own number, from 1 to 7, so a forwarder that calls its neighbour is
    // noticed. The returned slot must also come back unchanged.
    proxy->GetVazInfo = [](KytClientControlProxy* p, void* a) { return Slot(p, a, 1); };
    proxy->ClientTerminate = [](KytClientControlProxy* p, void* a) { return Slot(p, a, 2); };
    proxy->SessionStart = [](KytClientControlProxy* p, void* a) { return Slot(p, a, 3); };
    proxy->SessionStop = [](KytClientControlProxy* p, void* a) { return Slot(p, a, 4); };
    proxy->SharerSuspend = [](KytClientControlProxy* p, void* a) { return Slot(p, a, 5); };
    proxy->SharerResume = [](KytClientControlProxy* p, void* a) { return Slot(p, a, 6); };
    proxy->SharerDisconnect = [](KytClientControlProxy* p, void* a) { return Slot(p, a, 7); };
    struct Case {
        int32_t (*forwarder)(KytClientControlProxy*, void*);
        int slot;
    };
    // Some slots have two forwarders: KytChannelHostProxy_SendFile, for one, runs the same slot 4
    // as KytClientControlProxy_SessionStop. Changing what such a slot does therefore changes both
    // calls.
    const Case cases[] = {
        {KytClientControlProxy_GetVazInfo, 1},       {KytClientControlProxy_ClientTerminate, 2},
        {KytChannelHostProxy_Terminate, 2},          {KytClientControlProxy_SessionStart, 3},
        {KytChannelHostProxy_ShowFileTransfers, 3},  {KytClientControlProxy_SessionStop, 4},
        {KytChannelHostProxy_SendFile, 4},           {KytClientControlProxy_SharerSuspend, 5},
        {KytChannelHostProxy_ShowChatWindow, 5},     {KytClientControlProxy_SharerResume, 6},
        {KytClientControlProxy_SharerDisconnect, 7},
    };
    for (const Case& c : cases) {
        calls.clear();
        EXPECT_EQ(c.forwarder(proxy, &argument), c.slot);
        EXPECT_EQ(calls, (std::vector<int>{c.slot * 100 + 7}));
    }
    EXPECT_EQ(KytClientControlProxy_GetVazInfo(nullptr, &argument), -1);
    KytClientControlProxy_Free(proxy);
}

} // namespace
