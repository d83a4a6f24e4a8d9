// The tag wrappers on both sides, and the record idiom of the headers' contracts.
#include "pki/asn1/tag_wrappers.h"

#include <gtest/gtest.h>

#include "pki/asn1/date.h"

namespace pki {
namespace {

using Bytes = std::vector<uint8_t>;

// SEQUENCE { algorithm OID, id [0] IMPLICIT OCTET STRING OPTIONAL, serial [1] EXPLICIT INTEGER }
struct KeyRef {
    // The OID and the serial are required. The id may be absent, and its tag is what tells a
    // reader whether it is there.
    ObjectIdentifierAsn1 algorithm;
    Implicit<ContextTag0<OctetStringAsn1>> id;
    ApplicationTag1<IntegerAsn1> serial;

    // Writes the elements in the order decode reads them. An absent id adds no bytes, so the
    // serial then directly follows the OID.
    Result<uint64_t, DerError> encode(DerWriter& w) const {
        auto seq = w.begin_constructed();
        PKI_TRY(seq.write_element(algorithm));
        PKI_TRY(seq.write_element(id));
        PKI_TRY(seq.write_element(serial));
        return seq.end();
    }
    static Result<KeyRef, DerError> decode(DerReader& r) {
        return read_constructed(r, [](ElementCursor& c) -> Result<KeyRef, DerError> {
            KeyRef k;
            // The number is the element's position in the record, and the text says what was
            // expected; both end up in the error when the element is missing.
            PKI_TRY_ASSIGN(k.algorithm, c.next_required_element<ObjectIdentifierAsn1>(0, "struct KeyRef with 3 elements"));
            // Looks for tag 0x80. When the next element has another tag, id stays empty and that
            // element is left for the serial.
            PKI_TRY_ASSIGN(k.id, c.next_implicit_element<ContextTag0<OctetStringAsn1>>());
            // The position stays 2 even when id is absent, because it counts the record's fields
            // and not the elements found.
            PKI_TRY_ASSIGN(k.serial, c.next_required_element<ApplicationTag1<IntegerAsn1>>(2, "struct KeyRef with 3 elements"));
            return k;
        });
    }
    bool operator==(const KeyRef&) const = default;
};

TEST(RecordIdiom, KeyRefRoundTripsWithAndWithoutTheOptionalField) {
    KeyRef with{{ObjectIdentifier::from_text("2.5.4.3").value()}, {ContextTag0<OctetStringAsn1>{{{0xAB}}}},
                {IntegerAsn1{{0x05}}}};
    // The outer length 0x0D is 13: 5 bytes for the OID, 3 for id and 5 for the serial. The id has
    // its tag replaced (80 01 AB), while the serial keeps its INTEGER inside A1 03.
    const Bytes with_der = {0x30, 0x0D, 0x06, 0x03, 0x55, 0x04, 0x03, 0x80, 0x01, 0xAB, 0xA1, 0x03, 0x02, 0x01, 0x05};
    EXPECT_EQ(der::to_bytes(with).value(), with_der);
    EXPECT_EQ(der::from_der<KeyRef>(with_der).value(), with);

    KeyRef without = with;
    without.id.value.reset();
    // Without id the length falls by 3, from 13 to 10 (0x0A).
    const Bytes without_der = {0x30, 0x0A, 0x06, 0x03, 0x55, 0x04, 0x03, 0xA1, 0x03, 0x02, 0x01, 0x05};
    EXPECT_EQ(der::to_bytes(without).value(), without_der);
    EXPECT_EQ(der::from_der<KeyRef>(without_der).value(), without);

    // Holds the OID alone. The missing id is accepted, and the missing serial is reported as
    // position 2 although one element was read.
    const Bytes short_der = {0x30, 0x05, 0x06, 0x03, 0x55, 0x04, 0x03};
    EXPECT_EQ(der::from_der<KeyRef>(short_der).error().to_string(),
              "Message(\"invalid length 2, expected struct KeyRef with 3 elements\")");
}

} // namespace
} // namespace pki

