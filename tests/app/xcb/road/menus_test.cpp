// Menu bars on the user's road: the session window's bar opens its menus by mouse and by keyboard, greys and
// checks items by their rules and acts on the item chosen (zoom, full screen, the certificate window, disconnect);
// Session > Access Control asks the sharer's user, whose prompt denies or grants; the main window shows its bar,
// greys what this build lacks, opens the about window and ends the process from File > Exit. The menus are
// read from the viewer's screen: the bar's item texts, and each popup (an override-redirect X window of its own)
// row by row, where a row's text is black when enabled, grey when greyed, with a mark left of it when checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "menu_reader.h" // Xlib last: it defines Bool, None, ...

#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace {

using namespace road;


// Session: 7 items; Actions: 6; Display: 3; Zoom: 4.
enum Bar { kSession = 0, kActions = 1, kDisplay = 2, kBookmarks = 3 };

class MenusRoad : public ::testing::TestWithParam<bool> {};

TEST_P(MenusRoad, TheSessionWindowsMenuBarGreysChecksAndActs)
{
    const Budget budget(280s);
    RoadOptions options;
    options.windowManager = GetParam();
    Road road(options);
    ASSERT_TRUE(road.ok()) << "the sharer did not start";
    const auto picture = road.Connect(budget);
    ASSERT_TRUE(picture.has_value()) << "the session window never showed the shared desktop";
    const auto session = road.SessionWindow();
    ASSERT_TRUE(session.has_value());
    Desktop& viewer = road.viewing();
    Menus menus(viewer, budget);
    ASSERT_TRUE(menus.WaitForBar(*session, 4)) << "the bar shows " << menus.items().size() << " items";

    // Display > Zoom at 100 %: every zoom item enabled, "100%" checked.
    auto display = menus.Open(kDisplay);
    ASSERT_TRUE(display.has_value()) << "the Display menu did not open";
    std::vector<Row> rows = menus.Read(*display);
    ASSERT_EQ(rows.size(), 3u) << Describe(rows);
    EXPECT_EQ(Describe(rows), "enabled enabled enabled ");
    auto zoom = menus.Hover(*display, rows[1]);
    ASSERT_TRUE(zoom.has_value()) << "the Zoom submenu did not open";
    rows = menus.Read(*zoom);
    EXPECT_EQ(Describe(rows), "enabled enabled enabled enabled+checked ");
    ASSERT_EQ(rows.size(), 4u);

    // Zoom In draws the picture at 120 %: the first block reaches past x = 100.
    const int px = picture->first, py = picture->second;
    ASSERT_TRUE(Near(viewer.PixelAt(px + 110, py + 50), BlockColour(1, 0)));
    menus.Choose(*zoom, rows[1]);
    EXPECT_TRUE(WaitFor(budget.Deadline(15s), [&] {
        return Near(viewer.PixelAt(px + 110, py + 50), BlockColour(0, 0)) &&
               Near(viewer.PixelAt(px + 130, py + 50), BlockColour(1, 0));
    })) << "Zoom In did not enlarge the picture";

    // Auto-zoom on: it is checked and the three zoom steps are greyed.
    display = menus.Open(kDisplay);
    ASSERT_TRUE(display.has_value());
    zoom = menus.Hover(*display, menus.Read(*display).at(1));
    ASSERT_TRUE(zoom.has_value());
    rows = menus.Read(*zoom);
    EXPECT_EQ(Describe(rows), "enabled enabled enabled enabled ") << "at 120 % nothing is checked";
    ASSERT_EQ(rows.size(), 4u);
    menus.Choose(*zoom, rows[0]);
    display = menus.Open(kDisplay);
    ASSERT_TRUE(display.has_value());
    zoom = menus.Hover(*display, menus.Read(*display).at(1));
    ASSERT_TRUE(zoom.has_value());
    EXPECT_EQ(Describe(menus.Read(*zoom)), "enabled+checked greyed greyed greyed ");
    menus.CloseAll();

    // Actions: "Type Clipboard Contents" is greyed while the clipboard is empty and enabled once it holds text.
    auto actions = menus.Open(kActions);
    ASSERT_TRUE(actions.has_value());
    rows = menus.Read(*actions);
    ASSERT_EQ(rows.size(), 6u) << Describe(rows);
    EXPECT_TRUE(rows[1].greyed) << Describe(rows);
    menus.CloseAll();
    ASSERT_TRUE(SetClipboard(viewer.name(), "menu text"));
    EXPECT_TRUE(WaitFor(budget.Deadline(15s), [&] {
        actions = menus.Open(kActions);
        return actions && menus.Read(*actions).size() == 6u && !menus.Read(*actions)[1].greyed;
    }, 500ms)) << "Type Clipboard Contents stayed greyed with text on the clipboard";
    menus.CloseAll();

    // Session > View Certificate opens the certificate window.
    auto sessionMenu = menus.Open(kSession);
    ASSERT_TRUE(sessionMenu.has_value());
    rows = menus.Read(*sessionMenu);
    ASSERT_EQ(rows.size(), 7u) << Describe(rows);
    EXPECT_FALSE(rows[4].greyed) << "the session has the peer's certificate";
    std::set<Window> known = WindowSet(viewer);
    menus.Choose(*sessionMenu, rows[4]);
    const auto certificate = WaitForNewWindow(viewer, known, "Certificate", budget.Deadline(20s));
    ASSERT_TRUE(certificate.has_value()) << "View Certificate opened no window";
    // Its Done button sits at the right end of the bottom row (96 × 24, 4 px in, the row 44 high).
    std::this_thread::sleep_for(500ms);
    viewer.Click(certificate->x + certificate->width - 8 - 48, certificate->y + certificate->height - 22);
    EXPECT_TRUE(WaitFor(budget.Deadline(15s), [&] {
        return !viewer.Find([&](const TopLevel& t) { return t.window == certificate->window; });
    })) << "the certificate window did not close";

    // Session > Disconnect asks, and OK ends the session on both sides.
    ASSERT_TRUE(AnyWindowNamed(road.shared(), "Drex Kyt [")) << "the sharer does not show its session";
    sessionMenu = menus.Open(kSession);
    ASSERT_TRUE(sessionMenu.has_value());
    rows = menus.Read(*sessionMenu);
    ASSERT_EQ(rows.size(), 7u);
    known = WindowSet(viewer);
    menus.Choose(*sessionMenu, rows[6]);
    const auto question = WaitForNewWindow(viewer, known, "Drex Kyt", budget.Deadline(20s));
    ASSERT_TRUE(question.has_value()) << "Disconnect asked nothing";
    viewer.Focus(*question);
    viewer.Key(XK_Return);
    EXPECT_TRUE(WaitFor(budget.Deadline(20s), [&] {
        return !viewer.Find([&](const TopLevel& t) { return t.window == session->window; });
    })) << "the session window stayed";
    EXPECT_TRUE(WaitFor(budget.Deadline(20s), [&] { return !AnyWindowNamed(road.shared(), "Drex Kyt ["); }))
        << "the sharer still shows the session";
}

