/*
 * Translates certificate extensions between DER and the ExtensionValue variant. Decoding reads the
 * identifier first, turns it into a case number with case_of, and lets that number pick the
 * value's reader. Encoding goes by the variant's index instead and does not look at the
 * identifier. The same numbering is shared by kCaseNames, case_of, read_value, write_value,
 * extn_value_view and the order of the variant's types in the header, so a new or moved case has
 * to change in all of them together.
 */
#include "pki/x509/extension.h"

#include "pki/asn1/element_cursor.h"
#include "pki/asn1/tag_wrappers.h"
#include "pki/der/der_reader.h"
#include "pki/der/der_writer.h"
#include "pki/x509/der_helpers.h"

#include <string>

namespace pki::x509 {
namespace {

// Indexed both by case_of's result and by the variant's index, so the order must be that of the
// variant's types: index 5 is "BasicConstraints" in either use.
constexpr std::string_view kCaseNames[] = {
    "AuthorityKeyIdentifier", "SubjectKeyIdentifier", "KeyUsage",         "SubjectAltName",
    "IssuerAltName",          "BasicConstraints",     "ExtendedKeyUsage", "Generic",
};

DerError missing(std::string_view what)
{
    return DerError::invalid_value("[Extension] " + std::string(what) + " is missing", "valid " + std::string(what));
}

// The case an identifier selects: 2.5.29.N for the seven decoded kinds, Generic (7) for any other.
size_t case_of(const ObjectIdentifier& id)
{
    if (id.root != 2 || id.first_node != 5 || id.child_nodes.size() != 2 || id.child_nodes[0] != 29)
        return 7;
    switch (id.child_nodes[1]) {
    case 35: return 0;
    case 14: return 1;
    case 15: return 2;
    case 17: return 3;
    case 18: return 4;
    case 19: return 5;
    case 37: return 6;
    default: return 7;
    }
}

// The value of a decoded case: the inner value inside the OCTET STRING container.
template <typename Inner> Result<Inner, DerError> read_contained(DerReader& reader)
{
    // The OCTET STRING header is queued before the inner decode, which then takes it off ahead of
    // its own header. The value is therefore read in place, without first copying out the
    // container's content.
    reader.push_pending_header(0x04);
    return decode_value<Inner>(reader);
}

// Expects a number from case_of. A failed decode of the selected kind is returned to the caller;
// there is no falling back to Generic, so a SubjectAltName whose names do not decode fails its
// extension.
Result<ExtensionValue, DerError> read_value(DerReader& reader, size_t which)
{
    switch (which) {
    case 0: {
        PKI_TRY_ASSIGN(AuthorityKeyIdentifier aki, read_contained<AuthorityKeyIdentifier>(reader));
        return ExtensionValue{ExtensionValue::AuthorityKeyIdentifier{std::move(aki)}};
    }
    case 1: {
        // This value is itself an OCTET STRING, so two headers stand before the bytes: in 04 06 04
        // 04 followed by four bytes, read_contained accounts for the first header, OctetStringAsn1
        // for the second, and only the four bytes are stored.
        PKI_TRY_ASSIGN(OctetStringAsn1 id, read_contained<OctetStringAsn1>(reader));
        return ExtensionValue{ExtensionValue::SubjectKeyIdentifier{std::move(id.content)}};
    }
    case 2: {
        PKI_TRY_ASSIGN(BitStringAsn1 bits, read_contained<BitStringAsn1>(reader));
        return ExtensionValue{ExtensionValue::KeyUsage{std::move(bits)}};
    }
    case 3: {
        PKI_TRY_ASSIGN(GeneralNames names, read_contained<GeneralNames>(reader));
        return ExtensionValue{ExtensionValue::SubjectAltName{std::move(names)}};
    }
    case 4: {
        PKI_TRY_ASSIGN(GeneralNames names, read_contained<GeneralNames>(reader));
        return ExtensionValue{ExtensionValue::IssuerAltName{std::move(names)}};
    }
    case 5: {
        PKI_TRY_ASSIGN(BasicConstraints constraints, read_contained<BasicConstraints>(reader));
        return ExtensionValue{ExtensionValue::BasicConstraints{constraints}};
    }
    case 6: {
        PKI_TRY_ASSIGN(std::vector<ObjectIdentifier> purposes, read_contained<std::vector<ObjectIdentifier>>(reader));
        return ExtensionValue{ExtensionValue::ExtendedKeyUsage{std::move(purposes)}};
    }
    default: {
        // No header is queued here: the OCTET STRING being decoded is the container itself, and
        // its content is kept without looking inside.
        PKI_TRY_ASSIGN(OctetStringAsn1 bytes, OctetStringAsn1::decode(reader));
        return ExtensionValue{ExtensionValue::Generic{std::move(bytes.content)}};
    }
    }
}

// Each branch asks std::get for the type at that index; if the variant's order changed without
// these numbers, std::get would throw std::bad_variant_access.
Result<uint64_t, DerError> write_value(DerWriter& writer, const ExtensionValue& value)
{
    switch (value.value.index()) {
    case 0:
        return encode_value(writer, TaggedRef<0x04, AuthorityKeyIdentifier>{
                                        std::get<ExtensionValue::AuthorityKeyIdentifier>(value.value).value});
    case 1:
        return encode_value(writer,
                            TaggedBytes<0x04>{std::get<ExtensionValue::SubjectKeyIdentifier>(value.value).key_identifier});
    case 2:
        return encode_value(writer, TaggedRef<0x04, BitStringAsn1>{std::get<ExtensionValue::KeyUsage>(value.value).bits});
    case 3:
        return encode_value(writer, TaggedRef<0x04, GeneralNames>{std::get<ExtensionValue::SubjectAltName>(value.value).names});
    case 4:
        return encode_value(writer, TaggedRef<0x04, GeneralNames>{std::get<ExtensionValue::IssuerAltName>(value.value).names});
    case 5:
        return encode_value(writer, TaggedRef<0x04, BasicConstraints>{
                                        std::get<ExtensionValue::BasicConstraints>(value.value).value});
    case 6:
        return encode_value(writer, TaggedRef<0x04, std::vector<ObjectIdentifier>>{
                                        std::get<ExtensionValue::ExtendedKeyUsage>(value.value).key_purposes});
    default:
        // These bytes are the container's content, from which read_value already took the header,
        // so they are passed on without the 0x04 wrapper that the decoded cases use.
        return writer.write_bytes(std::get<ExtensionValue::Generic>(value.value).bytes);
    }
}

} // namespace

// Absent fields leave no trace in the output. The present ones go out in ascending tag order, the
// order in which decode attempts them.
Result<uint64_t, DerError> AuthorityKeyIdentifier::encode(DerWriter& writer) const
{
    auto seq = writer.begin_constructed();
    if (key_identifier)
        PKI_TRY(seq.write_element(TaggedBytes<0x80>{*key_identifier}));
    // A1 goes around the name's complete encoding, because GeneralName is a CHOICE and its own tag
    // must survive: a DNS name becomes A1 L 82 L and the text. The tags 80 and 82 of the other two
    // fields replace the value's header instead.
    if (authority_cert_issuer)
        PKI_TRY(seq.write_element(TaggedRef<0xA1, GeneralName>{*authority_cert_issuer}));
    if (authority_cert_serial_number)
        PKI_TRY(seq.write_element(TaggedRef<0x82, IntegerAsn1>{*authority_cert_serial_number}));
    return seq.end();
}

Result<AuthorityKeyIdentifier, DerError> AuthorityKeyIdentifier::decode(DerReader& reader)
{
    return read_constructed(reader, [](ElementCursor& c) -> Result<AuthorityKeyIdentifier, DerError> {
        // One OptionalStep serves all three attempts and starts from the bytes left in this
        // record. An attempt gives an optional rather than a Result, so a decode error ends here
        // as an absent field, and the next attempt is still made.
        OptionalStep step(c.reader(), c.remaining());
        AuthorityKeyIdentifier aki;
        if (auto id = step.attempt([](DerReader& r) { return decode_value<ContextTag0<OctetStringAsn1>>(r); }))
            aki.key_identifier = std::move(id->value.content);
        if (auto issuer = step.attempt([](DerReader& r) { return decode_value<ApplicationTag1<GeneralName>>(r); }))
            aki.authority_cert_issuer = std::move(issuer->value);
        if (auto serial = step.attempt([](DerReader& r) { return decode_value<ContextTag2<IntegerAsn1>>(r); }))
            aki.authority_cert_serial_number = std::move(serial->value);
        return aki;
    });
}

// The flag must precede the path length, since decode tries the BOOLEAN first. With ca true and a
// path length of 0 the record is 30 06 01 01 FF 02 01 00.
Result<uint64_t, DerError> BasicConstraints::encode(DerWriter& writer) const
{
    auto seq = writer.begin_constructed();
    PKI_TRY(seq.write_element(ca));
    PKI_TRY(seq.write_element(path_len_constraint));
    return seq.end();
}

Result<BasicConstraints, DerError> BasicConstraints::decode(DerReader& reader)
{
    return read_constructed(reader, [](ElementCursor& c) -> Result<BasicConstraints, DerError> {
        OptionalStep step(c.reader(), c.remaining());
        BasicConstraints constraints;
        constraints.ca = step.attempt([](DerReader& r) { return read_boolean(r); });
        // Stops when the flag used up the record, so that no integer is looked for in the bytes
        // behind it. In 30 03 01 01 FF the flag takes all 3 bytes and the path length stays
        // absent; in 30 06 01 01 FF 02 01 03 it leaves 3 bytes, which give a path length of 3.
        if (constraints.ca && step.remaining() == 0)
            return constraints;
        if (auto length = step.attempt([](DerReader& r) { return read_small_integer(r); }))
            constraints.path_len_constraint = *length;
        return constraints;
    });
}

std::string_view ExtensionValue::case_name() const
{
    return kCaseNames[value.index()];
}

Result<uint64_t, DerError> Extension::encode(DerWriter& writer) const
{
    auto seq = writer.begin_constructed();
    PKI_TRY(seq.write_element(extn_id));
    // The flag defaults to FALSE, and DER leaves out a field that equals its default.
    if (critical)
        PKI_TRY(seq.write_element(true));
    const ExtensionValue& value = extn_value;
    // Adapter that gives the free function write_value the encode member the sequence builder
    // calls, so the value is written as an element of this SEQUENCE. It only borrows the value and
    // lives for the one call.
    struct ValueField {
        const ExtensionValue& value;
        Result<uint64_t, DerError> encode(DerWriter& w) const { return write_value(w, value); }
    };
    PKI_TRY(seq.write_element(ValueField{value}));
    return seq.end();
}

Result<Extension, DerError> Extension::decode(DerReader& reader)
{
    return read_constructed(reader, [](ElementCursor& c) -> Result<Extension, DerError> {
        PKI_TRY_ASSIGN(std::optional<ObjectIdentifierAsn1> id, c.next_element<ObjectIdentifierAsn1>());
        if (!id)
            return Err{missing("id")};
        // Something has to follow the identifier, be it the flag or directly the value, before the
        // optional flag can be tried.
        if (c.at_end())
            return Err{missing("critical")};
        // When the value follows directly, as in 06 L ... 04 L ..., the attempt yields no flag and
        // value_or(false) below supplies the default.
        PKI_TRY_ASSIGN(Implicit<bool> critical, c.next_implicit_element<bool>());
        // Worked out before the identifier is moved into the result, and needed at once for the
        // failure text and the choice of reader.
        const size_t which = case_of(id->oid);
        // The dereference of value in the result relies on this check, which makes sure that there
        // is an element left to read.
        if (c.at_end())
            return Err{missing(kCaseNames[which])};
        PKI_TRY_ASSIGN(std::optional<ExtensionValue> value,
                       c.next_element_with([which](DerReader& r) { return read_value(r, which); }));
        return Extension{std::move(id->oid), critical.value.value_or(false), std::move(*value)};
    });
}

// Besides the extension's lifetime, the spans and references depend on its value staying
// unchanged: assigning another case or growing a viewed vector leaves them dangling.
ExtensionView extn_value_view(const Extension& extension)
{
    const auto& v = extension.extn_value.value;
    switch (v.index()) {
    case 0:
        return {ExtensionView::AuthorityKeyIdentifier{std::get<0>(v).value}};
    case 1:
        return {ExtensionView::SubjectKeyIdentifier{std::get<1>(v).key_identifier}};
    case 2:
        return {ExtensionView::KeyUsage{std::get<2>(v).bits}};
    case 3:
        return {ExtensionView::SubjectAltName{std::get<3>(v).names}};
    case 4:
        return {ExtensionView::IssuerAltName{std::get<4>(v).names}};
    case 5:
        return {ExtensionView::BasicConstraints{std::get<5>(v).value}};
    case 6:
        return {ExtensionView::ExtendedKeyUsage{std::get<6>(v).key_purposes}};
    default:
        return {ExtensionView::Generic{std::get<7>(v).bytes}};
    }
}

} // namespace pki::x509
