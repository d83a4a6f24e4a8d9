// KytGfwx, the GFWX coder behind codec id 3: an RGB32 rectangle becomes three planes of signed 16-bit samples
// (reversible YCoCg-R, "A711", or "A710"), scaled up by 8 for the lossy quality modes, wavelet-coded by the GFWX
// package and preceded by a 36-byte header:
//   0 "GFWX", 4 version (2), 5 header size (36), 6 reserved, 8 parameter bytes 0..7, 16 width, 20 height,
//   24 layers (1), 26 channels (3), 28 transform tag, 32 reserved, 36 coded stream; little-endian.
// Plain functions without state: the codec framework owns the parameter record and the work buffer.
#pragma once

#include <cstddef>
#include <cstdint>

// 12 bytes, filled per quality mode and copied byte for byte into the header.
struct KytGfwxParams {
    uint16_t quality;     // 1 to 1024; 1024 is lossless
    uint8_t chromaScale;  // chroma quality = quality / chroma scale
    uint8_t blockSize;    // block edge as a power of two
    uint8_t filter;       // 0 linear, 1 cubic
    uint8_t quantization; // 0 (scalar)
    uint8_t encoder;      // 0 turbo, 1 fast, 2 contextual
    uint8_t scaleFactor;  // 8 for the lossy modes, 1 for lossless; carried, not read by the coder
    char transform[4];    // "A711" (YCoCg-R) or "A710"
};
static_assert(sizeof(KytGfwxParams) == 12);

constexpr size_t KYT_GFWX_HEADER_SIZE = 36;
constexpr uint8_t KYT_GFWX_VERSION = 2;

// Fills params for quality mode 1 Low, 2 Medium, 3 High, or 4 Full (and any other value).
void KytGfwx_GetParams(uint32_t qualityMode, KytGfwxParams* params);

// Codes the rectangle of an RGB32 frame (source addresses the whole frame) through work, which holds at least
// width * height * 3 samples. The coded size (header included), or -1.
int KytGfwx_Encode(uint8_t* output, uint32_t capacity, int32_t x, int32_t y, int32_t width, int32_t height,
                   const uint8_t* source, uint32_t sourceStride, const KytGfwxParams* params, int16_t* work);

// Decodes a peer's update into the rectangle of an RGB32 frame of frameWidth x frameHeight pixels (destination
// addresses the whole frame), through work of workSamples samples. params is overwritten from the header. The
// decoded sample count (width * height * 3), or -1: for a foreign magic, version 1, a short header, a header whose
// size or counts differ from the rectangle, a rectangle outside the frame or larger than the work buffer, and a
// stream that does not decode in full; nothing is written to the destination then.
int KytGfwx_Decode(uint8_t* destination, uint32_t destinationStride, int32_t x, int32_t y, int32_t width,
                   int32_t height, const uint8_t* data, uint32_t size, KytGfwxParams* params, int16_t* work,
                   size_t workSamples, uint32_t frameWidth, uint32_t frameHeight);

// The bridge to the GFWX package. Codes the three consecutive planes (sampleCount samples, at least
// width * height * 3; overwritten) into output: bytes of coded stream, or -1.
int KytGfwx_CompressPlanes(uint8_t* output, uint32_t capacity, int32_t width, int32_t height, int16_t* planes,
                           size_t sampleCount, const KytGfwxParams* params);
// Decodes a coded stream into planes (capacity in samples): width * height * 3, or -1 (also for a stream that
// does not hold every level in full).
int KytGfwx_DecompressPlanes(int16_t* planes, size_t capacity, int32_t width, int32_t height, const uint8_t* stream,
                             size_t length, const KytGfwxParams* params);
