// Push buttons, radio buttons and check boxes: their click rules, ids,
// sizes and the colours they take from their window.
#include "ui/button.h"

#include "control_fixture.h"
#include "platform/ui/controls.h"
#include "ui/utilities.h"

#include <gtest/gtest.h>

#include <vector>

using namespace kyt::win;
using kyt_test::ClickAt;
using kyt_test::ControlWindow;
using kyt_test::CountCall;

namespace {

// GetWindowRect answers in screen coordinates, so the top left corner is mapped into the parent's
// client area and the size is added back to it. The result can then be compared with the slot
// rectangles the tests hand to Arrange.
RECT RectIn(HWND control)
{
    RECT r{};
    GetWindowRect(control, &r);
    POINT tl{r.left, r.top};
    ScreenToClient(GetParent(control), &tl);
    return RECT{tl.x, tl.y, tl.x + (r.right - r.left), tl.y + (r.bottom - r.top)};
}

struct BoxLog {
    std::vector<bool> states; // IsChecked seen by each "OnBoxChecked"
};

// Reads the state while the callback runs, so the log shows what a handler sees at that moment.
// The cast holds only for check boxes, so this must not be registered on another kind of element.
int RecordBox(KytUiElement* e, void* user, intptr_t)
{
    static_cast<BoxLog*>(user)->states.push_back(static_cast<KytUiCheckBox*>(e)->IsChecked());
    return 1;
}

} // namespace

TEST(UiButton, PushButtonRaisesOnClickForAClickReleasedOverIt)
{
    ControlWindow t("KytTestPush");
    auto* b = new KytUiButton(t.root);
    b->SetText("Press me");
    // One counter serves all three registrations. The two refused names must add nothing to it, so
    // a single click has to leave exactly 1.
    int clicks = 0;
    EXPECT_EQ(b->RegisterCallback("OnValidate", &CountCall, &clicks), 0);
    EXPECT_EQ(b->RegisterCallback("OnBoxChecked", &CountCall, &clicks), 0);
    ASSERT_EQ(b->RegisterCallback("OnClick", &CountCall, &clicks), 1);
    t.Layout();
    EXPECT_STREQ(b->GetUiClass(), "KytUiButton");
    EXPECT_EQ(GetWindowLongPtrW(b->GetHandle(), GWL_STYLE) & 0x2300, 0x2300);

    ClickAt(b->GetHandle());
    EXPECT_EQ(clicks, 1);
    // Pressed on the button, released outside it: nothing.
    kyt_test::PressAt(b->GetHandle());
    kyt_test::ReleaseAt(b->GetHandle(), QPoint(-20, -20));
    EXPECT_EQ(clicks, 1);
    // Enter in a dialog loop is a click on the default button; this one is not
    // the default, so a BM_CLICK stands for the keyboard.
    SendMessageW(b->GetHandle(), BM_CLICK, 0, 0);
    // The third action but only the second counted click: the press that was released outside
    // added nothing, and BM_CLICK raises the event without any mouse input.
    EXPECT_EQ(clicks, 2);
}

TEST(UiButton, ControlIdOneMakesTheDefaultButton)
{
    ControlWindow t("KytTestDefault");
    // Read before either button exists, because constructing one without an explicit id uses this
    // number up. The second button brings its own id, IDOK, which is 1.
    const int32_t next = KytUiElement_PeekNextControlId();
    auto* plain = new KytUiButton(t.root);
    auto* ok = new KytUiButton(t.root, IDOK);
    EXPECT_EQ(plain->GetControlId(), next);
    EXPECT_EQ(ok->GetControlId(), 1);
    EXPECT_EQ(GetWindowLongPtrW(ok->GetHandle(), GWL_STYLE) & BS_TYPEMASK, static_cast<LONG_PTR>(BS_DEFPUSHBUTTON));
    EXPECT_EQ(GetWindowLongPtrW(plain->GetHandle(), GWL_STYLE) & BS_TYPEMASK, static_cast<LONG_PTR>(BS_PUSHBUTTON));
    // The window itself must answer as a dialog would: DM_GETDEFID returns the id of the default
    // button in the low word, so the high word is cut off before comparing.
    EXPECT_EQ(LOWORD(SendMessageW(t.hwnd(), DM_GETDEFID, 0, 0)), 1);
    EXPECT_EQ(GetDlgCtrlID(ok->GetHandle()), 1);
}

