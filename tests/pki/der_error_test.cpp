// DerError: its cases' texts and the conversion from I/O failures.
#include "pki/der/der_error.h"

#include <gtest/gtest.h>

namespace pki {
namespace {

TEST(DerError, TextOfEveryCase) {
    const struct {
        DerError error;
        const char* text;
    } cases[] = {
        {DerError::truncated_data(), "TruncatedData"},
        {DerError::invalid_data(), "InvalidData"},
        {DerError::unsupported_value(), "UnsupportedValue"},
        {DerError::unsupported_type(), "UnsupportedType"},
        {DerError::invalid_sink(), "InvalidSink"},
        {DerError::message("abc"), "Message(\"abc\")"},
        {DerError::message("a\"b\\c\nd\te\x01"), "Message(\"a\\\"b\\\\c\\nd\\te\\u{1}\")"},
        {DerError::message("caf\xC3\xA9"), "Message(\"caf\xC3\xA9\")"},
        {DerError::other(IoFailure{IoFailure::Kind::Other, "disk on fire"}),
         "Other(IoFailure { kind: Other, text: \"disk on fire\" })"},
        {DerError::invalid_value("x", "y"), "Message(\"invalid value: x, expected y\")"},
        {DerError::invalid_length(1, "struct Validity with 2 elements"),
         "Message(\"invalid length 1, expected struct Validity with 2 elements\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(DerError, FromIoFailure) {
    // A sink that accepts no bytes and a source that ends early have DerError cases of their own.
    // Other failures are wrapped whole, so their text stays reachable through io_failure().
    EXPECT_EQ(DerError::from_io_failure(IoFailure::write_zero()).kind(), DerError::Kind::InvalidSink);
    EXPECT_EQ(DerError::from_io_failure(IoFailure::unexpected_end()), DerError::truncated_data());
    const DerError other = DerError::from_io_failure(IoFailure{IoFailure::Kind::Other, "broken pipe"});
    EXPECT_EQ(other.kind(), DerError::Kind::Other);
    EXPECT_EQ(other.io_failure().text, "broken pipe");
}

} // namespace
} // namespace pki
