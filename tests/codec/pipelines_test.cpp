/*
 * Compares the pipeline colour conversions and the region copy with the generic primitives on
 * random pixels, then calls the pipelines directly with hand-built buffer descriptors to pin size
 * queries, offsets and error codes. In the comparisons both forms write into guard-filled
 * destinations of the same layout, and mostly whole buffers are compared, so a write into row
 * padding shows up as well as a wrong sample. The generic 4:2:0 form gives no luma for an odd last
 * column or row, so those expected values come from the 16-bit form plus 128. Pool concurrency and
 * SIMD level outlast a single call, so the tests that change them set them back at the end.
 */
#include "codec/pipelines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/color.h"
#include "codec/image.h"
#include "gfwx/pool.h"

namespace {

// Destinations start out filled with this value, so a byte that still holds it after a call was
// left alone. Sources are overwritten with random bytes instead.
constexpr uint8_t GUARD = 0xEE;

// Interleaved pixels of four bytes, with rows step bytes apart and pad counted in bytes. A 15 x 3
// image with pad 4 has a step of 64 and 192 bytes in all.
struct Image {
    int32_t width, height, step;
    std::vector<uint8_t> bytes;
    // A height of 0 still allocates one row, so data() has real storage to point at for a
    // non-empty width.
    Image(int32_t w, int32_t h, int32_t pad, uint8_t fill = GUARD)
        : width(w), height(h), step(w * 4 + pad), bytes(static_cast<size_t>(step) * (h > 0 ? h : 1), fill)
    {
    }
    uint8_t* data() { return bytes.data(); }
};

// Three 8-bit planes, plane 0 at luma size and planes 1 and 2 at chroma size. ptr holds addresses
// inside p, so the object is used where it was built: a copy's ptr would still point into the
// original's vectors.
struct Planes8 {
    int32_t steps[3];
    std::vector<uint8_t> p[3];
    uint8_t* ptr[3];
    // The caller chooses the chroma size, because the tests need it rounded down, rounded up or
    // larger than what is written. The pad is added to each step: 15 x 3 with 7 x 1 chroma and pad
    // 4 gives steps 19, 11 and 11.
    Planes8(int32_t w, int32_t h, int32_t cw, int32_t ch, int32_t pad)
    {
        const int32_t widths[3] = {w, cw, cw}, heights[3] = {h, ch, ch};
        for (int i = 0; i < 3; ++i) {
            steps[i] = widths[i] + pad;
            // Never empty: a null plane pointer would make the call a size query.
            p[i].assign(std::max<size_t>(1, static_cast<size_t>(steps[i]) * std::max(heights[i], 1)), GUARD);
            ptr[i] = p[i].data();
        }
    }
    // Adds const at both pointer levels, which C++ permits implicitly, for the inverse conversions
    // that only read their planes.
    const uint8_t* const* cptr() const { return ptr; }
};

// Three 16-bit planes, all at full size. Steps are in bytes while pad and the vectors count
// samples: width 15 with pad 1 gives a step of 32 bytes and 16 samples per row. As in Planes8, ptr
// points into the object's own vectors.
struct Planes16 {
    int32_t steps[3];
    std::vector<int16_t> p[3];
    int16_t* ptr[3];
    Planes16(int32_t w, int32_t h, int32_t pad)
    {
        for (int i = 0; i < 3; ++i) {
            steps[i] = 2 * (w + pad);
            // The 16-bit guard is 30446, far above any difference or average of 8-bit channels, so
            // a converted sample cannot be mistaken for it.
            p[i].assign(static_cast<size_t>(w + pad) * std::max(h, 1), static_cast<int16_t>(0x7EEE));
            ptr[i] = p[i].data();
        }
    }
};

// Overwrites row padding too, so a source's padding holds noise that must not leak into the
// result. The generator is shared and advances with each byte, so with the fixed seeds the data
// depends on the order of the calls.
void Randomise(std::vector<uint8_t>& v, std::mt19937& rng)
{
    for (uint8_t& b : v)
        b = static_cast<uint8_t>(rng());
}

// The pad is in bytes, as Image and Planes8 take it. Tests that hand it to Planes16 divide it by
// 4, so there it has to be a multiple of 4.
struct Size {
    int32_t w, h, pad;
};

// The fixed sizes put widths on both sides of 16 (15, 16, 17) and include odd heights and a single
// pixel. All pads are multiples of 4, so that pad / 4 is exact for Planes16.
std::vector<Size> Sizes()
{
    std::vector<Size> sizes = {{1, 1, 0}, {2, 2, 0}, {15, 3, 4}, {16, 2, 0}, {17, 5, 12}, {33, 7, 8}, {64, 4, 0}};
    // A generator of its own with a fixed seed makes each call return the same list, whatever the
    // calling test has drawn from its own generator.
    std::mt19937 rng(3);
    // Width and height are both doubled to keep them even, since the 4:2:0 test runs its inverse
    // on even sizes alone. A draw of 59 gives the largest width, 2 * 60 = 120.
    for (int i = 0; i < 6; ++i)
        sizes.push_back({2 * int32_t(1 + rng() % 60), 2 * int32_t(1 + rng() % 20), 4 * int32_t(rng() % 5)});
    return sizes;
}

} // namespace

