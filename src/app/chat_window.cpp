/*
 * Joins a chat companion, which calls from its own worker thread, to a window that lives on the UI
 * thread. Both sides share one ChatLink, held by the companion's handle and by the window's
 * record, so either holder may go first. Events from the companion are posted as private messages
 * and handled in OnUserMsg; calls the other way go through a CompanionUse, which yields null once
 * Destroy has begun. Construction runs from NewWindow through Build to OnCreate, which registers
 * the callbacks last. Teardown cuts off the companion first, then destroys the native window, and
 * a later UI-thread task frees the window's record.
 */
#include "app/chat_window.h"

#include "app/dialog_look.h"
#include "app/permission_prompt.h"
#include "channel/chat/chat_ex.h"
#include "channel/chat/chat_window.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/web_address.h"
#include "platform/ui/window.h"
#include "ui/button.h"
#include "ui/layout.h"
#include "ui/richedit.h"
#include "ui/textbox.h"
#include "ui/window.h"
#include "platform/x11/nt.h"
#include "utils/log.h"
#include "utils/string.h"


#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>


using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytChatWindow";

// The window's private messages.
constexpr UINT WM_CHAT_SYNC = WM_APP + 9001;        // wParam: time
constexpr UINT WM_CHAT_TEXT = WM_APP + 9002;        // wParam: time, lParam: ChatText*, owned by the receiver
constexpr UINT WM_CHAT_NAME_CHANGE = WM_APP + 9003; // wParam: time
constexpr UINT WM_CHAT_SHOW = WM_APP + 9004;

constexpr int32_t MESSAGE_MAX_LENGTH = 512; // characters in the message box
// A box filled to its limit fits: 512 characters of at most 4 UTF-8 bytes take 2048 bytes, well
// under the 7999 left beside the terminator.
constexpr int SEND_BUFFER = 8000;           // bytes of the message read for sending, with its end
constexpr size_t TITLE_SIZE = 256;
constexpr size_t NOTICE_SIZE = 256;
constexpr uint32_t MESSAGE_BOX_STYLE = 0x200044; // ES_MULTILINE | ES_AUTOVSCROLL | WS_VSCROLL

// Crosses the message queue as a bare pointer, and ownership goes with it: PostOrDrop frees it
// when posting fails, OnText after appending it.
struct ChatText {
    uint32_t messageId;
    char* text; // malloc'ed
};

// The record comes from new and its text from strdup, so each needs its own release. A null text
// is allowed, which OnTextCb relies on when the copy fails.
void FreeText(ChatText* record)
{
    if (!record)
        return;
    std::free(record->text);
    delete record;
}

// What the companion's side and the window's side share: the companion (until Destroy), the native window
// (while it exists) and the count of UI-thread calls into the companion that are running.
struct ChatLink {
    // Guards companion, uses and destroyed once the handle is shared. It is held only while these
    // are read or changed, not during a call into the companion, so uses can nest on the UI
    // thread.
    std::mutex lock;
    std::condition_variable idle;
    KytChatChannelEx* companion = nullptr;
    int uses = 0;
    bool destroyed = false;
    // Atomic instead of guarded by the lock, because the companion's callbacks read it on their
    // own thread without locking.
    std::atomic<HWND> hwnd{nullptr};
};

// A UI-thread call into the companion: the companion, or null once Destroy has begun.
class CompanionUse {
public:
    explicit CompanionUse(ChatLink& link) : link_(link)
    {
        // The check and the count are one step under the lock: a Destroy on another thread either
        // sees this use and waits for it, or has already set destroyed and get() stays null.
        std::lock_guard<std::mutex> guard(link_.lock);
        if (!link_.destroyed && link_.companion) {
            companion_ = link_.companion;
            ++link_.uses;
        }
    }
    ~CompanionUse()
    {
        // A refused use did not raise the count, so it must not lower it.
        if (!companion_)
            return;
        std::lock_guard<std::mutex> guard(link_.lock);
        if (--link_.uses == 0)
            link_.idle.notify_all();
    }
    CompanionUse(const CompanionUse&) = delete;
    CompanionUse& operator=(const CompanionUse&) = delete;
    KytChatChannelEx* get() const { return companion_; }

private:
    ChatLink& link_;
    KytChatChannelEx* companion_ = nullptr;
};

