// Labels: their sizes, wrapping, the tooltip of a cut text, their colours
// and drawing.
#include "ui/label.h"

#include "control_fixture.h"
#include "platform/ui/controls.h"
#include "ui/utilities.h"

#include <QImage>

#include <gtest/gtest.h>

#include <string>

using namespace kyt::win;
using kyt_test::ControlWindow;

namespace {

// The text's extent with the label's own font, as an independent DrawTextW call.
RECT TextExtent(KytUiElement* e, const char16_t* text, int wrapWidth)
{
    // Left and top stay 0, so the right and bottom edges returned are the width and height. With a
    // wrap width DT_CALCRECT keeps to that width and extends the bottom; with 0 it measures the
    // text unwrapped and moves the right edge instead.
    RECT r{0, 0, wrapWidth, 0};
    HDC dc = GetDC(nullptr);
    // Without the label's own font the DC would measure with its default one, and the sizes would
    // not compare with the label's.
    SelectObject(dc, e->GetFontHandle());
    std::u16string copy(text);
    DrawTextW(dc, reinterpret_cast<WCHAR*>(copy.data()), static_cast<int>(copy.size()), &r,
              DT_CALCRECT | (wrapWidth ? DT_WORDBREAK : 0));
    ReleaseDC(nullptr, dc);
    return r;
}

// Narrows each UTF-16 unit to one char, so it suits ASCII texts such as those used here. An empty
// result stands for no tooltip.
std::string ToolTip(HWND hwnd)
{
    const std::u16string t = test::ToolTipOf(hwnd);
    return std::string(t.begin(), t.end());
}

} // namespace

// Two labels with the same text differ in the auto width setting alone: with it the content is as
// wide as the text, without it as wide as the size given to Measure.
TEST(UiLabel, AutoWidthAsksForTheTextWidthElseTakesTheAvailableWidth)
{
    ControlWindow t("KytTestLabelWidth", 400, 200);
    auto* auto_ = new KytUiLabel(t.root);
    auto_->SetText("Hello label");
    // The side margins make 5 + 7 = 12 and the top and bottom ones 2 + 3 = 5; the minimum size
    // below is the content plus these sums.
    auto_->SetMargin(5, 2, 7, 3);
    auto* fixed = new KytUiLabel(t.root);
    fixed->SetText("Hello label");
    fixed->SetAutoWidth(0);
    t.Layout();
    EXPECT_STREQ(auto_->GetUiClass(), "KytUiLabel");
    EXPECT_EQ(auto_->GetTabStop(), 0);
    // Masking and comparing with the same value demands that all those bits are set and ignores
    // the other style bits.
    EXPECT_EQ(GetWindowLongPtrW(auto_->GetHandle(), GWL_STYLE) & 0x10D, 0x10D);

    const RECT text = TextExtent(auto_, u"Hello label", 0);
    const KytUiSize available(400, 200);
    auto_->Measure(&available);
    EXPECT_EQ(auto_->GetContentSize().GetWidth(), text.right);
    EXPECT_EQ(auto_->GetContentSize().GetHeight(), text.bottom);
    EXPECT_EQ(auto_->GetMinimumSize().GetWidth(), text.right + 12);
    EXPECT_EQ(auto_->GetMinimumSize().GetHeight(), text.bottom + 5);
    fixed->Measure(&available);
    EXPECT_EQ(fixed->GetContentSize().GetWidth(), 400);
    // This label has no margin set, so its desired width equals its content width.
    EXPECT_EQ(fixed->GetDesiredSize().GetWidth(), 400);
}

// The available width of 600 exceeds both limits, so the wrap width has to come from the label
// itself: 300 from its maximum width, 200 from its fixed width.
TEST(UiLabel, WordWrapAtTheMaximumWidthElseTheFixedWidth)
{
    ControlWindow t("KytTestLabelWrap", 600, 400);
    const char16_t* text16 = u"Several words that together are much wider than three hundred pixels of text, "
                             u"so that they take a few lines when wrapped";
    // One literal serves both the narrow setter and the wide measurement; copying unit by unit
    // works because the text is ASCII.
    const std::string text(text16, text16 + std::char_traits<char16_t>::length(text16));
    auto* byMax = new KytUiLabel(t.root, 1);
    byMax->SetText(text.c_str());
    byMax->SetMaxWidth(300);
    auto* byFixed = new KytUiLabel(t.root, 1);
    byFixed->SetText(text.c_str());
    byFixed->SetWidth(200);
    t.Layout();
    const KytUiSize available(600, 400);
    byMax->Measure(&available);
    const RECT at300 = TextExtent(byMax, text16, 300);
    EXPECT_EQ(byMax->GetWrapWidth(), 300);
    EXPECT_LE(byMax->GetContentSize().GetWidth(), 300);
    EXPECT_EQ(byMax->GetContentSize().GetHeight(), at300.bottom);
    const RECT oneLine = TextExtent(byMax, u"Several", 0);
    // A single word gives the height of one line. At least twice that proves the text was really
    // wrapped, which a match with the independent measurement alone would not show.
    EXPECT_GE(byMax->GetContentSize().GetHeight(), 2 * oneLine.bottom);
    byFixed->Measure(&available);
    EXPECT_EQ(byFixed->GetWrapWidth(), 200);
    EXPECT_EQ(byFixed->GetContentSize().GetHeight(), TextExtent(byFixed, text16, 200).bottom);
    // The same text needs more lines at 200 than at 300.
    EXPECT_GT(byFixed->GetContentSize().GetHeight(), byMax->GetContentSize().GetHeight());
}

