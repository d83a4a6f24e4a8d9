// The main window: its layout at 96 and 144 DPI, the status lines and the id's grouping, the messages that other
// threads post to it, its menu bar, its session list and user-activity event, its life from creation to the end of
// its loop.
#include <gtest/gtest.h>
#include "platform/ui/test_hooks.h"
#include "support/temp_dir.h"
#include <sys/stat.h>
#include <filesystem>

#include "app/about_window.h"
#include "app/options_window.h"
#include "app/main_window.h"
#include "app/main_window_commands.h"
#include "app/main_window_internal.h"
#include "app/startup.h"
#include "app_fixture.h"
#include "core/settings.h"
#include "core/vaz/vaz.h"
#include "fake_system.h"
#include "private_bus.h"
#include "platform/ui/menu.h"
#include "platform/ui/notify_icon.h"
#include "platform/ui/shell.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/window.h"
#include "services/system_host_server.h"
#include "session/server.h"
#include "support/wait_until.h"
#include "ui/button.h"
#include "ui/dump.h"
#include "ui/menus.h"
#include "ui/message_window.h"
#include "ui/textbox.h"
#include "ui/window.h"
#include "utils/app.h"
#include "utils/i18n.h"
#include "utils/platform.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace kyt::win;

// The window's own server listens on loopback only, on a port of its own, with the in-process system host of the
// platform table (no desktop platform behind it).
using Settings = kyt_test::SharerPlatform;
using Window = kyt_test::MainWindowGuard;
using Texts = kyt_test::EnglishTexts;
using kyt_test::Pump;

