/*
 * Queues bytes in one block of storage so that writer and reader both work on contiguous memory.
 * Region a holds the oldest bytes; once the room in front of a is larger than the room behind it,
 * new bytes go to the front as region b. Each side reserves, copies and commits, and when a is
 * used up, b takes its place. Write and Read do these steps under the lock, while the reserve and
 * commit calls take no lock themselves, so threads sharing a buffer must hold KytBipBuffer_Lock
 * from reserve to commit.
 */
#include "utils/bipbuffer.h"

#include "utils/log.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace {
constexpr const char* TAG = "KytBipBuffer";
constexpr size_t MIN_PAGE_SIZE = 4096;

struct Region {
    size_t offset = 0;
    size_t size = 0;
};

size_t SystemPageSize()
{
    long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? std::max(static_cast<size_t>(page), MIN_PAGE_SIZE) : MIN_PAGE_SIZE;
}
} // namespace

struct KytBipBuffer {
    size_t capacity = 0;
    kyt_event dataEvent = nullptr;
    std::unique_ptr<uint8_t[]> storage;
    size_t pageSize = 0;
    // Region b holds bytes only while a does too, and it then ends at or before a.offset.
    Region a;
    Region b; // starts at offset 0, present only while region A does not
    Region readReservation;
    Region writeReservation;
    bool synchronized = false;
    // Recursive, so a caller holding it through KytBipBuffer_Lock can still call Write or Read,
    // which lock again.
    std::recursive_mutex lock;
};

