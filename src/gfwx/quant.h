// Dead-zone scalar quantisation of a lifted plane, whose divisor halves from one
// level to the next coarser one, and its reconstruction at the middle of the interval.
//
// Contract: quantising takes a coefficient v to v * qs / maxQuality and reconstruction
// takes q to (q * maxQuality + sign(q) * (maxQuality / 2)) / qs, both divisions truncating
// towards zero and the result kept modulo 2^16. Within the range the codec uses (qs and
// maxQuality from 1 to kMaxDivisor) no sample is divided: a power-of-two pair is a shift
// of the 16-bit sample, any other pair a multiplication by an exact reciprocal (see
// Divisor). Outside that range the plain division is used. The generic, SSE2 and AVX2
// forms of a row give the same samples bit for bit; quantize_row and dequantize_row pick
// the best form the processor runs.
#pragma once

#include "gfwx/simd.h"

#include <cstddef>
#include <cstdint>

namespace gfwx::quant {

// Rows of a width x rowCount plane; quality q0 at the finest level, doubling per level;
// the rows (each with all its levels) run on the pool when the plane has more than 9216 samples
// and splitPlane is set (a caller that already runs several planes side by side clears it).
void quantize(int16_t* const* rows, size_t rowCount, size_t width, int32_t quality, int32_t minQuality,
              int32_t maxQuality, bool splitPlane = true);
void dequantize(int16_t* const* rows, size_t rowCount, size_t width, int32_t quality, int32_t minQuality,
                int32_t maxQuality, bool splitPlane = true);

// The coefficients of level skip in row y (of width samples) with the quality in force qs.
void quantize_row(size_t skip, size_t y, int16_t* row, size_t width, int32_t qs, int32_t maxQuality);
void dequantize_row(size_t skip, size_t y, int16_t* row, size_t width, int32_t qs, int32_t maxQuality);
// The same with one form each; the AVX2 forms only where the processor has AVX2.
void quantize_row_generic(size_t skip, size_t y, int16_t* row, size_t width, int32_t qs, int32_t maxQuality);
void quantize_row_sse2(size_t skip, size_t y, int16_t* row, size_t width, int32_t qs, int32_t maxQuality);
void quantize_row_avx2(size_t skip, size_t y, int16_t* row, size_t width, int32_t qs, int32_t maxQuality);
void dequantize_row_generic(size_t skip, size_t y, int16_t* row, size_t width, int32_t qs, int32_t maxQuality);
void dequantize_row_sse2(size_t skip, size_t y, int16_t* row, size_t width, int32_t qs, int32_t maxQuality);
void dequantize_row_avx2(size_t skip, size_t y, int16_t* row, size_t width, int32_t qs, int32_t maxQuality);

// Truncating division of numerators below 2^kNumeratorBits by d from 1 to kMaxDivisor as
// (a * multiplier) >> shift: with l = ceil(log2 d), shift = kNumeratorBits + l and
// multiplier = ceil(2^shift / d), the multiplier's excess multiplier * d - 2^shift is
// below d <= 2^l, which makes the quotient exact for every such numerator
// (Granlund-Montgomery); the multiplier is below 2^(kNumeratorBits + 1), so the product
// stays below 2^59.
inline constexpr uint32_t kNumeratorBits = 29;
inline constexpr uint32_t kMaxDivisor = 8192;

struct Divisor {
    uint32_t multiplier = 0;
    uint32_t shift = 0;
};

constexpr Divisor make_divisor(uint32_t d)
{
    uint32_t l = 0;
    while ((uint32_t{1} << l) < d)
        ++l;
    const uint32_t shift = kNumeratorBits + l;
    const uint64_t p = uint64_t{1} << shift;
    return Divisor{static_cast<uint32_t>((p + d - 1) / d), shift};
}

constexpr uint32_t divide(uint32_t a, Divisor d)
{
    return static_cast<uint32_t>((uint64_t{a} * d.multiplier) >> d.shift);
}

inline constexpr size_t kParallelThreshold = 9216;

} // namespace gfwx::quant
