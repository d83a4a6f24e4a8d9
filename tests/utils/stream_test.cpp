/*
 * Tests a byte stream that combines storage, a cursor, a length, a capacity and an ownership flag.
 * The usual path is to check for room, write fields at the cursor, seal the length, move the
 * cursor back, then check and read the fields again. Reads are bounded by the length, while writes
 * may grow the storage by doubling its capacity. Growth replaces a buffer lent by the caller with
 * an owned one, so the tests look at ownership and at the old buffer as well as at the bytes.
 */
#include "utils/stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Copies bytes by offset from the start of the storage, without using or moving the cursor.
std::vector<uint8_t> Bytes(const KytStream& s, size_t from, size_t n)
{
    return std::vector<uint8_t>(s.buffer + from, s.buffer + from + n);
}

TEST(Stream, NewAndInitSetFieldsAndOwnership)
{
    // A null buffer asks for allocated storage, whose length starts out equal to its capacity.
    KytStream* heap = KytStream_New(nullptr, 2048, false);
    ASSERT_NE(heap, nullptr);
    EXPECT_NE(heap->buffer, nullptr);
    EXPECT_EQ(heap->pointer, heap->buffer);
    EXPECT_EQ(heap->length, 2048u);
    EXPECT_EQ(heap->capacity, 2048u);
    EXPECT_TRUE(heap->owner); // allocated storage is owned whatever was passed
    KytStream_Free(heap);

    uint8_t storage[16] = {};
    KytStream* over = KytStream_New(storage, sizeof storage, false);
    ASSERT_NE(over, nullptr);
    EXPECT_EQ(over->buffer, storage);
    EXPECT_FALSE(over->owner);
    KytStream_Free(over); // must not free the caller's buffer

    EXPECT_EQ(KytStream_Init(nullptr, storage, sizeof storage, false), nullptr);
    KytStream s;
    // The record is uninitialised at this point, so Init has to set every field itself.
    ASSERT_EQ(KytStream_Init(&s, nullptr, 64, false), &s);
    EXPECT_TRUE(s.owner);
    EXPECT_EQ(s.capacity, 64u);
    // Clears the fields as well as the storage, so no stale pointer or ownership flag is left in
    // the record.
    KytStream_Uninit(&s);
    EXPECT_EQ(s.buffer, nullptr);
    EXPECT_EQ(s.pointer, nullptr);
    EXPECT_EQ(s.length, 0u);
    EXPECT_EQ(s.capacity, 0u);
    EXPECT_FALSE(s.owner);

    // A record may be initialised again after Uninit.
    ASSERT_EQ(KytStream_Init(&s, storage, 8, false), &s);
    EXPECT_EQ(s.capacity, 8u);
    KytStream_Uninit(&s);

    // Both cleanup calls accept null.
    KytStream_Uninit(nullptr);
    KytStream_Free(nullptr);
}

