/*
 * Asks the local user to accept or deny an access request in a small countdown window, and hands
 * the answer to a thread that blocks for it. A prompt thread enters at ShowPrompt, lists a shared
 * Pending record and posts its id to a message-only receiver window; on the UI thread ShowRequest
 * finds the record, runs the window and stores the result. The first answer, from the user, the
 * countdown or a cancel, settles the request. g_lock guards the list and the receiver, each record
 * has its own lock, and where both are held g_lock comes first.
 */
#include "app/access_control_window.h"

#include "app/dialog_look.h"
#include "channel/companions.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/window.h"
#include "session/access_control.h"
#include "shared/resource.h"
#include "ui/button.h"
#include "ui/image.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/utilities.h"
#include "ui/window.h"
#include "utils/log.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytAccessControlWindow";
constexpr UINT_PTR COUNTDOWN_TIMER = 1;
constexpr uint32_t DEFAULT_TICK_MS = 1000;
constexpr size_t TITLE_TEXT_SIZE = 512; // the translated title, its zero included
constexpr size_t TITLE_SIZE = 512;      // with the countdown

// Atomic, so the period may be set from a thread other than the one running the window. OnTimer
// reads it again at each tick, so a change takes effect from the next tick on.
std::atomic<uint32_t> g_tickMs{DEFAULT_TICK_MS};
KytAccessControlHook g_hook = nullptr;
void* g_hookUser = nullptr;

} // namespace

// One record serves one Run: once window is set, Run returns -1, even when that window could not
// be created. The other elements are made with a parent and are not deleted by this code; Free
// deletes only the window.
struct KytAccessControlWindow {
    HWND hwnd = nullptr;
    HWND owner = nullptr;
    uint32_t item = 0;
    char* text = nullptr; // the request text (malloc)
    uint32_t secondsLeft = 0;
    KytResource* theme = nullptr; // a reference for the two brushes
    HBRUSH contentBrush = nullptr;
    HBRUSH buttonRowBrush = nullptr;
    KytUiWindow* window = nullptr;
    KytUiVLayout* root = nullptr;
    KytUiHLayout* content = nullptr;
    KytUiImage* logo = nullptr;
    KytUiLabel* label = nullptr;
    KytUiHLayout* buttons = nullptr;
    KytUiButton* accept = nullptr;
    KytUiButton* deny = nullptr;
    // Set by the prompts' glue while its window is built: called with the handle once the window exists; false
    // stops the window before its loop (the prompt was closed meanwhile).
    bool (*onBuilt)(void* context, HWND hwnd) = nullptr;
    void* onBuiltContext = nullptr;
};

std::string KytAccessControlWindow_Title(uint32_t seconds)
{
    const char* product = KytDialogLook_Text("drex.productName");
    // Both cuts leave one byte for the terminating zero, so the finished title has at most 511
    // bytes.
    const std::string title = KytDialogLook_Cut(
        KytDialogLook_WithText(KytDialogLook_Text("wndAccessCtrl.title"), product), TITLE_TEXT_SIZE - 1);
    return KytDialogLook_Cut(title + " (" + std::to_string(seconds) + ")", TITLE_SIZE - 1);
}

void KytAccessControlWindow_SetTickPeriod(uint32_t milliseconds)
{
    g_tickMs = milliseconds ? milliseconds : DEFAULT_TICK_MS;
}

void KytAccessControlWindow_SetTestHook(KytAccessControlHook hook, void* user)
{
    g_hook = hook;
    g_hookUser = user;
}

KytAccessControlWindow* KytAccessControlWindow_New(HWND owner, uint32_t item, uint32_t seconds)
{
    auto* w = new (std::nothrow) KytAccessControlWindow();
    if (!w)
        return nullptr;
    w->owner = owner;
    w->item = item;
    // The countdown never starts below the minimum: 5 seconds become 10, while 45 stay 45.
    w->secondsLeft = std::max(seconds, KYT_ACCESS_WINDOW_MIN_SECONDS);
    w->text = KytAccessControl_GetRequestText(static_cast<uint16_t>(item));
    return w;
}

