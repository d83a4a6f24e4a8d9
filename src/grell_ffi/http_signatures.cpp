/*
 * Creates and verifies HTTP signature header values behind two C functions. The entry points
 * refuse null records and turn a bool into 1 or 0, while create and verify do the work. Creation
 * goes from the checked texts through the PEM key to the builder, and the value is copied out only
 * once it is known to fit. Verification parses the request, picks one signature from it, takes the
 * key from the caller or from the certificate in the request, and judges signature and time last.
 * No state is kept between calls.
 */
#include "grell_ffi/http_signatures.h"

#include "grell_ffi/error_conversions.h"
#include "grell_ffi/utc_clock.h"
#include "pki/asn1/date.h"
#include "pki/http/http_signature.h"
#include "pki/http/parsed_request.h"
#include "pki/x509/base64.h"
#include "pki/x509/ca_chain.h"
#include "pki/x509/certificate.h"
#include "pki/x509/keys.h"
#include "pki/x509/name.h"
#include "pki/x509/pem.h"
#include "pki/x509/verifier.h"

#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using pki::http::HttpSignature;
using pki::http::HttpSignatureError;
using pki::x509::SignatureAlgorithm;

constexpr uint32_t kFirstAlgorithmCode = 4;
constexpr uint32_t kLastAlgorithmCode = 8;
// Certificates are judged within this many seconds of the local time; the signature's covered time within this
// many seconds of the corrected time.
constexpr int64_t kCertificateWindow = 60;
constexpr uint64_t kFreshnessWindow = 60;
// Slack for the signature's own created and expires times; it is separate from the freshness
// window above and does not widen it here.
constexpr uint64_t kSignatureLeeway = 15;

// Only logs. The failure value is left to the caller, so a call here has to be followed by a
// return.
void fail(std::string_view text)
{
    grell_ffi::log_error(grell_ffi::kHttpSignaturesTarget, text);
}

// The NUL-terminated text as UTF-8, or nothing for a null pointer or bytes that are not UTF-8.
std::optional<std::string_view> utf8_text(const char* text)
{
    // Building a string_view from a null pointer is undefined, so this test has to come first.
    if (!text)
        return std::nullopt;
    // The view borrows the caller's bytes up to the first NUL and copies nothing, so the C text
    // must stay alive as long as the view is used.
    const std::string_view view(text);
    // check_utf8 gives something that tests true when the bytes are bad, hence the inverted look
    // of this condition.
    if (pki::http::check_utf8(view))
        return std::nullopt;
    return view;
}

// Whether the name, its ASCII letters lower-cased, is `lower`.
bool lower_name_is(std::string_view name, std::string_view lower)
{
    // With equal lengths settled here, the loop can index both texts by the same i.
    if (name.size() != lower.size())
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        // Only A to Z are folded, by arithmetic rather than by locale: 'V' becomes 'v', while '-'
        // and bytes above 127 pass unchanged. The second argument is not folded, so it must be
        // given in lower case.
        const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
        if (c != lower[i])
            return false;
    }
    return true;
}

// The position is a byte offset counted from 0: for the bytes 'a', 'b', NUL it is 2.
std::string nul_error(size_t position)
{
    return "couldn't convert to C string: nul byte found in provided data at position: " + std::to_string(position);
}

