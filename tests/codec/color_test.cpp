/*
 * Checks the conversions between packed RGB and planes, and the 16-bit multiply and divide, in
 * three ways: fixed colours with expected samples, exact round trips for the 16-bit formats, and
 * byte-for-byte comparison of the SSE2 and AVX2 forms with the generic one. The comparison takes
 * the generic form as its reference, so that form's own correctness rests on the fixed values and
 * round trips. Many destinations are filled with a known byte first, which makes a write outside
 * the expected area visible. Random images come from fixed seeds, so a failure repeats.
 */
#include "codec/color.h"
#include "codec/primitives.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image_fixture.h"

namespace {

using kyt_test::TestImage;

using Forward8 = int (*)(const uint8_t*, int32_t, uint8_t* [3], const int32_t[3], int32_t, int32_t);
using Inverse8 = int (*)(const uint8_t* const[3], const int32_t[3], uint8_t*, int32_t, int32_t, int32_t);
using Forward16 = int (*)(const uint8_t*, int32_t, int16_t* [3], const int32_t[3], int32_t, int32_t);
using Inverse16 = int (*)(const int16_t* const[3], const int32_t[3], uint8_t*, int32_t, int32_t, int32_t);

// One implementation of a conversion as a pair, RGB to three planes and back. The tests run the
// same checks over an array of these, so a new form needs just a new row.
struct Forms8 {
    const char* name;
    Forward8 forward;
    Inverse8 inverse;
};

// The odd-size test picks entries 0 and 1 by index, so the generic and SSE2 forms must stay first.
const Forms8 kYCoCg420Forms[] = {
    {"generic", Xpp_RGBToYCoCgR420_8u_P3AC4R_generic, Xpp_YCoCgR420ToRGB_8u_P3AC4R_generic},
    {"sse2", Xpp_RGBToYCoCgR420_8u_P3AC4R_sse2, Xpp_YCoCgR420ToRGB_8u_P3AC4R_sse2},
    {"table", Xpp_RGBToYCoCgR420_8u_P3AC4R, Xpp_YCoCgR420ToRGB_8u_P3AC4R},
};

const Forms8 kYCbCrForms[] = {
    {"generic", Xpp_RGBToYCbCr420_8u_P3AC4R_generic, Xpp_YCbCr420ToRGB_8u_P3AC4R_generic},
    {"sse2", Xpp_RGBToYCbCr420_8u_P3AC4R_sse2, Xpp_YCbCr420ToRGB_8u_P3AC4R_sse2},
    {"exported", Xpp_RGBToYCbCr420_8u_P3AC4R, Xpp_YCbCr420ToRGB_8u_P3AC4R},
};

// A packed image of width x height pixels of one colour (alpha 0, which the conversions ignore).
std::vector<uint8_t> Uniform(int32_t width, int32_t height, uint8_t b, uint8_t g, uint8_t r)
{
    std::vector<uint8_t> image(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < image.size(); i += 4) {
        image[i] = b;
        image[i + 1] = g;
        image[i + 2] = r;
        image[i + 3] = 0;
    }
    return image;
}

// Three planes for the 8-bit conversions, filled with 0xEE so that samples nobody wrote can be
// told apart. The chroma size is given by the caller because the formats round odd sizes
// differently. ptr points into the object's own vectors, so a copy would still point at the
// original's samples. The members must stay in this order: v takes its size from u, and ptr needs
// the three vectors built.
struct Planes8 {
    std::vector<uint8_t> y, u, v;
    int32_t step[3];
    uint8_t* ptr[3];
    Planes8(int32_t width, int32_t height, int32_t chromaWidth, int32_t chromaHeight)
        : y(static_cast<size_t>(width) * height, 0xEE), u(static_cast<size_t>(chromaWidth) * chromaHeight, 0xEE),
          v(u.size(), 0xEE), step{width, chromaWidth, chromaWidth}, ptr{y.data(), u.data(), v.data()}
    {
    }
    const uint8_t* const* cptr() const { return ptr; }
};

struct ColourCase {
    const char* name;
    uint8_t b, g, r;
    uint8_t y, c1, c2;           // Y and the two chroma samples
    uint8_t backB, backG, backR; // what the inverse gives
};

// Runs one colour forward and back through one form. In a uniform image each chroma block averages
// identical pixels, so one expected value holds for the whole plane. Width and height must be
// even, as the chroma planes are sized by plain halving. A failed ASSERT leaves this function
// alone, and the caller goes on with the next case.
void CheckUniform(const Forms8& forms, const ColourCase& c, int32_t width, int32_t height)
{
    SCOPED_TRACE(std::string(forms.name) + " " + c.name + " " + std::to_string(width) + "x" + std::to_string(height));
    const std::vector<uint8_t> image = Uniform(width, height, c.b, c.g, c.r);
    Planes8 planes(width, height, width / 2, height / 2);
    EXPECT_EQ(forms.forward(image.data(), width * 4, planes.ptr, planes.step, width, height), 0);
    for (uint8_t s : planes.y)
        ASSERT_EQ(s, c.y);
    for (size_t i = 0; i < planes.u.size(); ++i) {
        ASSERT_EQ(planes.u[i], c.c1);
        ASSERT_EQ(planes.v[i], c.c2);
    }
    // Neither this fill nor the source alpha of 0 is 255, so the alpha check below shows that the
    // inverse sets it.
    std::vector<uint8_t> back(image.size(), 0x33);
    EXPECT_EQ(forms.inverse(planes.cptr(), planes.step, back.data(), width * 4, width, height), 0);
    for (size_t i = 0; i < back.size(); i += 4) {
        ASSERT_EQ(back[i], c.backB) << i;
        ASSERT_EQ(back[i + 1], c.backG) << i;
        ASSERT_EQ(back[i + 2], c.backR) << i;
        ASSERT_EQ(back[i + 3], 255) << i;
    }
}

TEST(ColourYCoCgR420, KnownColoursBothWays)
{
    // Red, traced: Co = 255 - 0 = 255, t = 0 + (255 >> 1) = 127, Cg = 0 - 127 = -127, Y = 127 +
    // (-127 >> 1) = 63. Each chroma value is halved and offset by 128 to fit a byte: 127 + 128 =
    // 255 and -64 + 128 = 64. Halving drops the lowest bit, and the expected results fit an
    // inverse that puts it back as 1, which is why grey 100 returns as 100, 101, 101.
    const ColourCase cases[] = {
        {"grey", 100, 100, 100, 100, 128, 128, 100, 101, 101},
        {"black", 0, 0, 0, 0, 128, 128, 0, 1, 1},
        {"white", 255, 255, 255, 255, 128, 128, 255, 255, 255},
        {"red", 0, 0, 255, 63, 255, 64, 0, 0, 255},
        {"blue", 255, 0, 0, 63, 0, 64, 255, 0, 0},
        {"green", 0, 255, 0, 127, 128, 255, 0, 255, 1},
    };
    // 2x2 is one block; 32 and 66 wide go through the vector steps and the blocks after them.
    for (const Forms8& forms : kYCoCg420Forms)
        for (const ColourCase& c : cases)
            for (auto [w, h] : {std::pair{2, 2}, std::pair{32, 2}, std::pair{66, 4}})
                CheckUniform(forms, c, w, h);
}

TEST(ColourYCbCr420, KnownColoursBothWays)
{
    // White has a luma of 254, not 255, in line with a scale of 255/256: 255 * 255 / 256 = 254.
    // The way back does not make up for it.
    const ColourCase cases[] = {
        {"white", 255, 255, 255, 254, 128, 128, 254, 254, 254},
        {"red", 0, 0, 255, 53, 99, 255, 0, 0, 252},
    };
    for (const Forms8& forms : kYCbCrForms)
        for (const ColourCase& c : cases)
            for (auto [w, h] : {std::pair{2, 2}, std::pair{16, 2}, std::pair{34, 4}})
                CheckUniform(forms, c, w, h);
}

TEST(ColourYCbCr420, OddEdgesDivideByFourAndWriteOnlyTheImage)
{
    for (const Forms8& forms : kYCbCrForms) {
        SCOPED_TRACE(forms.name);
        // 3x2 of pure red: the right-edge block has two pixels, whose sums are still divided by 4.
        const std::vector<uint8_t> image = Uniform(3, 2, 0, 0, 255);
        Planes8 planes(3, 2, 2, 1);
        forms.forward(image.data(), 12, planes.ptr, planes.step, 3, 2);
        // The block at the right edge has two red pixels where a full one has four, so dividing by
        // 4 brings its chroma about half as near to the neutral 128 as the full block's: the
        // second sample moves from 99 to 113 and the third plane's from 255 to 191.
        EXPECT_EQ(planes.u[1], 113);
        EXPECT_EQ(planes.v[1], 191);
        EXPECT_EQ(planes.u[0], 99);

        // The inverse over 19x5 writes exactly 19 x 5 pixels: a guard column and row stay as they were.
        TestImage out(20, 6, 4, 0, 0, 0x5A);
        // Chroma sizes round up, (19 + 1) / 2 = 10 and (5 + 1) / 2 = 3, so the odd last column and
        // row have samples of their own to read.
        Planes8 src(19, 5, 10, 3);
        std::fill(src.y.begin(), src.y.end(), 77);
        std::fill(src.u.begin(), src.u.end(), 140);
        std::fill(src.v.begin(), src.v.end(), 120);
        forms.inverse(src.cptr(), src.step, out.data(), out.step, 19, 5);
        for (int32_t y = 0; y < 6; ++y)
            for (int32_t x = 0; x < 20; ++x) {
                const uint8_t* p = out.At(x, y, 4);
                if (x < 19 && y < 5)
                    ASSERT_EQ(p[3], 255) << x << "," << y;
                else
                    ASSERT_EQ(p[0], 0x5A) << x << "," << y;
            }
    }
}

TEST(ColourYCoCgR420, OddSizeConvertsOnlyWholeBlocks)
{
    // The table's generated form writes Y for the odd edge as well (see pipelines_test.cpp).
    for (const Forms8& forms : {kYCoCg420Forms[0], kYCoCg420Forms[1]}) {
        SCOPED_TRACE(forms.name);
        const std::vector<uint8_t> image = Uniform(3, 3, 100, 100, 100);
        Planes8 planes(3, 3, 2, 2);
        forms.forward(image.data(), 12, planes.ptr, planes.step, 3, 3);
        // One whole 2x2 block fits into 3x3. The third column and row keep the fill, and so do the
        // three chroma samples that this plane has room for beyond the first.
        const std::vector<uint8_t> expectedY = {100, 100, 0xEE, 100, 100, 0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(planes.y, expectedY);
        EXPECT_EQ(planes.u, (std::vector<uint8_t>{128, 0xEE, 0xEE, 0xEE}));
        EXPECT_EQ(planes.v, (std::vector<uint8_t>{128, 0xEE, 0xEE, 0xEE}));

        // A width or height of 1 converts nothing.
        Planes8 none(1, 5, 1, 3);
        forms.forward(image.data(), 4, none.ptr, none.step, 1, 3);
        EXPECT_EQ(none.y, std::vector<uint8_t>(5, 0xEE));
    }
}

TEST(Colour16, KnownColoursAndExactRoundTrips)
{
    // Red as in the 8-bit trace, but the chroma values stay whole, 255 and -127, and Y is moved
    // down by 128: 63 - 128 = -65. Keeping the lowest chroma bit is what makes the round trips
    // below exact.
    struct {
        const char* name;
        uint8_t b, g, r;
        int16_t y, co, cg;
    } const cases[] = {{"red", 0, 0, 255, -65, 255, -127}, {"white", 255, 255, 255, 127, 0, 0}};
    const std::pair<Forward16, const char*> forwards[] = {{Xpp_RGBToYCoCgR_16s_P3AC4R_generic, "generic"},
                                                          {Xpp_RGBToYCoCgR_16s_P3AC4R_sse2, "sse2"},
                                                          {Xpp_RGBToYCoCgR_16s_P3AC4R, "table"}};
    for (const auto& [forward, name] : forwards)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name) + " " + c.name);
            const std::vector<uint8_t> image = Uniform(9, 1, c.b, c.g, c.r);
            std::vector<int16_t> planes(27);
            int16_t* dst[3] = {planes.data(), planes.data() + 9, planes.data() + 18};
            // Steps are in bytes although the plane pointers are int16_t: nine samples take 18
            // bytes.
            const int32_t steps[3] = {18, 18, 18};
            forward(image.data(), 36, dst, steps, 9, 1);
            for (int x = 0; x < 9; ++x) {
                EXPECT_EQ(dst[0][x], c.y);
                EXPECT_EQ(dst[1][x], c.co);
                EXPECT_EQ(dst[2][x], c.cg);
            }
        }

    // Every colour of a random image survives YCoCg-R 16-bit and A710 both ways, in each form.
    struct Pair {
        const char* name;
        Forward16 forward;
        Inverse16 inverse;
    } const pairs[] = {
        {"ycocg generic", Xpp_RGBToYCoCgR_16s_P3AC4R_generic, Xpp_YCoCgRToRGB_16s_P3AC4R_generic},
        {"ycocg sse2", Xpp_RGBToYCoCgR_16s_P3AC4R_sse2, Xpp_YCoCgRToRGB_16s_P3AC4R_sse2},
        {"ycocg table", Xpp_RGBToYCoCgR_16s_P3AC4R, Xpp_YCoCgRToRGB_16s_P3AC4R},
        {"a710 generic", Xpp_RGBToA710_16s_P3AC4R_generic, Xpp_A710ToRGB_16s_P3AC4R_generic},
        {"a710 sse2", Xpp_RGBToA710_16s_P3AC4R_sse2, Xpp_A710ToRGB_16s_P3AC4R_sse2},
        {"a710", Xpp_RGBToA710_16s_P3AC4R, Xpp_A710ToRGB_16s_P3AC4R},
    };
    std::mt19937 rng(7);
    TestImage image(67, 5, 4, 0, 0);
    image.Randomise(rng);
    // The inverse writes alpha as 255. Setting it in the source too lets one memcmp cover the
    // whole image.
    for (size_t i = 3; i < image.storage.size(); i += 4)
        image.storage[i] = 255;
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.name);
        std::vector<int16_t> planes(67 * 5 * 3);
        int16_t* dst[3] = {planes.data(), planes.data() + 335, planes.data() + 670};
        const int32_t steps[3] = {134, 134, 134};
        p.forward(image.data(), image.step, dst, steps, 67, 5);
        std::vector<uint8_t> back(67 * 5 * 4, 0);
        const int16_t* const src[3] = {dst[0], dst[1], dst[2]};
        p.inverse(src, steps, back.data(), 67 * 4, 67, 5);
        EXPECT_EQ(0, std::memcmp(back.data(), image.data(), back.size()));
    }
}

