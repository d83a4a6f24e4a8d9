/*
 * Connects a file transfer channel to a window that shows its transfers and passes on the user's
 * requests. Channel hooks turn each event into a notice, which goes either straight to the
 * interface's own Post function or into a queue that the window thread empties with Dispatch. User
 * requests go the other way: through that queue or the User functions into a table of named
 * callbacks, and from there into the channel. The companion ties both ends together and guards its
 * window pointer with a lock, as hooks and the window thread share it. Starting launches the
 * window thread before the channel; stopping ends the channel first, so that no hook can outlive
 * the window.
 */
#include "channel/filetransfer/companion.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "utils/app.h"
#include "core/settings.h"
#include "utils/file.h"
#include "utils/log.h"

namespace {

constexpr const char* TAG = "KytFileTransfer";

// ---- The default window: no user interface, every notification logged ----

void* DefaultCreate(KytFileTransferWindow* window, void*)
{
    // The window stands in as its own interface object, because KytFileTransferWindow_New takes a
    // null result for a failed creation.
    return window;
}

void DefaultDestroy(void*)
{
}

void DefaultShow(void*)
{
}

int DefaultChooseFile(void*, char*, size_t)
{
    // With no one to ask, no file is ever chosen, so every send that starts with the chooser ends
    // there without a transfer.
    return -1;
}

void DefaultAddEntry(void*, uint16_t id, uint64_t size, const char* path, bool sending)
{
    KYT_LOG_I(TAG, "transfer %u: %s %s (%llu bytes)", id, sending ? "sending" : "receiving", path ? path : "",
              static_cast<unsigned long long>(size));
}

void DefaultNotice(void*, const KytFileTransferNotice* notice)
{
    switch (notice->kind) {
    case KYT_FILE_TRANSFER_NOTICE_FINISHED:
        KYT_LOG_I(TAG, "transfer %u: finished after %llu bytes", notice->id,
                  static_cast<unsigned long long>(notice->value));
        break;
    case KYT_FILE_TRANSFER_NOTICE_FAILED:
        KYT_LOG_I(TAG, "transfer %u: failed", notice->id);
        break;
    case KYT_FILE_TRANSFER_NOTICE_PAUSED:
        KYT_LOG_I(TAG, "transfer %u: paused", notice->id);
        break;
    case KYT_FILE_TRANSFER_NOTICE_RESUMED:
        KYT_LOG_I(TAG, "transfer %u: resumed", notice->id);
        break;
    case KYT_FILE_TRANSFER_NOTICE_CANCELLED:
        KYT_LOG_I(TAG, "transfer %u: cancelled", notice->id);
        break;
    case KYT_FILE_TRANSFER_NOTICE_COMPLETED:
        KYT_LOG_I(TAG, "transfer %u: completed", notice->id);
        break;
    default:
        KYT_LOG_D(TAG, "transfer %u: notification %u (%llu)", notice->id, notice->kind,
                  static_cast<unsigned long long>(notice->value));
        break;
    }
}

const KytFileTransferWindowOps DEFAULT_OPS = {DefaultCreate,   DefaultDestroy, DefaultShow, DefaultChooseFile,
                                              DefaultAddEntry, DefaultNotice,  nullptr};

std::mutex g_opsLock;
KytFileTransferWindowOps g_ops = DEFAULT_OPS;

// Hands out a copy, so the lock is not held while an interface function runs and a concurrent
// SetOps cannot change the table halfway through a caller's use of it.
KytFileTransferWindowOps Ops()
{
    std::lock_guard<std::mutex> guard(g_opsLock);
    return g_ops;
}

// The window's callback table, in the order of WindowCallbackIndex.
enum WindowCallbackIndex { CB_CREATE, CB_RETRY, CB_CANCEL, CB_SUSPEND, CB_RESUME };
// Registration finds an entry by name while UserCreate and UserRetry use the enum index, so a new
// entry must take the same position in both. Five named entries and the closing null one make six,
// the size of the callbacks array in the window.
const KytCallback WINDOW_CALLBACKS[] = {
    KytCallback_Declare<KytFileTransferWindowCreateFn>("Create"),
    KytCallback_Declare<KytFileTransferWindowRetryFn>("Retry"),
    KytCallback_Declare<KytFileTransferWindowIdFn>("Cancel"),
    KytCallback_Declare<KytFileTransferWindowIdFn>("Suspend"),
    KytCallback_Declare<KytFileTransferWindowIdFn>("Resume"),
    {nullptr, nullptr, nullptr},
};

} // namespace

