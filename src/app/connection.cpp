/*
 * Runs an attempt to connect to a sharer, from checking the target to handing the live session to
 * its window. Typed targets and singleton requests each work on a clone of the main window's
 * settings, make a session from it and meet in KytMainWindow_StartSession. While the UI thread
 * sits in the modal loop of a progress window, a connect thread drives the protocol; session and
 * authentication callbacks arrive on that thread and pass their prompts to the UI thread through
 * OnUi. The events start, cancel and doneEvent order the two threads, and the record they share
 * must outlive the thread. A positive result means connected, a negative one failed, and 0 ends
 * the attempt without an error message.
 */
#include "app/connection.h"

#include "app/cert_prompt.h"
#include "app/connect_window.h"
#include "app/credentials_window.h"
#include "app/dialog_look.h"
#include "app/session_commands.h"
#include "app/main_window_internal.h"
#include "app/session_window.h"
#include "auth/auth.h"
#include "auth/credstore.h"
#include "auth/pfp.h"
#include "channel/companions.h"
#include "client/clientdata.h"
#include "client/invitation.h"
#include "utils/app.h"
#include "core/cmdline.h"
#include "core/settings.h"
#include "core/status.h"
#include "core/urlprotocol.h"
#include "platform/ui/controls.h"
#include "platform/ui/ui_thread.h"
#include "session/server.h"
#include "session/shared.h"
#include "session/sharee.h"
#include "ui/button.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/message_window.h"
#include "ui/progress.h"
#include "ui/window.h"
#include "utils/guid.h"
#include "utils/i18n.h"
#include "utils/log.h"
#include "utils/string.h"

#include <arpa/inet.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <thread>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytConnectionWindow";

// Counts the terminating zero, so the longest accepted target has 255 characters;
// KytConnectionWindow_CheckTarget refuses longer text and does not cut it.
constexpr size_t TARGET_SIZE = 256;
constexpr size_t TITLE_SIZE = 49;
constexpr size_t LABEL_SIZE = 255;
constexpr const char INVITATION_USER_PREFIX[] = "inv+";
// The order in which offered types are collected.
constexpr uint8_t OFFER_ORDER[] = {KYT_AUTH_TYPE_SRP, KYT_AUTH_TYPE_SRD, KYT_AUTH_TYPE_PFP};

int g_count = 0; // connection records; UI thread only

// The translation of a key, the key itself when no table has it.
const char* T(const char* key)
{
    return KytDialogLook_Text(key);
}

// Fills a translated pattern that holds at most one string placeholder, in at most size - 1
// characters. snprintf returns the full length even when it cut the text, so that length is
// clamped: with size 49 and a result of 60 characters, 48 are kept. A null argument counts as
// empty text and a formatting error gives an empty string.
std::string Format(const char* format, const char* argument, size_t size)
{
    std::string out(size, '\0');
    const int n = std::snprintf(out.data(), size, format, argument ? argument : "");
    out.resize(n < 0 ? 0 : std::min(static_cast<size_t>(n), size - 1));
    return out;
}

} // namespace

// Shared by the UI thread and the connect thread. The atomics are the fields both may touch at the
// same time; the plain ones used by the callbacks rely on the connect thread waiting in OnUi while
// a prompt reads or writes them. The settings, the session and its authentication are borrowed and
// are not freed with the record.
struct KytConnectionWindow {
    std::atomic<bool> done{false};
    bool interactive = false;
    // Counts only failures after which another pass is allowed. A value above 0 tells
    // OnClientBegin that it is being asked again and must not reuse the earlier password.
    uint32_t failures = 0;
    KytStatus lastFailure = 0; // the status of the last failed pass
    bool storedUsed = false;   // the vault's credentials were tried without a prompt
    uint32_t authType = 0;
    size_t offeredCount = 0;
    // Only the first offeredCount entries are valid; they keep the order of OFFER_ORDER.
    uint8_t offered[KYT_AUTH_MAX_TYPES] = {};
    std::atomic<HWND> hwnd{nullptr}; // read by the connect thread and the tests
    HWND owner = nullptr;
    std::thread thread;
    kyt_event start = nullptr; // resumes the thread (it is made "suspended")
    kyt_event cancel = nullptr;
    kyt_event doneEvent = nullptr;
    // Written before done is set, so a reader that has seen done also sees the final value.
    std::atomic<int> result{-1}; // the thread's result
    KytAuth* auth = nullptr;
    KytSharee* sharee = nullptr;
    KytSettings* settings = nullptr;
    KytUiWindow* window = nullptr;
    KytUiVLayout* root = nullptr;
    KytUiLabel* targetLabel = nullptr;
    KytUiHLayout* row = nullptr;
    KytUiProgressBar* progress = nullptr;
    KytUiButton* cancelButton = nullptr;
    KytUiLabel* statusLabel = nullptr;
    KytCredStore* store = nullptr;
    // Every prompt of the attempt goes through this scope. Cancelling it keeps a thread waiting in
    // OnUi from blocking a UI thread that in turn waits for that thread.
    UiScope* scope = nullptr;
    // Set once g_count was raised. KytConnectionWindow_New also calls Free for a half-built
    // record, which must not lower a count it never entered.
    bool counted = false;
};

