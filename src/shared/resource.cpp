/*
 * Builds one reference-counted set of GDI objects from the shared bundle and lends its handles to
 * the program and the UI toolkit. The first KytResource_Get runs Create, which opens the bundle,
 * fills the member arrays and hooks the set into the toolkit's callbacks and theme table; the last
 * KytResource_Release runs Destroy, which undoes this with the hooks first. Branding swaps single
 * members in place, and the getters read whatever the members hold at that moment. The member
 * lists of the header generate both the enums and the source tables here, so one index serves
 * enum, table and array.
 */
#include "shared/resource.h"

#include "platform/ui/shell.h"
#include "shared/resource_archive.h"
#include "ui/resources.h"
#include "ui/theme.h"
#include "ui/utilities.h"
#include "utils/bundle.h"
#include "utils/log.h"
#include "utils/os.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytResource";

// The bundle's report texts, by template index.
constexpr const char* kReportTemplates[] = {
    "drex_sondr_report_head.html",
    "drex_sondr_report_body.html",
    "drex_sondr_report_script.js",
};

using Image = KytResourceImage;
// Count stands last in the enum, so its value is the number of real members; the same holds for
// brushes and pens below.
constexpr size_t kImageCount = static_cast<size_t>(Image::Count);
constexpr size_t kBrushCount = static_cast<size_t>(KytResourceBrush::Count);
constexpr size_t kPenCount = static_cast<size_t>(KytResourcePen::Count);

#define KYT_RESOURCE_SOURCE(name, source) source,
// The bundle entry (without ".png") each image member is drawn from, in member order.
constexpr const char* kImageEntries[kImageCount] = {KYT_RESOURCE_LOGO_IMAGES(KYT_RESOURCE_SOURCE)
                                                        KYT_RESOURCE_BUNDLE_IMAGES(KYT_RESOURCE_SOURCE)};
// Colour texts such as "#F0F0F0" stay text here and are parsed when Create makes the objects.
constexpr const char* kBrushColors[kBrushCount] = {KYT_RESOURCE_BRUSHES(KYT_RESOURCE_SOURCE)};
constexpr const char* kPenColors[kPenCount] = {KYT_RESOURCE_PENS(KYT_RESOURCE_SOURCE)};
#undef KYT_RESOURCE_SOURCE

// The members from here on are found by their entry name.
#define KYT_RESOURCE_ONE(name, source) +1
// Each logo entry expands to +1, so the eight of them give 8, the index of SadFace. Adding a logo
// member moves the boundary by itself.
constexpr size_t kFirstBundleImage = 0 KYT_RESOURCE_LOGO_IMAGES(KYT_RESOURCE_ONE);
#undef KYT_RESOURCE_ONE
static_assert(kFirstBundleImage < kImageCount);

constexpr size_t Index(Image image)
{
    return static_cast<size_t>(image);
}

} // namespace

// Holds the owned handles. An image that could not be loaded stays null without failing the whole
// set, so users must expect null members.
struct KytResource {
    // Non-null only while a provider reference is held; Destroy uses it to decide whether handlers
    // must be withdrawn.
    KytUiResources* hub = nullptr;
    // Both icon fields are aliases of handles kept in the icons list. They are not destroyed on
    // their own, since that would destroy the same icon twice.
    HICON appIcon = nullptr;
    HICON appIconInUse = nullptr;
    HBITMAP images[kImageCount] = {};
    HBRUSH brushes[kBrushCount] = {};
    HPEN pens[kPenCount] = {};
    // Every icon the set made: kept until the set goes (window classes may
    // still show a replaced one).
    std::vector<HICON> icons;
    // Set only after a successful open, so that Destroy after a failed Create does not close a
    // bundle this set never opened.
    bool bundleOpen = false;
};

