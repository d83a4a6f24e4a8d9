// The tooltip control of the window-system seam (class "tooltips_class32",
// registered by Initialize): one tool per tooltip window, a window named by
// its handle (TTF_IDISHWND), shown by Qt's own tooltip while active.
#pragma once

#include "platform/ui/window.h"

namespace kyt::win {

constexpr UINT TTS_ALWAYSTIP = 0x01;
constexpr UINT TTF_IDISHWND = 0x0001;
constexpr UINT TTF_SUBCLASS = 0x0010;
constexpr UINT TTM_ACTIVATE = WM_USER + 1;
constexpr UINT TTM_SETDELAYTIME = WM_USER + 3;
constexpr UINT TTM_SETMAXTIPWIDTH = WM_USER + 24;
constexpr UINT TTM_SETTITLEW = WM_USER + 33;
constexpr UINT TTM_ADDTOOLW = WM_USER + 50;
constexpr UINT TTM_UPDATETIPTEXTW = WM_USER + 57;
constexpr WPARAM TTDT_AUTOPOP = 2;
constexpr WPARAM TTDT_INITIAL = 3;

struct TOOLINFOW {
    UINT cbSize = 72;
    UINT uFlags = 0;
    HWND hwnd = nullptr;
    UINT_PTR uId = 0;
    RECT rect;
    HINSTANCE hinst = nullptr;
    WCHAR* lpszText = nullptr;
    LPARAM lParam = 0;
    void* lpReserved = nullptr;
};

} // namespace kyt::win
