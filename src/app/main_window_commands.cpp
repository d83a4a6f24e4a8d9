/*
 * Carries out what the user, the notification icon, the sharer window and other threads ask of the
 * main window, and keeps its status line, title, tray tooltip and menus in step. Menu and button
 * commands enter through KytMainWindow_OnCommand; notices from other threads arrive as posted
 * private messages in KytMainWindow_OnUserMsg, so the window's fields are changed on the UI
 * thread. A command for a shared session takes one of two paths: in service mode it is queued to a
 * worker that calls the service, otherwise it runs on the in-process sharer found by session id.
 * Broker records are turned into a light, a text and an id by pure functions, then shown. The
 * health check starts and stops a timer that repeats the service warning.
 */
#include "app/main_window_commands.h"

#include "app/connection.h"
#include "platform/linux/singleton.h"

#include "app/about_window.h"
#include "app/bookmark_editor.h"
#include "app/bookmarks_window.h"
#include "app/connection.h"
#include "app/main_window.h"
#include "app/main_window_internal.h"
#include "app/main_window_invitation.h"
#include "app/main_window_service.h"
#include "app/notify_icon.h"
#include "app/options_window.h"
#include "crashreport/crash_reporter.h"
#include "app/sharer_window.h"
#include "auth/credentials.h"
#include "channel/channel.h"
#include "channel/local.h"
#include "channel/manager.h"
#include "core/settings.h"
#include "core/vaz/vaz.h"
#include "platform/linux/service_manager.h"
#include "platform/ui/notify_icon.h"
#include "platform/ui/window.h"
#include "platform/x11/apc.h"
#include "platform/x11/nt.h"
#include "services/service_control.h"
#include "session/access_control.h"
#include "session/server.h"
#include "session/shared.h"
#include "session/sharer.h"
#include "session/sharing.h"
#include "shared/resource.h"
#include "ui/element.h"
#include "ui/filedialog.h"
#include "ui/image.h"
#include "ui/menus.h"
#include "ui/message_window.h"
#include "ui/textbox.h"
#include "ui/utilities.h"
#include "ui/window.h"
#include "utils/app.h"
#include "utils/diagnostics.h"
#include "utils/env.h"
#include "utils/i18n.h"
#include "utils/log.h"
#include "utils/string.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace kyt::win;


