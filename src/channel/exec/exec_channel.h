// The exec channel "KytExec". The viewing end starts executions on the sharing end, may cancel or abort them and
// receives their results and output; the sharing end accepts the requests, hands them to hooks that run the tasks
// (the exec service's side, installed by a companion) and streams the output back in chunks of at most 4096 bytes.
// The two ends also run a key-only SRD exchange inside the channel, after which the viewing end sends a user name
// and password with a task encrypted under the exchanged keys. Each execution is one KytExecSession, known at both
// ends by the same 16-bit id.
//
// Threads: the channel layer's thread only queues received requests; one worker thread per channel ("KytExec")
// decodes and dispatches every message, runs the hooks and pumps output. Execute, Cancel and Abort run on the
// caller's thread. A system-query session prepares its helper program on a thread of its own.
//
// Sessions live while they run: a session leaves the channel when it ends (last output chunk, abort, cancel, refused
// start) and is freed once nothing uses it any more. A session pointer handed out by Execute or given to a hook or
// session event stays valid until the event that ends it (SessionOutput with last set, SessionAborted,
// SessionCancelled) returns; Cancel and Abort refuse a session that has already left the channel. No id is handed
// out while a session with that id is still in the channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "channel/exec/exec_credentials.h"
#include "channel/exec/exec_msg.h"
#include "utils/event.h"
#include "utils/guid.h"

struct KytSrd;
struct KytExecChannel;
struct KytExecSession;

// ---- Session states ----

enum KytExecSessionState : uint32_t {
    KYT_EXEC_STATE_NEW = 0,
    KYT_EXEC_STATE_RUNNING = 1,
    KYT_EXEC_STATE_OUTPUT = 2, // output pending
    KYT_EXEC_STATE_CANCELLING = 4,
    KYT_EXEC_STATE_DONE = 5,
    KYT_EXEC_STATE_ABORTED = 6,
};

constexpr uint32_t KYT_EXEC_CLIENT_FLAGS = 0x60000;
constexpr uint32_t KYT_EXEC_SERVER_FLAGS = 0x70000;
constexpr size_t KYT_EXEC_PATH_SIZE = 512;
constexpr size_t KYT_EXEC_SUMMARY_SIZE = 64;

// What the viewing end's windows hand to Execute.
struct KytExecParams {
    uint32_t style; // one exec style bit
    uint32_t execFlags;
    const char* command; // required, not empty, at most 65535 bytes
    char parameters[KYT_EXEC_PATH_SIZE];
    char directory[KYT_EXEC_PATH_SIZE];
    char shell[KYT_EXEC_PATH_SIZE];
    char outputPath[KYT_EXEC_PATH_SIZE];
    uint8_t writeToFile;
    char user[KYT_EXEC_CREDENTIALS_FIELD];
    char password[KYT_EXEC_CREDENTIALS_FIELD];
};

struct KytExecSession {
    KytExecChannel* channel;
    std::atomic<uint32_t> state;
    void* context; // the caller's context given to Execute; handed back with every session event
    uint16_t id;
    uint8_t host;                  // 1 when this end runs the task
    std::atomic<uint8_t> finished; // no more output expected
    uint32_t style;
    uint8_t first; // 1 until the first output chunk is sent
    FILE* file;
    uint8_t writeToFile;
    char outputPath[KYT_EXEC_PATH_SIZE];
    char summary[KYT_EXEC_SUMMARY_SIZE];
    std::thread startThread; // deferred start of a system-query session
    kyt_event event;         // set when the session is freed; the helper-program preparation watches it
    std::atomic<int32_t> references;
};

// ---- Hooks (null = not installed) ----

using KytExecCapsetHook = void (*)(KytExecChannel* channel, const KytExecMsg* message);
using KytExecMsgHook = void (*)(KytExecChannel* channel, KytExecSession* session, const KytExecMsg* message);
using KytExecDataHook = int (*)(KytExecChannel* channel, KytExecSession* session, const KytExecMsg* message);
// 1 accepts the request; any other value refuses it and is sent back as the result status.
using KytExecRequestHook = int (*)(KytExecChannel* channel, KytExecSession* session, const KytExecMsg* message);
using KytExecDeferredStartHook = void (*)(KytExecChannel* channel, KytExecSession* session, uint8_t ready);
using KytExecTokenHook = int (*)(KytExecChannel* channel, const KytExecMsg* message);
using KytExecStatusEvent = void (*)(KytExecChannel* channel, KytExecSession* session, uint32_t status, void* context);
using KytExecOutputEvent = void (*)(KytExecChannel* channel, KytExecSession* session, const uint8_t* data,
                                    uint32_t size, uint8_t last, void* context);
using KytExecDoneEvent = void (*)(KytExecChannel* channel, KytExecSession* session);
using KytExecFillCapsetHook = void (*)(KytExecChannel* channel, KytExecMsg* message);
// Negative: the task failed with that status; otherwise size bytes are in the buffer (0 allowed) and done tells
// whether the output has ended.
using KytExecReadOutputHook = int (*)(KytExecChannel* channel, KytExecSession* session, uint8_t* buffer,
                                      uint32_t capacity, uint32_t* size, uint8_t* done);
