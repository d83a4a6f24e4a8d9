/*
 * Runs a small animated child window that paints its dots into an off-screen bitmap and copies the
 * result across in one go. Construction goes through Init, which starts GDI+ when needed and
 * counts the spinner, and Create, whose window gets its object pointer in WM_CREATE. Start sets a
 * timer; each tick advances step_ and invalidates the window, and WM_PAINT lets PaintDots turn
 * step_ into a rotation and spinning_ into opacity. The GDI+ token and the count are shared by the
 * whole process, so Destroy must give up a spinner's share exactly once.
 */
#include "ui/spinner.h"

#include "platform/ui/gdiplus.h"
#include "ui/utilities.h"
#include "utils/log.h"

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytUiCircularProgressBar";
constexpr UINT_PTR kTimer = 0;
constexpr UINT kPeriodMs = 75;

// Process-wide, UI thread only.
uintptr_t g_gdiplusToken = 0;
// Raised in Init and lowered in Destroy; the fall to zero is what shuts GDI+ down.
int32_t g_spinners = 0;

} // namespace

int32_t KytUiCircularProgressBar_Count()
{
    return g_spinners;
}

KytUiCircularProgressBar::KytUiCircularProgressBar(KytUiElement* parent) : KytUiElement(parent)
{
    // The in-class initialisers have already run, so a message handled while the window is being
    // created finds usable values.
    Init();
    step_ = 0;
    spinning_ = 0;
    visibleWhenStopped_ = 1;
    red_ = green_ = blue_ = 20;
}

KytUiCircularProgressBar::~KytUiCircularProgressBar()
{
    // Destroy comes first because it kills the timer and needs the window handle for that. It does
    // nothing if the owner has already called it.
    Destroy();
    // The handle can be stale: destroying a parent window destroys its children too.
    if (hwnd_ && kyt::win::IsWindow(hwnd_)) {
        // With the pointer cleared, messages sent during DestroyWindow no longer reach this
        // object.
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        DestroyWindow(hwnd_);
    }
    hwnd_ = nullptr;
}

int KytUiCircularProgressBar::Init()
{
    uiClass_ = "KytUiCircularProgressBar";
    SetWindowClassName("KytUiCircularProgressBar");
    // Later spinners reuse the running token. After a failed start the token stays 0, so PaintDots
    // draws nothing and the next Init tries again.
    if (!g_gdiplusToken) {
        GdiplusStartupInput input;
        if (GdiplusStartup(&g_gdiplusToken, &input, nullptr) != Ok) {
            g_gdiplusToken = 0;
            KYT_LOG_W(TAG, "KytUiCircularProgressBar::Init: failed to start gdi+");
        }
    }
    // Counted even if GDI+ did not start, so that the decrement in Destroy has its match.
    ++g_spinners;
    return Create();
}

