// Thin Win32 wrappers that let the toolkit and the windows speak UTF-8
// (window creation, class registration, window texts, clipboard), and a few
// GDI and shell conveniences. Every text here is UTF-8 on our side and UTF-16
// at the Win32 call; colours are COLORREF values 0x00BBGGRR.
#pragma once

#include "platform/ui/gdi.h"
#include "platform/ui/menu.h"
#include "platform/ui/window.h"

#include <cstddef>
#include <cstdint>

using kyt::win::COLORREF;

// The class description of RegisterClassExX: WNDCLASSEXW with UTF-8 names.
struct WNDCLASSEXX {
    kyt::win::UINT cbSize = sizeof(WNDCLASSEXX);
    kyt::win::UINT style = 0;
    kyt::win::WNDPROC lpfnWndProc = nullptr;
    int cbClsExtra = 0;
    int cbWndExtra = 0;
    kyt::win::HINSTANCE hInstance = nullptr;
    kyt::win::HICON hIcon = nullptr;
    kyt::win::HCURSOR hCursor = nullptr;
    kyt::win::HBRUSH hbrBackground = nullptr;
    const char* lpszMenuName = nullptr;
    const char* lpszClassName = nullptr;
    kyt::win::HICON hIconSm = nullptr;
};

// ---- UTF-8 wrappers ----
// Class name and title may be null; null when a conversion or the creation fails.
kyt::win::HWND CreateWindowExX(kyt::win::DWORD exStyle, const char* className, const char* windowName,
                               kyt::win::DWORD style, int x, int y, int width, int height, kyt::win::HWND parent,
                               kyt::win::HMENU menu, kyt::win::HINSTANCE instance, void* param);
// The class atom, 0 on failure.
kyt::win::ATOM RegisterClassExX(const WNDCLASSEXX* wc);
// The text as UTF-8 in buffer (capacity bytes; at most capacity UTF-16 units
// read); answers the UTF-16 length, 0 for empty text or failure. The buffer
// is emptied first.
int GetWindowTextX(kyt::win::HWND hwnd, char* buffer, int capacity);
// The text length in UTF-16 units.
int GetWindowTextLengthX(kyt::win::HWND hwnd);
// Null clears the text (1); else SetWindowTextW's result, 0 when the conversion fails.
kyt::win::BOOL SetWindowTextX(kyt::win::HWND hwnd, const char* text);
// A new UTF-8 copy (free()) of the clipboard's text, or null.
char* GetClipboardTextX();
// The clipboard text's length in UTF-16 units, 0 when there is none.
size_t KytUiUtilities_GetClipboardTextLength();
// True when the text was placed on the clipboard.
bool SetClipboardTextX(const char* text);

// A menu item record with the layout of MENUITEMINFOW whose text is UTF-8.
struct MENUITEMINFOX {
    kyt::win::UINT cbSize = sizeof(MENUITEMINFOX);
    kyt::win::UINT fMask = 0;
    kyt::win::UINT fType = 0;
    kyt::win::UINT fState = 0;
    kyt::win::UINT wID = 0;
    kyt::win::HMENU hSubMenu = nullptr;
    kyt::win::HBITMAP hbmpChecked = nullptr;
    kyt::win::HBITMAP hbmpUnchecked = nullptr;
    uintptr_t dwItemData = 0;
    const char* dwTypeData = nullptr;
    kyt::win::UINT cch = 0;
    kyt::win::HBITMAP hbmpItem = nullptr;
};
static_assert(sizeof(MENUITEMINFOX) == sizeof(kyt::win::MENUITEMINFOW), "the layout of MENUITEMINFOW");
// For a string item (type 0) the text is converted and the count set from
// it; a failed conversion answers 0 without calling Win32. Failures of the
// Win32 call are logged.
kyt::win::BOOL InsertMenuItemX(kyt::win::HMENU menu, kyt::win::UINT item, kyt::win::BOOL byPosition,
                               const MENUITEMINFOX* info);
kyt::win::BOOL SetMenuItemInfoX(kyt::win::HMENU menu, kyt::win::UINT item, kyt::win::BOOL byPosition,
                                const MENUITEMINFOX* info);

// ---- GDI and shell conveniences ----
// A new screen-compatible bitmap with the icon drawn at (0, 0) at that size.
kyt::win::HBITMAP KytUiUtilities_IconToBitmap(kyt::win::HICON icon, int width, int height);
// 0 on failure.
int KytUiUtilities_GetBitmapWidth(kyt::win::HBITMAP bitmap);
int KytUiUtilities_GetBitmapHeight(kyt::win::HBITMAP bitmap);
// A copy at width and height times the factor (truncated).
kyt::win::HBITMAP KytUiUtilities_ScaleBitmap(kyt::win::HBITMAP bitmap, float factor);
// The solid brush's colour; 0 on failure.
COLORREF KytUiUtilities_GetBrushColor(kyt::win::HBRUSH brush);
int KytUiUtilities_RectWidth(const kyt::win::RECT* rect);
int KytUiUtilities_RectHeight(const kyt::win::RECT* rect);
// "#RRGGBB" (exactly 7 characters) to red + green * 256 + blue * 65536; 0 otherwise.
COLORREF KytUiUtilities_ParseColor(const char* text);
// The shell icon of the name's type (the file is not touched), 32 or 16
// pixels; null on failure; the caller destroys it.
kyt::win::HICON KytUiUtilities_GetFileIcon(const char* fileName, bool large);
// The stock icon; null on failure.
kyt::win::HICON KytUiUtilities_GetStockIcon(int stockIconId, bool large);
// Opens the folder holding the path in the file manager: 1, -1 on any failure.
int KytUiUtilities_OpenFolderAndSelect(const char* path);
// Shows the cursor now, makes it the window's class cursor, moves the mouse
// to where it is so that it applies; answers the previous class cursor.
kyt::win::HCURSOR KytUiUtilities_SetClassCursor(kyt::win::HWND hwnd, kyt::win::HCURSOR cursor);

// ---- Text conversion ----
// New UTF-16 (NUL-terminated, free()) from UTF-8; null for null or invalid
// input; *length (optional) gets the units without the terminator.
kyt::win::WCHAR* KytUiUtilities_Utf8ToUtf16(const char* text, size_t* length);
// New UTF-8 (free()) from count UTF-16 units (-1: up to the terminator);
// null for invalid input (an unpaired surrogate).
char* KytUiUtilities_Utf16ToUtf8(const kyt::win::WCHAR* text, int count);
