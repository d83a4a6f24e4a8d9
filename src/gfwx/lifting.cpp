#include "gfwx/lifting.h"

#include "gfwx/pool.h"

#include <algorithm>

#include <emmintrin.h>
#include <immintrin.h>

namespace gfwx::lifting {

namespace {

inline int16_t wrap(int32_t v)
{
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v)));
}

inline void sub(int16_t& v, int32_t term)
{
    v = wrap(int32_t{v} - term);
}

inline void add(int16_t& v, int32_t term)
{
    v = wrap(int32_t{v} + term);
}

// Access to the samples at positions 0, s, 2s, ... of one row.
struct RowLine {
    int16_t* row;
    int16_t& operator()(size_t x) const { return row[x]; }
};

inline int32_t round16(int32_t m)
{
    return m >= 0 ? (m + 8) / 16 : (m - 8) / 16;
}

inline int32_t cubic(int32_t c0, int32_t c1, int32_t c2, int32_t c3)
{
    const int32_t p = round16(9 * (c1 + c2) - c0 - c3);
    const int32_t lo = std::min(c1, c2), hi = std::max(c1, c2);
    return std::clamp(p, lo, hi);
}

// Largest multiple of 2s below n (the last even position) and largest odd multiple of s below n.
inline size_t last_even(size_t n, size_t s)
{
    return (n - 1) / (2 * s) * (2 * s);
}

inline size_t last_odd(size_t n, size_t s)
{
    const size_t m = (n - 1) / s * s;
    return (m & s) ? m : m - s;
}

template <class Line> int32_t cubic_predict(const Line& v, size_t x, size_t n, size_t s)
{
    const size_t hi = last_even(n, s);
    auto at = [&](ptrdiff_t p) {
        const size_t q = p < 0 ? 0 : std::min(static_cast<size_t>(p), hi);
        return int32_t{v(q)};
    };
    const ptrdiff_t px = static_cast<ptrdiff_t>(x), ps = static_cast<ptrdiff_t>(s);
    return cubic(at(px - 3 * ps), at(px - ps), at(px + ps), at(px + 3 * ps));
}

template <class Line> int32_t cubic_update(const Line& v, size_t x, size_t n, size_t s)
{
    const size_t hi = last_odd(n, s);
    const ptrdiff_t ps = static_cast<ptrdiff_t>(s);
    auto at = [&](ptrdiff_t p) {
        const size_t q = p < ps ? s : std::min(static_cast<size_t>(p), hi);
        return int32_t{v(q)};
    };
    const ptrdiff_t px = static_cast<ptrdiff_t>(x);
    return cubic(at(px - 3 * ps), at(px - ps), at(px + ps), at(px + 3 * ps)) / 2;
}

void cubic_forward_row(int16_t* row, size_t n, size_t s)
{
    if (s >= n)
        return;
    const RowLine v{row};
    for (size_t x = s; x < n; x += 2 * s)
        sub(v(x), cubic_predict(v, x, n, s));
    for (size_t x = 2 * s; x < n; x += 2 * s)
        add(v(x), cubic_update(v, x, n, s));
}

void cubic_inverse_row(int16_t* row, size_t n, size_t s)
{
    if (s >= n)
        return;
    const RowLine v{row};
    for (size_t x = 2 * s; x < n; x += 2 * s)
        sub(v(x), cubic_update(v, x, n, s));
    for (size_t x = s; x < n; x += 2 * s)
        add(v(x), cubic_predict(v, x, n, s));
}

// One vertical step over the target rows first, first + 2s, ...; each target row is a
// work item that reads only rows of the other parity.
template <class Op> void vertical_step(size_t first, size_t n, size_t s, bool onPool, Op&& op)
{
    if (first >= n)
        return;
    const size_t count = (n - 1 - first) / (2 * s) + 1;
    KytPool_For(count, onPool, [&](size_t i) { op(first + i * 2 * s); });
}

// ---- the linear filter, with SSE2 and AVX2 forms ----
//
// One linear step gives the targets t of a line t += Sign * (wrapped(a + b) / Div), a and b the
// samples s before and after (the divisions truncate). The SIMD forms work on 8 or 16 adjacent
// samples and keep the lanes that are not targets (for s = 2 every other or every fourth lane);
// steps above 2 and the ends of the lines take the generic loop.

#define KYT_AVX2 __attribute__((target("avx2")))

