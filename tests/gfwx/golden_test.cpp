// Digests of the coded bytes and of the decoded samples over a table of images and
// parameter sets: every filter, encoder and a spread of qualities (powers of two and
// others, so both the shift and the reciprocal paths of the quantiser run), sizes
// small enough to run serially and large enough to run on the pool, and decodes at
// full size and downsampled. Any change of the stream or of the reconstruction shows
// here; the digests were taken from the plain reference loops of the codec. A complete
// stream must also set every sample, whatever the planes held before decoding.
#include "gfwx/compress.h"

#include "images.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

using namespace gfwx;
using namespace gfwx::compress;

namespace {

const bool kFlags[3] = {false, true, true};

uint64_t Fnv1a(const void* data, size_t size, uint64_t h = 14695981039346656037ull)
{
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

enum class Content { Desktop, Random, Noise };

struct Case {
    const char* name;
    Content content;
    size_t width, height;
    uint16_t quality;
    uint8_t chromaScale, filter, encoder;
    uint64_t coded, decoded, decodedHalf; // digests of the stream, the full decode, the decode at downsampling 1
};

std::vector<int16_t> Planes(const Case& c)
{
    switch (c.content) {
    case Content::Desktop:
        return gfwx_test::DesktopPlanes(c.width, c.height, 7);
    case Content::Random:
        return gfwx_test::RandomPlanes(c.width, c.height, -255, 255, 11);
    case Content::Noise:
        break;
    }
    // Pre-scaled lossy input as the front end makes it (samples times 8), with a wide spread.
    return gfwx_test::RandomPlanes(c.width, c.height, -2040, 2040, 13);
}

// clang-format off
const Case kCases[] = {
    {"desktop_lossless_fast",      Content::Desktop, 333, 201, 1024, 1, 0, 1,
     0x660153b6814e771bull, 0xef5aceb53f958a94ull, 0x1d5a119b68c95588ull},
    {"desktop_lossless_turbo",     Content::Desktop, 333, 201, 1024, 1, 0, 0,
     0xe40b986670a1cbf2ull, 0xef5aceb53f958a94ull, 0x8a467be01169a11cull},
    {"desktop_lossless_context",   Content::Desktop, 333, 201, 1024, 1, 0, 2,
     0x3ba8d78f95d349d3ull, 0xef5aceb53f958a94ull, 0x1d5a119b68c95588ull},
    {"desktop_lossless_cubic",     Content::Desktop, 333, 201, 1024, 1, 1, 1,
     0xeebe960c2c8e9c86ull, 0xef5aceb53f958a94ull, 0x60cac6c87daacf19ull},
    {"desktop_mode1",              Content::Desktop, 640, 360,   48, 8, 0, 1,
     0x6863b9ecaf10c2a1ull, 0xc73fe5e876fc09daull, 0x6a8c90c85b2a5e6cull},
    {"desktop_mode2",              Content::Desktop, 640, 360,   64, 4, 0, 1,
     0x2d82d76db3a9b105ull, 0x65bc58139f7ccdb4ull, 0xf6056b85e589521cull},
    {"desktop_mode3",              Content::Desktop, 640, 360,   96, 2, 0, 1,
     0x7fe2fb9517126e8full, 0x4d744ce824ef4700ull, 0x4cbcefa3c4649031ull},
    {"desktop_q200_cubic_context", Content::Desktop, 257, 130,  200, 3, 1, 2,
     0xcdb87cee5ea5850cull, 0xd95706b04c23ddceull, 0xabf8d29f2a48af92ull},
    {"desktop_q1_turbo",           Content::Desktop, 257, 130,    1, 1, 0, 0,
     0x69de0d6499451ae0ull, 0x345de868f5f4eea1ull, 0x308882ef035ccedaull},
    {"noise_mode2",                Content::Noise,   300, 170,   64, 4, 0, 1,
     0x19d124c489e6173cull, 0xd826de67f6bd8f6eull, 0x10d9296635a00015ull},
    {"noise_q77_cubic",            Content::Noise,   300, 170,   77, 5, 1, 1,
     0x166849bda2444e64ull, 0x1b715d76c75be16full, 0xa02eabe9d0d7d9f8ull},
    {"noise_q1000_context",        Content::Noise,   300, 170, 1000, 1, 0, 2,
     0xd538e95b0e3ecf08ull, 0xbb7c082ef1be2797ull, 0xfe158f8b940f94e5ull},
    {"random_lossless_small",      Content::Random,   37,  23, 1024, 1, 0, 1,
     0x0a73263b55b4c75bull, 0x0bdcb95259ad0be6ull, 0xf579c190b2edf188ull},
    {"random_q96_small_cubic",     Content::Random,   37,  23,   96, 2, 1, 0,
     0x4843c10353887428ull, 0x81d555a209feaad4ull, 0x861c8eec8bebb00full},
};
// clang-format on

TEST(GfwxGolden, CodedBytesAndReconstructionsAreUnchanged)
{
    std::string table;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Header h;
        h.width = static_cast<uint32_t>(c.width);
        h.height = static_cast<uint32_t>(c.height);
        h.quality = c.quality;
        h.chroma_scale = c.chromaScale;
        h.filter = c.filter;
        h.encoder = c.encoder;
        h.channel_size = c.width * c.height;
        h.image_size = 3 * c.width * c.height;

        std::vector<int16_t> planes = Planes(c);
        std::vector<uint8_t> out(4 * planes.size() + 1024);
        const CompressResult r = compress_image(planes, h, kFlags, out);
        const size_t* n = std::get_if<size_t>(&r);
        ASSERT_NE(n, nullptr);
        out.resize(*n);
        const uint64_t coded = Fnv1a(out.data(), out.size());

        uint64_t decoded[2] = {};
        for (uint32_t d = 0; d < 2; ++d) {
            const size_t wd = ((c.width - 1) >> d) + 1, hd = ((c.height - 1) >> d) + 1;
            std::vector<int16_t> back(3 * wd * hd, 0);
            const DecompressResult dr = decompress_image(out, h, kFlags, d, false, back);
            ASSERT_TRUE(std::holds_alternative<size_t>(dr));
            decoded[d] = Fnv1a(back.data(), back.size() * sizeof(int16_t));
            // A complete stream sets every sample: what the planes held before does not show.
            std::vector<int16_t> dirty(back.size(), int16_t{0x5A5A});
            ASSERT_TRUE(std::holds_alternative<size_t>(decompress_image(out, h, kFlags, d, false, dirty)));
            EXPECT_EQ(dirty, back) << "downsampling " << d;
        }
        EXPECT_EQ(coded, c.coded);
        EXPECT_EQ(decoded[0], c.decoded);
        EXPECT_EQ(decoded[1], c.decodedHalf);
        char line[160];
        std::snprintf(line, sizeof line, "%s: 0x%016" PRIx64 "ull, 0x%016" PRIx64 "ull, 0x%016" PRIx64 "ull\n", c.name,
                      coded, decoded[0], decoded[1]);
        table += line;
    }
    if (HasFailure())
        std::printf("%s", table.c_str());
}

} // namespace
