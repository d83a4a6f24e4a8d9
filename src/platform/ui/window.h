// Windows, classes and messages of the window-system seam, shaped like user32.
//
// Timing follows Windows, not Qt: CreateWindowExW sends WM_NCCREATE, WM_CREATE,
// WM_SIZE and WM_MOVE before it returns; SetWindowPos and ShowWindow send
// WM_WINDOWPOSCHANGING / WM_WINDOWPOSCHANGED (whose default processing sends
// WM_SIZE and WM_MOVE) before they return; Qt's later duplicates are dropped.
// Every function runs on the UI thread (the thread of the QApplication) unless
// it says "any thread". A handle is checked on every call: a destroyed
// window's handle fails everywhere (GetLastError() is then
// ERROR_INVALID_WINDOW_HANDLE).
#pragma once

#include "platform/ui/win_types.h"

namespace kyt::win {

// The last error of the calling thread.
DWORD GetLastError();
void SetLastError(DWORD error);

// ---- Classes ----
// Registers a class by name (case-insensitive); the atom, or 0 with
// ERROR_CLASS_ALREADY_EXISTS when the name is taken, ERROR_INVALID_PARAMETER
// for a record without size, name or procedure. Any thread.
ATOM RegisterClassExW(const WNDCLASSEXW* wc);
// 0 with ERROR_CLASS_HAS_WINDOWS while windows of the class exist.
BOOL UnregisterClassW(const WCHAR* className, HINSTANCE instance);
// Copies the registered record (its class name points into the registry).
BOOL GetClassInfoExW(HINSTANCE instance, const WCHAR* className, WNDCLASSEXW* out);
ATOM GetClassAtom(HWND hwnd);
// The class cursor (GCLP_HCURSOR).
HCURSOR GetClassCursor(HWND hwnd);
HCURSOR SetClassCursor(HWND hwnd, HCURSOR cursor);

// ---- Creation and destruction ----
// A window of a registered class. parent HWND_MESSAGE makes a message-only
// window (no widget, never shown); a WS_CHILD window needs a parent; for a
// top-level window parent is the owner, which becomes the Qt transient parent
// (never a QObject parent). menu is the child id for WS_CHILD windows.
// Null when the class is unknown, the parent is stale, WM_NCCREATE answers 0
// or WM_CREATE answers -1 (the window is then destroyed again).
HWND CreateWindowExW(DWORD exStyle, const WCHAR* className, const WCHAR* windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void* param);
// Destroys owned windows first, then sends WM_DESTROY to the window and its
// children (parent first), then WM_NCDESTROY (children first); the handles
// become stale and the widgets are deleted once control returns to Qt.
BOOL DestroyWindow(HWND hwnd);
// Any thread.
BOOL IsWindow(HWND hwnd);

// ---- Window data ----
LONG_PTR GetWindowLongPtrW(HWND hwnd, int index);
// GWLP_WNDPROC replaces the procedure and answers the previous one (call it
// through CallWindowProcW); GWL_STYLE and GWL_EXSTYLE re-apply the window hints.
LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value);
// The parent of a child window, else the owner (as GetParent does).
HWND GetParent(HWND hwnd);
HWND GetWindowOwner(HWND hwnd);
BOOL IsChild(HWND parent, HWND hwnd);
int GetDlgCtrlID(HWND hwnd);
HWND GetDlgItem(HWND parent, int id);
BOOL SetWindowTextW(HWND hwnd, const WCHAR* text);
// Copies at most maxCount - 1 units and a terminator; the length copied.
int GetWindowTextW(HWND hwnd, WCHAR* buffer, int maxCount);
int GetWindowTextLengthW(HWND hwnd);

// ---- Procedures ----
LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// The default processing the toolkit relies on: WM_NCCREATE answers 1;
// WM_WINDOWPOSCHANGING of a top-level window asks WM_GETMINMAXINFO and keeps
// the new size within its tracking limits (also applied to the user's sizing);
// WM_CLOSE and SC_CLOSE destroy the window; WM_WINDOWPOSCHANGED sends WM_MOVE
// and WM_SIZE; WM_SETTEXT / WM_GETTEXT / WM_GETTEXTLENGTH keep the text;
// WM_SETREDRAW switches updates; WM_GETMINMAXINFO, WM_GETDLGCODE, WM_GETFONT
// answer 0; WM_RBUTTONUP sends WM_CONTEXTMENU (screen position); WM_MOUSEWHEEL,
// WM_MOUSEHWHEEL and WM_CONTEXTMENU of a child go to its parent;
// WM_CTLCOLOREDIT / WM_CTLCOLORLISTBOX answer the window colour's brush
// (edit.h, combobox.h), WM_CTLCOLORSTATIC of an edit the button face's;
// everything else answers 0.
LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// A subclass chain in front of the window procedure, keyed by (proc, id):
// the newest runs first and DefSubclassProc calls the next. Setting a known
// key again replaces its reference data.
BOOL SetWindowSubclass(HWND hwnd, SUBCLASSPROC proc, UINT_PTR id, UINT_PTR refData);
BOOL RemoveWindowSubclass(HWND hwnd, SUBCLASSPROC proc, UINT_PTR id);
LRESULT DefSubclassProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// ---- Messages ----
// On the window's UI thread, a direct call of its procedure chain. From any
// other thread, a blocking marshal: the UI thread answers it from its loop or
// from a wait that serves marshalled calls; 0 when the window is gone.
LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Any thread. Queues the message at the end of the UI thread's one FIFO queue;
// FALSE (the poster keeps its data) when the window is gone. A message whose
// window dies while queued is dropped.
BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Any thread: WM_QUIT for the UI thread's loop stack; it ends the innermost
// running loop only and is consumed there.
void PostQuitMessage(int exitCode);
// Any thread. Numbers from 0xC000; one name (case-insensitive) one number;
// 0 once 0xFFFF is handed out.
UINT RegisterWindowMessageW(const WCHAR* name);

