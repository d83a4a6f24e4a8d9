/*
 * Shows, as one line in a window, whether the user is signed in at a broker or whether this
 * machine is registered with it, and lets the user change that through links. A new URL or a
 * finished link action sets an element's check event; its worker thread wakes, asks, and posts the
 * state it found to a message-only window, whose procedure redraws the line on the UI thread. The
 * two kinds of element share building, worker loop and teardown through StatusBase and a few
 * templates, and differ in the question asked and the text shown. The sign-in element passes each
 * displayed state to one callback, which the machine element can occupy to learn which links it
 * may offer. Teardown has a fixed order: the worker is joined before the window, the events and
 * the layout it could still use go away.
 */
#include "app/oauth_status.h"

#include "app/dialog_look.h"
#include "app/oauth_window.h"
#include "core/vaz/vaz_configuration.h"
#include "core/vaz/vaz_oauth_data.h"
#include "platform/ui/gdi.h"
#include "platform/ui/window.h"
#include "rtc/oauth.h"
#include "services/service_control.h"
#include "ui/layout.h"
#include "ui/link.h"
#include "ui/spinner.h"
#include "ui/utilities.h"
#include "ui/window.h"
#include "utils/log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

using namespace kyt::win;

namespace {

constexpr const char* SIGNIN_TAG = "KytOAuthStatusElement";
constexpr const char* MACHINE_TAG = "KytMachineStatusElement";
constexpr const char* SIGNIN_CLASS = "KytOAuthStatusElementWindowClass";
constexpr const char* MACHINE_CLASS = "KytMachineStatusElementWindowClass";
// Both sizes count a terminating zero, so 127 bytes of a URL or a user name are kept.
constexpr size_t URL_SIZE = 128;
constexpr size_t NAME_SIZE = 128;
// A timer id within the message window. It has one shot: SignInProc kills it when it fires, and
// SignInDisplay sets it again if the next check still finds no configuration.
constexpr UINT_PTR RETRY_TIMER = 0;
constexpr UINT RETRY_MS = 5000;

const char* T(const char* key)
{
    return KytDialogLook_Text(key);
}

// The sizes are compared first because std::equal with three iterators reads as many characters of
// b as a has. The comparison covers the whole URL, so two URLs whose paths differ in letter case
// alone count as the same one and start no new check.
bool SameIgnoringCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values other than EOF, which a plain char
               // above 0x7F can be; hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Link markup of one or two anchors; the texts are translated, the ids are not. The markup knows no escapes, so an
// angle bracket in a text (a translation or a user name) becomes its single-quotation look-alike and cannot open
// or end an anchor.
std::string Escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '<')
            out += "\u2039";
        else if (c == '>')
            out += "\u203A";
        else
            out += c;
    }
    return out;
}
// The id goes in unescaped and comes back as the id argument of SignInAction or MachineAction,
// which compare it with strcmp. An id changed here or at a caller must change there too, or the
// click ends in the "unknown action" branch.
std::string Anchor(const char* id, const char* key)
{
    return std::string("<a id=\"") + id + "\">" + Escape(T(key)) + "</a>";
}
std::string L1(const char* id, const char* key)
{
    return Anchor(id, key);
}
// Takes finished text, not a key, since the left part can be a user name; callers with a
// translated label pass it through T first. L3 and L4 take keys for their texts and translate them
// here.
std::string L2(const std::string& text, const char* id, const char* key)
{
    return Escape(text) + " | " + Anchor(id, key);
}
std::string L3(const char* textKey, const char* id1, const char* key1, const char* id2, const char* key2)
{
    return Escape(T(textKey)) + " " + Anchor(id1, key1) + " " + Anchor(id2, key2);
}
std::string L4(const char* id, const char* key, const char* textKey)
{
    return Anchor(id, key) + " " + Escape(T(textKey));
}

} // namespace