namespace {

// ---- Prompts on the UI thread ----

// Runs fn on the UI thread within the attempt's scope; -1 when it cannot run.
int OnUi(KytConnectionWindow* c, HWND owner, std::function<int()> fn)
{
    return RunOnUiThread(c->scope, owner, std::move(fn));
}

// Shows a message box from the connect thread and gives back the pressed button, or -1 when it
// could not be shown. A caller must therefore compare with the button it wants, as OnAssociateInfo
// does with IDOK.
int AskOnUi(KytConnectionWindow* c, HWND owner, const char* text, const char* caption, UINT flags)
{
    // The lambda carries its own copies, so it does not depend on the caller's pointers; null
    // becomes empty text.
    const std::string t = text ? text : "";
    const std::string cap = caption ? caption : "";
    return OnUi(c, owner,
                [owner, t, cap, flags] { return KytMessageWindow_Show(owner, t.c_str(), cap.c_str(), flags); });
}

// What the credentials window answered, copied out on the UI thread.
struct CredentialsAnswer {
    int result = -1;
    uint32_t type = 0;
    std::string username;
    std::string password;
    std::string friendlyName;
    std::string friendlyText;
    bool remember = false;
    bool autoLogin = false;
};

void Wipe(std::string& text)
{
    // Writing through a volatile pointer keeps the compiler from dropping the zeroes as dead
    // stores; clear() alone would only reset the length and leave the characters in the buffer.
    volatile char* p = text.data();
    for (size_t i = 0; i < text.size(); ++i)
        p[i] = 0;
    text.clear();
}

// The credentials prompt: 1 when the authentication got what the user entered, else 0. After a failed pass
// `failure` is the text of that failure: it is shown above the fields and the password that failed is not offered
// again.
int CredentialsPrompt(KytConnectionWindow* c, KytAuth* auth, const char* failure = nullptr)
{
    CredentialsAnswer answer;
    answer.type = c->authType;
    const std::string message = failure ? failure : "";
    // The lambda holds references to locals of this function, so OnUi must not return while it can
    // still run.
    const int shown = OnUi(c, c->hwnd, [c, &answer, &message] {
        KytCredentialsWindow* w = KytCredentialsWindow_New();
        if (!w)
            return -1;
        KytCredentialsWindow_SetOwner(w, c->hwnd);
        KytCredentialsWindow_SetAuthTypes(w, c->offered, c->offeredCount);
        KytCredentialsWindow_SetAuthType(w, c->authType);
        KytCredentialsWindow_LoadFromSharee(w, c->sharee);
        // This comes after the load from the session: clearing first would let the load put the
        // refused password back into the field.
        if (!message.empty()) {
            KytCredentialsWindow_SetMessage(w, message.c_str());
            KytCredentialsWindow_ClearPassword(w);
        }
        const int rc = KytCredentialsWindow_Run(w);
        // Everything is copied out before the window is freed, because the answer is used on the
        // connect thread after the window is gone.
        answer.type = KytCredentialsWindow_GetAuthType(w);
        answer.username = KytCredentialsWindow_GetUsername(w);
        answer.password = KytCredentialsWindow_GetPassword(w);
        answer.friendlyName = KytCredentialsWindow_GetFriendlyName(w);
        answer.friendlyText = KytCredentialsWindow_GetFriendlyText(w);
        answer.remember = KytCredentialsWindow_GetRemember(w);
        answer.autoLogin = KytCredentialsWindow_GetAutoLogin(w);
        KytCredentialsWindow_Free(w);
        return rc;
    });
    int result = 0;
    // The chosen type is kept even when the user cancelled (0), so a later prompt opens with it.
    // With -1 there was no answer and the old type stays.
    if (shown >= 0)
        c->authType = answer.type;
    if (shown == 1) {
        // A type chosen in the window replaces the one the first pass built.
        KytAuth_Uninit(auth);
        KytAuth_SetType(auth, c->authType);
        // The order differs by type. PFP is initialised first, since the names are set on the
        // object fetched from the initialised authentication. The password types get their user
        // name and password first and are initialised with them in place. A type not listed here
        // leaves the result at 0.
        switch (c->authType) {
        case KYT_AUTH_TYPE_PFP: {
            if (KytAuth_Init(auth) < 1)
                break;
            const char* settingsName = KytSettings_GetFriendlyName(c->settings);
            // First choice is the name entered in the window, then the one in the settings, then
            // the translated "unknown", so the name set is not null.
            const char* name = !answer.friendlyName.empty()    ? answer.friendlyName.c_str()
                               : settingsName && *settingsName ? settingsName
                                                               : T("unknown");
            KytPfp_SetFriendlyName(KytAuth_GetPfp(auth), name);
            KytPfp_SetFriendlyText(KytAuth_GetPfp(auth), answer.friendlyText.c_str());
            result = 1;
            break;
        }
        case KYT_AUTH_TYPE_SRP:
        case KYT_AUTH_TYPE_NTLM:
        case KYT_AUTH_TYPE_SRD:
            // An empty field is passed on as null, which keeps "nothing entered" apart from an
            // empty string.
            KytAuth_SetUsername(auth, answer.username.empty() ? nullptr : answer.username.c_str());
            KytAuth_SetPassword(auth, answer.password.empty() ? nullptr : answer.password.c_str());
            KytAuth_Init(auth);
            KytAuth_SetRememberPassword(auth, answer.remember);
            KytAuth_SetAutomaticLogin(auth, answer.autoLogin);
            result = 1;
            break;
        default:
            break;
        }
    }
    // Each way through the switch ends here, so the copy is wiped whether or not the
    // authentication took the password.
    Wipe(answer.password);
    return result;
}

// ---- Callbacks of the session and its authentication (connect thread) ----

int OnClientBegin(void* context, KytAuth* auth)
{
    auto* c = static_cast<KytConnectionWindow*>(context);
    // A pass after a counted failure is handled apart: it does not look at the vault or the
    // session's password again, it asks the user or gives up.
    if (c->failures > 0) {
        const char* user = KytAuth_GetUsername(auth);
        // Compares the first four characters, so a user such as "inv+abc" matches. An invitation's
        // login is not something the user could retype, so an expiry warning replaces the prompt.
        // The test stands before the one for interactive, so the warning also appears in a
        // non-interactive attempt.
        if (user && std::strncmp(user, INVITATION_USER_PREFIX, sizeof(INVITATION_USER_PREFIX) - 1) == 0) {
            AskOnUi(c, nullptr, T("wndMain.msgExpiredUrl"), T("drex.productName"), MB_ICONWARNING);
            return 0;
        }
        if (!c->interactive)
            return -1;
        // The password that failed is not tried again: the user is asked, with the failure's text.
        KytAuth_SetPassword(auth, nullptr);
        const char* text = KytStatus_GetText(c->lastFailure ? c->lastFailure : KSTATUS_AUTH_FAILURE);
        return CredentialsPrompt(c, auth, text && *text ? text : T("kstatus.msgAuthFailure"));
    }
    c->offeredCount = KytConnectionWindow_OfferedTypes(auth, c->offered, sizeof(c->offered));
    if (c->offeredCount == 0) {
        KYT_LOG_W(TAG, "the sharer offers no authentication type this viewer supports");
        return -1;
    }
    // The type from the settings survives only when it is among the offered ones. With SRD set and
    // SRP and PFP offered, the attempt goes on with SRP. A type outside OFFER_ORDER cannot be in
    // the list and is replaced in the same way.
    if (c->authType == 0 || !KytAuth_IsTypeInList(c->offered, c->offeredCount, c->authType))
        c->authType = c->offered[0];

    // Credentials are looked for in a fixed order: the session's own password, the vault by
    // bookmark, the vault by target, and last the prompt. The first hit clears this flag.
    bool promptDue = true;
    const char* password = KytSharee_GetPassword(c->sharee);
    if (password && *password) {
        // A password from the settings or the client-control request.
        KytAuth_SetType(auth, c->authType);
        promptDue = false;
    } else if (c->store) {
        KytCredStoreType type = KYT_CREDSTORE_TYPE_NONE;
        char* username = nullptr;
        char* secret = nullptr;
        KytGuid bookmark{};
        bool found = KytSettings_GetBookmark(c->settings, &bookmark) &&
                     KytCredStore_GetLoginForId(c->store, &bookmark, &type, &username, &secret);
        if (!found) {
            // The failed lookup may have filled one of the two pointers, so both are released and
            // reset before the second lookup writes to them; free accepts null.
            std::free(username);
            std::free(secret);
            username = secret = nullptr;
            const char* target = KytSettings_GetTargetId(c->settings);
            found = target && KytCredStore_GetLoginForHost(c->store, target, &type, &username, &secret);
        }
        if (found) {
            const uint32_t authType = KytCredStore_KytCredStoreTypeToKytAuthType(type);
            // An entry whose type has no matching authentication type still supplies its user name
            // and password, while the type chosen above stays.
            if (authType != KYT_AUTH_TYPE_NONE) {
                c->authType = authType;
                KytAuth_SetType(auth, authType);
            }
            KytAuth_SetUsername(auth, username);
            KytAuth_SetPassword(auth, secret);
            // They were remembered: a new password that works replaces them (Remember stays ticked).
            KytAuth_SetRememberPassword(auth, true);
            c->storedUsed = true;
            promptDue = false;
        }
        if (secret) {
            std::memset(secret, 0, std::strlen(secret));
            std::free(secret);
        }
        std::free(username);
    }
    if (promptDue && c->interactive)
        return CredentialsPrompt(c, auth);
    // Nobody can be asked, so the authentication starts without credentials from here, with the
    // type alone.
    if (promptDue)
        KytAuth_SetType(auth, c->authType);
    // Reached with credentials from the session or the vault, or without a user to ask. The prompt
    // path returned earlier because CredentialsPrompt initialises the authentication itself.
    return KytAuth_Init(auth);
}

// Records why a pass failed and decides whether another may follow. A wrong password on the first
// pass raises failures from 0 to 1 and returns 1; the next OnClientBegin then prompts with the
// text of lastFailure. A missing message or a zero status counts as a general authentication
// failure. When the rule is -1 the status is still stored, but failures stays as it was.
int OnFailure(void* context, KytAuth*, const KytProtoAuthenticateMsg* msg)
{
    auto* c = static_cast<KytConnectionWindow*>(context);
    const KytStatus status = msg && msg->status ? msg->status : KSTATUS_AUTH_FAILURE;
    const int rule = KytConnectionWindow_FailureRule(status);
    c->lastFailure = status;
    if (rule > 0)
        ++c->failures;
    KYT_LOG_I(TAG, "authentication pass %u failed: %s", c->failures, KytStatus_GetName(status));
    return rule;
}

// The remembered password failed and the user logged in without Remember: the stale password is removed.
void ForgetStoredPassword(KytConnectionWindow* c, uint32_t authType)
{
    if (KytCredStore_KytAuthTypeToCredStoreType(authType) != KYT_CREDSTORE_TYPE_SRP)
        return; // a delegated credential is named by its id, which the prompt does not give back
    // This reference is separate from the one in c->store and is given back at the end of the
    // function.
    KytCredStore* store = KytCredStore_Get();
    if (!store)
        return;
    const char* target = KytSettings_GetTargetId(c->settings);
    if (KytCredStoreEntry* entry = target ? KytCredStore_GetEntry(store, target) : nullptr) {
        // The file is saved only after the entry was really changed, and the removal is logged
        // only once it was saved.
        if (KytCredStoreEntry_ClearData(store, entry, KYT_CREDSTORE_TYPE_SRP, nullptr) && KytCredStore_Save(store))
            KYT_LOG_I(TAG, "the remembered password for %s failed and was removed", target);
    }
    KytCredStore_Release();
}

// Brings the vault in line with the login that worked. Without Remember nothing is stored and the
// result is 1. With it, the result is 1 only if the entry was found or added, filled and saved;
// otherwise it is -1. Credentials that came from the vault have Remember set, so a first-pass
// success with them writes the entry again.
int OnSuccess(void* context, KytAuth* auth, const KytProtoAuthenticateMsg*)
{
    auto* c = static_cast<KytConnectionWindow*>(context);
    if (!KytAuth_GetRememberPassword(auth)) {
        // Both conditions are needed: the vault's password was used, and a pass failed since. For
        // example, the stored password is refused (failures 1), the user types another and leaves
        // Remember off, and the stale one goes.
        if (c->storedUsed && c->failures > 0)
            ForgetStoredPassword(c, KytAuth_GetType(auth));
        return 1;
    }
    const KytCredStoreType type = KytCredStore_KytAuthTypeToCredStoreType(KytAuth_GetType(auth));
    KytCredStore* store = KytCredStore_Get();
    if (!store)
        return -1;
    int result = -1;
    const char* target = KytSettings_GetTargetId(c->settings);
    // An existing entry for the target is reused, so remembering a new password does not add a
    // second entry.
    KytCredStoreEntry* entry = target ? KytCredStore_GetEntry(store, target) : nullptr;
    if (!entry && target)
        entry = KytCredStore_AddEntry(store, target);
    if (entry &&
        KytCredStoreEntry_SetData(store, entry, type, KytAuth_GetUsername(auth), KytAuth_GetPassword(auth),
                                  KytAuth_GetAutomaticLogin(auth)) &&
        KytCredStore_Save(store))
        result = 1;
    else
        KYT_LOG_W(TAG, "the credentials for %s could not be remembered", target ? target : "(none)");
    KytCredStore_Release();
    return result;
}

// Asks the user about a certificate. The certificate is passed to the UI thread as a bare pointer,
// so it has to stay valid until OnUi returns; this callback blocks until then. A non-interactive
// attempt answers 0 without asking.
int OnVerifyCertificate(void* context, KytSharee* sharee, KytCert* certificate, uint32_t, int)
{
    auto* c = static_cast<KytConnectionWindow*>(context);
    if (!c->interactive)
        return 0;
    const std::string host = KytSharee_GetConnectUrl(sharee) ? KytSharee_GetConnectUrl(sharee) : "";
    const HWND owner = c->hwnd;
    const int shown = OnUi(c, owner, [owner, certificate, host] {
        return KytCertificateExceptionWindow_Run(owner, certificate, host.c_str());
    });
    return KytConnectionWindow_CertificateVerdict(shown);
}

// Asks before joining a session that already has a viewer attached. Any answer but OK, including
// -1 for a box that could not be shown, returns 0 and sends no request. Without a message or
// without that flag the request goes out unasked.
int OnAssociateInfo(void* context, KytSharee* sharee, const KytProtoAssociateMsg* msg)
{
    auto* c = static_cast<KytConnectionWindow*>(context);
    if (msg && (msg->association & KYT_ASSOCIATE_VIEWER_ATTACHED)) {
        const int answer =
            AskOnUi(c, nullptr, T("wndConnection.lblAssociationReq"), T("drex.productName"), MB_OKCANCEL);
        if (answer != IDOK)
            return 0;
    }
    return KytSharee_SendAssociateRequest(sharee);
}

int OnAssociateResponse(void*, KytSharee*, const KytProtoAssociateMsg*)
{
    return 1;
}

// ---- The connect thread ----

void ConnectThread(KytConnectionWindow* c)
{
    // The position in this array matters: start is index 1, and only that wait result lets the
    // protocol run. Cancel or a failed wait leaves rc at 0, so an attempt that was stopped before
    // its window existed ends quietly.
    const kyt_event gate[2] = {c->cancel, c->start};
    int rc = 0;
    if (kyt_wait_multi(2, gate, false, KYT_INFINITE) == KYT_WAIT_OBJECT_0 + 1)
        rc = KytConnectionWindow_RunProtocol(c->sharee, KytSettings_GetTargetId(c->settings), c->cancel);
    // The order is fixed: result first, because Run reads it once done is set; then done and its
    // event, which OnDestroy waits for; the dialog is ended last, which lets Run go on to join
    // this thread.
    c->result = rc;
    c->done = true;
    kyt_event_set(c->doneEvent);
    if (c->hwnd.load())
        EndDialog(c->hwnd.load(), rc);
}

// ---- The window ----

void CancelAttempt(KytConnectionWindow* c)
{
    // This is a request and does not close the window. The dialog stays until the connect thread
    // notices the event and ends it. The button may not exist yet when the window is closed early,
    // hence the test.
    kyt_event_set(c->cancel);
    if (c->cancelButton)
        c->cancelButton->SetEnabled(0);
}

int OnCancel(KytUiElement*, void* user, intptr_t)
{
    CancelAttempt(static_cast<KytConnectionWindow*>(user));
    return 0;
}

// Builds the window's content from top to bottom. The heights add up to the client height of 112
// set in BuildWindow: 24 plus margins of 10 and 10 for each label, so 44 + 24 + 44. Changing a
// height or margin here means changing that number too.
void BuildTree(KytConnectionWindow* c)
{
    c->root = new KytUiVLayout(c->window);
    c->targetLabel = new KytUiLabel(c->root);
    const char* host = KytSettings_GetTargetHostname(c->settings);
    c->targetLabel->SetText(Format(T("wndConnection.lblConnection"), host, LABEL_SIZE).c_str());
    c->targetLabel->SetHeight(24);
    c->targetLabel->SetInnerVertAlign(KytUiAlignment_Center);
    c->targetLabel->SetMargin(24, 10, 24, 10);

    c->row = new KytUiHLayout(c->root);
    c->progress = new KytUiProgressBar(c->row);
    c->progress->SetMarquee(1);
    c->progress->SetHeight(24);
    c->progress->SetMarginLeftRight(24, 24);
    c->cancelButton = new KytUiButton(c->row, IDCANCEL);
    c->cancelButton->SetText(T("btnCancel"));
    c->cancelButton->SetSize(84, 24);
    c->cancelButton->SetMarginRight(24);
    c->cancelButton->RegisterCallback("OnClick", OnCancel, c);

    c->statusLabel = new KytUiLabel(c->root);
    c->statusLabel->SetText(T("wndConnection.lblInit"));
    c->statusLabel->SetHeight(24);
    c->statusLabel->SetInnerVertAlign(KytUiAlignment_Center);
    c->statusLabel->SetMargin(24, 10, 24, 10);
}

int OnCreate(KytUiElement* window, void* user, intptr_t arg)
{
    auto* c = static_cast<KytConnectionWindow*>(user);
    const auto* msg = reinterpret_cast<const KytUiMessage*>(arg);
    // The handle is taken here because Create has not returned yet. It must be stored before start
    // is set: the connect thread uses it as the owner of its prompts and to end the dialog.
    c->hwnd = msg && msg->hwnd ? msg->hwnd : window->GetHandle();
    BuildTree(c);
    kyt_event_set(c->start);
    return 0;
}

// The close box cancels like the Cancel button; the window ends when the thread does.
int OnClose(KytUiElement*, void* user, intptr_t)
{
    CancelAttempt(static_cast<KytConnectionWindow*>(user));
    return 0;
}

// Covers a window destroyed while the attempt still runs. The scope is cancelled before the wait,
// since the connect thread may itself be waiting in OnUi for this UI thread. Returning earlier
// would leave the thread working with a window that is gone.
int OnDestroy(KytUiElement*, void* user, intptr_t)
{
    auto* c = static_cast<KytConnectionWindow*>(user);
    if (!c->done) {
        kyt_event_set(c->cancel);
        UiScope_Cancel(c->scope);
        UiWaitUntil([c] { return kyt_event_is_set(c->doneEvent); }, UINT32_MAX);
    }
    return 0;
}

bool BuildWindow(KytConnectionWindow* c)
{
    auto* w = new KytUiWindow();
    // Stored before Create, so a window that could not be created is still found and deleted by
    // KytConnectionWindow_Run.
    c->window = w;
    w->SetWindowClassName("KytConnectionWindow");
    w->SetTitle(Format(T("wndConnection.title"), T("drex.productName"), TITLE_SIZE).c_str());
    w->SetOwnerWindow(c->owner);
    w->SetClientSize(500, 112);
    w->SetExStyle(0x10001);
    w->SetStyle(0x80C80000);
    w->SetModal(1);
    // Registered before Create, because OnCreate builds the content and releases the connect
    // thread; without it the dialog would open empty and the thread would stay at its gate.
    w->RegisterCallback("OnCreate", OnCreate, c);
    w->RegisterCallback("OnClose", OnClose, c);
    w->RegisterCallback("OnDestroy", OnDestroy, c);

    if (w->Create() != 1)
        return false;
    c->hwnd = w->GetHandle();
    w->Refresh();
    w->CenterOnOwner();
    return c->hwnd != nullptr;
}

// Shows the box directly, not through OnUi, so it belongs on the UI thread; without a main window
// the box has no owner.
void ShowError(KytMainWindow* window, const char* text, const char* caption, UINT flags)
{
    KytMessageWindow_Show(window ? window->hwnd : nullptr, text, caption, flags);
}

// Matches the callback form that KytShareeEx_SetServer takes. The cast is unchecked, so the
// pointer registered with it has to be a KytServer.
bool IsServerLoopback(void* server, const char* host, uint16_t port)
{
    return KytServer_IsConnectionLoopback(static_cast<KytServer*>(server), host, port);
}

// The session calls its channel and loopback callbacks with itself after the context: (companion, session, ...).
void OnChannelOpen(void* companion, KytSharee*, const char* name, int32_t id, void* channel)
{
    KytShareeEx_ChannelOpen(companion, name, id, channel);
}

void OnChannelStart(void* companion, KytSharee*, const char* name, int32_t, void*)
{
    KytShareeEx_ChannelStart(companion, name);
}

void OnChannelClose(void* companion, KytSharee*, const char* name, int32_t, void*)
{
    KytShareeEx_ChannelClose(companion, name);
}

bool OnIsConnectionLoopback(void* companion, KytSharee*, const char* host, int port)
{
    // The range is tested before the cast, which would otherwise wrap: 65536 would become port 0
    // and -1 would become 65535.
    return port >= 0 && port <= 65535 &&
           KytShareeEx_IsConnectionLoopback(companion, host, static_cast<uint16_t>(port));
}

int WriteSettings(KytMainWindow* window)
{
    KytApp* app = KytApp_Get();
    const char* file = app ? KytApp_GetConfigFile(app) : nullptr;
    // Without an application object or a configuration path nothing is written and the result is
    // -1. The release follows the write because the path was obtained from the application object.
    const int rc = file ? KytSettings_WriteFile(window->settings, file) : -1;
    KytApp_Release();
    return rc;
}

} // namespace