TEST(Stream, FieldsAreLittleEndianAndRoundTrip)
{
    uint8_t storage[64] = {};
    KytStream s;
    KytStream_Init(&s, storage, sizeof storage, false);
    // One check covers all the writes below; the sizes add up to 35, the end position expected
    // later.
    ASSERT_TRUE(KytStream_CheckSafeWrite(&s, 1 + 2 + 4 + 8 + 2 + 4 + 8 + 1 + 3 + 2));
    KytStream_Write_UINT8(&s, 0xA5);
    KytStream_Write_UINT16(&s, 0x1234);
    KytStream_Write_UINT32(&s, 0x89ABCDEFu);
    KytStream_Write_UINT64(&s, 0x0102030405060708ull);
    KytStream_Write_INT16(&s, -2);
    KytStream_Write_INT32(&s, -3);
    KytStream_Write_INT64(&s, INT64_MIN);
    KytStream_Write_INT8(&s, -128);
    KytStream_Write(&s, "xyz", 3);
    KytStream_Zero(&s, 2);
    const size_t end = KytStream_GetPosition(&s);
    EXPECT_EQ(end, 35u);

    // INT64_MIN shows up as seven zero bytes and 0x80, directly followed by the 0x80 of the 8-bit
    // -128.
    const std::vector<uint8_t> expected = {0xA5, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89, 0x08, 0x07, 0x06, 0x05, 0x04,
                                           0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFD, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00,
                                           0x00, 0x00, 0x00, 0x00, 0x80, 0x80, 'x',  'y',  'z',  0x00, 0x00};
    EXPECT_EQ(Bytes(s, 0, end), expected);

    // Sets the length to the cursor, so it must come before the move back to 0; the other way
    // round the length would be 0.
    KytStream_SealLength(&s);
    EXPECT_EQ(s.length, end);
    KytStream_SetPosition(&s, 0);
    EXPECT_EQ(KytStream_GetRemainingLength(&s), end);
    ASSERT_TRUE(KytStream_CheckSafeRead(&s, end));
    EXPECT_EQ(KytStream_Read_UINT8(&s), 0xA5);
    EXPECT_EQ(KytStream_Read_UINT16(&s), 0x1234);
    EXPECT_EQ(KytStream_Read_UINT32(&s), 0x89ABCDEFu);
    EXPECT_EQ(KytStream_Read_UINT64(&s), 0x0102030405060708ull);
    EXPECT_EQ(KytStream_Read_INT16(&s), -2);
    EXPECT_EQ(KytStream_Read_INT32(&s), -3);
    EXPECT_EQ(KytStream_Read_INT64(&s), INT64_MIN);
    EXPECT_EQ(KytStream_Read_INT8(&s), -128);
    char text[3];
    KytStream_Read(&s, text, 3);
    EXPECT_EQ(std::memcmp(text, "xyz", 3), 0);
    KytStream_Seek(&s, 2);
    EXPECT_EQ(KytStream_GetRemainingLength(&s), 0u);
    // Five bytes back from 35 is 30, where "xyz" begins ahead of the two zero bytes.
    KytStream_Rewind(&s, 5);
    EXPECT_EQ(KytStream_GetPosition(&s), end - 5);
    EXPECT_EQ(KytStream_Read_UINT8(&s), 'x');
}

TEST(Stream, CheckSafeReadBounds)
{
    uint8_t storage[32] = {};
    KytStream s;
    KytStream_Init(&s, storage, sizeof storage, false);
    // Less than the 32 bytes of storage, so the checks below show that the length is the limit for
    // reads.
    s.length = 10;
    KytStream_SetPosition(&s, 4);
    // 4 + 6 reaches exactly the length of 10; one byte more does not fit.
    EXPECT_TRUE(KytStream_CheckSafeRead(&s, 6));
    EXPECT_FALSE(KytStream_CheckSafeRead(&s, 7));
    // Adding this to position 4 would wrap around to 3 and look readable, so the check must not
    // rely on a plain sum.
    EXPECT_FALSE(KytStream_CheckSafeRead(&s, SIZE_MAX));

    KytStream_SetPosition(&s, 10);
    // At the exact end a read of 0 bytes is still allowed.
    EXPECT_TRUE(KytStream_CheckSafeRead(&s, 0));
    EXPECT_FALSE(KytStream_CheckSafeRead(&s, 1));

    // Beyond length (still inside capacity) nothing is readable, not even 0 bytes.
    KytStream_SetPosition(&s, 11);
    EXPECT_FALSE(KytStream_CheckSafeRead(&s, 0));
    EXPECT_FALSE(KytStream_CheckSafeRead(&s, 1));
    EXPECT_EQ(KytStream_GetRemainingLength(&s), 0u);
    KytStream_SetPosition(&s, 0);
    EXPECT_EQ(s.pointer, storage);

    // A cursor below the start of the storage.
    KytStream below = {storage + 4, storage, 10, 10, false};
    // Even a request for 0 bytes fails, because the offset of such a cursor has no meaning.
    EXPECT_FALSE(KytStream_CheckSafeRead(&below, 0));
    EXPECT_FALSE(KytStream_CheckSafeWrite(&below, 0));
    EXPECT_EQ(KytStream_Format(&below, "x"), -1);

    EXPECT_FALSE(KytStream_CheckSafeRead(nullptr, 0));
}

