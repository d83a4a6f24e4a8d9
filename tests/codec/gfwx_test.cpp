/*
 * Codes rectangles of BGRX frames with the GFWX functions, decodes them and compares the pixels,
 * then damages streams, headers and arguments and expects -1. EncodeRect returns the coded bytes
 * cut to their real length, and DecodeRect writes them into a frame filled with GUARD, so a test
 * can tell decoded pixels from untouched ones. Lossless output is compared byte by byte, lossy
 * output through LumaPsnr. The last test takes the same route through a pair of KytCodec objects,
 * which get their size, codec id and quality mode before any coding.
 */
#include "codec/gfwx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "frame_fixture.h"

namespace {

// Marks bytes the decoder must leave alone, both after a refused update and around the rectangle
// of a good one.
constexpr uint8_t GUARD = 0xAB;

// Two upper-case digits per byte with one space between bytes and none at the end. The expected
// strings below must keep exactly this form.
std::string Hex(const uint8_t* bytes, size_t n)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i)
            out += ' ';
        // High four bits first: 0x47 gives 4, then 7.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// A frame of frameW x frameH pixels with a random rectangle-worthy content.
std::vector<uint8_t> RandomFrame(int32_t w, int32_t h, uint32_t seed)
{
    // A fixed seed repeats the same bytes on each run. The fourth byte of a pixel is random too,
    // so the 255 expected there after decoding cannot pass as a copy of the source.
    std::mt19937 rng(seed);
    std::vector<uint8_t> f(static_cast<size_t>(w) * h * 4);
    for (uint8_t& b : f)
        b = static_cast<uint8_t>(rng());
    return f;
}

struct Coded {
    std::vector<uint8_t> bytes;
    KytGfwxParams params;
};

Coded EncodeRect(const std::vector<uint8_t>& frame, int32_t frameW, int32_t x, int32_t y, int32_t w, int32_t h,
                 uint32_t mode)
{
    Coded c;
    KytGfwx_GetParams(mode, &c.params);
    // One 16-bit sample for each of three channels per pixel: 33 x 17 needs 1683. The encoder is
    // not told the size of this buffer, so the count must be right here.
    std::vector<int16_t> work(static_cast<size_t>(w) * h * 3);
    // The fixed 4096 bytes matter for tiny rectangles: 1 x 1 would otherwise get 8 bytes, less
    // than the 36-byte header.
    c.bytes.assign(static_cast<size_t>(w) * h * 8 + 4096, 0);
    // The encoder gets the origin and row step of the whole frame; x and y select the rectangle
    // within it.
    const int n = KytGfwx_Encode(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), x, y, w, h, frame.data(),
                                 static_cast<uint32_t>(frameW) * 4, &c.params, work.data());
    EXPECT_GT(n, 36);
    // EXPECT_GT does not stop the function, so a failed encode gets here with -1. Converted to a
    // size that would be enormous, hence the empty vector instead.
    c.bytes.resize(n > 0 ? n : 0);
    return c;
}

// Decodes into a guard-filled frame; returns the result.
int DecodeRect(const std::vector<uint8_t>& data, std::vector<uint8_t>& frame, int32_t frameW, int32_t frameH, int32_t x,
               int32_t y, int32_t w, int32_t h, size_t workSamples = 0)
{
    // Refilling on each call lets a test reuse one output vector without traces of the case
    // before.
    frame.assign(static_cast<size_t>(frameW) * frameH * 4, GUARD);
    KytGfwxParams params{};
    // 0 stands for room for the whole frame, enough for a rectangle inside it. Another value is
    // used as the exact sample count, so a test can go one below the need.
    const size_t samples = workSamples ? workSamples : static_cast<size_t>(frameW) * frameH * 3;
    std::vector<int16_t> work(samples);
    return KytGfwx_Decode(frame.data(), static_cast<uint32_t>(frameW) * 4, x, y, w, h, data.data(),
                          static_cast<uint32_t>(data.size()), &params, work.data(), samples,
                          static_cast<uint32_t>(frameW), static_cast<uint32_t>(frameH));
}

