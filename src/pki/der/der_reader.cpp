/*
 * Reads DER headers and values in place, taking the cases that the inline paths of the class pass
 * on: long-form lengths, pending wrapper headers, raw mode and input that ends early. The reading
 * methods share one cursor, which consume() advances while shrinking the look-ahead count. Peeking
 * only sets that count, and fill_peek_buffer() has to run before length_in_peek(), which goes by
 * it. Whole values and constructed headers first pass through consume_pending_headers(), then read
 * a header of their own unless the innermost pending tag was an implicit one.
 */
#include "pki/der/der_reader.h"

#include <algorithm>
#include <cstring>

namespace pki {

DerReader DerReader::from_bytes(std::span<const uint8_t> bytes) {
    DerReader r;
    r.data_ = bytes.data();
    r.size_ = bytes.size();
    return r;
}

void DerReader::restore_wrapper_state(WrapperState state) {
    pending_headers_ = std::move(state.pending_headers);
    header_only_ = state.header_only;
    raw_der_ = state.raw_der;
}

Result<void, IoFailure> DerReader::read_exact(std::span<uint8_t> out) {
    const size_t n = out.size() < rest() ? out.size() : rest();
    // An empty input may leave data_ null, and memcpy must not get a null pointer even for zero
    // bytes.
    if (n) std::memcpy(out.data(), data_ + pos_, n);
    consume(n);
    if (n < out.size()) return Err{IoFailure::unexpected_end()};
    return {};
}

Result<uint8_t, DerError> DerReader::next_byte_via_peek() const {
    if (pos_ < size_) return data_[pos_];
    return Err{DerError::truncated_data()};
}

// The length field at `index` of the look-ahead, and the bytes it takes there: its own size as written, which
// is more than length_field_size() for a long form DER would not use (81 05), and read_length accepts those.
Result<DerReader::PeekedLength, DerError> DerReader::length_in_peek(size_t index) const {
    if (index >= peek_count_) return Err{DerError::truncated_data()};
    const uint8_t* field = data_ + pos_ + index;
    const size_t available = peek_count_ - index;
    const uint8_t first = field[0];
    if (first < 0x80) return PeekedLength{first, 1};
    // For 81 05, n is 1 and the result is length 5, size 2. For 0x80, n is 0, the loop does not
    // run and the result is length 0, size 1.
    const size_t n = first & 0x7F;
    // Eight bytes are what the uint64_t below can hold. With the tag and the first length byte
    // they make 10, exactly the look-ahead capacity.
    if (n > 8) return Err{DerError::unsupported_value()};
    if (available < 1 + n) return Err{DerError::truncated_data()};
    uint64_t length = 0;
    for (size_t i = 1; i <= n; ++i) length = (length << 8) | field[i];
    return PeekedLength{length, 1 + n};
}

// Tag byte, length field as written, content; saturating like whole_encoding_size.
uint64_t DerReader::encoding_size(const PeekedLength& field) {
    const uint64_t header = 1 + field.size;
    // Saturating instead of wrapping keeps a huge claimed length huge, so the size check in
    // read_object_slow() still refuses it.
    if (field.length > UINT64_MAX - header) return UINT64_MAX;
    return header + field.length;
}

// Walks the pending headers by offset. With 0xA0 and 0x03 pending over A0 06 03 04 00 02 01 05, p
// goes from 0 to 2, then to 5 (the unused-bits byte included), and the tag returned is 02.
Result<uint8_t, DerError> DerReader::peek_tag_slow() {
    if (pending_headers_.empty()) return next_byte_via_peek();
    fill_peek_buffer();
    const uint8_t* peek = data_ + pos_;
    uint64_t p = 0;
    for (uint8_t t : pending_headers_) {
        // An implicit tag is the value's own header, so there is nothing to step over and its byte
        // is the tag to return.
        if (is_implicit_tag(t)) continue;
        if (peek_count_ < p + 2) return Err{DerError::truncated_data()};
        if (peek[p] != t) {
            pending_headers_.clear();
            return Err{DerError::invalid_data()};
        }
        PKI_TRY_ASSIGN(const PeekedLength field, length_in_peek(p + 1));
        p += 1 + field.size + (t == 0x03 ? 1 : 0);
    }
    if (peek_count_ <= p) return Err{DerError::truncated_data()};
    return peek[p];
}

// Failures consume what a byte-by-byte read would have consumed: the tag, the first length byte, and on a
// length field cut short the rest of the input.
Result<DerHeader, DerError> DerReader::read_tag_and_length_slow() {
    const uint8_t* at = data_ + pos_;
    const size_t available = rest();
    if (available >= 2 && at[1] < 0x80) {
        consume(2);
        return DerHeader{at[0], at[1]};
    }
    if (available == 0) return Err{DerError::truncated_data()};
    if (available == 1) {
        consume(1);
        return Err{DerError::truncated_data()};
    }
    const size_t n = at[1] & 0x7F;
    if (n > 8) {
        consume(2);
        return Err{DerError::unsupported_value()};
    }
    if (available < 2 + n) {
        consume(available);
        return Err{DerError::truncated_data()};
    }
    // The bytes are big-endian: 82 01 00 gives 256. The result is not compared with the input
    // here; read_object_slow() does that for its values.
    uint64_t length = 0;
    for (size_t i = 0; i < n; ++i) length = (length << 8) | at[2 + i];
    consume(2 + n);
    return DerHeader{at[0], length};
}

// Without the constructed form, a pending 0x80 matches only the byte 0x80, not 0xA0.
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
        // Only the last entry can belong to the value itself, so only there does a pending 0x80
        // also accept 0xA0.
        const bool constructed_form = constructed_value && j + 1 == count && is_implicit_tag(t) && byte == (t | 0x20);
        // The byte is compared before its header is read, so a mismatch leaves that header
        // unconsumed, while outer headers already matched stay consumed.
        if (byte != t && !constructed_form) return Err{DerError::invalid_data()};
        PKI_TRY_ASSIGN(last, read_tag_and_length());
        if (t == 0x03) {
            // The unused-bits byte, not checked.
            if (rest() == 0) return Err{DerError::truncated_data()};
            consume(1);
        }
    }
    // Emptied only once every header has matched; an earlier return leaves the whole list in
    // place.
    pending_headers_.clear();
    return std::optional<DerHeader>{last};
}