// The window's own record (UI thread).
struct ChatUi {
    std::shared_ptr<ChatLink> link;
    HWND owner = nullptr;
    KytUiWindow* window = nullptr;
    KytUiVLayout* layout = nullptr;
    KytUiChatBox* transcript = nullptr;
    KytUiTextBox* message = nullptr;
    KytUiButton* send = nullptr;
    std::string ownName;
    std::string peerName;
};

} // namespace

// The companion's handle: the link alone (the window may still be being built on the UI thread).
struct KytChatWindow {
    std::shared_ptr<ChatLink> link;
    ChatUi* ui = nullptr;      // UI thread; null until built (valid while link->hwnd is set)
    std::atomic<bool> buildQueued{false}; // the building waits in the UI thread's queue
};

namespace {

std::mutex g_openerLock;
KytChatWindowOpener g_opener = nullptr;
void* g_openerUser = nullptr;

int64_t Now()
{
    return static_cast<int64_t>(std::time(nullptr));
}

// The longest start of text of at most limit bytes that ends at a character boundary.
std::string Utf8Cut(const std::string& text, size_t limit)
{
    if (text.size() <= limit)
        return text;
    // Bytes of the form 10xxxxxx continue a character, so the cut moves back to a lead byte. With
    // 61 C3 A9 and a limit of 2, byte 2 is A9, n drops to 1, byte 1 is C3, and only 61 is kept.
    size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return text.substr(0, n);
}

// The format filled with one argument, in at most size - 1 bytes cut at a character boundary.
std::string Format(const char* format, const char* argument, size_t size)
{
    // The first pass only measures, and the extra byte holds the terminator that the second pass
    // writes. Cutting is left to Utf8Cut because snprintf's own truncation could split a
    // character.
    const int n = std::snprintf(nullptr, 0, format ? format : "", argument ? argument : "");
    if (n < 0)
        return {};
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), format ? format : "", argument ? argument : "");
    out.resize(static_cast<size_t>(n));
    return Utf8Cut(out, size - 1);
}

std::string PeerName(const char* name)
{
    std::string out = name ? name : "";
    // Works in place on the copy, so the companion's own string is left as it is. A null name has
    // become an empty one by now.
    KytPermissionPrompts_Sanitize(out.data());
    return out;
}

bool SpawnOpener(void*, const char* address)
{
    // ShellExecute signals success with a value above 32; lower values are error codes.
    return KytNt_ShellExecute(nullptr, "open", address, nullptr, nullptr, SW_SHOWNORMAL) > 32;
}

void OpenAddress(const char* address)
{
    if (!IsWebAddress(address)) {
        KYT_LOG_W(TAG, "a link that is no web address is not opened");
        return;
    }
    // The opener and its user pointer are copied as a pair under the lock but called after it is
    // released, so an opener may itself call KytChatWindow_SetOpener without a deadlock.
    KytChatWindowOpener opener = SpawnOpener;
    void* user = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_openerLock);
        if (g_opener) {
            opener = g_opener;
            user = g_openerUser;
        }
    }
    if (!opener(user, address))
        KYT_LOG_W(TAG, "the link could not be opened");
}

// ---- the window's actions (UI thread) ----

void ShowAndFocus(ChatUi* ui)
{
    const HWND hwnd = ui->window->GetHandle();
    if (!hwnd)
        return;
    if (!IsWindowVisible(hwnd))
        ui->window->SetVisible(1);
    SetForegroundWindow(hwnd);
    if (ui->message && ui->message->GetHandle())
        SetFocus(ui->message->GetHandle());
}

void OnSync(ChatUi* ui)
{
    {
        // The use ends with this block, so a Destroy waiting on another thread is not held up by
        // the control updates below.
        CompanionUse use(*ui->link);
        if (!use.get())
            return;
        ui->ownName = KytChatChannelEx_GetFriendlyName(use.get());
        ui->peerName = PeerName(KytChatChannelEx_GetRemoteFriendlyName(use.get()));
    }
    // The range 0 to -1 selects the whole transcript, so the waiting notice goes together with
    // anything else shown so far.
    ui->transcript->SetSelection(0, -1);
    ui->transcript->ClearSelection();
    ui->message->SetEnabled(1);
}