// Peak signal-to-noise ratio in decibels, with the squared error averaged over the blue, green and
// red bytes of the rectangle. The fourth byte is left out because the decoder sets it to 255. Both
// frames must be frameW pixels wide. An error of 1 in each colour byte gives about 48.1.
double LumaPsnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int32_t frameW, int32_t x, int32_t y,
                int32_t w, int32_t h)
{
    double se = 0;
    for (int32_t j = y; j < y + h; ++j)
        for (int32_t i = x; i < x + w; ++i)
            for (int c = 0; c < 3; ++c) {
                const size_t at = (static_cast<size_t>(j) * frameW + i) * 4 + c;
                se += double(a[at] - b[at]) * double(a[at] - b[at]);
            }
    // Identical rectangles would divide by zero, so they get a fixed 99.
    return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * 3 * w * h / se);
}

} // namespace

TEST(GfwxParams, RecordsPerQualityMode)
{
    // The first two bytes are the quality, low byte first, and the third is the chroma scale: mode
    // 1 has 48 and 8, mode 3 has 96 and 2, mode 4 has 1024 and 1. Modes 0 and 9 must give the same
    // record as mode 4.
    struct Case {
        uint32_t mode;
        const char* bytes;
    } cases[] = {
        {1, "30 00 08 07 00 00 01 08 41 37 31 31"}, {2, "40 00 04 07 00 00 01 08 41 37 31 31"},
        {3, "60 00 02 07 00 00 01 08 41 37 31 31"}, {4, "00 04 01 07 00 00 01 01 41 37 31 31"},
        {0, "00 04 01 07 00 00 01 01 41 37 31 31"}, {9, "00 04 01 07 00 00 01 01 41 37 31 31"},
    };
    for (const Case& c : cases) {
        KytGfwxParams p;
        // With a non-zero fill, a byte that KytGfwx_GetParams leaves unset shows up as EE in the
        // comparison.
        std::memset(&p, 0xEE, sizeof p);
        KytGfwx_GetParams(c.mode, &p);
        EXPECT_EQ(Hex(reinterpret_cast<const uint8_t*>(&p), sizeof p), c.bytes) << c.mode;
    }
}

TEST(GfwxFrontEnd, HeaderBytes)
{
    const std::vector<uint8_t> frame = kyt_test::DesktopFrame(40, 30);
    const Coded c = EncodeRect(frame, 40, 3, 2, 33, 17, 1);
    // Stops the test here if the output is short, since Hex reads 36 bytes without checking.
    ASSERT_GE(c.bytes.size(), 36u);
    // Width 33 and height 17 appear as 21 and 11 hex at offsets 16 and 20; the position 3, 2 is
    // not stored. Offset 5 holds the header size, 24 hex or 36. The first eight bytes of the mode
    // 1 record sit at offset 8, its last four at offset 28.
    EXPECT_EQ(Hex(c.bytes.data(), 36), "47 46 57 58 02 24 00 00 30 00 08 07 00 00 01 08 21 00 00 00 11 00 00 00 "
                                       "01 00 03 00 41 37 31 31 00 00 00 00");
}

TEST(GfwxFrontEnd, LosslessRoundTripsAreExact)
{
    // Covers a single pixel, whole frames, odd sizes and rectangles inside a frame. 96, 60 in a 97
    // x 61 frame is the bottom right pixel.
    struct Case {
        int32_t frameW, frameH, x, y, w, h;
        bool random;
    } cases[] = {{1, 1, 0, 0, 1, 1, true},      {97, 61, 0, 0, 97, 61, false},     {97, 61, 5, 3, 33, 17, true},
                 {97, 61, 96, 60, 1, 1, false}, {255, 129, 1, 1, 253, 127, false}, {131, 67, 0, 0, 131, 67, true}};
    for (const Case& c : cases) {
        const std::vector<uint8_t> frame =
            c.random ? RandomFrame(c.frameW, c.frameH, c.w) : kyt_test::DesktopFrame(c.frameW, c.frameH);
        const Coded coded = EncodeRect(frame, c.frameW, c.x, c.y, c.w, c.h, 4);
        std::vector<uint8_t> out;
        // A successful decode returns the number of samples, three per pixel.
        ASSERT_EQ(DecodeRect(coded.bytes, out, c.frameW, c.frameH, c.x, c.y, c.w, c.h), c.w * c.h * 3);
        for (int32_t j = 0; j < c.frameH; ++j)
            for (int32_t i = 0; i < c.frameW; ++i) {
                const size_t at = (static_cast<size_t>(j) * c.frameW + i) * 4;
                const bool inside = i >= c.x && i < c.x + c.w && j >= c.y && j < c.y + c.h;
                for (int k = 0; k < 4; ++k) {
                    // Outside the rectangle the guard must survive; inside, the colours match the
                    // source and the fourth byte is 255 whatever the source held.
                    const uint8_t want = !inside ? GUARD : k == 3 ? 255 : frame[at + k];
                    ASSERT_EQ(out[at + k], want) << c.w << "x" << c.h << " at " << i << "," << j << " byte " << k;
                }
            }
    }
}

