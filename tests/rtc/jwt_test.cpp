#include "rtc/jwt.h"

#include "rtc/crypto.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kyt_test::ReadFileText;
using kyt_test::RunShell;
using kyt_test::WriteFileText;

std::string B64Url(const std::string& bytes)
{
    int n = KytBase64_EncodeUrl(bytes.data(), bytes.size(), nullptr, 0);
    std::string out(static_cast<size_t>(n), '\0');
    KytBase64_EncodeUrl(bytes.data(), bytes.size(), out.data(), out.size());
    out.pop_back();
    return out;
}

// Keys made by openssl: an RSA pair, a second RSA pair and an EC pair, as PEM files.
class JwtTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new kyt_test::TempDir("kyt_jwt");
        const std::string d = dir_->path();
        ok_ = RunShell("cd '" + d +
                       "' && openssl genrsa -out rsa.key 2048 2>/dev/null && openssl rsa -in rsa.key -pubout -out "
                       "rsa.pub 2>/dev/null && openssl genrsa -out other.key 2048 2>/dev/null && openssl rsa -in "
                       "other.key -pubout -out other.pub 2>/dev/null && openssl ecparam -name prime256v1 -genkey "
                       "-noout -out ec.key && openssl ec -in ec.key -pubout -out ec.pub 2>/dev/null") == 0;
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(ok_) << "openssl could not make the keys"; }

    static std::string Path(const char* name) { return dir_->Path(name); }

    // A token signed here.
    static std::string Sign(const char* header, const char* payload, const char* key = "rsa.key")
    {
        KytJwt* token = KytJwt_New();
        EXPECT_EQ(KytJwt_SetHeader(token, header), 1);
        EXPECT_EQ(KytJwt_SetPayload(token, payload), 1);
        EXPECT_EQ(KytJwt_SignJwt(token, Path(key).c_str()), 1);
        std::string raw = KytJwt_GetRaw(token) ? KytJwt_GetRaw(token) : "";
        KytJwt_Free(token);
        return raw;
    }

    // A token whose signature openssl makes over "<header>.<payload>" of the given JSON texts.
    static std::string OpensslToken(const std::string& header, const std::string& payload, const char* key)
    {
        const std::string input = B64Url(header) + "." + B64Url(payload);
        const std::string d = dir_->path();
        if (!WriteFileText(d + "/input.txt", input) ||
            RunShell("cd '" + d + "' && openssl dgst -sha256 -sign " + key + " -out input.sig input.txt") != 0)
            return "";
        return input + "." + B64Url(ReadFileText(d + "/input.sig"));
    }

    static bool Valid(const std::string& raw, const char* publicKey = "rsa.pub")
    {
        KytJwt* token = KytJwt_New();
        bool valid = KytJwt_Load(token, raw.c_str()) == 1 && KytJwt_IsValid(token, Path(publicKey).c_str());
        KytJwt_Free(token);
        return valid;
    }

    static kyt_test::TempDir* dir_;
    static bool ok_;
};

kyt_test::TempDir* JwtTest::dir_ = nullptr;
bool JwtTest::ok_ = false;

const char* const kHeader = R"({"alg":"RS256","typ":"JWT"})";
const char* const kPayload = R"({"sub":"machine-1","exp":1700000000,"client":{"name":"kyt","version":3}})";

TEST_F(JwtTest, SignedHereVerifiesWithOpenssl)
{
    const std::string raw = Sign(kHeader, kPayload);
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw.find('='), std::string::npos);
    EXPECT_EQ(raw, Sign(kHeader, kPayload)); // PKCS #1 v1.5 is deterministic
    const size_t dot = raw.rfind('.');
    ASSERT_NE(dot, std::string::npos);
    std::string signature(raw.size(), '\0');
    const std::string part = raw.substr(dot + 1);
    int n =
        KytBase64_DecodeUrl(part.data(), part.size(), reinterpret_cast<uint8_t*>(signature.data()), signature.size());
    ASSERT_GT(n, 1);
    signature.resize(static_cast<size_t>(n) - 1);
    ASSERT_TRUE(WriteFileText(Path("hp.txt"), raw.substr(0, dot)));
    ASSERT_TRUE(WriteFileText(Path("hp.sig"), signature));
    EXPECT_EQ(RunShell("openssl dgst -sha256 -verify '" + Path("rsa.pub") + "' -signature '" + Path("hp.sig") + "' '" +
                       Path("hp.txt") + "' >/dev/null"),
              0);
    EXPECT_TRUE(Valid(raw));
}

TEST_F(JwtTest, MadeWithOpensslVerifiesHere)
{
    const std::string raw = OpensslToken(kHeader, kPayload, "rsa.key");
    ASSERT_FALSE(raw.empty());
    EXPECT_TRUE(Valid(raw));
    const std::string ec = OpensslToken(R"({"alg":"ES256"})", kPayload, "ec.key");
    EXPECT_TRUE(Valid(ec, "ec.pub"));
}

