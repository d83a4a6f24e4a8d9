/*
 * Implements the toolkit's native window: it registers the class, creates the window, turns
 * messages into named events, and lays out, scrolls, paints and places one root element.
 * WindowProc finds the object through GWLP_USERDATA and lets WndProcEx raise the event and offer
 * the message to the child elements; what stays unhandled gets the default treatment in
 * WindowProc. Layout measures the root, settles the scroll bars and then arranges the root at the
 * negative scroll offset. Run and RunDialog pump messages and filter accelerator and dialog keys.
 * Handlers may destroy the window in the middle of a call, which is why handles are tested again
 * after calls that can run them.
 */
#include "ui/window.h"

#include "platform/ui/monitor.h"
#include "platform/ui/shell.h"
#include "ui/inspector.h"
#include "ui/resources.h"
#include "ui/utilities.h"
#include "utils/log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytUiWindow";

// Indexed by KytUiWindowEvent, so the order must follow that enumeration. RegisterCallback turns a
// name into an index here and Raise uses the same index into events_.
const char* const kEventNames[KytUiWindowEvent_Count] = {
    "OnCreate",        "OnClose",         "OnDestroy",       "OnUserMsg",        "OnTimer",
    "OnCommand",       "OnNotify",        "OnContextMenu",   "OnLButtonDblClk",  "OnWindowPositionChanged",
    "OnShown",         "OnInitMenuPopup", "OnSetCursor",     "OnDpiChanged",     "OnMouseEntered",
    "OnMouseExited",   "OnUpdateLayout",  "OnDisplayChange", "OnTaskbarCreated", "OnBeginLiveResize",
    "OnEndLiveResize",
};

// Process-wide, written only from window procedures on the UI thread.
HWND g_modeless = nullptr;

// With DREX_UI_INSPECTOR=1 in the environment, Ctrl+Shift+F12 in a toolkit window sends its top-level window the
// system command that opens the element inspector (a developer's way to it; off by default).
bool InspectorKey(const MSG& msg)
{
    constexpr WPARAM VK_F12_KEY = 0x7B;
    // The cheap key test comes first, so the environment is read just when the full key
    // combination is down.
    if (msg.message != WM_KEYDOWN || msg.wParam != VK_F12_KEY)
        return false;
    // The top bit of GetKeyState means that the key is held. Alt must be up, so Ctrl+Alt+Shift+F12
    // is left alone.
    if (!(GetKeyState(VK_CONTROL) & 0x8000) || !(GetKeyState(VK_SHIFT) & 0x8000) || (GetKeyState(VK_MENU) & 0x8000))
        return false;
    const char* on = std::getenv("DREX_UI_INSPECTOR");
    if (!on || std::strcmp(on, "1") != 0)
        return false;
    HWND top = msg.hwnd;
    // Climbs from the focused control to the first window without WS_CHILD, since the key message
    // names the control and not its top-level window.
    while (top && (GetWindowLongPtrW(top, GWL_STYLE) & WS_CHILD))
        top = GetParent(top);
    if (!top)
        return false;
    // WndProcEx answers this command by opening the inspector. Returning true then keeps the
    // message loop from dispatching the key as well.
    SendMessageW(top, WM_SYSCOMMAND, KYT_UI_SC_INSPECT, 0);
    return true;
}
UINT g_taskbarCreated = 0;

// The shell broadcasts this registered message when it creates its taskbar anew. The number is
// chosen at run time, so it is fetched once and cached; 0 stands for not registered, and a failed
// attempt is repeated at the next call.
UINT TaskbarCreatedMessage()
{
    if (!g_taskbarCreated) {
        static const char16_t kName[] = u"TaskbarCreated";
        g_taskbarCreated = RegisterWindowMessageW(reinterpret_cast<const WCHAR*>(kName));
    }
    return g_taskbarCreated;
}

} // namespace

const char* KytUiWindowEvent_Name(int event)
{
    return event >= 0 && event < KytUiWindowEvent_Count ? kEventNames[event] : nullptr;
}

// ---- construction ----

KytUiWindow::KytUiWindow() : KytUiElement()
{
    ConstructWindow(false);
}

KytUiWindow::KytUiWindow(KytUiElement* parent) : KytUiElement(parent)
{
    ConstructWindow(true);
}

// Shared by both constructors. The child flag decides later on the default style, on whether a
// native parent is required and on how layout runs.
void KytUiWindow::ConstructWindow(bool child)
{
    tabOrder_.clear();
    for (EventRecord& e : events_)
        e = EventRecord{};
    uiClass_ = "KytUiWindow";
    // Paired with KytUiDpi_Release in Destroy, which clears the pointer so that the table is given
    // back once.
    dpiTable_ = KytUiDpi_Get();
    dpiX_ = dpiY_ = previousDpi_ = 0;
    inLoop_ = endFlags_ = result_ = 0;
    hPos_ = hMax_ = hRemainder_ = vPos_ = vMax_ = vRemainder_ = 0;
    closable_ = 1;
    cursor_ = nullptr; // the class cursor: the system arrow
    child_ = child ? 1 : 0;
}

// alive_ turns false before anything is torn down. RunDialog and its message filter hold a shared
// copy of it and look there before touching members, which matters when a handler deletes the
// window inside its own dialog loop.
KytUiWindow::~KytUiWindow()
{
    *alive_ = false;
    KytUiWindow::Destroy();
    // A window object deleted before its native window: the window no longer
    // reaches the object and goes with it.
    if (hwnd_ && kyt::win::IsWindow(hwnd_)) {
        // With the pointer cleared first, WM_DESTROY finds no object, so "OnDestroy" is not raised
        // on this path.
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        DestroyWindow(hwnd_);
    }
    hwnd_ = nullptr;
}

int KytUiWindow::Init()
{
    uiClass_ = "KytUiWindow";
    return 1;
}

// Frees the timer, accelerators, menu and DPI table and clears each one, so that the destructor's
// call after an explicit Destroy does not free them twice. DestroyWindow is left to the
// destructor.
void KytUiWindow::Destroy()
{
    KytUiElement::Destroy();
    tabOrder_.clear();
    title_.clear();
    if (mouseTimer_ && hwnd_)
        KillTimer(hwnd_, KYT_UI_MOUSE_TIMER);
    mouseTimer_ = 0;
    cursor_ = nullptr;
    if (accel_)
        DestroyAcceleratorTable(accel_);
    accel_ = nullptr;
    if (menu_)
        DestroyMenu(menu_);
    menu_ = nullptr;
    if (dpiTable_)
        KytUiDpi_Release();
    dpiTable_ = nullptr;
    defaultButton_ = nullptr;
}

const char* KytUiWindow::Name() const
{
    return className_.empty() ? "" : className_.c_str();
}

// ---- virtual operations ----

HBRUSH KytUiWindow::GetBackground()
{
    // A brush set on the window wins over the one from the current resources.
    if (background_)
        return background_;
    return KytUiResources_GetWindowBrush(KytUiResources_Current());
}

int KytUiWindow::GetDpi()
{
    return dpiX_;
}

