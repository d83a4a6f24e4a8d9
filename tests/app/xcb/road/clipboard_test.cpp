// The clipboard on the user's road: text copied on the viewer's desktop (xclip, an independent X client) is there to
// paste on the sharer's desktop once the user clicks into the session window, and text copied on the sharer's
// desktop is there to paste on the viewer's. With and without a window manager on the viewer's side, since the
// viewer shares its clipboard only while the session window has the keyboard focus.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "road.h" // Xlib last: it defines Bool, None, ...

namespace {

using namespace road;

class ClipboardRoad : public ::testing::TestWithParam<bool> {};

TEST_P(ClipboardRoad, TextCopiedOnOneSideIsPastedOnTheOther)
{
    const Budget budget(280s);
    RoadOptions options;
    options.windowManager = GetParam();
    Road road(options);
    KeepFolders keep{road};
    ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";
    const auto picture = road.Connect(budget);
    ASSERT_TRUE(picture.has_value()) << "the session window never showed the shared desktop";
    const std::string viewer = road.viewing().name(), sharer = road.shared().name();

    // Viewer to sharer: copied on the viewer's desktop, then the user clicks into the session window.
    const std::string there = "viewer to sharer \xC3\xA4\xE2\x82\xAC 12345";
    ASSERT_TRUE(SetClipboard(viewer, there));
    std::string pasted;
    const bool arrived = WaitFor(budget.Deadline(60s), [&] {
        road.viewing().Click(picture->first + 50, picture->second + 50);
        return WaitFor(Clock::now() + 3s, [&] { return (pasted = ReadClipboard(sharer)) == there; }, 300ms);
    }, 0ms);
    EXPECT_TRUE(arrived) << "the sharer's clipboard holds '" << pasted << "'";

    // Sharer to viewer: copied on the sharer's desktop while the session window keeps the focus.
    const std::string back = "sharer to viewer \xC3\xB6 67890";
    ASSERT_TRUE(SetClipboard(sharer, back));
    const bool returned = WaitFor(budget.Deadline(60s), [&] { return (pasted = ReadClipboard(viewer)) == back; }, 300ms);
    EXPECT_TRUE(returned) << "the viewer's clipboard holds '" << pasted << "'";
}

INSTANTIATE_TEST_SUITE_P(WindowManager, ClipboardRoad, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "openbox" : "none"; });

} // namespace
