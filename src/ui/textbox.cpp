/*
 * Wraps a native edit control by replacing its window procedure: Create stores the object in the
 * window's user data and installs TextBoxProc, which passes messages on to Procedure. That works
 * in two passes, first focus, keys and frame, then the mouse over the embedded button once images
 * are set. WM_NCCALCSIZE computes the geometry that WM_NCPAINT and the hit test read later, so
 * whatever alters it must force a frame change. Text changes take another route, as WM_COMMAND
 * through HandleMessage. The password box builds on the button's press and release events to
 * unmask its text.
 */
#include "ui/textbox.h"

#include "platform/ui/dialog.h"
#include "ui/resources.h"
#include "ui/utilities.h"
#include "utils/log.h"

#include <cstdlib>
#include <cstring>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytUiTextBox";

// Null before Create has stored the object and after Destroy has cleared it.
KytUiTextBox* FromWindow(HWND hwnd)
{
    return reinterpret_cast<KytUiTextBox*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

// Right and bottom are exclusive: a rectangle from 10 to 30 holds 10 to 29.
bool Inside(const RECT& r, int x, int y)
{
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

} // namespace

// ---- construction ----

KytUiTextBox::KytUiTextBox(KytUiElement* parent, uint32_t style) : KytUiElement(parent)
{
    ClearFields();
    style_ = style;
    uiClass_ = "KytUiTextBox";
    SetWindowClassName("EDIT");
    tabStop_ = 1;
    // During construction this is KytUiTextBox::Create even when a KytUiPasswordBox is being
    // built, so the native edit exists before the derived constructor body runs.
    Create();
}

KytUiTextBox::~KytUiTextBox()
{
    KytUiTextBox::Destroy();
}

// Drops the image pointers without deleting them, so it suits only an object that owns none yet,
// as in the constructor.
void KytUiTextBox::ClearFields()
{
    maxLength_ = 0;
    passwordMode_ = 0;
    passwordChar_ = 0;
    imagesSet_ = 0;
    normalImage_ = nullptr;
    alternateImage_ = nullptr;
    imageX_ = imageY_ = 0;
    imageSourceW_ = imageSourceH_ = imageDrawW_ = imageDrawH_ = 0;
    hover_ = pressed_ = tracking_ = buttonVisible_ = 0;
    previousProc_ = nullptr;
    buttonRect_ = RECT{};
    frameRect_ = RECT{};
    textPadding_ = 0;
    leaveRequest_ = TRACKMOUSEEVENT{};
    leaveRequest_.dwFlags = TME_LEAVE | TME_NONCLIENT;
    onTextChanged_ = onClick_ = onPress_ = onRelease_ = onReturn_ = onFocusIn_ = onFocusOut_ = nullptr;
    onTextChangedUser_ = onClickUser_ = onPressUser_ = onReleaseUser_ = onReturnUser_ = onFocusInUser_ =
        onFocusOutUser_ = nullptr;
}

int KytUiTextBox::Init()
{
    KytUiElement::Init();
    uiClass_ = "KytUiTextBox";
    SetWindowClassName("EDIT");
    tabStop_ = 1;
    return Create();
}

int KytUiTextBox::Create()
{
    KytUiElement* w = GetParentWindow();
    if (!w) {
        KYT_LOG_W(TAG, "KytUiTextBox::Create: root element must be a window");
        return 0;
    }
    DWORD style = style_ | GetBaseStyle();
    // The frame painted in WM_NCPAINT is for one-line fields only, so a multi-line one takes the
    // system border. ES_AUTOHSCROLL makes it scroll sideways instead of wrapping words.
    if (style_ & ES_MULTILINE)
        style |= WS_BORDER | ES_AUTOHSCROLL;
    if (passwordMode_)
        style |= ES_PASSWORD;
    hwnd_ = CreateWindowExX(exStyle_, "EDIT", text_.c_str(), style, 0, 0, 0, 0, w->GetHandle(),
                            reinterpret_cast<HMENU>(static_cast<intptr_t>(controlId_)), classRecord_.instance, nullptr);
    KytUiElement::Create();
    if (!hwnd_)
        return 1;
    // An edit created without ES_PASSWORD reports 0 here. The fallback matters because
    // SetPasswordMode sends this character to mask the text, and sending 0 would unmask it.
    const auto ch = static_cast<WCHAR>(SendMessageW(hwnd_, EM_GETPASSWORDCHAR, 0, 0));
    passwordChar_ = ch ? ch : EDIT_PASSWORD_CHAR;
    // The object must be stored before the procedure is swapped: without it TextBoxProc bypasses
    // the edit and uses the default window procedure.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    previousProc_ =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TextBoxProc)));
    return 1;
}

void KytUiTextBox::Destroy()
{
    // Gives the edit its own procedure back, so a window that outlives this object no longer calls
    // into it. On a repeated call previousProc_ is null and this is skipped.
    if (hwnd_ && previousProc_ && kyt::win::IsWindow(hwnd_)) {
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previousProc_));
    }
    previousProc_ = nullptr;
    delete normalImage_;
    delete alternateImage_;
    normalImage_ = nullptr;
    alternateImage_ = nullptr;
    KytUiElement::Destroy();
}

