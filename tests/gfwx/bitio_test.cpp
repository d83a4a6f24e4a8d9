// The bit writer and reader against a plain one-bit-at-a-time model of the same format
// (32-bit words filled from the most significant bit, stored little-endian), on random
// streams, and the block decoder on every truncation of a coded block.
#include "gfwx/encode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

using namespace gfwx::encode;
using gfwx::Encoder;

namespace {

// Keeps the stream as single bits in the order they are put; words and byte order come in only at
// bytes(), so no partly filled word is carried between puts.
struct ModelWriter {
    std::vector<bool> bits;
    void put(uint32_t value, uint32_t n)
    {
        // Counts from bit n - 1 down to 0, so put(5, 3) appends 1, 0, 1. A zero n appends nothing,
        // and n = 32 shifts by at most 31, which stays defined.
        for (uint32_t i = n; i-- > 0;)
            bits.push_back(((value >> i) & 1) != 0);
    }
    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> out;
        // The word count rounds up: 33 bits give two words, an empty stream gives no bytes.
        for (size_t w = 0; w * 32 < bits.size(); ++w) {
            uint32_t word = 0;
            // Positions past the last bit count as zeros, so the bits 101 alone make the word
            // 0xA0000000, stored as 00 00 00 A0.
            for (size_t i = 0; i < 32; ++i)
                word = word << 1 | (w * 32 + i < bits.size() && bits[w * 32 + i] ? 1u : 0u);
            for (int b = 0; b < 4; ++b)
                out.push_back(static_cast<uint8_t>(word >> (8 * b)));
        }
        return out;
    }
};

// Reads the whole words of bytes; a read that needs a bit past them fails.
struct ModelReader {
    std::vector<bool> bits;
    size_t pos = 0;
    // Stays set once a read has run out, since pos never moves back.
    bool failed = false;
    explicit ModelReader(const std::vector<uint8_t>& bytes)
    {
        // One to three bytes left over at the end are dropped: 7 bytes hold 32 readable bits.
        for (size_t w = 0; w + 4 <= bytes.size(); w += 4) {
            const uint32_t word = uint32_t{bytes[w]} | uint32_t{bytes[w + 1]} << 8 | uint32_t{bytes[w + 2]} << 16 |
                                  uint32_t{bytes[w + 3]} << 24;
            for (int i = 31; i >= 0; --i)
                bits.push_back(((word >> i) & 1) != 0);
        }
    }
    bool next()
    {
        if (pos >= bits.size()) {
            failed = true;
            return false;
        }
        return bits[pos++];
    }
    uint32_t get_bits(uint32_t n)
    {
        uint32_t r = 0;
        for (uint32_t i = 0; i < n; ++i)
            r = r << 1 | (next() ? 1u : 0u);
        return r;
    }
    // Counts zeros up to max and also consumes the one bit that ends the run. On 0001, a max of 8
    // returns 3 and moves four bits; a max of 3 returns 3 and moves three, leaving the one unread.
    uint32_t get_zeros(uint32_t max)
    {
        uint32_t count = 0;
        // The order matters: next() returns false at the end of the bits too, and only the check
        // of failed after it keeps that from counting as a zero.
        while (count < max && !next() && !failed)
            ++count;
        return count;
    }
};

struct Op {
    bool zeros; // get_zeros(n) rather than get_bits(n)
    uint32_t n; // 1 to 32
};

} // namespace

TEST(GfwxBitIo, WriterMatchesTheModelOnRandomStreams)
{
    // The fixed seed gives the same streams on each run, so the round number in a failure message
    // is enough to find the case again.
    std::mt19937 rng(2024);
    for (int round = 0; round < 200; ++round) {
        ModelWriter model;
        // The longest stream, 299 puts of 32 bits, takes 1196 bytes, so the slot cannot run full.
        // The 0xEE filling makes a byte that is counted but not written differ from zero padding.
        std::vector<uint8_t> slot(4096, 0xEE);
        BitWriter w(slot.data(), slot.size());
        const int puts = static_cast<int>(rng() % 300);
        for (int i = 0; i < puts; ++i) {
            // Mostly short codes, with zero-length and full-word puts among them.
            const uint32_t pick = rng() % 8;
            const uint32_t n = pick == 0 ? 0 : pick == 1 ? 32 : rng() % 33;
            // Only the low n bits may be set in the value. A full word needs its own case because
            // 1u << 32 is undefined.
            const uint32_t value = n == 0 ? 0 : n == 32 ? static_cast<uint32_t>(rng()) : rng() & ((1u << n) - 1);
            w.put_bits(value, n);
            model.put(value, n);
        }
        w.flush_write_word();
        ASSERT_FALSE(w.error());
        // Cutting the slot to the reported size makes the comparison check the length as well as
        // the contents.
        slot.resize(w.bytes_written());
        ASSERT_EQ(slot, model.bytes()) << "round " << round;
    }
}

