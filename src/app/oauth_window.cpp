/*
 * Runs one login, logout, registration or deregistration at a broker inside a small modal dialog.
 * KytOAuthWindow_New builds the window, and once RunDialog shows it, OnShown starts a worker that
 * does the blocking calls and posts one message with the outcome. OnUserMsg turns these messages
 * into states on the UI thread, and the state decides what a late message or a press of Cancel may
 * still do. A login takes a second stage: the worker obtains an address, the browser opens it, and
 * the OAuth client's polling thread reports when the user has agreed. Success and cancellation
 * close the dialog after a second, a failure waits for the button, and FreeRecord ends the threads
 * before anything they use is released.
 */
#include "app/oauth_window.h"

#include "app/dialog_look.h"
#include "core/vaz/vaz_configuration.h"
#include "core/vaz/vaz_oauth_data.h"
#include "platform/x11/nt.h"
#include "rtc/oauth.h"
#include "services/service_control.h"
#include "shared/resource.h"
#include "ui/button.h"
#include "ui/layout.h"
#include "ui/link.h"
#include "ui/spinner.h"
#include "ui/window.h"
#include "utils/log.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unistd.h>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytOAuthWindow";
constexpr size_t TITLE_SIZE = 256;
constexpr UINT_PTR CLOSE_TIMER = 0;
// Leaves the final text readable for a second before the dialog goes.
constexpr UINT CLOSE_DELAY_MS = 1000;

KytOAuthHook g_hook = nullptr;
void* g_hookUser = nullptr;

const char* T(const char* key)
{
    return KytDialogLook_Text(key);
}

// The prefixes are compared with their letter case, so an address starting with "HTTPS" is
// refused. Null is refused as well.
bool IsWebAddress(const char* url)
{
    return url && (std::strncmp(url, "https://", 8) == 0 || std::strncmp(url, "http://", 7) == 0);
}

// The check comes first because a shell "open" also accepts files and other schemes. Results up to
// 32 are the error codes of ShellExecute.
void OpenAddress(const char* url)
{
    if (!IsWebAddress(url)) {
        KYT_LOG_W(TAG, "KytOAuthWindow: not a web address; not opened");
        return;
    }
    if (KytNt_ShellExecute(nullptr, "open", url, nullptr, nullptr, SW_SHOWNORMAL) <= 32)
        KYT_LOG_W(TAG, "KytOAuthWindow: cannot open %s", url);
}

} // namespace

struct KytOAuthWindow {
    // Changed on the UI thread by the window's callbacks. The worker and the polling thread do not
    // touch it; they post messages instead.
    std::atomic<int> state{KYT_OAUTH_STATE_CREATED};
    // Assigned in OnShown before the worker thread is constructed; null if that failed, which Work
    // reports as a failure.
    KytVazOAuthData* data = nullptr; // made by the worker, which has ended before the UI thread reads it
    // The worker writes it before it posts KYT_OAUTH_WM_CODE_READY, and the UI thread reads it
    // when it handles that message.
    std::string verificationUri;     // a copy: the client's text is only borrowed
    std::string deviceCode;
    std::thread worker;
    // Exists after Cancel was pressed during a login; FreeRecord joins it.
    std::thread canceller;
    KytService* service = nullptr; // a reference, when asked for
    HWND hwnd = nullptr;
    HWND owner = nullptr;
    int action = KYT_OAUTH_ACTION_LOGIN;
    std::string brokerUrl;
    KytResource* theme = nullptr;
    KytUiWindow* window = nullptr;
    KytUiSysLink* status = nullptr;
    KytUiButton* cancel = nullptr;
    KytUiCircularProgressBar* spinner = nullptr;
};