int KytUiWindow::ScaleForDpi(int value)
{
    // 96 DPI is the unscaled size, and MulDiv rounds to nearest: 15 at 120 DPI is 18.75 and gives
    // 19. Until WM_CREATE has stored the DPI, GetDpi answers 0 and so does this.
    return MulDiv(value, GetDpi(), 96);
}

float KytUiWindow::GetScale()
{
    return KytUiDpi_ScaleFactor(GetDpi());
}

int KytUiWindow::IsWindow()
{
    return 1;
}

int KytUiWindow::RegisterCallback(const char* name, KytUiAnyFn fn, void* user)
{
    if (!name)
        return 0;
    for (int i = 0; i < KytUiWindowEvent_Count; ++i)
        if (std::strcmp(name, kEventNames[i]) == 0) {
            // One handler per event: a new registration replaces the old one, and a null function
            // switches the event off.
            events_[i].handler = fn;
            events_[i].user = user;
            return 1;
        }
    return 0;
}

// The returned 0 may mean that there is no handler or that the handler answered 0. called tells
// the two apart, which layout and "OnInitMenuPopup" depend on.
int KytUiWindow::Raise(KytUiWindowEvent event, intptr_t arg, bool* called)
{
    const EventRecord& e = events_[event];
    if (called)
        *called = e.handler != nullptr;
    if (!e.handler)
        return 0;
    // The object is not touched after the handler returns, as the handler may have deleted it.
    return reinterpret_cast<KytUiHandler>(e.handler)(this, e.user, arg);
}

int KytUiWindow::HandleMessage(KytUiMessage* msg)
{
    if (msg->message == WM_DPICHANGED) {
        // The old value is kept because WM_DPICHANGED scales the client area by the ratio of new
        // to old.
        previousDpi_ = GetDpi();
        dpiX_ = LOWORD(msg->wParam);
        dpiY_ = HIWORD(msg->wParam);
    }
    return OfferMessageToChildren(msg);
}

void KytUiWindow::SetTitle(const char* utf8)
{
    // Kept even without a native window; Create passes it on when the window is made.
    title_ = utf8 ? utf8 : "";
    if (hwnd_)
        SetWindowTextX(hwnd_, title_.c_str());
}

// ---- creation ----