template <int Div> inline __m128i halve_sse2(__m128i w)
{
    if constexpr (Div == 2)
        return _mm_srai_epi16(_mm_add_epi16(w, _mm_srli_epi16(w, 15)), 1);
    else
        return _mm_srai_epi16(_mm_add_epi16(w, _mm_srli_epi16(_mm_srai_epi16(w, 15), 14)), 2);
}

template <int Div> KYT_AVX2 inline __m256i halve_avx2(__m256i w)
{
    if constexpr (Div == 2)
        return _mm256_srai_epi16(_mm256_add_epi16(w, _mm256_srli_epi16(w, 15)), 1);
    else
        return _mm256_srai_epi16(_mm256_add_epi16(w, _mm256_srli_epi16(_mm256_srai_epi16(w, 15), 14)), 2);
}

template <int Sign> inline __m128i apply_sse2(__m128i t, __m128i term)
{
    return Sign > 0 ? _mm_add_epi16(t, term) : _mm_sub_epi16(t, term);
}

template <int Sign> KYT_AVX2 inline __m256i apply_avx2(__m256i t, __m256i term)
{
    return Sign > 0 ? _mm256_add_epi16(t, term) : _mm256_sub_epi16(t, term);
}

// The lanes of the targets within 8 (16) samples starting at a target: all for a column step of 1,
// every other lane for row step 1 or column step 2, every fourth lane for row step 2.
inline __m128i lanes_sse2(size_t every)
{
    return every == 1 ? _mm_set1_epi16(-1) : every == 2 ? _mm_set1_epi32(0xFFFF) : _mm_set1_epi64x(0xFFFF);
}

KYT_AVX2 inline __m256i lanes_avx2(size_t every)
{
    return every == 1 ? _mm256_set1_epi16(-1) : every == 2 ? _mm256_set1_epi32(0xFFFF) : _mm256_set1_epi64x(0xFFFF);
}

// The horizontal step on the targets x = first, first + 2s, ... of a row of n samples. At the end
// of the row (no sample s after) the term is a for the prediction and a / 2 for the update.
template <int Div, int Sign> void linear_row_generic(int16_t* row, size_t x, size_t n, size_t s)
{
    for (; x < n; x += 2 * s) {
        const int32_t a = row[x - s];
        const int32_t term = x + s < n ? wrap(a + row[x + s]) / Div : (Div == 2 ? a : a / 2);
        row[x] = wrap(int32_t{row[x]} + Sign * term);
    }
}

// The vector part of a row step: the targets from x on whose 8 (16) samples and the s after them
// lie in the row; returns the first target left. The neighbours s before and after come from the
// vectors loaded already (the samples they use are not targets, so not stored in between), so no
// load reads what the previous store has just written.
template <int Div, int Sign, int S> size_t linear_row_sse2_step(int16_t* row, size_t x, size_t n)
{
    if (x + 16 > n)
        return x;
    const __m128i take = lanes_sse2(2 * S);
    __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x - S));
    for (; x + 16 <= n; x += 8) {
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x + 8));
        const __m128i b = _mm_or_si128(_mm_srli_si128(t, 2 * S), _mm_slli_si128(next, 16 - 2 * S));
        const __m128i r = apply_sse2<Sign>(t, halve_sse2<Div>(_mm_add_epi16(a, b)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x),
                         _mm_or_si128(_mm_and_si128(take, r), _mm_andnot_si128(take, t)));
        a = _mm_or_si128(_mm_slli_si128(next, 2 * S), _mm_srli_si128(t, 16 - 2 * S));
        t = next;
    }
    return x;
}

template <int Div, int Sign> size_t linear_row_sse2(int16_t* row, size_t x, size_t n, size_t s)
{
    return s == 1   ? linear_row_sse2_step<Div, Sign, 1>(row, x, n)
           : s == 2 ? linear_row_sse2_step<Div, Sign, 2>(row, x, n)
                    : x;
}

template <int Div, int Sign, int S> KYT_AVX2 size_t linear_row_avx2_step(int16_t* row, size_t x, size_t n)
{
    if (x + 32 > n)
        return x;
    const __m256i take = lanes_avx2(2 * S);
    __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x));
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x - S));
    for (; x + 32 <= n; x += 16) {
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x + 16));
        // t[S..15] then next[0..S-1]; the previous vector's last S samples then t[0..15-S] for the next round.
        const __m256i b = _mm256_alignr_epi8(_mm256_permute2x128_si256(t, next, 0x21), t, 2 * S);
        const __m256i r = apply_avx2<Sign>(t, halve_avx2<Div>(_mm256_add_epi16(a, b)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + x), _mm256_blendv_epi8(t, r, take));
        a = _mm256_alignr_epi8(next, _mm256_permute2x128_si256(t, next, 0x21), 16 - 2 * S);
        t = next;
    }
    return x;
}

