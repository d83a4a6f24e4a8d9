/*
 * Checks the in-place lifting transform and the quantiser on small planes, partly against numbers
 * worked out by hand and partly by transforming there and back. Lift takes row pointers into a
 * Plane's flat sample vector and runs the forward or inverse passes over them, so results are read
 * from the same vector. The quantiser tests call the row functions with an explicit level step and
 * row index, or go through the whole-plane function to see how quality grows with the level.
 */
#include "gfwx/lifting.h"
#include "gfwx/processing.h"
#include "gfwx/quant.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace gfwx;

namespace {

struct Plane {
    size_t width, height;
    std::vector<int16_t> samples;
    // The pointers aim into samples, so they are valid only until that vector reallocates or the
    // Plane goes away.
    std::vector<int16_t*> rows() { return processing::plane_rows(samples.data(), width * height, width, 0); }
};

void Lift(Plane& p, uint8_t filter, bool inverse, size_t threshold)
{
    std::vector<int16_t*> rows = p.rows();
    if (inverse)
        lifting::unlift(rows.data(), p.height, p.width, threshold, lifting::inverse_passes(filter));
    else
        lifting::lift(rows.data(), p.height, p.width, threshold, lifting::forward_passes(filter));
}

} // namespace

TEST(GfwxLifting, SmallRows)
{
    // With two samples the odd one has no right neighbour and is predicted from the left alone: 3
    // - 10 = -7, while the 10 stays. In the wrap-around row the results are 0 - (-16384) = 16384
    // and 1 + 16384 / 2 = 8193.
    struct Case {
        uint8_t filter;
        std::vector<int16_t> in, out;
    } cases[] = {
        {0, {7}, {7}},
        {1, {7}, {7}},
        {0, {10, 3}, {10, -7}},
        {1, {10, 3}, {10, -7}},
        // b - trunc((a + c) / 2) = 3 - 10 = -7; c += trunc(-7 / 2) = 11 - 3.
        {0, {9, 3, 11}, {9, -7, 8}},
        // Wrap-around: 32767 + 1 wraps before halving: -32768 / 2 = -16384.
        {0, {32767, 0, 1}, {32767, 16384, 8193}},
    };
    for (Case& c : cases) {
        Plane p{c.in.size(), 1, c.in};
        lifting::lift_linear_row(nullptr, 0, 1); // an empty row is left alone
        std::vector<int16_t> row = c.in;
        (c.filter == 1 ? lifting::lift_cubic_row : lifting::lift_linear_row)(row.data(), row.size(), 1);
        EXPECT_EQ(row, c.out) << "filter " << int(c.filter) << " size " << c.in.size();
        // With two samples the driver runs only this pass.
        if (c.in.size() <= 2) {
            Lift(p, c.filter, false, 1 << 30);
            EXPECT_EQ(p.samples, c.out);
        }
    }
}

TEST(GfwxLifting, RoundTripsExactly)
{
    std::mt19937 rng(7);
    const std::pair<size_t, size_t> sizes[] = {{1, 1}, {2, 2}, {3, 3}, {4, 5}, {5, 4}, {2, 7}, {33, 17}, {130, 67}};
    for (uint8_t filter : {0, 1})
        for (auto [w, h] : sizes)
            for (bool extreme : {false, true})
                for (size_t threshold : {size_t{1} << 30, size_t{0}}) {
                    Plane p{w, h, std::vector<int16_t>(w * h)};
                    // Extreme samples lie within 2 of either end of the 16-bit range, so
                    // differences and sums of neighbours wrap; the inverse must undo that wrapping
                    // too.
                    for (int16_t& v : p.samples)
                        v = extreme ? static_cast<int16_t>(rng() % 2 ? 32767 - int(rng() % 3) : -32768 + int(rng() % 3))
                                    : static_cast<int16_t>(int(rng() % 65536) - 32768);
                    const std::vector<int16_t> original = p.samples;
                    Lift(p, filter, false, threshold);
                    // A 1x1 plane has nothing to predict from and a tiny one may come out
                    // unchanged by chance, so a change is demanded only above 4 samples.
                    if (w * h > 4) {
                        EXPECT_NE(p.samples, original);
                    }
                    Lift(p, filter, true, threshold);
                    EXPECT_EQ(p.samples, original) << "filter " << int(filter) << " " << w << "x" << h;
                }
}

