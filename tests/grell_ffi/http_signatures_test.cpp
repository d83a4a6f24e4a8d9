/*
 * Runs the C entry points that create and verify HTTP request signatures and compares both the
 * result byte and the exact log lines. A test builds a request text, signs it with
 * BuilderSignature or an outside Python tool, and adds the signature as a further header with
 * WithHeader. A Verification then fills the C structs, calls Verify under a log capture and
 * returns an Outcome. Certificate mode takes the signer's key from a certificate in the request,
 * judged against a CA chain; key mode takes it from the caller. Times depend on the process-wide
 * clock, so a ScopedClock must be alive meanwhile.
 */
#include "grell_ffi/http_signatures.h"

#include "grell_test_support.h"
#include "key_files.h"
#include "pki/http/http_date.h"
#include "pki/http/http_signature.h"
#include "pki/http/parsed_request.h"
#include "pki/x509/base64.h"
#include "pki/x509/certificate_error.h"
#include "pki/x509/keys.h"
#include "pki/x509/pem.h"
#include "pki_files.h"
#include "support/facade_capture.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "tool_run.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Lines = std::vector<std::string>;
using Header = std::pair<std::string, std::string>;

// 2030-03-17 17:46:40 UTC: within every fixture certificate's validity, and after the certificates made here.
constexpr int64_t kNow = 1'900'000'000;
// A captured line reads as target, colon, message. kTarget marks lines logged by the entry points
// themselves, kUtils those logged by the shared error conversions, so an expected line also pins
// down which of the two reported the failure.
const std::string kTarget = "grell_ffi::http_signatures: ";
const std::string kUtils = "kyt::utils: ";

std::string Fixture(const std::string& name)
{
    return kyt_test::PkiFixture(name);
}

// The standard base64 of a PEM certificate's DER, as the peer-certificate header carries it.
std::string CertificateHeaderValue(const std::string& pem_text)
{
    // A PEM that doesn't parse fails the calling test through EXPECT and yields an empty value, as
    // ASSERT can't be used in a function that returns something.
    auto pem = pki::x509::Pem::parse(pem_text);
    EXPECT_TRUE(pem);
    return pem ? pki::x509::base64_encode(pem->data) : std::string();
}

std::string Request(const std::vector<Header>& headers, const std::string& request_line = "GET /api/session HTTP/1.1")
{
    // Even without headers the text ends in two CRLFs, the second being the blank line. WithHeader
    // relies on that ending when it cuts off the last two bytes.
    std::string text = request_line + "\r\n";
    for (const auto& [name, value] : headers)
        text += name + ": " + value + "\r\n";
    return text + "\r\n";
}

// The request with a header line added before the blank line.
std::string WithHeader(const std::string& request, const std::string& name, const std::string& value)
{
    // Removing 2 bytes drops the blank line's CRLF but keeps the one ending the last header, so a
    // text ending in "Host: a\r\n\r\n" goes on with the new line and gets its blank line back. A
    // signature made before stays valid as long as it doesn't cover the added name.
    return request.substr(0, request.size() - 2) + name + ": " + value + "\r\n\r\n";
}

// The quoted or compact header value of a signature over the request, made here with the library's builder.
std::string BuilderSignature(const std::string& request, const pki::x509::PrivateKey& key, const std::string& key_id,
                             const std::vector<std::string>& covered, std::optional<uint64_t> created = std::nullopt,
                             std::optional<uint64_t> expires = std::nullopt, bool compact = false)
{
    // The signature is computed over the request as parsed, before its own header is added, so the
    // header carrying it isn't part of what is signed.
    auto parsed = pki::http::ParsedHttpRequest::parse(kyt_test::Bytes(request));
    EXPECT_TRUE(parsed);
    if (!parsed)
        return {};
    const pki::http::ParsedHttpRequestView view(*parsed);
    pki::http::HttpSignatureBuilder builder;
    builder.key_id(key_id).signature_method(key, pki::x509::SignatureAlgorithm::RsaSha256).request(view).url_safe(compact);
    // The builder calls follow the order of covered. A caller that lists (created) or (expires)
    // must pass the matching time, because the optional is dereferenced here without a check.
    for (const std::string& name : covered) {
        if (name == "(request-target)")
            builder.request_target();
        else if (name == "(created)")
            builder.created(*created);
        else if (name == "(expires)")
            builder.expires(*expires);
        else
            builder.header(name);
    }
    auto signature = builder.build();
    EXPECT_TRUE(signature) << (signature ? "" : signature.error().to_string());
    return signature ? signature->to_header_value() : std::string();
}

// Signs for the certificate-mode requests: its public half is in chain/leaf.pem, the certificate
// PeerRequest sends by default.
const pki::x509::PrivateKey& LeafKey()
{
    return kyt_test::FixturePrivateKey("chain/leaf.key.pem");
}

// Pairs with keys/rsa2048.pub.pem, the public key a Verification passes by default.
const pki::x509::PrivateKey& BrokerKey()
{
    return kyt_test::FixturePrivateKey("keys/rsa2048.pk8.pem");
}

// The defaulted comparison covers the result and the lines in order, so a case fails when a call
// logs one line too many, even if its result is right.
struct Outcome {
    uint8_t result;
    Lines lines;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o)
{
    out << int(o.result) << " {";
    for (const std::string& line : o.lines)
        out << "\n  " << line;
    return out << "}";
}

// Success has to be silent: a passing call that logs something doesn't equal this.
const Outcome kPassed{1, {}};

Outcome Failed(const std::string& line)
{
    return {0, {line}};
}

// What Verify says of a request, and what it logged.
struct Verification {
    // The defaults describe a good certificate-mode call: the chain that leads from the leaf to
    // its root, and the leaf's common name. Cases then change one or two fields, so a refusal can
    // be traced to that change.
    std::string ca_chain = Fixture("chain/int.pem") + Fixture("chain/root.pem");
    bool key_mode = false;
    std::string key_id = "vaz-server";
    std::string public_key_pem = Fixture("keys/rsa2048.pub.pem");
    std::optional<std::string> common_name = "leaf.kyt.test";
    // Seconds added to the local clock to get the time by which the signature is judged, as in
    // 1'900'000'000 + 3600 for a peer an hour ahead.
    int64_t clock_difference = 0;
    // Raw pointers that replace the texts above when set (for null and non-UTF-8 arguments).
    const char* ca_chain_raw = nullptr;
    const char* key_id_raw = nullptr;
    const char* public_key_raw = nullptr;
    const char* common_name_raw = nullptr;