namespace {

void ShowSecondsLeft(KytAccessControlWindow* w)
{
    if (w->window)
        w->window->SetTitle(KytAccessControlWindow_Title(w->secondsLeft).c_str());
}

int OnTimer(KytUiElement*, void* user, intptr_t arg)
{
    auto* w = static_cast<KytAccessControlWindow*>(user);
    const auto* msg = reinterpret_cast<const KytUiMessage*>(arg);
    // Ticks of other timers are left alone. The test for 0 also keeps a late tick from wrapping
    // the unsigned counter after the window has been told to end.
    if (!w || !msg || msg->wParam != COUNTDOWN_TIMER || w->secondsLeft == 0)
        return 0;
    --w->secondsLeft;
    ShowSecondsLeft(w);
    // With 10 seconds the title starts at (10) and the tenth tick gets here, so the user has the
    // full ten periods to answer.
    if (w->secondsLeft == 0) {
        KillTimer(w->hwnd, COUNTDOWN_TIMER);
        w->window->EndDialog(KYT_ACCESS_ANSWER_TIMED_OUT);
        return 1;
    }
    // Setting a timer with the same window and id replaces the running one, which is how a changed
    // period is picked up.
    SetTimer(w->hwnd, COUNTDOWN_TIMER, g_tickMs.load());
    return 1;
}

int OnAccept(KytUiElement*, void* user, intptr_t)
{
    // The value given to EndDialog is what RunDialog returns, so the answer constants pass
    // unchanged through Run to the waiting prompt thread.
    static_cast<KytAccessControlWindow*>(user)->window->EndDialog(KYT_ACCESS_ANSWER_ACCEPTED);
    return 0;
}

int OnDeny(KytUiElement*, void* user, intptr_t)
{
    static_cast<KytAccessControlWindow*>(user)->window->EndDialog(KYT_ACCESS_ANSWER_DENIED);
    return 0;
}

// A close that reaches the window (the window manager's close, WM_CLOSE) denies. Without this handler the
// toolkit's dialog loop would end with 0, which is the answer for Accept.
int OnClose(KytUiElement*, void* user, intptr_t)
{
    static_cast<KytAccessControlWindow*>(user)->window->EndDialog(KYT_ACCESS_ANSWER_DENIED);
    return 0;
}

int OnUserMsg(KytUiElement*, void* user, intptr_t arg)
{
    // A cancel arrives as a posted message because Cancel may run on any thread, while the window
    // may be ended only on the UI thread.
    auto* w = static_cast<KytAccessControlWindow*>(user);
    const auto* msg = reinterpret_cast<const KytUiMessage*>(arg);
    if (!msg || msg->message != KYT_ACCESS_WINDOW_WM_CANCEL)
        return 0;
    w->window->EndDialog(KYT_ACCESS_ANSWER_DENIED);
    return 1;
}

// The window offers no close command, but a window manager may close it all the same (X11 has no way to forbid
// it): such a close is taken as WM_CLOSE, which denies.
LRESULT CloseSubclass(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR, UINT_PTR)
{
    // The system uses the low four bits of a WM_SYSCOMMAND wParam itself, so they are masked off
    // before the comparison. Returning here keeps the default handling from also acting on the
    // close.
    if (msg == WM_SYSCOMMAND && (wParam & 0xFFF0) == SC_CLOSE) {
        SendMessageW(hwnd, WM_CLOSE, 0, 0);
        return 0;
    }
    // A subclass must be taken off before its window is gone, and WM_NCDESTROY is the last message
    // a window gets. The message is still passed on afterwards.
    if (msg == WM_NCDESTROY)
        RemoveWindowSubclass(hwnd, &CloseSubclass, 1);
    return DefSubclassProc(hwnd, msg, wParam, lParam);
}

KytUiButton* AddButton(KytAccessControlWindow* w, int id, const char* key, KytUiHandler onClick)
{
    // The ids passed in are 1 and 2, the values of IDOK and IDCANCEL, which dialog keyboard
    // handling uses for Enter and Escape.
    auto* button = new KytUiButton(w->buttons, id);
    button->SetText(KytDialogLook_Text(key));
    button->SetSize(84, 24);
    button->SetMarginAll(4);
    button->RegisterCallback("OnClick", onClick, w);
    return button;
}

void Build(KytAccessControlWindow* w)
{
    // The two rows fill the client area that Run sets: 88 for the content (the 64 logo and a
    // margin of 12 above and below) and 44 for the buttons make 132.
    w->root = new KytUiVLayout(w->window);
    w->content = new KytUiHLayout(w->root);
    w->content->SetHeight(88);
    w->content->SetBackground(w->contentBrush);
    w->logo = new KytUiImage(w->content);
    if (w->theme)
        w->logo->SetImage(KytResource_GetLogo(w->theme), KytResource_GetLogo2x(w->theme));
    w->logo->SetSize(64, 64);
    w->logo->SetMarginAll(12);
    w->logo->SetInnerHorzAlign(KytUiAlignment_Center);
    w->logo->SetInnerVertAlign(KytUiAlignment_Center);
    // A request text longer than its row wraps within the row (360 less the logo's 88 and the right margin).
    w->label = new KytUiLabel(w->content, 1);
    w->label->SetText(w->text ? w->text : "");
    w->label->SetMargin(0, 8, 12, 8);
    // 360 less the logo's 88 (12 + 64 + 12) and the right margin of 12 leaves 260.
    w->label->SetMaxWidth(260);
    w->label->SetAutoWidth(0);
    w->label->SetInnerHorzAlign(KytUiAlignment_Left);
    w->label->SetInnerVertAlign(KytUiAlignment_Center);
    w->label->SetBackground(w->contentBrush);
    w->buttons = new KytUiHLayout(w->root);
    w->buttons->SetHeight(44);
    w->buttons->SetPaddingAll(4);
    w->buttons->SetBackground(w->buttonRowBrush);
    w->buttons->SetInnerHorzAlign(KytUiAlignment_Right);
    w->buttons->SetInnerVertAlign(KytUiAlignment_Center);
    w->accept = AddButton(w, 1, "wndAccessCtrl.btnAccept", OnAccept);
    w->deny = AddButton(w, 2, "wndAccessCtrl.btnDeny", OnDeny);
    w->window->SetDefaultButton(w->accept);
    w->window->Refresh();
    w->window->CenterOnOwner(); // without an owner: on the monitor of the cursor
}

} // namespace