struct KytFileTransferWindow {
    // Copied from the global table at creation: a later SetOps does not change the functions of a
    // window that already exists.
    KytFileTransferWindowOps ops{};
    void* ui = nullptr;
    KytCallback callbacks[6]{};
    std::mutex lock; // the notifications and the callbacks
    std::deque<KytFileTransferNotice> notices;
    kyt_event pending = nullptr; // signalled while notices wait
};

// A null table brings the logging defaults back. The change reaches windows created afterwards and
// the next ChooseFile call, which reads the global table.
void KytFileTransferWindow_SetOps(const KytFileTransferWindowOps* ops)
{
    std::lock_guard<std::mutex> guard(g_opsLock);
    g_ops = ops ? *ops : DEFAULT_OPS;
}

KytFileTransferWindow* KytFileTransferWindow_New(void* owner)
{
    auto* window = new (std::nothrow) KytFileTransferWindow();
    if (!window)
        return nullptr;
    window->ops = Ops();
    KytCallback_Init(window->callbacks, WINDOW_CALLBACKS);
    window->pending = kyt_event_create(true, false);
    // Create comes last because it receives the window: the functions, the callback table and the
    // event are in place by then, should the interface use them at once. A failed event or a
    // missing Create function counts as a failed creation, just like a null result.
    window->ui = window->pending && window->ops.Create ? window->ops.Create(window, owner) : nullptr;
    if (!window->ui) {
        if (window->pending)
            kyt_event_close(window->pending);
        delete window;
        return nullptr;
    }
    return window;
}

void KytFileTransferWindow_Free(KytFileTransferWindow* window)
{
    if (!window)
        return;
    // The interface goes first, while the window and its event still exist for anything it does on
    // its way out. No other thread may still use the window here, which is why WindowThread clears
    // the companion's pointer beforehand. Notices still queued are discarded with the window.
    if (window->ops.Destroy)
        window->ops.Destroy(window->ui);
    kyt_event_close(window->pending);
    delete window;
}

void KytFileTransferWindow_Show(KytFileTransferWindow* window)
{
    if (window && window->ops.Show)
        window->ops.Show(window->ui);
}

bool KytFileTransferWindow_RegisterCallback(KytFileTransferWindow* window, const char* name,
                                            KytCallbackFunction function, void* context)
{
    if (!window)
        return false;
    std::lock_guard<std::mutex> guard(window->lock);
    return KytCallback_Register(window->callbacks, name, function, context);
}

int KytFileTransferWindow_ChooseFile(void* owner, char* buffer, size_t size)
{
    // Reads the global table and not a window's copy, since SendFileAction asks for a file without
    // having a window at hand.
    const KytFileTransferWindowOps ops = Ops();
    if (!buffer || size == 0 || !ops.ChooseFile)
        return -1;
    buffer[0] = '\0';
    const int result = ops.ChooseFile(owner, buffer, size);
    // Terminates the buffer whatever the interface wrote. The result is 1 only for an answer of 1
    // with a non-empty path: with size 1 this line always leaves an empty string, so even an
    // answer of 1 becomes -1.
    buffer[size - 1] = '\0';
    return result == 1 && buffer[0] ? 1 : -1;
}

void KytFileTransferWindow_AddEntry(KytFileTransferWindow* window, uint16_t id, uint64_t size, const char* path,
                                    bool sending)
{
    if (window && window->ops.AddEntry)
        window->ops.AddEntry(window->ui, id, size, path, sending);
}

