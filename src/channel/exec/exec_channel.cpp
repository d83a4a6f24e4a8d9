/*
 * Runs commands for the other end of a session, or asks that end to run them, over one channel.
 * The channel's event handler queues incoming requests, and a single worker thread decodes them,
 * calls the hooks and then pumps a chunk of output from the sessions hosted here. Sessions sit in
 * a list guarded by sessionsLock and live by reference count; hooks and callbacks run without the
 * lock, holding a reference instead, so they may call back into the channel. The worker must have
 * stopped before the queue, the channel handle and the channel object are released.
 */
#include "channel/exec/exec_channel.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "channel/access.h"
#include "core/analytics.h"
#include "core/status.h"
#include "srd/srd.h"
#include "utils/log.h"

namespace {

constexpr const char* TAG = "KytExec";
constexpr size_t ENCODE_BUFFER = 512;
constexpr uint32_t ID_COUNT = 65535; // ids run 0 to 65534

// Both hooks can be replaced while channels run. Each use loads the pointer once into a local, so
// the null check and the call see the same value.
std::atomic<KytExecTelemetryHook> g_telemetry{nullptr};
std::atomic<KytExecPackagePrepareHook> g_prepare{nullptr};

// ---- Session references: the channel's list holds one, and so does every caller that is using a session ----

void KytExecSession_Free(KytExecSession* s)
{
    // The deferred start hands this event to the prepare hook. It is set before the join below, so
    // a hook that waits on it wakes up instead of holding the join back.
    kyt_event_set(s->event);
    if (s->startThread.joinable()) {
        if (s->startThread.get_id() == std::this_thread::get_id())
            s->startThread.detach(); // the deferred start is the last user: it ends right after
        else
            s->startThread.join();
    }
    kyt_event_close(s->event);
    if (s->file)
        fclose(s->file);
    delete s;
}

void Retain(KytExecSession* s)
{
    // Taking a reference is valid only while another one is sure to exist: the caller's own, or
    // the list's while sessionsLock is held. Otherwise the count could already have reached zero.
    s->references.fetch_add(1);
}

void Release(KytExecSession* s)
{
    // fetch_sub returns the count from before the subtraction, so 1 means this was the last
    // reference and the session is freed on this thread. Null is accepted, which lets failure
    // paths release without a check.
    if (s && s->references.fetch_sub(1) == 1)
        KytExecSession_Free(s);
}

KytExecSession* KytExecSession_New(KytExecChannel* channel, uint16_t id)
{
    // The new session is not listed yet and carries one reference, owned by the caller, who must
    // release it on every path. Null means that nothing is left behind.
    auto* s = new (std::nothrow) KytExecSession{};
    if (!s)
        return nullptr;
    s->event = kyt_event_create(true, false);
    if (!s->event) {
        delete s;
        return nullptr;
    }
    s->channel = channel;
    s->id = id;
    s->first = 1;
    s->references = 1; // the creator's
    return s;
}

bool IdInUse(KytExecChannel* c, uint16_t id)
{
    // The caller must hold sessionsLock. The lock is not taken here because ExecuteEx needs the
    // test and the insertion under one hold, and a std::mutex cannot be locked twice by one
    // thread.
    return std::any_of(c->sessions.begin(), c->sessions.end(), [id](KytExecSession* s) { return s->id == id; });
}

// Adds with the list's own reference.
bool Add(KytExecChannel* c, KytExecSession* s)
{
    std::lock_guard<std::mutex> guard(c->sessionsLock);
    try {
        // When push_back throws, the count is untouched and the session stays the caller's alone.
        // The list's reference is added only after the insertion succeeded, still under the lock,
        // so nobody can drop it first.
        c->sessions.push_back(s);
    } catch (...) {
        return false;
    }
    Retain(s);
    return true;
}

// The listed session of that id, with a reference for the caller; null when none.
KytExecSession* Find(KytExecChannel* c, uint16_t id)
{
    std::lock_guard<std::mutex> guard(c->sessionsLock);
    for (KytExecSession* s : c->sessions) {
        if (s->id == id) {
            // The reference is taken before the lock goes. Taken later, another thread could drop
            // the session in between and free it.
            Retain(s);
            return s;
        }
    }
    return nullptr;
}

// The session when it is still listed, with a reference for the caller; compares addresses only.
KytExecSession* FindListed(KytExecChannel* c, KytExecSession* session)
{
    std::lock_guard<std::mutex> guard(c->sessionsLock);
    // The pointer comes from outside and may belong to a session that has already ended, so it is
    // compared but not read until a match shows that the list still keeps it alive.
    for (KytExecSession* s : c->sessions) {
        if (s == session) {
            Retain(s);
            return s;
        }
    }
    return nullptr;
}

// Takes the session out of the list (the list's reference goes).
void Drop(KytExecChannel* c, KytExecSession* s)
{
    // Only the call that really removes the entry gives up the list's reference, so dropping a
    // session twice is harmless. Release comes after the lock is let go because freeing can join
    // the deferred start thread, whose callback may need the same lock.
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(c->sessionsLock);
        auto it = std::find(c->sessions.begin(), c->sessions.end(), s);
        if (it != c->sessions.end()) {
            c->sessions.erase(it);
            found = true;
        }
    }
    if (found)
        Release(s);
}

std::vector<KytExecSession*> Snapshot(KytExecChannel* c)
{
    std::vector<KytExecSession*> out;
    std::lock_guard<std::mutex> guard(c->sessionsLock);
    try {
        // The copy lets the worker pump without holding the lock, while sessions come and go. Each
        // entry carries a reference that the receiver must release. When memory is short the
        // result is empty with no reference taken, and the worker simply tries again next round.
        out = c->sessions;
    } catch (...) {
        return {};
    }
    for (KytExecSession* s : out)
        Retain(s);
    return out;
}

bool AnyOutputPending(KytExecChannel* c)
{
    std::lock_guard<std::mutex> guard(c->sessionsLock);
    // Only sessions hosted here count: a session this end asked for is also in the output state
    // while its data arrives, but its output is read at the other end.
    return std::any_of(c->sessions.begin(), c->sessions.end(),
                       [](KytExecSession* s) { return s->host && s->state.load() == KYT_EXEC_STATE_OUTPUT; });
}

void CloseFile(KytExecSession* s)
{
    if (s->file) {
        fclose(s->file);
        s->file = nullptr;
    }
}

void CompleteIrp(KytIoRequest* request, int32_t status)
{
    // With a completion function the request is handed to it, and whatever freeing is needed is
    // that function's task; without one it is freed here. Either way the caller is done with the
    // request afterwards.
    if (request->complete)
        request->complete(request, status);
    else
        KytIoRequest_Free(request);
}

