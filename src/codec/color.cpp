/*
 * Converts rows of four-byte pixels, stored blue, green, red, alpha, to and from three separate
 * planes, and multiplies or divides arrays of 16-bit values in place. Scalar helpers define the
 * arithmetic of each conversion; the vector forms compute the same values for groups of pixels and
 * hand leftover columns to those helpers, except that the AVX2 form hands its rest to the SSE2
 * one. The 4:2:0 formats halve chroma in both directions, while the 16-bit formats keep it per
 * pixel. Step arguments count bytes, and the entry points return 0.
 */
#include "codec/color.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "codec/avx2_pixels.h"

namespace {

// Pixel byte offsets.
constexpr int BLUE = 0;
constexpr int GREEN = 1;
constexpr int RED = 2;
constexpr int ALPHA = 3;

// Saturates to a byte like the unsigned saturating packs of the vector code, so both paths turn -3
// into 0 and 260 into 255.
inline uint8_t Clamp(int32_t v)
{
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// Start of row y. The step is widened before the multiplication, so a large image can't overflow
// 32 bits, and a negative step walks upwards from base.
inline const uint8_t* Row(const uint8_t* base, int32_t step, int32_t y)
{
    return base + static_cast<ptrdiff_t>(step) * y;
}

// Writable twin of the overload above, picked when base isn't const.
inline uint8_t* Row(uint8_t* base, int32_t step, int32_t y)
{
    return base + static_cast<ptrdiff_t>(step) * y;
}

// Row address in a plane of wider elements. The step still counts bytes, so the pointer is moved
// as a byte pointer and cast back; adding the step to a T* would scale it by the element size. The
// conditional type carries the constness of T through both casts.
template <typename T> inline T* Row16(T* base, int32_t step, int32_t y)
{
    using Byte = std::conditional_t<std::is_const_v<T>, const uint8_t, uint8_t>;
    return reinterpret_cast<T*>(reinterpret_cast<Byte*>(base) + static_cast<ptrdiff_t>(step) * y);
}

// Writes one pixel with saturation. Alpha is a constant 255 because the forward conversions
// produce three planes and keep nothing of the source alpha.
inline void Store(uint8_t* pixel, int32_t b, int32_t g, int32_t r)
{
    pixel[BLUE] = Clamp(b);
    pixel[GREEN] = Clamp(g);
    pixel[RED] = Clamp(r);
    pixel[ALPHA] = 255;
}

// The lifting steps of YCoCg-R for one pixel.
struct YCoCg {
    // y stays in 0..255, as it equals (t + green) >> 1 with t the rounded-down mean of red and
    // blue. co and cg span -255..255, so they need a ninth bit.
    int32_t y, co, cg;
};

// Each step adds or subtracts a value the inverse can compute again, so the bits dropped by the
// shifts are recovered. Red 200, green 100, blue 50 give co = 150, t = 50 + 75 = 125, cg = -25 and
// y = 125 - 13 = 112; the shift rounds down, also for negative values.
inline YCoCg ToYCoCg(const uint8_t* p)
{
    const int32_t co = p[RED] - p[BLUE];
    const int32_t t = p[BLUE] + (co >> 1);
    const int32_t cg = p[GREEN] - t;
    return {t + (cg >> 1), co, cg};
}

// Undoes ToYCoCg in reverse order: t needs cg, blue needs t, and red needs blue. With y = 112, co
// = 150, cg = -25 this gives t = 125, green 100, blue 50, red 200. The shifts must round exactly
// as in the forward direction, or the result is off by one.
inline void FromYCoCg(uint8_t* p, int32_t y, int32_t co, int32_t cg)
{
    const int32_t t = y - (cg >> 1);
    const int32_t g = t + cg;
    const int32_t b = t - (co >> 1);
    Store(p, b, g, b + co);
}

// ---- SSE2 helpers ----

// Eight pixels (two 16-byte loads) as three vectors of 16-bit blue, green and red.
inline void Deinterleave8(const uint8_t* p, __m128i& b, __m128i& g, __m128i& r)
{
    // A 16-bit lane holds blue with green above it, or red with alpha above it. Masking therefore
    // keeps blue and red, and a logical shift by 8 keeps green and alpha.
    const __m128i low = _mm_set1_epi16(0xFF);
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    // Bytes B R B R ... and G A G A ... of the eight pixels, then each channel in 16-bit lanes.
    const __m128i br = _mm_packus_epi16(_mm_and_si128(a0, low), _mm_and_si128(a1, low));
    // Both inputs of each pack are at most 255, so the saturation never changes a value and the
    // pixel order is kept.
    const __m128i ga = _mm_packus_epi16(_mm_srli_epi16(a0, 8), _mm_srli_epi16(a1, 8));
    b = _mm_and_si128(br, low);
    r = _mm_srli_epi16(br, 8);
    // Only green is taken from this vector; the alpha bytes are dropped here.
    g = _mm_and_si128(ga, low);
}

// Sixteen pixels from 16-byte vectors of blue, green and red (alpha 255).
inline void Interleave16(uint8_t* p, __m128i b, __m128i g, __m128i r)
{
    const __m128i a = _mm_set1_epi8(static_cast<char>(0xFF));
    // Pairs up bytes as blue-green and red-alpha first. Interleaving those pairs as 16-bit units
    // then yields whole pixels in memory order, four per store.
    const __m128i bgLo = _mm_unpacklo_epi8(b, g);
    const __m128i bgHi = _mm_unpackhi_epi8(b, g);
    const __m128i raLo = _mm_unpacklo_epi8(r, a);
    const __m128i raHi = _mm_unpackhi_epi8(r, a);
    auto* out = reinterpret_cast<__m128i*>(p);
    _mm_storeu_si128(out, _mm_unpacklo_epi16(bgLo, raLo));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(bgLo, raLo));
    _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(bgHi, raHi));
    _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(bgHi, raHi));
}

// Four pixels from 32-bit blue, green and red (clamped, alpha 255).
inline void Interleave4From32(uint8_t* p, __m128i b, __m128i g, __m128i r)
{
    // Two saturating packs in a row act as a clamp to 0..255: the signed one limits to the 16-bit
    // range, the unsigned one to a byte. A value of 70000 becomes 32767 and then 255, where plain
    // truncation would give an unrelated byte.
    const __m128i b16 = _mm_packs_epi32(b, b);
    const __m128i g16 = _mm_packs_epi32(g, g);
    const __m128i r16 = _mm_packs_epi32(r, r);
    const __m128i b8 = _mm_packus_epi16(b16, b16);
    const __m128i g8 = _mm_packus_epi16(g16, g16);
    const __m128i r8 = _mm_packus_epi16(r16, r16);
    const __m128i bg = _mm_unpacklo_epi8(b8, g8);
    const __m128i ra = _mm_unpacklo_epi8(r8, _mm_set1_epi8(static_cast<char>(0xFF)));
    // The packs repeated their input, so the low halves hold the four pixels and this writes
    // exactly 16 bytes.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi16(bg, ra));
}

// Four signed 16-bit samples widened to 32 bits.
inline __m128i Load4x16(const int16_t* p)
{
    // Reads only 8 bytes, so a group of four samples at the very end of a row doesn't touch memory
    // behind it.
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    // Doubling each sample puts a copy in the upper half of a 32-bit lane; the arithmetic shift
    // brings it down and fills in the sign.
    return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
}

