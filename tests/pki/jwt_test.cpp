#include "pki/jwt/jwt.h"

#include "pki/x509/base64.h"
#include "pki/x509/key_placeholders.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using pki::jwt::ClaimCheck;
using pki::jwt::Jwt;
using pki::jwt::JwtDate;
using pki::jwt::JwtError;
using pki::jwt::JwtValidator;
using pki::x509::SignatureAlgorithm;
using E = JwtError;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

std::string B64(std::string_view text)
{
    return pki::x509::base64url_encode({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

template <typename T> std::string ErrorText(const pki::Result<T, E>& result)
{
    return result ? "" : result.error().to_string();
}

const pki::x509::SubjectPublicKeyInfo& TestPublicKey()
{
    static const pki::x509::SubjectPublicKeyInfo key;
    return key;
}

TEST(Jwt, ErrorTexts)
{
    const std::vector<std::pair<JwtError, std::string>> cases = {
        {{E::RsaFailure{"bad key"}}, "RSA error: bad key"},
        {JwtError::from_json_error({"unknown variant `HS256`"}), "JSON error: unknown variant `HS256`"},
        {JwtError::from_signature_error("invalid signature"), "signature error: invalid signature"},
        {{E::InvalidEncoding{57, "holds a single '.'"}},
         "input isn't a valid token string: the token of 57 bytes holds a single '.'"},
        {JwtError::from_base64_error("invalid base64url length 5"), "couldn't decode base64: invalid base64url length 5"},
        {{E::InvalidUtf8{"invalid utf-8 sequence of 1 bytes from index 0", "\\xff"}},
         "input isn't valid utf8: invalid utf-8 sequence of 1 bytes from index 0, input: \\xff"},
        {{E::UnexpectedType{"null"}}, "header says input is not a JWT: expected JWT, found null"},
        {{E::InvalidClaimType{"exp"}}, "registered claim `exp` has invalid type"},
        {{E::RequiredClaimMissing{"nbf"}}, "required claim `nbf` is missing"},
        {{E::NotYetValid{1181, 1000, 180}}, "token not yet valid (not before: 1181, now: 1000 [leeway: 180])"},
        {{E::Expired{820, 1000, 180}}, "token expired (not after: 820, now: 1000 [leeway: 180])"},
        {{E::InvalidValidator{"current date is missing"}}, "invalid validator: current date is missing"},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(error.to_string(), text);
}

TEST(Jwt, DateComparisonsWithLeeway)
{
    const JwtDate date = JwtDate::new_with_leeway(1000, 180);
    EXPECT_TRUE(date.is_before_expiration(821));
    EXPECT_FALSE(date.is_before_expiration(820));
    EXPECT_TRUE(date.is_after_not_before(1180));
    EXPECT_FALSE(date.is_after_not_before(1181));
    const JwtDate exact = JwtDate::new_with_leeway(1000, 0);
    EXPECT_TRUE(exact.is_before_expiration(1001));
    EXPECT_FALSE(exact.is_before_expiration(1000));
    EXPECT_TRUE(exact.is_after_not_before(1000));
    EXPECT_FALSE(exact.is_after_not_before(1001));
    // No overflow at the ends of the range.
    EXPECT_TRUE(JwtDate::new_with_leeway(kMax, 65535).is_before_expiration(kMax));
    EXPECT_FALSE(JwtDate::new_with_leeway(kMax, 0).is_before_expiration(kMax));
    EXPECT_TRUE(JwtDate::new_with_leeway(kMin, 65535).is_after_not_before(kMin));
    EXPECT_TRUE(JwtDate::new_with_leeway(kMin, 1).is_before_expiration(kMin));
    EXPECT_FALSE(JwtDate::new_with_leeway(kMin, 0).is_after_not_before(kMin + 1));
}

TEST(Jwt, SessionTokenClock)
{
    const std::vector<std::pair<int64_t, int64_t>> cases = {
        {0, 1000}, {10, 1000}, {-10, 1000}, {11, 1011}, {-11, 989}, {-5000, -4000},
    };
    for (const auto& [difference, timestamp] : cases) {
        const JwtDate date = pki::jwt::session_token_date(1000, difference);
        EXPECT_EQ(date.timestamp, timestamp) << difference;
        EXPECT_EQ(date.leeway, 180);
    }
    EXPECT_EQ(pki::jwt::session_token_date(kMax - 5, 100).timestamp, kMax);
    EXPECT_EQ(pki::jwt::session_token_date(-5, kMin).timestamp, kMin);
}

TEST(Jwt, SplitsTheCompactForm)
{
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"", "the token of 0 bytes holds no '.'"},
        {"abc", "the token of 3 bytes holds no '.'"},
        {"abc.def", "the token of 7 bytes holds a single '.'"},
        {".abc.def", "the token of 8 bytes begins with '.'"},
        {"abc.def.", "the token of 8 bytes ends with '.'"},
        {"..", "the token of 2 bytes begins with '.'"},
    };
    for (const auto& [token, what] : refused) {
        auto parts = pki::jwt::split_token(token);
        EXPECT_EQ(ErrorText(parts), "input isn't a valid token string: " + what);
    }
    // The error carries no part of the token.
    const std::string secret = "eyJzZWNyZXQiOiJ2YWx1ZSJ9.c2lnbmF0dXJlLXNlY3JldA";
    auto refused_secret = pki::jwt::split_token(secret);
    ASSERT_FALSE(refused_secret);
    EXPECT_EQ(refused_secret.error().to_string().find("eyJ"), std::string::npos);

    auto parts = pki::jwt::split_token("h.p1.p2.s");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->header, "h");
    EXPECT_EQ(parts->payload, "p1.p2");
    EXPECT_EQ(parts->signature, "s");
    EXPECT_EQ(parts->signed_message, "h.p1.p2");
    auto empty_payload = pki::jwt::split_token("h..s");
    ASSERT_TRUE(empty_payload);
    EXPECT_EQ(empty_payload->payload, "");
}

TEST(Jwt, ReadsTheHeader)
{
    const std::vector<std::pair<std::string, SignatureAlgorithm>> accepted = {
        {R"({"typ":"JWT","alg":"RS1"})", SignatureAlgorithm::RsaSha1},
        {R"({"alg":"RS224","typ":"JWT"})", SignatureAlgorithm::RsaSha224},
        {R"({"typ":"JWT","alg":"RS256","kid":"x"})", SignatureAlgorithm::RsaSha256},
        {R"({"typ":"JWT","alg":"RS384"})", SignatureAlgorithm::RsaSha384},
        {R"( {"typ":"JWT","alg":"HS256","alg":"RS512"} )", SignatureAlgorithm::RsaSha512}, // the last one counts
    };
    for (const auto& [header, algorithm] : accepted) {
        auto read = pki::jwt::read_header(B64(header));
        ASSERT_TRUE(read) << header << ": " << read.error().to_string();
        EXPECT_EQ(*read, algorithm) << header;
    }
    const std::string names = "expected one of `RS1`, `RS224`, `RS256`, `RS384`, `RS512`";
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"alg":"RS256"})", "header says input is not a JWT: expected JWT, found null"},
        {R"({"typ":null,"alg":"RS256"})", "header says input is not a JWT: expected JWT, found null"},
        {R"({"typ":"jwt","alg":"RS256"})", "header says input is not a JWT: expected JWT, found jwt"},
        {R"({"typ":["JWT"],"alg":"RS256"})", "header says input is not a JWT: expected JWT, found [\"JWT\"]"},
        {R"({"typ":7,"alg":"RS256"})", "header says input is not a JWT: expected JWT, found 7"},
        {R"(["JWT"])", "header says input is not a JWT: expected JWT, found null"},
        {R"({"typ":"JWT"})", "JSON error: invalid type: null, " + names},
        {R"({"typ":"JWT","alg":"HS256"})", "JSON error: unknown variant `HS256`, " + names},
        {R"({"typ":"JWT","alg":"none"})", "JSON error: unknown variant `none`, " + names},
        {R"({"typ":"JWT","alg":"rs256"})", "JSON error: unknown variant `rs256`, " + names},
        {R"({"typ":"JWT","alg":256})", "JSON error: invalid type: 256, " + names},
    };
    for (const auto& [header, error] : refused)
        EXPECT_EQ(ErrorText(pki::jwt::read_header(B64(header))), error) << header;

    EXPECT_EQ(ErrorText(pki::jwt::read_header(B64(R"({"typ":"JWT","alg":"RS256"})") + "=")).find(
                  "couldn't decode base64: "),
              0u);
    EXPECT_EQ(ErrorText(pki::jwt::read_header("e30*")).find("couldn't decode base64: "), 0u);
    EXPECT_EQ(ErrorText(pki::jwt::read_header(B64("{\"typ\":"))).find("JSON error: parse error at line 1"), 0u);
}

