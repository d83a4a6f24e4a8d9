// The theme resource set: every bundle entry at its sizes, premultiplied
// decoding, brushes and pens, the provider's handlers, branding, report
// templates and dates.
#include "shared/resource.h"

#include "branding_fixture.h"
#include "shared/resource_archive.h"
#include "support/log_capture.h"
#include "ui/resources.h"
#include "ui/theme.h"
#include "ui/utilities.h"
#include "utils/archive.h"
#include "utils/bundle.h"
#include "utils/log.h"
#include "utils/os.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace kyt::win;

namespace {

// One line of the list. A width of 0 marks an entry that is not an image, and the image checks
// skip it.
struct Entry {
    std::string name; // the bundle entry
    int width = 0;    // 0 for a text entry
    int height = 0;
};

// The bundle's table as resources/shared/entries.txt lists it.
std::vector<Entry> ListedEntries()
{
    std::ifstream in(std::string(KYT_SOURCE_DIR) + "/resources/shared/entries.txt");
    std::vector<Entry> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        Entry e;
        std::string source, size;
        // The fields are name, source and size, parted by blanks. A line without a third field
        // leaves size empty, so width and height stay 0; "32x16" gives 32 and 16.
        fields >> e.name >> source >> size;
        if (!size.empty())
            std::sscanf(size.c_str(), "%dx%d", &e.width, &e.height);
        out.push_back(e);
    }
    return out;
}

// A null or unreadable bitmap gives 0 x 0, so a missing image fails a size check instead of
// crashing the test.
SIZE SizeOf(HBITMAP b)
{
    BITMAP bm;
    if (!b || !GetObjectW(b, sizeof(bm), &bm))
        return SIZE{0, 0};
    return SIZE{bm.bmWidth, bm.bmHeight};
}

