/*
 * Quantises and reconstructs the detail samples of a plane in place. The levels template lists the
 * levels with their quality once, then visits each row once and applies the levels that have
 * positions in it through run_row, which turns the quality pair into an Op and hands the positions
 * to the span function of the chosen form. The AVX2 span leaves its tail to the SSE2 span, and
 * that one to the scalar loop, so the three must agree on every sample. Rows share only read-only
 * data, so the pool may run them in any order.
 */
#include "gfwx/quant.h"

#include "gfwx/pool.h"

#include <algorithm>

#include <emmintrin.h>
#include <immintrin.h>

namespace gfwx::quant {

namespace {

// ---- the operations on one sample ----

enum class Kind : uint8_t { Shift, Reciprocal, Divide };

// How one (qs, maxQuality) pair is applied.
struct Op {
    // Divide is the default, so an Op that its builder returns early falls back to the 64-bit
    // division.
    Kind kind = Kind::Divide;
    uint32_t count = 0; // Shift: the shift
    int32_t qs = 0, maxQuality = 0;
    uint32_t half = 0;
    Divisor divisor; // Reciprocal: of maxQuality (quantising) or qs (reconstructing)
};

// Rejecting zero and negative values here also keeps them away from make_divisor and log2_of,
// which cannot take 0.
bool in_range(int32_t v)
{
    return v >= 1 && static_cast<uint32_t>(v) <= kMaxDivisor;
}

bool power_of_two(int32_t v)
{
    return v > 0 && (v & (v - 1)) == 0;
}

// For a power of two the number of trailing zeros is the exponent. v must not be 0, for which the
// builtin is undefined.
uint32_t log2_of(int32_t v)
{
    return static_cast<uint32_t>(__builtin_ctz(static_cast<uint32_t>(v)));
}

// |v| * qs is below 2^28 for qs up to 8192: the reciprocal of maxQuality is exact.
Op quantize_op(int32_t qs, int32_t maxQuality)
{
    Op op;
    op.qs = qs;
    op.maxQuality = maxQuality;
    if (!in_range(qs) || !in_range(maxQuality))
        return op;
    // qs = 8 and maxQuality = 64 give a shift by 6 - 3 = 3, since v * 8 / 64 is v / 8. An equal
    // pair takes the reciprocal path.
    if (power_of_two(qs) && power_of_two(maxQuality) && qs < maxQuality) {
        op.kind = Kind::Shift;
        op.count = log2_of(maxQuality) - log2_of(qs);
        return op;
    }
    op.kind = Kind::Reciprocal;
    op.divisor = make_divisor(static_cast<uint32_t>(maxQuality));
    return op;
}

// |v| * maxQuality + maxQuality / 2 is below 2^29 for maxQuality up to 8192: the reciprocal
// of qs is exact. For qs = 2^j below maxQuality = 2^M the quotient is (2|v| + 1) << (M - 1 - j).
Op dequantize_op(int32_t qs, int32_t maxQuality)
{
    Op op;
    op.qs = qs;
    op.maxQuality = maxQuality;
    op.half = static_cast<uint32_t>(maxQuality / 2);
    if (!in_range(qs) || !in_range(maxQuality))
        return op;
    // qs = 8 and maxQuality = 64 give the count 6 - 1 - 3 = 2: a quantised 5 becomes (2 * 5 + 1)
    // << 2 = 44, the same as (5 * 64 + 32) / 8. The strict comparison matters, as an equal pair
    // would make the count -1.
    if (power_of_two(qs) && power_of_two(maxQuality) && qs < maxQuality) {
        op.kind = Kind::Shift;
        op.count = log2_of(maxQuality) - 1 - log2_of(qs);
        return op;
    }
    op.kind = Kind::Reciprocal;
    op.divisor = make_divisor(static_cast<uint32_t>(qs));
    return op;
}

// Keeps the low 16 bits, so 40000 becomes -25536.
int16_t wrap(uint32_t v)
{
    return static_cast<int16_t>(static_cast<uint16_t>(v));
}

// The sign of v applied to the magnitude m (modulo 2^32): m, or -m for negative v.
uint32_t with_sign(uint32_t m, int32_t v)
{
    // The arithmetic shift gives 0 or all ones; xor and subtraction then leave m alone or negate
    // it without a branch.
    const uint32_t s = static_cast<uint32_t>(v >> 31);
    return (m ^ s) - s;
}

uint32_t magnitude(int32_t v)
{
    // Applying the sign of v to v itself cancels it. The unsigned result can hold 32768, the
    // magnitude of -32768.
    return with_sign(static_cast<uint32_t>(v), v);
}

int16_t quantize_one(int32_t v, const Op& op)
{
    switch (op.kind) {
    case Kind::Shift: {
        // Truncation towards zero: negative values are biased by the divisor less one.
        const int32_t bias = (v >> 31) & ((int32_t{1} << op.count) - 1);
        // With count 3, -9 gets the bias 7, and -2 >> 3 is -1, as -9 / 8 is; without the bias the
        // shift would round down to -2.
        return static_cast<int16_t>((v + bias) >> op.count);
    }
    case Kind::Reciprocal:
        // Dividing the magnitude and restoring the sign afterwards truncates towards zero: v =
        // -100, qs = 3 and maxQuality = 7 give 300 / 7 = 42, then -42.
        return wrap(with_sign(divide(magnitude(v) * static_cast<uint32_t>(op.qs), op.divisor), v));
    case Kind::Divide:
        break;
    }
    // Only pairs outside 1 to kMaxDivisor get here; a zero divisor leaves the sample as it is.
    if (op.maxQuality == 0)
        return static_cast<int16_t>(v);
    // The product is formed in 64 bits because qs may be any 32-bit value on this path.
    return wrap(static_cast<uint32_t>(int64_t{v} * op.qs / op.maxQuality));
}

int16_t dequantize_one(int32_t v, const Op& op)
{
    switch (op.kind) {
    case Kind::Shift: {
        // 2v + sign(v), so 0 stays 0.
        const int32_t sign = (v > 0) - (v < 0);
        // Shifting as unsigned lets negative values and high bits wrap modulo 2^32 before the low
        // 16 bits are kept: -5 with count 2 gives -11 * 4 = -44.
        return wrap(static_cast<uint32_t>(2 * v + sign) << op.count);
    }
    case Kind::Reciprocal: {
        // Zero gets no half, or it would be rebuilt as a nonzero value: with maxQuality 64 and qs
        // 3, 32 / 3 would give 10.
        const uint32_t a = magnitude(v) * static_cast<uint32_t>(op.maxQuality) + (v != 0 ? op.half : 0);
        return wrap(with_sign(divide(a, op.divisor), v));
    }
    case Kind::Divide:
        break;
    }
    if (op.qs == 0)
        return static_cast<int16_t>(v);
    // The half carries the sign of v because the division truncates towards zero; this keeps the
    // results for v and -v symmetric.
    const int64_t h = v > 0 ? int64_t{op.maxQuality / 2} : v < 0 ? -int64_t{op.maxQuality / 2} : 0;
    return wrap(static_cast<uint32_t>((int64_t{v} * op.maxQuality + h) / op.qs));
}

// The positions of level skip in row y: x = first, first + step, ... below width.
struct Span {
    size_t first, step;
};

// Selects the samples on the grid of skip that are not on the next coarser grid. With skip 2, row
// 2 yields x = 0, 2, 4, ... and row 4 yields x = 2, 6, 10, ... The row must be a multiple of skip;
// this is not tested here, but the loop in levels ensures it.
Span level_span(size_t skip, size_t y)
{
    const bool oddRow = (y & skip) != 0;
    return oddRow ? Span{0, skip} : Span{skip, 2 * skip};
}

template <int16_t (*F)(int32_t, const Op&)>
void generic_span(int16_t* row, size_t x, size_t width, size_t step, const Op& op)
{
    for (; x < width; x += step)
        row[x] = F(int32_t{row[x]}, op);
}

// ---- SSE2: eight samples at a time, for steps 1 and 2 ----

// Four 32-bit numerators below 2^29 divided by the divisor.
inline __m128i divide4(__m128i a, __m128i multiplier, __m128i shift)
{
    // _mm_mul_epu32 multiplies only the even 32-bit lanes, into 64-bit products, so the odd lanes
    // are moved down, divided alike and moved back up. Quotients fit in 32 bits, so the two halves
    // can be joined without masking.
    const __m128i even = _mm_srl_epi64(_mm_mul_epu32(a, multiplier), shift);
    const __m128i odd = _mm_srl_epi64(_mm_mul_epu32(_mm_srli_epi64(a, 32), multiplier), shift);
    return _mm_or_si128(even, _mm_slli_epi64(odd, 32));
}

// The low 16 bits of eight 32-bit lanes.
inline __m128i pack_low16(__m128i a, __m128i b)
{
    // _mm_packs_epi32 saturates and would turn 40000 into 32767. Sign-extending the low 16 bits
    // first brings each lane into range, so the result wraps as the scalar form does.
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
}

// The Op spread over vector lanes, built once per span. Built only for Shift and Reciprocal, whose
// qs and maxQuality are at most 8192, so factor and mask fit in a signed 16-bit lane.
struct Sse2Consts {
    __m128i count, mask, factor, half, multiplier, shift;
    explicit Sse2Consts(const Op& op, bool quantising)
        : count(_mm_cvtsi32_si128(static_cast<int>(op.count))),
          mask(_mm_set1_epi16(static_cast<int16_t>((1u << op.count) - 1))),
          factor(_mm_set1_epi16(static_cast<int16_t>(quantising ? op.qs : op.maxQuality))),
          half(_mm_set1_epi32(static_cast<int>(op.half))),
          multiplier(_mm_set1_epi32(static_cast<int>(op.divisor.multiplier))),
          shift(_mm_cvtsi32_si128(static_cast<int>(op.divisor.shift)))
    {
    }
};

inline __m128i sse2_quantize(__m128i v, Kind kind, const Sse2Consts& c)
{
    const __m128i s = _mm_srai_epi16(v, 15);
    // The sum cannot overflow 16 bits, since the bias is added to negative samples only.
    if (kind == Kind::Shift)
        return _mm_sra_epi16(_mm_add_epi16(v, _mm_and_si128(s, c.mask)), c.count);
    const __m128i a = _mm_sub_epi16(_mm_xor_si128(v, s), s); // |v| as an unsigned 16-bit value
    // The unpacks below interleave the low and high product halves into full 32-bit numerators.
    // The high half must come from the unsigned multiply because the magnitude 32768 has its top
    // bit set.
    const __m128i lo = _mm_mullo_epi16(a, c.factor), hi = _mm_mulhi_epu16(a, c.factor);
    const __m128i q0 = divide4(_mm_unpacklo_epi16(lo, hi), c.multiplier, c.shift);
    const __m128i q1 = divide4(_mm_unpackhi_epi16(lo, hi), c.multiplier, c.shift);
    const __m128i q = pack_low16(q0, q1);
    return _mm_sub_epi16(_mm_xor_si128(q, s), s);
}

inline __m128i sse2_dequantize(__m128i v, Kind kind, const Sse2Consts& c)
{
    const __m128i zero = _mm_setzero_si128();
    if (kind == Kind::Shift) {
        // A true comparison is -1, so the difference is -1 for negative samples, 0 for zero and +1
        // for positive ones.
        const __m128i sign = _mm_sub_epi16(_mm_cmplt_epi16(v, zero), _mm_cmpgt_epi16(v, zero));
        // The 16-bit additions and shift drop high bits, leaving the same low 16 bits as the
        // scalar 32-bit arithmetic.
        return _mm_sll_epi16(_mm_add_epi16(_mm_add_epi16(v, v), sign), c.count);
    }
    const __m128i s = _mm_srai_epi16(v, 15);
    const __m128i isZero = _mm_cmpeq_epi16(v, zero);
    const __m128i a = _mm_sub_epi16(_mm_xor_si128(v, s), s);
    const __m128i lo = _mm_mullo_epi16(a, c.factor), hi = _mm_mulhi_epu16(a, c.factor);
    // Unpacking isZero with itself widens the mask to 32 bits, so half is added only to the
    // numerators of nonzero samples.
    const __m128i n0 =
        _mm_add_epi32(_mm_unpacklo_epi16(lo, hi), _mm_andnot_si128(_mm_unpacklo_epi16(isZero, isZero), c.half));
    const __m128i n1 =
        _mm_add_epi32(_mm_unpackhi_epi16(lo, hi), _mm_andnot_si128(_mm_unpackhi_epi16(isZero, isZero), c.half));
    const __m128i q = pack_low16(divide4(n0, c.multiplier, c.shift), divide4(n1, c.multiplier, c.shift));
    return _mm_sub_epi16(_mm_xor_si128(q, s), s);
}

template <bool Quantising> void sse2_span(int16_t* row, size_t x, size_t width, size_t step, const Op& op)
{
    // Divide pairs and steps of 4 or more skip the vector loop and take the scalar loop for the
    // whole row.
    if (op.kind != Kind::Divide && (step == 1 || step == 2)) {
        const Sse2Consts c(op, Quantising);
        // Step 2: the lanes between the positions keep their samples.
        const __m128i keep = step == 2 ? _mm_set1_epi32(static_cast<int>(0xFFFF0000u)) : _mm_setzero_si128();
        // Loading starts at x itself, so at step 2 the positions are the even lanes, and advancing
        // by 8 stays on a position. With x = 1, width 21 and step 2, two vectors are done, x stops
        // at 17, and the scalar loop handles 17 and 19.
        for (; x + 8 <= width; x += 8) {
            auto* p = reinterpret_cast<__m128i*>(row + x);
            const __m128i v = _mm_loadu_si128(p);
            const __m128i r = Quantising ? sse2_quantize(v, op.kind, c) : sse2_dequantize(v, op.kind, c);
            _mm_storeu_si128(p, _mm_or_si128(_mm_andnot_si128(keep, r), _mm_and_si128(keep, v)));
        }
    }
    if constexpr (Quantising)
        generic_span<quantize_one>(row, x, width, step, op);
    else
        generic_span<dequantize_one>(row, x, width, step, op);
}

// ---- AVX2: sixteen samples at a time, for steps 1 and 2 ----

#define KYT_AVX2 __attribute__((target("avx2")))

KYT_AVX2 inline __m256i divide8(__m256i a, __m256i multiplier, __m128i shift)
{
    const __m256i even = _mm256_srl_epi64(_mm256_mul_epu32(a, multiplier), shift);
    const __m256i odd = _mm256_srl_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), multiplier), shift);
    return _mm256_or_si256(even, _mm256_slli_epi64(odd, 32));
}

