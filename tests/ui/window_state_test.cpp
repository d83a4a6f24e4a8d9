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

int Count(const std::vector<Delivered>& got, UINT msg)
{
    int n = 0;
    for (const auto& d : got)
        n += d.msg == msg ? 1 : 0;
    return n;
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

TEST(UiUserSizing, ResizesNotMadeBySetWindowPosAskTheProcedure)
{
    Recorder r;
    std::vector<RECT> sizing;
    std::vector<WPARAM> edges;
    r.SetHook([&](HWND, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
        if (msg != WM_SIZING)
            return false;
        auto* rc = reinterpret_cast<RECT*>(lParam);
        sizing.push_back(*rc);
        edges.push_back(wParam);
        rc->right = rc->left + (rc->right - rc->left) / 50 * 50; // widths in steps of 50
        *result = TRUE;
        return true;
    });
    HWND h = r.Create("w", WS_OVERLAPPEDWINDOW | WS_VISIBLE, nullptr, 10, 20, 300, 200);
    ASSERT_TRUE(h);
    kyt_test::Pump();
    r.Take();
    QWidget* w = test::WidgetOf(h);

    w->resize(437, 260); // as the window manager does for the user
    auto got = r.Take();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0].msg, WM_ENTERSIZEMOVE);
    EXPECT_EQ(got[1].msg, WM_SIZING);
    ASSERT_EQ(sizing.size(), 1u);
    EXPECT_EQ(edges[0], WMSZ_BOTTOMRIGHT);
    EXPECT_EQ(sizing[0].left, 10);
    EXPECT_EQ(sizing[0].top, 20);
    EXPECT_EQ(sizing[0].right, 10 + 437);
    EXPECT_EQ(sizing[0].bottom, 20 + 260);
    EXPECT_EQ(Count(got, WM_EXITSIZEMOVE), 0);
    LPARAM lastSize = 0;
    for (const auto& d : got)
        if (d.msg == WM_SIZE)
            lastSize = d.lParam;
    EXPECT_EQ(lastSize, MAKELPARAM(400, 260)); // the changed rectangle
    RECT rc;
    ASSERT_TRUE(GetWindowRect(h, &rc));
    EXPECT_EQ(rc.right - rc.left, 400);
    kyt_test::Pump();
    EXPECT_EQ(w->size(), QSize(400, 260));

    // Another resize of the same run: no second WM_ENTERSIZEMOVE.
    w->resize(520, 300);
    got = r.Take();
    EXPECT_EQ(Count(got, WM_ENTERSIZEMOVE), 0);
    EXPECT_EQ(Count(got, WM_SIZING), 1);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const auto& d : r.Take())
                if (d.msg == WM_EXITSIZEMOVE)
                    return true;
            return false;
        },
        5000));
    kyt_test::Pump(400);
    EXPECT_EQ(Count(r.Take(), WM_EXITSIZEMOVE), 0); // once per run
    GetWindowRect(h, &rc);
    EXPECT_EQ(rc.right - rc.left, 500);
    EXPECT_EQ(rc.bottom - rc.top, 300);

    // A resize from the left and top edge.
    w->setGeometry(5, 10, 505, 310);
    ASSERT_EQ(edges.size(), 3u);
    EXPECT_EQ(edges[2], WMSZ_TOPLEFT);

    // The program's own resizing, maximising and restoring are not the user's.
    sizing.clear();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Count(r.Take(), WM_EXITSIZEMOVE) > 0; }, 5000));
    ASSERT_TRUE(SetWindowPos(h, nullptr, 0, 0, 333, 222, SWP_NOMOVE | SWP_NOZORDER));
    ShowWindow(h, SW_SHOWMAXIMIZED);
    kyt_test::Pump();
    ShowWindow(h, SW_RESTORE);
    kyt_test::Pump(400);
    GetWindowRect(h, &rc);
    EXPECT_EQ(rc.right - rc.left, 333);
    got = r.Take();
    EXPECT_TRUE(sizing.empty());
    EXPECT_EQ(Count(got, WM_ENTERSIZEMOVE), 0);
    EXPECT_EQ(Count(got, WM_EXITSIZEMOVE), 0);
    DestroyWindow(h);
}

} // namespace
