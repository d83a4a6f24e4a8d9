#include "shared/resource.h"

#include "platform/ui/shell.h"
#include "platform/x11/visual_effects.h"
#include "shared/resource_archive.h"
#include "ui/resources.h"
#include "ui/utilities.h"
#include "utils/bundle.h"
#include "utils/log.h"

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

struct ImageMember {
    const char* entry; // the bundle entry without ".png"
    const char* name;  // the getter's name after "KytResource_Get"
};

// Every bundle image but the two logos (which fill the banner and logo
// members), one member each, in bundle order.
constexpr ImageMember kImages[] = {
    {"drex_sad_face", "SadFace"},
    {"drex_mb_error", "MbError"},
    {"drex_mb_error@2x", "MbError2x"},
    {"drex_mb_info", "MbInfo"},
    {"drex_mb_info@2x", "MbInfo2x"},
    {"drex_mb_question", "MbQuestion"},
    {"drex_mb_question@2x", "MbQuestion2x"},
    {"drex_mb_warning", "MbWarning"},
    {"drex_mb_warning@2x", "MbWarning2x"},
    {"drex_session_background", "SessionBackground"},
    {"btn_menu", "BtnMenu"},
    {"btn_menu@2x", "BtnMenu2x"},
    {"btn_menu_active", "BtnMenuActive"},
    {"btn_menu_active@2x", "BtnMenuActive2x"},
    {"btn_pin", "BtnPin"},
    {"btn_pin@2x", "BtnPin2x"},
    {"btn_pin_active", "BtnPinActive"},
    {"btn_pin_active@2x", "BtnPinActive2x"},
    {"btn_unpin", "BtnUnpin"},
    {"btn_unpin@2x", "BtnUnpin2x"},
    {"btn_unpin_active", "BtnUnpinActive"},
    {"btn_unpin_active@2x", "BtnUnpinActive2x"},
    {"btn_minimize", "BtnMinimize"},
    {"btn_minimize@2x", "BtnMinimize2x"},
    {"btn_minimize_active", "BtnMinimizeActive"},
    {"btn_minimize_active@2x", "BtnMinimizeActive2x"},
    {"btn_restore", "BtnRestore"},
    {"btn_restore@2x", "BtnRestore2x"},
    {"btn_restore_active", "BtnRestoreActive"},
    {"btn_restore_active@2x", "BtnRestoreActive2x"},
    {"btn_close", "BtnClose"},
    {"btn_close@2x", "BtnClose2x"},
    {"btn_close_active", "BtnCloseActive"},
    {"btn_close_active@2x", "BtnCloseActive2x"},
    {"btn_redo", "BtnRedo"},
    {"btn_reveal", "BtnReveal"},
    {"btn_reveal@2x", "BtnReveal2x"},
    {"btn_reveal_active", "BtnRevealActive"},
    {"btn_reveal_active@2x", "BtnRevealActive2x"},
    {"btn_cancel", "BtnCancel"},
    {"btn_cancel@2x", "BtnCancel2x"},
    {"btn_cancel_active", "BtnCancelActive"},
    {"btn_cancel_active@2x", "BtnCancelActive2x"},
    {"btn_folder", "BtnFolder"},
    {"btn_folder@2x", "BtnFolder2x"},
    {"btn_folder_active", "BtnFolderActive"},
    {"btn_folder_active@2x", "BtnFolderActive2x"},
    {"btn_retry", "BtnRetry"},
    {"btn_retry@2x", "BtnRetry2x"},
    {"btn_retry_active", "BtnRetryActive"},
    {"btn_retry_active@2x", "BtnRetryActive2x"},
    {"btn_hud_pause", "BtnHudPause"},
    {"btn_hud_pause@2x", "BtnHudPause2x"},
    {"btn_hud_pause_small", "BtnHudPauseSmall"},
    {"btn_hud_pause_active", "BtnHudPauseActive"},
    {"btn_hud_pause_active@2x", "BtnHudPauseActive2x"},
    {"btn_hud_pause_active_small", "BtnHudPauseActiveSmall"},
    {"btn_hud_pause_hover", "BtnHudPauseHover"},
    {"btn_hud_pause_hover@2x", "BtnHudPauseHover2x"},
    {"btn_hud_pause_hover_small", "BtnHudPauseHoverSmall"},
    {"btn_hud_restart", "BtnHudRestart"},
    {"btn_hud_restart@2x", "BtnHudRestart2x"},
    {"btn_hud_restart_small", "BtnHudRestartSmall"},
    {"btn_hud_restart_active", "BtnHudRestartActive"},
    {"btn_hud_restart_active@2x", "BtnHudRestartActive2x"},
    {"btn_hud_restart_active_small", "BtnHudRestartActiveSmall"},
    {"btn_hud_restart_hover", "BtnHudRestartHover"},
    {"btn_hud_restart_hover@2x", "BtnHudRestartHover2x"},
    {"btn_hud_restart_hover_small", "BtnHudRestartHoverSmall"},
    {"btn_hud_stop", "BtnHudStop"},
    {"btn_hud_stop@2x", "BtnHudStop2x"},
    {"btn_hud_stop_small", "BtnHudStopSmall"},
    {"btn_hud_stop_active", "BtnHudStopActive"},
    {"btn_hud_stop_active@2x", "BtnHudStopActive2x"},
    {"btn_hud_stop_active_small", "BtnHudStopActiveSmall"},
    {"btn_hud_stop_hover", "BtnHudStopHover"},
    {"btn_hud_stop_hover@2x", "BtnHudStopHover2x"},
    {"btn_hud_stop_hover_small", "BtnHudStopHoverSmall"},
    {"img_download", "ImgDownload"},
    {"img_download@2x", "ImgDownload2x"},
    {"img_upload", "ImgUpload"},
    {"img_upload@2x", "ImgUpload2x"},
    {"img_cursor", "ImgCursor"},
    {"img_paused_overlay", "ImgPausedOverlay"},
    {"img_viewing_overlay", "ImgViewingOverlay"},
    {"img_status_light_green", "ImgStatusLightGreen"},
    {"img_status_light_green@2x", "ImgStatusLightGreen2x"},
    {"img_status_light_yellow", "ImgStatusLightYellow"},
    {"img_status_light_yellow@2x", "ImgStatusLightYellow2x"},
    {"img_status_light_red", "ImgStatusLightRed"},
    {"img_status_light_red@2x", "ImgStatusLightRed2x"},
    {"img_status_light_gray", "ImgStatusLightGray"},
    {"img_status_light_gray@2x", "ImgStatusLightGray2x"},
    {"btn_lock", "BtnLock"},
    {"btn_lock@2x", "BtnLock2x"},
    {"btn_unlock", "BtnUnlock"},
    {"btn_unlock@2x", "BtnUnlock2x"},
    {"btn_lock_active", "BtnLockActive"},
    {"btn_lock_active@2x", "BtnLockActive2x"},
    {"btn_unlock_active", "BtnUnlockActive"},
    {"btn_unlock_active@2x", "BtnUnlockActive2x"},
};
constexpr size_t kImageCount = sizeof(kImages) / sizeof(kImages[0]);

