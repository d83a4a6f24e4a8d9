#include "app/main_window.h"

#include "app/access_control_window.h"
#include "app/bookmarks_window.h"
#include "app/connection.h"
#include "app/credentials_window.h"
#include "app/main_window_commands.h"
#include "app/main_window_control.h"
#include "app/main_window_invitation.h"
#include "app/main_window_internal.h"
#include "app/main_window_service.h"
#include "app/notify_icon.h"
#include "app/own_address.h"
#include "app/permission_prompt.h"
#include "app/session_window.h"
#include "app/sharer_window.h"
#include "auth/auth.h"
#include "auth/credentials.h"
#include "auth/pfp.h"
#include "auth/platforms.h"
#include "channel/companions.h"
#include "channel/local.h"
#include "channel/manager.h"
#include "client/branding.h"
#include "client/clientdata.h"
#include "client/invitation.h"
#include "core/proto_control.h"
#include "core/settings.h"
#include "core/vaz/vaz.h"
#include "core/vaz/vaz_thread.h"
#include "platform/linux/service_manager.h"
#include "platform/linux/singleton.h"
#include "platform/ui/shell.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/window.h"
#include "platform/x11/apc.h"
#include "services/service_control.h"
#include "session/access_control.h"
#include "session/server.h"
#include "session/shared.h"
#include "session/sharer.h"
#include "session/sharing.h"
#include "shared/resource.h"
#include "srd/srd.h"
#include "ui/button.h"
#include "ui/image.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/message_window.h"
#include "ui/textbox.h"
#include "ui/utilities.h"
#include "ui/window.h"
#include "utils/app.h"
#include "utils/env.h"
#include "utils/file.h"
#include "utils/i18n.h"
#include "utils/log.h"
#include "utils/timer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytMainWindow";

// Set once the application is to end without asking (a signal); read by the close handler on the UI thread.
std::atomic<bool> g_exitWithoutQuestion{false};

KytMainWindow* Of(void* user)
{
    return static_cast<KytMainWindow*>(user);
}

const char* Text(const char* key)
{
    const char* text = KytT(key);
    return text ? text : key;
}

bool SharingRole(const KytMainWindow* w)
{
    return KytSettings_GetSharerEnabled(w->settings);
}

bool ViewerRole(const KytMainWindow* w)
{
    return KytSettings_GetShareeEnabled(w->settings);
}

void SetElementText(KytUiElement* element, const char* text)
{
    if (element)
        element->SetText(text ? text : "");
}

// ---- the element tree ----

KytUiFontRecord TitleFont()
{
    KytUiFontRecord font;
    font.pointSize = 12;
    font.weight = 500;
    font.face = "Tahoma";
    return font;
}

KytUiLabel* NewLabel(KytUiElement* parent, const char* key, kyt::win::HBRUSH background)
{
    auto* label = new KytUiLabel(parent);
    label->SetText(key ? Text(key) : "");
    if (background)
        label->SetBackground(background);
    return label;
}

// The theme's picture pair, drawn at the factor (the header is half as high with one role).
void ScaledImage(KytUiImage* image, kyt::win::HBITMAP bitmap1x, kyt::win::HBITMAP bitmap2x, float f)
{
    if (f == 1.0f) {
        image->SetImage(bitmap1x, bitmap2x);
        return;
    }
    auto* bitmap = new KytUiBitmap(bitmap1x, bitmap2x, 1.0f);
    const KytUiSize size = bitmap->GetSourceSize();
    bitmap->LoadScaled(
        bitmap1x, bitmap2x,
        KytUiSize(static_cast<int32_t>(size.GetWidth() * f), static_cast<int32_t>(size.GetHeight() * f)));
    bitmap->SetScale(image->GetScale());
    image->SetBitmap(bitmap);
}

// The own password box. A generated password is there to be read out to the viewer: it is shown readable unless
// the window masks it (a custom password, or a session is shared and the viewer sees this screen). Pressing the
// embedded button shows it meanwhile; whatever ends the press returns to the window's choice.
class SharerPasswordBox final : public KytUiPasswordBox {
public:
    explicit SharerPasswordBox(KytUiElement* parent) : KytUiPasswordBox(parent)
    {
        RegisterCallback("OnPress", &OnReveal, nullptr);
        RegisterCallback("OnRelease", &OnRestore, nullptr);
    }
    void SetMasked(bool masked)
    {
        masked_ = masked;
        SetPasswordMode(masked ? 1 : 0);
    }

protected:
    void OnPressCleared() override { SetPasswordMode(masked_ ? 1 : 0); }

private:
    static int OnReveal(KytUiElement* element, void*, intptr_t)
    {
        static_cast<SharerPasswordBox*>(element)->SetPasswordMode(0);
        return 0;
    }
    static int OnRestore(KytUiElement* element, void*, intptr_t)
    {
        auto* box = static_cast<SharerPasswordBox*>(element);
        box->SetPasswordMode(box->masked_ ? 1 : 0);
        return 0;
    }
    bool masked_ = true;
};

// A new generated password (the password box's button).
int OnNewPassword(KytUiElement* element, void* user, intptr_t)
{
    KytMainWindow* w = Of(user);
    if (element != w->elements.passwordBox)
        return 0;
    KytCredentials_UpdatePassword(w->settings, true);
    KytMainWindow_ShowPassword(w);
    if (w->serviceMode)
        KytService_SetClientSettings(w->service, w->settings);
    return 1;
}

// The header with the two logos; the factor is 1 with both roles, else 0.5.
void BuildHeader(KytMainWindow* w, KytUiElement* root, float f)
{
    KytMainWindowElements& e = w->elements;
    auto* header = new KytUiHLayout(root);
    header->SetHeight(static_cast<int32_t>(72 * f));
    if (w->bannerBrush)
        header->SetBackground(w->bannerBrush);
    e.header = header;
    KytResource* theme = w->theme;
    auto* textLogo = new KytUiImage(header);
    if (theme)
        ScaledImage(textLogo, KytResource_GetLeftBanner(theme), KytResource_GetLeftBanner2x(theme), f);
    textLogo->SetPadding(static_cast<int32_t>(12 * f), 0, 0, 0);
    textLogo->SetInnerHorzAlign(KytUiAlignment_Left);
    textLogo->SetInnerVertAlign(KytUiAlignment_Center);
    e.textLogo = textLogo;
    auto* logo = new KytUiImage(header);
    if (theme)
        ScaledImage(logo, KytResource_GetLogo(theme), KytResource_GetLogo2x(theme), f);
    logo->SetPadding(0, 0, static_cast<int32_t>(12 * f), 0);
    logo->SetInnerHorzAlign(KytUiAlignment_Right);
    logo->SetInnerVertAlign(KytUiAlignment_Center);
    e.logo = logo;
}

