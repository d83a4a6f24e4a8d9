/*
 * Implements raw DER passthrough and the choice of wrapper by name at run time. The two apply
 * functions turn a name into a change of the writer's or reader's pending state and move no value
 * bytes themselves. The value must therefore be encoded or decoded on the same object straight
 * afterwards, as write_wrapped and read_wrapped do.
 */
#include "pki/asn1/tag_wrappers.h"

#include <charconv>

namespace pki {

Result<uint64_t, DerError> Asn1RawDer::encode(DerWriter& writer) const {
    // The bytes already carry their own tag and length, so the writer must not put another header
    // in front.
    writer.set_omit_header(true);
    return writer.write_bytes(bytes);
}

Result<Asn1RawDer, DerError> Asn1RawDer::decode(DerReader& reader) {
    // Has to be set before the read: it makes read_byte_string skip its tag check, so a value of
    // any type is accepted.
    reader.set_raw_der(true);
    PKI_TRY_ASSIGN(std::vector<uint8_t> bytes, read_byte_string(reader));
    return Asn1RawDer{std::move(bytes)};
}

namespace {

// "<prefix>N" with N 0..15 written without a leading zero; -1 otherwise.
int tag_number(std::string_view name, std::string_view prefix) {
    // A bare prefix with no number after it is refused as well.
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return -1;
    const std::string_view digits = name.substr(prefix.size());
    // Two digits at most keeps the parse below within int; "0" and "15" pass, "05" does not.
    if (digits.size() > 2 || (digits.size() == 2 && digits[0] == '0')) return -1;
    for (char c : digits)
        if (c < '0' || c > '9') return -1;
    int n = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), n);
    return n <= 15 ? n : -1;
}

} // namespace

void apply_writer_wrapper(DerWriter& writer, std::string_view name) {
    // ContextTag3 pushes 0x83, while ApplicationTag3 below pushes 0xA3.
    if (int n = tag_number(name, "ContextTag"); n >= 0) return writer.push_pending_header(static_cast<uint8_t>(0x80 + n));
    if (int n = tag_number(name, "ApplicationTag"); n >= 0)
        return writer.push_pending_header(static_cast<uint8_t>(0xA0 + n));
    struct Entry {
        std::string_view name;
        enum { Header, Primitive, Constructed, Omit } action;
        uint8_t tag;
    };
    // Tags here must agree with the der_tag of the type of the same name. OctetStringAsn1 has no
    // entry, and its encoder sets no tag either. The zero tag of the Omit rows is not used.
    static constexpr Entry kTable[] = {
        {"BitStringAsn1Container", Entry::Header, 0x03},  {"OctetStringAsn1Container", Entry::Header, 0x04},
        {"Asn1SequenceOf", Entry::Constructed, 0x30},     {"Asn1SetOf", Entry::Constructed, 0x31},
        {"IntegerAsn1", Entry::Primitive, 0x02},          {"BitStringAsn1", Entry::Primitive, 0x03},
        {"ObjectIdentifierAsn1", Entry::Primitive, 0x06}, {"Utf8StringAsn1", Entry::Primitive, 0x0C},
        {"NumericStringAsn1", Entry::Primitive, 0x12},    {"PrintableStringAsn1", Entry::Primitive, 0x13},
        {"IA5StringAsn1", Entry::Primitive, 0x16},        {"UTCTimeAsn1", Entry::Primitive, 0x17},
        {"GeneralizedTimeAsn1", Entry::Primitive, 0x18},  {"HeaderOnly", Entry::Omit, 0},
        {"Asn1RawDer", Entry::Omit, 0},
    };
    for (const Entry& e : kTable) {
        // Whole-name comparison keeps BitStringAsn1 apart from BitStringAsn1Container, which start
        // alike but act differently.
        if (e.name != name) continue;
        switch (e.action) {
        case Entry::Header: writer.push_pending_header(e.tag); break;
        case Entry::Primitive: writer.set_primitive_tag(e.tag); break;
        case Entry::Constructed: writer.set_constructed_tag(e.tag); break;
        case Entry::Omit: writer.set_omit_header(true); break;
        }
        return;
    }
}

// Shorter than the writer's table: names of value types and lists change nothing here, because the
// value readers check the incoming tag themselves.
void apply_reader_wrapper(DerReader& reader, std::string_view name) {
    if (int n = tag_number(name, "ContextTag"); n >= 0) return reader.push_pending_header(static_cast<uint8_t>(0x80 + n));
    if (int n = tag_number(name, "ApplicationTag"); n >= 0)
        return reader.push_pending_header(static_cast<uint8_t>(0xA0 + n));
    if (name == "BitStringAsn1Container") return reader.push_pending_header(0x03);
    if (name == "OctetStringAsn1Container") return reader.push_pending_header(0x04);
    if (name == "HeaderOnly") return reader.set_header_only(true);
    if (name == "Asn1RawDer") return reader.set_raw_der(true);
}

} // namespace pki
