/*
 * Checks the JPEG wrapper against the TurboJPEG library called directly. Synthetic 4:2:0 planes
 * are compressed by both and must give identical bytes, and images are decoded by both and
 * compared sample by sample. The fixture keeps one wrapper instance and one TurboJPEG handle for
 * each direction and reuses them within a test, so a failed call followed by a good one also shows
 * that the instance survives errors. Further tests fix the quality modes, the buffer size formula,
 * the error texts and the handling of the caller's output buffer.
 */
#include "codec/jpeg.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Three 4:2:0 planes of a smooth pattern with some detail, packed at their own widths.
struct Planes {
    // The order of these members matters, as they are initialised in this order: u is sized from
    // steps, v from u, and ptr takes the addresses of all three vectors. A copy would still point
    // into the original's vectors, so the helpers take a Planes by reference.
    int32_t width, height;
    int32_t steps[3];
    std::vector<uint8_t> y, u, v;
    uint8_t* ptr[3];

    // Chroma sizes are rounded up, so 17 x 9 luma gets chroma of 9 x 5. With pattern false the
    // planes stay zero, which suits them as decoding targets.
    Planes(int32_t w, int32_t h, bool pattern = true)
        : width(w), height(h), steps{w, (w + 1) / 2, (w + 1) / 2}, y(static_cast<size_t>(w) * h),
          u(static_cast<size_t>(steps[1]) * ((h + 1) / 2)), v(u.size()), ptr{y.data(), u.data(), v.data()}
    {
        if (!pattern)
            return;
        // A slanting gradient with blocks of 7 x 5 samples raised by 20 in turn. On wide planes
        // the value wraps: column 430 of row 0 gives 258 + 20 = 278, stored as 22.
        for (int32_t r = 0; r < h; ++r)
            for (int32_t c = 0; c < w; ++c)
                y[r * w + c] = static_cast<uint8_t>((c * 3 + r * 2) / 5 + ((c / 7 + r / 5) % 2) * 20);
        for (size_t i = 0; i < u.size(); ++i) {
            u[i] = static_cast<uint8_t>(100 + (i * 7) % 40);
            v[i] = static_cast<uint8_t>(150 - (i * 3) % 50);
        }
    }
    const uint8_t* const* cptr() const { return ptr; }
};

// Peak signal-to-noise ratio in decibels; b must be at least as long as a. Equal input would
// divide by zero and so returns a fixed 99. The tests ask for more than 30, which corresponds to a
// root mean square error of about 8 levels out of 255.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    if (sum == 0)
        return 99.0;
    return 10 * std::log10(255.0 * 255.0 * a.size() / sum);
}

