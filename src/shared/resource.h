// The process-wide theme resource set: application icons, the logo and banner
// images, message-box icons, window, dialog and overlay button images (normal,
// active, hover and small forms at 1x and 2x), status lights, the theme's
// brushes and pens, and the HTML report templates. The images come from the
// "shared" resource bundle, each a 32-bit bitmap with premultiplied alpha;
// branding may replace icons, colours and images. The set owns every object
// it hands out; an empty 2x member makes its users fall back to the 1x image.
// It also answers the toolkit's resource provider (ui/resources.h) and fills its
// theme table (ui/theme.h) while it exists.
// Created, branded and released on the UI thread; getters are plain reads.
// Log lines go to the logger "KytResource".
#pragma once

#include "platform/ui/gdi.h"

#include <cstddef>
#include <cstdint>

struct KytResource;
struct KytResourceArchive;

// The set, created on the first call (the bundle opened, every image decoded,
// the brushes and pens made, the provider's six handlers registered); every
// call adds a reference. Null when the bundle cannot be opened.
KytResource* KytResource_Get();
// Drops a reference (never below zero); at zero deletes every bitmap, brush
// and pen, withdraws the handlers, releases the provider and the bundle.
void KytResource_Release();
// The PNG decoded and premultiplied into a new 32-bit bitmap of its size;
// true when one was made ("KytResource_LoadImage(%d) failure: %d" at warning
// level with the data size and the decoder's result otherwise).
bool KytResource_LoadImage(KytResource* resources, const uint8_t* data, size_t size, kyt::win::HBITMAP* bitmap);
// Replaces icons, colours and images by the branding archive's items, each
// only when the archive provides it (see resource.cpp for the order).
void KytResource_ApplyBranding(KytResource* resources, KytResourceArchive* archive);
// A new copy (free()) of report text 0 "drex_sondr_report_head.html", 1
// "drex_sondr_report_body.html" or 2 "drex_sondr_report_script.js"; its length
// in bytes, -1 for another index.
int KytResource_GetReportTemplate(KytResource* resources, int index, char** text);
// A new UTF-8 text (free()) of the date in the user's locale: its long date
// format with longForm, its default (short) one otherwise; null when the date
// cannot be formatted (an impossible date).
char* KytResource_FormatDate(int day, int month, int year, bool longForm);

// ---- members ----
// Each member list is X(Name, source): the getter KytResource_Get<Name> reads
// the member Name; lists are in member order.

// The banners and logos, each drawn from one of the two logo entries of the
// bundle (without ".png"); KytResource_GetImageByName does not find them.
#define KYT_RESOURCE_LOGO_IMAGES(X)                                                                                    \
    X(LeftBanner, "drex_text_logo")                                                                                    \
    X(LeftBanner2x, "drex_text_logo@2x")                                                                               \
    X(RightBanner, "drex_image_logo")                                                                                  \
    X(RightBanner2x, "drex_image_logo@2x")                                                                             \
    X(Logo, "drex_image_logo")                                                                                         \
    X(Logo2x, "drex_image_logo@2x")                                                                                    \
    X(LogoHighContrast, "drex_image_logo")                                                                             \
    X(LogoHighContrast2x, "drex_image_logo@2x")

