// KytMainWindow: the application's one top-level window. It shows the machine's own id and password for a remote
// user, a target box and Connect button for an outgoing session and the broker's state in its status bar. Without
// the unattended service it runs the listening sharing server in process and answers its sharer, authentication and
// access callbacks; it keeps the list of open session windows and closes them at the end. Its menus, commands,
// private messages and status texts are in app/main_window_commands.h; outgoing connections
// (KytMainWindow_ConnectToTarget, KytMainWindow_StartSession) in app/connection.h.
//
// Threads: everything runs on the UI thread except the callbacks that the server, the sharers and their
// authentication objects call on their own threads; those only post the window's private messages or call
// thread-safe services.
#pragma once

#include "platform/ui/win_types.h"

struct KytMainWindow;
struct KytSessionWindow;
struct KytSettings;
struct KytSharer;

// Creates the record, the window and every service it runs; null on failure (everything made so far is freed).
// The settings are not owned and must outlive the window.
KytMainWindow* KytMainWindow_New(KytSettings* settings);
// The toolkit's message loop until WM_QUIT; its result.
int KytMainWindow_Run(KytMainWindow* window);
// Brings the window back: visible, restored from the notification area, in front, the target box focused.
void KytMainWindow_Show(KytMainWindow* window);
// Appends to the session list and resets the user-activity event; true (also for a null window).
bool KytMainWindow_AddSessionWindow(KytMainWindow* window, KytSessionWindow* sessionWindow);
// Removes it from the list; the event is set again when the list becomes empty; true.
bool KytMainWindow_RemoveSessionWindow(KytMainWindow* window, KytSessionWindow* sessionWindow);
// The number of open session windows (0 for a null window).
int KytMainWindow_GetSessionWindowCount(KytMainWindow* window);
// The sharer of the active incoming session, or null.
KytSharer* KytMainWindow_GetCurrentSharer(KytMainWindow* window);
// The paused state of the current sharer's sharing; false when nothing is shared.
bool KytMainWindow_IsSharingPaused(KytMainWindow* window);
// Ends every session of the window: the current sharer (0x10002), the server, every session window's session
// (0x10001).
void KytMainWindow_CloseAll(KytMainWindow* window);
// Ends the application as File > Exit does once the user agreed: the main window closes without the question
// about running sessions, which end. Safe from any thread (it only sets a flag and posts WM_CLOSE); the signal
// watcher calls it for SIGINT and SIGTERM.
void KytMainWindow_PostExit(kyt::win::HWND hwnd);
// Destroys everything the window made and the record. Normally called from the window's "OnDestroy".
void KytMainWindow_Free(KytMainWindow* window);
