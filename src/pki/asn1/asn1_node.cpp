#include "pki/asn1/asn1_node.h"

namespace pki {

namespace {

Result<Asn1Node, DerError> decode_at(DerReader& reader, unsigned depth);

Result<std::vector<Asn1Node>, DerError> decode_children(DerReader& reader, unsigned depth) {
    if (depth >= Asn1Node::kMaxDepth) return Err{DerError::unsupported_value()};
    return read_constructed(reader, [depth](ElementCursor& c) -> Result<std::vector<Asn1Node>, DerError> {
        std::vector<Asn1Node> children;
        children.reserve(4);
        while (!c.at_end()) {
            auto child = c.next_element_with([depth](DerReader& r) { return decode_at(r, depth + 1); });
            if (!child) return Err{std::move(child).error()};
            if (!child.value()) break;
            children.push_back(std::move(*child.value()));
        }
        return children;
    });
}

Result<Asn1Node, DerError> decode_at(DerReader& reader, unsigned depth) {
    PKI_TRY_ASSIGN(const uint8_t tag, reader.peek_tag());
    Asn1Node node;
    node.tag = tag;
    if (tag == 0x30 || tag == 0x31) {
        node.kind = Asn1Node::Kind::Constructed;
        PKI_TRY_ASSIGN(node.children, decode_children(reader, depth));
        return node;
    }
    if (tag == 0x01) {
        node.kind = Asn1Node::Kind::Boolean;
        PKI_TRY_ASSIGN(node.boolean, read_boolean(reader));
        return node;
    }
    if (tag == 0x05) {
        node.kind = Asn1Node::Kind::Null;
        PKI_TRY(read_null(reader));
        return node;
    }
    if (tag == 0x06) {
        node.kind = Asn1Node::Kind::Oid;
        PKI_TRY_ASSIGN(node.oid, read_object_identifier(reader));
        return node;
    }
    if (tag == 0x17 || tag == 0x18) {
        node.kind = tag == 0x17 ? Asn1Node::Kind::UtcTime : Asn1Node::Kind::GeneralizedTime;
        PKI_TRY_ASSIGN(node.date, tag == 0x17 ? read_utc_time(reader) : read_generalized_time(reader));
        return node;
    }
    if (tag == 0x02 || tag == 0x03 || tag == 0x04 || tag == 0x0C || tag == 0x12 || tag == 0x13 || tag == 0x16) {
        node.kind = Asn1Node::Kind::Bytes;
        PKI_TRY_ASSIGN(node.bytes, read_byte_string(reader));
        return node;
    }
    if (tag >= 0xA0 && tag <= 0xAF) {
        // Implicitly tagged constructed value: the context header is its own.
        node.kind = Asn1Node::Kind::Constructed;
        reader.push_pending_header(static_cast<uint8_t>(tag - 0x20));
        PKI_TRY_ASSIGN(node.children, decode_children(reader, depth));
        return node;
    }
    if (is_implicit_tag(tag)) {
        node.kind = Asn1Node::Kind::Bytes;
        reader.push_pending_header(tag);
        PKI_TRY_ASSIGN(node.bytes, read_byte_string(reader));
        return node;
    }
    node.kind = Asn1Node::Kind::Raw;
    PKI_TRY_ASSIGN(Asn1RawDer raw, Asn1RawDer::decode(reader));
    node.bytes = std::move(raw.bytes);
    return node;
}

} // namespace

Result<Asn1Node, DerError> Asn1Node::decode(DerReader& reader) { return decode_at(reader, 0); }

Result<uint64_t, DerError> Asn1Node::encode(DerWriter& writer) const {
    switch (kind) {
    case Kind::Constructed: {
        if (tag >= 0xA0 && tag <= 0xAF) writer.push_pending_header(static_cast<uint8_t>(tag - 0x20));
        else writer.set_constructed_tag(tag);
        return encode_value(writer, children);
    }
    case Kind::Bytes:
        if (is_implicit_tag(tag)) writer.push_pending_header(tag);
        else writer.set_primitive_tag(tag);
        return writer.write_bytes(bytes);
    case Kind::Boolean: return writer.write_boolean(boolean);
    case Kind::Null: return writer.write_null();
    case Kind::Oid: return oid.encode(writer);
    case Kind::UtcTime: return UTCTime{date}.encode(writer);
    case Kind::GeneralizedTime: return GeneralizedTime{date}.encode(writer);
    case Kind::Raw: // as Asn1RawDer writes its bytes
        writer.set_omit_header(true);
        return writer.write_bytes(bytes);
    }
    return Err{DerError::unsupported_type()};
}

} // namespace pki
