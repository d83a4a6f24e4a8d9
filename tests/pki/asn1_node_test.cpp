// The generic value tree against an independent implementation: DER made by openssl (certificates, a request,
// keys) reads through the library's readers and wrappers and re-encodes to identical bytes, and DER written by the
// library parses with `openssl asn1parse` to the same tree. Also every cut of a certificate, and the depth bound.
#include "pki/asn1/asn1_node.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "support/temp_dir.h"

namespace pki {
namespace {

using Bytes = std::vector<uint8_t>;

// Error output is merged into the result, so a failing openssl command explains itself in the
// assertion message, and unexpected diagnostics reach the line check in asn1parse.
std::string shell(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    // pclose waits for the command and returns its wait status, not the plain exit code, so
    // callers should only test it against 0.
    const int rc = pclose(pipe);
    if (status) *status = rc;
    return out;
}

// A file that can't be opened gives empty bytes rather than an error, which is why
// ReadsAndReEncodesByteForByte asserts that the content isn't empty before decoding it.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// DER files made once for the suite by openssl in a private folder.
class OpensslDer : public testing::Test {
protected:
    // Runs once before the first test of the suite. The RSA key has to be made first, as each
    // later command except the EC one reads rsa.pem.
    static void SetUpTestSuite() {
        dir_ = new kyt_test::TempDir("kyt_pki_der");
        ASSERT_TRUE(dir_->ok());
        const std::string d = dir_->path();
        // The backslashes reach openssl through the single quotes, and openssl takes them as
        // escapes. The country is written as a PrintableString and the e-mail address as an
        // IA5String, so the subject mixes string types.
        const char* subject = "-subj '/C=DE/ST=Berlin/O=Drex Test/OU=Unit \\(DER\\)/CN=der.example/emailAddress=a@b.example'";
        // The issuer:always option gives the certificate the authority key identifier that
        // AuthorityKeyIdentifierWithoutKeyIdRoundTrips looks for.
        const std::string commands[] = {
            "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d + "/rsa.pem",
            "openssl req -x509 -key " + d + "/rsa.pem -outform DER -out " + d + "/cert.der -days 30 " + subject +
                " -addext 'subjectAltName=DNS:a.example,IP:127.0.0.1,email:a@b.c,URI:https://x.example/p'"
                " -addext 'authorityKeyIdentifier=keyid,issuer:always' -addext 'keyUsage=critical,keyCertSign'"
                " -addext 'extendedKeyUsage=serverAuth,clientAuth'",
            "openssl req -new -key " + d + "/rsa.pem -outform DER -out " + d + "/csr.der " + subject,
            "openssl pkey -in " + d + "/rsa.pem -outform DER -out " + d + "/pkcs8.der",
            "openssl pkey -in " + d + "/rsa.pem -traditional -outform DER -out " + d + "/pkcs1.der",
            "openssl pkey -in " + d + "/rsa.pem -pubout -outform DER -out " + d + "/spki.der",
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -outform DER -out " + d + "/ec.der",
            // A certificate valid past 2049: its end is a GeneralizedTime.
            "openssl req -x509 -key " + d + "/rsa.pem -outform DER -out " + d + "/late.der -subj /CN=late -days 12000",
        };
        for (const auto& c : commands) {
            int status = 0;
            const std::string out = shell(c, &status);
            ASSERT_EQ(status, 0) << c << "\n" << out;
        }
    }
    // The pointer is reset so that a repeated run of the suite starts from a clean state.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string path(const char* name) { return dir_->Path(name); }
    static Bytes file(const char* name) { return read_file(path(name)); }

