/*
 * Builds a small dialog around one heap record, which its element callbacks receive as their user
 * pointer. In share mode creation posts a start message, CreateInvitation launches Work on a
 * thread, Work leaves its result in a locked slot and posts a message, and TakeResult moves that
 * result into the record and the link box. In open mode OnAction hands the box's text on as
 * command-line arguments through KytSingleton. The worker touches the record only through the
 * result slot and the atomic handle. Teardown goes through OnDestroy, which joins the worker
 * before it queues FreeRecord.
 */
#include "app/invitation_window.h"

#include "app/dialog_look.h"
#include "client/invitation.h"
#include "core/urlprotocol.h"
#include "core/vaz/vaz.h"
#include "platform/linux/singleton.h"
#include "platform/ui/monitor.h"
#include "platform/ui/shell.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/window.h"
#include "shared/resource.h"
#include "ui/button.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/textbox.h"
#include "ui/utilities.h"
#include "ui/window.h"
#include "utils/log.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytInvitationWindow";
constexpr size_t TITLE_SIZE = 256;
constexpr size_t LINK_BYTES = 260; // what Copy Link and Open Link take of the box
constexpr size_t VAZ_TEXT_SIZE = 1024;
constexpr int WIDTH = 400;
constexpr int HEIGHT = 110;
// What the row has left beside the button: 400 - 20 - 10 - 98 - 20 = 252. The terms are the
// margins and the button width set in OnCreate, so change them together.
constexpr int LINK_WIDTH = WIDTH - 20 - 10 - 98 - 20;

KytInvitationWindowHook g_hook = nullptr;
void* g_hookUser = nullptr;

// The signatures here must stay the same as those used to fetch and invoke the callbacks in Work
// and TakeResult. The null row ends the table.
const KytCallback CALLBACKS[] = {
    KytCallback_Declare<int(void*, KytInvitation*)>("OnNewInvitation"),
    KytCallback_Declare<int(void*, char*, size_t, char*, size_t)>("GetVazInfo"),
    {nullptr, nullptr, nullptr},
};

} // namespace

struct KytInvitationWindow {
    int mode = KYT_INVITATION_WINDOW_SHARE;
    // UI thread only. Set by CreateInvitation and cleared by TakeResult, by a failed thread start
    // or by OnDestroy.
    bool busy = false;
    KytInvitation* invitation = nullptr; // the current one, owned
    std::thread worker;
    std::atomic<HWND> hwnd{nullptr}; // read by KytInvitationWindow_PostClose on other threads
    HWND owner = nullptr;
    KytUiWindow* window = nullptr; // owns the element tree
    KytUiVLayout* root = nullptr;
    KytUiHLayout* row = nullptr;
    KytUiButton* action = nullptr;
    KytUiLabel* header = nullptr;
    KytUiTextBox* link = nullptr;
    KytResource* theme = nullptr; // a reference, for the retry button's pictures
    KytCallback* callbacks = nullptr;
    bool failed = false; // creation failed: OnDestroy leaves the record to KytInvitationWindow_New

    // The worker's result until the UI thread takes it (the message only says that it is there).
    std::mutex resultLock;
    // Tells a waiting result from an empty slot; made alone cannot, since it is also null when no
    // invitation could be allocated.
    bool resultReady = false;
    int result = -1;
    KytInvitation* made = nullptr;
};

