// Combo boxes on the offscreen screens: the item height at 96 and 144 DPI,
// the owner-drawn list, the wheel that changes nothing, Ctrl+C / Ctrl+Insert
// copying the shown text, and selection notices only for the user's changes
// and the element's own calls.
#include "ui/combobox.h"

#include "control_fixture.h"
#include "ui/fontcache.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <vector>

using namespace kyt::win;
using kyt_test::ControlWindow;

namespace {

// Keeps two channels apart: the element's own event with the earlier selection, and the native
// notice that reaches the window. The tests compare them because one can fire without the other.
struct Log {
    std::vector<int32_t> previous; // "OnSelectionChanged" arguments
    int nativeNotices = 0;         // CBN_SELCHANGE seen by the window
    HWND combo = nullptr;
};

// The argument points to the index selected before the change. A null pointer is logged as -99,
// which cannot be mistaken for -1, the value for no selection.
int OnSelection(KytUiElement*, void* user, int32_t* previous)
{
    static_cast<Log*>(user)->previous.push_back(previous ? *previous : -99);
    return 0;
}

// The argument carries a message pointer. Its lParam names the sending control and the high word
// of its wParam the notice code, so commands from elsewhere are not counted.
int OnCommand(KytUiElement*, void* user, intptr_t arg)
{
    auto* log = static_cast<Log*>(user);
    const auto* msg = reinterpret_cast<const KytUiMessage*>(arg);
    if (reinterpret_cast<HWND>(msg->lParam) == log->combo && HIWORD(msg->wParam) == CBN_SELCHANGE)
        ++log->nativeNotices;
    return 0; // the element hears of it too
}

// Builds a shown window with one combo box of three items and nothing selected. Both callbacks and
// the handle in the log are in place before the items are added, so a notice caused by adding them
// would be recorded.
struct ComboFixture {
    ControlWindow win{"KytComboTest"};
    KytUiComboBox* combo = nullptr;
    Log log;
    ComboFixture()
    {
        FontCache_Init();
        win.window->RegisterCallback("OnCommand", &OnCommand, &log);
        combo = new KytUiComboBox(win.root);
        combo->SetSize(160, 0);
        combo->SetHorzAlign(KytUiAlignment_Left);
        combo->SetVertAlign(KytUiAlignment_Top);
        combo->RegisterCallback("OnSelectionChanged", KytUiFn(&OnSelection), &log);
        log.combo = combo->GetHandle();
        const char* items[] = {"alpha", "beta", "gamma"};
        combo->AddItems(3, items);
        win.Layout();
        ShowWindow(win.hwnd(), SW_SHOW);
        QApplication::setActiveWindow(test::WidgetOf(win.hwnd()));
        kyt_test::PumpEvents();
    }
    // Messages go to the element's window handle, but keys and wheel turns must go to the Qt combo
    // box, which is a child of the widget behind that handle.
    QComboBox* Box() const { return test::WidgetOf(combo->GetHandle())->findChild<QComboBox*>(); }
};

// One notch is a delta of 120; a negative one moves towards later items. sendEvent delivers before
// it returns, so the selection can be checked straight after the call.
void Wheel(QWidget* w, int delta)
{
    const QPointF at(w->width() / 2.0, w->height() / 2.0);
    QWheelEvent e(at, w->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                  false);
    QApplication::sendEvent(w, &e);
}

} // namespace

