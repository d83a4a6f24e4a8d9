/*
 * Keeps the application's icon in the desktop's notification area, with its tooltip and balloons,
 * and builds its popup menu anew at each opening. The struct holds one notification record that
 * adding, re-adding and removing the icon share; balloons go out from a copy of it. To open a
 * menu, the current session is copied into a SessionView, the items are appended from it, and a
 * second reading sets ticks and greyed items. Menu handles live only until tracking ends, while
 * the session id stays, so that a command arriving later can still be tied to its session.
 */
#include "app/notify_icon.h"

#include "app/main_window_commands.h"
#include "app/main_window_internal.h"
#include "app/sharer_window.h"
#include "channel/channel.h"
#include "core/surface.h"
#include "platform/ui/notify_icon.h"
#include "platform/ui/shell.h"
#include "platform/ui/window.h"
#include "session/access_control.h"
#include "session/shared.h"
#include "session/sharer.h"
#include "session/sharing.h"
#include "shared/resource.h"
#include "ui/menus.h"
#include "ui/utilities.h"
#include "utils/i18n.h"
#include "utils/log.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytNotifyIcon";
constexpr int kAccessKinds = 6; // 1 Viewing to 6 Chat
constexpr uint16_t kFileTransferKind = 4;
constexpr uint16_t kChatKind = 6;
constexpr int32_t kChannelStarted = 2;

// One hook for the whole process, called with the finished popup just before it is tracked.
KytNotifyIconMenuHook g_menuHook = nullptr;
void* g_menuHookUser = nullptr;

// A text without a translation shows its key, so callers need no null check.
const char* Text(const char* key)
{
    const char* text = KytT(key);
    return text ? text : key;
}

// The text in UTF-16 cut to fit a field of n units with its terminator.
template <size_t N> void CopyField(WCHAR (&field)[N], const char* text)
{
    size_t length = 0;
    WCHAR* wide = KytUiUtilities_Utf8ToUtf16(text ? text : "", &length);
    size_t n = 0;
    if (wide) {
        // Stops at N - 1 units so the terminator always fits; a failed conversion leaves n at 0
        // and the field empty. With N = 4 and the units a, b, D83D, DE00, the loop ends at n = 3
        // on the high surrogate D83D, and the step below takes n back to 2, leaving "ab".
        for (; n < length && n + 1 < N; ++n)
            field[n] = wide[n];
        // A surrogate pair is never cut in half.
        if (n > 0 && n < length && field[n - 1] >= 0xD800 && field[n - 1] <= 0xDBFF)
            --n;
    }
    field[n] = 0;
    std::free(wide);
}

// What the menu shows of the session it is opened for, read while that session cannot go.
struct SessionView {
    bool paused = false;
    std::vector<std::string> displays;
    // A position in displays, not a surface id; -1 while no listed display is the captured one.
    int checkedDisplay = -1;
    bool fileTransferStarted = false;
    bool chatStarted = false;
    // Indexed by the access kind itself, 1 to 6, hence one element more; element 0 stays unused.
    bool kindEnabled[kAccessKinds + 1] = {};
    bool kindChangeable[kAccessKinds + 1] = {};
};

