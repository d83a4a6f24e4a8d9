// Chat on the user's road: the viewer opens the chat window from the session window's Actions menu and sends a
// text with Return; the sharer's chat window comes up with it, the sharer answers, and both transcripts (copied out
// with Ctrl+A and Ctrl+C, read with xclip) hold both texts. Then the sharer sends a file address and a web address:
// clicking the first on the viewer's side opens nothing, clicking the second hands it to the desktop's opener (a
// stand-in xdg-open on the viewer's PATH that writes down what it was given).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "menu_reader.h" // Xlib last: it defines Bool, None, ...

#include <X11/keysym.h>

namespace {

using namespace road;

constexpr const char* kChatTitle = "Drex Kyt Chat";

// Actions > Chat (the menu's last item), clicked until the chat window shows (the item is greyed until the chat
// channel is open).
std::optional<TopLevel> OpenChat(Desktop& viewer, const TopLevel& session, const Budget& budget)
{
    std::optional<TopLevel> chat;
    WaitFor(budget.Deadline(90s), [&] {
        // Actions is the bar's second item, after Session.
        const std::vector<std::pair<int, int>> items = BarItems(viewer, session);
        if (items.size() < 2)
            return false;
        const std::set<Window> before = PopupSet(viewer);
        viewer.Click(session.x + (items[1].first + items[1].second) / 2, session.y + kBarHeight / 2);
        const std::optional<TopLevel> popup = WaitForNewPopup(viewer, before, budget.Deadline(5s));
        if (!popup)
            return false;
        viewer.Click(popup->x + popup->width / 3, popup->y + popup->height - 12);
        WaitFor(budget.Deadline(3s), [&] { return Popups(viewer).empty(); }, 50ms);
        if (!Popups(viewer).empty())
            viewer.Key(XK_Escape); // a greyed item keeps the menu open
        return (chat = viewer.WaitForWindow(kChatTitle, budget.Deadline(3s))).has_value();
    }, 0ms);
    return chat;
}

// The transcript of a chat window: selected with Ctrl+A and copied with Ctrl+C inside it, read with xclip.
std::string Transcript(Desktop& desktop, const TopLevel& chat)
{
    desktop.Click(chat.x + chat.width - 60, chat.y + 40); // right of the lines' ends: never on a link
    desktop.Chord({XK_Control_L, XK_a});
    desktop.Chord({XK_Control_L, XK_c});
    return ReadClipboard(desktop.name());
}

bool TranscriptHas(Desktop& desktop, const TopLevel& chat, const std::vector<std::string>& parts,
                   Clock::time_point deadline, std::string& seen)
{
    return WaitFor(deadline, [&] {
        seen = Transcript(desktop, chat);
        return std::all_of(parts.begin(), parts.end(),
                           [&](const std::string& p) { return seen.find(p) != std::string::npos; });
    }, 500ms);
}

// A click in the transcript right of the lines' ends: the selection the copying made goes (its colours would hide
// the link's).
void Deselect(Desktop& desktop, const TopLevel& chat)
{
    desktop.Click(chat.x + chat.width - 60, chat.y + 40);
    std::this_thread::sleep_for(500ms);
}

// Types a line into the message box (bottom left) and sends it with Return.
void Say(Desktop& desktop, const TopLevel& chat, const std::string& text)
{
    desktop.Click(chat.x + 100, chat.y + chat.height - 35);
    desktop.Type(text);
    desktop.Key(XK_Return);
}

// The lowest row of the transcript area holding pixels that match, and the middle of their run on it.
std::optional<std::pair<int, int>> LowestInk(Desktop& desktop, const TopLevel& chat,
                                             const std::function<bool(uint32_t)>& match)
{
    int width = 0, height = 0;
    const std::vector<uint32_t> screen = desktop.Grab(width, height);
    const int left = chat.x + 14, right = std::min(chat.x + chat.width - 30, width);
    const int top = chat.y + 14, bottom = std::min(chat.y + chat.height - 74, height);
    for (int y = bottom; y >= top; --y) {
        int first = -1, last = -1;
        for (int x = left; x < right; ++x) {
            if (match(screen[static_cast<size_t>(y) * static_cast<size_t>(width) + x])) {
                if (first < 0)
                    first = x;
                last = x;
            }
        }
        if (first >= 0 && last - first > 20)
            return std::make_pair((first + last) / 2, y - 3);
    }
    return std::nullopt;
}

bool Blue(uint32_t p)
{
    const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    return b > 150 && r < 90 && b - g > 60;
}

bool Black(uint32_t p)
{
    return Luma(p) < 60;
}

TEST(ChatRoad, BothSidesChatAndOnlyAWebAddressOpens)
{
    const Budget budget(290s);
    kyt_test::TempDir tools("drexkyt_chat_tools");
    // Each side's desktop opener writes what it is given into a file of its own.
    const char* path = std::getenv("PATH");
    const auto stub = [&](const std::string& side, std::string* record) {
        *record = tools.Path(side + "_opened.txt");
        const std::string opener = tools.Path(side + "/xdg-open");
        const bool written = WriteFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + *record + "'\n") &&
                             ::chmod(opener.c_str(), 0700) == 0;
        return written ? "PATH=" + tools.Path(side) + ":" + (path ? path : "/usr/bin:/bin") : std::string();
    };
    std::string record, sharerRecord;
    RoadOptions options;
    options.viewerEnv = {stub("viewer", &record)};
    options.sharerEnv = {stub("sharer", &sharerRecord)};
    ASSERT_FALSE(options.viewerEnv[0].empty() || options.sharerEnv[0].empty()) << "the opener stubs were not written";
    Road road(options);
    KeepFolders keep{road};
    ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";
    ASSERT_TRUE(road.Connect(budget).has_value()) << "the session window never showed the shared desktop";
    const auto session = road.SessionWindow();
    ASSERT_TRUE(session.has_value());
    Desktop& viewer = road.viewing();
    Desktop& sharer = road.shared();

