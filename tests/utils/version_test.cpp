/*
 * Pins the arithmetic that packs a version as major * 10000 + minor * 100 + patch and splits it
 * again, and the compatibility rule that works on the packed number. One release reads 200203 with
 * the short major 20 and 20200203 with the long major 2020.
 */
#include "utils/version.h"

#include <gtest/gtest.h>

namespace {

TEST(Version, ProgramVersionInBothForms)
{
    uint8_t major = 0, minor = 0, patch = 0;
    EXPECT_EQ(KytVersion_Get(&major, &minor, &patch), 200203u);
    EXPECT_EQ(major, 20);
    EXPECT_EQ(minor, 2);
    EXPECT_EQ(patch, 3);
    // Each output pointer is optional: the packed number comes back even when all of them are
    // null.
    EXPECT_EQ(KytVersion_Get(nullptr, nullptr, nullptr), 200203u);
    EXPECT_EQ(KytVersion_GetMajor(), 20);
    EXPECT_EQ(KytVersion_GetMinor(), 2);
    EXPECT_EQ(KytVersion_GetPatch(), 3);

    uint16_t longMajor = 0, longMinor = 0, longPatch = 0;
    EXPECT_EQ(KytVersion_Get64(&longMajor, &longMinor, &longPatch), 20200203u);
    EXPECT_EQ(longMajor, 2020);
    EXPECT_EQ(longMinor, 2);
    EXPECT_EQ(longPatch, 3);
    EXPECT_EQ(KytVersion_Get64(nullptr, &longMinor, nullptr), 20200203u);
    EXPECT_STREQ(KytVersion_GetString(), "2020.2.3");
    EXPECT_EQ(KytVersion_GetString(), KytVersion_GetString()); // one static text
}

TEST(Version, MakeAndSplit)
{
    struct Case {
        uint8_t major, minor, patch;
        uint32_t packed;
    };
    // 2 * 10000 + 2 * 100 + 99 = 20299 is followed directly by 2.3.0 = 20300, so packed values
    // sort like versions while minor and patch stay below 100.
    const Case cases[] = {
        {20, 2, 3, 200203}, {2, 2, 99, 20299}, {2, 3, 0, 20300}, {0, 0, 0, 0}, {255, 99, 99, 2559999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packed);
        EXPECT_EQ(KytVersion_Make(c.major, c.minor, c.patch), c.packed);
        // Starting at 1 makes the 0.0.0 case show that Split really writes its outputs.
        uint8_t major = 1, minor = 1, patch = 1;
        KytVersion_Split(c.packed, &major, &minor, &patch);
        EXPECT_EQ(major, c.major);
        EXPECT_EQ(minor, c.minor);
        EXPECT_EQ(patch, c.patch);
    }
    EXPECT_EQ(KytVersion_Make64(2020, 2, 3), 20200203u);
    EXPECT_EQ(KytVersion_Make64(65535, 99, 99), 655359999u);

    // The long form does not fit the 8-bit major.
    uint8_t major = 0, minor = 0, patch = 0;
    // 20200203 / 10000 = 2020, which keeps only its low eight bits: 2020 - 7 * 256 = 228. Minor
    // and patch come out unharmed.
    KytVersion_Split(20200203, &major, &minor, &patch);
    EXPECT_EQ(major, static_cast<uint8_t>(2020));
    EXPECT_EQ(minor, 2);
    EXPECT_EQ(patch, 3);
    KytVersion_Split(200203, nullptr, &minor, nullptr);
    EXPECT_EQ(minor, 2);
}

TEST(Version, StrictCheckNeedsTwoThreeZero)
{
    struct Case {
        uint32_t peer;
        bool strict;
        bool compatible;
    };
    // The strict limit lies between 20299 and 20300; a peer of 0 falls below it and passes only
    // when the check is not strict.
    const Case cases[] = {
        {KytVersion_Make(2, 2, 99), true, false},
        {KytVersion_Make(2, 3, 0), true, true},
        {200203, true, true},
        {0, true, false},
        {KytVersion_Make(2, 2, 99), false, true},
        {0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer);
        EXPECT_EQ(KytVersion_CheckCompatibility(c.peer, 200203, c.strict), c.compatible);
        EXPECT_EQ(KytVersion_CheckCompatibility(c.peer, 0, c.strict), c.compatible); // own version not consulted
    }
}

} // namespace