TEST(GfwxLifting, ConstantPlaneHasNoDetail)
{
    // 16383 is the largest value whose doubled sum, 32766, still fits 16 bits; a larger constant
    // would wrap and leave detail.
    for (uint8_t filter : {0, 1})
        for (int16_t v : {int16_t{-16383}, int16_t{0}, int16_t{1234}, int16_t{16383}}) {
            Plane p{13, 9, std::vector<int16_t>(13 * 9, v)};
            Lift(p, filter, false, 1 << 30);
            // Every detail position (odd multiple of its level step on some axis) is 0.
            for (size_t y = 0; y < 9; ++y)
                for (size_t x = 0; x < 13; ++x)
                    if (x || y) {
                        EXPECT_EQ(p.samples[y * 13 + x], 0)
                            << "filter " << int(filter) << " v " << v << " at " << x << "," << y;
                    }
            EXPECT_EQ(p.samples[0], v);
        }
}

TEST(GfwxQuant, GoldenValues)
{
    // One odd row of level 1: every column is a coefficient.
    std::vector<int16_t> row = {170, -171, 0, 8192};
    // Division truncates towards zero: 170 * 48 / 8192 is 0.996 and gives 0, -171 gives -1. Coming
    // back, half of 8192 is added away from zero first: (-8192 - 4096) / 48 = -256.
    quant::quantize_row(1, 1, row.data(), row.size(), 48, 8192);
    EXPECT_EQ(row, (std::vector<int16_t>{0, -1, 0, 48}));
    quant::dequantize_row(1, 1, row.data(), row.size(), 48, 8192);
    EXPECT_EQ(row, (std::vector<int16_t>{0, -256, 0, 8277}));
    // An even row of level 1 touches only the odd columns.
    std::vector<int16_t> even = {1000, 1000, 1000};
    quant::quantize_row(1, 0, even.data(), even.size(), 48, 8192);
    EXPECT_EQ(even, (std::vector<int16_t>{1000, 5, 1000}));
}

TEST(GfwxQuant, LevelSchedule)
{
    // Lossless leaves everything; a single row or column is never quantised; DC stays.
    for (auto [w, h, q, maxq] :
         {std::tuple<size_t, size_t, int32_t, int32_t>{8, 8, 1024, 1024}, {1, 9, 48, 8192}, {9, 1, 48, 8192}}) {
        Plane p{w, h, std::vector<int16_t>(w * h, 3000)};
        std::vector<int16_t*> rows = p.rows();
        quant::quantize(rows.data(), h, w, q, 0, maxq);
        EXPECT_EQ(p.samples, std::vector<int16_t>(w * h, 3000));
    }
    // 48 at level 1, 96 at level 2, ...: coefficient (1, 1) is divided by 8192/48, (2, 2) by 8192/96.
    Plane p{600, 600, std::vector<int16_t>(600 * 600, 4096)};
    std::vector<int16_t*> rows = p.rows();
    quant::quantize(rows.data(), 600, 600, 48, 0, 8192);
    EXPECT_EQ(p.samples[0], 4096);
    EXPECT_EQ(p.samples[601], 24);
    EXPECT_EQ(p.samples[2 * 600 + 2], 48);
    EXPECT_EQ(p.samples[128 * 600 + 128], 3072); // level 128: 4096 * 6144 / 8192
    EXPECT_EQ(p.samples[256 * 600 + 256], 4096); // level 256: quality reached 8192
}
