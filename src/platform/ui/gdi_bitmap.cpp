// Bitmaps, DIB sections and icons in the seam: creating them, copying between device contexts (BitBlt,
// StretchBlt, AlphaBlend), copying and loading images, and making, describing, drawing and destroying icons.

#include "platform/ui/gdi_state.h"
#include "platform/ui/seam_internal.h"

#include "utils/log.h"

#include <QImageReader>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace kyt::win {
namespace detail {

// Refuses a null image. Otherwise the new icon gets premultiplied 32-bit pixels, the layout that
// GetIconInfo reads as whole words and that DrawIconEx hands on to AlphaBlend.
HICON MakeIcon(const QImage& image, bool isIcon, DWORD hotX, DWORD hotY)
{
    if (image.isNull())
        return nullptr;
    GdiPtr o = NewObject(GdiKind::Icon);
    o->image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    o->isIcon = isIcon;
    o->hotX = hotX;
    o->hotY = hotY;
    return reinterpret_cast<HICON>(InsertObject(std::move(o)));
}

} // namespace detail

using namespace detail;

// ---- Bitmaps ----

HBITMAP CreateCompatibleBitmap(HDC hdc, int width, int height)
{
    // The context only has to exist: its own format is not consulted, and the result is 32-bit in
    // every case. Each side may be 1 to 32768 pixels.
    if (!LookupDc(hdc) || width <= 0 || height <= 0 || width > 32768 || height > 32768)
        return nullptr;
    GdiPtr o = NewObject(GdiKind::Bitmap);
    o->image = QImage(width, height, QImage::Format_ARGB32_Premultiplied);
    // QImage reports a failed allocation by being null, so this has to be tested before the pixels
    // are touched.
    if (o->image.isNull())
        return nullptr;
    // A new QImage has undefined contents; zero makes every pixel transparent black.
    o->image.fill(0);
    return InsertObject(std::move(o));
}

HBITMAP CreateDIBSection(HDC, const BITMAPINFO* info, UINT usage, void** bits, void* section, DWORD)
{
    // Cleared before any check, so that a caller who ignores a failed return finds null here and
    // not an old pointer.
    if (bits)
        *bits = nullptr;
    if (!info || usage != DIB_RGB_COLORS || section)
        return nullptr;
    const BITMAPINFOHEADER& h = info->bmiHeader;
    // A negative biHeight means that the first row in memory is the top one, as in QImage. A
    // biHeight of -200 passes and gives an image of 200 rows.
    if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biBitCount != 32 || h.biCompression != BI_RGB || h.biWidth <= 0 ||
        h.biWidth > 32768 || h.biHeight >= 0 || h.biHeight < -32768) {
        KYT_LOG_W(TAG, "CreateDIBSection: only top-down 32-bit sections (width %d, height %d, %u bits)", h.biWidth,
                  h.biHeight, h.biBitCount);
        return nullptr;
    }
    GdiPtr o = NewObject(GdiKind::Bitmap);
    o->image = QImage(h.biWidth, -h.biHeight, QImage::Format_ARGB32_Premultiplied);
    if (o->image.isNull())
        return nullptr;
    o->image.fill(0);
    o->dib = true;
    // The caller writes straight into the memory of this QImage, so the pointer lasts only as long
    // as the object keeps that buffer. A shallow copy of the image held elsewhere would make the
    // next scanLine() detach it and leave the caller with the old buffer.
    if (bits)
        *bits = o->image.bits();
    return InsertObject(std::move(o));
}

namespace {

// The pointer leads into the selected bitmap object, so the caller must hold on to its DcPtr and
// must not select another bitmap while using it. A context that still has the stock bitmap counts
// as having no source.
const QImage* SourceImage(const DcRecord& src)
{
    if (src.kind != DcKind::Memory || !src.bitmapObj || src.bitmapObj->stock)
        return nullptr;
    return &src.bitmapObj->image;
}

// Subtracts the size from the image instead of adding it to the position, which cannot overflow
// once w and h are known not to be negative. In an image 100 wide, a part 30 wide may start at x 0
// to 70.
bool InsideImage(const QImage& img, int x, int y, int w, int h)
{
    return x >= 0 && y >= 0 && w >= 0 && h >= 0 && x <= img.width() - w && y <= img.height() - h;
}

} // namespace

