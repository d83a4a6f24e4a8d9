/*
 * Converts 32-bit pixels in blue, green, red, fourth-byte order to and from YCoCg-R planes, either
 * 16-bit at full size or 8-bit with chroma halved in both directions, and copies 32-bit images.
 * Each pipeline lists its buffers as Arg records, derives the input region its outputs need, then
 * checks nulls, answers size queries, validates and only then touches pixels. The Xpp_ functions
 * wrap raw pointers and byte steps in descriptors and call the pipelines. Rows or bands of rows
 * are tasks of a thread pool, vector loops leave their remainder to scalar code with the same
 * arithmetic, and the one-pass forward kernels follow a shared SIMD level.
 */
#include "codec/pipelines.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "codec/avx2_pixels.h"
#include "gfwx/pool.h"
#include "utils/log.h"

namespace {

constexpr const char* TAG = "KytPipelines";
// Upper limit both for the number of elements and for each dimension's extent times stride. It is
// 64-bit so that the products compared with it in Validate are not truncated first.
constexpr int64_t kMaxSize = 0x7FFFFFFF;
constexpr KytPipelineType kU8{KYT_PIPELINE_TYPE_UINT, 8, 1};
constexpr KytPipelineType kS16{KYT_PIPELINE_TYPE_INT, 16, 1};
constexpr KytPipelineType kU32{KYT_PIPELINE_TYPE_UINT, 32, 1};

// ---- error reporting ----

int ErrorNullBuffer(const char* name)
{
    // Like the other Error helpers, this logs and hands back the code, so a check can end with a
    // single return statement.
    KYT_LOG_E(TAG, "Buffer argument %s is NULL", name);
    return KYT_PIPELINE_ERROR_NULL_BUFFER;
}

int ErrorBadType(const char* name, const KytPipelineType& got, const KytPipelineType& want)
{
    KYT_LOG_E(TAG, "%s has type %s%d but type of the buffer passed in is %s%d", name, want.code ? "uint" : "int",
              want.bits, got.code ? "uint" : "int", got.bits);
    return KYT_PIPELINE_ERROR_BAD_TYPE;
}

int ErrorBadDimensions(const char* name, int32_t got, int32_t want)
{
    KYT_LOG_E(TAG, "%s requires a buffer of exactly %d dimensions, but the buffer passed in has %d dimensions", name,
              want, got);
    return KYT_PIPELINE_ERROR_BAD_DIMENSIONS;
}

int ErrorAccessOutOfBounds(const char* name, int dim, int64_t min, int64_t max, int64_t haveMin, int64_t haveMax)
{
    // The bounds are cast because int64_t is long on some platforms and long long on others, while
    // %lld needs exactly long long.
    KYT_LOG_E(TAG, "%s is accessed at %lld to %lld in dimension %d, which is beyond its bounds %lld to %lld", name,
              static_cast<long long>(min), static_cast<long long>(max), dim, static_cast<long long>(haveMin),
              static_cast<long long>(haveMax));
    return KYT_PIPELINE_ERROR_ACCESS_OUT_OF_BOUNDS;
}

int ErrorNegativeExtent(const char* name, int dim, int32_t extent)
{
    KYT_LOG_E(TAG, "The extents of %s must be non-negative, but dimension %d has extent %d", name, dim, extent);
    return KYT_PIPELINE_ERROR_NEGATIVE_EXTENT;
}

int ErrorConstraintViolated(const char* constraint, int32_t value, const char* want)
{
    KYT_LOG_E(TAG, "Constraint violated: %s (%d) == %s", constraint, value, want);
    return KYT_PIPELINE_ERROR_CONSTRAINT_VIOLATED;
}

int ErrorBufferTooLarge(const char* name, int64_t size)
{
    KYT_LOG_E(TAG, "%s is %lld elements (or bytes of stride) in size, more than 2^31 - 1", name,
              static_cast<long long>(size));
    return KYT_PIPELINE_ERROR_BUFFER_TOO_LARGE;
}

int ErrorNoHost(const char* name)
{
    KYT_LOG_E(TAG, "%s has no host storage", name);
    return KYT_PIPELINE_ERROR_NO_HOST;
}

// ---- buffer checks ----

struct Arg {
    // One argument of a pipeline: the caller's descriptor, the names used in messages, and what
    // the pipeline expects of it. The descriptor is not owned, and AnswerQueries writes into it
    // when it is a query.
    KytPipelineBuffer* b;
    const char* name;   // "inputRgb"
    const char* title;  // "Input buffer inputRgb"
    const char* stride; // "inputRgb.stride.0"
    bool input;
    KytPipelineType type;
    int32_t dims;
    // Inputs: the region the outputs need, per dimension (inclusive bounds).
    int64_t needMin[3] = {0, 0, 0};
    // A maximum below the minimum marks a region as empty. NeedRange replaces such a region
    // instead of merging with it, and Validate skips it, so an input that no output needs passes
    // the bounds check.
    int64_t needMax[3] = {-1, -1, -1};
};

bool SameType(const KytPipelineType& a, const KytPipelineType& b)
{
    return a.code == b.code && a.bits == b.bits && a.lanes == b.lanes;
}

bool IsQuery(const KytPipelineBuffer* b)
{
    // A descriptor with no storage on either side asks for a size rather than for work. A buffer
    // that has only a device handle is not a query and is turned away later by the host check in
    // Validate.
    return !b->host && b->device == 0;
}

int64_t Max(const KytPipelineDim& d)
{
    // Last valid coordinate, inclusive. An extent of 0 gives min - 1, which NeedRange takes as
    // empty. The sum is formed in 64 bits because min + extent may pass the 32-bit range.
    return int64_t{d.min} + d.extent - 1;
}

// Step 1: null arguments, outputs first.
int CheckNull(Arg* args, int n)
{
    // Pass 0 looks at the entries whose input flag is false, pass 1 at the others, so a null
    // output is reported before a null input wherever they stand in the array. This has to come
    // first, since the pipelines read the dimensions of their outputs right afterwards.
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < n; ++i)
            if (args[i].input == (pass == 1) && !args[i].b)
                return ErrorNullBuffer(args[i].name);
    return 0;
}

// Step 2: answers size queries; true when there was one.
bool AnswerQueries(Arg* args, int n)
{
    // One query is enough to turn the whole call into a query: the other buffers are left as they
    // are, and the pipeline returns 0 without converting anything.
    bool any = false;
    for (int i = 0; i < n; ++i) {
        KytPipelineBuffer* b = args[i].b;
        if (!IsQuery(b))
            continue;
        any = true;
        b->type = args[i].type;
        b->dimensions = args[i].dims;
        int32_t stride = 1;
        for (int d = 0; d < args[i].dims; ++d) {
            // Only inputs get a new region, the one derived from the outputs. An output keeps the
            // min and extent its caller asked about and receives just type, dimension count and
            // strides.
            if (args[i].input) {
                b->dim[d].min = static_cast<int32_t>(args[i].needMin[d]);
                b->dim[d].extent =
                    static_cast<int32_t>(std::max<int64_t>(0, args[i].needMax[d] - args[i].needMin[d] + 1));
            }
            // Strides describe a dense layout, each being the product of the extents before it.
            // For a 640 x 480 colour output the input inputRgb is answered with extents 3, 640,
            // 480 and strides 1, 3, 1920.
            b->dim[d].stride = stride;
            b->dim[d].flags = 0;
            stride *= std::max(b->dim[d].extent, 0);
        }
    }
    return any;
}

