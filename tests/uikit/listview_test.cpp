// The list view on the offscreen window system, driven through Qt's input.
#include "ui/listview.h"

#include "platform/ui/commctrl.h"
#include "platform/ui/test_hooks.h"
#include "platform/ui/ui_thread.h"
#include "ui/layout.h"
#include "ui/window.h"

#include <QAbstractScrollArea>
#include <QCursor>
#include <QImage>
#include <QScrollBar>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

using namespace kyt::win;

namespace {

// One record per host, passed as the user pointer to the callbacks below. They append and never
// clear, so a test that looks at one phase alone empties the list first.
struct Events {
    std::vector<int32_t> selections; // previous indexes
    // Holds the data of the deleted items, not their indexes, so it still tells which item went
    // after the others have moved up.
    std::vector<LPARAM> deleted;
    std::vector<KytUiListViewMove> moves;
    std::vector<KytUiListViewClick> rightClicks;
    std::vector<KytUiListViewClick> doubleClicks;
};

// The argument carries the address of the event's record, here the index selected before the
// change, with -1 for none. The value is copied out at once, so nothing depends on the record
// after the call. The other callbacks work the same way with their own record types.
int OnSelection(KytUiElement*, void* user, intptr_t arg)
{
    static_cast<Events*>(user)->selections.push_back(*reinterpret_cast<int32_t*>(arg));
    return 0;
}
int OnDeleted(KytUiElement*, void* user, intptr_t arg)
{
    static_cast<Events*>(user)->deleted.push_back(*reinterpret_cast<LPARAM*>(arg));
    return 0;
}
int OnMoved(KytUiElement*, void* user, intptr_t arg)
{
    static_cast<Events*>(user)->moves.push_back(*reinterpret_cast<KytUiListViewMove*>(arg));
    return 0;
}
int OnRightClick(KytUiElement*, void* user, intptr_t arg)
{
    static_cast<Events*>(user)->rightClicks.push_back(*reinterpret_cast<KytUiListViewClick*>(arg));
    return 0;
}
int OnDoubleClick(KytUiElement*, void* user, intptr_t arg)
{
    static_cast<Events*>(user)->doubleClicks.push_back(*reinterpret_cast<KytUiListViewClick*>(arg));
    return 0;
}

// A shown window with one list view of two columns ("name", "kind") filling it.
struct ListHost {
    KytUiWindow* window = new KytUiWindow();
    KytUiVLayout* root = nullptr;
    KytUiListView* list = nullptr;
    Events events;

    // Follows the order the list needs: options first, then Create, which makes the native
    // control, then columns and callbacks. Callbacks are in place before a test adds items. The
    // layout and the showing come last and give the rows the positions that the mouse tests use.
    explicit ListHost(const char* name, uint32_t styleBits = LVS_SINGLESEL, bool checks = false)
    {
        window->SetWindowClassName(name);
        window->SetClientSize(320, 240);
        EXPECT_EQ(window->Create(), 1);
        root = new KytUiVLayout(window);
        list = new KytUiListView(root, styleBits);
        list->SetCheckBoxes(checks ? 1 : 0);
        EXPECT_EQ(list->GetHandle(), nullptr); // made by Create only
        EXPECT_EQ(list->Create(), 1);
        for (int i = 0; i < 2; ++i) {
            LVCOLUMNX c;
            // The mask tells which fields are filled in; the others are not to be read.
            c.mask = LVCF_TEXT | LVCF_WIDTH;
            c.pszText = i == 0 ? "name" : "kind";
            c.cx = 120;
            EXPECT_EQ(list->InsertColumn(i, &c), i);
        }
        list->RegisterCallback("OnSelectionChanged", &OnSelection, &events);
        list->RegisterCallback("OnItemDeleted", &OnDeleted, &events);
        list->RegisterCallback("OnItemMoved", &OnMoved, &events);
        list->RegisterCallback("OnRightClick", &OnRightClick, &events);
        list->RegisterCallback("OnDoubleClick", &OnDoubleClick, &events);
        window->UpdateLayout(1);
        ShowWindow(window->GetHandle(), SW_SHOW);
    }
    // Deletes the window alone, since the layout and the list were created beneath it. The body
    // runs before the members are destroyed, so the events are still there for notices raised
    // while the window goes.
    ~ListHost() { delete window; }

    HWND hwnd() const { return list->GetHandle(); }

    // Items named by the texts, data 100 + index, kind "k<text>".
    void Fill(const std::vector<std::string>& names)
    {
        // A failed ASSERT leaves just this helper, not the test that called it.
        for (size_t i = 0; i < names.size(); ++i) {
            LVITEMX item;
            item.mask = LVIF_TEXT | LVIF_PARAM;
            item.iItem = static_cast<int>(i);
            item.pszText = names[i].c_str();
            // The data is tied to the item and not to its place, so after a drag or a sort it
            // still tells where the row began: 101 is the item first inserted at index 1.
            item.lParam = static_cast<LPARAM>(100 + i);
            ASSERT_EQ(list->InsertItem(&item), static_cast<int>(i));
            list->SetItemText(static_cast<int>(i), 1, ("k" + names[i]).c_str());
        }
    }

