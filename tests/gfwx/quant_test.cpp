// The quantiser without division: the reciprocal's exactness condition for every
// divisor of its range, the row forms against the plain division over every 16-bit
// sample, and the SSE2 and AVX2 forms against the generic one.
#include "gfwx/quant.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace gfwx;

namespace {

int16_t QuantizeByDivision(int32_t v, int32_t qs, int32_t maxQuality)
{
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(int64_t{v} * qs / maxQuality)));
}

int16_t DequantizeByDivision(int32_t v, int32_t qs, int32_t maxQuality)
{
    const int64_t half = maxQuality / 2;
    const int64_t h = v > 0 ? half : v < 0 ? -half : 0;
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>((int64_t{v} * maxQuality + h) / qs)));
}

// Every 16-bit value once, as one odd row of the finest level (every position a coefficient).
std::vector<int16_t> AllValues()
{
    std::vector<int16_t> row(65536);
    for (size_t i = 0; i < row.size(); ++i)
        row[i] = static_cast<int16_t>(static_cast<uint16_t>(i));
    return row;
}

// The divisors the level loop meets (the qualities of the lossy modes, doubling per level, and
// their chroma qualities) and a spread of others: all small ones, odd ones, primes, the ends.
std::vector<int32_t> Divisors()
{
    std::vector<int32_t> d;
    for (int32_t q = 1; q <= 32; ++q)
        d.push_back(q);
    for (int32_t base : {3, 5, 6, 12, 16, 24, 48, 64, 77, 96, 200, 1000})
        for (int32_t q = base; q <= 8192; q *= 2)
            d.push_back(q);
    for (int32_t q : {127, 251, 1021, 4093, 4095, 4097, 6143, 8117, 8189, 8190, 8191, 8192})
        d.push_back(q);
    return d;
}

} // namespace

TEST(GfwxQuantDivisor, ExactForEveryDivisorOfItsRange)
{
    // The condition that makes (a * m) >> shift equal a / d for every a below 2^29: the
    // excess m * d - 2^shift is at most 2^(shift - 29), and the product cannot overflow.
    for (uint32_t d = 1; d <= quant::kMaxDivisor; ++d) {
        const quant::Divisor r = quant::make_divisor(d);
        const uint32_t l = r.shift - quant::kNumeratorBits;
        ASSERT_GE(uint64_t{1} << l, d) << d;
        ASSERT_LT(uint64_t{1} << l, 2 * uint64_t{d}) << d;
        const uint64_t excess = uint64_t{r.multiplier} * d - (uint64_t{1} << r.shift);
        ASSERT_LE(excess, uint64_t{1} << l) << d;
        ASSERT_LT(r.multiplier, uint64_t{1} << (quant::kNumeratorBits + 1)) << d;
        // The largest numerator, and the numerators either side of the largest multiples of d.
        const uint32_t top = (uint32_t{1} << quant::kNumeratorBits) - 1;
        for (uint32_t a : {top, top / d * d, top / d * d - 1, d, d - 1, 0u})
            ASSERT_EQ(quant::divide(a, r), a / d) << a << " / " << d;
    }
}

TEST(GfwxQuantDivisor, RowsMatchTheDivisionForEverySample)
{
    const std::vector<int16_t> all = AllValues();
    std::vector<int16_t> wantQ(all.size()), wantD(all.size());
    for (int32_t maxQuality : {8192, 1000}) {
        for (int32_t qs : Divisors()) {
            SCOPED_TRACE(testing::Message() << "qs " << qs << " maxQuality " << maxQuality);
            for (size_t i = 0; i < all.size(); ++i) {
                wantQ[i] = QuantizeByDivision(all[i], qs, maxQuality);
                wantD[i] = DequantizeByDivision(all[i], qs, maxQuality);
            }
            std::vector<int16_t> q = all, d = all;
            quant::quantize_row_generic(1, 1, q.data(), q.size(), qs, maxQuality);
            quant::dequantize_row_generic(1, 1, d.data(), d.size(), qs, maxQuality);
            ASSERT_EQ(q, wantQ);
            ASSERT_EQ(d, wantD);
        }
    }
}

TEST(GfwxQuantDivisor, OutOfRangeQualitiesDivide)
{
    // Past the reciprocal's range the plain division still gives the contract's values.
    const std::vector<int16_t> all = AllValues();
    for (auto [qs, maxQuality] : {std::pair{9000, 8192}, {48, 9000}, {20000, 30000}, {-3, 8192}}) {
        std::vector<int16_t> q = all;
        quant::quantize_row(1, 1, q.data(), q.size(), qs, maxQuality);
        for (size_t i = 0; i < all.size(); ++i)
            ASSERT_EQ(q[i], QuantizeByDivision(all[i], qs, maxQuality)) << qs << " " << maxQuality << " " << all[i];
        if (qs <= 0)
            continue;
        std::vector<int16_t> d = all;
        quant::dequantize_row(1, 1, d.data(), d.size(), qs, maxQuality);
        for (size_t i = 0; i < all.size(); ++i)
            ASSERT_EQ(d[i], DequantizeByDivision(all[i], qs, maxQuality)) << qs << " " << maxQuality << " " << all[i];
    }
}

TEST(GfwxQuantForms, SimdFormsMatchTheGenericForm)
{
    using RowFn = void (*)(size_t, size_t, int16_t*, size_t, int32_t, int32_t);
    struct Form {
        const char* name;
        RowFn quantize, dequantize;
        bool available;
    };
    const Form forms[] = {{"sse2", quant::quantize_row_sse2, quant::dequantize_row_sse2, true},
                          {"avx2", quant::quantize_row_avx2, quant::dequantize_row_avx2, gfwx::has_avx2()},
                          {"best", quant::quantize_row, quant::dequantize_row, true}};
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> any(-32768, 32767), small(-40, 40);
    for (size_t width : {1, 2, 7, 8, 9, 15, 16, 17, 31, 33, 64, 100, 1000}) {
        std::vector<int16_t> row(width);
        for (size_t i = 0; i < width; ++i)
            row[i] = static_cast<int16_t>(i % 3 == 0 ? small(rng) : any(rng));
        row[0] = -32768;
        row[width - 1] = 32767;
        for (int32_t maxQuality : {8192, 1024, 1000, 9000})
            for (int32_t qs : {1, 6, 16, 48, 64, 96, 512, 1000, 4096, 8191, 8192})
                for (size_t skip : {1, 2, 4})
                    for (size_t y = 0; y < 4; ++y) {
                        SCOPED_TRACE(testing::Message() << "width " << width << " maxQuality " << maxQuality << " qs "
                                                        << qs << " skip " << skip << " y " << y);
                        std::vector<int16_t> q = row, d = row;
                        quant::quantize_row_generic(skip, y, q.data(), width, qs, maxQuality);
                        quant::dequantize_row_generic(skip, y, d.data(), width, qs, maxQuality);
                        for (const Form& f : forms) {
                            if (!f.available)
                                continue;
                            std::vector<int16_t> fq = row, fd = row;
                            f.quantize(skip, y, fq.data(), width, qs, maxQuality);
                            f.dequantize(skip, y, fd.data(), width, qs, maxQuality);
                            ASSERT_EQ(fq, q) << f.name;
                            ASSERT_EQ(fd, d) << f.name;
                        }
                    }
    }
}