// Step 3: validation, stopping at the first failure.
int Validate(Arg* args, int n)
{
    // Type and dimension count are settled for every buffer before any dimension entry is judged,
    // as the later loops index dim up to the expected count.
    for (int i = 0; i < n; ++i) {
        if (!SameType(args[i].b->type, args[i].type))
            return ErrorBadType(args[i].title, args[i].b->type, args[i].type);
        if (args[i].b->dimensions != args[i].dims)
            return ErrorBadDimensions(args[i].title, args[i].b->dimensions, args[i].dims);
    }
    for (int i = 0; i < n; ++i) {
        if (!args[i].input)
            continue;
        for (int d = 0; d < args[i].dims; ++d) {
            const KytPipelineDim& dim = args[i].b->dim[d];
            // An empty need has no coordinate to compare, so any extent of the input will do for
            // it.
            if (args[i].needMax[d] < args[i].needMin[d])
                continue;
            if (args[i].needMin[d] < dim.min || args[i].needMax[d] > Max(dim))
                return ErrorAccessOutOfBounds(args[i].title, d, args[i].needMin[d], args[i].needMax[d], dim.min,
                                              Max(dim));
        }
    }
    // This runs after the bounds check, so an input with a negative extent and a non-empty need
    // has already been reported as accessed out of bounds.
    for (int i = 0; i < n; ++i)
        for (int d = 0; d < args[i].dims; ++d)
            if (args[i].b->dim[d].extent < 0)
                return ErrorNegativeExtent(args[i].title, d, args[i].b->dim[d].extent);
    // The innermost stride must be 1: At3 adds the channel index without a stride, and the vector
    // loops load and store neighbouring elements.
    for (int i = 0; i < n; ++i)
        if (args[i].b->dim[0].stride != 1)
            return ErrorConstraintViolated(args[i].stride, args[i].b->dim[0].stride, "1");
    for (int i = 0; i < n; ++i) {
        int64_t product = 1;
        for (int d = 0; d < args[i].dims; ++d) {
            const KytPipelineDim& dim = args[i].b->dim[d];
            const int64_t span = std::llabs(int64_t{dim.extent} * dim.stride);
            if (span > kMaxSize)
                return ErrorBufferTooLarge(args[i].title, span);
            // The limit is tested after each factor, not once at the end. The running product is
            // thus below 2^31 before every multiplication by a 32-bit extent and cannot overflow
            // 64 bits.
            product *= dim.extent;
            if (product > kMaxSize)
                return ErrorBufferTooLarge(args[i].title, product);
        }
    }
    for (int i = 0; i < n; ++i)
        if (!args[i].b->host)
            return ErrorNoHost(args[i].title);
    return 0;
}

// Grows the needed region of dimension d to the smallest range that covers both the old one and
// [min, max]. For example 0 to 1919 joined with 0 to 1920 gives 0 to 1920. An empty range changes
// nothing, so an output of extent 0 demands no input.
void NeedRange(Arg& a, int d, int64_t min, int64_t max)
{
    if (max < min)
        return;
    if (a.needMax[d] < a.needMin[d]) {
        a.needMin[d] = min;
        a.needMax[d] = max;
        return;
    }
    a.needMin[d] = std::min(a.needMin[d], min);
    a.needMax[d] = std::max(a.needMax[d], max);
}

template <class T> T* At2(const KytPipelineBuffer* b, int64_t x, int64_t y)
{
    // Strides count elements of T, not bytes, and coordinates are absolute: subtracting the
    // buffer's min maps its first element to host. The 64-bit factors keep large row offsets from
    // wrapping.
    return reinterpret_cast<T*>(b->host) + (x - b->dim[0].min) * b->dim[0].stride +
           (y - b->dim[1].min) * int64_t{b->dim[1].stride};
}

uint8_t* At3(const KytPipelineBuffer* b, int64_t c, int64_t x, int64_t y)
{
    // Channel, pixel and row of a byte buffer. The channel offset is added without a
    // multiplication because Validate has already insisted on a stride of 1 there.
    return b->host + (c - b->dim[0].min) + (x - b->dim[1].min) * int64_t{b->dim[1].stride} +
           (y - b->dim[2].min) * int64_t{b->dim[2].stride};
}

// One parallel loop over the rows of an output.
template <class Row> int ForRows(const KytPipelineDim& rows, Row&& row)
{
    // The callback is a plain function pointer, which a capturing lambda cannot become, so the row
    // function travels behind the void pointer. All tasks call the same object and may do so at
    // once: it must not change state shared between rows. Pass it as a temporary, since for an
    // lvalue Row would be a reference type and Row* would not compile.
    struct Closure {
        Row* row;
    } closure{&row};
    return KytPipeline_DoParFor(
        [](int32_t y, void* c) {
            (*static_cast<Closure*>(c)->row)(y);
            return 0;
        },
        rows.min, rows.extent, &closure);
}

