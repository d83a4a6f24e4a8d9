// PEM text blocks: a label and base64 data between "-----BEGIN <label>-----" and "-----END <label>-----".
//
// Pem::parse reads the first block of a text. Text before the header and after the footer is ignored, and the
// footer's label is not compared with the header's. The body may be split by LF or CR LF line breaks; every other
// character must be base64 of the standard alphabet with padding, so a space or tab in the body is a base64
// failure. Pem::to_text writes the canonical form: header, the data in base64 lines of 64 characters, each ended
// by LF, then the footer with no line feed after it. Nothing here keeps state; all functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pki/result.h"

namespace pki::x509 {

// Why a text is no PEM block. Cases in this order; text() is the error's description.
struct PemParseError {
    enum class Kind : uint8_t {
        BadBase64,     // the body is no valid base64; base64_error holds the decoder's description
        MissingHeader, // no "-----BEGIN"
        BadHeader,     // the header line is not closed by dashes
        MissingFooter, // no "-----END" after the header
    };
    Kind kind;
    std::string base64_error;

    static PemParseError bad_base64(std::string description) { return {Kind::BadBase64, std::move(description)}; }
    static PemParseError missing_header() { return {Kind::MissingHeader, {}}; }
    static PemParseError bad_header() { return {Kind::BadHeader, {}}; }
    static PemParseError missing_footer() { return {Kind::MissingFooter, {}}; }

    std::string text() const;
    std::string to_string() const { return text(); }
    bool operator==(const PemParseError&) const = default;
};

// One PEM block.
struct Pem {
    std::string label;         // between "-----BEGIN" and the header's closing dashes, white space trimmed
    std::vector<uint8_t> data; // the decoded body

    // The first block of `text`.
    static Result<Pem, PemParseError> parse(std::string_view text);
    // The same as parse, for generic text conversion.
    static Result<Pem, PemParseError> from_text(std::string_view text) { return parse(text); }

    std::string to_text() const;
    // Gives up the block for its data bytes.
    std::vector<uint8_t> into_data() && { return std::move(data); }

    bool operator==(const Pem&) const = default;
};

} // namespace pki::x509
