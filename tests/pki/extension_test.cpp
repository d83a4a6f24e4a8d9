// Extensions: each kind read by its identifier and written back, the critical flag's forms, the records whose
// fields never fail (authority key identifier, basic constraints), the failure texts, and the views.
#include "pki/x509/extension.h"

#include "pki/asn1/element_cursor.h"
#include "pki_files.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using kyt_test::FromHex;
using kyt_test::ToHex;
using pki::DerError;
using pki::x509::AuthorityKeyIdentifier;
using pki::x509::BasicConstraints;
using pki::x509::Extension;
using pki::x509::Extensions;
using pki::x509::ExtensionValue;
using pki::x509::ExtensionView;
using pki::x509::GeneralName;

// The values must follow the order of the alternatives in the variant ExtensionValue::value,
// because the tests compare them with its index(). An alternative inserted in the middle shifts
// the numbers after it. The size_t base lets them be compared with index() without a sign
// mismatch.
enum Case : size_t { kAki = 0, kSki, kKeyUsage, kSan, kIan, kBasic, kEku, kGeneric };

// Twenty bytes, so the headers put before it can be checked by hand: 04 14 is the inner OCTET
// STRING of 20, 04 16 the outer one of 22, and 30 1D covers 5 identifier bytes plus 24.
constexpr const char* kTwentyBytes = "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13";

// Uses EXPECT rather than ASSERT because a fatal assertion can only stand in a function returning
// void. After a failure the caller goes on with a default Extension, so a later std::get in the
// test may throw as a second symptom of the same fault.
Extension Decode(const std::string& hex)
{
    auto extension = pki::der::from_der<Extension>(FromHex(hex));
    EXPECT_TRUE(extension) << extension.error().to_string();
    return extension ? *extension : Extension{};
}