inline uint8_t Sat(int32_t v)
{
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

inline int16_t W16(int32_t v)
{
    // Wraps modulo 65536 instead of clamping, which is what the 16-bit vector additions do: 40000
    // becomes -25536. The scalar inverse uses it after each step to agree with Inverse8 even on
    // extreme samples.
    return static_cast<int16_t>(static_cast<uint16_t>(v));
}

// ---- SSE2 helpers (16-bit lanes) ----

inline __m128i Load(const void* p)
{
    // Unaligned access, because rows and left edges may start at any address.
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

inline void Store(void* p, __m128i v)
{
    _mm_storeu_si128(static_cast<__m128i*>(p), v);
}

// Eight pixels as 16-bit blue, green and red.
inline void Split8(const uint8_t* p, __m128i& b, __m128i& g, __m128i& r)
{
    // Reads 32 bytes. Each pixel is two 16-bit words, blue with green above it and red with the
    // fourth byte above it. Masking and shifting split each word into its low and high byte, and
    // the pack puts blue beside red and green beside the fourth byte. All packed values are at
    // most 255, so the unsigned saturation never alters them.
    const __m128i low = _mm_set1_epi16(0xFF);
    const __m128i a0 = Load(p), a1 = Load(p + 16);
    const __m128i br = _mm_packus_epi16(_mm_and_si128(a0, low), _mm_and_si128(a1, low));
    const __m128i ga = _mm_packus_epi16(_mm_srli_epi16(a0, 8), _mm_srli_epi16(a1, 8));
    b = _mm_and_si128(br, low);
    r = _mm_srli_epi16(br, 8);
    g = _mm_and_si128(ga, low);
}

// Eight pixels after the forward steps, in 16-bit lanes. For 8-bit input y lies in 0 to 255, and
// co and cg lie in -255 to 255.
struct Ycocg8 {
    __m128i y, co, cg;
};

inline Ycocg8 Forward8(const uint8_t* p)
{
    __m128i b, g, r;
    Split8(p, b, g, r);
    Ycocg8 v;
    // The steps build on each other and must keep this order, as the inverse undoes them
    // backwards. Blue 10, green 200, red 50 give co = 40, t = 10 + 20 = 30, cg = 170 and y = 30 +
    // 85 = 115. The shifts are arithmetic, so negative differences round down just as in
    // ForwardPixel.
    v.co = _mm_sub_epi16(r, b);
    const __m128i t = _mm_add_epi16(b, _mm_srai_epi16(v.co, 1));
    v.cg = _mm_sub_epi16(g, t);
    v.y = _mm_add_epi16(t, _mm_srai_epi16(v.cg, 1));
    return v;
}

// Sixteen pixels from 8-bit blue, green and red vectors, fourth byte 255.
inline void Merge16(uint8_t* p, __m128i b, __m128i g, __m128i r)
{
    const __m128i a = _mm_set1_epi8(static_cast<char>(0xFF));
    // Interleaving bytes makes blue-green and red-255 pairs, and interleaving those as 16-bit
    // units makes whole pixels. It writes 64 bytes and overwrites the fourth byte of every pixel,
    // so the callers use it only for outputs that hold four channels.
    const __m128i bgLo = _mm_unpacklo_epi8(b, g), bgHi = _mm_unpackhi_epi8(b, g);
    const __m128i raLo = _mm_unpacklo_epi8(r, a), raHi = _mm_unpackhi_epi8(r, a);
    Store(p, _mm_unpacklo_epi16(bgLo, raLo));
    Store(p + 16, _mm_unpackhi_epi16(bgLo, raLo));
    Store(p + 32, _mm_unpacklo_epi16(bgHi, raHi));
    Store(p + 48, _mm_unpackhi_epi16(bgHi, raHi));
}

// The inverse steps in wrapping 16-bit lanes; blue, green, red saturated to 8 bits.
inline void Inverse8(__m128i y, __m128i co, __m128i cg, __m128i& b, __m128i& g, __m128i& r)
{
    // Halving cg and co here removes exactly what the forward steps added, so rounding loses
    // nothing: 115, 40, 170 give t = 115 - 85 = 30, green 200, blue 30 - 20 = 10, red 50. The
    // results are still 16 bits wide; the callers clamp them to 0 to 255 with the unsigned pack.
    const __m128i t = _mm_sub_epi16(y, _mm_srai_epi16(cg, 1));
    g = _mm_add_epi16(t, cg);
    b = _mm_sub_epi16(t, _mm_srai_epi16(co, 1));
    r = _mm_add_epi16(b, co);
}

// One pixel of the channel range [c0, c0 + channels) at p: 0 blue, 1 green, 2 red, others 255.
inline void InversePixel(uint8_t* p, int32_t c0, int32_t channels, int32_t y, int32_t co, int32_t cg)
{
    // Wraps after every step as the vector lanes do and clamps only at the end, so a pixel has the
    // same result whether it falls in the vector part of a row or in its tail.
    const int16_t t = W16(y - (W16(cg) >> 1));
    const int16_t g = W16(t + cg);
    const int16_t b = W16(t - (W16(co) >> 1));
    const int16_t r = W16(b + co);
    const uint8_t v[4] = {Sat(b), Sat(g), Sat(r), 255};
    // The output may hold a different channel range than four from 0, so each requested channel is
    // mapped by its absolute number. With c0 = 0 and four channels the bytes are blue, green, red,
    // 255.
    for (int32_t c = c0; c < c0 + channels; ++c)
        p[c - c0] = c >= 0 && c < 3 ? v[c] : 255;
}

struct Pixel {
    int32_t y, co, cg;
};

inline Pixel ForwardPixel(const uint8_t* p)
{
    // Scalar twin of Forward8, step for step. It reads p[0] to p[2] only, so a three-byte pixel is
    // enough.
    const int32_t co = p[2] - p[0];
    const int32_t t = p[0] + (co >> 1);
    const int32_t cg = p[1] - t;
    return {t + (cg >> 1), co, cg};
}

// A pixel buffer with interleaved pixels of four bytes from channel 0 (the entry points' layout).
bool Interleaved4(const KytPipelineBuffer* b)
{
    // Gate for the vector loops, which read 32-byte groups of eight pixels and take blue, green
    // and red from fixed places. Three channels suffice because the fourth byte is read but not
    // used. The channel stride is not looked at here, as Validate has already fixed it to 1.
    return b->dim[1].stride == 4 && b->dim[0].min == 0 && b->dim[0].extent >= 3;
}

// ---- RGB to YCoCg-R 4:2:0 in one pass ----
// Each kernel converts n whole 2 x 2 blocks: pixels s0[0 .. 2n) and s1[0 .. 2n) of two rows into their Y samples
// (y0, y1) and n Co and Cg samples, (the block's four values + 1024) >> 3. The three forms write the same bytes.

inline uint8_t Chroma(int32_t sum)
{
    // Averages four differences, halves the result and centres it. The sum lies in -1020 to 1020,
    // so the result runs from 4 >> 3 = 0 to 2044 >> 3 = 255 and needs no clamping. Four
    // differences of 40 give (160 + 1024) >> 3 = 148, which the inverse reads back as 2 * 148 -
    // 255 = 41.
    return static_cast<uint8_t>((sum + 1024) >> 3);
}

// Converts blocks from up to n. The index counts blocks, so one step covers 8 source bytes and 2 Y
// samples in each row and one sample per chroma plane. The vector kernels pass unchanged row
// pointers and the block where they stopped, which lets this finish any remainder.
void Forward420Blocks(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* co, uint8_t* cg,
                      int64_t from, int64_t n)
{
    for (int64_t i = from; i < n; ++i) {
        const Pixel a = ForwardPixel(s0 + 8 * i), b = ForwardPixel(s0 + 8 * i + 4);
        const Pixel c = ForwardPixel(s1 + 8 * i), d = ForwardPixel(s1 + 8 * i + 4);
        y0[2 * i] = static_cast<uint8_t>(a.y);
        y0[2 * i + 1] = static_cast<uint8_t>(b.y);
        y1[2 * i] = static_cast<uint8_t>(c.y);
        y1[2 * i + 1] = static_cast<uint8_t>(d.y);
        co[i] = Chroma(a.co + b.co + c.co + d.co);
        cg[i] = Chroma(a.cg + b.cg + c.cg + d.cg);
    }
}

void Forward420Generic(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* co, uint8_t* cg,
                       int64_t n)
{
    Forward420Blocks(s0, s1, y0, y1, co, cg, 0, n);
}

// Sixteen blocks per step.
void Forward420Sse2(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* co, uint8_t* cg, int64_t n)
{
    // Multiply-add with ones is used to sum neighbours: it turns eight 16-bit lanes into four
    // 32-bit sums of adjacent pairs.
    const __m128i ones = _mm_set1_epi16(1);
    const __m128i bias = _mm_set1_epi32(1024);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i sumCo[4], sumCg[4], ya[4], yb[4];
        for (int k = 0; k < 4; ++k) {
            // Each k takes eight pixels, or four blocks, from both rows. Adding the rows first
            // stays within -510 to 510, and the pairwise sum then holds all four pixels of a
            // block. The bias and shift are those of Chroma.
            const Ycocg8 a = Forward8(s0 + 8 * i + 32 * k);
            const Ycocg8 b = Forward8(s1 + 8 * i + 32 * k);
            ya[k] = a.y;
            yb[k] = b.y;
            sumCo[k] = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_add_epi16(a.co, b.co), ones), bias), 3);
            sumCg[k] = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_add_epi16(a.cg, b.cg), ones), bias), 3);
        }
        Store(y0 + 2 * i, _mm_packus_epi16(ya[0], ya[1]));
        Store(y0 + 2 * i + 16, _mm_packus_epi16(ya[2], ya[3]));
        Store(y1 + 2 * i, _mm_packus_epi16(yb[0], yb[1]));
        Store(y1 + 2 * i + 16, _mm_packus_epi16(yb[2], yb[3]));
        // Two packs narrow 32 bits to 16 and then to 8. The values already lie in 0 to 255, so
        // neither saturates, and the order of the sixteen blocks is kept.
        Store(co + i, _mm_packus_epi16(_mm_packs_epi32(sumCo[0], sumCo[1]), _mm_packs_epi32(sumCo[2], sumCo[3])));
        Store(cg + i, _mm_packus_epi16(_mm_packs_epi32(sumCg[0], sumCg[1]), _mm_packs_epi32(sumCg[2], sumCg[3])));
    }
    Forward420Blocks(s0, s1, y0, y1, co, cg, i, n);
}

// Enables AVX2 for single functions, while the rest is built for the baseline processor. Every
// helper that uses 256-bit intrinsics needs the mark, and such code may run only after the
// processor has been found to support AVX2.
#define KYT_AVX2 __attribute__((target("avx2")))

struct Ycocg16 {
    __m256i y, co, cg;
};

// Sixteen pixels as 16-bit Y, Co and Cg in pixel order.
KYT_AVX2 inline Ycocg16 Forward16Avx2(const uint8_t* p)
{
    __m256i b, g, r;
    kyt_codec_avx2::Deinterleave16(p, b, g, r);
    Ycocg16 v;
    v.co = _mm256_sub_epi16(r, b);
    const __m256i t = _mm256_add_epi16(b, _mm256_srai_epi16(v.co, 1));
    v.cg = _mm256_sub_epi16(g, t);
    v.y = _mm256_add_epi16(t, _mm256_srai_epi16(v.cg, 1));
    return v;
}

