#include "utils/stream.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

// Offset of the cursor from the start of the storage; false when the cursor lies below it.
bool PositionOf(const KytStream* s, size_t* position)
{
    if (s->pointer < s->buffer)
        return false;
    *position = static_cast<size_t>(s->pointer - s->buffer);
    return true;
}

} // namespace

KytStream* KytStream_Init(KytStream* s, uint8_t* buffer, size_t size, bool owner)
{
    if (!s)
        return nullptr;
    if (!buffer) {
        // One byte at least, so that a stream of size 0 still has distinct storage to free.
        buffer = static_cast<uint8_t*>(std::malloc(std::max<size_t>(size, 1)));
        if (!buffer)
            return nullptr;
        owner = true;
    }
    s->buffer = buffer;
    s->pointer = buffer;
    s->length = size;
    s->capacity = size;
    s->owner = owner;
    return s;
}

KytStream* KytStream_New(uint8_t* buffer, size_t size, bool owner)
{
    auto* s = new (std::nothrow) KytStream{};
    if (!s)
        return nullptr;
    if (!KytStream_Init(s, buffer, size, owner)) {
        delete s;
        return nullptr;
    }
    return s;
}

void KytStream_Uninit(KytStream* s)
{
    if (!s)
        return;
    if (s->owner)
        std::free(s->buffer);
    s->buffer = nullptr;
    s->pointer = nullptr;
    s->length = 0;
    s->capacity = 0;
    s->owner = false;
}

void KytStream_Free(KytStream* s)
{
    KytStream_Uninit(s);
    delete s;
}

bool KytStream_EnsureCapacity(KytStream* s, size_t n)
{
    if (!s || s->capacity == 0 || !s->buffer)
        return false;
    if (s->capacity >= n)
        return true;

    size_t capacity = s->capacity;
    while (capacity < n) {
        if (capacity > SIZE_MAX / 2) {
            capacity = n; // doubling would wrap around; ask for exactly n
            break;
        }
        capacity *= 2;
    }

    const ptrdiff_t offset = s->pointer - s->buffer;
    uint8_t* storage = nullptr;
    if (s->owner) {
        storage = static_cast<uint8_t*>(std::realloc(s->buffer, capacity));
        if (!storage)
            return false;
    } else {
        // The caller's buffer stays untouched and valid for its owner.
        storage = static_cast<uint8_t*>(std::malloc(capacity));
        if (!storage)
            return false;
        std::memcpy(storage, s->buffer, s->capacity);
        s->owner = true;
    }
    std::memset(storage + s->capacity, 0, capacity - s->capacity);
    s->buffer = storage;
    s->pointer = storage + offset;
    s->capacity = capacity;
    s->length = capacity;
    return true;
}

bool kyt_stream_detail::GrowRemaining(KytStream* s, size_t n)
{
    size_t position = 0;
    if (!s || !PositionOf(s, &position))
        return false;
    if (position <= s->capacity && n <= s->capacity - position)
        return true;
    // Grow by n past the larger of capacity and position, so a cursor set beyond
    // the storage still ends up with n bytes of room.
    const size_t base = std::max(s->capacity, position);
    if (n > SIZE_MAX - base)
        return false;
    return KytStream_EnsureCapacity(s, base + n);
}

int KytStream_Format(KytStream* s, const char* format, ...)
{
    size_t position = 0;
    if (!s || !format || !PositionOf(s, &position))
        return -1;

    size_t room = position < s->capacity ? s->capacity - position : 0;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int written = std::vsnprintf(room ? reinterpret_cast<char*>(s->pointer) : nullptr, room, format, args);
    va_end(args);

    if (written >= 0 && static_cast<size_t>(written) >= room) {
        if (KytStream_EnsureRemainingCapacity(s, static_cast<size_t>(written) + 1)) {
            room = s->capacity - position;
            written = std::vsnprintf(reinterpret_cast<char*>(s->pointer), room, format, again);
            if (written >= 0 && static_cast<size_t>(written) >= room)
                written = -1;
        } else {
            written = -1;
        }
    }
    va_end(again);

    if (written < 0)
        return -1;
    s->pointer += written;
    return written;
}
