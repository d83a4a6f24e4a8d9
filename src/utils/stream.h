// Byte stream: a cursor over a byte buffer for wire readers and writers.
// Reads are bounded by length, writes by capacity; the inline field accesses
// check nothing, so a reader calls KytStream_CheckSafeRead and a writer
// KytStream_CheckSafeWrite before each fixed-size field group. Multi-byte
// fields are little-endian.
//
// Fast path: the checks are inline comparisons (only growth leaves the
// header), and each fixed-size field is one fixed-size memcpy, which the
// compiler turns into a single load or store. The field accessors take the
// stream as __restrict: the storage never overlaps the stream record, so a
// store into the storage cannot change the record's pointer and a run of
// field accesses keeps the cursor in a register.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

struct KytStream {
    uint8_t* buffer;  // start of the storage
    uint8_t* pointer; // current read or write position inside the storage
    size_t length;    // valid bytes from the start (end of readable data)
    size_t capacity;  // bytes of storage
    bool owner;       // the stream allocated (or took over) the storage and frees it with free()
};

// Without a buffer, allocates size bytes (not cleared) and owns them; NULL on failure.
KytStream* KytStream_New(uint8_t* buffer, size_t size, bool owner);
// As New on caller storage; returns the record, NULL when it is NULL or the allocation fails.
KytStream* KytStream_Init(KytStream* s, uint8_t* buffer, size_t size, bool owner);
void KytStream_Uninit(KytStream* s);
void KytStream_Free(KytStream* s);
// Grows by doubling until capacity >= n; FALSE (stream unchanged) when capacity is 0 or allocation fails.
// After growth length equals the new capacity and the added bytes are zero.
bool KytStream_EnsureCapacity(KytStream* s, size_t n);
// TRUE when n bytes fit from the position to capacity, growing the storage when they do not.
inline bool KytStream_EnsureRemainingCapacity(KytStream* s, size_t n);
inline bool KytStream_CheckSafeWrite(KytStream* s, size_t n);
// TRUE when n bytes remain between the position and length; changes nothing.
inline bool KytStream_CheckSafeRead(const KytStream* s, size_t n);
// Writes the text at the position (growing as needed), NUL after it; returns the characters written or -1.
int KytStream_Format(KytStream* s, const char* format, ...) __attribute__((format(printf, 2, 3)));

inline size_t KytStream_GetPosition(const KytStream* s)
{
    return static_cast<size_t>(s->pointer - s->buffer);
}

inline void KytStream_SetPosition(KytStream* s, size_t n)
{
    s->pointer = s->buffer + n;
}

inline void KytStream_Seek(KytStream* s, size_t n)
{
    s->pointer += n;
}

inline void KytStream_Rewind(KytStream* s, size_t n)
{
    s->pointer -= n;
}

// Length minus position; 0 when the position lies beyond length.
inline size_t KytStream_GetRemainingLength(const KytStream* s)
{
    size_t position = KytStream_GetPosition(s);
    return position < s->length ? s->length - position : 0;
}

// Marks the end of what a writer wrote: length = position.
inline void KytStream_SealLength(KytStream* s)
{
    s->length = KytStream_GetPosition(s);
}

namespace kyt_stream_detail {

// The slow path of KytStream_EnsureRemainingCapacity, out of line: checks the
// stream again and grows it.
bool GrowRemaining(KytStream* s, size_t n);

template <typename T> inline T FromLittle(T v)
{
    if constexpr (std::endian::native == std::endian::big) {
        if constexpr (sizeof(T) == 2)
            v = static_cast<T>(__builtin_bswap16(v));
        else if constexpr (sizeof(T) == 4)
            v = static_cast<T>(__builtin_bswap32(v));
        else if constexpr (sizeof(T) == 8)
            v = static_cast<T>(__builtin_bswap64(v));
    }
    return v;
}

template <typename T> inline T Load(KytStream* __restrict s)
{
    const uint8_t* p = s->pointer;
    T v;
    std::memcpy(&v, p, sizeof v);
    s->pointer += sizeof v;
    return FromLittle(v);
}

template <typename T> inline void Store(KytStream* __restrict s, T v)
{
    uint8_t* p = s->pointer;
    v = FromLittle(v);
    std::memcpy(p, &v, sizeof v);
    s->pointer = p + sizeof v;
}

} // namespace kyt_stream_detail