int KytUiWindow::Create()
{
    // A style set beforehand replaces the default, but the flags below are still added to it.
    if (style_ == 0)
        style_ = child_ ? (WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN) : WS_CAPTION | WS_SYSMENU;
    if (!child_) {
        if (minimizeBox_)
            style_ |= WS_MINIMIZEBOX;
        if (maximizeBox_)
            style_ |= WS_MAXIMIZEBOX;
        if (resizable_)
            style_ |= WS_THICKFRAME;
    }
    if (hScrollOn_)
        style_ |= WS_HSCROLL;
    if (vScrollOn_)
        style_ |= WS_VSCROLL;
    if (border_)
        style_ |= WS_BORDER;
    if (visible_)
        style_ |= WS_VISIBLE;

    WNDCLASSEXX wc;
    // CS_DBLCLKS is what makes the system send WM_LBUTTONDBLCLK, and thus "OnLButtonDblClk".
    // CS_NOCLOSE is a property of the class, so closable_ has its effect through the registration.
    wc.style = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS | (closable_ ? 0 : CS_NOCLOSE);
    wc.lpfnWndProc = &KytUiWindow::WindowProc;
    wc.hInstance = classRecord_.instance;
    wc.hIcon = icon_ ? icon_ : KytUiResources_GetIcon(KytUiResources_Current());
    wc.hIconSm = wc.hIcon;
    wc.hCursor = cursor_;
    wc.hbrBackground = GetBackground();
    wc.lpszClassName = Name();
    classRecord_.style = wc.style;
    classRecord_.proc = wc.lpfnWndProc;
    classRecord_.icon = classRecord_.smallIcon = wc.hIcon;
    classRecord_.cursor = wc.hCursor;
    classRecord_.background = wc.hbrBackground;
    // A class that exists under this name is reused as it is, with the icon, cursor, background
    // and close setting of the window that registered it first.
    if (!RegisterClassExX(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        KYT_LOG_W(TAG, "KytUiWindow::Create: cannot register the class of window %s (%u)", Name(), GetLastError());
        return 0;
    }
    // Registered before the window exists, so that WndProcEx can already compare against the
    // number when messages arrive.
    TaskbarCreatedMessage();

    HWND hwnd = nullptr;
    if (child_) {
        KytUiElement* w = GetParentWindow();
        HWND parent = w ? w->GetHandle() : nullptr;
        // A child window needs its parent's native handle, so the parent has to be created first.
        if (!parent) {
            KYT_LOG_W(TAG, "KytUiWindow::Create: window %s has no native parent", Name());
            return 0;
        }
        // For a child window the menu argument carries the control id.
        hwnd = CreateWindowExX(0, Name(), title_.c_str(), style_, 0, 0, 0, 0, parent,
                               reinterpret_cast<HMENU>(static_cast<intptr_t>(controlId_)), classRecord_.instance, this);
        if (!hwnd)
            return 0;
        // The size is set after creation because ScaleForDpi needs the DPI that WM_CREATE stored
        // during the call above.
        SetWindowPos(hwnd, nullptr, x_, y_, ScaleForDpi(width_), ScaleForDpi(height_), SWP_FRAMECHANGED);
    } else {
        // Made hidden and shown once in place, so that the first showing is
        // on the monitor the window belongs to.
        hwnd = CreateWindowExX(exStyle_, Name(), title_.c_str(), style_ & ~WS_VISIBLE, 0, 0, 0, 0, owner_, menu_,
                               classRecord_.instance, this);
        if (!hwnd)
            return 0;
        int w = 0, h = 0, x = 0, y = 0;
        const auto place = [&] {
            // The client size is scaled and the frame added around it: 800 x 600 at 144 DPI
            // becomes 1200 x 900 plus frame. Centring comes last because it needs the outer size.
            RECT r{0, 0, ScaleForDpi(clientWidth_), ScaleForDpi(clientHeight_)};
            KytUiDpi_AdjustWindowRectExForDpi(&r, style_, menu_ ? TRUE : FALSE, exStyle_, static_cast<UINT>(GetDpi()));
            w = r.right - r.left;
            h = r.bottom - r.top;
            ComputeCenteredPosition(w, h, &x, &y);
        };
        place();
        // The centred place may be on a monitor of another DPI than the one
        // the window was made on: the size follows that monitor's DPI.
        const RECT target{x, y, x + w, y + h};
        UINT tx = 0, ty = 0;
        KytUiDpi_GetDpiForMonitor(MonitorFromRect(&target, MONITOR_DEFAULTTONEAREST), MDT_EFFECTIVE_DPI, &tx, &ty);
        // A tx of 0 means that the DPI could not be read, and the first placement stands.
        // Otherwise the base class's dpi_ and scale_ are changed together with dpiX_, and the
        // placement is worked out once more.
        if (tx && static_cast<int32_t>(tx) != dpiX_) {
            previousDpi_ = dpiX_;
            dpiX_ = static_cast<int32_t>(tx);
            dpiY_ = static_cast<int32_t>(ty);
            dpi_ = dpiX_;
            scale_ = KytUiDpi_ScaleFactor(dpiX_);
            place();
        }
        // created_ is still 0, so the WM_SIZE caused here and by showing the window starts no
        // layout.
        SetWindowPos(hwnd, nullptr, x, y, w, h, SWP_FRAMECHANGED);
        if ((style_ & WS_VISIBLE) && kyt::win::IsWindow(hwnd))
            ShowWindow(hwnd, SW_SHOW);
    }
    // Moving or showing the window runs handlers, and one of them may have closed it again.
    if (!kyt::win::IsWindow(hwnd))
        return 0;
    hwnd_ = hwnd;
    created_ = 1;
    return 1;
}

// ---- the window procedure ----

LRESULT KytUiWindow::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto* w = reinterpret_cast<KytUiWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Stored before WndProcEx runs, so that an "OnDpiChanged" handler and the resizing below both
    // see the new DPI.
    if (msg == WM_DPICHANGED && w) {
        w->previousDpi_ = w->GetDpi();
        w->dpiX_ = LOWORD(wParam);
        w->dpiY_ = HIWORD(wParam);
    }
    int handled = 0;
    LRESULT result = 0;
    // w is null until WM_CREATE has stored it, so messages that come earlier go straight to the
    // defaults.
    if (w)
        result = w->WndProcEx(hwnd, msg, wParam, lParam, &handled);
    if (msg == WM_DESTROY) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        if (w) {
            // Otherwise Run would keep passing a dead handle to IsDialogMessageW.
            if (g_modeless == hwnd)
                g_modeless = nullptr;
            w->hwnd_ = nullptr;
        }
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
    // The dialog manager's default id is kept by the window system whatever
    // "OnUserMsg" made of these two numbers.
    if (msg == DM_SETDEFID || msg == DM_GETDEFID)
        return kyt::win::IsWindow(hwnd) ? DefWindowProcW(hwnd, msg, wParam, lParam) : 0;
    if (handled)
        return result;
    switch (msg) {
    // The first message that can name the object. Handle, DPI and scale are set before WndProcEx
    // raises "OnCreate", so the handler finds them ready.
    case WM_CREATE: {
        const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        w = cs ? static_cast<KytUiWindow*>(cs->lpCreateParams) : nullptr;
        if (!w)
            return 0;
        w->hwnd_ = hwnd;
        UINT dx = 96, dy = 96;
        KytUiDpi_GetDpiForMonitor(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), MDT_EFFECTIVE_DPI, &dx, &dy);
        w->dpiX_ = static_cast<int32_t>(dx);
        w->dpiY_ = static_cast<int32_t>(dy);
        w->dpi_ = w->dpiX_;
        w->scale_ = KytUiDpi_ScaleFactor(w->dpiX_);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(w));
        int h = 0;
        // Called by hand because w was still null at the call above. The outcome is ignored and 0
        // returned, so a handler cannot stop the creation.
        w->WndProcEx(hwnd, msg, wParam, lParam, &h);
        return 0;
    }
    case WM_SIZE:
        // Only resizable top-level windows lay themselves out on a size change; a child window
        // gets its layout through Measure and Arrange.
        if (w && w->created_ && w->resizable_ && !w->child_)
            w->UpdateLayout(1);
        return 0;
    case WM_ACTIVATE:
        // Tracks the active modeless window, whose dialog keys Run handles. Modal windows stay
        // out, since RunDialog filters their keys itself.
        if (w && !w->modal_)
            g_modeless = wParam ? hwnd : nullptr;
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    case WM_CLOSE:
        // Without a handler, a running dialog loop is ended with 0 and the window is kept from
        // being destroyed here. With a handler, an answer of 0 refuses the close. Remaining cases
        // fall to DefWindowProcW, which destroys the window.
        if (w && !w->child_) {
            if (!w->events_[KytUiWindowEvent_OnClose].handler) {
                if (w->inLoop_ && !(w->endFlags_ & 1)) {
                    w->EndDialog(0);
                    return 0;
                }
            } else if (result == 0) {
                return 0;
            }
        }
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
        if (w && info) {
            // A limit of 0 leaves the system's value in place. Limits are kept for 96 DPI, so a
            // minimum width of 400 becomes 600 at 144 DPI.
            if (w->minWidth_)
                info->ptMinTrackSize.x = w->ScaleForDpi(w->minWidth_);
            if (w->minHeight_)
                info->ptMinTrackSize.y = w->ScaleForDpi(w->minHeight_);
            if (w->maxWidth_)
                info->ptMaxTrackSize.x = w->ScaleForDpi(w->maxWidth_);
            if (w->maxHeight_)
                info->ptMaxTrackSize.y = w->ScaleForDpi(w->maxHeight_);
        }
        return 0;
    }
    case WM_GETDLGCODE:
        // Asks the dialog manager to deliver arrow keys here; otherwise it would use them to move
        // the focus and the scrolling below would not see them.
        return DLGC_WANTARROWS;
    case WM_KEYDOWN: {
        UINT bar = WM_VSCROLL;
        // Stands for a key without a scroll meaning. The message is still sent, but the code
        // matches no case in Scroll, so the position does not move.
        WORD code = 0xFFFF;
        switch (wParam) {
        case VK_PRIOR:
            code = SB_PAGEUP;
            break;
        case VK_NEXT:
            code = SB_PAGEDOWN;
            break;
        case VK_END:
            code = SB_BOTTOM;
            break;
        case VK_HOME:
            code = SB_TOP;
            break;
        case VK_LEFT:
            bar = WM_HSCROLL;
            // SB_LINEUP has the same value as SB_LINELEFT, and SB_LINEDOWN the same as
            // SB_LINERIGHT, so both axes can share the codes.
            code = SB_LINEUP;
            break;
        case VK_UP:
            code = SB_LINEUP;
            break;
        case VK_RIGHT:
            bar = WM_HSCROLL;
            code = SB_LINEDOWN;
            break;
        case VK_DOWN:
            code = SB_LINEDOWN;
            break;
        default:
            break;
        }
        SendMessageW(hwnd, bar, code, 0);
        // Tested again because the scroll message ran handlers that may have destroyed the window.
        if (w && kyt::win::IsWindow(hwnd) && !w->modal_)
            g_modeless = hwnd;
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
    case WM_HSCROLL:
        if (w && w->CanScroll(SB_HORZ))
            w->ScrollHorizontal(wParam, 0);
        return 0;
    case WM_VSCROLL:
        if (w && w->CanScroll(SB_VERT))
            w->ScrollVertical(wParam, 0);
        return 0;
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL: {
        const int bar = msg == WM_MOUSEWHEEL ? SB_VERT : SB_HORZ;
        // The wheel distance is signed: 0xFF88 has to be read as -120 and not as 65416.
        const int delta = static_cast<int16_t>(HIWORD(wParam));
        if (w && w->CanScroll(bar)) {
            if (delta != 0) {
                if (bar == SB_VERT)
                    w->ScrollVertical(0, delta);
                else
                    w->ScrollHorizontal(0, delta);
            }
            return 0;
        }
        // The default procedure passes the wheel on to the parent, so an outer window can scroll
        // when this one cannot.
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
    case WM_DPICHANGED: {
        if (!w)
            return 0;
        RECT client{};
        GetClientRect(hwnd, &client);
        const float before = KytUiDpi_ScaleFactor(w->previousDpi_ > 0 ? w->previousDpi_ : 96);
        // The client area is scaled by the ratio of new to old scale, so going from 1.0 to 1.5
        // turns a width of 800 into 1200. The frame is then added at its size for the new DPI.
        const float factor = KytUiDpi_ScaleFactor(w->GetDpi()) / (before > 0.0f ? before : 1.0f);
        RECT r{0, 0, static_cast<int>(static_cast<float>(client.right - client.left) * factor),
               static_cast<int>(static_cast<float>(client.bottom - client.top) * factor)};
        KytUiDpi_AdjustWindowRectExForDpi(&r, w->style_, w->menu_ ? TRUE : FALSE, w->exStyle_,
                                          static_cast<UINT>(w->GetDpi()));
        const auto* suggested = reinterpret_cast<const RECT*>(lParam);
        RECT now{};
        GetWindowRect(hwnd, &now);
        // The position comes from the system's suggestion, but the size is the one computed here
        // from the client area.
        const int left = suggested ? suggested->left : now.left;
        const int top = suggested ? suggested->top : now.top;
        SetWindowPos(hwnd, nullptr, left, top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
        if (kyt::win::IsWindow(hwnd))
            w->UpdateLayout(1);
        return 0;
    }
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

LRESULT KytUiWindow::WndProcEx(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, int* handled)
{
    // Handlers that take an argument get the address of this record and can set its result, which
    // is returned when the message counts as handled. done decides that; for most events it
    // follows the handler's answer.
    KytUiMessage rec{hwnd, msg, wParam, lParam, 0};
    const auto arg = reinterpret_cast<intptr_t>(&rec);
    int done = 0;
    int closeResult = 0;
    switch (msg) {
    case WM_CREATE:
        KYT_LOG_T(TAG, "window %s : WM_CREATE", Name());
        Raise(KytUiWindowEvent_OnCreate, 0, nullptr);
        done = 1;
        break;
    case WM_CLOSE:
        KYT_LOG_T(TAG, "window %s : WM_CLOSE", Name());
        // done stays 0, so children are offered the message too. The answer is returned on its own
        // for WindowProc to judge the close.
        closeResult = Raise(KytUiWindowEvent_OnClose, 0, nullptr);
        break;
    case WM_DESTROY:
        KYT_LOG_T(TAG, "window %s : WM_DESTROY", Name());
        Raise(KytUiWindowEvent_OnDestroy, 0, nullptr);
        break;
    case WM_TIMER:
        KYT_LOG_T(TAG, "window %s : WM_TIMER", Name());
        if (wParam == KYT_UI_MOUSE_TIMER) {
            POINT p{};
            RECT r{};
            // Polled because mouse messages stop once the pointer has left. The whole window
            // rectangle counts, so moving onto a child control is not leaving. The right and
            // bottom edges lie outside.
            const bool inside = GetCursorPos(&p) && GetWindowRect(hwnd, &r) && p.x >= r.left && p.x < r.right &&
                                p.y >= r.top && p.y < r.bottom;
            if (!inside) {
                if (mouseInside_) {
                    KYT_LOG_T(TAG, "mouse out %s", Name());
                    mouseInside_ = 0;
                    Raise(KytUiWindowEvent_OnMouseExited, 0, nullptr);
                }
                // hwnd_ is null when the "OnMouseExited" handler has destroyed the window.
                if (hwnd_)
                    KillTimer(hwnd, KYT_UI_MOUSE_TIMER);
                mouseTimer_ = 0;
            }
            done = 1;
        } else {
            done = Raise(KytUiWindowEvent_OnTimer, arg, nullptr) ? 1 : 0;
        }
        break;
    case WM_COMMAND: {
        KYT_LOG_T(TAG, "window %s : WM_COMMAND", Name());
        // The Enter key arrives as IDOK without a control. For the handler it is made to look like
        // a click on the default button; the original lParam is put back afterwards, so children
        // see the message as it was sent.
        if (LOWORD(wParam) == IDOK && defaultButton_)
            rec.lParam = reinterpret_cast<LPARAM>(defaultButton_->GetHandle());
        done = Raise(KytUiWindowEvent_OnCommand, arg, nullptr) ? 1 : 0;
        rec.lParam = lParam;
        break;
    }
    case WM_NOTIFY:
        // The answer is ignored, so notifications go on to the children in any case.
        Raise(KytUiWindowEvent_OnNotify, arg, nullptr);
        break;
    case WM_CONTEXTMENU:
        KYT_LOG_T(TAG, "window %s : WM_CONTEXTMENU", Name());
        done = Raise(KytUiWindowEvent_OnContextMenu, arg, nullptr) ? 1 : 0;
        break;
    case WM_LBUTTONDBLCLK:
        KYT_LOG_T(TAG, "window %s : WM_LBUTTONDBLCLK", Name());
        done = Raise(KytUiWindowEvent_OnLButtonDblClk, arg, nullptr) ? 1 : 0;
        break;
    case WM_WINDOWPOSCHANGED: {
        KYT_LOG_T(TAG, "window %s : WM_WINDOWPOSCHANGED", Name());
        const auto* pos = reinterpret_cast<const WINDOWPOS*>(lParam);
        const EventRecord& e = events_[KytUiWindowEvent_OnWindowPositionChanged];
        // This event has its own signature with position and size, so it is called here and not
        // through Raise.
        if (pos && e.handler)
            reinterpret_cast<KytUiPositionHandler>(e.handler)(this, e.user, pos->x, pos->y, pos->cx, pos->cy);
        // Posted once in the life of the object, so "OnShown" comes from the message loop after
        // the call that showed the window is over. Hiding and showing again does not repeat it.
        if (pos && (pos->flags & SWP_SHOWWINDOW) && !shownPosted_) {
            shownPosted_ = 1;
            PostMessageW(hwnd, KYT_UI_WM_SHOWN, 0, 0);
        }
        break;
    }
    case WM_INITMENUPOPUP: {
        KYT_LOG_T(TAG, "window %s : WM_INITMENUPOPUP", Name());
        bool called = false;
        Raise(KytUiWindowEvent_OnInitMenuPopup, arg, &called);
        // Having a handler is enough to count as handled; its answer does not matter.
        done = called ? 1 : 0;
        break;
    }
    case WM_SETCURSOR:
        // Child windows pass this message up with their own handle in wParam, and those are not
        // for this event.
        if (reinterpret_cast<HWND>(wParam) == hwnd)
            done = Raise(KytUiWindowEvent_OnSetCursor, arg, nullptr) ? 1 : 0;
        break;
    case WM_DPICHANGED:
        KYT_LOG_T(TAG, "window %s : WM_DPICHANGED", Name());
        if (created_)
            Raise(KytUiWindowEvent_OnDpiChanged, arg, nullptr);
        break;
    case WM_MOUSEMOVE:
        if (!mouseInside_) {
            KYT_LOG_T(TAG, "mouse in %s", Name());
            // Set before the event is raised, so that mouse messages handled inside the handler do
            // not raise it again.
            mouseInside_ = 1;
            Raise(KytUiWindowEvent_OnMouseEntered, 0, nullptr);
            if (!mouseTimer_ && kyt::win::IsWindow(hwnd))
                mouseTimer_ = SetTimer(hwnd, KYT_UI_MOUSE_TIMER, 100);
        }
        break;
    case WM_DISPLAYCHANGE:
        KYT_LOG_T(TAG, "window %s : WM_DISPLAYCHANGE", Name());
        Raise(KytUiWindowEvent_OnDisplayChange, arg, nullptr);
        break;
    case WM_ENTERSIZEMOVE:
        Raise(KytUiWindowEvent_OnBeginLiveResize, 0, nullptr);
        break;
    case WM_EXITSIZEMOVE:
        Raise(KytUiWindowEvent_OnEndLiveResize, 0, nullptr);
        break;
    case WM_PAINT:
        PaintMessage();
        done = 1;
        break;
    case WM_ERASEBKGND:
        // The result stays 0, which tells the system that nothing was erased. BeginPaint therefore
        // reports fErase, and PaintMessage fills the background on that sign.
        done = 1; // WM_PAINT draws the background
        break;
    case WM_SYSCOMMAND:
        KYT_LOG_T(TAG, "window %s : WM_SYSCOMMAND", Name());
        if (wParam == KYT_UI_SC_INSPECT) {
            KytElementInspectorWindow_Open(this);
            done = 1;
        }
        break;
    default:
        break;
    }
    // Private messages: "OnShown" and "OnTaskbarCreated" come first, then "OnUserMsg".
    if (msg >= WM_USER && msg <= 0xFFFE && !done) {
        if (msg == KYT_UI_WM_SHOWN)
            Raise(KytUiWindowEvent_OnShown, 0, nullptr);
        // Registered messages are numbered from 0xC000, so this one falls in the range tested
        // above. The test for 0 covers a failed registration.
        if (g_taskbarCreated && msg == g_taskbarCreated)
            Raise(KytUiWindowEvent_OnTaskbarCreated, 0, nullptr);
        if (*alive_ && kyt::win::IsWindow(hwnd))
            done = Raise(KytUiWindowEvent_OnUserMsg, arg, nullptr) ? 1 : 0;
    }
    // Children come after the window's own handler and get what it left unhandled. Creation and
    // destruction concern this window alone and are not passed on.
    if (!done && msg != WM_CREATE && msg != WM_DESTROY)
        done = OfferMessageToChildren(&rec);
    *handled = done;
    if (done)
        return rec.result;
    return msg == WM_CLOSE ? closeResult : 0;
}

void KytUiWindow::PaintMessage()
{
    // Kept in a local because painting the children can run code that clears hwnd_, while EndPaint
    // and ReleaseDC need the handle they were begun with.
    HWND hwnd = hwnd_;
    HDC dc = GetDC(hwnd);
    if (dc) {
        if (HFONT font = GetFontHandle())
            SelectObject(dc, font);
    }
    PAINTSTRUCT ps{};
    HDC pdc = BeginPaint(hwnd, &ps);
    RECT client{};
    GetClientRect(hwnd, &client);
    HBRUSH background = GetBackground();
    // The border is drawn just when the whole client area is being painted; a partial repaint
    // fills its own rectangle and leaves the border as it is.
    const bool whole = ps.rcPaint.left == client.left && ps.rcPaint.top == client.top &&
                       ps.rcPaint.right == client.right && ps.rcPaint.bottom == client.bottom;
    if (pdc && borderPen_ && whole) {
        SelectObject(pdc, borderPen_);
        SetROP2(pdc, R2_COPYPEN);
        if (ps.fErase && background)
            SelectObject(pdc, background);
        else
            SelectObject(pdc, GetStockObject(NULL_BRUSH));
        Rectangle(pdc, client.left, client.top, client.right, client.bottom);
    } else if (pdc && ps.fErase && background) {
        FillRect(pdc, &ps.rcPaint, background);
    }
    KytUiPaintContext ctx;
    ctx.msg = KytUiMessage{hwnd, WM_PAINT, 0, 0, 0};
    ctx.hdc = pdc;
    PaintChildren(&ctx);
    EndPaint(hwnd, &ps);
    if (dc)
        ReleaseDC(hwnd, dc);
}

// ---- layout ----

KytUiElement* KytUiWindow::GetRootElement() const
{
    if (children_.empty())
        return nullptr;
    // Further children are logged and otherwise ignored by layout: the first one is the root.
    if (children_.size() > 1)
        KYT_LOG_D(TAG, "window may only contain a single root element");
    return children_.front();
}

// Space is set aside as soon as the bar is switched on, even when the content fits, because the
// bar is then shown disabled and not removed. A bar that is off gives 0, so callers can subtract
// this without a test.
int KytUiWindow::BarWidth()
{
    return vScrollOn_ ? ScaleForDpi(GetSystemMetrics(SM_CXVSCROLL)) : 0;
}

int KytUiWindow::BarHeight()
{
    return hScrollOn_ ? ScaleForDpi(GetSystemMetrics(SM_CXHSCROLL)) : 0;
}

void KytUiWindow::Measure(const KytUiSize* available)
{
    // Kept so that UpdateLayout can repeat the measure of a child window with the same size.
    if (available)
        lastAvailable_ = *available;
    if (available)
        desiredSize_ = *available;
    MeasureSelf(available);
    bool called = false;
    const int go = Raise(KytUiWindowEvent_OnUpdateLayout, 0, &called);
    // A handler that answers 0 has taken over the layout, and the root is not measured. Without a
    // handler the normal path goes on.
    if (called && go == 0)
        return;
    if (KytUiElement* root = GetRootElement()) {
        KytUiSize a = available ? *available : desiredSize_;
        // The root is offered the space left beside the scroll bars, so that its content does not
        // end up beneath them.
        a.SetWidth(a.GetWidth() - BarWidth());
        a.SetHeight(a.GetHeight() - BarHeight());
        root->Measure(&a);
        minimumSize_ = root->GetDesiredSize();
        contentSize_ = root->GetContentSize();
    } else {
        contentSize_ = KytUiSize(actualWidth_, actualHeight_);
    }
}

void KytUiWindow::Arrange(const KytUiRect& r)
{
    lastArrange_ = r;
    PlaceInSlot(r);
    if (hwnd_)
        SetWindowPos(hwnd_, nullptr, x_, y_, actualWidth_, actualHeight_,
                     SWP_FRAMECHANGED | SWP_NOREDRAW | SWP_NOZORDER);
    bool called = false;
    const int go = Raise(KytUiWindowEvent_OnUpdateLayout, 0, &called);
    if (called && go == 0)
        return;
    // Has to come before the root is arranged, since it may pull the scroll positions back into
    // range.
    UpdateScrollBars();
    if (KytUiElement* root = GetRootElement())
        root->Arrange(KytUiRect(-hPos_, -vPos_, desiredSize_.GetWidth(), desiredSize_.GetHeight()));
}

void KytUiWindow::MeasureRoot(const KytUiSize& size)
{
    // Without a root element, minimumSize_ and contentSize_ keep their earlier values.
    desiredSize_ = size;
    if (KytUiElement* root = GetRootElement()) {
        root->Measure(&size);
        minimumSize_ = root->GetDesiredSize();
        contentSize_ = root->GetContentSize();
    }
}

void KytUiWindow::AddToTabOrder(void* context, KytUiElement* element)
{
    auto* list = static_cast<std::vector<KytUiElement*>*>(context);
    if (element->IsVisible() && element->GetTabStop())
        list->push_back(element);
}

void KytUiWindow::UpdateLayout(int redraw)
{
    if (!created_ || !hwnd_)
        return;
    if (child_) {
        // Measure writes lastAvailable_, so it is given a copy and not the field itself. A child
        // window replays its last slot, because its parent decides its size.
        const KytUiSize last = lastAvailable_;
        Measure(&last);
        Arrange(lastArrange_);
        return;
    }
    RECT client{};
    GetClientRect(hwnd_, &client);
    KytUiSize a(client.right - client.left, client.bottom - client.top);
    clientWidth_ = a.GetWidth();
    clientHeight_ = a.GetHeight();
    MeasureRoot(a);
    // The content needs more room than the client area has. A fixed window takes the minimum in
    // both directions: a client area of 300 x 200 with a minimum of 320 x 180 becomes 320 x 180. A
    // resizable one keeps the size the user gave it.
    if (minimumSize_.GetWidth() > a.GetWidth() || minimumSize_.GetHeight() > a.GetHeight()) {
        if (!resizable_)
            a = minimumSize_;
        // With a scroll bar switched on the window keeps its size and the surplus is reached by
        // scrolling.
        if (!hScrollOn_ && !vScrollOn_) {
            RECT wr{};
            GetWindowRect(hwnd_, &wr);
            // The corner does not matter: only the width and height are used after the frame has
            // been added.
            RECT r{wr.left, wr.top, wr.left + a.GetWidth(), wr.top + a.GetHeight()};
            KytUiDpi_AdjustWindowRectExForDpi(&r, style_, menu_ ? TRUE : FALSE, exStyle_, static_cast<UINT>(GetDpi()));
            SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                         SWP_NOMOVE | SWP_NOZORDER | SWP_NOREDRAW);
            // Resizing sends messages whose handlers may destroy the window, and WM_DESTROY then
            // clears hwnd_.
            if (!hwnd_)
                return;
            // A window that grows to its content before it is first shown is centred at its real size, not
            // at the size it was created with (a top-left corner in the middle of the screen).
            if (!IsWindowVisible(hwnd_)) {
                RECT now{};
                GetWindowRect(hwnd_, &now);
                int cx = 0, cy = 0;
                ComputeCenteredPosition(now.right - now.left, now.bottom - now.top, &cx, &cy);
                SetWindowPos(hwnd_, nullptr, cx, cy, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOREDRAW);
            }
            if (!hwnd_)
                return;
            // The first measure was made for the old size, so the root is measured again for the
            // one now in force.
            MeasureRoot(a);
        }
    }
    PlaceInSlot(KytUiRect(0, 0, desiredSize_.GetWidth(), desiredSize_.GetHeight()));
    UpdateScrollBars();
    if (KytUiElement* root = GetRootElement())
        root->Arrange(KytUiRect(-hPos_, -vPos_, desiredSize_.GetWidth(), desiredSize_.GetHeight()));
    tabOrder_.clear();
    KytUiElement::WalkTree(&tabOrder_, this, &KytUiWindow::AddToTabOrder);
    // The dialog manager moves the focus in stacking order from the top. Raising the elements from
    // last to first leaves the first on top: for A, B, C the calls go C, B, A and the order ends
    // as A, B, C.
    for (auto it = tabOrder_.rbegin(); it != tabOrder_.rend(); ++it)
        if (HWND h = (*it)->GetHandle())
            SetWindowPos(h, HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
    if (redraw && hwnd_)
        RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN);
}

void KytUiWindow::SizeToContent()
{
    if (!hwnd_)
        return;
    // Relies on minimumSize_ from an earlier measure, so a layout has to run before this call.
    RECT r{0, 0, minimumSize_.GetWidth(), minimumSize_.GetHeight()};
    KytUiDpi_AdjustWindowRectExForDpi(&r, style_, menu_ ? TRUE : FALSE, exStyle_, static_cast<UINT>(GetDpi()));
    SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOREDRAW);
}

// ---- scrolling ----

int KytUiWindow::CanScroll(int bar)
{
    // Compares the content with the visible part and not with the whole window: content of 500 in
    // a width of 400 with a bar of 17 can scroll, as 500 is more than 383.
    if (bar == SB_HORZ)
        return hScrollOn_ && contentSize_.GetWidth() > actualWidth_ - BarWidth() ? 1 : 0;
    return vScrollOn_ && contentSize_.GetHeight() > actualHeight_ - BarHeight() ? 1 : 0;
}

void KytUiWindow::UpdateScrollBars()
{
    const int16_t oldH = hPos_, oldV = vPos_;
    // The range starts at 0 and includes its end, so content of 500 gives a maximum of 499.
    hMax_ = static_cast<int16_t>(contentSize_.GetWidth() - 1);
    vMax_ = static_cast<int16_t>(contentSize_.GetHeight() - 1);
    const auto update = [&](int bar, bool on, int content, int page, int16_t& pos, int16_t max) {
        if (on && content > page) {
            // With content of 500 and a page of 383 the last position is 116, the same limit that
            // Scroll reaches as maximum less page. A position left over from larger content is
            // pulled back to it.
            pos = static_cast<int16_t>(std::max(0, std::min<int>(pos, content - page - 1)));
            if (hwnd_) {
                SCROLLINFO si;
                // SIF_DISABLENOSCROLL greys the bar out instead of removing it, so the client area
                // does not change its width when the content starts or stops fitting.
                si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL;
                si.nMin = 0;
                si.nMax = max;
                si.nPage = static_cast<UINT>(page);
                si.nPos = pos;
                SetScrollInfo(hwnd_, bar, &si, TRUE);
                EnableScrollBar(hwnd_, static_cast<UINT>(bar), ESB_ENABLE_BOTH);
            }
        } else {
            // When everything fits, the content returns to its start; an old offset would leave it
            // partly out of view with no way to scroll back.
            pos = 0;
            if (hwnd_)
                EnableScrollBar(hwnd_, static_cast<UINT>(bar), ESB_DISABLE_BOTH);
        }
    };
    update(SB_VERT, vScrollOn_ != 0, contentSize_.GetHeight(), actualHeight_ - BarHeight(), vPos_, vMax_);
    update(SB_HORZ, hScrollOn_ != 0, contentSize_.GetWidth(), actualWidth_ - BarWidth(), hPos_, hMax_);
    // Moves what is already drawn, child windows included, by the change of position: from 100 to
    // 40 shifts the content by +60.
    if (hwnd_ && (oldH != hPos_ || oldV != vPos_))
        ScrollWindowEx(hwnd_, oldH - hPos_, oldV - vPos_, nullptr, nullptr, nullptr, nullptr,
                       SW_SCROLLCHILDREN | SW_INVALIDATE);
}

void KytUiWindow::ScrollHorizontal(WPARAM code, int delta)
{
    Scroll(SB_HORZ, code, delta);
}

void KytUiWindow::ScrollVertical(WPARAM code, int delta)
{
    Scroll(SB_VERT, code, delta);
}

void KytUiWindow::Scroll(int bar, WPARAM code, int delta)
{
    const bool vertical = bar == SB_VERT;
    // References to the fields of the chosen axis, so that one body serves both directions and
    // writes back to the right members.
    int16_t& posRef = vertical ? vPos_ : hPos_;
    int16_t& remainder = vertical ? vRemainder_ : hRemainder_;
    const int minimum = 0;
    const int maximum = vertical ? vMax_ : hMax_;
    const int page = vertical ? actualHeight_ - BarHeight() : actualWidth_ - BarWidth();
    const int extent = vertical ? contentSize_.GetHeight() : contentSize_.GetWidth();
    // A line is a hundredth of the content and a page ten lines: 950 gives 9 and 90. The floor of
    // 1 keeps short content movable.
    const int lineStep = std::max(1, extent / 100);
    const int pageStep = std::max(1, (extent / 100) * 10);
    const int old = posRef;
    int pos = old;
    if (delta != 0) {
        UINT lines = 1;
        if (!SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &lines, 0))
            lines = 1;
        int sum = delta;
        // A leftover from earlier small wheel movements counts on just while the direction stays
        // the same; turning round drops it.
        if (remainder != 0 && (remainder > 0) == (delta > 0))
            sum = remainder + delta;
        int step = 0;
        // The system setting of -1 means one page per notch, and 120 is one notch. With three
        // lines of 9 a full notch moves 27.
        if (static_cast<int>(lines) == -1)
            step = sum * pageStep / 120;
        else
            step = MulDiv(sum, static_cast<int>(lines) * lineStep, 120);
        // A step is at most a page, whichever way it goes.
        step = std::clamp(step, -pageStep, pageStep);
        // Fine wheels send small distances. With 27 per notch a delta of 2 rounds to 0 and is
        // kept; the next 2 makes 4, which rounds to 1 and clears the remainder.
        remainder = static_cast<int16_t>(step == 0 ? sum : 0);
        pos -= step; // a positive step scrolls toward the start
    } else {
        switch (LOWORD(code)) {
        case SB_LINEUP:
            pos -= lineStep;
            break;
        case SB_LINEDOWN:
            pos += lineStep;
            break;
        case SB_PAGEUP:
            pos -= pageStep;
            break;
        case SB_PAGEDOWN:
            pos += pageStep;
            break;
        case SB_THUMBPOSITION:
        case SB_THUMBTRACK: {
            SCROLLINFO si;
            si.fMask = SIF_TRACKPOS;
            // The thumb position is asked for here because the message carries just 16 bits of it.
            if (hwnd_ && GetScrollInfo(hwnd_, bar, &si))
                pos = si.nTrackPos;
            break;
        }
        case SB_TOP:
            pos = minimum;
            break;
        case SB_BOTTOM:
            // Beyond the last valid position on purpose; the clamp after the switch brings it back
            // to maximum less page.
            pos = maximum;
            break;
        default:
            break;
        }
    }
    // The upper limit is applied first and the lower one last, so a page larger than the content
    // gives 0 and not a negative position.
    pos = std::max(minimum, std::min(pos, maximum - page));
    posRef = static_cast<int16_t>(pos);
    if (hwnd_) {
        // Sent even when the position did not change, so that a thumb dragged past the limit goes
        // back to the position in use.
        SetScrollRange(bar, minimum, maximum, page, pos);
        if (pos != old)
            ScrollWindowEx(hwnd_, vertical ? 0 : old - pos, vertical ? old - pos : 0, nullptr, nullptr, nullptr,
                           nullptr, SW_SCROLLCHILDREN | SW_INVALIDATE);
    }
}

