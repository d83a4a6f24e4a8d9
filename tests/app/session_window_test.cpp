// The session window: its arithmetic (zoom, damage, scrolling, sizing, bounds, cursors) and the window itself on
// the offscreen platform, fed with graphics updates as the session's receive thread would feed it.
#include "app/session_view.h"
#include "app/session_window.h"
#include "app/session_window_internal.h"

#include "core/mouse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using kyt::win::RECT;

namespace {

TEST(SessionView, ZoomStepsAndFit)
{
    struct Case {
        int32_t zoom, in, out;
    } cases[] = {{100, 120, 80}, {390, 400, 370}, {400, 400, 380}, {20, 40, 20}, {39, 59, 20}, {30, 50, 20}};
    for (const Case& c : cases) {
        EXPECT_EQ(KytSessionView_ZoomIn(c.zoom), c.in) << c.zoom;
        EXPECT_EQ(KytSessionView_ZoomOut(c.zoom), c.out) << c.zoom;
    }
    // Fit takes the smaller ratio, without the 20..400 bounds; a zero surface counts as 1.
    EXPECT_EQ(KytSessionView_ZoomToFit(960, 1080, 1920, 1080), 50);
    EXPECT_EQ(KytSessionView_ZoomToFit(1920, 540, 1920, 1080), 50);
    EXPECT_EQ(KytSessionView_ZoomToFit(100, 100, 1000, 1000), 10);
    EXPECT_EQ(KytSessionView_ZoomToFit(800, 600, 0, 0), 60000);
    EXPECT_EQ(KytSessionView_ViewSize(1920, 50), 960);
    EXPECT_EQ(KytSessionView_ViewSize(1366, 33), 450); // truncated
    EXPECT_EQ(KytSessionView_Scale(1920, 144), 2880);
    EXPECT_EQ(KytSessionView_Scale(1, 144), 2); // MulDiv rounds 1.5 up
    EXPECT_EQ(KytSessionView_Origin(1000, 800), 100);
    EXPECT_EQ(KytSessionView_Origin(800, 1000), 0);
}

TEST(SessionView, DamageInflatedAndClipped)
{
    KytSessionView v{};
    struct Case {
        int32_t x, y, w, h;
        float scale;
        int32_t zoom, originX, originY, hPos, vPos;
        bool visible;
        RECT expect;
    } cases[] = {
        // A 16 x 16 change paints 24 x 24.
        {100, 100, 16, 16, 1.0f, 100, 0, 0, 0, 0, true, {96, 96, 120, 120}},
        // At the right and bottom edges of an 800 x 600 client area the rectangle is clipped.
        {790, 590, 16, 16, 1.0f, 100, 0, 0, 0, 0, true, {786, 586, 800, 600}},
        // Top-left corner: clipped at 0.
        {0, 0, 8, 8, 1.0f, 100, 0, 0, 0, 0, true, {0, 0, 12, 12}},
        // Origin and scroll offsets move it; zoom 200 doubles it.
        {10, 20, 16, 16, 1.0f, 200, 50, 40, 0, 0, true, {66, 76, 106, 116}},
        {100, 100, 16, 16, 1.0f, 100, 0, 0, 50, 60, true, {46, 36, 70, 60}},
        // DPI 144: scaled by 1.5.
        {100, 100, 16, 16, 1.5f, 100, 0, 0, 0, 0, true, {146, 146, 178, 178}},
        // Outside the visible part: nothing.
        {1000, 100, 16, 16, 1.0f, 100, 0, 0, 0, 0, false, {0, 0, 0, 0}},
        {100, 100, 16, 16, 1.0f, 100, 0, 0, 400, 0, false, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        v.originX = c.originX;
        v.originY = c.originY;
        v.hPos = c.hPos;
        v.vPos = c.vPos;
        RECT rc{1, 1, 1, 1};
        EXPECT_EQ(KytSessionView_DamageRect(c.x, c.y, c.w, c.h, c.scale, c.zoom, v, 800, 600, &rc), c.visible)
            << c.x << "," << c.y;
        EXPECT_EQ(rc.left, c.expect.left) << c.x << "," << c.y;
        EXPECT_EQ(rc.top, c.expect.top) << c.x << "," << c.y;
        EXPECT_EQ(rc.right, c.expect.right) << c.x << "," << c.y;
        EXPECT_EQ(rc.bottom, c.expect.bottom) << c.x << "," << c.y;
    }
}

TEST(SessionView, ScrollStepsAndBars)
{
    struct Case {
        uint16_t code, thumb;
        int32_t pos, max, expect;
    } cases[] = {
        {0, 0, 100, 500, 95},   {1, 0, 100, 500, 105}, {2, 0, 100, 500, 50},  {3, 0, 100, 500, 150},
        {0, 0, 3, 500, 0},      {3, 0, 480, 500, 500}, {4, 321, 0, 500, 321}, {5, 999, 0, 500, 500},
        {8, 77, 100, 500, 100}, {6, 0, 100, 500, 100},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KytSessionView_ScrollPosition(c.code, c.thumb, c.pos, c.max), c.expect) << c.code;

    KytSessionView v{};
    v.hPos = 900;
    // 800 x 600 client area, a 1920 x 1080 view: both bars, positions limited to the new maximum.
    EXPECT_TRUE(KytSessionView_UpdateBars(&v, false, 800, 600, 1920, 1080, 17, 17));
    EXPECT_EQ(v.hShown, 1);
    EXPECT_EQ(v.vShown, 1);
    EXPECT_EQ(v.hMax, 1120);
    EXPECT_EQ(v.vMax, 480);
    EXPECT_EQ(v.hPos, 900);
    EXPECT_FALSE(KytSessionView_UpdateBars(&v, false, 800, 600, 1600, 1080, 17, 17));
    EXPECT_EQ(v.hPos, 800);
    // The bar's thickness counts: 790 + 17 is not below 800.
    EXPECT_TRUE(KytSessionView_UpdateBars(&v, false, 790, 600, 800, 600, 17, 17));
    EXPECT_EQ(v.hShown, 0);
    EXPECT_EQ(v.hPos, 0);
    // Auto-zoom never shows a bar.
    EXPECT_FALSE(KytSessionView_UpdateBars(&v, true, 100, 100, 1920, 1080, 17, 17));
    EXPECT_EQ(v.vShown, 0);
}

TEST(SessionView, SizingLimitsOrKeepsAspect)
{
    KytSessionView v{};
    v.maxWidth = 1000;
    v.maxHeight = 700;
    v.bordersH = 0;
    v.bordersV = 20;
    RECT rc{0, 0, 1500, 900};
    KytSessionView_Sizing(KYT_WMSZ_RIGHT, &rc, false, v, 1920, 1080);
    EXPECT_EQ(rc.bottom, 700);
    rc = RECT{0, 0, 1500, 900};
    KytSessionView_Sizing(KYT_WMSZ_BOTTOM, &rc, false, v, 1920, 1080);
    EXPECT_EQ(rc.right, 1000);
    rc = RECT{100, 0, 1600, 900};
    KytSessionView_Sizing(KYT_WMSZ_TOPLEFT, &rc, false, v, 1920, 1080);
    EXPECT_EQ(rc.left, 600);
    // Auto-zoom: 16:9 kept, the borders outside the ratio.
    rc = RECT{0, 0, 960, 100};
    KytSessionView_Sizing(KYT_WMSZ_RIGHT, &rc, true, v, 1920, 1080);
    EXPECT_EQ(rc.bottom, 20 + 540);
    rc = RECT{0, 0, 100, 560};
    KytSessionView_Sizing(KYT_WMSZ_BOTTOM, &rc, true, v, 1920, 1080);
    EXPECT_EQ(rc.right, 960);
    rc = RECT{0, 0, 1000, 560};
    KytSessionView_Sizing(KYT_WMSZ_BOTTOMLEFT, &rc, true, v, 1920, 1080);
    EXPECT_EQ(rc.left, 1000 - 960);
}

TEST(SessionView, PeerBoundsRefuseBeforeAllocating)
{
    EXPECT_TRUE(KytSessionView_SurfaceSizeValid(1920, 1080));
    EXPECT_TRUE(KytSessionView_SurfaceSizeValid(16384, 16384));
    EXPECT_FALSE(KytSessionView_SurfaceSizeValid(0, 1080));
    EXPECT_FALSE(KytSessionView_SurfaceSizeValid(16385, 10));
    EXPECT_FALSE(KytSessionView_SurfaceSizeValid(65535, 65535));
    struct Case {
        int32_t x, y, w, h;
        bool ok;
    } cases[] = {{0, 0, 1920, 1080, true}, {1904, 1064, 16, 16, true}, {1905, 0, 16, 16, false},
                 {0, 1065, 16, 16, false}, {-1, 0, 16, 16, false},     {0, -32768, 16, 16, false},
                 {0, 0, 0, 16, false},     {0, 0, 65535, 1, false}};
    for (const Case& c : cases)
        EXPECT_EQ(KytSessionView_UpdateRectValid(c.x, c.y, c.w, c.h, 1920, 1080), c.ok) << c.x << "," << c.y;
}

TEST(SessionView, CursorFormats)
{
    // Format 0, 2 x 2 (mask rows of 2 bytes): AND 0 XOR 0 black, AND 0 XOR 1 white, AND 1 XOR 0 transparent,
    // AND 1 XOR 1 inverting (black), whose transparent neighbours get the white outline.
    uint8_t andMask[4] = {0x00, 0, 0xC0, 0};
    uint8_t xorMask[4] = {0x40, 0, 0x40, 0};
    KytMouseCursorDef mono{};
    mono.format = KYT_MOUSE_CURSOR_MONOCHROME;
    mono.width = 2;
    mono.height = 2;
    mono.hotspotX = 1;
    mono.mask = andMask;
    mono.maskLength = 4;
    mono.color = xorMask;
    mono.colorLength = 4;
    KytSessionCursorImage img;
    ASSERT_EQ(KytSessionView_BuildCursor(&mono, &img), 1);
    ASSERT_EQ(img.pixels.size(), 4u);
    EXPECT_EQ(img.pixels[0], 0xFF000000u);
    EXPECT_EQ(img.pixels[1], 0xFFFFFFFFu);
    EXPECT_EQ(img.pixels[2], 0xFFFFFFFFu); // transparent next to the inverting pixel: outline
    EXPECT_EQ(img.pixels[3], 0xFF000000u);
    EXPECT_EQ(img.hotspotX, 1u);

    // Format 1: 32-bit colour with alpha, premultiplied.
    uint8_t color[2 * 1 * 4] = {0x00, 0x00, 0xFF, 0x80, 0x10, 0x20, 0x30, 0xFF}; // BGRA
    uint8_t mask1[2] = {0, 0};
    KytMouseCursorDef col{};
    col.format = KYT_MOUSE_CURSOR_COLOR;
    col.width = 2;
    col.height = 1;
    col.color = color;
    col.colorLength = sizeof(color);
    col.mask = mask1;
    col.maskLength = 2;
    ASSERT_EQ(KytSessionView_BuildCursor(&col, &img), 1);
    EXPECT_EQ(img.pixels[0] >> 24, 0x80u);
    EXPECT_EQ((img.pixels[0] >> 16) & 0xFF, 0x80u); // red 255 x 128 / 255
    EXPECT_EQ(img.pixels[1], 0xFF302010u);

    // Format 2: a 3 x 2 BGRA image padded to the 32 x 32 square, the image at the top left.
    std::vector<uint8_t> bgra(3 * 2 * 4, 0);
    for (size_t i = 0; i < 6; ++i) {
        bgra[i * 4 + 0] = 0x11;
        bgra[i * 4 + 1] = 0x22;
        bgra[i * 4 + 2] = 0x33;
        bgra[i * 4 + 3] = 0xFF;
    }
    KytMouseCursorDef im{};
    im.format = KYT_MOUSE_CURSOR_IMAGE;
    im.width = 3;
    im.height = 2;
    im.image = bgra.data();
    im.imageLength = static_cast<uint32_t>(bgra.size());
    ASSERT_EQ(KytSessionView_BuildCursor(&im, &img), 1);
    EXPECT_EQ(img.width, 32u);
    EXPECT_EQ(img.height, 32u);
    EXPECT_EQ(img.pixels[0], 0xFF332211u);
    EXPECT_EQ(img.pixels[32 + 2], 0xFF332211u);
    EXPECT_EQ(img.pixels[3], 0u);
    EXPECT_EQ(img.pixels[2 * 32], 0u);

    // Short blocks and unknown formats are refused.
    mono.maskLength = 3;
    EXPECT_EQ(KytSessionView_BuildCursor(&mono, &img), -1);
    im.imageLength = 23;
    EXPECT_EQ(KytSessionView_BuildCursor(&im, &img), -1);
    KytMouseCursorDef bad = col;
    bad.format = 7;
    EXPECT_EQ(KytSessionView_BuildCursor(&bad, &img), -1);
}

} // namespace
