// Visibility of child windows, mouse-leave tracking and the user's sizing of
// top-level windows.
#include "ui_fixture.h"

#include "platform/ui/controls.h"
#include "platform/ui/test_hooks.h"

#include <QTest>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

using namespace kyt::win;
using kyt_test::Delivered;
using kyt_test::Recorder;

namespace {

const DWORD kTop = WS_CAPTION | WS_SYSMENU;


TEST(UiChildVisibility, ChildWithoutVisibleStyleStaysHiddenUntilShown)
{
    Recorder r;
    HWND top = r.Create("top", kTop); // hidden while its children are made
    HWND hidden = r.Create("hidden", WS_CHILD, top, 5, 5, 50, 40, 1);
    HWND shown = r.Create("shown", WS_CHILD | WS_VISIBLE, top, 60, 5, 50, 40, 2);
    ASSERT_TRUE(top && hidden && shown);
    ShowWindow(top, SW_SHOW);
    kyt_test::Pump();
    QWidget* hw = test::WidgetOf(hidden);
    QWidget* sw = test::WidgetOf(shown);
    EXPECT_FALSE(hw->isVisible());
    EXPECT_FALSE(IsWindowVisible(hidden));
    EXPECT_TRUE(sw->isVisible());
    EXPECT_TRUE(IsWindowVisible(shown));

    // A child made without the style under a visible parent stays hidden as well.
    HWND late = r.Create("late", WS_CHILD, top, 5, 60, 50, 40, 3);
    kyt_test::Pump();
    EXPECT_FALSE(test::WidgetOf(late)->isVisible());

    EXPECT_FALSE(ShowWindow(hidden, SW_SHOW));
    EXPECT_TRUE(hw->isVisible());
    EXPECT_TRUE(IsWindowVisible(hidden));
    EXPECT_TRUE(ShowWindow(hidden, SW_HIDE));
    EXPECT_FALSE(hw->isVisible());
    EXPECT_FALSE(IsWindowVisible(hidden));
    EXPECT_TRUE(ShowWindow(shown, SW_HIDE));
    EXPECT_FALSE(sw->isVisible());

    // Hiding and showing the parent keeps each child's own state.
    ShowWindow(hidden, SW_SHOW);
    ShowWindow(top, SW_HIDE);
    ShowWindow(top, SW_SHOW);
    EXPECT_TRUE(hw->isVisible());
    EXPECT_FALSE(sw->isVisible());
    EXPECT_FALSE(test::WidgetOf(late)->isVisible());
    DestroyWindow(top);
}

std::vector<Delivered> Leaves(const std::vector<Delivered>& got)
{
    std::vector<Delivered> out;
    for (const auto& d : got)
        if (d.msg == WM_MOUSELEAVE)
            out.push_back(d);
    return out;
}

TEST(UiMouseLeave, TrackingReportsTheLeaveAtOnceWhenTheMouseIsOutside)
{
    Recorder r;
    HWND a = r.Create("a", kTop | WS_VISIBLE, nullptr, 10, 20, 300, 200);
    HWND b = r.Create("b", kTop | WS_VISIBLE, nullptr, 600, 20, 300, 200);
    ASSERT_TRUE(a && b);
    kyt_test::Pump();
    TRACKMOUSEEVENT track;
    track.dwFlags = TME_LEAVE;
    track.hwndTrack = a;

    // The mouse is over the other window: the leave comes at once, and once.
    QTest::mouseMove(test::WidgetOf(b), QPoint(20, 20));
    kyt_test::Pump();
    r.Take();
    ASSERT_TRUE(TrackMouseEvent(&track));
    kyt_test::Pump(20);
    auto leaves = Leaves(r.Take());
    ASSERT_EQ(leaves.size(), 1u);
    EXPECT_EQ(leaves[0].tag, "a");

    // Over the window, the leave waits for the mouse to go.
    QTest::mouseMove(test::WidgetOf(a), QPoint(20, 20));
    kyt_test::Pump();
    r.Take();
    ASSERT_TRUE(TrackMouseEvent(&track));
    kyt_test::Pump(20);
    EXPECT_TRUE(Leaves(r.Take()).empty());
    QTest::mouseMove(test::WidgetOf(b), QPoint(30, 30));
    kyt_test::Pump(20);
    leaves = Leaves(r.Take());
    ASSERT_EQ(leaves.size(), 1u);
    EXPECT_EQ(leaves[0].tag, "a");

    // A hidden window is never under the mouse.
    ShowWindow(a, SW_HIDE);
    r.Take();
    ASSERT_TRUE(TrackMouseEvent(&track));
    kyt_test::Pump(20);
    EXPECT_EQ(Leaves(r.Take()).size(), 1u);
    DestroyWindow(a);
    DestroyWindow(b);
}

} // namespace
