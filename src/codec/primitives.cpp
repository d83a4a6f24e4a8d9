/*
 * Dispatches the compare, copy, move and YCoCg-R primitives through tables of function pointers.
 * The public wrappers share one process-wide table, built on first use with SSE2 compares and
 * moves and with the pipelines in the remaining slots. Callers can also fill a table of their own
 * from flags, where later groups overwrite earlier ones. A separate atomic level records the SIMD
 * probe; it is reported to callers, but neither way of filling a table reads it to choose a
 * function.
 */
#include "codec/primitives.h"

#include <cpuid.h>

#include "codec/pipelines.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Relaxed ordering is enough because the level is a lone integer that publishes no other data;
// threads racing through the first probe each compute it for themselves.
std::atomic<int32_t> g_simdLevel{XPP_SIMD_UNPROBED};

// The generated, row-parallel pipelines' entry points.
void SetPipelineSlots(XppPrimitives* p)
{
    // Compare32, Compare8 and Move have no pipeline form, so these five assignments leave whatever
    // the table already holds there.
    p->Copy = Xpp_Copy_brevan;
    p->YCoCgRToRGB_16s = Xpp_YCoCgRToRGB_16s_P3AC4R_brevan;
    p->RGBToYCoCgR_16s = Xpp_RGBToYCoCgR_16s_P3AC4R_brevan;
    p->YCoCgR420ToRGB_8u = Xpp_YCoCgR420ToRGB_8u_P3AC4R_brevan;
    p->RGBToYCoCgR420_8u = Xpp_RGBToYCoCgR420_8u_P3AC4R_brevan;
}

XppPrimitives MakeProcessTable()
{
    // Called for its side effect of recording the level; the result is dropped and the slots below
    // are the same at every level.
    Xpp_SimdInit();
    XppPrimitives p{};
    p.Compare32 = Xpp_Compare32_sse2;
    p.Compare8 = Xpp_Compare8_sse2;
    p.Move = Xpp_Move_sse2;
    SetPipelineSlots(&p);
    return p;
}

} // namespace

XppPrimitives* XppPrimitives_Get()
{
    // Filled once, by the first caller; every later call reads the same, unchanging table.
    static XppPrimitives table = MakeProcessTable();
    return &table;
}

int XppPrimitives_Init(XppPrimitives* primitives, uint32_t flags)
{
    if (!primitives)
        return 0;
    Xpp_SimdInit();
    // Slots that no requested group fills stay null, so a table made with the pipelines flag alone
    // has no Compare or Move to call.
    std::memset(primitives, 0, sizeof(*primitives));
    if (flags & XPP_PRIMITIVES_GENERIC) {
        primitives->Compare32 = Xpp_Compare32_generic;
        primitives->Compare8 = Xpp_Compare8_generic;
        primitives->Copy = Xpp_Copy_generic;
        primitives->Move = Xpp_Move_generic;
        primitives->YCoCgRToRGB_16s = Xpp_YCoCgRToRGB_16s_P3AC4R_generic;
        primitives->RGBToYCoCgR_16s = Xpp_RGBToYCoCgR_16s_P3AC4R_generic;
        primitives->YCoCgR420ToRGB_8u = Xpp_YCoCgR420ToRGB_8u_P3AC4R_generic;
        primitives->RGBToYCoCgR420_8u = Xpp_RGBToYCoCgR420_8u_P3AC4R_generic;
    }
    // Runs after the generic group so that it wins where both are requested. It has no 16-bit
    // colour conversions: generic plus SSE2 keeps the generic ones, while SSE2 alone leaves those
    // two slots null.
    if (flags & XPP_PRIMITIVES_SSE2) {
        primitives->Compare32 = Xpp_Compare32_sse2;
        primitives->Compare8 = Xpp_Compare8_sse2;
        primitives->Copy = Xpp_Copy_sse2;
        primitives->Move = Xpp_Move_sse2;
        primitives->YCoCgR420ToRGB_8u = Xpp_YCoCgR420ToRGB_8u_P3AC4R_sse2;
        primitives->RGBToYCoCgR420_8u = Xpp_RGBToYCoCgR420_8u_P3AC4R_sse2;
    }
    if (flags & XPP_PRIMITIVES_PIPELINES)
        SetPipelineSlots(primitives);
    // Returns 0 for a null table or when no known group was requested; in the latter case the
    // table has still been cleared.
    return (flags & (XPP_PRIMITIVES_GENERIC | XPP_PRIMITIVES_SSE2 | XPP_PRIMITIVES_PIPELINES)) ? 1 : 0;
}