class Jpeg : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A null argument asks for a new instance. All four handles are created before the first
        // assertion, and TearDown releases them whether or not a test failed.
        compressor_ = KytJpeg_InitCompress(nullptr);
        decompressor_ = KytJpeg_InitDecompress(nullptr);
        tj_ = tjInitCompress();
        tjd_ = tjInitDecompress();
        ASSERT_NE(compressor_, nullptr);
        ASSERT_NE(decompressor_, nullptr);
        ASSERT_NE(tj_, nullptr);
        ASSERT_NE(tjd_, nullptr);
    }
    void TearDown() override
    {
        KytJpeg_Free(compressor_);
        KytJpeg_Free(decompressor_);
        tjDestroy(tj_);
        tjDestroy(tjd_);
    }

    std::vector<uint8_t> Compress(const Planes& p, uint32_t quality, uint32_t flags)
    {
        // The buffer has the worst-case size from the start. The size variable goes in as the
        // capacity and comes back as the length of the image, to which the vector is then cut.
        std::vector<uint8_t> out(KytJpeg_BufferSize(p.width, p.height));
        uint8_t* buffer = out.data();
        uint32_t size = static_cast<uint32_t>(out.size());
        const KytJpegParams params{flags, quality, 0};
        EXPECT_EQ(KytJpeg_CompressYUV(compressor_, p.cptr(), p.width, p.steps, p.height, &buffer, &size, &params), 0)
            << KytJpeg_GetErrorStr();
        // The wrapper gets a pointer to the buffer pointer and could replace it. An unchanged
        // value shows that it wrote into the caller's memory.
        EXPECT_EQ(buffer, out.data());
        out.resize(size);
        return out;
    }

    // TurboJPEG's own compression of the same planes.
    std::vector<uint8_t> TjCompress(const Planes& p, int quality, int flags)
    {
        // Mirrors Compress with the library's own worst-case size. TJFLAG_NOREALLOC is needed
        // because the memory belongs to a vector, which TurboJPEG must not reallocate.
        std::vector<uint8_t> out(tjBufSize(p.width, p.height, TJSAMP_420));
        unsigned char* buffer = out.data();
        unsigned long size = out.size();
        const unsigned char* planes[3] = {p.ptr[0], p.ptr[1], p.ptr[2]};
        EXPECT_EQ(tjCompressFromYUVPlanes(tj_, planes, p.width, p.steps, p.height, TJSAMP_420, &buffer, &size, quality,
                                          flags | TJFLAG_NOREALLOC),
                  0)
            << tjGetErrorStr2(tj_);
        out.resize(size);
        return out;
    }

    KytJpeg* compressor_ = nullptr;
    KytJpeg* decompressor_ = nullptr;
    tjhandle tj_ = nullptr;
    tjhandle tjd_ = nullptr;
};

TEST(JpegParams, QualityModes)
{
    struct {
        uint32_t mode, quality, flags;
    } const cases[] = {{0, 0, 0x400},    {1, 70, 0xD00},   {2, 85, 0xC00},
                       {3, 100, 0x1C00}, {4, 100, 0x1C00}, {5, 0, 0x400}};
    for (const auto& c : cases) {
        // The fields start with values that differ from those expected, so each must really be
        // overwritten, reserved included. Mode 5 lies past the table and gives the same result as
        // mode 0.
        KytJpegParams p{1, 2, 3};
        KytJpeg_GetParams(c.mode, &p);
        EXPECT_EQ(p.quality, c.quality) << c.mode;
        EXPECT_EQ(p.flags, c.flags) << c.mode;
        EXPECT_EQ(p.reserved, 0u);
    }
    // Both sides are rounded up to a multiple of 16, multiplied and taken three times, with 2048
    // bytes added. For 2 x 2 that is 16 x 16 x 3 + 2048 = 2816, and 1080 rows count as 1088. A
    // zero side gives 0 and not the bare 2048.
    EXPECT_EQ(KytJpeg_BufferSize(2, 2), 16u * 16 * 3 + 2048);
    EXPECT_EQ(KytJpeg_BufferSize(1920, 1080), 1920u * 1088 * 3 + 2048);
    EXPECT_EQ(KytJpeg_BufferSize(0, 5), 0u);
}

// Our images are byte for byte those of TurboJPEG's own compression from planes, and the DCT is chosen by quality
// and flag alike.
TEST_F(Jpeg, CompressionMatchesTurboJpeg)
{
    struct {
        int32_t width, height;
        uint32_t quality, flags;
    } const cases[] = {
        {2, 2, 85, 0xC00},       // one MCU, through the padding path
        {1920, 1080, 85, 0xC00}, // the last band repeats the last row
        {34, 18, 70, 0xD00},     {64, 48, 100, 0x1C00}, {40, 24, 95, 0xC00}, {40, 24, 96, 0xC00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " q" + std::to_string(c.quality));
        const Planes p(c.width, c.height);
        const std::vector<uint8_t> ours = Compress(p, c.quality, c.flags);
        const std::vector<uint8_t> theirs = TjCompress(p, static_cast<int>(c.quality), static_cast<int>(c.flags));
        EXPECT_EQ(ours, theirs);
    }
    // 96 takes the accurate DCT whatever the flags; 95 takes it only with the flag.
    const Planes p(40, 24);
    EXPECT_EQ(Compress(p, 96, 0xC00), Compress(p, 96, 0x1C00));
    // The second half is needed to make the first meaningful: it shows that the extra bit 0x1000
    // does change the output where quality does not already decide.
    EXPECT_NE(Compress(p, 95, 0xC00), Compress(p, 95, 0x1C00));
}

