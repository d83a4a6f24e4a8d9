// The transfer window as the interface of the file-transfer companions (KytFileTransferWindowOps). A companion
// makes, feeds and frees its window from its own thread; the window lives on the UI thread. Between the two sits a
// bridge, shared by both sides:
//  - notifications are posted to the window's handle as its private messages (queued in order until the window
//    exists, dropped once the companion let go);
//  - the window's callbacks post requests to the companion's thread and answer 0: the companion carries each out
//    and posts its result back, which the window applies;
//  - the companion's end of the bridge is cut under its lock before the companion goes, so the window never
//    reaches a companion that no longer exists, and neither side ever waits for the other.
#include "app/filetransfer_window.h"

#include "channel/filetransfer/companion.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/window.h"
#include "utils/log.h"

#include <memory>
#include <mutex>
#include <new>
#include <vector>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytFileTransferWindow";

// The companion's notifications carry the window's message numbers.
static_assert(
    KYT_FILE_TRANSFER_NOTICE_SHOW == KYT_FT_MSG_SHOW && KYT_FILE_TRANSFER_NOTICE_NEW_ENTRY == KYT_FT_MSG_NEW_ENTRY &&
    KYT_FILE_TRANSFER_NOTICE_PROGRESS == KYT_FT_MSG_PROGRESS &&
    KYT_FILE_TRANSFER_NOTICE_FINISHED == KYT_FT_MSG_FINISHED && KYT_FILE_TRANSFER_NOTICE_FAILED == KYT_FT_MSG_FAILED &&
    KYT_FILE_TRANSFER_NOTICE_PAUSED == KYT_FT_MSG_PAUSED && KYT_FILE_TRANSFER_NOTICE_RESUMED == KYT_FT_MSG_RESUMED &&
    KYT_FILE_TRANSFER_NOTICE_CANCELLED == KYT_FT_MSG_CANCELLED &&
    KYT_FILE_TRANSFER_NOTICE_COMPLETED == KYT_FT_MSG_COMPLETED && KYT_FILE_TRANSFER_NOTICE_RESULT == KYT_FT_MSG_RESULT);

struct Bridge {
    std::mutex lock;                        // the fields below but ui; held for bookkeeping and posting only
    KytFileTransferWindow* relay = nullptr; // the companion's window record; null once the companion let go
    HWND hwnd = nullptr;                    // the window, once it exists
    bool gone = false;                      // the companion let go
    struct Pending {
        UINT msg;
        WPARAM wParam;
        LPARAM lParam;
    };
    std::vector<Pending> pending;    // posted before the window existed
    KytFileTransferUi* ui = nullptr; // UI thread only
};

// What the companion holds as its interface object.
struct Handle {
    std::shared_ptr<Bridge> bridge;
};

std::shared_ptr<Bridge> BridgeOf(void* ui)
{
    return ui ? static_cast<Handle*>(ui)->bridge : nullptr;
}

void FreeData(UINT msg, WPARAM wParam)
{
    if (msg == KYT_FT_MSG_NEW_ENTRY)
        delete reinterpret_cast<KytFileTransferNewEntry*>(wParam);
}

// Posts to the window, or keeps the message until it exists. The caller holds the lock.
int PostLocked(Bridge* b, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (b->gone) {
        FreeData(msg, wParam);
        return 0;
    }
    if (!b->hwnd) {
        try {
            b->pending.push_back({msg, wParam, lParam});
        } catch (...) {
            FreeData(msg, wParam);
            return 0;
        }
        return 1;
    }
    if (PostMessageW(b->hwnd, msg, wParam, lParam))
        return 1;
    FreeData(msg, wParam); // the window is gone
    return 0;
}

int PostTo(const std::shared_ptr<Bridge>& b, UINT msg, WPARAM wParam, LPARAM lParam)
{
    std::lock_guard<std::mutex> guard(b->lock);
    return PostLocked(b.get(), msg, wParam, lParam);
}

KytFileTransferNewEntry* NewEntry(uint16_t id, uint64_t size, const char* path, bool sending)
{
    auto* record = new (std::nothrow) KytFileTransferNewEntry();
    if (!record)
        return nullptr;
    try {
        record->path = path ? path : "";
    } catch (...) {
        delete record;
        return nullptr;
    }
    record->id = id;
    record->size = size;
    record->sending = sending ? 1 : 0;
    return record;
}

