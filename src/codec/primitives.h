// The table of the eight image primitives that have several forms, the process-wide instance, the dispatching
// entry points and the processor's SIMD level.
//
// Primitive names are Xpp_<operation>_<sample type><layout>: 8u unsigned 8-bit, 16s signed 16-bit, C4R interleaved
// 4-channel pixels with a row step, AC4R 4-channel pixels whose fourth channel is ignored when read and written as
// 255, P3 three planes with their own steps, P3AC4R a conversion between three planes and an AC4R image, _I in
// place. Steps are in bytes, sizes in pixels (bytes for Compare8).
#pragma once

#include <cstdint>

#include "codec/color.h"
#include "codec/image.h"
#include "core/proto.h"

using XppCompare32Fn = int (*)(const uint8_t* first, int32_t firstStep, const uint8_t* second, int32_t secondStep,
                               int32_t width, int32_t height, KytEdgeRect* rect);
using XppCompare8Fn = int (*)(const uint8_t* first, int32_t firstStep, const uint8_t* second, int32_t secondStep,
                              int32_t width, int32_t height, KytEdgeRect* rect);
using XppCopyFn = int (*)(uint8_t* dst, int32_t dstStep, int32_t dstX, int32_t dstY, int32_t width, int32_t height,
                          const uint8_t* src, int32_t srcStep, int32_t srcX, int32_t srcY);
using XppMoveFn = int (*)(uint8_t* image, int32_t step, int32_t dstX, int32_t dstY, int32_t width, int32_t height,
                          int32_t srcX, int32_t srcY);
using XppYCoCgRToRGB16sFn = int (*)(const int16_t* const src[3], const int32_t srcStep[3], uint8_t* dst,
                                    int32_t dstStep, int32_t width, int32_t height);
using XppRGBToYCoCgR16sFn = int (*)(const uint8_t* src, int32_t srcStep, int16_t* dst[3], const int32_t dstStep[3],
                                    int32_t width, int32_t height);
using XppYCoCgR420ToRGB8uFn = int (*)(const uint8_t* const src[3], const int32_t srcStep[3], uint8_t* dst,
                                      int32_t dstStep, int32_t width, int32_t height);
using XppRGBToYCoCgR4208uFn = int (*)(const uint8_t* src, int32_t srcStep, uint8_t* dst[3], const int32_t dstStep[3],
                                      int32_t width, int32_t height);

// The eight slots, in this order.
struct XppPrimitives {
    XppCompare32Fn Compare32;
    XppCompare8Fn Compare8;
    XppCopyFn Copy;
    XppMoveFn Move;
    XppYCoCgRToRGB16sFn YCoCgRToRGB_16s;
    XppRGBToYCoCgR16sFn RGBToYCoCgR_16s;
    XppYCoCgR420ToRGB8uFn YCoCgR420ToRGB_8u;
    XppRGBToYCoCgR4208uFn RGBToYCoCgR420_8u;
};

// Back ends of XppPrimitives_Init; later ones override earlier ones in the slots they offer.
constexpr uint32_t XPP_PRIMITIVES_GENERIC = 1;   // all eight slots
constexpr uint32_t XPP_PRIMITIVES_SSE2 = 2;      // slots 0, 1, 2, 3, 6, 7
constexpr uint32_t XPP_PRIMITIVES_PIPELINES = 4; // slots 2, 4, 5, 6, 7

// SIMD levels.
constexpr int32_t XPP_SIMD_UNPROBED = -1;
constexpr int32_t XPP_SIMD_NONE = 0;
constexpr int32_t XPP_SIMD_SSE2 = 1;
// Set to "1", the probe records XPP_SIMD_NONE; the process-wide table is the same either way.
constexpr const char* XPP_SIMD_FORCENONE_ENV = "SIMD_FORCENONE";

// The process-wide table, filled at the first call and never changed afterwards; the caller neither frees nor
// changes it.
XppPrimitives* XppPrimitives_Get();
// Fills a caller's table from the back-end flags: 1 when the flags held a back-end bit, else 0 (all slots null). A
// null table returns 0.
int XppPrimitives_Init(XppPrimitives* primitives, uint32_t flags);

// Dispatching entry points: the slot of the same name of the process-wide table.
int Xpp_Compare32(const uint8_t* first, int32_t firstStep, const uint8_t* second, int32_t secondStep, int32_t width,
                  int32_t height, KytEdgeRect* rect);
int Xpp_Compare8(const uint8_t* first, int32_t firstStep, const uint8_t* second, int32_t secondStep, int32_t width,
                 int32_t height, KytEdgeRect* rect);
int Xpp_Copy(uint8_t* dst, int32_t dstStep, int32_t dstX, int32_t dstY, int32_t width, int32_t height,
             const uint8_t* src, int32_t srcStep, int32_t srcX, int32_t srcY);
int Xpp_Move(uint8_t* image, int32_t step, int32_t dstX, int32_t dstY, int32_t width, int32_t height, int32_t srcX,
             int32_t srcY);
int Xpp_YCoCgRToRGB_16s_P3AC4R(const int16_t* const src[3], const int32_t srcStep[3], uint8_t* dst, int32_t dstStep,
                               int32_t width, int32_t height);
int Xpp_RGBToYCoCgR_16s_P3AC4R(const uint8_t* src, int32_t srcStep, int16_t* dst[3], const int32_t dstStep[3],
                               int32_t width, int32_t height);
int Xpp_YCoCgR420ToRGB_8u_P3AC4R(const uint8_t* const src[3], const int32_t srcStep[3], uint8_t* dst, int32_t dstStep,
                                 int32_t width, int32_t height);
int Xpp_RGBToYCoCgR420_8u_P3AC4R(const uint8_t* src, int32_t srcStep, uint8_t* dst[3], const int32_t dstStep[3],
                                 int32_t width, int32_t height);

// Probes the SIMD level once (CPUID's SSE2 bit, then SIMD_FORCENONE) and returns it; a level already stored is
// returned unchanged.
int32_t Xpp_SimdInit();
// The stored level, without probing.
int32_t Xpp_SimdGet();
// Stores any level and returns it.
int32_t Xpp_SimdSet(int32_t level);
// Forgets the stored level and probes again.
int32_t Xpp_SimdAuto();
