/*
 * Tests the JWT decoder from its single steps up to whole tokens. The first tests call the error
 * texts, the date comparisons, the split, the header reader, the JSON reader and the claims reader
 * directly, with small hand-written inputs. The later ones send complete tokens through
 * Jwt::decode, with a validator made of a public key and a date, and use PyJWT as an independent
 * signer. The dates handed to the decoder are fixed numbers, so results do not depend on the
 * machine's clock. Signing needs /usr/bin/python3 with its jwt module.
 */
#include "pki/jwt/jwt.h"

#include "pki/x509/base64.h"
#include "key_files.h"
#include "pki_files.h"
#include "tool_run.h"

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

// The two ends of the range, where adding or subtracting a leeway would overflow plain signed
// arithmetic.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

std::string B64(std::string_view text)
{
    // The result must carry no padding: the readers under test refuse '=', so a 25-byte header
    // such as the RS1 one below could not be read back with it.
    return pki::x509::base64url_encode({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// Gives "" for success, so a single EXPECT_EQ covers both outcomes: an expected "" means the call
// must succeed, and an unexpected failure prints its own text.
template <typename T> std::string ErrorText(const pki::Result<T, E>& result)
{
    return result ? "" : result.error().to_string();
}

// The public half of keys/rsa2048.pk8.pem, which PyJwt() signs with unless told otherwise. The two
// must stay a pair, or the decoding tests fail with a signature error.
const pki::x509::SubjectPublicKeyInfo& TestPublicKey()
{
    return kyt_test::FixturePublicKey("keys/rsa2048.pub.pem");
}

TEST(Jwt, ErrorTexts)
{
    // Both time errors take the claim's bound, then the current time, then the leeway: {820, 1000,
    // 180} prints 820 as the limit and 1000 as now. Other tests compare whole texts too, so a
    // change of wording has to be made there as well.
    const std::vector<std::pair<JwtError, std::string>> cases = {
        {{E::RsaFailure{"bad key"}}, "RSA error: bad key"},
        {JwtError::from_json_error({"unknown variant `HS256`"}), "JSON error: unknown variant `HS256`"},
        {JwtError::from_signature_error(pki::x509::SignatureOpError::bad_signature()), "signature error: invalid signature"},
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
    // A token is live while exp + leeway > now: 821 + 180 = 1001 passes, 820 + 180 = 1000 does
    // not. It has begun once nbf - leeway <= now: 1180 - 180 = 1000 passes, 1181 - 180 = 1001 does
    // not.
    const JwtDate date = JwtDate::new_with_leeway(1000, 180);
    EXPECT_TRUE(date.is_before_expiration(821));
    EXPECT_FALSE(date.is_before_expiration(820));
    EXPECT_TRUE(date.is_after_not_before(1180));
    EXPECT_FALSE(date.is_after_not_before(1181));
    // With a leeway of 0 the bounds themselves show: the second named by exp is already too late,
    // the second named by nbf is already early enough.
    const JwtDate exact = JwtDate::new_with_leeway(1000, 0);
    EXPECT_TRUE(exact.is_before_expiration(1001));
    EXPECT_FALSE(exact.is_before_expiration(1000));
    EXPECT_TRUE(exact.is_after_not_before(1000));
    EXPECT_FALSE(exact.is_after_not_before(1001));
    // No overflow at the ends of the range.
    EXPECT_TRUE(JwtDate::new_with_leeway(kMax, 65535).is_before_expiration(kMax));
    // The strict comparison holds at the top end too: kMax is not greater than kMax, so without
    // leeway the largest exp counts as expired at that moment.
    EXPECT_FALSE(JwtDate::new_with_leeway(kMax, 0).is_before_expiration(kMax));
    // kMin - 65535 cannot be held in an int64_t, yet the answer has to be the mathematical one,
    // which is that it lies before now.
    EXPECT_TRUE(JwtDate::new_with_leeway(kMin, 65535).is_after_not_before(kMin));
    EXPECT_TRUE(JwtDate::new_with_leeway(kMin, 1).is_before_expiration(kMin));
    // One second after the smallest date is still in the future, so the extreme values do not
    // switch the check off.
    EXPECT_FALSE(JwtDate::new_with_leeway(kMin, 0).is_after_not_before(kMin + 1));
}

TEST(Jwt, SessionTokenClock)
{
    // A clock difference of up to 10 seconds either way is ignored. A larger one is added in full,
    // not just the part above 10: 11 gives 1011 and -11 gives 989. The sum may go below zero, as
    // 1000 - 5000 = -4000 shows.
    const std::vector<std::pair<int64_t, int64_t>> cases = {
        {0, 1000}, {10, 1000}, {-10, 1000}, {11, 1011}, {-11, 989}, {-5000, -4000},
    };
    for (const auto& [difference, timestamp] : cases) {
        const JwtDate date = pki::jwt::session_token_date(1000, difference);
        EXPECT_EQ(date.timestamp, timestamp) << difference;
        EXPECT_EQ(date.leeway, 180);
    }
    // The sum stops at the ends of the range instead of wrapping: kMax - 5 + 100 becomes kMax, and
    // -5 + kMin becomes kMin.
    EXPECT_EQ(pki::jwt::session_token_date(kMax - 5, 100).timestamp, kMax);
    EXPECT_EQ(pki::jwt::session_token_date(-5, kMin).timestamp, kMin);
}

TEST(Jwt, SplitsTheCompactForm)
{
    // The texts give the token's length and what is wrong with its dots. A leading '.' is reported
    // before a trailing one, which is why ".." is said to begin with '.' although it ends with one
    // too.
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
    // This input holds one '.', so it fails as "abc.def" does above. Searching the text for the
    // token's first characters shows that it is not quoted.
    auto refused_secret = pki::jwt::split_token(secret);
    ASSERT_FALSE(refused_secret);
    EXPECT_EQ(refused_secret.error().to_string().find("eyJ"), std::string::npos);

    // The header ends at the first '.' and the signature starts after the last one, so further
    // dots stay in the payload. The signed message is everything before the last '.', which is
    // what the signature is checked against.
    auto parts = pki::jwt::split_token("h.p1.p2.s");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->header, "h");
    EXPECT_EQ(parts->payload, "p1.p2");
    EXPECT_EQ(parts->signature, "s");
    EXPECT_EQ(parts->signed_message, "h.p1.p2");
    // The payload may be empty here, unlike the header and the signature. Refusing it is left to
    // the JSON reader, which takes empty text as a parse error.
    auto empty_payload = pki::jwt::split_token("h..s");
    ASSERT_TRUE(empty_payload);
    EXPECT_EQ(empty_payload->payload, "");
}

TEST(Jwt, ReadsTheHeader)
{
    // The order of the members, other members such as "kid" and blanks around the object make no
    // difference. In the last row the refused HS256 does no harm, because the later "alg" replaces
    // it.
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
    // A missing "typ" and a null one give the same text, and the comparison with JWT is exact, so
    // "jwt" fails. A string is printed without quotes, other values as their JSON text. The array
    // has neither member and is refused for its type, which shows that "typ" is judged before
    // "alg".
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
    // The whole text is compared here. The checks after this loop look only at its start, because
    // the rest is the wording of the base64 and JSON readers.
    for (const auto& [header, error] : refused)
        EXPECT_EQ(ErrorText(pki::jwt::read_header(B64(header))), error) << header;

    // Padding is refused even after an otherwise sound header.
    EXPECT_EQ(ErrorText(pki::jwt::read_header(B64(R"({"typ":"JWT","alg":"RS256"})") + "=")).find(
                  "couldn't decode base64: "),
              0u);
    EXPECT_EQ(ErrorText(pki::jwt::read_header("e30*")).find("couldn't decode base64: "), 0u);
    // The base64 is sound here and the JSON inside breaks off, so the error comes from the second
    // step.
    EXPECT_EQ(ErrorText(pki::jwt::read_header(B64("{\"typ\":"))).find("JSON error: parse error at line 1"), 0u);
}

TEST(Jwt, ReadsJsonWithoutThrowing)
{
    // As in the header, the last of two equal names wins: "a" ends as [3], and the 1 is gone.
    auto duplicate = pki::jwt::read_json(R"({"a":1,"b":{"c":2},"a":[3]})");
    ASSERT_TRUE(duplicate);
    EXPECT_EQ(*duplicate, json::parse(R"({"a":[3],"b":{"c":2}})"));

    // nested(2) is "[[]]": sound JSON of a chosen depth, so depth alone can be the reason for a
    // refusal.
    const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // 128 levels are the most that is read; the 129th fails with a text of its own, not with a
    // parse error.
    EXPECT_TRUE(pki::jwt::read_json(nested(128)));
    auto deep = pki::jwt::read_json(nested(129));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().text, "recursion limit exceeded");
    // The second '{' is a syntax error as well, so the test asks only that the call returns a
    // failure, not which one.
    EXPECT_FALSE(pki::jwt::read_json(std::string(100000, '{')));

    // Strict JSON is asked for: no text after the value, no single quotes, no trailing comma, and
    // no byte inside a string that is not UTF-8. Each of these must come back as an error value
    // and not as an exception.
    for (std::string_view bad : {"", "{", "{} x", "{\"a\":\"\xff\"}", "{'a':1}", "{\"a\":1,}", "nul"}) {
        auto read = pki::jwt::read_json(bad);
        ASSERT_FALSE(read) << bad;
        EXPECT_EQ(read.error().text.find("parse error"), 0u) << read.error().text;
    }
    // Any JSON value may stand at the top, so callers cannot count on getting an object.
    auto scalar = pki::jwt::read_json(" 5 ");
    ASSERT_TRUE(scalar);
    EXPECT_EQ(*scalar, json(5));
}

TEST(Jwt, ChecksTheTimeClaims)
{
    const int64_t t = 1700000000;
    // A difference of 0 leaves the time at t, with the session leeway of 180 seconds.
    const JwtDate session = pki::jwt::session_token_date(t, 0);
    struct Case {
        std::string payload;
        ClaimCheck exp, nbf;
        std::string error; // empty: the claims are returned
    };
    // Optional judges a claim that is present and accepts its absence, Required refuses its
    // absence too, and Ignored does not look at it, not even at its type.
    const auto O = ClaimCheck::Optional, R = ClaimCheck::Required, I = ClaimCheck::Ignored;
    const std::string exp = "\"exp\":", nbf = "\"nbf\":";
    // The first rows sit on either side of the bounds: t - 179 + 180 is one second after now and
    // passes, t - 180 + 180 is now itself and has expired. A time must be a JSON integer that fits
    // an int64_t, so 1700000100.0 is refused although it is whole, and so is 9223372036854775808,
    // one above the maximum. A null claim counts as present with a wrong type, not as missing.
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
        // Claims must come back whole, not only their time members. The test of `claims` keeps a
        // failed result, already reported by the line above, from being read.
        if (c.error.empty() && claims) {
            EXPECT_EQ(*claims, json::parse(c.payload));
        }
    }
}

TEST(Jwt, ClaimsWithoutADate)
{
    const std::string expired = B64(R"({"exp":1})");
    // With no date an Optional check is not made at all, so even an "exp" of 1 comes back as a
    // normal claim.
    auto unchecked = pki::jwt::read_claims(expired, std::nullopt, ClaimCheck::Optional, ClaimCheck::Optional);
    ASSERT_TRUE(unchecked);
    EXPECT_EQ((*unchecked)["exp"], 1);
    // A Required check cannot be made without a date, so the validator is at fault and not the
    // token. One Required claim is enough for that, whichever of the two it is.
    EXPECT_EQ(ErrorText(pki::jwt::read_claims(expired, std::nullopt, ClaimCheck::Required, ClaimCheck::Ignored)),
              "invalid validator: current date is missing");
    EXPECT_EQ(ErrorText(pki::jwt::read_claims(expired, std::nullopt, ClaimCheck::Ignored, ClaimCheck::Required)),
              "invalid validator: current date is missing");
    // The payload's base64 is decoded first either way; its JSON only without a Required check.
    EXPECT_EQ(ErrorText(pki::jwt::read_claims("e30=", std::nullopt, ClaimCheck::Required, ClaimCheck::Required))
                  .find("couldn't decode base64: "),
              0u);
    // With Optional checks the JSON is still parsed, so broken text is reported although no date
    // is compared.
    EXPECT_EQ(ErrorText(pki::jwt::read_claims(B64("{"), std::nullopt, ClaimCheck::Optional, ClaimCheck::Optional))
                  .find("JSON error: "),
              0u);
}

// The steps run in their order: the split, the header, the signature's base64 and the signature itself before
// anything of the payload.
TEST(Jwt, DecodeChecksTheSignatureBeforeThePayload)
{
    // At time 1000 without leeway an "exp" of 1 has long expired. The last case below must still
    // report its signature, because the claims are read after it.
    const JwtValidator validator(TestPublicKey(), JwtDate::new_with_leeway(1000, 0));
    const std::string header = B64(R"({"typ":"JWT","alg":"RS256"})");
    struct Case {
        std::string token;
        std::string error_start;
    };
    // Each row passes the steps before the one it names. The four characters "c2ln" are sound
    // base64url, but give only 3 bytes where a 2048-bit key needs a signature of 256, so they get
    // as far as the signature check and fail there.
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


// A token made by PyJWT (python3-jwt) with the test key; claims and headers as JSON texts.
std::string PyJwt(const std::string& alg, const std::string& claims, const std::string& headers = "{}",
                  const std::string& key = "keys/rsa2048.pk8.pem")
{
    auto tool = kyt_test::RunTool({"/usr/bin/python3", kyt_test::FakePath("jwt_tokens.py"), "--key",
                                   kyt_test::PkiFixturePath(key), "--alg", alg, "--claims", claims, "--headers",
                                   headers});
    // ASSERT_EQ cannot be used in a function that returns a value, so a failed run is reported
    // with the tool's stderr and the caller goes on with whatever was printed. The output is not
    // trimmed here, and the "none" case below relies on the token ending in '.'.
    EXPECT_EQ(tool.exit_code, 0) << tool.err;
    return tool.out;
}

TEST(Jwt, DecodesTokensOfPyJwt)
{
    const std::string claims = R"({"vaz_session_id":"3f2b6c1e-2d7a-4c55-9a0e-51c1b2a3d4e5","iat":1700000000,)"
                               R"("exp":1700000600,"nbf":1700000000,"user_id":"u1"})";
    // Now equals "nbf" and lies 600 seconds before "exp", so both claims hold even without the
    // leeway.
    const JwtValidator validator(TestPublicKey(), JwtDate::new_with_leeway(1700000000, 180));
    // These are the five names read_header accepts. Signing with another library shows that each
    // name is tied to the right hash.
    for (const char* alg : {"RS1", "RS224", "RS256", "RS384", "RS512"}) {
        const std::string token = PyJwt(alg, claims);
        auto decoded = Jwt::decode(token, validator);
        ASSERT_TRUE(decoded) << alg << ": " << decoded.error().to_string();
        // Comparing parsed values leaves out the order of members and the spacing PyJWT chose.
        EXPECT_EQ(*decoded, json::parse(claims)) << alg;
    }
}

TEST(Jwt, RefusesTokensOfPyJwt)
{
    const int64_t t = 1700000000;
    const JwtValidator session(TestPublicKey(), pki::jwt::session_token_date(t, 0));
    const auto decode = [&session](const std::string& token) { return ErrorText(Jwt::decode(token, session)); };
    // Builds claims with a single time in them: timed("exp", 5) gives {"exp":5}.
    const auto timed = [](const char* name, int64_t value) {
        return "{\"" + std::string(name) + "\":" + std::to_string(value) + "}";
    };
    // Expired or not yet valid, within and beyond the leeway.
    EXPECT_EQ(decode(PyJwt("RS256", timed("exp", t - 179))), "");
    EXPECT_EQ(decode(PyJwt("RS256", timed("exp", t - 180))),
              "token expired (not after: 1699999820, now: 1700000000 [leeway: 180])");
    EXPECT_EQ(decode(PyJwt("RS256", timed("nbf", t + 180))), "");
    EXPECT_EQ(decode(PyJwt("RS256", timed("nbf", t + 181))),
              "token not yet valid (not before: 1700000181, now: 1700000000 [leeway: 180])");
    // No time claim is needed, while the tokens above were judged by theirs: without further
    // settings the validator treats both claims as Optional.
    EXPECT_EQ(decode(PyJwt("RS256", "{}")), "");

    // A sound token whose parts are reused below. It expires 600 seconds from now, so its time
    // cannot be why the altered forms are refused.
    const std::string token = PyJwt("RS256", timed("exp", t + 600));
    auto parts = pki::jwt::split_token(token);
    ASSERT_TRUE(parts);
    // Another key.
    EXPECT_EQ(decode(PyJwt("RS256", timed("exp", t + 600), "{}", "keys/rsa1024.pk8.pem")),
              "signature error: invalid signature");
    // Another algorithm named than the one signed with.
    const std::string relabelled = B64(R"({"alg":"RS512","typ":"JWT"})") + "." + std::string(parts->payload) + "." +
                                   std::string(parts->signature);
    // The header belongs to the signed message, so rewriting it changes both the bytes checked and
    // the hash used.
    EXPECT_EQ(decode(relabelled), "signature error: invalid signature");
    // HMAC and "none".
    auto hmac = kyt_test::RunTool({"/usr/bin/python3", "-c",
                                   "import jwt,sys; sys.stdout.write(jwt.encode({'exp': 1700000600}, 'secret', "
                                   "algorithm='HS256'))"});
    ASSERT_EQ(hmac.exit_code, 0) << hmac.err;
    // The name is refused while the header is read, so the public key is never tried as an HMAC
    // secret.
    EXPECT_EQ(decode(hmac.out),
              "JSON error: unknown variant `HS256`, expected one of `RS1`, `RS224`, `RS256`, `RS384`, `RS512`");
    // PyJWT leaves the signature of such a token empty, so the split refuses it before its header
    // is read.
    const std::string none = PyJwt("none", timed("exp", t + 600));
    EXPECT_EQ(decode(none), "input isn't a valid token string: the token of " + std::to_string(none.size()) +
                                " bytes ends with '.'");
    // With a signature appended the token passes the split, and now the header reader refuses the
    // algorithm's name.
    EXPECT_EQ(decode(none + std::string(parts->signature)),
              "JSON error: unknown variant `none`, expected one of `RS1`, `RS224`, `RS256`, `RS384`, `RS512`");
    // A payload changed after signing, one byte of the signature changed.
    const std::string tampered =
        std::string(parts->header) + "." + B64(timed("exp", t + 6000)) + "." + std::string(parts->signature);
    EXPECT_EQ(decode(tampered), "signature error: invalid signature");
    std::string flipped = token;
    // The tenth character from the end lies well inside the signature. The last one would not do:
    // 256 bytes take 342 characters, and the last of them carries only 2 bits of data. Choosing
    // 'B' where an 'A' stands makes sure that something changes.
    flipped[flipped.size() - 10] = flipped[flipped.size() - 10] == 'A' ? 'B' : 'A';
    EXPECT_EQ(decode(flipped), "signature error: invalid signature");
    // A header without "typ" (PyJWT leaves it out when asked) or with another one.
    EXPECT_EQ(decode(PyJwt("RS256", "{}", R"({"typ":null})")),
              "header says input is not a JWT: expected JWT, found null");
    EXPECT_EQ(decode(PyJwt("RS256", "{}", R"({"typ":"jwt"})")),
              "header says input is not a JWT: expected JWT, found jwt");
    // A float time claim, signed.
    EXPECT_EQ(decode(PyJwt("RS256", R"({"exp":1.5e9})")), "registered claim `exp` has invalid type");
}

// RFC 7515 Appendix A.2: an RS256 token whose header names no "typ". Its signature is sound (the signature
// algorithm tests check it), but the decoder asks for "typ": "JWT" before it looks at the signature.
TEST(Jwt, Rfc7515ExampleHasNoType)
{
    const std::string token =
        kyt_test::PkiFixture("rfc7515/signing_input.txt") + "." + kyt_test::PkiFixture("rfc7515/signature.b64url");
    // Without a date the example's long past "exp" is not compared, so the missing type is the
    // only thing left to refuse.
    const JwtValidator validator(kyt_test::FixturePublicKey("rfc7515/key.pub.pem"), std::nullopt);
    EXPECT_EQ(ErrorText(Jwt::decode(token, validator)), "header says input is not a JWT: expected JWT, found null");
    auto parts = pki::jwt::split_token(token);
    ASSERT_TRUE(parts);
    // Called directly, the claims reader knows nothing of the header, so the payload can be read
    // although decode refuses the token.
    auto claims = pki::jwt::read_claims(parts->payload, std::nullopt, ClaimCheck::Optional, ClaimCheck::Optional);
    ASSERT_TRUE(claims);
    EXPECT_EQ(*claims, json::parse(R"({"iss":"joe","exp":1300819380,"http://example.com/is_root":true})"));
    // The same claims signed by PyJWT with the example's key decode, and expire as the example's "exp" says.
    const std::string resigned = PyJwt("RS256", claims->dump(), "{}", "rfc7515/key.pk1.pem");
    EXPECT_EQ(ErrorText(Jwt::decode(resigned, validator)), "");
    // Now equals "exp" and the leeway is 0, the first second at which the token counts as expired.
    const JwtValidator later(kyt_test::FixturePublicKey("rfc7515/key.pub.pem"), JwtDate::new_with_leeway(1300819380, 0));
    EXPECT_EQ(ErrorText(Jwt::decode(resigned, later)), "token expired (not after: 1300819380, now: 1300819380 [leeway: 0])");
}

} // namespace