TEST(Colour16, MultiplyAndDivideInPlace)
{
    using Fn = int (*)(int16_t, int16_t*, int32_t);
    const std::pair<Fn, Fn> forms[] = {{Xpp_MulC_16s_I_generic, Xpp_DivC_16s_I_generic},
                                       {Xpp_MulC_16s_I_sse2, Xpp_DivC_16s_I_sse2},
                                       {Xpp_MulC_16s_I, Xpp_DivC_16s_I}};
    for (const auto& [mul, div] : forms) {
        // Nine values: one vector step and one value after it; the tenth is past the count and stays.
        std::array<int16_t, 10> v = {5000, 1, -1, 0, 4095, -4096, 32767, -32768, 5000, 5000};
        // Products keep their low 16 bits and do not saturate: 5000 * 8 = 40000, which is 40000 -
        // 65536 = -25536, and 32767 * 8 comes out as -8.
        mul(8, v.data(), 9);
        EXPECT_EQ(v, (std::array<int16_t, 10>{-25536, 8, -8, 0, 32760, -32768, -8, 0, -25536, 5000}));
        std::array<int16_t, 10> d = {-9, 9, -8, 7, -32768, 32767, 15, -1, -9, -9};
        // Division rounds towards zero, so -9 / 8 is -1 and -1 / 8 is 0. An arithmetic shift by 3
        // would give -2 and -1, and a vector form built on shifts has to correct for that.
        div(8, d.data(), 9);
        EXPECT_EQ(d, (std::array<int16_t, 10>{-1, 1, -1, 0, -4096, 4095, 1, 0, -1, -9}));
        std::array<int16_t, 9> w = {-32768, 32767, 3, -3, 0, 100, -100, 7, -32768};
        // -32768 / -1 is 32768, which does not fit into 16 bits; the expected result wraps back to
        // -32768.
        div(-1, w.data(), 9);
        EXPECT_EQ(w, (std::array<int16_t, 9>{-32768, -32767, -3, 3, 0, -100, 100, -7, -32768}));
        div(0, w.data(), 9); // left as it is
        EXPECT_EQ(w[1], -32767);
    }
}

