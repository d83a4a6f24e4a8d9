/*
 * Adapts one chat channel record to the settings and the chat window. Creation attaches the
 * companion as the record's owner and installs its handlers; each handler finds its way back
 * through that owner, updates the flags or logs, and Sync, text and name events go on to the
 * callback registered under a fixed slot. Handlers run mostly on the channel's worker while
 * registration and window calls come from other threads, so the flags and the window pointer are
 * atomic and the slots have a lock. Teardown reverses this: worker first, then window and UI
 * thread, then the queue, event and settings they used.
 */
#include "channel/chat/chat_ex.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "channel/chat/chat_window.h"
#include "utils/app.h"
#include "core/settings.h"
#include "utils/event.h"
#include "utils/file.h"
#include "utils/i18n.h"
#include "utils/log.h"

namespace {

constexpr const char* TAG = "KytChat";

// The values are positions in CALLBACKS, so both must keep the same order: CB_TEXT is 2 and
// "OnText" is the entry at index 2. CB_COUNT also sizes each companion's own table.
enum CallbackIndex { CB_SHOW, CB_SYNC, CB_TEXT, CB_NAME_CHANGE, CB_COUNT };

const KytCallback CALLBACKS[] = {
    KytCallback_Declare<KytChatExShowFn>("OnShow"),
    KytCallback_Declare<KytChatExSyncFn>("OnSync"),
    KytCallback_Declare<KytChatExTextFn>("OnText"),
    KytCallback_Declare<KytChatExNameChangeFn>("OnNameChange"),
    {nullptr, nullptr, nullptr},
};

} // namespace

struct KytChatChannelEx {
    KytChatChannel* chat = nullptr;
    std::atomic<KytChatWindow*> window{nullptr};
    KytSettings* settings = nullptr;
    uint8_t serverSide = 0;
    // Set by the worker in OnSync and not cleared again; until then both name getters answer with
    // the "unknown" text.
    std::atomic<bool> synced{false};
    std::atomic<bool> nameChanged{false};
    std::string historyPath;
    std::mutex callbackLock; // the callback entries: registered on the window's thread, fired on the worker's
    // One slot more than CB_COUNT, for the null entry that closes CALLBACKS.
    KytCallback callbacks[CB_COUNT + 1];
    std::thread uiThread;
    bool uiStarted = false;
    // Made only for the sharing side, like the queue below; on the viewing side both stay null,
    // hence the checks in Free.
    kyt_event stopEvent = nullptr;
    KytDispatchQueue* uiQueue = nullptr;
};

namespace {

// Gives null for a null record and for one whose owner Free has cleared; the handlers then do
// nothing.
KytChatChannelEx* CompanionOf(KytChatChannel* chat)
{
    return chat ? static_cast<KytChatChannelEx*>(chat->owner) : nullptr;
}

// Falls back to the English word when the translation is null or empty, so callers can rely on a
// non-empty text.
const char* Unknown()
{
    const char* text = KytT("unknown");
    return text && *text ? text : "unknown";
}

// Returns a copy, so the lock is released before the callback runs. Were it held during the call,
// a callback that registers another one would deadlock, as std::mutex is not recursive.
KytCallback Entry(KytChatChannelEx* companion, CallbackIndex index)
{
    std::lock_guard<std::mutex> guard(companion->callbackLock);
    return companion->callbacks[index];
}

KytSettings* LoadApplicationSettings()
{
    KytSettings* settings = KytSettings_New(0, nullptr);
    if (!settings)
        return nullptr;
    KytApp* app = KytApp_Get();
    if (app) {
        if (const char* file = KytApp_GetConfigFile(app))
            KytSettings_LoadFile(settings, file);
        if (const char* file = KytApp_GetConfigFileEx(app, 1))
            KytSettings_ChainFile(settings, file);
    }
    KytApp_Release();
    return settings;
}

// A folder name made from a peer-influenced text: no separators, no reserved characters, no control characters.
std::string SanitizedName(const char* text)
{
    std::string out;
    if (char* clean = KytFile_SanitizeName(text ? text : "", '_')) {
        out = clean;
        std::free(clean);
    }
    // The cast matters where char is signed: the UTF-8 byte 0xC3 would then be -61, count as below
    // 0x20 and turn into an underscore. As unsigned it is 195 and stays.
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            c = '_';
    }
    return out;
}