// The premultiplied BGRA pixel at (x, y) as 0xAARRGGBB.
uint32_t PixelOf(HBITMAP b, int x, int y)
{
    BITMAP bm;
    if (!b || !GetObjectW(b, sizeof(bm), &bm) || !bm.bmBits)
        return 0;
    // Rows are bmWidthBytes apart, which may be more than width * 4. The answer 0 stands for a
    // missing bitmap as well as for a fully clear pixel, so tests that expect 0 should check the
    // handle separately.
    const auto* p = static_cast<const uint8_t*>(bm.bmBits) + y * bm.bmWidthBytes + x * 4;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// CLR_INVALID is no colour that RGB can make, so a pen that can't be read does not match an
// expected colour.
COLORREF PenColor(HPEN pen)
{
    LOGPEN lp;
    return GetObjectW(pen, sizeof(lp), &lp) ? lp.lopnColor : CLR_INVALID;
}

// One reference for the test's length.
struct Set {
    // The reference is taken when the object is built and given back only if there was one, so a
    // failed KytResource_Get does not release somebody else's reference.
    KytResource* r = KytResource_Get();
    ~Set()
    {
        if (r)
            KytResource_Release();
    }
};

TEST(Resource, EveryBundleEntryLoadsAtItsSizes)
{
    const std::vector<Entry> listed = ListedEntries();
    // Fixed totals: 108 entries, of which 105 have a size, leaving 3 without one. Adding or
    // removing a resource means changing these numbers along with entries.txt.
    ASSERT_EQ(listed.size(), 108u);
    Set set;
    ASSERT_NE(set.r, nullptr);
    // The bundle holds the listed entries in that order.
    size_t count = 0;
    // The table ends at an entry whose name is null. Counting goes on past the end of the list
    // without indexing it, so a bundle that is too long fails on the count.
    for (const ruvo_bundle_entry* e = ruvo_bundle_shared.entries; e && e->name; ++e, ++count) {
        if (count < listed.size()) {
            EXPECT_EQ(listed[count].name, e->name) << count;
        }
    }
    EXPECT_EQ(count, 108u);

    int images = 0;
    for (const Entry& e : listed) {
        if (e.width == 0)
            continue;
        ++images;
        std::string name = e.name.substr(0, e.name.size() - 4); // without ".png"
        HBITMAP b = KytResource_GetImageByName(set.r, name.c_str());
        // The lookup by name answers null for drex_image_logo, so names starting with
        // drex_image_logo or drex_text_logo are checked through their own getters. "@2x" in the
        // name picks the double-size member.
        if (name.rfind("drex_image_logo", 0) == 0)
            b = name.find("@2x") != std::string::npos ? KytResource_GetLogo2x(set.r) : KytResource_GetLogo(set.r);
        else if (name.rfind("drex_text_logo", 0) == 0)
            b = name.find("@2x") != std::string::npos ? KytResource_GetLeftBanner2x(set.r)
                                                      : KytResource_GetLeftBanner(set.r);
        ASSERT_NE(b, nullptr) << name;
        const SIZE s = SizeOf(b);
        EXPECT_EQ(s.cx, e.width) << name;
        EXPECT_EQ(s.cy, e.height) << name;
        // A double-size form is twice its 1x form.
        const size_t at = name.find("@2x");
        // The 1x name is the part before "@2x", and both its sides are doubled for the comparison.
        // Names starting with drex_ are left out, since not all of them can be found by name.
        if (at != std::string::npos && name.rfind("drex_", 0) != 0) {
            const SIZE one = SizeOf(KytResource_GetImageByName(set.r, name.substr(0, at).c_str()));
            EXPECT_EQ(s.cx, 2 * one.cx) << name;
            EXPECT_EQ(s.cy, 2 * one.cy) << name;
        }
    }
    EXPECT_EQ(images, 105);
    EXPECT_EQ(KytResource_GetImageByName(set.r, "drex_image_logo"), nullptr) << "the logos fill other members";
    // Names must match exactly; a double-size name that has no image of its own gives null, not
    // the 1x image.
    EXPECT_EQ(KytResource_GetImageByName(set.r, "btn_redo@2x"), nullptr);
    // Named getters reach the same members.
    EXPECT_EQ(KytResource_GetBtnCancel(set.r), KytResource_GetImageByName(set.r, "btn_cancel"));
    EXPECT_EQ(KytResource_GetMbInfo2x(set.r), KytResource_GetImageByName(set.r, "drex_mb_info@2x"));
    EXPECT_EQ(KytResource_GetBtnHudPauseActiveSmall(set.r),
              KytResource_GetImageByName(set.r, "btn_hud_pause_active_small"));
    EXPECT_EQ(SizeOf(KytResource_GetRightBanner2x(set.r)).cx, 96);
    EXPECT_EQ(SizeOf(KytResource_GetLogoHighContrast(set.r)).cx, 48);
    // The one lookup behind the getters: every member is set, nothing beyond the lists, nothing without a set.
    for (size_t i = 0; i < static_cast<size_t>(KytResourceImage::Count); ++i)
        EXPECT_NE(KytResource_GetImage(set.r, static_cast<KytResourceImage>(i)), nullptr) << i;
    // The enum, the name lookup and the named getters have to agree on the same handle, so handles
    // are compared and not only sizes.
    EXPECT_EQ(KytResource_GetImage(set.r, KytResourceImage::MbWarning2x),
              KytResource_GetImageByName(set.r, "drex_mb_warning@2x"));
    // Count is one past the last member, so each lookup has to check its index before it reads.
    // The three calls after these pass a null set and must answer null as well.
    EXPECT_EQ(KytResource_GetImage(set.r, KytResourceImage::Count), nullptr);
    EXPECT_EQ(KytResource_GetBrush(set.r, KytResourceBrush::Count), nullptr);
    EXPECT_EQ(KytResource_GetPen(set.r, KytResourcePen::Count), nullptr);
    EXPECT_EQ(KytResource_GetImage(nullptr, KytResourceImage::SadFace), nullptr);
    EXPECT_EQ(KytResource_GetBrush(nullptr, KytResourceBrush::Window), nullptr);
    EXPECT_EQ(KytResource_GetPen(nullptr, KytResourcePen::Gray), nullptr);
}

// The toolkit's theme table is filled while a set exists: a reference through it keeps the set, and it hands out
// the set's message icons and panel brushes.
TEST(Resource, ToolkitThemeFollowsTheSet)
{
    EXPECT_FALSE(KytUiThemeRef()) << "no set, no table";
    {
        Set set;
        ASSERT_NE(set.r, nullptr);
        // Declared after the set, so it is destroyed first. Both references are gone when the
        // block ends, and the check after the block finds the table empty.
        const KytUiThemeRef theme;
        ASSERT_TRUE(theme);
        const struct {
            KytUiThemeIcon icon;
            HBITMAP one;
            HBITMAP two;
        } icons[] = {
            {KytUiThemeIcon::Error, KytResource_GetMbError(set.r), KytResource_GetMbError2x(set.r)},
            {KytUiThemeIcon::Info, KytResource_GetMbInfo(set.r), KytResource_GetMbInfo2x(set.r)},
            {KytUiThemeIcon::Question, KytResource_GetMbQuestion(set.r), KytResource_GetMbQuestion2x(set.r)},
            {KytUiThemeIcon::Warning, KytResource_GetMbWarning(set.r), KytResource_GetMbWarning2x(set.r)},
        };
        // False asks for the normal icon and true for the double-size one. Comparing handles shows
        // that the theme lends the set's own bitmaps and makes no copies.
        for (const auto& c : icons) {
            EXPECT_EQ(theme.Icon(c.icon, false), c.one);
            EXPECT_EQ(theme.Icon(c.icon, true), c.two);
        }
        EXPECT_EQ(theme.Brush(KytUiThemeBrush::Panel), KytResource_GetPanelBrush(set.r));
        EXPECT_EQ(theme.Brush(KytUiThemeBrush::ButtonBar), KytResource_GetButtonBarBrush(set.r));
    }
    EXPECT_FALSE(KytUiThemeRef()) << "the set went with its last reference";
}

TEST(Resource, ImagesLookLikeTheirNames)
{
    Set set;
    ASSERT_NE(set.r, nullptr);
    // Status lights in their colours, at the centre.
    struct Light {
        const char* name;
        int red, green, blue; // expected dominant channels: 1 high, 0 low
    };
    // Yellow is red and green together, so both flags are set; blue has to stay low in all three
    // lights.
    const Light lights[] = {
        {"img_status_light_green", 0, 1, 0},
        {"img_status_light_red", 1, 0, 0},
        {"img_status_light_yellow", 1, 1, 0},
    };
    for (const Light& l : lights) {
        const uint32_t p = PixelOf(KytResource_GetImageByName(set.r, l.name), 7, 8);
        const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
        // With an alpha of 255 premultiplying changes nothing, so the channels below are the plain
        // colours.
        EXPECT_EQ(p >> 24, 255u) << l.name;
        // Comparing the test "above 160" with the flag checks both ways: a channel marked 1 must
        // be high and one marked 0 must not be.
        EXPECT_EQ(r > 160, l.red == 1) << l.name;
        EXPECT_EQ(g > 160, l.green == 1) << l.name;
        EXPECT_LT(b, 100) << l.name;
    }
    // The active form of a window button has a plate; the normal one does not.
    EXPECT_EQ(PixelOf(KytResource_GetBtnMenu(set.r), 2, 2) >> 24, 0u);
    // The point (2, 2) lies near the corner, outside the symbol, so its alpha tells whether there
    // is a plate behind it.
    EXPECT_EQ(PixelOf(KytResource_GetBtnMenuActive(set.r), 2, 2) >> 24, 255u);
    // The error icon is red in its middle ring, the info icon blue.
    const uint32_t error = PixelOf(KytResource_GetMbError(set.r), 16, 4);
    // The bitmaps hold 0xAARRGGBB as PixelOf returns it, so red is reached by shifting 16 bits,
    // while the info icon's blue below is the lowest byte.
    EXPECT_GT((error >> 16) & 0xFF, 150u);
    const uint32_t info = PixelOf(KytResource_GetMbInfo(set.r), 16, 4);
    EXPECT_GT(info & 0xFF, 150u);
}

TEST(Resource, LoadImagePremultipliesExactly)
{
    kyt_test::LogCapture log;
    // The order is blue, green, red, alpha. The expected pixel 0x4D00264D reads as alpha 77, red
    // 0, green 38 and blue 77. Rounding to the nearest value would give green 39, so the test
    // fixes truncation.
    const std::vector<uint8_t> png = kyt_test::SolidPng(2, 2, 255, 128, 1, 77);
    HBITMAP b = nullptr;
    ASSERT_TRUE(KytResource_LoadImage(nullptr, png.data(), png.size(), &b));
    // 255 * 77 / 255 = 77, 128 * 77 / 255 = 38.65 -> 38, 1 * 77 / 255 -> 0.
    EXPECT_EQ(PixelOf(b, 1, 1), 0x4D00264Du);
    DeleteObject(b);
    // Alpha 0 wipes out the colour: 10, 20 and 30 all become 0. The load is asserted first,
    // because PixelOf would also answer 0 for a missing bitmap.
    const std::vector<uint8_t> clear = kyt_test::SolidPng(1, 1, 10, 20, 30, 0);
    ASSERT_TRUE(KytResource_LoadImage(nullptr, clear.data(), clear.size(), &b));
    EXPECT_EQ(PixelOf(b, 0, 0), 0u);
    DeleteObject(b);

    const uint8_t junk[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
    // Starts as a handle that is not null, so the check after the call proves that a failed load
    // clears the output.
    b = reinterpret_cast<HBITMAP>(1);
    EXPECT_FALSE(KytResource_LoadImage(nullptr, junk, sizeof(junk), &b));
    EXPECT_EQ(b, nullptr);
    // The 7 in the message is the size of the junk data. Changing that array means changing this
    // text too.
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "KytResource_LoadImage(7) failure: -1"), 1);
}

