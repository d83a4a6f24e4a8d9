#include "gfwx/quant.h"

#include "gfwx/pool.h"

#include <algorithm>

namespace gfwx::quant {

namespace {

template <class Op> void for_level(size_t skip, size_t y, int16_t* row, size_t width, Op&& op)
{
    const bool oddRow = (y & skip) != 0;
    const size_t step = oddRow ? skip : 2 * skip;
    for (size_t x = oddRow ? 0 : skip; x < width; x += step)
        row[x] = static_cast<int16_t>(op(int32_t{row[x]}));
}

template <class RowOp>
void levels(int16_t* const* rows, size_t rowCount, size_t width, int32_t quality, int32_t minQuality,
            int32_t maxQuality, RowOp rowOp)
{
    const bool onPool = width * rowCount > kParallelThreshold;
    int32_t q = quality;
    const int32_t minimum = std::max(minQuality, 1);
    for (size_t skip = 1; skip < rowCount && skip < width; skip *= 2) {
        const int32_t qs = std::max(minimum, q);
        if (qs >= maxQuality)
            break;
        const size_t count = (rowCount + skip - 1) / skip;
        KytPool_For(count, onPool, [&](size_t i) { rowOp(skip, i * skip, rows[i * skip], width, qs, maxQuality); });
        q = static_cast<int32_t>(std::min<int64_t>(2 * int64_t{q}, maxQuality));
    }
}

} // namespace

void quantize_row(size_t skip, size_t y, int16_t* row, size_t width, int32_t qs, int32_t maxQuality)
{
    if (maxQuality > 0 && (maxQuality & (maxQuality - 1)) == 0) {
        // A power-of-two divisor: the same truncating division as a shift of the magnitude.
        const int shift = __builtin_ctz(static_cast<uint32_t>(maxQuality));
        for_level(skip, y, row, width, [&](int32_t v) {
            const int32_t p = v * qs;
            return p >= 0 ? p >> shift : -((-p) >> shift);
        });
        return;
    }
    for_level(skip, y, row, width, [&](int32_t v) { return v * qs / maxQuality; });
}

void dequantize_row(size_t skip, size_t y, int16_t* row, size_t width, int32_t qs, int32_t maxQuality)
{
    const int32_t half = maxQuality / 2;
    if (qs > 0 && maxQuality > 0 && maxQuality <= 8192) {
        // The numerator's magnitude |v| * maxQuality + half stays below 2^29, where multiplying by
        // ceil(2^42 / qs) and shifting by 42 is exact truncating division by qs.
        const uint64_t m = ((uint64_t{1} << 42) + static_cast<uint64_t>(qs) - 1) / static_cast<uint64_t>(qs);
        const uint32_t mq = static_cast<uint32_t>(maxQuality), h = static_cast<uint32_t>(half);
        for_level(skip, y, row, width, [&](int32_t v) {
            if (v == 0)
                return 0;
            const uint32_t a = v < 0 ? static_cast<uint32_t>(-v) : static_cast<uint32_t>(v);
            const auto q = static_cast<int32_t>((static_cast<unsigned __int128>(a * mq + h) * m) >> 42);
            return v < 0 ? -q : q;
        });
        return;
    }
    for_level(skip, y, row, width, [&](int32_t v) {
        const int32_t h = v > 0 ? half : v < 0 ? -half : 0;
        return (v * maxQuality + h) / qs;
    });
}

void quantize(int16_t* const* rows, size_t rowCount, size_t width, int32_t quality, int32_t minQuality,
              int32_t maxQuality)
{
    levels(rows, rowCount, width, quality, minQuality, maxQuality, quantize_row);
}

void dequantize(int16_t* const* rows, size_t rowCount, size_t width, int32_t quality, int32_t minQuality,
                int32_t maxQuality)
{
    levels(rows, rowCount, width, quality, minQuality, maxQuality, dequantize_row);
}

} // namespace gfwx::quant
