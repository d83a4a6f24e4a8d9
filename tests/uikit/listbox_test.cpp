// List boxes on the offscreen screens: item heights before and after a DPI
// change, the owner drawing with the provider's pen and brushes, and the
// selection notices (one for each choice the user makes, in whichever order a row becomes current and selected).
#include "ui/listbox.h"

#include "control_fixture.h"
#include "ui/fontcache.h"
#include "ui/resources.h"

#include <QApplication>
#include <QListWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kyt::win;
using kyt_test::ControlWindow;

namespace {

const char kOne[] = "one";
const char kTwo[] = "two";
const char kThree[] = "three";

struct Theme {
    HPEN pen = CreatePen(PS_SOLID, 1, RGB(255, 0, 0));
    HBRUSH selected = CreateSolidBrush(RGB(0, 200, 0));
    HBRUSH unselected = CreateSolidBrush(RGB(250, 250, 250));
    Theme()
    {
        KytUiResources* provider = KytUiResources_Get();
        KytCallback_Register(provider, "OnGetHSelectedPen", &Theme::Pen, this);
        KytCallback_Register(provider, "OnGetHSelectedBrush", &Theme::Selected, this);
        KytCallback_Register(provider, "OnGetHUnselectedBrush", &Theme::Unselected, this);
    }
    ~Theme()
    {
        KytUiResources_Release();
        DeleteObject(pen);
        DeleteObject(selected);
        DeleteObject(unselected);
    }
    static HPEN Pen(void* t) { return static_cast<Theme*>(t)->pen; }
    static HBRUSH Selected(void* t) { return static_cast<Theme*>(t)->selected; }
    static HBRUSH Unselected(void* t, int) { return static_cast<Theme*>(t)->unselected; }
};

int OnSelection(KytUiElement*, void* user, int32_t* previous)
{
    static_cast<std::vector<int32_t>*>(user)->push_back(*previous);
    return 0;
}

struct ListFixture {
    Theme theme;
    ControlWindow win{"KytListTest"};
    KytUiListBox* list = nullptr;
    std::vector<int32_t> changes;
    explicit ListFixture(int itemHeight = 0)
    {
        FontCache_Init();
        list = new KytUiListBox(win.root);
        list->SetSize(200, 150);
        list->SetHorzAlign(KytUiAlignment_Left);
        list->SetVertAlign(KytUiAlignment_Top);
        if (itemHeight)
            list->SetItemHeight(-1, itemHeight);
        list->RegisterCallback("OnSelectionChanged", KytUiFn(&OnSelection), &changes);
        win.Layout();
        EXPECT_EQ(list->AddItem(kOne), 0);
        EXPECT_EQ(list->AddItem(kTwo), 1);
        EXPECT_EQ(list->AddItem(kThree), 2);
        ShowWindow(win.hwnd(), SW_SHOW);
        kyt_test::PumpEvents();
    }
    QListWidget* Widget() const { return test::WidgetOf(list->GetHandle())->findChild<QListWidget*>(); }
    LRESULT Height(int i) const { return SendMessageW(list->GetHandle(), LB_GETITEMHEIGHT, i, 0); }
};

} // namespace

TEST(UiListBox, ItemHeights)
{
    struct Case {
        int set; // SetItemHeight(-1, set) before the first item, 0 for none
        int index;
        LRESULT expected;
    } cases[] = {{0, 0, 40}, {30, 0, 30}, {30, 2, 30}};
    for (const Case& c : cases) {
        ListFixture f(c.set);
        EXPECT_EQ(f.Height(c.index), c.expected) << c.set;
        EXPECT_EQ(f.Widget()->visualItemRect(f.Widget()->item(c.index)).height(), c.expected);
        EXPECT_EQ(f.list->GetItemWidth(), 200); // the element's width at the first measurement
    }
    // An index of 0 or more is refused; only "every item" is a height.
    ListFixture f;
    f.list->SetItemHeight(0, 25);
    EXPECT_EQ(f.list->GetItemHeight(), 40);
    EXPECT_STREQ(f.list->GetUiClass(), "KytUiListBox");
    EXPECT_EQ(f.list->GetTabStop(), 0);
}

