/*
 * Sizes and places child elements in two passes: a stack's Measure offers each visible child a
 * slot and adds up the desired sizes that come back, then Arrange walks the children again and
 * hands each a rectangle of its desired size. Measure must run first, because Arrange reads the
 * contentSize_ and the desired sizes it left behind. The horizontal and the vertical stack mirror
 * each other with the axes swapped, while the canvas gives its children one common corner. The
 * loops run over a copy of children_, so a call that changes the list can't invalidate the
 * iteration.
 */
#include "ui/layout.h"

#include "utils/log.h"

#include <algorithm>
#include <vector>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytUiLayout";

} // namespace

// ---- KytUiLayout ----

KytUiLayout::KytUiLayout(KytUiElement* parent) : KytUiElement(parent)
{
    uiClass_ = "KytUiLayout";
}

KytUiLayout::~KytUiLayout() = default;

// The constructors of the stacks and the canvas drop this result, so a layout without a window
// ancestor still gets built and only the warning tells of it.
int KytUiLayout::Create()
{
    if (!GetParentWindow()) {
        KYT_LOG_W(TAG, "KytUiLayout::Create: root element must be a window");
        return 0;
    }
    KytUiElement::Create();
    return 1;
}

int KytUiLayout::Init()
{
    uiClass_ = "KytUiLayout";
    return 1;
}

void KytUiLayout::SetVisible(int visible)
{
    KytUiElement::SetVisible(visible);
    const std::vector<KytUiElement*> children = children_;
    // The qualified call bypasses a child's own override; a virtual call would make a nested
    // layout pass the value on to its children too.
    for (KytUiElement* child : children)
        child->KytUiElement::SetVisible(visible_);
}

// ---- KytUiHLayout ----

KytUiHLayout::KytUiHLayout(KytUiElement* parent) : KytUiLayout(parent)
{
    innerHorzAlign_ = KytUiAlignment_Left;
    uiClass_ = "KytUiHLayout";
    Create();
}

KytUiHLayout::~KytUiHLayout() = default;

int KytUiHLayout::Init()
{
    innerHorzAlign_ = KytUiAlignment_Left;
    uiClass_ = "KytUiHLayout";
    return Create();
}

// Fixed children are subtracted first, the others share what is left, and the sizes that come back
// decide the content, minimum and desired size.
void KytUiHLayout::Measure(const KytUiSize* available)
{
    const KytUiSize desired = MeasureSelf(available);
    actualWidth_ = desired.GetWidth();
    actualHeight_ = desired.GetHeight();
    const std::vector<KytUiElement*> children = children_;
    if (children.empty()) {
        // Without children the content is the whole element, and the minimum and desired sizes
        // stay as MeasureSelf left them.
        contentSize_ = KytUiSize(actualWidth_, actualHeight_);
        return;
    }
    int32_t contentWidth = 0;
    // Starts at the height inside the margins, so the content is never lower than that, only
    // higher when a child needs more.
    int32_t contentHeight = actualHeight_ - ScaleForDpi(margin_.GetVertical());
    int32_t visible = 0, fixed = 0, fixedWidth = 0;
    for (KytUiElement* c : children) {
        if (!c->IsVisible())
            continue;
        ++visible;
        // A width of 0 marks a child that shares the remaining space; a fixed one takes up its
        // margins as well.
        if (c->GetWidth() != 0) {
            ++fixed;
            fixedWidth += ScaleForDpi(c->GetMargin().GetHorizontal() + c->GetWidth());
        }
    }
    // With 400 pixels, no margins, 100 % scaling and three visible children, one of them 100 wide,
    // the others get (400 - 100) / 2 = 150 each. The maximum with 1 prevents a division by zero
    // when every visible child is fixed.
    const int32_t share =
        (actualWidth_ - fixedWidth - ScaleForDpi(margin_.GetHorizontal())) / std::max<int32_t>(1, visible - fixed);
    const KytUiSize slot(share, actualHeight_ - ScaleForDpi(margin_.GetVertical()));
    for (KytUiElement* c : children) {
        if (!c->IsVisible())
            continue;
        // Fixed children are offered the same slot; what counts afterwards is the desired size
        // they report.
        c->Measure(&slot);
        const KytUiSize d = c->GetDesiredSize();
        contentWidth += d.GetWidth();
        contentHeight = std::max(contentHeight, d.GetHeight());
    }
    contentSize_ = KytUiSize(contentWidth, contentHeight);
    minimumSize_ = KytUiSize(contentWidth + ScaleForDpi(margin_.GetHorizontal()),
                             contentHeight + ScaleForDpi(margin_.GetVertical()));
    // Content that needs more than was offered raises the desired size: two children of 250 in 400
    // pixels without margins ask for 500, while actualWidth_ stays 400.
    desiredSize_ = KytUiSize(std::max(desiredSize_.GetWidth(), minimumSize_.GetWidth()),
                             std::max(desiredSize_.GetHeight(), minimumSize_.GetHeight()));
}

