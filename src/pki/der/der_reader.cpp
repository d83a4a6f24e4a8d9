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
    r.pending_headers_.reserve(3);
    return r;
}

void DerReader::restore_wrapper_state(WrapperState state) {
    pending_headers_ = std::move(state.pending_headers);
    header_only_ = state.header_only;
    raw_der_ = state.raw_der;
}

Result<void, IoFailure> DerReader::read_exact(std::span<uint8_t> out) {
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

Result<uint8_t, DerError> DerReader::next_byte_via_peek() {
    if (peek_count_ > 0) return peek_buffer_[0];
    if (source_.read(std::span<uint8_t>(peek_buffer_, 1)) != 1) return Err{DerError::truncated_data()};
    peek_count_ = 1;
    return peek_buffer_[0];
}

Result<uint64_t, DerError> DerReader::length_in_peek(size_t index) const {
    SliceSource cursor(index < peek_count_ ? std::span<const uint8_t>(peek_buffer_ + index, peek_count_ - index)
                                           : std::span<const uint8_t>());
    return read_length(cursor);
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
        PKI_TRY_ASSIGN(const uint64_t length, length_in_peek(p + 1));
        p += 1 + length_field_size(length) + (t == 0x03 ? 1 : 0);
    }
    if (peek_count_ <= p) return Err{DerError::truncated_data()};
    return peek_buffer_[p];
}

Result<DerHeader, DerError> DerReader::read_tag_and_length() {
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
        PKI_TRY_ASSIGN(const uint64_t inner, length_in_peek(1));
        length = whole_encoding_size(inner);
    } else {
        PKI_TRY_ASSIGN(const DerHeader header, read_tag_and_length());
        tag = header.tag;
        length = header.length;
    }
    if (length > limit_) return Err{DerError::truncated_data()};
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
    PKI_TRY_ASSIGN(const uint64_t length, length_in_peek(1));
    return whole_encoding_size(length);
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