// Unaligned load, as neither the row starts nor the steps have to be multiples of 16.
inline __m128i Loadu(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Unaligned store for byte and 16-bit planes alike; it writes 16 bytes, so the caller must have
// that much room left in the row.
inline void Storeu(void* p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// ---- YCoCg-R 4:2:0, 8-bit ----

void ForwardYCoCg420Block(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* co, uint8_t* cg,
                          int32_t i)
{
    // i counts 2x2 blocks, so 8 * i is the byte offset of the block's left pixel and 4 more
    // reaches its right one. Both rows must have two pixels left.
    const YCoCg p00 = ToYCoCg(s0 + 8 * i);
    const YCoCg p10 = ToYCoCg(s0 + 8 * i + 4);
    const YCoCg p01 = ToYCoCg(s1 + 8 * i);
    const YCoCg p11 = ToYCoCg(s1 + 8 * i + 4);
    // The cast loses nothing, since y is already within 0..255.
    y0[2 * i] = static_cast<uint8_t>(p00.y);
    y0[2 * i + 1] = static_cast<uint8_t>(p10.y);
    y1[2 * i] = static_cast<uint8_t>(p01.y);
    y1[2 * i + 1] = static_cast<uint8_t>(p11.y);
    // Four values in -255..255 sum to -1020..1020. Adding 1024 makes that 4..2044, and the shift
    // by 3 maps it to 0..255, so no clamp is needed. Four times 150 gives (600 + 1024) >> 3 = 203.
    co[i] = static_cast<uint8_t>((p00.co + p10.co + p01.co + p11.co + 1024) >> 3);
    cg[i] = static_cast<uint8_t>((p00.cg + p10.cg + p01.cg + p11.cg + 1024) >> 3);
}

void InverseYCoCg420Block(const uint8_t* y0, const uint8_t* y1, const uint8_t* co, const uint8_t* cg, uint8_t* d0,
                          uint8_t* d1, int32_t i)
{
    // Maps the stored byte back to -255..255 in steps of two. The 203 from an average of 150
    // returns as 151, and 128, stored for an average of 0, returns as 1, so this format is not
    // lossless.
    const int32_t coP = 2 * co[i] - 255;
    const int32_t cgP = 2 * cg[i] - 255;
    // The four pixels keep their own y but share one chroma pair, so channels can leave 0..255 and
    // rely on the clamp in Store.
    FromYCoCg(d0 + 8 * i, y0[2 * i], coP, cgP);
    FromYCoCg(d0 + 8 * i + 4, y0[2 * i + 1], coP, cgP);
    FromYCoCg(d1 + 8 * i, y1[2 * i], coP, cgP);
    FromYCoCg(d1 + 8 * i + 4, y1[2 * i + 1], coP, cgP);
}

// Y, Co and Cg of eight pixels in 16-bit lanes.
inline void ForwardYCoCg8(const uint8_t* p, __m128i& y, __m128i& co, __m128i& cg)
{
    __m128i b, g, r;
    Deinterleave8(p, b, g, r);
    // Differences of bytes stay within nine signed bits, so 16-bit lanes hold every step of
    // ToYCoCg without wrapping, and the arithmetic shifts round as the scalar ones do.
    co = _mm_sub_epi16(r, b);
    const __m128i t = _mm_add_epi16(b, _mm_srai_epi16(co, 1));
    cg = _mm_sub_epi16(g, t);
    y = _mm_add_epi16(t, _mm_srai_epi16(cg, 1));
}

// (sum of the 2x2 values + 1024) >> 3 for the four blocks of eight pixels of two rows, as 32-bit lanes.
inline __m128i Chroma420(__m128i row0, __m128i row1)
{
    // Multiplying by ones and adding neighbours turns eight column sums into four block sums in
    // pixel order, one per 32-bit lane.
    const __m128i pairs = _mm_madd_epi16(_mm_add_epi16(row0, row1), _mm_set1_epi16(1));
    return _mm_srai_epi32(_mm_add_epi32(pairs, _mm_set1_epi32(1024)), 3);
}

// Y, Co' and Cg' of sixteen pixels to blue, green, red bytes.
inline void InverseYCoCg16(const uint8_t* y, __m128i coLo, __m128i coHi, __m128i cgLo, __m128i cgHi, uint8_t* out)
{
    // Expects the chroma already repeated to one lane per pixel: the Lo vectors belong to the
    // first eight pixels, the Hi vectors to the last eight.
    const __m128i zero = _mm_setzero_si128();
    const __m128i yv = Loadu(y);
    const __m128i ys[2] = {_mm_unpacklo_epi8(yv, zero), _mm_unpackhi_epi8(yv, zero)};
    const __m128i cos[2] = {coLo, coHi};
    const __m128i cgs[2] = {cgLo, cgHi};
    __m128i b[2], g[2], r[2];
    for (int k = 0; k < 2; ++k) {
        // Same order as FromYCoCg. With y in 0..255 and chroma in -255..255 the results stay
        // between -254 and 511, far inside a 16-bit lane.
        const __m128i t = _mm_sub_epi16(ys[k], _mm_srai_epi16(cgs[k], 1));
        g[k] = _mm_add_epi16(t, cgs[k]);
        b[k] = _mm_sub_epi16(t, _mm_srai_epi16(cos[k], 1));
        r[k] = _mm_add_epi16(b[k], cos[k]);
    }
    // The unsigned saturating packs do the clamping that Store does for single pixels.
    Interleave16(out, _mm_packus_epi16(b[0], b[1]), _mm_packus_epi16(g[0], g[1]), _mm_packus_epi16(r[0], r[1]));
}

// ---- YCbCr 4:2:0 ----

// One block of up to 2x2 pixels; only the pixels inside the image are read and written.
void ForwardYCbCrBlock(const uint8_t* src, int32_t srcStep, uint8_t* const dst[3], const int32_t dstStep[3],
                       int32_t width, int32_t height, int32_t i, int32_t j)
{
    // The sums stay in plain integers across the block, because chroma is computed once from all
    // its pixels while Y is written for each one.
    int32_t sumB = 0, sumG = 0, sumR = 0;
    for (int32_t dy = 0; dy < 2; ++dy) {
        const int32_t y = 2 * j + dy;
        // A block at the bottom edge of an image with odd height has one row; leaving here keeps
        // reads and writes inside the planes. The check on x does the same at the right edge.
        if (y >= height)
            break;
        for (int32_t dx = 0; dx < 2; ++dx) {
            const int32_t x = 2 * i + dx;
            if (x >= width)
                break;
            const uint8_t* p = Row(src, srcStep, y) + 4 * x;
            // The weights add up to 255, so the sum is at most 65025 and fits an unsigned 16-bit
            // lane in the vector forms. White gives 65025 >> 8 = 254.
            Row(dst[0], dstStep[0], y)[x] = static_cast<uint8_t>((54 * p[RED] + 183 * p[GREEN] + 18 * p[BLUE]) >> 8);
            sumB += p[BLUE];
            sumG += p[GREEN];
            sumR += p[RED];
        }
    }
    const int32_t b = sumB >> 2, g = sumG >> 2, r = sumR >> 2;
    // In each chroma formula the two negative weights add up to 128, so equal channels cancel to
    // 128. The weighted sum stays within -32640..32640, which the 16-bit vector forms depend on.
    // Pure blue gives (128 * 255 >> 8) + 128 = 255 here and (-3060 >> 8) + 128 = 116 in the other
    // plane.
    Row(dst[1], dstStep[1], j)[i] = Clamp(((128 * b - 99 * g - 29 * r) >> 8) + 128);
    Row(dst[2], dstStep[2], j)[i] = Clamp(((128 * r - 116 * g - 12 * b) >> 8) + 128);
}

void InverseYCbCrBlock(const uint8_t* const src[3], const int32_t srcStep[3], uint8_t* dst, int32_t dstStep,
                       int32_t width, int32_t height, int32_t i, int32_t j)
{
    // Removes the bias of 128, giving signed chroma in -128..127 that the whole block shares.
    const int32_t d = Row(src[1], srcStep[1], j)[i] - 128;
    const int32_t e = Row(src[2], srcStep[2], j)[i] - 128;
    for (int32_t dy = 0; dy < 2; ++dy) {
        const int32_t y = 2 * j + dy;
        if (y >= height)
            break;
        for (int32_t dx = 0; dx < 2; ++dx) {
            const int32_t x = 2 * i + dx;
            if (x >= width)
                break;
            // Y is scaled by 256 so that the shift divides luma and chroma terms together. Pure
            // blue was stored as 17, 255, 116, so d = 127 and e = -12: blue is (4352 + 60325) >> 8
            // = 252, while green and red both come to -2 and are clamped to 0.
            const int32_t luma = 256 * Row(src[0], srcStep[0], y)[x];
            Store(Row(dst, dstStep, y) + 4 * x, (luma + 475 * d) >> 8, (luma - 48 * d - 120 * e) >> 8,
                  (luma + 403 * e) >> 8);
        }
    }
}

// Blocks of a row pair that the SSE2 forms leave to the block code.
constexpr int32_t SSE2_STEP = 32; // pixels per step of the 4:2:0 forms

} // namespace

// ---- YCoCg-R 4:2:0, 8-bit ----

int Xpp_RGBToYCoCgR420_8u_P3AC4R_generic(const uint8_t* src, int32_t srcStep, uint8_t* dst[3], const int32_t dstStep[3],
                                         int32_t width, int32_t height)
{
    // Works on whole row pairs only. Both divisions round down, so a last odd row or column is
    // neither read nor written, and an image narrower or lower than two pixels leaves the planes
    // untouched.
    for (int32_t j = 0; j < height / 2; ++j) {
        const uint8_t* s0 = Row(src, srcStep, 2 * j);
        const uint8_t* s1 = Row(src, srcStep, 2 * j + 1);
        uint8_t* y0 = Row(dst[0], dstStep[0], 2 * j);
        uint8_t* y1 = Row(dst[0], dstStep[0], 2 * j + 1);
        uint8_t* co = Row(dst[1], dstStep[1], j);
        uint8_t* cg = Row(dst[2], dstStep[2], j);
        for (int32_t i = 0; i < width / 2; ++i)
            ForwardYCoCg420Block(s0, s1, y0, y1, co, cg, i);
    }
    return 0;
}

int Xpp_RGBToYCoCgR420_8u_P3AC4R_sse2(const uint8_t* src, int32_t srcStep, uint8_t* dst[3], const int32_t dstStep[3],
                                      int32_t width, int32_t height)
{
    // Drops an odd last column, matching width / 2 blocks in the generic form; zero or negative
    // widths give 0 and skip both inner loops. A width of 71 becomes 70: two vector steps cover 64
    // pixels, blocks 32 to 34 go to the block code, and column 70 is left alone.
    const int32_t evenWidth = width > 0 ? width & ~1 : 0;
    for (int32_t j = 0; j < height / 2; ++j) {
        const uint8_t* s0 = Row(src, srcStep, 2 * j);
        const uint8_t* s1 = Row(src, srcStep, 2 * j + 1);
        uint8_t* y0 = Row(dst[0], dstStep[0], 2 * j);
        uint8_t* y1 = Row(dst[0], dstStep[0], 2 * j + 1);
        uint8_t* co = Row(dst[1], dstStep[1], j);
        uint8_t* cg = Row(dst[2], dstStep[2], j);
        int32_t x = 0;
        // The bound is tested before the step, so the 16-byte loads and stores never pass the last
        // whole block.
        for (; x + SSE2_STEP <= evenWidth; x += SSE2_STEP) {
            __m128i ya[4], yb[4], coSum[4], cgSum[4];
            // Each round takes eight pixels of both rows, and thus four blocks. The results are
            // collected first because a full byte vector needs two rounds for Y and four for
            // chroma.
            for (int k = 0; k < 4; ++k) {
                __m128i coA, cgA, coB, cgB;
                ForwardYCoCg8(s0 + 4 * (x + 8 * k), ya[k], coA, cgA);
                ForwardYCoCg8(s1 + 4 * (x + 8 * k), yb[k], coB, cgB);
                coSum[k] = Chroma420(coA, coB);
                cgSum[k] = Chroma420(cgA, cgB);
            }
            // Y lanes are already 0..255, so the pack only narrows them.
            Storeu(y0 + x, _mm_packus_epi16(ya[0], ya[1]));
            Storeu(y0 + x + 16, _mm_packus_epi16(ya[2], ya[3]));
            Storeu(y1 + x, _mm_packus_epi16(yb[0], yb[1]));
            Storeu(y1 + x + 16, _mm_packus_epi16(yb[2], yb[3]));
            // Four vectors of 32-bit block sums narrow to 16 bytes in two stages. These SSE2 packs
            // keep the order of their inputs, so no shuffle is needed.
            Storeu(co + x / 2,
                   _mm_packus_epi16(_mm_packs_epi32(coSum[0], coSum[1]), _mm_packs_epi32(coSum[2], coSum[3])));
            Storeu(cg + x / 2,
                   _mm_packus_epi16(_mm_packs_epi32(cgSum[0], cgSum[1]), _mm_packs_epi32(cgSum[2], cgSum[3])));
        }
        // x is a multiple of 32 here, so x / 2 is the first block the vector loop didn't convert.
        for (int32_t i = x / 2; i < evenWidth / 2; ++i)
            ForwardYCoCg420Block(s0, s1, y0, y1, co, cg, i);
    }
    return 0;
}

int Xpp_YCoCgR420ToRGB_8u_P3AC4R_generic(const uint8_t* const src[3], const int32_t srcStep[3], uint8_t* dst,
                                         int32_t dstStep, int32_t width, int32_t height)
{
    // Reads one chroma row per pair of Y rows. As in the forward direction, an odd last row or
    // column of the destination keeps its old content.
    for (int32_t j = 0; j < height / 2; ++j) {
        const uint8_t* y0 = Row(src[0], srcStep[0], 2 * j);
        const uint8_t* y1 = Row(src[0], srcStep[0], 2 * j + 1);
        const uint8_t* co = Row(src[1], srcStep[1], j);
        const uint8_t* cg = Row(src[2], srcStep[2], j);
        uint8_t* d0 = Row(dst, dstStep, 2 * j);
        uint8_t* d1 = Row(dst, dstStep, 2 * j + 1);
        for (int32_t i = 0; i < width / 2; ++i)
            InverseYCoCg420Block(y0, y1, co, cg, d0, d1, i);
    }
    return 0;
}

int Xpp_YCoCgR420ToRGB_8u_P3AC4R_sse2(const uint8_t* const src[3], const int32_t srcStep[3], uint8_t* dst,
                                      int32_t dstStep, int32_t width, int32_t height)
{
    // Same rounding as the forward form: whole blocks only, and none for a width below two.
    const int32_t evenWidth = width > 0 ? width & ~1 : 0;
    const __m128i zero = _mm_setzero_si128();
    const __m128i offset = _mm_set1_epi16(255);
    for (int32_t j = 0; j < height / 2; ++j) {
        const uint8_t* y0 = Row(src[0], srcStep[0], 2 * j);
        const uint8_t* y1 = Row(src[0], srcStep[0], 2 * j + 1);
        const uint8_t* co = Row(src[1], srcStep[1], j);
        const uint8_t* cg = Row(src[2], srcStep[2], j);
        uint8_t* d0 = Row(dst, dstStep, 2 * j);
        uint8_t* d1 = Row(dst, dstStep, 2 * j + 1);
        int32_t x = 0;
        for (; x + SSE2_STEP <= evenWidth; x += SSE2_STEP) {
            // Sixteen chroma bytes serve 32 pixels in each of the two rows.
            const __m128i co8 = Loadu(co + x / 2);
            const __m128i cg8 = Loadu(cg + x / 2);
            // Co' = 2 * Co8 - 255 for the 16 blocks, then one lane per pixel.
            const __m128i coB[2] = {_mm_sub_epi16(_mm_slli_epi16(_mm_unpacklo_epi8(co8, zero), 1), offset),
                                    _mm_sub_epi16(_mm_slli_epi16(_mm_unpackhi_epi8(co8, zero), 1), offset)};
            const __m128i cgB[2] = {_mm_sub_epi16(_mm_slli_epi16(_mm_unpacklo_epi8(cg8, zero), 1), offset),
                                    _mm_sub_epi16(_mm_slli_epi16(_mm_unpackhi_epi8(cg8, zero), 1), offset)};
            // Each half of the chroma vector covers 16 pixels, the amount InverseYCoCg16 writes
            // per call.
            for (int half = 0; half < 2; ++half) {
                // Interleaving a vector with itself repeats every lane, giving both pixels of a
                // block the same chroma; using the result for y0 and y1 repeats it down the block.
                const __m128i coLo = _mm_unpacklo_epi16(coB[half], coB[half]);
                const __m128i coHi = _mm_unpackhi_epi16(coB[half], coB[half]);
                const __m128i cgLo = _mm_unpacklo_epi16(cgB[half], cgB[half]);
                const __m128i cgHi = _mm_unpackhi_epi16(cgB[half], cgB[half]);
                const int32_t px = x + 16 * half;
                InverseYCoCg16(y0 + px, coLo, coHi, cgLo, cgHi, d0 + 4 * px);
                InverseYCoCg16(y1 + px, coLo, coHi, cgLo, cgHi, d1 + 4 * px);
            }
        }
        for (int32_t i = x / 2; i < evenWidth / 2; ++i)
            InverseYCoCg420Block(y0, y1, co, cg, d0, d1, i);
    }
    return 0;
}

// ---- YCoCg-R, 16-bit ----

int Xpp_RGBToYCoCgR_16s_P3AC4R_generic(const uint8_t* src, int32_t srcStep, int16_t* dst[3], const int32_t dstStep[3],
                                       int32_t width, int32_t height)
{
    // Chroma isn't reduced here, so every pixel is converted on its own and odd sizes need no
    // special handling.
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* s = Row(src, srcStep, y);
        int16_t* p0 = Row16(dst[0], dstStep[0], y);
        int16_t* p1 = Row16(dst[1], dstStep[1], y);
        int16_t* p2 = Row16(dst[2], dstStep[2], y);
        for (int32_t x = 0; x < width; ++x) {
            const YCoCg v = ToYCoCg(s + 4 * x);
            // Shifts y to -128..127 so that it is centred on zero like the chroma. The inverse
            // forms add the 128 back.
            p0[x] = static_cast<int16_t>(v.y - 128);
            p1[x] = static_cast<int16_t>(v.co);
            p2[x] = static_cast<int16_t>(v.cg);
        }
    }
    return 0;
}

