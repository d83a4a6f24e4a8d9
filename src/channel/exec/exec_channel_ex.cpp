/*
 * Runs the tasks behind an exec channel's sharing end and passes session events on to callbacks
 * registered by name. A request hook turns a message into task parameters, files an entry under
 * the session id and adds the task to one of two services: the in-process one, or the credential
 * one when a credentials blob is to be used. ReadOutput later finds the entry by the same id,
 * starts a deferred task on its first read, and drops the entry once the output ends; an abort
 * drops it earlier. On the viewing end both service pointers stay null, so the task hooks refuse
 * requests while the callbacks still work.
 */
#include "channel/exec/exec_channel_ex.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "channel/companions.h"
#include "channel/exec/exec_client.h"
#include "channel/exec/exec_manager.h"
#include "core/status.h"
#include "utils/log.h"

namespace {
constexpr const char* TAG = "KytExecChannelEx";
// Upper bound for one temp file write: a script of 1200 bytes goes out as 512, 512 and 176 bytes
// when each write takes its whole piece.
constexpr uint32_t TEMP_PIECE = 512;

// The values index both CALLBACK_NAMES and the callbacks array, so a new callback needs its name
// at the same position and must stand before CALLBACK_COUNT.
enum Callback { CREATED, OUTPUT, RESULT, CANCELLED, ABORTED, EXITED, CALLBACK_COUNT };
const char* const CALLBACK_NAMES[CALLBACK_COUNT] = {"OnSessionCreated",   "OnSessionOutput",  "OnSessionResult",
                                                    "OnSessionCancelled", "OnSessionAborted", "OnSessionExit"};

// Links a session id to a task inside a service. Hooks hold it through a shared pointer, so an
// entry erased from the table stays valid for a call that is still using it.
struct KytExecTaskEntry {
    ExecTaskParams* params = nullptr; // until the task is created
    // Holds this placeholder until ExecClient_AddTask has returned an id.
    uint32_t taskId = 0xFFFFFFFF;
    // Borrowed, not owned: one of the two services of the KytExecChannelEx. The task id came from
    // this service, so later calls for the task must go to it and not to the other one.
    ExecClient* service = nullptr;
    // A deferred task whose helper is ready: started by the first read of its output, on the channel's worker
    // thread. The deferred-start thread ends right after, and a process started from it would end with it (the
    // sub-process is bound to the thread that forks it).
    std::atomic<bool> startWhenRead{false};
};

// Frees an entry and the parameters it still owns (the value deleter of the task table).
void KytExecChannelEx_FreeTaskEntry(KytExecTaskEntry* entry)
{
    if (!entry)
        return;
    ExecTaskParams_Free(entry->params);
    delete entry;
}

} // namespace

// The companion of one channel, reachable from the hooks through channel->context. It owns the
// services and the task table but not the channel.
struct KytExecChannelEx {
    KytExecChannel* channel = nullptr;
    // Guards only the callbacks array, and is released before a callback is called.
    std::mutex callbackLock;
    struct {
        void* function = nullptr;
        void* user = nullptr;
    } callbacks[CALLBACK_COUNT];
    // Set only on the sharing end, which is why IsSharing tests it.
    ExecClient* inProcService = nullptr;
    // The same pointer as inProcService when the system service could not be reached, so compare
    // the two before freeing them or announcing what this end can do.
    ExecClient* credService = nullptr;
    // The hooks run on the channel's worker thread, a deferred start on its own; the table is guarded for both and
    // its entries are shared so that a service call never runs under the lock.
    std::mutex tasksLock;
    std::map<uint16_t, std::shared_ptr<KytExecTaskEntry>> tasks;
};

