/*
 * Checks what the shared error conversions do with a library error: log one line at error level,
 * under the utilities' log target, and hand 1 back to the caller. Cases pair a conversion with the
 * message it must log, and each runs inside its own log capture.
 */
#include "grell_ffi/error_conversions.h"

#include "support/facade_capture.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using pki::http::HttpSignatureError;
using pki::jwt::JwtError;
using pki::x509::KeyRecordError;

TEST(ErrorConversions, EachLogsItsPhraseAndTheErrorOnceUnderTheUtilitiesTargetAndReturnsOne)
{
    const struct {
        const char* what;
        // The lambdas have different types, so std::function lets them share one table and delays
        // the call until a capture is listening.
        std::function<int()> convert;
        std::string expected;
    } cases[] = {
        {"jwt", [] { return grell_ffi::utils::from_jwt_error(JwtError{JwtError::InvalidEncoding{42, "holds no '.'"}}); },
         "JWT error: input isn't a valid token string: the token of 42 bytes holds no '.'"},
        {"jwt expired",
         [] { return grell_ffi::utils::from_jwt_error(JwtError{JwtError::Expired{100, 300, 180}}); },
         "JWT error: token expired (not after: 100, now: 300 [leeway: 180])"},
        {"key", [] { return grell_ffi::utils::from_key_error(KeyRecordError::wrong_pem_label("CERTIFICATE")); },
         "key error: " + KeyRecordError::wrong_pem_label("CERTIFICATE").text()},
        {"http signature",
         [] {
             return grell_ffi::utils::from_http_signature_error(
                 HttpSignatureError{HttpSignatureError::MissingParameter{"keyId"}});
         },
         "http signature error: required parameter is missing from http signature string: keyId"},
    };
    for (const auto& c : cases) {
        kyt_test::FacadeCapture capture;
        EXPECT_EQ(c.convert(), 1) << c.what;
        const auto records = capture.Records();
        // ASSERT stops here on a wrong count, since records[0] is read below.
        ASSERT_EQ(records.size(), 1u) << c.what;
        EXPECT_EQ(records[0].level, KYT_LOG_FACADE_ERROR) << c.what;
        EXPECT_EQ(records[0].target, "kyt::utils") << c.what;
        EXPECT_EQ(records[0].message, c.expected) << c.what;
    }
}

} // namespace