BOOL StretchBlt(HDC dest, int x, int y, int width, int height, HDC src, int sx, int sy, int sw, int sh, DWORD rop)
{
    DcPtr d = LookupDc(dest);
    DcPtr s = LookupDc(src);
    // Negative sizes fail here, so there is no mirrored copying, and SRCCOPY is the one raster
    // operation accepted.
    if (!d || !s || rop != SRCCOPY || width < 0 || height < 0 || sw < 0 || sh < 0)
        return FALSE;
    const QImage* from = SourceImage(*s);
    // A measuring context has no pixels to give: the call reports success and leaves the target as
    // it was.
    if (!from)
        return s->kind == DcKind::Measure ? TRUE : FALSE;
    // Only the part inside the source is copied.
    QRect srcRect = QRect(sx, sy, sw, sh).intersected(from->rect());
    // Nothing to copy counts as success, also when source and target are the same context, since
    // that test comes later.
    if (srcRect.isEmpty() || width == 0 || height == 0)
        return TRUE;
    if (d == s)
        return FALSE;
    // SelectObject keeps a non-stock bitmap out of a second context, so the two images here are
    // different ones and the memcpy below never sees overlapping rows.
    if (d->kind == DcKind::Memory && sw == width && sh == height && d->bitmapObj && !d->bitmapObj->stock) {
        // Memory to memory at the same size: the four bytes of each pixel, as they are.
        QImage& to = d->bitmapObj->image;
        // What was cut off the source moves the target by the same amount. With x 10, sx -5 and
        // width 20, the source part starts at 0 and is 15 wide, so the target covers columns 15 to
        // 29.
        const QRect dstRect = QRect(x + (srcRect.x() - sx), y + (srcRect.y() - sy), srcRect.width(), srcRect.height())
                                  .intersected(to.rect());
        for (int row = 0; row < dstRect.height(); ++row) {
            // Goes back from the clipped target to the source, so that clipping on the target side
            // skips source pixels too. With x -3 and sx 0 the target starts at column 0 and the
            // source at column 3.
            const int srcY = dstRect.y() - y + sy + row;
            const int srcX = dstRect.x() - x + sx;
            std::memcpy(to.scanLine(dstRect.y() + row) + dstRect.x() * 4, from->constScanLine(srcY) + srcX * 4,
                        static_cast<size_t>(dstRect.width()) * 4);
        }
        return TRUE;
    }
    Surface surface(*d);
    if (QPainter* p = surface.get()) {
        // The screen has no alpha: the source's fourth byte is ignored.
        const QImage view(from->constBits(), from->width(), from->height(), from->bytesPerLine(), QImage::Format_RGB32);
        // Source mode replaces the target pixels instead of blending with them.
        p->setCompositionMode(QPainter::CompositionMode_Source);
        p->setRenderHint(QPainter::SmoothPixmapTransform, sw != width || sh != height);
        // Takes the full source rectangle and not srcRect, so that the scale stays width to sw
        // even where the source is partly outside. The view borrows the pixels of the source
        // image, which s keeps alive during the call.
        p->drawImage(QRect(x, y, width, height), view, QRect(sx, sy, sw, sh));
    }
    return TRUE;
}

// Equal sizes on both sides mean that no scaling takes place, and that a copy between memory
// bitmaps keeps the fourth byte of each pixel.
BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC src, int sx, int sy, DWORD rop)
{
    return StretchBlt(dest, x, y, width, height, src, sx, sy, width, height, rop);
}

