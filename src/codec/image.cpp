/*
 * Compares, copies, moves, premultiplies and scales images of 4-byte pixels in buffers the caller
 * owns, with no state kept between calls. The compare functions gather the positions of
 * differences into a box that starts out inverted, then turn it into a half-open rectangle limited
 * to the compared region. Copy and move resolve a negative step first, compute row addresses and
 * hand on whole rows, where move picks the row order and the byte order by address so that a
 * source is read before it is overwritten. The scaling functions translate the filter number and
 * leave the work to libyuv.
 */
#include "codec/image.h"

#include <emmintrin.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace {

// The SSE2 compare reads one tile row as exactly four 16-byte loads (16 pixels * 4 bytes), so this
// value cannot change without that loop.
constexpr int32_t TILE = 16; // side of a Compare32 tile
// The & ~3 rounding in FinishCompare8 and the four mask bits per group in the SSE2 form rely on
// this being 4.
constexpr int32_t GROUP = 4; // bytes of a Compare8 group
constexpr int32_t PIXEL = 4; // bytes per pixel
// Index of the alpha byte in a pixel, and at the same time the number of colour bytes before it,
// which is why the colour loops run up to it.
constexpr int ALPHA = 3;

// Both products are formed in ptrdiff_t, so a large image does not overflow 32-bit arithmetic.
// With step 7680, pixel (10, 100) lies at 768000 + 40 = 768040 bytes.
inline const uint8_t* At(const uint8_t* base, int32_t step, int32_t x, int32_t y)
{
    return base + static_cast<ptrdiff_t>(step) * y + static_cast<ptrdiff_t>(x) * PIXEL;
}

inline uint8_t* At(uint8_t* base, int32_t step, int32_t x, int32_t y)
{
    return base + static_cast<ptrdiff_t>(step) * y + static_cast<ptrdiff_t>(x) * PIXEL;
}

// The detour through uint16_t keeps the low 16 bits of a coordinate above 32767: 40000 is stored
// as -25536, and a reader gets 40000 back by casting the field to uint16_t.
inline void SetRect(KytEdgeRect* rect, int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    rect->left = static_cast<int16_t>(static_cast<uint16_t>(left));
    rect->top = static_cast<int16_t>(static_cast<uint16_t>(top));
    rect->right = static_cast<int16_t>(static_cast<uint16_t>(right));
    rect->bottom = static_cast<int16_t>(static_cast<uint16_t>(bottom));
}

// True when n bytes differ; the SSE2 form compares 16 bytes per load, then single pixels.
bool RowDiffersGeneric(const uint8_t* a, const uint8_t* b, size_t n)
{
    return std::memcmp(a, b, n) != 0;
}

bool RowDiffersSse2(const uint8_t* a, const uint8_t* b, size_t n)
{
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        // The compare sets a byte to 0xFF where both sides agree, so 16 equal bytes give 16 mask
        // bits, 0xFFFF.
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(va, vb)) != 0xFFFF)
            return true;
    }
    // The tail is read as whole pixels, so n has to be a multiple of 4; the caller passes a pixel
    // count times 4.
    for (; i < n; i += PIXEL) {
        uint32_t pa, pb;
        std::memcpy(&pa, a + i, PIXEL);
        std::memcpy(&pb, b + i, PIXEL);
        if (pa != pb)
            return true;
    }
    return false;
}

// Reads tile after tile and keeps the origins of the outermost changed tiles; the tile size is
// added at the very end. In a 100x100 region a change at pixel (98, 20) marks tile (96, 16) and
// yields left 96, top 16, right min(112, 100) = 100, bottom 32.
template <bool (*RowDiffers)(const uint8_t*, const uint8_t*, size_t)>
int Compare32(const uint8_t* first, int32_t firstStep, const uint8_t* second, int32_t secondStep, int32_t width,
              int32_t height, KytEdgeRect* rect)
{
    // An inverted box: the minima start beyond the region and the maxima below it, so the first
    // changed tile replaces all of them.
    int32_t left = width + 1, top = height + 1, right = -1, bottom = -1;
    bool changed = false;
    for (int32_t ty = 0; ty < height; ty += TILE) {
        const int32_t th = std::min(TILE, height - ty);
        bool rowChanged = false;
        for (int32_t tx = 0; tx < width; tx += TILE) {
            const size_t bytes = static_cast<size_t>(std::min(TILE, width - tx)) * PIXEL;
            for (int32_t y = ty; y < ty + th; ++y) {
                if (RowDiffers(At(first, firstStep, tx, y), At(second, secondStep, tx, y), bytes)) {
                    left = std::min(left, tx);
                    right = std::max(right, tx);
                    rowChanged = true;
                    // One differing row settles the tile, so its remaining rows are skipped.
                    break;
                }
            }
        }
        if (rowChanged) {
            top = std::min(top, ty);
            bottom = std::max(bottom, ty);
            changed = true;
        }
    }
    if (!changed || width <= 0 || height <= 0) {
        SetRect(rect, 0, 0, 0, 0);
        return 0;
    }
    SetRect(rect, left, top, std::min(right + TILE, width), std::min(bottom + TILE, height));
    return 1;
}

