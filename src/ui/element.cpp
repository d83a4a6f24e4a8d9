/*
 * Base of the element tree: it holds the parent and child links, state, layout numbers, font, text
 * and tooltip that derived controls build on. A derived Create() makes the native window first and
 * then calls the base one, which takes DPI and font from the nearest window above. Layout goes
 * from measuring to placing the element in its slot, and from there to placing its content.
 * Messages and painting pass down through the children. Stored values work without a native window
 * and are sent to it once it exists.
 */
#include "ui/element.h"

#include "platform/ui/dialog.h"
#include "platform/ui/monitor.h"
#include "platform/ui/window.h"
#include "ui/dpi.h"
#include "ui/utilities.h"
#include "utils/log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytUiElement";

// Process-wide and used from the UI thread only.
int32_t g_nextControlId = 1000;

// ok separates a failed conversion from a text that is simply empty, since both return an empty
// string.
std::u16string ToUtf16(const char* text, bool* ok)
{
    *ok = true;
    if (!text || !*text)
        return {};
    size_t n = 0;
    WCHAR* w = KytUiUtilities_Utf8ToUtf16(text, &n);
    if (!w) {
        *ok = false;
        return {};
    }
    // n carries the length in units, so the copy does not depend on a terminator. The converter's
    // buffer is then released with free().
    std::u16string out(reinterpret_cast<const char16_t*>(w), n);
    free(w);
    return out;
}

} // namespace

int32_t KytUiElement_PeekNextControlId()
{
    return g_nextControlId;
}

const char* KytUiAlignment_Name(int32_t value)
{
    switch (value) {
    case KytUiAlignment_Left:
        return "Left";
    case KytUiAlignment_Top:
        return "Top";
    case KytUiAlignment_Center:
        return "Center";
    case KytUiAlignment_Right:
        return "Right";
    case KytUiAlignment_Bottom:
        return "Bottom";
    case KytUiAlignment_Stretch:
        return "Stretch";
    default:
        return "Unknown";
    }
}

// A value meant for the other axis counts as Stretch: Top given as a horizontal alignment leaves
// the position PlaceInSlot() computed first. VertOf() does the same for Left and Right.
int32_t KytUiElement::HorzOf(int32_t value)
{
    switch (value) {
    case KytUiAlignment_Left:
    case KytUiAlignment_Center:
    case KytUiAlignment_Right:
        return value;
    default:
        return KytUiAlignment_Stretch;
    }
}

int32_t KytUiElement::VertOf(int32_t value)
{
    switch (value) {
    case KytUiAlignment_Top:
    case KytUiAlignment_Center:
    case KytUiAlignment_Bottom:
        return value;
    default:
        return KytUiAlignment_Stretch;
    }
}

KytUiElement::KytUiElement()
{
    Construct(nullptr);
}

KytUiElement::KytUiElement(KytUiElement* parent)
{
    Construct(parent);
}

// Links the element to its parent before the derived constructor body runs. A control that creates
// its window there can already find its parent window and answer messages sent during creation.
void KytUiElement::Construct(KytUiElement* parent)
{
    classRecord_ = KytUiClassRecord{};
    KytUiElement::Init();
    enabled_ = 1;
    tabStop_ = 0;
    if (parent) {
        // Keeps an element from being listed twice, which would paint it and offer it messages
        // twice.
        if (std::find(parent->children_.begin(), parent->children_.end(), this) == parent->children_.end())
            parent->children_.push_back(this);
        parent_ = parent;
    }
}

KytUiElement::~KytUiElement()
{
    // Children go first, while this element is still linked. When a parent's Destroy() is deleting
    // this element, parent_ is already null and the unlinking below is skipped.
    KytUiElement::Destroy();
    // An element deleted by its owner leaves its parent's children.
    if (parent_) {
        auto& siblings = parent_->children_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
        parent_ = nullptr;
    }
}

int KytUiElement::Validate()
{
    // Without a handler the element counts as valid.
    if (!onValidate_)
        return 1;
    return onValidate_(this, onValidateUser_, 0);
}

HBRUSH KytUiElement::GetBackground()
{
    return background_;
}

HBRUSH KytUiElement::GetForeground()
{
    return foreground_;
}

int KytUiElement::GetDpi()
{
    return dpi_;
}

void KytUiElement::SetEnabled(int enabled)
{
    enabled_ = enabled;
    if (hwnd_)
        EnableWindow(hwnd_, enabled ? TRUE : FALSE);
}

