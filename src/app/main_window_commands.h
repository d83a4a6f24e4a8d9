// The main window's commands, menus and messages: the menu bar and its accelerators, the commands the window
// handles, the private messages that other threads post to it, the service health-check timer, the window title,
// the broker status line and the small window events (menu pop-up, cursor, minimising to the notification area).
// Everything here runs on the UI thread.
#pragma once

#include "platform/ui/win_types.h"

#include <cstdint>
#include <string>

class KytUiElement;
struct KytMainWindow;

// ---- private messages (WM_APP + 2001 to 2009) ----
constexpr uint32_t KYT_MAIN_WM_VAZ_STATE = 34769; // lParam: a KytVazClientInfo the handler frees
constexpr uint32_t KYT_MAIN_WM_SHARING_STARTED = 34770;
constexpr uint32_t KYT_MAIN_WM_SHARING_STOPPED = 34771;
constexpr uint32_t KYT_MAIN_WM_PAUSED_CHANGED = 34772;
constexpr uint32_t KYT_MAIN_WM_UPDATE_TITLE = 34773;
constexpr uint32_t KYT_MAIN_WM_START_SESSION = 34774; // wParam: event to signal, lParam: the sharee
constexpr uint32_t KYT_MAIN_WM_HEALTH_CHECK = 34775;
constexpr uint32_t KYT_MAIN_WM_RESTART = 34776;
constexpr uint32_t KYT_MAIN_WM_CONFIG_CHANGED = 34777;
// A command line handed over by a later start (lParam: a std::vector<std::string> the handler frees); the request
// to come forward is KytSingleton_GetActivateMessage().
constexpr uint32_t KYT_MAIN_WM_SINGLETON_CONNECT = 0xC002;
constexpr uint32_t KYT_MAIN_WM_LISTEN_FAILED = 34790; // the server could not listen: tell the user
// Notification-icon events: every message from the first to the last is one.
constexpr uint32_t KYT_MAIN_WM_ICON_FIRST = 37768;
constexpr uint32_t KYT_MAIN_WM_ICON_LAST = 38367;
constexpr uint32_t KYT_MAIN_WM_ICON_SERVICE_BALLOON = 38269;
constexpr uint32_t KYT_MAIN_WM_ICON_CONFIG_BALLOON = 38270;

// ---- the health-check timer ----
constexpr kyt::win::UINT_PTR KYT_MAIN_HEALTH_TIMER = 0;
constexpr uint32_t KYT_MAIN_HEALTH_FIRST_MS = 60000;
constexpr uint32_t KYT_MAIN_HEALTH_REPEAT_MS = 86400000;

// ---- commands ----
constexpr uint32_t KYT_MAIN_CMD_OK = 1; // Return in the window
constexpr uint32_t KYT_MAIN_MNU_FILE = 7000;
constexpr uint32_t KYT_MAIN_CMD_EXIT = 7001;
constexpr uint32_t KYT_MAIN_CMD_OPTIONS = 7100;
constexpr uint32_t KYT_MAIN_CMD_OPTIONS_USER = 7101;
constexpr uint32_t KYT_MAIN_CMD_OPTIONS_MACHINE = 7102;
constexpr uint32_t KYT_MAIN_MNU_HELP = 7200;
constexpr uint32_t KYT_MAIN_CMD_HELP_ONLINE = 7201;
constexpr uint32_t KYT_MAIN_CMD_HELP_FORUM = 7202;
constexpr uint32_t KYT_MAIN_CMD_ABOUT = 7205;
constexpr uint32_t KYT_MAIN_CMD_DEBUG_LOG = 7206;
constexpr uint32_t KYT_MAIN_CMD_DIAGNOSTICS = 7207;
constexpr uint32_t KYT_MAIN_MNU_BOOKMARKS = 7208;
constexpr uint32_t KYT_MAIN_CMD_SHOW_BOOKMARKS = 7209;
constexpr uint32_t KYT_MAIN_CMD_ADD_BOOKMARK = 7210;
constexpr uint32_t KYT_MAIN_MNU_INVITATION = 7400;
constexpr uint32_t KYT_MAIN_CMD_INVITATION_CREATE = 7401;
constexpr uint32_t KYT_MAIN_CMD_INVITATION_OPEN = 7402;
constexpr uint32_t KYT_MAIN_CMD_SHOW = 37769;
constexpr uint32_t KYT_MAIN_CMD_HIDE = 37770;
constexpr uint32_t KYT_MAIN_CMD_TRAY_EXIT = 37771;
constexpr uint32_t KYT_MAIN_CMD_SURFACE_FIRST = 37918; // display items of the notification menu
constexpr uint32_t KYT_MAIN_CMD_SURFACE_LAST = 37933;
constexpr uint32_t KYT_MAIN_CMD_ACCESS_FIRST = 38069; // access kinds 1 Viewing to 6 Chat
constexpr uint32_t KYT_MAIN_CMD_ACCESS_LAST = 38074;
constexpr uint32_t KYT_MAIN_CMD_SUSPEND = 43769;
constexpr uint32_t KYT_MAIN_CMD_RESUME = 43770;
constexpr uint32_t KYT_MAIN_CMD_SEND_FILE = 43771;
constexpr uint32_t KYT_MAIN_CMD_SHOW_TRANSFERS = 43772;
constexpr uint32_t KYT_MAIN_CMD_DISCONNECT = 43773;
constexpr uint32_t KYT_MAIN_CMD_SHOW_CHAT = 43774;
constexpr uint32_t KYT_MAIN_CMD_SHOW_SHARER = 43775;
constexpr uint32_t KYT_MAIN_CMD_HIDE_SHARER = 43776;