TEST(Resource, BrushesAndPensHaveTheirColours)
{
    Set set;
    ASSERT_NE(set.r, nullptr);
    struct Case {
        HBRUSH brush;
        COLORREF colour;
    };
    // These are the colours without branding. RGB puts red in the lowest byte, so RGB(0x3D, 0x99,
    // 0xEB) is 0x00EB993D, the reverse of the order PixelOf returns.
    const Case cases[] = {
        {KytResource_GetWindowBrush(set.r), RGB(0xF0, 0xF0, 0xF0)},
        {KytResource_GetPanelBrush(set.r), RGB(0xD2, 0xD6, 0xDC)},
        {KytResource_GetButtonBarBrush(set.r), RGB(0x79, 0x8A, 0x9B)},
        {KytResource_GetHeaderTextBrush(set.r), RGB(0x3A, 0x3A, 0x3A)},
        {KytResource_GetHeaderBrush(set.r), RGB(0xEB, 0xEB, 0xEB)},
        {KytResource_GetDarkBrush(set.r), RGB(0x40, 0x40, 0x40)},
        {KytResource_GetBannerBrush(set.r), RGB(0x3D, 0x99, 0xEB)},
        {KytResource_GetSelectedBrush(set.r), RGB(0xCC, 0xE8, 0xFF)},
        {KytResource_GetUnselectedBrush(set.r), RGB(0xFF, 0xFF, 0xFF)},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.brush, nullptr);
        EXPECT_EQ(KytUiUtilities_GetBrushColor(c.brush), c.colour);
    }
    LOGPEN lp;
    ASSERT_NE(GetObjectW(KytResource_GetSelectedPen(set.r), sizeof(lp), &lp), 0);
    EXPECT_EQ(lp.lopnStyle, static_cast<UINT>(PS_SOLID));
    // For a LOGPEN the width is in the x member alone; y is not used.
    EXPECT_EQ(lp.lopnWidth.x, 1);
    EXPECT_EQ(lp.lopnColor, RGB(0x99, 0xD1, 0xFF));
    EXPECT_EQ(PenColor(KytResource_GetGrayPen(set.r)), RGB(0x64, 0x64, 0x64));
    ASSERT_NE(KytResource_GetAppIcon(set.r), nullptr);
    EXPECT_NE(KytResource_GetAppIconInUse(set.r), nullptr);
}