TEST(UiListBox, DpiChangeResizesEveryItem)
{
    ListFixture f;
    RECT suggested{0, 0, 450, 300};
    SendMessageW(f.win.hwnd(), WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(f.Height(i), 60) << i;
}

TEST(UiListBox, SelectedItemIsDrawnInTheThemeWithItsTextTwelvePixelsIn)
{
    ListFixture f;
    f.list->SetSelection(1);
    QListWidget* w = f.Widget();
    const QImage image = w->viewport()->grab().toImage();
    const QRect sel = w->visualItemRect(w->item(1));
    const QRect unsel = w->visualItemRect(w->item(0));
    auto rgb = [&](int x, int y) { return image.pixel(x, y) & 0xFFFFFFu; };
    EXPECT_EQ(rgb(sel.left(), sel.center().y()), 0xFF0000u) << "the pen's outline";
    EXPECT_EQ(rgb(sel.left() + 3, sel.top() + 3), 0x00C800u) << "the selected brush";
    EXPECT_EQ(rgb(unsel.left() + 3, unsel.top() + 3), 0xFAFAFAu) << "the unselected brush";
    // The text of the selected row: dark pixels from x = 12 on, none left of it, centred vertically.
    int first = -1, top = -1, bottom = -1;
    for (int y = sel.top() + 1; y < sel.bottom(); ++y)
        for (int x = 1; x < sel.right(); ++x)
            if (qGray(image.pixel(x, y)) < 80) {
                if (first < 0 || x < first)
                    first = x;
                if (top < 0)
                    top = y;
                bottom = y;
            }
    ASSERT_GE(first, 12);
    EXPECT_LE(first, 14);
    EXPECT_NEAR((top + bottom) / 2.0, sel.center().y(), 3.0);
}

TEST(UiListBox, SelectionNotices)
{
    ListFixture f;
    EXPECT_EQ(f.list->GetSelection(), -1);
    f.list->SetSelection(2);
    EXPECT_EQ(f.changes, (std::vector<int32_t>{-1}));
    // A program's LB_SETCURSEL says nothing.
    SendMessageW(f.list->GetHandle(), LB_SETCURSEL, 0, 0);
    EXPECT_EQ(f.changes.size(), 1u);
    // The user's click does.
    QListWidget* w = f.Widget();
    QTest::mouseClick(w->viewport(), Qt::LeftButton, {}, w->visualItemRect(w->item(1)).center());
    EXPECT_EQ(f.list->GetSelection(), 1);
    EXPECT_EQ(f.changes, (std::vector<int32_t>{-1, 2}));
    // A row made current before it is selected (a click whose selection waits for the release, as on an X
    // server) and a row selected before it is made current (the keys) each tell once, with the new choice.
    const auto step = [&](int row, bool currentFirst) {
        QItemSelectionModel* model = w->selectionModel();
        const QModelIndex index = w->model()->index(row, 0);
        if (currentFirst)
            model->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
        model->select(index, QItemSelectionModel::ClearAndSelect);
        if (!currentFirst)
            model->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    };
    step(0, true);
    EXPECT_EQ(f.list->GetSelection(), 0);
    EXPECT_EQ(f.changes, (std::vector<int32_t>{-1, 2, 1}));
    step(2, false);
    EXPECT_EQ(f.list->GetSelection(), 2);
    EXPECT_EQ(f.changes, (std::vector<int32_t>{-1, 2, 1, 0}));
    // The pointer replaces the text.
    static const char kNew[] = "new";
    f.list->SetItemData(1, kNew);
    EXPECT_EQ(SendMessageW(f.list->GetHandle(), LB_GETITEMDATA, 1, 0), reinterpret_cast<LRESULT>(kNew));
}