// Copies everything into the view, names included, so that nothing of the sharer is touched after
// the call. False means the session could not be reached. Displays are appended, so each call
// needs a fresh view.
bool ReadSession(KytMainWindow* w, uint64_t session, SessionView* view)
{
    return KytMainWindow_WithSession(w, session, [view](KytSharer* sharer) {
        KytShared* shared = KytSharer_GetShared(sharer);
        view->paused = KytSharing_IsPaused(KytShared_GetSharing(shared));
        // The list and the id the sharer holds: the menu does not wait for the system host here.
        KytSurfaceManager* surfaces = KytShared_GetSurfaceManager(shared);
        SurfaceDescriptor list[KYT_NOTIFY_MAX_DISPLAYS] = {};
        const int count = KytSurfaceManager_GetSurfaces(surfaces, list, KYT_NOTIFY_MAX_DISPLAYS);
        const int captured = KytSharer_GetSurfaceId(sharer);
        for (int i = 0; i < count; ++i) {
            char name[64] = {};
            if (KytSurfaceManager_GetSurfaceName(surfaces, &list[i], i + 1, name) != 1)
                std::snprintf(name, sizeof(name), "%d", i + 1);
            view->displays.emplace_back(name);
            // Surface ids need not match positions: with ids 3 and 5 listed and 5 captured,
            // checkedDisplay becomes 1, and the menu ticks its second entry.
            if (list[i].index == captured)
                view->checkedDisplay = i;
        }
        view->fileTransferStarted = KytSharer_GetChannelState(sharer, KYT_CHANNEL_NAME_FILE_TRANSFER) == kChannelStarted;
        view->chatStarted = KytSharer_GetChannelState(sharer, KYT_CHANNEL_NAME_CHAT) == kChannelStarted;
        KytAccessControl* ac = KytShared_GetAccessControl(shared);
        for (int kind = 1; kind <= kAccessKinds; ++kind) {
            view->kindEnabled[kind] = KytAccessControl_IsEnabled(ac, static_cast<uint16_t>(kind));
            view->kindChangeable[kind] = KytAccessControl_CanEnable(ac, static_cast<uint16_t>(kind));
        }
    });
}

} // namespace

struct KytNotifyIcon {
    uint32_t id = KYT_NOTIFY_ICON_ID;
    HWND owner = nullptr;
    KytMainWindow* mainWindow = nullptr;
    KytSharerWindow* sharerWindow = nullptr; // a reference
    KytResource* theme = nullptr;            // a reference, for the application icon
    bool serviceMode = false;
    bool shown = false; // the notification area holds the icon
    // The lasting record behind adding and deleting. Balloon texts never enter it, so adding the
    // icon again does not repeat an old balloon.
    NOTIFYICONDATAW data;
    std::string toolTip; // the rich tooltip's text
    // The open menu and its sub-menus.
    HMENU popup = nullptr;
    HMENU sharingMenu = nullptr;
    HMENU displayMenu = nullptr;
    HMENU fileTransferMenu = nullptr;
    HMENU accessMenu = nullptr;
    uint64_t menuSession = 0; // the session the last menu was opened for
};

namespace {

// Used for the first adding and for each later one; a failure leaves shown false, and the other
// calls then skip the notification area.
bool Add(KytNotifyIcon* icon)
{
    // Set before the tooltip is handed over below, because KytNotifyIcon_SetToolTipText only
    // stores the text while shown is false.
    icon->shown = Shell_NotifyIconW(NIM_ADD, &icon->data) != FALSE;
    if (!icon->shown)
        return false;
    // The version belongs to the added icon and is lost when it is deleted, so it is set after
    // every adding.
    NOTIFYICONDATAW version = icon->data;
    version.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &version);
    if (!icon->toolTip.empty())
        KytNotifyIcon_SetToolTipText(icon, icon->toolTip.c_str());
    return true;
}

void AddAccessItems(HMENU menu)
{
    // The order must follow the access kinds, because kind k takes label k - 1 and command
    // ACCESS_FIRST + k - 1: kind 4 gets the file transfer label and ACCESS_FIRST + 3.
    // KytNotifyIcon_UpdateMenuState finds the items by the same sum.
    static const char* const kKeys[kAccessKinds] = {
        "accessControl.mnuViewing",      "accessControl.mnuInteract",   "accessControl.mnuClipboard",
        "accessControl.mnuFileTransfer", "accessControl.mnuRemoteExec", "accessControl.mnuChat",
    };
    for (int kind = 1; kind <= kAccessKinds; ++kind)
        KytMenu_AppendItem(menu, KYT_MAIN_CMD_ACCESS_FIRST + kind - 1, Text(kKeys[kind - 1]), 0);
}

