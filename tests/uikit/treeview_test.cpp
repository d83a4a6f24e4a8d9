// The tree view on the offscreen window system.
#include "ui/treeview.h"

#include "platform/ui/commctrl.h"
#include "platform/ui/test_hooks.h"
#include "ui/layout.h"
#include "ui/window.h"

#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <vector>

using namespace kyt::win;

namespace {

// Both callbacks write here through their user pointer. The vectors grow in the order the notices
// arrive, which is what the tests compare.
struct Events {
    std::vector<int32_t> selections;
    std::vector<LPARAM> deleted;
};

int OnSelection(KytUiElement*, void* user, intptr_t arg)
{
    // The argument is the address of an int32_t, not the number itself, so it is read through the
    // pointer and the value is copied.
    static_cast<Events*>(user)->selections.push_back(*reinterpret_cast<int32_t*>(arg));
    return 0;
}
int OnDeleted(KytUiElement*, void* user, intptr_t arg)
{
    // The argument points at the LPARAM that SetItemData stored for the item, so the tests can
    // tell which item went by its data.
    static_cast<Events*>(user)->deleted.push_back(*reinterpret_cast<LPARAM*>(arg));
    return 0;
}

struct TreeHost {
    KytUiWindow* window = new KytUiWindow();
    KytUiVLayout* root = nullptr;
    KytUiTreeView* tree = nullptr;
    Events events;

    explicit TreeHost(const char* name, bool buttons = true)
    {
        window->SetWindowClassName(name);
        window->SetClientSize(240, 200);
        EXPECT_EQ(window->Create(), 1);
        root = new KytUiVLayout(window);
        tree = new KytUiTreeView(root);
        // Set before Create, since the first test reads the button and root line bits from the
        // style of the finished window.
        tree->SetHasButtons(buttons ? 1 : 0);
        EXPECT_EQ(tree->GetHandle(), nullptr);
        EXPECT_EQ(tree->Create(), 1);
        // The tree keeps the address of events, so the host must stay where it is while the tree
        // lives.
        tree->RegisterCallback("OnSelectionChanged", &OnSelection, &events);
        tree->RegisterCallback("OnItemDeleted", &OnDeleted, &events);
        window->UpdateLayout(1);
        ShowWindow(window->GetHandle(), SW_SHOW);
    }
    // The window goes in the destructor body, before the members are destroyed, so a notice raised
    // during the teardown still finds a living events.
    ~TreeHost() { delete window; }
    HWND hwnd() const { return tree->GetHandle(); }
};

TEST(UiTreeView, InsertOpensTheParentAndKeepsData)
{
    TreeHost host("KytTestTreeInsert");
    EXPECT_STREQ(host.tree->GetUiClass(), "KytUiTreeView");
    EXPECT_EQ(host.tree->GetTabStop(), 1);
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(host.hwnd(), GWL_STYLE));
    // Masks the style first, so other bits the control may carry do not matter.
    EXPECT_EQ(style & (WS_BORDER | TVS_HASLINES | TVS_SHOWSELALWAYS | TVS_HASBUTTONS | TVS_LINESATROOT),
              WS_BORDER | TVS_HASLINES | TVS_SHOWSELALWAYS | TVS_HASBUTTONS | TVS_LINESATROOT);

    // A null parent puts the item at the top level, and a null text below gives an item with an
    // empty text.
    HTREEITEM certificate = host.tree->InsertItem(nullptr, "Certificate");
    HTREEITEM version = host.tree->InsertItem(certificate, "Version");
    HTREEITEM serial = host.tree->InsertItem(certificate, "Serial number");
    HTREEITEM untitled = host.tree->InsertItem(nullptr, nullptr);
    ASSERT_NE(certificate, nullptr);
    ASSERT_NE(version, nullptr);
    // Nothing here expanded the item: inserting a child did. The row checks below rely on it,
    // because rows count the items in view, closed branches left out.
    EXPECT_TRUE(test::TreeItemExpanded(host.hwnd(), certificate));
    EXPECT_EQ(test::TreeItemText(host.hwnd(), serial), u"Serial number");
    EXPECT_EQ(test::TreeItemText(host.hwnd(), untitled), u"");
    // Appended after the last item of their level.
    EXPECT_EQ(test::TreeItemAtRow(host.hwnd(), 0), certificate);
    EXPECT_EQ(test::TreeItemAtRow(host.hwnd(), 1), version);
    EXPECT_EQ(test::TreeItemAtRow(host.hwnd(), 2), serial);
    EXPECT_EQ(test::TreeItemAtRow(host.hwnd(), 3), untitled);

    int value = 5;
    host.tree->SetItemData(serial, &value);
    EXPECT_EQ(host.tree->GetItemData(serial), &value);
    EXPECT_EQ(host.tree->GetItemData(version), nullptr);
    // The address of a local variable stands in for a handle the tree never gave out. It has to be
    // refused by lookup, and the same goes for reading its data.
    EXPECT_EQ(host.tree->InsertItem(reinterpret_cast<HTREEITEM>(&value), "stray"), nullptr); // no such parent
    EXPECT_EQ(host.tree->GetItemData(reinterpret_cast<HTREEITEM>(&value)), nullptr);
}

