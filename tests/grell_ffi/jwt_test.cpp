/*
 * Tests the C interface for session tokens: decoding a signed JWT, checking its ids, copying its
 * user id and freeing it. Each test holds the clock at kNow, builds claims as JSON text, has the
 * test support sign them, and passes the token with the public key to the library. A decoded token
 * then goes on to CheckV3 or GetUserId, while CheckV2 takes the raw arguments and verifies them
 * afresh. Log lines are captured around the calls, so the result and the logged text are both part
 * of what is pinned.
 */
#include "grell_ffi/jwt.h"

#include "grell_test_support.h"
#include "support/facade_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The one time all the tests run at. Claims() derives iat and exp from it, and the expiry message
// prints it, so expected texts are built from this constant too.
constexpr int64_t kNow = 1'700'000'000;
// Lower case with hyphens, the same form the library prints for a token's session id. The
// comparisons in the CheckV3 test depend on this form.
const std::string kSession = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string kSource = "0b9e3a1c-7d0f-4c2b-9a55-3f2d8e6c1a07";
const std::string kTarget = "d2c4f6a8-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

// The first argument is a raw JSON member, name and value, without a leading comma. This lets a
// test pass null, an escape sequence or, with an empty string, no user id at all.
std::string Claims(const std::string& user_id_member = "\"user_id\":\"alice@example.test\"",
                   const std::string& session = kSession)
{
    // The default times sit around kNow: iat is 1699999995, five seconds back, and exp is
    // 1700000600, ten minutes ahead. The token is therefore current as long as the clock stands at
    // kNow.
    std::string claims = "{\"vaz_session_id\":\"" + session + "\",\"peer_source_id\":\"" + kSource +
                         "\",\"peer_target_id\":\"" + kTarget + "\",\"iat\":" + std::to_string(kNow - 5) +
                         ",\"exp\":" + std::to_string(kNow + 600);
    if (!user_id_member.empty())
        claims += "," + user_id_member;
    return claims + "}";
}

const std::string& PublicKeyPem()
{
    // Read once and kept for the whole run, so the c_str() pointers placed in the argument structs
    // stay valid.
    static const std::string pem = grell_test::TokenPublicKeyPem();
    return pem;
}

// Owns the decoded token and frees it at scope end, also when an ASSERT leaves the test early.
// Pass it by reference, as a copy would free the same token twice. A failed decode leaves token
// null, which Free accepts.
struct Decoded {
    GrellSessionToken* token = nullptr;
    std::vector<std::string> lines;
    ~Decoded() { Grell_SessionToken_Free(token); }
};

// Fills an existing object rather than returning one, so the token has a single owner. The capture
// ends with this function, which keeps later calls out of out.lines. Each caller here leaves
// clock_difference at 0.
void DecodeInto(Decoded& out, const std::string& token, int64_t clock_difference = 0)
{
    kyt_test::FacadeCapture capture;
    const GrellSessionTokenArgs args{token.c_str(), PublicKeyPem().c_str()};
    out.token = Grell_SessionToken_DecodeV3(&args, clock_difference);
    out.lines = capture.Lines();
}

// CheckV3 against the expected texts: the result and what it logged.
std::pair<uint8_t, std::vector<std::string>> Check(const GrellSessionToken* token, const char* client,
                                                   const char* server, const char* session)
{
    kyt_test::FacadeCapture capture;
    const GrellSessionTokenExpected expected{client, server, session};
    // The call must come before capture.Lines(), because the lines are collected from what it
    // logs.
    const uint8_t result = Grell_SessionToken_CheckV3(token, &expected);
    return {result, capture.Lines()};
}

using Lines = std::vector<std::string>;