Result<uint8_t, DerError> DerReader::read_object_slow() {
    PKI_TRY_ASSIGN(const std::optional<DerHeader> pending, consume_pending_headers(false));
    uint8_t tag = 0;
    uint64_t length = 0;
    if (pending && is_implicit_tag(pending->tag)) {
        tag = pending->tag;
        length = pending->length;
    } else if (raw_der_) {
        // Cleared before anything can fail, so the flag does not carry over to a later value.
        raw_der_ = false;
        fill_peek_buffer();
        if (peek_count_ == 0) return Err{DerError::truncated_data()};
        tag = data_[pos_];
        PKI_TRY_ASSIGN(const PeekedLength inner, length_in_peek(1));
        // Nothing of the value is consumed yet, so the content taken below starts at its tag: 02
        // 01 05 gives length 3 and all three bytes.
        length = encoding_size(inner);
    } else {
        PKI_TRY_ASSIGN(const DerHeader header, read_tag_and_length());
        tag = header.tag;
        length = header.length;
    }
    // A claim beyond the whole input consumes none of the content, unlike one that only exceeds
    // the rest. In a 10-byte input after a 2-byte header, a length of 20 stops here, while a
    // length of 9 uses up the remaining 8 bytes.
    if (length > size_) return Err{DerError::truncated_data()};
    if (length > rest()) {
        consume(rest()); // what could be read stays consumed
        return Err{DerError::truncated_data()};
    }
    content_ = std::span<const uint8_t>(data_ + pos_, static_cast<size_t>(length));
    consume(static_cast<size_t>(length));
    return tag;
}

Result<uint64_t, DerError> DerReader::open_constructed_slow() {
    // Taken from the list before it is emptied. The header read may carry 0xA0+N, which
    // is_implicit_tag() would not recognise.
    const bool implicit = !pending_headers_.empty() && is_implicit_tag(pending_headers_.back());
    PKI_TRY_ASSIGN(const std::optional<DerHeader> pending, consume_pending_headers(true));
    if (implicit && pending) return pending->length;
    PKI_TRY_ASSIGN(const DerHeader header, read_tag_and_length());
    // A context tag in the form 0xA0+N is accepted only through a pending implicit tag, not here.
    // The header is already consumed when this fails.
    if (header.tag != 0x30 && header.tag != 0x31 && !is_implicit_tag(header.tag)) return Err{DerError::invalid_data()};
    return header.length;
}

// Ten look-ahead bytes hold the longest header read here, so the content need not be present: 30
// 82 01 00 gives 4 + 256 = 260 even if the input ends there.
Result<uint64_t, DerError> DerReader::peek_value_size() {
    fill_peek_buffer();
    if (peek_count_ < 2) return Err{DerError::truncated_data()};
    PKI_TRY_ASSIGN(const PeekedLength field, length_in_peek(1));
    return encoding_size(field);
}

Result<bool, DerError> decode_bool_content(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return Err{DerError::truncated_data()};
    if (bytes.size() != 1) return Err{DerError::invalid_data()};
    if (bytes[0] == 0x00) return false;
    // DER allows only FF for true, whereas BER takes any nonzero byte.
    if (bytes[0] == 0xFF) return true;
    return Err{DerError::invalid_data()};
}

Result<void, DerError> check_null_content(std::span<const uint8_t> bytes) {
    if (!bytes.empty()) return Err{DerError::invalid_data()};
    return {};
}

} // namespace pki
