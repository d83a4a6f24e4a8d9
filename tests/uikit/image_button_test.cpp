// The image button's three pictures and its click.
#include "ui/image_button.h"

#include "control_fixture.h"
#include "platform/ui/controls.h"

#include <QImage>

#include <gtest/gtest.h>

#include <cstdint>

using namespace kyt::win;
using kyt_test::ControlWindow;
using kyt_test::CountCall;

namespace {

// A size x size opaque bitmap of one colour.
HBITMAP Solid(uint8_t r, uint8_t g, uint8_t b, int size = 16)
{
    BITMAPINFO info;
    info.bmiHeader.biWidth = size;
    // A negative height makes the bitmap top-down, with its first row in memory at the top.
    info.bmiHeader.biHeight = -size;
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    auto* p = static_cast<uint8_t*>(bits);
    for (int i = 0; i < size * size; ++i) {
        // Pixels are four bytes in the order blue, green, red, alpha. Rows of four-byte pixels
        // need no padding, so one running index covers the whole bitmap.
        p[4 * i] = b;
        p[4 * i + 1] = g;
        p[4 * i + 2] = r;
        p[4 * i + 3] = 255;
    }
    return bmp;
}

// The colour drawn at the middle of the button now.
QRgb Shown(KytUiImageButton* button)
{
    // Renders the widget and reads its centre pixel. The mask drops alpha so that the result
    // compares with plain RGB constants; without a widget the result is 0, black, which none of
    // the pictures has.
    QWidget* w = test::WidgetOf(button->GetHandle());
    if (!w)
        return 0;
    const QImage img = w->grab().toImage();
    return img.pixel(img.width() / 2, img.height() / 2) & 0xFFFFFF;
}

// Owns one bitmap per button state. size must stay declared before the bitmaps: members are
// initialised in declaration order and the three initialisers read it.
struct Pictures {
    explicit Pictures(int size = 16) : size(size) {}
    int size;
    HBITMAP normal = Solid(255, 0, 0, size);
    HBITMAP hover = Solid(0, 255, 0, size);
    HBITMAP pressed = Solid(0, 0, 255, size);
    ~Pictures()
    {
        DeleteObject(normal);
        DeleteObject(hover);
        DeleteObject(pressed);
    }
};

constexpr QRgb kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF;

} // namespace

