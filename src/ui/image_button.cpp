/*
 * Turns mouse messages into two flags, hoverFlag_ and pressedFlag_, and repaints the window when
 * they change. WM_PAINT asks Current which of the three pictures fits the flags and draws it with
 * the image's PaintBitmap. The button has its own window class and procedure, so it builds its
 * base with NoCreate and makes the window itself. The hover and pressed pictures belong to the
 * button, the normal one to the image part.
 */
#include "ui/image_button.h"

#include "platform/ui/controls.h"
#include "ui/utilities.h"
#include "utils/log.h"

#include <cstring>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytUiImageButton";
constexpr const char* kClassName = "KytUiImageButton";

// The coordinates are signed, and right and bottom are exclusive: in a client area of 40 x 20, x =
// 39 is inside, while x = 40 and x = -1 are not.
bool Inside(HWND hwnd, LPARAM lParam)
{
    RECT r{};
    GetClientRect(hwnd, &r);
    const int x = GET_X_LPARAM(lParam), y = GET_Y_LPARAM(lParam);
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

} // namespace

KytUiImageButton::KytUiImageButton(KytUiElement* parent) : KytUiImage(parent, NoCreate{})
{
    onClick_ = nullptr;
    onClickUser_ = nullptr;
    hover_ = pressed_ = nullptr;
    hoverFlag_ = pressedFlag_ = 0;
    // The base constructor has already set the image's names; they must be replaced before Create
    // makes the window.
    SetNames();
    Create();
}

KytUiImageButton::~KytUiImageButton()
{
    KytUiImageButton::Destroy();
}

void KytUiImageButton::SetNames()
{
    uiClass_ = "KytUiImageButton";
    SetWindowClassName(kClassName);
}

// Makes the native window as well, unlike KytUiImage::Init, which just sets the class name. The
// constructor doesn't come through here but calls SetNames and Create itself.
int KytUiImageButton::Init()
{
    SetNames();
    return Create();
}