TEST_F(Jpeg, RoundTripsAndIndependentDecoding)
{
    for (auto [w, h] : {std::pair{2, 2}, std::pair{1920, 1080}, std::pair{17, 9}, std::pair{48, 32}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        // The size 17 x 9 is odd both ways. Its decoded luma is 17 wide for the wrapper and 18 for
        // TurboJPEG, while the chroma is 9 x 5 in both and can be compared as whole vectors.
        const Planes p(w, h);
        const std::vector<uint8_t> image = Compress(p, 85, 0xC00);
        int32_t hw = 0, hh = 0;
        bool is420 = false;
        ASSERT_EQ(
            KytJpeg_ReadHeader(decompressor_, image.data(), static_cast<uint32_t>(image.size()), &hw, &hh, &is420), 0);
        EXPECT_EQ(hw, w);
        EXPECT_EQ(hh, h);
        EXPECT_TRUE(is420);

        // TurboJPEG writes odd luma rows with one extra sample: its planes are one column and one row bigger then.
        Planes ours(w, h, false), theirs(w + w % 2, h + h % 2, false);
        // A width and height of 0 ask for the image's own size.
        ASSERT_EQ(KytJpeg_DecompressYUV(decompressor_, image.data(), static_cast<uint32_t>(image.size()), ours.ptr, 0,
                                        ours.steps, 0, 0x800),
                  0)
            << KytJpeg_GetErrorStr();
        ASSERT_EQ(
            tjDecompressToYUVPlanes(tjd_, image.data(), image.size(), theirs.ptr, w, theirs.steps, h, TJFLAG_FASTDCT),
            0)
            << tjGetErrorStr2(tjd_);
        // Compared row by row because the steps may differ; only the w samples that belong to the
        // image count, not TurboJPEG's extra column.
        for (int32_t r = 0; r < h; ++r)
            ASSERT_EQ(0, std::memcmp(&ours.y[r * ours.steps[0]], &theirs.y[r * theirs.steps[0]], w)) << r;
        EXPECT_EQ(ours.u, theirs.u);
        EXPECT_EQ(ours.v, theirs.v);
        // Compression loses detail, so the source can only be matched approximately, unlike the
        // two decoders' outputs above.
        EXPECT_GT(Psnr(p.y, ours.y), 30.0);
        EXPECT_GT(Psnr(p.u, ours.u), 30.0);
    }
}

TEST_F(Jpeg, RefusesSizesItCannotScaleTo)
{
    const Planes p(64, 64);
    const std::vector<uint8_t> image = Compress(p, 85, 0xC00);
    // Scaled 4:2:0 output would come with full-size chroma, larger than planes of half the scaled size: refused
    // before anything is written, as is a size below the smallest factor.
    for (int32_t size : {32, 4}) {
        // 32 is half of 64, a factor that the library could scale by, while 4 is a sixteenth. Both
        // get the same error text.
        Planes out(size, size, false);
        EXPECT_EQ(KytJpeg_DecompressYUV(decompressor_, image.data(), static_cast<uint32_t>(image.size()), out.ptr, size,
                                        out.steps, size, 0),
                  -1);
        EXPECT_STREQ(KytJpeg_GetErrorStr(),
                     "tjDecompressToYUVPlanes(): Could not scale down to desired image dimensions");
        // The planes began as zeros, so unchanged zeros show that the refusal came before any
        // output.
        EXPECT_EQ(out.u, std::vector<uint8_t>(out.u.size(), 0));
    }
    // A larger requested size decodes at the image's own size.
    Planes big(80, 80, false);
    EXPECT_EQ(KytJpeg_DecompressYUV(decompressor_, image.data(), static_cast<uint32_t>(image.size()), big.ptr, 80,
                                    big.steps, 80, 0),
              0);
}

TEST_F(Jpeg, TruncatedImageWarnsAfterWritingWhatItCould)
{
    const Planes p(64, 64);
    const std::vector<uint8_t> image = Compress(p, 85, 0xC00);
    Planes full(64, 64, false), cut(64, 64, false);
    ASSERT_EQ(KytJpeg_DecompressYUV(decompressor_, image.data(), static_cast<uint32_t>(image.size()), full.ptr, 0,
                                    full.steps, 0, 0x800),
              0);
    // The filler differs from the zeros in the other planes, so the match of the first band below
    // must come from decoding. The return value is -1 although part of the picture has been
    // written: callers cannot take a failure to mean untouched planes.
    std::fill(cut.y.begin(), cut.y.end(), 0x11);
    EXPECT_EQ(KytJpeg_DecompressYUV(decompressor_, image.data(), static_cast<uint32_t>(image.size() / 2), cut.ptr, 0,
                                    cut.steps, 0, 0x800),
              -1);
    // The first band decoded as in the full image.
    EXPECT_EQ(0, std::memcmp(cut.y.data(), full.y.data(), 64 * 16));
    // The instance stays usable.
    EXPECT_EQ(KytJpeg_DecompressYUV(decompressor_, image.data(), static_cast<uint32_t>(image.size()), cut.ptr, 0,
                                    cut.steps, 0, 0x800),
              0);
    // Nothing of the filler or of the half-decoded picture may remain after the full image is
    // decoded into the same planes.
    EXPECT_EQ(cut.y, full.y);
    // Garbage is an error, not a crash.
    const uint8_t junk[] = {0xFF, 0xD8, 0xFF, 0x00, 0x01, 0x02};
    EXPECT_EQ(KytJpeg_DecompressYUV(decompressor_, junk, sizeof(junk), cut.ptr, 0, cut.steps, 0, 0), -1);
}

TEST_F(Jpeg, RefusesTheWrongInstanceAndBadArguments)
{
    Planes p(16, 16);
    std::vector<uint8_t> out(KytJpeg_BufferSize(16, 16));
    uint8_t* buffer = out.data();
    uint32_t size = static_cast<uint32_t>(out.size());
    KytJpegParams params{};
    // Mode 2 stands for quality 85 and flags 0xC00, the same as in the Compress call below, so the
    // final comparison in this test can demand identical bytes.
    KytJpeg_GetParams(2, &params);
    const std::vector<uint8_t> image = Compress(p, 85, 0xC00);

    EXPECT_EQ(
        KytJpeg_DecompressYUV(compressor_, image.data(), static_cast<uint32_t>(image.size()), p.ptr, 0, p.steps, 0, 0),
        -1);
    // The wrapper reports errors in TurboJPEG's wording, with that library's function name in
    // front, and the tests hold it to the exact text.
    EXPECT_STREQ(KytJpeg_GetErrorStr(),
                 "tjDecompressToYUVPlanes(): Instance has not been initialized for decompression");
    EXPECT_EQ(KytJpeg_CompressYUV(decompressor_, p.cptr(), 16, p.steps, 16, &buffer, &size, &params), -1);
    EXPECT_STREQ(KytJpeg_GetErrorStr(), "tjCompressFromYUVPlanes(): Instance has not been initialized for compression");

    const uint8_t* const noPlane[3] = {p.ptr[0], nullptr, p.ptr[2]};
    EXPECT_EQ(KytJpeg_CompressYUV(compressor_, noPlane, 16, p.steps, 16, &buffer, &size, &params), -1);
    EXPECT_STREQ(KytJpeg_GetErrorStr(), "tjCompressFromYUVPlanes(): Invalid argument");
    EXPECT_EQ(KytJpeg_CompressYUV(compressor_, p.cptr(), 0, p.steps, 16, &buffer, &size, &params), -1);
    const KytJpegParams tooHigh{0xC00, 101, 0};
    EXPECT_EQ(KytJpeg_CompressYUV(compressor_, p.cptr(), 16, p.steps, 16, &buffer, &size, &tooHigh), -1);
    EXPECT_EQ(KytJpeg_DecompressYUV(decompressor_, image.data(), 0, p.ptr, 0, p.steps, 0, 0), -1);
    EXPECT_STREQ(KytJpeg_GetErrorStr(), "tjDecompressToYUVPlanes(): Invalid argument");
    EXPECT_EQ(KytJpeg_DecompressYUV(decompressor_, image.data(), static_cast<uint32_t>(image.size()), p.ptr, -1,
                                    p.steps, 0, 0),
              -1);
    // Leaving out the chroma planes is no way to get a grey picture from a colour image: the call
    // fails.
    uint8_t* const greyOnly[3] = {p.ptr[0], nullptr, nullptr};
    EXPECT_EQ(KytJpeg_DecompressYUV(decompressor_, image.data(), static_cast<uint32_t>(image.size()), greyOnly, 0,
                                    p.steps, 0, 0),
              -1);
    // Null steps: each plane's own width.
    size = static_cast<uint32_t>(out.size());
    EXPECT_EQ(KytJpeg_CompressYUV(compressor_, p.cptr(), 16, nullptr, 16, &buffer, &size, &params), 0);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + size), image);
}