int SendCompletion(KytIoRequest* request, int32_t status)
{
    // Records the outcome and frees nothing, because a sent request borrows its data from the
    // stream in SendMessage, which releases it itself.
    request->status = status;
    return 1;
}

int SendHeaderOnly(KytExecChannel* c, uint8_t type, uint8_t flags, uint16_t id, uint32_t status)
{
    // Serves the messages that carry nothing beyond type, flags, id and status: abort, cancel
    // request and answer, and negotiation result. Returns 1 when sent and -1 otherwise, like
    // SendMessage.
    KytExecMsg m{};
    m.type = type;
    m.flags = flags;
    m.id = id;
    m.status = status;
    return KytExecChannel_SendMessage(c, &m);
}

void AbortPath(KytExecChannel* c, KytExecSession* s)
{
    // Runs on the worker, which is why it may close the output file. The caller must hold a
    // reference of its own, since Drop gives up the list's. The owner is told before the peer, and
    // the state changes first so that a callback asking for it sees the session as aborted.
    s->state = KYT_EXEC_STATE_ABORTED;
    CloseFile(s);
    if (c->SessionAborted)
        c->SessionAborted(c, s, KSTATUS_EXEC_FAILURE, s->context);
    KytExecChannel_LogEvent(c, s, "abort");
    SendHeaderOnly(c, KytExecAbort, 0, s->id, KSTATUS_EXEC_FAILURE);
    Drop(c, s);
}

int RecvData(KytExecChannel* c, const KytExecMsg* m)
{
    KytExecSession* s = Find(c, m->id);
    // Data for an unknown id is ignored and counts as handled: chunks can still be under way when
    // this end has already dropped the session.
    if (!s)
        return 1;
    int result = 1;
    // Data is accepted only between a successful result and the last chunk. A chunk that comes
    // before the result, or after a local Cancel changed the state, ends the session as aborted.
    if (s->state.load() != KYT_EXEC_STATE_OUTPUT) {
        AbortPath(c, s);
        Release(s);
        return 1;
    }
    if (c->OnData)
        result = c->OnData(c, s, m);
    if (s->writeToFile) {
        // An empty chunk skips fwrite but still needs an open file. Flushing each chunk makes a
        // failed write show up here, while the session can still be aborted, since the result of
        // fclose is not looked at.
        const bool written =
            s->file && (m->size == 0 || fwrite(m->data, 1, m->size, s->file) == m->size) && fflush(s->file) == 0;
        if (!written) {
            AbortPath(c, s);
            Release(s);
            return 1;
        }
    }
    const uint8_t last = (m->flags & KYT_EXEC_FLAG_LAST) ? 1 : 0;
    // The owner gets the chunk after it was written, so a chunk whose write failed is not reported
    // as output; the owner hears SessionAborted instead.
    if (c->SessionOutput)
        c->SessionOutput(c, s, m->data, m->size, last, s->context);
    if (last) {
        // The file is closed before the session leaves the list, so the output is complete on disk
        // once the session is no longer found. The reference from Find keeps the session valid up
        // to the release below.
        s->state = KYT_EXEC_STATE_DONE;
        CloseFile(s);
        Drop(c, s);
    }
    Release(s);
    return result;
}

int RecvToken(KytExecChannel* c, const KytExecMsg* m)
{
    // A sharing end with its own token hook leaves the whole step to that hook: neither the answer
    // token nor the result message is sent from here.
    if (c->server && c->OnRecvNegotiateToken)
        return c->OnRecvNegotiateToken(c, m);
    KYT_LOG_D(TAG, "Received srd token...");
    uint8_t* answer = nullptr;
    uint32_t answerLength = 0;
    // A negative status is a failure, zero means this end has finished, and a positive one asks
    // for another round. An answer token can come with either of the last two and is freed here in
    // each case.
    const int status = KytSrd_Authenticate(c->srd, m->token, m->tokenLength, &answer, &answerLength);
    if (status < 0) {
        free(answer);
        SendHeaderOnly(c, KytExecNegotiateResult, KYT_EXEC_FLAG_FAILURE, 0, 0);
        return 1;
    }
    // The token length travels in 16 bits, so a token above 65535 bytes cannot be sent. A final
    // token goes out before the result message below, because the peer needs it to finish its own
    // side.
    if (answer && answerLength > 0 && answerLength <= 0xFFFF) {
        KytExecMsg token{};
        token.type = KytExecNegotiateToken;
        token.tokenLength = static_cast<uint16_t>(answerLength);
        token.token = answer;
        KytExecChannel_SendMessage(c, &token);
    }
    free(answer);
    if (status == 0 && c->server && SendHeaderOnly(c, KytExecNegotiateResult, 0, 0, 0) == 1)
        KYT_LOG_D(TAG, "Finished srd negotiation");
    return 1;
}

int RecvNegotiateResult(KytExecChannel* c, const KytExecMsg* m)
{
    // Only the sharing side declares the negotiation finished, so the viewing side is the one that
    // acts on this message. A failure leaves negotiated as it was, and the channel stays open.
    if (c->server)
        return 1;
    if (m->flags & KYT_EXEC_FLAG_FAILURE) {
        KYT_LOG_W(TAG, "Failed srd negotiation");
    } else {
        c->negotiated = 1;
        KYT_LOG_D(TAG, "Finished srd negotiation");
    }
    return 1;
}

void KytExecSession_DeferredStartThread(KytExecSession* s)
{
    KytSetThreadName("KytExecDeferred");
    // Holds no reference to the session: KytExecSession_Free joins this thread before it deletes
    // the record.
    KytExecChannel* c = s->channel;
    bool ready = false;
    // Ready stays false when no prepare hook is installed or it answers anything but 1. The
    // callback is told of that, and the session still goes on to the output state, where the pump
    // collects its outcome.
    if (s->style == KYT_EXEC_STYLE_SONDR) {
        if (KytExecPackagePrepareHook prepare = g_prepare.load())
            ready = prepare(1, s->event) == 1;
    }
    if (c->OnDeferredStart)
        c->OnDeferredStart(c, s, ready ? 1 : 0);
    // A plain store would revive a session that was cancelled or aborted during the preparation.
    // The exchange moves it on only if it is still running.
    uint32_t expected = KYT_EXEC_STATE_RUNNING;
    s->state.compare_exchange_strong(expected, KYT_EXEC_STATE_OUTPUT); // not when it was cancelled or aborted
    // The worker may be asleep with no output pending. Setting the event after the state makes
    // sure that it finds this session when it looks again.
    kyt_event_set(c->wakeEvent);
}

