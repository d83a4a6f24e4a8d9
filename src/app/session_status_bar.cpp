/*
 * Builds, places, shows and paints the strip along the bottom of a session window.
 * KytSessionWindow_CreateStatusBar recreates the child window and stores its text and icon in the
 * KytSessionWindow, which StatusBarProc reads back through GWLP_USERDATA when it paints. The strip
 * has no size until PlaceStatusBar has run. The text stays UTF-8 in the window's state and becomes
 * UTF-16 through ToWide while drawing.
 */
#include "app/session_window.h"

#include "app/session_window_internal.h"
#include "app/session_window_parts.h"
#include "platform/ui/controls.h"
#include "platform/ui/shell.h"
#include "session/sharee.h"
#include "ui/dpi.h"
#include "utils/env.h"

#include <string>

// The session window's status bar: a child window with the connection's text and an information or warning icon.
using namespace kyt::win;

namespace kyt_sw {

constexpr int STATUS_BAR_HEIGHT = 22; // at 96 DPI

// Decodes UTF-8 by lead byte: E2 82 AC starts as 2, then grows to 0x82 and 0x20AC as two
// continuation bytes add six bits each. Null gives an empty string, a stray continuation byte
// U+FFFD.
std::u16string ToWide(const char* text)
{
    std::u16string out;
    if (!text)
        return out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        uint32_t cp = *p;
        int extra = 0;
        if (cp >= 0xF0) {
            cp &= 0x07;
            extra = 3;
        } else if (cp >= 0xE0) {
            cp &= 0x0F;
            extra = 2;
        } else if (cp >= 0xC0) {
            cp &= 0x1F;
            extra = 1;
        } else if (cp >= 0x80) {
            cp = 0xFFFD;
        }
        ++p;
        for (int i = 0; i < extra; ++i) {
            // The terminating zero fails this test too, so a sequence cut off at the end of the
            // text does not carry p past it. The offending byte is not consumed; the outer loop
            // decodes it as a new start.
            if ((*p & 0xC0) != 0x80) {
                cp = 0xFFFD;
                break;
            }
            cp = (cp << 6) | (*p & 0x3F);
            ++p;
        }
        if (cp >= 0x10000) {
            // Surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D give 0xD83D and whose
            // lower ten bits 0x200 give 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// The result points into s, so it is valid only while that string lives unchanged.
const WCHAR* W(const std::u16string& s)
{
    return reinterpret_cast<const WCHAR*>(s.c_str());
}

int32_t StatusBarHeight(KytSessionWindow* w)
{
    if (!w->statusBar || !w->statusVisible)
        return 0;
    RECT rc;
    GetClientRect(w->statusBar, &rc);
    return rc.bottom - rc.top;
}

// ---- status bar ----

LRESULT StatusBarProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        auto* w = reinterpret_cast<KytSessionWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        RECT rc;
        GetClientRect(hwnd, &rc);
        FillRect(dc, &rc, GetSysColorBrush(COLOR_BTNFACE));
        if (w) {
            const int icon = KytUiDpi_Scale(16, static_cast<int>(w->dpiX));
            // Parts {4, icon + 8, 4, rest}: the icon in part 1, the text in part 3.
            const int iconLeft = 4 + 4;
            if (w->statusIcon)
                DrawIconEx(dc, iconLeft, (rc.bottom - icon) / 2, w->statusIcon, icon, icon, 0, nullptr, DI_NORMAL);
            std::u16string text = ToWide(w->statusText.c_str());
            // With a 16-pixel icon the text starts at 4 + 16 + 8 + 4 = 32, also when there is no
            // icon to draw.
            RECT tr{4 + icon + 8 + 4, 0, rc.right, rc.bottom};
            SetBkMode(dc, TRANSPARENT);
            SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
            DrawTextW(dc, reinterpret_cast<WCHAR*>(text.data()), -1, &tr,
                      DT_SINGLELINE | DT_VCENTER | DT_LEFT | DT_NOPREFIX | DT_END_ELLIPSIS);
        }
        EndPaint(hwnd, &ps);
        return 0;
    }
    // WM_PAINT fills the whole client area itself; erasing first would only add flicker.
    if (msg == WM_ERASEBKGND)
        return 1;
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

void PlaceStatusBar(KytSessionWindow* w)
{
    if (!w->statusBar || !w->hwnd)
        return;
    RECT rc;
    GetClientRect(w->hwnd, &rc);
    const int h = KytUiDpi_Scale(STATUS_BAR_HEIGHT, static_cast<int>(w->dpiX));
    SetWindowPos(w->statusBar, nullptr, 0, rc.bottom - h, rc.right, h, SWP_NOZORDER | SWP_NOACTIVATE);
}

void SetStatusBarVisible(KytSessionWindow* w, bool visible)
{
    // Kept even without a bar window, because StatusBarHeight and a later recreation read it.
    w->statusVisible = visible;
    if (w->statusBar)
        ShowWindow(w->statusBar, visible ? SW_SHOWNA : SW_HIDE);
}

} // namespace kyt_sw

using namespace kyt_sw;

// Returns 1 when text and version were read, otherwise -1. A failure after the window was created
// leaves the bar in place, without text or icon.
int KytSessionWindow_CreateStatusBar(KytSessionWindow* w)
{
    if (!w || !w->hwnd)
        return -1;
    // Must be read before statusBar is reset: the environment decides visibility for the first
    // bar, while a recreated one keeps its current state.
    const bool firstTime = w->statusBar == nullptr;
    const bool visible = firstTime ? KytEnv_GetBoolValue("KYT_CLIENT_DEBUG", false) : w->statusVisible;
    if (w->statusBar)
        DestroyWindow(w->statusBar);
    w->statusBar = nullptr;
    if (w->statusIcon)
        DestroyIcon(w->statusIcon);
    w->statusIcon = nullptr;
    w->statusText.clear();
    static const std::u16string barClassName = ToWide(STATUS_BAR_CLASS);
    // Made visible and then hidden explicitly: a child that never was shown would appear with its parent.
    w->statusBar = CreateWindowExW(0, W(barClassName), nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, w->hwnd, nullptr,
                                   nullptr, nullptr);
    if (!w->statusBar)
        return -1;
    SetWindowLongPtrW(w->statusBar, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(w));
    PlaceStatusBar(w);
    SetStatusBarVisible(w, visible);
    if (!w->sharee)
        return -1;
    char info[256] = {};
    if (KytSharee_GetConnectionInfo(w->sharee, info, sizeof(info)) < 0)
        return -1;
    w->statusText = info;
    const uint32_t version = KytSharee_GetVazVersion(w->sharee);
    // A version of 0 does not count as a mismatch, so it shows the information icon.
    const bool mismatch = version > 0 && version != KytSharee_GetVazServerVersion(w->sharee);
    SHSTOCKICONINFO sii;
    // SHGSI_ICON hands over an icon that the caller must destroy; the next call of this function
    // does so before loading another.
    if (SUCCEEDED(SHGetStockIconInfo(mismatch ? SIID_WARNING : SIID_INFO, SHGSI_ICON | SHGSI_SMALLICON, &sii)))
        w->statusIcon = sii.hIcon;
    InvalidateRect(w->statusBar, nullptr, TRUE);
    return 1;
}