// Sixteen 16-bit values of two vectors each (a, b) as 32 bytes in order.
KYT_AVX2 inline __m256i Pack16Avx2(__m256i a, __m256i b)
{
    // The 256-bit pack works on each 128-bit half separately and leaves the quarters as a low, b
    // low, a high, b high. The permutation 0xD8 swaps the two middle quarters, which restores
    // pixel order.
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
}

// The chroma of the eight blocks of sixteen pixels of two rows, 32-bit lanes in order.
KYT_AVX2 inline __m256i Chroma8Avx2(__m256i row0, __m256i row1)
{
    // Sums adjacent lanes, so the inputs must be in pixel order: lanes 0 and 1 form the first
    // block. Other orders would mix pixels of different blocks.
    const __m256i pairs = _mm256_madd_epi16(_mm256_add_epi16(row0, row1), _mm256_set1_epi16(1));
    return _mm256_srai_epi32(_mm256_add_epi32(pairs, _mm256_set1_epi32(1024)), 3);
}

// Sixteen chroma values of two vectors of eight 32-bit lanes as sixteen bytes in order.
KYT_AVX2 inline __m128i PackChromaAvx2(__m256i a, __m256i b)
{
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
    // Packing the vector with itself leaves the first eight bytes twice in the low half. The
    // second permutation moves the last eight values next to them, so the low 128 bits that are
    // returned hold all sixteen.
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0xD8);
    return _mm256_castsi256_si128(bytes);
}

// Sixteen blocks per step.
KYT_AVX2 void Forward420Avx2(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* co, uint8_t* cg,
                             int64_t n)
{
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        // Sixteen blocks are 32 pixels, or 128 bytes, of each row. They are taken as two groups of
        // sixteen pixels, the second one 64 bytes further on.
        const Ycocg16 a0 = Forward16Avx2(s0 + 8 * i), a1 = Forward16Avx2(s0 + 8 * i + 64);
        const Ycocg16 b0 = Forward16Avx2(s1 + 8 * i), b1 = Forward16Avx2(s1 + 8 * i + 64);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + 2 * i), Pack16Avx2(a0.y, a1.y));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + 2 * i), Pack16Avx2(b0.y, b1.y));
        Store(co + i, PackChromaAvx2(Chroma8Avx2(a0.co, b0.co), Chroma8Avx2(a1.co, b1.co)));
        Store(cg + i, PackChromaAvx2(Chroma8Avx2(a0.cg, b0.cg), Chroma8Avx2(a1.cg, b1.cg)));
    }
    // Clean upper register halves, or the SSE2 code that runs next on this thread pays for each instruction.
    _mm256_zeroupper();
    Forward420Blocks(s0, s1, y0, y1, co, cg, i, n);
}

using Forward420Fn = void (*)(const uint8_t*, const uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint8_t*, int64_t);

// Tests for AVX2 only. SSE2 is taken for granted, as it belongs to every x86-64 processor and the
// helpers above use it unconditionally.
int32_t BestSimd()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? KYT_PIPELINE_SIMD_AVX2 : KYT_PIPELINE_SIMD_SSE2;
}

// The level shared by all threads, set from the processor on first use. A local static is
// initialised once even when several threads arrive together, and also works if a static
// initialiser elsewhere calls in early. Relaxed access is enough because no other data is
// published through it.
std::atomic<int32_t>& SimdLevel()
{
    static std::atomic<int32_t> level{BestSimd()};
    return level;
}

Forward420Fn Forward420Kernel()
{
    // Called once per conversion, before the parallel loop starts. All bands of an image therefore
    // use the same kernel even if the level is changed meanwhile. Levels other than the two named
    // ones get the scalar form.
    switch (SimdLevel().load(std::memory_order_relaxed)) {
    case KYT_PIPELINE_SIMD_AVX2:
        return Forward420Avx2;
    case KYT_PIPELINE_SIMD_SSE2:
        return Forward420Sse2;
    default:
        return Forward420Generic;
    }
}

// ---- RGB to YCoCg-R, 16-bit, in one pass ----
// Each kernel converts the n pixels at s into Y - 128, Co and Cg; the three forms write the same values.

void Forward16sBlocks(const uint8_t* s, int16_t* y, int16_t* co, int16_t* cg, int64_t from, int64_t n)
{
    for (int64_t i = from; i < n; ++i) {
        const Pixel v = ForwardPixel(s + 4 * i);
        // Y from 0 to 255 is shifted to -128 to 127. YCoCgRToRgb adds the 128 back before its
        // inverse steps.
        y[i] = static_cast<int16_t>(v.y - 128);
        co[i] = static_cast<int16_t>(v.co);
        cg[i] = static_cast<int16_t>(v.cg);
    }
}

void Forward16sGeneric(const uint8_t* s, int16_t* y, int16_t* co, int16_t* cg, int64_t n)
{
    Forward16sBlocks(s, y, co, cg, 0, n);
}

void Forward16sSse2(const uint8_t* s, int16_t* y, int16_t* co, int16_t* cg, int64_t n)
{
    const __m128i offset = _mm_set1_epi16(128);
    int64_t i = 0;
    // Eight pixels are 32 source bytes and fill one 16-bit vector per plane. The last n % 8 pixels
    // go to the scalar form, so nothing beyond n is read or written.
    for (; i + 8 <= n; i += 8) {
        const Ycocg8 v = Forward8(s + 4 * i);
        Store(y + i, _mm_sub_epi16(v.y, offset));
        Store(co + i, v.co);
        Store(cg + i, v.cg);
    }
    Forward16sBlocks(s, y, co, cg, i, n);
}

KYT_AVX2 void Forward16sAvx2(const uint8_t* s, int16_t* y, int16_t* co, int16_t* cg, int64_t n)
{
    const __m256i offset = _mm256_set1_epi16(128);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const Ycocg16 v = Forward16Avx2(s + 4 * i);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + i), _mm256_sub_epi16(v.y, offset));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(co + i), v.co);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(cg + i), v.cg);
    }
    _mm256_zeroupper();
    Forward16sBlocks(s, y, co, cg, i, n);
}

using Forward16sFn = void (*)(const uint8_t*, int16_t*, int16_t*, int16_t*, int64_t);

Forward16sFn Forward16sKernel()
{
    switch (SimdLevel().load(std::memory_order_relaxed)) {
    case KYT_PIPELINE_SIMD_AVX2:
        return Forward16sAvx2;
    case KYT_PIPELINE_SIMD_SSE2:
        return Forward16sSse2;
    default:
        return Forward16sGeneric;
    }
}

// Pixel rows per task of the one-pass 16-bit conversion.
constexpr int64_t kBandRows16 = 16;

// Chroma rows per task of the one-pass conversion.
constexpr int64_t kBandRows = 8;

} // namespace

// Runs task for min to min + extent - 1 and returns 0 or the code of the failing task with the
// lowest index. An extent of 0 or less runs nothing and counts as success. min + extent - 1 must
// fit in 32 bits.
int KytPipeline_DoParFor(int (*task)(int32_t index, void* closure), int32_t min, int32_t extent, void* closure)
{
    if (extent <= 0)
        return 0;
    // The failing task of the lowest index wins, whatever order the tasks ran in.
    std::atomic<int64_t> failedAt{INT64_MAX};
    std::atomic<int> failure{0};
    std::mutex lock;
    KytPool_For(static_cast<size_t>(extent), true, [&](size_t i) {
        // A failure does not cancel the other tasks. If index 7 fails first and index 3 later, 3
        // replaces 7. The lock makes the comparison and both stores one step, so the code kept
        // always belongs to the index kept.
        const int r = task(min + static_cast<int32_t>(i), closure);
        if (r != 0) {
            std::lock_guard<std::mutex> guard(lock);
            if (static_cast<int64_t>(i) < failedAt.load()) {
                failedAt.store(static_cast<int64_t>(i));
                failure.store(r);
            }
        }
    });
    return failure.load();
}