void KytExecChannel_WorkerThread(KytExecChannel* c)
{
    KytSetThreadName("KytExec");
    for (;;) {
        // The worker sleeps only when no hosted session is producing output. While one is, the
        // loop goes round without waiting, so its pace is set by how long ReadOutput takes. If the
        // state changes between this test and the wait, the wake event is already set and the wait
        // returns at once.
        if (!AnyOutputPending(c)) {
            kyt_event handles[2] = {KytExecChannel_GetWaitHandle(c), c->wakeEvent};
            const uint32_t which = kyt_wait_multi(2, handles, false, KYT_INFINITE);
            if (which == KYT_WAIT_OBJECT_0 + 1)
                kyt_event_reset(c->wakeEvent);
        }
        // Handles at most one queued request per round, so a long stream of output does not keep a
        // cancel or abort from being seen. Zero is the stop request and ends the thread.
        if (KytExecChannel_ProcessIrp(c) < 1)
            break;
        // One chunk per session and round lets several running commands share the channel. The
        // snapshot's reference keeps a session valid even when the pump drops it.
        for (KytExecSession* s : Snapshot(c)) {
            KytExecSession_PumpOutput(s);
            Release(s);
        }
    }
}

void FreeChannel(KytExecChannel* c)
{
    // Also clears up a channel that was only partly built, so any of its parts may still be null.
    // The worker goes first because it uses the queue, the event and the sessions.
    KytExecChannel_Stop(c);
    std::vector<KytExecSession*> sessions;
    {
        std::lock_guard<std::mutex> guard(c->sessionsLock);
        // The list is emptied under the lock but released outside it, since freeing a session may
        // wait for its deferred start thread. That thread sets wakeEvent at its end, so the
        // sessions must go before the event is closed.
        sessions.swap(c->sessions);
    }
    for (KytExecSession* s : sessions)
        Release(s);
    KytSrd_Free(c->srd);
    KytIoQueue_Free(c->queue);
    if (c->wakeEvent)
        kyt_event_close(c->wakeEvent);
    delete c;
}

int32_t CreateChannel(KytChannelEntryPoints* entryPoints, KytChannelInitHandle* initHandle, bool server)
{
    if (!entryPoints || !entryPoints->OpenChannel)
        return -1;
    auto* c = new (std::nothrow) KytExecChannel{};
    if (!c)
        return -1;
    KytGuid_Generate(&c->channelSessionId);
    c->server = server ? 1 : 0;
    c->Start = KytExecChannel_Start;
    c->Stop = KytExecChannel_Stop;
    c->GetWaitHandle = KytExecChannel_GetWaitHandle;
    c->ProcessIrp = KytExecChannel_ProcessIrp;
    c->GetEventHandle = KytExecChannel_GetEventHandle;
    c->GetServerCapset = KytExecChannel_GetServerCapset;
    c->SendMessage = KytExecChannel_SendMessage;
    c->Execute = KytExecChannel_Execute;
    c->Abort = KytExecChannel_Abort;
    c->Cancel = KytExecChannel_Cancel;
    c->DecryptCredentials = KytExecChannel_DecryptCredentials;
    c->IsNegotiated = KytExecChannel_IsNegotiated;
    c->queue = KytIoQueue_New();
    c->wakeEvent = kyt_event_create(true, false);
    c->srd = KytSrd_New(server, true);
    c->initHandle = initHandle;
    c->entryPoints = entryPoints;
    // The parts are checked together after all were tried. This has to come before OpenChannel, as
    // events may reach the handler with this object as soon as the channel is open.
    if (!c->queue || !c->wakeEvent || !c->srd) {
        FreeChannel(c);
        return -1;
    }
    const int result = entryPoints->OpenChannel(initHandle, c, &c->handle, KytExecChannel_OnChannelEvent);
    if (result < 0) {
        FreeChannel(c);
        return -1;
    }
    // Picks up access that is already granted when the channel opens; a later grant arrives as an
    // access event.
    if (entryPoints->IsAccessEnabled && entryPoints->IsAccessEnabled(c->handle, KYT_ACCESS_CONTROL_EXEC))
        c->execAccess = 1;
    return result;
}

int32_t ClientEntry(KytChannelEntryPoints* ep, void* context, KytChannelInitHandle* init, uint32_t event, void* a1,
                    void* a2)
{
    return KytExecChannel_EntryEvent(ep, context, init, event, a1, a2, false);
}

int32_t ServerEntry(KytChannelEntryPoints* ep, void* context, KytChannelInitHandle* init, uint32_t event, void* a1,
                    void* a2)
{
    return KytExecChannel_EntryEvent(ep, context, init, event, a1, a2, true);
}

int Register(KytChannelEntryPoints* ep, uint32_t flags, KytChannelInitEventFn entry)
{
    if (!ep || !ep->RegisterChannel)
        return -1;
    return ep->RegisterChannel(ep, nullptr, nullptr, KYT_CHANNEL_NAME_EXEC, flags, entry);
}

bool TakesCredentials(uint32_t style)
{
    // These are the styles whose request carries a user name and password; for the others
    // ExecuteEx ignores what the parameters hold.
    return style == KYT_EXEC_STYLE_CMD || style == KYT_EXEC_STYLE_PROCESS || style == KYT_EXEC_STYLE_BATCH ||
           style == KYT_EXEC_STYLE_POWERSHELL;
}

void SetString(KytProtoString* field, const char* text)
{
    // The field borrows the text, which must outlive the send and must not be null. A longer text
    // is cut to KYT_EXEC_PATH_SIZE - 1 characters, and no terminator is counted in the length.
    const size_t n = strnlen(text, KYT_EXEC_PATH_SIZE - 1);
    field->length = static_cast<uint16_t>(n);
    field->text = const_cast<char*>(text);
}

} // namespace

// ---- Entry ----

int KytExecClient_ChannelEntry(KytChannelEntryPoints* entryPoints)
{
    return Register(entryPoints, KYT_EXEC_CLIENT_FLAGS, ClientEntry);
}

int KytExecServer_ChannelEntry(KytChannelEntryPoints* entryPoints)
{
    return Register(entryPoints, KYT_EXEC_SERVER_FLAGS, ServerEntry);
}

int32_t KytExecChannel_EntryEvent(KytChannelEntryPoints* entryPoints, void*, KytChannelInitHandle* initHandle,
                                  uint32_t event, void* argument1, void* argument2, bool server)
{
    switch (event) {
    case KYT_CHANNEL_EVENT_CREATE:
        return CreateChannel(entryPoints, initHandle, server);
    case KYT_CHANNEL_EVENT_DESTROY: {
        auto* c = static_cast<KytExecChannel*>(argument1);
        if (!c)
            return -1;
        int result = -1;
        // A stopped event may have ended the worker already; Stop then returns at once. The result
        // of closing the handle is kept for the return value, while the object is freed whatever
        // it was.
        KytExecChannel_Stop(c); // the worker must be gone before the channel handle is
        if (c->entryPoints && c->entryPoints->CloseChannel)
            result = c->entryPoints->CloseChannel(c->handle);
        FreeChannel(c);
        return result;
    }
    case KYT_CHANNEL_EVENT_ACCESS: {
        auto* c = static_cast<KytExecChannel*>(argument1);
        // The access kind is packed into the pointer argument and only its low 16 bits count. It
        // is the second argument here and the first one in KytExecChannel_OnChannelEvent.
        if (c && static_cast<uint16_t>(reinterpret_cast<uintptr_t>(argument2)) == KYT_ACCESS_CONTROL_EXEC)
            c->execAccess = 1;
        return 1;
    }
    default:
        return 1;
    }
}