int KytUiCircularProgressBar::Create()
{
    KytUiElement* w = GetParentWindow();
    if (!w) {
        KYT_LOG_W(TAG, "KytUiCircularProgressBar::Create: root element must be a window");
        return 0;
    }
    WNDCLASSEXX wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = &KytUiCircularProgressBar::WindowProc;
    wc.hInstance = classRecord_.instance;
    wc.hbrBackground = GetBackground();
    wc.lpszClassName = GetWindowClassName();
    // The second and later spinners find the class registered already, which is no error.
    if (!RegisterClassExX(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        KYT_LOG_W(TAG, "KytUiCircularProgressBar::Create: the window class could not be registered");
        return 0;
    }
    DWORD style = WS_CHILD;
    if (visible_)
        style |= WS_VISIBLE;
    // Created with no size; Arrange supplies it. The last argument comes back in WM_CREATE as
    // lpCreateParams, where hwnd_ is set before this call returns.
    hwnd_ = CreateWindowExX(exStyle_, GetWindowClassName(), nullptr, style, 0, 0, 0, 0, w->GetHandle(), nullptr,
                            classRecord_.instance, this);
    return KytUiElement::Create();
}

void KytUiCircularProgressBar::Measure(const KytUiSize* available)
{
    MeasureSelf(available);
    contentSize_ = KytUiSize(ScaleForDpi(width_), ScaleForDpi(height_));
}

void KytUiCircularProgressBar::Arrange(const KytUiRect& rect)
{
    PlaceInSlot(rect);
    PlaceContent();
    if (hwnd_)
        SetWindowPos(hwnd_, nullptr, contentSlot_.GetLeft(), contentSlot_.GetTop(), contentSlot_.GetWidth(),
                     contentSlot_.GetHeight(), SWP_NOZORDER | SWP_NOACTIVATE);
}

int KytUiCircularProgressBar::HandleMessage(KytUiMessage* msg)
{
    if (msg->message == WM_DPICHANGED)
        RefreshDpi();
    return 0;
}

void KytUiCircularProgressBar::Destroy()
{
    if (destroyed_)
        return;
    // The destructor calls Destroy again. Without this flag one spinner would be counted down
    // twice and could stop GDI+ under another that still paints.
    destroyed_ = true;
    if (hwnd_)
        KillTimer(hwnd_, kTimer);
    spinning_ = 0;
    if (g_spinners > 0)
        --g_spinners;
    if (g_spinners == 0 && g_gdiplusToken) {
        GdiplusShutdown(g_gdiplusToken);
        g_gdiplusToken = 0;
    }
    KytUiElement::Destroy();
}

void KytUiCircularProgressBar::Start()
{
    // Setting a running timer again would restart its period and delay the next tick. step_ is
    // left alone, so the ring resumes where it stopped.
    if (spinning_)
        return;
    SetTimer(hwnd_, kTimer, kPeriodMs);
    spinning_ = 1;
}

void KytUiCircularProgressBar::Stop()
{
    if (!spinning_)
        return;
    KillTimer(hwnd_, kTimer);
    spinning_ = 0;
    // No tick will repaint any more, so this one shows the stopped look.
    if (hwnd_)
        InvalidateRect(hwnd_, nullptr, FALSE);
}

void KytUiCircularProgressBar::SetColor(COLORREF color)
{
    // Only stores the parts; the new colour shows with the next paint.
    red_ = GetRValue(color);
    green_ = GetGValue(color);
    blue_ = GetBValue(color);
}

void KytUiCircularProgressBar::SetVisibleWhenStopped(int visible)
{
    visibleWhenStopped_ = visible ? 1 : 0;
}

void KytUiCircularProgressBar::PaintDots(HDC hdc, int width, int height)
{
    GpGraphics* g = nullptr;
    if (!g_gdiplusToken || GdipCreateFromHDC(hdc, &g) != Ok)
        return;
    // With prepended transforms the later one acts on the points first: dots are rotated about the
    // origin, then moved to the centre. At step_ 2 the ring starts 90 degrees on.
    GdipTranslateWorldTransform(g, static_cast<float>(width) * 0.5f, static_cast<float>(height) * 0.5f,
                                MatrixOrderPrepend);
    GdipRotateWorldTransform(g, static_cast<float>(step_) * 45.0f, MatrixOrderPrepend);
    GdipSetInterpolationMode(g, InterpolationModeHighQualityBicubic);
    GdipSetSmoothingMode(g, SmoothingModeAntiAlias);
    // Offsets are from the centre. A 36 by 36 window gives x = y = 4 and size 8, a dot spanning 4
    // to 12 on both axes. The size follows the width alone, so dots stay round.
    const int x = static_cast<int>(width / 9.0);
    const int y = static_cast<int>(height / 9.0);
    const int size = static_cast<int>(width / 4.5);
    for (int i = 0; i < 8; ++i) {
        // Running, the alpha goes 0, 31, 63 up to 223, so dot 0 is invisible and the last dot
        // leads the turn. Stopped, all have 31.
        const int alpha = spinning_ ? static_cast<int>(i * 0.125 * 255) : 31;
        const ARGB color = (static_cast<ARGB>(alpha) << 24) | (static_cast<ARGB>(red_ & 0xFF) << 16) |
                           (static_cast<ARGB>(green_ & 0xFF) << 8) | static_cast<ARGB>(blue_ & 0xFF);
        GpSolidFill* brush = nullptr;
        if (GdipCreateSolidFill(color, &brush) == Ok) {
            GdipFillEllipseI(g, AsBrush(brush), x, y, size, size);
            GdipDeleteBrush(AsBrush(brush));
        }
        // The rotations add up, so dot i sits i times 45 degrees past the first.
        GdipRotateWorldTransform(g, 45.0f, MatrixOrderPrepend);
    }
    GdipDeleteGraphics(g);
}

LRESULT KytUiCircularProgressBar::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto* self = reinterpret_cast<KytUiCircularProgressBar*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
    case WM_CREATE: {
        const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        // Messages that arrive before WM_CREATE find a null pointer and take the default path.
        self = cs ? static_cast<KytUiCircularProgressBar*>(cs->lpCreateParams) : nullptr;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        if (self)
            self->hwnd_ = hwnd;
        return 0;
    }
    case WM_PAINT: {
        if (!self)
            break;
        PAINTSTRUCT ps;
        HDC hdc = BeginPaint(hwnd, &ps);
        RECT rc{};
        GetClientRect(hwnd, &rc);
        const int w = rc.right - rc.left;
        const int h = rc.bottom - rc.top;
        HDC mem = CreateCompatibleDC(hdc);
        // An empty client area gets no bitmap, but BeginPaint and EndPaint still run; they
        // validate the region, and without them WM_PAINT would keep coming.
        HBITMAP bitmap = w > 0 && h > 0 ? CreateCompatibleBitmap(hdc, w, h) : nullptr;
        HGDIOBJ old = bitmap ? SelectObject(mem, bitmap) : nullptr;
        if (bitmap) {
            HBRUSH background = self->GetBackground();
            if (!background) {
                // Without a brush of its own the spinner shows its window's background.
                KytUiElement* window = self->GetParentWindow();
                background = window ? window->GetBackground() : nullptr;
                if (!background)
                    background = GetSysColorBrush(COLOR_WINDOW);
            }
            FillRect(mem, &rc, background);
            if (self->spinning_ || self->visibleWhenStopped_)
                self->PaintDots(mem, w, h);
            BitBlt(hdc, 0, 0, w, h, mem, 0, 0, SRCCOPY);
            // A bitmap cannot be deleted while it is selected into a DC, so the old one goes back
            // first.
            SelectObject(mem, old);
            DeleteObject(bitmap);
        }
        DeleteDC(mem);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_ERASEBKGND:
        // Claims the background is erased. WM_PAINT covers the whole client area itself, and a
        // separate erase would flicker.
        return 1;
    case WM_TIMER:
        if (!self)
            break;
        // Cycles through 0 to 7; eight steps of 75 ms make a full turn in about 600 ms.
        self->step_ = self->step_ >= 7 ? 0 : self->step_ + 1;
        InvalidateRect(hwnd, nullptr, FALSE);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}