namespace {

// Not recursive, and held during Create and Destroy: nothing called from those two may call
// KytResource_Get or KytResource_Release, or the thread blocks on itself.
std::mutex g_lock; // guards the process-wide reference
KytResource* g_resources = nullptr;
int32_t g_refs = 0;

void DeleteBitmap(HBITMAP* member)
{
    if (*member)
        DeleteObject(*member);
    *member = nullptr;
}

// Takes ownership of the new bitmap. The old one is deleted first, so the new handle must not be
// the one already held.
void ReplaceBitmap(HBITMAP* member, HBITMAP bitmap)
{
    DeleteBitmap(member);
    *member = bitmap;
}

void ReplaceBrush(HBRUSH* member, HBRUSH brush)
{
    if (*member)
        DeleteObject(*member);
    *member = brush;
}

void ReplacePen(HPEN* member, HPEN pen)
{
    if (*member)
        DeleteObject(*member);
    *member = pen;
}

HBITMAP LoadEntry(KytResource* r, const char* entry)
{
    const std::string name = std::string(entry) + ".png";
    uint32_t size = 0;
    const uint8_t* data = ruvo_bundle_find(&ruvo_bundle_shared, name.c_str(), &size);
    HBITMAP bitmap = nullptr;
    if (!data) {
        KYT_LOG_W(TAG, "KytResource: the bundle has no %s", name.c_str());
        return nullptr;
    }
    KytResource_LoadImage(r, data, size, &bitmap);
    return bitmap;
}

// The program's icon resources 100 and 101: the logo at its two sizes (the
// program file carries no icon resources here).
HICON MakeIcon(KytResource* r, const char* entry)
{
    HBITMAP colour = LoadEntry(r, entry);
    if (!colour)
        return nullptr;
    ICONINFO info;
    info.fIcon = TRUE;
    info.hbmColor = colour;
    HICON icon = CreateIconIndirect(&info);
    // CreateIconIndirect copies the bitmap into the icon, so the colour bitmap is still ours and
    // is deleted whether or not the icon was made.
    DeleteObject(colour);
    if (icon)
        r->icons.push_back(icon);
    return icon;
}

// The version is queried before it is read.
bool IsWindows10OrLater()
{
    KytOsVersion_Query();
    return KytOsVersion_Get().major >= 10;
}

// The toolkit passes back the set given at registration, so the handler reads it without taking
// the lock. Only a doubleSize of exactly 1 selects the 2x image, and ids other than 1 and 2 get
// null.
HBITMAP OnGetNamedHImage(void* user, int imageId, int doubleSize)
{
    auto* r = static_cast<KytResource*>(user);
    if (imageId == 1)
        return doubleSize == 1 ? KytResource_GetBtnReveal2x(r) : KytResource_GetBtnReveal(r);
    if (imageId == 2)
        return doubleSize == 1 ? KytResource_GetBtnRevealActive2x(r) : KytResource_GetBtnRevealActive(r);
    return nullptr;
}

HICON OnGetHIcon(void* user)
{
    return KytResource_GetAppIcon(static_cast<KytResource*>(user));
}

HPEN OnGetHSelectedPen(void* user)
{
    return KytResource_GetSelectedPen(static_cast<KytResource*>(user));
}

HBRUSH OnGetHWindowBrush(void* user)
{
    return KytResource_GetWindowBrush(static_cast<KytResource*>(user));
}

HBRUSH OnGetHSelectedBrush(void* user)
{
    return KytResource_GetSelectedBrush(static_cast<KytResource*>(user));
}

HBRUSH OnGetHUnselectedBrush(void* user, int)
{
    return KytResource_GetUnselectedBrush(static_cast<KytResource*>(user));
}

// What the toolkit's message window takes from the set.
void* ThemeAcquire()
{
    return KytResource_Get();
}

void ThemeRelease(void*)
{
    KytResource_Release();
}

// The message-box image of the kind, the 2x member for a window above 96 DPI (empty after a branding that gave
// only the 1x image: the window then scales the 1x one).
HBITMAP ThemeIcon(void* set, KytUiThemeIcon icon, bool doubleSize)
{
    using Getter = HBITMAP (*)(KytResource*);
    struct Pair {
        Getter one, two;
    };
    // The enum's numeric value picks the row, so the rows must stay in the order of
    // KytUiThemeIcon. A value past the table gives null.
    static constexpr Pair kPairs[] = {
        {&KytResource_GetMbError, &KytResource_GetMbError2x},
        {&KytResource_GetMbInfo, &KytResource_GetMbInfo2x},
        {&KytResource_GetMbQuestion, &KytResource_GetMbQuestion2x},
        {&KytResource_GetMbWarning, &KytResource_GetMbWarning2x},
    };
    const size_t i = static_cast<size_t>(icon);
    if (i >= sizeof(kPairs) / sizeof(kPairs[0]))
        return nullptr;
    auto* r = static_cast<KytResource*>(set);
    return doubleSize ? kPairs[i].two(r) : kPairs[i].one(r);
}

HBRUSH ThemeBrush(void* set, KytUiThemeBrush brush)
{
    auto* r = static_cast<KytResource*>(set);
    switch (brush) {
    case KytUiThemeBrush::Panel:
        return KytResource_GetPanelBrush(r);
    case KytUiThemeBrush::ButtonBar:
        return KytResource_GetButtonBarBrush(r);
    }
    return nullptr;
}

constexpr KytUiTheme kTheme = {ThemeAcquire, ThemeRelease, ThemeIcon, ThemeBrush};

// Must name every handler that Create registers: one left out would stay registered with a pointer
// to the deleted set.
constexpr const char* kHandlerNames[] = {"OnGetNamedHImage",  "OnGetHIcon",          "OnGetHSelectedPen",
                                         "OnGetHWindowBrush", "OnGetHSelectedBrush", "OnGetHUnselectedBrush"};

// Also cleans up a set that Create only half built, so each step copes with members still null.
// The toolkit is cut off before any object is deleted, so it cannot ask for a handle that is
// already gone.
void Destroy(KytResource* r)
{
    KytUiTheme_Set(nullptr);
    if (r->hub) {
        // The provider may outlive the set (others hold references): it no
        // longer reaches it.
        for (const char* name : kHandlerNames)
            KytCallback_Register(r->hub, name, static_cast<KytCallbackFn>(nullptr), nullptr);
        KytUiResources_Release();
        r->hub = nullptr;
    }
    for (HBITMAP& b : r->images)
        DeleteBitmap(&b);
    for (HBRUSH& b : r->brushes)
        ReplaceBrush(&b, nullptr);
    for (HPEN& p : r->pens)
        ReplacePen(&p, nullptr);
    // Covers the current icons as well as those replaced by branding, because each was added to
    // this list when it was made.
    for (HICON icon : r->icons)
        DestroyIcon(icon);
    r->icons.clear();
    if (r->bundleOpen)
        ruvo_bundle_close(&ruvo_bundle_shared);
    delete r;
}

// Runs with g_lock held. Only a failed allocation or an unopened bundle gives null; missing
// images, icons or a missing provider leave a usable set.
KytResource* Create()
{
    auto* r = new (std::nothrow) KytResource();
    if (!r)
        return nullptr;
    if (!ruvo_bundle_open(&ruvo_bundle_shared)) {
        KYT_LOG_E(TAG, "KytResource_Get: the shared bundle cannot be opened");
        Destroy(r);
        return nullptr;
    }
    r->bundleOpen = true;

    r->appIcon = MakeIcon(r, "drex_image_logo");
    HICON modern = MakeIcon(r, "drex_image_logo@2x");
    // The second icon is made on every system, but is put in use only from Windows 10 on;
    // elsewhere it just waits in the icons list.
    r->appIconInUse = IsWindows10OrLater() ? modern : r->appIcon;

    for (size_t i = 0; i < kImageCount; ++i)
        r->images[i] = LoadEntry(r, kImageEntries[i]);
    for (size_t i = 0; i < kBrushCount; ++i)
        r->brushes[i] = CreateSolidBrush(KytUiUtilities_ParseColor(kBrushColors[i]));
    for (size_t i = 0; i < kPenCount; ++i)
        r->pens[i] = CreatePen(PS_SOLID, 1, KytUiUtilities_ParseColor(kPenColors[i]));

    // Registered after the members are filled, so a handler called at once already finds its
    // handles.
    r->hub = KytUiResources_Get();
    if (r->hub) {
        KytCallback_Register(r->hub, "OnGetNamedHImage", &OnGetNamedHImage, r);
        KytCallback_Register(r->hub, "OnGetHIcon", &OnGetHIcon, r);
        KytCallback_Register(r->hub, "OnGetHSelectedPen", &OnGetHSelectedPen, r);
        KytCallback_Register(r->hub, "OnGetHWindowBrush", &OnGetHWindowBrush, r);
        KytCallback_Register(r->hub, "OnGetHSelectedBrush", &OnGetHSelectedBrush, r);
        KytCallback_Register(r->hub, "OnGetHUnselectedBrush", &OnGetHUnselectedBrush, r);
    }
    KytUiTheme_Set(&kTheme);
    return r;
}

// An image item of the archive, or null.
HBITMAP BrandImage(KytResourceArchive* archive, const char* name)
{
    return KytResourceArchive_GetImage(archive, name);
}

// "<name>" replaces the 1x member and empties the 2x one; "<name>_2x" then
// replaces the 2x member.
void BrandPair(KytResourceArchive* archive, const char* name, HBITMAP* member1x, HBITMAP* member2x)
{
    // With both items given, both members are replaced. With only the 1x item, the 2x member ends
    // up null, so users scale the new image and do not show the old 2x one. With only the 2x item,
    // the 1x member stays as it was.
    if (HBITMAP b = BrandImage(archive, name)) {
        ReplaceBitmap(member1x, b);
        DeleteBitmap(member2x);
    }
    const std::string name2x = std::string(name) + "_2x";
    if (HBITMAP b = BrandImage(archive, name2x.c_str()))
        ReplaceBitmap(member2x, b);
}

} // namespace