    // Owned by the suite, not by a test: it is set in SetUpTestSuite and freed in
    // TearDownTestSuite, so path and file may be used only between the two.
    static kyt_test::TempDir* dir_;
};
kyt_test::TempDir* OpensslDer::dir_ = nullptr;

// The names must match the -out names in SetUpTestSuite. rsa.pem is left out because it is PEM
// text, not DER.
const char* const kFiles[] = {"cert.der", "csr.der", "pkcs8.der", "pkcs1.der", "spki.der", "ec.der", "late.der"};

TEST_F(OpensslDer, ReadsAndReEncodesByteForByte) {
    for (const char* name : kFiles) {
        const Bytes der = file(name);
        ASSERT_FALSE(der.empty()) << name;
        auto node = der::from_der<Asn1Node>(der);
        ASSERT_TRUE(node) << name << ": " << node.error().to_string();
        auto again = der::to_bytes(node.value());
        ASSERT_TRUE(again) << name << ": " << again.error().to_string();
        // DER allows a single encoding for a value, so a difference means the tree lost or changed
        // something while reading or writing.
        EXPECT_EQ(again.value(), der) << name;
    }
}

// One line of `openssl asn1parse -i`: offset, depth, header length, length, form, type.
struct ParsedLine {
    // The offset counts from the start of the file, header is the size of the tag and length
    // bytes, and length is the content size alone.
    uint64_t offset, depth, header, length;
    bool constructed;
    std::string type, value;
    // Compares the type and value texts as well as the numbers, so both sides have to be brought
    // to the same wording first: type_name does that for our tree, asn1parse and comparable for
    // openssl's.
    bool operator==(const ParsedLine&) const = default;
};

// Lets a failed EXPECT_EQ print the two lines in readable form instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const ParsedLine& l) {
    return os << l.offset << ":d=" << l.depth << " hl=" << l.header << " l=" << l.length << (l.constructed ? " cons " : " prim ")
              << l.type << " :" << l.value;
}

std::vector<ParsedLine> asn1parse(const std::string& file) {
    std::vector<ParsedLine> lines;
    std::istringstream in(shell("openssl asn1parse -inform DER -i -in " + file));
    // A line such as "4:d=1 hl=2 l= 9 prim: OBJECT :name" gives offset 4, depth 1, header 2,
    // length 9, prim, OBJECT and name. The type group is lazy and stops at the first colon, so
    // colons inside the value stay in the value. The value itself is optional, as containers have
    // none.
    const std::regex re(R"(^\s*(\d+):d=(\d+)\s+hl=(\d+)\s+l=\s*(\d+)\s+(prim|cons):\s*(.*?)\s*(?::(.*))?$)");
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        // A line that doesn't fit is reported as a test failure and skipped, so an openssl error
        // message can't pass for an empty tree.
        if (!std::regex_match(line, m, re)) {
            ADD_FAILURE() << "unexpected asn1parse line: " << line;
            continue;
        }
        std::string value = m[7].matched ? m[7].str() : "";
        // openssl marks octet strings that it prints as hex with this suffix ahead of the colon.
        // It would end up in the type and never equal the plain "OCTET STRING" from type_name.
        const std::string type = std::regex_replace(m[6].str(), std::regex(R"(\s*\[HEX DUMP\]$)"), "");
        lines.push_back({std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3]), std::stoull(m[4]), m[5] == "cons",
                         type, value});
    }
    return lines;
}

// The strings have to be spelled as asn1parse prints them. The tag is the whole identifier byte
// with its constructed bit, hence 0x30 for SEQUENCE and 0x31 for SET.
std::string type_name(const Asn1Node& n) {
    switch (n.tag) {
    case 0x01: return "BOOLEAN";
    case 0x02: return "INTEGER";
    case 0x03: return "BIT STRING";
    case 0x04: return "OCTET STRING";
    case 0x05: return "NULL";
    case 0x06: return "OBJECT";
    case 0x0C: return "UTF8STRING";
    case 0x12: return "NUMERICSTRING";
    case 0x13: return "PRINTABLESTRING";
    case 0x16: return "IA5STRING";
    case 0x17: return "UTCTIME";
    case 0x18: return "GENERALIZEDTIME";
    case 0x30: return "SEQUENCE";
    case 0x31: return "SET";
    default: break;
    }
    // What remains is taken to be context-specific, with its number in the low four bits: both
    // 0x82 and 0xA2 give "cont [ 2 ]". Numbers above 15 would not come out right.
    return "cont [ " + std::to_string(n.tag & 0x0F) + " ]";
}

// Our tree in asn1parse's terms; lengths from the node's own encoding.
// The size of the length field of an element with a one-byte tag, as it is written (short form, or 0x8N and N
// bytes): taken from the encoding, since a guess from the element's size is wrong next to a boundary (a content of
// 255 bytes has a 2-byte field, 0x81 0xFF).
uint64_t encoded_length_field_size(const Bytes& element) {
    if (element.size() < 2) return 0;
    // The low seven bits count the length bytes that follow: 300 content bytes are written as 82
    // 01 2C, so 0x82 gives 1 + 2 = 3.
    return element[1] < 0x80 ? 1 : 1 + (element[1] & 0x7F);
}