// The default covers the login and also an unknown action, for which Work then posts a failure.
const char* KytOAuthWindow_WorkingText(int action)
{
    switch (action) {
    case KYT_OAUTH_ACTION_LOGOUT:
        return T("wndOAuth.lblStatusLoggingOut");
    case KYT_OAUTH_ACTION_REGISTER:
        return T("wndOAuth.lblStatusRegistering");
    case KYT_OAUTH_ACTION_UNREGISTER:
        return T("wndOAuth.lblStatusUnregistering");
    default:
        return T("wndOAuth.lblStatusInitializing");
    }
}

const char* KytOAuthWindow_SucceededText(int action)
{
    switch (action) {
    case KYT_OAUTH_ACTION_LOGOUT:
        return T("wndOAuth.lblStatusLoggedOut");
    case KYT_OAUTH_ACTION_REGISTER:
        return T("wndOAuth.lblStatusRegistered");
    case KYT_OAUTH_ACTION_UNREGISTER:
        return T("wndOAuth.lblStatusNotRegistered");
    default:
        return T("wndOAuth.lblStatusLoggedIn");
    }
}

// The argument is the lParam of the failure message. Login and logout failures carry 0 and get the
// general text; just a registration call can bring the 401 and 403 codes.
const char* KytOAuthWindow_FailedText(int status)
{
    if (status == KYT_SERVICE_REGISTRATION_HTTP_401)
        return T("wndOAuth.lblStatus401Error");
    if (status == KYT_SERVICE_REGISTRATION_HTTP_403)
        return T("wndOAuth.lblStatus403Error");
    return T("wndOAuth.lblStatusError");
}

// An empty result means the address is refused, and InitLogin uses it as its test. Control
// characters, spaces, quotes and angle brackets could end the link inside the markup, so an
// address with a single space in it is already turned down.
std::string KytOAuthWindow_LoginMarkup(const char* uri)
{
    if (!IsWebAddress(uri))
        return {};
    for (const char* p = uri; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c == 0x7F || c == '"' || c == '<' || c == '>' || c == '\'')
            return {};
    }
    return KytDialogLook_WithText(T("wndOAuth.lblStatusLoggingIn"), uri);
}