namespace {

KytInvitationWindow* Of(void* user)
{
    return static_cast<KytInvitationWindow*>(user);
}

// Also takes a half-built record from KytInvitationWindow_New. The worker must have been joined
// before, because destroying a joinable std::thread ends the process. The window goes first, while
// the record its element callbacks point to still exists.
void FreeRecord(KytInvitationWindow* w)
{
    delete w->window;
    KytInvitation_Free(w->invitation);
    KytInvitation_Free(w->made);
    std::free(w->callbacks);
    if (w->theme)
        KytResource_Release();
    delete w;
}

// Waits for the worker and drops a result nobody took.
void JoinWorker(KytInvitationWindow* w)
{
    // Joined before the lock is taken: the worker needs the same lock to store its result, so
    // waiting for it with the lock held would deadlock.
    if (w->worker.joinable())
        w->worker.join();
    std::lock_guard guard(w->resultLock);
    KytInvitation_Free(w->made);
    w->made = nullptr;
    w->resultReady = false;
}

// The worker: a new invitation with this machine's target id and broker URL, posted to the link service.
void Work(KytInvitationWindow* w, KytCallback getVazInfo)
{
    // The callback arrives as a copy, so this thread never reads the callback table. The result
    // stays -1 when there is no invitation object, when the callback answers below 0 or when no
    // default client exists. A registered callback that fails does not fall back to the default
    // client.
    KytInvitation* invitation = KytInvitation_New();
    int result = -1;
    if (invitation) {
        if (auto* fn = KytCallback_Get<int(void*, char*, size_t, char*, size_t)>(getVazInfo)) {
            std::string id(VAZ_TEXT_SIZE, '\0');
            std::string url(VAZ_TEXT_SIZE, '\0');
            if (fn(getVazInfo.context, id.data(), id.size(), url.data(), url.size()) >= 0) {
                // At most 1023 of the 1024 bytes are scanned, so the text stays bounded even if
                // the callback left no terminator. The resize drops the zero padding behind it.
                id.resize(strnlen(id.data(), id.size() - 1));
                url.resize(strnlen(url.data(), url.size() - 1));
                KytInvitation_SetTargetId(invitation, id.c_str());
                KytInvitation_SetVazUrl(invitation, url.c_str());
                result = KytInvitation_Create(invitation);
            }
        } else if (KytVaz* vaz = KytVaz_Get(nullptr)) {
            const char* id = KytVaz_GetId(vaz);
            const char* url = KytVaz_GetUrl(vaz);
            KytInvitation_SetTargetId(invitation, id ? id : "");
            KytInvitation_SetVazUrl(invitation, url ? url : "");
            result = KytInvitation_Create(invitation);
            KytVaz_Release(vaz);
        }
    }
    if (result != KYT_INVITATION_CREATED)
        KYT_LOG_W(TAG, "the invitation could not be made (%d)", result);
    {
        // The slot is filled before the message is posted, so the UI thread finds the result when
        // the message arrives. An invitation that failed is stored too, and TakeResult or
        // JoinWorker frees it.
        std::lock_guard guard(w->resultLock);
        KytInvitation_Free(w->made);
        w->made = invitation;
        w->result = result;
        w->resultReady = true;
    }
    // The window joins this thread before it goes, so the handle is still its own; a failed post leaves the
    // result to the window's end.
    PostMessageW(w->hwnd, KYT_INVITATION_WM_CREATED, static_cast<WPARAM>(result), 0);
}

void SetBusyCursor(bool busy)
{
    SetCursor(LoadCursorW(nullptr, busy ? IDC_WAIT : IDC_ARROW));
}

// Starts making an invitation; -1 while one is being made.
int CreateInvitation(KytInvitationWindow* w)
{
    if (w->busy)
        return -1;
    // Assigning to a std::thread that is still joinable ends the process, so the old one is joined
    // even though its work is done. The wait is short: at most the worker is just returning from
    // its post.
    if (w->worker.joinable())
        w->worker.join(); // the previous one ended: its result was taken
    // Set before the controls change, so that a text change during the work cannot enable the
    // action again.
    w->busy = true;
    SetBusyCursor(true);
    w->action->SetEnabled(0);
    w->link->SetButtonVisible(0);
    // Looked up and copied on the UI thread; a "GetVazInfo" registered after this point applies to
    // the next invitation.
    const KytCallback getVazInfo = *KytCallback_Find(w->callbacks, "GetVazInfo", false);
    // The std::thread constructor throws when no thread can be started. The handler then undoes
    // the busy state, and an earlier link can still be copied.
    try {
        w->worker = std::thread(Work, w, getVazInfo);
    } catch (const std::exception&) {
        KYT_LOG_E(TAG, "the invitation's worker could not be started");
        w->busy = false;
        SetBusyCursor(false);
        w->action->SetEnabled(w->link->IsEmpty() ? 0 : 1);
        w->link->SetButtonVisible(1);
        return -1;
    }
    return 1;
}

// Empties the slot under the lock and does the rest without it, so "OnNewInvitation" never runs
// with the lock held.
void TakeResult(KytInvitationWindow* w)
{
    KytInvitation* made = nullptr;
    int result = -1;
    {
        std::lock_guard guard(w->resultLock);
        // A message that finds the slot already emptied changes nothing, not even the busy state.
        if (!w->resultReady)
            return;
        made = w->made;
        w->made = nullptr;
        result = w->result;
        w->resultReady = false;
    }
    w->busy = false;
    w->link->SetButtonVisible(1);
    SetBusyCursor(false);
    if (result == KYT_INVITATION_CREATED && made) {
        // The previous invitation is freed before the callback runs, so pointers to it from an
        // earlier callback or KytInvitationWindow_GetInvitation are dead by then. After a failure
        // this block is skipped, and the old invitation and its link stay.
        KytInvitation_Free(w->invitation);
        w->invitation = made;
        made = nullptr;
        KytCallback_Invoke(*KytCallback_Find(w->callbacks, "OnNewInvitation", false), 0, w->invitation);
        w->link->SetText(KytInvitation_GetDrexLink(w->invitation));
    }
    // Null by now if the record took the invitation over; otherwise this frees the one that
    // failed.
    KytInvitation_Free(made);
    w->action->SetEnabled(w->link->IsEmpty() ? 0 : 1);
}

// Gives an empty string both for an empty box and when the text cannot be copied, so OnAction
// needs only one test.
std::string LinkText(KytInvitationWindow* w)
{
    char* text = nullptr;
    if (w->link->DupText(&text) < 0 || !text)
        return {};
    std::string link = KytDialogLook_Cut(text, LINK_BYTES);
    std::free(text);
    return link;
}

int OnTextChanged(KytUiElement*, void* user, intptr_t)
{
    KytInvitationWindow* w = Of(user);
    // While busy the action stays disabled whatever the box holds; TakeResult sets it again at the
    // end.
    if (!w->busy)
        w->action->SetEnabled(w->link->IsEmpty() ? 0 : 1);
    return 0;
}

int OnRetry(KytUiElement*, void* user, intptr_t)
{
    KytInvitationWindow* w = Of(user);
    if (w->mode == KYT_INVITATION_WINDOW_SHARE)
        CreateInvitation(w);
    return 0;
}

// Ends the dialog with 1 in both modes. Share mode keeps the hidden window for the next run, while
// open mode lets it be destroyed, so the record must not be used after that EndDialog.
int OnAction(KytUiElement*, void* user, intptr_t)
{
    KytInvitationWindow* w = Of(user);
    if (w->busy)
        return 0;
    const std::string link = LinkText(w);
    if (link.empty())
        return 0;
    if (w->mode == KYT_INVITATION_WINDOW_SHARE) {
        if (!SetClipboardTextX(link.c_str()))
            KYT_LOG_W(TAG, "the link could not be put on the clipboard");
        ShowWindow(w->hwnd, SW_HIDE);
        w->window->EndDialog(1, KYT_UI_DIALOG_KEEP);
        return 0;
    }
    // Without the guard the dialog stays open, so the typed link is not lost.
    KytSingleton* guard = KytSingleton_Get();
    if (!guard) {
        KYT_LOG_W(TAG, "no instance guard: the invitation cannot be handed over");
        return 0;
    }
    // Laid out like a program's argument vector, with the program name first, which makes the
    // count 3.
    const char* args[] = {"DrexKyt.exe", "--invitation", link.c_str()};
    if (KytSingleton_Init(guard, 3, args) > 0 && KytSingleton_Connect(guard) != 1)
        KYT_LOG_W(TAG, "the running instance did not take the invitation");
    KytSingleton_Release();
    w->window->EndDialog(1);
    return 0;
}

// Ends the dialog with 2, using the same keep-or-destroy split as OnAction.
int OnClose(KytUiElement*, void* user, intptr_t)
{
    KytInvitationWindow* w = Of(user);
    if (w->busy)
        return 0; // consumed: the link is being made
    if (w->mode == KYT_INVITATION_WINDOW_OPEN) {
        w->window->EndDialog(2);
    } else {
        ShowWindow(w->hwnd, SW_HIDE);
        w->window->EndDialog(2, KYT_UI_DIALOG_KEEP);
    }
    return 0; // consumed: the dialog's end decides what becomes of the window
}

// The system asks for the cursor again whenever the mouse moves over the window, so setting it
// once in CreateInvitation would not last. Returning 1 keeps the wait cursor; 0 leaves the choice
// to the default handling.
int OnSetCursor(KytUiElement*, void* user, intptr_t)
{
    KytInvitationWindow* w = Of(user);
    if (!w->busy)
        return 0;
    SetBusyCursor(true);
    return 1;
}

// Answers 1 for the window's three private messages and 0 for others. The close message, unlike
// OnClose, is not refused while busy; OnDestroy then waits for the worker.
int OnUserMsg(KytUiElement*, void* user, intptr_t arg)
{
    KytInvitationWindow* w = Of(user);
    const auto* msg = reinterpret_cast<const KytUiMessage*>(arg);
    if (!msg)
        return 0;
    if (msg->message == KYT_INVITATION_WM_START) {
        CreateInvitation(w);
        return 1;
    }
    if (msg->message == KYT_INVITATION_WM_CREATED) {
        TakeResult(w);
        return 1;
    }
    if (msg->message == KYT_INVITATION_WM_CLOSE) {
        // The invitation admitted its session: the window goes, now or when its dialog ends.
        if (w->window->IsInDialog())
            w->window->EndDialog(2);
        else if (w->hwnd)
            DestroyWindow(w->hwnd);
        return 1;
    }
    return 0;
}

int OnDestroy(KytUiElement*, void* user, intptr_t)
{
    KytInvitationWindow* w = Of(user);
    // Creation failed and KytInvitationWindow_New is freeing the record itself; going on would
    // queue a second free.
    if (w->failed)
        return 0;
    // From here on KytInvitationWindow_PostClose answers -1 and KytInvitationWindow_Destroy does
    // nothing.
    w->hwnd = nullptr;
    // Blocks the UI thread until a running worker has ended. It must come before the record is
    // queued for freeing, since the worker still uses the record's lock and slot.
    JoinWorker(w);
    if (w->busy) {
        w->busy = false;
        SetBusyCursor(false);
    }
    // The window element is still running its procedure: it and the record go once control is back in the loop.
    if (!PostToUiThread([w] { FreeRecord(w); }))
        KYT_LOG_D(TAG, "the UI thread has shut down; the window's record stays");
    return 0;
}

// Runs inside KytUiWindow::Create, before the record's hwnd is set. The elements belong to the
// window's tree, so they are not freed one by one.
int OnCreate(KytUiElement* element, void* user, intptr_t)
{
    KytInvitationWindow* w = Of(user);
    const bool share = w->mode == KYT_INVITATION_WINDOW_SHARE;
    w->root = new KytUiVLayout(element);
    w->header = KytDialogLook_AddHeader(w->root, KytDialogLook_Text("wndInvitation.lblDrexLink"));
    w->row = new KytUiHLayout(w->root);
    w->link = new KytUiTextBox(w->row, 0);
    w->link->SetCueBanner(KytDialogLook_Text("wndInvitation.lblDrexLink"));
    if (w->theme)
        w->link->SetButtonImages(KytResource_GetBtnRetry(w->theme), KytResource_GetBtnRetry2x(w->theme),
                                 KytResource_GetBtnRetryActive(w->theme), KytResource_GetBtnRetryActive2x(w->theme));
    w->link->SetButtonVisible(share ? 1 : 0);
    w->link->SetReadOnly(share ? 1 : 0);
    w->link->SetSize(LINK_WIDTH, 24);
    w->link->SetMargin(20, 0, 0, 10);
    w->link->RegisterCallback("OnClick", OnRetry, w);
    w->link->RegisterCallback("OnTextChanged", OnTextChanged, w);
    w->action = new KytUiButton(w->row, IDOK);
    w->action->SetText(KytDialogLook_Text(share ? "wndInvitation.btnCopy" : "wndInvitation.btnOpen"));
    w->action->SetSize(98, 24);
    w->action->SetMargin(10, 0, 20, 10);
    // The box starts empty, so there is nothing to copy or open yet; text arriving later enables
    // the button.
    w->action->SetEnabled(0);
    w->action->RegisterCallback("OnClick", OnAction, w);
    return 0;
}

// Clipboard text that is a link of the link service: its base address followed by a path (or nothing).
bool IsServiceLink(const char* text)
{
    char* base = KytUrlProtocol_GetLinkServiceUrl();
    bool match = false;
    // An empty base is ruled out because a comparison over zero characters would match an empty
    // text or one starting with a slash.
    if (base && *base && text) {
        const size_t n = std::strlen(base);
        // The character after the base must be the end or a slash. With base B, "B" and "B/abc"
        // match but "Babc" does not, so a longer name that merely begins like the base is refused.
        match = std::strncmp(text, base, n) == 0 && (text[n] == '\0' || text[n] == '/');
    }
    std::free(base);
    return match;
}

} // namespace