TEST(GfwxFrontEnd, LossyModesMeetPsnrFloors)
{
    const int32_t w = 320, h = 200;
    const std::vector<uint8_t> frame = kyt_test::DesktopFrame(w, h);
    const double floors[] = {30.0, 33.0, 36.0};
    double previous = 0;
    size_t previousSize = 0;
    for (uint32_t mode = 1; mode <= 3; ++mode) {
        const Coded coded = EncodeRect(frame, w, 0, 0, w, h, mode);
        std::vector<uint8_t> out;
        ASSERT_EQ(DecodeRect(coded.bytes, out, w, h, 0, 0, w, h), w * h * 3);
        const double psnr = LumaPsnr(frame, out, w, 0, 0, w, h);
        EXPECT_GE(psnr, floors[mode - 1]) << "mode " << mode;
        // A higher mode must be strictly better and strictly larger than the one before. Both
        // previous values start at 0, so for mode 1 the floor is the real check.
        EXPECT_GT(psnr, previous);
        EXPECT_GT(coded.bytes.size(), previousSize);
        previous = psnr;
        previousSize = coded.bytes.size();
    }
}

TEST(GfwxFrontEnd, EncodeFailures)
{
    const std::vector<uint8_t> frame = kyt_test::DesktopFrame(16, 16);
    KytGfwxParams p;
    KytGfwx_GetParams(4, &p);
    std::vector<int16_t> work(16 * 16 * 3);
    // The guard fill would reveal a partly written header when the capacity is 35, one byte short.
    std::vector<uint8_t> out(4096, GUARD);
    // Too small for the header: nothing written.
    EXPECT_EQ(KytGfwx_Encode(out.data(), 35, 0, 0, 16, 16, frame.data(), 64, &p, work.data()), -1);
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), GUARD));
    // From here one argument at a time is made unusable: zero width, zero height, then a null
    // frame, parameter record and work buffer.
    EXPECT_EQ(KytGfwx_Encode(out.data(), 4096, 0, 0, 0, 16, frame.data(), 64, &p, work.data()), -1);
    EXPECT_EQ(KytGfwx_Encode(out.data(), 4096, 0, 0, 16, 0, frame.data(), 64, &p, work.data()), -1);
    EXPECT_EQ(KytGfwx_Encode(out.data(), 4096, 0, 0, 16, 16, nullptr, 64, &p, work.data()), -1);
    EXPECT_EQ(KytGfwx_Encode(out.data(), 4096, 0, 0, 16, 16, frame.data(), 64, nullptr, work.data()), -1);
    EXPECT_EQ(KytGfwx_Encode(out.data(), 4096, 0, 0, 16, 16, frame.data(), 64, &p, nullptr), -1);
    // Room for the header but not the stream.
    EXPECT_EQ(KytGfwx_Encode(out.data(), 60, 0, 0, 16, 16, frame.data(), 64, &p, work.data()), -1);
    // Bridge: an empty image.
    EXPECT_EQ(KytGfwx_CompressPlanes(out.data(), 4096, 0, 5, work.data(), work.size(), &p), -1);
}

