/*
 * Exercises HTTP request signatures from end to end: the signing string made from a request, the
 * RSA signature over it, the header value that carries it, and the checks of the verifier. Many
 * verifier tests sign with the test private key through Timed or BuildBrokerSignature, then go
 * through VerifyAt or VerifyRequest with the matching public key and compare the error text with a
 * table. Requests come from TableView's maps or from parsed raw bytes. The current time is passed
 * in as a number, so results don't depend on when the tests run. A Python script then signs and
 * verifies the same data, which catches a mistake that our signer and verifier share.
 */
#include "pki/http/http_signature.h"

#include "pki/http/http_date.h"
#include "pki/http/parsed_request.h"
#include "pki/x509/base64.h"
#include "pki/x509/signature_algorithm.h"
#include "key_files.h"
#include "pki_files.h"
#include "support/temp_dir.h"
#include "tool_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using pki::http::FromRequest;
using pki::http::HttpRequestError;
using pki::http::HttpRequestView;
using pki::http::HttpSignature;
using pki::http::HttpSignatureBuilder;
using pki::http::HttpSignatureError;
using pki::http::HttpSignatureHeader;
using pki::http::HttpSignatureVerifier;
using pki::http::ParsedHttpRequest;
using pki::http::ParsedHttpRequestView;
using pki::x509::SignatureAlgorithm;
using E = HttpSignatureError;
using H = HttpSignatureHeader;

// A request view from a table; a header listed with an error answers that error.
class TableView final : public HttpRequestView {
public:
    // Keys must be lower case: the lookup is exact, and H::header_name lower-cases the names it is
    // given. An entry stored as "Date" would not be found and would read as an absent header.
    std::map<std::string, std::string> headers;
    // Looked at before `headers`, so a name present in both maps answers its error.
    std::map<std::string, HttpRequestError> failing;
    // The method has to be stored in lower case, because lower_method returns it as it stands.
    std::string method = "get", path = "/x";

    // An absent header is a success with an empty value and can't be told from a header that is
    // present but empty. The signing string relies on this: a covered header that the request
    // lacks still gets its line, such as "absent:".
    pki::Result<std::string, HttpRequestError> header_concatenated_values(std::string_view name) const override
    {
        if (auto it = failing.find(std::string(name)); it != failing.end())
            return pki::Err{it->second};
        auto it = headers.find(std::string(name));
        return it == headers.end() ? std::string() : it->second;
    }
    pki::Result<std::string, HttpRequestError> lower_method() const override { return method; }
    pki::Result<std::string, HttpRequestError> target() const override { return path; }
};

// The private half of the pair whose public half TestPublicKey returns. The two paths must change
// together, or signatures made here stop verifying there.
const pki::x509::PrivateKey& TestPrivateKey()
{
    return kyt_test::FixturePrivateKey("keys/rsa2048.pk8.pem");
}

const pki::x509::SubjectPublicKeyInfo& TestPublicKey()
{
    return kyt_test::FixturePublicKey("keys/rsa2048.pub.pem");
}

// Tells whether a result failed with one given alternative of the error variant. Callers name Case
// and let T be deduced. A success gives false, and the check of `result` comes first so that
// error() isn't asked of a success.
template <typename Case, typename T> bool Holds(const pki::Result<T, E>& result)
{
    return !result && std::holds_alternative<Case>(result.error().value);
}

// Success gives the empty text, which is why an empty expected error in the tables below means
// that the signature verifies.
std::string ErrorText(const pki::Result<void, E>& result)
{
    return result ? "" : result.error().to_string();
}

// Gives standard base64, not base64url, so the text belongs in a signature whose url_safe is
// false. A failure is recorded with EXPECT because ASSERT returns without a value and can't be
// used in a function that returns a string; the caller then gets an empty signature.
std::string Base64Signature(std::string_view signing_string, SignatureAlgorithm algorithm = SignatureAlgorithm::RsaSha256)
{
    auto bytes = pki::x509::signature_algorithm::sign(algorithm, kyt_test::Bytes(signing_string), TestPrivateKey());
    EXPECT_TRUE(bytes);
    return bytes ? pki::x509::base64_encode(*bytes) : std::string();
}

// `s` with the test key's signature over the request, where its signing string can be made.
HttpSignature Signed(HttpSignature s, const HttpRequestView& view)
{
    // Works on a copy of the list: an empty one is signed as "(created)", but s.headers itself
    // stays empty, so the verifier still has to apply that default on its own.
    std::vector<HttpSignatureHeader> headers = s.headers;
    if (headers.empty())
        headers.push_back(H::created());
    // Where no signing string can be made, for instance when "(created)" is covered but no time is
    // set, the old signature text is left in place. A test may then still go on to look at the
    // verifier's error.
    if (auto text = pki::http::signing_string_from_headers(headers, s.created, s.expires, view))
        s.signature = Base64Signature(*text);
    return s;
}

// Writes a header list as one comparable text. Names of kind HeaderName get "=n", which separates
// the special "(created)" from an ordinary header that happens to be spelled "(created)".
std::string Names(const std::vector<HttpSignatureHeader>& headers)
{
    std::string out;
    for (const HttpSignatureHeader& h : headers) {
        // An empty first name doesn't upset the separator, because it still leaves "=n" in `out`.
        if (!out.empty())
            out += ' ';
        out += h.text();
        if (h.kind == H::Kind::HeaderName)
            out += "=n";
    }
    return out;
}