bool create(const GrellHttpSignatureConf& conf, char* out, size_t out_size)
{
    // The range is tested before the subtraction below, which is unsigned: code 3 would otherwise
    // wrap round to 4294967295.
    if (conf.algorithm_code < kFirstAlgorithmCode || conf.algorithm_code > kLastAlgorithmCode)
        return false;
    // Codes 4 to 8 become 0 to 4, so code 6 becomes 2. This relies on SignatureAlgorithm listing
    // its values in the same order as the codes, starting at 0.
    const auto algorithm = static_cast<SignatureAlgorithm>(conf.algorithm_code - kFirstAlgorithmCode);
    const std::optional<std::string_view> key_id = utf8_text(conf.key_id);
    if (!key_id) {
        fail("conf.key_id isn't a valid utf8 string");
        return false;
    }
    const std::optional<std::string_view> signing_string = utf8_text(conf.signing_string);
    if (!signing_string) {
        fail("conf.signing_string isn't a valid utf8 string");
        return false;
    }
    // A null key pointer reads as no text at all.
    const std::string_view pem_text =
        conf.private_key_pem ? std::string_view(reinterpret_cast<const char*>(conf.private_key_pem),
                                                static_cast<size_t>(conf.private_key_pem_len))
                             : std::string_view();
    // The PEM envelope is read first and the key from its result, so a malformed envelope and an
    // unusable key are reported differently.
    auto pem = pki::x509::Pem::parse(pem_text);
    if (!pem) {
        fail("PEM error: " + pem.error().text());
        return false;
    }
    auto key = pki::x509::PrivateKey::from_pem(*pem);
    if (!key) {
        grell_ffi::utils::from_key_error(std::move(key).error());
        return false;
    }
    pki::http::HttpSignatureBuilder builder;
    // The signing string is passed on as the caller built it; nothing here adds or reorders
    // covered headers. The url_safe setting gives the base64url signature that the C interface
    // describes.
    builder.key_id(std::string(*key_id))
        .signature_method(*key, algorithm)
        .pre_generated_signing_string(*signing_string)
        .url_safe(true);
    auto signature = builder.build();
    if (!signature) {
        grell_ffi::utils::from_http_signature_error(std::move(signature).error());
        return false;
    }
    const std::string value = signature->to_header_value();
    // A C reader stops at the first NUL, so a value with one inside would be silently cut short.
    // It is refused instead.
    if (const size_t nul = value.find('\0'); nul != std::string::npos) {
        fail(nul_error(nul));
        return false;
    }
    // The NUL needs its own byte: a value of 300 bytes needs an out_size of at least 301. A null
    // buffer counts as 0 bytes in the message.
    if (!out || out_size < value.size() + 1) {
        fail("the output buffer of " + std::to_string(out ? out_size : 0) + " bytes can't hold the header value of " +
             std::to_string(value.size()) + " bytes and its NUL");
        return false;
    }
    // This is the only write to the buffer and it comes after every check, which is why a failed
    // call leaves the buffer untouched. The extra byte copied is the NUL that c_str guarantees.
    std::memcpy(out, value.c_str(), value.size() + 1);
    return true;
}

// Steps 5 and 6: the signature kept from the Authorization and Http-Authorization values.
std::optional<HttpSignature> find_signature(const pki::http::ParsedHttpRequest& request)
{
    auto authorization = request.header_values("authorization");
    if (!authorization) {
        fail("Invalid Authorization header: " + authorization.error().to_string());
        return std::nullopt;
    }
    // Both headers are read before any value is parsed, so an error here fails the request even
    // when Authorization holds a usable signature.
    auto http_authorization = request.header_values("http-authorization");
    if (!http_authorization) {
        fail("Invalid Http-Authorization header: " + http_authorization.error().to_string());
        return std::nullopt;
    }
    // Each value that parses replaces the one before it. If Authorization gives A and then a bad
    // value, and Http-Authorization gives B, B is kept and the bad value's error is dropped.
    std::optional<HttpSignature> kept;
    std::vector<std::string> errors;
    for (const std::vector<std::string>* values : {&*authorization, &*http_authorization}) {
        for (const std::string& value : *values) {
            auto parsed = HttpSignature::from_header_value(value);
            if (parsed)
                kept = std::move(parsed).value();
            else
                errors.push_back(parsed.error().to_string());
        }
    }
    if (kept)
        return kept;
    // An empty list here means there was no value at all, since each value either sets kept or
    // adds an error.
    if (errors.empty()) {
        fail("No authorization header found");
    } else {
        // One heading line, then one line per failed value, numbered from 0 in the order they were
        // tried.
        fail("Error(s) found while parsing Authorization headers");
        for (size_t i = 0; i < errors.size(); ++i)
            fail(std::to_string(i) + ": " + errors[i]);
    }
    return std::nullopt;
}

