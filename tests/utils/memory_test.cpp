/*
 * Tests the byte-range helpers with fixed inputs: rounding a size up to a multiple, filling and
 * comparing with one value, and finding a byte sequence. Each test builds its own buffers, so the
 * order in which they run does not matter. Null pointers, empty ranges and a search text longer
 * than the data are covered beside the normal cases.
 */
#include "utils/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

TEST(Memory, AlignSize)
{
    struct Case {
        size_t size, alignment, expected;
    };
    // The alignment need not be a power of two: 10 by 3 gives 12. An alignment of 0 leaves the
    // size as it is.
    const Case cases[] = {
        {0, 16, 0},
        {1, 16, 16},
        {16, 16, 16},
        {17, 16, 32},
        {10, 3, 12},
        {7, 1, 7},
        {7, 0, 7},
        {SIZE_MAX - 3, 8, 0}, // the multiple does not fit: no wrapped-around small size
        {SIZE_MAX, 1, SIZE_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " by " << c.alignment);
        EXPECT_EQ(KytMemory_AlignSize(c.size, c.alignment), c.expected);
    }
}

TEST(Memory, SetAndEqualsValue)
{
    // Sizes around the comparison chunk of 256 bytes, with a stray byte first, in a chunk border and last.
    for (size_t size : {1u, 255u, 256u, 257u, 1000u}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> buffer(size);
        KytMemory_SetValue(buffer.data(), 0xAB, size);
        EXPECT_TRUE(KytMemory_EqualsValue(buffer.data(), 0xAB, size));
        EXPECT_FALSE(KytMemory_IsZero(buffer.data(), size));
        // Restoring the byte after each probe leaves exactly one mismatch at a time. For size 1
        // all three positions are 0.
        for (size_t at : {size_t{0}, size / 2, size - 1}) {
            buffer[at] = 0xAC;
            EXPECT_FALSE(KytMemory_EqualsValue(buffer.data(), 0xAB, size));
            buffer[at] = 0xAB;
        }
        KytMemory_SetValue(buffer.data(), 0, size);
        EXPECT_TRUE(KytMemory_IsZero(buffer.data(), size));
    }
    // An empty range matches even without a buffer, while a null buffer with a size does not match
    // and must not be written to.
    EXPECT_TRUE(KytMemory_EqualsValue(nullptr, 1, 0));
    EXPECT_FALSE(KytMemory_EqualsValue(nullptr, 0, 4));
    KytMemory_SetValue(nullptr, 1, 4);
}

TEST(Memory, FindMarker)
{
    const uint8_t data[] = {'-', '-', 'b', 'o', 'u', 'n', 'd', '-', '-', 'b', 'o', 'u', 'n', 'd', 'a', 'r', 'y'};
    const uint32_t size = sizeof data;
    // The bytes from 2 on match only as far as "bound", so the search has to carry on to the full
    // match at 9.
    EXPECT_EQ(KytMemory_FindMarker(data, size, "boundary", 8), 9);
    EXPECT_EQ(KytMemory_FindMarker(data, size, "--", 2), 0);
    EXPECT_EQ(KytMemory_FindMarker(data, size, "ry", 2), 15);
    EXPECT_EQ(KytMemory_FindMarker(data, size, data, size), 0);
    EXPECT_EQ(KytMemory_FindMarker(data, size, "boundarx", 8), -1);
    EXPECT_EQ(KytMemory_FindMarker(data, size, "y?", 2), -1); // would end past the buffer
    EXPECT_EQ(KytMemory_FindMarker(data, size, "", 0), -1);
    EXPECT_EQ(KytMemory_FindMarker(data, size, nullptr, 2), -1);
    EXPECT_EQ(KytMemory_FindMarker(data, 2, "--b", 3), -1);
    EXPECT_EQ(KytMemory_FindMarker(nullptr, 2, "--", 2), -1);
}

} // namespace