int Xpp_RGBToYCoCgR_16s_P3AC4R_sse2(const uint8_t* src, int32_t srcStep, int16_t* dst[3], const int32_t dstStep[3],
                                    int32_t width, int32_t height)
{
    const __m128i offset = _mm_set1_epi16(128);
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* s = Row(src, srcStep, y);
        int16_t* p0 = Row16(dst[0], dstStep[0], y);
        int16_t* p1 = Row16(dst[1], dstStep[1], y);
        int16_t* p2 = Row16(dst[2], dstStep[2], y);
        int32_t x = 0;
        // Eight pixels fill exactly one vector of 16-bit samples per plane.
        for (; x + 8 <= width; x += 8) {
            __m128i yv, co, cg;
            ForwardYCoCg8(s + 4 * x, yv, co, cg);
            Storeu(p0 + x, _mm_sub_epi16(yv, offset));
            Storeu(p1 + x, co);
            Storeu(p2 + x, cg);
        }
        // Converts the last one to seven pixels of the row, or all of a row narrower than eight,
        // with the scalar steps.
        for (; x < width; ++x) {
            const YCoCg v = ToYCoCg(s + 4 * x);
            p0[x] = static_cast<int16_t>(v.y - 128);
            p1[x] = static_cast<int16_t>(v.co);
            p2[x] = static_cast<int16_t>(v.cg);
        }
    }
    return 0;
}

