// Reading records and lists: read_constructed, the ElementCursor over a constructed value's content, the element
// steps, the optional-field step, and decode_value, the dispatch from a field's type to its reader.
//
// Contract:
// - Every decodable type T provides `static Result<T, DerError> decode(DerReader&)`. decode_value<T> also takes
//   the built-in field kinds: bool (BOOLEAN), uint8_t (small INTEGER), std::string (UTF8String) and
//   std::vector<T> (a SEQUENCE OF or SET OF; both tags are taken, the order of a SET is not checked).
// - read_constructed(reader, content_reader) opens a SEQUENCE or SET (after the pending wrapper headers) and hands
//   an ElementCursor over its content to content_reader, whose Result it returns.
// - next_element<T>(): nullopt when the content is used up (nothing is read), else the element; the bytes it
//   consumed (wrapper headers, unused-bits bytes, its header and content) are charged to the budget, and an
//   element consuming more than remains is TruncatedData. The step never skips input; nothing checks that the
//   budget is used up after a record's last field.
// - next_implicit_element<T>(): the optional-field step. A failed attempt makes the field absent (its error is
//   dropped): the pending headers and the header_only / raw_der flags are restored to what they were before the
//   attempt, so the next field starts clean; the bytes the attempt consumed are still charged. Records that read
//   optional fields by rules of their own use try_read_optional, which restores the same state.
// - next_required_element<T>(index, expected): a field that must be present; a used-up content is the Message
//   "invalid length <index>, expected <expected>".
// - der::from_der<T>(bytes) decodes one value from bytes (trailing bytes ignored).
//
// Example (the record of der_writer.h's contract):
//
//   static Result<KeyRef, DerError> decode(DerReader& r) {
//       return read_constructed(r, [](ElementCursor& c) -> Result<KeyRef, DerError> {
//           KeyRef k;
//           PKI_TRY_ASSIGN(k.algorithm, c.next_required_element<ObjectIdentifierAsn1>(0, "struct KeyRef with 3 elements"));
//           PKI_TRY_ASSIGN(k.id, c.next_implicit_element<ContextTag0<OctetStringAsn1>>());
//           PKI_TRY_ASSIGN(k.serial, c.next_required_element<ApplicationTag1<IntegerAsn1>>(2, "struct KeyRef with 3 elements"));
//           return k;
//       });
//   }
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

#include "pki/asn1/values.h"
#include "pki/der/der_reader.h"
#include "pki/der/der_writer.h"

namespace pki {

template <typename T>
concept HasDerDecode = requires(DerReader& reader) {
    { T::decode(reader) } -> std::same_as<Result<T, DerError>>;
};

template <typename T> Result<T, DerError> decode_value(DerReader& reader);

// The value type V of a reader callable: F(DerReader&) -> Result<V, DerError>.
template <typename F> using ReadValueType = typename std::invoke_result_t<F&, DerReader&>::value_type;

// An optional attempt: the value, or nullopt after a failure, with the pending headers and flags restored.
template <typename F> std::optional<ReadValueType<F>> try_read_optional(DerReader& reader, F&& read) {
    WrapperState saved = reader.save_wrapper_state();
    auto value = read(reader);
    if (!value) {
        reader.restore_wrapper_state(std::move(saved));
        return std::nullopt;
    }
    return std::optional<ReadValueType<F>>(std::move(value).value());
}

// A field that may be missing: written only when present; read by the optional-field step.
template <typename T> struct Implicit {
    std::optional<T> value;

    Result<uint64_t, DerError> encode(DerWriter& writer) const {
        if (!value) return uint64_t{0};
        return encode_value(writer, *value);
    }
    static Result<Implicit, DerError> decode(DerReader& reader) {
        return Implicit{try_read_optional(reader, [](DerReader& r) { return decode_value<T>(r); })};
    }
    bool operator==(const Implicit&) const = default;
};

class ElementCursor {
public:
    ElementCursor(DerReader& reader, uint64_t remaining) : reader_(&reader), remaining_(remaining) {}

