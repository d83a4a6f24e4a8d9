// The sharer window: one per process, made hidden and Inactive in the bottom-right corner of the primary screen; its
// three states (buttons, tooltip, label, light); a click that disables both buttons, spins the indicator and posts
// the owner's command with the session it was made for; a close that only hides it; a move back inside the work
// area when the screens change.
#include <gtest/gtest.h>

#include "app/sharer_window.h"
#include "app_fixture.h"
#include "dialog_driver.h"
#include "platform/ui/monitor.h"
#include "platform/ui/test_hooks.h"
#include "platform/ui/window.h"
#include "shared/resource.h"
#include "ui/image.h"
#include "ui/image_button.h"
#include "ui/label.h"
#include "ui/spinner.h"
#include "ui/window.h"
#include "utils/i18n.h"

#include <QCoreApplication>
#include <QImage>
#include <QWidget>

#include <string>
#include <vector>

namespace {

using namespace kyt::win;

using Texts = kyt_test::EnglishTexts;

void Pump()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// The process's sharer window for one test: the reference goes at the end, and with it the window.
struct Sharer {
    KytSharerWindow* w = KytSharerWindow_Get();
    ~Sharer()
    {
        KytSharerWindow_Release();
        test::Flush();
    }
    KytSharerWindowView view() const { return KytSharerWindow_GetView(w); }
    HWND hwnd() const { return KytSharerWindow_GetHandle(w); }
};

// The commands a window receives, as the main window would.
struct Owner {
    KytUiWindow window;
    std::vector<KytUiMessage> commands;
    Owner()
    {
        window.SetWindowClassName("KytSharerTestOwner");
        window.SetClientSize(100, 100);
        window.RegisterCallback("OnCommand", &OnCommand, this);
        window.Create();
    }
    static int OnCommand(KytUiElement*, void* user, intptr_t arg)
    {
        static_cast<Owner*>(user)->commands.push_back(*reinterpret_cast<const KytUiMessage*>(arg));
        return 1;
    }
};

RECT WindowRect(HWND hwnd)
{
    RECT r{};
    GetWindowRect(hwnd, &r);
    return r;
}

// The colour in the middle of an element's window, as the sharer window shows it.
QRgb CentreOf(HWND top, KytUiElement* element)
{
    QWidget* window = test::WidgetOf(top);
    QWidget* child = test::WidgetOf(element->GetHandle());
    if (!window || !child)
        return 0;
    const QImage shot = window->grab().toImage();
    const QPoint at = child->mapTo(window, child->rect().center());
    return shot.pixel(at);
}

TEST(SharerWindow, OneWindowMadeHiddenAndInactiveInTheBottomRightCorner)
{
    Texts texts;
    Sharer a;
    ASSERT_NE(a.w, nullptr);
    KytSharerWindow* again = KytSharerWindow_Get();
    EXPECT_EQ(again, a.w) << "one window per process";
    KytSharerWindow_Release();
    ASSERT_TRUE(kyt::win::IsWindow(a.hwnd())) << "a reference is still held";
    EXPECT_FALSE(KytSharerWindow_IsVisible(a.w));
    EXPECT_EQ(KytSharerWindow_GetState(a.w), KytSharerWindowState_Inactive);
    const KytSharerWindowView v = a.view();
    EXPECT_STREQ(v.window->GetTitle(), "Drex Kyt");
    RECT client{};
    GetClientRect(a.hwnd(), &client);
    EXPECT_EQ(client.right - client.left, 160);
    EXPECT_GE(client.bottom - client.top, 50) << "at least its size, and room for its two rows";
    // The bottom-right corner of the primary screen's work area.
    MONITORINFO mi;
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(a.hwnd(), MONITOR_DEFAULTTOPRIMARY), &mi));
    const RECT r = WindowRect(a.hwnd());
    EXPECT_EQ(r.right, mi.rcWork.right);
    EXPECT_EQ(r.bottom, mi.rcWork.bottom);
    EXPECT_EQ(v.logo->GetActualWidth(), 32);
    // Null windows are accepted everywhere.
    KytSharerWindow_ShowActive(nullptr);
    KytSharerWindow_SetPaused(nullptr, true);
    EXPECT_FALSE(KytSharerWindow_IsVisible(nullptr));
    EXPECT_EQ(KytSharerWindow_SetOwner(nullptr, nullptr), nullptr);
}