int Xpp_YCoCgRToRGB_16s_P3AC4R_generic(const int16_t* const src[3], const int32_t srcStep[3], uint8_t* dst,
                                       int32_t dstStep, int32_t width, int32_t height)
{
    // Planes from the forward conversion come back exactly. Other sample values are accepted too:
    // the arithmetic is done in 32 bits and clamped when stored.
    for (int32_t y = 0; y < height; ++y) {
        const int16_t* p0 = Row16(src[0], srcStep[0], y);
        const int16_t* p1 = Row16(src[1], srcStep[1], y);
        const int16_t* p2 = Row16(src[2], srcStep[2], y);
        uint8_t* d = Row(dst, dstStep, y);
        for (int32_t x = 0; x < width; ++x)
            FromYCoCg(d + 4 * x, int32_t{p0[x]} + 128, p1[x], p2[x]);
    }
    return 0;
}

int Xpp_YCoCgRToRGB_16s_P3AC4R_sse2(const int16_t* const src[3], const int32_t srcStep[3], uint8_t* dst,
                                    int32_t dstStep, int32_t width, int32_t height)
{
    // Runs in 32-bit lanes, four pixels at a time, unlike the forward form. The samples may be any
    // 16-bit value, and sums such as 32767 + 128 would wrap in 16-bit lanes and differ from the
    // generic form.
    const __m128i offset = _mm_set1_epi32(128);
    for (int32_t y = 0; y < height; ++y) {
        const int16_t* p0 = Row16(src[0], srcStep[0], y);
        const int16_t* p1 = Row16(src[1], srcStep[1], y);
        const int16_t* p2 = Row16(src[2], srcStep[2], y);
        uint8_t* d = Row(dst, dstStep, y);
        int32_t x = 0;
        for (; x + 4 <= width; x += 4) {
            const __m128i yv = Load4x16(p0 + x);
            const __m128i co = Load4x16(p1 + x);
            const __m128i cg = Load4x16(p2 + x);
            // Adds the offset to t once; green and blue derive from t and red from blue, so all
            // three channels receive it.
            const __m128i t = _mm_add_epi32(_mm_sub_epi32(yv, _mm_srai_epi32(cg, 1)), offset);
            const __m128i g = _mm_add_epi32(t, cg);
            const __m128i b = _mm_sub_epi32(t, _mm_srai_epi32(co, 1));
            // Values beyond a byte are saturated inside this call.
            Interleave4From32(d + 4 * x, b, g, _mm_add_epi32(b, co));
        }
        for (; x < width; ++x)
            FromYCoCg(d + 4 * x, int32_t{p0[x]} + 128, p1[x], p2[x]);
    }
    return 0;
}

