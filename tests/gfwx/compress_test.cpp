/*
 * Exercises compress_image, decompress_image and decode_levels on whole images: exact bytes for a
 * tiny one, round trips, quality floors, cut streams, short buffers and thread counts. Compress
 * and Decompress size the buffers around the codec calls, and a stream must be decoded with the
 * Header it was coded with, since the tests carry that beside the bytes. Results are variants
 * holding an error or a size_t: the stream length from the encoder, and from the decoder 0 when
 * finished or else a point of interest up to which more bytes are wanted. LevelEnds walks the
 * block tables independently, so that tests can cut streams at exact level boundaries.
 */
#include "gfwx/compress.h"
#include "gfwx/pool.h"

#include "images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace gfwx;
using namespace gfwx::compress;

namespace {

// One flag for each plane: false for luma in plane 0, true for the two chroma planes. Encoder and
// decoder both take the flags and must be given the same ones.
const bool kFlags[3] = {false, true, true};

// The block size is left at the Header's default, which LevelEnds reads back from the same header.
// channel_size counts the samples of one plane and image_size those of all three, so 4 x 4 gives
// 16 and 48.
Header MakeHeader(size_t width, size_t height, uint16_t quality, uint8_t chromaScale, uint8_t filter, uint8_t encoder)
{
    Header h;
    h.width = static_cast<uint32_t>(width);
    h.height = static_cast<uint32_t>(height);
    h.quality = quality;
    h.chroma_scale = chromaScale;
    h.filter = filter;
    h.encoder = encoder;
    h.channel_size = width * height;
    h.image_size = 3 * width * height;
    return h;
}

// Compresses a copy of planes into a buffer of the given size (default 2 bytes per sample).
CompressResult Compress(std::vector<int16_t> planes, const Header& h, std::vector<uint8_t>& out, size_t capacity = 0)
{
    // A capacity of 0 selects 4 bytes per sample plus 1024, where the constant keeps tiny images
    // from running out of room for their block tables.
    out.assign(capacity ? capacity : 4 * planes.size() + 1024, 0);
    CompressResult r = compress_image(planes, h, kFlags, out);
    // Only success trims the buffer to the stream length; after an error it keeps its full
    // capacity.
    if (auto* n = std::get_if<size_t>(&r))
        out.resize(*n);
    return r;
}

// Sizes the planes for downsampling by 2^d, rounding up: 65 x 33 at d = 1 becomes 33 x 17.
// Whatever the vector held is replaced by fill, so a test can tell samples the decoder wrote from
// samples it left alone.
DecompressResult Decompress(const std::vector<uint8_t>& data, const Header& h, std::vector<int16_t>& planes,
                            uint32_t d = 0, bool test = false, int16_t fill = 0)
{
    const size_t wd = ((h.width - 1) >> d) + 1, hd = ((h.height - 1) >> d) + 1;
    planes.assign(3 * wd * hd, fill);
    return decompress_image(data, h, kFlags, d, test, planes);
}

std::string Hex(const std::vector<uint8_t>& bytes)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Offsets where each level record ends, walked from the stream's tables.
std::vector<size_t> LevelEnds(const std::vector<uint8_t>& s, const Header& h)
{
    std::vector<size_t> ends;
    size_t p = 0;
    // Levels are stored from the coarsest step to the finest. The step is unsigned, and halving 1
    // gives 0, which ends the loop.
    for (uint64_t step = header::top_step(h.width, h.height); step >= 1; step /= 2) {
        const uint64_t e = step << h.block_size;
        // A block spans e pixels each way, with partial blocks at the right and bottom edges
        // counted as whole ones. The table holds one entry for each block of each of the three
        // planes.
        const size_t blocks = 3 * ((h.width + e - 1) / e) * ((h.height + e - 1) / e);
        size_t sum = 0;
        for (size_t k = 0; k < blocks; ++k)
            sum +=
                4 * (s[p + 4 * k] | s[p + 4 * k + 1] << 8 | s[p + 4 * k + 2] << 16 | uint32_t(s[p + 4 * k + 3]) << 24);
        // A record is its table of 4-byte little-endian lengths followed by the block data. The
        // lengths count 32-bit words, hence the factor 4 in the sum: three entries of 1 make a
        // record of 12 + 12 = 24 bytes.
        p += 4 * blocks + sum;
        ends.push_back(p);
    }
    return ends;
}

// Uses a peak of 255, so samples must be back at their unboosted scale. An error of 1 in every
// sample gives about 48.1 dB. Identical inputs return 99 instead of dividing by zero, and callers
// use that value to recognise a lossless result.
double Psnr(const std::vector<int16_t>& a, const std::vector<int16_t>& b)
{
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i)
        se += double(a[i] - b[i]) * double(a[i] - b[i]);
    return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * a.size() / se);
}

} // namespace