TEST(Jwt, ReadsJsonWithoutThrowing)
{
    auto duplicate = pki::jwt::read_json(R"({"a":1,"b":{"c":2},"a":[3]})");
    ASSERT_TRUE(duplicate);
    EXPECT_EQ(*duplicate, json::parse(R"({"a":[3],"b":{"c":2}})"));

    const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(pki::jwt::read_json(nested(128)));
    auto deep = pki::jwt::read_json(nested(129));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().text, "recursion limit exceeded");
    EXPECT_FALSE(pki::jwt::read_json(std::string(100000, '{')));

    for (std::string_view bad : {"", "{", "{} x", "{\"a\":\"\xff\"}", "{'a':1}", "{\"a\":1,}", "nul"}) {
        auto read = pki::jwt::read_json(bad);
        ASSERT_FALSE(read) << bad;
        EXPECT_EQ(read.error().text.find("parse error"), 0u) << read.error().text;
    }
    auto scalar = pki::jwt::read_json(" 5 ");
    ASSERT_TRUE(scalar);
    EXPECT_EQ(*scalar, json(5));
}

TEST(Jwt, ChecksTheTimeClaims)
{
    const int64_t t = 1700000000;
    const JwtDate session = pki::jwt::session_token_date(t, 0);
    struct Case {
        std::string payload;
        ClaimCheck exp, nbf;
        std::string error; // empty: the claims are returned
    };
    const auto O = ClaimCheck::Optional, R = ClaimCheck::Required, I = ClaimCheck::Ignored;
    const std::string exp = "\"exp\":", nbf = "\"nbf\":";
    const std::vector<Case> cases = {
        {"{" + exp + std::to_string(t - 179) + "}", O, O, ""},
        {"{" + exp + std::to_string(t - 180) + "}", O, O,
         "token expired (not after: 1699999820, now: 1700000000 [leeway: 180])"},
        {"{" + nbf + std::to_string(t + 180) + "}", O, O, ""},
        {"{" + nbf + std::to_string(t + 181) + "}", O, O,
         "token not yet valid (not before: 1700000181, now: 1700000000 [leeway: 180])"},
        // nbf is judged before exp.
        {"{" + exp + "1," + nbf + std::to_string(t + 181) + "}", O, O,
         "token not yet valid (not before: 1700000181, now: 1700000000 [leeway: 180])"},
        {"{}", O, O, ""},
        {"{}", R, O, "required claim `exp` is missing"},
        {"{}", O, R, "required claim `nbf` is missing"},
        {"{" + exp + "1}", I, O, ""},
        {"{" + exp + "\"soon\"," + nbf + "[]}", I, I, ""},
        {"{" + exp + "1.5e9}", O, O, "registered claim `exp` has invalid type"},
        {"{" + exp + "1700000100.0}", O, O, "registered claim `exp` has invalid type"},
        {"{" + exp + "\"1700000100\"}", O, O, "registered claim `exp` has invalid type"},
        {"{" + exp + "null}", O, O, "registered claim `exp` has invalid type"},
        {"{" + exp + "9223372036854775808}", O, O, "registered claim `exp` has invalid type"},
        {"{" + nbf + "-9223372036854775808}", O, O, ""},
        {"{" + exp + "9223372036854775807}", O, O, ""},
        {"{" + nbf + "true}", O, O, "registered claim `nbf` has invalid type"},
        // Claims that are no object hold no time claim.
        {"[1,2]", O, O, ""},
        {"[1,2]", R, O, "required claim `exp` is missing"},
        {"{\"exp\":", O, O, "JSON error: parse error at line 1, column 8: syntax error while parsing value - "
                            "unexpected end of input; expected '[', '{', or a literal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        auto claims = pki::jwt::read_claims(B64(c.payload), session, c.exp, c.nbf);
        EXPECT_EQ(ErrorText(claims), c.error);
        if (c.error.empty() && claims)
            EXPECT_EQ(*claims, json::parse(c.payload));
    }
}

TEST(Jwt, ClaimsWithoutADate)
{
    const std::string expired = B64(R"({"exp":1})");
    auto unchecked = pki::jwt::read_claims(expired, std::nullopt, ClaimCheck::Optional, ClaimCheck::Optional);
    ASSERT_TRUE(unchecked);
    EXPECT_EQ((*unchecked)["exp"], 1);
    EXPECT_EQ(ErrorText(pki::jwt::read_claims(expired, std::nullopt, ClaimCheck::Required, ClaimCheck::Ignored)),
              "invalid validator: current date is missing");
    EXPECT_EQ(ErrorText(pki::jwt::read_claims(expired, std::nullopt, ClaimCheck::Ignored, ClaimCheck::Required)),
              "invalid validator: current date is missing");
    // The payload's base64 is decoded first either way; its JSON only without a Required check.
    EXPECT_EQ(ErrorText(pki::jwt::read_claims("e30=", std::nullopt, ClaimCheck::Required, ClaimCheck::Required))
                  .find("couldn't decode base64: "),
              0u);
    EXPECT_EQ(ErrorText(pki::jwt::read_claims(B64("{"), std::nullopt, ClaimCheck::Optional, ClaimCheck::Optional))
                  .find("JSON error: "),
              0u);
}

// The steps run in their order: the split, the header, the signature's base64 and the signature itself before
// anything of the payload.
TEST(Jwt, DecodeChecksTheSignatureBeforeThePayload)
{
    const JwtValidator validator(TestPublicKey(), JwtDate::new_with_leeway(1000, 0));
    const std::string header = B64(R"({"typ":"JWT","alg":"RS256"})");
    struct Case {
        std::string token;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"no-dots", "input isn't a valid token string: "},
        {B64(R"({"typ":"JWS","alg":"RS256"})") + ".e30.c2ln", "header says input is not a JWT"},
        {B64(R"({"typ":"JWT","alg":"HS256"})") + ".e30.c2ln", "JSON error: unknown variant `HS256`"},
        {header + ".e30.c2l=", "couldn't decode base64: "},
        // A payload that is not even base64 is not looked at before the signature fails.
        {header + ".*not base64*.c2ln", "signature error: "},
        {header + "." + B64(R"({"exp":1})") + ".c2ln", "signature error: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        auto decoded = Jwt::decode(c.token, validator);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().to_string().find(c.error_start), 0u) << decoded.error().to_string();
    }
}

} // namespace
