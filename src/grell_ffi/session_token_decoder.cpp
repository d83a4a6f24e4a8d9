/*
 * Goes from key text to claims in four steps, PEM block, public key, clock, token, and stops at
 * the first that fails. The key is settled before the clock is read, so a bad key is the error
 * reported even when the clock is wrong too.
 */
#include "grell_ffi/session_token_decoder.h"

#include "grell_ffi/error_conversions.h"
#include "grell_ffi/utc_clock.h"
#include "pki/jwt/jwt.h"
#include "pki/x509/keys.h"
#include "pki/x509/pem.h"

#include <string>

namespace grell_ffi::utils {

pki::Result<nlohmann::json, int> decode_session_token(std::string_view token, std::string_view public_key_pem,
                                                      int64_t clock_difference)
{
    auto pem = pki::x509::Pem::from_text(public_key_pem);
    if (!pem) {
        log_error(kUtilsTarget, "PEM error: " + pem.error().text());
        return pki::Err{kFailureCode};
    }
    auto key = pki::x509::PublicKey::from_pem(*pem);
    if (!key)
        return pki::Err{from_key_error(std::move(key).error())};
    const int64_t now = utc_now_seconds();
    // The clock rounds down, so half a second before the epoch already reads as -1 and is refused,
    // while 0 passes.
    if (now < 0) {
        log_error(kUtilsTarget, "system time error: the system clock is before the Unix epoch (" +
                                    std::to_string(now) + " s)");
        return pki::Err{kFailureCode};
    }
    const pki::jwt::JwtValidator validator(key->info, pki::jwt::session_token_date(now, clock_difference));
    auto claims = pki::jwt::Jwt::decode(token, validator);
    if (!claims)
        return pki::Err{from_jwt_error(std::move(claims).error())};
    return std::move(claims).value();
}

} // namespace grell_ffi::utils
