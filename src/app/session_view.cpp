/*
 * Computes the session window's geometry and cursor pixels without touching a window. A remote
 * length is scaled by DPI and then by the zoom percentage; the result feeds centring, scroll
 * ranges, damage rectangles and sizing, with the view record passed in by the caller as the shared
 * state. Scaling products are formed in 64 bits and saturated back to 32, so large values do not
 * wrap. Cursor building is a separate path that checks the definition, converts one of three
 * formats into a local image and hands it over on success.
 */
#include "app/session_view.h"

#include "codec/cursor.h"
#include "core/mouse.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using kyt::win::RECT;

int64_t Clamp64(int64_t v, int64_t lo, int64_t hi)
{
    return std::min(std::max(v, lo), hi);
}

// Saturates instead of wrapping: 3000000000 becomes 2147483647.
int32_t ToInt32(int64_t v)
{
    return static_cast<int32_t>(Clamp64(v, INT32_MIN, INT32_MAX));
}

// Bytes per row of a 1-bit mask whose rows are padded to 16 bits: width 16 gives 31 / 16 * 2 = 2,
// width 17 gives 32 / 16 * 2 = 4.
size_t MaskStep(uint32_t width)
{
    return (static_cast<size_t>(width) + 15) / 16 * 2;
}

// The leftmost pixel is the highest bit of its byte: x = 10 reads byte 1 of the row and shifts it
// right by 7 - 2 = 5. Nothing is checked here, so the caller must know that the mask holds step *
// height bytes.
bool MaskBit(const uint8_t* mask, size_t step, uint32_t x, uint32_t y)
{
    return (mask[y * step + x / 8] >> (7 - x % 8)) & 1;
}

// Pixels that invert the screen cannot be shown by an ARGB cursor: they become black with a white outline, so they
// stay visible on dark and light backgrounds alike.
void OutlineInverted(KytSessionCursorImage* out, const std::vector<uint8_t>& inverted)
{
    const uint32_t w = out->width;
    const uint32_t h = out->height;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            if (!inverted[y * w + x])
                continue;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    // Signed 64-bit, so the neighbour left of x = 0 is -1 and gets skipped rather
                    // than wrapping to a huge index.
                    const int64_t nx = static_cast<int64_t>(x) + dx;
                    const int64_t ny = static_cast<int64_t>(y) + dy;
                    if (nx < 0 || ny < 0 || nx >= w || ny >= h)
                        continue;
                    uint32_t& p = out->pixels[static_cast<size_t>(ny) * w + static_cast<size_t>(nx)];
                    // Only fully transparent neighbours turn white. Inverted pixels are opaque
                    // black before this pass and so stay black, and the loop is driven by the
                    // inverted table, so an added white pixel does not grow an outline of its own.
                    if ((p >> 24) == 0)
                        p = 0xFFFFFFFFu;
                }
            }
        }
    }
}

// Answers 1, or -1 when either conversion fails; out is written only after both have succeeded, so
// a failed call leaves its size and pixels alone.
int FromAlphaImage(const uint8_t* image, uint32_t width, uint32_t height, KytSessionCursorImage* out)
{
    // Colour and mask as a 32-bit cursor carries them, then the pixels that shows (premultiplied).
    uint8_t* color = nullptr;
    uint8_t* mask = nullptr;
    uint32_t colorLength = 0;
    uint32_t maskLength = 0;
    if (KytMouse_MakeCursorFromAlpha(image, width, height, false, &color, &colorLength, &mask, &maskLength) < 1)
        return -1;
    uint8_t* pixels = nullptr;
    const int rc = KytMouse_MakeAlphaFromCursor(&pixels, width, height, true, color, colorLength, mask, maskLength, 32);
    std::free(color);
    std::free(mask);
    if (rc < 1)
        return -1;
    out->width = width;
    out->height = height;
    out->pixels.resize(static_cast<size_t>(width) * height);
    std::memcpy(out->pixels.data(), pixels, out->pixels.size() * 4);
    std::free(pixels);
    return 1;
}

} // namespace

int32_t KytSessionView_Scale(int32_t value, uint32_t dpi)
{
    // MulDiv(value, dpi, 96): rounded half away from zero.
    const int64_t p = static_cast<int64_t>(value) * static_cast<int64_t>(dpi);
    // Integer division drops the fraction toward zero, so the negative branch mirrors the positive
    // one: 3 at 144 dpi gives 432, (432 + 48) / 96 = 5, and -3 gives -5.
    const int64_t q = p >= 0 ? (p + 48) / 96 : -((-p + 48) / 96);
    return ToInt32(q);
}

