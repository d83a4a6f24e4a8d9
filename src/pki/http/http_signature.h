// HTTP signatures: a signing string of one line per covered header, signed with RSA, carried in a header value
// "Signature keyId=...,algorithm=...,created=...,expires=...,headers=...,signature=...".
//
// Our scheme, on which signer and verifier both rely: the request-target line is the lower-cased method, a space
// and the target, with no name prefix; a compact form of the header value (url_safe) writes no quotes, no
// algorithm and a base64url signature without padding; and a pre-generated signing string can stand in for the
// request. Signing-string lines are joined with "\n" without a final one; a covered header that the request lacks
// gives the line "name:".
//
// HttpSignatureBuilder and HttpSignatureVerifier are one-shot: configure, run once (a second run reports the
// missing argument, since a run takes the method and the signing-string source out), drop. They borrow the key,
// the pre-generated text and the request view, which must outlive the run. Requests are reached only through
// HttpRequestView. Nothing here logs or keeps state; every failure is an HttpSignatureError.
//
// Times are seconds since the Unix epoch. The verifier's checks of "expires" and "created" run only when the
// signature carries them; a caller that must refuse replayed requests also asks for require_fresh(window), which
// wants "(created)" or "date" among the covered headers and the covered time within the window of `now`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pki/result.h"
#include "pki/x509/signature_algorithm.h"

namespace pki::http {

// One covered header.
struct HttpSignatureHeader {
    enum class Kind : uint8_t { HeaderName, RequestTarget, Created, Expires };
    Kind kind = Kind::HeaderName;
    std::string name; // HeaderName only: the header name in lower case

    static HttpSignatureHeader header_name(std::string_view name); // lower-cases A to Z
    static HttpSignatureHeader request_target() { return {Kind::RequestTarget, {}}; }
    static HttpSignatureHeader created() { return {Kind::Created, {}}; }
    static HttpSignatureHeader expires() { return {Kind::Expires, {}}; }

    // The name in the headers parameter and the signing string: the header name, "(request-target)",
    // "(created)" or "(expires)".
    std::string_view text() const;
    friend bool operator==(const HttpSignatureHeader&, const HttpSignatureHeader&) = default;
};

struct HttpRequestError {
    struct HeaderValueNotText {
        std::string header_name;
    };
    struct Other {
        std::string text;
    };
    std::variant<HeaderValueNotText, Other> value;

    static HttpRequestError header_value_not_text(std::string name) { return {HeaderValueNotText{std::move(name)}}; }
    static HttpRequestError other(std::string text) { return {Other{std::move(text)}}; }
    std::string to_string() const;
};

// What the signature code asks of a request; callers implement it over their own request types.
class HttpRequestView {
public:
    virtual ~HttpRequestView() = default;
    // The values of all header lines of that name joined with ", " (the name is in lower case). An absent header
    // is either the empty text or an error, as the view chooses.
    virtual Result<std::string, HttpRequestError> header_concatenated_values(std::string_view lower_name) const = 0;
    virtual Result<std::string, HttpRequestError> lower_method() const = 0;
    virtual Result<std::string, HttpRequestError> target() const = 0; // exactly as in the request line
};

// Where the signing string comes from.
struct PreGenerated {
    std::string_view signing_string; // borrowed
};
struct FromRequest {
    const HttpRequestView* request; // borrowed, never null
};
using SigningStringGeneration = std::variant<PreGenerated, FromRequest>;

struct HttpSignatureError {
    struct BadBase64 {
        std::string decoder_error;
    };
    struct NotYetValid {
        uint64_t created;
        uint64_t now;
    };
    struct Expired {
        uint64_t not_after;
        uint64_t now;
    };
    struct SignatureFailed {
        x509::SignatureOpError error;
    };
    struct SigningStringGeneration {
        HttpRequestError error;
    };
    struct InvalidSigningStringLine {
        std::string line;
    };
    struct MissingBuilderArgument {
        std::string_view name; // "signature_method", "key_id", "signing_string_generation", "now"
    };
    struct EmptyHeaders {};
    struct HeadersWithPreGeneratedString {};
    struct MissingParameter {
        std::string_view name; // "keyId", "signature", "created", "expires"
    };
    struct InvalidParameter {
        std::string_view name;
        std::string parse_error;
    };
    struct IncompatibleAlgorithm {
        x509::SignatureAlgorithm algorithm;
    };
    // Cases of require_fresh, after the others.
    struct FreshnessNotCovered {};
    struct InvalidDate {
        std::string value;
    };
    struct OutsideWindow {
        uint64_t signed_at;
        uint64_t now;
        uint64_t window;
    };

    std::variant<BadBase64, NotYetValid, Expired, SignatureFailed, SigningStringGeneration, InvalidSigningStringLine,
                 MissingBuilderArgument, EmptyHeaders, HeadersWithPreGeneratedString, MissingParameter,
                 InvalidParameter, IncompatibleAlgorithm, FreshnessNotCovered, InvalidDate, OutsideWindow>
        value;

