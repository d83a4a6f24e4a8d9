// The system controls of the window-system seam, shaped like user32 and
// comctl32 (kyt::win): the classes "BUTTON" (push buttons, check boxes and
// radio buttons drawn with the style's primitives), "STATIC" (owner drawn or
// drawing its text itself) and "SysLink" (a text with <a> links), plus the
// mouse-leave tracking, the cursors and the system message box they need.
//
// The controls talk to their parent as Windows' do: BN_CLICKED in WM_COMMAND,
// WM_CTLCOLORSTATIC for the colours of boxes and static texts, WM_DRAWITEM
// for owner-drawn statics and WM_NOTIFY NM_CLICK for links. UI thread only.
#pragma once

#include "platform/ui/commctrl.h"
#include "platform/ui/dialog.h"
#include "platform/ui/gdi.h"
#include "platform/ui/window.h"

namespace kyt::win {

// Registers "BUTTON", "STATIC" and "SysLink" when they are not registered yet
// (the classes user32 and comctl32 have ready); TRUE when all three exist.
// NMHDR and the NM_* codes are commctrl.h's.
BOOL InitCommonControls();

// ---- Messages every control sends its parent ----
constexpr UINT WM_DRAWITEM = 0x002B;
constexpr UINT WM_CTLCOLORSTATIC = 0x0138;

// ---- BUTTON ----
constexpr DWORD BS_PUSHBUTTON = 0x0000;
constexpr DWORD BS_CHECKBOX = 0x0002;
constexpr DWORD BS_AUTOCHECKBOX = 0x0003;
constexpr DWORD BS_RADIOBUTTON = 0x0004;
constexpr DWORD BS_AUTORADIOBUTTON = 0x0009;
constexpr DWORD BS_TYPEMASK = 0x000F;
constexpr DWORD BS_CENTER = 0x0300;
constexpr DWORD BS_MULTILINE = 0x2000;
constexpr UINT BM_GETCHECK = 0x00F0;
constexpr UINT BM_SETCHECK = 0x00F1;
constexpr UINT BM_GETSTATE = 0x00F2;
constexpr UINT BM_CLICK = 0x00F5;
constexpr WPARAM BST_UNCHECKED = 0;
constexpr WPARAM BST_CHECKED = 1;
constexpr WPARAM BST_PUSHED = 4;
constexpr UINT BCM_GETIDEALSIZE = 0x1601;
constexpr UINT BCM_SETSHIELD = 0x160C;
constexpr LRESULT DLGC_BUTTON = 0x2000;
constexpr LRESULT DLGC_DEFPUSHBUTTON = 0x0010;
constexpr LRESULT DLGC_UNDEFPUSHBUTTON = 0x0020;

// ---- STATIC ----
constexpr DWORD SS_LEFT = 0x0000;
constexpr DWORD SS_CENTER = 0x0001;
constexpr DWORD SS_RIGHT = 0x0002;
constexpr DWORD SS_OWNERDRAW = 0x000D;
constexpr DWORD SS_TYPEMASK = 0x001F;
constexpr DWORD SS_NOTIFY = 0x0100;
constexpr DWORD SS_ENDELLIPSIS = 0x4000;
constexpr DWORD SS_PATHELLIPSIS = 0x8000;
constexpr DWORD SS_WORDELLIPSIS = 0xC000;
constexpr DWORD SS_ELLIPSISMASK = 0xC000;

constexpr UINT ODT_STATIC = 5;
constexpr UINT ODA_DRAWENTIRE = 1;
constexpr UINT ODS_DISABLED = 0x0004;
// lParam of WM_DRAWITEM.
struct DRAWITEMSTRUCT {
    UINT CtlType = 0;
    UINT CtlID = 0;
    UINT itemID = 0;
    UINT itemAction = 0;
    UINT itemState = 0;
    HWND hwndItem = nullptr;
    HDC hDC = nullptr;
    RECT rcItem;
    uintptr_t itemData = 0;
};

// ---- SysLink ----
constexpr int MAX_LINKID_TEXT = 48;
constexpr int L_MAX_URL_LENGTH = 2084;
constexpr UINT LIF_ITEMINDEX = 0x0001;
constexpr UINT LIF_STATE = 0x0002;
constexpr UINT LIF_ITEMID = 0x0004;
constexpr UINT LIF_URL = 0x0008;
constexpr UINT LIS_FOCUSED = 0x0001;
constexpr UINT LIS_ENABLED = 0x0002;
constexpr UINT LIS_VISITED = 0x0004;
constexpr UINT LM_SETITEM = WM_USER + 0x302;
constexpr UINT LM_GETITEM = WM_USER + 0x303;
constexpr UINT LM_GETIDEALHEIGHT = WM_USER + 0x301;
// wParam the maximum width, lParam a SIZE*: the size the text needs when it
// wraps at that width; answers the height.
constexpr UINT LM_GETIDEALSIZE = LM_GETIDEALHEIGHT;
struct LITEM {
    UINT mask = 0;
    int iLink = 0;
    UINT state = 0;
    UINT stateMask = 0;
    WCHAR szID[MAX_LINKID_TEXT] = {};
    WCHAR szUrl[L_MAX_URL_LENGTH] = {};
};
// lParam of NM_CLICK from a SysLink.
struct NMLINK {
    NMHDR hdr;
    LITEM item;
};

// ---- Mouse tracking and cursors ----
constexpr DWORD TME_LEAVE = 0x0002;
struct TRACKMOUSEEVENT {
    DWORD cbSize = sizeof(TRACKMOUSEEVENT);
    DWORD dwFlags = 0;
    HWND hwndTrack = nullptr;
    DWORD dwHoverTime = 0;
};
// TME_LEAVE: one WM_MOUSELEAVE when the mouse next leaves the window (posted
// at once when the cursor is not over it or one of its own widgets, or the
// window is hidden); TME_LEAVE | TME_NONCLIENT (edit.h) on an edit:
// one WM_NCMOUSELEAVE when it leaves the edit's frame. FALSE for a stale
// window or other flags.
BOOL TrackMouseEvent(TRACKMOUSEEVENT* track);

// ---- The system message box ----
constexpr UINT MB_OK = 0x0000;
constexpr UINT MB_OKCANCEL = 0x0001;
constexpr UINT MB_ABORTRETRYIGNORE = 0x0002;
constexpr UINT MB_YESNOCANCEL = 0x0003;
constexpr UINT MB_YESNO = 0x0004;
constexpr UINT MB_RETRYCANCEL = 0x0005;
constexpr UINT MB_CANCELTRYCONTINUE = 0x0006;
constexpr UINT MB_ICONERROR = 0x0010;
constexpr UINT MB_ICONQUESTION = 0x0020;
constexpr UINT MB_ICONINFORMATION = 0x0040;
constexpr UINT MB_DEFBUTTON1 = 0x0000;
constexpr UINT MB_DEFBUTTON2 = 0x0100;
constexpr UINT MB_DEFBUTTON3 = 0x0200;
constexpr UINT MB_DEFBUTTON4 = 0x0300;
constexpr UINT MB_HELP = 0x4000;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDHELP = 9;
constexpr int IDTRYAGAIN = 10;
constexpr int IDCONTINUE = 11;
// The buttons of a message-box type, left to right: the set of type & 0xF
// (any other value: OK), then Help for MB_HELP. Answers the count (1 .. 4).
int GetMessageBoxButtons(UINT type, int ids[4]);
// The index of the default button among count buttons: MB_DEFBUTTON2 .. 4
// when there are that many, else 0.
int GetMessageBoxDefaultIndex(UINT type, int count);
// Without a window of its own: the caption and the text go to standard error
// and the answer is the id of the default button of the type's button set
// (MB_DEFBUTTON2 .. 4 when the set has that many buttons, else the first).
int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type);

} // namespace kyt::win
