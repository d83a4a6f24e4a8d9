// Pictures: the 1x/2x choice and draw sizes of KytUiBitmap, and the image
// element's native window (size, placement, pixels, DPI changes, stock icons).
#include "ui/bitmap.h"
#include "ui/image.h"

#include "platform/ui/shell.h"
#include "platform/ui/test_hooks.h"
#include "platform/ui/window.h"

#include <QImage>
#include <QWidget>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

using namespace kyt::win;

namespace {

// A width x height bitmap of one premultiplied BGRA value (0xAARRGGBB).
HBITMAP Solid(int width, int height, uint32_t argb)
{
    BITMAPINFO info;
    info.bmiHeader.biWidth = width;
    // A negative height asks for a top-down bitmap, with the first row in memory at the top.
    info.bmiHeader.biHeight = -height;
    void* bits = nullptr;
    HBITMAP b = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (b && bits)
        for (int i = 0; i < width * height; ++i)
            std::memcpy(static_cast<uint8_t*>(bits) + i * 4, &argb, 4);
    return b;
}

// GetObjectW returns 0 for a handle that has been deleted, which is how the ownership tests see
// who freed a bitmap.
bool IsLive(HBITMAP b)
{
    BITMAP bm;
    return b && GetObjectW(b, sizeof(bm), &bm) != 0;
}

// A null or dead bitmap has width 0, so the tables below can write "none" as 0.
int Width(HBITMAP b)
{
    BITMAP bm;
    return b && GetObjectW(b, sizeof(bm), &bm) ? bm.bmWidth : 0;
}

// A window element of a chosen DPI over a plain native top-level window.
class Host : public KytUiElement {
public:
    explicit Host(int dpi) : hostDpi_(dpi)
    {
        static const char16_t kName[] = u"KytTestImageHost";
        WNDCLASSEXW wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = reinterpret_cast<const WCHAR*>(kName);
        RegisterClassExW(&wc); // the second host finds it registered
        hwnd_ = CreateWindowExW(0, wc.lpszClassName, nullptr, WS_VISIBLE, 0, 0, 200, 120, nullptr, nullptr, nullptr,
                                nullptr);
        // The host makes its native window itself, so it also sets the state that marks the
        // element as created and gives its DPI.
        created_ = 1;
        dpi_ = dpi;
    }
    ~Host() override
    {
        // The element's own teardown runs while the native window still exists; DestroyWindow
        // follows only if a handle is left.
        KytUiElement::Destroy();
        if (hwnd_)
            DestroyWindow(hwnd_);
        test::Flush();
    }
    // The DPI is whatever the test chose, independent of the X server or screen the tests run on.
    int GetDpi() override { return hostDpi_; }
    int IsWindow() override { return 1; }
    // Changes only the answer of GetDpi. No message is sent, so a test must deliver WM_DPICHANGED
    // itself.
    void SetHostDpi(int dpi) { hostDpi_ = dpi; }

private:
    int hostDpi_;
};

// A window without a widget gives an empty image, so the width checks in the tests fail before a
// pixel is read.
QImage Grab(HWND h)
{
    QWidget* w = test::WidgetOf(h);
    return w ? w->grab().toImage() : QImage();
}

RECT WindowRectInParent(HWND h)
{
    RECT r{};
    GetWindowRect(h, &r);
    POINT p{r.left, r.top};
    // Only the top left corner is converted from screen to parent coordinates; the size is the
    // same in both and is added back.
    ScreenToClient(GetParent(h), &p);
    return RECT{p.x, p.y, p.x + (r.right - r.left), p.y + (r.bottom - r.top)};
}

TEST(UiBitmap, ChoosesTheDoubleSizeAboveOneHundredPercent)
{
    HBITMAP b16 = Solid(16, 16, 0xFFFF0000);
    HBITMAP b32 = Solid(32, 32, 0xFF0000FF);
    HBITMAP b64 = Solid(64, 64, 0xFF00FF00);
    struct Case {
        const char* name;
        HBITMAP one;
        HBITMAP two;
        float scale;
        int currentWidth; // 0: none
        float sourceScale;
        int drawWidth;
    };
    // The draw width is the chosen bitmap's width times scale / sourceScale: 32 * 1.25 / 2 = 20,
    // 64 * 1.5 / 2 = 48, 32 * 0.75 / 2 = 12, and 32 * 1.5 / 1 = 48 when there is no 2x form. A 2x
    // form is taken at every scale here but 1, even below it; at 1 it does not stand in for a
    // missing 1x form.
    const Case cases[] = {
        {"100 % takes the 1x one", b16, b32, 1.0f, 16, 1.0f, 16},
        {"125 % takes the 2x one drawn smaller", b16, b32, 1.25f, 32, 2.0f, 20},
        {"150 % of a 64 px 2x bitmap", b32, b64, 1.5f, 64, 2.0f, 48},
        {"200 % draws the 2x one as it is", b16, b32, 2.0f, 32, 2.0f, 32},
        {"150 % without 2x stretches the 1x one", b32, nullptr, 1.5f, 32, 1.0f, 48},
        {"75 % takes the 2x one as well", b16, b32, 0.75f, 32, 2.0f, 12},
        {"only a 2x bitmap draws nothing at 100 %", nullptr, b32, 1.0f, 0, 1.0f, 0},
        {"nothing at all", nullptr, nullptr, 1.5f, 0, 1.0f, 0},
    };
    for (const Case& c : cases) {
        KytUiBitmap bitmap(c.one, c.two, c.scale);
        EXPECT_EQ(Width(bitmap.GetCurrent()), c.currentWidth) << c.name;
        EXPECT_EQ(bitmap.GetSourceSize().GetWidth(), c.currentWidth) << c.name;
        // All bitmaps here are square, so one expected number serves for width and height.
        EXPECT_EQ(bitmap.GetSourceSize().GetHeight(), c.currentWidth) << c.name;
        EXPECT_FLOAT_EQ(bitmap.GetSourceScale(), c.sourceScale) << c.name;
        EXPECT_EQ(bitmap.GetSize().GetWidth(), c.drawWidth) << c.name;
        EXPECT_EQ(bitmap.GetSize().GetHeight(), c.drawWidth) << c.name;
        // In the rows without a current bitmap both handles are null, and the comparison would
        // fail for no reason.
        if (bitmap.GetCurrent()) {
            EXPECT_NE(bitmap.GetCurrent(), c.one) << "private copies";
        }
    }
    // Rescaling switches between the two without new bitmaps.
    KytUiBitmap bitmap(b16, b32, 1.0f);
    // 150 % takes the 32 px form, drawn at 32 * 1.5 / 2 = 24.
    bitmap.SetScale(1.5f);
    EXPECT_EQ(bitmap.GetCurrent(), bitmap.Get2x());
    EXPECT_EQ(bitmap.GetSize().GetWidth(), 24);
    bitmap.SetScale(1.0f);
    EXPECT_EQ(bitmap.GetCurrent(), bitmap.Get1x());
    bitmap.Clear();
    EXPECT_EQ(bitmap.GetCurrent(), nullptr);
    EXPECT_EQ(bitmap.GetSize().GetWidth(), 0);
    // The caller's bitmaps outlive the objects made from them.
    EXPECT_TRUE(IsLive(b16) && IsLive(b32) && IsLive(b64));
    DeleteObject(b16);
    DeleteObject(b32);
    DeleteObject(b64);
}

TEST(UiBitmap, LoadCopiesOrTakesOver)
{
    HBITMAP b16 = Solid(16, 16, 0xFFFF0000);
    HBITMAP b32 = Solid(32, 32, 0xFF0000FF);
    KytUiBitmap bitmap;
    EXPECT_EQ(bitmap.GetCurrent(), nullptr);
    // Both forms are resampled to fit the requested size: 16 to 24 for the 1x form, 32 to 48 for
    // the 2x form.
    bitmap.LoadScaled(b16, b32, KytUiSize(24, 24));
    EXPECT_EQ(Width(bitmap.Get1x()), 24);
    EXPECT_EQ(Width(bitmap.Get2x()), 48) << "the 2x form at twice the size";
    EXPECT_EQ(bitmap.GetSize().GetWidth(), 24) << "the scale stays 1";

    // With the copy flag the caller keeps its own bitmaps, which the block below still needs
    // alive.
    bitmap.SetImages(b16, b32, true);
    EXPECT_EQ(Width(bitmap.Get1x()), 16);
    EXPECT_NE(bitmap.Get1x(), b16);
    EXPECT_NE(bitmap.Get2x(), b32);

    // Without the copy flag the given bitmaps themselves are taken over and
    // go with the object.
    {
        KytUiBitmap owner;
        // Set before there are images: the scale is kept and decides the current bitmap once they
        // arrive.
        owner.SetScale(2.0f);
        owner.SetImages(b16, b32, false);
        EXPECT_EQ(owner.Get1x(), b16);
        EXPECT_EQ(owner.Get2x(), b32);
        EXPECT_EQ(owner.GetCurrent(), b32);
        // Taking over the bitmaps it holds already keeps them alive.
        owner.SetImages(owner.Get1x(), owner.Get2x(), false);
        EXPECT_TRUE(IsLive(b16) && IsLive(b32));
    }
    // The owner's destructor has deleted both by now, so this test has no DeleteObject calls for
    // them.
    EXPECT_FALSE(IsLive(b16));
    EXPECT_FALSE(IsLive(b32));
}

TEST(UiImage, WithoutWindowOnlyStoresThePicture)
{
    // An element with no native window cannot be the parent of one, so the image is constructed
    // but stays without a handle.
    KytUiElement orphan;
    auto* image = new KytUiImage(&orphan);
    EXPECT_STREQ(image->GetUiClass(), "KytUiImage");
    EXPECT_STREQ(image->GetWindowClassName(), "KytUiImage");
    EXPECT_EQ(image->GetHandle(), nullptr);
    EXPECT_EQ(image->IsCreated(), 0);
    HBITMAP b = Solid(8, 8, 0xFFFFFFFF);
    image->SetImage(b, nullptr);
    ASSERT_NE(image->GetBitmap(), nullptr);
    EXPECT_NE(image->GetBitmap()->Get1x(), b);
    DeleteObject(b);
    // The orphan deletes its children.
}

TEST(UiImage, SizeAndPixelsFollowTheDpi)
{
    HBITMAP red16 = Solid(16, 16, 0xFFFF0000);
    HBITMAP blue32 = Solid(32, 32, 0xFF0000FF);
    struct Case {
        const char* name;
        int dpi;
        bool withDouble;
        int size;
        QRgb colour;
    };
    // The sizes follow from dpi / 96: 32 * 1.25 / 2 = 20 for the 2x form at 120 dpi, 16 * 1.5 = 24
    // for the lone 1x form at 144. The two colours tell which bitmap was really drawn.
    const Case cases[] = {
        {"96 dpi draws the 16 px bitmap as it is", 96, true, 16, qRgb(255, 0, 0)},
        {"120 dpi draws the 32 px one at 20", 120, true, 20, qRgb(0, 0, 255)},
        {"144 dpi stretches a lone 16 px one to 24", 144, false, 24, qRgb(255, 0, 0)},
    };
    for (const Case& c : cases) {
        Host host(c.dpi);
        ASSERT_NE(host.GetHandle(), nullptr);
        // The host deletes its children, so the image is not deleted here.
        auto* image = new KytUiImage(&host);
        ASSERT_EQ(image->IsCreated(), 1) << c.name;
        ASSERT_NE(image->GetHandle(), nullptr);
        EXPECT_EQ(GetParent(image->GetHandle()), host.GetHandle());
        image->SetImage(red16, c.withDouble ? blue32 : nullptr);
        // The slot is exactly the expected draw size, so alignment plays no part and the picture
        // must fill the window.
        const KytUiSize available(c.size, c.size);
        image->Measure(&available);
        EXPECT_EQ(image->GetContentSize().GetWidth(), c.size) << c.name;
        image->Arrange(KytUiRect(0, 0, c.size, c.size));
        RECT client{};
        GetClientRect(image->GetHandle(), &client);
        EXPECT_EQ(client.right, c.size) << c.name;
        EXPECT_EQ(client.bottom, c.size) << c.name;
        const QImage pixels = Grab(image->GetHandle());
        ASSERT_EQ(pixels.width(), c.size) << c.name;
        EXPECT_EQ(pixels.pixel(0, 0) & 0xFFFFFF, c.colour & 0xFFFFFF) << c.name;
        // Opposite corners together show that the picture was stretched over the whole window; the
        // mask drops the alpha byte.
        EXPECT_EQ(pixels.pixel(c.size - 1, c.size - 1) & 0xFFFFFF, c.colour & 0xFFFFFF) << c.name;
    }
    DeleteObject(red16);
    DeleteObject(blue32);
}

TEST(UiImage, CentredInAWiderSlot)
{
    Host host(96);
    auto* image = new KytUiImage(&host);
    HBITMAP b = Solid(16, 16, 0xFF00FF00);
    image->SetImage(b, nullptr);
    // SetImage made its own copy, so the bitmap can go before anything is measured or drawn.
    DeleteObject(b);
    image->SetInnerHorzAlign(KytUiAlignment_Center);
    image->SetInnerVertAlign(KytUiAlignment_Center);
    const KytUiSize available(100, 60);
    image->Measure(&available);
    image->Arrange(KytUiRect(10, 20, 110, 80));
    const RECT r = WindowRectInParent(image->GetHandle());
    // The slot is 100 x 60 and the picture 16 x 16, so the offsets inside it are (100 - 16) / 2 =
    // 42 and (60 - 16) / 2 = 22.
    EXPECT_EQ(r.left, 10 + 42);
    EXPECT_EQ(r.top, 20 + 22);
    EXPECT_EQ(r.right - r.left, 16);
    EXPECT_EQ(r.bottom - r.top, 16);
    EXPECT_EQ(image->GetActualWidth(), 100) << "the element keeps its slot";
}

TEST(UiImage, BlendsPremultipliedPixelsOverItsBackground)
{
    Host host(96);
    auto* image = new KytUiImage(&host);
    HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
    image->SetBackground(white);
    // Half-transparent red, premultiplied: (128, 0, 0) with alpha 128.
    HBITMAP b = Solid(4, 4, 0x80800000);
    image->SetImage(b, nullptr);
    DeleteObject(b);
    const KytUiSize available(4, 4);
    image->Measure(&available);
    image->Arrange(KytUiRect(0, 0, 4, 4));
    InvalidateRect(image->GetHandle(), nullptr, TRUE);
    const QImage pixels = Grab(image->GetHandle());
    ASSERT_EQ(pixels.width(), 4);
    const QRgb p = pixels.pixel(2, 2);
    // Premultiplied blending adds the source to the background times (255 - alpha) / 255. Over
    // white that leaves 127 of the background: red is 128 + 127 = 255, green and blue are 0 + 127.
    // The tolerance of 1 below allows for rounding.
    EXPECT_EQ(qRed(p), 255);
    EXPECT_NEAR(qGreen(p), 127, 1);
    EXPECT_NEAR(qBlue(p), 127, 1);
    // The image goes before the brush it paints its background with; left to the host, it would
    // outlive the brush.
    delete image;
    DeleteObject(white);
}

TEST(UiImage, WithoutPictureShowsTheErasedBackground)
{
    Host host(96);
    auto* image = new KytUiImage(&host);
    HBRUSH green = CreateSolidBrush(RGB(0, 200, 0));
    image->SetBackground(green);
    // With no picture to measure, the native window is given its size directly.
    SetWindowPos(image->GetHandle(), nullptr, 0, 0, 10, 10, SWP_NOZORDER);
    InvalidateRect(image->GetHandle(), nullptr, TRUE);
    const QImage pixels = Grab(image->GetHandle());
    ASSERT_EQ(pixels.width(), 10);
    // 200 is 0xC8, and green is the middle byte of a QRgb value.
    EXPECT_EQ(pixels.pixel(5, 5) & 0xFFFFFF, 0x00C800u);
    delete image;
    DeleteObject(green);
}

TEST(UiImage, DpiChangeRescalesWithoutNewPicture)
{
    Host host(96);
    auto* image = new KytUiImage(&host);
    HBITMAP b16 = Solid(16, 16, 0xFFFF0000);
    HBITMAP b32 = Solid(32, 32, 0xFF0000FF);
    image->SetImage(b16, b32);
    EXPECT_EQ(image->GetBitmap()->GetSize().GetWidth(), 16);
    // The host's answer changes before the message is delivered, so the host and the message agree
    // on 144 when the image handles it.
    host.SetHostDpi(144);
    KytUiMessage msg{host.GetHandle(), WM_DPICHANGED, MAKEWPARAM(144, 144), 0, 0};
    EXPECT_EQ(image->HandleMessage(&msg), 0);
    EXPECT_EQ(image->GetDpi(), 144);
    EXPECT_EQ(image->GetBitmap()->GetCurrent(), image->GetBitmap()->Get2x());
    // The scale is now 144 / 96 = 1.5, and the 32 px form is drawn at 32 * 1.5 / 2 = 24.
    EXPECT_EQ(image->GetBitmap()->GetSize().GetWidth(), 24);
    DeleteObject(b16);
    DeleteObject(b32);
}

TEST(UiImage, StockIconAtBothSizes)
{
    Host host(144);
    auto* image = new KytUiImage(&host);
    ASSERT_EQ(image->SetStockIcon(SIID_INFO, 32, 32), 1);
    ASSERT_NE(image->GetBitmap(), nullptr);
    EXPECT_EQ(Width(image->GetBitmap()->Get1x()), 32);
    EXPECT_EQ(Width(image->GetBitmap()->Get2x()), 64);
    // The 64 px form at 144 dpi is drawn at 64 * 1.5 / 2 = 48.
    EXPECT_EQ(image->GetBitmap()->GetSize().GetWidth(), 48);
    KytUiBitmap* before = image->GetBitmap();
    // An unknown icon id must fail without touching the picture; the pointer comparison below
    // shows that not even an equal replacement was made.
    EXPECT_EQ(image->SetStockIcon(-12345, 32, 32), 0);
    EXPECT_EQ(image->GetBitmap(), before) << "the picture stays";
    // An object handed over becomes the picture at the image's scale.
    auto* own = new KytUiBitmap();
    // The image takes this object itself, not a copy, and sets its scale to 144 / 96 = 1.5. The
    // test does not delete it.
    image->SetBitmap(own);
    EXPECT_EQ(image->GetBitmap(), own);
    EXPECT_FLOAT_EQ(own->GetScale(), 1.5f);
}

// A derived control with a window of its own: the image part makes none.
class OwnWindowImage : public KytUiImage {
public:
    // The NoCreate tag picks the base constructor that leaves the native window to a later Create
    // call.
    explicit OwnWindowImage(KytUiElement* parent) : KytUiImage(parent, NoCreate{}) {}
};

TEST(UiImage, DerivedControlsMakeTheirOwnWindow)
{
    Host host(96);
    // Counted after the host exists, so its window does not hide one made by the image.
    const int before = test::WindowCount();
    auto* image = new OwnWindowImage(&host);
    EXPECT_EQ(test::WindowCount(), before);
    EXPECT_EQ(image->GetHandle(), nullptr);
    EXPECT_STREQ(image->GetUiClass(), "KytUiImage");
    EXPECT_EQ(image->Create(), 1) << "the image window when the derived control asks for it";
    EXPECT_NE(image->GetHandle(), nullptr);
    EXPECT_GT(test::WindowCount(), before);
}

TEST(UiImage, DeletedBeforeItsWindowTakesTheWindowAlong)
{
    Host host(96);
    auto* image = new KytUiImage(&host);
    HWND h = image->GetHandle();
    ASSERT_TRUE(kyt::win::IsWindow(h));
    // Deleting a child also takes it out of the host's list; otherwise the host's teardown would
    // reach a dead element.
    delete image;
    EXPECT_FALSE(kyt::win::IsWindow(h));
    EXPECT_EQ(host.GetChildCount(), 0u);
}

} // namespace