    std::string Text(int index, int sub = 0)
    {
        // Sized for the short names in these tests.
        char buffer[64];
        list->GetItemText(index, sub, buffer, sizeof(buffer));
        return buffer;
    }
    std::vector<std::string> Names()
    {
        std::vector<std::string> out;
        for (int i = 0; i < list->GetItemCount(); ++i)
            out.push_back(Text(i));
        return out;
    }

    QWidget* Viewport() const { return test::ListViewViewport(hwnd()); }
    // A point inside the item's row, in viewport coordinates.
    QPoint At(int item) const
    {
        POINT p{};
        EXPECT_TRUE(test::ListViewItemPoint(hwnd(), item, &p));
        return Viewport()->mapFrom(test::WidgetOf(hwnd()), QPoint(p.x + 30, p.y + 4));
    }
    // An item index of -1 means that no mark is shown. The flag LVIM_AFTER puts the mark behind
    // the item, no flag in front of it.
    LVINSERTMARK Mark() const
    {
        LVINSERTMARK mark;
        EXPECT_TRUE(SendMessageW(hwnd(), LVM_GETINSERTMARK, 0, reinterpret_cast<LPARAM>(&mark)));
        return mark;
    }
    // Asks for the low four state bits only, which include LVIS_FOCUSED and LVIS_SELECTED; the
    // state image bits used by check boxes are left out.
    UINT State(int item) const
    {
        return static_cast<UINT>(SendMessageW(hwnd(), LVM_GETITEMSTATE, static_cast<WPARAM>(item), 0xF));
    }
};

// The target reported is the row's final index, after the old copy is gone, and can differ from
// the index of insertion: dragging 1 onto 3 inserts at 4, and deleting row 1 then brings the row
// to 3.
struct DragCase {
    int from;
    int onto;
    std::vector<std::string> after;
    int reportedTo;
    DWORD markFlags;
};

// Covers a drag down, a drag up and a drag from the first row to the last. Each goes through
// press, start, hovering and release, with the state checked at every stage.
TEST(UiListView, DragReorderMovesTheRowWithAllItsTexts)
{
    const DragCase cases[] = {
        {1, 3, {"a", "c", "d", "b", "e"}, 3, LVIM_AFTER}, // inserted at 4, old copy at 1 deleted
        {3, 1, {"a", "d", "b", "c", "e"}, 1, 0},          // inserted at 1, old copy at 4 deleted
        {0, 4, {"b", "c", "d", "e", "a"}, 4, LVIM_AFTER},
    };
    for (const DragCase& c : cases) {
        SCOPED_TRACE(c.from);
        ListHost host("KytTestListDrag");
        host.Fill({"a", "b", "c", "d", "e"});
        host.list->SetDragReorder(1);
        // Counted beforehand because other image lists may exist; the drag has to add one and give
        // it back.
        const int before = test::ImageListCount();
        QWidget* vp = host.Viewport();
        ASSERT_NE(vp, nullptr);

        QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, host.At(c.from));
        EXPECT_EQ(host.list->GetSelectedIndex(), c.from);
        // Twelve pixels are enough to turn the press into a drag; the row under the pointer
        // matters only later.
        QTest::mouseMove(vp, host.At(c.from) + QPoint(0, 12));
        ASSERT_EQ(host.list->IsDragging(), 1);
        // The capture belongs to the top window and not to the list, so the rest of the drag
        // reaches the list by way of its window.
        EXPECT_EQ(GetCapture(), host.window->GetHandle());
        EXPECT_TRUE(test::DragImageShown(nullptr));
        EXPECT_EQ(test::ImageListCount(), before + 1);

        // Hovering the dragged item shows no mark; the target shows it after
        // itself when below the dragged item, before it when above.
        QTest::mouseMove(vp, host.At(c.from));
        EXPECT_EQ(host.Mark().iItem, -1);
        QTest::mouseMove(vp, host.At(c.onto));
        EXPECT_EQ(host.Mark().iItem, c.onto);
        EXPECT_EQ(host.Mark().dwFlags, c.markFlags);

        QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, host.At(c.onto));
        // From here on all that the drag set up must be undone: the flag, the capture, the drag
        // image with its image list and the insert mark.
        EXPECT_EQ(host.list->IsDragging(), 0);
        EXPECT_EQ(GetCapture(), nullptr);
        EXPECT_FALSE(test::DragImageShown(nullptr));
        EXPECT_EQ(test::ImageListCount(), before);
        EXPECT_EQ(host.Mark().iItem, -1);
        EXPECT_EQ(host.Names(), c.after);
        ASSERT_EQ(host.events.moves.size(), 1u);
        EXPECT_EQ(host.events.moves[0].from, c.from);
        EXPECT_EQ(host.events.moves[0].to, c.reportedTo);
        // The record carries the data of the dragged item, so a listener can identify the row
        // without looking it up by index.
        EXPECT_EQ(host.events.moves[0].data, static_cast<LPARAM>(100 + c.from));
        EXPECT_EQ(host.list->GetItemData(c.reportedTo), reinterpret_cast<void*>(100 + c.from));
        // The moved row keeps the text of its second column.
        EXPECT_EQ(host.Text(c.reportedTo, 1), "k" + c.after[static_cast<size_t>(c.reportedTo)]);
        // Since Fill gave each row the kind "k" plus its name, comparing the two columns finds any
        // row whose texts were mixed up.
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(host.Text(i, 1), std::string("k").append(host.Text(i))) << i;
        EXPECT_EQ(host.list->GetSelectedIndex(), -1); // nothing is selected after a move
        EXPECT_TRUE(host.events.deleted.empty());     // the old copy goes quietly
    }
}

