// The branding archive's manifest: items by dotted path, mistyped and missing
// items, names too long for a path, invalid manifests; icons through a
// temporary file that does not stay, images as premultiplied bitmaps.
#include "shared/resource_archive.h"

#include "branding_fixture.h"
#include "support/log_capture.h"
#include "utils/archive.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>

using namespace kyt::win;
using kyt_test::BrandingZip;

namespace {

// Opens a ZIP and its manifest for one test. A failed step leaves resources null while archive may
// still be set, which lets a test tell a ZIP that loads from a manifest that does not.
struct Opened {
    KytArchive* archive = nullptr;
    KytResourceArchive* resources = nullptr;
    explicit Opened(const std::string& zip)
    {
        archive = KytArchive_New();
        if (archive && KytArchive_LoadFile(archive, zip.c_str()) == 1)
            resources = KytResourceArchive_Init(archive);
    }
    ~Opened()
    {
        // The resources were made from the archive, so they are freed before it.
        KytResourceArchive_Free(resources);
        KytArchive_Free(archive);
    }
};

// The text belongs to the caller and is released with free. A null text becomes an empty string,
// so only n tells a missing item, with -1, from one with text.
std::string Strings(KytResourceArchive* r, int* n)
{
    char* text = nullptr;
    *n = KytResourceArchive_GetStrings(r, &text);
    std::string s = text ? text : "";
    std::free(text);
    return s;
}

// Counts every entry except the two dot entries, hidden files included. A folder that can't be
// opened counts as 0.
int FilesIn(const std::string& folder)
{
    int count = 0;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                ++count;
        closedir(d);
    }
    return count;
}

TEST(ResourceArchive, ManifestItems)
{
    struct Case {
        const char* name;
        const char* manifest;
        const char* color; // of "banner_brush"; null: none
        int stringsLength; // -1: none
        const char* strings;
    };
    // The lengths include the terminating zero: [1,2] has 5 characters and gives 6, and the text
    // with "a.b" has 17 and gives 18. The case with "z" before "a" fails if the items are sorted
    // when written back as text.
    const Case cases[] = {
        {"only a colour", R"({"colors":{"banner_brush":"#102030"}})", "#102030", -1, ""},
        {"strings as JSON text", R"({"strings":{"a.b":"x","n":1}})", nullptr, 18, R"({"a.b":"x","n":1})"},
        {"a colour that is no text", R"({"colors":{"banner_brush":7}})", nullptr, -1, ""},
        {"colors that is no object", R"({"colors":"#102030"})", nullptr, -1, ""},
        {"strings of any type", R"({"strings":[1,2]})", nullptr, 6, "[1,2]"},
        {"strings keep their order", R"({"strings":{"z":"1","a":{"y":2,"b":3}}})", nullptr, 28,
         R"({"z":"1","a":{"y":2,"b":3}})"},
        {"a root that is no object", R"(["colors"])", nullptr, -1, ""},
    };
    for (const Case& c : cases) {
        KytResourceArchive* r = KytResourceArchive_Parse(c.manifest, std::strlen(c.manifest));
        // Valid JSON with the wrong shape still parses, even when the root is an array. The
        // mismatch only shows later, when each lookup finds nothing.
        ASSERT_NE(r, nullptr) << c.name;
        const char* color = KytResourceArchive_GetColor(r, "banner_brush");
        if (c.color)
            EXPECT_STREQ(color, c.color) << c.name;
        else
            EXPECT_EQ(color, nullptr) << c.name;
        EXPECT_EQ(KytResourceArchive_GetColor(r, "selected_brush"), nullptr) << c.name;
        int n = 0;
        EXPECT_EQ(Strings(r, &n), c.strings) << c.name;
        EXPECT_EQ(n, c.stringsLength) << c.name;
        char* text = nullptr;
        EXPECT_EQ(KytResourceArchive_GetLanguage(r, "en", &text), -1) << c.name;
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(KytResourceArchive_GetIcon(r, "app_icon_ico"), nullptr) << c.name;
        EXPECT_EQ(KytResourceArchive_GetImage(r, "logo_image"), nullptr) << c.name;
        KytResourceArchive_Free(r);
    }
    KytResourceArchive_Free(nullptr);
}

TEST(ResourceArchive, NameTooLongForThePathFindsNothing)
{
    // "colors." and 56 characters fill the 64-byte path with its zero; one
    // more does not fit, even though the manifest holds that name.
    const std::string fits(56, 'a');
    const std::string longer(57, 'a');
    // The two names share their first 56 characters but have different colours, so a lookup that
    // cut the longer name short would return #010203 instead of null.
    const std::string manifest = R"({"colors":{")" + fits + R"(":"#010203",")" + longer + R"(":"#040506"}})";
    KytResourceArchive* r = KytResourceArchive_Parse(manifest.data(), manifest.size());
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(KytResourceArchive_GetColor(r, fits.c_str()), "#010203");
    EXPECT_EQ(KytResourceArchive_GetColor(r, longer.c_str()), nullptr);
    EXPECT_EQ(KytResourceArchive_GetColor(r, nullptr), nullptr);
    KytResourceArchive_Free(r);
}

TEST(ResourceArchive, InitFailsWithoutAValidManifest)
{
    kyt_test::LogCapture log;
    EXPECT_EQ(KytResourceArchive_Init(nullptr), nullptr);
    {
        BrandingZip zip;
        // This ZIP loads well and lacks only manifest.json, which gives another log message than a
        // manifest with broken JSON.
        zip.Add("strings.json", "{}");
        Opened o(zip.Write());
        ASSERT_NE(o.archive, nullptr);
        EXPECT_EQ(o.resources, nullptr);
        EXPECT_EQ(log.Count(KYT_LOG_ERROR, "archive does not contain a valid manifest"), 1);
    }
    {
        BrandingZip zip;
        zip.Add("manifest.json", "{\"colors\": {\"banner_brush\": ");
        Opened o(zip.Write());
        EXPECT_EQ(o.resources, nullptr);
        EXPECT_EQ(log.Count(KYT_LOG_ERROR, "archive manifest is not valid"), 1);
    }
    EXPECT_EQ(KytResourceArchive_Parse("not json", 8), nullptr);
}

TEST(ResourceArchive, LanguagesAndImagesFromTheArchive)
{
    BrandingZip zip;
    // The items cover each way to fail: a name whose file is not in the ZIP, a value that is a
    // number, and a file that exists but is no PNG.
    zip.Add("manifest.json", R"({"languages":{"en":"en.json","fr":"missing.json","de":5},
        "images":{"logo_image":"logo.png","broken":"en.json","gone":"nothing.png"}})");
    zip.Add("en.json", R"({"drex":{"productName":"Brand"}})");
    zip.Add("logo.png", kyt_test::SolidPng(3, 2, 200, 100, 50, 128));
    Opened o(zip.Write());
    ASSERT_NE(o.resources, nullptr);

    char* text = nullptr;
    const int n = KytResourceArchive_GetLanguage(o.resources, "en", &text);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, R"({"drex":{"productName":"Brand"}})");
    // The answered length counts the terminating zero, so it is one more than strlen.
    EXPECT_EQ(n, static_cast<int>(std::strlen(text)) + 1);
    std::free(text);
    text = nullptr;
    // 0 means that the item names a file which can't be read; -1 means that there is no text item
    // under that name.
    EXPECT_EQ(KytResourceArchive_GetLanguage(o.resources, "fr", &text), 0) << "an unreadable file";
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(KytResourceArchive_GetLanguage(o.resources, "de", &text), -1) << "not a text";
    EXPECT_EQ(KytResourceArchive_GetLanguage(o.resources, "it", &text), -1);

    HBITMAP logo = KytResourceArchive_GetImage(o.resources, "logo_image");
    ASSERT_NE(logo, nullptr);
    BITMAP bm;
    ASSERT_NE(GetObjectW(logo, sizeof(bm), &bm), 0);
    EXPECT_EQ(bm.bmWidth, 3);
    EXPECT_EQ(bm.bmHeight, 2);
    ASSERT_NE(bm.bmBits, nullptr);
    // All pixels of the PNG are alike, so the first is enough. Blue is 200 * 128 / 255 = 100.39,
    // stored as 100; red is 50 * 128 / 255 = 25.1, stored as 25.
    const auto* px = static_cast<const uint8_t*>(bm.bmBits);
    // B, G, R times 128 / 255, truncated; alpha kept.
    EXPECT_EQ(px[0], 100);
    EXPECT_EQ(px[1], 50);
    EXPECT_EQ(px[2], 25);
    EXPECT_EQ(px[3], 128);
    DeleteObject(logo);
    EXPECT_EQ(KytResourceArchive_GetImage(o.resources, "broken"), nullptr) << "not a PNG";
    EXPECT_EQ(KytResourceArchive_GetImage(o.resources, "gone"), nullptr);
    EXPECT_EQ(KytResourceArchive_GetImage(o.resources, "other"), nullptr);
}

