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

} // namespace
