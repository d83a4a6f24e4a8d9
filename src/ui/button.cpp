/*
 * Wraps native BUTTON windows as layout elements: each is created under its parent window at zero
 * size, measured, and given its place when arranged. Messages reach HandleMessage, which picks out
 * those carrying the element's own window handle and turns clicks into a call of the one
 * registered handler. The radio button reuses the push button's creation, measuring and handler
 * fields, while the check box derives from the element directly and measures its text itself. The
 * checked state lives in the native window alone. Names, control id and the multi-line flag must
 * be set before Create, which reads them.
 */
#include "ui/button.h"

#include "platform/ui/controls.h"
#include "platform/ui/monitor.h"
#include "ui/label.h"
#include "ui/utilities.h"
#include "utils/log.h"

#include <algorithm>
#include <cstring>

using namespace kyt::win;

namespace {

constexpr DWORD kPushStyle = BS_CENTER | BS_MULTILINE; // 0x2300

// An indeterminate box and a missing window both count as not checked.
bool Checked(HWND hwnd)
{
    return hwnd && SendMessageW(hwnd, BM_GETCHECK, 0, 0) == static_cast<LRESULT>(BST_CHECKED);
}

void SetCheck(HWND hwnd, int flag)
{
    // Only the low byte is sent, so 256 unchecks just as 0 does.
    if (hwnd)
        SendMessageW(hwnd, BM_SETCHECK, static_cast<WPARAM>(flag & 0xFF), 0);
}

bool FromOwnWindow(const KytUiMessage* msg, HWND hwnd)
{
    // Menu and accelerator commands carry lParam 0, which would equal a null hwnd_; hence the test
    // for a window first.
    return hwnd && msg->message == WM_COMMAND && reinterpret_cast<HWND>(msg->lParam) == hwnd;
}

} // namespace

// ---- KytUiButton ----

KytUiButton::KytUiButton(KytUiElement* parent) : KytUiElement(parent)
{
    SetButtonNames("KytUiButton");
    // Inside a constructor the virtual call reaches this class's own Create, not that of a derived
    // class.
    Create();
}

KytUiButton::KytUiButton(KytUiElement* parent, int32_t controlId) : KytUiElement(parent)
{
    SetButtonNames("KytUiButton");
    // Set before Create, which hands the id to the native window.
    controlId_ = controlId;
    Create();
}

// For derived classes: the other constructors would already have made a push button window before
// the derived constructor could ask for its own style.
KytUiButton::KytUiButton(KytUiElement* parent, NoCreate) : KytUiElement(parent)
{
    SetButtonNames("KytUiButton");
}

KytUiButton::~KytUiButton() = default;

// Also drops the handler, which Init does not: a callback registered before Init stays in place.
void KytUiButton::SetButtonNames(const char* uiClass)
{
    onClick_ = nullptr;
    onClickUser_ = nullptr;
    uiClass_ = uiClass;
    SetWindowClassName("BUTTON");
    tabStop_ = 1;
}

int KytUiButton::Init()
{
    uiClass_ = "KytUiButton";
    SetWindowClassName("BUTTON");
    tabStop_ = 1;
    return Create();
}

int KytUiButton::CreateButtonWindow(DWORD style, bool boxBackground)
{
    KytUiElement* w = GetParentWindow();
    // A parent window that has no native handle yet makes creation fail without a log line.
    if (!w || !w->GetHandle())
        return 0;
    InitCommonControls();
    style_ = style;
    // For a child window the HMENU argument carries the control id, which comes back in
    // WM_COMMAND. Position and size are 0 until Arrange.
    HWND hwnd =
        CreateWindowExX(exStyle_, GetWindowClassName(), GetText(), style_, 0, 0, 0, 0, w->GetHandle(),
                        reinterpret_cast<HMENU>(static_cast<intptr_t>(controlId_)), classRecord_.instance, nullptr);
    if (!hwnd)
        return 0;
    hwnd_ = hwnd;
    KytUiElement::Create();
    // The brush taken here is what GetBackground later offers BoxColors for painting behind the
    // box.
    if (boxBackground && w->GetBackground())
        SetBackground(w->GetBackground());
    return 1;
}

int KytUiButton::Create()
{
    if (!GetParentWindow()) {
        KYT_LOG_W("KytUiButton", "KytUiButton::Create: root element must be a window");
        return 0;
    }
    // BS_PUSHBUTTON is 0, so a style without type bits already means a push button.
    return CreateButtonWindow(GetBaseStyle() | kPushStyle, false);
}

