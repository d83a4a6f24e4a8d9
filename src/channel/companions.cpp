/*
 * Connects sessions and local channels to companion objects and windows that are reached only
 * through registered function pointers. Registered tables are copied out under their lock and
 * called through the copy, so no table lock is held during a call. For a viewer session,
 * KytShareeEx creates, starts, shows, focuses and frees one companion per named channel as
 * channels open and close. For a local channel, KytLocalChannelEx turns incoming requests into an
 * access prompt on its own thread or into a call on a companion. The control functions at the end
 * forward through the slots of a proxy.
 */
#include "channel/companions.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "channel/channel.h"
#include "utils/log.h"

namespace {

constexpr const char* TAG = "KytChannel";

// Guards g_windows, which may be replaced while a prompt thread is about to read it.
std::mutex g_windowsLock;
KytAppWindows g_windows{};

struct NamedOps {
    const char* name;
    KytChannelCompanionOps ops;
};

std::mutex g_opsLock;
// The order fixes the slot numbers used further down, where 2 stands for exec and 3 for chat. The
// names never change after start-up, so they are read without g_opsLock; the ops need it.
NamedOps g_ops[] = {
    {KYT_CHANNEL_NAME_CLIPBOARD, {}},
    {KYT_CHANNEL_NAME_FILE_TRANSFER, {}},
    {KYT_CHANNEL_NAME_EXEC, {}},
    {KYT_CHANNEL_NAME_CHAT, {}},
};

// Returns a pointer into g_ops, so the caller must hold g_opsLock for as long as it uses the
// entry.
NamedOps* FindOps(const char* name)
{
    if (!name)
        return nullptr;
    for (NamedOps& entry : g_ops) {
        if (std::strcmp(entry.name, name) == 0)
            return &entry;
    }
    return nullptr;
}

// The slot of a channel companion in a record of four, by name (exact): clipboard, file transfer, exec, chat.
int SlotOf(const char* name)
{
    if (!name)
        return -1;
    for (int i = 0; i < 4; ++i) {
        if (std::strcmp(g_ops[i].name, name) == 0)
            return i;
    }
    return -1;
}

} // namespace

void KytAppWindows_Set(const KytAppWindows* windows)
{
    std::lock_guard<std::mutex> guard(g_windowsLock);
    // Null clears all the callbacks. A prompt that has already taken its copy goes on with the old
    // ones.
    g_windows = windows ? *windows : KytAppWindows{};
}

bool KytChannelCompanions_Set(const char* name, const KytChannelCompanionOps* ops)
{
    std::lock_guard<std::mutex> guard(g_opsLock);
    NamedOps* entry = FindOps(name);
    if (!entry)
        return false;
    // Null empties the entry, after which channels opened under this name get no companion.
    entry->ops = ops ? *ops : KytChannelCompanionOps{};
    return true;
}

// Returns a copy, so the caller can run an operation without holding the lock. An unknown name
// gives an empty table, which is why callers test each pointer before use.
KytChannelCompanionOps KytChannelCompanions_Get(const char* name)
{
    std::lock_guard<std::mutex> guard(g_opsLock);
    NamedOps* entry = FindOps(name);
    return entry ? entry->ops : KytChannelCompanionOps{};
}

// ---- Access prompt ----

struct KytAccessPrompt {
    // Stays joinable after PromptMain returns, until the next start or the free joins it.
    std::thread thread;
    // True from the moment a start claims the prompt until PromptMain has finished with the fields
    // below. Whoever sets it owns those fields.
    std::atomic<bool> busy;
    KytLocalChannel* owner;
    uint16_t item;
    uint16_t seconds;
};

