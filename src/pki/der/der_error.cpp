/*
 * Builds the errors of the DER layer and renders them as text. An IoFailure from a byte source or
 * sink enters through from_io_failure(), which keeps the failure itself only when no plain case
 * fits. The two "invalid ..." builders compose their sentence and go through message(), so they
 * compare equal to a Message made with the same text. to_string() passes stored text through
 * quote_escaped(), so control characters and quotes cannot break the output.
 */
#include "pki/der/der_error.h"

#include <cstdio>

namespace pki {

std::string quote_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char ch : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and pass the c < 0x20 test
        // below. As unsigned it reaches the last branch, so the bytes of UTF-8 text are copied
        // unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[12];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

std::string IoFailure::debug_text() const {
    const char* name = kind == Kind::UnexpectedEnd ? "UnexpectedEnd" : kind == Kind::WriteZero ? "WriteZero" : "Other";
    return std::string("IoFailure { kind: ") + name + ", text: " + quote_escaped(text) + " }";
}

DerError DerError::message(std::string text) {
    DerError e(Kind::Message);
    e.text_ = std::move(text);
    return e;
}

DerError DerError::invalid_value(std::string_view unexpected, std::string_view expected) {
    std::string text = "invalid value: ";
    text += unexpected;
    text += ", expected ";
    text += expected;
    return message(std::move(text));
}

DerError DerError::invalid_length(uint64_t count, std::string_view expected) {
    std::string text = "invalid length " + std::to_string(count) + ", expected ";
    text += expected;
    return message(std::move(text));
}

DerError DerError::other(IoFailure failure) {
    DerError e(Kind::Other);
    e.io_ = std::move(failure);
    return e;
}

DerError DerError::from_io_failure(IoFailure failure) {
    switch (failure.kind) {
    case IoFailure::Kind::WriteZero: return invalid_sink();
    case IoFailure::Kind::UnexpectedEnd: return truncated_data();
    case IoFailure::Kind::Other: break;
    }
    return other(std::move(failure));
}

std::string DerError::to_string() const {
    switch (kind_) {
    case Kind::TruncatedData: return "TruncatedData";
    case Kind::InvalidData: return "InvalidData";
    case Kind::UnsupportedValue: return "UnsupportedValue";
    case Kind::UnsupportedType: return "UnsupportedType";
    case Kind::InvalidSink: return "InvalidSink";
    case Kind::Message: return "Message(" + quote_escaped(text_) + ")";
    case Kind::Other: return "Other(" + io_.debug_text() + ")";
    }
    // Reached only if kind_ holds none of the enumerators, since each case above returns.
    return "Other";
}

} // namespace pki