TEST(Stream, EnsureCapacityDoubles)
{
    struct Case {
        size_t capacity, asked, expected;
    };
    // Capacity doubles until the request fits: 2048 passes 4096 and stops at 8192 for 5000, and 1
    // becomes 4 for 3. A request that already fits changes nothing.
    const Case cases[] = {{256, 1000, 1024}, {2048, 5000, 8192}, {100, 100, 100}, {100, 50, 100}, {1, 3, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.capacity << " asked " << c.asked);
        KytStream* s = KytStream_New(nullptr, c.capacity, true);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(KytStream_EnsureCapacity(s, c.asked));
        EXPECT_EQ(s->capacity, c.expected);
        // Growing also raises the length to the new capacity, so data written afterwards has to be
        // sealed again to get its real length.
        EXPECT_EQ(s->length, c.expected);
        KytStream_Free(s);
    }
}

TEST(Stream, RemainingCapacityGrowsAndZeroFills)
{
    KytStream* s = KytStream_New(nullptr, 100, true);
    ASSERT_NE(s, nullptr);
    std::memset(s->buffer, 0xEE, 100);
    s->length = 95;
    KytStream_SetPosition(s, 90);
    // 90 + 10 just fits into 100, so the length stays at 95 although the room reaches beyond it.
    EXPECT_TRUE(KytStream_EnsureRemainingCapacity(s, 10));
    EXPECT_EQ(s->capacity, 100u);
    EXPECT_EQ(s->length, 95u); // no growth, nothing changed

    // 90 + 20 needs 110 bytes, so the capacity doubles to 200.
    ASSERT_TRUE(KytStream_EnsureRemainingCapacity(s, 20));
    EXPECT_EQ(s->capacity, 200u);
    EXPECT_EQ(s->length, 200u);
    // Growing may move the storage, so the cursor has to be set again from its offset; the old
    // bytes are kept and the new half is zeroed.
    EXPECT_EQ(KytStream_GetPosition(s), 90u);
    EXPECT_EQ(s->buffer[99], 0xEE);
    EXPECT_EQ(Bytes(*s, 100, 100), std::vector<uint8_t>(100, 0));

    // A request that cannot be represented fails and changes nothing.
    const KytStream before = *s;
    // 90 + SIZE_MAX would wrap to 89 and seem to fit.
    EXPECT_FALSE(KytStream_CheckSafeWrite(s, SIZE_MAX));
    EXPECT_EQ(std::memcmp(&before, s, sizeof before), 0);
    KytStream_Free(s);
}