TEST(GfwxFrontEnd, HeaderChecksAndLaterVersions)
{
    const std::vector<uint8_t> frame = kyt_test::DesktopFrame(64, 64);
    // DecodeRect sizes its work buffer for the whole 64 x 64 frame, so lack of room cannot be what
    // refuses the 32 x 32 rectangle below.
    const Coded big = EncodeRect(frame, 64, 0, 0, 64, 64, 4);
    std::vector<uint8_t> out;
    // A 64 x 64 update for a 32 x 32 rectangle: refused, nothing written.
    EXPECT_EQ(DecodeRect(big.bytes, out, 64, 64, 0, 0, 32, 32), -1);
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), GUARD));
    // Version 3 with a 40-byte header: the stream is read from offset 40.
    std::vector<uint8_t> v3 = big.bytes;
    // Offsets 4 and 5 hold the version and the header size. The four extra bytes go in at 36,
    // behind both, so only the stream moves.
    v3[4] = 3;
    v3[5] = 40;
    v3.insert(v3.begin() + 36, {0xDE, 0xAD, 0xBE, 0xEF});
    EXPECT_EQ(DecodeRect(v3, out, 64, 64, 0, 0, 64, 64), 64 * 64 * 3);
    // Byte 400 is the blue of pixel 36 in row 1, as 100 = 64 + 36. A stream read from offset 36
    // would start with the inserted bytes.
    EXPECT_EQ(out[4 * 100], frame[4 * 100]);
    struct Case {
        const char* name;
        size_t offset;
        uint8_t value;
    } bad[] = {{"magic", 0, 'g'}, {"version 1", 4, 1}, {"header size 35", 5, 35}};
    // Each case changes one byte of a fresh copy of the good stream, so the refusal can only come
    // from that byte.
    for (const Case& c : bad) {
        std::vector<uint8_t> copy = big.bytes;
        copy[c.offset] = c.value;
        EXPECT_EQ(DecodeRect(copy, out, 64, 64, 0, 0, 64, 64), -1) << c.name;
        EXPECT_EQ(out, std::vector<uint8_t>(out.size(), GUARD)) << c.name;
    }
    EXPECT_EQ(DecodeRect({big.bytes.begin(), big.bytes.begin() + 35}, out, 64, 64, 0, 0, 64, 64), -1);
}

// The peer's stream, header and rectangle are untrusted: every one of these is refused with -1 before the
// destination (or anything past the work buffer) is written.
TEST(GfwxFrontEnd, HostileUpdatesAreRefusedBeforeWriting)
{
    const std::vector<uint8_t> frame = kyt_test::DesktopFrame(48, 40);
    const Coded good = EncodeRect(frame, 48, 0, 0, 48, 40, 2);
    std::vector<uint8_t> out;
    // The undamaged stream has to decode first, or the refusals below would prove nothing.
    ASSERT_EQ(DecodeRect(good.bytes, out, 48, 40, 0, 0, 48, 40), 48 * 40 * 3);

    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        int32_t x, y, w, h;
        size_t workSamples;
    };
    std::vector<Case> cases;
    // Overwrites bytes in a copy of the good stream without changing its length. The patch must
    // fit inside the vector, because std::copy does not grow it.
    auto with = [&](size_t offset, std::vector<uint8_t> bytes) {
        std::vector<uint8_t> d = good.bytes;
        std::copy(bytes.begin(), bytes.end(), d.begin() + offset);
        return d;
    };
    cases.push_back({"header size past the data", with(5, {0xFF}), 0, 0, 48, 40, 0});
    cases.push_back({"two channels", with(26, {2, 0}), 0, 0, 48, 40, 0});
    cases.push_back({"two layers", with(24, {2, 0}), 0, 0, 48, 40, 0});
    cases.push_back({"quality 0", with(8, {0, 0}), 0, 0, 48, 40, 0});
    cases.push_back({"chroma scale 0", with(10, {0}), 0, 0, 48, 40, 0});
    // Puts 0x7FFFFFFF, low byte first, into the four bytes right after the header.
    cases.push_back({"first block runs past the data", with(36, {0xFF, 0xFF, 0xFF, 0x7F}), 0, 0, 48, 40, 0});
    cases.push_back({"stream cut after its first level",
                     {good.bytes.begin(), good.bytes.begin() + 36 + 12 + 4 * 3},
                     0,
                     0,
                     48,
                     40,
                     0});
    cases.push_back({"stream cut in its last block", {good.bytes.begin(), good.bytes.end() - 4}, 0, 0, 48, 40, 0});
    // 8 + 48 = 56 passes the width of 48, and 8 + 40 = 48 passes the height of 40. The work buffer
    // is doubled so that its size cannot be the reason for the refusal.
    cases.push_back({"rectangle outside the frame", good.bytes, 8, 8, 48, 40, 48 * 40 * 3 * 2});
    cases.push_back({"negative position", good.bytes, -1, 0, 48, 40, 0});
    // The image needs 48 * 40 * 3 = 5760 samples and gets 5759.
    cases.push_back({"work buffer too small", good.bytes, 0, 0, 48, 40, 48 * 40 * 3 - 1});
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeRect(c.data, out, 48, 40, c.x, c.y, c.w, c.h, c.workSamples), -1) << c.name;
        EXPECT_EQ(out, std::vector<uint8_t>(out.size(), GUARD)) << c.name;
    }
}