// Bounding box with inclusive maxima, counted in bytes horizontally and rows vertically. It must
// start with the minima past the plane and both maxima at -1, which FinishCompare8 reads as no
// difference found.
struct Extent {
    int32_t minX, minY, maxX, maxY;
    void Add(int32_t x, int32_t y)
    {
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
    }
};

// Rounds the minima down and the maxima up to the next multiple of 4. Groups at x = 4 and x = 8
// changed in row 2 give left 4, top 0, right (8 + 4) & ~3 = 12 and bottom (2 + 4) & ~3 = 4, given
// a plane at least that large.
int FinishCompare8(const Extent& e, int32_t width, int32_t height, KytEdgeRect* rect)
{
    if (e.maxX == -1 && e.maxY == -1) {
        SetRect(rect, 0, 0, 0, 0);
        return 0;
    }
    // Rounded out to groups of 4, but never past the plane.
    SetRect(rect, e.minX & ~3, e.minY & ~3, std::min((e.maxX + 4) & ~3, width), std::min((e.maxY + 4) & ~3, height));
    return 1;
}

// Rows of a copy or move: a negative step stands for packed rows.
inline int32_t PackedStep(int32_t step, int32_t width)
{
    return step < 0 ? width * PIXEL : step;
}

// Moves n bytes within one buffer, overlap-safe, 16 bytes per load.
void MoveRowSse2(uint8_t* dst, const uint8_t* src, size_t n)
{
    if (dst == src || n == 0)
        return;
    // The forward loop fits a destination below the source as well as one that starts at or after
    // the source's end; a destination inside the source range needs the backward loop.
    if (dst < src || dst >= src + n) {
        // Forward: every store lands on bytes that were loaded already.
        size_t i = 0;
        for (; i + 16 <= n; i += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
        for (; i < n; ++i)
            dst[i] = src[i];
        return;
    }
    // Backward, from the end.
    size_t i = n;
    // The odd bytes at the end go first, leaving a multiple of 16 for the block loop. For n = 40,
    // bytes 39 to 32 are moved singly, then the blocks 16 to 31 and 0 to 15.
    for (; i % 16 != 0; --i)
        dst[i - 1] = src[i - 1];
    for (; i >= 16; i -= 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i - 16),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i - 16)));
}

template <void (*MoveRow)(uint8_t*, const uint8_t*, size_t)>
int Move(uint8_t* image, int32_t step, int32_t dstX, int32_t dstY, int32_t width, int32_t height, int32_t srcX,
         int32_t srcY)
{
    // Has to come before the conversion to size_t, where a negative width would become a huge byte
    // count.
    if (width <= 0 || height <= 0)
        return 0;
    step = PackedStep(step, width);
    const size_t bytes = static_cast<size_t>(width) * PIXEL;
    // The order of the last rows in memory tells the direction. If the source lies higher, the
    // region moves towards lower addresses and rows go top to bottom; otherwise they go bottom to
    // top, so that no row is overwritten before it has been read. Overlap within a single row is
    // left to MoveRow.
    const uint8_t* srcLast = At(image, step, srcX, srcY + height - 1);
    const uint8_t* dstLast = At(image, step, dstX, dstY + height - 1);
    if (srcLast > dstLast) {
        for (int32_t y = 0; y < height; ++y)
            MoveRow(At(image, step, dstX, dstY + y), At(image, step, srcX, srcY + y), bytes);
    } else {
        for (int32_t y = height - 1; y >= 0; --y)
            MoveRow(At(image, step, dstX, dstY + y), At(image, step, srcX, srcY + y), bytes);
    }
    return 0;
}

void MoveRowGeneric(uint8_t* dst, const uint8_t* src, size_t n)
{
    std::memmove(dst, src, n);
}

} // namespace

int Xpp_Compare32_generic(const uint8_t* first, int32_t firstStep, const uint8_t* second, int32_t secondStep,
                          int32_t width, int32_t height, KytEdgeRect* rect)
{
    return Compare32<RowDiffersGeneric>(first, firstStep, second, secondStep, width, height, rect);
}

