/*
 * Works out and writes the minimal DER length field. Both write_length overloads go through one
 * encoder, which builds the field in a stack buffer and takes its byte count from
 * length_field_size, so a size computed before writing agrees with the bytes written.
 */
#include "pki/der/length.h"

#include <bit>
#include <limits>

namespace pki {

uint64_t length_field_size(uint64_t length) {
    if (length < 128) return 1;
    // Whole zero bytes in front are not written. 300 has 55 leading zero bits, 55 / 8 = 6, and 9 -
    // 6 = 3: the bytes 82 01 2C.
    return 9 - static_cast<uint64_t>(std::countl_zero(length)) / 8;
}

uint64_t whole_encoding_size(uint64_t content_length) {
    const uint64_t header = 1 + length_field_size(content_length);
    if (content_length > std::numeric_limits<uint64_t>::max() - header) return std::numeric_limits<uint64_t>::max();
    return header + content_length;
}

namespace {
// The field's bytes into buf (at least 9 bytes); returns the count.
unsigned encode_length(uint8_t* buf, uint64_t length) {
    if (length < 128) {
        buf[0] = static_cast<uint8_t>(length);
        return 1;
    }
    const unsigned k = static_cast<unsigned>(length_field_size(length) - 1);
    buf[0] = static_cast<uint8_t>(0x80 | k);
    // Most significant byte first.
    for (unsigned i = 0; i < k; ++i) buf[1 + i] = static_cast<uint8_t>(length >> (8 * (k - 1 - i)));
    return 1 + k;
}
} // namespace

uint64_t write_length(std::vector<uint8_t>& out, uint64_t length) {
    uint8_t buf[9];
    const unsigned n = encode_length(buf, length);
    out.insert(out.end(), buf, buf + n);
    return n;
}

Result<uint64_t, DerError> write_length(std::span<uint8_t> out, uint64_t length) {
    uint8_t buf[9];
    const unsigned n = encode_length(buf, length);
    if (out.size() < n) return Err{DerError::from_io_failure(IoFailure::write_zero())};
    std::memcpy(out.data(), buf, n);
    return uint64_t{n};
}

} // namespace pki
