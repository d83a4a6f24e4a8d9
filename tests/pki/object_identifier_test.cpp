// ObjectIdentifier: dotted text and DER content both ways, the node rules and their errors.
#include "pki/asn1/object_identifier.h"

#include <gtest/gtest.h>

namespace pki {
namespace {

using Bytes = std::vector<uint8_t>;
using K = ObjectIdentifierError::Kind;

TEST(ObjectIdentifier, TextAndContentBothWays) {
    const struct {
        const char* text;
        Bytes content;
    } cases[] = {
        {"1.2.840.113549.1.1.11", {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}},
        {"2.5.4.3", {0x55, 0x04, 0x03}},
        {"1.2.128", {0x2A, 0x81, 0x00}},
        {"1.2.16384", {0x2A, 0x81, 0x80, 0x00}},
        {"1.2.127", {0x2A, 0x7F}},
        {"1.2.0", {0x2A, 0x00}},
        {"2.39", {0x77}},
        {"0.0", {0x00}},
        {"1.2.18446744073709551487", {0x2A, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x7F}}, // 2^64 - 129
    };
    for (const auto& c : cases) {
        auto oid = ObjectIdentifier::from_text(c.text);
        ASSERT_TRUE(oid) << c.text;
        EXPECT_EQ(oid.value().to_der_content(), c.content) << c.text;
        EXPECT_EQ(oid.value().to_dotted_string(), c.text);
        auto back = ObjectIdentifier::from_der_content(c.content);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(back.value(), oid.value()) << c.text;
    }
}

TEST(ObjectIdentifier, FromTextErrors) {
    const struct {
        const char* text;
        K kind;
    } cases[] = {
        {"3.1", K::IllegalRootNode},
        {"", K::IllegalRootNode},
        {"256.1", K::IllegalRootNode},
        {" 1.2", K::IllegalRootNode},
        {"2.40", K::IllegalFirstChildNode},
        {"1", K::IllegalFirstChildNode},
        {"1.", K::IllegalFirstChildNode},
        {"1.2.", K::IllegalChildNodeValue},
        {"1.2..3", K::IllegalChildNodeValue},
        {"1.2.18446744073709551616", K::IllegalChildNodeValue},
        {"1.2.3 ", K::IllegalChildNodeValue},
        {"1.2.+3", K::IllegalChildNodeValue},
    };
    for (const auto& c : cases) {
        auto oid = ObjectIdentifier::from_text(c.text);
        ASSERT_FALSE(oid) << c.text;
        EXPECT_EQ(oid.error().kind, c.kind) << c.text;
    }
    EXPECT_EQ(ObjectIdentifier::from_text("1.2.18446744073709551615").value().child_nodes.back(), UINT64_MAX);
    EXPECT_EQ((ObjectIdentifierError{K::IllegalRootNode}).to_string(), "IllegalRootNode");
    EXPECT_EQ((ObjectIdentifierError{K::IllegalFirstChildNode}).to_string(), "IllegalFirstChildNode");
    EXPECT_EQ((ObjectIdentifierError{K::IllegalChildNodeValue}).to_string(), "IllegalChildNodeValue");
}

TEST(ObjectIdentifier, FromDerContentEdges) {
    const struct {
        Bytes content;
        std::optional<const char*> text; // nullopt: the error below
        K kind;
    } cases[] = {
        {{}, std::nullopt, K::IllegalRootNode},
        {{0x78}, std::nullopt, K::IllegalRootNode},
        {{0x77}, "2.39", K::IllegalRootNode},
        {{0x2A, 0x00}, "1.2.0", K::IllegalRootNode},
        {{0x2A, 0x86}, "1.2", K::IllegalRootNode},               // unfinished node dropped
        {{0x2A, 0x80, 0x86, 0x48}, "1.2.840", K::IllegalRootNode}, // leading 0x80 adds nothing
        {{0x2A, 0x80, 0x00}, "1.2", K::IllegalRootNode},          // node 0 through 0x80 left out
        {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D}, "1.2.840.113549", K::IllegalRootNode},
        {{0x2A, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, std::nullopt, K::IllegalChildNodeValue},
    };
    for (const auto& c : cases) {
        auto oid = ObjectIdentifier::from_der_content(c.content);
        if (c.text) {
            ASSERT_TRUE(oid) << *c.text;
            EXPECT_EQ(oid.value().to_dotted_string(), *c.text);
        } else {
            ASSERT_FALSE(oid) << testing::PrintToString(c.content);
            EXPECT_EQ(oid.error().kind, c.kind);
        }
    }
    // 2^64 - 1 is written, though it does not read back.
    EXPECT_EQ(ObjectIdentifier::from_text("1.2.18446744073709551615").value().to_der_content(),
              (Bytes{0x2A, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}));
}

TEST(ObjectIdentifier, Equality) {
    const auto a = ObjectIdentifier::from_text("1.2.3").value();
    EXPECT_EQ(a, ObjectIdentifier::from_text("1.2.3").value());
    EXPECT_NE(a, ObjectIdentifier::from_text("1.2.3.0").value());
    EXPECT_NE(a, ObjectIdentifier::from_text("1.2").value());
    EXPECT_NE(a, ObjectIdentifier::from_text("1.3.3").value());
    EXPECT_NE(a, ObjectIdentifier::from_text("2.2.3").value());
}

} // namespace
} // namespace pki
