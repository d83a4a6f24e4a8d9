// The five signature algorithms of the system: RSA with SHA-1 or SHA-2, always RSASSA-PKCS1-v1_5. Each value is
// one byte, 0 to 4, in this order; callers that keep it as a number use these values.
#pragma once

#include <cstdint>

namespace pki::x509 {

enum class SignatureAlgorithm : uint8_t {
    RsaSha1 = 0,
    RsaSha224 = 1,
    RsaSha256 = 2,
    RsaSha384 = 3,
    RsaSha512 = 4,
};

} // namespace pki::x509
