// Dead-zone scalar quantisation of a lifted plane, whose divisor halves from one
// level to the next coarser one, and its reconstruction at the middle of the interval.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gfwx::quant {

// Rows of a width x rowCount plane; quality q0 at the finest level, doubling per level;
// the rows of a level run on the pool when the plane has more than 9216 samples.
void quantize(int16_t* const* rows, size_t rowCount, size_t width, int32_t quality, int32_t minQuality,
              int32_t maxQuality);
void dequantize(int16_t* const* rows, size_t rowCount, size_t width, int32_t quality, int32_t minQuality,
                int32_t maxQuality);

// The coefficients of level skip in row y (of width samples) with the quality in force qs.
void quantize_row(size_t skip, size_t y, int16_t* row, size_t width, int32_t qs, int32_t maxQuality);
void dequantize_row(size_t skip, size_t y, int16_t* row, size_t width, int32_t qs, int32_t maxQuality);

inline constexpr size_t kParallelThreshold = 9216;

} // namespace gfwx::quant