// Makes, serves and destroys the window on this one thread. When no window can be made the loop is
// skipped and the queue is closed at once, so callers do not wait on a thread that serves nothing.
void UiThreadMain(KytChatChannelEx* companion)
{
    KytSetThreadName("KytChatUi");
    KytDispatchQueue_SetOwner(companion->uiQueue, 0);
    KytChatWindow* window = KytChatWindow_New(nullptr, companion);
    companion->window = window;
    if (window) {
        const kyt_event events[] = {companion->stopEvent, KytDispatchQueue_GetEvent(companion->uiQueue)};
        // The message loop: wait, as MsgWaitForMultipleObjectsEx does on Windows, for the stop event or queued
        // input, then run every queued call.
        while (!kyt_event_is_set(companion->stopEvent)) {
            // Either event ends the wait, and which one did is not checked: after a stop the
            // dequeue loop runs whatever is still queued, then the outer condition ends the loop.
            kyt_wait_multi(2, events, false, KYT_INFINITE);
            KytDispatchItem item{};
            while (KytDispatch_Dequeue(companion->uiQueue, &item))
                KytDispatch_Exec(companion->uiQueue, &item);
        }
        // Cleared before the destruction, so that GetWindow answers null from here on.
        companion->window = nullptr;
        KytChatWindow_Destroy(window);
    }
    // Calls posted from now on are refused, waiting ones released.
    KytDispatch_Quit(companion->uiQueue, 0);
    KytDispatch_Drain(companion->uiQueue);
}

} // namespace

KytChatChannelEx* KytChatChannelEx_New(KytChatChannel* chat, uint8_t serverSide, const KytSettings* settings)
{
    auto* companion = new (std::nothrow) KytChatChannelEx{};
    if (!companion)
        return nullptr;
    companion->serverSide = serverSide ? 1 : 0;
    KytCallback_Init(companion->callbacks, CALLBACKS);
    // Either way the companion owns its settings and frees them itself; the caller keeps its own
    // object.
    companion->settings = settings ? KytSettings_Clone(settings) : LoadApplicationSettings();
    bool ok = companion->settings != nullptr;
    if (ok && companion->serverSide) {
        companion->stopEvent = kyt_event_create(true, false);
        companion->uiQueue = KytDispatchQueue_New("KytChatUi", 0);
        ok = companion->stopEvent && companion->uiQueue;
    }
    if (!ok) {
        // The record is not attached yet, so Free only releases the parts made so far and leaves
        // the caller's record untouched.
        KytChatChannelEx_Free(companion);
        return nullptr;
    }
    if (chat) {
        companion->chat = chat;
        chat->owner = companion;
        chat->OnStart = KytChatChannelEx_OnStart;
        chat->GetHistoryPath = KytChatChannelEx_GetHistoryPath;
        chat->OnSync = KytChatChannelEx_OnSync;
        chat->OnText = KytChatChannelEx_OnText;
        chat->OnRead = KytChatChannelEx_OnRead;
        chat->OnTyping = KytChatChannelEx_OnTyping;
        chat->OnNameChange = KytChatChannelEx_OnNameChange;
        chat->OnStatusChange = KytChatChannelEx_OnStatusChange;
        chat->OnPoke = KytChatChannelEx_OnPoke;
    }
    return companion;
}

// Must run neither on the chat worker, where StopWorker only queues its marker and does not wait,
// nor on the UI thread, which cannot join itself.
void KytChatChannelEx_Free(KytChatChannelEx* companion)
{
    if (!companion)
        return;
    if (KytChatChannel* chat = companion->chat) {
        // The worker calls this companion's handlers through the record: it ends before the companion goes, and
        // the record no longer leads here.
        KytChat_StopWorker(chat);
        // The record is cleared only while it still belongs to this companion; callbacks installed
        // by a later owner stay in place.
        if (chat->owner == companion) {
            chat->owner = nullptr;
            chat->OnStart = nullptr;
            chat->GetHistoryPath = nullptr;
            chat->OnSync = nullptr;
            chat->OnText = nullptr;
            chat->OnRead = nullptr;
            chat->OnTyping = nullptr;
            chat->OnNameChange = nullptr;
            chat->OnStatusChange = nullptr;
            chat->OnPoke = nullptr;
        }
    }
    // The viewing side's window goes now that no handler can reach it; the sharing side's goes on its UI thread.
    if (!companion->serverSide) {
        if (KytChatWindow* window = companion->window.exchange(nullptr))
            KytChatWindow_Destroy(window);
    }
    // Must come before the join: the UI thread waits without a time limit and would otherwise
    // never end.
    if (companion->stopEvent)
        kyt_event_set(companion->stopEvent);
    if (companion->uiThread.joinable())
        companion->uiThread.join();
    // Queue and event are released only after the join, because the UI thread uses both up to its
    // last statement.
    if (companion->uiQueue)
        KytDispatchQueue_Free(companion->uiQueue);
    if (companion->stopEvent)
        kyt_event_close(companion->stopEvent);
    KytSettings_Free(companion->settings);
    delete companion;
}

