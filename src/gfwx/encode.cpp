/*
 * Codes the samples of one block at one level into bits and reads them back. A scan skips the
 * positions of coarser levels, gathers zeros into runs and writes the other values with a code
 * chosen from a context of earlier values. The context comes from neighbouring samples, from a
 * running average, or is not used at all, depending on the encoder kind. The stream does not carry
 * these choices: reader and writer stay in step because both update the run parameter and the
 * context from the same numbers in the same order, so a change to one must be mirrored in the
 * other.
 */
#include "gfwx/encode.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace gfwx::encode {

void BitWriter::write_partial(uint32_t word)
{
    if (error_)
        return;
    const uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                              static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
    // On short room the bytes that fit are still written and counted: with 3 left, three are
    // stored and the error is set, after which further words are dropped.
    const size_t room = size_ - pos_;
    const size_t take = room < 4 ? room : 4;
    for (size_t i = 0; i < take; ++i)
        sink_[pos_ + i] = bytes[i];
    pos_ += take;
    if (take < 4)
        error_ = IoError{IoErrorKind::WriteZero, kWriteZeroText};
}

namespace {

uint32_t magnitude(int32_t v)
{
    return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
}

} // namespace

size_t zero_stretch_generic(const int16_t* row, size_t x, size_t end, size_t step)
{
    size_t n = 0;
    for (; x < end && row[x] == 0; x += step)
        ++n;
    return n;
}

size_t zero_stretch(const int16_t* row, size_t x, size_t end, size_t step)
{
#if defined(__SSE2__)
    if (step <= 2) {
        // Bytes of the samples on the step's positions within eight samples.
        const int keep = step == 1 ? 0xFFFF : 0x3333;
        const __m128i zero = _mm_setzero_si128();
        size_t n = 0;
        for (; x < end && end - x >= 8; x += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
            // Each sample owns two mask bits, and 0x3333 keeps samples 0, 2, 4 and 6. With step 2
            // and the first non-zero at sample 4, the lowest set bit is 8, and 8 / 2 / 2 counts
            // two zeros before it.
            const int other = ~_mm_movemask_epi8(_mm_cmpeq_epi16(v, zero)) & keep;
            if (other != 0)
                return n + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(other))) / 2 / step;
            n += 8 / step;
        }
        return n + zero_stretch_generic(row, x, end, step);
    }
#endif
    return zero_stretch_generic(row, x, end, step);
}

void zero_fill_generic(int16_t* row, size_t x, size_t count, size_t step)
{
    for (; count > 0; --count, x += step)
        row[x] = 0;
}

void zero_fill(int16_t* row, size_t x, size_t count, size_t step)
{
    if (step == 1) {
        std::memset(row + x, 0, count * sizeof(int16_t));
        return;
    }
#if defined(__SSE2__)
    if (step == 2) {
        // Eight samples at a time, the four between the positions kept; while a position
        // follows the eight, all of them lie before it.
        const __m128i odd = _mm_set_epi16(-1, 0, -1, 0, -1, 0, -1, 0);
        for (; count > 4; count -= 4, x += 8) {
            __m128i* p = reinterpret_cast<__m128i*>(row + x);
            _mm_storeu_si128(p, _mm_and_si128(_mm_loadu_si128(p), odd));
        }
    }
#endif
    zero_fill_generic(row, x, count, step);
}

namespace {

// Reciprocals 2^64 / d rounded up: the high half of n times the reciprocal of d is n / d for
// every 32-bit n (d from 2 to 24, the weight sums a context can have).
constexpr uint64_t reciprocal(uint32_t d)
{
    // 2^64 / 1 does not fit in 64 bits and 0 has no reciprocal, so both get 0 and must not be
    // used. Dividing UINT64_MAX and adding 1 rounds up for the other divisors, with powers of two
    // coming out exact.
    return d < 2 ? 0 : UINT64_MAX / d + 1;
}

constexpr uint64_t kReciprocals[25] = {reciprocal(0),  reciprocal(1),  reciprocal(2),  reciprocal(3),  reciprocal(4),
                                       reciprocal(5),  reciprocal(6),  reciprocal(7),  reciprocal(8),  reciprocal(9),
                                       reciprocal(10), reciprocal(11), reciprocal(12), reciprocal(13), reciprocal(14),
                                       reciprocal(15), reciprocal(16), reciprocal(17), reciprocal(18), reciprocal(19),
                                       reciprocal(20), reciprocal(21), reciprocal(22), reciprocal(23), reciprocal(24)};

uint32_t divide_by_weight(uint32_t n, uint32_t d)
{
    return static_cast<uint32_t>((static_cast<unsigned __int128>(kReciprocals[d]) * n) >> 64);
}

} // namespace

