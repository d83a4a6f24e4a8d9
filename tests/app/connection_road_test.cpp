// The viewer's whole road on the UI thread against a real sharer of this
// program on 127.0.0.1: a target typed with blanks, the certificate prompt for
// the sharer's unknown certificate, a wrong and then the right password in the
// credentials window, and the session window over an Active session.
#include "app/connection.h"

#include "app/cert_prompt.h"
#include "app/connect_window.h"
#include "app/credentials_window.h"
#include "app/main_window_internal.h"
#include "app/session_window.h"
#include "utils/app.h"
#include "core/settings.h"
#include "dialog_driver.h"
#include "loopback.h"
#include "platform/ui/controls.h"
#include "rtc/certstore.h"
#include "session/server.h"
#include "session/shared.h"
#include "session/sharee.h"
#include "session_fixture.h"
#include "shared/resource.h"
#include "ui/button.h"
#include "ui/element.h"
#include "ui/message_window.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace kyt::win;

namespace {

std::vector<KytSessionWindow*> g_opened;

void SessionList(KytMainWindow*, KytSessionWindow* window, bool add)
{
    if (add)
        g_opened.push_back(window);
    else
        g_opened.erase(std::remove(g_opened.begin(), g_opened.end(), window), g_opened.end());
}

// The line editor inside a text box's frame.
QLineEdit* LineOf(KytUiElement* box)
{
    QWidget* frame = box ? test::WidgetOf(box->GetHandle()) : nullptr;
    return frame ? frame->findChild<QLineEdit*>() : nullptr;
}

struct Script {
    std::vector<std::string> seen;
    int credentials = 0;
};

TEST(ConnectionRoad, ByHostThroughThePromptsToAnActiveSession)
{
    kyt_test::Loopback sharer;
    ASSERT_TRUE(sharer.ok());
    KytApp* app = KytApp_Get();
    const std::string knownHosts = KytApp_GetKnownHostsFile(app);
    KytApp_Release();
    std::remove(knownHosts.c_str());

    KytSettings* settings = kyt_test::ViewerSettings();
    KytMainWindow main;
    main.settings = settings;
    KytSessionWindow_SetSessionListFn(SessionList);

    Script script;
    KytCertificateExceptionWindow_SetTestHook(
        [](void* user, const KytCertPromptView* view) {
            static_cast<Script*>(user)->seen.push_back("prompt");
            const KytCertPromptView v = *view;
            // "Always trust" ticked, then Accept.
            kyt_test::Soon([v] {
                kyt_test::Click(v.alwaysTrust);
                kyt_test::Click(v.accept);
            });
        },
        &script);
    KytCredentialsWindow_SetTestHook(
        [](void* user, const KytCredentialsView* view) {
            auto* s = static_cast<Script*>(user);
            const bool srpRows = view->password->IsVisible() && !view->username->IsVisible();
            s->seen.push_back(srpRows ? "password" : "other rows");
            const KytCredentialsView v = *view;
            const char* password = ++s->credentials == 1 ? "wrong" : "secret";
            kyt_test::Soon([v, password] {
                // The box shows what the last pass used; the user types over it.
                QLineEdit* line = LineOf(v.password);
                if (line)
                    line->selectAll();
                QTest::keyClicks(line, password);
                kyt_test::Click(v.mainButton->GetHandle());
            });
        },
        &script);

    const std::string typed = " 127.0.0.1:" + std::to_string(sharer.port()) + " ";
    EXPECT_EQ(KytMainWindow_ConnectToTarget(&main, typed.c_str(), nullptr), 1);
    KytCertificateExceptionWindow_SetTestHook(nullptr, nullptr);
    KytCredentialsWindow_SetTestHook(nullptr, nullptr);
    EXPECT_EQ(script.seen, (std::vector<std::string>{"prompt", "password", "password"}));
    EXPECT_EQ(KytConnectionWindow_GetCount(), 0);
    ASSERT_EQ(g_opened.size(), 1u);
    KytSessionWindow* opened = g_opened[0];
    KytSharee* sharee = KytSessionWindow_GetSharee(opened);
    ASSERT_NE(sharee, nullptr);
    EXPECT_EQ(KytSharee_GetState(sharee), KYT_SHARED_STATE_ACTIVE);

    // "Always trust" stored the sharer's certificate for the host it was reached by.
    KytCertStore* store = KytCertStore_New(knownHosts.c_str());
    EXPECT_EQ(KytCertStore_VerifyCert(store, KytServer_GetCert(sharer.server()), sharer.url().c_str()), 0);
    KytCertStore_Free(store);

    KytSessionWindow_CloseSession(opened, KYT_SESSION_CLOSE_STATUS);
    KytSessionWindow_Free(opened);
    KytSessionWindow_SetSessionListFn(nullptr);
    g_opened.clear();
    KytSettings_Free(settings);
    std::remove(knownHosts.c_str());
    test::Flush();
}

} // namespace