TEST(Resource, ReferenceCountAndProviderHandlers)
{
    // The second Get returns the same set and raises the count to 2, so the Release after it
    // leaves one reference and r stays valid for the checks that follow.
    KytResource* r = KytResource_Get();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(KytResource_Get(), r);
    KytResource_Release();
    KytUiResources* hub = KytUiResources_Current();
    ASSERT_NE(hub, nullptr);
    struct Named {
        int id, doubleSize;
        HBITMAP expected;
    };
    // The second number picks the double-size image when it is 1. Only the ids 1 and 2 are known
    // to the handler; 3 and 0 give null whatever the size.
    const Named named[] = {
        {1, 0, KytResource_GetBtnReveal(r)},
        {1, 1, KytResource_GetBtnReveal2x(r)},
        {2, 0, KytResource_GetBtnRevealActive(r)},
        {2, 1, KytResource_GetBtnRevealActive2x(r)},
        {3, 0, nullptr},
        {0, 1, nullptr},
    };
    for (const Named& n : named)
        EXPECT_EQ(KytUiResources_GetNamedImage(hub, n.id, n.doubleSize), n.expected) << n.id << "/" << n.doubleSize;
    // Guards the table above: if the getter gave null, the comparison for id 1 would pass without
    // proving anything.
    EXPECT_NE(KytResource_GetBtnReveal(r), nullptr);
    EXPECT_EQ(KytUiResources_GetIcon(hub), KytResource_GetAppIcon(r));
    EXPECT_EQ(KytUiResources_GetSelectedPen(hub), KytResource_GetSelectedPen(r));
    EXPECT_EQ(KytUiResources_GetWindowBrush(hub), KytResource_GetWindowBrush(r));
    EXPECT_EQ(KytUiResources_GetSelectedBrush(hub), KytResource_GetSelectedBrush(r));
    EXPECT_EQ(KytUiResources_GetUnselectedBrush(hub, 0), KytResource_GetUnselectedBrush(r));
    // The second argument makes no difference to this handler: 0 and 1 both lead to the same
    // brush.
    EXPECT_EQ(KytUiResources_GetUnselectedBrush(hub, 1), KytResource_GetUnselectedBrush(r));

    // A provider that outlives the set answers nothing once the set is gone.
    ASSERT_EQ(KytUiResources_Get(), hub);
    // This drops the last reference to the set, while the provider lives on through the reference
    // just taken with KytUiResources_Get. Its handlers must then answer null and not handles of
    // the freed set.
    KytResource_Release();
    EXPECT_EQ(KytUiResources_Current(), hub);
    EXPECT_EQ(KytUiResources_GetWindowBrush(hub), nullptr);
    EXPECT_EQ(KytUiResources_GetNamedImage(hub, 1, 0), nullptr);
    // Gives back the test's own provider reference, the last one, so no current provider is left.
    KytUiResources_Release();
    EXPECT_EQ(KytUiResources_Current(), nullptr);
    KytResource_Release(); // never below zero
    // If the extra release had taken the count to -1, it would be off by one from here on. The new
    // set and its filled provider show that counting starts afresh.
    KytResource* again = KytResource_Get();
    ASSERT_NE(again, nullptr);
    EXPECT_NE(KytUiResources_GetWindowBrush(KytUiResources_Current()), nullptr);
    KytResource_Release();
}