TEST(UiImageButton, ThreeStatesFollowTheMouseAndReleaseOverItClicks)
{
    ControlWindow t("KytTestImageButton");
    HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
    t.window->SetBackground(white);
    Pictures pics;
    auto* b = new KytUiImageButton(t.root);
    b->SetImage(pics.normal, nullptr);
    b->SetHoverImage(pics.hover, nullptr);
    b->SetPressedImage(pics.pressed, nullptr);
    b->SetBackground(white);
    int clicks = 0;
    // A name the button does not know is refused with 0. It shares the click counter, so a call
    // made through it would upset the counts below.
    EXPECT_EQ(b->RegisterCallback("OnValidate", &CountCall, &clicks), 0);
    ASSERT_EQ(b->RegisterCallback("OnClick", &CountCall, &clicks), 1);
    t.Layout();
    EXPECT_STREQ(b->GetUiClass(), "KytUiImageButton");
    EXPECT_EQ(GetWindowLongPtrW(b->GetHandle(), GWL_STYLE) & WS_TABSTOP, 0);
    const HWND h = b->GetHandle();

    struct Step {
        const char* name;
        UINT msg;
        QPoint at;
        QRgb shown;
        int clicks;
    };
    // The steps run in order on one button and each builds on the state the last one left. Clicks
    // are running totals: the release at (8, 8) makes 1, and the release at (-30, 4) after
    // dragging out leaves it at 1.
    const Step steps[] = {
        {"idle", WM_NULL, {}, kRed, 0},
        {"hovered", WM_MOUSEMOVE, {8, 8}, kGreen, 0},
        {"pressed", WM_LBUTTONDOWN, {8, 8}, kBlue, 0},
        {"released", WM_LBUTTONUP, {8, 8}, kGreen, 1},
        {"left", WM_MOUSELEAVE, {}, kRed, 1},
        {"hovered again", WM_MOUSEMOVE, {4, 4}, kGreen, 1},
        {"pressed again", WM_LBUTTONDOWN, {4, 4}, kBlue, 1},
        {"dragged out", WM_MOUSEMOVE, {-30, 4}, kRed, 1},
        {"released outside", WM_LBUTTONUP, {-30, 4}, kRed, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // WM_NULL marks the idle step, which sends nothing and checks the starting picture.
        if (s.msg != WM_NULL)
            SendMessageW(h, s.msg, s.msg == WM_LBUTTONDOWN ? MK_LBUTTON : 0, MAKELPARAM(s.at.x(), s.at.y()));
        EXPECT_EQ(Shown(b), s.shown);
        EXPECT_EQ(clicks, s.clicks);
    }
    // Real mouse input: a click, then a press released outside.
    kyt_test::ClickAt(h, QPoint(8, 8));
    // The table ended at 1, so the real click makes 2; the press released outside must not add a
    // third.
    EXPECT_EQ(clicks, 2);
    kyt_test::PressAt(h, QPoint(8, 8));
    kyt_test::ReleaseAt(h, QPoint(-40, -40));
    EXPECT_EQ(clicks, 2);
    DeleteObject(white);
}

TEST(UiImageButton, WithoutHoverOrPressedPictures)
{
    ControlWindow t("KytTestImageButtonPlain");
    HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
    Pictures pics;
    auto* b = new KytUiImageButton(t.root);
    b->SetImage(pics.normal, nullptr);
    b->SetBackground(white);
    t.Layout();
    const HWND h = b->GetHandle();
    SendMessageW(h, WM_MOUSEMOVE, 0, MAKELPARAM(8, 8));
    EXPECT_EQ(b->IsHovered(), 1);
    EXPECT_EQ(Shown(b), kRed); // the normal picture while hovered
    SendMessageW(h, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(8, 8));
    EXPECT_EQ(b->IsPressed(), 1);
    EXPECT_EQ(Shown(b), 0xFFFFFFu); // nothing but the background while held
    SendMessageW(h, WM_LBUTTONUP, 0, MAKELPARAM(8, 8));
    // The pointer is still over the button after the release, so this is again the hover state
    // falling back to the normal picture.
    EXPECT_EQ(Shown(b), kRed);

    // New pictures replace the old ones at the element's scale.
    b->SetHoverImage(pics.hover, pics.pressed);
    ASSERT_NE(b->GetHoverImage(), nullptr);
    EXPECT_EQ(b->GetHoverImage()->GetScale(), b->GetScale());
    // No mouse message was sent since the release: the button is still hovered and shows the new
    // picture at once. Green also tells that the first bitmap of the pair was chosen, not the blue
    // second one.
    EXPECT_EQ(Shown(b), kGreen);
    DeleteObject(white);
}

namespace {

// A window element whose DPI the test sets.
class DpiHost : public KytUiElement {
public:
    // Creates a plain window and fills the inherited handle, created flag and DPI directly, so
    // that child elements find a host that already exists.
    explicit DpiHost(int dpi) : hostDpi_(dpi)
    {
        static const char16_t kName[] = u"KytTestImageButtonHost";
        WNDCLASSEXW wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = reinterpret_cast<const WCHAR*>(kName);
        RegisterClassExW(&wc); // a second host finds it registered
        hwnd_ = CreateWindowExW(0, wc.lpszClassName, nullptr, WS_VISIBLE, 0, 0, 200, 120, nullptr, nullptr, nullptr,
                                nullptr);
        created_ = 1;
        dpi_ = dpi;
    }
    ~DpiHost() override
    {
        // The element is torn down while its window still exists. The handle is tested afterwards,
        // so DestroyWindow runs only if one is left.
        KytUiElement::Destroy();
        if (hwnd_)
            DestroyWindow(hwnd_);
        test::Flush();
    }
    // Answers from hostDpi_, not from the inherited dpi_, so SetHostDpi changes the answer without
    // any message being sent.
    int GetDpi() override { return hostDpi_; }
    int IsWindow() override { return 1; }
    void SetHostDpi(int dpi) { hostDpi_ = dpi; }

private:
    int hostDpi_;
};

} // namespace

TEST(UiImageButton, DpiChangeRescalesAllThreePictures)
{
    DpiHost host(96);
    Pictures small;
    Pictures large(32);
    auto* b = new KytUiImageButton(&host);
    b->SetImage(small.normal, large.normal);
    b->SetHoverImage(small.hover, large.hover);
    b->SetPressedImage(small.pressed, large.pressed);
    EXPECT_EQ(b->GetHoverImage()->GetSize().GetWidth(), 16);
    // The host changes first, so whatever asks it while the message is handled already gets 144.
    host.SetHostDpi(144);
    // WM_DPICHANGED carries the horizontal and vertical DPI in the two halves of wParam. The
    // message goes straight to the button, not through the host window.
    KytUiMessage msg{host.GetHandle(), WM_DPICHANGED, MAKEWPARAM(144, 144), 0, 0};
    EXPECT_EQ(b->HandleMessage(&msg), 0); // never handled
    for (KytUiBitmap* picture : {b->GetBitmap(), b->GetHoverImage(), b->GetPressedImage()}) {
        EXPECT_FLOAT_EQ(picture->GetScale(), 1.5f);
        // 144 / 96 = 1.5 and 16 * 1.5 = 24, so the reported size is neither bitmap's own 16 or 32.
        EXPECT_EQ(picture->GetSize().GetWidth(), 24);
    }
}