void KytUiTextBox::Arrange(const KytUiRect& rect)
{
    PlaceInSlot(rect);
    // SWP_FRAMECHANGED forces WM_NCCALCSIZE even when the size is unchanged, which refreshes the
    // frame, button and padding values.
    if (hwnd_)
        SetWindowPos(hwnd_, nullptr, x_, y_, actualWidth_, actualHeight_, SWP_NOREDRAW | SWP_FRAMECHANGED);
}

int KytUiTextBox::RegisterCallback(const char* name, KytUiAnyFn fn, void* user)
{
    if (!name)
        return 0;
    struct Slot {
        const char* name;
        KytUiHandler* fn;
        void** user;
    };
    // One handler per event: registering a name again replaces the earlier pair, and a null
    // function switches the event off, since each is tested before it is called. Other names go to
    // the base class.
    const Slot slots[] = {
        {"OnTextChanged", &onTextChanged_, &onTextChangedUser_},
        {"OnClick", &onClick_, &onClickUser_},
        {"OnPress", &onPress_, &onPressUser_},
        {"OnRelease", &onRelease_, &onReleaseUser_},
        {"OnReturn", &onReturn_, &onReturnUser_},
        {"OnFocusIn", &onFocusIn_, &onFocusInUser_},
        {"OnFocusOut", &onFocusOut_, &onFocusOutUser_},
    };
    for (const Slot& s : slots) {
        if (std::strcmp(name, s.name) == 0) {
            *s.fn = reinterpret_cast<KytUiHandler>(fn);
            *s.user = user;
            return 1;
        }
    }
    return KytUiElement::RegisterCallback(name, fn, user);
}

// ---- text ----

int KytUiTextBox::GetText(char* buffer, int size)
{
    if (!buffer || size <= 0)
        return 0;
    // Emptied first, so each later failure leaves a valid empty string.
    buffer[0] = 0;
    if (!hwnd_)
        return 0;
    const int length = GetWindowTextLengthX(hwnd_);
    if (length <= 0)
        return 0;
    char* text = nullptr;
    if (DupText(&text) < 0)
        return 0;
    const size_t n = std::strlen(text);
    // The size counts UTF-8 bytes and the final zero: a lone "é" is one UTF-16 unit but two bytes,
    // so it needs a buffer of 3.
    if (n + 1 > static_cast<size_t>(size)) {
        free(text); // does not fit: nothing is given
        return 0;
    }
    std::memcpy(buffer, text, n + 1);
    free(text);
    return static_cast<int>(n);
}

int KytUiTextBox::DupText(char** out)
{
    if (!out || !hwnd_)
        return -1;
    const int length = GetWindowTextLengthW(hwnd_);
    if (length <= 0)
        return -1;
    // The extra zeroed element keeps the text terminated even if fewer characters are copied than
    // the length promised.
    auto* wide = static_cast<WCHAR*>(calloc(static_cast<size_t>(length) + 1, sizeof(WCHAR)));
    if (!wide)
        return -1;
    GetWindowTextW(hwnd_, wide, length + 1);
    char* utf8 = KytUiUtilities_Utf16ToUtf8(wide, -1);
    free(wide);
    if (!utf8)
        return -1;
    *out = utf8;
    // Counts bytes, not characters. The caller now owns the copy.
    return static_cast<int>(std::strlen(utf8));
}

bool KytUiTextBox::IsEmpty()
{
    return !hwnd_ || GetWindowTextLengthW(hwnd_) == 0;
}

