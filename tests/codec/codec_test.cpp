/*
 * Codes generated frames, or rectangles of them, through the KytCodec C interface with one object,
 * decodes them with a second, and judges the result by PSNR, by exact bytes or by guard bytes
 * around the rectangle. Encoding returns a byte count, 0 for an id with no coder and -1 on
 * failure; decoding returns a positive value, 0 or -1 in the same way. Coder state is built at the
 * first coding call, so a quality mode set later waits for a reset. TurboJPEG serves as an
 * independent reader and writer, and captured log lines show when a codec switches or rebuilds.
 */
#include "codec/codec.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "codec/color.h"
#include "codec/jpeg.h"
#include "codec/primitives.h"
#include "codec/recorder.h"
#include "frame_fixture.h"
#include "recording_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/log.h"

namespace {

constexpr int32_t W = 96;
constexpr int32_t H = 64;
// Decoding sets the alpha byte to 255, so a pixel whose alpha is still 0xAB was not written.
constexpr uint8_t GUARD = 0xAB;

// Owns one KytCodec for the length of a scope and brings it to a known start: 96x64, JPEG, quality
// mode 2 unless told otherwise. encoder is 1 for coding and 0 for decoding. Nothing is coded here,
// so a test can still change the id or the size before the coder is built.
struct Codec {
    KytCodec* c;
    explicit Codec(uint8_t encoder, bool ycocg = true, uint32_t mode = 2) : c(KytCodec_New(encoder))
    {
        KytCodec_SetSize(c, W, H);
        const KytCodecDef def{8, KYT_CODEC_JPEG, ycocg ? KYT_CODEC_JPEG_FLAG_YCOCGR : 0u};
        KytCodec_SetCodecDef(c, &def);
        KytCodec_SetQualityMode(c, mode);
    }
    ~Codec() { KytCodec_Free(c); }
    // Copying is off because the destructor frees the codec: a copy would free it a second time.
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;
};

// Codes one rectangle as JPEG and returns just the coded bytes. frame is the whole image; x and y
// select the rectangle inside it. The buffer has the worst-case size for w x h, since a smaller
// one is refused. Failure is reported with EXPECT, as ASSERT cannot be used in a function that
// returns a value, and yields an empty vector.
std::vector<uint8_t> Encode(KytCodec* codec, const std::vector<uint8_t>& frame, int32_t x, int32_t y, int32_t w,
                            int32_t h)
{
    std::vector<uint8_t> out(KytJpeg_BufferSize(w, h));
    const int n = KytCodec_Encode(codec, out.data(), static_cast<uint32_t>(out.size()), x, y, w, h, frame.data(), W * 4,
                                  KYT_CODEC_JPEG);
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? n : 0);
    return out;
}

// PSNR of the colour bytes of a rectangle.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int32_t x, int32_t y, int32_t w, int32_t h)
{
    double sum = 0;
    size_t n = 0;
    for (int32_t r = y; r < y + h; ++r)
        for (int32_t c = x; c < x + w; ++c)
            for (int k = 0; k < 3; ++k) {
                const double d = double(a[(r * W + c) * 4 + k]) - b[(r * W + c) * 4 + k];
                sum += d * d;
                ++n;
            }
    // An exact match would divide by zero, so it gets the fixed value 99. A near miss cannot reach
    // that: a single byte off by 1 in the whole frame gives 10 * log10(65025 * 18432), about 90.8.
    // A test can therefore compare with 99.0 to ask for exactness.
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * n / sum);
}