namespace {

// Gives null when no companion is attached, either because creation failed or because it was
// freed; the hooks rely on that to do nothing or refuse.
KytExecChannelEx* From(KytExecChannel* channel)
{
    return channel ? static_cast<KytExecChannelEx*>(channel->context) : nullptr;
}

std::shared_ptr<KytExecTaskEntry> FindEntry(KytExecChannelEx* x, uint16_t id)
{
    std::lock_guard<std::mutex> guard(x->tasksLock);
    auto it = x->tasks.find(id);
    return it == x->tasks.end() ? nullptr : it->second;
}

// The entry is moved out under the lock but released after it, because the outer variable outlives
// the inner block. If another hook still holds the entry, it is freed when that hook lets go. An
// unknown id is ignored.
void EraseEntry(KytExecChannelEx* x, uint16_t id)
{
    std::shared_ptr<KytExecTaskEntry> entry;
    {
        std::lock_guard<std::mutex> guard(x->tasksLock);
        auto it = x->tasks.find(id);
        if (it == x->tasks.end())
            return;
        entry = std::move(it->second);
        x->tasks.erase(it);
    }
}

// Copies the function and its user pointer as a pair under the lock, then calls without it, so a
// callback may register callbacks itself without deadlocking. Fn must be the exact type of the
// function registered under that name, since the table stores plain void pointers.
template <typename Fn, typename... Args> void Notify(KytExecChannelEx* x, Callback which, Args... args)
{
    void* function;
    void* user;
    {
        std::lock_guard<std::mutex> guard(x->callbackLock);
        function = x->callbacks[which].function;
        user = x->callbacks[which].user;
    }
    if (function)
        reinterpret_cast<Fn>(function)(user, x, args...);
}

// True only for a sharing end whose services exist. KytExecChannelEx_New sets credService whenever
// it keeps inProcService, so a true result covers both pointers.
bool IsSharing(KytExecChannelEx* x)
{
    return x && x->channel && x->channel->server && x->inProcService;
}

bool HasBlob(const KytExecMsg* m)
{
    return m->credentials.data && m->credentials.length > 0;
}

const char* Text(const KytProtoString& s)
{
    return s.text;
}

} // namespace

// Attaches a companion to the channel and installs its hooks. The viewing end gets the same hooks
// but no services. On the sharing end the in-process service is required, while a missing system
// service is replaced by the in-process one.
KytExecChannelEx* KytExecChannelEx_New(KytExecChannel* channel)
{
    if (!channel)
        return nullptr;
    auto* x = new (std::nothrow) KytExecChannelEx();
    if (!x)
        return nullptr;
    x->channel = channel;
    channel->context = x;
    channel->OnRun = KytExecChannelEx_OnRun;
    channel->OnCmd = KytExecChannelEx_OnCmd;
    channel->OnProcess = KytExecChannelEx_OnProcess;
    channel->OnShell = KytExecChannelEx_OnShell;
    channel->OnBatch = KytExecChannelEx_OnBatch;
    channel->OnPowerShell = KytExecChannelEx_OnPowerShell;
    channel->OnSondr = KytExecChannelEx_OnSondr;
    channel->OnDeferredStart = KytExecChannelEx_OnDeferredStart;
    channel->FillCapset = KytExecChannelEx_FillCapset;
    channel->ReadOutput = KytExecChannelEx_ReadOutput;
    channel->OnCancelReq = KytExecChannelEx_OnCancelReq;
    channel->OnAbortMsg = KytExecChannelEx_OnAbortMsg;
    channel->OnRecvNegotiateToken = KytExecChannelEx_OnRecvNegotiateToken;
    channel->OnResult = KytExecChannelEx_OnResult;
    channel->SessionAborted = KytExecChannelEx_NotifyAborted;
    channel->SessionCancelled = KytExecChannelEx_NotifyCancelled;
    channel->SessionResult = KytExecChannelEx_NotifyResult;
    channel->SessionOutput = KytExecChannelEx_NotifyOutput;
    if (!channel->server)
        return x;
    x->inProcService = ExecClient_NewInproc();
    if (!x->inProcService) {
        KYT_LOG_E(TAG, "Failed to create inproc exec service");
        // The hooks stay installed on this path, so the context must be cleared before the
        // companion is deleted: From then yields null and they no longer reach freed memory.
        channel->context = nullptr;
        delete x;
        return nullptr;
    }
    x->credService = ExecClient_NewSystem();
    if (!x->credService) {
        KYT_LOG_E(TAG, "Failed to connect to system exec service");
        x->credService = x->inProcService;
    }
    return x;
}