void BuildSharingColumn(KytMainWindow* w, KytUiElement* body)
{
    KytMainWindowElements& e = w->elements;
    const bool sharing = SharingRole(w);
    auto* column = new KytUiVLayout(body);
    column->SetBackground(w->lightBrush);
    column->SetWidth(sharing ? 300 : 0);
    column->SetVisible(sharing ? 1 : 0);
    e.sharingColumn = column;

    auto* titleRow = new KytUiHLayout(column);
    titleRow->SetHeight(56);
    auto* allow = NewLabel(titleRow, "wndMain.lblAllowRemoteControl", nullptr);
    allow->SetFont(TitleFont());
    allow->SetMargin(24, 16, 24, 16);
    allow->SetHeight(24);
    e.allowLabel = allow;
    auto* warning = new KytUiImage(titleRow);
    warning->SetStockIcon(SIID_WARNING, 24, 24);
    warning->SetMargin(0, 16, 24, 16);
    warning->SetSize(24, 24);
    warning->SetToolTipInitialDelay(0);
    warning->SetToolTipAutoPopDelay(32767);
    warning->SetToolTipMaxWidth(200);
    warning->SetInnerHorzAlign(KytUiAlignment_Center);
    warning->SetInnerVertAlign(KytUiAlignment_Center);
    e.serviceWarning = warning;

    auto* idRow = new KytUiHLayout(column);
    idRow->SetHeight(44);
    e.idRow = idRow;
    auto* idLabel = NewLabel(idRow, "wndMain.lblSourceId", w->lightBrush);
    idLabel->SetMarginLeft(24);
    idLabel->SetHeight(24);
    idLabel->SetVertAlign(KytUiAlignment_Center);
    e.idLabel = idLabel;
    auto* idBox = new KytUiTextBox(idRow, ES_READONLY);
    idBox->SetMarginRight(24);
    idBox->SetHeight(24);
    idBox->SetVisible(sharing ? 1 : 0);
    e.idBox = idBox;

    auto* passwordRow = new KytUiHLayout(column);
    passwordRow->SetHeight(44);
    passwordRow->SetVisible(KytSettings_GetAllowPersonalPassword(w->settings) ? 1 : 0);
    e.passwordRow = passwordRow;
    auto* passwordLabel = NewLabel(passwordRow, "wndMain.lblSourcePassword", w->lightBrush);
    passwordLabel->SetMarginLeft(24);
    passwordLabel->SetHeight(24);
    passwordLabel->SetVertAlign(KytUiAlignment_Center);
    e.passwordLabel = passwordLabel;
    auto* passwordBox = new SharerPasswordBox(passwordRow);
    passwordBox->SetMarginRight(24);
    passwordBox->SetHeight(24);
    passwordBox->RegisterCallback("OnClick", &OnNewPassword, w);
    e.passwordBox = passwordBox;
}

void BuildViewerColumn(KytMainWindow* w, KytUiElement* body)
{
    KytMainWindowElements& e = w->elements;
    const bool viewer = ViewerRole(w);
    auto* column = new KytUiVLayout(body);
    column->SetBackground(w->greyBrush);
    column->SetWidth(viewer ? 300 : 0);
    column->SetVisible(viewer ? 1 : 0);
    e.viewerColumn = column;

    auto* take = NewLabel(column, "wndMain.lblTakeRemoteControl", w->greyBrush);
    take->SetFont(TitleFont());
    take->SetMargin(24, 16, 24, 16);
    take->SetHeight(24);
    e.takeLabel = take;

    auto* targetRow = new KytUiHLayout(column);
    targetRow->SetHeight(44);
    e.targetRow = targetRow;
    auto* targetLabel = NewLabel(targetRow, "wndMain.lblTargetId", w->greyBrush);
    targetLabel->SetMarginLeft(24);
    targetLabel->SetHeight(24);
    targetLabel->SetVertAlign(KytUiAlignment_Center);
    e.targetLabel = targetLabel;
    auto* targetBox = new KytUiTextBox(targetRow, 0);
    targetBox->SetHeight(24);
    targetBox->SetMarginRight(24);
    e.targetBox = targetBox;

    auto* connectRow = new KytUiHLayout(column);
    connectRow->SetHeight(44);
    e.connectRow = connectRow;
    auto* spacer = NewLabel(connectRow, nullptr, w->greyBrush);
    spacer->SetMarginLeft(24);
    spacer->SetHeight(24);
    e.connectSpacer = spacer;
    auto* connect = new KytUiButton(connectRow);
    connect->SetText(Text("wndMain.btnConnect"));
    connect->SetMarginRight(24);
    connect->SetHeight(24);
    e.connectButton = connect;
}

void BuildStatusBar(KytMainWindow* w, KytUiElement* root)
{
    KytMainWindowElements& e = w->elements;
    auto* bar = new KytUiHLayout(root);
    bar->SetHeight(32);
    bar->SetBackground(w->statusBrush);
    e.statusBar = bar;
    auto* light = new KytUiImage(bar);
    if (w->theme)
        light->SetImage(KytResource_GetImgStatusLightGray(w->theme), KytResource_GetImgStatusLightGray2x(w->theme));
    light->SetSize(32, 32);
    light->SetInnerHorzAlign(KytUiAlignment_Center);
    light->SetInnerVertAlign(KytUiAlignment_Center);
    e.statusLight = light;
    auto* status = new KytUiLabel(bar);
    status->SetHeight(32);
    status->SetAutoWidth(0);
    status->SetInnerHorzAlign(KytUiAlignment_Left);
    status->SetInnerVertAlign(KytUiAlignment_Center);
    status->SetBackground(w->statusBrush);
    status->SetForeground(reinterpret_cast<kyt::win::HBRUSH>(GetStockObject(WHITE_BRUSH)));
    status->SetText(w->statusText);
    e.statusLabel = status;
}

void BuildTree(KytMainWindow* w)
{
    const float f = SharingRole(w) && ViewerRole(w) ? 1.0f : 0.5f;
    auto* root = new KytUiVLayout(w->window);
    w->elements.root = root;
    BuildHeader(w, root, f);
    auto* body = new KytUiHLayout(root);
    body->SetHeight(160);
    body->SetBackground(ViewerRole(w) ? w->greyBrush : w->lightBrush);
    w->elements.body = body;
    BuildSharingColumn(w, body);
    BuildViewerColumn(w, body);
    BuildStatusBar(w, root);
}

// What a viewer needs, on standard output, when the headless start asks for it (scripts/run.sh): a line at start
// and one each time the password changes. Nothing while the server listens nowhere.
void PrintAccess(KytMainWindow* w)
{
    if (!KytEnv_GetBoolValue("DREX_PRINT_ACCESS", false) || w->accessPort <= 0 || w->listenFailed)
        return;
    const char* password = KytSettings_GetPersonalPassword(w->settings);
    w->printedPassword = password ? password : "";
    std::printf("address %s port %d password %s\n", w->accessHost.c_str(), w->accessPort, w->printedPassword.c_str());
    std::fflush(stdout);
}

// The own id: without a broker the address a viewer connects to, chosen from what the server serves.
void ShowOwnAddress(KytMainWindow* w)
{
    if (!w->server)
        return;
    std::vector<KytOwnListener> listeners;
    const int count = KytServer_GetListenerCount(w->server);
    for (int i = 0; i < count; ++i) {
        char address[64] = {};
        const int port = KytServer_GetListenerPort(w->server, i);
        if (port > 0 && KytServer_GetListenerAddress(w->server, i, address, sizeof(address)))
            listeners.push_back({address, port});
    }
    char name[256] = {};
    if (!KytServer_GetMachineName(name, sizeof(name)))
        name[0] = '\0';
    const KytOwnAddress chosen =
        KytOwnAddress_Choose(listeners, name, KytOwnAddress_Resolve(name), static_cast<int>(KYT_SETTINGS_DEFAULT_PORT));
    w->accessId = chosen.id;
    KytMainWindow_SetInvitationTarget(w, w->accessId);
    w->accessHost = chosen.host;
    w->accessPort = chosen.port;
    w->listenFailed = !chosen.usable();
    SetElementText(w->elements.idBox, w->accessId.c_str());
}

