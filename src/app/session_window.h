// The session window: the viewer's window for one outgoing connection. It shows the remote desktop that arrives as
// graphics updates of a KytSharee, scaled for the local DPI and the user's zoom, with scroll bars, a status bar, the
// remote cursor, full screen on the window's monitor and the close and disconnect rules. Input, the command table,
// the menus and the full-screen toolbar plug in through the window's hooks (session_window_internal.h).
//
// Threads: the window lives on the UI thread. The session's receive thread decodes each graphics update into the
// session's viewer frame, whose listener draws the changed area into the window's bitmaps under the window's lock
// and only collects damage (posted to the UI thread once); a remote cursor
// is built into pixels there and applied on the UI thread; the other callbacks only post.
#pragma once

#include "core/status.h"
#include "platform/ui/gdi.h"
#include "platform/ui/win_types.h"

#include <cstdint>

struct KytSessionWindow;
struct KytSharee;
struct KytMainWindow;
struct KytInput;
struct KytMouseCursorDef;
struct KytProtoUpdateMsg;
struct KytViewerSurface;
struct KytViewerRect;

// Private messages of the window.
constexpr kyt::win::UINT KYT_SESSION_MSG_ZOOM_TO_FIT = 38769;   // WM_APP + 6001: re-fit the auto-zoom
constexpr kyt::win::UINT KYT_SESSION_MSG_ACCESS_KIND = 38770;   // WM_APP + 6002: an access-control kind changed
constexpr kyt::win::UINT KYT_SESSION_MSG_ACCESS_FAILED = 38771; // WM_APP + 6003: an access-control request failed

// The window class.
constexpr const char* KYT_SESSION_WINDOW_CLASS = "KytSessionWindow";
// The status the window closes a session with when the user confirms the disconnect.
constexpr KytStatus KYT_SESSION_CLOSE_STATUS = 0x10001;

// ---- Called by the main window, in this order ----

// The record: lock, DPI table, zoom 100, the windowed view current and previous, then the hooks' "New" (keyboard
// object and keyboard hook). Null on failure.
KytSessionWindow* KytSessionWindow_New();
// Remembers the main window and adds the window to its session list (through the session-list function).
void KytSessionWindow_SetMainWindow(KytSessionWindow* window, KytMainWindow* mainWindow);
// Registers the session callbacks and takes the session's objects. 1, or -1 for a null argument.
int KytSessionWindow_AttachSession(KytSessionWindow* window, KytSharee* sharee);
// Creates the native window. 1, or -1 when the class cannot be registered or the window not created.
int KytSessionWindow_Create(KytSessionWindow* window);

// ---- Other operations ----

// KytSharee_Close with the status, KytSharee_Stop, KytSharee_Free; the window forgets the session. 1.
int KytSessionWindow_CloseSession(KytSessionWindow* window, KytStatus status);
// Removes the window from the main window's list and frees everything it owns, the session included.
void KytSessionWindow_Free(KytSessionWindow* window);
// The context popup menu (null until the command hooks built it).
kyt::win::HMENU KytSessionWindow_GetContextMenu(KytSessionWindow* window);

// Decodes one update into the window's frame (the session's once attached), whose listener then draws it. Always 1.
int KytSessionWindow_OnGraphicsUpdate(KytSessionWindow* window, const KytProtoUpdateMsg* update);
// The frame's listener (decoding thread, the frame's lock held): draws the changed rectangle of the surface into the
// frame bitmap and the zoom bitmap, rescaling only that area, and collects its damage.
void KytSessionWindow_DrawChange(KytSessionWindow* window, const KytViewerSurface* surface,
                                 const KytViewerRect* changed);
// Paints the paint context's area: background outside the view, the frame (or zoomed frame) inside, the overlay.
void KytSessionWindow_Paint(KytSessionWindow* window, kyt::win::HDC hdc, const kyt::win::RECT* area);
// New remote surface size: the frame's surface, the codec size and the frame bitmap remade. 1, or -1 for a size out of bounds
// (nothing changes).
int KytSessionWindow_SetSurfaceSize(KytSessionWindow* window, uint32_t width, uint32_t height);
// A negative percent re-applies the current zoom. 1 when applied, 0 when unchanged.
int KytSessionWindow_SetZoom(KytSessionWindow* window, int32_t percent);
// While auto-zoom is on: the zoom that fits the client area. 1, or 0 with auto-zoom off.
int KytSessionWindow_ZoomToFit(KytSessionWindow* window);
void KytSessionWindow_UpdateScrollBars(KytSessionWindow* window);
void KytSessionWindow_MeasureBorders(KytSessionWindow* window);
void KytSessionWindow_UpdateMonitorArea(KytSessionWindow* window);
void KytSessionWindow_ToggleFullscreen(KytSessionWindow* window);
// Receive thread: builds the remote cursor's pixels; the cursor is applied on the UI thread. 1, or -1 when the
// definition cannot be turned into a cursor.
int KytSessionWindow_OnMouseCursor(KytSessionWindow* window, KytInput* input, const KytMouseCursorDef* cursor);
// (Re)creates the status bar. 1, or -1 when it could not be made or filled (the window works without it).
int KytSessionWindow_CreateStatusBar(KytSessionWindow* window);
void KytSessionWindow_UpdateTitle(KytSessionWindow* window);

// ---- Application wiring ----

// The message box of the window's questions and notices: answers the pressed button (IDOK, IDCANCEL) or -1 when the
// box was closed another way. The default is the toolkit's message window (KytMessageWindow_Show); tests put their
// own in (null restores the default).
using KytSessionWindowQuestionFn = int (*)(void* context, kyt::win::HWND owner, const char* text, const char* caption,
                                           kyt::win::UINT type);
void KytSessionWindow_SetQuestionFn(KytSessionWindowQuestionFn fn, void* context);
// How the window joins and leaves the main window's list of open session windows (set by the main window).
using KytSessionListFn = void (*)(KytMainWindow* mainWindow, KytSessionWindow* window, bool add);
void KytSessionWindow_SetSessionListFn(KytSessionListFn fn);

// The native window (null before Create and after destruction).
kyt::win::HWND KytSessionWindow_GetHwnd(KytSessionWindow* window);
// The session (null after CloseSession).
KytSharee* KytSessionWindow_GetSharee(KytSessionWindow* window);
