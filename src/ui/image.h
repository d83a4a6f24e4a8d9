// The image element: a picture (KytUiBitmap) shown in a native child window
// of its own class "KytUiImage", drawn with per-pixel alpha (the bitmaps hold
// premultiplied BGRA). The native window covers exactly the picture, placed
// in the element by the inner alignments and the padding. UI thread.
#pragma once

#include "ui/bitmap.h"
#include "ui/element.h"

class KytUiImage : public KytUiElement {
public:
    // Builds the element ("UiClass" and native class "KytUiImage") and calls
    // Create; no bitmap.
    explicit KytUiImage(KytUiElement* parent);
    ~KytUiImage() override; // 0

    int Create() override;                             // 10
    void Measure(const KytUiSize* available) override; // 11
    void Arrange(const KytUiRect& rect) override;      // 12
    int HandleMessage(KytUiMessage* msg) override;     // 14
    int Init() override;                               // 16
    void Destroy() override;                           // 17

    // A new picture from copies of the two bitmaps at the element's scale.
    void SetImage(kyt::win::HBITMAP bitmap1x, kyt::win::HBITMAP bitmap2x);
    // The given object becomes the picture (the image owns it).
    void SetBitmap(KytUiBitmap* bitmap);
    // The large stock icon drawn into a width x height and a double-size
    // bitmap; 0 (the picture unchanged) when the system has no such icon.
    int SetStockIcon(int stockIconId, int width, int height);
    KytUiBitmap* GetBitmap() const { return bitmap_; }

    // Paints the bitmap into the image's window as its own WM_PAINT does
    // (BeginPaint, AlphaBlend at the draw size, EndPaint).
    static void PaintBitmap(KytUiImage* image, KytUiBitmap* bitmap);

    // The image window procedure, for elements that derive from the image.
    static kyt::win::LRESULT ImageProc(kyt::win::HWND hwnd, kyt::win::UINT msg, kyt::win::WPARAM wParam,
                                       kyt::win::LPARAM lParam);

protected:
    // For derived controls that have a window class of their own: builds the
    // image part ("UiClass" and class name "KytUiImage", no bitmap) without
    // calling Create, so that the derived constructor makes the element's one
    // native window.
    struct NoCreate {};
    KytUiImage(KytUiElement* parent, NoCreate);

    // The whole client area again, with erase, when the window exists.
    void Repaint();

    KytUiBitmap* bitmap_ = nullptr;
};
