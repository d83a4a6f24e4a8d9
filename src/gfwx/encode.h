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

class BitWriter {
public:
    BitWriter(uint8_t* sink, size_t size) : sink_(sink), size_(size) {}
    // Appends the n low bits of value (n from 0 to 32), most significant first.
    void put_bits(uint32_t value, uint32_t n);
    // Appends zero bits up to the next 32-bit boundary.
    void flush_write_word();
    size_t bytes_written() const { return pos_; }
    const IoError& error() const { return error_; }

private:
    void write_word(uint32_t word);
    uint8_t* sink_;
    size_t size_;
    size_t pos_ = 0;
    uint32_t cache_ = 0;
    uint32_t count_ = 0;
    IoError error_;
};

class BitReader {
public:
    BitReader(const uint8_t* source, size_t size) : source_(source), size_(size) {}
    // The next n bits (1 to 32).
    uint32_t get_bits(uint32_t n);
    // Consumes bits up to and including a 1 bit, or max zero bits; returns the zeros consumed.
    uint32_t get_zeros(uint32_t max);
    const IoError& error() const { return error_; }

private:
    uint32_t load_word();
    const uint8_t* source_;
    size_t size_;
    size_t pos_ = 0;
    uint32_t word_ = 0;
    bool loaded_ = false;
    uint32_t index_ = 0;
    IoError error_;
};

void unsigned_code(BitWriter& w, uint32_t x, uint32_t k);
uint32_t unsigned_decode(BitReader& r, uint32_t k);
void signed_code(BitWriter& w, int32_t v, uint32_t k);
int32_t signed_decode(BitReader& r, uint32_t k);
void interleaved_code(BitWriter& w, int32_t v, uint32_t k);
int32_t interleaved_decode(BitReader& r, uint32_t k);

// One block of one plane: the rectangle x0 <= x < x1, y0 <= y < y1 of the plane
// that starts at plane and has rows of stride samples.
struct Block {
    int16_t* plane = nullptr;
    size_t stride = 0;
    size_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    int16_t& at(size_t x, size_t y) const { return plane[(y0 + y) * stride + x0 + x]; }
};

struct Context {
    uint32_t mean = 0;
    uint32_t second = 0;
};

// The magnitude estimate of the Contextual coder for block position (x, y) at step s.
Context get_context(const Block& block, size_t x, size_t y, size_t s);

IoError encode_block(const Block& block, size_t s, BitWriter& w, Encoder encoder, int32_t q, bool hasDc, bool isChroma);
IoError decode_block(const Block& block, size_t s, BitReader& r, Encoder encoder, int32_t q, bool hasDc, bool isChroma);

} // namespace gfwx::encode
