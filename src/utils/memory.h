// Byte-buffer helpers.
#pragma once

#include <cstddef>
#include <cstdint>

// The smallest multiple of alignment that is not below size; size itself for an alignment of 0, and 0 when the
// multiple does not fit in size_t.
size_t KytMemory_AlignSize(size_t size, size_t alignment);
void KytMemory_SetValue(void* buffer, uint8_t value, size_t size);
// TRUE when every byte equals value (TRUE for size 0, FALSE for a NULL buffer of some size).
bool KytMemory_EqualsValue(const void* buffer, uint8_t value, size_t size);
bool KytMemory_IsZero(const void* buffer, size_t size);
// Offset of the first occurrence of the marker; -1 when absent, or when the marker is NULL, empty or longer
// than the buffer.
int64_t KytMemory_FindMarker(const void* buffer, uint32_t size, const void* marker, size_t markerLength);
