/*
 * Exercises decode_session_token through both its result and the log records it writes. Each token
 * is built with claims placed relative to a fixed clock and handed to Decode, which runs the
 * decoder under a log capture and turns the outcome into one string. An empty string stands for
 * success, so the tests compare that string with an expected log line. The clock has to be
 * replaced before Decode is called, because the time checks and the "now" in the messages depend
 * on it.
 */
#include "grell_ffi/session_token_decoder.h"

#include "grell_test_support.h"
#include "pki/x509/keys.h"
#include "pki/x509/pem.h"
#include "pki/x509/signature_algorithm.h"
#include "pki_files.h"
#include "support/facade_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using grell_ffi::utils::decode_session_token;

constexpr int64_t kNow = 1'700'000'000;

// Takes raw JSON members without braces. The comma is added only when there are members, since a
// trailing comma would make the object invalid JSON: an argument of "exp":5 gives
// {"sub":"session","exp":5}.
std::string Claims(const std::string& members)
{
    return "{\"sub\":\"session\"" + (members.empty() ? "" : "," + members) + "}";
}

// The one record of a failed decode, "<target>: <message>"; empty when it passed.
std::string Decode(const std::string& token, int64_t clock_difference = 0,
                   const std::string& pem = grell_test::TokenPublicKeyPem())
{
    // The capture has to be in place before the decoder runs, or its record would be missed.
    kyt_test::FacadeCapture capture;
    auto claims = decode_session_token(token, pem, clock_difference);
    const std::vector<std::string> lines = capture.Lines();
    if (claims) {
        // The streamed operand is evaluated only when the expectation fails, so front() is never
        // called on an empty vector here.
        EXPECT_TRUE(lines.empty()) << lines.front();
        EXPECT_EQ((*claims)["sub"], "session");
        return "";
    }
    EXPECT_EQ(claims.error(), 1);
    EXPECT_EQ(lines.size(), 1u);
    // A failure without a record must not return an empty string, which the callers read as
    // success.
    return lines.empty() ? "(nothing logged)" : lines.front();
}

// PyJWT tokens at the time edges of the broker's settings: leeway 180 s, the clock difference applied beyond 10 s.
TEST(SessionTokenDecoder, TimeClaimsWithTheLeewayAndTheClockDifference)
{
    grell_test::ScopedClock clock(kNow);
    // The offset is in seconds from kNow, so token("exp", -179) expired 179 s ago.
    const auto token = [](const std::string& claim, int64_t offset) {
        return grell_test::PyJwtToken("RS256", Claims("\"" + claim + "\":" + std::to_string(kNow + offset)));
    };
    // The cases below hold references to these strings, so they are named locals that outlive the
    // table.
    const std::string exp_179 = token("exp", -179), exp_180 = token("exp", -180), nbf_180 = token("nbf", 180),
                      nbf_181 = token("nbf", 181), exp_170 = token("exp", -170), nbf_170 = token("nbf", 170),
                      neither = grell_test::PyJwtToken("RS256", Claims(""));
    const std::string expired = "kyt::utils: JWT error: token expired (not after: ";
    const std::string early = "kyt::utils: JWT error: token not yet valid (not before: ";
    // The two edges differ. A token is expired once now reaches exp + 180: exp = now - 179 leaves
    // one second, exp = now - 180 leaves none. It is valid from now = nbf - 180 on, so nbf = now +
    // 180 passes and now + 181 is early. The case {exp_170, 10} also shows that a difference of
    // exactly 10 is ignored: if it were applied, now would reach exp + 180 and the token would
    // fail.
    const struct {
        const std::string& token;
        int64_t clock_difference;
        std::string expected; // empty: passes
    } cases[] = {
        {exp_179, 0, ""},
        {exp_180, 0, expired + std::to_string(kNow - 180) + ", now: " + std::to_string(kNow) + " [leeway: 180])"},
        {nbf_180, 0, ""},
        {nbf_181, 0, early + std::to_string(kNow + 181) + ", now: " + std::to_string(kNow) + " [leeway: 180])"},
        {neither, 0, ""},
        {neither, -1'000'000, ""},
        // exp = now - 170 holds until now + 10; nbf = now + 170 from now - 10.
        {exp_170, 10, ""},
        {exp_170, 11, expired + std::to_string(kNow - 170) + ", now: " + std::to_string(kNow + 11) + " [leeway: 180])"},
        {exp_170, -11, ""},
        {nbf_170, -10, ""},
        {nbf_170, -11, early + std::to_string(kNow + 170) + ", now: " + std::to_string(kNow - 11) + " [leeway: 180])"},
        {nbf_170, 11, ""},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.token.empty());
        EXPECT_EQ(Decode(c.token, c.clock_difference), c.expected) << c.token << " " << c.clock_difference;
    }
}

