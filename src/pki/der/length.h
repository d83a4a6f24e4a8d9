// DER length fields (X.690 8.1.3), shared by the writer and the reader, and the in-memory byte source the reader
// works on.
//
// read_length takes the definite form in every legal spelling: a short form below 128, a long form for any value
// (also below 128, also with leading zero bytes), 0x80 as length 0; more than 8 length bytes (a first byte 0x89 to
// 0xFF) is UnsupportedValue, the input ending inside the field TruncatedData. length_field_size and write_length
// give the minimal form DER prescribes (1 byte below 128, else 0x80|n and the n significant bytes, n 1 to 8).
// whole_encoding_size(L) = 1 + length_field_size(L) + L, saturating at 2^64 - 1 instead of wrapping.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "pki/der/der_error.h"
#include "pki/result.h"

namespace pki {

// A cursor over borrowed bytes: read() copies what is there (0 at the end), read_exact() all or nothing.
class SliceSource {
public:
    SliceSource() = default;
    explicit SliceSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    size_t read(std::span<uint8_t> out) {
        const size_t n = out.size() < remaining() ? out.size() : remaining();
        if (n) std::memcpy(out.data(), bytes_.data() + offset_, n);
        offset_ += n;
        return n;
    }
    Result<void, IoFailure> read_exact(std::span<uint8_t> out) {
        if (out.size() > remaining()) return Err{IoFailure::unexpected_end()};
        read(out);
        return {};
    }
    void skip(size_t n) { offset_ += n < remaining() ? n : remaining(); }
    size_t remaining() const { return bytes_.size() - offset_; }
    size_t offset() const { return offset_; }
    std::span<const uint8_t> rest() const { return bytes_.subspan(offset_); }

private:
    std::span<const uint8_t> bytes_;
    size_t offset_ = 0;
};

uint64_t length_field_size(uint64_t length);
uint64_t whole_encoding_size(uint64_t content_length);

// Reads one length field from any source with read_exact(std::span<uint8_t>) -> Result<void, IoFailure>.
template <typename Source> Result<uint64_t, DerError> read_length(Source& source) {
    uint8_t first = 0;
    if (auto r = source.read_exact(std::span<uint8_t>(&first, 1)); !r) return Err{DerError::from_io_failure(std::move(r).error())};
    if (first < 0x80) return uint64_t{first};
    const unsigned n = first & 0x7F;
    if (n > 8) return Err{DerError::unsupported_value()};
    uint8_t bytes[8] = {};
    if (auto r = source.read_exact(std::span<uint8_t>(bytes, n)); !r) return Err{DerError::from_io_failure(std::move(r).error())};
    uint64_t length = 0;
    for (unsigned i = 0; i < n; ++i) length = (length << 8) | bytes[i];
    return length;
}

// Appends the minimal length field to a growable buffer; returns its size (1 to 9). Cannot fail.
uint64_t write_length(std::vector<uint8_t>& out, uint64_t length);
// Writes the field at the front of a fixed buffer; InvalidSink when it does not fit (nothing is written then).
Result<uint64_t, DerError> write_length(std::span<uint8_t> out, uint64_t length);

} // namespace pki