TEST(HttpSignature, ErrorTexts)
{
    // The errors are built by hand, without signing or parsing. Later tests compare these same
    // texts, so changing a wording here means changing it there too. InvalidParameter keeps the
    // cause of the failure in its second field, but the text shows the parameter's name alone.
    const std::vector<std::pair<HttpSignatureError, std::string>> cases = {
        {{E::BadBase64{"invalid base64 character at offset 3"}},
         "couldn't decode base64: invalid base64 character at offset 3"},
        {{E::NotYetValid{1016, 1000}}, "signature is not yet valid (created: 1016, now: 1000)"},
        {{E::Expired{984, 1000}}, "certificate expired (not after: 984, now: 1000)"},
        {{E::SignatureFailed{pki::x509::SignatureOpError::bad_signature()}}, "signature error: invalid signature"},
        {{E::SigningStringGeneration{HttpRequestError::header_value_not_text("date")}},
         "couldn't generate signing string: couldn't convert http header value to string for header key date"},
        {{E::SigningStringGeneration{HttpRequestError::other("method is missing")}},
         "couldn't generate signing string: unexpected error: method is missing"},
        {{E::InvalidSigningStringLine{"other"}}, "signing string invalid for line `other`"},
        {{E::MissingBuilderArgument{"signature_method"}}, "missing required builder argument `signature_method`"},
        {{E::EmptyHeaders{}}, "builder requires a non empty `headers` parameter"},
        {{E::HeadersWithPreGeneratedString{}},
         "`headers` parameter shouldn't be provided when using builder with a pre-generated signing string"},
        {{E::MissingParameter{"keyId"}}, "required parameter is missing from http signature string: keyId"},
        {{E::InvalidParameter{"created", "invalid digit found in string"}}, "invalid parameter: created"},
        {{E::IncompatibleAlgorithm{SignatureAlgorithm::RsaSha384}},
         "incompatible 'algorithm' parameter: RsaSha384"},
        {{E::FreshnessNotCovered{}}, "signature covers neither `(created)` nor `date`"},
        {{E::InvalidDate{"yesterday"}}, "invalid date header value: yesterday"},
        {{E::OutsideWindow{1000, 1061, 60}},
         "signature time outside the accepted window (signed: 1000, now: 1061, window: 60 s)"},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(error.to_string(), text);
}

TEST(HttpSignature, HeaderNamesAreLowerCased)
{
    // Header names are compared and signed in lower case, so a name given in another case has to
    // lead to the same header and the same line in the signing string.
    EXPECT_EQ(H::header_name("Vaz-Peer-Certificate").name, "vaz-peer-certificate");
    EXPECT_EQ(H::header_name("X-\xc3\x89T\xc3\xa9").name, "x-\xc3\x89t\xc3\xa9"); // ASCII letters only
    // The headers of a parsed value too.
    auto parsed = HttpSignature::from_header_value("keyId=k,headers=(Created) Date,signature=s");
    ASSERT_TRUE(parsed);
    // The special names are recognised in lower case alone. "(Created)" is therefore taken as an
    // ordinary header name and lower-cased afterwards, so it ends up spelled like the special one
    // but keeps the kind HeaderName.
    EXPECT_EQ(Names(parsed->headers), "(created)=n date=n");
}

// The standard form quotes its text values and names the algorithm; the compact form, chosen by
// url_safe, does neither. The parameters come in a fixed order that the expected texts spell out.
TEST(HttpSignature, WritesBothForms)
{
    HttpSignature s;
    s.key_id = "abc";
    s.headers = {H::request_target(), H::created(), H::expires(), H::header_name("Vaz-Peer-Id")};
    s.created = 1600000000;
    s.expires = 1600000060;
    s.signature = "ab+/cd==";
    s.algorithm = SignatureAlgorithm::RsaSha256;
    EXPECT_EQ(s.to_header_value(),
              "Signature keyId=\"abc\",algorithm=\"rsa-sha256\",created=1600000000,expires=1600000060,"
              "headers=\"(request-target) (created) (expires) vaz-peer-id\",signature=\"ab+/cd==\"");
    // The flag and the signature text are changed together. The writer puts the text out as given,
    // and a reader judges the form by its characters, so a mismatched pair would be read back as
    // the other form.
    s.url_safe = true;
    s.signature = "ab-_cd";
    EXPECT_EQ(s.to_header_value(), "Signature keyId=abc,created=1600000000,expires=1600000060,"
                                   "headers=(request-target) (created) (expires) vaz-peer-id,signature=ab-_cd");

    // Values that aren't set leave no parameter behind: without created, expires and an algorithm
    // the header value goes straight from keyId to headers.
    HttpSignature bare;
    bare.key_id = "k";
    bare.headers = {H::header_name("date")};
    bare.signature = "c2ln";
    EXPECT_EQ(bare.to_header_value(), "Signature keyId=\"k\",headers=\"date\",signature=\"c2ln\"");

    // Reading a written value gives it back; the compact form loses the algorithm.
    for (bool url_safe : {false, true}) {
        s.url_safe = url_safe;
        // The reader finds url_safe from the signature's characters and not from the missing
        // quotes, so each pass needs a text that shows its alphabet: "ab+/cd==" reads as standard
        // and "ab-_cd" as base64url.
        s.signature = url_safe ? "ab-_cd" : "ab+/cd==";
        auto back = HttpSignature::from_header_value(s.to_header_value());
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(back->key_id, s.key_id);
        EXPECT_EQ(back->headers, s.headers);
        EXPECT_EQ(back->created, s.created);
        EXPECT_EQ(back->expires, s.expires);
        EXPECT_EQ(back->signature, s.signature);
        EXPECT_EQ(back->url_safe, url_safe);
        // After the compact form the algorithm is empty, so whoever verifies such a value has to
        // know it from elsewhere.
        EXPECT_EQ(back->algorithm, url_safe ? std::nullopt : s.algorithm);
    }
}

TEST(HttpSignature, ReadsHeaderValues)
{
    struct Case {
        std::string text;
        // `names` is in the notation of Names(), so the kind of each header is compared along with
        // its spelling.
        std::string key_id, names, signature;
        std::optional<uint64_t> created, expires;
        std::optional<SignatureAlgorithm> algorithm;
    };
    // The text is cut at commas before quotes are looked at. keyId="a, b" becomes the parts
    // keyId="a and b", of which the first gives "a" once its quote is stripped, and the second has
    // no "=" and is dropped. In the same way headers="a  b" is cut at both spaces, which leaves an
    // empty name in the middle: "a=n =n b=n".
    const std::vector<Case> cases = {
        {"Signature keyId=\"k\",algorithm=\"rsa-sha512\",created=1,expires=2,headers=\"(request-target) date\","
         "signature=\"c2ln\"",
         "k", "(request-target) date=n", "c2ln", 1, 2, SignatureAlgorithm::RsaSha512},
        // Every leading "Signature" goes, and only that word; spaces and quotes around values go.
        {"SignatureSignature keyId = \" k \" , signature=\"\"c2ln\"\"", "k", "", "c2ln", {}, {}, {}},
        {"signature=x,keyId=k", "k", "", "x", {}, {}, {}},
        // The comma splits a quoted value.
        {"keyId=\"a, b\",signature=x", "a", "", "x", {}, {}, {}},
        // An unknown algorithm is no algorithm and no error; unknown parameters and parts without "=" are ignored.
        {"keyId=k,algorithm=\"hmac-sha256\",foo=bar,junk,signature=x", "k", "", "x", {}, {}, {}},
        {"keyId=k,algorithm=RSA-SHA256,signature=x", "k", "", "x", {}, {}, {}},
        // A later duplicate replaces an earlier one.
        {"keyId=first,keyId=second,signature=x,signature=y", "second", "", "y", {}, {}, {}},
        // The headers parameter: split at single spaces; an empty name is a header name too.
        {"keyId=k,headers=\"\",signature=x", "k", "=n", "x", {}, {}, {}},
        {"keyId=k,headers=\"a  b\",signature=x", "k", "a=n =n b=n", "x", {}, {}, {}},
        {"keyId=k,headers=(expires) (created) (request-target) X-Y,signature=x", "k",
         "(expires) (created) (request-target) x-y=n", "x", {}, {}, {}},
        {"keyId=k,created=18446744073709551615,signature=x", "k", "", "x", UINT64_MAX, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = HttpSignature::from_header_value(c.text);
        ASSERT_TRUE(parsed) << parsed.error().to_string();
        EXPECT_EQ(parsed->key_id, c.key_id);
        EXPECT_EQ(Names(parsed->headers), c.names);
        EXPECT_EQ(parsed->signature, c.signature);
        EXPECT_EQ(parsed->created, c.created);
        EXPECT_EQ(parsed->expires, c.expires);
        EXPECT_EQ(parsed->algorithm, c.algorithm);
    }
}

TEST(HttpSignature, RefusesHeaderValues)
{
    // The empty text names signature and not keyId, so signature is the first of the two to be
    // missed. Times are unsigned 64-bit decimals: a sign, a stray letter or no digits at all is
    // refused, and 18446744073709551616 is one more than fits.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"keyId=k", "required parameter is missing from http signature string: signature"},
        {"signature=x", "required parameter is missing from http signature string: keyId"},
        {"", "required parameter is missing from http signature string: signature"},
        {"keyId=k,signature=x,created=12a", "invalid parameter: created"},
        {"keyId=k,signature=x,created=", "invalid parameter: created"},
        {"keyId=k,signature=x,created=-1", "invalid parameter: created"},
        {"keyId=k,signature=x,expires=18446744073709551616", "invalid parameter: expires"},
        // created is read before the signature's absence is noticed
        {"keyId=k,created=x", "invalid parameter: created"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        auto parsed = HttpSignature::from_header_value(text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().to_string(), error);
    }
}

// A signature text is base64url exactly when it has none of "+", "/" and "=": standard base64 whose padding
// shows must be read as such even when it happens to hold neither "+" nor "/".
TEST(HttpSignature, TellsTheAlphabetOfTheSignature)
{
    // "abcd" shows no mark of either alphabet and counts as base64url. That does no harm to
    // decoding, since four such characters without padding mean the same three bytes in both.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"ab+c", false}, {"ab/c", false}, {"abcdAB==", false}, {"abcdABC=", false},
        {"ab-c", true},  {"ab_c", true},  {"abcdAB", true},    {"abcd", true},
    };
    for (const auto& [text, url_safe] : cases) {
        auto parsed = HttpSignature::from_header_value("keyId=k,signature=" + text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->url_safe, url_safe) << text;
    }
    // A padded standard text without "+" and "/" decodes: the verifier gets past base64 to the signature check.
    auto padded = HttpSignature::from_header_value("keyId=k,headers=date,signature=\"AAAAAB==\"");
    ASSERT_TRUE(padded);
    TableView view;
    // No clock is set. None is needed, because the signature carries neither created nor expires
    // and require_fresh isn't called.
    auto result = HttpSignatureVerifier(*padded)
                      .signature_method(TestPublicKey(), SignatureAlgorithm::RsaSha256)
                      .request(view)
                      .verify();
    // "AAAAAB" holds 36 bits, of which 32 make four bytes and the last four, 0001, are left over.
    // The decoder lets such nonzero spare bits pass, so the failure comes from the RSA check and
    // not from base64.
    EXPECT_FALSE(Holds<E::BadBase64>(result)) << ErrorText(result);
    EXPECT_TRUE(Holds<E::SignatureFailed>(result)) << ErrorText(result);
    // base64url with "=" is refused.
    HttpSignature padded_url = *padded;
    // The flag is forced by hand, since the reader doesn't set it for a text with "=". It shows
    // that the verifier picks its decoder by url_safe and doesn't look at the characters again.
    padded_url.url_safe = true;
    auto refused = HttpSignatureVerifier(padded_url)
                       .signature_method(TestPublicKey(), SignatureAlgorithm::RsaSha256)
                       .request(view)
                       .verify();
    EXPECT_TRUE(Holds<E::BadBase64>(refused)) << ErrorText(refused);
}

TEST(HttpSignature, SigningStringFromHeaders)
{
    TableView view;
    view.headers = {{"date", "Tue, 15 Dec 2026 01:00:00 GMT"}, {"vaz-peer-id", "a, b"}};
    // The path goes into the signing string with its case unchanged, as the capitals in it show.
    view.method = "post";
    view.path = "/Api/V1?x=Y";
    struct Case {
        std::vector<HttpSignatureHeader> headers;
        std::string signing_string;
    };
    // Lines follow the order of the list and are joined by "\n" with none after the last, so
    // signer and verifier must use the same order. A header with an empty value gives "absent:"
    // without a space after the colon, and an empty list gives an empty string. A trailing space
    // or newline here would change the signed bytes.
    const std::vector<Case> cases = {
        {{H::request_target()}, "post /Api/V1?x=Y"},
        {{H::header_name("date")}, "date: Tue, 15 Dec 2026 01:00:00 GMT"},
        {{H::request_target(), H::created(), H::expires(), H::header_name("Vaz-Peer-Id"), H::header_name("absent")},
         "post /Api/V1?x=Y\n(created): 1000\n(expires): 1060\nvaz-peer-id: a, b\nabsent:"},
        {{H::header_name("")}, ":"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        auto made = pki::http::signing_string_from_headers(c.headers, 1000, 1060, view);
        ASSERT_TRUE(made) << made.error().to_string();
        EXPECT_EQ(*made, c.signing_string);
    }
    // A covered time that isn't set is an error and not an empty line or a skipped one. The other
    // time is given in both calls, so the error can come from one side alone.
    auto no_created = pki::http::signing_string_from_headers({H::created()}, std::nullopt, 1, view);
    EXPECT_EQ(no_created ? "" : no_created.error().to_string(),
              "required parameter is missing from http signature string: created");
    auto no_expires = pki::http::signing_string_from_headers({H::expires()}, 1, std::nullopt, view);
    EXPECT_EQ(no_expires ? "" : no_expires.error().to_string(),
              "required parameter is missing from http signature string: expires");
    // "date" still has its value in view.headers; the entry in `failing` takes precedence. The
    // request target before it is fine, and yet the whole string fails.
    view.failing.emplace("date", HttpRequestError::header_value_not_text("date"));
    auto failing = pki::http::signing_string_from_headers({H::request_target(), H::header_name("date")}, 1, 1, view);
    EXPECT_EQ(failing ? "" : failing.error().to_string(),
              "couldn't generate signing string: couldn't convert http header value to string for header key date");
}

TEST(HttpSignature, ReadsPreGeneratedSigningStrings)
{
    struct Case {
        std::string text;
        std::string names;
        std::optional<uint64_t> created, expires;
        // An empty optional means that there is no date line, while an empty string means a date
        // line without a value.
        std::optional<std::string> date;
    };
    // A line counts as a request target when it begins with a lower-case method name: "putting it"
    // passes on its "put", and "get" needs no path after it. In "(expires):  77 :junk" the text
    // between the two colons is trimmed to 77. Of two date lines the first gives the date, even
    // when it is empty, as in "Date:\ndate: second".
    const std::vector<Case> cases = {
        {"get /x\ndate: y", "(request-target) date=n", {}, {}, "y"},
        {"date: Tue, 15 Dec 2026 01:00:00 GMT", "date=n", {}, {}, "Tue, 15 Dec 2026 01:00:00 GMT"},
        {"(created): 1600000000\ndate: x", "(created) date=n", 1600000000, {}, "x"},
        // One "\r" per line goes; a final "\n" starts no line; times between the first and second colon.
        {"post /a\r\n(expires):  77 :junk\r\nX-Y: 1\n", "(request-target) (expires) x-y=n", {}, 77, {}},
        {"putting it\ndelete\nget", "(request-target) (request-target) (request-target)", {}, {}, {}},
        {"Date:\ndate: second", "date=n date=n", {}, {}, ""},
        {"", "", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = pki::http::read_pre_generated_signing_string(c.text);
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_EQ(Names(read->headers), c.names);
        EXPECT_EQ(read->created, c.created);
        EXPECT_EQ(read->expires, c.expires);
        EXPECT_EQ(read->date, c.date);
    }
    // The error quotes the offending line, not the whole text. An empty line in the middle is
    // refused, unlike the end of a text that closes with "\n". "GET /x" fails because methods are
    // matched in lower case, and a time line fails as a whole when its number is missing, negative
    // or not a number.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"get /x\nother", "other"},
        {"date: y\n\nget /x", ""},
        {"GET /x", "GET /x"},
        {"ge", "ge"},
        {"(created): soon", "(created): soon"},
        {"(expires):", "(expires):"},
        {"(created): -5", "(created): -5"},
    };
    for (const auto& [text, line] : refused) {
        SCOPED_TRACE(text);
        auto read = pki::http::read_pre_generated_signing_string(text);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().to_string(), "signing string invalid for line `" + line + "`");
    }
}

TEST(HttpSignatureBuilder, ChecksItsArgumentsInOrder)
{
    TableView view;
    // Takes the builder by reference, which is why each block below names its builder instead of
    // chaining on a temporary. An empty result means that build() succeeded.
    const auto error = [](HttpSignatureBuilder& builder) {
        auto built = builder.build();
        return built ? std::string() : built.error().to_string();
    };
    {
        // Each of the first four blocks leaves out a single argument, so the error can be traced
        // to it.
        HttpSignatureBuilder b;
        b.key_id("k").request(view).header("date");
        EXPECT_EQ(error(b), "missing required builder argument `signature_method`");
    }
    {
        HttpSignatureBuilder b;
        b.signature_method(TestPrivateKey(), SignatureAlgorithm::RsaSha256).request(view).header("date");
        EXPECT_EQ(error(b), "missing required builder argument `key_id`");
    }
    {
        HttpSignatureBuilder b;
        b.signature_method(TestPrivateKey(), SignatureAlgorithm::RsaSha256).key_id("k").header("date");
        EXPECT_EQ(error(b), "missing required builder argument `signing_string_generation`");
    }
    {
        HttpSignatureBuilder b;
        b.signature_method(TestPrivateKey(), SignatureAlgorithm::RsaSha256).key_id("k").request(view);
        EXPECT_EQ(error(b), "builder requires a non empty `headers` parameter");
    }
    {
        HttpSignatureBuilder b;
        // created(5) also adds "(created)" to the covered headers. That alone makes the header
        // list non-empty and clashes with the pre-generated string, which brings its own list.
        b.signature_method(TestPrivateKey(), SignatureAlgorithm::RsaSha256).key_id("k").created(5);
        b.pre_generated_signing_string("date: x");
        EXPECT_EQ(error(b), "`headers` parameter shouldn't be provided when using builder with a pre-generated "
                            "signing string");
    }
    {
        HttpSignatureBuilder b;
        b.signature_method(TestPrivateKey(), SignatureAlgorithm::RsaSha256).key_id("k");
        // The text is read line by line when the signature is built, so a bad line is reported
        // before there is a signature.
        b.pre_generated_signing_string("get /x\nother");
        EXPECT_EQ(error(b), "signing string invalid for line `other`");
    }
    {
        // A view error ends the run.
        view.failing.emplace("date", HttpRequestError::other("boom"));
        HttpSignatureBuilder b;
        b.signature_method(TestPrivateKey(), SignatureAlgorithm::RsaSha256).key_id("k").request(view).header("date");
        EXPECT_EQ(error(b), "couldn't generate signing string: unexpected error: boom");
    }
}

// build() uses up the builder's arguments. A second call reports the signature method as missing,
// as though it had never been set, so each signature needs a builder of its own.
TEST(HttpSignatureBuilder, BuildsOnce)
{
    TableView view;
    HttpSignatureBuilder b;
    b.signature_method(TestPrivateKey(), SignatureAlgorithm::RsaSha256).key_id("k").request(view).header("date");
    (void)b.build();
    auto second = b.build();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), "missing required builder argument `signature_method`");
}

