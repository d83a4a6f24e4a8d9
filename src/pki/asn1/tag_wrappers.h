// The tag wrappers: field types that say how a value is tagged or carried on the wire, for the writer and the
// reader alike. Each holds one inner value (`value`, `items` for the lists, `bytes` for raw DER) and applies its
// action to the writer's or reader's pending state before the inner value's own encoder or decoder runs on the
// same writer or reader. Wrappers nest: the outermost applies first.
//
//   ContextTag0..15<T>        implicit [N]: 0x80+N replaces the value's own header (0xA0+N for a SEQUENCE or SET,
//                             which the reader also takes as 0x80+N, the elements directly inside either way)
//   ApplicationTag0..15<T>    explicit [N]: 0xA0+N (context-specific class, constructed) around the whole value
//   BitStringAsn1Container<T> 0x03 L 00 around the whole value;  OctetStringAsn1Container<T> 0x04 L around it
//   Asn1SequenceOf<T>, Asn1SetOf<T>  a list written as 0x30 / 0x31 (items in the order given, never sorted);
//                             read with either tag
//   HeaderOnly<T>             written as T's tag byte and length 0 (A0 00 for HeaderOnly<ApplicationTag0<..>>);
//                             read with header_only set (an OID or date reader then takes two bytes as content)
//   Asn1RawDer                bytes that already are one complete DER encoding, written as they are; read as the
//                             next value's whole encoding
//   Implicit<T>               (element_cursor.h) an optional field
//
// write_wrapped / read_wrapped do the same by wrapper name at run time, with the 47 names of the writer's table
// (ContextTag0..15, ApplicationTag0..15, the two containers, the two lists, the value types IntegerAsn1,
// BitStringAsn1, ObjectIdentifierAsn1, Utf8StringAsn1, NumericStringAsn1, PrintableStringAsn1, IA5StringAsn1,
// UTCTimeAsn1, GeneralizedTimeAsn1, and HeaderOnly, Asn1RawDer) and the reader's (the tags, the containers,
// HeaderOnly, Asn1RawDer). Names are compared whole and case-sensitively; any other name has no effect.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pki/asn1/element_cursor.h"