// Step 9: the peer certificate's key, once its chain and common name have passed.
std::optional<pki::x509::SubjectPublicKeyInfo> certificate_key(std::string_view ca_chain_pem,
                                                               std::optional<std::string_view> common_name,
                                                               const pki::http::ParsedHttpRequest& request,
                                                               int64_t now)
{
    // Points into request.headers, so the request must outlive it. The search stops at the first
    // matching header; null afterwards means there was none.
    const pki::http::HttpHeaderLine* line = nullptr;
    for (const pki::http::HttpHeaderLine& header : request.headers) {
        if (lower_name_is(header.name, "vaz-peer-certificate")) {
            line = &header;
            break;
        }
    }
    if (!line || pki::http::check_utf8(line->value)) {
        fail("Vaz-Peer-Certificate header is invalid or missing");
        return std::nullopt;
    }
    auto der = pki::x509::base64_decode(line->value);
    if (!der) {
        fail("base64 error: " + der.error());
        return std::nullopt;
    }
    auto certificate = pki::x509::Certificate::from_der(*der);
    if (!certificate) {
        // The decoding error is wrapped in CertificateError so that its text has the same form as
        // the verifier's errors below.
        const pki::x509::CertificateError error{
            pki::x509::CertificateError::DecodeFailed{"certificate", std::move(certificate).error()}};
        fail("cert error: " + error.text());
        return std::nullopt;
    }
    // Without an expected name this whole block is skipped, and a certificate with no common name
    // can go on to the chain check.
    if (common_name) {
        const pki::x509::Name subject = certificate->subject_name();
        const pki::x509::DirectoryString* found = pki::x509::find_common_name(subject);
        if (!found) {
            fail("Cert common name is missing");
            return std::nullopt;
        }
        const pki::x509::LossyText text = pki::x509::to_utf8_lossy(*found);
        // The comparison is exact, byte for byte: case matters and no wildcard is expanded.
        if (text.view() != *common_name) {
            fail("Cert common name (" + std::string(text.view()) + ") doesn't match expected common name (" +
                 std::string(*common_name) + ")");
            return std::nullopt;
        }
    }
    auto chain = pki::x509::parse_ca_chain_pem(ca_chain_pem);
    if (!chain) {
        fail("Couldn't decode CA chain: " + chain.error());
        return std::nullopt;
    }
    // With now at 1000000 the window runs from 999940 to 1000060. Either end may fall outside the
    // dates that Date can hold, which is why both results are tested.
    auto earliest = pki::Date::from_unix_seconds(now - kCertificateWindow);
    auto latest = pki::Date::from_unix_seconds(now + kCertificateWindow);
    if (!earliest || !latest) {
        fail("system time error: the local time " + std::to_string(now) + " is outside the dates a certificate holds");
        return std::nullopt;
    }
    pki::x509::CertificateVerifier verifier(*certificate);
    verifier.set_time(pki::x509::VerificationTime::window(*earliest, *latest))
        .set_chain(*chain)
        .set_check_not_before(true)
        .set_check_not_after(true)
        .set_check_chain(true);
    if (auto verified = verifier.verify(); !verified) {
        fail("cert error: " + verified.error().text());
        return std::nullopt;
    }
    // Moving the certificate out consumes it, so this has to follow the verifier, which was built
    // on it.
    return std::move(certificate).value().into_public_key();
}