// One shared view without headers, kept in a function-local static so that the reference stays
// valid for the whole run. Timed signs against it and VerifyAt falls back to it, which makes both
// sides see the same line "date:".
const TableView& EmptyView()
{
    static const TableView empty;
    return empty;
}

// A signature over the "date" header of the empty view (the line "date:"), signed by the test key.
HttpSignature Timed(std::optional<uint64_t> created, std::optional<uint64_t> expires)
{
    HttpSignature s;
    s.key_id = "k";
    s.headers = {H::header_name("date")};
    s.created = created;
    s.expires = expires;
    return Signed(s, EmptyView());
}

// `now` and `fresh` are passed on only when present, so a test can leave the clock unset and
// provoke the missing `now` error. `fresh` is the window in seconds for require_fresh. Without a
// view the request is EmptyView, the one that Timed signs against.
pki::Result<void, E> VerifyAt(const HttpSignature& s, std::optional<uint64_t> now, uint64_t leeway,
                              std::optional<uint64_t> fresh = std::nullopt, const HttpRequestView* view = nullptr)
{
    HttpSignatureVerifier v(s);
    v.signature_method(TestPublicKey(), SignatureAlgorithm::RsaSha256).request(view ? *view : EmptyView()).leeway(leeway);
    if (now)
        v.now(*now);
    if (fresh)
        v.require_fresh(*fresh);
    return v.verify();
}

