/*
 * Exercises rectangle, size and margin arithmetic, DPI scaling, the shared table of DPI calls and
 * the font cache. The table and the cache are process-wide, so the tests depend on each other's
 * clean-up: every DPI reference taken is given back, and the cache is gone again when a font test
 * ends. The DPI tests take a table, query through it, release it and then expect the fallback
 * answers. They also need a screen setup with a 96 DPI primary monitor and a 144 DPI monitor at
 * the point (1930, 130).
 */
#include "platform/ui/test_hooks.h"
#include "ui/dpi.h"
#include "ui/fontcache.h"
#include "ui/geometry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace kyt::win;

namespace {

TEST(Geometry, RectEdgesAndSizes)
{
    // The arguments are edges, not a position and a size: 110 - 10 gives the width 100 and 70 - 20
    // the height 50.
    KytUiRect r(10, 20, 110, 70);
    EXPECT_EQ(r.GetWidth(), 100);
    EXPECT_EQ(r.GetHeight(), 50);
    // Resizing holds the left and top edges and moves the opposite ones: 10 + 30 = 40 and 20 + 5 =
    // 25.
    r.SetWidth(30);
    r.SetHeight(5);
    EXPECT_EQ(r.GetRight(), 40);
    EXPECT_EQ(r.GetBottom(), 25);
    // An offset moves both edges of an axis, so the size stays 30 x 5: left 10 - 15 = -5, right 40
    // - 15 = 25.
    r.OffsetX(-15);
    r.OffsetY(5);
    EXPECT_EQ(r.GetLeft(), -5);
    EXPECT_EQ(r.GetRight(), 25);
    EXPECT_EQ(r.GetTop(), 25);
    EXPECT_EQ(r.GetBottom(), 30);
    RECT w;
    r.ToRECT(w);
    EXPECT_EQ(w.left, -5);
    EXPECT_EQ(w.bottom, 30);
    KytUiRect back;
    back.FromRECT(RECT{1, 2, 3, 4});
    KytUiRect copy;
    back.CopyTo(copy);
    EXPECT_EQ(copy.GetRight(), 3);
    copy.CopyFrom(r);
    EXPECT_EQ(copy.GetLeft(), -5);
    EXPECT_EQ(KytUiRect().GetWidth(), 0);

    KytUiSize s(4, 5);
    KytUiSize t;
    s.CopyTo(t);
    EXPECT_EQ(t.GetHeight(), 5);
    t.SetWidth(9);
    s.CopyFrom(t);
    EXPECT_EQ(s.GetWidth(), 9);
}

TEST(Geometry, ThicknessSetters)
{
    // The lambdas capture nothing, which lets them convert to the plain function pointer. The four
    // numbers are the expected sides in the order left, top, right, bottom.
    struct Case {
        const char* what;
        void (*set)(KytUiThickness&);
        int left, top, right, bottom;
    };
    const Case cases[] = {
        {"four", [](KytUiThickness& t) { t.Set(1, 2, 3, 4); }, 1, 2, 3, 4},
        {"all", [](KytUiThickness& t) { t.SetAll(7); }, 7, 7, 7, 7},
        {"horizontal", [](KytUiThickness& t) { t.SetHorizontal(5); }, 5, 0, 5, 0},
        {"vertical", [](KytUiThickness& t) { t.SetVertical(6); }, 0, 6, 0, 6},
        {"both", [](KytUiThickness& t) { t.SetHorizontalVertical(2, 3); }, 2, 3, 2, 3},
        {"left right", [](KytUiThickness& t) { t.SetLeftRight(8, 9); }, 8, 0, 9, 0},
        {"top bottom", [](KytUiThickness& t) { t.SetTopBottom(8, 9); }, 0, 8, 0, 9},
        {"one side", [](KytUiThickness& t) { t.SetBottom(4); }, 0, 0, 0, 4},
    };
    for (const Case& k : cases) {
        // Each case starts from a new thickness, so a side its setter does not touch must still
        // read 0.
        KytUiThickness t;
        k.set(t);
        EXPECT_EQ(t.GetLeft(), k.left) << k.what;
        EXPECT_EQ(t.GetTop(), k.top) << k.what;
        EXPECT_EQ(t.GetRight(), k.right) << k.what;
        EXPECT_EQ(t.GetBottom(), k.bottom) << k.what;
        EXPECT_EQ(t.GetHorizontal(), k.left + k.right) << k.what;
        EXPECT_EQ(t.GetVertical(), k.top + k.bottom) << k.what;
    }
}

TEST(Dpi, ScalingArithmetic)
{
    struct Case {
        int value, dpi, scaled;
    };
    // Values scale by dpi / 96 and halves round away from zero: 5 at 144 is 7.5 and gives 8, -5
    // gives -8, and 3 at 120 is 3.75 and gives 4.
    const Case cases[] = {
        {10, 96, 10},
        {7, 96, 7},
        {10, 144, 15},
        {5, 144, 8},
        {-5, 144, -8},
        {3, 120, 4},
        // A fixed width of 100 with margins 5 and 5, added first and scaled once.
        {100 + 5 + 5, 144, 165},
    };
    for (const Case& k : cases)
        EXPECT_EQ(KytUiDpi_Scale(k.value, k.dpi), k.scaled) << k.value << " at " << k.dpi;
    // Scaling each part would give 150 + 8 + 8.
    EXPECT_NE(KytUiDpi_Scale(100, 144) + 2 * KytUiDpi_Scale(5, 144), KytUiDpi_Scale(110, 144));

    EXPECT_EQ(KytUiDpi_ScaleFactor(96), 1.0f);
    EXPECT_FLOAT_EQ(KytUiDpi_ScaleFactor(120), 1.25f);
    EXPECT_FLOAT_EQ(KytUiDpi_ScaleFactor(144), 1.5f);
    EXPECT_FLOAT_EQ(KytUiDpi_ScaleFactor(168), 1.75f);
    EXPECT_FLOAT_EQ(KytUiDpi_ScaleFactor(192), 2.0f);
    EXPECT_FLOAT_EQ(KytUiDpi_ScaleFactor(110), 1.15f); // two decimals: 114.58 rounds to 115
}

TEST(Dpi, TableReferencesAndTheWindowSystemsCalls)
{
    // The counts below are absolute, so a reference left over from another test has to stop this
    // one here.
    ASSERT_EQ(KytUiDpi_RefCount(), 0);
    KytUiDpi* t = KytUiDpi_Get();
    ASSERT_NE(t, nullptr);
    // This comparison is also the second take: the same table comes back and the count rises to 2.
    EXPECT_EQ(KytUiDpi_Get(), t);
    EXPECT_EQ(KytUiDpi_RefCount(), 2);

    // While the table lives: the monitor's own DPI, the process's awareness and the DPI-scaled frame.
    const HMONITOR second = MonitorFromPoint(POINT{1930, 130}, MONITOR_DEFAULTTONEAREST);
    UINT x = 0, y = 0;
    EXPECT_EQ(KytUiDpi_GetDpiForMonitor(second, MDT_EFFECTIVE_DPI, &x, &y), S_OK);
    // 144 belongs to the monitor under the chosen point; the primary monitor would give 96.
    EXPECT_EQ(x, 144u);
    int awareness = -1;
    EXPECT_EQ(KytUiDpi_GetProcessDpiAwareness(nullptr, &awareness), S_OK);
    EXPECT_EQ(awareness, PROCESS_PER_MONITOR_DPI_AWARE);
    RECT scaled{0, 0, 300, 200};
    RECT expected = scaled;
    EXPECT_TRUE(KytUiDpi_AdjustWindowRectExForDpi(&scaled, WS_OVERLAPPEDWINDOW, TRUE, 0, 144));
    EXPECT_TRUE(AdjustWindowRectExForDpi(&expected, WS_OVERLAPPEDWINDOW, TRUE, 0, 144));
    EXPECT_EQ(scaled.top, expected.top);
    EXPECT_EQ(scaled.bottom, expected.bottom);
    RECT unscaled{0, 0, 300, 200};
    EXPECT_TRUE(AdjustWindowRectEx(&unscaled, WS_OVERLAPPEDWINDOW, TRUE, 0));
    // The client area starts at 0, so a taller frame pushes the top further into the negative, and
    // the scaled top is the smaller number.
    EXPECT_LT(scaled.top, unscaled.top) << "the menu bar is taller at 144 DPI";

    // Releasing more often than taking leaves the count at 0 and drops the table.
    KytUiDpi_Release();
    KytUiDpi_Release();
    // Two references were taken, so this third release is the surplus one; the count must stop at
    // 0 and not go to -1.
    KytUiDpi_Release();
    EXPECT_EQ(KytUiDpi_RefCount(), 0);
    EXPECT_EQ(KytUiDpi_GetDpiForMonitor(second, MDT_EFFECTIVE_DPI, &x, &y), 0) << "without a table: the fallback";
    EXPECT_EQ(x, 96u);
}

TEST(Dpi, FallbacksWithoutATable)
{
    // No table (none taken, or none could be allocated): the screen context's DPI (the primary's), result 0.
    const HMONITOR second = MonitorFromPoint(POINT{1930, 130}, MONITOR_DEFAULTTONEAREST);
    UINT x = 0, y = 0;
    EXPECT_EQ(KytUiDpi_GetDpiForMonitor(second, MDT_EFFECTIVE_DPI, &x, &y), 0);
    EXPECT_EQ(x, 96u);
    EXPECT_EQ(y, 96u);
    // No awareness value is -7, so finding it afterwards proves that nothing was written.
    int awareness = -7;
    EXPECT_EQ(KytUiDpi_GetProcessDpiAwareness(nullptr, &awareness), 1);
    EXPECT_EQ(awareness, -7) << "the output stays untouched";
    RECT r{0, 0, 300, 200};
    RECT plain = r;
    EXPECT_TRUE(KytUiDpi_AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, TRUE, 0, 144));
    EXPECT_TRUE(AdjustWindowRectEx(&plain, WS_OVERLAPPEDWINDOW, TRUE, 0));
    EXPECT_EQ(r.top, plain.top) << "the DPI has no effect on the fallback";
    EXPECT_EQ(r.right, plain.right);

