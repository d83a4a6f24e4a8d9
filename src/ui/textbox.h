// KytUiTextBox: a one-line or multi-line edit field over the "EDIT" class.
// Its own window procedure adds focus, Enter and change events, centres the
// text line in the field with a thin frame of its own and, on a one-line
// field, reserves a square button at the right end (drawn in the non-client
// area from two bitmaps, with press, click and release events).
// KytUiPasswordBox hides its text behind U+25CF and shows it while its button
// is held. UI thread only.
//
// Events, all KytUiHandler (element, user value, 0): "OnTextChanged",
// "OnFocusIn", "OnFocusOut", "OnReturn" (Enter comes up in a field without
// ES_WANTRETURN), "OnPress", "OnClick", "OnRelease" (the embedded button).
#pragma once

#include "platform/ui/controls.h"
#include "platform/ui/edit.h"
#include "ui/bitmap.h"
#include "ui/element.h"

#include <cstdint>

class KytUiTextBox : public KytUiElement {
public:
    // style: the edit's own styles (ES_MULTILINE, ES_NUMBER, ES_READONLY ...),
    // which replace the element's style bits before creation.
    KytUiTextBox(KytUiElement* parent, uint32_t style);
    ~KytUiTextBox() override;

    int Create() override;
    void Arrange(const KytUiRect& rect) override;
    int HandleMessage(KytUiMessage* msg) override;
    int RegisterCallback(const char* name, KytUiAnyFn fn, void* user) override;
    using KytUiElement::RegisterCallback;
    int Init() override;
    void Destroy() override;
    // Slot 21: the text as UTF-8 into buffer (size bytes); its length, 0 when
    // there is none or it does not fit (the buffer then starts empty).
    virtual int GetText(char* buffer, int size);
    using KytUiElement::GetText;

    // A new UTF-8 copy (free()) in *out; the converted length, -1 when the
    // field is empty or the copy cannot be made (*out untouched).
    int DupText(char** out);
    // True without a native window or with an empty text.
    bool IsEmpty();
    void SetMaxLength(int32_t n);
    int32_t GetMaxLength() const { return maxLength_; }
    void SetPasswordMode(int flag);
    int GetPasswordMode() const { return passwordMode_; }
    kyt::win::WCHAR GetPasswordChar() const { return passwordChar_; }
    void SetReadOnly(int flag);
    void SetSelection(int start, int end);
    // The hint shown while the field is empty; it disappears while the field
    // has the focus.
    void SetCueBanner(const char* utf8);
    // The embedded button's pictures: normal (1x, 2x) and, while pressed,
    // alternate (1x, 2x). The square is reserved from now on; the button is
    // drawn once SetButtonVisible(1) is called.
    void SetButtonImages(kyt::win::HBITMAP normal1x, kyt::win::HBITMAP normal2x, kyt::win::HBITMAP alternate1x,
                         kyt::win::HBITMAP alternate2x);
    void SetButtonVisible(int flag);
    int IsButtonVisible() const { return buttonVisible_; }

    // What the embedded button and the frame look like now (window coordinates).
    int HasButtonImages() const { return imagesSet_; }
    int IsButtonPressed() const { return pressed_; }
    int IsButtonHovered() const { return hover_; }
    kyt::win::RECT GetButtonRect() const { return buttonRect_; }
    kyt::win::RECT GetFrameRect() const { return frameRect_; }
    int32_t GetTextPadding() const { return textPadding_; }
    kyt::win::POINT GetImagePosition() const { return kyt::win::POINT{imageX_, imageY_}; }
    KytUiSize GetImageDrawSize() const { return KytUiSize(imageDrawW_, imageDrawH_); }

    // The procedure that replaces the edit's.
    static kyt::win::LRESULT TextBoxProc(kyt::win::HWND hwnd, kyt::win::UINT msg, kyt::win::WPARAM wParam,
                                         kyt::win::LPARAM lParam);

protected:
    // Called whenever the button's pressed state is cleared without a click
    // (the mouse left the button or the window while held, or came up outside).
    virtual void OnPressCleared() {}

    void RepaintFrame();
    void TakeImageSizes();

    int32_t maxLength_ = 0;
    uint8_t passwordMode_ = 0;
    kyt::win::WCHAR passwordChar_ = 0;
    uint8_t imagesSet_ = 0;
    KytUiBitmap* normalImage_ = nullptr;
    KytUiBitmap* alternateImage_ = nullptr;
    int32_t imageX_ = 0;
    int32_t imageY_ = 0;
    int32_t imageSourceW_ = 0;
    int32_t imageSourceH_ = 0;
    int32_t imageDrawW_ = 0;
    int32_t imageDrawH_ = 0;
    uint8_t hover_ = 0;
    uint8_t pressed_ = 0;
    uint8_t tracking_ = 0;
    uint8_t buttonVisible_ = 0;
    kyt::win::WNDPROC previousProc_ = nullptr;
    kyt::win::RECT buttonRect_{};
    kyt::win::RECT frameRect_{};
    int32_t textPadding_ = 0;
    kyt::win::TRACKMOUSEEVENT leaveRequest_{};
    KytUiHandler onTextChanged_ = nullptr;
    void* onTextChangedUser_ = nullptr;
    KytUiHandler onClick_ = nullptr;
    void* onClickUser_ = nullptr;
    KytUiHandler onPress_ = nullptr;
    void* onPressUser_ = nullptr;
    KytUiHandler onRelease_ = nullptr;
    void* onReleaseUser_ = nullptr;
    KytUiHandler onReturn_ = nullptr;
    void* onReturnUser_ = nullptr;
    KytUiHandler onFocusIn_ = nullptr;
    void* onFocusInUser_ = nullptr;
    KytUiHandler onFocusOut_ = nullptr;
    void* onFocusOutUser_ = nullptr;

private:
    void ClearFields();
    kyt::win::LRESULT Procedure(kyt::win::HWND hwnd, kyt::win::UINT msg, kyt::win::WPARAM wParam,
                                kyt::win::LPARAM lParam);
    void ClearPressed();
};

class KytUiPasswordBox : public KytUiTextBox {
public:
    explicit KytUiPasswordBox(KytUiElement* parent);
    ~KytUiPasswordBox() override;

    // Creates no window: sets up the reveal button (named images 1 and 2).
    int Create() override;
    int Init() override;

protected:
    // Whatever ends the press, the text is hidden again.
    void OnPressCleared() override;

private:
    static int OnRevealPress(KytUiElement* element, void* user, intptr_t arg);
    static int OnRevealRelease(KytUiElement* element, void* user, intptr_t arg);
};
