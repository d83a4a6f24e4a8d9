/*
 * Manages the sessions of a file-transfer channel, one per file, from creation through sending to
 * cleanup, and adds telemetry, size and time texts and a rate meter. The channel's list holds one
 * reference to a session; Acquire and Snapshot take more under the list lock, so a record outlives
 * its removal from the list until the last Release. Sending is driven by repeated calls of
 * KytFileTransferSessionContext_SendChunk, which reads at the transferred offset, hands the chunk
 * to SendBody and, when all is out, marks the session complete and sends the completion request.
 * For receiving, KytFileTransferSessionContext_GetSafeFile reserves a free name inside the
 * download folder.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "channel/filetransfer/internal.h"
#if __has_include("core/analytics.h")
#include "core/analytics.h"
#endif
#include "core/status.h"
#include "utils/file.h"
#include "utils/i18n.h"
#include "utils/log.h"
#include "utils/string.h"
#include "utils/timer.h"

using namespace kyt_filetransfer;

namespace {

// One hook for the whole process, shared by all channels; atomic because it may be replaced while
// another thread logs an event.
std::atomic<KytFileTransferTelemetryFn> g_telemetry{nullptr};

// Something (a file, a folder, a link even when dangling) is at the path.
bool Taken(const char* path)
{
    // Any lstat failure counts as free, not just a missing path; the exclusive open in
    // KytFileTransferSessionContext_GetSafeFile has the last word.
    struct stat st {};
    return lstat(path, &st) == 0;
}

// A real path with no trailing separator, or empty.
std::string Resolve(const char* path)
{
    // With a null buffer realpath allocates the result with malloc, hence the free below. It fails
    // for a path that does not exist, so the folder must be created first.
    char* resolved = realpath(path, nullptr);
    if (!resolved)
        return {};
    std::string result(resolved);
    free(resolved);
    return result;
}

} // namespace

namespace kyt_filetransfer {

uint64_t Now()
{
    return KytTime_Get();
}

// Looks the pointer up by value before touching the record, so a session that has left the list is
// not dereferenced. The count rises under the same lock that RemoveSession needs, so the list's
// reference cannot go in between.
bool Acquire(KytFileTransferChannel* channel, KytFileTransferSessionContext* session)
{
    if (!channel || !session)
        return false;
    std::lock_guard<std::mutex> guard(channel->sessionsLock);
    if (std::find(channel->sessions.begin(), channel->sessions.end(), session) == channel->sessions.end())
        return false;
    session->refs.fetch_add(1);
    return true;
}

void Release(KytFileTransferSessionContext* session)
{
    // fetch_sub gives the count before the subtraction, so 1 means this was the last reference.
    // Deleting the record does not close its file; KytFileTransferChannel_FreeSession or
    // DiscardSession has to do that earlier.
    if (session && session->refs.fetch_sub(1) == 1)
        delete session;
}

// The counts rise and the list is copied under one lock, so the caller can walk the result without
// it while other threads unlist sessions.
std::vector<KytFileTransferSessionContext*> Snapshot(KytFileTransferChannel* channel)
{
    std::lock_guard<std::mutex> guard(channel->sessionsLock);
    for (KytFileTransferSessionContext* s : channel->sessions)
        s->refs.fetch_add(1);
    return channel->sessions;
}

// Takes no reference of its own: the one a new record starts with passes to the list. On false the
// caller still owns the session.
bool AddSession(KytFileTransferChannel* channel, KytFileTransferSessionContext* session)
{
    try {
        std::lock_guard<std::mutex> guard(channel->sessionsLock);
        channel->sessions.push_back(session);
        return true;
    } catch (...) {
        return false;
    }
}

// Leaves the reference alone; true tells the caller to drop the list's one. When two threads race,
// only one gets true, so it is released once.
bool RemoveSession(KytFileTransferChannel* channel, KytFileTransferSessionContext* session)
{
    std::lock_guard<std::mutex> guard(channel->sessionsLock);
    auto it = std::find(channel->sessions.begin(), channel->sessions.end(), session);
    if (it == channel->sessions.end())
        return false;
    channel->sessions.erase(it);
    return true;
}

void DiscardSession(KytFileTransferSessionContext* session)
{
    if (!session)
        return;
    {
        std::lock_guard<std::mutex> guard(session->lock);
        if (session->file) {
            fclose(session->file);
            session->file = nullptr;
        }
    }
    // Stands outside the guard's scope because it may delete the record, and the mutex inside must
    // be unlocked by then.
    Release(session);
}

FILE* OpenForWrite(const char* path)
{
    // O_NOFOLLOW makes the open fail when the last path component is a link; links in the folders
    // above are still followed. O_RDWR fits the "wb+" mode given to fdopen.
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    // On success the FILE owns the descriptor and fclose closes both; on failure the descriptor is
    // still ours to close. setvbuf has to come before the first read or write.
    FILE* file = fdopen(fd, "wb+");
    if (!file)
        close(fd);
    else
        setvbuf(file, nullptr, _IOFBF, FILE_BUFFER);
    return file;
}

} // namespace kyt_filetransfer

// ---- Sessions ----

KytFileTransferSessionContext* KytFileTransferSessionContext_New(KytFileTransferChannel* channel, uint16_t id)
{
    return NewSession(channel, id, true);
}

// The record comes back in the NEW state with one reference and is not listed yet; that takes
// AddSession.
KytFileTransferSessionContext* kyt_filetransfer::NewSession(KytFileTransferChannel* channel, uint16_t id, bool askOwner)
{
    if (!channel)
        return nullptr;
    auto* session = new (std::nothrow) KytFileTransferSessionContext();
    if (!session)
        return nullptr;
    try {
        const char* directory = nullptr;
        if (askOwner && channel->hooks.GetDownloadDirectory)
            directory = channel->hooks.GetDownloadDirectory(channel);
        // A null or empty answer from the hook falls back to the channel's folder. The text is
        // copied into the session, which can throw, hence the try.
        if (!directory || KytString_IsEmpty(directory))
            directory = channel->downloadDirectory.c_str();
        session->directory = directory;
    } catch (...) {
        delete session;
        return nullptr;
    }
    session->channel = channel;
    session->id = id;
    return session;
}

uint16_t KytFileTransferSessionContext_GetId(KytFileTransferSessionContext* session)
{
    return session ? session->id : 0;
}

// The pointer belongs to the session: use it only while holding a reference and while the name
// does not change. The same goes for the directory and path getters below.
const char* KytFileTransferSessionContext_GetBaseName(KytFileTransferSessionContext* session)
{
    return session ? session->baseName.c_str() : nullptr;
}

const char* KytFileTransferSessionContext_GetDirectory(KytFileTransferSessionContext* session)
{
    return session ? session->directory.c_str() : nullptr;
}

const char* KytFileTransferSessionContext_GetFileName(KytFileTransferSessionContext* session)
{
    return session ? session->fullPath.c_str() : nullptr;
}

// Gives null when no partial path is set, unlike the other name getters, which then return an
// empty string.
const char* KytFileTransferSessionContext_GetPartialName(KytFileTransferSessionContext* session)
{
    return session && !session->partialPath.empty() ? session->partialPath.c_str() : nullptr;
}

uint64_t KytFileTransferSessionContext_GetFileSize(KytFileTransferSessionContext* session)
{
    return session ? session->size : 0;
}

uint64_t KytFileTransferSessionContext_GetTransferSize(KytFileTransferSessionContext* session)
{
    return session ? session->transferred.load() : 0;
}

int32_t KytFileTransferSessionContext_GetState(KytFileTransferSessionContext* session)
{
    return session ? session->state.load() : -1;
}

bool KytFileTransferSessionContext_IsSending(KytFileTransferSessionContext* session)
{
    return session && session->sending;
}

bool KytFileTransferSessionContext_IsActiveSender(KytFileTransferSessionContext* session)
{
    return session && session->sending && session->state.load() == KYT_FILE_TRANSFER_STATE_TRANSFERRING;
}

// Cuts at both kinds of separator, whatever the platform: "..\dir/a.txt" gives "a.txt", while
// "dir/", "." and ".." give null. The result points into the argument, so it is not freed and
// lives no longer than the argument.
const char* KytFileTransfer_GetSafeName(const char* name)
{
    if (!name)
        return nullptr;
    const char* last = name;
    for (const char* p = name; *p; ++p) {
        if (*p == '/' || *p == '\\')
            last = p + 1;
    }
    if (*last == '\0' || strcmp(last, ".") == 0 || strcmp(last, "..") == 0)
        return nullptr;
    return last;
}

// On success the returned path already exists as an empty file, which keeps the name reserved; the
// caller frees the string. Null means no file could be reserved.
char* KytFileTransferSessionContext_GetSafeFile(const char* directory, const char* name)
{
    if (!directory || !*directory || !name)
        return nullptr;
    const char* safe = KytFileTransfer_GetSafeName(name);
    if (!safe) {
        KYT_LOG_W(TAG, "refused file name \"%s\"", name);
        return nullptr;
    }
    if (!PathFileExistsX(directory) && !PathMakePathX(directory, nullptr)) {
        KYT_LOG_E(TAG, "failed to make path (%s)", directory);
        return nullptr;
    }
    const std::string root = Resolve(directory);
    if (root.empty())
        return nullptr;
    char path[KYT_PATH_MAX_SIZE];
    if (!KytPath_Combine(path, sizeof(path), directory, safe))
        return nullptr;
    // The extension, dot included; none without a dot or when the name is its extension alone (".profile").
    const char* dot = strrchr(safe, '.');
    // The number goes between stem and last extension: when "report.pdf" is taken the next try is
    // "report - 2.pdf", and "a.tar.gz" becomes "a.tar - 2.gz".
    const std::string ext = dot && dot != safe ? std::string(dot) : std::string();
    const std::string base(path, strlen(path) - ext.size());
    std::string candidate = path;
    // The plain name is tried first, then " - 2" up to " - 254", so 254 names in all before giving
    // up.
    for (int i = 2;; ++i) {
        if (!Taken(candidate.c_str())) {
            // O_EXCL takes the name at once; a rival that got there first sends us to the next number.
            const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd >= 0) {
                close(fd);
                break;
            }
            // Only a name that has just been taken is worth another number; other errors, such as
            // a folder without write permission, would most likely repeat for each of them.
            if (errno != EEXIST) {
                KYT_LOG_E(TAG, "cannot create %s (%s)", candidate.c_str(), strerror(errno));
                return nullptr;
            }
        }
        if (i >= 255) {
            KYT_LOG_W(TAG, "no free name for %s", safe);
            return nullptr;
        }
        candidate = base + " - " + std::to_string(i) + ext;
        if (candidate.size() >= KYT_PATH_MAX_SIZE)
            return nullptr;
    }
    // The name holds no separator, so its folder is the download folder; check the resolved path all the same.
    char* parent = KytFile_Dir(candidate.c_str());
    const std::string where = parent ? Resolve(parent) : std::string();
    free(parent);
    // Both sides went through realpath, so links and relative parts do not upset the comparison.
    // The file removed here is the empty one created above.
    if (where != root) {
        KYT_LOG_E(TAG, "target %s is outside %s", candidate.c_str(), root.c_str());
        DeleteFileX(candidate.c_str());
        return nullptr;
    }
    return strdup(candidate.c_str());
}

// Sends at most one chunk per call. Returns -1 when the session is not an active sender or the
// completion request cannot be sent, otherwise 1, which also covers a call that came too early and
// a failure already passed to KytFileTransferChannel_Abort.
int KytFileTransferSessionContext_SendChunk(KytFileTransferSessionContext* session)
{
    if (!session || !session->channel)
        return -1;
    KytFileTransferChannel* channel = session->channel;
    // The data message is built in place: its 8 header bytes, then the chunk read straight behind them.
    uint8_t body[8 + KYT_FILE_TRANSFER_CHUNK_SIZE];
    uint8_t* buffer = body + 8;
    uint32_t n = 0;
    bool sendData = false;
    bool failed = false;
    const uint64_t t = Now();
    {
        // KytFileTransferChannel_FreeSession and DiscardSession close the file under this lock, so
        // it cannot vanish between the state check and the read. Sending, aborting and the hooks
        // come after the guard has ended.
        std::lock_guard<std::mutex> guard(session->lock);
        if (!KytFileTransferSessionContext_IsActiveSender(session))
            return -1;
        const uint64_t transferred = session->transferred.load();
        // The min keeps the unsigned subtraction from wrapping should transferred ever exceed
        // size; the result is then 0.
        const uint64_t left = session->size - std::min(session->size, transferred);
        n = static_cast<uint32_t>(std::min<uint64_t>(left, std::min(session->chunkSize, channel->chunkSize.load())));
        // The chunk sizes are variable but the buffer on the stack is not, so this cap keeps the
        // read inside it. Near the end of a file the remainder decides: with 1000 bytes left and
        // larger limits, n is 1000.
        n = std::min<uint32_t>(n, KYT_FILE_TRANSFER_CHUNK_SIZE);
        const uint64_t interval = channel->chunkInterval.load();
        // The first chunk goes out at once. Later ones need strictly more than the interval: with
        // 10, a chunk sent at 100 makes the next one due at 111, not 110.
        const bool due = interval == 0 || session->lastChunk == 0 || t - session->lastChunk > interval;
        // A non-empty file that is all sent needs no further data message, only its completion.
        const bool need = session->size == 0 ? session->lastChunk == 0 : n > 0;
        if (due && need) {
            // Reads are sequential: the seek (which drops the read buffer) is needed only when the position moved.
            if (!session->file || (KytFile_Tell(session->file) != static_cast<int64_t>(transferred) &&
                                   KytFile_Seek(session->file, static_cast<int64_t>(transferred), SEEK_SET) != 0)) {
                failed = true;
            } else if (n > 0 && fread(buffer, 1, n, session->file) != n) {
                failed = true; // the source shrank or cannot be read
            } else {
                sendData = true;
            }
        }
    }
    if (failed) {
        KYT_LOG_W(TAG, "transfer %u: cannot read %s at %llu", session->id, session->fullPath.c_str(),
                  static_cast<unsigned long long>(session->transferred.load()));
        KytFileTransferChannel_Abort(channel, session, KSTATUS_FILE_TRANSFER_FAILURE);
        return 1;
    }
    if (sendData) {
        KytStream s{};
        // The stream covers just the 8 header bytes (1 + 1 + 2 + 4), as the chunk already sits
        // behind them. This must match the data layout that KytProto_ReadFileTransferMsg expects.
        KytStream_Init(&s, body, 8, false);
        KytStream_Write_UINT8(&s, KYT_FILE_TRANSFER_DATA);
        KytStream_Write_UINT8(&s, 0);
        KytStream_Write_UINT16(&s, session->id);
        KytStream_Write_UINT32(&s, n);
        if (SendBody(channel, body, 8 + static_cast<size_t>(n)) < 1) {
            KYT_LOG_W(TAG, "transfer %u: a chunk cannot be sent", session->id);
            KytFileTransferChannel_Abort(channel, session, KSTATUS_FILE_TRANSFER_FAILURE);
            return 1;
        }
        // Counted only after SendBody has succeeded, so the offset for the next read covers
        // nothing that was not handed over.
        session->transferred.fetch_add(n);
        session->lastChunk = t;
    }
    // Runs whether or not this call sent a chunk, so progress is still reported while the pump
    // waits for its interval.
    if (channel->hooks.OnProgress && t - session->lastProgress > channel->progressInterval.load()) {
        channel->hooks.OnProgress(channel, session);
        session->lastProgress = t;
    }
    // An empty file has transferred equal to size from the start; the lastChunk test holds
    // completion back until its single zero-length data message is out.
    if (session->transferred.load() == session->size && session->lastChunk != 0) {
        {
            std::lock_guard<std::mutex> guard(session->lock);
            if (session->state.load() != KYT_FILE_TRANSFER_STATE_TRANSFERRING)
                return 1; // suspended or cancelled meanwhile: completion waits for the resume
            // Set before the hook runs, so OnFinished sees the final state, and a further call of
            // this method returns -1 at the active-sender check.
            session->state = KYT_FILE_TRANSFER_STATE_COMPLETE;
            if (session->file) {
                fclose(session->file);
                session->file = nullptr;
            }
        }
        // The hook comes before the completion request, so it has run even when that request fails
        // and the method returns -1.
        if (channel->hooks.OnFinished)
            channel->hooks.OnFinished(channel, session);
        KytFileTransferMsg complete{};
        complete.type = KYT_FILE_TRANSFER_COMPLETE_REQ;
        complete.id = session->id;
        if (KytFileTransferChannel_SendMessage(channel, &complete) < 1)
            return -1;
        KytFileTransferChannel_LogEvent(channel, session, "complete");
    }
    return 1;
}

// Closes the file, removes leftovers and drops the list's reference. The session's lock is taken
// before the list is checked, so the session must still be alive on entry.
void KytFileTransferChannel_FreeSession(KytFileTransferChannel* channel, KytFileTransferSessionContext* session)
{
    if (!channel || !session)
        return;
    {
        std::lock_guard<std::mutex> guard(session->lock);
        if (session->file) {
            fclose(session->file);
            session->file = nullptr;
        }
        // A sender's path is the user's source file and is not deleted. For a receiver the partial
        // file goes unless keepPartial is set, and the target goes unless the transfer completed,
        // so no unfinished file keeps the final name.
        if (!session->sending) {
            if (!session->partialPath.empty() && !session->keepPartial)
                DeleteFileX(session->partialPath.c_str());
            if (session->state.load() != KYT_FILE_TRANSFER_STATE_COMPLETE && !session->fullPath.empty() &&
                Taken(session->fullPath.c_str()))
                DeleteFileX(session->fullPath.c_str());
        }
    }
    // Only the call that unlists the session drops the list's reference; a repeated call finds it
    // gone and releases nothing.
    if (RemoveSession(channel, session))
        Release(session);
}

// ---- Telemetry ----

void KytFileTransfer_SetTelemetryHook(KytFileTransferTelemetryFn hook)
{
    g_telemetry = hook;
}

void KytFileTransferChannel_LogEvent(KytFileTransferChannel* channel, KytFileTransferSessionContext* session,
                                     const char* name)
{
    if (!channel || !session || !name)
        return;
    // The event lives on this stack frame and its name is the caller's pointer, so a hook must
    // copy whatever it wants to keep after returning.
    KytFileTransferEvent event{};
    event.eventType = "file_transfer";
    event.eventTypeEx = name;
    event.channelSessionId = channel->channelSessionId;
    event.server = channel->server;
    event.sending = session->sending;
    event.sessionId = session->id;
#if __has_include("core/analytics.h")
    // The usage telemetry of the application, where this build has it.
    if (KytAnalyticsParameterList* list = KytAnalyticsParameterList_New()) {
        KytAnalyticsParameterList_AddString(list, nullptr, "event_type", event.eventType);
        KytAnalyticsParameterList_AddString(list, nullptr, "event_type_ex", event.eventTypeEx);
        KytAnalyticsParameterList_AddGuid(list, "event_info", "channel_session_id", &event.channelSessionId);
        KytAnalyticsParameterList_AddBool(list, "event_info", "server", event.server);
        KytAnalyticsParameterList_AddBool(list, "event_info", "sending", event.sending);
        KytAnalyticsParameterList_AddInt(list, "event_info", "session_id", event.sessionId);
        KytAnalytics_LogParameters("user_events", list);
        KytAnalyticsParameterList_Free(list);
    }
#endif
    // Loaded once into a local, so a hook cleared by another thread cannot turn null between the
    // test and the call.
    if (KytFileTransferTelemetryFn hook = g_telemetry.load())
        hook("user_events", &event);
}

// ---- Texts ----

namespace {

// The translation, or the English default when no table has the key.
const char* Unit(const char* key, int64_t count, const char* one, const char* many)
{
    // The translation lookup takes a 32-bit count, so larger ones are clamped rather than wrapped.
    // Without a translation, 1 gives the singular and 0 or 2 the plural.
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX));
    const char* text = KytT_P(key, n);
    if (text && *text)
        return text;
    return n == 1 ? one : many;
}

} // namespace

// The buffer must hold KYT_FILE_TRANSFER_SIZE_STRING characters. Limits belong to the smaller
// unit: with the English defaults 1024 gives "1024 bytes", 1536 gives "1.5 KB" and 1048576 still
// gives "1024.0 KB".
int KytFileTransfer_GetSizeString(uint64_t bytes, char* out)
{
    if (!out)
        return -1;
    struct Scale {
        uint64_t limit; // inclusive upper bound
        double divisor;
        const char* key;
        const char* name;
    };
    // Rows must stay in ascending order, since the first limit that fits wins; the last row
    // accepts any value, so the loop finds a match.
    static const Scale scales[] = {
        {1ull << 20, 1024.0, "size.KB", "KB"},
        {1ull << 30, 1048576.0, "size.MB", "MB"},
        {1ull << 40, 1073741824.0, "size.GB", "GB"},
        {UINT64_MAX, 1099511627776.0, "size.TB", "TB"},
    };
    if (bytes <= 1024) {
        snprintf(out, KYT_FILE_TRANSFER_SIZE_STRING, "%d %s", static_cast<int>(bytes),
                 Unit("size.byte", static_cast<int64_t>(bytes), "byte", "bytes"));
        return 1;
    }
    for (const Scale& scale : scales) {
        if (bytes <= scale.limit) {
            // The fixed count of 2 asks for the plural form, because the number shown is a
            // fraction.
            snprintf(out, KYT_FILE_TRANSFER_SIZE_STRING, "%.1f %s", static_cast<double>(bytes) / scale.divisor,
                     Unit(scale.key, 2, scale.name, scale.name));
            return 1;
        }
    }
    return 1;
}

// Shows the largest non-zero unit and, with units of 2 or more, the one below it even when that is
// zero. The rest is cut, not rounded: 3605000 ms gives "1 hour, 0 minutes", or "1 hour" with units
// 1.
int KytFileTransfer_GetTimeString(uint64_t milliseconds, char* out, int units)
{
    if (!out)
        return -1;
    struct Part {
        int64_t value;
        const char* key;
        const char* one;
        const char* many;
    };
    // Each value is what the larger units leave over, so 5400000 ms becomes 0 days, 1 hour, 30
    // minutes, 0 seconds; days have no upper wrap.
    const Part parts[] = {
        {static_cast<int64_t>(milliseconds / 86400000), "time.day", "day", "days"},
        {static_cast<int64_t>(milliseconds / 3600000 % 24), "time.hour", "hour", "hours"},
        {static_cast<int64_t>(milliseconds / 60000 % 60), "time.minute", "minute", "minutes"},
        {static_cast<int64_t>(milliseconds / 1000 % 60), "time.second", "second", "seconds"},
    };
    // Stops at minutes so that parts[i + 1] exists. Seconds are handled alone below, where
    // anything under a second gives "0 seconds".
    for (int i = 0; i < 3; ++i) {
        if (parts[i].value == 0)
            continue;
        const Part& main = parts[i];
        if (units >= 2) {
            const Part& next = parts[i + 1];
            snprintf(out, KYT_FILE_TRANSFER_TIME_STRING, "%d %s, %d %s", static_cast<int>(main.value),
                     Unit(main.key, main.value, main.one, main.many), static_cast<int>(next.value),
                     Unit(next.key, next.value, next.one, next.many));
        } else {
            snprintf(out, KYT_FILE_TRANSFER_TIME_STRING, "%d %s", static_cast<int>(main.value),
                     Unit(main.key, main.value, main.one, main.many));
        }
        return 1;
    }
    const Part& s = parts[3];
    snprintf(out, KYT_FILE_TRANSFER_TIME_STRING, "%d %s", static_cast<int>(s.value),
             Unit(s.key, s.value, s.one, s.many));
    return 1;
}

// ---- Rate meter ----

struct KytTransferRate {
    // The slot the next sample goes into; once the ring is full it is also the oldest one.
    int32_t next = 0;
    std::vector<int32_t> samples;
    // Slots that hold real samples, at most capacity; the average covers these only, so a fresh
    // meter is not dragged down by zeros.
    int32_t count = 0;
    int32_t capacity = 0;
};

// A capacity below 1 is refused because KytTransferRate_Add takes a remainder by it.
KytTransferRate* KytTransferRate_New(int32_t capacity)
{
    if (capacity < 1)
        return nullptr;
    auto* meter = new (std::nothrow) KytTransferRate();
    if (!meter)
        return nullptr;
    try {
        meter->samples.assign(static_cast<size_t>(capacity), 0);
    } catch (...) {
        delete meter;
        return nullptr;
    }
    meter->capacity = capacity;
    return meter;
}

// Stores the sample and returns the average of those kept, fraction dropped. With capacity 3,
// adding 10, 20 and 30 returns 10, 15 and 20; a following 40 replaces the 10 and returns 30.
int32_t KytTransferRate_Add(KytTransferRate* meter, int32_t sample)
{
    if (!meter)
        return 0;
    meter->samples[static_cast<size_t>(meter->next)] = sample;
    meter->next = (meter->next + 1) % meter->capacity;
    if (meter->count < meter->capacity)
        ++meter->count;
    // Summed in 64 bits because a few large samples would overflow 32; the average lies between
    // the samples, so it fits again.
    int64_t sum = 0;
    for (int32_t i = 0; i < meter->count; ++i)
        sum += meter->samples[static_cast<size_t>(i)];
    return static_cast<int32_t>(sum / meter->count);
}

// Keeps the capacity and forgets the samples, so the next one added is returned unchanged as the
// average.
int KytTransferRate_Reset(KytTransferRate* meter)
{
    if (!meter)
        return -1;
    meter->next = 0;
    meter->count = 0;
    std::fill(meter->samples.begin(), meter->samples.end(), 0);
    return 1;
}

void KytTransferRate_Free(KytTransferRate* meter)
{
    delete meter;
}
