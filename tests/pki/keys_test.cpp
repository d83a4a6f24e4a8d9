// Key records: openssl's keys in all four PEM forms read and re-encoded to the same bytes, the public key derived
// from a private one, the readers' failure texts, and the refusal of an RSAPrivateKey that is not the nine
// INTEGERs of a version 0 key.
#include "pki/x509/keys.h"

#include "pki/asn1/element_cursor.h"
#include "pki/x509/oids.h"
#include "pki_files.h"

#include <gtest/gtest.h>

namespace {

using kyt_test::FromHex;
using pki::DerError;
using pki::x509::KeyRecordError;
using pki::x509::Pem;
using pki::x509::PrivateKey;
using pki::x509::PrivateKeyInfo;
using pki::x509::PublicKey;
using pki::x509::RSAPrivateKey;
using pki::x509::RSAPublicKey;
using pki::x509::SubjectPublicKey;
using pki::x509::SubjectPublicKeyInfo;

// Gives an empty Pem after a failed read, so the caller's own check fails next. The message is
// built only when the expectation fails, so error() is not called on a good result.
Pem Fixture(const std::string& name)
{
    auto pem = Pem::parse(kyt_test::PkiFixture(name));
    EXPECT_TRUE(pem) << name << ": " << pem.error().text();
    return pem ? *pem : Pem{};
}

TEST(Keys, OpensslKeysReadAndReEncode)
{
    // The two keys/ fixtures exist in four forms: PKCS #8, PKCS #1, public key info and bare RSA
    // public key. The chain key has only its PKCS #8 form, under a plain ".pem" name, and leaves
    // the loop early.
    for (const std::string key : {"keys/rsa2048", "keys/rsa1024", "chain/root.key"}) {
        SCOPED_TRACE(key);
        const bool chain = key.starts_with("chain/");
        const Pem pk8 = Fixture(chain ? key + ".pem" : key + ".pk8.pem");
        auto from_pk8 = PrivateKey::from_pem(pk8);
        ASSERT_TRUE(from_pk8) << from_pk8.error().text();
        // Comparing bytes and not records shows that reading loses nothing, such as the NULL
        // parameters or a leading zero of an INTEGER.
        EXPECT_EQ(pki::der::to_bytes(from_pk8->info).value(), pk8.data);
        // The version, the modulus, two exponents, two primes and the three values for the Chinese
        // remainder method.
        EXPECT_EQ(from_pk8->rsa().integers.size(), 9u);
        if (chain)
            continue;

        const Pem pk1 = Fixture(key + ".pk1.pem");
        auto from_pk1 = PrivateKey::from_pem(pk1);
        ASSERT_TRUE(from_pk1) << from_pk1.error().text();
        // Only the inner RSA record is written back, since the PKCS #1 form has no version and
        // algorithm around it.
        EXPECT_EQ(pki::der::to_bytes(from_pk1->rsa()).value(), pk1.data);
        EXPECT_EQ(*from_pk1, *from_pk8); // version 0, rsaEncryption with NULL, the same integers

        const Pem pub = Fixture(key + ".pub.pem");
        auto spki = PublicKey::from_pem(pub);
        ASSERT_TRUE(spki) << spki.error().text();
        EXPECT_EQ(pki::der::to_bytes(spki->info).value(), pub.data);
        // openssl's public key of the same private key: the same bytes as ours.
        EXPECT_EQ(pki::der::to_bytes(from_pk8->to_public_key()).value(), pub.data);

        const Pem rsapub = Fixture(key + ".rsapub.pem");
        auto from_rsapub = PublicKey::from_pem(rsapub);
        ASSERT_TRUE(from_rsapub) << from_rsapub.error().text();
        // The bare form names no algorithm, so the reader adds rsaEncryption to reach the same
        // record. Taking the RSA key out of it again must give the bare file's bytes.
        EXPECT_EQ(from_rsapub->info, spki->info);
        EXPECT_EQ(pki::der::to_bytes(std::get<SubjectPublicKey::Rsa>(spki->info.subject_public_key.value).key).value(),
                  rsapub.data);
    }
}

TEST(Keys, Pkcs1PrivateKeyBecomesPrivateKeyInfo)
{
    // The PKCS #1 file holds neither of the two outer fields checked below, so from_pem has to
    // fill them in.
    auto key = PrivateKey::from_pem(Fixture("keys/rsa1024.pk1.pem"));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->info.version, 0);
    EXPECT_EQ(key->info.private_key_algorithm, pki::x509::AlgorithmIdentifier::new_rsa_encryption());
}