// The colour formats depend on two settings that are kept apart: the codec id, and the YCoCg flag
// that a JPEG definition brings in and that outlives a switch of the id.
TEST(CodecSettings, SettersAndFormats)
{
    KytCodec* codec = KytCodec_New(1);
    ASSERT_NE(codec, nullptr);
    for (uint16_t id : {1, 4, 0, 0xFFFF})
        EXPECT_FALSE(KytCodec_SetCodecId(codec, id)) << id;
    EXPECT_TRUE(KytCodec_IsSupported(nullptr, 2));
    EXPECT_TRUE(KytCodec_IsSupported(nullptr, 3));
    EXPECT_FALSE(KytCodec_IsSupported(nullptr, 1));

    // Formats by codec id and YCoCg flag.
    struct {
        uint16_t id;
        uint32_t flags;
        KytColorFormat capture, encode;
    } const cases[] = {{KYT_CODEC_JPEG, 1, 3, 3}, {KYT_CODEC_JPEG, 0, 0, 1}, {KYT_CODEC_GFWX, 0, 0, 1}};
    for (const auto& c : cases) {
        KytCodec_SetCodecId(codec, KYT_CODEC_JPEG);
        const KytCodecDef jpeg{8, KYT_CODEC_JPEG, c.flags};
        EXPECT_TRUE(KytCodec_SetCodecDef(codec, &jpeg));
        EXPECT_TRUE(KytCodec_SetCodecId(codec, c.id));
        EXPECT_EQ(KytCodec_GetCaptureColorFormat(codec), c.capture);
        EXPECT_EQ(KytCodec_GetEncodeColorFormat(codec), c.encode);
    }
    // GFWX with the YCoCg flag set still captures RGB32; a GFWX definition leaves the flag alone.
    const KytCodecDef ycocg{8, KYT_CODEC_JPEG, 1};
    // The order matters: the JPEG definition turns the flag on, then the GFWX definition passes
    // flags 0. An encode format of YCOCGR420 afterwards proves that the 0 was not taken over.
    KytCodec_SetCodecDef(codec, &ycocg);
    const KytCodecDef gfwx{8, KYT_CODEC_GFWX, 0};
    EXPECT_TRUE(KytCodec_SetCodecDef(codec, &gfwx));
    EXPECT_EQ(KytCodec_GetCaptureColorFormat(codec), KYT_COLOR_FORMAT_RGB32);
    EXPECT_EQ(KytCodec_GetEncodeColorFormat(codec), KYT_COLOR_FORMAT_YCOCGR420);
    const KytCodecDef other{8, 7, 0};
    EXPECT_FALSE(KytCodec_SetCodecDef(codec, &other));
    KytCodec_Free(codec);
    KytCodec_Free(nullptr);
    KytCodec_Reset(nullptr);
}

TEST(CodecSettings, QualityModeTakesEffectAfterReset)
{
    const std::vector<uint8_t> frame = kyt_test::DesktopFrame(W, H);
    Codec codec(1);
    const std::vector<uint8_t> medium = Encode(codec.c, frame, 0, 0, W, H);
    // Modes 0, 5 and 100 lie outside the accepted 1 to 4. The reset after them is what makes the
    // check count: without it, a value wrongly stored would stay unread and the bytes would match
    // anyway.
    for (uint32_t ignored : {0u, 5u, 100u})
        KytCodec_SetQualityMode(codec.c, ignored);
    KytCodec_Reset(codec.c);
    EXPECT_EQ(Encode(codec.c, frame, 0, 0, W, H), medium);
    KytCodec_SetQualityMode(codec.c, 1);
    EXPECT_EQ(Encode(codec.c, frame, 0, 0, W, H), medium); // read only when the state is built
    KytCodec_Reset(codec.c);
    EXPECT_LT(Encode(codec.c, frame, 0, 0, W, H).size(), medium.size());
}

TEST(CodecRoundTrip, PsnrPerQualityMode)
{
    const std::vector<uint8_t> frame = kyt_test::DesktopFrame(W, H);
    // Quality 100 decodes with the fast inverse DCT, whose rounding at unit quantisers costs more than the coarser
    // tables of 85 do: the high modes buy size, not fidelity, on this frame.
    struct {
        uint32_t mode;
        double minPsnr;
    } const cases[] = {{1, 30.0}, {2, 34.0}, {3, 27.5}, {4, 27.5}};
    for (bool ycocg : {true, false}) {
        // Starts again at 0 for each colour transform, because sizes are compared between modes,
        // not between transforms. The case table must stay in rising mode order for this; equal
        // sizes pass.
        size_t lastSize = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(ycocg ? "YCoCg-R" : "YCbCr") + " mode " + std::to_string(c.mode));
            Codec encoder(1, ycocg, c.mode), decoder(0, ycocg, c.mode);
            const std::vector<uint8_t> coded = Encode(encoder.c, frame, 0, 0, W, H);
            EXPECT_GE(coded.size(), lastSize);
            lastSize = coded.size();
            std::vector<uint8_t> out(frame.size(), 0);
            ASSERT_EQ(KytCodec_Decode(decoder.c, out.data(), W * 4, 0, 0, W, H, coded.data(),
                                      static_cast<uint32_t>(coded.size()), KYT_CODEC_JPEG),
                      1);
            const double psnr = Psnr(frame, out, 0, 0, W, H);
            EXPECT_GT(psnr, c.minPsnr);
            // Psnr skips alpha, so it is checked here: the buffer started at 0 and each pixel must
            // have become opaque.
            for (size_t i = 3; i < out.size(); i += 4)
                ASSERT_EQ(out[i], 255);
        }
    }
}

