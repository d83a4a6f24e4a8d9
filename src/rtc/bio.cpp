#include "rtc/bio.h"

#include "rtc/deadline.h"
#include "utils/log.h"
#include "utils/timer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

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

uint32_t ClampToInt(size_t n)
{
    return static_cast<uint32_t>(std::min<size_t>(n, INT_MAX));
}

// Offset of the first full match in the buffered bytes, -1 when there is none.
int64_t FindOffset(KytBipBuffer* buffer, const uint8_t* marker, size_t length)
{
    size_t used = KytBipBuffer_UsedSize(buffer);
    if (!marker || length == 0 || used < length)
        return -1;
    const uint8_t* data = KytBipBuffer_ReadReserve(buffer, used);
    if (!data)
        return -1;
    const size_t last = used - length;
    for (size_t pos = 0; pos <= last;) {
        const void* hit = std::memchr(data + pos, marker[0], last - pos + 1);
        if (!hit)
            return -1;
        pos = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
        if (std::memcmp(data + pos, marker, length) == 0)
            return static_cast<int64_t>(pos);
        ++pos;
    }
    return -1;
}

} // namespace

KytBio* KytBio_New(const KytBioDef* def)
{
    if (!def)
        return nullptr;
    KytBio* bio = new (std::nothrow) KytBio{};
    if (!bio)
        return nullptr;
    bio->def = *def;
    bio->def.name[KYT_BIO_NAME_SIZE - 1] = '\0';
    if (!bio->def.Wait)
        bio->def.Wait = DefaultWait;
    bio->def.FillData = KytStdBio_FillData;
    bio->def.WaitData = KytStdBio_WaitData;
    bio->def.ViewData = KytStdBio_ViewData;
    bio->def.SeekData = KytStdBio_SeekData;
    bio->def.FindMarker = KytStdBio_FindMarker;
    bio->def.WaitMarker = KytStdBio_WaitMarker;
    return bio;
}

void KytBio_Free(KytBio* bio)
{
    if (!bio)
        return;
    KytBio_Uninit(bio);
    delete bio;
}

void KytBio_ChainFree(KytBio* bio)
{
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

KytBipBuffer* KytBio_GetBipBuffer(KytBio* bio)
{
    KytBipBuffer* buffer = nullptr;
    if (bio && bio->def.Call)
        bio->def.Call(bio, KYT_BIO_CTRL_GET_BIP_BUFFER, &buffer, 0);
    return buffer;
}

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

int KytStdBio_FillData(KytBio* bio, uint32_t timeoutMs)
{
    if (!bio || !bio->next)
        return -1;
    KytBipBuffer* buffer = KytBio_GetBipBuffer(bio);
    if (!buffer)
        return -1;
    size_t reserved = 0;
    uint8_t* room = KytBipBuffer_WriteTryReserve(buffer, KytBipBuffer_BufferSize(buffer), &reserved);
    if (!room)
        return -1;
    int rc = KytBio_Read(bio->next, room, ClampToInt(reserved), timeoutMs);
    KytBipBuffer_WriteCommit(buffer, rc > 0 ? static_cast<size_t>(rc) : 0);
    return rc;
}

int KytStdBio_WaitData(KytBio* bio, uint32_t count, uint32_t timeoutMs)
{
    if (!bio || !bio->next)
        return -1;
    KytBipBuffer* buffer = KytBio_GetBipBuffer(bio);
    if (!buffer)
        return -1;
    if (count == 0)
        return 1;
    KytDeadline deadline(timeoutMs);
    if (!KytBipBuffer_WriteReserve(buffer, count)) {
        KYT_LOG_E(TAG, "%s", RESERVE_FAILED);
        return -1;
    }
    KytBipBuffer_WriteCommit(buffer, 0);
    bool waited = false;
    while (KytBipBuffer_UsedSize(buffer) < count) {
        uint32_t left = deadline.Left();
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
    KytBipBuffer* buffer = KytBio_GetBipBuffer(bio);
    return buffer ? KytBipBuffer_ReadReserve(buffer, count) : nullptr;
}

bool KytStdBio_SeekData(KytBio* bio, uint32_t count)
{
    KytBipBuffer* buffer = KytBio_GetBipBuffer(bio);
    if (!buffer)
        return false;
    // The bytes may lie in both regions of the ring: consume them across the wrap.
    size_t left = count;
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
    int64_t offset = FindOffset(buffer, static_cast<const uint8_t*>(marker), length);
    return offset > 0 ? static_cast<int>(std::min<int64_t>(offset, INT_MAX)) : 0;
}

int KytStdBio_WaitMarker(KytBio* bio, const void* marker, uint32_t length, uint32_t timeoutMs)
{
    if (!bio || !bio->next || !marker || length == 0)
        return -1;
    KytBipBuffer* buffer = KytBio_GetBipBuffer(bio);
    if (!buffer)
        return -1;
    KytDeadline deadline(timeoutMs);
    if (!KytBipBuffer_WriteReserve(buffer, MARKER_ROOM)) {
        KYT_LOG_E(TAG, "%s", RESERVE_FAILED);
        return -1;
    }
    KytBipBuffer_WriteCommit(buffer, 0);
    const auto* bytes = static_cast<const uint8_t*>(marker);
    while (FindOffset(buffer, bytes, length) < 0) {
        uint32_t left = deadline.Left();
        int rc = KytStdBio_FillData(bio, left);
        if (rc < 0)
            return -1;
        if (rc > 0)
            continue;
        if (left == 0)
            return 0;
        // Nothing came: sleep on the chain's handles instead of polling the layer below.
        uint32_t result = KytBio_Wait(bio->next, left, KYT_BIO_EVENT_DEFAULT);
        if (result == KYT_WAIT_TIMEOUT)
            return 0;
        if (result == KYT_WAIT_FAILED)
            return -1;
    }
    return 1;
}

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

int KytBio_AddBufferedEvents(KytBio* chain, KytBipBuffer* buffer, KytBioReactor* reactor, uint32_t mask)
{
    int result = 1;
    if ((mask & KYT_BIO_EVENT_READ) && buffer && !KytBioReactor_AddEvent(reactor, KytBipBuffer_Event(buffer)))
        result = -1;
    if (chain && KytBio_Event(chain, reactor, mask) < 0)
        result = -1;
    return result;
}
