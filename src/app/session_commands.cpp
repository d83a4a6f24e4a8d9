/*
 * Turns the command ids of a session window into actions, and builds the menus, shortcuts and
 * hooks through which they arrive. CreateCommandsHook sets up the command table first, then the
 * commands, then the menus whose items refer to them. When a popup opens,
 * KytSessionWindow_OnInitMenuPopup renews its changing items and has the table update it, with
 * KytSessionWindow_CommandEnabled and KytSessionWindow_CommandActive registered as the table's
 * callbacks. A chosen id goes to KytSessionWindow_OnCommand, which leaves ids it does not handle
 * to its caller. The parts hang on the shared window record and are released together in
 * OnFreeHook.
 */
#include "app/session_commands.h"

#include "app/bookmark_editor.h"
#include "app/bookmarks_window.h"
#include "app/certificate_window.h"
#include "app/exec_events.h"
#include "app/sysreport_window.h"
#include "app/exec_sessions_window.h"
#include "app/session_input.h"
#include "app/session_toolbar.h"
#include "app/session_window_internal.h"
#include "channel/access.h"
#include "channel/companions.h"
#include "channel/exec/exec_channel_ex.h"
#include "utils/app.h"
#include "core/capabilities.h"
#include "core/input.h"
#include "core/settings.h"
#include "core/surface.h"
#include "platform/ui/keyhook.h"
#include "platform/ui/menu.h"
#include "platform/ui/shell.h"
#include "platform/ui/ui_thread.h"
#include "rtc/certstore.h"
#include "session/access_control.h"
#include "session/sharee.h"
#include "ui/command_table.h"
#include "ui/menus.h"
#include "ui/utilities.h"
#include "utils/i18n.h"
#include "utils/log.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytSessionWindow";

// Channel state of an open channel (KytSharee_GetChannelState).
constexpr int32_t CHANNEL_OPEN = 2;
// The system-query bit of the peer's exec capability mask.
constexpr uint32_t EXEC_CAP_SYSTEM_QUERY = 128;

// Null until CreateCommandsHook has made the window and again after OnFreeHook has freed it.
KytExecSessionsWindow* ExecWindowOf(KytSessionWindow* w)
{
    return static_cast<KytExecSessionsWindow*>(w->execWindow);
}

// Without an access control object nothing counts as allowed.
bool Allowed(KytSessionWindow* w, uint16_t kind)
{
    return w->accessControl && KytAccessControl_IsEnabled(w->accessControl, kind);
}

bool ChannelOpen(KytSessionWindow* w, const char* name)
{
    return w->sharee && KytSharee_GetChannelState(w->sharee, name) == CHANNEL_OPEN;
}

// The session's exec companion: the one the window was given, else the one the session made when its exec channel
// opened (gone again when the channel closes).
KytExecChannelEx* ExecCompanion(KytSessionWindow* w)
{
    if (w->execCompanion)
        return static_cast<KytExecChannelEx*>(w->execCompanion);
    return w->sharee ? static_cast<KytExecChannelEx*>(
                           KytShareeEx_GetCompanion(KytShareeEx_Of(w->sharee), KYT_CHANNEL_NAME_EXEC))
                     : nullptr;
}

// The modal system report window. Its executions go through the exec sessions window's link, which registers that
// window's handlers on the companion; they route each execution's events to the window that started it.
void ShowSystemReport(KytSessionWindow* w)
{
    // With a sessions window the report shares its link. Otherwise it runs on the companion
    // directly, and the event routing is set up on that companion before the report window is
    // made. With neither there is no report and the command does nothing.
    KytExecSessionsWindow* sessions = ExecWindowOf(w);
    KytSondrReportWindow* report = nullptr;
    if (sessions) {
        report = KytSondrReportWindow_NewForLink(w->hwnd, KytExecSessionsWindow_GetLink(sessions));
    } else if (KytExecChannelEx* exec = ExecCompanion(w)) {
        KytExecEvents_RouteToContextWindows(exec);
        report = KytSondrReportWindow_New(w->hwnd, exec);
    }
    if (report)
        KytSondrReportWindow_RunDialog(report); // frees the window
}

// The opposite of view-only mode; a window without an input object counts as not forwarding.
bool InputForwarded(KytSessionWindow* w)
{
    return w->input && KytInput_IsEnabled(w->input);
}

// The state functions answer 1 or 0 for a known state and -1 where they have none; this gives the
// first two.
int Bool(bool value)
{
    return value ? 1 : 0;
}

bool IsMonitorCommand(uint32_t id)
{
    return id >= KYT_CMD_MONITOR && id <= KYT_CMD_MONITOR_LAST;
}

// The peer's capabilities must define the action and must not flag it as disabled; as long as
// there is no session or no capabilities, it is unavailable.
bool CtrlAltDelAvailable(KytSessionWindow* w)
{
    KytCapabilities* caps = w->sharee ? KytSharee_GetCapabilities(w->sharee) : nullptr;
    const KytInputActionEntry* def =
        caps ? KytCapabilities_GetInputActionDef(caps, KYT_INPUT_ACTION_SECURE_ATTENTION) : nullptr;
    return def && !(def->flags & KYT_INPUT_ACTION_DISABLED);
}

void ToggleStatusBar(KytSessionWindow* w)
{
    w->statusVisible = !w->statusVisible;
    if (w->statusBar)
        ShowWindow(w->statusBar, w->statusVisible ? SW_SHOWNA : SW_HIDE);
    // The client size has not changed, so no WM_SIZE would come by itself. Sending one with the
    // current size makes the window lay out its content again around the bar that appeared or
    // went.
    if (w->hwnd) {
        RECT client;
        GetClientRect(w->hwnd, &client);
        SendMessageW(w->hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(client.right, client.bottom));
    }
}

