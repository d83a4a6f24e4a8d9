// DerReader: reads DER values one header or one whole value at a time from borrowed in-memory bytes, with a
// 10-byte look-ahead and the small state that tag wrappers leave for the next value.
//
// Contract:
// - One reader per decoding call: DerReader::from_bytes(bytes), decode exactly one value, discard. Bytes after
//   that value are neither read nor refused. The bytes are borrowed and must outlive the reader.
// - Tags are single bytes (no high-tag-number form). Lengths are definite in any legal spelling (see length.h);
//   0x80 reads as length 0 (no indefinite form); more than 8 length bytes is UnsupportedValue.
// - pending_headers: tag bytes pushed by wrappers, outermost first: 0x80..0x8F (implicit context tag: that header
//   is the next value's own), 0xA0..0xAF (explicit), 0x03 (BIT STRING container, followed by an unused-bits byte
//   that is not checked), 0x04 (OCTET STRING container). header_only and raw_der are one-shot flags for the value
//   readers (asn1/values.h) and read_object.
// - peek_tag() looks past the pending headers without consuming anything; read_object() consumes them and the
//   next value, leaving its content (in raw mode its whole encoding) in content(), a view of the input bytes
//   (valid as long as they are); open_constructed() consumes them and a SEQUENCE/SET header and returns its content length.
//   Under an implicit context tag a constructed value's header is the context header itself, written 0xA0+N in
//   DER and 0x80+N by older writers: both are read, and the elements follow directly inside it.
// - The look-ahead (peek_tag past pending headers, raw mode, peek_value_size) steps over a length field by the
//   bytes it takes as written, so a long form that DER would not use (81 05) is stepped over as it is read.
// - position() counts consumed bytes only (look-ahead bytes count once consumed); element budgets use it.
// - No allocation follows a claimed length beyond the input: a value longer than the whole input (limit()) is
//   TruncatedData before any buffer is sized.
// - A failed optional attempt goes on with the same reader: save_wrapper_state() before it and
//   restore_wrapper_state() after its failure put back the pending headers and both flags. Bytes the attempt
//   consumed stay consumed (the look-ahead always holds the next unconsumed bytes, so it needs no restoring).
// - After any other failure the reader is abandoned. Not thread-safe; readers share nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pki/der/der_error.h"
#include "pki/der/length.h"
#include "pki/der/tag_list.h"
#include "pki/result.h"

namespace pki {

struct DerHeader {
    uint8_t tag = 0;
    uint64_t length = 0;
    bool operator==(const DerHeader&) const = default;
};

// What a wrapper attempt may change on the reader, saved before an optional field and put back after its failure.
struct WrapperState {
    TagList pending_headers;
    bool header_only = false;
    bool raw_der = false;
};

inline bool is_implicit_tag(uint8_t tag) { return tag >= 0x80 && tag <= 0x8F; }

class DerReader {
public:
    static constexpr size_t kPeekCapacity = 10;

    static DerReader from_bytes(std::span<const uint8_t> bytes);