// The password box: the personal password; a generated one is read-only, with the button that makes a new one.
void FillPasswordBox(KytMainWindow* w)
{
    auto* box = static_cast<SharerPasswordBox*>(w->elements.passwordBox);
    if (!box)
        return;
    const bool generated = KytSettings_GetPersonalPasswordType(w->settings) == 0;
    box->SetMasked(!generated || w->sharedSessions > 0 || w->listenFailed);
    box->SetText(w->listenFailed ? "" : KytSettings_GetPersonalPassword(w->settings));
    box->SetReadOnly(generated ? 1 : 0);
    if (w->theme)
        box->SetButtonImages(KytResource_GetBtnRetry(w->theme), KytResource_GetBtnRetry2x(w->theme),
                             KytResource_GetBtnRetryActive(w->theme), KytResource_GetBtnRetryActive2x(w->theme));
    box->SetButtonVisible(generated && !w->listenFailed ? 1 : 0);
}

// The language table's text with its one "%d" replaced by the number (never used as a format).
std::string WithNumber(const char* text, int number)
{
    std::string result = text ? text : "";
    const size_t at = result.find("%d");
    if (at != std::string::npos)
        result.replace(at, 2, std::to_string(number));
    return result;
}

std::string ListenFailureText(KytMainWindow* w)
{
    return WithNumber(Text("wndMain.msgListenFailed"), static_cast<int>(KytSettings_GetSourcePort(w->settings)));
}

// The server listens nowhere (its port is taken, or its address is not the machine's): the log, standard error
// (for a start without a screen to look at); the message window follows from the message loop.
void ReportListenFailure(KytMainWindow* w)
{
    const char* source = KytSettings_GetSourceHostname(w->settings);
    KYT_LOG_E(TAG, "the sharing server listens on no address (port %u%s%s)", KytSettings_GetSourcePort(w->settings),
              source && *source ? ", source host " : "", source && *source ? source : "");
    std::fprintf(stderr, "drexkyt: %s\n", ListenFailureText(w).c_str());
    std::fflush(stderr);
}

// ---- in-process sharing ----

// Ends the current sharer from outside its threads: no longer current, closed with the status, its threads
// stopped; its "Terminated" then leaves it to the caller, which frees it. False, and nothing done, when the sharer is
// not the current one any more (or, with a session number, not of that session): another thread ends it (a
// replacing association, a disconnect) or it ended by itself and went to the server.
bool StopSharer(KytMainWindow* w, KytSharer* sharer, KytStatus status, uint64_t session = 0)
{
    {
        std::lock_guard guard(w->sharerLock);
        if (!sharer || w->currentSharer != sharer || (session && w->currentSession != session))
            return false;
        w->currentSharer = nullptr;
        w->currentSession = 0;
        w->stoppingSharers.push_back(sharer);
    }
    KytSharer_Close(sharer, status);
    KytSharer_Stop(sharer, true);
    KytServer_Detach(w->server);
    {
        std::lock_guard guard(w->sharerLock);
        auto& list = w->stoppingSharers;
        list.erase(std::remove(list.begin(), list.end(), sharer), list.end());
    }
    KytSharer_Free(sharer);
    return true;
}

KytSharer* TakeCurrentSharer(KytMainWindow* w)
{
    std::lock_guard guard(w->sharerLock);
    return w->currentSharer;
}

void GetAssociateInfo(void* context, KytSharer*, KytProtoAssociateMsg* msg)
{
    KytMainWindow* w = Of(context);
    if (KytServer_GetAttachment(w->server))
        msg->flags |= 1;
}

int OnAssociateRequest(void* context, KytSharer* sharer, const KytProtoAssociateMsg*)
{
    KytMainWindow* w = Of(context);
    if (KytServer_GetAttachment(w->server)) {
        KytSharer* current = TakeCurrentSharer(w);
        if (!current || !StopSharer(w, current, KSTATUS_DISCONNECT_BY_OTHER_CONNECTION))
            KytServer_Detach(w->server);
    }
    if (KytSharer_Attach(sharer) != 1)
        return -1;
    KytServer_Attach(w->server, sharer);
    {
        std::lock_guard guard(w->sharerLock);
        w->currentSharer = sharer;
        w->currentSession = ++w->sessionCount;
    }
    return KytSharer_SendAssociateResponse(sharer, 0) > 0 ? 1 : -1;
}

void OnNegotiate(void* context, KytSharer*, KytProtoNegotiateMsg* msg)
{
    KytMainWindow* w = Of(context);
    auto add = [msg](uint8_t type) {
        if (msg->count < sizeof(msg->types))
            msg->types[msg->count++] = type;
    };
    if (KytSettings_GetAllowPersonalPassword(w->settings) || KytMainWindow_HoldsInvitation(w))
        add(KYT_AUTH_TYPE_SRP);
    if (KytSettings_GetAllowNoPassword(w->settings))
        add(KYT_AUTH_TYPE_PFP);
    if (KytSettings_GetAllowSystemAuth(w->settings))
        add(KYT_AUTH_TYPE_SRD);
}

void PostToWindow(KytMainWindow* w, uint32_t message)
{
    if (w->hwnd)
        PostMessageW(w->hwnd, message, 0, 0);
}

void OnSharingSuspend(void* context, KytSharing*, const char*)
{
    PostToWindow(Of(context), KYT_MAIN_WM_PAUSED_CHANGED);
}

void OnSharingResume(void* context, KytSharing*)
{
    PostToWindow(Of(context), KYT_MAIN_WM_PAUSED_CHANGED);
}

int OnActivated(void* context, KytSharer* sharer)
{
    KytMainWindow* w = Of(context);
    KytServer_DetachClient(w->server, sharer);
    const int rc = KytSharer_Start(sharer);
    KytSharing* sharing = KytShared_GetSharing(KytSharer_GetShared(sharer));
    KytSharing_RegisterCallback(sharing, "OnSuspend", &OnSharingSuspend, w);
    KytSharing_RegisterCallback(sharing, "OnResume", &OnSharingResume, w);
    {
        std::lock_guard guard(w->sharerLock);
        w->activatedSharers.push_back(sharer);
    }
    PostToWindow(w, KYT_MAIN_WM_SHARING_STARTED);
    return rc;
}

void OnTerminated(void* context, KytSharer* sharer)
{
    KytMainWindow* w = Of(context);
    bool stopping = false;
    bool wasShared = false;
    {
        std::lock_guard guard(w->sharerLock);
        if (w->currentSharer == sharer) {
            w->currentSharer = nullptr;
            w->currentSession = 0;
        }
        stopping = std::find(w->stoppingSharers.begin(), w->stoppingSharers.end(), sharer) != w->stoppingSharers.end();
        auto& activated = w->activatedSharers;
        const auto it = std::find(activated.begin(), activated.end(), sharer);
        wasShared = it != activated.end();
        if (wasShared)
            activated.erase(it);
    }
    // Only a session that became shared ends sharing: a viewer that failed to log in while another session is
    // shared must not make the sharer's user believe that nothing is shared any more.
    if (wasShared)
        PostToWindow(w, KYT_MAIN_WM_SHARING_STOPPED);
    // The server frees it, unless the window is stopping it (and frees it itself).
    if (!stopping)
        KytServer_AttachClient(w->server, sharer);
}

void OnUpdate(void*, KytSharer*, const KytProtoUpdateMsg*)
{
}

