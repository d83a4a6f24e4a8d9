// DerWriter: primitive writes, pending headers and their lengths, the element writer and der::to_bytes.
#include "pki/der/der_writer.h"

#include <gtest/gtest.h>

#include <functional>

#include "pki/asn1/date.h"
#include "pki/asn1/values.h"

namespace pki {
namespace {

using Bytes = std::vector<uint8_t>;

struct Written {
    Bytes bytes;
    uint64_t count;
};

Written write(const std::function<Result<uint64_t, DerError>(DerWriter&)>& f) {
    Bytes out;
    DerWriter w(out);
    auto r = f(w);
    EXPECT_TRUE(r) << r.error().to_string();
    return {out, r ? r.value() : 0};
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Result<uint64_t, DerError> empty_record(DerWriter& w) { return w.begin_constructed().end(); }

TEST(DerWriter, WritesTable) {
    const Bytes b200(200, 0x11), b256(256, 0x22);
    const struct {
        const char* what;
        std::function<Result<uint64_t, DerError>(DerWriter&)> f;
        Bytes expected;
    } cases[] = {
        {"empty record", empty_record, {0x30, 0x00}},
        {"empty set", [](DerWriter& w) { w.set_constructed_tag(0x31); return empty_record(w); }, {0x31, 0x00}},
        {"true", [](DerWriter& w) { return w.write_boolean(true); }, {0x01, 0x01, 0xFF}},
        {"false", [](DerWriter& w) { return w.write_boolean(false); }, {0x01, 0x01, 0x00}},
        {"integer 0", [](DerWriter& w) { return w.write_unsigned_integer(0); }, {0x02, 0x01, 0x00}},
        {"integer 127", [](DerWriter& w) { return w.write_unsigned_integer(127); }, {0x02, 0x01, 0x7F}},
        {"integer 128", [](DerWriter& w) { return w.write_unsigned_integer(128); }, {0x02, 0x02, 0x00, 0x80}},
        {"integer 255", [](DerWriter& w) { return w.write_unsigned_integer(255); }, {0x02, 0x02, 0x00, 0xFF}},
        {"integer ignores primitive_tag", [](DerWriter& w) { w.set_primitive_tag(0x13); return w.write_unsigned_integer(1); }, {0x02, 0x01, 0x01}},
        {"null", [](DerWriter& w) { return w.write_null(); }, {0x05, 0x00}},
        {"text", [](DerWriter& w) { return w.write_text("abc"); }, {0x0C, 0x03, 0x61, 0x62, 0x63}},
        {"200 bytes", [&](DerWriter& w) { return w.write_bytes(b200); }, concat({0x04, 0x81, 0xC8}, b200)},
        {"256 bytes", [&](DerWriter& w) { return w.write_bytes(b256); }, concat({0x04, 0x82, 0x01, 0x00}, b256)},
        {"implicit", [](DerWriter& w) { w.push_pending_header(0x82); return w.write_unsigned_integer(5); }, {0x82, 0x01, 0x05}},
        {"explicit", [](DerWriter& w) { w.push_pending_header(0xA0); return w.write_unsigned_integer(2); }, {0xA0, 0x03, 0x02, 0x01, 0x02}},
        {"container", [](DerWriter& w) { w.push_pending_header(0x03); return empty_record(w); }, {0x03, 0x03, 0x00, 0x30, 0x00}},
        {"nested", [](DerWriter& w) { w.push_pending_header(0xA1); w.push_pending_header(0x03); return empty_record(w); },
         {0xA1, 0x05, 0x03, 0x03, 0x00, 0x30, 0x00}},
        {"explicit around implicit", [](DerWriter& w) { w.push_pending_header(0xA1); w.push_pending_header(0x82); return w.write_unsigned_integer(5); },
         {0xA1, 0x03, 0x82, 0x01, 0x05}},
        {"omit header", [](DerWriter& w) { w.set_omit_header(true); const Bytes h = {0xA0, 0x00}; return w.write_bytes(h); }, {0xA0, 0x00}},
        // A SEQUENCE under an implicit tag keeps its constructed bit: A4, as DER requires (not 84).
        {"implicit record", [](DerWriter& w) { w.push_pending_header(0x84); return empty_record(w); }, {0xA4, 0x00}},
        {"implicit set", [](DerWriter& w) { w.push_pending_header(0x8F); w.set_constructed_tag(0x31); return empty_record(w); }, {0xAF, 0x00}},
    };
    for (const auto& c : cases) {
        const Written got = write(c.f);
        EXPECT_EQ(got.bytes, c.expected) << c.what;
        EXPECT_EQ(got.count, c.expected.size()) << c.what;
    }
}

TEST(DerWriter, OneShotStateIsConsumed) {
    Bytes out;
    DerWriter w(out);
    w.set_omit_header(true);
    const Bytes h = {0xA0, 0x00}, one = {0x01};
    ASSERT_TRUE(w.write_bytes(h));
    EXPECT_FALSE(w.omit_header());
    w.set_primitive_tag(0x13);
    ASSERT_TRUE(w.write_bytes(one));
    ASSERT_TRUE(w.write_bytes(one)); // back to OCTET STRING
    w.set_constructed_tag(0x31);
    auto seq = w.begin_constructed();
    EXPECT_EQ(w.constructed_tag(), 0x30);
    ASSERT_TRUE(seq.end());
    EXPECT_EQ(out, (Bytes{0xA0, 0x00, 0x13, 0x01, 0x01, 0x04, 0x01, 0x01, 0x31, 0x00}));
}

TEST(DerWriter, WriterStartsAtTheBufferBeginning) {
    Bytes out = {9, 9, 9, 9, 9, 9};
    DerWriter w(out);
    ASSERT_TRUE(w.write_null());
    EXPECT_EQ(out, (Bytes{0x05, 0x00, 9, 9, 9, 9}));
}

TEST(DerWriter, ElementsGetFreshWriters) {
    Bytes out;
    DerWriter w(out);
    w.push_pending_header(0xA2); // applies to the record's header only
    auto seq = w.begin_constructed();
    // A field's pending state does not pass to the next field.
    struct Tagged {
        Result<uint64_t, DerError> encode(DerWriter& e) const {
            e.push_pending_header(0x81);
            e.set_primitive_tag(0x13);
            return e.write_bytes(Bytes{0x61});
        }
    };
    ASSERT_TRUE(seq.write_element(Tagged{}));
    ASSERT_TRUE(seq.write_element(std::optional<bool>{})); // absent: nothing
    ASSERT_TRUE(seq.write_element(OctetStringAsn1{{0x62}}));
    ASSERT_TRUE(seq.write_element(std::optional<bool>{true}));
    EXPECT_EQ(seq.end().value(), 13u);
    EXPECT_EQ(out, (Bytes{0xA2, 0x0B, 0x30, 0x09, 0x81, 0x01, 0x61, 0x04, 0x01, 0x62, 0x01, 0x01, 0xFF}));
}

TEST(DerWriter, FailingFieldWritesNothing) {
    struct ThreeFields {
        Result<uint64_t, DerError> encode(DerWriter& w) const {
            auto seq = w.begin_constructed();
            PKI_TRY(seq.write_element(true));
            PKI_TRY(seq.write_element(uint8_t{7}));
            PKI_TRY(seq.write_element(UTCTime{Date{2050, 1, 1, 0, 0, 0}})); // a year UTCTime cannot hold
            return seq.end();
        }
    };
    auto r = der::to_bytes(std::vector<ThreeFields>{ThreeFields{}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DerError::unsupported_value());
}

TEST(DerWriter, SetItemsKeepTheirOrder) {
    Bytes out;
    DerWriter w(out);
    w.set_constructed_tag(0x31);
    // DER would sort 01 01 00 first; the items are written as given.
    ASSERT_TRUE(encode_value(w, std::vector<bool>{true, false}));
    EXPECT_EQ(out, (Bytes{0x31, 0x06, 0x01, 0x01, 0xFF, 0x01, 0x01, 0x00}));
}

TEST(DerWriter, ToBytesOfBuiltInKinds) {
    EXPECT_EQ(der::to_bytes(std::string("hi")).value(), (Bytes{0x0C, 0x02, 0x68, 0x69}));
    EXPECT_EQ(der::to_bytes(uint8_t{200}).value(), (Bytes{0x02, 0x02, 0x00, 0xC8}));
    EXPECT_EQ(der::to_bytes(std::optional<bool>{}).value(), Bytes{});
    EXPECT_EQ(der::to_bytes(std::vector<std::vector<bool>>{{}, {}}).value(), (Bytes{0x30, 0x04, 0x30, 0x00, 0x30, 0x00}));
}

// A DER value built by hand, independent of the writer: tag, minimal length field, content.
Bytes tlv(uint8_t tag, const Bytes& content) {
    Bytes out = {tag};
    const size_t n = content.size();
    if (n < 128) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        Bytes be;
        for (size_t v = n; v; v >>= 8) be.insert(be.begin(), static_cast<uint8_t>(v & 0xFF));
        out.push_back(static_cast<uint8_t>(0x80 | be.size()));
        out.insert(out.end(), be.begin(), be.end());
    }
    return concat(out, content);
}

// A sequence's header is written once its content is known, into room left before the content: contents on
// both sides of each length-field size, under each kind of pending header, come out as DER.
TEST(DerWriter, SequenceHeadersFitTheirContent) {
    struct Blob {
        Bytes bytes;
        Result<uint64_t, DerError> encode(DerWriter& w) const { return w.write_bytes(bytes); }
    };
    // Contents of 0, 127, 128, 255, 256, 65535 and 65536 bytes: one OCTET STRING of n bytes, or nothing.
    for (int n : {-1, 125, 126, 252, 253, 65531, 65532}) {
        const Blob blob{Bytes(n < 0 ? 0 : static_cast<size_t>(n), 0x5A)};
        const Bytes inner = n < 0 ? Bytes{} : tlv(0x04, blob.bytes);
        const struct {
            std::vector<uint8_t> pending;
            Bytes expected;
        } cases[] = {
            {{}, tlv(0x30, inner)},
            {{0xA0}, tlv(0xA0, tlv(0x30, inner))},
            {{0x82}, tlv(0xA2, inner)},
            {{0x03}, tlv(0x03, concat({0x00}, tlv(0x30, inner)))},
            {{0xA1, 0x03}, tlv(0xA1, tlv(0x03, concat({0x00}, tlv(0x30, inner))))},
            {{0xA1, 0x84}, tlv(0xA1, tlv(0xA4, inner))},
        };
        for (const auto& c : cases) {
            Bytes out = {0xEE}; // something before: the writer appends after it
            DerWriter w(out);
            ASSERT_TRUE(w.write_bytes(Bytes{})); // 04 00 over the EE, then appending
            for (uint8_t t : c.pending) w.push_pending_header(t);
            auto seq = w.begin_constructed();
            if (n >= 0) {
                ASSERT_TRUE(seq.write_element(blob));
            }
            auto written = seq.end();
            ASSERT_TRUE(written);
            EXPECT_EQ(out, concat({0x04, 0x00}, c.expected)) << inner.size() << " " << testing::PrintToString(c.pending);
            EXPECT_EQ(written.value(), c.expected.size());
            EXPECT_TRUE(w.pending_headers().empty());
        }
    }
}

// Bytes come out in the order they are finished: a direct write on a writer with an open sequence lands before
// it, and of two sequences open on one writer the one ended first comes first.
TEST(DerWriter, OpenSequencesKeepTheOrderOfWrites) {
    const Bytes t = {0x01, 0x01, 0xFF}, f = {0x01, 0x01, 0x00}, null = {0x05, 0x00};
    {
        Bytes out;
        DerWriter w(out);
        auto a = w.begin_constructed();
        ASSERT_TRUE(a.write_element(true));
        ASSERT_TRUE(w.write_null());
        ASSERT_TRUE(a.write_element(false));
        ASSERT_TRUE(a.end());
        EXPECT_EQ(out, concat(null, tlv(0x30, concat(t, f))));
    }
    for (bool a_first : {true, false}) {
        Bytes out;
        DerWriter w(out);
        auto a = w.begin_constructed();
        ASSERT_TRUE(a.write_element(true));
        w.set_constructed_tag(0x31);
        auto b = w.begin_constructed();
        ASSERT_TRUE(b.write_element(false));
        ASSERT_TRUE(a.write_element(false));
        EXPECT_EQ(Bytes(a.content().begin(), a.content().end()), concat(t, f));
        EXPECT_EQ(Bytes(b.content().begin(), b.content().end()), f);
        ASSERT_TRUE(a_first ? a.end() : b.end());
        ASSERT_TRUE(a_first ? b.end() : a.end());
        const Bytes sa = tlv(0x30, concat(t, f)), sb = tlv(0x31, f);
        EXPECT_EQ(out, a_first ? concat(sa, sb) : concat(sb, sa)) << a_first;
    }
}

// A sequence dropped before its end leaves nothing behind, nested ones and their bytes included; the writer
// goes on after what came before it.
TEST(DerWriter, DroppedSequenceLeavesNothing) {
    Bytes out;
    DerWriter w(out);
    ASSERT_TRUE(w.write_boolean(true));
    struct Nested {
        Result<uint64_t, DerError> encode(DerWriter& e) const {
            auto inner = e.begin_constructed();
            PKI_TRY(inner.write_element(true));
            PKI_TRY(inner.write_element(OctetStringAsn1{Bytes(300, 0x11)}));
            return Err{DerError::unsupported_value()}; // fails before its end
        }
    };
    {
        auto seq = w.begin_constructed();
        ASSERT_TRUE(seq.write_element(false));
        EXPECT_EQ(seq.write_element(Nested{}).error(), DerError::unsupported_value());
    }
    ASSERT_TRUE(w.write_null());
    EXPECT_EQ(out, (Bytes{0x01, 0x01, 0xFF, 0x05, 0x00}));
}

// Over a caller's buffer the writer overwrites from the beginning: a sequence does too, and the bytes beyond
// what it wrote stay.
TEST(DerWriter, SequenceOverwritesTheCallersBuffer) {
    Bytes out(8, 0x09);
    DerWriter w(out);
    auto seq = w.begin_constructed();
    ASSERT_TRUE(seq.write_element(true));
    ASSERT_TRUE(seq.end());
    EXPECT_EQ(out, (Bytes{0x30, 0x03, 0x01, 0x01, 0xFF, 0x09, 0x09, 0x09}));
}

} // namespace
} // namespace pki