namespace {

void SetStatus(KytOAuthWindow* w, const char* markup, int links)
{
    if (w->status) {
        w->status->SetText(markup, links);
        // During OnCreate the window handle is not stored yet; the refresh in KytOAuthWindow_New
        // draws that first text.
        if (w->window && w->hwnd)
            w->window->Refresh();
    }
}

// "OnAuthorizationSuccess", on the OAuth client's token polling thread.
void OnAuthorized(void* context)
{
    auto* w = static_cast<KytOAuthWindow*>(context);
    if (!w || !w->hwnd)
        return;
    if (KytVazOAuthData_WriteFile(w->data) != 1)
        KYT_LOG_W(TAG, "KytOAuthWindow: the sign-in could not be stored; it lasts for this run only");
    PostMessageW(w->hwnd, KYT_OAUTH_WM_SUCCEEDED, 0, 0);
}

// The stored sign-in goes: the device code of the client and the state file. True when nothing of it is left on
// disk.
bool ForgetSignIn(KytOAuthWindow* w, KytOAuthClient* client)
{
    KytOAuthClient_SetDeviceCode(client, nullptr);
    const char* path = KytVazOAuthData_GetStateFilePath(w->data);
    if (!path || !*path)
        return true;
    // A file that does not exist is as good as removed, so ENOENT is no failure.
    if (::unlink(path) != 0 && errno != ENOENT) {
        KYT_LOG_E(TAG, "KytOAuthWindow: the stored sign-in could not be removed (%s)", std::strerror(errno));
        return false;
    }
    return true;
}

// The logout: the identity service ends the device login, then the stored sign-in is removed whatever it answered
// (the user asked to be signed out here). Without a stored device code there is nothing to end at the service.
bool Logout(KytOAuthWindow* w)
{
    KytOAuthClient* client = KytVazOAuthData_GetOAuthClient(w->data);
    bool serverDone = true;
    if (KytOAuthClient_GetDeviceCode(client)) {
        serverDone = KytOAuthClient_Logout(client) == 1;
        if (!serverDone)
            KYT_LOG_E(TAG, "KytOAuthWindow: the identity service did not end the device login");
    }
    const bool forgotten = ForgetSignIn(w, client);
    return serverDone && forgotten;
}

// The worker's body. It starts from "failed, status 0" and changes that when an action succeeds or
// gives a code, so each path ends in exactly one posted message. The window handle stays valid
// because FreeRecord joins this thread before destroying the window.
void Work(KytOAuthWindow* w)
{
    UINT message = KYT_OAUTH_WM_FAILED;
    LPARAM status = 0;
    KytVazConfiguration* configuration = nullptr;
    // The conditions are evaluated from left to right: without data no configuration is requested,
    // and the pointer freed below is still null.
    if (w->data && (configuration = KytVazConfiguration_New(w->brokerUrl.c_str())) != nullptr &&
        KytVazOAuthData_Init(w->data, configuration) == 1) {
        KytOAuthClient* client = KytVazOAuthData_GetOAuthClient(w->data);
        switch (w->action) {
        case KYT_OAUTH_ACTION_LOGIN:
            if (KytOAuthWindow_InitLogin(w) == 1)
                message = KYT_OAUTH_WM_CODE_READY;
            break;
        case KYT_OAUTH_ACTION_LOGOUT:
            if (Logout(w))
                message = KYT_OAUTH_WM_SUCCEEDED;
            break;
        case KYT_OAUTH_ACTION_REGISTER:
        case KYT_OAUTH_ACTION_UNREGISTER: {
            int rc = KYT_SERVICE_REGISTRATION_FAILURE;
            if (w->service)
                rc = w->action == KYT_OAUTH_ACTION_REGISTER
                         ? KytService_RegisterMachine(w->service, client, w->brokerUrl.c_str())
                         : KytService_UnregisterMachine(w->service, client, w->brokerUrl.c_str());
            else
                KYT_LOG_W(TAG, "KytOAuthWindow: the unattended service is not there");
            if (rc == KYT_SERVICE_REGISTRATION_SUCCESS)
                message = KYT_OAUTH_WM_SUCCEEDED;
            else
                status = rc;
            break;
        }
        default:
            break;
        }
    } else {
        KYT_LOG_W(TAG, "KytOAuthWindow: no configuration or sign-in state for the broker");
    }
    KytVazConfiguration_Free(configuration);
    PostMessageW(w->hwnd, message, 0, status);
}

// Runs on the UI thread after the final text was set; OnTimer does the closing.
void StartClose(KytOAuthWindow* w)
{
    w->spinner->Stop();
    SetTimer(w->hwnd, CLOSE_TIMER, CLOSE_DELAY_MS);
}

// The state machine of the dialog, on the UI thread. It returns 1 for its own messages, including
// those it ignores because the state has moved on, and 0 for others.
int OnUserMsg(KytUiElement*, void* user, intptr_t arg)
{
    auto* w = static_cast<KytOAuthWindow*>(user);
    const auto* msg = reinterpret_cast<const KytUiMessage*>(arg);
    if (!msg)
        return 0;
    switch (msg->message) {
    case KYT_OAUTH_WM_CODE_READY: {
        // Guards against starting the polling thread in a state other than the one the worker was
        // started in.
        if (w->state != KYT_OAUTH_STATE_WORKING)
            return 1;
        w->state = KYT_OAUTH_STATE_WAITING;
        SetStatus(w, KytOAuthWindow_LoginMarkup(w->verificationUri.c_str()).c_str(), 1);
        // From here on the user may give up, as the wait for the browser has no end of its own.
        // OnCancel accepts the press because the state is already WAITING.
        w->cancel->SetEnabled(1);
        KytOAuthClient_StartTokenRequestThread(KytVazOAuthData_GetOAuthClient(w->data));
        OpenAddress(w->verificationUri.c_str());
        return 1;
    }
    case KYT_OAUTH_WM_SUCCEEDED:
        // A token that arrives while Cancel is being handled is stored, but the dialog says what the user chose.
        if (w->state != KYT_OAUTH_STATE_WORKING && w->state != KYT_OAUTH_STATE_WAITING)
            return 1;
        w->state = KYT_OAUTH_STATE_SUCCEEDED;
        SetStatus(w, KytOAuthWindow_SucceededText(w->action), 0);
        w->cancel->SetEnabled(0);
        StartClose(w);
        return 1;
    case KYT_OAUTH_WM_CANCELLED:
        w->state = KYT_OAUTH_STATE_CANCELLED;
        SetStatus(w, T("wndOAuth.lblStatusCancelled"), 0);
        StartClose(w);
        return 1;
    case KYT_OAUTH_WM_FAILED:
        // A failure arriving after success or cancellation must not replace the outcome while the
        // close timer runs.
        if (w->state == KYT_OAUTH_STATE_SUCCEEDED || w->state == KYT_OAUTH_STATE_CANCELLED)
            return 1;
        w->state = KYT_OAUTH_STATE_FAILED;
        SetStatus(w, KytOAuthWindow_FailedText(static_cast<int>(msg->lParam)), 0);
        // After a failure no timer is set; the button now closes the dialog, so the user can read
        // the error for as long as needed.
        w->cancel->SetEnabled(1);
        w->spinner->Stop();
        return 1;
    default:
        return 0;
    }
}

// The work starts when the dialog is visible, not when it is built. The state test keeps a second
// show from starting another worker over the first, which would end the program, since assigning
// to a joinable std::thread terminates it.
int OnShown(KytUiElement*, void* user, intptr_t)
{
    auto* w = static_cast<KytOAuthWindow*>(user);
    if (w->state != KYT_OAUTH_STATE_CREATED)
        return 0;
    w->state = KYT_OAUTH_STATE_WORKING;
    SetStatus(w, KytOAuthWindow_WorkingText(w->action), 0);
    w->spinner->Start();
    w->data = KytVazOAuthData_New();
    try {
        w->worker = std::thread(Work, w);
    } catch (...) {
        KYT_LOG_E(TAG, "KytOAuthWindow: the worker could not be started");
        // Uses the same path as a failure of the worker, so the dialog ends up with an error text
        // and an enabled button.
        PostMessageW(w->hwnd, KYT_OAUTH_WM_FAILED, 0, 0);
    }
    return 0;
}

int OnTimer(KytUiElement*, void* user, intptr_t arg)
{
    auto* w = static_cast<KytOAuthWindow*>(user);
    const auto* msg = reinterpret_cast<const KytUiMessage*>(arg);
    if (!msg || msg->wParam != CLOSE_TIMER)
        return 0;
    // A timer of this kind repeats until it is killed; without this a second tick could end the
    // dialog again.
    KillTimer(w->hwnd, CLOSE_TIMER);
    w->window->EndDialog(1);
    return 1;
}

int OnClose(KytUiElement*, void*, intptr_t)
{
    return 0; // consumed: the dialog ends through its timer or Cancel
}

// Closes a failed dialog, or starts the cancellation of a waiting login. In other states the press
// does nothing; CANCELLING in particular keeps a second press from replacing the joinable
// canceller thread.
int OnCancel(KytUiElement*, void* user, intptr_t)
{
    auto* w = static_cast<KytOAuthWindow*>(user);
    if (w->state == KYT_OAUTH_STATE_FAILED) {
        w->window->EndDialog(1);
        return 0;
    }
    if (w->state != KYT_OAUTH_STATE_WAITING)
        return 0;
    w->state = KYT_OAUTH_STATE_CANCELLING;
    SetStatus(w, T("wndOAuth.lblStatusCancelling"), 0);
    w->cancel->SetEnabled(0);
    try {
        // Stopping the polling thread gets a thread of its own, so the dialog keeps drawing
        // meanwhile. If that thread cannot be made, the stop runs right here and the same message
        // follows.
        w->canceller = std::thread([w] {
            KytOAuthClient_StopTokenRequestThread(KytVazOAuthData_GetOAuthClient(w->data));
            PostMessageW(w->hwnd, KYT_OAUTH_WM_CANCELLED, 0, 0);
        });
    } catch (...) {
        KytOAuthClient_StopTokenRequestThread(KytVazOAuthData_GetOAuthClient(w->data));
        PostMessageW(w->hwnd, KYT_OAUTH_WM_CANCELLED, 0, 0);
    }
    return 0;
}

int OnUrl(KytUiElement*, void*, const char* url)
{
    OpenAddress(url);
    return 0;
}

// Runs inside KytDialogLook_CreateModal, before w->hwnd is assigned. It builds the status row and
// the button bar; Cancel stays disabled until there is a login to give up or an error to close.
int OnCreate(KytUiElement*, void* user, intptr_t)
{
    auto* w = static_cast<KytOAuthWindow*>(user);
    w->theme = KytResource_Get();
    auto* root = new KytUiVLayout(w->window);
    root->SetHeight(88);
    auto* row = new KytUiHLayout(root);
    row->SetInnerVertAlign(KytUiAlignment_Center);
    w->spinner = new KytUiCircularProgressBar(row);
    w->spinner->SetSize(24, 24);
    w->spinner->SetMarginLeft(10);
    w->spinner->SetMarginRight(10);
    if (w->theme)
        w->spinner->SetBackground(KytResource_GetWindowBrush(w->theme));
    w->spinner->SetInnerVertAlign(KytUiAlignment_Center);
    w->status = new KytUiSysLink(row);
    w->status->SetMarginRight(10);
    w->status->SetAutoWidth(0);
    w->status->SetInnerVertAlign(KytUiAlignment_Center);
    w->status->RegisterCallback("OnUrl", KytUiFn(OnUrl), w);
    auto* bar = KytDialogLook_AddButtonBar(root, KytUiAlignment_Right);
    w->cancel = new KytUiButton(bar, IDCANCEL);
    w->cancel->SetMarginAll(10);
    w->cancel->SetSize(100, 24);
    w->cancel->SetHorzAlign(KytUiAlignment_Right);
    w->cancel->SetText(T("btnCancel"));
    w->cancel->SetEnabled(0);
    w->cancel->RegisterCallback("OnClick", OnCancel, w);
    w->state = KYT_OAUTH_STATE_CREATED;
    SetStatus(w, KytOAuthWindow_WorkingText(w->action), 0);
    w->spinner->Start();
    return 0;
}

// Serves the end of a dialog as well as a failed construction, so members may be null. The threads
// post to the window and use the data, hence both outlive them; the theme goes after the window,
// whose spinner was given its brush.
void FreeRecord(KytOAuthWindow* w)
{
    // Every thread that may touch the record ends first: the worker, the cancel thread, then the polling thread.
    if (w->worker.joinable())
        w->worker.join();
    if (w->canceller.joinable())
        w->canceller.join();
    if (w->data)
        KytOAuthClient_StopTokenRequestThread(KytVazOAuthData_GetOAuthClient(w->data));
    KytVazOAuthData_Free(w->data);
    w->data = nullptr;
    if (w->service)
        KytService_Release();
    w->service = nullptr;
    KytDialogLook_Destroy(w->window, w->hwnd);
    w->window = nullptr;
    if (w->theme)
        KytResource_Release();
    delete w;
}

} // namespace