TEST(CodecRoundTrip, TurboJpegReadsTheUpdates)
{
    // A grey frame: the same image whatever colour transform the reader assumes.
    std::vector<uint8_t> frame(W * H * 4);
    // A value of x * 2 + y peaks at 95 * 2 + 63 = 253, so the cast to a byte never wraps and the
    // ramp has no jumps that would raise the coding error.
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x)
            std::memset(&frame[(y * W + x) * 4], static_cast<uint8_t>(x * 2 + y), 4);
    Codec encoder(1, false, 3);
    const std::vector<uint8_t> coded = Encode(encoder.c, frame, 16, 8, 64, 48);
    tjhandle tj = tjInitDecompress();
    ASSERT_NE(tj, nullptr);
    int w = 0, h = 0, subsampling = -1, colourspace = -1;
    ASSERT_EQ(tjDecompressHeader3(tj, coded.data(), coded.size(), &w, &h, &subsampling, &colourspace), 0);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
    EXPECT_EQ(subsampling, TJSAMP_420);
    EXPECT_EQ(colourspace, TJCS_YCbCr);
    std::vector<uint8_t> out(64 * 48 * 4);
    ASSERT_EQ(tjDecompress2(tj, coded.data(), coded.size(), out.data(), 64, 64 * 4, 48, TJPF_BGRX, 0), 0);
    tjDestroy(tj);
    for (int32_t y = 0; y < 48; ++y)
        for (int32_t x = 0; x < 64; ++x) {
            // The pixel at x, y of the image came from 16 + x, 8 + y of the frame. Its luma is
            // scaled by 255/256: the first pixel has the value 40, and 40 * 255 / 256 gives 39.
            // With neutral chroma green equals luma, so one channel is enough; the margin of 3
            // covers coding loss.
            const int expected = ((16 + x) * 2 + 8 + y) * 255 / 256; // luma of a grey pixel
            ASSERT_NEAR(out[(y * 64 + x) * 4 + 1], expected, 3) << x << "," << y;
        }
}

// Two ways into the coder must meet in the same bytes: the codec converting the frame itself, and
// planes converted beforehand. Each has its own codec object, so neither can lean on state left by
// the other.
TEST(CodecRoundTrip, PlanesFromCaptureCodeAsTheFrameDoes)
{
    const std::vector<uint8_t> frame = kyt_test::DesktopFrame(W, H);
    std::vector<uint8_t> y(W * H), u(W / 2 * H / 2), v(u.size());
    uint8_t* planes[3] = {y.data(), u.data(), v.data()};
    const int32_t steps[3] = {W, W / 2, W / 2};
    // The whole frame is converted, not just the rectangle. The encode call finds its part of each
    // plane from x, y and the strides: the rectangle at 32, 16 starts at 16, 8 in the half-size
    // chroma planes.
    Xpp_RGBToYCoCgR420_8u_P3AC4R(frame.data(), W * 4, planes, steps, W, H);
    Codec a(1), b(1);
    // At 40x30 the last column and row of 16x16 blocks are partly filled, so the padding of those
    // blocks has to agree as well.
    const std::vector<uint8_t> fromFrame = Encode(a.c, frame, 32, 16, 40, 30);
    std::vector<uint8_t> fromPlanes(KytJpeg_BufferSize(40, 30));
    const uint32_t strides[3] = {W, W / 2, W / 2};
    const uint8_t* const cplanes[3] = {planes[0], planes[1], planes[2]};
    const int n = KytCodec_EncodeYCoCgR420(b.c, fromPlanes.data(), static_cast<uint32_t>(fromPlanes.size()), 32, 16, 40,
                                           30, cplanes, strides, KYT_CODEC_JPEG);
    ASSERT_GT(n, 0);
    fromPlanes.resize(n);
    EXPECT_EQ(fromPlanes, fromFrame);
    // Any other id codes nothing.
    std::vector<uint8_t> untouched(64, 0x11);
    EXPECT_EQ(KytCodec_EncodeYCoCgR420(b.c, untouched.data(), 64, 0, 0, 8, 8, cplanes, strides, KYT_CODEC_GFWX), 0);
    EXPECT_EQ(untouched, std::vector<uint8_t>(64, 0x11));
    // An output below the worst case of the rectangle fails.
    std::vector<uint8_t> small(KytJpeg_BufferSize(40, 30) - 1);
    EXPECT_EQ(KytCodec_Encode(a.c, small.data(), static_cast<uint32_t>(small.size()), 32, 16, 40, 30, frame.data(),
                              W * 4, KYT_CODEC_JPEG),
              -1);
}

