/*
 * Checks setting, reading and removing an environment variable, and how its text turns into a bool
 * or an integer. The tests share one variable name, and the fixture unsets it after each of them
 * so that no value carries over. Setting NULL removes the variable, which the table tests use for
 * their unset rows.
 */
#include "utils/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

constexpr const char* VAR = "KYT_ENV_TEST_VALUE";

class EnvTest : public ::testing::Test {
protected:
    void TearDown() override { unsetenv(VAR); }
};

TEST_F(EnvTest, ExistsGetStringAndRemove)
{
    // Removing a variable that is not there still succeeds.
    ASSERT_TRUE(KytEnv_Set(VAR, nullptr));
    EXPECT_FALSE(KytEnv_Exists(VAR));
    EXPECT_EQ(KytEnv_GetString(VAR), nullptr);

    ASSERT_TRUE(KytEnv_Set(VAR, ""));
    EXPECT_TRUE(KytEnv_Exists(VAR));
    char* value = KytEnv_GetString(VAR);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "");
    // The returned string belongs to the caller, who releases it with free.
    std::free(value);

    ASSERT_TRUE(KytEnv_Set(VAR, "relay.example:443"));
    value = KytEnv_GetString(VAR);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "relay.example:443");
    EXPECT_NE(value, std::getenv(VAR)); // a copy
    std::free(value);

    ASSERT_TRUE(KytEnv_Set(VAR, nullptr));
    EXPECT_FALSE(KytEnv_Exists(VAR));
    EXPECT_EQ(std::getenv(VAR), nullptr);
}

// A missing, empty or '='-containing name counts as unset for the readers, which return their
// default, and Set refuses it.
TEST_F(EnvTest, BadNamesAreRefused)
{
    const char* names[] = {nullptr, "", "A=B"};
    for (const char* name : names) {
        EXPECT_FALSE(KytEnv_Exists(name));
        EXPECT_EQ(KytEnv_GetString(name), nullptr);
        EXPECT_FALSE(KytEnv_Set(name, "1"));
        EXPECT_TRUE(KytEnv_GetBoolValue(name, true));
        EXPECT_EQ(KytEnv_GetIntValue(name, 17), 17);
    }
}

// Only 1, 0 and true or false in any letter case are recognised. Other text gives the default,
// which is why "01", "yes" and "" appear with both defaults.
TEST_F(EnvTest, BoolValues)
{
    struct Case {
        const char* value; // NULL: unset
        bool defaultValue;
        bool expected;
    };
    const Case cases[] = {
        {"true", false, true},  {"1", false, true},      {"TrUe", false, true}, {"0", true, false},
        {"FALSE", true, false}, {"false", true, false},  {"01", true, true},    {"01", false, false},
        {"yes", true, true},    {"yes", false, false},   {"", true, true},      {"", false, false},
        {nullptr, true, true},  {nullptr, false, false}, {" 1", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        ASSERT_TRUE(KytEnv_Set(VAR, c.value));
        EXPECT_EQ(KytEnv_GetBoolValue(VAR, c.defaultValue), c.expected);
    }
}

// The default is for an unset variable only: "abc" and "" give 0, not 99. Trailing text is
// dropped, so "30x" gives 30, and values outside 32 bits are clamped to the nearest limit.
TEST_F(EnvTest, IntValues)
{
    struct Case {
        const char* value; // NULL: unset
        int32_t expected;  // with the default 99
    };
    const Case cases[] = {
        {"30x", 30},
        {"45", 45},
        {"-7", -7},
        {"abc", 0},
        {"", 0},
        {nullptr, 99},
        {"99999999999", INT32_MAX},
        {"-99999999999", INT32_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        ASSERT_TRUE(KytEnv_Set(VAR, c.value));
        EXPECT_EQ(KytEnv_GetIntValue(VAR, 99), c.expected);
    }
}

} // namespace