// Clears the table without taking tasksLock, so no hook or deferred start may still be running for
// this channel.
void KytExecChannelEx_Free(KytExecChannelEx* x)
{
    if (!x)
        return;
    x->tasks.clear();
    // With the fallback in place both pointers name one service, which must be freed once only.
    if (x->credService != x->inProcService)
        ExecClient_Free(x->credService);
    ExecClient_Free(x->inProcService);
    // Clears the link only if it still points here, so a companion attached later is left alone.
    if (x->channel && x->channel->context == x)
        x->channel->context = nullptr;
    delete x;
}

// Returns the send result or -1. The session pointer is not returned to the caller; it is
// delivered through the "OnSessionCreated" callback together with the command text.
int KytExecChannelEx_Execute(KytExecChannelEx* x, const KytExecParams* params, void* context)
{
    if (!x || !params)
        return -1;
    // "OnSessionCreated" comes before the request leaves, so it never follows the session's end (a task that
    // fails at once ends, and is freed, before the send returns).
    struct Starting {
        KytExecChannelEx* x;
        const char* command;
        static void Call(void* context, KytExecSession* session)
        {
            auto* self = static_cast<Starting*>(context);
            Notify<KytExecSessionCreatedFn>(self->x, CREATED, session, self->command);
        }
    } starting{x, params->command};
    KytExecSession* session = nullptr;
    // Starting lives on this stack frame, which is enough because the channel calls it before the
    // request is sent, within this call.
    return KytExecChannel_ExecuteEx(x->channel, &session, params, context, &Starting::Call, &starting);
}

int KytExecChannelEx_Cancel(KytExecChannelEx* x, KytExecSession* session)
{
    return x ? KytExecChannel_Cancel(x->channel, session) : -1;
}

uint32_t KytExecChannelEx_GetServerCapset(KytExecChannelEx* x)
{
    return x ? KytExecChannel_GetServerCapset(x->channel) : 0;
}

bool KytExecChannelEx_IsNegotiated(KytExecChannelEx* x)
{
    return x && KytExecChannel_IsNegotiated(x->channel);
}

// Names must match exactly, including case; an unknown one returns false. A second registration
// replaces the first, and a null function switches the callback off, since Notify skips null.
bool KytExecChannelEx_RegisterCallback(KytExecChannelEx* x, const char* name, void* function, void* user)
{
    if (!x || !name)
        return false;
    for (int i = 0; i < CALLBACK_COUNT; ++i) {
        if (strcmp(name, CALLBACK_NAMES[i]) == 0) {
            std::lock_guard<std::mutex> guard(x->callbackLock);
            x->callbacks[i].function = function;
            x->callbacks[i].user = user;
            return true;
        }
    }
    return false;
}

size_t KytExecChannelEx_GetTaskCount(KytExecChannelEx* x)
{
    if (!x)
        return 0;
    std::lock_guard<std::mutex> guard(x->tasksLock);
    return x->tasks.size();
}

ExecClient* KytExecChannelEx_GetInprocService(KytExecChannelEx* x)
{
    return x ? x->inProcService : nullptr;
}