// ---- YCbCr 4:2:0 ----

int Xpp_RGBToYCbCr420_8u_P3AC4R(const uint8_t* src, int32_t srcStep, uint8_t* dst[3], const int32_t dstStep[3],
                                int32_t width, int32_t height)
{
    // Tested once, on the first call; the initialization of a local static is thread-safe, and
    // later calls only read the flag. __builtin_cpu_init comes first because the support query
    // depends on it when called ahead of static constructors.
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    // The AVX2 form must stay behind this test, as its instructions fault on a processor that
    // lacks them.
    return avx2 ? Xpp_RGBToYCbCr420_8u_P3AC4R_avx2(src, srcStep, dst, dstStep, width, height)
                : Xpp_RGBToYCbCr420_8u_P3AC4R_sse2(src, srcStep, dst, dstStep, width, height);
}

int Xpp_RGBToYCbCr420_8u_P3AC4R_generic(const uint8_t* src, int32_t srcStep, uint8_t* dst[3], const int32_t dstStep[3],
                                        int32_t width, int32_t height)
{
    // Rounds up, unlike the YCoCg forms, so odd sizes get a chroma sample for the partial blocks
    // at the right and bottom edges. A 5x3 image has 3x2 samples in each chroma plane.
    for (int32_t j = 0; j < (height + 1) / 2; ++j)
        for (int32_t i = 0; i < (width + 1) / 2; ++i)
            ForwardYCbCrBlock(src, srcStep, dst, dstStep, width, height, i, j);
    return 0;
}

int Xpp_RGBToYCbCr420_8u_P3AC4R_sse2(const uint8_t* src, int32_t srcStep, uint8_t* dst[3], const int32_t dstStep[3],
                                     int32_t width, int32_t height)
{
    const __m128i kYR = _mm_set1_epi16(54), kYG = _mm_set1_epi16(183), kYB = _mm_set1_epi16(18);
    const __m128i k128 = _mm_set1_epi16(128), k99 = _mm_set1_epi16(99), k29 = _mm_set1_epi16(29);
    const __m128i k116 = _mm_set1_epi16(116), k12 = _mm_set1_epi16(12), ones = _mm_set1_epi16(1);
    for (int32_t j = 0; j < (height + 1) / 2; ++j) {
        int32_t i = 0;
        // The vector path needs both rows of the pair. For a last odd row i stays 0 and the block
        // code below converts the whole row.
        if (2 * j + 1 < height) {
            const uint8_t* s[2] = {Row(src, srcStep, 2 * j), Row(src, srcStep, 2 * j + 1)};
            uint8_t* yRow[2] = {Row(dst[0], dstStep[0], 2 * j), Row(dst[0], dstStep[0], 2 * j + 1)};
            uint8_t* cb = Row(dst[1], dstStep[1], j);
            uint8_t* cr = Row(dst[2], dstStep[2], j);
            // Sixteen pixels (eight whole blocks) per step.
            for (; 2 * i + 16 <= width; i += 8) {
                // Holds the four-pixel means in the end, since the sums are shifted before they
                // are stored here.
                __m128i sum[3][2]; // blue, green, red; block pairs as 32-bit lanes, low and high eight pixels
                for (int half = 0; half < 2; ++half) {
                    __m128i rowB = _mm_setzero_si128(), rowG = rowB, rowR = rowB;
                    __m128i ys[2];
                    for (int r = 0; r < 2; ++r) {
                        __m128i b, g, rr;
                        Deinterleave8(s[r] + 4 * (2 * i + 8 * half), b, g, rr);
                        // The weighted sum reaches 65025, which reads as negative in a signed
                        // lane. A logical shift treats it as unsigned; an arithmetic one would
                        // give wrong bytes for bright pixels.
                        ys[r] = _mm_srli_epi16(
                            _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(rr, kYR), _mm_mullo_epi16(g, kYG)),
                                          _mm_mullo_epi16(b, kYB)),
                            8);
                        rowB = _mm_add_epi16(rowB, b);
                        rowG = _mm_add_epi16(rowG, g);
                        rowR = _mm_add_epi16(rowR, rr);
                    }
                    // Y of eight pixels of each row, stored as bytes.
                    for (int r = 0; r < 2; ++r)
                        _mm_storel_epi64(reinterpret_cast<__m128i*>(yRow[r] + 2 * i + 8 * half),
                                         _mm_packus_epi16(ys[r], ys[r]));
                    // Adding two rows and then neighbouring columns gives at most 4 * 255 = 1020
                    // per block, and the shift by 2 brings the mean back to 0..255.
                    sum[0][half] = _mm_srai_epi32(_mm_madd_epi16(rowB, ones), 2);
                    sum[1][half] = _mm_srai_epi32(_mm_madd_epi16(rowG, ones), 2);
                    sum[2][half] = _mm_srai_epi32(_mm_madd_epi16(rowR, ones), 2);
                }
                // Joins the means of both halves into eight 16-bit lanes, one per block, in image
                // order.
                const __m128i b = _mm_packs_epi32(sum[0][0], sum[0][1]);
                const __m128i g = _mm_packs_epi32(sum[1][0], sum[1][1]);
                const __m128i r = _mm_packs_epi32(sum[2][0], sum[2][1]);
                // With means up to 255 the products and partial differences stay within
                // -32640..32640, so the signed lanes don't wrap. The subtraction order matters
                // little for the result, but larger weights would break this bound.
                const __m128i cbv = _mm_add_epi16(
                    _mm_srai_epi16(_mm_sub_epi16(_mm_sub_epi16(_mm_mullo_epi16(b, k128), _mm_mullo_epi16(g, k99)),
                                                 _mm_mullo_epi16(r, k29)),
                                   8),
                    k128);
                const __m128i crv = _mm_add_epi16(
                    _mm_srai_epi16(_mm_sub_epi16(_mm_sub_epi16(_mm_mullo_epi16(r, k128), _mm_mullo_epi16(g, k116)),
                                                 _mm_mullo_epi16(b, k12)),
                                   8),
                    k128);
                // Stores only the low 8 bytes, which are the eight samples of this step; a full
                // store would write past the end of the plane in the last step of a row.
                _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + i), _mm_packus_epi16(cbv, cbv));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(cr + i), _mm_packus_epi16(crv, crv));
            }
        }
        // Handles the columns after the last group of 16, including a half-filled block at an odd
        // right edge.
        for (; i < (width + 1) / 2; ++i)
            ForwardYCbCrBlock(src, srcStep, dst, dstStep, width, height, i, j);
    }
    return 0;
}

namespace {

// Enables AVX2 for single functions, so the rest of the code can be built for processors without
// it. Helpers called from such a function carry the mark too, so that they can use these
// intrinsics and be inlined.
#define KYT_AVX2 __attribute__((target("avx2")))

using kyt_codec_avx2::Deinterleave16;

// Sixteen 16-bit values as sixteen bytes in order.
KYT_AVX2 inline __m128i PackBytes16(__m256i v)
{
    // The 256-bit pack works on each 128-bit half separately, leaving the wanted quarters at
    // positions 0 and 2. The selector 0xD8 orders the quarters 0, 2, 1, 3, which puts the sixteen
    // bytes together in the low half.
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0xD8));
}