// The road of a newer-protocol session request with a PyJWT token: decode, check the ids, copy the user id.
TEST(SessionToken, PyJwtTokenDecodesChecksAndGivesItsUserId)
{
    // Must be in force before the token is decoded, since its iat and exp are judged against this
    // time.
    grell_test::ScopedClock clock(kNow);
    const std::string token = grell_test::PyJwtToken("RS256", Claims());
    Decoded decoded;
    DecodeInto(decoded, token);
    ASSERT_NE(decoded.token, nullptr) << (decoded.lines.empty() ? "" : decoded.lines.front());
    EXPECT_EQ(decoded.lines, Lines{});
    EXPECT_EQ(Check(decoded.token, kSource.c_str(), kTarget.c_str(), kSession.c_str()),
              std::make_pair(uint8_t{1}, Lines{}));

    const std::string user = "alice@example.test";
    // The id has 18 characters, so 19 bytes are just enough with the terminator. The 'x' filling
    // shows that the terminator was written by the call and not already there.
    std::vector<char> buffer(user.size() + 1, 'x');
    {
        kyt_test::FacadeCapture capture;
        EXPECT_EQ(Grell_SessionToken_GetUserId(decoded.token, buffer.data(), buffer.size()),
                  static_cast<int32_t>(user.size() + 1));
        EXPECT_EQ(std::string(buffer.data()), user);
        EXPECT_EQ(capture.Lines(), Lines{});
    }
    // Room for the 18 characters but not for the terminator. The call must return -1 and leave
    // every byte as 'x', so no shortened id is written.
    std::vector<char> small(user.size(), 'x');
    {
        kyt_test::FacadeCapture capture;
        EXPECT_EQ(Grell_SessionToken_GetUserId(decoded.token, small.data(), small.size()), -1);
        EXPECT_EQ(capture.Lines(), Lines{"grell_ffi::jwt: buffer too small, userId can't be copied"});
        EXPECT_EQ(std::string(small.begin(), small.end()), std::string(user.size(), 'x'));
    }
    // CheckV2 starts again from the encoded text and the key; it doesn't use the token decoded
    // above.
    const GrellSessionTokenArgs args{token.c_str(), PublicKeyPem().c_str()};
    EXPECT_EQ(Grell_SessionToken_CheckV2(&args, 0), 1);
}

// Tokens the decoder refuses, through both decoding entry points: null from DecodeV3, 0 from CheckV2, one line.
TEST(SessionToken, RefusedTokensFailBothEntryPointsWithTheDecodersLine)
{
    grell_test::ScopedClock clock(kNow);
    // These two tokens lie on either side of the 180 second leeway. With exp at kNow - 179 the
    // token is still accepted; at kNow - 180 it is refused, so the limit itself already counts as
    // expired.
    const std::string claims_expired_within =
        "{\"vaz_session_id\":\"" + kSession + "\",\"peer_source_id\":\"" + kSource + "\",\"peer_target_id\":\"" +
        kTarget + "\",\"iat\":1,\"exp\":" + std::to_string(kNow - 179) + "}";
    const std::string claims_expired_beyond =
        "{\"vaz_session_id\":\"" + kSession + "\",\"peer_source_id\":\"" + kSource + "\",\"peer_target_id\":\"" +
        kTarget + "\",\"iat\":1,\"exp\":" + std::to_string(kNow - 180) + "}";
    // An expected text may be only the start of the logged line, because it is compared as a
    // prefix. That keeps the variable rest of a message, such as what follows "the token of ", out
    // of the table.
    const struct {
        const char* what;
        std::string token;
        std::string expected; // empty: accepted
    } cases[] = {
        {"expired within the leeway", grell_test::PyJwtToken("RS256", claims_expired_within), ""},
        {"expired beyond the leeway", grell_test::PyJwtToken("RS256", claims_expired_beyond),
         "kyt::utils: JWT error: token expired (not after: " + std::to_string(kNow - 180) + ", now: " +
             std::to_string(kNow) + " [leeway: 180])"},
        {"RS512", grell_test::PyJwtToken("RS512", Claims()), ""},
        {"another key", grell_test::PyJwtToken("RS256", Claims(), "keys/rsa1024.pk8.pem"),
         "kyt::utils: JWT error: signature error: invalid signature"},
        // PyJWT's unsecured token has no signature part; signed all the same, "none" is no algorithm here.
        {"none", grell_test::PyJwtToken("none", Claims()),
         "kyt::utils: JWT error: input isn't a valid token string: the token of "},
        {"none, signed", grell_test::SignedToken(R"({"alg":"none","typ":"JWT"})", Claims()),
         "kyt::utils: JWT error: JSON error: unknown variant `none`"},
        {"HS256", grell_test::SignedToken(R"({"alg":"HS256","typ":"JWT"})", Claims()),
         "kyt::utils: JWT error: JSON error: unknown variant `HS256`"},
    };
    for (const auto& c : cases) {
        // An empty token would be refused for a reason other than the one its case names.
        ASSERT_FALSE(c.token.empty()) << c.what;
        Decoded decoded;
        DecodeInto(decoded, c.token);
        // Created after DecodeInto has returned, so it holds the lines of CheckV2 alone.
        kyt_test::FacadeCapture capture;
        const GrellSessionTokenArgs args{c.token.c_str(), PublicKeyPem().c_str()};
        const uint8_t v2 = Grell_SessionToken_CheckV2(&args, 0);
        const Lines v2_lines = capture.Lines();
        if (c.expected.empty()) {
            EXPECT_NE(decoded.token, nullptr) << c.what;
            EXPECT_EQ(v2, 1) << c.what;
            EXPECT_EQ(decoded.lines, Lines{}) << c.what;
            continue;
        }
        EXPECT_EQ(decoded.token, nullptr) << c.what;
        EXPECT_EQ(v2, 0) << c.what;
        // Must be an ASSERT: the next check reads lines[0], which doesn't exist if nothing was
        // logged.
        ASSERT_EQ(decoded.lines.size(), 1u) << c.what;
        EXPECT_EQ(decoded.lines[0].substr(0, c.expected.size()), c.expected) << c.what;
        // Here the whole lines are compared, so both entry points must log the same text even
        // where the table gives only its start.
        EXPECT_EQ(v2_lines, decoded.lines) << c.what;
    }
}

