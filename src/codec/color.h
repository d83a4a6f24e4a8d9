// Colour conversions between 32-bit pixels (bytes blue, green, red, fourth byte; the fourth is ignored when read and
// written as 255) and colour planes, and in-place scaling of 16-bit values.
//
// Planes come as three pointers and three row steps in bytes, in the order each function names. Every conversion
// returns 0 and checks nothing: pointers, steps and sizes are the caller's to make valid.
//
// Each conversion has a portable form (suffix _generic) and an SSE2 form (suffix _sse2) that write the same bytes;
// the unsuffixed names of the YCbCr, A710, multiply and divide operations are the forms the program calls. The four
// YCoCg-R operations are reached through the primitive table (codec/primitives.h).
#pragma once

#include <cstdint>

// RGB to YCoCg-R 4:2:0, 8-bit: planes Y, Co8, Cg8. Whole 2x2 blocks only: an odd last column or row is neither read
// nor written.
int Xpp_RGBToYCoCgR420_8u_P3AC4R_generic(const uint8_t* src, int32_t srcStep, uint8_t* dst[3], const int32_t dstStep[3],
                                         int32_t width, int32_t height);
int Xpp_RGBToYCoCgR420_8u_P3AC4R_sse2(const uint8_t* src, int32_t srcStep, uint8_t* dst[3], const int32_t dstStep[3],
                                      int32_t width, int32_t height);
// YCoCg-R 4:2:0 to RGB, 8-bit: the same blocks; every pixel of a block uses the block's chroma.
int Xpp_YCoCgR420ToRGB_8u_P3AC4R_generic(const uint8_t* const src[3], const int32_t srcStep[3], uint8_t* dst,
                                         int32_t dstStep, int32_t width, int32_t height);
int Xpp_YCoCgR420ToRGB_8u_P3AC4R_sse2(const uint8_t* const src[3], const int32_t srcStep[3], uint8_t* dst,
                                      int32_t dstStep, int32_t width, int32_t height);
// RGB to YCoCg-R, 16-bit: planes Y - 128, Co, Cg, one sample per pixel.
int Xpp_RGBToYCoCgR_16s_P3AC4R_generic(const uint8_t* src, int32_t srcStep, int16_t* dst[3], const int32_t dstStep[3],
                                       int32_t width, int32_t height);
int Xpp_RGBToYCoCgR_16s_P3AC4R_sse2(const uint8_t* src, int32_t srcStep, int16_t* dst[3], const int32_t dstStep[3],
                                    int32_t width, int32_t height);
// YCoCg-R, 16-bit, to RGB; any 16-bit sample values (computed in 32 bits, clamped).
int Xpp_YCoCgRToRGB_16s_P3AC4R_generic(const int16_t* const src[3], const int32_t srcStep[3], uint8_t* dst,
                                       int32_t dstStep, int32_t width, int32_t height);
int Xpp_YCoCgRToRGB_16s_P3AC4R_sse2(const int16_t* const src[3], const int32_t srcStep[3], uint8_t* dst,
                                    int32_t dstStep, int32_t width, int32_t height);

// RGB to YCbCr 4:2:0 (integer BT.709, full range): planes Y, Cb, Cr; (width + 1) / 2 by (height + 1) / 2 chroma
// samples, the sums of an edge block divided by 4 whatever its pixel count. The unsuffixed form is the AVX2 form on
// a processor that has AVX2, else the SSE2 form.
int Xpp_RGBToYCbCr420_8u_P3AC4R(const uint8_t* src, int32_t srcStep, uint8_t* dst[3], const int32_t dstStep[3],
                                int32_t width, int32_t height);
int Xpp_RGBToYCbCr420_8u_P3AC4R_generic(const uint8_t* src, int32_t srcStep, uint8_t* dst[3], const int32_t dstStep[3],
                                        int32_t width, int32_t height);
int Xpp_RGBToYCbCr420_8u_P3AC4R_sse2(const uint8_t* src, int32_t srcStep, uint8_t* dst[3], const int32_t dstStep[3],
                                     int32_t width, int32_t height);
// The same bytes with AVX2 instructions: for a processor that has them (the unsuffixed form checks).
int Xpp_RGBToYCbCr420_8u_P3AC4R_avx2(const uint8_t* src, int32_t srcStep, uint8_t* dst[3], const int32_t dstStep[3],
                                     int32_t width, int32_t height);
// YCbCr 4:2:0 to RGB; writes exactly width x height pixels.
int Xpp_YCbCr420ToRGB_8u_P3AC4R(const uint8_t* const src[3], const int32_t srcStep[3], uint8_t* dst, int32_t dstStep,
                                int32_t width, int32_t height);
int Xpp_YCbCr420ToRGB_8u_P3AC4R_generic(const uint8_t* const src[3], const int32_t srcStep[3], uint8_t* dst,
                                        int32_t dstStep, int32_t width, int32_t height);
int Xpp_YCbCr420ToRGB_8u_P3AC4R_sse2(const uint8_t* const src[3], const int32_t srcStep[3], uint8_t* dst,
                                     int32_t dstStep, int32_t width, int32_t height);

// The lossless A710 transform, 16-bit planes 0, 1, 2, and back.
int Xpp_RGBToA710_16s_P3AC4R(const uint8_t* src, int32_t srcStep, int16_t* dst[3], const int32_t dstStep[3],
                             int32_t width, int32_t height);
int Xpp_RGBToA710_16s_P3AC4R_generic(const uint8_t* src, int32_t srcStep, int16_t* dst[3], const int32_t dstStep[3],
                                     int32_t width, int32_t height);
int Xpp_RGBToA710_16s_P3AC4R_sse2(const uint8_t* src, int32_t srcStep, int16_t* dst[3], const int32_t dstStep[3],
                                  int32_t width, int32_t height);
int Xpp_A710ToRGB_16s_P3AC4R(const int16_t* const src[3], const int32_t srcStep[3], uint8_t* dst, int32_t dstStep,
                             int32_t width, int32_t height);
int Xpp_A710ToRGB_16s_P3AC4R_generic(const int16_t* const src[3], const int32_t srcStep[3], uint8_t* dst,
                                     int32_t dstStep, int32_t width, int32_t height);
int Xpp_A710ToRGB_16s_P3AC4R_sse2(const int16_t* const src[3], const int32_t srcStep[3], uint8_t* dst, int32_t dstStep,
                                  int32_t width, int32_t height);

// Each of count values becomes value * factor truncated to 16 bits (wrapping).
int Xpp_MulC_16s_I(int16_t factor, int16_t* values, int32_t count);
int Xpp_MulC_16s_I_generic(int16_t factor, int16_t* values, int32_t count);
int Xpp_MulC_16s_I_sse2(int16_t factor, int16_t* values, int32_t count);
// Each of count values becomes value / divisor, truncated toward zero and to 16 bits (-32768 / -1 gives -32768).
// A divisor of 0 leaves the values as they are.
int Xpp_DivC_16s_I(int16_t divisor, int16_t* values, int32_t count);
int Xpp_DivC_16s_I_generic(int16_t divisor, int16_t* values, int32_t count);
int Xpp_DivC_16s_I_sse2(int16_t divisor, int16_t* values, int32_t count);