TEST_F(JwtTest, TamperedAndConfusedTokensAreRefused)
{
    const std::string good = Sign(kHeader, kPayload);
    ASSERT_FALSE(good.empty());
    const size_t first = good.find('.');
    std::string tampered = good;
    tampered[first + 5] = tampered[first + 5] == 'A' ? 'B' : 'A';
    const size_t last = good.rfind('.');
    std::string badSignature = good;
    badSignature[last + 3] = badSignature[last + 3] == 'A' ? 'B' : 'A';

    struct Case {
        std::string token;
        const char* key;
        const char* what;
    } cases[] = {
        {tampered, "rsa.pub", "changed payload"},
        {badSignature, "rsa.pub", "changed signature"},
        {good, "other.pub", "another key"},
        {good, "ec.pub", "an EC key for an RSA token"},
        // Valid RSA signatures under headers that claim another algorithm.
        {OpensslToken(R"({"alg":"none"})", kPayload, "rsa.key"), "rsa.pub", "alg none"},
        {OpensslToken(R"({"alg":"HS256"})", kPayload, "rsa.key"), "rsa.pub", "alg HS256"},
        {OpensslToken(R"({"typ":"JWT"})", kPayload, "rsa.key"), "rsa.pub", "no alg"},
        {OpensslToken(R"({"alg":"RS256"})", kPayload, "ec.key"), "ec.pub", "EC signature claiming RS256"},
    };
    EXPECT_TRUE(Valid(good));
    for (const Case& c : cases)
        EXPECT_FALSE(Valid(c.token, c.key)) << c.what;
    // An unsigned token (empty signature) does not even load.
    EXPECT_FALSE(Valid(B64Url(R"({"alg":"none"})") + "." + B64Url(kPayload) + "."));
}

TEST_F(JwtTest, SizeLimits)
{
    // 760 bytes of JSON encode to 1014 characters, 780 to 1040: the second is beyond the limit of a part.
    for (const auto& [length, result] : {std::pair<size_t, int>{760, 1}, {780, -1}}) {
        const std::string payload = R"({"p":")" + std::string(length - 8, 'a') + R"("})";
        KytJwt* token = KytJwt_New();
        ASSERT_EQ(KytJwt_SetHeader(token, kHeader), 1);
        ASSERT_EQ(KytJwt_SetPayload(token, payload.c_str()), 1);
        EXPECT_EQ(KytJwt_SignJwt(token, Path("rsa.key").c_str()), result) << length;
        KytJwt_Free(token);
    }
    // A token whose first two parts exceed 1023 characters is not checked.
    const std::string big = R"({"p":")" + std::string(800, 'a') + R"("})";
    const std::string raw = OpensslToken(kHeader, big, "rsa.key");
    ASSERT_FALSE(raw.empty());
    EXPECT_FALSE(Valid(raw));
}

TEST(Jwt, LoadRefusesMalformedTokens)
{
    const std::string h = B64Url(R"({"alg":"RS256"})"), p = B64Url(R"({"a":1})"), s = B64Url("sig");
    struct Case {
        std::string text;
        int result;
    } cases[] = {
        {h + "." + p + "." + s, 1},
        {h + "." + p + ".", -1},                      // empty signature
        {h + "." + p + "." + s + "." + s, -1},        // four parts
        {h + "." + p, -1},                            // two parts
        {B64Url("not json") + "." + p + "." + s, -1}, // header not JSON
        {B64Url("[1,2]") + "." + p + "." + s, -1},    // header not an object
        {h + "." + B64Url("\"text\"") + "." + s, -1}, // payload not an object
        {h + "." + p + "." + "a*b", -1},              // not base64url
        {"." + p + "." + s, -1},                      // empty header
        {h + "." + p + "==." + s, 1},                 // padding closing a group of four is tolerated
        {h + "." + p + "=." + s, -1},                 // but not padding that does not
        {h + "." + p + "===." + s, -1},               // nor three characters of it
        {"", -1},
    };
    for (const Case& c : cases) {
        KytJwt* token = KytJwt_New();
        EXPECT_EQ(KytJwt_Load(token, c.text.c_str()), c.result) << c.text;
        KytJwt_Free(token);
    }
    EXPECT_EQ(KytJwt_Load(nullptr, "a.b.c"), -1);
    EXPECT_EQ(KytJwt_SetHeader(nullptr, "{}"), -1);
}

TEST(Jwt, PayloadGettersByDottedName)
{
    KytJwt* token = KytJwt_New();
    ASSERT_EQ(KytJwt_SetPayload(token, kPayload), 1);
    EXPECT_TRUE(KytJwt_HasPayloadDoubleValue(token, "exp"));
    EXPECT_FALSE(KytJwt_HasPayloadStringValue(token, "exp"));
    EXPECT_DOUBLE_EQ(KytJwt_GetPayloadDoubleValue(token, "exp"), 1700000000.0);
    EXPECT_DOUBLE_EQ(KytJwt_GetPayloadDoubleValue(token, "missing"), 0.0);
    EXPECT_DOUBLE_EQ(KytJwt_GetPayloadDoubleValue(nullptr, "exp"), -1.0);
    EXPECT_STREQ(KytJwt_GetPayloadStringValue(token, "sub"), "machine-1");
    EXPECT_EQ(KytJwt_GetPayloadStringValue(token, "exp"), nullptr);
    EXPECT_STREQ(KytJwt_GetPayloadStringValue(token, "client.name"), "kyt");
    EXPECT_DOUBLE_EQ(KytJwt_GetPayloadDoubleValue(token, "client.version"), 3.0);
    EXPECT_FALSE(KytJwt_HasPayloadStringValue(token, "client.name.more"));
    EXPECT_FALSE(KytJwt_HasPayloadStringValue(token, "client"));
    // Text that is not JSON is refused and leaves no payload, so signing fails.
    EXPECT_EQ(KytJwt_SetHeader(token, R"({"alg":"RS256"})"), 1);
    EXPECT_EQ(KytJwt_SetPayload(token, "{broken"), -1);
    EXPECT_FALSE(KytJwt_HasPayloadStringValue(token, "sub"));
    EXPECT_EQ(KytJwt_SignJwt(token, "/nonexistent.key"), -1);
    KytJwt_Free(token);
}

} // namespace