// ---- Checking a target ----

namespace {

constexpr size_t HOST_NAME_MAX_LENGTH = 253;

bool IsBlank(char ch)
{
    return ch == ' ' || ch == '\t';
}

// The size test leaves room for the terminating zero, which INET6_ADDRSTRLEN includes. The text
// must be the bare address: brackets and port are removed by the caller.
bool IsIpv6(const std::string& text)
{
    in6_addr address{};
    return !text.empty() && text.size() < INET6_ADDRSTRLEN && inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// A host name or id: letters, digits, '.', '-' and '_', at most 253 characters.
bool IsHostName(const std::string& text)
{
    if (text.empty() || text.size() > HOST_NAME_MAX_LENGTH)
        return false;
    for (const char ch : text) {
        // isalnum is undefined for negative values, which a plain char can have for bytes above
        // 127.
        const auto c = static_cast<unsigned char>(ch);
        if (!std::isalnum(c) && ch != '.' && ch != '-' && ch != '_')
            return false;
    }
    return true;
}

// Five digits at most means strtol cannot overflow, since the largest input is 99999; the range
// test then refuses 0 and anything above 65535. Leading zeros pass, so "00080" is port 80.
bool IsPort(const std::string& text)
{
    if (text.empty() || text.size() > 5)
        return false;
    for (const char ch : text)
        if (ch < '0' || ch > '9')
            return false;
    const long port = std::strtol(text.c_str(), nullptr, 10);
    return port >= 1 && port <= 65535;
}

} // namespace

// Trims the text, joins groups of digits, splits off host and port by the form of the text and
// checks each part. " 123 456 789 " becomes "123456789", and "host:80" is checked as "host" and
// "80". The cleaned text is the whole target with its brackets and port, not the host alone. The
// buffer may be null when only the verdict matters; otherwise it is emptied first and filled only
// when the result is None.
KytTargetProblem KytConnectionWindow_CheckTarget(const char* text, char* cleaned, size_t size)
{
    if (cleaned && size)
        cleaned[0] = '\0';
    std::string target = text ? text : "";
    size_t first = 0;
    while (first < target.size() && IsBlank(target[first]))
        ++first;
    size_t last = target.size();
    while (last > first && IsBlank(target[last - 1]))
        --last;
    target = target.substr(first, last - first);
    if (target.empty())
        return KytTargetProblem::Empty;
    // An id read out in groups of digits is typed with blanks between them.
    if (target.find_first_not_of("0123456789 \t") == std::string::npos)
        target.erase(std::remove_if(target.begin(), target.end(), IsBlank), target.end());

    std::string host, port;
    bool hasPort = false;
    // Indexing is valid here: the trimmed text starts with a character that is not blank, and
    // joining digit groups removes blanks only.
    if (target[0] == '[') {
        const size_t close = target.find(']');
        if (close == std::string::npos)
            return KytTargetProblem::BadHost;
        // In "[::1]:80" the bracket closes at index 4, so the host is the three characters "::1",
        // the rest is ":80" and the port "80". "[::1]80" is a bad host, while "[::1]:" has an
        // empty port and ends as BadPort.
        host = target.substr(1, close - 1);
        const std::string rest = target.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return KytTargetProblem::BadHost;
            hasPort = true;
            port = rest.substr(1);
        }
        if (host.empty())
            return KytTargetProblem::NoHost;
        if (!IsIpv6(host))
            return KytTargetProblem::BadHost;
    } else if (std::count(target.begin(), target.end(), ':') > 1) {
        // Only an IPv6 address has more than one colon; with a port it is written in brackets.
        if (!IsIpv6(target))
            return KytTargetProblem::BadHost;
        // Without brackets the whole text is the address, and no port is split off: "::1:80" is a
        // valid IPv6 address and is not read as port 80 on "::1".
        host = target;
    } else {
        // Without a colon, substr up to npos takes the whole text as host. ":80" gives an empty
        // host and NoHost; "host:" has a port that is empty, which the port test below refuses.
        const size_t colon = target.find(':');
        host = target.substr(0, colon);
        if (colon != std::string::npos) {
            hasPort = true;
            port = target.substr(colon + 1);
        }
        if (host.empty())
            return KytTargetProblem::NoHost;
        if (!IsHostName(host))
            return KytTargetProblem::BadHost;
    }
    if (hasPort && !IsPort(port))
        return KytTargetProblem::BadPort;
    // Needed although both parts passed: a host of 253 characters with ":65535" makes 259, more
    // than a TARGET_SIZE buffer holds.
    if (target.size() >= TARGET_SIZE)
        return KytTargetProblem::BadHost;
    if (cleaned && size)
        std::snprintf(cleaned, size, "%s", target.c_str());
    return KytTargetProblem::None;
}