    // The tag of the next value behind the pending headers; consumes nothing. A pending explicit or container
    // header whose byte differs is InvalidData and empties pending_headers; headers and tag beyond the 10
    // look-ahead bytes are TruncatedData.
    Result<uint8_t, DerError> peek_tag() {
        if (pending_headers_.empty() && pos_ < size_) return data_[pos_];
        return peek_tag_slow();
    }
    // One header: tag byte and length field. Ignores pending headers, flags and limit.
    Result<DerHeader, DerError> read_tag_and_length() {
        if (size_ - pos_ >= 2 && data_[pos_ + 1] < 0x80) {
            const DerHeader header{data_[pos_], data_[pos_ + 1]};
            consume(2);
            return header;
        }
        return read_tag_and_length_slow();
    }
    // Checks and consumes the pending headers (outermost first), empties the list, returns the last one read
    // (none for an empty list). A byte that differs is InvalidData and leaves the list as it was.
    Result<std::optional<DerHeader>, DerError> read_pending_headers();
    // Consumes the pending headers and the next value; returns its tag, its content in content().
    Result<uint8_t, DerError> read_object() {
        // A short header with nothing pending: the common case, read here.
        if (pending_headers_.empty() && !raw_der_ && size_ - pos_ >= 2 && data_[pos_ + 1] < 0x80 &&
            data_[pos_ + 1] <= size_ - pos_ - 2) {
            const uint8_t tag = data_[pos_];
            const size_t length = data_[pos_ + 1];
            content_ = std::span<const uint8_t>(data_ + pos_ + 2, length);
            consume(2 + length);
            return tag;
        }
        return read_object_slow();
    }
    // Consumes the pending headers and a constructed header (0x30, 0x31, 0x80..0x8F, or the implicit context
    // header itself); returns the content length (not compared with limit).
    Result<uint64_t, DerError> open_constructed() {
        if (pending_headers_.empty() && size_ - pos_ >= 2 && data_[pos_ + 1] < 0x80 &&
            (data_[pos_] == 0x30 || data_[pos_] == 0x31)) {
            const uint64_t length = data_[pos_ + 1];
            consume(2);
            return length;
        }
        return open_constructed_slow();
    }
    // The size of the next value's whole encoding from the look-ahead bytes; ignores pending headers.
    Result<uint64_t, DerError> peek_value_size();

    void push_pending_header(uint8_t tag) { pending_headers_.push_back(tag); }
    std::span<const uint8_t> pending_headers() const { return pending_headers_; }
    bool header_only() const { return header_only_; }
    void set_header_only(bool on) { header_only_ = on; }
    bool raw_der() const { return raw_der_; }
    void set_raw_der(bool on) { raw_der_ = on; }

    WrapperState save_wrapper_state() const { return {pending_headers_, header_only_, raw_der_}; }
    void restore_wrapper_state(WrapperState state);

    uint64_t position() const { return pos_; }
    uint64_t limit() const { return size_; }
    std::span<const uint8_t> content() const { return content_; }
    // The look-ahead: peek_count() bytes read from the input and not consumed yet, the first of them in
    // peek_buffer() (at most kPeekCapacity).
    uint64_t peek_count() const { return peek_count_; }
    std::span<const uint8_t> peek_buffer() const { return {data_ + pos_, peek_count_}; }
    // Bytes not consumed yet (look-ahead included).
    uint64_t remaining_input() const { return rest(); }

    // Consumes out.size() bytes, look-ahead bytes first. At the end of input: IoFailure UnexpectedEnd (bytes
    // delivered before stay consumed).
    Result<void, IoFailure> read_exact(std::span<uint8_t> out);

private:
    DerReader() = default;

    // The input is read in place: the look-ahead is the next peek_count_ bytes at pos_ (a count, no copy), and a
    // value's content is a view of the input.
    size_t rest() const { return size_ - pos_; }
    void consume(size_t n) {
        pos_ += n;
        peek_count_ = peek_count_ > n ? peek_count_ - n : 0;
    }
    void fill_peek_buffer() { peek_count_ = rest() < kPeekCapacity ? rest() : kPeekCapacity; }
    Result<uint8_t, DerError> peek_tag_slow();
    Result<DerHeader, DerError> read_tag_and_length_slow();
    Result<uint8_t, DerError> read_object_slow();
    Result<uint64_t, DerError> open_constructed_slow();
    Result<uint8_t, DerError> next_byte_via_peek() const; // byte 0 of the look-ahead
    struct PeekedLength {
        uint64_t length;
        uint64_t size; // bytes of the field
    };
    Result<PeekedLength, DerError> length_in_peek(size_t index) const;
    static uint64_t encoding_size(const PeekedLength& field);
    Result<std::optional<DerHeader>, DerError> consume_pending_headers(bool constructed_value);

    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
    size_t peek_count_ = 0;
    std::span<const uint8_t> content_;
    TagList pending_headers_;
    bool header_only_ = false;
    bool raw_der_ = false;
};

// BOOLEAN content: 00 false, FF true; another single byte or two or more bytes InvalidData; none TruncatedData.
Result<bool, DerError> decode_bool_content(std::span<const uint8_t> bytes);
// NULL content must be empty, else InvalidData.
Result<void, DerError> check_null_content(std::span<const uint8_t> bytes);

} // namespace pki