// Walks the tree parent first, the order in which asn1parse prints. On entry offset is the
// position of this node's tag, and on return it is just past the node's end, so siblings can be
// visited one after another with the same variable.
void flatten(const Asn1Node& n, uint64_t depth, uint64_t& offset, std::vector<ParsedLine>& out) {
    const Bytes whole = der::to_bytes(n).value();
    // For a constructed node the content is the sum of its children's encodings. For the others it
    // is the whole element minus one tag byte and the length field. The header size then follows
    // as the rest.
    const uint64_t content = n.kind == Asn1Node::Kind::Constructed ? [&] {
        uint64_t sum = 0;
        for (const auto& c : n.children) sum += der::to_bytes(c).value().size();
        return sum;
    }() : whole.size() - 1 - encoded_length_field_size(whole);
    ParsedLine line{offset, depth, whole.size() - content, content, n.kind == Asn1Node::Kind::Constructed, type_name(n), ""};
    // Skips the tag and a single length byte, which is enough because a time text is far shorter
    // than 128 characters: 13 for a UTCTime such as 210304050607Z.
    if (n.kind == Asn1Node::Kind::UtcTime) line.value = std::string(whole.begin() + 2, whole.end());
    if (n.kind == Asn1Node::Kind::GeneralizedTime) line.value = std::string(whole.begin() + 2, whole.end());
    out.push_back(line);
    // Only the header is added here. A container's content is counted by its children in the
    // recursion, and adding it here too would count it twice.
    offset += line.header;
    if (n.kind == Asn1Node::Kind::Constructed)
        for (const auto& c : n.children) flatten(c, depth + 1, offset, out);
    else
        offset += content;
}

// Keeps the value only for the two time types, since flatten fills it in for those alone, while
// openssl also prints names, numbers and hex for other types.
std::vector<ParsedLine> comparable(std::vector<ParsedLine> lines) {
    for (auto& l : lines)
        if (l.type != "UTCTIME" && l.type != "GENERALIZEDTIME") l.value.clear();
    return lines;
}

// A record exercising every writer path: explicit and implicit tags, an implicitly tagged SEQUENCE (A5), both
// containers, a SET, long lengths, dates in both forms, strings, an optional field left out.
struct Everything {
    ApplicationTag0<uint8_t> version{2};
    // The leading zero keeps the number positive, because 0x9C has its top bit set.
    IntegerAsn1 serial{{0x00, 0x9C, 0x01, 0x02, 0x03}};
    ObjectIdentifierAsn1 oid{ObjectIdentifier::from_text("1.2.840.113549.1.1.11").value()};
    Null null;
    Asn1SetOf<PrintableStringAsn1> names{{{{'A', 'b', ' ', '1'}}, {{'?'}}}};
    UTCTime not_before{{2021, 3, 4, 5, 6, 7}};
    // UTCTime has a two-digit year that covers 1950 to 2049, so 2050 is the first year that calls
    // for the longer form.
    GeneralizedTime not_after{{2050, 1, 1, 0, 0, 0}};
    BitStringAsn1Container<Asn1SequenceOf<IntegerAsn1>> key{{{{{0x01}}, {{0x00, 0x80}}}}};
    OctetStringAsn1Container<std::vector<bool>> flags{{true, false}};
    // The text ends in a two-byte UTF-8 character, so its length must be counted in bytes (5), not
    // characters (4).
    ContextTag5<Asn1SequenceOf<ContextTag0<Utf8StringAsn1>>> party{{{{{{"caf\xC3\xA9"}}}}}};
    Implicit<ContextTag1<IA5StringAsn1>> absent;
    ContextTag2<IA5StringAsn1> dns{{{'a', '.', 'b'}}};
    // 300 bytes need a length field of three bytes, 82 01 2C, and the enclosing tag must take that
    // larger header into its own length.
    ApplicationTag3<OctetStringAsn1> big{{Bytes(300, 0x42)}};
    NumericStringAsn1 digits{{'0', '1', ' '}};
    // The first byte of a BIT STRING counts the unused bits at the end: 7 of the 8 bits in 0x80
    // are unused, leaving a single 1 bit.
    BitStringAsn1 bits{{0x07, 0x80}};
    IntegerAsn1 wide{Wide()}; // 255 content bytes: the first length that takes 0x81 0xFF

    // The first byte must be zero: the others are 0x80, and without it the INTEGER would be
    // negative. It isn't redundant padding either, as DER permits a leading zero when the next
    // byte has its top bit set.
    static Bytes Wide() {
        Bytes b(255, 0x80);
        b[0] = 0x00;
        return b;
    }