// What both elements share.
struct StatusBase {
    HWND messageWindow = nullptr;
    HWND owner = nullptr;
    KytUiVLayout* root = nullptr;
    KytUiCanvas* canvas = nullptr;
    KytUiSysLink* link = nullptr;
    KytUiCircularProgressBar* spinner = nullptr;
    // The worker reads the URL while the UI thread may replace it, and writes the user name while
    // the UI thread may show it. The other plain fields are set up before the worker starts or
    // belong to the UI thread.
    std::mutex lock; // the URL and the user name
    std::string url;
    // The last state displayed, not the last one found: it changes on the UI thread when the
    // posted message is handled, so it lags behind the worker.
    std::atomic<int> state{0};
    // Started by the first URL that differs from the empty one; until then it is not joinable,
    // which StopWorker and SetUrl test.
    std::thread worker;
    kyt_event stop = nullptr;
    kyt_event check = nullptr;
    bool useService = false;
    // Null when the element was made without useService or when no client was obtained; the
    // release in FreeBase depends on it being set.
    KytService* service = nullptr;
    // The wish of the owner, kept apart from the link because ShowText applies it again with every
    // new text.
    bool enabled = true;

    // Returns a copy, so the lock is not held during a check or while the OAuth window is open.
    std::string Url()
    {
        std::lock_guard<std::mutex> guard(lock);
        return url;
    }
    // Callable from either thread: the message is queued and the display changes later, when the
    // UI thread handles it. A link action uses it as well, so its busy state is drawn by the
    // message loop of the modal OAuth window.
    void Post(int s) const
    {
        if (messageWindow)
            PostMessageW(messageWindow, KYT_STATUS_WM_STATE, static_cast<WPARAM>(s), 0);
    }
    // The second argument is the number of anchors in the markup and has to match it: 0 for plain
    // text, 1 for L1, L2 and L4, 2 for L3.
    void ShowText(const std::string& markup, int links)
    {
        spinner->Stop(); // a hidden spinner does not turn
        spinner->SetVisible(0);
        link->SetVisible(1);
        link->SetText(markup.c_str(), links);
        link->SetEnabled(enabled ? 1 : 0);
        Relayout();
    }
    void ShowBusy()
    {
        link->SetVisible(0);
        spinner->SetVisible(1);
        spinner->Start();
        Relayout();
    }
    // Only the element's own place is laid out again: its size is fixed, so the window around it stays as it is.
    void Relayout()
    {
        const KytUiRect place = root->GetLastArrangeRect();
        if (place.GetRight() <= place.GetLeft())
            return; // not placed yet: the window's first layout does it
        const KytUiSize available(place.GetRight() - place.GetLeft(), place.GetBottom() - place.GetTop());
        root->Measure(&available);
        root->Arrange(place);
    }
};

// The state of the sign-in line. The two request flags remember which action the user started from
// a link, and SignInDisplay turns a matching outcome into changedByUser, which is not cleared
// again.
struct KytOAuthStatusElement : StatusBase {
    KytOAuthStatusChangeFn onStatusChange = nullptr;
    void* onStatusChangeContext = nullptr;
    std::string userName;
    bool loginRequested = false;
    bool logoutRequested = false;
    bool changedByUser = false;
    // This pointer and the machine element's followed pointer are set and cleared as a pair, so
    // whichever element is freed first can detach the other.
    KytMachineStatusElement* follower = nullptr; // the machine element that follows this one
};

// The state of the machine line. What it shows depends on two values, its own state and the
// sign-in state last reported to it, so a change of either one draws it again.
struct KytMachineStatusElement : StatusBase {
    int signInState = -1; // none reported yet
    bool registerRequested = false;
    bool unregisterRequested = false;
    KytOAuthStatusElement* followed = nullptr;
};