using KytExecChannelEventHook = void (*)(KytExecChannel* channel, uint32_t event);

struct KytExecChannel {
    void* context; // the companion stores itself here
    uint8_t server;

    // The channel's own operations, filled at creation (the same as the functions below).
    int (*Start)(KytExecChannel* channel);
    int (*Stop)(KytExecChannel* channel);
    kyt_event (*GetWaitHandle)(KytExecChannel* channel);
    int (*ProcessIrp)(KytExecChannel* channel);
    int (*GetEventHandle)(KytExecChannel* channel, kyt_event* handle);
    uint32_t (*GetServerCapset)(KytExecChannel* channel);
    int (*SendMessage)(KytExecChannel* channel, const KytExecMsg* message);
    int (*Execute)(KytExecChannel* channel, KytExecSession** session, const KytExecParams* params, void* context);
    int (*Abort)(KytExecChannel* channel, KytExecSession* session, uint32_t status);
    int (*Cancel)(KytExecChannel* channel, KytExecSession* session);
    int (*DecryptCredentials)(KytExecChannel* channel, const KytProtoBuffer* blob, KytExecCredentials* credentials);
    bool (*IsNegotiated)(KytExecChannel* channel);

    // Hooks a companion installs before the channel starts.
    KytExecChannelEventHook OnChannelEvent; // events 5, 6, 9 and 10
    KytExecCapsetHook OnCapset;
    KytExecMsgHook OnAbortMsg;
    KytExecMsgHook OnCancelReq;
    KytExecMsgHook OnCancelRsp;
    KytExecMsgHook OnResult;
    KytExecDataHook OnData;
    KytExecRequestHook OnRun;
    KytExecRequestHook OnCmd;
    KytExecRequestHook OnProcess;
    KytExecRequestHook OnShell;
    KytExecRequestHook OnBatch;
    KytExecRequestHook OnPowerShell;
    KytExecRequestHook OnApplescript;
    KytExecRequestHook OnSondr;
    KytExecDeferredStartHook OnDeferredStart;
    KytExecTokenHook OnRecvNegotiateToken;
    KytExecStatusEvent SessionResult;
    KytExecStatusEvent SessionAborted;
    KytExecOutputEvent SessionOutput;
    KytExecDoneEvent SessionDone;
    KytExecStatusEvent SessionCancelled;
    KytExecFillCapsetHook FillCapset;
    KytExecReadOutputHook ReadOutput;

    // Channel layer.
    KytChannelInitHandle* initHandle;
    KytChannelHandle* handle;
    KytChannelEntryPoints* entryPoints;

    // State.
    std::atomic<uint8_t> execAccess; // 1 while the access-control item 5 is enabled
    std::atomic<uint32_t> peerExecStyles;
    std::thread worker;
    KytIoQueue* queue;
    kyt_event wakeEvent;
    uint16_t nextId;
    std::mutex sessionsLock;
    std::vector<KytExecSession*> sessions; // each holds one reference
    KytGuid channelSessionId;
    KytSrd* srd;
    std::atomic<uint8_t> negotiated;
    std::atomic<uint8_t> peerCredentials;
};

// ---- Channel entry ----

int KytExecClient_ChannelEntry(KytChannelEntryPoints* entryPoints); // flags 0x60000
int KytExecServer_ChannelEntry(KytChannelEntryPoints* entryPoints); // flags 0x70000
// The entry callback of either end, with the end's server flag.
int32_t KytExecChannel_EntryEvent(KytChannelEntryPoints* entryPoints, void* context, KytChannelInitHandle* initHandle,
                                  uint32_t event, void* argument1, void* argument2, bool server);
int32_t KytExecChannel_OnChannelEvent(void* channel, KytChannelHandle* handle, uint32_t event, void* argument1,
                                      void* argument2);

// ---- Operations ----

int KytExecChannel_Start(KytExecChannel* channel); // the worker thread; 1 or -1
int KytExecChannel_Stop(KytExecChannel* channel);  // stop request, worker joined; 1
kyt_event KytExecChannel_GetWaitHandle(KytExecChannel* channel);
int KytExecChannel_GetEventHandle(KytExecChannel* channel, kyt_event* handle);
// One worker step: 1 to go on, 0 after the stop request.
int KytExecChannel_ProcessIrp(KytExecChannel* channel);
int KytExecChannel_SendMessage(KytExecChannel* channel, const KytExecMsg* message);
int KytExecChannel_RecvMessage(KytExecChannel* channel, KytStream* s);
int KytExecChannel_RecvCapset(KytExecChannel* channel, const KytExecMsg* message);
int KytExecChannel_RecvResult(KytExecChannel* channel, const KytExecMsg* message);
int KytExecChannel_RecvExecRequest(KytExecChannel* channel, const KytExecMsg* message, uint32_t style,
                                   KytExecRequestHook hook);
