/*
 * Pins which function each slot of the primitive table gets for a set of back-end flags, that the
 * shared table stays the same once filled, and how the SIMD level is probed, forced and stored.
 * The table tests compare function addresses and never call the functions. Tests that change the
 * level or its environment variable hold a SimdEnv, so that later tests start from a freshly
 * probed level.
 */
#include "codec/primitives.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

// Restores the environment variable and the SIMD level a test changed.
class SimdEnv {
public:
    // The value is copied into a string because a later setenv may invalidate the pointer from
    // getenv. had_ keeps an unset variable apart from one set to an empty string.
    SimdEnv()
    {
        const char* v = std::getenv(XPP_SIMD_FORCENONE_ENV);
        had_ = v != nullptr;
        if (had_)
            value_ = v;
    }
    ~SimdEnv()
    {
        if (had_)
            setenv(XPP_SIMD_FORCENONE_ENV, value_.c_str(), 1);
        else
            unsetenv(XPP_SIMD_FORCENONE_ENV);
        // The probe reads the variable, so it has to follow the restoration. The earlier level is
        // not saved but probed anew.
        Xpp_SimdAuto();
    }

private:
    bool had_ = false;
    std::string value_;
};

TEST(PrimitiveTable, InitFillsSlotsByBackEnd)
{
    XppPrimitives p;
    // Starting from all ones proves that Init clears the slots itself, even when no back end is
    // chosen and it returns 0.
    std::memset(&p, 0xFF, sizeof(p));
    EXPECT_EQ(XppPrimitives_Init(&p, 0), 0);
    XppPrimitives zero{};
    EXPECT_EQ(0, std::memcmp(&p, &zero, sizeof(p)));

    std::memset(&p, 0xFF, sizeof(p));
    // The value 8 selects no known back end, so it acts like 0.
    EXPECT_EQ(XppPrimitives_Init(&p, 8), 0);
    EXPECT_EQ(0, std::memcmp(&p, &zero, sizeof(p)));

    EXPECT_EQ(XppPrimitives_Init(&p, XPP_PRIMITIVES_GENERIC), 1);
    EXPECT_EQ(p.Compare32, &Xpp_Compare32_generic);
    EXPECT_EQ(p.Compare8, &Xpp_Compare8_generic);
    EXPECT_EQ(p.Copy, &Xpp_Copy_generic);
    EXPECT_EQ(p.Move, &Xpp_Move_generic);
    EXPECT_EQ(p.YCoCgRToRGB_16s, &Xpp_YCoCgRToRGB_16s_P3AC4R_generic);
    EXPECT_EQ(p.RGBToYCoCgR_16s, &Xpp_RGBToYCoCgR_16s_P3AC4R_generic);
    EXPECT_EQ(p.YCoCgR420ToRGB_8u, &Xpp_YCoCgR420ToRGB_8u_P3AC4R_generic);
    EXPECT_EQ(p.RGBToYCoCgR420_8u, &Xpp_RGBToYCoCgR420_8u_P3AC4R_generic);

    // Generic and SSE2: the 16-bit slots stay generic.
    EXPECT_EQ(XppPrimitives_Init(&p, XPP_PRIMITIVES_GENERIC | XPP_PRIMITIVES_SSE2), 1);
    // With both back ends selected, SSE2 takes precedence wherever it has a function, and the
    // generic one remains elsewhere.
    EXPECT_EQ(p.Compare32, &Xpp_Compare32_sse2);
    EXPECT_EQ(p.Compare8, &Xpp_Compare8_sse2);
    EXPECT_EQ(p.Copy, &Xpp_Copy_sse2);
    EXPECT_EQ(p.Move, &Xpp_Move_sse2);
    EXPECT_EQ(p.YCoCgRToRGB_16s, &Xpp_YCoCgRToRGB_16s_P3AC4R_generic);
    EXPECT_EQ(p.RGBToYCoCgR_16s, &Xpp_RGBToYCoCgR_16s_P3AC4R_generic);
    EXPECT_EQ(p.YCoCgR420ToRGB_8u, &Xpp_YCoCgR420ToRGB_8u_P3AC4R_sse2);
    EXPECT_EQ(p.RGBToYCoCgR420_8u, &Xpp_RGBToYCoCgR420_8u_P3AC4R_sse2);

    // SSE2 alone leaves the 16-bit slots null.
    EXPECT_EQ(XppPrimitives_Init(&p, XPP_PRIMITIVES_SSE2 | 0x100), 1);
    EXPECT_EQ(p.YCoCgRToRGB_16s, nullptr);
    EXPECT_EQ(p.RGBToYCoCgR_16s, nullptr);
    EXPECT_EQ(p.Compare32, &Xpp_Compare32_sse2);

    // The pipeline back end alone fills slots 2, 4, 5, 6 and 7 only.
    EXPECT_EQ(XppPrimitives_Init(&p, XPP_PRIMITIVES_PIPELINES), 1);
    EXPECT_EQ(p.Compare32, nullptr);
    EXPECT_EQ(p.Compare8, nullptr);
    EXPECT_EQ(p.Move, nullptr);
    EXPECT_NE(p.Copy, nullptr);
    EXPECT_NE(p.YCoCgRToRGB_16s, nullptr);
    EXPECT_NE(p.RGBToYCoCgR_16s, nullptr);
    EXPECT_NE(p.YCoCgR420ToRGB_8u, nullptr);
    EXPECT_NE(p.RGBToYCoCgR420_8u, nullptr);

    // Without a table the result is 0, although the flags select back ends.
    EXPECT_EQ(XppPrimitives_Init(nullptr, 7), 0);
}