TEST(UiTreeView, SelectionAndDeletionNotices)
{
    TreeHost host("KytTestTreeNotices");
    HTREEITEM a = host.tree->InsertItem(nullptr, "a");
    HTREEITEM a1 = host.tree->InsertItem(a, "a1");
    HTREEITEM b = host.tree->InsertItem(nullptr, "b");
    // Small numbers serve as data and are never dereferenced. They mark the items in the deletion
    // log: a is 1, a1 is 2 and b is 3.
    host.tree->SetItemData(a, reinterpret_cast<void*>(1));
    host.tree->SetItemData(a1, reinterpret_cast<void*>(2));
    host.tree->SetItemData(b, reinterpret_cast<void*>(3));
    EXPECT_EQ(host.tree->GetSelectedItem(), nullptr);

    host.tree->SelectItem(a1);
    EXPECT_EQ(host.tree->GetSelectedItem(), a1);
    // The notice for a1 carries -1, and opening a at the insert raised no notice of its own.
    EXPECT_EQ(host.events.selections, (std::vector<int32_t>{-1}));
    host.tree->SelectItem(a1); // no change, no notice
    EXPECT_EQ(host.events.selections.size(), 1u);

    // A user's click selects too.
    auto* widget = static_cast<QTreeWidget*>(test::TreeViewWidget(host.hwnd()));
    ASSERT_NE(widget, nullptr);
    // The top level holds a at 0 and b at 1, as a1 sits below a. visualItemRect answers in
    // viewport coordinates, so the click must go to the viewport and not to the widget.
    const QRect row = widget->visualItemRect(widget->topLevelItem(1));
    QTest::mouseClick(widget->viewport(), Qt::LeftButton, Qt::NoModifier, row.center());
    EXPECT_EQ(host.tree->GetSelectedItem(), b);
    EXPECT_EQ(host.events.selections.size(), 2u);

    host.tree->DeleteAllItems();
    // The order is a1, then its parent a, then b. No selection notice is checked here, only that
    // nothing stays selected.
    EXPECT_EQ(host.events.deleted, (std::vector<LPARAM>{2, 1, 3})); // children before their parent
    EXPECT_EQ(host.tree->GetSelectedItem(), nullptr);
    EXPECT_EQ(host.tree->GetItemData(a), nullptr); // the handles are gone
    EXPECT_EQ(SendMessageW(host.hwnd(), TVM_GETCOUNT, 0, 0), 0);
}

TEST(UiTreeView, ImageListsAreOwnedAndTheReplacedOneDestroyed)
{
    // Counts are compared with the number at the start, so lists that already exist do not disturb
    // the test.
    const int before = test::ImageListCount();
    {
        // The inner block ends the host before the last count is taken.
        TreeHost host("KytTestTreeImages");
        HIMAGELIST first = ImageList_Create(16, 16, ILC_COLOR32, 1, 1);
        HIMAGELIST second = ImageList_Create(16, 16, ILC_COLOR32, 1, 1);
        host.tree->SetImageList(first);
        // Handing over the first list makes no copy and destroys nothing: both created lists are
        // still counted.
        EXPECT_EQ(test::ImageListCount(), before + 2);
        host.tree->SetImageList(second);
        EXPECT_EQ(test::ImageListCount(), before + 1); // the first list is destroyed
        EXPECT_EQ(ImageList_GetImageCount(first), 0);
        EXPECT_EQ(SendMessageW(host.hwnd(), TVM_GETIMAGELIST, TVSIL_NORMAL, 0), reinterpret_cast<LRESULT>(second));
    }
    EXPECT_EQ(test::ImageListCount(), before); // and the last with the tree
}

TEST(UiTreeView, ANotificationOfAnotherTreeRaisesNothing)
{
    TreeHost host("KytTestTreeForeign");
    // The second tree shares the parent layout and the window with the first, so its notices take
    // the same way up. The callbacks belong to host.tree alone and must stay silent.
    auto* other = new KytUiTreeView(host.root);
    ASSERT_EQ(other->Create(), 1);
    HTREEITEM x = other->InsertItem(nullptr, "x");
    other->SelectItem(x);
    other->DeleteAllItems();
    EXPECT_TRUE(host.events.selections.empty());
    EXPECT_TRUE(host.events.deleted.empty());
    // RegisterCallback answers 1 for an event the tree knows and 0 for a name it does not have,
    // which is how a misspelt name shows.
    EXPECT_EQ(other->RegisterCallback("OnItemDeleted", &OnDeleted, nullptr), 1);
    EXPECT_EQ(other->RegisterCallback("OnValidate", &OnDeleted, nullptr), 0);
    EXPECT_EQ(other->RegisterCallback("OnItemMoved", &OnDeleted, nullptr), 0);
}

} // namespace