template <int Div, int Sign> KYT_AVX2 size_t linear_row_avx2(int16_t* row, size_t x, size_t n, size_t s)
{
    if (s == 1)
        x = linear_row_avx2_step<Div, Sign, 1>(row, x, n);
    else if (s == 2)
        x = linear_row_avx2_step<Div, Sign, 2>(row, x, n);
    return linear_row_sse2<Div, Sign>(row, x, n, s);
}

template <int Div, int Sign, Form F> void linear_row_step(int16_t* row, size_t first, size_t n, size_t s)
{
    size_t x = first;
    if constexpr (F == Form::Avx2)
        x = linear_row_avx2<Div, Sign>(row, x, n, s);
    else if constexpr (F == Form::Sse2)
        x = linear_row_sse2<Div, Sign>(row, x, n, s);
    linear_row_generic<Div, Sign>(row, x, n, s);
}

template <Form F> void linear_forward_row(int16_t* row, size_t n, size_t s)
{
    if (s >= n)
        return;
    linear_row_step<2, -1, F>(row, s, n, s);
    linear_row_step<4, 1, F>(row, 2 * s, n, s);
}

template <Form F> void linear_inverse_row(int16_t* row, size_t n, size_t s)
{
    if (s >= n)
        return;
    linear_row_step<4, -1, F>(row, 2 * s, n, s);
    linear_row_step<2, 1, F>(row, s, n, s);
}

// The vertical step for one target row t from the rows a = y - s and b = y + s (null past the edge): every
// column that is a multiple of s gets t += Sign * wrapped(a + b) / Div, or wrapped(2a) / Div at the edge.
template <int Div, int Sign>
void linear_window_generic(int16_t* __restrict t, const int16_t* __restrict a, const int16_t* __restrict b, size_t x,
                           size_t width, size_t s)
{
    if (b) {
        for (; x < width; x += s)
            t[x] = wrap(int32_t{t[x]} + Sign * (wrap(int32_t{a[x]} + b[x]) / Div));
    } else {
        for (; x < width; x += s)
            t[x] = wrap(int32_t{t[x]} + Sign * (wrap(2 * int32_t{a[x]}) / Div));
    }
}

template <int Div, int Sign>
size_t linear_window_sse2(int16_t* __restrict t, const int16_t* __restrict a, const int16_t* __restrict b, size_t width,
                          size_t s)
{
    size_t x = 0;
    if (s > 2)
        return x;
    const __m128i take = lanes_sse2(s);
    for (; x + 8 <= width; x += 8) {
        auto* p = reinterpret_cast<__m128i*>(t + x);
        const __m128i v = _mm_loadu_si128(p);
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x));
        const __m128i vb = b ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x)) : va;
        const __m128i r = apply_sse2<Sign>(v, halve_sse2<Div>(_mm_add_epi16(va, vb)));
        _mm_storeu_si128(p, _mm_or_si128(_mm_and_si128(take, r), _mm_andnot_si128(take, v)));
    }
    return x;
}

template <int Div, int Sign>
KYT_AVX2 size_t linear_window_avx2(int16_t* __restrict t, const int16_t* __restrict a, const int16_t* __restrict b,
                                   size_t width, size_t s)
{
    size_t x = 0;
    if (s > 2)
        return x;
    const __m256i take = lanes_avx2(s);
    for (; x + 16 <= width; x += 16) {
        auto* p = reinterpret_cast<__m256i*>(t + x);
        const __m256i v = _mm256_loadu_si256(p);
        const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + x));
        const __m256i vb = b ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + x)) : va;
        const __m256i r = apply_avx2<Sign>(v, halve_avx2<Div>(_mm256_add_epi16(va, vb)));
        _mm256_storeu_si256(p, _mm256_blendv_epi8(v, r, take));
    }
    return x;
}

template <int Div, int Sign, Form F>
void linear_window(int16_t* __restrict t, const int16_t* __restrict a, const int16_t* __restrict b, size_t width,
                   size_t s)
{
    size_t x = 0;
    if constexpr (F == Form::Avx2)
        x = linear_window_avx2<Div, Sign>(t, a, b, width, s);
    else if constexpr (F == Form::Sse2)
        x = linear_window_sse2<Div, Sign>(t, a, b, width, s);
    // x is a multiple of 8, so of s where the vector part ran.
    linear_window_generic<Div, Sign>(t, a, b, x, width, s);
}