namespace {

constexpr const char* TAG = "KytMainWindow";

KytMainWindow* Of(void* user)
{
    return static_cast<KytMainWindow*>(user);
}

// A null text is stored as an empty string; a longer text is cut to size - 1 bytes plus the
// terminator.
void CopyText(char* out, size_t size, const char* text)
{
    std::snprintf(out, size, "%s", text ? text : "");
}

// A key without a translation is returned itself, so the caller gets a printable string and needs
// no null check.
const char* Text(const char* key)
{
    const char* text = KytT(key);
    return text ? text : key;
}

// A formatted text key with one text argument ("%s" in the translation).
std::string FormatKey(const char* key, const char* argument)
{
    const char* format = KytT(key);
    // Without a translation the bare key comes back and the argument is dropped.
    if (!format)
        return key;
    // The result is limited to 255 bytes; snprintf cuts the rest.
    char text[256];
    // The translation is one of our own tables; it holds at most one "%s".
    std::snprintf(text, sizeof(text), format, argument ? argument : "");
    return text;
}

// Opens a web page with the desktop's handler.
void OpenUrl(const char* url)
{
    // ShellExecute follows the Win32 convention: values up to 32 are error codes, larger ones mean
    // success.
    if (KytNt_ShellExecute(nullptr, "open", url, nullptr, nullptr, SW_SHOWNORMAL) <= 32)
        KYT_LOG_W(TAG, "KytMainWindow_OnCommand: cannot open %s", url);
}

void SetElementText(KytUiElement* element, const char* text)
{
    if (!element)
        return;
    // The element keeps its own text, and the native window is updated only once it has a handle,
    // so this may be called before the control is created.
    element->SetText(text);
    if (element->GetHandle())
        SetWindowTextX(element->GetHandle(), text);
}

void ToggleDiagnosticLogging(KytMainWindow* w)
{
    // A level above 1 counts as logging off, the same limit the menu's check mark uses: 3 becomes
    // KYT_LOG_DEBUG, while 1 becomes KYT_LOG_OFF.
    const int level = KytSettings_GetLoggingLevel(w->settings) > 1 ? KYT_LOG_DEBUG : KYT_LOG_OFF;
    // The new level is stored before the question, so answering No keeps it in the settings and
    // only skips the restart.
    KytSettings_SetLoggingLevel(w->settings, level);
    if (KytMessageWindow_Show(w->hwnd, Text("wndMain.msgRestart"), nullptr, MB_YESNO | MB_ICONERROR) != IDYES)
        return;
    // The environment is changed before the restart message is posted, because
    // KytMainWindow_Restart creates the new process when that message is handled.
    setenv("WLOG_LEVEL", KytLog_GetWLogLevel(level), 1);
    PostMessageW(w->hwnd, KYT_MAIN_WM_RESTART, 0, 0);
}

// Help > Export Diagnostics: a folder picked by the user receives the diagnostics archive, which is then shown in
// its folder; a failure is told. The wait cursor shows while the archive is written.
void ExportDiagnostics(KytMainWindow* w)
{
    KytFileDialog* dialog = KytFileDialog_New(0);
    if (!dialog)
        return;
    KytFileDialog_SetTitle(dialog, Text("wndMain.lblSaveTo"));
    KytFileDialog_AddOptions(dialog, KYT_FILE_DIALOG_PICK_FOLDERS);
    char folder[261] = {};
    const bool chosen = KytFileDialog_Run(dialog, w->hwnd, folder, sizeof(folder));
    KytFileDialog_Free(dialog);
    // A cancelled dialog and an empty path both end here, before the diagnostics object exists, so
    // there is nothing more to free.
    if (!chosen || !folder[0])
        return;
    KytDiagnostics* diagnostics = KytDiagnostics_New();
    if (!diagnostics)
        return;
    // While this flag is set, KytMainWindow_OnSetCursor reports the cursor message as handled,
    // which keeps the wait cursor from being replaced when the mouse moves.
    w->busy = true;
    const HCURSOR previous = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    // Generation is tried only after the output path was accepted, and only a result of 1 counts
    // as written.
    const bool written = KytDiagnostics_SetOutputPath(diagnostics, folder) && KytDiagnostics_Generate(diagnostics) == 1;
    if (written)
        KytUiUtilities_OpenFolderAndSelect(KytDiagnostics_GetFilename(diagnostics));
    else
        KytMessageWindow_Show(w->hwnd, Text("wndMain.msgDiagnosticFailed"), nullptr, MB_ICONINFORMATION);
    w->busy = false;
    SetCursor(previous);
    // Freed last, since the file name passed to the folder view above comes from this object.
    KytDiagnostics_Free(diagnostics);
}

// Return in the window or the Connect button: the target box's text; a target that led to a session is kept.
void ConnectFromTargetBox(KytMainWindow* w)
{
    auto* box = static_cast<KytUiTextBox*>(w->elements.targetBox);
    if (!box)
        return;
    char target[256] = {};
    box->GetText(target, sizeof(target));
    KYT_LOG_D(TAG, "KytMainWindow_OnCommand: connecting to \"%s\"", target);
    // Any result other than 1 leaves the remembered target as it was, so a mistyped name does not
    // replace the last one that worked.
    if (KytMainWindow_ConnectToTarget(w, target, nullptr) != 1)
        return;
    KytSettings_SetTargetId(w->settings, target);
    // The configuration path comes from the application object; without it the target is
    // remembered in memory only.
    if (w->app)
        KytSettings_WriteFile(w->settings, KytApp_GetConfigFile(w->app));
}

// Runs on the UI thread for KYT_MAIN_WM_SHARING_STARTED. The order matters: the password is
// renewed before it is shown, and the sharer window learns its session before it appears.
void OnSharingStarted(KytMainWindow* w)
{
    // The worker is made with the first shared session and reused if one is still there;
    // QueueServiceJob depends on it.
    if (!w->apc)
        w->apc = KytApc_New();
    KytMainWindow_UpdateTitle(w);
    // A count rather than a flag, because the start of a new session can be handled before the
    // stop of the one it replaces.
    ++w->sharedSessions;
    if (KytSettings_GetPersonalPasswordType(w->settings) == 0 &&
        KytSettings_GetGeneratedPasswordAutoReset(w->settings))
    {
        // The generated password is replaced as soon as a session has started, so the one shown
        // afterwards is already the next one.
        KytCredentials_UpdatePassword(w->settings, true);
        // The service works with its own view of the settings and has to be handed the changed
        // password.
        if (w->serviceMode)
            KytService_SetClientSettings(w->service, w->settings);
    }
    KytMainWindow_ShowPassword(w);
    KytSharerWindow_SetSession(w->sharerWindow, KytMainWindow_GetCurrentSession(w));
    KytSharerWindow_ShowActive(w->sharerWindow);
    KytNotifyIcon_ShowBalloon(w->notifyIcon, Text("wndMain.ntfConnectionTitle"), Text("wndMain.ntfConnectionMsg"), 0,
                              0);
    // Only a visible window is minimised; one already hidden in the notification area stays there.
    // The resulting state change reaches KytMainWindow_OnWindowPositionChanged, which may then
    // hide it.
    if (w->hwnd && IsWindowVisible(w->hwnd))
        ShowWindowAsync(w->hwnd, SW_MINIMIZE);
}

void OnSharingStopped(KytMainWindow* w)
{
    if (w->apc)
        KytApc_Free(w->apc);
    w->apc = nullptr;
    // The count stops at zero. With a replacement it runs: A starts (1), B starts (2), A stops (1,
    // the sharer window stays), B stops (0, it is hidden).
    if (w->sharedSessions > 0)
        --w->sharedSessions;
    KytMainWindow_UpdateTitle(w);
    KytMainWindow_ShowPassword(w);
    KytNotifyIcon_ShowBalloon(w->notifyIcon, Text("wndMain.ntfDisconnectionTitle"),
                              Text("wndMain.ntfDisconnectionMsg"), 0, 0);
    // A session that replaced this one may have been shown already (its start came first): it keeps the window.
    if (w->sharedSessions == 0)
        KytSharerWindow_HideInactive(w->sharerWindow);
}

// The message carries no state; the paused flag is read again here. It can therefore be posted
// when nothing changed, just to make the sharer window refresh its buttons.
void OnPausedChanged(KytMainWindow* w)
{
    KytMainWindow_UpdateTitle(w);
    // An inactive sharer window has no session to show a state for and is left alone.
    if (KytSharerWindow_GetState(w->sharerWindow) != KytSharerWindowState_Inactive)
        KytSharerWindow_SetPaused(w->sharerWindow, KytMainWindow_IsSharingPaused(w));
}

// The session a command of the notification menu or of the sharer window is meant for: the one the clicked window
// showed, or the one the menu was opened for; a command from neither (no menu was opened for a session) is meant
// for the session shared now.
uint64_t CommandSession(KytMainWindow* w, LPARAM lParam)
{
    // For these commands lParam holds the handle of the sending window. It is tested for null
    // first, so that a missing handle on both sides does not count as a match.
    const HWND from = reinterpret_cast<HWND>(lParam);
    if (from && from == KytSharerWindow_GetHandle(w->sharerWindow))
        return KytSharerWindow_GetCommandSession(w->sharerWindow);
    // Session id 0 means that the menu was not opened for a session.
    if (const uint64_t menu = KytNotifyIcon_GetMenuSession(w->notifyIcon))
        return menu;
    return KytMainWindow_GetCurrentSession(w);
}

// A command whose session is gone (or that changed nothing) still answers the sharer window, which waits with its
// buttons off: the paused state is shown again.
void AnswerSharerWindow(KytMainWindow* w)
{
    if (w->hwnd)
        PostMessageW(w->hwnd, KYT_MAIN_WM_PAUSED_CHANGED, 0, 0);
}

// Logged as information, not as an error: a session can end between the opening of a menu and the
// click on its item.
void LogStale(uint32_t id)
{
    KYT_LOG_I(TAG, "KytMainWindow_OnCommand: the command %u was for a session that is no longer shared; ignored", id);
}

// Suspend (43769) or resume (43770) the session the command is for.
void SuspendOrResume(KytMainWindow* w, uint32_t id, uint64_t session)
{
    // Stays 0 when the session is not found, so that case is both logged as stale and answered
    // below.
    int changed = 0;
    const bool found = KytMainWindow_WithSession(w, session, [id, &changed](KytSharer* sharer) {
        // The sharing object is looked up inside the callback, while KytMainWindow_WithSession
        // provides the sharer, and is not kept afterwards.
        KytSharing* sharing = KytShared_GetSharing(KytSharer_GetShared(sharer));
        changed = id == KYT_MAIN_CMD_SUSPEND ? KytSharing_Suspend(sharing, nullptr) : KytSharing_Resume(sharing);
    });
    if (!found)
        LogStale(id);
    // A change answers through the sharing's own notice; anything else is answered here.
    if (changed != 1)
        AnswerSharerWindow(w);
}

// A local request without data (0x10003 show transfers, 0x10004 send a file, 0x10005 chat) to the session's
// local channel.
void SendLocalRequest(KytMainWindow* w, uint32_t id, uint64_t session, uint32_t type)
{
    // The result tells only whether the session was found. A request the channel refuses is logged
    // in the callback and does not count as a stale command.
    const bool found = KytMainWindow_WithSession(w, session, [type](KytSharer* sharer) {
        KytIoRequest request;
        // These requests consist of their type alone, hence the null data and zero length.
        KytChannelManager_IrpInit(&request, type, nullptr, 0);
        if (KytChannelManager_LocalSendIrp(KytSharer_GetChannelManager(sharer), KYT_CHANNEL_NAME_LOCAL, &request) < 0)
            KYT_LOG_W(TAG, "KytMainWindow_OnCommand: the local request 0x%x was not taken", type);
    });
    if (!found)
        LogStale(id);
}

// Service mode: the tray's and the sharer window's requests run on the APC worker (it exists while a session is
// shared), so that the UI thread does not wait for the service. The worker ends before the service client goes.
struct ServiceJob {
    // Borrowed, not owned. The worker reaches the service client through it, which is why the
    // worker has to end first.
    KytMainWindow* w;
    uint32_t id;
};

// Runs on the worker's thread and owns the job. It touches no window directly; a changed paused
// state is reported by a posted message.
void RunServiceJob(void* argument)
{
    auto* job = static_cast<ServiceJob*>(argument);
    KytMainWindow* w = job->w;
    switch (job->id) {
    case KYT_MAIN_CMD_SUSPEND:
    case KYT_MAIN_CMD_RESUME:
        if (job->id == KYT_MAIN_CMD_SUSPEND)
            KytService_SuspendClient(w->service);
        else
            KytService_ResumeClient(w->service);
        // The state is fetched after the change and before the message is posted, so the UI thread
        // refreshes from the new state and not from the old one.
        KytService_FetchCurrentSharerState(w->service, w->serviceSharer);
        if (w->hwnd)
            PostMessageW(w->hwnd, KYT_MAIN_WM_PAUSED_CHANGED, 0, 0);
        break;
    case KYT_MAIN_CMD_SEND_FILE:
        KytService_SendFile(w->service);
        break;
    case KYT_MAIN_CMD_SHOW_TRANSFERS:
        KytService_ShowFileTransfers(w->service);
        break;
    case KYT_MAIN_CMD_DISCONNECT:
        KytService_DisconnectClient(w->service);
        break;
    case KYT_MAIN_CMD_SHOW_CHAT:
        KytService_ShowChatWindow(w->service);
        break;
    default:
        break;
    }
    // Each case breaks out of the switch to this line, so the job is freed once whatever the
    // command was. A new case must not return early.
    delete job;
}

// True when the command went to the service (service mode); false for the in-process path.
bool QueueServiceJob(KytMainWindow* w, uint32_t id)
{
    // The service calls take no session id: in service mode a command applies to the service's
    // current client, and CommandSession is not consulted.
    if (!w->serviceMode)
        return false;
    auto* job = new ServiceJob{w, id};
    // Only a result of 1 passes the job to the worker. Otherwise it still belongs to this function
    // and is deleted here, and the sharer window is answered so that its buttons come back.
    if (KytApc_Queue(w->apc, &RunServiceJob, job) != 1) {
        delete job;
        KYT_LOG_I(TAG, "KytMainWindow_OnCommand: the command %u needs a shared session; ignored", id);
        AnswerSharerWindow(w);
    }
    // True even when nothing was queued: in service mode the caller must not go on to the
    // in-process path.
    return true;
}

} // namespace