uint32_t context_divide(uint32_t n, uint32_t d)
{
    return d >= 2 && d <= 24 ? divide_by_weight(n, d) : n / d;
}

// Weighs the magnitudes of neighbours that are already coded, so the decoder, which has only
// those, gets the same context as the encoder. Reading a later sample here would make the two
// disagree and spoil the rest of the block.
Context get_context(const Block& block, size_t x, size_t y, size_t s)
{
    const size_t sizex = block.x1 - block.x0;
    uint32_t sum = 0, sum2 = 0, count = 0;
    auto add = [&](size_t cx, size_t cy, uint32_t weight) {
        const uint32_t c = magnitude(block.at(cx, cy));
        const uint32_t limited = std::min<uint32_t>(c, 4096);
        sum += weight * c;
        sum2 += weight * limited * limited;
        count += weight;
    };
    const size_t sizey = block.y1 - block.y0;
    // Picks a nearby position of a coarser level, a multiple of 2s: x = s and 3s both give 2s, 5s
    // and 7s give 6s. Past the edge it steps back by 2s, still a coarser position.
    size_t px = (x & s) + (x & ~(2 * s));
    if (px >= sizex)
        px -= 2 * s;
    size_t py = (y & s) + (y & ~(2 * s));
    if (py >= sizey)
        py -= 2 * s;
    add(px, py, 2);
    // On these rows the row above, at y - s, holds samples of this same level, and where x & s is
    // set the sample to the left has just been coded.
    if ((y & s) && (x | s) < sizex) {
        add(x | s, y - s, 2);
        if (x & s)
            add(x - s, y, 2);
    }
    if (y >= 2 * s && x >= 2 * s) {
        add(x, y - 2 * s, 4);
        add(x - 2 * s, y, 4);
        add(x - 2 * s, y - 2 * s, 2);
        if (x + 2 * s < sizex)
            add(x + 2 * s, y - 2 * s, 2);
        if (y >= 4 * s && x >= 4 * s) {
            add(x, y - 4 * s, 2);
            add(x - 4 * s, y, 2);
            add(x - 4 * s, y - 4 * s, 1);
            if (x + 4 * s < sizex)
                add(x + 4 * s, y - 4 * s, 1);
        }
    }
    // count is at least 2 (the first neighbour) and at most 24.
    return Context{divide_by_weight(16 * sum + count / 2, count), divide_by_weight(16 * sum2 + count / 2, count)};
}