// Every other bundle image, one member each, by its bundle entry without ".png"
// ("2x": the double-size form), in bundle order.
#define KYT_RESOURCE_BUNDLE_IMAGES(X)                                                                                  \
    X(SadFace, "drex_sad_face")                                                                                        \
    X(MbError, "drex_mb_error")                                                                                        \
    X(MbError2x, "drex_mb_error@2x")                                                                                   \
    X(MbInfo, "drex_mb_info")                                                                                          \
    X(MbInfo2x, "drex_mb_info@2x")                                                                                     \
    X(MbQuestion, "drex_mb_question")                                                                                  \
    X(MbQuestion2x, "drex_mb_question@2x")                                                                             \
    X(MbWarning, "drex_mb_warning")                                                                                    \
    X(MbWarning2x, "drex_mb_warning@2x")                                                                               \
    X(SessionBackground, "drex_session_background")                                                                    \
    X(BtnMenu, "btn_menu")                                                                                             \
    X(BtnMenu2x, "btn_menu@2x")                                                                                        \
    X(BtnMenuActive, "btn_menu_active")                                                                                \
    X(BtnMenuActive2x, "btn_menu_active@2x")                                                                           \
    X(BtnPin, "btn_pin")                                                                                               \
    X(BtnPin2x, "btn_pin@2x")                                                                                          \
    X(BtnPinActive, "btn_pin_active")                                                                                  \
    X(BtnPinActive2x, "btn_pin_active@2x")                                                                             \
    X(BtnUnpin, "btn_unpin")                                                                                           \
    X(BtnUnpin2x, "btn_unpin@2x")                                                                                      \
    X(BtnUnpinActive, "btn_unpin_active")                                                                              \
    X(BtnUnpinActive2x, "btn_unpin_active@2x")                                                                         \
    X(BtnMinimize, "btn_minimize")                                                                                     \
    X(BtnMinimize2x, "btn_minimize@2x")                                                                                \
    X(BtnMinimizeActive, "btn_minimize_active")                                                                        \
    X(BtnMinimizeActive2x, "btn_minimize_active@2x")                                                                   \
    X(BtnRestore, "btn_restore")                                                                                       \
    X(BtnRestore2x, "btn_restore@2x")                                                                                  \
    X(BtnRestoreActive, "btn_restore_active")                                                                          \
    X(BtnRestoreActive2x, "btn_restore_active@2x")                                                                     \
    X(BtnClose, "btn_close")                                                                                           \
    X(BtnClose2x, "btn_close@2x")                                                                                      \
    X(BtnCloseActive, "btn_close_active")                                                                              \
    X(BtnCloseActive2x, "btn_close_active@2x")                                                                         \
    X(BtnRedo, "btn_redo")                                                                                             \
    X(BtnReveal, "btn_reveal")                                                                                         \
    X(BtnReveal2x, "btn_reveal@2x")                                                                                    \
    X(BtnRevealActive, "btn_reveal_active")                                                                            \
    X(BtnRevealActive2x, "btn_reveal_active@2x")                                                                       \
    X(BtnCancel, "btn_cancel")                                                                                         \
    X(BtnCancel2x, "btn_cancel@2x")                                                                                    \
    X(BtnCancelActive, "btn_cancel_active")                                                                            \
    X(BtnCancelActive2x, "btn_cancel_active@2x")                                                                       \
    X(BtnFolder, "btn_folder")                                                                                         \
    X(BtnFolder2x, "btn_folder@2x")                                                                                    \
    X(BtnFolderActive, "btn_folder_active")                                                                            \
    X(BtnFolderActive2x, "btn_folder_active@2x")                                                                       \
    X(BtnRetry, "btn_retry")                                                                                           \
    X(BtnRetry2x, "btn_retry@2x")                                                                                      \
    X(BtnRetryActive, "btn_retry_active")                                                                              \
    X(BtnRetryActive2x, "btn_retry_active@2x")                                                                         \
    X(BtnHudPause, "btn_hud_pause")                                                                                    \
    X(BtnHudPause2x, "btn_hud_pause@2x")                                                                               \
    X(BtnHudPauseSmall, "btn_hud_pause_small")                                                                         \
    X(BtnHudPauseActive, "btn_hud_pause_active")                                                                       \
    X(BtnHudPauseActive2x, "btn_hud_pause_active@2x")                                                                  \
    X(BtnHudPauseActiveSmall, "btn_hud_pause_active_small")                                                            \
    X(BtnHudPauseHover, "btn_hud_pause_hover")                                                                         \
    X(BtnHudPauseHover2x, "btn_hud_pause_hover@2x")                                                                    \
    X(BtnHudPauseHoverSmall, "btn_hud_pause_hover_small")                                                              \
    X(BtnHudRestart, "btn_hud_restart")                                                                                \
    X(BtnHudRestart2x, "btn_hud_restart@2x")                                                                           \
    X(BtnHudRestartSmall, "btn_hud_restart_small")                                                                     \
    X(BtnHudRestartActive, "btn_hud_restart_active")                                                                   \
    X(BtnHudRestartActive2x, "btn_hud_restart_active@2x")                                                              \
    X(BtnHudRestartActiveSmall, "btn_hud_restart_active_small")                                                        \
    X(BtnHudRestartHover, "btn_hud_restart_hover")                                                                     \
    X(BtnHudRestartHover2x, "btn_hud_restart_hover@2x")                                                                \
    X(BtnHudRestartHoverSmall, "btn_hud_restart_hover_small")                                                          \
    X(BtnHudStop, "btn_hud_stop")                                                                                      \
    X(BtnHudStop2x, "btn_hud_stop@2x")                                                                                 \
    X(BtnHudStopSmall, "btn_hud_stop_small")                                                                           \
    X(BtnHudStopActive, "btn_hud_stop_active")                                                                         \
    X(BtnHudStopActive2x, "btn_hud_stop_active@2x")                                                                    \
    X(BtnHudStopActiveSmall, "btn_hud_stop_active_small")                                                              \
    X(BtnHudStopHover, "btn_hud_stop_hover")                                                                           \
    X(BtnHudStopHover2x, "btn_hud_stop_hover@2x")                                                                      \
    X(BtnHudStopHoverSmall, "btn_hud_stop_hover_small")                                                                \
    X(ImgDownload, "img_download")                                                                                     \
    X(ImgDownload2x, "img_download@2x")                                                                                \
    X(ImgUpload, "img_upload")                                                                                         \
    X(ImgUpload2x, "img_upload@2x")                                                                                    \
    X(ImgCursor, "img_cursor")                                                                                         \
    X(ImgPausedOverlay, "img_paused_overlay")                                                                          \
    X(ImgViewingOverlay, "img_viewing_overlay")                                                                        \
    X(ImgStatusLightGreen, "img_status_light_green")                                                                   \
    X(ImgStatusLightGreen2x, "img_status_light_green@2x")                                                              \
    X(ImgStatusLightYellow, "img_status_light_yellow")                                                                 \
    X(ImgStatusLightYellow2x, "img_status_light_yellow@2x")                                                            \
    X(ImgStatusLightRed, "img_status_light_red")                                                                       \
    X(ImgStatusLightRed2x, "img_status_light_red@2x")                                                                  \
    X(ImgStatusLightGray, "img_status_light_gray")                                                                     \
    X(ImgStatusLightGray2x, "img_status_light_gray@2x")                                                                \
    X(BtnLock, "btn_lock")                                                                                             \
    X(BtnLock2x, "btn_lock@2x")                                                                                        \
    X(BtnUnlock, "btn_unlock")                                                                                         \
    X(BtnUnlock2x, "btn_unlock@2x")                                                                                    \
    X(BtnLockActive, "btn_lock_active")                                                                                \
    X(BtnLockActive2x, "btn_lock_active@2x")                                                                           \
    X(BtnUnlockActive, "btn_unlock_active")                                                                            \
    X(BtnUnlockActive2x, "btn_unlock_active@2x")