// The peer's certificate in the modal details window, with the CA chain of the process's store and the target's
// name.
void ShowCertificate(KytSessionWindow* w)
{
    if (!w->peerCertificate)
        return;
    // The app reference is held just long enough to read the path of the known hosts file for the
    // store, and is given back before the dialog runs.
    KytApp* app = KytApp_Get();
    KytCertStore* store = KytCertStore_Get(app ? KytApp_GetKnownHostsFile(app) : nullptr);
    KytApp_Release();
    const KytSettings* settings = w->sharee ? KytSharee_GetSettings(w->sharee) : nullptr;
    const char* target = settings ? KytSettings_GetTargetId(settings) : nullptr;
    KytCertificateWindow* window = KytCertificateWindow_New(
        w->hwnd, w->peerCertificate, store ? KytCertStore_GetCaChain(store) : nullptr, nullptr, target);
    if (window)
        KytCertificateWindow_RunDialog(window); // frees the window
    // Released only after the dialog has ended, because the window was given the store's CA chain.
    if (store)
        KytCertStore_Release();
}

// The bookmark editor for a new bookmark of the session's target.
void AddBookmark(KytSessionWindow* w)
{
    // The null bookmark asks for a new one. Unlike the certificate and report windows, this editor
    // is not freed by its RunDialog, so it is freed here on the way out.
    KytAddEditBookmarkWindow* editor = KytAddEditBookmarkWindow_New(w->hwnd, nullptr);
    if (!editor)
        return;
    const KytSettings* settings = w->sharee ? KytSharee_GetSettings(w->sharee) : nullptr;
    KytAddEditBookmarkWindow_SetAddress(editor, settings ? KytSettings_GetTargetId(settings) : nullptr);
    KytAddEditBookmarkWindow_RunDialog(editor);
    KytAddEditBookmarkWindow_Free(editor);
}

void TypeClipboard(KytSessionWindow* w)
{
    char* text = GetClipboardTextX();
    if (!text)
        return;
    // Any result but 1 is only logged; what was already typed at the peer is not taken back.
    if (KytSessionWindow_TypeText(w, text) != 1)
        KYT_LOG_W(TAG, "KytSessionWindow_TypeText: the clipboard text was not sent whole");
    std::free(text);
}

} // namespace

// Gives 1 when the command can be used now, 0 when it cannot, and -1 when there is no rule for the
// id, as for full screen or disconnect. The answer is worked out from the current session state on
// every call, nothing is cached.
int KytSessionWindow_CommandEnabled(KytSessionWindow* w, uint32_t id)
{
    if (!w)
        return -1;
    // The ids of the access items are laid out so that taking away the submenu's own id leaves the
    // access kind. Renumbering either side alone would make an item act on another kind.
    if (id >= KYT_CMD_ACCESS_VIEWING && id <= KYT_CMD_ACCESS_CHAT)
        return Bool(w->accessControl &&
                    KytAccessControl_CanEnable(w->accessControl, static_cast<uint16_t>(id - KYT_CMD_ACCESS_CONTROL)));
    if (IsMonitorCommand(id)) {
        // The surface already on display is disabled, since choosing it would change nothing. The
        // distance from KYT_CMD_MONITOR is compared with the surface id.
        return Bool(w->surfaceManager && KytSurfaceManager_IsSelectEnabled(w->surfaceManager) &&
                    id - KYT_CMD_MONITOR != KytSurfaceManager_GetSurfaceId(w->surfaceManager));
    }
    switch (id) {
    case KYT_CMD_VIEW_ONLY:
        return Bool(Allowed(w, KYT_ACCESS_CONTROL_INTERACT));
    case KYT_CMD_VIEW_CERTIFICATE:
        return Bool(w->peerCertificate != nullptr);
    case KYT_CMD_APPLY_KEYS_LOCAL:
    case KYT_CMD_APPLY_KEYS_REMOTE:
    case KYT_CMD_APPLY_KEYS_FULLSCREEN:
        // The mode in force is disabled and the two others can be chosen. The three ids follow the
        // order of the mode values, so the difference from the first id is the mode.
        return Bool(w->applyKeyCombinations != static_cast<int32_t>(id - KYT_CMD_APPLY_KEYS_LOCAL));
    case KYT_CMD_RECORDING:
        return 1;
    case KYT_CMD_ZOOM_IN:
    case KYT_CMD_ZOOM_OUT:
    case KYT_CMD_ZOOM_FULL:
        // Manual zoom steps are offered only while automatic zoom is off.
        return Bool(!w->autoZoom);
    case KYT_CMD_CTRL_ALT_DEL:
        return Bool(Allowed(w, KYT_ACCESS_CONTROL_INTERACT) && CtrlAltDelAvailable(w));
    case KYT_CMD_FILE_SEND:
    case KYT_CMD_FILE_SHOW:
        // The transfers need their window's companion as well as the open channel.
        return Bool(Allowed(w, KYT_ACCESS_CONTROL_FILE_TRANSFER) && ChannelOpen(w, "KytFileTransfer") &&
                    KytShareeEx_GetCompanion(KytShareeEx_Of(w->sharee), "KytFileTransfer"));
    case KYT_CMD_CHAT:
        // The chat window is the chat companion's: it exists while the companion does.
        return Bool(Allowed(w, KYT_ACCESS_CONTROL_CHAT) && ChannelOpen(w, "KytChat") &&
                    KytShareeEx_GetCompanion(KytShareeEx_Of(w->sharee), "KytChat"));
    case KYT_CMD_SYSTEM_INFO:
        // Three things have to hold: an open exec channel, the exec right, and the system-query
        // bit in the capabilities that the exec sessions window holds for the server. A mask of
        // 128 passes the last test, one of 127 does not.
        return Bool(ChannelOpen(w, "KytExec") && Allowed(w, KYT_ACCESS_CONTROL_EXEC) &&
                    (KytExecSessionsWindow_GetServerCapset(ExecWindowOf(w)) & EXEC_CAP_SYSTEM_QUERY));
    case KYT_CMD_EXEC_SHOW:
        return Bool(w->execWindow != nullptr);
    case KYT_CMD_TYPE_CLIPBOARD: {
        // An empty clipboard and one longer than KYT_SESSION_TYPE_CLIPBOARD_MAX both disable the
        // command, as does view-only mode, in which typed text would not be forwarded.
        const size_t length = KytUiUtilities_GetClipboardTextLength();
        return Bool(length >= 1 && length <= KYT_SESSION_TYPE_CLIPBOARD_MAX && InputForwarded(w) &&
                    Allowed(w, KYT_ACCESS_CONTROL_INTERACT));
    }
    case KYT_CMD_SHOW_BOOKMARKS:
    case KYT_CMD_ADD_BOOKMARK:
        return 1;
    default:
        return -1;
    }
}