void KytUiWindow::SetScrollRange(int bar, int minimum, int maximum, int page, int pos)
{
    SCROLLINFO si;
    si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL;
    si.nMin = minimum;
    si.nMax = maximum;
    // A window smaller than its own bars has a negative page, which would turn into a huge number
    // as an unsigned value.
    si.nPage = static_cast<UINT>(std::max(page, 0));
    si.nPos = pos;
    SetScrollInfo(hwnd_, bar, &si, TRUE);
}

// ---- positioning ----

void KytUiWindow::ComputeCenteredPosition(int width, int height, int* x, int* y)
{
    int px = 0, py = 0;
    // A minimised owner has no useful place on the screen, so the window is then centred by the
    // mouse pointer's monitor, as it is without an owner.
    if (owner_ && kyt::win::IsWindow(owner_) && !IsIconic(owner_)) {
        RECT o{};
        GetWindowRect(owner_, &o);
        // An owner at 100 with width 800 and a window of 400 give 100 + 200 = 300.
        px = o.left + ((o.right - o.left) - width) / 2;
        py = o.top + ((o.bottom - o.top) - height) / 2;
        MONITORINFO mi;
        if (GetMonitorInfoW(MonitorFromWindow(owner_, MONITOR_DEFAULTTONEAREST), &mi)) {
            // Kept on the work area; a window larger than it keeps its top-left corner (title, menu) on it.
            const RECT& wa = mi.rcWork;
            if (px + width > wa.right)
                px = wa.right - width;
            if (px < wa.left)
                px = wa.left;
            if (py + height > wa.bottom)
                py = wa.bottom - height;
            if (py < wa.top)
                py = wa.top;
        }
    } else {
        POINT cursor{};
        GetCursorPos(&cursor);
        MONITORINFO mi;
        if (GetMonitorInfoW(MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST), &mi)) {
            // Centred on the full monitor first and then held inside the work area, so a taskbar
            // shifts the window just when the two would overlap.
            const RECT& m = mi.rcMonitor;
            px = m.left + ((m.right - m.left) - width) / 2;
            py = m.top + ((m.bottom - m.top) - height) / 2;
            // Kept on the work area, its top-left corner first when it is larger.
            const RECT& wa = mi.rcWork;
            px = std::max(std::min(px, static_cast<int>(wa.right) - width), static_cast<int>(wa.left));
            py = std::max(std::min(py, static_cast<int>(wa.bottom) - height), static_cast<int>(wa.top));
        } else {
            // Last resort when the monitor cannot be read: the middle of the primary screen.
            px = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
            py = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
        }
    }
    if (x)
        *x = px;
    if (y)
        *y = py;
}