// Takes over params: the early failures free them here, and after ExecClient_AddTask they are not
// touched again, whatever its result. Returns 1 to accept the request or -1 to refuse it, which
// the channel sends back as the result status.
int KytExecChannelEx_ExecuteTask(KytExecChannelEx* x, KytExecSession* session, ExecTaskParams* params,
                                 const KytProtoBuffer* credentials, bool useCredentials)
{
    if (!IsSharing(x) || !session || !params) {
        ExecTaskParams_Free(params);
        return -1;
    }
    // An empty blob counts as no credentials, so the task then goes to the in-process service even
    // if the request's flag asked for them.
    const bool withCredentials = useCredentials && credentials && credentials->data && credentials->length > 0;
    const uint16_t id = KytExecSession_GetId(session);
    std::shared_ptr<KytExecTaskEntry> entry;
    try {
        entry = std::shared_ptr<KytExecTaskEntry>(new KytExecTaskEntry(), KytExecChannelEx_FreeTaskEntry);
        entry->service = withCredentials ? x->credService : x->inProcService;
        std::lock_guard<std::mutex> guard(x->tasksLock);
        // Replaces an entry that still has this id. Ids are unique only among sessions still in
        // the channel, so an id can come round again.
        x->tasks[id] = entry;
    } catch (...) {
        ExecTaskParams_Free(params);
        KYT_LOG_E(TAG, "Failed to register Exec task");
        return -1;
    }
    // The blob is passed on still encrypted. It goes with the service that ran the SRD exchange in
    // OnRecvNegotiateToken, as both use credService.
    if (withCredentials)
        ExecTaskParams_SetEncryptedCredentials(params, credentials->data, credentials->length);
    const int taskId = ExecClient_AddTask(entry->service, params);
    if (taskId < 0) {
        KYT_LOG_E(TAG, "Failed create the task");
        EraseEntry(x, id);
        return -1;
    }
    entry->taskId = static_cast<uint32_t>(taskId);
    // A deferred session is accepted with its task added but not started: OnDeferredStart marks it
    // ready and the next ReadOutput starts it.
    if (KytExecSession_IsDeferred(session))
        return 1;
    if (ExecClient_StartTask(entry->service, entry->taskId) != 0) {
        EraseEntry(x, id);
        return -1;
    }
    return 1;
}

// Creates a temporary file in the chosen service, writes the data in pieces and returns its path,
// or null on failure. The caller releases the path with ExecClient_FreeString. Zero length is
// allowed and leaves an empty file; null data with a length is refused.
char* KytExecChannelEx_WriteTempFile(KytExecChannelEx* x, const char* extension, const char* data, uint32_t length,
                                     bool useCredService)
{
    if (!IsSharing(x) || (!data && length))
        return nullptr;
    ExecClient* service = useCredService ? x->credService : x->inProcService;
    const int id = ExecClient_CreateTempFile(service, extension);
    if (id < 0) {
        KYT_LOG_E(TAG, "Failed to create temp file with ExecService");
        return nullptr;
    }
    uint32_t done = 0;
    while (done < length) {
        const uint32_t piece = length - done < TEMP_PIECE ? length - done : TEMP_PIECE;
        const int n = ExecClient_WriteTempFile(service, static_cast<uint32_t>(id),
                                               reinterpret_cast<const uint8_t*>(data) + done, piece);
        // A write that takes nothing would never end the loop: it counts as a failure.
        if (n <= 0) {
            KYT_LOG_E(TAG, "Temp file write failure");
            ExecClient_CloseTempFile(service, static_cast<uint32_t>(id));
            return nullptr;
        }
        // Advances by what the service took, so a short write is continued: if 100 of 512 bytes
        // were taken, the next piece starts at offset 100. The clamp keeps done from passing
        // length, which would wrap the unsigned subtraction above.
        done += static_cast<uint32_t>(n) < piece ? static_cast<uint32_t>(n) : piece;
    }
    // The name is asked for by id, so this comes before the id is closed.
    char* path = ExecClient_GetTempFileName(service, static_cast<uint32_t>(id));
    ExecClient_CloseTempFile(service, static_cast<uint32_t>(id));
    return path;
}

// ---- Request hooks ----

