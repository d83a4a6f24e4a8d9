// A toolkit window made hidden with controls in it, on a real X server, is shown at the size it was made with: the
// native window that the controls' tooltips make while the window is being created, still unsized, gets the X
// server's default size, and that answer resizes the hidden widget before it is shown.
#include "platform/ui/test_hooks.h"
#include "platform/ui/window.h"
#include "ui/button.h"
#include "ui/layout.h"
#include "ui/window.h"

#include <QCoreApplication>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

using namespace kyt::win;

namespace {

// The binary's one Xvfb and the seam on it come from the test environment of session_pixels_test.cpp.

int OnCreate(KytUiElement* element, void*, intptr_t)
{
    auto* layout = new KytUiVLayout(element);
    auto* button = new KytUiButton(layout, 1);
    button->SetWidth(120);
    button->SetText("Button");
    return 0;
}

TEST(HiddenWindow, AHiddenWindowWithControlsIsShownAtItsSize)
{
    auto* window = new KytUiWindow();
    window->SetWindowClassName("KytHiddenTestWindow");
    window->SetTitle("hidden");
    window->SetClientSize(480, 300);
    window->SetMinWidth(250);
    window->SetMinHeight(200);
    window->SetResizable(1); // a fixed size would hold against the answer
    window->SetStyle(0x80C80000);
    window->SetVisible(0);
    window->RegisterCallback("OnCreate", OnCreate, nullptr);
    ASSERT_EQ(window->Create(), 1);
    window->Refresh();
    const HWND hwnd = window->GetHandle();
    QWidget* widget = test::WidgetOf(hwnd);
    ASSERT_NE(widget, nullptr);
    // The X server's answer for the native window made unsized (when it comes: it is what the test is about, not
    // something it requires).
    [[maybe_unused]] const bool answered = QTest::qWaitFor([&] { return widget->size() != QSize(480, 300); }, 5000);
    window->SetVisible(1);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget, 10000));
    EXPECT_EQ(widget->size(), QSize(480, 300)) << "the window was shown at another size";
    RECT client{};
    ASSERT_TRUE(GetClientRect(hwnd, &client));
    EXPECT_EQ(client.right, 480);
    EXPECT_EQ(client.bottom, 300);
    DestroyWindow(hwnd);
    delete window;
    test::Flush();
}

} // namespace
