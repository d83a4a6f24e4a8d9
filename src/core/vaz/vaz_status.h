// Status codes of broker calls, shared by the broker entry points, the peer-certificate step and service
// control, with their upper-case names. The numbers are part of the service-control messages: never renumber.
#pragma once

#include <cstdint>

enum KytVazStatusCode : uint32_t {
    KYT_VAZ_STATUS_SUCCESS = 0,
    KYT_VAZ_STATUS_INTERNAL = 1,
    KYT_VAZ_STATUS_VERSION = 2,
    KYT_VAZ_STATUS_TIMEOUT = 3,
    KYT_VAZ_STATUS_PROTOCOL = 4,
    KYT_VAZ_STATUS_CAPABILITIES = 5,
    KYT_VAZ_STATUS_NOT_SUPPORTED = 6,
    KYT_VAZ_STATUS_NOT_FOUND = 7,
    KYT_VAZ_STATUS_NOT_AVAILABLE = 8,
    KYT_VAZ_STATUS_UNRESOLVED = 9,
    KYT_VAZ_STATUS_UNREACHABLE = 10,
    KYT_VAZ_STATUS_UNEXPECTED_VALUE = 11,
    KYT_VAZ_STATUS_UNEXPECTED_TYPE = 12,
    KYT_VAZ_STATUS_INVALID_ARGUMENT = 13,
    KYT_VAZ_STATUS_INVALID_FLAGS = 14,
    KYT_VAZ_STATUS_BAD_REQUEST = 15,
    KYT_VAZ_STATUS_UNAUTHORIZED = 16,
    KYT_VAZ_STATUS_FORBIDDEN = 17,
    KYT_VAZ_STATUS_LOOPBACK = 18,
    KYT_VAZ_STATUS_PEER_ID_CONFLICT = 19,
    KYT_VAZ_STATUS_INCOMPATIBLE_VERSION = 20,
    KYT_VAZ_STATUS_BAD_CERTIFICATE = 21,
    KYT_VAZ_STATUS_PEER_NOT_FOUND = 22,
};

constexpr uint32_t KYT_VAZ_STATUS_COUNT = 23; // codes 0 .. 22

// The code's name ("SUCCESS" .. "PEER_NOT_FOUND"); "UNKNOWN" for any other value. Never NULL.
const char* KytVazStatusCode_GetName(uint32_t code);