namespace pki {

namespace detail {
template <typename T> constexpr uint8_t der_tag_of() {
    if constexpr (requires { T::der_tag; }) return T::der_tag;
    else return 0x30;
}
} // namespace detail

template <uint8_t N, typename T> struct ContextTag {
    static_assert(N <= 15, "single-byte tags only");
    static constexpr uint8_t der_tag = 0x80 + N;
    T value;

    Result<uint64_t, DerError> encode(DerWriter& writer) const {
        writer.push_pending_header(der_tag);
        return encode_value(writer, value);
    }
    static Result<ContextTag, DerError> decode(DerReader& reader) {
        reader.push_pending_header(der_tag);
        PKI_TRY_ASSIGN(T inner, decode_value<T>(reader));
        return ContextTag{std::move(inner)};
    }
    bool operator==(const ContextTag&) const = default;
};

template <uint8_t N, typename T> struct ApplicationTag {
    static_assert(N <= 15, "single-byte tags only");
    static constexpr uint8_t der_tag = 0xA0 + N;
    T value;

    Result<uint64_t, DerError> encode(DerWriter& writer) const {
        writer.push_pending_header(der_tag);
        return encode_value(writer, value);
    }
    static Result<ApplicationTag, DerError> decode(DerReader& reader) {
        reader.push_pending_header(der_tag);
        PKI_TRY_ASSIGN(T inner, decode_value<T>(reader));
        return ApplicationTag{std::move(inner)};
    }
    bool operator==(const ApplicationTag&) const = default;
};

template <typename T> using ContextTag0 = ContextTag<0, T>;
template <typename T> using ContextTag1 = ContextTag<1, T>;
template <typename T> using ContextTag2 = ContextTag<2, T>;
template <typename T> using ContextTag3 = ContextTag<3, T>;
template <typename T> using ContextTag4 = ContextTag<4, T>;
template <typename T> using ContextTag5 = ContextTag<5, T>;
template <typename T> using ContextTag6 = ContextTag<6, T>;
template <typename T> using ContextTag7 = ContextTag<7, T>;
template <typename T> using ContextTag8 = ContextTag<8, T>;
template <typename T> using ContextTag9 = ContextTag<9, T>;
template <typename T> using ContextTag10 = ContextTag<10, T>;
template <typename T> using ContextTag11 = ContextTag<11, T>;
template <typename T> using ContextTag12 = ContextTag<12, T>;
template <typename T> using ContextTag13 = ContextTag<13, T>;
template <typename T> using ContextTag14 = ContextTag<14, T>;
template <typename T> using ContextTag15 = ContextTag<15, T>;
template <typename T> using ApplicationTag0 = ApplicationTag<0, T>;
template <typename T> using ApplicationTag1 = ApplicationTag<1, T>;
template <typename T> using ApplicationTag2 = ApplicationTag<2, T>;
template <typename T> using ApplicationTag3 = ApplicationTag<3, T>;
template <typename T> using ApplicationTag4 = ApplicationTag<4, T>;
template <typename T> using ApplicationTag5 = ApplicationTag<5, T>;
template <typename T> using ApplicationTag6 = ApplicationTag<6, T>;
template <typename T> using ApplicationTag7 = ApplicationTag<7, T>;
template <typename T> using ApplicationTag8 = ApplicationTag<8, T>;
template <typename T> using ApplicationTag9 = ApplicationTag<9, T>;
template <typename T> using ApplicationTag10 = ApplicationTag<10, T>;
template <typename T> using ApplicationTag11 = ApplicationTag<11, T>;
template <typename T> using ApplicationTag12 = ApplicationTag<12, T>;
template <typename T> using ApplicationTag13 = ApplicationTag<13, T>;
template <typename T> using ApplicationTag14 = ApplicationTag<14, T>;
template <typename T> using ApplicationTag15 = ApplicationTag<15, T>;

template <typename T> struct BitStringAsn1Container {
    static constexpr uint8_t der_tag = 0x03;
    T value;

    Result<uint64_t, DerError> encode(DerWriter& writer) const {
        writer.push_pending_header(der_tag);
        return encode_value(writer, value);
    }
    static Result<BitStringAsn1Container, DerError> decode(DerReader& reader) {
        reader.push_pending_header(der_tag);
        PKI_TRY_ASSIGN(T inner, decode_value<T>(reader));
        return BitStringAsn1Container{std::move(inner)};
    }
    bool operator==(const BitStringAsn1Container&) const = default;
};

template <typename T> struct OctetStringAsn1Container {
    static constexpr uint8_t der_tag = 0x04;
    T value;

    Result<uint64_t, DerError> encode(DerWriter& writer) const {
        writer.push_pending_header(der_tag);
        return encode_value(writer, value);
    }
    static Result<OctetStringAsn1Container, DerError> decode(DerReader& reader) {
        reader.push_pending_header(der_tag);
        PKI_TRY_ASSIGN(T inner, decode_value<T>(reader));
        return OctetStringAsn1Container{std::move(inner)};
    }
    bool operator==(const OctetStringAsn1Container&) const = default;
};

template <typename T> struct Asn1SequenceOf {
    static constexpr uint8_t der_tag = 0x30;
    std::vector<T> items;

    Result<uint64_t, DerError> encode(DerWriter& writer) const {
        writer.set_constructed_tag(der_tag);
        return encode_value(writer, items);
    }
    static Result<Asn1SequenceOf, DerError> decode(DerReader& reader) {
        PKI_TRY_ASSIGN(std::vector<T> items, read_list<T>(reader));
        return Asn1SequenceOf{std::move(items)};
    }
    bool operator==(const Asn1SequenceOf&) const = default;
};

template <typename T> struct Asn1SetOf {
    static constexpr uint8_t der_tag = 0x31;
    std::vector<T> items;

    Result<uint64_t, DerError> encode(DerWriter& writer) const {
        writer.set_constructed_tag(der_tag);
        return encode_value(writer, items);
    }
    static Result<Asn1SetOf, DerError> decode(DerReader& reader) {
        PKI_TRY_ASSIGN(std::vector<T> items, read_list<T>(reader));
        return Asn1SetOf{std::move(items)};
    }
    bool operator==(const Asn1SetOf&) const = default;
};

template <typename T> struct HeaderOnly {
    static constexpr uint8_t der_tag = detail::der_tag_of<T>();
    T value;

    Result<uint64_t, DerError> encode(DerWriter& writer) const {
        writer.set_omit_header(true);
        const uint8_t header[2] = {der_tag, 0x00};
        return writer.write_bytes(header);
    }
    static Result<HeaderOnly, DerError> decode(DerReader& reader) {
        reader.set_header_only(true);
        PKI_TRY_ASSIGN(T inner, decode_value<T>(reader));
        return HeaderOnly{std::move(inner)};
    }
    bool operator==(const HeaderOnly&) const = default;
};

struct Asn1RawDer {
    std::vector<uint8_t> bytes;

    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<Asn1RawDer, DerError> decode(DerReader& reader);
    bool operator==(const Asn1RawDer&) const = default;
};

// The writer's wrapper table by name (no effect for a name outside it).
void apply_writer_wrapper(DerWriter& writer, std::string_view name);
// The reader's wrapper table by name (no effect for a name outside it).
void apply_reader_wrapper(DerReader& reader, std::string_view name);

template <typename T> Result<uint64_t, DerError> write_wrapped(DerWriter& writer, std::string_view name, const T& inner) {
    apply_writer_wrapper(writer, name);
    return encode_value(writer, inner);
}

template <typename F> auto read_wrapped(DerReader& reader, std::string_view name, F&& value_reader) {
    apply_reader_wrapper(reader, name);
    return value_reader(reader);
}

} // namespace pki
