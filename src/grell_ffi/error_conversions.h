// The error conversions of the broker entry points: each takes an error of the public-key library, writes one
// record at error level under the utilities module's log target ("kyt::utils", through the logging facade, where
// the program's other PKI failures are logged too), drops the error and returns the entry points' failure code 1.
//
//   from_jwt_error             "JWT error: " + the JwtError's text
//   from_key_error             "key error: " + the KeyRecordError's text
//   from_http_signature_error  "http signature error: " + the HttpSignatureError's text
//   from_csr_error             "csr error: " + the CertificationRequestError's text
//
// log_error is the one way the entry points log: one record at error level under the given target. All may run
// on any thread.
#pragma once

#include <string_view>

#include "pki/http/http_signature.h"
#include "pki/jwt/jwt.h"
#include "pki/x509/certification_request.h"
#include "pki/x509/keys.h"

namespace grell_ffi {

// The log targets of the entry points.
inline constexpr std::string_view kHttpSignaturesTarget = "grell_ffi::http_signatures";
inline constexpr std::string_view kJwtTarget = "grell_ffi::jwt";
inline constexpr std::string_view kUtilsTarget = "kyt::utils";

inline constexpr int kFailureCode = 1;

void log_error(std::string_view target, std::string_view text);

namespace utils {

int from_jwt_error(pki::jwt::JwtError error);
int from_key_error(pki::x509::KeyRecordError error);
int from_http_signature_error(pki::http::HttpSignatureError error);
int from_csr_error(pki::x509::CertificationRequestError error);

} // namespace utils
} // namespace grell_ffi