// Builds the window without starting any work. The caller owns the result and either runs it,
// which frees it, or passes it to KytOAuthWindow_Free. The broker URL is copied, so a temporary
// string will do.
KytOAuthWindow* KytOAuthWindow_New(HWND owner, int action, const char* brokerUrl, bool useService)
{
    auto* w = new (std::nothrow) KytOAuthWindow();
    if (!w)
        return nullptr;
    w->owner = owner;
    w->action = action;
    w->brokerUrl = brokerUrl ? brokerUrl : "";
    if (useService)
        w->service = KytService_Get();
    w->window = new (std::nothrow) KytUiWindow();
    if (!w->window) {
        FreeRecord(w);
        return nullptr;
    }
    KytUiWindow* window = w->window;
    window->SetWindowClassName("KytOAuthWindow");
    window->SetTitle(KytDialogLook_Format(T("wndOAuth.title"), T("drex.productName"), TITLE_SIZE).c_str());
    window->SetClientSize(500, 88);
    window->SetClosable(0);
    // Registered before the window is created, because OnCreate is called during creation.
    window->RegisterCallback("OnCreate", OnCreate, w);
    window->RegisterCallback("OnClose", OnClose, w);
    window->RegisterCallback("OnShown", OnShown, w);
    window->RegisterCallback("OnUserMsg", OnUserMsg, w);
    window->RegisterCallback("OnTimer", OnTimer, w);
    w->hwnd = KytDialogLook_CreateModal(window, owner);
    if (!w->hwnd) {
        KYT_LOG_W(TAG, "KytOAuthWindow_New: the window could not be built");
        FreeRecord(w);
        return nullptr;
    }
    window->Refresh();
    window->CenterOnOwner();
    return w;
}

