// The "COMBOBOX" and "LISTBOX" classes of the window-system seam: a QComboBox
// and a QListWidget hosted in the window's widget. Owner-drawn items ask the
// parent WM_MEASUREITEM for their height (the combo box once for the field and
// once for the items while it is created, the list box once per item as it is
// added) and are painted by the parent's WM_DRAWITEM on a context over Qt's
// painter; a combo box's closed field is drawn by Qt. Keys and the wheel run
// the procedure chain first (controls.h): a wheel message that does not reach
// the class procedure leaves the choice alone. CBN_SELCHANGE and
// LBN_SELCHANGE (LBS_NOTIFY) go to the parent for the user's changes only,
// never for CB_SETCURSEL, LB_SETCURSEL or the adding and removing of items.
// A drop-down combo box is as high as its field plus a 3-pixel (96 DPI)
// edge above and below, whatever height it is given. UI thread only.
#pragma once

#include "platform/ui/controls.h"

namespace kyt::win {

// ---- Owner-drawn items (WM_DRAWITEM and DRAWITEMSTRUCT are controls.h's) ----
constexpr UINT WM_MEASUREITEM = 0x002C;
constexpr UINT ODT_LISTBOX = 2;
constexpr UINT ODT_COMBOBOX = 3;
constexpr UINT ODA_SELECT = 0x0002;
constexpr UINT ODA_FOCUS = 0x0004;
constexpr UINT ODS_SELECTED = 0x0001;
constexpr UINT ODS_FOCUS = 0x0010;
constexpr UINT ODS_COMBOBOXEDIT = 0x1000;

// lParam of WM_MEASUREITEM (wParam the control id).
struct MEASUREITEMSTRUCT {
    UINT CtlType = 0;
    UINT CtlID = 0;
    UINT itemID = 0; // (UINT)-1 for a combo box's field
    UINT itemWidth = 0;
    UINT itemHeight = 0;
    uintptr_t itemData = 0;
};

// The list's colours (the default processing gives COLOR_WINDOW's brush).
constexpr UINT WM_CTLCOLORLISTBOX = 0x0134;

// ---- Combo boxes ----
constexpr DWORD CBS_SIMPLE = 0x0001;
constexpr DWORD CBS_DROPDOWN = 0x0002;
constexpr DWORD CBS_DROPDOWNLIST = 0x0003;
constexpr DWORD CBS_OWNERDRAWFIXED = 0x0010;
constexpr DWORD CBS_OWNERDRAWVARIABLE = 0x0020;
constexpr DWORD CBS_AUTOHSCROLL = 0x0040;
constexpr DWORD CBS_HASSTRINGS = 0x0200;

constexpr UINT CB_ADDSTRING = 0x0143;    // lParam: text; the new index
constexpr UINT CB_DELETESTRING = 0x0144; // wParam: index; the count left
constexpr UINT CB_GETCOUNT = 0x0146;
constexpr UINT CB_GETCURSEL = 0x0147;    // CB_ERR for none
constexpr UINT CB_GETLBTEXT = 0x0148;    // wParam: index, lParam: buffer large enough; the length
constexpr UINT CB_GETLBTEXTLEN = 0x0149; // wParam: index
constexpr UINT CB_INSERTSTRING = 0x014A; // wParam: index (-1 at the end), lParam: text
constexpr UINT CB_RESETCONTENT = 0x014B;
constexpr UINT CB_SETCURSEL = 0x014E;    // wParam: index, -1 for none; CB_ERR out of range
constexpr UINT CB_SHOWDROPDOWN = 0x014F; // wParam: show
constexpr UINT CB_GETITEMDATA = 0x0150;
constexpr UINT CB_SETITEMDATA = 0x0151;
constexpr UINT CB_SETITEMHEIGHT = 0x0153; // wParam: -1 the field, else the items; lParam: pixels
constexpr UINT CB_GETITEMHEIGHT = 0x0154;
constexpr UINT CB_GETDROPPEDSTATE = 0x0157;
constexpr UINT CB_FINDSTRINGEXACT = 0x0158; // wParam: start after (-1 from the top), lParam: text
constexpr LRESULT CB_ERR = -1;

constexpr WORD CBN_SELCHANGE = 1;
constexpr WORD CBN_DROPDOWN = 7;
constexpr WORD CBN_CLOSEUP = 8;

struct COMBOBOXINFO {
    DWORD cbSize = sizeof(COMBOBOXINFO);
    RECT rcItem;   // the selection field, client coordinates
    RECT rcButton; // the drop-down button
    DWORD stateButton = 0;
    HWND hwndCombo = nullptr;
    HWND hwndItem = nullptr; // the window holding the field's text (the combo box itself here)
    HWND hwndList = nullptr; // the drop-down list has no window of its own here
};
BOOL GetComboBoxInfo(HWND hwnd, COMBOBOXINFO* info);

// ---- List boxes ----
constexpr DWORD LBS_NOTIFY = 0x0001;
constexpr DWORD LBS_SORT = 0x0002;
constexpr DWORD LBS_OWNERDRAWFIXED = 0x0010;
constexpr DWORD LBS_OWNERDRAWVARIABLE = 0x0020;
constexpr DWORD LBS_HASSTRINGS = 0x0040;
constexpr DWORD LBS_NOINTEGRALHEIGHT = 0x0100;

constexpr UINT LB_ADDSTRING = 0x0180;    // lParam: text, or the item data without LBS_HASSTRINGS
constexpr UINT LB_INSERTSTRING = 0x0181; // wParam: index (-1 at the end)
constexpr UINT LB_DELETESTRING = 0x0182;
constexpr UINT LB_RESETCONTENT = 0x0184;
constexpr UINT LB_SETCURSEL = 0x0186;
constexpr UINT LB_GETCURSEL = 0x0188;
constexpr UINT LB_GETTEXT = 0x0189; // the text (or the item data without LBS_HASSTRINGS)
constexpr UINT LB_GETTEXTLEN = 0x018A;
constexpr UINT LB_GETCOUNT = 0x018B;
constexpr UINT LB_GETITEMRECT = 0x0198; // wParam: index, lParam: RECT*
constexpr UINT LB_GETITEMDATA = 0x0199;
constexpr UINT LB_SETITEMDATA = 0x019A;
constexpr UINT LB_SETITEMHEIGHT = 0x01A0; // wParam: index, lParam: pixels
constexpr UINT LB_GETITEMHEIGHT = 0x01A1;
constexpr LRESULT LB_ERR = -1;

constexpr WORD LBN_SELCHANGE = 1;
constexpr WORD LBN_DBLCLK = 2;

} // namespace kyt::win
