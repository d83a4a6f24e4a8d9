// Dialog keys, accelerators and scroll-bar records of the seam, driven by key
// presses through a loop's key filter.
#include "ui_fixture.h"

#include "platform/ui/dialog.h"
#include "platform/ui/test_hooks.h"
#include "platform/ui/ui_thread.h"

#include <gtest/gtest.h>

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

} // namespace