void KytUiElement::SetInnerHorzAlign(int32_t value)
{
    innerHorzAlign_ = value;
}

void KytUiElement::SetInnerVertAlign(int32_t value)
{
    innerVertAlign_ = value;
}

void KytUiElement::SetEllipsis(int32_t mode)
{
    ellipsis_ = mode;
}

// Before the window exists only the record is kept; Create() sets the font again once there is
// one. The handle comes from the cache for the current DPI, and the element neither stores nor
// deletes it.
void KytUiElement::SetFont(const KytUiFontRecord& font)
{
    font_ = font;
    if (!hwnd_)
        return;
    HFONT handle = FontCache_GetFont(FontCache_Get(), &font_, GetDpi());
    if (handle)
        SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(handle), 1);
}

int KytUiElement::Create()
{
    KytUiElement* w = GetParentWindow();
    if (!w) {
        KYT_LOG_W(TAG, "KytUiElement::Create: root element must be a window");
        return 0;
    }
    created_ = 1;
    // The DPI must be known before SetFont(), which asks the cache for a font at that DPI.
    dpi_ = w->GetDpi();
    scale_ = static_cast<float>(MulDiv(100, dpi_, 96)) / 100.0f;
    SetFont(w->GetFont());
    // An element with the id IDOK becomes the default button: the window is told the id that Enter
    // triggers, and the button gets the matching look.
    if (controlId_ == IDOK) {
        if (HWND wh = w->GetHandle())
            SendMessageW(wh, DM_SETDEFID, IDOK, 0);
        if (hwnd_)
            SendMessageW(hwnd_, BM_SETSTYLE, BS_DEFPUSHBUTTON, 1);
    }
    if (hwnd_)
        CreateToolTip();
    return 1;
}

void KytUiElement::CreateToolTip()
{
    static const char16_t kClass[] = u"tooltips_class32";
    WNDCLASSEXW known;
    // Tests whether the class is registered, so that a missing tooltip control is no error;
    // tooltip_ then stays unset and the tooltip setters do nothing.
    if (!GetClassInfoExW(classRecord_.instance, reinterpret_cast<const WCHAR*>(kClass), &known))
        return; // no tooltip control in this window system
    HWND tip = CreateWindowExW(0, reinterpret_cast<const WCHAR*>(kClass), nullptr, TTS_ALWAYSTIP, CW_USEDEFAULT,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, kyt::win::GetParent(hwnd_), nullptr,
                               classRecord_.instance, nullptr);
    if (!tip)
        return;
    SetWindowPos(tip, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE);
    // The tooltip starts switched off and shows only after ActivateToolTip() with a nonzero value.
    SendMessageW(tip, TTM_ACTIVATE, 0, 0);
    TOOLINFOW info;
    // TTF_IDISHWND makes uId a window handle, and TTF_SUBCLASS lets the tooltip watch that
    // window's mouse messages itself, so none have to be relayed.
    info.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    info.hwnd = kyt::win::GetParent(hwnd_);
    info.uId = reinterpret_cast<UINT_PTR>(hwnd_);
    info.hinst = classRecord_.instance;
    if (!SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info))) {
        DestroyWindow(tip);
        return;
    }
    tooltip_ = tip;
}

void KytUiElement::Measure(const KytUiSize* available)
{
    MeasureSelf(available);
}

void KytUiElement::Arrange(const KytUiRect& rect)
{
    PlaceInSlot(rect);
    // Moves the window without repainting it and keeps its place in the stacking order.
    if (hwnd_)
        SetWindowPos(hwnd_, nullptr, x_, y_, actualWidth_, actualHeight_, SWP_NOREDRAW | SWP_NOZORDER);
}

void KytUiElement::Paint(KytUiPaintContext* paint)
{
    PaintChildren(paint);
}

int KytUiElement::HandleMessage(KytUiMessage* msg)
{
    // RefreshDpi() reads the DPI from the parent window, so that window must have its new value
    // before the message is passed down.
    if (msg->message == WM_DPICHANGED)
        RefreshDpi();
    return OfferMessageToChildren(msg);
}

int KytUiElement::RegisterCallback(const char* name, KytUiAnyFn fn, void* user)
{
    if (name && std::strcmp(name, "OnValidate") == 0) {
        onValidate_ = reinterpret_cast<KytUiHandler>(fn);
        onValidateUser_ = user;
        return 1;
    }
    return 0;
}