    // The next table answers with the window system's calls again.
    KytUiDpi* t = KytUiDpi_Get();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(KytUiDpi_GetDpiForMonitor(second, MDT_EFFECTIVE_DPI, &x, &y), S_OK);
    EXPECT_EQ(x, 144u);
    // Gives back the only reference taken here, which returns the count to the 0 other tests start
    // from.
    KytUiDpi_Release();
}

// Gives each test an empty cache of its own, which is what lets the tests compare exact font
// counts.
class FontCacheTest : public ::testing::Test {
protected:
    void SetUp() override { FontCache_Init(); }
    void TearDown() override { FontCache_Uninit(); }
};

// GetObjectW returns the number of bytes it filled in, hence the comparison with the structure's
// size. The face name is read as UTF-16 up to its terminating null.
std::u16string FaceOf(HFONT f)
{
    LOGFONTW lf;
    EXPECT_EQ(GetObjectW(f, sizeof(lf), &lf), static_cast<int>(sizeof(lf)));
    return std::u16string(reinterpret_cast<const char16_t*>(lf.lfFaceName));
}

// Returns 0 when the font cannot be read, which matches none of the expected heights because those
// are all negative.
int HeightOf(HFONT f)
{
    LOGFONTW lf;
    return GetObjectW(f, sizeof(lf), &lf) ? lf.lfHeight : 0;
}