TEST(CodecDecode, WritesExactlyTheRectangle)
{
    const std::vector<uint8_t> frame = kyt_test::DesktopFrame(W, H);
    for (bool ycocg : {true, false}) {
        Codec encoder(1, ycocg), decoder(0, ycocg);
        const int32_t x = 10, y = 6, w = 40, h = 20;
        const std::vector<uint8_t> coded = Encode(encoder.c, frame, x, y, w, h);
        std::vector<uint8_t> out(frame.size(), GUARD);
        kyt_test::TempDir folder("kyt_codec_recording");
        KytRecorder* recorder = KytRecorder_New();
        ASSERT_NE(recorder, nullptr);
        KytRecorder_SetDirectory(recorder, folder.path().c_str());
        KytRecorder_SetEnabled(recorder, true);
        KytCodec_SetRecorder(decoder.c, recorder);
        ASSERT_EQ(KytCodec_Decode(decoder.c, out.data(), W * 4, x, y, w, h, coded.data(),
                                  static_cast<uint32_t>(coded.size()), KYT_CODEC_JPEG),
                  1);
        for (int32_t r = 0; r < H; ++r)
            for (int32_t c = 0; c < W; ++c) {
                const bool inside = c >= x && c < x + w && r >= y && r < y + h;
                // Alpha is the byte to test: a decoded colour byte could happen to equal the
                // guard, a decoded alpha of 255 cannot.
                ASSERT_EQ(out[(r * W + c) * 4 + 3], inside ? 255 : GUARD) << c << "," << r;
            }
        EXPECT_GT(Psnr(frame, out, x, y, w, h), 30.0);
        // The recorder took the frame: its first file is open and the minimum-rate repeat is due.
        EXPECT_GE(KytRecorder_GetTimeout(recorder), 0);
        // A failed decode never reaches it: disabled, the next frame it saw would close the file.
        KytRecorder_SetEnabled(recorder, false);
        EXPECT_EQ(KytCodec_Decode(decoder.c, out.data(), W * 4, x, y, w, h, coded.data(), 10, KYT_CODEC_JPEG), -1);
        EXPECT_EQ(KytRecorder_GetFileNumber(recorder), 1);
        KytRecorder_Free(recorder);
        KytCodec_SetRecorder(decoder.c, nullptr);
        // The recording holds the whole frame, not the rectangle.
        const std::vector<std::string> names = kyt_test::ListFolder(folder.path());
        ASSERT_EQ(names.size(), 1u);
        const kyt_test::ParsedWebM parsed = kyt_test::ParseWebM(folder.Path(names[0]));
        EXPECT_EQ(parsed.pixelWidth, uint32_t(W));
        EXPECT_EQ(parsed.pixelHeight, uint32_t(H));
        // One block: the good decode added a frame, the failed one added nothing.
        EXPECT_EQ(parsed.blocks.size(), 1u);
    }
}

