/*
 * Runs the file transfer protocol over one channel, for both the sending and the receiving side.
 * Peer requests enter through OnChannelEvent and are queued; the worker, or an owner driving the
 * event handles itself, takes them out one by one, decodes them and lets Dispatch move the
 * matching session to its next state. Local calls add a session and send its request, or queue a
 * message behind the chunks already handled. After the queue has been looked at, sessions that are
 * actively sending are offered a chunk. The session list is guarded by sessionsLock and a
 * session's file and state changes mostly by its own lock, while references keep a session alive
 * for calls made outside the worker.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "channel/filetransfer/internal.h"
#include "utils/app.h"
#include "core/status.h"
#include "utils/file.h"
#include "utils/log.h"

using namespace kyt_filetransfer;

namespace {

// A message that a local operation queued for the worker, so that it leaves behind any chunk already on its way.
constexpr uint32_t IRP_QUEUED_SEND = KYT_CHANNEL_IRP_CUSTOM + 1;
// Size of the stack buffer that messages are encoded into before they are sent or copied.
constexpr size_t STACK_MESSAGE = 512;

// Ends a dequeued request exactly one way: its completion callback gets the status, or, without a
// callback, the request is freed here.
void Complete(KytIoRequest* request, int32_t status)
{
    if (request->complete)
        request->complete(request, status);
    else
        KytIoRequest_Free(request);
}

} // namespace

// Sends encoded bytes straight from the calling thread. The request lives on the stack and only
// points at the caller's data: unlike QueueMessage, this does not set the owning flag, so the
// buffer stays with the caller.
int kyt_filetransfer::SendBody(KytFileTransferChannel* channel, const uint8_t* data, size_t length)
{
    if (!channel->entryPoints || !channel->entryPoints->SendIrp)
        return -1;
    KytIoRequest request;
    KytIoRequest_Init(&request);
    KytIoBuffer_Init(&request.input);
    request.flags = 0;
    request.type = KYT_CHANNEL_IRP_SEND;
    request.input.length = static_cast<uint32_t>(length);
    request.input.data = const_cast<uint8_t*>(data);
    request.context = channel;
    return channel->entryPoints->SendIrp(channel->handle, &request, -1);
}

namespace {

int SendBytes(KytFileTransferChannel* channel, const uint8_t* data, size_t length)
{
    return SendBody(channel, data, length);
}

// Writes the message into a heap copy and hands it to the worker; 1 when queued.
int QueueMessage(KytFileTransferChannel* channel, const KytFileTransferMsg* msg)
{
    KytStream s{};
    uint8_t stack[STACK_MESSAGE];
    if (!KytStream_Init(&s, stack, sizeof(stack), false))
        return -1;
    if (KytProto_WriteFileTransferMsg(&s, msg) != 1) {
        KytStream_Uninit(&s);
        return -1;
    }
    const size_t length = KytStream_GetPosition(&s);
    // The encoded bytes may lie in this function's stack buffer, which is gone by the time the
    // worker sends them, hence the heap copy.
    void* copy = malloc(length);
    if (!copy) {
        KytStream_Uninit(&s);
        return -1;
    }
    memcpy(copy, s.buffer, length);
    KytStream_Uninit(&s);
    KytIoRequest request;
    KytIoRequest_Init(&request);
    request.type = IRP_QUEUED_SEND;
    // Gives the copy to the request, so that freeing the request after the send also frees the
    // bytes.
    request.input.flags = KYT_IO_BUFFER_OWNS_DATA;
    request.input.data = copy;
    request.input.length = static_cast<uint32_t>(length);
    // Once queued, the copy belongs to the queue and must not be freed here; only a refused
    // request is still ours to free.
    if (!KytIoQueue_Enqueue(channel->queue, &request)) {
        KytIoRequest_Free(&request);
        return -1;
    }
    return 1;
}

// Sends a response directly, without the queue. The status is filled in only together with the
// failure flag, so a successful answer carries status 0.
int Answer(KytFileTransferChannel* channel, uint8_t type, uint16_t id, bool failed,
           uint32_t status = KSTATUS_FILE_TRANSFER_FAILURE)
{
    KytFileTransferMsg rsp{};
    rsp.type = type;
    rsp.id = id;
    if (failed) {
        rsp.flags = KYT_FILE_TRANSFER_FLAG_FAILURE;
        rsp.status = status;
    }
    return KytFileTransferChannel_SendMessage(channel, &rsp);
}

// A hook that is not set yields the fallback of 1, which callers read as consent: without
// OnCreateReq, for example, an incoming transfer is accepted.
int Call(KytFileTransferMsgHookFn hook, KytFileTransferChannel* channel, KytFileTransferSessionContext* session,
         const KytFileTransferMsg* msg, int fallback = 1)
{
    return hook ? hook(channel, session, msg) : fallback;
}

// May be called without a session: Abort then returns -1 and sends nothing, which OnData relies on
// for data with an unknown id.
int AbortFailure(KytFileTransferChannel* channel, KytFileTransferSessionContext* session)
{
    return KytFileTransferChannel_Abort(channel, session, KSTATUS_FILE_TRANSFER_FAILURE);
}

bool Failed(const KytFileTransferMsg* msg)
{
    return (msg->flags & KYT_FILE_TRANSFER_FLAG_FAILURE) != 0;
}

// ---- Receiving side of create and retry ----

int OnTransferRequest(KytFileTransferChannel* channel, const KytFileTransferMsg* msg, bool retry)
{
    const uint8_t rspType = retry ? KYT_FILE_TRANSFER_RETRY_RSP : KYT_FILE_TRANSFER_CREATE_RSP;
    // A retry names an id chosen earlier, so it is refused while a session with that id is still
    // listed; otherwise lookups by id would be ambiguous.
    if (retry && KytFileTransferChannel_GetSessionById(channel, msg->id))
        return Answer(channel, rspType, msg->id, true) > 0 ? 1 : -1;
    KytFileTransferSessionContext* session = KytFileTransferSessionContext_New(channel, msg->id);
    if (!session)
        return Answer(channel, rspType, msg->id, true) > 0 ? 1 : -1;
    if (!retry) {
        std::lock_guard<std::mutex> guard(channel->sessionsLock);
        // Moves our own counter past the peer's id, so that the next local transfer does not pick
        // the same one. After id 7 the next is 8; after 65535 the cast wraps it to 0.
        channel->nextId = static_cast<uint16_t>(msg->id + 1);
    }
    session->sending = false;
    session->state = KYT_FILE_TRANSFER_STATE_REQUESTED;
    // A name holding a NUL before its announced end is refused with the rest of the hostile names.
    const bool nameOk = msg->name && strlen(msg->name) == msg->nameLength;
    char* target = nameOk ? KytFileTransferSessionContext_GetSafeFile(session->directory.c_str(), msg->name) : nullptr;
    if (!target) {
        DiscardSession(session);
        return Answer(channel, rspType, msg->id, true) > 0 ? 1 : -1;
    }
    bool made = true;
    try {
        session->fullPath = target;
        // Data is collected under a name of its own and moved to the target only on completion.
        // For target "/d/a.pdf" and id 7 this is "/d/a.pdf.7.part", so the id keeps two transfers
        // apart.
        session->partialPath = session->fullPath + "." + std::to_string(msg->id) + ".part";
        session->baseName = KytFile_Base(target);
    } catch (...) {
        made = false;
    }
    free(target);
    // The added suffix can push a path that fitted over the limit, so the length is checked again.
    // AddSession is last in the condition, which means a session discarded here has not entered
    // the list.
    if (!made || session->partialPath.size() >= KYT_PATH_MAX_SIZE || !AddSession(channel, session)) {
        DeleteFileX(session->fullPath.c_str());
        DiscardSession(session);
        return Answer(channel, rspType, msg->id, true) > 0 ? 1 : -1;
    }
    session->size = msg->size;
    const int decision = Call(retry ? channel->hooks.OnRetryReq : channel->hooks.OnCreateReq, channel, session, msg);
    if (decision <= 0) {
        // Declined: the session waits in state 1 for the sender's abort.
        DeleteFileX(session->fullPath.c_str());
        return Answer(channel, rspType, msg->id, true, KYT_FILE_TRANSFER_STATUS_DECLINED) > 0 ? 1 : -1;
    }
    session->file = OpenForWrite(session->partialPath.c_str());
    // The session stays listed after this failure. The sender reacts to a failed response with an
    // abort (see OnCreateRsp), and Dispatch frees the session when that abort arrives.
    if (!session->file) {
        KYT_LOG_W(TAG, "transfer %u: cannot open %s", msg->id, session->partialPath.c_str());
        DeleteFileX(session->fullPath.c_str());
        return Answer(channel, rspType, msg->id, true) > 0 ? 1 : -1;
    }
    session->transferred = 0;
    const int sent = Answer(channel, rspType, msg->id, false);
    session->state = KYT_FILE_TRANSFER_STATE_TRANSFERRING;
    return sent > 0 ? 1 : -1;
}

// ---- Sending side: the peer accepted ----

bool OpenSource(KytFileTransferSessionContext* session)
{
    std::lock_guard<std::mutex> guard(session->lock);
    if (session->file)
        fclose(session->file);
    session->file = KytFile_Open(session->fullPath.c_str(), "rb");
    if (session->file)
        setvbuf(session->file, nullptr, _IOFBF, FILE_BUFFER); // before any other operation on the stream
    if (!session->file || KytFile_Seek(session->file, 0, SEEK_SET) != 0)
        return false;
    // Zero marks that no chunk has gone out yet; NextChunkDelay then treats the first one as due
    // at once instead of waiting for the interval.
    session->lastChunk = 0;
    session->state = KYT_FILE_TRANSFER_STATE_TRANSFERRING;
    return true;
}

// The peer's answer to our create request. The hook sees it first, even when it reports a failure;
// then the source is opened, or the transfer is aborted and its session freed. The result is 1
// either way, as the message itself was handled.
int OnCreateRsp(KytFileTransferChannel* channel, KytFileTransferSessionContext* session, const KytFileTransferMsg* msg)
{
    if (!session)
        return 1; // an answer for no transfer is dropped
    Call(channel->hooks.OnCreateRsp, channel, session, msg);
    if (Failed(msg) || !OpenSource(session)) {
        AbortFailure(channel, session);
        return 1;
    }
    return 1;
}

// The answer to a retry starts the transfer over from byte 0. A sending session reopens its
// source, a receiving one its partial file, and a failed answer, an empty path or a file that does
// not open ends in an abort.
int OnRetryRsp(KytFileTransferChannel* channel, KytFileTransferSessionContext* session, const KytFileTransferMsg* msg)
{
    if (!session)
        return 1;
    session->transferred = 0;
    Call(channel->hooks.OnRetryRsp, channel, session, msg);
    bool ok = !Failed(msg) && !session->fullPath.empty();
    if (ok && session->sending) {
        ok = OpenSource(session);
    } else if (ok) {
        std::lock_guard<std::mutex> guard(session->lock);
        if (session->file)
            fclose(session->file);
        session->file = OpenForWrite(session->partialPath.c_str());
        ok = session->file != nullptr;
        if (ok)
            session->state = KYT_FILE_TRANSFER_STATE_TRANSFERRING;
    }
    if (!ok)
        AbortFailure(channel, session);
    return 1;
}

int OnData(KytFileTransferChannel* channel, KytFileTransferSessionContext* session, const KytFileTransferMsg* msg)
{
    // Data is taken only in the transferring state, so a chunk that reaches a suspended receiver
    // aborts the transfer. This is why LocalOperation does not suspend a receiver before the peer
    // has answered.
    if (!session || session->sending || session->state.load() != KYT_FILE_TRANSFER_STATE_TRANSFERRING ||
        !session->file) {
        AbortFailure(channel, session);
        return 1;
    }
    const uint64_t transferred = session->transferred.load();
    // Compares with the room left instead of adding, so that nothing can overflow. With size 1000
    // and 900 bytes received, 100 more fit and 101 are refused; the min turns an excess into room
    // 0 rather than a huge wrapped number.
    if (msg->dataSize > session->size - std::min(session->size, transferred)) {
        KYT_LOG_W(TAG, "transfer %u: data beyond the announced %llu bytes", session->id,
                  static_cast<unsigned long long>(session->size));
        AbortFailure(channel, session);
        return 1;
    }
    if (msg->dataSize && fwrite(msg->data, 1, msg->dataSize, session->file) != msg->dataSize) {
        KYT_LOG_W(TAG, "transfer %u: cannot write %s", session->id, session->partialPath.c_str());
        AbortFailure(channel, session);
        return 1;
    }
    session->transferred = transferred + msg->dataSize;
    const uint64_t t = Now();
    // Limits progress reports to one per interval, so the last bytes may bring no report of their
    // own. The hook's return value becomes the result of the whole message.
    if (t - session->lastProgress > channel->progressInterval.load()) {
        session->lastProgress = t;
        if (channel->hooks.OnProgress)
            return channel->hooks.OnProgress(channel, session);
    }
    return 1;
}

// The sender says that it is done. The transfer counts as complete only if the byte count matches,
// closing the file succeeds and the move to the final name works; the answer carries a failure
// flag otherwise. The session is freed in either case and must not be touched afterwards.
int OnCompleteReq(KytFileTransferChannel* channel, KytFileTransferSessionContext* session,
                  const KytFileTransferMsg* msg)
{
    if (!session || session->sending) {
        Answer(channel, KYT_FILE_TRANSFER_COMPLETE_RSP, msg->id, true);
        return 1;
    }
    bool whole = session->transferred.load() == session->size;
    if (whole)
        session->state = KYT_FILE_TRANSFER_STATE_COMPLETE;
    // Runs before the file is closed and moved, so the hook must not expect the finished file
    // under fullPath yet.
    if (channel->hooks.OnFinished)
        channel->hooks.OnFinished(channel, session);
    {
        std::lock_guard<std::mutex> guard(session->lock);
        // Closing flushes the buffered bytes, so a full disk may show up only here; the file is
        // then treated like a short one although the count matches.
        if (session->file && fclose(session->file) != 0)
            whole = false;
        session->file = nullptr;
    }
    bool moved = false;
    if (whole) {
        moved = KytFile_Move(session->partialPath.c_str(), session->fullPath.c_str(), true);
        if (!moved)
            KYT_LOG_W(TAG, "transfer %u: cannot move %s", session->id, session->partialPath.c_str());
    } else {
        // A short file is not passed off as complete: the partial file stays, the reserved name goes.
        KYT_LOG_W(TAG, "transfer %u: completed after %llu of %llu bytes", session->id,
                  static_cast<unsigned long long>(session->transferred.load()),
                  static_cast<unsigned long long>(session->size));
        session->keepPartial = true;
        session->state = KYT_FILE_TRANSFER_STATE_ABORTED;
    }
    Answer(channel, KYT_FILE_TRANSFER_COMPLETE_RSP, msg->id, !moved);
    KytFileTransferChannel_FreeSession(channel, session);
    return 1;
}

void SetState(KytFileTransferSessionContext* session, int32_t state)
{
    std::lock_guard<std::mutex> guard(session->lock);
    session->state = state;
}

// The chunk size only ever goes down; a size of 0 would send empty chunks without end and is ignored.
void Adopt(KytFileTransferChannel* channel, uint32_t offered)
{
    if (offered == 0) {
        KYT_LOG_W(TAG, "chunk size 0 ignored");
        return;
    }
    // With a current size of 16384, an offer of 8192 lowers it to 8192, and a later offer of 32768
    // changes nothing.
    if (offered < channel->chunkSize.load())
        channel->chunkSize = offered;
}

// Routes one decoded message to its handler. A result of 0 or less marks the request as failed on
// completion but does not stop the worker. Branches that free the session do so as their last use
// of it.
int Dispatch(KytFileTransferChannel* channel, const KytFileTransferMsg* msg)
{
    KytFileTransferSessionContext* session = nullptr;
    // Capability messages concern the channel as a whole, so their id is not looked up.
    if (msg->type != KYT_FILE_TRANSFER_CAPSET_REQ && msg->type != KYT_FILE_TRANSFER_CAPSET_RSP)
        session = KytFileTransferChannel_GetSessionById(channel, msg->id);
    const KytFileTransferHooks& h = channel->hooks;
    switch (msg->type) {
    case KYT_FILE_TRANSFER_CAPSET_REQ: {
        // Adopted before the reply is built, so that the reply already names the smaller of both
        // sizes and the peer ends up with the same one.
        Adopt(channel, msg->chunkSize);
        Call(h.OnCapsetReq, channel, nullptr, msg);
        KytFileTransferMsg rsp{};
        rsp.type = KYT_FILE_TRANSFER_CAPSET_RSP;
        rsp.chunkSize = channel->chunkSize.load();
        return KytFileTransferChannel_SendMessage(channel, &rsp) > 0 ? 1 : -1;
    }
    case KYT_FILE_TRANSFER_CAPSET_RSP:
        Adopt(channel, msg->chunkSize);
        return Call(h.OnCapsetRsp, channel, nullptr, msg);
    // An abort is not answered, so two sides aborting together do not keep sending aborts to each
    // other.
    case KYT_FILE_TRANSFER_ABORT: {
        if (!session)
            return -1;
        SetState(session, KYT_FILE_TRANSFER_STATE_ABORTED);
        const int result = Call(h.OnAbort, channel, session, msg);
        KytFileTransferChannel_FreeSession(channel, session);
        return result;
    }
    case KYT_FILE_TRANSFER_CREATE_REQ:
        return OnTransferRequest(channel, msg, false);
    case KYT_FILE_TRANSFER_CREATE_RSP:
        return OnCreateRsp(channel, session, msg);
    case KYT_FILE_TRANSFER_RETRY_REQ:
        return OnTransferRequest(channel, msg, true);
    case KYT_FILE_TRANSFER_RETRY_RSP:
        return OnRetryRsp(channel, session, msg);
    case KYT_FILE_TRANSFER_SUSPEND_REQ:
    case KYT_FILE_TRANSFER_RESUME_REQ: {
        const bool suspend = msg->type == KYT_FILE_TRANSFER_SUSPEND_REQ;
        if (session) {
            SetState(session, suspend ? KYT_FILE_TRANSFER_STATE_SUSPENDED : KYT_FILE_TRANSFER_STATE_TRANSFERRING);
            Call(suspend ? h.OnSuspendReq : h.OnResumeReq, channel, session, msg);
        }
        // An unknown id is answered with a failure, so the peer does not go on waiting; on
        // receiving it, the peer aborts that transfer in the response branch below.
        Answer(channel, suspend ? KYT_FILE_TRANSFER_SUSPEND_RSP : KYT_FILE_TRANSFER_RESUME_RSP, msg->id, !session);
        return 1;
    }
    case KYT_FILE_TRANSFER_SUSPEND_RSP:
    case KYT_FILE_TRANSFER_RESUME_RSP: {
        const bool suspend = msg->type == KYT_FILE_TRANSFER_SUSPEND_RSP;
        if (session) {
            SetState(session, suspend ? KYT_FILE_TRANSFER_STATE_SUSPENDED : KYT_FILE_TRANSFER_STATE_TRANSFERRING);
            Call(suspend ? h.OnSuspendRsp : h.OnResumeRsp, channel, session, msg);
            // A refusal comes after the state change and the hook, and the abort then replaces the
            // state just set.
            if (Failed(msg))
                AbortFailure(channel, session);
        }
        return 1;
    }
    case KYT_FILE_TRANSFER_CANCEL_REQ:
        if (!session) {
            Answer(channel, KYT_FILE_TRANSFER_CANCEL_RSP, msg->id, true);
            return 1;
        }
        SetState(session, KYT_FILE_TRANSFER_STATE_CANCELLED);
        Call(h.OnCancelReq, channel, session, msg);
        Answer(channel, KYT_FILE_TRANSFER_CANCEL_RSP, msg->id, false);
        KytFileTransferChannel_FreeSession(channel, session);
        return 1;
    case KYT_FILE_TRANSFER_CANCEL_RSP:
    case KYT_FILE_TRANSFER_COMPLETE_RSP: {
        if (!session)
            return 1;
        const bool cancel = msg->type == KYT_FILE_TRANSFER_CANCEL_RSP;
        SetState(session, cancel ? KYT_FILE_TRANSFER_STATE_CANCELLED : KYT_FILE_TRANSFER_STATE_COMPLETE);
        Call(cancel ? h.OnCancelRsp : h.OnCompleteRsp, channel, session, msg);
        // Both ways free the session; the abort also tells the peer and runs OnAbort.
        if (Failed(msg))
            AbortFailure(channel, session);
        else
            KytFileTransferChannel_FreeSession(channel, session);
        return 1;
    }
    case KYT_FILE_TRANSFER_COMPLETE_REQ:
        return OnCompleteReq(channel, session, msg);
    case KYT_FILE_TRANSFER_DATA:
        return OnData(channel, session, msg);
    // Message types not listed above are ignored and count as handled.
    default:
        return 1;
    }
}

// The delay before the next chunk is due for any active sender; KYT_INFINITE when none sends.
uint32_t NextChunkDelay(KytFileTransferChannel* channel)
{
    uint32_t delay = KYT_INFINITE;
    const uint64_t t = Now();
    const uint64_t interval = channel->chunkInterval.load();
    // Works on a snapshot, so sessionsLock is not held while single sessions are locked; each
    // entry has to be released again after use.
    std::vector<KytFileTransferSessionContext*> sessions = Snapshot(channel);
    for (KytFileTransferSessionContext* s : sessions) {
        if (KytFileTransferSessionContext_IsActiveSender(s)) {
            std::lock_guard<std::mutex> guard(s->lock);
            const uint64_t elapsed = t - s->lastChunk;
            // A chunk is due once more than the interval has passed, hence the added 1. With an
            // interval of 100 ms, 30 ms elapsed gives a wait of 71, 100 gives 1 and 101 gives 0.
            // An interval of 0 turns the pacing off.
            const uint64_t wait = interval == 0 || s->lastChunk == 0 || elapsed > interval ? 0 : interval - elapsed + 1;
            delay = std::min<uint64_t>(delay, wait);
        }
        Release(s);
    }
    const bool active = delay != KYT_INFINITE;
    // The event is touched only when the answer changes, not on each turn of the worker.
    if (active != channel->senderActive) {
        channel->senderActive = active;
        if (active)
            kyt_event_set(channel->activeSender);
        else
            kyt_event_reset(channel->activeSender);
    }
    return delay;
}

// Gives each active sender one chance per call to send a chunk, so several transfers advance side
// by side instead of one after the other.
void OfferChunks(KytFileTransferChannel* channel)
{
    std::vector<KytFileTransferSessionContext*> sessions = Snapshot(channel);
    for (KytFileTransferSessionContext* s : sessions) {
        if (KytFileTransferSessionContext_IsActiveSender(s))
            KytFileTransferSessionContext_SendChunk(s);
        Release(s);
    }
}

void WorkerMain(KytFileTransferChannel* channel)
{
    KytSetThreadName("KytFileTransfer");
    kyt_event available = KytFileTransferChannel_GetEventHandle(channel);
    for (;;) {
        // While a transfer sends, wait only until its next chunk is due.
        kyt_wait_single(available, NextChunkDelay(channel));
        // An empty queue returns 1 here, so a wait that merely timed out goes on to the chunks. A
        // stop request returns 0 and ends the thread.
        if (KytFileTransferChannel_CheckEventHandle(channel) <= 0)
            break;
        OfferChunks(channel);
    }
}

// ---- Entry ----

int32_t InitEvent(KytChannelEntryPoints* entryPoints, KytChannelInitHandle* initHandle, uint32_t event, void* argument1,
                  void* argument2, bool server)
{
    if (event == KYT_CHANNEL_EVENT_CREATE) {
        if (!entryPoints || !entryPoints->OpenChannel)
            return -1;
        KytFileTransferChannel* channel = KytFileTransferChannel_New();
        if (!channel)
            return -1;
        channel->initHandle = initHandle;
        channel->entryPoints = entryPoints;
        channel->server = server;
        // The object is passed along as the context that OnChannelEvent gets back. If opening
        // fails it is freed at once, as no destroy event can be relied on for it.
        const int result =
            entryPoints->OpenChannel(initHandle, channel, &channel->handle, KytFileTransferChannel_OnChannelEvent);
        if (result < 0) {
            KytFileTransferChannel_Free(channel);
            return result;
        }
        // Access may already be granted at this point; otherwise the access event turns it on
        // later. Until then ProcessMessage lets only capability messages through.
        if (entryPoints->IsAccessEnabled && entryPoints->IsAccessEnabled(channel->handle, 4))
            channel->access = true;
        return result;
    }
    if (event == KYT_CHANNEL_EVENT_DESTROY) {
        auto* channel = static_cast<KytFileTransferChannel*>(argument1);
        int result = -1;
        // Closed before the object is freed, because the channel still holds it as its callback
        // context.
        if (entryPoints && entryPoints->CloseChannel)
            result = entryPoints->CloseChannel(static_cast<KytChannelHandle*>(argument2));
        KytFileTransferChannel_Free(channel);
        return result;
    }
    return 1;
}

int32_t ClientInit(KytChannelEntryPoints* entryPoints, void*, KytChannelInitHandle* initHandle, uint32_t event,
                   void* argument1, void* argument2)
{
    return InitEvent(entryPoints, initHandle, event, argument1, argument2, false);
}

int32_t ServerInit(KytChannelEntryPoints* entryPoints, void*, KytChannelInitHandle* initHandle, uint32_t event,
                   void* argument1, void* argument2)
{
    return InitEvent(entryPoints, initHandle, event, argument1, argument2, true);
}

int Register(KytChannelEntryPoints* entryPoints, uint32_t flags, KytChannelInitEventFn entry)
{
    if (!entryPoints || !entryPoints->RegisterChannel)
        return -1;
    return entryPoints->RegisterChannel(entryPoints, nullptr, nullptr, KYT_CHANNEL_NAME_FILE_TRANSFER, flags, entry);
}

int SendCapsetReq(KytFileTransferChannel* channel)
{
    KytFileTransferMsg req{};
    req.type = KYT_FILE_TRANSFER_CAPSET_REQ;
    req.chunkSize = channel->chunkSize.load();
    return KytFileTransferChannel_SendMessage(channel, &req);
}

// Ends the worker by a queued request rather than a flag, which also wakes it from its wait. It
// joins the thread, so it must not run on the worker itself, for instance from a hook. A second
// call finds nothing to join and returns.
void StopWorker(KytFileTransferChannel* channel)
{
    if (!channel->worker.joinable())
        return;
    KytIoRequest stop;
    KytIoRequest_Init(&stop);
    stop.flags = KYT_IO_REQUEST_STOP;
    // This type makes CheckEventHandle return 0, the signal on which WorkerMain leaves its loop.
    stop.type = KYT_CHANNEL_IRP_NONE;
    if (!KytIoQueue_Enqueue(channel->queue, &stop)) {
        KYT_LOG_E(TAG, "cannot queue the stop request");
        return;
    }
    channel->worker.join();
}

// Common path of cancel, suspend and resume. Success means that the request was queued, not that
// the peer agreed; the session is finally changed or freed when the response reaches Dispatch.
int LocalOperation(KytFileTransferChannel* channel, KytFileTransferSessionContext* session, uint8_t type,
                   const char* event)
{
    // Takes a reference, so that the worker cannot free the session while this call uses it; the
    // Release at the end gives it back.
    if (!Acquire(channel, session))
        return -1;
    int result;
    {
        std::lock_guard<std::mutex> guard(session->lock);
        // The state changes early only where waiting would do harm. A sender stops at once on
        // cancel or suspend. A receiver asking to suspend stays open, since chunks already on
        // their way would otherwise be refused and abort the transfer. A sender asking to resume
        // waits for the response before it sends again.
        const int32_t state = session->state.load();
        if (session->sending && type == KYT_FILE_TRANSFER_CANCEL_REQ)
            session->state = KYT_FILE_TRANSFER_STATE_CANCELLED; // no further chunk leaves
        else if (session->sending && type == KYT_FILE_TRANSFER_SUSPEND_REQ &&
                 state == KYT_FILE_TRANSFER_STATE_TRANSFERRING)
            session->state = KYT_FILE_TRANSFER_STATE_SUSPENDED;
        else if (!session->sending && type == KYT_FILE_TRANSFER_RESUME_REQ &&
                 state == KYT_FILE_TRANSFER_STATE_SUSPENDED)
            session->state = KYT_FILE_TRANSFER_STATE_TRANSFERRING; // ready for data at once
        KytFileTransferMsg req{};
        req.type = type;
        req.id = session->id;
        // Queued while the lock is held, so the worker's next chunk either left before it or sees the new state.
        result = QueueMessage(channel, &req);
    }
    if (result > 0)
        KytFileTransferChannel_LogEvent(channel, session, event);
    Release(session);
    return result;
}

// Creates a sending session and asks the peer to accept it; no data leaves before the answer, when
// OpenSource moves the session to the transferring state. For a retry the caller supplies the id,
// for a new transfer the channel's counter does.
int StartTransfer(KytFileTransferChannel* channel, KytFileTransferSessionContext** out, const char* path, bool retry,
                  uint16_t retryId)
{
    if (!channel || !out || !path)
        return -1;
    *out = nullptr;
    uint16_t id;
    {
        std::lock_guard<std::mutex> guard(channel->sessionsLock);
        if (retry) {
            // Checked here so that an id still in use is refused before a session is built.
            for (KytFileTransferSessionContext* s : channel->sessions) {
                if (s->id == retryId)
                    return -1;
            }
            id = retryId;
        } else {
            id = channel->nextId;
            // Counts up to 65534 and then starts again at 0: (65534 + 1) % 65535 is 0.
            channel->nextId = static_cast<uint16_t>((channel->nextId + 1) % 65535);
        }
    }
    KytFileTransferSessionContext* session = NewSession(channel, id, false);
    if (!session)
        return -1;
    try {
        session->fullPath = path;
        session->baseName = KytFile_Base(path);
    } catch (...) {
        DiscardSession(session);
        return -1;
    }
    // The size announced now is what the receiver checks against, both for each chunk and at
    // completion.
    session->size = KytFile_Size(path);
    session->sending = true;
    session->transferred = 0;
    session->chunkSize = channel->chunkSize.load();
    session->state = KYT_FILE_TRANSFER_STATE_REQUESTED;
    // Referenced for this call, so that an answer handled meanwhile cannot free it under us.
    session->refs.fetch_add(1);
    // Listed before the request is sent, because the answer is matched by id and may be handled on
    // the worker before the send returns. On failure the reference of this call goes first, then
    // the session.
    if (!AddSession(channel, session)) {
        Release(session);
        DiscardSession(session);
        return -1;
    }
    KytFileTransferMsg req{};
    req.type = retry ? KYT_FILE_TRANSFER_RETRY_REQ : KYT_FILE_TRANSFER_CREATE_REQ;
    req.id = id;
    req.size = session->size;
    // Only the base name is sent, so the peer does not learn the local directory. The pointer is
    // borrowed from the session and stays valid through the reference held here.
    req.name = const_cast<char*>(session->baseName.c_str());
    // The session is handed out even if this send fails, since it is already in the list; the
    // caller has to look at the result as well as at the pointer.
    const int result = KytFileTransferChannel_SendMessage(channel, &req);
    *out = session;
    KytFileTransferChannel_LogEvent(channel, session, retry ? "retry" : "create");
    Release(session);
    return result;
}

} // namespace

// ---- Entry and lifetime ----

int KytFileTransferClient_ChannelEntry(KytChannelEntryPoints* entryPoints)
{
    return Register(entryPoints, KYT_FILE_TRANSFER_CLIENT_FLAGS, ClientInit);
}

int KytFileTransferServer_ChannelEntry(KytChannelEntryPoints* entryPoints)
{
    return Register(entryPoints, KYT_FILE_TRANSFER_SERVER_FLAGS, ServerInit);
}

// Builds a channel without starting its worker. Anything that fails on the way leads to nullptr,
// with the parts made so far released through Free.
KytFileTransferChannel* KytFileTransferChannel_New()
{
    auto* channel = new (std::nothrow) KytFileTransferChannel();
    if (!channel)
        return nullptr;
    KytGuid_Generate(&channel->channelSessionId);
    channel->queue = KytIoQueue_New();
    channel->activeSender = kyt_event_create(true, false);
    bool ok = channel->queue && channel->activeSender;
    if (ok) {
        KytApp* app = KytApp_Get();
        // A missing download path becomes an empty string. The text is copied before the app
        // reference is released below.
        const char* downloads = KytApp_GetDownloadPath(app);
        try {
            channel->downloadDirectory = downloads ? downloads : "";
            channel->sessions.reserve(32);
        } catch (...) {
            ok = false;
        }
        KytApp_Release();
    }
    if (!ok) {
        KytFileTransferChannel_Free(channel);
        return nullptr;
    }
    return channel;
}

void KytFileTransferChannel_Free(KytFileTransferChannel* channel)
{
    if (!channel)
        return;
    // The worker has to be gone first, as it uses the sessions, the queue and the event released
    // below.
    StopWorker(channel);
    // Unfinished receives keep their partial files and reserved targets: the channel is going, not the transfer
    // failing, and a retry starts from the beginning anyway.
    std::vector<KytFileTransferSessionContext*> sessions;
    {
        std::lock_guard<std::mutex> guard(channel->sessionsLock);
        // The list is emptied under the lock but its sessions are discarded outside it, so
        // discarding does not run with sessionsLock held.
        sessions.swap(channel->sessions);
    }
    for (KytFileTransferSessionContext* s : sessions)
        DiscardSession(s);
    if (channel->activeSender)
        kyt_event_close(channel->activeSender);
    KytIoQueue_Free(channel->queue);
    delete channel;
}

// Callback of the channel layer, with the channel object as its context. Requests are only queued
// here and handled later by whoever drains the queue, so the layer's thread does not do the file
// work.
int32_t KytFileTransferChannel_OnChannelEvent(void* object, KytChannelHandle* handle, uint32_t event, void* argument1,
                                              void*)
{
    auto* channel = static_cast<KytFileTransferChannel*>(object);
    if (!channel)
        return -1;
    switch (event) {
    case KYT_CHANNEL_EVENT_REQUEST: {
        auto* request = static_cast<KytIoRequest*>(argument1);
        if (!request)
            return -1;
        KytIoRequest copy;
        KytIoRequest_Zero(&copy);
        // Moves the request into a local copy that can be queued; if the queue refuses it, the
        // copy is freed here.
        if (!KytIoRequest_Transfer(&copy, request))
            return -1;
        if (!KytIoQueue_EnqueueFromPeer(channel->queue, &copy, TAG)) {
            KytIoRequest_Free(&copy);
            return -1;
        }
        return 0;
    }
    case KYT_CHANNEL_EVENT_STARTED:
        if (channel->hooks.OnEvent)
            channel->hooks.OnEvent(channel, event);
        if (channel->entryPoints && channel->entryPoints->StartChannel)
            channel->entryPoints->StartChannel(handle ? handle : channel->handle);
        // The client opens the capability exchange and the server only answers it, so one round
        // settles the chunk size.
        if (!channel->server)
            return SendCapsetReq(channel);
        return 1;
    case KYT_CHANNEL_EVENT_STOPPED:
        if (channel->hooks.OnEvent)
            channel->hooks.OnEvent(channel, event);
        // The hook has run by now, so during it the worker may still be handling messages.
        StopWorker(channel);
        return 1;
    case KYT_CHANNEL_EVENT_SUSPEND:
    case KYT_CHANNEL_EVENT_RESUME:
        if (channel->hooks.OnEvent)
            channel->hooks.OnEvent(channel, event);
        return 1;
    case KYT_CHANNEL_EVENT_ACCESS:
        // This event only turns access on; other values in the argument leave it as it is.
        if (static_cast<uint16_t>(reinterpret_cast<uintptr_t>(argument1)) == 4)
            channel->access = true;
        return 1;
    default:
        return 1;
    }
}

// Starts the worker once; a further call while the thread is still joinable returns 1 and changes
// nothing. The worker member has no lock, so Start and Stop should come from one thread at a time.
int KytFileTransferChannel_Start(KytFileTransferChannel* channel)
{
    if (!channel)
        return -1;
    if (channel->worker.joinable())
        return 1;
    try {
        channel->worker = std::thread(WorkerMain, channel);
    } catch (...) {
        KYT_LOG_E(TAG, "cannot start the worker thread");
        return -1;
    }
    return 1;
}

int KytFileTransferChannel_Stop(KytFileTransferChannel* channel)
{
    if (!channel)
        return -1;
    StopWorker(channel);
    return 1;
}

kyt_event KytFileTransferChannel_GetEventHandle(KytFileTransferChannel* channel)
{
    return channel && channel->queue ? KytIoQueue_GetAvailableEvent(channel->queue) : nullptr;
}

// Takes at most one request from the queue and handles it on the calling thread. It returns 1 to
// go on, also when the queue was empty or the message was bad, 0 after a stop request and -1
// without a channel. A failed message shows only in the status given to its completion.
int KytFileTransferChannel_CheckEventHandle(KytFileTransferChannel* channel)
{
    if (!channel)
        return -1;
    KytIoRequest request;
    KytIoRequest_Zero(&request);
    if (!KytIoQueue_Dequeue(channel->queue, &request))
        return 1;
    if (request.type == KYT_CHANNEL_IRP_RECV) {
        KytStream s{};
        s.buffer = s.pointer = static_cast<uint8_t*>(request.input.data);
        // A request without data is read as an empty stream, whatever length it claims.
        s.length = s.capacity = request.input.data ? request.input.length : 0;
        const int result = KytFileTransferChannel_ProcessMessage(channel, &s);
        Complete(&request, result > 0 ? 1 : -1);
        return 1;
    }
    if (request.type == IRP_QUEUED_SEND) {
        const int result = SendBytes(channel, static_cast<const uint8_t*>(request.input.data), request.input.length);
        Complete(&request, result > 0 ? 1 : -1);
        return 1;
    }
    // Read before Complete, which may free the request or hand it to its callback.
    const uint32_t type = request.type;
    Complete(&request, 1);
    return type == KYT_CHANNEL_IRP_NONE ? 0 : 1;
}

// For owners that wait in a loop of their own; the array needs room for two handles.
int KytFileTransferChannel_GetEventHandles(KytFileTransferChannel* channel, kyt_event* handles)
{
    if (!channel || !handles)
        return -1;
    handles[0] = KytFileTransferChannel_GetEventHandle(channel);
    handles[1] = channel->activeSender;
    return 2;
}

// One step of such a loop: first a queued request, then a chunk for each active sender. A stop or
// a missing channel returns before any chunk is offered.
int KytFileTransferChannel_CheckEventHandles(KytFileTransferChannel* channel)
{
    const int result = KytFileTransferChannel_CheckEventHandle(channel);
    if (result <= 0)
        return result;
    OfferChunks(channel);
    return 1;
}

int KytFileTransferChannel_ProcessMessage(KytFileTransferChannel* channel, KytStream* s)
{
    if (!channel || !s)
        return -1;
    KytFileTransferMsg msg{};
    if (KytProto_ReadFileTransferMsg(s, &msg) != 1) {
        // Also needed after a failed read, since part of the message may already have been filled
        // in.
        KytFileTransferMsg_Uninit(&msg);
        return -1;
    }
    int result = -1;
    // Without access, other messages are dropped with -1 and the peer gets no answer to them.
    if (channel->access.load() || msg.type == KYT_FILE_TRANSFER_CAPSET_REQ || msg.type == KYT_FILE_TRANSFER_CAPSET_RSP)
        result = Dispatch(channel, &msg);
    KytFileTransferMsg_Uninit(&msg);
    return result;
}

// Encodes and sends on the calling thread at once, so it can overtake messages still in the queue.
// Local operations whose order against data matters use QueueMessage instead.
int KytFileTransferChannel_SendMessage(KytFileTransferChannel* channel, const KytFileTransferMsg* msg)
{
    if (!channel || !msg)
        return -1;
    uint8_t stack[STACK_MESSAGE];
    KytStream s{};
    if (!KytStream_Init(&s, stack, sizeof(stack), false))
        return -1;
    int result = -1;
    if (KytProto_WriteFileTransferMsg(&s, msg) == 1)
        result = SendBytes(channel, s.buffer, KytStream_GetPosition(&s));
    KytStream_Uninit(&s);
    return result;
}

// ---- Accessors ----

void* KytFileTransferChannel_GetContext(KytFileTransferChannel* channel)
{
    return channel ? channel->context.load() : nullptr;
}

void KytFileTransferChannel_SetContext(KytFileTransferChannel* channel, void* context)
{
    if (channel)
        channel->context = context;
}

// Copies the table, so the caller's need not outlive the call; null removes all hooks. The worker
// reads the hooks without a lock, so set them before Start.
void KytFileTransferChannel_SetHooks(KytFileTransferChannel* channel, const KytFileTransferHooks* hooks)
{
    if (channel)
        channel->hooks = hooks ? *hooks : KytFileTransferHooks{};
}

bool KytFileTransferChannel_IsServer(KytFileTransferChannel* channel)
{
    return channel && channel->server;
}

bool KytFileTransferChannel_HasAccess(KytFileTransferChannel* channel)
{
    return channel && channel->access.load();
}

// Only a look at the counter: the id is not reserved, and another local or incoming transfer may
// take it first. The 0 returned without a channel is also a valid id.
uint16_t KytFileTransferChannel_GetNextId(KytFileTransferChannel* channel)
{
    if (!channel)
        return 0;
    std::lock_guard<std::mutex> guard(channel->sessionsLock);
    return channel->nextId;
}

uint32_t KytFileTransferChannel_GetChunkSize(KytFileTransferChannel* channel)
{
    return channel ? channel->chunkSize.load() : 0;
}

// Points into the channel's own string, so the result is good only until the directory is changed
// or the channel is freed.
const char* KytFileTransferChannel_GetDownloadDirectory(KytFileTransferChannel* channel)
{
    return channel ? channel->downloadDirectory.c_str() : nullptr;
}

bool KytFileTransferChannel_SetDownloadDirectory(KytFileTransferChannel* channel, const char* directory)
{
    if (!channel || !directory)
        return false;
    try {
        channel->downloadDirectory = directory;
    } catch (...) {
        return false;
    }
    return true;
}

const KytGuid* KytFileTransferChannel_GetChannelSessionId(KytFileTransferChannel* channel)
{
    return channel ? &channel->channelSessionId : nullptr;
}

uint32_t KytFileTransferChannel_GetProgressInterval(KytFileTransferChannel* channel)
{
    return channel ? channel->progressInterval.load() : 0;
}

void KytFileTransferChannel_SetProgressInterval(KytFileTransferChannel* channel, uint32_t milliseconds)
{
    if (channel)
        channel->progressInterval = milliseconds;
}

uint32_t KytFileTransferChannel_GetChunkInterval(KytFileTransferChannel* channel)
{
    return channel ? channel->chunkInterval.load() : 0;
}

void KytFileTransferChannel_SetChunkInterval(KytFileTransferChannel* channel, uint32_t milliseconds)
{
    if (channel)
        channel->chunkInterval = milliseconds;
}

// Returns the session without taking a reference, and the lock is gone on return. The pointer is
// good only where nothing else can free the session meanwhile; other callers go through Acquire.
KytFileTransferSessionContext* KytFileTransferChannel_GetSessionById(KytFileTransferChannel* channel, uint16_t id)
{
    if (!channel)
        return nullptr;
    std::lock_guard<std::mutex> guard(channel->sessionsLock);
    for (KytFileTransferSessionContext* s : channel->sessions) {
        if (s->id == id)
            return s;
    }
    return nullptr;
}

int32_t KytFileTransferChannel_GetSessionCount(KytFileTransferChannel* channel)
{
    if (!channel)
        return 0;
    std::lock_guard<std::mutex> guard(channel->sessionsLock);
    return static_cast<int32_t>(channel->sessions.size());
}

// ---- Local operations ----

int KytFileTransferChannel_Create(KytFileTransferChannel* channel, KytFileTransferSessionContext** session,
                                  const char* path)
{
    return StartTransfer(channel, session, path, false, 0);
}

// The id is that of the earlier transfer, and its session must be gone from the list, or the call
// returns -1.
int KytFileTransferChannel_Retry(KytFileTransferChannel* channel, KytFileTransferSessionContext** session,
                                 const char* path, uint16_t id)
{
    return StartTransfer(channel, session, path, true, id);
}

int KytFileTransferChannel_Cancel(KytFileTransferChannel* channel, KytFileTransferSessionContext* session)
{
    return LocalOperation(channel, session, KYT_FILE_TRANSFER_CANCEL_REQ, "cancel");
}

int KytFileTransferChannel_Suspend(KytFileTransferChannel* channel, KytFileTransferSessionContext* session)
{
    return LocalOperation(channel, session, KYT_FILE_TRANSFER_SUSPEND_REQ, "suspend");
}

int KytFileTransferChannel_Resume(KytFileTransferChannel* channel, KytFileTransferSessionContext* session)
{
    return LocalOperation(channel, session, KYT_FILE_TRANSFER_RESUME_REQ, "resume");
}

// Ends a transfer from this side without waiting for an answer. The session is freed even when the
// message could not be sent, so the pointer must not be used afterwards.
int KytFileTransferChannel_Abort(KytFileTransferChannel* channel, KytFileTransferSessionContext* session,
                                 uint32_t status)
{
    if (!channel || !session)
        return -1;
    // Set first, so the session is no longer in the transferring state while the peer is being
    // told.
    SetState(session, KYT_FILE_TRANSFER_STATE_ABORTED);
    KytFileTransferMsg abort{};
    abort.type = KYT_FILE_TRANSFER_ABORT;
    abort.id = session->id;
    abort.status = status;
    const int sent = KytFileTransferChannel_SendMessage(channel, &abort);
    // With a hook set, its result replaces that of the send, so a failed send is then not visible
    // to the caller.
    const int result = channel->hooks.OnAbort ? channel->hooks.OnAbort(channel, session, &abort) : sent;
    KytFileTransferChannel_LogEvent(channel, session, "abort");
    KytFileTransferChannel_FreeSession(channel, session);
    return result;
}
