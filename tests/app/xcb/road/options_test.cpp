// The options window on the user's road: File > Options opens it on its General page, a click on the check box for
// update checks at start clears it, Return presses OK, the window closes and the user's DrexKyt.cfg holds the
// change.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "menu_reader.h"
#include "road.h" // Xlib last: it defines Bool, None, ...

#include <X11/keysym.h>

namespace {

using namespace road;

TEST(OptionsRoad, AGeneralCheckBoxChangedAndOkIsInTheSettingsFile)
{
    const Budget budget(150s);
    Road road;
    ASSERT_TRUE(road.ok()) << "the sharer did not start";
    const auto main = road.StartViewer(budget);
    ASSERT_TRUE(main.has_value()) << "the viewer's main window did not show";
    Desktop& viewer = road.viewing();
    Menus menus(viewer, budget);
    ASSERT_TRUE(menus.WaitForBar(*main, 4)) << "the main window shows " << menus.items().size() << " bar items";

    const std::set<Window> windows = WindowSet(viewer);
    auto file = menus.Open(0);
    ASSERT_TRUE(file.has_value()) << "the File menu did not open";
    const std::vector<Row> rows = menus.Read(*file);
    ASSERT_EQ(rows.size(), 2u) << Describe(rows);
    ASSERT_FALSE(rows[0].greyed) << "Options is enabled";
    menus.Choose(*file, rows[0]);
    const auto options = WaitForNewWindow(viewer, windows, "Drex Kyt Options", budget.Deadline(20s));
    ASSERT_TRUE(options.has_value()) << "File > Options opened no options window";
    std::this_thread::sleep_for(500ms);

    // The General page at 96 DPI: the page list takes 199 pixels with its margins and the page starts 12 down;
    // the check box "When opening Drex Kyt" sits 24 into the page, below the first header, the friendly name row
    // and the second header, its box 13 pixels high from 116 down.
    viewer.Focus(*options);
    viewer.Click(options->x + 199 + 24 + 8, options->y + 122);
    std::this_thread::sleep_for(300ms);
    viewer.Key(XK_Return); // the default button: OK
    EXPECT_TRUE(WaitFor(budget.Deadline(20s), [&] { return !viewer.Refresh(*options).has_value(); }))
        << "OK left the options window open";
    const std::string config = road.viewerFolder() + "/data/DrexKyt.cfg";
    EXPECT_TRUE(WaitFor(budget.Deadline(10s), [&] {
        return ReadFile(config).find("\"VersionCheck\": false") != std::string::npos;
    })) << ReadFile(config);
}

} // namespace
