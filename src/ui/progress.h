// KytUiProgressBar: a bar over the progress control showing a position in a
// range without the control's animation lag, a marquee and the error and
// paused states. The constructor creates the native window. UI thread only.
#pragma once

#include "ui/element.h"

class KytUiProgressBar : public KytUiElement {
public:
    explicit KytUiProgressBar(KytUiElement* parent);
    ~KytUiProgressBar() override;

    int Create() override;
    int Init() override;

    // Stored; sent to the control (16-bit bounds) when the window exists.
    void SetRange(int32_t minimum, int32_t maximum);
    // Shows the position at once; nothing when it is the stored one or there is no window.
    void SetPosition(int32_t position);
    // 1 normal, 2 error, 3 paused.
    void SetState(int32_t state);
    // On: the marquee style and the default period; off: the style only.
    void SetMarquee(int32_t on);

    int32_t GetState() const { return state_; }
    int32_t GetPosition() const { return position_; }
    int32_t GetMarquee() const { return marquee_; }
    int32_t GetMinimum() const { return minimum_; }
    int32_t GetMaximum() const { return maximum_; }

private:
    int32_t state_ = 1;
    int32_t position_ = 0;
    int32_t marquee_ = 0;
    int32_t minimum_ = 0;
    int32_t maximum_ = 0;
};