// A failed Create leaves g_resources null and counts no reference, so the next call tries again.
// Each non-null result needs one KytResource_Release.
KytResource* KytResource_Get()
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_resources) {
        g_resources = Create();
        if (!g_resources)
            return nullptr;
        g_refs = 0;
    }
    ++g_refs;
    return g_resources;
}

void KytResource_Release()
{
    // Destroyed under the lock, so that a new set cannot open the bundle
    // while the old one is closing it.
    std::lock_guard<std::mutex> lock(g_lock);
    // A surplus release is ignored, so the count cannot go negative and spoil the next set's
    // count.
    if (g_refs <= 0)
        return;
    if (--g_refs == 0) {
        Destroy(g_resources);
        g_resources = nullptr;
    }
}

// The set is not used, so the call works with a null one. The caller owns the bitmap; on failure
// *bitmap is null.
bool KytResource_LoadImage(KytResource*, const uint8_t* data, size_t size, HBITMAP* bitmap)
{
    if (!bitmap)
        return false;
    int rc = 0;
    *bitmap = KytResourceArchive_DecodePng(data, size, &rc);
    if (!*bitmap) {
        KYT_LOG_W(TAG, "KytResource_LoadImage(%d) failure: %d", static_cast<int>(size), rc);
        return false;
    }
    return true;
}

