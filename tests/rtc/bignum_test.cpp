/*
 * Checks the big-number functions for their hex and byte forms, arithmetic, failure codes and
 * random values. Operands come in through FromHex, and results are compared as bytes or hex text,
 * so most checks also exercise the conversions. Functions that return a number, a count or a truth
 * value report through a status pointer, while SetI and the arithmetic return the status itself. A
 * failed operation must leave its result number as it was.
 */
#include "rtc/bignum.h"

#include "utils/string.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Lets each test hold its numbers in a unique_ptr, so they are freed even when an ASSERT leaves
// the test early.
struct NumberDeleter {
    void operator()(KytCCBigNum* n) const { KytCCBigNumFree(n); }
};
using Number = std::unique_ptr<KytCCBigNum, NumberDeleter>;

// The status starts at 1 so that success has to be written by the call. EXPECT is used because
// GoogleTest's fatal assertions need a function that returns void.
Number FromHex(const char* hex)
{
    int32_t status = 1;
    Number n(CCBigNumFromHexString(&status, hex));
    EXPECT_EQ(status, KYT_CC_SUCCESS) << hex;
    EXPECT_NE(n, nullptr) << hex;
    return n;
}

std::vector<uint8_t> ToBytes(const KytCCBigNum* n)
{
    // One guard byte follows the expected size. For "0102" the buffer is AA AA AA and becomes 01
    // 02 AA. Zero still gets a one-byte buffer, so data() points to real storage.
    std::vector<uint8_t> out(KytCCBigNumByteCount(n) + 1, 0xAA);
    int32_t status = 1;
    const uint32_t written = KytCCBigNumToData(&status, n, out.data());
    EXPECT_EQ(status, KYT_CC_SUCCESS);
    EXPECT_EQ(out.back(), 0xAA); // nothing past the byte count
    // Cut to the count the call returned, so a disagreement with KytCCBigNumByteCount shows up in
    // the comparison.
    out.resize(written);
    return out;
}

// Lower-case hex of the big-endian form, "" for zero.
std::string ToHex(const KytCCBigNum* n)
{
    const std::vector<uint8_t> bytes = ToBytes(n);
    // The two spare characters leave room for a terminator and keep the buffer non-empty for zero.
    std::vector<char> text(2 * bytes.size() + 2);
    KytString_BinToHex(bytes.data(), text.data(), bytes.size(), 0);
    // Two digits for each byte, so a leading zero digit stays: 2^64 prints as
    // "010000000000000000". The expected texts must be written that way.
    return std::string(text.data(), 2 * bytes.size());
}