TEST_P(MenusRoad, FullScreenFromTheMenuBarByKeyboard)
{
    const Budget budget(240s);
    RoadOptions options;
    options.windowManager = GetParam();
    Road road(options);
    ASSERT_TRUE(road.ok()) << "the sharer did not start";
    ASSERT_TRUE(road.Connect(budget).has_value()) << "the session window never showed the shared desktop";
    const auto session = road.SessionWindow();
    ASSERT_TRUE(session.has_value());
    Desktop& viewer = road.viewing();
    Menus menus(viewer, budget);
    ASSERT_TRUE(menus.WaitForBar(*session, 4));

    // Display opened by mouse, its first item chosen with the keys: Down, Return.
    const auto display = menus.Open(kDisplay);
    ASSERT_TRUE(display.has_value());
    viewer.Key(XK_Down);
    viewer.Key(XK_Return);
    EXPECT_TRUE(WaitFor(budget.Deadline(20s), [&] {
        const auto now = viewer.Find([&](const TopLevel& t) { return t.window == session->window; });
        return now && now->x <= 0 && now->y <= 0 && now->width >= 1920 && now->height >= 1080;
    })) << "Full Screen did not cover the viewer's screen";
    EXPECT_TRUE(Popups(viewer).empty());
}

// Session > Access Control asks the sharer's user: the request opens the access prompt on the sharer's desktop,
// Deny leaves the viewer in view-only mode with a warning, Accept lets the viewer's keys through to the shared
// desktop. The prompt's buttons are 84 × 24 at the right end of its bottom row (44 high, 4 px in, 4 px apart).
TEST(AccessRequestRoad, TheSharersPromptDeniesAndThenGrantsKeyboardAndMouse)
{
    const Budget budget(280s);
    RoadOptions options;
    options.sharerConfig = R"({"ShowMainWindowOnLaunch": false, "AccessControl": {"Interact": 2}})";
    Road road(options);
    ASSERT_TRUE(road.ok()) << "the sharer did not start";
    const auto picture = road.Connect(budget);
    ASSERT_TRUE(picture.has_value()) << "the session window never showed the shared desktop";
    const auto session = road.SessionWindow();
    ASSERT_TRUE(session.has_value());
    Desktop& viewer = road.viewing();
    Desktop& shared = road.shared();
    Scene& scene = road.scene();
    const auto title = [&] {
        const auto now = viewer.Refresh(*session);
        return now ? now->name : std::string();
    };
    EXPECT_NE(title().find("View-Only Mode"), std::string::npos) << title();

    // Before any grant a click into the shown desktop does not reach the sharer's X client.
    scene.Clear();
    viewer.Click(picture->first + 350, picture->second + 250);
    std::this_thread::sleep_for(3s);
    scene.Pump();
    EXPECT_TRUE(scene.buttonPresses().empty()) << "input reached the shared desktop before it was granted";

    Menus menus(viewer, budget);
    ASSERT_TRUE(menus.WaitForBar(*session, 4));
    // Session > Access Control: Viewing is held already (greyed), Interaction can be asked for.
    const auto request = [&]() -> std::optional<TopLevel> {
        const auto sessionMenu = menus.Open(kSession);
        if (!sessionMenu)
            return std::nullopt;
        const std::vector<Row> rows = menus.Read(*sessionMenu);
        if (rows.size() != 7u)
            return std::nullopt;
        const auto kinds = menus.Hover(*sessionMenu, rows[1]);
        if (!kinds)
            return std::nullopt;
        const std::vector<Row> kindRows = menus.Read(*kinds);
        EXPECT_GE(kindRows.size(), 2u) << Describe(kindRows);
        if (kindRows.size() < 2u)
            return std::nullopt;
        EXPECT_TRUE(kindRows[0].greyed) << Describe(kindRows);
        EXPECT_FALSE(kindRows[1].greyed) << Describe(kindRows);
        menus.Choose(*kinds, kindRows[1]);
        return shared.WaitForWindow("Access Request", budget.Deadline(30s));
    };

    auto prompt = request();
    ASSERT_TRUE(prompt.has_value()) << "no access prompt showed on the sharer's desktop";
    std::this_thread::sleep_for(500ms); // drawn
    std::set<Window> known = WindowSet(viewer);
    shared.Click(prompt->x + prompt->width - 50, prompt->y + prompt->height - 22); // Deny
    EXPECT_TRUE(WaitFor(budget.Deadline(20s), [&] { return !shared.Refresh(*prompt).has_value(); }))
        << "Deny left the prompt open";
    const auto warning = WaitForNewWindow(viewer, known, "Drex Kyt", budget.Deadline(30s));
    ASSERT_TRUE(warning.has_value()) << "the viewer was not told of the refusal";
    viewer.Focus(*warning);
    viewer.Key(XK_Return);
    EXPECT_TRUE(WaitFor(budget.Deadline(20s), [&] { return !viewer.Refresh(*warning).has_value(); }));
    EXPECT_NE(title().find("View-Only Mode"), std::string::npos) << title();

    prompt = request();
    ASSERT_TRUE(prompt.has_value()) << "the second request opened no prompt";
    std::this_thread::sleep_for(500ms);
    shared.Click(prompt->x + prompt->width - 142, prompt->y + prompt->height - 22); // Accept
    EXPECT_TRUE(WaitFor(budget.Deadline(20s), [&] { return !shared.Refresh(*prompt).has_value(); }))
        << "Accept left the prompt open";
    EXPECT_TRUE(WaitFor(budget.Deadline(20s), [&] { return title().find("View-Only Mode") == std::string::npos; }))
        << title();

    // Now a click reaches the shared desktop and the keys typed follow it.
    scene.Paint();
    const bool pressed = WaitFor(budget.Deadline(60s), [&] {
        viewer.Click(picture->first + 350, picture->second + 250);
        return WaitFor(Clock::now() + 2s, [&] {
            scene.Pump();
            return !scene.buttonPresses().empty();
        }, 50ms);
    }, 0ms);
    ASSERT_TRUE(pressed) << "the click did not reach the shared desktop after Accept";
    scene.TakeFocus();
    scene.Clear();
    viewer.Type("ok");
    EXPECT_TRUE(WaitFor(budget.Deadline(30s), [&] {
        scene.Pump();
        return scene.text() == "ok";
    }, 50ms)) << "the shared desktop got \"" << scene.text() << "\"";
}

