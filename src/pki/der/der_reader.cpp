#include "pki/der/der_reader.h"

#include <algorithm>
#include <cstring>

namespace pki {

namespace {
DerError io_error(IoFailure failure) { return DerError::from_io_failure(std::move(failure)); }
} // namespace

DerReader DerReader::from_bytes(std::span<const uint8_t> bytes) {
    DerReader r;
    r.source_ = SliceSource(bytes);
    r.limit_ = bytes.size();
    return r;
}

void DerReader::restore_wrapper_state(WrapperState state) {
    pending_headers_ = std::move(state.pending_headers);
    header_only_ = state.header_only;
    raw_der_ = state.raw_der;
}

Result<void, IoFailure> DerReader::read_exact(std::span<uint8_t> out) {
    // The common cases: nothing read ahead, or all of it read ahead already.
    if (peek_count_ == 0 && source_.remaining() >= out.size()) {
        source_.read(out);
        position_ += out.size();
        return {};
    }
    if (out.size() == 1 && peek_count_ > 0) {
        out[0] = peek_buffer_[0];
        --peek_count_;
        for (size_t i = 0; i < peek_count_; ++i) peek_buffer_[i] = peek_buffer_[i + 1];
        ++position_;
        return {};
    }
    size_t done = 0;
    while (done < out.size()) {
        const size_t wanted = out.size() - done;
        const size_t k = std::min<size_t>(wanted, peek_count_);
        if (k) {
            std::memcpy(out.data() + done, peek_buffer_, k);
            std::memmove(peek_buffer_, peek_buffer_ + k, peek_count_ - k);
            peek_count_ -= k;
        }
        const size_t got = source_.read(out.subspan(done + k, wanted - k));
        const size_t delivered = k + got;
        position_ += delivered;
        done += delivered;
        if (delivered == 0) return Err{IoFailure::unexpected_end()};
    }
    return {};
}

Result<void, DerError> DerReader::fill_peek_buffer() {
    if (peek_count_ < kPeekCapacity) {
        peek_count_ += source_.read(std::span<uint8_t>(peek_buffer_ + peek_count_, kPeekCapacity - peek_count_));
    }
    return {};
}

// Byte 0 of the look-ahead. With nothing read ahead, the source's next byte is that byte: it is looked at where
// it lies instead of being copied into the look-ahead first (the same byte, nothing consumed).
Result<uint8_t, DerError> DerReader::next_byte_via_peek() {
    if (peek_count_ > 0) return peek_buffer_[0];
    if (const auto rest = source_.rest(); !rest.empty()) return rest[0];
    if (source_.read(std::span<uint8_t>(peek_buffer_, 1)) != 1) return Err{DerError::truncated_data()};
    peek_count_ = 1;
    return peek_buffer_[0];
}

// The length field at `index` of the look-ahead, and the bytes it takes there: its own size as written, which
// is more than length_field_size() for a long form DER would not use (81 05), and read_length accepts those.
Result<DerReader::PeekedLength, DerError> DerReader::length_in_peek(size_t index) const {
    SliceSource cursor(index < peek_count_ ? std::span<const uint8_t>(peek_buffer_ + index, peek_count_ - index)
                                           : std::span<const uint8_t>());
    PKI_TRY_ASSIGN(const uint64_t length, read_length(cursor));
    return PeekedLength{length, cursor.offset()};
}

// Tag byte, length field as written, content; saturating like whole_encoding_size.
uint64_t DerReader::encoding_size(const PeekedLength& field) {
    const uint64_t header = 1 + field.size;
    if (field.length > UINT64_MAX - header) return UINT64_MAX;
    return header + field.length;
}

Result<uint8_t, DerError> DerReader::peek_tag() {
    if (pending_headers_.empty()) return next_byte_via_peek();
    PKI_TRY(fill_peek_buffer());
    uint64_t p = 0;
    for (uint8_t t : pending_headers_) {
        if (is_implicit_tag(t)) continue;
        if (peek_count_ < p + 2) return Err{DerError::truncated_data()};
        if (peek_buffer_[p] != t) {
            pending_headers_.clear();
            return Err{DerError::invalid_data()};
        }
        PKI_TRY_ASSIGN(const PeekedLength field, length_in_peek(p + 1));
        p += 1 + field.size + (t == 0x03 ? 1 : 0);
    }
    if (peek_count_ <= p) return Err{DerError::truncated_data()};
    return peek_buffer_[p];
}

Result<DerHeader, DerError> DerReader::read_tag_and_length() {
    if (peek_count_ == 0) {
        // The whole header in the source: read it in place.
        const auto rest = source_.rest();
        if (rest.size() >= 2) {
            const uint8_t first = rest[1];
            if (first < 0x80) {
                source_.skip(2);
                position_ += 2;
                return DerHeader{rest[0], first};
            }
            const size_t n = first & 0x7F;
            if (n <= 8 && rest.size() >= 2 + n) {
                uint64_t length = 0;
                for (size_t i = 0; i < n; ++i) length = (length << 8) | rest[2 + i];
                source_.skip(2 + n);
                position_ += 2 + n;
                return DerHeader{rest[0], length};
            }
        }
    }
    uint8_t tag = 0;
    if (auto r = read_exact(std::span<uint8_t>(&tag, 1)); !r) return Err{io_error(std::move(r).error())};
    PKI_TRY_ASSIGN(const uint64_t length, read_length(*this));
    return DerHeader{tag, length};
}

Result<std::optional<DerHeader>, DerError> DerReader::read_pending_headers() { return consume_pending_headers(false); }

// constructed_value: the value behind the headers is a SEQUENCE or SET (open_constructed). An innermost implicit
// tag then also matches its constructed form 0xA0+N, the DER form of an implicitly tagged constructed value.
Result<std::optional<DerHeader>, DerError> DerReader::consume_pending_headers(bool constructed_value) {
    if (pending_headers_.empty()) return std::optional<DerHeader>{};
    DerHeader last;
    const size_t count = pending_headers_.size();
    for (size_t j = 0; j < count; ++j) {
        const uint8_t t = pending_headers_[j];
        PKI_TRY_ASSIGN(const uint8_t byte, next_byte_via_peek());
        const bool constructed_form = constructed_value && j + 1 == count && is_implicit_tag(t) && byte == (t | 0x20);
        if (byte != t && !constructed_form) return Err{DerError::invalid_data()};
        PKI_TRY_ASSIGN(last, read_tag_and_length());
        if (t == 0x03) {
            uint8_t unused_bits = 0;
            if (auto r = read_exact(std::span<uint8_t>(&unused_bits, 1)); !r) return Err{io_error(std::move(r).error())};
        }
    }
    pending_headers_.clear();
    return std::optional<DerHeader>{last};
}

Result<uint8_t, DerError> DerReader::read_object() {
    PKI_TRY_ASSIGN(const std::optional<DerHeader> pending, consume_pending_headers(false));
    uint8_t tag = 0;
    uint64_t length = 0;
    if (pending && is_implicit_tag(pending->tag)) {
        tag = pending->tag;
        length = pending->length;
    } else if (raw_der_) {
        raw_der_ = false;
        PKI_TRY(fill_peek_buffer());
        if (peek_count_ == 0) return Err{DerError::truncated_data()};
        tag = peek_buffer_[0];
        PKI_TRY_ASSIGN(const PeekedLength inner, length_in_peek(1));
        length = encoding_size(inner);
    } else {
        PKI_TRY_ASSIGN(const DerHeader header, read_tag_and_length());
        tag = header.tag;
        length = header.length;
    }
    if (length > limit_) return Err{DerError::truncated_data()};
    if (peek_count_ == 0 && source_.remaining() >= length) {
        const auto rest = source_.rest();
        content_.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(length));
        source_.skip(static_cast<size_t>(length));
        position_ += length;
        return tag;
    }
    content_.resize(static_cast<size_t>(length));
    if (auto r = read_exact(content_); !r) return Err{io_error(std::move(r).error())};
    return tag;
}