TEST(GfwxBitIo, ReaderMatchesTheModelOnRandomAndTruncatedStreams)
{
    std::mt19937 rng(77);
    for (int round = 0; round < 300; ++round) {
        // Sparse ones make long zero stretches, dense ones short ones.
        const uint32_t density = 1 + rng() % 16;
        // From 0 to 63 bytes, so empty streams and incomplete last words both occur.
        std::vector<uint8_t> bytes(rng() % 64);
        for (uint8_t& b : bytes) {
            b = 0;
            for (int i = 0; i < 8; ++i)
                b = static_cast<uint8_t>(b << 1 | (rng() % density == 0 ? 1 : 0));
        }
        std::vector<Op> ops(rng() % 80);
        for (Op& op : ops)
            op = Op{rng() % 2 == 0, 1 + static_cast<uint32_t>(rng() % 32)};
        // An exact-size copy so that a read past the end would show under the address sanitizer.
        const std::vector<uint8_t> source(bytes.begin(), bytes.end());
        BitReader r(source.data(), source.size());
        ModelReader model(bytes);
        for (size_t i = 0; i < ops.size(); ++i) {
            const uint32_t got = ops[i].zeros ? r.get_zeros(ops[i].n) : r.get_bits(ops[i].n);
            const uint32_t want = ops[i].zeros ? model.get_zeros(ops[i].n) : model.get_bits(ops[i].n);
            // The error state must agree after each operation, so the reader has to fail at the
            // very read where the model does. Values are compared only while neither has failed.
            ASSERT_EQ(static_cast<bool>(r.error()), model.failed) << "round " << round << " op " << i;
            if (model.failed) {
                EXPECT_EQ(r.error().kind, IoErrorKind::UnexpectedEof);
                break;
            }
            ASSERT_EQ(got, want) << "round " << round << " op " << i << (ops[i].zeros ? " zeros " : " bits ")
                                 << ops[i].n;
        }
    }
}

TEST(GfwxBitIo, CodesOnRandomSymbolStreamsDecodeBack)
{
    std::mt19937 rng(5);
    const uint32_t ks[] = {0, 1, 2, 3, 4, 24};
    for (int round = 0; round < 100; ++round) {
        struct Symbol {
            int kind;
            uint32_t k;
            int32_t v;
        };
        std::vector<Symbol> symbols(1 + rng() % 200);
        for (Symbol& s : symbols) {
            // The scale runs from 1 to 32768 and the value from -scale to scale: with 4, rng() % 9
            // gives 0 to 8, less 4. Kind 0 takes the magnitude, as its code is unsigned.
            const uint32_t scale = 1u << (rng() % 16);
            s = Symbol{static_cast<int>(rng() % 3), ks[rng() % 6],
                       static_cast<int32_t>(rng() % (2 * scale + 1)) - static_cast<int32_t>(scale)};
            if (s.kind == 0)
                s.v = s.v < 0 ? -s.v : s.v;
        }
        std::vector<uint8_t> slot(1 << 16);
        BitWriter w(slot.data(), slot.size());
        for (const Symbol& s : symbols) {
            if (s.kind == 0)
                unsigned_code(w, static_cast<uint32_t>(s.v), s.k);
            else if (s.kind == 1)
                signed_code(w, s.v, s.k);
            else
                interleaved_code(w, s.v, s.k);
        }
        w.flush_write_word();
        ASSERT_FALSE(w.error());
        BitReader r(slot.data(), w.bytes_written());
        // Neither kind nor k is in the stream, so each symbol is decoded with those it was coded
        // with. A code that consumes a wrong number of bits also upsets the symbols after it.
        for (size_t i = 0; i < symbols.size(); ++i) {
            const Symbol& s = symbols[i];
            const int32_t got = s.kind == 0   ? static_cast<int32_t>(unsigned_decode(r, s.k))
                                : s.kind == 1 ? signed_decode(r, s.k)
                                              : interleaved_decode(r, s.k);
            ASSERT_EQ(got, s.v) << "round " << round << " symbol " << i << " kind " << s.kind << " k " << s.k;
        }
        EXPECT_FALSE(r.error());
    }
}

