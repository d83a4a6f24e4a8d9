// AlgorithmIdentifier: the closed table of algorithms with the parameters each demands, the choices of elliptic-
// curve and AES parameters, the failure texts, and re-encoding to the bytes read.
#include "pki/x509/algorithm_identifier.h"

#include "pki/asn1/element_cursor.h"
#include "pki/x509/oids.h"
#include "pki_files.h"

#include <gtest/gtest.h>

namespace {

using kyt_test::FromHex;
using pki::DerError;
using pki::x509::AESParameters;
using pki::x509::AlgorithmIdentifier;
using pki::x509::AlgorithmParameters;
using pki::x509::ECParameters;

// Positions of the alternatives in AlgorithmParameters::value, compared with index() below.
// Reordering that variant means changing these numbers too.
enum Case : size_t { kNone = 0, kNull = 1, kAes = 2, kEc = 3 };

// Each constant is a complete OID element, tag 06 and length included, so parameters can be
// appended as further hex text.
constexpr const char* kSha256Rsa = "06 09 2A 86 48 86 F7 0D 01 01 0B";
constexpr const char* kEcdsaSha256 = "06 08 2A 86 48 CE 3D 04 03 02";
constexpr const char* kEcPublicKey = "06 07 2A 86 48 CE 3D 02 01";
constexpr const char* kSha256Hash = "06 09 60 86 48 01 65 03 04 02 01";
constexpr const char* kAes256Gcm = "06 09 60 86 48 01 65 03 04 01 2E";

// Wraps hex content in a SEQUENCE with a single length byte, which holds only for content below
// 128 bytes, as a length byte of 0x80 or more starts the long form. The SHA-256 with RSA OID takes
// 11 bytes and NULL takes 2, so the length is 13 and the text starts with "30 0D".
std::string Seq(const std::string& content)
{
    const size_t length = FromHex(content).size();
    static const char kDigits[] = "0123456789ABCDEF";
    return std::string("30 ") + kDigits[length >> 4] + kDigits[length & 15] + " " + content;
}

TEST(AlgorithmIdentifier, ReadsTheTableAndWritesItBack)
{
    // The algorithm's OID chooses the alternative, not the tag of its parameters: the same 05 00
    // is kNull after an RSA or SHA-2 OID, kEc after id-ecPublicKey and kAes after an AES one. The
    // two ECDSA signature algorithms carry nothing after the OID. The SHA-2 member ending in 63
    // must read just like SHA-256, so that group isn't limited to the hash used elsewhere here.
    const struct {
        const char* what;
        std::string der;
        size_t parameters;
    } cases[] = {
        {"sha256WithRSAEncryption", Seq(std::string(kSha256Rsa) + " 05 00"), kNull},
        {"rsaEncryption", Seq("06 09 2A 86 48 86 F7 0D 01 01 01 05 00"), kNull},
        {"sha1WithRSAEncryption", Seq("06 09 2A 86 48 86 F7 0D 01 01 05 05 00"), kNull},
        {"sha224WithRSAEncryption", Seq("06 09 2A 86 48 86 F7 0D 01 01 0E 05 00"), kNull},
        {"sha384WithRSAEncryption", Seq("06 09 2A 86 48 86 F7 0D 01 01 0C 05 00"), kNull},
        {"sha512WithRSAEncryption", Seq("06 09 2A 86 48 86 F7 0D 01 01 0D 05 00"), kNull},
        {"ecdsa-with-SHA256", Seq(kEcdsaSha256), kNone},
        {"ecdsa-with-SHA384", Seq("06 08 2A 86 48 CE 3D 04 03 03"), kNone},
        {"id-ecPublicKey, prime256v1", Seq(std::string(kEcPublicKey) + " 06 08 2A 86 48 CE 3D 03 01 07"), kEc},
        {"id-ecPublicKey, unknown curve", Seq(std::string(kEcPublicKey) + " 06 02 2A 03"), kEc},
        {"id-ecPublicKey, implicit curve", Seq(std::string(kEcPublicKey) + " 05 00"), kEc},
        {"SHA-256 hash", Seq(std::string(kSha256Hash) + " 05 00"), kNull},
        {"SHA-2 family member", Seq("06 09 60 86 48 01 65 03 04 02 63 05 00"), kNull},
        {"AES, initialization vector",
         Seq(std::string(kAes256Gcm) + " 04 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"), kAes},
        {"AES, authenticated encryption", Seq(std::string(kAes256Gcm) + " 30 08 04 03 01 02 03 02 01 10"), kAes},
        {"AES, NULL", Seq(std::string(kAes256Gcm) + " 05 00"), kAes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto der = FromHex(c.der);
        auto id = pki::der::from_der<AlgorithmIdentifier>(der);
        ASSERT_TRUE(id) << id.error().to_string();
        EXPECT_EQ(id->parameters.value.index(), c.parameters);
        // Comparing with the input bytes catches a parameter that was read into the right
        // alternative but lost its content or its form on the way.
        EXPECT_EQ(pki::der::to_bytes(*id).value(), der);
    }
}

TEST(AlgorithmIdentifier, ParametersCarryTheirValues)
{
    // The curve 06 02 2A 03 decodes to 1.2.3: the first byte, 0x2A = 42, packs the first two arcs
    // as 1 * 40 + 2, and the next byte is the third arc. An unknown curve is kept as its OID
    // rather than refused.
    auto named = pki::der::from_der<AlgorithmIdentifier>(FromHex(Seq(std::string(kEcPublicKey) + " 06 02 2A 03")));
    ASSERT_TRUE(named);
    const auto& ec = std::get<AlgorithmParameters::Ec>(named->parameters.value).parameters;
    EXPECT_EQ(std::get<ECParameters::NamedCurve>(ec.value).curve.to_dotted_string(), "1.2.3");

    // A NULL in the curve's place is a choice of its own, distinct from a missing parameter, which
    // the Failures test expects to be refused.
    auto implicit = pki::der::from_der<AlgorithmIdentifier>(FromHex(Seq(std::string(kEcPublicKey) + " 05 00")));
    ASSERT_TRUE(implicit);
    EXPECT_TRUE(std::holds_alternative<ECParameters::ImplicitCurve>(
        std::get<AlgorithmParameters::Ec>(implicit->parameters.value).parameters.value));

    // An OCTET STRING directly after the AES OID is the initialization vector, and its length
    // isn't checked: two bytes are accepted here. The stored bytes exclude the tag and length.
    auto iv = pki::der::from_der<AlgorithmIdentifier>(FromHex(Seq(std::string(kAes256Gcm) + " 04 02 AB CD")));
    ASSERT_TRUE(iv);
    const auto& aes = std::get<AlgorithmParameters::Aes>(iv->parameters.value).parameters;
    EXPECT_EQ(std::get<AESParameters::InitializationVector>(aes.value).bytes, FromHex("AB CD"));

    // The inner SEQUENCE holds 8 bytes: 5 for the nonce element (04 03 01 02 03) and 3 for the
    // INTEGER 02 01 10, whose content is the single byte 0x10.
    auto auth = pki::der::from_der<AlgorithmIdentifier>(
        FromHex(Seq(std::string(kAes256Gcm) + " 30 08 04 03 01 02 03 02 01 10")));
    ASSERT_TRUE(auth);
    const auto& params =
        std::get<pki::x509::AesAuthEncParams>(std::get<AlgorithmParameters::Aes>(auth->parameters.value).parameters.value);
    EXPECT_EQ(params.nonce.content, FromHex("01 02 03"));
    EXPECT_EQ(params.icv_len.content, FromHex("10"));
}

TEST(AlgorithmIdentifier, Failures)
{
    auto value = [](const char* unexpected, const char* expected) {
        return DerError::invalid_value(unexpected, expected);
    };
    // A missing parameter gets a message naming what is absent, while one with the wrong tag gives
    // invalid_data for RSA and an "unsupported or unknown" message for AES and EC. In the two
    // invalid_length cases the number is how many elements were read before the end: 0 for an
    // empty SEQUENCE, 1 when only the nonce is there. The "cut short" SEQUENCE announces 13 bytes
    // but has 10. In the last case the input does hold the 11 bytes of the OID element, and only
    // the SEQUENCE's own length of 5 makes it truncated.
    const struct {
        const char* what;
        std::string der;
        DerError error;
    } cases[] = {
        {"empty", "30 00", value("[AlgorithmIdentifier] algorithm oid is missing", "valid algorithm oid")},
        {"md5WithRSAEncryption", Seq("06 09 2A 86 48 86 F7 0D 01 01 04 05 00"),
         value("[AlgorithmIdentifier] unsupported algorithm (unknown oid)", "a supported algorithm")},
        {"SHA-2 family arc itself", Seq("06 08 60 86 48 01 65 03 04 02 05 00"),
         value("[AlgorithmIdentifier] unsupported algorithm (unknown oid)", "a supported algorithm")},
        {"RSA without NULL", Seq(kSha256Rsa),
         value("[AlgorithmIdentifier] algorithm identifier parameters (null) is missing",
               "valid algorithm identifier parameters (null)")},
        {"RSA with an OID for NULL", Seq(std::string(kSha256Rsa) + " 06 01 00"), DerError::invalid_data()},
        {"SHA-2 without NULL", Seq(kSha256Hash),
         value("[AlgorithmIdentifier] sha algorithm identifier is missing", "valid sha algorithm identifier")},
        {"AES without parameters", Seq(kAes256Gcm),
         value("[AlgorithmIdentifier] aes algorithm identifier is missing", "valid aes algorithm identifier")},
        {"AES with an INTEGER", Seq(std::string(kAes256Gcm) + " 02 01 00"),
         value("[AESParameters] unsupported or unknown AES parameter", "a supported AES parameter")},
        {"AES, empty authenticated parameters", Seq(std::string(kAes256Gcm) + " 30 00"),
         DerError::invalid_length(0, "struct AesAuthEncParams with 2 elements")},
        {"AES, authenticated parameters without icv_len", Seq(std::string(kAes256Gcm) + " 30 03 04 01 AA"),
         DerError::invalid_length(1, "struct AesAuthEncParams with 2 elements")},
        {"EC without parameters", Seq(kEcPublicKey),
         value("[AlgorithmIdentifier] elliptic curves parameters is missing", "valid elliptic curves parameters")},
        {"EC with an explicit curve", Seq(std::string(kEcPublicKey) + " 30 00"),
         value("[ECParameters] unsupported or unknown elliptic curve parameter",
               "a supported elliptic curve parameter")},
        {"OCTET STRING header", "04 02 05 00", DerError::invalid_data()},
        {"cut short", "30 0D 06 09 2A 86 48 86 F7 0D 01 01", DerError::truncated_data()},
        {"OID longer than the SEQUENCE", "30 05 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00", DerError::truncated_data()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto id = pki::der::from_der<AlgorithmIdentifier>(FromHex(c.der));
        ASSERT_FALSE(id);
        // The whole error is compared, so changing the wording of a message means changing this
        // table.
        EXPECT_EQ(id.error(), c.error) << id.error().to_string();
    }
}

TEST(AlgorithmIdentifier, ConstructorsUseTheConstantsWithNull)
{
    // Pairs of function pointers: each factory is called in the loop and checked against the OID
    // function it should agree with.
    const struct {
        AlgorithmIdentifier (*make)();
        pki::ObjectIdentifier (*oid)();
    } cases[] = {
        {AlgorithmIdentifier::new_sha1_with_rsa_encryption, pki::oids::sha1_with_rsa_encryption},
        {AlgorithmIdentifier::new_sha224_with_rsa_encryption, pki::oids::sha224_with_rsa_encryption},
        {AlgorithmIdentifier::new_sha256_with_rsa_encryption, pki::oids::sha256_with_rsa_encryption},
        {AlgorithmIdentifier::new_sha384_with_rsa_encryption, pki::oids::sha384_with_rsa_encryption},
        {AlgorithmIdentifier::new_sha512_with_rsa_encryption, pki::oids::sha512_with_rsa_encryption},
        {AlgorithmIdentifier::new_rsa_encryption, pki::oids::rsa_encryption},
    };
    for (const auto& c : cases) {
        const AlgorithmIdentifier id = c.make();
        SCOPED_TRACE(id.algorithm.to_dotted_string());
        EXPECT_EQ(id.algorithm, c.oid());
        EXPECT_TRUE(std::holds_alternative<AlgorithmParameters::Null>(id.parameters.value));
        // Read back through the closed table: every constructor's identifier is one the reader takes.
        auto back = pki::der::from_der<AlgorithmIdentifier>(pki::der::to_bytes(id).value());
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(*back, id);
    }
    // The round trip above can't notice a mistake shared by writer and reader, so one identifier
    // is also compared with literal bytes: 11 for the OID and 2 for NULL make the length 0D.
    EXPECT_EQ(pki::der::to_bytes(AlgorithmIdentifier::new_sha256_with_rsa_encryption()).value(),
              FromHex("30 0D 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00"));
}

} // namespace
