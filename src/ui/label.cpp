/*
 * Implements a text element on top of a native STATIC control that is created as a child of the
 * element tree's window. Layout runs in two passes: Measure sizes the text with DrawTextW and
 * raises the minimum and desired sizes, then Arrange moves the native control into its content
 * slot. HandleMessage answers the colour and draw requests that a static control sends to its
 * parent. Measuring and owner drawing take their flags from the same GetDrawFormat, so wrapping,
 * alignment and ellipsis agree between the two.
 */
#include "ui/label.h"

#include "platform/ui/controls.h"
#include "ui/utilities.h"
#include "utils/log.h"

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytUiLabel";

// Removes itself on WM_NCDESTROY, the last message a window gets, and still passes that message on
// so that the rest of the chain can clean up.
LRESULT LabelSubclass(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR id, UINT_PTR)
{
    switch (msg) {
    case WM_LBUTTONDOWN:
        return 0; // a click on a label does nothing
    case WM_NCDESTROY:
        RemoveWindowSubclass(hwnd, &LabelSubclass, id);
        return DefSubclassProc(hwnd, msg, wParam, lParam);
    default:
        return DefSubclassProc(hwnd, msg, wParam, lParam);
    }
}

} // namespace

KytUiLabel::KytUiLabel(KytUiElement* parent) : KytUiLabel(parent, 0)
{
}

// Creates the native window at once and ignores the result: under a window that has no handle yet
// the label still exists, with a null hwnd_, which the setters and HandleMessage check for.
KytUiLabel::KytUiLabel(KytUiElement* parent, uint8_t wordWrap) : KytUiElement(parent)
{
    SetNames();
    Create();
    autoWidth_ = 1;
    wordWrap_ = wordWrap;
}

KytUiLabel::~KytUiLabel() = default;

void KytUiLabel::SetNames()
{
    uiClass_ = "KytUiLabel";
    SetWindowClassName("STATIC");
}

int KytUiLabel::Init()
{
    SetNames();
    return Create();
}

// A maximum width of 1 or more wins over the set width. The value is unscaled; Measure applies the
// DPI.
int32_t KytUiLabel::GetWrapWidth() const
{
    return maxWidth_ >= 1 ? maxWidth_ : width_;
}

UINT KytUiLabel::GetDrawFormat() const
{
    UINT format = 0;
    switch (ellipsis_) {
    case 0x4000:
        format |= DT_END_ELLIPSIS;
        break;
    case 0x8000:
        format |= DT_PATH_ELLIPSIS;
        break;
    case 0xC000:
        format |= DT_WORD_ELLIPSIS;
        break;
    default:
        break;
    }
    if (innerHorzAlign_ == KytUiAlignment_Center)
        format |= DT_CENTER;
    else if (innerHorzAlign_ == KytUiAlignment_Right)
        format |= DT_RIGHT;
    if (wordWrap_)
        format |= DT_WORDBREAK;
    return format;
}

int KytUiLabel::Create()
{
    KytUiElement* w = GetParentWindow();
    if (!w) {
        KYT_LOG_W(TAG, "KytUiLabel::Create: root element must be a window");
        return 0;
    }
    if (!w->GetHandle())
        return 0;
    InitCommonControls();
    // SS_OWNERDRAW makes the control ask its parent to paint it through WM_DRAWITEM, which
    // HandleMessage answers.
    style_ |= GetBaseStyle() | SS_NOTIFY | SS_OWNERDRAW;
    // Created with an empty rectangle; the real position and size come from Arrange.
    HWND hwnd =
        CreateWindowExX(exStyle_, "STATIC", GetText(), style_, 0, 0, 0, 0, w->GetHandle(),
                        reinterpret_cast<HMENU>(static_cast<intptr_t>(controlId_)), classRecord_.instance, nullptr);
    if (!hwnd)
        return 0;
    hwnd_ = hwnd;
    SetWindowSubclass(hwnd, &LabelSubclass, 1, 0);
    KytUiElement::Create();
    if (!owner_ && w->GetBackground())
        SetBackground(w->GetBackground());
    return 1;
}