TEST(PrimitiveTable, ProcessTableIsFilledOnceAndIndependentOfTheSimdLevel)
{
    SimdEnv restore;
    Xpp_SimdSet(XPP_SIMD_NONE);
    XppPrimitives* first = XppPrimitives_Get();
    ASSERT_NE(first, nullptr);
    // A copy by value, because comparing the pointer alone would miss a table that was refilled in
    // place.
    const XppPrimitives copy = *first;
    Xpp_SimdSet(XPP_SIMD_SSE2);
    EXPECT_EQ(XppPrimitives_Get(), first);
    EXPECT_EQ(0, std::memcmp(&copy, first, sizeof(copy)));
    // SSE2 compare and move slots, the others as the full set of back ends gives them.
    XppPrimitives all;
    // The table needs no initialisation here, as Init clears it first. The byte comparison then
    // covers all slots at once.
    XppPrimitives_Init(&all, XPP_PRIMITIVES_GENERIC | XPP_PRIMITIVES_SSE2 | XPP_PRIMITIVES_PIPELINES);
    EXPECT_EQ(0, std::memcmp(&all, first, sizeof(all)));
    EXPECT_EQ(first->Compare32, &Xpp_Compare32_sse2);
    EXPECT_EQ(first->Move, &Xpp_Move_sse2);
}

TEST(Simd, ProbeSetAndForceNone)
{
    SimdEnv restore;
    struct {
        const char* value; // null: unset
        int32_t level;
    } const cases[] = {{nullptr, XPP_SIMD_SSE2}, {"1", XPP_SIMD_NONE}, {"0", XPP_SIMD_SSE2},
                       {"11", XPP_SIMD_SSE2},    {"", XPP_SIMD_SSE2},  {"1 ", XPP_SIMD_SSE2}};
    // Only the exact string "1" forces the level to none. "11", "1 " with a trailing space, "0"
    // and an empty string leave the probed level.
    for (const auto& c : cases) {
        if (c.value)
            setenv(XPP_SIMD_FORCENONE_ENV, c.value, 1);
        else
            unsetenv(XPP_SIMD_FORCENONE_ENV);
        EXPECT_EQ(Xpp_SimdAuto(), c.level) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(Xpp_SimdGet(), c.level);
    }
    // A stored level is kept: no probe until Xpp_SimdAuto.
    unsetenv(XPP_SIMD_FORCENONE_ENV);
    // 5 is a value the probe does not return in this test, so reading it back shows that Init kept
    // the stored level.
    EXPECT_EQ(Xpp_SimdSet(5), 5);
    EXPECT_EQ(Xpp_SimdInit(), 5);
    EXPECT_EQ(Xpp_SimdGet(), 5);
    // Storing the unprobed marker makes Get return the marker itself, while Init probes and
    // replaces it.
    EXPECT_EQ(Xpp_SimdSet(XPP_SIMD_UNPROBED), XPP_SIMD_UNPROBED);
    EXPECT_EQ(Xpp_SimdGet(), XPP_SIMD_UNPROBED);
    EXPECT_EQ(Xpp_SimdInit(), XPP_SIMD_SSE2);
    // Unlike Init, Auto probes again even though a level is stored.
    Xpp_SimdSet(5);
    EXPECT_EQ(Xpp_SimdAuto(), XPP_SIMD_SSE2);
}

} // namespace