namespace {

// ---- building ----

bool Build(StatusBase* e, KytUiElement* parent, bool machine, KytUiLinkHandler onAction)
{
    e->root = new (std::nothrow) KytUiVLayout(parent);
    if (!e->root)
        return false;
    e->root->SetHeight(16);
    e->root->SetInnerVertAlign(KytUiAlignment_Center);
    auto* row = new KytUiHLayout(e->root);
    e->canvas = new KytUiCanvas(row);
    e->canvas->SetMargin(24, machine ? 10 : 0, 10, 0);
    e->spinner = new KytUiCircularProgressBar(e->canvas);
    e->spinner->SetSize(16, 16);
    e->spinner->Start();
    e->link = new KytUiSysLink(e->canvas);
    e->link->SetInnerVertAlign(KytUiAlignment_Center);
    e->link->SetAutoWidth(0);
    e->link->SetBackground(reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    // The callback receives e as a StatusBase pointer, so the actions cast the void pointer back
    // to StatusBase first and then down to their own type.
    e->link->RegisterCallback("OnAction", KytUiFn(onAction), e);
    return true;
}

// Both events start unsignalled. The check event has to stay set until RunWorker resets it,
// because RefreshStatus polls it during a check without taking the request away. If one creation
// fails, FreeBase closes the other.
bool MakeEvents(StatusBase* e)
{
    e->stop = kyt_event_create(true, false);
    e->check = kyt_event_create(true, false);
    return e->stop && e->check;
}

HWND MakeMessageWindow(const char* className, WNDPROC proc, StatusBase* e)
{
    WNDCLASSEXX wc;
    wc.lpfnWndProc = proc;
    wc.lpszClassName = className;
    RegisterClassExX(&wc); // a class already registered is kept
    // The element travels as the creation parameter, and CommonMessage stores it in the window
    // while this call is still running, before messageWindow is assigned. HWND_MESSAGE makes a
    // window that is not displayed and just receives messages.
    return CreateWindowExX(0, className, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, e);
}

// The stored value was a StatusBase pointer and is reinterpreted as E without adjustment, so
// StatusBase has to stay at offset zero of both element types. The result is null before WM_CREATE
// and after WM_DESTROY, and the window procedures test for that.
template <typename E> E* FromWindow(HWND hwnd)
{
    return reinterpret_cast<E*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

LRESULT CommonMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool* done)
{
    *done = true;
    if (msg == WM_CREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create ? create->lpCreateParams : nullptr));
        return 0;
    }
    if (msg == WM_DESTROY) {
        // Cuts the link to the element, so a later message to this window goes to the default
        // procedure instead of a record about to be deleted.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        return 0;
    }
    *done = false;
    (void)wParam;
    return 0;
}

// The join lasts until a running check returns. The sign-in check looks at the stop event between
// its steps; the machine check does not, so its service call runs to its end first.
void StopWorker(StatusBase* e)
{
    if (e->stop)
        kyt_event_set(e->stop);
    if (e->worker.joinable())
        e->worker.join();
}

// Also undoes a half-built element from NewElement, which is why each handle is tested. The worker
// is joined first because it posts to the message window and waits on the events; closing those
// earlier would pull them from under it.
void FreeBase(StatusBase* e)
{
    if (e->messageWindow) {
        KillTimer(e->messageWindow, RETRY_TIMER);
    }
    StopWorker(e);
    if (e->messageWindow && IsWindow(e->messageWindow))
        DestroyWindow(e->messageWindow);
    e->messageWindow = nullptr;
    if (e->stop)
        kyt_event_close(e->stop);
    if (e->check)
        kyt_event_close(e->check);
    e->stop = e->check = nullptr;
    if (e->service)
        KytService_Release();
    e->service = nullptr;
    delete e->root; // leaves the parent's children
    e->root = nullptr;
}

