/*
 * Answers signing and verifying with one fixed error text without reading the arguments, so a
 * caller that passes the Result on reports that text. key_suits_algorithm accepts every pairing,
 * so it never turns a caller away.
 */
#include "pki/http/signature_step.h"

namespace pki::http {

Result<std::vector<uint8_t>, std::string> sign_signing_string(x509::SignatureAlgorithm, const x509::PrivateKey&,
                                                               std::string_view)
{
    return Err{std::string("RSA error: keys are not available")};
}

Result<void, std::string> verify_signing_string(x509::SignatureAlgorithm, const x509::SubjectPublicKeyInfo&,
                                                std::string_view, std::span<const uint8_t>)
{
    return Err{std::string("RSA error: keys are not available")};
}

bool key_suits_algorithm(const x509::SubjectPublicKeyInfo&, x509::SignatureAlgorithm)
{
    return true;
}

} // namespace pki::http