// ---- status ----

KytMainWindowLight KytMainWindow_GetStatusLight(uint32_t state)
{
    // Colours group the broker states more coarsely than the texts do: 4 and 7 are both red, but
    // KytMainWindow_GetStatusKey calls 4 disconnected and 7 a failure. A new state needs a place
    // in both functions, or it falls to red and failure.
    switch (state) {
    case 2:
    case 6:
        return KytMainWindowLight_Yellow;
    case 3:
        return KytMainWindowLight_Green;
    case 0:
    case 1:
    case 8:
        return KytMainWindowLight_Grey;
    default: // 4, 5, 7 and everything above 8
        return KytMainWindowLight_Red;
    }
}

const char* KytMainWindow_GetStatusKey(uint32_t state)
{
    switch (state) {
    case 2:
    case 6:
        return "vazStatus.connecting";
    case 3:
        return "vazStatus.connected";
    case 4:
    case 5:
        return "vazStatus.disconnected";
    case 0:
    case 1:
    case 8:
        return "vazStatus.disabled";
    // State 7 and everything above 8 end here.
    default:
        return "vazStatus.failure";
    }
}

std::string KytMainWindow_FormatStatusText(uint32_t state, const char* connectionInfo, bool debug)
{
    std::string line = FormatKey(KytMainWindow_GetStatusKey(state), KytT("drex.productNameVaz"));
    // Keeps the line within 255 bytes also when FormatKey returned its key instead of a formatted
    // text.
    if (line.size() > 255)
        line.resize(255);
    // Connection details are added only while connected (state 3) and with the debug switch on:
    // "Online" and "relay 2" would give "Online - relay 2", again cut at 255 bytes.
    if (debug && state == 3 && connectionInfo && *connectionInfo) {
        char text[256];
        std::snprintf(text, sizeof(text), "%s%s%s", line.c_str(), " - ", connectionInfo);
        line = text;
    }
    return line;
}

std::string KytMainWindow_FormatId(const char* id)
{
    // Groups of three digits with a blank between them: "123456789" becomes "123 456 789". The
    // returned buffer is released with free, and a null result gives an empty text.
    char* grouped = KytString_GroupDigits(id ? id : "", 3, ' ');
    std::string text = grouped ? grouped : "";
    std::free(grouped);
    return text;
}