TEST(Keys, PublicKeyKeepsTheModulusBytes)
{
    auto key = PrivateKey::from_pem(Fixture("keys/rsa2048.pk8.pem"));
    ASSERT_TRUE(key);
    // A DER INTEGER is signed, so a modulus with its top bit set needs a zero byte in front to
    // stay positive. That byte has to reach the public key too, or its encoding would name a
    // negative number.
    ASSERT_EQ(key->rsa().modulus().content.at(0), 0x00); // openssl's modulus has its top bit set
    const SubjectPublicKeyInfo spki = key->to_public_key();
    const auto& rsa = std::get<SubjectPublicKey::Rsa>(spki.subject_public_key.value).key;
    EXPECT_EQ(rsa.modulus, key->rsa().modulus());
    // 01 00 01 is 65537, the usual public exponent.
    EXPECT_EQ(rsa.public_exponent.content, FromHex("01 00 01"));
    EXPECT_EQ(spki.algorithm, pki::x509::AlgorithmIdentifier::new_rsa_encryption());
}

TEST(Keys, EllipticCurveKeys)
{
    const Pem pub = Fixture("keys/ec_p256.pub.pem");
    auto key = PublicKey::from_pem(pub);
    ASSERT_TRUE(key) << key.error().text();
    ASSERT_TRUE(std::holds_alternative<SubjectPublicKey::Ec>(key->info.subject_public_key.value));
    // One byte for the count of unused bits, one for the uncompressed point form, and 32 each for
    // x and y: 1 + 1 + 32 + 32 = 66.
    EXPECT_EQ(std::get<SubjectPublicKey::Ec>(key->info.subject_public_key.value).key.content.size(), 66u);
    EXPECT_EQ(pki::der::to_bytes(key->info).value(), pub.data);

    // Elliptic curve keys are read as public keys only. The private one fails on its algorithm,
    // with the PKCS #8 element named in the text.
    auto private_key = PrivateKey::from_pem(Fixture("keys/ec_p256.pk8.pem"));
    ASSERT_FALSE(private_key);
    EXPECT_EQ(private_key.error().text(),
              "(asn1) couldn't deserialize private key info (pkcs8): Message(\"invalid value: [PrivateKeyInfo] "
              "unsupported algorithm, expected a supported algorithm\")");
}

TEST(Keys, WrongLabels)
{
    // The bytes are a sound PKCS #8 key, so in the first loop the label alone can be the reason
    // for a refusal. Labels are compared exactly, in upper case.
    const std::vector<uint8_t> der = Fixture("keys/rsa1024.pk8.pem").data;
    for (const char* label : {"ENCRYPTED PRIVATE KEY", "private key", "PUBLIC KEY", "CERTIFICATE"}) {
        SCOPED_TRACE(label);
        auto key = PrivateKey::from_pem(Pem{label, der});
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().kind, KeyRecordError::Kind::WrongPemLabel);
        EXPECT_EQ(key.error().text(), std::string("invalid PEM label: ") + label);
    }
    // The bytes are a private key here, yet the error names the label: it is judged before the DER
    // is read. The last label has two blanks after RSA and so does not match.
    for (const char* label : {"PRIVATE KEY", "public key", "RSA  PUBLIC KEY"}) {
        auto key = PublicKey::from_pem(Pem{label, der});
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().text(), std::string("invalid PEM label: ") + label);
    }
}