TEST(HttpSignatureVerifier, TimeChecksWithLeeway)
{
    struct Case {
        std::optional<uint64_t> created, expires, now;
        uint64_t leeway;
        std::string error; // empty: verifies
    };
    // A signature is expired when expires + leeway is below now: 985 + 15 is 1000 and passes, 984
    // + 15 is 999 and fails. It is too early when created is above now + leeway: 1015 passes and
    // 1016 fails. The rows with 0 and UINT64_MAX catch plain unsigned arithmetic: with now 10 and
    // leeway 15, now - leeway would wrap to a huge number and make expires 0 look long past.
    const std::vector<Case> cases = {
        {{}, 985, 1000, 15, ""},
        {{}, 984, 1000, 15, "certificate expired (not after: 984, now: 1000)"},
        {1015, {}, 1000, 15, ""},
        {1016, {}, 1000, 15, "signature is not yet valid (created: 1016, now: 1000)"},
        {1000, 1000, 1000, 0, ""},
        {999, 999, 1000, 0, "certificate expired (not after: 999, now: 1000)"},
        // expires is looked at before created
        {2000, 10, 1000, 0, "certificate expired (not after: 10, now: 1000)"},
        // No wrap-around at the ends of the range.
        {{}, 0, 10, 15, ""},
        {UINT64_MAX, {}, UINT64_MAX - 15, 15, ""},
        {UINT64_MAX, {}, 0, UINT64_MAX, ""},
        {{}, 0, UINT64_MAX, UINT64_MAX, ""},
        {{}, 0, UINT64_MAX, UINT64_MAX - 1, "certificate expired (not after: 0, now: 18446744073709551615)"},
        // Times need a clock; without times none is needed.
        {{}, 5, {}, 0, "missing required builder argument `now`"},
        {5, {}, {}, 0, "missing required builder argument `now`"},
        {{}, {}, {}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "created " << c.created.value_or(0) << " expires " << c.expires.value_or(0)
                                        << " now " << c.now.value_or(0) << " leeway " << c.leeway);
        // Timed covers the "date" line alone, so the RSA signature is valid whatever times a row
        // sets, and an error can only come from the time checks. The verifier looks at created and
        // expires even though the covered headers don't include them.
        auto result = VerifyAt(Timed(c.created, c.expires), c.now, c.leeway);
        if (c.error.empty())
            EXPECT_TRUE(result) << ErrorText(result);
        else
            EXPECT_EQ(ErrorText(result), c.error);
    }
}

