// Menus of the seam: a popup shared by a window's menu bar and a context menu
// serves the window that shows it, by mouse and by keyboard.
#include "ui_fixture.h"

#include "platform/ui/menu.h"
#include "platform/ui/test_hooks.h"
#include "platform/ui/ui_thread.h"

#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kyt::win;
using kyt_test::Delivered;
using kyt_test::Recorder;

namespace {

const DWORD kTop = WS_CAPTION | WS_SYSMENU | WS_VISIBLE;

void Append(HMENU menu, UINT id, const char16_t* text)
{
    InsertMenuW(menu, static_cast<UINT>(-1), MF_BYPOSITION | MF_STRING, id, reinterpret_cast<const WCHAR*>(text));
}

void AppendPopup(HMENU menu, HMENU sub, const char16_t* text)
{
    InsertMenuW(menu, static_cast<UINT>(-1), MF_BYPOSITION | MF_POPUP, reinterpret_cast<UINT_PTR>(sub),
                reinterpret_cast<const WCHAR*>(text));
}

// The menu messages delivered since the last call: "tag:INIT menu position" and "tag:COMMAND id".
std::vector<std::string> MenuMessages(Recorder& r, const std::vector<std::pair<HMENU, std::string>>& names)
{
    std::vector<std::string> out;
    for (const Delivered& d : r.Take()) {
        if (d.msg == WM_INITMENUPOPUP) {
            std::string name = "?";
            for (const auto& [menu, n] : names)
                if (reinterpret_cast<WPARAM>(menu) == d.wParam)
                    name = n;
            out.push_back(d.tag + ":INIT " + name + " " + std::to_string(LOWORD(d.lParam)));
        } else if (d.msg == WM_COMMAND) {
            out.push_back(d.tag + ":COMMAND " + std::to_string(LOWORD(d.wParam)));
        }
    }
    return out;
}

QMenu* OpenPopup()
{
    return qobject_cast<QMenu*>(QApplication::activePopupWidget());
}

// Waits for the open popup to be the one of that menu bar action (or a submenu that opened).
bool WaitForPopup(int count)
{
    return QTest::qWaitFor(
        [count] {
            QMenu* m = OpenPopup();
            return m && m->isVisible() && m->actions().size() == count;
        },
        5000);
}

struct SharedMenus {
    HMENU bar = CreateMenu();
    HMENU context = CreatePopupMenu();
    HMENU view = CreatePopupMenu();  // shared by the bar and the context menu
    HMENU zoom = CreatePopupMenu();  // a submenu of view
    HMENU other = CreatePopupMenu(); // only in the bar
    SharedMenus()
    {
        Append(other, 10, u"Other");
        Append(view, 20, u"Full");
        AppendPopup(view, zoom, u"Zoom");
        Append(zoom, 30, u"In");
        Append(zoom, 31, u"Out");
        AppendPopup(bar, other, u"File");
        AppendPopup(bar, view, u"View");
        Append(context, 40, u"Alone");
        AppendPopup(context, view, u"View");
    }
    std::vector<std::pair<HMENU, std::string>> Names() const
    {
        return {{bar, "bar"}, {context, "context"}, {view, "view"}, {zoom, "zoom"}, {other, "other"}};
    }
};

TEST(UiMenu, ASharedPopupServesTheWindowWhoseBarOrContextMenuShowsIt)
{
    Recorder r;
    SharedMenus m;
    const HWND a = r.Create("a", kTop, nullptr, 10, 20, 400, 300);
    const HWND b = r.Create("b", kTop, nullptr, 500, 20, 400, 300);
    ASSERT_TRUE(SetMenu(a, m.bar));
    auto* bar = static_cast<QMenuBar*>(test::MenuBarOf(a));
    ASSERT_NE(bar, nullptr);
    r.Take();

    // The context menu on b first: every popup it opens is b's.
    PostToUiThread([] {
        QMenu* root = OpenPopup();
        if (!root)
            return;
        QTest::keyClick(root, Qt::Key_Down); // Alone
        QTest::keyClick(root, Qt::Key_Down); // View
        QTest::keyClick(root, Qt::Key_Right);
        if (!WaitForPopup(2))
            return;
        QTest::keyClick(OpenPopup(), Qt::Key_Return); // Full
    });
    EXPECT_EQ(TrackPopupMenuEx(m.context, TPM_RETURNCMD, 600, 100, b, nullptr), 20);
    EXPECT_EQ(MenuMessages(r, m.Names()), (std::vector<std::string>{"b:INIT context 0", "b:INIT view 1"}));

    // The same popup from a's bar, by mouse: the popup and its submenu tell a, and the choice reaches a.
    QAction* viewItem = bar->actions().value(1);
    ASSERT_NE(viewItem, nullptr);
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->actionGeometry(viewItem).center());
    ASSERT_TRUE(WaitForPopup(2));
    QMenu* view = OpenPopup();
    QTest::keyClick(view, Qt::Key_Down); // Full
    QTest::keyClick(view, Qt::Key_Down); // Zoom
    QTest::keyClick(view, Qt::Key_Right);
    ASSERT_TRUE(QTest::qWaitFor([&] { return OpenPopup() && OpenPopup() != view; }, 5000));
    QTest::keyClick(OpenPopup(), Qt::Key_Down); // Out
    QTest::keyClick(OpenPopup(), Qt::Key_Return);
    kyt_test::Pump(50);
    EXPECT_EQ(MenuMessages(r, m.Names()),
              (std::vector<std::string>{"a:INIT view 1", "a:INIT zoom 1", "a:COMMAND 31"}));
    EXPECT_EQ(OpenPopup(), nullptr);