// The mean (sum >> 2) of each 2 x 2 block of 32 pixels' values of two rows (row sums lo and hi, sixteen pixels
// each), sixteen 16-bit values in order.
KYT_AVX2 inline __m256i BlockMeans(__m256i lo, __m256i hi)
{
    // Multiply-add with ones sums neighbouring columns, so each 32-bit lane holds a whole block
    // before the shift.
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i a = _mm256_srai_epi32(_mm256_madd_epi16(lo, ones), 2);
    const __m256i b = _mm256_srai_epi32(_mm256_madd_epi16(hi, ones), 2);
    // The pack mixes the halves of a and b, giving the quarters a-low, b-low, a-high, b-high;
    // swapping the middle two restores image order.
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
}

// ((a * ka - b * kb - c * kc) >> 8) + 128 in 16-bit lanes, as the SSE2 form computes a chroma sample.
KYT_AVX2 inline __m256i ChromaOf(__m256i a, __m256i ka, __m256i b, __m256i kb, __m256i c, __m256i kc)
{
    // Needs channel values of at most 255, ka no larger than 128 and kb + kc no larger than 128,
    // or the signed lanes wrap. Both calls below meet this: 99 + 29 and 116 + 12 are each 128.
    const __m256i sum = _mm256_sub_epi16(_mm256_sub_epi16(_mm256_mullo_epi16(a, ka), _mm256_mullo_epi16(b, kb)),
                                         _mm256_mullo_epi16(c, kc));
    return _mm256_add_epi16(_mm256_srai_epi16(sum, 8), _mm256_set1_epi16(128));
}

} // namespace

// Requires a processor with AVX2. The luma and chroma weights must stay equal to those of the SSE2
// form, since one row can be converted partly here and partly there.
KYT_AVX2 int Xpp_RGBToYCbCr420_8u_P3AC4R_avx2(const uint8_t* src, int32_t srcStep, uint8_t* dst[3],
                                              const int32_t dstStep[3], int32_t width, int32_t height)
{
    const __m256i kYR = _mm256_set1_epi16(54), kYG = _mm256_set1_epi16(183), kYB = _mm256_set1_epi16(18);
    const __m256i k128 = _mm256_set1_epi16(128), k99 = _mm256_set1_epi16(99), k29 = _mm256_set1_epi16(29);
    const __m256i k116 = _mm256_set1_epi16(116), k12 = _mm256_set1_epi16(12);
    for (int32_t j = 0; j < (height + 1) / 2; ++j) {
        int32_t i = 0;
        // As in the SSE2 form, only complete row pairs take the vector path; a single last row
        // leaves i at 0 and falls through to the call at the end.
        if (2 * j + 1 < height) {
            const uint8_t* s[2] = {Row(src, srcStep, 2 * j), Row(src, srcStep, 2 * j + 1)};
            uint8_t* yRow[2] = {Row(dst[0], dstStep[0], 2 * j), Row(dst[0], dstStep[0], 2 * j + 1)};
            uint8_t* cb = Row(dst[1], dstStep[1], j);
            uint8_t* cr = Row(dst[2], dstStep[2], j);
            // Thirty-two pixels (sixteen whole blocks) per step.
            for (; 2 * i + 32 <= width; i += 16) {
                __m256i sumB[2], sumG[2], sumR[2]; // the two rows' sums, low and high sixteen pixels
                for (int half = 0; half < 2; ++half) {
                    __m256i ys[2];
                    for (int r = 0; r < 2; ++r) {
                        __m256i b, g, rr;
                        Deinterleave16(s[r] + 4 * (2 * i + 16 * half), b, g, rr);
                        // Logical shift again, because the unsigned sum can exceed 32767.
                        ys[r] = _mm256_srli_epi16(
                            _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(rr, kYR), _mm256_mullo_epi16(g, kYG)),
                                             _mm256_mullo_epi16(b, kYB)),
                            8);
                        // The first row starts the sums and the second adds to them, so the arrays
                        // are set before they are read without being cleared first.
                        if (r == 0) {
                            sumB[half] = b;
                            sumG[half] = g;
                            sumR[half] = rr;
                        } else {
                            sumB[half] = _mm256_add_epi16(sumB[half], b);
                            sumG[half] = _mm256_add_epi16(sumG[half], g);
                            sumR[half] = _mm256_add_epi16(sumR[half], rr);
                        }
                    }
                    for (int r = 0; r < 2; ++r)
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(yRow[r] + 2 * i + 16 * half), PackBytes16(ys[r]));
                }
                // Each call reduces 32 column sums to 16 block means, one per chroma sample of
                // this step.
                const __m256i b = BlockMeans(sumB[0], sumB[1]);
                const __m256i g = BlockMeans(sumG[0], sumG[1]);
                const __m256i r = BlockMeans(sumR[0], sumR[1]);
                const __m256i cbv = ChromaOf(b, k128, g, k99, r, k29);
                const __m256i crv = ChromaOf(r, k128, g, k116, b, k12);
                // The samples are within 0..255 by the weights used, so packing changes none of
                // them.
                _mm_storeu_si128(reinterpret_cast<__m128i*>(cb + i), PackBytes16(cbv));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(cr + i), PackBytes16(crv));
            }
        }
        // The rest of the row, and a last odd row, as the SSE2 form converts them.
        if (i < (width + 1) / 2) {
            // Always even, so the remainder starts on a block boundary and its chroma begins at
            // sample i. For a width of 50, one step leaves i = 16 and done = 32; the SSE2 form
            // gets 18 pixels, takes 16 as vectors and the last block as scalars.
            const int32_t done = 2 * i;
            // Limits the call to this row pair, or to the single last row, so it doesn't convert
            // the rows below.
            const int32_t rows = std::min<int32_t>(2, height - 2 * j);
            // Y moves by pixels and the chroma planes by blocks. The steps passed on are
            // unchanged, as they still describe the full planes.
            uint8_t* rest[3] = {Row(dst[0], dstStep[0], 2 * j) + done, Row(dst[1], dstStep[1], j) + i,
                                Row(dst[2], dstStep[2], j) + i};
            Xpp_RGBToYCbCr420_8u_P3AC4R_sse2(Row(src, srcStep, 2 * j) + 4 * done, srcStep, rest, dstStep, width - done,
                                             rows);
        }
    }
    return 0;
}

int Xpp_YCbCr420ToRGB_8u_P3AC4R(const uint8_t* const src[3], const int32_t srcStep[3], uint8_t* dst, int32_t dstStep,
                                int32_t width, int32_t height)
{
    // No processor test is needed for SSE2 on x86-64, where it is part of the base instruction
    // set.
    return Xpp_YCbCr420ToRGB_8u_P3AC4R_sse2(src, srcStep, dst, dstStep, width, height);
}

int Xpp_YCbCr420ToRGB_8u_P3AC4R_generic(const uint8_t* const src[3], const int32_t srcStep[3], uint8_t* dst,
                                        int32_t dstStep, int32_t width, int32_t height)
{
    // Visits partial edge blocks as well, matching the rounded-up chroma planes of the forward
    // conversion.
    for (int32_t j = 0; j < (height + 1) / 2; ++j)
        for (int32_t i = 0; i < (width + 1) / 2; ++i)
            InverseYCbCrBlock(src, srcStep, dst, dstStep, width, height, i, j);
    return 0;
}