TEST(HttpSignatureVerifier, ChecksItsArgumentsInOrder)
{
    // Carries no algorithm, so the RsaSha1 method below raises no mismatch and the check goes on
    // to the missing request.
    const HttpSignature s = Timed(1000, 1000);
    TableView view;
    EXPECT_EQ(ErrorText(HttpSignatureVerifier(s).request(view).now(1000).verify()),
              "missing required builder argument `signature_method`");
    EXPECT_EQ(ErrorText(HttpSignatureVerifier(s).signature_method(TestPublicKey(), SignatureAlgorithm::RsaSha1)
                            .now(1000)
                            .verify()),
              "missing required builder argument `signing_string_generation`");
    // An algorithm in the signature must be the method's: checked before the missing generation.
    HttpSignature with_algorithm = s;
    // Two things are wrong in this call, the algorithm and the missing request, and the error that
    // comes back shows which is looked at first.
    with_algorithm.algorithm = SignatureAlgorithm::RsaSha512;
    EXPECT_EQ(ErrorText(HttpSignatureVerifier(with_algorithm)
                            .signature_method(TestPublicKey(), SignatureAlgorithm::RsaSha256)
                            .verify()),
              "incompatible 'algorithm' parameter: RsaSha512");
    // Verifies once.
    HttpSignatureVerifier once(s);
    once.signature_method(TestPublicKey(), SignatureAlgorithm::RsaSha256).request(view).now(1000);
    (void)once.verify();
    // verify() uses up its arguments as build() does, so checking a signature again takes a new
    // verifier.
    EXPECT_EQ(ErrorText(once.verify()), "missing required builder argument `signature_method`");
}

TEST(HttpSignatureVerifier, NoHeadersMeansCreated)
{
    // Timed needs a covered header and signs "date:" first. The list is then emptied and the
    // signature made anew, since the first one would not match what an empty list stands for.
    HttpSignature s = Timed(1000, std::nullopt);
    s.headers.clear();
    s = Signed(s, EmptyView()); // over "(created): 1000"
    EXPECT_TRUE(VerifyAt(s, 1000, 0));
    // Over what the empty list stands for, and nothing else.
    HttpSignature other = s;
    // The signature bytes stay the same, but the list now leads to the signing string "date:"
    // instead of "(created): 1000".
    other.headers = {H::header_name("date")};
    EXPECT_EQ(ErrorText(VerifyAt(other, 1000, 0)), "signature error: invalid signature");
    // Without the time the implied "(created)" line can't be built, so the error names the
    // parameter and the signature itself is not reached.
    s.created.reset();
    EXPECT_EQ(ErrorText(VerifyAt(s, 1000, 0)), "required parameter is missing from http signature string: created");
    // An expires line needs its time as well.
    s.headers = {H::expires()};
    EXPECT_EQ(ErrorText(VerifyAt(s, 1000, 0)), "required parameter is missing from http signature string: expires");
}

// By default a signature without times verifies at any time; require_fresh refuses a request whose covered time
// is out of the window, and one that covers no time at all.
TEST(HttpSignatureVerifier, RequireFresh)
{
    const uint64_t now = 1797296400; // Tue, 15 Dec 2026 01:00:00 GMT
    TableView view;
    view.headers["date"] = pki::http::format_imf_fixdate(static_cast<int64_t>(now));
    // Serves as a template: the loop replaces its headers and times and signs it again for each
    // row.
    HttpSignature date_only = Timed(std::nullopt, std::nullopt);

    struct Case {
        std::vector<HttpSignatureHeader> headers;
        std::optional<uint64_t> created;
        std::string date;
        // The time on the verifier's clock, as distinct from the times that the signature and the
        // Date header carry.
        uint64_t at;
        std::string error;
    };
    const std::string date = view.headers["date"];
    // The window is closed and reaches both ways: 60 seconds before or after passes, 61 fails. A
    // covered date that can't be read is an error and isn't skipped, which includes two Date
    // headers joined by a comma. In the row with "vaz-peer-id" the request does have a fresh Date,
    // but the signature doesn't cover it, so it doesn't count. With both times covered, one stale
    // time is enough to refuse: 1797292800 is an hour old.
    const std::vector<Case> cases = {
        {{H::header_name("date")}, {}, date, now, ""},
        {{H::header_name("date")}, {}, date, now + 60, ""},
        {{H::header_name("date")}, {}, date, now - 60, ""},
        {{H::header_name("date")}, {}, date, now + 61,
         "signature time outside the accepted window (signed: 1797296400, now: 1797296461, window: 60 s)"},
        {{H::header_name("date")}, {}, date, now - 61,
         "signature time outside the accepted window (signed: 1797296400, now: 1797296339, window: 60 s)"},
        {{H::header_name("date")}, {}, "Tue, 15 Dec 2026 01:00:00 UTC", now,
         "invalid date header value: Tue, 15 Dec 2026 01:00:00 UTC"},
        {{H::header_name("date")}, {}, "", now, "invalid date header value: "},
        {{H::header_name("date")}, {}, date + ", " + date, now,
         "invalid date header value: " + date + ", " + date},
        {{H::request_target(), H::header_name("vaz-peer-id")}, {}, date, now,
         "signature covers neither `(created)` nor `date`"},
        {{H::created()}, now - 60, date, now, ""},
        {{H::created()}, now - 61, date, now,
         "signature time outside the accepted window (signed: 1797296339, now: 1797296400, window: 60 s)"},
        // Both covered: both must be fresh.
        {{H::created(), H::header_name("date")}, now, "Tue, 15 Dec 2026 00:00:00 GMT", now,
         "signature time outside the accepted window (signed: 1797292800, now: 1797296400, window: 60 s)"},
        // No headers is "(created)".
        {{}, now, date, now + 30, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Names(c.headers) + " at " + std::to_string(c.at) + " date " + c.date);
        HttpSignature s = date_only;
        s.headers = c.headers;
        s.created = c.created;
        // The header has to be set before Signed runs, because its value is part of the signed
        // text. With valid signatures throughout, the freshness rule is what decides each row.
        view.headers["date"] = c.date;
        s = Signed(s, view);
        // The leeway is 0, so the accepted distance comes from the window of 60 seconds alone.
        auto result = VerifyAt(s, c.at, 0, 60, &view);
        if (c.error.empty())
            EXPECT_TRUE(result) << ErrorText(result);
        else
            EXPECT_EQ(ErrorText(result), c.error);
        // Without the requirement the times of a signature without expires/created are never looked at.
        if (!c.created) {
            EXPECT_TRUE(VerifyAt(s, c.at, 0, std::nullopt, &view));
        }
    }
    // The requirement needs a clock.
    EXPECT_EQ(ErrorText(VerifyAt(date_only, std::nullopt, 0, 60, &view)),
              "missing required builder argument `now`");
}

TEST(HttpSignatureVerifier, RequireFreshReadsAPreGeneratedString)
{
    const uint64_t now = 1797296400;
    // The times are taken from the text, as the signature object has none of its own: the row with
    // "(created): 1797296400" passes although s.created is empty. 00:58:59 is 61 seconds before
    // 01:00:00, one more than the window allows.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"date: Tue, 15 Dec 2026 01:00:00 GMT", ""},
        {"date: Tue, 15 Dec 2026 00:58:59 GMT",
         "signature time outside the accepted window (signed: 1797296339, now: 1797296400, window: 60 s)"},
        {"(created): 1797296400\nvaz-peer-id: p", ""},
        {"get /x\nvaz-peer-id: p", "signature covers neither `(created)` nor `date`"},
        {"get /x\nnot a line", "signing string invalid for line `not a line`"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        HttpSignature s = Timed(std::nullopt, std::nullopt);
        // Signs the row's own text, the malformed one too, so a refusal below is due to its lines
        // or times and not to a wrong signature. s.headers still lists "date", which plays no part
        // once the string is given.
        s.signature = Base64Signature(text);
        auto result = HttpSignatureVerifier(s)
                          .signature_method(TestPublicKey(), SignatureAlgorithm::RsaSha256)
                          .pre_generated_signing_string(text)
                          .now(now)
                          .require_fresh(60)
                          .verify();
        if (error.empty())
            EXPECT_TRUE(result) << ErrorText(result);
        else
            EXPECT_EQ(ErrorText(result), error);
    }
}

