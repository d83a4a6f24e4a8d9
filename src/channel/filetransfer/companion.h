// The file-transfer companion: ties a file-transfer channel to the transfer window. It runs the thread that owns
// the window, turns the user's commands there (send a file, retry, cancel, pause, resume) into channel operations,
// installs the channel hooks that post each step of each transfer to the window, and supplies the download folder
// from the user's settings, read again for every received file.
//
// The window itself belongs to the user interface, which fills KytFileTransferWindowOps. Until it does, a default
// stands in that shows nothing, accepts every file into the download folder and logs each notification.
//
// An interface whose window lives on a thread of its own (the process's UI thread) sets the Post operation: every
// notification then goes to it as it is posted, and the user's actions come back as requests (PostRequest) that
// the companion's thread carries out, each answered by a result notification. The interface thus never calls into
// the companion, which may go at any time its channel closes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "channel/filetransfer/filetransfer.h"
#include "utils/callback.h"
#include "utils/event.h"

// ---- The transfer window ----

struct KytFileTransferWindow;

// Notifications posted to the window from any thread and handled on its own.
enum KytFileTransferNoticeKind : uint32_t {
    KYT_FILE_TRANSFER_NOTICE_SHOW = 38768,      // show the window and bring it to the foreground
    KYT_FILE_TRANSFER_NOTICE_NEW_ENTRY = 38769, // the window shows itself and adds the entry
    KYT_FILE_TRANSFER_NOTICE_PROGRESS = 38770,
    KYT_FILE_TRANSFER_NOTICE_FINISHED = 38771,
    KYT_FILE_TRANSFER_NOTICE_FAILED = 38772,
    KYT_FILE_TRANSFER_NOTICE_PAUSED = 38773,
    KYT_FILE_TRANSFER_NOTICE_RESUMED = 38774,
    KYT_FILE_TRANSFER_NOTICE_CANCELLED = 38775,
    KYT_FILE_TRANSFER_NOTICE_COMPLETED = 38776,
    KYT_FILE_TRANSFER_NOTICE_RESULT = 38777,   // the outcome of a user request (flag, id, value, result)
    KYT_FILE_TRANSFER_NOTICE_REQUEST = 38778,  // a user request, carried out on the window thread (never passed on)
    KYT_FILE_TRANSFER_NOTICE_COMMAND = 0x0111, // a window command; wParam 0x4b00000 asks for a file to send
};

// What a user request asks for (the notice's flag).
enum KytFileTransferRequest : uint8_t {
    KYT_FILE_TRANSFER_REQUEST_CREATE = 1, // send the file at path
    KYT_FILE_TRANSFER_REQUEST_RETRY = 2,  // send the file at path again under id
    KYT_FILE_TRANSFER_REQUEST_CANCEL = 3, // the transfer id
    KYT_FILE_TRANSFER_REQUEST_SUSPEND = 4,
    KYT_FILE_TRANSFER_REQUEST_RESUME = 5,
};
constexpr uint32_t KYT_FILE_TRANSFER_COMMAND_SEND_FILE = 0x4b00000; // command 1200 in the high word

struct KytFileTransferNotice {
    uint32_t kind;
    uint16_t id;
    uint64_t value; // size (new entry) or bytes (progress, finished); wParam of a command; a result's id now
    uint8_t flag;   // new entry: 1 sending, 0 receiving; request and result: the KytFileTransferRequest
    int32_t result; // result: the callback's answer (above 0 is success)
    char path[512];
};

// What the user interface supplies. Create, Destroy, Show, AddEntry and Notice run on the window's thread.
struct KytFileTransferWindowOps {
    void* (*Create)(KytFileTransferWindow* window, void* owner); // the interface's object; null: no window
    void (*Destroy)(void* ui);
    void (*Show)(void* ui);
    int (*ChooseFile)(void* owner, char* buffer, size_t size); // 1 with a path, -1 when dismissed
    void (*AddEntry)(void* ui, uint16_t id, uint64_t size, const char* path, bool sending);
    void (*Notice)(void* ui, const KytFileTransferNotice* notice);
    // Optional. When set, every notification but a request is handed here at once, on the posting thread, instead
    // of being queued for the window thread; it must only pass the notification on. 1 when it was passed on.
    int (*Post)(void* ui, const KytFileTransferNotice* notice);
};

// Process-wide; null restores the default.
void KytFileTransferWindow_SetOps(const KytFileTransferWindowOps* ops);