TEST(Resource, ReportTemplates)
{
    Set set;
    ASSERT_NE(set.r, nullptr);
    // The position in this array is the template number that KytResource_GetReportTemplate takes,
    // so the order matters.
    const char* files[] = {"drex_sondr_report_head.html", "drex_sondr_report_body.html", "drex_sondr_report_script.js"};
    for (int i = 0; i < 3; ++i) {
        std::ifstream in(std::string(KYT_SOURCE_DIR) + "/resources/shared/" + files[i], std::ios::binary);
        // The inner parentheses are needed: without them C++ reads this line as the declaration of
        // a function.
        const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        char* text = nullptr;
        const int n = KytResource_GetReportTemplate(set.r, i, &text);
        ASSERT_NE(text, nullptr) << i;
        // The length leaves out the terminating zero, unlike the one from
        // KytResourceArchive_GetLanguage, which counts it.
        EXPECT_EQ(n, static_cast<int>(expected.size())) << i;
        EXPECT_EQ(std::string(text), expected) << i;
        std::free(text);
    }
    char* text = nullptr;
    // The numbers just outside 0 to 2 answer -1 and leave the output null, so there is nothing to
    // free.
    EXPECT_EQ(KytResource_GetReportTemplate(set.r, 3, &text), -1);
    EXPECT_EQ(KytResource_GetReportTemplate(set.r, -1, &text), -1);
    EXPECT_EQ(text, nullptr);
}