    DerReader& reader() { return *reader_; }
    uint64_t remaining() const { return remaining_; }
    bool at_end() const { return remaining_ == 0; }

    // The element step with any reader F(DerReader&) -> Result<V, DerError>.
    template <typename F> Result<std::optional<ReadValueType<F>>, DerError> next_element_with(F&& read) {
        using V = ReadValueType<F>;
        if (remaining_ == 0) return std::optional<V>{};
        const uint64_t start = reader_->position();
        auto value = read(*reader_);
        if (!value) return Err{std::move(value).error()};
        const uint64_t consumed = reader_->position() - start;
        if (consumed > remaining_) return Err{DerError::truncated_data()};
        remaining_ -= consumed;
        return std::optional<V>(std::move(value).value());
    }

    template <typename T> Result<std::optional<T>, DerError> next_element() {
        return next_element_with([](DerReader& r) { return decode_value<T>(r); });
    }

    // The optional-field step with any reader: nullopt when used up or when the attempt failed.
    template <typename F> Result<std::optional<ReadValueType<F>>, DerError> next_implicit_element_with(F&& read) {
        using V = ReadValueType<F>;
        PKI_TRY_ASSIGN(std::optional<std::optional<V>> step, next_element_with([&](DerReader& r) {
                           return Result<std::optional<V>, DerError>(try_read_optional(r, read));
                       }));
        if (!step) return std::optional<V>{};
        return std::move(*step);
    }

    template <typename T> Result<Implicit<T>, DerError> next_implicit_element() {
        PKI_TRY_ASSIGN(std::optional<T> value, next_implicit_element_with([](DerReader& r) { return decode_value<T>(r); }));
        return Implicit<T>{std::move(value)};
    }

    template <typename T> Result<T, DerError> next_required_element(uint64_t index, std::string_view expected) {
        PKI_TRY_ASSIGN(std::optional<T> value, next_element<T>());
        if (!value) return Err{DerError::invalid_length(index, expected)};
        return std::move(*value);
    }

private:
    DerReader* reader_;
    uint64_t remaining_;
};

template <typename F>
auto read_constructed(DerReader& reader, F&& content_reader) -> std::invoke_result_t<F&, ElementCursor&> {
    PKI_TRY_ASSIGN(const uint64_t length, reader.open_constructed());
    ElementCursor cursor(reader, length);
    return content_reader(cursor);
}

// A list: items until the content is used up. An item that consumes nothing (an absent optional item) would
// repeat forever and is InvalidData.
template <typename T> Result<std::vector<T>, DerError> read_list(DerReader& reader) {
    return read_constructed(reader, [](ElementCursor& c) -> Result<std::vector<T>, DerError> {
        std::vector<T> items;
        while (!c.at_end()) {
            const uint64_t before = c.remaining();
            PKI_TRY_ASSIGN(std::optional<T> item, c.template next_element<T>());
            if (!item) break;
            if (c.remaining() == before) return Err{DerError::invalid_data()};
            items.push_back(std::move(*item));
        }
        return items;
    });
}

template <typename T> Result<T, DerError> decode_value(DerReader& reader) {
    if constexpr (HasDerDecode<T>) {
        return T::decode(reader);
    } else if constexpr (std::is_same_v<T, bool>) {
        return read_boolean(reader);
    } else if constexpr (std::is_same_v<T, uint8_t>) {
        PKI_TRY_ASSIGN(const std::optional<uint8_t> value, read_small_integer(reader));
        return *value;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return read_utf8_string(reader);
    } else if constexpr (detail::IsVector<T>::value) {
        static_assert(!std::is_same_v<typename T::value_type, uint8_t>, "bytes are read through a value type");
        return read_list<typename T::value_type>(reader);
    } else {
        static_assert(detail::kAlwaysFalse<T>, "type has no DER decoder");
    }
}

namespace der {
// A from-DER entry: a reader over the bytes, exactly one value, trailing bytes ignored.
template <typename T> Result<T, DerError> from_der(std::span<const uint8_t> bytes) {
    DerReader reader = DerReader::from_bytes(bytes);
    return decode_value<T>(reader);
}
} // namespace der

} // namespace pki
