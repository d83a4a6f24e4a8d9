// The block coefficient coder: limited-length Golomb-Rice codes in 32-bit words
// (filled from the most significant bit, stored little-endian), three estimators
// of the local magnitude and an adaptive run coder for zeros. Every block starts
// from a fresh state.
#pragma once

#include "gfwx/header.h"

#include <cstddef>
#include <cstdint>

namespace gfwx::encode {

enum class IoErrorKind : uint8_t { None = 0, WriteZero, UnexpectedEof };

// A stream error: the writer ran out of its slot or the reader out of its bytes.
struct IoError {
    IoErrorKind kind = IoErrorKind::None;
    const char* text = "";
    explicit operator bool() const { return kind != IoErrorKind::None; }
};

inline constexpr const char* kWriteZeroText = "failed to write whole buffer";
inline constexpr const char* kUnexpectedEofText = "failed to fill whole buffer";

// Both sides keep a 64-bit accumulator and move whole 32-bit words between it and the
// bytes, so no call loops over single bits.
class BitWriter {
public:
    BitWriter(uint8_t* sink, size_t size) : sink_(sink), size_(size) {}
    // Appends the n low bits of value (n from 0 to 32, value below 2^n), most significant first.
    void put_bits(uint32_t value, uint32_t n)
    {
        acc_ = (acc_ << n) | value;
        count_ += n;
        if (count_ >= 32) {
            count_ -= 32;
            write_word(static_cast<uint32_t>(acc_ >> count_));
        }
    }
    // Appends zero bits up to the next 32-bit boundary.
    void flush_write_word() { put_bits(0, (32 - count_) % 32); }
    size_t bytes_written() const { return pos_; }
    const IoError& error() const { return error_; }

private:
    void write_word(uint32_t word)
    {
        if (size_ - pos_ >= 4 && !error_) {
            store_le32(sink_ + pos_, word);
            pos_ += 4;
            return;
        }
        write_partial(word);
    }
    static void store_le32(uint8_t* p, uint32_t v)
    {
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
        p[2] = static_cast<uint8_t>(v >> 16);
        p[3] = static_cast<uint8_t>(v >> 24);
    }
    // The end of the slot: writes the bytes that fit and sets the error.
    void write_partial(uint32_t word);

    uint8_t* sink_;
    size_t size_;
    size_t pos_ = 0;
    uint64_t acc_ = 0;   // the pending bits are the count_ low bits
    uint32_t count_ = 0; // below 32 between calls
    IoError error_;
};

// Reads the words of source (a trailing part word is never read). Reading past the last
// word sets the end-of-file error; the missing bits read as zeros.
class BitReader {
public:
    BitReader(const uint8_t* source, size_t size) : source_(source), end_(size - size % 4) {}
    // The next n bits (1 to 32).
    uint32_t get_bits(uint32_t n)
    {
        if (avail_ < n) {
            refill();
            if (avail_ < n)
                past_end();
        }
        const uint32_t r = static_cast<uint32_t>(bits_ >> (64 - n));
        bits_ <<= n;
        avail_ -= n;
        return r;
    }
    // Consumes bits up to and including a 1 bit, or max zero bits (max from 1 to 32);
    // returns the zeros consumed.
    uint32_t get_zeros(uint32_t max)
    {
        if (avail_ <= max)
            refill();
        const uint32_t zeros = bits_ == 0 ? 64 : static_cast<uint32_t>(__builtin_clzll(bits_));
        if (zeros < max && zeros < avail_) {
            bits_ = (bits_ << zeros) << 1;
            avail_ -= zeros + 1;
            return zeros;
        }
        if (avail_ < max) // the stream ends inside the zeros
            past_end();
        bits_ <<= max;
        avail_ -= max;
        return max;
    }
    const IoError& error() const { return error_; }

private:
    // Appends the next word when at most 32 bits are held and a word is left.
    void refill()
    {
        if (avail_ > 32 || end_ - pos_ < 4)
            return;
        const uint8_t* p = source_ + pos_;
        const uint64_t word = uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24;
        bits_ |= word << (32 - avail_);
        avail_ += 32;
        pos_ += 4;
    }
    // A read needs bits the source does not have: the error, and zeros from here on.
    void past_end()
    {
        if (!error_)
            error_ = IoError{IoErrorKind::UnexpectedEof, kUnexpectedEofText};
        avail_ = 64;
    }