std::string KytMainWindow_FormatTrayToolTip(const char* host, uint32_t brokerState, const char* id,
                                            const char* statusLine)
{
    std::string text;
    // The host line is left out as a whole when the name is unknown, so the tooltip does not start
    // with an empty label.
    if (host && *host)
        text = std::string(Text("ntfIcon.lblHost")) + ": " + host + "\r\n";
    // Connected (state 3) shows the id as it was given, without digit groups; any other state
    // shows the status line in its place. State 3 with id "123" ends in ": 123", state 4 in the
    // disconnected text.
    if (brokerState == 3)
        text += std::string(Text("ntfIcon.lblVazId")) + ": " + (id ? id : "");
    else
        text += statusLine ? statusLine : "";
    return text;
}

void KytMainWindow_UpdateTrayToolTip(KytMainWindow* window)
{
    if (!window || !window->notifyIcon)
        return;
    // The buffer is zeroed and one byte is held back, because gethostname need not terminate a
    // name it had to cut. On failure the name is emptied and the tooltip has no host line.
    char host[256] = {};
    if (::gethostname(host, sizeof(host) - 1) != 0)
        host[0] = '\0';
    // The broker's id as the last state record gave it (the broker client's fields belong to its thread).
    const char* id = window->brokerId.c_str();
    KytNotifyIcon_SetToolTipText(
        window->notifyIcon,
        KytMainWindow_FormatTrayToolTip(host, window->brokerState, id, window->statusText).c_str());
}

void KytMainWindow_UpdateStatusText(KytMainWindow* window, const KytVazClientInfo* info)
{
    if (!window)
        return;
    // No record counts as state 1, which gives the grey light and the disabled text.
    window->brokerState = info ? KytVazClientInfo_GetState(info) : 1;
    const std::string line =
        KytMainWindow_FormatStatusText(window->brokerState, info ? KytVazClientInfo_GetConnectionInfo(info) : nullptr,
                                       KytEnv_GetBoolValue("KYT_CLIENT_DEBUG", false));
    // Only the record's fields change here; KytMainWindow_ShowBrokerState brings them to the
    // screen.
    CopyText(window->statusText, sizeof(window->statusText), line.c_str());
}

void KytMainWindow_ShowBrokerState(KytMainWindow* window, const KytVazClientInfo* info)
{
    if (!window)
        return;
    KytMainWindowElements& e = window->elements;
    const uint32_t state = info ? KytVazClientInfo_GetState(info) : 1;
    const char* localId = info ? KytVazClientInfo_GetLocalId(info) : nullptr;
    // The id is replaced only by a connected record that carries one. While connecting (2 or 6),
    // or in state 3 without an id, the box and the invitation target keep their last value.
    if (state == 3 && localId && *localId) {
        // Copied into the window, because the message handler frees the record right after this
        // call.
        window->brokerId = localId;
        KytMainWindow_SetInvitationTarget(window, window->brokerId);
        SetElementText(e.idBox, KytMainWindow_FormatId(localId).c_str());
    } else if (state == 4 || state == 5) {
        // The broker's id is no longer valid. A viewer can still reach this machine directly: its address again.
        window->brokerId.clear();
        KytMainWindow_SetInvitationTarget(window, window->accessId);
        SetElementText(e.idBox, window->accessId.c_str());
    }
    // Has to come before the label and the tooltip below, which read the state and text it stores.
    KytMainWindow_UpdateStatusText(window, info);
    // Without a theme or an image element the light is skipped, but the text and tooltip are still
    // updated.
    if (window->theme && e.statusLight) {
        kyt::win::HBITMAP light = nullptr, light2x = nullptr;
        switch (KytMainWindow_GetStatusLight(state)) {
        case KytMainWindowLight_Yellow:
            light = KytResource_GetImgStatusLightYellow(window->theme);
            light2x = KytResource_GetImgStatusLightYellow2x(window->theme);
            break;
        case KytMainWindowLight_Green:
            light = KytResource_GetImgStatusLightGreen(window->theme);
            light2x = KytResource_GetImgStatusLightGreen2x(window->theme);
            break;
        case KytMainWindowLight_Red:
            light = KytResource_GetImgStatusLightRed(window->theme);
            light2x = KytResource_GetImgStatusLightRed2x(window->theme);
            break;
        default:
            light = KytResource_GetImgStatusLightGray(window->theme);
            light2x = KytResource_GetImgStatusLightGray2x(window->theme);
            break;
        }
        // Both bitmaps are handed over together, the normal one and its 2x version.
        static_cast<KytUiImage*>(e.statusLight)->SetImage(light, light2x);
        window->statusLight = KytMainWindow_GetStatusLight(state);
    }
    SetElementText(e.statusLabel, window->statusText);
    KytMainWindow_UpdateTrayToolTip(window);
    KYT_LOG_I(TAG, "broker state %u: %s", state, window->statusText);
}

void KytMainWindow_UpdateTitle(KytMainWindow* window)
{
    if (!window)
        return;
    std::string title = KytT("drex.productName") ? KytT("drex.productName") : "";
    // In service mode the service's sharing flag as it last told it (the UI thread does not wait for the service).
    if (KytMainWindow_GetCurrentSharer(window) ||
        (window->serviceMode && KytMainWindow_ServiceIsSharing(window, nullptr))) {
        char suffix[128];
        std::snprintf(
            suffix, sizeof(suffix), " [%s]",
            KytT(KytMainWindow_IsSharingPaused(window) ? "wndMain.lblSharingPaused" : "wndMain.lblSharingActive"));
        title += suffix;
    }
    // The title is stored in the record even before a window exists. The window is given the
    // stored copy, not the local one, so the pointer does not end with this function.
    window->title = title;
    if (window->window)
        window->window->SetTitle(window->title.c_str());
}

namespace {

// The options window's "OnApply": the settings file was written, so the window's settings are read again.
void OnOptionsApplied(void* context, KytOptionsWindow*)
{
    auto* w = static_cast<KytMainWindow*>(context);
    if (!w || !w->settings)
        return;
    KytSettings_Refresh(w->settings);
    // The settings just read again may have changed what the password box has to show.
    KytMainWindow_ShowPassword(w);
    // Needs both the application object and its diagnostics folder; if either is missing, the
    // automatic upload stays as it was.
    if (w->app)
        if (const char* folder = KytApp_GetDiagnosticsPath(w->app))
            KytCrashReporter_EnableAutoUpload(folder, KytSettings_GetCrashReporterAutoUpload(w->settings), true);
}

} // namespace