namespace {

struct Code {
    bool interleaved;
    uint32_t k;
};

[[gnu::always_inline]] inline Code choose_code(const Context& c, bool isChroma)
{
    // Both fields are in sixteenths, so neighbours all of magnitude 3 give mean 48 and second 144.
    // Then sq is 2304, which fails the limits 388 (luma) and 1238 but is below 3432; as it is not
    // below 1120, the result is interleaved with k = 2. The first test that holds decides, so
    // their order matters.
    const uint32_t m2 = c.second;
    const uint32_t sq = c.mean * c.mean;
    if (sq < 2 * m2 + (isChroma ? 250u : 100u))
        return {true, 0};
    if (sq < 2 * m2 + 950)
        return {true, 1};
    if (sq < 3 * m2 + 3000)
        return sq < 5 * m2 + 400 ? Code{false, 1} : Code{true, 2};
    if (sq < 3 * m2 + 12000)
        return sq < 5 * m2 + 3000 ? Code{false, 2} : Code{true, 3};
    if (sq < 4 * m2 + 44000)
        return sq < 6 * m2 + 12000 ? Code{false, 3} : Code{true, 4};
    return {false, 4};
}

// Turbo keeps this value for the whole block: with q = 64, step 16 gives 1024 and runs are on,
// step 32 gives 2048 and they are off. The other coders start at 0 and adapt.
uint32_t initial_run(Encoder encoder, int32_t q, size_t s)
{
    if (encoder != Encoder::Turbo)
        return 0;
    return (q == 0 || (s <= 2047 && q * static_cast<int32_t>(s) <= 2047)) ? 1 : 0;
}

// Adapts the run coder (and, for Fast, the running context) after a coded value v.
[[gnu::always_inline]] inline void adapt(Encoder encoder, int32_t q, const Context& c, Context& running, int32_t v,
                                         uint32_t& r)
{
    const uint32_t a = magnitude(v);
    // True when the value goes against the current mode: a zero while runs are off, or a non-zero
    // while they are on. Otherwise r is kept.
    const bool change = (v == 0) == (r == 0);
    if (encoder == Encoder::Fast) {
        const uint32_t limited = std::min<uint32_t>(a, 4096);
        // Each step keeps about 15/16 of the old sum, so a steady magnitude a settles near 16a,
        // the same scale as get_context.
        running.mean = ((running.mean * 15 + 7) >> 4) + a;
        running.second = ((running.second * 15 + 7) >> 4) + limited * limited;
        if (change) {
            const uint32_t m = running.mean;
            r = m == 0 ? 4 : m == 1 ? 3 : m < 4 ? 2 : m < 8 ? 1 : 0;
        }
        return;
    }
    if (!change)
        return;
    const uint32_t m = c.mean, m2 = c.second, sq = c.mean * c.mean;
    if (q == 1024)
        r = m < 2 ? 1 : 0;
    else if (m2 < 2 && m < 4)
        r = 4;
    else if (m2 < 4 && m < 8)
        r = 3;
    else if (2 * sq < 3 * m2 + 48)
        r = 2;
    else if (2 * sq < 5 * m2 + 32)
        r = 1;
    else
        r = 0;
}

// The coders below visit the block at step s in scan order: rows y = 0, s, 2s, ...; on a
// row with y & s set every x = 0, s, 2s, ..., on the others x = s, 3s, 5s, ... (the
// positions of the coarser levels are skipped). Rows are reached through a pointer, the
// block's bounds having been checked once by its caller.

template <Encoder E> IoError encode_samples(const Block& block, size_t s, BitWriter& w, int32_t q, bool isChroma)
{
    const size_t sizex = block.x1 - block.x0, sizey = block.y1 - block.y0;
    uint32_t r = initial_run(E, q, s);
    uint32_t run = 0;
    Context running;
    for (size_t y = 0; y < sizey; y += s) {
        const bool oddRow = (y & s) != 0;
        const size_t step = oddRow ? s : 2 * s;
        const int16_t* row = block.plane + (block.y0 + y) * block.stride + block.x0;
        for (size_t x = oddRow ? 0 : s; x < sizex; x += step) {
            int32_t v = row[x];
            if (r > 0 && v == 0) {
                // The rest of the run on this row.
                const size_t zeros = zero_stretch(row, x, sizex, step);
                run += static_cast<uint32_t>(zeros);
                // zeros is at least 1, since v is 0. x stops on the last zero and the loop's own
                // step moves past it; run carries over to the next row.
                x += (zeros - 1) * step;
                continue;
            }
            if constexpr (E == Encoder::Turbo) {
                if (r > 0) {
                    // The run is written even when its length is 0, because the decoder reads one
                    // whenever r is above 0. A value that ends a run cannot be zero, so negatives
                    // move up by one: -1 is sent as 0 and -2 as -1.
                    unsigned_code(w, run, 1);
                    run = 0;
                    interleaved_code(w, v < 0 ? v + 1 : v, 1);
                } else {
                    interleaved_code(w, v, 1);
                }
            } else {
                if (r > 0) {
                    unsigned_code(w, run, r);
                    run = 0;
                    if (v < 0)
                        v += 1;
                }
                const Context c = E == Encoder::Contextual ? get_context(block, x, y, s) : running;
                const Code code = choose_code(c, isChroma);
                if (code.interleaved)
                    interleaved_code(w, v, code.k);
                else
                    signed_code(w, v, code.k);
                // v is here the value as sent, after the shift by one; the decoder passes the same
                // number, which keeps r and the running context equal on both sides.
                adapt(E, q, c, running, v, r);
                if (w.error())
                    return w.error();
            }
        }
    }
    // Zeros at the end of the block have no value after them. r is still the one the run began
    // with, as zeros inside a run do not adapt it.
    if (run > 0)
        unsigned_code(w, run, r);
    return w.error();
}

template <Encoder E> IoError decode_samples(const Block& block, size_t s, BitReader& rd, int32_t q, bool isChroma)
{
    const size_t sizex = block.x1 - block.x0, sizey = block.y1 - block.y0;
    uint32_t r = initial_run(E, q, s);
    // Zeros still to place, or -1 when no run is open.
    int64_t run = -1;
    Context running;
    for (size_t y = 0; y < sizey; y += s) {
        const bool oddRow = (y & s) != 0;
        const size_t step = oddRow ? s : 2 * s;
        int16_t* row = block.plane + (block.y0 + y) * block.stride + block.x0;
        for (size_t x = oddRow ? 0 : s; x < sizex; x += step) {
            if (r > 0 && run == -1) {
                run = unsigned_decode(rd, r);
                if (rd.error())
                    return rd.error();
            }
            // A run longer than the row's remaining positions goes on in the next row. With sizex
            // 10, x = 3 and step 2 the row still holds 3, 5, 7 and 9: 6 / 2 + 1 = 4.
            if (run > 0) {
                // As much of the run as this row holds.
                const size_t here = std::min<uint64_t>(static_cast<uint64_t>(run), (sizex - x - 1) / step + 1);
                zero_fill(row, x, here, step);
                run -= static_cast<int64_t>(here);
                x += (here - 1) * step;
                continue;
            }
            int32_t u;
            if constexpr (E == Encoder::Turbo) {
                u = interleaved_decode(rd, 1);
            } else {
                const Context c = E == Encoder::Contextual ? get_context(block, x, y, s) : running;
                const Code code = choose_code(c, isChroma);
                u = code.interleaved ? interleaved_decode(rd, code.k) : signed_decode(rd, code.k);
                adapt(E, q, c, running, u, r);
            }
            // run is 0 only when a run has just ended, and there the shift by one is undone: 0
            // becomes -1 and -1 becomes -2. With runs off, run is -1 and the value stays.
            const uint32_t value = (run == 0 && u <= 0) ? static_cast<uint32_t>(u) - 1 : static_cast<uint32_t>(u);
            row[x] = static_cast<int16_t>(static_cast<uint16_t>(value));
            run = -1;
            if (rd.error())
                return rd.error();
        }
    }
    return rd.error();
}

} // namespace