int Xpp_Compare32_sse2(const uint8_t* first, int32_t firstStep, const uint8_t* second, int32_t secondStep,
                       int32_t width, int32_t height, KytEdgeRect* rect)
{
    // Must precede the tile arithmetic: a width such as -40 would give a negative tile count and
    // then a huge vector size.
    if (width <= 0 || height <= 0) {
        SetRect(rect, 0, 0, 0, 0);
        return 0;
    }
    // Row by row through each band of tiles, so that memory is read in order; a tile found changed is not read
    // again. The tiles found are those of the tile-by-tile form.
    const int32_t tiles = (width + TILE - 1) / TILE;
    // A width of 100 makes 7 tiles, 6 of them full; the last one is 4 pixels wide and takes the
    // separate path below.
    const int32_t fullTiles = width / TILE;
    std::vector<uint8_t> changedTile(static_cast<size_t>(tiles));
    int32_t left = width + 1, top = height + 1, right = -1, bottom = -1;
    bool changed = false;
    for (int32_t ty = 0; ty < height; ty += TILE) {
        const int32_t th = std::min(TILE, height - ty);
        std::fill(changedTile.begin(), changedTile.end(), 0);
        int32_t found = 0;
        // Since found counts each tile once, reaching tiles means that the whole band is known to
        // be changed and its remaining rows need no reading.
        for (int32_t y = ty; y < ty + th && found < tiles; ++y) {
            const uint8_t* a = At(first, firstStep, 0, y);
            const uint8_t* b = At(second, secondStep, 0, y);
            for (int32_t t = 0; t < fullTiles; ++t) {
                if (changedTile[t])
                    continue;
                const __m128i* pa = reinterpret_cast<const __m128i*>(a + t * TILE * PIXEL);
                const __m128i* pb = reinterpret_cast<const __m128i*>(b + t * TILE * PIXEL);
                // XOR leaves zero where bytes agree, and OR merges the four results, so a single
                // test covers the 64 bytes of the tile's row.
                const __m128i d0 = _mm_xor_si128(_mm_loadu_si128(pa), _mm_loadu_si128(pb));
                const __m128i d1 = _mm_xor_si128(_mm_loadu_si128(pa + 1), _mm_loadu_si128(pb + 1));
                const __m128i d2 = _mm_xor_si128(_mm_loadu_si128(pa + 2), _mm_loadu_si128(pb + 2));
                const __m128i d3 = _mm_xor_si128(_mm_loadu_si128(pa + 3), _mm_loadu_si128(pb + 3));
                const __m128i any = _mm_or_si128(_mm_or_si128(d0, d1), _mm_or_si128(d2, d3));
                if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xFFFF) {
                    changedTile[t] = 1;
                    ++found;
                }
            }
            // The narrow right-hand tile cannot use the four fixed loads, which would run past the
            // region. At width 100 this compares the 16 bytes from offset 384.
            if (fullTiles < tiles && !changedTile[fullTiles]) {
                const size_t offset = static_cast<size_t>(fullTiles) * TILE * PIXEL;
                if (RowDiffersSse2(a + offset, b + offset, static_cast<size_t>(width - fullTiles * TILE) * PIXEL)) {
                    changedTile[fullTiles] = 1;
                    ++found;
                }
            }
        }
        // An unchanged band must leave top and bottom as they are.
        if (found == 0)
            continue;
        for (int32_t t = 0; t < tiles; ++t)
            if (changedTile[t]) {
                left = std::min(left, t * TILE);
                right = std::max(right, t * TILE);
            }
        top = std::min(top, ty);
        bottom = std::max(bottom, ty);
        changed = true;
    }
    if (!changed) {
        SetRect(rect, 0, 0, 0, 0);
        return 0;
    }
    SetRect(rect, left, top, std::min(right + TILE, width), std::min(bottom + TILE, height));
    return 1;
}

int Xpp_Compare8_generic(const uint8_t* first, int32_t firstStep, const uint8_t* second, int32_t secondStep,
                         int32_t width, int32_t height, KytEdgeRect* rect)
{
    Extent e{width + 1, height + 1, -1, -1};
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* a = first + static_cast<ptrdiff_t>(firstStep) * y;
        const uint8_t* b = second + static_cast<ptrdiff_t>(secondStep) * y;
        int32_t x = 0;
        for (; x + GROUP <= width; x += GROUP)
            if (std::memcmp(a + x, b + x, GROUP) != 0)
                e.Add(x, y);
        // At most 3 bytes are left here. They are recorded by their own position, and
        // FinishCompare8 rounds that to the group.
        for (; x < width; ++x)
            if (a[x] != b[x])
                e.Add(x, y);
    }
    return FinishCompare8(e, width, height, rect);
}

