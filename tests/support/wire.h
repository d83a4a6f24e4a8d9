// Helpers for wire tests: hex texts and the bytes they stand for, and streams for writers and readers.
#pragma once

#include "utils/stream.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kyt_test {

// The bytes of a hex text (either case); spaces and '|' separate fields. Any other character, or a digit left
// without its pair, fails the calling test.
std::vector<uint8_t> FromHex(const std::string& hex);

// Upper-case hex digits of the bytes, with no separators.
std::string ToHex(const uint8_t* data, size_t n);

// The hex text in the form ToHex gives (separators dropped, upper case).
std::string Canonical(const std::string& hex);

// A growable stream for writers; Written() gives the bytes before the position.
struct WriteStream {
    KytStream s{};
    WriteStream();
    ~WriteStream();
    WriteStream(const WriteStream&) = delete;
    WriteStream& operator=(const WriteStream&) = delete;
    std::string Written() const;
};

// A stream over an exact heap copy of the bytes, so reading past them is caught by the sanitizer.
struct ReadStream {
    std::vector<uint8_t> bytes;
    KytStream s{};
    explicit ReadStream(const std::vector<uint8_t>& b);
    ~ReadStream();
    ReadStream(const ReadStream&) = delete;
    ReadStream& operator=(const ReadStream&) = delete;
};

} // namespace kyt_test
