/*
 * These tests pin down how a GUID maps between its 16 bytes in memory and its text form, and how
 * two GUIDs are ordered. A fixed byte sample gives predictable text, while malformed strings and
 * null pointers check the refusals. Generated GUIDs can only be tested for being non-nil and
 * different from each other.
 */
#include "utils/guid.h"
#include "utils/string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Copies raw memory into the struct, so the test controls the in-memory layout and not the field
// values. Taking the array by reference makes the compiler insist on exactly 16 bytes.
KytGuid FromBytes(const uint8_t (&bytes)[16])
{
    KytGuid guid;
    std::memcpy(&guid, bytes, sizeof guid);
    return guid;
}

// The sixteen values all differ, so any swapped or lost byte changes the result.
const uint8_t kSampleBytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

TEST(Guid, TextFormRoundTrip)
{
    const KytGuid guid = FromBytes(kSampleBytes);
    char text[KYT_GUID_STRING_LENGTH + 1];
    // Filling the buffer with a visible character means a missing terminator is not hidden by a
    // zero that happened to be there.
    std::memset(text, '#', sizeof text);
    ASSERT_TRUE(KytGuid_BinToStr(&guid, text, 0));
    // The first three fields are printed as little-endian numbers: bytes 00 11 22 33 become
    // 33221100, 44 55 become 5544 and 66 77 become 7766. The last eight bytes appear in memory
    // order.
    EXPECT_STREQ(text, "33221100-5544-7766-8899-aabbccddeeff");
    ASSERT_TRUE(KytGuid_BinToStr(&guid, text, KYT_STRING_HEX_UPPERCASE));
    EXPECT_STREQ(text, "33221100-5544-7766-8899-AABBCCDDEEFF");

    KytGuid back = {};
    ASSERT_TRUE(KytGuid_StrToBin("33221100-5544-7766-8899-aabbccddeeff", &back));
    EXPECT_EQ(std::memcmp(&back, kSampleBytes, 16), 0);
    // Parsing accepts upper and lower case mixed within one string.
    ASSERT_TRUE(KytGuid_StrToBin("33221100-5544-7766-8899-AABBccddEEFF", &back));
    EXPECT_EQ(std::memcmp(&back, kSampleBytes, 16), 0);

    EXPECT_FALSE(KytGuid_BinToStr(nullptr, text, 0));
    EXPECT_FALSE(KytGuid_BinToStr(&guid, nullptr, 0));
}

TEST(Guid, StrToBinRejectsMalformedText)
{
    const char* bad[] = {
        "33221100-5544-7766-8899-aabbccddeef",   // 35 characters
        "33221100-5544-7766-8899-aabbccddeeff0", // 37 characters
        "332211005-544-7766-8899-aabbccddeeff",  // dash moved
        "33221100-5544-7766-8899aaabbccddeeff",  // dash missing
        "33221100-5544-7766-8899-aabbccddeefg",  // not a hex digit
        "g3221100-5544-7766-8899-aabbccddeeff",  "33221100-5544-7766-8899-aabbccdd eeff", "",
    };
    // The output starts with known non-zero content, so a parser that writes some fields before it
    // finds the error is caught by the memcmp below.
    const KytGuid untouched = FromBytes(kSampleBytes);
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        KytGuid guid = untouched;
        EXPECT_FALSE(KytGuid_StrToBin(text, &guid));
        EXPECT_EQ(std::memcmp(&guid, &untouched, sizeof guid), 0);
    }
    KytGuid guid;
    EXPECT_FALSE(KytGuid_StrToBin(nullptr, &guid));
    EXPECT_FALSE(KytGuid_StrToBin("33221100-5544-7766-8899-aabbccddeeff", nullptr));
}

TEST(Guid, NilCopyAndCompare)
{
    KytGuid nil;
    // A non-zero pattern proves that SetNil really overwrites the struct.
    std::memset(&nil, 0x5A, sizeof nil);
    KytGuid_SetNil(&nil);
    EXPECT_TRUE(KytGuid_IsNil(&nil));
    // A null pointer counts as the nil GUID in IsNil, Compare and IsEqual. Copy, in contrast,
    // refuses null on either side.
    EXPECT_TRUE(KytGuid_IsNil(nullptr));
    EXPECT_EQ(KytGuid_Compare(nullptr, &nil), 0);
    EXPECT_TRUE(KytGuid_IsEqual(nullptr, &nil));

    const KytGuid sample = FromBytes(kSampleBytes);
    EXPECT_FALSE(KytGuid_IsNil(&sample));
    EXPECT_EQ(KytGuid_Compare(&nil, &sample), -1);
    EXPECT_EQ(KytGuid_Compare(&sample, nullptr), 1);

    KytGuid copy;
    ASSERT_TRUE(KytGuid_Copy(&copy, &sample));
    EXPECT_TRUE(KytGuid_IsEqual(&copy, &sample));
    EXPECT_EQ(KytGuid_Compare(&copy, &sample), 0);
    EXPECT_FALSE(KytGuid_Copy(nullptr, &sample));
    EXPECT_FALSE(KytGuid_Copy(&copy, nullptr));

    // Field order decides before the bytes, and every field compares unsigned.
    struct Case {
        KytGuid a, b;
        int expected;
    };
    // In the first row the smaller first field wins although its byte 0xFF is larger. The values
    // 0x80000000, 0xFFFF and 0x80 would be negative if read as signed numbers of their width,
    // which would reverse the result. The last row differs only in the final byte.
    const Case cases[] = {
        {{1, 0, 0, {0xFF}}, {2, 0, 0, {0}}, -1},
        {{0x80000000u, 0, 0, {}}, {1, 0, 0, {}}, 1},
        {{1, 0xFFFF, 0, {}}, {1, 1, 0, {}}, 1},
        {{1, 1, 2, {}}, {1, 1, 3, {}}, -1},
        {{1, 1, 1, {0, 0x80}}, {1, 1, 1, {0, 0x7F}}, 1},
        {{1, 1, 1, {0, 0, 0, 0, 0, 0, 0, 1}}, {1, 1, 1, {0, 0, 0, 0, 0, 0, 0, 2}}, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KytGuid_Compare(&c.a, &c.b), c.expected);
        // Swapping the operands must flip the sign, so each row tests both directions.
        EXPECT_EQ(KytGuid_Compare(&c.b, &c.a), -c.expected);
        EXPECT_FALSE(KytGuid_IsEqual(&c.a, &c.b));
    }
}

TEST(Guid, GenerateFillsRandomBytes)
{
    KytGuid a, b;
    // Starting from nil means a Generate that reported success without writing anything would fail
    // the checks below.
    KytGuid_SetNil(&a);
    KytGuid_SetNil(&b);
    ASSERT_TRUE(KytGuid_Generate(&a));
    ASSERT_TRUE(KytGuid_Generate(&b));
    // Two draws of 128 random bits are equal, or nil, with negligible chance.
    EXPECT_FALSE(KytGuid_IsNil(&a));
    EXPECT_FALSE(KytGuid_IsEqual(&a, &b));
    EXPECT_FALSE(KytGuid_Generate(nullptr));
}

} // namespace
