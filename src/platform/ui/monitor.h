// Monitors, DPI and system metrics of the window-system seam, shaped like
// user32 and shcore (kyt::win).
//
// Monitors are the Qt screens; their DPI is the screen's logical DPI (Qt's own
// scaling is off, so it is the device DPI), or DREX_UI_DPI for every monitor
// when that variable holds a number from 72 to 960. Monitor functions run on
// the UI thread; other threads are answered through it.
#pragma once

#include "platform/ui/gdi.h"

namespace kyt::win {

constexpr DWORD MONITOR_DEFAULTTONULL = 0;
constexpr DWORD MONITOR_DEFAULTTOPRIMARY = 1;
constexpr DWORD MONITOR_DEFAULTTONEAREST = 2;
constexpr DWORD MONITORINFOF_PRIMARY = 1;

struct MONITORINFO {
    DWORD cbSize = sizeof(MONITORINFO);
    RECT rcMonitor;
    RECT rcWork;
    DWORD dwFlags = 0;
};

// The monitor of a window (of the centre of its rectangle), of a point or of a
// rectangle (the largest overlap); null with MONITOR_DEFAULTTONULL when none
// holds it, else the primary or nearest monitor.
HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags);
HMONITOR MonitorFromPoint(POINT point, DWORD flags);
HMONITOR MonitorFromRect(const RECT* rect, DWORD flags);
// FALSE for a stale monitor or a record whose cbSize is not sizeof(MONITORINFO).
BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO* info);

constexpr int MDT_EFFECTIVE_DPI = 0;
constexpr int MDT_ANGULAR_DPI = 1;
constexpr int MDT_RAW_DPI = 2;
HRESULT GetDpiForMonitor(HMONITOR monitor, int type, UINT* dpiX, UINT* dpiY);

constexpr int PROCESS_DPI_UNAWARE = 0;
constexpr int PROCESS_SYSTEM_DPI_AWARE = 1;
constexpr int PROCESS_PER_MONITOR_DPI_AWARE = 2;
// The process is per-monitor aware (the seam works in device pixels).
HRESULT GetProcessDpiAwareness(void* process, int* awareness);
HRESULT SetProcessDpiAwareness(int awareness);

// The window rectangle for a client rectangle: the one non-client part the
// seam's windows draw is the menu bar (menu TRUE) above the client area,
// MENU_BAR_HEIGHT pixels at 96 DPI (SM_CYMENU), scaled with the DPI; a
// top-level window with a caption (WS_CAPTION) also gets the window manager's
// frame, as large as the last one it put around a window (nothing without a
// window manager).
constexpr int MENU_BAR_HEIGHT = 20;
BOOL AdjustWindowRectEx(RECT* rect, DWORD style, BOOL menu, DWORD exStyle);
BOOL AdjustWindowRectExForDpi(RECT* rect, DWORD style, BOOL menu, DWORD exStyle, UINT dpi);

// ---- System metrics: Windows' values at 96 DPI ----
constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;
constexpr int SM_CXVSCROLL = 2;
constexpr int SM_CYHSCROLL = 3;
constexpr int SM_CYCAPTION = 4;
constexpr int SM_CXBORDER = 5;
constexpr int SM_CYBORDER = 6;
constexpr int SM_CXFIXEDFRAME = 7;
constexpr int SM_CYFIXEDFRAME = 8;
constexpr int SM_CYVTHUMB = 9;
constexpr int SM_CXHTHUMB = 10;
constexpr int SM_CXICON = 11;
constexpr int SM_CYICON = 12;
constexpr int SM_CXCURSOR = 13;
constexpr int SM_CYCURSOR = 14;
constexpr int SM_CYMENU = 15;
constexpr int SM_CYVSCROLL = 20;
constexpr int SM_CXHSCROLL = 21;
constexpr int SM_CXSIZEFRAME = 32;
constexpr int SM_CYSIZEFRAME = 33;
constexpr int SM_CXDOUBLECLK = 36;
constexpr int SM_CYDOUBLECLK = 37;
constexpr int SM_CXEDGE = 45;
constexpr int SM_CYEDGE = 46;
constexpr int SM_CXSMICON = 49;
constexpr int SM_CYSMICON = 50;
constexpr int SM_CXDRAG = 68;
constexpr int SM_CYDRAG = 69;
constexpr int SM_CXMENUCHECK = 71;
constexpr int SM_CYMENUCHECK = 72;
constexpr int SM_XVIRTUALSCREEN = 76;
constexpr int SM_YVIRTUALSCREEN = 77;
constexpr int SM_CXVIRTUALSCREEN = 78;
constexpr int SM_CYVIRTUALSCREEN = 79;
constexpr int SM_CMONITORS = 80;
// 0 for an unknown index. Screen sizes come from the screens.
int GetSystemMetrics(int index);
// The same at a DPI (MulDiv(value, dpi, 96)); screen sizes are not scaled.
int GetSystemMetricsForDpi(int index, UINT dpi);

constexpr UINT SPI_GETWORKAREA = 0x0030;
constexpr UINT SPI_GETWHEELSCROLLLINES = 0x0068;
constexpr UINT SPI_GETWHEELSCROLLCHARS = 0x006C;
BOOL SystemParametersInfoW(UINT action, UINT param, void* value, UINT winIni);

// MulDiv: a * b / c rounded half away from zero; -1 when c is 0 or the result
// does not fit 32 bits.
int MulDiv(int a, int b, int c);

} // namespace kyt::win
