// Compare, copy, move, alpha and scaling primitives on images of 4-byte pixels (blue, green, red, alpha); pixel
// (x, y) lies at base + y * step + x * 4, a step is in bytes.
//
// Compare, Copy and Move have a portable form (suffix _generic) and an SSE2 form (suffix _sse2) with the same
// results; they are reached through the primitive table (codec/primitives.h). Only Xpp_Scale_8u_C4R checks its
// arguments; the others leave pointers, steps and sizes to the caller.
#pragma once

#include <cstdint>

#include "core/proto.h"

// Compares two images in 16x16 tiles from the region's top-left pixel: 1 with the bounding box of the changed tiles
// (limited to the region), or 0 with a rectangle of zeros when nothing differs or a size is 0 or negative.
int Xpp_Compare32_generic(const uint8_t* first, int32_t firstStep, const uint8_t* second, int32_t secondStep,
                          int32_t width, int32_t height, KytEdgeRect* rect);
int Xpp_Compare32_sse2(const uint8_t* first, int32_t firstStep, const uint8_t* second, int32_t secondStep,
                       int32_t width, int32_t height, KytEdgeRect* rect);
// Compares two 8-bit planes (width in bytes) in groups of 4 bytes: 1 with the changed area aligned to 4 on every
// side and limited to the plane, or 0 with a rectangle of zeros.
int Xpp_Compare8_generic(const uint8_t* first, int32_t firstStep, const uint8_t* second, int32_t secondStep,
                         int32_t width, int32_t height, KytEdgeRect* rect);
int Xpp_Compare8_sse2(const uint8_t* first, int32_t firstStep, const uint8_t* second, int32_t secondStep, int32_t width,
                      int32_t height, KytEdgeRect* rect);
// Copies a region between two images that do not overlap; a negative step stands for width * 4. The SSE2 form
// writes with streaming stores when both starts are 16-byte aligned, both steps multiples of 16 and the width is at
// least 128 pixels. 0.
int Xpp_Copy_generic(uint8_t* dst, int32_t dstStep, int32_t dstX, int32_t dstY, int32_t width, int32_t height,
                     const uint8_t* src, int32_t srcStep, int32_t srcX, int32_t srcY);
int Xpp_Copy_sse2(uint8_t* dst, int32_t dstStep, int32_t dstX, int32_t dstY, int32_t width, int32_t height,
                  const uint8_t* src, int32_t srcStep, int32_t srcX, int32_t srcY);
// Moves a region within one image, overlap-safe in every direction; a negative step stands for width * 4. 0.
int Xpp_Move_generic(uint8_t* image, int32_t step, int32_t dstX, int32_t dstY, int32_t width, int32_t height,
                     int32_t srcX, int32_t srcY);
int Xpp_Move_sse2(uint8_t* image, int32_t step, int32_t dstX, int32_t dstY, int32_t width, int32_t height, int32_t srcX,
                  int32_t srcY);

// Blue, green and red become channel * alpha / 255 (truncated); alpha is copied. The images may be the same. 0.
int Xpp_MultiplyAlpha(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, int32_t width,
                      int32_t height);
// Blue, green and red become channel * 255 / alpha (truncated, at most 255); a pixel of alpha 0 gets colours 0.
// Alpha is copied. 0.
int Xpp_UnmultiplyAlpha(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, int32_t width,
                        int32_t height);
// Scales a 4-channel image with libyuv's ARGBScale; filter 0 none, 1 linear, 3 box, any other value bilinear. 0, or
// -1 when the scaler rejects its arguments (a null image, a source size of 0 or above 32768, a destination size of
// 0 or less).
int Xpp_Scale_8u_C4R(const uint8_t* src, int32_t srcStep, int32_t srcWidth, int32_t srcHeight, uint8_t* dst,
                     int32_t dstStep, int32_t dstWidth, int32_t dstHeight, int32_t filter);
// The same scaling, but only the destination's clip rectangle (clipX, clipY, clipWidth, clipHeight) is written, with
// the pixels the whole scaling gives there (dst still addresses the whole destination). 0, or -1 as above and for a
// clip rectangle that is empty or leaves the destination.
int Xpp_ScaleClip_8u_C4R(const uint8_t* src, int32_t srcStep, int32_t srcWidth, int32_t srcHeight, uint8_t* dst,
                         int32_t dstStep, int32_t dstWidth, int32_t dstHeight, int32_t clipX, int32_t clipY,
                         int32_t clipWidth, int32_t clipHeight, int32_t filter);
