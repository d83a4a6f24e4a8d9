// Dialog keys, accelerators, key state and scroll bars of the window-system
// seam, shaped like user32 (kyt::win).
//
// Loops here are push loops, so dialog navigation and accelerators are one key
// filter: the loop that runs innermost may carry a filter, which sees every key
// press (as the MSG a GetMessageW loop would have taken) before the window
// gets WM_KEYDOWN / WM_CHAR; answering true consumes the press. The filters
// call IsDialogMessageW and TranslateAcceleratorW as a Win32 loop would.
// UI thread only.
#pragma once

#include "platform/ui/gdi.h"
#include "platform/ui/window.h"

#include <functional>

namespace kyt::win {

// ---- Virtual keys and key state ----
constexpr UINT VK_BACK = 0x08;
constexpr UINT VK_TAB = 0x09;
constexpr UINT VK_RETURN = 0x0D;
constexpr UINT VK_SHIFT = 0x10;
constexpr UINT VK_CONTROL = 0x11;
constexpr UINT VK_MENU = 0x12;
constexpr UINT VK_ESCAPE = 0x1B;
constexpr UINT VK_SPACE = 0x20;
constexpr UINT VK_PRIOR = 0x21;
constexpr UINT VK_NEXT = 0x22;
constexpr UINT VK_END = 0x23;
constexpr UINT VK_HOME = 0x24;
constexpr UINT VK_LEFT = 0x25;
constexpr UINT VK_UP = 0x26;
constexpr UINT VK_RIGHT = 0x27;
constexpr UINT VK_DOWN = 0x28;
constexpr UINT VK_DELETE = 0x2E;
constexpr UINT VK_F1 = 0x70;
// 0x8000 while Shift, Ctrl or Alt (VK_SHIFT, VK_CONTROL, VK_MENU) is held
// during the key event being delivered; 0 otherwise and for other keys.
int16_t GetKeyState(int vk);

// ---- Dialog navigation ----
constexpr UINT DM_GETDEFID = WM_USER + 0;
constexpr UINT DM_SETDEFID = WM_USER + 1;
constexpr WORD DC_HASDEFID = 0x534B;
constexpr UINT BM_SETSTYLE = 0x00F4;
constexpr DWORD BS_DEFPUSHBUTTON = 0x0001;
constexpr WORD BN_CLICKED = 0;
constexpr LRESULT DLGC_WANTARROWS = 0x0001;
constexpr LRESULT DLGC_WANTTAB = 0x0002;
constexpr LRESULT DLGC_WANTALLKEYS = 0x0004;
constexpr LRESULT DLGC_WANTMESSAGE = 0x0004;
constexpr LRESULT DLGC_WANTCHARS = 0x0080;

// Handles a key press meant for dialog (msg->hwnd the dialog or one of its
// descendants): Tab / Shift+Tab move the focus to the next / previous
// visible, enabled WS_TABSTOP descendant in z-order (wrapping around);
// Enter sends the dialog WM_COMMAND(MAKEWPARAM(default id, BN_CLICKED),
// window of that id or null), the default id being DM_SETDEFID's (1 when
// none was set); Esc does the same with IDCANCEL. A window whose
// WM_GETDLGCODE answers DLGC_WANTALLKEYS keeps Enter, Esc and Tab;
// DLGC_WANTTAB keeps Tab. TRUE when the press was used.
BOOL IsDialogMessageW(HWND dialog, const MSG* msg);

// ---- Accelerators ----
constexpr BYTE FVIRTKEY = 0x01;
constexpr BYTE FSHIFT = 0x04;
constexpr BYTE FCONTROL = 0x08;
constexpr BYTE FALT = 0x10;
struct ACCEL {
    BYTE fVirt = 0;
    WORD key = 0;
    WORD cmd = 0;
};
struct HACCEL__;
using HACCEL = HACCEL__*;
// Null for no entries.
HACCEL CreateAcceleratorTableW(const ACCEL* entries, int count);
// With a null out, the number of entries; else copies at most count.
int CopyAcceleratorTableW(HACCEL table, ACCEL* out, int count);
BOOL DestroyAcceleratorTable(HACCEL table);
// For a WM_KEYDOWN / WM_SYSKEYDOWN whose key and Shift / Ctrl / Alt state match
// an FVIRTKEY entry exactly, sends hwnd WM_COMMAND(MAKEWPARAM(cmd, 1), 0)
// and answers TRUE.
BOOL TranslateAcceleratorW(HWND hwnd, HACCEL table, const MSG* msg);

// ---- Loops with a key filter ----
using KeyFilter = std::function<bool(const MSG& msg)>;
// RunMessageLoop and RunDialog (window.h) with a filter for their key presses.
int RunMessageLoop(KeyFilter filter);
int RunDialog(HWND hwnd, bool modal, KeyFilter filter);
// Offers a key press to the innermost loop's filter (what the windows do for
// every key press); true when it was consumed.
bool FilterKey(const MSG& msg);

// ---- Scroll bars (the range, page and position each window keeps) ----
constexpr int SB_HORZ = 0;
constexpr int SB_VERT = 1;
constexpr int SB_BOTH = 3;
constexpr UINT SIF_RANGE = 0x0001;
constexpr UINT SIF_PAGE = 0x0002;
constexpr UINT SIF_POS = 0x0004;
constexpr UINT SIF_DISABLENOSCROLL = 0x0008;
constexpr UINT SIF_TRACKPOS = 0x0010;
constexpr UINT SIF_ALL = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_TRACKPOS;
constexpr UINT ESB_ENABLE_BOTH = 0;
constexpr UINT ESB_DISABLE_BOTH = 3;
struct SCROLLINFO {
    UINT cbSize = sizeof(SCROLLINFO);
    UINT fMask = 0;
    int nMin = 0;
    int nMax = 0;
    UINT nPage = 0;
    int nPos = 0;
    int nTrackPos = 0;
};
// Answers the new position (clamped to min .. max - page + 1).
int SetScrollInfo(HWND hwnd, int bar, const SCROLLINFO* info, BOOL redraw);
BOOL GetScrollInfo(HWND hwnd, int bar, SCROLLINFO* info);
BOOL EnableScrollBar(HWND hwnd, UINT bar, UINT arrows);
// Whether the bar is enabled (FALSE also for stale handles).
BOOL IsScrollBarEnabled(HWND hwnd, int bar);
// Shows or hides a frame scroll bar (SB_HORZ, SB_VERT, SB_BOTH); a shown bar takes its width from the client area.
// SetScrollInfo with a range or page shows the bar when the page does not cover the range and hides it otherwise,
// unless SIF_DISABLENOSCROLL keeps it (disabled).
BOOL ShowScrollBar(HWND hwnd, int bar, BOOL show);
// Whether the frame shows the bar (FALSE also for stale handles).
BOOL IsScrollBarVisible(HWND hwnd, int bar);
constexpr UINT SW_SCROLLCHILDREN = 0x0001;
constexpr UINT SW_INVALIDATE = 0x0002;
constexpr UINT SW_ERASE = 0x0004;
// Moves the window's content by (dx, dy): with SW_SCROLLCHILDREN the child
// windows move too; SW_INVALIDATE repaints the client area.
int ScrollWindowEx(HWND hwnd, int dx, int dy, const RECT* scroll, const RECT* clip, void* updateRegion, RECT* update,
                   UINT flags);

// ---- Redrawing ----
constexpr UINT RDW_INVALIDATE = 0x0001;
constexpr UINT RDW_ERASE = 0x0004;
constexpr UINT RDW_ALLCHILDREN = 0x0080;
constexpr UINT RDW_UPDATENOW = 0x0100;
constexpr UINT RDW_ERASENOW = 0x0200;
constexpr UINT RDW_FRAME = 0x0400;
BOOL RedrawWindow(HWND hwnd, const RECT* rect, void* region, UINT flags);

// ---- Sounds ----
constexpr UINT MB_ICONWARNING = 0x30;
BOOL MessageBeep(UINT type);

} // namespace kyt::win