// The rectangle and the image come from the peer: anything that does not match the frame is refused before a
// single pixel is written.
TEST(CodecDecode, HostileRectanglesAndImagesAreRefused)
{
    const std::vector<uint8_t> frame = kyt_test::DesktopFrame(W, H);
    Codec encoder(1);
    const std::vector<uint8_t> coded16 = Encode(encoder.c, frame, 0, 0, 16, 16);
    // A 4:4:4 image of the right size, whose chroma would not fit the 4:2:0 planes.
    std::vector<uint8_t> coded444(tjBufSize(16, 16, TJSAMP_444));
    {
        // TurboJPEG writes straight into the vector. It is sized by tjBufSize, and
        // TJFLAG_NOREALLOC forbids replacing the buffer, which the vector owns. size goes in as
        // the capacity and comes back as the coded length, hence the resize.
        tjhandle tj = tjInitCompress();
        unsigned char* buffer = coded444.data();
        unsigned long size = coded444.size();
        ASSERT_EQ(
            tjCompress2(tj, frame.data(), 16, W * 4, 16, TJPF_BGRX, &buffer, &size, TJSAMP_444, 90, TJFLAG_NOREALLOC),
            0);
        coded444.resize(size);
        tjDestroy(tj);
    }
    // The edge rows go just past the 96x64 frame: 88 + 16 = 104 columns, 50 + 16 = 66 rows. The
    // overflow rows pick values whose sum does not fit in int32_t, so a plain x + w <= width test
    // could wrap to a negative number and pass. The two image-size rows differ from the 16x16
    // image by 2 pixels in one direction.
    struct Case {
        const char* name;
        int32_t x, y, w, h;
        const std::vector<uint8_t>* data;
    } const cases[] = {
        {"empty", 0, 0, 0, 16, &coded16},
        {"zero height", 0, 0, 16, 0, &coded16},
        {"negative x", -2, 0, 16, 16, &coded16},
        {"negative y", 0, -16, 16, 16, &coded16},
        {"negative width", 0, 0, -16, 16, &coded16},
        {"past the right edge", W - 8, 0, 16, 16, &coded16},
        {"past the bottom", 0, H - 14, 16, 16, &coded16},
        {"overflowing x", INT32_MAX - 4, 0, 16, 16, &coded16},
        {"overflowing height", 0, 8, 16, INT32_MAX, &coded16},
        {"image smaller than the rectangle", 0, 0, 18, 16, &coded16},
        {"image larger than the rectangle", 0, 0, 16, 14, &coded16},
        {"not 4:2:0", 0, 0, 16, 16, &coded444},
    };
    // One decoder and one buffer serve the whole table, so damage left by a refused call would
    // show up in the rows after it.
    Codec decoder(0);
    std::vector<uint8_t> out(frame.size(), GUARD);
    for (const Case& c : cases) {
        EXPECT_EQ(KytCodec_Decode(decoder.c, out.data(), W * 4, c.x, c.y, c.w, c.h, c.data->data(),
                                  static_cast<uint32_t>(c.data->size()), KYT_CODEC_JPEG),
                  -1)
            << c.name;
        ASSERT_EQ(out, std::vector<uint8_t>(frame.size(), GUARD)) << c.name;
    }
    // The length does not vouch for the pointer: null with a length of 100 fails just as real data
    // with a length of 0 does.
    EXPECT_EQ(KytCodec_Decode(decoder.c, out.data(), W * 4, 0, 0, 16, 16, nullptr, 100, KYT_CODEC_JPEG), -1);
    EXPECT_EQ(KytCodec_Decode(decoder.c, out.data(), W * 4, 0, 0, 16, 16, coded16.data(), 0, KYT_CODEC_JPEG), -1);
    // The odd last column of an odd frame: its chroma would reach past the planes.
    Codec odd(0);
    KytCodec_SetSize(odd.c, 17, 17);
    std::vector<uint8_t> small(17 * 17 * 4, GUARD);
    EXPECT_EQ(KytCodec_Decode(odd.c, small.data(), 17 * 4, 0, 0, 17, 17, coded16.data(),
                              static_cast<uint32_t>(coded16.size()), KYT_CODEC_JPEG),
              -1);
    EXPECT_EQ(small, std::vector<uint8_t>(small.size(), GUARD));
    // The same codec still decodes a good update afterwards.
    EXPECT_EQ(KytCodec_Decode(decoder.c, out.data(), W * 4, 16, 16, 16, 16, coded16.data(),
                              static_cast<uint32_t>(coded16.size()), KYT_CODEC_JPEG),
              1);
}