void KytUiLabel::SetEllipsis(int32_t mode)
{
    ellipsis_ = mode;
    if (!hwnd_)
        return;
    DWORD bits = 0;
    if (mode == 0x4000)
        bits = SS_ENDELLIPSIS;
    else if (mode == 0x8000)
        bits = SS_PATHELLIPSIS;
    else if (mode == 0xC000)
        bits = SS_WORDELLIPSIS;
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_STYLE));
    // The old bits must be cleared first because the modes overlap: 0x4000 merely OR-ed onto
    // 0x8000 would give 0xC000, the word ellipsis.
    SetWindowLongPtrW(hwnd_, GWL_STYLE, static_cast<LONG_PTR>((style & ~SS_ELLIPSISMASK) | bits));
}

void KytUiLabel::SetInnerHorzAlign(int32_t value)
{
    innerHorzAlign_ = value;
    if (!hwnd_)
        return;
    DWORD align = SS_LEFT;
    if (value == KytUiAlignment_Center)
        align = SS_CENTER;
    else if (value == KytUiAlignment_Right)
        align = SS_RIGHT;
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_STYLE));
    SetWindowLongPtrW(hwnd_, GWL_STYLE, static_cast<LONG_PTR>((style & ~DWORD(0xF)) | align));
    InvalidateRect(hwnd_, nullptr, TRUE);
}

// Grows rect to fit the text without drawing it. With DT_WORDBREAK the incoming width is the wrap
// limit. If no device context is available, rect stays as passed.
void KytUiLabel::MeasureText(RECT* rect, UINT format)
{
    std::u16string copy = textUtf16_;
    // A closing " :" is measured with a no-break space, so that the colon
    // never wraps away from its word in the measured size.
    if (copy.size() >= 2 && copy[copy.size() - 1] == u':' && copy[copy.size() - 2] == u' ')
        copy[copy.size() - 2] = u'\u00A0';
    // The screen's device context is used, so measuring does not depend on the label having a
    // window.
    HDC dc = GetDC(nullptr);
    if (!dc)
        return;
    HFONT font = GetFontHandle();
    if (!font)
        font = FontCache_GetFont(FontCache_Get(), &font_, GetDpi() > 0 ? GetDpi() : 96);
    HGDIOBJ old = font ? SelectObject(dc, font) : nullptr;
    DrawTextW(dc, reinterpret_cast<WCHAR*>(copy.data()), static_cast<int>(copy.size()), rect, DT_CALCRECT | format);
    // The font must be deselected before the device context is released.
    if (old)
        SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
}

// Sets the content size, then raises the minimum and desired sizes to hold it plus the scaled
// margins. Empty text is not measured and leaves the tooltip as it was.
void KytUiLabel::Measure(const KytUiSize* available)
{
    MeasureSelf(available);
    const int marginW = ScaleForDpi(margin_.GetHorizontal());
    const int marginH = ScaleForDpi(margin_.GetVertical());
    contentSize_.SetWidth((available ? available->GetWidth() : desiredSize_.GetWidth()) - marginW);
    if (!text_.empty()) {
        RECT r1{0, 0, 0, 0};
        if (wordWrap_)
            r1.right = ScaleForDpi(GetWrapWidth());
        MeasureText(&r1, GetDrawFormat());
        contentSize_.SetHeight(r1.bottom - r1.top);
        if (autoWidth_)
            contentSize_.SetWidth(r1.right - r1.left);
        if (ellipsis_ > 0) {
            // Measures again without the ellipsis flags to see whether text is lost: if the first
            // pass gave a width of 80 and this one gives 120, the text counts as cut and the
            // tooltip shows it in full.
            RECT r2{0, 0, r1.right - r1.left, r1.bottom - r1.top};
            MeasureText(&r2, wordWrap_ ? DT_WORDBREAK : 0);
            const bool cut = (r1.right - r1.left) < (r2.right - r2.left);
            if (cut)
                SetToolTipText(text_.c_str());
            ActivateToolTip(cut ? 1 : 0);
        }
    }
    minimumSize_.SetHeight(marginH + contentSize_.GetHeight());
    // The desired size is only ever raised: with a minimum height of 24, a desired 20 becomes 24
    // and a desired 30 stays.
    if (desiredSize_.GetHeight() < minimumSize_.GetHeight())
        desiredSize_.SetHeight(minimumSize_.GetHeight());
    if (autoWidth_) {
        minimumSize_.SetWidth(marginW + contentSize_.GetWidth());
        if (desiredSize_.GetWidth() < minimumSize_.GetWidth())
            desiredSize_.SetWidth(minimumSize_.GetWidth());
    }
}

