// Two clipboard channel ends joined back to back through two channel managers (the viewer's and the sharer's),
// each end with an X11 companion on an Xvfb display of its own. xclip copies on one display and pastes on the
// other, as a user would.
#include "platform/x11clip/clipboard_x11.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "channel/access.h"
#include "channel/manager.h"
#include "support/temp_dir.h"
#include "support/wire.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

class Xvfb {
public:
    Xvfb()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number.push_back(c);
        close(fds[0]);
        if (!number.empty())
            name_ = ":" + number;
    }
    ~Xvfb()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& Name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

struct FakeAccess {
    std::atomic<bool> clipboard{true};
};

bool IsEnabled(KytAccessControl* accessControl, uint16_t item)
{
    return item == KYT_ACCESS_CONTROL_CLIPBOARD && reinterpret_cast<FakeAccess*>(accessControl)->clipboard.load();
}

struct End {
    std::string display;
    int32_t controlState = 1; // given to the channel before its handshake
    std::atomic<KytClipboardChannel*> channel{nullptr};
    std::atomic<KytClipboardChannelEx*> companion{nullptr};
};

void OnOpen(void* context, const char* name, int32_t, void* channel)
{
    auto* end = static_cast<End*>(context);
    if (std::string(name) != "KytClipboard" || end->companion.load())
        return;
    auto* c = static_cast<KytClipboardChannel*>(channel);
    c->SetControlState(c, end->controlState);
    end->channel = c;
    end->companion = KytClipboardChannelEx_NewForDisplay(c, end->display.c_str());
}

void OnStart(void* context, const char* name, int32_t, void*)
{
    auto* end = static_cast<End*>(context);
    if (std::string(name) == "KytClipboard")
        KytClipboardChannelEx_Start(end->companion.load());
}

void OnClose(void* context, const char* name, int32_t, void*)
{
    auto* end = static_cast<End*>(context);
    if (std::string(name) == "KytClipboard")
        KytClipboardChannelEx_Free(end->companion.exchange(nullptr));
}

std::string Shell(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[65536];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0)
        out.append(buffer, n);
    const int rc = pclose(p);
    if (status)
        *status = rc;
    return out;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

class ClipboardX11Test : public ::testing::Test {
protected:
    Xvfb viewerX;
    Xvfb sharerX;
    kyt_test::TempDir temp;
    FakeAccess viewerAccess;
    FakeAccess sharerAccess;
    End viewer;
    End sharer;
    KytChannelManager* client = nullptr;
    KytChannelManager* server = nullptr;

    void SetUp() override
    {
        ASSERT_FALSE(viewerX.Name().empty()) << "Xvfb did not start";
        ASSERT_FALSE(sharerX.Name().empty()) << "Xvfb did not start";
        viewer.display = viewerX.Name();
        sharer.display = sharerX.Name();
        static const KytChannelAccessHooks hooks = {IsEnabled, IsEnabled, nullptr};
        KytChannel_SetAccessHooks(&hooks);
    }