    const uint8_t* source_;
    size_t end_;
    size_t pos_ = 0;
    uint64_t bits_ = 0;  // the next bit is the most significant; the bits below avail_ are zero
    uint32_t avail_ = 0; // bits held
    IoError error_;
};

// The limited-length Golomb-Rice code of x with parameter k: y = x >> k below 12 is y zeros,
// a 1 and the k low bits; else 12 zeros and the code of x - (12 << k) with k + 4 (at most 24).
inline void unsigned_code(BitWriter& w, uint32_t x, uint32_t k)
{
    while ((x >> k) >= 12) {
        w.put_bits(0, 12);
        x -= 12u << k;
        k = k < 20 ? k + 4 : 24;
    }
    const uint32_t y = x >> k;
    const uint32_t low = x & ((1u << k) - 1);
    if (y + 1 + k <= 32) {
        w.put_bits((1u << k) | low, y + 1 + k);
    } else {
        w.put_bits(0, y);
        w.put_bits((1u << k) | low, 1 + k);
    }
}

inline uint32_t unsigned_decode(BitReader& r, uint32_t k)
{
    uint32_t sum = 0;
    for (;;) {
        const uint32_t z = r.get_zeros(12);
        const uint32_t p = k < 24 ? k : 24;
        if (z == 12 && k < 108 && !r.error()) {
            sum += 12u << p;
            k = k < 104 ? k + 4 : 108;
            continue;
        }
        if (k == 0)
            return sum + z;
        return sum + (z << p) + r.get_bits(p);
    }
}

// The magnitude code, then for a value other than 0 a sign bit (1 for positive).
inline void signed_code(BitWriter& w, int32_t v, uint32_t k)
{
    unsigned_code(w, v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v), k);
    if (v != 0)
        w.put_bits(v > 0 ? 1 : 0, 1);
}

inline int32_t signed_decode(BitReader& r, uint32_t k)
{
    const uint32_t u = unsigned_decode(r, k);
    if (u == 0)
        return 0;
    return static_cast<int32_t>(r.get_bits(1) ? u : 0u - u);
}

// The code of 0, 1, -1, 2, -2, ... as 0, 1, 2, 3, 4, ...
inline void interleaved_code(BitWriter& w, int32_t v, uint32_t k)
{
    const uint32_t u = v <= 0 ? 2 * (0u - static_cast<uint32_t>(v)) : 2 * static_cast<uint32_t>(v) - 1;
    unsigned_code(w, u, k);
}

inline int32_t interleaved_decode(BitReader& r, uint32_t k)
{
    const uint32_t u = unsigned_decode(r, k);
    return static_cast<int32_t>((u & 1) ? u / 2 + 1 : 0u - u / 2);
}

// One block of one plane: the rectangle x0 <= x < x1, y0 <= y < y1 of the plane
// that starts at plane and has rows of stride samples.
struct Block {
    int16_t* plane = nullptr;
    size_t stride = 0;
    size_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    int16_t& at(size_t x, size_t y) const { return plane[(y0 + y) * stride + x0 + x]; }
};

// The zero runs of a row: the positions x, x + step, ... below end. The SSE2 forms take
// eight samples at a time for steps 1 and 2 (the finest level's rows); the generic forms
// are the plain loops beside them.
// The count of zero samples from position x on, up to the first other sample or end.
size_t zero_stretch(const int16_t* row, size_t x, size_t end, size_t step);
size_t zero_stretch_generic(const int16_t* row, size_t x, size_t end, size_t step);
// Zeroes count positions from x on (all below end); the samples between them are kept.
void zero_fill(int16_t* row, size_t x, size_t count, size_t step);
void zero_fill_generic(int16_t* row, size_t x, size_t count, size_t step);

struct Context {
    uint32_t mean = 0;
    uint32_t second = 0;
};

// n / d as the context estimate divides (without a divide instruction for d from 2 to 24).
uint32_t context_divide(uint32_t n, uint32_t d);

// The magnitude estimate of the Contextual coder for block position (x, y) at step s.
Context get_context(const Block& block, size_t x, size_t y, size_t s);

IoError encode_block(const Block& block, size_t s, BitWriter& w, Encoder encoder, int32_t q, bool hasDc, bool isChroma);
IoError decode_block(const Block& block, size_t s, BitReader& r, Encoder encoder, int32_t q, bool hasDc, bool isChroma);

} // namespace gfwx::encode
