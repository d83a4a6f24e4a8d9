// The progress bar control of the window-system seam ("msctls_progress32",
// registered by InitCommonControlsEx with ICC_PROGRESS_CLASS), over a
// QProgressBar. The range starts at 0 .. 100 and the position at 0; a
// position is kept inside the range. With PBS_MARQUEE in the window style and
// the marquee switched on, the bar shows Qt's busy indicator instead of the
// position; the style is read again at every message and before painting.
// The error and paused states colour the bar red and yellow. UI thread only.
#pragma once

#include "platform/ui/commctrl.h"

namespace kyt::win {

constexpr DWORD PBS_SMOOTH = 0x01;
constexpr DWORD PBS_VERTICAL = 0x04;
constexpr DWORD PBS_MARQUEE = 0x08;

// lParam MAKELPARAM(minimum, maximum) as unsigned 16-bit halves; answers the previous
// range the same way.
constexpr UINT PBM_SETRANGE = WM_USER + 1;
// Answers the previous position.
constexpr UINT PBM_SETPOS = WM_USER + 2;
constexpr UINT PBM_DELTAPOS = WM_USER + 3;
constexpr UINT PBM_SETSTEP = WM_USER + 4;
constexpr UINT PBM_STEPIT = WM_USER + 5;
// wParam minimum, lParam maximum (32 bits); answers the previous range as PBM_SETRANGE.
constexpr UINT PBM_SETRANGE32 = WM_USER + 6;
// wParam TRUE: the minimum, else the maximum; lParam an optional PBRANGE.
constexpr UINT PBM_GETRANGE = WM_USER + 7;
constexpr UINT PBM_GETPOS = WM_USER + 8;
// wParam on (TRUE) or off, lParam the period in ms (0: the default); TRUE.
constexpr UINT PBM_SETMARQUEE = WM_USER + 10;
// Answers the previous state.
constexpr UINT PBM_SETSTATE = WM_USER + 16;
constexpr UINT PBM_GETSTATE = WM_USER + 17;

constexpr int PBST_NORMAL = 1;
constexpr int PBST_ERROR = 2;
constexpr int PBST_PAUSED = 3;

struct PBRANGE {
    int iLow = 0;
    int iHigh = 0;
};

} // namespace kyt::win

namespace kyt::win::test {
// What the bar shows now: Qt's range and value, and whether it is busy (the marquee).
struct ProgressView {
    int minimum = 0;
    int maximum = 0;
    int value = 0;
    bool busy = false;
    unsigned barColor = 0; // 0x00RRGGBB of the bar's fill
};
bool ProgressViewOf(HWND hwnd, ProgressView* out);
} // namespace kyt::win::test
