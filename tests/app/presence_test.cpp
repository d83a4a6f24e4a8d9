// The sharer's presence in process: the main window with its own server on 127.0.0.1, real viewers that log in with
// the generated password, and the notification area of the seam's test host. The icon is shown with its tip and
// tooltip; its menu holds only the main-window items and Exit while nothing is shared, and the Sharing sub-menu while
// a session is; the menu suspends and resumes sharing (the viewer is told), hides and shows the sharer window and
// disconnects the viewer (which ends with "disconnected by the remote user"); balloons come at the session's start
// and end; the sharer window follows. A command made for one session never reaches the session that replaced it.
// Without a notification area the icon says so and the main window is not hidden into it.
#include <gtest/gtest.h>

#include "app/main_window.h"
#include "app/main_window_commands.h"
#include "app/main_window_internal.h"
#include "app/notify_icon.h"
#include "app/sharer_window.h"
#include "auth/auth.h"
#include "core/settings.h"
#include "core/status.h"
#include "app_fixture.h"
#include "dialog_driver.h"
#include "fake_system.h"
#include "support/log_capture.h"
#include "platform/ui/menu.h"
#include "platform/ui/notify_icon.h"
#include "platform/ui/window.h"
#include "services/system_host_server.h"
#include "session/server.h"
#include "session/shared.h"
#include "session/sharee.h"
#include "session/sharer.h"
#include "session/sharing.h"
#include "session_fixture.h"
#include "support/wait_until.h"
#include "ui/image_button.h"
#include "ui/textbox.h"
#include "ui/window.h"
#include "utils/i18n.h"
#include "utils/log.h"
#include "utils/platform.h"

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kyt::win;
using namespace std::chrono_literals;

using Window = kyt_test::MainWindowGuard;
using kyt_test::Pump;

// The sharer's settings on loopback with a fake desktop of two screens behind the in-process system host, a fixed
// password, and the notification area of the tests (or none).
struct Sharing : kyt_test::EnglishTexts, kyt_test::SharerPlatform {
    explicit Sharing(test::TrayHost host = test::TrayHost::Present)
    {
        test::SetTrayHost(host);
        KytSettings_SetGeneratedPasswordAutoReset(s, false);
        fake.surfaces = {kyt_test::Surface(0, 0, 1024, 768, 0x01 | 0x10), kyt_test::Surface(1, 1024, 800, 600, 0)};
    }
    ~Sharing()
    {
        test::SetTrayHost(test::TrayHost::System);
        test::Flush();
    }
};

// Pumps the UI thread until done() holds; its last answer.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s)
{
    return kyt_test::WaitUntil(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            return done();
        },
        limit, 1ms);
}

// A viewer that logs in with the password on a thread of its own and then runs its session.
class Viewer {
public:
    Viewer(int port, std::string password) : password_(std::move(password))
    {
        sharee_ = KytSharee_New(kyt_test::ViewerSettings());
        kyt_test::LogInWith(sharee_, &password_);
        thread_ = std::thread([this, port] {
            result_ = kyt_test::JoinLoopback(sharee_, port);
            done_ = true;
        });
    }
    ~Viewer()
    {
        if (thread_.joinable())
            thread_.join();
        KytSharee_Free(sharee_);
    }
    // Pumps the UI thread until the session runs; false when it did not come.
    bool WaitActive()
    {
        PumpUntil([this] { return done_.load(); });
        if (thread_.joinable())
            thread_.join();
        return result_ == 1;
    }
    bool Paused() { return KytSharing_IsPaused(KytShared_GetSharing(KytSharee_GetShared(sharee_))); }
    bool Ended() { return KytSharee_GetState(sharee_) == KYT_SHARED_STATE_FINAL; }
    KytStatus Status() { return KytSharee_GetStatus(sharee_); }
    bool Done() const { return done_; }

private:
    std::string password_;
    KytSharee* sharee_ = nullptr;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::atomic<int> result_{0};
};

int PortOf(KytMainWindow* w)
{
    return w->server ? KytServer_GetListenerPort(w->server, 0) : 0;
}

std::string PasswordOf(KytSettings* s)
{
    const char* p = KytSettings_GetPersonalPassword(s);
    return p ? p : "";
}

std::string ToUtf8(const std::u16string& text)
{
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())).toStdString();
}