int KytAccessControlWindow_Run(KytAccessControlWindow* w)
{
    if (!w || w->window)
        return -1;
    // This reference is kept until Free, because the brushes and the logo taken from the theme are
    // in use as long as the window exists. Without a theme the brushes stay null and the logo is
    // not set.
    w->theme = KytResource_Get();
    if (w->theme) {
        w->contentBrush = KytResource_GetPanelBrush(w->theme);
        w->buttonRowBrush = KytResource_GetButtonBarBrush(w->theme);
    }
    w->window = new (std::nothrow) KytUiWindow();
    if (!w->window)
        return -1;
    KytUiWindow* window = w->window;
    window->SetWindowClassName("KytAccessControlWindow");
    window->SetTitle(KytAccessControlWindow_Title(w->secondsLeft).c_str());
    window->SetOwnerWindow(w->owner);
    window->SetClientSize(360, 132);
    window->SetModal(0); // no owner is disabled
    window->SetClosable(0);
    window->SetStyle(0xC80000);
    window->RegisterCallback("OnTimer", OnTimer, w);
    window->RegisterCallback("OnClose", OnClose, w);
    window->RegisterCallback("OnUserMsg", OnUserMsg, w);
    // The failed window stays in the record and Free deletes it, so the caller frees the record
    // after -1 as well.
    if (window->Create() != 1 || !window->GetHandle()) {
        KYT_LOG_W(TAG, "KytAccessControlWindow_Run: the window could not be built");
        return -1;
    }
    w->hwnd = window->GetHandle();
    SetWindowSubclass(w->hwnd, &CloseSubclass, 1, 0);
    Build(w);
    // Stays the result when onBuilt stops the window before its loop: a request cancelled during
    // the build counts as denied.
    int rc = KYT_ACCESS_ANSWER_DENIED;
    if (!w->onBuilt || w->onBuilt(w->onBuiltContext, w->hwnd)) {
        // The countdown starts only now, so the time spent on building the window is not taken
        // from the user.
        SetTimer(w->hwnd, COUNTDOWN_TIMER, g_tickMs.load());
        if (g_hook) {
            KytAccessControlView view;
            view.window = w->hwnd;
            view.logo = w->logo;
            view.label = w->label;
            view.accept = w->accept;
            view.deny = w->deny;
            g_hook(g_hookUser, &view);
        }
        rc = window->RunDialog();
    }
    // The window may already be destroyed when the loop returns, so the handle is tested before
    // the timer is stopped.
    if (kyt::win::IsWindow(w->hwnd))
        KillTimer(w->hwnd, COUNTDOWN_TIMER);
    w->hwnd = nullptr;
    return rc;
}

void KytAccessControlWindow_Free(KytAccessControlWindow* w)
{
    if (!w)
        return;
    // The window goes before the record, since its callbacks were registered with the record as
    // their argument.
    delete w->window;
    std::free(w->text);
    if (w->theme)
        KytResource_Release();
    delete w;
}

HWND KytAccessControlWindow_GetHandle(const KytAccessControlWindow* w)
{
    return w ? w->hwnd : nullptr;
}

// ---- The channel layer's prompts ----