void KytUiWindow::CenterOnOwner()
{
    if (child_ || !hwnd_)
        return;
    RECT r{};
    GetWindowRect(hwnd_, &r);
    int x = 0, y = 0;
    ComputeCenteredPosition(r.right - r.left, r.bottom - r.top, &x, &y);
    SetWindowPos(hwnd_, nullptr, x, y, r.right - r.left, r.bottom - r.top, SWP_FRAMECHANGED | SWP_NOZORDER);
}

int KytUiWindow::MoveToWorkArea(DWORD monitorFlag, int corner)
{
    MONITORINFO mi;
    // A flag that allows no monitor leaves the query without one for a window that is off screen,
    // and the call then answers -1.
    if (!hwnd_ || !GetMonitorInfoW(MonitorFromWindow(hwnd_, monitorFlag), &mi))
        return -1;
    RECT r{};
    GetWindowRect(hwnd_, &r);
    const int w = r.right - r.left, h = r.bottom - r.top;
    const RECT& wa = mi.rcWork;
    int x = r.left, y = r.top;
    // 0 to 3 are top left, top right, bottom left and bottom right. Other values keep the window
    // where it is and move it just as far as needed: a left edge at -20 goes to 0 when the work
    // area starts there.
    switch (corner) {
    case 0:
        x = wa.left;
        y = wa.top;
        break;
    case 1:
        x = wa.right - w;
        y = wa.top;
        break;
    case 2:
        x = wa.left;
        y = wa.bottom - h;
        break;
    case 3:
        x = wa.right - w;
        y = wa.bottom - h;
        break;
    default:
        if (x < wa.left)
            x = wa.left;
        if (x + w > wa.right)
            x = wa.right - w;
        if (y < wa.top)
            y = wa.top;
        if (y + h > wa.bottom)
            y = wa.bottom - h;
        break;
    }
    SetWindowPos(hwnd_, nullptr, x, y, 0, 0, SWP_NOZORDER | SWP_NOSIZE);
    return 1;
}

