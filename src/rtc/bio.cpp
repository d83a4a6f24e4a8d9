/*
 * Implements a chain of I/O layers, where each KytBio holds a table of functions and a pointer to
 * the layer below. The KytBio_ calls dispatch through that table, and an operation the layer lacks
 * gives a failure value. The KytStdBio_ functions add buffered reading: they pull bytes from the
 * next layer into this layer's own ring, wait there for a count or a marker, show bytes without
 * consuming them and then skip them. A reactor gathers the chain's event handles for one wait. A
 * viewed pointer holds only until the ring is next filled, rearranged or consumed.
 */
#include "rtc/bio.h"

#include "rtc/deadline.h"
#include "utils/log.h"
#include "utils/timer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr const char* TAG = "KytBio";
constexpr const char* RESERVE_FAILED = "failed to reserve bip buffer write area";
constexpr size_t MARKER_ROOM = 500; // write room made before waiting for a marker

// Collects the chain's handles through the layer's own Event and waits for any of them.
uint32_t DefaultWait(KytBio* bio, uint32_t timeoutMs, uint32_t mask)
{
    KytBioReactor reactor;
    KytBioReactor_Init(&reactor);
    KytBio_Event(bio, &reactor, mask);
    return KytBioReactor_Wait(&reactor, timeoutMs);
}

// Reads return their byte count as an int, so a request must not exceed what that type can hold.
uint32_t ClampToInt(size_t n)
{
    return static_cast<uint32_t>(std::min<size_t>(n, INT_MAX));
}

// Moves the buffered bytes to the start of the storage, keeping its size: the ring then holds one region with all the
// free room after it. The buffer's own joining of wrapped bytes enlarges the storage each time, which a long
// connection would repeat without bound.
bool Linearize(KytBipBuffer* buffer)
{
    const size_t used = KytBipBuffer_UsedSize(buffer);
    std::vector<uint8_t> scratch;
    try {
        // This allocation comes before the ring is touched, so running out of memory here loses no
        // buffered bytes.
        scratch.resize(used);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (KytBipBuffer_Read(buffer, scratch.data(), used) != static_cast<int64_t>(used))
        return false;
    // Clearing after the read puts the write position back at the start; without it the bytes
    // could wrap again.
    KytBipBuffer_Clear(buffer);
    return KytBipBuffer_Write(buffer, scratch.data(), used) == static_cast<int64_t>(used);
}

// The first count buffered bytes as one block, wrapped bytes joined in place; NULL when fewer are buffered.
uint8_t* ViewContiguous(KytBipBuffer* buffer, size_t count)
{
    if (!buffer || KytBipBuffer_UsedSize(buffer) < count)
        return nullptr;
    size_t contiguous = 0;
    // This only measures the first region, and nothing is committed. With 100 bytes held as 60 at
    // the end and 40 at the start, a view of 50 is served as it is, while a view of 80 needs the
    // bytes joined first.
    KytBipBuffer_ReadTryReserve(buffer, count, &contiguous);
    if (contiguous < count && !Linearize(buffer))
        return nullptr;
    return KytBipBuffer_ReadReserve(buffer, count);
}

// Offset of the first full match that starts at or after `from` and ends within the first `window` buffered bytes; -1
// when there is none.
int64_t FindOffsetFrom(KytBipBuffer* buffer, const uint8_t* marker, size_t length, size_t from, size_t window)
{
    const size_t used = std::min(KytBipBuffer_UsedSize(buffer), window);
    // The test used < length must come before the subtraction, which would otherwise wrap round as
    // unsigned.
    if (!marker || length == 0 || used < length || from > used - length)
        return -1;
    const uint8_t* data = ViewContiguous(buffer, used);
    if (!data)
        return -1;
    // The last offset at which a whole marker still fits: with 10 bytes and a marker of 4 it is 6.
    // The memchr below stays within it, so memcmp cannot read past the data.
    const size_t last = used - length;
    for (size_t pos = from; pos <= last;) {
        const void* hit = std::memchr(data + pos, marker[0], last - pos + 1);
        if (!hit)
            return -1;
        pos = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
        if (std::memcmp(data + pos, marker, length) == 0)
            return static_cast<int64_t>(pos);
        // Moves on by one byte, not by the marker length, so an overlapping start is not missed:
        // in CR CR LF the marker CR LF fails at 0 and matches at 1.
        ++pos;
    }
    return -1;
}

} // namespace