int KytUiElement::Init()
{
    // Each call takes another id, so repeating Init() changes the control id.
    controlId_ = g_nextControlId++;
    visible_ = 1;
    horzAlign_ = vertAlign_ = innerHorzAlign_ = innerVertAlign_ = KytUiAlignment_Stretch;
    fontCache_ = FontCache_Get(); // the application makes the cache at start-up

    uiClass_ = "KytUiElement";
    return 1;
}

void KytUiElement::Destroy()
{
    className_.clear();
    // The record's pointer refers to the storage of className_ and is reset together with it.
    classRecord_.className = nullptr;
    text_.clear();
    textUtf16_.clear();
    // The list is copied and emptied before anything is deleted, so no destructor alters the
    // vector being walked. Children that are not windows are owned here and must have been made
    // with new; deleting one destroys its own children in turn.
    const std::vector<KytUiElement*> children = children_;
    children_.clear();
    for (KytUiElement* child : children) {
        if (child->parent_ == this)
            child->parent_ = nullptr; // windows stay their makers' and no longer point here
        if (!child->IsWindow())
            delete child;
    }
}

int KytUiElement::ScaleForDpi(int value)
{
    // Rounds to the nearest pixel: 10 at 144 DPI gives 15, and 5 at 120 DPI gives 6.25, so 6.
    return MulDiv(value, dpi_, 96);
}

float KytUiElement::GetScale()
{
    return scale_;
}

int KytUiElement::IsWindow()
{
    return 0;
}

// ---- tree ----

KytUiElement* KytUiElement::GetParentWindow() const
{
    // The search starts at the parent, so a window finds the one above it and never itself. Null
    // means the element hangs under no window, in which case Create() refuses.
    for (KytUiElement* e = parent_; e; e = e->parent_)
        if (e->IsWindow() == 1)
            return e;
    return nullptr;
}

void KytUiElement::RemoveChild(KytUiElement* child)
{
    if (!child)
        return;
    // Unlinks without deleting, so a child that is not a window is the caller's to delete
    // afterwards.
    children_.erase(std::remove(children_.begin(), children_.end(), child), children_.end());
    if (child->parent_ == this)
        child->parent_ = nullptr;
    // Posted and not sent: the window closes when the message loop gets to it, after this call has
    // returned.
    if (child->IsWindow() && child->hwnd_)
        PostMessageW(child->hwnd_, WM_CLOSE, 0, 0);
}

int KytUiElement::WalkTree(void* context, KytUiElement* element, void (*visitor)(void* context, KytUiElement* element))
{
    if (!element)
        return 0;
    visitor(context, element);
    // Copied after the visitor has run, so children it adds to this element are visited too, while
    // later changes to the list do not disturb the loop. The result is 1 when the element has
    // children.
    const std::vector<KytUiElement*> children = element->children_;
    for (KytUiElement* child : children)
        WalkTree(context, child, visitor);
    return children.empty() ? 0 : 1;
}

int KytUiElement::OfferMessageToChildren(KytUiMessage* msg)
{
    // Children are asked in the order they were added, and the first nonzero answer ends the
    // search. The copy keeps the loop valid if a handler changes the list.
    const std::vector<KytUiElement*> children = children_;
    for (KytUiElement* child : children)
        if (child->HandleMessage(msg))
            return 1;
    return 0;
}

void KytUiElement::PaintChildren(KytUiPaintContext* paint)
{
    // Later children paint over earlier ones; child windows are left out.
    const std::vector<KytUiElement*> children = children_;
    for (KytUiElement* child : children)
        if (!child->IsWindow())
            child->Paint(paint);
}

// ---- identity and state ----

void KytUiElement::SetWindowClassName(const char* name)
{
    className_ = name ? name : "";
    // Points into className_, so the name must be changed through this method or the pointer would
    // go stale. An empty name is recorded as null.
    classRecord_.className = className_.empty() ? nullptr : className_.c_str();
}

// Read when the native window is made, so visibility and tab stop have to be set before Create()
// to be part of its style.
uint32_t KytUiElement::GetBaseStyle() const
{
    uint32_t s = WS_CHILD;
    if (visible_)
        s |= WS_VISIBLE;
    if (tabStop_)
        s |= WS_TABSTOP;
    return s;
}

void KytUiElement::SetVisible(int visible)
{
    visible_ = visible;
    if (hwnd_)
        ShowWindow(hwnd_, visible ? SW_SHOW : SW_HIDE);
}

