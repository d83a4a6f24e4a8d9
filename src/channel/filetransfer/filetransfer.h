// The file-transfer channel "KytFileTransfer": files sent in both directions between the viewer (client end) and
// the shared machine (server end). Each file in flight is a transfer session named by a 16-bit transfer id that both
// ends use. The channel negotiates a chunk size when it starts (8192, only ever lowered), reads and writes the
// file-transfer messages, runs the per-transfer protocol (create or retry, accept, data, complete; suspend, resume,
// cancel, abort) on its worker thread and reports every step to optional hooks that a companion installs.
//
// A session's file work: the target of a received file is reserved in the download folder as "name", "name - 2.ext"
// up to "name - 254.ext"; the bytes go to the partial file "<target>.<id>.part", which becomes the target by
// rename(2) when the sender completes, and which disappears (with the reserved target) when the transfer ends any
// other way. Names from the peer are untrusted: only their last component is used, ".", "..", empty names and names
// holding a NUL are refused, and the target never leaves the download folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "channel/channel.h"
#include "utils/event.h"
#include "utils/guid.h"
#include "utils/stream.h"

// ---- Messages ----

enum KytFileTransferMsgType : uint8_t {
    KYT_FILE_TRANSFER_CAPSET_REQ = 0,
    KYT_FILE_TRANSFER_CAPSET_RSP = 1,
    KYT_FILE_TRANSFER_ABORT = 2,
    KYT_FILE_TRANSFER_CREATE_REQ = 16,
    KYT_FILE_TRANSFER_CREATE_RSP = 17,
    KYT_FILE_TRANSFER_RETRY_REQ = 18,
    KYT_FILE_TRANSFER_RETRY_RSP = 19,
    KYT_FILE_TRANSFER_SUSPEND_REQ = 20,
    KYT_FILE_TRANSFER_SUSPEND_RSP = 21,
    KYT_FILE_TRANSFER_RESUME_REQ = 22,
    KYT_FILE_TRANSFER_RESUME_RSP = 23,
    KYT_FILE_TRANSFER_CANCEL_REQ = 24,
    KYT_FILE_TRANSFER_CANCEL_RSP = 25,
    KYT_FILE_TRANSFER_COMPLETE_REQ = 26,
    KYT_FILE_TRANSFER_COMPLETE_RSP = 27,
    KYT_FILE_TRANSFER_DATA = 32,
};

constexpr uint8_t KYT_FILE_TRANSFER_FLAG_FAILURE = 0x80; // a failed response, whatever its status
constexpr uint32_t KYT_FILE_TRANSFER_STATUS_SUCCESS = 0;
constexpr uint32_t KYT_FILE_TRANSFER_STATUS_DECLINED = 0x80820001; // the receiving end declined the file
constexpr uint32_t KYT_FILE_TRANSFER_CHUNK_SIZE = 8192;            // the start value, and the largest chunk
constexpr uint32_t KYT_FILE_TRANSFER_PROGRESS_INTERVAL = 50;       // milliseconds between progress reports
constexpr uint32_t KYT_FILE_TRANSFER_CHUNK_INTERVAL = 100;         // a chunk leaves only when more have passed
constexpr uint32_t KYT_FILE_TRANSFER_CLIENT_FLAGS = 0x60000;
constexpr uint32_t KYT_FILE_TRANSFER_SERVER_FLAGS = 0x70000;

// One message. name is a heap text owned by the record after a read (KytFileTransferMsg_Uninit releases it); data
// points into the received body and is never copied.
struct KytFileTransferMsg {
    uint8_t type;
    uint8_t flags;
    uint16_t id;
    uint32_t capabilities; // 0, 1
    uint32_t chunkSize;    // 0, 1
    uint32_t reserved;     // 0, 1
    uint32_t status;       // 2 and the responses
    uint64_t size;         // 16, 18
    uint16_t nameLength;   // 16, 18
    char* name;            // 16, 18
    uint32_t dataSize;     // 32
    const uint8_t* data;   // 32
};