// The generic and SSE2 forms (and the AVX2 form, where there is one) of each conversion write the same bytes over
// random images of odd and even sizes, padded rows and unaligned starts, and leave the same bytes untouched.
struct Size {
    int32_t width, height, padding;
    size_t offset;
};
// The widths lie on and beside multiples of 32, so vector loops run with and without leftover
// pixels. 1x1 holds no whole 2x2 block, and 1921 gives a long row with one pixel over.
const Size kSizes[] = {{1, 1, 0, 1},  {2, 2, 0, 0},   {3, 3, 5, 3},   {31, 5, 7, 1},   {32, 2, 0, 2}, {33, 7, 12, 3},
                       {64, 4, 4, 0}, {65, 9, 16, 1}, {127, 3, 3, 2}, {130, 6, 20, 3}, {97, 5, 8, 1}, {1921, 3, 4, 2}};

// Converts the same random source with both forms into two sets of planes of equal layout, then
// compares the complete storage. Padding is part of that, so a form that writes beyond a row fails
// even if its samples are right. With full set, chroma planes are as large as the first plane and
// chromaW and chromaH are not called.
template <typename Sample, typename Forward>
void CompareForward(Forward generic, Forward sse2, int32_t chromaW(int32_t), int32_t chromaH(int32_t), bool full)
{
    std::mt19937 rng(11);
    for (const Size& s : kSizes) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        TestImage src(s.width, s.height, 4, s.padding, s.offset);
        src.Randomise(rng);
        // Rounds the start down to a multiple of the sample size, so that int16_t pointers stay
        // aligned: offset 3 becomes 2 for 16-bit samples and stays 3 for bytes.
        const size_t sampleOffset = s.offset & ~(sizeof(Sample) - 1);
        auto makePlanes = [&](std::vector<TestImage>& planes) {
            planes.emplace_back(s.width, s.height, sizeof(Sample), 2 * s.padding, sampleOffset);
            const int32_t cw = full ? s.width : chromaW(s.width);
            const int32_t ch = full ? s.height : chromaH(s.height);
            planes.emplace_back(cw, ch, sizeof(Sample), 2 * s.padding, sampleOffset);
            // The third plane gets two more bytes of padding than the second, so a form that used
            // one chroma step for both would write to the wrong places. Doubling the padding and
            // adding 2 keep the step even for 16-bit samples.
            planes.emplace_back(cw, ch, sizeof(Sample), 2 * s.padding + 2, sampleOffset);
        };
        std::vector<TestImage> a, b;
        makePlanes(a);
        makePlanes(b);
        Sample* pa[3];
        Sample* pb[3];
        int32_t steps[3];
        for (int i = 0; i < 3; ++i) {
            pa[i] = reinterpret_cast<Sample*>(a[i].data());
            pb[i] = reinterpret_cast<Sample*>(b[i].data());
            steps[i] = a[i].step;
        }
        generic(src.data(), src.step, pa, steps, s.width, s.height);
        sse2(src.data(), src.step, pb, steps, s.width, s.height);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(a[i].storage, b[i].storage) << "plane " << i;
    }
}