std::string Read(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(MainWindow, LayoutGoldens)
{
    Texts texts;
    for (int dpi : {96, 144}) {
        SCOPED_TRACE(dpi);
        // Created on the screen of that DPI (the second screen has 144).
        SetCursorPos(dpi == 144 ? 2500 : 500, 500);
        Settings settings;
        KytMainWindow* w = KytMainWindow_New(settings.s);
        ASSERT_NE(w, nullptr);
        const std::string dump = "dpi " + std::to_string(w->window->GetDpi()) + "\n" + KytUiElement_DumpTree(w->window);
        KytMainWindow_Free(w);
        SetCursorPos(100, 100);
        const std::string path =
            std::string(KYT_SOURCE_DIR) + "/tests/app/golden/main_window_" + std::to_string(dpi) + ".txt";
        if (std::getenv("KYT_UPDATE_GOLDEN")) {
            std::ofstream(path) << dump;
            continue;
        }
        EXPECT_EQ(dump, Read(path));
    }
}

// Whether the Invitation menu's item is enabled: the item is found by its command, as in the menu's popup.
bool InvitationItemEnabled(KytMainWindow* w, uint32_t id)
{
    for (UINT i = 0; i < static_cast<UINT>(GetMenuItemCount(w->menuBar)); ++i) {
        MENUITEMINFOW sub{};
        sub.fMask = MIIM_SUBMENU;
        if (!GetMenuItemInfoW(w->menuBar, i, TRUE, &sub))
            continue;
        MENUITEMINFOW info{};
        info.fMask = MIIM_STATE;
        if (sub.hSubMenu && GetMenuItemInfoW(sub.hSubMenu, id, FALSE, &info))
            return (info.fState & MFS_DISABLED) == 0;
    }
    return false;
}

TEST(MainWindow, OneRoleHalvesTheHeaderAndHidesTheOtherColumn)
{
    Texts texts;
    const struct {
        const char* mode;
        bool server;
    } cases[] = {{"client", false}, {"server", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Settings settings;
        KytSettings_SetControlMode(settings.s, std::string(c.mode) == "client" ? 1 : 2);
        Window w(settings.s);
        ASSERT_NE(w.get(), nullptr);
        EXPECT_EQ(w->elements.header->GetActualHeight(), 36);
        KytUiElement* hidden = c.server ? w->elements.viewerColumn : w->elements.sharingColumn;
        EXPECT_EQ(hidden->IsVisible(), 0);
        EXPECT_EQ(hidden->GetWidth(), 0);
        EXPECT_EQ(w->server != nullptr, c.server) << "a server only with the sharing role";
        // Creating an invitation needs the sharing role, opening one the viewer's.
        EXPECT_EQ(InvitationItemEnabled(w.get(), KYT_MAIN_CMD_INVITATION_CREATE), c.server);
        EXPECT_EQ(InvitationItemEnabled(w.get(), KYT_MAIN_CMD_INVITATION_OPEN), !c.server);
    }
}

TEST(MainWindow, StatusLinesAndLightsByBrokerState)
{
    Texts texts;
    const struct {
        uint32_t state;
        const char* line;
        KytMainWindowLight light;
    } cases[] = {
        {0, "Drex Vaz connectivity is disabled", KytMainWindowLight_Grey},
        {1, "Drex Vaz connectivity is disabled", KytMainWindowLight_Grey},
        {2, "Connecting to Drex Vaz...", KytMainWindowLight_Yellow},
        {3, "Ready", KytMainWindowLight_Green},
        {4, "Disconnected from Drex Vaz", KytMainWindowLight_Red},
        {5, "Disconnected from Drex Vaz", KytMainWindowLight_Red},
        {6, "Connecting to Drex Vaz...", KytMainWindowLight_Yellow},
        {7, "Drex Vaz connection failure", KytMainWindowLight_Red},
        {8, "Drex Vaz connectivity is disabled", KytMainWindowLight_Grey},
        {9, "Drex Vaz connection failure", KytMainWindowLight_Red},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        EXPECT_EQ(KytMainWindow_FormatStatusText(c.state, "relay 1", false), c.line);
        EXPECT_EQ(KytMainWindow_GetStatusLight(c.state), c.light);
    }
    // The connection information follows only when debugging is asked for, and only when ready.
    EXPECT_EQ(KytMainWindow_FormatStatusText(3, "relay 1", true), "Ready - relay 1");
    EXPECT_EQ(KytMainWindow_FormatStatusText(3, "", true), "Ready");
    EXPECT_EQ(KytMainWindow_FormatStatusText(2, "relay 1", true), "Connecting to Drex Vaz...");
    EXPECT_EQ(KytMainWindow_FormatId("123456789"), "123 456 789");
    EXPECT_EQ(KytMainWindow_FormatId("1234"), "1 234");
    EXPECT_EQ(KytMainWindow_FormatId("host:4490"), "host:4490");
}

// Each broker state record shows on the window: the light, the id box (the broker's id grouped while connected, the
// own address again once the connection is gone, unchanged otherwise) and the status line.
TEST(MainWindow, BrokerStateMessagesSetLightIdBoxAndStatusLine)
{
    Texts texts;
    Settings settings;
    Window w(settings.s);
    ASSERT_NE(w.get(), nullptr);
    EXPECT_STREQ(w->elements.statusLabel->GetText(), "Drex Vaz connectivity is disabled");
    const std::string address = w->elements.idBox->GetText();
    ASSERT_FALSE(address.empty());
    const struct {
        uint32_t state;
        const char* localId;
        std::string idBox;
        const char* line;
        KytMainWindowLight light;
    } steps[] = {
        {2, "", address, "Connecting to Drex Vaz...", KytMainWindowLight_Yellow},
        {3, "123456789", "123 456 789", "Ready", KytMainWindowLight_Green},
        {7, "", "123 456 789", "Drex Vaz connection failure", KytMainWindowLight_Red},
        {5, "", address, "Disconnected from Drex Vaz", KytMainWindowLight_Red},
        {6, "", address, "Connecting to Drex Vaz...", KytMainWindowLight_Yellow},
        {3, "987654", "987 654", "Ready", KytMainWindowLight_Green},
        {4, "", address, "Disconnected from Drex Vaz", KytMainWindowLight_Red},
        {1, "", address, "Drex Vaz connectivity is disabled", KytMainWindowLight_Grey},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.state);
        ASSERT_TRUE(KytMainWindow_PostBrokerState(w.get(), KytVazClientInfo_New(step.state, step.localId, "vaz", "i")));
        Pump();
        EXPECT_EQ(w->elements.idBox->GetText(), step.idBox);
        EXPECT_STREQ(w->elements.statusLabel->GetText(), step.line);
        EXPECT_EQ(w->statusLight, step.light);
        EXPECT_EQ(w->brokerState, step.state);
    }
    // A record the window did not post is not taken (nor freed) by it.
    KytVazClientInfo* foreign = KytVazClientInfo_New(3, "555", "vaz", "");
    ASSERT_TRUE(PostMessageW(w->hwnd, KYT_MAIN_WM_VAZ_STATE, 0, reinterpret_cast<LPARAM>(foreign)));
    Pump();
    EXPECT_EQ(w->brokerState, 1u);
    KytVazClientInfo_Free(foreign);
}

// The broker client goes with the window: switched off or without a URL it stays idle and the status line says so;
// switched on with a URL it dials at once (here a closed loopback port: the attempt fails and the window shows the
// lost connection). The window's server is the one the client brokers, with its certificate as the last fallback.
// When the window goes, its reference is the last: the default client is gone.
TEST(MainWindow, TakesTheDefaultBrokerClientAndReleasesIt)
{
    Texts texts;
    const struct {
        bool enabled;
        const char* url;
        bool dials;
    } cases[] = {
        {false, "wss://127.0.0.1:1", false},
        {true, "", false},
        {true, "wss://127.0.0.1:1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.enabled ? "on " : "off ") + c.url);
        Settings settings;
        KytSettings_SetVazEnabled(settings.s, c.enabled);
        KytSettings_SetVazUrl(settings.s, c.url);
        {
            Window w(settings.s);
            ASSERT_NE(w.get(), nullptr);
            ASSERT_NE(w->vaz, nullptr);
            EXPECT_EQ(KytVaz_GetRef(nullptr), 1);
            EXPECT_STREQ(KytVaz_GetUrl(w->vaz), c.url);
            EXPECT_EQ(KytVaz_GetEnabled(w->vaz), c.enabled);
            ASSERT_NE(w->server, nullptr);
            EXPECT_EQ(KytVaz_GetServerCert(w->vaz), KytServer_GetCert(w->server));
            EXPECT_EQ(KytVaz_GetServerType(w->vaz), std::string("standalone"));
            if (c.dials) {
                EXPECT_TRUE(kyt_test::WaitUntil(
                    [&] {
                        Pump();
                        return w->brokerState == KYT_VAZ_STATE_DISCONNECTED;
                    },
                    std::chrono::seconds(30)));
                EXPECT_STREQ(w->elements.statusLabel->GetText(), "Disconnected from Drex Vaz");
                EXPECT_EQ(w->statusLight, KytMainWindowLight_Red);
            } else {
                // A started thread would have made its attempt (and given up at once) within this time.
                kyt_test::WaitUntil(
                    [] {
                        Pump();
                        return false;
                    },
                    std::chrono::milliseconds(500));
                EXPECT_EQ(KytVaz_GetState(w->vaz), static_cast<uint32_t>(KYT_VAZ_STATE_IDLE));
                EXPECT_EQ(w->brokerState, 1u);
                EXPECT_STREQ(w->elements.statusLabel->GetText(), "Drex Vaz connectivity is disabled");
            }
        }
        EXPECT_EQ(KytVaz_GetRef(nullptr), 0) << "the window held the last reference";
    }
}

TEST(MainWindow, ShowsTheGeneratedPasswordAndItsOwnAddress)
{
    Texts texts;
    Settings settings;
    Window w(settings.s);
    ASSERT_NE(w.get(), nullptr);
    const char* password = KytSettings_GetPersonalPassword(settings.s);
    ASSERT_NE(password, nullptr);
    EXPECT_GE(std::strlen(password), 6u);
    EXPECT_STREQ(w->elements.passwordBox->GetText(), password);
    ASSERT_NE(w->server, nullptr);
    const int port = KytServer_GetListenerPort(w->server, 0);
    ASSERT_GT(port, 0);
    const std::string id = w->elements.idBox->GetText();
    EXPECT_EQ(id.substr(id.rfind(':') + 1), std::to_string(port)) << id;
}

TEST(MainWindow, TitleAndMenuBar)
{
    Texts texts;
    Settings settings;
    Window w(settings.s);
    ASSERT_NE(w.get(), nullptr);
    EXPECT_EQ(w->title, "Drex Kyt");
    EXPECT_STREQ(w->window->GetTitle(), "Drex Kyt");
    ASSERT_NE(w->menuBar, nullptr);
    // File, Bookmarks (the viewer role), Invitation, Help.
    EXPECT_EQ(GetMenuItemCount(w->menuBar), 4);
    EXPECT_EQ(GetMenuItemCount(w->helpMenu), 7);
    // Commands whose windows this build lacks are disabled, Exit and Diagnostic Logging are not.
    const struct {
        uint32_t id;
        bool enabled;
    } items[] = {{KYT_MAIN_CMD_DEBUG_LOG, true},
                 {KYT_MAIN_CMD_HELP_ONLINE, true},
                 {KYT_MAIN_CMD_ABOUT, true},
                 {KYT_MAIN_CMD_DIAGNOSTICS, true}};
    // Both roles: both invitation commands.
    EXPECT_TRUE(InvitationItemEnabled(w.get(), KYT_MAIN_CMD_INVITATION_CREATE));
    EXPECT_TRUE(InvitationItemEnabled(w.get(), KYT_MAIN_CMD_INVITATION_OPEN));
    for (const auto& item : items) {
        MENUITEMINFOW info{};
        info.fMask = MIIM_STATE;
        ASSERT_TRUE(GetMenuItemInfoW(w->helpMenu, item.id, FALSE, &info));
        EXPECT_EQ((info.fState & MFS_DISABLED) == 0, item.enabled) << item.id;
    }
}

// Help > About opens the about window over the main window and it ends when closed.
TEST(MainWindow, HelpAboutOpensTheAboutWindow)
{
    Texts texts;
    Settings settings;
    Window w(settings.s);
    ASSERT_NE(w.get(), nullptr);
    struct Seen {
        std::string title;
        HWND owner = nullptr;
    } seen;
    KytAboutWindow_SetTestHook(
        [](void* user, const KytAboutView* view) {
            auto* s = static_cast<Seen*>(user);
            char title[256] = {};
            GetWindowTextX(view->window, title, sizeof(title));
            s->title = title;
            s->owner = GetParent(view->window);
            PostMessageW(view->window, WM_CLOSE, 0, 0);
        },
        &seen);
    SendMessageW(w->hwnd, WM_COMMAND, KYT_MAIN_CMD_ABOUT, 0);
    KytAboutWindow_SetTestHook(nullptr, nullptr);
    EXPECT_EQ(seen.title, "About Drex Kyt");
    EXPECT_EQ(seen.owner, w->hwnd);
}

// File > Options is enabled and opens the options window for both scopes; asked for again while it runs, the
// same window is brought forward and no second one opens.
TEST(MainWindow, FileOptionsOpensOneOptionsWindow)
{
    Texts texts;
    Settings settings;
    Window w(settings.s);
    ASSERT_NE(w.get(), nullptr);
    MENUITEMINFOW file{};
    file.fMask = MIIM_SUBMENU;
    ASSERT_TRUE(GetMenuItemInfoW(w->menuBar, 0, TRUE, &file));
    MENUITEMINFOW info{};
    info.fMask = MIIM_STATE;
    ASSERT_TRUE(GetMenuItemInfoW(file.hSubMenu, KYT_MAIN_CMD_OPTIONS, FALSE, &info));
    EXPECT_EQ(info.fState & MFS_DISABLED, 0u) << "the options command is enabled";
    struct Seen {
        int opened = 0;
        std::string pages;
        bool open = false;
        HWND main = nullptr;
    } seen;
    seen.main = w->hwnd;
    KytOptionsWindow_SetTestHook(
        [](void* user, KytOptionsWindow* options) {
            auto* s = static_cast<Seen*>(user);
            ++s->opened;
            s->pages = KytOptionsWindow_GetPageNames(options);
            const HWND hwnd = KytOptionsWindow_GetHandle(options);
            const HWND main = s->main;
            PostToUiThread([s, hwnd, main] {
                SendMessageW(main, WM_COMMAND, KYT_MAIN_CMD_OPTIONS, 0); // only focuses the open one
                s->open = IsWindow(hwnd) != FALSE;
                PostMessageW(hwnd, WM_CLOSE, 0, 0);
            });
        },
        &seen);
    SendMessageW(w->hwnd, WM_COMMAND, KYT_MAIN_CMD_OPTIONS, 0);
    KytOptionsWindow_SetTestHook(nullptr, nullptr);
    EXPECT_EQ(seen.opened, 1);
    EXPECT_TRUE(seen.open);
    EXPECT_EQ(seen.pages,
              "General|Security|Connectivity|Advanced|Performance|Recording|Access Control|Certificates|Credentials");
    EXPECT_FALSE(w->optionsOpen);
}

// The message window's answer in tests: the button of that id is pressed.
int g_answer = IDCANCEL;
std::vector<std::string> g_asked;

void Answer(void*, const KytMessageWindowView* view)
{
    g_asked.emplace_back(view->window->GetTitle());
    for (int i = 0; i < view->buttonCount; ++i)
        if (view->buttons[i]->GetControlId() == g_answer)
            PostMessageW(view->window->GetHandle(), WM_COMMAND, MAKEWPARAM(g_answer, BN_CLICKED),
                         reinterpret_cast<LPARAM>(view->buttons[i]->GetHandle()));
}

struct Answers {
    explicit Answers(int answer)
    {
        g_answer = answer;
        g_asked.clear();
        KytMessageWindow_SetTestHook(&Answer, nullptr);
    }
    ~Answers() { KytMessageWindow_SetTestHook(nullptr, nullptr); }
};

// A generated password is readable on the sharer while no session is shared, masked while one is (the viewer
// sees this screen), renewed at the session's start and readable again after it.
TEST(MainWindow, TheGeneratedPasswordIsReadableExceptWhileShared)
{
    Texts texts;
    Settings settings;
    KytSettings_SetGeneratedPasswordAutoReset(settings.s, true);
    Window w(settings.s);
    ASSERT_NE(w.get(), nullptr);
    auto* box = static_cast<KytUiTextBox*>(w->elements.passwordBox);
    const std::string first = KytSettings_GetPersonalPassword(settings.s);
    EXPECT_EQ(box->GetPasswordMode(), 0);
    EXPECT_EQ(std::string(box->GetText()), first);
    SendMessageW(w->hwnd, KYT_MAIN_WM_SHARING_STARTED, 0, 0);
    const std::string second = KytSettings_GetPersonalPassword(settings.s);
    EXPECT_NE(second, first);
    EXPECT_EQ(std::string(box->GetText()), second);
    EXPECT_EQ(box->GetPasswordMode(), 1);
    SendMessageW(w->hwnd, KYT_MAIN_WM_SHARING_STOPPED, 0, 0);
    EXPECT_EQ(box->GetPasswordMode(), 0);
    EXPECT_EQ(std::string(box->GetText()), second);
    // A custom password stays masked.
    KytSettings_SetPersonalPasswordType(settings.s, 1);
    SendMessageW(w->hwnd, KYT_MAIN_WM_SHARING_STOPPED, 0, 0);
    EXPECT_EQ(box->GetPasswordMode(), 1);
}

TEST(MainWindow, DiagnosticLoggingTogglesBetweenDebugAndOff)
{
    Texts texts;
    Settings settings;
    Window w(settings.s);
    ASSERT_NE(w.get(), nullptr);
    // "No": the new level is kept, no restart.
    Answers no(IDNO);
    const struct {
        int before, after;
    } cases[] = {{2, 1}, {1, 6}, {0, 6}, {6, 1}};
    for (const auto& c : cases) {
        KytSettings_SetLoggingLevel(settings.s, c.before);
        SendMessageW(w->hwnd, WM_COMMAND, KYT_MAIN_CMD_DEBUG_LOG, 0);
        EXPECT_EQ(KytSettings_GetLoggingLevel(settings.s), c.after) << c.before;
        EXPECT_TRUE(kyt::win::IsWindow(w->hwnd));
        // The item's check mark follows the level when the menu opens.
        KytMainWindow_OnInitMenuPopup(w->window, w.get(), 0);
        MENUITEMINFOW info{};
        info.fMask = MIIM_STATE;
        ASSERT_TRUE(GetMenuItemInfoW(w->helpMenu, KYT_MAIN_CMD_DEBUG_LOG, FALSE, &info));
        EXPECT_EQ((info.fState & MFS_CHECKED) != 0, c.after < 2);
    }
    EXPECT_EQ(g_asked.size(), 4u) << "each toggle asks for the restart";
}

// Help > Export Diagnostics: the folder picked in the dialog receives one zip archive (unzip reads it), the folder
// is shown (through the desktop's opener) and no message comes up.
TEST(MainWindow, ExportDiagnosticsWritesTheArchiveIntoThePickedFolder)
{
    Texts texts;
    Settings settings;
    Window w(settings.s);
    ASSERT_NE(w.get(), nullptr);
    kyt_test::TempDir out("kyt_diag_export"), tools("kyt_diag_tools");
    const std::string opened = tools.Path("opened");
    {
        std::ofstream(tools.Path("xdg-open")) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << opened << "'\n";
    }
    ASSERT_EQ(::chmod(tools.Path("xdg-open").c_str(), 0700), 0);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (tools.path() + ":" + path).c_str(), 1);
    // The application's log file goes into the archive (one is written here when the run has none yet).
    KytApp* app = KytApp_Get();
    ASSERT_NE(app, nullptr);
    const std::string log = KytApp_GetLogFile(app) ? KytApp_GetLogFile(app) : "";
    KytApp_Release();
    ASSERT_FALSE(log.empty());
    const bool madeLog = !std::filesystem::exists(log);
    if (madeLog) {
        std::filesystem::create_directories(std::filesystem::path(log).parent_path());
        std::ofstream(log) << "a line of the log\n";
    }
    Answers answers(IDOK);
    bool picked = false;
    kyt::win::test::SetFileDialogHook([&](kyt::win::test::FileDialogControl& dialog) {
        picked = dialog.PicksFolder();
        dialog.Choose(std::u16string(out.path().begin(), out.path().end()));
    });
    SendMessageW(w->hwnd, WM_COMMAND, KYT_MAIN_CMD_DIAGNOSTICS, 0);
    kyt::win::test::SetFileDialogHook(nullptr);
    EXPECT_TRUE(picked) << "the dialog asks for a folder";
    std::vector<std::string> archives;
    for (const auto& entry : std::filesystem::directory_iterator(out.path()))
        if (entry.path().extension() == ".zip")
            archives.push_back(entry.path().string());
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(std::system(("unzip -tq '" + archives[0] + "' > /dev/null").c_str()), 0);
    EXPECT_EQ(std::system(("unzip -l '" + archives[0] + "' | grep -q '" +
                           std::filesystem::path(log).filename().string() + "'").c_str()),
              0)
        << "the log file is not in the archive";
    if (madeLog)
        std::filesystem::remove(log);
    EXPECT_TRUE(g_asked.empty()) << "a message came up";
    EXPECT_TRUE(kyt_test::WaitUntil(
        [&] {
            std::ifstream in(opened);
            std::string line;
            return std::getline(in, line) && line.find(out.path()) != std::string::npos;
        },
        std::chrono::seconds(10)))
        << "the archive's folder was not shown";
    ::setenv("PATH", path.c_str(), 1);
}

// A port another program holds: no id and no password to read out, and the user is told in a message window.
TEST(MainWindow, APortAlreadyTakenShowsNoIdNorPasswordAndSaysSo)
{
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof(local);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&local), &length), 0);
    Texts texts;
    Settings settings;
    KytSettings_SetSourcePort(settings.s, ntohs(local.sin_port));
    Answers ok(IDOK);
    {
        Window w(settings.s);
        ASSERT_NE(w.get(), nullptr);
        EXPECT_TRUE(w->listenFailed);
        EXPECT_STREQ(w->elements.idBox->GetText(), "");
        EXPECT_STREQ(w->elements.passwordBox->GetText(), "");
        EXPECT_EQ(w->accessPort, 0);
        Pump();
        EXPECT_EQ(g_asked.size(), 1u) << "the failure is told once";
    }
    ::close(holder);
    // With the port free again the window serves it and shows its address.
    Window again(settings.s);
    ASSERT_NE(again.get(), nullptr);
    EXPECT_FALSE(again->listenFailed);
    EXPECT_EQ(std::string(again->elements.idBox->GetText()), "127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
}