TEST(SharerWindow, EachStateShowsItsButtonsTextAndLight)
{
    Texts texts;
    Sharer s;
    ASSERT_NE(s.w, nullptr);
    KytSharerWindow_ShowActive(s.w);
    Pump();
    ASSERT_TRUE(KytSharerWindow_IsVisible(s.w));
    const struct {
        const char* name;
        void (*apply)(KytSharerWindow*);
        KytSharerWindowState state;
        bool enabled;
        const char* label;
        const char16_t* pauseTip;
        int light; // 0 grey, 1 green, 2 red
    } cases[] = {
        {"active", [](KytSharerWindow* w) { KytSharerWindow_SetPaused(w, false); }, KytSharerWindowState_Active, true,
         "Sharing Active", u"Suspend Sharing", 1},
        {"suspended", [](KytSharerWindow* w) { KytSharerWindow_SetPaused(w, true); }, KytSharerWindowState_Suspended,
         true, "Sharing Suspended", u"Resume Sharing", 2},
        {"inactive", [](KytSharerWindow* w) { KytSharerWindow_HideInactive(w); KytSharerWindow_Show(w); },
         KytSharerWindowState_Inactive, false, "Sharing Inactive", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.apply(s.w);
        Pump();
        const KytSharerWindowView v = s.view();
        EXPECT_EQ(KytSharerWindow_GetState(s.w), c.state);
        EXPECT_EQ(v.pauseButton->IsEnabled() != 0, c.enabled);
        EXPECT_EQ(v.disconnectButton->IsEnabled() != 0, c.enabled);
        EXPECT_STREQ(v.statusLabel->GetText(), c.label);
        if (c.pauseTip) {
            EXPECT_EQ(test::ToolTipOf(v.pauseButton->GetHandle()), c.pauseTip);
        }
        EXPECT_EQ(test::ToolTipOf(v.disconnectButton->GetHandle()), u"Disconnect Client");
        EXPECT_FALSE(v.progress->IsSpinning());
        const QColor light(CentreOf(s.hwnd(), v.statusLight));
        switch (c.light) {
        case 1:
            EXPECT_GT(light.green(), light.red() + 40) << light.name().toStdString();
            break;
        case 2:
            EXPECT_GT(light.red(), light.green() + 40) << light.name().toStdString();
            break;
        default:
            EXPECT_LT(std::abs(light.red() - light.green()), 30) << light.name().toStdString();
            break;
        }
    }
}

TEST(SharerWindow, AClickPostsTheCommandForTheShownSessionAndWaitsForTheAnswer)
{
    Texts texts;
    Sharer s;
    ASSERT_NE(s.w, nullptr);
    Owner owner;
    ASSERT_EQ(KytSharerWindow_SetOwner(s.w, owner.window.GetHandle()), nullptr);
    KytSharerWindow_SetSession(s.w, 7);
    KytSharerWindow_ShowActive(s.w);
    Pump();
    const KytSharerWindowView v = s.view();

    const struct {
        const char* name;
        bool paused;
        KytUiImageButton* button;
        uint32_t command;
    } cases[] = {
        {"suspend", false, v.pauseButton, KYT_SHARER_CMD_SUSPEND},
        {"resume", true, v.pauseButton, KYT_SHARER_CMD_RESUME},
        {"disconnect", false, v.disconnectButton, KYT_SHARER_CMD_DISCONNECT},
    };
    uint64_t session = 7;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KytSharerWindow_SetSession(s.w, ++session);
        KytSharerWindow_SetPaused(s.w, c.paused);
        owner.commands.clear();
        kyt_test::Click(c.button->GetHandle());
        // At once: both buttons off, the indicator spinning, the session of the click kept.
        EXPECT_FALSE(v.pauseButton->IsEnabled());
        EXPECT_FALSE(v.disconnectButton->IsEnabled());
        EXPECT_TRUE(v.progress->IsSpinning());
        EXPECT_EQ(KytSharerWindow_GetCommandSession(s.w), session);
        // A second click while waiting posts nothing more.
        kyt_test::Click(c.button->GetHandle());
        Pump();
        ASSERT_EQ(owner.commands.size(), 1u);
        EXPECT_EQ(LOWORD(owner.commands[0].wParam), c.command);
        EXPECT_EQ(reinterpret_cast<HWND>(owner.commands[0].lParam), s.hwnd());
        // The owner's answer, a state change, gives the buttons back.
        KytSharerWindow_SetPaused(s.w, !c.paused);
        EXPECT_TRUE(v.pauseButton->IsEnabled());
        EXPECT_FALSE(v.progress->IsSpinning());
    }
    // A session shown later does not change what the last click was for.
    KytSharerWindow_SetSession(s.w, 99);
    EXPECT_EQ(KytSharerWindow_GetCommandSession(s.w), session);
    KytSharerWindow_SetOwner(s.w, nullptr);
}

