/*
 * Runs a small button bar over a parent window: it paints the buttons, tracks hover and clicks,
 * lets the bar be dragged sideways and slides it out of view. KytSessionToolbar_NewForParent fills
 * a KytSessionToolbar and passes it to the window, whose procedure finds it through GWLP_USERDATA
 * and hands messages to OnMessage. Three timers drive hiding and sliding, and they go through
 * g_clock, which all bars share. The window may be gone before the object is;
 * KytSessionToolbar_Free releases what remains. Positions are kept in 96-DPI units and scaled when
 * used.
 */
#include "app/session_toolbar.h"

#include "app/session_commands.h"
#include "app/session_window.h"
#include "app/session_window_internal.h"

#include "platform/ui/commctrl.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"
#include "platform/ui/gdi.h"
#include "platform/ui/monitor.h"
#include "platform/ui/window.h"
#include "shared/resource.h"
#include "ui/bitmap.h"
#include "ui/dpi.h"
#include "ui/utilities.h"
#include "utils/log.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytSessionToolbar";
constexpr const char* CLASS_NAME = "KytSessionToolbar";
// The bar's background where the theme gives none.
constexpr COLORREF BANNER_COLOR = RGB(0x3A, 0x3A, 0x3A);

// Rows of the BUTTONS table, with x in 96-DPI units. A row's index must equal its kind, since
// KytSessionToolbar_GetButtonRect uses the kind as an index into the buttons copied from it.
struct ButtonPlace {
    int kind;
    int x;
    const char* image; // theme image; "_active" is its hover form, "@2x" its double size
};
// x follows from the bar width: close at 480 - 24 - 13, restore and minimize 27 further left each, pin at 24 + 16.
constexpr ButtonPlace BUTTONS[KYT_TOOLBAR_BUTTON_COUNT] = {
    {KYT_TOOLBAR_BUTTON_MENU, 13, "btn_menu"},          {KYT_TOOLBAR_BUTTON_PIN, 40, "btn_pin"},
    {KYT_TOOLBAR_BUTTON_MINIMIZE, 389, "btn_minimize"}, {KYT_TOOLBAR_BUTTON_RESTORE, 416, "btn_restore"},
    {KYT_TOOLBAR_BUTTON_CLOSE, 443, "btn_close"},
};
constexpr const char* UNPIN_IMAGE = "btn_unpin";
constexpr int BUTTON_Y = 2;

struct Button {
    int kind = 0;
    int x = 0;
    int y = BUTTON_Y;
    int width = KYT_SESSION_TOOLBAR_BUTTON_SIZE;
    int height = KYT_SESSION_TOOLBAR_BUTTON_SIZE;
    bool hover = false;
    // normal, hover, and for the pin the pinned normal and pinned hover images (premultiplied BGRA)
    std::unique_ptr<KytUiBitmap> images[4];
};

KytSessionToolbarClock g_clock;

// Starting an id that already runs on the window replaces that timer under SetTimer, so the hide
// wait begins anew instead of running twice.
UINT_PTR StartTimer(HWND hwnd, UINT_PTR id, UINT ms)
{
    if (g_clock.setTimer)
        return g_clock.setTimer(g_clock.context, hwnd, id, ms);
    return SetTimer(hwnd, id, ms);
}

void StopTimer(HWND hwnd, UINT_PTR id)
{
    if (g_clock.killTimer)
        g_clock.killTimer(g_clock.context, hwnd, id);
    else
        KillTimer(hwnd, id);
}

} // namespace

struct KytSessionToolbar {
    // Set in WM_CREATE and null again after WM_DESTROY; the public functions take null to mean
    // there is no bar window.
    HWND hwnd = nullptr;
    HWND parent = nullptr;
    KytSessionWindow* window = nullptr;
    KytSessionToolbarActions actions;
    // Holds the off-screen canvas during Paint; made in WM_CREATE and deleted in
    // KytSessionToolbar_Free.
    HDC memoryDc = nullptr;
    UINT dpi = 96;
    KytUiDpi* dpiTable = nullptr;
    HBRUSH banner = nullptr;    // the theme's, or ownBanner
    HBRUSH ownBanner = nullptr; // made when there is no theme
    KytResource* resources = nullptr;
    bool pinned = false;
    // True from the start of the upward slide until a downward slide starts or the bar is shown
    // anew. It is not the window's own visibility.
    bool hidden = false;
    bool visible = false;
    bool dragging = false;
    // Kind of the button under the last left press, or -1 for none.
    int pressed = -1;
    // Set while the popup is up, so that the pointer leaving the bar for the menu does not start
    // the hide wait.
    bool menuOpen = false;
    POINT dragStart;
    int slide = 0; // ticks of the running slide
    Button buttons[KYT_TOOLBAR_BUTTON_COUNT];
};