TEST(MainWindow, StartsHiddenWhenAskedAndShowBringsItUp)
{
    Texts texts;
    Settings settings;
    KytSettings_SetShowMainWindowOnLaunch(settings.s, false);
    Window w(settings.s);
    ASSERT_NE(w.get(), nullptr);
    Pump();
    EXPECT_TRUE(w->hidden);
    EXPECT_FALSE(IsWindowVisible(w->hwnd));
    KytMainWindow_Show(w.get());
    EXPECT_TRUE(IsWindowVisible(w->hwnd));
}

TEST(MainWindow, MinimisingToTheNotificationAreaHidesAndShowBringsItBack)
{
    Texts texts;
    Settings settings;
    KytSettings_SetMinimizeToNotificationArea(settings.s, true);
    // A desktop with a notification area (the window is hidden only into one: notify_icon_test.cpp).
    test::SetTrayHost(test::TrayHost::Present);
    struct Restore {
        ~Restore() { test::SetTrayHost(test::TrayHost::System); }
    } restore;
    Window w(settings.s);
    ASSERT_NE(w.get(), nullptr);
    ASSERT_TRUE(IsWindowVisible(w->hwnd));
    ShowWindow(w->hwnd, SW_MINIMIZE);
    Pump();
    EXPECT_TRUE(w->hidden);
    EXPECT_FALSE(IsWindowVisible(w->hwnd));
    SendMessageW(w->hwnd, WM_COMMAND, KYT_MAIN_CMD_SHOW, 0);
    Pump();
    EXPECT_TRUE(IsWindowVisible(w->hwnd));
    EXPECT_FALSE(IsIconic(w->hwnd));
    EXPECT_FALSE(w->hidden);
}