void KytMainWindow_OpenOptions(KytMainWindow* window, int scope)
{
    if (!window || !window->settings)
        return;
    // A second request while the options are open, for instance from the notification menu, brings
    // the open window forward and ignores the new scope.
    if (window->options) {
        KytOptionsWindow_Focus(window->options);
        return;
    }
    KytOptionsWindow* options =
        KytOptionsWindow_NewEx(window->settings, scope, window->hwnd, window->serviceMode);
    if (!options)
        return;
    KytOptionsWindow_RegisterCallback(options, KYT_OPTIONS_ON_APPLY,
                                      KytOptionsWindowOnApplyFn(OnOptionsApplied), window);
    // Pointer and flag are set just for the time KytOptionsWindow_Run is active: the pointer
    // serves the check above, the flag disables the logging item in the Help menu.
    window->options = options;
    window->optionsOpen = true;
    KytOptionsWindow_Run(options);
    // Cleared before the window is freed, so that no later command focuses a dead pointer.
    window->options = nullptr;
    window->optionsOpen = false;
    KytOptionsWindow_Free(options);
}

// Returns -1 without a window, a current sharer or its access control; otherwise the result of the
// send. Kind and value are narrowed to 16 bits, so they have to lie within 0 to 65535.
int KytMainWindow_SendAccessNotification(KytMainWindow* window, int kind, int value)
{
    if (!window)
        return -1;
    if (window->serviceMode)
        return KytService_SendAccessControlNotification(window->service, static_cast<uint16_t>(kind),
                                                        static_cast<uint16_t>(value));
    // Held until the notification was sent, because the current sharer is used through a plain
    // pointer. The service path returns earlier and does not take this lock.
    std::lock_guard guard(window->sharerLock);
    if (!window->currentSharer)
        return -1;
    KytAccessControl* ac = KytShared_GetAccessControl(KytSharer_GetShared(window->currentSharer));
    return ac ? KytAccessControl_SendNotification(ac, static_cast<uint16_t>(kind), static_cast<uint16_t>(value)) : -1;
}

// Asked when the menu bar is built: an item whose command is not listed here appears greyed.
// KytMainWindow_OnCommand does not ask it, so the tray and sharer window commands work without
// being listed.
bool KytMainWindow_IsCommandAvailable(uint32_t id)
{
    switch (id) {
    case KYT_MAIN_CMD_EXIT:
    case KYT_MAIN_CMD_OPTIONS:
    case KYT_MAIN_CMD_OPTIONS_USER:
    case KYT_MAIN_CMD_OPTIONS_MACHINE:
    case KYT_MAIN_CMD_HELP_ONLINE:
    case KYT_MAIN_CMD_HELP_FORUM:
    case KYT_MAIN_CMD_DEBUG_LOG:
    case KYT_MAIN_CMD_ABOUT:
    case KYT_MAIN_CMD_SHOW_BOOKMARKS:
    case KYT_MAIN_CMD_ADD_BOOKMARK:
    case KYT_MAIN_CMD_INVITATION_CREATE:
    case KYT_MAIN_CMD_INVITATION_OPEN:
    case KYT_MAIN_CMD_DIAGNOSTICS:
        return true;
    default:
        return false;
    }
}

int KytMainWindow_BuildMenuBar(KytMainWindow* window)
{
    if (!window || !window->window)
        return -1;
    HMENU bar = CreateMenu();
    if (!bar)
        return -1;
    // Adds one item. With a key it also registers the Ctrl shortcut with the window, since the
    // text in the menu alone would not trigger anything; 0 means no shortcut.
    auto item = [window](HMENU menu, uint32_t id, const char* key, uint16_t key2 = 0) {
        if (key2) {
            KytUiAccelerator accelerator;
            accelerator.key = key2;
            accelerator.modifiers = 2; // Ctrl
            accelerator.command = id;
            window->window->AddAccelerator(accelerator);
            KytMenu_AppendItemWithShortcut(menu, id, Text(key), 0, &accelerator);
        } else {
            KytMenu_AppendItem(menu, id, Text(key), 0);
        }
        // Disabled after it was appended, because the item is addressed by its id.
        if (!KytMainWindow_IsCommandAvailable(id))
            KytMenu_EnableItem(menu, id, 0);
    };
    HMENU file = KytMenu_AppendSubMenu(bar, KYT_MAIN_MNU_FILE, Text("wndMain.mnuFile"), 0);
    item(file, KYT_MAIN_CMD_OPTIONS, "wndMain.mnuOptions", 0xBC); // VK_OEM_COMMA
    item(file, KYT_MAIN_CMD_EXIT, "wndMain.mnuFileExit");
    // Without the viewer's role the whole bookmarks menu is missing, and with it the two
    // shortcuts, which are registered only when their items are added.
    if (KytSettings_GetShareeEnabled(window->settings)) {
        HMENU bookmarks = KytMenu_AppendSubMenu(bar, KYT_MAIN_MNU_BOOKMARKS, Text("wndMain.mnuBookmarks"), 0);
        item(bookmarks, KYT_MAIN_CMD_SHOW_BOOKMARKS, "wndMain.mnuShowBookmarks", 0x49); // I
        item(bookmarks, KYT_MAIN_CMD_ADD_BOOKMARK, "wndMain.mnuAddBookmark", 0x4E);     // N
    }
    HMENU invitation = KytMenu_AppendSubMenu(bar, KYT_MAIN_MNU_INVITATION, Text("wndMain.mnuInvitation"), 0);
    item(invitation, KYT_MAIN_CMD_INVITATION_CREATE, "wndMain.mnuInvitationCreate");
    item(invitation, KYT_MAIN_CMD_INVITATION_OPEN, "wndMain.mnuInvitationOpen");
    // Creating one needs the sharing role, opening one the viewer's.
    if (!KytSettings_GetSharerEnabled(window->settings))
        KytMenu_EnableItem(invitation, KYT_MAIN_CMD_INVITATION_CREATE, 0);
    // Invitation items stay visible but greyed when the role is off, unlike the bookmarks menu.
    // Roles are read once, while the bar is built.
    if (!KytSettings_GetShareeEnabled(window->settings))
        KytMenu_EnableItem(invitation, KYT_MAIN_CMD_INVITATION_OPEN, 0);
    HMENU help = KytMenu_AppendSubMenu(bar, KYT_MAIN_MNU_HELP, Text("wndMain.mnuHelp"), 0);
    item(help, KYT_MAIN_CMD_HELP_ONLINE, "wndMain.mnuHelpOnline");
    item(help, KYT_MAIN_CMD_HELP_FORUM, "wndMain.mnuHelpForum");
    KytMenu_AppendSeparator(help);
    item(help, KYT_MAIN_CMD_DEBUG_LOG, "wndMain.mnuHelpDebugLog");
    item(help, KYT_MAIN_CMD_DIAGNOSTICS, "wndMain.mnuHelpDiagnostics");
    KytMenu_AppendSeparator(help);
    // This text is already formatted, yet the helper looks it up once more as a key; it relies on
    // Text returning an unknown key unchanged. The temporary string lives until the call ends.
    item(help, KYT_MAIN_CMD_ABOUT, FormatKey("wndMain.mnuHelpAbout", Text("drex.productName")).c_str());
    window->menuBar = bar;
    // Kept for KytMainWindow_OnInitMenuPopup, which updates the logging item each time.
    window->helpMenu = help;
    window->window->SetMenu(bar);
    return 1;
}