TEST(UiButton, FixedSizeIsMeasuredAsAnElementElseTheIdealSizeSitsAtTheSlotCorner)
{
    ControlWindow t("KytTestButtonSize", 400, 300);
    auto* row = new KytUiHLayout(t.root);
    row->SetHeight(60);
    auto* fixed = new KytUiButton(row);
    fixed->SetText("Fixed");
    fixed->SetSize(80, 24);
    fixed->SetMarginAll(4);
    auto* ideal = new KytUiButton(t.root);
    ideal->SetText("Ideal size");
    t.Layout();

    const KytUiSize available(400, 300);
    // The margin counts on both sides of the fixed size: 80 + 4 + 4 = 88 wide and 24 + 4 + 4 = 32
    // high.
    fixed->Measure(&available);
    EXPECT_EQ(fixed->GetDesiredSize().GetWidth(), 88);
    EXPECT_EQ(fixed->GetDesiredSize().GetHeight(), 32);
    // The slot runs from 10 to 210, so it is 200 wide. Taking off the margin of 4 on each side
    // gives a left edge of 14 and a width of 192; the fixed width of 80 counts in Measure but not
    // here.
    fixed->Arrange(KytUiRect(10, 10, 210, 110));
    const RECT f = RectIn(fixed->GetHandle());
    EXPECT_EQ(f.left, 14);
    EXPECT_EQ(f.right - f.left, 192); // the base arrange stretches it over its slot

    // Both start at 0, so the checks for positive values also show that the call wrote them. They
    // then serve as the expected content, minimum and arranged size.
    int32_t w = 0, h = 0;
    ASSERT_EQ(ideal->GetIdealSize(&w, &h), 1);
    EXPECT_GT(w, 0);
    EXPECT_GT(h, 0);
    ideal->Measure(&available);
    EXPECT_EQ(ideal->GetContentSize().GetWidth(), w);
    EXPECT_EQ(ideal->GetContentSize().GetHeight(), h);
    EXPECT_EQ(ideal->GetMinimumSize().GetWidth(), w);
    // This slot is 300 by 200. The button without a fixed size takes the slot's top left corner
    // but keeps its ideal width and height, unlike the stretched one above.
    ideal->Arrange(KytUiRect(30, 40, 330, 240));
    const RECT r = RectIn(ideal->GetHandle());
    EXPECT_EQ(r.left, 30);
    EXPECT_EQ(r.top, 40);
    EXPECT_EQ(r.right - r.left, w);
    EXPECT_EQ(r.bottom - r.top, h);

    // Without a parent the size query fails with 0 and leaves the caller's width alone, which is
    // why the outputs start from recognisable values instead of zero.
    KytUiButton orphan(nullptr);
    int32_t ow = 5, oh = 6;
    EXPECT_EQ(orphan.GetIdealSize(&ow, &oh), 0);
    EXPECT_EQ(ow, 5);
    EXPECT_EQ(orphan.SetShield(1), 0);
}

TEST(UiButton, RadioButtonRaisesOnClickOnlyWhenItWasUnchecked)
{
    ControlWindow t("KytTestRadio");
    auto* first = new KytUiRadioButton(t.root);
    first->SetText("First");
    auto* second = new KytUiRadioButton(t.root);
    second->SetText("Second");
    // Separate counters, so that a click on one radio button cannot pass for an event of the
    // other.
    int firstClicks = 0, secondClicks = 0;
    first->RegisterCallback("OnClick", &CountCall, &firstClicks);
    second->RegisterCallback("OnClick", &CountCall, &secondClicks);
    t.Layout();
    EXPECT_STREQ(first->GetUiClass(), "KytUiRadioButton");
    EXPECT_EQ(GetWindowLongPtrW(first->GetHandle(), GWL_STYLE) & BS_TYPEMASK, static_cast<LONG_PTR>(BS_RADIOBUTTON));

    ClickAt(first->GetHandle());
    EXPECT_EQ(firstClicks, 1);
    EXPECT_TRUE(first->IsChecked());
    // The second click on a checked radio button neither unchecks it nor raises the event again,
    // so the count stays at 1.
    ClickAt(first->GetHandle());
    EXPECT_EQ(firstClicks, 1);
    EXPECT_TRUE(first->IsChecked());
    // The other button is checked too: unchecking the siblings is the handler's job.
    ClickAt(second->GetHandle());
    EXPECT_EQ(secondClicks, 1);
    EXPECT_TRUE(first->IsChecked());
    EXPECT_TRUE(second->IsChecked());
    // Unchecking from code is silent: the state changes and the click count does not.
    first->SetChecked(0);
    EXPECT_FALSE(first->IsChecked());
    EXPECT_EQ(firstClicks, 1);
}

