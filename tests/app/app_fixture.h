// What the application tests share besides the window-system environment of app_fixture.cpp: the English
// translations the windows' texts come from, the sharer's platform in process (its settings on 127.0.0.1 with a
// port of its own, a fake desktop behind the in-process system host of the platform table, optionally the
// in-process channel host), the main window freed whatever happens, and a pump of what was posted to the UI
// thread; and the login of an in-process viewer. UI thread; one sharer platform at a time.
#pragma once

#include "app/main_window.h"
#include "auth/auth.h"
#include "channel/host_companion.h"
#include "core/settings.h"
#include "fake_system.h"
#include "services/system_host_server.h"
#include "session/sharee.h"
#include "utils/i18n.h"
#include "utils/platform.h"

#include <QCoreApplication>

#include <cstdio>
#include <string>

namespace kyt_test {

// The process's translations, in English, for as long as the object lives.
struct EnglishTexts {
    KytI18n* i18n = KytI18n_Get(false);
    EnglishTexts()
    {
        KytI18n_SetLanguage(i18n, "en");
        KytI18n_Init(i18n);
    }
    ~EnglishTexts() { KytI18n_Release(); }
    EnglishTexts(const EnglishTexts&) = delete;
    EnglishTexts& operator=(const EnglishTexts&) = delete;
};

inline FakeSystem* g_sharerDesktop = nullptr;

inline KytSystem* NewSharerDesktop()
{
    return g_sharerDesktop ? g_sharerDesktop->system() : nullptr;
}

// The sharer's settings and the platform behind its server: one 1024 x 768 primary screen (tests may set other
// surfaces before the server starts), the in-process system host and, with `channelHost`, the in-process channel
// host with its companions. The platform entries are cleared again at the end.
struct SharerPlatform {
    KytSettings* s = KytSettings_New(0, nullptr);
    FakeSystem fake;
    explicit SharerPlatform(bool channelHost = false) : channelHost_(channelHost)
    {
        KytSettings_SetSourceHostname(s, "127.0.0.1");
        KytSettings_SetSourcePort(s, 0);
        // The window's broker client stays idle (no broker is dialled) unless a test points it at one.
        KytSettings_SetVazEnabled(s, false);
        // Nor does a status line ask a broker outside this machine (the options window's Connectivity page).
        KytSettings_SetVazUrl(s, "");
        fake.surfaces = {Surface(0, 0, 1024, 768, 0x01 | 0x10)};
        g_sharerDesktop = &fake;
        KytPlatform_SetEntry(nullptr, "KytSystem", reinterpret_cast<KytPlatformFn>(&NewSharerDesktop));
        KytSystemHostServer_RegisterPlatformEntries(nullptr);
        if (channelHost_)
            KytChannelHostEx_RegisterPlatformEntry(nullptr);
    }
    ~SharerPlatform()
    {
        KytSettings_Free(s);
        for (const char* name :
             {"KytSystem", "KytSystemHostServerNew", "KytSystemHostServerListen", "KytSystemHostServerFree"})
            KytPlatform_SetEntry(nullptr, name, nullptr);
        if (channelHost_)
            KytPlatform_SetEntry(nullptr, "KytChannelHost", nullptr);
        g_sharerDesktop = nullptr;
    }
    SharerPlatform(const SharerPlatform&) = delete;
    SharerPlatform& operator=(const SharerPlatform&) = delete;

private:
    bool channelHost_;
};

// The main window, freed at the end of the test whatever happens.
struct MainWindowGuard {
    KytMainWindow* w;
    explicit MainWindowGuard(KytSettings* settings) : w(KytMainWindow_New(settings)) {}
    ~MainWindowGuard() { KytMainWindow_Free(w); }
    MainWindowGuard(const MainWindowGuard&) = delete;
    MainWindowGuard& operator=(const MainWindowGuard&) = delete;
    KytMainWindow* operator->() const { return w; }
    KytMainWindow* get() const { return w; }
};

// Delivers what was posted to the UI thread.
inline void Pump()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

inline int AcceptAnyCertificate(void*, KytSharee*, KytCert*, uint32_t, int)
{
    return 1;
}

// Answers the login as "viewer" with the password the context points at (a std::string).
inline int LogInAsViewer(void* context, KytAuth*, KytAuthCredentials* c)
{
    c->choice = KYT_AUTH_CREDENTIALS_SRP;
    std::snprintf(c->username, sizeof(c->username), "viewer");
    std::snprintf(c->password, sizeof(c->password), "%s", static_cast<const std::string*>(context)->c_str());
    return 1;
}

// A viewer that trusts the sharer's certificate and logs in as "viewer" with *password (which outlives the sharee).
inline void LogInWith(KytSharee* sharee, const std::string* password)
{
    KytSharee_RegisterCallback(sharee, "VerifyCertificate", AcceptAnyCertificate, nullptr);
    KytSharee_RegisterCallback(sharee, "Authenticate", LogInAsViewer, const_cast<std::string*>(password));
}

// Connects the viewer to the sharer on 127.0.0.1 at `port`, runs the protocol up to Active and starts the session
// (blocking: for a thread of the test's own); 1 when the session runs.
inline int JoinLoopback(KytSharee* sharee, int port)
{
    const std::string url = "127.0.0.1:" + std::to_string(port);
    int rc = KytSharee_ConnectUrl(sharee, url.c_str(), 30000, nullptr);
    if (rc == 1)
        rc = KytSharee_RunUntilActive(sharee, nullptr);
    if (rc == 1)
        rc = KytSharee_Start(sharee);
    return rc;
}

} // namespace kyt_test
