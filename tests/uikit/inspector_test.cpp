// The element inspector and editor on the offscreen window system: opened by
// the system command on a test window, its tree against the window's
// elements, the property rows, the overlay's outlines over the window, the
// editor's changes and the layout that follows them, and its ends.
#include "ui/inspector.h"

#include "control_fixture.h"

#include "platform/ui/test_hooks.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/treeview.h"
#include "platform/ui/winevent.h"
#include "ui/button.h"
#include "ui/combobox.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/listview.h"
#include "ui/textbox.h"
#include "ui/treeview.h"
#include "ui/utilities.h"
#include "ui/window.h"
#include "utils/i18n.h"

#include <QImage>
#include <QTreeWidget>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace kyt::win;
using kyt_test::ClickAt;
using kyt_test::ControlWindow;
using kyt_test::PumpEvents;

namespace {

// A window of three rows: a label, a button and a row holding a check box and a second button.
struct Target : ControlWindow {
    KytUiLabel* label = nullptr;
    KytUiButton* button = nullptr;
    KytUiHLayout* row = nullptr;
    KytUiCheckBox* box = nullptr;
    KytUiButton* second = nullptr;

    // The creation order is the child order, which the tree comparison and the row positions in
    // the tests rely on.
    explicit Target(const char* name) : ControlWindow(name, 320, 220)
    {
        label = new KytUiLabel(root);
        label->SetText("Label");
        label->SetHeight(20);
        button = new KytUiButton(root);
        button->SetText("First");
        button->SetSize(84, 24);
        row = new KytUiHLayout(root);
        row->SetHeight(30);
        box = new KytUiCheckBox(row);
        box->SetText("Box");
        second = new KytUiButton(row);
        second->SetText("Second");
        second->SetSize(84, 24);
        // Layout comes before showing, so the window appears with its elements in place, and the
        // pump handles the pending events before a test reads slots or takes pictures.
        Layout();
        ShowWindow(hwnd(), SW_SHOW);
        PumpEvents();
    }
};

// Sends the command straight to the window, as choosing it from the system menu would, then pumps
// so that the inspector is up when this returns.
void Inspect(HWND hwnd)
{
    SendMessageW(hwnd, WM_SYSCOMMAND, KYT_UI_SC_INSPECT, 0);
    PumpEvents();
}

// The English texts for the titles; closes whatever inspector is open at the end.
struct InspectorGuard {
    // Tests declare the guard first, so it is destroyed last, after the target window. Its
    // destructor body runs before this member is freed, so the texts are still there while a
    // remaining inspector closes.
    std::unique_ptr<KytI18n, void (*)(KytI18n*)> english{KytI18n_New(true), &KytI18n_Free};
    ~InspectorGuard()
    {
        KytElementInspectorView view;
        if (KytElementInspectorWindow_GetView(&view) && view.window)
            DestroyWindow(view.window);
        PumpEvents();
        // The hook's user pointer refers to a local of the test, so it must not stay set for an
        // editor opened by a later test.
        KytElementEditorWindow_SetTestHook(nullptr, nullptr);
    }
};

// Lists a parent before its children and the children in order. The overload below walks the tree
// items the same way, which makes the two lists directly comparable.
void PreOrder(KytUiElement* e, std::vector<std::string>* out)
{
    out->push_back(e->GetUiClass());
    for (KytUiElement* c : e->GetChildren())
        PreOrder(c, out);
}

void PreOrder(QTreeWidgetItem* item, std::vector<std::string>* out)
{
    out->push_back(item->text(0).toStdString());
    for (int i = 0; i < item->childCount(); ++i)
        PreOrder(item->child(i), out);
}

QTreeWidget* TreeWidget(const KytElementInspectorView& view)
{
    // The platform's tree view is backed by a QTreeWidget, which lets the tests read the items
    // themselves.
    return static_cast<QTreeWidget*>(test::TreeViewWidget(view.tree->GetHandle()));
}

// The tree item that holds the element.
HTREEITEM ItemOf(const KytElementInspectorView& view, KytUiElement* element)
{
    QTreeWidget* widget = TreeWidget(view);
    // A std::function is used because the search calls itself. A tree handle is the
    // QTreeWidgetItem pointer in another type, and its item data is the element it stands for; an
    // element without an item gives null.
    std::function<QTreeWidgetItem*(QTreeWidgetItem*)> find = [&](QTreeWidgetItem* item) -> QTreeWidgetItem* {
        if (view.tree->GetItemData(reinterpret_cast<HTREEITEM>(item)) == element)
            return item;
        for (int i = 0; i < item->childCount(); ++i)
            if (QTreeWidgetItem* found = find(item->child(i)))
                return found;
        return nullptr;
    };
    for (int i = 0; i < widget->topLevelItemCount(); ++i)
        if (QTreeWidgetItem* found = find(widget->topLevelItem(i)))
            return reinterpret_cast<HTREEITEM>(found);
    return nullptr;
}

std::string Property(const KytElementInspectorView& view, const char* name)
{
    char text[128] = {};
    for (int i = 0; i < view.properties->GetItemCount(); ++i) {
        view.properties->GetItemText(i, 0, text, sizeof(text));
        if (std::string(text) == name) {
            view.properties->GetItemText(i, 1, text, sizeof(text));
            return text;
        }
    }
    return "<none>";
}

QImage Shot(HWND hwnd)
{
    QWidget* w = test::WidgetOf(hwnd);
    // Grabs the whole top-level window, not just the widget behind the handle. The fixed RGB32
    // format lets two shots be compared pixel by pixel; without a widget the image is empty.
    return w ? w->window()->grab().toImage().convertToFormat(QImage::Format_RGB32) : QImage();
}

std::string Title(HWND hwnd)
{
    char text[256] = {};
    GetWindowTextX(hwnd, text, sizeof(text));
    return text;
}

} // namespace

