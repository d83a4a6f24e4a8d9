// The element steps over a constructed value's content, lists, and the optional-field step with its recovery.
#include "pki/asn1/element_cursor.h"

#include <gtest/gtest.h>

#include "pki/asn1/tag_wrappers.h"

namespace pki {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(ElementCursor, BudgetCharging) {
    const Bytes input = {0x02, 0x01, 0x05};
    {
        auto r = DerReader::from_bytes(input);
        ElementCursor c(r, 3);
        auto first = c.next_element<IntegerAsn1>();
        ASSERT_TRUE(first && first.value());
        EXPECT_EQ(first.value()->content, (Bytes{0x05}));
        EXPECT_EQ(c.remaining(), 0u);
        auto none = c.next_element<IntegerAsn1>();
        ASSERT_TRUE(none);
        EXPECT_FALSE(none.value().has_value());
    }
    {
        auto r = DerReader::from_bytes(input);
        ElementCursor c(r, 2);
        EXPECT_EQ(c.next_element<IntegerAsn1>().error(), DerError::truncated_data());
    }
    {
        auto r = DerReader::from_bytes(input);
        ElementCursor c(r, 0);
        EXPECT_FALSE(c.next_element<IntegerAsn1>().value().has_value());
        EXPECT_EQ(r.position(), 0u);
    }
    {
        // The explicit header's length is not checked: 5 bytes are charged, the last two stay in the input.
        const Bytes longer = {0xA0, 0x05, 0x02, 0x01, 0x02, 0xEE, 0xEE};
        auto r = DerReader::from_bytes(longer);
        ElementCursor c(r, 7);
        auto v = c.next_element<ApplicationTag0<IntegerAsn1>>();
        ASSERT_TRUE(v && v.value());
        EXPECT_EQ(v.value()->value.content, (Bytes{0x02}));
        EXPECT_EQ(c.remaining(), 2u);
    }
    {
        // A container's header and unused-bits byte are charged too.
        const Bytes container = {0x03, 0x05, 0x00, 0x30, 0x02, 0x05, 0x00};
        auto r = DerReader::from_bytes(container);
        r.push_pending_header(0x03);
        auto inner = read_constructed(r, [](ElementCursor& c) -> Result<uint64_t, DerError> { return c.remaining(); });
        EXPECT_EQ(inner.value(), 2u);
    }
}

TEST(ElementCursor, ListYieldsItemsInOrder) {
    const Bytes input = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02};
    auto list = der::from_der<std::vector<IntegerAsn1>>(input);
    ASSERT_TRUE(list);
    ASSERT_EQ(list.value().size(), 2u);
    EXPECT_EQ(list.value()[1].content, (Bytes{0x02}));
    const Bytes past_end = {0x30, 0x04, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02};
    EXPECT_EQ(der::from_der<std::vector<IntegerAsn1>>(past_end).error(), DerError::truncated_data());
    const Bytes cut = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02};
    EXPECT_EQ(der::from_der<std::vector<IntegerAsn1>>(cut).error(), DerError::truncated_data());
    // A list of optional items whose item consumes nothing would never end.
    const Bytes odd = {0x30, 0x02, 0x05, 0x00};
    EXPECT_EQ(der::from_der<std::vector<Implicit<bool>>>(odd).error(), DerError::invalid_data());
}

TEST(ElementCursor, OptionalFieldSteps) {
    // SEQUENCE { flag BOOLEAN OPTIONAL, data OCTET STRING }: the first step fails on 04, nothing is consumed.
    const Bytes input = {0x30, 0x03, 0x04, 0x01, 0x00};
    auto r = DerReader::from_bytes(input);
    auto fields = read_constructed(r, [](ElementCursor& c) -> Result<std::pair<Implicit<bool>, OctetStringAsn1>, DerError> {
        PKI_TRY_ASSIGN(Implicit<bool> flag, c.next_implicit_element<bool>());
        EXPECT_EQ(c.remaining(), 3u);
        PKI_TRY_ASSIGN(OctetStringAsn1 data, c.next_required_element<OctetStringAsn1>(1, "struct X with 2 elements"));
        return std::pair{flag, data};
    });
    ASSERT_TRUE(fields) << fields.error().to_string();
    EXPECT_FALSE(fields.value().first.value.has_value());
    EXPECT_EQ(fields.value().second.content, (Bytes{0x00}));

    // A failed attempt that consumed its value: absent, and its bytes are charged.
    const Bytes bad_bool = {0x01, 0x01, 0x05};
    auto s = DerReader::from_bytes(bad_bool);
    ElementCursor c(s, 3);
    auto absent = c.next_implicit_element<bool>();
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent.value().value.has_value());
    EXPECT_EQ(c.remaining(), 0u);
    auto t = DerReader::from_bytes(bad_bool);
    ElementCursor short_budget(t, 2);
    EXPECT_EQ(short_budget.next_implicit_element<bool>().error(), DerError::truncated_data());
}