// The theme brushes, by their colour (banner, selected and unselected may be
// branded). Getter: KytResource_Get<Name>Brush.
#define KYT_RESOURCE_BRUSHES(X)                                                                                        \
    X(Window, "#F0F0F0")     /* window background */                                                                   \
    X(Panel, "#D2D6DC")      /* button panels, content rows */                                                         \
    X(ButtonBar, "#798A9B")  /* bottom button bars */                                                                  \
    X(HeaderText, "#3A3A3A") /* header foreground */                                                                   \
    X(Header, "#EBEBEB")     /* header background */                                                                   \
    X(Dark, "#404040")                                                                                                 \
    X(Banner, "#3D99EB")                                                                                               \
    X(Selected, "#CCE8FF")                                                                                             \
    X(Unselected, "#FFFFFF")

// The theme pens, solid and one pixel wide, by their colour (selected may be
// branded). Getter: KytResource_Get<Name>Pen.
#define KYT_RESOURCE_PENS(X)                                                                                           \
    X(Selected, "#99D1FF")                                                                                             \
    X(Gray, "#646464")

#define KYT_RESOURCE_MEMBER(name, source) name,
enum class KytResourceImage : uint16_t {
    KYT_RESOURCE_LOGO_IMAGES(KYT_RESOURCE_MEMBER) KYT_RESOURCE_BUNDLE_IMAGES(KYT_RESOURCE_MEMBER) Count
};
enum class KytResourceBrush : uint16_t { KYT_RESOURCE_BRUSHES(KYT_RESOURCE_MEMBER) Count };
enum class KytResourcePen : uint16_t { KYT_RESOURCE_PENS(KYT_RESOURCE_MEMBER) Count };
#undef KYT_RESOURCE_MEMBER

// The member; null for a null set or a value beyond the list.
kyt::win::HBITMAP KytResource_GetImage(KytResource* resources, KytResourceImage image);
kyt::win::HBRUSH KytResource_GetBrush(KytResource* resources, KytResourceBrush brush);
kyt::win::HPEN KytResource_GetPen(KytResource* resources, KytResourcePen pen);

kyt::win::HICON KytResource_GetAppIcon(KytResource* resources);      // icon 100
kyt::win::HICON KytResource_GetAppIconInUse(KytResource* resources); // icon 101 from Windows 10 on, else 100

// One named getter per member.
#define KYT_RESOURCE_IMAGE_GETTER(name, source)                                                                        \
    inline kyt::win::HBITMAP KytResource_Get##name(KytResource* resources)                                             \
    {                                                                                                                  \
        return KytResource_GetImage(resources, KytResourceImage::name);                                                \
    }
#define KYT_RESOURCE_BRUSH_GETTER(name, source)                                                                        \
    inline kyt::win::HBRUSH KytResource_Get##name##Brush(KytResource* resources)                                       \
    {                                                                                                                  \
        return KytResource_GetBrush(resources, KytResourceBrush::name);                                                \
    }
#define KYT_RESOURCE_PEN_GETTER(name, source)                                                                          \
    inline kyt::win::HPEN KytResource_Get##name##Pen(KytResource* resources)                                           \
    {                                                                                                                  \
        return KytResource_GetPen(resources, KytResourcePen::name);                                                    \
    }
KYT_RESOURCE_LOGO_IMAGES(KYT_RESOURCE_IMAGE_GETTER)
KYT_RESOURCE_BUNDLE_IMAGES(KYT_RESOURCE_IMAGE_GETTER)
KYT_RESOURCE_BRUSHES(KYT_RESOURCE_BRUSH_GETTER)
KYT_RESOURCE_PENS(KYT_RESOURCE_PEN_GETTER)
#undef KYT_RESOURCE_IMAGE_GETTER
#undef KYT_RESOURCE_BRUSH_GETTER
#undef KYT_RESOURCE_PEN_GETTER

// The member holding the bundle image of that entry name without ".png"
// ("btn_close_active@2x"); null for the logo entries (they fill the banner
// and logo members) and unknown names.
kyt::win::HBITMAP KytResource_GetImageByName(KytResource* resources, const char* name);
