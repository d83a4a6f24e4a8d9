#include "gfwx/lifting.h"

#include "gfwx/pool.h"

#include <algorithm>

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

// Access to the line of samples at positions 0, s, 2s, ... of one row or one column.
struct RowLine {
    int16_t* row;
    int16_t& operator()(size_t x) const { return row[x]; }
};

struct ColumnLine {
    int16_t* const* rows;
    size_t column;
    int16_t& operator()(size_t y) const { return rows[y][column]; }
};

// Linear terms. The edge forms differ between the horizontal and the vertical pass.
template <class Line> int32_t linear_predict(const Line& v, size_t x, size_t n, size_t s, bool vertical)
{
    if (x + s < n)
        return wrap(int32_t{v(x - s)} + v(x + s)) / 2;
    return vertical ? wrap(2 * int32_t{v(x - s)}) / 2 : int32_t{v(x - s)};
}

template <class Line> int32_t linear_update(const Line& v, size_t x, size_t n, size_t s, bool vertical)
{
    if (x + s < n)
        return wrap(int32_t{v(x - s)} + v(x + s)) / 4;
    return vertical ? wrap(2 * int32_t{v(x - s)}) / 4 : int32_t{v(x - s)} / 2;
}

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

enum class Filter { Linear, Cubic };

template <Filter F, class Line> int32_t predict_term(const Line& v, size_t x, size_t n, size_t s, bool vertical)
{
    if constexpr (F == Filter::Linear)
        return linear_predict(v, x, n, s, vertical);
    else
        return cubic_predict(v, x, n, s);
}

template <Filter F, class Line> int32_t update_term(const Line& v, size_t x, size_t n, size_t s, bool vertical)
{
    if constexpr (F == Filter::Linear)
        return linear_update(v, x, n, s, vertical);
    else
        return cubic_update(v, x, n, s);
}

template <Filter F> void forward_row(int16_t* row, size_t n, size_t s)
{
    if (s >= n)
        return;
    const RowLine v{row};
    for (size_t x = s; x < n; x += 2 * s)
        sub(v(x), predict_term<F>(v, x, n, s, false));
    for (size_t x = 2 * s; x < n; x += 2 * s)
        add(v(x), update_term<F>(v, x, n, s, false));
}

template <Filter F> void inverse_row(int16_t* row, size_t n, size_t s)
{
    if (s >= n)
        return;
    const RowLine v{row};
    for (size_t x = 2 * s; x < n; x += 2 * s)
        sub(v(x), update_term<F>(v, x, n, s, false));
    for (size_t x = s; x < n; x += 2 * s)
        add(v(x), predict_term<F>(v, x, n, s, false));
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

// The linear vertical step for one target row t from the rows a = y - s and b = y + s (null past the edge): every
// column that is a multiple of s gets t += sign * wrapped(a + b) / div, or wrapped(2a) / div at the edge.
template <int Div, int Sign>
void linear_window(int16_t* __restrict t, const int16_t* __restrict a, const int16_t* __restrict b, size_t width,
                   size_t s)
{
    if (b) {
        for (size_t x = 0; x < width; x += s)
            t[x] = wrap(int32_t{t[x]} + Sign * (wrap(int32_t{a[x]} + b[x]) / Div));
    } else {
        for (size_t x = 0; x < width; x += s)
            t[x] = wrap(int32_t{t[x]} + Sign * (wrap(2 * int32_t{a[x]}) / Div));
    }
}

template <int Div, int Sign>
void linear_step(int16_t* const* rows, size_t first, size_t n, size_t width, size_t s, bool onPool)
{
    vertical_step(first, n, s, onPool, [&](size_t y) {
        linear_window<Div, Sign>(rows[y], rows[y - s], y + s < n ? rows[y + s] : nullptr, width, s);
    });
}

template <Filter F> void forward_columns(int16_t* const* rows, size_t n, size_t width, size_t s, bool onPool)
{
    if (s >= n)
        return;
    if constexpr (F == Filter::Linear) {
        linear_step<2, -1>(rows, s, n, width, s, onPool);
        linear_step<4, 1>(rows, 2 * s, n, width, s, onPool);
        return;
    }
    vertical_step(s, n, s, onPool, [&](size_t y) {
        for (size_t x = 0; x < width; x += s) {
            const ColumnLine v{rows, x};
            sub(v(y), predict_term<F>(v, y, n, s, true));
        }
    });
    vertical_step(2 * s, n, s, onPool, [&](size_t y) {
        for (size_t x = 0; x < width; x += s) {
            const ColumnLine v{rows, x};
            add(v(y), update_term<F>(v, y, n, s, true));
        }
    });
}

template <Filter F> void inverse_columns(int16_t* const* rows, size_t n, size_t width, size_t s, bool onPool)
{
    if (s >= n)
        return;
    if constexpr (F == Filter::Linear) {
        linear_step<4, -1>(rows, 2 * s, n, width, s, onPool);
        linear_step<2, 1>(rows, s, n, width, s, onPool);
        return;
    }
    vertical_step(2 * s, n, s, onPool, [&](size_t y) {
        for (size_t x = 0; x < width; x += s) {
            const ColumnLine v{rows, x};
            sub(v(y), update_term<F>(v, y, n, s, true));
        }
    });
    vertical_step(s, n, s, onPool, [&](size_t y) {
        for (size_t x = 0; x < width; x += s) {
            const ColumnLine v{rows, x};
            add(v(y), predict_term<F>(v, y, n, s, true));
        }
    });
}

void rows_at_step(int16_t* const* rows, size_t rowCount, size_t width, size_t s, bool onPool, RowPass pass)
{
    const size_t count = (rowCount + s - 1) / s;
    KytPool_For(count, onPool, [&](size_t i) { pass(rows[i * s], width, s); });
}

} // namespace

