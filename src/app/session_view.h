// The arithmetic of the session window, free of windows and locks: the view record of one display mode, the
// view size at a zoom, centring, zoom steps and zoom-to-fit, the damaged client rectangle of a graphics update,
// scroll-bar visibility and scroll steps, the aspect-keeping sizing rectangle, the bounds a peer's surface and
// update rectangle must keep, and the remote cursor turned into premultiplied ARGB pixels. Every function here is
// pure; the window (session_window.cpp) applies the results to the native window.
#pragma once

#include "platform/ui/win_types.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct KytMouseCursorDef;

// One record per display mode (windowed, maximized, full screen); all 32-bit.
struct KytSessionView {
    int32_t hShown, vShown;
    int32_t hPos, hMin, hMax;
    int32_t vPos, vMin, vMax;
    int32_t originX, originY;
    int32_t borderLeft, borderTop, borderRight, borderBottom;
    int32_t bordersH, bordersV;
    int32_t savedStyle;
    int32_t x, y, width, height;
    int32_t monitorX, monitorY, maxWidth, maxHeight;
};

// Display modes, the index of their view record.
constexpr int KYT_SESSION_VIEW_WINDOWED = 0;
constexpr int KYT_SESSION_VIEW_MAXIMIZED = 1;
constexpr int KYT_SESSION_VIEW_FULLSCREEN = 2;

// Zoom bounds and step of the zoom commands (auto-zoom ignores them).
constexpr int32_t KYT_SESSION_ZOOM_MIN = 20;
constexpr int32_t KYT_SESSION_ZOOM_MAX = 400;
constexpr int32_t KYT_SESSION_ZOOM_STEP = 20;
// Pixels a damaged rectangle grows on every side (the rescaling filter's reach).
constexpr int32_t KYT_SESSION_DAMAGE_MARGIN = 4;
// Scroll steps: a line and a page.
constexpr int32_t KYT_SESSION_SCROLL_LINE = 5;
constexpr int32_t KYT_SESSION_SCROLL_PAGE = 50;
// The largest remote surface accepted: a side of at most 16384 pixels and at most 2^28 pixels in all (1 GiB of
// BGRX), so a peer cannot make the viewer allocate without bound.
constexpr uint32_t KYT_SESSION_SURFACE_MAX_SIDE = 16384;
constexpr uint64_t KYT_SESSION_SURFACE_MAX_PIXELS = 1ull << 28;

// v x dpi / 96 rounded as MulDiv rounds (the DPI-scaled size of a remote length).
int32_t KytSessionView_Scale(int32_t value, uint32_t dpi);
// (scaled) x zoom / 100, integer arithmetic.
int32_t KytSessionView_ViewSize(int32_t scaled, int32_t zoom);
// Half the spare room when the view is smaller than the client area, else 0.
int32_t KytSessionView_Origin(int32_t client, int32_t view);
// The zoom commands: +20 at most 400, -20 at least 20 (390 -> 400, 30 -> 20).
int32_t KytSessionView_ZoomIn(int32_t zoom);
int32_t KytSessionView_ZoomOut(int32_t zoom);
// min(client width x 100 / max(scaled width, 1), client height x 100 / max(scaled height, 1)), unsigned division.
int32_t KytSessionView_ZoomToFit(int32_t clientWidth, int32_t clientHeight, int32_t scaledWidth, int32_t scaledHeight);

// The client rectangle a graphics update of (x, y, width, height) remote pixels damages: scaled by the DPI scale
// factor and the zoom, shifted by the origin and the scroll position, grown by 4 pixels and clipped to the client
// area. False (rect emptied) when nothing of it is visible.
bool KytSessionView_DamageRect(int32_t x, int32_t y, int32_t width, int32_t height, float scale, int32_t zoom,
                               const KytSessionView& view, int32_t clientWidth, int32_t clientHeight,
                               kyt::win::RECT* rect);

// A scroll message's new position: line -5/+5, page -50/+50, thumb position and track the 16-bit thumb, other codes
// keep it; clamped to [0, max].
int32_t KytSessionView_ScrollPosition(uint16_t code, uint16_t thumb, int32_t position, int32_t maximum);

// Which scroll bars a view needs: shown when auto-zoom is off and the client size plus the other bar's thickness is
// below the view size. Updates shown flags, ranges and positions of the record; answers true when a bar's
// visibility changed (the frame must be recomputed).
bool KytSessionView_UpdateBars(KytSessionView* view, bool autoZoom, int32_t clientWidth, int32_t clientHeight,
                               int32_t viewWidth, int32_t viewHeight, int32_t vScrollWidth, int32_t hScrollHeight);
// Hidden bars and position 0 (entering a display mode).
void KytSessionView_ResetScroll(KytSessionView* view);

// The rectangle of a user resize (WM_SIZING's edge codes 1..8) limited to maxWidth x maxHeight (auto-zoom off) or
// kept at the surface's aspect ratio (auto-zoom on).
constexpr int KYT_WMSZ_LEFT = 1;
constexpr int KYT_WMSZ_RIGHT = 2;
constexpr int KYT_WMSZ_TOP = 3;
constexpr int KYT_WMSZ_TOPLEFT = 4;
constexpr int KYT_WMSZ_TOPRIGHT = 5;
constexpr int KYT_WMSZ_BOTTOM = 6;
constexpr int KYT_WMSZ_BOTTOMLEFT = 7;
constexpr int KYT_WMSZ_BOTTOMRIGHT = 8;
void KytSessionView_Sizing(int edge, kyt::win::RECT* rect, bool autoZoom, const KytSessionView& view,
                           int32_t scaledWidth, int32_t scaledHeight);

// A surface size the window accepts (1..16384 a side, at most 2^28 pixels).
bool KytSessionView_SurfaceSizeValid(uint32_t width, uint32_t height);
// An update rectangle that lies inside the surface and is not empty.
bool KytSessionView_UpdateRectValid(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t surfaceWidth,
                                    uint32_t surfaceHeight);

// A remote cursor as premultiplied BGRA pixels (B, G, R, A in memory) with its hotspot.
struct KytSessionCursorImage {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t hotspotX = 0;
    uint32_t hotspotY = 0;
    std::vector<uint32_t> pixels; // width x height, 0xAARRGGBB
};
// Formats 0 (AND and XOR masks of 1 bit), 1 (32-bit colour with a 1-bit mask) and 2 (BGRA, padded to a square
// first). Screen-inverting pixels become black with a white outline. 1, or -1 for a definition whose blocks are
// shorter than its size needs, an unknown format or a size of 0 or above the cursor limit.
int KytSessionView_BuildCursor(const KytMouseCursorDef* cursor, KytSessionCursorImage* out);