namespace {

// Body of the prompt thread: shows the window, waits for its answer and sends that to the channel
// that asked.
void PromptMain(KytAccessPrompt* prompt)
{
    KytSetThreadName("KytAccessPrompt");
    KytAppWindows windows{};
    {
        // Copied so that the lock is not held while the window is open, which can last as long as
        // the user takes.
        std::lock_guard<std::mutex> guard(g_windowsLock);
        windows = g_windows;
    }
    const uint16_t countdown = std::max(prompt->seconds, KYT_ACCESS_PROMPT_MIN_SECONDS);
    // Stays negative when no window callback is registered, so that case and a callback that fails
    // take the same refusal path below.
    int32_t answer = -1;
    if (windows.showAccessPrompt)
        answer = windows.showAccessPrompt(windows.context, prompt->item, countdown);
    if (answer < 0) {
        KYT_LOG_W(TAG, "the access window for item %u could not be shown: access refused", prompt->item);
        answer = KYT_ACCESS_PROMPT_NO_WINDOW_ANSWER;
    }
    if (KytLocalChannel_SendAccessResponse(prompt->owner, prompt->item, static_cast<uint16_t>(answer)) < 0)
        KYT_LOG_E(TAG, "the answer to the access request for item %u could not be sent", prompt->item);
    // The fields are cleared before busy is dropped: once busy is false another start may fill
    // them, and clearing them later would wipe its request.
    prompt->owner = nullptr;
    prompt->item = 0;
    prompt->seconds = 0;
    prompt->busy = false;
}

} // namespace

KytAccessPrompt* KytAccessPrompt_New()
{
    return new (std::nothrow) KytAccessPrompt{};
}

void KytAccessPrompt_Free(KytAccessPrompt* prompt)
{
    if (!prompt)
        return;
    // Waits for a prompt that is still showing, so this can block until the window returns. It
    // must not run on the prompt thread, which cannot join itself. Destroying a joinable
    // std::thread would end the process.
    if (prompt->thread.joinable())
        prompt->thread.join();
    delete prompt;
}

bool KytAccessPrompt_Start(KytAccessPrompt* prompt, KytLocalChannel* channel, uint16_t item, uint16_t seconds)
{
    if (!prompt || !channel)
        return false;
    bool idle = false;
    // Check and claim are one atomic step, so of two requests arriving together exactly one goes
    // on.
    if (!prompt->busy.compare_exchange_strong(idle, true))
        return false; // a prompt is shown: this request is dropped
    // busy was false, so that thread is past its last use of the prompt and the join is short. It
    // is still needed, because assigning to a joinable std::thread terminates the process.
    if (prompt->thread.joinable())
        prompt->thread.join(); // the earlier prompt has finished
    // Filled in before the thread is created, since PromptMain reads them without a lock.
    prompt->owner = channel;
    prompt->item = item;
    prompt->seconds = seconds;
    try {
        prompt->thread = std::thread(PromptMain, prompt);
    } catch (...) {
        // The std::thread constructor throws when no thread can be made. Giving busy back lets a
        // later request try again.
        KYT_LOG_E(TAG, "cannot start the access prompt");
        prompt->busy = false;
        return false;
    }
    return true;
}

bool KytAccessPrompt_IsBusy(KytAccessPrompt* prompt)
{
    return prompt && prompt->busy;
}

// ---- Viewer companion ----

struct KytShareeEx {
    KytSharee* sharee = nullptr;
    void* server = nullptr;
    // Clipboard, file transfer, exec, chat. Filled and emptied on the session's receive thread; the lock keeps the
    // window thread's focus calls off a companion being freed (the companion leaves its slot under the lock and is
    // freed outside it, so no one waits for its thread while holding the lock).
    std::mutex lock;
    void* companions[4] = {};
    // Remembered so that a companion created after the window gained focus can still be told.
    bool focused = false; // the session window has the keyboard focus
    KytServerLoopbackFn isLoopback = nullptr;
    void* settings = nullptr;
};

