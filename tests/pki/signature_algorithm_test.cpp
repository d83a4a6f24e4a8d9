// Signature algorithms: the table (names, identifiers, digests), signatures against openssl in both directions
// for all five digests with keys read from PEM, RFC 7515's RS256 example byte for byte, and the failures.
#include "pki/x509/signature_algorithm.h"

#include "pki/asn1/element_cursor.h"
#include "pki/x509/algorithm_identifier.h"
#include "pki/x509/base64.h"
#include "pki/x509/keys.h"
#include "pki_files.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

namespace sa = pki::x509::signature_algorithm;
using kyt_test::Bytes;
using kyt_test::FromHex;
using pki::x509::AlgorithmIdentifier;
using pki::x509::Pem;
using pki::x509::PrivateKey;
using pki::x509::PublicKey;
using pki::x509::SignatureAlgorithm;
using pki::x509::SignatureOpError;

// Reads a PEM fixture into a private key. A key that does not decode fails the test but gives back
// an empty key, so the caller keeps running and shows its own failures as well.
PrivateKey LoadPrivate(const std::string& fixture)
{
    auto key = PrivateKey::from_pem(Pem::parse(kyt_test::PkiFixture(fixture)).value());
    // GoogleTest evaluates the streamed text just when the check fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(key) << fixture << ": " << key.error().text();
    return key ? *key : PrivateKey{};
}

// The public counterpart of LoadPrivate, with the same empty key after a failure.
PublicKey LoadPublic(const std::string& fixture)
{
    auto key = PublicKey::from_pem(Pem::parse(kyt_test::PkiFixture(fixture)).value());
    EXPECT_TRUE(key) << fixture << ": " << key.error().text();
    return key ? *key : PublicKey{};
}

// One row drives both the table test and the exchange with openssl, so a new algorithm needs all
// its columns filled.
struct Row {
    SignatureAlgorithm algorithm;
    uint8_t value;
    const char* debug;
    const char* json;
    size_t digest_length;
    const char* identifier; // DER of the signature AlgorithmIdentifier
    const char* openssl;    // openssl dgst's option
};

// The identifiers share one layout: 30 0D holds 13 bytes, 11 for the OID element and 2 for the
// NULL parameters (05 00). They differ in the last OID byte, which does not follow the enum order:
// 05, 0E, 0B, 0C, 0D.
const Row kTable[] = {
    {SignatureAlgorithm::RsaSha1, 0, "RsaSha1", "RS1", 20, "30 0D 06 09 2A 86 48 86 F7 0D 01 01 05 05 00", "-sha1"},
    {SignatureAlgorithm::RsaSha224, 1, "RsaSha224", "RS224", 28, "30 0D 06 09 2A 86 48 86 F7 0D 01 01 0E 05 00",
     "-sha224"},
    {SignatureAlgorithm::RsaSha256, 2, "RsaSha256", "RS256", 32, "30 0D 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00",
     "-sha256"},
    {SignatureAlgorithm::RsaSha384, 3, "RsaSha384", "RS384", 48, "30 0D 06 09 2A 86 48 86 F7 0D 01 01 0C 05 00",
     "-sha384"},
    {SignatureAlgorithm::RsaSha512, 4, "RsaSha512", "RS512", 64, "30 0D 06 09 2A 86 48 86 F7 0D 01 01 0D 05 00",
     "-sha512"},
};

TEST(SignatureAlgorithm, Table)
{
    for (const Row& row : kTable) {
        SCOPED_TRACE(row.debug);
        // Pins the enumerators' numeric values, so reordering the enum fails here.
        EXPECT_EQ(static_cast<uint8_t>(row.algorithm), row.value);
        EXPECT_EQ(sa::debug_text(row.algorithm), row.debug);
        EXPECT_EQ(sa::json_name(row.algorithm), row.json);
        // Names and identifiers are checked in both directions, so a pair of mappings that
        // disagree cannot pass.
        EXPECT_EQ(sa::from_json_name(row.json).value(), row.algorithm);
        EXPECT_EQ(sa::digest_length(row.algorithm), row.digest_length);
        EXPECT_EQ(sa::digest(row.algorithm, Bytes("abc")).size(), row.digest_length);
        const AlgorithmIdentifier identifier = sa::to_algorithm_identifier(row.algorithm);
        EXPECT_EQ(pki::der::to_bytes(identifier).value(), FromHex(row.identifier));
        EXPECT_EQ(sa::from_algorithm_identifier(identifier).value(), row.algorithm);
        // Only the OID counts.
        AlgorithmIdentifier without_parameters = identifier;
        // Drops the NULL that the identifier carried; the lookup must still find the same
        // algorithm.
        without_parameters.parameters.value = pki::x509::AlgorithmParameters::None{};
        EXPECT_EQ(sa::from_algorithm_identifier(without_parameters).value(), row.algorithm);
    }
}