TEST_F(FontCacheTest, OneFontPerKey)
{
    FontCache* cache = FontCache_Get();
    ASSERT_NE(cache, nullptr);
    FontCache_Init(); // a second call changes nothing
    EXPECT_EQ(FontCache_Get(), cache);

    const KytUiFontRecord element; // 10 pt, 400, no underline, Tahoma
    HFONT at96 = FontCache_GetFont(cache, &element, 96);
    ASSERT_NE(at96, nullptr);
    EXPECT_EQ(FontCache_GetFont(cache, &element, 96), at96);
    EXPECT_EQ(FontCache_Count(cache), 1);
    // 10 points at 96 DPI are 10 * 96 / 72 = 13.3 pixels, rounded to 13. The minus sign asks for a
    // character height instead of a cell height.
    EXPECT_EQ(HeightOf(at96), -13);
    EXPECT_TRUE(FaceOf(at96) == u"Tahoma") << "the font keeps the requested face";

    struct Case {
        const char* what;
        KytUiFontRecord record;
        int dpi;
        int height;
    };
    // Each case differs from the first font in one part of the key only. The heights follow points
    // * dpi / 72: 10 at 120 is 16.7 and gives 17, 9 at 96 gives 12.
    const Case cases[] = {
        {"120 DPI", {10, 400, 0, "Tahoma"}, 120, -17},
        {"144 DPI", {10, 400, 0, "Tahoma"}, 144, -20},
        {"bold", {10, 700, 0, "Tahoma"}, 96, -13},
        {"underlined", {10, 400, 1, "Tahoma"}, 96, -13},
        {"other face", {10, 400, 0, "DejaVu Sans"}, 96, -13},
        {"9 points", {9, 400, 0, "Tahoma"}, 96, -12},
    };
    for (const Case& k : cases) {
        HFONT f = FontCache_GetFont(cache, &k.record, k.dpi);
        ASSERT_NE(f, nullptr) << k.what;
        EXPECT_NE(f, at96) << k.what;
        EXPECT_EQ(HeightOf(f), k.height) << k.what;
    }
    // One font from the first request plus six from the table; the repeated request at 96 DPI
    // added none.
    EXPECT_EQ(FontCache_Count(cache), 7);

    // A face renders through fontconfig (Tahoma is not installed): real metrics.
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, at96);
    TEXTMETRICW tm;
    ASSERT_TRUE(GetTextMetricsW(dc, &tm));
    EXPECT_GE(tm.tmHeight, 13);
    EXPECT_LE(tm.tmHeight, 18);
    // The cache deletes this font in TearDown, so it must not stay selected in a device context.
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);

    EXPECT_EQ(FontCache_GetFont(nullptr, &element, 96), nullptr);
    EXPECT_EQ(FontCache_GetHeight(10, 96), -13);
    EXPECT_EQ(FontCache_GetHeight(10, 120), -17);
    EXPECT_EQ(FontCache_GetHeight(10, 144), -20);
}