enum Brush { WindowBrush, PanelBrush, ButtonBarBrush, HeaderTextBrush, HeaderBrush, DarkBrush, BrushCount };
constexpr const char* kBrushColors[BrushCount] = {"#F0F0F0", "#D2D6DC", "#798A9B", "#3A3A3A", "#EBEBEB", "#404040"};
constexpr const char* kBannerColor = "#3D99EB";
constexpr const char* kSelectedColor = "#CCE8FF";
constexpr const char* kSelectedPenColor = "#99D1FF";
constexpr const char* kUnselectedColor = "#FFFFFF";
constexpr const char* kGrayPenColor = "#646464";

} // namespace

struct KytResource {
    KytUiResources* hub = nullptr;
    HICON appIcon = nullptr;
    HICON appIconInUse = nullptr;
    HBITMAP leftBanner = nullptr;
    HBITMAP leftBanner2x = nullptr;
    HBITMAP rightBanner = nullptr;
    HBITMAP rightBanner2x = nullptr;
    HBITMAP logo = nullptr;
    HBITMAP logo2x = nullptr;
    HBITMAP logoHighContrast = nullptr;
    HBITMAP logoHighContrast2x = nullptr;
    HBRUSH brushes[BrushCount] = {};
    HBITMAP images[kImageCount] = {};
    HBRUSH bannerBrush = nullptr;
    HBRUSH selectedBrush = nullptr;
    HPEN selectedPen = nullptr;
    HBRUSH unselectedBrush = nullptr;
    HPEN grayPen = nullptr;
    // Every icon the set made: kept until the set goes (window classes may
    // still show a replaced one).
    std::vector<HICON> icons;
    bool bundleOpen = false;
};