void OnText(ChatUi* ui, int64_t time, ChatText* record)
{
    // The 1 marks a message from the peer, where Send passes 0 for an own one. The record is freed
    // only after the transcript has been given its text.
    ui->transcript->AppendMessage(time, 1, ui->peerName.c_str(), record ? record->text : "");
    FreeText(record);
    ShowAndFocus(ui);
}

void OnNameChange(ChatUi* ui, int64_t time)
{
    {
        // Without a companion there is no new name to read, so the old one stays and no notice is
        // added. The name stored here is also the one OnText passes with later messages.
        CompanionUse use(*ui->link);
        if (!use.get())
            return;
        ui->peerName = PeerName(KytChatChannelEx_GetRemoteFriendlyName(use.get()));
    }
    const std::string notice =
        Format(KytDialogLook_Text("wndChat.lblMessageNameChange"), ui->peerName.c_str(), NOTICE_SIZE);
    ui->transcript->AppendNotice(time, KYT_CHAT_NOTICE, notice.c_str());
}

void Send(ChatUi* ui)
{
    const int64_t now = Now();
    char text[SEND_BUFFER] = {};
    ui->message->GetText(text, sizeof(text));
    // Return reaches this function as well as the button, so a disabled button alone would not
    // keep an empty text from being sent.
    if (KytString_IsEmpty(text))
        return;
    // Stays -1 when the companion is gone, so that case ends like a failed send: an error notice
    // appears and the box keeps its text for another try.
    int sent = -1;
    {
        CompanionUse use(*ui->link);
        if (use.get())
            sent = KytChatChannelEx_SendText(use.get(), text);
    }
    if (sent < 1) {
        ui->transcript->AppendNotice(now, KYT_CHAT_NOTICE_ERROR, KytDialogLook_Text("wndChat.lblMessageSendError"));
        return;
    }
    // The text is already in the local buffer, so the box can be emptied before the message is
    // appended. The button is disabled here directly, without relying on SetText to raise
    // OnTextChanged.
    ui->message->SetText("");
    ui->send->SetEnabled(0);
    ui->transcript->AppendMessage(now, 0, ui->ownName.c_str(), text);
}

// ---- the companion's callbacks (its chat worker's thread): they only post ----

void PostOrDrop(ChatLink* link, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // The window can disappear between this load and the post; PostMessageW then fails and the
    // text is freed here. The other messages carry no memory, so dropping them needs no cleanup.
    const HWND hwnd = link ? link->hwnd.load() : nullptr;
    if (!hwnd || !PostMessageW(hwnd, msg, wParam, lParam)) {
        if (msg == WM_CHAT_TEXT)
            FreeText(reinterpret_cast<ChatText*>(lParam));
    }
}

void OnShowCb(void* context, KytChatChannelEx*)
{
    PostOrDrop(static_cast<ChatLink*>(context), WM_CHAT_SHOW, 0, 0);
}

void OnSyncCb(void* context, KytChatChannelEx*, uint32_t time)
{
    PostOrDrop(static_cast<ChatLink*>(context), WM_CHAT_SYNC, time, 0);
}

void OnTextCb(void* context, KytChatChannelEx*, uint32_t time, uint32_t messageId, const char* text)
{
    // The message is handled later on another thread, so it takes its own copy of the text. When
    // memory is short the text is dropped without a notice.
    auto* record = new (std::nothrow) ChatText{messageId, nullptr};
    if (!record)
        return;
    record->text = strdup(text ? text : "");
    if (!record->text) {
        FreeText(record);
        return;
    }
    PostOrDrop(static_cast<ChatLink*>(context), WM_CHAT_TEXT, time, reinterpret_cast<LPARAM>(record));
}

void OnNameChangeCb(void* context, KytChatChannelEx*, uint32_t time)
{
    PostOrDrop(static_cast<ChatLink*>(context), WM_CHAT_NAME_CHANGE, time, 0);
}