// Fills in what is fixed for one opening: the display tick and the choice between hide and show,
// and between resume and suspend. The states of file transfer, chat and access items are left to
// KytNotifyIcon_UpdateMenuState. A sub-menu that cannot be made stays null and its items are left
// out.
void AddSharingMenu(KytNotifyIcon* icon, const SessionView& view)
{
    HMENU sharing = KytMenu_AppendSubMenu(icon->popup, KYT_NOTIFY_MNU_SHARING, Text("ntfIcon.mnuSharing"), 0);
    icon->sharingMenu = sharing;
    if (!sharing)
        return;
    if (!icon->serviceMode) {
        icon->displayMenu = KytMenu_AppendSubMenu(sharing, KYT_NOTIFY_MNU_DISPLAY, Text("ntfIcon.mnuDisplay"), 0);
        for (size_t i = 0; icon->displayMenu && i < view.displays.size(); ++i) {
            // The command carries the position in the list as read at opening: the third display
            // is SURFACE_FIRST + 2.
            const UINT id = KYT_MAIN_CMD_SURFACE_FIRST + static_cast<UINT>(i);
            KytMenu_AppendItem(icon->displayMenu, id, view.displays[i].c_str(), 0);
            KytMenu_CheckItem(icon->displayMenu, id, static_cast<int>(i) == view.checkedDisplay ? 1 : 0);
        }
    }
    icon->fileTransferMenu =
        KytMenu_AppendSubMenu(sharing, KYT_NOTIFY_MNU_FILE_TRANSFER, Text("fileTransfer.mnuFileTransfer"), 0);
    if (icon->fileTransferMenu) {
        KytMenu_AppendItem(icon->fileTransferMenu, KYT_MAIN_CMD_SEND_FILE, Text("fileTransfer.mnuSendFile"), 0);
        KytMenu_AppendItem(icon->fileTransferMenu, KYT_MAIN_CMD_SHOW_TRANSFERS, Text("fileTransfer.mnuShowFileTransfers"),
                           0);
    }
    icon->accessMenu = KytMenu_AppendSubMenu(sharing, KYT_NOTIFY_MNU_ACCESS, Text("accessControl.mnuAccessControl"), 0);
    if (icon->accessMenu)
        AddAccessItems(icon->accessMenu);
    KytMenu_AppendItem(sharing, KYT_MAIN_CMD_SHOW_CHAT, Text("ntfIcon.mnuChat"), 0);
    KytMenu_AppendSeparator(sharing);
    if (KytSharerWindow_IsVisible(icon->sharerWindow))
        KytMenu_AppendItem(sharing, KYT_MAIN_CMD_HIDE_SHARER, Text("ntfIcon.mnuHideSharingWindow"), 0);
    else
        KytMenu_AppendItem(sharing, KYT_MAIN_CMD_SHOW_SHARER, Text("ntfIcon.mnuShowSharingWindow"), 0);
    KytMenu_AppendSeparator(sharing);
    if (view.paused)
        KytMenu_AppendItem(sharing, KYT_MAIN_CMD_RESUME, Text("ntfIcon.mnuSharingResume"), 0);
    else
        KytMenu_AppendItem(sharing, KYT_MAIN_CMD_SUSPEND, Text("ntfIcon.mnuSharingSuspend"), 0);
    KytMenu_AppendItem(sharing, KYT_MAIN_CMD_DISCONNECT, Text("ntfIcon.mnuDisconnectClient"), 0);
}

void ForgetMenu(KytNotifyIcon* icon)
{
    // Destroying the popup destroys its attached sub-menus too, so their handles are only cleared;
    // destroying them separately would free them twice. The session id is kept on purpose.
    if (icon->popup)
        DestroyMenu(icon->popup);
    icon->popup = icon->sharingMenu = icon->displayMenu = icon->fileTransferMenu = icon->accessMenu = nullptr;
}

} // namespace

// Null only when memory runs out. Without a notification area the icon object is still returned,
// not shown, and KytNotifyIcon_Readd can try again later.
KytNotifyIcon* KytNotifyIcon_New(KytMainWindow* mainWindow, HWND owner)
{
    // The parentheses matter: they zero the notification record, which has no initializer in the
    // struct.
    auto* icon = new (std::nothrow) KytNotifyIcon();
    if (!icon)
        return nullptr;
    icon->owner = owner;
    icon->mainWindow = mainWindow;
    icon->serviceMode = mainWindow && mainWindow->serviceMode;
    // Both references are given back in KytNotifyIcon_Free, each only if one was obtained here.
    icon->sharerWindow = KytSharerWindow_Get();
    icon->theme = KytResource_Get();
    NOTIFYICONDATAW& d = icon->data;
    d.hWnd = owner;
    d.uID = icon->id;
    d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    d.uCallbackMessage = KYT_NOTIFY_ICON_MESSAGE;
    d.hIcon = icon->theme ? KytResource_GetAppIcon(icon->theme) : nullptr;
    CopyField(d.szTip, Text("drex.productName"));
    d.uVersion = NOTIFYICON_VERSION_4;
    if (!Add(icon))
        KYT_LOG_I(TAG, "KytNotifyIcon_New: the desktop has no notification area; the icon is not shown");
    return icon;
}