// 1, or -1 when the body is short (or the name cannot be allocated); the record is cleared first.
int KytProto_ReadFileTransferMsg(KytStream* s, KytFileTransferMsg* msg);
// 1, or -1 when the stream cannot grow.
int KytProto_WriteFileTransferMsg(KytStream* s, const KytFileTransferMsg* msg);
// One debug line under "KytFileTransfer"; incoming prints "<<", outgoing ">>".
void KytProto_TraceFileTransferMsg(const KytFileTransferMsg* msg, bool incoming);
void KytFileTransferMsg_Uninit(KytFileTransferMsg* msg);
// "FileTransferCreateReq" and the others; "Unknown" for a type without a name.
const char* KytFileTransferMsg_GetTypeName(uint8_t type);

// ---- Channel and sessions ----

struct KytFileTransferChannel;
struct KytFileTransferSessionContext;

enum KytFileTransferState : int32_t {
    KYT_FILE_TRANSFER_STATE_NEW = 0,
    KYT_FILE_TRANSFER_STATE_REQUESTED = 1,
    KYT_FILE_TRANSFER_STATE_TRANSFERRING = 2,
    KYT_FILE_TRANSFER_STATE_SUSPENDED = 3,
    KYT_FILE_TRANSFER_STATE_CANCELLED = 4,
    KYT_FILE_TRANSFER_STATE_COMPLETE = 5,
    KYT_FILE_TRANSFER_STATE_ABORTED = 6,
};

// Message hooks get the session the message's id names (null when there is none) and the message.
using KytFileTransferMsgHookFn = int (*)(KytFileTransferChannel* channel, KytFileTransferSessionContext* session,
                                         const KytFileTransferMsg* msg);
using KytFileTransferSessionHookFn = int (*)(KytFileTransferChannel* channel, KytFileTransferSessionContext* session);
using KytFileTransferEventHookFn = void (*)(KytFileTransferChannel* channel, uint32_t event);
using KytFileTransferDirectoryFn = const char* (*)(KytFileTransferChannel* channel);

// The optional hooks a companion installs; all run on the channel's worker thread. The results of OnCreateReq and
// OnRetryReq decide (0 or less declines the file), OnAbort's, OnCapsetRsp's and OnProgress's are returned by their
// handlers, the others are ignored. OnCompleteReq is never called by the channel.
struct KytFileTransferHooks {
    KytFileTransferEventHookFn OnEvent; // channel events 5, 6, 9 and 10, before the channel's own handling
    KytFileTransferDirectoryFn GetDownloadDirectory;
    KytFileTransferMsgHookFn OnCapsetReq;
    KytFileTransferMsgHookFn OnCapsetRsp;
    KytFileTransferMsgHookFn OnAbort;
    KytFileTransferMsgHookFn OnCreateReq;
    KytFileTransferMsgHookFn OnCreateRsp;
    KytFileTransferMsgHookFn OnRetryReq;
    KytFileTransferMsgHookFn OnRetryRsp;
    KytFileTransferMsgHookFn OnSuspendReq;
    KytFileTransferMsgHookFn OnSuspendRsp;
    KytFileTransferMsgHookFn OnResumeReq;
    KytFileTransferMsgHookFn OnResumeRsp;
    KytFileTransferMsgHookFn OnCancelReq;
    KytFileTransferMsgHookFn OnCancelRsp;
    KytFileTransferMsgHookFn OnCompleteReq;
    KytFileTransferMsgHookFn OnCompleteRsp;
    KytFileTransferSessionHookFn OnProgress;
    KytFileTransferSessionHookFn OnFinished;
};

// Entry functions: register "KytFileTransfer" with flags 0x60000 (client) or 0x70000 (server).
int KytFileTransferClient_ChannelEntry(KytChannelEntryPoints* entryPoints);
int KytFileTransferServer_ChannelEntry(KytChannelEntryPoints* entryPoints);

// A channel not yet opened (the entry callback makes one on event 3); null when something cannot be had.
KytFileTransferChannel* KytFileTransferChannel_New();
// Releases a channel that was never opened, or one after its destroy event: stops the worker, releases every
// session without touching its files.
void KytFileTransferChannel_Free(KytFileTransferChannel* channel);
// The event callback given to OpenChannel.
int32_t KytFileTransferChannel_OnChannelEvent(void* channel, KytChannelHandle* handle, uint32_t event, void* argument1,
                                              void* argument2);
