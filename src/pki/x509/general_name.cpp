/*
 * Reads and writes general names and the EDIPartyName record that one alternative carries.
 * Decoding looks at the tag without consuming it, and the branch it selects queues or reads that
 * header before handing over to the value type's own decode. Encoding goes by the variant's index
 * and has one fixed tag per alternative, so a name read in the other accepted form comes out in
 * the fixed one.
 */
#include "pki/x509/general_name.h"

#include "pki/asn1/element_cursor.h"
#include "pki/der/der_reader.h"
#include "pki/der/der_writer.h"
#include "pki/x509/der_helpers.h"

namespace pki::x509 {
namespace {

DerError choice_refused(std::string_view what)
{
    return DerError::invalid_value("[GeneralName] " + std::string(what) + " not supported", "a supported choice");
}

// A primitive alternative [N]: 0x80+N with the content in place of the value's header, or 0xA0+N around the
// whole value.
template <typename T> Result<T, DerError> read_primitive(DerReader& reader, uint8_t tag)
{
    // The tag is queued as it was seen, which lets one path serve both forms: 82 03 61 2E 62 and
    // A2 05 16 03 61 2E 62 both give the text "a.b".
    reader.push_pending_header(tag);
    return T::decode(reader);
}

// A record alternative whose value keeps its own header inside the alternative's (84 or A4 around a Name).
template <typename T> Result<T, DerError> read_enclosed(DerReader& reader)
{
    // The order follows the bytes. Wrappers queued by the caller, such as the A1 of an authority
    // key identifier, stand first, then the alternative's own header, and only then the SEQUENCE
    // header that T::decode expects.
    PKI_TRY(reader.read_pending_headers());
    PKI_TRY(reader.read_tag_and_length());
    return T::decode(reader);
}

// One EDIPartyName field [N]: explicit (0xA0+N around a DirectoryString) or implicit (0x80+N and the bytes).
Result<DirectoryString, DerError> read_party_field(DerReader& reader, uint8_t number)
{
    // The tag is only peeked at, since both branches still need the header in place to match their
    // queued one.
    PKI_TRY_ASSIGN(const uint8_t tag, reader.peek_tag());
    if (tag == 0xA0 + number) {
        reader.push_pending_header(tag);
        return DirectoryString::decode(reader);
    }
    // Any tag but the explicit one is measured against 0x80 + number. In a record holding only 81,
    // the attempt at field 0 expects 80 and does not match, which the caller's optional step turns
    // into an absent name assigner.
    reader.push_pending_header(static_cast<uint8_t>(0x80 + number));
    PKI_TRY_ASSIGN(std::vector<uint8_t> bytes, read_byte_string(reader));
    // Tested before the bytes are moved; they are given away only on the returning branch, so the
    // UTF-8 check below still has them.
    if (is_printable_string(bytes))
        return DirectoryString::printable(std::move(bytes));
    PKI_TRY_ASSIGN(std::string text, check_utf8(bytes));
    return DirectoryString::utf8(std::move(text));
}

} // namespace

// Both fields keep the string's own tag inside an explicit one, because DirectoryString is a
// CHOICE and its type would otherwise be lost. A party name "AB" held as UTF8String, without a
// name assigner, gives the field A1 04 0C 02 41 42.
Result<uint64_t, DerError> EDIPartyName::encode(DerWriter& writer) const
{
    auto seq = writer.begin_constructed();
    if (name_assigner)
        PKI_TRY(seq.write_element(TaggedRef<0xA0, DirectoryString>{*name_assigner}));
    PKI_TRY(seq.write_element(TaggedRef<0xA1, DirectoryString>{party_name}));
    return seq.end();
}

Result<EDIPartyName, DerError> EDIPartyName::decode(DerReader& reader)
{
    return read_constructed(reader, [](ElementCursor& c) -> Result<EDIPartyName, DerError> {
        constexpr std::string_view kExpected = "struct EDIPartyName with 2 elements";
        // The number in each of the two length errors is the count of fields found before the
        // record ended.
        if (c.at_end())
            return Err{DerError::invalid_length(0, kExpected)};
        PKI_TRY_ASSIGN(std::optional<DirectoryString> assigner,
                       c.next_implicit_element_with([](DerReader& r) { return read_party_field(r, 0); }));
        if (c.at_end())
            return Err{DerError::invalid_length(1, kExpected)};
        // Unlike the name assigner, this field is not an optional step, so its decode error fails
        // the record. The check just above ensures there is an element, which the dereference of
        // party relies on.
        PKI_TRY_ASSIGN(std::optional<DirectoryString> party,
                       c.next_element_with([](DerReader& r) { return read_party_field(r, 1); }));
        return EDIPartyName{std::move(assigner), std::move(*party)};
    });
}

Result<uint64_t, DerError> GeneralName::encode(DerWriter& writer) const
{
    // These are positions in the variant, not context numbers: index 2 is the directory name with
    // tag A4, and index 6, the last, falls to default and gets 88.
    switch (value.index()) {
    case 0:
        return encode_value(writer, TaggedRef<0x81, IA5StringAsn1>{std::get<RFC822Name>(value).value});
    case 1:
        return encode_value(writer, TaggedRef<0x82, IA5StringAsn1>{std::get<DNSName>(value).value});
    case 2:
        return encode_value(writer, TaggedRef<0xA4, Name>{std::get<DirectoryName>(value).value});
    case 3:
        return encode_value(writer, TaggedRef<0x85, x509::EDIPartyName>{std::get<EDIPartyName>(value).value});
    case 4:
        return encode_value(writer, TaggedRef<0x86, IA5StringAsn1>{std::get<URI>(value).value});
    case 5:
        return encode_value(writer, TaggedBytes<0x87>{std::get<IpAddress>(value).bytes});
    default:
        return encode_value(writer, TaggedRef<0x88, ObjectIdentifier>{std::get<RegisteredId>(value).oid});
    }
}

Result<GeneralName, DerError> GeneralName::decode(DerReader& reader)
{
    // The lambda receives the tag while the reader still stands before that header, so each
    // accepting branch must account for it, by queueing it or by reading it.
    return read_choice<GeneralName>(reader, [](uint8_t tag, DerReader& r) -> Result<GeneralName, DerError> {
        switch (tag) {
        case 0x81:
        case 0xA1: {
            PKI_TRY_ASSIGN(IA5StringAsn1 text, read_primitive<IA5StringAsn1>(r, tag));
            return GeneralName{RFC822Name{std::move(text)}};
        }
        case 0x82:
        case 0xA2: {
            PKI_TRY_ASSIGN(IA5StringAsn1 text, read_primitive<IA5StringAsn1>(r, tag));
            return GeneralName{DNSName{std::move(text)}};
        }
        case 0x84:
        case 0xA4: {
            PKI_TRY_ASSIGN(Name name, read_enclosed<Name>(r));
            return GeneralName{DirectoryName{std::move(name)}};
        }
        case 0x85:
        case 0xA5: {
            r.push_pending_header(0x85); // implicit: 85 or A5, the record's fields directly inside
            PKI_TRY_ASSIGN(x509::EDIPartyName party, x509::EDIPartyName::decode(r));
            return GeneralName{EDIPartyName{std::move(party)}};
        }
        case 0x86:
        case 0xA6: {
            PKI_TRY_ASSIGN(IA5StringAsn1 text, read_primitive<IA5StringAsn1>(r, tag));
            return GeneralName{URI{std::move(text)}};
        }
        case 0x87:
        case 0xA7: {
            PKI_TRY_ASSIGN(OctetStringAsn1 bytes, read_primitive<OctetStringAsn1>(r, tag));
            return GeneralName{IpAddress{std::move(bytes.content)}};
        }
        case 0x88:
        case 0xA8: {
            PKI_TRY_ASSIGN(ObjectIdentifier oid, read_primitive<ObjectIdentifier>(r, tag));
            return GeneralName{RegisteredId{std::move(oid)}};
        }
        // Refused on the tag alone, before any content is read. Inside an authority key identifier
        // the error is dropped and the issuer is simply absent.
        case 0x80:
        case 0xA0:
            return Err{choice_refused("OtherName")};
        case 0x83:
        case 0xA3:
            return Err{choice_refused("X400Address")};
        default:
            return Err{DerError::invalid_value("[GeneralName] unknown choice value", "a supported GeneralName choice")};
        }
    });
}

} // namespace pki::x509