TEST(SignatureAlgorithm, UnknownNamesAndIdentifiers)
{
    // The lookup is exact: a lower-case name, a trailing space and a bare prefix are all unknown.
    // The error quotes the name as given, so the empty one appears as two adjacent backquotes.
    for (const char* name : {"rs256", "ES256", "PS256", "", "RS256 ", "RS"}) {
        SCOPED_TRACE(name);
        auto algorithm = sa::from_json_name(name);
        ASSERT_FALSE(algorithm);
        EXPECT_EQ(algorithm.error(), std::string("unknown variant `") + name +
                                         "`, expected one of `RS1`, `RS224`, `RS256`, `RS384`, `RS512`");
    }
    // The first identifier has another OID and no parameters. The second has the table's layout
    // but ends its OID in 01, which shows that the whole OID must match, not just its leading
    // part.
    for (const char* der : {"30 0A 06 08 2A 86 48 CE 3D 04 03 02", "30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00"}) {
        const AlgorithmIdentifier identifier = pki::der::from_der<AlgorithmIdentifier>(FromHex(der)).value();
        auto algorithm = sa::from_algorithm_identifier(identifier);
        ASSERT_FALSE(algorithm);
        EXPECT_EQ(algorithm.error().kind, SignatureOpError::Kind::UnsupportedAlgorithm);
        // The error names the OID in dotted form, taken from the decoded identifier.
        EXPECT_EQ(algorithm.error().text(), "unsupported algorithm: " + identifier.algorithm.to_dotted_string());
    }
}

TEST(SignatureAlgorithm, SignaturesAgreeWithOpensslForEveryDigest)
{
    kyt_test::TempDir dir("kyt_signature");
    // Later steps write into this directory, so the test stops at once when it could not be made.
    ASSERT_TRUE(dir.ok());
    const PrivateKey key = LoadPrivate("keys/rsa2048.pk8.pem");
    const PublicKey pub = LoadPublic("keys/rsa2048.pub.pem");
    const std::string message = "The signed bytes of a request\n";
    // openssl reads the message from a file, while the code under test gets the same bytes from
    // memory.
    ASSERT_TRUE(kyt_test::WriteFileText(dir.Path("message"), message));
    // The paths become part of a shell command; the single quotes keep a directory name with
    // spaces in one argument.
    const std::string pub_path = std::string("'").append(kyt_test::PkiFixturePath("keys/rsa2048.pub.pem")).append("'");
    const std::string key_path = std::string("'").append(kyt_test::PkiFixturePath("keys/rsa2048.pk8.pem")).append("'");
    for (const Row& row : kTable) {
        SCOPED_TRACE(row.debug);
        auto ours = sa::sign(row.algorithm, Bytes(message), key);
        ASSERT_TRUE(ours) << ours.error().text();
        // An RSA signature is as long as the modulus: 2048 bits are 256 bytes, whichever digest is
        // used.
        EXPECT_EQ(ours->size(), 256u);
        ASSERT_TRUE(kyt_test::WriteFileText(dir.Path("ours.sig"), std::string(ours->begin(), ours->end())));
        // openssl dgst -verify exits with 0 when the signature matches, so the exit status is the
        // answer and its printed verdict is discarded.
        EXPECT_EQ(kyt_test::RunShell(std::string("openssl dgst ") + row.openssl + " -verify " + pub_path +
                                     " -signature '" + dir.Path("ours.sig") + "' '" + dir.Path("message") +
                                     "' >/dev/null"),
                  0);

        // An assertion, not an expectation, because the next step reads the file this command
        // writes.
        ASSERT_EQ(kyt_test::RunShell(std::string("openssl dgst ") + row.openssl + " -sign " + key_path + " -out '" +
                                     dir.Path("theirs.sig") + "' '" + dir.Path("message") + "'"),
                  0);
        const auto theirs = Bytes(kyt_test::ReadFileText(dir.Path("theirs.sig")));
        auto verified = sa::verify(row.algorithm, pub.info, Bytes(message), theirs);
        EXPECT_TRUE(verified) << verified.error().text();
        EXPECT_EQ(theirs, *ours); // PKCS #1 v1.5 is deterministic
        // Through the key's own public part too.
        EXPECT_TRUE(sa::verify(row.algorithm, key.to_public_key(), Bytes(message), theirs));
    }
}

TEST(SignatureAlgorithm, ReproducesTheRfc7515Rs256Example)
{
    // This key is a PKCS #1 file while the other private keys are PKCS #8; LoadPrivate takes both.
    const PrivateKey key = LoadPrivate("rfc7515/key.pk1.pem");
    const auto published = pki::x509::base64url_decode(kyt_test::PkiFixture("rfc7515/signature.b64url")).value();
    // The signing input is used exactly as stored, so an extra newline in that fixture would
    // change the digest and the signature.
    const auto input = Bytes(kyt_test::PkiFixture("rfc7515/signing_input.txt"));
    auto signature = sa::sign(SignatureAlgorithm::RsaSha256, input, key);
    ASSERT_TRUE(signature) << signature.error().text();
    // Equality with a published signature is possible because the padding has no random part.
    EXPECT_EQ(*signature, published);
    EXPECT_TRUE(sa::verify(SignatureAlgorithm::RsaSha256, LoadPublic("rfc7515/key.pub.pem").info, input, published));
}