// Gives 1 when the option behind the command is on, 0 when it is off, and -1 for commands that
// have no such state. This is separate from being enabled: the key combination mode in force is
// active and disabled at once.
int KytSessionWindow_CommandActive(KytSessionWindow* w, uint32_t id)
{
    if (!w)
        return -1;
    // The mark follows what is granted now, whereas CommandEnabled asks whether the right could be
    // granted, so an item can be available without being marked.
    if (id >= KYT_CMD_ACCESS_VIEWING && id <= KYT_CMD_ACCESS_CHAT)
        return Bool(Allowed(w, static_cast<uint16_t>(id - KYT_CMD_ACCESS_CONTROL)));
    if (IsMonitorCommand(id))
        return Bool(w->surfaceManager && id - KYT_CMD_MONITOR == KytSurfaceManager_GetSurfaceId(w->surfaceManager));
    switch (id) {
    case KYT_CMD_VIEW_ONLY:
        // Also marked while the window has no input object, because no input reaches the peer then
        // either.
        return Bool(!InputForwarded(w));
    case KYT_CMD_APPLY_KEYS_LOCAL:
    case KYT_CMD_APPLY_KEYS_REMOTE:
    case KYT_CMD_APPLY_KEYS_FULLSCREEN:
        return Bool(w->applyKeyCombinations == static_cast<int32_t>(id - KYT_CMD_APPLY_KEYS_LOCAL));
    case KYT_CMD_SEND_UNICODE:
        return Bool(w->sendUnicode);
    case KYT_CMD_FULLSCREEN:
        return Bool(w->fullscreen);
    case KYT_CMD_ZOOM_AUTO:
        return Bool(w->autoZoom);
    case KYT_CMD_ZOOM_FULL:
        // Marked only for a manually set 100%; when automatic zoom happens to arrive at 100, the
        // automatic item carries the mark instead.
        return Bool(w->zoom == 100 && !w->autoZoom);
    default:
        return -1;
    }
}

// True means that the id belongs to this function, not that the action succeeded: a missing
// companion, for example, is logged and still gives true. Callers should not take the result as
// success.
bool KytSessionWindow_OnCommand(KytSessionWindow* w, uint16_t id, uint16_t)
{
    if (!w)
        return false;
    // Choosing an access item only sends a request with the default timeout. Nothing is switched
    // here, so the mark changes once the access control object reports the new state.
    if (id >= KYT_CMD_ACCESS_VIEWING && id <= KYT_CMD_ACCESS_CHAT) {
        if (w->accessControl)
            KytAccessControl_SendRequest(w->accessControl, static_cast<uint16_t>(id - KYT_CMD_ACCESS_CONTROL),
                                         KYT_ACCESS_CONTROL_DEFAULT_TIMEOUT);
        return true;
    }
    switch (id) {
    case KYT_CMD_VIEW_ONLY:
        if (w->input)
            KytInput_ToggleViewOnlyMode(w->input);
        KytSessionWindow_UpdateTitle(w);
        return true;
    case KYT_CMD_STATUS_BAR:
        ToggleStatusBar(w);
        return true;
    case KYT_CMD_APPLY_KEYS_LOCAL:
    case KYT_CMD_APPLY_KEYS_REMOTE:
    case KYT_CMD_APPLY_KEYS_FULLSCREEN:
        // The mode is again the distance from the first id of the group: the local item gives 0,
        // the remote one 1 and the full screen one 2, provided the ids stay consecutive.
        KytSessionWindow_SetApplyKeyCombinations(w, id - KYT_CMD_APPLY_KEYS_LOCAL);
        return true;
    case KYT_CMD_SEND_UNICODE:
        w->sendUnicode = !w->sendUnicode;
        return true;
    case KYT_CMD_CTRL_ALT_DEL:
        KytSharee_SendActionEvent(w->sharee, 0, KYT_INPUT_ACTION_SECURE_ATTENTION);
        return true;
    case KYT_CMD_TYPE_CLIPBOARD:
        TypeClipboard(w);
        return true;
    case KYT_CMD_VIEW_CERTIFICATE:
        ShowCertificate(w);
        return true;
    case KYT_CMD_CHAT:
        if (!KytShareeEx_Show(KytShareeEx_Of(w->sharee), "KytChat"))
            KYT_LOG_D(TAG, "KytSessionWindow_OnCommand: no chat companion to show");
        return true;
    case KYT_CMD_SYSTEM_INFO:
        ShowSystemReport(w);
        return true;
    case KYT_CMD_FILE_SEND:
        // The transfer window asks for the file and sends it.
        if (!KytShareeEx_SendFile(KytShareeEx_Of(w->sharee)))
            KYT_LOG_W(TAG, "KytSessionWindow_OnCommand: no file transfer to send with");
        return true;
    case KYT_CMD_FILE_SHOW:
        if (!KytShareeEx_Show(KytShareeEx_Of(w->sharee), "KytFileTransfer"))
            KYT_LOG_W(TAG, "KytSessionWindow_OnCommand: no file transfer to show");
        return true;
    case KYT_CMD_EXEC_SHOW:
        KytExecSessionsWindow_Show(ExecWindowOf(w));
        return true;
    case KYT_CMD_SHOW_BOOKMARKS:
        KytBookmarksWindow_Show();
        return true;
    case KYT_CMD_ADD_BOOKMARK:
        AddBookmark(w);
        return true;
    default:
        // The ids just above KYT_CMD_EXEC_NEW carry the task type, from 1 to 128: KYT_CMD_EXEC_NEW
        // + 5 opens the form for type 5. The base id itself stands for no type and is left out.
        if (id > KYT_CMD_EXEC_NEW && id <= KYT_CMD_EXEC_NEW + 128) {
            KytExecSessionsWindow_RunExecForm(ExecWindowOf(w), w->hwnd, id - KYT_CMD_EXEC_NEW);
            return true;
        }
        // Recording, disconnect, full screen, zoom and monitor commands have no case above, so
        // they are left to the caller.
        return false;
    }
}

