// The connect window: Connect follows the target box, Enter and the buttons
// end the dialog with their results, the entered target is kept.
#include "app/connect_window.h"

#include "dialog_driver.h"
#include "platform/ui/dialog.h"

#include <gtest/gtest.h>

using namespace kyt::win;
using kyt_test::LineIn;
using kyt_test::Soon;

namespace {

// Both cases drive the real dialog from inside its own modal loop: the input is queued with Soon
// before RunDialog blocks, and the queued lambda then types, presses keys and reads control
// states. When the loop returns, its result and the kept target are checked, and the window is
// freed after that, since the target is read from it.
TEST(ConnectWindow, ConnectFollowsTheBoxAndKeepsTheTarget)
{
    KytConnectWindow* w = KytConnectWindow_New(nullptr);
    ASSERT_NE(w, nullptr);
    const HWND hwnd = KytConnectWindow_GetHandle(w);
    const HWND connect = GetDlgItem(hwnd, IDOK);
    ASSERT_NE(connect, nullptr);
    // Each flag starts as the opposite of what is expected, so a lambda that never ran fails the
    // checks.
    bool enabledAtStart = true, enabledTyped = false, enabledCleared = true;
    Soon([&] {
        QLineEdit* line = LineIn(test::WidgetOf(hwnd));
        ASSERT_NE(line, nullptr);
        enabledAtStart = IsWindowEnabled(connect);
        // Enter while Connect is disabled does nothing.
        QTest::keyClick(line, Qt::Key_Return);
        QTest::keyClicks(line, "x");
        enabledTyped = IsWindowEnabled(connect);
        QTest::keyClick(line, Qt::Key_Backspace);
        enabledCleared = IsWindowEnabled(connect);
        QTest::keyClicks(line, "123 456 789");
        QTest::keyClick(line, Qt::Key_Return);
    });
    EXPECT_EQ(KytConnectWindow_RunDialog(w), 1);
    EXPECT_FALSE(enabledAtStart);
    EXPECT_TRUE(enabledTyped);
    EXPECT_FALSE(enabledCleared);
    ASSERT_NE(KytConnectWindow_GetTarget(w), nullptr);
    // The blanks are kept as typed; KytConnectionWindow_CheckTarget is what removes them.
    EXPECT_STREQ(KytConnectWindow_GetTarget(w), "123 456 789");
    KytConnectWindow_Free(w);
    test::Flush();
}

TEST(ConnectWindow, CancelEscAndCloseAnswerTwoWithoutATarget)
{
    const std::function<void(HWND)> ways[] = {
        [](HWND hwnd) { kyt_test::Click(GetDlgItem(hwnd, IDCANCEL)); },
        [](HWND hwnd) { test::SendKey(hwnd, VK_ESCAPE); },
        [](HWND hwnd) { SendMessageW(hwnd, WM_CLOSE, 0, 0); },
    };
    const int before = test::WindowCount();
    for (const auto& way : ways) {
        KytConnectWindow* w = KytConnectWindow_New(nullptr);
        ASSERT_NE(w, nullptr);
        const HWND hwnd = KytConnectWindow_GetHandle(w);
        Soon([&] {
            // Text is typed first, so a null target shows that leaving the dialog drops it.
            QTest::keyClicks(LineIn(test::WidgetOf(hwnd)), "host");
            way(hwnd);
        });
        EXPECT_EQ(KytConnectWindow_RunDialog(w), 2);
        EXPECT_EQ(KytConnectWindow_GetTarget(w), nullptr);
        KytConnectWindow_Free(w);
        test::Flush();
        EXPECT_EQ(test::WindowCount(), before);
    }
    // A null window answers -1, distinct from Connect (1) and Cancel (2).
    EXPECT_EQ(KytConnectWindow_RunDialog(nullptr), -1);
}

} // namespace
