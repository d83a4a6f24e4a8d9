/* Session tokens for the broker client, with the C calling convention.
 *
 * When the broker sets up a session it hands this machine a session token (a JSON web token signed by the broker)
 * next to the session id and, in the newer protocol, the client's peer id. The token is decoded and validated by the
 * session-token decoder (session_token_decoder.h: signature with the broker's public key, "exp" and "nbf" with
 * the clock difference and a leeway of 180 s), which logs its own failures under "kyt::utils".
 *
 *   Grell_SessionToken_DecodeV3   a handle on the token's claims (SessionTokenClaimsV3), or null
 *   Grell_SessionToken_CheckV3    1 when its session id, source peer id and target peer id, each written as the
 *                                 hyphenated lower-case UUID text, equal the expected texts byte for byte
 *   Grell_SessionToken_GetUserId  the user id and its NUL into the buffer: their byte count, 0 when the token has no
 *                                 user id (buffer untouched), -1 on failure (buffer untouched)
 *   Grell_SessionToken_Free       releases a handle (null is ignored)
 *   Grell_SessionToken_CheckV2    1 when the token decodes and validates; the older protocol's claims are not read,
 *                                 so such a token is bound to no session: see the report of the broker work
 *
 * Booleans are one byte, 1 true and 0 false. Failures are logged once at error level under "grell_ffi::jwt"; a
 * null handle is refused silently. Text fields are NUL-terminated UTF-8 owned by the caller. A handle may be read
 * by several threads at once, but not while it is freed.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GrellSessionTokenArgs {
    const char* encoded_token;  /* compact form: three base64url parts joined by dots */
    const char* public_key_pem; /* the broker's public key */
} GrellSessionTokenArgs;

typedef struct GrellSessionTokenExpected {
    const char* client_per_id;  /* expected peer_source_id (the client peer) */
    const char* server_peer_id; /* expected peer_target_id (this machine) */
    const char* session_id;     /* expected vaz_session_id */
} GrellSessionTokenExpected;

typedef struct GrellSessionToken GrellSessionToken;

GrellSessionToken* Grell_SessionToken_DecodeV3(const GrellSessionTokenArgs* args, int64_t clock_difference);
uint8_t Grell_SessionToken_CheckV3(const GrellSessionToken* token, const GrellSessionTokenExpected* expected);
int32_t Grell_SessionToken_GetUserId(const GrellSessionToken* token, char* buffer, size_t size);
void Grell_SessionToken_Free(GrellSessionToken* token);
uint8_t Grell_SessionToken_CheckV2(const GrellSessionTokenArgs* args, int64_t clock_difference);

#ifdef __cplusplus
}

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "grell_ffi/uuid.h"
#include "pki/result.h"

namespace grell_ffi {

// The claims of a newer-protocol session token, read from its JSON object by exact claim name (other claims are
// ignored, a claim given twice is refused) or from a JSON array of the six values in this order. The UUIDs are
// JSON strings in a form Uuid::parse reads; "iat" and "exp" non-negative whole numbers; "user_id" a string, or
// null or absent for none. A failure is the reader's text, naming the record as "struct SessionTokenClaimsV3":
//   "invalid type: <found>, expected struct SessionTokenClaimsV3"
//   "invalid length <n>, expected struct SessionTokenClaimsV3 with 6 elements"
//   "missing field `<claim>`", "duplicate field `<claim>`"
//   "field `<claim>`: invalid type: <found>, expected <what>" (or "invalid value: ..." for a string that is no
//   UUID and a negative integer), "element <i>: ..." likewise for the array form
// where <found> is "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"...\"", "sequence"
// or "map".
struct SessionTokenClaimsV3 {
    Uuid vaz_session_id;
    Uuid peer_source_id;
    Uuid peer_target_id;
    std::optional<std::string> user_id;
    uint64_t iat = 0;
    uint64_t exp = 0;

    static pki::Result<SessionTokenClaimsV3, std::string> from_json(const nlohmann::json& claims);
    // The claims of a payload's JSON text (as from_json, with duplicate claims refused).
    static pki::Result<SessionTokenClaimsV3, std::string> from_json_text(std::string_view text);
    bool operator==(const SessionTokenClaimsV3&) const = default;
};

// The first member name given twice at the top of a JSON object's text, if any (nothing for other JSON or text
// that is no JSON).
std::optional<std::string> first_duplicate_claim(std::string_view text);

} // namespace grell_ffi
#endif
