/*
 * Reads a DER value into a tree and writes such a tree back. Asn1Node::decode starts decode_into
 * at depth 0; that picks a reader by tag and, for constructed values, goes through
 * decode_children, which calls decode_into for each element. Each node keeps its tag, and encode
 * uses it to rebuild the header. Pending headers and tag settings are state on the reader or
 * writer, so they are set just before the value they belong to.
 */
#include "pki/asn1/asn1_node.h"

namespace pki {

namespace {

Result<void, DerError> decode_into(DerReader& reader, unsigned depth, Asn1Node& node);

// The element steps of a constructed value (as ElementCursor takes them: each element is charged what it
// consumed, more than remains is TruncatedData), each child decoded where it is kept.
Result<void, DerError> decode_children(DerReader& reader, unsigned depth, std::vector<Asn1Node>& children) {
    // Checked before the value is opened. The root is depth 0, so constructed values may sit at
    // depths 0 to 63; at depth 64 a primitive value is still read, but even an empty list is
    // refused.
    if (depth >= Asn1Node::kMaxDepth) return Err{DerError::unsupported_value()};
    PKI_TRY_ASSIGN(uint64_t remaining, reader.open_constructed());
    children.reserve(4);
    while (remaining != 0) {
        const uint64_t start = reader.position();
        // The child is built in place. Its own elements go into its own vector, so this reference
        // stays valid through the recursion.
        PKI_TRY(decode_into(reader, depth + 1, children.emplace_back()));
        const uint64_t consumed = reader.position() - start;
        // Must come before the subtraction, which is unsigned: with 5 bytes left, a child that
        // took 7 would wrap the budget to a huge number and the loop would read on past this
        // value.
        if (consumed > remaining) return Err{DerError::truncated_data()};
        remaining -= consumed;
    }
    return {};
}

// Moves a value that was read into its node field, or passes the error on and leaves the field as
// it was.
template <typename T> Result<void, DerError> assign(T& target, Result<T, DerError>&& read) {
    if (!read) return Err{std::move(read).error()};
    target = std::move(read).value();
    return {};
}

Result<void, DerError> decode_into(DerReader& reader, unsigned depth, Asn1Node& node) {
    // Only peeked: the reader chosen below still has to find the tag in the input.
    PKI_TRY_ASSIGN(const uint8_t tag, reader.peek_tag());
    node.tag = tag;
    switch (tag) {
    case 0x30:
    case 0x31:
        node.kind = Asn1Node::Kind::Constructed;
        return decode_children(reader, depth, node.children);
    case 0x01:
        node.kind = Asn1Node::Kind::Boolean;
        return assign(node.boolean, read_boolean(reader));
    case 0x05:
        node.kind = Asn1Node::Kind::Null;
        return read_null(reader);
    case 0x06:
        node.kind = Asn1Node::Kind::Oid;
        return assign(node.oid, read_object_identifier(reader));
    case 0x17:
        node.kind = Asn1Node::Kind::UtcTime;
        return assign(node.date, read_utc_time(reader));
    case 0x18:
        node.kind = Asn1Node::Kind::GeneralizedTime;
        return assign(node.date, read_generalized_time(reader));
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x0C:
    case 0x12:
    case 0x13:
    case 0x16:
        node.kind = Asn1Node::Kind::Bytes;
        return assign(node.bytes, read_byte_string(reader));
    default: break;
    }
    if (tag >= 0xA0 && tag <= 0xAF) {
        // Implicitly tagged constructed value: the context header is its own.
        node.kind = Asn1Node::Kind::Constructed;
        // 0xA3, for example, is pushed as 0x83. node.tag keeps 0xA3, from which encode repeats the
        // same subtraction.
        reader.push_pending_header(static_cast<uint8_t>(tag - 0x20));
        return decode_children(reader, depth, node.children);
    }
    if (is_implicit_tag(tag)) {
        node.kind = Asn1Node::Kind::Bytes;
        reader.push_pending_header(tag);
        return assign(node.bytes, read_byte_string(reader));
    }
    node.kind = Asn1Node::Kind::Raw;
    PKI_TRY_ASSIGN(Asn1RawDer raw, Asn1RawDer::decode(reader));
    node.bytes = std::move(raw.bytes);
    return {};
}

} // namespace

Result<Asn1Node, DerError> Asn1Node::decode(DerReader& reader) {
    Asn1Node node;
    PKI_TRY(decode_into(reader, 0, node));
    return node;
}

Result<uint64_t, DerError> Asn1Node::encode(DerWriter& writer) const {
    switch (kind) {
    case Kind::Constructed: {
        // SEQUENCE, SET and context-tagged lists share this kind; only the kept tag tells them
        // apart.
        if (tag >= 0xA0 && tag <= 0xAF) writer.push_pending_header(static_cast<uint8_t>(tag - 0x20));
        else writer.set_constructed_tag(tag);
        return encode_value(writer, children);
    }
    case Kind::Bytes:
        // The content bytes do not say whether they were an INTEGER (0x02) or a UTF8String (0x0C),
        // so the header comes from the kept tag.
        if (is_implicit_tag(tag)) writer.push_pending_header(tag);
        else writer.set_primitive_tag(tag);
        return writer.write_bytes(bytes);
    case Kind::Boolean: return writer.write_boolean(boolean);
    case Kind::Null: return writer.write_null();
    case Kind::Oid: return oid.encode(writer);
    case Kind::UtcTime: return UTCTime{date}.encode(writer);
    case Kind::GeneralizedTime: return GeneralizedTime{date}.encode(writer);
    case Kind::Raw: // as Asn1RawDer writes its bytes
        // The bytes already begin with their own header; writing another would wrap the value a
        // second time.
        writer.set_omit_header(true);
        return writer.write_bytes(bytes);
    }
    // Each enumerator returns above, so this is reached only when kind holds a value outside the
    // enum.
    return Err{DerError::unsupported_type()};
}

} // namespace pki
