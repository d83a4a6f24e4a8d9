// Where the viewer's windows stand on its screen: the main window centred and whole on the screen (also at 144 DPI);
// the session window sized by the remote desktop within the screen; full screen told to the window manager
// (_NET_WM_STATE_FULLSCREEN) and left for exactly the frame it came from; a remote desktop larger than the screen
// reachable at 100 % through the frame's scroll bars; the certificate prompt owned (WM_TRANSIENT_FOR) by the window
// it belongs to. With and without a window manager on the viewer's side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "road.h" // Xlib last: it defines Bool, None, ...

#include <X11/keysym.h>

namespace {

using namespace road;

constexpr uint32_t kCorner = 0xFF00FF; // the far corner of a large remote screen

bool OnScreen(const TopLevel& t, int width, int height)
{
    return t.x >= 0 && t.y >= 0 && t.x + t.width <= width && t.y + t.height <= height;
}

std::string Describe(const TopLevel& t)
{
    return t.name + " " + std::to_string(t.width) + "x" + std::to_string(t.height) + "+" + std::to_string(t.x) + "+" +
           std::to_string(t.y);
}

// The window once it has kept its place and size for a moment (the window manager and the layout have settled).
std::optional<TopLevel> Settled(Desktop& desktop, const TopLevel& window, const Budget& budget)
{
    std::optional<TopLevel> last = desktop.Refresh(window);
    int same = 0;
    WaitFor(budget.Deadline(20s), [&] {
        const auto now = desktop.Refresh(window);
        if (now && last && now->x == last->x && now->y == last->y && now->width == last->width &&
            now->height == last->height)
            ++same;
        else
            same = 0;
        last = now;
        return same >= 3;
    }, 300ms);
    return last;
}

// With KYT_E2E_SNAPSHOTS=<folder>, the screen as a PPM picture in that folder, for a person to look at.
void Snapshot(Desktop& d, const std::string& name)
{
    const char* folder = std::getenv("KYT_E2E_SNAPSHOTS");
    if (!folder || !*folder)
        return;
    int w = 0, h = 0;
    const std::vector<uint32_t> pixels = d.Grab(w, h);
    if (pixels.empty())
        return;
    std::string out = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (uint32_t p : pixels) {
        out.push_back(static_cast<char>((p >> 16) & 0xFF));
        out.push_back(static_cast<char>((p >> 8) & 0xFF));
        out.push_back(static_cast<char>(p & 0xFF));
    }
    const std::string path = std::string(folder) + "/" + name + (d.managed() ? "_openbox" : "") + ".ppm";
    WriteFile(path, out);
    std::fprintf(stderr, "snapshot %s\n", path.c_str());
}

// Whether the top-left block of the remote picture shows inside the window (at any zoom): many pixels of its colour.
bool Painted(Desktop& d, const TopLevel& t)
{
    int w = 0, h = 0;
    const std::vector<uint32_t> pixels = d.Grab(w, h);
    int count = 0;
    for (int y = std::max(t.y, 0); y < std::min(t.y + t.height, h); y += 2)
        for (int x = std::max(t.x, 0); x < std::min(t.x + t.width, w); x += 2)
            if (Near(pixels[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)], BlockColour(0, 0), 8))
                ++count;
    return count > 400;
}

// Whether the window's top shows the (light) menu bar: the windowed session window has it, full screen has not.
bool MenuBarShown(Desktop& d, const TopLevel& t)
{
    return Near(d.PixelAt(t.x + 2, t.y + 10), 0xEFEFEF, 24) && Near(d.PixelAt(t.x + 300, t.y + 10), 0xEFEFEF, 24);
}

