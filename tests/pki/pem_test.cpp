// PEM blocks: parsing the first block of a text, the errors and their texts, the canonical writing, and both
// directions against openssl.
#include "pki/x509/pem.h"

#include "pki_files.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

using kyt_test::Bytes;
using pki::x509::Pem;
using pki::x509::PemParseError;

TEST(Pem, ParsesTheFirstBlock)
{
    const struct {
        const char* what;
        const char* text;
        const char* label;
        const char* data;
    } cases[] = {
        {"plain", "-----BEGIN TEST-----\nZm9v\n-----END TEST-----", "TEST", "foo"},
        {"label trimmed", "-----BEGIN  RSA PRIVATE KEY -----\nZm9v\n-----END RSA PRIVATE KEY-----",
         "RSA PRIVATE KEY", "foo"},
        {"footer of another label", "-----BEGIN A-----\nZm9v\n-----END B-----", "A", "foo"},
        {"CR LF lines", "-----BEGIN A-----\r\nZm9v\r\nYmFy\r\n-----END A-----\r\n", "A", "foobar"},
        {"one line, no line feed", "-----BEGIN A-----Zm9vYmFy-----END A-----", "A", "foobar"},
        {"text around", "junk before\n-----BEGIN A-----\nZm9v\n-----END A-----\njunk after", "A", "foo"},
        {"first of two", "-----BEGIN A-----\nZm9v\n-----END A-----\n-----BEGIN B-----\nYmFy\n-----END B-----",
         "A", "foo"},
        {"empty body", "-----BEGIN A-----\n-----END A-----", "A", ""},
        {"empty label", "-----BEGIN-----\nZm9v\n-----END-----", "", "foo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto pem = Pem::parse(c.text);
        ASSERT_TRUE(pem) << pem.error().text();
        EXPECT_EQ(pem->label, c.label);
        EXPECT_EQ(pem->data, Bytes(c.data));
        EXPECT_EQ(*Pem::from_text(c.text), *pem);
    }
}

TEST(Pem, Errors)
{
    const struct {
        const char* text;
        PemParseError::Kind kind;
        const char* message;
    } cases[] = {
        {"", PemParseError::Kind::MissingHeader, "header not found"},
        {"-----BEGI A-----\nZm9v\n-----END A-----", PemParseError::Kind::MissingHeader, "header not found"},
        {"-----begin A-----\nZm9v\n-----END A-----", PemParseError::Kind::MissingHeader, "header not found"},
        {"-----BEGIN", PemParseError::Kind::BadHeader, "invalid pem header"},
        {"-----BEGIN A\nZm9v", PemParseError::Kind::BadHeader, "invalid pem header"},
        {"-----BEGIN A----\nZm9v", PemParseError::Kind::BadHeader, "invalid pem header"},
        {"-----BEGIN A-----\nZm9v\n", PemParseError::Kind::MissingFooter, "footer not found"},
        {"-----BEGIN A-----\nZm9v\n-----end A-----", PemParseError::Kind::MissingFooter, "footer not found"},
        {"-----BEGIN A-----\nZm 9vYmE\n-----END A-----", PemParseError::Kind::BadBase64,
         "couldn't decode base64: invalid base64 character at offset 2"},
        {"-----BEGIN A-----\n\tZm9v\n-----END A-----", PemParseError::Kind::BadBase64,
         "couldn't decode base64: invalid base64 length 5, expected a multiple of 4"},
        // Without a line feed the body is taken as it is, carriage return included.
        {"-----BEGIN A-----Zm9v\r-----END A-----", PemParseError::Kind::BadBase64,
         "couldn't decode base64: invalid base64 length 5, expected a multiple of 4"},
        {"-----BEGIN A-----\nZm9\n-----END A-----", PemParseError::Kind::BadBase64,
         "couldn't decode base64: invalid base64 length 3, expected a multiple of 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto pem = Pem::parse(c.text);
        ASSERT_FALSE(pem);
        EXPECT_EQ(pem.error().kind, c.kind);
        EXPECT_EQ(pem.error().text(), c.message);
        EXPECT_EQ(pem.error().to_string(), c.message);
    }
}

TEST(Pem, WritesLinesOf64)
{
    const std::string header = "-----BEGIN TEST-----\n";
    const std::string footer = "-----END TEST-----";
    const struct {
        size_t bytes;
        std::vector<size_t> lines; // body line lengths
        const char* last_line_end;
    } cases[] = {
        {0, {}, ""},
        {1, {4}, "=="},
        {48, {64}, ""},
        {49, {64, 4}, "=="},
        {96, {64, 64}, ""},
        {100, {64, 64, 8}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        Pem pem{"TEST", std::vector<uint8_t>(c.bytes, 0xA5)};
        const std::string text = pem.to_text();
        ASSERT_EQ(text.substr(0, header.size()), header);
        ASSERT_GE(text.size(), header.size() + footer.size());
        EXPECT_EQ(text.substr(text.size() - footer.size()), footer);
        std::string body = text.substr(header.size(), text.size() - header.size() - footer.size());
        std::vector<size_t> lines;
        std::string last;
        for (size_t at = 0; at < body.size();) {
            const size_t end = body.find('\n', at);
            ASSERT_NE(end, std::string::npos) << "a body line without its line feed";
            last = body.substr(at, end - at);
            lines.push_back(last.size());
            at = end + 1;
        }
        EXPECT_EQ(lines, c.lines);
        EXPECT_TRUE(last.ends_with(c.last_line_end)) << last;
        EXPECT_EQ(text.find('\r'), std::string::npos);
        auto back = Pem::parse(text);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, pem);
    }
}

TEST(Pem, IntoDataGivesTheBytes)
{
    auto pem = Pem::parse("-----BEGIN A-----\nZm9vYmFy\n-----END A-----");
    ASSERT_TRUE(pem);
    EXPECT_EQ(std::move(pem).value().into_data(), Bytes("foobar"));
}

// openssl's PEM files parse here to the bytes openssl gives as DER, and openssl reads what we write.
TEST(Pem, AgreesWithOpenssl)
{
    kyt_test::TempDir dir("kyt_pem");
    ASSERT_TRUE(dir.ok());
    const struct {
        const char* fixture;
        const char* label;
    } cases[] = {
        {"keys/rsa2048.pk8.pem", "PRIVATE KEY"},
        {"keys/rsa1024.rsapub.pem", "RSA PUBLIC KEY"},
        {"chain/leaf.pem", "CERTIFICATE"},
        {"csr/openssl_cn.csr.pem", "CERTIFICATE REQUEST"},
    };
    // openssl's generic reader: the DER of the block's body.
    auto to_der = [](const std::string& in, const std::string& out) {
        return std::string("openssl asn1parse -noout -in '").append(in).append("' -out '").append(out).append("'");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        auto pem = Pem::parse(kyt_test::PkiFixture(c.fixture));
        ASSERT_TRUE(pem) << pem.error().text();
        EXPECT_EQ(pem->label, c.label);

        std::string command = to_der(kyt_test::PkiFixturePath(c.fixture), dir.Path("openssl.der"));
        ASSERT_EQ(kyt_test::RunShell(command), 0) << command;
        EXPECT_EQ(Bytes(kyt_test::ReadFileText(dir.Path("openssl.der"))), pem->data);

        // Written again by us and read by openssl: the same DER comes out.
        ASSERT_TRUE(kyt_test::WriteFileText(dir.Path("ours.pem"), pem->to_text()));
        command = to_der(dir.Path("ours.pem"), dir.Path("again.der"));
        ASSERT_EQ(kyt_test::RunShell(command), 0) << command;
        EXPECT_EQ(Bytes(kyt_test::ReadFileText(dir.Path("again.der"))), pem->data);
    }
}

} // namespace