    Outcome operator()(const std::string& request) const
    {
        // Value-initialised, so a field not set below is zero. The pointers are borrowed from this
        // object and from request, and both outlive the call.
        GrellHttpSignatureArgs args{};
        args.ca_chain_pem = ca_chain_raw ? ca_chain_raw : ca_chain.c_str();
        args.request = reinterpret_cast<const uint8_t*>(request.data());
        args.request_len = request.size();
        args.has_public_key = key_mode ? 1 : 0;
        // Filled in certificate mode too; has_public_key, not the presence of these texts, selects
        // the mode.
        args.key_id = key_id_raw ? key_id_raw : key_id.c_str();
        args.public_key_pem = public_key_raw ? public_key_raw : public_key_pem.c_str();
        GrellHttpSignatureExpected expected{};
        expected.has_common_name = common_name || common_name_raw ? 1 : 0;
        expected.common_name = common_name_raw ? common_name_raw : common_name ? common_name->c_str() : nullptr;
        // Started after the arguments are ready, so the lines belong to this one call; they're
        // read before the capture ends.
        kyt_test::FacadeCapture capture;
        const uint8_t result = Grell_HttpSignature_Verify(&args, &expected, clock_difference);
        return {result, capture.Lines()};
    }
};

Verification KeyMode()
{
    Verification v;
    v.key_mode = true;
    // Key mode has no certificate to name, so no common name is expected by default; the KeyMode
    // test passes one on purpose to show it's ignored.
    v.common_name.reset();
    return v;
}

// A peer's request in certificate mode: the leaf's certificate and a signature by its key over the usual
// components, at the time t (created t, expires t + 60, the Date header t).
std::string PeerRequest(int64_t t, const std::string& certificate_pem = Fixture("chain/leaf.pem"),
                        const std::string& header_name = "Authorization", bool compact = false)
{
    const std::string request =
        Request({{"Host", "sharer.test"},
                 {"Date", pki::http::format_imf_fixdate(t)},
                 {"Vaz-Peer-Id", "0b9e3a1c-7d0f-4c2b-9a55-3f2d8e6c1a07"},
                 {"Vaz-Peer-Certificate", CertificateHeaderValue(certificate_pem)}});
    // Signed with the leaf's key whatever certificate is passed in, so a case with another
    // certificate expects the certificate itself to be refused. The signature covers its own
    // created and expires times besides the Date header.
    const std::string signature = BuilderSignature(
        request, LeafKey(), "peer", {"(request-target)", "(created)", "(expires)", "date", "vaz-peer-id"},
        static_cast<uint64_t>(t), static_cast<uint64_t>(t + 60), compact);
    return WithHeader(request, header_name, signature);
}

// A broker's request in key mode, signed over its target and Date header (at t) with the broker's key.
std::string BrokerRequest(int64_t t, const std::string& key_id = "vaz-server",
                          const pki::x509::PrivateKey& key = BrokerKey())
{
    // Neither (created) nor (expires) is covered, so the Date header is what tells Verify when the
    // request was signed.
    const std::string request = Request({{"Host", "sharer.test"}, {"Date", pki::http::format_imf_fixdate(t)}});
    return WithHeader(request, "Authorization", BuilderSignature(request, key, key_id, {"(request-target)", "date"}));
}

// Signatures made by the independent scheme tool (python3-cryptography) verify in both modes, in both forms.
TEST(HttpSignatureVerify, TheIndependentToolsSignaturesVerifyInBothModes)
{
    // The tool signs with created kNow and the requests carry Date kNow, so the clock has to stand
    // there for the time window to accept them.
    grell_test::ScopedClock clock(kNow);
    kyt_test::TempDir dir("kyt_grell_httpsig");
    ASSERT_TRUE(dir.ok());
    const std::string date = pki::http::format_imf_fixdate(kNow);
    const std::string peer = Request({{"Host", "sharer.test"},
                                      {"Date", date},
                                      {"Vaz-Peer-Id", "0b9e3a1c-7d0f-4c2b-9a55-3f2d8e6c1a07"},
                                      {"Vaz-Peer-Certificate", CertificateHeaderValue(Fixture("chain/leaf.pem"))}});
    // A POST target with a query, so that the tool and Verify must agree on the method and the
    // query string as well as the path.
    const std::string broker = Request({{"Host", "sharer.test"}, {"Date", date}}, "POST /api/v3/session?x=1 HTTP/1.1");
    ASSERT_TRUE(kyt_test::WriteFileText(dir.Path("peer.txt"), peer));
    ASSERT_TRUE(kyt_test::WriteFileText(dir.Path("broker.txt"), broker));
    // Signs the request file by name with the fixture key and returns the header value the tool
    // prints. The files hold the requests without an Authorization line; the same text then gets
    // the value through WithHeader, so signer and verifier see the same headers.
    const auto sign = [&](const std::string& key, const std::string& key_id, const std::string& request,
                          const std::string& headers, const std::string& algorithm, bool compact) {
        std::vector<std::string> argv = {"/usr/bin/python3",      kyt_test::FakePath("httpsig.py"),
                                         "sign",                  "--key",
                                         kyt_test::PkiFixturePath(key), "--key-id",
                                         key_id,                  "--request",
                                         dir.Path(request),       "--headers",
                                         headers,                 "--algorithm",
                                         algorithm,               "--created",
                                         std::to_string(kNow),    "--expires",
                                         std::to_string(kNow + 60)};
        if (compact)
            argv.push_back("--compact");
        const kyt_test::ToolResult tool = kyt_test::RunTool(argv);
        EXPECT_EQ(tool.exit_code, 0) << tool.err;
        return tool.out;
    };
    const std::string peer_headers = "(request-target) (created) (expires) date vaz-peer-id vaz-peer-certificate";
    const struct {
        const char* what;
        std::string request;
        Verification verification;
    } cases[] = {
        {"certificate mode, quoted",
         WithHeader(peer, "Authorization",
                    sign("chain/leaf.key.pem", "peer", "peer.txt", peer_headers, "rsa-sha256", false)),
         Verification{}},
        {"certificate mode, compact, in Http-Authorization",
         WithHeader(peer, "Http-Authorization",
                    sign("chain/leaf.key.pem", "peer", "peer.txt", peer_headers, "rsa-sha256", true)),
         Verification{}},
        {"key mode, quoted, SHA-512",
         WithHeader(broker, "Authorization",
                    sign("keys/rsa2048.pk8.pem", "vaz-server", "broker.txt", "(request-target) date", "rsa-sha512",
                         false)),
         KeyMode()},
        {"key mode, compact",
         WithHeader(broker, "Authorization",
                    sign("keys/rsa2048.pk8.pem", "vaz-server", "broker.txt", "(request-target) (created) date",
                         "rsa-sha256", true)),
         KeyMode()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.verification(c.request), kPassed) << c.what;
        // The same signature over another target fails.
        std::string moved = c.request;
        // Six characters replace six, and the first match is in the request line, so just the
        // target changes. Every case covers (request-target), which makes the signature wrong.
        moved.replace(moved.find(" /api/"), 6, " /apx/");
        EXPECT_EQ(c.verification(moved),
                  Failed(kUtils + "http signature error: signature error: invalid signature"))
            << c.what;
    }
}