    void Connect(bool access = true)
    {
        viewerAccess.clipboard = access;
        sharerAccess.clipboard = access;
        client = KytChannelManager_New(false, false, reinterpret_cast<KytAccessControl*>(&viewerAccess));
        server = KytChannelManager_New(true, false, reinterpret_cast<KytAccessControl*>(&sharerAccess));
        ASSERT_TRUE(client && server);
        KytChannelManager_RegisterCallback(client, "Write", ToServer, this);
        KytChannelManager_RegisterCallback(server, "Write", ToClient, this);
        for (auto [manager, end] : {std::pair{client, &viewer}, std::pair{server, &sharer}}) {
            KytChannelManager_RegisterCallback(manager, "Open", OnOpen, end);
            KytChannelManager_RegisterCallback(manager, "Start", OnStart, end);
            KytChannelManager_RegisterCallback(manager, "Close", OnClose, end);
        }
        ASSERT_EQ(KytClipboardClient_ChannelEntry(KytChannelManager_GetEntryPoints(client)), 1);
        ASSERT_EQ(KytClipboardServer_ChannelEntry(KytChannelManager_GetEntryPoints(server)), 1);
        ASSERT_EQ(KytChannelManager_Load(server), 1);
        ASSERT_EQ(KytChannelManager_Load(client), 1);
        ASSERT_EQ(KytChannelManager_Begin(server), 1);
        ASSERT_GT(KytChannelManager_Begin(client), 0);
        // Delivery starts once the list request has left, as a session's receive thread would.
        pump_ = std::thread([this] { Pump(); });
        ASSERT_TRUE(WaitFor([this] {
            return KytChannelManager_GetState(client) == KYT_CHANNEL_MANAGER_READY &&
                   KytChannelManager_GetState(server) == KYT_CHANNEL_MANAGER_READY;
        }));
        ASSERT_EQ(KytChannelManager_Activate(server), 1);
        ASSERT_EQ(KytChannelManager_Activate(client), 1);
        ASSERT_TRUE(WaitFor([this] { return viewer.companion.load() && sharer.companion.load(); }));
        // The handshake ends with the server's control response (with access off, its capabilities response).
        ASSERT_TRUE(WaitFor([this, access] { return Sent(false, access ? "04" : "02"); }));
        // Until the session window exists, the companion's owner gives the viewer's end the focus.
        KytClipboardChannelEx_SetFocus(viewer.companion.load());
    }

    void TearDown() override
    {
        stop_ = true;
        cv_.notify_all();
        if (pump_.joinable())
            pump_.join();
        KytClipboardChannelEx_Free(viewer.companion.exchange(nullptr));
        KytClipboardChannelEx_Free(sharer.companion.exchange(nullptr));
        KytChannelManager_Free(client);
        KytChannelManager_Free(server);
        KytChannel_SetAccessHooks(nullptr);
    }

    // Copies bytes as the given target on a display: xclip keeps serving them in the background.
    void Copy(const End& end, const std::string& target, const std::string& bytes)
    {
        const std::string path = temp.Path("copy" + std::to_string(copies_++));
        std::ofstream(path, std::ios::binary) << bytes;
        const std::string command = "xclip -display " + end.display + " -selection clipboard -t '" + target + "' -i '" +
                                    path + "' </dev/null >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // Pastes the target on a display; false when xclip finds nothing to paste.
    bool Paste(const End& end, const std::string& target, std::string* out)
    {
        int status = 0;
        *out = Shell("timeout 120 xclip -display " + end.display + " -selection clipboard -t '" + target +
                         "' -o 2>/dev/null",
                     &status);
        return status == 0;
    }

    // Pastes until the text arrives.
    bool PastesAs(const End& end, const std::string& target, const std::string& expected,
                  std::chrono::milliseconds limit = 60s)
    {
        std::string got;
        const bool ok = WaitFor([&] { return Paste(end, target, &got) && got == expected; }, limit);
        if (!ok)
            ADD_FAILURE() << "pasted " << got.size() << " bytes, expected " << expected.size();
        return ok;
    }

    // The first bytes (hex) of a clipboard message sent by one end: true once one was sent.
    bool Sent(bool byViewer, const std::string& prefix)
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const std::string& body : (byViewer ? sentByViewer_ : sentBySharer_)) {
            if (body.compare(0, prefix.size(), prefix) == 0)
                return true;
        }
        return false;
    }
    std::vector<std::string> Bodies(bool byViewer)
    {
        std::lock_guard<std::mutex> guard(lock_);
        return byViewer ? sentByViewer_ : sentBySharer_;
    }
    void ClearBodies()
    {
        std::lock_guard<std::mutex> guard(lock_);
        sentByViewer_.clear();
        sentBySharer_.clear();
    }
    // Waits until nothing has travelled for a while.
    void Settle()
    {
        size_t last = ~size_t{0};
        for (int quiet = 0; quiet < 10;) {
            std::this_thread::sleep_for(50ms);
            const size_t now = delivered_.load();
            quiet = now == last ? quiet + 1 : 0;
            last = now;
        }
    }