int OnServerAuthenticating(void* context, KytAuth* auth)
{
    KytMainWindow* w = Of(context);
    if (KytAuth_GetType(auth) != KYT_AUTH_TYPE_SRP)
        return 1;
    const char* user = KytAuth_GetUsername(auth);
    if (user && std::strncmp(user, KYT_INVITATION_USERNAME_PREFIX, 4) == 0) {
        // The held invitation's password, when there is one; without it the login cannot succeed.
        std::string password;
        if (KytMainWindow_GetInvitationPassword(w, password))
            KytAuth_SetPassword(auth, password.c_str());
        return 1;
    }
    if (KytSettings_GetAllowPersonalPassword(w->settings)) {
        const char* password = KytSettings_GetPersonalPassword(w->settings);
        if (password && *password)
            KytAuth_SetPassword(auth, password);
    }
    return 1;
}

// The sharer of a PFP object, while its authentication object is known to the window.
KytSharer* SharerOfPfp(KytMainWindow* w, const KytPfp* pfp)
{
    std::lock_guard guard(w->sharerLock);
    for (const auto& p : w->authOwners)
        if (KytAuth_GetPfp(p.first) == pfp)
            return p.second;
    return nullptr;
}

// The local user's answer to a viewer that asks for permission, in the credentials window on the UI thread; true
// only when the user accepted. One prompt at a time; it closes (refused) when the connection's pending time ends
// or the viewer goes. What the viewer sent is shown under a line naming it as the viewer's, not the window's.
bool AskPermission(KytMainWindow* w, KytSharer* sharer, const char* name, const char* text)
{
    const std::string address = sharer ? KytSharer_GetPeerAddress(sharer) : std::string("a viewer");
    const uint64_t pending = static_cast<uint64_t>(KytSettings_GetPendingSessionTimeout(w->settings)) * 1000;
    const uint64_t since =
        sharer && KytSharer_GetConnectedTime(sharer) ? KytSharer_GetConnectedTime(sharer) : KytTime_Get();
    const uint64_t deadline = since + pending;
    std::string notice = Text("wndCredentials.lblPeerSays");
    if (const size_t at = notice.find("%s"); at != std::string::npos)
        notice.replace(at, 2, address);
    const HWND owner = w->hidden ? nullptr : w->hwnd;
    auto show = [owner, name, text, &notice] {
        KytCredentialsWindow* prompt = KytCredentialsWindow_New();
        if (!prompt)
            return -1;
        if (owner && kyt::win::IsWindow(owner))
            KytCredentialsWindow_SetOwner(prompt, owner);
        KytCredentialsWindow_SetAuthType(prompt, KYT_AUTH_TYPE_PFP);
        KytCredentialsWindow_SetPromptMode(prompt, true);
        KytCredentialsWindow_SetMessage(prompt, notice.c_str());
        KytCredentialsWindow_SetFriendlyName(prompt, name);
        KytCredentialsWindow_SetFriendlyText(prompt, text);
        const int answer = KytCredentialsWindow_Run(prompt);
        KytCredentialsWindow_Free(prompt);
        return answer;
    };
    auto stillWanted = [sharer] { return !sharer || KytSharer_IsPeerConnected(sharer); };
    const KytPermissionAnswer answer = KytPermissionPrompts_Ask(w->prompts, show, deadline, stillWanted);
    switch (answer) {
    case KYT_PERMISSION_ACCEPTED:
        KYT_LOG_I(TAG, "the permission request of %s was accepted", address.c_str());
        return true;
    case KYT_PERMISSION_BUSY:
        KYT_LOG_W(TAG, "a permission request of %s refused: another one is being answered", address.c_str());
        return false;
    case KYT_PERMISSION_TIMED_OUT:
        KYT_LOG_W(TAG, "the permission request of %s was not answered within %u s; refused", address.c_str(),
                  KytSettings_GetPendingSessionTimeout(w->settings));
        return false;
    case KYT_PERMISSION_PEER_GONE:
        KYT_LOG_I(TAG, "%s left before its permission request was answered; the prompt closed", address.c_str());
        return false;
    case KYT_PERMISSION_CLOSED:
        KYT_LOG_I(TAG, "the permission request of %s refused: the application is closing", address.c_str());
        return false;
    default:
        KYT_LOG_I(TAG, "the permission request of %s was refused", address.c_str());
        return false;
    }
}

int OnPfpNegotiate(void* context, KytPfp* pfp, const KytPfpMsg* request)
{
    KytMainWindow* w = Of(context);
    if (!request)
        return -1;
    // The texts as the peer sent them, cut to their fields, with what could disguise them made visible.
    char name[sizeof(request->request.name.text)] = {};
    char text[sizeof(request->request.text.text)] = {};
    std::memcpy(name, request->request.name.text, sizeof(name) - 1);
    std::memcpy(text, request->request.text.text, sizeof(text) - 1);
    KytPermissionPrompts_Sanitize(name);
    KytPermissionPrompts_Sanitize(text);
    return AskPermission(w, SharerOfPfp(w, pfp), name, text) ? 1 : -1;
}

int OnSrdLogon(void* context, KytSrd* srd, const char* username, const char* password)
{
    auto* sharer = static_cast<KytSharer*>(context);
    return KytPlatforms_AuthenticateUser(srd, username, password, KytSharer_GetSessionUserId(sharer));
}

int OnSrdChangePassword(void*, KytSrd*, const char*, const char*, const char*)
{
    return -1;
}

struct AuthContext {
    KytMainWindow* window;
    KytSharer* sharer;
};

int OnServerBegin(void* context, KytAuth* auth)
{
    KytMainWindow* w = Of(context);
    KytAuth_Init(auth);
    switch (KytAuth_GetType(auth)) {
    case KYT_AUTH_TYPE_PFP:
        KytPfp_RegisterCallback(KytAuth_GetPfp(auth), "OnPfpNegotiate", &OnPfpNegotiate, w);
        break;
    case KYT_AUTH_TYPE_SRD: {
        KytSharer* sharer = nullptr;
        {
            std::lock_guard guard(w->sharerLock);
            for (auto& p : w->authOwners)
                if (p.first == auth)
                    sharer = p.second;
        }
        KytSrd_RegisterCallback(KytAuth_GetSrd(auth), "OnLogon", &OnSrdLogon, sharer);
        KytSrd_RegisterCallback(KytAuth_GetSrd(auth), "OnChangePassword", &OnSrdChangePassword, sharer);
        break;
    }
    default:
        break;
    }
    return 1;
}

int OnAuthFailure(void*, KytAuth*, const KytProtoAuthenticateMsg*)
{
    return 1;
}

int OnServerAuthSuccess(void* context, KytAuth* auth)
{
    // An invitation admits one session: its window goes, and a second login with it gets no password.
    const char* user = KytAuth_GetType(auth) == KYT_AUTH_TYPE_SRP ? KytAuth_GetUsername(auth) : nullptr;
    if (user && std::strncmp(user, KYT_INVITATION_USERNAME_PREFIX, 4) == 0)
        KytMainWindow_InvitationUsed(Of(context));
    return 1;
}

