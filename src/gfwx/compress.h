// The GFWX entry points and the level loop. The coded stream is one level record
// per step s from the top step down to 1; a level record is a table of block lengths
// (32-bit little-endian, in words) followed by the blocks, each a whole number of
// 32-bit words, with no gaps.
#pragma once

#include "gfwx/encode.h"
#include "gfwx/header.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

namespace gfwx::compress {

struct CompressError {
    enum class Kind : uint8_t { Overflow, Io };
    Kind kind = Kind::Overflow;
    encode::IoError io; // the writer's error for Io
    size_t block = 0;   // for Io: the index of the block (the lowest of those that failed)
};

enum class DecompressError : uint8_t { Malformed };

// Bytes written, or the error.
using CompressResult = std::variant<size_t, CompressError>;
// 0 when every level asked for was present in full, else the next point of interest
// (the stream length that would decode one more level), or the error.
using DecompressResult = std::variant<size_t, DecompressError>;

// Codes the planes of samples (layers * channels planes of width * height samples,
// overwritten with the quantised coefficients) into out; one chroma flag per plane.
CompressResult compress_image(std::span<int16_t> samples, const Header& header, std::span<const bool> isChroma,
                              std::span<uint8_t> out);

// Decodes data into samples (planes of ceil(width / 2^d) x ceil(height / 2^d) samples);
// with test set only the tables are read and samples is left alone.
DecompressResult decompress_image(std::span<const uint8_t> data, const Header& header, std::span<const bool> isChroma,
                                  uint32_t downsampling, bool test, std::span<int16_t> samples);

// The level loop of the decoder: fills samples with coefficients.
DecompressResult decode_levels(std::span<const uint8_t> data, const Header& header, std::span<const bool> isChroma,
                               uint32_t downsampling, bool test, std::span<int16_t> samples);

// One block of one level.
struct BlockDescriptor {
    size_t index = 0;           // block index k
    int16_t* samples = nullptr; // the sample array
    size_t stride = 0;          // row length (reduced width for the decoder)
    size_t planeSize = 0;       // samples per plane
    size_t planeStart = 0;      // first sample of the plane in the array
    size_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    size_t plane = 0;        // plane index
    size_t step = 0;         // level step (reduced for the decoder)
    uint8_t* slot = nullptr; // compressor: the block's fixed slot
    size_t slotSize = 0;
    std::span<const uint8_t> piece; // decompressor: the block's bytes
};

struct BlockResult {
    size_t index = 0;
    size_t bytes = 0;
    encode::IoError error;
};

// Codes one block into its slot and pads to a word boundary.
BlockResult encode_block_job(const BlockDescriptor& block, const Header& header, std::span<const bool> isChroma,
                             bool hasDc);
// Decodes one block from its piece when the piece holds the whole block (expected bytes).
encode::IoError decode_block_job(const BlockDescriptor& block, const Header& header, std::span<const bool> isChroma,
                                 bool hasDc, uint64_t expected, uint32_t downsampling, bool test);

// Lifts then quantises plane p (width x height) of samples; its passes go to the pool only when
// splitPlane is set.
void transform_plane(std::span<int16_t> samples, const Header& header, size_t p, bool isChroma, bool splitPlane);
// Dequantises then inverse-lifts plane p of a (reduced) width x height array, likewise.
void reconstruct_plane(std::span<int16_t> samples, const Header& header, size_t width, size_t height, size_t p,
                       bool isChroma, uint32_t downsampling, bool splitPlane);

// Planes from which the planes alone, side by side on the pool, keep it busy enough: with this many
// planes or more each plane's passes run on one thread (splitting them as well adds a start and end
// of the pool per pass, about 30 per plane at 1080p, whose idle workers cost more CPU than the
// split saves in wall time).
inline constexpr size_t kPlanesWithoutSplit = 3;

// Coefficients of one level (over all planes) above which its blocks are coded on the pool.
inline constexpr size_t kBlockParallelThreshold = 65536;

} // namespace gfwx::compress