namespace {

// One request of a prompt thread. The thread waits for `answered`; the UI thread shows the window; a close from
// any thread answers it at once and asks the window, when there is one, to go.
struct Pending {
    // Travels in the message instead of a pointer, so a message that comes after the record has
    // left the list finds nothing rather than freed memory.
    uint64_t id = 0;
    // Only compared, to find the requests of a prompt in ClosePrompt; it is not followed through
    // this field.
    KytAccessPrompt* prompt = nullptr;
    uint16_t item = 0;
    uint16_t seconds = 0;
    std::mutex lock;
    std::condition_variable cv;
    bool answered = false;
    int answer = -1;
    // Kept apart from answered, because OnWindowBuilt must learn of a cancel that came while the
    // window was being built.
    bool cancelled = false;
    HWND hwnd = nullptr; // the window while it is up
};

// The same number as KYT_ACCESS_WINDOW_WM_CANCEL. They do not clash, because this one goes to the
// receiver and the other to the window that asks the user.
constexpr UINT WM_PROMPT_SHOW = WM_USER + 1; // lParam: the request's id
constexpr const char* RECEIVER_CLASS = "KytAccessPromptReceiver";

std::mutex g_lock; // the members below
std::vector<std::shared_ptr<Pending>> g_pending;
uint64_t g_nextId = 0;
bool g_closed = true; // not installed, or the application closes
HWND g_receiver = nullptr;

void Answer(const std::shared_ptr<Pending>& p, int answer)
{
    // The first answer stays. If the user clicks Accept after the prompt was cancelled but before
    // the window took the message, the request remains denied.
    std::lock_guard guard(p->lock);
    if (p->answered)
        return;
    p->answered = true;
    p->answer = answer;
    p->cv.notify_all();
}

// Any thread: the request ends denied; its window, when up, ends as soon as its loop takes the message.
void Cancel(const std::shared_ptr<Pending>& p)
{
    HWND hwnd = nullptr;
    {
        // The flag is set and the handle read under one lock, the counterpart of OnWindowBuilt.
        // Either the handle is already there and gets the message below, or OnWindowBuilt sees the
        // flag and stops the window; no order of the two threads leaves a cancelled window up.
        std::lock_guard guard(p->lock);
        p->cancelled = true;
        if (!p->answered) {
            p->answered = true;
            p->answer = KYT_ACCESS_ANSWER_DENIED;
            p->cv.notify_all();
        }
        hwnd = p->hwnd;
    }
    if (hwnd)
        PostMessageW(hwnd, KYT_ACCESS_WINDOW_WM_CANCEL, 0, 0);
}

std::shared_ptr<Pending> Find(uint64_t id)
{
    std::lock_guard guard(g_lock);
    for (const auto& p : g_pending)
        if (p->id == id)
            return p;
    return nullptr;
}

void Remove(const std::shared_ptr<Pending>& p)
{
    std::lock_guard guard(g_lock);
    g_pending.erase(std::remove(g_pending.begin(), g_pending.end(), p), g_pending.end());
}

bool OnWindowBuilt(void* context, HWND hwnd)
{
    auto* p = static_cast<Pending*>(context);
    std::lock_guard guard(p->lock);
    if (p->cancelled)
        return false;
    p->hwnd = hwnd;
    return true;
}

// UI thread, from a message loop: the window of one request.
void ShowRequest(uint64_t id)
{
    // This reference keeps the record alive while the window runs. After a cancel the prompt
    // thread returns and drops its own reference before the window is gone.
    const std::shared_ptr<Pending> p = Find(id);
    if (!p)
        return;
    {
        std::lock_guard guard(p->lock);
        // The request was settled while its message was still in the queue, so no window is shown
        // for it.
        if (p->cancelled || p->answered)
            return;
    }
    KytAccessControlWindow* window = KytAccessControlWindow_New(nullptr, p->item, p->seconds);
    if (!window) {
        Answer(p, -1);
        return;
    }
    window->onBuilt = OnWindowBuilt;
    window->onBuiltContext = p.get();
    // Returns only when the window has ended, so the receiver's message is not finished until
    // then.
    const int rc = KytAccessControlWindow_Run(window);
    {
        // The handle is cleared before Free destroys the window, so that Cancel and IsShowing no
        // longer find it.
        std::lock_guard guard(p->lock);
        p->hwnd = nullptr;
    }
    KytAccessControlWindow_Free(window);
    Answer(p, rc);
}

LRESULT ReceiverProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_PROMPT_SHOW) {
        ShowRequest(static_cast<uint64_t>(lParam));
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// The prompt thread: the request goes to the UI thread, and the thread waits for its answer alone.
int32_t ShowPrompt(void*, KytAccessPrompt* prompt, uint16_t item, uint16_t seconds)
{
    auto p = std::make_shared<Pending>();
    p->prompt = prompt;
    p->item = item;
    p->seconds = seconds;
    HWND receiver = nullptr;
    {
        // The test and the entry into the list share one hold of g_lock. CancelEverything sets
        // g_closed and copies the list under the same lock, so a request is either refused here or
        // included in that copy.
        std::lock_guard guard(g_lock);
        if (g_closed || !g_receiver)
            return -1;
        p->id = ++g_nextId;
        g_pending.push_back(p);
        receiver = g_receiver;
    }
    // Asked only after the request is in the list: a ClosePrompt that ran before the entry was
    // added had nothing to cancel.
    if (KytAccessPrompt_IsClosing(prompt))
        Cancel(p); // its session ended before the window was asked for
    else if (!PostMessageW(receiver, WM_PROMPT_SHOW, 0, static_cast<LPARAM>(p->id)))
        Answer(p, -1);
    int answer = -1;
    {
        std::unique_lock hold(p->lock);
        // The condition is tested before sleeping, so an answer already given, as by the Cancel
        // above, is not missed.
        p->cv.wait(hold, [&] { return p->answered; });
        answer = p->answer;
    }
    Remove(p);
    // A result of -1, when no window could be shown, is logged as denied too.
    KYT_LOG_I(TAG, "the access request for %s was %s", KytAccessControl_GetConstName(item),
              answer == KYT_ACCESS_ANSWER_ACCEPTED   ? "accepted"
              : answer == KYT_ACCESS_ANSWER_TIMED_OUT ? "not answered in time"
                                                      : "denied");
    return answer;
}

// Any thread: the prompt's record is being freed.
void ClosePrompt(void*, KytAccessPrompt* prompt)
{
    std::vector<std::shared_ptr<Pending>> matching;
    {
        // The matches are collected first and cancelled after g_lock is released, so the list is
        // not held while records are locked and messages posted.
        std::lock_guard guard(g_lock);
        for (const auto& p : g_pending)
            if (p->prompt == prompt)
                matching.push_back(p);
    }
    for (const auto& p : matching)
        Cancel(p);
}

void CancelEverything()
{
    std::vector<std::shared_ptr<Pending>> all;
    {
        std::lock_guard guard(g_lock);
        g_closed = true;
        all = g_pending;
    }
    for (const auto& p : all)
        Cancel(p);
}

} // namespace