// Gives the translation key for a refusal, and null for None; callers must rule out None before
// they pass the key to T or to a log format.
const char* KytConnectionWindow_TargetProblemKey(KytTargetProblem problem)
{
    switch (problem) {
    case KytTargetProblem::Empty:
        return "wndMain.msgInvalidTarget";
    case KytTargetProblem::NoHost:
        return "wndMain.msgTargetNoHost";
    case KytTargetProblem::BadPort:
        return "wndMain.msgTargetBadPort";
    case KytTargetProblem::BadHost:
        return "wndMain.msgTargetBadHost";
    case KytTargetProblem::None:
        break;
    }
    return nullptr;
}

// ---- Steps ----

int KytConnectionWindow_RunProtocol(KytSharee* sharee, const char* target, kyt_event cancel)
{
    if (!sharee || !target)
        return -1;
    int rc = KytSharee_ConnectUrl(sharee, target, KYT_SHAREE_CONNECT_TIMEOUT, cancel);
    // A connect that failed because cancel was set becomes 0, so KytMainWindow_StartSession, which
    // reports only negative results, stays silent. Without cancel the negative result is kept and
    // the user sees the error.
    if (rc <= 0)
        return rc < 0 && cancel && kyt_event_is_set(cancel) ? 0 : rc;
    // Protocol steps on every event of the cancel event and the transport, or after at most 1000 ms, until Active,
    // Final or cancel; the protocol's own time-outs end a stalled attempt.
    return KytSharee_RunUntilActive(sharee, cancel);
}