void KytUiHLayout::Arrange(const KytUiRect& r)
{
    PlaceInSlot(r);
    // A moving rectangle: its left edge advances from child to child, and its size is set anew for
    // each.
    KytUiRect c(x_, y_, x_, y_);
    switch (HorzOf(innerHorzAlign_)) {
    case KytUiAlignment_Left:
        c.SetLeft(x_ + padding_.GetLeft());
        break;
    case KytUiAlignment_Right:
        // The row ends at the right padding: a slot 400 wide at x 0 with content 300 and padding
        // 10 starts at 90.
        c.SetLeft(x_ + r.GetWidth() - contentSize_.GetWidth() - padding_.GetRight());
        break;
    default:
        break;
    }
    const std::vector<KytUiElement*> children = children_;
    for (KytUiElement* child : children) {
        if (!child->IsVisible())
            continue;
        const KytUiSize d = child->GetDesiredSize();
        // The top is computed per child, since heights differ: a child 20 high centred in a slot
        // of 60 starts 20 below the slot's top. Other alignments keep y_.
        switch (VertOf(innerVertAlign_)) {
        case KytUiAlignment_Center:
            c.SetTop(r.GetTop() + (r.GetHeight() - d.GetHeight()) / 2);
            break;
        case KytUiAlignment_Bottom:
            c.SetTop(r.GetTop() + r.GetHeight() - d.GetHeight());
            break;
        default:
            break;
        }
        c.SetRight(c.GetLeft() + d.GetWidth());
        c.SetBottom(c.GetTop() + d.GetHeight());
        child->Arrange(c);
        // Moves the left edge to where this child ends; hidden children were skipped, so they
        // leave no gap.
        c.OffsetX(c.GetWidth());
    }
}

void KytUiHLayout::Paint(KytUiPaintContext* paint)
{
    HBRUSH brush = GetBackground();
    if (visible_ && brush && paint && paint->hdc) {
        const RECT bounds{x_, y_, x_ + actualWidth_, y_ + actualHeight_};
        FillRect(paint->hdc, &bounds, brush);
    }
    // Runs even when no background was filled, so a layout without a brush still passes painting
    // on.
    PaintChildren(paint);
}

// ---- KytUiVLayout ----

KytUiVLayout::KytUiVLayout(KytUiElement* parent) : KytUiLayout(parent)
{
    innerVertAlign_ = KytUiAlignment_Top;
    uiClass_ = "KytUiVLayout";
    Create();
}

KytUiVLayout::~KytUiVLayout() = default;

int KytUiVLayout::Init()
{
    innerVertAlign_ = KytUiAlignment_Top;
    uiClass_ = "KytUiVLayout";
    return Create();
}