TEST(MainWindow, UserActivityIsSignalledExactlyWhileNoSessionWindowIsOpen)
{
    Settings settings;
    Window w(settings.s);
    ASSERT_NE(w.get(), nullptr);
    EXPECT_TRUE(kyt_event_is_set(w->userActivity));
    auto* a = reinterpret_cast<KytSessionWindow*>(0x10);
    auto* b = reinterpret_cast<KytSessionWindow*>(0x20);
    EXPECT_TRUE(KytMainWindow_AddSessionWindow(w.get(), a));
    EXPECT_FALSE(kyt_event_is_set(w->userActivity));
    EXPECT_TRUE(KytMainWindow_AddSessionWindow(w.get(), b));
    EXPECT_TRUE(KytMainWindow_RemoveSessionWindow(w.get(), a));
    EXPECT_FALSE(kyt_event_is_set(w->userActivity));
    EXPECT_EQ(KytMainWindow_GetSessionWindowCount(w.get()), 1);
    EXPECT_TRUE(KytMainWindow_RemoveSessionWindow(w.get(), b));
    EXPECT_TRUE(kyt_event_is_set(w->userActivity));
    EXPECT_TRUE(KytMainWindow_AddSessionWindow(nullptr, a));
}

TEST(MainWindow, ClosingWithASessionOpenAsksFirst)
{
    Texts texts;
    Settings settings;
    Window w(settings.s);
    ASSERT_NE(w.get(), nullptr);
    auto* session = reinterpret_cast<KytSessionWindow*>(0x10);
    KytMainWindow_AddSessionWindow(w.get(), session);
    {
        Answers cancel(IDCANCEL);
        SendMessageW(w->hwnd, WM_CLOSE, 0, 0);
        EXPECT_EQ(g_asked.size(), 1u);
        EXPECT_TRUE(kyt::win::IsWindow(w->hwnd)) << "Cancel keeps everything running";
    }
    KytMainWindow_RemoveSessionWindow(w.get(), session);
    {
        Answers none(IDOK);
        PostMessageW(w->hwnd, WM_CLOSE, 0, 0);
        HWND hwnd = w->hwnd;
        KytMainWindow* record = w.w;
        w.w = nullptr;
        EXPECT_EQ(KytMainWindow_Run(record), 1);
        EXPECT_TRUE(g_asked.empty()) << "nothing to ask without sessions";
        EXPECT_FALSE(kyt::win::IsWindow(hwnd));
    }
}