private:
    struct Message {
        bool toServer;
        Bytes bytes;
    };
    std::mutex lock_;
    std::condition_variable cv_;
    std::deque<Message> wire_;
    std::vector<std::string> sentByViewer_;
    std::vector<std::string> sentBySharer_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> delivered_{0};
    std::thread pump_;
    int copies_ = 0;

    static int32_t Queue(ClipboardX11Test* t, bool toServer, const uint8_t* data, uint32_t length)
    {
        std::lock_guard<std::mutex> guard(t->lock_);
        t->wire_.push_back({toServer, Bytes(data, data + length)});
        t->cv_.notify_all();
        return static_cast<int32_t>(length);
    }
    static int32_t ToServer(void* context, const uint8_t* data, uint32_t length)
    {
        return Queue(static_cast<ClipboardX11Test*>(context), true, data, length);
    }
    static int32_t ToClient(void* context, const uint8_t* data, uint32_t length)
    {
        return Queue(static_cast<ClipboardX11Test*>(context), false, data, length);
    }

    void Pump()
    {
        for (;;) {
            Message m;
            {
                std::unique_lock<std::mutex> guard(lock_);
                cv_.wait(guard, [this] { return stop_ || !wire_.empty(); });
                if (stop_)
                    return;
                m = std::move(wire_.front());
                wire_.pop_front();
            }
            KytStream s{};
            s.buffer = s.pointer = m.bytes.data();
            s.length = s.capacity = m.bytes.size();
            KytProtoHeader header{};
            if (KytProto_ReadHeader(&s, &header) != 1)
                continue;
            if ((header.flags & 0x0F) == 1) { // channel data: the body is one clipboard message
                std::lock_guard<std::mutex> guard(lock_);
                (m.toServer ? sentByViewer_ : sentBySharer_)
                    .push_back(kyt_test::ToHex(header.body, std::min<uint32_t>(header.bodySize, 64)));
            }
            KytChannelManager_RecvMsg(m.toServer ? server : client, &header);
            ++delivered_;
        }
    }
};

struct TextCase {
    const char* label;
    const char* target; // copied and pasted as
    std::string text;
};

TEST_F(ClipboardX11Test, TextCopiedOnOneDisplayPastesOnTheOtherBothWays)
{
    Connect();
    const std::vector<TextCase> cases = {
        {"plain", "UTF8_STRING", "copied on one display, pasted on the other"},
        {"non-Latin", "UTF8_STRING", "Грузовик — 東京 — مرحبا — 🙂 emoji beyond the BMP"},
        {"mime text", "text/plain;charset=utf-8", "text/plain with a charset"},
        {"latin-1 string", "STRING", "caf\xe9 cr\xe8me"},
        {"html", "text/html", "<b>bold</b> and <i>\xc3\xa9l\xc3\xa9gant</i>"},
    };
    int round = 0;
    for (const TextCase& c : cases) {
        for (bool fromViewer : {true, false}) {
            SCOPED_TRACE(std::string(c.label) + (fromViewer ? ": viewer to sharer" : ": sharer to viewer"));
            const std::string text = c.text + " #" + std::to_string(round++);
            Copy(fromViewer ? viewer : sharer, c.target, text);
            EXPECT_TRUE(PastesAs(fromViewer ? sharer : viewer, c.target, text));
        }
    }
    // The text targets stand for one another: UTF-8 copied is pasted as UTF8_STRING and as text/plain.
    Copy(viewer, "UTF8_STRING", "один текст");
    EXPECT_TRUE(PastesAs(sharer, "text/plain;charset=utf-8", "один текст"));
    // Taking the clipboard for the peer's formats is not announced back: only the owner's side announced.
    ClearBodies();
    Copy(sharer, "UTF8_STRING", "announced once");
    EXPECT_TRUE(PastesAs(viewer, "UTF8_STRING", "announced once"));
    Settle();
    for (const std::string& body : Bodies(true))
        EXPECT_NE(body.substr(0, 2), "09") << "the viewer announced the sharer's own formats back";
}