TEST(Keys, ErrorTexts)
{
    // Encode and decode failures share the "(asn1)" mark and name the element before the DER
    // error. The other two carry their detail alone.
    const struct {
        KeyRecordError error;
        const char* text;
    } cases[] = {
        {KeyRecordError::encode_failed("rsa public key", DerError::invalid_sink()),
         "(asn1) couldn't serialize rsa public key: InvalidSink"},
        {KeyRecordError::decode_failed("subject public key info", DerError::truncated_data()),
         "(asn1) couldn't deserialize subject public key info: TruncatedData"},
        {KeyRecordError::rsa_failure("RSA - Bad input parameters to function"),
         "RSA error: RSA - Bad input parameters to function"},
        {KeyRecordError::wrong_pem_label("X"), "invalid PEM label: X"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.text(), c.text);
}

// A SEQUENCE of 13 bytes: the rsaEncryption identifier, 2 + 9 bytes, and a NULL of 2. With its own
// two header bytes it adds 15 to whatever holds it.
constexpr const char* kRsaEncryption = "30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00";

TEST(Keys, ReaderFailures)
{
    auto value = [](const char* unexpected, const char* expected) { return DerError::invalid_value(unexpected, expected); };
    // The outer lengths are right in each row, so the reader fails on the content. In the last row
    // the BIT STRING holds 00 for the unused bits and then 30 02 02 00, a SEQUENCE with one empty
    // INTEGER. One element is read where two are needed, hence the 1 in the error.
    const struct {
        const char* what;
        const char* der;
        DerError error;
    } spki_cases[] = {
        {"empty", "30 00", value("[AlgorithmIdentifier] algorithm oid is missing", "valid algorithm oid")},
        {"RSA key missing", "30 0F 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00",
         value("[SubjectPublicKeyInfo] rsa key is missing", "valid rsa key")},
        {"EC key missing", "30 15 30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 86 48 CE 3D 03 01 07",
         value("[SubjectPublicKeyInfo] elliptic curves key is missing", "valid elliptic curves key")},
        {"signature algorithm as key algorithm", "30 13 30 0D 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00 03 02 00 00",
         value("[SubjectPublicKeyInfo] unsupported algorithm (unknown oid)", "a supported algorithm")},
        {"RSA key without exponent", "30 16 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 03 05 00 30 02 02 00",
         DerError::invalid_length(1, "struct RSAPublicKey with 2 elements")},
    };
    for (const auto& c : spki_cases) {
        SCOPED_TRACE(c.what);
        auto spki = SubjectPublicKeyInfo::from_der(FromHex(c.der));
        ASSERT_FALSE(spki);
        EXPECT_EQ(spki.error(), c.error) << spki.error().to_string();
    }
    // The count in the error is the number of elements found, so an empty SEQUENCE gives 0.
    EXPECT_EQ(RSAPublicKey::from_der(FromHex("30 00")).error(),
              DerError::invalid_length(0, "struct RSAPublicKey with 2 elements"));

    // The rows follow the order in which the fields are read: version, algorithm, key. A version
    // of 1 is refused although the algorithm is missing as well, and the EC algorithm is refused
    // although no key follows it.
    const struct {
        const char* what;
        // A std::string and not a const char*, because one row is joined from two pieces.
        std::string der;
        DerError error;
    } pkcs8_cases[] = {
        {"empty", "30 00", value("[PrivateKeyInfo] version is missing", "valid version")},
        {"version 1", "30 03 02 01 01",
         value("[PrivateKeyInfo] unsupported version (valid version number: 0)", "a supported PrivateKeyInfo")},
        {"algorithm missing", "30 03 02 01 00",
         value("[PrivateKeyInfo] private key algorithm is missing", "valid private key algorithm")},
        {"private key missing", std::string("30 12 02 01 00 ") + kRsaEncryption,
         value("[PrivateKeyInfo] rsa oid is missing", "valid rsa oid")},
        {"EC algorithm", "30 18 02 01 00 30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 86 48 CE 3D 03 01 07",
         value("[PrivateKeyInfo] unsupported algorithm", "a supported algorithm")},
    };
    for (const auto& c : pkcs8_cases) {
        SCOPED_TRACE(c.what);
        auto info = PrivateKeyInfo::from_der(FromHex(c.der));
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error(), c.error) << info.error().to_string();
    }

    // Through PEM, with the element's name.
    std::vector<uint8_t> version1 = Fixture("keys/rsa2048.pk8.pem").data;
    // The outer tag and its long-form length take 4 bytes and the INTEGER's tag and length 2 more,
    // so the version's value is at index 6. The check makes sure that the next line changes that
    // byte and no other kind of field.
    ASSERT_EQ(version1[6], 0x00); // 30 82 LL LL 02 01 00
    version1[6] = 0x01;
    auto key = PrivateKey::from_pem(Pem{"PRIVATE KEY", version1});
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text(),
              "(asn1) couldn't deserialize private key info (pkcs8): Message(\"invalid value: [PrivateKeyInfo] "
              "unsupported version (valid version number: 0), expected a supported PrivateKeyInfo\")");
}

