// The element tree: KytUiElement is the base of every window, layout and
// control. An element is a top-level or child window (ui/window.h), a
// windowless layout that places its children (ui/layout.h) or a control that
// wraps one native child window.
//
// Sizes a program sets (fixed sizes, margins, padding, tracking limits) are
// device-independent pixels at 96 DPI; measured and arranged values are
// device pixels of the element's window. Texts are UTF-8. Elements belong to
// the UI thread; nothing here locks.
#pragma once

#include "platform/ui/gdi.h"
#include "platform/ui/tooltip.h"
#include "ui/fontcache.h"
#include "ui/geometry.h"

#include <cstdint>
#include <string>
#include <vector>

// Alignment of an element in its slot (Horz/Vert Align) or of its content
// inside it (the inner ones). Horizontal fields know Left, Center, Right and
// Stretch, vertical ones Top, Center, Bottom and Stretch; any other value acts
// like Stretch.
enum KytUiAlignment : int32_t {
    KytUiAlignment_Left = 0,
    KytUiAlignment_Top = 1,
    KytUiAlignment_Center = 2,
    KytUiAlignment_Right = 3,
    KytUiAlignment_Bottom = 4,
    KytUiAlignment_Stretch = 5,
};

// The name the inspector shows for an alignment value; "Unknown" for others.
const char* KytUiAlignment_Name(int32_t value);

// The record HandleMessage and most window events receive.
struct KytUiMessage {
    kyt::win::HWND hwnd = nullptr;
    uint32_t message = 0;
    kyt::win::WPARAM wParam = 0;
    kyt::win::LPARAM lParam = 0;
    kyt::win::LRESULT result = 0;
};

// A WM_PAINT's record followed by the device context BeginPaint returned.
struct KytUiPaintContext {
    KytUiMessage msg;
    kyt::win::HDC hdc = nullptr;
};

// The native class record of an element, shaped like WNDCLASSEXW (UTF-8 name).
struct KytUiClassRecord {
    uint32_t size = 80;
    uint32_t style = 0x40; // CS_CLASSDC
    kyt::win::WNDPROC proc = nullptr;
    kyt::win::HINSTANCE instance = nullptr;
    kyt::win::HICON icon = nullptr;
    kyt::win::HCURSOR cursor = nullptr;
    kyt::win::HBRUSH background = nullptr;
    const char* className = nullptr; // the element's owned copy
    kyt::win::HICON smallIcon = nullptr;
};

class KytUiElement;

// A registered event handler: the element, the user value and an argument
// (0 unless the event says otherwise). Events with other arguments say so
// and are registered through KytUiFn.
using KytUiHandler = int (*)(KytUiElement* element, void* user, intptr_t arg);
using KytUiAnyFn = void (*)();
template <typename F> KytUiAnyFn KytUiFn(F f)
{
    return reinterpret_cast<KytUiAnyFn>(f);
}

class KytUiElement {
public:
    KytUiElement();
    explicit KytUiElement(KytUiElement* parent);
    KytUiElement(const KytUiElement&) = delete;
    KytUiElement& operator=(const KytUiElement&) = delete;

    // ---- virtual operations, in slot order ----
    virtual ~KytUiElement();                                                   // 0
    virtual int Validate();                                                    // 1
    virtual kyt::win::HBRUSH GetBackground();                                  // 2
    virtual kyt::win::HBRUSH GetForeground();                                  // 3
    virtual int GetDpi();                                                      // 4
    virtual void SetEnabled(int enabled);                                      // 5
    virtual void SetInnerHorzAlign(int32_t value);                             // 6
    virtual void SetInnerVertAlign(int32_t value);                             // 7
    virtual void SetEllipsis(int32_t mode);                                    // 8
    virtual void SetFont(const KytUiFontRecord& font);                         // 9
    virtual int Create();                                                      // 10
    virtual void Measure(const KytUiSize* available);                          // 11
    virtual void Arrange(const KytUiRect& rect);                               // 12
    virtual void Paint(KytUiPaintContext* paint);                              // 13
    virtual int HandleMessage(KytUiMessage* msg);                              // 14
    virtual int RegisterCallback(const char* name, KytUiAnyFn fn, void* user); // 15
    virtual int Init();                                                        // 16
    virtual void Destroy();                                                    // 17
    virtual int ScaleForDpi(int value);                                        // 18
    virtual float GetScale();                                                  // 19
    virtual int IsWindow();                                                    // 20
    int RegisterCallback(const char* name, KytUiHandler fn, void* user)
    {
        return RegisterCallback(name, KytUiFn(fn), user);
    }