// ---- The window's callbacks: requests to the companion's thread ----

int Request(Bridge* b, uint8_t request, uint16_t id, const char* path)
{
    std::lock_guard<std::mutex> guard(b->lock);
    if (!b->relay)
        return -1;
    KytFileTransferWindow_PostRequest(b->relay, request, id, path);
    return 0; // the answer comes as a result message
}

int OnCreate(void* user, const char* path)
{
    return Request(static_cast<Bridge*>(user), KYT_FILE_TRANSFER_REQUEST_CREATE, 0, path);
}

int OnRetry(void* user, const char* path, uint16_t* id)
{
    return id ? Request(static_cast<Bridge*>(user), KYT_FILE_TRANSFER_REQUEST_RETRY, *id, path) : -1;
}

template <uint8_t R> int OnId(void* user, uint16_t id)
{
    return Request(static_cast<Bridge*>(user), R, id, nullptr);
}

// ---- The window on the UI thread ----

// The window system destroyed the window (its end): the record goes once its messages are done.
void OnWindowDestroyed(void* user)
{
    auto* b = static_cast<Bridge*>(user);
    {
        std::lock_guard<std::mutex> guard(b->lock);
        b->gone = true; // nothing more can be shown
    }
    KytFileTransferUi* ui = b->ui;
    b->ui = nullptr;
    if (!PostToUiThread([ui] { KytFileTransferUi_Free(ui); }))
        KYT_LOG_W(TAG, "a destroyed transfer window is left to the end of the process");
}

void BuildWindow(const std::shared_ptr<Bridge>& b)
{
    {
        std::lock_guard<std::mutex> guard(b->lock);
        if (b->gone)
            return;
    }
    KytFileTransferUi* ui = KytFileTransferUi_New(nullptr);
    if (!ui) {
        std::lock_guard<std::mutex> guard(b->lock);
        KYT_LOG_E(TAG, "the transfer window could not be made; the transfers are not shown");
        for (const Bridge::Pending& p : b->pending)
            FreeData(p.msg, p.wParam);
        b->pending.clear();
        b->gone = true;
        return;
    }
    Bridge* raw = b.get();
    KytFileTransferUi_RegisterCallback(ui, "Create", OnCreate, raw);
    KytFileTransferUi_RegisterCallback(ui, "Retry", OnRetry, raw);
    KytFileTransferUi_RegisterCallback(ui, "Suspend", OnId<KYT_FILE_TRANSFER_REQUEST_SUSPEND>, raw);
    KytFileTransferUi_RegisterCallback(ui, "Resume", OnId<KYT_FILE_TRANSFER_REQUEST_RESUME>, raw);
    KytFileTransferUi_RegisterCallback(ui, "Cancel", OnId<KYT_FILE_TRANSFER_REQUEST_CANCEL>, raw);
    KytFileTransferUi_SetDestroyedHook(ui, OnWindowDestroyed, raw);
    std::lock_guard<std::mutex> guard(b->lock);
    if (b->gone) {
        KytFileTransferUi_Free(ui); // the companion let go meanwhile
        return;
    }
    b->ui = ui;
    b->hwnd = KytFileTransferUi_GetHandle(ui);
    std::vector<Bridge::Pending> pending;
    pending.swap(b->pending);
    for (const Bridge::Pending& p : pending)
        PostLocked(b.get(), p.msg, p.wParam, p.lParam);
}

// ---- The companion's side (its own thread) ----

void* UiCreate(KytFileTransferWindow* relay, void*)
{
    auto* handle = new (std::nothrow) Handle();
    if (!handle)
        return nullptr;
    try {
        handle->bridge = std::make_shared<Bridge>();
    } catch (...) {
        delete handle;
        return nullptr;
    }
    handle->bridge->relay = relay;
    std::shared_ptr<Bridge> b = handle->bridge;
    if (IsUiThread()) {
        BuildWindow(b);
    } else if (!PostToUiThread([b] { BuildWindow(b); })) {
        KYT_LOG_W(TAG, "no user interface for the transfer window");
        delete handle;
        return nullptr;
    }
    return handle;
}

