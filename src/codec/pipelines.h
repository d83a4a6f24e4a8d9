// The vectorised, row-parallel colour-conversion pipelines behind the process-wide primitive table's Copy slot and
// its four YCoCg-R slots. Each pipeline takes descriptions of its buffers, answers size queries (arguments with
// neither host storage nor a device handle), validates the buffers before writing anything and computes each output
// plane in its own pass, one task per row on the process-wide data-parallel pool, 16 pixels per vector step; the
// forward conversions from RGB compute their three planes in one pass over bands of rows.
// The _brevan entry points take the ordinary primitive arguments and describe the caller's memory.
#pragma once

#include <cstdint>

// Element types of a buffer (one lane).
enum KytPipelineTypeCode : uint8_t { KYT_PIPELINE_TYPE_INT = 0, KYT_PIPELINE_TYPE_UINT = 1 };
struct KytPipelineType {
    uint8_t code; // KytPipelineTypeCode
    uint8_t bits; // 8, 16 or 32
    uint16_t lanes;
};

struct KytPipelineDim {
    int32_t min;
    int32_t extent;
    int32_t stride; // in elements
    uint32_t flags; // 0
};

// A buffer description: the host address is that of the element at the minimum coordinates.
struct KytPipelineBuffer {
    uint64_t device;              // the runtime's device handle: 0 here
    const void* device_interface; // null here
    uint8_t* host;
    uint64_t flags; // 1: the host memory holds the current data
    KytPipelineType type;
    int32_t dimensions;    // 2 or 3
    KytPipelineDim dim[3]; // 3-dimensional pixels: channel, x, y; 2-dimensional: x, y
};

// Error codes of the runtime's error reporting.
constexpr int KYT_PIPELINE_ERROR_NULL_BUFFER = -1;
constexpr int KYT_PIPELINE_ERROR_BAD_TYPE = -2;
constexpr int KYT_PIPELINE_ERROR_BAD_DIMENSIONS = -3;
constexpr int KYT_PIPELINE_ERROR_ACCESS_OUT_OF_BOUNDS = -4;
constexpr int KYT_PIPELINE_ERROR_NEGATIVE_EXTENT = -5;
constexpr int KYT_PIPELINE_ERROR_CONSTRAINT_VIOLATED = -6;
constexpr int KYT_PIPELINE_ERROR_BUFFER_TOO_LARGE = -7;
constexpr int KYT_PIPELINE_ERROR_NO_HOST = -8;

namespace pipelines {

// 0 on success (or after answering size queries), else one of the negative codes above.
int RgbToYCoCgR(KytPipelineBuffer* inputRgb, KytPipelineBuffer* outputY, KytPipelineBuffer* outputCo,
                KytPipelineBuffer* outputCg);
int YCoCgRToRgb(KytPipelineBuffer* inputY, KytPipelineBuffer* inputCo, KytPipelineBuffer* inputCg,
                KytPipelineBuffer* outputRgb);
int RgbToYCoCgR420(KytPipelineBuffer* inputRgb, KytPipelineBuffer* outputY, KytPipelineBuffer* outputCo,
                   KytPipelineBuffer* outputCg);
int YCoCgR420ToRgb(KytPipelineBuffer* inputY, KytPipelineBuffer* inputCo, KytPipelineBuffer* inputCg,
                   KytPipelineBuffer* outputRgb);
int Copy(KytPipelineBuffer* input, KytPipelineBuffer* output);

} // namespace pipelines

// The runtime of the pipelines: runs task(index, closure) for every index of [min, min + extent) on the pool and
// returns 0, or the first non-zero task result.
int KytPipeline_DoParFor(int (*task)(int32_t index, void* closure), int32_t min, int32_t extent, void* closure);

// The vector form of the one-pass RGB to YCoCg-R conversions (16-bit and 4:2:0), chosen at the first call from the
// processor (AVX2 where it has it, else SSE2). All forms write the same bytes.
constexpr int32_t KYT_PIPELINE_SIMD_NONE = 0; // the portable form
constexpr int32_t KYT_PIPELINE_SIMD_SSE2 = 1;
constexpr int32_t KYT_PIPELINE_SIMD_AVX2 = 2;
// Chooses a form for the rest of the process (for tests and benchmarks): a level the processor lacks, or a negative
// one, chooses the best it has. Returns the level chosen.
int32_t KytPipeline_SetSimd(int32_t level);
int32_t KytPipeline_GetSimd();

// Entry points with the arguments of the primitive table's slots. Each returns 0, except that the 4:2:0 inverse
// returns -1 when its pipeline refused the call (nothing converted), so that a caller does not count it as drawn.
// Xpp_YCoCgR420ToRGB_8u_P3AC4R_brevan converts every pixel of an odd-sized region: its chroma planes are read as
// (width + 1) / 2 by (height + 1) / 2 samples, the chroma of the last column and row included.
int Xpp_RGBToYCoCgR420_8u_P3AC4R_brevan(const uint8_t* src, int32_t srcStep, uint8_t* dst[3], const int32_t dstStep[3],
                                        int32_t width, int32_t height);
int Xpp_YCoCgR420ToRGB_8u_P3AC4R_brevan(const uint8_t* const src[3], const int32_t srcStep[3], uint8_t* dst,
                                        int32_t dstStep, int32_t width, int32_t height);
int Xpp_RGBToYCoCgR_16s_P3AC4R_brevan(const uint8_t* src, int32_t srcStep, int16_t* dst[3], const int32_t dstStep[3],
                                      int32_t width, int32_t height);
int Xpp_YCoCgRToRGB_16s_P3AC4R_brevan(const int16_t* const src[3], const int32_t srcStep[3], uint8_t* dst,
                                      int32_t dstStep, int32_t width, int32_t height);
int Xpp_Copy_brevan(uint8_t* dst, int32_t dstStep, int32_t dstX, int32_t dstY, int32_t width, int32_t height,
                    const uint8_t* src, int32_t srcStep, int32_t srcX, int32_t srcY);
