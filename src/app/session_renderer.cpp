#include "app/session_window.h"

#include "app/session_window_internal.h"
#include "app/session_window_parts.h"
#include "codec/image.h"
#include "session/sharing.h"
#include "session/viewer_frame.h"
#include "utils/log.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

// The session window's renderer: the frame bitmap (the surface at the window's DPI) and the zoom bitmap drawn change
// by change from the viewer frame, the damage of each change, and the paint.
using namespace kyt::win;

namespace {
constexpr const char* TAG = "KytSessionWindow";
} // namespace

namespace kyt_sw {

bool MakeSection(HDC compatible, int32_t width, int32_t height, HDC* dc, HBITMAP* bitmap, HGDIOBJ* old, uint8_t** bits)
{
    *dc = nullptr;
    *bitmap = nullptr;
    *old = nullptr;
    *bits = nullptr;
    if (width <= 0 || height <= 0)
        return false;
    BITMAPINFO info;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    void* p = nullptr;
    HBITMAP b = CreateDIBSection(compatible, &info, DIB_RGB_COLORS, &p, nullptr, 0);
    if (!b)
        return false;
    HDC d = CreateCompatibleDC(compatible);
    if (!d) {
        DeleteObject(b);
        return false;
    }
    *old = SelectObject(d, b);
    *dc = d;
    *bitmap = b;
    *bits = static_cast<uint8_t*>(p);
    return true;
}

void FreeSection(HDC* dc, HBITMAP* bitmap, HGDIOBJ* old, uint8_t** bits)
{
    if (*dc) {
        SelectObject(*dc, *old);
        DeleteDC(*dc);
    }
    if (*bitmap)
        DeleteObject(*bitmap);
    *dc = nullptr;
    *bitmap = nullptr;
    *old = nullptr;
    *bits = nullptr;
}

// The lock is held. The frame bitmap at the scaled surface size.
void RemakeFrame(KytSessionWindow* w)
{
    FreeSection(&w->frameDC, &w->frameBitmap, &w->frameOld, &w->frameBits);
    w->frameWidth = KytSessionWindow_ScaledWidth(w);
    w->frameHeight = KytSessionWindow_ScaledHeight(w);
    w->frameStride = 0;
    w->frameSize = 0;
    if (!MakeSection(w->hdc, w->frameWidth, w->frameHeight, &w->frameDC, &w->frameBitmap, &w->frameOld,
                     &w->frameBits)) {
        if (w->surfaceWidth)
            KYT_LOG_W(TAG, "KytSessionWindow_SetSurfaceSize: no frame bitmap of %dx%d", w->frameWidth, w->frameHeight);
        w->frameWidth = w->frameHeight = 0;
        return;
    }
    w->frameStride = static_cast<uint32_t>(w->frameWidth) * 4;
    w->frameSize = static_cast<size_t>(w->frameStride) * static_cast<size_t>(w->frameHeight);
}

// The lock is held. The zoom bitmap at the view size, only while zoom is not 100.
void RemakeZoom(KytSessionWindow* w)
{
    FreeSection(&w->zoomDC, &w->zoomBitmap, &w->zoomOld, &w->zoomBits);
    w->zoomStride = 0;
    w->zoomSize = 0;
    if (w->zoom == 100)
        return;
    w->zoomWidth = w->zoomHeight = 0;
    if (!MakeSection(w->hdc, w->viewWidth, w->viewHeight, &w->zoomDC, &w->zoomBitmap, &w->zoomOld, &w->zoomBits))
        return;
    w->zoomWidth = w->viewWidth;
    w->zoomHeight = w->viewHeight;
    w->zoomStride = static_cast<uint32_t>(w->viewWidth) * 4;
    w->zoomSize = static_cast<size_t>(w->zoomStride) * static_cast<size_t>(w->viewHeight);
    // Once for the new zoom; later changes rescale only what they change.
    if (w->frameBits)
        Xpp_Scale_8u_C4R(w->frameBits, static_cast<int32_t>(w->frameStride), w->frameWidth, w->frameHeight,
                         w->zoomBits, static_cast<int32_t>(w->zoomStride), w->zoomWidth, w->zoomHeight, 2);
}

// The frame's lock and the window's lock are held: the surface's rectangle drawn into the frame bitmap (copied at
// 96 DPI, rescaled for another DPI). Answers the frame bitmap's rectangle that changed (empty when nothing was drawn).
KytViewerRect DrawIntoFrame(KytSessionWindow* w, const KytViewerSurface& s, const KytViewerRect& r)
{
    if (!s.pixels || !w->frameBits || s.width != w->surfaceWidth || s.height != w->surfaceHeight || r.width <= 0 ||
        r.height <= 0)
        return {};
    if (w->frameWidth == static_cast<int32_t>(s.width) && w->frameHeight == static_cast<int32_t>(s.height)) {
        const size_t bytes = static_cast<size_t>(r.width) * 4;
        for (int32_t row = r.y; row < r.y + r.height; ++row)
            std::memcpy(w->frameBits + static_cast<size_t>(row) * w->frameStride + static_cast<size_t>(r.x) * 4,
                        s.pixels + static_cast<size_t>(row) * s.stride + static_cast<size_t>(r.x) * 4, bytes);
        return r;
    }
    const KytViewerRect d = KytViewerFrame_ScaledRect(r, static_cast<int32_t>(s.width), static_cast<int32_t>(s.height),
                                                      w->frameWidth, w->frameHeight);
    if (d.width <= 0 ||
        Xpp_ScaleClip_8u_C4R(s.pixels, static_cast<int32_t>(s.stride), static_cast<int32_t>(s.width),
                             static_cast<int32_t>(s.height), w->frameBits, static_cast<int32_t>(w->frameStride),
                             w->frameWidth, w->frameHeight, d.x, d.y, d.width, d.height, 2) < 0)
        return {};
    return d;
}

// The window's lock is held: the frame bitmap's changed rectangle rescaled into the zoom bitmap.
void DrawIntoZoom(KytSessionWindow* w, const KytViewerRect& r)
{
    if (w->zoom == 100 || !w->zoomBits || !w->frameBits || r.width <= 0)
        return;
    const KytViewerRect d = KytViewerFrame_ScaledRect(r, w->frameWidth, w->frameHeight, w->zoomWidth, w->zoomHeight);
    if (d.width > 0)
        Xpp_ScaleClip_8u_C4R(w->frameBits, static_cast<int32_t>(w->frameStride), w->frameWidth, w->frameHeight,
                             w->zoomBits, static_cast<int32_t>(w->zoomStride), w->zoomWidth, w->zoomHeight, d.x, d.y,
                             d.width, d.height, 2);
}

// The frame's lock and the window's lock are held: the whole surface into the frame bitmap and on into the zoom
// bitmap (a new size or DPI).
void DrawWholeSurface(KytSessionWindow* w, const KytViewerSurface& s)
{
    if (!s.pixels)
        return;
    const KytViewerRect all{0, 0, static_cast<int32_t>(s.width), static_cast<int32_t>(s.height)};
    if (w->frameWidth == static_cast<int32_t>(s.width) && w->frameHeight == static_cast<int32_t>(s.height))
        DrawIntoFrame(w, s, all);
    else if (w->frameBits && s.width == w->surfaceWidth && s.height == w->surfaceHeight)
        Xpp_Scale_8u_C4R(s.pixels, static_cast<int32_t>(s.stride), static_cast<int32_t>(s.width),
                         static_cast<int32_t>(s.height), w->frameBits, static_cast<int32_t>(w->frameStride),
                         w->frameWidth, w->frameHeight, 2);
    DrawIntoZoom(w, KytViewerRect{0, 0, w->frameWidth, w->frameHeight});
}

// What the receive thread needs to turn an update into client coordinates, published by the UI thread.
struct Geometry {
    KytSessionView view{};
    int32_t clientWidth = 0;
    int32_t clientHeight = 0;
};

std::mutex g_geometryLock; // one lock for the published geometry of every window (held for a copy only)

struct GeometrySlot {
    KytSessionWindow* window;
    Geometry geometry;
};
std::vector<GeometrySlot> g_geometry;

void PublishGeometry(KytSessionWindow* w)
{
    std::lock_guard guard(g_geometryLock);
    for (auto& slot : g_geometry) {
        if (slot.window == w) {
            slot.geometry.view = *w->current;
            slot.geometry.clientWidth = w->clientWidth;
            slot.geometry.clientHeight = w->clientHeight;
            return;
        }
    }
    g_geometry.push_back(GeometrySlot{w, Geometry{*w->current, w->clientWidth, w->clientHeight}});
}

bool ReadGeometry(KytSessionWindow* w, Geometry* out)
{
    std::lock_guard guard(g_geometryLock);
    for (auto& slot : g_geometry) {
        if (slot.window == w) {
            *out = slot.geometry;
            return true;
        }
    }
    return false;
}

void ForgetGeometry(KytSessionWindow* w)
{
    std::lock_guard guard(g_geometryLock);
    g_geometry.erase(
        std::remove_if(g_geometry.begin(), g_geometry.end(), [w](const GeometrySlot& s) { return s.window == w; }),
        g_geometry.end());
}

} // namespace kyt_sw