// Handles fetched before this call may be deleted by it, so users must fetch images, brushes and
// pens again afterwards; replaced icons stay alive. Items are applied from general to specific, so
// a later one overrides what an earlier one filled in.
void KytResource_ApplyBranding(KytResource* r, KytResourceArchive* archive)
{
    if (!r || !archive)
        return;
    // 1. Icons.
    if (HICON icon = KytResourceArchive_GetIcon(archive, "app_icon_ico")) {
        // Listed at once, so the set owns the icon and Destroy frees it.
        r->icons.push_back(icon);
        r->appIcon = icon;
        HICON modern = nullptr;
        if (IsWindows10OrLater()) {
            modern = KytResourceArchive_GetIcon(archive, "app_modern_icon_ico");
            if (modern)
                r->icons.push_back(modern);
        }
        // Without a modern icon, or before Windows 10, the branded plain icon serves both fields,
        // so the bundle's logo does not linger in one of them.
        r->appIconInUse = modern ? modern : icon;
    }
    // 2. Colours.
    if (const char* c = KytResourceArchive_GetColor(archive, "banner_brush"))
        ReplaceBrush(&r->brushes[static_cast<size_t>(KytResourceBrush::Banner)],
                     CreateSolidBrush(KytUiUtilities_ParseColor(c)));
    if (const char* c = KytResourceArchive_GetColor(archive, "selected_brush"))
        ReplaceBrush(&r->brushes[static_cast<size_t>(KytResourceBrush::Selected)],
                     CreateSolidBrush(KytUiUtilities_ParseColor(c)));
    if (const char* c = KytResourceArchive_GetColor(archive, "selected_pen"))
        ReplacePen(&r->pens[static_cast<size_t>(KytResourcePen::Selected)],
                   CreatePen(PS_SOLID, 1, KytUiUtilities_ParseColor(c)));
    // 3. and 4. The logo, and a second copy as the high-contrast logo.
    if (HBITMAP b = BrandImage(archive, "logo_image")) {
        ReplaceBitmap(&r->images[Index(Image::Logo)], b);
        // The image is fetched a second time because each member deletes its own handle: one
        // handle in two members would be deleted twice.
        ReplaceBitmap(&r->images[Index(Image::LogoHighContrast)], BrandImage(archive, "logo_image"));
        // The old 2x logos would no longer match the new 1x ones. They are emptied before the 2x
        // item is tried, which may fill them again.
        DeleteBitmap(&r->images[Index(Image::Logo2x)]);
        DeleteBitmap(&r->images[Index(Image::LogoHighContrast2x)]);
    }
    if (HBITMAP b = BrandImage(archive, "logo_image_2x")) {
        ReplaceBitmap(&r->images[Index(Image::Logo2x)], b);
        ReplaceBitmap(&r->images[Index(Image::LogoHighContrast2x)], BrandImage(archive, "logo_image_2x"));
    }
    // 5. to 7. The high-contrast logo, the banners, the message-box images.
    // The branding item of a pair of members ("<item>" and "<item>_2x").
    struct BrandedPair {
        const char* item;
        Image one;
        Image two;
    };
    // The high-contrast item comes after the plain logo, so it replaces the copy made above. For
    // an archive with "logo_image" and "logo_image_high_contrast", Logo keeps the first and
    // LogoHighContrast ends with the second.
    constexpr BrandedPair pairs[] = {
        {"logo_image_high_contrast", Image::LogoHighContrast, Image::LogoHighContrast2x},
        {"left_banner_image", Image::LeftBanner, Image::LeftBanner2x},
        {"right_banner_image", Image::RightBanner, Image::RightBanner2x},
        {"message_box_warning", Image::MbWarning, Image::MbWarning2x},
        {"message_box_info", Image::MbInfo, Image::MbInfo2x},
        {"message_box_error", Image::MbError, Image::MbError2x},
        {"message_box_question", Image::MbQuestion, Image::MbQuestion2x},
    };
    for (const BrandedPair& p : pairs)
        BrandPair(archive, p.item, &r->images[Index(p.one)], &r->images[Index(p.two)]);
}

