#include "codec/gfwx.h"

#include <algorithm>
#include <cstring>
#include <variant>
#include <vector>

#include "codec/color.h"
#include "codec/primitives.h"
#include "gfwx/compress.h"
#include "gfwx/pool.h"

namespace {

constexpr char kMagic[4] = {'G', 'F', 'W', 'X'};
constexpr char kTransformYCoCgR[4] = {'A', '7', '1', '1'};
constexpr char kTransformA710[4] = {'A', '7', '1', '0'};
constexpr uint16_t kLossless = 1024;
constexpr int16_t kPrescale = 8;
const bool kChromaFlags[3] = {false, true, true};

void Put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v)
{
    Put16(p, static_cast<uint16_t>(v));
    Put16(p + 2, static_cast<uint16_t>(v >> 16));
}

uint16_t Get16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t Get32(const uint8_t* p)
{
    return uint32_t{Get16(p)} | uint32_t{Get16(p + 2)} << 16;
}

// Parameter bytes 0..7, little-endian quality first.
void PutParams(uint8_t* p, const KytGfwxParams& params)
{
    Put16(p, params.quality);
    p[2] = params.chromaScale;
    p[3] = params.blockSize;
    p[4] = params.filter;
    p[5] = params.quantization;
    p[6] = params.encoder;
    p[7] = params.scaleFactor;
}

void GetParams(const uint8_t* p, KytGfwxParams* params)
{
    params->quality = Get16(p);
    params->chromaScale = p[2];
    params->blockSize = p[3];
    params->filter = p[4];
    params->quantization = p[5];
    params->encoder = p[6];
    params->scaleFactor = p[7];
}

gfwx::Header PackageHeader(int32_t width, int32_t height, const KytGfwxParams& params)
{
    gfwx::Header h;
    h.version = 1;
    h.width = static_cast<uint32_t>(width);
    h.height = static_cast<uint32_t>(height);
    h.layers = 1;
    h.channels = 3;
    h.quality = params.quality;
    h.bit_depth = 8;
    h.is_signed = 0;
    h.chroma_scale = params.chromaScale;
    h.block_size = params.blockSize;
    h.filter = params.filter == 1 ? 1 : 0;
    h.encoder = params.encoder == 0 ? 0 : params.encoder == 2 ? 2 : 1;
    h.intent = 7;
    h.metadata_size = 0;
    h.channel_size = static_cast<size_t>(width) * static_cast<size_t>(height);
    h.image_size = 3 * h.channel_size;
    return h;
}

// Blocks of all level records of an image.
size_t TotalBlocks(const gfwx::Header& h)
{
    size_t blocks = 0;
    for (uint64_t s = gfwx::header::top_step(h.width, h.height); s >= 1; s /= 2) {
        const uint64_t e = s << (h.block_size % 64);
        if (e == 0)
            break;
        blocks += size_t{3} * ((h.width + e - 1) / e) * ((h.height + e - 1) / e);
    }
    return blocks;
}

// Sample count of three planes of a positive width x height, 0 when either is not positive or it overflows int.
size_t PlaneSamples(int32_t width, int32_t height)
{
    if (width <= 0 || height <= 0)
        return 0;
    const uint64_t n = uint64_t{3} * static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    return n > INT32_MAX ? 0 : static_cast<size_t>(n);
}

// Runs fn(piece, count) over the samples in pieces on the pool (the prescale and its inverse,
// which would otherwise leave the pool's threads waiting).
template <class Fn> void OverPieces(int16_t* samples, size_t count, Fn&& fn)
{
    constexpr size_t kPiece = size_t{1} << 17;
    const size_t pieces = (count + kPiece - 1) / kPiece;
    KytPool_For(pieces, pieces > 1, [&](size_t i) {
        const size_t at = i * kPiece;
        fn(samples + at, static_cast<int32_t>(std::min(kPiece, count - at)));
    });
}

void PlaneLayout(int16_t* work, int32_t width, int32_t height, int16_t* planes[3], int32_t steps[3])
{
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    for (int i = 0; i < 3; ++i) {
        planes[i] = work + i * n;
        steps[i] = 2 * width;
    }
}

} // namespace