// Compares three facts about the service and either clears the warning or shows the one that fits
// and starts the reminder timer. It can be called again at any time; it works from the present
// state.
void KytMainWindow_CheckServiceHealth(KytMainWindow* window)
{
    if (!window)
        return;
    const bool installed = KytServiceManager_IsInstalled(window->serviceMonitor);
    // Asked only for an installed service, so running implies installed in the tests below.
    const bool running = installed && KytServiceManager_IsRunning(window->serviceMonitor);
    const bool connected = window->service && KytService_IsConnected(window->service);
    KYT_LOG_I(TAG, "KytMainWindow_OnUserMsg: service health change (connected: %d installed: %d running: %d)",
              connected, installed, running);
    KytUiElement* icon = window->elements.serviceWarning;
    // A machine without the service is in order too: the window then shares in process. A warning
    // needs an installed service that is stopped or not connected.
    if (!installed || (running && connected)) {
        if (icon) {
            icon->ActivateToolTip(0);
            icon->SetVisible(0);
        }
        if (window->hwnd && window->timerRunning)
            KillTimer(window->hwnd, KYT_MAIN_HEALTH_TIMER);
        window->timerRunning = false;
        return;
    }
    std::string title;
    std::string text;
    // The first matching case wins. Installed but stopped gives "not running"; running while this
    // window is not in service mode gives "started late"; running in service mode without a
    // connection gives "not connected".
    if (!running) {
        title = Text("wndMain.ttServiceStatusNotRunning");
        text = Text("wndMain.ttServiceStatusNotRunningRemediation");
    } else if (!window->serviceMode) {
        title = Text("wndMain.ttServiceStatusStartedLate");
        text = FormatKey("wndMain.ttServiceStatusStartedLateRemediation", KytT("drex.productName"));
    } else {
        title = Text("wndMain.ttServiceStatusNotConnected");
        text = Text("wndMain.ttServiceStatusNotConnectedRemediation");
    }
    if (icon) {
        icon->SetToolTipTitle(nullptr, title.c_str());
        icon->SetToolTipText(text.c_str());
        icon->ActivateToolTip(1);
        icon->SetVisible(1);
    }
    if (window->hwnd) {
        // Starts with the first delay; KytMainWindow_OnTimer changes it to the repeat delay.
        // Setting a timer with the same id replaces the old one, so a new health change starts the
        // first delay again.
        SetTimer(window->hwnd, KYT_MAIN_HEALTH_TIMER, KYT_MAIN_HEALTH_FIRST_MS);
        window->timerRunning = true;
    }
}

bool KytMainWindow_Restart(KytMainWindow* window)
{
    char path[512] = {};
    if (KytNt_GetModuleFileName(nullptr, path, sizeof(path)) == 0)
        return false;
    const char* argv[] = {path, "restart", nullptr};
    // Out of this process's group: the new instance outlives this one.
    KytNtProcessInformation started;
    // The new process is created before this one is asked to close. If that fails, false is
    // returned and the running instance stays open.
    if (KytNt_CreateProcess(path, argv, KYT_NT_CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, nullptr, &started) != 1)
        return false;
    // Posted and not called, so the current message handler can finish before the window goes.
    if (window && window->hwnd)
        PostMessageW(window->hwnd, WM_CLOSE, 0, 0);
    return true;
}

// ---- window events ----