bool Has(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// ---- the main window ----

struct MainCase {
    bool windowManager;
    int dpi;
};

class MainWindowRoad : public ::testing::TestWithParam<MainCase> {};

TEST_P(MainWindowRoad, StandsCentredAndWholeOnTheScreen)
{
    const Budget budget(120s);
    const MainCase c = GetParam();
    kyt_test::TempDir folder("drexkyt_windows");
    ASSERT_TRUE(folder.ok());
    Desktop desktop("1920x1080x24", c.windowManager);
    ASSERT_TRUE(desktop.ok());
    std::vector<std::string> env;
    if (c.dpi != 96)
        env.push_back("DREX_UI_DPI=" + std::to_string(c.dpi));
    App viewer(desktop.name(), folder.Path("viewer"), {"--control-mode", "client"}, env);
    ASSERT_TRUE(viewer.ok());
    std::optional<TopLevel> main;
    ASSERT_TRUE(WaitFor(budget.Deadline(90s), [&] {
        main = desktop.Find([](const TopLevel& t) { return t.name == "Drex Kyt"; });
        return main.has_value();
    })) << "the main window never came up";
    main = Settled(desktop, *main, budget);
    ASSERT_TRUE(main);
    EXPECT_TRUE(OnScreen(*main, 1920, 1080)) << Describe(*main);
    // Its centre is the screen's (a window manager's title bar moves the client down by some pixels).
    EXPECT_NEAR(main->x + main->width / 2, 960, 16) << Describe(*main);
    EXPECT_NEAR(main->y + main->height / 2, 540, 32) << Describe(*main);
}

INSTANTIATE_TEST_SUITE_P(Screens, MainWindowRoad,
                         ::testing::Values(MainCase{false, 96}, MainCase{true, 96}, MainCase{false, 144},
                                           MainCase{true, 144}),
                         [](const auto& info) {
                             return std::string(info.param.windowManager ? "openbox" : "none") + "_" +
                                    std::to_string(info.param.dpi);
                         });

// ---- the session window ----

class SessionWindowRoad : public ::testing::TestWithParam<bool> {};

// A remote desktop smaller than the screen opens at 100 %: the window fits the picture, not the screen.
TEST_P(SessionWindowRoad, ASmallerRemoteDesktopOpensAtItsOwnSize)
{
    const Budget budget(240s);
    RoadOptions options;
    options.windowManager = GetParam();
    Road road(options);
    ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";
    const auto picture = road.Connect(budget);
    ASSERT_TRUE(picture) << "the session window never showed the shared desktop";
    auto session = road.viewing().Find([](const TopLevel& t) { return t.name.rfind("Drex Kyt - ", 0) == 0; });
    ASSERT_TRUE(session);
    session = Settled(road.viewing(), *session, budget);
    ASSERT_TRUE(session);
    EXPECT_TRUE(OnScreen(*session, 1920, 1080)) << Describe(*session);
    EXPECT_EQ(session->width, 800) << Describe(*session);
    EXPECT_GE(session->height, 600) << Describe(*session);
    EXPECT_LE(session->height, 640) << Describe(*session) << ": only the menu bar above the picture";
}

// Right-clicks beside the remote picture and walks the context menu by keys (`path`, after the menu opened).
void ChooseFromContextMenu(Desktop& d, int x, int y, const std::vector<KeySym>& path)
{
    d.Click(x, y, 3);
    std::this_thread::sleep_for(800ms);
    Snapshot(d, "menu");
    for (KeySym k : path) {
        d.Key(k);
        std::this_thread::sleep_for(250ms);
    }
}

// Display > Full Screen, from the context menu (Session, Actions, Display, ...; Full Screen first in Display).
const std::vector<KeySym> kFullScreen = {XK_Down, XK_Down, XK_Down, XK_Right, XK_Return};
// Display > Zoom > Auto Zoom.
const std::vector<KeySym> kAutoZoom = {XK_Down, XK_Down, XK_Down, XK_Right, XK_Down, XK_Right, XK_Return};

// A remote desktop larger than the screen: the window covers the screen with the picture fitted; full screen is
// the window manager's full screen and comes back to the same frame; at 100 % the frame's scroll bars bring the
// far corner into view.
TEST_P(SessionWindowRoad, ALargerRemoteDesktopFitsGoesFullScreenAndScrollsAt100Percent)
{
    const Budget budget(280s);
    RoadOptions options;
    options.windowManager = GetParam();
    options.sharedScreen = "1920x1080x24";
    options.viewingScreen = "1280x800x24";
    Road road(options);
    ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";
    Desktop& d = road.viewing();

    // The certificate prompt is owned by a window of the viewer (it cannot hide behind it).
    Window promptOwner = 0;
    bool promptSeen = false;
    std::vector<std::string> windowNames;
    auto session = road.LogIn(budget, [&](const TopLevel& prompt) {
        if (prompt.name.find("Certificate") == std::string::npos || promptSeen)
            return;
        promptSeen = true;
        Snapshot(d, "prompt");
        promptOwner = d.TransientFor(prompt.window);
        for (const TopLevel& t : d.Windows())
            if (t.window == promptOwner)
                windowNames.push_back(t.name);
    });
    ASSERT_TRUE(session) << "the session window never came up";
    ASSERT_TRUE(promptSeen);
    EXPECT_NE(promptOwner, 0u) << "the certificate prompt has no WM_TRANSIENT_FOR";
    EXPECT_EQ(windowNames.size(), 1u) << "WM_TRANSIENT_FOR is not a shown window of the viewer";

    // The far corner of the remote screen gets a colour of its own; the sharer window, which stands in that corner
    // while the session is shared, is closed (it only hides) by the person at the sharer's desktop.
    const auto sharerWindow = road.shared().WaitForWindow("Drex Kyt", budget.Deadline(30s));
    ASSERT_TRUE(sharerWindow) << "no sharer window on the sharer's desktop";
    road.shared().Close(*sharerWindow);
    ASSERT_TRUE(WaitFor(budget.Deadline(15s), [&] { return !road.shared().FindNamed("Drex Kyt"); }))
        << "the sharer window did not close";
    road.scene().FillRect(1920 - 100, 1080 - 100, 100, 100, kCorner);
    session = Settled(d, *session, budget);
    ASSERT_TRUE(session);
    const bool painted = WaitFor(budget.Deadline(60s), [&] { return Painted(d, *session); });
    Snapshot(d, "painted");
    ASSERT_TRUE(painted) << "the session window never showed the remote picture: " << Describe(*session);
    const TopLevel windowed = *session;
    Snapshot(d, "session");
    EXPECT_TRUE(MenuBarShown(d, windowed));
    EXPECT_TRUE(OnScreen(windowed, 1280, 800)) << Describe(windowed);
    EXPECT_GE(windowed.width, 1280 - 16) << Describe(windowed) << ": the window covers the screen";

    // Full screen and back, twice: the window manager is told, and the frame comes back where it was.
    for (int round = 0; round < 2; ++round) {
        auto now = d.Refresh(windowed);
        ASSERT_TRUE(now);
        // Below the fitted picture (16:9 in a taller client) there is room for the context menu.
        ChooseFromContextMenu(d, now->x + 10, now->y + now->height - 6, kFullScreen);
        std::optional<TopLevel> full;
        const bool covered = WaitFor(budget.Deadline(20s), [&] {
            full = d.Refresh(windowed);
            return full && full->x == 0 && full->y == 0 && full->width == 1280 && full->height == 800 &&
                   !MenuBarShown(d, *full);
        });
        Snapshot(d, "full" + std::to_string(round));
        ASSERT_TRUE(covered) << "full screen does not cover the screen: " << (full ? Describe(*full) : "gone");
        // Without a window manager nobody reads the state (Qt writes it only for one that supports it).
        if (d.managed()) {
            EXPECT_TRUE(WaitFor(budget.Deadline(10s), [&] {
                return Has(d.NetWmState(windowed.window), "_NET_WM_STATE_FULLSCREEN");
            })) << "the window manager was not told of the full screen";
        }
        // Back with the full-screen toolbar's restore button (second from the right on the toolbar centred at the
        // top; the pointer at the top edge brings the toolbar back when it has slid away).
        d.MovePointer(640, 200);
        std::this_thread::sleep_for(300ms);
        for (int y = 40; y >= 0; y -= 10) {
            d.MovePointer(640, y);
            std::this_thread::sleep_for(100ms);
        }
        std::this_thread::sleep_for(1500ms);
        Snapshot(d, "toolbar" + std::to_string(round));
        d.Click(640 + 187, 14);
        std::optional<TopLevel> back;
        const bool restored = WaitFor(budget.Deadline(20s), [&] {
            back = d.Refresh(windowed);
            return back && MenuBarShown(d, *back);
        });
        ASSERT_TRUE(restored) << "the window did not leave full screen";
        // The menu bar comes back before the window manager has put the frame back (a loaded machine may take a
        // while): wait for the old place, then for it to stay.
        WaitFor(budget.Deadline(20s), [&] {
            back = d.Refresh(windowed);
            return back && back->x == windowed.x && back->y == windowed.y && back->width == windowed.width &&
                   back->height == windowed.height;
        });
        ASSERT_TRUE(back);
        back = Settled(d, *back, budget);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->x, windowed.x) << "round " << round << ": " << Describe(*back) << " was " << Describe(windowed);
        EXPECT_EQ(back->y, windowed.y) << "round " << round << ": " << Describe(*back) << " was " << Describe(windowed);
        EXPECT_EQ(back->width, windowed.width) << "round " << round;
        EXPECT_EQ(back->height, windowed.height) << "round " << round;
        if (d.managed()) {
            EXPECT_FALSE(Has(d.NetWmState(windowed.window), "_NET_WM_STATE_FULLSCREEN"));
        }
    }

    // Auto zoom off: the picture at 100 %, its top-left at the client's top-left, the rest behind scroll bars.
    auto now = d.Refresh(windowed);
    ASSERT_TRUE(now);
    ChooseFromContextMenu(d, now->x + 10, now->y + now->height - 6, kAutoZoom);
    std::optional<std::pair<int, int>> picture;
    ASSERT_TRUE(WaitFor(budget.Deadline(30s), [&] {
        picture = FindPicture(d, 800, 600);
        return picture.has_value();
    })) << "the picture is not shown at 100 %";
    now = Settled(d, windowed, budget);
    ASSERT_TRUE(now);
    Snapshot(d, "zoom100");
    // The bars stand on the right and bottom edges of the window; clicks on their far ends page toward the
    // corner until it is in view, just inside both bars.
    const int bar = 17;
    const int right = now->x + now->width, bottom = now->y + now->height;
    EXPECT_FALSE(Near(d.PixelAt(right - bar - 4, bottom - bar - 4), kCorner));
    const bool reached = WaitFor(budget.Deadline(90s), [&] {
        d.Click(right - 2 * bar - 6, bottom - bar / 2);  // the horizontal bar, left of its right arrow
        d.Click(right - bar / 2, bottom - 2 * bar - 6);  // the vertical bar, above its bottom arrow
        std::this_thread::sleep_for(200ms);
        return Near(d.PixelAt(right - bar - 4, bottom - bar - 4), kCorner);
    }, 0ms);
    Snapshot(d, "scrolled");
    EXPECT_TRUE(reached) << "the far corner of the remote screen never came into view";
}

INSTANTIATE_TEST_SUITE_P(WindowManager, SessionWindowRoad, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "openbox" : "none"; });

} // namespace