namespace {

// The cast holds only if a KytSessionExtension lies at the very start of the session object, for
// sharee and sharer alike.
KytSessionExtension* ExtensionOf(void* session)
{
    return static_cast<KytSessionExtension*>(session);
}

void FreeCompanionSlot(KytShareeEx* companion, int slot, const char* name)
{
    void* object = nullptr;
    {
        std::lock_guard<std::mutex> guard(companion->lock);
        object = companion->companions[slot];
        companion->companions[slot] = nullptr;
    }
    if (!object)
        return;
    // The operations are looked up again here rather than kept with the object, so they must stay
    // registered while companions exist. Without a free operation the object is only taken out of
    // its slot.
    const KytChannelCompanionOps ops = KytChannelCompanions_Get(name);
    if (ops.free)
        ops.free(object);
}

} // namespace

KytShareeEx* KytShareeEx_New(KytSharee* sharee)
{
    if (!sharee)
        return nullptr;
    auto* companion = new (std::nothrow) KytShareeEx{};
    if (!companion)
        return nullptr;
    companion->sharee = sharee;
    KytSessionExtension* slot = ExtensionOf(sharee);
    slot->object = companion;
    // Besides releasing the companion, this pointer marks the slot's type: KytShareeEx_Of compares
    // it before casting the object.
    slot->free = KytShareeEx_Free;
    return companion;
}

// Takes a void pointer to fit the extension's free slot. Companions go first, in slot order,
// because freeing them needs the lock and slots of this object.
void KytShareeEx_Free(void* object)
{
    auto* companion = static_cast<KytShareeEx*>(object);
    if (!companion)
        return;
    for (int i = 0; i < 4; ++i)
        FreeCompanionSlot(companion, i, g_ops[i].name);
    delete companion;
}

// Both values are needed for the loopback question; until they are set,
// KytShareeEx_IsConnectionLoopback answers false.
void KytShareeEx_SetServer(KytShareeEx* companion, void* server, KytServerLoopbackFn isLoopback)
{
    if (!companion)
        return;
    companion->server = server;
    companion->isLoopback = isLoopback;
}

void KytShareeEx_SetSettings(KytShareeEx* companion, void* settings)
{
    if (companion)
        companion->settings = settings;
}

// Gives -1 only when a registered create returns null. An unknown channel, a second open and a
// missing create all count as success, so a channel can work without a companion.
int KytShareeEx_ChannelOpen(void* object, const char* name, int32_t, void* channel)
{
    auto* companion = static_cast<KytShareeEx*>(object);
    const int slot = SlotOf(name);
    if (!companion || slot < 0)
        return 1;
    // Read without the lock, which relies on slots being changed on the receive thread alone.
    if (companion->companions[slot])
        return 1; // one companion per channel
    const KytChannelCompanionOps ops = KytChannelCompanions_Get(name);
    if (!ops.create) {
        KYT_LOG_D(TAG, "no companion for %s in this build", name);
        return 1;
    }
    // Only chat receives the settings pointer, so KytShareeEx_SetSettings has to run before the
    // chat channel opens.
    const bool chat = slot == 3;
    void* made = ops.create(channel, false, chat ? companion->settings : nullptr);
    if (!made)
        return -1;
    // Storing the companion and reading focused share one lock. A focus change arriving at the
    // same time either finds the new companion or has already updated focused, so it is not lost.
    std::lock_guard<std::mutex> guard(companion->lock);
    companion->companions[slot] = made;
    // A window that has had the focus since before the channel opened hands it over now.
    if (ops.focus && companion->focused)
        ops.focus(made, true);
    return 1;
}

// Always reports success, including for a channel without a companion or without a start
// operation. The call is made outside the lock.
int KytShareeEx_ChannelStart(void* object, const char* name)
{
    auto* companion = static_cast<KytShareeEx*>(object);
    const int slot = SlotOf(name);
    if (!companion || slot < 0 || slot == 2 || !companion->companions[slot])
        return 1; // the exec companion has nothing to start
    const KytChannelCompanionOps ops = KytChannelCompanions_Get(name);
    if (ops.start)
        ops.start(companion->companions[slot]);
    return 1;
}