void KytUiWindow::GetFrameSize(int* width, int* height)
{
    RECT wr{}, cr{};
    if (hwnd_) {
        GetWindowRect(hwnd_, &wr);
        GetClientRect(hwnd_, &cr);
    }
    // Guards the division while no DPI is known. The result is in unscaled units: a frame of 24
    // pixels at scale 1.5 answers 16.
    const float scale = GetScale() > 0.0f ? GetScale() : 1.0f;
    if (width)
        *width = static_cast<int>(static_cast<float>((wr.right - wr.left) - (cr.right - cr.left)) / scale);
    if (height)
        *height = static_cast<int>(static_cast<float>((wr.bottom - wr.top) - (cr.bottom - cr.top)) / scale);
}

void KytUiWindow::Restore()
{
    if (!hwnd_)
        return;
    ShowWindow(hwnd_, SW_RESTORE);
    // Keeps the element's own flag in step with the native window, which SW_RESTORE has made
    // visible.
    visible_ = 1;
}

// ---- other ----

void KytUiWindow::SetDefaultButton(KytUiElement* button)
{
    defaultButton_ = button;
    if (!button)
        return;
    // Tells the dialog manager which id the Enter key stands for. Set before the window exists,
    // the button is merely remembered for WM_COMMAND, and this message is not sent.
    if (hwnd_)
        SendMessageW(hwnd_, DM_SETDEFID, static_cast<WPARAM>(button->GetControlId()), 0);
    if (button->GetHandle())
        SendMessageW(button->GetHandle(), BM_SETSTYLE, BS_DEFPUSHBUTTON, 1);
}