void KytUiTextBox::SetMaxLength(int32_t n)
{
    maxLength_ = n;
    // To the edit, 0 means its built-in maximum, and negative values are sent as 0, though
    // maxLength_ keeps the number as given. The limit binds typing, not text set by the program.
    if (hwnd_)
        SendMessageW(hwnd_, EM_LIMITTEXT, static_cast<WPARAM>(n < 0 ? 0 : n), 0);
}

void KytUiTextBox::SetPasswordMode(int flag)
{
    passwordMode_ = flag ? 1 : 0;
    if (hwnd_) {
        // Sending 0 ends the masking; passwordChar_ keeps the character for the next time.
        SendMessageW(hwnd_, EM_SETPASSWORDCHAR, passwordMode_ ? passwordChar_ : 0, 0);
    }
}

void KytUiTextBox::SetReadOnly(int flag)
{
    if (hwnd_)
        SendMessageW(hwnd_, EM_SETREADONLY, flag ? TRUE : FALSE, 0);
}

void KytUiTextBox::SetSelection(int start, int end)
{
    // The sign must survive the cast, because -1 has a meaning: 0 and -1 select everything, and a
    // start of -1 removes the selection.
    if (hwnd_)
        SendMessageW(hwnd_, EM_SETSEL, static_cast<WPARAM>(static_cast<intptr_t>(start)), end);
}

void KytUiTextBox::SetCueBanner(const char* utf8)
{
    if (!hwnd_)
        return;
    WCHAR* wide = KytUiUtilities_Utf8ToUtf16(utf8 ? utf8 : "", nullptr);
    if (!wide)
        return;
    SendMessageW(hwnd_, EM_SETCUEBANNER, 0, reinterpret_cast<LPARAM>(wide));
    free(wide);
}

// ---- the embedded button ----

void KytUiTextBox::TakeImageSizes()
{
    if (!normalImage_)
        return;
    // The source size is what is read from the bitmap, the draw size what it covers on screen.
    // Both come from the normal image and serve the alternate one too, so the two need equal
    // dimensions.
    const KytUiSize source = normalImage_->GetSourceSize();
    const KytUiSize draw = normalImage_->GetSize();
    imageSourceW_ = source.GetWidth();
    imageSourceH_ = source.GetHeight();
    imageDrawW_ = draw.GetWidth();
    imageDrawH_ = draw.GetHeight();
}

void KytUiTextBox::SetButtonImages(HBITMAP normal1x, HBITMAP normal2x, HBITMAP alternate1x, HBITMAP alternate2x)
{
    // The field owns both wrappers, so a second call frees the first pair.
    delete normalImage_;
    delete alternateImage_;
    normalImage_ = new KytUiBitmap(normal1x, normal2x, GetScale());
    alternateImage_ = new KytUiBitmap(alternate1x, alternate2x, GetScale());
    TakeImageSizes();
    hover_ = 0;
    pressed_ = 0;
    leaveRequest_.cbSize = sizeof(TRACKMOUSEEVENT);
    // The button lies outside the client area, hence TME_NONCLIENT; leaving is then reported as
    // WM_NCMOUSELEAVE.
    leaveRequest_.dwFlags = TME_LEAVE | TME_NONCLIENT;
    leaveRequest_.hwndTrack = hwnd_;
    leaveRequest_.dwHoverTime = 0;
    imagesSet_ = 1;
    if (hwnd_) {
        // Sends WM_NCCALCSIZE before it returns, so imagesSet_ and the image sizes must be set by
        // now for the square to be reserved.
        SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0,
                     SWP_FRAMECHANGED | SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOMOVE | SWP_NOSIZE);
        RedrawWindow(hwnd_, nullptr, nullptr, RDW_FRAME | RDW_ERASENOW | RDW_UPDATENOW | RDW_INVALIDATE);
    }
}

void KytUiTextBox::SetButtonVisible(int flag)
{
    // Governs the drawing only; the square itself is reserved by imagesSet_.
    buttonVisible_ = flag ? 1 : 0;
    RepaintFrame();
}

void KytUiTextBox::RepaintFrame()
{
    if (hwnd_)
        RedrawWindow(hwnd_, nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE);
}

// Ends a press that did not become a click. The hook runs only if the button was down, so repeated
// mouse moves outside do not repeat it.
void KytUiTextBox::ClearPressed()
{
    if (!pressed_)
        return;
    pressed_ = 0;
    OnPressCleared();
}