// The output buffer of a fixed-buffer compression is the caller's: one byte short of the worst case fails before
// anything is written.
TEST_F(Jpeg, FixedOutputBufferMustHoldTheWorstCase)
{
    const Planes p(32, 32);
    KytJpegParams params{};
    KytJpeg_GetParams(2, &params);
    // For 32 x 32 this is 32 x 32 x 3 + 2048 = 5120 bytes, and the first attempt offers 5119. It
    // fails although the real image would fit easily: the check is on the worst case, not on the
    // outcome.
    const uint32_t worst = KytJpeg_BufferSize(32, 32);
    std::vector<uint8_t> out(worst, 0x5C);
    uint8_t* buffer = out.data();
    uint32_t size = worst - 1;
    EXPECT_EQ(KytJpeg_CompressYUV(compressor_, p.cptr(), 32, p.steps, 32, &buffer, &size, &params), -1);
    EXPECT_EQ(out, std::vector<uint8_t>(worst, 0x5C));
    EXPECT_EQ(buffer, out.data());
    size = worst;
    EXPECT_EQ(KytJpeg_CompressYUV(compressor_, p.cptr(), 32, p.steps, 32, &buffer, &size, &params), 0);
    EXPECT_GT(size, 100u);
    // On success the size drops from the capacity to the actual length, well below the worst case.
    EXPECT_LT(size, worst);
    EXPECT_EQ(buffer, out.data());
}

