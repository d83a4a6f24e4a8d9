/*
 * Shows file transfers as rows of a window and turns what the user does there into requests.
 * Notices arrive as private messages at OnMessage; UserMessage finds the row by id, one of the
 * Enter functions changes its state, and UpdateStatus rewrites bar and text. Clicks and menus post
 * WM_COMMAND back to the same window, where RowCommand asks a registered callback, and Apply
 * changes the row once the answer is positive, at once or through a later result message. Rows
 * belong to the window's list. Callbacks have to be registered after the window is made and before
 * the user can act on it.
 */
#include "app/filetransfer_window.h"

#include "app/dialog_look.h"
#include "channel/filetransfer/companion.h"
#include "utils/app.h"
#include "core/settings.h"
#include "platform/ui/menu.h"
#include "platform/ui/monitor.h"
#include "platform/ui/progress.h"
#include "platform/ui/window.h"
#include "platform/x11/nt.h"
#include "shared/resource.h"
#include "ui/filedialog.h"
#include "ui/image.h"
#include "ui/image_button.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/menus.h"
#include "ui/progress.h"
#include "ui/utilities.h"
#include "ui/window.h"
#include "utils/i18n.h"
#include "utils/log.h"
#include "utils/timer.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytFileTransferWindow";
// The three heights go together: the first client height of 240 holds three rows of 80, and the
// smallest client height still holds one whole row.
constexpr int32_t ROW_HEIGHT = 80;
constexpr int32_t CLIENT_WIDTH = 480;
constexpr int32_t CLIENT_HEIGHT = 240;
constexpr int32_t MIN_CLIENT_HEIGHT = 80;
constexpr uint64_t STATUS_THROTTLE = 250; // ms between two status texts of one state
// This size and the title's count a closing zero byte, as Format takes them: 512 leaves at most
// 511 bytes of text.
constexpr size_t STATUS_SIZE = 512;
constexpr size_t TITLE_SIZE = 256;
constexpr size_t CHOSEN_PATH_SIZE = 1024;

enum CallbackIndex { CB_CREATE, CB_RETRY, CB_SUSPEND, CB_RESUME, CB_CANCEL };
// The order has to follow CallbackIndex, since CallCreate, CallRetry and CallId pick their slot by
// that index while registration goes by name. A new callback needs a row here, an index there and
// a larger callbacks array in KytFileTransferUi, whose six slots hold these five and the closing
// empty one.
const KytCallback CALLBACKS[] = {
    KytCallback_Declare<KytFileTransferWindowCreateFn>("Create"),
    KytCallback_Declare<KytFileTransferWindowRetryFn>("Retry"),
    KytCallback_Declare<KytFileTransferWindowIdFn>("Suspend"),
    KytCallback_Declare<KytFileTransferWindowIdFn>("Resume"),
    KytCallback_Declare<KytFileTransferWindowIdFn>("Cancel"),
    {nullptr, nullptr, nullptr},
};

// The replacement clock of KytFileTransferUi_SetTickSource; null means the real one. It serves all
// windows, and throttling, rate and duration are all computed from it.
std::atomic<uint64_t (*)()> g_tick{nullptr};

// The live windows (UI thread).
std::vector<KytFileTransferUi*> g_windows;

uint64_t Now()
{
    // The pointer is loaded once, so that a source taken away between the test and the call cannot
    // lead to a call through null.
    uint64_t (*tick)() = g_tick.load();
    return tick ? tick() : KytTime_Get();
}

const char* T(const char* key)
{
    return KytDialogLook_Text(key);
}

std::string Decimal(uint64_t value)
{
    return std::to_string(value);
}

std::string SizeText(uint64_t bytes)
{
    char out[KYT_FILE_TRANSFER_SIZE_STRING] = {};
    KytFileTransfer_GetSizeString(bytes, out);
    return out;
}

std::string TimeText(uint64_t milliseconds, int units)
{
    char out[KYT_FILE_TRANSFER_TIME_STRING] = {};
    KytFileTransfer_GetTimeString(milliseconds, out, units);
    return out;
}

const char* StateName(int32_t state)
{
    switch (state) {
    case KYT_FT_STATE_TRANSFERRING:
        return "transferring";
    case KYT_FT_STATE_PAUSED:
        return "paused";
    case KYT_FT_STATE_CANCELLED:
        return "cancelled";
    case KYT_FT_STATE_COMPLETED:
        return "completed";
    case KYT_FT_STATE_FAILED:
        return "failed";
    default:
        return "none";
    }
}

// The last component of a path (after the last "/" or "\").
std::string BaseName(const std::string& path)
{
    // Both separators count because the path may come from a machine that writes either.
    // "C:\docs\a.txt" and "/docs/a.txt" both give "a.txt"; a path without a separator is returned
    // whole, and one that ends in a separator gives an empty name.
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

} // namespace

// One transfer and the row that shows it. The element pointers below "element" lie in that
// element's tree and go with it, while the two bitmaps and the rate are released separately in
// FreeEntry. The row's callbacks hold this record's address, so it has to outlive the element.
struct KytFileTransferEntry {
    HWND hwnd = nullptr;           // the row's window
    // The target of the row's commands. It is copied from the transfer window when the row is
    // made, so that window has to exist before the first AddEntry.
    HWND transferWindow = nullptr; // the window it sits in
    HBITMAP icon = nullptr;        // the file type's icon at 32 x 32 (owned)
    HBITMAP icon2x = nullptr;      // and at 64 x 64 (owned)
    KytFileTransferUi* window = nullptr;
    KytUiWindow* element = nullptr;
    KytUiImage* iconImage = nullptr;
    KytUiImage* direction = nullptr;
    KytUiImageButton* action = nullptr;
    KytUiLabel* name = nullptr;
    KytUiLabel* status = nullptr;
    KytUiProgressBar* progress = nullptr;
    bool sending = false;
    // Set when the row is made, started over or retried, but not on resume: time spent paused
    // counts in both the average rate and the final duration.
    uint64_t startTick = 0;
    // Zero while the transfer has not completed. The first completed status sets it, and a new
    // start has to clear it or the old end time would be shown against the new start.
    uint64_t completionTick = 0;
    // When the status text was last written; together with shownState it decides whether
    // UpdateStatus may skip the text.
    uint64_t lastUpdateTick = 0;
    uint16_t id = 0;
    std::string baseName;
    // The path as it was announced. Retry sends it again and Open checks and opens it, whereas
    // baseName serves the label, the icon and the log.
    std::string fullPath;
    uint64_t total = 0;
    uint64_t transferred = 0;
    std::string statusText;
    KytTransferRate* rate = nullptr;
    int32_t state = 0;
    // The state the current text was written for. While it differs from state, the throttle does
    // not apply, so a state change becomes visible at once.
    int32_t shownState = 0;
    // Recorded for the picture and for Describe. What a click does depends on state, not on this
    // value.
    int32_t actionKind = 0;
    bool actionVisible = false;
};

struct KytFileTransferUi {
    // Null before creation has finished and again once OnDestroy has run, so it also tells whether
    // there is a window to show.
    HWND hwnd = nullptr;
    HWND owner = nullptr;
    KytUiWindow* element = nullptr;
    // Made by OnCreate while the element's window is being created, and the parent of the rows. It
    // belongs to the element's tree.
    KytUiVLayout* root = nullptr;
    KytCallback callbacks[6]{};
    // The rows, newest first. The window's thread alone changes them; the lock lets a reader on another thread
    // (none in this program) see a whole list.
    mutable std::mutex lock;
    std::vector<KytFileTransferEntry*> entries;
    KytResource* theme = nullptr;
    // Set by the interface of the companions: told when the window is destroyed by someone else (the window
    // system at its end).
    void (*onDestroyed)(void* user) = nullptr;
    void* onDestroyedUser = nullptr;
    // Set once the window has been destroyed while this record still lives; AddEntry then refuses,
    // as a new row would have no parent window.
    bool destroyed = false;
};

