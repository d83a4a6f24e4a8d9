// The main road: a viewer types the sharer's address into its main window, accepts the certificate prompt, types
// the password into the credentials window, finds the sharer's desktop in its session window and clicks into it;
// the click reaches an X client on the sharer's desktop. With and without a window manager on the viewer's side.
#include <gtest/gtest.h>

#include <thread>

#include "road.h" // Xlib last: it defines Bool, None, ...

namespace {

using namespace road;

class ConnectRoad : public ::testing::TestWithParam<bool> {};

TEST_P(ConnectRoad, AViewerTypesTheAddressSeesTheDesktopAndClicksIntoIt)
{
    const Budget budget(270s);
    RoadOptions options;
    options.windowManager = GetParam();
    Road road(options);
    ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";
    const auto picture = road.Connect(budget);
    ASSERT_TRUE(picture.has_value()) << "the session window never showed the shared desktop";

    // A click on block (3, 2) of the picture reaches the X client at that place of the first desktop.
    const int tx = 3 * kBlock + 50, ty = 2 * kBlock + 50;
    const bool pressed = WaitFor(budget.Deadline(60s), [&] {
        road.viewing().Click(picture->first + tx, picture->second + ty);
        return WaitFor(Clock::now() + 2s, [&] {
            road.scene().Pump();
            return !road.scene().buttonPresses().empty();
        }, 50ms);
    }, 0ms);
    ASSERT_TRUE(pressed) << "the click did not reach the first desktop";
    EXPECT_NEAR(road.scene().buttonPresses().front().first, tx, 2);
    EXPECT_NEAR(road.scene().buttonPresses().front().second, ty, 2);
}

INSTANTIATE_TEST_SUITE_P(WindowManager, ConnectRoad, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "openbox" : "none"; });

} // namespace