namespace {

// Common end of the request hooks. They check IsSharing before building params, because the first
// return here does not free them. The failure text is logged when params could not be built.
int Request(KytExecChannel* channel, KytExecSession* session, ExecTaskParams* params, const KytExecMsg* m,
            bool useCredentials, const char* failure)
{
    KytExecChannelEx* x = From(channel);
    if (!IsSharing(x))
        return -1;
    if (!params) {
        KYT_LOG_E(TAG, "%s", failure);
        return -1;
    }
    return KytExecChannelEx_ExecuteTask(x, session, params, useCredentials ? &m->credentials : nullptr, useCredentials);
}

enum class ScriptKind { Batch, PowerShell, Shell };

// A script request: the script's text goes into a temporary file of the service that runs it, which the task
// then runs. Shell scripts take no credentials.
int Script(KytExecChannel* channel, KytExecSession* session, const KytExecMsg* m, ScriptKind kind)
{
    KytExecChannelEx* x = From(channel);
    if (!IsSharing(x))
        return -1;
    const bool powerShell = kind == ScriptKind::PowerShell;
    // The flag that asks for credentials differs by kind: 0x40 for PowerShell, 0x01 for batch.
    const bool credentialsBit = kind != ScriptKind::Shell && (m->execFlags & (powerShell ? 0x40u : 0x01u)) != 0;
    // Must give the same answer as withCredentials in ExecuteTask, or the script would be written
    // through one service and run by the other. A batch request with flag 0x01 but an empty blob
    // uses the in-process service for both.
    const bool useCred = credentialsBit && HasBlob(m);
    // A missing command becomes an empty script. The length comes from strlen, so the text ends at
    // its first zero byte.
    const char* command = m->command.text ? m->command.text : "";
    const char* extension = powerShell ? "ps1" : kind == ScriptKind::Shell ? "sh" : "bat";
    char* path = KytExecChannelEx_WriteTempFile(x, extension, command, static_cast<uint32_t>(strlen(command)), useCred);
    if (!path) {
        KYT_LOG_E(TAG, "Failed to write temp file for %s command",
                  powerShell                  ? "PowerShell"
                  : kind == ScriptKind::Shell ? "shell"
                                              : "batch");
        return -1;
    }
    ExecTaskParams* params = powerShell                  ? ExecTaskParams_NewPowerShell(path, m->execFlags)
                             : kind == ScriptKind::Shell ? ExecTaskParams_NewShell(path, m->execFlags)
                                                         : ExecTaskParams_NewBatch(path, m->execFlags);
    ExecClient_FreeString(path);
    return Request(channel, session, params, m, credentialsBit,
                   powerShell                  ? "Failed to create PowerShell task params"
                   : kind == ScriptKind::Shell ? "Failed to create shell task params"
                                               : "Failed to create batch task params");
}

const char* Command(const KytExecMsg* m)
{
    return m->command.text;
}

} // namespace

int KytExecChannelEx_OnRun(KytExecChannel* channel, KytExecSession* session, const KytExecMsg* m)
{
    if (!IsSharing(From(channel)))
        return -1;
    return Request(channel, session, ExecTaskParams_NewRun(Command(m), m->execFlags), m, false,
                   "Failed to create Run task params");
}

int KytExecChannelEx_OnCmd(KytExecChannel* channel, KytExecSession* session, const KytExecMsg* m)
{
    if (!IsSharing(From(channel)))
        return -1;
    return Request(channel, session, ExecTaskParams_NewCmd(Command(m), m->execFlags), m, (m->execFlags & 1) != 0,
                   "Failed to create Cmd task params");
}

int KytExecChannelEx_OnProcess(KytExecChannel* channel, KytExecSession* session, const KytExecMsg* m)
{
    if (!IsSharing(From(channel)))
        return -1;
    // Without a file name the command text names the program to run.
    const char* file = Text(m->filename) ? Text(m->filename) : Command(m);
    return Request(channel, session,
                   ExecTaskParams_NewProcess(file, Text(m->parameters), Text(m->directory), m->execFlags), m,
                   (m->execFlags & 1) != 0, "Failed to create Process task params");
}

int KytExecChannelEx_OnShell(KytExecChannel* channel, KytExecSession* session, const KytExecMsg* m)
{
    return Script(channel, session, m, ScriptKind::Shell);
}

int KytExecChannelEx_OnBatch(KytExecChannel* channel, KytExecSession* session, const KytExecMsg* m)
{
    return Script(channel, session, m, ScriptKind::Batch);
}