// ---- messages ----

int KytUiTextBox::HandleMessage(KytUiMessage* msg)
{
    if (!hwnd_)
        return 0;
    switch (msg->message) {
    case WM_COMMAND:
        // The edit sends its notifications to its parent, so they arrive here and not in
        // Procedure; lParam tells which control sent them.
        if (reinterpret_cast<HWND>(msg->lParam) == hwnd_ && HIWORD(msg->wParam) == EN_CHANGE) {
            if (!onTextChanged_)
                return 0;
            onTextChanged_(this, onTextChangedUser_, 0);
            return 1;
        }
        return 0;
    // A read-only or disabled edit asks with WM_CTLCOLORSTATIC, an editable one with
    // WM_CTLCOLOREDIT. The default answer is both returned in the message and kept in background_.
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
        if (reinterpret_cast<HWND>(msg->lParam) == hwnd_) {
            msg->result = DefWindowProcW(msg->hwnd, msg->message, msg->wParam, msg->lParam);
            background_ = reinterpret_cast<HBRUSH>(msg->result);
        }
        return 0;
    case WM_DPICHANGED:
        // The order counts: the new scale first, then the bitmaps, then their sizes, and last the
        // frame change that places the image from them.
        RefreshDpi();
        if (imagesSet_) {
            if (normalImage_)
                normalImage_->SetScale(GetScale());
            if (alternateImage_)
                alternateImage_->SetScale(GetScale());
            TakeImageSizes();
        }
        SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0,
                     SWP_FRAMECHANGED | SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOMOVE | SWP_NOSIZE);
        RedrawWindow(hwnd_, nullptr, nullptr, RDW_FRAME | RDW_ERASENOW | RDW_UPDATENOW | RDW_INVALIDATE);
        return 0;
    default:
        return 0;
    }
}

LRESULT KytUiTextBox::TextBoxProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    KytUiTextBox* e = FromWindow(hwnd);
    if (!e)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    return e->Procedure(hwnd, msg, wParam, lParam);
}