TEST_F(ClipboardX11Test, PngImageAndLargeTextTravel)
{
    Connect();
    // A 2x2 RGBA PNG; its bytes travel untouched.
    const Bytes png = kyt_test::FromHex("89504E470D0A1A0A0000000D494844520000000200000002080600000072B60D24000000104944"
                                        "4154789C63F8CFC0F01F0A21140045CC07F966CBFF390000000049454E44AE426082");
    const std::string image(png.begin(), png.end());
    Copy(sharer, "image/png", image);
    EXPECT_TRUE(PastesAs(viewer, "image/png", image));

    // Large text: xclip hands it over by INCR, the companion reads it by INCR and serves it by INCR on the other
    // display; 7 MB of text are 14 MB on the wire, within one session message.
    std::string large(7 * 1024 * 1024, 'a');
    for (size_t i = 0; i < large.size(); i += 4099)
        large[i] = static_cast<char>('A' + (i / 4099) % 26);
    Copy(viewer, "UTF8_STRING", large);
    EXPECT_TRUE(PastesAs(sharer, "UTF8_STRING", large, 180s));

    // 20 MB do not fit into one session message: the owner answers with a failure at once, the paste finds
    // nothing, and the clipboard goes on working.
    std::string huge(20 * 1024 * 1024, 'z');
    Copy(sharer, "UTF8_STRING", huge);
    ASSERT_TRUE(WaitFor([this] { return Sent(false, "09"); }));
    std::string got;
    EXPECT_TRUE(WaitFor([&] {
        ClearBodies();
        return !Paste(viewer, "UTF8_STRING", &got) && Sent(false, "0C80");
    }));
    Copy(sharer, "UTF8_STRING", "small again");
    EXPECT_TRUE(PastesAs(viewer, "UTF8_STRING", "small again"));
}

TEST_F(ClipboardX11Test, BitmapTravelsAsDeviceIndependentBitmap)
{
    Connect();
    // A 2x1 24-bit BMP: its file header is dropped on the wire and made again on the other side.
    const Bytes bmp =
        kyt_test::FromHex("424D 3E000000 00000000 36000000 | 28000000 02000000 01000000 0100 1800 00000000"
                          "08000000 130B0000 130B0000 00000000 00000000 | 0000FF00FF000000");
    const std::string image(bmp.begin(), bmp.end());
    Copy(viewer, "image/bmp", image);
    EXPECT_TRUE(PastesAs(sharer, "image/bmp", image));
    bool dibSeen = false;
    for (const std::string& body : Bodies(true)) {
        // The data response carries CF_DIB from the info header on.
        if (body.rfind("0C00", 0) == 0)
            dibSeen = body.substr(8, 8) == "08000000" && body.substr(24, 8) == "28000000";
    }
    EXPECT_TRUE(dibSeen);
}

TEST_F(ClipboardX11Test, AccessItemDisabledRefusesBothWaysUntilEnabled)
{
    Connect(false);
    for (bool fromViewer : {true, false}) {
        SCOPED_TRACE(fromViewer ? "viewer to sharer" : "sharer to viewer");
        End& from = fromViewer ? viewer : sharer;
        End& to = fromViewer ? sharer : viewer;
        const uint32_t before = KytClipboardChannelEx_GetSequenceNumber(from.companion.load());
        const std::string text = fromViewer ? "not for the sharer" : "not for the viewer";
        Copy(from, "UTF8_STRING", text);
        ASSERT_TRUE(WaitFor([&] { return KytClipboardChannelEx_GetSequenceNumber(from.companion.load()) > before; }));
        Settle();
        std::string got;
        EXPECT_FALSE(Paste(to, "UTF8_STRING", &got) && got == text);
    }
    // Nothing but the handshake travelled (the sharer refused the viewer's control request).
    for (const std::string& body : Bodies(true))
        EXPECT_LT(std::stoi(body.substr(0, 2), nullptr, 16), 4) << body;
    for (const std::string& body : Bodies(false))
        EXPECT_LT(std::stoi(body.substr(0, 2), nullptr, 16), 3) << body;
    // Once the item is enabled on both ends, the next copy travels.
    viewerAccess.clipboard = true;
    sharerAccess.clipboard = true;
    KytChannelManager_OnAccessControlEnable(server, KYT_ACCESS_CONTROL_CLIPBOARD);
    KytChannelManager_OnAccessControlEnable(client, KYT_ACCESS_CONTROL_CLIPBOARD);
    Copy(viewer, "UTF8_STRING", "now shared");
    EXPECT_TRUE(PastesAs(sharer, "UTF8_STRING", "now shared"));
}