int KytExecChannelEx_OnPowerShell(KytExecChannel* channel, KytExecSession* session, const KytExecMsg* m)
{
    return Script(channel, session, m, ScriptKind::PowerShell);
}

// Only adds the task when the session is deferred; running it waits for the helper program and
// then for the first read.
int KytExecChannelEx_OnSondr(KytExecChannel* channel, KytExecSession* session, const KytExecMsg* m)
{
    if (!IsSharing(From(channel)))
        return -1;
    return Request(channel, session, ExecTaskParams_NewSondr(Command(m), m->execFlags), m, false,
                   "Failed to create system query task params");
}

// Runs on the session's start thread and only sets a flag. When the helper is not ready the flag
// stays false, and a read of the unstarted task then ends with KSTATUS_EXEC_INVALID_EXECUTABLE.
void KytExecChannelEx_OnDeferredStart(KytExecChannel* channel, KytExecSession* session, uint8_t ready)
{
    KytExecChannelEx* x = From(channel);
    if (!IsSharing(x) || !ready)
        return;
    std::shared_ptr<KytExecTaskEntry> entry = FindEntry(x, KytExecSession_GetId(session));
    if (!entry) {
        KYT_LOG_E(TAG, "OnDeferredStart failed: invalid exec session");
        return;
    }
    entry->startWhenRead = true;
}

// The search for pwsh is done once per process, so installing it later shows only after a restart.
// The package is checked on each call and can appear while the process runs.
uint32_t KytExecChannelEx_OfferedStyles()
{
    // PowerShell scripts run with pwsh, which few of these systems have; the system query needs its package.
    static const bool powerShell = !KytExecManager_FindProgram("pwsh").empty();
    return KYT_EXEC_STYLE_RUN | KYT_EXEC_STYLE_CMD | KYT_EXEC_STYLE_SHELL | KYT_EXEC_STYLE_PROCESS |
           KYT_EXEC_STYLE_BATCH | (powerShell ? KYT_EXEC_STYLE_POWERSHELL : 0u) |
           (KytExecManager_HasPackage(1) ? KYT_EXEC_STYLE_SONDR : 0u);
}

void KytExecChannelEx_FillCapset(KytExecChannel* channel, KytExecMsg* message)
{
    KytExecChannelEx* x = From(channel);
    if (!x || !message)
        return;
    message->execStyles = KytExecChannelEx_OfferedStyles();
    // Bit 0 tells the peer that credentials buffers are read here. The sharing end adds bit 1
    // (giving 3) only when it has a separate credential service; with the in-process fallback it
    // announces 1.
    if (!channel->server)
        message->capabilities = 3;
    else
        message->capabilities = x->credService && x->credService != x->inProcService ? 3 : 1;
}