int KytConnectionWindow_FailureRule(KytStatus status)
{
    // Both ends belong to the range, which depends on the numeric order of the status values. A
    // status inside it is not counted by OnFailure and so does not lead to the retry prompt.
    if (status >= KSTATUS_AUTH_ACCOUNT_DISABLED && status <= KSTATUS_AUTH_PASSWORD_MUST_CHANGE)
        return -1;
    return 1;
}

size_t KytConnectionWindow_OfferedTypes(const KytAuth* auth, uint8_t* types, size_t capacity)
{
    // Types beyond the capacity are left out, and 0 means that nothing in OFFER_ORDER is
    // supported.
    size_t n = 0;
    for (uint8_t type : OFFER_ORDER)
        if (n < capacity && KytAuth_IsSupported(auth, type))
            types[n++] = type;
    return n;
}

int KytConnectionWindow_CertificateVerdict(int promptResult)
{
    // Only an explicit 1 accepts the certificate. The -1 of a prompt that could not run must not
    // count as true, so the value is not simply passed through.
    return promptResult == 1 ? 1 : 0;
}

// ---- The record ----

KytConnectionWindow* KytConnectionWindow_New(KytSettings* settings, bool interactive, HWND owner)
{
    auto* c = new (std::nothrow) KytConnectionWindow();
    if (!c)
        return nullptr;
    c->settings = settings;
    c->interactive = interactive;
    c->owner = owner;
    c->start = kyt_event_create(true, false);
    c->cancel = kyt_event_create(true, false);
    c->doneEvent = kyt_event_create(true, false);
    c->scope = UiScope_New();
    c->store = KytCredStore_Get();
    // The credential store is not in this test: an attempt can run without one, and OnClientBegin
    // then skips the lookup.
    if (!c->start || !c->cancel || !c->doneEvent || !c->scope) {
        KytConnectionWindow_Free(c);
        return nullptr;
    }
    c->authType = settings ? KytSettings_GetAuthenticationType(settings) : 0;
    ++g_count;
    c->counted = true;
    return c;
}