namespace {

// The chroma planes cover the same blocks and the Y plane covers those blocks' pixels, with at most one more column
// and row: the layout of the entry point, converted in one pass.
bool OnePass(const KytPipelineBuffer* y, const KytPipelineBuffer* co, const KytPipelineBuffer* cg)
{
    // Both directions must hold, with the Y origin at exactly twice the chroma origin. A 5 x 3 Y
    // plane with 2 x 1 chroma passes with one extra column and row. A difference of 2, or chroma
    // reaching past Y, is left to the plane-by-plane loops.
    for (int d = 0; d < 2; ++d) {
        if (co->dim[d].min != cg->dim[d].min || co->dim[d].extent != cg->dim[d].extent)
            return false;
        if (int64_t{y->dim[d].min} != 2 * int64_t{co->dim[d].min})
            return false;
        const int64_t extra = int64_t{y->dim[d].extent} - 2 * int64_t{co->dim[d].extent};
        if (extra != 0 && extra != 1)
            return false;
    }
    return true;
}

// Y of the pixels [x, end) of row y, one sample per pixel.
void ForwardYRow(const KytPipelineBuffer* in, const KytPipelineBuffer* out, int64_t x, int64_t end, int64_t y)
{
    // Requires an input that passes Interleaved4, because both loops read whole pixels from
    // channel 0 on. It also serves for a single pixel: with end = x + 1 only the scalar loop runs.
    uint8_t* d = At2<uint8_t>(out, x, y);
    for (; x + 16 <= end; x += 16, d += 16)
        Store(d, _mm_packus_epi16(Forward8(At3(in, 0, x, y)).y, Forward8(At3(in, 0, x + 8, y)).y));
    for (; x < end; ++x, ++d)
        *d = static_cast<uint8_t>(ForwardPixel(At3(in, 0, x, y)).y);
}

// The three planes cover the same pixels: converted in one pass, a band of rows per task.
bool SameRegion(const KytPipelineBuffer* a, const KytPipelineBuffer* b)
{
    // Compares position and size only. Row strides may differ, as each plane is addressed through
    // its own descriptor.
    for (int d = 0; d < 2; ++d)
        if (a->dim[d].min != b->dim[d].min || a->dim[d].extent != b->dim[d].extent)
            return false;
    return true;
}

int RgbToYCoCgROnePass(const KytPipelineBuffer* in, const KytPipelineBuffer* outY, const KytPipelineBuffer* outCo,
                       const KytPipelineBuffer* outCg)
{
    const Forward16sFn kernel = Forward16sKernel();
    const int64_t x = outY->dim[0].min, w = outY->dim[0].extent;
    const int64_t y0 = outY->dim[1].min, h = outY->dim[1].extent;
    // The rows are cut into bands and the band numbers put in a made-up dimension that ForRows can
    // walk. The count rounds up: 1080 rows give (1080 + 15) / 16 = 68 tasks, the last with 8 rows,
    // and 0 rows give none.
    const KytPipelineDim tasks{0, static_cast<int32_t>((h + kBandRows16 - 1) / kBandRows16), 1, 0};
    return ForRows(tasks, [&](int32_t task) {
        // The band's end is cut to the plane's end, since the last band may be short. Bands share
        // no output row, so tasks need no locking.
        const int64_t first = y0 + task * kBandRows16, last = std::min(y0 + h, first + kBandRows16);
        for (int64_t row = first; row < last; ++row)
            kernel(At3(in, 0, x, row), At2<int16_t>(outY, x, row), At2<int16_t>(outCo, x, row),
                   At2<int16_t>(outCg, x, row), w);
    });
}

// Each task converts a band of chroma rows with the two pixel rows of each; a Y plane one row taller has its last
// row converted by one more task, one a column wider the last pixel of each row.
int RgbToYCoCgR420OnePass(const KytPipelineBuffer* in, const KytPipelineBuffer* outY, const KytPipelineBuffer* outCo,
                          const KytPipelineBuffer* outCg)
{
    const Forward420Fn kernel = Forward420Kernel();
    const int64_t cx = outCo->dim[0].min, cw = outCo->dim[0].extent;
    const int64_t cy = outCo->dim[1].min, ch = outCo->dim[1].extent;
    const int64_t yx = outY->dim[0].min, yw = outY->dim[0].extent;
    const int64_t yy = outY->dim[1].min, yh = outY->dim[1].extent;
    // OnePass allows at most one extra column and row, so a flag is enough for each. Without these
    // two cases the last Y samples of an odd size would never be written, as the kernel covers
    // whole 2 x 2 blocks only.
    const bool oddColumn = yw > 2 * cw, oddRow = yh > 2 * ch;
    const int64_t bands = (ch + kBandRows - 1) / kBandRows;
    // For 1921 x 1081 pixels the chroma is 960 x 540, giving 68 bands of up to 8 chroma rows and a
    // 69th task for pixel row 1080.
    KytPipelineDim tasks{0, static_cast<int32_t>(bands + (oddRow ? 1 : 0)), 1, 0};
    return ForRows(tasks, [&](int32_t task) {
        // The extra row is converted over its full width, including the extra column. No chroma is
        // written for it.
        if (task == bands) {
            ForwardYRow(in, outY, yx, yx + yw, yy + yh - 1);
            return;
        }
        const int64_t first = cy + task * kBandRows, last = std::min(cy + ch, first + kBandRows);
        for (int64_t row = first; row < last; ++row) {
            // OnePass has ensured that the Y origin is twice the chroma origin, so chroma row r
            // belongs to pixel rows 2r and 2r + 1 in the input and the Y plane alike.
            const int64_t p0 = 2 * row, p1 = p0 + 1;
            kernel(At3(in, 0, 2 * cx, p0), At3(in, 0, 2 * cx, p1), At2<uint8_t>(outY, yx, p0),
                   At2<uint8_t>(outY, yx, p1), At2<uint8_t>(outCo, cx, row), At2<uint8_t>(outCg, cx, row), cw);
            if (oddColumn) {
                const int64_t x = yx + yw - 1;
                ForwardYRow(in, outY, x, x + 1, p0);
                ForwardYRow(in, outY, x, x + 1, p1);
            }
        }
    });
}

} // namespace