// Each row is checked twice: in the format the label computes for drawing and in the style bits of
// its native control, so the two cannot drift apart.
TEST(UiLabel, DrawingFormatFollowsEllipsisAlignmentAndWrap)
{
    ControlWindow t("KytTestLabelFormat");
    struct Case {
        int32_t ellipsis;
        int32_t align;
        uint8_t wrap;
        UINT format;
    };
    // Stretch adds no alignment flag and so draws at the left. The last row's ellipsis value is
    // none of the three accepted ones and gives no ellipsis flag, while its alignment and wrapping
    // still count.
    const Case cases[] = {
        {0, KytUiAlignment_Stretch, 0, 0},
        {0x4000, KytUiAlignment_Left, 0, DT_END_ELLIPSIS},
        {0x8000, KytUiAlignment_Center, 0, DT_PATH_ELLIPSIS | DT_CENTER},
        {0xC000, KytUiAlignment_Right, 1, DT_WORD_ELLIPSIS | DT_RIGHT | DT_WORDBREAK},
        {0x1234, KytUiAlignment_Right, 1, DT_RIGHT | DT_WORDBREAK},
    };
    for (const Case& c : cases) {
        auto* l = new KytUiLabel(t.root, c.wrap);
        l->SetEllipsis(c.ellipsis);
        l->SetInnerHorzAlign(c.align);
        EXPECT_EQ(l->GetDrawFormat(), c.format) << c.ellipsis << " " << c.align;
        const auto style = static_cast<DWORD>(GetWindowLongPtrW(l->GetHandle(), GWL_STYLE));
        const DWORD ellipsisBits = c.ellipsis == 0x4000   ? SS_ENDELLIPSIS
                                   : c.ellipsis == 0x8000 ? SS_PATHELLIPSIS
                                   : c.ellipsis == 0xC000 ? SS_WORDELLIPSIS
                                                          : 0;
        // The mask isolates the ellipsis bits, so an unknown value such as 0x1234 must leave them
        // all clear instead of leaking into the style.
        EXPECT_EQ(style & SS_ELLIPSISMASK, ellipsisBits);
        const DWORD alignBits = c.align == KytUiAlignment_Center  ? SS_CENTER
                                : c.align == KytUiAlignment_Right ? SS_RIGHT
                                                                  : SS_LEFT;
        EXPECT_EQ(style & 0xF, alignBits);
    }
}

TEST(UiLabel, CutTextShowsItsWholeTextAsTooltip)
{
    ControlWindow t("KytTestLabelTip", 400, 200);
    // With no space in it the path offers word wrapping no place to break, so at a width of 80 it
    // has to be cut.
    const char* path = "/a/rather/long/path/without/any/space/to/break/at/file.txt";
    auto* cut = new KytUiLabel(t.root, 1);
    cut->SetText(path);
    cut->SetMaxWidth(80);
    cut->SetEllipsis(0x8000);
    auto* fits = new KytUiLabel(t.root, 1);
    fits->SetText("Short");
    fits->SetMaxWidth(300);
    fits->SetEllipsis(0x4000);
    t.Layout();
    EXPECT_EQ(ToolTip(cut->GetHandle()), path);
    // The reported width stays within the maximum although the whole text is wider.
    EXPECT_LE(cut->GetContentSize().GetWidth(), 80);
    EXPECT_EQ(ToolTip(fits->GetHandle()), "");
    // Once the text fits, the tooltip goes off.
    cut->SetMaxWidth(1000);
    // The tooltip is checked after a new layout, which is where the larger maximum width takes
    // effect on the label.
    t.Layout();
    EXPECT_EQ(ToolTip(cut->GetHandle()), "");
}