void KytConnectionWindow_SetAuthType(KytConnectionWindow* c, uint32_t type)
{
    if (c)
        c->authType = type;
}

// Ties the record to a session and must come before KytConnectionWindow_Run, which refuses a
// record without one. The record becomes the context of six callbacks, so KytConnectionWindow_Free
// has to remove the same six.
void KytConnectionWindow_SetSharee(KytConnectionWindow* c, KytSharee* sharee)
{
    if (!c)
        return;
    c->sharee = sharee;
    c->auth = KytSharee_GetAuth(sharee);
    KytSharee_RegisterCallback(sharee, KYT_SHAREE_VERIFY_CERTIFICATE, OnVerifyCertificate, c);
    KytSharee_RegisterCallback(sharee, KYT_SHAREE_ASSOCIATE_INFO, OnAssociateInfo, c);
    KytSharee_RegisterCallback(sharee, KYT_SHAREE_ASSOCIATE_RESPONSE, OnAssociateResponse, c);
    KytAuth_RegisterCallback(c->auth, "OnClientBegin", OnClientBegin, c);
    KytAuth_RegisterCallback(c->auth, "OnSuccess", OnSuccess, c);
    KytAuth_RegisterCallback(c->auth, "OnFailure", OnFailure, c);
}

// Runs the attempt and blocks until both the dialog and the connect thread have ended. The result
// is that of the thread, or -1 when the window could not be built or a thread is already attached
// to the record.
int KytConnectionWindow_Run(KytConnectionWindow* c)
{
    if (!c || !c->sharee || c->thread.joinable())
        return -1;
    c->done = false;
    c->result = -1;
    // The thread starts before the window exists but waits at its gate until OnCreate sets start.
    c->thread = std::thread(ConnectThread, c);
    int rc = -1;
    const bool built = BuildWindow(c);
    if (built)
        c->window->RunDialog();
    else
        KYT_LOG_W(TAG, "KytConnectionWindow_Run: the window could not be built");
    // A thread that never started (no window) is released without running the attempt.
    kyt_event_set(c->cancel);
    // Must come before the join: the connect thread may be waiting in OnUi for this very thread,
    // and each would then wait for the other.
    UiScope_Cancel(c->scope);
    c->thread.join();
    // The dialog ends with the thread's result (the close box and Cancel only ask the thread to stop).
    if (built && c->done)
        rc = c->result;
    // The thread has been joined and done is set, so OnDestroy returns at once and nothing else
    // uses the window any more.
    if (c->window && c->window->GetHandle())
        c->window->Destroy();
    delete c->window;
    c->window = nullptr;
    c->hwnd = nullptr;
    return rc;
}