int KytUiButton::GetIdealSize(int32_t* width, int32_t* height)
{
    if (!hwnd_ || !width || !height)
        return 0;
    // A non-zero width going in asks for the ideal height at that width; 0 asks for both.
    SIZE s{*width, *height};
    if (!SendMessageW(hwnd_, BCM_GETIDEALSIZE, 0, reinterpret_cast<LPARAM>(&s)))
        return 0;
    *width = s.cx;
    *height = s.cy;
    return 1;
}

LRESULT KytUiButton::SetShield(int flag)
{
    return hwnd_ ? SendMessageW(hwnd_, BCM_SETSHIELD, 0, flag) : 0;
}

// A fixed width or height leaves the whole measuring to the base class. Otherwise the native
// button is asked, and if it can't answer, the sizes from MeasureSelf stand.
void KytUiButton::MeasureIdeal(const KytUiSize* available)
{
    MeasureSelf(available);
    if (width_ > 0 || height_ > 0) {
        KytUiElement::Measure(available);
        return;
    }
    SIZE s{0, 0};
    if (!hwnd_ || !SendMessageW(hwnd_, BCM_GETIDEALSIZE, 0, reinterpret_cast<LPARAM>(&s)))
        return;
    contentSize_.SetWidth(s.cx);
    // The minimum includes the margins, the content size doesn't. With scaled margins of 30 and an
    // ideal width of 75 the minimum is 105, and a desired width of 80 is raised to 105; a larger
    // one stays.
    minimumSize_.SetWidth(ScaleForDpi(margin_.GetHorizontal()) + s.cx);
    if (desiredSize_.GetWidth() < minimumSize_.GetWidth())
        desiredSize_.SetWidth(minimumSize_.GetWidth());
    contentSize_.SetHeight(s.cy);
    minimumSize_.SetHeight(ScaleForDpi(margin_.GetVertical()) + s.cy);
    if (desiredSize_.GetHeight() < minimumSize_.GetHeight())
        desiredSize_.SetHeight(minimumSize_.GetHeight());
}

void KytUiButton::ArrangeIdeal(const KytUiRect& rect)
{
    // Must be the same test as in MeasureIdeal, so that an element is measured and arranged by the
    // same rules.
    if (width_ > 0 || height_ > 0) {
        KytUiElement::Arrange(rect);
        return;
    }
    PlaceInSlot(rect);
    PlaceContent();
    // Moves the window without repainting it; SWP_FRAMECHANGED has the frame recalculated even if
    // the size is the same.
    if (hwnd_)
        SetWindowPos(hwnd_, nullptr, contentSlot_.GetLeft(), contentSlot_.GetTop(), contentSlot_.GetWidth(),
                     contentSlot_.GetHeight(), SWP_NOREDRAW | SWP_FRAMECHANGED);
}

void KytUiButton::Measure(const KytUiSize* available)
{
    MeasureIdeal(available);
}

void KytUiButton::Arrange(const KytUiRect& rect)
{
    ArrangeIdeal(rect);
}

int KytUiButton::HandleMessage(KytUiMessage* msg)
{
    if (msg->message == WM_DPICHANGED) {
        RefreshDpi();
        return 0;
    }
    // Without a handler the click is reported as not handled.
    if (FromOwnWindow(msg, hwnd_) && onClick_) {
        onClick_(this, onClickUser_, 0);
        return 1;
    }
    return 0;
}

// The name must match exactly, case included. There is one slot, so a second registration replaces
// the first, and a null function turns the event off. Radio buttons inherit this.
int KytUiButton::RegisterCallback(const char* name, KytUiAnyFn fn, void* user)
{
    if (name && std::strcmp(name, "OnClick") == 0) {
        onClick_ = reinterpret_cast<KytUiHandler>(fn);
        onClickUser_ = user;
        return 1;
    }
    return 0;
}

int KytUiButton::BoxColors(KytUiMessage* msg)
{
    HBRUSH background = GetBackground();
    // Without a background brush the message stays unhandled and the device context untouched.
    if (!background)
        return 0;
    HDC hdc = reinterpret_cast<HDC>(msg->wParam);
    if (HBRUSH foreground = GetForeground())
        SetTextColor(hdc, KytUiUtilities_GetBrushColor(foreground));
    // The text's own background gets the brush's colour, so that it doesn't stand out from the
    // area the returned brush paints.
    SetBkColor(hdc, KytUiUtilities_GetBrushColor(background));
    msg->result = reinterpret_cast<LRESULT>(background);
    return 1;
}