    // A popup only in the bar, and the bar's items greyed by the window while it opens.
    r.SetHook([&](HWND hwnd, UINT msg, WPARAM wParam, LPARAM, LRESULT*) {
        if (hwnd == a && msg == WM_INITMENUPOPUP && reinterpret_cast<HMENU>(wParam) == m.view)
            EnableMenuItem(m.view, 20, MF_GRAYED);
        return false;
    });
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->actionGeometry(bar->actions().value(0)).center());
    ASSERT_TRUE(WaitForPopup(1));
    QTest::keyClick(OpenPopup(), Qt::Key_Down); // Other
    QTest::keyClick(OpenPopup(), Qt::Key_Return);
    kyt_test::Pump(50);
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->actionGeometry(viewItem).center());
    ASSERT_TRUE(WaitForPopup(2));
    view = OpenPopup();
    EXPECT_FALSE(view->actions().value(0)->isEnabled()) << "greyed by WM_INITMENUPOPUP before it shows";
    view->close();
    kyt_test::Pump(50);
    EXPECT_EQ(MenuMessages(r, m.Names()), (std::vector<std::string>{"a:INIT other 0", "a:COMMAND 10", "a:INIT view 1"}));
    r.SetHook(nullptr);

    // The context menu still serves b afterwards, and its choice is not posted to a.
    PostToUiThread([] { test::ChooseMenuItem(40); });
    EXPECT_EQ(TrackPopupMenuEx(m.context, TPM_RETURNCMD, 600, 100, b, nullptr), 40);
    kyt_test::Pump(50);
    EXPECT_EQ(MenuMessages(r, m.Names()), (std::vector<std::string>{"b:INIT context 0"}));

    // The bar's menu goes with its shared popup; the context menu keeps its own item and runs.
    SetMenu(a, nullptr);
    EXPECT_TRUE(DestroyMenu(m.bar));
    EXPECT_FALSE(IsMenu(m.view));
    EXPECT_EQ(GetMenuItemCount(m.context), 2);
    PostToUiThread([] { test::ChooseMenuItem(40); });
    EXPECT_EQ(TrackPopupMenuEx(m.context, TPM_RETURNCMD, 600, 100, b, nullptr), 40);
    EXPECT_TRUE(DestroyMenu(m.context));
    DestroyWindow(a);
    DestroyWindow(b);
}


TEST(UiMenu, F10OpensTheMenuBarOfTheFocusedWindowsTopLevel)
{
    Recorder r;
    SharedMenus m;
    const HWND a = r.Create("a", kTop, nullptr, 10, 20, 400, 300);
    const HWND child = r.Create("child", WS_CHILD | WS_VISIBLE, a, 10, 10, 100, 50);
    ASSERT_TRUE(SetMenu(a, m.bar));
    r.Take();
    // Shift+F10 is not the menu key: it reaches the window.
    QTest::keyClick(test::WidgetOf(child), Qt::Key_F10, Qt::ShiftModifier);
    EXPECT_EQ(OpenPopup(), nullptr);
    QTest::keyClick(test::WidgetOf(child), Qt::Key_F10);
    ASSERT_TRUE(WaitForPopup(1)) << "F10 opened no menu";
    QTest::keyClick(OpenPopup(), Qt::Key_Down);
    QTest::keyClick(OpenPopup(), Qt::Key_Return);
    kyt_test::Pump(50);
    EXPECT_EQ(MenuMessages(r, m.Names()), (std::vector<std::string>{"a:INIT other 0", "a:COMMAND 10"}));
    // A window without a bar lets F10 through.
    SetMenu(a, nullptr);
    QTest::keyClick(test::WidgetOf(child), Qt::Key_F10);
    EXPECT_EQ(OpenPopup(), nullptr);
    DestroyWindow(a);
    DestroyMenu(m.bar);
    DestroyMenu(m.context);
}

} // namespace