TEST(SharerWindow, ClosingOnlyHidesAndTheWindowComesBackInsideTheWorkArea)
{
    Texts texts;
    Sharer s;
    ASSERT_NE(s.w, nullptr);
    KytSharerWindow_ShowActive(s.w);
    Pump();
    SendMessageW(s.hwnd(), WM_CLOSE, 0, 0);
    Pump();
    ASSERT_TRUE(kyt::win::IsWindow(s.hwnd())) << "closing must not destroy it";
    EXPECT_FALSE(KytSharerWindow_IsVisible(s.w));
    EXPECT_EQ(KytSharerWindow_GetState(s.w), KytSharerWindowState_Active) << "hiding keeps the state";
    // Moved partly off the screen meanwhile (a monitor went): shown again, it is back inside the work area.
    const RECT before = WindowRect(s.hwnd());
    SetWindowPos(s.hwnd(), nullptr, -100, 1050, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    KytSharerWindow_Show(s.w);
    Pump();
    EXPECT_TRUE(KytSharerWindow_IsVisible(s.w));
    const RECT after = WindowRect(s.hwnd());
    EXPECT_EQ(after.right - after.left, before.right - before.left);
    MONITORINFO mi;
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(s.hwnd(), MONITOR_DEFAULTTONEAREST), &mi));
    EXPECT_LE(after.right, mi.rcWork.right);
    EXPECT_LE(after.bottom, mi.rcWork.bottom);
    EXPECT_GE(after.left, mi.rcWork.left);
    // A display change does the same.
    SetWindowPos(s.hwnd(), nullptr, -4000, 200, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    SendMessageW(s.hwnd(), WM_DISPLAYCHANGE, 32, 0);
    const RECT moved = WindowRect(s.hwnd());
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(s.hwnd(), MONITOR_DEFAULTTONEAREST), &mi));
    EXPECT_GE(moved.left, mi.rcWork.left);
    EXPECT_LE(moved.right, mi.rcWork.right);
}

TEST(SharerWindow, TheLastReferenceDestroysTheWindow)
{
    Texts texts;
    KytSharerWindow* w = KytSharerWindow_Get();
    ASSERT_NE(w, nullptr);
    const HWND hwnd = KytSharerWindow_GetHandle(w);
    KytSharerWindow_Release();
    EXPECT_FALSE(kyt::win::IsWindow(hwnd));
    // More releases than references are harmless; the next Get makes a new window.
    KytSharerWindow_Release();
    KytSharerWindow* next = KytSharerWindow_Get();
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(kyt::win::IsWindow(KytSharerWindow_GetHandle(next)));
    KytSharerWindow_Release();
    test::Flush();
}

} // namespace
