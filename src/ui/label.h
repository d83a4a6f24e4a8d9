// The static text KytUiLabel: an owner-drawn "STATIC" that sits
// transparently on any window background, measures itself, wraps, cuts with
// an ellipsis and shows its whole text as a tooltip when cut. Its arrange
// rule (placed at its Content Size inside its slot) is shared by the check
// box, the combo box and the link. UI thread only.
#pragma once

#include "ui/element.h"

class KytUiLabel : public KytUiElement {
public:
    explicit KytUiLabel(KytUiElement* parent);
    KytUiLabel(KytUiElement* parent, uint8_t wordWrap);
    ~KytUiLabel() override;

    // Also change the native window's alignment and ellipsis bits.
    void SetInnerHorzAlign(int32_t value) override;
    void SetEllipsis(int32_t mode) override;
    int Create() override;
    void Measure(const KytUiSize* available) override;
    void Arrange(const KytUiRect& rect) override;
    int HandleMessage(KytUiMessage* msg) override;
    int Init() override;

    // 1: the width follows the text.
    void SetAutoWidth(uint8_t flag) { autoWidth_ = flag; }
    uint8_t GetAutoWidth() const { return autoWidth_; }
    uint8_t GetWordWrap() const { return wordWrap_; }
    // The maximum width when it is 1 or more, else the fixed width (device-independent).
    int32_t GetWrapWidth() const;
    // The DrawTextW flags the label draws and measures with.
    kyt::win::UINT GetDrawFormat() const;

    // PlaceInSlot and PlaceContent, then the native window at the Content
    // Slot's corner with the Content Size.
    static void ArrangeAtContentSize(KytUiElement* element, const KytUiRect& rect);

private:
    void SetNames();
    // The text's rectangle by DrawTextW's DT_CALCRECT on a screen context.
    void MeasureText(kyt::win::RECT* rect, kyt::win::UINT format);

    uint8_t autoWidth_ = 1;
    uint8_t wordWrap_ = 0;
};
