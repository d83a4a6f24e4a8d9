#include "app/session_commands.h"

#include "app/session_input.h"
#include "app/session_toolbar.h"
#include "app/session_window_internal.h"
#include "channel/access.h"
#include "channel/exec/exec_channel_ex.h"
#include "core/capabilities.h"
#include "core/input.h"
#include "core/surface.h"
#include "session/access_control.h"
#include "session/sharee.h"
#include "ui/utilities.h"
#include "utils/log.h"

#include <cstdlib>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytSessionWindow";

// Channel state of an open channel (KytSharee_GetChannelState).
constexpr int32_t CHANNEL_OPEN = 2;
// The system-query bit of the peer's exec capability mask.
constexpr uint32_t EXEC_CAP_SYSTEM_QUERY = 128;

bool Allowed(KytSessionWindow* w, uint16_t kind)
{
    return w->accessControl && KytAccessControl_IsEnabled(w->accessControl, kind);
}

bool ChannelOpen(KytSessionWindow* w, const char* name)
{
    return w->sharee && KytSharee_GetChannelState(w->sharee, name) == CHANNEL_OPEN;
}

bool InputForwarded(KytSessionWindow* w)
{
    return w->input && KytInput_IsEnabled(w->input);
}

int Bool(bool value)
{
    return value ? 1 : 0;
}

bool IsMonitorCommand(uint32_t id)
{
    return id >= KYT_CMD_MONITOR && id <= KYT_CMD_MONITOR_LAST;
}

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
    if (w->hwnd) {
        RECT client;
        GetClientRect(w->hwnd, &client);
        SendMessageW(w->hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(client.right, client.bottom));
    }
}

void TypeClipboard(KytSessionWindow* w)
{
    char* text = GetClipboardTextX();
    if (!text)
        return;
    if (KytSessionWindow_TypeText(w, text) != 1)
        KYT_LOG_W(TAG, "KytSessionWindow_TypeText: the clipboard text was not sent whole");
    std::free(text);
}

} // namespace

int KytSessionWindow_CommandEnabled(KytSessionWindow* w, uint32_t id)
{
    if (!w)
        return -1;
    if (id >= KYT_CMD_ACCESS_VIEWING && id <= KYT_CMD_ACCESS_CHAT)
        return Bool(w->accessControl &&
                    KytAccessControl_CanEnable(w->accessControl, static_cast<uint16_t>(id - KYT_CMD_ACCESS_CONTROL)));
    if (IsMonitorCommand(id)) {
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
        return Bool(w->applyKeyCombinations != static_cast<int32_t>(id - KYT_CMD_APPLY_KEYS_LOCAL));
    case KYT_CMD_RECORDING:
        return 1;
    case KYT_CMD_ZOOM_IN:
    case KYT_CMD_ZOOM_OUT:
    case KYT_CMD_ZOOM_FULL:
        return Bool(!w->autoZoom);
    case KYT_CMD_CTRL_ALT_DEL:
        return Bool(Allowed(w, KYT_ACCESS_CONTROL_INTERACT) && CtrlAltDelAvailable(w));
    case KYT_CMD_FILE_SEND:
    case KYT_CMD_FILE_SHOW:
        // The transfers need their window's companion as well as the open channel.
        return Bool(Allowed(w, KYT_ACCESS_CONTROL_FILE_TRANSFER) && ChannelOpen(w, "KytFileTransfer") &&
                    w->fileTransferCompanion);
    case KYT_CMD_CHAT:
        return Bool(Allowed(w, KYT_ACCESS_CONTROL_CHAT) && ChannelOpen(w, "KytChat") && w->chatCompanion &&
                    w->chatWindow);
    case KYT_CMD_SYSTEM_INFO:
        return Bool(ChannelOpen(w, "KytExec") && Allowed(w, KYT_ACCESS_CONTROL_EXEC) && w->execCompanion &&
                    (KytExecChannelEx_GetServerCapset(static_cast<KytExecChannelEx*>(w->execCompanion)) &
                     EXEC_CAP_SYSTEM_QUERY));
    case KYT_CMD_EXEC_SHOW:
        return Bool(w->execWindow != nullptr);
    case KYT_CMD_TYPE_CLIPBOARD: {
        const size_t length = KytUiUtilities_GetClipboardTextLength();
        return Bool(length >= 1 && length <= KYT_SESSION_TYPE_CLIPBOARD_MAX && InputForwarded(w) &&
                    Allowed(w, KYT_ACCESS_CONTROL_INTERACT));
    }
    case KYT_CMD_SHOW_BOOKMARKS:
    case KYT_CMD_ADD_BOOKMARK:
        return 0; // the bookmarks window is not part of this viewer yet
    default:
        return -1;
    }
}