// The viewer asks for an access right that the local user grants (the access-control setting asks to confirm): the
// request goes to the session's local channel, whose prompt asks the user and sends the answer back. Without a local
// channel to ask through, the request is refused at once rather than left unanswered.
void OnAccessRequest(void* context, KytAccessControl* ac, uint16_t kind, uint16_t seconds)
{
    auto* sharer = static_cast<KytSharer*>(context);
    KytChannelManager* manager = KytSharer_GetChannelManager(sharer);
    auto* local = static_cast<KytLocalChannel*>(KytChannelManager_GetLocalHandle(manager, KYT_CHANNEL_NAME_LOCAL));
    int sent = -1;
    if (local) {
        KytLocalChannel_SetAccessControl(local, ac);
        uint8_t input[4] = {static_cast<uint8_t>(kind & 0xFF), static_cast<uint8_t>(kind >> 8),
                            static_cast<uint8_t>(seconds & 0xFF), static_cast<uint8_t>(seconds >> 8)};
        KytIoRequest request;
        KytChannelManager_IrpInit(&request, KYT_LOCAL_IRP_ACCESS_REQUEST, input, sizeof(input));
        sent = KytChannelManager_LocalSendIrp(manager, KYT_CHANNEL_NAME_LOCAL, &request);
        KytIoRequest_Free(&request);
    }
    if (sent < 0) {
        KYT_LOG_W(TAG, "the access request for %s cannot reach the local user: refused",
                  KytAccessControl_GetConstName(kind));
        KytAccessControl_SendResponse(ac, kind, KYT_ACCESS_REASON_DENIED);
    }
}

int OnAccept(void* context, KytServer*, KytSharer* sharer)
{
    KytMainWindow* w = Of(context);
    KytSharerEx* companion = KytSharerEx_New(sharer);
    if (!companion)
        return -1;
    KytSharerEx_SetApplication(companion, w);
    KytSharer_RegisterCallback(sharer, "GetAssociateInfo", &GetAssociateInfo, w);
    KytSharer_RegisterCallback(sharer, "OnAssociateRequest", &OnAssociateRequest, w);
    KytSharer_RegisterCallback(sharer, "OnNegotiate", &OnNegotiate, w);
    KytSharer_RegisterCallback(sharer, "Activated", &OnActivated, w);
    KytSharer_RegisterCallback(sharer, "Terminated", &OnTerminated, w);
    KytSharer_RegisterCallback(sharer, "OnUpdateRefresh", &OnUpdate, w);
    KytSharer_RegisterCallback(sharer, "OnUpdateSuppress", &OnUpdate, w);
    KytAuth* auth = KytSharer_GetAuth(sharer);
    {
        std::lock_guard guard(w->sharerLock);
        w->authOwners.emplace_back(auth, sharer);
    }
    KytAuth_RegisterCallback(auth, "OnServerAuthenticating", &OnServerAuthenticating, w);
    KytAuth_RegisterCallback(auth, "OnServerBegin", &OnServerBegin, w);
    KytAuth_RegisterCallback(auth, "OnFailure", &OnAuthFailure, w);
    KytAuth_RegisterCallback(auth, "OnServerAuthSuccess", &OnServerAuthSuccess, w);
    KytAccessControl_RegisterCallback(KytShared_GetAccessControl(KytSharer_GetShared(sharer)), "OnRequest",
                                      &OnAccessRequest, sharer);
    return 1;
}

int OnSharerDetach(void* context, KytServer*, KytSharer* sharer)
{
    KytMainWindow* w = Of(context);
    std::lock_guard guard(w->sharerLock);
    auto& owners = w->authOwners;
    owners.erase(std::remove_if(owners.begin(), owners.end(), [sharer](const auto& p) { return p.second == sharer; }),
                 owners.end());
    return 1;
}

void StartServer(KytMainWindow* w)
{
    w->server = KytPlatform_ServerNew(nullptr, w->settings);
    if (!w->server) {
        KYT_LOG_E(TAG, "KytMainWindow_OnCreate: failed to create server");
        return;
    }
    // The broker client falls back to the sharing server's own certificate when it holds no peer certificate.
    KytVaz_SetServerCertFunction(&KytServer_GetCert);
    KytServer_SetUnattendedMode(w->server, false);
    KytServer_RegisterCallback(w->server, "OnAccept", &OnAccept, w);
    KytServer_RegisterCallback(w->server, "OnSharerDetach", &OnSharerDetach, w);
    // The access rights the settings leave to the local user are asked in the access-control window.
    KytAccessControlWindow_Install();
    if (KytServer_Start(w->server) < 1)
        KYT_LOG_E(TAG, "KytMainWindow_OnCreate: the server did not start");
    // A viewer on this machine reaches the server through loopback as well (the machine's name often resolves
    // there); an explicit source host stays the only address.
    const char* source = KytSettings_GetSourceHostname(w->settings);
    if (!source || !*source)
        KytServer_OpenListener(w->server, "127.0.0.1");
    ShowOwnAddress(w);
    if (w->listenFailed)
        ReportListenFailure(w);
}

// ---- the broker client ----

// The window the broker client's state changes go to. The broker thread reads it under the lock; the window takes
// itself out before it goes, so that a change made at that moment no longer reaches it.
std::mutex g_brokerWindowLock;
KytMainWindow* g_brokerWindow = nullptr;

// "VazClientOnStateChange", on the thread that changed the state (as a rule the broker thread).
int OnVazStateChange(void* context, KytVaz* client, uint32_t state)
{
    KytBrandingService* branding = nullptr;
    KytGuid machine{};
    bool persist = false;
    {
        std::lock_guard guard(g_brokerWindowLock);
        KytMainWindow* w = Of(context);
        if (!w || w != g_brokerWindow)
            return 1;
        if (!w->serviceMode)
            KytMainWindow_PostBrokerState(w,
                                          KytVazClientInfo_New(state, KytVaz_GetLocalId(client), KytVaz_GetUrl(client),
                                                               KytVaz_GetConnectionInfo(client)));
        if (state == KYT_VAZ_STATE_CONNECTED) {
            if (!w->serviceMode && w->branding)
                branding = KytBrandingService_Get(); // a reference of its own: the window may go meanwhile
            if (const KytUniqueId* id = w->app ? KytApp_GetUniqueId(w->app) : nullptr) {
                machine = id->guid;
                persist = true;
            }
        }
    }
    if (branding) {
        KytBrandingService_SetBranding(branding, KytVaz_GetBrandingUrl(client), KytVaz_GetBrandingHash(client));
        KytBrandingService_Release();
    }
    if (persist)
        KytClientData_PersistTargetId(&machine, KytVaz_GetUrl(client), KytVaz_GetLocalId(client));
    return 1;
}

// Takes the default broker client: its URL and switch from the settings, the in-process server as the one whose
// sessions it brokers, the state changes to this window. It connects only when it is switched on and has a URL;
// otherwise it stays Idle and the status line says that the broker is switched off. False when there is no client.
bool StartBroker(KytMainWindow* w)
{
    w->vaz = KytVaz_Get(nullptr);
    if (!w->vaz) {
        KYT_LOG_E(TAG, "KytMainWindow_New: no broker client");
        return false;
    }
    const char* url = KytSettings_GetVazUrl(w->settings);
    const bool enabled = KytSettings_GetVazEnabled(w->settings);
    KytVaz_EditEnter(w->vaz);
    KytVaz_SetUrl(w->vaz, url);
    KytVaz_SetEnabled(w->vaz, enabled);
    KytVaz_EditLeave(w->vaz);
    KytVaz_SetSettings(w->vaz, w->settings);
    if (!w->serviceMode && SharingRole(w) && w->server)
        KytVaz_SetServer(w->vaz, w->server);
    {
        std::lock_guard guard(g_brokerWindowLock);
        g_brokerWindow = w;
    }
    {
        std::lock_guard guard(w->vazLock);
        w->vazWindow = w->hwnd;
    }
    KytVaz_RegisterCallback(w->vaz, KYT_VAZ_CB_ON_STATE_CHANGE, KytCallbackFunction(&OnVazStateChange), w);
    if (!enabled || !url || !*url) {
        KYT_LOG_I(TAG, "the broker client is %s: it stays idle", enabled ? "given no URL" : "switched off");
        return true;
    }
    if (KytVaz_Start(w->vaz) != 1)
        KYT_LOG_E(TAG, "KytMainWindow_New: the broker thread could not be started");
    return true;
}