// The low 16 bits of the 32-bit lanes of a and b, in the order of the unpacks that made them.
KYT_AVX2 inline __m256i pack_low16_avx2(__m256i a, __m256i b)
{
    // The unpacks and this pack both work within 128-bit halves. One input holds samples 0-3 and
    // 8-11, the other 4-7 and 12-15, so packing restores the order 0 to 15 without a permute
    // across halves.
    return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_slli_epi32(a, 16), 16),
                              _mm256_srai_epi32(_mm256_slli_epi32(b, 16), 16));
}

// The target attribute enables AVX2 instructions for this function alone, so the rest of the file
// need not be built for them. A caller must reach it only on a processor that has AVX2.
template <bool Quantising> KYT_AVX2 void avx2_span(int16_t* row, size_t x, size_t width, size_t step, const Op& op)
{
    if (op.kind != Kind::Divide && (step == 1 || step == 2)) {
        const __m128i count = _mm_cvtsi32_si128(static_cast<int>(op.count));
        const __m256i mask = _mm256_set1_epi16(static_cast<int16_t>((1u << op.count) - 1));
        const __m256i factor = _mm256_set1_epi16(static_cast<int16_t>(Quantising ? op.qs : op.maxQuality));
        const __m256i half = _mm256_set1_epi32(static_cast<int>(op.half));
        const __m256i multiplier = _mm256_set1_epi32(static_cast<int>(op.divisor.multiplier));
        const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(op.divisor.shift));
        const __m256i zero = _mm256_setzero_si256();
        const bool strided = step == 2;
        for (; x + 16 <= width; x += 16) {
            auto* p = reinterpret_cast<__m256i*>(row + x);
            const __m256i v = _mm256_loadu_si256(p);
            const __m256i s = _mm256_srai_epi16(v, 15);
            __m256i r;
            if (op.kind == Kind::Shift) {
                if constexpr (Quantising) {
                    r = _mm256_sra_epi16(_mm256_add_epi16(v, _mm256_and_si256(s, mask)), count);
                } else {
                    // AVX2 has no less-than comparison for 16-bit lanes, so the test for negative
                    // samples swaps the operands.
                    const __m256i sign = _mm256_sub_epi16(_mm256_cmpgt_epi16(zero, v), _mm256_cmpgt_epi16(v, zero));
                    r = _mm256_sll_epi16(_mm256_add_epi16(_mm256_add_epi16(v, v), sign), count);
                }
            } else {
                const __m256i a = _mm256_sub_epi16(_mm256_xor_si256(v, s), s);
                const __m256i lo = _mm256_mullo_epi16(a, factor), hi = _mm256_mulhi_epu16(a, factor);
                __m256i n0 = _mm256_unpacklo_epi16(lo, hi), n1 = _mm256_unpackhi_epi16(lo, hi);
                if constexpr (!Quantising) {
                    const __m256i isZero = _mm256_cmpeq_epi16(v, zero);
                    n0 = _mm256_add_epi32(n0, _mm256_andnot_si256(_mm256_unpacklo_epi16(isZero, isZero), half));
                    n1 = _mm256_add_epi32(n1, _mm256_andnot_si256(_mm256_unpackhi_epi16(isZero, isZero), half));
                }
                const __m256i q = pack_low16_avx2(divide8(n0, multiplier, shift), divide8(n1, multiplier, shift));
                r = _mm256_sub_epi16(_mm256_xor_si256(q, s), s);
            }
            // The mask 0xAA takes the odd 16-bit lanes from v in both 128-bit halves, putting the
            // samples between the positions back unchanged.
            if (strided)
                r = _mm256_blend_epi16(r, v, 0xAA);
            _mm256_storeu_si256(p, r);
        }
    }
    // After the vector loop fewer than 16 samples remain, so the SSE2 loop runs at most once
    // before the scalar tail. Divide pairs and wider steps arrive with x unchanged and fall
    // through to the scalar loop.
    sse2_span<Quantising>(row, x, width, step, op);
}