    // The fields are written in declaration order, and the first error ends the encoding. The
    // empty optional field is passed to the writer too, so that the path for an omitted element is
    // also taken.
    Result<uint64_t, DerError> encode(DerWriter& w) const {
        auto seq = w.begin_constructed();
        PKI_TRY(seq.write_element(version));
        PKI_TRY(seq.write_element(serial));
        PKI_TRY(seq.write_element(oid));
        PKI_TRY(seq.write_element(null));
        PKI_TRY(seq.write_element(names));
        PKI_TRY(seq.write_element(not_before));
        PKI_TRY(seq.write_element(not_after));
        PKI_TRY(seq.write_element(key));
        PKI_TRY(seq.write_element(flags));
        PKI_TRY(seq.write_element(party));
        PKI_TRY(seq.write_element(absent));
        PKI_TRY(seq.write_element(dns));
        PKI_TRY(seq.write_element(big));
        PKI_TRY(seq.write_element(digits));
        PKI_TRY(seq.write_element(bits));
        PKI_TRY(seq.write_element(wide));
        return seq.end();
    }
};

TEST_F(OpensslDer, LibraryDerParsesToTheSameTree) {
    const Bytes der = der::to_bytes(Everything{}).value();
    // asn1parse reads from a file, so the bytes are stored in the suite's folder.
    write_file(path("ours.der"), der);
    auto node = der::from_der<Asn1Node>(der);
    ASSERT_TRUE(node) << node.error().to_string();
    std::vector<ParsedLine> ours;
    uint64_t offset = 0;
    flatten(node.value(), 0, offset, ours);
    // If the computed headers and contents add up to the file size, no byte was counted twice or
    // left out.
    EXPECT_EQ(offset, der.size());
    const auto theirs = comparable(asn1parse(path("ours.der")));
    // The sizes must match before the loop, which indexes both lists by the length of ours.
    ASSERT_EQ(theirs.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(theirs[i], ours[i]) << "line " << i;
}

TEST_F(OpensslDer, OpensslDerParsesToOurTree) {
    // The reverse direction: here openssl wrote the bytes, so the reader is tested on encodings
    // the library had no part in.
    for (const char* name : kFiles) {
        const Bytes der = file(name);
        auto node = der::from_der<Asn1Node>(der);
        ASSERT_TRUE(node) << name;
        std::vector<ParsedLine> ours;
        uint64_t offset = 0;
        flatten(node.value(), 0, offset, ours);
        const auto theirs = comparable(asn1parse(path(name)));
        ASSERT_EQ(theirs.size(), ours.size()) << name;
        for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(theirs[i], ours[i]) << name << " line " << i;
    }
}

// AuthorityKeyIdentifier ::= SEQUENCE { [0] keyIdentifier OPTIONAL, [1] authorityCertIssuer OPTIONAL,
// [2] authorityCertSerialNumber OPTIONAL }; openssl writes only [1] and [2] for a self-signed certificate asked for
// keyid,issuer:always.
struct AuthorityKeyId {
    Implicit<ContextTag0<OctetStringAsn1>> key_identifier;
    // The issuer is kept as undecoded DER, so its names are written back unchanged without a type
    // for them.
    Implicit<ApplicationTag1<Asn1RawDer>> issuer;
    Implicit<ContextTag2<IntegerAsn1>> serial;

    Result<uint64_t, DerError> encode(DerWriter& w) const {
        auto seq = w.begin_constructed();
        PKI_TRY(seq.write_element(key_identifier));
        PKI_TRY(seq.write_element(issuer));
        PKI_TRY(seq.write_element(serial));
        return seq.end();
    }
    static Result<AuthorityKeyId, DerError> decode(DerReader& r) {
        // The fields must be asked for in the order of their tags. When the next element has
        // another tag, the field stays empty and the element is left for the following call, which
        // is how [1] is still found after the absent [0].
        return read_constructed(r, [](ElementCursor& c) -> Result<AuthorityKeyId, DerError> {
            AuthorityKeyId v;
            PKI_TRY_ASSIGN(v.key_identifier, c.next_implicit_element<ContextTag0<OctetStringAsn1>>());
            PKI_TRY_ASSIGN(v.issuer, c.next_implicit_element<ApplicationTag1<Asn1RawDer>>());
            PKI_TRY_ASSIGN(v.serial, c.next_implicit_element<ContextTag2<IntegerAsn1>>());
            return v;
        });
    }
};

// Searches depth first for the extension with this OID and returns the node holding its value, or
// null when there is none. The result points into the tree passed in, so that tree must outlive
// it.
const Asn1Node* extension_value(const Asn1Node& n, const std::string& oid) {
    if (n.kind != Asn1Node::Kind::Constructed) return nullptr;
    // An extension is an OID, an optional critical flag and an OCTET STRING, so the value is the
    // last child with or without the flag. The bound leaves out the last child, since an OID in
    // that place has no value after it.
    for (size_t i = 0; i + 1 < n.children.size(); ++i)
        if (n.children[i].kind == Asn1Node::Kind::Oid && n.children[i].oid.to_dotted_string() == oid)
            return &n.children.back();
    for (const auto& c : n.children)
        if (auto found = extension_value(c, oid)) return found;
    return nullptr;
}

TEST_F(OpensslDer, AuthorityKeyIdentifierWithoutKeyIdRoundTrips) {
    const auto cert = der::from_der<Asn1Node>(file("cert.der"));
    ASSERT_TRUE(cert);
    const Asn1Node* value = extension_value(cert.value(), "2.5.29.35");
    ASSERT_NE(value, nullptr);
    ASSERT_EQ(value->tag, 0x04);
    // The OCTET STRING's content is itself a DER element, which is decoded separately here.
    const Bytes& aki_der = value->bytes;
    auto aki = der::from_der<AuthorityKeyId>(aki_der);
    ASSERT_TRUE(aki) << aki.error().to_string();
    EXPECT_FALSE(aki.value().key_identifier.value.has_value());
    ASSERT_TRUE(aki.value().issuer.value.has_value());
    EXPECT_EQ(aki.value().issuer.value->value.bytes.at(0), 0xA4); // the directoryName inside GeneralNames
    ASSERT_TRUE(aki.value().serial.value.has_value());
    EXPECT_EQ(der::to_bytes(aki.value()).value(), aki_der);
}

// The cuts run from 0 bytes to one short of the whole. The outer SEQUENCE then always announces
// more than is there, and the reader must report that and not some other error, so a caller can
// tell incomplete input from wrong input.
TEST_F(OpensslDer, EveryCutOfACertificateIsTruncatedData) {
    const Bytes der = file("cert.der");
    for (size_t n = 0; n < der.size(); ++n) {
        auto node = der::from_der<Asn1Node>(std::span<const uint8_t>(der.data(), n));
        ASSERT_FALSE(node) << n;
        EXPECT_EQ(node.error(), DerError::truncated_data()) << "cut at " << n;
    }
}

// Builds from the inside out: a NULL is wrapped in one SEQUENCE per level, so a depth of 2 gives
// 30 04 30 02 05 00. Exactly kMaxDepth wrappers must still read and write back, and one more must
// be refused with an error instead of deeper recursion.
TEST(Asn1Node, NestingIsBounded) {
    const auto nested = [](unsigned depth) {
        Bytes der = {0x05, 0x00};
        for (unsigned i = 0; i < depth; ++i) {
            Bytes outer = {0x30};
            // The length is that of the content built so far, so it has to be written before the
            // content is appended.
            write_length(outer, der.size());
            outer.insert(outer.end(), der.begin(), der.end());
            der = std::move(outer);
        }
        return der;
    };
    const Bytes ok = nested(Asn1Node::kMaxDepth);
    auto node = der::from_der<Asn1Node>(ok);
    ASSERT_TRUE(node) << node.error().to_string();
    EXPECT_EQ(der::to_bytes(node.value()).value(), ok);
    EXPECT_EQ(der::from_der<Asn1Node>(nested(Asn1Node::kMaxDepth + 1)).error(), DerError::unsupported_value());
}

TEST(Asn1Node, OtherTagsAreKeptRaw) {
    // A BMPString holding "A" (4 bytes) and an empty element with tag 0x14 (2 bytes) make up the 6
    // bytes of the SEQUENCE. Neither tag has a kind of its own in the tree, so their bytes must
    // survive unchanged for the result to match the input.
    const Bytes bmp = {0x30, 0x06, 0x1E, 0x02, 0x00, 0x41, 0x14, 0x00};
    auto node = der::from_der<Asn1Node>(bmp);
    ASSERT_TRUE(node);
    EXPECT_EQ(node.value().children.at(0).kind, Asn1Node::Kind::Raw);
    EXPECT_EQ(der::to_bytes(node.value()).value(), bmp);
}

} // namespace
} // namespace pki
