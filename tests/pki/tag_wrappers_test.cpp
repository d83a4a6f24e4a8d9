// The tag wrappers on both sides, and the record idiom of the headers' contracts.
#include "pki/asn1/tag_wrappers.h"

#include <gtest/gtest.h>

#include "pki/asn1/date.h"

namespace pki {
namespace {

using Bytes = std::vector<uint8_t>;

// SEQUENCE { algorithm OID, id [0] IMPLICIT OCTET STRING OPTIONAL, serial [1] EXPLICIT INTEGER }
struct KeyRef {
    ObjectIdentifierAsn1 algorithm;
    Implicit<ContextTag0<OctetStringAsn1>> id;
    ApplicationTag1<IntegerAsn1> serial;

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
            PKI_TRY_ASSIGN(k.algorithm, c.next_required_element<ObjectIdentifierAsn1>(0, "struct KeyRef with 3 elements"));
            PKI_TRY_ASSIGN(k.id, c.next_implicit_element<ContextTag0<OctetStringAsn1>>());
            PKI_TRY_ASSIGN(k.serial, c.next_required_element<ApplicationTag1<IntegerAsn1>>(2, "struct KeyRef with 3 elements"));
            return k;
        });
    }
    bool operator==(const KeyRef&) const = default;
};

TEST(RecordIdiom, KeyRefRoundTripsWithAndWithoutTheOptionalField) {
    KeyRef with{{ObjectIdentifier::from_text("2.5.4.3").value()}, {ContextTag0<OctetStringAsn1>{{{0xAB}}}},
                {IntegerAsn1{{0x05}}}};
    const Bytes with_der = {0x30, 0x0D, 0x06, 0x03, 0x55, 0x04, 0x03, 0x80, 0x01, 0xAB, 0xA1, 0x03, 0x02, 0x01, 0x05};
    EXPECT_EQ(der::to_bytes(with).value(), with_der);
    EXPECT_EQ(der::from_der<KeyRef>(with_der).value(), with);

    KeyRef without = with;
    without.id.value.reset();
    const Bytes without_der = {0x30, 0x0A, 0x06, 0x03, 0x55, 0x04, 0x03, 0xA1, 0x03, 0x02, 0x01, 0x05};
    EXPECT_EQ(der::to_bytes(without).value(), without_der);
    EXPECT_EQ(der::from_der<KeyRef>(without_der).value(), without);

    const Bytes short_der = {0x30, 0x05, 0x06, 0x03, 0x55, 0x04, 0x03};
    EXPECT_EQ(der::from_der<KeyRef>(short_der).error().to_string(),
              "Message(\"invalid length 2, expected struct KeyRef with 3 elements\")");
}

} // namespace
} // namespace pki