// The broker client's road: Create over "date: <HTTP date>" with code 6, sent with that Date header.
TEST(HttpSignatureCreate, MatchesTheIndependentSignerVerifiesThereAndHere)
{
    grell_test::ScopedClock clock(kNow);
    kyt_test::TempDir dir("kyt_grell_create");
    ASSERT_TRUE(dir.ok());
    const std::string key_text = Fixture("keys/rsa2048.pk8.pem");
    // The signing string is what the header must reproduce: covered names are taken from its
    // lines, so this one gives headers=date.
    const std::string signing_string = "date: Tue, 15 Dec 2026 01:00:00 GMT";
    ASSERT_TRUE(kyt_test::WriteFileText(dir.Path("signing.txt"), signing_string));
    // Indexed by code - 4: code 6 is names[2], rsa-sha256.
    const char* const names[] = {"rsa-sha1", "rsa-sha224", "rsa-sha256", "rsa-sha384", "rsa-sha512"};
    for (uint32_t code = 4; code <= 8; ++code) {
        const GrellHttpSignatureConf conf{"abc", signing_string.c_str(),
                                          reinterpret_cast<const uint8_t*>(key_text.data()), key_text.size(), code};
        std::vector<char> out(1024, 'x');
        kyt_test::FacadeCapture capture;
        ASSERT_EQ(Grell_HttpSignature_Create(&conf, out.data(), out.size()), 1) << code;
        EXPECT_EQ(capture.Lines(), Lines{});
        const std::string value(out.data());
        // rfind with position 0 can match only at the start, which makes this a prefix test. The
        // compact value has no quotes and no algorithm parameter.
        EXPECT_EQ(value.rfind("Signature keyId=abc,headers=date,signature=", 0), 0u) << value;
        EXPECT_EQ(value.substr(value.rfind('=') + 1).find_first_of("+/=\""), std::string::npos) << value;
        EXPECT_EQ(out[value.size() + 1], 'x'); // nothing after the NUL
        const kyt_test::ToolResult tool = kyt_test::RunTool(
            {"/usr/bin/python3", kyt_test::FakePath("httpsig.py"), "sign", "--key",
             kyt_test::PkiFixturePath("keys/rsa2048.pk8.pem"), "--key-id", "abc", "--signing-string",
             dir.Path("signing.txt"), "--algorithm", names[code - 4], "--compact"});
        ASSERT_EQ(tool.exit_code, 0) << tool.err;
        // The same value: RSASSA-PKCS1-v1_5 signatures are deterministic, and the compact form names no algorithm.
        EXPECT_EQ(value, tool.out) << names[code - 4];
    }

    // The tool verifies what Create wrote (RSASSA-PKCS1-v1_5 with SHA-256, the form without algorithm).
    const GrellHttpSignatureConf conf{"vaz-client", signing_string.c_str(),
                                      reinterpret_cast<const uint8_t*>(key_text.data()), key_text.size(), 6};
    char out[1024];
    ASSERT_EQ(Grell_HttpSignature_Create(&conf, out, sizeof out), 1);
    const kyt_test::ToolResult verified =
        kyt_test::RunTool({"/usr/bin/python3", kyt_test::FakePath("httpsig.py"), "verify", "--public-key",
                           kyt_test::PkiFixturePath("keys/rsa2048.pub.pem"), "--signing-string",
                           dir.Path("signing.txt"), "--header-value", out});
    EXPECT_EQ(verified.exit_code, 0) << verified.err;

    // And Verify takes it in a request dated as signed, in both header names, with any letter case.
    const int64_t at = *pki::http::parse_imf_fixdate("Tue, 15 Dec 2026 01:00:00 GMT");
    // Moves from kNow to 20 s after the Date that was signed; at kNow, in 2030, the request would
    // be far outside the 60 s window.
    clock.set(at + 20);
    Verification key_mode = KeyMode();
    // Must equal the key id given to Create, since Verify compares the two exactly.
    key_mode.key_id = "vaz-client";
    // The Date value repeats the signing string's text byte for byte, as Verify rebuilds the
    // "date: ..." line from the request.
    const std::string request = Request({{"Host", "sharer.test"}, {"Date", "Tue, 15 Dec 2026 01:00:00 GMT"}});
    EXPECT_EQ(key_mode(WithHeader(request, "Authorization", out)), kPassed);
    EXPECT_EQ(key_mode(WithHeader(request, "HTTP-AUTHORIZATION", out)), kPassed);
}