void KytNotifyIcon_Free(KytNotifyIcon* icon)
{
    if (!icon)
        return;
    ForgetMenu(icon);
    if (icon->sharerWindow)
        KytSharerWindow_Release();
    icon->sharerWindow = nullptr;
    if (icon->shown)
        Shell_NotifyIconW(NIM_DELETE, &icon->data);
    // The record's icon handle was obtained from the theme, so the theme goes only after the last
    // call that passes the record.
    if (icon->theme)
        KytResource_Release();
    delete icon;
}

bool KytNotifyIcon_IsShown(const KytNotifyIcon* icon)
{
    return icon && icon->shown;
}

// Removes the icon first, since adding an id that is already present fails. Answers 1 when the
// icon is shown again, else -1.
int KytNotifyIcon_Readd(KytNotifyIcon* icon)
{
    if (!icon)
        return -1;
    if (icon->shown)
        Shell_NotifyIconW(NIM_DELETE, &icon->data);
    return Add(icon) ? 1 : -1;
}

// The text is logged even when the icon is not shown; the answer is then -1.
int KytNotifyIcon_ShowBalloon(KytNotifyIcon* icon, const char* title, const char* text, uint32_t callbackMessage,
                              uint32_t infoFlags)
{
    if (!icon)
        return -1;
    KYT_LOG_I(TAG, "%s: %s", title ? title : "", text ? text : "");
    if (!icon->shown)
        return -1;
    NOTIFYICONDATAW d = icon->data;
    // Only the balloon is marked as changed, so the icon and its tip stay as they are. A callback
    // message of 0 keeps the one in use.
    d.uFlags = NIF_INFO;
    CopyField(d.szInfo, text);
    CopyField(d.szInfoTitle, title);
    d.dwInfoFlags = infoFlags;
    if (callbackMessage) {
        d.uFlags |= NIF_MESSAGE;
        d.uCallbackMessage = callbackMessage;
        icon->data.uCallbackMessage = callbackMessage; // kept for good, also when the icon is added again
    }
    return Shell_NotifyIconW(NIM_MODIFY, &d) ? 1 : -1;
}

// The text is remembered in any case, and one set while the icon is not shown is delivered by the
// next successful adding. Null clears it.
void KytNotifyIcon_SetToolTipText(KytNotifyIcon* icon, const char* text)
{
    if (!icon)
        return;
    icon->toolTip = text ? text : "";
    if (!icon->shown)
        return;
    WCHAR* wide = KytUiUtilities_Utf8ToUtf16(icon->toolTip.c_str(), nullptr);
    Shell_NotifyIconSetToolTip(icon->owner, icon->id, wide);
    std::free(wide);
}

void KytNotifyIcon_ShowTooltip(KytNotifyIcon*)
{
    // The notification area shows the tooltip text over the icon by itself.
}

void KytNotifyIcon_HideTooltip(KytNotifyIcon*)
{
}