void KytGfwx_GetParams(uint32_t qualityMode, KytGfwxParams* params)
{
    if (!params)
        return;
    struct Row {
        uint16_t quality;
        uint8_t chromaScale;
    };
    static const Row rows[] = {{48, 8}, {64, 4}, {96, 2}};
    const bool lossy = qualityMode >= 1 && qualityMode <= 3;
    params->quality = lossy ? rows[qualityMode - 1].quality : kLossless;
    params->chromaScale = lossy ? rows[qualityMode - 1].chromaScale : 1;
    params->blockSize = 7;
    params->filter = 0;
    params->quantization = 0;
    params->encoder = 1;
    params->scaleFactor = lossy ? 8 : 1;
    std::memcpy(params->transform, kTransformYCoCgR, 4);
}

int KytGfwx_Encode(uint8_t* output, uint32_t capacity, int32_t x, int32_t y, int32_t width, int32_t height,
                   const uint8_t* source, uint32_t sourceStride, const KytGfwxParams* params, int16_t* work)
{
    if (!source || !output || !params || !work)
        return -1;
    if (capacity < KYT_GFWX_HEADER_SIZE)
        return -1;
    const size_t samples = PlaneSamples(width, height);
    if (samples == 0 || x < 0 || y < 0)
        return -1; // the bridge refuses an empty rectangle
    int16_t* planes[3];
    int32_t steps[3];
    PlaneLayout(work, width, height, planes, steps);
    const uint8_t* src = source + static_cast<size_t>(y) * sourceStride + static_cast<size_t>(x) * 4;
    if (std::memcmp(params->transform, kTransformA710, 4) == 0)
        Xpp_RGBToA710_16s_P3AC4R(src, static_cast<int32_t>(sourceStride), planes, steps, width, height);
    else
        Xpp_RGBToYCoCgR_16s_P3AC4R(src, static_cast<int32_t>(sourceStride), planes, steps, width, height);
    if (params->quality != kLossless)
        OverPieces(work, samples, [](int16_t* p, int32_t n) { Xpp_MulC_16s_I(kPrescale, p, n); });

    uint8_t* h = output;
    std::memcpy(h, kMagic, 4);
    h[4] = KYT_GFWX_VERSION;
    h[5] = KYT_GFWX_HEADER_SIZE;
    Put16(h + 6, 0);
    PutParams(h + 8, *params);
    Put32(h + 16, static_cast<uint32_t>(width));
    Put32(h + 20, static_cast<uint32_t>(height));
    Put16(h + 24, 1);
    Put16(h + 26, 3);
    std::memcpy(h + 28, params->transform, 4);
    Put32(h + 32, 0);
    const int coded = KytGfwx_CompressPlanes(output + KYT_GFWX_HEADER_SIZE, capacity - KYT_GFWX_HEADER_SIZE, width,
                                             height, work, samples, params);
    return coded >= 1 ? coded + static_cast<int>(KYT_GFWX_HEADER_SIZE) : coded;
}

