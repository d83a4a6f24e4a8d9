// JSON web tokens (RFC 7519) in compact form, "header.payload.signature", each part base64url without padding,
// signed with RSA. Jwt::decode checks, in this order: the split at the first and the last dot, the header (its
// "typ" must be the JSON string "JWT", its "alg" one of "RS1", "RS224", "RS256", "RS384", "RS512"), the signature
// over the token's bytes up to the last dot with the validator's public key, then the payload and its time claims
// "nbf" and "exp" against the validator's date with its leeway. The first failure is returned; the signature is
// checked before the payload is looked at. Nothing here encodes or signs tokens, logs or keeps state.
//
// JSON is read with nlohmann-json through a reader that never throws: a later duplicate member replaces an earlier
// one, nesting deeper than 128 is refused, invalid UTF-8 is refused. A JwtError never carries the token: an
// encoding failure names the token's length and what is wrong with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "pki/result.h"
#include "pki/x509/signature_algorithm.h"

namespace pki::jwt {

// The point in time a token is judged at, with the tolerance of both time claims.
struct JwtDate {
    int64_t timestamp = 0; // seconds since the Unix epoch
    uint16_t leeway = 0;   // seconds

    static JwtDate new_with_leeway(int64_t timestamp, uint16_t leeway) { return {timestamp, leeway}; }
    bool is_before_expiration(int64_t exp) const; // timestamp < exp + leeway
    bool is_after_not_before(int64_t nbf) const;  // timestamp >= nbf - leeway
};

enum class ClaimCheck : uint8_t { Ignored, Optional, Required };

// An error of the JSON reader: its description.
struct JsonError {
    std::string text;
};

struct JwtError {
    struct RsaFailure {
        std::string text;
    };
    struct JsonFailure {
        std::string text;
    };
    struct SignatureFailed {
        x509::SignatureOpError error;
    };
    struct InvalidEncoding {
        size_t length;         // of the token
        std::string_view what; // "it holds no '.'", "it begins with '.'", ...
    };
    struct BadBase64 {
        std::string decoder_error;
    };
    struct InvalidUtf8 {
        std::string error;
        std::string input;
    };
    struct UnexpectedType {
        std::string found;
    };
    struct InvalidClaimType {
        std::string_view claim;
    };
    struct RequiredClaimMissing {
        std::string_view claim;
    };
    struct NotYetValid {
        int64_t not_before;
        int64_t timestamp;
        uint16_t leeway;
    };
    struct Expired {
        int64_t not_after;
        int64_t timestamp;
        uint16_t leeway;
    };
    struct InvalidValidator {
        std::string text;
    };

    std::variant<RsaFailure, JsonFailure, SignatureFailed, InvalidEncoding, BadBase64, InvalidUtf8, UnexpectedType,
                 InvalidClaimType, RequiredClaimMissing, NotYetValid, Expired, InvalidValidator>
        value;

    static JwtError from_json_error(JsonError error) { return {JsonFailure{std::move(error.text)}}; }
    static JwtError from_signature_error(x509::SignatureOpError error) { return {SignatureFailed{std::move(error)}}; }
    static JwtError from_base64_error(std::string error) { return {BadBase64{std::move(error)}}; }
    std::string to_string() const;
};

// How a token is validated: the key (borrowed; it must outlive the decode), the date, the treatment of the claims.
struct JwtValidator {
    JwtValidator(const x509::SubjectPublicKeyInfo& public_key, std::optional<JwtDate> current_date)
        : public_key(&public_key), current_date(current_date)
    {
    }

    const x509::SubjectPublicKeyInfo* public_key;
    std::optional<JwtDate> current_date;
    ClaimCheck expiration_claim = ClaimCheck::Optional;
    ClaimCheck not_before_claim = ClaimCheck::Optional;
};

// The three parts of a compact token, borrowed from it, and the signed message (the token up to the last dot).
struct TokenParts {
    std::string_view header;
    std::string_view payload;
    std::string_view signature;
    std::string_view signed_message;
};

struct Jwt {
    // The claims (the payload's JSON value) of a token that passes the validator.
    static Result<nlohmann::json, JwtError> decode(std::string_view token, const JwtValidator& validator);
};

// The steps of Jwt::decode, for its callers' tests and the fuzz target.
Result<TokenParts, JwtError> split_token(std::string_view token);
// The algorithm of an encoded header part whose "typ" is "JWT".
Result<x509::SignatureAlgorithm, JwtError> read_header(std::string_view header_part);
// The claims of an encoded payload part, time claims checked against `current_date` as the checks say; without a
// date, a Required check is InvalidValidator {"current date is missing"}.
Result<nlohmann::json, JwtError> read_claims(std::string_view payload_part, const std::optional<JwtDate>& current_date,
                                             ClaimCheck expiration_claim, ClaimCheck not_before_claim);

// JSON text to a value; never throws.
Result<nlohmann::json, JsonError> read_json(std::string_view text);
// The algorithm named by a JSON value ("RS256"): the reader's unknown-variant or invalid-type error otherwise.
Result<x509::SignatureAlgorithm, JsonError> algorithm_from_json(const nlohmann::json& value);

// The broker's session tokens: validated with leeway 180 s, both time claims optional, at the local time moved by
// the clock difference when it is more than 10 s either way (saturating at the ends of the 64-bit range).
constexpr uint16_t kSessionTokenLeeway = 180;
constexpr int64_t kSessionTokenClockTolerance = 10;
JwtDate session_token_date(int64_t now, int64_t clock_difference);

} // namespace pki::jwt