namespace {

struct Messages {
    std::vector<kyt::win::UINT> icons; // the icon kind of every message window shown
};

void CountMessage(void* user, const KytMessageWindowView* view)
{
    static_cast<Messages*>(user)->icons.push_back(view->iconKind);
    KytUiButton* first = view->buttons[0];
    kyt_test::Soon([first] { kyt_test::Click(first->GetHandle()); });
}

TEST(ConnectionRoad, TargetsThatEndBeforeOrAtTheConnection)
{
    // The message windows need the theme, as after the program's start-up.
    KytResource* theme = KytResource_Get();
    ASSERT_NE(theme, nullptr);
    KytSettings* settings = kyt_test::ViewerSettings();
    KytMainWindow main;
    main.settings = settings;
    Messages messages;
    KytMessageWindow_SetTestHook(CountMessage, &messages);

    // Blanks only: "Invalid Target ID".
    EXPECT_EQ(KytMainWindow_ConnectToTarget(&main, "   ", nullptr), -1);
    EXPECT_EQ(messages.icons, (std::vector<kyt::win::UINT>{MB_ICONERROR}));

    // A bookmark without an address asks with the connect window; Cancel there ends silently.
    KytGuid bookmark{};
    bookmark.Data1 = 7;
    int asked = 0;
    KytConnectWindow_SetTestHook(
        [](void* user, kyt::win::HWND window) {
            ++*static_cast<int*>(user);
            kyt_test::Soon([window] { kyt_test::Click(kyt::win::GetDlgItem(window, kyt::win::IDCANCEL)); });
        },
        &asked);
    EXPECT_EQ(KytMainWindow_ConnectToTarget(&main, "", &bookmark), -1);
    KytConnectWindow_SetTestHook(nullptr, nullptr);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(messages.icons.size(), 1u);

    // A refused connection reaches Final without a cancel: its reason is shown.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    close(listener); // nothing listens there now
    const std::string refused = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    EXPECT_EQ(KytMainWindow_ConnectToTarget(&main, refused.c_str(), nullptr), -1);
    EXPECT_EQ(messages.icons, (std::vector<kyt::win::UINT>{MB_ICONERROR, MB_ICONERROR}));
    EXPECT_EQ(KytConnectionWindow_GetCount(), 0);

    // Without the viewer role nothing happens at all.
    KytSettings_SetControlMode(settings, 2);
    EXPECT_EQ(KytMainWindow_ConnectToTarget(&main, refused.c_str(), nullptr), -1);
    EXPECT_EQ(messages.icons.size(), 2u);

    KytMessageWindow_SetTestHook(nullptr, nullptr);
    KytSettings_Free(settings);
    KytResource_Release();
    test::Flush();
}

} // namespace

namespace {

TEST(ConnectionRoad, AHandedOverCommandLineConnectsWithoutPromptsOrIsRefused)
{
    KytResource* theme = KytResource_Get();
    ASSERT_NE(theme, nullptr);
    kyt_test::Loopback sharer;
    ASSERT_TRUE(sharer.ok());
    ASSERT_EQ(
        KytCertificateExceptionWindow_StoreException(KytServer_GetCert(sharer.server()), sharer.url().c_str(), true),
        1);
    KytSettings* settings = kyt_test::ViewerSettings();
    KytMainWindow main;
    main.settings = settings;
    Messages messages;
    KytMessageWindow_SetTestHook(CountMessage, &messages);
    KytSessionWindow_SetSessionListFn(SessionList);

    // A missing option value: "Invalid URL" as a warning.
    const char* bad[] = {"DrexKyt", "--target-host"};
    EXPECT_LT(KytMainWindow_OnSingletonConnect(&main, 2, const_cast<char**>(bad)), 0);
    EXPECT_EQ(messages.icons, (std::vector<kyt::win::UINT>{MB_ICONWARNING}));

    // Automated with SRP and a password: not interactive, no prompt at all, the target kept in the settings.
    const std::string host = sharer.url();
    const char* good[] = {"DrexKyt", "--target-host", host.c_str(), "--authentication-type",
                          "srp",     "--target-pass", "secret",     "--auto"};
    int prompts = 0;
    KytCredentialsWindow_SetTestHook([](void* user, const KytCredentialsView*) { ++*static_cast<int*>(user); },
                                     &prompts);
    EXPECT_EQ(KytMainWindow_OnSingletonConnect(&main, 8, const_cast<char**>(good)), 1);
    KytCredentialsWindow_SetTestHook(nullptr, nullptr);
    EXPECT_EQ(prompts, 0);
    EXPECT_EQ(messages.icons.size(), 1u);
    EXPECT_STREQ(KytSettings_GetTargetId(settings), host.c_str());
    ASSERT_EQ(g_opened.size(), 1u);
    KytSessionWindow* opened = g_opened[0];
    EXPECT_EQ(KytSharee_GetState(KytSessionWindow_GetSharee(opened)), KYT_SHARED_STATE_ACTIVE);
    KytSessionWindow_CloseSession(opened, KYT_SESSION_CLOSE_STATUS);
    KytSessionWindow_Free(opened);
    g_opened.clear();

    KytSessionWindow_SetSessionListFn(nullptr);
    KytMessageWindow_SetTestHook(nullptr, nullptr);
    KytSettings_Free(settings);
    KytApp* app = KytApp_Get();
    std::remove(KytApp_GetKnownHostsFile(app));
    KytApp_Release();
    KytResource_Release();
    test::Flush();
}

} // namespace