// Here count is the total to be buffered, not an amount to add. When bytes are missing, success
// means that they can follow the buffered ones in one block.
bool KytBio_MakeRoom(KytBipBuffer* buffer, size_t count)
{
    if (!buffer)
        return false;
    const size_t used = KytBipBuffer_UsedSize(buffer);
    if (used >= count)
        return true;
    if (KytBipBuffer_BufferSize(buffer) < count)
        return KytBipBuffer_Grow(buffer, count); // joins the buffered bytes at the start of the new storage
    size_t contiguous = 0;
    uint8_t* start = KytBipBuffer_ReadTryReserve(buffer, 0, &contiguous);
    if (!start)
        return true; // empty: the next bytes go to the start
    // Say 1000 bytes of storage hold 300 at offset 600 and count is 500. The 200 missing bytes do
    // not fit in the 100 after the data, so Linearize moves it to the start.
    if (contiguous == used) {
        size_t room = 0;
        uint8_t* after = KytBipBuffer_WriteTryReserve(buffer, count - used, &room);
        // Committing 0 gives back the reservation, which was made only to look at the room.
        KytBipBuffer_WriteCommit(buffer, 0);
        // The free room found may lie at the front of the ring, so the pointer must also be
        // directly behind the data.
        if (after == start + used && room >= count - used)
            return true;
    }
    return Linearize(buffer);
}

KytBio* KytBio_New(const KytBioDef* def)
{
    if (!def)
        return nullptr;
    KytBio* bio = new (std::nothrow) KytBio{};
    if (!bio)
        return nullptr;
    // The table is copied, so the changes below leave the caller's definition as it was.
    bio->def = *def;
    bio->def.name[KYT_BIO_NAME_SIZE - 1] = '\0';
    if (!bio->def.Wait)
        bio->def.Wait = DefaultWait;
    // These six entries are set whatever the definition holds, which is why their dispatchers call
    // them without a null test. Wait is different: a layer's own version is kept.
    bio->def.FillData = KytStdBio_FillData;
    bio->def.WaitData = KytStdBio_WaitData;
    bio->def.ViewData = KytStdBio_ViewData;
    bio->def.SeekData = KytStdBio_SeekData;
    bio->def.FindMarker = KytStdBio_FindMarker;
    bio->def.WaitMarker = KytStdBio_WaitMarker;
    return bio;
}

// Frees this one layer. It does not call Close, and the layers below stay alive, so take the next
// pointer first if it is still needed.
void KytBio_Free(KytBio* bio)
{
    if (!bio)
        return;
    KytBio_Uninit(bio);
    delete bio;
}

void KytBio_ChainFree(KytBio* bio)
{
    // Works from the top down, so that each layer can still use the ones below while it closes.
    // The next pointer is read before the delete, since the layer is gone afterwards.
    while (bio) {
        KytBio* next = bio->next;
        KytBio_Close(bio, 0);
        KytBio_Uninit(bio);
        delete bio;
        bio = next;
    }
}

const char* KytBio_GetName(KytBio* bio)
{
    return bio ? bio->def.name : nullptr;
}

uint32_t KytBio_GetType(KytBio* bio)
{
    return bio ? bio->def.type : 0;
}

uint32_t KytBio_GetFlags(KytBio* bio)
{
    return bio ? bio->def.flags : 0;
}

bool KytBio_IsOwner(KytBio* bio)
{
    return bio && (bio->def.flags & KYT_BIO_FLAG_OWNER);
}

KytBio* KytBio_GetNext(KytBio* bio)
{
    return bio ? bio->next : nullptr;
}

void KytBio_SetNext(KytBio* bio, KytBio* next)
{
    if (bio)
        bio->next = next;
}

void* KytBio_GetContext(KytBio* bio)
{
    return bio ? bio->context : nullptr;
}

void KytBio_SetContext(KytBio* bio, void* context)
{
    if (bio)
        bio->context = context;
}

KytBio* KytBio_FindByType(KytBio* head, uint32_t type)
{
    for (KytBio* bio = head; bio; bio = bio->next)
        if (bio->def.type == type)
            return bio;
    return nullptr;
}