TEST(UiComboBox, ItemHeightFollowsFontAndDpi)
{
    ComboFixture f;
    const HWND h = f.combo->GetHandle();
    EXPECT_STREQ(f.combo->GetUiClass(), "KytUiComboBox");
    EXPECT_EQ(f.combo->GetTabStop(), 1);
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(h, GWL_STYLE));
    EXPECT_EQ(style & (CBS_DROPDOWNLIST | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS | WS_VSCROLL),
              CBS_DROPDOWNLIST | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS | WS_VSCROLL);
    // 10 points at 96 DPI: 13 + 2 x 2.
    EXPECT_EQ(f.combo->GetItemHeight(), 17);
    // Index -1 asks for the height of the selection field and 0 for that of the list items. Both
    // must agree with the element, as must the row height of Qt's list view below.
    EXPECT_EQ(SendMessageW(h, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1), 0), 17);
    EXPECT_EQ(SendMessageW(h, CB_GETITEMHEIGHT, 0, 0), 17);
    EXPECT_EQ(f.combo->GetContentSize().GetHeight(), 17);
    EXPECT_EQ(f.Box()->view()->sizeHintForRow(0), 17);

    // The window moves to a 144 DPI screen: 20 + 2 x 3.
    RECT suggested{0, 0, 450, 300};
    // The new DPI travels in both words of wParam, and lParam points to the proposed window
    // rectangle. The message is sent, not posted, so the new heights are in force when the call
    // returns.
    SendMessageW(f.win.hwnd(), WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    EXPECT_EQ(f.combo->GetDpi(), 144);
    EXPECT_EQ(f.combo->GetItemHeight(), 26);
    EXPECT_EQ(SendMessageW(h, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1), 0), 26);
    EXPECT_EQ(SendMessageW(h, CB_GETITEMHEIGHT, 0, 0), 26);
    EXPECT_EQ(f.Box()->view()->sizeHintForRow(0), 26);
}

TEST(UiComboBox, OwnerDrawnListShowsTheSelectionBehindTheGlyphsOnly)
{
    ComboFixture f;
    // Picks "beta", so row 1 must show the highlight colour and row 0 must show none.
    f.combo->SetSelection(1);
    QComboBox* box = f.Box();
    box->showPopup();
    kyt_test::PumpEvents();
    QAbstractItemView* view = box->view();
    ASSERT_TRUE(view->isVisible());
    const QImage image = view->viewport()->grab().toImage();
    const COLORREF hl = GetSysColor(COLOR_HIGHLIGHT);
    // COLORREF and QRgb order their channels differently, so the colour is rebuilt channel by
    // channel.
    const QRgb highlight = qRgb(GetRValue(hl), GetGValue(hl), GetBValue(hl));
    // Forces the alpha of each pixel to opaque before the test, because qRgb yields opaque colours
    // and the highlight is compared for equality.
    auto count = [&](const QRect& r, auto pred) {
        int n = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                n += pred(image.pixel(x, y) | 0xFF000000u) ? 1 : 0;
        return n;
    };
    const QRect row0 = view->visualRect(box->model()->index(0, 0));
    const QRect row1 = view->visualRect(box->model()->index(1, 0));
    EXPECT_EQ(row1.height(), 17);
    const int highlighted = count(row1, [&](QRgb p) { return p == highlight; });
    EXPECT_GT(highlighted, 0);
    // A highlight behind the glyphs covers less than half of the row. A row 160 wide and 17 high
    // has 2720 pixels, so fewer than 1360 may match; a filled rectangle would exceed that.
    EXPECT_LT(highlighted, row1.width() * row1.height() / 2) << "the item rectangle is not filled";
    EXPECT_EQ(count(row0, [&](QRgb p) { return p == highlight; }), 0);
    EXPECT_GT(count(row0, [](QRgb p) { return qGray(p) < 100; }), 0) << "the unselected item's text";
    box->hidePopup();
}

TEST(UiComboBox, WheelNeverChangesTheChoice)
{
    ComboFixture f;
    f.combo->SetSelection(0);
    // SetSelection raises an event itself, so the log is emptied to leave only what the wheel
    // might cause.
    f.log.previous.clear();
    // Down, up, down: a box that obeyed the wheel would go from 0 to 1, back to 0 and end on 1, so
    // the turns cannot cancel out unnoticed.
    Wheel(f.Box(), -120);
    Wheel(f.Box(), 120);
    Wheel(f.Box(), -120);
    EXPECT_EQ(f.combo->GetSelection(), 0);
    EXPECT_TRUE(f.log.previous.empty());
    // Without the element's subclass the same wheel turns reach the box and move the choice.
    RemoveWindowSubclass(f.combo->GetHandle(), &KytUiComboBox::ComboProc, 1);
    Wheel(f.Box(), -120);
    EXPECT_EQ(f.combo->GetSelection(), 1);
}