TEST(GfwxThroughCodec, CodecId3CodesAndDecodes)
{
    const int32_t W = 160, H = 90;
    const std::vector<uint8_t> frame = kyt_test::DesktopFrame(W, H);
    // Mode 4 is checked for exact colours, mode 2 against a PSNR floor.
    for (uint32_t mode : {4u, 2u}) {
        KytCodec* encoder = KytCodec_New(1);
        KytCodec* decoder = KytCodec_New(0);
        // Encoder and decoder get the same settings; they differ only in the argument to
        // KytCodec_New.
        for (KytCodec* c : {encoder, decoder}) {
            KytCodec_SetSize(c, W, H);
            KytCodec_SetCodecId(c, KYT_CODEC_GFWX);
            KytCodec_SetQualityMode(c, mode);
        }
        std::vector<uint8_t> coded(W * H * 8);
        const int n = KytCodec_Encode(encoder, coded.data(), static_cast<uint32_t>(coded.size()), 7, 5, 101, 77,
                                      frame.data(), W * 4, KYT_CODEC_GFWX);
        ASSERT_GT(n, 36);
        std::vector<uint8_t> out(frame.size(), GUARD);
        EXPECT_EQ(KytCodec_Decode(decoder, out.data(), W * 4, 7, 5, 101, 77, coded.data(), static_cast<uint32_t>(n),
                                  KYT_CODEC_GFWX),
                  101 * 77 * 3);
        if (mode == 4) {
            // The bounds are the rectangle's ends: 7 + 101 = 108 and 5 + 77 = 82.
            for (int32_t y = 5; y < 82; ++y)
                for (int32_t x = 7; x < 108; ++x)
                    for (int k = 0; k < 3; ++k)
                        ASSERT_EQ(out[(y * W + x) * 4 + k], frame[(y * W + x) * 4 + k]);
        } else {
            EXPECT_GE(LumaPsnr(frame, out, W, 7, 5, 101, 77), 30.0);
        }
        // Pixel 0, 0 lies outside the rectangle at 7, 5, so the decoder must not have touched it.
        EXPECT_EQ(out[0], GUARD);
        // A rectangle outside the frame is refused on both ends.
        EXPECT_EQ(KytCodec_Encode(encoder, coded.data(), static_cast<uint32_t>(coded.size()), 100, 50, 101, 77,
                                  frame.data(), W * 4, KYT_CODEC_GFWX),
                  -1);
        // 100 + 101 = 201 passes the width of 160, and 50 + 77 = 127 passes the height of 90.
        EXPECT_EQ(KytCodec_Decode(decoder, out.data(), W * 4, 100, 50, 101, 77, coded.data(), static_cast<uint32_t>(n),
                                  KYT_CODEC_GFWX),
                  -1);
        KytCodec_Free(encoder);
        KytCodec_Free(decoder);
    }
}
