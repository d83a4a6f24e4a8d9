// DerError: the error of every DER operation of the public-key library, shared by the writer and the reader, and
// the I/O failure of their byte sources and sinks that it is made from.
//
// The cases come in this order: TruncatedData (the input ends where a byte is needed, or a length claims more
// than the input holds), InvalidData (a tag or content the value being read does not allow), UnsupportedValue (a
// value beyond what the format supports here, such as a length field of more than 8 bytes), UnsupportedType (no
// operation of the DER layer raises it), InvalidSink (a sink took no more bytes), Message (a failure told in
// words, by a value reader or a record decoder) and Other (any other I/O failure, which it owns).
//
// to_string() gives the case name for the five plain cases ("TruncatedData", ...), `Message("text")` with the
// text escaped as a quoted string (backslash, double quote, control characters), and `Other(<failure>)` with the
// I/O failure's debug text. The record helpers build their texts with DerError::message() and the two shapes
// invalid_value() and invalid_length() that every record reader uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pki {

// A failure of a byte source or sink. Only the DER reader and writer see it; what they return is a DerError.
struct IoFailure {
    enum class Kind : uint8_t { UnexpectedEnd, WriteZero, Other };
    Kind kind = Kind::Other;
    std::string text;

    static IoFailure unexpected_end() { return {Kind::UnexpectedEnd, "failed to fill whole buffer"}; }
    static IoFailure write_zero() { return {Kind::WriteZero, "failed to write whole buffer"}; }
    // The debug text shown inside DerError::Other: IoFailure { kind: Other, text: "..." }.
    std::string debug_text() const;
    bool operator==(const IoFailure&) const = default;
};

class DerError {
public:
    enum class Kind : uint8_t {
        TruncatedData,
        InvalidData,
        UnsupportedValue,
        UnsupportedType,
        InvalidSink,
        Message,
        Other,
    };

    static DerError truncated_data() { return DerError(Kind::TruncatedData); }
    static DerError invalid_data() { return DerError(Kind::InvalidData); }
    static DerError unsupported_value() { return DerError(Kind::UnsupportedValue); }
    static DerError unsupported_type() { return DerError(Kind::UnsupportedType); }
    static DerError invalid_sink() { return DerError(Kind::InvalidSink); }
    static DerError message(std::string text);
    // "invalid value: " + unexpected + ", expected " + expected.
    static DerError invalid_value(std::string_view unexpected, std::string_view expected);
    // "invalid length " + count + ", expected " + expected (e.g. "struct Validity with 2 elements").
    static DerError invalid_length(uint64_t count, std::string_view expected);
    static DerError other(IoFailure failure);
    // Write zero is InvalidSink, an unexpected end TruncatedData (the failure's text is dropped); anything else is
    // Other holding the failure.
    static DerError from_io_failure(IoFailure failure);

    Kind kind() const { return kind_; }
    // The text of a Message (empty for the other cases).
    const std::string& message_text() const { return text_; }
    // The failure held by Other (meaningful for that case only).
    const IoFailure& io_failure() const { return io_; }

    std::string to_string() const;
    bool operator==(const DerError&) const = default;

private:
    explicit DerError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string text_;
    IoFailure io_;
};

// The text in double quotes with backslash escapes for \, ", control characters (\n, \r, \t, \0, \u{..}).
std::string quote_escaped(std::string_view text);

} // namespace pki