int Xpp_Compare32(const uint8_t* first, int32_t firstStep, const uint8_t* second, int32_t secondStep, int32_t width,
                  int32_t height, KytEdgeRect* rect)
{
    return XppPrimitives_Get()->Compare32(first, firstStep, second, secondStep, width, height, rect);
}

int Xpp_Compare8(const uint8_t* first, int32_t firstStep, const uint8_t* second, int32_t secondStep, int32_t width,
                 int32_t height, KytEdgeRect* rect)
{
    return XppPrimitives_Get()->Compare8(first, firstStep, second, secondStep, width, height, rect);
}

int Xpp_Copy(uint8_t* dst, int32_t dstStep, int32_t dstX, int32_t dstY, int32_t width, int32_t height,
             const uint8_t* src, int32_t srcStep, int32_t srcX, int32_t srcY)
{
    return XppPrimitives_Get()->Copy(dst, dstStep, dstX, dstY, width, height, src, srcStep, srcX, srcY);
}

int Xpp_Move(uint8_t* image, int32_t step, int32_t dstX, int32_t dstY, int32_t width, int32_t height, int32_t srcX,
             int32_t srcY)
{
    return XppPrimitives_Get()->Move(image, step, dstX, dstY, width, height, srcX, srcY);
}

int Xpp_YCoCgRToRGB_16s_P3AC4R(const int16_t* const src[3], const int32_t srcStep[3], uint8_t* dst, int32_t dstStep,
                               int32_t width, int32_t height)
{
    return XppPrimitives_Get()->YCoCgRToRGB_16s(src, srcStep, dst, dstStep, width, height);
}

int Xpp_RGBToYCoCgR_16s_P3AC4R(const uint8_t* src, int32_t srcStep, int16_t* dst[3], const int32_t dstStep[3],
                               int32_t width, int32_t height)
{
    return XppPrimitives_Get()->RGBToYCoCgR_16s(src, srcStep, dst, dstStep, width, height);
}

int Xpp_YCoCgR420ToRGB_8u_P3AC4R(const uint8_t* const src[3], const int32_t srcStep[3], uint8_t* dst, int32_t dstStep,
                                 int32_t width, int32_t height)
{
    // The result is passed through because the pipeline form returns -1 when it converted nothing.
    return XppPrimitives_Get()->YCoCgR420ToRGB_8u(src, srcStep, dst, dstStep, width, height);
}

int Xpp_RGBToYCoCgR420_8u_P3AC4R(const uint8_t* src, int32_t srcStep, uint8_t* dst[3], const int32_t dstStep[3],
                                 int32_t width, int32_t height)
{
    return XppPrimitives_Get()->RGBToYCoCgR420_8u(src, srcStep, dst, dstStep, width, height);
}

int32_t Xpp_SimdInit()
{
    int32_t level = g_simdLevel.load(std::memory_order_relaxed);
    if (level != XPP_SIMD_UNPROBED)
        return level;
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Bit 26 of EDX in CPUID leaf 1 reports SSE2; the call returns 0 when the leaf is unavailable.
    if (__get_cpuid_count(1, 0, &eax, &ebx, &ecx, &edx) && (edx & (1u << 26)))
        level = XPP_SIMD_SSE2;
    // Read after the probe so that it overrides the result; only the exact value "1" counts, so
    // "true" or "01" changes nothing.
    const char* force = std::getenv(XPP_SIMD_FORCENONE_ENV);
    if (force && std::strcmp(force, "1") == 0)
        level = XPP_SIMD_NONE;
    g_simdLevel.store(level, std::memory_order_relaxed);
    return level;
}

int32_t Xpp_SimdGet()
{
    // Does not probe, so it returns the unprobed marker if nothing has set the level yet.
    return g_simdLevel.load(std::memory_order_relaxed);
}

int32_t Xpp_SimdSet(int32_t level)
{
    // Stored without checking it against the processor; tables already filled keep their
    // functions.
    g_simdLevel.store(level, std::memory_order_relaxed);
    return level;
}

int32_t Xpp_SimdAuto()
{
    // Clearing the level first gets past the early return in Xpp_SimdInit, so the processor and
    // the environment are read again and a level set by hand is discarded.
    g_simdLevel.store(XPP_SIMD_UNPROBED, std::memory_order_relaxed);
    return Xpp_SimdInit();
}