TEST(Resource, FormatDate)
{
    struct Case {
        int day, month, year;
        bool longForm;
        const char* contains; // null: no text
    };
    // Only a part of the text is looked for, which leaves order and separators open. 29 February
    // exists in 2024 but not in 2026, and day 0 and month 13 are refused too; a refused date gives
    // null.
    const Case cases[] = {
        {17, 12, 2026, true, "December"}, {17, 12, 2026, true, "2026"},  {17, 12, 2026, false, "17"},
        {29, 2, 2024, false, "29"},       {29, 2, 2026, false, nullptr}, {0, 1, 2026, true, nullptr},
        {1, 13, 2026, false, nullptr},
    };
    for (const Case& c : cases) {
        char* text = KytResource_FormatDate(c.day, c.month, c.year, c.longForm);
        if (!c.contains) {
            EXPECT_EQ(text, nullptr) << c.day << "." << c.month << "." << c.year;
        } else {
            ASSERT_NE(text, nullptr) << c.day << "." << c.month << "." << c.year;
            EXPECT_NE(std::strstr(text, c.contains), nullptr) << text;
        }
        // Runs for refused dates as well, since free accepts null.
        std::free(text);
    }
    char* shortForm = KytResource_FormatDate(17, 12, 2026, false);
    char* longForm = KytResource_FormatDate(17, 12, 2026, true);
    ASSERT_TRUE(shortForm && longForm);
    EXPECT_STRNE(shortForm, longForm);
    std::free(shortForm);
    std::free(longForm);
}

// ---- branding ----

struct Branded {
    // A test adds its files here first and then calls Open, which writes the ZIP; files added
    // later are not in the opened archive. As a member it outlives the destructor's body, where
    // the archive is freed.
    kyt_test::BrandingZip zip;
    KytArchive* archive = nullptr;
    KytResourceArchive* items = nullptr;
    // Answers false as soon as a step fails. Whatever was made by then stays in the members and is
    // freed by the destructor.
    bool Open()
    {
        archive = KytArchive_New();
        if (!archive || KytArchive_LoadFile(archive, zip.Write().c_str()) != 1)
            return false;
        items = KytResourceArchive_Init(archive);
        return items != nullptr;
    }
    ~Branded()
    {
        KytResourceArchive_Free(items);
        KytArchive_Free(archive);
    }
};

TEST(Resource, BrandingWithOnlyALogo)
{
    Set set;
    ASSERT_NE(set.r, nullptr);
    // The handles from before branding are kept so that the test can prove that members without an
    // item in the manifest are not replaced, not even by an equal image.
    HBITMAP leftBefore = KytResource_GetLeftBanner(set.r);
    HBITMAP right2xBefore = KytResource_GetRightBanner2x(set.r);
    Branded b;
    b.zip.Add("manifest.json", R"({"images":{"logo_image":"l.png"}})");
    b.zip.Add("l.png", kyt_test::SolidPng(10, 6, 0, 0, 255, 255));
    ASSERT_TRUE(b.Open());
    KytResource_ApplyBranding(set.r, b.items);
    // The single logo_image item fills both the normal and the high-contrast logo and empties both
    // double-size forms, because the built-in ones would show the old logo at high DPI.
    EXPECT_EQ(SizeOf(KytResource_GetLogo(set.r)).cx, 10);
    EXPECT_EQ(SizeOf(KytResource_GetLogoHighContrast(set.r)).cx, 10);
    EXPECT_NE(KytResource_GetLogo(set.r), KytResource_GetLogoHighContrast(set.r)) << "a second decoded copy";
    // The PNG was given as blue 0, green 0, red 255, alpha 255, which PixelOf returns as
    // 0xFFFF0000.
    EXPECT_EQ(PixelOf(KytResource_GetLogoHighContrast(set.r), 3, 3), 0xFFFF0000u);
    EXPECT_EQ(KytResource_GetLogo2x(set.r), nullptr) << "every DPI falls back to the branded 1x";
    EXPECT_EQ(KytResource_GetLogoHighContrast2x(set.r), nullptr);
    EXPECT_EQ(KytResource_GetLeftBanner(set.r), leftBefore);
    EXPECT_EQ(KytResource_GetRightBanner2x(set.r), right2xBefore);
    EXPECT_EQ(KytUiUtilities_GetBrushColor(KytResource_GetBannerBrush(set.r)), RGB(0x3D, 0x99, 0xEB));
    // A set without branding items is allowed; the call only has to return.
    KytResource_ApplyBranding(set.r, nullptr);
}