LRESULT KytUiTextBox::Procedure(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    const WNDPROC p = previousProc_;
    auto callP = [&](UINT m, WPARAM w, LPARAM l) { return p ? CallWindowProcW(p, hwnd, m, w, l) : 0; };
    // Read from the live window, so it reflects the style the edit has now.
    const bool multiLine = (GetWindowLongPtrW(hwnd, GWL_STYLE) & ES_MULTILINE) != 0;
    bool handled = false;
    LRESULT result = 0;

    // First pass.
    switch (msg) {
    case WM_SETFOCUS:
        // The handler runs before the edit itself reacts to the focus change.
        if (onFocusIn_)
            onFocusIn_(this, onFocusInUser_, 0);
        result = callP(msg, wParam, lParam);
        handled = true;
        break;
    case WM_KILLFOCUS:
        if (onFocusOut_)
            onFocusOut_(this, onFocusOutUser_, 0);
        result = callP(msg, wParam, lParam);
        handled = true;
        break;
    case WM_CHAR:
        // Only swallows the character; OnReturn is raised by WM_KEYUP. Without a handler Enter
        // reaches the edit as usual.
        if (wParam == 13 && onReturn_) {
            return 0; // neither a beep nor a line break
        }
        break;
    case WM_KEYUP:
        // Waiting for the key to come up raises the event once, however long Enter is held and
        // repeats.
        if (wParam == VK_RETURN && onReturn_ && !(GetWindowLongPtrW(hwnd, GWL_STYLE) & ES_WANTRETURN))
            onReturn_(this, onReturnUser_, 0);
        result = callP(msg, wParam, lParam);
        handled = true;
        break;
    case WM_NCCALCSIZE: {
        // The edit computes its client area first; the code below then trims that result.
        result = callP(msg, wParam, lParam);
        handled = true;
        if (multiLine)
            break;
        // The message carries one of two structures, and wParam says which; in both cases this is
        // the rectangle to shrink.
        RECT* r = wParam ? &reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam)->rgrc[0] : reinterpret_cast<RECT*>(lParam);
        if (!r)
            break;
        const int w = r->right - r->left;
        const int h = r->bottom - r->top;
        frameRect_ = RECT{0, 0, w, h};
        // The square's side is the field's height. A 200 by 30 field with a 16 by 16 image gets a
        // button from 170 to 200, the image at 177, 7, and a client area 30 pixels narrower.
        if (imagesSet_) {
            buttonRect_ = RECT{w - h, 0, w, h};
            imageX_ = (w - h) + (h - imageDrawW_) / 2;
            imageY_ = (h - imageDrawH_) / 2;
            r->right -= h;
        } else {
            r->right -= 1;
        }
        // An edit puts its single line at the top of the client area, so cutting equal strips
        // above and below centres it. With a height of 30 and a line of 16 each strip is 7 pixels.
        int lineHeight = 0;
        if (HDC dc = GetWindowDC(hwnd)) {
            const auto font = reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0));
            HGDIOBJ old = font ? SelectObject(dc, font) : nullptr;
            TEXTMETRICW tm;
            if (GetTextMetricsW(dc, &tm))
                lineHeight = tm.tmHeight;
            if (old)
                SelectObject(dc, old);
            ReleaseDC(hwnd, dc);
        }
        // Halved as an unsigned number: a line taller than the field gives a large padding.
        textPadding_ = static_cast<int32_t>(static_cast<uint32_t>(h - lineHeight) / 2u);
        r->top += textPadding_;
        r->bottom -= textPadding_;
        // Leaves a column free for the frame's left line; the right line falls in the button
        // square or in the column removed above.
        r->left += 1;
        break;
    }
    case WM_NCPAINT: {
        result = callP(msg, wParam, lParam);
        handled = true;
        if (multiLine)
            break;
        HDC dc = GetWindowDC(hwnd);
        if (!dc)
            break;
        HBRUSH background = GetBackground();
        if (background) {
            // These strips and the button square lie outside the client area, so the edit's own
            // background does not cover them.
            const RECT top{frameRect_.left, frameRect_.top, frameRect_.right, frameRect_.top + textPadding_};
            const RECT bottom{frameRect_.left, frameRect_.bottom - textPadding_, frameRect_.right, frameRect_.bottom};
            FillRect(dc, &buttonRect_, background);
            FillRect(dc, &top, background);
            FillRect(dc, &bottom, background);
        }
        HPEN pen = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_ACTIVEBORDER));
        HGDIOBJ oldPen = SelectObject(dc, pen);
        POINT saved{};
        // LineTo leaves out its end point, which the next line then draws. The -1 is needed
        // because right and bottom are exclusive.
        MoveToEx(dc, frameRect_.left, frameRect_.top, &saved);
        LineTo(dc, frameRect_.right - 1, frameRect_.top);
        LineTo(dc, frameRect_.right - 1, frameRect_.bottom - 1);
        LineTo(dc, frameRect_.left, frameRect_.bottom - 1);
        LineTo(dc, frameRect_.left, frameRect_.top);
        MoveToEx(dc, saved.x, saved.y, nullptr);
        SelectObject(dc, oldPen);
        DeleteObject(pen);
        KytUiBitmap* image = pressed_ ? alternateImage_ : normalImage_;
        if (buttonVisible_ && image && image->GetCurrent()) {
            HDC mem = CreateCompatibleDC(dc);
            HGDIOBJ old = SelectObject(mem, image->GetCurrent());
            // Uses the bitmap's own alpha channel, which AlphaBlend expects to be premultiplied;
            // 255 adds no further fading.
            BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
            AlphaBlend(dc, imageX_, imageY_, imageDrawW_, imageDrawH_, mem, 0, 0, imageSourceW_, imageSourceH_, blend);
            SelectObject(mem, old);
            DeleteDC(mem);
        }
        ReleaseDC(hwnd, dc);
        break;
    }
    case WM_ERASEBKGND:
        if (!multiLine) {
            result = callP(msg, wParam, lParam);
            handled = true;
            // The frame is invalidated along with the client area, so both are repainted together.
            RedrawWindow(hwnd, nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE);
        }
        break;
    default:
        break;
    }

    // Second pass: the embedded button.
    if (imagesSet_) {
        RECT wr{};
        GetWindowRect(hwnd, &wr);
        const int width = buttonRect_.right - buttonRect_.left;
        // Non-client mouse messages carry screen coordinates, so the area is built from the
        // window's screen rectangle. With the right edge at 500 and a width of 30 it covers 470 to
        // 499. For messages without a point in lParam the result means nothing and is not used.
        const RECT hitArea{wr.right - width, wr.top, wr.right, wr.bottom};
        const bool inside = Inside(hitArea, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
        switch (msg) {
        case WM_NCHITTEST:
            // Calling the square a border makes Windows send the WM_NC mouse messages handled
            // below instead of client ones to the edit.
            if (inside)
                return HTBORDER;
            return handled ? result : callP(msg, wParam, lParam);
        case WM_NCMOUSEMOVE:
            hover_ = inside ? 1 : 0;
            // Sliding off the button while holding it cancels the press; sliding back does not
            // restore it.
            if (!inside)
                ClearPressed();
            else if (!tracking_) {
                // A leave request is good for one notice, so tracking_ stays set until
                // WM_NCMOUSELEAVE clears it and the next move asks again.
                leaveRequest_.hwndTrack = hwnd;
                tracking_ = TrackMouseEvent(&leaveRequest_) ? 1 : 0;
            }
            RepaintFrame();
            return 0;
        case WM_NCLBUTTONDOWN:
        // Windows reports the second of two quick presses as a double click, so it is treated as
        // an ordinary press.
        case WM_NCLBUTTONDBLCLK:
            if (inside)
                hover_ = 1;
            if (hover_ && !pressed_) {
                if (onPress_)
                    onPress_(this, onPressUser_, 0);
                pressed_ = 1;
                RepaintFrame();
            }
            return 0;
        case WM_NCLBUTTONUP:
            if (!inside) {
                ClearPressed();
            } else if (pressed_) {
                // Click comes before release, and pressed_ is still 1 in both handlers. A press
                // that ends outside raises neither and goes through ClearPressed.
                if (onClick_)
                    onClick_(this, onClickUser_, 0);
                if (onRelease_)
                    onRelease_(this, onReleaseUser_, 0);
                pressed_ = 0;
                RepaintFrame();
            }
            return 0;
        case WM_NCMOUSELEAVE:
            hover_ = 0;
            ClearPressed();
            tracking_ = 0;
            RepaintFrame();
            return handled ? result : callP(msg, wParam, lParam);
        default:
            break;
        }
    }
    // The edit has already seen this message in the first pass and must not get it twice.
    if (handled)
        return result;
    return callP(msg, wParam, lParam);
}