TEST(Pipelines, SixteenBitFormsMatchTheGenericForms)
{
    std::mt19937 rng(1);
    // The full list runs with a concurrency of 1 and then of 0, the value for all threads, so a
    // wrong split of rows between threads differs from the generic result.
    for (int threads : {1, 0})
        for (const Size& s : Sizes()) {
            KytPool_SetConcurrency(threads);
            SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " pad " + std::to_string(s.pad));
            Image src(s.w, s.h, s.pad);
            Randomise(src.bytes, rng);
            // Turns the byte pad into samples: width 17 with pad 12 becomes 3 extra samples and a
            // step of 2 * 20 = 40 bytes.
            Planes16 ours(s.w, s.h, s.pad / 4), generic(s.w, s.h, s.pad / 4);
            EXPECT_EQ(Xpp_RGBToYCoCgR_16s_P3AC4R_brevan(src.data(), src.step, ours.ptr, ours.steps, s.w, s.h), 0);
            Xpp_RGBToYCoCgR_16s_P3AC4R_generic(src.data(), src.step, generic.ptr, generic.steps, s.w, s.h);
            // Whole vectors are compared, so the guard samples between rows must have survived in
            // both.
            for (int i = 0; i < 3; ++i)
                ASSERT_EQ(ours.p[i], generic.p[i]) << "plane " << i;
            Image back(s.w, s.h, s.pad), backGeneric(s.w, s.h, s.pad);
            // Both inverse forms read the planes of the pipeline's forward pass, so a mismatch
            // below can only come from the inverse step.
            const int16_t* const planes[3] = {ours.ptr[0], ours.ptr[1], ours.ptr[2]};
            EXPECT_EQ(Xpp_YCoCgRToRGB_16s_P3AC4R_brevan(planes, ours.steps, back.data(), back.step, s.w, s.h), 0);
            Xpp_YCoCgRToRGB_16s_P3AC4R_generic(planes, ours.steps, backGeneric.data(), backGeneric.step, s.w, s.h);
            ASSERT_EQ(back.bytes, backGeneric.bytes);
        }
    KytPool_SetConcurrency(0);
}