INSTANTIATE_TEST_SUITE_P(WindowManager, MenusRoad, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "openbox" : "none"; });

TEST(MainMenuRoad, TheMainWindowsBarGreysWhatIsNotBuiltAndFileExitEndsTheProcess)
{
    const Budget budget(150s);
    // Qt's xcb platform talks to D-Bus, and libdbus keeps one buffer for the life of the process: a leak check at
    // the viewer's exit leaves that one out (the exit code is what the test reads).
    kyt_test::TempDir folder("drexkyt_menus");
    const std::string suppressions = folder.Path("lsan.supp");
    ASSERT_TRUE(WriteFile(suppressions, "leak:libdbus-1.so\n"));
    RoadOptions options;
    options.viewerEnv = {"LSAN_OPTIONS=suppressions=" + suppressions};
    Road road(options);
    ASSERT_TRUE(road.ok()) << "the sharer did not start";
    const auto main = road.StartViewer(budget);
    ASSERT_TRUE(main.has_value()) << "the viewer's main window did not show";
    Desktop& viewer = road.viewing();
    Menus menus(viewer, budget);
    // File, Bookmarks, Invitation, Help.
    ASSERT_TRUE(menus.WaitForBar(*main, 4)) << "the main window shows " << menus.items().size() << " bar items";

    // Help: Online Help, Online Forum, Diagnostic Logging, Export Diagnostics, About: every item has its action.
    auto help = menus.Open(3);
    ASSERT_TRUE(help.has_value()) << "the Help menu did not open";
    std::vector<Row> rows = menus.Read(*help);
    ASSERT_EQ(rows.size(), 5u) << Describe(rows);
    EXPECT_FALSE(rows[0].greyed);
    EXPECT_FALSE(rows[2].greyed);
    EXPECT_FALSE(rows[3].greyed) << "Export Diagnostics has its folder dialog";
    EXPECT_FALSE(rows[4].greyed) << "About has its window";
    // About opens the about window, which the window manager's close ends.
    const std::set<Window> windows = WindowSet(viewer);
    menus.Choose(*help, rows[4]);
    const auto about = WaitForNewWindow(viewer, windows, "About Drex Kyt", budget.Deadline(20s));
    ASSERT_TRUE(about.has_value()) << "About opened no window";
    viewer.Close(*about);
    EXPECT_TRUE(WaitFor(budget.Deadline(15s), [&] { return !viewer.Refresh(*about).has_value(); }))
        << "the about window stayed";

    // File: Options, Exit.
    auto file = menus.Open(0);
    ASSERT_TRUE(file.has_value());
    rows = menus.Read(*file);
    ASSERT_EQ(rows.size(), 2u) << Describe(rows);
    EXPECT_EQ(Describe(rows), "enabled enabled ");
    menus.CloseAll();

    // By keyboard: F10 opens File, Down comes to Options and then to Exit, Return chooses it.
    viewer.Focus(*main);
    const std::set<Window> before = PopupSet(viewer);
    viewer.Key(XK_F10);
    ASSERT_TRUE(WaitForNewPopup(viewer, before, budget.Deadline(10s)).has_value()) << "F10 opened no menu";
    viewer.Key(XK_Down);
    viewer.Key(XK_Down);
    viewer.Key(XK_Return);
    EXPECT_EQ(road.viewer()->Wait(budget.Left(30s)), std::optional<int>(0)) << road.viewer()->Errors();
}

} // namespace
