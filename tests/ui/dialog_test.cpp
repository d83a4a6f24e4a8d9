// Dialog keys, accelerators and scroll-bar records of the seam, driven by key
// presses through a loop's key filter.
#include "ui_fixture.h"

#include "platform/ui/dialog.h"
#include "platform/ui/test_hooks.h"
#include "platform/ui/ui_thread.h"

#include <gtest/gtest.h>

#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QWidget>

#include <vector>

using namespace kyt::win;
using kyt_test::Recorder;

namespace {

const DWORD kTop = WS_CAPTION | WS_SYSMENU | WS_VISIBLE;

std::vector<WPARAM> Commands(Recorder& r)
{
    std::vector<WPARAM> out;
    for (const auto& d : r.Take())
        if (d.msg == WM_COMMAND)
            out.push_back(d.wParam);
    return out;
}

TEST(UiDialogKeys, AcceleratorTablesMatchKeyAndModifiersExactly)
{
    const ACCEL entries[] = {{FVIRTKEY | FCONTROL, 'S', 11}, {FVIRTKEY, VK_F1, 12}, {FCONTROL, 'Q', 13}};
    HACCEL table = CreateAcceleratorTableW(entries, 3);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(CreateAcceleratorTableW(entries, 0), nullptr);
    EXPECT_EQ(CopyAcceleratorTableW(table, nullptr, 0), 3);
    ACCEL copy[2];
    EXPECT_EQ(CopyAcceleratorTableW(table, copy, 2), 2);
    EXPECT_EQ(copy[1].cmd, 12);
    Recorder r;
    HWND h = r.Create("accel", kTop);
    r.Take();
    struct Case {
        UINT vk;
        int mods;
        bool fires;
    };
    const Case cases[] = {
        {'S', 2, true},      // Ctrl+S
        {'S', 0, false},     // S alone
        {'S', 2 | 4, false}, // Ctrl+Alt+S
        {VK_F1, 0, true},    //
        {'Q', 2, false},     // an entry without FVIRTKEY never fires
    };
    int loops = 0;
    PostToUiThread([&] {
        for (const Case& c : cases)
            test::SendKey(h, c.vk, c.mods);
        ++loops;
        PostQuitMessage(0);
    });
    RunMessageLoop([&](const MSG& msg) { return TranslateAcceleratorW(h, table, &msg) != FALSE; });
    EXPECT_EQ(loops, 1);
    EXPECT_EQ(Commands(r), (std::vector<WPARAM>{MAKEWPARAM(11, 1), MAKEWPARAM(12, 1)}));
    EXPECT_EQ(GetKeyState(VK_CONTROL), 0); // only during a key event
    EXPECT_TRUE(DestroyAcceleratorTable(table));
    EXPECT_FALSE(DestroyAcceleratorTable(table));
    MSG m{h, WM_KEYDOWN, 'S', 0};
    EXPECT_FALSE(TranslateAcceleratorW(h, table, &m)) << "a destroyed table is refused";
    DestroyWindow(h);
}

TEST(UiDialogKeys, EnterUsesTheDefaultIdAndWantTabKeepsTab)
{
    Recorder r;
    HWND dialog = r.Create("dialog", kTop);
    HWND first = r.Create("first", WS_CHILD | WS_VISIBLE | WS_TABSTOP, dialog, 0, 0, 50, 20, 5);
    HWND second = r.Create("second", WS_CHILD | WS_VISIBLE | WS_TABSTOP, dialog, 0, 30, 50, 20, 9);
    SendMessageW(dialog, DM_SETDEFID, 9, 0);
    r.Take();
    std::vector<LPARAM> targets;
    r.SetHook([&](HWND hwnd, UINT msg, WPARAM, LPARAM l, LRESULT* res) {
        if (msg == WM_GETDLGCODE && hwnd == second) {
            *res = DLGC_WANTTAB;
            return true;
        }
        if (msg == WM_COMMAND)
            targets.push_back(l);
        return false;
    });
    HWND focusAfterTab = nullptr, focusAfterKeptTab = nullptr;
    PostToUiThread([&] {
        SetFocus(first);
        test::SendKey(first, VK_TAB);
        focusAfterTab = GetFocus();
        test::SendKey(second, VK_TAB); // second keeps Tab for itself
        focusAfterKeptTab = GetFocus();
        test::SendKey(first, VK_RETURN);
        PostQuitMessage(0);
    });
    RunMessageLoop([&](const MSG& msg) { return IsDialogMessageW(dialog, &msg) != FALSE; });
    EXPECT_EQ(focusAfterTab, second);
    EXPECT_EQ(focusAfterKeptTab, second);
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0], reinterpret_cast<LPARAM>(second)); // the window with the default id 9
    EXPECT_EQ(LOWORD(static_cast<WPARAM>(SendMessageW(dialog, DM_GETDEFID, 0, 0))), 9);
    DestroyWindow(dialog);
}

