/*
 * Maps attribute type OIDs to kinds and labels through one constant table, and reads, writes and
 * prints distinguished names with it. Decoding goes from a Name down through its sets to single
 * attributes, where the OID picks a table row before the string is read. Encoding takes the same
 * path down but uses the stored OID, so the table plays no part in it. The text form walks the
 * same lists and passes each value through to_utf8_lossy, which repairs PrintableString bytes that
 * are no valid UTF-8.
 */
#include "pki/x509/name.h"

#include "pki/asn1/element_cursor.h"
#include "pki/der/der_reader.h"
#include "pki/der/der_writer.h"
#include "pki/x509/oids.h"

namespace pki::x509 {
namespace {

// `dotted` is compared as text with the OID that was read; `message_name` serves only the
// decoder's error for a missing value.
struct KindRow {
    AttributeKind kind;
    std::string_view dotted;
    std::string_view label;
    std::string_view message_name;
};

constexpr KindRow kKinds[] = {
    {AttributeKind::CommonName, "2.5.4.3", "CN=", "common name"},
    {AttributeKind::Surname, "2.5.4.4", "SURNAME=", "surname"},
    {AttributeKind::SerialNumber, "2.5.4.5", "SN=", "serial number"},
    {AttributeKind::CountryName, "2.5.4.6", "C=", "country name"},
    {AttributeKind::LocalityName, "2.5.4.7", "L=", "locality name"},
    {AttributeKind::StateOrProvinceName, "2.5.4.8", "ST=", "state or province name"},
    {AttributeKind::StreetName, "2.5.4.9", "STREET NAME=", "street name"},
    {AttributeKind::OrganisationName, "2.5.4.10", "O=", "organisation name"},
    {AttributeKind::OrganisationalUnitName, "2.5.4.11", "OU=", "organisational unit name"},
};

// The kind must be one of the named enumerators, as the index is not checked.
const KindRow& row_of(AttributeKind kind)
{
    return kKinds[static_cast<size_t>(kind)];
}

constexpr std::string_view kEmailAddress = "1.2.840.113549.1.9.1";

DerError string_refused(std::string_view what)
{
    return DerError::invalid_value("[DirectoryString] " + std::string(what) + " not supported",
                                   "a supported string type");
}

// Appends U+FFFD.
void append_replacement(std::string& out)
{
    out.append("\xEF\xBF\xBD");
}

// The length of the valid UTF-8 sequence at `at`, or 0 with `bad` set to the length of the maximal ill-formed
// subpart to replace (at least 1).
size_t sequence_at(std::span<const uint8_t> bytes, size_t at, size_t& bad)
{
    const uint8_t b = bytes[at];
    if (b < 0x80)
        return 1;
    size_t length = 0;
    uint8_t low = 0x80, high = 0xBF; // the range of the second byte
    // C0 and C1 are left out because they could only begin overlong forms of ASCII characters;
    // they end in the last branch, together with stray continuation bytes and F5 to FF.
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        // After E0, a second byte below A0 would encode a value under U+0800, which belongs in two
        // bytes. After ED, one above 9F would give a surrogate, U+D800 to U+DFFF.
        if (b == 0xE0)
            low = 0xA0;
        if (b == 0xED)
            high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        // The same for four bytes: F0 with less than 90 would encode a value under U+10000, and F4
        // with more than 8F one above U+10FFFF.
        if (b == 0xF0)
            low = 0x90;
        if (b == 0xF4)
            high = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        // The input ends inside a sequence. The bytes seen so far count as one subpart, so a
        // trailing E2 82 gives bad = 2 and a single U+FFFD.
        if (at + k >= bytes.size()) {
            bad = k;
            return 0;
        }
        const uint8_t c = bytes[at + k];
        // Only the second byte has the narrowed range; later ones may be any continuation byte.
        const bool ok = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        if (!ok) {
            // The offending byte is not counted, so the caller tries it again as the start of a
            // sequence: in E2 82 41, bad is 2 and the 41 survives as "A".
            bad = k;
            return 0;
        }
    }
    return length;
}

} // namespace

std::string_view attribute_label(AttributeKind kind)
{
    return row_of(kind).label;
}

