// The parameter record of one GFWX image. The caller builds it for every call;
// the codec only reads it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gfwx {

enum class Filter : uint8_t { Linear = 0, Cubic = 1 };
enum class Encoder : uint8_t { Turbo = 0, Fast = 1, Contextual = 2 };

struct Header {
    uint32_t version = 1;       // format version; not read by the codec
    uint32_t width = 0;         // samples per row of a plane
    uint32_t height = 0;        // rows of a plane
    uint16_t layers = 1;        //
    uint16_t channels = 3;      // channels per layer
    uint16_t quality = 1024;    // 1024 is lossless
    uint8_t bit_depth = 8;      // not read by the codec
    uint8_t is_signed = 0;      // not read by the codec
    uint8_t chroma_scale = 1;   // divisor turning quality into the chroma quality; at least 1
    uint8_t block_size = 7;     // block edge as a power of two, in units of the level's step
    uint8_t filter = 0;         // Filter
    uint8_t encoder = 1;        // Encoder
    uint8_t intent = 7;         // meaning of the channels (7 RGB); not read by the codec
    uint32_t metadata_size = 0; // not read by the codec
    size_t channel_size = 0;    // width * height; not read by the codec
    size_t image_size = 0;      // 3 * width * height; not read by the codec
};

namespace header {

// chroma quality = max(1, (quality + chroma_scale / 2) / chroma_scale); chroma_scale must be at least 1.
uint32_t chroma_quality(const Header& h);
// 1 for lossless (quality exactly 1024), else 8.
uint32_t boost(const Header& h);
// 1024 * boost.
int32_t max_quality(const Header& h);
// The smallest power of two S with 2S >= width and 2S >= height.
uint64_t top_step(uint64_t width, uint64_t height);
// The coefficient coder of a record's encoder byte (values above 2 code as Fast).
Encoder encoder_kind(const Header& h);

} // namespace header
} // namespace gfwx