// Returns 1 only after the menu has closed, because tracking blocks until then; -1 means that no
// menu was opened.
int KytNotifyIcon_ShowMenu(KytNotifyIcon* icon)
{
    if (!icon || !icon->owner)
        return -1;
    POINT at{};
    GetCursorPos(&at);
    ForgetMenu(icon);
    icon->popup = CreatePopupMenu();
    if (!icon->popup)
        return -1;
    KytMainWindow* w = icon->mainWindow;
    icon->menuSession = KytMainWindow_GetCurrentSession(w);
    SessionView view;
    // The session may end between asking for its id and reading it; the id then falls back to 0,
    // and the menu offers just the main window and exit items.
    if (icon->menuSession && ReadSession(w, icon->menuSession, &view))
        AddSharingMenu(icon, view);
    else
        icon->menuSession = 0;
    if (GetMenuItemCount(icon->popup) > 0)
        KytMenu_AppendSeparator(icon->popup);
    if (w && w->hwnd && IsWindowVisible(w->hwnd))
        KytMenu_AppendItem(icon->popup, KYT_MAIN_CMD_HIDE, Text("ntfIcon.mnuHideMainWindow"), 0);
    else
        KytMenu_AppendItem(icon->popup, KYT_MAIN_CMD_SHOW, Text("ntfIcon.mnuShowMainWindow"), 0);
    std::string exitLabel = Text("ntfIcon.mnuExit");
    // The placeholder is replaced by hand, not by a format call, so other percent signs in a
    // translation stay plain text. "Exit %s" has it at 5, and those two characters give way to the
    // product name.
    if (const size_t p = exitLabel.find("%s"); p != std::string::npos)
        exitLabel.replace(p, 2, Text("drex.productName"));
    KytMenu_AppendItem(icon->popup, KYT_MAIN_CMD_TRAY_EXIT, exitLabel.c_str(), 0);
    KytNotifyIcon_UpdateMenuState(icon);
    // A popup menu closes on a click outside it when its owner is in the foreground; a hidden
    // owner is not brought forward.
    if (IsWindowVisible(icon->owner))
        SetForegroundWindow(icon->owner);
    if (g_menuHook)
        g_menuHook(g_menuHookUser, icon->popup);
    // Without a return-command flag the choice goes to the owner as a command message, which may
    // be handled after the handles are forgotten below.
    TrackPopupMenu(icon->popup, TPM_BOTTOMALIGN, at.x, at.y, 0, icon->owner, nullptr);
    ForgetMenu(icon);
    return 1;
}

// Reads the session afresh, so it can also run while the menu is open. Without an open menu or a
// session it does nothing.
void KytNotifyIcon_UpdateMenuState(KytNotifyIcon* icon)
{
    if (!icon || !icon->popup || !icon->menuSession)
        return;
    SessionView view;
    if (!ReadSession(icon->mainWindow, icon->menuSession, &view))
        return; // the session is gone: nothing to update
    if (icon->fileTransferMenu) {
        // The channel must be started and the access kind enabled: a started channel with kind 4
        // switched off still greys both items.
        const bool transfers = view.fileTransferStarted && view.kindEnabled[kFileTransferKind];
        KytMenu_EnableItem(icon->fileTransferMenu, KYT_MAIN_CMD_SEND_FILE, transfers ? 1 : 0);
        KytMenu_EnableItem(icon->fileTransferMenu, KYT_MAIN_CMD_SHOW_TRANSFERS, transfers ? 1 : 0);
    }
    if (icon->sharingMenu)
        KytMenu_EnableItem(icon->sharingMenu, KYT_MAIN_CMD_SHOW_CHAT,
                           view.chatStarted && view.kindEnabled[kChatKind] ? 1 : 0);
    for (int kind = 1; icon->accessMenu && kind <= kAccessKinds; ++kind) {
        const UINT id = KYT_MAIN_CMD_ACCESS_FIRST + kind - 1;
        // Tick and availability are independent: a kind that is enabled but cannot be changed
        // shows ticked and greyed.
        KytMenu_CheckItem(icon->accessMenu, id, view.kindEnabled[kind] ? 1 : 0);
        KytMenu_EnableItem(icon->accessMenu, id, view.kindChangeable[kind] ? 1 : 0);
    }
}

// Stays valid after the menu has closed, until the next opening; 0 when that menu had no session.
uint64_t KytNotifyIcon_GetMenuSession(const KytNotifyIcon* icon)
{
    return icon ? icon->menuSession : 0;
}

// A second call replaces the first hook, and null switches it off. The popup handed to the hook is
// destroyed once tracking ends, so it must not be kept.
void KytNotifyIcon_SetMenuHook(KytNotifyIconMenuHook hook, void* user)
{
    g_menuHook = hook;
    g_menuHookUser = user;
}