TEST(GfwxCompress, ChromaQualityAndBoost)
{
    // Chroma quality is the quality divided by the scale but at least 1: 48 / 8 = 6, while 1 / 200
    // would be 0 and becomes 1. The boost is 8 for the lossy qualities here and 1 for 1024, so the
    // largest quality is 8192 or 1024.
    struct Case {
        uint16_t quality;
        uint8_t scale;
        uint32_t chroma, boost;
    } cases[] = {{48, 8, 6, 8}, {64, 4, 16, 8}, {96, 2, 48, 8}, {1024, 1, 1024, 1}, {1, 200, 1, 8}};
    for (const Case& c : cases) {
        const Header h = MakeHeader(4, 4, c.quality, c.scale, 0, 1);
        EXPECT_EQ(header::chroma_quality(h), c.chroma) << c.quality;
        EXPECT_EQ(header::boost(h), c.boost) << c.quality;
        EXPECT_EQ(header::max_quality(h), int32_t(1024 * c.boost));
    }
    EXPECT_EQ(header::top_step(1, 1), 1u);
    EXPECT_EQ(header::top_step(3, 5), 4u);
    EXPECT_EQ(header::top_step(1920, 1080), 1024u);
}

TEST(GfwxCompress, OneByOneGoldenStream)
{
    // A 1 x 1 image has a single level with one block per plane, each holding just the plane's
    // first sample. Neither the quality nor the encoder changes how that sample is coded, so one
    // byte string serves all six combinations.
    for (auto [quality, scale] : {std::pair<uint16_t, uint8_t>{1024, 1}, {48, 8}})
        for (uint8_t encoder : {0, 1, 2}) {
            const Header h = MakeHeader(1, 1, quality, scale, 0, encoder);
            std::vector<uint8_t> out;
            CompressResult r = Compress({800, 0, 0}, h, out, 24);
            ASSERT_TRUE(std::holds_alternative<size_t>(r));
            // Three table entries of one word each, then the three blocks: 800 as a signed code
            // with k = 4, and two zeros coded the same way. That makes 24 bytes, exactly the
            // capacity passed in.
            EXPECT_EQ(Hex(out), "01 00 00 00 01 00 00 00 01 00 00 00 00 C1 02 00 00 00 00 80 00 00 00 80");
            std::vector<int16_t> planes;
            DecompressResult d = Decompress(out, h, planes);
            ASSERT_TRUE(std::holds_alternative<size_t>(d));
            EXPECT_EQ(std::get<size_t>(d), 0u);
            EXPECT_EQ(planes, (std::vector<int16_t>{800, 0, 0}));
            // The front end's 2 bytes per sample cannot hold the 12-byte table.
            r = Compress({800, 0, 0}, h, out, 6);
            ASSERT_TRUE(std::holds_alternative<CompressError>(r));
            EXPECT_EQ(std::get<CompressError>(r).kind, CompressError::Kind::Overflow);
        }
}

TEST(GfwxCompress, LevelRecordsAndBlockTables)
{
    const Header small = MakeHeader(3, 5, 1024, 1, 0, 1);
    std::vector<uint8_t> out;
    ASSERT_TRUE(std::holds_alternative<size_t>(Compress(gfwx_test::RandomPlanes(3, 5, -255, 255, 1), small, out)));
    std::vector<size_t> ends = LevelEnds(out, small);
    EXPECT_EQ(ends.size(), 3u); // steps 4, 2, 1
    EXPECT_EQ(ends.back(), out.size());

    // Room for the first table but not for one byte per block.
    CompressResult r = Compress(gfwx_test::RandomPlanes(3, 5, -255, 255, 1), small, out, 14);
    ASSERT_TRUE(std::holds_alternative<CompressError>(r));
    EXPECT_EQ(std::get<CompressError>(r).kind, CompressError::Kind::Overflow);

    // Refused records.
    std::vector<int16_t> planes(48);
    // The vector holds exactly three 4 x 4 planes, so the header with chroma scale 0 fits the
    // samples and is refused by the encoder for its scale, by which the quality would be divided.
    // The 8 x 8 header is well formed but needs 192 samples.
    for (Header bad : {MakeHeader(0, 4, 1024, 1, 0, 1), MakeHeader(4, 0, 1024, 1, 0, 1),
                       MakeHeader(4, 4, 1024, 0, 0, 1), MakeHeader(8, 8, 1024, 1, 0, 1)}) {
        std::vector<uint8_t> buffer(1024);
        EXPECT_TRUE(std::holds_alternative<CompressError>(compress_image(planes, bad, kFlags, buffer)));
        EXPECT_TRUE(std::holds_alternative<DecompressError>(decompress_image(buffer, bad, kFlags, 0, false, planes)));
    }
}