// The counterpart for planes to RGB. Its samples are random rather than made by a forward
// conversion, so it also covers combinations that no real colour produces, where both forms have
// to limit the result alike.
template <typename Sample, typename Inverse>
void CompareInverse(Inverse generic, Inverse sse2, int32_t chromaW(int32_t), int32_t chromaH(int32_t), bool full)
{
    std::mt19937 rng(13);
    for (const Size& s : kSizes) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        const size_t sampleOffset = s.offset & ~(sizeof(Sample) - 1);
        std::vector<TestImage> planes;
        planes.emplace_back(s.width, s.height, sizeof(Sample), s.padding * 2, sampleOffset);
        const int32_t cw = full ? s.width : chromaW(s.width);
        const int32_t ch = full ? s.height : chromaH(s.height);
        planes.emplace_back(cw, ch, sizeof(Sample), s.padding * 2, sampleOffset);
        planes.emplace_back(cw, ch, sizeof(Sample), s.padding * 2 + 2, sampleOffset);
        const Sample* p[3];
        int32_t steps[3];
        for (int i = 0; i < 3; ++i) {
            planes[i].Randomise(rng);
            p[i] = reinterpret_cast<const Sample*>(planes[i].data());
            steps[i] = planes[i].step;
        }
        TestImage a(s.width, s.height, 4, s.padding, s.offset), b(s.width, s.height, 4, s.padding, s.offset);
        generic(p, steps, a.data(), a.step, s.width, s.height);
        sse2(p, steps, b.data(), b.step, s.width, s.height);
        ASSERT_EQ(a.storage, b.storage);
    }
}