// A null link clears the four callbacks. The context is the link and not the window's record, so
// the worker's thread has no path to data that belongs to the UI thread.
void RegisterCallbacks(KytChatChannelEx* companion, ChatLink* link)
{
    KytChatChannelEx_RegisterCallback(companion, "OnShow", link ? KytCallbackFunction(OnShowCb) : nullptr, link);
    KytChatChannelEx_RegisterCallback(companion, "OnSync", link ? KytCallbackFunction(OnSyncCb) : nullptr, link);
    KytChatChannelEx_RegisterCallback(companion, "OnText", link ? KytCallbackFunction(OnTextCb) : nullptr, link);
    KytChatChannelEx_RegisterCallback(companion, "OnNameChange",
                                      link ? KytCallbackFunction(OnNameChangeCb) : nullptr, link);
}

// ---- the window's events ----

int OnTextChanged(KytUiElement*, void* user, intptr_t)
{
    auto* ui = static_cast<ChatUi*>(user);
    // The message box is created and given this callback before the button exists, and OnDestroy
    // clears the button again, so it can be null here.
    if (ui->send)
        ui->send->SetEnabled(ui->message->IsEmpty() ? 0 : 1);
    return 0;
}

int OnSendEvent(KytUiElement*, void* user, intptr_t)
{
    Send(static_cast<ChatUi*>(user));
    return 0;
}

int OnUrl(KytUiElement*, void*, const char* url)
{
    OpenAddress(url);
    return 0;
}

int OnCreate(KytUiElement* element, void* user, intptr_t)
{
    auto* ui = static_cast<ChatUi*>(user);
    const int64_t now = Now();
    // Published before the callbacks are registered below, since PostOrDrop discards whatever
    // arrives while this is null.
    ui->link->hwnd = element->GetHandle();
    ui->layout = new KytUiVLayout(element);
    ui->transcript = new KytUiChatBox(ui->layout);
    ui->transcript->SetMarginAll(10);
    bool ready = false;
    {
        CompanionUse use(*ui->link);
        // A companion that is already gone counts as not ready and gives the "not ready" notice.
        ready = use.get() && KytChatChannelEx_IsChannelReady(use.get());
    }
    ui->transcript->AppendNotice(now, KYT_CHAT_NOTICE,
                                 KytDialogLook_Text(ready ? "wndChat.lblMessageStarting" : "wndChat.lblMessageChatNotReady"));
    // OnUrl takes the address as a string where the other callbacks take an intptr_t, hence the
    // cast.
    ui->transcript->RegisterCallback("OnUrl", reinterpret_cast<KytUiAnyFn>(&OnUrl), ui);
    auto* bar = new KytUiHLayout(ui->layout);
    bar->SetHeight(60);
    ui->message = new KytUiTextBox(bar, MESSAGE_BOX_STYLE);
    ui->message->SetMargin(10, 0, 10, 10);
    // Typing stays off until OnSync enables the box.
    ui->message->SetEnabled(0);
    ui->message->SetMaxLength(MESSAGE_MAX_LENGTH);
    ui->message->RegisterCallback("OnTextChanged", OnTextChanged, ui);
    ui->message->RegisterCallback("OnReturn", OnSendEvent, ui);
    ui->send = new KytUiButton(bar, 1);
    ui->send->SetMargin(0, 0, 10, 10);
    ui->send->SetWidth(120);
    ui->send->SetText(KytDialogLook_Text("wndChat.btnSendMessage"));
    ui->send->SetEnabled(0);
    ui->send->RegisterCallback("OnClick", OnSendEvent, ui);
    ui->window->SetDefaultButton(ui->send);
    if (ui->message->GetHandle())
        SetFocus(ui->message->GetHandle());
    bool synced = false;
    bool renamed = false;
    {
        CompanionUse use(*ui->link);
        if (use.get()) {
            // Registered only now that the elements exist which the posted messages will touch.
            // Doing it inside a use means a Destroy on another thread waits for it and then clears
            // the callbacks, so none are left registered afterwards.
            RegisterCallbacks(use.get(), ui->link.get());
            synced = KytChatChannelEx_IsSynced(use.get());
            renamed = KytChatChannelEx_HasNameChanged(use.get());
        }
    }
    // A sync or rename from before the registration posted nothing to this window, so its effect
    // is made up for here. The sync goes first because it clears the transcript, which would wipe
    // out the rename notice.
    if (synced)
        OnSync(ui);
    if (renamed)
        OnNameChange(ui, now);
    return 0;
}