// Works in three steps: cut out and scale the source, multiply it by the constant alpha, then
// blend it over the target. Unlike StretchBlt, it fails when the source rectangle is not wholly
// inside the bitmap.
BOOL AlphaBlend(HDC dest, int x, int y, int width, int height, HDC src, int sx, int sy, int sw, int sh,
                BLENDFUNCTION blend)
{
    DcPtr d = LookupDc(dest);
    DcPtr s = LookupDc(src);
    if (!d || !s || d == s || blend.BlendOp != AC_SRC_OVER || width < 0 || height < 0 || sw < 0 || sh < 0)
        return FALSE;
    const QImage* from = SourceImage(*s);
    if (!from || !InsideImage(*from, sx, sy, sw, sh))
        return FALSE;
    if (width == 0 || height == 0 || sw == 0 || sh == 0)
        return TRUE;
    // A deep copy, because the loop below changes the pixels and the source bitmap must stay as it
    // is.
    QImage part = from->copy(sx, sy, sw, sh);
    if (sw != width || sh != height)
        part = part.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const uint32_t ca = blend.SourceConstantAlpha;
    const bool perPixel = (blend.AlphaFormat & AC_SRC_ALPHA) != 0;
    // The source as premultiplied values after the constant alpha.
    for (int row = 0; row < part.height(); ++row) {
        auto* px = reinterpret_cast<uint32_t*>(part.scanLine(row));
        for (int col = 0; col < part.width(); ++col) {
            uint32_t v = px[col];
            // Without per-pixel alpha the fourth byte has no meaning; setting it to 255 leaves the
            // opacity to the constant alpha alone.
            if (!perPixel)
                v |= 0xFF000000u;
            uint32_t out = 0;
            for (int shift = 0; shift < 32; shift += 8) {
                const uint32_t c = (v >> shift) & 0xFF;
                // Adding 127 rounds to nearest. With ca 128, a value of 200 gives 25727 / 255 =
                // 100; with ca 255 each value stays the same.
                out |= ((c * ca + 127) / 255) << shift;
            }
            px[col] = out;
        }
    }
    if (d->kind == DcKind::Memory && d->bitmapObj && !d->bitmapObj->stock) {
        // dst = src + dst * (255 - srcAlpha) / 255, rounded, per byte.
        QImage& to = d->bitmapObj->image;
        // Clipping comes first, and row - y and col - x then lead back into the source: with x -4,
        // column 0 of the target reads source column 4.
        const QRect area = QRect(x, y, width, height).intersected(to.rect());
        for (int row = area.top(); row <= area.bottom(); ++row) {
            auto* dp = reinterpret_cast<uint32_t*>(to.scanLine(row));
            const auto* sp = reinterpret_cast<const uint32_t*>(part.constScanLine(row - y));
            for (int col = area.left(); col <= area.right(); ++col) {
                const uint32_t sv = sp[col - x];
                // A source alpha of 128 gives inv 127, so a target byte of 255 keeps 127, and a
                // source byte of 128 brings it to 255 again.
                const uint32_t inv = 255 - (sv >> 24);
                const uint32_t dv = dp[col];
                uint32_t out = 0;
                for (int shift = 0; shift < 32; shift += 8) {
                    const uint32_t c = ((sv >> shift) & 0xFF) + (((dv >> shift) & 0xFF) * inv + 127) / 255;
                    // A source whose colour bytes exceed its alpha is not properly premultiplied
                    // and can add up to more than 255; without the cap the sum would run into the
                    // next byte.
                    out |= std::min<uint32_t>(c, 255) << shift;
                }
                dp[col] = out;
            }
        }
        return TRUE;
    }
    Surface surface(*d);
    if (QPainter* p = surface.get()) {
        p->setCompositionMode(QPainter::CompositionMode_SourceOver);
        p->drawImage(QPoint(x, y), part);
    }
    return TRUE;
}

void* CopyImage(void* image, UINT type, int cx, int cy, UINT flags)
{
    auto* handle = reinterpret_cast<HGDIOBJ>(image);
    GdiPtr o = LookupObject(handle);
    if (!o || cx < 0 || cy < 0 || cx > 32768 || cy > 32768)
        return nullptr;
    if ((type == IMAGE_BITMAP && o->kind != GdiKind::Bitmap) || (type == IMAGE_ICON && o->kind != GdiKind::Icon) ||
        (type != IMAGE_BITMAP && type != IMAGE_ICON) || o->image.isNull())
        return nullptr;
    const int w = cx ? cx : o->image.width();
    const int h = cy ? cy : o->image.height();
    // The caller gets its own handle back, not a second object. This returns before
    // LR_COPYDELETEORG is looked at, so the handle stays valid.
    if ((flags & LR_COPYRETURNORG) && w == o->image.width() && h == o->image.height())
        return image;
    GdiPtr copy = NewObject(o->kind);
    // A zero cx or cy has already become the size of the original. Scaling may change the pixel
    // format, hence the conversion after it.
    copy->image = (w == o->image.width() && h == o->image.height())
                      ? o->image.copy()
                      : o->image.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                            .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    copy->isIcon = o->isIcon;
    copy->hotX = o->hotX;
    copy->hotY = o->hotY;
    HGDIOBJ result = InsertObject(std::move(copy));
    // The original goes last, when the pixels and the hot spot have been taken over.
    if (flags & LR_COPYDELETEORG)
        DeleteObject(handle);
    return result;
}