template <int Div, int Sign, Form F>
void linear_step(int16_t* const* rows, size_t first, size_t n, size_t width, size_t s, bool onPool)
{
    vertical_step(first, n, s, onPool, [&](size_t y) {
        linear_window<Div, Sign, F>(rows[y], rows[y - s], y + s < n ? rows[y + s] : nullptr, width, s);
    });
}

template <Form F> void linear_forward_columns(int16_t* const* rows, size_t n, size_t width, size_t s, bool onPool)
{
    if (s >= n)
        return;
    linear_step<2, -1, F>(rows, s, n, width, s, onPool);
    linear_step<4, 1, F>(rows, 2 * s, n, width, s, onPool);
}

template <Form F> void linear_inverse_columns(int16_t* const* rows, size_t n, size_t width, size_t s, bool onPool)
{
    if (s >= n)
        return;
    linear_step<4, -1, F>(rows, 2 * s, n, width, s, onPool);
    linear_step<2, 1, F>(rows, s, n, width, s, onPool);
}

// The cubic vertical steps over whole rows: the four source rows of a target row are found once
// (clamped at the edges as the column form clamps them), then every column that is a multiple of
// s is taken in order along the rows.
struct CubicRows {
    const int16_t *r0, *r1, *r2, *r3;
};

CubicRows predict_rows(int16_t* const* rows, size_t y, size_t n, size_t s)
{
    const size_t hi = last_even(n, s);
    auto at = [&](ptrdiff_t p) { return rows[p < 0 ? 0 : std::min(static_cast<size_t>(p), hi)]; };
    const ptrdiff_t py = static_cast<ptrdiff_t>(y), ps = static_cast<ptrdiff_t>(s);
    return {at(py - 3 * ps), at(py - ps), at(py + ps), at(py + 3 * ps)};
}

CubicRows update_rows(int16_t* const* rows, size_t y, size_t n, size_t s)
{
    const size_t hi = last_odd(n, s);
    const ptrdiff_t ps = static_cast<ptrdiff_t>(s);
    auto at = [&](ptrdiff_t p) { return rows[p < ps ? s : std::min(static_cast<size_t>(p), hi)]; };
    const ptrdiff_t py = static_cast<ptrdiff_t>(y);
    return {at(py - 3 * ps), at(py - ps), at(py + ps), at(py + 3 * ps)};
}

// t += Sign * cubic(...) / Div at every column that is a multiple of s.
template <int Div, int Sign> void cubic_window(int16_t* t, const CubicRows& c, size_t width, size_t s)
{
    for (size_t x = 0; x < width; x += s) {
        const int32_t term = cubic(c.r0[x], c.r1[x], c.r2[x], c.r3[x]) / Div;
        t[x] = wrap(int32_t{t[x]} + Sign * term);
    }
}

void cubic_forward_columns(int16_t* const* rows, size_t n, size_t width, size_t s, bool onPool)
{
    if (s >= n)
        return;
    vertical_step(s, n, s, onPool,
                  [&](size_t y) { cubic_window<1, -1>(rows[y], predict_rows(rows, y, n, s), width, s); });
    vertical_step(2 * s, n, s, onPool,
                  [&](size_t y) { cubic_window<2, 1>(rows[y], update_rows(rows, y, n, s), width, s); });
}

void cubic_inverse_columns(int16_t* const* rows, size_t n, size_t width, size_t s, bool onPool)
{
    if (s >= n)
        return;
    vertical_step(2 * s, n, s, onPool,
                  [&](size_t y) { cubic_window<2, -1>(rows[y], update_rows(rows, y, n, s), width, s); });
    vertical_step(s, n, s, onPool,
                  [&](size_t y) { cubic_window<1, 1>(rows[y], predict_rows(rows, y, n, s), width, s); });
}

void rows_at_step(int16_t* const* rows, size_t rowCount, size_t width, size_t s, bool onPool, RowPass pass)
{
    const size_t count = (rowCount + s - 1) / s;
    KytPool_For(count, onPool, [&](size_t i) { pass(rows[i * s], width, s); });
}

} // namespace

void lift_linear_row(int16_t* row, size_t n, size_t s)
{
    forward_passes(0).row(row, n, s);
}