int KytSessionWindow_CommandActive(KytSessionWindow* w, uint32_t id)
{
    if (!w)
        return -1;
    if (id >= KYT_CMD_ACCESS_VIEWING && id <= KYT_CMD_ACCESS_CHAT)
        return Bool(Allowed(w, static_cast<uint16_t>(id - KYT_CMD_ACCESS_CONTROL)));
    if (IsMonitorCommand(id))
        return Bool(w->surfaceManager && id - KYT_CMD_MONITOR == KytSurfaceManager_GetSurfaceId(w->surfaceManager));
    switch (id) {
    case KYT_CMD_VIEW_ONLY:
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
        return Bool(w->zoom == 100 && !w->autoZoom);
    default:
        return -1;
    }
}

bool KytSessionWindow_OnCommand(KytSessionWindow* w, uint16_t id, uint16_t)
{
    if (!w)
        return false;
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
    case KYT_CMD_FILE_SEND:
    case KYT_CMD_FILE_SHOW:
    case KYT_CMD_CHAT:
    case KYT_CMD_SYSTEM_INFO:
    case KYT_CMD_EXEC_SHOW:
    case KYT_CMD_SHOW_BOOKMARKS:
    case KYT_CMD_ADD_BOOKMARK:
        // Their windows are not part of this viewer yet; the rules keep them disabled.
        KYT_LOG_W(TAG, "KytSessionWindow_OnCommand: command %u has no window yet", id);
        return true;
    default:
        return id > KYT_CMD_EXEC_NEW && id <= KYT_CMD_EXEC_NEW + 128;
    }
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
    KytSessionWindow_UpdateKeyboardGrab(w); // entering or leaving full screen
}

void SetToolbarDpiHook(KytSessionWindow* w, uint32_t dpi)
{
    KytSessionToolbar_SetDpi(w->toolbar, dpi);
}

bool GetToolbarRectHook(KytSessionWindow* w, RECT* rect)
{
    const HWND bar = KytSessionToolbar_GetWindow(w->toolbar);
    if (!bar || !IsWindowVisible(bar) || !w->hwnd)
        return false;
    RECT r;
    GetWindowRect(bar, &r);
    POINT topLeft{r.left, r.top};
    ScreenToClient(w->hwnd, &topLeft);
    *rect = RECT{topLeft.x, topLeft.y, topLeft.x + (r.right - r.left), topLeft.y + (r.bottom - r.top)};
    return true;
}

int OnNewHook(KytSessionWindow* w)
{
    return KytSessionWindow_InputNew(w);
}

void OnFreeHook(KytSessionWindow* w)
{
    KytSessionToolbar_Free(w->toolbar);
    w->toolbar = nullptr;
    KytSessionWindow_InputFree(w);
}

UINT ChooseFromContextMenu(void* context, POINT screen)
{
    return KytSessionWindow_TrackContextMenu(static_cast<KytSessionWindow*>(context), screen);
}

void ToggleFullscreenAction(void* context)
{
    KytSessionWindow_ToggleFullscreen(static_cast<KytSessionWindow*>(context));
}

} // namespace

KytSessionToolbar* KytSessionToolbar_New(KytSessionWindow* window)
{
    if (!window || !window->hwnd)
        return nullptr;
    KytSessionToolbarActions actions;
    actions.context = window;
    actions.chooseCommand = ChooseFromContextMenu;
    actions.toggleFullscreen = ToggleFullscreenAction;
    return KytSessionToolbar_NewForParent(window->hwnd, &actions);
}

int KytSessionWindow_RunShortcutCommand(KytSessionWindow*, int)
{
    return -1;
}

UINT KytSessionWindow_TrackContextMenu(KytSessionWindow*, POINT)
{
    return 0;
}

void KytSessionWindow_InstallParts()
{
    KytSessionWindowHooks hooks{};
    hooks.OnNew = OnNewHook;
    hooks.OnFree = OnFreeHook;
    hooks.CreateToolbar = CreateToolbarHook;
    hooks.ShowToolbar = ShowToolbarHook;
    hooks.SetToolbarDpi = SetToolbarDpiHook;
    hooks.GetToolbarRect = GetToolbarRectHook;
    hooks.HandleInput = KytSessionWindow_HandleInput;
    hooks.OnCommand = KytSessionWindow_OnCommand;
    KytSessionWindow_SetHooks(&hooks);
}