// ---- the row and level drivers ----

template <bool Quantising>
void run_row(Form form, size_t skip, size_t y, int16_t* row, size_t width, int32_t qs, int32_t maxQuality)
{
    // Built once per row and level, so a reciprocal costs one real division here instead of one
    // per sample.
    const Op op = Quantising ? quantize_op(qs, maxQuality) : dequantize_op(qs, maxQuality);
    const Span span = level_span(skip, y);
    switch (form) {
    case Form::Avx2:
        avx2_span<Quantising>(row, span.first, width, span.step, op);
        return;
    case Form::Sse2:
        sse2_span<Quantising>(row, span.first, width, span.step, op);
        return;
    case Form::Generic:
        break;
    }
    if constexpr (Quantising)
        generic_span<quantize_one>(row, span.first, width, span.step, op);
    else
        generic_span<dequantize_one>(row, span.first, width, span.step, op);
}

// Every level of a row is applied in one go (the levels' positions in a row are disjoint), so a
// plane is one pass over its rows: on the pool in one piece rather than one piece per level.
template <bool Quantising>
void levels(int16_t* const* rows, size_t rowCount, size_t width, int32_t quality, int32_t minQuality,
            int32_t maxQuality, bool splitPlane)
{
    struct Level {
        size_t skip;
        int32_t qs;
    };
    // A 64-bit skip has 64 powers of two before doubling makes it 0; the count test then ends the
    // loop and keeps the array in bounds.
    Level list[64];
    size_t count = 0;
    int32_t q = quality;
    // The floor applies to qs and not to q, which keeps doubling from the given quality: quality
    // 3, minQuality 8 and maxQuality 64 give 8, 8, 12, 24, 48 and then stop, if the plane has that
    // many levels.
    const int32_t minimum = std::max(minQuality, 1);
    for (size_t skip = 1; skip < rowCount && skip < width && count < 64; skip *= 2) {
        const int32_t qs = std::max(minimum, q);
        // At qs equal to maxQuality both directions leave samples unchanged, and qs does not fall
        // from level to level, so coarser levels need no entry. Past this test maxQuality exceeds
        // qs, which is at least 1, so neither divisor can be 0.
        if (qs >= maxQuality)
            break;
        list[count++] = Level{skip, qs};
        // Doubling in 64 bits avoids overflowing int32_t before the clamp to maxQuality.
        q = static_cast<int32_t>(std::min<int64_t>(2 * int64_t{q}, maxQuality));
    }
    if (count == 0)
        return;
    const bool onPool = splitPlane && width * rowCount > kParallelThreshold;
    const Form form = best_form();
    KytPool_For(rowCount, onPool, [&](size_t y) {
        // The first skip that does not divide y ends the loop, because later skips are multiples
        // of it. Row 6 takes skips 1 and 2 and stops at 4, while row 0 takes every listed level.
        for (size_t l = 0; l < count && y % list[l].skip == 0; ++l)
            run_row<Quantising>(form, list[l].skip, y, rows[y], width, list[l].qs, maxQuality);
    });
}

} // namespace