void UiDestroy(void* ui)
{
    auto* handle = static_cast<Handle*>(ui);
    if (!handle)
        return;
    std::shared_ptr<Bridge> b = handle->bridge;
    delete handle;
    {
        std::lock_guard<std::mutex> guard(b->lock);
        b->relay = nullptr;
        b->gone = true;
        for (const Bridge::Pending& p : b->pending)
            FreeData(p.msg, p.wParam);
        b->pending.clear();
    }
    const auto destroy = [b] {
        KytFileTransferUi_Free(b->ui);
        b->ui = nullptr;
    };
    if (IsUiThread())
        destroy();
    else if (!PostToUiThread(destroy))
        KYT_LOG_D(TAG, "the window system has ended: its windows went with it");
}

void UiShow(void* ui)
{
    if (std::shared_ptr<Bridge> b = BridgeOf(ui))
        PostTo(b, KYT_FT_MSG_SHOW, 0, 0);
}

int UiChooseFile(void* owner, char* buffer, size_t size)
{
    if (!IsUiThread()) {
        KYT_LOG_W(TAG, "KytFileTransferWindow_ChooseFile: not on the UI thread");
        return -1;
    }
    return KytFileTransferUi_ChooseFile(static_cast<HWND>(owner), buffer, size);
}

void UiAddEntry(void* ui, uint16_t id, uint64_t size, const char* path, bool sending)
{
    std::shared_ptr<Bridge> b = BridgeOf(ui);
    if (!b)
        return;
    if (IsUiThread() && b->ui) {
        KytFileTransferUi_AddEntry(b->ui, id, size, path, sending);
        return;
    }
    // From the companion's thread: the row appears with the window, before the transfer's own messages.
    KytFileTransferNewEntry* record = NewEntry(id, size, path, sending);
    if (record)
        PostTo(b, KYT_FT_MSG_NEW_ENTRY, reinterpret_cast<WPARAM>(record), 1);
}

int UiPost(void* ui, const KytFileTransferNotice* n)
{
    std::shared_ptr<Bridge> b = BridgeOf(ui);
    if (!b || !n)
        return 0;
    switch (n->kind) {
    case KYT_FILE_TRANSFER_NOTICE_SHOW:
        return PostTo(b, KYT_FT_MSG_SHOW, 0, 0);
    case KYT_FILE_TRANSFER_NOTICE_NEW_ENTRY: {
        KytFileTransferNewEntry* record = NewEntry(n->id, n->value, n->path, n->flag != 0);
        return record ? PostTo(b, KYT_FT_MSG_NEW_ENTRY, reinterpret_cast<WPARAM>(record), 1) : 0;
    }
    case KYT_FILE_TRANSFER_NOTICE_PROGRESS:
    case KYT_FILE_TRANSFER_NOTICE_FINISHED:
        return PostTo(b, n->kind, n->id, static_cast<LPARAM>(n->value));
    case KYT_FILE_TRANSFER_NOTICE_FAILED:
    case KYT_FILE_TRANSFER_NOTICE_PAUSED:
    case KYT_FILE_TRANSFER_NOTICE_RESUMED:
    case KYT_FILE_TRANSFER_NOTICE_CANCELLED:
    case KYT_FILE_TRANSFER_NOTICE_COMPLETED:
        return PostTo(b, n->kind, n->id, 0);
    case KYT_FILE_TRANSFER_NOTICE_RESULT: {
        const WPARAM wParam = static_cast<WPARAM>(n->id) | (static_cast<WPARAM>(n->flag) << 16);
        const auto lParam =
            static_cast<LPARAM>(static_cast<uint64_t>(static_cast<uint32_t>(n->result)) | ((n->value & 0xFFFF) << 32));
        return PostTo(b, KYT_FT_MSG_RESULT, wParam, lParam);
    }
    case KYT_FILE_TRANSFER_NOTICE_COMMAND:
        return PostTo(b, WM_COMMAND, static_cast<WPARAM>(n->value), 0);
    default:
        return 0;
    }
}

void UiNotice(void* ui, const KytFileTransferNotice* notice)
{
    UiPost(ui, notice);
}

const KytFileTransferWindowOps UI_OPS = {UiCreate, UiDestroy, UiShow, UiChooseFile, UiAddEntry, UiNotice, UiPost};

} // namespace

void KytFileTransferUi_Install()
{
    KytFileTransferWindow_SetOps(&UI_OPS);
}

void KytFileTransferUi_Uninstall()
{
    KytFileTransferWindow_SetOps(nullptr);
}