namespace {

std::mutex g_lock; // guards the process-wide reference
KytResource* g_resources = nullptr;
int32_t g_refs = 0;

HBITMAP Image(KytResource* r, size_t index)
{
    return r && index < kImageCount ? r->images[index] : nullptr;
}

void DeleteBitmap(HBITMAP* member)
{
    if (*member)
        DeleteObject(*member);
    *member = nullptr;
}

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
    DeleteObject(colour);
    if (icon)
        r->icons.push_back(icon);
    return icon;
}

bool IsWindows10OrLater()
{
    KytOsVersion_Query();
    return KytOsVersion_Get().major >= 10;
}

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

constexpr const char* kHandlerNames[] = {"OnGetNamedHImage",  "OnGetHIcon",          "OnGetHSelectedPen",
                                         "OnGetHWindowBrush", "OnGetHSelectedBrush", "OnGetHUnselectedBrush"};

void Destroy(KytResource* r)
{
    if (r->hub) {
        // The provider may outlive the set (others hold references): it no
        // longer reaches it.
        for (const char* name : kHandlerNames)
            KytCallback_Register(r->hub, name, static_cast<KytCallbackFn>(nullptr), nullptr);
        KytUiResources_Release();
        r->hub = nullptr;
    }
    DeleteBitmap(&r->leftBanner);
    DeleteBitmap(&r->leftBanner2x);
    DeleteBitmap(&r->rightBanner);
    DeleteBitmap(&r->rightBanner2x);
    DeleteBitmap(&r->logo);
    DeleteBitmap(&r->logo2x);
    DeleteBitmap(&r->logoHighContrast);
    DeleteBitmap(&r->logoHighContrast2x);
    for (HBRUSH& b : r->brushes)
        ReplaceBrush(&b, nullptr);
    for (HBITMAP& b : r->images)
        DeleteBitmap(&b);
    ReplaceBrush(&r->bannerBrush, nullptr);
    ReplaceBrush(&r->selectedBrush, nullptr);
    ReplacePen(&r->selectedPen, nullptr);
    ReplaceBrush(&r->unselectedBrush, nullptr);
    ReplacePen(&r->grayPen, nullptr);
    for (HICON icon : r->icons)
        DestroyIcon(icon);
    r->icons.clear();
    if (r->bundleOpen)
        ruvo_bundle_close(&ruvo_bundle_shared);
    delete r;
}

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
    r->appIconInUse = IsWindows10OrLater() ? modern : r->appIcon;

    r->leftBanner = LoadEntry(r, "drex_text_logo");
    r->leftBanner2x = LoadEntry(r, "drex_text_logo@2x");
    r->rightBanner = LoadEntry(r, "drex_image_logo");
    r->rightBanner2x = LoadEntry(r, "drex_image_logo@2x");
    r->logo = LoadEntry(r, "drex_image_logo");
    r->logo2x = LoadEntry(r, "drex_image_logo@2x");
    r->logoHighContrast = LoadEntry(r, "drex_image_logo");
    r->logoHighContrast2x = LoadEntry(r, "drex_image_logo@2x");
    for (size_t i = 0; i < kImageCount; ++i)
        r->images[i] = LoadEntry(r, kImages[i].entry);

    for (int i = 0; i < BrushCount; ++i)
        r->brushes[i] = CreateSolidBrush(KytUiUtilities_ParseColor(kBrushColors[i]));
    r->bannerBrush = CreateSolidBrush(KytUiUtilities_ParseColor(kBannerColor));
    r->selectedBrush = CreateSolidBrush(KytUiUtilities_ParseColor(kSelectedColor));
    r->selectedPen = CreatePen(PS_SOLID, 1, KytUiUtilities_ParseColor(kSelectedPenColor));
    r->unselectedBrush = CreateSolidBrush(KytUiUtilities_ParseColor(kUnselectedColor));
    r->grayPen = CreatePen(PS_SOLID, 1, KytUiUtilities_ParseColor(kGrayPenColor));

    r->hub = KytUiResources_Get();
    if (r->hub) {
        KytCallback_Register(r->hub, "OnGetNamedHImage", &OnGetNamedHImage, r);
        KytCallback_Register(r->hub, "OnGetHIcon", &OnGetHIcon, r);
        KytCallback_Register(r->hub, "OnGetHSelectedPen", &OnGetHSelectedPen, r);
        KytCallback_Register(r->hub, "OnGetHWindowBrush", &OnGetHWindowBrush, r);
        KytCallback_Register(r->hub, "OnGetHSelectedBrush", &OnGetHSelectedBrush, r);
        KytCallback_Register(r->hub, "OnGetHUnselectedBrush", &OnGetHUnselectedBrush, r);
    }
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
    if (HBITMAP b = BrandImage(archive, name)) {
        ReplaceBitmap(member1x, b);
        DeleteBitmap(member2x);
    }
    const std::string name2x = std::string(name) + "_2x";
    if (HBITMAP b = BrandImage(archive, name2x.c_str()))
        ReplaceBitmap(member2x, b);
}

} // namespace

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
    if (g_refs <= 0)
        return;
    if (--g_refs == 0) {
        Destroy(g_resources);
        g_resources = nullptr;
    }
}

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