TEST(UiDialogKeys, ScrollInfoClampsThePositionToTheLastPage)
{
    Recorder r;
    HWND h = r.Create("bars", kTop);
    SCROLLINFO si;
    si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    si.nMax = 999;
    si.nPage = 400;
    si.nPos = 5000;
    EXPECT_EQ(SetScrollInfo(h, SB_VERT, &si, TRUE), 600);
    si.nPos = -3;
    EXPECT_EQ(SetScrollInfo(h, SB_VERT, &si, TRUE), 0);
    EXPECT_EQ(SetScrollInfo(h, 7, &si, TRUE), 0);
    EXPECT_TRUE(EnableScrollBar(h, SB_BOTH, ESB_DISABLE_BOTH));
    EXPECT_FALSE(IsScrollBarEnabled(h, SB_HORZ));
    EXPECT_FALSE(IsScrollBarEnabled(h, SB_VERT));
    EXPECT_TRUE(EnableScrollBar(h, SB_VERT, ESB_ENABLE_BOTH));
    EXPECT_TRUE(IsScrollBarEnabled(h, SB_VERT));
    DestroyWindow(h);
}

QScrollBar* FrameBar(HWND h, Qt::Orientation orientation)
{
    QWidget* w = test::WidgetOf(h);
    if (!w)
        return nullptr;
    for (QScrollBar* b : w->findChildren<QScrollBar*>(Qt::FindDirectChildrenOnly))
        if (b->orientation() == orientation)
            return b;
    return nullptr;
}