void* LoadImageW(HINSTANCE, const WCHAR* name, UINT type, int cx, int cy, UINT flags)
{
    if (!name || !(flags & LR_LOADFROMFILE) || (type != IMAGE_ICON && type != IMAGE_BITMAP) || cx < 0 || cy < 0 ||
        cx > 32768 || cy > 32768)
        return nullptr;
    // The default size applies only when neither side was given; a bitmap with no size keeps that
    // of the file.
    if (!cx && !cy && type == IMAGE_ICON && (flags & LR_DEFAULTSIZE))
        cx = cy = 32;
    QImageReader reader(WideToQString(name, -1));
    QImage best;
    // Of several images (an ICO's sizes) the smallest that covers the size
    // asked for, else the largest.
    for (int i = 0; i < 64; ++i) {
        QImage img;
        if (!reader.read(&img) || img.isNull())
            break;
        if (!cx && !cy) {
            best = img; // no size asked for: the first one
            break;
        }
        const bool covers = img.width() >= cx && img.height() >= cy;
        const bool bestCovers = !best.isNull() && best.width() >= cx && best.height() >= cy;
        // Asked for 32 with images of 16, 48, 32 and 64, this takes 16 as the first, then 48
        // because it covers, then 32 because it is smaller, and passes over 64. Among images that
        // cover, only the widths are compared.
        if (best.isNull() || (covers && (!bestCovers || img.width() < best.width())) ||
            (!covers && !bestCovers && img.width() > best.width()))
            best = img;
        if (!reader.jumpToNextImage())
            break;
    }
    if (best.isNull())
        return nullptr;
    best = best.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Each side is settled on its own, without keeping proportions: a cx of 20 and a cy of 0 turn
    // an image of 48 by 48 into 20 by 48.
    const int w = cx ? cx : best.width();
    const int h = cy ? cy : best.height();
    if (w != best.width() || h != best.height())
        best = best.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (type == IMAGE_ICON)
        return MakeIcon(best);
    GdiPtr o = NewObject(GdiKind::Bitmap);
    o->image = best;
    return InsertObject(std::move(o));
}

// ---- Icons ----

HICON CreateIconIndirect(const ICONINFO* info)
{
    if (!info)
        return nullptr;
    // The colour bitmap is required, the mask is optional. Both are only read, so they remain the
    // caller's to delete.
    GdiPtr color = LookupObject(info->hbmColor);
    GdiPtr mask = LookupObject(info->hbmMask);
    if (!color || color->kind != GdiKind::Bitmap || color->image.isNull())
        return nullptr;
    QImage img = color->image.copy();
    // A single pixel with a non-zero fourth byte makes the whole image count as having alpha, and
    // the mask is then ignored.
    bool anyAlpha = false;
    for (int y = 0; y < img.height() && !anyAlpha; ++y) {
        const auto* p = reinterpret_cast<const uint32_t*>(img.constScanLine(y));
        for (int x = 0; x < img.width(); ++x)
            if (p[x] >> 24) {
                anyAlpha = true;
                break;
            }
    }
    if (!anyAlpha) {
        // No alpha: opaque except where the mask is set (non-black mask pixels).
        for (int y = 0; y < img.height(); ++y) {
            auto* p = reinterpret_cast<uint32_t*>(img.scanLine(y));
            // The mask may be missing or smaller than the image; pixels it does not reach become
            // opaque.
            const uint32_t* m = mask && mask->kind == GdiKind::Bitmap && y < mask->image.height()
                                    ? reinterpret_cast<const uint32_t*>(mask->image.constScanLine(y))
                                    : nullptr;
            for (int x = 0; x < img.width(); ++x) {
                const bool transparent = m && x < mask->image.width() && (m[x] & 0xFFFFFF) != 0;
                p[x] = transparent ? 0 : (p[x] | 0xFF000000u);
            }
        }
    }
    return MakeIcon(img, info->fIcon != 0, info->xHotspot, info->yHotspot);
}