int OnClose(KytUiElement*, void* user, intptr_t)
{
    auto* ui = static_cast<ChatUi*>(user);
    ui->window->SetVisible(0);
    return 0; // consumed: the window stays
}

void FreeUi(ChatUi* ui)
{
    delete ui->window;
    delete ui;
}

int OnDestroy(KytUiElement*, void* user, intptr_t)
{
    auto* ui = static_cast<ChatUi*>(user);
    // Clearing the handle first stops new posts from the companion's thread. The null message box
    // then makes OnUserMsg and KytChatWindow_GetView treat the window as gone until the record is
    // freed.
    ui->link->hwnd = nullptr;
    ui->message = nullptr;
    ui->send = nullptr;
    // The window element is still running its procedure: it goes once control is back in the loop.
    if (!PostToUiThread([ui] { FreeUi(ui); }))
        KYT_LOG_D(TAG, "the UI thread has shut down; the window's record stays");
    return 0;
}

int OnUserMsg(KytUiElement*, void* user, intptr_t arg)
{
    auto* ui = static_cast<ChatUi*>(user);
    const auto* msg = reinterpret_cast<const KytUiMessage*>(arg);
    if (!ui || !msg || !ui->message)
        return 0;
    switch (msg->message) {
    case WM_CHAT_SYNC:
        OnSync(ui);
        return 1;
    case WM_CHAT_TEXT:
        OnText(ui, static_cast<int64_t>(msg->wParam), reinterpret_cast<ChatText*>(msg->lParam));
        return 1;
    case WM_CHAT_NAME_CHANGE:
        OnNameChange(ui, static_cast<int64_t>(msg->wParam));
        return 1;
    case WM_CHAT_SHOW:
        ShowAndFocus(ui);
        return 1;
    default:
        return 0;
    }
}

// UI thread: builds the hidden window of a handle (nothing once Destroy has begun).
void Build(KytChatWindow* handle, HWND owner)
{
    // From here on no queued task refers to the handle, which DestroyWindowHook checks before it
    // deletes the handle directly on the UI thread.
    handle->buildQueued = false;
    {
        std::lock_guard<std::mutex> guard(handle->link->lock);
        if (handle->link->destroyed)
            return;
    }
    auto* ui = new (std::nothrow) ChatUi();
    if (!ui)
        return;
    ui->link = handle->link;
    ui->owner = owner;
    ui->window = new (std::nothrow) KytUiWindow();
    if (!ui->window) {
        delete ui;
        return;
    }
    KytUiWindow* window = ui->window;
    window->SetWindowClassName("KytChatWindow");
    window->SetTitle(
        Format(KytDialogLook_Text("wndChat.title"), KytDialogLook_Text("drex.productName"), TITLE_SIZE).c_str());
    window->SetOwnerWindow(owner);
    window->SetClientSize(480, 300);
    window->SetMinWidth(250);
    window->SetMinHeight(200);
    window->SetResizable(1);
    window->SetStyle(0x80C80000);
    window->SetVisible(0);
    window->RegisterCallback("OnCreate", OnCreate, ui);
    window->RegisterCallback("OnClose", OnClose, ui);
    window->RegisterCallback("OnDestroy", OnDestroy, ui);
    window->RegisterCallback("OnUserMsg", OnUserMsg, ui);
    if (window->Create() != 1 || !window->GetHandle()) {
        KYT_LOG_W(TAG, "the chat window could not be created");
        {
            // OnCreate may have registered the callbacks before creation failed, so they are
            // cleared before the window goes.
            CompanionUse use(*ui->link);
            if (use.get())
                RegisterCallbacks(use.get(), nullptr);
        }
        ui->link->hwnd = nullptr;
        if (window->GetHandle())
            DestroyWindow(window->GetHandle()); // OnDestroy frees the record
        else
            FreeUi(ui);
        return;
    }
    window->Refresh();
    // Set only after full success, so KytChatWindow_GetView reports nothing for a window still
    // being built.
    handle->ui = ui;
}