// A menu as text: one entry a line, "-" for separators, "[x]" for checked and "(off)" for disabled items, the
// items of a sub-menu indented under it.
void Describe(HMENU menu, const std::string& indent, std::vector<std::string>& out)
{
    const int count = GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
        WCHAR text[128] = {};
        MENUITEMINFOW info{};
        info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_SUBMENU | MIIM_STRING | MIIM_ID;
        info.dwTypeData = text;
        info.cch = 128;
        if (!GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info))
            continue;
        if (info.fType & MFT_SEPARATOR) {
            out.push_back(indent + "-");
            continue;
        }
        std::string line = indent + ToUtf8(reinterpret_cast<const char16_t*>(text));
        if (info.fState & MFS_CHECKED)
            line += " [x]";
        if (info.fState & MFS_DISABLED)
            line += " (off)";
        out.push_back(line);
        if (info.hSubMenu)
            Describe(info.hSubMenu, indent + "  ", out);
    }
}

// The icon's menu opened by a right click on the icon, as the notification area tells the main window; `during`
// runs with the open menu (it may wait, pumping), then the item `choose` is chosen (0: the menu is closed).
struct MenuScript {
    std::vector<std::string> seen;
    std::function<void()> during;
    UINT choose = 0;
    bool shown = false;
};

void OnMenu(void* user, HMENU menu)
{
    auto* script = static_cast<MenuScript*>(user);
    script->shown = true;
    script->seen.clear();
    Describe(menu, "", script->seen);
    kyt_test::Soon([script] {
        if (script->during)
            script->during();
        if (!script->choose || !test::ChooseMenuItem(script->choose))
            test::CloseMenu();
    });
}

MenuScript OpenIconMenu(KytMainWindow* w, UINT choose, std::function<void()> during = {})
{
    MenuScript script;
    script.choose = choose;
    script.during = std::move(during);
    KytNotifyIcon_SetMenuHook(&OnMenu, &script);
    EXPECT_TRUE(test::SendTrayEvent(w->hwnd, KYT_NOTIFY_ICON_ID, test::TrayEvent::ContextMenu));
    PumpUntil([&] { return script.shown && !test::TrackedMenu(); });
    Pump(); // the chosen command
    KytNotifyIcon_SetMenuHook(nullptr, nullptr);
    EXPECT_TRUE(script.shown) << "the icon's right click opened no menu";
    return script;
}