TEST(ResourceArchive, IconsGoThroughATemporaryFileThatIsDeleted)
{
    // A folder of its own as TMPDIR, so that FilesIn counts nothing made by other programs.
    kyt_test::TempDir tmp("kyt_icon_tmp");
    ASSERT_TRUE(tmp.ok());
    BrandingZip zip;
    zip.Add("manifest.json", R"({"icons":{"app_icon_ico":"app.ico","gone":"nothing.ico","bad":"manifest.json"}})");
    zip.Add("app.ico", kyt_test::SolidIco(16, 0, 0, 255, 255));
    Opened o(zip.Write());
    ASSERT_NE(o.resources, nullptr);
    const char* old = std::getenv("TMPDIR");
    // The value is copied because setenv may invalidate the pointer that getenv gave. Afterwards
    // old only tells whether the variable was set.
    const std::string saved = old ? old : "";
    setenv("TMPDIR", tmp.path().c_str(), 1);

    HICON icon = KytResourceArchive_GetIcon(o.resources, "app_icon_ico");
    EXPECT_NE(icon, nullptr);
    // The file holds a 16 x 16 image, yet the icon comes out at 32 x 32, so the size is not taken
    // from the file.
    const SIZE size = GetIconSize(icon);
    EXPECT_EQ(size.cx, 32) << "the default icon size";
    EXPECT_EQ(size.cy, 32);
    if (icon)
        DestroyIcon(icon);
    EXPECT_EQ(KytResourceArchive_GetIcon(o.resources, "gone"), nullptr);
    EXPECT_EQ(KytResourceArchive_GetIcon(o.resources, "bad"), nullptr) << "not an icon";
    EXPECT_EQ(KytResourceArchive_GetIcon(o.resources, "none"), nullptr);
    // Counted after the failing icons too, so a file left behind on an error path would show.
    EXPECT_EQ(FilesIn(tmp.path()), 0) << "no temporary file stays";

    // Only EXPECT checks stand between the change of TMPDIR and this point. An ASSERT there would
    // leave the test early and keep the changed folder for the tests that follow.
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

} // namespace