using namespace kyt_sw;

int KytSessionWindow_OnGraphicsUpdate(KytSessionWindow* w, const KytProtoUpdateMsg* update)
{
    if (!w || !update)
        return 1;
    // The frame checks the peer's rectangle against the surface before the codec sees it; its listener draws.
    if (KytViewerFrame_Decode(w->frame, update, nullptr) == KYT_VIEWER_FRAME_REFUSED)
        ++w->updatesRefused;
    return 1;
}

void KytSessionWindow_DrawChange(KytSessionWindow* w, const KytViewerSurface* surface, const KytViewerRect* changed)
{
    if (!w || !surface || !changed)
        return;
    float scale;
    int32_t zoom;
    {
        std::lock_guard guard(w->lock);
        if (!w->frameBits)
            return;
        DrawIntoZoom(w, DrawIntoFrame(w, *surface, *changed));
        ++w->updatesDecoded;
        scale = w->scale;
        zoom = w->zoom;
    }
    Geometry g;
    if (!ReadGeometry(w, &g))
        return;
    RECT rc;
    if (!KytSessionView_DamageRect(changed->x, changed->y, changed->width, changed->height, scale, zoom, g.view,
                                   g.clientWidth, g.clientHeight, &rc))
        return;
    bool post = false;
    {
        std::lock_guard guard(w->damage.lock);
        w->damage.rects.push_back(rc);
        if (!w->damage.posted) {
            w->damage.posted = true;
            post = true;
        }
    }
    if (post && (!w->hwnd || !PostMessageW(w->hwnd, KYT_SESSION_MSG_DAMAGE, 0, 0))) {
        std::lock_guard guard(w->damage.lock);
        w->damage.posted = false;
    }
}