// Places the native window at the content slot's corner but with the measured content size, not
// the slot's size. SWP_NOREDRAW means that nothing is repainted here.
void KytUiLabel::ArrangeAtContentSize(KytUiElement* element, const KytUiRect& rect)
{
    element->PlaceInSlot(rect);
    element->PlaceContent();
    if (HWND hwnd = element->GetHandle()) {
        const KytUiRect slot = element->GetContentSlot();
        const KytUiSize size = element->GetContentSize();
        SetWindowPos(hwnd, nullptr, slot.GetLeft(), slot.GetTop(), size.GetWidth(), size.GetHeight(),
                     SWP_NOREDRAW | SWP_FRAMECHANGED);
    }
}

void KytUiLabel::Arrange(const KytUiRect& rect)
{
    ArrangeAtContentSize(this, rect);
}

// Returns 1 when the message is handled, with the reply in msg->result, and 0 otherwise.
// WM_DPICHANGED refreshes the DPI yet still returns 0.
int KytUiLabel::HandleMessage(KytUiMessage* msg)
{
    if (msg->message == WM_DPICHANGED)
        RefreshDpi();
    switch (msg->message) {
    case WM_ERASEBKGND:
        msg->result = 1;
        return 1;
    case WM_CTLCOLORSTATIC: {
        // The parent gets this message for each of its static controls, so those of other controls
        // are left unhandled.
        if (!hwnd_ || reinterpret_cast<HWND>(msg->lParam) != hwnd_)
            return 0;
        HDC hdc = reinterpret_cast<HDC>(msg->wParam);
        if (HBRUSH foreground = GetForeground())
            SetTextColor(hdc, KytUiUtilities_GetBrushColor(foreground));
        if (HBRUSH background = GetBackground()) {
            SetBkColor(hdc, KytUiUtilities_GetBrushColor(background));
            msg->result = reinterpret_cast<LRESULT>(background);
        } else {
            // Without a background brush the text is drawn transparently and the null brush paints
            // nothing, so what lies behind stays visible.
            SetBkMode(hdc, TRANSPARENT);
            msg->result = reinterpret_cast<LRESULT>(GetStockObject(NULL_BRUSH));
        }
        return 1;
    }
    case WM_DRAWITEM: {
        auto* dis = reinterpret_cast<DRAWITEMSTRUCT*>(msg->lParam);
        if (!hwnd_ || !dis || dis->hwndItem != hwnd_)
            return 0;
        if (HBRUSH background = GetBackground())
            FillRect(dis->hDC, &dis->rcItem, background);
        HFONT font = GetFontHandle();
        HGDIOBJ old = font ? SelectObject(dis->hDC, font) : nullptr;
        if (HBRUSH foreground = GetForeground())
            SetTextColor(dis->hDC, KytUiUtilities_GetBrushColor(foreground));
        SetBkMode(dis->hDC, TRANSPARENT);
        std::u16string copy = textUtf16_;
        RECT r = dis->rcItem;
        DrawTextW(dis->hDC, reinterpret_cast<WCHAR*>(copy.data()), static_cast<int>(copy.size()), &r, GetDrawFormat());
        if (old)
            SelectObject(dis->hDC, old);
        msg->result = TRUE;
        return 1;
    }
    default:
        return 0;
    }
}
