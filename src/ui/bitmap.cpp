/*
 * Takes in pairs of GDI bitmaps by CopyImage and works out which of the two to draw, and how
 * large. Load does the replacing, with LoadScaled and SetImages only choosing its size and flags;
 * it ends in SetScale, as does the constructor that takes bitmaps. SetScale derives the current
 * handle, its source scale and both sizes from the two owned handles, so it has to run again
 * whenever those change.
 */
#include "ui/bitmap.h"

using namespace kyt::win;

namespace {

HBITMAP CopyBitmap(HBITMAP source, int cx, int cy, UINT flags)
{
    if (!source)
        return nullptr;
    return static_cast<HBITMAP>(CopyImage(source, IMAGE_BITMAP, cx, cy, flags));
}

} // namespace

KytUiBitmap::KytUiBitmap(HBITMAP bitmap1x, HBITMAP bitmap2x, float scale)
{
    bitmap1x_ = CopyBitmap(bitmap1x, 0, 0, LR_DEFAULTCOLOR);
    bitmap2x_ = CopyBitmap(bitmap2x, 0, 0, LR_DEFAULTCOLOR);
    SetScale(scale);
}

KytUiBitmap::KytUiBitmap() = default;

KytUiBitmap::~KytUiBitmap()
{
    Clear();
}

void KytUiBitmap::Clear()
{
    if (bitmap1x_)
        DeleteObject(bitmap1x_);
    // Both fields naming one handle would otherwise delete it twice; current_ is only an alias and
    // is not deleted itself.
    if (bitmap2x_ && bitmap2x_ != bitmap1x_)
        DeleteObject(bitmap2x_);
    // scale_ is kept, so a later Load chooses for the same scale as before.
    bitmap1x_ = bitmap2x_ = current_ = nullptr;
    sourceSize_ = KytUiSize();
    drawSize_ = KytUiSize();
}

void KytUiBitmap::Load(HBITMAP bitmap1x, HBITMAP bitmap2x, const KytUiSize& size, UINT flags)
{
    // A negative width or height counts as 0, which tells CopyImage to use the source's own.
    const int w = size.GetWidth() > 0 ? size.GetWidth() : 0;
    const int h = size.GetHeight() > 0 ? size.GetHeight() : 0;
    // Copied before the held ones go, so that a source that is one of them
    // (taken over with LR_COPYRETURNORG) survives.
    HBITMAP new1x = CopyBitmap(bitmap1x, w, h, flags);
    HBITMAP new2x = CopyBitmap(bitmap2x, w * 2, h * 2, flags);
    // Checked against both new handles, since with LR_COPYRETURNORG a held bitmap can come back in
    // the other role, as when the pair is swapped.
    if (bitmap1x_ && bitmap1x_ != new1x && bitmap1x_ != new2x)
        DeleteObject(bitmap1x_);
    if (bitmap2x_ && bitmap2x_ != bitmap1x_ && bitmap2x_ != new1x && bitmap2x_ != new2x)
        DeleteObject(bitmap2x_);
    bitmap1x_ = new1x;
    // One handle given for both roles is kept as the 1x only, so it has a single owner field.
    bitmap2x_ = new2x == new1x ? nullptr : new2x;
    SetScale(scale_);
}

void KytUiBitmap::LoadScaled(HBITMAP bitmap1x, HBITMAP bitmap2x, const KytUiSize& size)
{
    Load(bitmap1x, bitmap2x, size, LR_DEFAULTCOLOR);
}

void KytUiBitmap::SetImages(HBITMAP bitmap1x, HBITMAP bitmap2x, bool copy)
{
    Load(bitmap1x, bitmap2x, KytUiSize(0, 0), copy ? LR_DEFAULTCOLOR : LR_COPYRETURNORG);
}

void KytUiBitmap::SetScale(float scale)
{
    scale_ = scale;
    if (scale != 1.0f && bitmap2x_) {
        current_ = bitmap2x_;
        sourceScale_ = 2.0f;
    } else {
        current_ = bitmap1x_;
        sourceScale_ = 1.0f;
    }
    BITMAP bm;
    // With no bitmap, or a handle GetObjectW rejects, the source size and hence the draw size are
    // 0 x 0.
    if (current_ && GetObjectW(current_, sizeof(bm), &bm))
        sourceSize_ = KytUiSize(bm.bmWidth, bm.bmHeight);
    else
        sourceSize_ = KytUiSize(0, 0);
    if (scale == sourceScale_) {
        drawSize_ = sourceSize_;
    } else {
        // At scale 1.5 a 2x bitmap 33 wide gives factor 0.75 and 24.75, drawn 24 wide; a lone 1x
        // bitmap 16 wide gives 24.
        const float factor = scale / sourceScale_;
        drawSize_ = KytUiSize(static_cast<int32_t>(factor * static_cast<float>(sourceSize_.GetWidth())),
                              static_cast<int32_t>(factor * static_cast<float>(sourceSize_.GetHeight())));
    }
}
