// The OS version record.
#include <gtest/gtest.h>

#include "utils/os.h"

#include <cstdlib>

namespace {

TEST(OsVersion, FromTheOverrideOrTheKernelRelease)
{
    struct Case {
        const char* text;
        KytOsVersion version;
        bool atLeast62;
    };
    // Absent parts count as 0, so "6.2" gives build 0 and still meets the 6.2 limit; text without
    // a version gives 0.0.0.
    const Case cases[] = {
        {"10.0.19045", {10, 0, 19045}, true},
        {"6.2", {6, 2, 0}, true},
        {"6.1.7601", {6, 1, 7601}, false},
        {"not a version", {0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        setenv("DREX_OS_VERSION", c.text, 1);
        // The query must follow each change of the variable, before Get reads the record.
        KytOsVersion_Query();
        const KytOsVersion v = KytOsVersion_Get();
        EXPECT_EQ(v.major, c.version.major) << c.text;
        EXPECT_EQ(v.minor, c.version.minor) << c.text;
        EXPECT_EQ(v.build, c.version.build) << c.text;
        EXPECT_EQ(KytOsVersion_IsAtLeast62(&v), c.atLeast62) << c.text;
    }
    // With the variable gone the next query has to use the kernel release; this also keeps the
    // override from leaking into later tests.
    unsetenv("DREX_OS_VERSION");
    KytOsVersion_Query();
    EXPECT_GT(KytOsVersion_Get().major, 0u) << "the kernel release";
}

} // namespace