int KytMainWindow_OnCommand(KytUiElement*, void* user, intptr_t arg)
{
    // Returns 1 for a command handled here, even if its session was gone or its dialog could not
    // be made, and 0 for an unknown id.
    KytMainWindow* w = Of(user);
    const auto* msg = reinterpret_cast<const KytUiMessage*>(arg);
    if (!w || !msg)
        return 0;
    // The id is in the low word only; the high word has to be cut off before comparing.
    const uint32_t id = LOWORD(msg->wParam);
    // The Connect button is recognised by its window handle in lParam, not by an id, so this test
    // comes before the id is looked at.
    KytUiElement* connect = w->elements.connectButton;
    if (id == KYT_MAIN_CMD_OK ||
        (connect && msg->lParam && reinterpret_cast<HWND>(msg->lParam) == connect->GetHandle())) {
        ConnectFromTargetBox(w);
        return 1;
    }
    if (id >= KYT_MAIN_CMD_SURFACE_FIRST && id <= KYT_MAIN_CMD_SURFACE_LAST) {
        // The id's offset in its range is the surface number: the first command selects 0, the
        // third selects 2.
        const auto surface = static_cast<uint16_t>(id - KYT_MAIN_CMD_SURFACE_FIRST);
        if (!KytMainWindow_WithSession(w, CommandSession(w, msg->lParam),
                                       [surface](KytSharer* sharer) { KytSharer_SetSurfaceId(sharer, surface); }))
            LogStale(id);
        return 1;
    }
    switch (id) {
    case KYT_MAIN_CMD_EXIT:
    case KYT_MAIN_CMD_TRAY_EXIT:
        // Both exit commands post the ordinary close message, so they take the same way as closing
        // the window by its frame.
        PostMessageW(w->hwnd, WM_CLOSE, 0, 0);
        return 1;
    case KYT_MAIN_CMD_OPTIONS:
        KytMainWindow_OpenOptions(w, 3);
        return 1;
    case KYT_MAIN_CMD_OPTIONS_USER:
        KytMainWindow_OpenOptions(w, 1);
        return 1;
    case KYT_MAIN_CMD_OPTIONS_MACHINE:
        KytMainWindow_OpenOptions(w, 2);
        return 1;
    case KYT_MAIN_CMD_HELP_ONLINE:
        OpenUrl(KYT_MAIN_HELP_URL);
        return 1;
    case KYT_MAIN_CMD_HELP_FORUM:
        OpenUrl(KYT_MAIN_FORUM_URL);
        return 1;
    case KYT_MAIN_CMD_DEBUG_LOG:
        ToggleDiagnosticLogging(w);
        return 1;
    case KYT_MAIN_CMD_DIAGNOSTICS:
        ExportDiagnostics(w);
        return 1;
    case KYT_MAIN_CMD_ABOUT:
        // If the window cannot be created, the command does nothing but still counts as handled.
        if (KytAboutWindow* about = KytAboutWindow_New(w->hwnd)) {
            KytAboutWindow_SetServiceMode(about, w->serviceMode);
            KytAboutWindow_Run(about);
            KytAboutWindow_Free(about);
        }
        return 1;
    case KYT_MAIN_CMD_SHOW_BOOKMARKS:
        KytBookmarksWindow_Show();
        return 1;
    case KYT_MAIN_CMD_INVITATION_CREATE:
        KytMainWindow_CreateInvitation(w);
        return 1;
    case KYT_MAIN_CMD_INVITATION_OPEN:
        KytMainWindow_OpenInvitation(w);
        return 1;
    case KYT_MAIN_CMD_ADD_BOOKMARK:
        if (KytAddEditBookmarkWindow* editor = KytAddEditBookmarkWindow_New(w->hwnd, nullptr)) {
            KytAddEditBookmarkWindow_RunDialog(editor);
            KytAddEditBookmarkWindow_Free(editor);
        }
        return 1;
    case KYT_MAIN_CMD_SHOW:
        KytMainWindow_Show(w);
        return 1;
    case KYT_MAIN_CMD_HIDE:
        if (w->window)
            w->window->SetVisible(0);
        return 1;
    case KYT_MAIN_CMD_SUSPEND:
    case KYT_MAIN_CMD_RESUME:
        // Service mode is settled first; only a false result leaves the command to the in-process
        // sharer. The disconnect, file, transfer and chat commands below follow the same order.
        if (QueueServiceJob(w, id))
            return 1;
        SuspendOrResume(w, id, CommandSession(w, msg->lParam));
        return 1;
    case KYT_MAIN_CMD_DISCONNECT:
        if (QueueServiceJob(w, id))
            return 1;
        // The sharer's end answers the sharer window ("sharing ended").
        if (!KytMainWindow_DisconnectSession(w, CommandSession(w, msg->lParam))) {
            // Nothing was disconnected, so no end notice will come and the sharer window has to be
            // answered here.
            LogStale(id);
            AnswerSharerWindow(w);
        }
        return 1;
    case KYT_MAIN_CMD_SEND_FILE:
        if (QueueServiceJob(w, id))
            return 1;
        SendLocalRequest(w, id, CommandSession(w, msg->lParam), KYT_LOCAL_IRP_REQUEST_4);
        return 1;
    case KYT_MAIN_CMD_SHOW_TRANSFERS:
        if (QueueServiceJob(w, id))
            return 1;
        SendLocalRequest(w, id, CommandSession(w, msg->lParam), KYT_LOCAL_IRP_REQUEST_3);
        return 1;
    case KYT_MAIN_CMD_SHOW_CHAT:
        if (QueueServiceJob(w, id))
            return 1;
        SendLocalRequest(w, id, CommandSession(w, msg->lParam), KYT_LOCAL_IRP_REQUEST_5);
        return 1;
    case KYT_MAIN_CMD_SHOW_SHARER:
        KytSharerWindow_Show(w->sharerWindow);
        return 1;
    case KYT_MAIN_CMD_HIDE_SHARER:
        KytSharerWindow_Hide(w->sharerWindow);
        return 1;
    default:
        if (id >= KYT_MAIN_CMD_ACCESS_FIRST && id <= KYT_MAIN_CMD_ACCESS_LAST) {
            // Access kinds start at 1: the first command of the range gives 1, the second 2.
            const auto kind = static_cast<uint16_t>(id - (KYT_MAIN_CMD_ACCESS_FIRST - 1));
            if (!KytMainWindow_WithSession(w, CommandSession(w, msg->lParam), [kind](KytSharer* sharer) {
                    KytAccessControl* ac = KytShared_GetAccessControl(KytSharer_GetShared(sharer));
                    KytAccessControl_SendNotification(ac, kind, 1);
                }))
                LogStale(id);
            return 1;
        }
        return 0;
    }
}