int32_t KytExecChannel_OnChannelEvent(void* object, KytChannelHandle*, uint32_t event, void* argument1, void*)
{
    auto* c = static_cast<KytExecChannel*>(object);
    if (!c)
        return -1;
    switch (event) {
    case KYT_CHANNEL_EVENT_REQUEST: {
        auto* request = static_cast<KytIoRequest*>(argument1);
        if (!request)
            return -1;
        KytIoRequest copy;
        // The request is moved into a local copy before it is queued. From then on this end must
        // complete it, so a refused enqueue completes the copy with -1 rather than leaving the
        // sender waiting.
        KytIoRequest_Zero(&copy);
        if (!KytIoRequest_Transfer(&copy, request))
            return -1;
        if (!KytIoQueue_EnqueueFromPeer(c->queue, &copy, TAG)) {
            CompleteIrp(&copy, -1);
            return -1;
        }
        return 0;
    }
    case KYT_CHANNEL_EVENT_STARTED: {
        // The hook runs first, so the application can install its callbacks before any message is
        // exchanged.
        if (c->OnChannelEvent)
            c->OnChannelEvent(c, event);
        if (c->entryPoints->StartChannel)
            c->entryPoints->StartChannel(c->handle);
        // The viewing side opens the conversation with its capabilities and the sharing side
        // answers. An answer that arrives before the worker runs simply waits in the queue.
        if (!c->server) {
            KytExecMsg capset{};
            capset.type = KytExecCapset;
            if (c->FillCapset)
                c->FillCapset(c, &capset);
            KytExecChannel_SendMessage(c, &capset);
        }
        KytExecChannel_Start(c);
        return 1;
    }
    case KYT_CHANNEL_EVENT_STOPPED:
        if (c->OnChannelEvent)
            c->OnChannelEvent(c, event);
        KytExecChannel_Stop(c);
        return 1;
    case KYT_CHANNEL_EVENT_SUSPEND:
    case KYT_CHANNEL_EVENT_RESUME:
        if (c->OnChannelEvent)
            c->OnChannelEvent(c, event);
        return 1;
    case KYT_CHANNEL_EVENT_ACCESS:
        if (static_cast<uint16_t>(reinterpret_cast<uintptr_t>(argument1)) == KYT_ACCESS_CONTROL_EXEC)
            c->execAccess = 1;
        return 1;
    default:
        return 1;
    }
}

// ---- Worker ----

int KytExecChannel_Start(KytExecChannel* c)
{
    if (!c)
        return -1;
    // A second start leaves the running worker alone; assigning over a joinable std::thread would
    // terminate the process.
    if (c->worker.joinable())
        return 1;
    try {
        c->worker = std::thread(KytExecChannel_WorkerThread, c);
    } catch (...) {
        KYT_LOG_E(TAG, "cannot start the worker thread");
        return -1;
    }
    return 1;
}

int KytExecChannel_Stop(KytExecChannel* c)
{
    if (!c || !c->worker.joinable())
        return 1;
    // The stop request goes through the same queue as the messages, so those queued ahead of it
    // are handled first. This must not be called from the worker or from a callback running on it,
    // because a thread cannot join itself.
    KytIoRequest stop;
    KytIoRequest_Init(&stop);
    stop.type = KYT_CHANNEL_IRP_NONE;
    stop.flags = KYT_IO_REQUEST_STOP;
    stop.complete = SendCompletion;
    if (!KytIoQueue_Enqueue(c->queue, &stop)) {
        KYT_LOG_E(TAG, "cannot queue the stop request");
        return 1;
    }
    c->worker.join();
    return 1;
}

kyt_event KytExecChannel_GetWaitHandle(KytExecChannel* c)
{
    return c ? KytIoQueue_GetAvailableEvent(c->queue) : nullptr;
}

int KytExecChannel_GetEventHandle(KytExecChannel* c, kyt_event* handle)
{
    if (handle)
        *handle = KytExecChannel_GetWaitHandle(c);
    return 1;
}

int KytExecChannel_ProcessIrp(KytExecChannel* c)
{
    KytIoRequest request;
    KytIoRequest_Zero(&request);
    // An empty queue is not an error: the worker also comes here after a wake-up for output, or
    // while it is pumping, and must carry on.
    if (!KytIoQueue_Dequeue(c->queue, &request))
        return 1;
    if (request.type == KYT_CHANNEL_IRP_RECV) {
        KytStream s{};
        s.buffer = s.pointer = static_cast<uint8_t*>(request.input.data);
        // A request without data gets length zero whatever its length field says, so the reader is
        // not led past a null pointer.
        s.length = s.capacity = request.input.data ? request.input.length : 0;
        const int result = KytExecChannel_RecvMessage(c, &s);
        // The request is completed only after the message was handled, since the stream reads
        // straight from its buffer. A bad message fails its own request but returns 1, so it does
        // not stop the worker.
        CompleteIrp(&request, result > 0 ? 1 : -1);
        return 1;
    }
    const bool stop = request.type == KYT_CHANNEL_IRP_NONE;
    CompleteIrp(&request, 1);
    return stop ? 0 : 1;
}

// ---- Messages ----

int KytExecChannel_SendMessage(KytExecChannel* c, const KytExecMsg* m)
{
    if (!c || !m || !c->entryPoints || !c->entryPoints->SendIrp)
        return -1;
    KytStream s{};
    if (!KytStream_Init(&s, nullptr, ENCODE_BUFFER, true))
        return -1;
    int result = -1;
    if (KytProto_WriteExecMsg(c, &s, m) == 1) {
        KytIoRequest request;
        KytIoRequest_Init(&request);
        request.type = KYT_CHANNEL_IRP_SEND;
        // The request borrows the stream's buffer and both end with this call, so SendIrp has to
        // be finished with them when it returns. The length is the written position, not the
        // capacity.
        request.input.data = s.buffer;
        request.input.length = static_cast<uint32_t>(KytStream_GetPosition(&s));
        request.complete = SendCompletion;
        request.status = 1;
        request.context = c;
        const int sent = c->entryPoints->SendIrp(c->handle, &request, -1);
        // Two results must agree: SendIrp's own, and the status that the completion stored. The
        // status starts at 1, so a transport that never calls the completion is judged by its
        // return value alone.
        result = sent > 0 && request.status > 0 ? 1 : -1;
    }
    KytStream_Uninit(&s);
    return result;
}