IoError encode_block(const Block& block, size_t s, BitWriter& w, Encoder encoder, int32_t q, bool hasDc, bool isChroma)
{
    // The scan never visits position (0, 0), so the block that is told to carry it codes it ahead;
    // in other blocks it belongs to a coarser level. An empty block writes nothing.
    if (hasDc && block.x1 > block.x0 && block.y1 > block.y0)
        signed_code(w, block.at(0, 0), 4);
    switch (encoder) {
    case Encoder::Turbo:
        return encode_samples<Encoder::Turbo>(block, s, w, q, isChroma);
    case Encoder::Contextual:
        return encode_samples<Encoder::Contextual>(block, s, w, q, isChroma);
    case Encoder::Fast:
        break;
    }
    return encode_samples<Encoder::Fast>(block, s, w, q, isChroma);
}

IoError decode_block(const Block& block, size_t s, BitReader& rd, Encoder encoder, int32_t q, bool hasDc, bool isChroma)
{
    // The sample must be in place before the scan, whose contexts can read it as a neighbour.
    if (hasDc && block.x1 > block.x0 && block.y1 > block.y0)
        block.at(0, 0) = static_cast<int16_t>(signed_decode(rd, 4));
    switch (encoder) {
    case Encoder::Turbo:
        return decode_samples<Encoder::Turbo>(block, s, rd, q, isChroma);
    case Encoder::Contextual:
        return decode_samples<Encoder::Contextual>(block, s, rd, q, isChroma);
    case Encoder::Fast:
        break;
    }
    return decode_samples<Encoder::Fast>(block, s, rd, q, isChroma);
}

} // namespace gfwx::encode