// The same drag as the window system delivers it: the events go to the top
// window and Qt routes them, to the mouse grabber once the drag holds the capture.
TEST(UiListView, DragReorderThroughTheWindowSystemsRouting)
{
    ListHost host("KytTestListDragRouted");
    host.Fill({"a", "b", "c", "d", "e"});
    host.list->SetDragReorder(1);
    QWidget* top = test::WidgetOf(host.window->GetHandle());
    ASSERT_NE(top, nullptr);
    // Sending to the QWindow instead of a widget leaves it to Qt to choose the receiver, which is
    // what this test is about.
    QWindow* win = top->windowHandle();
    ASSERT_NE(win, nullptr);
    QWidget* vp = host.Viewport();
    // Positions must be in the top window's coordinates here, so the viewport point is mapped up.
    // The point is computed anew on each call.
    auto at = [&](int item) { return vp->mapTo(top, host.At(item)); };
    QTest::mousePress(win, Qt::LeftButton, Qt::NoModifier, at(1));
    QTest::mouseMove(win, at(1) + QPoint(0, 12));
    ASSERT_EQ(host.list->IsDragging(), 1);
    // During the drag Qt has to deliver the mouse to the top window, whichever widget lies under
    // the pointer.
    EXPECT_EQ(QWidget::mouseGrabber(), top);
    QTest::mouseMove(win, at(3));
    EXPECT_EQ(host.Mark().iItem, 3);
    QTest::mouseRelease(win, Qt::LeftButton, Qt::NoModifier, at(3));
    EXPECT_EQ(host.list->IsDragging(), 0);
    EXPECT_EQ(QWidget::mouseGrabber(), nullptr);
    EXPECT_EQ(host.Names(), (std::vector<std::string>{"a", "c", "d", "b", "e"}));
    ASSERT_EQ(host.events.moves.size(), 1u);
    EXPECT_EQ(host.events.moves[0].from, 1);
    EXPECT_EQ(host.events.moves[0].to, 3);
}

TEST(UiListView, DropOnNoItemOrOnTheItemItselfChangesNothing)
{
    // Both ways of ending a drag without effect share the same checks: dropping the row on itself
    // and dropping it below the last row.
    for (bool onSelf : {true, false}) {
        SCOPED_TRACE(onSelf);
        ListHost host("KytTestListDrop");
        host.Fill({"a", "b", "c"});
        host.list->SetDragReorder(1);
        QWidget* vp = host.Viewport();
        QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, host.At(1));
        QTest::mouseMove(vp, host.At(1) + QPoint(0, 12));
        // Without a drag really under way the checks that nothing changed would pass for the wrong
        // reason.
        ASSERT_EQ(host.list->IsDragging(), 1);
        // Five pixels above the viewport's lower edge lies empty space, because three rows do not
        // fill the list.
        const QPoint drop = onSelf ? host.At(1) : QPoint(30, vp->height() - 5);
        QTest::mouseMove(vp, drop);
        QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, drop);
        EXPECT_EQ(host.list->IsDragging(), 0);
        EXPECT_EQ(host.Names(), (std::vector<std::string>{"a", "b", "c"}));
        EXPECT_TRUE(host.events.moves.empty());
        EXPECT_FALSE(test::DragImageShown(nullptr));
        // Later moves belong to no drag.
        QTest::mouseMove(vp, host.At(2));
        EXPECT_EQ(host.Mark().iItem, -1);
        EXPECT_FALSE(test::DragImageShown(nullptr));
    }
}