namespace {

// MulDiv rounds to the nearest integer: at 144 DPI the height 29 is 43.5 and becomes 44.
int Scaled(const KytSessionToolbar* t, int value)
{
    return MulDiv(value, static_cast<int>(t->dpi), 96);
}

int ParentWidth(const KytSessionToolbar* t)
{
    RECT r;
    if (!GetClientRect(t->parent, &r))
        return 0;
    return r.right - r.left;
}

// Position and size are scaled separately and then added: the menu button at 144 DPI is x 20 (from
// 19.5), y 3, right 56, bottom 39.
RECT ButtonRect(const KytSessionToolbar* t, const Button& b)
{
    const int x = Scaled(t, b.x);
    const int y = Scaled(t, b.y);
    return RECT{x, y, x + Scaled(t, b.width), y + Scaled(t, b.height)};
}

// Right and bottom edges are exclusive. At 96 DPI x = 36 still hits the menu button (13 to 37),
// while 37 to 39 fall in the gap before the pin and give -1, which OnMessage treats as a place to
// drag.
int HitTest(const KytSessionToolbar* t, POINT p)
{
    for (const Button& b : t->buttons) {
        const RECT r = ButtonRect(t, b);
        if (p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom)
            return b.kind;
    }
    return -1;
}

// Centres the bar: 480 wide in a 1920 parent gives x = 720. This drops any position the user
// dragged it to.
void PlaceAtTop(KytSessionToolbar* t, UINT extraFlags)
{
    const int width = Scaled(t, KYT_SESSION_TOOLBAR_WIDTH);
    const int height = Scaled(t, KYT_SESSION_TOOLBAR_HEIGHT);
    SetWindowPos(t->hwnd, HWND_TOP, (ParentWidth(t) - width) / 2, 0, width, height, SWP_NOACTIVATE | extraFlags);
}

void MoveTo(KytSessionToolbar* t, int x, int y)
{
    SetWindowPos(t->hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Converts to the parent's client coordinates, the ones SetWindowPos expects for a child, so the
// result can go straight back into MoveTo.
POINT Position(const KytSessionToolbar* t)
{
    RECT r;
    GetWindowRect(t->hwnd, &r);
    POINT p{r.left, r.top};
    ScreenToClient(t->parent, &p);
    return p;
}

// A WM_MOUSELEAVE request is used up once the message arrives, so WM_MOUSEMOVE asks again.
void TrackLeave(HWND hwnd)
{
    TRACKMOUSEEVENT track;
    track.dwFlags = TME_LEAVE;
    track.hwndTrack = hwnd;
    TrackMouseEvent(&track);
}

// The 1x / 2x pair of a theme image for the scale; null without a theme or without the image.
std::unique_ptr<KytUiBitmap> LoadImage(KytResource* resources, const std::string& name, float scale)
{
    if (!resources)
        return nullptr;
    HBITMAP normal = KytResource_GetImageByName(resources, name.c_str());
    if (!normal)
        return nullptr;
    HBITMAP doubled = KytResource_GetImageByName(resources, (name + "@2x").c_str());
    return std::make_unique<KytUiBitmap>(normal, doubled, scale);
}

void SetScale(KytSessionToolbar* t)
{
    const float scale = KytUiDpi_ScaleFactor(static_cast<int>(t->dpi));
    for (Button& b : t->buttons) {
        for (auto& image : b.images) {
            if (image)
                image->SetScale(scale);
        }
    }
}

// Both directions share the slide counter, so the upward timer must stop before the count
// restarts. Clearing hidden keeps further mouse moves from restarting the slide.
void StartSlideDown(KytSessionToolbar* t)
{
    StopTimer(t->hwnd, KYT_TOOLBAR_TIMER_SLIDE_UP);
    t->hidden = false;
    t->slide = 0;
    StartTimer(t->hwnd, KYT_TOOLBAR_TIMER_SLIDE_DOWN, KYT_TOOLBAR_SLIDE_STEP);
}

// One slide step: sliding down places the bar at k x s - H, sliding up at -k x s; the slide ends after the step at
// which (k + 1) x s reaches H. Sliding down ends with the bar at the top edge itself.
void SlideStep(KytSessionToolbar* t, bool down)
{
    const int step = std::max(1, Scaled(t, 1));
    const int height = Scaled(t, KYT_SESSION_TOOLBAR_HEIGHT);
    // At 96 DPI the step is 1 and the height 29, so k runs from 0 to 28. Down goes from -29 to -2
    // and then to 0; up ends at -28 with one row left to touch. At 144 DPI the step is 2 and the
    // height 44, and up ends at -42 with two rows left.
    const int k = t->slide++;
    const POINT at = Position(t);
    const bool last = (k + 1) * step >= height;
    const int y = down ? (last ? 0 : k * step - height) : -k * step;
    MoveTo(t, at.x, y);
    if (last) {
        t->slide = 0;
        StopTimer(t->hwnd, down ? KYT_TOOLBAR_TIMER_SLIDE_DOWN : KYT_TOOLBAR_TIMER_SLIDE_UP);
    }
}

void Act(KytSessionToolbar* t, int kind)
{
    switch (kind) {
    case KYT_TOOLBAR_BUTTON_MENU: {
        // Left edge of the menu button and bottom edge of the bar, so the menu opens just below.
        POINT p{13, 29};
        p.x = Scaled(t, p.x);
        p.y = Scaled(t, p.y);
        ClientToScreen(t->hwnd, &p);
        t->menuOpen = true;
        StopTimer(t->hwnd, KYT_TOOLBAR_TIMER_HIDE);
        const UINT command = t->actions.chooseCommand ? t->actions.chooseCommand(t->actions.context, p) : 0;
        t->menuOpen = false;
        if (command && IsWindow(t->parent))
            SendMessageW(t->parent, WM_COMMAND, command, 0);
        // The window may have gone while the menu was open or the command ran; WM_DESTROY sets
        // hwnd to null, and then no wait is started. This restart is needed because WM_MOUSELEAVE
        // skips it while the menu is open.
        if (IsWindow(t->hwnd))
            StartTimer(t->hwnd, KYT_TOOLBAR_TIMER_HIDE, KYT_TOOLBAR_HIDE_DELAY);
        break;
    }
    case KYT_TOOLBAR_BUTTON_PIN:
        // Starts no timer: unpinning happens with the pointer on the bar, and leaving it starts
        // the wait.
        t->pinned = !t->pinned;
        InvalidateRect(t->hwnd, nullptr, FALSE);
        break;
    case KYT_TOOLBAR_BUTTON_MINIMIZE:
        ShowWindow(t->parent, SW_MINIMIZE);
        break;
    case KYT_TOOLBAR_BUTTON_RESTORE:
        if (t->actions.toggleFullscreen)
            t->actions.toggleFullscreen(t->actions.context);
        break;
    case KYT_TOOLBAR_BUTTON_CLOSE:
        // Posted rather than sent, so this handler returns before the parent starts closing and
        // perhaps destroys the bar.
        PostMessageW(t->parent, WM_CLOSE, 0, 0);
        break;
    default:
        break;
    }
}

// Draws the dirty rectangle off screen and copies it in one go, so no half-drawn state shows. The
// canvas is only as large as that rectangle, hence area.left and area.top are subtracted from
// button positions.
void Paint(KytSessionToolbar* t)
{
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(t->hwnd, &ps);
    if (!hdc)
        return;
    const RECT& area = ps.rcPaint;
    const int width = area.right - area.left;
    const int height = area.bottom - area.top;
    if (width > 0 && height > 0) {
        HBITMAP canvas = CreateCompatibleBitmap(hdc, width, height);
        HGDIOBJ previous = SelectObject(t->memoryDc, canvas);
        const RECT fill{0, 0, width, height};
        FillRect(t->memoryDc, &fill, t->banner);
        HDC source = CreateCompatibleDC(hdc);
        for (const Button& b : t->buttons) {
            // Bit 1 means pinned and bit 0 hover, so a pinned pin under the pointer uses image 3.
            // If that image is missing, index & 2 falls back to the normal image of the same pin
            // state, here 2.
            const int index = (b.kind == KYT_TOOLBAR_BUTTON_PIN && t->pinned ? 2 : 0) + (b.hover ? 1 : 0);
            const KytUiBitmap* image = b.images[index] ? b.images[index].get() : b.images[index & 2].get();
            if (!image || !image->GetCurrent())
                continue;
            BITMAP info;
            if (!GetObjectW(image->GetCurrent(), sizeof(info), &info))
                continue;
            // The picture at its drawing size, centred on the button.
            const RECT r = ButtonRect(t, b);
            const KytUiSize size = image->GetSize();
            const int x = r.left + ((r.right - r.left) - size.GetWidth()) / 2 - area.left;
            const int y = r.top + ((r.bottom - r.top) - size.GetHeight()) / 2 - area.top;
            HGDIOBJ old = SelectObject(source, image->GetCurrent());
            BLENDFUNCTION blend;
            blend.SourceConstantAlpha = 255;
            blend.AlphaFormat = AC_SRC_ALPHA;
            // Source and target sizes may differ, as with a double-size bitmap; AlphaBlend
            // stretches the whole bitmap to the drawing size.
            AlphaBlend(t->memoryDc, x, y, size.GetWidth(), size.GetHeight(), source, 0, 0, info.bmWidth, info.bmHeight,
                       blend);
            SelectObject(source, old);
        }
        DeleteDC(source);
        BitBlt(hdc, area.left, area.top, width, height, t->memoryDc, 0, 0, SRCCOPY);
        // A bitmap still selected into a DC cannot be deleted, so the previous one goes back
        // first.
        SelectObject(t->memoryDc, previous);
        DeleteObject(canvas);
    }
    EndPaint(t->hwnd, &ps);
}

LRESULT OnMessage(KytSessionToolbar* t, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_TIMER:
        if (wParam == KYT_TOOLBAR_TIMER_HIDE) {
            // Window timers repeat; stopping it here makes the wait fire once. A pinned bar lets
            // it run out without sliding.
            StopTimer(hwnd, KYT_TOOLBAR_TIMER_HIDE);
            if (!t->pinned) {
                t->hidden = true;
                t->slide = 0;
                StartTimer(hwnd, KYT_TOOLBAR_TIMER_SLIDE_UP, KYT_TOOLBAR_SLIDE_STEP);
            }
        } else if (wParam == KYT_TOOLBAR_TIMER_SLIDE_DOWN) {
            SlideStep(t, true);
        } else if (wParam == KYT_TOOLBAR_TIMER_SLIDE_UP) {
            SlideStep(t, false);
        }
        return 0;
    case WM_MOUSEMOVE: {
        const POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        StopTimer(hwnd, KYT_TOOLBAR_TIMER_HIDE);
        if (t->hidden)
            StartSlideDown(t);
        if (!t->dragging) {
            const int hit = HitTest(t, p);
            bool changed = false;
            for (Button& b : t->buttons) {
                const bool hover = b.kind == hit;
                changed |= hover != b.hover;
                b.hover = hover;
            }
            if (changed) {
                InvalidateRect(hwnd, nullptr, FALSE);
                UpdateWindow(hwnd);
            }
        } else if (GetKeyState(VK_CONTROL) & 0x8000) {
            // Dragging stays on and dragStart is unchanged, so the next move without Ctrl brings
            // the bar back under the pointer.
            PlaceAtTop(t, SWP_NOZORDER);
        } else {
            const POINT at = Position(t);
            const int width = Scaled(t, KYT_SESSION_TOOLBAR_WIDTH);
            // p is relative to the bar: grabbed at 100 with the pointer now at 110, a bar at 720
            // moves to 730, and the pointer is over 100 again. The inner max keeps the upper bound
            // from going below 0 in a parent narrower than the bar, which std::clamp does not
            // allow.
            const int x = std::clamp(at.x + p.x - t->dragStart.x, 0, std::max(0, ParentWidth(t) - width));
            MoveTo(t, x, at.y);
        }
        TrackLeave(hwnd);
        return 0;
    }
    case WM_LBUTTONDOWN: {
        const POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        t->pressed = HitTest(t, p);
        if (t->pressed < 0) {
            // Capture keeps the moves coming when the pointer runs off the narrow bar during a
            // drag.
            SetCapture(hwnd);
            t->dragging = true;
            t->dragStart = p;
        }
        return 0;
    }
    case WM_LBUTTONUP: {
        const POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        if (GetCapture() == hwnd)
            ReleaseCapture();
        t->dragging = false;
        // Copied and reset before Act, which can run a popup menu and so handle further messages
        // before it returns.
        const int pressed = t->pressed;
        t->pressed = -1;
        if (pressed >= 0) {
            const int hit = HitTest(t, p);
            if (hit >= 0)
                Act(t, hit);
        }
        return 0;
    }
    // Also ends the drag when another window takes the capture and no button release arrives here.
    case WM_CAPTURECHANGED:
        t->dragging = false;
        return 0;
    case WM_MOUSELEAVE: {
        bool changed = false;
        for (Button& b : t->buttons) {
            changed |= b.hover;
            b.hover = false;
        }
        if (changed)
            InvalidateRect(hwnd, nullptr, FALSE);
        if (!t->menuOpen)
            StartTimer(hwnd, KYT_TOOLBAR_TIMER_HIDE, KYT_TOOLBAR_HIDE_DELAY);
        return 0;
    }
    case WM_PAINT:
        Paint(t);
        return 0;
    case WM_ERASEBKGND:
        return 1;
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

LRESULT KytSessionToolbar_WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Messages sent before WM_CREATE find no user data and take the default path below. From here
    // on the object and the window know each other.
    if (msg == WM_CREATE) {
        auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        auto* t = static_cast<KytSessionToolbar*>(cs->lpCreateParams);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(t));
        t->hwnd = hwnd;
        t->parent = GetParent(hwnd);
        UINT dpiX = 96;
        UINT dpiY = 96;
        KytUiDpi_GetDpiForMonitor(MonitorFromWindow(t->parent, MONITOR_DEFAULTTONEAREST), 0, &dpiX, &dpiY);
        t->dpi = dpiX ? dpiX : 96;
        HDC screen = GetDC(hwnd);
        t->memoryDc = CreateCompatibleDC(screen);
        ReleaseDC(hwnd, screen);
        TrackLeave(hwnd);
        StartTimer(hwnd, KYT_TOOLBAR_TIMER_HIDE, KYT_TOOLBAR_HIDE_DELAY);
        return 0;
    }
    auto* t = reinterpret_cast<KytSessionToolbar*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!t)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    if (msg == WM_DESTROY) {
        for (UINT_PTR id : {KYT_TOOLBAR_TIMER_HIDE, KYT_TOOLBAR_TIMER_SLIDE_DOWN, KYT_TOOLBAR_TIMER_SLIDE_UP})
            StopTimer(hwnd, id);
        // Cuts the link both ways: later messages get default handling, and the object outlives
        // its window until KytSessionToolbar_Free.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        t->hwnd = nullptr;
        return 0;
    }
    return OnMessage(t, hwnd, msg, wParam, lParam);
}

} // namespace