// The window no longer hears of the broker; the last reference stops the broker thread and ends its connection.
void ReleaseBroker(KytMainWindow* w)
{
    {
        std::lock_guard guard(g_brokerWindowLock);
        if (g_brokerWindow == w)
            g_brokerWindow = nullptr;
    }
    if (!w->vaz)
        return;
    KytVaz_RegisterCallback(w->vaz, KYT_VAZ_CB_ON_STATE_CHANGE, KytCallbackFunction{}, nullptr);
    KytVaz_SetServer(w->vaz, nullptr);
    KytVaz_Release(w->vaz);
    w->vaz = nullptr;
    std::lock_guard guard(w->vazLock);
    for (KytVazClientInfo* info : w->vazPending)
        KytVazClientInfo_Free(info);
    w->vazPending.clear();
}

// ---- window events ----

int OnCreate(KytUiElement*, void* user, intptr_t)
{
    KytMainWindow* w = Of(user);
    KytMainWindow_UpdateStatusText(w, nullptr);
    KytMainWindow_BuildMenuBar(w);
    BuildTree(w);
    KytCredentials_UpdatePassword(w->settings, KytSettings_GetGeneratedPasswordAutoReset(w->settings));
    const char* friendly = KytSettings_GetFriendlyName(w->settings);
    if (!friendly || !*friendly) {
        char name[256] = {};
        size_t size = sizeof(name);
        if (GetUserNameExX(KytNameDisplay, name, &size) && name[0])
            KytSettings_SetFriendlyName(w->settings, name);
        else if ((size = sizeof(name)) && GetUserNameExX(KytNameSamCompatible, name, &size) && name[0])
            KytSettings_SetFriendlyName(w->settings, name);
        else
            KytSettings_SetFriendlyName(w->settings, Text("unknown"));
    }
    FillPasswordBox(w);
    SetElementText(w->elements.targetBox, KytSettings_GetTargetId(w->settings));
    if (!w->serviceMode && SharingRole(w)) {
        StartServer(w);
        if (!w->server)
            return 0;
        FillPasswordBox(w);
        PrintAccess(w);
    }
    w->notifyIcon = KytNotifyIcon_New(w, w->hwnd ? w->hwnd : w->window->GetHandle());
    KytMainWindow_UpdateTrayToolTip(w);
    w->window->SetDefaultButton(w->elements.connectButton);
    return 0;
}

// The user closes the window: with sessions running only after the question, and then all of them end.
int OnClose(KytUiElement*, void* user, intptr_t)
{
    KytMainWindow* w = Of(user);
    if (KytConnectionWindow_GetCount() > 0)
        return 0; // a connection attempt is running
    if (g_exitWithoutQuestion.load()) {
        KYT_LOG_I(TAG, "closing without the question: every session ends");
    } else if (!w->closeAgreed && (KytMainWindow_GetSessionWindowCount(w) > 0 || KytMainWindow_GetCurrentSharer(w))) {
        if (KytMessageWindow_Show(w->hwnd, Text("wndMain.msgCloseAll"), nullptr, MB_ICONWARNING | MB_OKCANCEL) != IDOK)
            return 0;
    }
    // No permission prompt outlives the window. One that is up ends first: the window closes once its loop has
    // returned, so that the end of the application is not taken by the prompt's loop.
    KytPermissionPrompts_CloseAll(w->prompts);
    KytAccessControlWindow_CloseAll();
    if (KytPermissionPrompts_IsShowing(w->prompts) || KytAccessControlWindow_IsShowing()) {
        w->closeAgreed = true;
        PostMessageW(w->hwnd, WM_CLOSE, 0, 0);
        return 0;
    }
    KytMainWindow_CloseAll(w);
    return 1;
}

// The guard's listener thread: copies the command line and posts it; the window frees it (here when the post fails).
void PostSingletonConnect(void* context, int argc, char** argv)
{
    auto* args = new std::vector<std::string>(argv, argv + argc);
    if (!PostMessageW(static_cast<HWND>(context), KYT_MAIN_WM_SINGLETON_CONNECT, 0, reinterpret_cast<LPARAM>(args)))
        delete args;
}

void PostSingletonActivate(void* context)
{
    PostMessageW(static_cast<HWND>(context), KytSingleton_GetActivateMessage(), 0, 0);
}

void RegisterSingleton(KytMainWindow* w, bool on)
{
    KytSingleton* singleton = KytSingleton_Get();
    KytSingleton_RegisterCallback(singleton, KYT_SINGLETON_ON_CONNECT,
                                  on ? KytCallbackFunction(static_cast<KytSingletonConnectFn>(&PostSingletonConnect))
                                     : KytCallbackFunction(nullptr),
                                  w->hwnd);
    KytSingleton_RegisterCallback(singleton, KYT_SINGLETON_ON_ACTIVATE,
                                  on ? KytCallbackFunction(static_cast<KytSingletonActivateFn>(&PostSingletonActivate))
                                     : KytCallbackFunction(nullptr),
                                  w->hwnd);
    // A connection URL on the own command line opens its session from the message loop.
    if (on && KytSettings_GetAutomatedMode(w->settings))
        KytSingleton_Connect(singleton);
    KytSingleton_Release();
}

int OnDestroy(KytUiElement*, void* user, intptr_t)
{
    KytMainWindow* w = Of(user);
    // The monitor posts to the window: it ends with it.
    KytServiceManager_Free(w->serviceMonitor);
    w->serviceMonitor = nullptr;
    // The held invitation window goes with its owner.
    KytMainWindow_DropInvitation(w);
    // So do the instance guard's hand-overs.
    if (w->singletonRegistered)
        RegisterSingleton(w, false);
    w->singletonRegistered = false;
    w->hwnd = nullptr;
    w->destroyed = true;
    if (!w->freeing)
        PostQuitMessage(0);
    return 0;
}

void SessionList(KytMainWindow* mainWindow, KytSessionWindow* window, bool add)
{
    if (add)
        KytMainWindow_AddSessionWindow(mainWindow, window);
    else
        KytMainWindow_RemoveSessionWindow(mainWindow, window);
}

// Minimising and restoring come as WM_SIZE alone: they count as position changes for the notification-area rule.
LRESULT SizeSubclass(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR, UINT_PTR refData)
{
    if (msg == WM_SIZE && (wParam == SIZE_MINIMIZED || wParam == SIZE_RESTORED)) {
        const LRESULT rc = DefSubclassProc(hwnd, msg, wParam, lParam);
        KytMainWindow_OnWindowPositionChanged(nullptr, reinterpret_cast<KytMainWindow*>(refData), 0, 0, 0, 0);
        return rc;
    }
    if (msg == WM_NCDESTROY)
        RemoveWindowSubclass(hwnd, &SizeSubclass, 1);
    return DefSubclassProc(hwnd, msg, wParam, lParam);
}

