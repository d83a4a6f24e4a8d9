// Reversible integer lifting of one plane, in place: at step s (1, 2, 4, ...) the
// samples whose row and column are multiples of s are split along each axis into
// detail (odd multiples of s) and smoothed samples (multiples of 2s). All changes
// wrap modulo 2^16, so the inverse restores every sample bit for bit.
#pragma once

#include "gfwx/simd.h"

#include <cstddef>
#include <cstdint>

namespace gfwx::lifting {

// A horizontal pass: one row of n samples at step s.
using RowPass = void (*)(int16_t* row, size_t n, size_t s);
// A vertical pass: all columns that are multiples of s, over rows rows of the list;
// onPool spreads the rows of each step over the pool.
using ColumnPass = void (*)(int16_t* const* rows, size_t rowCount, size_t width, size_t s, bool onPool);

struct Passes {
    RowPass row;
    ColumnPass columns;
};

// Forward and inverse level drivers over the row list of a width x rowCount plane; a pass
// runs on the pool when the samples it changes exceed threshold (0: every pass).
void lift(int16_t* const* rows, size_t rowCount, size_t width, size_t threshold, Passes passes);
void unlift(int16_t* const* rows, size_t rowCount, size_t width, size_t threshold, Passes passes);

// The passes in the best form.
void lift_linear_row(int16_t* row, size_t n, size_t s);
void lift_linear_columns(int16_t* const* rows, size_t rowCount, size_t width, size_t s, bool onPool);
void unlift_linear_row(int16_t* row, size_t n, size_t s);
void unlift_linear_columns(int16_t* const* rows, size_t rowCount, size_t width, size_t s, bool onPool);
void lift_cubic_row(int16_t* row, size_t n, size_t s);
void lift_cubic_columns(int16_t* const* rows, size_t rowCount, size_t width, size_t s, bool onPool);
void unlift_cubic_row(int16_t* row, size_t n, size_t s);
void unlift_cubic_columns(int16_t* const* rows, size_t rowCount, size_t width, size_t s, bool onPool);

// The forward and inverse passes and the parallel threshold of a record's filter byte
// (1 Cubic with 8192 samples, anything else Linear with 32768), in the best form the
// processor runs or in the one asked for (the linear passes have SSE2 and AVX2 forms,
// which give the generic form's samples bit for bit; the AVX2 form only where the
// processor has AVX2).
Passes forward_passes(uint8_t filter);
Passes inverse_passes(uint8_t filter);
Passes forward_passes(uint8_t filter, Form form);
Passes inverse_passes(uint8_t filter, Form form);
size_t threshold(uint8_t filter);

} // namespace gfwx::lifting