TEST(JpegInstance, InitOnAnExistingInstanceAndFree)
{
    // KytJpeg_New gives an instance that can do neither job yet. Each init call adds one direction
    // and returns the same pointer, so the second does not undo the first.
    KytJpeg* jpeg = KytJpeg_New();
    ASSERT_NE(jpeg, nullptr);
    EXPECT_EQ(KytJpeg_InitCompress(jpeg), jpeg);
    EXPECT_EQ(KytJpeg_InitDecompress(jpeg), jpeg);
    // One instance does both.
    Planes p(16, 16);
    std::vector<uint8_t> out(KytJpeg_BufferSize(16, 16));
    uint8_t* buffer = out.data();
    uint32_t size = static_cast<uint32_t>(out.size());
    KytJpegParams params{};
    KytJpeg_GetParams(1, &params);
    ASSERT_EQ(KytJpeg_CompressYUV(jpeg, p.cptr(), 16, p.steps, 16, &buffer, &size, &params), 0);
    Planes back(16, 16, false);
    EXPECT_EQ(KytJpeg_DecompressYUV(jpeg, buffer, size, back.ptr, 16, back.steps, 16, params.flags), 0);
    KytJpeg_Free(jpeg);
    // Freeing null has to be harmless.
    KytJpeg_Free(nullptr);
}

} // namespace