// The frame draws the bars a range needs: each takes its width from the client area (a WM_SIZE says so), shows
// the position the procedure set (thumb at the start for position 0, at the end for the last), and turns the
// user's clicks into WM_HSCROLL / WM_VSCROLL codes; a range the page covers hides the bar again.
TEST(UiFrameScrollBars, ARangeShowsTheBarWhichTakesClientRoomAndSendsScrollCodes)
{
    Recorder r;
    HWND h = r.Create("frame", kTop, nullptr, 10, 20, 300, 200);
    RECT client{};
    GetClientRect(h, &client);
    EXPECT_EQ(client.right, 300);
    EXPECT_EQ(client.bottom, 200);
    EXPECT_FALSE(IsScrollBarVisible(h, SB_VERT));
    r.Take();

    SCROLLINFO si;
    si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    si.nMax = 999;
    si.nPage = 200;
    si.nPos = 0;
    SetScrollInfo(h, SB_VERT, &si, TRUE);
    EXPECT_TRUE(IsScrollBarVisible(h, SB_VERT));
    EXPECT_FALSE(IsScrollBarVisible(h, SB_HORZ));
    GetClientRect(h, &client);
    EXPECT_EQ(client.right, 300 - 17);
    EXPECT_EQ(client.bottom, 200);
    bool sized = false;
    for (const auto& d : r.Take())
        if (d.msg == WM_SIZE)
            sized = LOWORD(static_cast<uintptr_t>(d.lParam)) == 300 - 17;
    EXPECT_TRUE(sized) << "no WM_SIZE with the narrower client area";

    QScrollBar* v = FrameBar(h, Qt::Vertical);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->isVisible());
    EXPECT_EQ(v->geometry(), QRect(300 - 17, 0, 17, 200));
    EXPECT_EQ(v->value(), 0);
    EXPECT_EQ(v->maximum(), 800); // 999 - 200 + 1: the last position of the top of the page

    // Clicks: the far end of the trough pages forward, the near arrow steps back; the procedure's answer moves it.
    std::vector<WPARAM> codes;
    r.SetHook([&](HWND, UINT msg, WPARAM wParam, LPARAM, LRESULT*) {
        if (msg == WM_VSCROLL) {
            codes.push_back(LOWORD(wParam));
            SCROLLINFO pos;
            pos.fMask = SIF_POS;
            pos.nPos = LOWORD(wParam) == SB_PAGEDOWN ? 500 : LOWORD(wParam) == SB_LINEUP ? 499 : 0;
            if (LOWORD(wParam) == SB_PAGEDOWN || LOWORD(wParam) == SB_LINEUP)
                SetScrollInfo(h, SB_VERT, &pos, TRUE);
        }
        return false;
    });
    QTest::mouseClick(v, Qt::LeftButton, Qt::NoModifier, QPoint(8, 200 - 17 - 8));
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.front(), SB_PAGEDOWN);
    EXPECT_EQ(v->value(), 500) << "the bar shows the position the procedure set";
    SCROLLINFO got;
    got.fMask = SIF_POS;
    ASSERT_TRUE(GetScrollInfo(h, SB_VERT, &got));
    EXPECT_EQ(got.nPos, 500);
    codes.clear();
    QTest::mouseClick(v, Qt::LeftButton, Qt::NoModifier, QPoint(8, 8));
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.front(), SB_LINEUP);
    EXPECT_EQ(v->value(), 499);
    r.SetHook(nullptr);

    // The thumb stands where the position says: at the top for 0, at the bottom for the last position.
    const auto thumb = [&](QScrollBar* bar) {
        QStyleOptionSlider option;
        option.initFrom(bar);
        option.orientation = bar->orientation();
        option.minimum = bar->minimum();
        option.maximum = bar->maximum();
        option.sliderPosition = bar->sliderPosition();
        option.sliderValue = bar->value();
        option.pageStep = bar->pageStep();
        option.singleStep = bar->singleStep();
        option.upsideDown = false;
        option.direction = bar->layoutDirection();
        return bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
    };
    // A horizontal bar as well: both bars now, each leaving the corner to the other.
    si.nMax = 599;
    si.nPage = 300 - 17;
    si.nPos = 0;
    SetScrollInfo(h, SB_HORZ, &si, TRUE);
    QScrollBar* hbar = FrameBar(h, Qt::Horizontal);
    ASSERT_NE(hbar, nullptr);
    EXPECT_EQ(hbar->geometry(), QRect(0, 200 - 17, 300 - 17, 17));
    EXPECT_EQ(v->geometry(), QRect(300 - 17, 0, 17, 200 - 17));
    GetClientRect(h, &client);
    EXPECT_EQ(client.bottom, 200 - 17);
    const QRect atStart = thumb(hbar);
    si.fMask = SIF_POS;
    si.nPos = 599;
    SetScrollInfo(h, SB_HORZ, &si, TRUE);
    const QRect atEnd = thumb(hbar);
    EXPECT_LT(atStart.left(), atEnd.left()) << "the thumb moves right as the position grows";
    EXPECT_LT(atStart.left(), hbar->width() / 2);
    EXPECT_GT(atEnd.right(), hbar->width() / 2);

    // A page that covers the range hides the bar; with SIF_DISABLENOSCROLL it stays, disabled.
    si.fMask = SIF_RANGE | SIF_PAGE | SIF_DISABLENOSCROLL;
    si.nMax = 99;
    si.nPage = 200;
    SetScrollInfo(h, SB_VERT, &si, TRUE);
    EXPECT_TRUE(IsScrollBarVisible(h, SB_VERT));
    EXPECT_FALSE(v->isEnabled());
    si.fMask = SIF_RANGE | SIF_PAGE;
    SetScrollInfo(h, SB_VERT, &si, TRUE);
    EXPECT_FALSE(IsScrollBarVisible(h, SB_VERT));
    EXPECT_FALSE(v->isVisible());
    GetClientRect(h, &client);
    EXPECT_EQ(client.right, 300);
    EXPECT_TRUE(ShowScrollBar(h, SB_HORZ, FALSE));
    GetClientRect(h, &client);
    EXPECT_EQ(client.bottom, 200);
    DestroyWindow(h);
}

} // namespace
