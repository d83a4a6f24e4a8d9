// Win-event hooks and layered windows of the window-system seam, shaped like
// user32 (kyt::win).
//
// SetWinEventHook registers a procedure for a range of events; the seam
// raises three of them, for windows of this process, on the UI thread as
// they happen (all windows live there, so a hook is always "in context"):
//  - EVENT_OBJECT_LOCATIONCHANGE (OBJID_WINDOW) after a window moved or
//    changed size (WM_WINDOWPOSCHANGED without both SWP_NOMOVE and
//    SWP_NOSIZE);
//  - EVENT_SYSTEM_SCROLLINGEND (OBJID_VSCROLL or OBJID_HSCROLL) when the user
//    lets go of a window's scroll bar;
//  - EVENT_OBJECT_DESTROY (OBJID_WINDOW) when DestroyWindow starts on a window
//    (before its WM_DESTROY), also for the owned windows it takes along.
// A procedure runs inside the change it reports: it should note or post, not
// destroy windows. WINEVENT_SKIPOWNTHREAD skips the events raised on the
// thread that set the hook, which, with one UI thread, are all of them.
// Process and thread ids of 0 mean any; another process's id gets no event.
// A procedure unhooked while an event is delivered is not called after that.
//
// A layered window (WS_EX_LAYERED) that is a popup with an owner is drawn as
// a pane inside its owner's top-level window: it lies above the owner's
// client area and its controls, never takes the mouse or the focus, shows
// only what it paints (the parts it leaves alone show the owner through: the
// colour key of SetLayeredWindowAttributes, whatever its value) and paints at
// the alpha it was given (255 until SetLayeredWindowAttributes). Its rectangle
// stays in screen coordinates, as any top-level window's. No compositor is
// needed. UI thread only, except where said.
#pragma once

#include "platform/ui/gdi.h"
#include "platform/ui/window.h"

namespace kyt::win {

struct HWINEVENTHOOK__;
using HWINEVENTHOOK = HWINEVENTHOOK__*;

using WINEVENTPROC = void (*)(HWINEVENTHOOK hook, DWORD event, HWND hwnd, LONG idObject, LONG idChild,
                              DWORD idEventThread, DWORD dwmsEventTime);

constexpr DWORD EVENT_MIN = 0x00000001;
constexpr DWORD EVENT_MAX = 0x7FFFFFFF;
constexpr DWORD EVENT_SYSTEM_SOUND = 0x0001;
constexpr DWORD EVENT_SYSTEM_SCROLLINGEND = 0x0013;
constexpr DWORD EVENT_OBJECT_DESTROY = 0x8001;
constexpr DWORD EVENT_OBJECT_LOCATIONCHANGE = 0x800B;

constexpr DWORD WINEVENT_OUTOFCONTEXT = 0x0000;
constexpr DWORD WINEVENT_SKIPOWNTHREAD = 0x0001;
constexpr DWORD WINEVENT_SKIPOWNPROCESS = 0x0002;
constexpr DWORD WINEVENT_INCONTEXT = 0x0004;

constexpr LONG OBJID_WINDOW = 0;
constexpr LONG OBJID_HSCROLL = -6;
constexpr LONG OBJID_VSCROLL = -5;
constexpr LONG OBJID_CURSOR = -9;
constexpr LONG CHILDID_SELF = 0;

// Null when the range is empty, the procedure null or not on the UI thread.
HWINEVENTHOOK SetWinEventHook(DWORD eventMin, DWORD eventMax, HINSTANCE module, WINEVENTPROC proc, DWORD idProcess,
                              DWORD idThread, DWORD flags);
BOOL UnhookWinEvent(HWINEVENTHOOK hook);
// The process id that SetWinEventHook compares with; any thread.
DWORD GetCurrentProcessId();

constexpr BYTE LWA_COLORKEY = 0x01;
constexpr BYTE LWA_ALPHA = 0x02;
// FALSE for a window without WS_EX_LAYERED.
BOOL SetLayeredWindowAttributes(HWND hwnd, COLORREF key, BYTE alpha, DWORD flags);

} // namespace kyt::win