int KytExecChannel_RecvMessage(KytExecChannel* c, KytStream* s)
{
    // The decoded message is released at the end of this function, so hooks that need its strings
    // or data later must copy them.
    KytExecMsg m{};
    if (KytProto_ReadExecMsg(c, s, &m) != 1)
        return -1;
    // The viewing end hears that a request of its own was refused even while it has no access.
    const bool refusal = !c->server && m.type == KytExecAbort;
    // The capability exchange is let through without access, so both ends can learn of each other
    // before access is granted.
    if (!c->execAccess.load() && m.type != KytExecCapset && !refusal) {
        // The viewer is told that its request was refused rather than left waiting for an answer.
        const bool request = m.type >= KytExecRun && m.type <= KytExecSondr;
        // The range test covers the execution requests only because their type values lie side by
        // side from KytExecRun to KytExecSondr. A request type placed outside it would be turned
        // away without an answer.
        if (c->server && request) {
            KYT_LOG_W(TAG, "execution request %u refused: the viewer has no access to execution", m.id);
            SendHeaderOnly(c, KytExecAbort, 0, m.id, KSTATUS_EXEC_ACCESS_DENIED);
        }
        KytExecMsg_Free(&m);
        return -1;
    }
    int result = 1;
    switch (m.type) {
    case KytExecCapset:
        result = KytExecChannel_RecvCapset(c, &m);
        break;
    case KytExecAbort: {
        KytExecSession* session = Find(c, m.id);
        if (!session) {
            result = -1;
            break;
        }
        // The state is set before the callbacks, so they see the session as aborted. The peer's
        // status is passed on to the owner and no abort is sent back, which would bounce between
        // the two ends.
        session->state = KYT_EXEC_STATE_ABORTED;
        CloseFile(session);
        if (c->OnAbortMsg)
            c->OnAbortMsg(c, session, &m);
        if (c->SessionAborted)
            c->SessionAborted(c, session, m.status, session->context);
        Drop(c, session);
        Release(session);
        break;
    }
    case KytExecCancelReq: {
        KytExecSession* session = Find(c, m.id);
        if (!session) {
            // A cancel can cross with the end of the session. The answer is sent even for an
            // unknown id, so the asking end is not left in the cancelling state.
            result = SendHeaderOnly(c, KytExecCancelRsp, KYT_EXEC_FLAG_FAILURE, m.id, 0);
            break;
        }
        session->state = KYT_EXEC_STATE_CANCELLING;
        if (c->OnCancelReq)
            c->OnCancelReq(c, session, &m);
        result = SendHeaderOnly(c, KytExecCancelRsp, 0, m.id, 0);
        Drop(c, session); // the pump no longer reads it: this end is done with the session
        Release(session);
        break;
    }
    case KytExecCancelRsp: {
        KytExecSession* session = Find(c, m.id);
        if (!session)
            break;
        // The session that Cancel kept in the list ends here. The failure flag is not looked at:
        // an answer saying that the peer no longer knew the id ends the session just the same.
        session->state = KYT_EXEC_STATE_CANCELLING;
        if (c->OnCancelRsp)
            c->OnCancelRsp(c, session, &m);
        CloseFile(session);
        if (c->SessionCancelled)
            c->SessionCancelled(c, session, m.status, session->context);
        Drop(c, session);
        Release(session);
        break;
    }
    case KytExecResult:
        result = KytExecChannel_RecvResult(c, &m);
        break;
    case KytExecData:
        result = RecvData(c, &m);
        break;
    case KytExecNegotiateToken:
        result = RecvToken(c, &m);
        break;
    case KytExecNegotiateResult:
        result = RecvNegotiateResult(c, &m);
        break;
    case KytExecRun:
        result = KytExecChannel_RecvRun(c, &m);
        break;
    case KytExecCmd:
        result = KytExecChannel_RecvCmd(c, &m);
        break;
    case KytExecProcess:
        result = KytExecChannel_RecvProcess(c, &m);
        break;
    case KytExecShell:
        result = KytExecChannel_RecvShell(c, &m);
        break;
    case KytExecBatch:
        result = KytExecChannel_RecvBatch(c, &m);
        break;
    case KytExecPowerShell:
        result = KytExecChannel_RecvPowerShell(c, &m);
        break;
    case KytExecApplescript:
        result = KytExecChannel_RecvApplescript(c, &m);
        break;
    case KytExecSondr:
        result = KytExecChannel_RecvSondr(c, &m);
        break;
    default:
        break;
    }
    KytExecMsg_Free(&m);
    return result;
}

int KytExecChannel_RecvCapset(KytExecChannel* c, const KytExecMsg* m)
{
    // The viewing side keeps the styles that the sharing side offers; GetServerCapset returns
    // them.
    if (!c->server)
        c->peerExecStyles = m->execStyles;
    if (c->OnCapset)
        c->OnCapset(c, m);
    // The response flag ends the exchange: answering a response would make the two ends answer
    // each other for ever. The viewing side uses this moment to start the negotiation, as it now
    // knows that the peer supports it.
    if (m->flags & KYT_EXEC_FLAG_RESPONSE) {
        if (!c->server && (m->capabilities & KYT_EXEC_CAPABILITY_SRD))
            return KytExecChannel_Negotiate(c);
        return 1;
    }
    // Remembered so that KytExecChannel_ReadsCredentials can tell whether this viewer's requests
    // carry the credentials field.
    if (c->server && (m->capabilities & KYT_EXEC_CAPABILITY_SRD))
        c->peerCredentials = 1;
    KytExecMsg response{};
    response.type = KytExecCapset;
    response.flags = KYT_EXEC_FLAG_RESPONSE;
    response.execStyles = 1;
    if (c->FillCapset)
        c->FillCapset(c, &response);
    return KytExecChannel_SendMessage(c, &response);
}

int KytExecChannel_RecvResult(KytExecChannel* c, const KytExecMsg* m)
{
    KytExecSession* s = Find(c, m->id);
    if (!s)
        return 1;
    if (m->flags & KYT_EXEC_FLAG_EXIT_STATUS) {
        // The end of a running task: its exit status only, the session goes on to its last chunk.
        if (c->OnResult)
            c->OnResult(c, s, m);
        Release(s);
        return 1;
    }
    if (c->OnResult)
        c->OnResult(c, s, m);
    if (c->SessionResult)
        c->SessionResult(c, s, m->status, s->context);
    // The result callback runs for failures too, so the owner of a failed request hears
    // SessionResult first and then SessionAborted from the abort path.
    bool failed = (m->flags & KYT_EXEC_FLAG_FAILURE) != 0;
    if (!failed && s->writeToFile) {
        // The file is created only once the peer has accepted the request, so a refused command
        // does not empty an existing file. If it cannot be opened, the command is treated as
        // failed and the peer is told to abort.
        s->file = fopen(s->outputPath, "wb+");
        failed = s->file == nullptr;
    }
    if (failed)
        AbortPath(c, s);
    else
        s->state = KYT_EXEC_STATE_OUTPUT;
    Release(s);
    return 1;
}

