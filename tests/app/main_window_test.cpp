// The main window: its session list and the user-activity event, its life from creation to the end of its loop.
#include <gtest/gtest.h>

#include "app/main_window.h"
#include "app/main_window_internal.h"
#include "core/settings.h"
#include "platform/ui/window.h"

namespace {

using namespace kyt::win;

// The window's own server listens on loopback only, on a port of its own.
struct Settings {
    KytSettings* s = KytSettings_New(0, nullptr);
    Settings()
    {
        KytSettings_SetSourceHostname(s, "127.0.0.1");
        KytSettings_SetSourcePort(s, 0);
    }
    ~Settings() { KytSettings_Free(s); }
};

TEST(MainWindow, UserActivityIsSignalledExactlyWhileNoSessionWindowIsOpen)
{
    Settings settings;
    KytMainWindow* w = KytMainWindow_New(settings.s);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(kyt_event_is_set(w->userActivity));
    auto* a = reinterpret_cast<KytSessionWindow*>(0x10);
    auto* b = reinterpret_cast<KytSessionWindow*>(0x20);
    EXPECT_TRUE(KytMainWindow_AddSessionWindow(w, a));
    EXPECT_FALSE(kyt_event_is_set(w->userActivity));
    EXPECT_TRUE(KytMainWindow_AddSessionWindow(w, b));
    EXPECT_TRUE(KytMainWindow_RemoveSessionWindow(w, a));
    EXPECT_FALSE(kyt_event_is_set(w->userActivity));
    EXPECT_EQ(KytMainWindow_GetSessionWindowCount(w), 1);
    EXPECT_TRUE(KytMainWindow_RemoveSessionWindow(w, b));
    EXPECT_TRUE(kyt_event_is_set(w->userActivity));
    EXPECT_TRUE(KytMainWindow_AddSessionWindow(nullptr, a));
    KytMainWindow_Free(w);
}

TEST(MainWindow, ClosingEndsTheLoopAndFreesTheRecord)
{
    Settings settings;
    KytMainWindow* w = KytMainWindow_New(settings.s);
    ASSERT_NE(w, nullptr);
    const HWND hwnd = w->hwnd;
    ASSERT_TRUE(kyt::win::IsWindow(hwnd));
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(KytMainWindow_Run(w), 1);
    EXPECT_FALSE(kyt::win::IsWindow(hwnd));
}

} // namespace
