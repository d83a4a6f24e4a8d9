/*
 * Shows a bitmap in a child window that belongs to the element. Create registers the class and
 * makes the window, WM_CREATE ties window and object together through GWLP_USERDATA, and Arrange
 * gives the window its place and size. A new picture or DPI changes bitmap_, which the next
 * WM_PAINT draws through PaintBitmap. Either side may go first: the destructor unties the window,
 * and WM_NCDESTROY clears hwnd_.
 */
#include "ui/image.h"

#include "platform/ui/window.h"
#include "ui/utilities.h"
#include "utils/log.h"

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytUiImage";
constexpr const char* kClassName = "KytUiImage";

} // namespace

KytUiImage::KytUiImage(KytUiElement* parent) : KytUiElement(parent)
{
    KytUiImage::Init();
    SetWindowClassName(kClassName);
    KytUiImage::Create();
}

// Stops before Create, so hwnd_ is not set here; the derived constructor has to make the window.
KytUiImage::KytUiImage(KytUiElement* parent, NoCreate) : KytUiElement(parent)
{
    KytUiImage::Init();
    SetWindowClassName(kClassName);
}

KytUiImage::~KytUiImage()
{
    // The derived part is already gone here, so the call names this class's own Destroy.
    KytUiImage::Destroy();
    // An image deleted before its native window: the window no longer
    // reaches the object and goes with it.
    if (hwnd_ && kyt::win::IsWindow(hwnd_)) {
        // With the user data cleared first, the messages DestroyWindow sends reach ImageProc with
        // a null image and can't touch the half-destroyed object.
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        DestroyWindow(hwnd_);
    }
    hwnd_ = nullptr;
}

int KytUiImage::Init()
{
    uiClass_ = "KytUiImage";
    return 1;
}