// For the YCoCg 4:2:0 forms compared here, which convert whole 2x2 blocks: a width of 3 has one
// chroma sample.
int32_t Half(int32_t v)
{
    return v / 2;
}
// For YCbCr 4:2:0, where an odd edge gets a chroma sample of its own: a width of 3 has two. Planes
// sized by rounding down would be too small for it.
int32_t HalfUp(int32_t v)
{
    return (v + 1) / 2;
}

TEST(ColourForms, GenericAndSse2AgreeOnRandomImages)
{
    {
        SCOPED_TRACE("RGBToYCoCgR420");
        CompareForward<uint8_t, Forward8>(Xpp_RGBToYCoCgR420_8u_P3AC4R_generic, Xpp_RGBToYCoCgR420_8u_P3AC4R_sse2, Half,
                                          Half, false);
    }
    {
        SCOPED_TRACE("YCoCgR420ToRGB");
        CompareInverse<uint8_t, Inverse8>(Xpp_YCoCgR420ToRGB_8u_P3AC4R_generic, Xpp_YCoCgR420ToRGB_8u_P3AC4R_sse2, Half,
                                          Half, false);
    }
    {
        SCOPED_TRACE("RGBToYCbCr420");
        CompareForward<uint8_t, Forward8>(Xpp_RGBToYCbCr420_8u_P3AC4R_generic, Xpp_RGBToYCbCr420_8u_P3AC4R_sse2, HalfUp,
                                          HalfUp, false);
    }
    // Asked at run time, because executing AVX2 code on a processor without it would end the
    // program. The skipped comparison is printed so that it does not pass unnoticed.
    if (__builtin_cpu_supports("avx2")) {
        SCOPED_TRACE("RGBToYCbCr420 avx2");
        CompareForward<uint8_t, Forward8>(Xpp_RGBToYCbCr420_8u_P3AC4R_generic, Xpp_RGBToYCbCr420_8u_P3AC4R_avx2, HalfUp,
                                          HalfUp, false);
    } else {
        std::printf("this processor has no AVX2: its form of RGBToYCbCr420 is not compared\n");
    }
    {
        SCOPED_TRACE("YCbCr420ToRGB");
        CompareInverse<uint8_t, Inverse8>(Xpp_YCbCr420ToRGB_8u_P3AC4R_generic, Xpp_YCbCr420ToRGB_8u_P3AC4R_sse2, HalfUp,
                                          HalfUp, false);
    }
    {
        SCOPED_TRACE("RGBToYCoCgR16");
        // With full set to true, the two Half arguments just fill the parameter list.
        CompareForward<int16_t, Forward16>(Xpp_RGBToYCoCgR_16s_P3AC4R_generic, Xpp_RGBToYCoCgR_16s_P3AC4R_sse2, Half,
                                           Half, true);
    }
    {
        SCOPED_TRACE("YCoCgR16ToRGB"); // random 16-bit samples, far outside what the forward direction makes
        CompareInverse<int16_t, Inverse16>(Xpp_YCoCgRToRGB_16s_P3AC4R_generic, Xpp_YCoCgRToRGB_16s_P3AC4R_sse2, Half,
                                           Half, true);
    }
    {
        SCOPED_TRACE("RGBToA710");
        CompareForward<int16_t, Forward16>(Xpp_RGBToA710_16s_P3AC4R_generic, Xpp_RGBToA710_16s_P3AC4R_sse2, Half, Half,
                                           true);
    }
    {
        SCOPED_TRACE("A710ToRGB");
        CompareInverse<int16_t, Inverse16>(Xpp_A710ToRGB_16s_P3AC4R_generic, Xpp_A710ToRGB_16s_P3AC4R_sse2, Half, Half,
                                           true);
    }
    // Multiply and divide over every 16-bit value with a few factors.
    std::vector<int16_t> all(65536 + 3);
    // The cast wraps, so the first 65536 entries hold each 16-bit value once and the last three
    // repeat 0, 1 and 2. They make the count 65539, which is no multiple of eight, so the code
    // after the vector steps runs too.
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<int16_t>(i);
    for (int16_t k : {8, -1, 3, -7, 255, 32767, -32768}) {
        std::vector<int16_t> a = all, b = all;
        Xpp_MulC_16s_I_generic(k, a.data(), static_cast<int32_t>(a.size()));
        Xpp_MulC_16s_I_sse2(k, b.data(), static_cast<int32_t>(b.size()));
        ASSERT_EQ(a, b) << "mul " << k;
        // Both operations work in place, so the inputs are restored before dividing.
        a = all;
        b = all;
        Xpp_DivC_16s_I_generic(k, a.data(), static_cast<int32_t>(a.size()));
        Xpp_DivC_16s_I_sse2(k, b.data(), static_cast<int32_t>(b.size()));
        ASSERT_EQ(a, b) << "div " << k;
    }
}

} // namespace