// The signing string of a raw request is the one python3-cryptography's side of the scheme makes.
TEST(HttpSignature, SigningStringAgreesWithTheIndependentTool)
{
    kyt_test::TempDir dir("httpsig");
    ASSERT_TRUE(dir.ok());
    struct Case {
        std::string request;
        std::string headers;
    };
    // The requests try what two implementations could easily treat differently: the same header
    // name twice in different case, a covered header that is absent, bare "\n" line ends, and
    // blanks around a value.
    const std::vector<Case> cases = {
        {"GET /api/v1/peers?id=7 HTTP/1.1\r\nHost: broker\r\nDate: Tue, 15 Dec 2026 01:00:00 GMT\r\n\r\n",
         "(request-target) (created) (expires) date host"},
        {"POST /session HTTP/1.1\r\nVaz-Peer-Id: a\r\nVAZ-PEER-ID: b\r\nContent-Length: 2\r\n\r\n{}",
         "(request-target) vaz-peer-id content-length absent"},
        {"DELETE /x%20y HTTP/1.1\nX:   spaced value \t\n\n", "x (request-target)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const std::string path = dir.Path("request");
        // The unnamed stream closes the file at the end of this statement, so the content is
        // complete before the tool opens it. Binary mode keeps "\r\n" and "\n" as they are written
        // here.
        std::ofstream(path, std::ios::binary) << c.request;
        // The two times must be the same numbers as those given to signing_string_from_headers
        // below.
        auto tool = kyt_test::RunTool({"/usr/bin/python3", kyt_test::FakePath("httpsig.py"), "signing-string",
                                       "--request", path, "--headers", c.headers, "--created", "1600000000",
                                       "--expires", "1600000060"});
        ASSERT_EQ(tool.exit_code, 0) << tool.err;

        auto parsed = ParsedHttpRequest::parse({reinterpret_cast<const uint8_t*>(c.request.data()), c.request.size()});
        ASSERT_TRUE(parsed);
        // The signature "x" is a filler: the value is parsed just to turn the list of names into
        // headers by the library's own rules.
        auto signature = HttpSignature::from_header_value("keyId=k,headers=\"" + c.headers + "\",signature=x");
        ASSERT_TRUE(signature);
        ParsedHttpRequestView view(*parsed);
        auto ours = pki::http::signing_string_from_headers(signature->headers, 1600000000, 1600000060, view);
        ASSERT_TRUE(ours) << ours.error().to_string();
        EXPECT_EQ(*ours, tool.out);
    }
}


// Other tests depend on details of this text. Its Date is the moment 1797296400 that VerifyRequest
// uses as its clock, Content-Length matches the two bytes of the body, and RefusesWhatWasNotSigned
// searches for "4b1c", "initiate" and "broker.example".
std::string RequestBytes()
{
    return "POST /api/v3/session/initiate?x=1 HTTP/1.1\r\nHost: broker.example\r\n"
           "Date: Tue, 15 Dec 2026 01:00:00 GMT\r\nVaz-Peer-Id: 4b1c8e52-0e7c-4d7e-9a43-52a0f1b1f7aa\r\n"
           "Vaz-Peer-Certificate: TUlJQ2Zha2U=\r\nContent-Length: 2\r\n\r\n{}";
}

// A parse failure is recorded and an empty request returned, because ASSERT can't be used in a
// function with a return value. The error text after << is evaluated on failure alone.
ParsedHttpRequest ParseRequest(const std::string& bytes)
{
    auto parsed = ParsedHttpRequest::parse(kyt_test::Bytes(bytes));
    EXPECT_TRUE(parsed) << parsed.error().to_string();
    return parsed ? std::move(parsed).value() : ParsedHttpRequest{};
}

// Takes the path of a receiver: parse the header value, parse the request, verify with a fixed
// clock and 15 seconds of leeway. A header value that can't be parsed comes back as the same error
// type as a failed check, so callers compare both by text.
pki::Result<void, E> VerifyRequest(const std::string& header_value, const std::string& request,
                                   SignatureAlgorithm algorithm = SignatureAlgorithm::RsaSha256,
                                   const pki::x509::SubjectPublicKeyInfo& key = TestPublicKey())
{
    auto signature = HttpSignature::from_header_value(header_value);
    if (!signature)
        return pki::Err{signature.error()};
    const ParsedHttpRequest parsed = ParseRequest(request);
    ParsedHttpRequestView view(parsed);
    // The algorithm named in the header value wins, and the `algorithm` argument stands in when
    // there is none, as in the compact form. The two can therefore not contradict each other here;
    // ChecksTheKeyAgainstTheAlgorithm passes them separately to test that.
    return HttpSignatureVerifier(*signature)
        .signature_method(key, signature->algorithm.value_or(algorithm))
        .request(view)
        .now(1797296400)
        .leeway(15)
        .verify();
}

// The broker services' signature: request target, created, expires 60 s later, the peer headers.
HttpSignature BuildBrokerSignature(const HttpRequestView& view, bool url_safe)
{
    // The order of the calls becomes the order of the covered headers, and with it the order of
    // the signed lines. created() and expires() both set the time and cover it. ItVerifiesOurs
    // searches the written value for "(created) (expires)", so these two must stay next to each
    // other.
    auto built = HttpSignatureBuilder()
                     .key_id("peer-key")
                     .signature_method(TestPrivateKey(), SignatureAlgorithm::RsaSha256)
                     .request(view)
                     .request_target()
                     .created(1797296400)
                     .expires(1797296460)
                     .header("Vaz-Peer-Id")
                     .header("Vaz-Peer-Certificate")
                     .url_safe(url_safe)
                     .build();
    EXPECT_TRUE(built) << built.error().to_string();
    return built ? std::move(built).value() : HttpSignature{};
}

TEST(HttpSignatureBuilder, SignsARequest)
{
    const ParsedHttpRequest parsed = ParseRequest(RequestBytes());
    ParsedHttpRequestView view(parsed);
    for (bool url_safe : {false, true}) {
        const HttpSignature s = BuildBrokerSignature(view, url_safe);
        EXPECT_EQ(Names(s.headers), "(request-target) (created) (expires) vaz-peer-id=n vaz-peer-certificate=n");
        EXPECT_EQ(s.created, 1797296400u);
        EXPECT_EQ(s.expires, 1797296460u);
        // The built object keeps its algorithm in both forms; it is left out when the compact
        // value is written.
        EXPECT_EQ(s.algorithm, SignatureAlgorithm::RsaSha256);
        EXPECT_EQ(s.url_safe, url_safe);
        // The signature over the signing string, in the form's alphabet.
        auto text = pki::http::signing_string_from_headers(s.headers, s.created, s.expires, view);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, "post /api/v3/session/initiate?x=1\n(created): 1797296400\n(expires): 1797296460\n"
                         "vaz-peer-id: 4b1c8e52-0e7c-4d7e-9a43-52a0f1b1f7aa\nvaz-peer-certificate: TUlJQ2Zha2U=");
        // Signs the expected text separately and compares the bytes. This works as long as the
        // method gives the same signature for the same text and key, so it would not carry over to
        // one with random padding.
        auto bytes = pki::x509::signature_algorithm::sign(SignatureAlgorithm::RsaSha256, kyt_test::Bytes(*text),
                                                          TestPrivateKey());
        ASSERT_TRUE(bytes);
        EXPECT_EQ(s.signature, url_safe ? pki::x509::base64url_encode(*bytes) : pki::x509::base64_encode(*bytes));
        // The compact value names no algorithm and falls back on VerifyRequest's default,
        // RsaSha256, which is the one used for signing.
        EXPECT_TRUE(VerifyRequest(s.to_header_value(), RequestBytes()));
    }
}

