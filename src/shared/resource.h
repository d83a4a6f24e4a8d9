// The process-wide theme resource set: application icons, the logo and banner
// images, message-box icons, window, dialog and overlay button images (normal,
// active, hover and small forms at 1x and 2x), status lights, the theme's
// brushes and pens, and the HTML report templates. The images come from the
// "shared" resource bundle, each a 32-bit bitmap with premultiplied alpha;
// branding may replace icons, colours and images. The set owns every object
// it hands out; an empty 2x member makes its users fall back to the 1x image.
// It also answers the toolkit's resource provider (ui/resources.h).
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

// ---- getters, in member order ----
kyt::win::HICON KytResource_GetAppIcon(KytResource* resources);      // icon 100
kyt::win::HICON KytResource_GetAppIconInUse(KytResource* resources); // icon 101 from Windows 10 on, else 100
kyt::win::HBITMAP KytResource_GetLeftBanner(KytResource* resources);
kyt::win::HBITMAP KytResource_GetLeftBanner2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetRightBanner(KytResource* resources);
kyt::win::HBITMAP KytResource_GetRightBanner2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetLogo(KytResource* resources);
kyt::win::HBITMAP KytResource_GetLogo2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetLogoHighContrast(KytResource* resources);
kyt::win::HBITMAP KytResource_GetLogoHighContrast2x(KytResource* resources);
// The six theme brushes.
kyt::win::HBRUSH KytResource_GetWindowBrush(KytResource* resources);     // #F0F0F0 window background
kyt::win::HBRUSH KytResource_GetPanelBrush(KytResource* resources);      // #D2D6DC button panels, content rows
kyt::win::HBRUSH KytResource_GetButtonBarBrush(KytResource* resources);  // #798A9B bottom button bars
kyt::win::HBRUSH KytResource_GetHeaderTextBrush(KytResource* resources); // #3A3A3A header foreground
kyt::win::HBRUSH KytResource_GetHeaderBrush(KytResource* resources);     // #EBEBEB header background
kyt::win::HBRUSH KytResource_GetDarkBrush(KytResource* resources);       // #404040
// The bundle's other images, one member each ("2x": the double-size form).
kyt::win::HBITMAP KytResource_GetSadFace(KytResource* resources);
kyt::win::HBITMAP KytResource_GetMbError(KytResource* resources);
kyt::win::HBITMAP KytResource_GetMbError2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetMbInfo(KytResource* resources);
kyt::win::HBITMAP KytResource_GetMbInfo2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetMbQuestion(KytResource* resources);
kyt::win::HBITMAP KytResource_GetMbQuestion2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetMbWarning(KytResource* resources);
kyt::win::HBITMAP KytResource_GetMbWarning2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetSessionBackground(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnMenu(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnMenu2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnMenuActive(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnMenuActive2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnPin(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnPin2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnPinActive(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnPinActive2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnUnpin(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnUnpin2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnUnpinActive(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnUnpinActive2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnMinimize(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnMinimize2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnMinimizeActive(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnMinimizeActive2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnRestore(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnRestore2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnRestoreActive(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnRestoreActive2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnClose(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnClose2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnCloseActive(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnCloseActive2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnRedo(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnReveal(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnReveal2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnRevealActive(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnRevealActive2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnCancel(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnCancel2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnCancelActive(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnCancelActive2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnFolder(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnFolder2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnFolderActive(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnFolderActive2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnRetry(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnRetry2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnRetryActive(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnRetryActive2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnHudPause(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnHudPause2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnHudPauseSmall(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnHudPauseActive(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnHudPauseActive2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnHudPauseActiveSmall(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnHudPauseHover(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnHudPauseHover2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnHudPauseHoverSmall(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnHudRestart(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnHudRestart2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnHudRestartSmall(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnHudRestartActive(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnHudRestartActive2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnHudRestartActiveSmall(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnHudRestartHover(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnHudRestartHover2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnHudRestartHoverSmall(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnHudStop(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnHudStop2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnHudStopSmall(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnHudStopActive(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnHudStopActive2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnHudStopActiveSmall(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnHudStopHover(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnHudStopHover2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnHudStopHoverSmall(KytResource* resources);
kyt::win::HBITMAP KytResource_GetImgDownload(KytResource* resources);
kyt::win::HBITMAP KytResource_GetImgDownload2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetImgUpload(KytResource* resources);
kyt::win::HBITMAP KytResource_GetImgUpload2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetImgCursor(KytResource* resources);
kyt::win::HBITMAP KytResource_GetImgPausedOverlay(KytResource* resources);
kyt::win::HBITMAP KytResource_GetImgViewingOverlay(KytResource* resources);
kyt::win::HBITMAP KytResource_GetImgStatusLightGreen(KytResource* resources);
kyt::win::HBITMAP KytResource_GetImgStatusLightGreen2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetImgStatusLightYellow(KytResource* resources);
kyt::win::HBITMAP KytResource_GetImgStatusLightYellow2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetImgStatusLightRed(KytResource* resources);
kyt::win::HBITMAP KytResource_GetImgStatusLightRed2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetImgStatusLightGray(KytResource* resources);
kyt::win::HBITMAP KytResource_GetImgStatusLightGray2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnLock(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnLock2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnUnlock(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnUnlock2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnLockActive(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnLockActive2x(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnUnlockActive(KytResource* resources);
kyt::win::HBITMAP KytResource_GetBtnUnlockActive2x(KytResource* resources);
kyt::win::HBRUSH KytResource_GetBannerBrush(KytResource* resources);     // #3D99EB
kyt::win::HBRUSH KytResource_GetSelectedBrush(KytResource* resources);   // #CCE8FF
kyt::win::HPEN KytResource_GetSelectedPen(KytResource* resources);       // solid, width 1, #99D1FF
kyt::win::HBRUSH KytResource_GetUnselectedBrush(KytResource* resources); // #FFFFFF
kyt::win::HPEN KytResource_GetGrayPen(KytResource* resources);           // solid, width 1, #646464

// The member holding the bundle image of that entry name without ".png"
// ("btn_close_active@2x"); null for the logo entries (they fill the banner
// and logo members) and unknown names.
kyt::win::HBITMAP KytResource_GetImageByName(KytResource* resources, const char* name);