TEST(SessionToken, ArgumentsThatAreNoTextFailWithTheirLine)
{
    grell_test::ScopedClock clock(kNow);
    const std::string token = grell_test::SignedToken(R"({"alg":"RS256","typ":"JWT"})", Claims());
    const std::string pem = PublicKeyPem();
    // The byte 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is an ordinary "(" and no
    // continuation byte, so the text is invalid.
    const char* const not_utf8 = "\xc3\x28";
    // A null pointer and invalid UTF-8 give the same line. The last case, with both arguments
    // null, shows that the token is examined before the key and that the first failure ends the
    // call.
    const struct {
        const char* token;
        const char* pem;
        std::string expected;
    } cases[] = {
        {nullptr, pem.c_str(), "grell_ffi::jwt: args.encoded_token isn't a valid utf8 string"},
        {not_utf8, pem.c_str(), "grell_ffi::jwt: args.encoded_token isn't a valid utf8 string"},
        {token.c_str(), nullptr, "grell_ffi::jwt: args.public_key_pem isn't a valid utf8 string"},
        {token.c_str(), not_utf8, "grell_ffi::jwt: args.public_key_pem isn't a valid utf8 string"},
        {nullptr, nullptr, "grell_ffi::jwt: args.encoded_token isn't a valid utf8 string"},
    };
    for (const auto& c : cases) {
        const GrellSessionTokenArgs args{c.token, c.pem};
        kyt_test::FacadeCapture capture;
        EXPECT_EQ(Grell_SessionToken_DecodeV3(&args, 0), nullptr);
        EXPECT_EQ(Grell_SessionToken_CheckV2(&args, 0), 0);
        // The line is expected twice, once for each of the two calls under this capture.
        EXPECT_EQ(capture.Lines(), (Lines{c.expected, c.expected}));
    }
    // A null argument struct is reported as a missing token, with the same line as a null
    // encoded_token.
    kyt_test::FacadeCapture capture;
    EXPECT_EQ(Grell_SessionToken_DecodeV3(nullptr, 0), nullptr);
    EXPECT_EQ(capture.Lines(), Lines{"grell_ffi::jwt: args.encoded_token isn't a valid utf8 string"});
}