void KytUiVLayout::Measure(const KytUiSize* available)
{
    const KytUiSize desired = MeasureSelf(available);
    actualWidth_ = desired.GetWidth();
    actualHeight_ = desired.GetHeight();
    const std::vector<KytUiElement*> children = children_;
    if (children.empty()) {
        contentSize_ = KytUiSize(actualWidth_, actualHeight_);
        return;
    }
    int32_t contentWidth = actualWidth_ - ScaleForDpi(margin_.GetHorizontal());
    int32_t contentHeight = 0;
    int32_t visible = 0, fixed = 0, fixedHeight = 0;
    for (KytUiElement* c : children) {
        if (!c->IsVisible())
            continue;
        ++visible;
        // Here the height decides: 0 means the child shares the remaining height.
        if (c->GetHeight() != 0) {
            ++fixed;
            fixedHeight += ScaleForDpi(c->GetMargin().GetVertical() + c->GetHeight());
        }
    }
    // The vertical counterpart of the row's share: 300 pixels with one child fixed at 60 and two
    // free ones give (300 - 60) / 2 = 120, again without margins or scaling.
    const int32_t share =
        (actualHeight_ - fixedHeight - ScaleForDpi(margin_.GetVertical())) / std::max<int32_t>(1, visible - fixed);
    const KytUiSize slot(actualWidth_ - ScaleForDpi(margin_.GetHorizontal()), share);
    for (KytUiElement* c : children) {
        if (!c->IsVisible())
            continue;
        c->Measure(&slot);
        const KytUiSize d = c->GetDesiredSize();
        contentWidth = std::max(contentWidth, d.GetWidth());
        contentHeight += d.GetHeight();
    }
    contentSize_ = KytUiSize(contentWidth, contentHeight);
    minimumSize_ = KytUiSize(contentWidth + ScaleForDpi(margin_.GetHorizontal()),
                             contentHeight + ScaleForDpi(margin_.GetVertical()));
    desiredSize_ = KytUiSize(std::max(desiredSize_.GetWidth(), minimumSize_.GetWidth()),
                             std::max(desiredSize_.GetHeight(), minimumSize_.GetHeight()));
}

void KytUiVLayout::Arrange(const KytUiRect& r)
{
    PlaceInSlot(r);
    KytUiRect c(x_, y_, x_, y_);
    // Only the starting edge depends on the alignment; with one that is neither top nor bottom the
    // column begins at y_ without padding.
    switch (VertOf(innerVertAlign_)) {
    case KytUiAlignment_Top:
        c.SetTop(y_ + padding_.GetTop());
        break;
    case KytUiAlignment_Bottom:
        c.SetTop(y_ + r.GetHeight() - contentSize_.GetHeight() - padding_.GetBottom());
        break;
    default:
        break;
    }
    const std::vector<KytUiElement*> children = children_;
    for (KytUiElement* child : children) {
        if (!child->IsVisible())
            continue;
        const KytUiSize d = child->GetDesiredSize();
        // Each child keeps its own desired width from the common left edge; narrower ones are not
        // stretched by the column.
        c.SetRight(c.GetLeft() + d.GetWidth());
        c.SetBottom(c.GetTop() + d.GetHeight());
        child->Arrange(c);
        c.OffsetY(c.GetHeight());
    }
}

void KytUiVLayout::Paint(KytUiPaintContext* paint)
{
    HBRUSH brush = GetBackground();
    if (visible_ && brush && paint && paint->hdc) {
        RECT slot{};
        layoutSlot_.ToRECT(slot);
        FillRect(paint->hdc, &slot, brush);
    }
    PaintChildren(paint);
}

// ---- KytUiCanvas ----

KytUiCanvas::KytUiCanvas(KytUiElement* parent) : KytUiLayout(parent)
{
    uiClass_ = "KytUiCanvas";
    Create();
}

KytUiCanvas::~KytUiCanvas() = default;

int KytUiCanvas::Init()
{
    uiClass_ = "KytUiCanvas";
    return Create();
}

void KytUiCanvas::Measure(const KytUiSize* available)
{
    const KytUiSize desired = MeasureSelf(available);
    actualWidth_ = desired.GetWidth();
    actualHeight_ = desired.GetHeight();
    contentSize_ = KytUiSize(actualWidth_ - ScaleForDpi(margin_.GetHorizontal()),
                             actualHeight_ - ScaleForDpi(margin_.GetVertical()));
    // Hidden children are measured as well, each with the full area inside the margins, because on
    // a canvas no child takes space from another.
    const KytUiSize content = contentSize_;
    const std::vector<KytUiElement*> children = children_;
    for (KytUiElement* c : children)
        c->Measure(&content);
}

void KytUiCanvas::Arrange(const KytUiRect& r)
{
    PlaceInSlot(r);
    const std::vector<KytUiElement*> children = children_;
    for (KytUiElement* c : children) {
        const KytUiSize d = c->GetDesiredSize();
        // The rectangles share their top left corner and so may overlap; the children's desired
        // sizes don't enlarge the canvas itself.
        c->Arrange(KytUiRect(x_, y_, x_ + d.GetWidth(), y_ + d.GetHeight()));
    }
}
