/*
 * Runs the native window of a remote session: it creates and places the window, dispatches its
 * messages and ties it to the session's callbacks until both are torn down. Callbacks that need
 * window work mostly post a message, so the UI thread carries it out. Geometry flows from surface
 * size and DPI to a scaled size, then to the view size at the zoom, then to size limits, centring
 * and scroll bars. One view record per display mode holds that state, and current points at the
 * one in force. Where both locks are needed, the viewer frame's is taken before the window's.
 */
#include "app/session_window.h"

#include "app/exec_sessions_window.h"
#include "app/session_window_internal.h"
#include "app/session_window_parts.h"
#include "codec/codec.h"
#include "codec/image.h"
#include "core/input.h"
#include "core/mouse.h"
#include "core/proto_display.h"
#include "core/settings.h"
#include "core/surface.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"
#include "platform/ui/menu.h"
#include "platform/ui/monitor.h"
#include "platform/ui/shell.h"
#include "platform/ui/ui_thread.h"
#include "rtc/cert.h"
#include "session/access_control.h"
#include "session/shared.h"
#include "session/sharee.h"
#include "session/sharing.h"
#include "session/viewer_frame.h"
#include "shared/resource.h"
#include "ui/dpi.h"
#include "ui/message_window.h"
#include "utils/env.h"
#include "utils/i18n.h"
#include "utils/log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

using namespace kyt::win;
using namespace kyt_sw;