TEST(UiButton, CheckBoxRaisesOnBoxCheckedAfterTogglingAndNotForSetChecked)
{
    ControlWindow t("KytTestCheck");
    auto* box = new KytUiCheckBox(t.root);
    box->SetText("Remember me");
    BoxLog log;
    // The same recorder is offered under both names. Since "OnClick" is refused with 0, every
    // entry in the log comes from "OnBoxChecked".
    EXPECT_EQ(box->RegisterCallback("OnClick", &RecordBox, &log), 0);
    ASSERT_EQ(box->RegisterCallback("OnBoxChecked", &RecordBox, &log), 1);
    t.Layout();
    EXPECT_EQ(GetWindowLongPtrW(box->GetHandle(), GWL_STYLE) & BS_TYPEMASK, static_cast<LONG_PTR>(BS_AUTOCHECKBOX));

    // Starts the box as checked without an event. The two clicks that follow therefore log false
    // and then true, the state after each toggle.
    box->SetChecked(1);
    EXPECT_TRUE(box->IsChecked());
    EXPECT_TRUE(log.states.empty());
    ClickAt(box->GetHandle());
    ClickAt(box->GetHandle());
    EXPECT_EQ(log.states, (std::vector<bool>{false, true}));
    // Space toggles it as well.
    SetFocus(box->GetHandle());
    QTest::keyClick(kyt::win::test::WidgetOf(box->GetHandle()), Qt::Key_Space);
    EXPECT_EQ(log.states, (std::vector<bool>{false, true, false}));
}

TEST(UiButton, MultiLineCheckBoxWrapsAtItsFixedWidth)
{
    ControlWindow t("KytTestCheckWrap", 400, 300);
    const char* longText = "A rather long explanation that cannot fit on one line of two hundred pixels";
    auto* one = new KytUiCheckBox(t.root);
    one->SetText("Short");
    // The second argument turns on multi-line text, but wrapping also needs the width set below;
    // the box named unbounded has the flag alone and stays on one line.
    auto* wrapped = new KytUiCheckBox(t.root, 1);
    wrapped->SetText(longText);
    wrapped->SetWidth(200);
    auto* single = new KytUiCheckBox(t.root);
    single->SetText(longText);
    auto* unbounded = new KytUiCheckBox(t.root, 1); // multi-line without a width: one line
    unbounded->SetText(longText);
    t.Layout();
    const KytUiSize available(400, 300);
    one->Measure(&available);
    wrapped->Measure(&available);
    single->Measure(&available);
    const int oneLine = one->GetContentSize().GetHeight();
    // At least two lines of text, with 4 pixels of slack because the height of a box need not grow
    // by a full box height per line. For a one-line height of 20 the bound would be 36.
    EXPECT_GE(wrapped->GetContentSize().GetHeight(), 2 * oneLine - 4);
    EXPECT_LE(wrapped->GetContentSize().GetWidth(), 200);
    EXPECT_EQ(single->GetContentSize().GetHeight(), oneLine);
    // The same text without wrapping must be wider than 200, otherwise the wrapped box would have
    // had no reason to break its line.
    EXPECT_GT(single->GetContentSize().GetWidth(), 200);
    unbounded->Measure(&available);
    EXPECT_EQ(unbounded->GetContentSize().GetHeight(), oneLine);
    EXPECT_EQ(unbounded->GetContentSize().GetWidth(), single->GetContentSize().GetWidth());
    // Placed at its content size inside the slot.
    wrapped->Arrange(KytUiRect(0, 0, 400, 200));
    const RECT r = RectIn(wrapped->GetHandle());
    EXPECT_EQ(r.right - r.left, wrapped->GetContentSize().GetWidth());
}