// ---- The command table and the menus ----

namespace {

// The popups of a window's menus.
struct CommandState {
    // The handles are kept so that KytSessionWindow_OnInitMenuPopup can recognise a popup by
    // comparing it, and so that the monitor and exec popups can be emptied and filled again.
    // Deleting the record destroys no menu.
    HMENU session = nullptr;
    HMENU accessControl = nullptr;
    HMENU applyKeys = nullptr;
    HMENU actions = nullptr;
    HMENU fileTransfer = nullptr;
    HMENU exec = nullptr;
    HMENU display = nullptr;
    HMENU zoom = nullptr;
    HMENU monitor = nullptr;
    HMENU bookmarks = nullptr;
};

// Made on first use and the same record afterwards; null only when the allocation fails. A caller
// that must not create it has to test commandState first, as KytSessionWindow_UpdateMonitorMenu
// does.
CommandState* StateOf(KytSessionWindow* w)
{
    if (!w->commandState)
        w->commandState = new (std::nothrow) CommandState;
    return static_cast<CommandState*>(w->commandState);
}

// English texts for the keys the language tables may not hold yet.
struct Fallback {
    const char* key;
    const char* text;
};
// Searched from the top by exact key. A menu text missing here and in the language table shows up
// as its raw key, so a new menu key needs an entry.
constexpr Fallback FALLBACKS[] = {
    {"wndSession.mnuSession", "Session"},
    {"wndSession.mnuActions", "Actions"},
    {"wndSession.mnuDisplay", "Display"},
    {"wndSession.mnuBookmarks", "Bookmarks"},
    {"wndSession.mnuInputViewOnly", "View-Only Mode"},
    {"wndSession.mnuViewCert", "View Certificate"},
    {"wndSession.mnuDisconnect", "Disconnect"},
    {"wndSession.mnuAccessCtrl", "Access Control"},
    {"wndSession.mnuAccessCtrlViewing", "Viewing"},
    {"wndSession.mnuAccessCtrlInteract", "Interaction"},
    {"wndSession.mnuAccessCtrlClipboard", "Clipboard"},
    {"wndSession.mnuAccessCtrlFileTransfer", "File Transfer"},
    {"wndSession.mnuCmdExecution", "Remote Execution"},
    {"wndSession.mnuAccessCtrlChat", "Chat"},
    {"wndSession.mnuApplyKeys", "Apply Key Combinations"},
    {"wndSession.mnuApplyKeysLocal", "On this Computer"},
    {"wndSession.mnuApplyKeysRemote", "On the Remote Computer"},
    {"wndSession.mnuApplyKeysFullScreen", "Only in Fullscreen"},
    {"wndSession.mnuSendUnicode", "Send Input as Unicode"},
    {"wndSession.mnuStartRecording", "Start Recording"},
    {"wndSession.mnuStopRecording", "Stop Recording"},
    {"wndSession.mnuWindowFullscreen", "Full Screen"},
    {"wndSession.mnuZoom", "Zoom"},
    {"wndSession.mnuZoomAuto", "Auto Zoom"},
    {"wndSession.mnuZoomIn", "Zoom In"},
    {"wndSession.mnuZoomOut", "Zoom Out"},
    {"wndSession.mnuZoomFull", "100%"},
    {"wndSession.mnuActiveMonitor", "Active Monitor"},
    {"wndSession.mnuSendCtrlAltDel", "Send Ctrl+Alt+Del"},
    {"wndSession.mnuTypeClipboard", "Type Clipboard Contents"},
    {"wndSession.mnuFileTransfer", "File Transfer"},
    {"wndSession.mnuFileTransferSend", "Send File"},
    {"wndSession.mnuFileTransferShow", "Show File Transfers"},
    {"wndSession.mnuSondr", "System Info Query"},
    {"wndSession.mnuCmdExecutionShow", "Show Activity"},
    {"wndSession.mnuChat", "Chat"},
    {"wndSession.mnuShowBookmarks", "Show Bookmarks"},
    {"wndSession.mnuAddBookmark", "Add Bookmark"},
};

// An empty translation counts as missing. The order is the language table, then the English
// fallback, then the key itself, so the result is never null for a key that is not null.
const char* Text(const char* key)
{
    const char* text = KytT(key);
    if (text && *text)
        return text;
    for (const Fallback& f : FALLBACKS) {
        if (std::strcmp(f.key, key) == 0)
            return f.text;
    }
    return key;
}

// Bit masks: the second is the first plus bit 4, which adds Alt.
constexpr uint16_t CTRL_SHIFT = 3;
constexpr uint16_t CTRL_SHIFT_ALT = 7;

// A vk of 0 means that the command has no shortcut. Letters and digits are given as characters
// because their virtual key codes equal their ASCII codes; other keys are given by number.
struct CommandDef {
    uint16_t id;
    const char* key; // null: no text (no menu item)
    uint16_t modifiers;
    uint8_t vk;
};
// In the order they are added; shortcuts right after their command.
constexpr CommandDef COMMANDS[] = {
    {KYT_CMD_VIEW_ONLY, "wndSession.mnuInputViewOnly", 0, 0},
    {KYT_CMD_STATUS_BAR, nullptr, CTRL_SHIFT, 'D'},
    {1006, "wndSession.mnuAccessCtrlViewing", 0, 0},
    {1007, "wndSession.mnuAccessCtrlInteract", 0, 0},
    {1008, "wndSession.mnuAccessCtrlClipboard", 0, 0},
    {1009, "wndSession.mnuAccessCtrlFileTransfer", 0, 0},
    {1010, "wndSession.mnuCmdExecution", 0, 0},
    {1011, "wndSession.mnuAccessCtrlChat", 0, 0},
    {KYT_CMD_APPLY_KEYS_LOCAL, "wndSession.mnuApplyKeysLocal", 0, 0},
    {KYT_CMD_APPLY_KEYS_REMOTE, "wndSession.mnuApplyKeysRemote", 0, 0},
    {KYT_CMD_APPLY_KEYS_FULLSCREEN, "wndSession.mnuApplyKeysFullScreen", 0, 0},
    {KYT_CMD_SEND_UNICODE, "wndSession.mnuSendUnicode", CTRL_SHIFT, 'T'},
    {KYT_CMD_VIEW_CERTIFICATE, "wndSession.mnuViewCert", 0, 0},
    {KYT_CMD_RECORDING, "wndSession.mnuStartRecording", 0, 0},
    {KYT_CMD_DISCONNECT, "wndSession.mnuDisconnect", 0, 0},
    {KYT_CMD_CTRL_ALT_DEL, "wndSession.mnuSendCtrlAltDel", CTRL_SHIFT, 45}, // Insert
    {KYT_CMD_FILE_SEND, "wndSession.mnuFileTransferSend", 0, 0},
    {KYT_CMD_FILE_SHOW, "wndSession.mnuFileTransferShow", 0, 0},
    {KYT_CMD_EXEC_SHOW, "wndSession.mnuCmdExecutionShow", 0, 0},
    {KYT_CMD_SYSTEM_INFO, "wndSession.mnuSondr", 0, 0},
    {KYT_CMD_CHAT, "wndSession.mnuChat", 0, 0},
    {KYT_CMD_TYPE_CLIPBOARD, "wndSession.mnuTypeClipboard", CTRL_SHIFT_ALT, 'V'},
    {KYT_CMD_FULLSCREEN, "wndSession.mnuWindowFullscreen", CTRL_SHIFT, 13}, // Enter
    {KYT_CMD_ZOOM_AUTO, "wndSession.mnuZoomAuto", CTRL_SHIFT, 'Z'},
    {KYT_CMD_ZOOM_IN, "wndSession.mnuZoomIn", CTRL_SHIFT, 187},   // VK_OEM_PLUS
    {KYT_CMD_ZOOM_OUT, "wndSession.mnuZoomOut", CTRL_SHIFT, 189}, // VK_OEM_MINUS
    {KYT_CMD_ZOOM_FULL, "wndSession.mnuZoomFull", CTRL_SHIFT, '0'},
    {KYT_CMD_SHOW_BOOKMARKS, "wndSession.mnuShowBookmarks", CTRL_SHIFT, 'I'},
    {KYT_CMD_ADD_BOOKMARK, "wndSession.mnuAddBookmark", CTRL_SHIFT, 'N'},
};

// Only the id is passed on, so the command has to be in the table before a menu can show it.
void Append(KytSessionWindow* w, HMENU menu, uint16_t id)
{
    CommandTable_AppendMenuItem(w->commandTable, id, menu);
}

// The popup as a submenu item of a second menu (the same handle in the menu bar and the context menu).
void InsertShared(HMENU menu, HMENU popup, UINT id, const char* text)
{
    MENUITEMINFOX info;
    if (KytMenu_InitSubMenuItemInfo(&info, popup, id, text, 0) == 1)
        InsertMenuItemX(menu, id, FALSE, &info);
}

} // namespace