    // ---- tree ----
    size_t GetChildCount() const { return children_.size(); }
    KytUiElement* GetChild(size_t index) const { return index < children_.size() ? children_[index] : nullptr; }
    const std::vector<KytUiElement*>& GetChildren() const { return children_; }
    KytUiElement* GetParent() const { return parent_; }
    // The nearest ancestor, starting at the parent, whose IsWindow is 1.
    KytUiElement* GetParentWindow() const;
    // Removes every occurrence; the child's parent becomes null; a window
    // child is posted WM_CLOSE. The caller keeps the object.
    void RemoveChild(KytUiElement* child);
    // Pre-order: visitor(context, element), then each child; 1 when the
    // element has children.
    static int WalkTree(void* context, KytUiElement* element, void (*visitor)(void* context, KytUiElement* element));
    int OfferMessageToChildren(KytUiMessage* msg);
    void PaintChildren(KytUiPaintContext* paint);

    // ---- identity and native window ----
    int32_t GetControlId() const { return controlId_; }
    void SetControlId(int32_t id) { controlId_ = id; }
    const char* GetUiClass() const { return uiClass_; }
    const char* GetWindowClassName() const { return className_.empty() ? nullptr : className_.c_str(); }
    void SetWindowClassName(const char* name);
    void SetStyle(uint32_t bits) { style_ = bits; }
    uint32_t GetStyle() const { return style_; }
    void SetExStyle(uint32_t bits) { exStyle_ = bits; }
    uint32_t GetExStyle() const { return exStyle_; }
    // WS_CHILD, plus WS_VISIBLE and WS_TABSTOP by the flags.
    uint32_t GetBaseStyle() const;
    void SetOwnerWindow(kyt::win::HWND owner) { owner_ = owner; }
    kyt::win::HWND GetOwnerWindow() const { return owner_; }
    kyt::win::HWND GetHandle() const { return hwnd_; }
    kyt::win::HWND GetToolTip() const { return tooltip_; }
    int IsCreated() const { return created_; }
    void SetCreated(int created) { created_ = created; }

    // ---- state ----
    int IsEnabled() const { return enabled_; }
    int IsVisible() const { return visible_; }
    void SetVisible(int visible);
    int GetTabStop() const { return tabStop_; }
    void SetTabStop(int tabStop) { tabStop_ = tabStop; }
    void SuspendRedraw();
    void ResumeRedraw();