// On the sharing side 1 means that the thread was started, not that the window exists: GetWindow
// may still give null for a while, or for good when the window could not be made.
int KytChatChannelEx_Start(KytChatChannelEx* companion)
{
    if (!companion)
        return -1;
    if (!companion->serverSide) {
        // The viewing side's window, made once the channel starts (the session has no companion before).
        if (!companion->window.load())
            companion->window = KytChatWindow_New(nullptr, companion);
        return 1;
    }
    // Besides saving work, this protects the running thread: assigning to a std::thread that is
    // still joinable ends the process through std::terminate.
    if (companion->uiStarted)
        return 1;
    try {
        // The constructor throws when the system cannot start a thread. uiStarted then stays
        // false, so a later call may try again.
        companion->uiThread = std::thread(UiThreadMain, companion);
    } catch (...) {
        KYT_LOG_E(TAG, "cannot start the chat window thread");
        return -1;
    }
    companion->uiStarted = true;
    return 1;
}

bool KytChatChannelEx_RegisterCallback(KytChatChannelEx* companion, const char* name, KytCallbackFunction function,
                                       void* context)
{
    if (!companion)
        return false;
    std::lock_guard<std::mutex> guard(companion->callbackLock);
    return KytCallback_Register(companion->callbacks, name, function, context);
}

void KytChatChannelEx_Show(KytChatChannelEx* companion)
{
    if (!companion)
        return;
    KytCallback_Notify<KytChatExShowFn>(Entry(companion, CB_SHOW), companion);
}

int KytChatChannelEx_SendText(KytChatChannelEx* companion, const char* text)
{
    if (!companion || !companion->chat)
        return -1;
    return KytChat_SendText(companion->chat, text, 0);
}

// Tells only that a record was given at creation. The channel may not have started yet, in which
// case SendText still returns -1.
bool KytChatChannelEx_IsChannelReady(KytChatChannelEx* companion)
{
    return companion && companion->chat;
}

bool KytChatChannelEx_IsSynced(KytChatChannelEx* companion)
{
    return companion && companion->synced;
}

// Stays true after the first name change; nothing here resets it.
bool KytChatChannelEx_HasNameChanged(KytChatChannelEx* companion)
{
    return companion && companion->nameChanged;
}

// Before the peer's Sync even the own name reads as "unknown", although OnStart has already stored
// it. A name from the channel is valid only until this thread asks for it again.
const char* KytChatChannelEx_GetFriendlyName(KytChatChannelEx* companion)
{
    if (companion && companion->synced && companion->chat && companion->chat->GetFriendlyName) {
        const char* name = companion->chat->GetFriendlyName(companion->chat);
        if (name && *name)
            return name;
    }
    return Unknown();
}

const char* KytChatChannelEx_GetRemoteFriendlyName(KytChatChannelEx* companion)
{
    if (companion && companion->synced && companion->chat && companion->chat->GetRemoteFriendlyName) {
        const char* name = companion->chat->GetRemoteFriendlyName(companion->chat);
        if (name && *name)
            return name;
    }
    return Unknown();
}

// ---- Handlers ----

void KytChatChannelEx_OnStart(KytChatChannel* chat)
{
    KytChatChannelEx* companion = CompanionOf(chat);
    if (!companion)
        return;
    const char* name = KytSettings_GetFriendlyName(companion->settings);
    // On the viewer this runs before the own Sync is sent, so name and presence are only stored
    // here and cause no separate change messages.
    if (chat->SetFriendlyName)
        chat->SetFriendlyName(chat, name && *name ? name : Unknown());
    if (chat->SetStatus)
        chat->SetStatus(chat, 0, "");
    // Adds bit 0 and keeps the others: flags of 4 become 5.
    if (chat->SetSyncFlags && chat->GetSyncFlags)
        chat->SetSyncFlags(chat, chat->GetSyncFlags(chat) | 1);
}