// Has to run before KytSessionWindow_CreateMenus, which refers to these commands by id.
void KytSessionWindow_AddCommands(KytSessionWindow* w)
{
    if (!w || !w->commandTable)
        return;
    for (const CommandDef& c : COMMANDS) {
        CommandTable_AddCommand(w->commandTable, c.id, c.key ? Text(c.key) : nullptr);
        if (c.vk)
            CommandTable_SetShortcut(w->commandTable, c.id, c.modifiers, c.vk);
    }
    // Every possible monitor gets its command now, with no text;
    // KytSessionWindow_UpdateMonitorMenu sets the name when the surface is known. A later surface
    // list then changes only texts and menu items, not the set of commands.
    for (uint16_t i = 0; i < KYT_SESSION_MAX_MONITORS; ++i) {
        const uint16_t id = static_cast<uint16_t>(KYT_CMD_MONITOR + i);
        CommandTable_AddCommand(w->commandTable, id, nullptr);
        // Ctrl+Shift+1 to Ctrl+Shift+9 select the first nine: index 0 gives '1' and index 8 gives
        // '9'. There is no digit for a tenth, and Ctrl+Shift+0 already belongs to the 100% zoom.
        if (i < 9)
            CommandTable_SetShortcut(w->commandTable, id, CTRL_SHIFT, static_cast<uint8_t>('1' + i));
    }
}