void KytUiWindow::AddAccelerator(const KytUiAccelerator& a)
{
    // An accelerator table cannot be extended, so its entries are copied, the new one is added at
    // the end and a new table is built. Asking with a null buffer returns the number of entries.
    const int n = accel_ ? CopyAcceleratorTableW(accel_, nullptr, 0) : 0;
    std::vector<ACCEL> entries(static_cast<size_t>(n) + 1);
    if (n)
        CopyAcceleratorTableW(accel_, entries.data(), n);
    ACCEL& e = entries.back();
    e.fVirt = FVIRTKEY;
    if (a.modifiers & 1)
        e.fVirt |= FSHIFT;
    if (a.modifiers & 2)
        e.fVirt |= FCONTROL;
    if (a.modifiers & 4)
        e.fVirt |= FALT;
    e.key = a.key;
    e.cmd = static_cast<WORD>(a.command);
    // The old table is destroyed after the new one exists, so a failure here leaves the earlier
    // accelerators working.
    HACCEL table = CreateAcceleratorTableW(entries.data(), static_cast<int>(entries.size()));
    if (!table)
        return;
    if (accel_)
        DestroyAcceleratorTable(accel_);
    accel_ = table;
}

void KytUiWindow::SetMenu(HMENU menu)
{
    const HMENU previous = menu_;
    menu_ = menu;
    // A window that exists shows the new bar at once (one made later gets it at creation).
    if (hwnd_ && kyt::win::IsWindow(hwnd_))
        kyt::win::SetMenu(hwnd_, menu);
    // The window takes ownership of its menu. The old one is destroyed after the native window has
    // switched to the new bar, and setting the same menu again must not destroy it.
    if (previous && previous != menu)
        DestroyMenu(previous);
}

