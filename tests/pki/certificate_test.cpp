// Certificates: what openssl and python3-cryptography make is read and written back byte for byte, the to-be-signed
// part re-encodes to the input's first element, the version-3 profile and its failure texts, serial numbers and
// time forms kept as read, PEM in both directions, and the accessors chain validation uses.
#include "pki/x509/certificate.h"

#include "pki/asn1/element_cursor.h"
#include "pki/x509/base64.h"
#include "pki/x509/oids.h"
#include "pki_files.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace {

using kyt_test::Bytes;
using kyt_test::FromHex;
using kyt_test::PkiFixture;
using kyt_test::ToHex;
using pki::Date;
using pki::DerError;
using pki::x509::Certificate;
using pki::x509::CertificateError;
using pki::x509::CertificateRole;
using pki::x509::Pem;
using pki::x509::TBSCertificate;
using Bytes_t = std::vector<uint8_t>;

// Builds one DER element from a single tag byte and its content. Content under 128 bytes gets a
// one-byte length; longer content gets a byte with the top bit set that counts the length bytes,
// then those bytes. For 300 bytes of content the length is written as 82 01 2C.
Bytes_t Tlv(uint8_t tag, const Bytes_t& content)
{
    Bytes_t out{tag};
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        Bytes_t digits;
        // Taking the low byte first and inserting at the front leaves the digits with the highest
        // byte first and no leading zeros: 300 puts in 2C, then 01 ahead of it. The loop runs at
        // least once, since n is 128 or more here.
        for (; n; n >>= 8)
            digits.insert(digits.begin(), static_cast<uint8_t>(n & 0xFF));
        out.push_back(static_cast<uint8_t>(0x80 | digits.size()));
        out.insert(out.end(), digits.begin(), digits.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Joins the parts without adding a header, so a caller that wants them inside a SEQUENCE passes
// the result to Tlv.
Bytes_t Concat(std::initializer_list<Bytes_t> parts)
{
    Bytes_t out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The whole encoding of the first element inside the outer value's content.
Bytes_t FirstElement(const Bytes_t& der)
{
    auto reader = pki::DerReader::from_bytes(der);
    // Called for its effect on the reader: it steps over the outer tag and length, which leaves
    // the position at the first byte of the content. The length itself is not needed.
    const uint64_t outer = reader.read_tag_and_length().value().length;
    (void)outer;
    const uint64_t start = reader.position();
    // The size covers the element's own tag and length as well as its content, so start plus size
    // is the end of the whole encoding. Peeking leaves the reader where it is.
    const uint64_t size = reader.peek_value_size().value();
    return Bytes_t(der.begin() + static_cast<std::ptrdiff_t>(start),
                   der.begin() + static_cast<std::ptrdiff_t>(start + size));
}

// ASSERT macros return without a value and cannot be used in a function that returns one. A
// fixture that does not parse is therefore recorded as a failure, and empty bytes go back to the
// caller.
Bytes_t PemData(const std::string& fixture)
{
    auto pem = Pem::parse(PkiFixture(fixture));
    EXPECT_TRUE(pem) << fixture;
    return pem ? pem->data : Bytes_t{};
}

Certificate Load(const std::string& fixture)
{
    auto certificate = Certificate::from_der(PemData(fixture));
    // The streamed message is evaluated only when the expectation fails, so error() is not asked
    // of a certificate that was read. After a failure the caller gets a default certificate and
    // the test goes on.
    EXPECT_TRUE(certificate) << fixture << ": " << certificate.error().to_string();
    return certificate ? *certificate : Certificate{};
}

// The fixtures of chain/ and cert/ that the library reads (leaf_names.pem carries an OtherName, refused below).
const char* const kReadable[] = {
    "chain/root.pem",        "chain/int.pem",           "chain/int_len0.pem",          "chain/int_deep.pem",
    "chain/int_not_ca.pem",  "chain/other_root.pem",    "chain/leaf.pem",              "chain/leaf_len0.pem",
    "chain/leaf_deep.pem",   "chain/leaf_expired.pem",  "chain/leaf_not_yet_valid.pem", "chain/leaf_wrong_aki.pem",
    "chain/leaf_under_not_ca.pem", "chain/leaf_other_root.pem", "chain/leaf_forged.pem", "chain/int_nc.pem",
    "chain/leaf_critical_unknown.pem", "chain/leaf_ec_key.pem", "chain/ec_root.pem", "chain/leaf_ecdsa.pem",
    "cert/ca.pem",           "cert/names.pem",          "cert/int_no_ski.pem",         "cert/leaf_no_ski_issuer.pem",
    "cert/int_no_bc.pem",    "cert/leaf_under_no_bc.pem", "cert/forged.pem",
};

// Two comparisons per fixture: the whole certificate, and the to-be-signed part against the slice
// FirstElement cuts from the input. The second matters because a signature is made over exactly
// those bytes; one byte written differently would make a valid signature fail. Hex strings are
// compared so that a failure shows the differing bytes.
TEST(Certificate, FixturesReadAndWriteBackByteForByte)
{
    for (const char* fixture : kReadable) {
        SCOPED_TRACE(fixture);
        const Bytes_t der = PemData(fixture);
        auto certificate = Certificate::from_der(der);
        ASSERT_TRUE(certificate) << certificate.error().to_string();
        EXPECT_EQ(ToHex(certificate->to_der().value()), ToHex(der));
        EXPECT_EQ(ToHex(certificate->tbs_certificate.to_der().value()), ToHex(FirstElement(der)));
    }
}

// What openssl's command line writes now, with the general names, authority key identifiers and serial numbers it
// can make: read and written back byte for byte.
TEST(Certificate, OpensslCertificatesOfTheMomentReadAndWriteBack)
{
    kyt_test::TempDir dir("kyt_cert");
    ASSERT_TRUE(dir.ok());
    // The names section gathers many forms of general name in one certificate, among them both IP
    // address families, a registered id and a directory name; the keyid section asks for an
    // authority key identifier with the key id as well as the issuer. The dn section can stay
    // empty, as the subject comes from -subj on the command line.
    ASSERT_TRUE(kyt_test::WriteFileText(dir.Path("req.cnf"), R"([req]
distinguished_name = dn
[dn]
[names]
basicConstraints = critical, CA:TRUE, pathlen:3
keyUsage = critical, keyCertSign, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = issuer:always
subjectAltName = DNS:made.kyt.test, email:made@kyt.test, URI:https://made.kyt.test/x, IP:10.9.8.7, IP:fd00::7, RID:1.2.3.4.5, dirName:dir
issuerAltName = DNS:issuer.kyt.test
extendedKeyUsage = serverAuth, 1.3.6.1.4.1.55555.3
[dir]
C = FR
O = DrexKyt Tests
CN = Directory
[keyid]
authorityKeyIdentifier = keyid:always, issuer:always
subjectKeyIdentifier = hash
)"));
    // DER integers are signed, so the expected content depends on the top bit. -5 is the single
    // byte fb. 0x80 needs a leading 00 or it would read as negative, and so does the serial
    // starting with ff, which grows from 20 to 21 bytes. The one starting with 7f needs none.
    const struct {
        const char* serial;
        const char* section;
        const char* serial_content; // hex
    } cases[] = {
        {"-5", "names", "fb"},
        {"0x80", "names", "0080"},
        {"0x7f0102030405060708090a0b0c0d0e0f10111213", "keyid", "7f0102030405060708090a0b0c0d0e0f10111213"},
        {"0xff0102030405060708090a0b0c0d0e0f10111213", "keyid", "00ff0102030405060708090a0b0c0d0e0f10111213"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        const std::string out = dir.Path("made.der");
        // The quotes keep paths and the subject, which contains a space, as single shell
        // arguments. The serial and section come from the table unquoted, so new rows must hold
        // plain words.
        const std::string command = "openssl req -x509 -config '" + dir.Path("req.cnf") + "' -key '" +
                                    kyt_test::PkiFixturePath("chain/leaf.key.pem") +
                                    "' -subj '/C=FR/O=DrexKyt Tests/OU=Made/CN=made.kyt.test' -set_serial " + c.serial +
                                    " -days 2 -sha384 -extensions " + c.section + " -outform DER -out '" + out + "'";
        // The command's own error output is thrown away; on failure the whole command line is
        // printed instead, so it can be run by hand.
        ASSERT_EQ(kyt_test::RunShell(command + " 2>/dev/null"), 0) << command;
        const Bytes_t der = Bytes(kyt_test::ReadFileText(out));
        auto certificate = Certificate::from_der(der);
        ASSERT_TRUE(certificate) << certificate.error().to_string();
        // The content is compared before the whole encoding, so a wrong serial shows up as such
        // and not only as a difference somewhere in the certificate.
        EXPECT_EQ(ToHex(certificate->tbs_certificate.serial_number.content), c.serial_content);
        EXPECT_EQ(ToHex(certificate->to_der().value()), ToHex(der));
    }
}

TEST(Certificate, FieldsAsOpensslReadsThem)
{
    kyt_test::TempDir dir("kyt_cert");
    ASSERT_TRUE(dir.ok());
    for (const char* fixture : {"chain/leaf.pem", "chain/leaf_not_yet_valid.pem", "cert/names.pem"}) {
        SCOPED_TRACE(fixture);
        const std::string out = dir.Path("fields.txt");
        // The options ask for serial, start date and end date in the order in which the expected
        // text below is put together; changing one side means changing the other.
        ASSERT_EQ(kyt_test::RunShell("openssl x509 -noout -serial -startdate -enddate -dateopt iso_8601 -in '" +
                                     kyt_test::PkiFixturePath(fixture) + "' > '" + out + "'"),
                  0);
        const Certificate certificate = Load(fixture);
        const auto& tbs = certificate.tbs_certificate;
        // openssl prints the serial in upper-case hex, so the text from ToHex is converted before
        // the comparison.
        std::string serial = ToHex(tbs.serial_number.as_unsigned_bytes_be());
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char can have.
        for (char& ch : serial)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // iso_8601 prints "2020-01-01 00:00:00Z".
        const std::string expected = "serial=" + serial + "\nnotBefore=" + tbs.validity.not_before.date().to_text() +
                                     "Z\nnotAfter=" + tbs.validity.not_after.date().to_text() + "Z\n";
        EXPECT_EQ(kyt_test::ReadFileText(out), expected);
    }
}

// Index 0 of the time value is UTCTime and index 1 GeneralizedTime. UTCTime has a two-digit year
// that stands for 1950 to 2049 in certificates, so 2020 fits it and 2050 does not.
TEST(Certificate, TimeFormsAreKept)
{
    const Certificate names = Load("cert/names.pem"); // 2020 as a UTCTime, 2050 as a GeneralizedTime
    EXPECT_EQ(names.tbs_certificate.validity.not_before.value.index(), 0u);
    EXPECT_EQ(names.tbs_certificate.validity.not_after.value.index(), 1u);
    EXPECT_EQ(names.tbs_certificate.validity.not_after.date(), (Date{2050, 6, 30, 12, 0, 0}));

    const Certificate future = Load("chain/leaf_not_yet_valid.pem"); // 2090 and 2091: both GeneralizedTime
    EXPECT_EQ(future.tbs_certificate.validity.not_before.value.index(), 1u);
    EXPECT_EQ(future.tbs_certificate.validity.not_before.date(), (Date{2090, 1, 1, 0, 0, 0}));

    // A year UTCTime can hold, written as a GeneralizedTime, stays one.
    auto validity = pki::der::from_der<pki::x509::Validity>(
        FromHex("30 20 17 0D 32 30 30 31 30 31 30 30 30 30 30 30 5A 18 0F 32 30 33 30 30 31 30 31 30 30 30 30 30 30 5A"));
    ASSERT_TRUE(validity) << validity.error().to_string();
    // Turning 2030 into a UTCTime on reading would keep the date but change the bytes: the element
    // would shrink from 17 to 15 bytes and the SEQUENCE length from 20 to 1E. The signed bytes
    // would then no longer be those that were read.
    EXPECT_EQ(validity->not_after.value.index(), 1u);
    EXPECT_EQ(ToHex(pki::der::to_bytes(*validity).value()),
              ToHex(FromHex("30 20 17 0D 32 30 30 31 30 31 30 30 30 30 30 30 5A 18 0F 32 30 33 30 30 31 30 31 30 30 30 "
                            "30 30 30 5A")));
}

TEST(Certificate, SerialNumbersAreKeptAsRead)
{
    const Certificate leaf = Load("chain/leaf.pem");
    // The contents include a negative number (80), one with a needed leading zero (00 80), and two
    // that are longer than they have to be (FF FF and 00 00 01). None may be shortened or refused:
    // 00 00 01 has to come back as three bytes, not as 01.
    for (const char* serial : {"01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14", "00 80", "80",
                               "FF FF", "00", "00 00 01", ""}) {
        SCOPED_TRACE(serial);
        // Only the serial is replaced, so the old signature stays beside content it was not made
        // for. The read below still has to succeed, because from_der decodes and does not check
        // signatures.
        Certificate changed = leaf;
        changed.tbs_certificate.serial_number.content = FromHex(serial);
        const Bytes_t der = changed.to_der().value();
        auto again = Certificate::from_der(der);
        ASSERT_TRUE(again) << again.error().to_string();
        EXPECT_EQ(again->tbs_certificate.serial_number.content, FromHex(serial));
        EXPECT_EQ(again->to_der().value(), der);
    }
}

// Certificates built around the fields of a real one, for the profile's failures.
class CertificateProfile : public ::testing::Test {
protected:
    // Encodes each field of a good leaf on its own, once per test. The tests can then leave out,
    // swap or insert single elements and still have real content around the change.
    void SetUp() override
    {
        const Certificate leaf = Load("chain/leaf.pem");
        const TBSCertificate& tbs = leaf.tbs_certificate;
        serial_ = pki::der::to_bytes(tbs.serial_number).value();
        signature_ = pki::der::to_bytes(tbs.signature).value();
        issuer_ = pki::der::to_bytes(tbs.issuer).value();
        validity_ = pki::der::to_bytes(tbs.validity).value();
        subject_ = pki::der::to_bytes(tbs.subject).value();
        spki_ = pki::der::to_bytes(tbs.subject_public_key_info).value();
        // The encoded extension list gets the outer tag A3 here, the explicit [3] under which a
        // certificate carries it. The other pieces need no such wrapping, as they are stored with
        // the tags they have in the certificate.
        extensions_ = Tlv(0xA3, pki::der::to_bytes(tbs.extensions).value());
        algorithm_ = pki::der::to_bytes(leaf.signature_algorithm).value();
        signature_value_ = pki::der::to_bytes(leaf.signature_value).value();
    }

    // The six fields between the version and the extensions, in their required order. Both ends
    // are left out because they are what the tests vary.
    Bytes_t Body() const { return Concat({serial_, signature_, issuer_, validity_, subject_, spki_}); }
    // Puts any to-be-signed content into a complete certificate by adding the leaf's algorithm and
    // signature. That signature does not match changed content, which is enough for tests of
    // decoding.
    Bytes_t Cert(const Bytes_t& tbs_content) const
    {
        return Tlv(0x30, Concat({Tlv(0x30, tbs_content), algorithm_, signature_value_}));
    }

    // Each member holds a complete element with tag and length, so they can be joined in any order
    // and the result still splits into elements.
    Bytes_t serial_, signature_, issuer_, validity_, subject_, spki_, extensions_, algorithm_, signature_value_;
};

TEST_F(CertificateProfile, OnlyVersionThreeWithExtensions)
{
    // Every unsupported or malformed version gives this same error, so its text speaks of V1 even
    // for versions 2 and 4. A missing version counts as version 1, the default, and is refused the
    // same way.
    const DerError version = DerError::invalid_value(
        "[TBSCertificate] V1 certificates unsupported. Only V3 certificates are supported", "a supported certificate");
    // An explicit [0] around the INTEGER 2: versions are numbered from zero, so version 3 is
    // written as 2.
    const auto v3 = FromHex("A0 03 02 01 02");
    // The number in a length error counts the elements read before the content ran out. The
    // version alone gives 1, the version and five fields give 6, and the version and all six
    // fields of Body without extensions give 7. Tags 81 and 82 are the unique identifiers, which
    // stand where only A3 is accepted. The two-byte version 00 02 has the right value but is
    // refused for its form.
    const struct {
        const char* what;
        Bytes_t tbs_content;
        DerError error;
    } cases[] = {
        {"no version (version 1)", Concat({Body(), extensions_}), version},
        {"version 1", Concat({FromHex("A0 03 02 01 00"), Body(), extensions_}), version},
        {"version 2", Concat({FromHex("A0 03 02 01 01"), Body(), extensions_}), version},
        {"version 4", Concat({FromHex("A0 03 02 01 03"), Body(), extensions_}), version},
        {"version 3 not minimal", Concat({FromHex("A0 04 02 02 00 02"), Body(), extensions_}), version},
        {"version not an INTEGER", Concat({FromHex("A0 03 04 01 02"), Body(), extensions_}), version},
        {"empty", {}, DerError::invalid_length(0, "struct TBSCertificate")},
        {"no extensions", Concat({v3, Body()}), DerError::invalid_length(7, "struct TBSCertificate")},
        {"issuer unique identifier", Concat({v3, Body(), FromHex("81 02 00 AA"), extensions_}), DerError::invalid_data()},
        {"subject unique identifier", Concat({v3, Body(), FromHex("82 02 00 AA"), extensions_}), DerError::invalid_data()},
        {"version only", v3, DerError::invalid_length(1, "struct TBSCertificate")},
        {"no subject public key info", Concat({v3, serial_, signature_, issuer_, validity_, subject_}),
         DerError::invalid_length(6, "struct TBSCertificate")},
        {"a Time of another tag",
         Concat({v3, serial_, signature_, issuer_, FromHex("30 06 04 01 00 04 01 00"), subject_, spki_, extensions_}),
         DerError::invalid_value("[Time] invalid variant", "either UTCTime or GeneralizedTime")},
        {"an empty Validity", Concat({v3, serial_, signature_, issuer_, FromHex("30 00"), subject_, spki_, extensions_}),
         DerError::invalid_length(0, "struct Validity with 2 elements")},
        {"a Validity of one date",
         Concat({v3, serial_, signature_, issuer_, FromHex("30 0F 17 0D 32 30 30 31 30 31 30 30 30 30 30 30 5A"),
                 subject_, spki_, extensions_}),
         DerError::invalid_length(1, "struct Validity with 2 elements")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The altered content goes through the full certificate decoder, which shows that errors
        // from the inner levels, such as those of Validity or Time, come out without being
        // replaced on the way.
        auto certificate = Certificate::from_der(Cert(c.tbs_content));
        ASSERT_FALSE(certificate);
        EXPECT_EQ(certificate.error(), c.error) << certificate.error().to_string();
    }
    // The table compares error values; the wording that a user sees is pinned once here.
    EXPECT_EQ(version.message_text(), "invalid value: [TBSCertificate] V1 certificates unsupported. Only V3 "
                                      "certificates are supported, expected a supported certificate");

    // The same pieces in the version-3 order read, and write back the same bytes.
    const Bytes_t good = Cert(Concat({v3, Body(), extensions_}));
    // This also backs the table above: since the untouched pieces read without error, each refusal
    // there is due to the one change in its row.
    auto certificate = Certificate::from_der(good);
    ASSERT_TRUE(certificate) << certificate.error().to_string();
    EXPECT_EQ(certificate->to_der().value(), good);
}

TEST_F(CertificateProfile, CertificateRecord)
{
    const std::string expected = "struct Certificate with 3 elements";
    const Bytes_t tbs = Tlv(0x30, Concat({FromHex("A0 03 02 01 02"), Body(), extensions_}));
    // Built like the fixture's Cert, but with the to-be-signed element kept apart, so that the
    // rows can cut or regroup the three outer elements.
    const Bytes_t good = Tlv(0x30, Concat({tbs, algorithm_, signature_value_}));
    // Here the count in the length errors is 0, 1 or 2 of the three outer elements. 04 00 is an
    // OCTET STRING, so it is refused by its tag. In the last row the outer header 30 03 claims
    // three bytes of content while the first element inside is far longer, which reads as
    // truncated data, the same as when the final byte is missing.
    const struct {
        const char* what;
        Bytes_t der;
        DerError error;
    } cases[] = {
        {"empty", FromHex("30 00"), DerError::invalid_length(0, expected)},
        {"to-be-signed part only", Tlv(0x30, tbs), DerError::invalid_length(1, expected)},
        {"no signature", Tlv(0x30, Concat({tbs, algorithm_})), DerError::invalid_length(2, expected)},
        {"not a SEQUENCE", FromHex("04 00"), DerError::invalid_data()},
        {"cut short", Bytes_t(good.begin(), good.end() - 1), DerError::truncated_data()},
        {"an element past the record", Concat({FromHex("30 03"), tbs, algorithm_, signature_value_}),
         DerError::truncated_data()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto certificate = Certificate::from_der(c.der);
        ASSERT_FALSE(certificate);
        EXPECT_EQ(certificate.error(), c.error) << certificate.error().to_string();
    }

    // Bytes after the certificate change nothing.
    auto plain = Certificate::from_der(good);
    // The outer length decides where the certificate ends. The five bytes added here are neither
    // decoded nor reported, so a caller that must refuse trailing data has to compare lengths
    // itself.
    auto trailed = Certificate::from_der(Concat({good, FromHex("00 01 02 30 00")}));
    ASSERT_TRUE(plain);
    ASSERT_TRUE(trailed);
    EXPECT_EQ(*plain, *trailed);
}

TEST(Certificate, RefusedContentsPassTheirErrorsThrough)
{
    // An OtherName among the subject alternative names makes the certificate unreadable.
    auto names = Certificate::from_der(PemData("chain/leaf_names.pem"));
    // The refusal arises several levels down, in one name of one extension, and the caller of
    // from_der still sees that level's own message.
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().message_text(),
              "invalid value: [GeneralName] OtherName not supported, expected a supported choice");
}

TEST(Certificate, Pem)
{
    auto pem = Pem::parse(PkiFixture("chain/leaf.pem"));
    ASSERT_TRUE(pem);
    auto certificate = Certificate::from_pem(*pem);
    ASSERT_TRUE(certificate);

    auto written = certificate->to_pem();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->label, "CERTIFICATE");
    auto reread = Pem::parse(written->to_text());
    ASSERT_TRUE(reread);
    auto again = Certificate::from_pem(*reread);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *certificate);
    // to_text ends without a newline while the fixture file has one, hence the added "\n".
    // Equality with the file also pins the header, the footer and the line breaks in the base64
    // body.
    EXPECT_EQ(written->to_text() + "\n", PkiFixture("chain/leaf.pem")); // openssl's own text

    // The label has to match exactly, including case. The data is the good leaf each time, so only
    // the label can cause the refusal, and the error repeats it as it was given.
    for (const char* label : {"certificate", "X509 CERTIFICATE", "CERTIFICATE REQUEST", ""}) {
        SCOPED_TRACE(label);
        auto wrong = Certificate::from_pem(Pem{label, pem->data});
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error(), (CertificateError{CertificateError::WrongPemLabel{label}}));
        EXPECT_EQ(wrong.error().text(), std::string("invalid PEM label: ") + label);
    }
    // With the right label the check passes on to the decoder. 30 00 is an empty SEQUENCE, so the
    // DER error comes back inside the certificate error with its "(asn1)" phrase.
    auto garbage = Certificate::from_pem(Pem{"CERTIFICATE", FromHex("30 00")});
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().text(), "(asn1) couldn't deserialize certificate: Message(\"invalid length 0, expected "
                                      "struct Certificate with 3 elements\")");
}

TEST(Certificate, ExtensionAccessors)
{
    kyt_test::TempDir dir("kyt_cert");
    ASSERT_TRUE(dir.ok());
    const std::string out = dir.Path("ski.txt");
    ASSERT_EQ(kyt_test::RunShell("openssl x509 -noout -ext subjectKeyIdentifier -in '" +
                                 kyt_test::PkiFixturePath("chain/int.pem") + "' > '" + out + "'"),
              0);
    std::string openssl_ski;
    // openssl prints a heading line and then the identifier as hex pairs with separators. The
    // heading has to go first, because letters and digits in it, such as the 509 of X509v3, would
    // pass the hex test too. What is left is filtered and lowered to match ToHex.
    for (char ch : kyt_test::ReadFileText(out).substr(kyt_test::ReadFileText(out).find('\n') + 1))
        if (std::isxdigit(static_cast<unsigned char>(ch)))
            openssl_ski.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));

    const Certificate intermediate = Load("chain/int.pem");
    auto ski = intermediate.subject_key_identifier();
    ASSERT_TRUE(ski);
    EXPECT_EQ(ToHex(Bytes_t(ski->begin(), ski->end())), openssl_ski);

    const Certificate leaf = Load("chain/leaf.pem");
    auto aki = leaf.authority_key_identifier();
    ASSERT_TRUE(aki);
    // The key id is optional inside the extension, so its presence is checked before it is read.
    ASSERT_TRUE((*aki)->key_identifier);
    // This is the link between two certificates of a chain: the leaf's authority key identifier
    // equals the subject key identifier of the intermediate that issued it.
    EXPECT_EQ(*(*aki)->key_identifier, Bytes_t(ski->begin(), ski->end()));
    auto constraints = intermediate.basic_constraints();
    ASSERT_TRUE(constraints);
    EXPECT_EQ((*constraints)->ca, true);

    const Certificate no_ski = Load("cert/int_no_ski.pem");
    const Certificate no_bc = Load("cert/int_no_bc.pem");
    const Certificate root = Load("chain/root.pem");
    EXPECT_EQ(no_ski.subject_key_identifier().error().text(), "extension not found: subject key identifier");
    EXPECT_EQ(no_bc.basic_constraints().error().text(), "extension not found: basic constraints");
    // Two kinds of absence are kept apart. This certificate has the extension but no key id in it,
    // so the accessor succeeds with an empty field; the next one has no such extension, which is
    // an error.
    EXPECT_FALSE(Load("cert/names.pem").authority_key_identifier().value()->key_identifier.has_value());
    EXPECT_EQ(Load("cert/forged.pem").authority_key_identifier().error().text(),
              "extension not found: authority key identifier");

    EXPECT_EQ(leaf.subject_name().text(), "O=DrexKyt Tests,CN=leaf.kyt.test");
    // into_public_key is called on an rvalue and may take the key out of its certificate. Working
    // on a copy keeps leaf whole for the comparison.
    Certificate copy = leaf;
    EXPECT_EQ(std::move(copy).into_public_key(), leaf.tbs_certificate.subject_public_key_info);
}