void KytConnectionWindow_Free(KytConnectionWindow* c)
{
    if (!c)
        return;
    // Destroying a std::thread that is still joinable terminates the program, so a remaining
    // thread is stopped and joined first.
    if (c->thread.joinable()) {
        kyt_event_set(c->cancel);
        c->thread.join();
    }
    // The session outlives the record: none of its callbacks may reach the record any more.
    if (c->sharee) {
        // These lists must stay in step with KytConnectionWindow_SetSharee. A callback missed here
        // would later be called with a deleted record as its context.
        for (const char* name : {"VerifyCertificate", "OnAssociateInfo", "OnAssociateResponse"})
            KytSharee_RegisterCallback(c->sharee, name, static_cast<KytCallbackFn>(nullptr), nullptr);
        for (const char* name : {"OnClientBegin", "OnSuccess", "OnFailure"})
            KytAuth_RegisterCallback(c->auth, name, static_cast<KytCallbackFn>(nullptr), nullptr);
    }
    delete c->window;
    if (c->start)
        kyt_event_close(c->start);
    if (c->cancel)
        kyt_event_close(c->cancel);
    if (c->doneEvent)
        kyt_event_close(c->doneEvent);
    UiScope_Free(c->scope);
    if (c->store)
        KytCredStore_Release();
    if (c->counted)
        --g_count;
    delete c;
}

int KytConnectionWindow_GetCount()
{
    return g_count;
}

uint32_t KytConnectionWindow_GetFailures(const KytConnectionWindow* c)
{
    return c ? c->failures : 0;
}

uint32_t KytConnectionWindow_GetAuthType(const KytConnectionWindow* c)
{
    return c ? c->authType : 0;
}

HWND KytConnectionWindow_GetHandle(const KytConnectionWindow* c)
{
    return c ? c->hwnd.load() : nullptr;
}

// ---- Connect requests ----

int KytMainWindow_StartSession(KytMainWindow* window, KytSharee* sharee, bool interactive)
{
    // Takes over the session in every case: it is freed on failure or passes to the session
    // window, so a caller must not touch it after this call. The settings come from the session
    // and must not be used after it is freed. The result is 1 with an open session window,
    // otherwise -1.
    KytSettings* settings = KytSharee_GetSettings(sharee);
    if (settings) {
        // A target that cannot be one is refused before any name lookup, whichever way it came.
        const KytTargetProblem problem = KytConnectionWindow_CheckTarget(KytSettings_GetTargetId(settings), nullptr, 0);
        // BadHost is not in this list, so a target of another form from a link or the command line
        // goes on to the connect step. Typed text has already had the full check in
        // KytMainWindow_ConnectToTarget.
        if (problem == KytTargetProblem::Empty || problem == KytTargetProblem::NoHost ||
            problem == KytTargetProblem::BadPort) {
            const char* key = KytConnectionWindow_TargetProblemKey(problem);
            KYT_LOG_W(TAG, "the connection target was refused: %s", key);
            KytSharee_Free(sharee);
            if (interactive)
                ShowError(window, T(key), T("drex.productName"), MB_ICONERROR);
            return -1;
        }
    }
    KytShareeEx* companion = settings ? KytShareeEx_New(sharee) : nullptr;
    KytAuth* auth = KytSharee_GetAuth(sharee);
    if (!settings || !companion || !auth) {
        KytSharee_Free(sharee);
        return -1;
    }
    if (window && window->server)
        KytShareeEx_SetServer(companion, window->server, IsServerLoopback);
    KytShareeEx_SetSettings(companion, settings);

    KytConnectionWindow* c = KytConnectionWindow_New(settings, interactive, window ? window->hwnd : nullptr);
    if (!c) {
        KytSharee_Free(sharee);
        return -1;
    }
    uint32_t type = KytSettings_GetAuthenticationType(settings);
    // For these types the target's user name and password are copied from the settings into the
    // session, and OnClientBegin then uses that password without a prompt. Without a user name the
    // type falls back to SRP.
    if (type > KYT_AUTH_TYPE_PFP) {
        const char* password = KytSettings_GetTargetPassword(settings);
        if (password && *password)
            KytSharee_SetPassword(sharee, password);
        const char* username = KytSettings_GetTargetUsername(settings);
        if (username && *username)
            KytSharee_SetUsername(sharee, username);
        else
            type = KYT_AUTH_TYPE_SRP;
    }
    KytConnectionWindow_SetAuthType(c, type);

    // The context is the companion, not the connection record, so these four keep working after
    // the record is freed below.
    KytSharee_RegisterCallback(sharee, KYT_SHAREE_CHANNEL_OPEN, OnChannelOpen, companion);
    KytSharee_RegisterCallback(sharee, KYT_SHAREE_CHANNEL_START, OnChannelStart, companion);
    KytSharee_RegisterCallback(sharee, KYT_SHAREE_CHANNEL_CLOSE, OnChannelClose, companion);
    KytSharee_RegisterCallback(sharee, KYT_SHAREE_IS_CONNECTION_LOOPBACK, OnIsConnectionLoopback, companion);

    KytSessionWindow_InstallParts(); // input, commands and toolbar of the window
    KytSessionWindow* session = KytSessionWindow_New();
    if (!session) {
        // The record goes first: its Free still removes callbacks from a session it knows, so the
        // session must be alive then. The same order holds after the run.
        KytConnectionWindow_Free(c);
        KytSharee_Free(sharee);
        return -1;
    }
    KytConnectionWindow_SetSharee(c, sharee);
    const int rc = KytConnectionWindow_Run(c);
    KytConnectionWindow_Free(c);

    if (rc > 0) {
        KytSessionWindow_SetMainWindow(session, window);
        // Until this succeeds both objects are freed separately at the end of the function.
        // Afterwards freeing the session window is enough, and freeing the session as well would
        // release it twice.
        if (KytSessionWindow_AttachSession(session, sharee) == 1) {
            // From here the session window owns the session.
            if (KytSessionWindow_Create(session) == 1 && KytSharee_Start(sharee) == 1) {
                SetForegroundWindow(KytSessionWindow_GetHwnd(session));
                return 1;
            }
            KYT_LOG_W(TAG, "the session window could not be opened");
            KytSessionWindow_Free(session);
            return -1;
        }
    }

    // Both values are read before the session is freed and are needed afterwards for the message.
    const int32_t closing = KytSharee_Closing(sharee);
    const KytStatus status = KytSharee_GetStatus(sharee);
    KytSessionWindow_Free(session);
    KytSharee_Free(sharee);
    // A cancelled attempt (0), a session that was already closing and a non-interactive request
    // end without a message.
    if (rc < 0 && closing != 1 && interactive) {
        const char* text = status ? KytStatus_GetText(status) : nullptr;
        ShowError(window, text && *text ? text : T("wndMain.msgConnectionFailed"), T("drex.productName"), MB_ICONERROR);
    }
    return -1;
}

