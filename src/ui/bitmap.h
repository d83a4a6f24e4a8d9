// A picture held as a pair of bitmaps, one for 100 % and one at double size,
// and the choice between them for an element's scale. The object owns both
// bitmaps; the current one is one of the two. UI thread (like the elements).
#pragma once

#include "platform/ui/gdi.h"
#include "ui/geometry.h"

class KytUiBitmap {
public:
    // Private copies of both (a null bitmap gives a null copy), then SetScale.
    KytUiBitmap(kyt::win::HBITMAP bitmap1x, kyt::win::HBITMAP bitmap2x, float scale);
    KytUiBitmap();
    KytUiBitmap(const KytUiBitmap&) = delete;
    KytUiBitmap& operator=(const KytUiBitmap&) = delete;
    virtual ~KytUiBitmap();

    // Deletes both bitmaps; the current one becomes null.
    void Clear();
    // Replaces the bitmaps by CopyImage of the 1x source at the size and of
    // the 2x source at twice the size (a size of 0 x 0 keeps each source's
    // own size), then SetScale with the current scale.
    void Load(kyt::win::HBITMAP bitmap1x, kyt::win::HBITMAP bitmap2x, const KytUiSize& size, kyt::win::UINT flags);
    // Load with LR_DEFAULTCOLOR.
    void LoadScaled(kyt::win::HBITMAP bitmap1x, kyt::win::HBITMAP bitmap2x, const KytUiSize& size);
    // Load at the sources' own size: copies with the copy flag set; without
    // it the given bitmaps themselves are taken over (LR_COPYRETURNORG) and
    // deleted with the object.
    void SetImages(kyt::win::HBITMAP bitmap1x, kyt::win::HBITMAP bitmap2x, bool copy);

    // At a scale other than exactly 1 the 2x bitmap is drawn when there is
    // one, else the 1x one; the draw size is the current bitmap's size times
    // scale / source scale (truncated).
    void SetScale(float scale);
    KytUiSize GetSize() const { return drawSize_; }
    KytUiSize GetSourceSize() const { return sourceSize_; }
    kyt::win::HBITMAP GetCurrent() const { return current_; }

    kyt::win::HBITMAP Get1x() const { return bitmap1x_; }
    kyt::win::HBITMAP Get2x() const { return bitmap2x_; }
    float GetScale() const { return scale_; }
    float GetSourceScale() const { return sourceScale_; }

private:
    kyt::win::HBITMAP bitmap1x_ = nullptr;
    kyt::win::HBITMAP bitmap2x_ = nullptr;
    kyt::win::HBITMAP current_ = nullptr;
    float scale_ = 1.0f;
    float sourceScale_ = 1.0f;
    KytUiSize sourceSize_;
    KytUiSize drawSize_;
};