namespace {

// Common path of all notifications. Callable from any thread that knows the window stays alive
// during the call; a null window drops the notice. The path is copied into the notice, so the
// caller's string need not outlive the call.
void Post(KytFileTransferWindow* window, uint32_t kind, uint16_t id, uint64_t value, uint8_t flag = 0,
          const char* path = nullptr, int32_t result = 0)
{
    if (!window)
        return;
    KytFileTransferNotice notice{};
    notice.kind = kind;
    notice.id = id;
    notice.value = value;
    notice.flag = flag;
    notice.result = result;
    if (path) {
        // A cut path would name another file: it is not passed on at all.
        if (strlen(path) >= sizeof(notice.path)) {
            KYT_LOG_W(TAG, "transfer %u: a path of %zu bytes is too long to pass on", id, strlen(path));
            return;
        }
        memcpy(notice.path, path, strlen(path) + 1);
    }
    // An interface on a thread of its own takes its notifications at once; requests are this thread's work.
    if (kind != KYT_FILE_TRANSFER_NOTICE_REQUEST && window->ops.Post) {
        // Runs on the posting thread, and for the hooks with the companion's windowLock held. The
        // interface's Post must therefore not call back into anything that takes that lock, such
        // as KytFileTransferChannelEx_GetWindow, or the thread would block on itself. Commands and
        // show notices take this way too, so Dispatch does not see them when the interface has a
        // Post function.
        if (window->ops.Post(window->ui, &notice) != 1)
            KYT_LOG_D(TAG, "transfer %u: notification %u not passed on", id, kind);
        return;
    }
    std::lock_guard<std::mutex> guard(window->lock);
    try {
        window->notices.push_back(notice);
    } catch (...) {
        // Out of memory loses this one notice; the exception must not travel on into the hook that
        // posted it.
        return;
    }
    // Set while the lock is still held. Dispatch resets the event under the same lock and only
    // when the queue is empty, so a notice can't be queued with its signal wiped out just after.
    kyt_event_set(window->pending);
}

// A copy of the entry, taken under the lock; an empty one for an unknown name.
KytCallback Callback(KytFileTransferWindow* window, int index)
{
    // The copy lets the callback run without the lock. WindowCreate, for one, posts a failure
    // notice from inside its callback, and Post takes this same lock.
    if (index < 0)
        return KytCallback{};
    std::lock_guard<std::mutex> guard(window->lock);
    return window->callbacks[index];
}

} // namespace

void KytFileTransferWindow_PostNewEntry(KytFileTransferWindow* window, uint16_t id, uint64_t size, const char* path,
                                        uint8_t flag)
{
    Post(window, KYT_FILE_TRANSFER_NOTICE_NEW_ENTRY, id, size, flag, path);
}

void KytFileTransferWindow_PostProgress(KytFileTransferWindow* window, uint16_t id, uint64_t bytes)
{
    Post(window, KYT_FILE_TRANSFER_NOTICE_PROGRESS, id, bytes);
}

void KytFileTransferWindow_PostFinished(KytFileTransferWindow* window, uint16_t id, uint64_t bytes)
{
    Post(window, KYT_FILE_TRANSFER_NOTICE_FINISHED, id, bytes);
}

void KytFileTransferWindow_PostFailed(KytFileTransferWindow* window, uint16_t id)
{
    Post(window, KYT_FILE_TRANSFER_NOTICE_FAILED, id, 0);
}

void KytFileTransferWindow_PostPaused(KytFileTransferWindow* window, uint16_t id)
{
    Post(window, KYT_FILE_TRANSFER_NOTICE_PAUSED, id, 0);
}

void KytFileTransferWindow_PostResumed(KytFileTransferWindow* window, uint16_t id)
{
    Post(window, KYT_FILE_TRANSFER_NOTICE_RESUMED, id, 0);
}

void KytFileTransferWindow_PostCancelled(KytFileTransferWindow* window, uint16_t id)
{
    Post(window, KYT_FILE_TRANSFER_NOTICE_CANCELLED, id, 0);
}

void KytFileTransferWindow_PostCompleted(KytFileTransferWindow* window, uint16_t id)
{
    Post(window, KYT_FILE_TRANSFER_NOTICE_COMPLETED, id, 0);
}

void KytFileTransferWindow_PostCommand(KytFileTransferWindow* window, uint32_t wParam)
{
    Post(window, KYT_FILE_TRANSFER_NOTICE_COMMAND, 0, wParam);
}

void KytFileTransferWindow_PostRequest(KytFileTransferWindow* window, uint8_t request, uint16_t id, const char* path)
{
    Post(window, KYT_FILE_TRANSFER_NOTICE_REQUEST, id, 0, request, path);
}

