// The trackbar control of the window-system seam ("msctls_trackbar32",
// registered by InitCommonControlsEx with ICC_BAR_CLASSES), horizontal
// only, over a QSlider that the control draws and drives itself.
//
// Geometry at 96 DPI (scaled by the screen's DPI): the thumb is 10 x 20 with
// its top at 0; its centre runs from x = 2 + thumb width (the range minimum)
// to x = width - thumb width - 3 (the maximum), linearly; the channel spans
// that run plus half a thumb on each side, 4 pixels high round the thumb's
// middle. With TBS_AUTOTICKS there is a tick for every value strictly between
// the minimum and the maximum (TBM_GETTICPOS index 0 is the minimum + 1).
//
// Painting follows custom draw: with TBS_TRANSPARENTBKGND the parent paints
// the background (WM_PRINTCLIENT with the context), then NM_CUSTOMDRAW goes
// to the parent for the whole control (CDDS_PREPAINT) and, when it asks for
// CDRF_NOTIFYITEMDRAW, for the tics, the channel and the thumb in that order
// (CDDS_ITEMPREPAINT); CDRF_SKIPDEFAULT leaves a part to the parent. The
// context is a memory context over the control's whole client area.
//
// The user's moves (dragging the thumb, clicks beside it, the arrow, page,
// Home and End keys) send WM_HSCROLL to the parent with the scroll code and
// the position; TBM_SETPOS and TBM_SETRANGE send nothing. With TBS_TOOLTIPS
// a tooltip above the thumb shows the position while it is dragged. UI
// thread only.
#pragma once

#include "platform/ui/commctrl.h"

class QWidget;

namespace kyt::win {

constexpr DWORD TBS_AUTOTICKS = 0x0001;
constexpr DWORD TBS_VERT = 0x0002;
constexpr DWORD TBS_HORZ = 0x0000;
constexpr DWORD TBS_NOTICKS = 0x0010;
constexpr DWORD TBS_TOOLTIPS = 0x0100;
constexpr DWORD TBS_TRANSPARENTBKGND = 0x1000;

constexpr UINT TBM_GETPOS = WM_USER;
constexpr UINT TBM_GETRANGEMIN = WM_USER + 1;
constexpr UINT TBM_GETRANGEMAX = WM_USER + 2;
// wParam redraw, lParam the position.
constexpr UINT TBM_SETPOS = WM_USER + 5;
// wParam redraw, lParam MAKELPARAM(minimum, maximum) as unsigned 16-bit halves.
constexpr UINT TBM_SETRANGE = WM_USER + 6;
constexpr UINT TBM_SETRANGEMIN = WM_USER + 7;
constexpr UINT TBM_SETRANGEMAX = WM_USER + 8;
// wParam the tick index; the tick's x in client coordinates, -1 for none.
constexpr UINT TBM_GETTICPOS = WM_USER + 15;
constexpr UINT TBM_GETNUMTICS = WM_USER + 16;
constexpr UINT TBM_SETPAGESIZE = WM_USER + 21;
constexpr UINT TBM_GETPAGESIZE = WM_USER + 22;
constexpr UINT TBM_SETLINESIZE = WM_USER + 23;
constexpr UINT TBM_GETLINESIZE = WM_USER + 24;
// lParam a RECT in client coordinates.
constexpr UINT TBM_GETTHUMBRECT = WM_USER + 25;
constexpr UINT TBM_GETCHANNELRECT = WM_USER + 26;

// WM_HSCROLL codes (low word of wParam; the high word is the position).
constexpr WORD TB_LINEUP = 0;
constexpr WORD TB_LINEDOWN = 1;
constexpr WORD TB_PAGEUP = 2;
constexpr WORD TB_PAGEDOWN = 3;
constexpr WORD TB_THUMBPOSITION = 4;
constexpr WORD TB_THUMBTRACK = 5;
constexpr WORD TB_TOP = 6;
constexpr WORD TB_BOTTOM = 7;
constexpr WORD TB_ENDTRACK = 8;

// dwItemSpec of the trackbar's custom draw.
constexpr uintptr_t TBCD_TICS = 0x0001;
constexpr uintptr_t TBCD_THUMB = 0x0002;
constexpr uintptr_t TBCD_CHANNEL = 0x0003;

} // namespace kyt::win

namespace kyt::win::test {
// The widget that takes the trackbar's input.
QWidget* TrackbarWidget(HWND hwnd);
// Whether the focus cue is hidden (WM_UPDATEUISTATE).
bool TrackbarHidesFocus(HWND hwnd);
} // namespace kyt::win::test
