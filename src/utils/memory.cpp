/*
 * Rounds sizes up and fills, compares and searches raw byte buffers, with no state kept between
 * calls.
 */
#include "utils/memory.h"

#include <cstring>

namespace {

constexpr size_t kChunk = 256; // bytes compared at a time by EqualsValue

} // namespace

size_t KytMemory_AlignSize(size_t size, size_t alignment)
{
    if (alignment == 0)
        return size;
    const size_t remainder = size % alignment;
    if (remainder == 0)
        return size;
    const size_t padding = alignment - remainder;
    // Tested before adding because size_t would wrap: size 13 with alignment 8 has remainder 5 and
    // padding 3, giving 16, while SIZE_MAX with alignment 8 needs padding 1 and yields 0.
    return size > SIZE_MAX - padding ? 0 : size + padding;
}

void KytMemory_SetValue(void* buffer, uint8_t value, size_t size)
{
    if (buffer && size)
        std::memset(buffer, value, size);
}

bool KytMemory_EqualsValue(const void* buffer, uint8_t value, size_t size)
{
    if (size == 0)
        return true;
    if (!buffer)
        return false;
    // One filled block serves as the pattern for the whole buffer, so a large buffer needs no
    // allocation; 600 bytes are compared as 256, 256 and 88.
    uint8_t filled[kChunk];
    std::memset(filled, value, sizeof filled);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    while (size > 0) {
        const size_t n = size < kChunk ? size : kChunk;
        if (std::memcmp(bytes, filled, n) != 0)
            return false;
        bytes += n;
        size -= n;
    }
    return true;
}

bool KytMemory_IsZero(const void* buffer, size_t size)
{
    return KytMemory_EqualsValue(buffer, 0, size);
}

int64_t KytMemory_FindMarker(const void* buffer, uint32_t size, const void* marker, size_t markerLength)
{
    if (!buffer || !marker || markerLength == 0 || markerLength > size)
        return -1;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    const auto* first = static_cast<const uint8_t*>(marker);
    const size_t last = size - markerLength;
    for (size_t offset = 0; offset <= last;) {
        // Scans only starts that leave room for the whole marker, which keeps the memcmp in
        // bounds: size 10 and marker length 4 make last 6, so offset 0 scans 7 bytes.
        const void* hit = std::memchr(bytes + offset, *first, last - offset + 1);
        if (!hit)
            return -1;
        offset = static_cast<size_t>(static_cast<const uint8_t*>(hit) - bytes);
        if (std::memcmp(bytes + offset, first, markerLength) == 0)
            return static_cast<int64_t>(offset);
        // Steps one byte, not a marker length, so an overlapping match is still found.
        ++offset;
    }
    return -1;
}
