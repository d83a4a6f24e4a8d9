// KytUiCircularProgressBar: a spinner of eight dots on a circle, each 45
// degrees further and an eighth more opaque than the one before, turned by
// 45 degrees every 75 ms while it runs (window timer 0). Stopped, it shows
// the eight dots faintly or, when not visible while stopped, only its
// background. Its size is its fixed size (SetSize). GDI+ runs from the first
// spinner's construction to the destruction of the last one alive. The
// constructor creates the native window (class "KytUiCircularProgressBar").
// UI thread only.
#pragma once

#include "ui/element.h"

class KytUiCircularProgressBar : public KytUiElement {
public:
    explicit KytUiCircularProgressBar(KytUiElement* parent);
    ~KytUiCircularProgressBar() override;

    int Create() override;
    void Measure(const KytUiSize* available) override;
    void Arrange(const KytUiRect& rect) override;
    int HandleMessage(KytUiMessage* msg) override;
    int Init() override;
    void Destroy() override;

    void Start();
    void Stop();
    // 0x00BBGGRR: red from the low byte, then green and blue.
    void SetColor(kyt::win::COLORREF color);
    void SetVisibleWhenStopped(int visible);

    int32_t GetStep() const { return step_; }
    int IsSpinning() const { return spinning_; }

    // The spinner's window procedure.
    static kyt::win::LRESULT WindowProc(kyt::win::HWND hwnd, kyt::win::UINT msg, kyt::win::WPARAM wParam,
                                        kyt::win::LPARAM lParam);

private:
    void PaintDots(kyt::win::HDC hdc, int width, int height);

    int32_t step_ = 0;
    uint8_t spinning_ = 0;
    uint8_t visibleWhenStopped_ = 1;
    int32_t red_ = 20;
    int32_t green_ = 20;
    int32_t blue_ = 20;
    bool destroyed_ = false;
};

// The number of spinners alive (those that started GDI+ or tried to).
int32_t KytUiCircularProgressBar_Count();