// The id passed to a coding call can itself switch the codec. Ids 7 and 9 have no coder and return
// 0; a supported id that differs from the current one is logged, taken over and gets a new state.
TEST(CodecSwitching, UnsupportedIdsBuildNothingAndSwitchingRebuilds)
{
    kyt_test::LogCapture logs;
    const std::vector<uint8_t> frame = kyt_test::DesktopFrame(W, H);
    Codec encoder(1), decoder(0);
    std::vector<uint8_t> out(KytJpeg_BufferSize(W, H), 0x22);
    // An id without a coder codes nothing and leaves the codec uninitialised...
    EXPECT_EQ(
        KytCodec_Encode(encoder.c, out.data(), static_cast<uint32_t>(out.size()), 0, 0, 16, 16, frame.data(), W * 4, 7),
        0);
    EXPECT_EQ(logs.Count(KYT_LOG_WARN, "codec id mismatch: expected: 2, actual: 7"), 1);
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0x22));
    // ...so the next JPEG call builds its state and codes.
    const std::vector<uint8_t> coded = Encode(encoder.c, frame, 0, 0, 16, 16);
    EXPECT_GT(coded.size(), 100u);
    std::vector<uint8_t> image(frame.size(), 0);
    EXPECT_EQ(KytCodec_Decode(decoder.c, image.data(), W * 4, 0, 0, 16, 16, coded.data(),
                              static_cast<uint32_t>(coded.size()), 9),
              0);
    EXPECT_EQ(KytCodec_Decode(decoder.c, image.data(), W * 4, 0, 0, 16, 16, coded.data(),
                              static_cast<uint32_t>(coded.size()), KYT_CODEC_JPEG),
              1);

    // GFWX: the switch is logged once and the rectangle is coded; a JPEG image is no GFWX update; id 2 switches
    // back and rebuilds.
    logs.Clear();
    EXPECT_GT(KytCodec_Encode(encoder.c, out.data(), static_cast<uint32_t>(out.size()), 0, 0, 16, 16, frame.data(),
                              W * 4, KYT_CODEC_GFWX),
              36);
    EXPECT_GT(KytCodec_Encode(encoder.c, out.data(), static_cast<uint32_t>(out.size()), 0, 0, 16, 16, frame.data(),
                              W * 4, KYT_CODEC_GFWX),
              36);
    // Two GFWX encodes, one warning: the first call made GFWX the current id, so the second found
    // no mismatch.
    EXPECT_EQ(logs.Count(KYT_LOG_WARN, "codec id mismatch: expected: 2, actual: 3"), 1);
    EXPECT_EQ(KytCodec_GetCaptureColorFormat(encoder.c), KYT_COLOR_FORMAT_RGB32);
    EXPECT_EQ(KytCodec_Decode(decoder.c, image.data(), W * 4, 0, 0, 16, 16, coded.data(),
                              static_cast<uint32_t>(coded.size()), KYT_CODEC_GFWX),
              -1);
    EXPECT_EQ(Encode(encoder.c, frame, 0, 0, 16, 16), coded);
    EXPECT_EQ(logs.Count(KYT_LOG_WARN, "codec id mismatch: expected: 3, actual: 2"), 1);
    EXPECT_EQ(KytCodec_GetCaptureColorFormat(encoder.c), KYT_COLOR_FORMAT_YCOCGR420);
    // The capture was cleared before the switch, so the one message belongs to the encoder's
    // return to JPEG. The decoder was last asked for GFWX and has built no JPEG state since.
    EXPECT_EQ(logs.Count(KYT_LOG_DEBUG, "JPEG codec (2), quality mode Medium (2)"), 1);
}

} // namespace