int Xpp_YCbCr420ToRGB_8u_P3AC4R_sse2(const uint8_t* const src[3], const int32_t srcStep[3], uint8_t* dst,
                                     int32_t dstStep, int32_t width, int32_t height)
{
    // (256 * Y + 403 * e) >> 8 = Y + e + ((147 * e) >> 8) and (256 * Y + 475 * d) >> 8 = Y + d + ((219 * d) >> 8),
    // so every term fits a 16-bit lane.
    const __m128i zero = _mm_setzero_si128();
    // The direct products would not fit: 403 * 128 is 51584, while 147 * 128 is 18816 and 219 *
    // 128 is 28032. For e = -12 the split form gives -12 + (-1764 >> 8) = -19, the same as -4836
    // >> 8.
    const __m128i k128 = _mm_set1_epi16(128);
    const __m128i k147 = _mm_set1_epi16(147), k219 = _mm_set1_epi16(219);
    const __m128i k48 = _mm_set1_epi16(48), k120 = _mm_set1_epi16(120);
    for (int32_t j = 0; j < (height + 1) / 2; ++j) {
        int32_t i = 0;
        // Unlike the forward direction, a single last row can use the vector path, because each
        // output row needs only its own Y and the shared chroma.
        const int32_t rows = 2 * j + 1 < height ? 2 : 1;
        const uint8_t* cb = Row(src[1], srcStep[1], j);
        const uint8_t* cr = Row(src[2], srcStep[2], j);
        // Eight chroma samples cover 16 pixels, and loading just 8 bytes keeps the read inside the
        // chroma row.
        for (; 2 * i + 16 <= width; i += 8) {
            const __m128i d =
                _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + i)), zero), k128);
            const __m128i e =
                _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + i)), zero), k128);
            const __m128i rTerm = _mm_add_epi16(e, _mm_srai_epi16(_mm_mullo_epi16(e, k147), 8));
            const __m128i bTerm = _mm_add_epi16(d, _mm_srai_epi16(_mm_mullo_epi16(d, k219), 8));
            // The weights 48 and 120 give at most 168 * 128 = 21504 in magnitude, so green needs
            // no split. Y is a whole multiple of 256 in the scalar formula, so adding it after the
            // shift gives the same result.
            const __m128i gTerm = _mm_srai_epi16(
                _mm_sub_epi16(_mm_sub_epi16(zero, _mm_mullo_epi16(d, k48)), _mm_mullo_epi16(e, k120)), 8);
            // Repeats each block's term for its two pixels. The terms don't depend on Y, so they
            // are computed once and reused for both rows.
            const __m128i rT[2] = {_mm_unpacklo_epi16(rTerm, rTerm), _mm_unpackhi_epi16(rTerm, rTerm)};
            const __m128i gT[2] = {_mm_unpacklo_epi16(gTerm, gTerm), _mm_unpackhi_epi16(gTerm, gTerm)};
            const __m128i bT[2] = {_mm_unpacklo_epi16(bTerm, bTerm), _mm_unpackhi_epi16(bTerm, bTerm)};
            for (int r = 0; r < rows; ++r) {
                const __m128i yv = Loadu(Row(src[0], srcStep[0], 2 * j + r) + 2 * i);
                const __m128i ys[2] = {_mm_unpacklo_epi8(yv, zero), _mm_unpackhi_epi8(yv, zero)};
                // Sums of Y and a term can be negative or above 255; the saturating packs clamp
                // them as Store does.
                Interleave16(Row(dst, dstStep, 2 * j + r) + 8 * i,
                             _mm_packus_epi16(_mm_add_epi16(ys[0], bT[0]), _mm_add_epi16(ys[1], bT[1])),
                             _mm_packus_epi16(_mm_add_epi16(ys[0], gT[0]), _mm_add_epi16(ys[1], gT[1])),
                             _mm_packus_epi16(_mm_add_epi16(ys[0], rT[0]), _mm_add_epi16(ys[1], rT[1])));
            }
        }
        // Converts the remaining columns, where the block code checks both image edges itself.
        for (; i < (width + 1) / 2; ++i)
            InverseYCbCrBlock(src, srcStep, dst, dstStep, width, height, i, j);
    }
    return 0;
}

// ---- A710 ----

namespace {

// Keeps differences to green instead of the channels. Red 200, green 100, blue 50 give d1 = -50
// and d2 = 100, so a0 = 100 + (50 >> 2) - 128 = -16, a1 = -50 - 50 = -100 and a2 = 100.
inline void ForwardA710(const uint8_t* p, int16_t& a0, int16_t& a1, int16_t& a2)
{
    const int32_t d1 = p[BLUE] - p[GREEN];
    const int32_t d2 = p[RED] - p[GREEN];
    // Equals the rounded-down value of (blue + 2 * green + red) / 4, less 128, and so lies in
    // -128..127.
    a0 = static_cast<int16_t>(p[GREEN] + ((d1 + d2) >> 2) - 128);
    a1 = static_cast<int16_t>(d1 - (d2 >> 1));
    a2 = static_cast<int16_t>(d2);
}

// Recovers d1 first, since green depends on it, and then both other channels from green. For -16,
// -100, 100: d1 = -100 + 50 = -50, green = -16 - 12 + 128 = 100, blue 50 and red 200. The shifts
// repeat the forward rounding, so the round trip is exact.
inline void InverseA710(uint8_t* p, int32_t a0, int32_t a1, int32_t a2)
{
    const int32_t d1 = a1 + (a2 >> 1);
    const int32_t g = a0 - ((d1 + a2) >> 2) + 128;
    Store(p, g + d1, g, g + a2);
}

} // namespace

int Xpp_RGBToA710_16s_P3AC4R(const uint8_t* src, int32_t srcStep, int16_t* dst[3], const int32_t dstStep[3],
                             int32_t width, int32_t height)
{
    return Xpp_RGBToA710_16s_P3AC4R_sse2(src, srcStep, dst, dstStep, width, height);
}

int Xpp_RGBToA710_16s_P3AC4R_generic(const uint8_t* src, int32_t srcStep, int16_t* dst[3], const int32_t dstStep[3],
                                     int32_t width, int32_t height)
{
    // One sample per pixel in each plane, so odd sizes need no edge handling.
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* s = Row(src, srcStep, y);
        int16_t* p0 = Row16(dst[0], dstStep[0], y);
        int16_t* p1 = Row16(dst[1], dstStep[1], y);
        int16_t* p2 = Row16(dst[2], dstStep[2], y);
        for (int32_t x = 0; x < width; ++x)
            ForwardA710(s + 4 * x, p0[x], p1[x], p2[x]);
    }
    return 0;
}

