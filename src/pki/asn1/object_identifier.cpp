/*
 * Converts object identifiers between dotted text, DER content bytes and the three-part in-memory
 * form. The text and DER parsers fill a local identifier and return it only once the input has
 * been accepted, so a caller gets either a whole value or an error kind. Encoding sizes the
 * content first and then writes it into a buffer of exactly that size, on the stack for short
 * identifiers and on the heap for longer ones. Reading from a DerReader is handed to
 * read_object_identifier, which calls back into from_der_content.
 */
#include "pki/asn1/object_identifier.h"

#include <charconv>

#include "pki/asn1/values.h"
#include "pki/der/der_reader.h"
#include "pki/der/der_writer.h"

namespace pki {

std::string ObjectIdentifierError::to_string() const {
    switch (kind) {
    case Kind::IllegalRootNode: return "IllegalRootNode";
    case Kind::IllegalFirstChildNode: return "IllegalFirstChildNode";
    case Kind::IllegalChildNodeValue: return "IllegalChildNodeValue";
    }
    // Reached only if kind holds a value outside the enumerators.
    return "IllegalRootNode";
}

namespace {

// A whole component as an unsigned decimal of type T: digits only, no sign, no blanks, in range.
template <typename T> bool parse_decimal(std::string_view text, T& out) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    // The width of T sets the range: with uint8_t, "255" parses and "256" fails with an
    // out-of-range code.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

ObjectIdentifierError oid_error(ObjectIdentifierError::Kind kind) { return ObjectIdentifierError{kind}; }

} // namespace

Result<ObjectIdentifier, ObjectIdentifierError> ObjectIdentifier::from_text(std::string_view text) {
    using K = ObjectIdentifierError::Kind;
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            // The tail after the last dot is pushed even when empty, so parts has at least one
            // entry and "1.2." ends in an empty component that parse_decimal refuses.
            parts.push_back(text.substr(start));
            break;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
    ObjectIdentifier oid;
    if (!parse_decimal(parts[0], oid.root) || oid.root >= 3) return Err{oid_error(K::IllegalRootNode)};
    // The size test comes first, so "1" alone reports the first child node and the subtraction in
    // the reserve below cannot wrap.
    if (parts.size() < 2 || !parse_decimal(parts[1], oid.first_node) || oid.first_node > 39)
        return Err{oid_error(K::IllegalFirstChildNode)};
    oid.child_nodes.reserve(parts.size() - 2);
    for (size_t i = 2; i < parts.size(); ++i) {
        uint64_t node = 0;
        if (!parse_decimal(parts[i], node)) return Err{oid_error(K::IllegalChildNodeValue)};
        oid.child_nodes.push_back(node);
    }
    return oid;
}

std::string ObjectIdentifier::to_dotted_string() const {
    std::string out = std::to_string(root);
    out += '.';
    out += std::to_string(first_node);
    for (uint64_t node : child_nodes) {
        out += '.';
        out += std::to_string(node);
    }
    return out;
}

namespace {

// Must count exactly the bytes write_content produces, since the output buffers are sized from it.
// The first two components share the initial byte.
size_t content_size(const ObjectIdentifier& oid) {
    size_t size = 1;
    for (uint64_t node : oid.child_nodes) {
        // Runs at least once, so a node of 0 still takes one byte.
        do {
            ++size;
            node >>= 7;
        } while (node);
    }
    return size;
}

// Writes the content into out, which has room for content_size() bytes.
void write_content(const ObjectIdentifier& oid, uint8_t* out) {
    *out++ = static_cast<uint8_t>(40 * oid.root + oid.first_node);
    for (uint64_t node : oid.child_nodes) {
        // A 64-bit node splits into at most ten 7-bit groups.
        uint8_t groups[10];
        int n = 0;
        // Groups come out lowest first and are written back in reverse, with the high bit set on
        // all but the last: 113549 gives 13, 119, 6 and is written 86 F7 0D.
        do {
            groups[n++] = static_cast<uint8_t>(node & 0x7F);
            node >>= 7;
        } while (node);
        while (n-- > 1) *out++ = static_cast<uint8_t>(groups[n] | 0x80);
        *out++ = groups[0];
    }
}

} // namespace

std::vector<uint8_t> ObjectIdentifier::to_der_content() const {
    std::vector<uint8_t> out(content_size(*this));
    write_content(*this, out.data());
    return out;
}

Result<ObjectIdentifier, ObjectIdentifierError> ObjectIdentifier::from_der_content(std::span<const uint8_t> content) {
    using K = ObjectIdentifierError::Kind;
    // The largest valid first byte is 40 * 2 + 39 = 119.
    if (content.empty() || content[0] >= 120) return Err{oid_error(K::IllegalRootNode)};
    ObjectIdentifier oid;
    // Undoes 40 * root + first_node: 0x2A is 42, giving root 1 and first node 2.
    oid.root = content[0] / 40;
    oid.first_node = content[0] % 40;
    size_t ends = 0; // bytes that end a node: at most that many nodes
    for (size_t i = 1; i < content.size(); ++i) ends += content[i] < 0x80;
    oid.child_nodes.reserve(ends);
    constexpr uint64_t kLargestBeforeShift = (uint64_t{1} << 57) - 2;
    uint64_t value = 0;
    bool in_node = false;
    for (size_t i = 1; i < content.size(); ++i) {
        const uint8_t byte = content[i];
        // One-byte nodes, 0 included, are stored here, so the zero test further down concerns only
        // nodes that began with a continuation byte.
        if (!in_node && byte < 0x80) {
            oid.child_nodes.push_back(byte);
            continue;
        }
        // Tested before multiplying so that value cannot wrap: the largest value let through gives
        // at most (2^57 - 2) * 128 + 127 = 2^64 - 129.
        if (in_node && value > kLargestBeforeShift) return Err{oid_error(K::IllegalChildNodeValue)};
        value = value * 128 + (byte & 0x7F);
        in_node = true;
        if (!(byte & 0x80)) {
            if (value != 0) oid.child_nodes.push_back(value);
            value = 0;
            in_node = false;
        }
    }
    return oid;
}

Result<uint64_t, DerError> ObjectIdentifier::encode(DerWriter& writer) const {
    writer.set_primitive_tag(der_tag);
    const size_t size = content_size(*this);
    uint8_t small[64];
    // Identifiers of up to 64 content bytes are written without a heap allocation.
    if (size <= sizeof small) {
        write_content(*this, small);
        return writer.write_bytes(std::span<const uint8_t>(small, size));
    }
    return writer.write_bytes(to_der_content());
}

Result<ObjectIdentifier, DerError> ObjectIdentifier::decode(DerReader& reader) { return read_object_identifier(reader); }

} // namespace pki
