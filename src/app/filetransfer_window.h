// The file transfer window: the files a session sends and receives over its file-transfer channel, one row per
// transfer (a new row below the others, first in the row list), each with the file's icon and name, a progress bar, a
// status line (sizes, percentage, rate, time left) and one action button by its state (cancel, retry, open folder), a
// context menu per row and one for the window ("Send File", "Clear History").
//
// The window and its rows belong to the UI thread. Other threads reach it only through the post functions, which
// post the window's private messages (38768 to 38777); heap data posted with a message belongs to the window, and
// the poster frees it when the post fails. The window calls back through five named callbacks ("Create", "Retry",
// "Suspend", "Resume", "Cancel", the function types of the file-transfer companion's window): a result above 0
// applies the change at once, 0 means the answer comes later as KYT_FT_MSG_RESULT, below 0 leaves the row as it is.
//
// KytFileTransferUi_Install makes the window the interface of the file-transfer companions: each companion's window
// is one of these on the UI thread, fed by its channel's notifications and handing the user's actions back to the
// companion's own thread as requests, so that the window never calls into a companion that its channel may free.
//
// Opening a file or its folder acts only on a file the transfer received into the download folder (a receiving
// row, completed, a regular file directly inside the download folder); anything else is refused and logged.
#pragma once

#include "platform/ui/win_types.h"
#include "utils/callback.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

struct KytFileTransferUi;
struct KytFileTransferEntry;

// Row states.
enum KytFileTransferRowState : int32_t {
    KYT_FT_STATE_TRANSFERRING = 2,
    KYT_FT_STATE_PAUSED = 3,
    KYT_FT_STATE_CANCELLED = 4,
    KYT_FT_STATE_COMPLETED = 5,
    KYT_FT_STATE_FAILED = 6,
};

// Private messages of the window class "KytFileTransferWindow".
constexpr kyt::win::UINT KYT_FT_MSG_SHOW = 38768;      // show the window and bring it to the front
constexpr kyt::win::UINT KYT_FT_MSG_NEW_ENTRY = 38769; // wParam: KytFileTransferNewEntry*, freed by the window
constexpr kyt::win::UINT KYT_FT_MSG_PROGRESS = 38770;  // wParam id, lParam bytes transferred
constexpr kyt::win::UINT KYT_FT_MSG_FINISHED = 38771;  // wParam id, lParam the final byte count
constexpr kyt::win::UINT KYT_FT_MSG_FAILED = 38772;    // wParam id
constexpr kyt::win::UINT KYT_FT_MSG_PAUSED = 38773;
constexpr kyt::win::UINT KYT_FT_MSG_RESUMED = 38774;
constexpr kyt::win::UINT KYT_FT_MSG_CANCELLED = 38775;
constexpr kyt::win::UINT KYT_FT_MSG_COMPLETED = 38776;
// The answer of a callback that answered 0: wParam the transfer id | request << 16 (KytFileTransferRequest),
// lParam the result (low 32 bits, signed) | the id the transfer has now << 32.
constexpr kyt::win::UINT KYT_FT_MSG_RESULT = 38777;

// Commands (WM_COMMAND: the command in the high word of wParam, the transfer id in the low word, the row's window
// as lParam; the window's own commands carry id 0).
constexpr uint16_t KYT_FT_CMD_OPEN_FILE = 1101;
constexpr uint16_t KYT_FT_CMD_OPEN_FOLDER = 1102;
constexpr uint16_t KYT_FT_CMD_PAUSE = 1103;
constexpr uint16_t KYT_FT_CMD_RESUME = 1104;
constexpr uint16_t KYT_FT_CMD_CANCEL = 1105;
constexpr uint16_t KYT_FT_CMD_RETRY = 1106;
constexpr uint16_t KYT_FT_CMD_REMOVE = 1107;
constexpr uint16_t KYT_FT_CMD_SEND_FILE = 1200;
constexpr uint16_t KYT_FT_CMD_CLEAR_HISTORY = 1201;

// What KYT_FT_MSG_NEW_ENTRY carries.
struct KytFileTransferNewEntry {
    uint32_t sending; // 1: this side sends the file
    uint16_t id;
    uint64_t size;
    std::string path; // the full path (a received file's reserved target)
};

// ---- The interface of the file-transfer companions ----

// From now on every file-transfer companion shows its transfers in one of these windows on the UI thread (call it
// on the UI thread, with the window system up). Uninstall restores the companions' windowless default.
void KytFileTransferUi_Install();
void KytFileTransferUi_Uninstall();

// ---- The window (UI thread) ----

