// KytUiImageButton: a button drawn as one of three pictures, the normal one
// (the image's own), the hover one while the mouse is over it and the
// pressed one while the left button is held on it; "OnClick" (element, user
// value, 0) when the left button comes up over it. Its one native window is
// of the class "KytUiImageButton". UI thread only.
#pragma once

#include "ui/image.h"

class KytUiImageButton : public KytUiImage {
public:
    explicit KytUiImageButton(KytUiElement* parent);
    ~KytUiImageButton() override;

    int Create() override;
    int HandleMessage(KytUiMessage* msg) override;
    // "OnClick" only.
    int RegisterCallback(const char* name, KytUiAnyFn fn, void* user) override;
    using KytUiElement::RegisterCallback;
    int Init() override;
    void Destroy() override;

    // New pictures from copies of the two bitmaps at the element's scale (the
    // previous one of that kind goes); no repaint is asked for.
    void SetHoverImage(kyt::win::HBITMAP bitmap1x, kyt::win::HBITMAP bitmap2x);
    void SetPressedImage(kyt::win::HBITMAP bitmap1x, kyt::win::HBITMAP bitmap2x);
    KytUiBitmap* GetHoverImage() const { return hover_; }
    KytUiBitmap* GetPressedImage() const { return pressed_; }
    int32_t IsHovered() const { return hoverFlag_; }
    int32_t IsPressed() const { return pressedFlag_; }

    static kyt::win::LRESULT ButtonProc(kyt::win::HWND hwnd, kyt::win::UINT msg, kyt::win::WPARAM wParam,
                                        kyt::win::LPARAM lParam);

private:
    void SetNames();
    // The picture WM_PAINT draws in the current state (may be null).
    KytUiBitmap* Current() const;

    KytUiHandler onClick_ = nullptr;
    void* onClickUser_ = nullptr;
    KytUiBitmap* hover_ = nullptr;
    KytUiBitmap* pressed_ = nullptr;
    int32_t hoverFlag_ = 0;
    int32_t pressedFlag_ = 0;
};