namespace {

// One user request on the window thread, answered with a result notification.
void RunRequest(KytFileTransferWindow* window, const KytFileTransferNotice& request)
{
    // Starts as the requested id; a retry callback may change it through the pointer.
    uint16_t id = request.id;
    int result = -1;
    switch (request.flag) {
    case KYT_FILE_TRANSFER_REQUEST_CREATE:
        result = KytFileTransferWindow_UserCreate(window, request.path);
        break;
    case KYT_FILE_TRANSFER_REQUEST_RETRY:
        result = KytFileTransferWindow_UserRetry(window, request.path, &id);
        break;
    case KYT_FILE_TRANSFER_REQUEST_CANCEL:
        result = KytFileTransferWindow_UserCommand(window, "Cancel", id);
        break;
    case KYT_FILE_TRANSFER_REQUEST_SUSPEND:
        result = KytFileTransferWindow_UserCommand(window, "Suspend", id);
        break;
    case KYT_FILE_TRANSFER_REQUEST_RESUME:
        result = KytFileTransferWindow_UserCommand(window, "Resume", id);
        break;
    default:
        KYT_LOG_W(TAG, "KytFileTransferWindow_Dispatch: unknown request %u", request.flag);
        return;
    }
    // Carries the id as requested and, in value, the id after the call. A create request posted
    // with id 0 is thus answered with id 0, value 0, the create flag and a result of 1 or -1. The
    // answer itself goes through Post, so without an interface Post function it joins the queue
    // and the running Dispatch delivers it.
    Post(window, KYT_FILE_TRANSFER_NOTICE_RESULT, request.id, id, request.flag, nullptr, result);
}

} // namespace

kyt_event KytFileTransferWindow_GetEvent(KytFileTransferWindow* window)
{
    return window ? window->pending : nullptr;
}

// Empties the queue on the calling thread, including notices that arrive while it works, and
// returns only once it finds the queue empty. Calling it with nothing queued does no harm.
void KytFileTransferWindow_Dispatch(KytFileTransferWindow* window)
{
    if (!window)
        return;
    for (;;) {
        KytFileTransferNotice notice{};
        {
            // Held just long enough to take one notice. Handling it outside the lock is required,
            // because requests and callbacks post new notices themselves.
            std::lock_guard<std::mutex> guard(window->lock);
            if (window->notices.empty()) {
                kyt_event_reset(window->pending);
                return;
            }
            notice = window->notices.front();
            window->notices.pop_front();
        }
        if (notice.kind == KYT_FILE_TRANSFER_NOTICE_COMMAND) {
            // Only the bits above the lower 16 select the command: 0x04B00000 >> 16 is 0x4B0,
            // which is 1200, and any lower 16 bits give the same match. Other commands are dropped
            // without a message.
            if ((notice.value >> 16) == 1200) {
                char path[KYT_PATH_MAX_SIZE];
                if (KytFileTransferWindow_ChooseFile(window->ui, path, sizeof(path)) == 1)
                    KytFileTransferWindow_UserCreate(window, path);
            }
            continue;
        }
        if (notice.kind == KYT_FILE_TRANSFER_NOTICE_REQUEST) {
            RunRequest(window, notice);
            continue;
        }
        if (notice.kind == KYT_FILE_TRANSFER_NOTICE_SHOW) {
            KytFileTransferWindow_Show(window);
            continue;
        }
        // The one kind that does not end with its own handling: after the entry is added, the
        // notice also goes to the interface's Notice function. A non-zero flag marks a file this
        // end sends.
        if (notice.kind == KYT_FILE_TRANSFER_NOTICE_NEW_ENTRY) {
            KytFileTransferWindow_Show(window);
            KytFileTransferWindow_AddEntry(window, notice.id, notice.value, notice.path, notice.flag != 0);
        }
        if (window->ops.Notice)
            window->ops.Notice(window->ui, &notice);
    }
}

int KytFileTransferWindow_UserCreate(KytFileTransferWindow* window, const char* path)
{
    if (!window)
        return -1;
    return KytCallback_Call<KytFileTransferWindowCreateFn>(Callback(window, CB_CREATE), -1, path);
}

int KytFileTransferWindow_UserRetry(KytFileTransferWindow* window, const char* path, uint16_t* id)
{
    if (!window)
        return -1;
    return KytCallback_Call<KytFileTransferWindowRetryFn>(Callback(window, CB_RETRY), -1, path, id);
}

int KytFileTransferWindow_UserCommand(KytFileTransferWindow* window, const char* name, uint16_t id)
{
    // Create and Retry are in the same table but take other arguments, so calling them with just
    // an id would use the wrong function type. A name not in the table yields an empty entry and
    // the -1 default.
    if (!window || !name || strcmp(name, "Create") == 0 || strcmp(name, "Retry") == 0)
        return -1;
    const KytCallback entry = Callback(window, KytCallback_IndexOf(WINDOW_CALLBACKS, name));
    return KytCallback_Call<KytFileTransferWindowIdFn>(entry, -1, id);
}