TEST(GfwxCompress, LosslessRoundTrips)
{
    // The sizes include single-sample and odd dimensions and both sides of powers of two. With
    // blocks 128 pixels wide at step 1, a width of 129 leaves a second block one column wide, and
    // 301 x 203 gives 3 x 2 blocks per plane.
    const std::pair<size_t, size_t> sizes[] = {{1, 1}, {2, 3}, {17, 5}, {63, 65}, {129, 31}, {301, 203}};
    for (auto [w, h] : sizes)
        for (uint8_t filter : {0, 1})
            for (uint8_t encoder : {0, 1, 2})
                for (int kind = 0; kind < 3; ++kind) {
                    const std::vector<int16_t> planes =
                        kind == 0   ? gfwx_test::DesktopPlanes(w, h, 3)
                        : kind == 1 ? gfwx_test::RandomPlanes(w, h, -255, 255, uint32_t(w * h))
                                    : gfwx_test::RandomPlanes(w, h, -32768, 32767, uint32_t(w + h));
                    const Header hd = MakeHeader(w, h, 1024, 1, filter, encoder);
                    std::vector<uint8_t> out;
                    // Full-range noise needs more than 32 bits per sample (codes of at most k = 4),
                    // and a narrow edge block gets as large a slot as a full one.
                    CompressResult r = Compress(planes, hd, out, 16 * planes.size() + 1024);
                    ASSERT_TRUE(std::holds_alternative<size_t>(r)) << w << "x" << h;
                    std::vector<int16_t> back;
                    DecompressResult d = Decompress(out, hd, back);
                    ASSERT_TRUE(std::holds_alternative<size_t>(d)) << w << "x" << h << " filter " << int(filter)
                                                                   << " encoder " << int(encoder) << " kind " << kind;
                    EXPECT_EQ(std::get<size_t>(d), 0u);
                    ASSERT_EQ(back, planes) << w << "x" << h << " filter " << int(filter) << " encoder " << int(encoder)
                                            << " kind " << kind;
                    // Test mode gives the same result and leaves the samples alone.
                    std::vector<int16_t> untouched;
                    d = Decompress(out, hd, untouched, 0, true, 77);
                    EXPECT_EQ(std::get<size_t>(d), 0u);
                    EXPECT_EQ(untouched, std::vector<int16_t>(planes.size(), 77));
                }
}

TEST(GfwxCompress, LossyModesMeetPsnrFloors)
{
    struct Mode {
        uint16_t quality;
        uint8_t scale;
        double floor;
    } modes[] = {{48, 8, 26.0}, {64, 4, 28.0}, {96, 2, 31.0}};
    const size_t w = 257, h = 129;
    const std::vector<int16_t> planes = gfwx_test::DesktopPlanes(w, h, 9);
    double previous = 0;
    for (const Mode& m : modes)
        for (uint8_t encoder : {0, 1, 2}) {
            std::vector<int16_t> boosted = planes;
            // The boost is the caller's work: samples are multiplied by 8 before coding and
            // divided by 8 after decoding, matching header::boost for qualities below 1024. The
            // codec is only told of it through the quality in the header.
            for (int16_t& v : boosted)
                v = static_cast<int16_t>(v * 8);
            const Header hd = MakeHeader(w, h, m.quality, m.scale, 0, encoder);
            std::vector<uint8_t> out;
            ASSERT_TRUE(std::holds_alternative<size_t>(Compress(boosted, hd, out)));
            std::vector<int16_t> back;
            ASSERT_EQ(std::get<size_t>(Decompress(out, hd, back)), 0u);
            for (int16_t& v : back)
                v = static_cast<int16_t>(v / 8);
            // Luma alone, as the viewer sees most of the detail there.
            const std::vector<int16_t> y(planes.begin(), planes.begin() + w * h),
                yb(back.begin(), back.begin() + w * h);
            const double psnr = Psnr(y, yb);
            EXPECT_GE(psnr, m.floor) << "quality " << m.quality << " encoder " << int(encoder);
            // Psnr returns 99 only for equal planes or a negligible error, so this shows that the
            // mode really lost something.
            EXPECT_LT(psnr, 99.0);
            // The modes are listed by rising quality, and following one encoder keeps the
            // comparison between modes, not between encoders.
            if (encoder == 1) {
                EXPECT_GT(psnr, previous);
                previous = psnr;
            }
        }
}

