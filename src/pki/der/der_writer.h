// DerWriter: writes X.690 DER in one pass. A constructed value (der::Sequence) is written where it belongs: its
// content goes straight after room left for its header, and when it ends the header is written into that room
// (the content moved by the difference when the header's size differs from the room left).
//
// Contract:
// - der::to_bytes(value) encodes one value into a new buffer: the bytes, or the encoder's DerError (no bytes).
// - Every encodable type T provides `Result<uint64_t, DerError> encode(DerWriter&) const`, returning the bytes it
//   wrote. encode_value(w, v) also takes the built-in field kinds: bool (BOOLEAN), uint8_t (small INTEGER),
//   std::string (UTF8String, unchecked), std::optional<T> (nothing when absent), std::vector<T> (a list: SEQUENCE
//   OF, or SET OF after Asn1SetOf). The value types and tag wrappers are in pki/asn1.
// - Pending state lets a wrapper change the next value's header without the value's encoder knowing:
//   pending_headers (outermost first; written by the next write_header, then emptied), primitive_tag (tag of the
//   next write_bytes, back to 0x04 after it), constructed_tag (tag of the next begin_constructed, back to 0x30 at
//   once) and omit_header (the next header is the pending headers only).
// - write_header(T, N): when the innermost pending header is an implicit tag 0x80+N it stands in place of the
//   value's own header, with the constructed bit added when T is constructed (a SEQUENCE or SET under an
//   implicit tag is 0xA0+N, as DER requires); the same without the bit when omit_header is on. Otherwise each
//   pending header encloses the whole value, a 0x03 header with one more length byte and an unused-bits 0x00.
// - write_element gives each field of a record (each item of a list) a fresh writer appending to the sequence's
//   content: pending state never passes between fields. A failing field ends the record: drop the sequence (its
//   content is released) and return the error; nothing reaches the parent.
// - In-memory sinks never fail. A writer that returned an error is not used again.
// - A sequence is written in place while it is the only one open on its writer and the writer appends (it is not
//   overwriting a caller's old bytes). Anything else written on that writer before the sequence ends (a direct
//   write, another sequence) first moves the open sequence's content to a buffer of its own, so the bytes come
//   out in the order they are ended, as they would with a buffer per sequence. A writer is used by the encoder
//   it was handed to; an element's encoder does not write on an outer writer while the element is written.
//
// Example record (SEQUENCE { algorithm OID, id [0] IMPLICIT OCTET STRING OPTIONAL, serial [1] EXPLICIT INTEGER }),
// with the reading side in asn1/element_cursor.h:
//
//   struct KeyRef {
//       ObjectIdentifierAsn1 algorithm;
//       Implicit<ContextTag0<OctetStringAsn1>> id;   // optional: absent writes nothing
//       ApplicationTag1<IntegerAsn1> serial;
//       Result<uint64_t, DerError> encode(DerWriter& w) const {
//           auto seq = w.begin_constructed();
//           PKI_TRY(seq.write_element(algorithm));
//           PKI_TRY(seq.write_element(id));
//           PKI_TRY(seq.write_element(serial));
//           return seq.end();
//       }
//   };
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pki/der/der_error.h"
#include "pki/der/length.h"
#include "pki/der/tag_list.h"
#include "pki/result.h"

namespace pki {

class DerWriter;
namespace der {
class Sequence;
}

template <typename T>
concept HasDerEncode = requires(const T& value, DerWriter& writer) {
    { value.encode(writer) } -> std::same_as<Result<uint64_t, DerError>>;
};

class DerWriter {
public:
    // DerWriter::new: a writer over the caller's buffer, starting at its beginning (overwriting, then extending).
    explicit DerWriter(std::vector<uint8_t>& buffer) : buffer_(&buffer), cursor_(0), pool_(&own_pool_) {}
    ~DerWriter() {
        if (open_) detach_open_sequence();
    }
    DerWriter(const DerWriter&) = delete;
    DerWriter& operator=(const DerWriter&) = delete;

    void push_pending_header(uint8_t tag) { pending_headers_.push_back(tag); }
    std::span<const uint8_t> pending_headers() const { return pending_headers_; }
    uint8_t primitive_tag() const { return primitive_tag_; }
    void set_primitive_tag(uint8_t tag) { primitive_tag_ = tag; }
    uint8_t constructed_tag() const { return constructed_tag_; }
    void set_constructed_tag(uint8_t tag) { constructed_tag_ = tag; }
    bool omit_header() const { return omit_header_; }
    void set_omit_header(bool on) { omit_header_ = on; }

    Result<uint64_t, DerError> write_header(uint8_t tag, uint64_t content_length) {
        if (pending_headers_.empty() && !omit_header_ && content_length < 128 && !open_ && cursor_ == buffer_->size()) {
            const uint8_t header[2] = {tag, static_cast<uint8_t>(content_length)};
            buffer_->insert(buffer_->end(), header, header + 2);
            cursor_ += 2;
            return uint64_t{2};
        }
        return write_header_slow(tag, content_length);
    }
    Result<uint64_t, DerError> write_pending_headers(uint64_t payload_size);
    Result<uint64_t, DerError> write_boolean(bool value);
    Result<uint64_t, DerError> write_unsigned_integer(uint8_t value);
    Result<uint64_t, DerError> write_text(std::string_view text);
    Result<uint64_t, DerError> write_bytes(std::span<const uint8_t> bytes);
    Result<uint64_t, DerError> write_null();
    der::Sequence begin_constructed();

private:
    friend class der::Sequence;
    // Content buffers of finished sequences, kept for the next ones of the same encoding (one per nesting level
    // in the end, instead of one per constructed value).
    using BufferPool = std::vector<std::vector<uint8_t>>;
    struct AppendTag {};
    DerWriter(std::vector<uint8_t>& buffer, BufferPool* pool, AppendTag)
        : buffer_(&buffer), cursor_(buffer.size()), pool_(pool) {}