TEST(Certificate, Roles)
{
    // CA:FALSE is written by leaving ca out (DER's default), so such a leaf's role is Undetermined.
    const Certificate leaf = Load("chain/leaf.pem");
    // The explicit false is set in the decoded value and the certificate is not encoded again,
    // since writing it as DER would leave the field out.
    Certificate explicit_false = leaf;
    for (auto& extension : explicit_false.tbs_certificate.extensions)
        if (extension.extn_id == pki::oids::basic_constraints())
            extension.extn_value.value = pki::x509::ExtensionValue::BasicConstraints{{false, std::nullopt}};
    // The role depends on three states of the ca field, not two: true makes an authority, an
    // explicit false an end entity, and a field left out gives Undetermined, just as a missing
    // extension does. Code that looks for leaves must therefore not test for EndEntity alone, as
    // an ordinary CA:FALSE leaf read from DER is Undetermined.
    const struct {
        const char* what;
        Certificate certificate;
        CertificateRole role;
    } cases[] = {
        {"root", Load("chain/root.pem"), CertificateRole::SelfIssuedAuthority},
        {"intermediate", Load("chain/int.pem"), CertificateRole::Authority},
        {"leaf with CA:FALSE", leaf, CertificateRole::Undetermined},
        {"leaf with an explicit false", explicit_false, CertificateRole::EndEntity},
        {"no basic constraints", Load("cert/int_no_bc.pem"), CertificateRole::Undetermined},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.certificate.role(), c.role);
    }
}

} // namespace