// Builds the window hidden; null on failure.
KytFileTransferUi* KytFileTransferUi_New(kyt::win::HWND owner);
// Destroys the window and frees the rows and the record.
void KytFileTransferUi_Free(KytFileTransferUi* window);
kyt::win::HWND KytFileTransferUi_GetHandle(const KytFileTransferUi* window);
// The windows that exist, oldest first (those the companions made included); null past the end.
KytFileTransferUi* KytFileTransferUi_GetLive(size_t index);
// One of the five names above; false for another name or function type.
bool KytFileTransferUi_RegisterCallback(KytFileTransferUi* window, const char* name, KytCallbackFunction function,
                                        void* user);
// A row for a new id, or the row of that id set to the file again (a peer resending); the row or null.
KytFileTransferEntry* KytFileTransferUi_AddEntry(KytFileTransferUi* window, uint16_t id, uint64_t size,
                                                 const char* path, bool sending);
// Called once the window is destroyed by someone else than KytFileTransferUi_Free (the window system at its end);
// the record is still the caller's to free, on the UI thread, after the hook returns.
void KytFileTransferUi_SetDestroyedHook(KytFileTransferUi* window, void (*hook)(void* user), void* user);
// Shows the window when it is hidden (drawn at once) and brings it to the front.
void KytFileTransferUi_Show(KytFileTransferUi* window);
// The open-file dialog with the single filter "All Files" (*.*): 1 with a path in out, -1 otherwise.
int KytFileTransferUi_ChooseFile(kyt::win::HWND owner, char* out, size_t capacity);

// ---- Posting to the window (any thread; the PostMessageW result, FALSE for a null window) ----

kyt::win::BOOL KytFileTransferUi_PostNewEntry(kyt::win::HWND window, uint16_t id, uint64_t size, const char* path,
                                              bool sending); // nothing is posted when the path cannot be copied
kyt::win::BOOL KytFileTransferUi_PostProgress(kyt::win::HWND window, uint16_t id, uint64_t bytes);
kyt::win::BOOL KytFileTransferUi_PostFinished(kyt::win::HWND window, uint16_t id, uint64_t bytes);
kyt::win::BOOL KytFileTransferUi_PostFailed(kyt::win::HWND window, uint16_t id);
kyt::win::BOOL KytFileTransferUi_PostPaused(kyt::win::HWND window, uint16_t id);
kyt::win::BOOL KytFileTransferUi_PostResumed(kyt::win::HWND window, uint16_t id);
kyt::win::BOOL KytFileTransferUi_PostCancelled(kyt::win::HWND window, uint16_t id);
kyt::win::BOOL KytFileTransferUi_PostCompleted(kyt::win::HWND window, uint16_t id);
kyt::win::BOOL KytFileTransferUi_PostResult(kyt::win::HWND window, uint8_t request, uint16_t id, uint16_t newId,
                                            int32_t result);

// ---- What the rows show (tests, the gallery) ----

// Which picture the action button shows.
enum KytFileTransferAction : int32_t {
    KYT_FT_ACTION_CANCEL = 1,
    KYT_FT_ACTION_RETRY = 2,
    KYT_FT_ACTION_FOLDER = 3,
};

struct KytFileTransferRow {
    uint16_t id = 0;
    int32_t state = 0;
    bool sending = false;
    uint64_t total = 0;
    uint64_t transferred = 0;
    std::string name;          // the name label
    std::string path;          // the full path
    std::string status;        // the status label
    int32_t progress = 0;      // the bar's position, 0-100
    int32_t progressState = 0; // 1 normal, 2 error, 3 paused
    bool actionVisible = false;
    int32_t action = 0; // KytFileTransferAction
};

size_t KytFileTransferUi_GetEntryCount(const KytFileTransferUi* window);
// Newest first; false past the end.
bool KytFileTransferUi_GetRow(const KytFileTransferUi* window, size_t index, KytFileTransferRow* row);
// The row of that id (the newest with it); false when there is none.
bool KytFileTransferUi_FindRow(const KytFileTransferUi* window, uint16_t id, KytFileTransferRow* row);
// The row's window, for a click or a context menu; null when there is no such row.
kyt::win::HWND KytFileTransferUi_GetRowWindow(const KytFileTransferUi* window, uint16_t id);
// The row's action button's window; null when there is no such row.
kyt::win::HWND KytFileTransferUi_GetActionWindow(const KytFileTransferUi* window, uint16_t id);

// The millisecond tick the rows measure with (the monotonic clock unless a test sets its own; null restores it).
void KytFileTransferUi_SetTickSource(uint64_t (*tick)());
// Whether opening the row's file or folder would act (the checks of the mend above), without opening anything.
bool KytFileTransferUi_CanOpen(const KytFileTransferUi* window, uint16_t id);

// A translated format filled with text arguments: each "%s" and "%d" takes the next argument, "%%" is one "%",
// anything else is copied as it stands, and a missing argument leaves the conversion out; at most size - 1 bytes.
std::string KytFileTransferUi_Format(const char* format, std::initializer_list<const char*> arguments,
                                     size_t size = 512);