// ---- The companion ----

struct KytFileTransferChannelEx {
    KytFileTransferChannel* channel = nullptr;
    // Where both locks are needed, this one is taken first and the window's own lock inside it, as
    // when a hook posts. Taking them the other way round could deadlock.
    std::mutex windowLock; // held only to read or change the window pointer and to post through it
    KytFileTransferWindow* window = nullptr;
    KytSettings* settings = nullptr;
    uint8_t mode = 0;
    // Joinable from a successful launch until Stop joins it, even if the thread has already ended
    // because no window could be created. Start and Stop use this as their running flag.
    std::thread thread;
    kyt_event stop = nullptr;
};

namespace {

KytFileTransferChannelEx* Companion(KytFileTransferChannel* channel)
{
    return static_cast<KytFileTransferChannelEx*>(KytFileTransferChannel_GetContext(channel));
}

// Runs the post under the window lock, so the window thread cannot free the window meanwhile; dropped without one.
template <typename F> int WithWindow(KytFileTransferChannel* channel, F post)
{
    // Found through the channel's context on each call, so a channel without a companion simply
    // has its events dropped. The channel sees the same 1 whether or not a window took the notice.
    KytFileTransferChannelEx* companion = Companion(channel);
    if (!companion)
        return 1;
    std::lock_guard<std::mutex> guard(companion->windowLock);
    if (companion->window)
        post(companion->window);
    return 1;
}

const char* HookDownloadDirectory(KytFileTransferChannel* channel)
{
    KytFileTransferChannelEx* companion = Companion(channel);
    if (!companion || !companion->settings)
        return nullptr;
    // Refreshing here lets a changed download directory apply to the next file without restarting
    // the channel.
    KytSettings_Refresh(companion->settings);
    return KytSettings_GetFileDownloadPath(companion->settings);
}

int HookAbort(KytFileTransferChannel* channel, KytFileTransferSessionContext*, const KytFileTransferMsg* msg)
{
    return WithWindow(channel, [&](KytFileTransferWindow* w) { KytFileTransferWindow_PostFailed(w, msg->id); });
}

int HookCreateReq(KytFileTransferChannel* channel, KytFileTransferSessionContext* session,
                  const KytFileTransferMsg* msg)
{
    // The other end asks to send, so the flag is 0 and the entry appears as receiving.
    return WithWindow(channel, [&](KytFileTransferWindow* w) {
        KytFileTransferWindow_PostNewEntry(w, msg->id, msg->size, KytFileTransferSessionContext_GetFileName(session),
                                           0);
    });
}

int HookRetryReq(KytFileTransferChannel* channel, KytFileTransferSessionContext* session, const KytFileTransferMsg* msg)
{
    // Here the other end asks for a file again, so this end is the sender: flag 1, where a create
    // request has 0.
    return WithWindow(channel, [&](KytFileTransferWindow* w) {
        KytFileTransferWindow_PostNewEntry(w, msg->id, msg->size, KytFileTransferSessionContext_GetFileName(session),
                                           1);
    });
}

// Fills the slots for create and retry responses, which give the window nothing new to show.
int HookNothing(KytFileTransferChannel*, KytFileTransferSessionContext*, const KytFileTransferMsg*)
{
    return 1;
}

// Installed for both the suspend request and its response, so the window shows the pause whichever
// end asked for it. Resume, cancel and complete are paired in the same way.
int HookPaused(KytFileTransferChannel* channel, KytFileTransferSessionContext*, const KytFileTransferMsg* msg)
{
    return WithWindow(channel, [&](KytFileTransferWindow* w) { KytFileTransferWindow_PostPaused(w, msg->id); });
}

int HookResumed(KytFileTransferChannel* channel, KytFileTransferSessionContext*, const KytFileTransferMsg* msg)
{
    return WithWindow(channel, [&](KytFileTransferWindow* w) { KytFileTransferWindow_PostResumed(w, msg->id); });
}

int HookCancelled(KytFileTransferChannel* channel, KytFileTransferSessionContext*, const KytFileTransferMsg* msg)
{
    return WithWindow(channel, [&](KytFileTransferWindow* w) { KytFileTransferWindow_PostCancelled(w, msg->id); });
}

int HookCompleted(KytFileTransferChannel* channel, KytFileTransferSessionContext*, const KytFileTransferMsg* msg)
{
    return WithWindow(channel, [&](KytFileTransferWindow* w) { KytFileTransferWindow_PostCompleted(w, msg->id); });
}

int HookProgress(KytFileTransferChannel* channel, KytFileTransferSessionContext* session)
{
    return WithWindow(channel, [&](KytFileTransferWindow* w) {
        KytFileTransferWindow_PostProgress(w, KytFileTransferSessionContext_GetId(session),
                                           KytFileTransferSessionContext_GetTransferSize(session));
    });
}

int HookFinished(KytFileTransferChannel* channel, KytFileTransferSessionContext* session)
{
    // A received file that ended short of its announced size is not complete: the window shows it failed.
    const bool whole = KytFileTransferSessionContext_GetState(session) == KYT_FILE_TRANSFER_STATE_COMPLETE;
    const uint16_t id = KytFileTransferSessionContext_GetId(session);
    // The lambda runs before WithWindow returns, so reading the session inside it is as valid as
    // reading it above.
    return WithWindow(channel, [&](KytFileTransferWindow* w) {
        if (whole)
            KytFileTransferWindow_PostFinished(w, id, KytFileTransferSessionContext_GetTransferSize(session));
        else
            KytFileTransferWindow_PostFailed(w, id);
    });
}

// ---- Window callbacks, on the window thread ----

int WindowCreate(void* context, const char* path)
{
    auto* companion = static_cast<KytFileTransferChannelEx*>(context);
    if (!companion || !path)
        return -1;
    const uint64_t size = KytFile_Size(path);
    const uint16_t id = KytFileTransferChannel_GetNextId(companion->channel);
    KytFileTransferWindow* window;
    {
        // Only the pointer is read under the lock. It stays usable afterwards because this
        // callback runs on the window thread, and that thread frees the window only after its loop
        // has ended. Holding on would make hooks wait for the whole creation.
        std::lock_guard<std::mutex> guard(companion->windowLock);
        window = companion->window;
    }
    // The entry exists, marked as sending, before the request leaves.
    KytFileTransferWindow_AddEntry(window, id, size, path, true);
    KytFileTransferSessionContext* session = nullptr;
    if (KytFileTransferChannel_Create(companion->channel, &session, path) >= 1)
        return 1;
    // The entry does not stay as if the file were on its way.
    KytFileTransferWindow_PostFailed(window, id);
    return -1;
}

// Turns the channel's result into 1 or -1. The id is passed by value and left as it is, so the
// result notice shows the same number in both its id and its value.
int WindowRetry(void* context, const char* path, uint16_t* id)
{
    auto* companion = static_cast<KytFileTransferChannelEx*>(context);
    if (!companion || !path || !id)
        return -1;
    KytFileTransferSessionContext* session = nullptr;
    // A retry keeps the id it is given; the session itself may be gone already when the call returns.
    return KytFileTransferChannel_Retry(companion->channel, &session, path, *id) < 1 ? -1 : 1;
}

// Makes one callback of the id-only type out of each channel operation. The window knows transfers
// by id alone, so the session is looked up on every call, and an id without a session gives -1.
template <int (*Operation)(KytFileTransferChannel*, KytFileTransferSessionContext*)>
int WindowSessionOperation(void* context, uint16_t id)
{
    auto* companion = static_cast<KytFileTransferChannelEx*>(context);
    if (!companion)
        return -1;
    KytFileTransferSessionContext* session = KytFileTransferChannel_GetSessionById(companion->channel, id);
    if (!session)
        return -1;
    // The operation checks that the session still lives before it touches it.
    return Operation(companion->channel, session) >= 1 ? 1 : -1;
}

// Creates, serves and frees the window all on this one thread. If creation fails the thread ends,
// the window pointer stays null and transfers run on without being shown.
void WindowThread(KytFileTransferChannelEx* companion)
{
    KytSetThreadName("KytFileTransferWindow");
    KytFileTransferWindow* window = KytFileTransferWindow_New(nullptr);
    if (!window) {
        KYT_LOG_E(TAG, "cannot create the transfer window");
        return;
    }
    KytFileTransferChannelEx_SetWindow(companion, window);
    const kyt_event handles[2] = {companion->stop, KytFileTransferWindow_GetEvent(window)};
    for (;;) {
        kyt_wait_multi(2, handles, false, KYT_INFINITE);
        // Dispatches whichever event ended the wait, and looks at the stop event only afterwards.
        // Notices queued before a stop are therefore still delivered.
        KytFileTransferWindow_Dispatch(window);
        if (kyt_wait_single(companion->stop, 0) == KYT_WAIT_OBJECT_0)
            break;
    }
    {
        // Waits for a hook that is posting right now; later ones find null and drop their notice.
        // Only then can the window be freed.
        std::lock_guard<std::mutex> guard(companion->windowLock);
        companion->window = nullptr;
    }
    KytFileTransferWindow_Free(window);
}

} // namespace