int KytExecChannel_RecvExecRequest(KytExecChannel* c, const KytExecMsg* m, uint32_t style, KytExecRequestHook hook)
{
    if (!hook)
        return -1;
    KytExecMsg result{};
    result.type = KytExecResult;
    result.id = m->id;
    // The id is chosen by the peer but shares one list with the sessions started here, so it is
    // checked against both kinds.
    bool inUse;
    {
        std::lock_guard<std::mutex> guard(c->sessionsLock);
        inUse = IdInUse(c, m->id);
    }
    if (inUse) {
        // Results and output of two sessions under one id could not be told apart.
        KYT_LOG_W(TAG, "request for exec session id %d, which is still running, refused", m->id);
        result.flags = KYT_EXEC_FLAG_FAILURE;
        result.status = KSTATUS_EXEC_FAILURE;
        return KytExecChannel_SendMessage(c, &result);
    }
    KytExecSession* s = KytExecSession_New(c, m->id);
    if (!s || !Add(c, s)) {
        Release(s);
        result.flags = KYT_EXEC_FLAG_FAILURE;
        return KytExecChannel_SendMessage(c, &result);
    }
    c->nextId = static_cast<uint16_t>(m->id + 1);
    // These fields are set before the hook runs because the hook receives the session and may ask
    // for them. The running state keeps the pump away until the hook has accepted.
    s->host = 1;
    s->style = style;
    s->state = KYT_EXEC_STATE_RUNNING;
    const int value = hook(c, s, m);
    int sent;
    if (value == 1) {
        // A deferred session stays in the running state until its own thread moves it on, while
        // the others produce output at once. Output cannot overtake the result sent below, because
        // this runs on the worker and the pump has its turn only afterwards.
        bool started = true;
        if (style == KYT_EXEC_STYLE_SONDR) {
            try {
                s->startThread = std::thread(KytExecSession_DeferredStartThread, s);
            } catch (...) {
                started = false;
            }
        } else {
            s->state = KYT_EXEC_STATE_OUTPUT;
        }
        if (started) {
            result.status = 1;
        } else {
            result.flags = KYT_EXEC_FLAG_FAILURE;
            result.status = 0xFFFFFFFF;
            Drop(c, s);
        }
        sent = KytExecChannel_SendMessage(c, &result);
    } else {
        result.flags = KYT_EXEC_FLAG_FAILURE;
        // Any value other than 1 is the hook's reason for refusing and travels as the status: -2
        // arrives as 0xFFFFFFFE. The peer gets the answer before the session is dropped.
        result.status = static_cast<uint32_t>(value);
        sent = KytExecChannel_SendMessage(c, &result);
        Drop(c, s);
    }
    Release(s);
    return sent;
}

int KytExecChannel_RecvRun(KytExecChannel* c, const KytExecMsg* m)
{
    // This and the seven handlers below differ only in the style recorded and the hook called;
    // KytExecChannel_RecvExecRequest does the work and sends the answer.
    return KytExecChannel_RecvExecRequest(c, m, KYT_EXEC_STYLE_RUN, c->OnRun);
}
int KytExecChannel_RecvCmd(KytExecChannel* c, const KytExecMsg* m)
{
    return KytExecChannel_RecvExecRequest(c, m, KYT_EXEC_STYLE_CMD, c->OnCmd);
}
int KytExecChannel_RecvProcess(KytExecChannel* c, const KytExecMsg* m)
{
    return KytExecChannel_RecvExecRequest(c, m, KYT_EXEC_STYLE_PROCESS, c->OnProcess);
}
int KytExecChannel_RecvShell(KytExecChannel* c, const KytExecMsg* m)
{
    return KytExecChannel_RecvExecRequest(c, m, KYT_EXEC_STYLE_SHELL, c->OnShell);
}
int KytExecChannel_RecvBatch(KytExecChannel* c, const KytExecMsg* m)
{
    return KytExecChannel_RecvExecRequest(c, m, KYT_EXEC_STYLE_BATCH, c->OnBatch);
}
int KytExecChannel_RecvPowerShell(KytExecChannel* c, const KytExecMsg* m)
{
    return KytExecChannel_RecvExecRequest(c, m, KYT_EXEC_STYLE_POWERSHELL, c->OnPowerShell);
}
int KytExecChannel_RecvApplescript(KytExecChannel* c, const KytExecMsg* m)
{
    return KytExecChannel_RecvExecRequest(c, m, KYT_EXEC_STYLE_APPLESCRIPT, c->OnApplescript);
}
int KytExecChannel_RecvSondr(KytExecChannel* c, const KytExecMsg* m)
{
    return KytExecChannel_RecvExecRequest(c, m, KYT_EXEC_STYLE_SONDR, c->OnSondr);
}

// ---- Operations ----

int KytExecChannel_Execute(KytExecChannel* c, KytExecSession** out, const KytExecParams* params, void* context)
{
    return KytExecChannel_ExecuteEx(c, out, params, context, nullptr, nullptr);
}