int KytShareeEx_ChannelClose(void* object, const char* name)
{
    auto* companion = static_cast<KytShareeEx*>(object);
    const int slot = SlotOf(name);
    if (companion && slot >= 0)
        FreeCompanionSlot(companion, slot, name);
    return 1;
}

bool KytShareeEx_IsConnectionLoopback(void* object, const char* host, uint16_t port)
{
    auto* companion = static_cast<KytShareeEx*>(object);
    if (!companion || !companion->server || !companion->isLoopback)
        return false;
    return companion->isLoopback(companion->server, host, port);
}

void* KytShareeEx_GetCompanion(KytShareeEx* companion, const char* name)
{
    const int slot = SlotOf(name);
    if (!companion || slot < 0)
        return nullptr;
    // The lock covers the lookup only. The returned pointer is no longer valid once the channel
    // closes and its companion is freed.
    std::lock_guard<std::mutex> guard(companion->lock);
    return companion->companions[slot];
}

bool KytShareeEx_Show(KytShareeEx* companion, const char* name)
{
    const int slot = SlotOf(name);
    if (!companion || slot < 0)
        return false;
    const KytChannelCompanionOps ops = KytChannelCompanions_Get(name);
    std::lock_guard<std::mutex> guard(companion->lock);
    if (!companion->companions[slot] || !ops.show)
        return false;
    // Called under the lock so that the companion cannot be freed meanwhile. The mutex is not
    // recursive, so show must not call back into functions here that take it, such as
    // KytShareeEx_HasFocus.
    ops.show(companion->companions[slot]);
    return true;
}

KytShareeEx* KytShareeEx_Of(KytSharee* sharee)
{
    KytSessionExtension* slot = sharee ? ExtensionOf(sharee) : nullptr;
    // A slot filled by something else, for instance by KytSharerEx_New, has a different free
    // function and yields null instead of a wrong cast.
    return slot && slot->free == KytShareeEx_Free ? static_cast<KytShareeEx*>(slot->object) : nullptr;
}

void KytShareeEx_SetFocus(KytShareeEx* companion, bool focused)
{
    if (!companion)
        return;
    std::lock_guard<std::mutex> guard(companion->lock);
    // Only the log line depends on a change; the companions below are told on every call, even
    // when the state is the same.
    if (companion->focused != focused)
        KYT_LOG_D(TAG, "the session window %s the keyboard focus", focused ? "has" : "lost");
    companion->focused = focused;
    for (int i = 0; i < 4; ++i) {
        if (!companion->companions[i])
            continue;
        // Takes g_opsLock while the companion lock is held. That order cannot deadlock as long as
        // no code takes the two the other way round.
        const KytChannelCompanionOps ops = KytChannelCompanions_Get(g_ops[i].name);
        if (ops.focus)
            ops.focus(companion->companions[i], focused);
    }
}

bool KytShareeEx_HasFocus(KytShareeEx* companion)
{
    if (!companion)
        return false;
    std::lock_guard<std::mutex> guard(companion->lock);
    return companion->focused;
}

// ---- Sharer companion ----

struct KytSharerEx {
    KytSharer* sharer;
    void* application;
};

namespace {

// Deletes the record alone; the sharer and the application it points to are not owned.
void FreeSharerEx(void* object)
{
    delete static_cast<KytSharerEx*>(object);
}

} // namespace

KytSharerEx* KytSharerEx_New(KytSharer* sharer)
{
    if (!sharer)
        return nullptr;
    auto* companion = new (std::nothrow) KytSharerEx{sharer, nullptr};
    if (!companion)
        return nullptr;
    KytSessionExtension* slot = ExtensionOf(sharer);
    slot->object = companion;
    slot->free = FreeSharerEx;
    return companion;
}

void KytSharerEx_SetApplication(KytSharerEx* companion, void* application)
{
    if (companion)
        companion->application = application;
}

void* KytSharerEx_GetApplication(KytSharerEx* companion)
{
    return companion ? companion->application : nullptr;
}