TEST(SignatureAlgorithm, LeadingZeroOfTheModulusChangesNothing)
{
    const PrivateKey key = LoadPrivate("keys/rsa1024.pk8.pem");
    PrivateKey stripped = key;
    // The integers follow the PKCS #1 order: version at 0, modulus at 1, public exponent at 2.
    auto& modulus = stripped.info.private_key.integers.at(1).content;
    // DER integers are signed, and a 1024-bit modulus has its top bit set, so a zero byte precedes
    // it. The assertion makes sure that the erase removes this byte and not a significant one.
    ASSERT_EQ(modulus.at(0), 0x00);
    modulus.erase(modulus.begin());
    const auto message = Bytes("message");
    EXPECT_EQ(sa::sign(SignatureAlgorithm::RsaSha256, message, key).value(),
              sa::sign(SignatureAlgorithm::RsaSha256, message, stripped).value());
}

TEST(SignatureAlgorithm, Failures)
{
    const PrivateKey key = LoadPrivate("keys/rsa1024.pk8.pem");
    const auto message = Bytes("message");
    const auto signature = sa::sign(SignatureAlgorithm::RsaSha256, message, key).value();
    auto flipped = signature;
    // Index 100 lies inside the 128-byte signature of this key.
    flipped[100] ^= 0x01;
    const auto public_key = key.to_public_key();

    // Folds both outcomes into one text, so each check below is a single comparison.
    auto bad = [&](SignatureAlgorithm algorithm, const std::vector<uint8_t>& bytes) {
        auto verified = sa::verify(algorithm, public_key, message, bytes);
        return verified ? std::string("verified") : verified.error().text();
    };
    EXPECT_EQ(bad(SignatureAlgorithm::RsaSha256, flipped), "invalid signature");
    // The signature itself is intact, but it was made for SHA-256; naming another digest must make
    // it invalid.
    EXPECT_EQ(bad(SignatureAlgorithm::RsaSha512, signature), "invalid signature");
    EXPECT_EQ(bad(SignatureAlgorithm::RsaSha1, signature), "invalid signature");
    EXPECT_EQ(bad(SignatureAlgorithm::RsaSha256, {}), "invalid signature");
    // The unchanged signature passes through the same helper, which shows that the refusals above
    // come from the changes.
    EXPECT_EQ(bad(SignatureAlgorithm::RsaSha256, signature), "verified");

    // An elliptic-curve key, whatever the signature.
    const PublicKey ec = LoadPublic("keys/ec_p256.pub.pem");
    // The signature is valid under the RSA key, so the refusal rests on the key type alone and is
    // reported as unsupported, not as a bad signature.
    auto verified = sa::verify(SignatureAlgorithm::RsaSha256, ec.info, message, signature);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), SignatureOpError::unsupported_algorithm("elliptic curves"));
    EXPECT_EQ(verified.error().text(), "unsupported algorithm: elliptic curves");

    // Keys the RSA facility refuses: its description after "RSA error: ".
    PrivateKey weak = key;
    // Index 2 is the public exponent. An exponent of 1 would leave the padded message unchanged,
    // so the key is refused for signing and for verifying.
    weak.info.private_key.integers.at(2).content = {0x01};
    auto weak_signature = sa::sign(SignatureAlgorithm::RsaSha256, message, weak);
    ASSERT_FALSE(weak_signature);
    EXPECT_EQ(weak_signature.error().text(), "RSA error: RSA - Key failed to pass the validity check of the library");
    // to_public_key carries the changed exponent along, so a valid signature still ends in a key
    // error and not in "invalid signature".
    auto weak_verify = sa::verify(SignatureAlgorithm::RsaSha256, weak.to_public_key(), message, signature);
    ASSERT_FALSE(weak_verify);
    EXPECT_EQ(weak_verify.error().kind, SignatureOpError::Kind::RsaFailure);
    EXPECT_EQ(weak_verify.error().text(), "RSA error: RSA - Key failed to pass the validity check of the library");

    // A key built with too few elements is refused, not read past its end.
    PrivateKey short_key;
    // Just a version and a modulus, so the exponents and primes that signing needs are absent.
    short_key.info.private_key.integers = {pki::IntegerAsn1{{0x00}}, key.rsa().modulus()};
    auto short_signature = sa::sign(SignatureAlgorithm::RsaSha256, message, short_key);
    ASSERT_FALSE(short_signature);
    EXPECT_EQ(short_signature.error().text(), "RSA error: RSA - Bad input parameters to function");
}

TEST(SignatureAlgorithm, ErrorTexts)
{
    // The factories' texts are fixed here because other tests compare against the whole string.
    EXPECT_EQ(SignatureOpError::rsa_failure("context").text(), "RSA error: context");
    EXPECT_EQ(SignatureOpError::bad_signature().text(), "invalid signature");
    EXPECT_EQ(SignatureOpError::unsupported_algorithm("1.2.3").text(), "unsupported algorithm: 1.2.3");
}

} // namespace
