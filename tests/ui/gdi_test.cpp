// Drawing, text layout, monitors and metrics of the seam, on memory contexts
// whose pixels the tests read back.
#include "ui_fixture.h"

#include "platform/ui/gdi.h"
#include "platform/ui/monitor.h"
#include "platform/ui/shell.h"
#include "platform/ui/ui_thread.h"

#include "platform/ui/test_hooks.h"

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QStyle>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace kyt::win;

namespace {

std::u16string U(const char16_t* s)
{
    return std::u16string(s);
}

// Gives the text to functions that take a writable WCHAR pointer. It points into the string
// itself, so the string must stay alive and unresized during the call, and DrawTextW may change it
// in place.
WCHAR* W(std::u16string& s)
{
    return reinterpret_cast<WCHAR*>(s.data());
}

// A memory context with a top-down DIB section of w x h and a 13-pixel DejaVu Sans.
class Canvas {
public:
    Canvas(int w, int h) : w_(w)
    {
        dc_ = CreateCompatibleDC(nullptr);
        BITMAPINFO bi;
        bi.bmiHeader.biWidth = w;
        // A negative height asks for rows from the top down, so row 0 is first in memory and At
        // can use y * w + x. Pixels of 32 bits leave no padding between rows.
        bi.bmiHeader.biHeight = -h;
        bmp_ = CreateDIBSection(dc_, &bi, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits_), nullptr, 0);
        // Each SelectObject answers the object it replaced. Both are kept because the destructor
        // has to put them back.
        old_ = SelectObject(dc_, bmp_);
        font_ = CreateFontA(-13, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                            CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, 0, "DejaVu Sans");
        oldFont_ = SelectObject(dc_, font_);
    }
    // The original objects go back in before anything is deleted, because a bitmap or font still
    // selected in a context refuses deletion. The checks here make each test using a Canvas fail
    // if it leaves one of them selected elsewhere.
    ~Canvas()
    {
        SelectObject(dc_, oldFont_);
        SelectObject(dc_, old_);
        EXPECT_TRUE(DeleteObject(bmp_));
        EXPECT_TRUE(DeleteObject(font_));
        EXPECT_TRUE(DeleteDC(dc_));
    }
    HDC dc() const { return dc_; }
    // Reads or writes the bitmap's memory directly, with no bounds check: x must be below the
    // width and y below the height.
    uint32_t& At(int x, int y) { return bits_[y * w_ + x]; }
    // Measures with the canvas's own font. Expected widths are built from this, so the tests do
    // not depend on the exact glyph widths of the installed font.
    int Extent(const std::u16string& s) const
    {
        SIZE size;
        EXPECT_TRUE(
            GetTextExtentPoint32W(dc_, reinterpret_cast<const WCHAR*>(s.data()), static_cast<int>(s.size()), &size));
        return size.cx;
    }
    int LineHeight() const
    {
        TEXTMETRICW tm;
        EXPECT_TRUE(GetTextMetricsW(dc_, &tm));
        return tm.tmHeight;
    }

private:
    int w_;
    HDC dc_ = nullptr;
    HBITMAP bmp_ = nullptr;
    HGDIOBJ old_ = nullptr;
    HFONT font_ = nullptr;
    HGDIOBJ oldFont_ = nullptr;
    uint32_t* bits_ = nullptr;
};