TEST(GfwxBitIo, EveryTruncatedBlockFailsCleanly)
{
    std::mt19937 rng(9);
    const size_t width = 40, height = 24;
    for (Encoder e : {Encoder::Turbo, Encoder::Fast, Encoder::Contextual})
        for (int spread : {1, 6, 3000}) {
            std::vector<int16_t> samples(width * height);
            for (int16_t& v : samples)
                v = rng() % 4 == 0 ? 0 : static_cast<int16_t>(static_cast<int>(rng() % (2 * spread + 1)) - spread);
            const Block block{samples.data(), width, 0, width, 0, height};
            std::vector<uint8_t> coded(1 << 16);
            BitWriter w(coded.data(), coded.size());
            ASSERT_FALSE(encode_block(block, 1, w, e, 48, true, false));
            w.flush_write_word();
            coded.resize(w.bytes_written());
            ASSERT_GE(coded.size(), 4u);
            // Runs up to and including the full size, so the last pass is the one that must
            // succeed. Cuts of 0 to 3 bytes hold no whole word.
            for (size_t cut = 0; cut <= coded.size(); ++cut) {
                const std::vector<uint8_t> piece(coded.begin(), coded.begin() + static_cast<std::ptrdiff_t>(cut));
                // The decoder holds the coarser levels' coefficients (even x and y) already.
                std::vector<int16_t> out = samples;
                for (size_t y = 0; y < height; ++y)
                    for (size_t x = 0; x < width; ++x)
                        if (x % 2 || y % 2)
                            out[y * width + x] = 0;
                // The loop above keeps this sample, its x and y being even. Cleared as well, it
                // has to come back from the coded block for the full piece to match.
                out[0] = 0;
                BitReader r(piece.data(), piece.size());
                const IoError err =
                    decode_block(Block{out.data(), width, 0, width, 0, height}, 1, r, e, 48, true, false);
                if (cut == coded.size()) {
                    EXPECT_FALSE(err);
                    EXPECT_EQ(out, samples) << int(e) << " spread " << spread;
                } else {
                    // The last word holds a coded bit, so any shorter piece runs out.
                    EXPECT_EQ(err.kind, IoErrorKind::UnexpectedEof) << int(e) << " spread " << spread << " cut " << cut;
                }
            }
        }
}

TEST(GfwxBitIo, ZeroRunFormsAgree)
{
    std::mt19937 rng(31);
    for (int round = 0; round < 2000; ++round) {
        const size_t length = rng() % 70;
        // An exact-size row, so that a form touching a sample past its range shows under the sanitizer.
        std::vector<int16_t> row(length);
        // A density of 1 leaves no zeros at all; 40 makes about one sample in forty nonzero, for
        // long runs.
        const uint32_t density = 1 + rng() % 40;
        for (int16_t& v : row)
            v = rng() % density == 0 ? static_cast<int16_t>(1 + rng() % 5) * (rng() % 2 ? 1 : -1) : 0;
        const size_t step = 1 + rng() % 4;
        const size_t x = length == 0 ? 0 : rng() % length;
        ASSERT_EQ(zero_stretch(row.data(), x, length, step), zero_stretch_generic(row.data(), x, length, step))
            << "round " << round << " step " << step << " x " << x;
        if (x < length) {
            // Keeps the last position inside the row: with length 10, x 3 and step 2 the count is
            // at most 6 / 2 + 1 = 4, touching 3, 5, 7 and 9.
            const size_t count = 1 + rng() % ((length - 1 - x) / step + 1);
            std::vector<int16_t> a = row, b = row;
            zero_fill(a.data(), x, count, step);
            zero_fill_generic(b.data(), x, count, step);
            ASSERT_EQ(a, b) << "round " << round << " step " << step << " x " << x << " count " << count;
        }
    }
}

TEST(GfwxBitIo, ContextDivisionIsExact)
{
    std::mt19937 rng(3);
    for (uint32_t d = 1; d <= 30; ++d) {
        // Quotients change at multiples of d, so both sides of such steps are tried. For d = 7 the
        // largest multiple is 4294967292, with quotient 613566756; one less must give 613566755.
        std::vector<uint32_t> ns = {
            0, 1, d - 1, d, d + 1, UINT32_MAX, UINT32_MAX - 1, UINT32_MAX / d * d, UINT32_MAX / d * d - 1, 0x80000000u};
        for (uint32_t q = 1; q < 64; ++q)
            ns.push_back(static_cast<uint32_t>(uint64_t{UINT32_MAX} / q));
        for (int i = 0; i < 20000; ++i)
            ns.push_back(static_cast<uint32_t>(rng()));
        for (uint32_t n : ns)
            ASSERT_EQ(context_divide(n, d), n / d) << n << " / " << d;
    }
}