TEST(MainWindow, ExitEndsTheLoopAndFreesTheRecord)
{
    Settings settings;
    KytMainWindow* w = KytMainWindow_New(settings.s);
    ASSERT_NE(w, nullptr);
    const HWND hwnd = w->hwnd;
    ASSERT_TRUE(kyt::win::IsWindow(hwnd));
    PostMessageW(hwnd, WM_COMMAND, KYT_MAIN_CMD_EXIT, 0);
    EXPECT_EQ(KytMainWindow_Run(w), 1);
    EXPECT_FALSE(kyt::win::IsWindow(hwnd));
}

} // namespace

namespace {

// The whole start-up with the real window: the loop runs until File > Exit, the settings are written, exit code 0.
int StoodInStep(DrexKytStartup*)
{
    return 1;
}

int MainWindowThenExit(DrexKytStartup* s)
{
    const int rc = DrexKyt_RunDefaultStep(DrexKytStep_MainWindow, s);
    if (s->window)
        PostMessageW(s->window->hwnd, WM_COMMAND, KYT_MAIN_CMD_EXIT, 0);
    return rc;
}

TEST(MainWindow, TheApplicationRunsUntilExitAndWritesItsSettings)
{
    Settings platform; // the fake desktop behind the system host
    for (int step :
         {DrexKytStep_PlatformEntries, DrexKytStep_Ui, DrexKytStep_Log, DrexKytStep_Job, DrexKytStep_LogShutdown,
          DrexKytStep_UiShutdown, DrexKytStep_FontCache, DrexKytStep_FontCacheUninit,
          DrexKytStep_AnalyticsStart, DrexKytStep_UpdateCheck}) // outside services
        DrexKyt_SetStepHook(step, &StoodInStep);
    DrexKyt_SetStepHook(DrexKytStep_MainWindow, &MainWindowThenExit);
    KytApp* app = KytApp_Get();
    const std::string config = KytApp_GetConfigFile(app);
    KytApp_Release();
    std::remove(config.c_str());
    char program[] = "drexkyt";
    char host[] = "--source-host";
    char loopback[] = "127.0.0.1";
    char portOption[] = "--source-port";
    char port[] = "0";
    char* argv[] = {program, host, loopback, portOption, port, nullptr};
    EXPECT_EQ(DrexKyt_Main(5, argv), 0);
    std::ifstream written(config);
    EXPECT_TRUE(written.good()) << "the settings file is written after the loop";
    for (int step = 0; step < DrexKytStep_Count; ++step)
        DrexKyt_SetStepHook(step, nullptr);
}

// SIGTERM (or Ctrl+C) while the loop runs closes the window as File > Exit does: the settings are still written.
int MainWindowThenSignal(DrexKytStartup* s)
{
    const int rc = DrexKyt_RunDefaultStep(DrexKytStep_MainWindow, s);
    if (s->window)
        raise(SIGTERM); // without a handler this ends the test binary
    return rc;
}

TEST(MainWindow, ATerminationSignalEndsTheLoopAndTheSettingsAreWritten)
{
    Settings platform;
    for (int step :
         {DrexKytStep_PlatformEntries, DrexKytStep_Ui, DrexKytStep_Log, DrexKytStep_Job, DrexKytStep_LogShutdown,
          DrexKytStep_UiShutdown, DrexKytStep_FontCache, DrexKytStep_FontCacheUninit,
          DrexKytStep_AnalyticsStart, DrexKytStep_UpdateCheck}) // outside services
        DrexKyt_SetStepHook(step, &StoodInStep);
    DrexKyt_SetStepHook(DrexKytStep_MainWindow, &MainWindowThenSignal);
    KytApp* app = KytApp_Get();
    const std::string config = KytApp_GetConfigFile(app);
    KytApp_Release();
    std::remove(config.c_str());
    char program[] = "drexkyt";
    char host[] = "--source-host";
    char loopback[] = "127.0.0.1";
    char portOption[] = "--source-port";
    char port[] = "0";
    char* argv[] = {program, host, loopback, portOption, port, nullptr};
    EXPECT_EQ(DrexKyt_Main(5, argv), 0);
    std::ifstream written(config);
    EXPECT_TRUE(written.good()) << "the settings file is written after the loop";
    // The handlers are the default ones again once the loop has ended.
    struct sigaction current {};
    sigaction(SIGTERM, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
    for (int step = 0; step < DrexKytStep_Count; ++step)
        DrexKyt_SetStepHook(step, nullptr);
}

// The warning beside "Allow Remote Control" follows the unattended service: hidden while it is not installed,
// shown (with the reminder timer) while it is installed but stopped, and still shown once it runs, since this
// window started without it.
TEST(MainWindow, ServiceWarningFollowsTheUnattendedService)
{
    Texts texts;
    // Made before the monitor's thread runs: the first capture of a process installs WLog's appender, which must
    // not happen under a thread that is logging.
    kyt_test::LogCapture log;
    unsetenv("DREX_UNATTENDED_SERVICE_NAME");
    struct Case {
        const char* unit; // the stand-in's unit, NULL for none
        bool shown;
    } cases[] = {{nullptr, false}, {"add drexkyt-service.service inactive", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit ? c.unit : "not installed");
        kyt_test::PrivateBus bus;
        ASSERT_TRUE(bus.ok());
        if (c.unit)
            ASSERT_EQ(bus.Command(c.unit), "ok");
        Settings settings;
        Window w(settings.s);
        ASSERT_NE(w.get(), nullptr);
        Pump();
        KytUiElement* icon = w->elements.serviceWarning;
        ASSERT_NE(icon, nullptr);
        EXPECT_EQ(icon->IsVisible() != 0, c.shown);
        EXPECT_EQ(w->timerRunning, c.shown);
        if (!c.shown)
            continue;
        // The monitor's report of the start reaches the window as a health check.
        ASSERT_TRUE(kyt_test::WaitUntil([&] { return bus.Command("subscribers") == "ok 1"; }, std::chrono::seconds(20)));
        log.Clear();
        ASSERT_EQ(bus.Command("set drexkyt-service.service ActiveState active"), "ok");
        EXPECT_TRUE(kyt_test::WaitUntil(
            [&] {
                Pump();
                return log.Count(2, "installed: 1 running: 1") == 1;
            },
            std::chrono::seconds(20)));
        EXPECT_NE(icon->IsVisible(), 0);
    }
}

} // namespace