TEST(UiComboBox, CopiesTheShownTextWithCtrlCAndCtrlInsert)
{
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        bool copies;
    } cases[] = {
        {Qt::Key_C, Qt::ControlModifier, true},
        {Qt::Key_Insert, Qt::ControlModifier, true},
        {Qt::Key_C, Qt::NoModifier, false},
        {Qt::Key_Insert, Qt::NoModifier, false},
    };
    ComboFixture f;
    f.combo->SetSelection(2);
    for (const Case& c : cases) {
        // Reset for each key, so that text copied in an earlier round cannot make a later one
        // pass.
        QApplication::clipboard()->setText(QStringLiteral("before"));
        QTest::keyClick(f.Box(), c.key, c.mods);
        EXPECT_EQ(QApplication::clipboard()->text(), c.copies ? QStringLiteral("gamma") : QStringLiteral("before"))
            << c.key << " " << c.mods;
        EXPECT_EQ(f.combo->GetSelection(), 2);
    }
}

TEST(UiComboBox, SelectionNoticesForUserChangesAndOwnCallsOnly)
{
    ComboFixture f;
    const HWND h = f.combo->GetHandle();
    // Adding items picks none and says nothing.
    EXPECT_EQ(f.combo->GetSelection(), -1);
    EXPECT_EQ(f.log.nativeNotices, 0);
    EXPECT_TRUE(f.log.previous.empty());

    f.combo->SetSelection(0);
    EXPECT_EQ(f.log.previous, (std::vector<int32_t>{-1}));
    // Each event carries the index that was selected before: -1 for the first choice, then 0 when
    // the selection moves on to 2.
    f.combo->SetSelection(2);
    EXPECT_EQ(f.log.previous, (std::vector<int32_t>{-1, 0}));
    f.combo->SetSelection(2); // no change, no event
    EXPECT_EQ(f.log.previous.size(), 2u);
    // Three calls gave three notices but only two events: the repeated selection of 2 still sends
    // the notice, and the element drops it because the index is the same.
    EXPECT_EQ(f.log.nativeNotices, 3); // the element's own notices

    // The control itself stays silent for a program's change.
    SendMessageW(h, CB_SETCURSEL, 1, 0);
    EXPECT_EQ(f.log.nativeNotices, 3);
    EXPECT_EQ(f.log.previous.size(), 2u);

    // A user's change: the control reports it, the element compares with what it saw last (2).
    QTest::keyClick(f.Box(), Qt::Key_Up);
    EXPECT_EQ(f.combo->GetSelection(), 0);
    EXPECT_EQ(f.log.nativeNotices, 4);
    EXPECT_EQ(f.log.previous, (std::vector<int32_t>{-1, 0, 2}));

    // Emptying the list also ends the selection, so it raises one more event with the previous
    // index, 0.
    f.combo->Clear();
    EXPECT_EQ(SendMessageW(h, CB_GETCOUNT, 0, 0), 0);
    EXPECT_EQ(f.combo->GetSelection(), -1);
    EXPECT_EQ(f.log.previous, (std::vector<int32_t>{-1, 0, 2, 0}));
}

TEST(UiComboBox, WithoutWindowAncestor)
{
    // A layout without a parent has no window above it, so the combo box gets no handle and its
    // calls must cope with that.
    KytUiVLayout orphan(nullptr);
    auto* combo = new KytUiComboBox(&orphan);
    EXPECT_EQ(combo->GetHandle(), nullptr);
    combo->AddItem("x");
    // Without a handle the answer is 0, not the -1 that a box with a window gives when nothing is
    // selected.
    EXPECT_EQ(combo->GetSelection(), 0);
    EXPECT_EQ(combo->RegisterCallback("OnClick", KytUiFn(&OnSelection), nullptr), 0);
}