TEST(UiLabel, ColoursAreTransparentUnlessABackgroundIsSet)
{
    ControlWindow t("KytTestLabelColour");
    auto* l = new KytUiLabel(t.root);
    l->SetText("Colours");
    EXPECT_EQ(l->GetBackground(), nullptr);
    HBRUSH bg = CreateSolidBrush(RGB(0xD2, 0xD6, 0xDC));
    HBRUSH fg = CreateSolidBrush(RGB(0x3A, 0x3A, 0x3A));
    // A memory DC lets the test read back the colours and background mode that the label sets in
    // answer to the message.
    HDC hdc = CreateCompatibleDC(nullptr);
    KytUiMessage msg{nullptr, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(hdc),
                     reinterpret_cast<LPARAM>(l->GetHandle()), 0};
    // The return value says whether the message was handled; the brush for the control travels
    // separately in msg.result.
    ASSERT_EQ(l->HandleMessage(&msg), 1);
    // The null brush paints nothing and the transparent mode leaves out the boxes behind the
    // letters, so whatever lies under the label stays visible.
    EXPECT_EQ(msg.result, reinterpret_cast<LRESULT>(GetStockObject(NULL_BRUSH)));
    EXPECT_EQ(GetBkMode(hdc), TRANSPARENT);

    l->SetBackground(bg);
    l->SetForeground(fg);
    // Cleared so that the result of the first message cannot pass for the second.
    msg.result = 0;
    ASSERT_EQ(l->HandleMessage(&msg), 1);
    EXPECT_EQ(msg.result, reinterpret_cast<LRESULT>(bg));
    // The text's background colour has to match the brush, or the letters would stand in boxes of
    // another colour.
    EXPECT_EQ(GetBkColor(hdc), RGB(0xD2, 0xD6, 0xDC));
    EXPECT_EQ(GetTextColor(hdc), RGB(0x3A, 0x3A, 0x3A));
    // Erasing is suppressed for any window.
    KytUiMessage erase{t.hwnd(), WM_ERASEBKGND, 0, 0, 0};
    EXPECT_EQ(l->HandleMessage(&erase), 1);
    EXPECT_EQ(erase.result, 1);

    // Owner drawing fills the item with the background first.
    BITMAPINFO info;
    info.bmiHeader.biWidth = 40;
    // A negative height makes the bitmap top-down, with its first row at the top.
    info.bmiHeader.biHeight = -20;
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    // The former bitmap is kept because a bitmap should not be deleted while it is selected into a
    // DC; it goes back in before the deletion below.
    HGDIOBJ old = SelectObject(hdc, bmp);
    DRAWITEMSTRUCT dis;
    dis.CtlType = ODT_STATIC;
    dis.hwndItem = l->GetHandle();
    dis.hDC = hdc;
    dis.rcItem = RECT{0, 0, 40, 20};
    KytUiMessage draw{t.hwnd(), WM_DRAWITEM, 0, reinterpret_cast<LPARAM>(&dis), 0};
    ASSERT_EQ(l->HandleMessage(&draw), 1);
    // Right and bottom edges of a RECT are exclusive, so (39, 19) is the last pixel inside the 40
    // by 20 item.
    EXPECT_EQ(GetPixel(hdc, 39, 19), RGB(0xD2, 0xD6, 0xDC));
    // An item that belongs to another window is left unhandled.
    dis.hwndItem = t.hwnd();
    EXPECT_EQ(l->HandleMessage(&draw), 0);
    SelectObject(hdc, old);
    DeleteObject(bmp);
    DeleteDC(hdc);
    DeleteObject(bg);
    DeleteObject(fg);
}

TEST(UiLabel, RightAlignmentIsDrawnByTheNativeControl)
{
    ControlWindow t("KytTestLabelRight", 300, 100);
    HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
    auto* l = new KytUiLabel(t.root);
    l->SetText("Right");
    // Without auto width the label fills the window's width, which leaves free space to the left
    // of a right-aligned text.
    l->SetAutoWidth(0);
    l->SetBackground(white);
    t.Layout();
    // The alignment changes after the layout, so the existing control has to take over the new
    // style.
    l->SetInnerHorzAlign(KytUiAlignment_Right);
    EXPECT_EQ(GetWindowLongPtrW(l->GetHandle(), GWL_STYLE) & 0x1F, static_cast<LONG_PTR>(SS_RIGHT));
    QWidget* w = test::WidgetOf(l->GetHandle());
    ASSERT_NE(w, nullptr);
    const QImage img = w->grab().toImage();
    ASSERT_GT(img.width(), 100);
    // Starts at the image width, meaning no dark pixel found; if nothing is drawn it stays there
    // and the last check fails.
    int leftmostInk = img.width();
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (qGray(img.pixel(x, y)) < 128)
                leftmostInk = std::min(leftmostInk, x);
    // Ink that starts in the right half shows the alignment: in an image 300 wide, no pixel darker
    // than grey 128 may lie at x = 150 or further left.
    EXPECT_GT(leftmostInk, img.width() / 2);
    EXPECT_LT(leftmostInk, img.width());
    DeleteObject(white);
}