// Handles the private messages posted to the window. Where a message carries a pointer, the case
// also decides who releases it. The result is 0 whatever the message was.
int KytMainWindow_OnUserMsg(KytUiElement*, void* user, intptr_t arg)
{
    KytMainWindow* w = Of(user);
    const auto* msg = reinterpret_cast<const KytUiMessage*>(arg);
    if (!w || !msg)
        return 0;
    switch (msg->message) {
    case KYT_MAIN_WM_VAZ_STATE:
        // Taking the state passes the record to this handler, which frees it after it was shown. A
        // null result means there is nothing to show.
        if (KytVazClientInfo* info = KytMainWindow_TakeBrokerState(w, msg->lParam)) {
            KytMainWindow_ShowBrokerState(w, info);
            KytVazClientInfo_Free(info);
        }
        break;
    case KYT_MAIN_WM_SHARING_STARTED:
        OnSharingStarted(w);
        break;
    case KYT_MAIN_WM_SHARING_STOPPED:
        OnSharingStopped(w);
        break;
    case KYT_MAIN_WM_PAUSED_CHANGED:
        OnPausedChanged(w);
        break;
    case KYT_MAIN_WM_UPDATE_TITLE:
        KytMainWindow_UpdateTitle(w);
        break;
    case KYT_MAIN_WM_START_SESSION:
        KytMainWindow_StartSession(w, reinterpret_cast<KytSharee*>(msg->lParam), false);
        // The event is optional. It is set after the start was tried, whatever its result, so that
        // a waiting thread is not left hanging.
        if (msg->wParam)
            kyt_event_set(reinterpret_cast<kyt_event>(msg->wParam));
        break;
    case KYT_MAIN_WM_HEALTH_CHECK:
        KytMainWindow_CheckServiceHealth(w);
        break;
    case KYT_MAIN_WM_RESTART:
        KytMainWindow_Restart(w);
        break;
    case KYT_MAIN_WM_LISTEN_FAILED:
        KytMainWindow_ShowListenFailure(w);
        break;
    case KYT_MAIN_WM_SINGLETON_CONNECT: {
        // The posting side gives up the argument list; the smart pointer frees it on leaving this
        // case.
        std::unique_ptr<std::vector<std::string>> args(reinterpret_cast<std::vector<std::string>*>(msg->lParam));
        if (args) {
            // These pointers refer to the strings in the list, which stays alive through the call.
            // The closing null is not counted: two arguments give three entries and a count of 2.
            std::vector<char*> argv;
            for (std::string& a : *args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            KytMainWindow_OnSingletonConnect(w, static_cast<int>(args->size()), argv.data());
        }
        break;
    }
    case KYT_MAIN_WM_CONFIG_CHANGED:
        // The message number passed here comes back when the balloon is clicked and leads to the
        // restart further down.
        KytNotifyIcon_ShowBalloon(w->notifyIcon, Text("wndMain.ntfConfigTitle"),
                                  FormatKey("wndMain.ntfConfigMsg", KytT("drex.productName")).c_str(),
                                  KYT_MAIN_WM_ICON_CONFIG_BALLOON, NIIF_INFO);
        break;
    default:
        // This number is obtained at run time, so it cannot be a case label.
        if (msg->message == KytSingleton_GetActivateMessage()) {
            KytMainWindow_Show(w);
            break;
        }
        if (msg->message >= KYT_MAIN_WM_ICON_FIRST && msg->message <= KYT_MAIN_WM_ICON_LAST) {
            // The icon's event is in the low word of lParam, while the message number tells which
            // balloon it belongs to: a click on the service balloon shows the window, one on the
            // configuration balloon restarts the program.
            const uint32_t code = LOWORD(msg->lParam);
            if (code == WM_CONTEXTMENU)
                KytNotifyIcon_ShowMenu(w->notifyIcon);
            else if (code == WM_LBUTTONDBLCLK ||
                     (code == NIN_BALLOONUSERCLICK && msg->message == KYT_MAIN_WM_ICON_SERVICE_BALLOON))
                KytMainWindow_Show(w);
            else if (code == NIN_BALLOONUSERCLICK && msg->message == KYT_MAIN_WM_ICON_CONFIG_BALLOON)
                PostMessageW(w->hwnd, KYT_MAIN_WM_RESTART, 0, 0);
            else if (code == NIN_POPUPOPEN)
                KytNotifyIcon_ShowTooltip(w->notifyIcon);
            else if (code == NIN_POPUPCLOSE)
                KytNotifyIcon_HideTooltip(w->notifyIcon);
        }
        break;
    }
    return 0;
}

int KytMainWindow_OnTimer(KytUiElement*, void* user, intptr_t arg)
{
    KytMainWindow* w = Of(user);
    const auto* msg = reinterpret_cast<const KytUiMessage*>(arg);
    if (!w || !msg || msg->wParam != KYT_MAIN_HEALTH_TIMER)
        return 0;
    // Setting the same id again replaces the first delay by the repeat delay. The reminder then
    // goes on until KytMainWindow_CheckServiceHealth finds the service in order and stops the
    // timer.
    SetTimer(w->hwnd, KYT_MAIN_HEALTH_TIMER, KYT_MAIN_HEALTH_REPEAT_MS);
    w->timerRunning = true;
    KYT_LOG_W(TAG, "KytMainWindow_OnTimer: %s", KytT("wndMain.ntfServiceStatusTitle"));
    KytNotifyIcon_ShowBalloon(w->notifyIcon, Text("wndMain.ntfServiceStatusTitle"),
                              FormatKey("wndMain.ntfServiceStatusMsg", KytT("drex.productName")).c_str(),
                              KYT_MAIN_WM_ICON_SERVICE_BALLOON, NIIF_WARNING);
    return 1;
}

int KytMainWindow_OnInitMenuPopup(KytUiElement*, void* user, intptr_t)
{
    KytMainWindow* w = Of(user);
    if (!w || !w->helpMenu)
        return 0;
    // Refreshed each time a menu opens, since both values can change in between. The item is
    // disabled while the options window is open, as both write the logging level.
    KytMenu_EnableItem(w->helpMenu, KYT_MAIN_CMD_DEBUG_LOG, w->optionsOpen ? 0 : 1);
    // Checked for levels 0 and 1, the same limit ToggleDiagnosticLogging uses to choose its
    // direction.
    KytMenu_CheckItem(w->helpMenu, KYT_MAIN_CMD_DEBUG_LOG, KytSettings_GetLoggingLevel(w->settings) < 2 ? 1 : 0);
    return 0;
}

int KytMainWindow_OnSetCursor(KytUiElement*, void* user, intptr_t)
{
    KytMainWindow* w = Of(user);
    // A 1 marks the message as handled, so the wait cursor set by ExportDiagnostics stays;
    // otherwise the default handling picks the cursor.
    return w && w->busy ? 1 : 0;
}

int KytMainWindow_OnNotify(KytUiElement*, void*, intptr_t)
{
    // The notification icon's tooltip does not ask for its text: the window hands it over whenever it changes
    // (KytMainWindow_UpdateTrayToolTip).
    return 0;
}

int KytMainWindow_OnTaskbarCreated(KytUiElement*, void* user, intptr_t)
{
    KytMainWindow* w = Of(user);
    // The taskbar sends this message when it is created anew, for example after a shell restart.
    // Its earlier icons are gone by then, so ours has to be added again.
    if (w && w->notifyIcon)
        KytNotifyIcon_Readd(w->notifyIcon);
    return 0;
}

int KytMainWindow_OnWindowPositionChanged(KytUiElement*, void* user, int, int, int, int)
{
    KytMainWindow* w = Of(user);
    if (!w || !w->hwnd)
        return 0;
    // Compared with the state seen last time, so a plain move or resize, where both are equal,
    // takes neither branch below.
    const bool minimised = IsIconic(w->hwnd) != FALSE;
    // Hidden only into a notification area that holds the icon: without one the window could not be brought back.
    const bool toTray = KytSettings_GetMinimizeToNotificationArea(w->settings) && KytNotifyIcon_IsShown(w->notifyIcon);
    // With the tray in use, minimising (now true, before false) hides the window, and restoring
    // (now false, before true) brings it back through KytMainWindow_Show.
    if (minimised && !w->hidden && toTray)
        w->window->SetVisible(0);
    else if (!minimised && w->hidden && toTray)
        KytMainWindow_Show(w);
    // Holds the last minimised state, not the visibility. It is updated without the tray option
    // too, so switching that option on later starts from the right state.
    w->hidden = minimised;
    return 0;
}
