// The sharer window on the sharer's desktop, clicked by the person sharing: it comes with the viewer's session;
// its pause button suspends the session (the viewer shows the paused overlay and no change of the screen) and then
// resumes it (the change shows); its disconnect button ends the viewer's session with the remote user's status
// (told in a message; the session window goes once it is answered), and the window goes.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "road.h" // Xlib last: it defines Bool, None, ...

#include <X11/keysym.h>

namespace {

using namespace road;

// How many pixels of the w × h area at (x, y) of the shared screen the viewer shows otherwise (the picture starting
// at `at` on its screen).
int Differing(Desktop& shared, Desktop& viewing, std::pair<int, int> at, int x, int y, int w, int h)
{
    int sw = 0, sh = 0, vw = 0, vh = 0;
    const std::vector<uint32_t> mine = shared.Grab(sw, sh);
    const std::vector<uint32_t> theirs = viewing.Grab(vw, vh);
    int n = 0;
    for (int row = y; row < y + h; ++row)
        for (int column = x; column < x + w; ++column) {
            const int vx = at.first + column, vy = at.second + row;
            if (vx >= vw || vy >= vh ||
                !Near(mine[static_cast<size_t>(row) * sw + column], theirs[static_cast<size_t>(vy) * vw + vx], 8))
                ++n;
        }
    return n;
}

TEST(PresenceRoad, TheSharerWindowsButtonsSuspendResumeAndDisconnectTheViewersSession)
{
    const Budget budget(270s);
    kyt_test::TempDir logs("drexkyt_presence_logs");
    ASSERT_TRUE(logs.ok());
    RoadOptions options;
    options.viewerEnv = {"WLOG_LEVEL=INFO", "WLOG_APPENDER=FILE",
                         "WLOG_FILEAPPENDER_OUTPUT_FILE_PATH=" + logs.path()};
    Road road(options);
    ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";
    const auto picture = road.Connect(budget);
    ASSERT_TRUE(picture.has_value()) << "the session window never showed the shared desktop";

    // The sharer window: on the sharer's desktop, in its bottom-right corner, once the session is shared.
    const auto sharer = road.shared().WaitForWindow("Drex Kyt", budget.Deadline(30s));
    ASSERT_TRUE(sharer.has_value()) << "no sharer window on the sharer's desktop";
    EXPECT_EQ(sharer->width, 160);
    EXPECT_GE(sharer->height, 50);
    EXPECT_LE(sharer->height, 60);
    EXPECT_GE(sharer->x, 800 / 2);
    EXPECT_GE(sharer->y, 600 / 2);
    EXPECT_LE(sharer->x + sharer->width, 800);
    EXPECT_LE(sharer->y + sharer->height, 600);
    // The scene was drawn again (raised) while the viewer looked for its picture, and no window manager keeps the
    // topmost window above it here: the window is raised as one would.
    road.shared().Focus(*sharer);
    // Its two buttons are the right ones of the top row: 16 pixels each, 6 apart and 6 from the edge.
    const int buttonsY = sharer->y + 3 + 16;
    const int disconnectX = sharer->x + sharer->width - 6 - 8;
    const int pauseX = disconnectX - 16 - 6;

    // Everything the viewer shows is the sharer's screen, at the centre too.
    const int cx = 800 / 2 - 60, cy = 600 / 2 - 60;
    ASSERT_TRUE(WaitFor(budget.Deadline(30s), [&] {
        return Differing(road.shared(), road.viewing(), *picture, cx, cy, 120, 120) == 0;
    }, 500ms)) << "the viewer's picture never matched the sharer's screen";

    // Pause: the viewer covers its picture's centre with the paused overlay.
    road.shared().Click(pauseX, buttonsY);
    ASSERT_TRUE(WaitFor(budget.Deadline(30s), [&] {
        return Differing(road.shared(), road.viewing(), *picture, cx, cy, 120, 120) > 100;
    }, 300ms)) << "the pause button did not suspend the viewer's session";

    // A change of the sharer's screen does not reach the viewer while the session is suspended.
    const uint32_t changed = 0xFF00FF;
    road.scene().FillRect(40, 40, 120, 80, changed);
    EXPECT_FALSE(WaitFor(budget.Deadline(4s), [&] {
        return Near(road.viewing().PixelAt(picture->first + 100, picture->second + 80), changed);
    }, 300ms)) << "the viewer showed a change made while suspended";

    // Resume (the same button, now showing the resume picture): the change comes, the overlay goes.
    road.shared().Click(pauseX, buttonsY);
    EXPECT_TRUE(WaitFor(budget.Deadline(30s), [&] {
        return Near(road.viewing().PixelAt(picture->first + 100, picture->second + 80), changed) &&
               Differing(road.shared(), road.viewing(), *picture, cx, cy, 120, 120) == 0;
    }, 300ms)) << "the resume button did not bring the viewer's updates back";

    // Disconnect: the viewer tells that the remote user ended the session, and once that is answered its session
    // window goes; the sharer window goes too.
    const auto session = road.SessionWindow();
    ASSERT_TRUE(session.has_value());
    const auto main = road.viewing().Find([](const TopLevel& t) { return t.name == "Drex Kyt"; });
    road.shared().Click(disconnectX, buttonsY);
    const std::string status = "Drex Kyt: The session was disconnected by the remote user.";
    std::optional<TopLevel> message;
    EXPECT_TRUE(WaitFor(budget.Deadline(30s), [&] {
        message = road.viewing().Find([&](const TopLevel& t) {
            return t.name == "Drex Kyt" && t.window != session->window && (!main || t.window != main->window);
        });
        return message && Logged(logs.path()).find(status) != std::string::npos;
    }, 300ms)) << "the viewer did not tell the remote user's status:\n" << Logged(logs.path());
    if (message) {
        road.viewing().Focus(*message);
        road.viewing().Key(XK_Return);
    }
    EXPECT_TRUE(WaitFor(budget.Deadline(30s), [&] {
        return !road.viewing().Find([&](const TopLevel& t) { return t.window == session->window; });
    })) << "the viewer's session window stayed";
    EXPECT_TRUE(WaitFor(budget.Deadline(15s), [&] { return !road.shared().FindNamed("Drex Kyt"); }))
        << "the sharer window stayed after the session ended";
    EXPECT_FALSE(road.sharer().Wait(0ms).has_value()) << "the sharer ended with the session";
}

} // namespace