int KytExecChannel_ExecuteEx(KytExecChannel* c, KytExecSession** out, const KytExecParams* params, void* context,
                             KytExecSessionStartingFn starting, void* startingContext)
{
    // Bad parameters are refused before a session exists, so nothing needs undoing. A type of 0
    // stands for a style that has no message.
    if (!c || !out || !params || !params->command || !params->command[0])
        return -1;
    *out = nullptr;
    const size_t commandLength = strlen(params->command);
    const uint8_t type = KytExec_TypeOfStyle(params->style);
    if (commandLength > KYT_EXEC_MAX_COMMAND || type == 0)
        return -1;

    KytExecSession* s = nullptr;
    {
        // The search for a free id and the insertion share one hold of the lock; otherwise two
        // threads could pick the same id.
        std::lock_guard<std::mutex> guard(c->sessionsLock);
        uint32_t tries = 0;
        while (tries < ID_COUNT && IdInUse(c, c->nextId)) {
            // The modulus makes the id wrap from 65534 to 0: (65534 + 1) % 65535 is 0. After
            // ID_COUNT steps without a gap the request is refused.
            c->nextId = static_cast<uint16_t>((c->nextId + 1) % ID_COUNT);
            ++tries;
        }
        if (tries == ID_COUNT) {
            KYT_LOG_W(TAG, "every exec session id is in use");
            return -1;
        }
        s = KytExecSession_New(c, c->nextId);
        if (!s)
            return -1;
        try {
            c->sessions.push_back(s);
        } catch (...) {
            Release(s);
            return -1;
        }
        // There are now two references, the list's and this function's own, so the session stays
        // valid here even if the peer's answer ends it at once.
        Retain(s); // the list's
        c->nextId = static_cast<uint16_t>((c->nextId + 1) % ID_COUNT);
    }
    s->context = context;
    s->state = KYT_EXEC_STATE_RUNNING;
    s->style = params->style;
    s->host = 0;
    s->writeToFile = params->writeToFile ? 1 : 0;
    memcpy(s->outputPath, params->outputPath, sizeof(s->outputPath));
    s->outputPath[sizeof(s->outputPath) - 1] = '\0';
    // The summary is made here because the session does not keep the command, whose text belongs
    // to the caller.
    KytExecSession_MakeSummary(params->command, s->summary);

    KytExecMsg m{};
    m.type = type;
    m.id = s->id;
    m.execFlags = params->execFlags;
    m.command.length = static_cast<uint32_t>(commandLength);
    m.command.text = const_cast<char*>(params->command);
    if (TakesCredentials(params->style)) {
        KytExecCredentials credentials{};
        KytExecCredentials_Init(&credentials, params->user, params->password);
        // A failed encryption does not stop the request: it leaves with an empty credentials
        // field.
        if (KytExecCredentials_Encrypt(c->srd, &credentials, &m.credentials) != 1)
            m.credentials = KytProtoBuffer{};
        KytExecCredentials_Init(&credentials, "", ""); // wipes the copy
    }
    if (params->style == KYT_EXEC_STYLE_RUN)
        s->finished = 1;
    if (params->style == KYT_EXEC_STYLE_PROCESS) {
        if (commandLength > 0xFFFF) {
            Drop(c, s);
            Release(s);
            return -1;
        }
        // For this style the command is the program's file name, whose length has only 16 bits in
        // the message, hence the tighter limit. Returning here must undo the session, as it is
        // already listed.
        m.filename.length = static_cast<uint16_t>(commandLength);
        m.filename.text = const_cast<char*>(params->command);
        SetString(&m.parameters, params->parameters);
        SetString(&m.directory, params->directory);
    }
    if (params->style == KYT_EXEC_STYLE_SHELL)
        SetString(&m.shell, params->shell);

    // The owner hears of the session before its request leaves: the peer's answer (and the session's end) can
    // arrive before the send returns.
    if (starting)
        starting(startingContext, s);
    const int result = KytExecChannel_SendMessage(c, &m);
    KytProto_FreeBuffer(&m.credentials);
    // The owner may already have been given the session through the starting callback. No abort
    // callback follows a failed send, so the return value of -1 is the only sign that the session
    // is gone.
    if (result < 0) {
        Drop(c, s);
        Release(s);
        return -1;
    }
    *out = s;
    // The address handed out carries no reference: the session lives as long as the list or
    // another holder keeps it. Cancel and Abort look the address up in the list before they use
    // it.
    KytExecChannel_LogEvent(c, s, "execute");
    Release(s);
    return result;
}

int KytExecChannel_Cancel(KytExecChannel* c, KytExecSession* session)
{
    if (!c || !session)
        return -1;
    KytExecSession* s = FindListed(c, session);
    if (!s)
        return -1;
    // The session stays listed after the request is sent; it is the peer's answer that closes the
    // file, calls SessionCancelled and drops it.
    s->state = KYT_EXEC_STATE_CANCELLING;
    const int result = SendHeaderOnly(c, KytExecCancelReq, 0, s->id, 0);
    KytExecChannel_LogEvent(c, s, "cancel");
    Release(s);
    return result;
}

int KytExecChannel_Abort(KytExecChannel* c, KytExecSession* session, uint32_t status)
{
    if (!c || !session)
        return -1;
    KytExecSession* s = FindListed(c, session);
    if (!s)
        return -1;
    s->state = KYT_EXEC_STATE_ABORTED; // the output file belongs to the worker; it closes with the session
    // Unlike Cancel, this ends the session without waiting for the peer. The owner is called on
    // the calling thread, before the message goes out.
    if (c->SessionAborted)
        c->SessionAborted(c, s, status, s->context);
    KytExecChannel_LogEvent(c, s, "abort");
    const int result = SendHeaderOnly(c, KytExecAbort, 0, s->id, status);
    Drop(c, s);
    Release(s);
    return result;
}

uint32_t KytExecChannel_GetServerCapset(KytExecChannel* c)
{
    // Zero until the peer's capabilities have arrived. On the sharing side it stays zero, as only
    // the viewing side stores them.
    return c ? c->peerExecStyles.load() : 0;
}

bool KytExecChannel_IsNegotiated(KytExecChannel* c)
{
    return c && c->negotiated.load();
}

int KytExecChannel_Negotiate(KytExecChannel* c)
{
    if (!c)
        return -1;
    KYT_LOG_D(TAG, "Starting srd negotiation...");
    uint8_t* token = nullptr;
    uint32_t length = 0;
    // No input token means the first step. The opening step must produce a token and ask for more,
    // so even a status of 0 counts as a failure here. The rest follows in RecvToken as the peer's
    // tokens arrive.
    const int status = KytSrd_Authenticate(c->srd, nullptr, 0, &token, &length);
    int result = -1;
    if (status > 0 && token && length > 0 && length <= 0xFFFF) {
        KytExecMsg m{};
        m.type = KytExecNegotiateToken;
        m.tokenLength = static_cast<uint16_t>(length);
        m.token = token;
        result = KytExecChannel_SendMessage(c, &m);
    }
    free(token);
    return result;
}

int KytExecChannel_DecryptCredentials(KytExecChannel* c, const KytProtoBuffer* blob, KytExecCredentials* credentials)
{
    if (!c)
        return -1;
    return KytExecCredentials_Decrypt(c->srd, blob, credentials);
}

bool KytExecChannel_ReadsCredentials(KytExecChannel* c)
{
    // The sharing side reads the field only for a viewer that announced the capability, because
    // the layout of a request depends on it. The viewing side, and a call without a channel,
    // always count as having it.
    return !c || !c->server || c->peerCredentials.load();
}

int32_t KytExecChannel_GetSessionCount(KytExecChannel* c)
{
    if (!c)
        return 0;
    std::lock_guard<std::mutex> guard(c->sessionsLock);
    return static_cast<int32_t>(c->sessions.size());
}

// ---- Sessions ----