    void put(std::span<const uint8_t> bytes) {
        if (open_) eject_open_sequence();
        if (cursor_ == buffer_->size()) {
            buffer_->insert(buffer_->end(), bytes.begin(), bytes.end());
            cursor_ += bytes.size();
        } else {
            overwrite(bytes);
        }
    }
    void put_byte(uint8_t byte) {
        if (open_) eject_open_sequence();
        if (cursor_ == buffer_->size()) {
            buffer_->push_back(byte);
            ++cursor_;
        } else {
            overwrite(std::span<const uint8_t>(&byte, 1));
        }
    }
    void overwrite(std::span<const uint8_t> bytes);
    void eject_open_sequence();
    void detach_open_sequence();
    Result<uint64_t, DerError> write_header_slow(uint8_t tag, uint64_t content_length);
    // The size of what write_header(tag, content_length) writes with the present pending state.
    uint64_t header_size(uint64_t content_length) const;
    // What write_header(tag, content_length) writes, into out (room for header_size bytes), with the same
    // effect on the pending state; returns the size.
    size_t build_header(uint8_t* out, uint8_t tag, uint64_t content_length);
    uint64_t put_length(uint64_t length);
    std::vector<uint8_t> take_buffer();
    void give_back(std::vector<uint8_t>&& buffer);

    std::vector<uint8_t>* buffer_;
    size_t cursor_;
    BufferPool* pool_;
    BufferPool own_pool_;
    der::Sequence* open_ = nullptr; // the sequence written in place on this writer, if any
    TagList pending_headers_;
    uint8_t primitive_tag_ = 0x04;
    uint8_t constructed_tag_ = 0x30;
    bool omit_header_ = false;
};

template <typename T> Result<uint64_t, DerError> encode_value(DerWriter& writer, const T& value);

namespace der {

// One constructed value being written: begin_constructed, one write_element per field or item, end.
class Sequence {
public:
    Sequence(Sequence&& other) noexcept;
    Sequence& operator=(Sequence&&) = delete;
    ~Sequence();

    // Writes one field into the content through a fresh writer; returns what its encoder returns.
    template <typename F> Result<uint64_t, DerError> write_element(const F& field) {
        DerWriter element(in_place_ ? *parent_->buffer_ : content_, parent_->pool_, DerWriter::AppendTag{});
        return encode_value(element, field);
    }
    // The header on the parent (its pending headers and omit_header apply), then the content.
    Result<uint64_t, DerError> end();
    std::span<const uint8_t> content() const;
    uint8_t tag() const { return tag_; }

private:
    friend class pki::DerWriter;
    Sequence(DerWriter& parent, uint8_t tag);
    void eject();

    DerWriter* parent_;
    std::vector<uint8_t> content_; // the content when not written in place
    uint8_t tag_;
    bool in_place_ = false;
    bool ended_ = false;
    size_t start_ = 0;         // in place: where the header goes in the parent's buffer
    size_t content_start_ = 0; // in place: where the content begins
};

// Encodes one value into a new buffer.
template <typename T> Result<std::vector<uint8_t>, DerError> to_bytes(const T& value) {
    std::vector<uint8_t> out;
    {
        DerWriter writer(out);
        PKI_TRY(encode_value(writer, value));
    }
    return out;
}

} // namespace der

inline der::Sequence DerWriter::begin_constructed() {
    if (open_) eject_open_sequence();
    der::Sequence seq(*this, constructed_tag_);
    constructed_tag_ = 0x30;
    return seq;
}

namespace detail {
template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T> struct IsVector : std::false_type {};
template <typename T, typename A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T> inline constexpr bool kAlwaysFalse = false;
} // namespace detail

// Dispatch by field kind: the type's own encode(), or a built-in kind (see the contract above).
template <typename T> Result<uint64_t, DerError> encode_value(DerWriter& writer, const T& value) {
    if constexpr (HasDerEncode<T>) {
        return value.encode(writer);
    } else if constexpr (std::is_same_v<T, bool>) {
        return writer.write_boolean(value);
    } else if constexpr (std::is_same_v<T, uint8_t>) {
        return writer.write_unsigned_integer(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return writer.write_text(value);
    } else if constexpr (detail::IsOptional<T>::value) {
        if (!value) return uint64_t{0};
        return encode_value(writer, *value);
    } else if constexpr (detail::IsVector<T>::value) {
        static_assert(!std::is_same_v<typename T::value_type, uint8_t>, "bytes are written through a value type");
        auto seq = writer.begin_constructed();
        for (const auto& item : value) PKI_TRY(seq.write_element(item));
        return seq.end();
    } else {
        static_assert(detail::kAlwaysFalse<T>, "type has no DER encoder");
    }
}

// INTEGER content of an unsigned byte (algorithm of the writer): one byte, 0x00 in front when the top bit is set.
std::vector<uint8_t> unsigned_integer_content(uint8_t value);

} // namespace pki
