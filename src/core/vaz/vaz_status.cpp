/*
 * Maps a broker status code to its upper-case name for log lines, with a bounds check in front of
 * the table.
 */
#include "core/vaz/vaz_status.h"

#include <array>

namespace {

// Indexed by the code itself, so entry 3 must stay TIMEOUT; a name missing at the end would leave
// a null pointer.
constexpr std::array<const char*, KYT_VAZ_STATUS_COUNT> kNames = {
    "SUCCESS",          "INTERNAL",        "VERSION",          "TIMEOUT",         "PROTOCOL",
    "CAPABILITIES",     "NOT_SUPPORTED",   "NOT_FOUND",        "NOT_AVAILABLE",   "UNRESOLVED",
    "UNREACHABLE",      "UNEXPECTED_VALUE", "UNEXPECTED_TYPE", "INVALID_ARGUMENT", "INVALID_FLAGS",
    "BAD_REQUEST",      "UNAUTHORIZED",    "FORBIDDEN",        "LOOPBACK",        "PEER_ID_CONFLICT",
    "INCOMPATIBLE_VERSION", "BAD_CERTIFICATE", "PEER_NOT_FOUND",
};

} // namespace

const char* KytVazStatusCode_GetName(uint32_t code)
{
    return code < kNames.size() ? kNames[code] : "UNKNOWN";
}