// The reading of PKCS #1 allowed any number of INTEGERs while signing reads the modulus, exponents and primes
// by position: a short key must be refused when it is read.
TEST(Keys, RsaPrivateKeyNeedsNineIntegersOfVersionZero)
{
    // Writes a SEQUENCE of `count` one-byte INTEGERs of 3 bytes each, the first holding the
    // version and the others the value 3. The length is written as one byte, which DER allows up
    // to 127, so count may be at most 42. Nine elements give 27, written as 1B.
    auto integers = [](size_t count, const char* version) {
        std::string hex;
        for (size_t i = 0; i < count; ++i)
            hex += i == 0 ? std::string("02 01 ") + version + " " : "02 01 03 ";
        const size_t length = 3 * count;
        static const char kDigits[] = "0123456789ABCDEF";
        return std::string("30 ") + kDigits[length >> 4] + kDigits[length & 15] + " " + hex;
    };
    // The count includes the version, so this key has a version and two numbers.
    const auto short_key = DerError::invalid_length(3, "struct RSAPrivateKey with 9 elements");
    // The row with ten elements also has version 01, but reports its length: the count is judged
    // before the version. Only with exactly nine elements does the version get its turn.
    const struct {
        const char* what;
        std::string der;
        DerError error;
    } cases[] = {
        {"none", "30 00", DerError::invalid_length(0, "struct RSAPrivateKey with 9 elements")},
        {"three", integers(3, "00"), short_key},
        {"eight", integers(8, "00"), DerError::invalid_length(8, "struct RSAPrivateKey with 9 elements")},
        {"ten (multi-prime)", integers(10, "01"), DerError::invalid_length(10, "struct RSAPrivateKey with 9 elements")},
        {"version 1", integers(9, "01"),
         DerError::invalid_value("[RSAPrivateKey] unsupported version (valid version number: 0)",
                                 "a supported RSAPrivateKey")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto key = RSAPrivateKey::from_der(FromHex(c.der));
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), c.error) << key.error().to_string();
    }
    // Nine elements with version 0 are enough here. The reader checks the structure, not whether
    // the numbers form a working key.
    auto nine = RSAPrivateKey::from_der(FromHex(integers(9, "00")));
    ASSERT_TRUE(nine) << nine.error().to_string();

    auto pem = PrivateKey::from_pem(Pem{"RSA PRIVATE KEY", FromHex(integers(3, "00"))});
    ASSERT_FALSE(pem);
    EXPECT_EQ(pem.error().text(), "(asn1) couldn't deserialize rsa private key: " + short_key.to_string());

    // The same inside PKCS #8.
    std::string wrapped = std::string("30 1F 02 01 00 ") + kRsaEncryption + " 04 0B " + integers(3, "00");
    // The lengths add up from the inside: three INTEGERs take 9 bytes, their SEQUENCE 11 (0B), the
    // OCTET STRING around it 13, and with the version's 3 and the algorithm's 15 the whole is 31
    // (1F). The inner error comes out unchanged, behind the name of the outer element.
    auto pkcs8 = PrivateKey::from_pem(Pem{"PRIVATE KEY", FromHex(wrapped)});
    ASSERT_FALSE(pkcs8);
    EXPECT_EQ(pkcs8.error().text(), "(asn1) couldn't deserialize private key info (pkcs8): " + short_key.to_string());

    // A key built in code with fewer elements reads as zeros, never past the list.
    const RSAPrivateKey built{{pki::IntegerAsn1{{0x00}}, pki::IntegerAsn1{{0x05}}}};
    // Element 0 is the version and element 1 the modulus. The public exponent would be the third
    // element and the primes come later still, so those accessors give empty content.
    EXPECT_EQ(built.modulus().content, FromHex("05"));
    EXPECT_TRUE(built.public_exponent().content.empty());
    EXPECT_TRUE(built.primes().second.content.empty());
}

} // namespace