namespace pipelines {

// Forward conversion to three full-size 16-bit planes. When the input is interleaved and the
// planes cover the same region, one pass fills all three. Otherwise each plane gets its own loop
// over its own region, which repeats the colour steps for every plane but allows the regions to
// differ.
int RgbToYCoCgR(KytPipelineBuffer* inputRgb, KytPipelineBuffer* outputY, KytPipelineBuffer* outputCo,
                KytPipelineBuffer* outputCg)
{
    Arg args[4] = {{inputRgb, "inputRgb", "Input buffer inputRgb", "inputRgb.stride.0", true, kU8, 3},
                   {outputY, "outputY", "Output buffer outputY", "outputY.stride.0", false, kS16, 2},
                   {outputCo, "outputCo", "Output buffer outputCo", "outputCo.stride.0", false, kS16, 2},
                   {outputCg, "outputCg", "Output buffer outputCg", "outputCg.stride.0", false, kS16, 2}};
    if (int e = CheckNull(args, 4))
        return e;
    // Blue, green and red are needed whatever the outputs are. The pixel region is the union over
    // the three planes, and it has to be complete before queries are answered or the input is
    // checked.
    NeedRange(args[0], 0, 0, 2);
    for (int o = 1; o < 4; ++o)
        for (int d = 0; d < 2; ++d)
            NeedRange(args[0], d + 1, args[o].b->dim[d].min, Max(args[o].b->dim[d]));
    // Queries are answered before validation, because a query descriptor may still hold any type
    // and strides and has no host pointer, so validation would reject it.
    if (AnswerQueries(args, 4))
        return 0;
    if (int e = Validate(args, 4))
        return e;
    if (Interleaved4(inputRgb) && SameRegion(outputY, outputCo) && SameRegion(outputY, outputCg))
        return RgbToYCoCgROnePass(inputRgb, outputY, outputCo, outputCg);
    for (int o = 1; o < 4; ++o) {
        const KytPipelineBuffer* out = args[o].b;
        const int plane = o - 1;
        const bool fast = Interleaved4(inputRgb);
        const int e = ForRows(out->dim[1], [&](int32_t y) {
            int16_t* d = At2<int16_t>(out, out->dim[0].min, y);
            int64_t x = out->dim[0].min;
            const int64_t end = x + out->dim[0].extent;
            if (fast) {
                const __m128i offset = _mm_set1_epi16(128);
                for (; x + 16 <= end; x += 16, d += 16)
                    for (int half = 0; half < 2; ++half) {
                        const Ycocg8 v = Forward8(At3(inputRgb, 0, x + 8 * half, y));
                        Store(d + 8 * half, plane == 0 ? _mm_sub_epi16(v.y, offset) : plane == 1 ? v.co : v.cg);
                    }
            }
            // Handles the rest of the row, or the whole row when the input is not interleaved by
            // four. Each channel is fetched through At3, so pixels of three bytes work too.
            for (; x < end; ++x, ++d) {
                const uint8_t* p = At3(inputRgb, 0, x, y);
                uint8_t px[3] = {p[0], At3(inputRgb, 1, x, y)[0], At3(inputRgb, 2, x, y)[0]};
                const int32_t co = px[2] - px[0];
                const int32_t t = px[0] + (co >> 1);
                const int32_t cg = px[1] - t;
                *d = static_cast<int16_t>(plane == 0 ? t + (cg >> 1) - 128 : plane == 1 ? co : cg);
            }
        });
        if (e)
            return e;
    }
    return 0;
}

int YCoCgRToRgb(KytPipelineBuffer* inputY, KytPipelineBuffer* inputCo, KytPipelineBuffer* inputCg,
                KytPipelineBuffer* outputRgb)
{
    Arg args[4] = {{inputY, "inputY", "Input buffer inputY", "inputY.stride.0", true, kS16, 2},
                   {inputCo, "inputCo", "Input buffer inputCo", "inputCo.stride.0", true, kS16, 2},
                   {inputCg, "inputCg", "Input buffer inputCg", "inputCg.stride.0", true, kS16, 2},
                   {outputRgb, "outputRgb", "Output buffer outputRgb", "outputRgb.stride.0", false, kU8, 3}};
    if (int e = CheckNull(args, 4))
        return e;
    // The output's dimensions 1 and 2 are x and y, and its dimension 0 is the channel, hence the
    // shift by one against the two-dimensional inputs.
    for (int i = 0; i < 3; ++i)
        for (int d = 0; d < 2; ++d)
            NeedRange(args[i], d, outputRgb->dim[d + 1].min, Max(outputRgb->dim[d + 1]));
    if (AnswerQueries(args, 4))
        return 0;
    if (int e = Validate(args, 4))
        return e;
    const KytPipelineBuffer* out = outputRgb;
    // Stricter than Interleaved4: the vector path writes all four bytes of each pixel, so the
    // output must really own a fourth channel.
    const bool fast = out->dim[1].stride == 4 && out->dim[0].min == 0 && out->dim[0].extent == 4;
    return ForRows(out->dim[2], [&](int32_t y) {
        int64_t x = out->dim[1].min;
        const int64_t end = x + out->dim[1].extent;
        const int16_t* py = At2<const int16_t>(inputY, x, y);
        const int16_t* pco = At2<const int16_t>(inputCo, x, y);
        const int16_t* pcg = At2<const int16_t>(inputCg, x, y);
        if (fast) {
            const __m128i offset = _mm_set1_epi16(128);
            // The three sample pointers advance together with x, so the scalar loop below
            // continues exactly where this one stops.
            for (; x + 16 <= end; x += 16, py += 16, pco += 16, pcg += 16) {
                __m128i b[2], g[2], r[2];
                for (int half = 0; half < 2; ++half)
                    Inverse8(_mm_add_epi16(Load(py + 8 * half), offset), Load(pco + 8 * half), Load(pcg + 8 * half),
                             b[half], g[half], r[half]);
                Merge16(At3(out, 0, x, y), _mm_packus_epi16(b[0], b[1]), _mm_packus_epi16(g[0], g[1]),
                        _mm_packus_epi16(r[0], r[1]));
            }
        }
        for (; x < end; ++x, ++py, ++pco, ++pcg)
            InversePixel(At3(out, out->dim[0].min, x, y), out->dim[0].min, out->dim[0].extent, W16(int32_t{*py} + 128),
                         *pco, *pcg);
    });
}

int RgbToYCoCgR420(KytPipelineBuffer* inputRgb, KytPipelineBuffer* outputY, KytPipelineBuffer* outputCo,
                   KytPipelineBuffer* outputCg)
{
    Arg args[4] = {{inputRgb, "inputRgb", "Input buffer inputRgb", "inputRgb.stride.0", true, kU8, 3},
                   {outputY, "outputY", "Output buffer outputY", "outputY.stride.0", false, kU8, 2},
                   {outputCo, "outputCo", "Output buffer outputCo", "outputCo.stride.0", false, kU8, 2},
                   {outputCg, "outputCg", "Output buffer outputCg", "outputCg.stride.0", false, kU8, 2}};
    if (int e = CheckNull(args, 4))
        return e;
    NeedRange(args[0], 0, 0, 2);
    for (int d = 0; d < 2; ++d) {
        NeedRange(args[0], d + 1, outputY->dim[d].min, Max(outputY->dim[d]));
        for (int o = 2; o < 4; ++o) {
            // A chroma sample needs both pixels of its pair in each direction. Samples 3 and 4
            // (min 3, extent 2) need pixels 6 to 2 * 5 - 1 = 9. An extent of 0 gives an empty
            // range, which NeedRange ignores.
            const KytPipelineDim& dim = args[o].b->dim[d];
            NeedRange(args[0], d + 1, 2 * int64_t{dim.min}, 2 * (int64_t{dim.min} + dim.extent) - 1);
        }
    }
    if (AnswerQueries(args, 4))
        return 0;
    if (int e = Validate(args, 4))
        return e;
    const bool fast = Interleaved4(inputRgb);
    // The usual route when the planes line up. The loops further down accept planes of unrelated
    // regions and use the same formulas, so a sample does not depend on the route taken.
    if (fast && OnePass(outputY, outputCo, outputCg))
        return RgbToYCoCgR420OnePass(inputRgb, outputY, outputCo, outputCg);
    // Y: one pixel per sample.
    int e = ForRows(outputY->dim[1], [&](int32_t y) {
        uint8_t* d = At2<uint8_t>(outputY, outputY->dim[0].min, y);
        int64_t x = outputY->dim[0].min;
        const int64_t end = x + outputY->dim[0].extent;
        if (fast)
            for (; x + 16 <= end; x += 16, d += 16)
                Store(d, _mm_packus_epi16(Forward8(At3(inputRgb, 0, x, y)).y, Forward8(At3(inputRgb, 0, x + 8, y)).y));
        for (; x < end; ++x, ++d) {
            const uint8_t px[4] = {*At3(inputRgb, 0, x, y), *At3(inputRgb, 1, x, y), *At3(inputRgb, 2, x, y), 0};
            *d = static_cast<uint8_t>(ForwardPixel(px).y);
        }
    });
    if (e)
        return e;
    // Co and Cg: (the four values of a 2 x 2 block summed + 1024) >> 3.
    for (int o = 2; o < 4; ++o) {
        // One loop per chroma plane, as their regions may differ here. Both components are
        // computed each time and one is kept.
        const KytPipelineBuffer* out = args[o].b;
        const bool co = o == 2;
        e = ForRows(out->dim[1], [&](int32_t y) {
            uint8_t* d = At2<uint8_t>(out, out->dim[0].min, y);
            int64_t x = out->dim[0].min;
            const int64_t end = x + out->dim[0].extent;
            if (fast) {
                const __m128i ones = _mm_set1_epi16(1);
                const __m128i bias = _mm_set1_epi32(1024);
                for (; x + 16 <= end; x += 16, d += 16) {
                    __m128i sums[4];
                    for (int k = 0; k < 4; ++k) {
                        // Sixteen chroma samples need 32 pixels in each of two rows, read as four
                        // groups of eight. Group k starts at pixel 2 * x + 8 * k and yields four
                        // block sums.
                        const Ycocg8 a = Forward8(At3(inputRgb, 0, 2 * x + 8 * k, 2 * int64_t{y}));
                        const Ycocg8 b = Forward8(At3(inputRgb, 0, 2 * x + 8 * k, 2 * int64_t{y} + 1));
                        const __m128i pairs = _mm_add_epi32(_mm_madd_epi16(co ? a.co : a.cg, ones),
                                                            _mm_madd_epi16(co ? b.co : b.cg, ones));
                        sums[k] = _mm_srai_epi32(_mm_add_epi32(pairs, bias), 3);
                    }
                    Store(d, _mm_packus_epi16(_mm_packs_epi32(sums[0], sums[1]), _mm_packs_epi32(sums[2], sums[3])));
                }
            }
            for (; x < end; ++x, ++d) {
                int32_t sum = 0;
                for (int j = 0; j < 2; ++j)
                    for (int i = 0; i < 2; ++i) {
                        const int64_t px = 2 * x + i, py = 2 * int64_t{y} + j;
                        const uint8_t p[4] = {*At3(inputRgb, 0, px, py), *At3(inputRgb, 1, px, py),
                                              *At3(inputRgb, 2, px, py), 0};
                        const Pixel v = ForwardPixel(p);
                        sum += co ? v.co : v.cg;
                    }
                *d = static_cast<uint8_t>((sum + 1024) >> 3);
            }
        });
        if (e)
            return e;
    }
    return 0;
}

int YCoCgR420ToRgb(KytPipelineBuffer* inputY, KytPipelineBuffer* inputCo, KytPipelineBuffer* inputCg,
                   KytPipelineBuffer* outputRgb)
{
    Arg args[4] = {{inputY, "inputY", "Input buffer inputY", "inputY.stride.0", true, kU8, 2},
                   {inputCo, "inputCo", "Input buffer inputCo", "inputCo.stride.0", true, kU8, 2},
                   {inputCg, "inputCg", "Input buffer inputCg", "inputCg.stride.0", true, kU8, 2},
                   {outputRgb, "outputRgb", "Output buffer outputRgb", "outputRgb.stride.0", false, kU8, 3}};
    if (int e = CheckNull(args, 4))
        return e;
    // Luma needs exactly the output's pixels. Chroma needs every sample whose pair touches them:
    // the start rounds down and the end rounds up. Pixels 3 to 6 need samples 3 >> 1 = 1 to ((3 +
    // 4 + 1) >> 1) - 1 = 3.
    for (int d = 0; d < 2; ++d) {
        const KytPipelineDim& dim = outputRgb->dim[d + 1];
        NeedRange(args[0], d, dim.min, Max(dim));
        for (int i = 1; i < 3; ++i)
            NeedRange(args[i], d, dim.min >> 1, ((int64_t{dim.min} + dim.extent + 1) >> 1) - 1);
    }
    if (AnswerQueries(args, 4))
        return 0;
    // Chroma is checked before luma: the first input whose region is short is reported.
    Arg ordered[4] = {args[2], args[1], args[0], args[3]};
    if (int e = Validate(ordered, 4))
        return e;
    const KytPipelineBuffer* out = outputRgb;
    const bool fast = out->dim[1].stride == 4 && out->dim[0].min == 0 && out->dim[0].extent == 4;
    return ForRows(out->dim[2], [&](int32_t y) {
        int64_t x = out->dim[1].min;
        const int64_t end = x + out->dim[1].extent;
        // Row y >> 1 of the chroma planes, addressed from chroma x = 0.
        const uint8_t* co = At2<const uint8_t>(inputCo, 0, y >> 1);
        const uint8_t* cg = At2<const uint8_t>(inputCg, 0, y >> 1);
        // An odd first pixel is the second half of a chroma pair, while the vector loop spreads
        // each loaded sample over two pixels from x on. Such rows are left entirely to the scalar
        // loop. Steps of 16 keep an even x even.
        if (fast && (x & 1) == 0) {
            const __m128i zero = _mm_setzero_si128();
            const __m128i offset = _mm_set1_epi16(255);
            for (; x + 16 <= end; x += 16) {
                const __m128i yv = Load(At2<const uint8_t>(inputY, x, y));
                // Loads just the eight chroma samples that sixteen pixels need, so the read does
                // not run past the end of the chroma row.
                const __m128i co8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(co + (x >> 1)));
                const __m128i cg8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cg + (x >> 1)));
                // Each chroma sample serves two pixels.
                const __m128i coD = _mm_unpacklo_epi8(co8, co8), cgD = _mm_unpacklo_epi8(cg8, cg8);
                __m128i b[2], g[2], r[2];
                for (int half = 0; half < 2; ++half) {
                    const __m128i yy = half ? _mm_unpackhi_epi8(yv, zero) : _mm_unpacklo_epi8(yv, zero);
                    const __m128i c1 = half ? _mm_unpackhi_epi8(coD, zero) : _mm_unpacklo_epi8(coD, zero);
                    const __m128i c2 = half ? _mm_unpackhi_epi8(cgD, zero) : _mm_unpacklo_epi8(cgD, zero);
                    // Undoes the halving and centring of the forward pass with 2 * c - 255, which
                    // maps 0 to -255 and 255 to 255. Zero cannot be reached: 127 gives -1 and 128
                    // gives 1. The scalar loop uses the same expression.
                    Inverse8(yy, _mm_sub_epi16(_mm_slli_epi16(c1, 1), offset),
                             _mm_sub_epi16(_mm_slli_epi16(c2, 1), offset), b[half], g[half], r[half]);
                }
                Merge16(At3(out, 0, x, y), _mm_packus_epi16(b[0], b[1]), _mm_packus_epi16(g[0], g[1]),
                        _mm_packus_epi16(r[0], r[1]));
            }
        }
        for (; x < end; ++x)
            InversePixel(At3(out, out->dim[0].min, x, y), out->dim[0].min, out->dim[0].extent,
                         *At2<const uint8_t>(inputY, x, y), 2 * int32_t{co[x >> 1]} - 255,
                         2 * int32_t{cg[x >> 1]} - 255);
    });
}