// The ring belongs to the layer's own context, so it is asked for through a control call. The
// result stays null when the layer has no Call or does not fill in the pointer.
KytBipBuffer* KytBio_GetBipBuffer(KytBio* bio)
{
    KytBipBuffer* buffer = nullptr;
    if (bio && bio->def.Call)
        bio->def.Call(bio, KYT_BIO_CTRL_GET_BIP_BUFFER, &buffer, 0);
    return buffer;
}

// Unlike the accessors above, this and the dispatchers below need a bio that is not null.
int KytBio_Init(KytBio* bio, uint32_t flags)
{
    return bio->def.Init ? bio->def.Init(bio, flags) : -1;
}

int KytBio_Uninit(KytBio* bio)
{
    return bio->def.Uninit ? bio->def.Uninit(bio) : -1;
}

int KytBio_Event(KytBio* bio, KytBioReactor* reactor, uint32_t mask)
{
    return bio->def.Event ? bio->def.Event(bio, reactor, mask) : -1;
}

uint32_t KytBio_Wait(KytBio* bio, uint32_t timeoutMs, uint32_t mask)
{
    return bio->def.Wait ? bio->def.Wait(bio, timeoutMs, mask) : KYT_WAIT_FAILED;
}

int KytBio_Call(KytBio* bio, int code, void* ptr, intptr_t arg)
{
    return bio->def.Call ? bio->def.Call(bio, code, ptr, arg) : -1;
}

int KytBio_Read(KytBio* bio, void* buffer, uint32_t size, uint32_t timeoutMs)
{
    return bio->def.Read ? bio->def.Read(bio, buffer, size, timeoutMs) : -1;
}

int KytBio_Write(KytBio* bio, const void* data, uint32_t size, uint32_t flags)
{
    return bio->def.Write ? bio->def.Write(bio, data, size, flags) : -1;
}

int KytBio_Peek(KytBio* bio, void* buffer, uint32_t size, uint32_t timeoutMs)
{
    return bio->def.Peek ? bio->def.Peek(bio, buffer, size, timeoutMs) : -1;
}

int KytBio_Close(KytBio* bio, uint32_t code)
{
    return bio->def.Close ? bio->def.Close(bio, code) : -1;
}

int KytBio_FillData(KytBio* bio, uint32_t timeoutMs)
{
    return bio->def.FillData(bio, timeoutMs);
}

int KytBio_WaitData(KytBio* bio, uint32_t count, uint32_t timeoutMs)
{
    return bio->def.WaitData(bio, count, timeoutMs);
}

uint8_t* KytBio_ViewData(KytBio* bio, uint32_t count)
{
    return bio->def.ViewData(bio, count);
}

bool KytBio_SeekData(KytBio* bio, uint32_t count)
{
    return bio->def.SeekData(bio, count);
}

int KytBio_FindMarker(KytBio* bio, const void* marker, uint32_t length)
{
    return bio->def.FindMarker(bio, marker, length);
}

int KytBio_WaitMarker(KytBio* bio, const void* marker, uint32_t length, uint32_t timeoutMs)
{
    return bio->def.WaitMarker(bio, marker, length, timeoutMs);
}

void KytBioReactor_Init(KytBioReactor* reactor)
{
    if (reactor)
        *reactor = {};
}

// Only forgets the handles; none is closed, so they stay with whoever added them.
void KytBioReactor_Uninit(KytBioReactor* reactor)
{
    KytBioReactor_Init(reactor);
}

bool KytBioReactor_AddEvent(KytBioReactor* reactor, kyt_event handle)
{
    if (!reactor || !handle || reactor->count >= KYT_MAXIMUM_WAIT_OBJECTS)
        return false;
    reactor->handles[reactor->count++] = handle;
    return true;
}

uint32_t KytBioReactor_Wait(KytBioReactor* reactor, uint32_t timeoutMs)
{
    if (!reactor)
        return KYT_WAIT_FAILED;
    return kyt_wait_multi(reactor->count, reactor->handles, false, timeoutMs);
}