int32_t KytSessionView_ViewSize(int32_t scaled, int32_t zoom)
{
    // Truncates after a 64-bit product: 1001 at 50 percent is 50050 / 100 = 500.
    return ToInt32(static_cast<int64_t>(scaled) * zoom / 100);
}

int32_t KytSessionView_Origin(int32_t client, int32_t view)
{
    // An odd remainder leaves the extra pixel on the far side: client 805 and view 800 give origin
    // 2.
    const int32_t spare = client - view;
    return spare > 0 ? spare / 2 : 0;
}

int32_t KytSessionView_ZoomIn(int32_t zoom)
{
    return std::min<int32_t>(zoom + KYT_SESSION_ZOOM_STEP, KYT_SESSION_ZOOM_MAX);
}

int32_t KytSessionView_ZoomOut(int32_t zoom)
{
    // A zoom already under the minimum is brought up to it: 10 gives max(-10, 20) = 20.
    return std::max<int32_t>(zoom - KYT_SESSION_ZOOM_STEP, KYT_SESSION_ZOOM_MIN);
}

// The tighter side decides: a client of 800 x 600 and a scaled surface of 1600 x 1000 give 50 and
// 60, so 50 is returned. An empty client area gives 0, which the caller has to raise before using
// it as a zoom.
int32_t KytSessionView_ZoomToFit(int32_t clientWidth, int32_t clientHeight, int32_t scaledWidth, int32_t scaledHeight)
{
    const auto cw = static_cast<uint32_t>(std::max(clientWidth, 0));
    const auto ch = static_cast<uint32_t>(std::max(clientHeight, 0));
    const auto sw = static_cast<uint32_t>(std::max(scaledWidth, 1));
    const auto sh = static_cast<uint32_t>(std::max(scaledHeight, 1));
    const uint64_t zx = static_cast<uint64_t>(cw) * 100 / sw;
    const uint64_t zy = static_cast<uint64_t>(ch) * 100 / sh;
    return static_cast<int32_t>(std::min<uint64_t>(std::min(zx, zy), INT32_MAX));
}

bool KytSessionView_DamageRect(int32_t x, int32_t y, int32_t width, int32_t height, float scale, int32_t zoom,
                               const KytSessionView& view, int32_t clientWidth, int32_t clientHeight, RECT* rect)
{
    // Each step truncates by itself: x = 101 at scale 1.5 is 151, and at zoom 50 it is 75. Width
    // 10 becomes 15 and then 7, so without origin and scroll the rectangle spans 75 to 82 before
    // the margin is added.
    const auto scaled = [scale](int32_t v) { return static_cast<int64_t>(static_cast<double>(v) * scale); };
    const int64_t left = view.originX + scaled(x) * zoom / 100 - view.hPos;
    const int64_t top = view.originY + scaled(y) * zoom / 100 - view.vPos;
    const int64_t right = left + scaled(width) * zoom / 100;
    const int64_t bottom = top + scaled(height) * zoom / 100;
    const int64_t m = KYT_SESSION_DAMAGE_MARGIN;
    // The margin is added before clipping, so an update that ends two pixels left of the client
    // area still repaints columns 0 and 1.
    const int64_t l = std::max<int64_t>(left - m, 0);
    const int64_t t = std::max<int64_t>(top - m, 0);
    const int64_t r = std::min<int64_t>(right + m, clientWidth);
    const int64_t b = std::min<int64_t>(bottom + m, clientHeight);
    if (l >= r || t >= b) {
        *rect = RECT{};
        return false;
    }
    *rect = RECT{ToInt32(l), ToInt32(t), ToInt32(r), ToInt32(b)};
    return true;
}

int32_t KytSessionView_ScrollPosition(uint16_t code, uint16_t thumb, int32_t position, int32_t maximum)
{
    int64_t pos = position;
    switch (code) {
    case 0: // SB_LINEUP / SB_LINELEFT
        pos -= KYT_SESSION_SCROLL_LINE;
        break;
    case 1: // SB_LINEDOWN / SB_LINERIGHT
        pos += KYT_SESSION_SCROLL_LINE;
        break;
    case 2: // SB_PAGEUP
        pos -= KYT_SESSION_SCROLL_PAGE;
        break;
    case 3: // SB_PAGEDOWN
        pos += KYT_SESSION_SCROLL_PAGE;
        break;
    case 4: // SB_THUMBPOSITION
    case 5: // SB_THUMBTRACK
        pos = thumb;
        break;
    default:
        break;
    }
    // The clamp also covers codes that keep the position, so a stale position past the range is
    // pulled in. A line up from 3 gives -2 and ends at 0; a negative maximum counts as 0.
    return ToInt32(Clamp64(pos, 0, std::max(maximum, 0)));
}