int Xpp_RGBToA710_16s_P3AC4R_sse2(const uint8_t* src, int32_t srcStep, int16_t* dst[3], const int32_t dstStep[3],
                                  int32_t width, int32_t height)
{
    // The byte differences fit 16-bit lanes with room to spare, which allows eight pixels at a
    // time.
    const __m128i offset = _mm_set1_epi16(128);
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* s = Row(src, srcStep, y);
        int16_t* p0 = Row16(dst[0], dstStep[0], y);
        int16_t* p1 = Row16(dst[1], dstStep[1], y);
        int16_t* p2 = Row16(dst[2], dstStep[2], y);
        int32_t x = 0;
        for (; x + 8 <= width; x += 8) {
            __m128i b, g, r;
            Deinterleave8(s + 4 * x, b, g, r);
            const __m128i d1 = _mm_sub_epi16(b, g);
            const __m128i d2 = _mm_sub_epi16(r, g);
            Storeu(p0 + x, _mm_sub_epi16(_mm_add_epi16(g, _mm_srai_epi16(_mm_add_epi16(d1, d2), 2)), offset));
            Storeu(p1 + x, _mm_sub_epi16(d1, _mm_srai_epi16(d2, 1)));
            Storeu(p2 + x, d2);
        }
        // Leftover pixels use the scalar helper, which rounds the same way, so no seam appears
        // within the row.
        for (; x < width; ++x)
            ForwardA710(s + 4 * x, p0[x], p1[x], p2[x]);
    }
    return 0;
}

int Xpp_A710ToRGB_16s_P3AC4R(const int16_t* const src[3], const int32_t srcStep[3], uint8_t* dst, int32_t dstStep,
                             int32_t width, int32_t height)
{
    return Xpp_A710ToRGB_16s_P3AC4R_sse2(src, srcStep, dst, dstStep, width, height);
}

int Xpp_A710ToRGB_16s_P3AC4R_generic(const int16_t* const src[3], const int32_t srcStep[3], uint8_t* dst,
                                     int32_t dstStep, int32_t width, int32_t height)
{
    // Accepts any 16-bit samples, not just those made by ForwardA710; the results are clamped when
    // stored.
    for (int32_t y = 0; y < height; ++y) {
        const int16_t* p0 = Row16(src[0], srcStep[0], y);
        const int16_t* p1 = Row16(src[1], srcStep[1], y);
        const int16_t* p2 = Row16(src[2], srcStep[2], y);
        uint8_t* d = Row(dst, dstStep, y);
        for (int32_t x = 0; x < width; ++x)
            InverseA710(d + 4 * x, p0[x], p1[x], p2[x]);
    }
    return 0;
}

int Xpp_A710ToRGB_16s_P3AC4R_sse2(const int16_t* const src[3], const int32_t srcStep[3], uint8_t* dst, int32_t dstStep,
                                  int32_t width, int32_t height)
{
    // Uses 32-bit lanes because sums of arbitrary 16-bit samples could wrap in narrower ones.
    const __m128i offset = _mm_set1_epi32(128);
    for (int32_t y = 0; y < height; ++y) {
        const int16_t* p0 = Row16(src[0], srcStep[0], y);
        const int16_t* p1 = Row16(src[1], srcStep[1], y);
        const int16_t* p2 = Row16(src[2], srcStep[2], y);
        uint8_t* d = Row(dst, dstStep, y);
        int32_t x = 0;
        for (; x + 4 <= width; x += 4) {
            const __m128i a0 = Load4x16(p0 + x);
            const __m128i a1 = Load4x16(p1 + x);
            const __m128i a2 = Load4x16(p2 + x);
            const __m128i d1 = _mm_add_epi32(a1, _mm_srai_epi32(a2, 1));
            // Follows InverseA710 step by step: d1 must be complete before green, and green before
            // blue and red.
            const __m128i g = _mm_add_epi32(_mm_sub_epi32(a0, _mm_srai_epi32(_mm_add_epi32(d1, a2), 2)), offset);
            Interleave4From32(d + 4 * x, _mm_add_epi32(g, d1), g, _mm_add_epi32(g, a2));
        }
        for (; x < width; ++x)
            InverseA710(d + 4 * x, p0[x], p1[x], p2[x]);
    }
    return 0;
}

// ---- In-place multiply and divide ----

int Xpp_MulC_16s_I(int16_t factor, int16_t* values, int32_t count)
{
    return Xpp_MulC_16s_I_sse2(factor, values, count);
}

int Xpp_MulC_16s_I_generic(int16_t factor, int16_t* values, int32_t count)
{
    // The product of two 16-bit values fits 32 bits; only its low 16 bits are kept, so overflow
    // wraps. 300 * 300 = 90000 is stored as 90000 - 65536 = 24464.
    for (int32_t i = 0; i < count; ++i)
        values[i] = static_cast<int16_t>(static_cast<uint16_t>(int32_t{values[i]} * factor));
    return 0;
}

int Xpp_MulC_16s_I_sse2(int16_t factor, int16_t* values, int32_t count)
{
    const __m128i f = _mm_set1_epi16(factor);
    int32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        auto* p = reinterpret_cast<__m128i*>(values + i);
        // Keeps the low half of each product, the same wrapping as the scalar code. The load and
        // store are unaligned, so values may start at any element.
        _mm_storeu_si128(p, _mm_mullo_epi16(_mm_loadu_si128(p), f));
    }
    // Finishes the last count % 8 values; a count of zero or less skips both loops.
    for (; i < count; ++i)
        values[i] = static_cast<int16_t>(static_cast<uint16_t>(int32_t{values[i]} * factor));
    return 0;
}

int Xpp_DivC_16s_I(int16_t divisor, int16_t* values, int32_t count)
{
    return Xpp_DivC_16s_I_sse2(divisor, values, count);
}

int Xpp_DivC_16s_I_generic(int16_t divisor, int16_t* values, int32_t count)
{
    // A zero divisor leaves the values as they are and still returns 0, so the caller can't tell
    // it from a completed division.
    if (divisor == 0)
        return 0;
    // Divides in 32 bits and rounds towards zero, so -7 / 2 gives -3. The one quotient that
    // doesn't fit, -32768 / -1 = 32768, wraps to -32768.
    for (int32_t i = 0; i < count; ++i)
        values[i] = static_cast<int16_t>(static_cast<uint16_t>(int32_t{values[i]} / divisor));
    return 0;
}

int Xpp_DivC_16s_I_sse2(int16_t divisor, int16_t* values, int32_t count)
{
    // Must come before the conversion to float, where dividing by zero would give infinities
    // instead of leaving the values alone.
    if (divisor == 0)
        return 0;
    // 16-bit dividends and divisors are exact in single precision, and a quotient lies at least 1 / |divisor| from
    // the next integer, more than the rounding error, so truncating the float quotient gives the integer quotient.
    const __m128 d = _mm_set1_ps(static_cast<float>(divisor));
    int32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        auto* p = reinterpret_cast<__m128i*>(values + i);
        const __m128i v = _mm_loadu_si128(p);
        // Sign-extends the eight values to 32 bits in two halves, the width the conversion to
        // float takes.
        const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
        const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
        // The truncating conversion rounds towards zero like integer division; the rounding
        // variant would turn 7 / 4 into 2.
        __m128i qlo = _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(lo), d));
        __m128i qhi = _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(hi), d));
        // Keep the low 16 bits (32768 wraps to -32768) before packing.
        qlo = _mm_srai_epi32(_mm_slli_epi32(qlo, 16), 16);
        qhi = _mm_srai_epi32(_mm_slli_epi32(qhi, 16), 16);
        // The pack saturates, so without the sign extension above it would store 32767 where the
        // scalar code stores -32768. Afterwards every quotient is in range and is copied
        // unchanged.
        _mm_storeu_si128(p, _mm_packs_epi32(qlo, qhi));
    }
    // Integer division for the tail gives the same values as the float path, so a result doesn't
    // depend on its position in the array.
    for (; i < count; ++i)
        values[i] = static_cast<int16_t>(static_cast<uint16_t>(int32_t{values[i]} / divisor));
    return 0;
}