Result<uint64_t, DerError> DerReader::open_constructed() {
    const bool implicit = !pending_headers_.empty() && is_implicit_tag(pending_headers_.back());
    PKI_TRY_ASSIGN(const std::optional<DerHeader> pending, consume_pending_headers(true));
    if (implicit && pending) return pending->length;
    PKI_TRY_ASSIGN(const DerHeader header, read_tag_and_length());
    if (header.tag != 0x30 && header.tag != 0x31 && !is_implicit_tag(header.tag)) return Err{DerError::invalid_data()};
    return header.length;
}

Result<uint64_t, DerError> DerReader::peek_value_size() {
    PKI_TRY(fill_peek_buffer());
    if (peek_count_ < 2) return Err{DerError::truncated_data()};
    PKI_TRY_ASSIGN(const PeekedLength field, length_in_peek(1));
    return encoding_size(field);
}

Result<bool, DerError> decode_bool_content(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return Err{DerError::truncated_data()};
    if (bytes.size() != 1) return Err{DerError::invalid_data()};
    if (bytes[0] == 0x00) return false;
    if (bytes[0] == 0xFF) return true;
    return Err{DerError::invalid_data()};
}

Result<void, DerError> check_null_content(std::span<const uint8_t> bytes) {
    if (!bytes.empty()) return Err{DerError::invalid_data()};
    return {};
}

} // namespace pki