std::string_view attribute_type_text(AttributeKind kind)
{
    return row_of(kind).dotted;
}

// The span points into this object's own storage, so it must not outlive the string or a change to
// it.
std::span<const uint8_t> DirectoryString::bytes() const
{
    if (const auto* printable = std::get_if<PrintableStringAsn1>(&value))
        return printable->content;
    const std::string& text = std::get<Utf8StringAsn1>(value).text;
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

Result<uint64_t, DerError> DirectoryString::encode(DerWriter& writer) const
{
    return std::visit([&](const auto& string) { return string.encode(writer); }, value);
}

Result<DirectoryString, DerError> DirectoryString::decode(DerReader& reader)
{
    // Size and tag are only peeked at, so the string type chosen by the tag can still read its
    // whole element, header included.
    PKI_TRY_ASSIGN(const uint64_t size, reader.peek_value_size());
    ElementCursor cursor(reader, size);
    PKI_TRY_ASSIGN(const uint8_t tag, reader.peek_tag());
    auto read = [tag](DerReader& r) -> Result<DirectoryString, DerError> {
        switch (tag) {
        case 0x13: {
            PKI_TRY_ASSIGN(PrintableStringAsn1 printable, PrintableStringAsn1::decode(r));
            return DirectoryString{std::move(printable)};
        }
        case 0x0C: {
            PKI_TRY_ASSIGN(Utf8StringAsn1 utf8, Utf8StringAsn1::decode(r));
            return DirectoryString{std::move(utf8)};
        }
        // These tags are recognised just to name the type in the error; other tags get the general
        // message of the default case.
        case 0x16:
            return Err{string_refused("IA5String")};
        case 0x15:
            return Err{string_refused("VideotexString")};
        case 0x14:
            return Err{string_refused("TeletexString")};
        default:
            return Err{DerError::invalid_value("[DirectoryString] unknown string type", "a known supported string type")};
        }
    };
    PKI_TRY_ASSIGN(std::optional<DirectoryString> string, cursor.next_element_with(read));
    if (!string)
        return Err{DerError::truncated_data()}; // not reached: a value's size is at least 2
    return std::move(*string);
}

Result<uint64_t, DerError> AttributeTypeAndValue::encode(DerWriter& writer) const
{
    auto seq = writer.begin_constructed();
    PKI_TRY(seq.write_element(ObjectIdentifierAsn1{attribute_type}));
    PKI_TRY(seq.write_element(value));
    return seq.end();
}

Result<AttributeTypeAndValue, DerError> AttributeTypeAndValue::decode(DerReader& reader)
{
    return read_constructed(reader, [](ElementCursor& c) -> Result<AttributeTypeAndValue, DerError> {
        PKI_TRY_ASSIGN(std::optional<ObjectIdentifierAsn1> type, c.next_element<ObjectIdentifierAsn1>());
        if (!type)
            return Err{DerError::invalid_value("[AttributeTypeAndValue] type oid is missing", "valid type oid")};
        const std::string dotted = type->oid.to_dotted_string();
        const KindRow* row = nullptr;
        // The dotted texts in the table are all different, so at most one row matches although the
        // loop runs to its end.
        for (const KindRow& candidate : kKinds) {
            if (candidate.dotted == dotted)
                row = &candidate;
        }
        if (!row) {
            // Tested only after the table has no match, and before the value is read: an
            // unsupported type fails whatever its value holds.
            if (dotted == kEmailAddress)
                return Err{DerError::invalid_value("[AttributeTypeAndValue] 1.2.840.113549.1.9.1 (e-mailAddress) "
                                                   "attribute is deprecated and won't be supported",
                                                   "a supported type")};
            return Err{DerError::invalid_value("[AttributeTypeAndValue] unsupported type (unknown oid)",
                                               "a supported type")};
        }
        PKI_TRY_ASSIGN(std::optional<DirectoryString> value, c.next_element<DirectoryString>());
        if (!value) {
            const std::string name(row->message_name);
            return Err{DerError::invalid_value("[AttributeTypeAndValue] at " + name + " is missing", "valid at " + name)};
        }
        return AttributeTypeAndValue{std::move(type->oid), row->kind, std::move(*value)};
    });
}

Result<uint64_t, DerError> RelativeDistinguishedName::encode(DerWriter& writer) const
{
    // Must come before encode_value, so that the list is written under the SET tag; Name::encode
    // sets no tag for its outer list.
    writer.set_constructed_tag(0x31);
    return encode_value(writer, attributes);
}

Result<RelativeDistinguishedName, DerError> RelativeDistinguishedName::decode(DerReader& reader)
{
    PKI_TRY_ASSIGN(std::vector<AttributeTypeAndValue> attributes, read_list<AttributeTypeAndValue>(reader));
    return RelativeDistinguishedName{std::move(attributes)};
}

Name Name::new_common_name(std::string text)
{
    Name name;
    // OID and kind are given separately and must agree: the encoder uses the first, the text form
    // and find_common_name the second.
    name.rdns.push_back(RelativeDistinguishedName{
        {AttributeTypeAndValue{oids::at_common_name(), AttributeKind::CommonName, DirectoryString::utf8(std::move(text))}}});
    return name;
}

std::string Name::text() const
{
    std::string out;
    // This sink never refuses a fragment, so the result of to_text needs no check.
    to_text(*this, [&out](std::string_view fragment) {
        out.append(fragment);
        return true;
    });
    return out;
}

Result<uint64_t, DerError> Name::encode(DerWriter& writer) const
{
    return encode_value(writer, rdns);
}

Result<Name, DerError> Name::decode(DerReader& reader)
{
    PKI_TRY_ASSIGN(std::vector<RelativeDistinguishedName> rdns, read_list<RelativeDistinguishedName>(reader));
    return Name{std::move(rdns)};
}

bool to_text(const Name& name, const TextSink& sink)
{
    bool first = true;
    for (const RelativeDistinguishedName& rdn : name.rdns) {
        for (const AttributeTypeAndValue& attribute : rdn.attributes) {
            // The comma goes before each attribute but the first, so an empty set leaves no trace:
            // {CN=a}, {}, {O=b} gives "CN=a,O=b".
            if (!first && !sink(","))
                return false;
            first = false;
            // The LossyText is a temporary that lives until this condition has been evaluated, so
            // a sink must copy whatever it wants to keep.
            if (!sink(attribute_label(attribute.kind)) || !sink(to_utf8_lossy(attribute.value).view()))
                return false;
        }
    }
    return true;
}

// The result points into `name` and is valid only while that name lives unchanged.
const DirectoryString* find_common_name(const Name& name)
{
    for (const RelativeDistinguishedName& rdn : name.rdns) {
        for (const AttributeTypeAndValue& attribute : rdn.attributes) {
            if (attribute.kind == AttributeKind::CommonName)
                return &attribute.value;
        }
    }
    return nullptr;
}

LossyText to_utf8_lossy(const DirectoryString& string)
{
    // A UTF8String is returned as it stands; the scan below is for PrintableString bytes only.
    if (const auto* utf8 = std::get_if<Utf8StringAsn1>(&string.value))
        return LossyText(std::string_view(utf8->text));
    const std::span<const uint8_t> bytes = string.bytes();
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    size_t at = 0;
    size_t bad = 0;
    // The first pass only looks for an ill-formed sequence, so valid text is returned as a view
    // without allocating. An empty string skips the loop and also ends as a view.
    while (at < bytes.size()) {
        const size_t length = sequence_at(bytes, at, bad);
        if (length == 0)
            break;
        at += length;
    }
    if (at == bytes.size())
        return LossyText(view);
    // Keeps the valid prefix and resumes at the bad sequence. For 41 FF 42 the first pass stops at
    // 1, and the second appends U+FFFD and then "B".
    std::string repaired(view.substr(0, at));
    while (at < bytes.size()) {
        const size_t length = sequence_at(bytes, at, bad);
        if (length == 0) {
            append_replacement(repaired);
            // `bad` is at least 1 here, so the loop moves forward.
            at += bad;
        } else {
            repaired.append(view.substr(at, length));
            at += length;
        }
    }
    return LossyText(std::move(repaired));
}

} // namespace pki::x509
