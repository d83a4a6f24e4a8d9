// One window system for the whole binary: the seam on the offscreen platform,
// the C locale for dates and a private temporary folder (TMPDIR) so that
// tests can see what is left behind in it.
#include "platform/ui/ui_thread.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class SharedEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        const std::string platform = std::string("offscreen:configfile=") + KYT_SOURCE_DIR + "/tests/ui/screens.json";
        setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", "/tmp", 0);
        setenv("LC_ALL", "C", 1);
        ASSERT_EQ(kyt::win::Initialize(nullptr, nullptr), 1);
    }
    void TearDown() override { kyt::win::Shutdown(); }
};

[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new SharedEnvironment);

} // namespace