TEST(Gdi, DrawTextLayoutTable)
{
    Canvas c(8, 8);
    const int h = c.LineHeight();
    ASSERT_GT(h, 12);
    struct Case {
        const char* what;
        std::u16string text;
        int width; // of the rectangle
        UINT flags;
        std::u16string shown; // with DT_MODIFYSTRING; empty: unchanged
        // Relative to the rectangle's left edge; the loop below adds the 5 where the rectangle
        // starts.
        int right;            // expected right edge with DT_CALCRECT
        int lines;
    };
    const std::u16string path = U(u"C:\\Users\\someone\\Documents\\report.txt");
    // The shortened texts are measured first and their widths then serve as the rectangle widths,
    // so each shortened form fits exactly and one more character would not.
    const int pathWidth = c.Extent(U(u"C:\\Us...\\report.txt"));
    const int endWidth = c.Extent(U(u"one two th..."));
    // The two ellipsis rows with endWidth show the difference between the flags at one width:
    // DT_END_ELLIPSIS cuts inside a word to "one two th...", DT_WORD_ELLIPSIS goes back to "one
    // two...". In the line-feed row "\r\n" counts as one break, which gives 3 lines. A word wider
    // than the rectangle is not split, and the measured rectangle grows past the 10 pixels given.
    const std::vector<Case> cases = {
        {"single line", U(u"Hello world"), 1000, DT_SINGLELINE, U(u""), c.Extent(U(u"Hello world")), 1},
        {"word break", U(u"alpha beta gamma"), c.Extent(U(u"alpha beta")) + 1, DT_WORDBREAK, U(u""),
         c.Extent(U(u"alpha beta")), 2},
        {"word wider than the rectangle", U(u"abcdefghijklmnop qr"), 10, DT_WORDBREAK, U(u""),
         c.Extent(U(u"abcdefghijklmnop")), 2},
        {"line feeds", U(u"a\nbb\r\nccc"), 1000, 0, U(u""), c.Extent(U(u"ccc")), 3},
        {"mnemonic", U(u"&File && more"), 1000, DT_SINGLELINE, U(u""), c.Extent(U(u"File & more")), 1},
        {"no prefix", U(u"&File"), 1000, DT_SINGLELINE | DT_NOPREFIX, U(u""), c.Extent(U(u"&File")), 1},
        {"end ellipsis", U(u"abcdefghij"), c.Extent(U(u"abcd...")), DT_SINGLELINE | DT_END_ELLIPSIS, U(u"abcd..."),
         c.Extent(U(u"abcd...")), 1},
        {"end ellipsis cuts inside a word", U(u"one two three four"), endWidth, DT_SINGLELINE | DT_END_ELLIPSIS,
         U(u"one two th..."), endWidth, 1},
        {"word ellipsis keeps whole words", U(u"one two three four"), endWidth, DT_SINGLELINE | DT_WORD_ELLIPSIS,
         U(u"one two..."), c.Extent(U(u"one two...")), 1},
        {"path ellipsis keeps the last component", path, pathWidth, DT_SINGLELINE | DT_PATH_ELLIPSIS,
         U(u"C:\\Us...\\report.txt"), pathWidth, 1},
        {"text that fits is not shortened", U(u"short"), 1000, DT_SINGLELINE | DT_END_ELLIPSIS, U(u""),
         c.Extent(U(u"short")), 1},
        {"empty text", U(u""), 100, DT_SINGLELINE, U(u""), 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::u16string buffer = k.text;
        // With DT_MODIFYSTRING the function may write up to four characters past the text, so the
        // buffer gets that much room. The zeros also end the string where it is read back below.
        buffer.append(4, u'\0');
        // The odd corner 5, 7 shows up results that forget the rectangle's origin, which a corner
        // at 0, 0 would hide.
        RECT r{5, 7, 5 + k.width, 7 + 3 * h};
        // DT_CALCRECT draws nothing and moves the right and bottom edges to fit the text. The
        // length passed is that of the text, without the four spare places.
        const int got =
            DrawTextW(c.dc(), W(buffer), static_cast<int>(k.text.size()), &r, k.flags | DT_CALCRECT | DT_MODIFYSTRING);
        // The answer is the height of the text, so an empty text gives 0 and the rectangle closes
        // up to no width and no height.
        EXPECT_EQ(got, k.lines * h);
        EXPECT_EQ(r.left, 5);
        EXPECT_EQ(r.top, 7);
        EXPECT_EQ(r.right, 5 + k.right);
        EXPECT_EQ(r.bottom, 7 + k.lines * h);
        const std::u16string shown(buffer.c_str());
        EXPECT_TRUE(shown == (k.shown.empty() ? k.text : k.shown)) << "shown text differs";
    }
}

// The bounding box of pixels darker than mid grey.
RECT Ink(Canvas& c, int w, int h)
{
    // The box starts inside out, so the first dark pixel sets all four edges. If there is none,
    // right stays -1, which the caller tests before it uses the box.
    RECT box{w, h, -1, -1};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if ((c.At(x, y) & 0xFF) < 0x80) {
                box.left = std::min(box.left, x);
                box.top = std::min(box.top, y);
                // Adding one makes the right and bottom edges exclusive, as in other rectangles.
                box.right = std::max(box.right, x + 1);
                box.bottom = std::max(box.bottom, y + 1);
            }
    return box;
}

TEST(Gdi, DrawTextPlacesAndPaints)
{
    constexpr int w = 120, h = 40;
    Canvas c(w, h);
    const RECT all{0, 0, w, h};
    std::u16string text = U(u"Wi");
    const int tw = c.Extent(text);
    const int lh = c.LineHeight();

    struct Case {
        const char* what;
        UINT flags;
        int expectLeft; // where the text's box starts
    };
    const Case cases[] = {
        {"left", DT_SINGLELINE | DT_VCENTER, 0},
        {"centre", DT_SINGLELINE | DT_VCENTER | DT_CENTER, (w - tw) / 2},
        {"right", DT_SINGLELINE | DT_VCENTER | DT_RIGHT, w - tw},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Each round starts from white, since dark pixels left from the round before would widen
        // the measured box.
        FillRect(c.dc(), &all, ToBrush(GetStockObject(WHITE_BRUSH)));
        SetTextColor(c.dc(), RGB(0, 0, 0));
        SetBkMode(c.dc(), TRANSPARENT);
        RECT r = all;
        // With DT_VCENTER the answer runs from the rectangle's top to the bottom of the text. For
        // a line height of 16, say, it would be (40 - 16) / 2 + 16 = 28. The length -1 means the
        // text ends at its null.
        EXPECT_EQ(DrawTextW(c.dc(), W(text), -1, &r, k.flags), (h - lh) / 2 + lh);
        const RECT ink = Ink(c, w, h);
        ASSERT_GE(ink.right, 0) << "nothing drawn";
        // One pixel of tolerance on either side leaves room for glyph edges that reach slightly
        // past the measured width.
        EXPECT_GE(ink.left, k.expectLeft - 1);
        EXPECT_LE(ink.right, k.expectLeft + tw + 1);
        EXPECT_GE(ink.top, (h - lh) / 2);
        EXPECT_LE(ink.bottom, (h - lh) / 2 + lh);
    }

    // An opaque background fills the text's box with the background colour; a transparent one leaves it.
    for (int mode : {OPAQUE, TRANSPARENT}) {
        FillRect(c.dc(), &all, ToBrush(GetStockObject(WHITE_BRUSH)));
        SetBkMode(c.dc(), mode);
        SetBkColor(c.dc(), RGB(255, 0, 0));
        RECT r = all;
        // No centring flags here, so the text's box starts at 0, 0 and the corner pixel lies
        // inside it.
        DrawTextW(c.dc(), W(text), -1, &r, DT_SINGLELINE);
        const uint32_t corner = c.At(0, 0) & 0xFFFFFF; // inside the box, left of the glyphs' ink
        EXPECT_EQ(corner, mode == OPAQUE ? 0xFF0000u : 0xFFFFFFu) << "mode " << mode;
        // The far corner is outside the text's box, so it must stay white in both modes.
        EXPECT_EQ(c.At(w - 1, h - 1) & 0xFFFFFF, 0xFFFFFFu);
    }
}

TEST(Gdi, FillRectRectangleAndLines)
{
    Canvas c(10, 10);
    const RECT all{0, 0, 10, 10};
    HBRUSH brush = CreateSolidBrush(RGB(1, 2, 3));
    EXPECT_EQ(FillRect(c.dc(), &all, brush), 1);
    // RGB puts red in the lowest byte, but the pixel as a number is 0xAARRGGBB, so 1, 2, 3 reads
    // as 010203 with full alpha in front.
    EXPECT_EQ(c.At(0, 0), 0xFF010203u); // B, G, R, A in memory
    EXPECT_EQ(c.At(9, 9), 0xFF010203u);

    // Outline with the pen, inside with the brush, right and bottom exclusive.
    HGDIOBJ oldBrush = SelectObject(c.dc(), GetStockObject(WHITE_BRUSH));
    HGDIOBJ oldPen = SelectObject(c.dc(), GetStockObject(BLACK_PEN));
    EXPECT_TRUE(Rectangle(c.dc(), 2, 2, 6, 6));
    EXPECT_EQ(c.At(2, 2), 0xFF000000u);
    // The rectangle from 2 to 6 covers pixels 2 to 5, so 5, 5 is still outline and 6, 6 keeps the
    // earlier fill.
    EXPECT_EQ(c.At(5, 5), 0xFF000000u);
    EXPECT_EQ(c.At(3, 3), 0xFFFFFFFFu);
    EXPECT_EQ(c.At(6, 6), 0xFF010203u);
    EXPECT_EQ(c.At(1, 1), 0xFF010203u);

    // A line leaves out its end point.
    HPEN red = CreatePen(PS_SOLID, 1, RGB(255, 0, 0));
    // The returned pen is not kept, because the context's original one is already in oldPen.
    SelectObject(c.dc(), red);
    EXPECT_TRUE(MoveToEx(c.dc(), 0, 8, nullptr));
    // From 0 to 5 this paints the pixels 0 to 4.
    EXPECT_TRUE(LineTo(c.dc(), 5, 8));
    EXPECT_EQ(c.At(0, 8), 0xFFFF0000u);
    EXPECT_EQ(c.At(4, 8), 0xFFFF0000u);
    EXPECT_EQ(c.At(5, 8), 0xFF010203u);
    // A selected object cannot be deleted; once deselected it can.
    EXPECT_FALSE(DeleteObject(red));
    SelectObject(c.dc(), oldPen);
    SelectObject(c.dc(), oldBrush);
    EXPECT_TRUE(DeleteObject(red));
    // The first deletion ended the handle, so a second one is refused.
    EXPECT_FALSE(DeleteObject(red));
    EXPECT_TRUE(DeleteObject(brush));

    // A triangle filled with the brush.
    HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
    SelectObject(c.dc(), blue);
    // Without a pen there is no outline, so the pixels checked below show the brush alone.
    SelectObject(c.dc(), GetStockObject(NULL_PEN));
    // The slanted edge runs along x + y = 10. The pixel 1, 1 is well inside it, and 9, 9 is far
    // outside and keeps the old fill.
    const POINT tri[3] = {{0, 0}, {10, 0}, {0, 10}};
    EXPECT_TRUE(Polygon(c.dc(), tri, 3));
    EXPECT_EQ(c.At(1, 1) & 0xFFFFFF, 0x0000FFu);
    EXPECT_EQ(c.At(9, 9) & 0xFFFFFF, 0x010203u);
    // The context must let go of the brush before the deletion below can succeed.
    SelectObject(c.dc(), oldPen);
    SelectObject(c.dc(), oldBrush);
    EXPECT_TRUE(DeleteObject(blue));
}

TEST(Gdi, AlphaBlendIsExactOnPremultipliedPixels)
{
    struct Case {
        const char* what;
        uint32_t src; // premultiplied, 0xAARRGGBB as a little-endian BGRA pixel
        uint32_t dst;
        BYTE constantAlpha;
        BYTE format;
        // The sum of the two rounded parts. With constant alpha 128 a colour channel is 32 + 87 =
        // 119, or 0x77, and alpha is 32 + 223 = 255. Without per-pixel alpha, red is 40 + 80 =
        // 120, or 0x78, and the other channels are 0 + 80, or 0x50.
        uint32_t expect;
    };
    // dst = src * ca / 255 + dst * (255 - srcA * ca / 255) / 255, each rounded.
    const Case cases[] = {
        // R: 128 + 200 * 127 / 255 = 128 + 99.6 -> 228; G: 20 * 127 / 255 = 9.96 -> 10; B: 4.98 -> 5; A: 255.
        {"half-transparent red", 0x80800000u, 0xFFC8140Au, 255, AC_SRC_ALPHA, 0xFFE40A05u},
        {"transparent source keeps the destination", 0x00000000u, 0xFF123456u, 255, AC_SRC_ALPHA, 0xFF123456u},
        {"opaque source replaces it", 0xFF102030u, 0xFF123456u, 255, AC_SRC_ALPHA, 0xFF102030u},
        // src * 128 / 255: 0x40 -> 32 (32.1), 0x40 alpha -> 32; dst * (255 - 32) / 255: 100 -> 87.45 -> 87.
        {"constant alpha on top", 0x40404040u, 0xFF646464u, 128, AC_SRC_ALPHA, 0xFF777777u},
        // Without per-pixel alpha the source counts as opaque: 0xC8 * 51 / 255 = 40, 0 * ... ;
        // dst 0x64 * (255 - 51) / 255 = 80.
        {"no per-pixel alpha", 0x00C80000u, 0xFF646464u, 51, 0, 0xFF785050u},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // One-pixel canvases turn each blend into a single sum, with no scaling or neighbouring
        // pixels involved.
        Canvas src(1, 1);
        Canvas dst(1, 1);
        src.At(0, 0) = k.src;
        dst.At(0, 0) = k.dst;
        BLENDFUNCTION bf;
        bf.SourceConstantAlpha = k.constantAlpha;
        bf.AlphaFormat = k.format;
        ASSERT_TRUE(AlphaBlend(dst.dc(), 0, 0, 1, 1, src.dc(), 0, 0, 1, 1, bf));
        EXPECT_EQ(dst.At(0, 0), k.expect) << std::hex << dst.At(0, 0);
    }
    // A source rectangle outside the source bitmap is refused.
    Canvas src(2, 2), dst(2, 2);
    BLENDFUNCTION bf;
    bf.AlphaFormat = AC_SRC_ALPHA;
    // Two pixels from 1, 1 would reach to 3, 3 in a bitmap that ends at 2, 2. The call fails as a
    // whole instead of blending the part that exists.
    EXPECT_FALSE(AlphaBlend(dst.dc(), 0, 0, 2, 2, src.dc(), 1, 1, 2, 2, bf));
}

TEST(Gdi, BitBltCopiesAllFourBytesBetweenBitmaps)
{
    Canvas src(4, 2), dst(4, 2);
    src.At(1, 0) = 0x12345678u;
    src.At(2, 1) = 0x00ABCDEFu;
    // The target starts at x = 1, so each source pixel lands one place further right: 1, 0 goes to
    // 2, 0 and 2, 1 goes to 3, 1. The top byte is carried over as it is, not blended or set to
    // opaque.
    EXPECT_TRUE(BitBlt(dst.dc(), 1, 0, 3, 2, src.dc(), 0, 0, SRCCOPY));
    EXPECT_EQ(dst.At(2, 0), 0x12345678u);
    EXPECT_EQ(dst.At(3, 1), 0x00ABCDEFu);
    // Column 0 lies left of the target area and keeps the zeros the new bitmap started with.
    EXPECT_EQ(dst.At(0, 0), 0u);
    // Parts of the source outside its bitmap are not read.
    EXPECT_TRUE(BitBlt(dst.dc(), 0, 0, 4, 2, src.dc(), 3, 1, SRCCOPY));
}

TEST(Gdi, BitmapsAndSelection)
{
    HDC dc1 = CreateCompatibleDC(nullptr);
    HDC dc2 = CreateCompatibleDC(nullptr);
    BITMAPINFO bi;
    bi.bmiHeader.biWidth = 3;
    bi.bmiHeader.biHeight = 2; // bottom-up
    void* bits = nullptr;
    // A positive height means rows from the bottom up, which is refused with a null handle.
    EXPECT_EQ(CreateDIBSection(dc1, &bi, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
    // Now the height is acceptable, so the refusal that follows can only come from the 24 bits per
    // pixel.
    bi.bmiHeader.biHeight = -2;
    bi.bmiHeader.biBitCount = 24;
    EXPECT_EQ(CreateDIBSection(dc1, &bi, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
    bi.bmiHeader.biBitCount = 32;
    HBITMAP bmp = CreateDIBSection(dc1, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(bmp, nullptr);
    BITMAP info;
    ASSERT_EQ(GetObjectW(bmp, sizeof(info), &info), static_cast<int>(sizeof(info)));
    EXPECT_EQ(info.bmWidth, 3);
    // The height is reported as a positive number although the header gave -2.
    EXPECT_EQ(info.bmHeight, 2);
    EXPECT_EQ(info.bmBits, bits);
    // A buffer that cannot hold the whole record gets the answer 0.
    EXPECT_EQ(GetObjectW(bmp, 4, &info), 0); // too small

    HGDIOBJ old = SelectObject(dc1, bmp);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(SelectObject(dc2, bmp), nullptr) << "a bitmap is in one context at a time";
    // Rows are 3 pixels wide, so index 4 is x = 1, y = 1. The number 0xFF0000FF is opaque blue in
    // 0xAARRGGBB order, and GetPixel gives it back as a COLORREF, where blue is the highest of the
    // three bytes.
    static_cast<uint32_t*>(bits)[4] = 0xFF0000FFu;
    EXPECT_EQ(GetPixel(dc1, 1, 1), RGB(0, 0, 255));
    // Still selected in dc1, so the deletion is refused until the old bitmap goes back in.
    EXPECT_FALSE(DeleteObject(bmp));
    SelectObject(dc1, old);

    // CopyImage scales to a new bitmap.
    auto* copy = static_cast<HBITMAP>(CopyImage(bmp, IMAGE_BITMAP, 6, 4, LR_DEFAULTCOLOR));
    ASSERT_NE(copy, nullptr);
    ASSERT_TRUE(GetObjectW(copy, sizeof(info), &info));
    EXPECT_EQ(info.bmWidth, 6);
    EXPECT_EQ(info.bmHeight, 4);
    // Unlike a DIB section, the copy exposes no pixel memory, so callers must reach its pixels
    // through a context.
    EXPECT_EQ(info.bmBits, nullptr);
    EXPECT_TRUE(DeleteObject(copy));
    EXPECT_TRUE(DeleteObject(bmp));
    EXPECT_TRUE(DeleteDC(dc1));
    EXPECT_TRUE(DeleteDC(dc2));
    EXPECT_FALSE(DeleteDC(dc2));
}

TEST(Gdi, IconsDrawWithTheirAlpha)
{
    Canvas colour(2, 1);
    colour.At(0, 0) = 0xFF00FF00u; // opaque green
    colour.At(1, 0) = 0x00000000u; // transparent
    ICONINFO ii;
    ii.hbmColor = reinterpret_cast<HBITMAP>(GetCurrentObject(colour.dc(), OBJ_BITMAP));
    // The mask is the same bitmap, so the expected result rests on the alpha of the colour pixels:
    // the opaque one covers the target, the transparent one leaves it blue.
    ii.hbmMask = ii.hbmColor;
    HICON icon = CreateIconIndirect(&ii);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(GetIconSize(icon).cx, 2);
    Canvas target(2, 1);
    target.At(0, 0) = target.At(1, 0) = 0xFF0000FFu;
    // Width and height 0 without a default-size flag mean the icon's own size, here 2 by 1, so
    // each icon pixel meets one target pixel.
    EXPECT_TRUE(DrawIconEx(target.dc(), 0, 0, icon, 0, 0, 0, nullptr, DI_NORMAL));
    EXPECT_EQ(target.At(0, 0), 0xFF00FF00u);
    EXPECT_EQ(target.At(1, 0), 0xFF0000FFu);
    EXPECT_TRUE(DestroyIcon(icon));
    EXPECT_FALSE(DestroyIcon(icon));
}

TEST(Gdi, FontsAndMetrics)
{
    HDC dc = GetDC(nullptr);
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSX), 96);
    // A negative height sets the character height, which leaves out the internal leading. The full
    // height is therefore 13 plus that leading: a font 16 pixels high would have 3.
    HFONT f = CreateFontA(-13, 0, 0, 0, 700, FALSE, TRUE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                          DEFAULT_QUALITY, 0, "Tahoma");
    ASSERT_NE(f, nullptr);
    HGDIOBJ old = SelectObject(dc, f);
    TEXTMETRICW tm;
    ASSERT_TRUE(GetTextMetricsW(dc, &tm));
    EXPECT_EQ(tm.tmHeight, tm.tmAscent + tm.tmDescent);
    EXPECT_GE(tm.tmHeight, 13);
    EXPECT_EQ(tm.tmInternalLeading, tm.tmHeight - 13);
    EXPECT_EQ(tm.tmWeight, 700);
    EXPECT_EQ(tm.tmUnderlined, 1);
    EXPECT_GT(tm.tmAveCharWidth, 0);
    LOGFONTW lf;
    ASSERT_EQ(GetObjectW(f, sizeof(lf), &lf), static_cast<int>(sizeof(lf)));
    EXPECT_EQ(lf.lfHeight, -13);
    // The record gives back the face name that was asked for.
    EXPECT_TRUE(std::u16string(reinterpret_cast<const char16_t*>(lf.lfFaceName)) == u"Tahoma");
    // The font has to leave the screen context before it can be deleted.
    SelectObject(dc, old);
    EXPECT_TRUE(DeleteObject(f));

    // A positive height is the cell height.
    f = CreateFontA(20, 0, 0, 0, 400, FALSE, FALSE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                    DEFAULT_QUALITY, 0, "DejaVu Sans");
    old = SelectObject(dc, f);
    ASSERT_TRUE(GetTextMetricsW(dc, &tm));
    // Fitting a font to a whole cell can miss by a pixel through rounding, so 19 and 21 pass as
    // well.
    EXPECT_NEAR(tm.tmHeight, 20, 1);
    SelectObject(dc, old);
    EXPECT_TRUE(DeleteObject(f));
    EXPECT_EQ(ReleaseDC(nullptr, dc), 1);
}

TEST(Gdi, SystemColoursAndLuma)
{
    EXPECT_EQ(GetSysColor(COLOR_WINDOW), RGB(255, 255, 255));
    EXPECT_EQ(GetSysColor(COLOR_WINDOWTEXT), RGB(0, 0, 0));
    EXPECT_EQ(GetSysColor(COLOR_HIGHLIGHT), RGB(0, 120, 215));
    EXPECT_EQ(GetSysColor(COLOR_GRAYTEXT), RGB(109, 109, 109));
    EXPECT_EQ(GetSysColor(COLOR_BTNFACE), RGB(240, 240, 240));
    // An index that names no colour gives 0, which cannot be told apart from black.
    EXPECT_EQ(GetSysColor(99), 0u);
    HBRUSH b = GetSysColorBrush(COLOR_HIGHLIGHT);
    LOGBRUSH lb;
    ASSERT_TRUE(GetObjectW(ToObject(b), sizeof(lb), &lb));
    EXPECT_EQ(lb.lbColor, RGB(0, 120, 215));
    EXPECT_TRUE(DeleteObject(ToObject(b))); // stock: stays
    // Deleting a system brush reports success but does nothing, so the brush must still answer
    // with its colour.
    ASSERT_TRUE(GetObjectW(ToObject(b), sizeof(lb), &lb));

    struct Case {
        COLORREF in;
        // In thousandths. With scale set, it moves the luma towards black or white by that share:
        // 128 less 33.3 percent is about 85. Without it, it is a share of the whole range of 240,
        // so -500 takes off 120, all the luma pure red has.
        int n;
        BOOL scale;
        COLORREF out;
    };
    const Case cases[] = {
        {RGB(128, 128, 128), -333, TRUE, RGB(85, 85, 85)}, // a third darker
        {RGB(128, 128, 128), 0, TRUE, RGB(128, 128, 128)},
        {RGB(0, 0, 0), 500, TRUE, RGB(128, 128, 128)}, // half-way to white
        {RGB(0, 0, 0), 1000, TRUE, RGB(255, 255, 255)},
        {RGB(255, 0, 0), -500, FALSE, RGB(0, 0, 0)}, // absolute: 120 - 120
        {RGB(200, 100, 50), 0, FALSE, RGB(200, 100, 50)},
    };
    for (const Case& k : cases)
        EXPECT_EQ(ColorAdjustLuma(k.in, k.n, k.scale), k.out) << std::hex << k.in << " " << std::dec << k.n;
}

// A window procedure is a plain function and cannot capture locals, so it reports to the test
// through these two. The test sets the erase count back to 0 before each repaint it measures.
int g_erases = 0;
// Starts as TRUE, so the FALSE expected later can only have been stored during a WM_PAINT.
BOOL g_fErase = TRUE;

// Counts erase messages and still passes them on, so the default handling fills the window with
// the class brush. Only WM_PAINT is answered here, with a red square in the top left corner that
// leaves the rest of the background visible.
LRESULT PaintingProc(HWND h, UINT msg, WPARAM w, LPARAM l)
{
    if (msg == WM_ERASEBKGND)
        ++g_erases;
    if (msg == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(h, &ps);
        g_fErase = ps.fErase;
        HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
        const RECT r{0, 0, 10, 10};
        FillRect(dc, &r, red);
        EndPaint(h, &ps);
        // The brush was handed to FillRect and never selected into the context, so nothing has to
        // be put back before it is deleted.
        DeleteObject(red);
        return 0;
    }
    return DefWindowProcW(h, msg, w, l);
}

TEST(Gdi, PaintingAWindow)
{
    const char16_t name[] = u"KytTestPaintWindow";
    HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
    WNDCLASSEXW wc;
    wc.lpfnWndProc = PaintingProc;
    wc.hbrBackground = blue;
    wc.lpszClassName = reinterpret_cast<const WCHAR*>(name);
    ASSERT_NE(RegisterClassExW(&wc), 0);
    HWND h =
        CreateWindowExW(0, wc.lpszClassName, nullptr, WS_VISIBLE, 0, 0, 60, 40, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(InvalidateRect(h, nullptr, TRUE));
    // Creating and showing the window may already have erased it, so counting starts just before
    // the grab.
    g_erases = 0;
    // grab paints the window before it returns, so the counters are final on the next line without
    // running a message loop.
    const QImage img = test::WidgetOf(h)->grab().toImage();
    EXPECT_EQ(g_erases, 1) << "the pending erase goes first";
    EXPECT_FALSE(g_fErase) << "the default erased with the class brush";
    // The point 5, 5 lies in the 10 by 10 red square, and 50, 30 lies outside it, where only the
    // class brush has painted.
    EXPECT_EQ(img.pixel(5, 5) & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(img.pixel(50, 30) & 0xFFFFFF, 0x0000FFu);
    // Without a pending erase the repaint still starts erased: Qt cleared what it repaints to the palette's colour,
    // and the class brush is drawn again rather than that grey.
    g_erases = 0;
    const QImage again = test::WidgetOf(h)->grab().toImage();
    EXPECT_EQ(g_erases, 1);
    EXPECT_EQ(again.pixel(50, 30) & 0xFFFFFF, 0x0000FFu);
    // A window that paints opaquely keeps what it drew: no erase without one pending.
    ASSERT_TRUE(SetOpaquePaint(h, TRUE));
    g_erases = 0;
    test::WidgetOf(h)->grab();
    EXPECT_EQ(g_erases, 0);
    // Outside WM_PAINT, BeginPaint gives a context that draws nowhere.
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    ASSERT_NE(dc, nullptr);
    EXPECT_TRUE(EndPaint(h, &ps));
    // The order matters: a window class cannot be unregistered while one of its windows exists.
    EXPECT_TRUE(DestroyWindow(h));
    test::Flush();
    EXPECT_TRUE(UnregisterClassW(wc.lpszClassName, nullptr));
    // The deletion must succeed after the class is gone, so the brush still belongs to the caller
    // here and is not freed along with the class.
    EXPECT_TRUE(DeleteObject(blue));
}

// Depends on a fixed layout of two screens: a primary one at 0, 0 with 96 DPI, and a second one of
// 2880 by 1620 at 1920, 120 with 144 DPI. Points and rectangles are given in that shared
// coordinate space.
TEST(Monitors, TableFromTheScreens)
{
    const HMONITOR primary = MonitorFromPoint(POINT{10, 10}, MONITOR_DEFAULTTONULL);
    // Ten pixels inside the second screen's top left corner, which is at 1920, 120.
    const HMONITOR second = MonitorFromPoint(POINT{1930, 130}, MONITOR_DEFAULTTONULL);
    ASSERT_NE(primary, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(primary, second);
    MONITORINFO mi;
    ASSERT_TRUE(GetMonitorInfoW(second, &mi));
    EXPECT_EQ(mi.rcMonitor.left, 1920);
    EXPECT_EQ(mi.rcMonitor.top, 120);
    EXPECT_EQ(mi.rcMonitor.right, 1920 + 2880);
    EXPECT_EQ(mi.rcMonitor.bottom, 120 + 1620);
    EXPECT_EQ(mi.dwFlags, 0u);
    ASSERT_TRUE(GetMonitorInfoW(primary, &mi));
    EXPECT_EQ(mi.dwFlags, MONITORINFOF_PRIMARY);
    // A cbSize that does not match the structure is refused.
    mi.cbSize = 4;
    EXPECT_FALSE(GetMonitorInfoW(primary, &mi));

    UINT x = 0, y = 0;
    EXPECT_EQ(GetDpiForMonitor(second, MDT_EFFECTIVE_DPI, &x, &y), S_OK);
    EXPECT_EQ(x, 144u);
    EXPECT_EQ(y, 144u);
    EXPECT_EQ(GetDpiForMonitor(primary, MDT_EFFECTIVE_DPI, &x, &y), S_OK);
    EXPECT_EQ(x, 96u);
    EXPECT_EQ(GetDpiForMonitor(nullptr, MDT_EFFECTIVE_DPI, &x, &y), E_INVALIDARG);

    // Outside every screen: null, the primary, or the nearest.
    EXPECT_EQ(MonitorFromPoint(POINT{-500, 500}, MONITOR_DEFAULTTONULL), nullptr);
    EXPECT_EQ(MonitorFromPoint(POINT{9000, 500}, MONITOR_DEFAULTTOPRIMARY), primary);
    EXPECT_EQ(MonitorFromPoint(POINT{9000, 500}, MONITOR_DEFAULTTONEAREST), second);
    // From 1800 to 2400, 120 pixels of the width lie on the primary screen and 480 on the second.
    // The larger share decides.
    const RECT mostlySecond{1800, 200, 2400, 400};
    EXPECT_EQ(MonitorFromRect(&mostlySecond, MONITOR_DEFAULTTONULL), second);

    // A window on the second screen, asked from another thread too.
    kyt_test::Recorder rec;
    HWND w = rec.Create("w", 0, nullptr, 2000, 300, 200, 100);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST), second);
    HMONITOR fromWorker = nullptr;
    std::thread worker([&] { fromWorker = MonitorFromPoint(POINT{1930, 130}, MONITOR_DEFAULTTONULL); });
    EXPECT_TRUE(UiWaitUntil([&] { return fromWorker != nullptr; }, 20000));
    worker.join();
    EXPECT_EQ(fromWorker, second);
    EXPECT_TRUE(DestroyWindow(w));

    // The override for tests: every monitor at one DPI.
    setenv("DREX_UI_DPI", "120", 1);
    // The changed variable takes effect at the next call, so its value is not remembered from the
    // calls above.
    EXPECT_EQ(GetDpiForMonitor(second, MDT_EFFECTIVE_DPI, &x, &y), S_OK);
    EXPECT_EQ(x, 120u);
    HDC dc = GetDC(nullptr);
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSY), 120);
    ReleaseDC(nullptr, dc);
    setenv("DREX_UI_DPI", "12", 1); // out of range: ignored
    EXPECT_EQ(GetDpiForMonitor(second, MDT_EFFECTIVE_DPI, &x, &y), S_OK);
    EXPECT_EQ(x, 144u);
    // Later tests in the same process expect the screens' own DPI values.
    unsetenv("DREX_UI_DPI");
}

TEST(Monitors, MetricsAndStyleAtWindowsValues)
{
    struct Case {
        int index;
        int value;
    };
    // These follow from the same two screens: the virtual width 4800 is 1920 + 2880. An index that
    // is not known gives 0.
    const Case cases[] = {{SM_CXVSCROLL, 17},
                          {SM_CYHSCROLL, 17},
                          {SM_CXMENUCHECK, 13},
                          {SM_CYMENUCHECK, 13},
                          {SM_CXEDGE, 2},
                          {SM_CYEDGE, 2},
                          {SM_CXICON, 32},
                          {SM_CYCAPTION, 23},
                          {SM_CXSCREEN, 1920},
                          {SM_CYSCREEN, 1080},
                          {SM_CMONITORS, 2},
                          {SM_CXHTHUMB, 17},
                          {SM_CYVTHUMB, 17},
                          {SM_XVIRTUALSCREEN, 0},
                          {SM_CXVIRTUALSCREEN, 4800},
                          {9999, 0}};
    for (const Case& k : cases)
        EXPECT_EQ(GetSystemMetrics(k.index), k.value) << k.index;
    EXPECT_EQ(GetSystemMetricsForDpi(SM_CXVSCROLL, 144), 26); // 25.5 rounds up
    // Sizes of controls grow with the DPI, but the size of the screen is already in pixels and
    // stays as it is.
    EXPECT_EQ(GetSystemMetricsForDpi(SM_CXSCREEN, 144), 1920);
    UINT lines = 0;
    EXPECT_TRUE(SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &lines, 0));
    EXPECT_EQ(lines, 3u);

    QStyle* style = QApplication::style();
    ASSERT_NE(style, nullptr);
    // Qt's own style has to agree with the metrics above. Otherwise the room a window reserves for
    // a scroll bar or check mark would differ from what Qt draws.
    EXPECT_EQ(style->pixelMetric(QStyle::PM_ScrollBarExtent), 17);
    EXPECT_EQ(style->pixelMetric(QStyle::PM_IndicatorWidth), 13);
    EXPECT_EQ(style->pixelMetric(QStyle::PM_ExclusiveIndicatorHeight), 13);
    EXPECT_EQ(style->pixelMetric(QStyle::PM_LargeIconSize), 32);
}

TEST(Monitors, MulDivRoundsHalvesAwayFromZero)
{
    struct Case {
        int a, b, c, out;
    };
    // 5 * 144 / 96 is 7.5 and gives 8, and its negative gives -8; 100 * 110 / 96 is 114.58 and
    // gives 115. Division by zero and a result beyond 32 bits, such as 0x40000000 * 4, give -1.
    // The row with -2 / 3 gives -1 as an ordinary result, so -1 alone does not prove a failure.
    const Case cases[] = {
        {10, 144, 96, 15}, {5, 144, 96, 8},  {-5, 144, 96, -8},      {5, -144, 96, -8},
        {10, 120, 72, 17}, {10, 96, 72, 13}, {1, 1, 3, 0},           {2, 1, 3, 1},
        {-2, 1, 3, -1},    {7, 1, 0, -1},    {0x40000000, 4, 1, -1}, {100, 110, 96, 115},
    };
    for (const Case& k : cases)
        EXPECT_EQ(MulDiv(k.a, k.b, k.c), k.out) << k.a << "*" << k.b << "/" << k.c;
}

TEST(Clipboard, TextThroughGlobalMemory)
{
    const std::u16string text = u"Gr\u00fc\u00dfe \U0001F600";
    // The size counts 16-bit units, two of them for the emoji, and adds one for the terminating
    // null that readers of the text rely on.
    HGLOBAL block = GlobalAlloc(GHND, (text.size() + 1) * sizeof(WCHAR));
    ASSERT_NE(block, nullptr);
    std::memcpy(GlobalLock(block), text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    GlobalUnlock(block);
    // The refused call leaves the block with the caller, which is why the same block can be handed
    // over again below.
    EXPECT_EQ(SetClipboardData(CF_UNICODETEXT, block), nullptr) << "the clipboard is not open";
    ASSERT_TRUE(OpenClipboard(nullptr));
    // Another thread cannot open it meanwhile.
    BOOL otherOpened = TRUE;
    // The thread is joined in the same statement, so its answer is stored before it is read.
    // Starting from TRUE means the FALSE must come from the call.
    std::thread([&] { otherOpened = OpenClipboard(nullptr); }).join();
    EXPECT_FALSE(otherOpened);
    EXPECT_TRUE(EmptyClipboard());
    // Success gives the block to the clipboard. From here on the test must neither free it nor
    // write to it.
    EXPECT_EQ(SetClipboardData(CF_UNICODETEXT, block), block);
    EXPECT_EQ(GlobalSize(block), 0u) << "the clipboard took the block";
    EXPECT_TRUE(CloseClipboard());

    EXPECT_TRUE(IsClipboardFormatAvailable(CF_UNICODETEXT));
    ASSERT_TRUE(OpenClipboard(nullptr));
    // This handle belongs to the clipboard: it is locked and read while the clipboard is open, and
    // it is not freed here.
    auto data = static_cast<HGLOBAL>(GetClipboardData(CF_UNICODETEXT));
    ASSERT_NE(data, nullptr);
    const auto* p = static_cast<const char16_t*>(GlobalLock(data));
    EXPECT_TRUE(std::u16string(p) == text);
    GlobalUnlock(data);
    EXPECT_TRUE(CloseClipboard());
    // The clipboard is already closed, and closing it again reports failure.
    EXPECT_FALSE(CloseClipboard());
}

} // namespace