TEST(BigNum, HexTextAndByteForms)
{
    struct Case {
        const char* text;
        std::vector<uint8_t> bytes;
    };
    // Text is taken in pairs from the left, so "abc" is AB 0C, or 43788, and not the number 0xABC,
    // 2748. In "1g2" the pair "1g" gives 0x10 and the lone "2" gives 0x02.
    const Case cases[] = {
        {"2", {0x02}},
        {"0102", {0x01, 0x02}},
        {"abc", {0xAB, 0x0C}}, // odd length: the last character alone is the last byte
        {"ABC", {0xAB, 0x0C}},
        {"00ff", {0xFF}}, // leading zero bytes are not part of the byte form
        {"", {}},
        {"zz", {}}, // characters outside the digits count as 0
        {"1g2", {0x10, 0x02}},
        {"ffffffffffffffffffffffffffffffff01",
         std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                              0xFF, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Number n = FromHex(c.text);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(KytCCBigNumByteCount(n.get()), c.bytes.size());
        EXPECT_EQ(ToBytes(n.get()), c.bytes);
        int32_t status = 1;
        // Zero is the one value without bytes, so an empty expected list doubles as the expected
        // answer here.
        EXPECT_EQ(KytCCBigNumIsZero(&status, n.get()), c.bytes.empty());
        EXPECT_EQ(status, KYT_CC_SUCCESS);

        // The byte form reads back to the same number, also with leading zeros.
        std::vector<uint8_t> padded(3, 0);
        padded.insert(padded.end(), c.bytes.begin(), c.bytes.end());
        Number back(KytCCBigNumFromData(&status, padded.data(), padded.size()));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(ToBytes(back.get()), c.bytes);
    }
    int32_t status = 1;
    // Null text gives a null number but a success status, so a caller has to test the pointer as
    // well.
    EXPECT_EQ(CCBigNumFromHexString(&status, nullptr), nullptr);
    EXPECT_EQ(status, KYT_CC_SUCCESS);
}

TEST(BigNum, ZeroAndSmallValues)
{
    int32_t status = 1;
    Number zero(KytCCCreateBigNum(&status));
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(KytCCBigNumByteCount(zero.get()), 0u);
    uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    // Zero has no bytes, so the output buffer is left untouched.
    EXPECT_EQ(KytCCBigNumToData(&status, zero.get(), out), 0u);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_TRUE(KytCCBigNumIsZero(&status, zero.get()));

    // One number is set to 8 bytes, then 2, then none, which would expose high bytes left over
    // from a longer value.
    ASSERT_EQ(KytCCBigNumSetI(zero.get(), UINT64_MAX), KYT_CC_SUCCESS);
    EXPECT_EQ(ToBytes(zero.get()), std::vector<uint8_t>(8, 0xFF));
    ASSERT_EQ(KytCCBigNumSetI(zero.get(), 0x1234), KYT_CC_SUCCESS);
    EXPECT_EQ(ToHex(zero.get()), "1234");
    ASSERT_EQ(KytCCBigNumSetI(zero.get(), 0), KYT_CC_SUCCESS);
    EXPECT_TRUE(KytCCBigNumIsZero(&status, zero.get()));

    status = 1;
    // Takes no number at all, and returns null while still reporting success.
    EXPECT_EQ(KytCCBigNumToHexString(&status), nullptr);
    EXPECT_EQ(status, KYT_CC_SUCCESS);
}

TEST(BigNum, Arithmetic)
{
    using Op2 = int32_t (*)(KytCCBigNum*, const KytCCBigNum*, const KytCCBigNum*);
    using OpI = int32_t (*)(KytCCBigNum*, const KytCCBigNum*, uint32_t);
    using Op3 = int32_t (*)(KytCCBigNum*, const KytCCBigNum*, const KytCCBigNum*, const KytCCBigNum*);
    // Exactly one of op2, opI and op3 is set in each row, and it decides how `b` and `m` are used.
    // `m` is needed only with op3.
    struct Case {
        const char* name;
        Op2 op2;
        OpI opI;
        Op3 op3;
        const char* a;
        const char* b; // second operand, or the small value in hex for the I forms
        const char* m;
        const char* expected;
    };
    // The plain rows cross word boundaries: 2^64 - 1 plus 1 carries into a ninth byte, and the Sub
    // row borrows back across it. The modular rows use small numbers that can be checked by hand.
    const Case cases[] = {
        {"Add", KytCCBigNumAdd, nullptr, nullptr, "ffffffffffffffff", "01", nullptr, "010000000000000000"},
        {"AddI", nullptr, CCBigNumAddI, nullptr, "ffffffff", "ffffffff", nullptr, "01fffffffe"},
        {"Sub", KytCCBigNumSub, nullptr, nullptr, "010000000000000000", "01", nullptr, "ffffffffffffffff"},
        {"SubI", nullptr, KytCCBigNumSubI, nullptr, "0100", "01", nullptr, "ff"},
        {"Sub to zero", KytCCBigNumSub, nullptr, nullptr, "abcdef", "abcdef", nullptr, ""},
        {"Mul", KytCCBigNumMul, nullptr, nullptr, "ffffffffffffffff", "ffffffffffffffff", nullptr,
         "fffffffffffffffe0000000000000001"},
        {"MulI", nullptr, KytCCBigNumMulI, nullptr, "0100000000", "ffffffff", nullptr, "ffffffff00000000"},
        {"Mod", KytCCBigNumMod, nullptr, nullptr, "0400", "03e9", nullptr, "17"},        // 1024 mod 1001 = 23
        {"ModAdd", nullptr, nullptr, KytCCBigNumModAdd, "03e8", "03e8", "03e9", "03e7"}, // 2000 mod 1001 = 999
        {"ModMul", nullptr, nullptr, KytCCBigNumModMul, "20", "20", "03e9", "17"},       // 1024 mod 1001
        {"ModExp", nullptr, nullptr, KytCCBigNumModExp, "02", "0a", "03e9", "17"},       // 2^10 mod 1001 = 23
        {"ModExp", nullptr, nullptr, KytCCBigNumModExp, "04", "0d", "01f1", "01bd"},     // 4^13 mod 497 = 445
        {"ModExp", nullptr, nullptr, KytCCBigNumModExp, "0123456789abcdef", "010001",
         "fffffffffffffffffffffffffffffff1", "a549bc7a54c1cc87d87504e203d35776"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.a + " " + c.b);
        int32_t status = 1;
        Number r(KytCCCreateBigNum(&status));
        Number a = FromHex(c.a);
        Number b = FromHex(c.b);
        Number m = c.m ? FromHex(c.m) : nullptr;
        int32_t rc;
        if (c.op2)
            rc = c.op2(r.get(), a.get(), b.get());
        else if (c.opI)
            rc = c.opI(r.get(), a.get(), static_cast<uint32_t>(std::stoul(c.b, nullptr, 16)));
        else
            rc = c.op3(r.get(), a.get(), b.get(), m.get());
        ASSERT_EQ(rc, KYT_CC_SUCCESS);
        EXPECT_EQ(ToHex(r.get()), c.expected);

        // The result may be written over the first operand.
        if (c.op2)
            rc = c.op2(a.get(), a.get(), b.get());
        else if (c.opI)
            rc = c.opI(a.get(), a.get(), static_cast<uint32_t>(std::stoul(c.b, nullptr, 16)));
        else
            rc = c.op3(a.get(), a.get(), b.get(), m.get());
        // This second run comes last because it destroys `a`, which the first one needed intact.
        ASSERT_EQ(rc, KYT_CC_SUCCESS);
        EXPECT_EQ(ToHex(a.get()), c.expected);
    }
}

TEST(BigNum, LibraryFailuresAreReportedAndLeaveTheResult)
{
    // The rows below hold plain pointers to these numbers, so they must stay alive until the loop
    // ends.
    Number two = FromHex("02");
    Number ten = FromHex("0a");
    Number zero = FromHex("");
    Number even = FromHex("03e8"); // 1000
    struct Case {
        const char* name;
        int32_t (*op)(KytCCBigNum*, const KytCCBigNum*, const KytCCBigNum*, const KytCCBigNum*);
        const KytCCBigNum* m;
    };
    const Case cases[] = {
        {"ModExp even modulus", KytCCBigNumModExp, even.get()},
        {"ModExp zero modulus", KytCCBigNumModExp, zero.get()},
        {"ModMul zero modulus", KytCCBigNumModMul, zero.get()},
        {"ModAdd zero modulus", KytCCBigNumModAdd, zero.get()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh 0x77 for each case serves as a marker: any partial write by the failing call
        // would change it.
        Number r = FromHex("77");
        EXPECT_EQ(c.op(r.get(), two.get(), ten.get(), c.m), KYT_CC_FAILURE);
        EXPECT_EQ(ToHex(r.get()), "77");
    }
    Number r = FromHex("77");
    EXPECT_EQ(KytCCBigNumMod(r.get(), ten.get(), zero.get()), KYT_CC_FAILURE);
    EXPECT_EQ(ToHex(r.get()), "77");

    // Null operands.
    EXPECT_EQ(KytCCBigNumAdd(nullptr, two.get(), ten.get()), KYT_CC_FAILURE);
    EXPECT_EQ(KytCCBigNumMul(r.get(), nullptr, ten.get()), KYT_CC_FAILURE);
    // A missing modulus is reported like a zero one, through the return value.
    EXPECT_EQ(KytCCBigNumModExp(r.get(), two.get(), ten.get(), nullptr), KYT_CC_FAILURE);
    EXPECT_EQ(KytCCBigNumSetI(nullptr, 1), KYT_CC_FAILURE);
}

TEST(BigNum, MemoryFailuresAreReported)
{
    // The library refuses numbers above its limb limit (80000 bytes) as an allocation failure.
    const std::vector<uint8_t> huge(80008, 0xFF);
    // Starts at 0 here, not 1, because a failure code is expected and has to be written by the
    // call.
    int32_t status = 0;
    EXPECT_EQ(KytCCBigNumFromData(&status, huge.data(), huge.size()), nullptr);
    EXPECT_EQ(status, KYT_CC_MEMORY_FAILURE);

    const std::vector<uint8_t> half(50000, 0xFF);
    Number a(KytCCBigNumFromData(&status, half.data(), half.size()));
    ASSERT_NE(a, nullptr);
    Number r = FromHex("77");
    // Each factor of 50000 bytes is within the limit, but the product would need 100000. The
    // failure therefore comes from the result and not from an operand.
    EXPECT_EQ(KytCCBigNumMul(r.get(), a.get(), a.get()), KYT_CC_MEMORY_FAILURE);
    EXPECT_EQ(ToHex(r.get()), "77");
}

TEST(BigNum, RandomNumbers)
{
    int32_t status = 1;
    Number a(KytCCBigNumCreateRandom(&status, 250));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(status, KYT_CC_SUCCESS);
    // 250 bits need 32 bytes, as 31 hold only 248. The count may be lower because leading zero
    // bytes are not part of it.
    EXPECT_LE(KytCCBigNumByteCount(a.get()), 32u);
    Number b(KytCCBigNumCreateRandom(&status, 250));
    ASSERT_NE(b, nullptr);
    EXPECT_NE(ToBytes(a.get()), ToBytes(b.get())); // equal 256-bit draws would be a 2^-256 event

    // Zero bits is a valid request and gives the number zero, not null; a negative count gives
    // null and a failure status.
    Number none(KytCCBigNumCreateRandom(&status, 0));
    ASSERT_NE(none, nullptr);
    EXPECT_TRUE(KytCCBigNumIsZero(&status, none.get()));
    EXPECT_EQ(KytCCBigNumCreateRandom(&status, -1), nullptr);
    EXPECT_EQ(status, KYT_CC_FAILURE);
}

} // namespace