// ---- password box ----

KytUiPasswordBox::KytUiPasswordBox(KytUiElement* parent) : KytUiTextBox(parent, 0)
{
    SetPasswordMode(1);
    uiClass_ = "KytUiPasswordBox";
    // The base constructor has made the window, so this adds only the button.
    KytUiPasswordBox::Create();
}

KytUiPasswordBox::~KytUiPasswordBox() = default;

int KytUiPasswordBox::Init()
{
    // The base Init is not called, since it would create a native edit.
    SetPasswordMode(1);
    uiClass_ = "KytUiPasswordBox";
    return KytUiPasswordBox::Create();
}

int KytUiPasswordBox::Create()
{
    KytUiResources* provider = KytUiResources_Current();
    // Image 1 is the normal picture and image 2 the one shown while pressed; the last argument
    // picks the 1x or 2x version.
    SetButtonImages(KytUiResources_GetNamedImage(provider, 1, 0), KytUiResources_GetNamedImage(provider, 1, 1),
                    KytUiResources_GetNamedImage(provider, 2, 0), KytUiResources_GetNamedImage(provider, 2, 1));
    // Revealing occupies these two event slots. Registering another handler under either name
    // would replace that half of it; OnClick stays free.
    RegisterCallback("OnPress", &KytUiPasswordBox::OnRevealPress, nullptr);
    RegisterCallback("OnRelease", &KytUiPasswordBox::OnRevealRelease, nullptr);
    SetButtonVisible(1);
    return 1;
}

void KytUiPasswordBox::OnPressCleared()
{
    // A cancelled press raises no OnRelease, so without this the text would stay readable after
    // the mouse slid off the button.
    SetPasswordMode(1);
}

int KytUiPasswordBox::OnRevealPress(KytUiElement* element, void*, intptr_t)
{
    // The cast holds because Procedure passes the field itself, and this handler is registered
    // only by password boxes.
    static_cast<KytUiPasswordBox*>(element)->SetPasswordMode(0);
    return 0;
}

int KytUiPasswordBox::OnRevealRelease(KytUiElement* element, void*, intptr_t)
{
    static_cast<KytUiPasswordBox*>(element)->SetPasswordMode(1);
    return 0;
}
