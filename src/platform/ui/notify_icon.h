// The notification area of the window-system seam, shaped like shell32's Shell_NotifyIconW (kyt::win), over Qt's
// QSystemTrayIcon. An icon is known by its owner window and id; what happens to it (a right click, a double click,
// a click on its balloon) is posted to the owner as the icon's current callback message, as Windows does:
// with NOTIFYICON_VERSION_4 wParam holds the cursor's screen position (x low, y high) and lParam the event in its
// low word and the icon id in its high word; before version 4 wParam is the id and lParam the event.
//
// The tray host decides whether an icon can be shown: where the desktop has no notification area (Xvfb, a desktop
// without a tray), NIM_ADD fails and nothing is posted. Qt tells of right clicks, double clicks and balloon clicks
// only: NIN_POPUPOPEN and NIN_POPUPCLOSE never come, and the rich tooltip that Windows shows from the owner's
// tracking tooltip window is set on the icon directly (Shell_NotifyIconSetToolTip). UI thread only.
#pragma once

#include "platform/ui/gdi.h"

#include <string>
#include <vector>

namespace kyt::win {

constexpr DWORD NIM_ADD = 0;
constexpr DWORD NIM_MODIFY = 1;
constexpr DWORD NIM_DELETE = 2;
constexpr DWORD NIM_SETFOCUS = 3;
constexpr DWORD NIM_SETVERSION = 4;

constexpr UINT NIF_MESSAGE = 0x01;
constexpr UINT NIF_ICON = 0x02;
constexpr UINT NIF_TIP = 0x04;
constexpr UINT NIF_STATE = 0x08;
constexpr UINT NIF_INFO = 0x10;
constexpr UINT NIF_GUID = 0x20;
constexpr UINT NIF_SHOWTIP = 0x80;

constexpr DWORD NIIF_NONE = 0;
constexpr DWORD NIIF_INFO = 1;
constexpr DWORD NIIF_WARNING = 2;
constexpr DWORD NIIF_ERROR = 3;
constexpr DWORD NIIF_USER = 4;

constexpr UINT NOTIFYICON_VERSION = 3;
constexpr UINT NOTIFYICON_VERSION_4 = 4;

// The events of version 4 beside WM_CONTEXTMENU and the mouse messages.
constexpr UINT NIN_SELECT = WM_USER + 0;
constexpr UINT NIN_BALLOONSHOW = WM_USER + 2;
constexpr UINT NIN_BALLOONHIDE = WM_USER + 3;
constexpr UINT NIN_BALLOONTIMEOUT = WM_USER + 4;
constexpr UINT NIN_BALLOONUSERCLICK = WM_USER + 5; // 1029
constexpr UINT NIN_POPUPOPEN = WM_USER + 6;        // 1030
constexpr UINT NIN_POPUPCLOSE = WM_USER + 7;       // 1031

struct NOTIFYICON_GUID {
    uint32_t Data1 = 0;
    uint16_t Data2 = 0;
    uint16_t Data3 = 0;
    uint8_t Data4[8] = {};
};

// 976 bytes, as on 64-bit Windows.
struct NOTIFYICONDATAW {
    DWORD cbSize = sizeof(NOTIFYICONDATAW);
    HWND hWnd = nullptr;
    UINT uID = 0;
    UINT uFlags = 0;
    UINT uCallbackMessage = 0;
    HICON hIcon = nullptr;
    WCHAR szTip[128] = {};
    DWORD dwState = 0;
    DWORD dwStateMask = 0;
    WCHAR szInfo[256] = {};
    UINT uVersion = 0; // uTimeout before Vista: the same field
    WCHAR szInfoTitle[64] = {};
    DWORD dwInfoFlags = 0;
    NOTIFYICON_GUID guidItem;
    HICON hBalloonIcon = nullptr;
};
static_assert(sizeof(NOTIFYICONDATAW) == 976, "the Windows layout");

struct NOTIFYICONIDENTIFIER {
    DWORD cbSize = sizeof(NOTIFYICONIDENTIFIER);
    HWND hWnd = nullptr;
    UINT uID = 0;
    NOTIFYICON_GUID guidItem;
};

// NIM_ADD: a new icon of (hWnd, uID) with the fields uFlags names (NIF_MESSAGE, NIF_ICON, NIF_TIP); FALSE when an
// icon of that pair exists, hWnd is not a live window or the desktop has no notification area.
// NIM_MODIFY: the named fields change; NIF_INFO shows a balloon (szInfoTitle, szInfo, dwInfoFlags).
// NIM_DELETE: the icon goes (also after its owner was destroyed). NIM_SETVERSION: uVersion (3 or 4).
// FALSE for an unknown icon, a null record or off the UI thread; the texts are read up to their terminator within
// their fields.
BOOL Shell_NotifyIconW(DWORD message, const NOTIFYICONDATAW* data);
// The icon's place on the screen: S_OK with it when the tray host tells, E_FAIL otherwise (and for an unknown icon).
HRESULT Shell_NotifyIconGetRect(const NOTIFYICONIDENTIFIER* identifier, RECT* rect);
// The text the tray host shows over the icon: any length, lines split by CR LF; empty (or null) shows the icon's
// tip (szTip) again. FALSE for an unknown icon.
BOOL Shell_NotifyIconSetToolTip(HWND hwnd, UINT id, const WCHAR* text);

namespace test {

// Which notification area there is: the desktop's own (the default), one that the tests pretend (icons are kept and
// their events injected below; nothing is drawn), or none at all whatever the desktop has.
enum class TrayHost { System, Present, Absent };
void SetTrayHost(TrayHost host);

struct TrayBalloon {
    std::u16string title;
    std::u16string text;
    DWORD flags = 0;
};
struct TrayIconState {
    UINT callbackMessage = 0;
    UINT version = 0;
    HICON icon = nullptr;
    std::u16string tip;
    std::u16string toolTip;
    std::vector<TrayBalloon> balloons; // every balloon shown, oldest first
};
// The icon of (owner, id) as the tray host has it; false when there is none.
bool GetTrayIcon(HWND owner, UINT id, TrayIconState* state);

// What a person does to an icon, posted to its owner as the tray host would: a right click (WM_CONTEXTMENU), a
// double click (WM_LBUTTONDBLCLK), a click on its balloon (NIN_BALLOONUSERCLICK), a single click (NIN_SELECT).
enum class TrayEvent { ContextMenu, DoubleClick, BalloonClick, Select };
// False when there is no such icon or the post fails.
bool SendTrayEvent(HWND owner, UINT id, TrayEvent event);

} // namespace test

} // namespace kyt::win