void KytSessionWindow_FlushDamage(KytSessionWindow* w)
{
    std::vector<RECT> rects;
    {
        std::lock_guard guard(w->damage.lock);
        rects.swap(w->damage.rects);
        w->damage.posted = false;
    }
    if (!w->hwnd)
        return;
    for (const RECT& rc : rects)
        InvalidateRect(w->hwnd, &rc, FALSE);
}

void KytSessionWindow_Paint(KytSessionWindow* w, HDC hdc, const RECT* area)
{
    if (!w || !hdc || !area)
        return;
    const KytSessionView* v = w->current;
    const RECT view{v->originX, v->originY, v->originX + w->viewWidth, v->originY + w->viewHeight};
    // The background outside the view: up to four bands of the paint rectangle.
    const RECT bands[4] = {
        {area->left, area->top, area->right, std::min(area->bottom, view.top)},
        {area->left, std::max(area->top, view.bottom), area->right, area->bottom},
        {area->left, std::max(area->top, view.top), std::min(area->right, view.left),
         std::min(area->bottom, view.bottom)},
        {std::max(area->left, view.right), std::max(area->top, view.top), area->right,
         std::min(area->bottom, view.bottom)},
    };
    for (const RECT& b : bands) {
        if (b.left < b.right && b.top < b.bottom)
            FillRect(hdc, &b, w->backgroundBrush ? w->backgroundBrush : GetSysColorBrush(COLOR_APPWORKSPACE));
    }
    const RECT inside{std::max(area->left, view.left), std::max(area->top, view.top), std::min(area->right, view.right),
                      std::min(area->bottom, view.bottom)};
    if (inside.left < inside.right && inside.top < inside.bottom) {
        std::lock_guard guard(w->lock);
        const int sx = inside.left + v->hPos - v->originX;
        const int sy = inside.top + v->vPos - v->originY;
        if (w->zoom == 100 && w->frameDC) {
            BitBlt(hdc, inside.left, inside.top, inside.right - inside.left, inside.bottom - inside.top, w->frameDC, sx,
                   sy, SRCCOPY);
        } else if (w->zoom != 100 && w->zoomDC && w->frameBits) {
            BitBlt(hdc, inside.left, inside.top, inside.right - inside.left, inside.bottom - inside.top, w->zoomDC, sx,
                   sy, SRCCOPY);
        } else {
            // No image (yet): the background, so that every pixel asked for is painted.
            FillRect(hdc, &inside, w->backgroundBrush ? w->backgroundBrush : GetSysColorBrush(COLOR_APPWORKSPACE));
        }
    }
    // The pause or view-only overlay, centred on the view and clipped to it.
    HBITMAP overlay = nullptr;
    if (w->sharing && KytSharing_IsPaused(w->sharing))
        overlay = w->pausedOverlay;
    else if (w->sharing && !KytSharing_IsAllowed(w->sharing))
        overlay = w->viewingOverlay;
    BITMAP bm;
    if (overlay && GetObjectW(overlay, sizeof(bm), &bm)) {
        HDC dc = CreateCompatibleDC(hdc);
        HGDIOBJ old = SelectObject(dc, overlay);
        const int left = v->originX + (w->viewWidth - bm.bmWidth) / 2 - v->hPos;
        const int top = v->originY + (w->viewHeight - bm.bmHeight) / 2 - v->vPos;
        const int l = std::max(left, static_cast<int>(view.left));
        const int t = std::max(top, static_cast<int>(view.top));
        const int r = std::min(left + bm.bmWidth, static_cast<int>(view.right));
        const int b = std::min(top + bm.bmHeight, static_cast<int>(view.bottom));
        if (l < r && t < b) {
            BLENDFUNCTION blend;
            blend.AlphaFormat = AC_SRC_ALPHA;
            AlphaBlend(hdc, l, t, r - l, b - t, dc, l - left, t - top, r - l, b - t, blend);
        }
        SelectObject(dc, old);
        DeleteDC(dc);
    }
}