TEST_F(ClipboardX11Test, SuspendStopsSharingAndResumeRestartsIt)
{
    Connect();
    Copy(viewer, "UTF8_STRING", "before suspend");
    ASSERT_TRUE(PastesAs(sharer, "UTF8_STRING", "before suspend"));
    KytClipboardChannel* channel = viewer.channel.load();
    KytClipboardMsg* message = new KytClipboardMsg{};
    message->type = KYT_CLIPBOARD_SUSPEND_REQ;
    ASSERT_EQ(channel->SendSuspendReq(channel, message), 1);
    ASSERT_TRUE(WaitFor([this] { return Sent(false, "06"); })); // the sharer answered and is suspended too
    EXPECT_TRUE(KytClipboardChannel_IsSuspended(sharer.channel.load()));
    // Pasting what the viewer announced before is refused now, and new copies are not announced.
    std::string got;
    EXPECT_FALSE(Paste(sharer, "UTF8_STRING", &got) && got == "before suspend");
    const uint32_t before = KytClipboardChannelEx_GetSequenceNumber(sharer.companion.load());
    Copy(sharer, "UTF8_STRING", "while suspended");
    ASSERT_TRUE(WaitFor([&] { return KytClipboardChannelEx_GetSequenceNumber(sharer.companion.load()) > before; }));
    Settle();
    EXPECT_FALSE(Paste(viewer, "UTF8_STRING", &got) && got == "while suspended");

    message->type = KYT_CLIPBOARD_RESUME_REQ;
    ASSERT_EQ(channel->SendResumeReq(channel, message), 1);
    ASSERT_TRUE(WaitFor([this] { return Sent(false, "08"); }));
    EXPECT_FALSE(KytClipboardChannel_IsSuspended(sharer.channel.load()));
    Copy(sharer, "UTF8_STRING", "after resume");
    EXPECT_TRUE(PastesAs(viewer, "UTF8_STRING", "after resume"));
    delete message;
}

// The viewer's control state becomes the sharer's in the handshake; with sharing off neither end announces its
// clipboard, while an announcement that does arrive is still applied.
TEST_F(ClipboardX11Test, ControlStateOffIsAdoptedAndStopsAnnouncements)
{
    viewer.controlState = 0;
    Connect();
    EXPECT_TRUE(Sent(false, "04000000")); // the sharer's control response carries the adopted state
    EXPECT_EQ(KytClipboardChannel_GetControlState(sharer.channel.load()), 0);
    for (End* end : {&viewer, &sharer}) {
        const uint32_t before = KytClipboardChannelEx_GetSequenceNumber(end->companion.load());
        Copy(*end, "UTF8_STRING", "kept local");
        ASSERT_TRUE(WaitFor([&] { return KytClipboardChannelEx_GetSequenceNumber(end->companion.load()) > before; }));
    }
    Settle();
    EXPECT_FALSE(Sent(true, "09"));
    EXPECT_FALSE(Sent(false, "09"));
    // An announcement made through the record is applied by the viewer, which then fetches the data on a paste.
    KytClipboardChannel* channel = sharer.channel.load();
    KytClipboardMsg* list = new KytClipboardMsg{};
    list->type = KYT_CLIPBOARD_FORMAT_LIST_REQ;
    list->count = 1;
    list->formats[0].id = KYT_CF_UNICODETEXT;
    list->formats[0].name.length = 14;
    std::strcpy(list->formats[0].name.text, "CF_UNICODETEXT");
    ASSERT_EQ(channel->SendFormatListReq(channel, list), 1);
    delete list;
    ASSERT_TRUE(WaitFor([this] { return Sent(true, "0A000000"); }));
    std::string got;
    EXPECT_FALSE(Paste(viewer, "UTF8_STRING", &got) && got == "kept local"); // asked the sharer, which refused
    EXPECT_TRUE(Sent(false, "0C80"));
}