// SEQUENCE { a [0] IMPLICIT OCTET STRING OPTIONAL, b [1] EXPLICIT INTEGER OPTIONAL, c [2] IMPLICIT INTEGER
// OPTIONAL }, the shape of an AuthorityKeyIdentifier.
struct ThreeOptional {
    Implicit<ContextTag0<OctetStringAsn1>> a;
    Implicit<ApplicationTag1<IntegerAsn1>> b;
    Implicit<ContextTag2<IntegerAsn1>> c;

    Result<uint64_t, DerError> encode(DerWriter& w) const {
        auto seq = w.begin_constructed();
        PKI_TRY(seq.write_element(a));
        PKI_TRY(seq.write_element(b));
        PKI_TRY(seq.write_element(c));
        return seq.end();
    }
    static Result<ThreeOptional, DerError> decode(DerReader& r) {
        return read_constructed(r, [](ElementCursor& e) -> Result<ThreeOptional, DerError> {
            ThreeOptional v;
            PKI_TRY_ASSIGN(v.a, e.next_implicit_element<ContextTag0<OctetStringAsn1>>());
            PKI_TRY_ASSIGN(v.b, e.next_implicit_element<ApplicationTag1<IntegerAsn1>>());
            PKI_TRY_ASSIGN(v.c, e.next_implicit_element<ContextTag2<IntegerAsn1>>());
            return v;
        });
    }
};

// A failed attempt at the first field must not leave its pending [0] behind for the next field's header check:
// with it left, [1] and [2] were lost and the record re-encoded as 30 00.
TEST(ElementCursor, FailedOptionalAttemptRestoresPendingHeaders) {
    const Bytes only_last_two = {0x30, 0x08, 0xA1, 0x03, 0x02, 0x01, 0x07, 0x82, 0x01, 0x09};
    auto v = der::from_der<ThreeOptional>(only_last_two);
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_FALSE(v.value().a.value.has_value());
    ASSERT_TRUE(v.value().b.value.has_value());
    EXPECT_EQ(v.value().b.value->value.content, (Bytes{0x07}));
    ASSERT_TRUE(v.value().c.value.has_value());
    EXPECT_EQ(v.value().c.value->value.content, (Bytes{0x09}));
    EXPECT_EQ(der::to_bytes(v.value()).value(), only_last_two);

    const Bytes only_last = {0x30, 0x03, 0x82, 0x01, 0x09};
    auto w = der::from_der<ThreeOptional>(only_last);
    ASSERT_TRUE(w);
    EXPECT_TRUE(w.value().c.value.has_value());
    EXPECT_EQ(der::to_bytes(w.value()).value(), only_last);

    const Bytes all = {0x30, 0x0B, 0x80, 0x01, 0xAA, 0xA1, 0x03, 0x02, 0x01, 0x07, 0x82, 0x01, 0x09};
    EXPECT_EQ(der::to_bytes(der::from_der<ThreeOptional>(all).value()).value(), all);
}

TEST(ElementCursor, FailedOptionalAttemptRestoresBothFlags) {
    {
        // header_only stays set when the identifier reader fails on its content.
        const Bytes bad_oid = {0x06, 0x01, 0x78};
        auto r = DerReader::from_bytes(bad_oid);
        ElementCursor c(r, 3);
        auto v = c.next_implicit_element<HeaderOnly<ObjectIdentifierAsn1>>();
        ASSERT_TRUE(v);
        EXPECT_FALSE(v.value().value.has_value());
        EXPECT_FALSE(r.header_only());
    }
    {
        // raw_der stays set when the implicit header under it does not match.
        const Bytes other = {0x04, 0x01, 0x00};
        auto r = DerReader::from_bytes(other);
        ElementCursor c(r, 3);
        auto v = c.next_implicit_element<ContextTag0<Asn1RawDer>>();
        ASSERT_TRUE(v);
        EXPECT_FALSE(v.value().value.has_value());
        EXPECT_FALSE(r.raw_der());
        EXPECT_TRUE(r.pending_headers().empty());
        auto next = c.next_element<OctetStringAsn1>();
        ASSERT_TRUE(next && next.value());
        EXPECT_EQ(next.value()->content, (Bytes{0x00})); // read as itself, not as raw DER
    }
    {
        // try_read_optional for records with rules of their own: the state before the attempt comes back.
        const Bytes input = {0x81, 0x01, 0x00};
        auto r = DerReader::from_bytes(input);
        r.push_pending_header(0xA3);
        auto v = try_read_optional(r, [](DerReader& rr) {
            rr.push_pending_header(0x80);
            rr.set_header_only(true);
            return read_boolean(rr);
        });
        EXPECT_FALSE(v.has_value());
        EXPECT_EQ(Bytes(r.pending_headers().begin(), r.pending_headers().end()), (Bytes{0xA3}));
        EXPECT_FALSE(r.header_only());
    }
}

TEST(ElementCursor, RequiredElementText) {
    const Bytes empty = {0x30, 0x00};
    auto r = DerReader::from_bytes(empty);
    auto v = read_constructed(r, [](ElementCursor& c) { return c.next_required_element<bool>(0, "struct Validity with 2 elements"); });
    EXPECT_EQ(v.error().to_string(), "Message(\"invalid length 0, expected struct Validity with 2 elements\")");
}

} // namespace
} // namespace pki
