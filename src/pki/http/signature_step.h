// The one step of HTTP signatures and JSON web tokens that needs keys: signing or verifying a message with RSA
// under a SignatureAlgorithm, and whether a public key suits an algorithm. Failures are the signature operation's
// error text. Until the key records land this step fails every call with "RSA error: keys are not available".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pki/result.h"
#include "pki/x509/signature_algorithm.h"

namespace pki::x509 {
struct PrivateKey;
struct SubjectPublicKeyInfo;
} // namespace pki::x509

namespace pki::http {

Result<std::vector<uint8_t>, std::string> sign_signing_string(x509::SignatureAlgorithm algorithm,
                                                               const x509::PrivateKey& key, std::string_view message);
Result<void, std::string> verify_signing_string(x509::SignatureAlgorithm algorithm,
                                                const x509::SubjectPublicKeyInfo& key, std::string_view message,
                                                std::span<const uint8_t> signature);
// The key's algorithm is rsaEncryption or the algorithm's own signature OID.
bool key_suits_algorithm(const x509::SubjectPublicKeyInfo& key, x509::SignatureAlgorithm algorithm);

} // namespace pki::http