int KytGfwx_Decode(uint8_t* destination, uint32_t destinationStride, int32_t x, int32_t y, int32_t width,
                   int32_t height, const uint8_t* data, uint32_t size, KytGfwxParams* params, int16_t* work,
                   size_t workSamples, uint32_t frameWidth, uint32_t frameHeight)
{
    if (!destination || !data || !params || !work || size < KYT_GFWX_HEADER_SIZE)
        return -1;
    if (std::memcmp(data, kMagic, 4) != 0 || data[4] == 1 || data[5] < KYT_GFWX_HEADER_SIZE || data[5] > size)
        return -1;
    // The rectangle comes from the peer as well: it must lie in the frame and fit the work buffer.
    const size_t samples = PlaneSamples(width, height);
    if (samples == 0 || samples > workSamples || x < 0 || y < 0 || int64_t{x} + width > frameWidth ||
        int64_t{y} + height > frameHeight)
        return -1;
    if (static_cast<uint64_t>(x + width - 1) * 4 + 4 > destinationStride)
        return -1;
    GetParams(data + 8, params);
    std::memcpy(params->transform, data + 28, 4);
    if (Get32(data + 16) != static_cast<uint32_t>(width) || Get32(data + 20) != static_cast<uint32_t>(height))
        return -1;
    if (Get16(data + 24) != 1 || Get16(data + 26) != 3)
        return -1;
    const size_t headerSize = data[5];
    const int result =
        KytGfwx_DecompressPlanes(work, workSamples, width, height, data + headerSize, size - headerSize, params);
    if (result <= 0)
        return -1;
    if (params->quality != kLossless)
        OverPieces(work, samples, [](int16_t* p, int32_t n) { Xpp_DivC_16s_I(kPrescale, p, n); });
    int16_t* planes[3];
    int32_t steps[3];
    PlaneLayout(work, width, height, planes, steps);
    const int16_t* const src[3] = {planes[0], planes[1], planes[2]};
    uint8_t* dst = destination + static_cast<size_t>(y) * destinationStride + static_cast<size_t>(x) * 4;
    if (std::memcmp(params->transform, kTransformA710, 4) == 0)
        Xpp_A710ToRGB_16s_P3AC4R(src, steps, dst, static_cast<int32_t>(destinationStride), width, height);
    else if (std::memcmp(params->transform, kTransformYCoCgR, 4) == 0)
        Xpp_YCoCgRToRGB_16s_P3AC4R(src, steps, dst, static_cast<int32_t>(destinationStride), width, height);
    return result;
}

int KytGfwx_CompressPlanes(uint8_t* output, uint32_t capacity, int32_t width, int32_t height, int16_t* planes,
                           size_t sampleCount, const KytGfwxParams* params)
{
    if (!output || !planes || !params)
        return -1;
    const size_t samples = PlaneSamples(width, height);
    if (samples == 0 || sampleCount < samples)
        return -1;
    const gfwx::Header header = PackageHeader(width, height, *params);
    // The package's own buffer, kept per thread for the next frame. Every block of a level gets an equal slot of
    // it, so a narrow edge block's slot is as large as a full block's; 4 bytes per sample (rather than 2) plus the
    // block tables and a word of padding per block keep noisy and tiny rectangles (1 x 1 needs 24 bytes) codable.
    // What does not fit the caller's capacity still fails below.
    thread_local std::vector<uint8_t> buffer;
    buffer.resize(4 * samples + 8 * TotalBlocks(header));
    const gfwx::compress::CompressResult r =
        gfwx::compress::compress_image({planes, samples}, header, kChromaFlags, buffer);
    const size_t* length = std::get_if<size_t>(&r);
    if (!length || *length > capacity || *length > INT32_MAX)
        return -1;
    std::memcpy(output, buffer.data(), *length);
    return static_cast<int>(*length);
}

int KytGfwx_DecompressPlanes(int16_t* planes, size_t capacity, int32_t width, int32_t height, const uint8_t* stream,
                             size_t length, const KytGfwxParams* params)
{
    if (!planes || !params || (!stream && length))
        return -1;
    const size_t samples = PlaneSamples(width, height);
    if (samples == 0 || capacity < samples || params->chromaScale == 0 || params->quality == 0 ||
        params->quality > kLossless)
        return -1;
    const gfwx::Header header = PackageHeader(width, height, *params);
    const std::span<const uint8_t> data(stream, length);
    // Measure first: tables and block lengths must hold every level in full before any sample is decoded.
    const gfwx::compress::DecompressResult measured =
        gfwx::compress::decompress_image(data, header, kChromaFlags, 0, true, {});
    const size_t* next = std::get_if<size_t>(&measured);
    if (!next || *next != 0)
        return -1;
    // No clearing first: a stream that holds every level in full (checked above) sets every sample, the DC
    // and each level's coefficients in the blocks that partition the planes.
    const gfwx::compress::DecompressResult r =
        gfwx::compress::decompress_image(data, header, kChromaFlags, 0, false, {planes, samples});
    next = std::get_if<size_t>(&r);
    if (!next || *next != 0)
        return -1;
    return static_cast<int>(samples);
}
