// The decoder of the broker's session tokens: a JSON web token checked with the broker's public key (PEM text), at
// the local UTC time moved by the clock difference when that is more than 10 s either way, with a leeway of 180 s,
// "exp" and "nbf" checked when present. Every failure is logged once at error level under the utilities module's
// target ("kyt::utils"), in this order:
//   "PEM error: " + the PEM error                 the key text holds no PEM block
//   "key error: " + the key error                 the block is no public key (through utils::from_key_error)
//   "system time error: " + why                   the local clock is before the Unix epoch
//   "JWT error: " + the token error               (through utils::from_jwt_error)
// and answered with the failure code 1. A token's text is never logged: a malformed token is described by its
// length and what is wrong with it. Success gives the claims (the payload's JSON value). Keeps nothing; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pki/result.h"

namespace grell_ffi::utils {

pki::Result<nlohmann::json, int> decode_session_token(std::string_view token, std::string_view public_key_pem,
                                                      int64_t clock_difference);

} // namespace grell_ffi::utils