    // ---- geometry ----
    void SetWidth(int32_t w) { width_ = w; }
    void SetHeight(int32_t h) { height_ = h; }
    void SetSize(int32_t w, int32_t h)
    {
        width_ = w;
        height_ = h;
    }
    int32_t GetWidth() const { return width_; }
    int32_t GetHeight() const { return height_; }
    void GetSize(int32_t* w, int32_t* h) const;
    int32_t GetX() const { return x_; }
    int32_t GetY() const { return y_; }
    int32_t GetActualWidth() const { return actualWidth_; }
    int32_t GetActualHeight() const { return actualHeight_; }
    void GetActualSize(int32_t* w, int32_t* h) const;
    void SetActualWidth(int32_t w) { actualWidth_ = w; }
    void SetActualHeight(int32_t h) { actualHeight_ = h; }
    void SetHorzAlign(int32_t v) { horzAlign_ = v; }
    void SetVertAlign(int32_t v) { vertAlign_ = v; }
    int32_t GetHorzAlign() const { return horzAlign_; }
    int32_t GetVertAlign() const { return vertAlign_; }
    int32_t GetInnerHorzAlign() const { return innerHorzAlign_; }
    int32_t GetInnerVertAlign() const { return innerVertAlign_; }
    void SetMinWidth(int32_t v) { minWidth_ = v; }
    void SetMinHeight(int32_t v) { minHeight_ = v; }
    void SetMaxWidth(int32_t v) { maxWidth_ = v; }
    int32_t GetMinWidth() const { return minWidth_; }
    int32_t GetMinHeight() const { return minHeight_; }
    int32_t GetMaxWidth() const { return maxWidth_; }
    int32_t GetMaxHeight() const { return maxHeight_; }
    void SetMargin(int32_t l, int32_t t, int32_t r, int32_t b) { margin_.Set(l, t, r, b); }
    void SetMarginAll(int32_t v) { margin_.SetAll(v); }
    void SetMarginSymmetric(int32_t h, int32_t v) { margin_.SetHorizontalVertical(h, v); }
    void SetMarginHorizontal(int32_t v) { margin_.SetHorizontal(v); }
    void SetMarginVertical(int32_t v) { margin_.SetVertical(v); }
    void SetMarginLeftRight(int32_t l, int32_t r) { margin_.SetLeftRight(l, r); }
    void SetMarginTopBottom(int32_t t, int32_t b) { margin_.SetTopBottom(t, b); }
    void SetMarginLeft(int32_t v) { margin_.SetLeft(v); }
    void SetMarginTop(int32_t v) { margin_.SetTop(v); }
    void SetMarginRight(int32_t v) { margin_.SetRight(v); }
    void SetMarginBottom(int32_t v) { margin_.SetBottom(v); }
    KytUiThickness GetMargin() const { return margin_; }
    void SetPadding(int32_t l, int32_t t, int32_t r, int32_t b) { padding_.Set(l, t, r, b); }
    void SetPaddingAll(int32_t v) { padding_.SetAll(v); }
    void SetPaddingHorizontal(int32_t v) { padding_.SetHorizontal(v); }
    KytUiThickness GetPadding() const { return padding_; }
    KytUiSize GetMinimumSize() const { return minimumSize_; }
    void SetMinimumSize(const KytUiSize& s) { minimumSize_ = s; }
    void SetMinimumSizeWidth(int32_t w) { minimumSize_.SetWidth(w); }
    void SetMinimumSizeHeight(int32_t h) { minimumSize_.SetHeight(h); }
    KytUiSize GetDesiredSize() const { return desiredSize_; }
    void SetDesiredSize(const KytUiSize& s) { desiredSize_ = s; }
    void SetDesiredSizeWidth(int32_t w) { desiredSize_.SetWidth(w); }
    void SetDesiredSizeHeight(int32_t h) { desiredSize_.SetHeight(h); }
    KytUiSize GetContentSize() const { return contentSize_; }
    void SetContentSize(const KytUiSize& s) { contentSize_ = s; }
    void SetContentSizeWidth(int32_t w) { contentSize_.SetWidth(w); }
    void SetContentSizeHeight(int32_t h) { contentSize_.SetHeight(h); }
    KytUiRect GetLayoutSlot() const { return layoutSlot_; }
    KytUiRect GetElementSlot() const { return elementSlot_; }
    KytUiRect GetContentSlot() const { return contentSlot_; }
    void SetLastAvailableSize(const KytUiSize& s) { lastAvailable_ = s; }
    KytUiSize GetLastAvailableSize() const { return lastAvailable_; }
    void SetLastArrangeRect(const KytUiRect& r) { lastArrange_ = r; }
    KytUiRect GetLastArrangeRect() const { return lastArrange_; }

