// Bookmarks on the user's road: the viewer saves the sharer as a bookmark with its SRP password through the editor
// (Bookmarks > Add Bookmark, Ctrl+N), finds it in the bookmarks window (Ctrl+I) by typing in its search box and
// opens it with Return; the connection logs in with the stored password without asking, and the session window
// shows the sharer's desktop.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "road.h" // Xlib last: it defines Bool, None, ...

#include <X11/keysym.h>

namespace {

using namespace road;

TEST(BookmarksRoad, ABookmarkWithItsStoredPasswordConnectsWithoutAsking)
{
    const Budget budget(240s);
    Road road;
    ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";
    const auto main = road.StartViewer(budget);
    ASSERT_TRUE(main.has_value()) << "the viewer's main window did not show";
    Desktop& screen = road.viewing();

    // The editor: name, address, no unique id, the SRP row, the password, then Return (Save).
    std::optional<TopLevel> editor;
    for (int attempt = 0; attempt < 3 && !editor; ++attempt) {
        screen.Focus(*main);
        std::this_thread::sleep_for(300ms);
        screen.Chord({XK_Control_L, XK_n});
        editor = screen.WaitForWindow("Add Bookmark", budget.Deadline(20s));
    }
    ASSERT_TRUE(editor.has_value()) << "Ctrl+N opened no bookmark editor";
    std::this_thread::sleep_for(500ms);
    screen.Focus(*editor);
    screen.Type("Road sharer");
    screen.Key(XK_Tab);
    screen.Type(road.target());
    screen.Key(XK_Tab); // the unique id stays empty
    screen.Key(XK_Tab);
    screen.Key(XK_Down); // SRP: the user name is disabled, the password next
    screen.Key(XK_Tab);
    screen.Type(road.password());
    screen.Key(XK_Return);
    ASSERT_TRUE(WaitFor(budget.Deadline(20s), [&] { return !screen.Refresh(*editor).has_value(); }))
        << "the editor stayed open (a message about a value?)";
    const std::string bookmarks = road.viewerFolder() + "/data/bookmarks";
    const std::string listing = road::Run("cat '" + bookmarks + "'/*.drex");
    EXPECT_NE(listing.find("\"label\": \"Road sharer\""), std::string::npos) << listing;
    EXPECT_NE(listing.find("\"targetId\": \"" + road.target() + "\""), std::string::npos) << listing;
    const std::string vault = ReadFile(road.viewerFolder() + "/data/DrexKyt.vault");
    EXPECT_EQ(vault.find(road.password()), std::string::npos) << "the password is stored in clear";

    // The bookmarks window: the search selects the bookmark, Return opens it.
    std::optional<TopLevel> list;
    for (int attempt = 0; attempt < 3 && !list; ++attempt) {
        screen.Focus(*main);
        std::this_thread::sleep_for(300ms);
        screen.Chord({XK_Control_L, XK_i});
        list = screen.WaitForWindow("Bookmarks", budget.Deadline(20s));
    }
    ASSERT_TRUE(list.has_value()) << "Ctrl+I showed no bookmarks window";
    std::this_thread::sleep_for(500ms);
    screen.Focus(*list);
    screen.Type("Road");
    screen.Key(XK_Return);

    // The certificate is answered; the credentials window must not come.
    bool asked = false;
    std::optional<TopLevel> session;
    Window certificate = 0;
    for (auto end = budget.Deadline(150s); Clock::now() < end && !session; std::this_thread::sleep_for(300ms)) {
        if (auto prompt = screen.FindNamed("Certificate"); prompt && prompt->window != certificate) {
            std::this_thread::sleep_for(300ms);
            screen.Focus(*prompt);
            screen.Key(XK_Return);
            certificate = prompt->window;
            continue;
        }
        if (screen.FindNamed("Security")) {
            asked = true;
            break;
        }
        if (!screen.FindNamed("Certificate"))
            session = screen.Find([](const TopLevel& t) { return t.name.rfind("Drex Kyt - ", 0) == 0; });
    }
    EXPECT_FALSE(asked) << "the stored password was not used";
    ASSERT_TRUE(session.has_value()) << "no session window came up";
    EXPECT_TRUE(WaitFor(budget.Deadline(60s), [&] { return PictureCorner(screen).has_value(); }))
        << "the sharer's desktop did not appear in the session window";
    EXPECT_TRUE(road.EndSession(budget));
}

} // namespace