bool KytAccessControlWindow_Install()
{
    {
        std::lock_guard guard(g_lock);
        if (g_receiver)
            return true;
    }
    WNDCLASSEXX wc;
    wc.lpfnWndProc = ReceiverProc;
    wc.lpszClassName = RECEIVER_CLASS;
    RegisterClassExX(&wc); // already registered by an earlier Install: kept
    HWND receiver = CreateWindowExX(0, RECEIVER_CLASS, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    if (!receiver) {
        KYT_LOG_E(TAG, "KytAccessControlWindow_Install: no window for the access prompts; requests are refused");
        return false;
    }
    {
        // The receiver is in place before the operations are installed, so the first prompt to
        // come through them already finds it.
        std::lock_guard guard(g_lock);
        g_receiver = receiver;
        g_closed = false;
    }
    const KytAppWindows windows{nullptr, ShowPrompt, ClosePrompt};
    KytAppWindows_Set(&windows);
    return true;
}

void KytAccessControlWindow_Uninstall()
{
    // The operations go first, so that no new prompts come in through them. Then the waiting
    // threads get their answers, and the receiver is destroyed last; show messages still queued
    // for it belong to requests already denied.
    KytAppWindows_Set(nullptr);
    CancelEverything();
    HWND receiver = nullptr;
    {
        std::lock_guard guard(g_lock);
        receiver = g_receiver;
        g_receiver = nullptr;
    }
    if (receiver)
        DestroyWindow(receiver);
}

bool KytAccessControlWindow_IsShowing()
{
    // Holds g_lock and a record's lock together. Code that needs both must take them in this
    // order, or two threads could wait for each other. A request still queued or being built has
    // no handle and does not count.
    std::lock_guard guard(g_lock);
    for (const auto& p : g_pending) {
        std::lock_guard hold(p->lock);
        if (p->hwnd)
            return true;
    }
    return false;
}

void KytAccessControlWindow_CloseAll()
{
    // Unlike Uninstall this leaves the receiver and the installed operations in place; prompts
    // that still come in are refused by g_closed.
    CancelEverything();
}
