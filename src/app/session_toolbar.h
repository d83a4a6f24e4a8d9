// The full-screen toolbar of a session window: a small bar at the top edge with a menu button, a pin and the
// minimize, restore and close buttons. Unless pinned it slides up 3 s after the pointer left it (or after it was
// shown), keeping its last step visible, and slides down again when the pointer touches that strip; it can be
// dragged along the top edge (Ctrl snaps it back to the centre). UI thread only.
#pragma once

#include "platform/ui/win_types.h"

#include <cstdint>

struct KytSessionWindow;
struct KytSessionToolbar;

// Size of the bar and of its buttons, in 96-DPI units.
constexpr int KYT_SESSION_TOOLBAR_WIDTH = 480;
constexpr int KYT_SESSION_TOOLBAR_HEIGHT = 29;
constexpr int KYT_SESSION_TOOLBAR_BUTTON_SIZE = 24;

// Button kinds, in bar order.
enum KytSessionToolbarButtonKind : int {
    KYT_TOOLBAR_BUTTON_MENU = 0,
    KYT_TOOLBAR_BUTTON_PIN = 1,
    KYT_TOOLBAR_BUTTON_MINIMIZE = 2,
    KYT_TOOLBAR_BUTTON_RESTORE = 3,
    KYT_TOOLBAR_BUTTON_CLOSE = 4,
    KYT_TOOLBAR_BUTTON_COUNT = 5,
};

// Timers of the bar window: 1 the 3-second wait before sliding up, 2 sliding down, 3 sliding up (10 ms steps).
constexpr kyt::win::UINT_PTR KYT_TOOLBAR_TIMER_HIDE = 1;
constexpr kyt::win::UINT_PTR KYT_TOOLBAR_TIMER_SLIDE_DOWN = 2;
constexpr kyt::win::UINT_PTR KYT_TOOLBAR_TIMER_SLIDE_UP = 3;
constexpr kyt::win::UINT KYT_TOOLBAR_HIDE_DELAY = 3000;
constexpr kyt::win::UINT KYT_TOOLBAR_SLIDE_STEP = 10;

// Null, or the bar as a hidden child of the session window.
KytSessionToolbar* KytSessionToolbar_New(KytSessionWindow* window);
// Visible: shown centred at the top, and the 3-second wait starts; otherwise hidden.
void KytSessionToolbar_Show(KytSessionToolbar* toolbar, bool visible);
void KytSessionToolbar_SetDpi(KytSessionToolbar* toolbar, kyt::win::UINT dpi);
void KytSessionToolbar_Free(KytSessionToolbar* toolbar);

// What the bar does on behalf of its session window; New fills it from the window, a test may replace it.
struct KytSessionToolbarActions {
    void* context = nullptr;
    // The command chosen from the context popup menu at the screen point (0 for none).
    kyt::win::UINT (*chooseCommand)(void* context, kyt::win::POINT screenPoint) = nullptr;
    void (*toggleFullscreen)(void* context) = nullptr;
};
// The bar over a parent window of any kind, with these actions (copied; null keeps none).
KytSessionToolbar* KytSessionToolbar_NewForParent(kyt::win::HWND parent, const KytSessionToolbarActions* actions);

// The timers of every bar go through this clock; null restores SetTimer and KillTimer.
struct KytSessionToolbarClock {
    void* context = nullptr;
    kyt::win::UINT_PTR (*setTimer)(void* context, kyt::win::HWND hwnd, kyt::win::UINT_PTR id,
                                   kyt::win::UINT elapseMs) = nullptr;
    kyt::win::BOOL (*killTimer)(void* context, kyt::win::HWND hwnd, kyt::win::UINT_PTR id) = nullptr;
};
void KytSessionToolbar_SetClock(const KytSessionToolbarClock* clock);

// State, as the bar's owner and tests see it.
kyt::win::HWND KytSessionToolbar_GetWindow(KytSessionToolbar* toolbar);
bool KytSessionToolbar_IsPinned(KytSessionToolbar* toolbar);
bool KytSessionToolbar_IsHidden(KytSessionToolbar* toolbar);
// The button kind at a client point of the bar, -1 for none.
int KytSessionToolbar_HitTest(KytSessionToolbar* toolbar, kyt::win::POINT point);
// The button's rectangle in the bar's client coordinates at the bar's DPI.
kyt::win::RECT KytSessionToolbar_GetButtonRect(KytSessionToolbar* toolbar, int kind);