int Xpp_Compare8_sse2(const uint8_t* first, int32_t firstStep, const uint8_t* second, int32_t secondStep, int32_t width,
                      int32_t height, KytEdgeRect* rect)
{
    Extent e{width + 1, height + 1, -1, -1};
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* a = first + static_cast<ptrdiff_t>(firstStep) * y;
        const uint8_t* b = second + static_cast<ptrdiff_t>(secondStep) * y;
        int32_t x = 0;
        for (; x + 16 <= width; x += 16) {
            const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x));
            const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
            const int equal = _mm_movemask_epi8(_mm_cmpeq_epi8(va, vb));
            if (equal == 0xFFFF)
                continue;
            // Each group of 4 bytes owns 4 bits of the mask. For equal = 0xFF0F the bits 4 to 7
            // are clear, so group 1 differs and x + 4 is recorded.
            for (int g = 0; g < 4; ++g)
                if (((equal >> (4 * g)) & 0xF) != 0xF)
                    e.Add(x + GROUP * g, y);
        }
        // Up to 15 bytes remain. A difference at byte 21 is recorded as 21 where the generic form
        // may record 20, yet both round to left 20 and right 24, so the results agree.
        for (; x < width; ++x)
            if (a[x] != b[x])
                e.Add(x, y);
    }
    return FinishCompare8(e, width, height, rect);
}

int Xpp_Copy_generic(uint8_t* dst, int32_t dstStep, int32_t dstX, int32_t dstY, int32_t width, int32_t height,
                     const uint8_t* src, int32_t srcStep, int32_t srcX, int32_t srcY)
{
    // Keeps a negative width from reaching memcpy as a huge size.
    if (width <= 0 || height <= 0)
        return 0;
    dstStep = PackedStep(dstStep, width);
    srcStep = PackedStep(srcStep, width);
    const size_t bytes = static_cast<size_t>(width) * PIXEL;
    for (int32_t y = 0; y < height; ++y)
        std::memcpy(At(dst, dstStep, dstX, dstY + y), At(src, srcStep, srcX, srcY + y), bytes);
    return 0;
}

int Xpp_Copy_sse2(uint8_t* dst, int32_t dstStep, int32_t dstX, int32_t dstY, int32_t width, int32_t height,
                  const uint8_t* src, int32_t srcStep, int32_t srcX, int32_t srcY)
{
    if (width <= 0 || height <= 0)
        return 0;
    dstStep = PackedStep(dstStep, width);
    srcStep = PackedStep(srcStep, width);
    uint8_t* d0 = At(dst, dstStep, dstX, dstY);
    const uint8_t* s0 = At(src, srcStep, srcX, srcY);
    // The streaming store and the aligned load fault on addresses that are not multiples of 16.
    // Aligned steps are required as well, since otherwise the second row would already lose the
    // alignment of the first.
    const bool streaming = (reinterpret_cast<uintptr_t>(d0) % 16 == 0) && (reinterpret_cast<uintptr_t>(s0) % 16 == 0) &&
                           dstStep % 16 == 0 && srcStep % 16 == 0 && width >= 128;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* d = d0 + static_cast<ptrdiff_t>(dstStep) * y;
        const uint8_t* s = s0 + static_cast<ptrdiff_t>(srcStep) * y;
        int32_t x = 0;
        if (streaming) {
            for (; x + 32 <= width; x += 32)
                for (int k = 0; k < 8; ++k)
                    _mm_stream_si128(reinterpret_cast<__m128i*>(d + 4 * x + 16 * k),
                                     _mm_load_si128(reinterpret_cast<const __m128i*>(s + 4 * x + 16 * k)));
        }
        // Without streaming this takes the 32-pixel blocks; after streaming fewer than 32 pixels
        // are left and it does nothing. A width of 157 splits into 128 + 16 + 8 pixels and 5
        // single ones.
        for (; x + 32 <= width; x += 32)
            for (int k = 0; k < 8; ++k)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * x + 16 * k),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * x + 16 * k)));
        for (; x + 16 <= width; x += 16)
            for (int k = 0; k < 4; ++k)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * x + 16 * k),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * x + 16 * k)));
        for (; x + 8 <= width; x += 8)
            for (int k = 0; k < 2; ++k)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * x + 16 * k),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * x + 16 * k)));
        for (; x < width; ++x)
            std::memcpy(d + 4 * x, s + 4 * x, PIXEL);
    }
    // Streaming stores are weakly ordered, so the fence completes them before later memory
    // accesses.
    if (streaming)
        _mm_mfence();
    return 0;
}