    // ---- steps for subclasses ----
    // The base measuring step; returns the Desired Size.
    KytUiSize MeasureSelf(const KytUiSize* available);
    // The base arranging step: Layout Slot, x, y and the actual size.
    void PlaceInSlot(const KytUiRect& rect);
    // Element Slot and Content Slot from the arranged bounds and Content Size.
    void PlaceContent();
    // DPI and scale from the nearest window ancestor; the font again.
    void RefreshDpi();

    // ---- text, font and brushes ----
    void SetText(const char* utf8);
    const char* GetText() const { return text_.c_str(); }
    const std::u16string& GetTextUtf16() const { return textUtf16_; }
    KytUiFontRecord GetFont() const { return font_; }
    kyt::win::HFONT GetFontHandle() const;
    int32_t GetEllipsis() const { return ellipsis_; }
    void SetBackground(kyt::win::HBRUSH brush) { background_ = brush; }
    void SetForeground(kyt::win::HBRUSH brush) { foreground_ = brush; }

    // ---- tooltips ----
    void ActivateToolTip(int active);
    void SetToolTipText(const char* utf8);
    void SetToolTipTitle(kyt::win::HICON icon, const char* utf8);
    void SetToolTipAutoPopDelay(int ms);
    void SetToolTipInitialDelay(int ms);
    void SetToolTipMaxWidth(int pixels);

protected:
    // Shared by the constructors: defaults, base Init, parent link.
    void Construct(KytUiElement* parent);
    // Makes the tooltip of the element's native window (base Create step 5).
    void CreateToolTip();
    // Horizontal (vertical) alignment as the field acts on it: unknown values
    // become Stretch.
    static int32_t HorzOf(int32_t value);
    static int32_t VertOf(int32_t value);

    KytUiClassRecord classRecord_;
    uint32_t style_ = 0;
    uint32_t exStyle_ = 0;
    int32_t visible_ = 1;
    FontCache* fontCache_ = nullptr;
    int32_t controlId_ = 0;
    int32_t created_ = 0;
    int32_t enabled_ = 1;
    int32_t tabStop_ = 0;
    const char* uiClass_ = "KytUiElement";
    std::string className_;
    kyt::win::HWND hwnd_ = nullptr;
    kyt::win::HWND owner_ = nullptr;
    kyt::win::HWND tooltip_ = nullptr;
    KytUiFontRecord font_;
    std::string text_;
    std::u16string textUtf16_;
    int32_t ellipsis_ = 0;
    kyt::win::HBRUSH background_ = nullptr;
    kyt::win::HBRUSH foreground_ = nullptr;
    KytUiSize minimumSize_;
    KytUiSize desiredSize_;
    KytUiRect layoutSlot_;
    KytUiRect elementSlot_;
    KytUiSize contentSize_;
    KytUiRect contentSlot_;
    KytUiElement* parent_ = nullptr;
    std::vector<KytUiElement*> children_;
    int32_t dpi_ = -1;
    float scale_ = 0.0f;
    int32_t x_ = 0;
    int32_t y_ = 0;
    int32_t width_ = 0;
    int32_t height_ = 0;
    int32_t actualWidth_ = 0;
    int32_t actualHeight_ = 0;
    int32_t horzAlign_ = KytUiAlignment_Stretch;
    int32_t vertAlign_ = KytUiAlignment_Stretch;
    int32_t innerHorzAlign_ = KytUiAlignment_Stretch;
    int32_t innerVertAlign_ = KytUiAlignment_Stretch;
    int32_t minWidth_ = 0;
    int32_t minHeight_ = 0;
    int32_t maxWidth_ = 0;
    int32_t maxHeight_ = 0;
    KytUiThickness margin_;
    KytUiThickness padding_;
    KytUiSize lastAvailable_;
    KytUiRect lastArrange_;
    KytUiHandler onValidate_ = nullptr;
    void* onValidateUser_ = nullptr;
};

// The control id the next constructed element takes (the counter starts at
// 1000 and never goes back).
int32_t KytUiElement_PeekNextControlId();