TEST(HttpSignatureBuilder, SignsAPreGeneratedString)
{
    // No request view and no header calls: the covered headers and the times are read from the
    // text itself.
    auto build = [](std::string_view text) {
        return HttpSignatureBuilder()
            .key_id("abc")
            .signature_method(TestPrivateKey(), SignatureAlgorithm::RsaSha256)
            .pre_generated_signing_string(text)
            .url_safe(true)
            .build();
    };
    const std::string date = "date: Tue, 15 Dec 2026 01:00:00 GMT";
    auto one = build(date);
    ASSERT_TRUE(one) << one.error().to_string();
    auto bytes =
        pki::x509::signature_algorithm::sign(SignatureAlgorithm::RsaSha256, kyt_test::Bytes(date), TestPrivateKey());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(one->to_header_value(),
              "Signature keyId=abc,headers=date,signature=" + pki::x509::base64url_encode(*bytes));

    auto two = build("(created): 1600000000\ndate: x");
    ASSERT_TRUE(two) << two.error().to_string();
    // The first 67 characters end within the word "signature", so the comparison covers the
    // parameters and leaves out the signature bytes. The time was taken from the "(created)" line,
    // and "date: x" is signed although x is no date.
    EXPECT_EQ(two->to_header_value().substr(0, 67),
              "Signature keyId=abc,created=1600000000,headers=(created) date,signa");
}

TEST(HttpSignatureVerifier, RefusesWhatWasNotSigned)
{
    const ParsedHttpRequest parsed = ParseRequest(RequestBytes());
    ParsedHttpRequestView view(parsed);
    const std::string value = BuildBrokerSignature(view, false).to_header_value();
    // The unchanged request must verify first, or the refusals below would prove nothing.
    ASSERT_TRUE(VerifyRequest(value, RequestBytes()));

    std::string other_peer = RequestBytes();
    // The replacements keep the length of the text, and the body isn't touched, so the altered
    // request still parses and differs in a single covered value.
    other_peer.replace(other_peer.find("4b1c"), 4, "4b1d");
    EXPECT_EQ(ErrorText(VerifyRequest(value, other_peer)), "signature error: invalid signature");
    std::string other_target = RequestBytes();
    other_target.replace(other_target.find("initiate"), 8, "complete");
    EXPECT_EQ(ErrorText(VerifyRequest(value, other_target)), "signature error: invalid signature");
    // Headers not covered may change.
    std::string other_host = RequestBytes();
    // Replaces the six letters of "broker", giving "relay1.example". Host isn't among the headers
    // that BuildBrokerSignature covers.
    other_host.replace(other_host.find("broker.example"), 6, "relay1");
    EXPECT_TRUE(VerifyRequest(value, other_host));
    // Another key, another digest.
    EXPECT_EQ(ErrorText(VerifyRequest(value, RequestBytes(), SignatureAlgorithm::RsaSha256,
                                      kyt_test::FixturePublicKey("keys/rsa1024.pub.pem"))),
              "signature error: invalid signature");
    std::string unlabelled = value;
    // 23 is the length of the erased parameter with its leading comma. Without the label
    // VerifyRequest uses the RsaSha512 passed in; with it the argument would be ignored and the
    // signature would verify.
    unlabelled.erase(unlabelled.find(",algorithm=\"rsa-sha256\""), 23);
    EXPECT_EQ(ErrorText(VerifyRequest(unlabelled, RequestBytes(), SignatureAlgorithm::RsaSha512)),
              "signature error: invalid signature");
}

TEST(HttpSignatureVerifier, ChecksTheKeyAgainstTheAlgorithm)
{
    const auto& ec = kyt_test::FixturePublicKey("keys/ec_p256.pub.pem");
    // The signature is a valid one over "date:". It has no times, so the lambda below can do
    // without a clock.
    HttpSignature s = Timed(std::nullopt, std::nullopt);
    s.algorithm = SignatureAlgorithm::RsaSha256;
    const auto verify = [&s](const pki::x509::SubjectPublicKeyInfo& key, SignatureAlgorithm algorithm) {
        return ErrorText(HttpSignatureVerifier(s).signature_method(key, algorithm).request(EmptyView()).verify());
    };
    EXPECT_EQ(verify(TestPublicKey(), SignatureAlgorithm::RsaSha256), "");
    // The key is the right one, but the signature names RsaSha256 and the caller asks for RsaSha1.
    // The error shows the algorithm that the signature names.
    EXPECT_EQ(verify(TestPublicKey(), SignatureAlgorithm::RsaSha1), "incompatible 'algorithm' parameter: RsaSha256");
    // With an algorithm named, a key of the wrong type is reported as a mismatch before the
    // signature is tried. The last check of this test drops the name, and the same key then fails
    // inside the signature operation.
    EXPECT_EQ(verify(ec, SignatureAlgorithm::RsaSha256), "incompatible 'algorithm' parameter: RsaSha256");
    // A key labelled with the signature algorithm's own OID suits it, another's does not.
    pki::x509::SubjectPublicKeyInfo labelled = TestPublicKey();
    // Changes a copy, so the shared fixture key keeps its own algorithm. The key bits stay the
    // same, which means the differing results come from the label alone.
    labelled.algorithm = pki::x509::signature_algorithm::to_algorithm_identifier(SignatureAlgorithm::RsaSha256);
    EXPECT_EQ(verify(labelled, SignatureAlgorithm::RsaSha256), "");
    labelled.algorithm = pki::x509::signature_algorithm::to_algorithm_identifier(SignatureAlgorithm::RsaSha384);
    EXPECT_EQ(verify(labelled, SignatureAlgorithm::RsaSha256), "incompatible 'algorithm' parameter: RsaSha256");
    // Without an algorithm in the signature the key is not looked at first: elliptic curves fail in the signature.
    s.algorithm.reset();
    EXPECT_EQ(verify(ec, SignatureAlgorithm::RsaSha256), "signature error: unsupported algorithm: elliptic curves");
}