TEST(UiButton, BoxesTakeTheWindowBackgroundAndTheColourRule)
{
    // Three different colours, so a mixed-up brush shows in the comparisons. The brushes are
    // created outside the inner block and deleted after it, because both windows and their
    // elements use them until that block ends.
    HBRUSH windowBrush = CreateSolidBrush(RGB(0x79, 0x8A, 0x9B));
    HBRUSH textBrush = CreateSolidBrush(RGB(0x11, 0x22, 0x33));
    HBRUSH other = CreateSolidBrush(RGB(0xEB, 0xEB, 0xEB));
    {
        ControlWindow plain("KytTestBoxPlain");
        auto* box = new KytUiCheckBox(plain.root);
        auto* radio = new KytUiRadioButton(plain.root);
        EXPECT_EQ(box->GetBackground(), nullptr);
        EXPECT_EQ(radio->GetBackground(), nullptr);

        ControlWindow themed("KytTestBoxThemed");
        // The window gets its brush before its elements are constructed. The check box and the
        // radio button then report that brush as their background, while the push button reports
        // none.
        themed.window->SetBackground(windowBrush);
        auto* tbox = new KytUiCheckBox(themed.root);
        auto* tradio = new KytUiRadioButton(themed.root);
        auto* push = new KytUiButton(themed.root);
        EXPECT_EQ(tbox->GetBackground(), windowBrush);
        EXPECT_EQ(tradio->GetBackground(), windowBrush);
        EXPECT_EQ(push->GetBackground(), nullptr);

        struct Case {
            const char* name;
            KytUiElement* element;
            HBRUSH background;
            HBRUSH foreground;
            bool handled;
        };
        // Rows share elements, so each row sets both brushes, null included, and overrides what an
        // earlier row left. The background alone decides whether the message is handled; a
        // foreground without a background is not enough.
        const Case cases[] = {
            {"box without background", box, nullptr, textBrush, false},
            {"box with background", tbox, windowBrush, nullptr, true},
            {"box with both", tbox, other, textBrush, true},
            {"radio with both", tradio, windowBrush, textBrush, true},
            {"radio without background", radio, nullptr, nullptr, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            c.element->SetBackground(c.background);
            c.element->SetForeground(c.foreground);
            // The memory DC starts with two marker colours that no brush here uses. A colour the
            // element leaves alone can therefore be told from one it has set.
            HDC hdc = CreateCompatibleDC(nullptr);
            SetTextColor(hdc, RGB(1, 2, 3));
            SetBkColor(hdc, RGB(4, 5, 6));
            // Built as the parent window of a static control would receive it: wParam carries the
            // DC, lParam the control's handle. The last field is the result that the element fills
            // in.
            KytUiMessage msg{nullptr, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(hdc),
                             reinterpret_cast<LPARAM>(c.element->GetHandle()), 0};
            EXPECT_EQ(c.element->HandleMessage(&msg), c.handled ? 1 : 0);
            if (c.handled) {
                EXPECT_EQ(msg.result, reinterpret_cast<LRESULT>(c.background));
                EXPECT_EQ(GetBkColor(hdc), KytUiUtilities_GetBrushColor(c.background));
                // Without a foreground the text colour in the DC stays as it was, so the row with
                // a background only still expects the marker colour.
                EXPECT_EQ(GetTextColor(hdc), c.foreground ? KytUiUtilities_GetBrushColor(c.foreground) : RGB(1, 2, 3));
            } else {
                EXPECT_EQ(GetTextColor(hdc), RGB(1, 2, 3));
            }
            // Another window's message is not theirs.
            msg.lParam = reinterpret_cast<LPARAM>(push->GetHandle());
            // Only the handle in lParam has changed since the call above, so the element must
            // compare it with its own handle before it answers.
            EXPECT_EQ(c.element->HandleMessage(&msg), 0);
            DeleteDC(hdc);
        }
    }
    DeleteObject(windowBrush);
    DeleteObject(textBrush);
    DeleteObject(other);
}