// One polling step for a task's output. A result of 1 means the step succeeded, with done telling
// whether more will come; the end of a task with output returns 0 with done set. Failures return a
// status or -1.
int KytExecChannelEx_ReadOutput(KytExecChannel* channel, KytExecSession* session, uint8_t* buffer, uint32_t capacity,
                                uint32_t* size, uint8_t* done)
{
    KytExecChannelEx* x = From(channel);
    if (!IsSharing(x) || !session)
        return -1;
    const uint16_t id = KytExecSession_GetId(session);
    std::shared_ptr<KytExecTaskEntry> entry = FindEntry(x, id);
    if (!entry) {
        KYT_LOG_E(TAG, "ReadOutput failed: invalid exec session");
        return -1;
    }
    if (!buffer || !capacity || !size || !done)
        return static_cast<int>(KSTATUS_EXEC_FAILURE);
    // Starts a task that is not yet running, but only if OnDeferredStart marked it. The exchange
    // clears the mark, so a failed start is not tried again on the next read; the second
    // TaskStarted check confirms that the task really runs.
    if (ExecClient_TaskStarted(entry->service, entry->taskId) == 0 &&
        (!entry->startWhenRead.exchange(false) || ExecClient_StartTask(entry->service, entry->taskId) != 0 ||
         ExecClient_TaskStarted(entry->service, entry->taskId) != 1))
        return static_cast<int>(KSTATUS_EXEC_INVALID_EXECUTABLE);
    switch (KytExecSession_GetExecStyle(session)) {
    case KYT_EXEC_STYLE_RUN:
        *done = 1;
        *size = 0;
        // This style delivers no output, so the first read ends the session and drops the entry. A
        // cancel or abort arriving afterwards finds nothing and only logs.
        EraseEntry(x, id);
        return 1;
    case KYT_EXEC_STYLE_CMD:
    case KYT_EXEC_STYLE_SHELL:
    case KYT_EXEC_STYLE_PROCESS:
    case KYT_EXEC_STYLE_BATCH:
    case KYT_EXEC_STYLE_POWERSHELL:
    case KYT_EXEC_STYLE_SONDR: {
        uint8_t finished = 0;
        // The return value has two meanings: a byte count while finished is 0, and the exit status
        // once it is 1. Finished with n equal to 3 therefore sends exit status 3 and no output
        // bytes.
        const int64_t n = ExecClient_ReadOutput(entry->service, entry->taskId, buffer, capacity, &finished);
        if (n > 0 && !finished) {
            *size = static_cast<uint32_t>(n);
            return 1;
        }
        if (n == 0 && !finished)
            return 1;
        // A negative n without finished also gets past the two returns above. It skips this
        // message but still ends the output below.
        if (finished) {
            // The viewer learns how the task ended before its last chunk.
            KytExecMsg result{};
            result.type = KytExecResult;
            result.flags = KYT_EXEC_FLAG_EXIT_STATUS;
            result.id = id;
            result.status = static_cast<uint32_t>(n);
            KytExecChannel_SendMessage(channel, &result);
        }
        *size = 0;
        *done = 1;
        KytExecSession_SetFinished(session, true);
        // The entry must go only after the exit status has been sent and the last service call
        // made; from here on the id is unknown to the hooks.
        EraseEntry(x, id);
        return 0;
    }
    default:
        return static_cast<int>(KSTATUS_EXEC_FAILURE);
    }
}

// Keeps the entry, unlike an abort, so that ReadOutput can still collect the end of the cancelled
// task.
void KytExecChannelEx_OnCancelReq(KytExecChannel* channel, KytExecSession* session, const KytExecMsg*)
{
    KytExecChannelEx* x = From(channel);
    if (!IsSharing(x) || !session)
        return;
    std::shared_ptr<KytExecTaskEntry> entry = FindEntry(x, KytExecSession_GetId(session));
    if (!entry) {
        KYT_LOG_E(TAG, "OnCancelReq failed: invalid exec session");
        return;
    }
    ExecClient_CancelTask(entry->service, entry->taskId);
}

// Drops the entry at once: no further output or exit status is read for an aborted task. The local
// shared pointer keeps it alive across the service call.
void KytExecChannelEx_OnAbortMsg(KytExecChannel* channel, KytExecSession* session, const KytExecMsg*)
{
    KytExecChannelEx* x = From(channel);
    if (!IsSharing(x) || !session)
        return;
    const uint16_t id = KytExecSession_GetId(session);
    std::shared_ptr<KytExecTaskEntry> entry = FindEntry(x, id);
    if (!entry) {
        KYT_LOG_E(TAG, "OnAbortMsg failed: invalid exec session");
        return;
    }
    ExecClient_AbortTask(entry->service, entry->taskId);
    EraseEntry(x, id);
}

