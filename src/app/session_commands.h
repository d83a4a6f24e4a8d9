// Session window commands: every user action of a session window is a numbered command with its menu text, an
// optional shortcut, and the rules that tell whether it is available ("CommandEnabled") and checked
// ("CommandActive"). The same commands are reached from the menu bar, the context popup menu (right click beside the
// remote image, or the toolbar's menu button) and the shortcuts caught by the keyboard hook. UI thread only.
#pragma once

#include "platform/ui/win_types.h"

#include <cstddef>
#include <cstdint>

struct KytSessionWindow;
struct CommandTable;

// Command ids (WM_COMMAND identifiers); the popup ids only name submenus.
enum KytSessionCommand : uint16_t {
    KYT_CMD_SESSION = 1000,
    KYT_CMD_VIEW_ONLY = 1001,
    KYT_CMD_VIEW_CERTIFICATE = 1002,
    KYT_CMD_STATUS_BAR = 1003,
    KYT_CMD_DISCONNECT = 1004,
    KYT_CMD_ACCESS_CONTROL = 1005,
    KYT_CMD_ACCESS_VIEWING = 1006, // 1006-1011: the access-control kinds 1-6 (id - 1005)
    KYT_CMD_ACCESS_CHAT = 1011,
    KYT_CMD_APPLY_KEYS = 1020,
    KYT_CMD_APPLY_KEYS_LOCAL = 1021,
    KYT_CMD_APPLY_KEYS_REMOTE = 1022,
    KYT_CMD_APPLY_KEYS_FULLSCREEN = 1023,
    KYT_CMD_SEND_UNICODE = 1024,
    KYT_CMD_RECORDING = 1030,
    KYT_CMD_DISPLAY = 1100,
    KYT_CMD_FULLSCREEN = 1101,
    KYT_CMD_ZOOM = 1102,
    KYT_CMD_ZOOM_AUTO = 1103,
    KYT_CMD_ZOOM_IN = 1104,
    KYT_CMD_ZOOM_OUT = 1105,
    KYT_CMD_ZOOM_FULL = 1106,
    KYT_CMD_MONITOR = 1110,      // the Active monitor popup, and the first surface's command
    KYT_CMD_MONITOR_LAST = 1125, // 1110-1125: surfaces 0-15 (id - 1110)
    KYT_CMD_ACTIONS = 1200,
    KYT_CMD_CTRL_ALT_DEL = 1201,
    KYT_CMD_FILE_TRANSFER = 1202,
    KYT_CMD_FILE_SEND = 1203,
    KYT_CMD_FILE_SHOW = 1204,
    KYT_CMD_CHAT = 1205,
    KYT_CMD_SYSTEM_INFO = 1206,
    KYT_CMD_EXEC = 1207,
    KYT_CMD_EXEC_SHOW = 1208,
    KYT_CMD_TYPE_CLIPBOARD = 1209,
    KYT_CMD_EXEC_NEW = 1300, // 1300 + task type
    KYT_CMD_BOOKMARKS = 1400,
    KYT_CMD_SHOW_BOOKMARKS = 1401,
    KYT_CMD_ADD_BOOKMARK = 1402,
};

// The longest clipboard text (UTF-16 units) that "Type Clipboard Contents" types.
constexpr size_t KYT_SESSION_TYPE_CLIPBOARD_MAX = 256;
// The most surfaces the Active monitor menu lists.
constexpr int KYT_SESSION_MAX_MONITORS = 16;

// Adds every command with its text and, when the table has the keyboard, its shortcut.
void KytSessionWindow_AddCommands(KytSessionWindow* window);
// The Session, Actions, Display and Bookmarks popups, each in the menu bar and in the context popup menu.
void KytSessionWindow_CreateMenus(KytSessionWindow* window);
// The "CommandEnabled" and "CommandActive" answers: 1 yes, 0 no, -1 for a command without a rule.
int KytSessionWindow_CommandEnabled(KytSessionWindow* window, uint32_t id);
int KytSessionWindow_CommandActive(KytSessionWindow* window, uint32_t id);
// Rebuilds the Active monitor submenu from the surface list.
void KytSessionWindow_UpdateMonitorMenu(KytSessionWindow* window);

// WM_COMMAND of the commands this part runs; false for those the window runs itself.
bool KytSessionWindow_OnCommand(KytSessionWindow* window, uint16_t id, uint16_t code);
// WM_INITMENUPOPUP: the recording text, the command-execution popup, then the enabled and checked states.
void KytSessionWindow_OnInitMenuPopup(KytSessionWindow* window, kyt::win::HMENU popup);
// A fired shortcut of the keyboard object: 1 when it belonged to an enabled command, which then ran.
int KytSessionWindow_RunShortcutCommand(KytSessionWindow* window, int index);
// The context popup menu at the screen point; the chosen command, 0 for none.
kyt::win::UINT KytSessionWindow_TrackContextMenu(KytSessionWindow* window, kyt::win::POINT screenPoint);

// Puts the input, command and toolbar parts into every session window made from now on (the window's hooks).
void KytSessionWindow_InstallParts();