int KytUiImageButton::Create()
{
    KytUiElement* w = GetParentWindow();
    if (!w) {
        KYT_LOG_W(TAG, "KytUiImageButton::Create: root element must be a window");
        return 0;
    }
    WNDCLASSEXX wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = &KytUiImageButton::ButtonProc;
    wc.hInstance = classRecord_.instance;
    wc.hbrBackground = GetBackground();
    wc.lpszClassName = kClassName;
    classRecord_.style = wc.style;
    classRecord_.proc = wc.lpfnWndProc;
    classRecord_.background = wc.hbrBackground;
    // A second button finds the class already registered, which is no failure.
    if (!RegisterClassExX(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        KYT_LOG_W(TAG, "KytUiImageButton::Create: cannot register the class (%u)", GetLastError());
        return 0;
    }
    style_ = WS_CHILD | (visible_ ? WS_VISIBLE : 0);
    // ButtonProc casts this pointer back from void* to KytUiImageButton*, so it has to be passed
    // as exactly that type.
    HWND hwnd = CreateWindowExX(exStyle_, kClassName, nullptr, style_, 0, 0, 0, 0, w->GetHandle(), nullptr,
                                classRecord_.instance, this);
    if (!hwnd)
        return 0;
    hwnd_ = hwnd;
    KytUiElement::Create();
    return 1;
}

void KytUiImageButton::Destroy()
{
    // Frees the two pictures the button adds and nulls them, as Destroy runs again in the
    // destructor; the base call then frees the normal picture.
    delete hover_;
    hover_ = nullptr;
    delete pressed_;
    pressed_ = nullptr;
    KytUiImage::Destroy();
}

int KytUiImageButton::HandleMessage(KytUiMessage* msg)
{
    // The base refreshes the DPI and rescales the normal picture, so it must come before GetScale
    // is read for the other two.
    KytUiImage::HandleMessage(msg);
    if (msg->message == WM_DPICHANGED) {
        if (hover_)
            hover_->SetScale(GetScale());
        if (pressed_)
            pressed_->SetScale(GetScale());
    }
    return 0;
}

// Keeps one handler: a second "OnClick" replaces the first, and a null fn turns clicks off.
// Another name, or null, gives 0.
int KytUiImageButton::RegisterCallback(const char* name, KytUiAnyFn fn, void* user)
{
    if (name && std::strcmp(name, "OnClick") == 0) {
        onClick_ = reinterpret_cast<KytUiHandler>(fn);
        onClickUser_ = user;
        return 1;
    }
    return 0;
}

void KytUiImageButton::SetHoverImage(HBITMAP bitmap1x, HBITMAP bitmap2x)
{
    delete hover_;
    hover_ = new KytUiBitmap(bitmap1x, bitmap2x, GetScale());
}

void KytUiImageButton::SetPressedImage(HBITMAP bitmap1x, HBITMAP bitmap2x)
{
    delete pressed_;
    pressed_ = new KytUiBitmap(bitmap1x, bitmap2x, GetScale());
}

KytUiBitmap* KytUiImageButton::Current() const
{
    // Pressed wins over hover. A missing hover picture falls back to the normal one, but a missing
    // pressed picture gives null, for which PaintBitmap draws nothing.
    if (pressedFlag_)
        return pressed_; // nothing while held when there is no pressed picture
    if (hoverFlag_ && hover_ && hover_->GetCurrent())
        return hover_;
    return bitmap_;
}

LRESULT KytUiImageButton::ButtonProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto* b = reinterpret_cast<KytUiImageButton*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
    case WM_CREATE: {
        const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        b = cs ? static_cast<KytUiImageButton*>(cs->lpCreateParams) : nullptr;
        if (b) {
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(b));
            // Set already here, so that messages sent while CreateWindowExX is still running find
            // the handle.
            b->hwnd_ = hwnd;
        }
        return 0;
    }
    case WM_PAINT:
        if (b) {
            PaintBitmap(b, b->Current());
        } else {
            PAINTSTRUCT ps;
            BeginPaint(hwnd, &ps);
            EndPaint(hwnd, &ps);
        }
        return 0;
    case WM_ERASEBKGND: {
        HBRUSH brush = b ? b->GetBackground() : nullptr;
        RECT r{};
        GetClientRect(hwnd, &r);
        FillRect(reinterpret_cast<HDC>(wParam), &r, brush ? brush : ToBrush(GetStockObject(NULL_BRUSH)));
        return 1;
    }
    case WM_MOUSEMOVE:
        if (b) {
            // Qt keeps sending moves to a window while its button is held:
            // leaving it then counts as leaving, as it would without capture.
            if (!Inside(hwnd, lParam)) {
                if (b->hoverFlag_ || b->pressedFlag_) {
                    // The press is dropped too, so moving back in with the button still held shows
                    // the hover picture, not the pressed one.
                    b->hoverFlag_ = b->pressedFlag_ = 0;
                    InvalidateRect(hwnd, nullptr, TRUE);
                }
            } else if (!b->hoverFlag_) {
                TRACKMOUSEEVENT track;
                track.dwFlags = TME_LEAVE;
                track.hwndTrack = hwnd;
                // Windows reports a leave once per request. The flag keeps further moves from
                // asking again, and if the request fails it stays 0, so the next move retries.
                b->hoverFlag_ = TrackMouseEvent(&track) ? 1 : 0;
                if (b->hoverFlag_)
                    InvalidateRect(hwnd, nullptr, TRUE);
            }
        }
        break;
    case WM_LBUTTONDOWN:
        if (b) {
            b->pressedFlag_ = 1;
            InvalidateRect(hwnd, nullptr, TRUE);
        }
        break;
    case WM_LBUTTONUP:
        if (b) {
            // A release away from the button belongs to another window.
            const bool click = Inside(hwnd, lParam);
            // Cleared before the handler runs, so IsPressed gives 0 inside it. The object isn't
            // used again after the handler returns.
            b->pressedFlag_ = 0;
            InvalidateRect(hwnd, nullptr, TRUE);
            if (click && b->onClick_)
                b->onClick_(b, b->onClickUser_, 0);
        }
        break;
    case WM_MOUSELEAVE:
        if (b) {
            // Leaving the window ends a press as well as the hover.
            b->hoverFlag_ = b->pressedFlag_ = 0;
            InvalidateRect(hwnd, nullptr, TRUE);
        }
        break;
    case WM_NCDESTROY:
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        // Unties the object, so that the base destructor finds no window left to destroy.
        if (b && b->hwnd_ == hwnd)
            b->hwnd_ = nullptr;
        break;
    default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}