    std::string to_string() const;
};

struct HttpSignature {
    std::string key_id;
    std::vector<HttpSignatureHeader> headers; // in signing-string order
    std::optional<uint64_t> created;
    std::optional<uint64_t> expires;
    std::string signature; // base64 text as written in the header value
    std::optional<x509::SignatureAlgorithm> algorithm;
    bool url_safe = false; // compact form: base64url signature, no quotes, no algorithm

    std::string to_header_value() const;
    // Reads a header value. The signature is taken for base64url exactly when it holds none of "+", "/" and "=";
    // then both alphabets read it alike.
    static Result<HttpSignature, HttpSignatureError> from_header_value(std::string_view value);
};

// "rsa-sha1" ... "rsa-sha512": the algorithm parameter's names.
std::string_view algorithm_header_name(x509::SignatureAlgorithm algorithm);
std::optional<x509::SignatureAlgorithm> algorithm_from_header_name(std::string_view name);

// The signing string of `headers` over a request: one line per header, joined with "\n". A Created or Expires
// header whose time is absent is MissingParameter {"created"} or {"expires"}.
Result<std::string, HttpSignatureError> signing_string_from_headers(const std::vector<HttpSignatureHeader>& headers,
                                                                    std::optional<uint64_t> created,
                                                                    std::optional<uint64_t> expires,
                                                                    const HttpRequestView& request);

// What a pre-generated signing string covers: its header list and times, read line by line as the builder does;
// also the value of its first "date" line, for the freshness check.
struct PreGeneratedContent {
    std::vector<HttpSignatureHeader> headers;
    std::optional<uint64_t> created;
    std::optional<uint64_t> expires;
    std::optional<std::string> date;
};
Result<PreGeneratedContent, HttpSignatureError> read_pre_generated_signing_string(std::string_view signing_string);

class HttpSignatureBuilder {
public:
    HttpSignatureBuilder() = default;

    HttpSignatureBuilder& key_id(std::string key_id);
    HttpSignatureBuilder& signature_method(const x509::PrivateKey& key, x509::SignatureAlgorithm algorithm);
    HttpSignatureBuilder& created(uint64_t seconds);  // also covers "(created)"
    HttpSignatureBuilder& expires(uint64_t seconds);  // also covers "(expires)"
    HttpSignatureBuilder& request_target();           // covers "(request-target)"
    HttpSignatureBuilder& header(std::string_view name); // covers the header, name lower-cased
    HttpSignatureBuilder& pre_generated_signing_string(std::string_view signing_string);
    HttpSignatureBuilder& request(const HttpRequestView& request);
    HttpSignatureBuilder& url_safe(bool url_safe);

    Result<HttpSignature, HttpSignatureError> build();

private:
    struct Method {
        const x509::PrivateKey* key;
        x509::SignatureAlgorithm algorithm;
    };
    std::optional<std::string> key_id_;
    std::optional<Method> signature_method_;
    std::optional<uint64_t> created_;
    std::optional<uint64_t> expires_;
    std::vector<HttpSignatureHeader> headers_;
    std::optional<SigningStringGeneration> signing_string_generation_;
    bool url_safe_ = false;
};

class HttpSignatureVerifier {
public:
    explicit HttpSignatureVerifier(const HttpSignature& signature) : signature_(signature) {}

    HttpSignatureVerifier& now(uint64_t seconds);
    HttpSignatureVerifier& leeway(uint64_t seconds);
    HttpSignatureVerifier& signature_method(const x509::SubjectPublicKeyInfo& key,
                                            x509::SignatureAlgorithm algorithm);
    HttpSignatureVerifier& signing_string_generation(SigningStringGeneration generation);
    HttpSignatureVerifier& pre_generated_signing_string(std::string_view signing_string);
    HttpSignatureVerifier& request(const HttpRequestView& request);
    // Off by default. On: the signing string must cover "(created)" or "date" (FreshnessNotCovered), and each
    // covered one must lie within `window_seconds` of `now` either way (OutsideWindow; a Date that is no
    // IMF-fixdate is InvalidDate). `now` is then required.
    HttpSignatureVerifier& require_fresh(uint64_t window_seconds);

    Result<void, HttpSignatureError> verify();

private:
    struct Method {
        const x509::SubjectPublicKeyInfo* key;
        x509::SignatureAlgorithm algorithm;
    };
    Result<void, HttpSignatureError> check_fresh(const std::vector<HttpSignatureHeader>& covered,
                                                 std::optional<uint64_t> created,
                                                 const std::optional<std::string>& date) const;

    const HttpSignature& signature_;
    std::optional<uint64_t> now_;
    uint64_t leeway_ = 0;
    std::optional<Method> signature_method_;
    std::optional<SigningStringGeneration> signing_string_generation_;
    std::optional<uint64_t> fresh_window_;
};

} // namespace pki::http