// Builds the menu bar and then hangs its four popups into the context menu. The two top menus are
// made only when missing, but the popups are appended on every call, so a second call for the same
// window would add them twice.
void KytSessionWindow_CreateMenus(KytSessionWindow* w)
{
    if (!w || !w->commandTable)
        return;
    CommandState* m = StateOf(w);
    if (!m)
        return;
    if (!w->menuBar)
        w->menuBar = CreateMenu();
    if (!w->contextMenu)
        w->contextMenu = CreatePopupMenu();

    m->session = KytMenu_AppendSubMenu(w->menuBar, KYT_CMD_SESSION, Text("wndSession.mnuSession"), 0);
    Append(w, m->session, KYT_CMD_VIEW_ONLY);
    m->accessControl = KytMenu_AppendSubMenu(m->session, KYT_CMD_ACCESS_CONTROL, Text("wndSession.mnuAccessCtrl"), 0);
    // Relies on the access ids being consecutive: an id put between the first and the last would
    // appear in this submenu too.
    for (uint16_t id = KYT_CMD_ACCESS_VIEWING; id <= KYT_CMD_ACCESS_CHAT; ++id)
        Append(w, m->accessControl, id);
    m->applyKeys = KytMenu_AppendSubMenu(m->session, KYT_CMD_APPLY_KEYS, Text("wndSession.mnuApplyKeys"), 0);
    for (uint16_t id = KYT_CMD_APPLY_KEYS_LOCAL; id <= KYT_CMD_APPLY_KEYS_FULLSCREEN; ++id)
        Append(w, m->applyKeys, id);
    Append(w, m->session, KYT_CMD_SEND_UNICODE);
    KytMenu_AppendSeparator(m->session);
    Append(w, m->session, KYT_CMD_VIEW_CERTIFICATE);
    KytMenu_AppendSeparator(m->session);
    // This text is only a start value; it switches between starting and stopping each time the
    // Session popup opens.
    Append(w, m->session, KYT_CMD_RECORDING);
    KytMenu_AppendSeparator(m->session);
    Append(w, m->session, KYT_CMD_DISCONNECT);

    m->actions = KytMenu_AppendSubMenu(w->menuBar, KYT_CMD_ACTIONS, Text("wndSession.mnuActions"), 0);
    Append(w, m->actions, KYT_CMD_CTRL_ALT_DEL);
    Append(w, m->actions, KYT_CMD_TYPE_CLIPBOARD);
    KytMenu_AppendSeparator(m->actions);
    m->fileTransfer = KytMenu_AppendSubMenu(m->actions, KYT_CMD_FILE_TRANSFER, Text("wndSession.mnuFileTransfer"), 0);
    Append(w, m->fileTransfer, KYT_CMD_FILE_SEND);
    Append(w, m->fileTransfer, KYT_CMD_FILE_SHOW);
    m->exec = KytMenu_AppendSubMenu(m->actions, KYT_CMD_EXEC, Text("wndSession.mnuCmdExecution"), 0);
    // Only a first filling: the popup is emptied and built anew whenever it opens, with the task
    // types ahead of this item.
    Append(w, m->exec, KYT_CMD_EXEC_SHOW);
    KytMenu_AppendSeparator(m->actions);
    Append(w, m->actions, KYT_CMD_SYSTEM_INFO);
    KytMenu_AppendSeparator(m->actions);
    Append(w, m->actions, KYT_CMD_CHAT);

    m->display = KytMenu_AppendSubMenu(w->menuBar, KYT_CMD_DISPLAY, Text("wndSession.mnuDisplay"), 0);
    Append(w, m->display, KYT_CMD_FULLSCREEN);
    KytMenu_AppendSeparator(m->display);
    m->zoom = KytMenu_AppendSubMenu(m->display, KYT_CMD_ZOOM, Text("wndSession.mnuZoom"), 0);
    Append(w, m->zoom, KYT_CMD_ZOOM_AUTO);
    KytMenu_AppendSeparator(m->zoom);
    Append(w, m->zoom, KYT_CMD_ZOOM_IN);
    Append(w, m->zoom, KYT_CMD_ZOOM_OUT);
    Append(w, m->zoom, KYT_CMD_ZOOM_FULL);
    // Left empty here; KytSessionWindow_UpdateMonitorMenu fills it from the surface list.
    m->monitor = KytMenu_AppendSubMenu(m->display, KYT_CMD_MONITOR, Text("wndSession.mnuActiveMonitor"), 0);

    m->bookmarks = KytMenu_AppendSubMenu(w->menuBar, KYT_CMD_BOOKMARKS, Text("wndSession.mnuBookmarks"), 0);
    Append(w, m->bookmarks, KYT_CMD_SHOW_BOOKMARKS);
    Append(w, m->bookmarks, KYT_CMD_ADD_BOOKMARK);

    // The context menu gets the same popup handles as the menu bar, not copies, so one refresh of
    // a popup serves both places.
    InsertShared(w->contextMenu, m->session, KYT_CMD_SESSION, Text("wndSession.mnuSession"));
    InsertShared(w->contextMenu, m->actions, KYT_CMD_ACTIONS, Text("wndSession.mnuActions"));
    InsertShared(w->contextMenu, m->display, KYT_CMD_DISPLAY, Text("wndSession.mnuDisplay"));
    InsertShared(w->contextMenu, m->bookmarks, KYT_CMD_BOOKMARKS, Text("wndSession.mnuBookmarks"));
}

// Rebuilds the whole submenu from the current surface list. It changes menus and must therefore
// run on the UI thread; UpdateMonitorMenuHook takes care of that for calls from elsewhere.
void KytSessionWindow_UpdateMonitorMenu(KytSessionWindow* w)
{
    // commandState is tested here because StateOf would otherwise create an empty record for a
    // window whose menus do not exist.
    if (!w || !w->commandTable || !w->commandState)
        return;
    CommandState* m = StateOf(w);
    if (!m->monitor)
        return;
    SurfaceDescriptor surfaces[KYT_SESSION_MAX_MONITORS];
    // Without a surface manager the count is 0, and the submenu simply ends up empty.
    const int count =
        w->surfaceManager ? KytSurfaceManager_GetSurfaces(w->surfaceManager, surfaces, KYT_SESSION_MAX_MONITORS) : 0;
    // Deleting position 0 moves the rest up, so the loop ends when no item is left.
    while (GetMenuItemCount(m->monitor) > 0)
        DeleteMenu(m->monitor, 0, MF_BYPOSITION);
    for (int i = 0; i < count; ++i) {
        char name[64] = {};
        // A surface without a name is left out, but the others keep the id of their own position:
        // if the second of three is skipped, the third still has KYT_CMD_MONITOR + 2, and so its
        // shortcut.
        if (KytSurfaceManager_GetSurfaceName(w->surfaceManager, &surfaces[i], i + 1, name) != 1)
            continue;
        const uint16_t id = static_cast<uint16_t>(KYT_CMD_MONITOR + i);
        // The name goes into the table first, since the item is appended by id alone.
        CommandTable_SetText(w->commandTable, id, name);
        Append(w, m->monitor, id);
    }
}