KytSharer* KytSharerEx_GetSharer(KytSharerEx* companion)
{
    return companion ? companion->sharer : nullptr;
}

// ---- Local channel companion ----

struct KytLocalChannelEx {
    KytLocalChannel* channel;
    // Owned by this record and freed with it, unlike the channel.
    KytAccessPrompt* prompt;
};

namespace {

KytLocalChannelEx* CompanionOf(KytLocalChannel* channel)
{
    return static_cast<KytLocalChannelEx*>(KytLocalChannel_GetCompanion(channel));
}

// The answer is sent later from the prompt thread, so this handler does not wait for the user's
// decision.
void OnAccessRequest(KytLocalChannel* channel, uint16_t item, uint16_t seconds)
{
    KytLocalChannelEx* companion = CompanionOf(channel);
    if (!companion)
        return;
    if (!KytAccessPrompt_Start(companion->prompt, channel, item, seconds))
        KYT_LOG_I(TAG, "access request for item %u dropped: a prompt is already shown", item);
}

// Calls one operation of the companion of a channel of the same host, when that companion exists.
void CallCompanion(KytLocalChannel* channel, const char* name, void (*KytChannelCompanionOps::*op)(void*))
{
    void* other = KytLocalChannel_GetChannelByName(channel, name);
    if (!other) {
        KYT_LOG_D(TAG, "no %s companion to call", name);
        return;
    }
    const KytChannelCompanionOps ops = KytChannelCompanions_Get(name);
    if (ops.*op)
        (ops.*op)(other);
}

void OnShowTransfers(KytLocalChannel* channel)
{
    CallCompanion(channel, KYT_CHANNEL_NAME_FILE_TRANSFER, &KytChannelCompanionOps::show);
}

void OnSendFile(KytLocalChannel* channel)
{
    CallCompanion(channel, KYT_CHANNEL_NAME_FILE_TRANSFER, &KytChannelCompanionOps::sendFile);
}

void OnShowChat(KytLocalChannel* channel)
{
    CallCompanion(channel, KYT_CHANNEL_NAME_CHAT, &KytChannelCompanionOps::show);
}

} // namespace

KytLocalChannelEx* KytLocalChannelEx_New(KytLocalChannel* channel)
{
    if (!channel)
        return nullptr;
    auto* companion = new (std::nothrow) KytLocalChannelEx{channel, KytAccessPrompt_New()};
    if (!companion)
        return nullptr;
    if (!companion->prompt) {
        delete companion;
        return nullptr;
    }
    // Set before the handlers, because OnAccessRequest finds its prompt through this pointer and
    // ignores requests while it is null.
    KytLocalChannel_SetCompanion(channel, companion);
    KytLocalChannel_SetAccessRequestHandler(channel, OnAccessRequest);
    KytLocalChannel_SetRequestHandler(channel, KYT_LOCAL_IRP_REQUEST_3, OnShowTransfers);
    KytLocalChannel_SetRequestHandler(channel, KYT_LOCAL_IRP_REQUEST_4, OnSendFile);
    KytLocalChannel_SetRequestHandler(channel, KYT_LOCAL_IRP_REQUEST_5, OnShowChat);
    return companion;
}

void KytLocalChannelEx_Free(KytLocalChannelEx* companion)
{
    if (!companion)
        return;
    // Joins a running prompt, whose thread still sends its answer through the channel, so the
    // channel must outlive this call.
    KytAccessPrompt_Free(companion->prompt);
    // If another companion has since taken this one's place on the channel, its handlers are left
    // alone.
    if (companion->channel && KytLocalChannel_GetCompanion(companion->channel) == companion) {
        KytLocalChannel_SetAccessRequestHandler(companion->channel, nullptr);
        for (uint32_t type : {KYT_LOCAL_IRP_REQUEST_3, KYT_LOCAL_IRP_REQUEST_4, KYT_LOCAL_IRP_REQUEST_5})
            KytLocalChannel_SetRequestHandler(companion->channel, type, nullptr);
        KytLocalChannel_SetCompanion(companion->channel, nullptr);
    }
    delete companion;
}

