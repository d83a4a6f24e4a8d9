// KytNotifyIcon: the application's icon in the notification area. It carries the product name as its tip, a rich
// tooltip (the host name, then the machine's broker id or the broker status line), balloons (session started and
// ended, service problems, configuration changed) and a context menu that controls the shared session (display,
// file transfer, access control, chat, the sharer window, suspend and resume, disconnect) and the main window. It
// belongs to the main window: every event of the icon arrives as one of the main window's messages 37768 to 38367
// (a balloon shown with a callback message changes the icon's message for good), and every menu command goes to
// the main window's WM_COMMAND.
//
// Where the desktop has no notification area (Xvfb, a desktop without a tray) the icon cannot be added: it says so
// in the log once, KytNotifyIcon_IsShown answers false, balloons are only logged, and the main window is not hidden
// to a notification area it could not be brought back from.
//
// The menu's commands act on the session the menu was opened for: the icon keeps that session's number
// (KytNotifyIcon_GetMenuSession), and the main window does nothing when another session replaced it meanwhile.
// UI thread only.
#pragma once

#include "platform/ui/win_types.h"

#include <cstdint>

struct KytMainWindow;
struct KytNotifyIcon;

constexpr uint32_t KYT_NOTIFY_ICON_ID = 1;
constexpr uint32_t KYT_NOTIFY_ICON_MESSAGE = 37768; // the icon's own callback message

// Menu ids beside the main window's commands (app/main_window_commands.h).
constexpr uint32_t KYT_NOTIFY_MNU_SHARING = 43768;
constexpr uint32_t KYT_NOTIFY_MNU_DISPLAY = 37868;
constexpr uint32_t KYT_NOTIFY_MNU_FILE_TRANSFER = 37968;
constexpr uint32_t KYT_NOTIFY_MNU_ACCESS = 38068;
constexpr int KYT_NOTIFY_MAX_DISPLAYS = 16;

// Creates the record, takes a sharer-window reference, adds the icon (NIM_ADD, then NIM_SETVERSION 4); null only
// when memory runs out (an icon the notification area refused is still a record: see KytNotifyIcon_IsShown).
KytNotifyIcon* KytNotifyIcon_New(KytMainWindow* mainWindow, kyt::win::HWND owner);
// Releases the sharer-window reference, removes the icon, frees the record.
void KytNotifyIcon_Free(KytNotifyIcon* icon);
// Whether the notification area holds the icon.
bool KytNotifyIcon_IsShown(const KytNotifyIcon* icon);
// Adds the icon again (after the task bar was made anew, or a notification area appeared); 1 when it is shown.
int KytNotifyIcon_Readd(KytNotifyIcon* icon);
// A balloon (text at most 255 characters, title at most 63); with a callback message other than 0 that message
// becomes the icon's callback message. Logged at INFO as well. 1, or -1 when no icon is shown.
int KytNotifyIcon_ShowBalloon(KytNotifyIcon* icon, const char* title, const char* text, uint32_t callbackMessage,
                              uint32_t infoFlags);
// The rich tooltip's text (UTF-8, lines split by CR LF), shown over the icon by the notification area.
void KytNotifyIcon_SetToolTipText(KytNotifyIcon* icon, const char* text);
// The tooltip window of the icon: the notification area shows the text set above; nothing else to do here.
void KytNotifyIcon_ShowTooltip(KytNotifyIcon* icon);
void KytNotifyIcon_HideTooltip(KytNotifyIcon* icon);
// Builds, shows and destroys the context menu at the cursor; the chosen command is posted to the main window.
// 1, or -1 when the menu cannot be made.
int KytNotifyIcon_ShowMenu(KytNotifyIcon* icon);
// The items' enabled and checked states of the open menu (file transfer, chat, access kinds).
void KytNotifyIcon_UpdateMenuState(KytNotifyIcon* icon);
// The number of the session the last menu was opened for (0: none was shared).
uint64_t KytNotifyIcon_GetMenuSession(const KytNotifyIcon* icon);

// What the tests see of a menu while it is open: called with the popup before it is tracked (null removes it).
using KytNotifyIconMenuHook = void (*)(void* user, kyt::win::HMENU menu);
void KytNotifyIcon_SetMenuHook(KytNotifyIconMenuHook hook, void* user);