int Xpp_Move_generic(uint8_t* image, int32_t step, int32_t dstX, int32_t dstY, int32_t width, int32_t height,
                     int32_t srcX, int32_t srcY)
{
    return Move<MoveRowGeneric>(image, step, dstX, dstY, width, height, srcX, srcY);
}

int Xpp_Move_sse2(uint8_t* image, int32_t step, int32_t dstX, int32_t dstY, int32_t width, int32_t height, int32_t srcX,
                  int32_t srcY)
{
    return Move<MoveRowSse2>(image, step, dstX, dstY, width, height, srcX, srcY);
}

int Xpp_MultiplyAlpha(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, int32_t width, int32_t height)
{
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* in = At(src, srcStep, 0, y);
        uint8_t* out = At(dst, dstStep, 0, y);
        for (int32_t x = 0; x < width; ++x, in += PIXEL, out += PIXEL) {
            // Alpha is fetched before the pixel is written, which lets source and destination be
            // the same image. A colour of 200 at alpha 128 becomes 25600 / 255 = 100.
            const uint32_t alpha = in[ALPHA];
            for (int c = 0; c < ALPHA; ++c)
                out[c] = static_cast<uint8_t>(in[c] * alpha / 255);
            out[ALPHA] = static_cast<uint8_t>(alpha);
        }
    }
    return 0;
}

int Xpp_UnmultiplyAlpha(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, int32_t width,
                        int32_t height)
{
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* in = At(src, srcStep, 0, y);
        uint8_t* out = At(dst, dstStep, 0, y);
        for (int32_t x = 0; x < width; ++x, in += PIXEL, out += PIXEL) {
            const uint32_t alpha = in[ALPHA];
            // The zero test guards the division. The limit matters for a colour above its alpha:
            // 200 at alpha 100 gives 510, stored as 255. Truncation on both ways loses precision,
            // as 100 at alpha 128 returns to 199, not 200.
            for (int c = 0; c < ALPHA; ++c)
                out[c] = alpha == 0 ? 0 : static_cast<uint8_t>(std::min<uint32_t>(in[c] * 255u / alpha, 255));
            out[ALPHA] = static_cast<uint8_t>(alpha);
        }
    }
    return 0;
}

namespace {

// No number is refused: 2, negative and large values all select bilinear.
libyuv::FilterMode ScaleFilter(int32_t filter)
{
    switch (filter) {
    case 0:
        return libyuv::kFilterNone;
    case 1:
        return libyuv::kFilterLinear;
    case 3:
        return libyuv::kFilterBox;
    default:
        return libyuv::kFilterBilinear;
    }
}

} // namespace

int Xpp_Scale_8u_C4R(const uint8_t* src, int32_t srcStep, int32_t srcWidth, int32_t srcHeight, uint8_t* dst,
                     int32_t dstStep, int32_t dstWidth, int32_t dstHeight, int32_t filter)
{
    if (libyuv::ARGBScale(src, srcStep, srcWidth, srcHeight, dst, dstStep, dstWidth, dstHeight, ScaleFilter(filter)) != 0)
        return -1;
    return 0;
}

int Xpp_ScaleClip_8u_C4R(const uint8_t* src, int32_t srcStep, int32_t srcWidth, int32_t srcHeight, uint8_t* dst,
                         int32_t dstStep, int32_t dstWidth, int32_t dstHeight, int32_t clipX, int32_t clipY,
                         int32_t clipWidth, int32_t clipHeight, int32_t filter)
{
    // The sums are widened to 64 bits so that a clip origin near the 32-bit limit cannot wrap
    // round and pass. A clip that ends exactly on the destination's edge is accepted.
    if (clipX < 0 || clipY < 0 || clipWidth <= 0 || clipHeight <= 0 ||
        static_cast<int64_t>(clipX) + clipWidth > dstWidth || static_cast<int64_t>(clipY) + clipHeight > dstHeight)
        return -1;
    if (libyuv::ARGBScaleClip(src, srcStep, srcWidth, srcHeight, dst, dstStep, dstWidth, dstHeight, clipX, clipY,
                              clipWidth, clipHeight, ScaleFilter(filter)) != 0)
        return -1;
    return 0;
}