void KytUiElement::SuspendRedraw()
{
    if (hwnd_)
        SendMessageW(hwnd_, WM_SETREDRAW, 0, 0);
}

void KytUiElement::ResumeRedraw()
{
    // Allows drawing again but repaints nothing by itself; the caller invalidates the window if it
    // changed meanwhile.
    if (hwnd_)
        SendMessageW(hwnd_, WM_SETREDRAW, 1, 0);
}

void KytUiElement::GetSize(int32_t* w, int32_t* h) const
{
    // The requested size in 96-DPI units, where 0 means not fixed. GetActualSize() gives the
    // device pixels of the last placement.
    if (w)
        *w = width_;
    if (h)
        *h = height_;
}

void KytUiElement::GetActualSize(int32_t* w, int32_t* h) const
{
    if (w)
        *w = actualWidth_;
    if (h)
        *h = actualHeight_;
}

// ---- measure and arrange steps ----

KytUiSize KytUiElement::MeasureSelf(const KytUiSize* available)
{
    // A fixed size is scaled together with its margins: 100 with margins of 5 and 5 at 144 DPI
    // gives 110 * 1.5 = 165. Without a fixed size the available space is taken, and when that is
    // null too the previous desired size remains.
    if (width_ != 0)
        desiredSize_.SetWidth(ScaleForDpi(width_ + margin_.GetHorizontal()));
    else if (available)
        desiredSize_.SetWidth(available->GetWidth());
    if (height_ != 0)
        desiredSize_.SetHeight(ScaleForDpi(height_ + margin_.GetVertical()));
    else if (available)
        desiredSize_.SetHeight(available->GetHeight());
    return desiredSize_;
}

void KytUiElement::PlaceInSlot(const KytUiRect& r)
{
    layoutSlot_ = r;
    x_ = r.GetLeft() + ScaleForDpi(margin_.GetLeft());
    y_ = r.GetTop() + ScaleForDpi(margin_.GetTop());
    // The size is the slot less the margins for every alignment; only the position differs. In a
    // slot from 0 to 200 with margins 10 and 30 at 96 DPI the width is 160. Left puts x at 10,
    // Right at 200 - 160 - 30 = 10 and Center at (200 - 160) / 2 = 20.
    actualWidth_ = r.GetWidth() - ScaleForDpi(margin_.GetHorizontal());
    actualHeight_ = r.GetHeight() - ScaleForDpi(margin_.GetVertical());
    switch (HorzOf(horzAlign_)) {
    case KytUiAlignment_Left:
        x_ = r.GetLeft() + ScaleForDpi(margin_.GetLeft());
        break;
    case KytUiAlignment_Center:
        x_ = r.GetLeft() + (r.GetWidth() - actualWidth_) / 2;
        break;
    case KytUiAlignment_Right:
        x_ = r.GetRight() - actualWidth_ - ScaleForDpi(margin_.GetRight());
        break;
    default:
        break;
    }
    switch (VertOf(vertAlign_)) {
    case KytUiAlignment_Top:
        y_ = r.GetTop() + ScaleForDpi(margin_.GetTop());
        break;
    case KytUiAlignment_Center:
        y_ = r.GetTop() + (r.GetHeight() - actualHeight_) / 2;
        break;
    case KytUiAlignment_Bottom:
        y_ = r.GetBottom() - actualHeight_ - ScaleForDpi(margin_.GetBottom());
        break;
    default:
        break;
    }
}

// Needs the position from PlaceInSlot() and a contentSize_ already measured. An element at x 10
// with width 160 puts 60-wide centred content at 10 + 50 = 60. Padding counts only for the edge
// alignments; Stretch starts the content at the element's corner and keeps its size.
void KytUiElement::PlaceContent()
{
    elementSlot_ = KytUiRect(x_, y_, x_ + actualWidth_, y_ + actualHeight_);
    int32_t left = elementSlot_.GetLeft();
    int32_t top = elementSlot_.GetTop();
    switch (HorzOf(innerHorzAlign_)) {
    case KytUiAlignment_Left:
        left = elementSlot_.GetLeft() + ScaleForDpi(padding_.GetLeft());
        break;
    case KytUiAlignment_Center:
        left = elementSlot_.GetLeft() + (elementSlot_.GetWidth() - contentSize_.GetWidth()) / 2;
        break;
    case KytUiAlignment_Right:
        left = elementSlot_.GetRight() - contentSize_.GetWidth() - ScaleForDpi(padding_.GetRight());
        break;
    default:
        break;
    }
    switch (VertOf(innerVertAlign_)) {
    case KytUiAlignment_Top:
        top = elementSlot_.GetTop() + ScaleForDpi(padding_.GetTop());
        break;
    case KytUiAlignment_Center:
        top = elementSlot_.GetTop() + (elementSlot_.GetHeight() - contentSize_.GetHeight()) / 2;
        break;
    case KytUiAlignment_Bottom:
        top = elementSlot_.GetBottom() - contentSize_.GetHeight() - ScaleForDpi(padding_.GetBottom());
        break;
    default:
        break;
    }
    contentSlot_ = KytUiRect(left, top, left + contentSize_.GetWidth(), top + contentSize_.GetHeight());
}