TEST(HttpSignatureCreate, WritesTheCoveredTimesOfTheSigningString)
{
    const std::string key_text = Fixture("keys/rsa1024.pk1.pem");
    // Create turns the (created) line's value into the created parameter and lists the names in
    // line order. The date text isn't judged here: "x" is accepted.
    const std::string signing_string = "(created): 1600000000\ndate: x";
    const GrellHttpSignatureConf conf{"abc", signing_string.c_str(), reinterpret_cast<const uint8_t*>(key_text.data()),
                                      key_text.size(), 6};
    char out[512];
    ASSERT_EQ(Grell_HttpSignature_Create(&conf, out, sizeof out), 1);
    EXPECT_EQ(std::string(out).rfind("Signature keyId=abc,created=1600000000,headers=(created) date,signature=", 0), 0u)
        << out;
}

TEST(HttpSignatureCreate, FailuresWriteNothingAndLogOnce)
{
    const std::string key_text = Fixture("keys/rsa1024.pk8.pem");
    const std::string public_key = Fixture("keys/rsa1024.pub.pem");
    const std::string signing_string = "date: Tue, 15 Dec 2026 01:00:00 GMT";
    const GrellHttpSignatureConf good{"abc", signing_string.c_str(), reinterpret_cast<const uint8_t*>(key_text.data()),
                                      key_text.size(), 6};
    // The size of the value and its NUL.
    std::vector<char> probe(1024);
    // A first good call measures the value, so the buffer cases follow the key size instead of a
    // fixed number. With a 200-character value, needed is 201.
    ASSERT_EQ(Grell_HttpSignature_Create(&good, probe.data(), probe.size()), 1);
    const size_t needed = std::strlen(probe.data()) + 1;

    // Applies one change to a copy of the good configuration. The copies share its pointers, so
    // key_text, public_key and signing_string must stay alive and unchanged until the loop is
    // done.
    const auto with = [&](auto change) {
        GrellHttpSignatureConf conf = good;
        change(conf);
        return conf;
    };
    // The prefixes differ by source: argument and PEM text problems are logged under kTarget,
    // while a PEM with the wrong label or a bad signing-string line comes through the shared
    // conversions under kUtils. Cutting the PEM to 10 bytes leaves "-----BEGIN", an unfinished
    // header, whereas a null pointer counts as having no header.
    const struct {
        const char* what;
        GrellHttpSignatureConf conf;
        size_t out_size;
        Lines lines; // empty with result 0: a silent refusal
        uint8_t result;
    } cases[] = {
        {"code 3", with([](auto& c) { c.algorithm_code = 3; }), 1024, {}, 0},
        {"code 9", with([](auto& c) { c.algorithm_code = 9; }), 1024, {}, 0},
        {"code 9 and no key id: the code first", with([](auto& c) { c.algorithm_code = 9, c.key_id = nullptr; }),
         1024, {}, 0},
        {"no key id", with([](auto& c) { c.key_id = nullptr; }), 1024,
         {kTarget + "conf.key_id isn't a valid utf8 string"}, 0},
        {"key id not UTF-8", with([](auto& c) { c.key_id = "a\xe2\x82"; }), 1024,
         {kTarget + "conf.key_id isn't a valid utf8 string"}, 0},
        {"no signing string", with([](auto& c) { c.signing_string = nullptr; }), 1024,
         {kTarget + "conf.signing_string isn't a valid utf8 string"}, 0},
        {"signing string not UTF-8", with([](auto& c) { c.signing_string = "date: \xff"; }), 1024,
         {kTarget + "conf.signing_string isn't a valid utf8 string"}, 0},
        {"PEM cut short", with([](auto& c) { c.private_key_pem_len = 10; }), 1024,
         {kTarget + "PEM error: " + pki::x509::PemParseError::bad_header().text()}, 0},
        {"null PEM", with([](auto& c) { c.private_key_pem = nullptr; }), 1024,
         {kTarget + "PEM error: " + pki::x509::PemParseError::missing_header().text()}, 0},
        {"a public key", with([&](auto& c) {
             // A public key is well-formed PEM, so this passes the PEM step and is refused for its
             // label.
             c.private_key_pem = reinterpret_cast<const uint8_t*>(public_key.data());
             c.private_key_pem_len = public_key.size();
         }),
         1024, {kUtils + "key error: " + pki::x509::KeyRecordError::wrong_pem_label("PUBLIC KEY").text()}, 0},
        {"a signing-string line without colon", with([](auto& c) { c.signing_string = "date: x\nother"; }), 1024,
         {kUtils + "http signature error: signing string invalid for line `other`"}, 0},
        {"an empty signing-string line", with([](auto& c) { c.signing_string = "date: x\n\nhost: y"; }), 1024,
         {kUtils + "http signature error: signing string invalid for line ``"}, 0},
        {"a buffer of exactly the value and its NUL", good, needed, {}, 1},
        {"one byte less", good, needed - 1,
         {kTarget + "the output buffer of " + std::to_string(needed - 1) + " bytes can't hold the header value of " +
          std::to_string(needed - 1) + " bytes and its NUL"},
         0},
        {"no buffer", good, 0,
         {kTarget + "the output buffer of 0 bytes can't hold the header value of " + std::to_string(needed - 1) +
          " bytes and its NUL"},
         0},
    };
    for (const auto& c : cases) {
        // The marker fill shows a partial write: after a refusal the 1024 bytes must still be 'x',
        // even when the declared size was one byte too small.
        std::vector<char> out(1024, 'x');
        kyt_test::FacadeCapture capture;
        // A declared size of 0 goes with a null buffer; the call still has to work out the value's
        // length, which its log line reports.
        EXPECT_EQ(Grell_HttpSignature_Create(&c.conf, c.out_size ? out.data() : nullptr, c.out_size), c.result)
            << c.what;
        EXPECT_EQ(capture.Lines(), c.lines) << c.what;
        if (c.result == 0)
            EXPECT_EQ(std::string(out.begin(), out.end()), std::string(1024, 'x')) << c.what;
        else
            EXPECT_EQ(std::string(out.data()), std::string(probe.data())) << c.what;
    }
    kyt_test::FacadeCapture capture;
    EXPECT_EQ(Grell_HttpSignature_Create(nullptr, probe.data(), probe.size()), 0);
    EXPECT_EQ(capture.Lines(), Lines{kTarget + "conf is a null pointer"});
}