void KytSessionWindow_OnInitMenuPopup(KytSessionWindow* w, HMENU popup)
{
    if (!w || !w->commandTable || !popup)
        return;
    CommandState* m = StateOf(w);
    if (m && popup == m->session) {
        // Read at the moment of opening, so the text fits even if recording was started or stopped
        // from elsewhere.
        const bool recording = w->sharee && KytSharee_IsRecording(w->sharee);
        CommandTable_SetText(w->commandTable, KYT_CMD_RECORDING,
                             Text(recording ? "wndSession.mnuStopRecording" : "wndSession.mnuStartRecording"));
    } else if (m && popup == m->exec) {
        // The exec-sessions window puts one item per task type here (1300 + type); without it only "show".
        while (GetMenuItemCount(m->exec) > 0)
            DeleteMenu(m->exec, 0, MF_BYPOSITION);
        // The separator is added only when the call reports no failure; otherwise the show item
        // stands alone at the top.
        if (KytExecSessionsWindow_AppendNewItems(ExecWindowOf(w), -1, KYT_CMD_EXEC_NEW, m->exec) >= 0)
            KytMenu_AppendSeparator(m->exec);
        Append(w, m->exec, KYT_CMD_EXEC_SHOW);
    }
    // Comes last so that items just added or renamed are covered as well. It runs for any popup,
    // also one with no special handling above.
    CommandTable_UpdateMenu(w->commandTable, popup);
}

int KytSessionWindow_RunShortcutCommand(KytSessionWindow* w, int index)
{
    // The table takes the index as one byte. Without the upper bound, 256 would wrap to 0 and run
    // the wrong shortcut.
    if (!w || !w->commandTable || index < 0 || index > 255)
        return -1;
    return CommandTable_OnShortcut(w->commandTable, static_cast<uint8_t>(index)) == 1 ? 1 : -1;
}

// ---- Toolbar hooks ----

namespace {

void CreateToolbarHook(KytSessionWindow* w)
{
    w->toolbar = KytSessionToolbar_New(w);
}

void ShowToolbarHook(KytSessionWindow* w, bool visible)
{
    KytSessionToolbar_Show(w->toolbar, visible);
    // Runs after the toolbar call, since the change between full screen and window also decides
    // who gets the key combinations when they apply only in full screen.
    KytSessionWindow_UpdateKeyboardGrab(w); // entering or leaving full screen
}

void SetToolbarDpiHook(KytSessionWindow* w, uint32_t dpi)
{
    KytSessionToolbar_SetDpi(w->toolbar, dpi);
}

// Gives the toolbar's rectangle in the client coordinates of the session window; with a hidden or
// missing bar it returns false and leaves rect untouched.
bool GetToolbarRectHook(KytSessionWindow* w, RECT* rect)
{
    const HWND bar = KytSessionToolbar_GetWindow(w->toolbar);
    if (!bar || !IsWindowVisible(bar) || !w->hwnd)
        return false;
    RECT r;
    GetWindowRect(bar, &r);
    // Only the corner is converted and the size is added back. A bar at screen 500,100 to 900,140
    // over a client area starting at 400,100 becomes 100,0 to 500,40.
    POINT topLeft{r.left, r.top};
    ScreenToClient(w->hwnd, &topLeft);
    *rect = RECT{topLeft.x, topLeft.y, topLeft.x + (r.right - r.left), topLeft.y + (r.bottom - r.top)};
    return true;
}

int OnNewHook(KytSessionWindow* w)
{
    return KytSessionWindow_InputNew(w);
}

// Each pointer is cleared right after its object is freed. A menu message or monitor update that
// arrives during the rest of the teardown then finds no command table and returns at once.
void OnFreeHook(KytSessionWindow* w)
{
    KytExecSessionsWindow_Free(ExecWindowOf(w));
    w->execWindow = nullptr;
    CommandTable_Free(w->commandTable);
    w->commandTable = nullptr;
    // The record is held untyped, so the cast is needed to delete it as what it is.
    delete static_cast<CommandState*>(w->commandState);
    w->commandState = nullptr;
    KytSessionToolbar_Free(w->toolbar);
    w->toolbar = nullptr;
    KytSessionWindow_InputFree(w);
}

// The monitor menu changes after a surface list, which arrives on the receive thread.
constexpr UINT MSG_MONITOR_MENU = KYT_SESSION_MSG_MONITOR_MENU;

// Menus are changed on the UI thread only, so a call from another thread posts a message that
// HandleInputHook turns back into the update, and does not wait for it. Before the window exists
// the call is dropped; CreateCommandsHook fills the menu itself.
void UpdateMonitorMenuHook(KytSessionWindow* w)
{
    if (kyt::win::IsUiThread())
        KytSessionWindow_UpdateMonitorMenu(w);
    else if (w->hwnd)
        PostMessageW(w->hwnd, MSG_MONITOR_MENU, 0, 0);
}

// Files dropped on the window are sent when sending is available; folders and what cannot be read are left out.
void SendDroppedFiles(KytSessionWindow* w, HDROP drop)
{
    // The index 0xFFFFFFFF asks for the number of files instead of a name.
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFFu, nullptr, 0);
    // Asked once for the whole drop: the right, the open channel and the transfer companion must
    // all be there, or no file of it is sent.
    const bool enabled = KytSessionWindow_CommandEnabled(w, KYT_CMD_FILE_SEND) > 0;
    for (UINT i = 0; enabled && i < count; ++i) {
        // With no buffer the call returns the length without the NUL, hence the extra unit in the
        // allocation.
        const UINT units = DragQueryFileW(drop, i, nullptr, 0);
        auto* wide = static_cast<WCHAR*>(std::calloc(units + 1, sizeof(WCHAR)));
        // A name that comes back with another length than announced is treated as unreadable, and
        // path stays null.
        char* path = wide && DragQueryFileW(drop, i, wide, units + 1) == units
                         ? KytUiUtilities_Utf16ToUtf8(wide, static_cast<int>(units))
                         : nullptr;
        std::free(wide);
        struct stat st {};
        // Only regular files pass. stat follows symbolic links, so a link to a file is sent and a
        // link to a folder is refused. One refused item does not stop those after it.
        if (!path || stat(path, &st) != 0 || !S_ISREG(st.st_mode))
            KYT_LOG_W(TAG, "KytSessionWindow: a dropped item is not a file to send");
        else if (!KytShareeEx_SendPath(KytShareeEx_Of(w->sharee), path))
            KYT_LOG_W(TAG, "KytSessionWindow: no file transfer to send a dropped file with");
        std::free(path);
    }
    if (!enabled && count > 0)
        KYT_LOG_W(TAG, "KytSessionWindow: files dropped while sending files is not available");
    // Reached on every path, also when nothing was sent, because the drop handle has to be
    // released; it must not be used after this.
    DragFinish(drop);
}