void quantize_row(size_t skip, size_t y, int16_t* row, size_t width, int32_t qs, int32_t maxQuality)
{
    run_row<true>(best_form(), skip, y, row, width, qs, maxQuality);
}

void dequantize_row(size_t skip, size_t y, int16_t* row, size_t width, int32_t qs, int32_t maxQuality)
{
    run_row<false>(best_form(), skip, y, row, width, qs, maxQuality);
}

void quantize_row_generic(size_t skip, size_t y, int16_t* row, size_t width, int32_t qs, int32_t maxQuality)
{
    run_row<true>(Form::Generic, skip, y, row, width, qs, maxQuality);
}

void quantize_row_sse2(size_t skip, size_t y, int16_t* row, size_t width, int32_t qs, int32_t maxQuality)
{
    run_row<true>(Form::Sse2, skip, y, row, width, qs, maxQuality);
}

void quantize_row_avx2(size_t skip, size_t y, int16_t* row, size_t width, int32_t qs, int32_t maxQuality)
{
    run_row<true>(Form::Avx2, skip, y, row, width, qs, maxQuality);
}

void dequantize_row_generic(size_t skip, size_t y, int16_t* row, size_t width, int32_t qs, int32_t maxQuality)
{
    run_row<false>(Form::Generic, skip, y, row, width, qs, maxQuality);
}

void dequantize_row_sse2(size_t skip, size_t y, int16_t* row, size_t width, int32_t qs, int32_t maxQuality)
{
    run_row<false>(Form::Sse2, skip, y, row, width, qs, maxQuality);
}

void dequantize_row_avx2(size_t skip, size_t y, int16_t* row, size_t width, int32_t qs, int32_t maxQuality)
{
    run_row<false>(Form::Avx2, skip, y, row, width, qs, maxQuality);
}

// The level list is not stored anywhere: dequantize derives it again, so it needs the same plane
// size and quality arguments.
void quantize(int16_t* const* rows, size_t rowCount, size_t width, int32_t quality, int32_t minQuality,
              int32_t maxQuality, bool splitPlane)
{
    levels<true>(rows, rowCount, width, quality, minQuality, maxQuality, splitPlane);
}

// Rebuilds values near the originals, not the originals: at qs 8 and maxQuality 64, 43 was
// quantised to 5 and returns as 44.
void dequantize(int16_t* const* rows, size_t rowCount, size_t width, int32_t quality, int32_t minQuality,
                int32_t maxQuality, bool splitPlane)
{
    levels<false>(rows, rowCount, width, quality, minQuality, maxQuality, splitPlane);
}

} // namespace gfwx::quant