// Clears the scroll fields only. The saved style, position and size in the same record must
// survive, because leaving full screen restores the window from them after this call.
void KytSessionView_ResetScroll(KytSessionView* view)
{
    view->hShown = view->vShown = 0;
    view->hPos = view->hMin = view->hMax = 0;
    view->vPos = view->vMin = view->vMax = 0;
}

bool KytSessionView_UpdateBars(KytSessionView* view, bool autoZoom, int32_t clientWidth, int32_t clientHeight,
                               int32_t viewWidth, int32_t viewHeight, int32_t vScrollWidth, int32_t hScrollHeight)
{
    const int32_t hShow = !autoZoom && static_cast<int64_t>(clientWidth) + vScrollWidth < viewWidth ? 1 : 0;
    const int32_t vShow = !autoZoom && static_cast<int64_t>(clientHeight) + hScrollHeight < viewHeight ? 1 : 0;
    // Compared before the flags are overwritten; afterwards the old visibility is lost and the
    // caller could not tell that the frame needs recomputing.
    const bool changed = hShow != view->hShown || vShow != view->vShown;
    view->hShown = hShow;
    view->vShown = vShow;
    if (hShow) {
        // The range is the hidden part of the view: view 1000 in a client of 800 gives a maximum
        // of 200, so a position of 250 drops to 200.
        view->hMax = viewWidth - clientWidth;
        view->hPos = std::min(view->hPos, view->hMax);
    } else {
        view->hPos = 0;
        view->hMax = 0;
    }
    if (vShow) {
        view->vMax = viewHeight - clientHeight;
        view->vPos = std::min(view->vPos, view->vMax);
    } else {
        view->vPos = 0;
        view->vMax = 0;
    }
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp
    // requires.
    view->hPos = std::clamp(view->hPos, view->hMin, std::max(view->hMin, view->hMax));
    view->vPos = std::clamp(view->vPos, view->vMin, std::max(view->vMin, view->vMax));
    return changed;
}

void KytSessionView_Sizing(int edge, RECT* rect, bool autoZoom, const KytSessionView& view, int32_t scaledWidth,
                           int32_t scaledHeight)
{
    const bool sideOrBottomRight = edge == KYT_WMSZ_LEFT || edge == KYT_WMSZ_RIGHT || edge == KYT_WMSZ_BOTTOMRIGHT;
    const bool topBottomOrTopRight = edge == KYT_WMSZ_TOP || edge == KYT_WMSZ_BOTTOM || edge == KYT_WMSZ_TOPRIGHT;
    const bool leftCorners = edge == KYT_WMSZ_TOPLEFT || edge == KYT_WMSZ_BOTTOMLEFT;
    if (!autoZoom) {
        const int32_t width = std::min(rect->right - rect->left, view.maxWidth);
        const int32_t height = std::min(rect->bottom - rect->top, view.maxHeight);
        // One side is written per edge group: side drags and the bottom-right corner adjust the
        // bottom, the top, bottom and top-right edges adjust the right, and the other left corners
        // adjust the left. The side under the pointer is therefore kept, except at corners, where
        // one of the two dragged sides follows the other.
        if (sideOrBottomRight)
            rect->bottom = rect->top + height;
        else if (topBottomOrTopRight)
            rect->right = rect->left + width;
        else if (leftCorners)
            rect->left = rect->right - width;
        return;
    }
    // The ratio applies to the client part, so borders are taken off first and added back. With a
    // surface of 1600 x 800 (ratio 2), horizontal borders of 16 and vertical ones of 60, a side
    // drag to width 816 gives 800 / 2 + 60 = 460 as height.
    const float r = static_cast<float>(std::max(scaledWidth, 1)) / static_cast<float>(std::max(scaledHeight, 1));
    const int32_t width = rect->right - rect->left;
    const int32_t height = rect->bottom - rect->top;
    if (sideOrBottomRight)
        rect->bottom = rect->top + view.bordersV + static_cast<int32_t>(static_cast<float>(width - view.bordersH) / r);
    else if (topBottomOrTopRight)
        rect->right = rect->left + view.bordersH + static_cast<int32_t>(static_cast<float>(height - view.bordersV) * r);
    else if (leftCorners)
        rect->left = rect->right - static_cast<int32_t>(static_cast<float>(height - view.bordersV) * r) - view.bordersH;
}

bool KytSessionView_SurfaceSizeValid(uint32_t width, uint32_t height)
{
    // Both limits are inclusive: 16384 x 16384 is exactly 2^28 pixels and passes.
    return width >= 1 && height >= 1 && width <= KYT_SESSION_SURFACE_MAX_SIDE &&
           height <= KYT_SESSION_SURFACE_MAX_SIDE &&
           static_cast<uint64_t>(width) * height <= KYT_SESSION_SURFACE_MAX_PIXELS;
}