int CreateWindowElement(KytMainWindow* w)
{
    w->window = new KytUiWindow();
    w->window->SetWindowClassName("KytMainWindow");
    w->window->SetMinimizeBox(1);
    // Made hidden: KytMainWindow_Show shows it unless it starts hidden.
    w->window->SetVisible(0);
    KytUiWindow* win = w->window;
    win->RegisterCallback("OnCreate", &OnCreate, w);
    win->RegisterCallback("OnClose", &OnClose, w);
    win->RegisterCallback("OnDestroy", &OnDestroy, w);
    win->RegisterCallback("OnCommand", &KytMainWindow_OnCommand, w);
    win->RegisterCallback("OnUserMsg", &KytMainWindow_OnUserMsg, w);
    win->RegisterCallback("OnNotify", &KytMainWindow_OnNotify, w);
    win->RegisterCallback("OnTimer", &KytMainWindow_OnTimer, w);
    win->RegisterCallback("OnWindowPositionChanged", KytUiFn(&KytMainWindow_OnWindowPositionChanged), w);
    win->RegisterCallback("OnInitMenuPopup", &KytMainWindow_OnInitMenuPopup, w);
    win->RegisterCallback("OnTaskbarCreated", &KytMainWindow_OnTaskbarCreated, w);
    win->RegisterCallback("OnSetCursor", &KytMainWindow_OnSetCursor, w);
    if (win->Create() != 1)
        return -1;
    win->Refresh();
    w->hwnd = win->GetHandle();
    if (!w->hwnd)
        return -1;
    SetWindowSubclass(w->hwnd, &SizeSubclass, 1, reinterpret_cast<UINT_PTR>(w));
    return 1;
}

// "OnConnect" of the bookmarks window.
void ConnectFromBookmark(void* user, const char* target, const KytGuid* bookmark)
{
    KytMainWindow_ConnectToTarget(static_cast<KytMainWindow*>(user), target, bookmark);
}

// Everything but the window element and the record, in the window's teardown order.
void Release(KytMainWindow* w)
{
    KytBookmarksWindow_Destroy();
    // Prompts still waiting for the UI answer "no" now, and later requests are refused: the threads that asked
    // (the server's, the service client's) can then end.
    if (w->promptScope)
        kyt::win::UiScope_Cancel(w->promptScope);
    KytPermissionPrompts_CloseAll(w->prompts);
    KytMainWindow_FreeClientControl(w);
    KytServiceManager_Free(w->serviceMonitor);
    w->serviceMonitor = nullptr;
    if (w->hwnd && w->timerRunning)
        KillTimer(w->hwnd, KYT_MAIN_HEALTH_TIMER);
    w->timerRunning = false;
    if (w->sharerWindow)
        KytSharerWindow_Release();
    w->sharerWindow = nullptr;
    KytNotifyIcon_Free(w->notifyIcon);
    w->notifyIcon = nullptr;
    if (w->apc)
        KytApc_Free(w->apc);
    w->apc = nullptr;
    ReleaseBroker(w);
    if (w->branding)
        KytBrandingService_Release();
    w->branding = nullptr;
    KytMainWindow_StopServiceMode(w);
    if (w->server)
        KytAccessControlWindow_Uninstall(); // the access prompts up now deny, later ones are refused
    if (KytSharer* sharer = TakeCurrentSharer(w))
        StopSharer(w, sharer, KSTATUS_DISCONNECT_BY_REMOTE_USER);
    KytServer_Free(w->server);
    w->server = nullptr;
    {
        std::lock_guard guard(w->sessionLock);
        w->sessionWindows.clear();
    }
    if (w->userActivity)
        kyt_event_close(w->userActivity);
    w->userActivity = nullptr;
    if (w->lightBrush)
        DeleteObject(w->lightBrush);
    if (w->greyBrush)
        DeleteObject(w->greyBrush);
    w->lightBrush = w->greyBrush = nullptr;
    w->bannerBrush = w->statusBrush = nullptr;
    w->trayTooltip.clear();
    w->title.clear();
    if (w->app)
        KytApp_Release();
    w->app = nullptr;
}

// The theme goes with the element tree that draws it.
void ReleaseTheme(KytMainWindow* w)
{
    if (w->theme)
        KytResource_Release();
    w->theme = nullptr;
}

void PostHealthCheck(KytServiceManager*, uint32_t, void* context)
{
    PostMessageW(static_cast<HWND>(context), KYT_MAIN_WM_HEALTH_CHECK, 0, 0);
}

void FreeRecord(KytMainWindow* w)
{
    kyt::win::UiScope_Free(w->promptScope);
    w->promptScope = nullptr;
    KytPermissionPrompts_Free(w->prompts);
    w->prompts = nullptr;
    delete w->window;
    w->window = nullptr;
    ReleaseTheme(w);
    KytSessionWindow_SetSessionListFn(nullptr);
    delete w;
}

} // namespace

KytMainWindow* KytMainWindow_New(KytSettings* settings)
{
    if (!settings)
        return nullptr;
    auto* w = new KytMainWindow();
    w->settings = settings;
    w->app = KytApp_Get();
    w->userActivity = kyt_event_create(true, true);
    w->promptScope = kyt::win::UiScope_New();
    w->prompts = KytPermissionPrompts_New();
    if (!KytMainWindow_NewClientControl(w)) {
        KytMainWindow_Free(w);
        return nullptr;
    }
    if (char* serviceName = KytServiceManager_GetServiceName()) {
        w->serviceMonitor = KytServiceManager_New(serviceName);
        free(serviceName);
    }
    // The unattended service runs: it hosts the sessions, and the window follows it. The mode is kept for the
    // window's life; a service that starts later is told by the health check.
    w->serviceMode = KytMainWindow_ServiceRuns();
    KYT_LOG_I(TAG, "KytMainWindow_New: %s", w->serviceMode ? "service mode" : "in-process mode");
    w->lightBrush = CreateSolidBrush(KytUiUtilities_ParseColor("#F1F1F1"));
    w->greyBrush = CreateSolidBrush(KytUiUtilities_ParseColor("#E4E4E4"));
    w->theme = KytResource_Get();
    if (w->theme) {
        w->bannerBrush = KytResource_GetBannerBrush(w->theme);
        w->statusBrush = KytResource_GetDarkBrush(w->theme);
    }
    KytSessionWindow_SetSessionListFn(&SessionList);
    if (CreateWindowElement(w) != 1) {
        KYT_LOG_E(TAG, "KytMainWindow_New: the window could not be created");
        KytMainWindow_Free(w);
        return nullptr;
    }
    w->hidden = !KytSettings_GetShowMainWindowOnLaunch(settings) || KytSettings_GetAutomatedMode(settings);
    if (!w->serviceMode)
        w->branding = KytBrandingService_Get();
    if (!StartBroker(w)) {
        KytMainWindow_Free(w);
        return nullptr;
    }
    if (w->serviceMode && !KytMainWindow_StartServiceMode(w)) {
        KytMainWindow_Free(w);
        return nullptr;
    }
    // In process, the window follows the unattended service's state changes through the monitor's thread, which
    // only posts the health check; the window handle is the callback's context.
    if (w->serviceMonitor && !w->serviceMode) {
        KytServiceManager_RegisterCallback(w->serviceMonitor, KYT_SERVICE_MANAGER_ON_SERVICE_STATE_CHANGE,
                                           static_cast<KytServiceStateChangeFn>(&PostHealthCheck), w->hwnd);
        KytServiceManager_StartMonitor(w->serviceMonitor);
    }
    PostMessageW(w->hwnd, KYT_MAIN_WM_HEALTH_CHECK, 0, 0);
    w->sharerWindow = KytSharerWindow_Get();
    KytSharerWindow_SetOwner(w->sharerWindow, w->hwnd);
    if (w->listenFailed)
        PostMessageW(w->hwnd, KYT_MAIN_WM_LISTEN_FAILED, 0, 0);
    KytMainWindow_UpdateTitle(w);
    // The bookmarks window lives hidden beside the main window; a bookmark opened there connects from here.
    if (KytBookmarksWindow* bookmarks = KytBookmarksWindow_Get())
        KytBookmarksWindow_RegisterCallback(bookmarks, "OnConnect", &ConnectFromBookmark, w);
    if (!w->hidden)
        KytMainWindow_Show(w);
    // Placed on its monitor, the window may have another DPI than the one it was laid out at.
    w->window->Refresh();
    if (!KytMainWindow_StartClientControl(w)) {
        KytMainWindow_Free(w);
        return nullptr;
    }
    RegisterSingleton(w, true);
    w->singletonRegistered = true;
    return w;
}