int KytExecChannel_RecvRun(KytExecChannel* channel, const KytExecMsg* message);
int KytExecChannel_RecvCmd(KytExecChannel* channel, const KytExecMsg* message);
int KytExecChannel_RecvProcess(KytExecChannel* channel, const KytExecMsg* message);
int KytExecChannel_RecvShell(KytExecChannel* channel, const KytExecMsg* message);
int KytExecChannel_RecvBatch(KytExecChannel* channel, const KytExecMsg* message);
int KytExecChannel_RecvPowerShell(KytExecChannel* channel, const KytExecMsg* message);
int KytExecChannel_RecvApplescript(KytExecChannel* channel, const KytExecMsg* message);
int KytExecChannel_RecvSondr(KytExecChannel* channel, const KytExecMsg* message);

// Viewing end: starts one execution; the send result (1) with the new session in *session, or -1.
int KytExecChannel_Execute(KytExecChannel* channel, KytExecSession** session, const KytExecParams* params,
                           void* context);
// Execute that first calls starting(startingContext, session) once the session is set up and before its request is
// sent, while the session is certainly alive: a session can end (and be freed) before the send returns.
typedef void (*KytExecSessionStartingFn)(void* context, KytExecSession* session);
int KytExecChannel_ExecuteEx(KytExecChannel* channel, KytExecSession** session, const KytExecParams* params,
                             void* context, KytExecSessionStartingFn starting, void* startingContext);
int KytExecChannel_Cancel(KytExecChannel* channel, KytExecSession* session);
int KytExecChannel_Abort(KytExecChannel* channel, KytExecSession* session, uint32_t status);
uint32_t KytExecChannel_GetServerCapset(KytExecChannel* channel);
bool KytExecChannel_IsNegotiated(KytExecChannel* channel);
int KytExecChannel_Negotiate(KytExecChannel* channel);
int KytExecChannel_DecryptCredentials(KytExecChannel* channel, const KytProtoBuffer* blob,
                                      KytExecCredentials* credentials);
// Whether a received request's credentials Buffer is read (the peer announced capabilities bit 0, or this is a
// viewing end or no channel at all).
bool KytExecChannel_ReadsCredentials(KytExecChannel* channel);
// Sessions currently in the channel.
int32_t KytExecChannel_GetSessionCount(KytExecChannel* channel);

// ---- Sessions ----

uint16_t KytExecSession_GetId(KytExecSession* session);
void* KytExecSession_GetContext(KytExecSession* session);
bool KytExecSession_IsHost(KytExecSession* session);
bool KytExecSession_IsDeferred(KytExecSession* session); // the system query
bool KytExecSession_IsFinished(KytExecSession* session);
void KytExecSession_SetFinished(KytExecSession* session, bool finished);
uint32_t KytExecSession_GetExecStyle(KytExecSession* session);
bool KytExecSession_GetWriteToFile(KytExecSession* session);
const char* KytExecSession_GetOutputPath(KytExecSession* session);
const char* KytExecSession_GetSummary(KytExecSession* session);
// What the viewer's windows read of an execution: the context given to Execute, the printable summary of its
// command (at most 63 characters) and the file its output is written to, when it is written to one.
void* KytExecSession_GetUserData(KytExecSession* session);
const char* KytExecSession_GetLabel(KytExecSession* session);
bool KytExecSession_HasOutputFile(KytExecSession* session);
const char* KytExecSession_GetOutputFile(KytExecSession* session);
uint32_t KytExecSession_GetState(KytExecSession* session);
int KytExecSession_PumpOutput(KytExecSession* session);
// The printable summary of a command: its characters 0x20 to 0x7E, at most 63, the last three "..." when 63 were
// taken.
void KytExecSession_MakeSummary(const char* command, char summary[KYT_EXEC_SUMMARY_SIZE]);

// ---- Telemetry ----

struct KytExecTelemetryEvent {
    const char* eventName;   // "user_events"
    const char* eventType;   // "exec"
    const char* eventTypeEx; // "execute", "cancel" or "abort"
    KytGuid channelSessionId;
    uint32_t execStyle;
    bool server;
    bool host;
    int32_t sessionId;
};
using KytExecTelemetryHook = void (*)(const KytExecTelemetryEvent* event);
// Each event goes to the telemetry front end (core/analytics.h) and to this process-wide receiver, when one is set.
void KytExecChannel_SetTelemetryHook(KytExecTelemetryHook hook);
void KytExecChannel_LogEvent(KytExecChannel* channel, KytExecSession* session, const char* name);

// The preparation of a helper program (package 1 is the system-information query tool) for a deferred start: 1
// when it is ready; it should stop early once the event is set. None is installed by default: a deferred start
// then reports "not ready".
using KytExecPackagePrepareHook = int (*)(uint32_t packageId, kyt_event stopEvent);
void KytExecChannel_SetPackagePrepareHook(KytExecPackagePrepareHook hook);