bool verify(const GrellHttpSignatureArgs& args, const GrellHttpSignatureExpected& expected, int64_t clock_difference)
{
    // Checked in both modes, so a null CA chain fails the call even when a public key is given.
    const std::optional<std::string_view> ca_chain_pem = utf8_text(args.ca_chain_pem);
    if (!ca_chain_pem) {
        fail("args.ca_chain_pem isn't a valid utf8 string");
        return false;
    }
    std::optional<std::string_view> key_id, public_key_pem, common_name;
    if (args.has_public_key) {
        key_id = utf8_text(args.key_id);
        if (!key_id) {
            fail("args.key_id isn't a valid utf8 string");
            return false;
        }
        public_key_pem = utf8_text(args.public_key_pem);
        if (!public_key_pem) {
            fail("args.public_key_pem isn't a valid utf8 string");
            return false;
        }
    }
    // Converted in both modes too, although only certificate_key compares it. An empty common_name
    // tells that function that no name is expected.
    if (expected.has_common_name) {
        common_name = utf8_text(expected.common_name);
        if (!common_name) {
            fail("expected.common_name isn't a valid utf8 string");
            return false;
        }
    }
    // A null request with length 0 is let through as an empty span, which leaves the verdict to
    // the parser.
    if (!args.request && args.request_len > 0) {
        fail("args.request is a null pointer");
        return false;
    }
    const std::span<const uint8_t> bytes =
        args.request ? std::span<const uint8_t>(args.request, static_cast<size_t>(args.request_len))
                     : std::span<const uint8_t>();
    auto request = pki::http::ParsedHttpRequest::parse(bytes);
    if (!request) {
        fail("couldn't parse the HTTP request (http-parser): " + request.error().to_string());
        return false;
    }
    // find_signature has already logged the reason when it returns nothing, so no second line is
    // added; the same holds for certificate_key below.
    std::optional<HttpSignature> signature = find_signature(*request);
    if (!signature)
        return false;

    // The clock is read once, so the certificate's dates and the signature's times are judged from
    // the same instant.
    const int64_t now = grell_ffi::utc_now_seconds();
    std::optional<pki::x509::SubjectPublicKeyInfo> key;
    if (args.has_public_key) {
        // The key id is compared before the PEM text is parsed, so a signature made under another
        // id is reported as that and not as a key problem.
        if (signature->key_id != *key_id) {
            fail("HTTP signature key id (" + signature->key_id + ") doesn't match expected key id (" +
                 std::string(*key_id) + ")");
            return false;
        }
        auto pem = pki::x509::Pem::parse(*public_key_pem);
        if (!pem) {
            fail("PEM error: " + pem.error().text());
            return false;
        }
        auto public_key = pki::x509::PublicKey::from_pem(*pem);
        if (!public_key) {
            grell_ffi::utils::from_key_error(std::move(public_key).error());
            return false;
        }
        key = std::move(public_key).value().info;
    } else {
        // Gets the uncorrected time: clock_difference is added only afterwards, for the signature.
        key = certificate_key(*ca_chain_pem, common_name, *request, now);
        if (!key)
            return false;
    }

    int64_t at = 0;
    // The builtin returns true when the sum overflows. The sign test matters because of the
    // unsigned cast below: a time of 100 with a difference of -101 gives -1, which would turn into
    // a huge future time.
    if (__builtin_add_overflow(now, clock_difference, &at) || at < 0) {
        fail("the verification time is before the Unix epoch or out of range (local time " + std::to_string(now) +
             ", clock difference " + std::to_string(clock_difference) + ")");
        return false;
    }
    // The view is built on the parsed request, which must stay in place until verify has run.
    const pki::http::ParsedHttpRequestView view(*request);
    pki::http::HttpSignatureVerifier verifier(*signature);
    // A signature that names no algorithm is checked as RSA-SHA256.
    verifier.now(static_cast<uint64_t>(at))
        .leeway(kSignatureLeeway)
        .signature_method(*key, signature->algorithm.value_or(SignatureAlgorithm::RsaSha256))
        .request(view)
        .require_fresh(kFreshnessWindow);
    if (auto verified = verifier.verify(); !verified) {
        grell_ffi::utils::from_http_signature_error(std::move(verified).error());
        return false;
    }
    return true;
}

} // namespace

// A null out is not tested here; it reaches create and fails there, after signing, as a buffer
// that is too small.
extern "C" uint8_t Grell_HttpSignature_Create(const GrellHttpSignatureConf* conf, char* out, size_t out_size)
{
    if (!conf) {
        fail("conf is a null pointer");
        return 0;
    }
    return create(*conf, out, out_size) ? 1 : 0;
}

extern "C" uint8_t Grell_HttpSignature_Verify(const GrellHttpSignatureArgs* args,
                                              const GrellHttpSignatureExpected* expected, int64_t clock_difference)
{
    if (!args || !expected) {
        // When both pointers are null, the message names args.
        fail(args ? "expected is a null pointer" : "args is a null pointer");
        return 0;
    }
    return verify(*args, *expected, clock_difference) ? 1 : 0;
}