KytAccessPrompt* KytLocalChannelEx_GetPrompt(KytLocalChannelEx* companion)
{
    return companion ? companion->prompt : nullptr;
}

// ---- Client control ----

KytClientControlProxy* KytClientControlProxy_New(void* owner)
{
    // Zeroed memory leaves every function slot null, so each call gives -1 until its slot is
    // filled in. It comes from calloc and must be released with KytClientControlProxy_Free, which
    // leaves the owner untouched.
    auto* proxy = static_cast<KytClientControlProxy*>(std::calloc(1, sizeof(KytClientControlProxy)));
    if (proxy)
        proxy->owner = owner;
    return proxy;
}

void KytClientControlProxy_Free(KytClientControlProxy* proxy)
{
    std::free(proxy);
}

namespace {

// Shared by all the wrappers below, which differ in the slot they name. A null proxy or an empty
// slot gives -1; otherwise the function's own result is returned. The proxy is passed along so
// that the function can reach its owner.
int32_t Forward(KytClientControlProxy* proxy, KytClientControlFn KytClientControlProxy::*slot, void* argument)
{
    if (!proxy || !(proxy->*slot))
        return -1;
    return (proxy->*slot)(proxy, argument);
}

} // namespace

int32_t KytClientControlProxy_GetVazInfo(KytClientControlProxy* proxy, void* argument)
{
    return Forward(proxy, &KytClientControlProxy::GetVazInfo, argument);
}

int32_t KytClientControlProxy_ClientTerminate(KytClientControlProxy* proxy, void* argument)
{
    return Forward(proxy, &KytClientControlProxy::ClientTerminate, argument);
}

// Runs the same slot as KytClientControlProxy_ClientTerminate, so on one proxy both names reach
// the same function.
int32_t KytChannelHostProxy_Terminate(KytClientControlProxy* proxy, void* argument)
{
    return Forward(proxy, &KytClientControlProxy::ClientTerminate, argument);
}

int32_t KytClientControlProxy_SessionStart(KytClientControlProxy* proxy, void* argument)
{
    return Forward(proxy, &KytClientControlProxy::SessionStart, argument);
}

// Shares the SessionStart slot; what the call does depends on the function the proxy's creator put
// there.
int32_t KytChannelHostProxy_ShowFileTransfers(KytClientControlProxy* proxy, void* argument)
{
    return Forward(proxy, &KytClientControlProxy::SessionStart, argument);
}

int32_t KytClientControlProxy_SessionStop(KytClientControlProxy* proxy, void* argument)
{
    return Forward(proxy, &KytClientControlProxy::SessionStop, argument);
}

// Shares the SessionStop slot with KytClientControlProxy_SessionStop, so filling it serves both
// names.
int32_t KytChannelHostProxy_SendFile(KytClientControlProxy* proxy, void* argument)
{
    return Forward(proxy, &KytClientControlProxy::SessionStop, argument);
}

int32_t KytClientControlProxy_SharerSuspend(KytClientControlProxy* proxy, void* argument)
{
    return Forward(proxy, &KytClientControlProxy::SharerSuspend, argument);
}

// Shares the SharerSuspend slot, so a proxy cannot give this call and
// KytClientControlProxy_SharerSuspend different functions.
int32_t KytChannelHostProxy_ShowChatWindow(KytClientControlProxy* proxy, void* argument)
{
    return Forward(proxy, &KytClientControlProxy::SharerSuspend, argument);
}

int32_t KytClientControlProxy_SharerResume(KytClientControlProxy* proxy, void* argument)
{
    return Forward(proxy, &KytClientControlProxy::SharerResume, argument);
}

int32_t KytClientControlProxy_SharerDisconnect(KytClientControlProxy* proxy, void* argument)
{
    return Forward(proxy, &KytClientControlProxy::SharerDisconnect, argument);
}