// On success the caller frees *text; on failure it is null, provided text itself is not null. An
// empty entry is a success with length 0.
int KytResource_GetReportTemplate(KytResource* r, int index, char** text)
{
    if (!text)
        return -1;
    *text = nullptr;
    // The upper bound 2 is the last index of kReportTemplates and must grow with that table.
    if (!r || index < 0 || index > 2)
        return -1;
    uint32_t size = 0;
    const uint8_t* data = ruvo_bundle_find(&ruvo_bundle_shared, kReportTemplates[index], &size);
    if (!data)
        return -1;
    // One byte more than the entry, for a terminator the bundle data need not have. The returned
    // length leaves it out.
    char* copy = static_cast<char*>(std::malloc(size + 1));
    if (!copy)
        return -1;
    std::memcpy(copy, data, size);
    copy[size] = '\0';
    *text = copy;
    return static_cast<int>(size);
}

char* KytResource_FormatDate(int day, int month, int year, bool longForm)
{
    // A coarse range check, with the years SYSTEMTIME allows. The 31st of February passes it, and
    // is then refused by GetDateFormatEx, which returns 0.
    if (day < 1 || day > 31 || month < 1 || month > 12 || year < 1601 || year > 30827)
        return nullptr;
    SYSTEMTIME date;
    date.wDay = static_cast<WORD>(day);
    date.wMonth = static_cast<WORD>(month);
    date.wYear = static_cast<WORD>(year);
    const DWORD flags = longForm ? DATE_LONGDATE : 0;
    // With no buffer the call only returns the needed length in characters, terminator included;
    // the null locale means the user's default one.
    const int n = GetDateFormatEx(nullptr, flags, &date, nullptr, nullptr, 0, nullptr);
    if (n <= 0)
        return nullptr;
    std::vector<WCHAR> wide(static_cast<size_t>(n));
    // A length other than the measured one counts as a failure, so a partly written buffer is not
    // converted.
    if (GetDateFormatEx(nullptr, flags, &date, nullptr, wide.data(), n, nullptr) != n)
        return nullptr;
    // The -1 makes the conversion stop at the terminator, which the measured length has room for.
    return KytUiUtilities_Utf16ToUtf8(wide.data(), -1);
}

// ---- getters ----

HICON KytResource_GetAppIcon(KytResource* r)
{
    return r ? r->appIcon : nullptr;
}

HICON KytResource_GetAppIconInUse(KytResource* r)
{
    return r ? r->appIconInUse : nullptr;
}

// The handle is borrowed: the caller must not delete it. Count and larger values fail the bounds
// check and give null, as does an image that was not loaded.
HBITMAP KytResource_GetImage(KytResource* r, KytResourceImage image)
{
    const size_t i = Index(image);
    return r && i < kImageCount ? r->images[i] : nullptr;
}

HBRUSH KytResource_GetBrush(KytResource* r, KytResourceBrush brush)
{
    const size_t i = static_cast<size_t>(brush);
    return r && i < kBrushCount ? r->brushes[i] : nullptr;
}

HPEN KytResource_GetPen(KytResource* r, KytResourcePen pen)
{
    const size_t i = static_cast<size_t>(pen);
    return r && i < kPenCount ? r->pens[i] : nullptr;
}

// An exact, case-sensitive match on the bundle entry name. The name selects the member, not the
// original picture, so after branding "drex_mb_error" gives the branded image. Null can also mean
// that the member is known but empty.
HBITMAP KytResource_GetImageByName(KytResource* r, const char* name)
{
    if (!r || !name)
        return nullptr;
    for (size_t i = kFirstBundleImage; i < kImageCount; ++i)
        if (std::strcmp(kImageEntries[i], name) == 0)
            return r->images[i];
    return nullptr;
}