void lift_linear_row(int16_t* row, size_t n, size_t s)
{
    forward_row<Filter::Linear>(row, n, s);
}

void lift_linear_columns(int16_t* const* rows, size_t rowCount, size_t width, size_t s, bool onPool)
{
    forward_columns<Filter::Linear>(rows, rowCount, width, s, onPool);
}

void unlift_linear_row(int16_t* row, size_t n, size_t s)
{
    inverse_row<Filter::Linear>(row, n, s);
}

void unlift_linear_columns(int16_t* const* rows, size_t rowCount, size_t width, size_t s, bool onPool)
{
    inverse_columns<Filter::Linear>(rows, rowCount, width, s, onPool);
}

void lift_cubic_row(int16_t* row, size_t n, size_t s)
{
    forward_row<Filter::Cubic>(row, n, s);
}

void lift_cubic_columns(int16_t* const* rows, size_t rowCount, size_t width, size_t s, bool onPool)
{
    forward_columns<Filter::Cubic>(rows, rowCount, width, s, onPool);
}

void unlift_cubic_row(int16_t* row, size_t n, size_t s)
{
    inverse_row<Filter::Cubic>(row, n, s);
}

void unlift_cubic_columns(int16_t* const* rows, size_t rowCount, size_t width, size_t s, bool onPool)
{
    inverse_columns<Filter::Cubic>(rows, rowCount, width, s, onPool);
}

void lift(int16_t* const* rows, size_t rowCount, size_t width, size_t threshold, Passes passes)
{
    const bool onPool = width * rowCount > threshold;
    for (size_t s = 1; s < width || s < rowCount; s *= 2) {
        if (s < width)
            rows_at_step(rows, rowCount, width, s, onPool, passes.row);
        if (s < rowCount)
            passes.columns(rows, rowCount, width, s, onPool);
    }
}

void unlift(int16_t* const* rows, size_t rowCount, size_t width, size_t threshold, Passes passes)
{
    const bool onPool = width * rowCount > threshold;
    size_t top = 1;
    while (2 * top < width || 2 * top < rowCount)
        top *= 2;
    for (size_t s = top; s >= 1; s /= 2) {
        if (s < rowCount)
            passes.columns(rows, rowCount, width, s, onPool);
        if (s < width)
            rows_at_step(rows, rowCount, width, s, onPool, passes.row);
    }
}

Passes forward_passes(uint8_t filter)
{
    return filter == 1 ? Passes{lift_cubic_row, lift_cubic_columns} : Passes{lift_linear_row, lift_linear_columns};
}

Passes inverse_passes(uint8_t filter)
{
    return filter == 1 ? Passes{unlift_cubic_row, unlift_cubic_columns}
                       : Passes{unlift_linear_row, unlift_linear_columns};
}

size_t threshold(uint8_t filter)
{
    return filter == 1 ? 4096 : 16384;
}

} // namespace gfwx::lifting
