/*
 * Runs the generic, SSE2 and unsuffixed forms of compare, copy and move on small images, then
 * checks alpha conversion and scaling. TestImage supplies buffers with offset starts and padded
 * rows, so that access outside a region can show up in the result. RunCompare takes tables of
 * hand-worked cases through the compare forms, and a random test checks that generic and SSE2
 * agree. Copy and move build their expected image with memcpy and compare the whole storage. The
 * random seeds are fixed, so a failure can be repeated.
 */
#include "codec/image.h"
#include "codec/primitives.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image_fixture.h"

namespace {

using kyt_test::TestImage;

// The 32-bit and 8-bit compares share one function type, which lets RunCompare take either table.
struct CompareForms {
    const char* name;
    XppCompare32Fn fn;
};
const CompareForms kCompare32[] = {
    {"generic", Xpp_Compare32_generic}, {"sse2", Xpp_Compare32_sse2}, {"table", Xpp_Compare32}};
const CompareForms kCompare8[] = {
    {"generic", Xpp_Compare8_generic}, {"sse2", Xpp_Compare8_sse2}, {"table", Xpp_Compare8}};

struct Point {
    int32_t x, y;
};

// The changed points are pixel positions in the second image. In the expected rect, right and
// bottom are exclusive.
struct CompareCase {
    const char* name;
    int32_t width, height;
    std::vector<Point> changed;
    int result;
    KytEdgeRect rect;
};

void RunCompare(const CompareForms* forms, size_t count, int32_t bytesPerSample, const CompareCase& c)
{
    for (size_t f = 0; f < count; ++f) {
        SCOPED_TRACE(std::string(forms[f].name) + " " + c.name);
        // A size of 0 still gets a buffer one pixel wide or high, so there is a real pixel to
        // change. The compare itself receives the 0 and must not report that change.
        const int32_t w = std::max(c.width, 1), h = std::max(c.height, 1);
        // Different start offsets, 1 and 3, give the two images different alignment.
        TestImage a(w, h, bytesPerSample, 8, 1, 0x10), b(w, h, bytesPerSample, 8, 3, 0x10);
        // Padding differs: a compare that reads beyond the region sees it.
        for (size_t i = 0; i < b.storage.size(); ++i)
            if ((i - 3) % b.step >= static_cast<size_t>(w * bytesPerSample))
                b.storage[i] = 0x99;
        // Flipping the bits turns 0x10 into 0xEF, so the listed pixel is sure to differ.
        for (const Point& p : c.changed)
            b.At(p.x, p.y, bytesPerSample)[0] ^= 0xFF;
        // Starts at ones because equal images must come back with a rect of zeros: a form that
        // leaves it unwritten fails.
        KytEdgeRect rect{1, 1, 1, 1};
        EXPECT_EQ(forms[f].fn(a.data(), a.step, b.data(), b.step, c.width, c.height, &rect), c.result);
        EXPECT_EQ(rect.left, c.rect.left);
        EXPECT_EQ(rect.top, c.rect.top);
        EXPECT_EQ(rect.right, c.rect.right);
        EXPECT_EQ(rect.bottom, c.rect.bottom);
    }
}

TEST(Compare32, ChangedTilesAtTheEdges)
{
    // Changes are reported in 16 x 16 tiles, joined into one box and cut at the image edge. Pixel
    // 17, 3 lies in the tile from 16, 0 to 32, 16. Pixel 99, 49 would give 96, 48 to 112, 64,
    // which a 100 x 50 image limits to 100, 50.
    const CompareCase cases[] = {
        {"equal", 100, 50, {}, 0, {0, 0, 0, 0}},
        {"height 0", 100, 0, {{0, 0}}, 0, {0, 0, 0, 0}},
        {"width 0", 0, 10, {{0, 0}}, 0, {0, 0, 0, 0}},
        {"one pixel", 100, 50, {{17, 3}}, 1, {16, 0, 32, 16}},
        {"bottom right corner", 100, 50, {{99, 49}}, 1, {96, 48, 100, 50}},
        {"narrow last tile", 22, 20, {{20, 2}, {21, 17}}, 1, {16, 0, 22, 20}},
        {"two far tiles", 100, 50, {{0, 49}, {63, 0}}, 1, {0, 0, 64, 50}},
        {"top left", 5, 3, {{0, 0}}, 1, {0, 0, 5, 3}},
    };
    for (const CompareCase& c : cases)
        RunCompare(kCompare32, std::size(kCompare32), 4, c);
}

TEST(Compare8, ChangedGroupsStayInsideThePlane)
{
    // Here the box is aligned to 4 in both directions. Bytes 1, 2 and 50, 13 give 0 to 52 across
    // and 0 to 16 down; byte 36 in a plane 37 wide ends at 37 instead of 40.
    const CompareCase cases[] = {
        {"equal", 40, 9, {}, 0, {0, 0, 0, 0}},
        // The 4-aligned box would end at 8, 8: limited to the 6 x 7 plane.
        {"edge byte", 6, 7, {{5, 6}}, 1, {4, 4, 6, 7}},
        {"inside", 40, 20, {{9, 9}}, 1, {8, 8, 12, 12}},
        {"tail after the vector loads", 37, 5, {{36, 0}}, 1, {36, 0, 37, 4}},
        {"spread", 64, 16, {{1, 2}, {50, 13}}, 1, {0, 0, 52, 16}},
        {"height 0", 8, 0, {}, 0, {0, 0, 0, 0}},
    };
    for (const CompareCase& c : cases)
        RunCompare(kCompare8, std::size(kCompare8), 1, c);
}

TEST(CompareForms, GenericAndSse2AgreeOnRandomDifferences)
{
    std::mt19937 rng(3);
    for (int round = 0; round < 200; ++round) {
        const int32_t w = 1 + rng() % 90, h = 1 + rng() % 40;
        for (int32_t bps : {4, 1}) {
            TestImage a(w, h, bps, rng() % 9, rng() % 4), b(w, h, bps, rng() % 9, rng() % 4);
            // Clears the whole storage, padding included, so the images differ only where the loop
            // below writes.
            std::memset(a.storage.data(), 0, a.storage.size());
            std::memset(b.storage.data(), 0, b.storage.size());
            const int changes = rng() % 3;
            // Writing 1 rather than flipping a bit means that two changes landing on the same byte
            // cannot cancel out.
            for (int i = 0; i < changes; ++i)
                b.At(rng() % w, rng() % h, bps)[rng() % bps] = 1;
            KytEdgeRect r1{}, r2{};
            const auto generic = bps == 4 ? Xpp_Compare32_generic : Xpp_Compare8_generic;
            const auto sse2 = bps == 4 ? Xpp_Compare32_sse2 : Xpp_Compare8_sse2;
            ASSERT_EQ(generic(a.data(), a.step, b.data(), b.step, w, h, &r1),
                      sse2(a.data(), a.step, b.data(), b.step, w, h, &r2));
            // The return values may agree while the boxes do not, so the rects are compared as
            // well.
            ASSERT_EQ(0, std::memcmp(&r1, &r2, sizeof(r1))) << w << "x" << h << " bps " << bps;
        }
    }
}

TEST(Copy, FormsCopyTheRegionAndHonourPackedSteps)
{
    // The last entry is the form reached through the unsuffixed name, which some cases below leave
    // out.
    const XppCopyFn forms[] = {Xpp_Copy_generic, Xpp_Copy_sse2, Xpp_Copy};
    std::mt19937 rng(5);
    struct Case {
        int32_t width, height, srcPad, dstPad;
        size_t srcOffset, dstOffset;
    } const cases[] = {
        {10, 3, 0, 0, 0, 0},    {1, 1, 4, 8, 1, 3},
        {37, 5, 12, 4, 2, 1},   {128, 4, 0, 0, 0, 0}, // aligned, streaming stores
        {131, 3, 12, 28, 0, 0},                       // aligned starts, steps multiples of 16
        {200, 2, 3, 0, 1, 0},                         // unaligned
    };
    for (const XppCopyFn copy : forms)
        for (const Case& c : cases) {
            // The table's generated form takes each step as given: a multiple of 4 bytes.
            if (copy == Xpp_Copy && (c.srcPad % 4 || c.dstPad % 4))
                continue;
            SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
            // The storage vectors are 16-byte aligned, so offset 0 means an aligned start.
            TestImage src(c.width + 4, c.height + 2, 4, c.srcPad, c.srcOffset);
            src.Randomise(rng);
            TestImage dst(c.width + 2, c.height + 1, 4, c.dstPad, c.dstOffset, 0x77);
            // Taken before the copy: outside the region the expected storage keeps the 0x77 fill,
            // so a stray write in a margin, the padding or the tail fails the comparison.
            TestImage expected = dst;
            for (int32_t y = 0; y < c.height; ++y)
                std::memcpy(expected.At(1, 1 + y, 4), src.At(2, 1 + y, 4), c.width * 4);
            // Destination first, at 1, 1, then the size, then the source at 2, 1. The different
            // columns would expose mixed-up positions.
            EXPECT_EQ(copy(dst.data(), dst.step, 1, 1, c.width, c.height, src.data(), src.step, 2, 1), 0);
            EXPECT_EQ(dst.storage, expected.storage);
        }
    // A negative destination step on a 10-pixel region stands for rows 40 bytes apart (the generated form walks
    // rows upward instead).
    for (const XppCopyFn copy : {Xpp_Copy_generic, Xpp_Copy_sse2}) {
        TestImage src(10, 3, 4, 24, 0);
        src.Randomise(rng);
        // Three rows of 40 bytes fill 120 bytes; the 8 left over stay 0x77 unless a copy runs on.
        std::vector<uint8_t> packed(10 * 3 * 4 + 8, 0x77);
        copy(packed.data(), -1, 0, 0, 10, 3, src.data(), src.step, 0, 0);
        for (int32_t y = 0; y < 3; ++y)
            EXPECT_EQ(0, std::memcmp(packed.data() + 40 * y, src.At(0, y, 4), 40));
        EXPECT_EQ(packed[120], 0x77);
    }
}

TEST(Move, EveryOverlapDirectionIsExact)
{
    const XppMoveFn forms[] = {Xpp_Move_generic, Xpp_Move_sse2, Xpp_Move};
    std::mt19937 rng(9);
    const int32_t W = 48, H = 20;
    for (const XppMoveFn move : forms)
        for (int32_t dy : {-3, -1, 0, 1, 2})
            for (int32_t dx : {-9, -1, 0, 1, 5}) {
                SCOPED_TRACE("dx " + std::to_string(dx) + " dy " + std::to_string(dy));
                TestImage image(W, H, 4, 4, 0);
                image.Randomise(rng);
                // The block is larger than the largest shift, so source and destination overlap in
                // every case. It also stays inside the 48 x 20 image, covering columns 1 to 37 and
                // rows 2 to 15 at the extremes.
                const int32_t sx = 10, sy = 5, w = 23, h = 9;
                // The reference goes through a separate copy of the source.
                TestImage expected = image;
                // Lifting the source out first makes the expected result independent of copy
                // order.
                std::vector<uint8_t> region(static_cast<size_t>(w) * h * 4);
                for (int32_t y = 0; y < h; ++y)
                    std::memcpy(&region[y * w * 4], image.At(sx, sy + y, 4), w * 4);
                for (int32_t y = 0; y < h; ++y)
                    std::memcpy(expected.At(sx + dx, sy + dy + y, 4), &region[y * w * 4], w * 4);
                EXPECT_EQ(move(image.data(), image.step, sx + dx, sy + dy, w, h, sx, sy), 0);
                ASSERT_EQ(image.storage, expected.storage);
            }
    // One pixel to the right within the same row, with a packed (negative) step.
    for (const XppMoveFn move : forms) {
        std::vector<uint8_t> row(4 * 20);
        // The 80 byte values are all different, so a pixel smeared along the row cannot look
        // right.
        for (size_t i = 0; i < row.size(); ++i)
            row[i] = static_cast<uint8_t>(i);
        const std::vector<uint8_t> before = row;
        move(row.data(), -1, 1, 0, 19, 1, 0, 0);
        // Pixels 0 to 18 must arrive at 1 to 19, while pixel 0 keeps its old value.
        EXPECT_EQ(0, std::memcmp(row.data() + 4, before.data(), 19 * 4));
        EXPECT_EQ(0, std::memcmp(row.data(), before.data(), 4));
    }
}

TEST(Alpha, MultiplyAndUnmultiply)
{
    // Colours are scaled by alpha / 255 and rounded down, and alpha is kept: 200 * 128 / 255 =
    // 100.4 gives 100, and 1 * 128 / 255 = 0.5 gives 0. Alpha 255 changes nothing; alpha 0 clears
    // the pixel.
    struct {
        uint8_t in[4];
        uint8_t multiplied[4];
    } const cases[] = {
        {{200, 100, 1, 128}, {100, 50, 0, 128}},
        {{200, 17, 255, 255}, {200, 17, 255, 255}},
        {{200, 17, 255, 0}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        uint8_t out[4] = {};
        EXPECT_EQ(Xpp_MultiplyAlpha(c.in, 4, out, 4, 1, 1), 0);
        EXPECT_EQ(0, std::memcmp(out, c.multiplied, 4)) << int(out[0]) << " " << int(out[1]) << " " << int(out[2]);
        // In place gives the same.
        uint8_t same[4];
        std::memcpy(same, c.in, 4);
        Xpp_MultiplyAlpha(same, 4, same, 4, 1, 1);
        EXPECT_EQ(0, std::memcmp(same, c.multiplied, 4));
    }
    const uint8_t premultiplied[12] = {100, 50, 0, 128, 200, 17, 255, 255, 9, 200, 0, 100};
    uint8_t out[12] = {};
    EXPECT_EQ(Xpp_UnmultiplyAlpha(premultiplied, 12, out, 12, 3, 1), 0);
    // The reverse is colour * 255 / alpha, rounded down: 100 * 255 / 128 = 199.2 gives 199, so the
    // 200 from the first table does not come back. 200 * 255 / 100 = 510 is limited to 255.
    const uint8_t expected[12] = {199, 99, 0, 128, 200, 17, 255, 255, 22, 255, 0, 100};
    EXPECT_EQ(0, std::memcmp(out, expected, 12));
    // Alpha 0 leaves nothing to divide by, so the result is four zeros. The old pixel in out is
    // not zero, so they must really be written.
    const uint8_t transparent[4] = {5, 6, 7, 0};
    Xpp_UnmultiplyAlpha(transparent, 4, out, 4, 1, 1);
    EXPECT_EQ(0, std::memcmp(out, "\0\0\0\0", 4));
}

TEST(Scale, RejectsBadSizesAndMapsFilters)
{
    std::vector<uint8_t> src(16 * 16 * 4);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> dst(8 * 8 * 4, 0x42);
    // A source width of 40000 is refused before the destination changes. The calls after the fill
    // check use a null source, then a zero destination width, then a zero source width.
    EXPECT_EQ(Xpp_Scale_8u_C4R(src.data(), 64, 40000, 16, dst.data(), 32, 8, 8, 2), -1);
    EXPECT_EQ(dst, std::vector<uint8_t>(dst.size(), 0x42));
    EXPECT_EQ(Xpp_Scale_8u_C4R(nullptr, 64, 16, 16, dst.data(), 32, 8, 8, 2), -1);
    EXPECT_EQ(Xpp_Scale_8u_C4R(src.data(), 64, 16, 16, dst.data(), 32, 0, 8, 2), -1);
    EXPECT_EQ(Xpp_Scale_8u_C4R(src.data(), 64, 0, 16, dst.data(), 32, 8, 8, 2), -1);

    // Filter 7 scales as bilinear (2); none (0) picks source pixels.
    std::vector<uint8_t> bilinear(dst.size()), seven(dst.size()), none(dst.size());
    EXPECT_EQ(Xpp_Scale_8u_C4R(src.data(), 64, 16, 16, bilinear.data(), 32, 8, 8, 2), 0);
    EXPECT_EQ(Xpp_Scale_8u_C4R(src.data(), 64, 16, 16, seven.data(), 32, 8, 8, 7), 0);
    EXPECT_EQ(Xpp_Scale_8u_C4R(src.data(), 64, 16, 16, none.data(), 32, 8, 8, 0), 0);
    EXPECT_EQ(bilinear, seven);
    // Without this, a scaler that ignored its filter argument would pass the equality above.
    EXPECT_NE(bilinear, none);
    for (size_t y = 0; y < 8; ++y)
        for (size_t x = 0; x < 8; ++x) {
            const uint8_t* p = &none[(y * 8 + x) * 4];
            // Each destination pixel is one whole source pixel.
            bool found = false;
            // Accepts a match anywhere in the source, so it shows that pixels are not blended but
            // not which one was picked.
            for (size_t i = 0; i + 4 <= src.size() && !found; i += 4)
                found = std::memcmp(&src[i], p, 4) == 0;
            EXPECT_TRUE(found);
        }
}

} // namespace
