// The "EDIT" class of the window-system seam: a one-line (QLineEdit) or
// multi-line (QPlainTextEdit) editor hosted in the window's widget. The
// window rectangle is the edit's frame; WM_NCCALCSIZE (sent through the
// procedure chain when the size or the frame changes) places the editor, the
// rest is non-client area painted by WM_NCPAINT, and mouse input there comes
// as WM_NCHITTEST and WM_NC* messages (screen coordinates). Keys and
// characters typed into the editor run the chain first (controls.h); the
// class procedure's default is the editor's own handling. The text changes
// send WM_COMMAND(MAKEWPARAM(id, EN_CHANGE), hwnd) to the parent, for
// WM_SETTEXT too. Painting asks the parent WM_CTLCOLOREDIT (WM_CTLCOLORSTATIC
// when read-only or disabled) for the field's colours. UI thread only.
#pragma once

#include "platform/ui/controls.h"

namespace kyt::win {

// ---- Non-client area (the edit's frame) ----
constexpr UINT WM_NCCALCSIZE = 0x0083;
constexpr UINT WM_NCHITTEST = 0x0084;
constexpr UINT WM_NCPAINT = 0x0085;
constexpr UINT WM_NCMOUSEMOVE = 0x00A0;
constexpr UINT WM_NCLBUTTONDOWN = 0x00A1;
constexpr UINT WM_NCLBUTTONUP = 0x00A2;
constexpr UINT WM_NCLBUTTONDBLCLK = 0x00A3;
constexpr UINT WM_NCMOUSELEAVE = 0x02A2;

// WM_NCHITTEST answers.
constexpr LRESULT HTNOWHERE = 0;
constexpr LRESULT HTCLIENT = 1;
constexpr LRESULT HTBORDER = 18;

// lParam of WM_NCCALCSIZE with wParam TRUE (with FALSE lParam is one RECT):
// rgrc[0] comes in as the window rectangle (parent client coordinates) and
// goes out as the client rectangle.
struct NCCALCSIZE_PARAMS {
    RECT rgrc[3];
    WINDOWPOS* lppos = nullptr;
};

// With TME_LEAVE, TrackMouseEvent asks for one WM_NCMOUSELEAVE when the mouse
// leaves the edit's frame (for the edit, or the window while a button is held).
constexpr DWORD TME_NONCLIENT = 0x00000010;

// The field's colours: wParam its context, lParam its window; the answer is
// the background brush (the default processing gives COLOR_WINDOW's).
constexpr UINT WM_CTLCOLOREDIT = 0x0133;

// Edit styles.
constexpr DWORD ES_LEFT = 0x0000;
constexpr DWORD ES_MULTILINE = 0x0004;
constexpr DWORD ES_PASSWORD = 0x0020;
constexpr DWORD ES_AUTOVSCROLL = 0x0040;
constexpr DWORD ES_AUTOHSCROLL = 0x0080;
constexpr DWORD ES_READONLY = 0x0800;
constexpr DWORD ES_WANTRETURN = 0x1000;
constexpr DWORD ES_NUMBER = 0x2000;

// Messages.
constexpr UINT EM_GETSEL = 0x00B0;     // wParam, lParam: DWORD* start, end (may be null); answers MAKELONG
constexpr UINT EM_SETSEL = 0x00B1;     // start, end; start -1 removes the selection, end -1 is the end
constexpr UINT EM_REPLACESEL = 0x00C2; // lParam: the text
constexpr UINT EM_LIMITTEXT = 0x00C5;  // wParam: units, 0 for the largest
constexpr UINT EM_SETLIMITTEXT = EM_LIMITTEXT;
constexpr UINT EM_SETPASSWORDCHAR = 0x00CC; // wParam: the character, 0 shows the text
constexpr UINT EM_SETREADONLY = 0x00CF;     // wParam: flag
constexpr UINT EM_GETPASSWORDCHAR = 0x00D2; // 0 when the text shows
constexpr UINT EM_GETLIMITTEXT = 0x00D5;
constexpr UINT EM_SETCUEBANNER = 0x1501; // wParam: shown while focused too; lParam: the text
constexpr UINT EM_GETCUEBANNER = 0x1502; // wParam: buffer, lParam: units

// Notifications (high word of WM_COMMAND's wParam).
constexpr WORD EN_SETFOCUS = 0x0100;
constexpr WORD EN_KILLFOCUS = 0x0200;
constexpr WORD EN_CHANGE = 0x0300;
constexpr WORD EN_MAXTEXT = 0x0501;

// The password character of ES_PASSWORD edits: U+25CF, black circle.
constexpr WCHAR EDIT_PASSWORD_CHAR = 0x25CF;
// The limit before EM_LIMITTEXT, and EM_LIMITTEXT 0's.
constexpr int EDIT_DEFAULT_LIMIT = 32767;
constexpr int EDIT_MAX_LIMIT = 0x7FFFFFFE;

} // namespace kyt::win