// The inputs here are already DER, so writing back what was read must give the same bytes. Forms
// that change on the way are kept apart in CriticalFlagForms.
TEST(Extension, EachKindReadsAndWritesBack)
{
    // The outer length shows whether the flag is there. In the first row 0F is 15: 5 bytes of
    // identifier, 3 of flag, 7 of value. The second row has no flag and is 0C, or 12. The value is
    // itself DER inside an OCTET STRING, which is why 04 05 is followed by 30 03.
    const struct {
        const char* what;
        std::string der;
        size_t kind;
        bool critical;
    } cases[] = {
        {"basic constraints, critical", "30 0F 06 03 55 1D 13 01 01 FF 04 05 30 03 01 01 FF", kBasic, true},
        {"basic constraints", "30 0C 06 03 55 1D 13 04 05 30 03 01 01 FF", kBasic, false},
        {"basic constraints, CA with path length", "30 0F 06 03 55 1D 13 04 08 30 06 01 01 FF 02 01 05", kBasic, false},
        {"subject key identifier", std::string("30 1D 06 03 55 1D 0E 04 16 04 14 ") + kTwentyBytes, kSki, false},
        {"subject key identifier, empty", "30 09 06 03 55 1D 0E 04 02 04 00", kSki, false},
        {"authority key identifier", "30 0F 06 03 55 1D 23 04 08 30 06 80 04 01 02 03 04", kAki, false},
        {"authority key identifier, issuer and serial only",
         "30 25 06 03 55 1D 23 04 1E 30 1C A1 17 A4 15 30 13 31 11 30 0F 06 03 55 04 03 0C 08 4B 79 74 20 52 6F 6F 74 "
         "82 01 07",
         kAki, false},
        {"authority key identifier, all absent", "30 09 06 03 55 1D 23 04 02 30 00", kAki, false},
        {"key usage, critical", "30 0E 06 03 55 1D 0F 01 01 FF 04 04 03 02 05 A0", kKeyUsage, true},
        {"subject alternative name", "30 16 06 03 55 1D 11 04 0F 30 0D 82 0B 65 78 61 6D 70 6C 65 2E 63 6F 6D",
         kSan, false},
        {"issuer alternative name", "30 13 06 03 55 1D 12 04 0C 30 0A 86 08 68 74 74 70 3A 2F 2F 6B", kIan, false},
        {"subject alternative name, EDIPartyName",
         "30 12 06 03 55 1D 11 04 0B 30 09 A5 07 A1 05 0C 03 70 74 79", kSan, false},
        {"extended key usage",
         "30 1D 06 03 55 1D 25 04 16 30 14 06 08 2B 06 01 05 05 07 03 01 06 08 2B 06 01 05 05 07 03 02", kEku, false},
        {"unknown identifier", "30 0F 06 08 2B 06 01 05 05 07 01 01 04 03 AA BB CC", kGeneric, false},
        {"unknown identifier, critical", "30 12 06 08 2B 06 01 05 05 07 01 01 01 01 FF 04 03 AA BB CC", kGeneric,
         true},
        {"an identifier under 2.5.29 that is not decoded", "30 09 06 03 55 1D 1E 04 02 30 00", kGeneric, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto der = FromHex(c.der);
        auto extension = pki::der::from_der<Extension>(der);
        ASSERT_TRUE(extension) << extension.error().to_string();
        // The identifier alone decides the alternative: 55 1D 1E carries a well-formed 30 00, yet
        // stays Generic because that identifier has no decoder of its own.
        EXPECT_EQ(extension->extn_value.value.index(), c.kind);
        EXPECT_EQ(extension->critical, c.critical);
        // An absent flag must stay absent: if false were written out, the rows without a flag
        // would grow by three bytes. Both sides go through ToHex so that a failure prints readable
        // hex.
        EXPECT_EQ(ToHex(pki::der::to_bytes(*extension).value()), ToHex(der));
    }
}

TEST(Extension, DecodedValues)
{
    const Extension ski = Decode(std::string("30 1D 06 03 55 1D 0E 04 16 04 14 ") + kTwentyBytes);
    // The identifier is stored without either OCTET STRING header, so 20 of the 22 bytes in the
    // outer value remain.
    EXPECT_EQ(std::get<ExtensionValue::SubjectKeyIdentifier>(ski.extn_value.value).key_identifier,
              FromHex(kTwentyBytes));

    const Extension generic = Decode("30 0F 06 08 2B 06 01 05 05 07 01 01 04 03 AA BB CC");
    EXPECT_EQ(generic.extn_id.to_dotted_string(), "1.3.6.1.5.5.7.1.1");
    // A generic value keeps the content of the outer OCTET STRING uninterpreted. AA BB CC is not
    // valid DER, which shows that nothing tries to parse it.
    EXPECT_EQ(std::get<ExtensionValue::Generic>(generic.extn_value.value).bytes, FromHex("AA BB CC"));

    const Extension eku =
        Decode("30 1D 06 03 55 1D 25 04 16 30 14 06 08 2B 06 01 05 05 07 03 01 06 08 2B 06 01 05 05 07 03 02");
    const auto& purposes = std::get<ExtensionValue::ExtendedKeyUsage>(eku.extn_value.value).key_purposes;
    ASSERT_EQ(purposes.size(), 2u);
    EXPECT_EQ(purposes[0].to_dotted_string(), "1.3.6.1.5.5.7.3.1");
    EXPECT_EQ(purposes[1].to_dotted_string(), "1.3.6.1.5.5.7.3.2");

    const Extension aki = Decode("30 25 06 03 55 1D 23 04 1E 30 1C A1 17 A4 15 30 13 31 11 30 0F 06 03 55 04 03 0C 08 "
                                 "4B 79 74 20 52 6F 6F 74 82 01 07");
    const auto& value = std::get<ExtensionValue::AuthorityKeyIdentifier>(aki.extn_value.value).value;
    // The record starts with A1, so the attempt at the [0] key identifier fails without consuming
    // anything, and the issuer and serial behind it are still found.
    EXPECT_FALSE(value.key_identifier);
    ASSERT_TRUE(value.authority_cert_issuer);
    EXPECT_EQ(std::get<GeneralName::DirectoryName>(value.authority_cert_issuer->value).value.text(), "CN=Kyt Root");
    ASSERT_TRUE(value.authority_cert_serial_number);
    // The serial is held as raw INTEGER content, so 82 01 07 leaves just 07 with no tag or length.
    EXPECT_EQ(value.authority_cert_serial_number->content, FromHex("07"));
}

// Inputs that are not DER: what is read, and the DER that comes back.
TEST(Extension, CriticalFlagForms)
{
    // In the first three rows the flag ends up false and is left out on writing, since DER omits a
    // default value. The refused flag must still be consumed in full: 01 02 FF FF takes 4 bytes,
    // and the value is then found at 04. That turns a length of 16 into 12. In the last row tag 80
    // is accepted as the flag but written back as 01.
    const struct {
        const char* what;
        const char* in;
        const char* out;
    } cases[] = {
        {"explicit FALSE is dropped", "30 0F 06 03 55 1D 13 01 01 00 04 05 30 03 01 01 FF",
         "30 0C 06 03 55 1D 13 04 05 30 03 01 01 FF"},
        {"content 05 is taken as false, the value still read", "30 0F 06 03 55 1D 13 01 01 05 04 05 30 03 01 01 FF",
         "30 0C 06 03 55 1D 13 04 05 30 03 01 01 FF"},
        {"two content bytes are taken as false", "30 10 06 03 55 1D 13 01 02 FF FF 04 05 30 03 01 01 FF",
         "30 0C 06 03 55 1D 13 04 05 30 03 01 01 FF"},
        {"under an implicit context tag", "30 0F 06 03 55 1D 13 80 01 FF 04 05 30 03 01 01 FF",
         "30 0F 06 03 55 1D 13 01 01 FF 04 05 30 03 01 01 FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Extension extension = Decode(c.in);
        // Shows that reading went on at the right byte after an odd flag; a flag left half read
        // would make the value fail or change its kind.
        EXPECT_EQ(extension.extn_value.value.index(), size_t{kBasic});
        EXPECT_EQ(ToHex(pki::der::to_bytes(extension).value()), ToHex(FromHex(c.out)));
    }
}

// A field that cannot be read becomes absent and the record still decodes, so a caller cannot tell
// a malformed path length from one that was left out.
TEST(Extension, BasicConstraintsFieldsNeverFail)
{
    // The path length must fit uint8_t: 02 02 01 00 is 256 and is dropped. In 30 03 02 01 00 the
    // BOOLEAN attempt meets tag 02 and consumes nothing, so the INTEGER is read as 0. In the last
    // row the flag uses 3 of the record's 6 bytes, and an INTEGER claiming 3 content bytes needs 5
    // of the 3 left.
    const struct {
        const char* der;
        // Three states are kept apart: absent, false and true. 30 00 gives nullopt while 30 03 01
        // 01 00 gives false, and the difference matters because a present false is written out
        // again.
        std::optional<bool> ca;
        std::optional<uint8_t> path_length;
    } cases[] = {
        {"30 00", std::nullopt, std::nullopt},
        {"30 03 02 01 00", std::nullopt, 0},
        {"30 06 01 01 FF 02 01 05", true, 5},
        {"30 03 01 01 00", false, std::nullopt},
        {"30 07 01 01 FF 02 02 01 00", true, std::nullopt}, // 256
        {"30 06 01 01 FF 02 01 FF", true, std::nullopt},    // negative
        {"30 07 01 01 FF 02 02 00 05", true, std::nullopt}, // not minimal
        {"30 03 01 01 07", std::nullopt, std::nullopt},     // a BOOLEAN of another content
        {"30 03 04 01 00", std::nullopt, std::nullopt},     // neither BOOLEAN nor INTEGER
        {"30 06 01 01 FF 02 03 00", true, std::nullopt},    // a path length running past the record
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.der);
        auto constraints = pki::der::from_der<BasicConstraints>(FromHex(c.der));
        ASSERT_TRUE(constraints) << constraints.error().to_string();
        EXPECT_EQ(constraints->ca, c.ca);
        EXPECT_EQ(constraints->path_len_constraint, c.path_length);
    }
    // Written: ca when present, even false; the path length as an unsigned INTEGER.
    EXPECT_EQ(ToHex(pki::der::to_bytes(BasicConstraints{false, 200}).value()), "3007010100020200c8");
    // With both fields absent nothing is written between begin and end, leaving a bare header. The
    // 200 above needs two content bytes, 00 C8, because C8 alone has its top bit set and would
    // read as negative.
    EXPECT_EQ(ToHex(pki::der::to_bytes(BasicConstraints{}).value()), "3000");
}

TEST(Extension, AuthorityKeyIdentifierFieldsNeverFail)
{
    // The fields are tried in the fixed order [0], [1], [2]. In the overrunning row the record
    // holds 2 bytes but 80 04 needs 6, so the key identifier is dropped even though its bytes
    // follow in the input. In the last row tag 83 matches none of the three, and the leftover
    // content is not an error.
    const struct {
        const char* what;
        const char* der;
        bool key_identifier, issuer, serial;
    } cases[] = {
        {"key identifier", "30 06 80 04 01 02 03 04", true, false, false},
        {"all three", "30 0D 80 01 0A A1 05 82 03 6B 79 74 82 01 01", true, true, true},
        {"serial only", "30 03 82 01 01", false, false, true},
        {"a key identifier running past the record is dropped", "30 02 80 04 01 02 03 04", false, false, false},
        // The refused issuer consumes nothing, so the serial's attempt meets A1 and fails too.
        {"an issuer that is an OtherName is left out", "30 08 A1 03 80 01 00 82 01 01", false, false, false},
        {"an unknown field is left unread", "30 03 83 01 00", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto aki = pki::der::from_der<AuthorityKeyIdentifier>(FromHex(c.der));
        ASSERT_TRUE(aki) << aki.error().to_string();
        EXPECT_EQ(aki->key_identifier.has_value(), c.key_identifier);
        EXPECT_EQ(aki->authority_cert_issuer.has_value(), c.issuer);
        EXPECT_EQ(aki->authority_cert_serial_number.has_value(), c.serial);
    }
}

TEST(Extension, FailuresAndTheirTexts)
{
    // Builds the expected error from the field's name, used once in the message and once in the
    // expectation, so the texts in the table cannot drift apart.
    const auto missing = [](const std::string& what) {
        return DerError::invalid_value("[Extension] " + what + " is missing", "valid " + what);
    };
    // The flag is optional, yet a record ending right after the identifier reports critical as
    // missing, because the flag's step is the first to find nothing left. With 30 08 the
    // identifier takes 5 bytes and the flag 3, so the value is what is missing, named after the
    // kind the identifier chose. In the last row 5 bytes remain after the identifier while 04 05
    // needs 7, hence truncated data.
    const struct {
        const char* what;
        const char* der;
        DerError error;
    } cases[] = {
        {"empty", "30 00", missing("id")},
        {"identifier only", "30 05 06 03 55 1D 13", missing("critical")},
        {"no value", "30 08 06 03 55 1D 13 01 01 FF", missing("BasicConstraints")},
        {"no value, subject key identifier", "30 08 06 03 55 1D 0E 01 01 FF", missing("SubjectKeyIdentifier")},
        {"no value, authority key identifier", "30 08 06 03 55 1D 23 01 01 FF", missing("AuthorityKeyIdentifier")},
        {"no value, key usage", "30 08 06 03 55 1D 0F 01 01 FF", missing("KeyUsage")},
        {"no value, subject alternative name", "30 08 06 03 55 1D 11 01 01 FF", missing("SubjectAltName")},
        {"no value, issuer alternative name", "30 08 06 03 55 1D 12 01 01 FF", missing("IssuerAltName")},
        {"no value, extended key usage", "30 08 06 03 55 1D 25 01 01 FF", missing("ExtendedKeyUsage")},
        {"no value, unknown identifier", "30 08 06 03 2A 03 04 01 01 FF", missing("Generic")},
        {"an OtherName in the subject alternative name", "30 0E 06 03 55 1D 11 04 07 30 05 A0 03 06 01 00",
         DerError::invalid_value("[GeneralName] OtherName not supported", "a supported choice")},
        {"a value not in an OCTET STRING", "30 0C 06 03 55 1D 13 03 05 30 03 01 01 FF", DerError::invalid_data()},
        {"an identifier of a universal SEQUENCE", "30 07 30 00 01 01 FF 04 00", DerError::invalid_data()},
        {"a header that is no SEQUENCE", "04 00", DerError::invalid_data()},
        {"a value running past the extension", "30 0A 06 03 55 1D 0E 04 05 04 03 01", DerError::truncated_data()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto extension = pki::der::from_der<Extension>(FromHex(c.der));
        ASSERT_FALSE(extension);
        EXPECT_EQ(extension.error(), c.error) << extension.error().to_string();
    }
    // The table compares errors made by the same factory, so it would not notice a change in how
    // the text is put together. This pins the literal wording.
    EXPECT_EQ(missing("id").message_text(), "invalid value: [Extension] id is missing, expected valid id");
}

TEST(Extension, ListsKeepTheirOrder)
{
    // Two items of 14 bytes make 28, or 1C. The identifier ending in 13 comes before the one
    // ending in 0E, so a reader or writer that sorted by identifier would be caught.
    const auto der = FromHex("30 1C"
                             " 30 0C 06 03 55 1D 13 04 05 30 03 01 01 FF"
                             " 30 0C 06 03 55 1D 0E 04 05 04 03 01 02 03");
    auto list = pki::der::from_der<Extensions>(der);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].extn_value.value.index(), size_t{kBasic});
    EXPECT_EQ((*list)[1].extn_value.value.index(), size_t{kSki});
    EXPECT_EQ(pki::der::to_bytes(*list).value(), der);

    // An empty list is accepted and gives no items, not an error.
    auto empty = pki::der::from_der<Extensions>(FromHex("30 00"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // One extension failing fails the list; one running past it is TruncatedData.
    auto bad = pki::der::from_der<Extensions>(FromHex("30 07 30 05 06 03 55 1D 13"));
    ASSERT_FALSE(bad);
    // The item's error comes out unchanged, with nothing added about the list or the item's
    // position.
    EXPECT_EQ(bad.error().message_text(), "invalid value: [Extension] critical is missing, expected valid critical");
    // The list declares 5 content bytes while its item needs 14. The item's bytes are all in the
    // input, so it is the list's own length that makes this fail.
    auto past = pki::der::from_der<Extensions>(FromHex("30 05 30 0C 06 03 55 1D 13 04 05 30 03 01 01 FF"));
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), DerError::truncated_data());
}

TEST(Extension, ViewsReferToTheExtensionButCopyNameLists)
{
    // Held by pointer so that the extension can be destroyed while its view is still in use.
    auto san = std::make_unique<Extension>(
        Decode("30 16 06 03 55 1D 11 04 0F 30 0D 82 0B 65 78 61 6D 70 6C 65 2E 63 6F 6D"));
    ExtensionView view = pki::x509::extn_value_view(*san);
    san.reset(); // the list in the view is its own
    const auto& names = std::get<ExtensionView::SubjectAltName>(view.value).names;
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(std::get<GeneralName::DNSName>(names[0].value).value.content, kyt_test::Bytes("example.com"));

    const Extension ski = Decode(std::string("30 1D 06 03 55 1D 0E 04 16 04 14 ") + kTwentyBytes);
    // The result is taken by value because the view returned here is a temporary that ends with
    // this statement; a reference into it would dangle. The copy still points into ski, which must
    // therefore outlive it.
    const auto key_id = std::get<ExtensionView::SubjectKeyIdentifier>(pki::x509::extn_value_view(ski).value);
    const auto& stored = std::get<ExtensionValue::SubjectKeyIdentifier>(ski.extn_value.value).key_identifier;
    EXPECT_EQ(key_id.key_identifier.data(), stored.data()); // a reference, not a copy

    const Extension basic = Decode("30 0F 06 03 55 1D 13 04 08 30 06 01 01 FF 02 01 05");
    const auto bc = std::get<ExtensionView::BasicConstraints>(pki::x509::extn_value_view(basic).value);
    EXPECT_EQ(bc.value.ca, true);
    EXPECT_EQ(bc.value.path_len_constraint, 5);
    // Equal addresses show that the view refers to the stored record itself. Equal field values
    // alone would also pass for a copy.
    EXPECT_EQ(&bc.value, &std::get<ExtensionValue::BasicConstraints>(basic.extn_value.value).value);
}

} // namespace