TEST_F(FontCacheTest, KeysOfMoreThan127CharactersGiveNoFont)
{
    FontCache* cache = FontCache_Get();
    // "-13_400_0_" + face + "_96": 13 characters besides the face.
    const std::string fits(127 - 13, 'F');
    // With 13 other characters, a face of 114 makes a key of 127 and one of 115 makes 128, the
    // first length refused.
    const std::string tooLong(128 - 13, 'F');
    KytUiFontRecord r{10, 400, 0, fits.c_str()};
    EXPECT_NE(FontCache_GetFont(cache, &r, 96), nullptr);
    r.face = tooLong.c_str();
    EXPECT_EQ(FontCache_GetFont(cache, &r, 96), nullptr);
    // The refused key left no entry behind; only the 127 character one counts.
    EXPECT_EQ(FontCache_Count(cache), 1);
    r.face = "";
    EXPECT_NE(FontCache_GetFont(cache, &r, 96), nullptr) << "an empty face still makes a key";
}

TEST(FontCache, UninitDeletesTheFonts)
{
    // Uses no fixture, because it has to see the state before the first FontCache_Init.
    EXPECT_EQ(FontCache_Get(), nullptr);
    FontCache_Init();
    const KytUiFontRecord element;
    HFONT f = FontCache_GetFont(FontCache_Get(), &element, 96);
    ASSERT_NE(f, nullptr);
    FontCache_Uninit();
    EXPECT_EQ(FontCache_Get(), nullptr);
    LOGFONTW lf;
    EXPECT_EQ(GetObjectW(f, sizeof(lf), &lf), 0) << "the cached font was deleted";
    FontCache_Uninit(); // again: nothing
}

} // namespace