TEST(GfwxCompress, TruncatedStreams)
{
    const size_t w = 150, h = 70;
    const Header hd = MakeHeader(w, h, 1024, 1, 0, 1);
    const std::vector<int16_t> planes = gfwx_test::DesktopPlanes(w, h, 5);
    std::vector<uint8_t> out;
    ASSERT_TRUE(std::holds_alternative<size_t>(Compress(planes, hd, out)));
    std::vector<int16_t> full(planes.size());
    std::vector<uint8_t> copy = out;
    // The reference has to come from decode_levels, as the cut streams below are compared at the
    // same stage, before decompress_image turns coefficients into samples.
    ASSERT_EQ(std::get<size_t>(decode_levels(copy, hd, kFlags, 0, false, full)), 0u);

    const std::vector<size_t> ends = LevelEnds(out, hd);
    ASSERT_EQ(ends.size(), 8u); // steps 128 down to 1
    uint64_t step = header::top_step(w, h);
    // Stops before the last level, because a cut at its end would be the complete stream. The step
    // is halved together with i, so it is the finest step contained in the cut.
    for (size_t i = 0; i + 1 < ends.size(); ++i, step /= 2) {
        const std::vector<uint8_t> cut(out.begin(), out.begin() + ends[i]);
        std::vector<int16_t> coefficients(planes.size(), 0x5555);
        DecompressResult r = decode_levels(cut, hd, kFlags, 0, false, coefficients);
        ASSERT_TRUE(std::holds_alternative<size_t>(r)) << "level " << i;
        EXPECT_GT(std::get<size_t>(r), cut.size());
        // Levels down to this step are decoded; finer positions keep the caller's fill.
        for (size_t p = 0; p < 3; ++p)
            for (size_t y = 0; y < h; ++y)
                for (size_t x = 0; x < w; ++x) {
                    const size_t at = p * w * h + y * w + x;
                    // After the first level the step is 128, so in a 150 x 70 plane only x = 0 and
                    // x = 128 in row 0 have been decoded.
                    if (x % step == 0 && y % step == 0)
                        ASSERT_EQ(coefficients[at], full[at]) << "level " << i << " at " << x << "," << y;
                    else
                        ASSERT_EQ(coefficients[at], 0x5555) << "level " << i << " at " << x << "," << y;
                }
        // Cut inside the following level's table: still the point of interest.
        const std::vector<uint8_t> inTable(out.begin(), out.begin() + ends[i] + 4);
        EXPECT_TRUE(std::holds_alternative<size_t>(decode_levels(inTable, hd, kFlags, 0, true, coefficients)));
        // Cut inside a level's block data (not the last level): malformed.
        const size_t mid = i == 0 ? ends[0] - 4 : (ends[i - 1] + ends[i]) / 2 + 4;
        if (mid < ends[i] && mid > (i == 0 ? 12 : ends[i - 1] + 12)) {
            const std::vector<uint8_t> inData(out.begin(), out.begin() + mid);
            std::vector<int16_t> scratch(planes.size());
            EXPECT_TRUE(
                std::holds_alternative<DecompressError>(decompress_image(inData, hd, kFlags, 0, false, scratch)))
                << "level " << i;
        }
    }
    // The last level cut short: decoded blocks plus a point of interest, not an error.
    const std::vector<uint8_t> lastCut(out.begin(), out.end() - 4);
    std::vector<int16_t> scratch;
    DecompressResult r = Decompress(lastCut, hd, scratch);
    ASSERT_TRUE(std::holds_alternative<size_t>(r));
    EXPECT_GT(std::get<size_t>(r), 0u);
}