void KytResource_ApplyBranding(KytResource* r, KytResourceArchive* archive)
{
    if (!r || !archive)
        return;
    // 1. Icons.
    if (HICON icon = KytResourceArchive_GetIcon(archive, "app_icon_ico")) {
        r->icons.push_back(icon);
        r->appIcon = icon;
        HICON modern = nullptr;
        if (IsWindows10OrLater()) {
            modern = KytResourceArchive_GetIcon(archive, "app_modern_icon_ico");
            if (modern)
                r->icons.push_back(modern);
        }
        r->appIconInUse = modern ? modern : icon;
    }
    // 2. Colours.
    if (const char* c = KytResourceArchive_GetColor(archive, "banner_brush"))
        ReplaceBrush(&r->bannerBrush, CreateSolidBrush(KytUiUtilities_ParseColor(c)));
    if (const char* c = KytResourceArchive_GetColor(archive, "selected_brush"))
        ReplaceBrush(&r->selectedBrush, CreateSolidBrush(KytUiUtilities_ParseColor(c)));
    if (const char* c = KytResourceArchive_GetColor(archive, "selected_pen"))
        ReplacePen(&r->selectedPen, CreatePen(PS_SOLID, 1, KytUiUtilities_ParseColor(c)));
    // 3. and 4. The logo, and a second copy as the high-contrast logo.
    if (HBITMAP b = BrandImage(archive, "logo_image")) {
        ReplaceBitmap(&r->logo, b);
        ReplaceBitmap(&r->logoHighContrast, BrandImage(archive, "logo_image"));
        DeleteBitmap(&r->logo2x);
        DeleteBitmap(&r->logoHighContrast2x);
    }
    if (HBITMAP b = BrandImage(archive, "logo_image_2x")) {
        ReplaceBitmap(&r->logo2x, b);
        ReplaceBitmap(&r->logoHighContrast2x, BrandImage(archive, "logo_image_2x"));
    }
    // 5. to 7. The high-contrast logo, the banners, the message-box images.
    BrandPair(archive, "logo_image_high_contrast", &r->logoHighContrast, &r->logoHighContrast2x);
    BrandPair(archive, "left_banner_image", &r->leftBanner, &r->leftBanner2x);
    BrandPair(archive, "right_banner_image", &r->rightBanner, &r->rightBanner2x);
    struct MessageBoxImage {
        const char* item;
        const char* entry;
    };
    const MessageBoxImage boxes[] = {
        {"message_box_warning", "drex_mb_warning"},
        {"message_box_info", "drex_mb_info"},
        {"message_box_error", "drex_mb_error"},
        {"message_box_question", "drex_mb_question"},
    };
    for (const MessageBoxImage& m : boxes) {
        HBITMAP* one = nullptr;
        HBITMAP* two = nullptr;
        const std::string entry2x = std::string(m.entry) + "@2x";
        for (size_t i = 0; i < kImageCount; ++i) {
            if (std::strcmp(kImages[i].entry, m.entry) == 0)
                one = &r->images[i];
            else if (entry2x == kImages[i].entry)
                two = &r->images[i];
        }
        if (one && two)
            BrandPair(archive, m.item, one, two);
    }
}

