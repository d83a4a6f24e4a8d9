// Certification requests: ours equal openssl's for the same key and subject, openssl verifies them and reads their
// subject and key, openssl's requests re-encode to the same bytes, the layout details, and the error texts.
#include "pki/x509/certification_request.h"

#include "pki/asn1/element_cursor.h"
#include "pki_files.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

namespace sa = pki::x509::signature_algorithm;
using kyt_test::FromHex;
using pki::DerError;
using pki::x509::CertificationRequest;
using pki::x509::CertificationRequestError;
using pki::x509::Name;
using pki::x509::Pem;
using pki::x509::PrivateKey;
using pki::x509::SignatureAlgorithm;

// Both the PEM parse and the key parse are unwrapped without a check, so the fixture has to hold a
// readable private key. The tests pass PKCS#1 and PKCS#8 files through this same path.
PrivateKey LoadKey(const std::string& fixture)
{
    return PrivateKey::from_pem(Pem::parse(kyt_test::PkiFixture(fixture)).value()).value();
}

// Strips closing line breaks only, so command output and fixture files compare equal whatever ends
// them, while the inner breaks of a multi-line PEM still count. The empty check comes first
// because back() on an empty string is undefined.
std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

TEST(CertificationRequest, EqualsOpensslsForTheSameKeyAndSubject)
{
    // RSA PKCS#1 v1.5 signatures have no random part: the same key over the same bytes gives the
    // same signature. That is why the whole encoding, signature included, can be compared with a
    // stored file.
    auto request = CertificationRequest::generate(Name::new_common_name("peer-0001"), LoadKey("keys/rsa2048.pk8.pem"),
                                                  SignatureAlgorithm::RsaSha256);
    ASSERT_TRUE(request) << request.error().text();
    auto der = request->to_der();
    ASSERT_TRUE(der) << der.error().text();
    // openssl req -new -key keys/rsa2048.pk8.pem -subj /CN=peer-0001 -sha256, made by make_fixtures.sh.
    EXPECT_EQ(*der, Pem::parse(kyt_test::PkiFixture("csr/openssl_cn.csr.pem")).value().data);
}

