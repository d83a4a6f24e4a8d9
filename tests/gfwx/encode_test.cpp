/*
 * Checks the bit-level coder from the bottom up: BitWriter and BitReader, then the unsigned,
 * signed and interleaved codes, then encode_block and decode_block on small planes. Bits fill
 * 32-bit words from the top, and words are stored little-endian. A writer must be flushed before
 * its bytes are counted or read, and a reader has to ask for the codes in the order and with the k
 * they were written with. Expected block bytes are built from the primitive codes, whose own bytes
 * are pinned first.
 */
#include "gfwx/encode.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace gfwx::encode;
using gfwx::Encoder;

namespace {

// Runs write on a fresh writer over a 64-byte slot, pads, and returns the bytes written.
std::vector<uint8_t> Written(const std::function<void(BitWriter&)>& write)
{
    // The nonzero fill makes a byte that was counted but not written show up in the comparison.
    std::vector<uint8_t> slot(64, 0xEE);
    BitWriter w(slot.data(), slot.size());
    write(w);
    w.flush_write_word();
    EXPECT_FALSE(w.error());
    slot.resize(w.bytes_written());
    return slot;
}

std::string Hex(const std::vector<uint8_t>& bytes)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

} // namespace

TEST(GfwxBits, GoldenCodes)
{
    // A code is value >> k zeros, a 1, then the low k bits: 5 with k = 1 is 00 1 1. From twelve
    // zeros on it escapes: 30 with k = 1 writes twelve zeros, then 30 - 24 = 6 with k = 5 as 1
    // 00110. Signed codes add a sign bit, 1 for positive, so -1 with k = 0 is 01 0.
    struct Case {
        const char* name;
        std::function<void(BitWriter&)> write;
        const char* bytes;
    } cases[] = {
        {"bits 101", [](BitWriter& w) { w.put_bits(5, 3); }, "00 00 00 A0"},
        {"unsigned(5,1)", [](BitWriter& w) { unsigned_code(w, 5, 1); }, "00 00 00 30"},
        {"unsigned(30,1)", [](BitWriter& w) { unsigned_code(w, 30, 1); }, "00 80 09 00"},
        {"unsigned(0,0)", [](BitWriter& w) { unsigned_code(w, 0, 0); }, "00 00 00 80"},
        {"signed(800,4)", [](BitWriter& w) { signed_code(w, 800, 4); }, "00 C1 02 00"},
        {"signed(0,4)", [](BitWriter& w) { signed_code(w, 0, 4); }, "00 00 00 80"},
        {"signed(-1,0)", [](BitWriter& w) { signed_code(w, -1, 0); }, "00 00 00 40"},
        {"interleaved(-2,0)", [](BitWriter& w) { interleaved_code(w, -2, 0); }, "00 00 00 08"},
        {"nothing", [](BitWriter&) {}, ""},
        {"32 bits", [](BitWriter& w) { w.put_bits(0x12345678, 32); }, "78 56 34 12"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Hex(Written(c.write)), c.bytes) << c.name;
}

TEST(GfwxBits, WriterAtCount31KeepsTwoBitsPending)
{
    std::vector<uint8_t> slot(8, 0);
    BitWriter w(slot.data(), slot.size());
    w.put_bits(0x7FFFFFFF, 31);
    // The first of the three bits completes the word of ones, and the other two, both 0, wait in
    // the next word. The flush must write that word by the number of pending bits, not by their
    // value, or it would be lost.
    w.put_bits(0b100, 3);
    EXPECT_EQ(w.bytes_written(), 4u);
    EXPECT_EQ(Hex({slot.begin(), slot.begin() + 4}), "FF FF FF FF");
    w.flush_write_word();
    EXPECT_EQ(w.bytes_written(), 8u);
    EXPECT_EQ(Hex({slot.begin() + 4, slot.end()}), "00 00 00 00");
}

TEST(GfwxBits, CodesDecodeBack)
{
    const uint32_t ks[] = {0, 1, 2, 4, 8, 20, 24};
    const int32_t values[] = {0, 1, -1, 2, -2, 5, 11, 12, 30, 191, 800, -800, 4095, 32767, -32768, 65536};
    for (uint32_t k : ks) {
        std::vector<uint8_t> slot(1024, 0);
        BitWriter w(slot.data(), slot.size());
        for (int32_t v : values) {
            if (v >= 0)
                unsigned_code(w, static_cast<uint32_t>(v), k);
            signed_code(w, v, k);
            interleaved_code(w, v, k);
        }
        w.flush_write_word();
        ASSERT_FALSE(w.error());
        // The reader gets only the bytes written, so the final error check also proves that
        // decoding never asks for a word beyond them.
        BitReader r(slot.data(), w.bytes_written());
        for (int32_t v : values) {
            if (v >= 0) {
                EXPECT_EQ(unsigned_decode(r, k), static_cast<uint32_t>(v)) << "k " << k;
            }
            EXPECT_EQ(signed_decode(r, k), v) << "k " << k;
            EXPECT_EQ(interleaved_decode(r, k), v) << "k " << k;
        }
        EXPECT_FALSE(r.error());
    }
}

TEST(GfwxBits, InterleavedMapping)
{
    // The index of each value is its unsigned code: a positive v maps to 2v - 1 and the others to
    // -2v, so 2 gives 3 and -2 gives 4.
    const int32_t values[] = {0, 1, -1, 2, -2};
    for (uint32_t expected = 0; expected < 5; ++expected) {
        std::vector<uint8_t> a = Written([&](BitWriter& w) { interleaved_code(w, values[expected], 0); });
        std::vector<uint8_t> b = Written([&](BitWriter& w) { unsigned_code(w, expected, 0); });
        EXPECT_EQ(a, b) << values[expected];
    }
}

TEST(GfwxBits, ReaderZerosAndEnd)
{
    // Twelve zero bits, then a 1: get_zeros(12) stops at twelve and leaves the 1.
    const uint8_t bytes[] = {0x00, 0x00, 0x08, 0x00};
    BitReader r(bytes, sizeof bytes);
    EXPECT_EQ(r.get_zeros(12), 12u);
    EXPECT_EQ(r.get_bits(1), 1u);
    EXPECT_FALSE(r.error());
    // A word straddling read takes the rest from the next word.
    const uint8_t two[] = {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0xC0};
    BitReader s(two, sizeof two);
    EXPECT_EQ(s.get_bits(31), 0x40000000u);
    EXPECT_EQ(s.get_bits(3), 0b011u);
    // A short source fails with the end-of-file error.
    BitReader t(bytes, 3);
    t.get_bits(1);
    EXPECT_EQ(t.error().kind, IoErrorKind::UnexpectedEof);
    EXPECT_STREQ(t.error().text, "failed to fill whole buffer");
}

TEST(GfwxBits, WriterOverflowWritesWhatFits)
{
    std::vector<uint8_t> slot(6, 0xEE);
    BitWriter w(slot.data(), 6);
    w.put_bits(0xAABBCCDD, 32);
    w.put_bits(0x11223344, 32);
    EXPECT_EQ(w.error().kind, IoErrorKind::WriteZero);
    EXPECT_STREQ(w.error().text, "failed to write whole buffer");
    // The second word is stored low byte first, so 44 33 fits in the last two bytes and 22 11 is
    // dropped.
    EXPECT_EQ(Hex(slot), "DD CC BB AA 44 33");
}

namespace {

struct Plane {
    size_t width, height;
    std::vector<int16_t> samples;
    // The block covers the whole plane and points into samples, so it must not outlive the vector
    // or a resize of it.
    Block block() { return Block{samples.data(), width, 0, width, 0, height}; }
};

size_t EncodeBlock(Plane& p, size_t s, Encoder e, int32_t q, bool dc, bool chroma, std::vector<uint8_t>& out)
{
    out.assign(1 << 16, 0);
    BitWriter w(out.data(), out.size());
    EXPECT_FALSE(encode_block(p.block(), s, w, e, q, dc, chroma));
    w.flush_write_word();
    out.resize(w.bytes_written());
    return out.size();
}

// The decoder's plane: the coefficients of other levels as in p, those of level s zero.
Plane OtherLevels(const Plane& p, size_t s)
{
    Plane d{p.width, p.height, p.samples};
    for (size_t y = 0; y < p.height; y += s)
        for (size_t x = 0; x < p.width; x += s)
            if (x % (2 * s) || y % (2 * s))
                d.samples[y * p.width + x] = 0;
    // The first sample lies on every coarser grid, so the loop skips it. It is cleared separately
    // because a block coded with dc set carries it.
    d.samples[0] = 0;
    return d;
}

} // namespace

TEST(GfwxBlock, FastAllZeroBlockEndsWithOneRunCode)
{
    // Step 1 of an 8 x 8 block owns 64 - 16 = 48 coefficients: the first is coded alone and the
    // other 47 form the run.
    Plane p{8, 8, std::vector<int16_t>(64, 0)};
    std::vector<uint8_t> out;
    EncodeBlock(p, 1, Encoder::Fast, 1024, false, false, out);
    // First coefficient interleaved k = 0 (bit 1), then r = 4 and one run of 47 zeros:
    // unsigned_code(47, 4) = 00 1 1111 (y = 2), seven bits.
    std::vector<uint8_t> expected = Written([](BitWriter& w) {
        w.put_bits(1, 1);
        unsigned_code(w, 47, 4);
    });
    EXPECT_EQ(Hex(out), Hex(expected));
}

TEST(GfwxBlock, TurboRunCoderDependsOnQualityAndStep)
{
    // One coefficient of value 0 at step s in a 2s x 1 block: with the run coder on it
    // is a run of 1 (unsigned_code(1, 1) = 11), off it is interleaved k = 1 (bits 10).
    for (auto [s, bits] : {std::pair<size_t, uint32_t>{64, 0b10}, {32, 0b11}}) {
        Plane p{2 * s, 1, std::vector<int16_t>(2 * s, 0)};
        std::vector<uint8_t> out;
        EncodeBlock(p, s, Encoder::Turbo, 48, false, false, out);
        // A lambda cannot capture a structured binding in C++17, hence the plain copy.
        const uint32_t code = bits;
        std::vector<uint8_t> expected = Written([&](BitWriter& w) { w.put_bits(code, 2); });
        EXPECT_EQ(Hex(out), Hex(expected)) << "s " << s;
    }
}

TEST(GfwxBlock, RoundTripEveryEncoder)
{
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (Encoder e : {Encoder::Turbo, Encoder::Fast, Encoder::Contextual})
        for (int32_t q : {1024, 48, 6})
            for (size_t s : {1, 2, 4})
                for (int spread : {0, 3, 40, 30000}) {
                    Plane p{37, 21, std::vector<int16_t>(37 * 21)};
                    for (int16_t& v : p.samples) {
                        // The low bits of this kind of generator repeat quickly, so they are
                        // shifted out. About a third of the samples are forced to zero to produce
                        // runs, and the rest lie within the spread: for 3, r % 7 - 3 gives -3 to
                        // 3.
                        const uint32_t r = next() >> 8;
                        v = spread == 0 || r % 3 == 0 ? 0
                                                      : static_cast<int16_t>(int32_t(r % (2 * spread + 1)) - spread);
                    }
                    std::vector<uint8_t> out;
                    EncodeBlock(p, s, e, q, true, s == 2, out);
                    Plane d = OtherLevels(p, s);
                    BitReader r(out.data(), out.size());
                    ASSERT_FALSE(decode_block(d.block(), s, r, e, q, true, s == 2));
                    // Comparing the whole plane also shows that decoding left the positions of the
                    // other levels untouched.
                    ASSERT_EQ(d.samples, p.samples) << int(e) << " q " << q << " s " << s << " spread " << spread;
                }
}

TEST(GfwxBlock, DecoderStopsAtEndOfBytes)
{
    Plane p{16, 16, std::vector<int16_t>(256, 1000)};
    std::vector<uint8_t> out;
    EncodeBlock(p, 1, Encoder::Contextual, 1024, true, false, out);
    ASSERT_GT(out.size(), 8u);
    Plane d = OtherLevels(p, 1);
    // Dropping one whole word removes coded bits for certain, since a flush writes a last word
    // only when bits are pending.
    BitReader r(out.data(), out.size() - 4);
    EXPECT_EQ(decode_block(d.block(), 1, r, Encoder::Contextual, 1024, true, false).kind, IoErrorKind::UnexpectedEof);
}