int KytMainWindow_Run(KytMainWindow* window)
{
    if (!window || !window->window)
        return -1;
    const int rc = window->window->Run();
    if (window->destroyed) {
        Release(window);
        FreeRecord(window);
    }
    return rc;
}

void KytMainWindow_Show(KytMainWindow* window)
{
    if (!window || !window->hwnd)
        return;
    if (!IsWindowVisible(window->hwnd))
        window->window->SetVisible(1);
    if (window->hidden) {
        if (KytSettings_GetMinimizeToNotificationArea(window->settings))
            window->window->SetVisible(1);
        window->window->Restore();
    }
    SetForegroundWindow(window->hwnd);
    if (window->elements.targetBox && window->elements.targetBox->GetHandle())
        SetFocus(window->elements.targetBox->GetHandle());
}

bool KytMainWindow_AddSessionWindow(KytMainWindow* window, KytSessionWindow* sessionWindow)
{
    if (!window)
        return true;
    std::lock_guard guard(window->sessionLock);
    window->sessionWindows.push_back(sessionWindow);
    if (window->userActivity)
        kyt_event_reset(window->userActivity);
    return true;
}

bool KytMainWindow_RemoveSessionWindow(KytMainWindow* window, KytSessionWindow* sessionWindow)
{
    if (!window)
        return true;
    std::lock_guard guard(window->sessionLock);
    auto& list = window->sessionWindows;
    list.erase(std::remove(list.begin(), list.end(), sessionWindow), list.end());
    if (list.empty() && window->userActivity)
        kyt_event_set(window->userActivity);
    return true;
}

int KytMainWindow_GetSessionWindowCount(KytMainWindow* window)
{
    if (!window)
        return 0;
    std::lock_guard guard(window->sessionLock);
    return static_cast<int>(window->sessionWindows.size());
}

KytSharer* KytMainWindow_GetCurrentSharer(KytMainWindow* window)
{
    return window ? TakeCurrentSharer(window) : nullptr;
}

bool KytMainWindow_IsSharingPaused(KytMainWindow* window)
{
    if (!window)
        return false;
    {
        std::lock_guard guard(window->sharerLock);
        if (window->currentSharer)
            return KytSharing_IsPaused(KytShared_GetSharing(KytSharer_GetShared(window->currentSharer)));
    }
    // The service's flags as it last told them (kept current by its notifications and fetched at each connect).
    bool paused = false;
    return window->serviceMode && KytMainWindow_ServiceIsSharing(window, &paused) && paused;
}

void KytMainWindow_CloseAll(KytMainWindow* window)
{
    if (!window)
        return;
    if (KytSharer* sharer = TakeCurrentSharer(window))
        StopSharer(window, sharer, KSTATUS_DISCONNECT_BY_REMOTE_USER);
    if (window->server)
        KytServer_Close(window->server, KSTATUS_DISCONNECT_BY_REMOTE_USER);
    std::vector<KytSessionWindow*> sessions;
    {
        std::lock_guard guard(window->sessionLock);
        sessions = window->sessionWindows;
    }
    for (KytSessionWindow* s : sessions)
        KytSessionWindow_CloseSession(s, 0x00010001);
}

void KytMainWindow_PostExit(HWND hwnd)
{
    g_exitWithoutQuestion = true;
    if (hwnd)
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
}

void KytMainWindow_Free(KytMainWindow* window)
{
    if (!window)
        return;
    window->freeing = true;
    if (window->hwnd && kyt::win::IsWindow(window->hwnd))
        DestroyWindow(window->hwnd);
    Release(window);
    FreeRecord(window);
}

bool KytMainWindow_AskPermission(KytMainWindow* window, KytSharer* sharer, const char* name, const char* text)
{
    return window && AskPermission(window, sharer, name ? name : "", text ? text : "");
}

void KytMainWindow_ShowPassword(KytMainWindow* window)
{
    if (!window)
        return;
    FillPasswordBox(window);
    const char* password = KytSettings_GetPersonalPassword(window->settings);
    if (window->printedPassword != (password ? password : ""))
        PrintAccess(window);
}

uint64_t KytMainWindow_GetCurrentSession(KytMainWindow* window)
{
    if (!window)
        return 0;
    std::lock_guard guard(window->sharerLock);
    return window->currentSharer ? window->currentSession : 0;
}

bool KytMainWindow_WithSession(KytMainWindow* window, uint64_t session, const std::function<void(KytSharer*)>& fn)
{
    if (!window || !session)
        return false;
    std::lock_guard guard(window->sharerLock);
    if (!window->currentSharer || window->currentSession != session)
        return false;
    fn(window->currentSharer);
    return true;
}

bool KytMainWindow_DisconnectSession(KytMainWindow* window, uint64_t session)
{
    if (!window || !session)
        return false;
    KytSharer* sharer = nullptr;
    {
        std::lock_guard guard(window->sharerLock);
        if (window->currentSession == session)
            sharer = window->currentSharer;
    }
    return StopSharer(window, sharer, KSTATUS_DISCONNECT_BY_REMOTE_USER, session);
}

void KytMainWindow_ShowListenFailure(KytMainWindow* window)
{
    if (!window || !window->hwnd)
        return;
    KytMessageWindow_Show(window->hidden ? nullptr : window->hwnd, ListenFailureText(window).c_str(), nullptr,
                          MB_ICONERROR | MB_OK);
}

KytVazClientInfo* KytMainWindow_TakeBrokerState(KytMainWindow* window, LPARAM lParam)
{
    auto* info = reinterpret_cast<KytVazClientInfo*>(lParam);
    if (!window || !info)
        return nullptr;
    std::lock_guard guard(window->vazLock);
    auto& pending = window->vazPending;
    const auto it = std::find(pending.begin(), pending.end(), info);
    if (it == pending.end())
        return nullptr;
    pending.erase(it);
    return info;
}

bool KytMainWindow_PostBrokerState(KytMainWindow* window, KytVazClientInfo* info)
{
    if (!window || !info) {
        KytVazClientInfo_Free(info);
        return false;
    }
    std::lock_guard guard(window->vazLock);
    window->vazPending.push_back(info);
    if (window->vazWindow && PostMessageW(window->vazWindow, KYT_MAIN_WM_VAZ_STATE, 0, reinterpret_cast<LPARAM>(info)))
        return true;
    window->vazPending.pop_back();
    KytVazClientInfo_Free(info);
    return false;
}