TEST(SessionTokenDecoder, KeyAndClockFailuresAreLoggedUnderTheUtilitiesTarget)
{
    grell_test::ScopedClock clock(kNow);
    const std::string token = grell_test::SignedToken(R"({"alg":"RS256","typ":"JWT"})", Claims(""));
    const std::string certificate = kyt_test::PkiFixture("chain/root.pem");
    // Each key fails at a different stage: this text has no PEM header, the certificate is
    // readable PEM with the wrong label, and the 1024-bit key is read but doesn't verify the
    // signature. The expected tails come from the library's own error texts, so only the prefixes
    // are spelled out here.
    EXPECT_EQ(Decode(token, 0, "no key here"),
              "kyt::utils: PEM error: " + pki::x509::PemParseError::missing_header().text());
    EXPECT_EQ(Decode(token, 0, certificate),
              "kyt::utils: key error: " + pki::x509::KeyRecordError::wrong_pem_label("CERTIFICATE").text());
    EXPECT_EQ(Decode(token, 0, kyt_test::PkiFixture("keys/rsa2048.rsapub.pem")), ""); // PKCS #1 public key
    EXPECT_EQ(Decode(token, 0, kyt_test::PkiFixture("keys/rsa1024.pub.pem")),
              "kyt::utils: JWT error: signature error: " + pki::x509::SignatureOpError::bad_signature().text());
    // The token has no time claims, yet decoding still fails, so the clock is read whether or not
    // there is something to compare it with.
    clock.set(-5);
    EXPECT_EQ(Decode(token), "kyt::utils: system time error: the system clock is before the Unix epoch (-5 s)");
}

// A token is a credential: a malformed one is described by its length and the failing part, never shown.
TEST(SessionTokenDecoder, MalformedTokensAreNotLogged)
{
    grell_test::ScopedClock clock(kNow);
    const std::string good = grell_test::SignedToken(R"({"alg":"RS256","typ":"JWT"})", Claims(""));
    // A genuine header moves the failure to a later part: in the last case it is the '*' in the
    // third part that isn't base64.
    const std::string header = good.substr(0, good.find('.'));
    const struct {
        std::string token;
        std::string expected;
    } cases[] = {
        {"SECRETTOKEN", "the token of 11 bytes holds no '.'"},
        {"SECRET.TOKEN", "the token of 12 bytes holds a single '.'"},
        {".SECRET.TOKEN", "the token of 13 bytes begins with '.'"},
        {"SECRET.TOKEN.", "the token of 13 bytes ends with '.'"},
        {"SECRET*.TOKEN.SIG", "couldn't decode base64: "},
        {header + ".SECRET.TOKEN*", "couldn't decode base64: "},
    };
    for (const auto& c : cases) {
        const std::string line = Decode(c.token);
        EXPECT_NE(line.find("kyt::utils: JWT error: "), std::string::npos) << line;
        // Only a part of the line is matched, because the base64 cases leave open what follows the
        // colon.
        EXPECT_NE(line.find(c.expected), std::string::npos) << line;
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
        EXPECT_EQ(line.find("TOKEN"), std::string::npos) << line;
    }
}

} // namespace