KytFileTransferChannelEx* KytFileTransferChannelEx_New(KytFileTransferChannel* channel, uint8_t mode)
{
    if (!channel)
        return nullptr;
    auto* companion = new (std::nothrow) KytFileTransferChannelEx();
    if (!companion)
        return nullptr;
    companion->settings = KytSettings_New(0, nullptr);
    companion->stop = kyt_event_create(true, false);
    if (!companion->settings || !companion->stop) {
        // The channel member is still null at this point, so Free skips stopping and detaching,
        // and a failed creation leaves the caller's channel untouched.
        KytFileTransferChannelEx_Free(companion);
        return nullptr;
    }
    // Missing files leave the defaults; they are read again for every received file.
    KytApp* app = KytApp_Get();
    if (const char* user = KytApp_GetConfigFile(app))
        KytSettings_LoadFile(companion->settings, user);
    if (const char* system = KytApp_GetConfigFileEx(app, 1))
        KytSettings_ChainFile(companion->settings, system);
    // The file names come from the application object, so it is given back only after both have
    // been used.
    KytApp_Release();
    companion->channel = channel;
    companion->mode = mode;
    // The pace of this end's chunks: 100 ms between two chunks of a transfer unless the settings say otherwise.
    KytFileTransferChannel_SetChunkInterval(channel, KytSettings_GetFileTransferChunkInterval(companion->settings));
    // Set before the hooks, which find their companion through this context.
    KytFileTransferChannel_SetContext(channel, companion);
    KytFileTransferHooks hooks{};
    hooks.GetDownloadDirectory = HookDownloadDirectory;
    hooks.OnAbort = HookAbort;
    hooks.OnCreateReq = HookCreateReq;
    hooks.OnCreateRsp = HookNothing;
    hooks.OnRetryReq = HookRetryReq;
    hooks.OnRetryRsp = HookNothing;
    hooks.OnSuspendReq = HookPaused;
    hooks.OnSuspendRsp = HookPaused;
    hooks.OnResumeReq = HookResumed;
    hooks.OnResumeRsp = HookResumed;
    hooks.OnCancelReq = HookCancelled;
    hooks.OnCancelRsp = HookCancelled;
    hooks.OnCompleteReq = HookCompleted;
    hooks.OnCompleteRsp = HookCompleted;
    hooks.OnProgress = HookProgress;
    hooks.OnFinished = HookFinished;
    KytFileTransferChannel_SetHooks(channel, &hooks);
    return companion;
}