int KytResource_GetReportTemplate(KytResource* r, int index, char** text)
{
    if (!text)
        return -1;
    *text = nullptr;
    if (!r || index < 0 || index > 2)
        return -1;
    uint32_t size = 0;
    const uint8_t* data = ruvo_bundle_find(&ruvo_bundle_shared, kReportTemplates[index], &size);
    if (!data)
        return -1;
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
    if (day < 1 || day > 31 || month < 1 || month > 12 || year < 1601 || year > 30827)
        return nullptr;
    SYSTEMTIME date;
    date.wDay = static_cast<WORD>(day);
    date.wMonth = static_cast<WORD>(month);
    date.wYear = static_cast<WORD>(year);
    const DWORD flags = longForm ? DATE_LONGDATE : 0;
    const int n = GetDateFormatEx(nullptr, flags, &date, nullptr, nullptr, 0, nullptr);
    if (n <= 0)
        return nullptr;
    std::vector<WCHAR> wide(static_cast<size_t>(n));
    if (GetDateFormatEx(nullptr, flags, &date, nullptr, wide.data(), n, nullptr) != n)
        return nullptr;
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

HBITMAP KytResource_GetLeftBanner(KytResource* r)
{
    return r ? r->leftBanner : nullptr;
}

HBITMAP KytResource_GetLeftBanner2x(KytResource* r)
{
    return r ? r->leftBanner2x : nullptr;
}

HBITMAP KytResource_GetRightBanner(KytResource* r)
{
    return r ? r->rightBanner : nullptr;
}

HBITMAP KytResource_GetRightBanner2x(KytResource* r)
{
    return r ? r->rightBanner2x : nullptr;
}

HBITMAP KytResource_GetLogo(KytResource* r)
{
    return r ? r->logo : nullptr;
}

HBITMAP KytResource_GetLogo2x(KytResource* r)
{
    return r ? r->logo2x : nullptr;
}

HBITMAP KytResource_GetLogoHighContrast(KytResource* r)
{
    return r ? r->logoHighContrast : nullptr;
}

HBITMAP KytResource_GetLogoHighContrast2x(KytResource* r)
{
    return r ? r->logoHighContrast2x : nullptr;
}

HBRUSH KytResource_GetWindowBrush(KytResource* r)
{
    return r ? r->brushes[WindowBrush] : nullptr;
}

HBRUSH KytResource_GetPanelBrush(KytResource* r)
{
    return r ? r->brushes[PanelBrush] : nullptr;
}

HBRUSH KytResource_GetButtonBarBrush(KytResource* r)
{
    return r ? r->brushes[ButtonBarBrush] : nullptr;
}

HBRUSH KytResource_GetHeaderTextBrush(KytResource* r)
{
    return r ? r->brushes[HeaderTextBrush] : nullptr;
}

HBRUSH KytResource_GetHeaderBrush(KytResource* r)
{
    return r ? r->brushes[HeaderBrush] : nullptr;
}

HBRUSH KytResource_GetDarkBrush(KytResource* r)
{
    return r ? r->brushes[DarkBrush] : nullptr;
}

HBITMAP KytResource_GetSadFace(KytResource* r)
{
    return Image(r, 0);
}

HBITMAP KytResource_GetMbError(KytResource* r)
{
    return Image(r, 1);
}

HBITMAP KytResource_GetMbError2x(KytResource* r)
{
    return Image(r, 2);
}

HBITMAP KytResource_GetMbInfo(KytResource* r)
{
    return Image(r, 3);
}

HBITMAP KytResource_GetMbInfo2x(KytResource* r)
{
    return Image(r, 4);
}

HBITMAP KytResource_GetMbQuestion(KytResource* r)
{
    return Image(r, 5);
}

HBITMAP KytResource_GetMbQuestion2x(KytResource* r)
{
    return Image(r, 6);
}

HBITMAP KytResource_GetMbWarning(KytResource* r)
{
    return Image(r, 7);
}

HBITMAP KytResource_GetMbWarning2x(KytResource* r)
{
    return Image(r, 8);
}

HBITMAP KytResource_GetSessionBackground(KytResource* r)
{
    return Image(r, 9);
}

HBITMAP KytResource_GetBtnMenu(KytResource* r)
{
    return Image(r, 10);
}

HBITMAP KytResource_GetBtnMenu2x(KytResource* r)
{
    return Image(r, 11);
}

HBITMAP KytResource_GetBtnMenuActive(KytResource* r)
{
    return Image(r, 12);
}

HBITMAP KytResource_GetBtnMenuActive2x(KytResource* r)
{
    return Image(r, 13);
}

HBITMAP KytResource_GetBtnPin(KytResource* r)
{
    return Image(r, 14);
}

HBITMAP KytResource_GetBtnPin2x(KytResource* r)
{
    return Image(r, 15);
}

HBITMAP KytResource_GetBtnPinActive(KytResource* r)
{
    return Image(r, 16);
}

HBITMAP KytResource_GetBtnPinActive2x(KytResource* r)
{
    return Image(r, 17);
}

HBITMAP KytResource_GetBtnUnpin(KytResource* r)
{
    return Image(r, 18);
}

HBITMAP KytResource_GetBtnUnpin2x(KytResource* r)
{
    return Image(r, 19);
}

HBITMAP KytResource_GetBtnUnpinActive(KytResource* r)
{
    return Image(r, 20);
}

HBITMAP KytResource_GetBtnUnpinActive2x(KytResource* r)
{
    return Image(r, 21);
}

HBITMAP KytResource_GetBtnMinimize(KytResource* r)
{
    return Image(r, 22);
}

HBITMAP KytResource_GetBtnMinimize2x(KytResource* r)
{
    return Image(r, 23);
}

HBITMAP KytResource_GetBtnMinimizeActive(KytResource* r)
{
    return Image(r, 24);
}

HBITMAP KytResource_GetBtnMinimizeActive2x(KytResource* r)
{
    return Image(r, 25);
}

HBITMAP KytResource_GetBtnRestore(KytResource* r)
{
    return Image(r, 26);
}

HBITMAP KytResource_GetBtnRestore2x(KytResource* r)
{
    return Image(r, 27);
}

HBITMAP KytResource_GetBtnRestoreActive(KytResource* r)
{
    return Image(r, 28);
}

HBITMAP KytResource_GetBtnRestoreActive2x(KytResource* r)
{
    return Image(r, 29);
}

HBITMAP KytResource_GetBtnClose(KytResource* r)
{
    return Image(r, 30);
}

HBITMAP KytResource_GetBtnClose2x(KytResource* r)
{
    return Image(r, 31);
}

HBITMAP KytResource_GetBtnCloseActive(KytResource* r)
{
    return Image(r, 32);
}

HBITMAP KytResource_GetBtnCloseActive2x(KytResource* r)
{
    return Image(r, 33);
}

HBITMAP KytResource_GetBtnRedo(KytResource* r)
{
    return Image(r, 34);
}

HBITMAP KytResource_GetBtnReveal(KytResource* r)
{
    return Image(r, 35);
}

HBITMAP KytResource_GetBtnReveal2x(KytResource* r)
{
    return Image(r, 36);
}

HBITMAP KytResource_GetBtnRevealActive(KytResource* r)
{
    return Image(r, 37);
}

HBITMAP KytResource_GetBtnRevealActive2x(KytResource* r)
{
    return Image(r, 38);
}

HBITMAP KytResource_GetBtnCancel(KytResource* r)
{
    return Image(r, 39);
}

HBITMAP KytResource_GetBtnCancel2x(KytResource* r)
{
    return Image(r, 40);
}

HBITMAP KytResource_GetBtnCancelActive(KytResource* r)
{
    return Image(r, 41);
}

HBITMAP KytResource_GetBtnCancelActive2x(KytResource* r)
{
    return Image(r, 42);
}

HBITMAP KytResource_GetBtnFolder(KytResource* r)
{
    return Image(r, 43);
}

HBITMAP KytResource_GetBtnFolder2x(KytResource* r)
{
    return Image(r, 44);
}

HBITMAP KytResource_GetBtnFolderActive(KytResource* r)
{
    return Image(r, 45);
}

HBITMAP KytResource_GetBtnFolderActive2x(KytResource* r)
{
    return Image(r, 46);
}

HBITMAP KytResource_GetBtnRetry(KytResource* r)
{
    return Image(r, 47);
}

HBITMAP KytResource_GetBtnRetry2x(KytResource* r)
{
    return Image(r, 48);
}

HBITMAP KytResource_GetBtnRetryActive(KytResource* r)
{
    return Image(r, 49);
}

HBITMAP KytResource_GetBtnRetryActive2x(KytResource* r)
{
    return Image(r, 50);
}

HBITMAP KytResource_GetBtnHudPause(KytResource* r)
{
    return Image(r, 51);
}

HBITMAP KytResource_GetBtnHudPause2x(KytResource* r)
{
    return Image(r, 52);
}

HBITMAP KytResource_GetBtnHudPauseSmall(KytResource* r)
{
    return Image(r, 53);
}

HBITMAP KytResource_GetBtnHudPauseActive(KytResource* r)
{
    return Image(r, 54);
}

HBITMAP KytResource_GetBtnHudPauseActive2x(KytResource* r)
{
    return Image(r, 55);
}

HBITMAP KytResource_GetBtnHudPauseActiveSmall(KytResource* r)
{
    return Image(r, 56);
}

HBITMAP KytResource_GetBtnHudPauseHover(KytResource* r)
{
    return Image(r, 57);
}

HBITMAP KytResource_GetBtnHudPauseHover2x(KytResource* r)
{
    return Image(r, 58);
}

HBITMAP KytResource_GetBtnHudPauseHoverSmall(KytResource* r)
{
    return Image(r, 59);
}

HBITMAP KytResource_GetBtnHudRestart(KytResource* r)
{
    return Image(r, 60);
}

HBITMAP KytResource_GetBtnHudRestart2x(KytResource* r)
{
    return Image(r, 61);
}

HBITMAP KytResource_GetBtnHudRestartSmall(KytResource* r)
{
    return Image(r, 62);
}

HBITMAP KytResource_GetBtnHudRestartActive(KytResource* r)
{
    return Image(r, 63);
}

HBITMAP KytResource_GetBtnHudRestartActive2x(KytResource* r)
{
    return Image(r, 64);
}

HBITMAP KytResource_GetBtnHudRestartActiveSmall(KytResource* r)
{
    return Image(r, 65);
}

HBITMAP KytResource_GetBtnHudRestartHover(KytResource* r)
{
    return Image(r, 66);
}

HBITMAP KytResource_GetBtnHudRestartHover2x(KytResource* r)
{
    return Image(r, 67);
}

HBITMAP KytResource_GetBtnHudRestartHoverSmall(KytResource* r)
{
    return Image(r, 68);
}

HBITMAP KytResource_GetBtnHudStop(KytResource* r)
{
    return Image(r, 69);
}

HBITMAP KytResource_GetBtnHudStop2x(KytResource* r)
{
    return Image(r, 70);
}

HBITMAP KytResource_GetBtnHudStopSmall(KytResource* r)
{
    return Image(r, 71);
}

HBITMAP KytResource_GetBtnHudStopActive(KytResource* r)
{
    return Image(r, 72);
}

HBITMAP KytResource_GetBtnHudStopActive2x(KytResource* r)
{
    return Image(r, 73);
}

HBITMAP KytResource_GetBtnHudStopActiveSmall(KytResource* r)
{
    return Image(r, 74);
}

HBITMAP KytResource_GetBtnHudStopHover(KytResource* r)
{
    return Image(r, 75);
}

HBITMAP KytResource_GetBtnHudStopHover2x(KytResource* r)
{
    return Image(r, 76);
}

HBITMAP KytResource_GetBtnHudStopHoverSmall(KytResource* r)
{
    return Image(r, 77);
}

HBITMAP KytResource_GetImgDownload(KytResource* r)
{
    return Image(r, 78);
}

HBITMAP KytResource_GetImgDownload2x(KytResource* r)
{
    return Image(r, 79);
}

HBITMAP KytResource_GetImgUpload(KytResource* r)
{
    return Image(r, 80);
}

HBITMAP KytResource_GetImgUpload2x(KytResource* r)
{
    return Image(r, 81);
}

HBITMAP KytResource_GetImgCursor(KytResource* r)
{
    return Image(r, 82);
}

HBITMAP KytResource_GetImgPausedOverlay(KytResource* r)
{
    return Image(r, 83);
}

HBITMAP KytResource_GetImgViewingOverlay(KytResource* r)
{
    return Image(r, 84);
}

HBITMAP KytResource_GetImgStatusLightGreen(KytResource* r)
{
    return Image(r, 85);
}

HBITMAP KytResource_GetImgStatusLightGreen2x(KytResource* r)
{
    return Image(r, 86);
}

HBITMAP KytResource_GetImgStatusLightYellow(KytResource* r)
{
    return Image(r, 87);
}

HBITMAP KytResource_GetImgStatusLightYellow2x(KytResource* r)
{
    return Image(r, 88);
}

HBITMAP KytResource_GetImgStatusLightRed(KytResource* r)
{
    return Image(r, 89);
}

HBITMAP KytResource_GetImgStatusLightRed2x(KytResource* r)
{
    return Image(r, 90);
}

HBITMAP KytResource_GetImgStatusLightGray(KytResource* r)
{
    return Image(r, 91);
}

HBITMAP KytResource_GetImgStatusLightGray2x(KytResource* r)
{
    return Image(r, 92);
}

HBITMAP KytResource_GetBtnLock(KytResource* r)
{
    return Image(r, 93);
}

HBITMAP KytResource_GetBtnLock2x(KytResource* r)
{
    return Image(r, 94);
}

HBITMAP KytResource_GetBtnUnlock(KytResource* r)
{
    return Image(r, 95);
}

HBITMAP KytResource_GetBtnUnlock2x(KytResource* r)
{
    return Image(r, 96);
}

HBITMAP KytResource_GetBtnLockActive(KytResource* r)
{
    return Image(r, 97);
}

HBITMAP KytResource_GetBtnLockActive2x(KytResource* r)
{
    return Image(r, 98);
}

HBITMAP KytResource_GetBtnUnlockActive(KytResource* r)
{
    return Image(r, 99);
}

HBITMAP KytResource_GetBtnUnlockActive2x(KytResource* r)
{
    return Image(r, 100);
}

HBRUSH KytResource_GetBannerBrush(KytResource* r)
{
    return r ? r->bannerBrush : nullptr;
}

HBRUSH KytResource_GetSelectedBrush(KytResource* r)
{
    return r ? r->selectedBrush : nullptr;
}

HPEN KytResource_GetSelectedPen(KytResource* r)
{
    return r ? r->selectedPen : nullptr;
}

HBRUSH KytResource_GetUnselectedBrush(KytResource* r)
{
    return r ? r->unselectedBrush : nullptr;
}

HPEN KytResource_GetGrayPen(KytResource* r)
{
    return r ? r->grayPen : nullptr;
}

HBITMAP KytResource_GetImageByName(KytResource* r, const char* name)
{
    if (!r || !name)
        return nullptr;
    for (size_t i = 0; i < kImageCount; ++i)
        if (std::strcmp(kImages[i].entry, name) == 0)
            return r->images[i];
    return nullptr;
}
