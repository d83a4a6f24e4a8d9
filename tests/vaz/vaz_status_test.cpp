/*
 * Checks the code-to-name lookup against a fixed table with boundary values, then uses the set of
 * names seen to prove that the table covers each valid code once.
 */
#include "core/vaz/vaz_status.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

// Every code has its own name, in the order the service-control messages number them; anything past the table is
// "UNKNOWN".
TEST(KytVazStatusCode, Names)
{
    const struct {
        uint32_t code;
        const char* name;
    } cases[] = {
        {KYT_VAZ_STATUS_SUCCESS, "SUCCESS"},
        {1, "INTERNAL"},
        {2, "VERSION"},
        {3, "TIMEOUT"},
        {4, "PROTOCOL"},
        {5, "CAPABILITIES"},
        {6, "NOT_SUPPORTED"},
        {7, "NOT_FOUND"},
        {8, "NOT_AVAILABLE"},
        {9, "UNRESOLVED"},
        {10, "UNREACHABLE"},
        {11, "UNEXPECTED_VALUE"},
        {12, "UNEXPECTED_TYPE"},
        {13, "INVALID_ARGUMENT"},
        {14, "INVALID_FLAGS"},
        {15, "BAD_REQUEST"},
        {16, "UNAUTHORIZED"},
        {17, "FORBIDDEN"},
        {18, "LOOPBACK"},
        {KYT_VAZ_STATUS_PEER_ID_CONFLICT, "PEER_ID_CONFLICT"},
        {20, "INCOMPATIBLE_VERSION"},
        {KYT_VAZ_STATUS_BAD_CERTIFICATE, "BAD_CERTIFICATE"},
        {KYT_VAZ_STATUS_PEER_NOT_FOUND, "PEER_NOT_FOUND"},
        {23, "UNKNOWN"},
        {24, "UNKNOWN"},
        {0x7fffffffu, "UNKNOWN"},
        {UINT32_MAX, "UNKNOWN"},
    };
    std::set<std::string> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_NE(KytVazStatusCode_GetName(c.code), nullptr);
        EXPECT_STREQ(KytVazStatusCode_GetName(c.code), c.name);
        // Codes from the count upwards share "UNKNOWN", so they must stay out of the uniqueness
        // check.
        if (c.code < KYT_VAZ_STATUS_COUNT) {
            EXPECT_TRUE(seen.insert(c.name).second) << "a name used twice";
        }
    }
    // Ties the table to the enumeration: if a code below the count has no row, the set is too
    // small and the test fails.
    EXPECT_EQ(seen.size(), KYT_VAZ_STATUS_COUNT);
}