// The product's web pages opened by the Help menu.
constexpr const char* KYT_MAIN_HELP_URL = "https://www.drexkyt.net/help";
constexpr const char* KYT_MAIN_FORUM_URL = "https://www.drexkyt.net/forum";

// ---- the broker client's state (message 34769) ----
// The message carries a KytVazClientInfo of the broker library (core/vaz/vaz.h) in lParam; its handler frees it.
struct KytVazClientInfo;

// The status light of a broker state.
enum KytMainWindowLight : int {
    KytMainWindowLight_Grey = 0,
    KytMainWindowLight_Yellow = 1,
    KytMainWindowLight_Green = 2,
    KytMainWindowLight_Red = 3,
};
KytMainWindowLight KytMainWindow_GetStatusLight(uint32_t state);
// Shows a broker state on the window: the status light, the id box (the broker's id, grouped, while connected; the
// own address again once the connection is gone) and the status line with the tray tooltip. The message 34769.
void KytMainWindow_ShowBrokerState(KytMainWindow* window, const KytVazClientInfo* info);
// The text key of the status line of a broker state ("vazStatus.connecting" ...).
const char* KytMainWindow_GetStatusKey(uint32_t state);
// The status line: the state's text formatted with the broker's product name, followed by " - " and the connection
// information when debugging is asked for (KYT_CLIENT_DEBUG) in state 3; at most 255 bytes.
std::string KytMainWindow_FormatStatusText(uint32_t state, const char* connectionInfo, bool debug);

// ---- the window's operations ----

// Recomputes the title ("Drex Kyt", with " [Sharing Active]" or " [Sharing Paused]" while a session is shared)
// and sets it on the window.
void KytMainWindow_UpdateTitle(KytMainWindow* window);
// Recomputes the status line from the record (null: state 1) and keeps the record's state as the broker state.
void KytMainWindow_UpdateStatusText(KytMainWindow* window, const KytVazClientInfo* info);
// The options window for a scope of settings (1 user, 2 machine-wide, 3 both): focuses the open one, else runs a
// new one (its own modal loop) and frees it when it ends.
void KytMainWindow_OpenOptions(KytMainWindow* window, int scope);
// The access-control notification of one access kind to the current sharer's access control; 1, or -1 without one.
int KytMainWindow_SendAccessNotification(KytMainWindow* window, int kind, int value);
// Whether this build has what the command needs (its menu item is disabled otherwise).
bool KytMainWindow_IsCommandAvailable(uint32_t id);
// Builds the menu bar and the accelerators and attaches them to the window; 1 or -1.
int KytMainWindow_BuildMenuBar(KytMainWindow* window);
// The service health check (message 34775).
void KytMainWindow_CheckServiceHealth(KytMainWindow* window);
// Starts "<executable> restart" outside the application's process group and closes the window; false when the
// process cannot be started.
bool KytMainWindow_Restart(KytMainWindow* window);
// The id box's text of a broker id: groups of three digits separated by a blank ("123 456 789").
std::string KytMainWindow_FormatId(const char* id);
// The notification icon's tooltip: "Host: <host>" and CR LF (left out without a host name), then "Drex ID: <id>"
// in broker state 3, else the status line.
std::string KytMainWindow_FormatTrayToolTip(const char* host, uint32_t brokerState, const char* id,
                                            const char* statusLine);
// Hands the tooltip of the machine's host name and broker id or status to the notification icon.
void KytMainWindow_UpdateTrayToolTip(KytMainWindow* window);

// ---- window events (registered by the window) ----
int KytMainWindow_OnCommand(KytUiElement* element, void* user, intptr_t arg);
int KytMainWindow_OnUserMsg(KytUiElement* element, void* user, intptr_t arg);
int KytMainWindow_OnTimer(KytUiElement* element, void* user, intptr_t arg);
int KytMainWindow_OnInitMenuPopup(KytUiElement* element, void* user, intptr_t arg);
int KytMainWindow_OnSetCursor(KytUiElement* element, void* user, intptr_t arg);
int KytMainWindow_OnNotify(KytUiElement* element, void* user, intptr_t arg);
int KytMainWindow_OnTaskbarCreated(KytUiElement* element, void* user, intptr_t arg);
int KytMainWindow_OnWindowPositionChanged(KytUiElement* element, void* user, int x, int y, int width, int height);
