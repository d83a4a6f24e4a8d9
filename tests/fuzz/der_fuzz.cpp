// DER arrives from peers and files: certificates, requests and keys reach the DER reader byte for byte. Every
// reader of the DER layer runs over the input: the generic tree (with its re-encoding checked), the value
// readers with and without their one-shot flags, the tag wrappers with an optional-field record, object
// identifiers and dates from content and text.
#include "pki/asn1/asn1_node.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

namespace {

using namespace pki;

// SEQUENCE { [0] IMPLICIT OCTET STRING OPTIONAL, [1] EXPLICIT ANY OPTIONAL, [2] IMPLICIT INTEGER OPTIONAL,
// [5] IMPLICIT SEQUENCE OF [0] UTF8String }
struct Record {
    Implicit<ContextTag0<OctetStringAsn1>> a;
    Implicit<ApplicationTag1<Asn1Node>> b;
    Implicit<ContextTag2<IntegerAsn1>> c;
    Implicit<ContextTag5<Asn1SequenceOf<ContextTag0<Utf8StringAsn1>>>> d;

    Result<uint64_t, DerError> encode(DerWriter& w) const {
        auto seq = w.begin_constructed();
        PKI_TRY(seq.write_element(a));
        PKI_TRY(seq.write_element(b));
        PKI_TRY(seq.write_element(c));
        PKI_TRY(seq.write_element(d));
        return seq.end();
    }
    static Result<Record, DerError> decode(DerReader& r) {
        return read_constructed(r, [](ElementCursor& e) -> Result<Record, DerError> {
            Record v;
            PKI_TRY_ASSIGN(v.a, e.next_implicit_element<ContextTag0<OctetStringAsn1>>());
            PKI_TRY_ASSIGN(v.b, e.next_implicit_element<ApplicationTag1<Asn1Node>>());
            PKI_TRY_ASSIGN(v.c, e.next_implicit_element<ContextTag2<IntegerAsn1>>());
            PKI_TRY_ASSIGN(v.d, e.next_implicit_element<ContextTag5<Asn1SequenceOf<ContextTag0<Utf8StringAsn1>>>>());
            return v;
        });
    }
    bool operator==(const Record&) const = default;
};

void check(bool ok) {
    if (!ok) std::abort();
}

// A value that decodes re-encodes (when the writer can hold it) to bytes that decode to the same value and
// re-encode identically. Without optional fields, a strict cut of an input that was read whole is TruncatedData
// (an optional field's failed attempt, the input's end included, makes it absent instead).
template <typename T> void round_trip(std::span<const uint8_t> input, bool has_optional_fields = false) {
    auto reader = DerReader::from_bytes(input);
    auto value = decode_value<T>(reader);
    if (!value) return;
    if (!has_optional_fields && reader.position() == input.size() && !input.empty()) {
        auto cut = der::from_der<T>(input.first(input.size() - 1));
        check(!cut && cut.error() == DerError::truncated_data());
    }
    auto bytes = der::to_bytes(value.value());
    if (!bytes) return;
    auto again = der::from_der<T>(bytes.value());
    check(again.has_value() && again.value() == value.value());
    check(der::to_bytes(again.value()).value() == bytes.value());
}

template <typename F> void with_reader(std::span<const uint8_t> input, uint8_t flags, F&& read) {
    auto r = DerReader::from_bytes(input);
    if (flags & 1) r.set_header_only(true);
    if (flags & 2) r.set_raw_der(true);
    if (flags & 4) r.push_pending_header(static_cast<uint8_t>(0x80 + (flags >> 4)));
    if (flags & 8) r.push_pending_header(static_cast<uint8_t>(0xA0 + (flags >> 4)));
    (void)read(r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    round_trip<Asn1Node>(input);
    round_trip<Record>(input, true);
    round_trip<BitStringAsn1Container<OctetStringAsn1Container<ApplicationTag3<std::vector<Asn1Node>>>>>(input);
    round_trip<Asn1SetOf<ObjectIdentifierAsn1>>(input);
    round_trip<std::vector<UTCTime>>(input);
    round_trip<std::vector<GeneralizedTime>>(input);

    const uint8_t flags = size ? data[0] : 0;
    const std::span<const uint8_t> rest = size ? input.subspan(1) : input;
    with_reader(rest, flags, [](DerReader& r) { return read_boolean(r).has_value(); });
    with_reader(rest, flags, [](DerReader& r) { return read_null(r).has_value(); });
    with_reader(rest, flags, [](DerReader& r) { return read_small_integer(r).has_value(); });
    with_reader(rest, flags, [](DerReader& r) { return read_utf8_string(r).has_value(); });
    with_reader(rest, flags, [](DerReader& r) { return read_ia5_string(r).has_value(); });
    with_reader(rest, flags, [](DerReader& r) { return read_printable_string(r).has_value(); });
    with_reader(rest, flags, [](DerReader& r) { return read_object_identifier(r).has_value(); });
    with_reader(rest, flags, [](DerReader& r) { return read_utc_time(r).has_value(); });
    with_reader(rest, flags, [](DerReader& r) { return read_generalized_time(r).has_value(); });
    with_reader(rest, flags, [](DerReader& r) { return r.peek_value_size().has_value(); });
    with_reader(rest, flags, [](DerReader& r) { return Asn1Node::decode(r).has_value(); });
    with_reader(rest, flags, [](DerReader& r) { return r.open_constructed().has_value(); });

    if (auto oid = ObjectIdentifier::from_der_content(input)) {
        check(ObjectIdentifier::from_der_content(oid.value().to_der_content()).value() == oid.value());
        check(ObjectIdentifier::from_text(oid.value().to_dotted_string()).value() == oid.value());
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto oid = ObjectIdentifier::from_text(text)) check(ObjectIdentifier::from_text(oid.value().to_dotted_string()).value() == oid.value());
    // The digits are not checked on reading, so a date read may lie outside what its form can write.
    if (auto date = UTCTime::from_content(input)) {
        if (auto content = UTCTime::to_content(date.value())) check(UTCTime::from_content(content.value()).value() == date.value());
    }
    if (auto date = GeneralizedTime::from_content(input)) {
        if (auto content = GeneralizedTime::to_content(date.value())) check(GeneralizedTime::from_content(content.value()).value() == date.value());
    }
    (void)check_utf8(input);
    return 0;
}