KytInvitationWindow* KytInvitationWindow_New(HWND owner, int mode)
{
    if (mode != KYT_INVITATION_WINDOW_OPEN && mode != KYT_INVITATION_WINDOW_SHARE)
        return nullptr;
    auto* w = new (std::nothrow) KytInvitationWindow();
    if (!w)
        return nullptr;
    w->mode = mode;
    w->owner = owner;
    w->callbacks = KytCallback_New(CALLBACKS);
    w->window = new (std::nothrow) KytUiWindow();
    // No handler is registered yet, so the record can be freed directly without setting failed.
    if (!w->callbacks || !w->window) {
        FreeRecord(w);
        return nullptr;
    }
    w->theme = KytResource_Get();
    KytUiWindow* window = w->window;
    window->SetWindowClassName("KytInvitationWindow");
    window->SetTitle(KytDialogLook_Format(KytDialogLook_Text("wndInvitation.title"),
                                          KytDialogLook_Text("drex.productName"), TITLE_SIZE)
                         .c_str());
    window->SetOwnerWindow(owner);
    // The caption comes off the height: with a caption of 23 pixels the client area is 400 by 87.
    window->SetClientSize(WIDTH, HEIGHT - GetSystemMetrics(SM_CYCAPTION));
    window->SetModal(1);
    window->SetExStyle(0x10001);
    window->SetStyle(0xC80000);
    // Registered before Create, because OnCreate builds the controls during that call.
    window->RegisterCallback("OnCreate", OnCreate, w);
    window->RegisterCallback("OnClose", OnClose, w);
    window->RegisterCallback("OnDestroy", OnDestroy, w);
    window->RegisterCallback("OnUserMsg", OnUserMsg, w);
    window->RegisterCallback("OnSetCursor", OnSetCursor, w);
    // OnCreate always answers 0, so missing controls are detected here by their null pointers.
    if (window->Create() != 1 || !window->GetHandle() || !w->link || !w->action) {
        KYT_LOG_W(TAG, "KytInvitationWindow_New: the window could not be created");
        w->failed = true; // the record goes here, not through OnDestroy
        FreeRecord(w);
        return nullptr;
    }
    w->hwnd = window->GetHandle();
    window->SetDefaultButton(w->action);
    window->Refresh();
    // If the start message cannot be posted, the first invitation is made at once, before the
    // caller can register "GetVazInfo", and so uses the default client.
    if (mode == KYT_INVITATION_WINDOW_SHARE) {
        if (!PostMessageW(w->hwnd, KYT_INVITATION_WM_START, 0, 0))
            CreateInvitation(w);
    } else {
        char* clip = GetClipboardTextX();
        if (IsServiceLink(clip))
            w->link->SetText(clip);
        std::free(clip);
        SetFocus(w->link->GetHandle());
    }
    if (g_hook)
        g_hook(g_hookUser, w->hwnd);
    return w;
}

