// Small DER steps shared by the X.509 record codecs of general names, extensions and certificates.
//
// - read_choice<T>(reader, pick): a CHOICE decided by the next tag. The next value's whole size (from the
//   look-ahead: tag, minimal length field, content; fewer than two bytes is TruncatedData) is the budget of one
//   element; pick(tag, reader) reads it, and an element consuming more than that budget is TruncatedData. The tag
//   is peeked past the pending wrapper headers, so a choice behind an explicit tag ([1] GeneralName) sees its own.
// - TaggedRef<Tag, T>: a borrowed field written behind one more pending header (an implicit 0x80+N, an explicit
//   0xA0+N or a container 0x03/0x04), so a record can tag a member without copying it into a wrapper.
// - TaggedBytes<Tag>: borrowed bytes written as a primitive value (OCTET STRING by default) behind one pending
//   header: an implicit 0x80+N takes the OCTET STRING's place, a container 0x04 encloses it.
// - OptionalStep: an optional field tried while a budget of its own remains. A failed attempt is dropped (the
//   reader's pending headers and flags are put back), and so is one that ran past the budget; only an attempt
//   that succeeded within it is charged. Used where a record's optional fields never fail the record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "pki/asn1/element_cursor.h"

namespace pki::x509 {

template <typename T, typename Pick> Result<T, DerError> read_choice(DerReader& reader, Pick&& pick)
{
    PKI_TRY_ASSIGN(const uint64_t size, reader.peek_value_size());
    ElementCursor cursor(reader, size);
    PKI_TRY_ASSIGN(const uint8_t tag, reader.peek_tag());
    PKI_TRY_ASSIGN(std::optional<T> value, cursor.next_element_with([&](DerReader& r) { return pick(tag, r); }));
    if (!value)
        return Err{DerError::truncated_data()}; // not reached: a value's size is at least 2
    return std::move(*value);
}

template <uint8_t Tag, typename T> struct TaggedRef {
    const T& value;

    Result<uint64_t, DerError> encode(DerWriter& writer) const
    {
        writer.push_pending_header(Tag);
        return encode_value(writer, value);
    }
};

template <uint8_t Tag> struct TaggedBytes {
    std::span<const uint8_t> bytes;

    Result<uint64_t, DerError> encode(DerWriter& writer) const
    {
        writer.push_pending_header(Tag);
        return writer.write_bytes(bytes);
    }
};

class OptionalStep {
public:
    OptionalStep(DerReader& reader, uint64_t remaining) : reader_(&reader), remaining_(remaining) {}

    uint64_t remaining() const { return remaining_; }

    template <typename F> std::optional<ReadValueType<F>> attempt(F&& read)
    {
        if (remaining_ == 0)
            return std::nullopt;
        const uint64_t start = reader_->position();
        auto value = try_read_optional(*reader_, std::forward<F>(read));
        const uint64_t consumed = reader_->position() - start;
        if (!value || consumed > remaining_)
            return std::nullopt;
        remaining_ -= consumed;
        return value;
    }

private:
    DerReader* reader_;
    uint64_t remaining_;
};

} // namespace pki::x509