// ---- Loops ----
// Runs a message loop on the UI thread until a WM_QUIT reaches it; answers the
// quit's exit code. Loops nest: the innermost running loop takes the quit.
int RunMessageLoop();
// Runs a dialog loop for hwnd. With modal set the owner is disabled while it
// runs and enabled again when it ends. It ends on EndDialog (the stored
// result), on a posted WM_CLOSE to the dialog or one of its children (-1, the
// close is consumed), on WM_QUIT (-1, consumed), when the dialog is destroyed
// (-1) or when the scope it runs for is cancelled (-1). Without the keep flag
// the window is destroyed afterwards; with it the flags are cleared and the
// loop may run again. -1 at once when hwnd is stale or already in a loop.
int RunDialog(HWND hwnd, bool modal);
// Any thread (posted from other threads). Ends a running dialog loop with the
// result; extraFlags DIALOG_KEEP_WINDOW keeps the window. FALSE when hwnd is
// not in a dialog loop or already ended.
BOOL EndDialog(HWND hwnd, int result, int extraFlags = 0);
// Depth of the UI thread's loop stack (0 outside every loop).
int GetLoopDepth();

// ---- Timers ----
// {hwnd, id} names one timer: the same id replaces it. The period is clamped
// to 10 .. 0x7FFFFFFF ms. WM_TIMER carries the id in wParam. Answers id, 0 on
// a stale handle or a null window.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, void* timerProc = nullptr);
BOOL KillTimer(HWND hwnd, UINT_PTR id);

// ---- Position, size and state ----
// Sends WM_WINDOWPOSCHANGING (its WINDOWPOS may be changed) and
// WM_WINDOWPOSCHANGED before returning; SWP_SHOWWINDOW / SWP_HIDEWINDOW send
// WM_SHOWWINDOW first. Child coordinates are relative to the parent's client
// area, top-level ones are screen coordinates.
// A size change of a top-level window that SetWindowPos did not make (the
// user or the window manager resized it) sends WM_ENTERSIZEMOVE before the
// first of a run of such resizes, WM_SIZING with the new window rectangle
// (the procedure may change it; the changed one is applied), then
// WM_WINDOWPOSCHANGED; WM_EXITSIZEMOVE follows 250 ms after the last one.
BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
BOOL MoveWindow(HWND hwnd, int x, int y, int cx, int cy, BOOL repaint);
// Answers whether the window was visible before. SW_SHOW* of a hidden window
// sends WM_SHOWWINDOW and a WM_WINDOWPOSCHANGED with SWP_SHOWWINDOW; SW_HIDE
// the same with SWP_HIDEWINDOW; minimise, maximise and restore send WM_SIZE
// with their codes.
BOOL ShowWindow(HWND hwnd, int cmd);
// Any thread: ShowWindow later, from the UI thread's queue.
BOOL ShowWindowAsync(HWND hwnd, int cmd);
BOOL IsWindowVisible(HWND hwnd);
// Not in user32: tells the seam that the window's WM_PAINT covers every pixel of its update region, so Qt does not
// clear the region before WM_PAINT (a full-window image view would otherwise be written twice per paint).
BOOL SetOpaquePaint(HWND hwnd, BOOL opaque);
BOOL IsZoomed(HWND hwnd);
BOOL IsIconic(HWND hwnd);
// Sends WM_ENABLE when the state changes; answers whether it was disabled.
BOOL EnableWindow(HWND hwnd, BOOL enable);
BOOL IsWindowEnabled(HWND hwnd);
BOOL GetClientRect(HWND hwnd, RECT* rect);
// A top-level window's rectangle is its outer frame, as Win32's includes the
// non-client area: the window manager's decorations (title bar, borders; read
// from Qt's frame margins, _NET_FRAME_EXTENTS), our menu bar and frame scroll
// bars, then the client area. SetWindowPos, MoveWindow and CreateWindowExW
// take that rectangle, so a window placed on the work area (GetMonitorInfoW's
// rcWork) has its title bar on the screen. Until the window manager has framed
// a window, a captioned one is assumed to get the frame the last one got; when
// it differs, the window keeps its client size and centre, stays inside the
// work area it was inside, and hears WM_WINDOWPOSCHANGED (WM_MOVE, WM_SIZE).
// Without a window manager, for a frameless window (no WS_CAPTION) and in full
// screen the frame is the widget itself.
BOOL GetWindowRect(HWND hwnd, RECT* rect);
BOOL ClientToScreen(HWND hwnd, POINT* point);
BOOL ScreenToClient(HWND hwnd, POINT* point);
HWND GetFocus();
HWND SetFocus(HWND hwnd);
HWND GetActiveWindow();
BOOL SetForegroundWindow(HWND hwnd);

} // namespace kyt::win