// ---- KytUiRadioButton ----

KytUiRadioButton::KytUiRadioButton(KytUiElement* parent) : KytUiButton(parent, NoCreate{})
{
    // Replaces the name set by the base constructor; the Create below is the radio button's own,
    // as the object already has this type here.
    uiClass_ = "KytUiRadioButton";
    Create();
}

KytUiRadioButton::~KytUiRadioButton() = default;

int KytUiRadioButton::Init()
{
    uiClass_ = "KytUiRadioButton";
    SetWindowClassName("BUTTON");
    tabStop_ = 1;
    return Create();
}

int KytUiRadioButton::Create()
{
    if (!GetParentWindow()) {
        KYT_LOG_W("KytUiRadioButton", "KytUiRadioButton::Create: root element must be a window");
        return 0;
    }
    // BS_RADIOBUTTON, unlike the auto style, doesn't check itself on a click; HandleMessage does
    // that.
    return CreateButtonWindow(GetBaseStyle() | BS_RADIOBUTTON, true);
}

int KytUiRadioButton::HandleMessage(KytUiMessage* msg)
{
    switch (msg->message) {
    case WM_DPICHANGED:
        RefreshDpi();
        return 0;
    case WM_CTLCOLORSTATIC:
        // The parent gets this message for its other static controls too, so the handle decides
        // whose it is.
        return hwnd_ && reinterpret_cast<HWND>(msg->lParam) == hwnd_ ? BoxColors(msg) : 0;
    case WM_COMMAND:
        if (!FromOwnWindow(msg, hwnd_) || HIWORD(msg->wParam) != BN_CLICKED)
            return 0;
        // Only a click that checks it counts; the siblings are the handler's.
        if (Checked(hwnd_))
            return 0;
        // Checked before the handler runs, which therefore sees IsChecked as true, and checked
        // even if no handler is registered.
        SetCheck(hwnd_, static_cast<int>(BST_CHECKED));
        if (!onClick_)
            return 0;
        onClick_(this, onClickUser_, 0);
        return 1;
    default:
        return 0;
    }
}

bool KytUiRadioButton::IsChecked()
{
    return Checked(hwnd_);
}

void KytUiRadioButton::SetChecked(int flag)
{
    SetCheck(hwnd_, flag);
}

// ---- KytUiCheckBox ----

KytUiCheckBox::KytUiCheckBox(KytUiElement* parent) : KytUiCheckBox(parent, 0)
{
}

KytUiCheckBox::KytUiCheckBox(KytUiElement* parent, uint8_t multiLine) : KytUiElement(parent)
{
    onBoxChecked_ = nullptr;
    onBoxCheckedUser_ = nullptr;
    // Create reads this for the window style, so it has to be set first; any non-zero value
    // becomes 1.
    multiLine_ = multiLine ? 1 : 0;
    SetNames();
    Create();
}

KytUiCheckBox::~KytUiCheckBox() = default;

void KytUiCheckBox::SetNames()
{
    uiClass_ = "KytUiCheckBox";
    SetWindowClassName("BUTTON");
    tabStop_ = 1;
}

int KytUiCheckBox::Init()
{
    SetNames();
    return Create();
}

int KytUiCheckBox::Create()
{
    KytUiElement* w = GetParentWindow();
    if (!w) {
        KYT_LOG_W("KytUiCheckBox", "KytUiCheckBox::Create: root element must be a window");
        return 0;
    }
    if (!w->GetHandle())
        return 0;
    InitCommonControls();
    // With the auto style the native window toggles itself, so HandleMessage only has to report
    // the click.
    style_ = GetBaseStyle() | BS_AUTOCHECKBOX | (multiLine_ ? BS_MULTILINE : 0);
    HWND hwnd =
        CreateWindowExX(exStyle_, GetWindowClassName(), GetText(), style_, 0, 0, 0, 0, w->GetHandle(),
                        reinterpret_cast<HMENU>(static_cast<intptr_t>(controlId_)), classRecord_.instance, nullptr);
    if (!hwnd)
        return 0;
    hwnd_ = hwnd;
    KytUiElement::Create();
    if (w->GetBackground())
        SetBackground(w->GetBackground());
    return 1;
}

