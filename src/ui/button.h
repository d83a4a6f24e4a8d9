// The clickable controls: the push button KytUiButton, the radio button
// KytUiRadioButton and the check box KytUiCheckBox, each over one native
// window of the system class "BUTTON". Each raises one named event, "OnClick"
// (push and radio buttons) or "OnBoxChecked" (check box), called with
// (element, user value, 0). UI thread only.
#pragma once

#include "ui/element.h"

class KytUiButton : public KytUiElement {
public:
    explicit KytUiButton(KytUiElement* parent);
    // The control id given (IDOK, IDCANCEL ...); id 1 makes it the default push button.
    KytUiButton(KytUiElement* parent, int32_t controlId);
    ~KytUiButton() override;

    int Create() override;
    void Measure(const KytUiSize* available) override;
    void Arrange(const KytUiRect& rect) override;
    int HandleMessage(KytUiMessage* msg) override;
    int RegisterCallback(const char* name, KytUiAnyFn fn, void* user) override;
    using KytUiElement::RegisterCallback;
    int Init() override;

    // BCM_GETIDEALSIZE from the two values: 1 and the ideal size written back,
    // else 0 with both left as they are.
    int GetIdealSize(int32_t* width, int32_t* height);
    // The elevation shield; the message's result, 0 without native window.
    kyt::win::LRESULT SetShield(int flag);

protected:
    struct NoCreate {};
    // Builds the push button's fields without making a native window.
    KytUiButton(KytUiElement* parent, NoCreate);
    // Steps 2 to 6 of creating a button window of that style under the
    // element's window; boxBackground takes the window's background brush.
    int CreateButtonWindow(kyt::win::DWORD style, bool boxBackground);
    // The colour rule of WM_CTLCOLORSTATIC for boxes (1 when handled).
    int BoxColors(KytUiMessage* msg);
    // Ideal-size measuring shared by push and radio buttons.
    void MeasureIdeal(const KytUiSize* available);
    void ArrangeIdeal(const KytUiRect& rect);
    void SetButtonNames(const char* uiClass);

    KytUiHandler onClick_ = nullptr;
    void* onClickUser_ = nullptr;
};

class KytUiRadioButton : public KytUiButton {
public:
    explicit KytUiRadioButton(KytUiElement* parent);
    ~KytUiRadioButton() override;

    int Create() override;
    int HandleMessage(KytUiMessage* msg) override;
    int Init() override;

    // The checked state of the native window (BM_GETCHECK / BM_SETCHECK, no event).
    bool IsChecked();
    void SetChecked(int flag);
};

class KytUiCheckBox : public KytUiElement {
public:
    explicit KytUiCheckBox(KytUiElement* parent);
    // multiLine 1: the text wraps at the box's fixed width.
    KytUiCheckBox(KytUiElement* parent, uint8_t multiLine);
    ~KytUiCheckBox() override;

    int Create() override;
    void Measure(const KytUiSize* available) override;
    void Arrange(const KytUiRect& rect) override;
    int HandleMessage(KytUiMessage* msg) override;
    int RegisterCallback(const char* name, KytUiAnyFn fn, void* user) override;
    using KytUiElement::RegisterCallback;
    int Init() override;

    // True when BM_GETCHECK answers BST_CHECKED.
    bool IsChecked();
    // BM_SETCHECK with the flag's low byte; raises no event.
    void SetChecked(int flag);

private:
    void SetNames();

    uint8_t multiLine_ = 0;
    KytUiHandler onBoxChecked_ = nullptr;
    void* onBoxCheckedUser_ = nullptr;
};