// ---- loops ----

int KytUiWindow::Run()
{
    KYT_LOG_T(TAG, "window %s : Run", Name());
    // The filter works with copies of the handle and table as they stand when the loop starts.
    const HWND self = hwnd_;
    const HACCEL table = accel_;
    const int rc = RunMessageLoop([self, table](const MSG& msg) {
        if (InspectorKey(msg))
            return true;
        // Accelerators count while this window is the active one, so another window's keys are not
        // turned into its commands. A true answer means that the message has been dealt with and
        // is not dispatched.
        if (table && GetActiveWindow() == self && TranslateAcceleratorW(self, table, &msg))
            return true;
        return g_modeless && IsDialogMessageW(g_modeless, &msg) != FALSE;
    });
    (void)rc;
    return 1;
}

int KytUiWindow::RunDialog()
{
    KYT_LOG_T(TAG, "window %s : RunDialog", Name());
    if (!hwnd_)
        return -1;
    const HWND self = hwnd_;
    const HACCEL table = accel_;
    // A shared copy that outlives the object, so the filter and the code after the loop can find
    // out that the window was deleted.
    const std::shared_ptr<bool> alive = alive_;
    inLoop_ = 1;
    endFlags_ = 0;
    const int rc = kyt::win::RunDialog(self, modal_ != 0, [this, self, table, alive](const MSG& msg) {
        // Once the dialog is ending or its object is gone, messages are left to normal dispatch.
        // The first test must stay first, because endFlags_ is a member of the object.
        if (!*alive || (endFlags_ & 1))
            return false;
        if (InspectorKey(msg))
            return true;
        // The dialog's own keys: the press belongs to the dialog or one of its children.
        if (IsDialogMessageW(self, &msg))
            return true;
        // Accelerators come after the dialog keys here, the other way round from Run.
        return table && TranslateAcceleratorW(self, table, &msg) != FALSE;
    });
    if (!*alive)
        return rc; // the window object went while its dialog ran
    inLoop_ = 0;
    // With the keep flag the mark of an ended dialog is wiped at once. Without it the mark stays
    // until the next RunDialog resets it.
    if (endFlags_ & KYT_UI_DIALOG_KEEP)
        endFlags_ = 0;
    result_ = rc;
    return rc;
}

int KytUiWindow::EndDialog(int result, int extraFlags)
{
    KYT_LOG_T(TAG, "window %s : EndDialog", Name());
    // Works once per loop: outside a loop, or when the dialog is already ending, it answers 0 and
    // the first result stands.
    if (!inLoop_ || (endFlags_ & 1) || !hwnd_)
        return 0;
    result_ = result;
    // The mark is set before the loop is told to end, so a close or a second EndDialog arriving
    // meanwhile finds the dialog already ending.
    endFlags_ |= 1 | extraFlags;
    // The seam's loop re-enables a modal owner and wakes with the stored result.
    kyt::win::EndDialog(hwnd_, result, extraFlags);
    return 1;
}