// ---- the hooks ----

KytChatWindow* NewWindow(void* owner, KytChatChannelEx* companion)
{
    auto* handle = new (std::nothrow) KytChatWindow();
    if (!handle)
        return nullptr;
    // A failed allocation leaves the pointer empty, which the next test catches. The link must
    // exist before Build, which copies it into the window's record.
    handle->link = std::shared_ptr<ChatLink>(new (std::nothrow) ChatLink(), std::default_delete<ChatLink>());
    if (!handle->link) {
        delete handle;
        return nullptr;
    }
    handle->link->companion = companion;
    const auto ownerWindow = static_cast<HWND>(owner);
    if (IsUiThread()) {
        Build(handle, ownerWindow);
        return handle;
    }
    handle->buildQueued = true;
    // The handle is returned even if posting or building fails; the companion then has a handle
    // without a window, and Destroy still accepts it.
    if (!PostToUiThread([handle, ownerWindow] { Build(handle, ownerWindow); })) {
        handle->buildQueued = false;
        KYT_LOG_W(TAG, "no UI thread for the chat window");
    }
    return handle;
}

void DestroyOnUiThread(KytChatWindow* handle)
{
    // Read before the handle is deleted. The link itself outlives the handle while a window
    // exists, because the window's record holds its own share, which OnDestroy uses.
    const HWND hwnd = handle->link->hwnd.load();
    delete handle;
    if (hwnd)
        DestroyWindow(hwnd); // OnDestroy frees the window's record
}

void DestroyWindowHook(KytChatWindow* handle)
{
    if (!handle)
        return;
    KytChatChannelEx* companion = nullptr;
    {
        std::unique_lock<std::mutex> lock(handle->link->lock);
        handle->link->destroyed = true;
        companion = handle->link->companion;
        handle->link->companion = nullptr;
        // Uses are taken only on the UI thread, so waiting there would block the very thread that
        // has to finish them. Other threads wait until the last use has ended.
        if (!IsUiThread())
            handle->link->idle.wait(lock, [&] { return handle->link->uses == 0; });
    }
    // Since destroyed is set, OnCreate can no longer obtain a use, so nothing registers the
    // callbacks again after this.
    if (companion)
        RegisterCallbacks(companion, nullptr);
    // With a building still queued, the handle must outlive that task, so even the UI thread takes
    // the queued path below.
    if (IsUiThread() && !handle->buildQueued) {
        DestroyOnUiThread(handle);
        return;
    }
    // A building queued before has run by the time this runs (it finds Destroy begun and builds nothing): the
    // queue keeps its order.
    if (!PostToUiThread([handle] { DestroyOnUiThread(handle); })) {
        KYT_LOG_D(TAG, "the UI thread has shut down; the chat window went with it");
        delete handle;
    }
}

} // namespace

void KytChatWindow_InstallHooks()
{
    const KytChatWindowHooks hooks{NewWindow, DestroyWindowHook};
    KytChatWindow_SetHooks(&hooks);
}

bool KytChatWindow_GetView(KytChatWindow* window, KytChatWindowView* view)
{
    // A null message box covers the time between OnDestroy and the freeing of the record.
    if (!window || !view || !window->link->hwnd.load() || !window->ui || !window->ui->message)
        return false;
    view->window = window->link->hwnd.load();
    view->transcript = window->ui->transcript;
    view->message = window->ui->message;
    view->send = window->ui->send;
    return true;
}

void KytChatWindow_SetOpener(KytChatWindowOpener opener, void* user)
{
    std::lock_guard<std::mutex> guard(g_openerLock);
    g_opener = opener;
    // Restoring the default also drops the user pointer, so no stale one is kept.
    g_openerUser = opener ? user : nullptr;
}