// Makes one read from the layer below and returns its result, so fewer bytes than wanted may
// arrive. It also fails when the ring has no free room, so callers make room or consume first.
int KytStdBio_FillData(KytBio* bio, uint32_t timeoutMs)
{
    if (!bio || !bio->next)
        return -1;
    KytBipBuffer* buffer = KytBio_GetBipBuffer(bio);
    if (!buffer)
        return -1;
    size_t reserved = 0;
    // Asks for the whole capacity and takes the contiguous part that is granted.
    uint8_t* room = KytBipBuffer_WriteTryReserve(buffer, KytBipBuffer_BufferSize(buffer), &reserved);
    if (!room)
        return -1;
    int rc = KytBio_Read(bio->next, room, ClampToInt(reserved), timeoutMs);
    // The commit is needed after a failed or empty read too: with 0 it ends the reservation
    // without adding bytes.
    KytBipBuffer_WriteCommit(buffer, rc > 0 ? static_cast<size_t>(rc) : 0);
    return rc;
}

// Returns 1 once count bytes are buffered, 0 on a time-out and -1 on failure. Bytes that came
// before a time-out stay in the ring, so a later call goes on from there.
int KytStdBio_WaitData(KytBio* bio, uint32_t count, uint32_t timeoutMs)
{
    if (!bio || !bio->next)
        return -1;
    KytBipBuffer* buffer = KytBio_GetBipBuffer(bio);
    if (!buffer)
        return -1;
    // Bytes already there need no room: a full buffer holding them must not fail the wait.
    if (KytBipBuffer_UsedSize(buffer) >= count)
        return 1;
    KytDeadline deadline(timeoutMs);
    if (!KytBio_MakeRoom(buffer, count)) {
        KYT_LOG_E(TAG, "%s", RESERVE_FAILED);
        return -1;
    }
    bool waited = false;
    while (KytBipBuffer_UsedSize(buffer) < count) {
        uint32_t left = deadline.Left();
        // The read comes before the wait, so bytes that the lower layers can already deliver are
        // taken without sleeping. For a count of 8 with 3 buffered, a read of 2 leads to a wait
        // and another read, and 3 more bytes end the loop.
        int rc = KytStdBio_FillData(bio, left);
        if (rc < 0)
            return -1;
        if (KytBipBuffer_UsedSize(buffer) >= count)
            break;
        // A wait that reported data which never came, with no time left, ends like a time-out.
        if (rc == 0 && waited && left == 0)
            return 0;
        uint32_t result = KytBio_Wait(bio->next, left, KYT_BIO_EVENT_DEFAULT);
        if (result == KYT_WAIT_TIMEOUT)
            return 0;
        if (result == KYT_WAIT_FAILED)
            return -1;
        waited = true;
    }
    return 1;
}

uint8_t* KytStdBio_ViewData(KytBio* bio, uint32_t count)
{
    // Wrapped bytes are joined in place, so that the storage keeps its size.
    return ViewContiguous(KytBio_GetBipBuffer(bio), count);
}

// Returns true even when fewer than count bytes were there, having dropped what there was. Callers
// that need the exact number must check it first, for example with WaitData.
bool KytStdBio_SeekData(KytBio* bio, uint32_t count)
{
    KytBipBuffer* buffer = KytBio_GetBipBuffer(bio);
    if (!buffer)
        return false;
    // The bytes may lie in both regions of the ring: consume them across the wrap.
    size_t left = count;
    // Skipping 80 of 100 bytes stored as 60 and 40 takes two rounds: 60 up to the wrap, then 20
    // from the start.
    while (left > 0 && KytBipBuffer_UsedSize(buffer) > 0) {
        size_t reserved = 0;
        if (!KytBipBuffer_ReadTryReserve(buffer, left, &reserved))
            break;
        KytBipBuffer_ReadCommit(buffer, reserved);
        left -= reserved;
    }
    return true;
}

int KytStdBio_FindMarker(KytBio* bio, const void* marker, uint32_t length)
{
    if (!bio || !bio->next)
        return -1;
    KytBipBuffer* buffer = KytBio_GetBipBuffer(bio);
    if (!buffer)
        return 0;
    int64_t offset = FindOffsetFrom(buffer, static_cast<const uint8_t*>(marker), length, 0, SIZE_MAX);
    // Only a positive result points to a match; 0 stands both for no match and for a marker at the
    // very start.
    return offset > 0 ? static_cast<int>(std::min<int64_t>(offset, INT_MAX)) : 0;
}

