// The common controls of the window-system seam, shaped like comctl32
// (kyt::win): class registration, the notification header, custom draw,
// mouse capture and image lists. The controls themselves have their own
// headers (progress.h, listview.h, treeview.h, trackbar.h).
//
// A control is a window of its class whose widget hosts a Qt widget; input
// reaching that Qt widget goes through the window's subclass chain first (as
// WM_KEYDOWN / WM_KEYUP and the mouse button messages), and Qt's own handling
// is the class procedure's default processing: a subclass that does not pass
// a message on swallows it. The controls tell their parent what happens with
// WM_NOTIFY, sent before the call that caused it returns. UI thread only.
#pragma once

#include "platform/ui/gdi.h"
#include "platform/ui/window.h"

namespace kyt::win {

// ---- Registration ----
constexpr DWORD ICC_LISTVIEW_CLASSES = 0x00000001;
constexpr DWORD ICC_TREEVIEW_CLASSES = 0x00000002;
constexpr DWORD ICC_BAR_CLASSES = 0x00000004;
constexpr DWORD ICC_PROGRESS_CLASS = 0x00000020;
constexpr DWORD ICC_WIN95_CLASSES = 0x000000FF;

struct INITCOMMONCONTROLSEX {
    DWORD dwSize = sizeof(INITCOMMONCONTROLSEX);
    DWORD dwICC = 0;
};

// Registers the classes of the groups asked for that are not registered yet:
// "SysListView32", "SysTreeView32", "msctls_trackbar32", "msctls_progress32".
// FALSE for a record of the wrong size.
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* icc);

// ---- Notifications ----
struct NMHDR {
    HWND hwndFrom = nullptr;
    UINT_PTR idFrom = 0;
    UINT code = 0;
};

constexpr UINT NM_FIRST = 0u;
constexpr UINT NM_CLICK = NM_FIRST - 2;
constexpr UINT NM_DBLCLK = NM_FIRST - 3;
constexpr UINT NM_RETURN = NM_FIRST - 4;
constexpr UINT NM_RCLICK = NM_FIRST - 5;
constexpr UINT NM_CUSTOMDRAW = NM_FIRST - 12;

// ---- Custom draw ----
constexpr DWORD CDDS_PREPAINT = 0x00000001;
constexpr DWORD CDDS_POSTPAINT = 0x00000002;
constexpr DWORD CDDS_ITEM = 0x00010000;
constexpr DWORD CDDS_ITEMPREPAINT = CDDS_ITEM | CDDS_PREPAINT;
constexpr DWORD CDDS_ITEMPOSTPAINT = CDDS_ITEM | CDDS_POSTPAINT;
constexpr LRESULT CDRF_DODEFAULT = 0x00000000;
constexpr LRESULT CDRF_SKIPDEFAULT = 0x00000004;
constexpr LRESULT CDRF_NOTIFYITEMDRAW = 0x00000020;
constexpr UINT CDIS_SELECTED = 0x0001;
constexpr UINT CDIS_DISABLED = 0x0004;
constexpr UINT CDIS_FOCUS = 0x0010;
constexpr UINT CDIS_HOT = 0x0040;

struct NMCUSTOMDRAW {
    NMHDR hdr;
    DWORD dwDrawStage = 0;
    HDC hdc = nullptr;
    RECT rc;
    uintptr_t dwItemSpec = 0;
    UINT uItemState = 0;
    LPARAM lItemlParam = 0;
};

// ---- Keyboard cues ----
constexpr UINT WM_CHANGEUISTATE = 0x0127;
constexpr UINT WM_UPDATEUISTATE = 0x0128;
constexpr UINT WM_QUERYUISTATE = 0x0129;
constexpr WORD UIS_SET = 1;
constexpr WORD UIS_CLEAR = 2;
constexpr WORD UISF_HIDEFOCUS = 0x1;
// WM_PRINTCLIENT: wParam the device context to draw the client area on.
constexpr UINT WM_PRINTCLIENT = 0x0318;
constexpr LPARAM PRF_CLIENT = 0x00000004;

// ---- Mouse capture ----
// While a window holds the capture, the mouse moves and button messages of
// the pressed mouse go to it (in its client coordinates), wherever the
// pointer is; ReleaseCapture ends it and sends WM_CAPTURECHANGED to the
// window that had it. Answers the window that had the capture before.
HWND SetCapture(HWND hwnd);
BOOL ReleaseCapture();
HWND GetCapture();

// ---- Image lists ----
struct IMAGELIST__;
using HIMAGELIST = IMAGELIST__*;

constexpr UINT ILC_MASK = 0x00000001;
constexpr UINT ILC_COLOR32 = 0x00000020;

struct IMAGEINFO {
    HBITMAP hbmImage = nullptr;
    HBITMAP hbmMask = nullptr;
    int Unused1 = 0;
    int Unused2 = 0;
    RECT rcImage;
};

// A list of cx x cy images. Handles are checked on every call; a destroyed
// list's handle fails everywhere.
HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int initial, int grow);
BOOL ImageList_Destroy(HIMAGELIST list);
// Answers the index of the new image (the bitmap is copied, scaled to the
// list's size), -1 on failure.
int ImageList_Add(HIMAGELIST list, HBITMAP image, HBITMAP mask);
// index -1 appends; answers the index, -1 on failure.
int ImageList_ReplaceIcon(HIMAGELIST list, int index, HICON icon);
inline int ImageList_AddIcon(HIMAGELIST list, HICON icon)
{
    return ImageList_ReplaceIcon(list, -1, icon);
}
// 0 for a stale handle.
int ImageList_GetImageCount(HIMAGELIST list);
BOOL ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy);
// The image's rectangle in the list's strip (hbmImage is the strip).
BOOL ImageList_GetImageInfo(HIMAGELIST list, int index, IMAGEINFO* info);

// Dragging an image: BeginDrag picks the image and its hot spot, DragEnter
// shows it at a position relative to the window (the desktop: screen
// coordinates), DragMove moves it, DragLeave hides it and EndDrag ends the
// drag. The image is a borderless top-level window.
BOOL ImageList_BeginDrag(HIMAGELIST list, int index, int hotX, int hotY);
BOOL ImageList_DragEnter(HWND lock, int x, int y);
BOOL ImageList_DragMove(int x, int y);
BOOL ImageList_DragLeave(HWND lock);
void ImageList_EndDrag();
// The desktop window: the parent of top-level windows in screen coordinates.
HWND GetDesktopWindow();

} // namespace kyt::win

namespace kyt::win::test {
// Image lists alive now.
int ImageListCount();
// Whether a drag image is shown, and where (screen coordinates of its
// top-left corner).
bool DragImageShown(POINT* at);
} // namespace kyt::win::test