// Which header value is verified: the last that parses, Http-Authorization after Authorization.
TEST(HttpSignatureVerify, TheSignatureHeaders)
{
    grell_test::ScopedClock clock(kNow);
    const std::string base = Request({{"Host", "sharer.test"}, {"Date", pki::http::format_imf_fixdate(kNow)}});
    // The signature covers just the target and Date, so adding one or more authorization lines to
    // base doesn't invalidate it.
    const auto sign = [&](const pki::x509::PrivateKey& key) {
        return BuilderSignature(base, key, "vaz-server", {"(request-target)", "date"});
    };
    const std::string good = sign(BrokerKey());
    // Well-formed and with the expected key id, but made with another key: it parses and then
    // fails, so the result shows which header value was chosen.
    const std::string other_key = sign(kyt_test::FixturePrivateKey("keys/rsa1024.pk8.pem"));
    // Lacks the signature parameter, so it fails at parsing and may be passed over in favour of
    // another header.
    const std::string unparsable = "Signature keyId=vaz-server,headers=date";
    const std::string bad_signature = kUtils + "http signature error: signature error: invalid signature";
    const std::string missing = "required parameter is missing from http signature string: ";
    // In the case where none parses, the numbering follows the search order and not the request:
    // entry 0 is the Authorization value, which lacks signature, and entry 1 the
    // Http-Authorization value, which lacks keyId, though it comes first in the text. A value that
    // isn't UTF-8 is refused even beside a good one, unlike one that just doesn't parse.
    const struct {
        const char* what;
        std::vector<Header> headers;
        Outcome expected;
    } cases[] = {
        {"Authorization", {{"Authorization", good}}, kPassed},
        {"Http-Authorization", {{"Http-Authorization", good}}, kPassed},
        {"both parse: Http-Authorization wins", {{"Http-Authorization", good}, {"Authorization", other_key}}, kPassed},
        {"both parse: Http-Authorization wins, even when wrong",
         {{"Http-Authorization", other_key}, {"Authorization", good}},
         Failed(bad_signature)},
        {"two Authorization lines: the last", {{"Authorization", other_key}, {"Authorization", good}}, kPassed},
        {"an unparsable Authorization beside a good Http-Authorization",
         {{"Authorization", unparsable}, {"Http-Authorization", good}},
         kPassed},
        {"capitals", {{"AUTHORIZATION", good}}, kPassed},
        {"none", {}, Failed(kTarget + "No authorization header found")},
        {"none parses",
         {{"Http-Authorization", "Signature signature=abc"}, {"Authorization", unparsable}},
         {0,
          {kTarget + "Error(s) found while parsing Authorization headers", kTarget + "0: " + missing + "signature",
           kTarget + "1: " + missing + "keyId"}}},
        {"Authorization not UTF-8", {{"Authorization", "Signature \xc3"}, {"Http-Authorization", good}},
         Failed(kTarget + "Invalid Authorization header: " + pki::http::check_utf8("Signature \xc3")->to_string())},
        {"Http-Authorization not UTF-8", {{"Authorization", good}, {"Http-Authorization", "\xff"}},
         Failed(kTarget + "Invalid Http-Authorization header: " + pki::http::check_utf8("\xff")->to_string())},
    };
    for (const auto& c : cases) {
        std::string request = base;
        for (const auto& [name, value] : c.headers)
            request = WithHeader(request, name, value);
        EXPECT_EQ(KeyMode()(request), c.expected) << c.what;
    }
}