// "GetVazInfo" is read when a worker starts and "OnNewInvitation" when its result is taken, so one
// registered in between still serves the current invitation.
bool KytInvitationWindow_RegisterCallback(KytInvitationWindow* w, const char* name, KytCallbackFunction function,
                                          void* user)
{
    return w && name && KytCallback_Register(w->callbacks, name, function, user);
}

int KytInvitationWindow_RunDialog(KytInvitationWindow* w)
{
    if (!w || !w->window || !w->hwnd)
        return -1;
    // A share window was hidden when its last dialog ended, so a repeated run has to show it
    // again.
    if (!IsWindowVisible(w->hwnd))
        ShowWindow(w->hwnd, SW_SHOW);
    // An open-mode window, or one told to close, is destroyed as its dialog ends and takes the record with it.
    KytUiWindow* window = w->window;
    return window->RunDialog();
}

int KytInvitationWindow_PostClose(KytInvitationWindow* w)
{
    if (!w)
        return -1;
    // Loaded once, so the test and the post see the same handle even if the UI thread clears it in
    // between.
    const HWND hwnd = w->hwnd;
    return hwnd && PostMessageW(hwnd, KYT_INVITATION_WM_CLOSE, 0, 0) ? 1 : -1;
}

// The record is not freed on return: OnDestroy queues that for the UI thread's loop. The call
// blocks while an invitation is being made.
void KytInvitationWindow_Destroy(KytInvitationWindow* w)
{
    if (!w)
        return;
    // Without a handle the window is gone already and its record on its way out.
    if (w->hwnd)
        DestroyWindow(w->hwnd); // OnDestroy frees the record
}

void KytInvitationWindow_SetTestHook(KytInvitationWindowHook hook, void* user)
{
    g_hook = hook;
    g_hookUser = user;
}

HWND KytInvitationWindow_GetHandle(const KytInvitationWindow* w)
{
    return w ? w->hwnd.load() : nullptr;
}

// The pointer stays valid only until TakeResult accepts the next invitation or the record is
// freed.
const KytInvitation* KytInvitationWindow_GetInvitation(const KytInvitationWindow* w)
{
    return w ? w->invitation : nullptr;
}

bool KytInvitationWindow_IsBusy(const KytInvitationWindow* w)
{
    return w && w->busy;
}

KytUiTextBox* KytInvitationWindow_GetLinkBox(const KytInvitationWindow* w)
{
    return w ? w->link : nullptr;
}