int KytFileTransferChannelEx_Start(KytFileTransferChannelEx* companion)
{
    if (!companion)
        return -1;
    // Already running. Assigning a new thread over a joinable one would end the process through
    // std::terminate.
    if (companion->thread.joinable())
        return 1;
    // Clears the signal of an earlier Stop; without this a restarted window thread would leave its
    // loop after the first pass.
    kyt_event_reset(companion->stop);
    try {
        companion->thread = std::thread(WindowThread, companion);
    } catch (...) {
        return -1;
    }
    return KytFileTransferChannel_Start(companion->channel);
}

// Can be called repeatedly and be followed by a new Start, as the thread is no longer joinable
// after the join. It must not be called on the window thread, for instance from a window callback,
// because that thread would then wait for itself.
int KytFileTransferChannelEx_Stop(KytFileTransferChannelEx* companion)
{
    if (!companion)
        return -1;
    // The worker, and with it every hook, has ended before the window goes.
    KytFileTransferChannel_Stop(companion->channel);
    if (companion->thread.joinable()) {
        kyt_event_set(companion->stop);
        companion->thread.join();
    }
    return 1;
}

void KytFileTransferChannelEx_Free(KytFileTransferChannelEx* companion)
{
    if (!companion)
        return;
    if (companion->channel) {
        // Has to come before the delete: destroying a joinable std::thread terminates the process,
        // and the window thread uses this object until it ends. The channel is only detached here,
        // not freed; it stays with the caller.
        KytFileTransferChannelEx_Stop(companion);
        KytFileTransferChannel_SetHooks(companion->channel, nullptr);
        KytFileTransferChannel_SetContext(companion->channel, nullptr);
    }
    if (companion->stop)
        kyt_event_close(companion->stop);
    KytSettings_Free(companion->settings);
    delete companion;
}