// Copies 32-bit elements row by row without interpreting them. Rows run as parallel tasks in no
// fixed order, so source and destination must not overlap.
int Copy(KytPipelineBuffer* input, KytPipelineBuffer* output)
{
    Arg args[2] = {{input, "input", "Input buffer input", "input.stride.0", true, kU32, 2},
                   {output, "output", "Output buffer output", "output.stride.0", false, kU32, 2}};
    if (int e = CheckNull(args, 2))
        return e;
    for (int d = 0; d < 2; ++d)
        NeedRange(args[0], d, output->dim[d].min, Max(output->dim[d]));
    if (AnswerQueries(args, 2))
        return 0;
    if (int e = Validate(args, 2))
        return e;
    return ForRows(output->dim[1], [&](int32_t y) {
        int64_t x = output->dim[0].min;
        const int64_t end = x + output->dim[0].extent;
        uint32_t* d = At2<uint32_t>(output, x, y);
        const uint32_t* s = At2<const uint32_t>(input, x, y);
        for (; x + 16 <= end; x += 16, d += 16, s += 16)
            for (int k = 0; k < 4; ++k)
                Store(d + 4 * k, Load(s + 4 * k));
        // At most one such step of eight is taken per row, and the loop after it copies the up to
        // seven elements that remain.
        for (; x + 8 <= end; x += 8, d += 8, s += 8) {
            Store(d, Load(s));
            Store(d + 4, Load(s + 4));
        }
        for (; x < end; ++x)
            std::memcpy(d++, s++, 4);
    });
}

} // namespace pipelines