bool KytSessionView_UpdateRectValid(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t surfaceWidth,
                                    uint32_t surfaceHeight)
{
    // The sums are 64-bit, so a huge x plus width cannot wrap to a negative number and pass.
    // Touching the edge is allowed: x = 1900 with width 20 fits a surface of 1920, width 21 does
    // not.
    return x >= 0 && y >= 0 && width > 0 && height > 0 &&
           static_cast<int64_t>(x) + width <= static_cast<int64_t>(surfaceWidth) &&
           static_cast<int64_t>(y) + height <= static_cast<int64_t>(surfaceHeight);
}

int KytSessionView_BuildCursor(const KytMouseCursorDef* cursor, KytSessionCursorImage* out)
{
    if (!cursor || !out)
        return -1;
    const uint32_t w = cursor->width;
    const uint32_t h = cursor->height;
    if (w == 0 || h == 0 || w > KYT_MOUSE_MAX_CURSOR_DIMENSION || h > KYT_MOUSE_MAX_CURSOR_DIMENSION)
        return -1;
    // Built in a local image and moved to out at the very end, so each failing return leaves the
    // caller's image as it was.
    KytSessionCursorImage image;
    image.hotspotX = cursor->hotspotX;
    image.hotspotY = cursor->hotspotY;
    switch (cursor->format) {
    case KYT_MOUSE_CURSOR_MONOCHROME: {
        // AND mask and XOR mask: (0, x) shows black or white, (1, 0) is transparent, (1, 1) inverts.
        const size_t step = MaskStep(w);
        if (!cursor->mask || !cursor->color || cursor->maskLength < step * h || cursor->colorLength < step * h)
            return -1;
        image.width = w;
        image.height = h;
        image.pixels.assign(static_cast<size_t>(w) * h, 0);
        std::vector<uint8_t> inverted(static_cast<size_t>(w) * h, 0);
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                const bool andBit = MaskBit(cursor->mask, step, x, y);
                const bool xorBit = MaskBit(cursor->color, step, x, y);
                uint32_t& p = image.pixels[static_cast<size_t>(y) * w + x];
                if (!andBit)
                    p = xorBit ? 0xFFFFFFFFu : 0xFF000000u;
                else if (xorBit) {
                    // Made opaque black now and noted in the table; the outline pass needs the
                    // finished picture to know which neighbours are still transparent.
                    p = 0xFF000000u;
                    inverted[static_cast<size_t>(y) * w + x] = 1;
                }
            }
        }
        OutlineInverted(&image, inverted);
        break;
    }
    case KYT_MOUSE_CURSOR_COLOR: {
        uint8_t* pixels = nullptr;
        if (KytMouse_MakeAlphaFromCursor(&pixels, w, h, true, cursor->color, cursor->colorLength, cursor->mask,
                                         cursor->maskLength, 32) < 1)
            return -1;
        image.width = w;
        image.height = h;
        image.pixels.resize(static_cast<size_t>(w) * h);
        std::memcpy(image.pixels.data(), pixels, image.pixels.size() * 4);
        std::free(pixels);
        break;
    }
    case KYT_MOUSE_CURSOR_IMAGE: {
        if (!cursor->image || cursor->imageLength < static_cast<size_t>(w) * h * 4)
            return -1;
        // Padded to a square on a copy of the definition (the session frees its own blocks).
        KytMouseCursorDef copy{};
        copy.format = KYT_MOUSE_CURSOR_IMAGE;
        copy.width = cursor->width;
        copy.height = cursor->height;
        copy.imageLength = static_cast<uint32_t>(static_cast<size_t>(w) * h * 4);
        copy.image = static_cast<uint8_t*>(std::malloc(copy.imageLength));
        if (!copy.image)
            return -1;
        std::memcpy(copy.image, cursor->image, copy.imageLength);
        // The squared copy may be larger than the definition, so its own width and height are
        // passed on, not w and h.
        const int rc =
            KytMouse_MakeSquareCursor(&copy) < 1 ? -1 : FromAlphaImage(copy.image, copy.width, copy.height, &image);
        // Released on both outcomes, together with the pixel block allocated above.
        KytProto_FreeMouseCursorDef(&copy);
        if (rc < 1)
            return -1;
        break;
    }
    default:
        return -1;
    }
    // Limits the hotspot to the final image: 40 on a cursor 32 wide becomes 31.
    image.hotspotX = std::min<uint32_t>(image.hotspotX, image.width - 1);
    image.hotspotY = std::min<uint32_t>(image.hotspotY, image.height - 1);
    *out = std::move(image);
    return 1;
}
