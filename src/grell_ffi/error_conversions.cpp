/*
 * Turns typed errors into text, passes each through the matching KytLog conversion and returns
 * that conversion's result; log_error writes straight to the logging facade instead.
 */
#include "grell_ffi/error_conversions.h"

#include "utils/log.h"

#include <string>

namespace grell_ffi {
namespace {

// Through the utility module's own conversions, which log under its target.
int convert(int (*log)(KytPkiError*), const std::string& text)
{
    // The new error object is handed straight to log; no pointer to it is kept here, so it cannot
    // be used after the call.
    return log(KytPkiError_New(text.c_str()));
}

} // namespace

void log_error(std::string_view target, std::string_view text)
{
    KytLogFacade_Log(KYT_LOG_FACADE_ERROR, target, text);
}

namespace utils {

int from_jwt_error(pki::jwt::JwtError error)
{
    return convert(KytLog_FromJwtError, error.to_string());
}

int from_key_error(pki::x509::KeyRecordError error)
{
    return convert(KytLog_FromKeyError, error.text());
}

int from_http_signature_error(pki::http::HttpSignatureError error)
{
    return convert(KytLog_FromHttpSignatureError, error.to_string());
}

int from_csr_error(pki::x509::CertificationRequestError error)
{
    return convert(KytLog_FromCsrError, error.text());
}

} // namespace utils
} // namespace grell_ffi