// The worker of either element: waits for the stop or the check event; each check posts "busy", takes the URL,
// then posts what `ask` finds.
template <typename Ask> void RunWorker(StatusBase* e, Ask ask)
{
    kyt_event events[2] = {e->stop, e->check};
    for (;;) {
        const uint32_t woke = kyt_wait_multi(2, events, false, KYT_INFINITE);
        if (woke != KYT_WAIT_OBJECT_0 + 1)
            return; // the stop event, or a wait that failed
        e->Post(KYT_SIGNIN_BUSY);
        const std::string url = e->Url();
        kyt_event_reset(e->check);
        e->Post(ask(url, events));
    }
}

// Stores the URL, then wakes the worker, in that order, so the woken worker reads the new text.
// Cutting comes before comparing: a 200-byte URL is stored as 127 bytes, and passing the same one
// again compares equal and starts nothing.
template <typename E> int SetUrl(E* e, const char* url, void (*work)(E*))
{
    if (!e)
        return -1;
    std::string text = url ? url : "";
    if (text.size() > URL_SIZE - 1)
        text = KytDialogLook_Cut(text, URL_SIZE - 1);
    {
        std::lock_guard<std::mutex> guard(e->lock);
        // The first URL is compared with the empty one the element starts with: an empty URL checks nothing.
        if (SameIgnoringCase(e->url, text))
            return 1;
        e->url = text;
    }
    // The thread is made once and serves later URLs too; from then on just the event is needed.
    if (!e->worker.joinable()) {
        try {
            e->worker = std::thread(work, e);
        } catch (...) {
            KYT_LOG_E(SIGNIN_TAG, "the status worker could not be started");
            return 1;
        }
    }
    kyt_event_set(e->check);
    return 1;
}

// ---- sign-in element ----

void SignInDisplay(KytOAuthStatusElement* e, int s)
{
    if (s != KYT_SIGNIN_BUSY && s != e->state)
        KYT_LOG_I(SIGNIN_TAG, "sign-in state %d", s);
    e->state = s;
    switch (s) {
    case KYT_SIGNIN_NO_CONFIGURATION:
        // After 5000 ms SignInProc sets the check event and the same URL is asked again. The text
        // is that of "not available", hence the fallthrough.
        SetTimer(e->messageWindow, RETRY_TIMER, RETRY_MS);
        [[fallthrough]];
    case KYT_SIGNIN_NOT_AVAILABLE:
        e->ShowText(Escape(T("wndOAuthStatus.lblNotAvailable")), 0);
        break;
    case KYT_SIGNIN_SIGNED_OUT:
        e->ShowText(L1("Login", "wndOAuthStatus.lnkLogin"), 1);
        break;
    case KYT_SIGNIN_SIGNED_IN: {
        std::string name;
        {
            // The name is copied out under the lock, which is released before the toolkit is
            // called.
            std::lock_guard<std::mutex> guard(e->lock);
            name = e->userName;
        }
        e->ShowText(L2(name, "Logout", "wndOAuthStatus.lnkLogout"), 1);
        break;
    }
    case KYT_SIGNIN_INVALID:
        e->ShowText(L3("wndOAuthStatus.lblStatusInvalid", "Login", "wndOAuthStatus.lnkRefresh", "Logout",
                       "wndOAuthStatus.lnkLogout"),
                    2);
        break;
    default:
        e->ShowBusy();
        break;
    }
    // A request counts once the state it aimed at is displayed. After a click on Login, the busy
    // state 4 changes nothing here, while a following state 3 clears both flags and sets
    // changedByUser.
    if ((s == KYT_SIGNIN_SIGNED_OUT && e->logoutRequested) || (s == KYT_SIGNIN_SIGNED_IN && e->loginRequested)) {
        e->logoutRequested = false;
        e->loginRequested = false;
        e->changedByUser = true;
    }
    if (e->onStatusChange)
        e->onStatusChange(e->onStatusChangeContext, s);
}