TEST(SessionToken, CheckV3ComparesTheCanonicalTextsInOrderAndLogsTheFirstMismatch)
{
    grell_test::ScopedClock clock(kNow);
    // The token writes its session id in capitals without hyphens: it is compared in the canonical form.
    std::string upper = kSession;
    // The capitals serve only as an expected text in the table below. The cast to unsigned char is
    // needed because std::toupper is undefined for negative char values.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The 36 characters of kSession shrink to 32. This form goes into the token and is also tried
    // as an expected text.
    std::string no_hyphens;
    for (char c : kSession)
        if (c != '-')
            no_hyphens += c;
    Decoded decoded;
    // The empty first argument leaves out user_id, so this also shows that a token without one
    // decodes.
    DecodeInto(decoded, grell_test::SignedToken(R"({"alg":"RS256","typ":"JWT"})", Claims("", no_hyphens)));
    ASSERT_NE(decoded.token, nullptr);
    const GrellSessionToken* t = decoded.token;
    const std::string other = "00000000-0000-0000-0000-000000000001";
    const std::string session_line = "grell_ffi::jwt: expected session id (";
    // Only the token's side is put into canonical form; the caller's text is compared as written.
    // So the unhyphenated session id fails although the token itself was written that way. All
    // three texts must be valid before any is compared, and the session id is compared before the
    // target.
    const struct {
        const char* what;
        const char* client;
        const char* server;
        const char* session;
        Lines expected;
    } cases[] = {
        {"all match", kSource.c_str(), kTarget.c_str(), kSession.c_str(), {}},
        {"session in capitals", kSource.c_str(), kTarget.c_str(), upper.c_str(),
         {session_line + upper + ") doesn't match token session id (" + kSession + ")"}},
        {"session without hyphens", kSource.c_str(), kTarget.c_str(), no_hyphens.c_str(),
         {session_line + no_hyphens + ") doesn't match token session id (" + kSession + ")"}},
        {"another source", other.c_str(), kTarget.c_str(), kSession.c_str(),
         {"grell_ffi::jwt: session token's peer_source_id (" + kSource + ") doesn't match client peer id (" + other +
          ")"}},
        {"another target", kSource.c_str(), other.c_str(), kSession.c_str(),
         {"grell_ffi::jwt: session token's peer_target_id (" + kTarget + ") doesn't match server peer id (" + other +
          ")"}},
        {"target and session differ: the session is named", kSource.c_str(), other.c_str(), other.c_str(),
         {session_line + other + ") doesn't match token session id (" + kSession + ")"}},
        {"client peer id no text", nullptr, kTarget.c_str(), kSession.c_str(),
         {"grell_ffi::jwt: expected.client_per_id isn't a valid utf8 string"}},
        {"server peer id no text", kSource.c_str(), "\xff", kSession.c_str(),
         {"grell_ffi::jwt: expected.server_peer_id isn't a valid utf8 string"}},
        {"session id no text, checked before the comparisons", other.c_str(), kTarget.c_str(), nullptr,
         {"grell_ffi::jwt: expected.session_id isn't a valid utf8 string"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Check(t, c.client, c.server, c.session),
                  std::make_pair(static_cast<uint8_t>(c.expected.empty() ? 1 : 0), c.expected))
            << c.what;
    // A null token gives 0 without a log line, unlike a mismatch, which is named.
    EXPECT_EQ(Check(nullptr, kSource.c_str(), kTarget.c_str(), kSession.c_str()), std::make_pair(uint8_t{0}, Lines{}));
}

TEST(SessionToken, UserIdCopies)
{
    grell_test::ScopedClock clock(kNow);
    // The result is the number of bytes written with the terminator, 0 when there is no user id,
    // or -1 on failure. An empty id gives 1 and so differs from an absent one. The id holding a
    // NUL would need 4 bytes and fit the buffer, so its failure comes from the NUL and not from
    // the size.
    const struct {
        const char* what;
        std::string member;
        int32_t result;
        // Texts holding a NUL are built with an explicit length, as a plain literal would end at
        // the first NUL. For "xxxx" the check covers the whole buffer and shows that it was left
        // untouched.
        std::string written; // the buffer's first bytes after the call
        Lines lines;
    } cases[] = {
        {"empty", "\"user_id\":\"\"", 1, std::string(1, '\0'), {}},
        {"null", "\"user_id\":null", 0, "xxxx", {}},
        {"absent", "", 0, "xxxx", {}},
        {"holding a NUL", "\"user_id\":\"a\\u0000b\"", -1, "xxxx",
         {"grell_ffi::jwt: couldn't convert to C string: nul byte found in provided data at position: 1"}},
        {"fits exactly", "\"user_id\":\"bob\"", 4, std::string("bob\0", 4), {}},
        {"one byte short", "\"user_id\":\"bobby\"", -1, "xxxx",
         {"grell_ffi::jwt: buffer too small, userId can't be copied"}},
    };
    for (const auto& c : cases) {
        Decoded decoded;
        DecodeInto(decoded, grell_test::SignedToken(R"({"alg":"RS256","typ":"JWT"})", Claims(c.member)));
        ASSERT_NE(decoded.token, nullptr) << c.what;
        // Four bytes hold "bob" and its terminator exactly, while "bobby" would need six.
        char buffer[4] = {'x', 'x', 'x', 'x'};
        kyt_test::FacadeCapture capture;
        EXPECT_EQ(Grell_SessionToken_GetUserId(decoded.token, buffer, sizeof buffer), c.result) << c.what;
        EXPECT_EQ(std::string(buffer, c.written.size()), c.written) << c.what;
        EXPECT_EQ(capture.Lines(), c.lines) << c.what;
    }
    // A null token is a failure, -1, and not the 0 of a token without a user id.
    EXPECT_EQ(Grell_SessionToken_GetUserId(nullptr, nullptr, 0), -1);
    Grell_SessionToken_Free(nullptr);
}

// The claims reader: the record's rules, and the older protocol that reads no claim.
TEST(SessionToken, ClaimsThatAreNoV3RecordAreRefusedByDecodeV3Only)
{
    grell_test::ScopedClock clock(kNow);
    // The three id members without braces, so that each case can add its own iat, exp and further
    // members.
    const std::string ids = "\"vaz_session_id\":\"" + kSession + "\",\"peer_source_id\":\"" + kSource +
                            "\",\"peer_target_id\":\"" + kTarget + "\"";
    const std::string prefix = "grell_ffi::jwt: expected a V3 session token claims but: ";
    // The record by position: the three ids, null in the place of the optional user id, then the
    // two times. Times of 1 and 2 lie far before kNow, yet the token is accepted, so the expiry
    // check doesn't apply to values given by position.
    const std::string array = "[\"" + kSession + "\",\"" + kSource + "\",\"" + kTarget + "\",null,1,2]";
    // Each expected text is a whole line. Objects that carry an exp use 2000000000, which is later
    // than kNow, so expiry can't be the cause of a refusal. Repeated names are refused only at the
    // top level, and unknown claims such as role are ignored.
    const struct {
        const char* what;
        std::string claims;
        std::string expected; // empty: accepted
    } cases[] = {
        {"no exp", "{" + ids + ",\"iat\":1}", prefix + "missing field `exp`"},
        {"no ids", R"({"iat":1,"exp":2000000000})", prefix + "missing field `vaz_session_id`"},
        {"session id no UUID", "{\"vaz_session_id\":\"abc\",\"peer_source_id\":\"" + kSource +
                                   "\",\"peer_target_id\":\"" + kTarget + "\",\"iat\":1,\"exp\":2000000000}",
         prefix + "field `vaz_session_id`: invalid value: string \"abc\", expected a UUID string"},
        {"peer id a number", "{\"vaz_session_id\":\"" + kSession + "\",\"peer_source_id\":5,\"peer_target_id\":\"" +
                                 kTarget + "\",\"iat\":1,\"exp\":2000000000}",
         prefix + "field `peer_source_id`: invalid type: integer `5`, expected a UUID string"},
        {"iat negative", "{" + ids + ",\"iat\":-1,\"exp\":2000000000}", prefix + "field `iat`: invalid value: integer `-1`, expected u64"},
        {"iat a float", "{" + ids + ",\"iat\":2.5,\"exp\":2000000000}",
         prefix + "field `iat`: invalid type: floating point `2.5`, expected u64"},
        {"iat a string", "{" + ids + ",\"iat\":\"2\",\"exp\":2000000000}",
         prefix + "field `iat`: invalid type: string \"2\", expected u64"},
        {"user id a number", "{" + ids + ",\"iat\":1,\"exp\":2000000000,\"user_id\":7}",
         prefix + "field `user_id`: invalid type: integer `7`, expected a string"},
        {"a claim twice", "{" + ids + ",\"iat\":1,\"iat\":1,\"exp\":2000000000}", prefix + "duplicate field `iat`"},
        {"a nested name twice is no claim twice", "{" + ids + ",\"iat\":1,\"exp\":2000000000,\"x\":{\"a\":1,\"a\":2}}", ""},
        {"other claims and UUID forms", "{\"vaz_session_id\":\"urn:uuid:" + kSession + "\",\"peer_source_id\":\"" +
                                            kSource + "\",\"peer_target_id\":\"" + kTarget +
                                            "\",\"iat\":1,\"exp\":2000000000,\"role\":[1,2]}",
         ""},
        {"the array form", array, ""},
        {"an array of five", "[1,2,3,4,5]", prefix + "invalid length 5, expected struct SessionTokenClaimsV3 with 6 elements"},
        {"an array element", "[\"" + kSession + "\",\"" + kSource + "\",\"" + kTarget + "\",null,true,2]",
         prefix + "element 4: invalid type: boolean `true`, expected u64"},
        {"a string", "\"claims\"", prefix + "invalid type: string \"claims\", expected struct SessionTokenClaimsV3"},
        {"null", "null", prefix + "invalid type: null, expected struct SessionTokenClaimsV3"},
    };
    for (const auto& c : cases) {
        // Every payload is properly signed, so a refusal by DecodeV3 can only come from reading
        // the claims.
        const std::string token = grell_test::SignedToken(R"({"alg":"RS256","typ":"JWT"})", c.claims);
        Decoded decoded;
        DecodeInto(decoded, token);
        EXPECT_EQ(decoded.token != nullptr, c.expected.empty()) << c.what;
        EXPECT_EQ(decoded.lines, c.expected.empty() ? Lines{} : Lines{c.expected}) << c.what;
        // The older protocol checks the signature and the time claims only.
        const GrellSessionTokenArgs args{token.c_str(), PublicKeyPem().c_str()};
        // Expected to pass for every case, including payloads without exp and those that are an
        // array, a string or null.
        EXPECT_EQ(Grell_SessionToken_CheckV2(&args, 0), 1) << c.what;
    }
}

} // namespace