// Adds up check mark, a gap of one scaled unit and the text as DrawTextW would lay it out. Empty
// text keeps the sizes from MeasureSelf.
void KytUiCheckBox::Measure(const KytUiSize* available)
{
    MeasureSelf(available);
    if (text_.empty())
        return;
    // A multi-line box of scaled width 200 with a mark of 15 and a gap of 1 leaves 184 for the
    // text to wrap at.
    const int bw = ScaleForDpi(GetSystemMetrics(SM_CXMENUCHECK));
    const int bh = ScaleForDpi(GetSystemMetrics(SM_CYMENUCHECK));
    // A multi-line box without a fixed width has nothing to wrap at: one line.
    RECT r{0, 0, multiLine_ ? std::max(0, ScaleForDpi(width_) - bw - ScaleForDpi(1)) : 0, 0};
    // The screen's context is enough for measuring and needs no window of the element's own. If
    // there is none, the text counts as 0 x 0.
    HDC dc = GetDC(nullptr);
    if (dc) {
        HFONT font = GetFontHandle();
        // Without a font handle of its own the element measures with the cached font for its DPI,
        // or for 96 if that isn't positive.
        if (!font)
            font = FontCache_GetFont(FontCache_Get(), &font_, GetDpi() > 0 ? GetDpi() : 96);
        HGDIOBJ old = font ? SelectObject(dc, font) : nullptr;
        std::u16string copy = textUtf16_;
        DrawTextW(dc, reinterpret_cast<WCHAR*>(copy.data()), static_cast<int>(copy.size()), &r,
                  DT_CALCRECT | (multiLine_ && r.right > 0 ? DT_WORDBREAK : 0));
        // The old font goes back in before the context is released, so that the element's font
        // isn't left selected there.
        if (old)
            SelectObject(dc, old);
        ReleaseDC(nullptr, dc);
    }
    // A 15 x 15 mark, gap 1 and text of 60 x 16 give 76 x 16: widths add up, the taller part sets
    // the height.
    contentSize_ =
        KytUiSize(bw + ScaleForDpi(1) + (r.right - r.left), std::max(bh, static_cast<int>(r.bottom - r.top)));
    const int needW = contentSize_.GetWidth() + ScaleForDpi(margin_.GetHorizontal());
    const int needH = contentSize_.GetHeight() + ScaleForDpi(margin_.GetVertical());
    if (desiredSize_.GetWidth() < needW)
        desiredSize_.SetWidth(needW);
    if (desiredSize_.GetHeight() < needH)
        desiredSize_.SetHeight(needH);
}

void KytUiCheckBox::Arrange(const KytUiRect& rect)
{
    KytUiLabel::ArrangeAtContentSize(this, rect);
}

int KytUiCheckBox::HandleMessage(KytUiMessage* msg)
{
    switch (msg->message) {
    case WM_DPICHANGED:
        RefreshDpi();
        return 0;
    case WM_CTLCOLORSTATIC: {
        if (!hwnd_ || reinterpret_cast<HWND>(msg->lParam) != hwnd_)
            return 0;
        HBRUSH background = GetBackground();
        if (!background)
            return 0;
        HDC hdc = reinterpret_cast<HDC>(msg->wParam);
        // The foreground is optional: without one the text colour already set in the context
        // stays.
        if (HBRUSH foreground = GetForeground())
            SetTextColor(hdc, KytUiUtilities_GetBrushColor(foreground));
        SetBkColor(hdc, KytUiUtilities_GetBrushColor(background));
        msg->result = reinterpret_cast<LRESULT>(background);
        return 1;
    }
    case WM_COMMAND:
        // Fires on checking and unchecking alike. The box has toggled by the time BN_CLICKED
        // arrives, so IsChecked in the handler gives the new state.
        if (!FromOwnWindow(msg, hwnd_) || HIWORD(msg->wParam) != BN_CLICKED || !onBoxChecked_)
            return 0;
        onBoxChecked_(this, onBoxCheckedUser_, 0);
        return 1;
    default:
        return 0;
    }
}

// Knows only this event name; "OnClick" is refused with 0.
int KytUiCheckBox::RegisterCallback(const char* name, KytUiAnyFn fn, void* user)
{
    if (name && std::strcmp(name, "OnBoxChecked") == 0) {
        onBoxChecked_ = reinterpret_cast<KytUiHandler>(fn);
        onBoxCheckedUser_ = user;
        return 1;
    }
    return 0;
}

bool KytUiCheckBox::IsChecked()
{
    return Checked(hwnd_);
}

void KytUiCheckBox::SetChecked(int flag)
{
    SetCheck(hwnd_, flag);
}