namespace pki {
namespace {

// SEQUENCE { INTEGER } for the wrapper cases.
struct OneInteger {
    // Used in both directions: as the content of containers and as a record placed under an
    // implicit tag.
    IntegerAsn1 value;
    Result<uint64_t, DerError> encode(DerWriter& w) const {
        auto seq = w.begin_constructed();
        PKI_TRY(seq.write_element(value));
        return seq.end();
    }
    static Result<OneInteger, DerError> decode(DerReader& r) {
        return read_constructed(r, [](ElementCursor& c) -> Result<OneInteger, DerError> {
            PKI_TRY_ASSIGN(IntegerAsn1 v, c.next_required_element<IntegerAsn1>(0, "struct OneInteger with 1 element"));
            return OneInteger{std::move(v)};
        });
    }
    bool operator==(const OneInteger&) const = default;
};

// A record of one element of any encodable type, for the writer cases.
template <typename T> struct Holder {
    // Encoding asks nothing of T except that write_element accepts it, so a wrapper can be tested
    // as a member of a record.
    T field;
    Result<uint64_t, DerError> encode(DerWriter& w) const {
        auto seq = w.begin_constructed();
        PKI_TRY(seq.write_element(field));
        return seq.end();
    }
};
// Lets Holder{value} take T from its argument, which keeps the nested wrapper types out of the
// call.
template <typename T> Holder(T) -> Holder<T>;

// SEQUENCE { NULL }.
struct Holder2 {
    // Has a decoder and no encoder, so it serves the reading cases. The NULL is checked and then
    // dropped, as there is no value to keep.
    static Result<Holder2, DerError> decode(DerReader& r) {
        return read_constructed(r, [](ElementCursor& c) -> Result<Holder2, DerError> {
            PKI_TRY(c.next_required_element<Null>(0, "struct Holder2 with 1 element"));
            return Holder2{};
        });
    }
};

// Appends n equal bytes to a literal header, so that long encodings can be compared whole. The
// head is taken by value and the caller's bytes stay unchanged.
Bytes filled(Bytes head, size_t n, uint8_t byte = 0x5A) {
    head.insert(head.end(), n, byte);
    return head;
}

// A failed encoding is recorded with its error text and gives empty bytes, so the comparison in
// the caller fails too.
template <typename T> Bytes encoded(const T& value) {
    auto r = der::to_bytes(value);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? r.value() : Bytes{};
}

TEST(WriterWrappers, BytesOfEachWrapper) {
    const Bytes b200(200, 0x5A);
    // A context tag replaces the value's own tag: 04 becomes 80 and the length still counts just
    // the content.
    EXPECT_EQ(encoded(ContextTag0<OctetStringAsn1>{{{0x01, 0x02}}}), (Bytes{0x80, 0x02, 0x01, 0x02}));
    EXPECT_EQ(encoded(ContextTag2<IntegerAsn1>{{{0x05}}}), (Bytes{0x82, 0x01, 0x05}));
    // An application tag goes around the whole element, so the INTEGER 02 01 02 remains and its 3
    // bytes are the outer length.
    EXPECT_EQ(encoded(ApplicationTag0<uint8_t>{2}), (Bytes{0xA0, 0x03, 0x02, 0x01, 0x02}));
    // The list adds its own SEQUENCE: two strings of 2 + 3 bytes give 0x0A, and that header brings
    // the outer length to 0x0C.
    EXPECT_EQ(encoded(ApplicationTag3<std::vector<OctetStringAsn1>>{{{{1, 2, 3}}, {{4, 5, 6}}}}),
              (Bytes{0xA3, 0x0C, 0x30, 0x0A, 0x04, 0x03, 1, 2, 3, 0x04, 0x03, 4, 5, 6}));
    EXPECT_EQ(encoded(OctetStringAsn1Container<Holder<bool>>{{true}}), (Bytes{0x04, 0x05, 0x30, 0x03, 0x01, 0x01, 0xFF}));
    EXPECT_EQ(encoded(OctetStringAsn1Container<OctetStringAsn1>{{{0xAA, 0xBB}}}), (Bytes{0x04, 0x04, 0x04, 0x02, 0xAA, 0xBB}));
    // A BIT STRING starts with its count of unused bits. This 00 byte belongs to the length: 1 + 5
    // = 6.
    EXPECT_EQ(encoded(BitStringAsn1Container<OneInteger>{{{{0x05}}}}),
              (Bytes{0x03, 0x06, 0x00, 0x30, 0x03, 0x02, 0x01, 0x05}));
    // The wrappers nest outside in: the explicit tag holds an element whose own tag was already
    // replaced by 81.
    EXPECT_EQ(encoded(ApplicationTag1<ContextTag1<OctetStringAsn1>>{{{{0x61, 0x62, 0x63}}}}),
              (Bytes{0xA1, 0x05, 0x81, 0x03, 0x61, 0x62, 0x63}));
    EXPECT_EQ(encoded(ApplicationTag0<BitStringAsn1Container<OctetStringAsn1>>{{{{0x01}}}}),
              (Bytes{0xA0, 0x06, 0x03, 0x04, 0x00, 0x04, 0x01, 0x01}));
    // Raw DER is already a complete element, so it is written without a further header.
    EXPECT_EQ(encoded(Asn1RawDer{{0x05, 0x00}}), (Bytes{0x05, 0x00}));
    EXPECT_EQ(encoded(ApplicationTag0<Asn1RawDer>{{{0x05, 0x00}}}), (Bytes{0xA0, 0x02, 0x05, 0x00}));
    // A bare header has length 0, and the wrapped value contributes no bytes.
    EXPECT_EQ(encoded(HeaderOnly<ApplicationTag0<Asn1RawDer>>{}), (Bytes{0xA0, 0x00}));
    // Lengths from 128 need the long form: 200 is written as 81 C8.
    EXPECT_EQ(encoded(ContextTag7<OctetStringAsn1>{{b200}}), filled({0x87, 0x81, 0xC8}, 200));
    // The inner header takes 4 bytes for 296 (0x128) bytes of content, so the outer length is 300,
    // or 0x12C.
    EXPECT_EQ(encoded(ApplicationTag0<OctetStringAsn1>{{Bytes(296, 0x5A)}}), filled({0xA0, 0x82, 0x01, 0x2C, 0x04, 0x82, 0x01, 0x28}, 296));
    // These two rows sit on either side of the short form's limit. 125 bytes plus a 2-byte header
    // and the unused-bits byte make 128, written as 81 80; with 124 the sum is 127 and fits in one
    // byte, 7F.
    EXPECT_EQ(encoded(BitStringAsn1Container<OctetStringAsn1>{{Bytes(125, 0x5A)}}), filled({0x03, 0x81, 0x80, 0x00, 0x04, 0x7D}, 125));
    EXPECT_EQ(encoded(BitStringAsn1Container<OctetStringAsn1>{{Bytes(124, 0x5A)}}), filled({0x03, 0x7F, 0x00, 0x04, 0x7C}, 124));
}

TEST(WriterWrappers, ListsTakeTheirTagAndTheNextElementIsASequenceAgain) {
    struct Two {
        // The SET comes first on purpose of the order: its tag 31 must apply to this list alone,
        // and the plain list after it must be written with 30.
        Asn1SetOf<bool> set;
        std::vector<bool> list;
        Result<uint64_t, DerError> encode(DerWriter& w) const {
            auto seq = w.begin_constructed();
            PKI_TRY(seq.write_element(set));
            PKI_TRY(seq.write_element(list));
            return seq.end();
        }
    };
    EXPECT_EQ(encoded(Two{{{true, false}}, {true}}),
              (Bytes{0x30, 0x0D, 0x31, 0x06, 0x01, 0x01, 0xFF, 0x01, 0x01, 0x00, 0x30, 0x03, 0x01, 0x01, 0xFF}));
    // An empty list still writes its header.
    EXPECT_EQ(encoded(Asn1SequenceOf<bool>{{}}), (Bytes{0x30, 0x00}));
}

// A constructed value under an implicit tag is written with the constructed bit, 0xA0+N (the literal form 0x84 is
// not valid DER and does not read back).
TEST(WriterWrappers, ImplicitlyTaggedRecordIsConstructed) {
    // Its content is one octet string of 5 bytes, 04 03 01 02 03, which the wrapped form below
    // must keep unchanged.
    struct FiveBytes {
        Result<uint64_t, DerError> encode(DerWriter& w) const {
            auto seq = w.begin_constructed();
            PKI_TRY(seq.write_element(OctetStringAsn1{{1, 2, 3}}));
            return seq.end();
        }
    };
    // The record's 30 is replaced by A4 and not put inside it, so the length is 5 and not 7.
    EXPECT_EQ(encoded(ContextTag4<FiveBytes>{}), (Bytes{0xA4, 0x05, 0x04, 0x03, 1, 2, 3}));
    // The same holds for a SET: its 31 gives way to A5.
    EXPECT_EQ(encoded(ContextTag5<Asn1SetOf<bool>>{{{true}}}), (Bytes{0xA5, 0x03, 0x01, 0x01, 0xFF}));
    // And it reads back through the same wrapper (record with its one INTEGER directly inside).
    const Bytes own = {0xA1, 0x03, 0x02, 0x01, 0x05};
    // The chain unwraps the result, then the tag wrapper, then the record's field, down to the
    // integer's content bytes.
    EXPECT_EQ(der::from_der<ContextTag1<OneInteger>>(own).value().value.value.content, (Bytes{0x05}));
    EXPECT_EQ(encoded(ContextTag1<OneInteger>{{{{0x05}}}}), own);
}

TEST(WriterWrappers, ByNameTable) {
    const OctetStringAsn1 one{{0x01}};
    // Each call gets a fresh writer, so a wrapper left pending by one name cannot affect the next.
    const auto by_name = [&](std::string_view name) {
        Bytes out;
        DerWriter w(out);
        EXPECT_TRUE(write_wrapped(w, name, one));
        return out;
    };
    // Names outside the table change nothing.
    for (const char* name : {"Extensions", "OctetStringAsn1", "Implicit", "ContextTag16", "contexttag1", "ContextTag01",
                             "ContextTag1 ", "ApplicationTag", "ContextTag-1", "Asn1setOf", ""})
        EXPECT_EQ(by_name(name), (Bytes{0x04, 0x01, 0x01})) << name;
    // Both families cover the numbers 0 to 15. The context form swaps the tag, giving 80 to 8F,
    // and the application form wraps the 3-byte element, giving A0 to AF.
    for (int n = 0; n <= 15; ++n) {
        EXPECT_EQ(by_name("ContextTag" + std::to_string(n)), (Bytes{static_cast<uint8_t>(0x80 + n), 0x01, 0x01})) << n;
        EXPECT_EQ(by_name("ApplicationTag" + std::to_string(n)),
                  (Bytes{static_cast<uint8_t>(0xA0 + n), 0x03, 0x04, 0x01, 0x01}))
            << n;
    }
    // The container names add a header around the octet string, and the type names just swap its
    // tag, so BitStringAsn1 gets no unused-bits byte. HeaderOnly and Asn1RawDer leave the content
    // byte alone.
    const struct {
        const char* name;
        Bytes bytes;
    } table[] = {
        {"BitStringAsn1Container", {0x03, 0x04, 0x00, 0x04, 0x01, 0x01}},
        {"OctetStringAsn1Container", {0x04, 0x03, 0x04, 0x01, 0x01}},
        {"IntegerAsn1", {0x02, 0x01, 0x01}},
        {"BitStringAsn1", {0x03, 0x01, 0x01}},
        {"ObjectIdentifierAsn1", {0x06, 0x01, 0x01}},
        {"Utf8StringAsn1", {0x0C, 0x01, 0x01}},
        {"NumericStringAsn1", {0x12, 0x01, 0x01}},
        {"PrintableStringAsn1", {0x13, 0x01, 0x01}},
        {"IA5StringAsn1", {0x16, 0x01, 0x01}},
        {"UTCTimeAsn1", {0x17, 0x01, 0x01}},
        {"GeneralizedTimeAsn1", {0x18, 0x01, 0x01}},
        {"HeaderOnly", {0x01}},
        {"Asn1RawDer", {0x01}},
    };
    for (const auto& c : table) EXPECT_EQ(by_name(c.name), c.bytes) << c.name;
    Bytes out;
    DerWriter w(out);
    // The list names set the tag for the writer's next constructed value; nothing is written yet.
    apply_writer_wrapper(w, "Asn1SequenceOf");
    apply_writer_wrapper(w, "Asn1SetOf");
    EXPECT_EQ(w.constructed_tag(), 0x31); // a later name replaces the earlier
    ASSERT_TRUE(write_wrapped(w, "IntegerAsn1", IntegerAsn1{{0x05}}));
    // The tag chosen by "IntegerAsn1" lasts for one element. Afterwards the writer is back at 04,
    // the OCTET STRING tag.
    EXPECT_EQ(w.primitive_tag(), 0x04);
}

TEST(WriterWrappers, AbsentOptionalWritesNothing) {
    // An absent optional suppresses the wrappers inside it as well, so not even a tag is written.
    EXPECT_EQ(encoded(Implicit<ApplicationTag1<ContextTag2<IntegerAsn1>>>{}), Bytes{});
    // Inside a record the absent element leaves an empty SEQUENCE.
    EXPECT_EQ(encoded(Holder{Implicit<HeaderOnly<ApplicationTag0<Asn1RawDer>>>{}}), (Bytes{0x30, 0x00}));
}

// Reading: what each wrapper expects ahead of its value.
template <typename T> std::string read_outcome(const Bytes& input) {
    // Reduces a result of any type to text. All instances share one signature, which lets the
    // table below hold them as plain function pointers.
    auto r = der::from_der<T>(input);
    return r ? std::string("ok") : r.error().to_string();
}

TEST(ReaderWrappers, ExpectedHeaders) {
    const struct {
        const char* what;
        // Chooses the type to read; the rows then vary the input against it.
        std::string (*read)(const Bytes&);
        Bytes input;
        // Several rows fix what the reader tolerates: an unwrapped INTEGER accepts a context tag,
        // an explicit tag may count two more bytes than its element uses, a container accepts an
        // unused-bits count of 7, and SEQUENCE and SET headers are interchangeable for lists and
        // records. A wrapper's own tag must match.
        std::string outcome;
    } cases[] = {
        {"ContextTag2 INTEGER", read_outcome<ContextTag2<IntegerAsn1>>, {0x82, 0x01, 0x05}, "ok"},
        {"ContextTag2 over universal", read_outcome<ContextTag2<IntegerAsn1>>, {0x02, 0x01, 0x05}, "InvalidData"},
        {"ContextTag2 over [1]", read_outcome<ContextTag2<IntegerAsn1>>, {0x81, 0x01, 0x05}, "InvalidData"},
        {"ContextTag2 over explicit", read_outcome<ContextTag2<IntegerAsn1>>, {0xA2, 0x03, 0x02, 0x01, 0x05}, "InvalidData"},
        {"unwrapped INTEGER under context tag", read_outcome<IntegerAsn1>, {0x82, 0x01, 0x05}, "ok"},
        {"ApplicationTag0", read_outcome<ApplicationTag0<IntegerAsn1>>, {0xA0, 0x03, 0x02, 0x01, 0x02}, "ok"},
        {"ApplicationTag0 long header", read_outcome<ApplicationTag0<IntegerAsn1>>, {0xA0, 0x05, 0x02, 0x01, 0x02, 0xEE, 0xEE}, "ok"},
        {"BitString container", read_outcome<BitStringAsn1Container<Holder2>>, {0x03, 0x05, 0x00, 0x30, 0x02, 0x05, 0x00}, "ok"},
        {"BitString container, unused bits 7", read_outcome<BitStringAsn1Container<Holder2>>, {0x03, 0x05, 0x07, 0x30, 0x02, 0x05, 0x00}, "ok"},
        {"OctetString container over BIT STRING", read_outcome<OctetStringAsn1Container<Holder2>>, {0x03, 0x05, 0x00, 0x30, 0x02, 0x05, 0x00}, "InvalidData"},
        {"two explicit tags", read_outcome<ApplicationTag1<ApplicationTag4<Holder2>>>, {0xA1, 0x06, 0xA4, 0x04, 0x30, 0x02, 0x05, 0x00}, "ok"},
        {"two explicit tags swapped", read_outcome<ApplicationTag1<ApplicationTag4<Holder2>>>, {0xA4, 0x06, 0xA1, 0x04, 0x30, 0x02, 0x05, 0x00}, "InvalidData"},
        // A record under an implicit tag: the context header is its own (DER form A1, older writers' 81).
        {"implicit record, DER form", read_outcome<ContextTag1<OneInteger>>, {0xA1, 0x03, 0x02, 0x01, 0x05}, "ok"},
        {"implicit record, primitive form", read_outcome<ContextTag1<OneInteger>>, {0x81, 0x03, 0x02, 0x01, 0x05}, "ok"},
        {"implicit record with a header of its own inside", read_outcome<ContextTag1<OneInteger>>, {0x81, 0x05, 0x30, 0x03, 0x02, 0x01, 0x05}, "InvalidData"},
        {"implicit record, other number", read_outcome<ContextTag1<OneInteger>>, {0xA2, 0x03, 0x02, 0x01, 0x05}, "InvalidData"},
        {"SEQUENCE read from a SET header", read_outcome<OneInteger>, {0x31, 0x03, 0x02, 0x01, 0x05}, "ok"},
        {"SET read from a SEQUENCE header", read_outcome<Asn1SetOf<IntegerAsn1>>, {0x30, 0x03, 0x02, 0x01, 0x05}, "ok"},
        {"record from OCTET STRING header", read_outcome<OneInteger>, {0x04, 0x03, 0x02, 0x01, 0x05}, "InvalidData"},
        {"raw DER", read_outcome<Asn1RawDer>, {0x30, 0x00}, "ok"},
        {"raw DER under explicit tag", read_outcome<ApplicationTag0<Asn1RawDer>>, {0xA0, 0x02, 0x05, 0x00}, "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.outcome) << c.what;
}

TEST(ReaderWrappers, ValuesBehindWrappers) {
    const Bytes explicit_raw = {0xA0, 0x02, 0x05, 0x00};
    // The explicit header is removed and the raw value keeps the inner element complete, including
    // its tag and length.
    EXPECT_EQ(der::from_der<ApplicationTag0<Asn1RawDer>>(explicit_raw).value().value.bytes, (Bytes{0x05, 0x00}));
    const Bytes container = {0x03, 0x06, 0x00, 0x30, 0x03, 0x02, 0x01, 0x05};
    // The unused-bits byte is skipped before the record is read, so the integer comes out as the
    // single byte 05.
    EXPECT_EQ(der::from_der<BitStringAsn1Container<OneInteger>>(container).value().value.value.content, (Bytes{0x05}));
    // HeaderOnly lets an identifier reader take a bare header's two bytes; it writes a bare header.
    const Bytes bare = {0x30, 0x2A};
    // The two bytes are taken as identifier content instead of as a SEQUENCE header: 0x30 is 48 =
    // 1 * 40 + 8, giving 1.8, and 0x2A gives 42.
    const auto oid = der::from_der<HeaderOnly<ObjectIdentifierAsn1>>(bare);
    ASSERT_TRUE(oid) << oid.error().to_string();
    EXPECT_EQ(oid.value().value.oid.to_dotted_string(), "1.8.42");
    // Writing is not the inverse here: the identifier's own tag 06 is used and its content is left
    // out.
    EXPECT_EQ(der::to_bytes(oid.value()).value(), (Bytes{0x06, 0x00}));
}

TEST(ReaderWrappers, ByNameTable) {
    // The reader has no input, so this shows just what the name queued. The headers are copied out
    // before the reader goes out of scope.
    const auto pending_after = [](std::string_view name) {
        const Bytes none;
        auto r = DerReader::from_bytes(none);
        apply_reader_wrapper(r, name);
        return Bytes(r.pending_headers().begin(), r.pending_headers().end());
    };
    // A name queues one expected tag byte, with the same numbering as on the writing side.
    for (int n = 0; n <= 15; ++n) {
        EXPECT_EQ(pending_after("ContextTag" + std::to_string(n)), (Bytes{static_cast<uint8_t>(0x80 + n)}));
        EXPECT_EQ(pending_after("ApplicationTag" + std::to_string(n)), (Bytes{static_cast<uint8_t>(0xA0 + n)}));
    }
    EXPECT_EQ(pending_after("BitStringAsn1Container"), (Bytes{0x03}));
    EXPECT_EQ(pending_after("OctetStringAsn1Container"), (Bytes{0x04}));
    // The list and type names steer the writer but queue nothing for a reader. Names outside the
    // table, including a number with a leading zero, are ignored.
    for (const char* name : {"Implicit", "Asn1SequenceOf", "Asn1SetOf", "IntegerAsn1", "ContextTag16", "contextTag1", "ContextTag01"})
        EXPECT_EQ(pending_after(name), Bytes{}) << name;

    const Bytes input = {0x02, 0x01, 0x05};
    auto r = DerReader::from_bytes(input);
    // The byte-string reader still parses the header and returns the content; the flag stays set
    // for a later reader.
    auto v = read_wrapped(r, "HeaderOnly", [](DerReader& rr) { return read_byte_string(rr); });
    EXPECT_EQ(v.value(), (Bytes{0x05}));
    EXPECT_TRUE(r.header_only()); // only the identifier and date readers consume it
    auto s = DerReader::from_bytes(input);
    // With raw DER pending, the same reader returns the whole element with its header. Unlike
    // HeaderOnly, this flag is cleared by the read, so it covers one value.
    auto raw = read_wrapped(s, "Asn1RawDer", [](DerReader& rr) { return read_byte_string(rr); });
    EXPECT_EQ(raw.value(), input);
    EXPECT_FALSE(s.raw_der());
}

} // namespace
} // namespace pki
