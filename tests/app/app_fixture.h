// What the application tests share besides the window-system environment of app_fixture.cpp: the English
// translations the windows' texts come from, the sharer's platform in process (its settings on 127.0.0.1 with a
// port of its own, a fake desktop behind the in-process system host of the platform table, optionally the
// in-process channel host), the main window freed whatever happens, and a pump of what was posted to the UI
// thread. UI thread; one sharer platform at a time.
#pragma once

#include "app/main_window.h"
#include "channel/host_companion.h"
#include "core/settings.h"
#include "fake_system.h"
#include "services/system_host_server.h"
#include "utils/i18n.h"
#include "utils/platform.h"

#include <QCoreApplication>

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

} // namespace kyt_test