// Blocks until the dialog has ended and then frees the record, so the caller must not use the
// pointer again, nor free it. The return value 1 says nothing about the outcome: success, failure
// and cancellation look the same.
int KytOAuthWindow_RunDialog(KytOAuthWindow* w)
{
    if (!w)
        return -1;
    // Runs before the message loop starts, while the record is complete and still in the state
    // CREATED.
    if (g_hook)
        g_hook(g_hookUser, w);
    if (w->window && w->hwnd)
        w->window->RunDialog();
    FreeRecord(w);
    return 1;
}

// For a window that was not run; null is accepted.
void KytOAuthWindow_Free(KytOAuthWindow* w)
{
    if (w)
        FreeRecord(w);
}

// Runs on the worker. It drops the previous device code, requests a new one and keeps copies of
// the address and the code; 1 means both are usable, -1 that the login cannot go on.
int KytOAuthWindow_InitLogin(KytOAuthWindow* w)
{
    KytOAuthClient* client = w ? KytVazOAuthData_GetOAuthClient(w->data) : nullptr;
    if (!client)
        return -1;
    KytOAuthClient_SetDeviceCode(client, nullptr);
    // Registered before the polling thread is started, which happens when the UI thread handles
    // the code-ready message, so an early token is not missed.
    KytOAuthClient_RegisterCallback(client, KYT_OAUTH_CALLBACK_SUCCESS, KytCallbackFunction(&OnAuthorized), w);
    if (KytOAuthClient_SendAuthorizationRequest(client) < 0) {
        KYT_LOG_E(TAG, "failed to send authorization request");
        return -1;
    }
    const char* uri = KytOAuthClient_GetVerificationUri(client);
    const char* code = KytOAuthClient_GetDeviceCode(client);
    // The address becomes a link of the status line and is handed to the browser: only a web address will do.
    if (!uri || !code || !*code || KytOAuthWindow_LoginMarkup(uri).empty()) {
        KYT_LOG_E(TAG, "invalid verification uri or device code");
        return -1;
    }
    w->verificationUri = uri;
    w->deviceCode = code;
    return 1;
}

// The handed-out pointers belong to the window and are dead once the dialog has been run or freed.
bool KytOAuthWindow_GetView(KytOAuthWindow* w, KytOAuthView* view)
{
    if (!w || !view)
        return false;
    view->window = w->hwnd;
    view->status = w->status;
    view->cancel = w->cancel;
    view->spinner = w->spinner;
    return true;
}

int KytOAuthWindow_GetState(KytOAuthWindow* w)
{
    return w ? w->state.load() : -1;
}

// The hook is shared by all windows of the process and has no lock; null switches it off.
void KytOAuthWindow_SetTestHook(KytOAuthHook hook, void* user)
{
    g_hook = hook;
    g_hookUser = user;
}
