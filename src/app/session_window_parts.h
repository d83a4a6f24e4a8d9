// What the session window's files share among themselves: the window (session_window.cpp), its renderer
// (session_renderer.cpp), its cursors (session_cursor.cpp) and its status bar (session_status_bar.cpp). Not for
// the parts that plug in through the hooks (session_window_internal.h).
#pragma once

#include "app/session_view.h"
#include "app/session_window_internal.h"
#include "platform/ui/gdi.h"
#include "platform/ui/win_types.h"
#include "session/viewer_frame.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace kyt_sw {

// ---- renderer ----
// A top-down 32-bit section in its own memory context; false when it cannot be made.
bool MakeSection(kyt::win::HDC compatible, int32_t width, int32_t height, kyt::win::HDC* dc, kyt::win::HBITMAP* bitmap,
                 kyt::win::HGDIOBJ* old, uint8_t** bits);
void FreeSection(kyt::win::HDC* dc, kyt::win::HBITMAP* bitmap, kyt::win::HGDIOBJ* old, uint8_t** bits);
// The window's lock is held: the frame bitmap at the scaled surface size; the zoom bitmap at the view size (only
// while zoom is not 100), rescaled once from the frame bitmap.
void RemakeFrame(KytSessionWindow* w);
void RemakeZoom(KytSessionWindow* w);
// The frame's lock and the window's lock are held: the whole surface into the frame and zoom bitmaps.
void DrawWholeSurface(KytSessionWindow* w, const KytViewerSurface& s);
// The geometry the receive thread turns an update's rectangle into client coordinates with (published by the UI
// thread).
void PublishGeometry(KytSessionWindow* w);
void ForgetGeometry(KytSessionWindow* w);

// ---- status bar ----
constexpr const char* STATUS_BAR_CLASS = "KytSessionStatusBar";
std::u16string ToWide(const char* text);
const kyt::win::WCHAR* W(const std::u16string& s);
kyt::win::LRESULT StatusBarProc(kyt::win::HWND hwnd, kyt::win::UINT msg, kyt::win::WPARAM wParam,
                                kyt::win::LPARAM lParam);
int32_t StatusBarHeight(KytSessionWindow* w);
void PlaceStatusBar(KytSessionWindow* w);
void SetStatusBarVisible(KytSessionWindow* w, bool visible);

// ---- cursors ----
void ApplyCursor(KytSessionWindow* w);
kyt::win::HCURSOR MakeArrowCursor();
void ApplyRemoteCursor(KytSessionWindow* w, const KytSessionCursorImage& image);

} // namespace kyt_sw