// The viewer's end touches its clipboard only while the session window has the focus: without it the peer's data
// requests are refused, its own copies are announced when the focus comes back, and the peer's announcements are
// recorded without taking the clipboard.
TEST_F(ClipboardX11Test, FocusRule)
{
    Connect();
    KytClipboardChannelEx* companion = viewer.companion.load();
    KytClipboardChannelEx_KillFocus(companion);
    EXPECT_FALSE(KytClipboardChannelEx_HasFocus(companion));
    EXPECT_TRUE(KytClipboardChannelEx_HasFocus(sharer.companion.load())); // the server end always has it

    // Announced while focused, then the focus went: a request for it is refused.
    KytClipboardChannelEx_SetFocus(companion);
    Copy(viewer, "UTF8_STRING", "private text");
    ASSERT_TRUE(PastesAs(sharer, "UTF8_STRING", "private text"));
    KytClipboardChannelEx_KillFocus(companion);
    KytClipboardChannel* sharerChannel = sharer.channel.load();
    const struct {
        const char* label;
        bool focus;
        uint32_t formatId;
        bool served;
    } cases[] = {
        {"no focus", false, KYT_CF_UNICODETEXT, false},
        {"focus, format never announced", true, KYT_CF_DIB, false},
        {"focus, announced format", true, KYT_CF_UNICODETEXT, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.focus)
            KytClipboardChannelEx_SetFocus(companion);
        else
            KytClipboardChannelEx_KillFocus(companion);
        Settle();
        ClearBodies();
        KytClipboardMsg* request = new KytClipboardMsg{};
        request->type = KYT_CLIPBOARD_FORMAT_DATA_REQ;
        request->formatId = c.formatId;
        ASSERT_EQ(sharerChannel->SendFormatDataReq(sharerChannel, request), 1);
        delete request;
        ASSERT_TRUE(WaitFor([this] { return Sent(true, "0C"); }));
        for (const std::string& body : Bodies(true)) {
            if (body.rfind("0C", 0) != 0)
                continue;
            EXPECT_EQ(body.substr(2, 2), c.served ? "00" : "80") << body;
            EXPECT_EQ(body.substr(16, 8) != "00000000", c.served) << body;
        }
    }

    // Copied while in the background: not announced until the focus comes back.
    KytClipboardChannelEx_KillFocus(companion);
    Settle();
    ClearBodies();
    const uint32_t before = KytClipboardChannelEx_GetSequenceNumber(companion);
    Copy(viewer, "UTF8_STRING", "copied in the background");
    ASSERT_TRUE(WaitFor([&] { return KytClipboardChannelEx_GetSequenceNumber(companion) > before; }));
    Settle();
    EXPECT_FALSE(Sent(true, "09"));
    KytClipboardChannelEx_SetFocus(companion);
    EXPECT_TRUE(PastesAs(sharer, "UTF8_STRING", "copied in the background"));
    // Regaining the focus without a change announces nothing.
    KytClipboardChannelEx_KillFocus(companion);
    Settle();
    ClearBodies();
    KytClipboardChannelEx_SetFocus(companion);
    Settle();
    EXPECT_FALSE(Sent(true, "09"));

    // The sharer's announcement while the viewer is in the background is answered with success but leaves the
    // viewer's clipboard alone.
    KytClipboardChannelEx_KillFocus(companion);
    Settle();
    ClearBodies();
    Copy(sharer, "UTF8_STRING", "from the sharer");
    ASSERT_TRUE(WaitFor([this] { return Sent(true, "0A"); }));
    for (const std::string& body : Bodies(true)) {
        if (body.rfind("0A", 0) == 0) {
            EXPECT_EQ(body.substr(2, 2), "00");
        }
    }
    std::string got;
    EXPECT_TRUE(Paste(viewer, "UTF8_STRING", &got));
    EXPECT_EQ(got, "copied in the background");
}

} // namespace
