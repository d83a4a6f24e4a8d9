// KytUiTrackbar: a slider in a wrapper window of its own class
// ("KytUiTrackbarWrapper") that draws the slider's thumb, up to three
// coloured bands under the channel, a tick line per value and up to three
// labels below. Band ends are in tick units: 0 is the left end, n (above 0)
// the tick at index n - 1, and a band whose end plus 1 is the range maximum
// reaches the right end. The constructor creates the windows.
//
// Event "OnPositionChanged" (KytUiHandler; arg points to the new int32_t
// position): raised once per new position the user moves the thumb to;
// SetPosition raises nothing. UI thread only.
#pragma once

#include "platform/ui/trackbar.h"
#include "ui/element.h"

#include <string>

class KytUiTrackbar : public KytUiElement {
public:
    explicit KytUiTrackbar(KytUiElement* parent);
    ~KytUiTrackbar() override;

    void SetEnabled(int enabled) override;
    void SetFont(const KytUiFontRecord& font) override;
    int Create() override;
    void Measure(const KytUiSize* available) override;
    void Arrange(const KytUiRect& rect) override;
    int HandleMessage(KytUiMessage* msg) override;
    int RegisterCallback(const char* name, KytUiAnyFn fn, void* user) override;
    using KytUiElement::RegisterCallback;
    int Init() override;
    void Destroy() override;

    // Both as 16-bit values; the position is read back.
    void SetRange(int32_t minimum, int32_t maximum);
    // 0 without slider.
    int32_t GetPosition();
    // An unsigned 16-bit value; nothing outside the range. Raises no event.
    void SetPosition(int32_t position);
    // Adds or removes TBS_AUTOTICKS: the tick positions the bands and tick
    // lines use exist only with it.
    void SetAutoTicks(int on);
    void SetFirstRange(int32_t from, int32_t to);
    void SetSecondRange(int32_t from, int32_t to);
    void SetThirdRange(int32_t from, int32_t to);
    // index 0 left, 1 centre, 2 right; null clears; other indexes are not accepted.
    void SetLabel(const char* utf8, int index);

    kyt::win::HWND GetSliderWindow() const { return slider_; }
    int32_t GetLabelHeight() const { return labelHeight_; }
    kyt::win::HFONT GetLabelFont() const { return labelFont_; }
    kyt::win::COLORREF GetFaceColor() const { return faceColor_; }
    kyt::win::COLORREF GetDarkFaceColor() const { return darkFaceColor_; }

    // The wrapper's window procedure.
    static kyt::win::LRESULT WrapperProc(kyt::win::HWND hwnd, kyt::win::UINT msg, kyt::win::WPARAM wParam,
                                         kyt::win::LPARAM lParam);

private:
    struct Band {
        int32_t from = 0;
        int32_t to = 0;
        kyt::win::COLORREF color = 0;
    };
    void SetBand(int index, int32_t from, int32_t to);
    void DrawThumb(const kyt::win::NMCUSTOMDRAW* cd);
    void DrawDecorations(const kyt::win::NMCUSTOMDRAW* cd);
    bool AnyLabel() const { return hasLabel_[0] || hasLabel_[1] || hasLabel_[2]; }

    kyt::win::HWND slider_ = nullptr;
    kyt::win::HFONT labelFont_ = nullptr;
    int32_t positionCache_ = 0;
    Band bands_[3];
    std::u16string labels_[3];
    bool hasLabel_[3] = {false, false, false};
    int32_t labelHeight_ = 0;
    kyt::win::COLORREF faceColor_ = 0;
    kyt::win::COLORREF darkFaceColor_ = 0;
    kyt::win::HBRUSH thumbBrush_ = nullptr;
    kyt::win::HBRUSH thumbFocusBrush_ = nullptr;
    uint32_t labelFormat_ = 0x8020; // DT_END_ELLIPSIS | DT_SINGLELINE
    KytUiHandler onPositionChanged_ = nullptr;
    void* onPositionChangedUser_ = nullptr;
    bool destroyed_ = false;
};