TEST(HttpSignatureVerify, KeyMode)
{
    grell_test::ScopedClock clock(kNow);
    const std::string request = BrokerRequest(kNow);
    // The peer-certificate header and the expected common name are not looked at.
    Verification with_extras = KeyMode();
    // All of these would be refused in certificate mode: a wrong name, a chain that isn't PEM and
    // a certificate that isn't base64.
    with_extras.common_name = "someone else";
    with_extras.ca_chain = "no chain";
    EXPECT_EQ(with_extras(WithHeader(request, "Vaz-Peer-Certificate", "not base64!")), kPassed);

    const std::string certificate = Fixture("chain/leaf.pem");
    // Starts from a passing key-mode call for each case, so the changed field accounts for the
    // outcome.
    const auto with = [](auto change) {
        Verification v = KeyMode();
        change(v);
        return v;
    };
    // An empty expected string stands for a pass. The CA chain text is checked for UTF-8 in key
    // mode too, yet an empty chain is accepted here, as this mode has no use for it.
    const struct {
        const char* what;
        Verification verification;
        std::string expected;
    } cases[] = {
        {"another key id", with([](auto& v) { v.key_id = "vaz-other"; }),
         kTarget + "HTTP signature key id (vaz-server) doesn't match expected key id (vaz-other)"},
        {"key id compared exactly", with([](auto& v) { v.key_id = "Vaz-Server"; }),
         kTarget + "HTTP signature key id (vaz-server) doesn't match expected key id (Vaz-Server)"},
        {"no PEM", with([](auto& v) { v.public_key_pem = "key"; }),
         kTarget + "PEM error: " + pki::x509::PemParseError::missing_header().text()},
        {"a certificate for a key", with([&](auto& v) { v.public_key_pem = certificate; }),
         kUtils + "key error: " + pki::x509::KeyRecordError::wrong_pem_label("CERTIFICATE").text()},
        {"another key", with([&](auto& v) { v.public_key_pem = Fixture("keys/rsa1024.pub.pem"); }),
         kUtils + "http signature error: signature error: invalid signature"},
        {"CA chain not UTF-8, even in key mode", with([](auto& v) { v.ca_chain_raw = "\xc0\xaf"; }),
         kTarget + "args.ca_chain_pem isn't a valid utf8 string"},
        {"no CA chain", with([](auto& v) { v.ca_chain_raw = nullptr, v.ca_chain.clear(); }), ""},
        {"no key id", with([](auto& v) { v.key_id_raw = "\xff"; }), kTarget + "args.key_id isn't a valid utf8 string"},
        {"key not UTF-8", with([](auto& v) { v.public_key_raw = "\xed\xa0\x80"; }),
         kTarget + "args.public_key_pem isn't a valid utf8 string"},
        {"expected common name not UTF-8", with([](auto& v) { v.common_name_raw = "\xfe"; }),
         kTarget + "expected.common_name isn't a valid utf8 string"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.verification(request), c.expected.empty() ? kPassed : Failed(c.expected)) << c.what;

    GrellHttpSignatureArgs args{};
    args.ca_chain_pem = nullptr;
    GrellHttpSignatureExpected expected{};
    // One capture spans three calls, so the lines come in call order. The zeroed args has a null
    // CA chain, which is refused with the same message as text that isn't UTF-8.
    kyt_test::FacadeCapture capture;
    EXPECT_EQ(Grell_HttpSignature_Verify(&args, &expected, 0), 0);
    EXPECT_EQ(Grell_HttpSignature_Verify(nullptr, &expected, 0), 0);
    EXPECT_EQ(Grell_HttpSignature_Verify(&args, nullptr, 0), 0);
    EXPECT_EQ(capture.Lines(), (Lines{kTarget + "args.ca_chain_pem isn't a valid utf8 string",
                                      kTarget + "args is a null pointer", kTarget + "expected is a null pointer"}));
}

// A leaf without a common name, signed by the fixture intermediate with the leaf key, made by openssl.
std::string LeafWithoutCommonName(const kyt_test::TempDir& dir)
{
    // keyid asks openssl to write the issuer's key id into the leaf, so that the chain check can
    // match it to the intermediate.
    const std::string ext = dir.Path("ext.cnf");
    if (!kyt_test::WriteFileText(ext, "basicConstraints=CA:FALSE\nauthorityKeyIdentifier=keyid\n"))
        return {};
    // The subject holds O and no CN. The leaf's own key is reused, so a signature by LeafKey fits
    // this certificate too. && skips the signing step when the request step fails, and the exit
    // code then leads to an empty result.
    const std::string command =
        "openssl req -new -key '" + kyt_test::PkiFixturePath("chain/leaf.key.pem") + "' -subj '/O=DrexKyt Tests' -out '" +
        dir.Path("no_cn.csr") + "' && openssl x509 -req -in '" + dir.Path("no_cn.csr") + "' -CA '" +
        kyt_test::PkiFixturePath("chain/int.pem") + "' -CAkey '" + kyt_test::PkiFixturePath("chain/int.key.pem") +
        "' -set_serial 7001 -days 36500 -sha256 -extfile '" + ext + "' -out '" + dir.Path("no_cn.pem") +
        "' 2>/dev/null";
    if (kyt_test::RunShell(command) != 0)
        return {};
    return kyt_test::ReadFileText(dir.Path("no_cn.pem"));
}

TEST(HttpSignatureVerify, CertificateMode)
{
    grell_test::ScopedClock clock(kNow);
    kyt_test::TempDir dir("kyt_grell_cert");
    ASSERT_TRUE(dir.ok());
    const std::string no_cn = LeafWithoutCommonName(dir);
    ASSERT_FALSE(no_cn.empty());
    const std::string good = PeerRequest(kNow);
    const std::string bare = Request({{"Host", "sharer.test"}, {"Date", pki::http::format_imf_fixdate(kNow)}});
    const std::string signature =
        BuilderSignature(bare, LeafKey(), "peer", {"(request-target)", "date"});
    // One signature serves these cases because it covers the target and Date and not the
    // certificate header. An empty value adds no header.
    const auto signed_with = [&](const std::string& certificate_value) {
        std::string request = WithHeader(bare, "Authorization", signature);
        return certificate_value.empty() ? request : WithHeader(request, "Vaz-Peer-Certificate", certificate_value);
    };
    const auto with = [](auto change) {
        Verification v;
        change(v);
        return v;
    };
    const std::string cert = "cert error: ";
    const std::string invalid_leaf = "invalid certificate 'O=DrexKyt Tests,CN=leaf.kyt.test': ";
    // The expired case logs 17:45:40 although the clock stands at 17:46:40: expiry is judged 60 s
    // before local time, which is the tolerance given to certificates.
    const struct {
        const char* what;
        std::string request;
        Verification verification;
        std::string expected;   // the one line logged; empty: passes
        // Used where the message goes on with details that aren't pinned here, such as the rest of
        // an ASN.1 error or the key ids.
        bool prefix = false;    // the line starts with `expected`
    } cases[] = {
        {"the peer's request", good, Verification{}, ""},
        {"compact, Http-Authorization", PeerRequest(kNow, Fixture("chain/leaf.pem"), "Http-Authorization", true),
         Verification{}, ""},
        {"no common name expected", good, with([](auto& v) { v.common_name.reset(); }), ""},
        {"header names in capitals", [&] {
             // The names are replaced by ones of equal length, 20 and 13 characters. Neither
             // header is covered by the signature, so changing the case can't break it.
             std::string r = good;
             r.replace(r.find("Vaz-Peer-Certificate"), 20, "VAZ-PEER-CERTIFICATE");
             r.replace(r.find("Authorization"), 13, "AUTHORIZATION");
             return r;
         }(),
         Verification{}, ""},
        {"another common name expected", good, with([](auto& v) { v.common_name = "leaf.kyt.tes"; }),
         kTarget + "Cert common name (leaf.kyt.test) doesn't match expected common name (leaf.kyt.tes)"},
        {"no peer certificate", signed_with(""), Verification{},
         kTarget + "Vaz-Peer-Certificate header is invalid or missing"},
        {"peer certificate not UTF-8", signed_with("\xff\xfe"), Verification{},
         kTarget + "Vaz-Peer-Certificate header is invalid or missing"},
        {"peer certificate no base64", signed_with("MII*"), Verification{},
         kTarget + "base64 error: " + pki::x509::base64_decode("MII*").error()},
        {"peer certificate no DER certificate", signed_with(pki::x509::base64_encode(kyt_test::Bytes("\x30\x03\x02\x01\x01"))),
         Verification{}, kTarget + cert + "(asn1) couldn't deserialize certificate: ", true},
        {"peer certificate without common name", signed_with(CertificateHeaderValue(no_cn)), Verification{},
         kTarget + "Cert common name is missing"},
        {"no common name, none expected", signed_with(CertificateHeaderValue(no_cn)),
         with([](auto& v) { v.common_name.reset(); }), ""},
        {"CA chain no PEM", good, with([](auto& v) { v.ca_chain = "chain"; }),
         kTarget + "Couldn't decode CA chain: couldn't parse pem: " + pki::x509::PemParseError::missing_header().text()},
        {"CA chain holds a key", good, with([](auto& v) { v.ca_chain = Fixture("chain/int.key.pem"); }),
         kTarget + "Couldn't decode CA chain: couldn't parse cert from Pem: " +
             pki::x509::CertificateError{pki::x509::CertificateError::WrongPemLabel{"PRIVATE KEY"}}.text()},
        {"CA chain without the root", good, with([](auto& v) { v.ca_chain = Fixture("chain/int.pem"); }),
         kTarget + cert + "CA chain error: chain is missing a root certificate"},
        {"another CA", good, with([](auto& v) { v.ca_chain = Fixture("chain/other_root.pem"); }),
         kTarget + cert + invalid_leaf + "CA chain error: authority key id doesn't match (expected: ", true},
        {"an expired certificate", PeerRequest(kNow, Fixture("chain/leaf_expired.pem")),
         with([](auto& v) { v.common_name = "leaf-expired.kyt.test"; }),
         kTarget + cert + "invalid certificate 'O=DrexKyt Tests,CN=leaf-expired.kyt.test': certificate expired " +
             "(not after: 2002-01-01 00:00:00, now: 2030-03-17 17:45:40)"},
        {"a certificate its issuer did not sign", PeerRequest(kNow, Fixture("cert/forged.pem")), with([](auto& v) {
             // With the name check off and the matching CA as chain, the certificate's signature
             // is what remains to be refused.
             v.common_name.reset();
             v.ca_chain = Fixture("cert/ca.pem");
         }),
         kTarget + cert + "invalid certificate 'O=DrexKyt Tests,CN=forged.cert.kyt.test': signature error: invalid " +
             "signature"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = c.verification(c.request);
        if (c.prefix) {
            EXPECT_EQ(outcome.result, 0) << c.what;
            ASSERT_EQ(outcome.lines.size(), 1u) << c.what;
            EXPECT_EQ(outcome.lines[0].rfind(c.expected, 0), 0u) << c.what << ": " << outcome;
            continue;
        }
        EXPECT_EQ(outcome, c.expected.empty() ? kPassed : Failed(c.expected)) << c.what;
    }
}

// Certificates are judged within 60 s of the local time whatever the clock difference; the signature's times at the
// corrected time, with 15 s of leeway.
TEST(HttpSignatureVerify, CertificateWindowAndSignatureLeeway)
{
    const int64_t leaf_not_after = *pki::http::parse_imf_fixdate("Fri, 31 Dec 2049 23:59:59 GMT");
    // 30 s past the leaf's end the certificate still passes, because expiry is judged at local
    // time - 60 s, here 30 s before the end.
    grell_test::ScopedClock clock(leaf_not_after + 30);
    // The request is dated by the corrected time and so stays in the signature window. With a
    // difference of 86400 that time is a day past the certificate's end, and the pass shows the
    // certificate is held to the local clock.
    for (const int64_t difference : {int64_t{0}, int64_t{-3600}, int64_t{86400}}) {
        Verification v;
        v.clock_difference = difference;
        EXPECT_EQ(v(PeerRequest(leaf_not_after + 30 + difference)), kPassed) << difference;
    }
    // At 61 s past the end, minus 60 s, the judged time is 1 s past it: 23:59:59 becomes 00:00:00
    // of the next day in the log line.
    clock.set(leaf_not_after + 61);
    const Outcome late = Verification{}(PeerRequest(leaf_not_after + 61));
    ASSERT_EQ(late.lines.size(), 1u);
    EXPECT_EQ(late.lines[0].rfind(kTarget + "cert error: invalid certificate 'O=DrexKyt Tests,CN=leaf.kyt.test': "
                                            "certificate expired (not after: 2049-12-31 23:59:59, now: 2050-01-01 "
                                            "00:00:00)",
                                  0),
              0u)
        << late;

    // Expires 10 s before the corrected time passes, 20 s before fails.
    clock.set(kNow);
    // The clock stays at kNow, so t is the time Verify works with and the one its message must
    // show.
    const int64_t difference = 500;
    const int64_t t = kNow + difference;
    const std::string base = Request({{"Host", "sharer.test"}, {"Date", pki::http::format_imf_fixdate(t)}});
    // Created is 30 s back, inside the 60 s window, so the expiry alone decides. With 15 s of
    // leeway, t - 10 lasts until t + 5 and passes, while t - 20 ended at t - 5 and fails.
    const auto expiring = [&](int64_t expires) {
        return WithHeader(base, "Authorization",
                          BuilderSignature(base, BrokerKey(), "vaz-server", {"(created)", "(expires)", "date"},
                                           static_cast<uint64_t>(t - 30), static_cast<uint64_t>(expires)));
    };
    Verification key_mode = KeyMode();
    key_mode.clock_difference = difference;
    EXPECT_EQ(key_mode(expiring(t - 10)), kPassed);
    EXPECT_EQ(key_mode(expiring(t - 20)), Failed(kUtils + "http signature error: certificate expired (not after: " +
                                                 std::to_string(t - 20) + ", now: " + std::to_string(t) + ")"));
}

// A signed request verifies only near the time it was signed, and only when it says when that was.
TEST(HttpSignatureVerify, ReplayedAndUndatedRequestsAreRefused)
{
    grell_test::ScopedClock clock(kNow);
    const std::string outside = kUtils + "http signature error: signature time outside the accepted window (signed: ";
    // The line's times are the signing time and the corrected time, so with a clock difference the
    // second isn't the local clock.
    const auto window = [&](int64_t signed_at, int64_t now) {
        return Failed(outside + std::to_string(signed_at) + ", now: " + std::to_string(now) + ", window: 60 s)");
    };
    // Date is in the request whether or not it's covered; that lets a case contradict it with a
    // covered created time.
    const auto dated = [](int64_t date, std::vector<std::string> covered = {"(request-target)", "date"},
                          std::optional<uint64_t> created = std::nullopt) {
        const std::string base = Request({{"Host", "sharer.test"}, {"Date", pki::http::format_imf_fixdate(date)}});
        return WithHeader(base, "Authorization", BuilderSignature(base, BrokerKey(), "vaz-server", covered, created));
    };
    const auto with_difference = [](int64_t difference) {
        Verification v = KeyMode();
        v.clock_difference = difference;
        return v;
    };
    // The window is 60 s to either side with both ends included: 60 passes and 61 fails. The
    // covered time counts: a Date an hour old is ignored beside a covered created time 20 s old,
    // and a fresh Date doesn't help one 61 s old.
    const struct {
        const char* what;
        std::string request;
        Verification verification;
        Outcome expected;
    } cases[] = {
        {"dated now", dated(kNow), KeyMode(), kPassed},
        {"dated 60 s ago", dated(kNow - 60), KeyMode(), kPassed},
        {"dated 60 s ahead", dated(kNow + 60), KeyMode(), kPassed},
        {"replayed 61 s later", dated(kNow - 61), KeyMode(), window(kNow - 61, kNow)},
        {"replayed a day later", dated(kNow - 86400), KeyMode(), window(kNow - 86400, kNow)},
        {"dated 61 s ahead", dated(kNow + 61), KeyMode(), window(kNow + 61, kNow)},
        {"dated by the peer's clock", dated(kNow + 3600), with_difference(3600), kPassed},
        {"dated by ours, judged by the peer's", dated(kNow), with_difference(3600), window(kNow, kNow + 3600)},
        {"created covered instead of date", dated(kNow - 3600, {"(request-target)", "(created)"}, kNow - 20),
         KeyMode(), kPassed},
        {"created 61 s ago", dated(kNow, {"(request-target)", "(created)"}, kNow - 61), KeyMode(),
         window(kNow - 61, kNow)},
        {"neither covered", dated(kNow, {"(request-target)", "host"}), KeyMode(),
         Failed(kUtils + "http signature error: signature covers neither `(created)` nor `date`")},
        {"neither covered, certificate mode", [] {
             // The certificate itself is good, so the call gets as far as the signature's time,
             // and nothing covered tells it.
             const std::string base = Request({{"Host", "sharer.test"},
                                               {"Vaz-Peer-Certificate", CertificateHeaderValue(Fixture("chain/leaf.pem"))}});
             return WithHeader(base, "Authorization",
                               BuilderSignature(base, LeafKey(), "peer", {"(request-target)", "vaz-peer-certificate"}));
         }(),
         Verification{}, Failed(kUtils + "http signature error: signature covers neither `(created)` nor `date`")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.verification(c.request), c.expected) << c.what;

    // A Date that is no HTTP date.
    const std::string base = Request({{"Host", "sharer.test"}, {"Date", "yesterday"}});
    // The signature over "yesterday" is genuine; the refusal comes from reading the covered value
    // as a date.
    EXPECT_EQ(KeyMode()(WithHeader(base, "Authorization",
                                   BuilderSignature(base, BrokerKey(), "vaz-server", {"(request-target)", "date"}))),
              Failed(kUtils + "http signature error: invalid date header value: yesterday"));
}

TEST(HttpSignatureVerify, RequestsTheParserRefusesAndTimesBeforeTheEpoch)
{
    grell_test::ScopedClock clock(kNow);
    // 64 header lines in all pass; a 65th is the parser's refusal.
    std::vector<Header> headers = {{"Host", "sharer.test"}, {"Date", pki::http::format_imf_fixdate(kNow)}};
    // Host, Date and 61 fillers make 63 lines; the Authorization line added below is the 64th.
    for (int i = 0; headers.size() < 63; ++i)
        headers.push_back({"X-Filler-" + std::to_string(i), "value"});
    const std::string base = Request(headers);
    const std::string request =
        WithHeader(base, "Authorization", BuilderSignature(base, BrokerKey(), "vaz-server", {"(request-target)", "date"}));
    EXPECT_EQ(KeyMode()(request), kPassed);
    EXPECT_EQ(KeyMode()(WithHeader(request, "X-One-More", "value")),
              Failed(kTarget + "couldn't parse the HTTP request (http-parser): too many headers"));
    const Outcome garbage = KeyMode()("\x01\x02 / HTTP/1.1\r\n\r\n");
    ASSERT_EQ(garbage.lines.size(), 1u);
    EXPECT_EQ(garbage.lines[0].rfind(kTarget + "couldn't parse the HTTP request (http-parser): ", 0), 0u) << garbage;
    // A request cut short goes on with what was recognised.
    EXPECT_EQ(KeyMode()(request.substr(0, request.size() - 2)), kPassed);
    // An empty text is a valid argument with length 0 and gets as far as the header search, unlike
    // the null pointer with a length at the end of this test.
    EXPECT_EQ(KeyMode()(""), Failed(kTarget + "No authorization header found"));

    // A corrected time before the Unix epoch.
    Verification before_epoch = KeyMode();
    // kNow + (-kNow - 1) = -1, one second before the epoch.
    before_epoch.clock_difference = -kNow - 1;
    EXPECT_EQ(before_epoch(request),
              Failed(kTarget + "the verification time is before the Unix epoch or out of range (local time " +
                     std::to_string(kNow) + ", clock difference " + std::to_string(-kNow - 1) + ")"));
    // Added to kNow this is beyond the range of int64_t; the check is that the call logs one line
    // about it, whose text isn't compared.
    before_epoch.clock_difference = INT64_MAX;
    EXPECT_EQ(before_epoch(request).lines.size(), 1u);

    GrellHttpSignatureArgs args{};
    // The chain is an empty text, not null, so this call gets past the chain's own check and
    // reaches the null request with its length of 10.
    args.ca_chain_pem = "";
    args.request_len = 10;
    GrellHttpSignatureExpected expected{};
    kyt_test::FacadeCapture capture;
    EXPECT_EQ(Grell_HttpSignature_Verify(&args, &expected, 0), 0);
    EXPECT_EQ(capture.Lines(), Lines{kTarget + "args.request is a null pointer"});
}

} // namespace