TEST(ElementInspector, OpensOnTheSystemCommandWithTheWindowsTreeAndTheSelectedElementsProperties)
{
    InspectorGuard guard;
    Target target("KytTestInspectTree");
    ASSERT_NE(target.root, nullptr);
    Inspect(target.hwnd());

    KytElementInspectorView view;
    ASSERT_TRUE(KytElementInspectorWindow_GetView(&view));
    ASSERT_TRUE(IsWindow(view.window));
    EXPECT_EQ(view.inspected, target.hwnd());
    EXPECT_EQ(Title(view.window), "Drex Kyt Layout Inspector");
    RECT frame{};
    GetWindowRect(view.window, &frame);
    EXPECT_EQ(frame.left, 0);
    EXPECT_EQ(frame.top, 0);

    // One item per element, labelled with its class, children under their parent in child order.
    std::vector<std::string> elements;
    PreOrder(target.window, &elements);
    std::vector<std::string> items;
    QTreeWidget* widget = TreeWidget(view);
    ASSERT_EQ(widget->topLevelItemCount(), 1);
    PreOrder(widget->topLevelItem(0), &items);
    EXPECT_EQ(items, elements);
    EXPECT_EQ(items.size(), 7u); // window, layout, label, button, row, box, second button
    // The flat lists do not show the nesting. Three children here mean that the check box and the
    // second button sit under the row and not beside it.
    EXPECT_EQ(widget->topLevelItem(0)->child(0)->childCount(), 3);

    // The inspected window is selected at first.
    EXPECT_EQ(KytElementInspectorWindow_GetSelected(), target.window);
    EXPECT_EQ(view.properties->GetItemCount(), 18);
    EXPECT_EQ(Property(view, "UiClass"), "KytUiWindow");

    // Another element's rows.
    view.tree->SelectItem(ItemOf(view, target.button));
    PumpEvents();
    EXPECT_EQ(KytElementInspectorWindow_GetSelected(), target.button);
    // The expected text is built from the button's own slot, so the test does not depend on exact
    // positions. The form is "(left, top) (width x height)".
    const KytUiRect slot = target.button->GetLayoutSlot();
    const std::string layoutSlot = "(" + std::to_string(slot.GetLeft()) + ", " + std::to_string(slot.GetTop()) +
                                   ") (" + std::to_string(slot.GetWidth()) + " x " +
                                   std::to_string(slot.GetHeight()) + ")";
    EXPECT_EQ(Property(view, "Layout Slot"), layoutSlot);
    EXPECT_EQ(Property(view, "Size"), "84 x 24");
    EXPECT_EQ(Property(view, "Horz Align"), "Stretch");
    EXPECT_EQ(Property(view, "Visible"), "YES");
    EXPECT_EQ(Property(view, "UiClass"), "KytUiButton");

    // The overlay lies over the inspected window's client area.
    ASSERT_TRUE(IsWindow(view.overlay));
    RECT client{};
    GetClientRect(target.hwnd(), &client);
    // The client rectangle is relative to the window while GetWindowRect answers in screen
    // coordinates, so the client origin has to be converted before the two are compared.
    POINT origin{0, 0};
    ClientToScreen(target.hwnd(), &origin);
    RECT overlay{};
    GetWindowRect(view.overlay, &overlay);
    EXPECT_EQ(overlay.left, origin.x);
    EXPECT_EQ(overlay.top, origin.y);
    // A client rectangle starts at (0, 0), so its right and bottom are the width and height.
    EXPECT_EQ(overlay.right - overlay.left, client.right);
    EXPECT_EQ(overlay.bottom - overlay.top, client.bottom);

    // A second command only beeps.
    const int beeps = test::BeepCount();
    Inspect(target.hwnd());
    EXPECT_EQ(test::BeepCount(), beeps + 1);
    KytElementInspectorView again;
    ASSERT_TRUE(KytElementInspectorWindow_GetView(&again));
    // The same window handle shows that the open inspector was kept and not replaced.
    EXPECT_EQ(again.window, view.window);

    // Moving the inspected window takes the overlay along.
    SetWindowPos(target.hwnd(), nullptr, 200, 150, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    PumpEvents();
    // ClientToScreen converts the point in place, so it must start from zero again; the old value
    // would add the offset twice.
    origin = POINT{0, 0};
    ClientToScreen(target.hwnd(), &origin);
    GetWindowRect(view.overlay, &overlay);
    EXPECT_EQ(overlay.left, origin.x);
    EXPECT_EQ(overlay.top, origin.y);

    // Closing the inspected window closes the inspector.
    DestroyWindow(target.hwnd());
    PumpEvents();
    EXPECT_FALSE(IsWindow(view.window));
    EXPECT_FALSE(IsWindow(view.overlay));
    EXPECT_FALSE(KytElementInspectorWindow_GetView(&again));
    // A new inspector can be opened for another window.
    Target other("KytTestInspectTreeAgain");
    Inspect(other.hwnd());
    EXPECT_TRUE(KytElementInspectorWindow_GetView(&again));
}

TEST(ElementInspector, TheOverlayOutlinesTheSelectedSlotTranslucentlyAndLeavesTheRestVisible)
{
    InspectorGuard guard;
    Target target("KytTestInspectOverlay");
    Inspect(target.hwnd());
    KytElementInspectorView view;
    ASSERT_TRUE(KytElementInspectorWindow_GetView(&view));
    view.tree->SelectItem(ItemOf(view, target.button));
    PumpEvents();
    // Taken with the button already selected and the box not yet clicked, so the outline is what
    // sets the two shots apart.
    const QImage before = Shot(target.hwnd());

    ClickAt(view.boxes[2]->GetHandle()); // "Layout Slot"
    ASSERT_TRUE(view.boxes[2]->IsChecked());
    PumpEvents();
    const QImage after = Shot(target.hwnd());
    ASSERT_EQ(before.size(), after.size());

    const KytUiRect slot = target.button->GetLayoutSlot();
    // The middle of a slot wider than 20 pixels is more than 10 pixels from either side, well
    // clear of the 5 pixel pen when the inside is checked.
    ASSERT_GT(slot.GetWidth(), 20);
    // The red pen (5 pixels) on the slot's left edge, half transparent over what lies below.
    const QPoint edge(slot.GetLeft() + 1, slot.GetTop() + slot.GetHeight() / 2);
    const QColor under = before.pixelColor(edge);
    const QColor drawn = after.pixelColor(edge);
    // Pure red at half strength averages each channel with 255, 0 and 0. Over a white pixel that
    // gives red 255 and green and blue about 127; the tolerance of 3 takes up rounding.
    EXPECT_NEAR(drawn.red(), (255 + under.red()) / 2, 3);
    EXPECT_NEAR(drawn.green(), under.green() / 2, 3);
    EXPECT_NEAR(drawn.blue(), under.blue() / 2, 3);
    // Inside the outline nothing changes: the button shows through.
    const QPoint inside(slot.GetLeft() + slot.GetWidth() / 2, slot.GetTop() + slot.GetHeight() / 2);
    EXPECT_EQ(after.pixel(inside), before.pixel(inside));

    // The mouse goes through the overlay to the window's controls.
    int clicks = 0;
    // This button lies under the overlay too, so its click count tells whether the overlay
    // swallowed the press.
    target.second->RegisterCallback("OnClick", kyt_test::CountCall, &clicks);
    ClickAt(target.second->GetHandle(), QPoint(10, 10));
    EXPECT_EQ(clicks, 1);
}

TEST(ElementInspector, TheEditorChangesTheElementAndTheLayoutFollows)
{
    InspectorGuard guard;
    Target target("KytTestInspectEdit");
    Inspect(target.hwnd());
    KytElementInspectorView view;
    ASSERT_TRUE(KytElementInspectorWindow_GetView(&view));
    view.tree->SelectItem(ItemOf(view, target.button));
    PumpEvents();
    // Kept from before the edit, because the row's new position is checked as a distance from it.
    const int rowTop = target.row->GetLayoutSlot().GetTop();

    // Carries what the hook saw out to the checks, which run after the editor has closed.
    struct Session {
        int runs = 0;
        std::string title;
        std::vector<std::string> shown;
        KytUiElement* element = nullptr;
        bool hiddenAtOnce = false;
        Target* target = nullptr;
    } session;
    session.target = &target;
    // The hook runs with the editor open and plays the user. It captures nothing, so that it
    // converts to a function pointer, and reaches the session through the user argument.
    KytElementEditorWindow_SetTestHook(
        [](void* user, const KytElementEditorView* v) {
            auto* s = static_cast<Session*>(user);
            ++s->runs;
            s->title = Title(v->window);
            s->element = v->element;
            char text[32] = {};
            // Margin and padding index 0 is the left side and index 1 the top, as the checks on
            // the button below confirm.
            for (KytUiTextBox* box : {v->width, v->height, v->margin[0], v->margin[1], v->padding[0]}) {
                box->GetText(text, sizeof(text));
                s->shown.push_back(text);
            }
            s->shown.push_back(std::to_string(v->align[0]->GetSelection()));
            // An empty width and a padding are not applied; the rest is.
            SetWindowTextX(v->width->GetHandle(), "");
            SetWindowTextX(v->height->GetHandle(), "50");
            SetWindowTextX(v->margin[1]->GetHandle(), "7");
            // Not a number on purpose: the left margin must come out as 0.
            SetWindowTextX(v->margin[0]->GetHandle(), "x1");
            SetWindowTextX(v->padding[0]->GetHandle(), "9");
            v->align[0]->SetSelection(KytUiAlignment_Left);
            ClickAt(v->apply->GetHandle());
            // "Visible" acts at once.
            ClickAt(v->visible->GetHandle());
            // Read before the second click, which makes the button visible again.
            s->hiddenAtOnce = !s->target->button->IsVisible();
            ClickAt(v->visible->GetHandle());
            // Posted, not sent, so the editor handles the close only after the hook has returned
            // and is done with the view.
            PostMessageW(v->window, WM_CLOSE, 0, 0);
        },
        &session);
    ClickAt(view.edit->GetHandle());
    PumpEvents();

    // Without this a hook that never ran would leave the session empty and the later checks would
    // fail for a misleading reason.
    ASSERT_EQ(session.runs, 1);
    EXPECT_EQ(session.title, "Drex Kyt Element Editor");
    EXPECT_EQ(session.element, target.button);
    // Width, height, left margin, top margin, left padding, and last the index of the horizontal
    // alignment, 5 for the initial Stretch.
    EXPECT_EQ(session.shown, (std::vector<std::string>{"84", "24", "0", "0", "0", "5"}));
    EXPECT_TRUE(session.hiddenAtOnce);
    EXPECT_TRUE(target.button->IsVisible());

    // The width box was empty when Apply was clicked, so the old 84 stays.
    EXPECT_EQ(target.button->GetWidth(), 84);
    EXPECT_EQ(target.button->GetHeight(), 50);
    EXPECT_EQ(target.button->GetMargin().GetTop(), 7);
    EXPECT_EQ(target.button->GetMargin().GetLeft(), 0);
    // The 9 typed into the padding box must not reach the element.
    EXPECT_EQ(target.button->GetPadding().GetLeft(), 0);
    EXPECT_EQ(target.button->GetHorzAlign(), KytUiAlignment_Left);
    // The window was laid out again: the button is taller and lower, and the row below moved by as much.
    EXPECT_EQ(target.button->GetActualHeight(), 50);
    // The button grew from 24 to 50, which is 26, and gained a top margin of 7, so the row moves
    // down by 33.
    EXPECT_EQ(target.row->GetLayoutSlot().GetTop(), rowTop + 26 + 7);
    // The property list follows.
    EXPECT_EQ(Property(view, "Size"), "84 x 50");
    EXPECT_EQ(Property(view, "Margin"), "L (0) T (7) R (0) B (0)");
    EXPECT_EQ(Property(view, "Horz Align"), "Left");
}

TEST(ElementInspector, AnEditorWhoseWindowIsDestroyedEndsAndTheInspectorWithIt)
{
    InspectorGuard guard;
    // On the heap, so that the object outlives its own window and is deleted only after all
    // checks.
    auto* target = new Target("KytTestInspectGone");
    Inspect(target->hwnd());
    KytElementInspectorView view;
    ASSERT_TRUE(KytElementInspectorWindow_GetView(&view));
    struct Session {
        Target* target = nullptr;
        HWND editor = nullptr;
    } session{target, nullptr};
    KytElementEditorWindow_SetTestHook(
        [](void* user, const KytElementEditorView* v) {
            auto* s = static_cast<Session*>(user);
            // Saved first, because the view is not to be relied on once the window it describes is
            // being destroyed.
            s->editor = v->window;
            // The inspected window goes while its editor is open; the editor ends with it.
            DestroyWindow(s->target->hwnd());
        },
        &session);
    ClickAt(view.edit->GetHandle());
    PumpEvents();
    // Proves that the hook ran. With a null handle the IsWindow check below would pass without
    // testing anything.
    EXPECT_NE(session.editor, nullptr);
    EXPECT_FALSE(IsWindow(session.editor));
    EXPECT_FALSE(IsWindow(view.window));
    KytElementInspectorView none;
    EXPECT_FALSE(KytElementInspectorWindow_GetView(&none));
    // The window is already gone here, so this also runs the target's clean-up without one.
    delete target;
    PumpEvents();
}

TEST(ElementInspector, ADeveloperOpensItWithCtrlShiftF12WhenTheEnvironmentSaysSo)
{
    InspectorGuard guard;
    Target target("KytTestInspectKey");
    // The Windows virtual key code of F12.
    constexpr UINT F12 = 0x7B;
    struct Case {
        const char* env;
        int modifiers;
        bool opens;
    };
    // Modifiers are bit flags that must match exactly: 3 is Ctrl+Shift, 2 lacks one of the two and
    // 7 adds another. The case that opens comes last, because an inspector left open would make
    // the others see a view.
    for (const Case c : {Case{nullptr, 3, false}, Case{"1", 2, false}, Case{"1", 7, false}, Case{"1", 3, true}}) {
        // A null env removes the variable, which is not the same as setting it to an empty text.
        if (c.env)
            setenv("DREX_UI_INSPECTOR", c.env, 1);
        else
            unsetenv("DREX_UI_INSPECTOR");
        // The key goes through the window's message loop, as a person's press does.
        ASSERT_TRUE(PostToUiThread([&] {
            test::SendKey(target.button->GetHandle(), F12, c.modifiers);
            // Ends the Run call below; without it the loop would keep waiting for messages.
            PostQuitMessage(0);
        }));
        // The task was queued before the loop starts and runs inside it. Run returns within the
        // same pass, so the locals captured by reference are still alive when the task uses them.
        target.window->Run();
        KytElementInspectorView view;
        EXPECT_EQ(KytElementInspectorWindow_GetView(&view), c.opens) << (c.env ? c.env : "unset") << " " << c.modifiers;
        if (c.opens) {
            EXPECT_EQ(view.inspected, target.hwnd());
        }
    }
    // The environment belongs to the whole process, so the variable must not stay set for later
    // tests.
    unsetenv("DREX_UI_INSPECTOR");
}