TEST(GfwxCompress, DownsampledDecode)
{
    const size_t w = 65, h = 33;
    const Header hd = MakeHeader(w, h, 1024, 1, 0, 2);
    std::vector<uint8_t> out;
    ASSERT_TRUE(std::holds_alternative<size_t>(Compress(std::vector<int16_t>(3 * w * h, 100), hd, out)));
    std::vector<int16_t> half;
    ASSERT_EQ(std::get<size_t>(Decompress(out, hd, half, 1)), 0u);
    // A constant image stays constant at any scale, so the expected half-size planes need no
    // reference downsampler.
    EXPECT_EQ(half, std::vector<int16_t>(3 * 33 * 17, 100));
    std::vector<int16_t> none;
    EXPECT_EQ(std::get<size_t>(Decompress(out, hd, none, 8)), 0u); // 2^8 is beyond the top step: nothing to do
}

TEST(GfwxCompress, LowestFailingBlockIsReported)
{
    // Plane 0 codes to almost nothing; planes 1 and 2 are noise that overflows its slot.
    for (size_t size : {size_t{40}, size_t{80}}) { // on the calling thread, then on the pool
        std::vector<int16_t> planes = gfwx_test::RandomPlanes(size, size, -30000, 30000, 4);
        std::fill(planes.begin(), planes.begin() + size * size, int16_t{0});
        const Header hd = MakeHeader(size, size, 1024, 1, 0, 1);
        std::vector<uint8_t> out;
        // The buffer has one byte for each sample of a single plane, 1600 for 40 x 40, while noise
        // of this range needs about 16 bits per sample, some 3200 bytes per plane. Both noise
        // blocks fail, and the lower index must be reported whichever thread finishes first.
        CompressResult r = Compress(planes, hd, out, size * size);
        ASSERT_TRUE(std::holds_alternative<CompressError>(r));
        const CompressError& e = std::get<CompressError>(r);
        EXPECT_EQ(e.kind, CompressError::Kind::Io);
        EXPECT_EQ(e.io.kind, encode::IoErrorKind::WriteZero);
        EXPECT_STREQ(e.io.text, "failed to write whole buffer");
        EXPECT_EQ(e.block, 1u) << size; // plane 1's block, one block per plane
    }
}

TEST(GfwxCompress, SameResultWhateverThePoolSize)
{
    for (auto [w, h] : {std::pair<size_t, size_t>{64, 64}, {1920, 1080}})
        for (uint8_t filter : {0, 1}) {
            const std::vector<int16_t> planes = gfwx_test::DesktopPlanes(w, h, 11);
            std::vector<int16_t> boosted = planes;
            for (int16_t& v : boosted)
                v = static_cast<int16_t>(v * 8);
            const Header hd = MakeHeader(w, h, 64, 4, filter, filter ? 2 : 1);
            std::vector<uint8_t> one, all;
            std::vector<int16_t> backOne, backAll;
            // The pool setting persists between calls, so it is set before each compress and
            // decompress pair. Both the bytes and the samples must match, as either direction
            // could depend on how blocks are shared out.
            KytPool_SetConcurrency(1);
            ASSERT_TRUE(std::holds_alternative<size_t>(Compress(boosted, hd, one)));
            ASSERT_EQ(std::get<size_t>(Decompress(one, hd, backOne)), 0u);
            KytPool_SetConcurrency(0);
            ASSERT_TRUE(std::holds_alternative<size_t>(Compress(boosted, hd, all)));
            ASSERT_EQ(std::get<size_t>(Decompress(all, hd, backAll)), 0u);
            EXPECT_EQ(one, all) << w << "x" << h;
            EXPECT_EQ(backOne, backAll) << w << "x" << h;
            if (w == 1920) {
                // The step-1 level has 15 x 9 blocks per plane (a 1620-byte table); cut before it,
                // the point of interest estimates its table as 16 bytes per block of step 2 (8 x 5 x 3).
                const std::vector<size_t> ends = LevelEnds(all, hd);
                ASSERT_EQ(ends.size(), 11u);
                // Test mode writes no samples, so an empty span is enough for the planes. The
                // result is an estimate, 1920 bytes past the cut, and not the real table size of
                // 1620.
                EXPECT_EQ(std::get<size_t>(decode_levels({all.data(), ends[9]}, hd, kFlags, 0, true, {})),
                          ends[9] + 16 * 120);
                // Adds up the 405 real block lengths to show that the last record ends exactly at
                // the end of the stream. Only the low two bytes of each length are read, so this
                // holds while every block is shorter than 65536 words.
                uint64_t sum = 0;
                for (size_t k = 0; k < 405; ++k)
                    sum += 4 * uint64_t(all[ends[9] + 4 * k] | all[ends[9] + 4 * k + 1] << 8);
                EXPECT_EQ(ends[9] + 1620 + sum, all.size());
            }
        }
}