TEST(Pipelines, FourTwoZeroFormsMatchTheGenericForms)
{
    std::mt19937 rng(2);
    for (const Size& s : Sizes()) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " pad " + std::to_string(s.pad));
        Image src(s.w, s.h, s.pad);
        Randomise(src.bytes, rng);
        // Chroma sizes round down: 15 x 3 gives 7 x 1, and 1 x 1 gives no chroma at all, leaving
        // one guard byte that both forms must keep.
        Planes8 ours(s.w, s.h, s.w / 2, s.h / 2, s.pad), generic(s.w, s.h, s.w / 2, s.h / 2, s.pad);
        EXPECT_EQ(Xpp_RGBToYCoCgR420_8u_P3AC4R_brevan(src.data(), src.step, ours.ptr, ours.steps, s.w, s.h), 0);
        Xpp_RGBToYCoCgR420_8u_P3AC4R_generic(src.data(), src.step, generic.ptr, generic.steps, s.w, s.h);
        EXPECT_EQ(ours.p[1], generic.p[1]);
        EXPECT_EQ(ours.p[2], generic.p[2]);
        // Y: the generic form's even part, and every other pixel's Y as well.
        Planes16 y16(s.w, s.h, 0);
        // The y16 planes have no padding, so their rows are s.w samples apart, which the index y *
        // s.w + x below relies on.
        Xpp_RGBToYCoCgR_16s_P3AC4R_generic(src.data(), src.step, y16.ptr, y16.steps, s.w, s.h);
        for (int32_t y = 0; y < s.h; ++y)
            for (int32_t x = 0; x < s.w; ++x) {
                const uint8_t got = ours.p[0][y * ours.steps[0] + x];
                // Clearing the lowest bit gives the even part: for 15 x 3, columns 0 to 13 and
                // rows 0 and 1 are compared with the generic form, while column 14 and row 2 are
                // left to the next check.
                if (x < (s.w & ~1) && y < (s.h & ~1)) {
                    ASSERT_EQ(got, generic.p[0][y * generic.steps[0] + x]) << x << "," << y;
                }
                // The 16-bit Y is centred on zero, so -128 corresponds to 0 and 127 to 255. The
                // sum is compared as an int, so a value outside the byte range cannot wrap round
                // into a match.
                ASSERT_EQ(got, y16.p[0][y * s.w + x] + 128) << x << "," << y;
            }
        // Odd sizes end here, since the generic inverse has no complete result for them.
        // OddSizedFourTwoZeroInverseConvertsEveryPixel covers them by way of a larger, even-sized
        // reference.
        if (s.w % 2 || s.h % 2)
            continue;
        Image back(s.w, s.h, s.pad), backGeneric(s.w, s.h, s.pad);
        EXPECT_EQ(Xpp_YCoCgR420ToRGB_8u_P3AC4R_brevan(ours.cptr(), ours.steps, back.data(), back.step, s.w, s.h), 0);
        Xpp_YCoCgR420ToRGB_8u_P3AC4R_generic(ours.cptr(), ours.steps, backGeneric.data(), backGeneric.step, s.w, s.h);
        ASSERT_EQ(back.bytes, backGeneric.bytes);
    }
}