namespace {

KytPipelineBuffer Describe(const void* host, KytPipelineType type, int32_t dims, const KytPipelineDim* d)
{
    KytPipelineBuffer b{};
    // Inputs and outputs share one descriptor type with a writable host pointer, so const is
    // dropped here. The pipelines write pixels only through their output descriptors.
    b.host = const_cast<uint8_t*>(static_cast<const uint8_t*>(host));
    b.flags = 1;
    b.type = type;
    b.dimensions = dims;
    for (int i = 0; i < dims; ++i)
        b.dim[i] = d[i];
    return b;
}

KytPipelineBuffer Pixels(const uint8_t* p, int32_t width, int32_t height, int32_t step)
{
    // Channels come first with stride 1, then pixels four bytes apart, then rows. This layout
    // satisfies the fast-path conditions in both directions, and the byte step serves directly as
    // row stride because elements are bytes.
    const KytPipelineDim d[3] = {{0, 4, 1, 0}, {0, width, 4, 0}, {0, height, step, 0}};
    return Describe(p, kU8, 3, d);
}

KytPipelineBuffer Plane8(const uint8_t* p, int32_t width, int32_t height, int32_t step)
{
    const KytPipelineDim d[2] = {{0, width, 1, 0}, {0, height, step, 0}};
    return Describe(p, kU8, 2, d);
}

KytPipelineBuffer Plane16(const int16_t* p, int32_t width, int32_t height, int32_t step)
{
    // The step arrives in bytes but At2 counts 16-bit elements, so it is halved: 3840 bytes become
    // a stride of 1920.
    const KytPipelineDim d[2] = {{0, width, 1, 0},
                                 {0, height, static_cast<int32_t>(static_cast<uint32_t>(step) >> 1), 0}};
    return Describe(p, kS16, 2, d);
}

int32_t Half(int32_t v)
{
    return static_cast<int32_t>(static_cast<uint32_t>(v) >> 1);
}

} // namespace

int Xpp_RGBToYCoCgR420_8u_P3AC4R_brevan(const uint8_t* src, int32_t srcStep, uint8_t* dst[3], const int32_t dstStep[3],
                                        int32_t width, int32_t height)
{
    KytPipelineBuffer in = Pixels(src, width, height, srcStep);
    KytPipelineBuffer y = Plane8(dst[0], width, height, dstStep[0]);
    // Rounding down gives chroma for whole 2 x 2 blocks only: a width of 1921 has 960 chroma
    // samples and 1921 Y samples, the one-column surplus that OnePass accepts.
    KytPipelineBuffer co = Plane8(dst[1], Half(width), Half(height), dstStep[1]);
    KytPipelineBuffer cg = Plane8(dst[2], Half(width), Half(height), dstStep[2]);
    pipelines::RgbToYCoCgR420(&in, &y, &co, &cg);
    return 0;
}

int Xpp_YCoCgR420ToRGB_8u_P3AC4R_brevan(const uint8_t* const src[3], const int32_t srcStep[3], uint8_t* dst,
                                        int32_t dstStep, int32_t width, int32_t height)
{
    // The chroma of an odd last column or row is the sample after the even part: (n + 1) / 2 samples.
    const int32_t cw = width > 0 ? Half(width) + (width & 1) : Half(width);
    const int32_t ch = height > 0 ? Half(height) + (height & 1) : Half(height);
    KytPipelineBuffer y = Plane8(src[0], width, height, srcStep[0]);
    KytPipelineBuffer co = Plane8(src[1], cw, ch, srcStep[1]);
    KytPipelineBuffer cg = Plane8(src[2], cw, ch, srcStep[2]);
    KytPipelineBuffer out = Pixels(dst, width, height, dstStep);
    // The pipeline's separate error codes are folded into -1 here; which check failed can be read
    // only from the log.
    return pipelines::YCoCgR420ToRgb(&y, &co, &cg, &out) == 0 ? 0 : -1;
}

int Xpp_RGBToYCoCgR_16s_P3AC4R_brevan(const uint8_t* src, int32_t srcStep, int16_t* dst[3], const int32_t dstStep[3],
                                      int32_t width, int32_t height)
{
    KytPipelineBuffer in = Pixels(src, width, height, srcStep);
    KytPipelineBuffer y = Plane16(dst[0], width, height, dstStep[0]);
    KytPipelineBuffer co = Plane16(dst[1], width, height, dstStep[1]);
    KytPipelineBuffer cg = Plane16(dst[2], width, height, dstStep[2]);
    pipelines::RgbToYCoCgR(&in, &y, &co, &cg);
    return 0;
}

int Xpp_YCoCgRToRGB_16s_P3AC4R_brevan(const int16_t* const src[3], const int32_t srcStep[3], uint8_t* dst,
                                      int32_t dstStep, int32_t width, int32_t height)
{
    KytPipelineBuffer y = Plane16(src[0], width, height, srcStep[0]);
    KytPipelineBuffer co = Plane16(src[1], width, height, srcStep[1]);
    KytPipelineBuffer cg = Plane16(src[2], width, height, srcStep[2]);
    KytPipelineBuffer out = Pixels(dst, width, height, dstStep);
    pipelines::YCoCgRToRgb(&y, &co, &cg, &out);
    return 0;
}

int Xpp_Copy_brevan(uint8_t* dst, int32_t dstStep, int32_t dstX, int32_t dstY, int32_t width, int32_t height,
                    const uint8_t* src, int32_t srcStep, int32_t srcX, int32_t srcY)
{
    const auto corner = [](const uint8_t* base, int32_t step, int32_t x, int32_t y) {
        // The offset is computed in pointer width because row times step can exceed 32 bits. A
        // null base stays null, rather than becoming a small bogus address that no longer looks
        // like a missing buffer.
        return base ? base + static_cast<ptrdiff_t>(y) * step + static_cast<ptrdiff_t>(x) * 4 : nullptr;
    };
    // The pipeline counts 32-bit elements, so byte steps are divided by four: 7680 bytes become
    // 1920. Steps must be multiples of four, since the shift drops a remainder.
    const int32_t dstStride = dstStep >> 2, srcStride = srcStep >> 2;
    const KytPipelineDim din[2] = {{0, width, 1, 0}, {0, height, srcStride, 0}};
    const KytPipelineDim dout[2] = {{0, width, 1, 0}, {0, height, dstStride, 0}};
    KytPipelineBuffer in = Describe(corner(src, srcStep, srcX, srcY), kU32, 2, din);
    KytPipelineBuffer out = Describe(corner(dst, dstStep, dstX, dstY), kU32, 2, dout);
    pipelines::Copy(&in, &out);
    return 0;
}

// Chooses the kernels for later one-pass conversions and returns the level actually set. A
// negative level, or one above what the processor supports, selects the best available. The
// comparison relies on the level constants rising with capability.
int32_t KytPipeline_SetSimd(int32_t level)
{
    const int32_t best = BestSimd();
    const int32_t chosen = level < 0 || level > best ? best : level;
    SimdLevel().store(chosen, std::memory_order_relaxed);
    return chosen;
}

int32_t KytPipeline_GetSimd()
{
    return SimdLevel().load(std::memory_order_relaxed);
}