void KytFileTransferChannelEx_SetWindow(KytFileTransferChannelEx* companion, KytFileTransferWindow* window)
{
    if (!companion)
        return;
    {
        std::lock_guard<std::mutex> guard(companion->windowLock);
        companion->window = window;
    }
    if (!window)
        return;
    // Registered after the pointer is already visible to others. A request posted in between just
    // waits in the queue, since WindowThread begins to dispatch once this function has returned.
    // The companion is the context of each callback, so it has to outlive the window.
    KytFileTransferWindow_RegisterCallback(window, "Create", WindowCreate, companion);
    KytFileTransferWindow_RegisterCallback(window, "Retry", WindowRetry, companion);
    KytFileTransferWindow_RegisterCallback(window, "Cancel", WindowSessionOperation<KytFileTransferChannel_Cancel>,
                                           companion);
    KytFileTransferWindow_RegisterCallback(window, "Suspend", WindowSessionOperation<KytFileTransferChannel_Suspend>,
                                           companion);
    KytFileTransferWindow_RegisterCallback(window, "Resume", WindowSessionOperation<KytFileTransferChannel_Resume>,
                                           companion);
}

// The lock covers only the read. The pointer is good until the window thread ends, so a caller
// must not keep it beyond Stop.
KytFileTransferWindow* KytFileTransferChannelEx_GetWindow(KytFileTransferChannelEx* companion)
{
    if (!companion)
        return nullptr;
    std::lock_guard<std::mutex> guard(companion->windowLock);
    return companion->window;
}

// Asks for the file on the calling thread. No choice is not an error: with the default interface
// ChooseFile gives -1, nothing is sent and the result is still 1. The entry is posted only after
// the channel has accepted the file, so a refused one returns -1 and leaves no entry behind.
int KytFileTransferChannelEx_SendFileAction(KytFileTransferChannelEx* companion, void*)
{
    if (!companion)
        return -1;
    char path[KYT_PATH_MAX_SIZE];
    if (KytFileTransferWindow_ChooseFile(nullptr, path, sizeof(path)) != 1)
        return 1;
    const uint64_t size = KytFile_Size(path);
    const uint16_t id = KytFileTransferChannel_GetNextId(companion->channel);
    KytFileTransferSessionContext* session = nullptr;
    if (KytFileTransferChannel_Create(companion->channel, &session, path) < 1)
        return -1;
    std::lock_guard<std::mutex> guard(companion->windowLock);
    KytFileTransferWindow_PostNewEntry(companion->window, id, size, path, 1);
    return 1;
}

int KytFileTransferChannelEx_ShowTransfersAction(KytFileTransferChannelEx* companion, void*)
{
    if (!companion)
        return -1;
    // Shown on the window's own thread.
    std::lock_guard<std::mutex> guard(companion->windowLock);
    // Posting to a null window does nothing, so the result is 1 even when there is nothing to
    // show.
    Post(companion->window, KYT_FILE_TRANSFER_NOTICE_SHOW, 0, 0);
    return 1;
}

// Unlike SendFileAction, opens no chooser on the calling thread; it only posts the command and
// reports nothing back.
void KytFileTransferChannelEx_PostSendFile(KytFileTransferChannelEx* companion)
{
    if (!companion)
        return;
    std::lock_guard<std::mutex> guard(companion->windowLock);
    KytFileTransferWindow_PostCommand(companion->window, KYT_FILE_TRANSFER_COMMAND_SEND_FILE);
}

void KytFileTransferChannelEx_PostSendPath(KytFileTransferChannelEx* companion, const char* path)
{
    if (!companion || !path || !*path)
        return;
    std::lock_guard<std::mutex> guard(companion->windowLock);
    // Sent as a request, so it is queued for the window thread even when the interface has a Post
    // function. The id is 0 because WindowCreate obtains the real one. A path too long for a
    // notice is logged and dropped in Post.
    KytFileTransferWindow_PostRequest(companion->window, KYT_FILE_TRANSFER_REQUEST_CREATE, 0, path);
}