std::vector<std::u16string> BalloonTitles(KytMainWindow* w)
{
    test::TrayIconState state;
    std::vector<std::u16string> titles;
    if (test::GetTrayIcon(w->hwnd, KYT_NOTIFY_ICON_ID, &state))
        for (const auto& b : state.balloons)
            titles.push_back(b.title);
    return titles;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(Presence, TheIconItsTooltipAndItsMenuWithoutASession)
{
    Sharing sharing;
    Window w(sharing.s);
    ASSERT_NE(w.get(), nullptr);
    ASSERT_TRUE(KytNotifyIcon_IsShown(w->notifyIcon));
    test::TrayIconState state;
    ASSERT_TRUE(test::GetTrayIcon(w->hwnd, KYT_NOTIFY_ICON_ID, &state));
    EXPECT_EQ(state.tip, u"Drex Kyt");
    EXPECT_EQ(state.callbackMessage, KYT_NOTIFY_ICON_MESSAGE);
    EXPECT_EQ(state.version, NOTIFYICON_VERSION_4);
    EXPECT_NE(state.icon, nullptr);
    // The host name, then the broker's status line (no broker connects in this build).
    const std::string tip = ToUtf8(state.toolTip);
    EXPECT_EQ(tip.rfind("Host: ", 0), 0u) << tip;
    EXPECT_NE(tip.find("\r\nDrex Vaz connectivity is disabled"), std::string::npos) << tip;
    EXPECT_EQ(KytMainWindow_FormatTrayToolTip("box", 3, "123 456 789", "Ready"), "Host: box\r\nDrex ID: 123 456 789");
    EXPECT_EQ(KytMainWindow_FormatTrayToolTip("", 5, "", "Disconnected"), "Disconnected");

    // Nothing shared: the main-window item and Exit, without a separator before them.
    ASSERT_TRUE(IsWindowVisible(w->hwnd));
    MenuScript menu = OpenIconMenu(w.get(), KYT_MAIN_CMD_HIDE);
    EXPECT_EQ(menu.seen, (std::vector<std::string>{"Hide Main Window", "Exit Drex Kyt"}));
    EXPECT_FALSE(IsWindowVisible(w->hwnd));
    menu = OpenIconMenu(w.get(), KYT_MAIN_CMD_SHOW);
    EXPECT_EQ(menu.seen, (std::vector<std::string>{"Show Main Window", "Exit Drex Kyt"}));
    EXPECT_TRUE(IsWindowVisible(w->hwnd));

    // A double click on the icon brings back the window minimised into the notification area.
    KytSettings_SetMinimizeToNotificationArea(sharing.s, true);
    ShowWindow(w->hwnd, SW_MINIMIZE);
    Pump();
    EXPECT_FALSE(IsWindowVisible(w->hwnd));
    ASSERT_TRUE(test::SendTrayEvent(w->hwnd, KYT_NOTIFY_ICON_ID, test::TrayEvent::DoubleClick));
    Pump();
    EXPECT_TRUE(IsWindowVisible(w->hwnd));
    EXPECT_FALSE(IsIconic(w->hwnd));

    // The configuration balloon's message sticks: a later right click comes as 38270 and still opens the menu.
    SendMessageW(w->hwnd, KYT_MAIN_WM_CONFIG_CHANGED, 0, 0);
    ASSERT_TRUE(test::GetTrayIcon(w->hwnd, KYT_NOTIFY_ICON_ID, &state));
    EXPECT_EQ(state.callbackMessage, static_cast<UINT>(KYT_MAIN_WM_ICON_CONFIG_BALLOON));
    ASSERT_FALSE(state.balloons.empty());
    EXPECT_EQ(state.balloons.back().title, u"Configuration updated");
    EXPECT_EQ(state.balloons.back().text, u"Click to relaunch Drex Kyt and apply the new configuration.");
    EXPECT_EQ(state.balloons.back().flags, NIIF_INFO);
    menu = OpenIconMenu(w.get(), 0);
    EXPECT_EQ(menu.seen.size(), 2u);
}

TEST(Presence, WithoutANotificationAreaTheMainWindowStaysReachable)
{
    Sharing sharing(test::TrayHost::Absent);
    kyt_test::LogCapture log;
    KytSettings_SetMinimizeToNotificationArea(sharing.s, true);
    Window w(sharing.s);
    ASSERT_NE(w.get(), nullptr);
    EXPECT_FALSE(KytNotifyIcon_IsShown(w->notifyIcon));
    EXPECT_EQ(log.Count(KYT_LOG_INFO, "no notification area"), 1);
    // Minimised, it stays a window of the desktop instead of going into a notification area that is not there.
    ShowWindow(w->hwnd, SW_MINIMIZE);
    Pump();
    EXPECT_TRUE(IsWindowVisible(w->hwnd));
    EXPECT_TRUE(IsIconic(w->hwnd));
    // Balloons are logged.
    SendMessageW(w->hwnd, KYT_MAIN_WM_CONFIG_CHANGED, 0, 0);
    EXPECT_EQ(log.Count(KYT_LOG_INFO, "Configuration updated"), 1);
}

TEST(Presence, TheMenuAndTheSharerWindowFollowASharedSession)
{
    Sharing sharing;
    Window w(sharing.s);
    ASSERT_NE(w.get(), nullptr);
    ASSERT_GT(PortOf(w.get()), 0);
    KytSharerWindow* sw = w->sharerWindow;
    ASSERT_NE(sw, nullptr);
    EXPECT_FALSE(KytSharerWindow_IsVisible(sw));

    Viewer viewer(PortOf(w.get()), PasswordOf(sharing.s));
    ASSERT_TRUE(viewer.WaitActive()) << "the viewer did not log in";
    // The sharer window comes, active; the balloon says that sharing started.
    ASSERT_TRUE(PumpUntil([&] { return KytSharerWindow_IsVisible(sw); })) << "no sharer window";
    EXPECT_EQ(KytSharerWindow_GetState(sw), KytSharerWindowState_Active);
    EXPECT_EQ(w->title, "Drex Kyt [Sharing Active]");
    EXPECT_EQ(BalloonTitles(w.get()), std::vector<std::u16string>{u"Sharing started"});
    test::TrayIconState state;
    ASSERT_TRUE(test::GetTrayIcon(w->hwnd, KYT_NOTIFY_ICON_ID, &state));
    EXPECT_EQ(state.balloons.back().text, u"A remote user has connected and can now access shared resources.");

    // The Sharing sub-menu: both displays (the captured one checked), the access kinds, suspend and disconnect.
    MenuScript menu = OpenIconMenu(w.get(), KYT_MAIN_CMD_SUSPEND);
    ASSERT_FALSE(menu.seen.empty());
    EXPECT_EQ(menu.seen.front(), "Sharing");
    EXPECT_TRUE(Contains(menu.seen, "    [1] 1024x768 +0+0 [x]")) << testing::PrintToString(menu.seen);
    EXPECT_TRUE(Contains(menu.seen, "    [2] 800x600 +1024+0")) << testing::PrintToString(menu.seen);
    EXPECT_TRUE(Contains(menu.seen, "  Hide Sharing Status"));
    EXPECT_TRUE(Contains(menu.seen, "  Suspend Sharing"));
    EXPECT_TRUE(Contains(menu.seen, "  Disconnect Client"));
    EXPECT_EQ(menu.seen.back(), "Exit Drex Kyt");
    EXPECT_EQ(menu.seen[menu.seen.size() - 3], "-");
    // Suspended: the viewer is told, the sharer window and the title show it.
    EXPECT_TRUE(PumpUntil([&] { return viewer.Paused(); })) << "the viewer was not told of the suspension";
    EXPECT_TRUE(PumpUntil([&] { return KytSharerWindow_GetState(sw) == KytSharerWindowState_Suspended; }));
    EXPECT_EQ(w->title, "Drex Kyt [Sharing Paused]");

    menu = OpenIconMenu(w.get(), KYT_MAIN_CMD_RESUME);
    EXPECT_TRUE(Contains(menu.seen, "  Resume Sharing")) << testing::PrintToString(menu.seen);
    EXPECT_TRUE(PumpUntil([&] { return !viewer.Paused(); })) << "the viewer was not told of the resumption";
    EXPECT_TRUE(PumpUntil([&] { return KytSharerWindow_GetState(sw) == KytSharerWindowState_Active; }));

    // Hiding the sharer window keeps its state; the menu then offers to show it again.
    OpenIconMenu(w.get(), KYT_MAIN_CMD_HIDE_SHARER);
    EXPECT_FALSE(KytSharerWindow_IsVisible(sw));
    EXPECT_EQ(KytSharerWindow_GetState(sw), KytSharerWindowState_Active);
    menu = OpenIconMenu(w.get(), KYT_MAIN_CMD_SHOW_SHARER);
    EXPECT_TRUE(Contains(menu.seen, "  Show Sharing Status"));
    EXPECT_TRUE(KytSharerWindow_IsVisible(sw));

    // The sharer window's own suspend button does the same as the menu.
    kyt_test::Click(KytSharerWindow_GetView(sw).pauseButton->GetHandle());
    EXPECT_TRUE(PumpUntil([&] { return viewer.Paused(); }));
    EXPECT_TRUE(PumpUntil([&] { return KytSharerWindow_GetState(sw) == KytSharerWindowState_Suspended; }));
    EXPECT_TRUE(KytSharerWindow_GetView(sw).pauseButton->IsEnabled()) << "the answer gives the buttons back";

    // Disconnect: the viewer's session ends with "disconnected by the remote user"; the window goes, the balloon
    // says that sharing stopped, and the menu is back to the main-window items.
    OpenIconMenu(w.get(), KYT_MAIN_CMD_DISCONNECT);
    EXPECT_TRUE(PumpUntil([&] { return viewer.Ended(); })) << "the viewer's session did not end";
    EXPECT_EQ(viewer.Status(), KSTATUS_DISCONNECT_BY_REMOTE_USER);
    EXPECT_TRUE(PumpUntil([&] { return !KytSharerWindow_IsVisible(sw); }));
    EXPECT_EQ(KytSharerWindow_GetState(sw), KytSharerWindowState_Inactive);
    EXPECT_EQ(BalloonTitles(w.get()), (std::vector<std::u16string>{u"Sharing started", u"Sharing Stopped"}));
    EXPECT_EQ(w->title, "Drex Kyt");
    menu = OpenIconMenu(w.get(), 0);
    EXPECT_EQ(menu.seen.size(), 2u) << testing::PrintToString(menu.seen);
}

// A viewer that fails to log in while a session is shared does not end that session's presence.
TEST(Presence, AFailedLoginBesideASharedSessionChangesNothing)
{
    Sharing sharing;
    Window w(sharing.s);
    ASSERT_NE(w.get(), nullptr);
    Viewer viewer(PortOf(w.get()), PasswordOf(sharing.s));
    ASSERT_TRUE(viewer.WaitActive());
    ASSERT_TRUE(PumpUntil([&] { return KytSharerWindow_IsVisible(w->sharerWindow); }));
    {
        Viewer wrong(PortOf(w.get()), "not the password");
        EXPECT_FALSE(wrong.WaitActive());
    }
    // Its sharer has ended and gone to the server (after its end was, or was not, told to the window): the window
    // still shows the shared session.
    ASSERT_TRUE(PumpUntil([&] {
        std::lock_guard guard(w->sharerLock);
        return w->authOwners.size() == 1;
    })) << "the sharer of the failed login did not end";
    Pump();
    EXPECT_TRUE(KytSharerWindow_IsVisible(w->sharerWindow));
    EXPECT_EQ(KytSharerWindow_GetState(w->sharerWindow), KytSharerWindowState_Active);
    EXPECT_EQ(BalloonTitles(w.get()), std::vector<std::u16string>{u"Sharing started"});
    EXPECT_EQ(w->title, "Drex Kyt [Sharing Active]");
}

// The session a command was made for is gone and another one is shared when the command arrives: the command is
// dropped, whether it came from the icon's menu or from the sharer window.
TEST(Presence, ACommandNeverReachesTheSessionThatReplacedItsOwn)
{
    const struct {
        const char* name;
        bool fromMenu;
        UINT command;
    } cases[] = {
        {"menu disconnect", true, KYT_MAIN_CMD_DISCONNECT},
        {"menu suspend", true, KYT_MAIN_CMD_SUSPEND},
        {"window disconnect", false, KYT_MAIN_CMD_DISCONNECT},
        {"window suspend", false, KYT_MAIN_CMD_SUSPEND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sharing sharing;
        kyt_test::LogCapture log;
        Window w(sharing.s);
        ASSERT_NE(w.get(), nullptr);
        auto first = std::make_unique<Viewer>(PortOf(w.get()), PasswordOf(sharing.s));
        ASSERT_TRUE(first->WaitActive());
        ASSERT_TRUE(PumpUntil([&] { return KytSharerWindow_IsVisible(w->sharerWindow); }));
        const uint64_t firstSession = KytMainWindow_GetCurrentSession(w.get());
        ASSERT_NE(firstSession, 0u);

        std::unique_ptr<Viewer> second;
        auto replace = [&] {
            second = std::make_unique<Viewer>(PortOf(w.get()), PasswordOf(sharing.s));
            ASSERT_TRUE(second->WaitActive()) << "the second viewer did not log in";
            ASSERT_TRUE(PumpUntil([&] { return first->Ended(); })) << "the first session was not replaced";
            EXPECT_EQ(first->Status(), KSTATUS_DISCONNECT_BY_OTHER_CONNECTION);
        };
        if (c.fromMenu) {
            // The menu was opened for the first session; the second replaces it while the menu is open.
            OpenIconMenu(w.get(), c.command, replace);
        } else {
            // The click was made while the window showed the first session; its command arrives after the
            // replacement (posted then, as a queue that was busy would deliver it).
            const HWND owner = KytSharerWindow_SetOwner(w->sharerWindow, nullptr);
            KytUiImageButton* button = c.command == KYT_MAIN_CMD_DISCONNECT
                                           ? KytSharerWindow_GetView(w->sharerWindow).disconnectButton
                                           : KytSharerWindow_GetView(w->sharerWindow).pauseButton;
            kyt_test::Click(button->GetHandle());
            EXPECT_EQ(KytSharerWindow_GetCommandSession(w->sharerWindow), firstSession);
            KytSharerWindow_SetOwner(w->sharerWindow, owner);
            replace();
            ASSERT_TRUE(PumpUntil([&] { return KytSharerWindow_IsVisible(w->sharerWindow); }));
            PostMessageW(w->hwnd, WM_COMMAND, c.command, reinterpret_cast<LPARAM>(KytSharerWindow_GetHandle(w->sharerWindow)));
            Pump();
        }
        ASSERT_TRUE(second);
        const uint64_t secondSession = KytMainWindow_GetCurrentSession(w.get());
        EXPECT_NE(secondSession, 0u);
        EXPECT_NE(secondSession, firstSession);
        EXPECT_FALSE(second->Ended()) << "the command reached the second session";
        EXPECT_FALSE(KytMainWindow_IsSharingPaused(w.get())) << "the command reached the second session";
        EXPECT_EQ(log.Count(KYT_LOG_INFO, "for a session that is no longer shared"), 1);
        // The sharer window waits for no answer: it shows the second session, its buttons on.
        EXPECT_TRUE(PumpUntil([&] { return KytSharerWindow_GetView(w->sharerWindow).pauseButton->IsEnabled(); }));
        EXPECT_EQ(KytSharerWindow_GetState(w->sharerWindow), KytSharerWindowState_Active);
        // A command for the second session still works.
        OpenIconMenu(w.get(), KYT_MAIN_CMD_DISCONNECT);
        EXPECT_TRUE(PumpUntil([&] { return second->Ended(); }));
        EXPECT_EQ(second->Status(), KSTATUS_DISCONNECT_BY_REMOTE_USER);
    }
}

} // namespace