void lift_linear_columns(int16_t* const* rows, size_t rowCount, size_t width, size_t s, bool onPool)
{
    forward_passes(0).columns(rows, rowCount, width, s, onPool);
}

void unlift_linear_row(int16_t* row, size_t n, size_t s)
{
    inverse_passes(0).row(row, n, s);
}

void unlift_linear_columns(int16_t* const* rows, size_t rowCount, size_t width, size_t s, bool onPool)
{
    inverse_passes(0).columns(rows, rowCount, width, s, onPool);
}

void lift_cubic_row(int16_t* row, size_t n, size_t s)
{
    cubic_forward_row(row, n, s);
}

void lift_cubic_columns(int16_t* const* rows, size_t rowCount, size_t width, size_t s, bool onPool)
{
    cubic_forward_columns(rows, rowCount, width, s, onPool);
}

void unlift_cubic_row(int16_t* row, size_t n, size_t s)
{
    cubic_inverse_row(row, n, s);
}

void unlift_cubic_columns(int16_t* const* rows, size_t rowCount, size_t width, size_t s, bool onPool)
{
    cubic_inverse_columns(rows, rowCount, width, s, onPool);
}

namespace {

// Each pass goes to the pool on its own merit: the targets of a horizontal pass at step s are
// ceil(rows / s) * ceil(width / s), those of a vertical pass about half as many; the coarse
// levels' small passes stay on the caller, which saves the pool's start and end for work it
// cannot split usefully.
bool rows_on_pool(size_t rowCount, size_t width, size_t s, size_t threshold)
{
    return ((rowCount + s - 1) / s) * ((width + s - 1) / s) > threshold;
}

bool columns_on_pool(size_t rowCount, size_t width, size_t s, size_t threshold)
{
    return ((rowCount + 2 * s - 1) / (2 * s)) * ((width + s - 1) / s) > threshold;
}

} // namespace

void lift(int16_t* const* rows, size_t rowCount, size_t width, size_t threshold, Passes passes)
{
    for (size_t s = 1; s < width || s < rowCount; s *= 2) {
        if (s < width)
            rows_at_step(rows, rowCount, width, s, rows_on_pool(rowCount, width, s, threshold), passes.row);
        if (s < rowCount)
            passes.columns(rows, rowCount, width, s, columns_on_pool(rowCount, width, s, threshold));
    }
}

void unlift(int16_t* const* rows, size_t rowCount, size_t width, size_t threshold, Passes passes)
{
    size_t top = 1;
    while (2 * top < width || 2 * top < rowCount)
        top *= 2;
    for (size_t s = top; s >= 1; s /= 2) {
        if (s < rowCount)
            passes.columns(rows, rowCount, width, s, columns_on_pool(rowCount, width, s, threshold));
        if (s < width)
            rows_at_step(rows, rowCount, width, s, rows_on_pool(rowCount, width, s, threshold), passes.row);
    }
}

Passes forward_passes(uint8_t filter, Form form)
{
    if (filter == 1)
        return Passes{lift_cubic_row, lift_cubic_columns};
    switch (form) {
    case Form::Avx2:
        return Passes{linear_forward_row<Form::Avx2>, linear_forward_columns<Form::Avx2>};
    case Form::Sse2:
        return Passes{linear_forward_row<Form::Sse2>, linear_forward_columns<Form::Sse2>};
    case Form::Generic:
        break;
    }
    return Passes{linear_forward_row<Form::Generic>, linear_forward_columns<Form::Generic>};
}

Passes inverse_passes(uint8_t filter, Form form)
{
    if (filter == 1)
        return Passes{unlift_cubic_row, unlift_cubic_columns};
    switch (form) {
    case Form::Avx2:
        return Passes{linear_inverse_row<Form::Avx2>, linear_inverse_columns<Form::Avx2>};
    case Form::Sse2:
        return Passes{linear_inverse_row<Form::Sse2>, linear_inverse_columns<Form::Sse2>};
    case Form::Generic:
        break;
    }
    return Passes{linear_inverse_row<Form::Generic>, linear_inverse_columns<Form::Generic>};
}

Passes forward_passes(uint8_t filter)
{
    return forward_passes(filter, best_form());
}

Passes inverse_passes(uint8_t filter)
{
    return inverse_passes(filter, best_form());
}

size_t threshold(uint8_t filter)
{
    return filter == 1 ? 8192 : 32768;
}

} // namespace gfwx::lifting