namespace {

// The storage size for a request of size bytes; 0 when it does not fit in a size_t.
size_t CapacityFor(const KytBipBuffer* buffer, size_t size)
{
    // With 4096-byte pages, a request for 5000 gives 5000 + 904 = 5904, and one for 8192 stays
    // 8192.
    size_t extra = size % buffer->pageSize;
    return size > SIZE_MAX - extra ? 0 : size + extra;
}

std::unique_ptr<uint8_t[]> AllocateStorage(size_t capacity)
{
    try {
        return std::make_unique_for_overwrite<uint8_t[]>(capacity);
    } catch (const std::bad_alloc&) {
        KYT_LOG_E(TAG, "no memory for %zu bytes", capacity);
        return nullptr;
    }
}

class Guard {
public:
    explicit Guard(KytBipBuffer* buffer) : buffer_(buffer) { KytBipBuffer_Lock(buffer_); }
    ~Guard() { KytBipBuffer_Unlock(buffer_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    KytBipBuffer* buffer_;
};

} // namespace

KytBipBuffer* KytBipBuffer_New(size_t size, bool synchronized)
{
    if (size == 0)
        return nullptr;
    KytBipBuffer* buffer = new (std::nothrow) KytBipBuffer;
    if (!buffer)
        return nullptr;
    buffer->pageSize = SystemPageSize();
    buffer->synchronized = synchronized;
    buffer->capacity = CapacityFor(buffer, size);
    if (buffer->capacity != 0)
        buffer->storage = AllocateStorage(buffer->capacity);
    // The event is created only once storage exists, so the one test of dataEvent below catches an
    // overflowing size, failed storage and a failed event.
    if (buffer->storage)
        buffer->dataEvent = kyt_event_create(true, false);
    if (!buffer->dataEvent) {
        KYT_LOG_E(TAG, "KytBipBuffer_New(%zu) failure", size);
        delete buffer;
        return nullptr;
    }
    return buffer;
}

void KytBipBuffer_Free(KytBipBuffer* buffer)
{
    if (!buffer)
        return;
    kyt_event_close(buffer->dataEvent);
    delete buffer;
}

// The event can stay set on the emptied buffer until a Read or ReadCommit finds nothing left and
// resets it. Takes no lock.
void KytBipBuffer_Clear(KytBipBuffer* buffer)
{
    if (!buffer)
        return;
    buffer->a = {};
    buffer->b = {};
    buffer->readReservation = {};
    buffer->writeReservation = {};
}

size_t KytBipBuffer_UsedSize(KytBipBuffer* buffer)
{
    return buffer ? buffer->a.size + buffer->b.size : 0;
}

size_t KytBipBuffer_BufferSize(KytBipBuffer* buffer)
{
    return buffer ? buffer->capacity : 0;
}

bool KytBipBuffer_Grow(KytBipBuffer* buffer, size_t size)
{
    if (!buffer)
        return false;
    size_t capacity = CapacityFor(buffer, size);
    if (capacity == 0 && size != 0)
        return false;
    if (buffer->capacity >= capacity)
        return true;
    std::unique_ptr<uint8_t[]> storage = AllocateStorage(capacity);
    if (!storage)
        return false;
    size_t used = buffer->a.size + buffer->b.size;
    // Both copies must run before Clear, which zeroes the offsets they use. Placing b's bytes
    // after a's keeps the read order. Pointers handed out earlier lead into the old storage and
    // end with it.
    std::memcpy(storage.get(), buffer->storage.get() + buffer->a.offset, buffer->a.size);
    std::memcpy(storage.get() + buffer->a.size, buffer->storage.get() + buffer->b.offset, buffer->b.size);
    KytBipBuffer_Clear(buffer);
    buffer->a = {0, used};
    buffer->storage = std::move(storage);
    buffer->capacity = capacity;
    return true;
}

bool KytBipBuffer_Shrink(KytBipBuffer* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    size_t capacity = CapacityFor(buffer, size);
    size_t used = buffer->a.size + buffer->b.size;
    // A reserved write blocks shrinking because its pointer leads into the storage about to be
    // freed. With 4096-byte pages, 8192 shrinks to 5904 for a request of 5000.
    if (capacity == 0 || buffer->capacity <= capacity || used > capacity || buffer->writeReservation.size > 0)
        return false;
    std::unique_ptr<uint8_t[]> storage = AllocateStorage(capacity);
    if (!storage)
        return false;
    std::memcpy(storage.get(), buffer->storage.get() + buffer->a.offset, buffer->a.size);
    std::memcpy(storage.get() + buffer->a.size, buffer->storage.get() + buffer->b.offset, buffer->b.size);
    KytBipBuffer_Clear(buffer);
    buffer->a = {0, used};
    buffer->storage = std::move(storage);
    buffer->capacity = capacity;
    return true;
}

uint8_t* KytBipBuffer_WriteTryReserve(KytBipBuffer* buffer, size_t size, size_t* reserved)
{
    if (reserved)
        *reserved = 0;
    if (!buffer)
        return nullptr;
    Region r;
    // Once b holds bytes, writes go only behind it, up to the start of a. Bytes put behind a would
    // join a and be read before the older ones in b.
    if (buffer->b.size > 0) {
        size_t end = buffer->b.offset + buffer->b.size;
        r = {end, std::min(size, buffer->a.offset - end)};
    } else {
        size_t end = buffer->a.offset + buffer->a.size;
        size_t roomAfter = buffer->capacity - end;
        // The larger free part wins, and a tie goes to the room behind a. With capacity 4096 and a
        // = {800, 3296}, nothing is left behind a, so the 800 bytes at offset 0 are offered.
        if (roomAfter >= buffer->a.offset)
            r = {end, std::min(size, roomAfter)};
        else
            r = {0, std::min(size, buffer->a.offset)};
    }
    if (r.size == 0)
        return nullptr;
    buffer->writeReservation = r;
    if (reserved)
        *reserved = r.size;
    return buffer->storage.get() + r.offset;
}

uint8_t* KytBipBuffer_WriteReserve(KytBipBuffer* buffer, size_t size)
{
    size_t reserved = 0;
    uint8_t* start = KytBipBuffer_WriteTryReserve(buffer, size, &reserved);
    if (!buffer || reserved >= size)
        return start;
    if (!KytBipBuffer_Grow(buffer, size))
        return start;
    return KytBipBuffer_WriteTryReserve(buffer, size, &reserved);
}

bool KytBipBuffer_WriteCommit(KytBipBuffer* buffer, size_t size)
{
    if (!buffer)
        return false;
    Region r = buffer->writeReservation;
    size_t n = std::min(size, r.size);
    bool wasEmpty = KytBipBuffer_UsedSize(buffer) == 0;
    if (n > 0) {
        // An empty buffer restarts in a, wherever the reservation lay. Otherwise an offset at the
        // end of a extends a, which also holds when b became a after the reservation; what remains
        // is room at the front, which belongs to b.
        if (wasEmpty)
            buffer->a = {r.offset, n};
        else if (r.offset == buffer->a.offset + buffer->a.size)
            buffer->a.size += n;
        else
            buffer->b.size += n;
    }
    buffer->writeReservation = {};
    if (wasEmpty && n > 0)
        kyt_event_set(buffer->dataEvent);
    return true;
}

int64_t KytBipBuffer_Write(KytBipBuffer* buffer, const uint8_t* data, size_t size)
{
    if (!buffer || (!data && size > 0))
        return -1;
    if (size == 0)
        return 0;
    Guard guard(buffer);
    uint8_t* start = KytBipBuffer_WriteReserve(buffer, size);
    if (!start)
        return -1;
    size_t written = std::min(size, buffer->writeReservation.size);
    std::memcpy(start, data, written);
    KytBipBuffer_WriteCommit(buffer, written);
    // The first piece can stop at the end of storage, so the rest is tried at the front. With
    // capacity 4096, a = {800, 2200} and 1500 bytes, 1096 go behind a and 404 into b. A smaller
    // count is returned when room runs out.
    if (written < size) {
        size_t reserved = 0;
        start = KytBipBuffer_WriteTryReserve(buffer, size - written, &reserved);
        if (start) {
            std::memcpy(start, data + written, reserved);
            KytBipBuffer_WriteCommit(buffer, reserved);
            written += reserved;
        }
    }
    return static_cast<int64_t>(written);
}

uint8_t* KytBipBuffer_ReadTryReserve(KytBipBuffer* buffer, size_t size, size_t* reserved)
{
    if (reserved)
        *reserved = 0;
    if (!buffer || buffer->a.size == 0)
        return nullptr;
    size_t n = (size != 0 && size < buffer->a.size) ? size : buffer->a.size;
    buffer->readReservation = {buffer->a.offset, n};
    if (reserved)
        *reserved = n;
    return buffer->storage.get() + buffer->a.offset;
}

uint8_t* KytBipBuffer_ReadReserve(KytBipBuffer* buffer, size_t size)
{
    if (!buffer || KytBipBuffer_UsedSize(buffer) < size)
        return nullptr;
    // Wrapped data is joined by moving it all into storage one byte larger.
    if (buffer->a.size < size && !KytBipBuffer_Grow(buffer, buffer->capacity + 1))
        return nullptr;
    buffer->readReservation = {buffer->a.offset, size};
    return buffer->storage.get() + buffer->a.offset;
}

bool KytBipBuffer_ReadCommit(KytBipBuffer* buffer, size_t size)
{
    if (!buffer)
        return false;
    // A size at or beyond a's length consumes a alone and never cuts into b, which becomes the new
    // a.
    if (size < buffer->a.size) {
        buffer->a.offset += size;
        buffer->a.size -= size;
    } else {
        buffer->a = buffer->b;
        buffer->b = {};
    }
    buffer->readReservation = {};
    if (KytBipBuffer_UsedSize(buffer) == 0)
        kyt_event_reset(buffer->dataEvent);
    return true;
}

int64_t KytBipBuffer_Read(KytBipBuffer* buffer, uint8_t* data, size_t size)
{
    if (!buffer || (!data && size > 0))
        return -1;
    Guard guard(buffer);
    size_t copied = 0;
    // Two rounds cover both regions: with 100 bytes in a and 50 in b, a read of 120 takes 100, b
    // becomes a, and 20 more leave a = {20, 30}.
    for (int part = 0; part < 2 && copied < size; ++part) {
        size_t reserved = 0;
        uint8_t* start = KytBipBuffer_ReadTryReserve(buffer, size - copied, &reserved);
        if (!start)
            break;
        std::memcpy(data + copied, start, reserved);
        KytBipBuffer_ReadCommit(buffer, reserved);
        copied += reserved;
    }
    // Needed when the loop found no data and so made no commit, as after a Clear that left the
    // event set.
    if (KytBipBuffer_UsedSize(buffer) == 0)
        kyt_event_reset(buffer->dataEvent);
    return static_cast<int64_t>(copied);
}

kyt_event KytBipBuffer_Event(KytBipBuffer* buffer)
{
    return buffer ? buffer->dataEvent : nullptr;
}

void KytBipBuffer_Lock(KytBipBuffer* buffer)
{
    if (buffer && buffer->synchronized)
        buffer->lock.lock();
}

void KytBipBuffer_Unlock(KytBipBuffer* buffer)
{
    if (buffer && buffer->synchronized)
        buffer->lock.unlock();
}