int KytFileTransferChannel_Start(KytFileTransferChannel* channel); // 1: the worker runs
int KytFileTransferChannel_Stop(KytFileTransferChannel* channel);  // 1: the worker has ended
kyt_event KytFileTransferChannel_GetEventHandle(KytFileTransferChannel* channel);
// Works off one queued request: 1 to go on, 0 after the stop record.
int KytFileTransferChannel_CheckEventHandle(KytFileTransferChannel* channel);
// handles[0] the queue's available event, handles[1] the active-sender event; 2.
int KytFileTransferChannel_GetEventHandles(KytFileTransferChannel* channel, kyt_event* handles);
// CheckEventHandle, then (when it gave more than 0) one chunk offered to every active sender.
int KytFileTransferChannel_CheckEventHandles(KytFileTransferChannel* channel);
// Reads one received body and runs its handler; -1 when it cannot be read or access is not enabled yet.
int KytFileTransferChannel_ProcessMessage(KytFileTransferChannel* channel, KytStream* s);
// Writes the message and hands it to SendIrp; its result, -1 when writing fails.
int KytFileTransferChannel_SendMessage(KytFileTransferChannel* channel, const KytFileTransferMsg* msg);

void* KytFileTransferChannel_GetContext(KytFileTransferChannel* channel);
void KytFileTransferChannel_SetContext(KytFileTransferChannel* channel, void* context);
// Before Start (or after Stop): the worker reads the hooks without a lock.
void KytFileTransferChannel_SetHooks(KytFileTransferChannel* channel, const KytFileTransferHooks* hooks);
bool KytFileTransferChannel_IsServer(KytFileTransferChannel* channel);
bool KytFileTransferChannel_HasAccess(KytFileTransferChannel* channel);
uint16_t KytFileTransferChannel_GetNextId(KytFileTransferChannel* channel);
uint32_t KytFileTransferChannel_GetChunkSize(KytFileTransferChannel* channel);
const char* KytFileTransferChannel_GetDownloadDirectory(KytFileTransferChannel* channel); // the fallback folder
bool KytFileTransferChannel_SetDownloadDirectory(KytFileTransferChannel* channel, const char* directory);
const KytGuid* KytFileTransferChannel_GetChannelSessionId(KytFileTransferChannel* channel);
uint32_t KytFileTransferChannel_GetProgressInterval(KytFileTransferChannel* channel);
void KytFileTransferChannel_SetProgressInterval(KytFileTransferChannel* channel, uint32_t milliseconds);
// The least time between two chunks of one transfer (100 ms unless changed; 0 sends as fast as the session takes).
uint32_t KytFileTransferChannel_GetChunkInterval(KytFileTransferChannel* channel);
void KytFileTransferChannel_SetChunkInterval(KytFileTransferChannel* channel, uint32_t milliseconds);
// The first live session with that id, or null. The pointer stays valid only while the session lives; the local
// operations below check that a session is still live before they touch it.
KytFileTransferSessionContext* KytFileTransferChannel_GetSessionById(KytFileTransferChannel* channel, uint16_t id);
int32_t KytFileTransferChannel_GetSessionCount(KytFileTransferChannel* channel);

// Local operations, from any thread. The session that Create and Retry give out is the worker's to free once the
// transfer ends, which may be before the call returns: keep it only as a handle for the operations below.
// -1 for a null channel or a session that is no longer live. Cancel, Suspend and
// Resume change the state at once and queue their request behind any chunk already on its way, so that it reaches
// the peer in order; they return 1 once it is queued.
int KytFileTransferChannel_Create(KytFileTransferChannel* channel, KytFileTransferSessionContext** session,
                                  const char* path);
int KytFileTransferChannel_Retry(KytFileTransferChannel* channel, KytFileTransferSessionContext** session,
                                 const char* path, uint16_t id);
int KytFileTransferChannel_Cancel(KytFileTransferChannel* channel, KytFileTransferSessionContext* session);
int KytFileTransferChannel_Suspend(KytFileTransferChannel* channel, KytFileTransferSessionContext* session);
int KytFileTransferChannel_Resume(KytFileTransferChannel* channel, KytFileTransferSessionContext* session);
// Worker thread: state 6, FileTransferAbort {id, status} to the peer, OnAbort, telemetry "abort", the session freed.
int KytFileTransferChannel_Abort(KytFileTransferChannel* channel, KytFileTransferSessionContext* session,
                                 uint32_t status);

