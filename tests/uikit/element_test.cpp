// The element tree and the layouts' measure and arrange arithmetic. A host
// element that claims to be a window gives its children a chosen DPI, so the
// arithmetic runs at 96 and 144 DPI without native windows.
#include "platform/ui/monitor.h"
#include "ui/element.h"
#include "ui/layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kyt::win;

namespace {

// The first element of the process, made before any test runs.
const int32_t g_firstId = [] {
    // Namespace-scope initialisers run ahead of main, so this element takes its ID before a test
    // can take one. The check for 1000 therefore does not depend on which tests run or in what
    // order.
    KytUiElement e;
    return e.GetControlId();
}();

// Stands in for the window that elements look for among their ancestors. Children read their DPI
// from it when Create() runs, so it needs to look created without a native window behind it.
class Host : public KytUiElement {
public:
    explicit Host(int dpi, KytUiElement* parent = nullptr) : KytUiElement(parent), dpi_(dpi)
    {
        // Set by hand because the tests use a Host as a parent without calling its Create().
        created_ = 1;
        // Host has its own dpi_ that hides the inherited one, so the base field needs the
        // qualified name. Both must hold the same value, or base code reading the field would
        // disagree with GetDpi().
        KytUiElement::dpi_ = dpi;
    }
    int GetDpi() override { return dpi_; }
    int IsWindow() override { return 1; }
    // MulDiv rounds to the nearest integer: 3 at 144 DPI is 4.5 and becomes 5. Expected values in
    // the tables below rely on this.
    int ScaleForDpi(int v) override { return MulDiv(v, dpi_, 96); }

private:
    int dpi_;
};

// Counts its destructions and the messages it is offered.
class Probe : public KytUiElement {
public:
    // A null deaths pointer turns the counting off, and handles == 0 makes a probe that claims no
    // message of its own.
    Probe(KytUiElement* parent, int* deaths, UINT handles = 0)
        : KytUiElement(parent), deaths_(deaths), handles_(handles)
    {
        Create();
    }
    ~Probe() override
    {
        if (deaths_)
            ++*deaths_;
    }
    int HandleMessage(KytUiMessage* msg) override
    {
        // Recorded before the decision below, so the log also holds a message that this probe then
        // handles.
        offered.push_back(msg->message);
        // The test for zero keeps a probe without a chosen message from claiming message number 0.
        if (handles_ && msg->message == handles_)
            return 1;
        return KytUiElement::HandleMessage(msg);
    }
    std::vector<UINT> offered;

private:
    int* deaths_;
    UINT handles_;
};

TEST(UiElement, ControlIdsStartAt1000AndCountUp)
{
    EXPECT_EQ(g_firstId, 1000);
    KytUiElement a, b, c;
    // Compared with a's ID instead of fixed numbers, because elements made by earlier tests have
    // already used up IDs.
    EXPECT_EQ(b.GetControlId(), a.GetControlId() + 1);
    EXPECT_EQ(c.GetControlId(), a.GetControlId() + 2);
    // Has to come before SetControlId(1), since the expected value is computed from c's automatic
    // ID.
    EXPECT_EQ(KytUiElement_PeekNextControlId(), c.GetControlId() + 1);
    c.SetControlId(1);
    EXPECT_EQ(c.GetControlId(), 1);
}

TEST(UiElement, DefaultsAndBaseStyle)
{
    KytUiElement e;
    const KytUiFontRecord f = e.GetFont();
    EXPECT_EQ(f.pointSize, 10);
    EXPECT_EQ(f.weight, 400);
    EXPECT_EQ(f.underline, 0);
    EXPECT_STREQ(f.face, "Tahoma");
    // -1 means that no DPI is known yet: this element has no parent and was not created.
    EXPECT_EQ(e.GetDpi(), -1);
    EXPECT_EQ(e.IsVisible(), 1);
    EXPECT_EQ(e.IsEnabled(), 1);
    EXPECT_EQ(e.GetTabStop(), 0);
    EXPECT_STREQ(e.GetUiClass(), "KytUiElement");
    for (int32_t a : {e.GetHorzAlign(), e.GetVertAlign(), e.GetInnerHorzAlign(), e.GetInnerVertAlign()})
        EXPECT_EQ(a, KytUiAlignment_Stretch);
    // The style is built from the element's flags. Visible adds WS_VISIBLE and a tab stop adds
    // WS_TABSTOP, so flipping both below swaps one bit for the other while WS_CHILD stays.
    EXPECT_EQ(e.GetBaseStyle(), WS_CHILD | WS_VISIBLE);
    e.SetTabStop(1);
    e.SetVisible(0);
    EXPECT_EQ(e.GetBaseStyle(), WS_CHILD | WS_TABSTOP);
    EXPECT_EQ(e.IsWindow(), 0);
    // With no handler registered, validation succeeds. The next test shows a handler's result
    // replacing this 1.
    EXPECT_EQ(e.Validate(), 1);
    EXPECT_EQ(e.RegisterCallback("OnClick", KytUiHandler(nullptr), nullptr), 0);
}

TEST(UiElement, ValidateCallsTheHandler)
{
    KytUiElement e;
    int seen = 0;
    KytUiHandler h = [](KytUiElement*, void* user, intptr_t arg) {
        *static_cast<int*>(user) += 1;
        // Adding 7 makes the result recognisable. Validate() returning exactly 7 shows both that
        // the handler's result is passed through and that arg was 0.
        return static_cast<int>(arg) + 7;
    };
    EXPECT_EQ(e.RegisterCallback("OnValidate", h, &seen), 1);
    EXPECT_EQ(e.Validate(), 7);
    EXPECT_EQ(seen, 1);
}

TEST(UiElement, AlignmentNames)
{
    const char* names[] = {"Left", "Top", "Center", "Right", "Bottom", "Stretch"};
    // The array index is the enum value, so this loop fixes the numbering as well as the names:
    // Left is 0 and Stretch is 5. The two checks after it probe just outside both ends.
    for (int v = 0; v < 6; ++v)
        EXPECT_STREQ(KytUiAlignment_Name(v), names[v]);
    EXPECT_STREQ(KytUiAlignment_Name(6), "Unknown");
    EXPECT_STREQ(KytUiAlignment_Name(-1), "Unknown");
}

TEST(UiElement, TakesDpiAndFontOfItsWindow)
{
    Host host(144);
    KytUiFontRecord bold{12, 700, 1, "DejaVu Sans"};
    // Set on the host before the child exists. The child sets no font itself, so the weight of 700
    // read below can only come from its window.
    host.SetFont(bold);
    KytUiElement child(&host);
    EXPECT_EQ(child.Create(), 1);
    EXPECT_EQ(child.IsCreated(), 1);
    EXPECT_EQ(child.GetDpi(), 144);
    // Scale is DPI over 96: 144 / 96 = 1.5.
    EXPECT_FLOAT_EQ(child.GetScale(), 1.5f);
    EXPECT_EQ(child.GetFont().weight, 700);
    EXPECT_EQ(child.GetParentWindow(), &host);
    // Without a window ancestor nothing is created and the DPI stays -1.
    KytUiElement orphan;
    // A horizontal layout creates itself in its constructor. Here that attempt finds only orphan,
    // which is not a window.
    KytUiHLayout layout(&orphan);
    EXPECT_EQ(layout.IsCreated(), 0);
    EXPECT_EQ(layout.GetDpi(), -1);
}

// One row for MeasureSelf. A fixedWidth of 0 means no fixed width, and available == false passes a
// null size.
struct MeasureCase {
    const char* name;
    int dpi;
    int32_t fixedWidth, marginLeft, marginRight;
    bool available;
    int32_t expectWidth;
};

// A fixed width wins over the available one and is scaled together with its margins: (100 + 5 + 5)
// * 1.5 = 165. Without a fixed width the available 333 is taken as it is, neither scaled nor
// reduced by the margins.
TEST(UiElement, MeasureSelfTable)
{
    const MeasureCase cases[] = {
        {"fixed at 144 scales width and margins as one sum", 144, 100, 5, 5, true, 165},
        {"fixed at 96", 96, 100, 5, 5, true, 110},
        {"odd margins at 144 round once", 144, 1, 1, 1, true, 5}, // S(3) = 4.5 -> 5, not 2 + 2 + 2
        {"no fixed width takes the available width", 144, 0, 5, 5, true, 333},
        {"no fixed width and nothing available keeps the old value", 96, 0, 5, 5, false, 77},
    };
    for (const MeasureCase& c : cases) {
        SCOPED_TRACE(c.name);
        Host host(c.dpi);
        KytUiElement e(&host);
        e.Create();
        e.SetWidth(c.fixedWidth);
        e.SetMarginLeftRight(c.marginLeft, c.marginRight);
        // A marker value from before the measuring. It must survive when there is neither a fixed
        // width nor an available size, and be overwritten otherwise.
        e.SetDesiredSizeWidth(77);
        const KytUiSize a(333, 44);
        const KytUiSize d = e.MeasureSelf(c.available ? &a : nullptr);
        EXPECT_EQ(d.GetWidth(), c.expectWidth);
        // The result is returned and also stored in the element, so the two must agree.
        EXPECT_EQ(e.GetDesiredSize().GetWidth(), c.expectWidth);
    }
}

struct ArrangeCase {
    const char* name;
    int dpi;
    int32_t horz, vert;
    int32_t x, y, w, h;
};

// The expected rectangle is the slot minus the scaled margins. At 96 DPI x is 50 + 10 = 60 and the
// width 200 - 20 = 180; at 144 DPI a margin of 10 becomes 15, giving 65 and 170. The elements are
// not measured first, and the alignment rows agree with the stretch row.
TEST(UiElement, PlaceInSlotTable)
{
    // Slot (50, 20) - (250, 120), margins 10 all round.
    const ArrangeCase cases[] = {
        {"left", 96, KytUiAlignment_Left, KytUiAlignment_Top, 60, 30, 180, 80},
        {"center", 96, KytUiAlignment_Center, KytUiAlignment_Center, 60, 30, 180, 80},
        {"right", 96, KytUiAlignment_Right, KytUiAlignment_Bottom, 60, 30, 180, 80},
        {"stretch", 96, KytUiAlignment_Stretch, KytUiAlignment_Stretch, 60, 30, 180, 80},
        {"vertical value in the horizontal field acts like stretch", 96, KytUiAlignment_Bottom, KytUiAlignment_Right,
         60, 30, 180, 80},
        {"144 dpi", 144, KytUiAlignment_Left, KytUiAlignment_Top, 65, 35, 170, 70},
        {"144 dpi right and bottom", 144, KytUiAlignment_Right, KytUiAlignment_Bottom, 65, 35, 170, 70},
    };
    for (const ArrangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Host host(c.dpi);
        KytUiElement e(&host);
        e.Create();
        e.SetMarginAll(10);
        e.SetHorzAlign(c.horz);
        e.SetVertAlign(c.vert);
        e.Arrange(KytUiRect(50, 20, 250, 120));
        EXPECT_EQ(e.GetX(), c.x);
        EXPECT_EQ(e.GetY(), c.y);
        EXPECT_EQ(e.GetActualWidth(), c.w);
        EXPECT_EQ(e.GetActualHeight(), c.h);
        // The layout slot keeps the rectangle as passed in, with no margins taken off.
        EXPECT_EQ(e.GetLayoutSlot().GetLeft(), 50);
        EXPECT_EQ(e.GetLayoutSlot().GetBottom(), 120);
    }
}

struct ContentCase {
    const char* name;
    int dpi;
    int32_t innerHorz, innerVert;
    int32_t left, top;
};

// Centre is (200 - 50) / 2 = 75 across and (100 - 20) / 2 = 40 down. Right is 200 - 50 - 4 = 146.
// At 144 DPI the padding of 4 becomes 6 while the content size is already in pixels and stays 50,
// which gives 144. Stretch ignores the padding and keeps corner 0, 0.
TEST(UiElement, PlaceContentTable)
{
    // Bounds (0, 0) - (200, 100), content 50 x 20, padding 4 all round.
    const ContentCase cases[] = {
        {"left top", 96, KytUiAlignment_Left, KytUiAlignment_Top, 4, 4},
        {"center", 96, KytUiAlignment_Center, KytUiAlignment_Center, 75, 40},
        {"right bottom", 96, KytUiAlignment_Right, KytUiAlignment_Bottom, 146, 76},
        {"right bottom at 144", 144, KytUiAlignment_Right, KytUiAlignment_Bottom, 144, 74},
        {"stretch keeps the bounds' corner", 96, KytUiAlignment_Stretch, KytUiAlignment_Stretch, 0, 0},
        {"unknown values act like stretch", 96, KytUiAlignment_Top, 17, 0, 0},
    };
    for (const ContentCase& c : cases) {
        SCOPED_TRACE(c.name);
        Host host(c.dpi);
        KytUiElement e(&host);
        e.Create();
        e.SetPaddingAll(4);
        e.SetInnerHorzAlign(c.innerHorz);
        e.SetInnerVertAlign(c.innerVert);
        // Given directly, in place of what a measuring pass would store.
        e.SetContentSize(KytUiSize(50, 20));
        // Arrange has to run before PlaceContent, because it sets the bounds in which the content
        // is aligned.
        e.Arrange(KytUiRect(0, 0, 200, 100));
        e.PlaceContent();
        const KytUiRect slot = e.GetContentSlot();
        EXPECT_EQ(slot.GetLeft(), c.left);
        EXPECT_EQ(slot.GetTop(), c.top);
        EXPECT_EQ(slot.GetWidth(), 50);
        EXPECT_EQ(slot.GetHeight(), 20);
        // Padding moves the content only; the element's own slot still reaches the full 200.
        EXPECT_EQ(e.GetElementSlot().GetRight(), 200);
    }
}

TEST(UiElement, OffersMessagesInOrderUntilOneHandlesThem)
{
    Host host(96);
    // The probes are made with new and belong to the host's tree; the Destroy() at the end of the
    // test releases them.
    auto* a = new Probe(&host, nullptr);
    auto* b = new Probe(&host, nullptr, WM_COMMAND);
    auto* c = new Probe(&host, nullptr);
    KytUiMessage cmd{nullptr, WM_COMMAND, 0, 0, 0};
    // Host does not override HandleMessage, so this runs the base version, which offers the
    // message to the children in the order they were added. b claims it, so c must not see it.
    EXPECT_EQ(host.HandleMessage(&cmd), 1);
    EXPECT_EQ(a->offered.size(), 1u);
    EXPECT_EQ(b->offered.size(), 1u);
    EXPECT_TRUE(c->offered.empty());
    // Nobody handles it: 0. A DPI change is never reported as handled and
    // reaches every element.
    KytUiMessage other{nullptr, WM_NOTIFY, 0, 0, 0};
    EXPECT_EQ(host.HandleMessage(&other), 0);
    KytUiMessage dpi{nullptr, WM_DPICHANGED, 0, 0, 0};
    EXPECT_EQ(host.HandleMessage(&dpi), 0);
    // c was also offered WM_NOTIFY just before, so only the newest entry tells whether the DPI
    // change arrived.
    EXPECT_EQ(c->offered.back(), WM_DPICHANGED);
    host.Destroy();
}

// Callback for WalkTree. The context must point to a vector of KytUiElement pointers, as nothing
// checks the cast.
void Collect(void* context, KytUiElement* e)
{
    static_cast<std::vector<KytUiElement*>*>(context)->push_back(e);
}

// The tree is host { v { a, h { b } }, c }. A parent comes before its children, and a whole branch
// before the next sibling, so c is last although it sits directly under the host.
TEST(UiElement, WalkTreeIsPreOrder)
{
    Host host(96);
    auto* v = new KytUiVLayout(&host);
    auto* a = new KytUiElement(v);
    auto* h = new KytUiHLayout(v);
    auto* b = new KytUiElement(h);
    auto* c = new KytUiElement(&host);
    std::vector<KytUiElement*> seen;
    EXPECT_EQ(KytUiElement::WalkTree(&seen, &host, Collect), 1);
    EXPECT_EQ(seen, (std::vector<KytUiElement*>{&host, v, a, h, b, c}));
    seen.clear();
    // Starting at an element without children returns 0, while the walk from the host returned 1.
    EXPECT_EQ(KytUiElement::WalkTree(&seen, b, Collect), 0);
    host.Destroy();
}

TEST(UiElement, DestroyDeletesChildrenButNotWindows)
{
    int deaths = 0;
    Host host(96);
    auto* layout = new KytUiVLayout(&host);
    new Probe(layout, &deaths);
    new Probe(layout, &deaths);
    // Lives on the stack but has the layout as its parent. Deleting the layout must spare it
    // because IsWindow() returns 1; otherwise a stack object would be passed to delete.
    Host window(96, layout); // a window placed among the controls
    delete layout;
    EXPECT_EQ(deaths, 2);
    EXPECT_EQ(host.GetChildCount(), 0u); // a deleted element leaves its parent
    // The survivor must not keep a pointer to the layout that was just freed.
    EXPECT_EQ(window.GetParent(), nullptr);
}

TEST(UiElement, RemoveChildKeepsTheObjectAndTheOthersOrder)
{
    Host host(96);
    KytUiElement a(&host), b(&host), c(&host);
    host.RemoveChild(&b);
    EXPECT_EQ(host.GetChildren(), (std::vector<KytUiElement*>{&a, &c}));
    EXPECT_EQ(b.GetParent(), nullptr);
    EXPECT_EQ(b.GetControlId(), a.GetControlId() + 1); // still alive
    // The remaining stack elements are detached by hand, so the host holds no pointers to them
    // when the scope ends.
    host.RemoveChild(&a);
    host.RemoveChild(&c);
}

// ---- layouts ----

// A plain element created under its parent, as controls create themselves.
KytUiElement* Leaf(KytUiElement* parent)
{
    // The parent's tree owns the element. A plain element does not create itself, and without
    // Create() it would not take the host's DPI, so fixed sizes would not scale as the tests
    // expect.
    auto* e = new KytUiElement(parent);
    e->Create();
    return e;
}

struct ShareCase {
    const char* name;
    bool vertical;
    int dpi;
    int32_t extent;      // the layout's available width (height when vertical)
    int32_t fixed;       // the first child's fixed extent
    bool hiddenThird;    // a hidden child without fixed size is added
    int32_t expectShare; // what the free children are measured with
};

// Free children split what the fixed child leaves: (300 - 100) / 2 = 100. At 144 DPI the fixed 100
// becomes 150, leaving (300 - 150) / 2 = 75. With 301 the half of 201 truncates to 100, and (100 -
// 150) / 2 = -25 is not clamped to zero.
TEST(UiLayout, SharesTable)
{
    const ShareCase cases[] = {
        {"horizontal 300 at 96", false, 96, 300, 100, false, 100},
        {"horizontal with a hidden child", false, 96, 300, 100, true, 100},
        {"vertical 300 at 96", true, 96, 300, 100, false, 100},
        {"vertical with a hidden child", true, 96, 300, 100, true, 100},
        {"horizontal 300 at 144", false, 144, 300, 100, false, 75},
        {"odd room truncates", false, 96, 301, 100, false, 100},
        {"a fixed child wider than the room gives a negative share", false, 96, 100, 150, false, -25},
    };
    for (const ShareCase& c : cases) {
        SCOPED_TRACE(c.name);
        Host host(c.dpi);
        // The casts give both branches of the conditional the common type it needs.
        KytUiLayout* layout = c.vertical ? static_cast<KytUiLayout*>(new KytUiVLayout(&host))
                                         : static_cast<KytUiLayout*>(new KytUiHLayout(&host));
        auto* fixed = Leaf(layout);
        auto* free1 = Leaf(layout);
        auto* free2 = Leaf(layout);
        if (c.vertical)
            fixed->SetHeight(c.fixed);
        else
            fixed->SetWidth(c.fixed);
        if (c.hiddenThird) {
            auto* hidden = Leaf(layout);
            hidden->SetVisible(0);
            // An absurd size that would show up in the sums below if the hidden child were
            // counted.
            hidden->SetDesiredSize(KytUiSize(999, 999));
        }
        const KytUiSize a = c.vertical ? KytUiSize(50, c.extent) : KytUiSize(c.extent, 50);
        layout->Measure(&a);
        // Picks the size along the stacking direction, so one set of checks serves both layouts.
        const auto along = [&](const KytUiSize& s) { return c.vertical ? s.GetHeight() : s.GetWidth(); };
        EXPECT_EQ(along(free1->GetDesiredSize()), c.expectShare);
        EXPECT_EQ(along(free2->GetDesiredSize()), c.expectShare);
        EXPECT_EQ(along(fixed->GetDesiredSize()), MulDiv(c.fixed, c.dpi, 96));
        // The sum of the measured children, not the available room. For 301 it is 100 + 2 * 100 =
        // 300, and for the negative share 150 - 50 = 100.
        EXPECT_EQ(along(layout->GetContentSize()), MulDiv(c.fixed, c.dpi, 96) + 2 * c.expectShare);
        EXPECT_EQ(along(layout->GetMinimumSize()), MulDiv(c.fixed, c.dpi, 96) + 2 * c.expectShare);
        // The Desired Size covers the Minimum Size.
        EXPECT_GE(along(layout->GetDesiredSize()), along(layout->GetMinimumSize()));
        host.Destroy();
    }
}

TEST(UiLayout, EmptyHorizontalLayoutKeepsItsMinimumSize)
{
    Host host(96);
    KytUiHLayout layout(&host);
    // With no children there is nothing to sum, so Measure must leave this value alone, while the
    // content size becomes the available one.
    layout.SetMinimumSize(KytUiSize(7, 9));
    const KytUiSize a(120, 40);
    layout.Measure(&a);
    EXPECT_EQ(layout.GetContentSize().GetWidth(), 120);
    EXPECT_EQ(layout.GetContentSize().GetHeight(), 40);
    EXPECT_EQ(layout.GetMinimumSize().GetWidth(), 7);
    EXPECT_EQ(layout.GetMinimumSize().GetHeight(), 9);
}

TEST(UiLayout, DefaultsAndClasses)
{
    Host host(96);
    KytUiHLayout h(&host);
    KytUiVLayout v(&host);
    KytUiCanvas canvas(&host);
    KytUiLayout base(&host);
    EXPECT_STREQ(h.GetUiClass(), "KytUiHLayout");
    EXPECT_STREQ(v.GetUiClass(), "KytUiVLayout");
    EXPECT_STREQ(canvas.GetUiClass(), "KytUiCanvas");
    EXPECT_STREQ(base.GetUiClass(), "KytUiLayout");
    // Each layout packs its children at the start of its stacking direction and stretches them
    // across it.
    EXPECT_EQ(h.GetInnerHorzAlign(), KytUiAlignment_Left);
    EXPECT_EQ(h.GetInnerVertAlign(), KytUiAlignment_Stretch);
    EXPECT_EQ(v.GetInnerVertAlign(), KytUiAlignment_Top);
    EXPECT_EQ(v.GetInnerHorzAlign(), KytUiAlignment_Stretch);
    EXPECT_EQ(h.IsCreated(), 1);
    EXPECT_EQ(base.IsCreated(), 0); // the base layout does not create itself
    EXPECT_EQ(base.Create(), 1);
    EXPECT_EQ(h.RegisterCallback("OnClick", KytUiHandler(nullptr), nullptr), 0);
}

// The content is 20 + 30 = 50 high and ends 8 above the slot's bottom, at 202. So b covers 172 to
// 202 and a starts at 152.
TEST(UiLayout, VerticalBottomWithPadding)
{
    Host host(96);
    auto* v = new KytUiVLayout(&host);
    v->SetInnerVertAlign(KytUiAlignment_Bottom);
    v->SetPadding(0, 0, 0, 8);
    auto* a = Leaf(v);
    auto* b = Leaf(v);
    a->SetHeight(20);
    b->SetHeight(30);
    const KytUiSize avail(100, 200);
    v->Measure(&avail);
    // Needs the sizes from Measure. The slot starts at y = 10 so that a position computed without
    // the slot's offset would be noticed.
    v->Arrange(KytUiRect(0, 10, 100, 210));
    EXPECT_EQ(b->GetY() + b->GetActualHeight(), 210 - 8);
    EXPECT_EQ(a->GetY(), 210 - 8 - 50);
    EXPECT_EQ(a->GetX(), 0);
    host.Destroy();
}

// The slot runs from y = 100 to 140 and the children are 20 high: centre gives 100 + (40 - 20) / 2
// = 110, bottom 140 - 20 = 120, and stretch the slot's top, 100.
TEST(UiLayout, HorizontalCentreAndBottomPlaceChildrenVertically)
{
    for (int32_t align : {KytUiAlignment_Center, KytUiAlignment_Bottom, KytUiAlignment_Stretch}) {
        SCOPED_TRACE(align);
        Host host(96);
        auto* h = new KytUiHLayout(&host);
        h->SetInnerVertAlign(align);
        auto* a = Leaf(h);
        a->SetSize(30, 20);
        auto* b = Leaf(h);
        b->SetSize(40, 20);
        const KytUiSize avail(200, 40);
        h->Measure(&avail);
        h->Arrange(KytUiRect(0, 100, 200, 140));
        const int32_t top = align == KytUiAlignment_Center ? 110 : align == KytUiAlignment_Bottom ? 120 : 100;
        EXPECT_EQ(a->GetY(), top);
        EXPECT_EQ(b->GetY(), top);
        // Left to right from the padding-less left edge.
        EXPECT_EQ(a->GetX(), 0);
        EXPECT_EQ(b->GetX(), 30);
        host.Destroy();
    }
}

TEST(UiLayout, HorizontalRightAlignsTheContentWithUnscaledPadding)
{
    Host host(144);
    auto* h = new KytUiHLayout(&host);
    h->SetInnerHorzAlign(KytUiAlignment_Right);
    // The arguments run left, top, right, bottom, so this is the right padding. It is used as 4
    // pixels even at 144 DPI, unlike in PlaceContentTable, where padding scales; scaled to 6, x
    // would be 264 instead of 266.
    h->SetPadding(0, 0, 4, 0);
    auto* a = Leaf(h);
    a->SetSize(20, 10); // 30 px at 144 DPI
    const KytUiSize avail(300, 60);
    h->Measure(&avail);
    h->Arrange(KytUiRect(0, 0, 300, 60));
    EXPECT_EQ(a->GetX(), 300 - 30 - 4); // padding in device-independent units
    host.Destroy();
}

// The canvas does not stack or share. Its margins leave 100 - 2 * 5 = 90 for each child without a
// fixed width, and children overlap at (5, 5). Unlike the stacking layouts, it does not skip
// hidden children.
TEST(UiLayout, CanvasPlacesEveryChildAtItsOrigin)
{
    Host host(96);
    auto* canvas = new KytUiCanvas(&host);
    canvas->SetMarginAll(5);
    auto* a = Leaf(canvas);
    auto* hidden = Leaf(canvas);
    hidden->SetVisible(0);
    hidden->SetSize(10, 10);
    const KytUiSize avail(100, 80);
    canvas->Measure(&avail);
    EXPECT_EQ(canvas->GetContentSize().GetWidth(), 90);
    EXPECT_EQ(a->GetDesiredSize().GetWidth(), 90);
    EXPECT_EQ(hidden->GetDesiredSize().GetWidth(), 10); // measured too
    canvas->Arrange(KytUiRect(0, 0, 100, 80));
    EXPECT_EQ(a->GetX(), 5);
    EXPECT_EQ(hidden->GetX(), 5);
    EXPECT_EQ(hidden->GetY(), 5);
    EXPECT_EQ(hidden->GetActualWidth(), 10);
    host.Destroy();
}

TEST(UiLayout, SetVisibleReachesDirectChildrenOnly)
{
    Host host(96);
    auto* v = new KytUiVLayout(&host);
    auto* a = Leaf(v);
    // Needs no Leaf() because the layout creates itself.
    auto* nested = new KytUiHLayout(v);
    auto* deep = Leaf(nested);
    v->SetVisible(0);
    EXPECT_EQ(v->IsVisible(), 0);
    EXPECT_EQ(a->IsVisible(), 0);
    EXPECT_EQ(nested->IsVisible(), 0);
    // IsVisible reports the element's own flag and does not ask its ancestors, so deep still says
    // 1 under two hidden parents.
    EXPECT_EQ(deep->IsVisible(), 1);
    host.Destroy();
}

} // namespace