// "Create" (context, path), "Retry" (context, path, uint16_t* id in and out), "Cancel", "Suspend", "Resume"
// (context, id); each returns 1 on success and -1 on failure.
using KytFileTransferWindowCreateFn = int (*)(void* context, const char* path);
using KytFileTransferWindowRetryFn = int (*)(void* context, const char* path, uint16_t* id);
using KytFileTransferWindowIdFn = int (*)(void* context, uint16_t id);

KytFileTransferWindow* KytFileTransferWindow_New(void* owner); // on the thread that will own it; null on failure
void KytFileTransferWindow_Free(KytFileTransferWindow* window);
void KytFileTransferWindow_Show(KytFileTransferWindow* window);
bool KytFileTransferWindow_RegisterCallback(KytFileTransferWindow* window, const char* name,
                                            KytCallbackFunction function, void* context);
int KytFileTransferWindow_ChooseFile(void* owner, char* buffer, size_t size);
// On the window's thread.
void KytFileTransferWindow_AddEntry(KytFileTransferWindow* window, uint16_t id, uint64_t size, const char* path,
                                    bool sending);
// From any thread; a null window is ignored.
void KytFileTransferWindow_PostNewEntry(KytFileTransferWindow* window, uint16_t id, uint64_t size, const char* path,
                                        uint8_t flag);
void KytFileTransferWindow_PostProgress(KytFileTransferWindow* window, uint16_t id, uint64_t bytes);
void KytFileTransferWindow_PostFinished(KytFileTransferWindow* window, uint16_t id, uint64_t bytes);
void KytFileTransferWindow_PostFailed(KytFileTransferWindow* window, uint16_t id);
void KytFileTransferWindow_PostPaused(KytFileTransferWindow* window, uint16_t id);
void KytFileTransferWindow_PostResumed(KytFileTransferWindow* window, uint16_t id);
void KytFileTransferWindow_PostCancelled(KytFileTransferWindow* window, uint16_t id);
void KytFileTransferWindow_PostCompleted(KytFileTransferWindow* window, uint16_t id);
void KytFileTransferWindow_PostCommand(KytFileTransferWindow* window, uint32_t wParam);
// Signalled while notifications wait; the owning thread then calls Dispatch, which handles them all.
kyt_event KytFileTransferWindow_GetEvent(KytFileTransferWindow* window);
void KytFileTransferWindow_Dispatch(KytFileTransferWindow* window);
// A user request from any thread: the window thread calls the matching callback (path: create and retry; id: the
// others) and posts a KYT_FILE_TRANSFER_NOTICE_RESULT with its answer. A null window is ignored.
void KytFileTransferWindow_PostRequest(KytFileTransferWindow* window, uint8_t request, uint16_t id, const char* path);
// What the interface calls when the user acts: the registered callback's result, -1 without one.
int KytFileTransferWindow_UserCreate(KytFileTransferWindow* window, const char* path);
int KytFileTransferWindow_UserRetry(KytFileTransferWindow* window, const char* path, uint16_t* id);
int KytFileTransferWindow_UserCommand(KytFileTransferWindow* window, const char* name, uint16_t id);

// ---- The companion ----

struct KytFileTransferChannelEx;

// mode 0 for the viewer, 1 for the channel host (recorded only). Null on failure.
KytFileTransferChannelEx* KytFileTransferChannelEx_New(KytFileTransferChannel* channel, uint8_t mode);
int KytFileTransferChannelEx_Start(KytFileTransferChannelEx* companion); // the window thread, then the channel's
int KytFileTransferChannelEx_Stop(KytFileTransferChannelEx* companion);  // the channel's worker, then the thread
void KytFileTransferChannelEx_Free(KytFileTransferChannelEx* companion);
void KytFileTransferChannelEx_SetWindow(KytFileTransferChannelEx* companion, KytFileTransferWindow* window);
KytFileTransferWindow* KytFileTransferChannelEx_GetWindow(KytFileTransferChannelEx* companion);
// Asks for a file on the caller's thread and sends it: 1 (also when dismissed), -1 when it cannot be sent.
int KytFileTransferChannelEx_SendFileAction(KytFileTransferChannelEx* companion, void* argument);
int KytFileTransferChannelEx_ShowTransfersAction(KytFileTransferChannelEx* companion, void* argument);
// The window asks for a file on its own thread; nothing before the window exists.
void KytFileTransferChannelEx_PostSendFile(KytFileTransferChannelEx* companion);
// Sends the file at path from the window thread, as the window's "Create" does (a file dropped on the viewer's
// window); nothing before the window exists.
void KytFileTransferChannelEx_PostSendPath(KytFileTransferChannelEx* companion, const char* path);
