/*
 * Gives the entry points' tests a settable clock and ready-made tokens. ScopedClock stores a time
 * in one process-wide variable and installs a function that reads it; the token helpers either run
 * a PyJWT script or encode and sign the given texts with the test key.
 */
#include "grell_test_support.h"

#include "grell_ffi/utc_clock.h"
#include "key_files.h"
#include "pki/x509/base64.h"
#include "pki/x509/signature_algorithm.h"
#include "pki_files.h"
#include "tool_run.h"

#include <gtest/gtest.h>

#include <atomic>

namespace grell_test {
namespace {

// The clock hook is a plain function, so the time has to live in a global; two ScopedClocks alive
// together would share it, and the first one destroyed would end the fixed time for both.
std::atomic<int64_t> g_now{0};

int64_t FixedNow()
{
    return g_now.load();
}

} // namespace

ScopedClock::ScopedClock(int64_t now)
{
    set(now);
    // Installed after the time is stored, so the hook can't return an older value.
    grell_ffi::set_utc_clock(FixedNow);
}

ScopedClock::~ScopedClock()
{
    grell_ffi::set_utc_clock(nullptr);
}

void ScopedClock::set(int64_t now)
{
    g_now.store(now);
}

std::string Base64Url(std::string_view bytes)
{
    return pki::x509::base64url_encode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

std::string PyJwtToken(const std::string& alg, const std::string& claims_json, const std::string& key,
                       const std::string& headers_json)
{
    const kyt_test::ToolResult tool =
        kyt_test::RunTool({"/usr/bin/python3", kyt_test::FakePath("jwt_tokens.py"), "--key",
                           kyt_test::PkiFixturePath(key), "--alg", alg, "--claims", claims_json, "--headers",
                           headers_json});
    // ASSERT needs a void function, so the failure is recorded here and an empty token returned.
    EXPECT_EQ(tool.exit_code, 0) << tool.err;
    return tool.exit_code == 0 ? tool.out : std::string();
}

std::string SignedToken(std::string_view header_json, std::string_view payload_json)
{
    const std::string input = Base64Url(header_json) + "." + Base64Url(payload_json);
    auto signature = pki::x509::signature_algorithm::sign(pki::x509::SignatureAlgorithm::RsaSha256,
                                                          kyt_test::Bytes(input),
                                                          kyt_test::FixturePrivateKey("keys/rsa2048.pk8.pem"));
    EXPECT_TRUE(signature);
    return signature ? input + "." + pki::x509::base64url_encode(*signature) : std::string();
}

std::string TokenPublicKeyPem()
{
    return kyt_test::PkiFixture("keys/rsa2048.pub.pem");
}

} // namespace grell_test