uint16_t KytExecSession_GetId(KytExecSession* s)
{
    // Like the getters below, this accepts null and otherwise reads the record without looking it
    // up, so the caller must be sure that the session is still alive, for instance inside a
    // callback.
    return s ? s->id : 0;
}
void* KytExecSession_GetContext(KytExecSession* s)
{
    return s ? s->context : nullptr;
}
bool KytExecSession_IsHost(KytExecSession* s)
{
    return s && s->host;
}
bool KytExecSession_IsDeferred(KytExecSession* s)
{
    return s && s->style == KYT_EXEC_STYLE_SONDR;
}
bool KytExecSession_IsFinished(KytExecSession* s)
{
    return s && s->finished.load();
}
void KytExecSession_SetFinished(KytExecSession* s, bool finished)
{
    if (s)
        s->finished = finished ? 1 : 0;
}
uint32_t KytExecSession_GetExecStyle(KytExecSession* s)
{
    return s ? s->style : 0;
}
bool KytExecSession_GetWriteToFile(KytExecSession* s)
{
    return s && s->writeToFile;
}
const char* KytExecSession_GetOutputPath(KytExecSession* s)
{
    return s ? s->outputPath : nullptr;
}
const char* KytExecSession_GetSummary(KytExecSession* s)
{
    return s ? s->summary : nullptr;
}
void* KytExecSession_GetUserData(KytExecSession* s)
{
    return KytExecSession_GetContext(s);
}
const char* KytExecSession_GetLabel(KytExecSession* s)
{
    return KytExecSession_GetSummary(s);
}
bool KytExecSession_HasOutputFile(KytExecSession* s)
{
    // Tells that output is meant for a file with a path, not that the file exists: it is created
    // when a successful result arrives.
    return s && s->writeToFile && s->outputPath[0];
}
const char* KytExecSession_GetOutputFile(KytExecSession* s)
{
    return KytExecSession_HasOutputFile(s) ? s->outputPath : nullptr;
}
uint32_t KytExecSession_GetState(KytExecSession* s)
{
    return s ? s->state.load() : 0;
}

void KytExecSession_MakeSummary(const char* command, char summary[KYT_EXEC_SUMMARY_SIZE])
{
    size_t n = 0;
    // Only printable ASCII is kept, so line breaks, tabs and the bytes of other characters vanish
    // without a replacement. A null command gives an empty summary.
    for (const char* p = command; p && *p && n < KYT_EXEC_SUMMARY_SIZE - 1; ++p) {
        const auto ch = static_cast<unsigned char>(*p);
        if (ch >= 0x20 && ch <= 0x7E)
            summary[n++] = static_cast<char>(ch);
    }
    // With a size of 8, "abcdefghij" fills 7 places and becomes "abcd...". A text that fills the
    // space exactly is marked the same way, since the loop does not look further.
    if (n == KYT_EXEC_SUMMARY_SIZE - 1)
        memcpy(summary + n - 3, "...", 3);
    summary[n] = '\0';
}

int KytExecSession_PumpOutput(KytExecSession* s)
{
    if (!s)
        return -1;
    KytExecChannel* c = s->channel;
    // A session that is not hosted here, or not in the output state, is no error: the snapshot can
    // hold sessions that changed since it was taken.
    if (!c->ReadOutput || !s->host || s->state.load() != KYT_EXEC_STATE_OUTPUT)
        return 1;
    uint8_t buffer[KYT_EXEC_MAX_DATA];
    memset(buffer, 0, sizeof(buffer));
    uint32_t size = 0;
    uint8_t done = 0;
    const int r = c->ReadOutput(c, s, buffer, sizeof(buffer), &size, &done);
    // The reader's negative value becomes the abort status: -5 is sent as 0xFFFFFFFB. The session
    // is over, but the pump reports 1 because the failure has been dealt with.
    if (r < 0) {
        KytExecChannel_Abort(c, s, static_cast<uint32_t>(r));
        return 1;
    }
    // The size is set by the hook, so it is limited to the buffer before it becomes the length of
    // the message.
    if (size > sizeof(buffer))
        size = sizeof(buffer);
    KytExecMsg m{};
    m.type = KytExecData;
    m.id = s->id;
    m.flags = KYT_EXEC_FLAG_DATA;
    m.size = size;
    m.data = buffer;
    if (s->first) {
        m.flags |= KYT_EXEC_FLAG_FIRST;
        s->first = 0;
    }
    // The end comes from either source: the finished flag, which any thread may set, or the
    // reader's own done. The last chunk is sent even when empty, because its flag is what closes
    // the session at the other end.
    if (s->finished.load() || done) {
        m.flags |= KYT_EXEC_FLAG_LAST;
        s->state = KYT_EXEC_STATE_DONE;
        if (c->SessionDone)
            c->SessionDone(c, s);
        const int sent = KytExecChannel_SendMessage(c, &m);
        Drop(c, s);
        return sent > 0 ? 1 : -1;
    }
    // Without output nothing is sent, and the session is asked again in the worker's next round.
    if (size > 0 && KytExecChannel_SendMessage(c, &m) < 0)
        return -1;
    return 1;
}

// ---- Telemetry ----

void KytExecChannel_SetTelemetryHook(KytExecTelemetryHook hook)
{
    g_telemetry = hook;
}

void KytExecChannel_LogEvent(KytExecChannel* c, KytExecSession* s, const char* name)
{
    if (!c || !s)
        return;
    // The event lives on this stack and the hook runs on the calling thread, so a hook that needs
    // it later must copy it. That thread can be the worker, which handles nothing else meanwhile.
    KytExecTelemetryHook hook = g_telemetry.load();
    KytExecTelemetryEvent e{};
    e.eventName = "user_events";
    e.eventType = "exec";
    e.eventTypeEx = name;
    e.channelSessionId = c->channelSessionId;
    e.execStyle = s->style;
    e.server = c->server != 0;
    e.host = s->host != 0;
    e.sessionId = s->id;
    // When no list can be made, only the analytics entry is lost; the hook below still gets the
    // event.
    if (KytAnalyticsParameterList* list = KytAnalyticsParameterList_New()) {
        KytAnalyticsParameterList_AddString(list, nullptr, "event_type", e.eventType);
        KytAnalyticsParameterList_AddString(list, nullptr, "event_type_ex", e.eventTypeEx);
        KytAnalyticsParameterList_AddGuid(list, "event_info", "channel_session_id", &e.channelSessionId);
        KytAnalyticsParameterList_AddInt(list, "event_info", "execStyle", static_cast<int32_t>(e.execStyle));
        KytAnalyticsParameterList_AddBool(list, "event_info", "server", e.server);
        KytAnalyticsParameterList_AddBool(list, "event_info", "host", e.host);
        KytAnalyticsParameterList_AddInt(list, "event_info", "session_id", e.sessionId);
        KytAnalytics_LogParameters(e.eventName, list);
        KytAnalyticsParameterList_Free(list);
    }
    if (hook)
        hook(&e);
}

void KytExecChannel_SetPackagePrepareHook(KytExecPackagePrepareHook hook)
{
    g_prepare = hook;
}