// One step of the SRD exchange on the sharing end, run inside the credential service so that the
// keys end up where the encrypted credentials are later used. It answers with a failure result, a
// success result or the next token, and returns 1 in each case because the outcome travels in the
// message.
int KytExecChannelEx_OnRecvNegotiateToken(KytExecChannel* channel, const KytExecMsg* m)
{
    KytExecChannelEx* x = From(channel);
    auto sendResult = [&](uint8_t flags) {
        KytExecMsg r{};
        r.type = KytExecNegotiateResult;
        r.flags = flags;
        return KytExecChannel_SendMessage(channel, &r);
    };
    if (!x || !x->credService) {
        KYT_LOG_E(TAG, "Can't start SRD authentication for ExecService; service instance with explicit credentials "
                       "support is not available");
        sendResult(KYT_EXEC_FLAG_FAILURE);
        return 1;
    }
    ExecClientToken* answer = nullptr;
    uint8_t finished = 0;
    const int n = ExecClient_NegotiateSrd(x->credService, m->token, m->tokenLength, &answer, &finished);
    if (n < 0) {
        KYT_LOG_E(TAG, "SRD authentication failed");
        sendResult(KYT_EXEC_FLAG_FAILURE);
    } else if (finished) {
        if (sendResult(0) != 0)
            KYT_LOG_I(TAG, "Server finished SRD negotiation for exec channel");
    } else if (answer && answer->length <= 0xFFFF) {
        KytExecMsg token{};
        token.type = KytExecNegotiateToken;
        token.tokenLength = static_cast<uint16_t>(answer->length);
        token.token = answer->data;
        KytExecChannel_SendMessage(channel, &token);
    }
    // Must follow the send, because the message only points into the answer's data.
    ExecClient_FreeToken(answer);
    return 1;
}

// Only results carrying the exit status flag raise "OnSessionExit"; "OnSessionResult" comes
// through the separate SessionResult event.
void KytExecChannelEx_OnResult(KytExecChannel* channel, KytExecSession* session, const KytExecMsg* m)
{
    KytExecChannelEx* x = From(channel);
    if (x && m && (m->flags & KYT_EXEC_FLAG_EXIT_STATUS))
        Notify<KytExecSessionStatusFn>(x, EXITED, session, m->status);
}

void KytExecChannelEx_NotifyAborted(KytExecChannel* channel, KytExecSession* session, uint32_t status, void*)
{
    if (KytExecChannelEx* x = From(channel))
        Notify<KytExecSessionStatusFn>(x, ABORTED, session, status);
}

void KytExecChannelEx_NotifyCancelled(KytExecChannel* channel, KytExecSession* session, uint32_t status, void*)
{
    if (KytExecChannelEx* x = From(channel))
        Notify<KytExecSessionStatusFn>(x, CANCELLED, session, status);
}

void KytExecChannelEx_NotifyResult(KytExecChannel* channel, KytExecSession* session, uint32_t status, void*)
{
    if (KytExecChannelEx* x = From(channel))
        Notify<KytExecSessionStatusFn>(x, RESULT, session, status);
}

void KytExecChannelEx_NotifyOutput(KytExecChannel* channel, KytExecSession* session, const uint8_t* data, uint32_t size,
                                   uint8_t last, void*)
{
    if (KytExecChannelEx* x = From(channel))
        Notify<KytExecSessionOutputFn>(x, OUTPUT, session, data, size, last);
}

namespace {

void* CreateCompanion(void* channel, bool, void*)
{
    return KytExecChannelEx_New(static_cast<KytExecChannel*>(channel));
}

void FreeCompanion(void* companion)
{
    KytExecChannelEx_Free(static_cast<KytExecChannelEx*>(companion));
}

// A package is ready when the application ships its program, or once the repository has fetched and checked it.
int PreparePackage(uint32_t packageId, kyt_event cancel)
{
    return KytExecManager_PreparePackage(packageId, cancel);
}

} // namespace

// Makes the channel layer create and free a KytExecChannelEx with each exec channel. The package
// hook is process-wide and is set even if registering the companion fails; the return value covers
// only the registration.
bool KytExecChannelEx_RegisterCompanion()
{
    KytChannelCompanionOps ops{};
    ops.create = CreateCompanion;
    ops.free = FreeCompanion;
    KytExecChannel_SetPackagePrepareHook(PreparePackage);
    return KytChannelCompanions_Set(KYT_CHANNEL_NAME_EXEC, &ops);
}