int KytMainWindow_ConnectToTarget(KytMainWindow* window, const char* text, const KytGuid* bookmark)
{
    if (!window || !window->settings || !KytSettings_GetShareeEnabled(window->settings))
        return -1;
    std::string typed = text ? text : "";
    char target[TARGET_SIZE] = {};
    KytTargetProblem problem = KytConnectionWindow_CheckTarget(typed.c_str(), target, sizeof(target));
    // The dialog opens only for a request that carries a bookmark but no target; empty text
    // without a bookmark falls through to the error message. Other problems are reported as well,
    // without asking again.
    if (problem == KytTargetProblem::Empty && bookmark) {
        KytConnectWindow* dialog = KytConnectWindow_New(window->hwnd);
        const int rc = KytConnectWindow_RunDialog(dialog);
        if (rc == 1) {
            const char* entered = KytConnectWindow_GetTarget(dialog);
            // Copied before the dialog is freed, because the entered text is deleted with it.
            typed = entered ? entered : "";
            problem = KytConnectionWindow_CheckTarget(typed.c_str(), target, sizeof(target));
        }
        KytConnectWindow_Free(dialog);
        if (rc != 1)
            return -1; // cancelled: silently
    }
    if (problem != KytTargetProblem::None) {
        // Refused before any name lookup: the text cannot name a target.
        KYT_LOG_I(TAG, "the target \"%s\" was refused: %s", typed.c_str(),
                  KytConnectionWindow_TargetProblemKey(problem));
        ShowError(window, T(KytConnectionWindow_TargetProblemKey(problem)), T("drex.productName"), MB_ICONERROR);
        return -1;
    }
    // Target and bookmark are set on a copy, so the main window's own settings stay as they are.
    KytSettings* copy = KytSettings_Clone(window->settings);
    if (!copy)
        return -1;
    KytSettings_SetTargetId(copy, target);
    KytSettings_SetBookmark(copy, bookmark);
    KytSharee* sharee = KytSharee_New(copy); // frees the copy on failure
    if (!sharee)
        return -1;
    return KytMainWindow_StartSession(window, sharee, true);
}

int KytMainWindow_OnSingletonConnect(KytMainWindow* window, int argc, char** argv)
{
    if (!window || !window->settings || !KytSettings_GetShareeEnabled(window->settings))
        return -1;
    KytSettings* copy = KytSettings_Clone(window->settings);
    if (!copy)
        return -1;
    int result = -1;
    bool interactive = true;
    KytUrlProtocol* url = nullptr;
    // Starts behind the program name and stops at the first argument that gives a connection URL.
    // Without one, the whole argument list is read as a command line.
    for (int i = 1; i < argc && argv && !url; ++i) {
        if (argv[i] && KytUrlProtocol_Parse(&url, argv[i]) && !url)
            break; // a connection URL for which no record could be made
    }
    if (url) {
        result = KytUrlProtocol_Expand(url, copy);
        KytUrlProtocol_Free(url);
    } else if (KytSettings_ParseCommandLineArguments(copy, argc, argv) >= 0) {
        result = 1;
        // Prompts are switched off only for a command line in automated mode with a type other
        // than PFP. A request that came as a URL stays interactive.
        interactive =
            !(KytSettings_GetAutomatedMode(copy) && KytSettings_GetAuthenticationType(copy) != KYT_AUTH_TYPE_PFP);
    }
    if (result >= 1) {
        window->busy = true;
        // An invitation link takes precedence over a unique link. With neither, the result of the
        // parsing stands.
        const char* invitation = KytSettings_GetInvitationLink(copy);
        const char* link = KytSettings_GetUniqueLink(copy);
        if (invitation && *invitation)
            result = KytInvitation_LoadInvitation(invitation, copy);
        else if (link && *link)
            result = KytClientData_LoadClientData(link, KytSettings_GetVazUrl(copy), copy);
        window->busy = false;
    }
    // One exit for arguments that could not be read and for links that could not be loaded. The
    // copy has not been handed to a session yet, so it is freed here.
    if (result < 1) {
        ShowError(window, T("wndMain.msgInvalidUrl"), "", MB_ICONWARNING);
        KytSettings_Free(copy);
        return result;
    }
    const char* target = KytSettings_GetTargetId(copy);
    // The target is kept in the main settings, the file and the input box before the attempt
    // starts, so it remains there even if connecting fails. The pointer belongs to the copy, so
    // these uses come before the copy is handed to the session.
    KytSettings_SetTargetId(window->settings, target ? target : "");
    WriteSettings(window);
    if (window->elements.targetBox)
        window->elements.targetBox->SetText(target ? target : "");
    KytSharee* sharee = KytSharee_New(copy);
    if (!sharee)
        return -1;
    return KytMainWindow_StartSession(window, sharee, interactive);
}