int KytStdBio_WaitMarker(KytBio* bio, const void* marker, uint32_t length, uint32_t timeoutMs)
{
    return KytStdBio_WaitMarkerWithin(bio, marker, length, UINT32_MAX, timeoutMs);
}

// Returns 1 when a marker ends within the first limit bytes, 0 on a time-out and -1 on failure or
// when the limit is used up. Nothing is consumed, so the marker and the bytes before it are still
// there to view and skip.
int KytStdBio_WaitMarkerWithin(KytBio* bio, const void* marker, uint32_t length, uint32_t limit, uint32_t timeoutMs)
{
    if (!bio || !bio->next || !marker || length == 0 || limit < length)
        return -1;
    KytBipBuffer* buffer = KytBio_GetBipBuffer(bio);
    if (!buffer)
        return -1;
    KytDeadline deadline(timeoutMs);
    if (KytBipBuffer_UsedSize(buffer) < MARKER_ROOM && !KytBio_MakeRoom(buffer, MARKER_ROOM)) {
        KYT_LOG_E(TAG, "%s", RESERVE_FAILED);
        return -1;
    }
    const auto* bytes = static_cast<const uint8_t*>(marker);
    // The scan resumes where the last one stopped: a peer that trickles bytes gets no rescan of what it sent.
    size_t from = 0;
    for (;;) {
        if (FindOffsetFrom(buffer, bytes, length, from, limit) >= 0)
            return 1;
        const size_t used = KytBipBuffer_UsedSize(buffer);
        if (used >= limit)
            return -1; // no marker within the limit
        // Keeps the last length - 1 bytes in the next scan, as a marker may have begun there. With
        // 10 bytes and a marker of 4, from becomes 7 and bytes 7 to 9 are looked at again.
        if (used >= length)
            from = used - length + 1;
        // The deadline holds whatever arrives.
        const uint32_t left = deadline.Left();
        int rc = KytStdBio_FillData(bio, left);
        if (rc < 0)
            return -1;
        if (rc > 0) {
            // Bytes that came with the time used up get one last scan. On a match the continue
            // leads back to the top, which returns 1.
            if (left == 0 && FindOffsetFrom(buffer, bytes, length, from, limit) < 0)
                return KytBipBuffer_UsedSize(buffer) >= limit ? -1 : 0;
            continue;
        }
        if (left == 0)
            return 0;
        // Nothing came: sleep on the chain's handles instead of polling the layer below.
        uint32_t result = KytBio_Wait(bio->next, left, KYT_BIO_EVENT_DEFAULT);
        if (result == KYT_WAIT_TIMEOUT)
            return 0;
        if (result == KYT_WAIT_FAILED)
            return -1;
    }
}

// Pass null handles to learn only the count. The array must have room for the chain's handles and
// one more for the buffer's event, which goes last: with two from the chain it lands at index 2
// and the result is 3.
int KytBio_GetEventHandles(KytBio* chain, KytBipBuffer* buffer, kyt_event* handles)
{
    KytBioReactor reactor;
    KytBioReactor_Init(&reactor);
    if (chain)
        KytBio_Event(chain, &reactor, KYT_BIO_EVENT_DEFAULT);
    uint32_t count = reactor.count;
    if (handles)
        std::copy(reactor.handles, reactor.handles + count, handles);
    if (buffer) {
        if (handles)
            handles[count] = KytBipBuffer_Event(buffer);
        ++count;
    }
    return static_cast<int>(count);
}

// Adds the buffer's own event beside those of the chain, so that a wait for reading can also wake
// for bytes already held in this layer. A failure does not stop the work: the chain is still
// asked, and the reactor may hold some handles when -1 is returned.
int KytBio_AddBufferedEvents(KytBio* chain, KytBipBuffer* buffer, KytBioReactor* reactor, uint32_t mask)
{
    int result = 1;
    if ((mask & KYT_BIO_EVENT_READ) && buffer && !KytBioReactor_AddEvent(reactor, KytBipBuffer_Event(buffer)))
        result = -1;
    if (chain && KytBio_Event(chain, reactor, mask) < 0)
        result = -1;
    return result;
}