TEST(Stream, GrowthLeavesCallerBufferAndTakesOwnership)
{
    uint8_t storage[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    KytStream s;
    KytStream_Init(&s, storage, sizeof storage, false);
    KytStream_SetPosition(&s, 6);
    // 6 + 4 is more than 8. Storage that belongs to the caller cannot be resized in place, so its
    // bytes move to a new block that the stream owns.
    ASSERT_TRUE(KytStream_CheckSafeWrite(&s, 4));
    EXPECT_TRUE(s.owner);
    EXPECT_NE(s.buffer, storage);
    EXPECT_EQ(s.capacity, 16u);
    EXPECT_EQ(KytStream_GetPosition(&s), 6u);
    KytStream_Write_UINT32(&s, 0xFFFFFFFFu);
    EXPECT_EQ(Bytes(s, 0, 6), std::vector<uint8_t>({1, 2, 3, 4, 5, 6}));
    // The write covered bytes 6 to 9, and the rest up to 16 must be zero.
    EXPECT_EQ(Bytes(s, 10, 6), std::vector<uint8_t>(6, 0));
    const uint8_t original[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(storage, original, sizeof storage), 0);
    KytStream_Uninit(&s); // frees only the heap copy (a free of the stack array would abort under ASan)
}

TEST(Stream, CheckSafeWriteCoversCursorBeyondCapacity)
{
    // Growing to capacity + n alone would give 200 bytes here, too few for a
    // cursor at 300; the check must leave room where the cursor really is.
    KytStream* s = KytStream_New(nullptr, 100, true);
    ASSERT_NE(s, nullptr);
    // The cursor may be placed beyond the storage; only the check before the write makes that
    // position usable.
    KytStream_SetPosition(s, 300);
    ASSERT_TRUE(KytStream_CheckSafeWrite(s, 4));
    EXPECT_GE(s->capacity, 304u);
    EXPECT_EQ(KytStream_GetPosition(s), 300u);
    KytStream_Write_UINT32(s, 7);

    KytStream_SetPosition(s, s->capacity + 100);
    EXPECT_EQ(KytStream_Format(s, "%s", "abc"), 3);
    // Format leaves the cursor on the NUL, so the storage has to reach at least one byte past it.
    EXPECT_GE(s->capacity, KytStream_GetPosition(s) + 1);
    KytStream_Free(s);
}

TEST(Stream, ZeroCapacityNeverGrows)
{
    uint8_t storage[1] = {0x55};
    KytStream s;
    KytStream_Init(&s, storage, 0, false);
    // Writing nothing needs no growth. A request for one byte is refused, because doubling 0 would
    // never reach any size.
    EXPECT_TRUE(KytStream_CheckSafeWrite(&s, 0));
    EXPECT_FALSE(KytStream_CheckSafeWrite(&s, 1));
    EXPECT_FALSE(KytStream_EnsureCapacity(&s, 1));
    EXPECT_EQ(KytStream_Format(&s, "x"), -1);
    EXPECT_EQ(KytStream_Format(&s, "%s", ""), -1); // the NUL needs a byte too
    EXPECT_EQ(s.buffer, storage);
    EXPECT_EQ(s.capacity, 0u);
    EXPECT_FALSE(s.owner);
    // The byte behind the zero-sized range belongs to the caller and must be left as it was.
    EXPECT_EQ(storage[0], 0x55);
    KytStream_Uninit(&s);

    // A stream with no capacity can still be created, but it cannot grow either.
    KytStream* empty = KytStream_New(nullptr, 0, false);
    ASSERT_NE(empty, nullptr);
    EXPECT_FALSE(KytStream_EnsureCapacity(empty, 1));
    KytStream_Free(empty);
}

TEST(Stream, FormatFitsOrGrows)
{
    KytStream* s = KytStream_New(nullptr, 100, true);
    ASSERT_NE(s, nullptr);
    // The result leaves out the NUL. The comparison below takes 17 bytes to include it.
    EXPECT_EQ(KytStream_Format(s, "GET %s HTTP/1.1\r\n", "/"), 16);
    EXPECT_EQ(s->capacity, 100u);
    EXPECT_EQ(std::memcmp(s->buffer, "GET / HTTP/1.1\r\n", 17), 0);

    KytStream_SetPosition(s, 90);
    // 90 + 20 characters + 1 for the NUL is 111, more than 100, so the stream grows before the
    // text is stored.
    EXPECT_EQ(KytStream_Format(s, "Content-Length: %d\r\n", 42), 20);
    EXPECT_EQ(s->capacity, 200u);
    // The cursor moves by the text only, so the next write starts on the NUL and replaces it.
    EXPECT_EQ(KytStream_GetPosition(s), 110u);
    EXPECT_STREQ(reinterpret_cast<const char*>(s->buffer + 90), "Content-Length: 42\r\n");
    EXPECT_EQ(s->buffer[110], 0);
    KytStream_Free(s);

    // Exactly one byte short: the text fits, the NUL does not.
    uint8_t storage[4];
    KytStream t;
    KytStream_Init(&t, storage, sizeof storage, false);
    EXPECT_EQ(KytStream_Format(&t, "abcd"), 4);
    EXPECT_TRUE(t.owner);
    EXPECT_EQ(t.capacity, 16u); // capacity + length + 1 = 9, doubled from 4
    EXPECT_STREQ(reinterpret_cast<const char*>(t.buffer), "abcd");
    KytStream_Uninit(&t);
}

} // namespace
