// KytSharerWindow: the small always-on-top tool window that the sharing side shows in the bottom-right corner of the
// screen while a remote user is connected: the product logo, the sharing state with a coloured light, and two
// buttons, suspend or resume sharing and disconnect the remote user. It does not act itself: a click disables both
// buttons, spins the progress indicator and posts the main window's command (WM_COMMAND 43769 suspend, 43770
// resume, 43773 disconnect, lParam this window's handle) to its owner; the main window answers with a state change
// (ShowActive, SetPaused, HideInactive), which enables the buttons again and stops the indicator.
//
// A command is meant for the session the window showed when it was clicked: the owner sets that session's number
// with each state change (SetSession) and reads, when the command arrives, the number the click was made for
// (GetCommandSession), so that a command never reaches a session that replaced the shown one meanwhile.
//
// One window exists per process, created hidden and Inactive by the first KytSharerWindow_Get and destroyed when
// the last reference is released. Closing it (Alt+F4) only hides it. Every function accepts a null window and then
// does nothing. UI thread only.
#pragma once

#include "platform/ui/win_types.h"

#include <cstdint>

struct KytSharerWindow;
class KytUiElement;
class KytUiWindow;
class KytUiImage;
class KytUiImageButton;
class KytUiLabel;
class KytUiCircularProgressBar;

// The commands the buttons post to the owner.
constexpr uint32_t KYT_SHARER_CMD_SUSPEND = 43769;
constexpr uint32_t KYT_SHARER_CMD_RESUME = 43770;
constexpr uint32_t KYT_SHARER_CMD_DISCONNECT = 43773;

enum KytSharerWindowState : int {
    KytSharerWindowState_Inactive = 0,
    KytSharerWindowState_Active = 1,
    KytSharerWindowState_Suspended = 2,
};

// The one window, created on first use; adds a reference. Null when it cannot be made.
KytSharerWindow* KytSharerWindow_Get();
// Drops a reference (a count below 0 is reset to 0); at 0 the window is destroyed.
void KytSharerWindow_Release();
// The window commands are posted to; answers the previous one.
kyt::win::HWND KytSharerWindow_SetOwner(KytSharerWindow* window, kyt::win::HWND owner);
// Active state, moved inside its monitor's work area, shown (a session became shared).
void KytSharerWindow_ShowActive(KytSharerWindow* window);
// Inactive state, hidden (sharing ended).
void KytSharerWindow_HideInactive(KytSharerWindow* window);
// Suspended state when paused, else Active.
void KytSharerWindow_SetPaused(KytSharerWindow* window, bool paused);
// Moved inside its monitor's work area and shown / hidden, its state unchanged (the notification menu).
void KytSharerWindow_Show(KytSharerWindow* window);
void KytSharerWindow_Hide(KytSharerWindow* window);
// False for null.
bool KytSharerWindow_IsVisible(KytSharerWindow* window);

// The number of the session the window shows now (0: none).
void KytSharerWindow_SetSession(KytSharerWindow* window, uint64_t session);
// The session the last click was made for (0 when no click is waiting for its answer).
uint64_t KytSharerWindow_GetCommandSession(KytSharerWindow* window);

KytSharerWindowState KytSharerWindow_GetState(KytSharerWindow* window);
kyt::win::HWND KytSharerWindow_GetHandle(KytSharerWindow* window);

// What the tests and the gallery look at.
struct KytSharerWindowView {
    KytUiWindow* window = nullptr;
    KytUiImage* logo = nullptr;
    KytUiCircularProgressBar* progress = nullptr;
    KytUiImageButton* pauseButton = nullptr;
    KytUiImageButton* disconnectButton = nullptr;
    KytUiImage* statusLight = nullptr;
    KytUiLabel* statusLabel = nullptr;
};
KytSharerWindowView KytSharerWindow_GetView(KytSharerWindow* window);
