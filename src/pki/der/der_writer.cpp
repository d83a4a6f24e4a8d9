#include "pki/der/der_writer.h"

#include <algorithm>
#include <cstring>

namespace pki {

// The cursor is inside the caller's buffer (a writer over a non-empty buffer): overwrite, then extend.
void DerWriter::overwrite(std::span<const uint8_t> bytes) {
    std::vector<uint8_t>& buf = *buffer_;
    const size_t overwrite = std::min(bytes.size(), buf.size() - cursor_);
    if (overwrite) std::memcpy(buf.data() + cursor_, bytes.data(), overwrite);
    buf.insert(buf.end(), bytes.begin() + overwrite, bytes.end());
    cursor_ += bytes.size();
}

std::vector<uint8_t> DerWriter::take_buffer() {
    if (pool_->empty()) {
        std::vector<uint8_t> fresh;
        fresh.reserve(64);
        return fresh;
    }
    std::vector<uint8_t> buffer = std::move(pool_->back());
    pool_->pop_back();
    return buffer;
}

void DerWriter::give_back(std::vector<uint8_t>&& buffer) {
    buffer.clear();
    pool_->push_back(std::move(buffer));
}

uint64_t DerWriter::put_length(uint64_t length) {
    if (length < 128) {
        put_byte(static_cast<uint8_t>(length));
        return 1;
    }
    uint8_t field[9];
    const uint64_t n = length_field_size(length);
    field[0] = static_cast<uint8_t>(0x80 | (n - 1));
    for (uint64_t i = 1; i < n; ++i) field[i] = static_cast<uint8_t>(length >> (8 * (n - 1 - i)));
    put(std::span<const uint8_t>(field, n));
    return n;
}

// Header j's length field holds what it encloses (the headers inside it and the payload), plus the unused-bits
// byte for a BIT STRING. Recomputed per header from the inside out: the list is short.
Result<uint64_t, DerError> DerWriter::write_pending_headers(uint64_t payload_size) {
    const size_t k = pending_headers_.size();
    if (k == 0) return uint64_t{0};
    auto length_of = [&](size_t j) {
        uint64_t enclosed = payload_size;
        for (size_t i = k; i-- > j;) {
            const uint64_t l = pending_headers_[i] == 0x03 ? enclosed + 1 : enclosed;
            if (i == j) return l;
            enclosed = whole_encoding_size(l);
        }
        return enclosed;
    };
    uint64_t written = 0;
    for (size_t j = 0; j < k; ++j) {
        put_byte(pending_headers_[j]);
        written += 1 + put_length(length_of(j));
        if (pending_headers_[j] == 0x03) {
            put_byte(0x00);
            written += 1;
        }
    }
    pending_headers_.clear();
    return written;
}

Result<uint64_t, DerError> DerWriter::write_header(uint8_t tag, uint64_t content_length) {
    if (pending_headers_.empty() && !omit_header_) {
        put_byte(tag);
        return 1 + put_length(content_length);
    }
    uint64_t written = 0;
    const bool implicit = !pending_headers_.empty() && pending_headers_.back() >= 0x80 && pending_headers_.back() <= 0x8F;
    if (implicit || omit_header_) {
        // A constructed value under an implicit tag keeps the constructed bit (0xA0+N).
        if (implicit && !omit_header_ && (tag & 0x20)) pending_headers_.back() |= 0x20;
        PKI_TRY_ASSIGN(written, write_pending_headers(content_length));
    } else {
        PKI_TRY_ASSIGN(written, write_pending_headers(whole_encoding_size(content_length)));
        put_byte(tag);
        written += 1 + put_length(content_length);
    }
    omit_header_ = false;
    return written;
}

Result<uint64_t, DerError> DerWriter::write_boolean(bool value) {
    PKI_TRY_ASSIGN(const uint64_t header, write_header(0x01, 1));
    put_byte(value ? 0xFF : 0x00);
    return header + 1;
}

std::vector<uint8_t> unsigned_integer_content(uint8_t value) {
    if (value & 0x80) return {0x00, value};
    return {value};
}

Result<uint64_t, DerError> DerWriter::write_unsigned_integer(uint8_t value) {
    const auto content = unsigned_integer_content(value);
    PKI_TRY_ASSIGN(const uint64_t header, write_header(0x02, content.size()));
    put(content);
    return header + content.size();
}

Result<uint64_t, DerError> DerWriter::write_text(std::string_view text) {
    PKI_TRY_ASSIGN(const uint64_t header, write_header(0x0C, text.size()));
    put(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return header + text.size();
}

Result<uint64_t, DerError> DerWriter::write_bytes(std::span<const uint8_t> bytes) {
    PKI_TRY_ASSIGN(const uint64_t header, write_header(primitive_tag_, bytes.size()));
    put(bytes);
    primitive_tag_ = 0x04;
    return header + bytes.size();
}

Result<uint64_t, DerError> DerWriter::write_null() { return write_header(0x05, 0); }

namespace der {

Sequence::~Sequence() {
    if (parent_) parent_->give_back(std::move(content_));
}

// The content buffer goes back to the encoding's pool in every case (on failure with the destructor).
Result<uint64_t, DerError> Sequence::end() {
    const uint64_t size = content_.size();
    PKI_TRY_ASSIGN(const uint64_t header, parent_->write_header(tag_, size));
    parent_->put(content_);
    return header + size;
}

} // namespace der
} // namespace pki