namespace {

constexpr const char* TAG = "KytSessionWindow";

// Private messages of this implementation beside the three of the window's contract (session_window_internal.h).
constexpr UINT MSG_DAMAGE = KYT_SESSION_MSG_DAMAGE;
constexpr UINT MSG_SURFACE = KYT_SESSION_MSG_SURFACE;
constexpr UINT MSG_CURSOR = KYT_SESSION_MSG_CURSOR;
constexpr UINT MSG_CURSOR_STATE = KYT_SESSION_MSG_CURSOR_STATE;

constexpr LPARAM HTCLIENT = 1;
constexpr UINT WM_SIZING_MSG = 0x0214;


// ---- process-wide wiring ----

std::mutex g_wiringLock;
// Copied into a window when it is made, so a later change does not reach windows that already
// exist.
KytSessionWindowHooks g_hooks{};
KytSessionWindowQuestionFn g_question = nullptr;
void* g_questionContext = nullptr;
KytSessionListFn g_listFn = nullptr;
std::atomic<ATOM> g_atom{0};



// The function and its context are read as a pair under the lock but called without it: a question
// can stay open for long, and a callback that set a new question function would otherwise deadlock
// on the mutex.
int Ask(HWND owner, const char* text, const char* caption, UINT type)
{
    KytSessionWindowQuestionFn fn;
    void* context;
    {
        std::lock_guard guard(g_wiringLock);
        fn = g_question;
        context = g_questionContext;
    }
    if (!fn)
        return KytMessageWindow_Show(owner, text, caption, type);
    return fn(context, owner, text, caption, type);
}

// Null until WM_CREATE has stored the record and again once teardown has cleared it; the window
// procedure then falls back to default handling.
KytSessionWindow* FromHwnd(HWND hwnd)
{
    return reinterpret_cast<KytSessionWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

// A top-down 32-bit section in its own memory context; false when it cannot be made.









} // namespace

// The published geometry lives beside the record: kept in a side table keyed by the window.
namespace {




// Depends on both the client size and the view size, so it has to run again after either changes.
// A view larger than the client area gets origin 0 and is moved by scrolling instead.
void Centre(KytSessionWindow* w)
{
    w->current->originX = KytSessionView_Origin(w->clientWidth, w->viewWidth);
    w->current->originY = KytSessionView_Origin(w->clientHeight, w->viewHeight);
    PublishGeometry(w);
}


// Chooses the full monitor when whole is set, as full screen needs, else the area without the
// taskbar. When no monitor information is available, the primary screen's size at 0, 0 stands in.
RECT WorkArea(HMONITOR monitor, bool whole)
{
    MONITORINFO info;
    if (monitor && GetMonitorInfoW(monitor, &info))
        return whole ? info.rcMonitor : info.rcWork;
    return RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

// ---- session callbacks (receive thread) ----

void OnFrameChangedCb(void* context, const KytViewerSurface* surface, const KytViewerRect* changed)
{
    KytSessionWindow_DrawChange(static_cast<KytSessionWindow*>(context), surface, changed);
}

// A refused size also skips the monitor menu, but the answer is still 1. Away from the UI thread,
// SetSurfaceSize resizes the buffers at once and posts the rest.
int OnSurfaceListReqCb(void* context, KytSurfaceManager*, const KytProtoSurfaceMsg* msg)
{
    auto* w = static_cast<KytSessionWindow*>(context);
    if (!w || !msg)
        return 1;
    if (KytSessionWindow_SetSurfaceSize(w, msg->width, msg->height) < 0)
        return 1;
    if (w->hooks.UpdateMonitorMenu)
        w->hooks.UpdateMonitorMenu(w);
    return 1;
}

int OnSurfaceListRspCb(void*, KytSurfaceManager*, const KytProtoSurfaceMsg*)
{
    return 1;
}

int OnActivatedCb(void*, KytSharee*)
{
    return 1;
}

// Posts only while Closing is 0, the state for which OnClose shows the status text before it
// destroys the window. OnClose asks the session for the status again and does not read it from the
// message.
void OnTerminatedCb(void* context, KytSharee* sharee)
{
    auto* w = static_cast<KytSessionWindow*>(context);
    if (w && KytSharee_Closing(sharee) == 0 && w->hwnd)
        PostMessageW(w->hwnd, WM_CLOSE, 0, static_cast<LPARAM>(KytSharee_GetStatus(sharee)));
}

void OnSharingSuspendCb(void* context, KytSharing*, const char*)
{
    auto* w = static_cast<KytSessionWindow*>(context);
    if (w && w->hwnd)
        InvalidateRect(w->hwnd, nullptr, FALSE);
}

// Both changes need the same full repaint, so resuming reuses the suspend handler.
void OnSharingResumeCb(void* context, KytSharing*)
{
    OnSharingSuspendCb(context, nullptr, nullptr);
}

void OnMousePositionCb(void*, KytInput*, uint8_t, uint16_t, uint16_t)
{
}

void OnMouseCursorCb(void* context, KytInput* input, const KytMouseCursorDef* cursor)
{
    KytSessionWindow_OnMouseCursor(static_cast<KytSessionWindow*>(context), input, cursor);
}

void OnMouseStateCb(void* context, KytInput*, uint8_t state)
{
    auto* w = static_cast<KytSessionWindow*>(context);
    if (w && w->hwnd)
        PostMessageW(w->hwnd, MSG_CURSOR_STATE, state, 0);
}

void OnAccessEnableCb(void* context, KytAccessControl*, uint16_t kind)
{
    auto* w = static_cast<KytSessionWindow*>(context);
    if (w && w->hwnd)
        PostMessageW(w->hwnd, KYT_SESSION_MSG_ACCESS_KIND, 0, kind);
}

// Kind goes in the low 16 bits and reason in the high 16, since one message parameter carries
// both: kind 2 with reason 3 travels as 0x00030002. OnAccessFailed splits it the same way.
void OnAccessFailureCb(void* context, KytAccessControl*, uint16_t kind, uint16_t reason)
{
    auto* w = static_cast<KytSessionWindow*>(context);
    if (w && w->hwnd)
        PostMessageW(w->hwnd, KYT_SESSION_MSG_ACCESS_FAILED, 0,
                     static_cast<LPARAM>(static_cast<uint32_t>(kind) | (static_cast<uint32_t>(reason) << 16)));
}

// Turning off clears function and context alike, so the session keeps no pointer to this window.
// That has to happen while frame, input and the other pointers are still the session's, so before
// KytSharee_Free and ForgetSession. Input, sharing and access control may be absent and are then
// skipped.
void RegisterSessionCallbacks(KytSessionWindow* w, bool on)
{
    void* ctx = on ? w : nullptr;
    KytSharee* s = w->sharee;
    KytViewerFrame_SetListener(w->frame, on ? OnFrameChangedCb : nullptr, ctx);
    KytSharee_RegisterCallback(s, "OnSurfaceListReq", on ? OnSurfaceListReqCb : nullptr, ctx);
    KytSharee_RegisterCallback(s, "OnSurfaceListRsp", on ? OnSurfaceListRspCb : nullptr, ctx);
    KytSharee_RegisterCallback(s, "Activated", on ? OnActivatedCb : nullptr, ctx);
    KytSharee_RegisterCallback(s, "Terminated", on ? OnTerminatedCb : nullptr, ctx);
    if (w->sharing) {
        KytSharing_RegisterCallback(w->sharing, "OnSuspend", on ? OnSharingSuspendCb : nullptr, ctx);
        KytSharing_RegisterCallback(w->sharing, "OnResume", on ? OnSharingResumeCb : nullptr, ctx);
    }
    if (w->input) {
        KytInput_RegisterCallback(w->input, "OnMousePosition", on ? OnMousePositionCb : nullptr, ctx);
        KytInput_RegisterCallback(w->input, "OnMouseCursor", on ? OnMouseCursorCb : nullptr, ctx);
        KytInput_RegisterCallback(w->input, "OnMouseState", on ? OnMouseStateCb : nullptr, ctx);
    }
    if (w->accessControl) {
        KytAccessControl_RegisterCallback(w->accessControl, "OnEnable", on ? OnAccessEnableCb : nullptr, ctx);
        KytAccessControl_RegisterCallback(w->accessControl, "OnFailure", on ? OnAccessFailureCb : nullptr, ctx);
    }
}

// The window's own frame (no session, or the session's frame went with it).
void OwnFrame(KytSessionWindow* w)
{
    // A frame borrowed from a session is not freed here; ForgetSession clears the flag first for
    // that reason.
    if (w->ownsFrame)
        KytViewerFrame_Free(w->frame);
    w->frame = KytViewerFrame_New(nullptr);
    w->ownsFrame = w->frame != nullptr;
    KytViewerFrame_SetListener(w->frame, OnFrameChangedCb, w);
}

// Called right after KytSharee_Free. The pointers cleared here were all obtained from the session
// or belong to its companion, so none may be used once it is gone. The window itself goes on with
// an empty frame of its own.
void ForgetSession(KytSessionWindow* w)
{
    w->ownsFrame = false; // the session's, freed with it
    OwnFrame(w);
    w->sharee = nullptr;
    w->codec = nullptr;
    w->input = nullptr;
    w->sharing = nullptr;
    w->accessControl = nullptr;
    w->surfaceManager = nullptr;
    w->execCompanion = nullptr;
    KytExecSessionsWindow_Detach(static_cast<KytExecSessionsWindow*>(w->execWindow));
}






// UI thread: the windowed window sized to show the surface (its size limit first allows that size).
void ResizeToSurface(KytSessionWindow* w)
{
    KytSessionView* v = w->current;
    if (!w->hwnd || v != &w->views[KYT_SESSION_VIEW_WINDOWED])
        return;
    int32_t sw, sh;
    {
        std::lock_guard guard(w->lock);
        sw = KytSessionWindow_ScaledWidth(w);
        sh = KytSessionWindow_ScaledHeight(w);
    }
    // WM_GETMINMAXINFO answers with these limits, so a stale smaller one would cut the resize
    // short. With borders of 16 and a scaled width of 1280 the limit is at least 1296; the exact
    // value is set again by UpdateMonitorArea.
    v->maxWidth = std::max(v->maxWidth, v->bordersH + sw);
    v->maxHeight = std::max(v->maxHeight, v->bordersV + sh);
    SetWindowPos(w->hwnd, nullptr, 0, 0, v->bordersH + sw, v->bordersV + sh,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// The window after a new surface size: its borders, its size and its view at the zoom in force (or fitted).
void FollowSurface(KytSessionWindow* w)
{
    // Borders come first because the resize adds them to the surface size. The zoom call passes -1
    // since the percentage is unchanged while the surface under it is not, and a plain value equal
    // to the present zoom would be ignored.
    KytSessionWindow_MeasureBorders(w);
    ResizeToSurface(w);
    KytSessionWindow_SetZoom(w, -1);
}

// ---- window's own commands (when the command part does not take them) ----

void ToggleAutoZoom(KytSessionWindow* w)
{
    // The flag flips first because the calls below read it. When auto-zoom ends at exactly 100
    // percent, SetZoom returns early, so the limits and scroll bars have to be refreshed here and
    // not left to it.
    w->autoZoom = !w->autoZoom;
    KytSessionWindow_UpdateMonitorArea(w);
    KytSessionWindow_UpdateScrollBars(w);
    if (w->autoZoom)
        KytSessionWindow_ZoomToFit(w);
    else
        KytSessionWindow_SetZoom(w, 100);
}

// Answers whether the id belongs to the window. Zoom commands count as taken even while auto-zoom
// makes them do nothing.
bool OwnCommand(KytSessionWindow* w, uint16_t id)
{
    switch (id) {
    case 1004:
        PostMessageW(w->hwnd, WM_CLOSE, 0, 0);
        return true;
    case 1030:
        if (w->sharee) {
            if (KytSharee_IsRecording(w->sharee))
                KytSharee_StopRecording(w->sharee);
            else
                KytSharee_StartRecording(w->sharee);
        }
        return true;
    case 1101:
        KytSessionWindow_ToggleFullscreen(w);
        return true;
    case 1103:
        ToggleAutoZoom(w);
        return true;
    case 1104:
        if (!w->autoZoom)
            KytSessionWindow_SetZoom(w, KytSessionView_ZoomIn(w->zoom));
        return true;
    case 1105:
        if (!w->autoZoom)
            KytSessionWindow_SetZoom(w, KytSessionView_ZoomOut(w->zoom));
        return true;
    case 1106:
        if (!w->autoZoom)
            KytSessionWindow_SetZoom(w, 100);
        return true;
    default:
        break;
    }
    // Sixteen consecutive ids stand for surfaces 0 to 15: 1112 selects surface 2. An id in this
    // range is consumed even when selection is disabled.
    if (id >= 1110 && id <= 1125) {
        if (w->surfaceManager && KytSurfaceManager_IsSelectEnabled(w->surfaceManager))
            KytSurfaceManager_SelectSurface(w->surfaceManager, static_cast<uint16_t>(id - 1110));
        return true;
    }
    return false;
}

// ---- window procedure pieces ----

void OnScroll(KytSessionWindow* w, int bar, WPARAM wParam)
{
    KytSessionView* v = w->current;
    int32_t& pos = bar == SB_HORZ ? v->hPos : v->vPos;
    const int32_t maximum = bar == SB_HORZ ? v->hMax : v->vMax;
    const int32_t next = KytSessionView_ScrollPosition(LOWORD(wParam), HIWORD(wParam), pos, maximum);
    if (next == pos)
        return;
    // The contents move against the scroll position: going from 100 to 150 gives -50, which shifts
    // the picture left or up.
    const int32_t delta = pos - next;
    RECT before{};
    // Read before scrolling, because ScrollWindowEx moves the toolbar's pixels along with the
    // picture. Afterwards both the toolbar's place and the spot its copy landed on are repainted;
    // for a toolbar at 300 to 500 and a delta of -50 the second one is 250 to 450.
    const bool toolbar = w->hooks.GetToolbarRect && w->hooks.GetToolbarRect(w, &before);
    pos = next;
    PublishGeometry(w);
    ScrollWindowEx(w->hwnd, bar == SB_HORZ ? delta : 0, bar == SB_VERT ? delta : 0, nullptr, nullptr, nullptr, nullptr,
                   SW_INVALIDATE);
    if (toolbar) {
        InvalidateRect(w->hwnd, &before, FALSE);
        RECT shifted = before;
        if (bar == SB_HORZ) {
            shifted.left += delta;
            shifted.right += delta;
        } else {
            shifted.top += delta;
            shifted.bottom += delta;
        }
        InvalidateRect(w->hwnd, &shifted, FALSE);
    }
    SCROLLINFO si;
    si.fMask = SIF_POS;
    si.nPos = pos;
    SetScrollInfo(w->hwnd, bar, &si, TRUE);
}

void OnSize(KytSessionWindow* w, WPARAM wParam, LPARAM lParam)
{
    // Minimizing leaves the last client size in place, so zoom and scroll state are not recomputed
    // for an empty window.
    if (wParam == SIZE_MINIMIZED)
        return;
    PlaceStatusBar(w);
    w->clientWidth = LOWORD(static_cast<uintptr_t>(lParam));
    // The status bar lies inside the native client area but shows no picture, so its height is
    // taken off. The bound keeps a window shorter than the bar from giving a negative height.
    w->clientHeight = std::max(0, static_cast<int32_t>(HIWORD(static_cast<uintptr_t>(lParam))) - StatusBarHeight(w));
    KytSessionWindow_MeasureBorders(w);
    KytSessionWindow_UpdateMonitorArea(w);
    Centre(w);
    KytSessionWindow_UpdateScrollBars(w);
    InvalidateRect(w->hwnd, nullptr, FALSE);
    // Posted, so the fit runs after this size change is finished and not nested in whatever caused
    // it. Without auto-zoom the message does nothing.
    PostMessageW(w->hwnd, KYT_SESSION_MSG_ZOOM_TO_FIT, 0, 0);
}

void OnWindowPosChanged(KytSessionWindow* w)
{
    RECT rc;
    GetWindowRect(w->hwnd, &rc);
    KytSessionView* v = w->current;
    // This is the placement that ToggleFullscreen goes back to, which is why it is written to the
    // record in force and not to a common one.
    v->x = rc.left;
    v->y = rc.top;
    v->width = rc.right - rc.left;
    v->height = rc.bottom - rc.top;
    const bool zoomed = IsZoomed(w->hwnd) != FALSE;
    if (zoomed == w->maximized)
        return;
    // Stored before the SetWindowPos calls below: they can bring this handler in again, and the
    // nested call then finds the state unchanged and stops here.
    w->maximized = zoomed;
    KytSessionView* windowed = &w->views[KYT_SESSION_VIEW_WINDOWED];
    KytSessionView* maximized = &w->views[KYT_SESSION_VIEW_MAXIMIZED];
    // Neither branch applies in full screen, so the flag is updated there without switching
    // records.
    if (zoomed && w->current == windowed) {
        windowed->savedStyle = static_cast<int32_t>(GetWindowLongPtrW(w->hwnd, GWL_STYLE));
        w->current = maximized;
        KytSessionView_ResetScroll(maximized);
        KytSessionWindow_UpdateMonitorArea(w);
        SetWindowPos(w->hwnd, nullptr, maximized->monitorX, maximized->monitorY, maximized->maxWidth,
                     maximized->maxHeight, SWP_NOZORDER | SWP_FRAMECHANGED);
    } else if (!zoomed && w->current == maximized) {
        maximized->savedStyle = static_cast<int32_t>(GetWindowLongPtrW(w->hwnd, GWL_STYLE));
        w->current = windowed;
        KytSessionView_ResetScroll(windowed);
        // Borders are measured before the limits, because the windowed limit is the view size plus
        // the borders.
        KytSessionWindow_MeasureBorders(w);
        KytSessionWindow_UpdateMonitorArea(w);
        RECT now;
        GetWindowRect(w->hwnd, &now);
        // The restored window keeps its place but is cut to the limit, since the view may have
        // shrunk while it was maximized.
        SetWindowPos(w->hwnd, nullptr, now.left, now.top, std::min(now.right - now.left, windowed->maxWidth),
                     std::min(now.bottom - now.top, windowed->maxHeight), SWP_NOZORDER);
    }
    PublishGeometry(w);
}

void OnDpiChanged(KytSessionWindow* w, WPARAM wParam)
{
    {
        // Frame lock first, window lock second, as in SetSurfaceSize; taking them the other way
        // round on one of the two paths could deadlock with the receive thread. Both are held so
        // that the new buffers and the pixels drawn into them match.
        const KytViewerSurface surface = KytViewerFrame_Lock(w->frame);
        {
            std::lock_guard guard(w->lock);
            w->previousDpi = w->dpiX;
            w->dpiX = LOWORD(wParam);
            w->dpiY = HIWORD(wParam);
            w->scale = KytUiDpi_ScaleFactor(static_cast<int>(w->dpiX));
            RemakeFrame(w);
            DrawWholeSurface(w, surface);
        }
        KytViewerFrame_Unlock(w->frame);
    }
    KytSessionWindow_MeasureBorders(w);
    // The zoom is unchanged, but the view size derives from the DPI, so it has to be reapplied.
    KytSessionWindow_SetZoom(w, -1);
    InvalidateRect(w->hwnd, nullptr, TRUE);
    if (w->hooks.SetToolbarDpi)
        w->hooks.SetToolbarDpi(w, w->dpiX);
    KytSessionWindow_CreateStatusBar(w);
}

void OnClose(KytSessionWindow* w)
{
    // Without a session the window counts as already closing and is destroyed without a question.
    // With one, -1 means asking first and 0 means telling the user why it ended; other values go
    // straight to DestroyWindow.
    const int32_t closing = w->sharee ? KytSharee_Closing(w->sharee) : 1;
    const char* product = KytT("drex.productName");
    if (closing == -1) {
        const int answer = Ask(w->hwnd, KytT("wndSession.msgDisconnect"), product, MB_OKCANCEL | MB_ICONINFORMATION);
        // Only OK disconnects. Cancel, and a box that ended without an answer (-1, closed by another path), leave
        // the window open: neither may end the application.
        if (answer == IDOK) {
            KytSharee_Close(w->sharee, KYT_SESSION_CLOSE_STATUS);
            DestroyWindow(w->hwnd);
        }
        return;
    }
    if (closing == 0) {
        // The status text may be missing or blank; a general message about the lost connection is
        // shown then.
        const char* text = KytStatus_GetText(KytSharee_GetStatus(w->sharee));
        if (!text || !*text)
            text = KytT("wndSession.msgConnectionLost");
        Ask(w->hwnd, text, product, MB_OK | MB_ICONINFORMATION);
    }
    DestroyWindow(w->hwnd);
}

void OnAccessFailed(KytSessionWindow* w, LPARAM lParam)
{
    char caption[100];
    std::snprintf(caption, sizeof(caption), KytT("wndAccessCtrl.title"), KytT("drex.productName"));
    const auto v = static_cast<uint32_t>(lParam);
    // The text is allocated for the caller and freed below; a null result shows an empty message,
    // and free accepts null.
    char* text = KytAccessControl_GetReasonText(static_cast<uint16_t>(v & 0xFFFF), static_cast<uint16_t>(v >> 16));
    Ask(w->hwnd, text ? text : "", caption, MB_OK | MB_ICONWARNING);
    std::free(text);
}

LRESULT CALLBACK_WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_CREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
        auto* w = static_cast<KytSessionWindow*>(cs->lpCreateParams);
        // From here on FromHwnd finds the record. CreateWindowExW was given it as its last
        // argument, and messages that arrive before this one get default handling.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(w));
        w->hwnd = hwnd;
        UINT x = 96;
        UINT y = 96;
        KytUiDpi_GetDpiForMonitor(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), MDT_EFFECTIVE_DPI, &x, &y);
        std::lock_guard guard(w->lock);
        w->dpiX = x;
        w->dpiY = y;
        w->previousDpi = x;
        w->scale = KytUiDpi_ScaleFactor(static_cast<int>(x));
        return 0;
    }
    KytSessionWindow* w = FromHwnd(hwnd);
    if (!w)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    // The input hook sees a message before the window does and can end it with its own result, so
    // the cases below run for what it leaves alone.
    if (w->hooks.HandleInput) {
        LRESULT result = 0;
        if (w->hooks.HandleInput(w, msg, wParam, lParam, &result))
            return result;
    }
    switch (msg) {
    case WM_SIZE:
        OnSize(w, wParam, lParam);
        return 0;
    case KYT_SESSION_MSG_ZOOM_TO_FIT:
        KytSessionWindow_ZoomToFit(w);
        return 0;
    case WM_GETMINMAXINFO: {
        auto* mmi = reinterpret_cast<MINMAXINFO*>(lParam);
        // Until a limit has been computed both values are 0, and the default limits stay in force.
        if (w->current && w->current->maxWidth > 0 && w->current->maxHeight > 0)
            mmi->ptMaxTrackSize = POINT{w->current->maxWidth, w->current->maxHeight};
        return 0;
    }
    case WM_SIZING_MSG: {
        int32_t sw, sh;
        {
            std::lock_guard guard(w->lock);
            sw = KytSessionWindow_ScaledWidth(w);
            sh = KytSessionWindow_ScaledHeight(w);
        }
        KytSessionView_Sizing(static_cast<int>(wParam), reinterpret_cast<RECT*>(lParam), w->autoZoom, *w->current, sw,
                              sh);
        // Limits and bars matter during the drag only without auto-zoom; with it the picture is
        // fitted after the size change instead.
        if (!w->autoZoom)
            KytSessionWindow_UpdateScrollBars(w);
        return TRUE;
    }
    case WM_EXITSIZEMOVE:
        KytSessionWindow_UpdateScrollBars(w);
        return 0;
    case WM_WINDOWPOSCHANGED: {
        // Default handling goes first: by Win32 rules it is what sends WM_SIZE, so the client size
        // is current when the mode switch below relies on it.
        const LRESULT r = DefWindowProcW(hwnd, msg, wParam, lParam);
        OnWindowPosChanged(w);
        return r;
    }
    case WM_DPICHANGED:
        OnDpiChanged(w, wParam);
        return 0;
    case WM_ERASEBKGND:
        // Claims the erase as done. The paint handler covers the whole area, and a separate erase
        // would make it flicker.
        return 1;
    case WM_GETDLGCODE:
        // Without this answer a dialog manager could keep keys such as Tab and the arrows for
        // itself.
        return DLGC_WANTALLKEYS;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        KytSessionWindow_Paint(w, dc, &ps.rcPaint);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_HSCROLL:
        OnScroll(w, SB_HORZ, wParam);
        return 0;
    case WM_VSCROLL:
        OnScroll(w, SB_VERT, wParam);
        return 0;
    case WM_MOUSEMOVE: {
        // Without the input part the window still follows the pointer for its cursor.
        const int x = GET_X_LPARAM(lParam);
        const int y = GET_Y_LPARAM(lParam);
        const KytSessionView* v = w->current;
        // The far edges are exclusive: origin 100 and width 800 cover 100 to 899. The cursor is
        // applied only when the pointer crosses the edge, not on each move.
        const bool inside =
            x >= v->originX && y >= v->originY && x < v->originX + w->viewWidth && y < v->originY + w->viewHeight;
        if (inside != w->pointerInView) {
            w->pointerInView = inside;
            if (!w->localCursorHidden)
                ApplyCursor(w);
        }
        return 0;
    }
    case WM_SETCURSOR:
        // The low word is the hit-test code. Outside the client area the default handler must
        // answer, or the frame would lose its resize cursors.
        if ((static_cast<uintptr_t>(lParam) & 0xFFFF) == HTCLIENT) {
            if (!w->localCursorHidden)
                ApplyCursor(w);
            return TRUE;
        }
        break;
    case WM_COMMAND:
        if (w->hooks.OnCommand && w->hooks.OnCommand(w, LOWORD(wParam), HIWORD(wParam)))
            return 0;
        OwnCommand(w, LOWORD(wParam));
        return 0;
    case WM_INITMENUPOPUP:
        if (w->hooks.OnInitMenuPopup)
            w->hooks.OnInitMenuPopup(w, reinterpret_cast<HMENU>(wParam));
        return 0;
    case MSG_DAMAGE:
        KytSessionWindow_FlushDamage(w);
        return 0;
    case MSG_SURFACE:
        // The buffers follow the new size already (receive thread); the window follows here.
        FollowSurface(w);
        return 0;
    case MSG_CURSOR: {
        std::unique_ptr<KytSessionCursorImage> image;
        {
            std::lock_guard guard(w->cursorLock);
            // Moved out under the lock and applied outside it, so the thread that delivers cursors
            // does not wait for cursor creation. When several messages were posted for one stored
            // image, the later ones find nothing and do no work.
            image = std::move(w->pendingCursor);
        }
        if (image)
            ApplyRemoteCursor(w, *image);
        return 0;
    }
    case MSG_CURSOR_STATE:
        // State 2 hides the local cursor over the window.
        w->localCursorHidden = wParam == 2;
        if (w->localCursorHidden)
            SetCursor(nullptr);
        else
            ApplyCursor(w);
        return 0;
    case KYT_SESSION_MSG_ACCESS_KIND:
        if (lParam == 1)
            InvalidateRect(hwnd, nullptr, FALSE);
        else if (lParam == 2)
            KytSessionWindow_UpdateTitle(w);
        return 0;
    case KYT_SESSION_MSG_ACCESS_FAILED:
        OnAccessFailed(w, lParam);
        return 0;
    case WM_CLOSE:
        OnClose(w);
        return 0;
    case WM_DESTROY:
        // The receive thread ends first: it reads the handle to post.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        if (w->sharee)
            KytSharee_Stop(w->sharee, true);
        SetMenu(hwnd, nullptr); // the record frees its menu bar
        // Cleared so that KytSessionWindow_Free does not try to destroy the window a second time.
        w->hwnd = nullptr;
        // Deletes the record. Code that calls DestroyWindow on this window, as OnClose does, must
        // therefore not touch w afterwards.
        KytSessionWindow_Free(w);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}


} // namespace

// ---- wiring ----

void KytSessionWindow_SetHooks(const KytSessionWindowHooks* hooks)
{
    std::lock_guard guard(g_wiringLock);
    g_hooks = hooks ? *hooks : KytSessionWindowHooks{};
}

void KytSessionWindow_SetQuestionFn(KytSessionWindowQuestionFn fn, void* context)
{
    std::lock_guard guard(g_wiringLock);
    g_question = fn;
    g_questionContext = context;
}

void KytSessionWindow_SetSessionListFn(KytSessionListFn fn)
{
    std::lock_guard guard(g_wiringLock);
    g_listFn = fn;
}

HWND KytSessionWindow_GetHwnd(KytSessionWindow* window)
{
    return window ? window->hwnd : nullptr;
}

KytSharee* KytSessionWindow_GetSharee(KytSessionWindow* window)
{
    return window ? window->sharee : nullptr;
}

int32_t KytSessionWindow_ScaledWidth(const KytSessionWindow* window)
{
    return KytSessionView_Scale(static_cast<int32_t>(window->surfaceWidth), window->dpiX);
}

// Uses dpiX for the height as well, so both sides grow by one factor and the aspect ratio holds:
// 1920 x 1080 at 144 dpi becomes 2880 x 1620.
int32_t KytSessionWindow_ScaledHeight(const KytSessionWindow* window)
{
    return KytSessionView_Scale(static_cast<int32_t>(window->surfaceHeight), window->dpiX);
}

// ---- life cycle ----

KytSessionWindow* KytSessionWindow_New()
{
    auto* w = new (std::nothrow) KytSessionWindow();
    if (!w)
        return nullptr;
    w->dpiTable = KytUiDpi_Get();
    w->resources = KytResource_Get();
    w->zoom = 100;
    // Made before a session is attached, so the window has a frame to lock, and AttachSession
    // swaps it for the session's.
    OwnFrame(w);
    w->current = w->previous = &w->views[KYT_SESSION_VIEW_WINDOWED];
    {
        std::lock_guard guard(g_wiringLock);
        w->hooks = g_hooks;
    }
    // A negative answer cancels creation. Free then gives back the table and resources taken above
    // and still calls OnFree, so that hook has to cope with a window whose OnNew failed.
    if (w->hooks.OnNew && w->hooks.OnNew(w) < 0) {
        w->hooks.OnNew = nullptr;
        KytSessionWindow_Free(w);
        return nullptr;
    }
    return w;
}

void KytSessionWindow_SetMainWindow(KytSessionWindow* window, KytMainWindow* mainWindow)
{
    if (!window)
        return;
    window->mainWindow = mainWindow;
    KytSessionListFn fn;
    {
        std::lock_guard guard(g_wiringLock);
        fn = g_listFn;
    }
    // Registers the window with its main window's list; KytSessionWindow_Free makes the matching
    // call with false.
    if (fn && mainWindow)
        fn(mainWindow, window, true);
}

// Takes the session over: CloseSession or Free later stops and frees it. The objects fetched here
// stay the session's and are only borrowed, except the peer certificate, which this record frees.
int KytSessionWindow_AttachSession(KytSessionWindow* window, KytSharee* sharee)
{
    if (!window || !sharee)
        return -1;
    window->sharee = sharee;
    KytShared* shared = KytSharee_GetShared(sharee);
    window->input = KytShared_GetInput(shared);
    window->sharing = KytShared_GetSharing(shared);
    window->accessControl = KytShared_GetAccessControl(shared);
    window->surfaceManager = KytShared_GetSurfaceManager(shared);
    KytCert_Free(window->peerCertificate);
    window->peerCertificate = KytSharee_GetPeerCertificate(sharee);
    window->codec = KytSharee_GetCodec(sharee);
    // The window's own frame goes before the pointer is overwritten, otherwise it would leak; the
    // flag then marks the new one as borrowed.
    if (window->ownsFrame)
        KytViewerFrame_Free(window->frame);
    window->frame = KytSharee_GetViewerFrame(sharee);
    window->ownsFrame = false;
    if (KytSettings* settings = KytSharee_GetSettings(sharee))
        window->applyKeyCombinations = KytSettings_GetApplyKeyCombinations(settings);
    // Comes last because a callback may fire as soon as it is registered, and it uses the pointers
    // set above.
    RegisterSessionCallbacks(window, true);
    return 1;
}

int KytSessionWindow_Create(KytSessionWindow* w)
{
    if (!w)
        return -1;
    // Menu, cursor and brush are made only when absent, so a second attempt after a failed one
    // reuses them.
    if (!w->menuBar)
        w->menuBar = CreateMenu();
    w->style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN | (w->maximized ? WS_MAXIMIZE : 0);
    w->exStyle = WS_EX_APPWINDOW;
    if (!w->arrowCursor)
        w->arrowCursor = MakeArrowCursor();
    if (!w->backgroundBrush) {
        // The theme's tile as a pattern; a plain dark brush without a theme.
        HBITMAP tile = w->resources ? KytResource_GetImageByName(w->resources, "drex_session_background") : nullptr;
        if (tile) {
            LOGBRUSH lb;
            lb.lbStyle = BS_PATTERN;
            // For a pattern brush this field carries the bitmap handle.
            lb.lbHatch = reinterpret_cast<uintptr_t>(tile);
            w->backgroundBrush = CreateBrushIndirect(&lb);
        }
        if (!w->backgroundBrush)
            w->backgroundBrush = CreateSolidBrush(RGB(0x40, 0x40, 0x40));
    }
    if (w->resources) {
        w->pausedOverlay = KytResource_GetImageByName(w->resources, "img_paused_overlay");
        w->viewingOverlay = KytResource_GetImageByName(w->resources, "img_viewing_overlay");
    }

    // Static, because the class structure keeps a pointer to the characters beyond this call.
    static const std::u16string className = ToWide(KYT_SESSION_WINDOW_CLASS);
    w->windowClass = WNDCLASSEXW{};
    w->windowClass.style = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS;
    w->windowClass.lpfnWndProc = CALLBACK_WindowProc;
    w->windowClass.hbrBackground = w->backgroundBrush;
    w->windowClass.lpszClassName = W(className);
    const ATOM atom = RegisterClassExW(&w->windowClass);
    // The class is shared by the session windows of the process, so a second one finds it
    // registered already. That case goes on; other failures end creation.
    if (atom)
        g_atom = atom;
    else if (GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        KYT_LOG_W(TAG, "KytSessionWindow_Create: cannot register the window class (%u)", GetLastError());
        return -1;
    }
    static const std::u16string barClassName = ToWide(STATUS_BAR_CLASS);
    WNDCLASSEXW bar{};
    bar.lpfnWndProc = StatusBarProc;
    bar.lpszClassName = W(barClassName);
    RegisterClassExW(&bar);

    KytSessionWindow_UpdateTitle(w);
    const std::u16string title = ToWide(w->title.c_str());
    HWND hwnd = CreateWindowExW(w->exStyle, W(className), W(title), w->style, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, nullptr, w->menuBar, nullptr, w);
    if (!hwnd) {
        KYT_LOG_W(TAG, "KytSessionWindow_Create: the window cannot be created");
        w->hwnd = nullptr;
        return -1;
    }
    // The paint handler covers every pixel it is asked for: Qt need not clear the area first.
    SetOpaquePaint(hwnd, TRUE);
    // A default size as Windows gives one, so that the borders (menu bar, status bar) measure right; the window
    // gets its real size below.
    SetWindowPos(hwnd, nullptr, 0, 0, 640, 480, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    w->hdc = GetDC(hwnd);
    // Created before the borders are measured, since the bar's height counts as part of the bottom
    // border.
    KytSessionWindow_CreateStatusBar(w);
    if (w->hooks.CreateCommands)
        w->hooks.CreateCommands(w);

    KytSessionWindow_MeasureBorders(w);
    // This runs with hwnd set, so on the UI thread the surface size also resizes the window and
    // its view before the placement below is worked out.
    if (w->sharee)
        KytSessionWindow_SetSurfaceSize(w, KytSharee_GetSurfaceWidth(w->sharee), KytSharee_GetSurfaceHeight(w->sharee));
    KytSessionWindow_UpdateTitle(w);

    // Initial placement on the work area of the window's monitor.
    const RECT work = WorkArea(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), false);
    const int32_t workW = work.right - work.left;
    const int32_t workH = work.bottom - work.top;
    int32_t sw, sh;
    {
        std::lock_guard guard(w->lock);
        sw = KytSessionWindow_ScaledWidth(w);
        sh = KytSessionWindow_ScaledHeight(w);
    }
    KytSessionView* windowed = &w->views[KYT_SESSION_VIEW_WINDOWED];
    KytSessionView* maximized = &w->views[KYT_SESSION_VIEW_MAXIMIZED];
    // A surface that does not fit, such as 2560 x 1440 on a work area of 1920 x 1040, starts
    // maximized with auto-zoom. The borders measured so far went into the windowed record and are
    // copied, because the maximized one has none yet.
    if (sw > workW || sh > workH) {
        w->current = w->previous = maximized;
        w->maximized = true;
        w->autoZoom = true;
        maximized->bordersH = windowed->bordersH;
        maximized->bordersV = windowed->bordersV;
        maximized->monitorX = maximized->x = work.left;
        maximized->monitorY = maximized->y = work.top;
        maximized->maxWidth = maximized->width = workW;
        maximized->maxHeight = maximized->height = workH;
    } else {
        w->current = w->previous = windowed;
        windowed->monitorX = work.left;
        windowed->monitorY = work.top;
        windowed->width = sw + windowed->bordersH;
        windowed->height = sh + windowed->bordersV;
    }
    {
        std::lock_guard guard(w->lock);
        w->viewWidth = sw;
        w->viewHeight = sh;
    }
    w->vScrollWidth = GetSystemMetrics(SM_CXVSCROLL);
    w->hScrollHeight = GetSystemMetrics(SM_CYHSCROLL);
    // The zoom is still at its starting value, so a plain 100 would be ignored; -1 forces view
    // size, limits and bars to be computed for the chosen record.
    KytSessionWindow_SetZoom(w, -1);

    SetWindowPos(hwnd, nullptr, 0, 0, w->current->width, w->current->height,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    if (w->hooks.CreateToolbar)
        w->hooks.CreateToolbar(w);
    if (w->current == windowed) {
        int32_t x = windowed->monitorX;
        int32_t y = windowed->monitorY;
        const int32_t width = windowed->maxWidth > 0 ? windowed->maxWidth : windowed->width;
        const int32_t height = windowed->maxHeight > 0 ? windowed->maxHeight : windowed->height;
        // A window reaching past the bottom is moved up, but no further than the top of the work
        // area, so its title bar stays within reach.
        if (y + height > work.bottom)
            y = std::max<int32_t>(work.top, work.bottom - height);
        SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_FRAMECHANGED);
    }
    // Shown last, so the sizes and positions tried above are not seen.
    ShowWindow(hwnd, SW_SHOW);
    return 1;
}

int KytSessionWindow_CloseSession(KytSessionWindow* window, KytStatus status)
{
    if (!window || !window->sharee)
        return 1;
    KytSharee* s = window->sharee;
    // The order matters: close tells the session the status, stop ends its threads, and only then
    // are callbacks removed and the object freed, so no callback runs on pointers that are being
    // cleared. The window stays open on an empty frame.
    KytSharee_Close(s, status);
    KytSharee_Stop(s, true);
    RegisterSessionCallbacks(window, false);
    KytSharee_Free(s);
    ForgetSession(window);
    return 1;
}

void KytSessionWindow_Free(KytSessionWindow* w)
{
    if (!w)
        return;
    // The session's threads end before anything they reach changes.
    if (w->sharee)
        KytSharee_Stop(w->sharee, true);
    if (w->hwnd && IsWindow(w->hwnd)) {
        // Freed while its window lives: the window goes first, without coming back here.
        HWND hwnd = w->hwnd;
        // With the record unhooked, WM_DESTROY takes the default path and does not call this
        // function again.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        // Destroying a window also destroys the menu attached to it, and the record frees its menu
        // bar itself further down.
        SetMenu(hwnd, nullptr);
        w->hwnd = nullptr;
        DestroyWindow(hwnd);
    }
    KytSessionListFn fn;
    {
        std::lock_guard guard(g_wiringLock);
        fn = g_listFn;
    }
    if (fn && w->mainWindow)
        fn(w->mainWindow, w, false);
    // Called while session, menus and buffers still exist, so the hook can still use them.
    if (w->hooks.OnFree)
        w->hooks.OnFree(w);
    if (w->sharee) {
        KytSharee_Stop(w->sharee, true);
        RegisterSessionCallbacks(w, false);
        KytSharee_Free(w->sharee);
        ForgetSession(w);
    }
    KytCert_Free(w->peerCertificate);
    w->peerCertificate = nullptr;
    if (w->menuBar && IsMenu(w->menuBar))
        DestroyMenu(w->menuBar);
    if (w->contextMenu && IsMenu(w->contextMenu))
        DestroyMenu(w->contextMenu);
    {
        // Drawing uses these buffers under the same lock, so they are not released in the middle
        // of it.
        std::lock_guard guard(w->lock);
        FreeSection(&w->frameDC, &w->frameBitmap, &w->frameOld, &w->frameBits);
        FreeSection(&w->zoomDC, &w->zoomBitmap, &w->zoomOld, &w->zoomBits);
    }
    // After a session was dropped above, this is the replacement that ForgetSession made, not the
    // session's frame.
    if (w->ownsFrame)
        KytViewerFrame_Free(w->frame);
    w->frame = nullptr;
    if (w->backgroundBrush)
        DeleteObject(w->backgroundBrush);
    if (w->statusIcon)
        DestroyIcon(w->statusIcon);
    if (w->remoteCursor)
        DestroyIcon(reinterpret_cast<HICON>(w->remoteCursor));
    if (w->arrowCursor)
        DestroyIcon(reinterpret_cast<HICON>(w->arrowCursor));
    if (w->hdc)
        ReleaseDC(nullptr, w->hdc);
    if (w->dpiTable)
        KytUiDpi_Release();
    // The overlays belong to the resources, so they are forgotten here and not deleted; the
    // release below ends the claim taken in New.
    w->pausedOverlay = w->viewingOverlay = nullptr;
    if (w->resources)
        KytResource_Release();
    // The side table is keyed by the record's address. An entry left behind could be mistaken for
    // that of a later window allocated at the same place.
    ForgetGeometry(w);
    delete w;
}

HMENU KytSessionWindow_GetContextMenu(KytSessionWindow* window)
{
    return window ? window->contextMenu : nullptr;
}

// ---- graphics ----





int KytSessionWindow_SetSurfaceSize(KytSessionWindow* w, uint32_t width, uint32_t height)
{
    if (!w)
        return -1;
    // A peer's surface size is bounded before anything is allocated for it.
    if (!KytSessionView_SurfaceSizeValid(width, height)) {
        KYT_LOG_W(TAG, "KytSessionWindow_SetSurfaceSize: surface %ux%u refused", width, height);
        return -1;
    }
    // A frame the window made has no codec from a session, so it is given the current one, if
    // there is one, before it is sized.
    if (w->ownsFrame)
        KytViewerFrame_SetCodec(w->frame, w->codec);
    if (KytViewerFrame_SetSize(w->frame, width, height) < 0)
        KYT_LOG_W(TAG, "KytSessionWindow_SetSurfaceSize: no surface of %ux%u", width, height);
    {
        // What was decoded since the new surface came is drawn once here; later changes come through the listener.
        const KytViewerSurface surface = KytViewerFrame_Lock(w->frame);
        {
            std::lock_guard guard(w->lock);
            w->surfaceWidth = width;
            w->surfaceHeight = height;
            RemakeFrame(w);
            DrawWholeSurface(w, surface);
        }
        KytViewerFrame_Unlock(w->frame);
    }
    if (w->hwnd) {
        // On the UI thread the window follows at once, as it does for a size posted by the receive thread (its view
        // and zoom too, not only its frame).
        if (IsUiThread())
            FollowSurface(w);
        else
            PostMessageW(w->hwnd, MSG_SURFACE, 0, 0);
    }
    return 1;
}

// A negative percentage reapplies the zoom in force, which is what callers need after the surface
// or DPI changed. Zero is raised to 1. Answers 0 when there is nothing to do, else 1.
int KytSessionWindow_SetZoom(KytSessionWindow* w, int32_t percent)
{
    if (!w)
        return 0;
    const bool reapply = percent < 0;
    {
        std::lock_guard guard(w->lock);
        const int32_t zoom = reapply ? w->zoom : std::max(percent, 1);
        if (!reapply && zoom == w->zoom)
            return 0;
        w->zoom = zoom;
        // Two steps, each rounded by itself: width 1920 at 144 dpi scales to 2880, and 50 percent
        // of that is 1440. The zoom buffer is then remade for this size under the same lock, so
        // painting does not see one without the other.
        w->viewWidth = KytSessionView_ViewSize(KytSessionWindow_ScaledWidth(w), zoom);
        w->viewHeight = KytSessionView_ViewSize(KytSessionWindow_ScaledHeight(w), zoom);
        RemakeZoom(w);
    }
    // Run after unlocking, as these calls can send messages that take the lock again.
    KytSessionWindow_UpdateMonitorArea(w);
    Centre(w);
    KytSessionWindow_UpdateScrollBars(w);
    if (w->hwnd)
        InvalidateRect(w->hwnd, nullptr, FALSE);
    return 1;
}

int KytSessionWindow_ZoomToFit(KytSessionWindow* w)
{
    if (!w || !w->autoZoom)
        return 0;
    int32_t sw, sh;
    {
        std::lock_guard guard(w->lock);
        sw = KytSessionWindow_ScaledWidth(w);
        sh = KytSessionWindow_ScaledHeight(w);
    }
    const int32_t zoom = KytSessionView_ZoomToFit(w->clientWidth, w->clientHeight, sw, sh);
    // A client area far smaller than the surface fits at 0 percent; 1 is the least that still
    // gives a usable view.
    KytSessionWindow_SetZoom(w, std::max(zoom, 1));
    return 1;
}

void KytSessionWindow_UpdateScrollBars(KytSessionWindow* w)
{
    if (!w || !w->current)
        return;
    KytSessionView* v = w->current;
    const bool changed = KytSessionView_UpdateBars(v, w->autoZoom, w->clientWidth, w->clientHeight, w->viewWidth,
                                                   w->viewHeight, w->vScrollWidth, w->hScrollHeight);
    // Published before the bars change, because showing one can send messages that read the
    // geometry.
    PublishGeometry(w);
    if (!w->hwnd)
        return;
    // The frame shows the bars the record shows; a change of either re-sizes the client area (WM_SIZE).
    ShowScrollBar(w->hwnd, SB_HORZ, v->hShown ? TRUE : FALSE);
    // The first call can re-enter through WM_SIZE and switch the display mode or close the window,
    // so handle and record are checked again before and after the second.
    if (w->hwnd && w->current == v)
        ShowScrollBar(w->hwnd, SB_VERT, v->vShown ? TRUE : FALSE);
    if (!w->hwnd || w->current != v)
        return;
    if (v->hShown) {
        SCROLLINFO si;
        si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
        si.nMin = v->hMin;
        // With Win32 bars the thumb stops at the maximum minus the page plus 1. View 1000 and
        // client 800 give 201, one past hMax = 200, and ScrollPosition clamps it.
        si.nMax = w->viewWidth;
        si.nPage = static_cast<UINT>(std::max(w->clientWidth, 0));
        si.nPos = v->hPos;
        SetScrollInfo(w->hwnd, SB_HORZ, &si, TRUE);
    }
    if (v->vShown) {
        SCROLLINFO si;
        si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
        si.nMin = v->vMin;
        si.nMax = w->viewHeight;
        si.nPage = static_cast<UINT>(std::max(w->clientHeight, 0));
        si.nPos = v->vPos;
        SetScrollInfo(w->hwnd, SB_VERT, &si, TRUE);
    }
    // Only a change of visibility needs the frame recomputed. Doing it for each update would send
    // needless size messages.
    if (changed)
        SetWindowPos(w->hwnd, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
}

void KytSessionWindow_MeasureBorders(KytSessionWindow* w)
{
    if (!w || !w->hwnd)
        return;
    RECT wr;
    RECT cr;
    if (!GetWindowRect(w->hwnd, &wr) || !GetClientRect(w->hwnd, &cr))
        return;
    // Client corners are turned into screen coordinates to compare them with the window rectangle:
    // a window at 100 whose client area starts at 108 has a left border of 8.
    POINT tl{cr.left, cr.top};
    POINT br{cr.right, cr.bottom};
    ClientToScreen(w->hwnd, &tl);
    ClientToScreen(w->hwnd, &br);
    KytSessionView* v = w->current;
    v->borderLeft = tl.x - wr.left;
    v->borderTop = tl.y - wr.top;
    // The frame's scroll bars are not borders: the bars' room is reckoned apart (vScrollWidth, hScrollHeight).
    v->borderRight = wr.right - br.x - (IsScrollBarVisible(w->hwnd, SB_VERT) ? GetSystemMetrics(SM_CXVSCROLL) : 0);
    // The status bar is added because OnSize takes it off the client height; together they make
    // window height equal picture height plus borders.
    v->borderBottom = wr.bottom - br.y + StatusBarHeight(w) -
                      (IsScrollBarVisible(w->hwnd, SB_HORZ) ? GetSystemMetrics(SM_CYHSCROLL) : 0);
    v->bordersH = v->borderLeft + v->borderRight;
    v->bordersV = v->borderTop + v->borderBottom;
}

void KytSessionWindow_UpdateMonitorArea(KytSessionWindow* w)
{
    if (!w || !w->current)
        return;
    KytSessionView* v = w->current;
    HMONITOR monitor = nullptr;
    // Before the window exists, the monitor under the pointer is used.
    if (w->hwnd) {
        monitor = MonitorFromWindow(w->hwnd, MONITOR_DEFAULTTONEAREST);
    } else {
        POINT p;
        if (GetCursorPos(&p))
            monitor = MonitorFromPoint(p, MONITOR_DEFAULTTONEAREST);
    }
    const bool whole = v == &w->views[KYT_SESSION_VIEW_FULLSCREEN];
    const RECT area = WorkArea(monitor, whole);
    v->monitorX = area.left;
    v->monitorY = area.top;
    // A windowed view without auto-zoom may grow no larger than the picture and its borders, so
    // 1440 with borders of 16 stops at 1456. Other modes, and windowed auto-zoom, may fill the
    // area.
    if (v == &w->views[KYT_SESSION_VIEW_WINDOWED] && !w->autoZoom) {
        v->maxWidth = w->viewWidth + v->bordersH;
        v->maxHeight = w->viewHeight + v->bordersV;
    } else {
        v->maxWidth = area.right - area.left;
        v->maxHeight = area.bottom - area.top;
    }
}

void KytSessionWindow_ToggleFullscreen(KytSessionWindow* w)
{
    if (!w || !w->hwnd)
        return;
    // Hidden during the switch, so the steps between the two styles are not seen.
    ShowWindow(w->hwnd, SW_HIDE);
    KytSessionView* full = &w->views[KYT_SESSION_VIEW_FULLSCREEN];
    if (w->current != full) {
        w->current->savedStyle = static_cast<int32_t>(GetWindowLongPtrW(w->hwnd, GWL_STYLE));
        w->previous = w->current;
        // Switched before style, menu and position change, because the messages these cause write
        // into the current record. Done later, they would overwrite the placement that the way
        // back needs.
        w->current = full;
        w->fullscreen = true;
        KytSessionView_ResetScroll(full);
        KytSessionWindow_UpdateMonitorArea(w);
        SetWindowLongPtrW(w->hwnd, GWL_STYLE, static_cast<LONG_PTR>(WS_POPUP | WS_CLIPCHILDREN));
        SetMenu(w->hwnd, nullptr);
        SetWindowPos(w->hwnd, HWND_TOP, full->monitorX, full->monitorY, full->maxWidth, full->maxHeight,
                     SWP_FRAMECHANGED);
        if (w->hooks.ShowToolbar)
            w->hooks.ShowToolbar(w, true);
    } else {
        w->current = w->previous;
        w->fullscreen = false;
        KytSessionView_ResetScroll(w->current);
        if (w->hooks.ShowToolbar)
            w->hooks.ShowToolbar(w, false);
        // Zero means no style was saved for this mode, and the present one is left alone.
        if (w->current->savedStyle)
            SetWindowLongPtrW(w->hwnd, GWL_STYLE, static_cast<LONG_PTR>(static_cast<uint32_t>(w->current->savedStyle)));
        if (w->menuBar)
            SetMenu(w->hwnd, w->menuBar);
        SetWindowPos(w->hwnd, nullptr, w->current->x, w->current->y, w->current->width, w->current->height,
                     SWP_NOZORDER | SWP_FRAMECHANGED);
    }
    PublishGeometry(w);
    InvalidateRect(w->hwnd, nullptr, TRUE);
    ShowWindow(w->hwnd, SW_SHOW);
    SetForegroundWindow(w->hwnd);
    // Bars follow the new mode's client size, so they are updated after the window has reached it.
    KytSessionWindow_UpdateScrollBars(w);
}



void KytSessionWindow_UpdateTitle(KytSessionWindow* w)
{
    if (!w)
        return;
    const char* host = nullptr;
    if (w->sharee) {
        if (KytSettings* settings = KytSharee_GetSettings(w->sharee))
            host = KytSettings_GetTargetHostname(settings);
    }
    // An absent input object does not count as view-only; the mark appears when input exists but
    // is disabled.
    const bool viewOnly = w->input && !KytInput_IsEnabled(w->input);
    char title[512];
    // Cut to 511 characters if longer, and a missing host name leaves its place empty.
    std::snprintf(title, sizeof(title), "%s - %s %s", KytT("drex.productName"), host ? host : "",
                  viewOnly ? KytT("wndSession.mnuInputViewOnly") : "");
    // Kept in the record as well, since Create asks for the title before there is a window to set
    // it on.
    w->title = title;
    if (w->hwnd) {
        const std::u16string text = ToWide(title);
        SetWindowTextW(w->hwnd, W(text));
    }
}