TEST(UiListView, AListGoneInTheMiddleOfADragEndsIt)
{
    // Taken before the host exists and compared after it is gone, so an image list left over from
    // the interrupted drag would show.
    const int before = test::ImageListCount();
    {
        ListHost host("KytTestListGoneDrag");
        host.Fill({"a", "b", "c"});
        host.list->SetDragReorder(1);
        QWidget* vp = host.Viewport();
        QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, host.At(1));
        QTest::mouseMove(vp, host.At(1) + QPoint(0, 12));
        ASSERT_EQ(host.list->IsDragging(), 1);
        // Deleting the list while it drags has to release the window's capture and hide the drag
        // image, because no mouse release will reach the list any more.
        delete host.list;
        // Keeps the host from holding a pointer to the deleted list.
        host.list = nullptr;
        EXPECT_EQ(GetCapture(), nullptr);
        EXPECT_FALSE(test::DragImageShown(nullptr));
        QTest::mouseRelease(test::WidgetOf(host.window->GetHandle()), Qt::LeftButton); // QTest's button state
    }
    EXPECT_EQ(test::ImageListCount(), before);
}

TEST(UiListView, WithoutDragReorderADragMovesNothing)
{
    ListHost host("KytTestListNoDrag");
    host.Fill({"a", "b", "c"});
    // Drag reordering was not switched on, so the same press, move and release must neither take
    // the capture nor change the order.
    QWidget* vp = host.Viewport();
    QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, host.At(0));
    QTest::mouseMove(vp, host.At(2));
    QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, host.At(2));
    EXPECT_EQ(host.list->IsDragging(), 0);
    EXPECT_EQ(GetCapture(), nullptr);
    EXPECT_EQ(host.Names(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(UiListView, SelectionEventsAndTheRefusedSelection)
{
    ListHost host("KytTestListSelect");
    host.Fill({"a", "b", "c", "d", "e"});
    host.list->SetSelectedIndex(3);
    EXPECT_EQ(host.list->GetSelectedIndex(), 3);
    // Selecting from code also gives the item the focus, which the keyboard tests below rely on.
    EXPECT_EQ(host.State(3), LVIS_SELECTED | LVIS_FOCUSED);
    for (int i : {0, 1, 2, 4})
        EXPECT_EQ(host.State(i), 0u) << i;
    host.list->SetSelectedIndex(1);
    EXPECT_EQ(host.State(3), 0u);
    host.list->SetSelectedIndex(-1);
    EXPECT_EQ(host.list->GetSelectedIndex(), -1);
    // Moving the selection raises two notices: losing row 3 reports 3 as the previous index, and
    // gaining row 1 reports -1, as nothing is selected in between. The first entry comes from
    // selecting row 3 and the last from clearing row 1.
    EXPECT_EQ(host.events.selections, (std::vector<int32_t>{-1, 3, -1, 1}));

    // A click selects; a click on empty space clears.
    host.events.selections.clear();
    QTest::mouseClick(host.Viewport(), Qt::LeftButton, Qt::NoModifier, host.At(2));
    EXPECT_EQ(host.list->GetSelectedIndex(), 2);
    // Below the five rows, so it hits no item.
    QTest::mouseClick(host.Viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(30, host.Viewport()->height() - 5));
    EXPECT_EQ(host.list->GetSelectedIndex(), -1);
    EXPECT_EQ(host.events.selections, (std::vector<int32_t>{-1, 2}));

    // Not selectable: every change that would select is refused.
    host.events.selections.clear();
    host.list->SetSelectable(0);
    // The refusal covers calls from code as well as the click further down, and neither raises an
    // event.
    host.list->SetSelectedIndex(3);
    EXPECT_EQ(host.list->GetSelectedIndex(), -1);
    QTest::mouseClick(host.Viewport(), Qt::LeftButton, Qt::NoModifier, host.At(1));
    EXPECT_EQ(host.list->GetSelectedIndex(), -1);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(host.State(i) & LVIS_SELECTED, 0u) << i;
    EXPECT_TRUE(host.events.selections.empty());
    // Allowing selection again must bring it back fully, which shows that the refusal left nothing
    // behind.
    host.list->SetSelectable(1);
    host.list->SetSelectedIndex(4);
    EXPECT_EQ(host.list->GetSelectedIndex(), 4);
}

TEST(UiListView, RightClickDoubleClickAndEnterRecords)
{
    ListHost host("KytTestListClicks");
    host.Fill({"a", "b", "c"});
    QWidget* vp = host.Viewport();
    const QPoint cursor = vp->mapToGlobal(host.At(1));
    // QTest's mouse events carry their own positions and need not move the cursor, while the
    // record's position is compared with the cursor's. It is therefore placed on the item first.
    QCursor::setPos(cursor);

    QTest::mouseClick(vp, Qt::RightButton, Qt::NoModifier, host.At(1));
    ASSERT_EQ(host.events.rightClicks.size(), 1u);
    EXPECT_EQ(host.events.rightClicks[0].item, 1);
    EXPECT_EQ(host.events.rightClicks[0].data, 101);
    EXPECT_EQ(host.events.rightClicks[0].x, QCursor::pos().x());
    EXPECT_EQ(host.events.rightClicks[0].y, QCursor::pos().y());
    EXPECT_EQ(host.list->GetSelectedIndex(), 1); // a right click selects what it hits
    QTest::mouseClick(vp, Qt::RightButton, Qt::NoModifier, QPoint(30, vp->height() - 5));
    ASSERT_EQ(host.events.rightClicks.size(), 2u);
    // A right click on empty space is still reported, with -1 for the item.
    EXPECT_EQ(host.events.rightClicks[1].item, -1);

    QTest::mouseDClick(vp, Qt::LeftButton, Qt::NoModifier, host.At(2));
    ASSERT_EQ(host.events.doubleClicks.size(), 1u);
    EXPECT_EQ(host.events.doubleClicks[0].item, 2);
    EXPECT_EQ(host.events.doubleClicks[0].data, 102);

    // Enter on the selected item: the record without a position.
    host.list->SetSelectedIndex(0);
    // Keys go to the viewport's parent, the view itself, and not to the viewport that takes the
    // mouse events.
    QTest::keyClick(vp->parentWidget(), Qt::Key_Return);
    ASSERT_EQ(host.events.doubleClicks.size(), 2u);
    EXPECT_EQ(host.events.doubleClicks[1].item, 0);
    // Enter raises the double click event as well; a position of -1, -1 lets a listener tell the
    // key from the mouse.
    EXPECT_EQ(host.events.doubleClicks[1].x, -1);
    EXPECT_EQ(host.events.doubleClicks[1].y, -1);
    EXPECT_EQ(host.events.doubleClicks[1].data, 100);
    // Nothing selected: Enter raises nothing.
    host.list->SetSelectedIndex(-1);
    QTest::keyClick(vp->parentWidget(), Qt::Key_Return);
    EXPECT_EQ(host.events.doubleClicks.size(), 2u);
}

TEST(UiListView, GroupsAndCheckBoxes)
{
    ListHost host("KytTestListGroups", LVS_SINGLESEL, true);
    // Kept in named, writable strings because the group's header field takes a non-const pointer
    // into them.
    std::u16string trusted = u"Trusted", other = u"Other";
    LVGROUP g;
    g.mask = LVGF_HEADER | LVGF_GROUPID;
    g.pszHeader = reinterpret_cast<WCHAR*>(trusted.data());
    g.iGroupId = 10;
    // An index of -1 appends the group, and the return value is its place among the groups, not
    // its id.
    EXPECT_EQ(host.list->InsertGroup(-1, &g), 0);
    g.pszHeader = reinterpret_cast<WCHAR*>(other.data());
    g.iGroupId = 20;
    EXPECT_EQ(host.list->InsertGroup(-1, &g), 1);
    EXPECT_EQ(host.list->InsertGroup(-1, &g), -1); // the id is taken
    // Puts b and d in group 10 and a, c and e in group 20, so the order of the groups and that of
    // the items disagree.
    const int groups[] = {20, 10, 20, 10, 20};
    for (int i = 0; i < 5; ++i) {
        LVITEMX item;
        item.mask = LVIF_TEXT | LVIF_GROUPID;
        item.iItem = i;
        const std::string name(1, static_cast<char>('a' + i));
        item.pszText = name.c_str();
        item.iGroupId = groups[i];
        host.list->InsertItem(&item);
    }
    host.list->EnableGroupView(1);
    EXPECT_EQ(host.list->CountGroupItems(10), 2);
    EXPECT_EQ(host.list->CountGroupItems(20), 3);
    // An id that no group has counts as empty, while asking for the group of a missing item gives
    // -1.
    EXPECT_EQ(host.list->CountGroupItems(30), 0);
    EXPECT_EQ(host.list->GetItemGroupId(1), 10);
    EXPECT_EQ(host.list->GetItemGroupId(9), -1);
    // Each group shows its header over its items.
    ASSERT_EQ(test::ListViewRowCount(host.hwnd()), 7);
    // The groups appear in the order they were inserted, not in the order of their items:
    // "Trusted" leads although item a belongs to "Other". Two headers and five items make the
    // seven rows.
    const char16_t* shown[] = {u"Trusted", u"b", u"d", u"Other", u"a", u"c", u"e"};
    for (int r = 0; r < 7; ++r) {
        bool header = false;
        const auto texts = test::ListViewRowTexts(host.hwnd(), r, &header);
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts[0], shown[r]) << r;
        EXPECT_EQ(header, r == 0 || r == 3) << r;
    }
    // Groups sort by their ids through the caller's comparison.
    host.list->SortGroups([](int a, int b, void*) { return b - a; }, nullptr);
    bool header = false;
    EXPECT_EQ(test::ListViewRowTexts(host.hwnd(), 0, &header)[0], u"Other");

    // Check boxes: unchecked at first, Space toggles the focused item.
    EXPECT_EQ(host.list->GetCheckState(0), 0);
    // Selecting from code also moves the focus, and the focused item is the one that Space
    // toggles.
    host.list->SetSelectedIndex(2);
    QTest::keyClick(host.Viewport()->parentWidget(), Qt::Key_Space);
    EXPECT_EQ(host.list->GetCheckState(2), 1);
    EXPECT_EQ(host.list->GetSelectedIndex(), 2);
    EXPECT_EQ(host.events.selections.size(), 1u); // a check is no selection change
    QTest::keyClick(host.Viewport()->parentWidget(), Qt::Key_Space);
    EXPECT_EQ(host.list->GetCheckState(2), 0);

    ListHost plain("KytTestListPlain");
    plain.Fill({"a"});
    // A list made without check boxes answers -1, which keeps it apart from 0 for an unchecked
    // item.
    EXPECT_EQ(plain.list->GetCheckState(0), -1);
}

// Receives the data of the two items. SortItems hands over 0 as the third argument, which is
// checked on each call.
int ByDataDescending(LPARAM a, LPARAM b, LPARAM sort)
{
    EXPECT_EQ(sort, 0);
    return static_cast<int>(b - a);
}

// Here the first two arguments are the items' indexes and the third is the list itself, so the
// comparison can read the second column. It compares by character code, which puts capitals before
// small letters.
int ByKindText(LPARAM a, LPARAM b, LPARAM sort)
{
    auto* list = reinterpret_cast<KytUiListView*>(sort);
    char x[32], y[32];
    list->GetItemText(static_cast<int>(a), 1, x, sizeof(x));
    list->GetItemText(static_cast<int>(b), 1, y, sizeof(y));
    return std::string(x).compare(y);
}

TEST(UiListView, SortsByDataAndByIndexAndFindsByPrefix)
{
    ListHost host("KytTestListSort");
    host.Fill({"delta", "Bravo", "alpha", "beta"});
    // Fill gave delta 100, Bravo 101, alpha 102 and beta 103, so descending data reverses the
    // rows.
    host.list->SortItems(&ByDataDescending);
    EXPECT_EQ(host.Names(), (std::vector<std::string>{"beta", "alpha", "Bravo", "delta"}));
    EXPECT_EQ(host.Text(0, 1), "kbeta"); // rows sort whole
    host.list->SortItemsEx(&ByKindText);
    // The keys are kBravo, kalpha, kbeta and kdelta; the capital B sorts before the small letters.
    EXPECT_EQ(host.Names(), (std::vector<std::string>{"Bravo", "alpha", "beta", "delta"}));

    // Find starts after the selection, ignores case and wraps round.
    EXPECT_EQ(host.list->FindItem("b"), 0);
    host.list->SetSelectedIndex(0);
    // The selected row 0 matches too but is passed over, so the search arrives at beta. From row 2
    // it goes past the end and finds row 0 again.
    EXPECT_EQ(host.list->FindItem("b"), 2);
    host.list->SetSelectedIndex(2);
    EXPECT_EQ(host.list->FindItem("B"), 0);
    EXPECT_EQ(host.list->FindItem("ALP"), 1);
    EXPECT_EQ(host.list->FindItem("zz"), -1);
    EXPECT_EQ(host.list->FindItem("eta"), -1); // the start of the text only
}

TEST(UiListView, DeletionsEmptyTextAndForeignNotifications)
{
    ListHost host("KytTestListDelete");
    // Placed under the same layout, so both lists belong to one window and each has to pick out
    // its own notices.
    auto* second = new KytUiListView(host.root, 0);
    ASSERT_EQ(second->Create(), 1);
    LVCOLUMNX c;
    c.mask = LVCF_TEXT;
    c.pszText = "x";
    second->InsertColumn(0, &c);
    LVITEMX item;
    item.mask = LVIF_TEXT | LVIF_PARAM;
    item.pszText = "other";
    item.lParam = 7;
    second->InsertItem(&item);
    second->SetSelectedIndex(0);
    second->DeleteItem(0);
    // The other list's notices raise none of the first list's events.
    EXPECT_TRUE(host.events.deleted.empty());
    EXPECT_TRUE(host.events.selections.empty());

    host.Fill({"a", "b", "c"});
    host.list->SetSelectedIndex(1);
    host.list->DeleteItem(1);
    // Reports the item's data, 101, rather than its index 1.
    EXPECT_EQ(host.events.deleted, (std::vector<LPARAM>{101}));
    EXPECT_EQ(host.list->GetSelectedIndex(), -1);
    host.list->DeleteAllItems();
    // Clearing the list raises one notice for each item left, from the first to the last.
    EXPECT_EQ(host.events.deleted, (std::vector<LPARAM>{101, 100, 102}));
    EXPECT_EQ(host.list->GetItemCount(), 0);
    EXPECT_EQ(host.list->GetItemData(0), nullptr);

    // The empty list shows its text centred; an empty text keeps the old one.
    host.list->SetEmptyText("Nothing here");
    // Both an empty and a null text are ignored, so the first text has to survive the two calls.
    host.list->SetEmptyText("");
    host.list->SetEmptyText(nullptr);
    // Paints at once, so the text asked for next reflects the list's present content.
    host.Viewport()->repaint();
    bool centred = false;
    EXPECT_EQ(test::ListViewEmptyText(host.hwnd(), &centred), u"Nothing here");
    EXPECT_TRUE(centred);
    EXPECT_STREQ(host.list->GetEmptyText(), "Nothing here");
    host.Fill({"a"});
    host.Viewport()->repaint();
    // As soon as the list has an item, its empty text is no longer shown.
    EXPECT_EQ(test::ListViewEmptyText(host.hwnd(), nullptr), u"");
    // A long text is cut at 255 bytes, never inside a character.
    std::string longText(254, 'x');
    // Adds two characters of two bytes each. The first would take bytes 255 and 256 and cross the
    // limit, so the cut falls before it and leaves the 254 letters.
    longText += "\xC3\xA9\xC3\xA9";
    host.list->SetEmptyText(longText.c_str());
    EXPECT_EQ(std::string(host.list->GetEmptyText()), std::string(254, 'x'));
}

// A layout without a window gives the list nothing to create its control in. Every call then has
// to return its failure or empty value instead of using a missing handle.
TEST(UiListView, WithoutWindowAncestorEveryOperationIsHarmless)
{
    KytUiVLayout orphan(nullptr);
    auto* list = new KytUiListView(&orphan, 0);
    EXPECT_EQ(list->Create(), 0);
    EXPECT_EQ(list->GetHandle(), nullptr);
    LVITEMX item;
    item.mask = LVIF_TEXT;
    item.pszText = "a";
    EXPECT_EQ(list->InsertItem(&item), -1);
    EXPECT_EQ(list->GetItemCount(), 0);
    EXPECT_EQ(list->GetSelectedIndex(), -1);
    EXPECT_EQ(list->FindItem("a"), -1);
    // Filled beforehand to show that a failed read empties the buffer instead of leaving old text
    // in it.
    char buffer[8] = "zz";
    EXPECT_EQ(list->GetItemText(0, 0, buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "");
    list->SetSelectedIndex(2);
    list->DeleteAllItems();
    // Its own five events only.
    for (const char* name : {"OnSelectionChanged", "OnItemDeleted", "OnItemMoved", "OnRightClick", "OnDoubleClick"})
        EXPECT_EQ(list->RegisterCallback(name, &OnSelection, nullptr), 1) << name;
    // Names outside the five are refused, even ones that other elements may offer.
    EXPECT_EQ(list->RegisterCallback("OnValidate", &OnSelection, nullptr), 0);
    EXPECT_EQ(list->RegisterCallback("OnClick", &OnSelection, nullptr), 0);
    EXPECT_STREQ(list->GetUiClass(), "KytUiListView");
    EXPECT_EQ(list->GetTabStop(), 1);
}

} // namespace

namespace {

// Where a scroll bar's thumb is drawn, as a person reads it: the stretch of the track (the arrows left out) clearly
// darker than the track's lightest colour, along the bar's middle line. {-1, -1} when none is.
std::pair<int, int> DrawnThumb(QScrollBar* bar)
{
    const QImage image = bar->grab().toImage();
    const bool vertical = bar->orientation() == Qt::Vertical;
    const int length = vertical ? image.height() : image.width();
    const int across = (vertical ? image.width() : image.height()) / 2;
    // Takes the arrow buttons to be square, as long as the bar is thick, and leaves that stretch
    // out at both ends.
    const int arrow = vertical ? image.width() : image.height();
    auto grey = [&](int along) { return qGray(vertical ? image.pixel(across, along) : image.pixel(along, across)); };
    // The lightest grey found stands for the track, so no fixed colour is assumed.
    int lightest = 0;
    for (int i = arrow; i < length - arrow; ++i)
        lightest = std::max(lightest, grey(i));
    int first = -1, last = -1;
    for (int i = arrow; i < length - arrow; ++i)
        if (grey(i) < lightest - 24) {
            if (first < 0)
                first = i;
            // Moves on with every dark pixel, so the result spans from the first to the last, gaps
            // within the thumb included.
            last = i;
        }
    return {first, last};
}

struct ThumbCase {
    int rows;
};

// Runs the test below once for each number of rows.
class UiListViewThumb : public ::testing::TestWithParam<ThumbCase> {};

} // namespace

// A long list scrolled to its top shows the thumb at the top of its bar and at the bottom once scrolled to its end;
// the horizontal bar's thumb stands at the left while the list shows its first column (a grouped list without a
// header, as the certificate window's; a small and a large thumb).
TEST_P(UiListViewThumb, StandsWhereTheListIs)
{
    ListHost host("KytTestListScroll");
    host.list->SetShowHeader(0);
    host.list->EnableGroupView(1);
    const int rows = GetParam().rows;
    const std::u16string header = u"group";
    for (int g = 0; g < 2; ++g) {
        LVGROUP group;
        group.mask = LVGF_HEADER | LVGF_GROUPID;
        group.pszHeader = const_cast<WCHAR*>(reinterpret_cast<const WCHAR*>(header.c_str()));
        group.iGroupId = g;
        host.list->InsertGroup(-1, &group);
    }
    for (int i = 0; i < rows; ++i) {
        // Forty extra letters make long names, as a list of wide entries would have.
        const std::string name = "item " + std::to_string(i) + std::string(static_cast<size_t>(40), 'w');
        LVITEMX item;
        item.mask = LVIF_TEXT | LVIF_GROUPID;
        item.iItem = i;
        item.pszText = name.c_str();
        // Integer division puts the first half of the rows in group 0 and the rest in group 1:
        // with 24 rows, 0 to 11 and 12 to 23.
        item.iGroupId = 2 * i / rows;
        ASSERT_EQ(host.list->InsertItem(&item), i);
    }
    // Far wider than the window's 320 pixels, which forces the horizontal bar to appear.
    SendMessageW(host.hwnd(), LVM_SETCOLUMNWIDTH, 0, 900);
    auto* view = host.Viewport() ? qobject_cast<QAbstractScrollArea*>(host.Viewport()->parentWidget()) : nullptr;
    ASSERT_NE(view, nullptr);
    QScrollBar* v = view->verticalScrollBar();
    QScrollBar* h = view->horizontalScrollBar();
    // The bars appear once the view has laid out the rows, which a loaded machine may take a while to do.
    ASSERT_TRUE(QTest::qWaitFor([&] { return v->isVisible() && h->isVisible() && v->maximum() > 0; }, 5000));
    ASSERT_GT(v->maximum(), 0);
    ASSERT_EQ(v->value(), 0);
    ASSERT_EQ(h->value(), 0);
    // The bar's width stands for the length of an arrow button, as in DrawnThumb, and serves for
    // both bars.
    const int arrow = v->width();
    auto [top, bottom] = DrawnThumb(v);
    ASSERT_GE(top, 0) << "no thumb to be seen";
    // The thumb has to begin right after the arrow, with three pixels allowed for its border.
    EXPECT_LE(top, arrow + 3) << "at the list's top the thumb is drawn at " << top << ".." << bottom;
    // It must also end clear of the lower arrow; a thumb that filled the track would look right at
    // both ends and prove nothing.
    EXPECT_LT(bottom, v->height() - arrow - 3) << "at the list's top the thumb is drawn at " << top << ".." << bottom;
    auto [left, right] = DrawnThumb(h);
    ASSERT_GE(left, 0) << "no thumb to be seen";
    EXPECT_LE(left, arrow + 3) << "at the first column the thumb is drawn at " << left << ".." << right;

    // FALSE asks for the whole row to be visible, which for the last row means scrolling to the
    // very end.
    SendMessageW(host.hwnd(), LVM_ENSUREVISIBLE, static_cast<WPARAM>(rows - 1), FALSE);
    ASSERT_TRUE(QTest::qWaitFor([&] { return v->value() == v->maximum(); }, 5000));
    std::tie(top, bottom) = DrawnThumb(v);
    // The upper edge must have left the top, which shows that the thumb moved and did not merely
    // reach the bottom.
    EXPECT_GT(top, arrow + 3) << "at the list's end the thumb is drawn at " << top << ".." << bottom;
    EXPECT_GE(bottom, v->height() - arrow - 4) << "at the list's end the thumb is drawn at " << top << ".." << bottom;
}

// Many rows give a small thumb and few rows a large one. The row count becomes part of the test's
// name, as in "200rows".
INSTANTIATE_TEST_SUITE_P(Rows, UiListViewThumb, ::testing::Values(ThumbCase{200}, ThumbCase{24}),
                         [](const auto& info) { return std::to_string(info.param.rows) + "rows"; });
