// Distinguished names: the DER codec with its closed vocabulary and failure texts, the text form, equality,
// find_common_name and to_utf8_lossy.
#include "pki/x509/name.h"

#include "pki/asn1/element_cursor.h"
#include "pki_files.h"

#include <gtest/gtest.h>

namespace {

using kyt_test::FromHex;
using pki::DerError;
using pki::ObjectIdentifier;
using pki::x509::AttributeKind;
using pki::x509::AttributeTypeAndValue;
using pki::x509::DirectoryString;
using pki::x509::Name;
using pki::x509::RelativeDistinguishedName;

AttributeTypeAndValue Attribute(AttributeKind kind, const std::string& text, bool printable = false)
{
    return {ObjectIdentifier::from_text(pki::x509::attribute_type_text(kind)).value(), kind,
            printable ? DirectoryString::printable({text.begin(), text.end()}) : DirectoryString::utf8(text)};
}

Name Decode(const std::string& hex)
{
    auto name = pki::der::from_der<Name>(FromHex(hex));
    EXPECT_TRUE(name) << name.error().to_string();
    return name ? *name : Name{};
}

TEST(Name, CommonNameEncodesPrintsAndReadsBack)
{
    const Name name = Name::new_common_name("abc");
    const auto der = FromHex("30 0E 31 0C 30 0A 06 03 55 04 03 0C 03 61 62 63");
    EXPECT_EQ(pki::der::to_bytes(name).value(), der);
    EXPECT_EQ(name.text(), "CN=abc");
    EXPECT_EQ(Decode("30 0E 31 0C 30 0A 06 03 55 04 03 0C 03 61 62 63"), name);

    const Name empty_text = Name::new_common_name("");
    EXPECT_EQ(pki::der::to_bytes(empty_text).value(), FromHex("30 0B 31 09 30 07 06 03 55 04 03 0C 00"));
}

TEST(Name, TextForm)
{
    const Name two_sets{{{{Attribute(AttributeKind::CommonName, "a")}},
                         {{Attribute(AttributeKind::OrganisationName, "b"),
                           Attribute(AttributeKind::OrganisationalUnitName, "c")}}}};
    const Name three_sets{{{{Attribute(AttributeKind::CommonName, "a")}},
                           {{Attribute(AttributeKind::OrganisationName, "b")}},
                           {{Attribute(AttributeKind::OrganisationalUnitName, "c")}}}};
    EXPECT_EQ(two_sets.text(), "CN=a,O=b,OU=c");
    EXPECT_EQ(three_sets.text(), "CN=a,O=b,OU=c");
    EXPECT_NE(two_sets, three_sets);

    const struct {
        AttributeKind kind;
        const char* text;
    } labels[] = {
        {AttributeKind::CommonName, "CN=v"},       {AttributeKind::Surname, "SURNAME=v"},
        {AttributeKind::SerialNumber, "SN=v"},     {AttributeKind::CountryName, "C=v"},
        {AttributeKind::LocalityName, "L=v"},      {AttributeKind::StateOrProvinceName, "ST=v"},
        {AttributeKind::StreetName, "STREET NAME=v"}, {AttributeKind::OrganisationName, "O=v"},
        {AttributeKind::OrganisationalUnitName, "OU=v"},
    };
    for (const auto& l : labels)
        EXPECT_EQ((Name{{{{Attribute(l.kind, "v")}}}}.text()), l.text);

    EXPECT_EQ(Name::new_common_name("x,y=z").text(), "CN=x,y=z");
    // An empty set adds nothing, not even a separator.
    EXPECT_EQ((Name{{{}, {{Attribute(AttributeKind::CommonName, "a")}}, {}, {{Attribute(AttributeKind::CountryName, "FR")}}}}
                   .text()),
              "CN=a,C=FR");
}

TEST(Name, TextStopsAtAFailingSink)
{
    const Name name{{{{Attribute(AttributeKind::CommonName, "a"), Attribute(AttributeKind::OrganisationName, "b")}}}};
    const char* const prefixes[] = {"", "CN=", "CN=a", "CN=a,", "CN=a,O="};
    for (int allowed = 0; allowed < 5; ++allowed) {
        int calls = 0;
        std::string seen;
        const bool ok = pki::x509::to_text(name, [&](std::string_view fragment) {
            if (calls++ == allowed)
                return false;
            seen.append(fragment);
            return true;
        });
        EXPECT_FALSE(ok);
        EXPECT_EQ(calls, allowed + 1);
        EXPECT_EQ(seen, prefixes[allowed]);
    }
    int calls = 0;
    EXPECT_TRUE(pki::x509::to_text(name, [&](std::string_view) { return ++calls > 0; }));
    EXPECT_EQ(calls, 5); // "CN=", "a", ",", "O=", "b"
}

TEST(Name, DecodesAndReEncodes)
{
    const struct {
        const char* what;
        const char* der;
        const char* reencoded; // null: the input
        const char* text;
    } cases[] = {
        {"empty", "30 00", nullptr, ""},
        {"empty set", "30 02 31 00", nullptr, ""},
        {"country, PrintableString", "30 0D 31 0B 30 09 06 03 55 04 06 13 02 46 52", nullptr, "C=FR"},
        {"two attributes in one set, stored order",
         "30 1A 31 18 30 0A 06 03 55 04 0B 0C 03 64 65 76 30 0A 06 03 55 04 03 0C 03 61 62 63", nullptr,
         "OU=dev,CN=abc"},
        {"set read as SEQUENCE", "30 0D 30 0B 30 09 06 03 55 04 06 13 02 46 52",
         "30 0D 31 0B 30 09 06 03 55 04 06 13 02 46 52", "C=FR"},
        {"UTF-8 value", "30 0E 31 0C 30 0A 06 03 55 04 07 0C 03 C3 A9 65", nullptr, "L=\xC3\xA9" "e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Name name = Decode(c.der);
        EXPECT_EQ(pki::der::to_bytes(name).value(), FromHex(c.reencoded ? c.reencoded : c.der));
        EXPECT_EQ(name.text(), c.text);
    }
    EXPECT_TRUE(Decode("30 00").rdns.empty());
    EXPECT_EQ(pki::x509::find_common_name(Decode("30 00")), nullptr);
}

TEST(Name, StringCasesDiffer)
{
    const Name printable = Decode("30 0D 31 0B 30 09 06 03 55 04 06 13 02 46 52");
    const Name utf8 = Decode("30 0D 31 0B 30 09 06 03 55 04 06 0C 02 46 52");
    ASSERT_EQ(printable.rdns.size(), 1u);
    const AttributeTypeAndValue& attribute = printable.rdns[0].attributes.at(0);
    EXPECT_EQ(attribute.kind, AttributeKind::CountryName);
    EXPECT_TRUE(attribute.value.is_printable());
    EXPECT_FALSE(utf8.rdns[0].attributes.at(0).value.is_printable());
    EXPECT_EQ(printable.text(), utf8.text());
    EXPECT_NE(printable, utf8);
}

TEST(Name, DecodeFailures)
{
    auto value = [](std::string unexpected, std::string expected) {
        return DerError::invalid_value(unexpected, expected);
    };
    const DerError unknown_string = value("[DirectoryString] unknown string type", "a known supported string type");
    const struct {
        const char* what;
        const char* der;
        DerError error;
    } cases[] = {
        {"attribute without type", "30 04 31 02 30 00",
         value("[AttributeTypeAndValue] type oid is missing", "valid type oid")},
        {"e-mail address",
         "30 18 31 16 30 14 06 09 2A 86 48 86 F7 0D 01 09 01 16 07 61 40 62 2E 63 6F 6D",
         value("[AttributeTypeAndValue] 1.2.840.113549.1.9.1 (e-mailAddress) attribute is deprecated and won't be "
               "supported",
               "a supported type")},
        {"domain component", "30 13 31 11 30 0F 06 0A 09 92 26 89 93 F2 2C 64 01 19 16 01 78",
         value("[AttributeTypeAndValue] unsupported type (unknown oid)", "a supported type")},
        {"IA5String", "30 0C 31 0A 30 08 06 03 55 04 03 16 01 78",
         value("[DirectoryString] IA5String not supported", "a supported string type")},
        {"VideotexString", "30 0C 31 0A 30 08 06 03 55 04 03 15 01 78",
         value("[DirectoryString] VideotexString not supported", "a supported string type")},
        {"TeletexString", "30 0C 31 0A 30 08 06 03 55 04 03 14 01 78",
         value("[DirectoryString] TeletexString not supported", "a supported string type")},
        {"BMPString", "30 0D 31 0B 30 09 06 03 55 04 03 1E 02 00 78", unknown_string},
        {"constructed UTF8String", "30 0E 31 0C 30 0A 06 03 55 04 03 2C 03 0C 01 78", unknown_string},
        {"PrintableString out of its set", "30 0C 31 0A 30 08 06 03 55 04 03 13 01 2A",
         value("invalid charset", "a buffer representing a string using the right charset")},
        {"UTF8String not UTF-8", "30 0C 31 0A 30 08 06 03 55 04 03 0C 01 FF", DerError::invalid_data()},
        {"OCTET STRING for the name", "04 00", DerError::invalid_data()},
        {"set past the end of the name", "30 04 31 0B 30 09 06 03 55 04 06 13 02 46 52", DerError::truncated_data()},
        {"value past its attribute", "30 0B 31 09 30 07 06 03 55 04 03 0C 03 61 62 63", DerError::truncated_data()},
        {"one byte left for the value", "30 0A 31 08 30 06 06 03 55 04 03 0C", DerError::truncated_data()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto name = pki::der::from_der<Name>(FromHex(c.der));
        ASSERT_FALSE(name);
        EXPECT_EQ(name.error(), c.error) << name.error().to_string();
    }
}

TEST(Name, MissingValueNamesTheKind)
{
    const struct {
        const char* arc;
        const char* name;
    } cases[] = {
        {"03", "common name"},
        {"04", "surname"},
        {"05", "serial number"},
        {"06", "country name"},
        {"07", "locality name"},
        {"08", "state or province name"},
        {"09", "street name"},
        {"0A", "organisation name"},
        {"0B", "organisational unit name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto name = pki::der::from_der<Name>(FromHex(std::string("30 09 31 07 30 05 06 03 55 04 ") + c.arc));
        ASSERT_FALSE(name);
        EXPECT_EQ(name.error(), DerError::invalid_value(std::string("[AttributeTypeAndValue] at ") + c.name + " is missing",
                                                        std::string("valid at ") + c.name));
    }
}

TEST(Name, FindCommonNameTakesTheFirstByKind)
{
    const Name name{{{{Attribute(AttributeKind::OrganisationName, "o")}},
                     {{Attribute(AttributeKind::CommonName, "x"), Attribute(AttributeKind::CommonName, "y")}}}};
    const DirectoryString* found = pki::x509::find_common_name(name);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, &name.rdns[1].attributes[0].value);
    EXPECT_EQ(pki::x509::to_utf8_lossy(*found).view(), "x");

    // The kind decides, not the attribute type.
    Name relabelled{{{{Attribute(AttributeKind::OrganisationName, "o")}}}};
    relabelled.rdns[0].attributes[0].kind = AttributeKind::CommonName;
    ASSERT_NE(pki::x509::find_common_name(relabelled), nullptr);
    EXPECT_EQ(pki::x509::find_common_name(Name{{{{Attribute(AttributeKind::OrganisationName, "o")}}}}), nullptr);
}

TEST(Name, Utf8Lossy)
{
    const struct {
        const char* bytes;
        const char* text;
    } cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"a\xE2\x82", "a\xEF\xBF\xBD"},                                           // cut short: one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a surrogate: three
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
        {"\xF0\x9F\x98\x80\xF0\x9F\x98", "\xF0\x9F\x98\x80\xEF\xBF\xBD"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // above U+10FFFF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::string bytes = c.bytes;
        const DirectoryString printable = DirectoryString::printable({bytes.begin(), bytes.end()});
        const pki::x509::LossyText text = pki::x509::to_utf8_lossy(printable);
        EXPECT_EQ(text.view(), c.text);
        EXPECT_EQ(text.is_copy(), bytes != c.text);
        if (!text.is_copy()) {
            EXPECT_EQ(static_cast<const void*>(text.view().data()), printable.bytes().data());
        }
    }
    const DirectoryString utf8 = DirectoryString::utf8("abc");
    EXPECT_FALSE(pki::x509::to_utf8_lossy(utf8).is_copy());
    EXPECT_EQ(pki::x509::to_utf8_lossy(utf8).view().data(), std::get<pki::Utf8StringAsn1>(utf8.value).text.data());
}

} // namespace
