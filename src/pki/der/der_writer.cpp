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

// A sequence outliving its writer is a misuse; it must not reach back into this writer.
void DerWriter::detach_open_sequence() { open_->parent_ = nullptr; }

void DerWriter::eject_open_sequence() { open_->eject(); }

uint64_t DerWriter::header_size(uint64_t content_length) const {
    if (pending_headers_.empty() && !omit_header_) return 1 + length_field_size(content_length);
    const bool implicit = !pending_headers_.empty() && pending_headers_.back() >= 0x80 && pending_headers_.back() <= 0x8F;
    uint64_t enclosed = implicit || omit_header_ ? content_length : whole_encoding_size(content_length);
    for (size_t i = pending_headers_.size(); i-- > 0;)
        enclosed = whole_encoding_size(pending_headers_[i] == 0x03 ? enclosed + 1 : enclosed);
    return enclosed - content_length;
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

namespace {
// The minimal length field into out (room for 9 bytes); returns its size.
size_t encode_length(uint8_t* out, uint64_t length) {
    if (length < 128) {
        out[0] = static_cast<uint8_t>(length);
        return 1;
    }
    const size_t n = static_cast<size_t>(length_field_size(length));
    out[0] = static_cast<uint8_t>(0x80 | (n - 1));
    for (size_t i = 1; i < n; ++i) out[i] = static_cast<uint8_t>(length >> (8 * (n - 1 - i)));
    return n;
}
} // namespace

// The pending headers as write_pending_headers lays them out, around the value's own header unless an implicit
// tag or omit_header stands in for it.
size_t DerWriter::build_header(uint8_t* out, uint8_t tag, uint64_t content_length) {
    uint8_t* p = out;
    if (pending_headers_.empty() && !omit_header_) {
        *p++ = tag;
        p += encode_length(p, content_length);
        return static_cast<size_t>(p - out);
    }
    const bool implicit = !pending_headers_.empty() && pending_headers_.back() >= 0x80 && pending_headers_.back() <= 0x8F;
    const bool own_header = !implicit && !omit_header_;
    // A constructed value under an implicit tag keeps the constructed bit (0xA0+N).
    if (implicit && !omit_header_ && (tag & 0x20)) pending_headers_.back() |= 0x20;
    const uint64_t payload = own_header ? whole_encoding_size(content_length) : content_length;
    const size_t k = pending_headers_.size();
    for (size_t j = 0; j < k; ++j) {
        uint64_t enclosed = payload;
        uint64_t length = payload;
        for (size_t i = k; i-- > j;) {
            length = pending_headers_[i] == 0x03 ? enclosed + 1 : enclosed;
            enclosed = whole_encoding_size(length);
        }
        *p++ = pending_headers_[j];
        p += encode_length(p, length);
        if (pending_headers_[j] == 0x03) *p++ = 0x00;
    }
    pending_headers_.clear();
    if (own_header) {
        *p++ = tag;
        p += encode_length(p, content_length);
    }
    omit_header_ = false;
    return static_cast<size_t>(p - out);
}

Result<uint64_t, DerError> DerWriter::write_header_slow(uint8_t tag, uint64_t content_length) {
    const size_t size = static_cast<size_t>(header_size(content_length));
    uint8_t small[64];
    if (size <= sizeof small) {
        build_header(small, tag, content_length);
        put(std::span<const uint8_t>(small, size));
    } else {
        std::vector<uint8_t> large(size);
        build_header(large.data(), tag, content_length);
        put(large);
    }
    return uint64_t{size};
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

Sequence::Sequence(DerWriter& parent, uint8_t tag) : parent_(&parent), tag_(tag) {
    std::vector<uint8_t>& buffer = *parent.buffer_;
    if (parent.cursor_ == buffer.size() && !parent.open_) {
        // Room for the header as it would be for a short content; end() adjusts it.
        in_place_ = true;
        start_ = buffer.size();
        content_start_ = start_ + static_cast<size_t>(parent.header_size(0));
        buffer.resize(content_start_);
        parent.open_ = this;
    } else {
        content_ = parent.take_buffer();
    }
}

Sequence::Sequence(Sequence&& other) noexcept
    : parent_(std::exchange(other.parent_, nullptr)), content_(std::move(other.content_)), tag_(other.tag_),
      in_place_(other.in_place_), ended_(other.ended_), start_(other.start_), content_start_(other.content_start_) {
    if (parent_ && parent_->open_ == &other) parent_->open_ = this;
}

// Dropped before end() (a field failed): nothing of it stays with the parent.
Sequence::~Sequence() {
    if (!parent_) return;
    if (in_place_) {
        if (parent_->open_ == this) parent_->open_ = nullptr;
        std::vector<uint8_t>& buffer = *parent_->buffer_;
        if (!ended_ && buffer.size() > start_) buffer.resize(start_);
        return;
    }
    parent_->give_back(std::move(content_));
}

// Something else is written on the parent while this sequence is open: its content moves to a buffer of its own.
void Sequence::eject() {
    std::vector<uint8_t>& buffer = *parent_->buffer_;
    content_ = parent_->take_buffer();
    if (buffer.size() > content_start_)
        content_.assign(buffer.begin() + static_cast<std::ptrdiff_t>(content_start_), buffer.end());
    if (buffer.size() > start_) buffer.resize(start_);
    in_place_ = false;
    parent_->open_ = nullptr;
}

std::span<const uint8_t> Sequence::content() const {
    if (!in_place_ || !parent_) return content_;
    const std::vector<uint8_t>& buffer = *parent_->buffer_;
    if (buffer.size() < content_start_) return {};
    return std::span<const uint8_t>(buffer).subspan(content_start_);
}

// The content buffer goes back to the encoding's pool in every case (on failure with the destructor).
Result<uint64_t, DerError> Sequence::end() {
    if (!parent_) return Err{DerError::invalid_sink()}; // its writer is gone
    if (!in_place_) {
        const uint64_t size = content_.size();
        PKI_TRY_ASSIGN(const uint64_t header, parent_->write_header(tag_, size));
        parent_->put(content_);
        ended_ = true;
        return header + size;
    }
    DerWriter& w = *parent_;
    std::vector<uint8_t>& buffer = *w.buffer_;
    w.open_ = nullptr;
    if (buffer.size() < content_start_) return Err{DerError::invalid_sink()}; // not reached with a writer used as told
    const uint64_t size = buffer.size() - content_start_;
    const size_t header = static_cast<size_t>(w.header_size(size));
    const size_t room = content_start_ - start_;
    const auto at = buffer.begin() + static_cast<std::ptrdiff_t>(content_start_);
    if (header > room) buffer.insert(at, header - room, uint8_t{0});
    else if (header < room) buffer.erase(at - static_cast<std::ptrdiff_t>(room - header), at);
    content_start_ = start_ + header;
    w.build_header(buffer.data() + start_, tag_, size);
    w.cursor_ = buffer.size();
    ended_ = true;
    return header + size;
}

} // namespace der
} // namespace pki