TEST(Resource, BrandingColoursPairsAndIcons)
{
    // Set before the resource set is made and removed at the end of the test, as the environment
    // is shared by all tests in the process.
    setenv("DREX_OS_VERSION", "10.0.19041", 1);
    Set set;
    ASSERT_NE(set.r, nullptr);
    HBITMAP warningBefore = KytResource_GetMbWarning(set.r);
    Branded b;
    // One manifest covers the mixed cases: a colour without its #, a pair with both sizes, pairs
    // with only one size, and an image whose file is no PNG.
    b.zip.Add("manifest.json", R"({
        "colors":{"banner_brush":"#3D99EB","selected_brush":"3D99EB","selected_pen":"#102030"},
        "icons":{"app_icon_ico":"app.ico"},
        "images":{"message_box_info":"i.png","message_box_info_2x":"i2.png",
                  "left_banner_image_2x":"lb2.png","right_banner_image":"rb.png",
                  "logo_image_high_contrast_2x":"hc2.png","message_box_warning":"broken.png"}})");
    b.zip.Add("app.ico", kyt_test::SolidIco(32, 0, 255, 0, 255));
    b.zip.Add("i.png", kyt_test::SolidPng(5, 5, 0, 0, 0, 255));
    b.zip.Add("i2.png", kyt_test::SolidPng(11, 11, 0, 0, 0, 255));
    b.zip.Add("lb2.png", kyt_test::SolidPng(7, 7, 0, 0, 0, 255));
    b.zip.Add("rb.png", kyt_test::SolidPng(8, 8, 0, 0, 0, 255));
    b.zip.Add("hc2.png", kyt_test::SolidPng(9, 9, 0, 0, 0, 255));
    b.zip.Add("broken.png", std::string("not a png"));
    ASSERT_TRUE(b.Open());
    KytResource_ApplyBranding(set.r, b.items);

    EXPECT_EQ(KytUiUtilities_GetBrushColor(KytResource_GetBannerBrush(set.r)), RGB(0x3D, 0x99, 0xEB));
    // Only the form with a leading # is read. "3D99EB" without it does not keep the default colour
    // but turns the brush black.
    EXPECT_EQ(KytUiUtilities_GetBrushColor(KytResource_GetSelectedBrush(set.r)), 0u) << "another form is black";
    // The digits are red, green, blue, so #102030 has red 0x10 and becomes the COLORREF
    // 0x00302010.
    EXPECT_EQ(PenColor(KytResource_GetSelectedPen(set.r)), RGB(0x10, 0x20, 0x30));
    // Without a modern icon both icon members are the branded one.
    HICON icon = KytResource_GetAppIcon(set.r);
    EXPECT_EQ(KytResource_GetAppIconInUse(set.r), icon);
    EXPECT_EQ(GetIconSize(icon).cx, 32);
    // The provider hands out the new icon too, so it must not keep a handle taken before branding.
    EXPECT_EQ(KytUiResources_GetIcon(KytUiResources_Current()), icon);
    // Pairs: a 1x item empties the 2x member; a 2x item fills it.
    EXPECT_EQ(SizeOf(KytResource_GetMbInfo(set.r)).cx, 5);
    // Both sizes are in the manifest and both are kept, 5 and 11; the larger one need not be
    // exactly double. Since a 1x item empties the 2x member, the 2x item has to be applied after
    // it.
    EXPECT_EQ(SizeOf(KytResource_GetMbInfo2x(set.r)).cx, 11);
    EXPECT_EQ(SizeOf(KytResource_GetLeftBanner(set.r)).cx, 120) << "the 1x default stays";
    EXPECT_EQ(SizeOf(KytResource_GetLeftBanner2x(set.r)).cx, 7);
    EXPECT_EQ(SizeOf(KytResource_GetRightBanner(set.r)).cx, 8);
    // Only the 1x item is given, so the built-in double-size banner is dropped and not mixed with
    // the branded one. The left banner above is the opposite case: a 2x item leaves the 1x default
    // in place.
    EXPECT_EQ(KytResource_GetRightBanner2x(set.r), nullptr);
    EXPECT_EQ(SizeOf(KytResource_GetLogoHighContrast2x(set.r)).cx, 9);
    // This manifest has no logo_image, which would have replaced the high-contrast logo as well,
    // so the built-in one with width 48 stays.
    EXPECT_EQ(SizeOf(KytResource_GetLogoHighContrast(set.r)).cx, 48);
    EXPECT_EQ(KytResource_GetMbWarning(set.r), warningBefore) << "an image that does not decode replaces nothing";
    // The broken 1x image must not empty the 2x member either; that happens only once the new 1x
    // image has been decoded.
    EXPECT_NE(KytResource_GetMbWarning2x(set.r), nullptr);
    unsetenv("DREX_OS_VERSION");
    // Asks for the version again once the variable is gone, so that the value set for this test
    // does not carry over to later ones.
    KytOsVersion_Query();
}

} // namespace