// ---- Sessions ----

// A record not yet listed: directory from the GetDownloadDirectory hook, else the channel's download directory.
KytFileTransferSessionContext* KytFileTransferSessionContext_New(KytFileTransferChannel* channel, uint16_t id);
uint16_t KytFileTransferSessionContext_GetId(KytFileTransferSessionContext* session);
const char* KytFileTransferSessionContext_GetBaseName(KytFileTransferSessionContext* session);
const char* KytFileTransferSessionContext_GetDirectory(KytFileTransferSessionContext* session);
const char* KytFileTransferSessionContext_GetFileName(KytFileTransferSessionContext* session); // the full path
const char* KytFileTransferSessionContext_GetPartialName(KytFileTransferSessionContext* session);
uint64_t KytFileTransferSessionContext_GetFileSize(KytFileTransferSessionContext* session);
uint64_t KytFileTransferSessionContext_GetTransferSize(KytFileTransferSessionContext* session);
int32_t KytFileTransferSessionContext_GetState(KytFileTransferSessionContext* session);
bool KytFileTransferSessionContext_IsSending(KytFileTransferSessionContext* session);
bool KytFileTransferSessionContext_IsActiveSender(KytFileTransferSessionContext* session); // sending, state 2
// Reserves the target of a received name in the directory (made when missing): creates an empty file under the
// first free name among "name", "name - 2.ext" ... "name - 254.ext" and returns the path (the caller frees it with
// free()); null when the name is refused, the directory cannot be made, the path does not fit 512 bytes or every
// candidate is taken.
char* KytFileTransferSessionContext_GetSafeFile(const char* directory, const char* name);
// The last component of a received name (after the last "/" or "\"), or null when what is left is empty, "." or
// "..". The result points into the name.
const char* KytFileTransfer_GetSafeName(const char* name);
// Offers one chunk (worker thread): 1 when something was done or the pacing said wait, -1 when the session is not an
// active sender. A source that cannot be read, or no longer holds the announced bytes, aborts the transfer.
int KytFileTransferSessionContext_SendChunk(KytFileTransferSessionContext* session);
// Closes the file; a receive that did not complete loses its partial file and its reserved target; unlists and
// releases the session (worker thread).
void KytFileTransferChannel_FreeSession(KytFileTransferChannel* channel, KytFileTransferSessionContext* session);

// ---- Telemetry ----

// One "file_transfer" usage event, as the telemetry service will log it under "user_events".
struct KytFileTransferEvent {
    const char* eventType;   // "file_transfer"
    const char* eventTypeEx; // "create", "retry", "cancel", "suspend", "resume", "complete", "abort"
    KytGuid channelSessionId;
    bool server;
    bool sending;
    int32_t sessionId; // the transfer id
};
using KytFileTransferTelemetryFn = void (*)(const char* eventName, const KytFileTransferEvent* event);
// Process-wide; null (the default) drops the events until the telemetry service installs its sender.
void KytFileTransfer_SetTelemetryHook(KytFileTransferTelemetryFn hook);
void KytFileTransferChannel_LogEvent(KytFileTransferChannel* channel, KytFileTransferSessionContext* session,
                                     const char* name);

// ---- Texts and the rate meter ----

constexpr size_t KYT_FILE_TRANSFER_SIZE_STRING = 16;
constexpr size_t KYT_FILE_TRANSFER_TIME_STRING = 128;

// "%d %s" up to 1024 bytes, else "%.1f %s" in KB, MB, GB or TB; the units through the language tables ("size.byte"
// and the others), their keys when no table has them. 1.
int KytFileTransfer_GetSizeString(uint64_t bytes, char* out);
// The largest non-zero unit of days, hours and minutes, with (units 2) the next smaller one; seconds alone below a
// minute. 1.
int KytFileTransfer_GetTimeString(uint64_t milliseconds, char* out, int units);

struct KytTransferRate;
KytTransferRate* KytTransferRate_New(int32_t capacity); // null for a capacity below 1 or when memory is short
int32_t KytTransferRate_Add(KytTransferRate* meter, int32_t sample); // the mean of the filled slots
int KytTransferRate_Reset(KytTransferRate* meter);
void KytTransferRate_Free(KytTransferRate* meter);