// TRUE at once when n bytes fit from the position to capacity; otherwise the
// storage grows (out of line).
inline bool KytStream_EnsureRemainingCapacity(KytStream* s, size_t n)
{
    if (s && s->pointer >= s->buffer) [[likely]] {
        const size_t position = static_cast<size_t>(s->pointer - s->buffer);
        if (position <= s->capacity && n <= s->capacity - position) [[likely]]
            return true;
    }
    return kyt_stream_detail::GrowRemaining(s, n);
}

inline bool KytStream_CheckSafeWrite(KytStream* s, size_t n)
{
    return KytStream_EnsureRemainingCapacity(s, n);
}

inline bool KytStream_CheckSafeRead(const KytStream* s, size_t n)
{
    if (!s || s->pointer < s->buffer) [[unlikely]]
        return false;
    const size_t position = static_cast<size_t>(s->pointer - s->buffer);
    return position <= s->length && n <= s->length - position;
}

inline uint8_t KytStream_Read_UINT8(KytStream* __restrict s)
{
    return *s->pointer++;
}

inline uint16_t KytStream_Read_UINT16(KytStream* __restrict s)
{
    return kyt_stream_detail::Load<uint16_t>(s);
}

inline uint32_t KytStream_Read_UINT32(KytStream* __restrict s)
{
    return kyt_stream_detail::Load<uint32_t>(s);
}

inline uint64_t KytStream_Read_UINT64(KytStream* __restrict s)
{
    return kyt_stream_detail::Load<uint64_t>(s);
}

inline int8_t KytStream_Read_INT8(KytStream* __restrict s)
{
    return static_cast<int8_t>(KytStream_Read_UINT8(s));
}

inline int16_t KytStream_Read_INT16(KytStream* __restrict s)
{
    return static_cast<int16_t>(KytStream_Read_UINT16(s));
}

inline int32_t KytStream_Read_INT32(KytStream* __restrict s)
{
    return static_cast<int32_t>(KytStream_Read_UINT32(s));
}

inline int64_t KytStream_Read_INT64(KytStream* __restrict s)
{
    return static_cast<int64_t>(KytStream_Read_UINT64(s));
}

// Copies n bytes from the position into destination.
inline void KytStream_Read(KytStream* __restrict s, void* destination, size_t n)
{
    const uint8_t* p = s->pointer;
    if (n)
        std::memcpy(destination, p, n);
    s->pointer += n;
}

inline void KytStream_Write_UINT8(KytStream* __restrict s, uint8_t v)
{
    uint8_t* p = s->pointer;
    *p = v;
    s->pointer = p + 1;
}

inline void KytStream_Write_UINT16(KytStream* __restrict s, uint16_t v)
{
    kyt_stream_detail::Store(s, v);
}

inline void KytStream_Write_UINT32(KytStream* __restrict s, uint32_t v)
{
    kyt_stream_detail::Store(s, v);
}

inline void KytStream_Write_UINT64(KytStream* __restrict s, uint64_t v)
{
    kyt_stream_detail::Store(s, v);
}

inline void KytStream_Write_INT8(KytStream* __restrict s, int8_t v)
{
    KytStream_Write_UINT8(s, static_cast<uint8_t>(v));
}

inline void KytStream_Write_INT16(KytStream* __restrict s, int16_t v)
{
    KytStream_Write_UINT16(s, static_cast<uint16_t>(v));
}

inline void KytStream_Write_INT32(KytStream* __restrict s, int32_t v)
{
    KytStream_Write_UINT32(s, static_cast<uint32_t>(v));
}

inline void KytStream_Write_INT64(KytStream* __restrict s, int64_t v)
{
    KytStream_Write_UINT64(s, static_cast<uint64_t>(v));
}

// Copies n bytes from source to the position.
inline void KytStream_Write(KytStream* __restrict s, const void* source, size_t n)
{
    uint8_t* p = s->pointer;
    if (n)
        std::memcpy(p, source, n);
    s->pointer = p + n;
}

// Writes n zero bytes.
inline void KytStream_Zero(KytStream* __restrict s, size_t n)
{
    uint8_t* p = s->pointer;
    if (n)
        std::memset(p, 0, n);
    s->pointer = p + n;
}