BOOL GetIconInfo(HICON icon, ICONINFO* info)
{
    GdiPtr o = LookupObject(reinterpret_cast<HGDIOBJ>(icon));
    if (!o || o->kind != GdiKind::Icon || !info)
        return FALSE;
    // Each call puts two new bitmaps into the object table, and the caller has to delete both.
    GdiPtr colour = NewObject(GdiKind::Bitmap);
    colour->image = o->image.copy();
    GdiPtr mask = NewObject(GdiKind::Bitmap);
    mask->image = QImage(o->image.size(), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < o->image.height(); ++y) {
        const auto* s = reinterpret_cast<const uint32_t*>(o->image.constScanLine(y));
        auto* m = reinterpret_cast<uint32_t*>(mask->image.scanLine(y));
        for (int x = 0; x < o->image.width(); ++x)
            m[x] = (s[x] >> 24) ? 0xFF000000u : 0xFFFFFFFFu;
    }
    info->fIcon = o->isIcon ? TRUE : FALSE;
    info->xHotspot = o->hotX;
    info->yHotspot = o->hotY;
    info->hbmColor = InsertObject(std::move(colour));
    info->hbmMask = InsertObject(std::move(mask));
    return TRUE;
}

BOOL DestroyIcon(HICON icon)
{
    GdiPtr o = LookupObject(reinterpret_cast<HGDIOBJ>(icon));
    if (!o || o->kind != GdiKind::Icon)
        return FALSE;
    // Only the table entry goes here. The guard is destroyed before o, so if o is the last
    // reference, the icon is freed after the lock has been released.
    std::lock_guard<std::mutex> guard(g_lock);
    g_objects.erase(reinterpret_cast<uintptr_t>(icon));
    return TRUE;
}

SIZE GetIconSize(HICON icon)
{
    // Anything that is not a live icon gives a size of zero by zero.
    GdiPtr o = LookupObject(reinterpret_cast<HGDIOBJ>(icon));
    if (!o || o->kind != GdiKind::Icon)
        return SIZE{};
    return SIZE{o->image.width(), o->image.height()};
}

BOOL DrawIconEx(HDC hdc, int x, int y, HICON icon, int cx, int cy, UINT, HBRUSH flicker, UINT flags)
{
    DcPtr dc = LookupDc(hdc);
    GdiPtr o = LookupObject(reinterpret_cast<HGDIOBJ>(icon));
    if (!dc || !o || o->kind != GdiKind::Icon || cx < 0 || cy < 0)
        return FALSE;
    const int w = cx ? cx : o->image.width();
    const int h = cy ? cy : o->image.height();
    // The brush fills the whole target area before the icon, and does so even when DI_IMAGE is not
    // set.
    if (flicker) {
        RECT r{x, y, x + w, y + h};
        FillRect(hdc, &r, flicker);
    }
    if (!(flags & DI_IMAGE))
        return TRUE;
    // Through a temporary memory context, so both kinds of target blend alike.
    HDC mem = CreateCompatibleDC(hdc);
    GdiPtr tmp = NewObject(GdiKind::Bitmap);
    // Shares the pixels instead of copying them, which holds as long as the temporary bitmap is
    // only read, as AlphaBlend does.
    tmp->image = o->image;
    HGDIOBJ bm = InsertObject(tmp);
    HGDIOBJ old = SelectObject(mem, bm);
    BLENDFUNCTION bf;
    bf.AlphaFormat = AC_SRC_ALPHA;
    const BOOL ok = AlphaBlend(hdc, x, y, w, h, mem, 0, 0, o->image.width(), o->image.height(), bf);
    // Putting the old bitmap back takes the temporary one out of the context before both are
    // deleted.
    SelectObject(mem, old);
    DeleteDC(mem);
    DeleteObject(bm);
    return ok;
}

} // namespace kyt::win