namespace {

// ---- Brushes and pictures ----

HBRUSH White()
{
    return reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
}

HBRUSH Selection(KytFileTransferUi* w)
{
    // Without a theme a hovered row stays white, so nothing but the missing highlight tells the
    // difference.
    return w->theme ? KytResource_GetSelectedBrush(w->theme) : White();
}

void SetAction(KytFileTransferEntry* e, int32_t kind)
{
    KytResource* theme = e->window->theme;
    // The kind is recorded before the theme is tested, so that Describe reports the right action
    // even when there are no pictures to set.
    e->actionKind = kind;
    if (!theme || !e->action)
        return;
    switch (kind) {
    case KYT_FT_ACTION_CANCEL:
        e->action->SetImage(KytResource_GetBtnCancel(theme), KytResource_GetBtnCancel2x(theme));
        e->action->SetHoverImage(KytResource_GetBtnCancelActive(theme), KytResource_GetBtnCancelActive2x(theme));
        break;
    case KYT_FT_ACTION_RETRY:
        e->action->SetImage(KytResource_GetBtnRetry(theme), KytResource_GetBtnRetry2x(theme));
        e->action->SetHoverImage(KytResource_GetBtnRetryActive(theme), KytResource_GetBtnRetryActive2x(theme));
        break;
    case KYT_FT_ACTION_FOLDER:
        e->action->SetImage(KytResource_GetBtnFolder(theme), KytResource_GetBtnFolder2x(theme));
        e->action->SetHoverImage(KytResource_GetBtnFolderActive(theme), KytResource_GetBtnFolderActive2x(theme));
        break;
    default:
        break;
    }
}

void ShowAction(KytFileTransferEntry* e, bool visible)
{
    e->actionVisible = visible;
    if (e->action)
        e->action->SetVisible(visible ? 1 : 0);
}

void SetProgressState(KytFileTransferEntry* e, int32_t state)
{
    if (e->progress)
        e->progress->SetState(state);
}

void SetProgress(KytFileTransferEntry* e, int32_t percent)
{
    if (e->progress)
        e->progress->SetPosition(percent);
}

// The file type's icon, drawn into the row's bitmaps.
void SetIcon(KytFileTransferEntry* e)
{
    // SetFile runs again when a row starts over under the same id, so the bitmaps of the former
    // file have to go before the new ones are made.
    if (e->icon)
        DeleteObject(e->icon);
    if (e->icon2x)
        DeleteObject(e->icon2x);
    e->icon = e->icon2x = nullptr;
    HICON icon = KytUiUtilities_GetFileIcon(e->baseName.c_str(), GetSystemMetrics(SM_CXICON) == 32);
    if (icon) {
        // Both sizes are drawn from the one icon, the second for scaled displays; the bitmaps are
        // the row's own, so the icon can be destroyed right after.
        e->icon = KytUiUtilities_IconToBitmap(icon, 32, 32);
        e->icon2x = KytUiUtilities_IconToBitmap(icon, 64, 64);
        DestroyIcon(icon);
    }
    if (e->iconImage && e->icon)
        e->iconImage->SetImage(e->icon, e->icon2x);
}

void SetFile(KytFileTransferEntry* e, uint64_t size, const char* path)
{
    e->total = size;
    e->fullPath = path ? path : "";
    e->baseName = BaseName(e->fullPath);
    if (e->name)
        e->name->SetText(e->baseName.c_str());
    SetIcon(e);
}

// ---- Status ----

uint32_t Percent(const KytFileTransferEntry* e)
{
    // An empty file counts as done, which also keeps the division below from dividing by zero.
    // More bytes than announced give 100 as well, so the bar stays within its range.
    if (e->total == 0 || e->transferred >= e->total)
        return 100;
    // The product is formed in 128 bits because a 64-bit one would overflow from about 1.8e17
    // bytes. The quotient is rounded down: 3 of 8 bytes give 37, and 100 is not reached before the
    // last byte.
    return static_cast<uint32_t>(static_cast<unsigned __int128>(e->transferred) * 100 / e->total);
}

void LogFinalState(const KytFileTransferEntry* e)
{
    KYT_LOG_I(TAG, "transfer %u (%s) %s \"%s\": %s", e->id, e->sending ? "sending" : "receiving", StateName(e->state),
              e->baseName.c_str(), e->statusText.c_str());
}

void UpdateStatus(KytFileTransferEntry* e)
{
    // Brings bar and text in line with the row's state and byte count. Callers change those first
    // and call this afterwards; the Enter functions do not write the text themselves.
    const uint32_t percent = Percent(e);
    // The bar is moved ahead of the throttle, so it follows each progress message even when the
    // text is left as it is.
    if (e->state == KYT_FT_STATE_TRANSFERRING)
        SetProgress(e, static_cast<int32_t>(percent));
    const uint64_t now = Now();
    // With a text written at tick 1000, progress at 1200 leaves it alone and progress at 1250
    // replaces it. A changed state passes regardless of time, so a short transfer still ends with
    // its final text.
    if (e->state == e->shownState && now - e->lastUpdateTick < STATUS_THROTTLE)
        return;
    e->shownState = e->state;
    e->lastUpdateTick = now;
    const std::string total = SizeText(e->total);
    const std::string transferred = SizeText(e->transferred);
    const std::string pct = Decimal(percent);
    std::string text;
    switch (e->state) {
    case KYT_FT_STATE_TRANSFERRING: {
        int32_t rate = 0;
        const uint64_t elapsed = now - e->startTick;
        // Requiring more than 1000 ms makes elapsed / 1000 at least 1, so the division below
        // cannot be by zero. Until then the rate stays 0 and the shorter text without a remaining
        // time is used.
        if (elapsed > 1000 && e->transferred > 0 && e->rate) {
            // The sample is the average since the start, in bytes per whole second: 10,000,000
            // bytes after 5,500 ms are divided by 5 and give 2,000,000. It is capped at INT32_MAX
            // because the rate takes a signed 32-bit value.
            const uint64_t sample = e->transferred / (elapsed / 1000);
            rate = KytTransferRate_Add(e->rate, static_cast<int32_t>(std::min<uint64_t>(sample, INT32_MAX)));
        }
        if (rate > 0) {
            std::string rateText = "0";
            std::string left = "?";
            // Below 1000 bytes per second these placeholders stay, since rate / 1000 would be 0
            // and could not divide the remaining bytes.
            if (rate >= 1000) {
                rateText = SizeText(static_cast<uint64_t>(rate));
                const uint64_t remaining = e->total > e->transferred ? e->total - e->transferred : 0;
                // Bytes per second over 1000 are bytes per millisecond, so the quotient is in
                // milliseconds: 10,000,000 bytes left at 2,500,000 per second are divided by 2,500
                // and give 4,000 ms.
                left = TimeText(remaining / (static_cast<uint64_t>(rate) / 1000), 1);
            }
            text = KytFileTransferUi_Format(
                T("wndFileTransfer.transferRemaining"),
                {left.c_str(), transferred.c_str(), total.c_str(), pct.c_str(), rateText.c_str()}, STATUS_SIZE);
        } else {
            text = KytFileTransferUi_Format(T("wndFileTransfer.transferStatus"),
                                            {transferred.c_str(), total.c_str(), pct.c_str()}, STATUS_SIZE);
        }
        break;
    }
    case KYT_FT_STATE_PAUSED:
        // The bar is set here because the call at the top covers the transferring state alone.
        SetProgress(e, static_cast<int32_t>(percent));
        text = KytFileTransferUi_Format(T("wndFileTransfer.transferPaused"),
                                        {transferred.c_str(), total.c_str(), pct.c_str()}, STATUS_SIZE);
        break;
    case KYT_FT_STATE_CANCELLED:
        text = T("wndFileTransfer.transferCancelled");
        break;
    case KYT_FT_STATE_COMPLETED: {
        SetProgress(e, 100);
        // The end is taken once, so a later refresh of the same completed row shows the same
        // duration instead of a growing one.
        if (e->completionTick == 0)
            e->completionTick = now;
        const std::string took = TimeText(e->completionTick - e->startTick, 2);
        text = KytFileTransferUi_Format(T("wndFileTransfer.transferCompleted"), {total.c_str(), took.c_str()},
                                        STATUS_SIZE);
        break;
    }
    case KYT_FT_STATE_FAILED:
        // A failed row gets a full bar in the error state, whatever share had arrived. EnterFailed
        // leaves the bar alone, so this is the place that marks it.
        SetProgress(e, 100);
        SetProgressState(e, PBST_ERROR);
        text = KytFileTransferUi_Format(T("wndFileTransfer.transferFailed"),
                                        {T("wndFileTransfer.transferFailedUnexpected")}, STATUS_SIZE);
        break;
    default:
        break;
    }
    // The cancelled text comes straight from the translations and has not been through Format, so
    // the limit is applied here for all states.
    e->statusText = text.substr(0, STATUS_SIZE - 1);
    if (e->status)
        e->status->SetText(e->statusText.c_str());
    // Logging comes last because the log line quotes statusText, which has to be the final one by
    // then.
    if (e->state == KYT_FT_STATE_CANCELLED || e->state == KYT_FT_STATE_COMPLETED || e->state == KYT_FT_STATE_FAILED)
        LogFinalState(e);
}

// ---- State changes ----

void EnterTransferring(KytFileTransferEntry* e)
{
    // The Enter functions set the state and what hangs on it: the button's action, whether the
    // button shows, and the bar's state. They send nothing to the other side, and each caller
    // follows them with UpdateStatus.
    e->state = KYT_FT_STATE_TRANSFERRING;
    SetAction(e, KYT_FT_ACTION_CANCEL);
    SetProgressState(e, PBST_NORMAL);
    ShowAction(e, true);
}

void EnterPaused(KytFileTransferEntry* e)
{
    e->state = KYT_FT_STATE_PAUSED;
    SetAction(e, KYT_FT_ACTION_CANCEL);
    SetProgressState(e, PBST_PAUSED);
    ShowAction(e, true);
}

void EnterCancelled(KytFileTransferEntry* e)
{
    e->state = KYT_FT_STATE_CANCELLED;
    SetAction(e, KYT_FT_ACTION_RETRY);
    SetProgressState(e, PBST_ERROR);
    // Only the sending side can send the file again.
    ShowAction(e, e->sending);
}

void EnterCompleted(KytFileTransferEntry* e)
{
    e->state = KYT_FT_STATE_COMPLETED;
    SetAction(e, KYT_FT_ACTION_FOLDER);
    SetProgressState(e, PBST_NORMAL);
    // The folder is opened only for a file received into the download folder: a sent file's row has no button.
    ShowAction(e, !e->sending);
}

void EnterFailed(KytFileTransferEntry* e)
{
    e->state = KYT_FT_STATE_FAILED;
    // A failed transfer offers neither retry nor folder, so the button is hidden and its last
    // action kind is left as it was.
    ShowAction(e, false);
}

// A retried transfer: the new id, from the start again.
void Restart(KytFileTransferEntry* e, uint16_t id)
{
    // The row is known by the new id from here on; messages that still carry the old one no longer
    // find it and are ignored.
    e->id = id;
    e->transferred = 0;
    e->startTick = Now();
    e->completionTick = 0;
    // Without the reset, samples of the first attempt would colour the rate and the remaining time
    // of the second.
    if (e->rate)
        KytTransferRate_Reset(e->rate);
    EnterTransferring(e);
}

// ---- Rows ----

KytFileTransferEntry* Find(KytFileTransferUi* w, uint16_t id)
{
    // The lock covers the search, not the use of the result. The pointer stays valid for the
    // caller because rows are removed and freed on the window's thread, so it must not be kept
    // across anything that runs a message loop.
    std::lock_guard<std::mutex> guard(w->lock);
    for (KytFileTransferEntry* e : w->entries)
        if (e->id == id)
            return e;
    return nullptr;
}

// Also frees a row that was only partly built, whose members may still be null. A row that is in
// the list has to be taken out of it first, or Find would return a freed record.
void FreeEntry(KytFileTransferEntry* e)
{
    // The element goes first: its controls still refer to the bitmaps and its callbacks still hold
    // the record's address.
    delete e->element; // the row's window and the controls in it
    if (e->icon)
        DeleteObject(e->icon);
    if (e->icon2x)
        DeleteObject(e->icon2x);
    KytTransferRate_Free(e->rate);
    delete e;
}

void Redraw(HWND hwnd)
{
    if (hwnd && IsWindow(hwnd))
        RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

// The elements whose background follows the row's.
void PaintRow(KytFileTransferEntry* e, bool selected)
{
    KytFileTransferUi* w = e->window;
    const HBRUSH brush = selected ? Selection(w) : White();
    KytUiElement* parts[] = {e->element, e->iconImage, e->direction, e->action, e->name, e->status};
    // Parts can still be null, since BuildRow creates the row's window and registers the mouse
    // callbacks before it makes the controls inside.
    for (KytUiElement* part : parts)
        if (part)
            part->SetBackground(brush);
    if (e->element)
        e->element->SetBorderPen(selected && w->theme ? KytResource_GetSelectedPen(w->theme) : nullptr);
    Redraw(e->hwnd);
}

int OnRowEntered(KytUiElement*, void* user, intptr_t)
{
    PaintRow(static_cast<KytFileTransferEntry*>(user), true);
    return 1;
}

int OnRowExited(KytUiElement*, void* user, intptr_t)
{
    PaintRow(static_cast<KytFileTransferEntry*>(user), false);
    return 1;
}

void PostCommand(KytFileTransferEntry* e, uint16_t command)
{
    // Packs the row's id into the low word and the command into the high word, which OnMessage
    // takes apart again. Posting instead of acting here lets the row's own event handler return
    // before the window works on the row.
    PostMessageW(e->transferWindow, WM_COMMAND, MAKEWPARAM(e->id, command), reinterpret_cast<LPARAM>(e->hwnd));
}

int OnActionClick(KytUiElement*, void* user, intptr_t)
{
    auto* e = static_cast<KytFileTransferEntry*>(user);
    // Chosen by the state at the time of the click. Retry and folder are reachable only while the
    // button is visible, which EnterCancelled and EnterCompleted decide by the direction of the
    // transfer.
    switch (e->state) {
    case KYT_FT_STATE_TRANSFERRING:
    case KYT_FT_STATE_PAUSED:
        PostCommand(e, KYT_FT_CMD_CANCEL);
        break;
    case KYT_FT_STATE_CANCELLED:
        PostCommand(e, KYT_FT_CMD_RETRY);
        break;
    case KYT_FT_STATE_COMPLETED:
        PostCommand(e, KYT_FT_CMD_OPEN_FOLDER);
        break;
    default:
        break;
    }
    return 1;
}

int OnRowDoubleClick(KytUiElement*, void* user, intptr_t)
{
    auto* e = static_cast<KytFileTransferEntry*>(user);
    if (e->state == KYT_FT_STATE_COMPLETED)
        PostCommand(e, KYT_FT_CMD_OPEN_FILE);
    return 1;
}

// The screen point of a WM_CONTEXTMENU (the cursor for the keyboard's).
POINT MenuPoint(const KytUiMessage* msg)
{
    POINT p{GET_X_LPARAM(msg->lParam), GET_Y_LPARAM(msg->lParam)};
    if (msg->lParam == -1)
        GetCursorPos(&p);
    return p;
}

void Item(HMENU menu, uint16_t id, const char* key, bool enabled)
{
    KytMenu_AppendItem(menu, id, T(key), 0);
    KytMenu_EnableItem(menu, id, enabled ? 1 : 0);
}

int OnRowContextMenu(KytUiElement*, void* user, intptr_t arg)
{
    auto* e = static_cast<KytFileTransferEntry*>(user);
    const auto* msg = reinterpret_cast<const KytUiMessage*>(arg);
    HMENU menu = CreatePopupMenu();
    if (!menu || !msg)
        return 1;
    // The entries reflect the state at the moment the menu opens. The menu runs a loop of its own,
    // so the transfer may move on while it is shown.
    const int32_t s = e->state;
    Item(menu, KYT_FT_CMD_REMOVE, "wndFileTransfer.removeFromHistory",
         s == KYT_FT_STATE_CANCELLED || s == KYT_FT_STATE_COMPLETED || s == KYT_FT_STATE_FAILED);
    Item(menu, KYT_FT_CMD_OPEN_FOLDER, "wndFileTransfer.openFolder", s == KYT_FT_STATE_COMPLETED && !e->sending);
    KytMenu_AppendSeparator(menu);
    // Pause and resume share one place in the menu, as do retry and cancel below; the entry that
    // does not fit the state is replaced rather than added greyed out.
    if (s == KYT_FT_STATE_PAUSED)
        Item(menu, KYT_FT_CMD_RESUME, "wndFileTransfer.resumeTransfer", true);
    else
        Item(menu, KYT_FT_CMD_PAUSE, "wndFileTransfer.pauseTransfer", s == KYT_FT_STATE_TRANSFERRING);
    if (s == KYT_FT_STATE_CANCELLED)
        Item(menu, KYT_FT_CMD_RETRY, "wndFileTransfer.retryTransfer", e->sending);
    else
        Item(menu, KYT_FT_CMD_CANCEL, "wndFileTransfer.cancelTransfer", s == KYT_FT_STATE_TRANSFERRING);
    const POINT p = MenuPoint(msg);
    // With TPM_RETURNCMD the chosen id is returned instead of being sent as a command, and 0 means
    // the menu was dismissed. The menu ids are the window's command numbers, so the result can go
    // into the high word unchanged.
    const BOOL chosen = TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_NONOTIFY, p.x, p.y, e->hwnd, nullptr);
    DestroyMenu(menu);
    // The row may be gone by now: what is posted names it by id and window.
    if (chosen > 0 && IsWindow(e->transferWindow))
        PostMessageW(e->transferWindow, WM_COMMAND, MAKEWPARAM(e->id, static_cast<WORD>(chosen)),
                     reinterpret_cast<LPARAM>(e->hwnd));
    return 1;
}

bool BuildRow(KytFileTransferUi* w, KytFileTransferEntry* e)
{
    // Builds the row from left to right: the type icon, then name, bar and status line above one
    // another, then the action button. The element is stored in the record at once, so that
    // FreeEntry can remove whatever exists when creation fails.
    auto* row = new KytUiWindow(w->root);
    e->element = row;
    row->SetWindowClassName("KytFileTransferEntry");
    row->SetHeight(ROW_HEIGHT);
    row->SetBackground(White());
    row->RegisterCallback("OnMouseEntered", &OnRowEntered, e);
    row->RegisterCallback("OnMouseExited", &OnRowExited, e);
    row->RegisterCallback("OnContextMenu", &OnRowContextMenu, e);
    row->RegisterCallback("OnLButtonDblClk", &OnRowDoubleClick, e);
    if (row->Create() != 1)
        return false;
    e->hwnd = row->GetHandle();

    auto* line = new KytUiHLayout(row);
    line->SetHeight(ROW_HEIGHT);
    line->SetInnerVertAlign(KytUiAlignment_Center);

    auto* iconBox = new KytUiHLayout(line);
    iconBox->SetWidth(50);
    iconBox->SetInnerHorzAlign(KytUiAlignment_Center);
    iconBox->SetInnerVertAlign(KytUiAlignment_Center);
    e->iconImage = new KytUiImage(iconBox);
    e->iconImage->SetHorzAlign(KytUiAlignment_Center);
    e->iconImage->SetVertAlign(KytUiAlignment_Center);
    e->iconImage->SetBackground(White());

    auto* middle = new KytUiVLayout(line);
    middle->SetInnerVertAlign(KytUiAlignment_Center);
    auto* nameLine = new KytUiHLayout(middle);
    e->name = new KytUiLabel(nameLine);
    e->name->SetAutoWidth(0);
    e->name->SetVertAlign(KytUiAlignment_Bottom);
    e->name->SetEllipsis(static_cast<int32_t>(DT_PATH_ELLIPSIS));
    e->name->SetBackground(White());

    auto* barLine = new KytUiHLayout(middle);
    barLine->SetInnerVertAlign(KytUiAlignment_Center);
    barLine->SetMarginTopBottom(3, 3);
    e->progress = new KytUiProgressBar(barLine);
    e->progress->SetHeight(16);
    // The same 0 to 100 that Percent returns.
    e->progress->SetRange(0, 100);

    auto* statusLine = new KytUiHLayout(middle);
    statusLine->SetInnerVertAlign(KytUiAlignment_Center);
    e->direction = new KytUiImage(statusLine);
    e->direction->SetVertAlign(KytUiAlignment_Center);
    e->direction->SetWidth(16);
    e->direction->SetBackground(White());
    e->status = new KytUiLabel(statusLine);
    e->status->SetVertAlign(KytUiAlignment_Center);
    e->status->SetMarginLeft(5);
    e->status->SetEllipsis(static_cast<int32_t>(DT_PATH_ELLIPSIS));
    e->status->SetAutoWidth(0);
    e->status->SetBackground(White());
    e->status->SetText(T("wndFileTransfer.lblPreparingXfer"));

    auto* actionBox = new KytUiHLayout(line);
    actionBox->SetWidth(50);
    actionBox->SetInnerHorzAlign(KytUiAlignment_Center);
    actionBox->SetInnerVertAlign(KytUiAlignment_Center);
    e->action = new KytUiImageButton(actionBox);
    e->action->SetHorzAlign(KytUiAlignment_Center);
    e->action->SetVertAlign(KytUiAlignment_Center);
    e->action->SetBackground(White());
    e->action->RegisterCallback("OnClick", &OnActionClick, e);
    SetAction(e, KYT_FT_ACTION_CANCEL);
    return true;
}

void SetDirection(KytFileTransferEntry* e)
{
    KytResource* theme = e->window->theme;
    if (!theme || !e->direction)
        return;
    if (e->sending)
        e->direction->SetImage(KytResource_GetImgUpload(theme), KytResource_GetImgUpload2x(theme));
    else
        e->direction->SetImage(KytResource_GetImgDownload(theme), KytResource_GetImgDownload2x(theme));
}

void RemoveEntry(KytFileTransferUi* w, KytFileTransferEntry* e)
{
    {
        std::lock_guard<std::mutex> guard(w->lock);
        // The row leaves the list under the lock and is freed after it, so whoever walks the list
        // cannot come upon a freed record.
        w->entries.erase(std::remove(w->entries.begin(), w->entries.end(), e), w->entries.end());
    }
    FreeEntry(e); // leaves the root layout with its element
}

void UpdateLayout(KytFileTransferUi* w)
{
    if (w->element && w->hwnd && IsWindow(w->hwnd))
        w->element->UpdateLayout(1);
}

// ---- Opening what was received ----

// The folder received files are written into: the user's setting, else the application's download folder.
std::string DownloadFolder()
{
    // The settings are read afresh on each call. A changed download folder therefore applies to
    // the next open, and files received into the former folder are refused from then on.
    std::string folder;
    KytApp* app = KytApp_Get();
    if (KytSettings* settings = KytSettings_New(0, nullptr)) {
        if (const char* user = KytApp_GetConfigFile(app))
            KytSettings_LoadFile(settings, user);
        if (const char* system = KytApp_GetConfigFileEx(app, 1))
            KytSettings_ChainFile(settings, system);
        if (const char* path = KytSettings_GetFileDownloadPath(settings); path && *path)
            folder = path;
        KytSettings_Free(settings);
    }
    if (folder.empty())
        if (const char* downloads = KytApp_GetDownloadPath(app))
            folder = downloads;
    KytApp_Release();
    return folder;
}

std::string RealPath(const std::string& path)
{
    // Resolves links and dots and gives an empty string for a path that does not exist. The buffer
    // comes from realpath itself, which allocates it when given null, so it has to be freed.
    char* real = realpath(path.c_str(), nullptr);
    if (!real)
        return {};
    std::string out = real;
    free(real);
    return out;
}

// Why the row's file may not be opened; null when it may.
const char* RefusalOf(const KytFileTransferEntry* e)
{
    // The tests run from cheap to costly; the settings and the file system are consulted only for
    // a completed, received file.
    if (e->sending)
        return "it was sent, not received";
    if (e->state != KYT_FT_STATE_COMPLETED)
        return "its transfer did not complete";
    struct stat st {};
    // lstat does not follow a link in the last component, so a symbolic link is refused here even
    // if it points to a regular file. Folders and devices are refused the same way.
    if (e->fullPath.empty() || lstat(e->fullPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return "it is not a regular file";
    // Both sides are resolved before they are compared, so a download folder reached through a
    // link still matches. The file has to lie directly in the folder: with "/home/u/Downloads",
    // "/home/u/Downloads/a.txt" passes and "/home/u/Downloads/sub/a.txt" does not.
    const std::string folder = RealPath(DownloadFolder());
    const std::string file = RealPath(e->fullPath);
    const size_t cut = file.find_last_of('/');
    if (folder.empty() || cut == std::string::npos || file.substr(0, cut) != folder)
        return "it is not in the download folder";
    return nullptr;
}

void Open(KytFileTransferEntry* e, bool folder)
{
    // The check is made at the time of opening, because the file may have been moved or replaced
    // since the transfer completed.
    if (const char* why = RefusalOf(e)) {
        KYT_LOG_W(TAG, "transfer %u: \"%s\" is not opened: %s", e->id, e->fullPath.c_str(), why);
        return;
    }
    if (folder) {
        if (KytUiUtilities_OpenFolderAndSelect(e->fullPath.c_str()) != 1)
            KYT_LOG_W(TAG, "transfer %u: the folder of \"%s\" cannot be opened", e->id, e->fullPath.c_str());
    } else if (KytNt_ShellExecute(nullptr, "open", e->fullPath.c_str(), nullptr, nullptr, SW_SHOWNORMAL) <= 32) {
        KYT_LOG_W(TAG, "transfer %u: \"%s\" cannot be opened", e->id, e->fullPath.c_str());
    }
}

// ---- Callbacks ----

int CallCreate(KytFileTransferUi* w, const char* path)
{
    return KytCallback_Call<KytFileTransferWindowCreateFn>(w->callbacks[CB_CREATE], -1, path);
}

int CallRetry(KytFileTransferUi* w, const char* path, uint16_t* id)
{
    return KytCallback_Call<KytFileTransferWindowRetryFn>(w->callbacks[CB_RETRY], -1, path, id);
}

int CallId(KytFileTransferUi* w, int index, uint16_t id)
{
    return KytCallback_Call<KytFileTransferWindowIdFn>(w->callbacks[index], -1, id);
}

// A successful request on a row, now or when its answer comes.
void Apply(KytFileTransferUi* w, uint8_t request, uint16_t id, uint16_t newId)
{
    // Reached straight from RowCommand when a callback answers above 0, or from a result message
    // when the callback answered 0 and the outcome came later, as the companion's bridge does. The
    // row is looked up again since it may have been removed in between.
    KytFileTransferEntry* e = Find(w, id);
    if (!e)
        return;
    switch (request) {
    case KYT_FILE_TRANSFER_REQUEST_SUSPEND:
        EnterPaused(e);
        break;
    case KYT_FILE_TRANSFER_REQUEST_RESUME:
        EnterTransferring(e);
        break;
    case KYT_FILE_TRANSFER_REQUEST_CANCEL:
        if (e->state != KYT_FT_STATE_CANCELLED)
            EnterCancelled(e);
        break;
    case KYT_FILE_TRANSFER_REQUEST_RETRY:
        // id still names the row under its old number; Restart gives it newId.
        Restart(e, newId);
        break;
    default:
        return;
    }
    UpdateStatus(e);
}

void SendFile(KytFileTransferUi* w)
{
    char path[CHOSEN_PATH_SIZE] = {};
    // The dialog runs a loop of its own: the window may be destroyed meanwhile.
    const HWND hwnd = w->hwnd;
    if (KytFileTransferUi_ChooseFile(hwnd, path, sizeof(path)) != 1)
        return;
    if (!IsWindow(hwnd))
        return;
    CallCreate(w, path);
}

void ClearHistory(KytFileTransferUi* w)
{
    std::vector<KytFileTransferEntry*> gone;
    {
        std::lock_guard<std::mutex> guard(w->lock);
        // Walking from the back keeps the indexes still to be visited valid while entries are
        // erased. Everything that is not transferring goes, paused rows included.
        for (size_t i = w->entries.size(); i-- > 0;) {
            KytFileTransferEntry* e = w->entries[i];
            if (e->state != KYT_FT_STATE_TRANSFERRING) {
                gone.push_back(e);
                w->entries.erase(w->entries.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    // Freed after the lock is released: destroying a row's window can deliver messages, and a
    // handler that called Find would try to take the same non-recursive mutex again.
    for (KytFileTransferEntry* e : gone)
        FreeEntry(e);
    UpdateLayout(w);
}

bool RowCommand(KytFileTransferUi* w, uint16_t command, uint16_t id)
{
    KytFileTransferEntry* e = Find(w, id);
    if (!e)
        return true; // a row that went meanwhile
    switch (command) {
    case KYT_FT_CMD_OPEN_FILE:
        Open(e, false);
        return true;
    case KYT_FT_CMD_OPEN_FOLDER:
        Open(e, true);
        return true;
    case KYT_FT_CMD_PAUSE:
        // Only an answer above 0 changes the row here. With 0 the request is under way and the row
        // keeps its state until the result message arrives; a negative answer changes nothing.
        if (CallId(w, CB_SUSPEND, id) > 0)
            Apply(w, KYT_FILE_TRANSFER_REQUEST_SUSPEND, id, id);
        return true;
    case KYT_FT_CMD_RESUME:
        if (CallId(w, CB_RESUME, id) > 0)
            Apply(w, KYT_FILE_TRANSFER_REQUEST_RESUME, id, id);
        return true;
    case KYT_FT_CMD_CANCEL:
        if (CallId(w, CB_CANCEL, id) > 0)
            Apply(w, KYT_FILE_TRANSFER_REQUEST_CANCEL, id, id);
        return true;
    case KYT_FT_CMD_RETRY: {
        // Checked here as well as in the menu, because a command can reach the window without the
        // menu: a received file cannot be sent again from this side.
        if (!e->sending)
            return true;
        // Passed in holding the current id, which tells the callback which transfer to repeat, and
        // read back as the new one. The path is copied so that it stays valid during the call even
        // if the row does not.
        uint16_t newId = id;
        const std::string path = e->fullPath;
        if (CallRetry(w, path.c_str(), &newId) > 0)
            Apply(w, KYT_FILE_TRANSFER_REQUEST_RETRY, id, newId);
        return true;
    }
    case KYT_FT_CMD_REMOVE:
        if (e->state != KYT_FT_STATE_TRANSFERRING) {
            RemoveEntry(w, e);
            // The record is gone after RemoveEntry; only the window may be touched from here on.
            UpdateLayout(w);
        }
        return true;
    default:
        return false;
    }
}

// ---- Window events ----

KytFileTransferUi* Of(void* user)
{
    return static_cast<KytFileTransferUi*>(user);
}

bool UserMessage(KytFileTransferUi* w, KytUiMessage* msg)
{
    // Read in advance for the messages that carry an id and a count. For a new entry wParam is a
    // pointer, and these two values are not used.
    const auto id = static_cast<uint16_t>(msg->wParam & 0xFFFF);
    const auto value = static_cast<uint64_t>(msg->lParam);
    if (msg->message == KYT_FT_MSG_NEW_ENTRY) {
        auto* record = reinterpret_cast<KytFileTransferNewEntry*>(msg->wParam);
        if (!record)
            return true;
        // The window is shown before the row is added. The message owns its record, so it is
        // deleted here once AddEntry has taken what it needs.
        KytFileTransferUi_Show(w);
        KytFileTransferUi_AddEntry(w, record->id, record->size, record->path.c_str(), record->sending != 0);
        delete record;
        return true;
    }
    if (msg->message == KYT_FT_MSG_SHOW) {
        KytFileTransferUi_Show(w);
        return true;
    }
    if (msg->message == KYT_FT_MSG_RESULT) {
        // Undoes the packing of PostResult: the request sits above the 16-bit id in wParam, the
        // result in the low 32 bits of lParam and the new id in the 16 bits above. Going through
        // uint32_t restores a negative result, so 0xFFFFFFFF becomes -1.
        const auto request = static_cast<uint8_t>((msg->wParam >> 16) & 0xFF);
        const auto result = static_cast<int32_t>(static_cast<uint32_t>(value & 0xFFFFFFFFu));
        const auto newId = static_cast<uint16_t>((value >> 32) & 0xFFFF);
        if (result > 0)
            Apply(w, request, id, newId);
        return true;
    }
    // Relies on the numbers from PROGRESS to COMPLETED being consecutive and all carrying a
    // transfer id. A message added outside that range needs its own test above.
    if (msg->message < KYT_FT_MSG_PROGRESS || msg->message > KYT_FT_MSG_COMPLETED)
        return false;
    KytFileTransferEntry* e = Find(w, id);
    if (!e)
        return true; // messages for an unknown transfer are ignored
    switch (msg->message) {
    case KYT_FT_MSG_PROGRESS:
        e->transferred = value;
        UpdateStatus(e);
        break;
    case KYT_FT_MSG_FINISHED:
        // The final count is stored even if the row is already completed; then it falls into the
        // completed case, which needs no count of its own.
        e->transferred = value;
        [[fallthrough]];
    case KYT_FT_MSG_COMPLETED:
        // This test and its like below make a repeated notice harmless. A pause, for instance, may
        // be applied by its result and be announced again by a notice; the second finds the state
        // already reached and neither rewrites nor logs it.
        if (e->state != KYT_FT_STATE_COMPLETED) {
            EnterCompleted(e);
            UpdateStatus(e);
        }
        break;
    case KYT_FT_MSG_FAILED:
        if (e->state != KYT_FT_STATE_FAILED) {
            EnterFailed(e);
            UpdateStatus(e);
        }
        break;
    case KYT_FT_MSG_PAUSED:
        if (e->state != KYT_FT_STATE_PAUSED) {
            EnterPaused(e);
            UpdateStatus(e);
        }
        break;
    case KYT_FT_MSG_RESUMED:
        if (e->state != KYT_FT_STATE_TRANSFERRING) {
            EnterTransferring(e);
            UpdateStatus(e);
        }
        break;
    case KYT_FT_MSG_CANCELLED:
        if (e->state != KYT_FT_STATE_CANCELLED) {
            EnterCancelled(e);
            UpdateStatus(e);
        }
        break;
    default:
        break;
    }
    return true;
}

int OnMessage(KytUiElement*, void* user, intptr_t arg)
{
    KytFileTransferUi* w = Of(user);
    auto* msg = reinterpret_cast<KytUiMessage*>(arg);
    if (!msg)
        return 0;
    // Serves both registrations, private messages and commands, and tells them apart here.
    // Returning 0 hands the message on.
    if (msg->message != WM_COMMAND)
        return UserMessage(w, msg) ? 1 : 0;
    const auto command = static_cast<uint16_t>(HIWORD(msg->wParam));
    const auto id = static_cast<uint16_t>(LOWORD(msg->wParam));
    switch (command) {
    case KYT_FT_CMD_SEND_FILE:
        SendFile(w);
        return 1;
    case KYT_FT_CMD_CLEAR_HISTORY:
        ClearHistory(w);
        return 1;
    default:
        // Relies on the row commands being numbered consecutively from OPEN_FILE to REMOVE.
        if (command >= KYT_FT_CMD_OPEN_FILE && command <= KYT_FT_CMD_REMOVE)
            return RowCommand(w, command, id) ? 1 : 0;
        return 0; // unknown commands are left to others
    }
}

int OnContextMenu(KytUiElement*, void* user, intptr_t arg)
{
    KytFileTransferUi* w = Of(user);
    const auto* msg = reinterpret_cast<const KytUiMessage*>(arg);
    HMENU menu = CreatePopupMenu();
    if (!menu || !msg)
        return 1;
    Item(menu, KYT_FT_CMD_SEND_FILE, "wndFileTransfer.sendFile", true);
    Item(menu, KYT_FT_CMD_CLEAR_HISTORY, "wndFileTransfer.clearHistory", true);
    const POINT p = MenuPoint(msg);
    const BOOL chosen = TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_NONOTIFY, p.x, p.y, w->hwnd, nullptr);
    DestroyMenu(menu);
    if (chosen > 0 && IsWindow(w->hwnd))
        PostMessageW(w->hwnd, WM_COMMAND, MAKEWPARAM(0, static_cast<WORD>(chosen)), reinterpret_cast<LPARAM>(w->hwnd));
    return 1;
}

// Closing only hides the window: it lives as long as its channel.
int OnClose(KytUiElement*, void* user, intptr_t)
{
    KytFileTransferUi* w = Of(user);
    if (w->hwnd)
        ShowWindow(w->hwnd, SW_HIDE);
    return 0;
}

int OnCreate(KytUiElement* element, void* user, intptr_t)
{
    KytFileTransferUi* w = Of(user);
    // Runs inside Create, which is why KytFileTransferUi_New tests root only after that call.
    w->root = new KytUiVLayout(element);
    w->root->SetBackground(White());
    return 1;
}

int OnDestroy(KytUiElement*, void* user, intptr_t)
{
    KytFileTransferUi* w = Of(user);
    w->destroyed = true;
    // Cleared before the hook runs, so nothing reached from the hook uses the dead handle. The
    // hook comes last because it may arrange for this record to be freed.
    w->hwnd = nullptr;
    if (w->onDestroyed)
        w->onDestroyed(w->onDestroyedUser);
    return 0;
}

} // namespace

// ---- Interface ----

std::string KytFileTransferUi_Format(const char* format, std::initializer_list<const char*> arguments, size_t size)
{
    // A small formatter for translated texts: %s and %d both take the next argument as it is, %%
    // gives a percent sign, and anything else is copied. "%s of %s (%s%%)" with "1 MB", "4 MB" and
    // "25" gives "1 MB of 4 MB (25%)".
    std::string out;
    auto next = arguments.begin();
    for (const char* p = format ? format : ""; *p; ++p) {
        if (p[0] == '%' && (p[1] == 's' || p[1] == 'd')) {
            // A translation with too many placeholders gets nothing for the surplus ones instead
            // of reading past the arguments; unused arguments are dropped, and a null one counts
            // as empty.
            if (next != arguments.end()) {
                out += *next ? *next : "";
                ++next;
            }
            ++p;
        } else if (p[0] == '%' && p[1] == '%') {
            out += '%';
            ++p;
        } else {
            out += *p;
        }
    }
    // size counts a closing zero byte, and 0 means no limit.
    if (size > 0 && out.size() > size - 1) {
        out.resize(size - 1);
        // Not in the middle of a UTF-8 sequence.
        while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80)
            out.pop_back();
        // Removes the lead byte whose continuation bytes the loop has just taken, or which the cut
        // left alone. With size 5, "abc" followed by a two-byte letter is cut to four bytes and
        // ends as "abc".
        if (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80))
            out.pop_back();
    }
    return out;
}

KytFileTransferUi* KytFileTransferUi_New(HWND owner)
{
    auto* w = new (std::nothrow) KytFileTransferUi();
    if (!w)
        return nullptr;
    // From here on each failure goes through KytFileTransferUi_Free, which copes with a record
    // that is not yet in g_windows and has no rows.
    KytCallback_Init(w->callbacks, CALLBACKS);
    w->owner = owner;
    w->theme = KytResource_Get();
    auto* element = new KytUiWindow();
    w->element = element;
    element->SetWindowClassName("KytFileTransferWindow");
    element->SetTitle(
        KytFileTransferUi_Format(T("wndFileTransfer.title"), {T("drex.productName")}, TITLE_SIZE).c_str());
    element->SetOwnerWindow(owner);
    element->SetClientSize(CLIENT_WIDTH, CLIENT_HEIGHT);
    element->SetVerticalScroll(1);
    element->SetResizable(1);
    // Created hidden; a show message or the first new entry brings it up.
    element->SetVisible(0);
    element->SetStyle(0x80C80000);
    element->SetBackground(White());
    element->RegisterCallback("OnCreate", &OnCreate, w);
    element->RegisterCallback("OnUserMsg", &OnMessage, w);
    element->RegisterCallback("OnCommand", &OnMessage, w);
    element->RegisterCallback("OnContextMenu", &OnContextMenu, w);
    element->RegisterCallback("OnClose", &OnClose, w);
    element->RegisterCallback("OnDestroy", &OnDestroy, w);
    if (element->Create() != 1 || !w->root) {
        KYT_LOG_W(TAG, "KytFileTransferWindow_New: the window could not be made");
        KytFileTransferUi_Free(w);
        return nullptr;
    }
    w->hwnd = element->GetHandle();
    try {
        g_windows.push_back(w);
    } catch (...) {
        KytFileTransferUi_Free(w);
        return nullptr;
    }
    // The smallest size: the frame around 480 x 80.
    RECT frame{0, 0, 0, 0};
    // Widening an empty rectangle leaves just the frame: a result of -8, -31, 8, 8 would add 16
    // and 39, making the smallest window 496 x 119. It is measured at 96 DPI, the unscaled size.
    KytUiDpi_AdjustWindowRectExForDpi(&frame, element->GetStyle(), FALSE, element->GetExStyle(), 96);
    element->SetMinWidth(CLIENT_WIDTH + (frame.right - frame.left));
    element->SetMinHeight(MIN_CLIENT_HEIGHT + (frame.bottom - frame.top));
    element->Refresh();
    return w;
}

void KytFileTransferUi_Free(KytFileTransferUi* w)
{
    if (!w)
        return;
    // Taken off the list of live windows first, so GetLive cannot return a record that is being
    // torn down.
    g_windows.erase(std::remove(g_windows.begin(), g_windows.end(), w), g_windows.end());
    std::vector<KytFileTransferEntry*> entries;
    {
        std::lock_guard<std::mutex> guard(w->lock);
        // The rows are moved out under the lock and freed outside it, for the same reason as in
        // ClearHistory; they go before the element that contains them.
        entries.swap(w->entries);
    }
    for (KytFileTransferEntry* e : entries)
        FreeEntry(e);
    // Cleared so that deleting the element is not reported as a destruction by someone else, which
    // would have the owner free this record a second time.
    w->onDestroyed = nullptr;
    delete w->element; // its window goes without coming back here
    w->element = nullptr;
    if (w->theme)
        KytResource_Release();
    delete w;
}

HWND KytFileTransferUi_GetHandle(const KytFileTransferUi* w)
{
    return w ? w->hwnd : nullptr;
}

KytFileTransferUi* KytFileTransferUi_GetLive(size_t index)
{
    // The list has no lock, so this belongs on the UI thread. Indexes shift when a window is
    // freed.
    return index < g_windows.size() ? g_windows[index] : nullptr;
}

bool KytFileTransferUi_RegisterCallback(KytFileTransferUi* w, const char* name, KytCallbackFunction function,
                                        void* user)
{
    return w && KytCallback_Register(w->callbacks, name, function, user);
}

void KytFileTransferUi_SetDestroyedHook(KytFileTransferUi* w, void (*hook)(void* user), void* user)
{
    if (!w)
        return;
    w->onDestroyed = hook;
    w->onDestroyedUser = user;
}

KytFileTransferEntry* KytFileTransferUi_AddEntry(KytFileTransferUi* w, uint16_t id, uint64_t size, const char* path,
                                                 bool sending)
{
    if (!w || !w->root || w->destroyed)
        return nullptr;
    KytFileTransferEntry* e = Find(w, id);
    if (e) {
        // A peer sending again under an id already shown: the row starts over.
        SetFile(e, size, path);
        // Setting both ticks starts the duration and the throttle afresh. A row still transferring
        // therefore keeps its old text for up to 250 ms, while one in another state changes at
        // once.
        e->startTick = e->lastUpdateTick = Now();
        e->completionTick = 0;
        if (e->rate)
            KytTransferRate_Reset(e->rate);
        e->transferred = 0;
    } else {
        e = new (std::nothrow) KytFileTransferEntry();
        if (!e)
            return nullptr;
        e->window = w;
        e->transferWindow = w->hwnd;
        e->id = id;
        e->rate = KytTransferRate_New(64);
        e->startTick = e->lastUpdateTick = Now();
        // Either failure frees the row whole; it has not been put into the list yet, so there is
        // nothing to take out.
        if (!e->rate || !BuildRow(w, e)) {
            KYT_LOG_W(TAG, "KytFileTransferWindow_AddEntry: the row of transfer %u could not be made", id);
            FreeEntry(e);
            return nullptr;
        }
        // The pictures before the layout, which sizes the row's elements by them.
        e->sending = sending;
        SetDirection(e);
        SetFile(e, size, path);
        {
            std::lock_guard<std::mutex> guard(w->lock);
            // The list runs newest first although the row's element was appended to the root, so
            // index 0 is the row at the bottom of the window.
            w->entries.insert(w->entries.begin(), e);
        }
        UpdateLayout(w);
        // Comes after the layout, because the scroll range has to include the new row before the
        // end can be scrolled to.
        SendMessageW(w->hwnd, WM_VSCROLL, SB_BOTTOM, 0);
        Redraw(e->hwnd);
    }
    // Needed for a row that starts over, as the same id may now run in the other direction. It has
    // to precede UpdateStatus, whose log line names the direction.
    e->sending = sending;
    SetDirection(e);
    if (e->state != KYT_FT_STATE_TRANSFERRING)
        EnterTransferring(e);
    UpdateStatus(e);
    return e;
}

void KytFileTransferUi_Show(KytFileTransferUi* w)
{
    if (!w || !w->hwnd || !IsWindow(w->hwnd))
        return;
    if (!IsWindowVisible(w->hwnd)) {
        ShowWindow(w->hwnd, SW_SHOW);
        UpdateWindow(w->hwnd);
    }
    // Done even when the window was already visible, so each new entry also brings it to the
    // front.
    SetForegroundWindow(w->hwnd);
}

int KytFileTransferUi_ChooseFile(HWND owner, char* out, size_t capacity)
{
    if (!out || capacity == 0)
        return -1;
    // Emptied first, so the caller finds a valid string even when the dialog is cancelled. Cancel,
    // an empty choice and failure all answer -1.
    out[0] = '\0';
    KytFileDialog* dialog = KytFileDialog_New(0);
    if (!dialog)
        return -1;
    KytFileDialog_AddFilter(dialog, T("wndFileTransfer.lblFileFilterAll"), "*.*");
    const bool chosen = KytFileDialog_Run(dialog, owner, out, capacity);
    KytFileDialog_Free(dialog);
    return chosen && out[0] ? 1 : -1;
}

// ---- Posting ----

BOOL KytFileTransferUi_PostNewEntry(HWND window, uint16_t id, uint64_t size, const char* path, bool sending)
{
    if (!window)
        return FALSE;
    auto* record = new (std::nothrow) KytFileTransferNewEntry();
    if (!record)
        return FALSE;
    try {
        record->path = path ? path : "";
    } catch (...) {
        delete record;
        return FALSE;
    }
    record->sending = sending ? 1 : 0;
    record->id = id;
    record->size = size;
    // On success the record belongs to the message, and UserMessage deletes it; only a failed post
    // leaves it to be deleted here. The caller must not touch it after a successful post.
    const BOOL posted = PostMessageW(window, KYT_FT_MSG_NEW_ENTRY, reinterpret_cast<WPARAM>(record), 1);
    if (!posted)
        delete record;
    return posted;
}

BOOL KytFileTransferUi_PostProgress(HWND window, uint16_t id, uint64_t bytes)
{
    // The whole 64-bit count travels in lParam and is turned back into an unsigned value on
    // arrival.
    return window ? PostMessageW(window, KYT_FT_MSG_PROGRESS, id, static_cast<LPARAM>(bytes)) : FALSE;
}

BOOL KytFileTransferUi_PostFinished(HWND window, uint16_t id, uint64_t bytes)
{
    return window ? PostMessageW(window, KYT_FT_MSG_FINISHED, id, static_cast<LPARAM>(bytes)) : FALSE;
}

BOOL KytFileTransferUi_PostFailed(HWND window, uint16_t id)
{
    return window ? PostMessageW(window, KYT_FT_MSG_FAILED, id, 0) : FALSE;
}

BOOL KytFileTransferUi_PostPaused(HWND window, uint16_t id)
{
    return window ? PostMessageW(window, KYT_FT_MSG_PAUSED, id, 0) : FALSE;
}

BOOL KytFileTransferUi_PostResumed(HWND window, uint16_t id)
{
    return window ? PostMessageW(window, KYT_FT_MSG_RESUMED, id, 0) : FALSE;
}

BOOL KytFileTransferUi_PostCancelled(HWND window, uint16_t id)
{
    return window ? PostMessageW(window, KYT_FT_MSG_CANCELLED, id, 0) : FALSE;
}

BOOL KytFileTransferUi_PostCompleted(HWND window, uint16_t id)
{
    return window ? PostMessageW(window, KYT_FT_MSG_COMPLETED, id, 0) : FALSE;
}

BOOL KytFileTransferUi_PostResult(HWND window, uint8_t request, uint16_t id, uint16_t newId, int32_t result)
{
    if (!window)
        return FALSE;
    // Request 4 for transfer 7 gives 0x40007. In lParam, result 1 with new id 9 gives 0x900000001;
    // the cast through uint32_t keeps a negative result from filling the upper half and
    // overwriting the new id.
    const WPARAM wParam = static_cast<WPARAM>(id) | (static_cast<WPARAM>(request) << 16);
    const auto lParam = static_cast<LPARAM>(static_cast<uint64_t>(static_cast<uint32_t>(result)) |
                                            (static_cast<uint64_t>(newId) << 32));
    return PostMessageW(window, KYT_FT_MSG_RESULT, wParam, lParam);
}

// ---- What the rows show ----

namespace {

void Describe(const KytFileTransferEntry* e, KytFileTransferRow* row)
{
    // Name, status and bar are read back from the controls, so the caller sees what is displayed
    // rather than what was meant to be; a missing control gives an empty text or 0.
    row->id = e->id;
    row->state = e->state;
    row->sending = e->sending;
    row->total = e->total;
    row->transferred = e->transferred;
    row->name = e->name ? e->name->GetText() : "";
    row->path = e->fullPath;
    row->status = e->status ? e->status->GetText() : "";
    row->progress = e->progress ? e->progress->GetPosition() : 0;
    row->progressState = e->progress ? e->progress->GetState() : 0;
    row->actionVisible = e->actionVisible;
    row->action = e->actionKind;
}

} // namespace

size_t KytFileTransferUi_GetEntryCount(const KytFileTransferUi* w)
{
    if (!w)
        return 0;
    std::lock_guard<std::mutex> guard(w->lock);
    return w->entries.size();
}

bool KytFileTransferUi_GetRow(const KytFileTransferUi* w, size_t index, KytFileTransferRow* row)
{
    if (!w || !row)
        return false;
    std::lock_guard<std::mutex> guard(w->lock);
    if (index >= w->entries.size())
        return false;
    // Described while the lock is held, so the row cannot leave the list during the copy. Index 0
    // is the newest row.
    Describe(w->entries[index], row);
    return true;
}

bool KytFileTransferUi_FindRow(const KytFileTransferUi* w, uint16_t id, KytFileTransferRow* row)
{
    if (!w || !row)
        return false;
    // Find releases the lock before the row is described, so unlike GetRow this depends on running
    // on the window's thread.
    KytFileTransferEntry* e = Find(const_cast<KytFileTransferUi*>(w), id);
    if (!e)
        return false;
    Describe(e, row);
    return true;
}

HWND KytFileTransferUi_GetRowWindow(const KytFileTransferUi* w, uint16_t id)
{
    KytFileTransferEntry* e = w ? Find(const_cast<KytFileTransferUi*>(w), id) : nullptr;
    return e ? e->hwnd : nullptr;
}

HWND KytFileTransferUi_GetActionWindow(const KytFileTransferUi* w, uint16_t id)
{
    KytFileTransferEntry* e = w ? Find(const_cast<KytFileTransferUi*>(w), id) : nullptr;
    return e && e->action ? e->action->GetHandle() : nullptr;
}

void KytFileTransferUi_SetTickSource(uint64_t (*tick)())
{
    g_tick = tick;
}

bool KytFileTransferUi_CanOpen(const KytFileTransferUi* w, uint16_t id)
{
    KytFileTransferEntry* e = w ? Find(const_cast<KytFileTransferUi*>(w), id) : nullptr;
    // The same test that Open makes, without opening anything or logging the refusal; an unknown
    // id answers false.
    return e && RefusalOf(e) == nullptr;
}