    const auto viewerChat = OpenChat(viewer, *session, budget);
    ASSERT_TRUE(viewerChat.has_value()) << "Actions > Chat opened no chat window";
    EXPECT_FALSE(sharer.FindNamed(kChatTitle).has_value()) << "the sharer's chat window shows before any text";

    // The viewer's text brings up the sharer's window.
    const std::string hello = "hello from the viewer";
    std::optional<TopLevel> sharerChat;
    ASSERT_TRUE(WaitFor(budget.Deadline(60s), [&] {
        Say(viewer, *viewerChat, hello);
        return (sharerChat = sharer.WaitForWindow(kChatTitle, budget.Deadline(5s))).has_value();
    }, 0ms)) << "the sharer's chat window never came";
    const std::string answer = "and hello from the sharer";
    Say(sharer, *sharerChat, answer);
    std::string seen;
    EXPECT_TRUE(TranscriptHas(viewer, *viewerChat, {hello, answer}, budget.Deadline(30s), seen))
        << "the viewer's transcript: " << seen;
    EXPECT_TRUE(TranscriptHas(sharer, *sharerChat, {hello, answer}, budget.Deadline(30s), seen))
        << "the sharer's transcript: " << seen;

    // A file address is text: a click on it opens nothing.
    Say(sharer, *sharerChat, "file:///etc/passwd");
    ASSERT_TRUE(TranscriptHas(viewer, *viewerChat, {"file:///etc/passwd"}, budget.Deadline(30s), seen)) << seen;
    Deselect(viewer, *viewerChat);
    const auto file = LowestInk(viewer, *viewerChat, Black);
    ASSERT_TRUE(file.has_value()) << "no text line in the viewer's transcript";
    viewer.Click(file->first, file->second);

    // A web address is a link: a click hands it to the opener.
    const std::string web = "http://127.0.0.1:9/opened";
    Say(sharer, *sharerChat, web);
    ASSERT_TRUE(TranscriptHas(viewer, *viewerChat, {web}, budget.Deadline(30s), seen)) << seen;
    Deselect(viewer, *viewerChat);
    std::optional<std::pair<int, int>> link;
    ASSERT_TRUE(WaitFor(budget.Deadline(10s), [&] { return (link = LowestInk(viewer, *viewerChat, Blue)).has_value(); }))
        << "the web address is not drawn as a link";
    viewer.Click(link->first, link->second);
    std::string opened;
    EXPECT_TRUE(WaitFor(budget.Deadline(20s), [&] { return (opened = ReadFile(record)).find(web) != std::string::npos; }))
        << "the opener was given: '" << opened << "'";
    EXPECT_EQ(opened.find("file:"), std::string::npos) << "the file address was opened: " << opened;

    // The same rule on the sharer's side for what the viewer's user types.
    Say(viewer, *viewerChat, "file:///etc/hostname");
    ASSERT_TRUE(TranscriptHas(sharer, *sharerChat, {"file:///etc/hostname"}, budget.Deadline(30s), seen)) << seen;
    Deselect(sharer, *sharerChat);
    const auto sharerFile = LowestInk(sharer, *sharerChat, Black);
    ASSERT_TRUE(sharerFile.has_value()) << "no text line in the sharer's transcript";
    sharer.Click(sharerFile->first, sharerFile->second);
    const std::string sharerWeb = "https://127.0.0.1:9/from-the-viewer";
    Say(viewer, *viewerChat, sharerWeb);
    ASSERT_TRUE(TranscriptHas(sharer, *sharerChat, {sharerWeb}, budget.Deadline(30s), seen)) << seen;
    Deselect(sharer, *sharerChat);
    ASSERT_TRUE(WaitFor(budget.Deadline(10s), [&] { return (link = LowestInk(sharer, *sharerChat, Blue)).has_value(); }))
        << "the viewer's web address is not drawn as a link on the sharer's side";
    sharer.Click(link->first, link->second);
    EXPECT_TRUE(WaitFor(budget.Deadline(20s),
                        [&] { return (opened = ReadFile(sharerRecord)).find(sharerWeb) != std::string::npos; }))
        << "the sharer's opener was given: '" << opened << "'";
    EXPECT_EQ(opened.find("file:"), std::string::npos) << "the file address was opened on the sharer's side: " << opened;
}

} // namespace