void KytUiElement::RefreshDpi()
{
    // Outside a window the old DPI and scale stay, and the font is requested with them.
    if (KytUiElement* w = GetParentWindow()) {
        dpi_ = w->GetDpi();
        scale_ = KytUiDpi_ScaleFactor(dpi_);
    }
    // The point size is unchanged but its pixel height is not, so the window needs another font
    // handle for the new DPI.
    HFONT handle = FontCache_GetFont(FontCache_Get(), &font_, GetDpi());
    if (hwnd_ && handle)
        SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(handle), 1);
}

// ---- text, font ----

void KytUiElement::SetText(const char* utf8)
{
    bool ok = true;
    text_ = utf8 ? utf8 : "";
    // If the conversion fails, textUtf16_ is left empty while text_ keeps the bytes. Null counts
    // as an empty text in both.
    textUtf16_ = ToUtf16(utf8, &ok);
    if (hwnd_)
        SetWindowTextX(hwnd_, text_.c_str());
}

HFONT KytUiElement::GetFontHandle() const
{
    // Asks the window for the font in use, so the answer is null until the window exists.
    return hwnd_ ? reinterpret_cast<HFONT>(SendMessageW(hwnd_, WM_GETFONT, 0, 0)) : nullptr;
}

// ---- tooltips ----

void KytUiElement::ActivateToolTip(int active)
{
    if (tooltip_)
        SendMessageW(tooltip_, TTM_ACTIVATE, active ? 1 : 0, 0);
}

void KytUiElement::SetToolTipText(const char* utf8)
{
    if (!tooltip_)
        return;
    bool ok = true;
    std::u16string text = ToUtf16(utf8, &ok);
    // A text that cannot be converted leaves the tooltip with the one it had.
    if (!ok)
        return;
    TOOLINFOW info;
    // The parent window and uId together identify the tool and must be the same as in
    // CreateToolTip(). The tooltip copies the text, so the local string may end with this call.
    info.hwnd = kyt::win::GetParent(hwnd_);
    info.uId = reinterpret_cast<UINT_PTR>(hwnd_);
    info.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    info.lpszText = reinterpret_cast<WCHAR*>(text.data());
    SendMessageW(tooltip_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&info));
}

void KytUiElement::SetToolTipTitle(HICON icon, const char* utf8)
{
    if (!tooltip_)
        return;
    std::string title = utf8 ? utf8 : "";
    // A tooltip title holds 100 units with its terminator. 99 UTF-8 bytes never become more than
    // 99 UTF-16 units, so the result fits.
    if (title.size() > 99)
        title.resize(99);
    bool ok = true;
    std::u16string text = ToUtf16(title.c_str(), &ok);
    if (!ok)
        return;
    SendMessageW(tooltip_, TTM_SETTITLEW, reinterpret_cast<WPARAM>(icon), reinterpret_cast<LPARAM>(text.c_str()));
}

void KytUiElement::SetToolTipAutoPopDelay(int ms)
{
    if (tooltip_)
        SendMessageW(tooltip_, TTM_SETDELAYTIME, TTDT_AUTOPOP, std::clamp(ms, -1, 32767) & 0xFFFF);
}

void KytUiElement::SetToolTipInitialDelay(int ms)
{
    if (tooltip_)
        SendMessageW(tooltip_, TTM_SETDELAYTIME, TTDT_INITIAL, ms < -1 ? 0xFFFF : (ms & 0xFFFF));
}

void KytUiElement::SetToolTipMaxWidth(int pixels)
{
    if (tooltip_)
        SendMessageW(tooltip_, TTM_SETMAXTIPWIDTH, 0, std::max(pixels, -1));
}