LRESULT SignInProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    bool done = false;
    const LRESULT rc = CommonMessage(hwnd, msg, wParam, lParam, &done);
    if (done)
        return rc;
    auto* e = FromWindow<KytOAuthStatusElement>(hwnd);
    if (e && msg == KYT_STATUS_WM_STATE) {
        SignInDisplay(e, static_cast<int>(wParam));
        return 0;
    }
    if (e && msg == WM_TIMER && wParam == RETRY_TIMER) {
        KillTimer(hwnd, RETRY_TIMER);
        kyt_event_set(e->check);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// Passes both events on, so a stop or a newer check request makes the running check give up
// between two steps.
void SignInWork(KytOAuthStatusElement* e)
{
    RunWorker(e, [e](const std::string& url, kyt_event* events) {
        return KytOAuthStatusElement_RefreshStatus(e, events, 2, url.c_str());
    });
}

// Runs the OAuth window for an action of a link (modal; returns when it closed).
void RunOAuthWindow(StatusBase* e, int action)
{
    KytOAuthWindow* window = KytOAuthWindow_New(e->owner, action, e->Url().c_str(), e->useService);
    if (window)
        KytOAuthWindow_RunDialog(window);
}

int SignInAction(KytUiElement*, void* user, const char* id)
{
    auto* e = static_cast<KytOAuthStatusElement*>(static_cast<StatusBase*>(user));
    if (!id)
        return 0;
    // The link is replaced by the spinner as soon as this message is handled, which takes the
    // action out of reach while its window is open. The check at the end leads back to a text, and
    // it runs for an unknown id too, or the line would stay busy.
    e->Post(KYT_SIGNIN_BUSY);
    if (std::strcmp(id, "Login") == 0) {
        e->loginRequested = true;
        RunOAuthWindow(e, KYT_OAUTH_ACTION_LOGIN);
    } else if (std::strcmp(id, "Logout") == 0) {
        e->logoutRequested = true;
        RunOAuthWindow(e, KYT_OAUTH_ACTION_LOGOUT);
    } else {
        KYT_LOG_W(SIGNIN_TAG, "unknown action of the sign-in status");
    }
    // What the action achieved is what the next check finds (also after a failed or cancelled one).
    kyt_event_set(e->check);
    return 0;
}

// ---- machine element ----

void MachineDisplay(KytMachineStatusElement* e, int s)
{
    // Stored before the early returns, because OnSignInReport draws from this value when the
    // sign-in state changes later.
    e->state = s;
    const int signIn = e->signInState;
    const bool signedIn = signIn == KYT_SIGNIN_SIGNED_IN;
    // A sign-in that gives no token any more is treated like none: the registration is told but no
    // link to change it is offered.
    const bool signedOut = signIn == KYT_SIGNIN_SIGNED_OUT || signIn == KYT_SIGNIN_INVALID;
    if (s == KYT_MACHINE_BUSY) {
        e->ShowBusy();
        return;
    }
    if (!signedIn && !signedOut) {
        e->spinner->Stop();
        e->spinner->SetVisible(0);
        e->link->SetVisible(0);
        e->Relayout();
        return;
    }
    switch (s) {
    case KYT_MACHINE_REGISTERED:
        if (signedIn)
            e->ShowText(L2(T("wndMachineStatus.lblStatusRegistered"), "Unregister", "wndMachineStatus.lnkUnregister"),
                        1);
        else
            e->ShowText(Escape(T("wndMachineStatus.lblStatusRegisteredNotLoggedIn")), 0);
        break;
    case KYT_MACHINE_NOT_REGISTERED:
        if (signedIn)
            e->ShowText(L4("Register", "wndMachineStatus.lnkRegister", "wndMachineStatus.lblStatusNotRegistered"), 1);
        else
            e->ShowText(Escape(T("wndMachineStatus.lblStatusNotRegisteredNotLoggedIn")), 0);
        break;
    case KYT_MACHINE_NOT_READY:
        e->ShowText(Escape(T(signedIn ? "wndMachineStatus.lblStatusNotReadyToRegister"
                                      : "wndMachineStatus.lblStatusNotRegisteredNotLoggedIn")),
                    0);
        break;
    case KYT_MACHINE_ERROR:
    // An unknown state lands here as well. Retry is offered without regard to the sign-in, since
    // its action just asks the service again.
    default:
        e->ShowText(L2(T("wndMachineStatus.lblStatusErrorUnknown"), "Refresh", "wndMachineStatus.lnkRetry"), 1);
        break;
    }
}

LRESULT MachineProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    bool done = false;
    const LRESULT rc = CommonMessage(hwnd, msg, wParam, lParam, &done);
    if (done)
        return rc;
    auto* e = FromWindow<KytMachineStatusElement>(hwnd);
    if (e && msg == KYT_STATUS_WM_STATE) {
        MachineDisplay(e, static_cast<int>(wParam));
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// Without a service client the answer is an error, whatever the URL. Status 0 means the service
// answered and the flag counts; a refused registration becomes "not ready", and other codes become
// an error with a Retry link.
void MachineWork(KytMachineStatusElement* e)
{
    RunWorker(e, [e](const std::string& url, kyt_event*) {
        if (!e->service)
            return KYT_MACHINE_ERROR;
        bool registered = false;
        const int status = KytService_IsMachineRegistered(e->service, url.c_str(), &registered);
        if (status == 0)
            return registered ? KYT_MACHINE_REGISTERED : KYT_MACHINE_NOT_REGISTERED;
        if (status == KYT_SERVICE_REGISTRATION_REFUSED)
            return KYT_MACHINE_NOT_READY;
        KYT_LOG_D(MACHINE_TAG, "the registration of this machine could not be asked (%d)", status);
        return KYT_MACHINE_ERROR;
    });
}

int MachineAction(KytUiElement*, void* user, const char* id)
{
    auto* e = static_cast<KytMachineStatusElement*>(static_cast<StatusBase*>(user));
    if (!id)
        return 0;
    e->Post(KYT_MACHINE_BUSY);
    if (std::strcmp(id, "Register") == 0) {
        e->registerRequested = true;
        RunOAuthWindow(e, KYT_OAUTH_ACTION_REGISTER);
    } else if (std::strcmp(id, "Unregister") == 0) {
        e->unregisterRequested = true;
        RunOAuthWindow(e, KYT_OAUTH_ACTION_UNREGISTER);
    } else if (std::strcmp(id, "Refresh") != 0) {
        // "Refresh" passes this chain without doing anything: the check requested below is its
        // whole effect.
        KYT_LOG_W(MACHINE_TAG, "unknown action of the machine status");
    }
    kyt_event_set(e->check);
    return 0;
}

// Runs inside SignInDisplay on the UI thread. It redraws from the known machine state and asks the
// service nothing.
void OnSignInReport(void* context, int state)
{
    auto* e = static_cast<KytMachineStatusElement*>(context);
    e->signInState = state;
    MachineDisplay(e, e->state);
}

// Gives back a complete element or null; a failure at any stage goes through FreeBase, which also
// returns the service reference. The worker is not started here, so an element without a URL has
// no thread.
template <typename E>
E* NewElement(HWND owner, KytUiElement* parent, bool useService, bool machine, const char* className, WNDPROC proc,
              KytUiLinkHandler onAction)
{
    auto* e = new (std::nothrow) E();
    if (!e)
        return nullptr;
    e->owner = owner;
    e->useService = useService;
    if (useService)
        e->service = KytService_Get();
    if (!MakeEvents(e) || !Build(e, parent, machine, onAction) ||
        !(e->messageWindow = MakeMessageWindow(className, proc, e))) {
        FreeBase(e);
        delete e;
        return nullptr;
    }
    return e;
}

} // namespace

KytOAuthStatusElement* KytOAuthStatusElement_New(HWND owner, KytUiElement* parent, bool useService)
{
    auto* e = NewElement<KytOAuthStatusElement>(owner, parent, useService, false, SIGNIN_CLASS, SignInProc,
                                                SignInAction);
    // State 0 equals the initial value, so nothing is logged, and no callback is registered yet
    // that could hear of it.
    if (e)
        SignInDisplay(e, KYT_SIGNIN_NOT_AVAILABLE);
    return e;
}

void KytOAuthStatusElement_Free(KytOAuthStatusElement* e)
{
    if (!e)
        return;
    // The machine element stays usable and keeps the last sign-in state it was told; it just gets
    // no further reports.
    if (e->follower) {
        e->follower->followed = nullptr;
        e->follower = nullptr;
    }
    FreeBase(e);
    delete e;
}

int KytOAuthStatusElement_SetVazUrl(KytOAuthStatusElement* e, const char* url)
{
    return SetUrl(e, url, SignInWork);
}

bool KytOAuthStatusElement_IsChangedByUser(KytOAuthStatusElement* e)
{
    return e && e->changedByUser;
}

// There is one slot: a new registration replaces the previous one, and a null function ends the
// reports. A machine element that follows this one occupies it.
bool KytOAuthStatusElement_RegisterCallback(KytOAuthStatusElement* e, const char* name, KytOAuthStatusChangeFn fn,
                                            void* context)
{
    if (!e || !name || std::strcmp(name, KYT_OAUTH_STATUS_ON_STATUS_CHANGE) != 0)
        return false;
    e->onStatusChange = fn;
    e->onStatusChangeContext = context;
    return true;
}

// Goes from the cheapest answer on: no configuration or metadata gives 1, no device code gives 2,
// no access token gives 5, otherwise 3. It accepts a null element, in which case the user name is
// dropped, and null events, in which case it is not interrupted.
int KytOAuthStatusElement_RefreshStatus(KytOAuthStatusElement* e, const kyt_event* events, size_t count,
                                        const char* url)
{
    // A wait with timeout 0 is a poll. With two events, KYT_WAIT_OBJECT_0 and the value after it
    // mean one is signalled; a result beyond these means there is no reason to stop.
    auto pending = [&] {
        return events && count > 0 &&
               kyt_wait_multi(static_cast<uint32_t>(count), events, false, 0) < KYT_WAIT_OBJECT_0 + count;
    };
    const char* shown = url ? url : "";
    KytVazOAuthData* data = KytVazOAuthData_New();
    KytVazConfiguration* configuration = data ? KytVazConfiguration_New(shown) : nullptr;
    int result = KYT_SIGNIN_NO_CONFIGURATION;
    if (!configuration) {
        KYT_LOG_D(SIGNIN_TAG, "KytOAuthStatusElement_RefreshStatus: failed to get configuration for vaz %s", shown);
    } else if (KytVazOAuthData_Init(data, configuration) != 1) {
        KYT_LOG_D(SIGNIN_TAG, "KytOAuthStatusElement_RefreshStatus: failed to get metadata for vaz %s", shown);
    } else {
        KytOAuthClient* client = KytVazOAuthData_GetOAuthClient(data);
        if (!client || !KytOAuthClient_GetDeviceCode(client)) {
            KYT_LOG_D(SIGNIN_TAG, "KytOAuthStatusElement_RefreshStatus: no saved device code for vaz %s", shown);
            result = KYT_SIGNIN_SIGNED_OUT;
        } else if (pending()) {
            result = KYT_SIGNIN_BUSY;
        } else if (!KytOAuthClient_GetAccessToken(client, true)) {
            KYT_LOG_D(SIGNIN_TAG, "KytOAuthStatusElement_RefreshStatus: invalid device code for vaz %s", shown);
            result = KYT_SIGNIN_INVALID;
        } else if (pending()) {
            result = KYT_SIGNIN_BUSY;
        } else {
            const char* name = KytOAuthClient_GetUsername(client, true);
            if (!name)
                KYT_LOG_W(SIGNIN_TAG, "KytOAuthStatusElement_RefreshStatus: failed to get username for vaz %s", shown);
            // A missing name does not undo the sign-in: the translated word for unknown stands in.
            // The name is stored before the state is posted, so the display of state 3 finds it.
            std::string kept = KytDialogLook_Cut(name ? name : T("unknown"), NAME_SIZE - 1);
            if (e) {
                std::lock_guard<std::mutex> guard(e->lock);
                e->userName = kept;
            }
            result = pending() ? KYT_SIGNIN_BUSY : KYT_SIGNIN_SIGNED_IN;
        }
    }
    KytVazConfiguration_Free(configuration);
    KytVazOAuthData_Free(data);
    return result;
}

int KytOAuthStatusElement_GetState(KytOAuthStatusElement* e)
{
    return e ? e->state.load() : -1;
}

std::string KytOAuthStatusElement_GetUserName(KytOAuthStatusElement* e)
{
    if (!e)
        return {};
    std::lock_guard<std::mutex> guard(e->lock);
    return e->userName;
}

KytMachineStatusElement* KytMachineStatusElement_New(HWND owner, KytUiElement* parent, bool useService)
{
    auto* e = NewElement<KytMachineStatusElement>(owner, parent, useService, true, MACHINE_CLASS, MachineProc,
                                                  MachineAction);
    // Starts with the spinner, which turns until the first check posts its result.
    if (e) {
        e->state = KYT_MACHINE_BUSY;
        MachineDisplay(e, KYT_MACHINE_BUSY);
    }
    return e;
}

void KytMachineStatusElement_Free(KytMachineStatusElement* e)
{
    if (!e)
        return;
    // The callback slot holds a pointer to this record, so it is emptied before the record is
    // deleted; the next sign-in report would otherwise use freed memory.
    if (e->followed) {
        KytOAuthStatusElement_RegisterCallback(e->followed, KYT_OAUTH_STATUS_ON_STATUS_CHANGE, nullptr, nullptr);
        e->followed->follower = nullptr;
        e->followed = nullptr;
    }
    FreeBase(e);
    delete e;
}

int KytMachineStatusElement_SetVazUrl(KytMachineStatusElement* e, const char* url)
{
    return SetUrl(e, url, MachineWork);
}

// Takes effect at once and on later texts, because ShowText reads the flag again.
void KytMachineStatusElement_SetEnabled(KytMachineStatusElement* e, bool enabled)
{
    if (!e)
        return;
    e->enabled = enabled;
    e->link->SetEnabled(enabled ? 1 : 0);
}

// Registering reports nothing by itself: signInState keeps its value until the sign-in element
// next displays a state. Linking the two before the sign-in element gets its URL lets the machine
// element hear the first check.
void KytMachineStatusElement_FollowSignIn(KytMachineStatusElement* machine, KytOAuthStatusElement* signIn)
{
    if (!machine || !signIn)
        return;
    KytOAuthStatusElement_RegisterCallback(signIn, KYT_OAUTH_STATUS_ON_STATUS_CHANGE, OnSignInReport, machine);
    signIn->follower = machine;
    machine->followed = signIn;
}

int KytMachineStatusElement_GetState(KytMachineStatusElement* e)
{
    return e ? e->state.load() : -1;
}

namespace {
// Hands out borrowed pointers, which are valid until the element is freed.
bool View(StatusBase* e, KytStatusElementView* view)
{
    if (!e || !view)
        return false;
    view->messageWindow = e->messageWindow;
    view->root = e->root;
    view->link = e->link;
    view->spinner = e->spinner;
    return true;
}
} // namespace

bool KytOAuthStatusElement_GetView(KytOAuthStatusElement* e, KytStatusElementView* view)
{
    return View(e, view);
}

bool KytMachineStatusElement_GetView(KytMachineStatusElement* e, KytStatusElementView* view)
{
    return View(e, view);
}
