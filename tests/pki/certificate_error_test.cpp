// The texts of the certificate, chain and key-id errors, each case once, wrapped errors shown after their phrase.
#include "pki/x509/certificate_error.h"

#include "pki_files.h"

#include <gtest/gtest.h>

namespace {

using kyt_test::FromHex;
using pki::Date;
using pki::DerError;
using pki::x509::CertificateError;
using pki::x509::CertificationRequestError;
using pki::x509::ChainError;
using pki::x509::KeyIdError;
using pki::x509::KeyRecordError;
using pki::x509::SignatureOpError;

// Key identifiers are shown in the padded standard base64 alphabet: 01 02 03 04 prints as AQIDBA==
// and FB FF as +/8=. An identifier without bytes prints as nothing between the colon and the
// comma. Path lengths print as decimal numbers, up to the 255 tried here.
TEST(CertificateError, ChainErrorTexts)
{
    const struct {
        ChainError error;
        const char* text;
    } cases[] = {
        {{ChainError::PathLengthExceeded{"O=Kyt,CN=B", 0}},
         "chain depth doesn't satisfy basic constraints extension: certificate 'O=Kyt,CN=B' has pathlen of 0"},
        {{ChainError::PathLengthExceeded{"CN=C", 255}},
         "chain depth doesn't satisfy basic constraints extension: certificate 'CN=C' has pathlen of 255"},
        {{ChainError::MissingRoot{}}, "chain is missing a root certificate"},
        {{ChainError::IssuerNotCa{"CN=not a ca"}}, "issuer certificate 'CN=not a ca' is not a CA"},
        {{ChainError::AuthorityKeyIdMismatch{FromHex("01 02 03 04"), FromHex("FB FF")}},
         "authority key id doesn't match (expected: AQIDBA==, got: +/8=)"},
        {{ChainError::AuthorityKeyIdMismatch{{}, FromHex("00")}}, "authority key id doesn't match (expected: , got: AA==)"},
        {{ChainError::IssuerNameMismatch{"CN=a", "CN=b,O=c"}},
         "issuer name doesn't match (expected: CN=a, got: CN=b,O=c)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.text(), c.text);
}

TEST(CertificateError, KeyIdErrorTexts)
{
    // The string given to EncodeFailed is the name of the thing being encoded; it lands in the
    // middle of the phrase, and the DER error's own text follows the colon.
    EXPECT_EQ((KeyIdError{KeyIdError::EncodeFailed{"subject public key info", DerError::invalid_sink()}}).text(),
              "(asn1) couldn't serialize subject public key info: InvalidSink");
    // The wrapped key error keeps its full text after "invalid key: ", so each layer adds only its
    // own prefix.
    EXPECT_EQ((KeyIdError{KeyIdError::InvalidKey{KeyRecordError::wrong_pem_label("EC KEY")}}).text(),
              "invalid key: invalid PEM label: EC KEY");
}

TEST(CertificateError, Texts)
{
    // The first date is the certificate's end and the second the current time, the order in which
    // the text shows them. Hours, minutes, days and months below ten are padded, so 7, 8, 9 reads
    // 07:08:09.
    const CertificateError expired{CertificateError::Expired{Date{2020, 1, 5, 7, 8, 9}, Date{2021, 12, 31, 23, 59, 0}}};
    // Rows must stay in the order of the kind values, because the loop below checks that they do
    // not decrease. A kind may have more than one row, as the signature and builder-argument
    // errors have. GenerationFailed and invalid_certificate each wrap another CertificateError,
    // here the expired one, whose text must reappear unchanged after the outer phrase.
    // GenerationFailed takes it in a box, since a type cannot hold a value of itself directly.
    const struct {
        CertificateError error;
        const char* text;
    } cases[] = {
        {{CertificateError::GenerationFailed{pki::x509::BoxedCertificateError(expired)}},
         "couldn't generate certificate: certificate expired (not after: 2020-01-05 07:08:09, now: 2021-12-31 "
         "23:59:00)"},
        {CertificateError::invalid_certificate("O=Kyt,CN=leaf", expired),
         "invalid certificate 'O=Kyt,CN=leaf': certificate expired (not after: 2020-01-05 07:08:09, now: 2021-12-31 "
         "23:59:00)"},
        {{CertificateError::EncodeFailed{"certificate", DerError::unsupported_value()}},
         "(asn1) couldn't serialize certificate: UnsupportedValue"},
        {{CertificateError::DecodeFailed{"certificate", DerError::invalid_length(0, "struct Certificate with 3 elements")}},
         "(asn1) couldn't deserialize certificate: Message(\"invalid length 0, expected struct Certificate with 3 "
         "elements\")"},
        {{CertificateError::SignatureFailed{SignatureOpError::bad_signature()}}, "signature error: invalid signature"},
        {{CertificateError::SignatureFailed{SignatureOpError::unsupported_algorithm("1.2.840.10045.4.3.2")}},
         "signature error: unsupported algorithm: 1.2.840.10045.4.3.2"},
        {{CertificateError::KeyIdFailed{{KeyIdError::InvalidKey{KeyRecordError::rsa_failure("bad key")}}}},
         "key id generation error: invalid key: RSA error: bad key"},
        {CertificateError::chain_failed({ChainError::MissingRoot{}}), "CA chain error: chain is missing a root certificate"},
        {{CertificateError::RequestFailed{CertificationRequestError::wrong_pem_label("X")}},
         "CSR error: invalid PEM label: X"},
        {{CertificateError::ExtensionNotFound{"basic constraints"}}, "extension not found: basic constraints"},
        {{CertificateError::MissingBuilderArgument{"now"}}, "missing required builder argument `now`"},
        {{CertificateError::MissingBuilderArgument{"chain"}}, "missing required builder argument `chain`"},
        {{CertificateError::NotYetValid{Date{2090, 1, 1, 0, 0, 0}, Date{2026, 6, 1, 12, 0, 0}}},
         "certificate is not yet valid (not before: 2090-01-01 00:00:00, now: 2026-06-01 12:00:00)"},
        {expired, "certificate expired (not after: 2020-01-05 07:08:09, now: 2021-12-31 23:59:00)"},
        {{CertificateError::WrongPemLabel{"certificate"}}, "invalid PEM label: certificate"},
    };
    size_t kind = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        // The comparison allows equal values because neighbouring rows may share a kind; a strict
        // one would fail at the second SignatureFailed row.
        EXPECT_GE(static_cast<size_t>(c.error.kind()), kind); // the cases in their order
        kind = static_cast<size_t>(c.error.kind());
    }
    // The rows use thirteen different kinds, numbered 0 to 12, and the last row, WrongPemLabel,
    // must have the highest of them. A new kind therefore needs a row at its place in the table
    // and, if it moves the last number, a new value here.
    EXPECT_EQ(kind, size_t{12});
}

TEST(CertificateError, EqualityLooksThroughTheBox)
{
    // a and b are built separately, each from its own inner error, so they are equal only if the
    // comparison reaches the contents and not the place where the inner error is kept. c has the
    // same outer subject and differs in the nested extension name alone, which must be enough to
    // make it unequal.
    const CertificateError a = CertificateError::invalid_certificate("CN=x", {CertificateError::ExtensionNotFound{"subject key identifier"}});
    const CertificateError b = CertificateError::invalid_certificate("CN=x", {CertificateError::ExtensionNotFound{"subject key identifier"}});
    const CertificateError c = CertificateError::invalid_certificate("CN=x", {CertificateError::ExtensionNotFound{"basic constraints"}});
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // A copy has to bring the nested error along; its text is taken from both levels.
    const CertificateError copy = a;
    EXPECT_EQ(copy.text(), "invalid certificate 'CN=x': extension not found: subject key identifier");
}

} // namespace
