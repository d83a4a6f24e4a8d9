// Menus of the window-system seam, shaped like user32 (kyt::win): an HMENU
// is a record of items {id, type, state, text, submenu, data} kept in step
// with a QMenu of QActions ("label\tshortcut" shows Qt's shortcut column).
// UI thread only.
#pragma once

#include "platform/ui/gdi.h"

class QWidget;

namespace kyt::win {

constexpr UINT MIIM_STATE = 0x0001;
constexpr UINT MIIM_ID = 0x0002;
constexpr UINT MIIM_SUBMENU = 0x0004;
constexpr UINT MIIM_CHECKMARKS = 0x0008;
constexpr UINT MIIM_TYPE = 0x0010;
constexpr UINT MIIM_DATA = 0x0020;
constexpr UINT MIIM_STRING = 0x0040;
constexpr UINT MIIM_BITMAP = 0x0080;
constexpr UINT MIIM_FTYPE = 0x0100;
constexpr UINT MFT_STRING = 0x0000;
constexpr UINT MFT_SEPARATOR = 0x0800;
constexpr UINT MFT_RADIOCHECK = 0x0200;
constexpr UINT MFS_ENABLED = 0x0000;
constexpr UINT MFS_GRAYED = 0x0003;
constexpr UINT MFS_DISABLED = MFS_GRAYED;
constexpr UINT MFS_CHECKED = 0x0008;
constexpr UINT MFS_DEFAULT = 0x1000;
constexpr DWORD ERROR_INVALID_MENU_HANDLE = 1401;
constexpr DWORD ERROR_MENU_ITEM_NOT_FOUND = 1456;

// 80 bytes, as on 64-bit Windows.
struct MENUITEMINFOW {
    UINT cbSize = sizeof(MENUITEMINFOW);
    UINT fMask = 0;
    UINT fType = 0;
    UINT fState = 0;
    UINT wID = 0;
    HMENU hSubMenu = nullptr;
    HBITMAP hbmpChecked = nullptr;
    HBITMAP hbmpUnchecked = nullptr;
    uintptr_t dwItemData = 0;
    WCHAR* dwTypeData = nullptr;
    UINT cch = 0;
    HBITMAP hbmpItem = nullptr;
};
static_assert(sizeof(MENUITEMINFOW) == 80, "the Windows layout");

HMENU CreateMenu();
HMENU CreatePopupMenu();
// Destroys the menu and its submenus.
BOOL DestroyMenu(HMENU menu);
BOOL IsMenu(HMENU menu);
// By position, or before the item with that command id (at the end when no
// item has it). FALSE with GetLastError() for a stale menu or a bad record.
BOOL InsertMenuItemW(HMENU menu, UINT item, BOOL byPosition, const MENUITEMINFOW* info);
BOOL SetMenuItemInfoW(HMENU menu, UINT item, BOOL byPosition, const MENUITEMINFOW* info);
// MIIM_STRING copies at most cch - 1 units and a terminator into dwTypeData
// and sets cch to the text's length (with a null dwTypeData only the length).
BOOL GetMenuItemInfoW(HMENU menu, UINT item, BOOL byPosition, MENUITEMINFOW* info);
int GetMenuItemCount(HMENU menu);

// The flags of the older menu calls.
constexpr UINT MF_BYCOMMAND = 0x0000;
constexpr UINT MF_BYPOSITION = 0x0400;
constexpr UINT MF_STRING = 0x0000;
constexpr UINT MF_SEPARATOR = 0x0800;
constexpr UINT MF_POPUP = 0x0010;
constexpr UINT MF_ENABLED = 0x0000;
constexpr UINT MF_GRAYED = 0x0001;
constexpr UINT MF_DISABLED = 0x0002;
constexpr UINT MF_UNCHECKED = 0x0000;
constexpr UINT MF_CHECKED = 0x0008;
constexpr DWORD MENU_ITEM_MISSING = 0xFFFFFFFF;
// Checks or unchecks the item; answers its previous MF_CHECKED bit, or
// MENU_ITEM_MISSING when there is no such item.
DWORD CheckMenuItem(HMENU menu, UINT item, UINT flags);
// MF_ENABLED, MF_GRAYED or MF_DISABLED (both of the last two disable it);
// answers the previous MF_GRAYED / MF_DISABLED bits, or MENU_ITEM_MISSING.
BOOL EnableMenuItem(HMENU menu, UINT item, UINT flags);
// A string, separator or popup (id is then the submenu) item before the item
// at position (MF_BYPOSITION; -1 or past the end: at the end) or before the
// item with that command id.
BOOL InsertMenuW(HMENU menu, UINT position, UINT flags, UINT_PTR id, const WCHAR* text);
// Removes the item; a submenu of it is destroyed.
BOOL DeleteMenu(HMENU menu, UINT item, UINT flags);

// ---- The menu bar ----
// A top-level window created with a menu (CreateWindowExW's menu) or given
// one here shows it as a bar across its top; its client area, client
// coordinates and WM_SIZE start below the bar (AdjustWindowRectEx with menu
// TRUE adds its height). The bar's submenus send WM_INITMENUPOPUP to the
// window as they open and its items post WM_COMMAND (id, 0). SetMenu with
// null removes the bar; the menu stays the caller's.
BOOL SetMenu(HWND hwnd, HMENU menu);
HMENU GetMenu(HWND hwnd);

// ---- Popups ----
// Each menu about to open sends WM_INITMENUPOPUP (wParam the menu, lParam
// its position in its parent) to the window that runs it; an item chosen
// from a popup run without TPM_RETURNCMD posts WM_COMMAND (id, 0) to it.
constexpr UINT TPM_LEFTALIGN = 0x0000;
constexpr UINT TPM_RIGHTBUTTON = 0x0002;
constexpr UINT TPM_BOTTOMALIGN = 0x0020;
constexpr UINT TPM_NONOTIFY = 0x0080;
constexpr UINT TPM_RETURNCMD = 0x0100;
// Runs the popup at the screen point until an item is chosen or it closes;
// with TPM_RETURNCMD answers the chosen id (0 for none), else TRUE. FALSE
// for a menu that is not a popup, a stale window or while another popup runs.
BOOL TrackPopupMenuEx(HMENU menu, UINT flags, int x, int y, HWND hwnd, const void* params);
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND hwnd, const RECT* rect);

namespace test {
// The QMenuBar of a window's menu bar, null when it has none.
QWidget* MenuBarOf(HWND hwnd);
// The popup TrackPopupMenuEx runs now, null when none.
HMENU TrackedMenu();
// The QMenu that shows a menu (to look at it), null for an unknown menu.
QWidget* PopupOf(HMENU menu);
// Chooses the enabled item with that id in the running popup or its
// submenus, then closes it; false when there is no such item.
bool ChooseMenuItem(UINT id);
// Closes the running popup without a choice.
void CloseMenu();
} // namespace test

} // namespace kyt::win