int KytUiImage::Create()
{
    KytUiElement* w = GetParentWindow();
    if (!w) {
        KYT_LOG_W(TAG, "KytUiImage::Create: root element must be a window");
        return 0;
    }
    style_ = WS_CHILD | (visible_ ? WS_VISIBLE : 0);

    WNDCLASSEXX wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = &KytUiImage::ImageProc;
    wc.hInstance = classRecord_.instance;
    wc.hbrBackground = GetBackground();
    wc.lpszClassName = kClassName;
    classRecord_.style = wc.style;
    classRecord_.proc = wc.lpfnWndProc;
    classRecord_.background = wc.hbrBackground;
    // The class is registered once per process; for a second image the "already exists" error is
    // the normal case and counts as success.
    if (!RegisterClassExX(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        KYT_LOG_W(TAG, "KytUiImage::Create: cannot register the class (%u)", GetLastError());
        return 0;
    }
    // The window starts with no size and gets one in Arrange. The last argument, this, comes back
    // in WM_CREATE as lpCreateParams.
    HWND hwnd = CreateWindowExX(exStyle_, kClassName, nullptr, style_, 0, 0, 0, 0, w->GetHandle(), nullptr,
                                classRecord_.instance, this);
    if (!hwnd) {
        KYT_LOG_W(TAG, "KytUiImage::Create: cannot create the window");
        return 0;
    }
    hwnd_ = hwnd;
    KytUiElement::Create();
    return 1;
}

void KytUiImage::Measure(const KytUiSize* available)
{
    MeasureSelf(available);
    contentSize_ = bitmap_ ? bitmap_->GetSize() : KytUiSize(0, 0);
}

void KytUiImage::Arrange(const KytUiRect& rect)
{
    PlaceInSlot(rect);
    PlaceContent();
    // SWP_NOREDRAW means that moving the window paints nothing by itself; a repaint has to be
    // asked for separately.
    if (hwnd_)
        SetWindowPos(hwnd_, HWND_TOP, contentSlot_.GetLeft(), contentSlot_.GetTop(), contentSlot_.GetWidth(),
                     contentSlot_.GetHeight(), SWP_FRAMECHANGED | SWP_NOREDRAW);
}

int KytUiImage::HandleMessage(KytUiMessage* msg)
{
    if (msg->message == WM_DPICHANGED) {
        // Runs first so that GetScale below is read after the DPI has been refreshed.
        RefreshDpi();
        if (bitmap_)
            bitmap_->SetScale(GetScale());
    }
    return 0;
}

void KytUiImage::Destroy()
{
    delete bitmap_;
    // Destroy can run again from the destructor, so the pointer must not keep the deleted bitmap.
    bitmap_ = nullptr;
    KytUiElement::Destroy();
}

void KytUiImage::Repaint()
{
    if (hwnd_ && kyt::win::IsWindow(hwnd_))
        InvalidateRect(hwnd_, nullptr, TRUE);
}

void KytUiImage::SetImage(HBITMAP bitmap1x, HBITMAP bitmap2x)
{
    // Built before the old picture is deleted, so handles that belong to the old picture are still
    // alive while they are copied.
    auto* bitmap = new KytUiBitmap(bitmap1x, bitmap2x, GetScale());
    delete bitmap_;
    bitmap_ = bitmap;
    Repaint();
}

void KytUiImage::SetBitmap(KytUiBitmap* bitmap)
{
    // Passing the current picture again must not delete it. A null bitmap removes the picture.
    if (bitmap != bitmap_) {
        delete bitmap_;
        bitmap_ = bitmap;
    }
    if (bitmap_)
        bitmap_->SetScale(GetScale());
    Repaint();
}

int KytUiImage::SetStockIcon(int stockIconId, int width, int height)
{
    HICON icon = KytUiUtilities_GetStockIcon(stockIconId, true);
    if (!icon)
        return 0;
    HBITMAP small = KytUiUtilities_IconToBitmap(icon, width, height);
    // The second bitmap serves the double scale: 16 x 16 asked for gives one of 16 x 16 and one of
    // 32 x 32.
    HBITMAP large = KytUiUtilities_IconToBitmap(icon, width * 2, height * 2);
    SetImage(small, large);
    // SetImage works on copies, so both handles are still owned here and are deleted.
    if (small)
        DeleteObject(small);
    if (large)
        DeleteObject(large);
    DestroyIcon(icon);
    return 1;
}

void KytUiImage::PaintBitmap(KytUiImage* image, KytUiBitmap* bitmap)
{
    if (!image || !image->hwnd_)
        return;
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(image->hwnd_, &ps);
    if (hdc && bitmap && bitmap->GetCurrent()) {
        HDC mem = CreateCompatibleDC(hdc);
        if (mem) {
            HGDIOBJ old = SelectObject(mem, bitmap->GetCurrent());
            const KytUiSize draw = bitmap->GetSize();
            const KytUiSize source = bitmap->GetSourceSize();
            BLENDFUNCTION blend;
            blend.BlendOp = AC_SRC_OVER;
            blend.SourceConstantAlpha = 255;
            blend.AlphaFormat = AC_SRC_ALPHA;
            // Stretches the whole source onto the draw size, so a 32 x 32 source with a 16 x 16
            // draw size is halved. The constant alpha of 255 leaves the blending to the pixels'
            // own alpha.
            AlphaBlend(hdc, 0, 0, draw.GetWidth(), draw.GetHeight(), mem, 0, 0, source.GetWidth(), source.GetHeight(),
                       blend);
            // The bitmap must leave the memory DC before the DC is deleted.
            SelectObject(mem, old);
            DeleteDC(mem);
        }
    }
    // Runs even when nothing was drawn: it validates the window, and without it WM_PAINT would
    // keep coming.
    EndPaint(image->hwnd_, &ps);
}

LRESULT KytUiImage::ImageProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Null for messages that arrive before WM_CREATE and after WM_NCDESTROY, hence the tests
    // below.
    auto* image = reinterpret_cast<KytUiImage*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
    case WM_CREATE: {
        const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        image = cs ? static_cast<KytUiImage*>(cs->lpCreateParams) : nullptr;
        if (image) {
            image->hwnd_ = hwnd;
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(image));
        }
        return 0;
    }
    case WM_ERASEBKGND: {
        HBRUSH brush = image ? image->GetBackground() : nullptr;
        RECT r;
        GetClientRect(hwnd, &r);
        FillRect(reinterpret_cast<HDC>(wParam), &r, brush ? brush : ToBrush(GetStockObject(NULL_BRUSH)));
        return 1;
    }
    case WM_PAINT:
        if (image) {
            PaintBitmap(image, image->bitmap_);
        } else {
            PAINTSTRUCT ps;
            BeginPaint(hwnd, &ps);
            EndPaint(hwnd, &ps);
        }
        return 0;
    case WM_NCDESTROY:
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        // Once hwnd_ is null the destructor doesn't try to destroy the window a second time.
        if (image && image->hwnd_ == hwnd)
            image->hwnd_ = nullptr;
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}