// The returned text lives in the companion and holds until the next call or Free. Null means no
// history, be it switched off, without a folder or too long.
const char* KytChatChannelEx_GetHistoryPath(KytChatChannel* chat)
{
    KytChatChannelEx* companion = CompanionOf(chat);
    if (!companion)
        return nullptr;
    companion->historyPath.clear();
    if (!KytSettings_GetChatLogEnabled(companion->settings))
        return nullptr;
    std::string folder;
    const char* configured = KytSettings_GetChatLogPath(companion->settings);
    if (configured && *configured) {
        folder = configured;
    } else {
        KytApp* app = KytApp_Get();
        if (const char* logs = KytApp_GetLogPath(app))
            folder = logs;
        KytApp_Release();
    }
    if (folder.empty())
        return nullptr;
    // The sharer collects all its chats in one folder, while the viewer gets one per target; the
    // id is sanitised because it becomes part of a path.
    const std::string name = companion->serverSide
                                 ? std::string("ChatHistory-Incoming")
                                 : "ChatHistory-" + SanitizedName(KytSettings_GetTargetId(companion->settings));
    // Room for 260 bytes and the NUL. "ChatHistory-Incoming" takes 20, so with one separator 239
    // remain for the folder. A path that does not fit turns history off instead of being cut.
    char path[KYT_CHAT_HISTORY_PATH_MAX + 1] = {};
    if (!KytPath_Combine(path, sizeof(path), folder.c_str(), name.c_str())) {
        KYT_LOG_W(TAG, "the chat history folder does not fit %zu characters; no history", KYT_CHAT_HISTORY_PATH_MAX);
        return nullptr;
    }
    companion->historyPath = path;
    return companion->historyPath.c_str();
}

void KytChatChannelEx_OnSync(KytChatChannel* chat, uint32_t time, uint32_t, const char* name, uint8_t presence,
                             const char* statusText)
{
    KytChatChannelEx* companion = CompanionOf(chat);
    if (!companion)
        return;
    // Set before the callback fires, so that a window asking for the names from within "OnSync"
    // already gets those of the channel.
    companion->synced = true;
    KYT_LOG_D(TAG, "Received Sync message: friendly name: \"%s\" presence: %s, status: \"%s\"", name ? name : "",
              KytChat_GetStatusName(presence), statusText ? statusText : "");
    KytCallback_Notify<KytChatExSyncFn>(Entry(companion, CB_SYNC), companion, time);
}

// Only the id goes to the log, not the text. It is printed as signed, so 0xFFFFFFFF would show as
// -1. A null text reaches the window as an empty one.
void KytChatChannelEx_OnText(KytChatChannel* chat, uint32_t, uint32_t time, uint32_t messageId, const char* text)
{
    KytChatChannelEx* companion = CompanionOf(chat);
    if (!companion)
        return;
    KYT_LOG_D(TAG, "Received Text message (%d)", static_cast<int>(messageId));
    KytCallback_Notify<KytChatExTextFn>(Entry(companion, CB_TEXT), companion, time, messageId, text ? text : "");
}

// Read, typing, status and poke notifications have no window callback and end in the log.
void KytChatChannelEx_OnRead(KytChatChannel* chat, uint32_t, uint32_t messageId)
{
    if (CompanionOf(chat))
        KYT_LOG_D(TAG, "Received Read notification for message %d", static_cast<int>(messageId));
}

void KytChatChannelEx_OnTyping(KytChatChannel* chat, uint32_t, bool typing)
{
    if (CompanionOf(chat))
        KYT_LOG_D(TAG, "Received Typing notification typing: %s", typing ? "true" : "false");
}

void KytChatChannelEx_OnNameChange(KytChatChannel* chat, uint32_t time, const char* name)
{
    KytChatChannelEx* companion = CompanionOf(chat);
    if (!companion)
        return;
    companion->nameChanged = true;
    KYT_LOG_D(TAG, "Received Name change notification: %s", name ? name : "");
    // The callback carries the time but not the new name; the window has to ask for that through
    // the getter.
    KytCallback_Notify<KytChatExNameChangeFn>(Entry(companion, CB_NAME_CHANGE), companion, time);
}

void KytChatChannelEx_OnStatusChange(KytChatChannel* chat, uint32_t, uint8_t presence, const char* statusText)
{
    if (CompanionOf(chat))
        KYT_LOG_D(TAG, "Received Status change notification: presence: %s, text: \"%s\"",
                  KytChat_GetStatusName(presence), statusText ? statusText : "");
}

void KytChatChannelEx_OnPoke(KytChatChannel* chat, uint32_t)
{
    if (CompanionOf(chat))
        KYT_LOG_D(TAG, "Received Poke");
}

KytChatWindow* KytChatChannelEx_GetWindow(KytChatChannelEx* companion)
{
    return companion ? companion->window.load() : nullptr;
}

// Null on the viewing side. On the sharing side the queue exists from creation on, thus before
// Start, but its calls run only once the UI thread does.
KytDispatchQueue* KytChatChannelEx_GetUiQueue(KytChatChannelEx* companion)
{
    return companion ? companion->uiQueue : nullptr;
}