// A signed request is captured and sent again later. The verifier's default, as the scheme has it, looks at no
// time when the signature carries neither created nor expires, so a request signed over "date" alone verifies
// forever; require_fresh refuses it once its Date is more than the window away.
TEST(HttpSignatureVerifier, ReplayedRequestOutsideTheWindow)
{
    const std::string request = RequestBytes();
    const ParsedHttpRequest parsed = ParseRequest(request);
    ParsedHttpRequestView view(parsed);
    // The signed line must equal the request's own Date header, because the verifier builds its
    // signing string from the request and not from this text.
    auto signed_date = HttpSignatureBuilder()
                           .key_id("k")
                           .signature_method(TestPrivateKey(), SignatureAlgorithm::RsaSha256)
                           .pre_generated_signing_string("date: Tue, 15 Dec 2026 01:00:00 GMT")
                           .url_safe(true)
                           .build();
    ASSERT_TRUE(signed_date);
    // The signature goes through its written form, so the verifier works on what a receiver would
    // have. Being compact, it names no algorithm.
    auto received = HttpSignature::from_header_value(signed_date->to_header_value());
    ASSERT_TRUE(received);
    const uint64_t signed_at = 1797296400;
    // A missing window leaves require_fresh uncalled. The leeway of 15 seconds is set in each call
    // and doesn't widen the window: 61 seconds is refused although 61 is less than 60 + 15.
    const auto verify = [&](uint64_t now, std::optional<uint64_t> window) {
        HttpSignatureVerifier v(*received);
        v.signature_method(TestPublicKey(), SignatureAlgorithm::RsaSha256).request(view).now(now).leeway(15);
        if (window)
            v.require_fresh(*window);
        return ErrorText(v.verify());
    };
    EXPECT_EQ(verify(signed_at + 30, 60), "");
    EXPECT_EQ(verify(signed_at + 86400 * 365, std::nullopt), ""); // the default, kept for its callers
    EXPECT_EQ(verify(signed_at + 61, 60),
              "signature time outside the accepted window (signed: 1797296400, now: 1797296461, window: 60 s)");
    EXPECT_EQ(verify(signed_at + 86400 * 365, 60),
              "signature time outside the accepted window (signed: 1797296400, now: 1828832400, window: 60 s)");
}

// Runs httpsig.py against the library. Each test gets a directory of its own with the request of
// RequestBytes in a file, since the script takes its request, keys and signing strings as paths;
// Tool starts the script and Write puts further texts beside the request.
class HttpSignatureTool : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.ok());
        request_ = dir_.Path("request");
        std::ofstream(request_, std::ios::binary) << RequestBytes();
    }

    // `args` is a copy, so the interpreter and script path put in front don't reach the caller's
    // list.
    kyt_test::ToolResult Tool(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"/usr/bin/python3", kyt_test::FakePath("httpsig.py")});
        return kyt_test::RunTool(args);
    }
    // Returns the path, so a call can stand directly in an argument list. The file is closed at
    // the end of the write statement, before the tool can start. A second call with the same name
    // replaces the first text.
    std::string Write(const std::string& name, const std::string& text)
    {
        const std::string path = dir_.Path(name);
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    kyt_test::TempDir dir_{"httpsig"};
    std::string request_;
    const std::string private_pem_ = kyt_test::PkiFixturePath("keys/rsa2048.pk8.pem");
    const std::string public_pem_ = kyt_test::PkiFixturePath("keys/rsa2048.pub.pem");
};

// Our signatures verify in the independent tool, in both forms.
TEST_F(HttpSignatureTool, ItVerifiesOurs)
{
    const ParsedHttpRequest parsed = ParseRequest(RequestBytes());
    ParsedHttpRequestView view(parsed);
    for (bool url_safe : {false, true}) {
        const std::string value = BuildBrokerSignature(view, url_safe).to_header_value();
        auto ok = Tool({"verify", "--public-key", public_pem_, "--request", request_, "--header-value", value});
        EXPECT_EQ(ok.exit_code, 0) << value << "\n" << ok.err;
        std::string tampered = value;
        // Puts a second keyId in front of the real one. The key id isn't part of the signing
        // string, so the refusal below is due to the next change.
        tampered.replace(tampered.find("keyId"), 5, "keyId=x,keyId"); // harmless
        // Swaps the two names, 19 characters in all. The signed lines then come in another order,
        // and the old signature no longer fits although both values are unchanged.
        tampered.replace(tampered.find("(created) (expires)"), 19, "(expires) (created)");
        auto refused = Tool({"verify", "--public-key", public_pem_, "--request", request_, "--header-value", tampered});
        EXPECT_EQ(refused.exit_code, 1) << tampered;
    }
    // A pre-generated string signed here.
    const std::string text = "date: Tue, 15 Dec 2026 01:00:00 GMT";
    auto built = HttpSignatureBuilder()
                     .key_id("abc")
                     .signature_method(TestPrivateKey(), SignatureAlgorithm::RsaSha256)
                     .pre_generated_signing_string(text)
                     .url_safe(true)
                     .build();
    ASSERT_TRUE(built);
    auto ok = Tool({"verify", "--public-key", public_pem_, "--signing-string", Write("s", text), "--header-value",
                    built->to_header_value()});
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
}

// The tool's signatures verify here, in both forms and with each algorithm.
TEST_F(HttpSignatureTool, WeVerifyTheirs)
{
    const std::string headers = "(request-target) (created) (expires) date vaz-peer-id";
    // Five algorithms in two forms make ten signatures, each with the same key, request and times.
    for (const char* algorithm : {"rsa-sha1", "rsa-sha224", "rsa-sha256", "rsa-sha384", "rsa-sha512"}) {
        for (bool compact : {false, true}) {
            // The created time equals the clock in VerifyRequest, and expires is 60 seconds later,
            // so the first check below falls inside the valid span.
            std::vector<std::string> args = {"sign",    "--key",     private_pem_, "--key-id", "peer",
                                             "--request", request_,  "--headers",  headers,    "--created",
                                             "1797296400", "--expires", "1797296460", "--algorithm", algorithm};
            if (compact)
                args.push_back("--compact");
            auto signed_value = Tool(args);
            ASSERT_EQ(signed_value.exit_code, 0) << signed_value.err;
            SCOPED_TRACE(signed_value.out);
            auto parsed = HttpSignature::from_header_value(signed_value.out);
            ASSERT_TRUE(parsed);
            EXPECT_EQ(parsed->url_safe, compact);
            // The dereference relies on each of the five names above being known to the library; a
            // name added to the list has to be known there as well.
            const SignatureAlgorithm named = *pki::http::algorithm_from_header_name(algorithm);
            // The compact form names no algorithm: the verifier's caller supplies it.
            EXPECT_TRUE(VerifyRequest(signed_value.out, RequestBytes(), named)) << ErrorText(
                VerifyRequest(signed_value.out, RequestBytes(), named));
            // Judged at a time past its expiry with the leeway used up.
            auto s = *parsed;
            const ParsedHttpRequest request = ParseRequest(RequestBytes());
            ParsedHttpRequestView view(request);
            // Expiry plus leeway is 1797296460 + 15 = 1797296475, one second before the clock
            // given here. The signature verified just above, so the time is the one thing that has
            // changed.
            EXPECT_EQ(ErrorText(HttpSignatureVerifier(s)
                                    .signature_method(TestPublicKey(), named)
                                    .request(view)
                                    .now(1797296476)
                                    .leeway(15)
                                    .verify()),
                      "certificate expired (not after: 1797296460, now: 1797296476)");
        }
    }
    // A pre-generated string signed by the tool, in the entry point's form.
    const std::string text = "(created): 1797296400\ndate: Tue, 15 Dec 2026 01:00:00 GMT";
    // The tool is given no list of headers and no times; it has to take both from the text, as the
    // check of the names below confirms.
    auto signed_value = Tool({"sign", "--key", private_pem_, "--key-id", "abc", "--signing-string", Write("s", text),
                              "--compact"});
    ASSERT_EQ(signed_value.exit_code, 0) << signed_value.err;
    auto parsed = HttpSignature::from_header_value(signed_value.out);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(Names(parsed->headers), "(created) date=n");
    // Both lines of the text hold the same moment as the clock, so each covered time passes the
    // 60-second window.
    EXPECT_EQ(ErrorText(HttpSignatureVerifier(*parsed)
                            .signature_method(TestPublicKey(), SignatureAlgorithm::RsaSha256)
                            .pre_generated_signing_string(text)
                            .now(1797296400)
                            .require_fresh(60)
                            .verify()),
              "");
}

} // namespace
