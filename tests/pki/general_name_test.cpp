// General names: every alternative read and written back, the forms accepted on reading and how they are written,
// EDIPartyName in both tagging forms, and the failures with their texts.
#include "pki/x509/general_name.h"

#include "pki/asn1/element_cursor.h"
#include "pki_files.h"

#include <gtest/gtest.h>

namespace {

using kyt_test::FromHex;
using kyt_test::ToHex;
using pki::DerError;
using pki::x509::DirectoryString;
using pki::x509::GeneralName;
using pki::x509::GeneralNames;

// The values are positions in GeneralName's variant, compared with value.index() below, and not
// tag numbers: dNSName has tag 2 (82) but index 1. Reordering the variant's alternatives means
// reordering this enum.
enum Case : size_t { kRfc822 = 0, kDns, kDirectory, kEdiParty, kUri, kIp, kRegistered };

// CN=a as a Name: 30 0C 31 0A 30 08 06 03 55 04 03 0C 01 61.
constexpr const char* kNameA = "30 0C 31 0A 30 08 06 03 55 04 03 0C 01 61";

// Each row is decoded, its alternative checked by index, and encoded again. The output must equal
// the input, so a row has to hold the form the writer picks.
TEST(GeneralName, EachAlternativeReadsAndWritesBack)
{
    // Strings, addresses and OIDs sit directly under a primitive context tag, such as 82 for
    // dNSName. A Name is a CHOICE, so tag A4 wraps it whole: 0E is 14, the header 30 0C plus 12
    // bytes of content. An iPAddress of three bytes is read as well, so users of the value can't
    // count on 4 or 16 bytes.
    const struct {
        const char* what;
        std::string der;
        size_t alternative;
    } cases[] = {
        {"rfc822Name", "81 0B 61 40 6B 79 74 2E 74 65 73 74 2E", kRfc822},
        {"dNSName", "82 08 6B 79 74 2E 74 65 73 74", kDns},
        {"dNSName, empty", "82 00", kDns},
        {"directoryName", std::string("A4 0E ") + kNameA, kDirectory},
        {"ediPartyName with a name assigner", "A5 0E A0 05 0C 03 61 73 73 A1 05 13 03 70 74 79", kEdiParty},
        {"ediPartyName, party name only", "A5 07 A1 05 0C 03 70 74 79", kEdiParty},
        {"uniformResourceIdentifier", "86 0A 68 74 74 70 73 3A 2F 2F 6B 2F", kUri},
        {"iPAddress v4", "87 04 0A 00 00 01", kIp},
        {"iPAddress v6", "87 10 FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01", kIp},
        {"iPAddress of another length", "87 03 01 02 03", kIp},
        {"registeredID", "88 03 2A 03 04", kRegistered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto der = FromHex(c.der);
        auto name = pki::der::from_der<GeneralName>(der);
        // Stops this test on a failed read, since the lines after it dereference name.
        ASSERT_TRUE(name) << name.error().to_string();
        EXPECT_EQ(name->value.index(), c.alternative);
        EXPECT_EQ(ToHex(pki::der::to_bytes(*name).value()), ToHex(der));
    }
}

// A round trip would also pass if the bytes were merely carried through, so this test looks at the
// decoded values themselves.
TEST(GeneralName, ValuesOfTheAlternatives)
{
    auto ip = pki::der::from_der<GeneralName>(FromHex("87 04 0A 00 00 01"));
    ASSERT_TRUE(ip);
    EXPECT_EQ(std::get<GeneralName::IpAddress>(ip->value).bytes, FromHex("0A 00 00 01"));

    auto oid = pki::der::from_der<GeneralName>(FromHex("88 03 2A 03 04"));
    ASSERT_TRUE(oid);
    // The first OID byte packs two arcs: 2A is 42, or 1 * 40 + 2, which gives 1.2, and the bytes
    // 03 and 04 follow as 3 and 4.
    EXPECT_EQ(std::get<GeneralName::RegisteredId>(oid->value).oid.to_dotted_string(), "1.2.3.4");

    auto directory = pki::der::from_der<GeneralName>(FromHex(std::string("A4 0E ") + kNameA));
    ASSERT_TRUE(directory);
    EXPECT_EQ(std::get<GeneralName::DirectoryName>(directory->value).value.text(), "CN=a");

    auto party = pki::der::from_der<GeneralName>(FromHex("A5 0E A0 05 0C 03 61 73 73 A1 05 13 03 70 74 79"));
    ASSERT_TRUE(party);
    const auto& edi = std::get<GeneralName::EDIPartyName>(party->value).value;
    ASSERT_TRUE(edi.name_assigner);
    // The string type is part of the value: tag 0C reads as UTF-8 and 13 as printable, and the
    // writer needs that to give the same tag back.
    EXPECT_EQ(*edi.name_assigner, DirectoryString::utf8("ass"));
    EXPECT_EQ(edi.party_name, DirectoryString::printable(FromHex("70 74 79")));
}

// Forms that are read but written in the form of the table above.
TEST(GeneralName, OtherFormsAreReadAndWrittenCanonically)
{
    // A2 is 82 with the constructed bit 20 set, so its content is a whole element with its own
    // tag: A2 05 16 03 6B 79 74 loses the inner header 16 03 and comes out as 82 03 6B 79 74. With
    // two implicit party fields the output grows instead, from 0A to 0E, because each string gains
    // a two-byte header.
    const struct {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"directoryName under 84", std::string("84 0E ") + kNameA, std::string("A4 0E ") + kNameA},
        {"dNSName under A2 around an IA5String", "A2 05 16 03 6B 79 74", "82 03 6B 79 74"},
        {"rfc822Name under A1", "A1 05 16 03 61 40 62", "81 03 61 40 62"},
        {"uRI under A6", "A6 03 16 01 75", "86 01 75"},
        {"iPAddress under A7 around an OCTET STRING", "A7 06 04 04 0A 00 00 01", "87 04 0A 00 00 01"},
        {"registeredID under A8 around an OBJECT IDENTIFIER", "A8 05 06 03 2A 03 04", "88 03 2A 03 04"},
        {"ediPartyName under 85", "85 07 A1 05 0C 03 70 74 79", "A5 07 A1 05 0C 03 70 74 79"},
        // The implicit field form keeps no string type: printable bytes give a PrintableString, others UTF-8.
        {"ediPartyName, implicit fields", "A5 0A 80 03 61 73 73 81 03 70 74 79",
         "A5 0E A0 05 13 03 61 73 73 A1 05 13 03 70 74 79"},
        {"ediPartyName, implicit UTF-8 party name", "A5 04 81 02 C3 A9", "A5 06 A1 04 0C 02 C3 A9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto name = pki::der::from_der<GeneralName>(FromHex(c.in));
        ASSERT_TRUE(name) << name.error().to_string();
        // The expected text goes through FromHex and ToHex too, so both sides have the same hex
        // layout.
        EXPECT_EQ(ToHex(pki::der::to_bytes(*name).value()), ToHex(FromHex(c.out)));
    }
}

TEST(GeneralName, FailuresAndTheirTexts)
{
    const std::string other_name = "invalid value: [GeneralName] OtherName not supported, expected a supported choice";
    const std::string x400 = "invalid value: [GeneralName] X400Address not supported, expected a supported choice";
    const std::string unknown =
        "invalid value: [GeneralName] unknown choice value, expected a supported GeneralName choice";
    const std::string edi = "struct EDIPartyName with 2 elements";
    // invalid_length carries the number of elements read before the missing one: 0 for an empty
    // ediPartyName, 1 when the name assigner is there and the party name is not. otherName and
    // x400Address give the same error in primitive and constructed form, so the tag number decides
    // and not the content.
    const struct {
        const char* what;
        const char* der;
        DerError error;
    } cases[] = {
        {"otherName, constructed", "A0 05 06 03 2A 03 04", DerError::message(other_name)},
        {"otherName, primitive", "80 01 00", DerError::message(other_name)},
        {"x400Address, constructed", "A3 00", DerError::message(x400)},
        {"x400Address, primitive", "83 00", DerError::message(x400)},
        {"context tag 9", "89 01 00", DerError::message(unknown)},
        {"a universal tag", "16 01 61", DerError::message(unknown)},
        {"one byte left", "82", DerError::truncated_data()},
        {"dNSName outside IA5", "82 01 C3", DerError::invalid_value("invalid charset", "a buffer representing a string using the right charset")},
        {"empty ediPartyName", "A5 00", DerError::invalid_length(0, edi)},
        {"ediPartyName with a name assigner only", "A5 07 A0 05 0C 03 61 73 73", DerError::invalid_length(1, edi)},
        {"ediPartyName, party name of a universal tag", "A5 05 0C 03 70 74 79", DerError::invalid_data()},
        {"ediPartyName, implicit party name not UTF-8", "A5 03 81 01 FF", DerError::invalid_data()},
        {"directoryName with a Name of another attribute",
         "A4 0E 30 0C 31 0A 30 08 06 03 55 04 61 0C 01 61",
         DerError::invalid_value("[AttributeTypeAndValue] unsupported type (unknown oid)", "a supported type")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto name = pki::der::from_der<GeneralName>(FromHex(c.der));
        ASSERT_FALSE(name);
        EXPECT_EQ(name.error(), c.error) << name.error().to_string();
    }
}

TEST(GeneralName, ListsReadUntilUsedUp)
{
    auto empty = pki::der::from_der<GeneralNames>(FromHex("30 00"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // The list's length 09 is the sum of its two names: 3 bytes for 82 01 61 and 6 for 87 04 0A 00
    // 00 01.
    const auto two = FromHex("30 09 82 01 61 87 04 0A 00 00 01");
    auto names = pki::der::from_der<GeneralNames>(two);
    ASSERT_TRUE(names);
    ASSERT_EQ(names->size(), 2u);
    EXPECT_EQ((*names)[0].value.index(), size_t{kDns});
    EXPECT_EQ((*names)[1].value.index(), size_t{kIp});
    EXPECT_EQ(pki::der::to_bytes(*names).value(), two);

    // One name failing fails the list; a name running past the list is TruncatedData.
    auto refused = pki::der::from_der<GeneralNames>(FromHex("30 06 82 01 61 80 01 00"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message_text(),
              "invalid value: [GeneralName] OtherName not supported, expected a supported choice");
    auto past = pki::der::from_der<GeneralNames>(FromHex("30 03 82 03 61 62 63"));
    // The list ends after 82 03 61, while its name claims three bytes of content and has one. The
    // bytes 62 63 are in the input but outside the list, so a name is held to the list's end and
    // not to the buffer's.
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), DerError::truncated_data());
}

} // namespace