namespace {

// A codec id set after a coder was built switches the coder: the next update codes with the new one (the state of
// the old one would have no planes for JPEG).
TEST(CodecSwitching, SetCodecIdAfterAnEncodeRebuildsForTheNewId)
{
    const std::vector<uint8_t> frame = kyt_test::DesktopFrame(W, H);
    for (uint16_t first : {KYT_CODEC_GFWX, KYT_CODEC_JPEG}) {
        const uint16_t second = first == KYT_CODEC_GFWX ? KYT_CODEC_JPEG : KYT_CODEC_GFWX;
        SCOPED_TRACE(first);
        Codec encoder(1), decoder(0);
        ASSERT_TRUE(KytCodec_SetCodecId(encoder.c, first));
        std::vector<uint8_t> out(KytJpeg_BufferSize(W, H) + 1024);
        ASSERT_GT(KytCodec_Encode(encoder.c, out.data(), static_cast<uint32_t>(out.size()), 0, 0, W, H, frame.data(),
                                  W * 4, first),
                  0);
        // Unlike a differing id in the encode call, this setter makes the ids agree before the
        // encode runs. Comparing ids there would find nothing to do, so the change made here has
        // to be enough to keep the old state from being used.
        ASSERT_TRUE(KytCodec_SetCodecId(encoder.c, second));
        const int n = KytCodec_Encode(encoder.c, out.data(), static_cast<uint32_t>(out.size()), 0, 0, W, H,
                                      frame.data(), W * 4, second);
        ASSERT_GT(n, 0);
        std::vector<uint8_t> image(frame.size(), 0);
        EXPECT_GT(
            KytCodec_Decode(decoder.c, image.data(), W * 4, 0, 0, W, H, out.data(), static_cast<uint32_t>(n), second),
            0);
        EXPECT_GT(Psnr(frame, image, 0, 0, W, H), 27.0);
    }
}

// The finest encode: GFWX gives back the source exactly in any quality mode, and the codec keeps coding its own
// mode afterwards; JPEG codes at quality 100. Only GFWX in the full mode counts as lossless.
TEST(CodecFinest, GfwxIsExactAndTheQualityModeStays)
{
    const std::vector<uint8_t> frame = kyt_test::DesktopFrame(W, H);
    Codec encoder(1), decoder(0);
    ASSERT_TRUE(KytCodec_SetCodecId(encoder.c, KYT_CODEC_GFWX));
    ASSERT_TRUE(KytCodec_SetCodecId(decoder.c, KYT_CODEC_GFWX));
    EXPECT_FALSE(KytCodec_IsLossless(encoder.c, KYT_CODEC_GFWX));
    std::vector<uint8_t> out(static_cast<size_t>(W) * H * 8);
    // Codes and decodes the rectangle at 2, 4 and returns the frame it lands in. Both branches use
    // the same encoder object, so whatever the finest encode changed would carry over into the
    // next call. A failed encode passes length 0 to the decoder, not a negative number turned into
    // a huge one.
    auto code = [&](bool finest) {
        const int n = finest ? KytCodec_EncodeFinest(encoder.c, out.data(), static_cast<uint32_t>(out.size()), 2, 4,
                                                     W - 4, H - 6, frame.data(), W * 4, KYT_CODEC_GFWX)
                             : KytCodec_Encode(encoder.c, out.data(), static_cast<uint32_t>(out.size()), 2, 4, W - 4,
                                               H - 6, frame.data(), W * 4, KYT_CODEC_GFWX);
        EXPECT_GT(n, 0);
        std::vector<uint8_t> image(frame.size(), 0);
        EXPECT_GT(KytCodec_Decode(decoder.c, image.data(), W * 4, 2, 4, W - 4, H - 6, out.data(),
                                  static_cast<uint32_t>(std::max(n, 0)), KYT_CODEC_GFWX),
                  0);
        return image;
    };
    // The order is the test: a normal encode before and after the finest one, so again equals
    // medium if the mode was left alone.
    const std::vector<uint8_t> medium = code(false);
    const std::vector<uint8_t> finest = code(true);
    const std::vector<uint8_t> again = code(false);
    EXPECT_LT(Psnr(frame, medium, 2, 4, W - 4, H - 6), 99.0) << "medium quality was exact: the test shows nothing";
    // Psnr returns 99.0 for identical pixels, so this equality means exact, not merely close.
    EXPECT_EQ(Psnr(frame, finest, 2, 4, W - 4, H - 6), 99.0);
    EXPECT_EQ(again, medium);

    Codec full(1, true, KYT_CODEC_QUALITY_FULL);
    ASSERT_TRUE(KytCodec_SetCodecId(full.c, KYT_CODEC_GFWX));
    // The answer is for the id passed in, not for the codec's current one: the same object, set to
    // GFWX, says no for JPEG.
    EXPECT_TRUE(KytCodec_IsLossless(full.c, KYT_CODEC_GFWX));
    EXPECT_FALSE(KytCodec_IsLossless(full.c, KYT_CODEC_JPEG));

    // JPEG: the finest encode is a quality-100 image that TurboJPEG reads as such (larger than the medium one).
    Codec jpeg(1);
    const std::vector<uint8_t> coarse = Encode(jpeg.c, frame, 0, 0, W, H);
    std::vector<uint8_t> best(KytJpeg_BufferSize(W, H));
    const int n = KytCodec_EncodeFinest(jpeg.c, best.data(), static_cast<uint32_t>(best.size()), 0, 0, W, H,
                                        frame.data(), W * 4, KYT_CODEC_JPEG);
    // Size stands in for quality here: the same frame takes more bytes at quality 100 than at
    // medium. The plain encode that follows must give the earlier bytes again, which shows that
    // the quality was raised for one call.
    EXPECT_GT(n, static_cast<int>(coarse.size()));
    EXPECT_EQ(Encode(jpeg.c, frame, 0, 0, W, H), coarse);
}

} // namespace
