#include "app/main_window.h"

#include "app/main_window_internal.h"
#include "core/app.h"
#include "core/settings.h"
#include "platform/ui/window.h"
#include "ui/layout.h"
#include "ui/utilities.h"
#include "ui/window.h"
#include "utils/log.h"

#include <algorithm>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytMainWindow";

// The last part of freeing: the window element (with its tree) and the record. Never from inside one of the
// window's own events, whose procedure still uses the element when the event returns.
void FreeRecord(KytMainWindow* w)
{
    delete w->window;
    w->window = nullptr;
    delete w;
}

// Everything but the window element and the record, in the window's teardown order.
void Release(KytMainWindow* w)
{
    if (w->hwnd && w->timerRunning)
        KillTimer(w->hwnd, 0);
    w->timerRunning = false;
    if (w->app)
        KytApp_Release();
    w->app = nullptr;
    {
        std::lock_guard guard(w->sessionLock);
        w->sessionWindows.clear();
    }
    if (w->userActivity)
        kyt_event_close(w->userActivity);
    w->userActivity = nullptr;
    if (w->lightBrush)
        DeleteObject(w->lightBrush);
    if (w->greyBrush)
        DeleteObject(w->greyBrush);
    w->lightBrush = w->greyBrush = nullptr;
    w->trayTooltip.clear();
    w->title.clear();
}

int OnDestroy(KytUiElement*, void* user, intptr_t)
{
    auto* w = static_cast<KytMainWindow*>(user);
    Release(w);
    w->hwnd = nullptr;
    w->destroyed = true;
    if (!w->freeing)
        PostQuitMessage(0);
    return 0;
}

int CreateWindowElement(KytMainWindow* w)
{
    w->window = new KytUiWindow();
    w->window->SetWindowClassName("KytMainWindow");
    w->window->SetMinimizeBox(1);
    w->window->RegisterCallback("OnDestroy", &OnDestroy, w);
    if (w->window->Create() != 1)
        return -1;
    w->window->Refresh();
    w->hwnd = w->window->GetHandle();
    return w->hwnd ? 1 : -1;
}

} // namespace

KytMainWindow* KytMainWindow_New(KytSettings* settings)
{
    if (!settings)
        return nullptr;
    auto* w = new KytMainWindow();
    w->settings = settings;
    w->app = KytApp_Get();
    w->userActivity = kyt_event_create(true, true);
    w->lightBrush = CreateSolidBrush(KytUiUtilities_ParseColor("#F1F1F1"));
    w->greyBrush = CreateSolidBrush(KytUiUtilities_ParseColor("#E4E4E4"));
    if (CreateWindowElement(w) != 1) {
        KYT_LOG_E(TAG, "KytMainWindow_New: the window could not be created");
        KytMainWindow_Free(w);
        return nullptr;
    }
    return w;
}

int KytMainWindow_Run(KytMainWindow* window)
{
    if (!window || !window->window)
        return -1;
    const int rc = window->window->Run();
    if (window->destroyed)
        FreeRecord(window);
    return rc;
}

void KytMainWindow_Show(KytMainWindow* window)
{
    if (!window || !window->hwnd)
        return;
    if (!window->window->IsVisible() || !IsWindowVisible(window->hwnd))
        ShowWindow(window->hwnd, SW_SHOW);
    SetForegroundWindow(window->hwnd);
}

bool KytMainWindow_AddSessionWindow(KytMainWindow* window, KytSessionWindow* sessionWindow)
{
    if (!window)
        return true;
    std::lock_guard guard(window->sessionLock);
    window->sessionWindows.push_back(sessionWindow);
    if (window->userActivity)
        kyt_event_reset(window->userActivity);
    return true;
}

bool KytMainWindow_RemoveSessionWindow(KytMainWindow* window, KytSessionWindow* sessionWindow)
{
    if (!window)
        return true;
    std::lock_guard guard(window->sessionLock);
    auto& list = window->sessionWindows;
    list.erase(std::remove(list.begin(), list.end(), sessionWindow), list.end());
    if (list.empty() && window->userActivity)
        kyt_event_set(window->userActivity);
    return true;
}

int KytMainWindow_GetSessionWindowCount(KytMainWindow* window)
{
    if (!window)
        return 0;
    std::lock_guard guard(window->sessionLock);
    return static_cast<int>(window->sessionWindows.size());
}

KytSharer* KytMainWindow_GetCurrentSharer(KytMainWindow* window)
{
    if (!window)
        return nullptr;
    std::lock_guard guard(window->sharerLock);
    return window->currentSharer;
}

bool KytMainWindow_IsSharingPaused(KytMainWindow*)
{
    return false;
}

void KytMainWindow_CloseAll(KytMainWindow*)
{
}

void KytMainWindow_Free(KytMainWindow* window)
{
    if (!window)
        return;
    window->freeing = true;
    if (window->hwnd && kyt::win::IsWindow(window->hwnd)) {
        // Destroying runs "OnDestroy", which releases the services; the record goes here.
        DestroyWindow(window->hwnd);
    }
    if (!window->destroyed)
        Release(window);
    FreeRecord(window);
}