bool HandleInputHook(KytSessionWindow* w, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    // The posted half of UpdateMonitorMenuHook, now on the UI thread. This message and dropped
    // files are consumed here with result 0; everything else goes on to the session's input
    // handling.
    if (msg == MSG_MONITOR_MENU) {
        KytSessionWindow_UpdateMonitorMenu(w);
        *result = 0;
        return true;
    }
    if (msg == WM_DROPFILES) {
        SendDroppedFiles(w, reinterpret_cast<HDROP>(wParam));
        *result = 0;
        return true;
    }
    return KytSessionWindow_HandleInput(w, msg, wParam, lParam, result);
}

// The user pointer is the window given at registration in CreateCommandsHook; the table passes it
// back unchanged.
int32_t EnabledCallback(void* user, CommandTable*, uint32_t id)
{
    return KytSessionWindow_CommandEnabled(static_cast<KytSessionWindow*>(user), id);
}

int32_t ActiveCallback(void* user, CommandTable*, uint32_t id)
{
    return KytSessionWindow_CommandActive(static_cast<KytSessionWindow*>(user), id);
}

void CreateCommandsHook(KytSessionWindow* w)
{
    // Settled before the menus exist, so the mark in the key combinations submenu shows the local
    // mode from the start.
    if (w->applyKeyCombinations != KYT_APPLY_KEYS_LOCAL && kyt::keyhook::IsWayland()) {
        KYT_LOG_W(TAG, "KytSessionWindow_Create: key combinations stay local under Wayland");
        w->applyKeyCombinations = KYT_APPLY_KEYS_LOCAL;
    }
    const KytSettings* settings = w->sharee ? KytSharee_GetSettings(w->sharee) : nullptr;
    // Shortcuts are on unless the session's settings turn them off; a window without a session has
    // them too.
    const bool shortcuts = settings ? KytSettings_GetSessionShortcutsEnabled(settings) : true;
    // A null keyboard leaves the table without a source for shortcuts, while the menu commands
    // stay usable.
    w->commandTable = CommandTable_New(w->hwnd, shortcuts ? w->keyboard : nullptr);
    if (!w->commandTable) {
        KYT_LOG_W(TAG, "KytSessionWindow_Create: no command table");
        // The window goes on without menus, file drops and the exec sessions window. The other
        // functions here test commandTable for this case.
        return;
    }
    CommandTable_RegisterCallback(w->commandTable, "CommandEnabled", EnabledCallback, w);
    CommandTable_RegisterCallback(w->commandTable, "CommandActive", ActiveCallback, w);
    // The order matters: menu items refer to commands by id, and the monitor submenu has to exist
    // before it can be filled.
    KytSessionWindow_AddCommands(w);
    KytSessionWindow_CreateMenus(w);
    KytSessionWindow_UpdateMonitorMenu(w);
    DragAcceptFiles(w->hwnd, TRUE);
    // The session's execution history, hidden until an execution starts.
    KytExecLink link;
    // The link's session stays null for a window without a sharee.
    link.session = w->sharee ? KytShareeEx_Of(w->sharee) : nullptr;
    w->execWindow = KytExecSessionsWindow_New(w->hwnd, link, w->sharee, w->accessControl);
}

} // namespace

// Runs the context menu at a screen position and returns the chosen id, or 0 when nothing was
// chosen or there is no menu. The command is not carried out here: TPM_RETURNCMD hands the id back
// instead of sending WM_COMMAND, so the caller has to act on it.
UINT KytSessionWindow_TrackContextMenu(KytSessionWindow* w, POINT screen)
{
    if (!w || !w->hwnd || !w->contextMenu)
        return 0;
    // The menu takes the keys while it runs: the window's keyboard grab would keep them.
    kyt::keyhook::ReleaseKeyboardGrab(w->hwnd);
    // Each popup that opens refreshes its items (WM_INITMENUPOPUP to the window).
    const BOOL chosen = TrackPopupMenuEx(w->contextMenu, TPM_RETURNCMD, screen.x, screen.y, w->hwnd, nullptr);
    // The menu runs its own message loop, in which the window may have been destroyed, so the
    // handle is tested again before the keyboard grab is restored.
    if (w->hwnd)
        KytSessionWindow_UpdateKeyboardGrab(w);
    return chosen > 0 ? static_cast<UINT>(chosen) : 0;
}

// Connects the functions of this group to the session window code. No window is passed, so the set
// is not tied to one window.
void KytSessionWindow_InstallParts()
{
    // Value-initialised, so a hook that is added to the struct but not assigned below is null and
    // not garbage.
    KytSessionWindowHooks hooks{};
    hooks.OnNew = OnNewHook;
    hooks.OnFree = OnFreeHook;
    hooks.CreateToolbar = CreateToolbarHook;
    hooks.ShowToolbar = ShowToolbarHook;
    hooks.SetToolbarDpi = SetToolbarDpiHook;
    hooks.GetToolbarRect = GetToolbarRectHook;
    hooks.HandleInput = HandleInputHook;
    hooks.OnCommand = KytSessionWindow_OnCommand;
    hooks.CreateCommands = CreateCommandsHook;
    hooks.OnInitMenuPopup = KytSessionWindow_OnInitMenuPopup;
    hooks.UpdateMonitorMenu = UpdateMonitorMenuHook;
    KytSessionWindow_SetHooks(&hooks);
}