namespace {

UINT ChooseFromContextMenu(void* context, POINT screen)
{
    return KytSessionWindow_TrackContextMenu(static_cast<KytSessionWindow*>(context), screen);
}

void ToggleFullscreenAction(void* context)
{
    KytSessionWindow_ToggleFullscreen(static_cast<KytSessionWindow*>(context));
}

} // namespace

// The actions keep the window pointer as context, so the window must outlive the use of the bar.
// The local struct may go, as it is copied.
KytSessionToolbar* KytSessionToolbar_New(KytSessionWindow* window)
{
    if (!window || !window->hwnd)
        return nullptr;
    KytSessionToolbarActions actions;
    actions.context = window;
    actions.chooseCommand = ChooseFromContextMenu;
    actions.toggleFullscreen = ToggleFullscreenAction;
    return KytSessionToolbar_NewForParent(window->hwnd, &actions);
}

// Null means an invalid parent or no memory. If the class or window cannot be made, the object is
// still returned with a null hwnd and must be freed as usual.
KytSessionToolbar* KytSessionToolbar_NewForParent(HWND parent, const KytSessionToolbarActions* actions)
{
    if (!IsWindow(parent))
        return nullptr;
    auto* t = new (std::nothrow) KytSessionToolbar;
    if (!t)
        return nullptr;
    if (actions)
        t->actions = *actions;
    t->dpiTable = KytUiDpi_Get();
    t->resources = KytResource_Get();
    t->banner = t->resources ? KytResource_GetBannerBrush(t->resources) : nullptr;
    // Only a brush made here is deleted later; one from the theme is left alone.
    if (!t->banner)
        t->banner = t->ownBanner = CreateSolidBrush(BANNER_COLOR);
    RECT parentRect;
    GetClientRect(parent, &parentRect);
    UINT dpiX = 96;
    UINT dpiY = 96;
    KytUiDpi_GetDpiForMonitor(MonitorFromWindow(parent, MONITOR_DEFAULTTONEAREST), 0, &dpiX, &dpiY);
    const int width = KytUiDpi_Scale(KYT_SESSION_TOOLBAR_WIDTH, static_cast<int>(dpiX));
    const int height = KytUiDpi_Scale(KYT_SESSION_TOOLBAR_HEIGHT, static_cast<int>(dpiX));
    // The buttons with their pictures for the scale of the monitor.
    const float scale = KytUiDpi_ScaleFactor(static_cast<int>(dpiX));
    for (int i = 0; i < KYT_TOOLBAR_BUTTON_COUNT; ++i) {
        Button& b = t->buttons[i];
        b.kind = BUTTONS[i].kind;
        b.x = BUTTONS[i].x;
        b.images[0] = LoadImage(t->resources, BUTTONS[i].image, scale);
        b.images[1] = LoadImage(t->resources, std::string(BUTTONS[i].image) + "_active", scale);
        if (b.kind == KYT_TOOLBAR_BUTTON_PIN) {
            b.images[2] = LoadImage(t->resources, UNPIN_IMAGE, scale);
            b.images[3] = LoadImage(t->resources, std::string(UNPIN_IMAGE) + "_active", scale);
        }
    }
    WNDCLASSEXX wc;
    // CS_DBLCLKS turns the second press of a double click into WM_LBUTTONDBLCLK, which OnMessage
    // leaves to the default. pressed stays -1, so double-clicking the pin toggles it once.
    wc.style = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS;
    wc.lpfnWndProc = KytSessionToolbar_WndProc;
    // The bar paints its own background (the brush of the first bar may not outlive the class).
    wc.lpszClassName = CLASS_NAME;
    // A second bar in the process finds the class already registered and reuses it.
    if (!RegisterClassExX(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        KYT_LOG_W(TAG, "KytSessionToolbar_New: cannot register the class (%u)", GetLastError());
        return t; // the buttons stand, without a bar window
    }
    // The returned handle is not stored because WM_CREATE has already put it in t->hwnd. Without
    // WS_VISIBLE the bar stays hidden until KytSessionToolbar_Show.
    if (!CreateWindowExX(WS_EX_TOPMOST, CLASS_NAME, CLASS_NAME, WS_CHILD, (parentRect.right - width) / 2, 0, width,
                         height, parent, nullptr, nullptr, t))
        KYT_LOG_W(TAG, "KytSessionToolbar_New: cannot create the bar (%u)", GetLastError());
    return t;
}

void KytSessionToolbar_Show(KytSessionToolbar* toolbar, bool visible)
{
    if (!toolbar || !toolbar->hwnd)
        return;
    toolbar->visible = visible;
    if (visible) {
        // Drops any slide in progress, so the bar appears fully down and its wait starts afresh.
        toolbar->hidden = false;
        toolbar->slide = 0;
        StopTimer(toolbar->hwnd, KYT_TOOLBAR_TIMER_SLIDE_DOWN);
        StopTimer(toolbar->hwnd, KYT_TOOLBAR_TIMER_SLIDE_UP);
        PlaceAtTop(toolbar, 0);
        ShowWindow(toolbar->hwnd, SW_SHOWNORMAL);
        StartTimer(toolbar->hwnd, KYT_TOOLBAR_TIMER_HIDE, KYT_TOOLBAR_HIDE_DELAY);
    } else {
        for (UINT_PTR id : {KYT_TOOLBAR_TIMER_HIDE, KYT_TOOLBAR_TIMER_SLIDE_DOWN, KYT_TOOLBAR_TIMER_SLIDE_UP})
            StopTimer(toolbar->hwnd, id);
        ShowWindow(toolbar->hwnd, SW_HIDE);
    }
}

// Ignores a DPI of 0. Without a window it still updates the scale, so button rectangles follow the
// new DPI. The hide wait is stopped and not restarted here; the next WM_MOUSELEAVE or show starts
// it.
void KytSessionToolbar_SetDpi(KytSessionToolbar* toolbar, UINT dpi)
{
    if (!toolbar || dpi == 0)
        return;
    if (toolbar->hwnd) {
        for (UINT_PTR id : {KYT_TOOLBAR_TIMER_HIDE, KYT_TOOLBAR_TIMER_SLIDE_DOWN, KYT_TOOLBAR_TIMER_SLIDE_UP})
            StopTimer(toolbar->hwnd, id);
    }
    toolbar->dpi = dpi;
    toolbar->slide = 0;
    SetScale(toolbar);
    if (toolbar->hwnd) {
        PlaceAtTop(toolbar, SWP_NOZORDER);
        // The parent is redrawn as well, since the bar may have moved off an area it covered.
        RedrawWindow(toolbar->parent, nullptr, nullptr, RDW_ERASE | RDW_INVALIDATE);
    }
}

void KytSessionToolbar_Free(KytSessionToolbar* toolbar)
{
    if (!toolbar)
        return;
    for (Button& b : toolbar->buttons) {
        for (auto& image : b.images)
            image.reset();
    }
    // DestroyWindow delivers WM_DESTROY before it returns, and that handler writes to the object,
    // so the delete must come after it.
    if (toolbar->hwnd)
        DestroyWindow(toolbar->hwnd);
    if (toolbar->memoryDc)
        DeleteDC(toolbar->memoryDc);
    if (toolbar->ownBanner)
        DeleteObject(toolbar->ownBanner);
    // Balances the KytResource_Get in KytSessionToolbar_NewForParent, after the images loaded from
    // the resources are dropped.
    if (toolbar->resources)
        KytResource_Release();
    if (toolbar->dpiTable)
        KytUiDpi_Release();
    delete toolbar;
}

// Copies the struct, but context must stay valid while it is installed. A timer started under one
// clock is stopped through whichever is current, so switch while no bar has timers running.
void KytSessionToolbar_SetClock(const KytSessionToolbarClock* clock)
{
    g_clock = clock ? *clock : KytSessionToolbarClock{};
}

HWND KytSessionToolbar_GetWindow(KytSessionToolbar* toolbar)
{
    return toolbar ? toolbar->hwnd : nullptr;
}

bool KytSessionToolbar_IsPinned(KytSessionToolbar* toolbar)
{
    return toolbar && toolbar->pinned;
}

bool KytSessionToolbar_IsHidden(KytSessionToolbar* toolbar)
{
    return toolbar && toolbar->hidden;
}

int KytSessionToolbar_HitTest(KytSessionToolbar* toolbar, POINT point)
{
    return toolbar ? HitTest(toolbar, point) : -1;
}

// At 96 DPI the close button gives left 443, top 2, right 467, bottom 26. A null bar or a kind
// outside 0 to 4 gives an empty rectangle.
RECT KytSessionToolbar_GetButtonRect(KytSessionToolbar* toolbar, int kind)
{
    if (!toolbar || kind < 0 || kind >= KYT_TOOLBAR_BUTTON_COUNT)
        return RECT{};
    return ButtonRect(toolbar, toolbar->buttons[kind]);
}