TEST(CertificationRequest, OpensslVerifiesItAndReadsSubjectAndKey)
{
    kyt_test::TempDir dir("kyt_csr");
    ASSERT_TRUE(dir.ok());
    // One key serves every digest. Its 128-byte modulus still has room for the largest, SHA-512:
    // 64 digest bytes, 19 bytes of digest header and at least 11 of padding make 94.
    const PrivateKey key = LoadKey("keys/rsa1024.pk1.pem");
    const std::string expected_key = Trimmed(kyt_test::PkiFixture("keys/rsa1024.pub.pem"));
    const struct {
        SignatureAlgorithm algorithm;
        const char* oid; // the last byte of 1.2.840.113549.1.1.x
    } cases[] = {
        {SignatureAlgorithm::RsaSha1, "05"},   {SignatureAlgorithm::RsaSha224, "0E"},
        {SignatureAlgorithm::RsaSha256, "0B"}, {SignatureAlgorithm::RsaSha384, "0C"},
        {SignatureAlgorithm::RsaSha512, "0D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sa::debug_text(c.algorithm));
        auto request = CertificationRequest::generate(Name::new_common_name("peer-0042"), key, c.algorithm);
        ASSERT_TRUE(request) << request.error().text();
        // The length 0x0D is 13: the object identifier takes 2 + 9 bytes and the NULL parameters
        // 2. The NULL has to be written out for these algorithms, so the trailing 05 00 is part of
        // the expectation.
        EXPECT_EQ(pki::der::to_bytes(request->signature_algorithm).value(),
                  FromHex(std::string("30 0D 06 09 2A 86 48 86 F7 0D 01 01 ") + c.oid + " 05 00"));
        // Each round reuses the same file names, so the writes and the commands are asserted:
        // going on after a failure could compare output left by the previous algorithm.
        const std::string path = dir.Path("request.pem");
        ASSERT_TRUE(kyt_test::WriteFileText(path, Pem{"CERTIFICATE REQUEST", request->to_der().value()}.to_text()));
        EXPECT_EQ(kyt_test::RunShell("openssl req -in '" + path + "' -verify -noout 2>/dev/null"), 0);
        // The two commands are joined so that one exit status covers both, and each writes to its
        // own file, which is read back below.
        ASSERT_EQ(kyt_test::RunShell("openssl req -in '" + path + "' -noout -subject > '" + dir.Path("subject") +
                                     "' && openssl req -in '" + path + "' -noout -pubkey > '" + dir.Path("key") + "'"),
                  0);
        // The spaces around the equals sign are openssl's own formatting; our text() writes CN=
        // without them.
        EXPECT_EQ(Trimmed(kyt_test::ReadFileText(dir.Path("subject"))), "subject=CN = peer-0042");
        // Only the private key was given to generate(), so this also checks the public half taken
        // from it.
        EXPECT_EQ(Trimmed(kyt_test::ReadFileText(dir.Path("key"))), expected_key);
    }
}

TEST(CertificationRequest, Layout)
{
    const PrivateKey key = LoadKey("keys/rsa2048.pk8.pem");
    const CertificationRequest request =
        CertificationRequest::generate(Name::new_common_name("peer-0001"), key, SignatureAlgorithm::RsaSha256).value();
    const auto info = pki::der::to_bytes(request.certification_request_info).value();
    const auto name = pki::der::to_bytes(Name::new_common_name("peer-0001")).value();
    // Guards the slices below, which would otherwise run past the end of a short encoding: 4
    // header bytes, 3 for the version, then the name.
    ASSERT_GT(info.size(), 4 + 3 + name.size());
    EXPECT_EQ(info[0], 0x30);
    // 0x82 means that two length bytes follow, so the header is 30 82 hh ll and the contents start
    // at offset 4. One length byte can't be enough here, since the 2048-bit modulus alone takes
    // 256 bytes.
    EXPECT_EQ(info[1], 0x82); // a long-form length
    // The version, INTEGER 0, comes first and puts the subject at offset 4 + 3 = 7.
    EXPECT_EQ(std::vector<uint8_t>(info.begin() + 4, info.begin() + 7), FromHex("02 01 00"));
    EXPECT_EQ(std::vector<uint8_t>(info.begin() + 7, info.begin() + 7 + static_cast<long>(name.size())), name);
    // The attributes field is written as an empty [0] element even though there are no attributes.
    // Leaving it out would change the signed bytes and break the equality with openssl's request.
    EXPECT_EQ(std::vector<uint8_t>(info.end() - 2, info.end()), FromHex("A0 00"));
    // A BIT STRING's content opens with a count of unused bits, so a 2048-bit signature takes 1 +
    // 256 bytes. The count is 0 because the signature fills whole bytes.
    ASSERT_EQ(request.signature.content.size(), 257u);
    EXPECT_EQ(request.signature.content[0], 0x00);

    // The signature is over the info as it stands inside the written request.
    const auto der = request.to_der().value();
    // The outer header fills der[0] to der[3], so the info's own header is der[4] to der[7], with
    // its big-endian length in the last two. Length bytes 01 6A, for example, give 0x016A = 362,
    // and adding the 4 header bytes gives 366. The header belongs to the signed bytes.
    const size_t info_length = 4 + (size_t{der[6]} << 8 | der[7]);
    ASSERT_EQ(der[4], 0x30);
    const std::vector<uint8_t> signed_bytes(der.begin() + 4, der.begin() + 4 + static_cast<long>(info_length));
    EXPECT_EQ(signed_bytes, info);
    // Drops the unused-bits byte, because the verifier takes the bare 256-byte signature.
    const std::vector<uint8_t> signature(request.signature.content.begin() + 1, request.signature.content.end());
    // The public key comes from the request itself, so this shows that the embedded key matches
    // the one that signed.
    EXPECT_TRUE(sa::verify(SignatureAlgorithm::RsaSha256, request.certification_request_info.subject_public_key_info,
                           signed_bytes, signature));
}

TEST(CertificationRequest, OpensslRequestsReadAndReEncode)
{
    for (const char* fixture : {"csr/openssl_cn.csr.pem", "csr/openssl_dn.csr.pem"}) {
        SCOPED_TRACE(fixture);
        const Pem pem = Pem::parse(kyt_test::PkiFixture(fixture)).value();
        auto request = CertificationRequest::from_pem(pem);
        ASSERT_TRUE(request) << request.error().text();
        // Byte equality holds only if reading keeps each attribute's string type as well as its
        // text. By default openssl writes the country as a PrintableString and the other names as
        // UTF8String.
        EXPECT_EQ(request->to_der().value(), pem.data);
    }
    auto dn = CertificationRequest::from_pem(Pem::parse(kyt_test::PkiFixture("csr/openssl_dn.csr.pem")).value());
    ASSERT_TRUE(dn);
    EXPECT_EQ(dn->certification_request_info.subject.text(),
              "C=FR,ST=Ile-de-France,L=Paris,O=DrexKyt Tests,OU=Signing,CN=peer-0002");
    EXPECT_TRUE(dn->certification_request_info.subject.rdns[0].attributes[0].value.is_printable());
}

TEST(CertificationRequest, ReaderRefusals)
{
    kyt_test::TempDir dir("kyt_csr");
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.Path("attributes.pem");
    // The -addext option makes openssl store an extension request among the attributes. The reader
    // has to refuse it, since dropping the attributes would yield an info that the signature no
    // longer covers.
    ASSERT_EQ(kyt_test::RunShell("openssl req -new -key '" + kyt_test::PkiFixturePath("keys/rsa1024.pk8.pem") +
                                 "' -subj /CN=x -addext subjectAltName=DNS:x -out '" + path + "'"),
              0);
    auto with_attributes = CertificationRequest::from_pem(Pem::parse(kyt_test::ReadFileText(path)).value());
    ASSERT_FALSE(with_attributes);
    // The inner text is built with DerError, so this check covers the prefix and the two phrases,
    // while the Message wording around them is left to the DerError tests.
    EXPECT_EQ(with_attributes.error().text(),
              "(asn1) couldn't deserialize certification request: " +
                  DerError::invalid_value("[CertificationRequestInfo] attributes are not supported",
                                          "an empty attribute set")
                      .to_string());

    const Pem pem = Pem::parse(kyt_test::PkiFixture("csr/openssl_cn.csr.pem")).value();
    // The bytes are those of a readable request, so the label alone causes this refusal.
    auto label = CertificationRequest::from_pem(Pem{"NEW CERTIFICATE REQUEST", pem.data});
    ASSERT_FALSE(label);
    EXPECT_EQ(label.error().text(), "invalid PEM label: NEW CERTIFICATE REQUEST");

    // The outer header in these 100 bytes still declares the full length, so the error is
    // truncation and not a missing element.
    const std::vector<uint8_t> cut(pem.data.begin(), pem.data.begin() + 100);
    EXPECT_EQ(CertificationRequest::from_der(cut).error().text(),
              "(asn1) couldn't deserialize certification request: TruncatedData");
    // An empty SEQUENCE is complete as an encoding, so the failure comes from the structure: the
    // first of its three elements is absent.
    EXPECT_EQ(CertificationRequest::from_der(FromHex("30 00")).error().text(),
              "(asn1) couldn't deserialize certification request: Message(\"invalid length 0, expected struct "
              "CertificationRequest with 3 elements\")");
}

TEST(CertificationRequest, RefusedKeyAndErrorTexts)
{
    PrivateKey key = LoadKey("keys/rsa1024.pk8.pem");
    // Overwriting one integer leaves the key's structure intact but makes its numbers disagree.
    // The info can still be built, and the refusal comes from the signing step, whose error is
    // carried inside the request's own.
    key.info.private_key.integers.at(2).content = {0x01};
    auto request = CertificationRequest::generate(Name::new_common_name("x"), key, SignatureAlgorithm::RsaSha256);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().kind, CertificationRequestError::Kind::SignatureFailed);
    EXPECT_EQ(request.error().text(),
              "signature error: RSA error: RSA - Key failed to pass the validity check of the library");

    // The errors are made directly by their factories, so the texts are checked without having to
    // provoke each failure. The first argument of encode_failed and decode_failed names the item
    // in the text.
    const struct {
        CertificationRequestError error;
        const char* text;
    } cases[] = {
        {CertificationRequestError::encode_failed("certification request info", DerError::unsupported_value()),
         "(asn1) couldn't serialize certification request info: UnsupportedValue"},
        {CertificationRequestError::decode_failed("certification request", DerError::invalid_data()),
         "(asn1) couldn't deserialize certification request: InvalidData"},
        {CertificationRequestError::signature_failed(pki::x509::SignatureOpError::bad_signature()),
         "signature error: invalid signature"},
        {CertificationRequestError::wrong_pem_label("CERTIFICATE"), "invalid PEM label: CERTIFICATE"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.text(), c.text);
}

} // namespace
