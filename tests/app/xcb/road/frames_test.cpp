// The window manager's frame of the viewer's windows stands on the screen, title bar included: the main window and
// a session window that covers the work area (a remote desktop larger than the viewer's screen). Without a window
// manager the frame is the window itself and stands on the screen as well.
#include <gtest/gtest.h>

#include <string>

#include "road.h" // Xlib last: it defines Bool, None, ...

namespace {

using namespace road;

std::string Describe(const TopLevel& t)
{
    return t.name + " " + std::to_string(t.width) + "x" + std::to_string(t.height) + "+" + std::to_string(t.x) + "+" +
           std::to_string(t.y);
}

bool Inside(const TopLevel& inner, const TopLevel& outer)
{
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

// The client and its frame once both kept their place and size for a moment (the window manager and the layout
// have settled).
struct Placed {
    TopLevel client;
    TopLevel frame;
};

std::optional<Placed> Settled(Desktop& d, const TopLevel& window, const Budget& budget)
{
    std::optional<Placed> last;
    int same = 0;
    WaitFor(budget.Deadline(20s), [&] {
        const auto client = d.Refresh(window);
        const auto frame = client ? d.FrameOf(*client) : std::nullopt;
        std::optional<Placed> now;
        if (client && frame)
            now = Placed{*client, *frame};
        const auto key = [](const TopLevel& t) { return std::to_string(t.x) + "," + std::to_string(t.y) + "," +
                                                        std::to_string(t.width) + "," + std::to_string(t.height); };
        if (now && last && key(now->client) == key(last->client) && key(now->frame) == key(last->frame))
            ++same;
        else
            same = 0;
        last = now;
        return same >= 3;
    }, 300ms);
    return last;
}

// The frame lies on the screen; under a window manager it holds the client with the title bar above it.
void ExpectWholeOnScreen(const Desktop& d, const Placed& p, int width, int height)
{
    const TopLevel& f = p.frame;
    EXPECT_GE(f.x, 0) << Describe(f);
    EXPECT_GE(f.y, 0) << Describe(f) << ": the title bar is above the screen";
    EXPECT_LE(f.x + f.width, width) << Describe(f);
    EXPECT_LE(f.y + f.height, height) << Describe(f);
    EXPECT_TRUE(Inside(p.client, f)) << Describe(p.client) << " in " << Describe(f);
    if (d.managed())
        EXPECT_GT(p.client.y, f.y) << "no title bar above the client: " << Describe(p.client) << " in " << Describe(f);
    else
        EXPECT_EQ(Describe(p.client), Describe(f)) << "without a window manager the frame is the window";
}

class FramesRoad : public ::testing::TestWithParam<bool> {};

TEST_P(FramesRoad, TheMainWindowsFrameIsOnTheScreen)
{
    const Budget budget(120s);
    kyt_test::TempDir folder("drexkyt_frames");
    ASSERT_TRUE(folder.ok());
    Desktop desktop("1280x800x24", GetParam());
    ASSERT_TRUE(desktop.ok());
    App viewer(desktop.name(), folder.Path("viewer"), {"--control-mode", "client"});
    ASSERT_TRUE(viewer.ok());
    std::optional<TopLevel> main;
    ASSERT_TRUE(WaitFor(budget.Deadline(90s), [&] {
        main = desktop.Find([](const TopLevel& t) { return t.name == "Drex Kyt"; });
        return main.has_value();
    })) << "the main window never came up";
    const auto placed = Settled(desktop, *main, budget);
    ASSERT_TRUE(placed);
    ExpectWholeOnScreen(desktop, *placed, 1280, 800);
    // Still centred, frame and all.
    EXPECT_NEAR(placed->frame.x + placed->frame.width / 2, 640, 8) << Describe(placed->frame);
    EXPECT_NEAR(placed->frame.y + placed->frame.height / 2, 400, 8) << Describe(placed->frame);
}

// A remote desktop larger than the screen: the session window covers the work area, its frame inside it.
TEST_P(FramesRoad, ASessionWindowCoveringTheScreenHasItsFrameOnTheScreen)
{
    const Budget budget(240s);
    RoadOptions options;
    options.windowManager = GetParam();
    options.sharedScreen = "1920x1080x24";
    options.viewingScreen = "1280x800x24";
    Road road(options);
    ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";
    Desktop& d = road.viewing();
    const auto session = road.LogIn(budget);
    ASSERT_TRUE(session) << "the session window never came up";
    const auto placed = Settled(d, *session, budget);
    ASSERT_TRUE(placed);
    ExpectWholeOnScreen(d, *placed, 1280, 800);
    EXPECT_GE(placed->frame.width, 1280 - 16) << Describe(placed->frame) << ": the window covers the screen";
    EXPECT_GE(placed->frame.height, 800 - 16) << Describe(placed->frame) << ": the window covers the screen";
    // The main window behind it too.
    const auto main = d.Find([](const TopLevel& t) { return t.name == "Drex Kyt"; });
    if (main) {
        const auto mainPlaced = Settled(d, *main, budget);
        ASSERT_TRUE(mainPlaced);
        ExpectWholeOnScreen(d, *mainPlaced, 1280, 800);
    }
}

INSTANTIATE_TEST_SUITE_P(WindowManager, FramesRoad, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "openbox" : "none"; });

} // namespace