// An odd-sized 4:2:0 update must be drawn, not reported as converted while nothing was written.
TEST(Pipelines, OddSizedFourTwoZeroInverseConvertsEveryPixel)
{
    std::mt19937 rng(4);
    // The pairs cover both sides odd, only the width odd (17 x 4), only the height odd (16 x 9)
    // and the single pixel.
    for (auto [w, h] : {std::pair<int32_t, int32_t>{5, 3}, {1, 1}, {17, 4}, {16, 9}, {33, 33}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        // Rounding up gives the last odd column and row a chroma sample of their own: 5 x 3 needs
        // 3 x 2 chroma, where rounding down would leave 2 x 1.
        const int32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
        // The even-sized extension: the generic form over it gives every pixel of the odd region.
        Planes8 planes(w + 1, h + 1, cw, ch, 0);
        // Random planes need not stem from a real image, so the inverse also meets combinations
        // whose results fall outside the byte range.
        for (auto& p : planes.p)
            Randomise(p, rng);
        Image expected(w + 1, h + 1, 0);
        // The size passed is rounded up to even, so 5 becomes 6 and 16 stays 16. Half of it is
        // then exactly cw and ch, the chroma that was allocated.
        Xpp_YCoCgR420ToRGB_8u_P3AC4R_generic(planes.cptr(), planes.steps, expected.data(), expected.step, (w + 1) & ~1,
                                             (h + 1) & ~1);
        Image out(w, h, 8);
        EXPECT_EQ(Xpp_YCoCgR420ToRGB_8u_P3AC4R_brevan(planes.cptr(), planes.steps, out.data(), out.step, w, h), 0);
        for (int32_t y = 0; y < h; ++y) {
            // Rows are compared one by one and only over 4 * w bytes, because the reference image
            // is a pixel wider and has another step.
            ASSERT_EQ(0, std::memcmp(out.data() + y * out.step, expected.data() + y * expected.step, 4 * w)) << y;
            // The first byte behind the row must still hold the guard, so rounding an odd width up
            // may not spill into the caller's padding.
            ASSERT_EQ(out.bytes[y * out.step + 4 * w], GUARD);
        }
    }
}

TEST(Pipelines, EdgeCases)
{
    // 5 x 3 forward: 15 Y samples and a 2 x 1 grid of chroma, the generic form's values on the 4 x 2 part.
    std::mt19937 rng(6);
    Image src(5, 3, 0);
    Randomise(src.bytes, rng);
    // Chroma gets 3 x 2 bytes although 2 x 1 samples are written, which leaves guard bytes both
    // beside and below the result.
    Planes8 ours(5, 3, 3, 2, 0), generic(5, 3, 3, 2, 0);
    Xpp_RGBToYCoCgR420_8u_P3AC4R_brevan(src.data(), src.step, ours.ptr, ours.steps, 5, 3);
    Xpp_RGBToYCoCgR420_8u_P3AC4R_generic(src.data(), src.step, generic.ptr, generic.steps, 5, 3);
    // With a step of 5 the Y plane is packed, so i runs through all 15 pixels. The expected value
    // averages bytes 0 and 2, then averages that with byte 1, rounding down each time: bytes 10,
    // 200 and 51 give 10 + (41 >> 1) = 30, then 30 + (170 >> 1) = 115.
    for (int32_t i = 0; i < 15; ++i)
        EXPECT_EQ(
            ours.p[0][i],
            ((src.bytes[4 * i] + ((src.bytes[4 * i + 2] - src.bytes[4 * i]) >> 1)) +
             ((src.bytes[4 * i + 1] - (src.bytes[4 * i] + ((src.bytes[4 * i + 2] - src.bytes[4 * i]) >> 1))) >> 1)) &
                0xFF)
            << i;
    EXPECT_EQ(ours.p[1], generic.p[1]);
    // Index 2 is the third column of the first chroma row and index 3 the start of the second row,
    // both outside the 2 x 1 grid.
    EXPECT_EQ(ours.p[1][2], GUARD);
    EXPECT_EQ(ours.p[1][3], GUARD);
    // A width of 0, and a null destination plane, convert nothing and return 0.
    Planes8 none(4, 4, 2, 2, 0);
    EXPECT_EQ(Xpp_RGBToYCoCgR420_8u_P3AC4R_brevan(src.data(), src.step, none.ptr, none.steps, 0, 2), 0);
    // Only the Y pointer is null. The chroma pointers stay real, so the guard check below shows
    // that a call without one plane leaves the others alone too.
    uint8_t* nullY[3] = {nullptr, none.ptr[1], none.ptr[2]};
    EXPECT_EQ(Xpp_RGBToYCoCgR420_8u_P3AC4R_brevan(src.data(), src.step, nullY, none.steps, 4, 2), 0);
    for (auto& p : none.p)
        EXPECT_EQ(p, std::vector<uint8_t>(p.size(), GUARD));
    // Copy of a region 20 pixels wide with steps of their own, into and out of a corner.
    Image from(24, 5, 8), to(22, 6, 16, 0x11);
    Randomise(from.bytes, rng);
    // Image copies its vector, so want starts with the same 0x11 fill and everything outside the
    // copied region has to keep it.
    Image want = to;
    // Builds the expected result by hand. The region goes from (2, 1) to (1, 2), so 8 bytes skip
    // two source pixels, 4 bytes skip one destination pixel, and 80 bytes are the 20 pixels of a
    // row.
    for (int32_t y = 0; y < 3; ++y)
        std::memcpy(want.data() + (y + 2) * want.step + 4, from.data() + (y + 1) * from.step + 8, 80);
    EXPECT_EQ(Xpp_Copy_brevan(to.data(), to.step, 1, 2, 20, 3, from.data(), from.step, 2, 1), 0);
    EXPECT_EQ(to.bytes, want.bytes);
}

TEST(Pipelines, SizeQueriesAndValidation)
{
    std::vector<uint8_t> pixels(4 * 8 * 4, 7);
    std::vector<int16_t> y(8 * 4, 0x5555), co(8 * 4, 0x5555), cg(8 * 4, 0x5555);
    // Describes the shared 8 x 4 pixels as channel, column and row dimensions, each given by
    // minimum, extent and stride. The row stride stays 32 bytes whatever w is, so a smaller w
    // describes a part of the same storage.
    auto px = [&](int32_t w, int32_t h) {
        KytPipelineBuffer b{};
        b.host = pixels.data();
        b.flags = 1;
        b.type = {KYT_PIPELINE_TYPE_UINT, 8, 1};
        b.dimensions = 3;
        b.dim[0] = {0, 4, 1, 0};
        b.dim[1] = {0, w, 4, 0};
        b.dim[2] = {0, h, 32, 0};
        return b;
    };
    // Strides count samples, not bytes: rows are 8 samples apart although each takes 16 bytes.
    // Only the host pointer is typed as bytes, hence the cast.
    auto plane = [](std::vector<int16_t>& v, int32_t w, int32_t h) {
        KytPipelineBuffer b{};
        b.host = reinterpret_cast<uint8_t*>(v.data());
        b.flags = 1;
        b.type = {KYT_PIPELINE_TYPE_INT, 16, 1};
        b.dimensions = 2;
        b.dim[0] = {0, w, 1, 0};
        b.dim[1] = {0, h, 8, 0};
        return b;
    };
    // A query: the input's host is missing; it is told the region the outputs need.
    KytPipelineBuffer in = px(8, 4), oy = plane(y, 5, 3), oco = plane(co, 6, 2), ocg = plane(cg, 8, 4);
    KytPipelineBuffer query{};
    // Values that are wrong on purpose, so the checks below prove that the query overwrote them.
    query.dim[1] = {99, 99, 99, 0};
    // The outputs ask for 5 x 3, 6 x 2 and 8 x 4, and the answer must cover them all: 8 x 4. The
    // proposed layout is dense over the three channels that are read, hence a column stride of 3
    // where px uses 4.
    EXPECT_EQ(pipelines::RgbToYCoCgR(&query, &oy, &oco, &ocg), 0);
    EXPECT_EQ(query.dimensions, 3);
    EXPECT_EQ(query.type.bits, 8);
    EXPECT_EQ(query.dim[0].extent, 3);
    EXPECT_EQ(query.dim[1].min, 0);
    EXPECT_EQ(query.dim[1].extent, 8);
    EXPECT_EQ(query.dim[2].extent, 4);
    EXPECT_EQ(query.dim[1].stride, 3);
    EXPECT_EQ(y, std::vector<int16_t>(y.size(), 0x5555)); // nothing computed

    // Each case breaks one property of buffers that are otherwise valid, so the returned code can
    // be tied to that property. The lambdas capture nothing and therefore convert to plain
    // function pointers.
    struct Case {
        const char* name;
        int expected;
        void (*spoil)(KytPipelineBuffer& in, KytPipelineBuffer& out);
    } cases[] = {
        {"input too small", KYT_PIPELINE_ERROR_ACCESS_OUT_OF_BOUNDS,
         [](KytPipelineBuffer& i, KytPipelineBuffer&) { i.dim[1].extent = 4; }},
        {"stride of dimension 0", KYT_PIPELINE_ERROR_CONSTRAINT_VIOLATED,
         [](KytPipelineBuffer&, KytPipelineBuffer& o) { o.dim[0].stride = 2; }},
        {"negative extent", KYT_PIPELINE_ERROR_NEGATIVE_EXTENT,
         [](KytPipelineBuffer&, KytPipelineBuffer& o) { o.dim[1].extent = -1; }},
        {"wrong type", KYT_PIPELINE_ERROR_BAD_TYPE,
         [](KytPipelineBuffer&, KytPipelineBuffer& o) {
             // Both the type code and the width change here, from signed 16-bit to unsigned 8-bit.
             o.type = {KYT_PIPELINE_TYPE_UINT, 8, 1};
         }},
        {"wrong dimensions", KYT_PIPELINE_ERROR_BAD_DIMENSIONS,
         [](KytPipelineBuffer& i, KytPipelineBuffer&) { i.dimensions = 2; }},
        {"too large", KYT_PIPELINE_ERROR_BUFFER_TOO_LARGE,
         [](KytPipelineBuffer& i, KytPipelineBuffer&) { i.dim[2].stride = 0x40000000; }},
        {"device without host", KYT_PIPELINE_ERROR_NO_HOST,
         [](KytPipelineBuffer& i, KytPipelineBuffer&) {
             // A missing host alone makes the call a size query that returns 0, as above. With
             // device set as well it is no longer a query, and the missing memory becomes an
             // error.
             i.host = nullptr;
             i.device = 1;
         }},
    };
    // The input and the Y plane are rebuilt for each case because spoil alters them. The Y samples
    // must still be 0x5555 afterwards: a refused call computes nothing.
    for (const Case& c : cases) {
        in = px(8, 4);
        oy = plane(y, 8, 4);
        c.spoil(in, oy);
        EXPECT_EQ(pipelines::RgbToYCoCgR(&in, &oy, &oco, &ocg), c.expected) << c.name;
        EXPECT_EQ(y, std::vector<int16_t>(y.size(), 0x5555)) << c.name;
    }
    in = px(8, 4);
    // The last case spoils only its input, which has just been rebuilt, so the null Co buffer is
    // the one thing wrong here.
    EXPECT_EQ(pipelines::RgbToYCoCgR(&in, &oy, nullptr, &ocg), KYT_PIPELINE_ERROR_NULL_BUFFER);
    // The odd-sized 4:2:0 inverse with chroma of width / 2 is refused (the entry point describes more).
    std::vector<uint8_t> y8(5 * 3, 100), c8(2 * 1, 128), rgb(5 * 3 * 4, GUARD);
    // Packed planes: the row stride equals the width.
    auto p8 = [](std::vector<uint8_t>& v, int32_t w, int32_t h) {
        KytPipelineBuffer b{};
        b.host = v.data();
        b.flags = 1;
        b.type = {KYT_PIPELINE_TYPE_UINT, 8, 1};
        b.dimensions = 2;
        b.dim[0] = {0, w, 1, 0};
        b.dim[1] = {0, h, w, 0};
        return b;
    };
    // A 5 x 3 output reads chroma column 4 / 2 = 2 and row 2 / 2 = 1, but a 2 x 1 plane ends at
    // column 1 and row 0. One chroma buffer serves as both planes.
    KytPipelineBuffer iy = p8(y8, 5, 3), ic = p8(c8, 2, 1), ig = p8(c8, 2, 1), out{};
    out.host = rgb.data();
    out.type = {KYT_PIPELINE_TYPE_UINT, 8, 1};
    out.dimensions = 3;
    out.dim[0] = {0, 4, 1, 0};
    out.dim[1] = {0, 5, 4, 0};
    out.dim[2] = {0, 3, 20, 0};
    EXPECT_EQ(pipelines::YCoCgR420ToRgb(&iy, &ic, &ig, &out), KYT_PIPELINE_ERROR_ACCESS_OUT_OF_BOUNDS);
    EXPECT_EQ(rgb, std::vector<uint8_t>(rgb.size(), GUARD));
}

// The one-pass 4:2:0 forward conversion in each of its vector forms, on one thread and on all, against the generic
// form (chroma and the even part of Y) and the 16-bit form (the Y of an odd last column and row); the bytes past
// each row stay untouched. Widths reach past one vector step with every kind of tail.
TEST(Pipelines, OnePassFourTwoZeroFormsMatchTheGenericForm)
{
    std::vector<Size> sizes = Sizes();
    for (Size s : std::vector<Size>{{31, 3, 0},
                                    {32, 2, 4},
                                    {33, 5, 0},
                                    {63, 17, 8},
                                    {64, 16, 0},
                                    {65, 1, 4},
                                    {1, 6, 0},
                                    {97, 19, 12},
                                    {130, 33, 0},
                                    {255, 9, 4},
                                    {1920, 20, 0}})
        sizes.push_back(s);
    std::mt19937 rng(7);
    // These sizes may be odd, and pads run from 0 to 8 bytes without being multiples of 4. That is
    // fine here because Planes16 gets no pad.
    for (int i = 0; i < 8; ++i)
        sizes.push_back({int32_t(1 + rng() % 300), int32_t(1 + rng() % 40), int32_t(rng() % 9)});
    // Passing -1 selects the level automatically and returns it, which gives the highest one this
    // processor can be tested with.
    const int32_t best = KytPipeline_SetSimd(-1);
    for (int32_t level = KYT_PIPELINE_SIMD_NONE; level <= KYT_PIPELINE_SIMD_AVX2; ++level) {
        if (level > best) {
            std::printf("this processor lacks SIMD level %d: not compared\n", level);
            continue;
        }
        // The call returns the level in force. If it differed from the one asked for, the
        // comparison would silently run another vector form.
        ASSERT_EQ(KytPipeline_SetSimd(level), level);
        for (int threads : {1, 0})
            for (const Size& s : sizes) {
                KytPool_SetConcurrency(threads);
                SCOPED_TRACE("level " + std::to_string(level) + " threads " + std::to_string(threads) + " " +
                             std::to_string(s.w) + "x" + std::to_string(s.h) + " pad " + std::to_string(s.pad));
                Image src(s.w, s.h, s.pad);
                Randomise(src.bytes, rng);
                Planes8 ours(s.w, s.h, s.w / 2, s.h / 2, s.pad), want(s.w, s.h, s.w / 2, s.h / 2, s.pad);
                ASSERT_EQ(Xpp_RGBToYCoCgR420_8u_P3AC4R_brevan(src.data(), src.step, ours.ptr, ours.steps, s.w, s.h), 0);
                Xpp_RGBToYCoCgR420_8u_P3AC4R_generic(src.data(), src.step, want.ptr, want.steps, s.w, s.h);
                Planes16 y16(s.w, s.h, 0);
                Xpp_RGBToYCoCgR_16s_P3AC4R_generic(src.data(), src.step, y16.ptr, y16.steps, s.w, s.h);
                for (int32_t y = 0; y < s.h; ++y)
                    for (int32_t x = 0; x < s.w; ++x)
                        if (x >= (s.w & ~1) || y >= (s.h & ~1))
                            want.p[0][y * want.steps[0] + x] = static_cast<uint8_t>(y16.p[0][y * s.w + x] + 128);
                for (int p = 0; p < 3; ++p)
                    ASSERT_EQ(ours.p[p], want.p[p]) << "plane " << p;
            }
    }
    KytPool_SetConcurrency(0);
    KytPipeline_SetSimd(-1);
}

// Planes described with offsets of their own, as a caller of the pipeline may: the chroma of blocks (2, 1) onwards
// and the Y of their pixels, an odd column and row included, equal the conversion of the same pixels from 0.
TEST(Pipelines, OnePassFourTwoZeroWithOffsets)
{
    std::mt19937 rng(8);
    const int32_t w = 41, h = 13; // the region: pixels (4, 2) .. (44, 14), blocks (2, 1) .. (21, 6)
    Image src(48, 16, 0);
    Randomise(src.bytes, rng);
    Planes8 want(w, h, w / 2, h / 2, 0);
    // The reference starts at pixel (4, 2) by moving the pointer: two rows plus 16 bytes, four
    // pixels of four bytes. The call then counts from 0.
    Xpp_RGBToYCoCgR420_8u_P3AC4R_brevan(src.data() + 2 * src.step + 16, src.step, want.ptr, want.steps, w, h);
    Planes8 ours(w, h, w / 2, h / 2, 0);
    // The input describes the entire 48 x 16 image from 0, so only the minimums of the output
    // planes choose the region.
    const KytPipelineDim pd[3] = {{0, 4, 1, 0}, {0, 48, 4, 0}, {0, 16, src.step, 0}};
    KytPipelineBuffer in{};
    in.host = src.data();
    in.flags = 1;
    in.type = {KYT_PIPELINE_TYPE_UINT, 8, 1};
    in.dimensions = 3;
    std::copy(pd, pd + 3, in.dim);
    KytPipelineBuffer planes[3];
    // The chroma minimums are half the luma ones, (4, 2) to (2, 1). The luma minimums are even, so
    // each 2 x 2 block covers the same pixels as in the reference.
    const int32_t mins[3][2] = {{4, 2}, {2, 1}, {2, 1}}, sizes[3][2] = {{w, h}, {w / 2, h / 2}, {w / 2, h / 2}};
    for (int p = 0; p < 3; ++p) {
        planes[p] = KytPipelineBuffer{};
        // The host pointer addresses the element at the minimum, not at coordinate 0, so the first
        // byte of the Y plane is pixel (4, 2).
        planes[p].host = ours.ptr[p];
        planes[p].flags = 1;
        planes[p].type = in.type;
        planes[p].dimensions = 2;
        planes[p].dim[0] = {mins[p][0], sizes[p][0], 1, 0};
        planes[p].dim[1] = {mins[p][1], sizes[p][1], ours.steps[p], 0};
    }
    ASSERT_EQ(pipelines::RgbToYCoCgR420(&in, &planes[0], &planes[1], &planes[2]), 0);
    for (int p = 0; p < 3; ++p)
        EXPECT_EQ(ours.p[p], want.p[p]) << "plane " << p;
}

// The one-pass 16-bit forward conversion in each of its vector forms, on one thread and on all, against the generic
// form, padding included.
TEST(Pipelines, OnePassSixteenBitFormsMatchTheGenericForm)
{
    std::vector<Size> sizes = Sizes();
    for (Size s : std::vector<Size>{{7, 3, 0}, {8, 2, 4}, {9, 17, 0}, {31, 5, 8}, {33, 18, 0}, {1921, 3, 4}})
        sizes.push_back(s);
    std::mt19937 rng(9);
    const int32_t best = KytPipeline_SetSimd(-1);
    // Levels above the processor's best are never entered, so the assertion below holds for each
    // pass. A missing AVX2 is reported once after the loop.
    for (int32_t level = KYT_PIPELINE_SIMD_NONE; level <= std::min(best, KYT_PIPELINE_SIMD_AVX2); ++level) {
        ASSERT_EQ(KytPipeline_SetSimd(level), level);
        for (int threads : {1, 0})
            for (const Size& s : sizes) {
                KytPool_SetConcurrency(threads);
                SCOPED_TRACE("level " + std::to_string(level) + " threads " + std::to_string(threads) + " " +
                             std::to_string(s.w) + "x" + std::to_string(s.h) + " pad " + std::to_string(s.pad));
                Image src(s.w, s.h, s.pad);
                Randomise(src.bytes, rng);
                Planes16 ours(s.w, s.h, s.pad / 4), generic(s.w, s.h, s.pad / 4);
                ASSERT_EQ(Xpp_RGBToYCoCgR_16s_P3AC4R_brevan(src.data(), src.step, ours.ptr, ours.steps, s.w, s.h), 0);
                Xpp_RGBToYCoCgR_16s_P3AC4R_generic(src.data(), src.step, generic.ptr, generic.steps, s.w, s.h);
                for (int i = 0; i < 3; ++i)
                    ASSERT_EQ(ours.p[i], generic.p[i]) << "plane " << i;
            }
    }
    if (best < KYT_PIPELINE_SIMD_AVX2)
        std::printf("this processor lacks AVX2: that form is not compared\n");
    KytPool_SetConcurrency(0);
    KytPipeline_SetSimd(-1);
}
